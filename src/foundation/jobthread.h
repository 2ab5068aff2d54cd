#pragma once

#include <QThread>

#include <functional>

// What the thread registry drives of a background job. Jobs derive from ZLVThread, which keeps
// its own stop flag and outcome; the registry sees only this part, so it stays below the job
// classes. The stop-flag calls hide QThread's non-virtual ones: call them through this class or
// a job class, never through QThread.
class JobThread : public QThread
{
    Q_OBJECT

public:
    using QThread::QThread;

    virtual bool isInterruptionRequested() const = 0;
    virtual void requestInterruption() = 0;
    virtual void terminate() = 0;
    virtual void start(QThread::Priority priority = QThread::InheritPriority) = 0;

    // Set by the registry's start_dynamic_thread before it starts the job: the run then neither
    // registers nor unregisters, and the registry calls final_on_finish instead of the job's
    // own hand-off.
    bool dynamic_thread = false;
    std::function<void(JobThread *)> final_on_finish;
};
