// The model dialogs as the worksheet page builds them: the build result's sentences and choices,
// the build status window's refresh and ways out, the model search and the prediction dialog
// with their jobs on a scripted Cloud Worker (held on a latch where the order matters).

#include "../testsupport/logcapture.h"
#include "test_files.h"
#include "../testsupport/scripted_transport.h"
#include "../testsupport/testexit.h"

#include "common/commonwidgets_valuepicker.h"
#include "dialogs/modeldialogs.h"
#include "dialogs/modelsearchdialog.h"
#include "dialogs/modeldialogs_forms.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QIntValidator>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QTreeWidget>

namespace {

// A worksheet whose Cloud Worker is the scripted transport.
struct ScriptedSheet
{
    // Kept here as well as handed to the API manager, so a test can script answers and afterwards
    // read the requests that were sent.
    std::shared_ptr<ScriptedTransport> worker = std::make_shared<ScriptedTransport>();
    std::shared_ptr<WorksheetManager> wsm = std::make_shared<WorksheetManager>();
    ScriptedSheet()
    {
        auto node = std::make_shared<CloudNode>();
        node->name = QStringLiteral("worker-3");
        wsm->webs_client = std::make_shared<WebsClient>(node, QStringLiteral("worker-1"));
        // The transport is set on a global manager. Only one ScriptedSheet can be in effect at a
        // time, and it has to be created before any dialog that asks the worker something.
        api_manager_glbl().set_transport(worker);
    }
    // Takes the scripted worker out of the global manager again, so the next test does not talk to
    // this one's. Tests declare the sheet before a dialog on the stack, so the dialog is destroyed
    // first.
    ~ScriptedSheet() { api_manager_glbl().set_transport(nullptr); }
};

// Builds a reply to GET_MODEL_META. The model's configuration travels as JSON text inside the JSON
// answer, with the Base64 worksheet beside it and not within it. Name and target are fixed, so
// tests can expect "Churn" as the model name and "churned" as the proposed column.
QJsonObject meta_answer(const QString &signature_json, const QString &prepare_b64)
{
    ModelConfig config;
    config.model_name = QStringLiteral("Churn");
    config.model_desc = QStringLiteral("Who leaves");
    config.target = QStringLiteral("churned");
    config.model_signature_json = signature_json;
    return ScriptedTransport::ok_answer(
        {{QStringLiteral("model_config_json"),
          QString::fromUtf8(QJsonDocument(config.to_json()).toJson(QJsonDocument::Compact))},
         {QStringLiteral("prepare_ws_b64"), prepare_b64}});
}

// The signature in the registry's form: "inputs" is a JSON text of its own.
QString signature(const QStringList &names)
{
    QJsonArray inputs;
    for (const QString &name : names)
        inputs << QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("type"), QStringLiteral("double")}};
    // The array is turned into text before it enters the outer object, so a reader has to parse
    // twice. For one name "Age", the value of "inputs" is a string that holds an array with one
    // object, its name "Age" and its type "double".
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("inputs"),
                                                        QString::fromUtf8(QJsonDocument(inputs).toJson())}})
                                 .toJson());
}

// Reads the labels in list order, which lets a test check which features were loaded and their
// order in one comparison.
QStringList feature_texts(const PredictDialog &dialog)
{
    QStringList texts;
    for (const QLabel *label : dialog.feature_label_list)
        texts << label->text();
    return texts;
}

// A worksheet of `rows` rows whose columns have the given types.
std::shared_ptr<WorksheetManager> typed_sheet(qsizetype rows, const QList<std::pair<QString, DType>> &columns)
{
    DataFrameBuilder builder;
    // All columns are declared before any value is appended; the loops below then address them by
    // index.
    for (const auto &[name, type] : columns)
        builder.add_column(name, type);
    for (int c = 0; c < columns.size(); ++c) {
        for (qsizetype r = 0; r < rows; ++r) {
            // The values matter to some tests. Text repeats after seven values, v0 to v6, while an
            // integer column counts up and never repeats: 100 rows give 100 distinct numbers, a
            // share that makes such a target a number to predict.
            const DType type = columns[c].second;
            if (type == DType::Object)
                builder.append_string(c, QStringLiteral("v%1").arg(r % 7));
            else if (type == DType::Float64)
                builder.append_double(c, r * 0.5);
            else if (type == DType::Bool)
                builder.append_bool(c, r % 2);
            else if (type == DType::DateTime)
                builder.append_datetime(c, r * 1000000);
            else
                builder.append_int(c, r);
        }
    }
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->ws->df = builder.build();
    return wsm;
}

} // namespace

// Opens the build dialog over worksheets made in memory, some of them tied to a scripted Cloud
// Worker, and reads its form and members directly. Nothing is built here: the tests cover what the
// dialog proposes, offers and refuses before a build starts.
class TestModelBuildDialog : public QObject
{
    Q_OBJECT

private slots:
    // The proposal is 100000 rows or the worksheet's row count, whichever is smaller: a million
    // rows give 100000, 730 rows give 730, and an empty worksheet gives 0.
    void training_rows_follow_the_worksheet_data()
    {
        QTest::addColumn<qsizetype>("rows");
        QTest::addColumn<QString>("text");
        QTest::newRow("a million") << qsizetype(1000000) << "100000";
        QTest::newRow("exactly the proposal") << qsizetype(100000) << "100000";
        QTest::newRow("fewer") << qsizetype(730) << "730";
        QTest::newRow("none") << qsizetype(0) << "0";
    }
    void training_rows_follow_the_worksheet()
    {
        QFETCH(qsizetype, rows);
        QFETCH(QString, text);
        BuildModelDialog dialog(nullptr, typed_sheet(rows, {{QStringLiteral("n"), DType::Int64}}), QStringLiteral("t"));
        QCOMPARE(dialog.ui->training_samples_edit->text(), text);
        const auto *validator = qobject_cast<const QIntValidator *>(dialog.ui->training_samples_edit->validator());
        QVERIFY(validator);
        // The range runs from 1 to the worksheet's row count, so 731 is not an acceptable entry
        // for a sheet of 730 rows, even though the proposal itself never exceeds 100000.
        QCOMPARE(validator->bottom(), 1);
        QCOMPARE(qsizetype(validator->top()), rows);
        QCOMPARE(dialog.ui->excel_rows_edit->text(), QStringLiteral("100"));
        // The dialog is never shown here, so isVisible() would be false for everything in it.
        // isVisibleTo() asks whether the frame would appear along with the dialog.
        QVERIFY(!dialog.ui->advanced_frame->isVisibleTo(&dialog));
        QCOMPARE(dialog.ui->target_combo->currentText(), QStringLiteral("Please select"));
        // The leading entry carries no user data, while a column's entry carries the column name.
        // That tells "nothing chosen" apart from a column, whatever the entry's text is.
        QVERIFY(!dialog.ui->target_combo->currentData(Qt::UserRole).isValid());
    }

    // On a Cloud Worker the build trains on the worker's rows: the client's sample of 40 rows
    // neither sets the proposal nor caps it.
    void training_rows_on_a_worker_are_the_workers_data()
    {
        QTest::addColumn<qint64>("total_rows");
        QTest::addColumn<qint64>("node_rows");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("top");
        // A zero in node_rows means that the worker's own sample size is left unset, so the total
        // counts. When it is set, the smaller number wins: 3000 of 5000 gives 3000 both as the
        // proposal and as the upper limit.
        QTest::newRow("all of a million rows") << qint64(1000000) << qint64(0) << "100000" << qint64(1000000);
        QTest::newRow("all of 5000 rows") << qint64(5000) << qint64(0) << "5000" << qint64(5000);
        QTest::newRow("the worker reads 3000 of 5000") << qint64(5000) << qint64(3000) << "3000" << qint64(3000);
        // A total of zero stands for rows nobody counted, not for an empty table. The proposal
        // then stays at 100000 and the limit is the largest int, which is as far as a
        // QIntValidator can go.
        QTest::newRow("rows not counted") << qint64(0) << qint64(0) << "100000"
                                          << qint64(std::numeric_limits<int>::max());
    }
    void training_rows_on_a_worker_are_the_workers()
    {
        QFETCH(qint64, total_rows);
        QFETCH(qint64, node_rows);
        QFETCH(QString, text);
        QFETCH(qint64, top);
        ScriptedSheet sheet;
        const std::shared_ptr<WorksheetManager> wsm = typed_sheet(40, {{QStringLiteral("n"), DType::Int64}});
        // Borrowing the scripted sheet's client is what makes this in-memory worksheet one on a
        // Cloud Worker.
        wsm->webs_client = sheet.wsm->webs_client;
        auto settings = std::make_shared<SamplingSettings>();
        settings->total_rows = total_rows;
        // The total is marked exact only when there is one; a zero total stays marked as not
        // exact.
        settings->total_rows_exact = total_rows > 0;
        if (node_rows > 0)
            settings->sample_size_node = node_rows;
        wsm->ws->sampling_settings = settings;
        BuildModelDialog dialog(nullptr, wsm, QStringLiteral("t"));
        QCOMPARE(dialog.ui->training_samples_edit->text(), text);
        const auto *validator = qobject_cast<const QIntValidator *>(dialog.ui->training_samples_edit->validator());
        QVERIFY(validator);
        QCOMPARE(qint64(validator->top()), top);
    }

    void date_times_are_no_targets()
    {
        BuildModelDialog dialog(nullptr,
                                typed_sheet(10, {{QStringLiteral("when"), DType::DateTime},
                                                 {QStringLiteral("n"), DType::Int64},
                                                 {QStringLiteral("time"), DType::Object},
                                                 {QStringLiteral("price"), DType::Float64},
                                                 {QStringLiteral("ok"), DType::Bool}}),
                                QStringLiteral("t"));
        QStringList entries;
        for (int i = 0; i < dialog.ui->target_combo->count(); ++i)
            entries << dialog.ui->target_combo->itemText(i);
        // The type of a column decides, not its name: the DateTime column "when" is left out,
        // while the text column "time" stays. The others keep the worksheet's order.
        QCOMPARE(entries, (QStringList{"Please select", "n", "time", "price", "ok"}));
        // Each entry carries its column's name as user data. Positions are no safe guide to the
        // column, since the leading entry and each column left out shift them.
        QCOMPARE(dialog.ui->target_combo->itemData(2, Qt::UserRole).toString(), QStringLiteral("time"));
    }

    void choosing_a_target_proposes_name_and_type()
    {
        const auto wsm = typed_sheet(100, {{QStringLiteral("CHURN_flag"), DType::Int64}, {QStringLiteral("price"), DType::Float64}});
        BuildModelDialog dialog(nullptr, wsm, QStringLiteral("  sales_q3 "));
        // Entry 0 is "Please select", so the second column, price, is entry 2.
        dialog.ui->target_combo->setCurrentIndex(2);
        // The title and the column name are joined after tidying: outer blanks go, underscores
        // become blanks and each word starts with a capital. Here "  sales_q3 " and "price" become
        // "Sales Q3 Price".
        QCOMPARE(dialog.ui->model_name_edit->text(), QStringLiteral("Sales Q3 Price"));
        QCOMPARE(dialog.ui->modeling_type_combo->currentText(), QStringLiteral("Regression"));
        // The proposed experiment name is the proposed model name followed by the current user in
        // brackets, so the expected text is put together from the same configuration the dialog
        // reads.
        QCOMPARE(dialog.ui->log_exp_name_edit->text(),
                 QStringLiteral("Sales Q3 Price (") + core_conf_glbl().current_username() + QLatin1Char(')'));
        // The list of algorithms in this tool tip belongs to the modeling type, so a target that
        // changes the type has to change the tip as well.
        QVERIFY(dialog.ui->limit_models_help_button->toolTip().contains(QStringLiteral("Regression AutoML Algorithms:\n")));
        // Back to "Please select": nothing changes.
        dialog.ui->target_combo->setCurrentIndex(0);
        QCOMPARE(dialog.ui->model_name_edit->text(), QStringLiteral("Sales Q3 Price"));
        // An integer target of 100 distinct values in 100 rows is a number to predict.
        dialog.ui->target_combo->setCurrentIndex(1);
        // Capitals inside a word are lowered as well, so "CHURN_flag" becomes "Churn Flag". The
        // new proposal replaces the earlier one, which nobody had edited.
        QCOMPARE(dialog.ui->model_name_edit->text(), QStringLiteral("Sales Q3 Churn Flag"));
        QCOMPARE(dialog.ui->modeling_type_combo->currentText(), QStringLiteral("Regression"));
    }

    // Text and truth values are classes and lower-case float types are numbers, whatever the
    // count. Other types go by the share of distinct values: from 80 percent up it is a
    // regression, so 79 of 100 is Classification and 80 of 100 is Regression. The spelling counts:
    // "Float64" is not taken as a float, and with 2 distinct values of 100 it ends as
    // Classification. No rows at all give Regression.
    void modeling_type_by_dtype_and_distinct_values_data()
    {
        QTest::addColumn<QString>("dtype");
        QTest::addColumn<qint64>("unique");
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<QString>("type");
        QTest::newRow("text") << "object" << qint64(100) << qint64(100) << "Classification";
        QTest::newRow("truth values") << "bool" << qint64(2) << qint64(100) << "Classification";
        QTest::newRow("nullable truth values") << "boolean" << qint64(2) << qint64(100) << "Classification";
        QTest::newRow("decimals") << "float32" << qint64(2) << qint64(100) << "Regression";
        QTest::newRow("capital F is counted") << "Float64" << qint64(2) << qint64(100) << "Classification";
        QTest::newRow("79 of 100") << "int64" << qint64(79) << qint64(100) << "Classification";
        QTest::newRow("80 of 100") << "int64" << qint64(80) << qint64(100) << "Regression";
        QTest::newRow("no rows") << "int64" << qint64(0) << qint64(0) << "Regression";
    }
    void modeling_type_by_dtype_and_distinct_values()
    {
        QFETCH(QString, dtype);
        QFETCH(qint64, unique);
        QFETCH(qint64, rows);
        QFETCH(QString, type);
        // The distinct count is passed as a function and not as a number, which leaves it to the
        // callee whether and when to count.
        QCOMPARE(BuildModelDialog::proposed_modeling_type(dtype, [unique] { return unique; }, rows), type);
    }

    void every_help_button_shows_its_own_text()
    {
        BuildModelDialog dialog(nullptr, typed_sheet(5, {{QStringLiteral("n"), DType::Int64}}), QStringLiteral("t"));
        const QList<QToolButton *> buttons = dialog.help_buttons();
        // Ten is the number of help buttons in the form. A button added there has to be added to
        // help_buttons() and counted here.
        QCOMPARE(buttons.size(), 10);
        // While the script exists, message boxes are recorded by it instead of waiting for a user,
        // so click() returns and the box can be inspected.
        ModalScript script;
        for (QToolButton *button : buttons) {
            button->click();
            QCOMPARE(script.last().title, QStringLiteral("Help"));
            QCOMPARE(script.last().text, button->toolTip());
            // The bare form leaves the tip of limit_models_help_button empty, so this also proves
            // that the dialog fills it in. Without the check, an empty box would match an empty
            // tip.
            QVERIFY(!button->toolTip().isEmpty());
        }
    }

    // Experiment logging, on in the form, is offered only where the worker logs experiments;
    // elsewhere the choice is off and says why.
    void experiment_logging_follows_the_worker_data()
    {
        QTest::addColumn<QString>("reason");
        // An empty reason means that the service is available; any other text is both the refusal
        // and its explanation.
        QTest::newRow("the worker logs them") << "";
        QTest::newRow("no tracking service")
            << "This Cloud Worker has no MLflow tracking service: experiments are not logged.";
    }
    void experiment_logging_follows_the_worker()
    {
        QFETCH(QString, reason);
        ScriptedSheet sheet;
        // The dialog asks for the worker's services on its own, without a click, so the answer has
        // to be in place before the dialog is built.
        sheet.worker->script(QStringLiteral("GET_MODEL_SERVICES"),
                             {{ScriptedTransport::ok_answer({{"experiment_logging_unavailable", reason}})}});
        BuildModelDialog dialog(nullptr, sheet.wsm, QStringLiteral("sales"));
        // Until the answer arrives, the form's default stands and logging is ticked. The wait
        // below ends once model_services is filled, and only then do the choices reflect the
        // worker.
        QVERIFY(dialog.ui->log_exp_check->isChecked());
        QTRY_VERIFY(dialog.model_services);
        // One reason drives all of it: with a text, the box is cleared, box and name field are
        // disabled and the tip shows the text; with none, box and field stay on and the tip is
        // empty.
        QCOMPARE(dialog.ui->log_exp_check->isChecked(), reason.isEmpty());
        QCOMPARE(dialog.ui->log_exp_check->isEnabled(), reason.isEmpty());
        QCOMPARE(dialog.ui->log_exp_name_edit->isEnabled(), reason.isEmpty());
        QCOMPARE(dialog.ui->log_exp_check->toolTip(), reason);
    }

    // The application's themes draw disabled text as enabled text: a control the worker does not
    // offer must still look off, in either theme, and not only say why when hovered.
    void unavailable_choices_look_off_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("back");
        QTest::newRow("light") << QColor(0, 0, 0) << QColor(236, 236, 236);
        QTest::newRow("dark") << QColor(255, 255, 255) << QColor(50, 50, 50);
    }
    void unavailable_choices_look_off()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, back);
        const QPalette before = QApplication::palette();
        // The palette belongs to the whole application and a failed check leaves the function
        // early, so a scope guard puts the old one back on either path.
        const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });
        QPalette undimmed;
        // Setting a role without naming a colour group sets it for the active, inactive and
        // disabled groups alike. That gives disabled text the same colour as enabled text, the
        // situation under test.
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            undimmed.setColor(role, text);
        for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Button, QPalette::Base})
            undimmed.setColor(role, back);
        QApplication::setPalette(undimmed);

        const QString reason = QStringLiteral("This Cloud Worker has no MLflow tracking service: experiments are not logged.");
        ScriptedSheet sheet;
        sheet.worker->script(QStringLiteral("GET_MODEL_SERVICES"),
                             {{ScriptedTransport::ok_answer({{"experiment_logging_unavailable", reason},
                                                             {"tracking_ui_unavailable", reason}})}});
        BuildModelDialog build(nullptr, sheet.wsm, QStringLiteral("sales"));
        QTRY_VERIFY(build.model_services);
        // The search dialog is given the answer that the build dialog already holds, so there is
        // nothing further to wait for before its button is checked.
        SearchModelsDialog search(nullptr, sheet.wsm, std::nullopt, build.model_services);
        // A failed check inside the lambda returns from the lambda only. The test is marked as
        // failed all the same, and the remaining widgets are still looked at.
        const auto grey_enough = [&](QWidget *widget, QPalette::ColorRole role) {
            QVERIFY(!widget->isEnabled());
            const QColor shown = widget->palette().color(QPalette::Disabled, role);
            // At least a quarter of the way from the text towards its background, on every channel.
            const int step = std::abs(back.red() - text.red()) / 4;
            // The step is taken from the red channel, which is enough because both colours are
            // greys. In the light theme it is 236 / 4 = 59, in the dark one 205 / 4 = 51 after
            // rounding down, and each channel has to differ from the text by at least that much.
            QVERIFY2(std::abs(shown.red() - text.red()) >= step && std::abs(shown.green() - text.green()) >= step
                         && std::abs(shown.blue() - text.blue()) >= step,
                     qPrintable(widget->objectName() + QStringLiteral(": ") + shown.name()));
        };
        grey_enough(build.ui->log_exp_check, QPalette::WindowText);
        grey_enough(build.ui->log_exp_name_edit, QPalette::Text);
        grey_enough(search.ui->open_mlflow_ui_button, QPalette::ButtonText);
        ModelConfig not_logged;
        not_logged.problem_type = QStringLiteral("CLASSIFICATION");
        not_logged.score = 0.9;
        // Logging was asked for, but no run is recorded in the configuration, so the result dialog
        // shows the MLflow choice switched off. That is the state whose colour is checked.
        not_logged.log_experiments = true;
        ModelResultDialog result(nullptr, not_logged, 60);
        grey_enough(result.ui->mlflow_check, QPalette::WindowText);
    }

    void pickers_fill_their_fields()
    {
        // Two of the four column names contain a comma, the character that separates names in the
        // fairness field, and so cannot be entered there.
        const auto wsm = typed_sheet(3, {{QStringLiteral("age"), DType::Int64}, {QStringLiteral("a,b"), DType::Int64},
                                         {QStringLiteral("c,d"), DType::Int64}, {QStringLiteral("race"), DType::Object}});
        BuildModelDialog dialog(nullptr, wsm, QStringLiteral("t"));
        ModalScript script;
        // Entries checked in any order come in list order, cut at the first " -".
        script.answer([](const ModalSeam::Request &request) {
            // The function runs while the picker is open and receives the dialog itself, so it can
            // tick entries as a user would before the picker is accepted.
            auto *picker = qobject_cast<PickAnyValueDialog *>(request.dialog);
            auto *list = picker->findChild<QListWidget *>();
            list->item(2)->setCheckState(Qt::Checked);
            list->item(0)->setCheckState(Qt::Checked);
            return ModalSeam::Answer::result(QDialog::Accepted);
        });
        // The answer is queued before the click because the picker opens and closes within
        // click().
        dialog.ui->limit_models_select_button->click();
        QCOMPARE(dialog.ui->limit_models_edit->text(), QStringLiteral("linear, gradient_boosting"));
        script.answer([](const ModalSeam::Request &request) {
            auto *list = request.dialog->findChild<QListWidget *>();
            for (int i = 0; i < list->count(); ++i)
                list->item(i)->setCheckState(Qt::Checked);
            return ModalSeam::Answer::result(QDialog::Accepted);
        });
        dialog.ui->fairness_lookup_button->click();
        // The names with a comma are dropped and the others kept, so one bad pick does not cost
        // the user the rest of the selection.
        QCOMPARE(dialog.ui->fairness_features_edit->text(), QStringLiteral("age, race"));
        // Two refused names, two boxes, after the picker itself.
        QCOMPARE(script.count(), 4);
        // The count of four is made up of the two pickers and the two refusals. Names are gone
        // through in list order, so the last box is about "c,d".
        QVERIFY(script.last().text.startsWith(QStringLiteral("Selected column [c,d] cannot have comma")));
    }
};

// Builds the result dialog from a ModelConfig filled in by hand and a duration in seconds; no
// worker or worksheet is involved. What the configuration leaves unset decides what the dialog
// hides or switches off.
class TestModelResultDialog : public QObject
{
    Q_OBJECT

private slots:
    // Hours, minutes and seconds are named only when they are not zero: 3661 seconds is 1 hour, 1
    // minute and 1 second, while 3600 names hours alone. With no time at all the sentence ends
    // after "in". The unit words stay plural even for 1.
    void duration_sentence_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("no time") << qint64(0) << "Churn model build is completed in.";
        QTest::newRow("seconds only") << qint64(59) << "Churn model build is completed in 59 seconds.";
        QTest::newRow("one minute, plural word") << qint64(60) << "Churn model build is completed in 1 minutes.";
        QTest::newRow("one hour") << qint64(3600) << "Churn model build is completed in 1 hours.";
        QTest::newRow("all three") << qint64(3661) << "Churn model build is completed in 1 hours 1 minutes 1 seconds.";
    }
    void duration_sentence()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, sentence);
        ModelConfig config;
        config.model_name = QStringLiteral("Churn");
        config.problem_type = QStringLiteral("CLASSIFICATION");
        config.score = 0.5;
        ModelResultDialog dialog(nullptr, config, seconds);
        QCOMPARE(dialog.ui->model_summary_label->text(), sentence);
    }

    void score_sentence_data()
    {
        QTest::addColumn<QString>("problem");
        // Scores are optional, and an invalid variant stands for one that was not computed. It
        // must not be confused with a score of zero.
        QTest::addColumn<QVariant>("score");
        QTest::addColumn<QVariant>("excel_score");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("help_button");
        QTest::addColumn<bool>("excel_choice");
        // A classification score is a share shown in percent with at most the digits it needs:
        // 0.8523 gives 85.23% and 0.9 gives 90%. A regression error is shown as it is, 12.5. The
        // problem type is recognised in either case, and an unknown one gives an empty sentence
        // and a plain "Help" button.
        QTest::newRow("accuracy in percent") << "CLASSIFICATION" << QVariant(0.8523) << QVariant()
                                            << "<b>Accuracy</b> of the model is <b>85.23%</b>."
                                            << "What is Accuracy%?" << false;
        QTest::newRow("both models, trailing zeros dropped")
            << "classification" << QVariant(0.9) << QVariant(0.85)
            << "<b>Accuracy</b> of the full fledged model is <b>90%</b>, and the accuracy of the Excel model is <b>85%</b>."
            << "What is Accuracy%?" << true;
        QTest::newRow("perfect") << "CLASSIFICATION" << QVariant(1.0) << QVariant()
                                 << "<b>Accuracy</b> of the model is <b>100%</b>." << "What is Accuracy%?" << false;
        QTest::newRow("MAE of the Excel model, not scaled")
            << "REGRESSION" << QVariant() << QVariant(12.5)
            << "Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>12.5</b>." << "What is MAE?" << true;
        QTest::newRow("unknown measure") << "CLUSTERING" << QVariant(0.5) << QVariant() << "" << "Help" << false;
    }
    void score_sentence()
    {
        QFETCH(QString, problem);
        QFETCH(QVariant, score);
        QFETCH(QVariant, excel_score);
        QFETCH(QString, sentence);
        QFETCH(QString, help_button);
        QFETCH(bool, excel_choice);
        ModelConfig config;
        config.model_name = QStringLiteral("Churn");
        config.problem_type = problem;
        // Converting an invalid variant would give 0.0 and make a score out of none, so the
        // optional is left unset instead.
        if (score.isValid())
            config.score = score.toDouble();
        if (excel_score.isValid())
            config.excel_score = excel_score.toDouble();
        ModelResultDialog dialog(nullptr, config, 5);
        QCOMPARE(dialog.ui->model_summary_label_2->text(), sentence);
        QCOMPARE(dialog.ui->help_button->text(), help_button);
        // The Excel download is offered exactly when the configuration has an Excel score, even if
        // there is no score for a full model.
        QCOMPARE(dialog.ui->download_xl_check->isVisibleTo(&dialog), excel_choice);
        // No explanation or fairness analysis was made: neither shows.
        QVERIFY(!dialog.ui->analysis_tabs->isVisibleTo(&dialog));
        QVERIFY(!dialog.importance_chart);
        // Help explains something for every problem type.
        ModalScript script;
        dialog.ui->help_button->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().title, QStringLiteral("Help"));
        QVERIFY(!script.last().text.isEmpty());
    }

    // Explain and fairness: every feature's importance in a table beside a chart of the most
    // important ones, and each group's score beside the score on all rows.
    void shows_the_explanation_and_the_fairness_analysis_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<double>("overall");
        QTest::addColumn<QStringList>("importance_header");
        QTest::addColumn<QStringList>("first_feature");
        QTest::addColumn<QList<qreal>>("bars");
        QTest::addColumn<QStringList>("fairness_header");
        QTest::addColumn<QStringList>("all_rows");
        QTest::addColumn<QStringList>("group_f");
        // Percent applies to the whole row: 0.125 becomes 12.5, its deviation 0.03 becomes 3, and
        // a group score of 0.8 against 0.75 overall becomes 80 and +5. The bars are listed from
        // least to most important, so -1 for age comes before 12.5 for plan.
        QTest::newRow("classification, in percent")
            << "CLASSIFICATION" << 0.75 << QStringList{"Feature", "Accuracy lost (%)", "\u00b1 (std)"}
            << QStringList{"plan", "12.5", "3"} << QList<qreal>{-1, 12.5}
            << QStringList{"Sensitive column", "Group", "Rows", "Accuracy %", "Against all rows"}
            << QStringList{"All rows", "", "40", "75", ""} << QStringList{"sex", "f", "30", "80", "+5"};
        // Errors keep their own unit and nothing is multiplied: 0.8 for the group against 1.5 on
        // all rows gives -0.7. A negative difference here is the smaller error.
        QTest::newRow("regression, as it is")
            << "REGRESSION" << 1.5 << QStringList{"Feature", "MAE added", "\u00b1 (std)"}
            << QStringList{"plan", "0.125", "0.03"} << QList<qreal>{-0.01, 0.125}
            << QStringList{"Sensitive column", "Group", "Rows", "MAE", "Against all rows"}
            << QStringList{"All rows", "", "40", "1.5", ""} << QStringList{"sex", "f", "30", "0.8", "-0.7"};
    }
    void shows_the_explanation_and_the_fairness_analysis()
    {
        QFETCH(QString, problem);
        QFETCH(double, overall);
        QFETCH(QStringList, importance_header);
        QFETCH(QStringList, first_feature);
        QFETCH(QList<qreal>, bars);
        QFETCH(QStringList, fairness_header);
        QFETCH(QStringList, all_rows);
        QFETCH(QStringList, group_f);
        ModelConfig config;
        config.model_name = QStringLiteral("Churn");
        config.problem_type = problem;
        config.score = overall;
        // The second feature has a negative importance on purpose; it has to reach both table and
        // chart as it is, not cut off at zero.
        config.feature_importance = {{QStringLiteral("plan"), 0.125, 0.03}, {QStringLiteral("age"), -0.01, 0.02}};
        // First come the name, row count and score for all rows, then one entry per sensitive
        // column with its groups. The "(missing)" group has no rows and therefore no score, which
        // is different from a score of zero.
        config.fairness = FairnessAnalysis{
            {QString(), 40, overall},
            {{QStringLiteral("sex"), {{QStringLiteral("f"), 30, 0.8}, {QStringLiteral("(missing)"), 0, std::nullopt}}}}};
        ModelResultDialog dialog(nullptr, config, 5);
        const auto row = [](QTableWidget *table, int r) {
            QStringList texts;
            for (int c = 0; c < table->columnCount(); ++c)
                texts << (table->item(r, c) ? table->item(r, c)->text() : QStringLiteral("<none>"));
            return texts;
        };
        const auto header = [](QTableWidget *table) {
            QStringList texts;
            for (int c = 0; c < table->columnCount(); ++c)
                texts << table->horizontalHeaderItem(c)->text();
            return texts;
        };
        QVERIFY(dialog.ui->analysis_tabs->isVisibleTo(&dialog));
        QVERIFY(dialog.ui->analysis_tabs->isTabVisible(0) && dialog.ui->analysis_tabs->isTabVisible(1));
        // When both analyses exist, the explanation is the tab shown first.
        QCOMPARE(dialog.ui->analysis_tabs->currentWidget(), dialog.ui->explain_tab);
        QCOMPARE(header(dialog.ui->importance_table), importance_header);
        QCOMPARE(dialog.ui->importance_table->rowCount(), 2);
        QCOMPARE(row(dialog.ui->importance_table, 0), first_feature);
        QCOMPARE(row(dialog.ui->importance_table, 1).first(), QStringLiteral("age"));
        // The chart's bars in the table's units, the most important at the top (drawn last).
        QVERIFY(dialog.importance_chart && dialog.importance_bars);
        // The chart is created in code, only when there is something to draw, and placed inside
        // the form's holder widget.
        QCOMPARE(dialog.importance_chart->parentWidget(), dialog.ui->importance_chart_holder);
        QList<qreal> got;
        for (int i = 0; i < dialog.importance_bars->count(); ++i)
            got << dialog.importance_bars->at(i);
        QCOMPARE(got, bars);
        QVERIFY(!dialog.ui->importance_label->text().isEmpty());

        QCOMPARE(header(dialog.ui->fairness_table), fairness_header);
        // One row for all rows together, then one for each of the two groups of the column "sex".
        QCOMPARE(dialog.ui->fairness_table->rowCount(), 3);
        QCOMPARE(row(dialog.ui->fairness_table, 0), all_rows);
        QVERIFY(dialog.ui->fairness_table->item(0, 0)->font().bold());
        QCOMPARE(row(dialog.ui->fairness_table, 1), group_f);
        // A group without a score shows none, and no difference.
        QCOMPARE(row(dialog.ui->fairness_table, 2), (QStringList{"sex", "(missing)", "0", "", ""}));
    }

    // The chart keeps to the most important features and says so; the table lists every one. An
    // analysis that was not made has no tab.
    void many_features_chart_the_most_important()
    {
        ModelConfig config;
        config.model_name = QStringLiteral("Churn");
        config.problem_type = QStringLiteral("CLASSIFICATION");
        config.score = 0.9;
        // The importances fall from 0.20 for f0 to 0.01 for f19, all different, so which fifteen
        // belong in the chart is beyond doubt.
        for (int i = 0; i < 20; ++i)
            config.feature_importance << FeatureImportance{QStringLiteral("f%1").arg(i), (20 - i) / 100.0, 0};
        ModelResultDialog dialog(nullptr, config, 5);
        QCOMPARE(dialog.ui->importance_table->rowCount(), 20);
        QCOMPARE(dialog.importance_bars->count(), 15);
        // The last of the fifteen bars is the most important feature: f0 with 0.20, shown as 20
        // percent.
        QCOMPARE(dialog.importance_bars->at(14), 20.0);
        QCOMPARE(dialog.importance_chart->chart()->title(), QStringLiteral("The 15 most important features"));
        QVERIFY(!dialog.ui->analysis_tabs->isTabVisible(dialog.ui->analysis_tabs->indexOf(dialog.ui->fairness_tab)));

        // A fairness check alone opens on its own tab.
        ModelConfig fair = config;
        fair.feature_importance.clear();
        // The list of sensitive columns is empty, yet the analysis itself is present. That alone
        // is enough for its tab to appear and to be the one opened.
        fair.fairness = FairnessAnalysis{{QString(), 10, 0.9}, {}};
        ModelResultDialog alone(nullptr, fair, 5);
        QVERIFY(!alone.ui->analysis_tabs->isTabVisible(alone.ui->analysis_tabs->indexOf(alone.ui->explain_tab)));
        QCOMPARE(alone.ui->analysis_tabs->currentWidget(), alone.ui->fairness_tab);
        QVERIFY(!alone.importance_chart);
    }

    void none_of_the_above_clears_the_choices()
    {
        ModelConfig config;
        config.model_name = QStringLiteral("Churn");
        config.problem_type = QStringLiteral("CLASSIFICATION");
        config.score = 0.9;
        // The Excel score makes the download choice appear, and the experiment and run below keep
        // the MLflow choice enabled. click() does nothing on a disabled box, so without them this
        // test would not tick all four.
        config.excel_score = 0.8;
        config.log_experiments = true;
        config.log_exp_id = QStringLiteral("7");
        config.log_exp_full_final_run_id = QStringLiteral("r1");
        ModelResultDialog dialog(nullptr, config, 5);
        // Shown for real because isVisible() is used below, which is false for any part of a
        // dialog that is not on screen.
        dialog.show();
        auto &ui = *dialog.ui;
        for (QCheckBox *box : {ui.download_xl_check, ui.mlflow_check, ui.mlflow_register_model_check, ui.jupyter_check})
            box->click();
        QVERIFY(ui.xl_path_frame->isVisible());
        // Ticking this box has to clear the four others and, through the Excel box, hide the path
        // fields that belong to it.
        ui.delete_all_check->click();
        for (QCheckBox *box : {ui.download_xl_check, ui.mlflow_check, ui.mlflow_register_model_check, ui.jupyter_check})
            QVERIFY(!box->isChecked());
        QVERIFY(!ui.xl_path_frame->isVisible());
        ui.jupyter_check->click();
        QVERIFY(!ui.delete_all_check->isChecked());
        // The exclusion works in one direction only: choosing something clears "none of the
        // above", but taking that choice back does not tick it again.
        ui.jupyter_check->click();
        QVERIFY(!ui.delete_all_check->isChecked());
    }

    // The build's experiment page is a choice only when the worker logged a run to open;
    // otherwise the choice is off and says why.
    void the_experiment_is_offered_only_when_it_was_logged_data()
    {
        QTest::addColumn<bool>("log_experiments");
        QTest::addColumn<QString>("not_logged_reason");
        QTest::addColumn<QString>("run");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("tool_tip");
        // The empty run in the next two rows is what switches the choice off; the reason only
        // decides which sentence is shown. In the last row logging was never asked for, so the
        // choice is hidden and needs no explanation.
        QTest::newRow("logged") << true << "" << "r1" << true << true << "";
        QTest::newRow("worker without tracking")
            << true << "this Cloud Worker has no MLflow tracking service; the experiment was not logged" << ""
            << true << false
            << "The experiment was not logged: this Cloud Worker has no MLflow tracking service; the experiment was not logged.";
        QTest::newRow("no run reported") << true << "" << "" << true << false
                                         << "The Cloud Worker reported no logged experiment to open.";
        QTest::newRow("not asked for") << false << "" << "" << false << true << "";
    }
    void the_experiment_is_offered_only_when_it_was_logged()
    {
        QFETCH(bool, log_experiments);
        QFETCH(QString, not_logged_reason);
        QFETCH(QString, run);
        QFETCH(bool, visible);
        QFETCH(bool, enabled);
        QFETCH(QString, tool_tip);
        ModelConfig config;
        config.model_name = QStringLiteral("Churn");
        config.problem_type = QStringLiteral("CLASSIFICATION");
        config.score = 0.9;
        config.log_experiments = log_experiments;
        // The worker's refusals are kept by option name. The tool tip puts "The experiment was not
        // logged: " before the reason and a full stop after it.
        if (!not_logged_reason.isEmpty())
            config.options_not_applied.insert(QStringLiteral("log_experiments"), not_logged_reason);
        // Experiment and run are filled in together or not at all, so the rows without a run also
        // lack an experiment.
        if (!run.isEmpty()) {
            config.log_exp_id = QStringLiteral("7");
            config.log_exp_full_final_run_id = run;
        }
        ModelResultDialog dialog(nullptr, config, 5);
        QCOMPARE(dialog.ui->mlflow_check->isVisibleTo(&dialog), visible);
        QCOMPARE(dialog.ui->mlflow_check->isEnabled(), enabled);
        QCOMPARE(dialog.ui->mlflow_check->toolTip(), tool_tip);
        dialog.show();
        if (visible) {
            dialog.ui->mlflow_check->click();
            // A click on a disabled box changes nothing, so afterwards the box is ticked exactly
            // when it was enabled.
            QCOMPARE(dialog.ui->mlflow_check->isChecked(), enabled);
        }
        // Wherever the MLflow choice is shown, registering the model in the worker's registry stays a
        // choice of its own.
        QCOMPARE(dialog.ui->mlflow_register_model_check->isVisibleTo(&dialog), visible);
        QVERIFY(dialog.ui->mlflow_register_model_check->isEnabled());
    }
};

// The status dialog is given a function that returns a pair of texts, the summary and the log, and
// calls it at each refresh. The tests pass their own function, so no build has to run.
class TestModelStatusDialog : public QObject
{
    Q_OBJECT

private slots:
    // Only the abort and log folder buttons accept the dialog, and each sets its own request flag
    // for the caller to read. The other four ways reject it and leave both flags unset, so closing
    // the window never aborts a build.
    void every_way_out_stops_the_refresh_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("abort");
        QTest::addColumn<bool>("open_folder");
        QTest::newRow("abort") << "abort" << int(QDialog::Accepted) << true << false;
        QTest::newRow("open log folder") << "folder" << int(QDialog::Accepted) << false << true;
        QTest::newRow("close button") << "close" << int(QDialog::Rejected) << false << false;
        QTest::newRow("Escape") << "escape" << int(QDialog::Rejected) << false << false;
        QTest::newRow("window closed") << "window" << int(QDialog::Rejected) << false << false;
        QTest::newRow("page's reject") << "reject" << int(QDialog::Rejected) << false << false;
    }
    void every_way_out_stops_the_refresh()
    {
        QFETCH(QString, way);
        QFETCH(int, result);
        QFETCH(bool, abort);
        QFETCH(bool, open_folder);
        int asked = 0;
        ModelStatusDialog dialog(nullptr, [&asked] {
            ++asked;
            return std::pair<QString, QString>(QStringLiteral("summary"), QStringLiteral("log"));
        });
        // The refresh timer runs once the dialog is shown. The next line makes sure of it; without
        // that, the final check for a stopped timer would prove nothing.
        dialog.show();
        QVERIFY(dialog.timer_active());
        dialog.ui->tab_holder->setCurrentIndex(1);
        if (way == QLatin1String("abort"))
            dialog.ui->abort_button->click();
        else if (way == QLatin1String("folder"))
            dialog.ui->open_log_folder_button->click();
        else if (way == QLatin1String("close"))
            dialog.ui->close_button->click();
        else if (way == QLatin1String("escape"))
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else if (way == QLatin1String("window"))
            dialog.close();
        else
            dialog.reject();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), result);
        QCOMPARE(dialog.abort_requested, abort);
        QCOMPARE(dialog.open_log_folder_requested, open_folder);
        // The refresh function belongs to the caller and may refer to things that do not outlive
        // the dialog's use, as the lambda above does with a local variable. No refresh may follow
        // the closing.
        QVERIFY(!dialog.timer_active());
    }

    void refresh_rewrites_only_changed_text_and_follows_the_end()
    {
        // 400 lines in a window 200 high leave something to scroll. Were the whole log to fit, the
        // scroll bar's value would equal its maximum in any case.
        QString log = QStringLiteral("line\n").repeated(400);
        // The log is captured by reference, so a line added later is returned at the next refresh,
        // as with a build still writing.
        ModelStatusDialog dialog(nullptr, [&log] { return std::pair<QString, QString>(QStringLiteral("s"), log); });
        dialog.resize(400, 200);
        dialog.show();
        dialog.ui->tab_holder->setCurrentIndex(1);
        QTextDocument *document = dialog.ui->details_text_edit->document();
        // The first call fills the text, so the revision noted next belongs to a document that
        // already shows the log.
        dialog._update_text_edits();
        // The document's revision rises when its content changes. An unchanged number after a
        // refresh therefore shows that the text was not set again.
        const int revision = document->revision();
        QScrollBar *bar = dialog.ui->details_text_edit->verticalScrollBar();
        // The view is moved to the top to see the refresh bring it back to the end even though the
        // text has not changed.
        bar->setValue(0);
        dialog._update_text_edits();
        QCOMPARE(document->revision(), revision);
        QCOMPARE(bar->value(), bar->maximum());
        log += QStringLiteral("more\n");
        dialog._update_text_edits();
        QVERIFY(document->revision() != revision);
        QCOMPARE(dialog.current_details, log);
    }

    void save_logs_writes_the_log_shown()
    {
        QTemporaryDir dir;
        // The existing file is longer than the new log, so writing over it without cutting it
        // short would leave a tail of old content behind.
        const QString path = write_file(dir, QStringLiteral("old.log"), "old content that is longer");
        ModelStatusDialog dialog(nullptr, [] {
            // The accented letters check the encoding: each must arrive in the file as the two
            // UTF-8 bytes C3 A9.
            return std::pair<QString, QString>(QStringLiteral("s"), QStringLiteral("fold 1 \u00e9t\u00e9\n"));
        });
        bool saving_while_asked = false;
        std::optional<QString> launched;
        // The handler notes the path in place of starting a program. It is global, so the previous
        // one is put back straight after the click, before any check that could end the test
        // early.
        const auto previous = OSHelper::set_launch_handler([&](OSHelper::LaunchKind, const QString &p) { launched = p; });
        ModalScript script;
        // The answer runs while the dialog is waiting for a file name, the only moment at which
        // saving_logs can be seen set; after the click it has to be cleared again.
        script.answer([&](const ModalSeam::Request &) {
            saving_while_asked = dialog.saving_logs;
            return ModalSeam::Answer::ok(path);
        });
        dialog.ui->save_logs_button->click();
        OSHelper::set_launch_handler(previous);
        QVERIFY(saving_while_asked);
        QVERIFY(!dialog.saving_logs);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("fold 1 \xc3\xa9t\xc3\xa9\n"));
        // After saving, the file itself is opened for the user, and its folder becomes the one the
        // application proposes next.
        QCOMPARE(launched.value_or(QString()), path);
        QCOMPARE(appstatus_glbl().last_used_folder, QFileInfo(path).absolutePath());
    }
};

// Covers the model search: the words for versions and their times, the results and the choice
// among them, the offer of the MLflow UI, and the handling of a job that fails or outlives its
// dialog. Answers come from the scripted worker, and a finished search is recognised by its thread
// pointer becoming null.
class TestModelSearchDialog : public QObject
{
    Q_OBJECT

private slots:
    void version_text_data()
    {
        QTest::addColumn<QVariant>("version");
        QTest::addColumn<QVariant>("timestamp");
        QTest::addColumn<QString>("text");
        const QVariant none;
        // A missing version and version 0 both give an empty text, whatever the time says.
        QTest::newRow("no version") << none << QVariant(qint64(1700000000)) << "";
        QTest::newRow("version 0") << QVariant(qint64(0)) << QVariant(qint64(1700000000)) << "";
        QTest::newRow("no time") << QVariant(qint64(5)) << none << " 5  ";
        // 1700000000 is 14 November 2023, 22:13:20 UTC, and the next row is the same moment in
        // milliseconds, so the unit has to be recognised from the size of the number. The text
        // stops at the minute.
        QTest::newRow("seconds") << QVariant(qint64(3)) << QVariant(qint64(1700000000)) << " 3  (Nov 14 2023 22:13) ";
        QTest::newRow("milliseconds") << QVariant(qint64(3)) << QVariant(qint64(1700000000123))
                                      << " 3  (Nov 14 2023 22:13) ";
        // A time counts only from the start of 2015 up to now: 1420070400 is the first second
        // accepted. One second earlier, or 1800000000 in 2027, leaves the version without a time.
        QTest::newRow("first moment of 2015") << QVariant(qint64(3)) << QVariant(qint64(1420070400)) << " 3  (Jan 01 2015 00:00) ";
        QTest::newRow("before 2015") << QVariant(qint64(3)) << QVariant(qint64(1420070399)) << " 3  ";
        QTest::newRow("after now") << QVariant(qint64(3)) << QVariant(qint64(1800000000)) << " 3  ";
    }
    void version_text()
    {
        QFETCH(QVariant, version);
        QFETCH(QVariant, timestamp);
        QFETCH(QString, text);
        // An invalid variant becomes an empty optional, so "none" stays distinct from 0.
        const auto opt = [](const QVariant &v) { return v.isValid() ? std::optional<qint64>(v.toLongLong()) : std::nullopt; };
        // The present is passed in and fixed, so the row "after now" gives the same result on
        // whatever day the test runs.
        const QDateTime now(QDate(2024, 6, 1), QTime(12, 0));
        QCOMPARE(SearchModelsDialog::version_text(opt(version), opt(timestamp), now), text);
    }

    void search_lists_models_and_their_version_words()
    {
        ScriptedSheet sheet;
        // This model has a latest version 3 and a production version 1, while staging is an
        // explicit null.
        const QJsonObject both{{"model_name", "Churn model"}, {"latest_v", 3}, {"latest_v_timestamp", QJsonValue()},
                               {"latest_staging_v", QJsonValue()}, {"latest_staging_timestamp", QJsonValue()},
                               {"latest_prod_v", 1}, {"latest_prod_timestamp", QJsonValue()}};
        // No version of any kind: two keys are null and the staging key is absent altogether. Both
        // have to read as no version.
        const QJsonObject bare{{"model_name", "Bare"}, {"latest_v", QJsonValue()}, {"latest_prod_v", QJsonValue()}};
        sheet.worker->script(QStringLiteral("SEARCH_MODELS"),
                             {{ScriptedTransport::ok_answer({{"model_search_results",
                                                              QJsonObject{{"results", QJsonArray{both, bare}}}}})}});
        SearchModelsDialog dialog(nullptr, sheet.wsm, QStringLiteral("postgresql://ml:secret@db/ml"));
        QCOMPARE(dialog.ui->results_tree->topLevelItemCount(), 0);
        // OK is hidden until a model is selected, so the dialog cannot be accepted without one.
        QVERIFY(!dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->isVisibleTo(&dialog));
        dialog.ui->model_name_edit->setText(QStringLiteral("Churn \u00e9"));
        dialog.ui->search_button->click();
        // The pointer is set while the job runs and null once its answer has been dealt with, so
        // the list can be read from here on.
        QTRY_VERIFY(!dialog.search_models_thread);
        const QJsonObject sent = sheet.worker->requests(QStringLiteral("SEARCH_MODELS")).value(0);
        // The search text travels as Base64 of its UTF-8 form; the accented letter shows that
        // nothing is lost on the way.
        QCOMPARE(QByteArray::fromBase64(sent.value("filter_string_b64").toString().toLatin1()),
                 QStringLiteral("Churn \u00e9").toUtf8());
        QCOMPARE(sent.value("max_results").toInt(), 100);
        QCOMPARE(dialog.ui->results_tree->topLevelItemCount(), 2);
        QCOMPARE(dialog.ui->results_tree->topLevelItem(0)->text(0), QStringLiteral("Churn model  "));
        // Column 3 is the production version. Without a time it has the same padded form as
        // version_text() gives, " 1  ".
        QCOMPARE(dialog.ui->results_tree->topLevelItem(0)->text(3), QStringLiteral(" 1  "));
        dialog.ui->results_tree->topLevelItem(0)->setSelected(true);
        QCOMPARE(dialog.selected_model, QStringLiteral("Churn model"));
        // Only versions that exist are offered, so staging is missing. "latest" is the one
        // preselected although "production" stands first.
        QCOMPARE(dialog.ui->v_to_use_combo->count(), 2);
        QCOMPARE(dialog.ui->v_to_use_combo->itemText(0), QStringLiteral("production"));
        QCOMPARE(dialog.ui->v_to_use_combo->currentText(), QStringLiteral("latest"));
        QVERIFY(dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->isVisibleTo(&dialog));
        // The first row is deselected by hand so that only the second remains selected; a model
        // without versions then has to empty the list left by the one before.
        dialog.ui->results_tree->topLevelItem(0)->setSelected(false);
        dialog.ui->results_tree->topLevelItem(1)->setSelected(true);
        QCOMPARE(dialog.ui->v_to_use_combo->count(), 0);
    }

    void a_failed_search_says_so_and_keeps_the_tracking_address_to_itself()
    {
        ScriptedSheet sheet;
        // The empty answer with its flag set makes the request itself fail, as opposed to an
        // answer in which the worker reports an error.
        sheet.worker->script(QStringLiteral("SEARCH_MODELS"), {{{}, true}});
        // Created before the dialog, so whatever the dialog logs from its construction on is
        // captured.
        LogCapture log;
        SearchModelsDialog dialog(nullptr, sheet.wsm, QStringLiteral("postgresql://ml:secret@db/ml"));
        ModalScript script;
        dialog.ui->search_button->click();
        QTRY_COMPARE(script.count(), 1);
        QVERIFY2(script.last().text.contains(QStringLiteral("Could not search model..")), qPrintable(script.last().text));
        QCOMPARE(dialog.ui->results_tree->topLevelItemCount(), 0);
        // The tracking address contains a password. It must not surface in the box, in the box's
        // details or in the log, where users might copy it from.
        QVERIFY(!(script.last().text + script.last().details).contains(QStringLiteral("secret")));
        QCOMPARE(log.count(QStringLiteral("secret")), 0);
    }

    // The MLflow UI is offered only once the worker says it serves one; where it does not, the
    // button says why and the dialog stays open. Run addresses are offered only where they work.
    void the_mlflow_ui_is_offered_only_where_the_worker_serves_it_data()
    {
        QTest::addColumn<QString>("ui_missing");
        QTest::addColumn<QString>("runs_missing");
        // Empty texts mean available, the same convention the worker uses for experiment logging.
        QTest::newRow("served, run addresses too") << "" << "";
        QTest::newRow("not installed, models only")
            << "The service mlflow is not installed on this Cloud Worker."
            << "Run addresses (runs:/...) are not available on this Cloud Worker.";
    }
    void the_mlflow_ui_is_offered_only_where_the_worker_serves_it()
    {
        QFETCH(QString, ui_missing);
        QFETCH(QString, runs_missing);
        ScriptedSheet sheet;
        sheet.worker->script(QStringLiteral("GET_MODEL_SERVICES"),
                             {{ScriptedTransport::ok_answer({{"tracking_ui_unavailable", ui_missing},
                                                             {"run_addresses_unavailable", runs_missing}})}});
        SearchModelsDialog dialog(nullptr, sheet.wsm);
        QPushButton *open_ui = dialog.ui->open_mlflow_ui_button;
        // Until the worker has answered, the UI is not offered.
        QVERIFY(!open_ui->isEnabled());
        QTRY_VERIFY(dialog.model_services);
        QCOMPARE(open_ui->isEnabled(), ui_missing.isEmpty());
        QCOMPARE(open_ui->toolTip(), ui_missing);
        QCOMPARE(dialog.ui->mlflow_help_button->toolTip().contains(QStringLiteral("runs:/")), runs_missing.isEmpty());
        dialog.show();
        ModalScript script;
        // Where the UI is served, the click closes the dialog and leaves a request for the caller
        // in open_mlflow_ui. Where it is not, the button is disabled and the click has no effect,
        // so no message box appears either.
        open_ui->click();
        QCOMPARE(dialog.open_mlflow_ui, ui_missing.isEmpty());
        QCOMPARE(dialog.isVisible(), !ui_missing.isEmpty());
        QCOMPARE(script.count(), 0);

        // The prediction dialog's prompts and its search take the worker's word too.
        PredictDialog predict(nullptr, sheet.wsm, 1, {QStringLiteral("age")}, {});
        QTRY_VERIFY(predict.model_services);
        // The hint in the path field mentions runs only where the worker can resolve run
        // addresses; otherwise it would invite an entry that cannot work.
        QCOMPARE(predict.ui->model_path_line_edit->placeholderText().contains(QStringLiteral("run")),
                 runs_missing.isEmpty());
        // The path is still empty, so the button only brings up a box. Its text follows the same
        // rule about run addresses.
        predict.ui->load_model_button->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text.contains(QStringLiteral("runs:/")), runs_missing.isEmpty());
        bool searched = false;
        bool offered = false;
        script.answer([&](const ModalSeam::Request &request) {
            // The search opened from here is handed the worker's answer the prediction dialog
            // already has. That is why two requests are counted at the end for three dialogs.
            auto *search = qobject_cast<SearchModelsDialog *>(request.dialog);
            if (!search)
                return ModalSeam::Answer::cancelled();
            searched = true;
            offered = search->ui->open_mlflow_ui_button->isEnabled();
            // Pressed where it is off, the button keeps the search and the prediction dialog.
            search->_on_open_mlflow_ui_button();
            // The search dialog's own result is passed on, so the prediction dialog goes on as if
            // the user had closed the search this way.
            return ModalSeam::Answer::result(search->result());
        });
        predict.show();
        predict.ui->pick_model_path_tool_button->click();
        QVERIFY(searched);
        QCOMPARE(offered, ui_missing.isEmpty());
        // A wish to open the MLflow UI travels upwards: the search closes with its flag set, then
        // the prediction dialog sets its own flag and closes too. Without that wish it stays open.
        QCOMPARE(predict.isVisible(), !ui_missing.isEmpty());
        QCOMPARE(predict.open_mlflow_ui, ui_missing.isEmpty());
        // The worker was asked once per dialog.
        QCOMPARE(sheet.worker->requests(QStringLiteral("GET_MODEL_SERVICES")).size(), 2);
    }

    void closing_while_the_search_runs_drops_its_answer()
    {
        ScriptedSheet sheet;
        // The worker keeps the request waiting until release(), so the dialog can be deleted at a
        // known point in the middle of the search.
        sheet.worker->hold(QStringLiteral("SEARCH_MODELS"));
        sheet.worker->script(QStringLiteral("SEARCH_MODELS"), {{ScriptedTransport::failed_answer(QStringLiteral("late"))}});
        ModalScript script;
        // On the heap, because the test has to destroy the dialog while its job is still running.
        auto *dialog = new SearchModelsDialog(nullptr, sheet.wsm);
        dialog->ui->search_button->click();
        // Waits until the request has reached the worker. From then on the first search is
        // certainly running when the second click comes.
        QTRY_COMPARE(sheet.worker->held(), 1);
        // A second search while the first runs is refused.
        dialog->ui->search_button->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("Still working on searching models. Please retry in a moment"));
        // A QPointer turns null when the object is destroyed, so the test can watch the job's end
        // after the dialog, which held the pointer to it, is gone.
        const QPointer<SearchModelsThread> job = dialog->search_models_thread;
        QVERIFY(job);
        delete dialog;
        sheet.worker->release();
        // The job has to outlive the dialog, receive its answer and then be destroyed; a job that
        // was never cleaned up would let this wait run out.
        QTRY_VERIFY(job.isNull());
        QCoreApplication::processEvents();
        // The events are processed first, so a queued report of the failure would have been
        // delivered by now. The only box is still the refusal of the second search.
        QCOMPARE(script.count(), 1);
    }
};

// Covers the prediction dialog from the bare form to the outcome passed on at OK. Models come from
// .conf files in a temporary folder or from the scripted worker, and the list of column names
// stands for the worksheet to predict on.
class TestPredictDialog : public QObject
{
    Q_OBJECT

private slots:
    void form_starts_as_laid_out()
    {
        QDialog host;
        Ui::Form_predict form;
        form.setupUi(&host);
        QCOMPARE(form.model_location_combo->count(), 2);
        QCOMPARE(form.model_location_combo->itemText(0), QStringLiteral("MLflow"));
        QCOMPARE(form.model_location_combo->itemText(1), QStringLiteral("Your local computer"));
        QCOMPARE(form.model_location_combo->currentIndex(), 0);
        // The window is made larger than the form needs, so parts with a fixed or limited size
        // show that they do not grow with it.
        host.resize(1200, 900);
        host.show();
        QCOMPARE(form.load_model_button->size(), QSize(100, 42));
        QVERIFY(form.predicted_label_name_line_edit->width() <= 300);
        QVERIFY(form.header_img_label->width() <= 50 && form.header_img_label->height() <= 50);
    }

    void features_match_columns_data()
    {
        // The result has one entry per feature: the index of the matching column, or -1. A column
        // is given away only once, so of two equally similar features the earlier gets it and the
        // other is left with -1.
        QTest::addColumn<QStringList>("features");
        QTest::addColumn<QStringList>("columns");
        QTest::addColumn<QList<int>>("chosen");
        QTest::newRow("same name in any case") << QStringList{"Age", "PLAN"} << QStringList{"plan", "age"}
                                               << QList<int>{1, 0};
        // Letter case is ignored and similarity is twice the matching characters over both
        // lengths. Here both columns score 2 * 3 / (3 + 4), about 0.86, and the first one wins.
        QTest::newRow("tie between columns: the earlier") << QStringList{"abc"} << QStringList{"abcx", "abcy"}
                                                          << QList<int>{0};
        QTest::newRow("tie between features: the earlier")
            << QStringList{"abcx", "abcy"} << QStringList{"abc"} << QList<int>{0, -1};
        // 2 * 3 / (3 + 7) = 0.6 exactly; one more character falls below.
        QTest::newRow("0.6 matches") << QStringList{"abc"} << QStringList{"abcxyzw"} << QList<int>{0};
        // One character more gives 2 * 3 / (3 + 8), about 0.55, which is under the limit of 0.6
        // and so no match.
        QTest::newRow("just below 0.6") << QStringList{"abc"} << QStringList{"abcxyzwv"} << QList<int>{-1};
        QTest::newRow("more features than columns") << QStringList{"age", "plan", "city"} << QStringList{"plan"}
                                                    << QList<int>{-1, 0, -1};
        QTest::newRow("no columns") << QStringList{"age"} << QStringList{} << QList<int>{-1};
    }
    void features_match_columns()
    {
        QFETCH(QStringList, features);
        QFETCH(QStringList, columns);
        QFETCH(QList<int>, chosen);
        QCOMPARE(PredictDialog::match_features(features, columns), chosen);
    }

    void size_follows_the_features_data()
    {
        QTest::addColumn<QVariant>("count");
        QTest::addColumn<QSize>("size");
        // Without a model the height is 180. With one it is 280 plus 30 for each feature, so 3
        // features give 370 and 10 give 580. There it stops: 25 features share the height of 10
        // and scroll.
        QTest::newRow("no model") << QVariant() << QSize(600, 180);
        QTest::newRow("no features") << QVariant(0) << QSize(600, 280);
        QTest::newRow("3 features") << QVariant(3) << QSize(600, 370);
        QTest::newRow("10 features") << QVariant(10) << QSize(600, 580);
        QTest::newRow("25 features scroll") << QVariant(25) << QSize(600, 580);
    }
    void size_follows_the_features()
    {
        QFETCH(QVariant, count);
        QFETCH(QSize, size);
        // "No model" and "a model without features" differ, so an invalid variant becomes an empty
        // optional and not a count of 0.
        QCOMPARE(PredictDialog::dialog_size(count.isValid() ? std::optional<qsizetype>(count.toInt()) : std::nullopt),
                 size);
    }

    // A local model A loaded, then something changes before OK: the outcome never carries A's
    // features with another path.
    void ok_needs_the_model_that_was_loaded_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("nothing changed") << "" << true;
        QTest::newRow("path edited") << "edit" << false;
        QTest::newRow("location switched away and back") << "switch" << false;
        QTest::newRow("nothing loaded") << "none" << false;
        QTest::newRow("unreadable file after A") << "broken" << true;
    }
    void ok_needs_the_model_that_was_loaded()
    {
        QFETCH(QString, change);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        // Two features but only one help text, so the second feature has to do without a help
        // label and must not read past the shorter list.
        const QString a = write_file(dir, QStringLiteral("a.conf"),
                                     R"({"name": "A", "features_list": ["Age", "Plan"], "features_help_list": ["years"]})");
        const QString broken = write_file(dir, QStringLiteral("broken.conf"), "{not json");
        ScriptedSheet sheet;
        int called = 0;
        std::optional<PredictDialogOutcome> outcome;
        // The last argument is called when OK is accepted. The outcome is taken from the dialog
        // inside that call, as a caller would do it.
        PredictDialog dialog(nullptr, sheet.wsm, 1, {QStringLiteral("plan"), QStringLiteral("age")},
                             [&](PredictDialog &d) {
                                 ++called;
                                 outcome = PredictDialogOutcome::of(d);
                             });
        dialog.ui->model_location_combo->setCurrentIndex(1);
        ModalScript script;
        if (change != QLatin1String("none")) {
            dialog.ui->model_path_line_edit->setText(a);
            dialog.ui->load_model_button->click();
            QCOMPARE(feature_texts(dialog), (QStringList{"Age : ", "Plan : "}));
            // The selected features are the worksheet's own column names, in the order of the
            // model's features: "Age" finds "age" although that column comes second.
            QCOMPARE(dialog.get_selected_features(), (QStringList{"age", "plan"}));
            QVERIFY(dialog.feature_help_label_list.value(0));
            QVERIFY(!dialog.feature_help_label_list.value(1));
        }
        // Changing the text is enough to drop the loaded model; whether the new path exists plays
        // no part.
        if (change == QLatin1String("edit"))
            dialog.ui->model_path_line_edit->setText(dir.filePath(QStringLiteral("b.conf")));
        // The same path is entered again at the end, and still OK has to refuse: switching the
        // location dropped the model, and a path that looks right does not bring it back.
        if (change == QLatin1String("switch")) {
            dialog.ui->model_location_combo->setCurrentIndex(0);
            dialog.ui->model_location_combo->setCurrentIndex(1);
            dialog.ui->model_path_line_edit->setText(a);
        }
        if (change == QLatin1String("broken")) {
            dialog.ui->model_path_line_edit->setText(broken);
            dialog.ui->load_model_button->click();
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().title, MsgBox::default_title(MsgBoxType::ERROR));
            // Editing the path dropped A; the broken file loads nothing in its place.
            QVERIFY(!dialog.model_conf_data);
            // Loading A anew after the failure makes OK acceptable again, so this row ends like
            // the one where nothing changed.
            dialog.ui->model_path_line_edit->setText(a);
            dialog.ui->load_model_button->click();
        }
        // The broken file has already caused a box, so the count is noted here and OK is judged
        // only by what it adds.
        const int boxes = script.count();
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(called, accepted ? 1 : 0);
        if (!accepted) {
            QCOMPARE(script.count(), boxes + 1);
            QCOMPARE(script.last().text, QStringLiteral("Please load a model first."));
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            return;
        }
        QVERIFY(outcome);
        QCOMPARE(outcome->model_path, a);
        // The outcome carries the configuration's text itself, so what was loaded can be told from
        // the name "A" inside it.
        QVERIFY(outcome->model_conf_data && outcome->model_conf_data->contains(QLatin1String("\"A\"")));
        QCOMPARE(outcome->selected_features, (QStringList{"age", "plan"}));
    }

    // Predictions written into a column the worksheet has replace its values only when the user
    // says so; No keeps the dialog open on the name.
    void replacing_a_column_is_asked_first_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("accepted");
        // "<proposed>" leaves the field as the model filled it, and an empty answer means that no
        // question may come up at all.
        QTest::newRow("proposed name, a column of the worksheet: No") << "<proposed>" << "No" << false;
        QTest::newRow("proposed name, a column of the worksheet: Yes") << "<proposed>" << "Yes" << true;
        // An empty field falls back to the model's own name for the prediction, "age", which
        // exists in the worksheet. It therefore has to raise the question like the name written
        // out.
        QTest::newRow("empty name standing for that column") << "" << "No" << false;
        QTest::newRow("a new name") << "age_prediction" << "" << true;
        // Column names are compared exactly here, so "AGE" is new beside "age" and nothing is
        // asked. Matching features to columns, by contrast, ignores case.
        QTest::newRow("letter case makes a new column") << "AGE" << "" << true;
    }
    void replacing_a_column_is_asked_first()
    {
        QFETCH(QString, name);
        QFETCH(QString, answer);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        // The model predicts a column that the worksheet already has, so its proposed name alone
        // is enough to raise the question.
        const QString conf = write_file(dir, QStringLiteral("age.conf"),
                                        R"({"name": "Age", "features_list": ["Plan"], "predicted_label_name": "age"})");
        ScriptedSheet sheet;
        int called = 0;
        PredictDialog dialog(nullptr, sheet.wsm, 1, {QStringLiteral("plan"), QStringLiteral("age")},
                             [&](PredictDialog &) { ++called; });
        dialog.ui->model_location_combo->setCurrentIndex(1);
        dialog.ui->model_path_line_edit->setText(conf);
        dialog.ui->load_model_button->click();
        QCOMPARE(dialog.ui->predicted_label_name_line_edit->text(), QStringLiteral("age"));
        if (name != QLatin1String("<proposed>"))
            dialog.ui->predicted_label_name_line_edit->setText(name);
        ModalScript script;
        if (!answer.isEmpty())
            script.answer(ModalSeam::Answer::pressed(answer == QLatin1String("Yes") ? QMessageBox::Yes : QMessageBox::No));
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // The box is counted in both directions: one where a value would be replaced, none where
        // the column is new.
        QCOMPARE(script.count(), answer.isEmpty() ? 0 : 1);
        if (!answer.isEmpty())
            QVERIFY2(script.last().text.contains(QStringLiteral("replace its values")), qPrintable(script.last().text));
        QCOMPARE(called, accepted ? 1 : 0);
        // After No the callback has not run and the result is still the starting value, which
        // equals Rejected; the user can change the name and press OK again.
        QCOMPARE(dialog.result(), int(accepted ? QDialog::Accepted : QDialog::Rejected));
    }

    void a_bad_local_file_keeps_what_was_loaded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("box");
        // The ending is checked before the content, so a .txt file is refused as such. The ending
        // counts in any case: "bad.CONF" passes this test and fails only at parsing.
        QTest::newRow("not a .conf") << "model.txt" << QByteArray("{}") << "Please select a model configuration (.conf) file.";
        QTest::newRow("missing") << "gone.conf" << QByteArray() << "File doesn't exist. \n";
        QTest::newRow("not JSON") << "bad.CONF" << QByteArray("{\"name\": ") << "Could not parse model .conf file.";
        // Valid JSON is not enough. A model without features could not be matched to columns, so
        // it is refused with a reason of its own.
        QTest::newRow("no features") << "empty.conf" << QByteArray(R"({"name": "E"})")
                                     << "Could not parse model .conf file. \nit lists no features.";
    }
    void a_bad_local_file_keeps_what_was_loaded()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, box);
        QTemporaryDir dir;
        // An empty content stands for a file that is never written, which gives the "missing" row
        // its path to nothing.
        const QString path = content.isEmpty() ? dir.filePath(name) : write_file(dir, name, content);
        ScriptedSheet sheet;
        PredictDialog dialog(nullptr, sheet.wsm, 1, {QStringLiteral("age")}, {});
        dialog.ui->model_location_combo->setCurrentIndex(1);
        ModalScript script;
        // The picker returns two files and only the first is used; the expected messages all
        // concern that one.
        script.answer(ModalSeam::Answer::files({path, dir.filePath(QStringLiteral("second.conf"))}));
        dialog.ui->pick_model_path_tool_button->click();
        // One request is the file picker, the other the error box. No load button is pressed here:
        // picking a file loads it at once.
        QCOMPARE(script.count(), 2);
        QVERIFY2(script.last().text.contains(box), qPrintable(script.last().text));
        QVERIFY(!dialog.model_conf_data);
        QVERIFY(!dialog.has_loaded_model());
        QVERIFY(!dialog.ui->model_details_frame->isVisibleTo(&dialog));
        // The folder is remembered even though loading failed, so the next picker opens where the
        // user was looking.
        QCOMPARE(dialog.last_used_folder, QFileInfo(path).absolutePath());
    }

    void a_registered_model_is_described_by_the_worker()
    {
        ScriptedSheet sheet;
        core_conf_glbl().set_mlflow__db_conn_str(QStringLiteral("postgresql://ml:secret@db/ml"));
        // The length is given explicitly. 22 takes in the 21 characters and the literal's closing
        // zero byte, so the comparison at the end also covers a zero byte in the file.
        const QByteArray worksheet("PK\x03\x04 a worksheet file", 22);
        // A line break is put into the Base64 text after 8 characters, as encoders that wrap their
        // lines do. Decoding has to skip it and still give the same bytes.
        sheet.worker->script(QStringLiteral("GET_MODEL_META"),
                             {{meta_answer(signature({"Age", "plan", "city"}),
                                           QString::fromLatin1(worksheet.toBase64()).insert(8, QLatin1Char('\n')))}});
        PredictDialog dialog(nullptr, sheet.wsm, 1, {QStringLiteral("plan"), QStringLiteral("age")}, {},
                             QStringLiteral("other"));
        // The blanks around the address must not reach the worker; the request is expected to hold
        // the trimmed form.
        dialog.ui->model_path_line_edit->setText(QStringLiteral("  models:/Churn/latest "));
        dialog.ui->load_model_button->click();
        // The button is off while the description is fetched and comes back on when the answer has
        // been handled. The tests use that as the sign that loading is over, whether it succeeded
        // or not.
        QVERIFY(!dialog.ui->load_model_button->isEnabled());
        QTRY_VERIFY(dialog.ui->load_model_button->isEnabled());
        const QJsonObject sent = sheet.worker->requests(QStringLiteral("GET_MODEL_META")).value(0);
        QCOMPARE(sent.value("model_uri").toString(), QStringLiteral("models:/Churn/latest"));
        // The tracking address comes from the user's settings, not from the dialog, which is why
        // it is set before loading and cleared at the end of the test.
        QCOMPARE(sent.value("mlflow_tracking_uri").toString(), QStringLiteral("postgresql://ml:secret@db/ml"));
        QCOMPARE(dialog.ui->model_name_label->text(), QStringLiteral("Churn"));
        QCOMPARE(dialog.ui->predicted_label_name_line_edit->text(), QStringLiteral("churned"));
        QCOMPARE(feature_texts(dialog), (QStringList{"Age : ", "plan : ", "city : "}));
        // No column resembles "city", so its place holds an empty string. The list keeps one entry
        // per feature, in step with the labels.
        QCOMPARE(dialog.get_selected_features(), (QStringList{"age", "plan", ""}));
        QVERIFY(dialog.ui->open_model_ws_button->isVisibleTo(&dialog));

        // The model's worksheet: decoded into a new file of the temporary folder, opened as a page.
        QStringList opened;
        // The dialog is passed as the receiver. The last argument of the signal has to be false,
        // so the page is not told to remove the file it opens.
        appstatus_glbl().signal_registry->connect_to_on_open_sheetpage(
            [&](const QString &path, const QString &tab, bool remove) {
                QVERIFY(!remove);
                QCOMPARE(tab, QStringLiteral("Churn data prep"));
                opened << path;
            },
            &dialog);
        // Pressed twice on purpose: each press must write a new file, or the second page would
        // overwrite the file the first one has open.
        dialog.ui->open_model_ws_button->click();
        dialog.ui->open_model_ws_button->click();
        QCOMPARE(opened.size(), 2);
        QVERIFY(opened[0] != opened[1]);
        QFile file(opened[0]);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), worksheet);
        core_conf_glbl().set_mlflow__db_conn_str(QString());
    }

    // The signature's inputs are read up to the first one without a name or a type; showing
    // them leaves the dialog at the size it had.
    void signature_inputs_are_read_up_to_an_incomplete_one_data()
    {
        QTest::addColumn<QString>("inputs");
        QTest::addColumn<QStringList>("features");
        QTest::addColumn<int>("logged");
        QTest::newRow("all complete") << R"([{"name":"a","type":"double"},{"name":"b","type":"string"}])"
                                      << QStringList{"a : ", "b : "} << 0;
        // Reading stops at the incomplete input instead of skipping it. The third input "c" is
        // complete and is left out all the same.
        QTest::newRow("second without a name") << R"([{"name":"a","type":"double"},{"type":"string"},{"name":"c","type":"long"}])"
                                               << QStringList{"a : "} << 1;
        QTest::newRow("second without a type") << R"([{"name":"a","type":"double"},{"name":"b"},{"name":"c","type":"long"}])"
                                               << QStringList{"a : "} << 1;
        // Unreadable inputs inside a readable signature leave the model without features and put
        // one line in the log. A signature that is not JSON at all is treated more strictly, with
        // an error box, in the next test.
        QTest::newRow("inputs not JSON") << "[{oops" << QStringList{} << 1;
    }
    void signature_inputs_are_read_up_to_an_incomplete_one()
    {
        QFETCH(QString, inputs);
        QFETCH(QStringList, features);
        QFETCH(int, logged);
        ScriptedSheet sheet;
        const QString signature_json = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("inputs"), inputs}}).toJson(QJsonDocument::Compact));
        sheet.worker->script(QStringLiteral("GET_MODEL_META"), {{meta_answer(signature_json, QString())}});
        PredictDialog dialog(nullptr, sheet.wsm, 1, {QStringLiteral("a"), QStringLiteral("c")}, {});
        // A size that dialog_size() never returns, since its width is always 600 in the cases
        // above. If showing the features resized the dialog, it would be noticed.
        dialog.resize(640, 333);
        const QSize before = dialog.size();
        LogCapture log;
        dialog.ui->model_path_line_edit->setText(QStringLiteral("models:/Churn/1"));
        dialog.ui->load_model_button->click();
        QTRY_VERIFY(dialog.ui->load_model_button->isEnabled());
        QCOMPARE(dialog.ui->model_name_label->text(), QStringLiteral("Churn"));
        QCOMPARE(feature_texts(dialog), features);
        // Names and types are kept in two lists of the same length, so an input that is dropped
        // has to be missing from both.
        QCOMPARE(dialog.features_types_list.size(), features.size());
        QCOMPARE(log.count(QStringLiteral("Could not read model signature")), logged);
        QVERIFY(dialog.ui->model_details_frame->isVisibleTo(&dialog));
        QCOMPARE(dialog.size(), before);
    }

    void unreadable_answers_keep_the_rows_data()
    {
        QTest::addColumn<QString>("signature_json");
        QTest::addColumn<QString>("prepare_b64");
        QTest::addColumn<QString>("action");
        // The two failures come at different moments: a bad signature while loading, a bad
        // worksheet only when the user asks to open it.
        QTest::newRow("signature not JSON") << "{oops" << "" << "load";
        QTest::newRow("worksheet not Base64") << signature({"x"}) << "!!not*base64" << "open";
    }
    void unreadable_answers_keep_the_rows()
    {
        QFETCH(QString, signature_json);
        QFETCH(QString, prepare_b64);
        QFETCH(QString, action);
        ScriptedSheet sheet;
        // Two answers for two loads: the first gives the dialog a good model, the second is the
        // one with the unreadable part.
        sheet.worker->script(QStringLiteral("GET_MODEL_META"),
                             {{meta_answer(signature({"age"}), QString())}, {meta_answer(signature_json, prepare_b64)}});
        PredictDialog dialog(nullptr, sheet.wsm, 1, {QStringLiteral("age")}, {});
        dialog.ui->model_path_line_edit->setText(QStringLiteral("models:/Churn/1"));
        dialog.ui->load_model_button->click();
        QTRY_VERIFY(dialog.ui->load_model_button->isEnabled());
        QCOMPARE(feature_texts(dialog), QStringList{"age : "});
        ModalScript script;
        dialog.ui->load_model_button->click();
        QTRY_VERIFY(dialog.ui->load_model_button->isEnabled());
        // In this case the second load succeeds, because the worksheet's Base64 text is not
        // decoded until this click.
        if (action == QLatin1String("open"))
            dialog.ui->open_model_ws_button->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().title, MsgBox::default_title(MsgBoxType::ERROR));
        // Only a failed load has to keep the earlier rows. In the other case the second model was
        // loaded properly, so its feature "x" has rightly taken their place.
        if (action == QLatin1String("load"))
            QCOMPARE(feature_texts(dialog), QStringList{"age : "});
    }

    void closing_while_the_description_is_fetched_drops_it()
    {
        ScriptedSheet sheet;
        // As in the search test, the request is held at the worker so that the dialog can be
        // deleted while its job is waiting.
        sheet.worker->hold(QStringLiteral("GET_MODEL_META"));
        sheet.worker->script(QStringLiteral("GET_MODEL_META"), {{ScriptedTransport::failed_answer(QStringLiteral("late"))}});
        ModalScript script;
        auto *dialog = new PredictDialog(nullptr, sheet.wsm, 1, {QStringLiteral("age")}, {});
        dialog->ui->model_path_line_edit->setText(QStringLiteral("models:/Churn/1"));
        dialog->ui->load_model_button->click();
        // The dialog may only be deleted once the request has arrived; otherwise the test might
        // end the job before it had started.
        QTRY_COMPARE(sheet.worker->held(), 1);
        const QPointer<GetModelMetaThread> job = dialog->get_model_meta_thread;
        QVERIFY(job);
        delete dialog;
        sheet.worker->release();
        // The job finishes without its dialog and is then destroyed. Its failed answer must not
        // open a box, which is why the count is read only after pending events have been
        // processed.
        QTRY_VERIFY(job.isNull());
        QCoreApplication::processEvents();
        QCOMPARE(script.count(), 0);
    }
};

// Runs five test classes in one process. They share the application object and the global
// settings, status and API manager, so each test has to undo what it changes there.
int main(int argc, char **argv)
{
    // Local times of the search's version texts are read in UTC.
    qputenv("TZ", "UTC");
    // Created after the time zone is set, so that no Qt code reads the local zone earlier, and
    // before the test objects, since widgets need an application.
    QApplication app(argc, argv);
    // Resources that come from a static library are not registered on their own; the call has to
    // name them.
    Q_INIT_RESOURCE(mainframe);
    int failed = 0;
    TestModelBuildDialog build;
    // qExec() returns the number of failed tests, and the sum decides the exit code. Each class
    // gets the same command line, so an option given there applies to all five.
    failed += QTest::qExec(&build, argc, argv);
    TestModelResultDialog result;
    failed += QTest::qExec(&result, argc, argv);
    TestModelStatusDialog status;
    failed += QTest::qExec(&status, argc, argv);
    TestModelSearchDialog search;
    failed += QTest::qExec(&search, argc, argv);
    TestPredictDialog predict;
    failed += QTest::qExec(&predict, argc, argv);
    return test_exit_code(failed);
}

#include "tst_modeldialogs.moc"
