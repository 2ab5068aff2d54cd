// Renders the model dialogs to PNG files in the light or the dark theme (not a test):
// modeldialogs_screens <output folder> [dark]. The worksheet page's own walk
// (tests/worksheet/sheetmodels_screens) shows them on a real Cloud Worker.
#include "dialogs/modeldialogs.h"
#include "dialogs/modeldialogs_forms.h"
#include "dialogs/modelsearchdialog.h"

#include "foundation/alertbox.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>

// Shows the dialog and runs the event loop for 150 ms, so that layout and painting are done before
// grab() draws the widget. The dialog stays shown, and a later call pictures whatever state it has
// by then: build is saved three times this way.
static void save(QWidget *dialog, const QString &folder, const QString &name)
{
    dialog->show();
    QTest::qWait(150);
    dialog->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    // Qt is told of one argument, the program's name, so it doesn't try to read the folder or the
    // theme. QApplication keeps a reference to this count, which has to live as long as app.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    prepare_screens_app(app);
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");

    DataFrameBuilder builder;
    builder.add_column(QStringLiteral("age"), DType::Int64);
    builder.add_column(QStringLiteral("plan"), DType::Object);
    builder.add_column(QStringLiteral("monthly_spend"), DType::Float64);
    builder.add_column(QStringLiteral("churned"), DType::Object);
    for (int r = 0; r < 200; ++r) {
        // The first argument of the append calls is the column's place in the order of the
        // add_column calls, so the two have to change together. The rows give ages 18 to 67,
        // spends 0 to 139.3 and "yes" in rows 0, 3, 6 and so on: 67 yes against 133 no.
        builder.append_int(0, 18 + r % 50);
        builder.append_string(1, QStringLiteral("basic"));
        builder.append_double(2, r * 0.7);
        builder.append_string(3, r % 3 ? QStringLiteral("no") : QStringLiteral("yes"));
    }
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->ws->df = builder.build();

    BuildModelDialog build(nullptr, wsm, QStringLiteral("customers"));
    build.ui->target_combo->setCurrentText(QStringLiteral("churned"));
    save(&build, folder, QStringLiteral("build") + theme);
    // Calls the dialog's own handler directly. build keeps the state this leaves, so the later
    // picture without logging starts from it.
    build._on_advanced_button();
    save(&build, folder, QStringLiteral("build_advanced") + theme);
    // A worker that logs no experiments: the choice is off and says why.
    build._apply_model_services({{}, {},
                                 QStringLiteral("This Cloud Worker has no MLflow tracking service: experiments are not "
                                                "logged.")});
    save(&build, folder, QStringLiteral("build_no_logging") + theme);
    // A tooltip isn't part of the grabbed picture, so the box's state and the reason are printed.
    std::printf("log_exp_check enabled=%d tooltip=%s\n", build.ui->log_exp_check->isEnabled(),
                qPrintable(build.ui->log_exp_check->toolTip()));

    // The two texts come from a callback; with fixed ones the pictures don't depend on a running
    // build.
    ModelStatusDialog status(nullptr, [] {
        // (summary, log)
        return std::pair<QString, QString>(
            QStringLiteral("Time limit: 1 h\nRows: 200, features: age, plan, monthly_spend\n"),
            QStringLiteral("2026-12-18 06:00:01 - Reading the training data\n2026-12-18 06:00:02 - Training linear"));
    });
    save(&status, folder, QStringLiteral("status") + theme);
    status.ui->tab_holder->setCurrentIndex(1);
    save(&status, folder, QStringLiteral("status_log") + theme);
    status.reject();

    // The base of the results below: not_logged and analysed are copies of it, and regression is a
    // copy of analysed. A field changed here reaches them unless the copy sets it again.
    ModelConfig config;
    config.model_name = QStringLiteral("Customers Churned");
    config.problem_type = QStringLiteral("CLASSIFICATION");
    config.short_model_name = QStringLiteral("Customers_Churned");
    config.version_name = QStringLiteral("v20261218_060000_000");
    config.score = 0.8523;
    config.excel_score = 0.81;
    config.log_experiments = true;
    ModelResultDialog result(nullptr, config, 3661);
    save(&result, folder, QStringLiteral("result") + theme);
    result.ui->download_xl_check->click();
    save(&result, folder, QStringLiteral("result_excel") + theme);
    // log_experiments stays true in the copy while the reason is entered under the same name: the
    // option was asked for but not carried out.
    ModelConfig not_logged = config;
    not_logged.options_not_applied.insert(QStringLiteral("log_experiments"),
                                          QStringLiteral("this Cloud Worker has no MLflow tracking service; the "
                                                         "experiment was not logged"));
    ModelResultDialog result_not_logged(nullptr, not_logged, 3661);
    save(&result_not_logged, folder, QStringLiteral("result_not_logged") + theme);
    // A build with explain and a fairness check.
    ModelConfig analysed = config;
    // The Excel score is optional; reset() takes out the 0.81 copied from config, so this result
    // has none.
    analysed.excel_score.reset();
    analysed.log_experiments = false;
    // Ordered from the largest value down. The list takes in a value below zero (region) and a
    // positive one smaller than the number after it (age, 0.0075 and 0.012).
    analysed.feature_importance = {{QStringLiteral("monthly_spend"), 0.1825, 0.041}, {QStringLiteral("plan"), 0.0925, 0.03},
                                   {QStringLiteral("tenure_months"), 0.045, 0.02}, {QStringLiteral("age"), 0.0075, 0.012},
                                   {QStringLiteral("region"), -0.0025, 0.009}};
    // The overall entry has an empty name. The groups of both columns add up to its 200 rows: 104
    // + 92 + 4 for sex, with the missing values as a group of their own, and 52 + 50 + 49 + 49 for
    // age.
    analysed.fairness = FairnessAnalysis{
        {QString(), 200, 0.8523},
        {{QStringLiteral("sex"), {{QStringLiteral("f"), 104, 0.8654}, {QStringLiteral("m"), 92, 0.8478},
                                  {QStringLiteral("(missing)"), 4, 0.5}}},
         {QStringLiteral("age"), {{QStringLiteral("18 to 29"), 52, 0.8077}, {QStringLiteral("30 to 44"), 50, 0.88},
                                  {QStringLiteral("45 to 59"), 49, 0.8571}, {QStringLiteral("60 to 81"), 49, 0.8776}}}}};
    ModelResultDialog result_analysed(nullptr, analysed, 95);
    save(&result_analysed, folder, QStringLiteral("result_explained") + theme);
    result_analysed.ui->analysis_tabs->setCurrentWidget(result_analysed.ui->fairness_tab);
    save(&result_analysed, folder, QStringLiteral("result_fairness") + theme);
    ModelConfig regression = analysed;
    regression.problem_type = QStringLiteral("REGRESSION");
    regression.score = 12.75;
    regression.feature_importance = {{QStringLiteral("monthly_spend"), 8.5, 1.2}, {QStringLiteral("plan"), 2.25, 0.5}};
    // The arrow needs a fairness value to be there, which this copy has from analysed.
    regression.fairness->overall.score = 12.75;
    // Keeps sex, the first column, and drops age; its groups are then replaced by two that again
    // make 200 rows (104 + 96).
    regression.fairness->columns.resize(1);
    regression.fairness->columns[0].groups = {{QStringLiteral("f"), 104, 11.5}, {QStringLiteral("m"), 96, 14.1}};
    ModelResultDialog result_regression(nullptr, regression, 95);
    save(&result_regression, folder, QStringLiteral("result_explained_regression") + theme);
    result_regression.ui->analysis_tabs->setCurrentWidget(result_regression.ui->fairness_tab);
    save(&result_regression, folder, QStringLiteral("result_fairness_regression") + theme);

    // What the worksheet says after a build that left options out.
    {
        QWidget owner;
        MsgBox box(&owner);
        // Has to come before information(), as the box is raised inside that call.
        shoot_boxes_as(folder, QStringLiteral("options_not_applied_box"), theme);
        box.information(QStringLiteral("The AI model Customers Churned was built, without these options:\n\n"
                                       "GPU Accelerated: this Cloud Worker has no GPU; the model was built on its "
                                       "processors\nFairness Check: 'religion' is not in the data\n"
                                       "Log experiment: this Cloud Worker has no MLflow tracking service; the "
                                       "experiment was not logged"),
                        {.title = QStringLiteral("Options not applied")});
        cancel_screens_modals();
    }

    SearchModelsDialog search(nullptr, wsm);
    // The results are written into the dialog by hand, in place of a search. The second model has
    // no production version, so the picture also shows how _get_version_str() words an empty
    // number and time.
    search.model_search_result_list = QList<ModelSearchResult>{
        ModelSearchResult{QStringLiteral("Customers Churned"), 3, 1700000000123, {}, {}, 1, 1690000000000},
        ModelSearchResult{QStringLiteral("Price prediction"), 1, 1710000000000, {}, {}, {}, {}}};
    // The list was set just above, so it may be dereferenced. The four texts are name, latest
    // version, an empty column and production version; the tree takes ownership of the items.
    for (const ModelSearchResult &r : *search.model_search_result_list)
        search.ui->results_tree->addTopLevelItem(new QTreeWidgetItem(
            QStringList{r.model_name + QStringLiteral("  "), search._get_version_str(r.latest_v, r.latest_v_timestamp),
                        QString(), search._get_version_str(r.latest_prod_v, r.latest_prod_timestamp)}));
    for (int c = 0; c < 4; ++c)
        search.ui->results_tree->resizeColumnToContents(c);
    search.ui->results_tree->topLevelItem(0)->setSelected(true);
    save(&search, folder, QStringLiteral("search") + theme);
    search._apply_model_services({QStringLiteral("The Cloud Worker offers no service \"mlflow\"."), {}, {}});
    save(&search, folder, QStringLiteral("search_no_ui") + theme);
    std::printf("open_mlflow_ui_button enabled=%d tooltip=%s\n", search.ui->open_mlflow_ui_button->isEnabled(),
                qPrintable(search.ui->open_mlflow_ui_button->toolTip()));

    PredictDialog predict(nullptr, wsm, 1, wsm->ws->df.get()->column_names(), {});
    save(&predict, folder, QStringLiteral("predict_empty") + theme);
    ModelConfig meta;
    meta.model_name = QStringLiteral("Customers Churned");
    meta.model_desc = QStringLiteral("Which customers leave within a year");
    meta.target = QStringLiteral("churned");
    QJsonArray inputs;
    // Of the four inputs, plan and monthly_spend match worksheet columns, Age differs from age in
    // its case, and tenure_months isn't in the worksheet, so one picture covers the three
    // situations.
    for (const char *name : {"Age", "plan", "monthly_spend", "tenure_months"})
        inputs << QJsonObject{{QStringLiteral("name"), QLatin1String(name)}, {QStringLiteral("type"), QStringLiteral("double")}};
    // As in an MLflow signature, inputs is not a nested array but a string holding JSON, which is
    // why the array is turned into text before the object is.
    meta.model_signature_json = QString::fromUtf8(QJsonDocument(QJsonObject{
        {QStringLiteral("inputs"), QString::fromUtf8(QJsonDocument(inputs).toJson())}}).toJson());
    predict.ui->model_path_line_edit->setText(QStringLiteral("models:/Customers Churned/latest"));
    predict.prepare_ws_binary = QByteArray("UEsDBA==");
    // Hands the model straight to the method that displays it, in place of loading it from the
    // path above.
    predict._display_mlflow_model(meta);
    save(&predict, folder, QStringLiteral("predict_loaded") + theme);
    // OK with the proposed name, the target the worksheet holds: the question before replacing.
    shoot_boxes_as(folder, QStringLiteral("predict_replace_box"), theme);
    predict.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    cancel_screens_modals();
    return 0;
}
