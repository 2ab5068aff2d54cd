/*
 * Searches a worksheet's registered models through its Cloud Worker and lets the user pick one
 * with a version word, or leave for the MLflow UI. Both requests run on self-deleting thread jobs
 * whose answers are dropped once the dialog is gone. A search goes from the typed name to a job,
 * into the stored result list and the tree rows; selecting a row looks its name up in that list to
 * fill the version choice and reveal OK. The service answer, passed in or asked for on opening,
 * decides whether the UI button works and which help text applies.
 */
#include "modelsearchdialog.h"
#include "forms/ui_form_modelsearch.h"

#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeWidgetItem>

namespace {

// Serves both as the help button's tooltip and, on a click, as the text of the message box.
const QString MLFLOW_HELP = QStringLiteral(
    "You can explore MLflow UI (User Interface) to find registered models OR experimental models that are not "
    "registered yet.\n\nOnce an ideal resource is found, please copy the URI (Uniform Resource Identifier) in one of "
    "the following formats: \n\nFor Registered models-\nmodels:/model_name/version\nSuch as  models:/My fav model/3\n"
    "Or  models:/My fav model/latest\n\nFor experiments-\nruns:/run_id/model\nSuch as  runs:/b848a61.../model\n\n"
    "Tip: If you do not see a 'Register Model' button in the experiment details, chances are high the resource will "
    "not predict.");

// The same for a worker that takes model addresses only.
const QString MLFLOW_HELP_MODELS_ONLY = QStringLiteral(
    "You can explore MLflow UI (User Interface) to find registered models.\n\nOnce an ideal resource is found, "
    "please copy the URI (Uniform Resource Identifier) in the following format: \n\nFor Registered models-\n"
    "models:/model_name/version\nSuch as  models:/My fav model/3\nOr  models:/My fav model/latest");

} // namespace

GetModelServicesThread::GetModelServicesThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm_,
                                               std::function<void()> on_finished_)
    : ZLVThread(parent, std::move(on_finished_)), wsm(std::move(wsm_))
{
}

// The outcome is stored on every run, but services is set only on success, so an unset value is
// how ask() recognises a failure and then takes the reason from op_result.
void GetModelServicesThread::_run()
{
    const auto response = wsm->api_manager.get_response(GetModelServicesRequest(), wsm->webs_client);
    op_result = response->op_result;
    // The values are matched to the fields of ModelServices by position, so their order here must
    // follow the order of the struct.
    if (op_result.success)
        services = ModelServices{response->tracking_ui_unavailable, response->run_addresses_unavailable,
                                 response->experiment_logging_unavailable, response->pipelines_unavailable};
}

// Returns at once; apply is called later, when the job reports back, and not at all without a
// Cloud Worker or after the receiver is destroyed.
void GetModelServicesThread::ask(QObject *receiver, const std::shared_ptr<WorksheetManager> &wsm,
                                 std::function<void(const ModelServices &)> apply)
{
    if (!wsm || !wsm->webs_client)
        return;
    // No owner: the job deletes itself when its thread has ended.
    auto *job = new GetModelServicesThread(nullptr, wsm);
    // The handler is set after construction because it needs the job's own pointer to read the
    // answer. The QPointer turns null when the receiver is destroyed, so apply may capture the
    // receiver without checking it itself.
    job->on_finished = [alive = QPointer<QObject>(receiver), job, apply = std::move(apply)] {
        if (!alive)
            return;
        if (job->services) {
            apply(*job->services);
            return;
        }
        // The fixed prefix keeps the reason non-empty even when the worker's message is empty; an
        // empty text would mean that the service is available.
        const QString reason =
            QStringLiteral("The Cloud Worker could not say whether it offers this: ") + job->op_result.msg;
        apply({reason, reason, reason, reason});
    };
    // Connected before start() so that even a very quick run cannot end before the deletion is
    // arranged.
    connect(job, &QThread::finished, job, &QObject::deleteLater, Qt::QueuedConnection);
    job->start();
}

SearchModelsThread::SearchModelsThread(QObject *parent, std::shared_ptr<WorksheetManager> wsm_,
                                       std::optional<QString> tracking_uri, std::optional<QString> filter,
                                       qint64 max, std::function<void()> on_finished_, QString success, QString error)
    : ZLVThread(parent, std::move(on_finished_), std::move(success), std::move(error)), wsm(std::move(wsm_)),
      mlflow_tracking_uri(std::move(tracking_uri)), filter_string_b64(std::move(filter)), max_results(max)
{
}

void SearchModelsThread::_run()
{
    SearchModelsRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri;
    request.filter_string_b64 = filter_string_b64;
    request.max_results = max_results;
    const auto response = wsm->api_manager.get_response(request, wsm->webs_client);
    op_result = response->op_result;
    // A success that carries no result list becomes an empty list, so it reads as "nothing found"
    // and not as a failure.
    if (op_result.success)
        model_search_results = response->model_search_results.value_or(ModelSearchResults());
}

SearchModelsDialog::SearchModelsDialog(QWidget *parent, std::shared_ptr<WorksheetManager> wsm_,
                                       std::optional<QString> tracking_uri, std::optional<ModelServices> services)
    : ZLVDialog(parent), ui(std::make_unique<Ui::FormModelsearch>())
{
    ui->setupUi(this);
    setWindowIcon(icons.mlflow_icon);
    _reset_dialog();
    ui->results_tree->setRootIsDecorated(false);
    connect(ui->results_tree, &QTreeWidget::itemSelectionChanged, this, &SearchModelsDialog::_on_result_tree_changed);
    connect(ui->open_mlflow_ui_button, &QPushButton::clicked, this, &SearchModelsDialog::_on_open_mlflow_ui_button);
    // The members must be filled before the service check below, which tests the wsm member after
    // the parameter has been moved from.
    wsm = std::move(wsm_);
    mlflow_tracking_uri = std::move(tracking_uri);
    connect(ui->search_button, &QPushButton::clicked, this, &SearchModelsDialog::_on_search);
    connect(ui->mlflow_help_button, &QToolButton::clicked, this, &SearchModelsDialog::_on_open_mlflow_ui_help);
    ui->mlflow_help_button->setToolTip(MLFLOW_HELP);
    if (services) {
        _apply_model_services(*services);
    } else if (wsm && wsm->webs_client) {
        // The UI is offered once the worker has said it serves one.
        show_unavailable(ui->open_mlflow_ui_button,
                         QStringLiteral("Asking the Cloud Worker whether it serves the MLflow UI..."));
        // Capturing this is fine here because the dialog is also the receiver, and ask() skips the
        // call once the receiver is gone.
        GetModelServicesThread::ask(this, wsm, [this](const ModelServices &answer) { _apply_model_services(answer); });
    }
}

// Runs from the constructor when the services are already known, otherwise when the worker's
// answer arrives. It sets the button and tooltip in both directions, so it also lifts the waiting
// state set while asking.
void SearchModelsDialog::_apply_model_services(const ModelServices &services)
{
    model_services = services;
    if (services.tracking_ui_unavailable.isEmpty()) {
        ui->open_mlflow_ui_button->setEnabled(true);
        ui->open_mlflow_ui_button->setToolTip({});
    } else {
        show_unavailable(ui->open_mlflow_ui_button, services.tracking_ui_unavailable);
    }
    ui->mlflow_help_button->setToolTip(services.run_addresses_unavailable.isEmpty() ? MLFLOW_HELP
                                                                                     : MLFLOW_HELP_MODELS_ONLY);
}

// Defined here, where the generated form header is included, because the unique_ptr can only
// delete a complete type.
SearchModelsDialog::~SearchModelsDialog() = default;

// Brings the dialog back to "nothing chosen": no selected model, no version choice and no OK
// button. It runs on opening, when a search starts and when its answer arrives, which also removes
// the "Searching models.." row.
void SearchModelsDialog::_reset_dialog()
{
    selected_model.reset();
    ui->results_tree->clear();
    ui->buttonBox->button(QDialogButtonBox::Ok)->hide();
    ui->v_to_use_label->hide();
    ui->v_to_use_combo->clear();
    ui->v_to_use_combo->hide();
}

void SearchModelsDialog::_on_search()
{
    // One search at a time: the pointer is cleared by _search_finished, and as a QPointer it also
    // turns null if the job is deleted first.
    if (search_models_thread && search_models_thread->in_progress()) {
        alertbox.information(QStringLiteral("Still working on searching models. Please retry in a moment"));
        return;
    }
    _reset_dialog();
    ui->results_tree->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("Searching models.."), {}, {}, {}}));
    ui->results_tree->resizeColumnToContents(0);
    // The name goes as typed: the worker matches it as plain text.
    const QString name = ui->model_name_edit->text();
    // The name travels as Base64 of its UTF-8 bytes, so "bert" becomes "YmVydA==". Base64 is pure
    // ASCII, which makes the Latin-1 conversion lossless. An empty name is passed on as an empty
    // string, not as an absent filter.
    const QString filter = name.isEmpty() ? QString() : QString::fromLatin1(name.toUtf8().toBase64());
    // The job has no owner to outlive: it deletes itself once its thread has ended, and its
    // answer reaches the dialog only while the dialog exists.
    auto *job = new SearchModelsThread(nullptr, wsm, mlflow_tracking_uri, filter);
    job->on_finished = [self = QPointer<SearchModelsDialog>(this), job] {
        if (self)
            self->_search_finished(job);
    };
    connect(job, &QThread::finished, job, &QObject::deleteLater, Qt::QueuedConnection);
    search_models_thread = job;
    job->start();
}

void SearchModelsDialog::_search_finished(SearchModelsThread *job)
{
    // Releases the finished job on every return path, including failure and an empty result, so
    // that the next search can start.
    const auto clear_job = qScopeGuard([this] { search_models_thread = nullptr; });
    _reset_dialog();
    if (!job->op_result.success) {
        popup_op_result(job->op_result, QStringLiteral("Could not search model.."));
        return;
    }
    // Copied out of the job, which deletes itself soon after; later row selections read this copy.
    model_search_result_list = job->model_search_results.value_or(ModelSearchResults()).results;
    if (model_search_result_list->isEmpty()) {
        ui->results_tree->addTopLevelItem(
            new QTreeWidgetItem(QStringList{QStringLiteral("No model found..  "), {}, {}, {}}));
        ui->results_tree->resizeColumnToContents(0);
        return;
    }
    // The cells follow the order name, latest, staging, production. The two spaces added to the
    // name are trimmed off again when a row is selected.
    for (const ModelSearchResult &r : std::as_const(*model_search_result_list))
        ui->results_tree->addTopLevelItem(new QTreeWidgetItem(
            QStringList{r.model_name + QStringLiteral("  "), _get_version_str(r.latest_v, r.latest_v_timestamp),
                        _get_version_str(r.latest_staging_v, r.latest_staging_timestamp),
                        _get_version_str(r.latest_prod_v, r.latest_prod_timestamp)}));
    ui->v_to_use_label->setText(QStringLiteral("Please select a model, or"));
    ui->v_to_use_label->show();
    for (int c = 0; c < ui->results_tree->columnCount(); ++c)
        ui->results_tree->resizeColumnToContents(c);
}

QString SearchModelsDialog::version_text(std::optional<qint64> version, std::optional<qint64> version_timestamp,
                                         const QDateTime &now)
{
    // Version 0 counts as no version and leaves the cell empty.
    if (!version || *version == 0)
        return {};
    QString text = QLatin1Char(' ') + QString::number(*version) + QStringLiteral("  ");
    if (!version_timestamp || *version_timestamp == 0)
        return text;
    // The first ten digits are whole seconds; the rest, if any, their fraction.
    const QString digits = QString::number(*version_timestamp);
    bool ok = false;
    // For 1700000000123 the text "1700000000.123" is parsed, giving 1700000000.123 seconds; a
    // ten-digit value has no fraction. The product below turns it back into milliseconds for
    // QDateTime.
    const double seconds = (digits.left(10) + QLatin1Char('.') + digits.mid(10)).toDouble(&ok);
    if (!ok)
        return text;
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0));
    const QDateTime earliest(QDate(2015, 1, 1), QTime(0, 0));
    // A time outside the range drops only the date, while the version number stays. The fixed
    // English locale keeps the month names the same whatever the system language.
    if (moment.isValid() && moment >= earliest && moment <= now)
        text += QLocale(QLocale::English, QLocale::UnitedStates).toString(moment, QStringLiteral("(MMM dd yyyy HH:mm) "));
    return text;
}

QString SearchModelsDialog::_get_version_str(std::optional<qint64> version, std::optional<qint64> version_timestamp) const
{
    return version_text(version, version_timestamp);
}

// OK is shown only when the row's text matches a stored result, so a placeholder row such as "No
// model found.." cannot offer a version.
void SearchModelsDialog::_on_result_tree_changed()
{
    const QList<QTreeWidgetItem *> rows = ui->results_tree->selectedItems();
    // An empty selection ends here and leaves the current model and its versions as they were.
    if (rows.size() != 1)
        return;
    selected_model = rows.front()->text(0).trimmed();
    ui->v_to_use_combo->clear();
    if (!model_search_result_list) {
        logger.error(QStringLiteral("Could not select tree model"));
        return;
    }
    for (const ModelSearchResult &r : std::as_const(*model_search_result_list)) {
        if (r.model_name != *selected_model)
            continue;
        if (r.latest_prod_v)
            ui->v_to_use_combo->addItem(QStringLiteral("production"));
        if (r.latest_staging_v)
            ui->v_to_use_combo->addItem(QStringLiteral("staging"));
        // Added last but preselected: with a production version 2 and a latest version 3 the
        // choice lists "production" and "latest", with "latest" current. Without a latest version
        // the first entry added stays current.
        if (r.latest_v) {
            ui->v_to_use_combo->addItem(QStringLiteral("latest"));
            ui->v_to_use_combo->setCurrentText(QStringLiteral("latest"));
        }
        ui->v_to_use_label->setText(QStringLiteral("Version to use:"));
        ui->v_to_use_label->show();
        ui->v_to_use_combo->show();
        ui->buttonBox->button(QDialogButtonBox::Ok)->show();
        break;
    }
}

void SearchModelsDialog::_on_open_mlflow_ui_button()
{
    // The dialog stays where the UI would only say it is missing.
    if (model_services && !model_services->tracking_ui_unavailable.isEmpty()) {
        alertbox.information(model_services->tracking_ui_unavailable, {.title = QStringLiteral("MLflow UI")});
        return;
    }
    // Set before accept(), which ends the dialog just as OK does; this flag is what tells the
    // opener that the user wants the web page and not a model.
    open_mlflow_ui = true;
    accept();
}

void SearchModelsDialog::_on_open_mlflow_ui_help()
{
    // Reads the tooltip, so the box shows whichever help text _apply_model_services chose last.
    alertbox.information(ui->mlflow_help_button->toolTip(), {.title = QStringLiteral("MLflow UI")});
}
