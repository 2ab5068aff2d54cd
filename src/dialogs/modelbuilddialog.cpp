/*
 * Sets up a model build by proposing values from the worksheet and keeping dependent fields in
 * step through signals. Choosing a target fills in the model name, which rewrites the experiment
 * name, and picks a modeling type, which refreshes the algorithm help. The two pickers write
 * comma-separated text into line edits, which the opener reads after OK. The constructor stores
 * the worksheet and tab name before it connects the handlers, because they read both.
 */
#include "modelbuilddialog.h"
#include "forms/ui_form_modelbuild.h"

#include "common/commonwidgets_valuepicker.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QIntValidator>
#include <QPixmap>
#include <QRegularExpression>

// The text before " -" is the short name that _on_limit_models_select_button cuts out, so an entry
// needs that separator right after its name: "linear - Logistic regression" yields "linear".
const QStringList BuildModelDialog::MODEL_CLASSIFICATION_ALGO_LIST{
    QStringLiteral("linear - Logistic regression"),
    QStringLiteral("random_forest - Random forest classifier"),
    QStringLiteral("gradient_boosting - Gradient boosting classifier"),
};
const QStringList BuildModelDialog::MODEL_REGRESSION_ALGO_LIST{
    QStringLiteral("linear - Ridge (linear) regression"),
    QStringLiteral("random_forest - Random forest regressor"),
    QStringLiteral("gradient_boosting - Gradient boosting regressor"),
};

namespace {

// The type word and the algorithms of a modeling type; none for a type the dialog does not know.
std::optional<std::pair<QString, QStringList>> algorithms_of(const QString &modeling_type)
{
    const QString type = modeling_type.toLower();
    if (type == QLatin1String("classification"))
        return std::pair(QStringLiteral("Classification"), BuildModelDialog::MODEL_CLASSIFICATION_ALGO_LIST);
    if (type == QLatin1String("regression"))
        return std::pair(QStringLiteral("Regression"), BuildModelDialog::MODEL_REGRESSION_ALGO_LIST);
    return std::nullopt;
}

} // namespace

BuildModelDialog::BuildModelDialog(QWidget *parent, std::shared_ptr<WorksheetManager> wsm_, const QString &name)
    : ZLVDialog(parent), ui(std::make_unique<Ui::FormModelbuild>())
{
    ui->setupUi(this);
    const QPixmap header(QStringLiteral(":/rc/img/toolbar/crystal-ball.png"));
    if (!header.isNull())
        ui->header_img_label->setPixmap(header.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    wsm = std::move(wsm_);
    tab_name = name;
    connect(ui->advanced_button, &QToolButton::pressed, this, &BuildModelDialog::_on_advanced_button);
    change_font_size(ui->advanced_button, {.increment_size = 1});
    connect(ui->target_combo, &QComboBox::currentTextChanged, this, &BuildModelDialog::_on_target_combo_changed);
    connect(ui->modeling_type_combo, &QComboBox::currentTextChanged, this,
            &BuildModelDialog::_on_modeling_type_combo_changed);
    connect(ui->model_name_edit, &QLineEdit::textChanged, this, &BuildModelDialog::_on_model_name_edit_changed);
    for (QToolButton *button : help_buttons())
        connect(button, &QToolButton::clicked, this, [this, button] { _on_help_button(button); });
    // Whatever text setupUi gave the type combo was set before its signal was connected, so the
    // first help text is built here.
    _update_limit_models_button_help();
    connect(ui->limit_models_select_button, &QToolButton::clicked, this, &BuildModelDialog::_on_limit_models_select_button);
    connect(ui->fairness_lookup_button, &QToolButton::clicked, this, &BuildModelDialog::_on_fairness_lookup_button);

    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
    const qint64 rows = training_rows(wsm);
    // The field starts at the recommended size or the row count, whichever is smaller, while the
    // validator lets the user go up to the row count. QIntValidator works on int, so a larger
    // 64-bit count is clamped first.
    const qint64 training = rows > AppDef::RECOMMENDED_TRAINING_SIZE ? AppDef::RECOMMENDED_TRAINING_SIZE : rows;
    ui->training_samples_edit->setValidator(
        new QIntValidator(1, int(std::min<qint64>(rows, std::numeric_limits<int>::max())), ui->training_samples_edit));
    ui->training_samples_edit->setText(QString::number(training));
    ui->excel_rows_edit->setText(QString::number(AppDef::RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL));
    ui->excel_rows_edit->setValidator(new QIntValidator(1, CoreDef::MAX_EXCEL_ROWS, ui->excel_rows_edit));
    // The prompt has no user data, which tells it from a column even if one has the same text. If
    // adding it fires the handler connected above, that handler finds no target and returns.
    ui->target_combo->addItem(QStringLiteral("Please select"));
    if (df) {
        const QStringList names = df->column_names();
        const QStringList types = df->dtype_names();
        // "datetime64[ns]" and "timedelta64[ns]" both contain "time". If the type list is shorter
        // than the name list, value() gives an empty string and the column stays on offer.
        for (qsizetype i = 0; i < names.size(); ++i) {
            // Date-times and time spans are not targets a model predicts.
            if (types.value(i).contains(QLatin1String("time")))
                continue;
            ui->target_combo->addItem(names[i], names[i]);
        }
    }
    ui->advanced_frame->hide();
    adjustSize();
    GetModelServicesThread::ask(this, wsm, [this](const ModelServices &answer) { _apply_model_services(answer); });
}

void BuildModelDialog::_apply_model_services(const ModelServices &services)
{
    model_services = services;
    // Logging is offered only where the worker logs experiments; otherwise the choice says why.
    if (services.experiment_logging_unavailable.isEmpty())
        return;
    // Unchecked as well as marked unavailable, because the opener reads the check state after OK
    // and would otherwise still get a request to log.
    ui->log_exp_check->setChecked(false);
    show_unavailable(ui->log_exp_check, services.experiment_logging_unavailable);
    show_unavailable(ui->log_exp_name_edit, services.experiment_logging_unavailable);
}

// Defined here because the header only forward-declares the form, and unique_ptr needs the
// complete type to delete it.
BuildModelDialog::~BuildModelDialog() = default;

// The constructor connects these to _on_help_button, which shows the button's own tooltip, so a
// new help button needs an entry here and a tooltip.
QList<QToolButton *> BuildModelDialog::help_buttons() const
{
    return {ui->target_help_button,         ui->modeling_type_help_button, ui->limit_models_help_button,
            ui->training_samples_help_button, ui->build_full_help_button,    ui->build_excel_help_button,
            ui->log_experiment_help_button, ui->explain_help_button,       ui->fairness_help_button,
            ui->gpu_help_button};
}

void BuildModelDialog::_update_limit_models_button_help()
{
    const auto algorithms = algorithms_of(ui->modeling_type_combo->currentText());
    if (!algorithms)
        return;
    ui->limit_models_help_button->setToolTip(
        QStringLiteral("You can limit AI models to selected ones to speed up model building.\n\n") + algorithms->first +
        QStringLiteral(" AutoML Algorithms:\n") + algorithms->second.join(QLatin1Char('\n')));
}

// Replaces the limit field with the short names picked. Cancelling keeps the old text; accepting
// with nothing picked empties it.
void BuildModelDialog::_on_limit_models_select_button()
{
    const auto algorithms = algorithms_of(ui->modeling_type_combo->currentText());
    if (!algorithms) {
        popup_error(QStringLiteral("Model type not implemented: ") + ui->modeling_type_combo->currentText());
        return;
    }
    PickAnyValueDialog picker(this, algorithms->second,
                              QStringLiteral("Pick ") + algorithms->first + QStringLiteral(" AutoML Algorithms"));
    if (ModalSeam::exec(&picker) != QDialog::Accepted)
        return;
    QStringList short_names;
    for (const QString &text : picker.get_selected_items()) {
        // Picking "linear - Ridge (linear) regression" and "random_forest - Random forest
        // regressor" ends as "linear, random_forest". An entry without the separator is taken
        // whole.
        const qsizetype cut = text.indexOf(QLatin1String(" -"));
        short_names << (cut < 0 ? text : text.left(cut));
    }
    ui->limit_models_edit->setText(short_names.join(QStringLiteral(", ")));
}

void BuildModelDialog::_on_fairness_lookup_button()
{
    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
    PickAnyValueDialog picker(this, df ? df->column_names() : QStringList(),
                              QStringLiteral("Sensitive columns for fairness analysis"));
    if (ModalSeam::exec(&picker) != QDialog::Accepted)
        return;
    QString text;
    for (const QString &name : picker.get_selected_items()) {
        // The field separates names with commas, so a column called "city, state" would read as
        // two. It is reported and left out, while the other picked names are still added.
        if (name.contains(QLatin1Char(','))) {
            alertbox.error(QStringLiteral("Selected column [") + name +
                               QStringLiteral("] cannot have comma (,) in it.\n\nPlease rename column to remove comma "
                                              "and add again."),
                           {.user_error = true});
            continue;
        }
        if (!text.isEmpty())
            text += QStringLiteral(", ");
        text += name;
    }
    ui->fairness_features_edit->setText(text);
}

bool BuildModelDialog::advanced_options_on() const
{
    return ui->advanced_button->arrowType() == Qt::DownArrow;
}

void BuildModelDialog::_on_advanced_button()
{
    // The arrow is the state itself, with no separate flag, so it has to turn before the next line
    // asks whether the options are open.
    ui->advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    ui->advanced_frame->setVisible(advanced_options_on());
    adjustSize();
}

qint64 BuildModelDialog::training_rows(const std::shared_ptr<WorksheetManager> &wsm)
{
    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
    const qint64 sample_rows = df ? df->row_count() : 0;
    if (!wsm || !wsm->webs_client)
        return sample_rows;
    // A Cloud Worker trains on the rows it holds, not on the client's sample of them: its own
    // count when it gave one, else what the sampling settings say it read.
    if (const std::optional<qint64> held = wsm->ws->node_rows; held && *held > 0)
        return *held;
    // With 1,000,000 rows in total, a worker sample size of 200,000 and a local sample of 10,000,
    // the result is 200,000. If the total is 0, the worker sample size alone counts; if neither is
    // set, the int maximum serves as an open upper limit.
    const SamplingSettingsPtr settings = wsm->ws->sampling_settings;
    qint64 worker_rows = settings ? settings->total_rows : 0;
    if (settings && settings->sample_size_node && *settings->sample_size_node > 0)
        worker_rows = worker_rows > 0 ? std::min(worker_rows, *settings->sample_size_node) : *settings->sample_size_node;
    // Rows not counted yet: the worker itself takes at most as many as it has.
    if (worker_rows <= 0)
        return std::numeric_limits<int>::max();
    return std::max(worker_rows, sample_rows);
}

QString BuildModelDialog::proposed_model_name(const QString &tab, const QString &column)
{
    // Tab "my_data" and column "net_PRICE" give "My Data Net Price". Runs of white space collapse,
    // and letters after the first are lowered, so capitals inside a word are lost.
    QString text = tab + QLatin1Char(' ') + column;
    text.replace(QLatin1Char('_'), QLatin1Char(' '));
    QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (QString &word : words)
        word = word.left(1).toUpper() + word.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

QString BuildModelDialog::proposed_modeling_type(const QString &dtype, const std::function<qint64()> &unique,
                                                 qint64 rows)
{
    if (dtype.startsWith(QLatin1String("object")) || dtype.startsWith(QLatin1String("bool")))
        return QStringLiteral("Classification");
    if (dtype.startsWith(QLatin1String("float")))
        return QStringLiteral("Regression");
    // With 100 rows, 50 distinct values give Classification and 80 give Regression, since 80 is
    // not below 80. A column that was not found arrives here with an empty type, and zero rows
    // give Regression.
    return double(unique()) < double(rows) * 0.8 ? QStringLiteral("Classification") : QStringLiteral("Regression");
}

void BuildModelDialog::_on_target_combo_changed()
{
    const QString target = ui->target_combo->currentData(Qt::UserRole).toString();
    if (target.isEmpty())
        return;
    ui->model_name_edit->setText(proposed_model_name(tab_name, target));
    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
    if (!df)
        return;
    const int column = df->column_index(target);
    const QString dtype = column >= 0 ? df->dtype_names().value(column) : QString();
    // If this changes the type, its signal refreshes the algorithm help. The count, when needed,
    // runs inside this call, so the lambda may capture the local target by reference.
    ui->modeling_type_combo->setCurrentText(proposed_modeling_type(
        dtype, [this, &target] { return wsm->get_unique_values_count(target); }, df->row_count()));
}

void BuildModelDialog::_on_modeling_type_combo_changed()
{
    _update_limit_models_button_help();
}

void BuildModelDialog::_on_model_name_edit_changed()
{
    // Runs on each change of the model name, so an experiment name typed by hand is replaced by
    // the next one. "Sales Churn" and user "user1" give "Sales Churn (user1)".
    ui->log_exp_name_edit->setText(ui->model_name_edit->text() + QStringLiteral(" (") + core_conf.current_username() +
                                   QLatin1Char(')'));
}

void BuildModelDialog::_on_help_button(QToolButton *btn_clicked)
{
    alertbox.information(btn_clicked->toolTip(), {.title = QStringLiteral("Help")});
}
