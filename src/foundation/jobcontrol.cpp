#include "jobcontrol.h"

#include "foundation/jobthread.h"

#include "foundation/exceptionhook.h"


#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <mutex>

namespace {

// One list operation under its lock: a lock time-out raises TimeoutError and leaves the list
// alone; any other failure is logged (only with the debug switch on) and swallowed.
template <typename Result, typename Fn>
Result guarded(QMutex &lock, int timeout_msec, Logger &logger, const char *failure_msg, Fn &&fn)
{
    if (!lock.tryLock(timeout_msec))
        throw TimeoutError(QString());
    std::unique_lock<QMutex> unlock_at_end(lock, std::adopt_lock);
    try {
        return fn();
    } catch (...) {
        if (CoreDef::DEBUG)
            logger.error(QString::fromLatin1(failure_msg), true);
        return Result();
    }
}

quintptr identity(const JobThread *thread)
{
    return reinterpret_cast<quintptr>(thread);
}

} // namespace

ThreadManager::ThreadManager() : logger(log_manager_glbl().get_logger()) {}

void ThreadManager::register_thread(JobThread *new_thread)
{
    guarded<bool>(_singleton_active_thread_list_lock, lock_timeout_msec, logger, "Could not register thread",
                  [&] {
                      _singleton_active_thread_list.append(new_thread);
                      return true;
                  });
}

void ThreadManager::unregister_thread(JobThread *dying_thread)
{
    guarded<bool>(_singleton_active_thread_list_lock, lock_timeout_msec, logger, "Could not de-register thread",
                  [&] { return _singleton_active_thread_list.removeOne(dying_thread); });
}

void ThreadManager::_register_dynamic_thread(JobThread *new_thread)
{
    guarded<bool>(_dynamic_active_thread_list_lock, lock_timeout_msec, logger,
                  "Could not register dynamic thread", [&] {
                      _dynamic_active_thread_list.append(new_thread);
                      return true;
                  });
}

void ThreadManager::_unregister_dynamic_thread(JobThread *dying_thread)
{
    guarded<bool>(_dynamic_active_thread_list_lock, lock_timeout_msec, logger,
                  "Could not de-register dynamic thread",
                  [&] { return _dynamic_active_thread_list.removeOne(dying_thread); });
}

JobThread *ThreadManager::_find_dynamic_thread(quintptr thread_id)
{
    return guarded<JobThread *>(_dynamic_active_thread_list_lock, lock_timeout_msec, logger,
                                "Could not de-register dynamic thread", [&]() -> JobThread * {
                                    for (JobThread *thread : std::as_const(_dynamic_active_thread_list)) {
                                        if (thread && identity(thread) == thread_id)
                                            return thread;
                                    }
                                    return nullptr;
                                });
}

void ThreadManager::start_dynamic_thread(JobThread *thread, FinishCallback on_dynamic_finish,
                                         QObject *context)
{
    const quintptr thread_id = identity(thread);
    // finished comes from the job's thread; the job object lives on the GUI thread, so the
    // finish handling is queued there.
    QObject::connect(
        thread, &QThread::finished, thread,
        [this, thread_id] {
            try {
                _thread_finished(thread_id);
            } catch (...) {
                handle_uncaught_exception(QStringLiteral("finish handling of a dynamic job"));
            }
        },
        Qt::QueuedConnection);
    if (context && on_dynamic_finish) {
        // The callback belongs to its owner: skip it once the owner is gone.
        on_dynamic_finish = [callback = std::move(on_dynamic_finish),
                             owner = QPointer<QObject>(context)](JobThread *finished) {
            if (owner)
                callback(finished);
        };
    }
    thread->final_on_finish = std::move(on_dynamic_finish);
    thread->dynamic_thread = true;
    _register_dynamic_thread(thread);
    // A job can go before its finish handling, with a Qt parent that is deleted meanwhile (the
    // queued handling then never runs): it must not stay listed, as a dangling entry. Direct, on
    // the deleting thread; the address is only compared, never followed.
    QObject::connect(
        thread, &QObject::destroyed, &_receiver,
        [this, thread] {
            try {
                _unregister_dynamic_thread(thread);
            } catch (...) {
                logger.warning(QStringLiteral("Could not de-register a deleted dynamic thread"), true);
            }
        },
        Qt::DirectConnection);
    thread->start();
}

void ThreadManager::_thread_finished(quintptr thread_id)
{
    if (thread_id == 0) {
        logger.debug(QStringLiteral("thread_id cannot be located in tab._thread_finished()"));
        return;
    }
    JobThread *thread = _find_dynamic_thread(thread_id);
    if (!thread) {
        logger.debug(QStringLiteral("Dynamic thread finished but could not be located"));
        return;
    }
    if (thread->final_on_finish && !thread->isInterruptionRequested()) {
        try {
            thread->final_on_finish(thread);
        } catch (...) {
            logger.error(QStringLiteral("Could not run dynamic thread on finish code"), true);
        }
    }
    _unregister_dynamic_thread(thread);
    // Nobody else holds the job: it goes once its finish handling is done.
    thread->deleteLater();
}

void ThreadManager::interrupt_thread(QThread *q_thread)
{
    try {
        auto *job = qobject_cast<JobThread *>(q_thread);
        unregister_thread(job); // a plain QThread is never listed
        if (q_thread && q_thread->isRunning()) {
            if (job)
                job->requestInterruption();
            else
                q_thread->requestInterruption();
            q_thread->quit();
        }
    } catch (...) {
        if (CoreDef::DEBUG)
            logger.error(QStringLiteral("Could not interrupt_thread()"), true);
    }
}

ThreadManager::ThreadList ThreadManager::_copy(const QList<JobThread *> &list, QMutex &lock,
                                               const char *what) const
{
    ThreadList copy;
    if (!lock.tryLock(lock_timeout_msec)) {
        logger.warning(QStringLiteral("Could not lock the %1 to stop its jobs").arg(QLatin1String(what)));
        return copy;
    }
    std::unique_lock<QMutex> unlock_at_end(lock, std::adopt_lock);
    for (JobThread *thread : list)
        copy.append(thread);
    return copy;
}

void ThreadManager::kill_running_threads()
{
    logger.debug(QStringLiteral("Killing active threads"));
    // Ending jobs unregister themselves meanwhile, so each pass works on copies taken under
    // the locks and never holds a lock while it waits.
    const ThreadList singletons =
        _copy(_singleton_active_thread_list, _singleton_active_thread_list_lock, "list of running jobs");
    const ThreadList dynamics =
        _copy(_dynamic_active_thread_list, _dynamic_active_thread_list_lock, "list of dynamic jobs");
    _quit_threads(singletons);
    _quit_threads(dynamics);
    _wait_threads(singletons);
    _wait_threads(dynamics);
    _terminate_threads(singletons);
    _terminate_threads(dynamics);
    _wait_threads(singletons);
    _wait_threads(dynamics);
}

// Runs one stop action on every listed job that is still running; a failure on one job is
// logged under the debug switch and the pass goes on.
template <typename Fn>
static void each_running(const QList<QPointer<JobThread>> &thread_list, Logger &logger,
                         const char *failure_msg, Fn &&action)
{
    for (const QPointer<JobThread> &thread : thread_list) {
        if (!thread || !thread->isRunning())
            continue;
        try {
            action(thread.data());
        } catch (...) {
            if (CoreDef::DEBUG)
                logger.error(QString::fromLatin1(failure_msg), true);
        }
    }
}

void ThreadManager::_quit_threads(const ThreadList &thread_list)
{
    each_running(thread_list, logger, "Could not quit() thread", [](JobThread *thread) {
        thread->requestInterruption();
        thread->quit();
    });
}

void ThreadManager::_wait_threads(const ThreadList &thread_list)
{
    each_running(thread_list, logger, "Could not wait() thread",
                 [](JobThread *thread) { thread->wait(WAIT_MSEC); });
}

void ThreadManager::_terminate_threads(const ThreadList &thread_list)
{
    each_running(thread_list, logger, "Could not terminate() thread",
                 [](JobThread *thread) { thread->terminate(); });
}

QList<JobThread *> ThreadManager::singleton_threads() const
{
    return guarded<QList<JobThread *>>(_singleton_active_thread_list_lock, lock_timeout_msec, logger,
                                       "Could not list threads", [&] { return _singleton_active_thread_list; });
}

QList<JobThread *> ThreadManager::dynamic_threads() const
{
    return guarded<QList<JobThread *>>(_dynamic_active_thread_list_lock, lock_timeout_msec, logger,
                                       "Could not list threads", [&] { return _dynamic_active_thread_list; });
}

ThreadManager &thread_manager_glbl()
{
    static ThreadManager manager;
    return manager;
}
