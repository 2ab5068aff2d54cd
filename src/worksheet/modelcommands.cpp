// The worksheet page's model commands: building a model on the page's Cloud Worker with its
// progress, status dialog and result actions, and prediction with a saved model.
#include "modelcommands.h"

#include "sheetpage.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>
#include <QUrl>

#include <cmath>

namespace {

// A name a worker sent, as one segment of an address.
QString url_segment(const QString &name)
{
    // Percent encoding leaves plain ASCII, so fromLatin1 loses nothing. A slash inside the name is
    // encoded too: "a/b c" becomes "a%2Fb%20c" and stays one segment.
    return QString::fromLatin1(QUrl::toPercentEncoding(name));
}

// A worker path below its home, each segment encoded for an address; empty when a segment could
// leave the folder it names.
QString url_path(const QStringList &segments)
{
    QStringList encoded;
    for (const QString &segment : segments) {
        // The raw name is tested, before encoding: encoding leaves dots as they are, so ".." would
        // pass through it unchanged. One refused segment empties the whole path, and
        // _open_model_dir_in_jupyter takes the empty result as a refusal.
        if (!is_safe_file_name(segment))
            return {};
        encoded << url_segment(segment);
    }
    // {"m 1", "v2"} gives "m%201/v2"; the separators are added after encoding and so remain real
    // slashes.
    return encoded.join(QLatin1Char('/'));
}

// The build options a worker reports it left out, as the form names them, each with the reason.
QStringList options_not_applied_lines(const ModelConfig &record)
{
    // A list rather than a map, because its order is the order of the lines shown; a map would
    // sort them by key.
    static const QList<std::pair<QString, QString>> labels{
        {QStringLiteral("use_gpu"), QStringLiteral("GPU Accelerated")},
        {QStringLiteral("explain"), QStringLiteral("Explain")},
        {QStringLiteral("sensitive_features"), QStringLiteral("Fairness Check")},
        {QStringLiteral("build_full_fledged"), QStringLiteral("Build full-featured (advanced) model")},
        {QStringLiteral("build_for_excel"), QStringLiteral("Build Excel model")},
        {QStringLiteral("log_experiments"), QStringLiteral("Log experiment")},
    };
    QStringList lines;
    // A copy, since take() below removes each reason once it has its line, and the record itself
    // must keep them.
    QMap<QString, QString> reasons = record.options_not_applied;
    for (const auto &[key, label] : labels) {
        if (reasons.contains(key))
            lines << label + QStringLiteral(": ") + reasons.take(key);
    }
    // What is left has no label in the list and is shown under its own key, so no reported option
    // gets lost. With use_gpu: "no GPU" and foo: "x" the result is "GPU Accelerated: no GPU", then
    // "foo: x".
    for (auto it = reasons.cbegin(); it != reasons.cend(); ++it)
        lines << it.key() + QStringLiteral(": ") + it.value();
    return lines;
}

} // namespace

// --- the model command ----------------------------------------------------------------------------

ModelCommands::ModelCommands(WSTab &page)
    : _page(page)
{
}

// Serves two purposes: while a build is under way it shows the status dialog and never starts a
// second build; otherwise it asks for the build options, checks them and starts the job. The
// refusals before the job is created leave the page as it was.
void ModelCommands::_on_model()
{
    // Both tests are needed. During the job's first run building_model is still false and only the
    // thread tells of the build; later the flag, set in
    // _on_create_and_check_model_thread_finished, covers the moments between two runs.
    const bool build_under_way =
        building_model || (create_and_check_model_thread && create_and_check_model_thread->in_progress());
    if (build_under_way) {
        // The dialog pulls its text through the first callback. Through the second it hands over
        // its handle, which is kept in model_status_dialog for as long as the dialog is open, so
        // that the completion handler can close it when the build ends first.
        const auto outcome = WSTabModelDialogs::instance().model_status(
            _page.mainframe(), [this] { return _get_current_model_build_status(); },
            [this](ModelStatusHandle handle) { model_status_dialog = std::move(handle); });
        model_status_dialog.reset();
        if (!outcome)
            return;
        // The build may have ended while the dialog was open, so an abort request counts only if
        // building_model is still set.
        if (outcome->abort_requested && building_model) {
            _page.logger.debug(QStringLiteral("Aborting model build"));
            // The page is rebuilt on the same worker; deleting this one interrupts the build job.
            _page._reconfigure_worksheet(_page.node, _page.sampling_settings());
        }
        if (outcome->open_log_folder_requested)
            _open_model_dir_in_jupyter(false);
        return;
    }
    if (!_page._verify_online())
        return;
    if (!_model_start_questions())
        return;
    // A missing frame and a frame with no rows are refused alike, before the user fills in the
    // build dialog.
    const DataFrame::Ptr sample = _page.wsm->ws->df.get();
    if (!sample || sample->row_count() == 0) {
        _page.popup_error(QStringLiteral("The worksheet has no rows: a model needs data to learn from."), {}, {}, {}, true);
        return;
    }
    BuildModelDialogInput input;
    input.wsm = _page.wsm;
    input.tab_name = _page.tab_name();
    if (const DataFrame::Ptr df = _page.wsm->ws->df.get()) {
        input.column_list = df->column_names();
        input.col_type_list = df->dtype_names();
    }
    const auto dialog = WSTabModelDialogs::instance().build_model(_page.mainframe(), input);
    if (!dialog)
        return;
    // A target can be valid and still be empty text, so both are tested; below it is used as a
    // column name.
    if (!dialog->target.isValid() || dialog->target.toString().isEmpty()) {
        _page.popup_error(QStringLiteral("Please select target column."), {}, {}, {}, true);
        return;
    }
    // Numbers the user left empty are refused, not guessed.
    bool samples_ok = false;
    // toLongLong clears the flag for empty text and for "1,000" or "abc". "0" and "-5" do parse
    // and are refused by the range test instead.
    const qint64 samples = dialog->training_samples.trimmed().toLongLong(&samples_ok);
    if (!samples_ok || samples <= 0) {
        _page.popup_error(QStringLiteral("Please enter the number of training samples."), {}, {}, {}, true);
        return;
    }
    // Stays without a value unless an Excel model is asked for, so the text of the rows field is
    // neither read nor checked in that case.
    std::optional<qint64> excel_rows;
    if (dialog->build_excel) {
        bool rows_ok = false;
        excel_rows = dialog->excel_rows.trimmed().toLongLong(&rows_ok);
        if (!rows_ok || *excel_rows <= 0) {
            _page.popup_error(QStringLiteral("Please enter the number of rows of the Excel model."), {}, {}, {}, true);
            return;
        }
    }
    ModelBuildChoices choices;
    choices.target = dialog->target.toString();
    choices.model_name = dialog->model_name;
    choices.model_desc = dialog->model_desc;
    choices.modeling_type = dialog->modeling_type;
    choices.training_samples = samples;
    choices.limit_models = dialog->limit_models;
    choices.fairness_features = dialog->fairness_features;
    choices.build_full = dialog->build_full;
    choices.build_excel = dialog->build_excel;
    choices.excel_rows = excel_rows;
    choices.log_exp = dialog->log_exp;
    choices.log_exp_name = dialog->log_exp_name;
    choices.explain = dialog->explain;
    choices.use_gpu = dialog->use_gpu;
    const ModelConfigPtr config =
        make_model_build_config(choices, {_page.core_conf.current_username(), _page.node->name, _page.node->instance_id,
                                          _page.core_conf.mlflow__db_conn_str(), _page.core_conf.mlflow__artifact_location()});
    const ModelConfigPtr record = config;
    // The same job object serves the whole build: this first run starts it, and the completion
    // handler starts the job again for each status check.
    auto *job = new CreateAndCheckModelThread(&_page, _page.wsm, record, false,
                                              [this] { _on_create_and_check_model_thread_finished(); },
                                              QStringLiteral("Started building model"),
                                              QStringLiteral("Could not build model"));
    // Stored before start(), because the completion handler and the status dialog find the job
    // through this member, not through a captured pointer.
    create_and_check_model_thread = _page.own_thread(job, QStringLiteral("create_and_check_model_thread"));
    _page.set_ready(false);
    model_build_start_time = QDateTime::currentDateTime();
    // Has to follow set_ready(false): the model action stays usable during the build, since it is
    // the way to the status dialog and to aborting.
    _page.set_action_enabled(QStringLiteral("model"), true);
    // The worker is busy for a while: heartbeats would only count false failures.
    _page._starting_long_running_node_task();
    job->start();
    _page.wsm->add_sys_log_success(QStringLiteral("Creating model"));
    // The step is made from the same record the job was given, so the worksheet refers to the
    // build that was just started.
    _page.wsm->ws->build_model_step = make_model_build_step(record);
}

// Returns available memory in bytes, with 0 standing for "not known", as for a worker whose
// provider is not LOCAL. An unknown amount is not the same as a low one, and callers must keep the
// two apart.
qint64 ModelCommands::_node_free_mem_bytes() const
{
    // A worker of this computer has what the computer has available.
    if (!_page.node || !_page.node->region || _page.node->region->provider != QLatin1String("LOCAL"))
        return 0;
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    // On a system without this file the amount is simply unknown.
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    while (!meminfo.atEnd()) {
        const QByteArray line = meminfo.readLine();
        // The prefix is 13 characters long and the figure is in kB: "MemAvailable:    4194304 kB"
        // is cut to "4194304 kB", its first word is 4194304, and times 1024 that is 4294967296
        // bytes.
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// True means the build may go on. The worker is checked first, because the memory question below
// reads _page.node without testing it.
bool ModelCommands::_model_start_questions()
{
    if (!_page._has_node_or_offer_upload())
        return false;
    const bool is_aws_ami = _page.node->region && _page.node->region->provider == QLatin1String("AWS");
    const qint64 threshold =
        is_aws_ami ? AppDef::WARN_FOR_LOW_RAM_MODEL_AMI : AppDef::WARN_FOR_LOW_RAM_MODEL_CONTAINER;
    const qint64 free_bytes = _page._node_free_mem_bytes();
    // Zero or less means the amount is unknown, and then the user is not bothered. An amount equal
    // to the threshold is enough.
    if (free_bytes <= 0 || free_bytes >= threshold)
        return true;
    // Cut down to whole units for the message: a threshold of 4294967296 bytes reads as 4GB, one
    // of 1610612736 as 1GB.
    const int gib = int(std::trunc(double(threshold) / 1073741824.0));
    const auto answer = _page.alertbox->question(
        QStringLiteral("This Cloud Worker has less than %1GB available RAM\n\nDepending on your data structure, model "
                       "building might require more memory\n\nWould you like to continue building the model?")
            .arg(gib),
        {.title = QStringLiteral("Low memory"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::No});
    return answer == MsgBox::Yes;
}

// Feeds the status dialog with a pair: the summary first, the build log second. With no job both
// are placeholder texts; a job without a record gives an empty summary but still its log.
std::pair<QString, QString> ModelCommands::_get_current_model_build_status() const
{
    if (!create_and_check_model_thread)
        return {QStringLiteral("Build model thread not active"), QStringLiteral("No logs read yet")};
    const ModelConfigPtr record = create_and_check_model_thread->model_config();
    return {record ? record->summary : QString(), create_and_check_model_thread->build_log()};
}

// --- progress and completion ----------------------------------------------------------------------

void ModelCommands::_on_create_and_check_model_thread_finished()
{
    // This handler is the polling loop of a build. It runs after each run of the job, shows the
    // progress and, until the record says completed, starts the same job again; only the last pass
    // goes on to the results.
    CreateAndCheckModelThread *job = create_and_check_model_thread;
    if (!_page.wsm || !job)
        return;
    // The heartbeat resumes however the build ends; only another status check keeps it paused.
    bool checking_again = false;
    // The flag is captured by reference and read when the handler returns, so the value set just
    // before a restart counts. On the final pass the heartbeat therefore stays paused until the
    // message boxes and the result dialog have been answered.
    const auto resume_heart_beat = qScopeGuard([this, &checking_again] {
        if (!checking_again)
            _page._long_running_node_task_finished();
    });
    const OPResult &result = job->op_result;
    if (!result.success) {
        // A failure that is not a web socket error is reported and the job is not started again.
        // Web socket errors are treated more patiently, because a lost connection does not say
        // that the build itself has stopped.
        if (!APIManager::is_webs_error(result)) {
            _page.notify_thread_result(job);
            _page.set_ready(true);
            return;
        }
        const QString text = result.msg + QLatin1Char('\n') + result.details;
        // A count equal to the limit is still accepted; the next error in a row gives up and tells
        // the user.
        if (job->subsequent_webs_error_count > AppDef::MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED) {
            _page.logger.error(QStringLiteral("Web socket connection error: ") + text);
            _page.popup_error(QStringLiteral("Too many web socket connection errors occurred. Please make sure Cloud Worker "
                                       "is healthy, reset/reboot if necessary and try again."),
                        text, QStringLiteral("Connection error"));
            _page.set_ready(true);
            return;
        }
        // No return here: a tolerated error goes on below with the record the job holds, so the
        // progress stays visible and the next check is started.
        _page.logger.warning(QStringLiteral("Web socket connection error: ") + text);
    }
    // Set again on each pass that gets this far. From the first one on, _on_model shows the status
    // dialog and accepts an abort even between two runs of the job.
    building_model = true;
    const ModelConfigPtr record = job->model_config();
    // A missing record counts as 0, and 0 is shown as 3 so that the bar is visibly started; 40
    // stays 40.
    int percent = record ? record->percent_complete : 0;
    if (percent == 0)
        percent = 3;
    QString text = job->get_last_summary_log_msg();
    if (text.isEmpty())
        text = QStringLiteral("Starting to build AI model");
    update_progress_bar(percent, text);
    if (_page.ui)
        _page.ui->progress_bar->setVisible(true);
    // The flag sits on the job because this handler runs many times in one build, and the hint
    // should appear once.
    if (!job->notified_user_on_start) {
        job->notified_user_on_start = true;
        _page.show_status_bar(QStringLiteral("Building AI model: \tPlease click model button to view the details"));
    }
    // Must be set before start() below, so that the next run asks after the existing build instead
    // of creating another.
    job->status_check = true;
    // A missing record counts as unfinished. Past this block the record exists and is completed,
    // which is why the code below uses it without testing it.
    if (!record || record->state != ModelDef::MODEL_STATE_COMPLETED) {
        // A worker that stopped took its build along; once it runs again it tells how the build
        // ended (a restart interrupted it), so the build waits for it rather than for ever.
        if (!job->node_is_active)
            update_progress_bar(percent, QStringLiteral("The Cloud Worker is not running: waiting for it to come back"));
        // Tells the guard above to leave the heartbeat paused, since the worker is still busy.
        checking_again = true;
        job->start();
        return;
    }

    _page.wsm->add_sys_log_success(QStringLiteral("Completed creating model"));
    building_model = false;
    // Whole seconds, with the rest dropped: 90500 ms gives 90. Without a start time the duration
    // is 0. The start time is cleared only after this reading.
    const qint64 total_seconds =
        model_build_start_time ? model_build_start_time->msecsTo(QDateTime::currentDateTime()) / 1000 : 0;
    model_build_start_time.reset();
    _page.set_ready(true);
    if (_page.ui)
        _page.ui->progress_bar->setVisible(false);
    // The completed state says only that the build is over. Whether it left a model is told by a
    // score, of the main model or of the Excel model.
    const bool built = record->score || record->excel_score;
    QString errors;
    if (record->errors && !record->errors->isEmpty())
        errors = QStringLiteral("Model build error:\n") + *record->errors;
    // Where the Excel error ends up depends on the rest of the build. With a model and no main
    // error it becomes one line among the options left out; in the other cases it is added to the
    // errors and shown as a failure.
    const bool excel_failed = record->excel_errors && !record->excel_errors->isEmpty();
    // A build that made a model is no failure: what it left out is said as such.
    if (excel_failed && (!built || !errors.isEmpty()))
        errors += QStringLiteral("\n\nExcel Model build error:\n") + *record->excel_errors;
    if (!errors.isEmpty()) {
        // A reason of one line (a restart of the worker interrupted the build, its time limit
        // stopped it) is the message itself; a builder's traceback waits under the details.
        const QString reason = record->errors ? record->errors->trimmed() : QString();
        // The last comparison fails once Excel text has been added, as the short message would
        // then hide it. "Time limit reached" alone is shown in full; a text with a line break or
        // more than 300 characters goes under the details. A non-empty reason also ensures that
        // record->errors can be read here.
        const bool said_in_full = !reason.isEmpty() && !reason.contains(QLatin1Char('\n')) && reason.size() <= 300
                                  && errors == QStringLiteral("Model build error:\n") + *record->errors;
        _page.popup_error(said_in_full ? QStringLiteral("AI Model build failed: ") + reason
                                       : QStringLiteral("AI Model build failed.. Please click details button to learn more."),
                          errors, QStringLiteral("Model error"));
        _page.logger.error(QStringLiteral("AI Model build failed.\n") + errors);
    } else if (built) {
        QStringList left_out = options_not_applied_lines(*record);
        if (excel_failed)
            left_out << QStringLiteral("Build Excel model: ") + *record->excel_errors;
        if (!left_out.isEmpty()) {
            const QString text = QStringLiteral("The AI model %1 was built, without these options:\n\n")
                                     .arg(record->model_name) +
                                 left_out.join(QLatin1Char('\n'));
            _page.logger.info(text);
            _page.alertbox->information(text, {.title = QStringLiteral("Options not applied")});
        }
    }
    // The status dialog follows a build that is over now, with or without a model.
    if (model_status_dialog && !(model_status_dialog->saving_logs && model_status_dialog->saving_logs())) {
        // The function lives inside the handle, so it is copied out before the handle is dropped.
        // It is called last, so that model_status_dialog is already empty when the dialog closes
        // and _on_model continues. A dialog that is still saving logs is left open.
        const auto close = model_status_dialog->reject;
        model_status_dialog.reset();
        if (close)
            close();
    }
    // A model that was built in spite of errors still reaches the result dialog. Without a model
    // the handler ends here, and the general message appears only if no error text was shown
    // above.
    if (!built) {
        if (errors.isEmpty()) {
            _page.logger.error(QStringLiteral("AI model build failed with no explanation.."));
            _page.popup_error(QStringLiteral("AI Model build failed. Please try again later. \nIf the problem persists, "
                                       "restart the app and Cloud Worker."),
                        {}, QStringLiteral("Model error"));
        }
        return;
    }
    // Not const, because download_xl is switched off below when the user declines to replace a
    // file.
    auto dialog = WSTabModelDialogs::instance().model_result(_page.mainframe(), *record, total_seconds);
    if (!dialog)
        return;
    if (dialog->mlflow_register_model) {
        auto *registration = new RegisterModelThread(
            &_page, _page.wsm, record, {},
            QStringLiteral("Successfully registered model %1 in the Cloud Worker's model registry").arg(record->model_name),
            QStringLiteral("Could not register model %1 in the Cloud Worker's model registry").arg(record->model_name));
        // The worker's outcome says what it did; the job's own words say where the model went.
        registration->on_finished = [this] {
            // Read from the member when the job finishes, as it may no longer be set by then; the
            // inner name hides the build job of the outer function.
            RegisterModelThread *job = register_model_thread;
            if (!job)
                return;
            const QString intro = job->op_result.success ? job->success_msg : job->error_msg;
            // If the worker's message is the same as the intro, the intro is left empty so that
            // the sentence does not appear twice.
            _page.notify_thread_result(job, false, false, job->op_result.msg == intro ? QString() : intro);
        };
        register_model_thread = _page.own_thread(registration, QStringLiteral("register_model_thread"));
        registration->start();
    }
    // An existing file is replaced only when the user says so.
    if (dialog->download_xl && QFileInfo::exists(dialog->xl_path)) {
        const auto answer = _page.alertbox->question(
            QStringLiteral("%1 already exists.\n\nReplace it with the Excel model?").arg(dialog->xl_path),
            {.title = QStringLiteral("Replace file"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::No});
        // Declining drops only the download; the MLflow and Jupyter choices below are still
        // carried out.
        if (answer != MsgBox::Yes)
            dialog->download_xl = false;
    }
    if (dialog->download_xl) {
        // A path on the worker. No separator is put after NODE_HOME_PATH, so that constant has to
        // end with its own.
        const QString folder = QString::fromLatin1(CoreDef::NODE_HOME_PATH) + ModelDef::MODELS_DIR + QLatin1Char('/') +
                               record->short_model_name + QLatin1Char('/') + record->version_name;
        const QString xl_path = folder + QLatin1Char('/') + ModelDef::XL_MODEL_FILE_NAME;
        // One download at a time: a second one would take over download_files_thread, through
        // which _xl_model_download_finished finds its job.
        if (download_files_thread && download_files_thread->in_progress()) {
            _page.alertbox->information(QStringLiteral("Still working on downloading files. Please retry in moment"));
            return;
        }
        // The file is fetched into the temporary folder first. The place the user chose travels
        // with the job as local_xl_path, and _xl_model_download_finished puts the file there once
        // it has arrived.
        auto *download = new DownloadFilesThread(&_page, _page.wsm, {xl_path}, CoreDef::TEMP_FOLDER(), folder, false, false,
                                                 QVariantMap{{QStringLiteral("local_xl_path"), dialog->xl_path}}, {},
                                                 {}, QStringLiteral("Could not download Excel model %1 from Cloud Worker").arg(xl_path));
        download->on_finished = [this] { _xl_model_download_finished(); };
        download_files_thread = _page.own_thread(download, QStringLiteral("download_files_thread"));
        download->start();
    }
    // The full model's run is preferred; the Excel model's run is used only when there is none. If
    // both are missing, run stays empty and no page is opened.
    QString run = record->log_exp_full_final_run_id.value_or(QString());
    if (run.isEmpty())
        run = record->log_exp_excel_final_run_id.value_or(QString());
    // Only a logged experiment has a page to open.
    if (dialog->mlflow && !run.isEmpty() && !record->log_exp_id.isEmpty()) {
        // Experiment "7" with run "a1" opens "/#/experiments/7/runs/a1".
        _page.appstatus.signal_registry->on_open_ext_svc_web_page(
            QStringLiteral("mlflow"), _page.node, _page.node->name + QStringLiteral(" MLflow"),
            QStringLiteral("/#/experiments/") + url_segment(record->log_exp_id) + QStringLiteral("/runs/") +
                url_segment(run),
            QStringLiteral("MLflow UI on Cloud Worker ") + _page.node->name);
    }
    if (dialog->jupyter)
        _open_model_dir_in_jupyter(true);
}

// Does nothing once the page has no widgets. The text becomes the bar's format and so replaces the
// usual percentage text; both values are set only when they differ, because each status check
// calls this.
void ModelCommands::update_progress_bar(int percent, const QString &text)
{
    if (!_page.ui)
        return;
    if (_page.ui->progress_bar->value() != percent)
        _page.ui->progress_bar->setValue(percent);
    if (_page.ui->progress_bar->format() != text)
        _page.ui->progress_bar->setFormat(text);
}

void ModelCommands::_xl_model_download_finished()
{
    // Taken from the member, which may be empty by the time the download reports back.
    DownloadFilesThread *finished = download_files_thread;
    if (!finished)
        return;
    if (!finished->op_result.success) {
        _page.notify_thread_result(finished);
        return;
    }
    const QString downloaded = QDir(finished->client_dir).filePath(ModelDef::XL_MODEL_FILE_NAME);
    const QString target = finished->dynamic_args->value(QStringLiteral("local_xl_path")).toString();
    // Errors are caught here because this runs as a callback of the job, where nobody above would
    // handle them. The success question below is reached only when the file is in its place.
    try {
        WSTab::_place_downloaded_file(downloaded, target);
    } catch (const ZLVError &e) {
        _page.logger.error(QStringLiteral("Could not download Excel model. ") + e.message());
        _page.popup_error(QStringLiteral("Could not download Excel model."), e.message());
        return;
    }
    const auto answer = _page.alertbox->question(
        QStringLiteral("Model export to ") + QFileInfo(target).fileName()
            + QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
        {.title = QStringLiteral("Export completed"), .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes});
    if (answer != MsgBox::Yes)
        return;
    try {
        OSHelper::open_file(target);
    } catch (const ZLVError &e) {
        // Only logged: the export itself has succeeded, and the file is where the user wanted it.
        _page.logger.warning(QStringLiteral("Issue opening ") + target + QStringLiteral(" with OS: ") + e.message());
    }
}

// Opens either the model's notebook or the log file of its build, for the model of this page's
// latest build job. Without a job, a worker or a record there is nothing to open, and the call
// ends silently.
void ModelCommands::_open_model_dir_in_jupyter(bool show_notebook)
{
    if (!create_and_check_model_thread || !_page.node)
        return;
    const ModelConfigPtr record = create_and_check_model_thread->model_config();
    if (!record)
        return;
    const QString path =
        show_notebook ? url_path({record->short_model_name, record->version_name, ModelDef::MODEL_NOTEBOOK_NAME})
                      : url_path({record->short_model_name, record->version_name, ModelDef::MODEL_EXPERIMENT_DIR,
                                  ModelDef::MODEL_LOG_FILE});
    // url_path gives empty text when one of the names is not acceptable as a file name, so no
    // address is made from it.
    if (path.isEmpty()) {
        _page.popup_error(QStringLiteral("The Cloud Worker named the model's folder in a way that cannot be opened."));
        return;
    }
    // For model "m1" and version "v2" the notebook address is "/doc/tree/", MODELS_DIR, "/m1/v2/"
    // and the notebook's name; the log uses "/lab/tree/" in the same way.
    const QString suffix = (show_notebook ? QStringLiteral("/doc/") : QStringLiteral("/lab/")) + QStringLiteral("tree/") +
                           ModelDef::MODELS_DIR + QLatin1Char('/') + path;
    _page.appstatus.signal_registry->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), _page.node, _page.node->name + QStringLiteral(" notebook"),
                                                 suffix, QStringLiteral("Jupyter notebook on Cloud Worker ") + _page.node->name);
}

// --- prediction -----------------------------------------------------------------------------------

void ModelCommands::on_predict()
{
    if (!_page._worker_command_checks())
        return;
    PredictDialogInput input;
    input.wsm = _page.wsm;
    input.parent_tab_id = _page.tab_id;
    if (const DataFrame::Ptr df = _page.wsm->ws->df.get())
        input.arr_all_columns = df->column_names();
    input.mlflow_tracking_uri = _page.core_conf.mlflow__db_conn_str();
    const auto dialog = WSTabModelDialogs::instance().predict(_page.mainframe(), input);
    // No outcome means the dialog was left without a choice, and the worksheet stays as it is.
    if (dialog)
        _on_predict_dialog_ok(*dialog);
}

// The order of the cases matters: a request for the MLflow page ends the matter, an MLflow model
// needs no configuration data, and only a model given by its file path goes through the checks
// further down.
void ModelCommands::_on_predict_dialog_ok(const PredictDialogOutcome &dialog)
{
    if (dialog.open_mlflow_ui) {
        _open_mlflow_ui();
        return;
    }
    if (dialog.is_mlflow_location) {
        QString model_uri = dialog.model_path;
        // Removes quotes anywhere in the text, as in an address copied out of code; spaces around
        // it are trimmed when the step is made. On this path an empty label becomes "prediction".
        model_uri.remove(QLatin1Char('\'')).remove(QLatin1Char('"'));
        // The tracking store's connection stays out of the recipe: the worker reads its own.
        const StepPtr step = make_step(
            StepType::NODE_PREDICT,
            {{StepParam::NODE_MODEL_MLFLOW_MODEL_URI, model_uri.trimmed()},
             {StepParam::NEW_COLUMN_NAME,
              dialog.predicted_label_name.isEmpty() ? QStringLiteral("prediction") : dialog.predicted_label_name},
             {StepParam::COLUMN_LIST, dialog.selected_features}});
        _page.wsm->add_sys_log_success(step->get_friendly_name());
        _page._run_step(step);
        return;
    }
    if (!dialog.model_conf_data || dialog.model_conf_data->isEmpty()) {
        _page.popup_error(QStringLiteral("No model selected"), {}, QStringLiteral("Model error"));
        return;
    }
    // The first empty feature raises the question and the loop then ends, so {"a", "", ""} asks
    // once, not twice.
    for (const QString &feature : dialog.selected_features) {
        if (!feature.isEmpty())
            continue;
        const auto answer = _page.alertbox->question(
            QStringLiteral("Some features are not provided and the prediction will most likely fail. \n\nContinue "
                           "predicting?"),
            {.title = QStringLiteral("Missing Feature"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::No});
        if (answer != MsgBox::Yes)
            return;
        break;
    }
    // The outcome is captured by copy, because after an upload this runs when the reference passed
    // in is long gone.
    const auto run_with = [this, dialog](const QString &node_conf_path) {
        const StepPtr step = make_step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_CONF_PATH, node_conf_path},
                                                                {StepParam::NEW_COLUMN_NAME, dialog.predicted_label_name},
                                                                {StepParam::COLUMN_LIST, dialog.selected_features}});
        _page.wsm->add_sys_log_success(step->get_friendly_name());
        _page._run_step(step);
    };
    // A model on the Cloud Worker is named by its worker path; one on this computer goes to the
    // worker first, so that the step never carries a path of this computer.
    if (dialog.model_path.startsWith(QLatin1String(CoreDef::NODE_HOME_PATH))) {
        run_with(dialog.model_path);
        return;
    }
    // A folder is refused like a missing file, before an upload job is made.
    if (!QFileInfo(dialog.model_path).isFile()) {
        _page.popup_error(QStringLiteral("The model %1 cannot be found on this computer.").arg(dialog.model_path), {},
                    QStringLiteral("Model error"));
        return;
    }
    auto *upload = new UploadModelThread(&_page, _page.wsm, dialog.model_path, {}, {},
                                         QStringLiteral("Could not upload the model to the Cloud Worker"));
    upload->on_finished = [this, run_with] {
        UploadModelThread *finished = upload_model_thread;
        // Comes before the tests, so that the page is usable again however the upload ended, and
        // before the prediction step is run.
        _page.set_ready(true);
        if (!finished)
            return;
        if (!finished->op_result.success) {
            _page.notify_thread_result(finished);
            return;
        }
        // The step gets the path the model has on the worker after the upload, not the local one.
        run_with(finished->node_conf_path);
    };
    // Stored before start(), since the callback above reads the job from this member.
    upload_model_thread = _page.own_thread(upload, QStringLiteral("upload_model_thread"));
    _page.set_ready(false);
    upload->start();
}

// Opens the list of models rather than one run. The worker is tested here because its name goes
// into the titles.
void ModelCommands::_open_mlflow_ui()
{
    if (!_page.node) {
        _page.popup_error(QStringLiteral("A Cloud Worker is needed for this feature."));
        return;
    }
    _page.appstatus.signal_registry->on_open_ext_svc_web_page(QStringLiteral("mlflow"), _page.node, _page.node->name + QStringLiteral(" MLflow"),
                                                 QStringLiteral("/#/models"), QStringLiteral("MLflow UI on ") + _page.node->name);
}
