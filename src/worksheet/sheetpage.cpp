#include "sheetpage.h"

#include "columnview.h"
#include "sheetrules.h"
#include "workerlink.h"

#include "gridmodel.h"

#include "foundation/appsession.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/jobcontrol.h"
#include "common/commonwidgets_statusbar.h"
#include "common/commonwidgets_thread.h"
#include "platformbase/iconbank.h"
#include "shellwidgets/notifier.h"

#include "zelvorantcore/base/confined_file.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_node.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// ---------------------------------------------------------------------------------------------
// The page object

static bool is_local_or_in_memory(const ConnConf &conn_conf)
{
    return dynamic_cast<const LocalFileConnConf *>(&conn_conf) || dynamic_cast<const InMemoryConnConf *>(&conn_conf);
}

WSTab::WSTab(int tab_id_, const QString &tab_name_, ConnConfPtr conn_conf_, std::shared_ptr<CloudNode> node_,
             EngConfPtr node_eng_conf_, SamplingSettingsPtr sampling_settings_, TabState state_)
    : Tab(tab_id_, tab_name_, {}, state_), conn_conf(std::move(conn_conf_)), node(std::move(node_)),
      node_eng_conf(std::move(node_eng_conf_))
{
    if (!conn_conf)
        throw ZLVError(QStringLiteral("ConnConf is mandatory while creating a WSTab"));
    if (!is_local_or_in_memory(*conn_conf) && !node)
        throw ZLVError(QStringLiteral("Cloud Worker is mandatory while creating a WSTab if ConnConf is not "
                                      "LocalFileConnConf or InMemoryConnConf"));

    // A worksheet file opened from disk is saved back in place; other files go through Save As.
    // An autosave (an unsaved page's, or one a crashed run left and the user took back)
    // is not one: saving into it would hide the work again. The page saves where the worksheet
    // it stands for lies, if it stands for a saved one.
    if (auto local_file = std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf);
        local_file && local_file->file_path.endsWith(QLatin1String(CoreDef::APP_FILE_TYPE), Qt::CaseSensitive)) {
        if (sheetrules::is_autosave_file(local_file->file_path, CoreDef::AUTOSAVE_PATH())
            || app_session_glbl().was_offered(local_file->file_path)) {
            _recovered_autosave = local_file->file_path;
            // Offered again should this run end before the page has its own autosave.
            app_session_glbl().note_autosave(_recovered_autosave);
            if (const QString worksheet = worksheet_of_autosave(_recovered_autosave); !worksheet.isEmpty())
                save_conn_conf = std::make_shared<LocalFileConnConf>(worksheet);
        } else {
            save_conn_conf = local_file;
        }
    }

    wsm = std::make_shared<WorksheetManager>(node, std::move(sampling_settings_));
    wsm->tab_name = tab_name_;
}

WSTab::~WSTab()
{
    // Nothing the widgets do while they are torn down may reach this page any more.
    if (QTableView *view = table_view()) {
        _disconnect_table_view(view);
        view->setModel(nullptr);
    }
    gridmodel.reset();
}

void WSTab::register_page_maker()
{
    page_factory_glbl().register_page(PageKind::Worksheet, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<WSTab>(request.tab_id, request.tab_name, request.conn_conf, request.node,
                                  request.node_eng_conf, request.sampling_settings,
                                  request.state.value_or(TabState::UNKNOWN));
    });
}

std::shared_ptr<WorksheetManager> WSTab::page_wsm() const
{
    return wsm;
}

void WSTab::on_load_finished_connect(std::function<void(bool success)> handler)
{
    if (handler)
        _load_finished_handlers.push_back(std::move(handler));
}

void WSTab::set_tab_name(const QString &new_tab_name)
{
    // An unsaved page's autosave is named after the page: it moves with the name, so the page
    // keeps its unsaved marker and closing it still finds the file.
    const QString old_autosave = save_conn_conf ? QString() : _get_autosave_path();
    Tab::set_tab_name(new_tab_name);
    // The worksheet knows the page by its name in full where the tab shows it shortened.
    if (wsm)
        wsm->tab_name = full_tab_name() != tab_name() ? full_tab_name() : new_tab_name;
    if (!old_autosave.isEmpty() && QFileInfo::exists(old_autosave)) {
        const QString new_autosave = _get_autosave_path();
        // A file already at the new path is not this page's (a crashed run's work, say):
        // it stays, and the page's own file stays under its old name.
        if (new_autosave != old_autosave) {
            if (!QFile::rename(old_autosave, new_autosave))
                logger.warning(QStringLiteral("Could not move the autosave ") + old_autosave + QStringLiteral(" to ")
                               + new_autosave);
        }
    }
}

void WSTab::set_full_tab_name(const QString &full_name)
{
    Tab::set_full_tab_name(full_name);
    // Other pages (the join) and the worksheet file know the page by its name in full.
    if (wsm && full_tab_name() != tab_name())
        wsm->tab_name = full_tab_name();
}

QIcon WSTab::icon() const
{
    return icons.table_mini_icon;
}

SamplingSettingsPtr WSTab::sampling_settings() const
{
    if (!wsm || !wsm->ws)
        return {};
    return wsm->ws->sampling_settings;
}

bool WSTab::has_changes()
{
    if (!QFileInfo::exists(_get_autosave_path()))
        return false;
    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
    return df && !df->is_empty();
}

void WSTab::ws_changed()
{
    // A late job callback must not write an autosave that closing the page has just removed.
    if (state() == TabState::DELETED)
        return;
    _auto_save_ws();
    _reset_tab_name_with_edited_info();
    _refresh_activity_pane(ColabTask::VIEW_ALL);
}

void WSTab::_on_comment_entry()
{
    ws_changed();
}

void WSTab::_reset_tab_name_with_edited_info()
{
    _update_tab_text(has_changes() ? tab_name() + QStringLiteral(" *") : tab_name());
}

// ---------------------------------------------------------------------------------------------
// Loading and readiness

bool WSTab::open(const QVariantMap &open_dict)
{
    if (open_dict.contains(QStringLiteral("initial_steps"))) {
        const QVariant value = open_dict.value(QStringLiteral("initial_steps"));
        if (!value.isValid() || value.isNull()) {
            initial_steps.reset();
        } else if (value.canConvert<StepList>()) {
            initial_steps = value.value<StepList>();
        } else {
            StepList steps;
            for (const QVariant &item : value.toList())
                steps << item.value<StepPtr>();
            initial_steps = steps;
        }
    }
    if (open_dict.contains(QStringLiteral("replacing_current_tab_id"))) {
        const QVariant value = open_dict.value(QStringLiteral("replacing_current_tab_id"));
        if (value.isValid() && !value.isNull())
            replacing_current_tab_id = value.toInt();
        else
            replacing_current_tab_id.reset();
    }
    if (open_dict.contains(QStringLiteral("replicate")))
        replicate = open_dict.value(QStringLiteral("replicate")).toBool();
    load();
    return true;
}

void WSTab::load()
{
    set_state(TabState::LOADING);
    load_thread = _create_load_thread();
    set_ready(false);
    // A read on a Cloud Worker's DASK engine goes over all the data: the page shows how far it
    // got and offers Cancel, as for a step. Its connection is made here, so that the looks at
    // the run go the same way as the read.
    const bool partitioned = node_eng_conf && (node_eng_conf->eng_type == ZLVEng::DASK
                                               || node_eng_conf->eng_type == ZLVEng::RAPIDS_DASK);
    if (wsm && wsm->node && partitioned)
        wsm->open_webs_client();
    load_thread->start();
    // Once the page's widgets are there: a page is opened before its manager shows it.
    if (wsm && wsm->node && partitioned)
        QTimer::singleShot(0, this, [this] {
            if (_worker_load_running())
                _follow_worker_run();
        });
    busy_notification_thread = _create_busy_notification_thread();
    busy_notification_thread->start();
}

void WSTab::_busy_notification_check()
{
    // A load that has failed by now shows its error panel, not the busy notice.
    if (state() != TabState::READY && state() != TabState::ERROR && load_thread && busy_notification_thread)
        show_tab_is_busy_msg(busy_notification_thread->success_msg);
}

void WSTab::_load_finished()
{
    ZLVThread *job = load_thread;
    const bool success = job && job->op_result.success;
    // A worksheet file whose recipe waits for consent to run its code did load: its data is
    // there, and the code runs once the user agrees.
    const bool waits_for_consent = wsm && wsm->ws && has_untrusted_code_step(wsm->ws->step_list)
                                   && wsm->ws->df.get() && !wsm->ws->df.get()->is_empty();
    bool loaded = success || waits_for_consent;
    OPResult outcome = job ? job->op_result : OPResult();
    // A table of columns without rows (a CSV file of its header alone) is shown too.
    const bool has_columns = loaded && wsm->ws && wsm->ws->df.get() && wsm->ws->df.get()->column_count() > 0;
    std::exception_ptr error;
    if (has_columns) {
        try {
            if (!_show_loaded_data()) {
                loaded = false;
                outcome = APIManager::not_enough_memory(GetDFRequest::type());
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Cancelled by the user: said as such, not as the engine's failure.
    if (!loaded && wsm && wsm->node && worker_link().worker_run_cancelling)
        outcome = OPResult::fail(QStringLiteral("The read on the Cloud Worker was cancelled. Open the data again to work "
                                                "on it."),
                                 outcome.full_text());
    // The worker stopped (or was restarted) during the read: what it had read went with it.
    if (!loaded && wsm && wsm->node && APIManager::is_webs_error(outcome)
        && outcome.error_code != APIManager::NO_MEMORY_ERROR_CODE)
        outcome = OPResult::fail(QStringLiteral("The Cloud Worker \"%1\" stopped while it read this worksheet's data, and "
                                                "it no longer holds the worksheet. Open the data again once the worker "
                                                "runs (Resume on the Cloud page).")
                                     .arg(wsm->node->name),
                                 outcome.full_text(), outcome.error_code);
    if (!loaded) {
        // The page explains itself before the error box opens over it.
        hide_tab_is_busy_msg();
        set_state(TabState::ERROR);
        _show_load_error(outcome);
    }
    try {
        if (job && (!waits_for_consent || !loaded))
            notify_op_result(outcome);
        // A grid that failed otherwise takes the page no further.
        if (error)
            std::rethrow_exception(error);
        if (loaded) {
            bool took_over = true;
            if (has_columns && !_check_untrusted_code(!success))
                took_over = _run_initial_step_list();
            _check_to_load_from_original_source();
            if (!_replace_wait)
                _send_replace_finished_signal(took_over);
            _start_refresh_node_memory_stat_thread();
            worker_link().heart_beat_on = true;
            _start_node_heart_beat_thread();
        }
    } catch (...) {
        if (!error)
            error = std::current_exception();
    }
    // Initial steps still running keep the page busy until their own job has finished. A page
    // whose load failed stays in its error state: there is no worksheet to run commands on.
    if (loaded && !_is_step_running())
        set_ready(true);
    if (loaded)
        _take_over_recovered_autosave();
    hide_tab_is_busy_msg();
    load_thread = nullptr;
    reset_toolbar_actions();
    const std::vector<std::function<void(bool)>> handlers = std::exchange(_load_finished_handlers, {});
    for (const std::function<void(bool)> &handler : handlers)
        handler(loaded);
    // A page meant to take another's place that could not load leaves that page where it was,
    // under its name; its error box said why. Last: the hand-over deletes this page.
    if (!loaded && replacing_current_tab_id)
        _send_replace_finished_signal(false);
    if (error)
        std::rethrow_exception(error);
}

void WSTab::_take_over_recovered_autosave()
{
    if (_recovered_autosave.isEmpty())
        return;
    const QString recovered = std::exchange(_recovered_autosave, {});
    _auto_save_ws();
    _reset_tab_name_with_edited_info();
    const QString own = _get_autosave_path();
    // The old file goes only once the page's own one holds the work.
    if (QFileInfo(own).absoluteFilePath() != QFileInfo(recovered).absoluteFilePath() && QFileInfo::exists(own)
        && QFileInfo(own).size() > 0)
        QFile::remove(recovered);
}

bool WSTab::_run_initial_step_list()
{
    if (!initial_steps || initial_steps->isEmpty())
        return true;
    const StepList steps = *initial_steps;
    // The page that asked for this one asks before code goes to a worker; steps that reach here
    // without that consent stay with it, unsent, and it stays in place.
    if (wsm->node) {
        if (const std::optional<OPResult> refused = WorksheetManager::code_refusal(steps)) {
            initial_steps.reset();
            popup_error(QStringLiteral("The worksheet stays where it was. ") + refused->msg,
                        refused->details, QStringLiteral("Code not allowed"), {}, true);
            return false;
        }
    }
    if (replacing_current_tab_id) {
        const SamplingSettingsPtr settings = sampling_settings();
        const sheetrules::StepRunPlan plan = sheetrules::plan_step_run(
            bool(wsm->node), settings && settings->run_steps_only_on_cloud, wsm->has_node_only_step(steps));
        _replace_wait = ReplaceWait{.local = plan == sheetrules::StepRunPlan::LOCAL_ONLY
                                             || plan == sheetrules::StepRunPlan::LOCAL_AND_NODE,
                                    .node = plan == sheetrules::StepRunPlan::NODE_ONLY
                                            || plan == sheetrules::StepRunPlan::LOCAL_AND_NODE};
    }
    try {
        _run_step_list(steps, {.reset_steps = true, .on_outcome = [this](bool succeeded) {
                                   if (_replace_wait && _replace_wait->local) {
                                       _replace_wait->local = false;
                                       _replace_wait->succeeded = _replace_wait->succeeded && succeeded;
                                   }
                               }});
    } catch (...) {
        _replace_wait.reset();
        initial_steps.reset();
        throw;
    }
    initial_steps.reset();
    if (_replace_wait && !_replace_wait->local && !_replace_wait->node) {
        // Nothing runs (a refused run): the page stays where it was.
        _replace_wait.reset();
        return false;
    }
    return true;
}

void WSTab::_finish_replace_wait()
{
    if (!_replace_wait || _replace_wait->local || _replace_wait->node)
        return;
    const bool succeeded = _replace_wait->succeeded;
    _replace_wait.reset();
    if (!succeeded)
        logger.warning(QStringLiteral("The initial steps of the new page failed; the page it would replace stays."));
    // Last: a failed hand-over deletes this page.
    _send_replace_finished_signal(succeeded);
}

void WSTab::_send_replace_finished_signal(bool success)
{
    if (!replacing_current_tab_id)
        return;
    const int replaced_tab_id = *replacing_current_tab_id;
    const bool replica = replicate;
    replacing_current_tab_id.reset();
    replicate = false;
    // Taken before the hand-over, which deletes the page that moved.
    bool moved_here = false;
    if (success && !replica)
        moved_here = _take_move_back(replaced_tab_id);
    else
        _drop_move_under_way(replaced_tab_id);
    appstatus.signal_registry->on_replace_sheetpage_finished(replaced_tab_id, tab_id, success, replica);
    // Said once the page has the moved one's name.
    if (moved_here && state() != TabState::DELETED)
        worker_link()._say_moved_to_this_computer();
}

bool WSTab::ready() const
{
    return state() == TabState::READY;
}

void WSTab::set_ready(bool is_ready)
{
    set_state(is_ready ? TabState::READY : TabState::PROCESSING);
    const bool enabled = ready();
    set_actions_enabled(enabled, QStringList{CLOUD_WORKER_CONFIG, ACTIVITY});
    if (ui) {
        ui->action_filter_hist_show_low->setEnabled(enabled);
        ui->action_filter_hist_show_high->setEnabled(enabled);
    }
    _update_undo_redo_actions();
}

bool WSTab::_ws_ready_check()
{
    if (state() == TabState::READY)
        return true;
    if (state() == TabState::ERROR) {
        popup_error(QStringLiteral("The worksheet's data could not be loaded, so this command cannot run.\n\n"
                                   "Please close this worksheet and open its data source again."),
                    {}, QStringLiteral("Worksheet not loaded"), {}, true);
        return false;
    }
    popup_error(QStringLiteral("Worksheet is busy.."), {}, QStringLiteral("Busy"), {}, true);
    return false;
}

// The folder of autosaves, made when missing (one level), closed to other users.
static QString autosave_folder()
{
    const QString folder = CoreDef::AUTOSAVE_PATH();
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno == EEXIST) {
        // One an older version made as the umask let it.
        struct stat st;
        if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
            && (st.st_mode & (S_IWGRP | S_IWOTH)))
            ::chmod(native.constData(), st.st_mode & 0700);
    }
    return folder;
}

QString WSTab::_get_autosave_path()
{
    const QString key = app_session_glbl().page_autosave_key(tab_id);
    if (save_conn_conf) {
        const QString beside = sheetrules::autosave_path(save_conn_conf->file_path, tab_name(),
                                                         core_conf.current_username(), {}, key);
        // Beside a worksheet in a folder others write to, anyone could read the name and place a
        // link or a file under the next one: the autosave lies with the unsaved pages' then.
        if (!others_may_write(QFileInfo(save_conn_conf->file_path).absolutePath()))
            return beside;
        return QDir::toNativeSeparators(QDir(autosave_folder()).filePath(QFileInfo(beside).fileName()));
    }
    return sheetrules::autosave_path({}, tab_name(), core_conf.current_username(), autosave_folder(), key);
}

void WSTab::_auto_save_ws()
{
    try {
        const QString path = _get_autosave_path();
        // As private as the worksheet it stands for; an unsaved page's is its user's alone.
        int mode = 0600;
        struct stat worksheet;
        if (save_conn_conf && ::stat(QFile::encodeName(save_conn_conf->file_path).constData(), &worksheet) == 0
            && S_ISREG(worksheet.st_mode))
            mode = int(worksheet.st_mode & 0666);
        make_or_touch_own_file(path, mode);
#ifdef Q_OS_WIN
        SetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_ATTRIBUTE_HIDDEN);
#endif
        wsm->save_ws_simple(LocalFileConnConf(path), false,
                            save_conn_conf ? QFileInfo(save_conn_conf->file_path).absoluteFilePath() : QString());
        app_session_glbl().note_autosave(path);
    } catch (...) {
        logger.error(QStringLiteral("Could not auto save worksheet"), true);
        QString reason;
        try {
            throw;
        } catch (const ZLVError &e) {
            reason = e.message();
        } catch (const std::exception &e) {
            reason = QString::fromLocal8Bit(e.what());
        } catch (...) {
        }
        // The user's unsaved work is not kept: the page must say so, not only the log.
        show_status_bar_warning(QStringLiteral("The unsaved work of %1 could not be kept in an autosave: %2")
                                    .arg(tab_name(), reason),
                                {}, false);
    }
}

// ---------------------------------------------------------------------------------------------
// Widgets and the busy label

void WSTab::_create_widgets()
{
    ui = new WSTabUI(tab_widget, tab_id, [this] { _on_comment_entry(); });
    _connect_table_view(ui->table_view);
}

// A page slot for a grid signal: what it throws goes to the exception hook instead of unwinding
// through Qt.
template <typename... Args>
static auto guarded_slot(WSTab *page, void (WSTab::*slot)(Args...), const char *context)
{
    return [page, slot, context](Args... args) { run_guarded(context, [&] { (page->*slot)(args...); }); };
}

void WSTab::_connect_table_view(QTableView *view)
{
    QHeaderView *header = view->horizontalHeader();
    connect(header, &QHeaderView::sectionPressed, this,
            guarded_slot(this, &WSTab::_on_table_section_pressed, "a press on the grid's header"));
    connect(header, &QHeaderView::sectionClicked, this,
            guarded_slot(this, &WSTab::_on_table_section_clicked, "a click on the grid's header"));
    connect(header, &QHeaderView::sectionEntered, this,
            guarded_slot(this, &WSTab::_on_table_section_entered, "a drag over the grid's header"));
    connect(header, &QWidget::customContextMenuRequested, this,
            guarded_slot(this, &WSTab::_on_table_section_right_clicked, "the grid header's menu"));
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this,
            guarded_slot(this, &WSTab::_on_table_vertical_scrolled, "scrolling the grid"));
    connect(view->verticalHeader(), &QHeaderView::sectionPressed, this,
            guarded_slot(this, &WSTab::_on_table_row_pressed, "a press on a row header"));
    connect(view, &QTableView::clicked, this, guarded_slot(this, &WSTab::_on_table_cell_clicked, "a click on a cell"));
    connect(view, &QWidget::customContextMenuRequested, this,
            guarded_slot(this, &WSTab::_on_table_cell_right_clicked, "a cell's menu"));
    // The header reports no release: a drag selection ends there.
    header->viewport()->installEventFilter(this);
    // Keys that select columns reach the page before the view moves its cursor.
    view->installEventFilter(this);
}

void WSTab::_disconnect_table_view(QTableView *view)
{
    view->disconnect(this);
    view->horizontalHeader()->disconnect(this);
    view->horizontalHeader()->viewport()->removeEventFilter(this);
    view->removeEventFilter(this);
    view->verticalHeader()->disconnect(this);
    view->verticalScrollBar()->disconnect(this);
}

bool WSTab::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease && ui && ui->table_view &&
        watched == ui->table_view->horizontalHeader()->viewport()) {
        _on_table_section_released();
    }
    if (event->type() == QEvent::ToolTip && ui && ui->table_view &&
        watched == ui->table_view->horizontalHeader()->viewport()) {
        // The whole name of a column too narrow to show it.
        auto *help = static_cast<QHelpEvent *>(event);
        QHeaderView *header = ui->table_view->horizontalHeader();
        const int section = header->logicalIndexAt(help->pos());
        const QString text = section >= 0 && header->model()
                                 ? header->model()->headerData(section, Qt::Horizontal).toString()
                                 : QString();
        if (!text.isEmpty() && header->sectionSize(section) < header->sectionSizeHint(section))
            QToolTip::showText(help->globalPos(), text, header->viewport());
        else
            QToolTip::hideText();
        return true;
    }
    if (event->type() == QEvent::KeyPress && ui && watched == ui->table_view) {
        bool taken = false;
        run_guarded("a key on the grid",
                    [&] { taken = column_view()._on_table_key_pressed(static_cast<QKeyEvent *>(event)); });
        if (taken)
            return true;
    }
    return Tab::eventFilter(watched, event);
}

QTableView *WSTab::table_view() const
{
    return ui ? ui->table_view : nullptr;
}

void WSTab::show_tab_is_busy_msg(const QString &busy_msg)
{
    ui->tab_is_busy_label->setText(busy_msg);
    ui->tab_is_busy_label->setVisible(true);
    ui->table_view->setVisible(false);
}

void WSTab::_show_load_error(const OPResult &result)
{
    if (!ui || !ui->left_section_widget || !ui->left_section_widget->layout())
        return;
    auto *panel = new QWidget(ui->left_section_widget);
    panel->setObjectName(QStringLiteral("load_error_panel"));
    auto *layout = new QVBoxLayout(panel);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(12);

    auto *title = new QLabel(QStringLiteral("This worksheet has no data: its data could not be loaded."), panel);
    QFont title_font = title->font();
    title_font.setPointSizeF(title_font.pointSizeF() * 1.3);
    title_font.setBold(true);
    title->setFont(title_font);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);

    // The message only: the error box and the activity log keep the details.
    const QString reason = result.msg.isEmpty() ? QStringLiteral("The reason was not reported.") : result.msg;
    auto *reason_label = new QLabel(reason, panel);
    reason_label->setObjectName(QStringLiteral("load_error_reason"));
    reason_label->setAlignment(Qt::AlignCenter);
    reason_label->setWordWrap(true);
    reason_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reason_label->setMinimumWidth(480);
    reason_label->setMaximumWidth(720);
    title->setMaximumWidth(720);

    auto *close_button = new QPushButton(QStringLiteral("Close Worksheet"), panel);
    close_button->setObjectName(QStringLiteral("load_error_close_button"));
    connect(close_button, &QPushButton::clicked, this, [this] {
        try {
            appstatus.signal_registry->on_remove_tab(tab_id);
        } catch (...) {
            handle_uncaught_exception(QStringLiteral("closing a worksheet that did not load"));
        }
    });

    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(reason_label, 0, Qt::AlignHCenter);
    // A sample too big for this computer's memory: a smaller one is the way on.
    if (node && result.error_code == APIManager::NO_MEMORY_ERROR_CODE) {
        auto *sampling_button = new QPushButton(QStringLiteral("Change Sampling"), panel);
        sampling_button->setObjectName(QStringLiteral("load_error_sampling_button"));
        sampling_button->setToolTip(QStringLiteral("Read a smaller sample: Top or Random with fewer rows"));
        connect(sampling_button, &QPushButton::clicked, this, [this] {
            try {
                start_cloud_worker_config_task(CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS);
            } catch (...) {
                handle_uncaught_exception(QStringLiteral("choosing a smaller sample"));
            }
        });
        layout->addWidget(sampling_button, 0, Qt::AlignHCenter);
    }
    layout->addWidget(close_button, 0, Qt::AlignHCenter);
    ui->table_view->setVisible(false);
    // In the grid's place, taking its room.
    if (auto *section = qobject_cast<QVBoxLayout *>(ui->left_section_widget->layout()))
        section->insertWidget(section->indexOf(ui->table_view) + 1, panel, 1);
    else
        ui->left_section_widget->layout()->addWidget(panel);
}

void WSTab::hide_tab_is_busy_msg()
{
    ui->tab_is_busy_label->setText(QString());
    ui->tab_is_busy_label->setVisible(false);
    ui->table_view->setVisible(true);
}

bool WSTab::_show_loaded_data()
{
    try {
        _update_data_tab_with_loaded_data();
        if (APIManager::sample_stage_check)
            APIManager::sample_stage_check(APIManager::SampleStage::SHOWN, wsm->ws->df.get());
        return true;
    } catch (const std::bad_alloc &) {
    }
    // The grid and the worksheet let go of the frame, and its memory with them.
    if (QTableView *view = table_view()) {
        QItemSelectionModel *old_selection_model = view->selectionModel();
        view->setModel(nullptr);
        if (old_selection_model && old_selection_model != view->selectionModel())
            delete old_selection_model;
    }
    gridmodel.reset();
    wsm->delete_();
    give_back_freed_memory();
    logger.warning(QStringLiteral("The sample does not fit in memory to be shown"));
    return false;
}

void WSTab::_update_data_tab_with_loaded_data()
{
    _update_tab();
    fit_column_widths();
    set_state(TabState::READY);
    clear_selection();
    _announce_counted_source_rows();
}

void WSTab::_update_tab()
{
    std::exception_ptr error;
    try {
        wsm->refresh_col_view_stat();
        _update_gridmodel();
        restore_column_widths();
        _show_shape();
        _show_new_columns(_grid_column_names);
        _grid_column_names.clear();
        for (const ColViewStat &record : wsm->ws->col_view_stat_list)
            _grid_column_names << record.col_name;
        const int restored = select_previously_selected_columns();
        if (restored >= 1)
            _handle_column_selection();
        if (restored == 1)
            display_col_stats();
    } catch (...) {
        error = std::current_exception();
    }
    set_state(TabState::READY);
    _update_undo_redo_actions();
    if (error)
        std::rethrow_exception(error);
}

void WSTab::_show_new_columns(const QStringList &before)
{
    QTableView *view = table_view();
    if (!view || !view->model() || before.isEmpty())
        return;
    // The leftmost column a step added, unless the step replaced every column (a group-by).
    int first_new = -1;
    bool any_kept = false;
    for (const ColViewStat &record : wsm->ws->col_view_stat_list) {
        if (before.contains(record.col_name))
            any_kept = true;
        else if (!record.is_hidden && (first_new < 0 || record.view_index < first_new))
            first_new = record.view_index;
    }
    if (!any_kept || first_new < 0)
        return;
    // Once the view has laid out the new model: until then its scroll range is that of none.
    QTimer::singleShot(0, view, [view, first_new] {
        if (!view->model() || first_new >= view->model()->columnCount())
            return;
        const int top_row = std::max(0, view->rowAt(0));
        view->scrollTo(view->model()->index(top_row, first_new), QAbstractItemView::EnsureVisible);
    });
}

// ---------------------------------------------------------------------------------------------
// Grid model and column widths

void WSTab::_update_gridmodel()
{
    QTableView *view = table_view();
    std::unique_ptr<ZLVTM> old_model = std::move(gridmodel);
    try {
        gridmodel = std::make_unique<ZLVTM>(wsm->ws);
    } catch (...) {
        // The view must not keep reading a model that is going away.
        if (view)
            view->setModel(nullptr);
        throw;
    }
    if (view) {
        QItemSelectionModel *old_selection_model = view->selectionModel();
        view->setModel(gridmodel.get());
        if (old_selection_model && old_selection_model != view->selectionModel())
            delete old_selection_model;
    }
    // The view has let go of the old model.
    old_model.reset();
    if (view)
        view->selectionModel()->clear();
    clear_selection();
    refresh_model_view();
}

void WSTab::refresh_model_view()
{
    QTableView *view = table_view();
    auto *model = view ? qobject_cast<ZLVTM *>(view->model()) : nullptr;
    if (!model)
        throw ZLVError(QStringLiteral("The grid has no model."));
    model->beginResetModel();
    model->endResetModel();
}

std::vector<ColViewStat> *WSTab::_col_view_stat_list() const
{
    if (!wsm || !wsm->ws)
        return nullptr;
    return &wsm->ws->col_view_stat_list;
}

// ---------------------------------------------------------------------------------------------
// Closing

void WSTab::_stop_jobs()
{
    for (ZLVThread *job : owned_threads()) {
        thread_manager.interrupt_thread(job);
        job->requestInterruption();
    }
    // A load or step run in progress stops at its next check instead of finishing its work.
    if (wsm)
        wsm->interrupt();
}

void WSTab::delete_page()
{
    worker_link().heart_beat_on = false;
    // The page manager has set DELETED already; a page whose open() failed has not.
    set_state(TabState::DELETED);
    _drop_move_under_way(tab_id);
    // Stop the page's own jobs before anything else: none of them may report back, rebuild
    // the grid or write an autosave from here on.
    _stop_jobs();

    if (!_clean_up_done) {
        if (!clean_up_thread)
            clean_up_thread = _create_clean_up_thread();
        if (!clean_up_thread) {
            _on_clean_up_thread_finished();
        } else if (!clean_up_thread->isRunning() && !_clean_up_started) {
            _clean_up_started = true;
            clean_up_thread->start();
        }
    }

    if (gridmodel)
        gridmodel->delete_();
    if (has_focus().value_or(false)) {
        if (ZLVStatusBar *bar = statusbar())
            bar->set_shape_text(QString());
    }

    if (ui) {
        if (QTableView *old_view = ui->table_view)
            _disconnect_table_view(old_view);
        // Whatever reaches the page's table view from now on reaches an empty one.
        ui->table_view = new QTableView(tab_widget);
        ui->table_view->setObjectName(QStringLiteral("table_view_deleted"));
        ui->table_view->setVisible(false);
    }

    const QString autosave_path = _get_autosave_path();
    if (QFileInfo::exists(autosave_path))
        QFile::remove(autosave_path);

    clear_col_stats_cache();
}

void WSTab::_on_clean_up_thread_finished()
{
    if (_clean_up_done)
        return;
    _clean_up_done = true;
    const OPResult result = clean_up_thread ? clean_up_thread->op_result : OPResult::ok();
    _finish_clean_up(result, wsm, logger);
    Tab::delete_page();
    if (clean_up_thread)
        clean_up_thread->deleteLater();
}

void WSTab::_finish_clean_up(const OPResult &result, const std::shared_ptr<WorksheetManager> &wsm, Logger &logger)
{
    const WebsClientPtr client = wsm ? wsm->webs_client : nullptr;
    if (!result.success) {
        logger.warning(QStringLiteral("Could not clean up node after worksheet is closed. Msg: ") + result.msg);
        // The worker still holds the worksheet and its rows: the user learns it, and the
        // process stays among this client's, which the quit ends.
        const QString worker = client && client->node ? client->node->name : QString();
        notifier_glbl().show_status_bar_warning(
            QStringLiteral("The Cloud Worker \"%1\" could not free the closed worksheet %2; it is asked again when "
                           "you quit.")
                .arg(worker, wsm ? wsm->tab_name : QString()),
            result.full_text(), false);
    } else if (client && client->node) {
        cloud_manager_glbl().remove_worker_id(client->node, client->worker_id);
    }
    if (wsm && wsm->node)
        _refresh_node_system_stat(wsm->node);
    if (wsm)
        wsm->delete_();
}
