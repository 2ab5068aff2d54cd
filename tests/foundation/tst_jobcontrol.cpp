/*
 * Exercises ThreadManager, which keeps one list of singleton jobs and one of dynamic jobs, each
 * behind its own lock. HoldJob supplies a thread whose end the tests control, through its release
 * flag or an interruption request. Tests of list handling use a manager of their own, while tests
 * with jobs that list themselves on starting go through thread_manager_glbl(). The finish handling
 * of a dynamic job arrives through the event loop, so the tests wait for it with QTRY macros or
 * hold it back on purpose.
 */
#include "foundation/jobcontrol.h"

#include "common/commonwidgets_thread.h"

#include "../testsupport/lockholder.h"
#include "../testsupport/logcapture.h"

#include <QPointer>
#include <QTest>


namespace {

// A job that runs until released; a polite one also ends when asked to stop.
class HoldJob : public ZLVThread
{
public:
    explicit HoldJob(bool polite = true) : ZLVThread(nullptr), _polite(polite) {}
    // Atomic because the test thread sets it while the job's thread polls it.
    std::atomic<bool> release{false};
    // Set by the last statement of _run(), so it stays false when the thread is terminated inside
    // the loop. That is how the kill test tells the two endings apart.
    std::atomic<bool> ended_normally{false};

protected:
    void _run() override
    {
        // Polls every 5 ms. With _polite false the interruption request is not even looked at, so
        // such a job ends only through release or by termination.
        while (!release && !(_polite && isInterruptionRequested()))
            QThread::msleep(5);
        ended_normally = true;
    }

private:
    const bool _polite;
};

} // namespace

class TstThreadManager : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void list_rules();
    void dynamic_finish_handling_data();
    void dynamic_finish_handling();
    void finish_handling_without_entry();
    void dynamic_job_deleted_by_its_parent_data();
    void dynamic_job_deleted_by_its_parent();
    void interrupt_thread();
    void lock_time_outs();
    void kill_running_threads();

private:
    // These two give lock_time_outs() the manager's own mutexes, so it can hold them and force the
    // time-out paths.
    static QMutex &singleton_lock(ThreadManager &m) { return m._singleton_active_thread_list_lock; }
    static QMutex &dynamic_lock(ThreadManager &m) { return m._dynamic_active_thread_list_lock; }
};

// Qt Test runs this after each test function, also after a failed one. list_rules() switches the
// global DEBUG on and may return early from a QCOMPARE, so the reset belongs here.
void TstThreadManager::cleanup()
{
    CoreDef::DEBUG = false;
}

// Registering does not remove duplicates, and unregistering takes out one entry: a, a, b becomes
// a, b after one removal of a. Removing a job that was not listed, or null, changes nothing and
// logs no "Could not" message.
void TstThreadManager::list_rules()
{
    ThreadManager m;
    HoldJob a, b, c;
    LogCapture log;
    CoreDef::DEBUG = true;
    m.register_thread(&a);
    m.register_thread(&a);
    m.register_thread(&b);
    QCOMPARE(m.singleton_threads(), (QList<JobThread *>{&a, &a, &b}));
    m.unregister_thread(&a);
    QCOMPARE(m.singleton_threads(), (QList<JobThread *>{&a, &b}));
    m.unregister_thread(&c);
    m.unregister_thread(nullptr);
    QCOMPARE(m.singleton_threads(), (QList<JobThread *>{&a, &b}));
    QCOMPARE(log.count(QStringLiteral("Could not")), 0);
}

void TstThreadManager::dynamic_finish_handling_data()
{
    QTest::addColumn<bool>("with_callback");
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<bool>("callback_throws");
    QTest::addColumn<bool>("owner_gone");
    // Whether the callback was entered, not whether it succeeded: the throwing row expects true
    // because the job is recorded before the throw.
    QTest::addColumn<bool>("called");
    QTest::newRow("callback gets the job") << true << false << false << false << true;
    QTest::newRow("no callback") << false << false << false << false << false;
    QTest::newRow("asked to stop: no callback") << true << true << false << false << false;
    QTest::newRow("failing callback is logged") << true << false << true << false << true;
    QTest::newRow("owner gone: no callback") << true << false << false << true << false;
}

// Follows a dynamic job from start to deletion. However it ends, the job must leave the list and
// be deleted; the columns vary only whether the callback runs and whether a failure is logged.
void TstThreadManager::dynamic_finish_handling()
{
    QFETCH(bool, with_callback);
    QFETCH(bool, interrupted);
    QFETCH(bool, callback_throws);
    QFETCH(bool, owner_gone);
    QFETCH(bool, called);

    ThreadManager m;
    LogCapture log;
    auto *job = new HoldJob;
    // Becomes null when the manager deletes the job. After that job may only be compared as an
    // address, no longer dereferenced.
    QPointer<HoldJob> guard(job);
    auto *owner = new QObject;
    JobThread *received = nullptr;
    ThreadManager::FinishCallback callback;
    if (with_callback) {
        callback = [&, callback_throws](JobThread *t) {
            received = t;
            QVERIFY(m.dynamic_threads().contains(t)); // removed only after the callback
            if (callback_throws)
                throw ZLVError(QStringLiteral("callback failed"));
        };
    }
    m.start_dynamic_thread(job, callback, owner);
    QVERIFY(job->dynamic_thread);
    QCOMPARE(m.dynamic_threads(), QList<JobThread *>{job});
    QTRY_VERIFY(job->isRunning() || job->isFinished());
    // A dynamic job must not also enter the global singleton list, where other jobs put themselves
    // when they start.
    QVERIFY(!thread_manager_glbl().singleton_threads().contains(job));
    // The owner goes while the job is still running, and the job is then released normally. So it
    // is the missing owner, not an interruption, that suppresses the callback.
    if (owner_gone)
        delete owner;
    if (interrupted)
        job->requestInterruption();
    else
        job->release = true;
    QTRY_VERIFY(!guard); // unlisted, then deleted
    QVERIFY(m.dynamic_threads().isEmpty());
    QCOMPARE(received != nullptr, called);
    if (called)
        QCOMPARE(received, static_cast<ZLVThread *>(job));
    QCOMPARE(log.count(QStringLiteral("Could not run dynamic thread on finish code")),
             callback_throws ? 1 : 0);
    if (!owner_gone)
        delete owner;
}

// Two ids without an entry, two different messages: 0 counts as no id at all, while 12345 is an id
// that matches no listed job.
void TstThreadManager::finish_handling_without_entry()
{
    ThreadManager m;
    LogCapture log;
    m._thread_finished(0);
    m._thread_finished(12345);
    QCOMPARE(log.count(QStringLiteral("thread_id cannot be located in tab._thread_finished()")), 1);
    QCOMPARE(log.count(QStringLiteral("Dynamic thread finished but could not be located")), 1);
}

void TstThreadManager::dynamic_job_deleted_by_its_parent_data()
{
    QTest::addColumn<bool>("ended");
    QTest::newRow("while running") << false;
    QTest::newRow("ended, finish handling queued") << true;
}

void TstThreadManager::dynamic_job_deleted_by_its_parent()
{
    // A window's job goes with the window, before the registry's finish handling; the stop
    // passes at shutdown must not meet it in the list afterwards.
    QFETCH(bool, ended);
    ThreadManager &registry = thread_manager_glbl();
    LogCapture log;
    auto *window = new QObject;
    auto *job = new HoldJob;
    // The window now owns the job, so deleting the window deletes the job without the manager
    // taking part.
    job->setParent(window);
    bool called = false;
    registry.start_dynamic_thread(job, [&](JobThread *) { called = true; });
    if (ended) {
        job->release = true;
        QVERIFY(job->wait(30000)); // blocks without running the queued finish handling
    }
    QVERIFY(registry.dynamic_threads().contains(job));
    delete window;
    QVERIFY(!registry.dynamic_threads().contains(job));
    registry.kill_running_threads();
    // Delivers any finish handling still in the queue for the deleted job, which must not lead to
    // the callback.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!called);
}

void TstThreadManager::interrupt_thread()
{
    ThreadManager &registry = thread_manager_glbl();

    // Listed but not running: unlisted, not asked to stop.
    HoldJob idle;
    registry.register_thread(&idle);
    registry.interrupt_thread(&idle);
    QVERIFY(!registry.singleton_threads().contains(&idle));
    QVERIFY(!idle.isInterruptionRequested());

    // Running and self-registered: unlisted at once and asked to stop.
    HoldJob running;
    running.start();
    QTRY_VERIFY(registry.singleton_threads().contains(&running));
    registry.interrupt_thread(&running);
    QVERIFY(!registry.singleton_threads().contains(&running));
    QVERIFY(running.isInterruptionRequested());
    QVERIFY(running.wait(5000));

    // None, and a plain thread with an event loop.
    registry.interrupt_thread(nullptr);
    QThread plain;
    // A plain QThread runs an event loop that ignores interruption requests, so the wait() below
    // succeeds only if interrupt_thread() also makes the loop quit.
    plain.start();
    registry.interrupt_thread(&plain);
    QVERIFY(plain.wait(5000));

    // A dynamic job stays listed until its finish handling, which skips the callback.
    bool called = false;
    auto *dynamic = new HoldJob;
    registry.start_dynamic_thread(dynamic, [&](JobThread *) { called = true; });
    registry.interrupt_thread(dynamic);
    QVERIFY(registry.dynamic_threads().contains(dynamic));
    QTRY_VERIFY(registry.dynamic_threads().isEmpty());
    QVERIFY(!called);
}

// With both locks held, registering and starting must throw TimeoutError after about 20 ms and
// leave both lists as they were.
void TstThreadManager::lock_time_outs()
{
    ThreadManager m;
    m.lock_timeout_msec = 20;
    HoldJob a;
    m.register_thread(&a);
    auto *job = new HoldJob;
    {
        LockHolder singleton(singleton_lock(m));
        LockHolder dynamic(dynamic_lock(m));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, m.register_thread(&a));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, m.start_dynamic_thread(job, {}));
    }
    QCOMPARE(m.singleton_threads(), QList<JobThread *>{&a});
    QVERIFY(m.dynamic_threads().isEmpty());
    QVERIFY(!job->isRunning() && !job->isFinished());
    // The failed start neither listed nor started the job, so it still belongs to this test.
    delete job;
}

void TstThreadManager::kill_running_threads()
{
    ThreadManager &registry = thread_manager_glbl();
    LogCapture log;
    HoldJob polite(true);
    HoldJob stubborn(false);
    polite.start();
    stubborn.start();
    auto *stubborn_dynamic = new HoldJob(false);
    QPointer<HoldJob> dynamic_guard(stubborn_dynamic);
    bool called = false;
    registry.start_dynamic_thread(stubborn_dynamic, [&](JobThread *) { called = true; });
    // The two jobs list themselves only once their threads run, so the kill pass must wait for
    // both. The dynamic job is not counted here.
    QTRY_COMPARE(registry.singleton_threads().size(), 2);

    registry.kill_running_threads();

    QCOMPARE(log.count(QStringLiteral("Killing active threads")), 1);
    QVERIFY(!polite.isRunning() && !stubborn.isRunning());
    QVERIFY(polite.ended_normally);    // ended in the first wait, never terminated
    QVERIFY(!stubborn.ended_normally); // terminated
    QVERIFY(stubborn.isInterruptionRequested());
    // Even a terminated dynamic job must still be deleted through the event loop, but without its
    // callback.
    QTRY_VERIFY(!dynamic_guard);
    QVERIFY(!called);
}

int run_tst_jobcontrol(int argc, char **argv)
{
    TstThreadManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_jobcontrol.moc"
