// The worksheet page's own background jobs: the load with its busy notice, the clean-up when the
// page closes, and the column statistics.
#include "sheetpage.h"

#include "common/commonwidgets_thread.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "sheetjobs.h"
#include "sheetjobs_node.h"

#include <QMainWindow>

ZLVThread *WSTab::_create_load_thread()
{
    auto *job = new LoaderThread(this, wsm, conn_conf, node_eng_conf, {}, [this] { _load_finished(); },
                                 QStringLiteral("Load complete"), QStringLiteral("Load failed"));
    return own_thread(job, QStringLiteral("load_thread"));
}

ZLVThread *WSTab::_create_busy_notification_thread()
{
    auto *job = new BusyNotificationThread(this, [this] { _busy_notification_check(); },
                                           QStringLiteral("Loading ") + conn_conf->friendly_desc());
    return own_thread(job, QStringLiteral("busy_notification_thread"));
}

ZLVThread *WSTab::_create_clean_up_thread()
{
    // The main window's, not the page's: the job outlives the page's widgets, and its callback
    // still runs once the page is closed.
    QObject *owner = mainframe() ? static_cast<QObject *>(mainframe()) : static_cast<QObject *>(this);
    auto made = std::make_shared<QPointer<CleanUpThread>>();
    auto *job = new CleanUpThread(owner, wsm, [page = QPointer<WSTab>(this), made, wsm = wsm] {
        if (page) {
            page->_on_clean_up_thread_finished();
        } else if (CleanUpThread *finished = *made) {
            _finish_clean_up(finished->op_result, wsm, log_manager_glbl().get_logger());
            finished->deleteLater();
        }
    });
    *made = job;
    job->setObjectName(QStringLiteral("clean_up_thread"));
    return job;
}
