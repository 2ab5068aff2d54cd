// The main window's welcome page, its start-up tasks and the opening of documents.
#include "shell/mainframe.h"

#include "foundation/alertbox.h"
#include "foundation/appsession.h"
#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include "cloud/workerfleet.h"
#include "common/commonwidgets_containerimage.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDateTime>
#include <QDir>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWidget>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>

// Resources of a static library are registered by hand; outside any namespace.
static void init_mainframe_resources()
{
    // The macro declares a function and calls it, so inside a namespace it would refer to a name
    // that the generated resource code does not define, and the program would not link.
    Q_INIT_RESOURCE(mainframe);
}

namespace {

// Whole days from `since` to `now`, rounded down (a part of a day does not count).
qint64 whole_days_since(const QDateTime &since, const QDateTime &now)
{
    // A day is 86,400,000 ms: 36 hours divide to 1.5 and give 1. floor rounds towards minus
    // infinity, so a `since` one hour ahead of `now` gives -1 rather than 0, which keeps a date in
    // the future below any limit of zero or more.
    return qint64(std::floor(double(since.msecsTo(now)) / (24.0 * 3600.0 * 1000.0)));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Welcome page

void MainWin::prepare_welcome_screen()
{
    // A failure anywhere in this block ends in the catch below, which shows the documents' pages
    // instead, so a welcome page that cannot load does not leave the window without content.
    try {
        init_mainframe_resources();
        qml_view = new QQuickWidget(central_widget_welcome);
        qml_view->setObjectName(QStringLiteral("qml_view"));
        qml_view->setResizeMode(QQuickWidget::SizeRootObjectToView);
        // The theme is part of the file name: an address ending in "Welcome" becomes
        // "WelcomeDark.qml" in dark mode and "Welcome.qml" otherwise, so both files must exist
        // under that address.
        qml_view->setSource(QUrl(welcome_page_address +
                                 (is_dark_mode ? QStringLiteral("Dark") : QString()) + QStringLiteral(".qml")));
        central_widget_welcome_h_layout->addWidget(qml_view);
        // The root object is null when the page has errors, and also while a network source is
        // still loading. Reading it straight after setSource therefore relies on an address that
        // loads at once.
        QObject *root = qml_view->rootObject();
        if (!root) {
            QStringList errors;
            for (const QQmlError &error : qml_view->errors())
                errors << error.toString();
            throw ZLVError(QStringLiteral("The welcome page did not load. ") + errors.join(QLatin1Char('\n')));
        }
        const QMetaObject *root_meta = root->metaObject();
        // Slots are looked up by their text signature, so renaming one, or declaring it as a plain
        // method, still compiles but leaves an invalid QMetaMethod here and a connection that
        // fails at run time.
        const QMetaMethod on_title_slot = staticMetaObject.method(staticMetaObject.indexOfSlot("_qml_on_title()"));
        const QMetaMethod on_explore_slot =
            staticMetaObject.method(staticMetaObject.indexOfSlot("_qml_on_explore()"));
        // Five of the page's signals lead to the same slot; the title alone has its own.
        // Signatures must be in Qt's normalized form, without spaces or argument names, to be
        // found by indexOfSignal.
        const QList<std::pair<const char *, QMetaMethod>> routes = {
            {"onTitle()", on_title_slot},     {"onExplore()", on_explore_slot}, {"onAnalyze()", on_explore_slot},
            {"onPrepare()", on_explore_slot}, {"onModel()", on_explore_slot},   {"onPredict()", on_explore_slot},
        };
        for (const auto &[signature, slot] : routes) {
            const int index = root_meta->indexOfSignal(signature);
            // A page that lacks one of these signals is accepted, and that route is left out.
            if (index >= 0)
                connect(root, root_meta->method(index), this, slot);
        }
        // A document named at start-up is what the user wants to see: the welcome page then
        // waits for its command.
        const bool show_welcome = !_has_startup_documents();
        // Hiding the welcome page also schedules the start-up tasks, which open the named
        // documents and report the missing ones. Showing it schedules nothing, which is why the
        // missing files get a timer of their own below.
        toggle_welcome(show_welcome);
        // The welcome page waits for the user; a named file that is missing is said at once.
        if (show_welcome)
            QTimer::singleShot(300, this, [this] {
                run_guarded("start-up documents", [this] { _report_missing_startup_documents(); });
            });
        // Work a crashed run left is offered whichever page shows.
        QTimer::singleShot(300, this, [this] { run_guarded("recovering worksheets", [this] { _offer_recovery(); }); });
    } catch (...) {
        // Leaving the welcome page here still schedules the start-up tasks, so named documents
        // open even though the page failed. If the failure came after an earlier
        // toggle_welcome(false), _startup_documents_done keeps the tasks from running twice.
        logger.error(QStringLiteral("Could not view welcome screen"), true);
        toggle_welcome(false);
    }
}

void MainWin::_qml_on_title()
{
    // Qt does not support exceptions that leave a slot, so work started by a signal or a timer
    // goes through run_guarded, with a label that names the task.
    run_guarded("the welcome page's title", [] { _welcome_title(); });
}

void MainWin::_qml_on_explore()
{
    run_guarded("leaving the welcome page", [this] { _welcome_explore(); });
}

// Switches between the welcome page and the documents' pages. The tabs, toolbar and menu bar are
// hidden together with the documents' page, so that the welcome page stands alone in the window.
// Each call with false queues the start-up tasks again; their own flag makes the repeats harmless.
void MainWin::toggle_welcome(bool show_welcome)
{
    tab_holder->setVisible(!show_welcome);
    toolbar->setVisible(!show_welcome);
    menubar->setVisible(!show_welcome);
    if (show_welcome) {
        central_stacked_widget->setCurrentWidget(central_widget_welcome);
        return;
    }
    central_stacked_widget->setCurrentWidget(central_widget);
    QTimer::singleShot(300, this, [this] {
        run_guarded("start-up documents", [this] { _delayed_start_tasks_sync_blocking(); });
    });
}

void MainWin::_leave_welcome()
{
    // The test avoids a needless switch, and with it another queued round of start-up tasks, when
    // the documents' pages already show.
    if (central_stacked_widget->currentWidget() == central_widget_welcome)
        toggle_welcome(false);
}

void MainWin::_welcome_title()
{
    QDesktopServices::openUrl(QUrl(ZLVDocsPageUrl::HOME));
}

void MainWin::_welcome_explore()
{
    toggle_welcome(false);
}

// ---------------------------------------------------------------------------------------------
// Start-up tasks

void MainWin::_delayed_start_tasks_async_non_blocking()
{
    // The refresh runs on each call, whereas the image check depends on the local container
    // setting and on its own interval in days.
    workerfleet.refresh_primary_regions_and_their_nodes();
    if (core_conf.cloud__local_container_enabled())
        _check_for_newer_node_versions_async();
}

void MainWin::_delayed_start_tasks_sync_blocking()
{
    // Leaving the welcome page again must not open the documents a second time.
    if (_startup_documents_done)
        return;
    // Set before the work begins, because the boxes opened below run an event loop in which a
    // second queued timer can fire and enter this method again.
    _startup_documents_done = true;
    // The tutorial question comes second, so it does not appear before the questions and error
    // boxes that belong to the user's own files.
    _open_initial_files_startup_blocking();
    _ask_to_show_tutorial_startup_blocking();
}

// Builds one question for all the autosaves found, then opens each of them if the user agrees. The
// lists `lines` and `files` grow in step with `found`: the first is what the question shows, the
// second is its details text with the real paths.
void MainWin::_offer_recovery()
{
    const QStringList autosaves = app_session_glbl().take_recoverable_autosaves();
    if (autosaves.isEmpty())
        return;
    // What the user knows: the worksheets, by their names and saved files, not the hidden files
    // that hold their work.
    struct Recovered
    {
        // The path that is opened on recovery, even when the worksheet has a saved file of its
        // own.
        QString autosave;
        QString name;
        // Empty for a worksheet that has no saved file; this decides which of the two texts is
        // shown.
        QString worksheet;
    };
    QList<Recovered> found;
    const QString autosave_folder = QFileInfo(CoreDef::AUTOSAVE_PATH()).absoluteFilePath();
    QStringList lines;
    QStringList files;
    for (const QString &path : autosaves) {
        files << QDir::toNativeSeparators(path);
        // For a saved worksheet the name comes from its own file: "/home/u/sales.2024.x" is listed
        // as "sales.2024", since completeBaseName drops just the last suffix.
        Recovered r{path, {}, worksheet_of_autosave(path)};
        if (!r.worksheet.isEmpty()) {
            r.name = QFileInfo(r.worksheet).completeBaseName();
            lines << QStringLiteral("%1 (saved as %2)").arg(r.name, QDir::toNativeSeparators(r.worksheet));
        } else {
            // An unsaved worksheet's autosave carries its page's name, and is named after it
            // (and its run and page id).
            const QFileInfo info(path);
            try {
                // The manifest is the first choice for the name. An archive that cannot be read
                // leaves the name empty and falls through to the file name, so one damaged
                // autosave does not stop the others from being offered.
                r.name = read_worksheet_file_manifest(path).value(QStringLiteral("tab_name")).toString();
            } catch (const std::exception &) {
            }
            // The page name is taken out of the file name just for files that lie directly in the
            // autosave folder; a file from elsewhere need not follow that naming, so its whole
            // base name is used.
            if (r.name.isEmpty())
                r.name = info.absolutePath() == autosave_folder ? AppSession::page_name_of_autosave(info.completeBaseName())
                                                                : info.completeBaseName();
            lines << QStringLiteral("%1 (never saved)").arg(r.name);
        }
        found << r;
    }
    MsgBox alertbox(this);
    const auto reply = alertbox.question(
        QStringLiteral("Zelvorant AI did not close properly last time. The unsaved work of these worksheets was kept:"
                       "\n\n%1\n\nWould you like to open them?")
            .arg(lines.join(QLatin1Char('\n'))),
        {.details = QStringLiteral("Answering No keeps the autosave files where they are:\n") + files.join(QLatin1Char('\n')),
         .title = QStringLiteral("Recover worksheets"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes});
    if (reply != MsgBox::Yes)
        return;
    // The documents' pages must be in front before the worksheets open. This also queues the
    // start-up tasks if the welcome page was still showing.
    _leave_welcome();
    for (const Recovered &r : found)
        appstatus.signal_registry->on_open_sheetpage(r.autosave, r.name);
}

void MainWin::_ask_to_show_tutorial_startup_blocking()
{
    // An empty value means that the user has not opted out, and the question is asked. The date is
    // written below when the box is ticked, whichever button was pressed, so a plain No brings the
    // question back at the next start.
    const std::optional<QDateTime> last_opt_out = appsettings.last_check_dates__tutorial();
    const QDateTime now = QDateTime::currentDateTime();
    // The comparison includes the limit itself: with a limit of 10, an opt-out 10 days and 23
    // hours old still counts, and the question returns after 11 full days.
    if (last_opt_out && whole_days_since(*last_opt_out, now) <= AppDef::ASK_TO_SHOW_TUTORIALS_IN_DAYS)
        return;
    MsgBox alertbox(this);
    const auto reply = alertbox.question(
        QStringLiteral("Would you like to view a quick tutorial to learn how to use Zelvorant AI?\n"),
        {.title = QStringLiteral("Tutorial"),
         .additional_question = QStringLiteral("Do not ask again"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes,
         .custom_pixmap_resource = QStringLiteral(":/rc/img/other/tutorial.png")});
    if (reply == MsgBox::Yes)
        appstatus.signal_registry->on_open_tutorial(appsettings.help__development_mode());
    if (alertbox.additional_question_reply())
        appsettings.last_check_dates__tutorial(QDateTime::currentDateTime());
}

void MainWin::_check_for_newer_node_versions_async()
{
    const std::optional<QDateTime> last_check = appsettings.last_check_dates__node_version();
    const QDateTime now = QDateTime::currentDateTime();
    // Unlike the tutorial's test, this one excludes the limit: with a limit of 10, the check runs
    // again once 10 full days have passed.
    if (last_check && whole_days_since(*last_check, now) < AppDef::CHECK_NEW_NODE_VERSION_DAYS)
        return;
    // Stored before the job starts, so a check that fails or finds nothing also waits for the next
    // interval instead of running at each start.
    appsettings.last_check_dates__node_version(now);
    logger.debug(QStringLiteral("Checking for new Cloud Worker version"));
    auto *job = new GetAvailableContainerImageVersionsThread(this);
    // The finish step copies the answer out and frees the job; the question (an event loop)
    // comes after it, when neither the job nor its callback is in use any more.
    job->on_finished = [this, job] {
        const ContainerImageVersions versions = job->versions();
        job->deleteLater();
        // A job that is no longer the current one is freed, but its answer is dropped. The member
        // is compared by address and cleared right after, so it does not keep pointing at a job
        // due for deletion.
        if (_check_zlv_available_container_image_thread != job)
            return;
        _check_zlv_available_container_image_thread = nullptr;
        if (!versions.latest_possible_image_v)
            return;
        // The queued call runs from the event loop after this callback has returned. It holds its
        // own copy of the version text, because the job may be gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, newer = *versions.latest_possible_image_v] {
                run_guarded("the Cloud Worker version check",
                            [&] { _check_zlv_available_container_image_thread_finished(newer); });
            },
            Qt::QueuedConnection);
    };
    _check_zlv_available_container_image_thread = job;
    job->start();
}

void MainWin::_check_zlv_available_container_image_thread_finished(const std::optional<QString> &newer_version)
{
    if (!newer_version)
        return;
    MsgBox alertbox(this);
    const auto reply = alertbox.question(
        QStringLiteral("A newer Zelvorant AI Cloud Worker version ") + *newer_version +
            QStringLiteral(" is available and it is not compatible with your app version ") + AppDef::APP_VERSION +
            QStringLiteral("\n\nWould you like to open the download page to update your app?"),
        {.title = QStringLiteral("New version available"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes,
         .custom_pixmap_resource = QStringLiteral(":/rc/img/zelvorant_32_32.png")});
    if (reply == MsgBox::Yes)
        QDesktopServices::openUrl(QUrl(ZLVDocsPageUrl::DOWNLOAD));
}

// ---------------------------------------------------------------------------------------------
// Documents

std::optional<QString> MainWin::_read_archive_config(const QString &file_path)
{
    std::optional<QString> config;
    try {
        // Just UserError is turned into "no configuration" here; other exceptions pass on to the
        // caller.
        config = read_worksheet_file_config(file_path);
    } catch (const UserError &) {
        // Not a worksheet archive: it is opened as a document, whose page says what is wrong.
        return std::nullopt;
    }
    // Settings are a few lines; anything larger is no configuration of ours.
    if (config && config->size() > MAX_AUTO_CONFIG_CHARS) {
        log_manager_glbl().get_logger().warning(
            QStringLiteral("Ignored the configuration in %1: it is larger than %2 characters")
                .arg(file_path, QString::number(MAX_AUTO_CONFIG_CHARS)));
        return std::nullopt;
    }
    return config;
}

// Lists each setting as "[section] key = value", for the details of the question in
// _handle_auto_config. Text that does not parse still gives a sentence, not an error, so the user
// can go on to the settings dialog.
QString MainWin::auto_config_summary(const QString &auto_config)
{
    IniDoc doc;
    if (!doc.parse(auto_config))
        return QStringLiteral("The configuration cannot be read; the settings dialog will say why.");
    QStringList lines;
    QStringList accounts;
    for (const QString &section : doc.sections()) {
        for (const QString &key : doc.keys(section)) {
            // Masking comes first and both lists use the masked text, so the raw value of a
            // setting does not reach the message through either of them.
            const QString value = mask_setting_value(key, doc.value(section, key).value_or(QString()));
            if (is_account_key(key))
                accounts << value;
            lines << QStringLiteral("[%1] %2 = %3").arg(section, key, value);
        }
    }
    if (lines.isEmpty())
        return QStringLiteral("The configuration sets nothing.");
    QString summary = QStringLiteral("This configuration would set:\n") + lines.join(QLatin1Char('\n'));
    if (!accounts.isEmpty())
        summary += QStringLiteral("\n\nIt names the cloud account with access key ") +
                   accounts.join(QStringLiteral(", ")) + QStringLiteral(".");
    summary += QStringLiteral("\n\nNothing is saved until you confirm the settings dialog.");
    return summary;
}

// Returns true when the file held a configuration and the user was asked, whichever way they
// answered. Both callers then skip opening the file as a page. False means that the file is to be
// opened as usual.
bool MainWin::_handle_auto_config(const QString &file_path)
{
    // The suffix test is case-sensitive and spares other files, such as a large CSV, from being
    // read as an archive.
    if (!file_path.endsWith(QLatin1String(CoreDef::APP_FILE_TYPE)))
        return false;
    const std::optional<QString> auto_config = _read_archive_config(file_path);
    if (!auto_config)
        return false;
    MsgBox alertbox(this);
    const auto reply = alertbox.question(
        QStringLiteral("The file you are about to open contains some configuration, which can help you setup "
                       "quicker.\n\nWould you like to open app settings to view this configuration?"),
        {.details = auto_config_summary(*auto_config),
         .title = QStringLiteral("Add configuration?"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes});
    if (reply == MsgBox::Yes)
        appstatus.signal_registry->on_settings(*auto_config);
    return true;
}

void MainWin::_on_open()
{
    try {
        const QStringList file_paths = ModalSeam::get_open_file_names(
            this, QStringLiteral("Open File"), appstatus.last_used_folder,
            QStringLiteral("Data and Zelvorant AI files (*.csv *") + QLatin1String(CoreDef::APP_FILE_TYPE) +
                QStringLiteral(" *.xlsx *.json *.parquet *.tsv *.txt *.jsonl *.ndjson);;All files (*)"));
        // Chosen from the welcome page: the documents' pages show in front.
        if (!file_paths.isEmpty() && central_stacked_widget->currentWidget() == central_widget_welcome)
            toggle_welcome(false);
        // Files are handled in the order chosen. One that throws ends the loop, so the pages
        // opened before it stay open and the ones after it are not tried.
        for (const QString &file_path : file_paths) {
            if (_handle_auto_config(file_path))
                continue;
            appstatus.signal_registry->on_open_sheetpage(file_path);
        }
    } catch (...) {
        throw ZLVError(QStringLiteral("Couldn't open file: ") + exception_text());
    }
}

bool MainWin::_is_command_line_argument(const QString &path) const
{
    // Launchers may hand the same document over as typed and as a full path.
    const QString absolute_path = QFileInfo(path).absoluteFilePath();
    // The first test matches the text as typed. The second resolves relative paths against the
    // current folder: with "/data" as that folder, "a.csv" and "/data/a.csv" are the same
    // document.
    for (const QString &argument : command_line_arguments) {
        if (argument == path || (!argument.isEmpty() && QFileInfo(argument).absoluteFilePath() == absolute_path))
            return true;
    }
    return false;
}

QStringList MainWin::_startup_documents() const
{
    QStringList documents;
    // Entry 0 is the program itself, so the documents start at 1. Names given twice on the command
    // line stay twice in the list; just the open-file requests are compared with the arguments.
    for (qsizetype i = 1; i < command_line_arguments.size(); ++i)
        documents << command_line_arguments.at(i);
    for (const QString &file_path : qt_open_file_requests) {
        if (!_is_command_line_argument(file_path))
            documents << file_path;
    }
    return documents;
}

// Missing files and options do not count here: a start with nothing but a mistyped name still
// shows the welcome page, and the error box appears over it.
bool MainWin::_has_startup_documents() const
{
    const QStringList documents = _startup_documents();
    return std::any_of(documents.begin(), documents.end(), &MainWin::_is_openable_startup_document);
}

void MainWin::_open_initial_files_startup_blocking()
{
    // Files that cannot be opened are passed over in silence by _open_initial_file; the report
    // after the loop gathers the ones that do not exist.
    for (const QString &file_path : _startup_documents())
        _open_initial_file(file_path);
    _report_missing_startup_documents();
}

void MainWin::_report_missing_startup_documents()
{
    // Both the welcome page's timer and the start-up tasks lead here. The flag is set on entry,
    // even when nothing is missing, so the second path, or a call arriving while the box is open,
    // ends at once.
    if (std::exchange(_missing_documents_reported, true))
        return;
    QStringList missing;
    for (const QString &file_path : _startup_documents())
        if (_is_missing_startup_document(file_path))
            missing << QDir::toNativeSeparators(QFileInfo(file_path).absoluteFilePath());
    // One box for all of them: the user named them, so silence would look like they opened.
    if (!missing.isEmpty()) {
        MsgBox alertbox(this);
        alertbox.error(missing.size() == 1
                           ? QStringLiteral("The file %1 could not be opened: it does not exist.").arg(missing.first())
                           : QStringLiteral("These files could not be opened: they do not exist.\n\n%1")
                                 .arg(missing.join(QLatin1Char('\n'))),
                       {.title = QStringLiteral("File not found"), .user_error = true});
    }
}

namespace {

// A program, a library or the launcher's own marker: never a document of the user's.
bool is_ignored_startup_argument(const QString &file_path)
{
    static const QStringList ignored_suffixes = {QStringLiteral(".py"), QStringLiteral(".app"),
                                                 QStringLiteral(".so"), QStringLiteral(".dll"),
                                                 QStringLiteral(".exe")};
    // The final suffix of the last component; a name that starts with its only dot has none.
    const QString file_name = file_path.section(QLatin1Char('/'), -1);
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    // "/opt/run.py" gives ".py" and is ignored, "data.tar.gz" gives ".gz" and is kept. ".so" as a
    // whole name and "report." give no suffix. The comparison is case-sensitive.
    const QString suffix = dot > 0 && dot < file_name.size() - 1 ? file_name.mid(dot) : QString();
    if (ignored_suffixes.contains(suffix))
        return true;
    return file_path.endsWith(QLatin1String("start_app"));
}

} // namespace

// Existence is the last test, and it is also true for a folder. This and
// _is_missing_startup_document cannot both hold for one path, and an empty or ignored argument
// satisfies neither.
bool MainWin::_is_openable_startup_document(const QString &file_path)
{
    return !file_path.isEmpty() && !is_ignored_startup_argument(file_path) && QFileInfo::exists(file_path);
}

bool MainWin::_is_missing_startup_document(const QString &file_path)
{
    // An argument with a leading dash is taken for an option and not reported as missing. If a
    // file of that name does exist, the openable test above still accepts it.
    return !file_path.isEmpty() && !file_path.startsWith(QLatin1Char('-')) && !is_ignored_startup_argument(file_path)
           && !QFileInfo::exists(file_path);
}

void MainWin::_open_initial_file(const QString &file_path)
{
    if (!_is_openable_startup_document(file_path))
        return;
    // A file whose configuration was offered is not opened as a page as well.
    if (!_handle_auto_config(file_path))
        appstatus.signal_registry->on_open_sheetpage(file_path);
}
