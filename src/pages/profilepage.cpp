/*
 * Fetches a data profile from a Cloud Worker in a background job and shows it in a web page.
 * Opening the page starts the job, which polls the worker until the report has content, downloads
 * it and ends the worker. The finish handler then runs for the page, gives the report a readable
 * name and records it in profile_to_display. That member links the two halves: while it is empty
 * save() refuses, and afterwards it is both the file on show and the source that save() copies.
 */
#include "profilepage.h"

#include "foundation/alertbox.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "pageframe/pagedeck_factory.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_def_explorer.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include "zelvorantcore/base/os_helper.h"

#include <QSaveFile>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>

// The wait is turned from seconds into milliseconds here: a setting of 2 would give 2000. Both
// temp_dir and recheck_msec can still be changed between construction and start().
DownloadProfileThread::DownloadProfileThread(QObject *parent, std::shared_ptr<CloudNode> node,
                                             const QString &profile_uuid, const QString &tab_name,
                                             std::function<void()> on_finished, QString success_msg,
                                             QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      node(std::move(node)),
      api_manager(api_manager_glbl()),
      profile_uuid(profile_uuid),
      tab_name(tab_name),
      temp_dir(QDir::tempPath()),
      recheck_msec(AppDef::SLEEP_TO_RECHECK_PROFILE * 1000)
{
}

void DownloadProfileThread::_run()
{
    // The identifier names a file here and on the worker: nothing but a UUID's text passes.
    if (!CreateProfileRequest::is_valid_profile_uuid(profile_uuid))
        throw ZLVError(QStringLiteral("Not a profile identifier: %1").arg(profile_uuid));
    // Without a client there is no worker to end, so the early return below skips the cleanup. A
    // client that came with a failed result still gets its worker ended, but nothing is waited
    // for.
    WebsClientManager clients(node);
    const auto [webs_client, created] = clients.get_webs_client();
    op_result = created;
    if (!webs_client)
        return;
    // The client is captured as a copy under a new name because not every C++ standard lets a
    // lambda capture a structured binding. A worker that cannot be ended is only logged, so a
    // report already downloaded still counts as a success.
    const auto end_worker = [&, client = webs_client] {
        const OPResult killed = api_manager.kill_worker(client->node, client->worker_id, {});
        if (!killed.success)
            logger.warning(QStringLiteral("Could not end the profile's worker process: ") + killed.msg);
    };
    try {
        if (op_result.success) {
            const QString profile_file_name = profile_uuid + QStringLiteral(".html");
            const QString node_profile_path = CreateProfileRequest::profile_path(profile_uuid);
            // Keeps what stands before the last slash: "/a/b/x.html" gives "/a/b". The download
            // gets this folder along with the full path, and the report is then expected directly
            // in temp_dir.
            const QString node_profile_dir = node_profile_path.left(node_profile_path.lastIndexOf(QLatin1Char('/')));
            GetFileStatusRequest request;
            request.path = node_profile_path;
            bool found = false;
            int failed_answers = 0;
            while (!isInterruptionRequested()) {
                const auto response = api_manager.get_response(request, webs_client);
                if (!response->op_result.success) {
                    // Counts failures in a row, since a good answer sets the count back to 0. Four
                    // failures, one answer and four more failures go on waiting; the fifth failure
                    // in a row throws.
                    if (++failed_answers >= MAX_FAILED_STATUS_ANSWERS)
                        throw ZLVError(response->op_result.msg);
                    logger.warning(QStringLiteral("No status of the profile this time: ") + response->op_result.msg);
                } else {
                    failed_answers = 0;
                    // A file that exists but has no bytes yet is not taken as the report, so
                    // polling goes on until its size is above 0.
                    found = response->exists && !response->is_dir && response->size > 0;
                    if (found)
                        break;
                }
                // Waits in short steps so that closing the page ends the job soon.
                QDeadlineTimer wait(recheck_msec.load());
                // With 250 ms left the sleeps are about 100, 100 and 50 ms, so an interruption is
                // noticed within roughly a tenth of a second. The lower bound of 1 keeps the loop
                // from spinning when the remaining time rounds to 0.
                while (!wait.hasExpired() && !isInterruptionRequested())
                    QThread::msleep(std::clamp<qint64>(wait.remainingTime(), 1, 100));
            }
            // An interrupted wait arrives here with found still false. temp_file then stays empty
            // while op_result keeps the client's success, which is why the page tests both.
            if (found) {
                temp_file = QDir(temp_dir).filePath(profile_file_name);
                download_files(api_manager, {node_profile_path}, temp_dir, node_profile_dir, false, false,
                               webs_client);
                // The download must have left the report: never a success over a missing file.
                if (QFileInfo(temp_file).size() <= 0)
                    throw ZLVError(QStringLiteral("The profile was not downloaded to ") + temp_file);
                logger.debug(QStringLiteral("Profile ready in ") + temp_file);
            }
        }
    } catch (...) {
        // The worker has to be ended on the failing path too; the exception is then passed on so
        // that the run still counts as failed.
        end_worker();
        throw;
    }
    end_worker();
}

// The base gets no address, because the report's location is known only after the download;
// display_web_page supplies it then.
ProfileTab::ProfileTab(int tab_id, const QString &tab_name, std::shared_ptr<CloudNode> cloud_node,
                       const QString &profile_uuid, TabState state, const QString &tool_tip)
    : WebPageTab(tab_id, tab_name, QString(), tool_tip, state),
      cloud_node(std::move(cloud_node)),
      profile_uuid(profile_uuid)
{
}

void ProfileTab::register_page_maker()
{
    page_factory_glbl().register_page(PageKind::Profile, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<ProfileTab>(request.tab_id, request.tab_name, request.node, request.profile_uuid,
                                       request.state.value_or(TabState::UNKNOWN), request.tool_tip);
    });
}

void ProfileTab::_create_widgets()
{
    // The base goes first because web_view is read right after it. The settings are in place
    // before the finish handler loads the report.
    WebPageTab::_create_widgets();
    // Worker-made HTML from a file: address: it may run its scripts, but not read this
    // computer's other files or send anything elsewhere.
    if (web_view) {
        QWebEngineSettings *settings = web_view->page()->settings();
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    }
}

bool ProfileTab::open(const QVariantMap & /*open_dict*/)
{
    download_profile();
    return true;
}

void ProfileTab::download_profile()
{
    auto *job = new DownloadProfileThread(mainframe(), cloud_node, profile_uuid, tab_name(), std::function<void()>(),
                                          QStringLiteral("Started advanced profile"),
                                          QStringLiteral("Could not create advanced profile"));
    // The callback is set before start(), since the job may finish at any moment after that. It
    // needs no argument: the handler finds the job through download_profile_thread.
    job->on_finished = [this] { _on_download_profile_finished(); };
    download_profile_thread = own_thread(job, QStringLiteral("download_profile_thread"));
    job->start();
}

// For folder "/tmp", page "Sales Q1" and 5 March 2024, 14:07, the result is
// "/tmp/Sales_Q1_2024-03-05_14.07.html". The time uses a dot because Windows allows no colon in
// file names.
QString ProfileTab::display_file_name(const QString &folder, const QString &tab_name, const QDateTime &when)
{
    QString name = tab_name;
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return QDir(folder).filePath(name + QLatin1Char('_') + when.toString(QStringLiteral("yyyy-MM-dd_HH.mm"))
                                 + QStringLiteral(".html"));
}

void ProfileTab::_on_download_profile_finished()
{
    DownloadProfileThread *job = download_profile_thread;
    if (!job)
        return;
    notify_thread_result(job);
    // Success alone is not enough: the job must also have named a file, and that file must still
    // be there.
    if (!job->op_result.success || job->temp_file.isEmpty() || !QFileInfo(job->temp_file).isFile()) {
        // The page would otherwise go on saying that the profile is on its way.
        if (label_working)
            label_working->setText(job->op_result.full_text());
        return;
    }
    const QString temp_file = job->temp_file;
    // The name is exact to the minute, so a second report of the same page within that minute
    // finds it taken and keeps its UUID name.
    QString shown = display_file_name(QFileInfo(temp_file).path(), tab_name(), now());
    // A name already taken, or a rename that fails, leaves the report under its own name.
    if (QFileInfo::exists(shown) || !QFile::rename(temp_file, shown))
        shown = temp_file;
    profile_to_display = shown;
    // The path is made absolute because fromLocalFile gives a complete file: address only for such
    // a path.
    display_web_page(QUrl::fromLocalFile(QFileInfo(shown).absoluteFilePath()).toString());
    show_status_bar(tab_name() + QStringLiteral(" is ready"));
}

void ProfileTab::save(SaveMode /*mode*/)
{
    if (profile_to_display.isEmpty()) {
        alertbox->error(QStringLiteral("Profile not ready yet"), {.user_error = true});
        return;
    }
    QFile source(profile_to_display);
    if (!source.exists()) {
        logger.error(QStringLiteral("Could not find ") + profile_to_display);
        alertbox->error(QStringLiteral("Could not locate profile "));
        return;
    }
    const QString file_name = ModalSeam::get_save_file_name(nullptr, QStringLiteral("Save profile"), QString(),
                                                            QStringLiteral("Html file (*.html)"));
    // An empty name means that no file was chosen, so the method ends without a message.
    if (file_name.isEmpty())
        return;
    // Through a temporary file: a failed copy leaves any earlier file of that name whole.
    CheckedSaveFile target(file_name);
    bool copied = source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly);
    while (copied && !source.atEnd()) {
        // Copies at most 1 MiB at a time, so a report of 2.5 MiB takes three rounds. An empty read
        // before the end, or a short write, clears copied and stops the loop.
        const QByteArray chunk = source.read(1 << 20);
        copied = !chunk.isEmpty() && target.write(chunk) == chunk.size();
    }
    // The commit runs only after a complete copy; until then the chosen name is not touched.
    copied = copied && target.commit();
    if (!copied) {
        logger.error(QStringLiteral("Could not save profile to ") + file_name);
        alertbox->error(QStringLiteral("Could not save profile to ") + file_name);
        return;
    }
    alertbox->information(QStringLiteral("Profile saved to: ") + file_name);
}

QStringList ProfileTab::mainframe_actions_to_hide()
{
    return {QStringLiteral("copy"),   QStringLiteral("save_as"),     QStringLiteral("save_toolbar"),
            QStringLiteral("rename"), QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

QStringList ProfileTab::get_mainframe_actions_to_hide() const
{
    // Passes on the static list, which can also be read without a page object.
    return mainframe_actions_to_hide();
}

QIcon ProfileTab::icon() const
{
    return icons.profile_icon;
}

QString ProfileTab::page_name() const
{
    return QStringLiteral("Profile");
}

QString ProfileTab::loading_msg() const
{
    return QStringLiteral(".. Generating Advanced Profile ..");
}
