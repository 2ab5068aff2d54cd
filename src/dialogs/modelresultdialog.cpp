/*
 * Shows a finished model build: its duration and scores, feature importance, fairness per group,
 * and the choices of what to do next. The constructor does nearly all the work from its copy of
 * the configuration, filling the analysis tabs and then hiding those without data. Scores pass
 * through one formatter, so that the summary and the tables round alike. Afterwards the check box
 * handlers keep "delete all" and the other follow-ups from being chosen together; the opener reads
 * the result from the widgets.
 */
#include "modelresultdialog.h"
#include "forms/ui_form_modelresult.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QHorizontalBarSeries>
#include <QPixmap>
#include <QScrollBar>
#include <QTableWidget>
#include <QValueAxis>

#include <algorithm>

#include <cstdio>

namespace {

// The constructor picks one of these help texts by problem type, and the Help button shows it.
const QString CLASSIFICATION_HELP = QStringLiteral(
    "Classification Accuracy % in plain English: \n\nLet's say you make predictions today and save the results. \n"
    "After the real event happens, you compare the actual classes and the predicted ones. Your model estimates that "
    "'accuracy %' times out of 100, you prediction will be correct.\n\nHigh Accuracy % = better classification model.");
const QString REGRESSION_HELP = QStringLiteral(
    "Regression MAE in plain English: \n\nLet's say you make several predictions today and save the results. \n"
    "After the real event happens, you compare the actual and the predicted values to get the errors (always as a "
    "positive value) in your prediction. Then you calculate the 'average' of these errors, which will give you the "
    "MAE.\n\nLow MAE = better regression model.");
// For a measure the dialog does not know, so that Help always has something to say.
const QString GENERAL_HELP = QStringLiteral(
    "The score tells how well the model predicted rows it was not trained on, measured by cross-validation on the "
    "Cloud Worker.\n\nCompare it with the scores of other models built for the same target.");

// The chart shows the most important features only; the table lists them all.
constexpr int MAX_CHART_FEATURES = 15;
// Rows a table shows before it scrolls.
constexpr int MAX_TABLE_ROWS = 8;

// The caller passes the item to setItem, which makes the table its owner. The vertical flag is
// repeated because setTextAlignment replaces the whole alignment, and without it numbers would not
// be centred in their row.
QTableWidgetItem *cell(const QString &text, bool number = false)
{
    auto *item = new QTableWidgetItem(text);
    if (number)
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

// Columns as wide as their contents, no row numbers, compact rows, and as high as its rows (up to
// a limit, then it scrolls). With `fit_width` the table is as wide as its columns, too.
void fit_table(QTableWidget *table, bool fit_width)
{
    // Call this once the table is filled: the sizes below are read from the existing rows and
    // columns and are not updated for later ones.
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 8);
    table->horizontalHeader()->setStretchLastSection(!fit_width);
    table->resizeColumnsToContents();
    table->resizeRowsToContents();
    const bool scrolls = table->rowCount() > MAX_TABLE_ROWS;
    // With 12 rows the height covers the header, the frame and the first 8 rows; with 3 rows it
    // covers just those 3.
    const int rows = std::min(table->rowCount(), MAX_TABLE_ROWS);
    int height = table->horizontalHeader()->sizeHint().height() + 2 * table->frameWidth();
    for (int r = 0; r < rows; ++r)
        height += table->rowHeight(r);
    table->setFixedHeight(height);
    if (fit_width) {
        // Room for the vertical scroll bar is added only when rows are cut off. Without it the bar
        // would cover part of the last column, and the horizontal scroll bar that could reveal it
        // is switched off below.
        int width = 2 * table->frameWidth() + (scrolls ? table->verticalScrollBar()->sizeHint().width() : 0);
        for (int c = 0; c < table->columnCount(); ++c)
            width += table->columnWidth(c);
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setFixedWidth(width);
    }
}

} // namespace

ModelResultDialog::ModelResultDialog(QWidget *parent, const ModelConfig &config, qint64 total_seconds)
    : ZLVDialog(parent), ui(std::make_unique<Ui::FormModelresult>()), model_config(config), help_text(GENERAL_HELP)
{
    ui->setupUi(this);
    const QPixmap header(QStringLiteral(":/rc/img/toolbar/crystal-ball.png"));
    if (!header.isNull())
        ui->header_img_label->setPixmap(header.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // These use clicked, which setChecked does not emit, so a handler can change the other boxes
    // without setting off their handlers in turn.
    connect(ui->download_xl_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_xl_check);
    connect(ui->mlflow_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_mlflow_check);
    connect(ui->mlflow_register_model_check, &QCheckBox::clicked, this,
            &ModelResultDialog::_on_mlflow_register_model_check);
    connect(ui->jupyter_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_jupyter_check);
    connect(ui->delete_all_check, &QCheckBox::clicked, this, &ModelResultDialog::_on_delete_all_check);
    connect(ui->help_button, &QPushButton::clicked, this, &ModelResultDialog::_on_help_button);
    connect(ui->xl_path_button, &QToolButton::clicked, this, &ModelResultDialog::_on_xl_path_button);
    ui->xl_path_frame->hide();
    // A proposed path under the working directory. For short name "churn" and version "v1" the
    // file name starts with "churn_v1_". The field stays hidden until the Excel download is
    // checked.
    ui->xl_path_edit->setText(QDir::toNativeSeparators(
        QDir(CoreDef::WORKING_DIR())
            .filePath(QStringLiteral("models/excel/") + model_config.short_model_name + QLatin1Char('_') +
                      model_config.version_name + QLatin1Char('_') + ModelDef::XL_MODEL_FILE_NAME)));
    ui->model_summary_label->setText(duration_sentence(model_config.model_name, total_seconds));

    // Upper-cased so that the comparisons do not depend on how the configuration spells the type.
    // For a type that is neither of the two, the summary sentence stays empty and the general help
    // text stays in place.
    const QString problem = model_config.problem_type.toUpper();
    const bool classification = problem == QLatin1String("CLASSIFICATION");
    // An empty string stands for a missing score. The sentences below distinguish both scores, the
    // full model's alone and the Excel model's alone, and without an Excel score its download is
    // not offered.
    const QString s = model_config.score ? score_text(*model_config.score, classification) : QString();
    const QString e = model_config.excel_score ? score_text(*model_config.excel_score, classification) : QString();
    if (e.isEmpty())
        ui->download_xl_check->hide();
    ui->mlflow_check->setVisible(model_config.log_experiments);
    ui->mlflow_register_model_check->setVisible(model_config.log_experiments);
    // The experiment's page is offered only when the build logged one; otherwise the choice
    // says why it is off.
    const QString not_logged = experiment_not_logged_reason(model_config);
    // Both MLflow boxes are already hidden when logging was not requested, and the reason is then
    // empty. This branch is for a build that asked for logging and did not get it.
    if (!not_logged.isEmpty()) {
        ui->mlflow_check->setChecked(false);
        show_unavailable(ui->mlflow_check, not_logged);
    }
    QString sentence;
    if (classification) {
        ui->help_button->setText(QStringLiteral("What is Accuracy%?"));
        help_text = CLASSIFICATION_HELP;
        if (!s.isEmpty() && !e.isEmpty())
            sentence = QStringLiteral("<b>Accuracy</b> of the full fledged model is <b>") + s +
                       QStringLiteral("%</b>, and the accuracy of the Excel model is <b>") + e + QStringLiteral("%</b>.");
        else if (!s.isEmpty())
            sentence = QStringLiteral("<b>Accuracy</b> of the model is <b>") + s + QStringLiteral("%</b>.");
        else if (!e.isEmpty())
            sentence = QStringLiteral("<b>Accuracy</b> of the Excel model is <b>") + e + QStringLiteral("%</b>.");
    } else if (problem == QLatin1String("REGRESSION")) {
        ui->help_button->setText(QStringLiteral("What is MAE?"));
        help_text = REGRESSION_HELP;
        if (!s.isEmpty() && !e.isEmpty())
            sentence = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>") + s +
                       QStringLiteral("</b>, and the MAE for the Excel model is <b>") + e + QStringLiteral("</b>.");
        else if (!s.isEmpty())
            sentence = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the model is <b>") + s + QStringLiteral("</b>.");
        else if (!e.isEmpty())
            sentence =
                QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>") + e + QStringLiteral("</b>.");
    }
    ui->model_summary_label_2->setTextFormat(Qt::RichText);
    ui->model_summary_label_2->setText(sentence);
    // Both calls return at once when their data is missing; the tabs they leave empty are hidden
    // next.
    _show_explanation(classification);
    _show_fairness(classification);
    const bool explained = !model_config.feature_importance.isEmpty();
    ui->analysis_tabs->setTabVisible(ui->analysis_tabs->indexOf(ui->explain_tab), explained);
    ui->analysis_tabs->setTabVisible(ui->analysis_tabs->indexOf(ui->fairness_tab), bool(model_config.fairness));
    ui->analysis_tabs->setVisible(explained || model_config.fairness);
    // Opens on the explanation if there is one, else on fairness. With neither, the whole tab
    // widget is already hidden and the choice has no visible effect.
    ui->analysis_tabs->setCurrentWidget(explained ? ui->explain_tab : ui->fairness_tab);
    change_font_size(ui->header_label, {.increment_size = 1});
    adjustSize();
}

// Defined where the generated form is included, since destroying it through unique_ptr needs the
// complete type.
ModelResultDialog::~ModelResultDialog() = default;

// An empty result means there is nothing to explain, either because logging was not requested or
// because it worked.
QString ModelResultDialog::experiment_not_logged_reason(const ModelConfig &config)
{
    if (!config.log_experiments)
        return {};
    // The worker's own reason comes first because it says more than the general sentence below. A
    // reason "no tracking server" gives "The experiment was not logged: no tracking server."
    const QString reason = config.options_not_applied.value(QStringLiteral("log_experiments"));
    if (!reason.isEmpty())
        return QStringLiteral("The experiment was not logged: ") + reason + QLatin1Char('.');
    // One run is enough, from the full model or the Excel one, but the experiment id is needed as
    // well.
    const bool has_run = !config.log_exp_full_final_run_id.value_or(QString()).isEmpty()
                         || !config.log_exp_excel_final_run_id.value_or(QString()).isEmpty();
    if (config.log_exp_id.isEmpty() || !has_run)
        return QStringLiteral("The Cloud Worker reported no logged experiment to open.");
    return {};
}

QString ModelResultDialog::difference_text(double value, bool classification, bool signed_text)
{
    // The sign is decided on the rounded text, not on the value, so a difference that rounds to
    // "0" gets no plus. For a classification, 0.03 becomes 3 points and is shown with a plus when
    // signed_text is set.
    QString text = score_text(value, classification);
    if (signed_text && !text.startsWith(QLatin1Char('-')) && text != QLatin1String("0"))
        text.prepend(QLatin1Char('+'));
    return text;
}

void ModelResultDialog::_show_explanation(bool classification)
{
    const QList<FeatureImportance> &features = model_config.feature_importance;
    if (features.isEmpty())
        return;
    const QString measure = classification ? QStringLiteral("Accuracy lost (%)") : QStringLiteral("MAE added");
    ui->importance_label->setText(
        classification ? QStringLiteral("How many points of accuracy the model loses when the values of a feature are "
                                        "shuffled, on rows it was not trained on (permutation importance). The more it "
                                        "loses, the more the model relies on the feature.")
                       : QStringLiteral("How much the mean absolute error (MAE) grows when the values of a feature are "
                                        "shuffled, on rows the model was not trained on (permutation importance). The "
                                        "more it grows, the more the model relies on the feature."));
    QTableWidget *table = ui->importance_table;
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({QStringLiteral("Feature"), measure, QStringLiteral("\u00b1 (std)")});
    table->setRowCount(int(features.size()));
    for (int r = 0; r < features.size(); ++r) {
        table->setItem(r, 0, cell(features[r].feature));
        table->setItem(r, 1, cell(difference_text(features[r].importance, classification), true));
        table->setItem(r, 2, cell(difference_text(features[r].spread, classification), true));
    }
    fit_table(table, true);
    ui->importance_layout->setAlignment(table, Qt::AlignTop);

    // Takes the first entries as the most important ones, so the list has to arrive sorted with
    // the highest importance first. With 40 features the chart shows 15 and says so in its title;
    // with 10 it shows them all and has no title.
    const int shown = int(std::min<qsizetype>(features.size(), MAX_CHART_FEATURES));
    auto *chart = new QChart;
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setTitle(shown < features.size() ? QStringLiteral("The %1 most important features").arg(shown) : QString());
    const QPalette colours = palette();
    chart->setTitleBrush(colours.color(QPalette::WindowText));
    importance_bars = new QBarSet(measure);
    // A dark theme's selection colour is dark too: lighter bars stand out from its background.
    QColor bar = colours.color(QPalette::Highlight);
    // Lightness runs from 0 to 255, so 128 separates dark window colours from light ones;
    // lighter(150) makes the bar half as bright again.
    if (colours.color(QPalette::Window).lightness() < 128)
        bar = bar.lighter(150);
    importance_bars->setColor(bar);
    importance_bars->setBorderColor(bar);
    QStringList names;
    // Both limits start at 0, so the axis always includes the zero line from which the bars grow.
    // A feature whose shuffling improved the score has a negative value and pulls the lower limit
    // below 0.
    double low = 0;
    double high = 0;
    // Runs backwards because a horizontal bar chart places its first category at the bottom; the
    // most important feature, appended last, ends up on top. Bars and names are added in the same
    // pass, since they are matched by position.
    for (int r = shown - 1; r >= 0; --r) {
        // Scaled to points like the table, but not rounded: an importance of 0.0345 draws a bar of
        // 3.45.
        const double value = classification ? features[r].importance * 100 : features[r].importance;
        importance_bars->append(value);
        names << features[r].feature;
        low = std::min(low, value);
        high = std::max(high, value);
    }
    auto *series = new QHorizontalBarSeries;
    // Ownership passes up the chain: the series takes the bar set, the chart takes the series and
    // the axes, and the view takes the chart. The view belongs to its holder widget, so nothing
    // here is deleted by hand.
    series->append(importance_bars);
    chart->addSeries(series);
    auto *names_axis = new QBarCategoryAxis;
    names_axis->append(names);
    auto *values_axis = new QValueAxis;
    // If all the values are 0, both limits are 0 and the range would be empty; it then becomes 0
    // to 1.
    values_axis->setRange(low, high > low ? high : low + 1);
    // Widens the range set above to round tick values, so it has to come after setRange.
    values_axis->applyNiceNumbers();
    values_axis->setLabelFormat(QStringLiteral("%g"));
    values_axis->setTitleText(measure);
    // The casts give the braced list one element type; the two axis classes differ, and the loop
    // could not deduce one.
    for (QAbstractAxis *axis : {static_cast<QAbstractAxis *>(names_axis), static_cast<QAbstractAxis *>(values_axis)}) {
        axis->setLabelsBrush(colours.color(QPalette::WindowText));
        axis->setTitleBrush(colours.color(QPalette::WindowText));
        axis->setLinePenColor(colours.color(QPalette::Mid));
        axis->setGridLineColor(colours.color(QPalette::Midlight));
    }
    // The chart must hold the series and the axes before they are attached to each other;
    // attachAxis fails for an axis the chart does not know.
    chart->addAxis(names_axis, Qt::AlignLeft);
    chart->addAxis(values_axis, Qt::AlignBottom);
    series->attachAxis(names_axis);
    series->attachAxis(values_axis);
    importance_chart = new QChartView(chart, ui->importance_chart_holder);
    importance_chart->setRenderHint(QPainter::Antialiasing);
    importance_chart->setStyleSheet(QStringLiteral("background: transparent;"));
    // Grows by 26 pixels a bar within fixed limits: 3 features would need 178 and get 200, 5 get
    // 230, and 15 would need 490 and get 460.
    importance_chart->setMinimumHeight(std::clamp(100 + 26 * shown, 200, 460));
    ui->importance_chart_layout->addWidget(importance_chart);
}

void ModelResultDialog::_show_fairness(bool classification)
{
    if (!model_config.fairness)
        return;
    const FairnessAnalysis &fairness = *model_config.fairness;
    const QString measure = classification ? QStringLiteral("Accuracy %") : QStringLiteral("MAE");
    ui->fairness_label->setText(
        (classification ? QStringLiteral("The model's accuracy on the rows of each group of the sensitive columns, beside its "
                                         "accuracy on all rows")
                        : QStringLiteral("The model's mean absolute error (MAE) on the rows of each group of the sensitive "
                                         "columns, beside its MAE on all rows")) +
        QStringLiteral(", each row predicted by a model not trained on it. A group far from all rows may be treated "
                       "unfairly by the model."));
    QTableWidget *table = ui->fairness_table;
    table->setColumnCount(5);
    table->setHorizontalHeaderLabels({QStringLiteral("Sensitive column"), QStringLiteral("Group"), QStringLiteral("Rows"),
                                      measure, QStringLiteral("Against all rows")});
    // Appends one row and sets an item in all five columns, even where the text is empty, because
    // the bold loop below uses item() without a check and would get null for a missing one.
    const auto add_row = [&](const QString &column, const GroupScore &group, bool overall) {
        const int r = table->rowCount();
        table->insertRow(r);
        table->setItem(r, 0, cell(column));
        table->setItem(r, 1, cell(group.group));
        table->setItem(r, 2, cell(QString::number(group.rows), true));
        table->setItem(r, 3, cell(group.score ? score_text(*group.score, classification) : QString(), true));
        QString against;
        // The overall row is the reference and has no difference of its own; a group gets one only
        // if both scores exist. With 0.90 overall, a group at 0.82 is shown as 8 points below.
        if (!overall && group.score && fairness.overall.score)
            against = difference_text(*group.score - *fairness.overall.score, classification, true);
        table->setItem(r, 4, cell(against, true));
        if (overall) {
            for (int c = 0; c < table->columnCount(); ++c) {
                QFont bold = table->item(r, c)->font();
                bold.setBold(true);
                table->item(r, c)->setFont(bold);
            }
        }
    };
    // Added first, so that the reference stands at the top, above the groups compared with it.
    add_row(QStringLiteral("All rows"), fairness.overall, true);
    for (const FairnessColumn &column : fairness.columns) {
        for (const GroupScore &group : column.groups)
            add_row(column.column, group, false);
    }
    fit_table(table, false);
}

QString ModelResultDialog::duration_sentence(const QString &model_name, qint64 total_seconds)
{
    // For 3725 seconds this gives 62 minutes and 5 seconds, then 1 hour and 2 minutes, and the
    // sentence ends "in 1 hours 2 minutes 5 seconds." Parts that are 0 are left out, so 3600 ends
    // "in 1 hours."
    qint64 minutes = total_seconds / 60;
    const qint64 seconds = total_seconds % 60;
    const qint64 hours = minutes / 60;
    minutes %= 60;
    const auto piece = [](qint64 n, const char *word) {
        return n > 0 ? QLatin1Char(' ') + QString::number(n) + QLatin1String(word) : QString();
    };
    return model_name + QStringLiteral(" model build is completed in") + piece(hours, " hours") +
           piece(minutes, " minutes") + piece(seconds, " seconds") + QLatin1Char('.');
}

QString ModelResultDialog::score_text(double score, bool classification)
{
    double value = score;
    if (classification) {
        // The C library rounds the exact binary value to two decimals, an exact tie to even.
        char buffer[64];
        // A share becomes a percentage here, so 0.87654 turns into "87.65" and then back into a
        // number for the common formatter. Other scores, such as an MAE, go to the formatter
        // unrounded. snprintf cuts a longer text to the buffer size.
        std::snprintf(buffer, sizeof buffer, "%.2f", score * 100);
        value = QByteArray(buffer).toDouble();
    }
    return NumberFormatUtil().format_float(value);
}

void ModelResultDialog::_on_xl_check()
{
    // Runs for a click and also directly from _on_delete_all_check, so it sets the frame from the
    // current check state rather than toggling it.
    ui->xl_path_frame->setVisible(ui->download_xl_check->isChecked());
    adjustSize();
    if (ui->download_xl_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_mlflow_check()
{
    if (ui->mlflow_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_mlflow_register_model_check()
{
    if (ui->mlflow_register_model_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_jupyter_check()
{
    if (ui->jupyter_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_delete_all_check()
{
    // Clearing "delete all" does not bring back the choices it removed.
    if (!ui->delete_all_check->isChecked())
        return;
    ui->download_xl_check->setChecked(false);
    // Called by hand because setChecked does not emit clicked; otherwise the path field would stay
    // visible for a download that is no longer chosen.
    _on_xl_check();
    ui->mlflow_check->setChecked(false);
    ui->mlflow_register_model_check->setChecked(false);
    ui->jupyter_check->setChecked(false);
}

void ModelResultDialog::_on_help_button()
{
    alertbox.information(help_text, {.title = QStringLiteral("Help")});
}

void ModelResultDialog::_on_xl_path_button()
{
    const QString path = ModalSeam::get_save_file_name(
        this, QStringLiteral("Save Excel File"), QDir(appstatus.last_used_folder).filePath(QStringLiteral("model.xlsx")),
        QStringLiteral("Excel (*.xlsx)"));
    // An empty path means the user cancelled; the proposed path and the remembered folder then
    // stay as they were. A chosen file updates both, so the next use starts in its folder.
    if (path.isEmpty())
        return;
    appstatus.last_used_folder = QFileInfo(path).absolutePath();
    ui->xl_path_edit->setText(path);
}
