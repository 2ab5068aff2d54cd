/*
 * Runs small scripted jobs on real threads and checks the outcome they leave, whether the finish
 * callback or purge_payload() follows a run, and how jobs enter and leave the global registry. A
 * job's body runs on its own thread, while its hand-off comes through the test thread's event
 * loop. So the tests wait with QTRY_ macros when they need the hand-off, and with wait(), which
 * runs no events here, when they need the moment between the end of the run and the hand-off.
 */
#include "common/commonwidgets_thread.h"

#include "foundation/exceptionhook.h"
#include "foundation/jobcontrol.h"

#include "../testsupport/lockholder.h"
#include "../testsupport/logcapture.h"

#include <QScopeGuard>
#include <QTest>


namespace {

// A job whose work is given by the test; without a body it keeps the base's _run.
class ScriptJob : public ZLVThread
{
public:
    // The two fixed texts are the default success and failure messages that the tests compare
    // op_result.msg with. An empty callback is allowed and is a case of its own.
    ScriptJob(QObject *parent, std::function<void()> on_finished,
              std::function<void(ScriptJob &)> body = {}) :
        ZLVThread(parent, std::move(on_finished), QStringLiteral("Load complete"),
                  QStringLiteral("Load failed")),
        _body(std::move(body))
    {}

    // Counts the calls instead of releasing something, so a test can tell a diverted hand-off (1)
    // from a normal one (0).
    void purge_payload() override { ++purged; }

    // Written on the job's thread and read on the test's, hence atomic, like the two other atomics
    // below.
    std::atomic<int> runs{0};
    int purged = 0;
    std::atomic<bool> listed_while_running{false};
    // Stays at -1 until _run() is entered, so a check for >= 0 also proves that the job ran.
    std::atomic<double> seconds_at_start{-1};

protected:
    void _run() override
    {
        // Counted before the body starts, so a test can wait for runs == 1 to know the job is
        // under way. The two values below are set just after it and are best read once the run has
        // ended.
        ++runs;
        seconds_at_start = second_passed();
        // Looked up from inside the run, which shows that the job is registered before _run() is
        // called.
        listed_while_running = thread_manager.singleton_threads().contains(this);
        if (_body)
            _body(*this);
        else
            ZLVThread::_run();
    }

private:
    // The same body serves each start(), so a test that restarts a job steers it through captured
    // flags.
    std::function<void(ScriptJob &)> _body;
};

// Keeps a job busy until it is asked to stop (or, when stubborn, forever).
void wait_for_stop(ScriptJob &job, bool stubborn = false)
{
    // Polls every 5 ms, so a stop request is noticed after about one sleep. The stubborn loop has
    // no exit of its own and ends only through terminate().
    while (stubborn || !job.isInterruptionRequested())
        QThread::msleep(5);
}

} // namespace

class TstZLVThread : public QObject
{
    Q_OBJECT

private slots:
    void run_template_data();
    void run_template();
    void stop_request_diverts_the_hand_off_data();
    void stop_request_diverts_the_hand_off();
    void no_hand_off_without_callback();
    void job_without_parent_hands_off();
    void restart_starts_clean();
    void registration_time_out_fails_the_job();
    void failing_callback_goes_to_the_exception_hook();
    void seconds_passed();

private:
    // Parent of most of the jobs. They live on the stack and are destroyed first, which takes them
    // off this object's child list before it goes.
    QObject _owner;
};

void TstZLVThread::run_template_data()
{
    // Selects the job's body in run_template(). Row 4 has no case there, so its body stays empty
    // and the base's _run() is used.
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("msg");
    // Counts logged failures: an exception that ends the run is logged once, while an error the
    // job sets itself is not logged under the default text.
    QTest::addColumn<int>("error_lines");
    QTest::newRow("leaves the outcome: success") << 0 << "success"
                                                 << "Load complete" << 0;
    QTest::newRow("sets an error: kept") << 1 << "error"
                                         << "No such file" << 0;
    QTest::newRow("sets an outcome then fails") << 2 << "error"
                                                << "Load failed" << 1;
    QTest::newRow("fails") << 3 << "error"
                           << "Load failed" << 1;
    QTest::newRow("base _run") << 4 << "error"
                               << "Load failed" << 1;
}

void TstZLVThread::run_template()
{
    QFETCH(int, behaviour);
    QFETCH(QString, status);
    QFETCH(QString, msg);
    QFETCH(int, error_lines);
    // Has to exist before the job starts, or an early error line would be missed.
    LogCapture log;
    std::function<void(ScriptJob &)> body;
    switch (behaviour) {
    case 0:
        body = [](ScriptJob &) {};
        break;
    case 1:
        body = [](ScriptJob &job) { job.op_result = OPResult::fail(QStringLiteral("No such file")); };
        break;
    case 2:
        body = [](ScriptJob &job) {
            // Sets a success first, so the row shows that a later exception replaces it: the
            // message ends as "Load failed", not "half".
            job.op_result = OPResult::ok(QStringLiteral("half"));
            throw ZLVError(QStringLiteral("disk full"));
        };
        break;
    case 3:
        // A standard exception has to be handled just like the ZLVError above.
        body = [](ScriptJob &) { throw std::runtime_error("disk full"); };
        break;
    }
    QThread *callback_thread = nullptr;
    ScriptJob job(
        &_owner, [&] { callback_thread = QThread::currentThread(); }, body);
    QCOMPARE(job.op_result.status(), QStringLiteral("unknown"));
    job.start();
    QTRY_VERIFY(callback_thread);
    // The callback runs on the thread that runs this test, not on the job's, so it may touch
    // objects that belong here.
    QCOMPARE(callback_thread, QThread::currentThread());
    QCOMPARE(job.op_result.status(), status);
    QCOMPARE(job.op_result.msg, msg);
    if (behaviour == 4)
        QVERIFY(job.op_result.details.contains(QStringLiteral("Implement thread run() code here")));
    QCOMPARE(log.count(QStringLiteral("error: Load failed")), error_lines);
    QVERIFY(job.listed_while_running);
    // By the time the callback has run, the job has left the registry again.
    QVERIFY(!thread_manager_glbl().singleton_threads().contains(&job));
    QCOMPARE(job.purged, 0);
}

void TstZLVThread::stop_request_diverts_the_hand_off_data()
{
    QTest::addColumn<int>("when");
    QTest::newRow("asked to stop while running") << 0;
    QTest::newRow("asked to stop after the run, before the hand-off") << 1;
    QTest::newRow("terminated") << 2;
}

void TstZLVThread::stop_request_diverts_the_hand_off()
{
    QFETCH(int, when);
    int finished_calls = 0;
    ScriptJob job(
        &_owner, [&] { ++finished_calls; },
        [when](ScriptJob &self) {
            // In case 1 the body returns at once; in case 0 it waits for the request, and in case
            // 2 it ignores requests until it is terminated.
            if (when != 1)
                wait_for_stop(self, when == 2);
        });
    job.start();
    if (when == 1) {
        // The run has ended and its hand-off is queued (no events ran meanwhile).
        QVERIFY(job.wait(5000));
        // The request comes after the work is done, yet it must still divert the queued hand-off
        // to purge_payload().
        job.requestInterruption();
    } else {
        // Makes sure the body has been entered, so that the stop meets a running job and not one
        // still starting.
        QTRY_VERIFY(job.runs == 1);
        if (when == 0) {
            job.QThread::requestInterruption(); // Qt's flag alone is not the job's
            QVERIFY(!job.isInterruptionRequested());
            job.requestInterruption();
        } else {
            job.terminate();
        }
        QVERIFY(job.wait(5000));
    }
    // Checked before finished_calls, because a count of 0 callbacks means something only once the
    // hand-off has taken place.
    QTRY_COMPARE(job.purged, 1);
    QCOMPARE(finished_calls, 0);
}

void TstZLVThread::no_hand_off_without_callback()
{
    // An interrupted job purges its payload when it has a callback; with none, neither the
    // callback nor the purge takes place.
    ScriptJob job(&_owner, {}, [](ScriptJob &self) { wait_for_stop(self); });
    job.start();
    QTRY_VERIFY(job.runs == 1);
    job.requestInterruption();
    QVERIFY(job.wait(5000));
    // Its hand-off done, nothing was released.
    QTRY_VERIFY(!job.in_progress());
    QCOMPARE(job.purged, 0);
}

void TstZLVThread::job_without_parent_hands_off()
{
    bool finished = false;
    ScriptJob job(
        nullptr, [&] { finished = true; }, [](ScriptJob &) {});
    job.start();
    QTRY_VERIFY(finished);
}

void TstZLVThread::restart_starts_clean()
{
    int finished_calls = 0;
    // Both flags are set by the test thread and read by the job's thread, so they are atomic. Each
    // is changed only between runs.
    std::atomic<bool> fail{true};
    std::atomic<bool> hold{true};
    ScriptJob job(
        &_owner, [&] { ++finished_calls; },
        [&](ScriptJob &self) {
            if (hold)
                wait_for_stop(self);
            else if (fail)
                self.op_result = OPResult::fail(QStringLiteral("batch failed"));
        });
    // First run: interrupted.
    job.start();
    QTRY_VERIFY(job.runs == 1);
    job.requestInterruption();
    // Waits for the first run's hand-off to finish, so that it cannot mix with the next start().
    QTRY_COMPARE(job.purged, 1);
    // Second run: fails on its own, and the callback runs again.
    hold = false;
    job.start();
    // One call, not two: the interrupted run made none. It also shows that the old stop request
    // was cleared, or this run would have been purged as well.
    QTRY_COMPARE(finished_calls, 1);
    QCOMPARE(job.op_result.msg, QStringLiteral("batch failed"));
    // Third run leaves the outcome alone: success, not the previous failure.
    fail = false;
    job.start();
    QTRY_COMPARE(finished_calls, 2);
    QCOMPARE(job.op_result.status(), QStringLiteral("success"));
    QCOMPARE(job.runs, 3);
}

void TstZLVThread::registration_time_out_fails_the_job()
{
    LogCapture log;
    bool finished = false;
    ScriptJob job(
        &_owner, [&] { finished = true; }, [](ScriptJob &) {});
    ThreadManager &registry = thread_manager_glbl();
    // The job cannot leave the registry it never entered either; that failure is reported.
    QMutex reported_lock;
    QStringList reported;
    // The handler may be called on the job's thread while the list belongs to the test, hence the
    // mutex.
    const auto previous = set_uncaught_exception_handler([&](const QString &context, std::exception_ptr) {
        QMutexLocker locker(&reported_lock);
        reported << context;
    });
    // The registry gives up after 20 ms instead of its usual limit, which keeps the test short.
    registry.lock_timeout_msec = 20;
    // A failed QCOMPARE returns from the function at once. The guard still restores the global
    // registry and handler, which would otherwise keep the short limit and references to dead
    // locals.
    const auto restore = qScopeGuard([&] {
        registry.lock_timeout_msec = ThreadManager::LOCK_TIMEOUT_MSEC;
        set_uncaught_exception_handler(previous);
    });
    {
        // Holds the registry's lock from before the start until the callback, so both entering and
        // leaving the list time out. The failed entry ends the job before _run(), which is why
        // runs stays 0.
        LockHolder holder(registry._singleton_active_thread_list_lock);
        job.start();
        QTRY_VERIFY(finished);
    }
    QCOMPARE(job.runs, 0);
    QCOMPARE(job.op_result.status(), QStringLiteral("error"));
    QCOMPARE(job.op_result.msg, QStringLiteral("Load failed"));
    QCOMPARE(log.count(QStringLiteral("error: Load failed")), 1);
    QCOMPARE(reported.size(), 1);
    QVERIFY2(reported.first().startsWith(QStringLiteral("unregistering job")), qPrintable(reported.first()));
}

void TstZLVThread::failing_callback_goes_to_the_exception_hook()
{
    QStringList reported;
    const auto previous = set_uncaught_exception_handler(
        [&](const QString &, std::exception_ptr exc) { reported << exception_text(exc); });
    // The job itself succeeds; only its callback throws. The exception has to reach the handler
    // with its text intact instead of escaping into the event loop.
    ScriptJob job(
        &_owner, [] { throw ZLVError(QStringLiteral("page gone")); }, [](ScriptJob &) {});
    job.start();
    QTRY_COMPARE(reported, QStringList{QStringLiteral("page gone")});
    set_uncaught_exception_handler(previous);
}

void TstZLVThread::seconds_passed()
{
    ScriptJob job(
        &_owner, [] {}, [](ScriptJob &) {});
    // Time passing is what is measured here; there is no event to wait for.
    QTest::qWait(300);
    // Before a run: counted from construction; in a run: from its start.
    QVERIFY(job.second_passed() >= 0.3);
    job.start();
    QVERIFY(job.wait(5000));
    // About 0.3 seconds had passed before start(), so a value below 0.3 shows that the clock was
    // set back for the run.
    QVERIFY(job.seconds_at_start >= 0 && job.seconds_at_start < 0.3);
}

int run_tst_zlvthread(int argc, char **argv)
{
    TstZLVThread test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_zlvthread.moc"
