#pragma once

#include "htmlpane.h"

#include "common/commonwidgets_thread.h"

#include <QDateTime>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class APIManager;
class CloudNode;

// Waits on a Cloud Worker for the HTML data profile written under profile_uuid, downloads it
// into temp_dir, and always ends the worker process it used. Asks for the report's status every
// recheck_msec until the report is there with content or the job is interrupted (the profile
// page closes). The owner reads op_result and temp_file once the job has finished; a run that
// ends without a non-empty file at temp_file is a failure carrying error_msg.
// A child of `parent` (the main window); constructed and started on the GUI thread.
class DownloadProfileThread : public ZLVThread
{
    Q_OBJECT

public:
    DownloadProfileThread(QObject *parent, std::shared_ptr<CloudNode> node, const QString &profile_uuid,
                          const QString &tab_name, std::function<void()> on_finished = {}, QString success_msg = {},
                          QString error_msg = {});

    const std::shared_ptr<CloudNode> node;
    APIManager &api_manager;
    const QString profile_uuid;
    const QString tab_name;
    // Where the report is downloaded to; the system's temporary folder unless set before start.
    QString temp_dir;
    // The local report; set on the job's thread just before the download, read after the end.
    QString temp_file;
    // The wait between two status requests; tests shorten it.
    std::atomic<int> recheck_msec;
    // Status answers that fail one after the other before the wait gives up: one lost answer
    // (a busy worker, a dropped connection) does not end it.
    static constexpr int MAX_FAILED_STATUS_ANSWERS = 5;

protected:
    void _run() override;
};

// A worksheet's data profile, made on its Cloud Worker, shown in a web view and saved as an HTML
// file. Opening starts the download job; when it has finished well the report is renamed after
// the page and the time and shown. The report is worker-made HTML shown from a file: address, so
// its view may not read other local files nor remote addresses. Owns nothing but its widgets:
// the job belongs to the main window, and the shown file stays in the temporary folder.
// GUI thread only.
class ProfileTab : public WebPageTab
{
    Q_OBJECT

public:
    ProfileTab(int tab_id, const QString &tab_name, std::shared_ptr<CloudNode> cloud_node,
               const QString &profile_uuid, TabState state = TabState::UNKNOWN, const QString &tool_tip = {});

    // Makes profile pages for the page manager (PageKind::Profile).
    static void register_page_maker();

    // Starts the download; always true.
    bool open(const QVariantMap &open_dict = {}) override;
    // Copies the shown report to a file the user chooses.
    void save(SaveMode mode) override;
    void download_profile();
    void _on_download_profile_finished();

    static QStringList mainframe_actions_to_hide();
    QStringList get_mainframe_actions_to_hide() const override;
    QIcon icon() const override;
    QString page_name() const override;
    QString loading_msg() const override;

    // The name the report is shown under: <folder>/<page name, blanks as "_">_<yyyy-MM-dd_HH.mm>.html
    static QString display_file_name(const QString &folder, const QString &tab_name, const QDateTime &when);

    QPointer<DownloadProfileThread> download_profile_thread;
    const std::shared_ptr<CloudNode> cloud_node;
    const QString profile_uuid;
    // The local report shown and saved; empty until the download has finished well.
    QString profile_to_display;
    // The clock of the name's time tag; tests fix it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

protected:
    void _create_widgets() override;
};
