/*
 * Provides the long-lived thread on which lasting child processes are started and ties each
 * child's life to the worker's. The context is made on first use and taken down when the
 * application ends.
 */
#include "worker_children.h"

#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QThread>

#include <csignal>

#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

QObject *lasting_children_context()
{
    static QObject *const context = [] {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("lasting_children_thread"));
        thread->start();
        auto *object = new QObject;
        object->moveToThread(thread);
        qAddPostRoutine([] {
            QObject *const context = lasting_children_context();
            QThread *const thread = context->thread();
            // Deleted on its own thread and waited for, so its child processes are gone before the
            // thread's event loop is told to quit.
            QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
            thread->quit();
            thread->wait();
        });
        return object;
    }();
    return context;
}

void tie_to_worker(QProcess &process)
{
    // Taken before the fork: the child compares it with its parent's id, which changes when the
    // worker dies.
    const pid_t worker = ::getpid();
    process.setChildProcessModifier([worker] {
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // The worker ended before the line above took effect.
        if (::getppid() != worker)
            ::_exit(1);
    });
}
