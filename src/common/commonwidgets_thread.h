#pragma once

#include "foundation/jobthread.h"

#include "zelvorantcore/base/core_def.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class AppConf;
class AppState;
class CoreConf;
class Logger;
class ThreadManager;

// Base of the client's background jobs. A job takes its inputs in its constructor, works in
// _run() on its own thread, and leaves its outcome in op_result plus result members of its own;
// it never touches a widget in _run(). The base registers the job with the thread registry for
// the length of each run, turns any failure into an error outcome, and hands the finished job
// to its owner on the GUI thread: on_finished, or purge_payload() instead when the job was asked
// to stop.
//
// Ownership: the job is a child of `parent` (the owner, or the window that outlives it). The
// hand-off runs only while that owner exists. A job is constructed, started and stopped on the
// GUI thread. Callers reach requestInterruption(), isInterruptionRequested() and terminate()
// through ZLVThread, never through QThread, so the job's own stop flag is the one used.
class ZLVThread : public JobThread
{
    Q_OBJECT

public:
    explicit ZLVThread(QObject *parent, std::function<void()> on_finished = {}, QString success_msg = {},
                       QString error_msg = {});
    // Stops a job that is still running before it goes away (a running QThread must not be
    // destroyed): asks it to stop, waits a little, and terminates it as a last resort.
    ~ZLVThread() override;

    // The job's own stop flag (Qt's flag is not consulted).
    bool isInterruptionRequested() const override;
    // Sets the stop flag, then makes Qt's request.
    void requestInterruption() override;
    // Sets the stop flag, then terminates the thread.
    void terminate() override;

    // Starts a run. Every run starts clean: the outcome goes back to "unknown" and the stop flag
    // is cleared.
    void start(QThread::Priority priority = QThread::InheritPriority) override;

    // From start() until the GUI thread has handed the finished run to its owner. isRunning()
    // turns false before the finished signal is even sent, so it cannot tell whether a run's
    // outcome is still on its way; GUI-thread code that must not overlap that hand-off asks this.
    bool in_progress() const;

    // Seconds since the current run began (or since construction before the first run).
    double second_passed() const;
    QDateTime start_time() const;

    // Jobs may release what an interrupted run produced; runs on the GUI thread.
    virtual void purge_payload() {}

    Logger &logger;
    AppState &appstatus;
    std::function<void()> on_finished;
    QString success_msg;
    QString error_msg;
    // Written on the job's thread during a run, read on the GUI thread in the hand-off.
    OPResult op_result;
    CoreConf &core_conf;
    AppConf &appsettings;
    ThreadManager &thread_manager;

protected:
    // Ends a run still in progress, for a destructor whose members the run uses: asks it to
    // stop, which also ends the event loop of a request it waits on, waits a little, and
    // terminates it as a last resort. Never waits for a request's own time-out.
    void stop_run();

    // The job's work, on its own thread. Assign op_result when the work has an outcome; a run
    // that leaves it alone ends as a success with success_msg.
    virtual void _run();
    void run() override;

private:
    // The finish hand-off, on the GUI thread.
    void _on_finished();

    std::atomic<bool> _interruption_requested{false};
    std::atomic<bool> _in_progress{false};
    std::atomic<qint64> _start_msecs{0};
    // The owner whose callback the hand-off runs; a job may outlive it once reparented.
    QPointer<QObject> _owner;
    const bool _has_owner;
};
