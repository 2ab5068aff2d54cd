#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>

class Logger;
class JobThread;
class QThread;

// The registry of running jobs, so they can be stopped: one at a time when the page that owns
// it is deleted, and all of them at shutdown. Jobs started ordinarily register themselves for
// the length of their run (on their own thread); dynamic jobs are handed over with a finish
// callback, listed apart, and deleted once their finish handling has run on the GUI thread.
// Each list has its own lock, taken with a 3-second time-out (TimeoutError). The registry never
// holds a lock while it calls into a thread, waits for one or runs a callback.
// One instance per process, thread_manager_glbl().
class ThreadManager
{
public:
    using FinishCallback = std::function<void(JobThread *)>;

    ThreadManager();
    ThreadManager(const ThreadManager &) = delete;
    ThreadManager &operator=(const ThreadManager &) = delete;

    // Called by the job itself on its own thread. TimeoutError when the lock is not free in 3 s.
    void register_thread(JobThread *new_thread);
    // Removes the first entry of the job; an unlisted job or none is ignored. TimeoutError as
    // above.
    void unregister_thread(JobThread *dying_thread);

    // GUI thread. Lists and starts a job that has not been started; when it finishes,
    // on_dynamic_finish gets the job on the GUI thread (unless the job was asked to stop, or
    // `context` was given and is gone), the job is unlisted and then deleted. A job deleted
    // sooner (by its Qt parent) is unlisted as it goes. TimeoutError when the list's lock is not
    // free in 3 s; the job is then not started and stays the caller's.
    void start_dynamic_thread(JobThread *thread, FinishCallback on_dynamic_finish,
                              QObject *context = nullptr);

    // GUI thread. Unlists a self-registered job and, when it runs, asks it to stop. Never
    // throws. Dynamic jobs stay listed until their finish handling.
    void interrupt_thread(QThread *q_thread);

    // At shutdown, after the event loop: asks every listed job to stop, waits up to 1 s for
    // each, terminates those still running and waits again. Works on copies of the lists.
    void kill_running_threads();

    // Snapshots of the lists (for diagnostics and tests).
    QList<JobThread *> singleton_threads() const;
    QList<JobThread *> dynamic_threads() const;

    static constexpr int LOCK_TIMEOUT_MSEC = 3000;
    // How long a list operation waits for its list's lock; tests shorten it.
    std::atomic_int lock_timeout_msec{LOCK_TIMEOUT_MSEC};
    static constexpr int WAIT_MSEC = 1000;

    // Finish handling of a dynamic job, by identity (the job's address). Runs on the GUI thread.
    void _thread_finished(quintptr thread_id);

private:
    friend class TstThreadManager;
    friend class TstZLVThread;

    void _register_dynamic_thread(JobThread *new_thread);
    void _unregister_dynamic_thread(JobThread *dying_thread);
    JobThread *_find_dynamic_thread(quintptr thread_id);

    using ThreadList = QList<QPointer<JobThread>>;
    ThreadList _copy(const QList<JobThread *> &list, QMutex &lock, const char *what) const;
    void _quit_threads(const ThreadList &thread_list);
    void _wait_threads(const ThreadList &thread_list);
    void _terminate_threads(const ThreadList &thread_list);

    Logger &logger;
    QList<JobThread *> _singleton_active_thread_list; // guarded by _singleton_active_thread_list_lock
    mutable QMutex _singleton_active_thread_list_lock;
    QList<JobThread *> _dynamic_active_thread_list; // guarded by _dynamic_active_thread_list_lock
    mutable QMutex _dynamic_active_thread_list_lock;
    // Receives the deletion of listed dynamic jobs, so that no such connection outlives the
    // registry.
    QObject _receiver;
};

ThreadManager &thread_manager_glbl();
