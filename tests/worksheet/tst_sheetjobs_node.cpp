// The worksheet jobs that talk to a Cloud Worker, against a scripted worker: the step queue, the
// worksheet state and sample fetches, the remote data export and the worker clean-up.

#include "jobs_fixture.h"
#include "../testsupport/scripted_transport.h"

#include "zelvorantcore/protocol/api_def.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Runs the Cloud Worker jobs against a scripted transport that gives prepared answers and records
// what was sent, so no network is involved. init puts a new transport into the global API manager
// before every test and data row, and cleanup takes it out again. A test scripts the answers by
// request type, runs a job on a worksheet from connected_wsm, and then compares the recorded
// requests, the job's result and the worksheet. The step queue tests write requests, batches and
// the remaining queue in one short text notation; the helpers turn it into steps and back. Answers
// can be held, which lets a test act while a batch is on its way.
const QString RUN_STEPS = RunStepsRequest::type();

// Steps named by a label: the label is the column the step deletes.
StepList labelled_steps(const QString &labels)
{
    // Empty parts are skipped, so an empty text gives an empty list and not one step without a
    // column name.
    StepList steps;
    for (const QString &label : labels.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        steps << delete_step(label);
    return steps;
}

// "!a b": a reset request (or batch) with the steps a and b; "!" a reset without steps.
struct Request
{
    // Set by the leading "!"; the steps then replace what is queued instead of joining it.
    bool reset = false;
    QString labels;
};

// Takes the text by value because it cuts off the mark. "!b c" gives reset with labels "b c", "!"
// gives reset with no labels, and "d" gives a plain request.
Request parse_request(QString text)
{
    Request r;
    r.reset = text.startsWith(QLatin1Char('!'));
    if (r.reset)
        text.remove(0, 1);
    r.labels = text.trimmed();
    return r;
}

// A batch as sent, in the notation above.
QString batch_text(const QJsonObject &body)
{
    // The body is read with the request class itself, so the tests see the fields as a receiver
    // using that class would. A reset batch deleting b, c and d reads "!b c d".
    RunStepsRequest request;
    request.read_json(body);
    QStringList labels;
    // as_const keeps the loop from detaching, and so copying, the Qt container.
    for (const QJsonValue &step : std::as_const(request.step_dict_list)) {
        const StepPtr parsed = std::make_shared<Step>(Step::from_json(step.toObject()));
        labels << parsed->param_text_list(StepParam::COLUMN_LIST).join(QLatin1Char(','));
    }
    return (request.reset_steps ? QStringLiteral("!") : QString()) + labels.join(QLatin1Char(' '));
}

// Reads the job's queue without taking step_lock, so call it when the job's thread has ended, as
// the tests here do.
QString queue_text(StepOnNodeThread &job)
{
    QStringList labels;
    for (const StepPtr &step : job.step_list)
        labels << step->param_text_list(StepParam::COLUMN_LIST).join(QLatin1Char(','));
    return (job.reset_steps ? QStringLiteral("!") : QString()) + labels.join(QLatin1Char(' '));
}

// Turns a word from the data tables into an answer. "lost" means that no answer arrives, "refused
// a" is an answer saying that step a failed, and other words mean success. The difference matters
// to the queue: a lost batch is put back, a refused one is not.
ScriptedTransport::Reply reply_for(const QString &kind)
{
    if (kind == QLatin1String("lost"))
        return {{}, true};
    // mid(8) drops "refused " with its space, so "refused a" leaves "a" for the message.
    if (kind.startsWith(QLatin1String("refused")))
        return {ScriptedTransport::failed_answer(QStringLiteral("The Cloud Worker could not run step ") + kind.mid(8)),
                false};
    return {ScriptedTransport::ok_answer(), false};
}

// A worksheet state answer: busy or free, a recipe of `steps` steps labelled r1..rN, and issues.
QJsonObject state_answer(bool busy, int steps, const QStringList &issues, bool with_issues)
{
    QJsonObject fields;
    fields.insert(QStringLiteral("busy"), busy);
    StepList recipe;
    // Labels count from 1, so the last label carries the recipe's length: 3 steps end with r3.
    // ws_state_polls uses this to check content and length together.
    for (int i = 1; i <= steps; ++i)
        recipe << delete_step(QStringLiteral("r%1").arg(i));
    fields.insert(QStringLiteral("step_dict_list"), steps_to_json(recipe));
    // Without issues the field is left out altogether, which differs from sending an empty list.
    if (with_issues) {
        QJsonArray texts;
        // Every issue is a failed result written as JSON text, so the array holds strings and not
        // objects.
        for (const QString &issue : issues)
            texts.append(QString::fromUtf8(QJsonDocument(OPResult::fail(issue).to_json()).toJson()));
        fields.insert(QStringLiteral("async_op_issues_json_list"), texts);
    }
    return ScriptedTransport::ok_answer(fields);
}

} // namespace

class TstSheetJobsNode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void step_queue_data();
    void step_queue();
    void lost_batch_goes_again_with_the_next_request();
    void finish_callback_restarts_for_late_steps();
    void interrupted_drain_keeps_the_queue();
    void queue_lock_times_out_on_both_sides();

    void ws_state_polls_data();
    void ws_state_polls();
    void ws_state_stops_polling_when_interrupted();
    void ws_state_keeps_trust_of_known_code_steps();

    void get_df_data();
    void get_df();
    void requests_without_a_connection_fail();
    void unreadable_answers_fail_data();
    void unreadable_answers_fail();

    void remote_export_data();
    void remote_export();

    void clean_up_data();
    void clean_up();

private:
    WorksheetManagerPtr connected_wsm();

    QTemporaryDir _dir;
    QString _csv;
    QObject _owner;
    // Made once and shared by the tests, which read it but do not change it.
    std::shared_ptr<CloudNode> _node;
    // Replaced by init, so scripts and recorded requests do not carry over from one data row to
    // the next.
    std::shared_ptr<ScriptedTransport> _worker;
};

void TstSheetJobsNode::initTestCase()
{
    QVERIFY(_dir.isValid());
    _csv = write_file(_dir, QStringLiteral("sales.csv"), SALES_CSV);
    _node = std::make_shared<CloudNode>();
    // The name shows up in the recorded destinations and in the message for a lost connection.
    _node->name = QStringLiteral("test-node");
}

void TstSheetJobsNode::init()
{
    _worker = std::make_shared<ScriptedTransport>();
    api_manager_glbl().set_transport(_worker);
}

void TstSheetJobsNode::cleanup()
{
    // The API manager is global and would otherwise keep this test's transport for whatever runs
    // next.
    api_manager_glbl().set_transport(nullptr);
}

// A worksheet with the sales data and its load step, joined to the shared node and to the worker
// id that the destination checks expect.
WorksheetManagerPtr TstSheetJobsNode::connected_wsm()
{
    auto wsm = loaded_wsm(_csv);
    wsm->node = _node;
    wsm->webs_client = std::make_shared<WebsClient>(_node, QStringLiteral("worker-3"));
    return wsm;
}

// --- the step queue ------------------------------------------------------------------------------

void TstSheetJobsNode::step_queue_data()
{
    QTest::addColumn<QStringList>("before");  // requests queued before the start
    QTest::addColumn<QStringList>("during");  // requests queued while the first batch is on its way
    QTest::addColumn<QStringList>("replies"); // the worker's answer to each batch
    QTest::addColumn<QStringList>("batches");
    QTest::addColumn<QString>("status");
    // An empty text means that the message is not compared.
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("left");        // the queue after the run

    const QString done = QStringLiteral("Steps sent");
    // Nothing to send counts as success and gives the job's own success message.
    QTest::newRow("empty queue sends nothing")
        << QStringList() << QStringList() << QStringList() << QStringList() << "success" << done << "";
    // A reset is worth sending without steps, because it changes the worker's recipe by itself.
    QTest::newRow("reset without steps") << QStringList{"!"} << QStringList() << QStringList() << QStringList{"!"}
                                         << "success" << QString() << "";
    QTest::newRow("two requests go as one batch") << QStringList{"a", "b c"} << QStringList() << QStringList()
                                                  << QStringList{"a b c"} << "success" << QString() << "";
    // The reset drops a, which was queued before it, and d joins behind without clearing the
    // reset. So "a", "!b c", "d" go out as "!b c d".
    QTest::newRow("reset then plain keeps the reset")
        << QStringList{"a", "!b c", "d"} << QStringList() << QStringList() << QStringList{"!b c d"} << "success"
        << QString() << "";
    // The batch on its way is not extended. b and c wait and then go together as the second batch
    // of the same run.
    QTest::newRow("request during a batch goes next")
        << QStringList{"a"} << QStringList{"b", "c"} << QStringList() << QStringList{"a", "b c"} << "success"
        << QString() << "";
    // The run goes on after a refusal and sends b, but its result stays the first failure. a is
    // not sent again, since the worker did answer it.
    QTest::newRow("refused batch is not hidden by a later success")
        << QStringList{"a"} << QStringList{"b"} << QStringList{"refused a", "ok"} << QStringList{"a", "b"} << "error"
        << "The Cloud Worker could not run step a" << "";
    // Here the run stops at once and b is not sent. The lost step returns to the front, because
    // steps have to reach the worker in the order they were asked for.
    QTest::newRow("lost batch goes back in front")
        << QStringList{"a"} << QStringList{"b"} << QStringList{"lost"} << QStringList{"a"} << "error"
        << "Could not communicate with the Cloud Worker \"test-node\"." << "a b";
    // The reset mark goes back along with the steps; without it a retry would add a to the old
    // recipe instead of replacing it.
    QTest::newRow("lost reset batch keeps its reset")
        << QStringList{"!a"} << QStringList{"b"} << QStringList{"lost"} << QStringList{"!a"} << "error"
        << "Could not communicate with the Cloud Worker \"test-node\"." << "!a b";
    // A reset makes everything queued earlier pointless, and that includes a batch that comes back
    // afterwards. The queue is "!b", not "a b" or "!a b".
    QTest::newRow("reset queued during a lost batch replaces it")
        << QStringList{"a"} << QStringList{"!b"} << QStringList{"lost"} << QStringList{"a"} << "error"
        << "Could not communicate with the Cloud Worker \"test-node\"." << "!b";
}

void TstSheetJobsNode::step_queue()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, during);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, batches);
    QFETCH(QString, status);
    QFETCH(QString, msg);
    QFETCH(QString, left);

    QList<ScriptedTransport::Reply> scripted;
    for (const QString &kind : replies)
        scripted << reply_for(kind);
    _worker->script(RUN_STEPS, scripted);
    auto wsm = connected_wsm();
    int finished = 0;
    StepOnNodeThread job(&_owner, wsm, [&] { ++finished; }, QStringLiteral("Steps sent"),
                         QStringLiteral("Could not run steps on Cloud Worker"));
    // Splits the text into steps and the reset flag, and queues them the way a page would. The
    // last argument, for steps that need the node, is not of interest in this test.
    const auto queue = [&](const QString &text) {
        const Request r = parse_request(text);
        job.queue_steps(labelled_steps(r.labels), r.reset, false);
    };
    for (const QString &request : before)
        queue(request);
    // Has to come before start(), or the first batch could be answered before the test has queued
    // the later requests.
    if (!during.isEmpty())
        _worker->hold(RUN_STEPS);
    job.start();
    if (!during.isEmpty()) {
        // Waits until the first batch has reached the transport. Requests queued from here on are
        // certain to miss it.
        QTRY_COMPARE(_worker->held(), 1);
        for (const QString &request : during)
            queue(request);
        _worker->release();
    }
    // Started and waited for by hand instead of through run_job, because the test has to step in
    // between start and end.
    QVERIFY(job.wait(10000));
    QCoreApplication::processEvents();

    // One callback per run, however many batches the run sent.
    QCOMPARE(finished, 1);
    QStringList sent;
    for (const QJsonObject &request : _worker->requests(RUN_STEPS))
        sent << batch_text(request);
    QCOMPARE(sent, batches);
    QCOMPARE(job.op_result.status(), status);
    if (!msg.isEmpty())
        QCOMPARE(job.op_result.msg, msg);
    QCOMPARE(queue_text(job), left);
    // Checks that every request went to the worksheet's own node and worker.
    for (const QString &destination : _worker->destinations())
        QCOMPARE(destination, QStringLiteral("test-node/worker-3"));
}

void TstSheetJobsNode::lost_batch_goes_again_with_the_next_request()
{
    // The answers are used up in order: the first batch is lost, the second one succeeds.
    _worker->script(RUN_STEPS, {reply_for("lost"), reply_for("ok")});
    auto wsm = connected_wsm();
    StepOnNodeThread job(&_owner, wsm);
    // The last argument marks the request as holding a step that needs the node, which
    // has_node_only_step reports until the batch has been delivered.
    job.queue_steps(labelled_steps("a"), false, true);
    QVERIFY(run_job(job));
    // Tells a failed connection apart from a worker that answered with a failure; the steps are
    // kept just for the former.
    QVERIFY(APIManager::is_webs_error(job.op_result));
    QCOMPARE(queue_text(job), QStringLiteral("a"));

    // The page's next request finds the job idle and starts it.
    job.queue_steps(labelled_steps("b"), false, false);
    // Queuing does not start the job. The caller has to do that when it finds the job idle.
    QVERIFY(!job.isRunning());
    QVERIFY(run_job(job));
    QVERIFY(job.op_result.success);
    // The second batch has the returned a in front of the new b.
    QCOMPARE(batch_text(_worker->requests(RUN_STEPS).last()), QStringLiteral("a b"));
    QCOMPARE(queue_text(job), QString());
    // Cleared again now that the steps have reached the worker.
    QVERIFY(!job.has_node_only_step);
}

void TstSheetJobsNode::finish_callback_restarts_for_late_steps()
{
    auto wsm = connected_wsm();
    int runs = 0;
    // The callback needs the job, but the job is constructed with the callback. The pointer closes
    // that loop and is set below, before the first start.
    StepOnNodeThread *job = nullptr;
    // The page's finish callback: after a successful run, steps that arrived after the job's
    // last look at the queue start it again.
    StepOnNodeThread queue_job(&_owner, wsm, [&] {
        ++runs;
        // The success condition keeps this from looping: after a lost batch the queue is not empty
        // either, and a restart would try again without end while the worker cannot be reached.
        if (job->op_result.success && !job->step_list.isEmpty())
            job->start();
    });
    job = &queue_job;
    job->queue_steps(labelled_steps("a"), false, false);
    job->start();
    // wait() blocks without running the event loop, so the thread has ended while its callback is
    // still pending. That is the gap the test needs.
    QVERIFY(job->wait(10000));
    // The run has ended but its hand-off has not run yet: a request arrives now.
    job->queue_steps(labelled_steps("b"), false, false);
    // Delivers the first callback, which finds b in the queue and starts the job again.
    QCoreApplication::processEvents();
    QVERIFY(job->wait(10000));
    // The second callback finds the queue empty and does not restart, so the count settles at 2.
    QTRY_COMPARE(runs, 2);
    QStringList sent;
    for (const QJsonObject &request : _worker->requests(RUN_STEPS))
        sent << batch_text(request);
    QCOMPARE(sent, (QStringList{"a", "b"}));
}

void TstSheetJobsNode::interrupted_drain_keeps_the_queue()
{
    auto wsm = connected_wsm();
    int finished = 0;
    StepOnNodeThread job(&_owner, wsm, [&] { ++finished; });
    job.queue_steps(labelled_steps("a"), false, false);
    _worker->hold(RUN_STEPS);
    job.start();
    // Makes sure that a has left the queue before b is added, so the two cannot end up in one
    // batch.
    QTRY_COMPARE(_worker->held(), 1);
    job.queue_steps(labelled_steps("b"), false, false);
    // The page is deleted while the batch is on its way.
    job.requestInterruption();
    // Released after the interruption was requested, so the job finds the request as soon as the
    // answer to a is in.
    _worker->release();
    QVERIFY(job.wait(10000));
    QCoreApplication::processEvents();
    QCOMPARE(finished, 0);
    // a was sent and nothing followed it, although b was waiting.
    QCOMPARE(_worker->requests(RUN_STEPS).size(), 1);
    // a is not put back, because it was answered. b stays queued and is not lost with the
    // interruption.
    QCOMPARE(queue_text(job), QStringLiteral("b"));
}

void TstSheetJobsNode::queue_lock_times_out_on_both_sides()
{
    auto wsm = connected_wsm();
    StepOnNodeThread job(&_owner, wsm, {}, {}, QStringLiteral("Could not run steps on Cloud Worker"));
    // Shortens the time limit for both sides, so the test does not wait for the normal one.
    job.lock_timeout_msec = 30;
    // Queued while the lock is still free, to give the job something it would otherwise send.
    job.queue_steps(labelled_steps("a"), false, false);
    // Held by the test through both attempts below. The lock does not let its own thread in a
    // second time, so queue_steps fails here just as the job does in its thread.
    job.step_lock.lock();
    // Asks for a reset and a node step as well, so even a partial change to the queue would show
    // in the checks at the end.
    QVERIFY_THROWS_EXCEPTION(TimeoutError, job.queue_steps(labelled_steps("b"), true, true));
    job.start();
    QVERIFY(job.wait(10000));
    // Unlocked after the thread has ended; released any earlier, the job might still get the lock
    // and send its batch.
    job.step_lock.unlock();
    QCOMPARE(job.op_result.status(), QStringLiteral("error"));
    QCOMPARE(job.op_result.msg, QStringLiteral("Could not run steps on Cloud Worker"));
    QVERIFY(_worker->requests().isEmpty());
    // Nothing was taken from the queue, nor added to it.
    QCOMPARE(queue_text(job), QStringLiteral("a"));
    // The flag of the refused request was not taken over either.
    QVERIFY(!job.has_node_only_step);
}

// --- worksheet state -----------------------------------------------------------------------------

void TstSheetJobsNode::ws_state_polls_data()
{
    // Each poll's answer: "busy"/"free" or "fail", the worker's recipe length, its issues.
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("wait_until_free");
    // Number of state requests the job should have sent.
    QTest::addColumn<int>("polls");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("busy");
    // Length of the worksheet's recipe afterwards, taken from the last answer that could be used.
    QTest::addColumn<int>("recipe");
    QTest::addColumn<QStringList>("issues");

    QTest::newRow("free at once") << QStringList{"free 2"} << true << 1 << "success" << false << 2 << QStringList();
    // Every answer replaces the recipe, whereas the issues are collected: i1 from the first poll,
    // i2 and i3 from the second, in that order.
    QTest::newRow("busy until free, issues add up")
        << QStringList{"busy 1 i1", "busy 2 i2 i3", "free 3"} << true << 3 << "success" << false << 3
        << QStringList{"i1", "i2", "i3"};
    // Without waiting, one answer is enough even though it says busy. The second scripted answer
    // stays unused.
    QTest::newRow("busy without waiting") << QStringList{"busy 1 i1", "free 2"} << false << 1 << "success" << true << 1
                                          << QStringList{"i1"};
    // The failure ends the polling and sets the status, while busy, the recipe of 2 steps and i1
    // remain from the first answer.
    QTest::newRow("failed poll keeps the earlier state")
        << QStringList{"busy 2 i1", "fail"} << true << 2 << "error" << true << 2 << QStringList{"i1"};
}

void TstSheetJobsNode::ws_state_polls()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, wait_until_free);
    QFETCH(int, polls);
    QFETCH(QString, status);
    QFETCH(bool, busy);
    QFETCH(int, recipe);
    QFETCH(QStringList, issues);

    QList<ScriptedTransport::Reply> replies;
    for (const QString &answer : answers) {
        // "busy 2 i2 i3" is taken apart from the front: the state, then the recipe length, and
        // what is left over are the issues.
        QStringList parts = answer.split(QLatin1Char(' '));
        if (parts.first() == QLatin1String("fail")) {
            replies << ScriptedTransport::Reply{ScriptedTransport::failed_answer(QStringLiteral("Worksheet not found")),
                                                false};
            continue;
        }
        const bool is_busy = parts.takeFirst() == QLatin1String("busy");
        const int steps = parts.takeFirst().toInt();
        replies << ScriptedTransport::Reply{state_answer(is_busy, steps, parts, !parts.isEmpty()), false};
    }
    _worker->script(GetWSStateRequest::type(), replies);
    auto wsm = connected_wsm();
    int finished = 0;
    GetWSStateThread job(&_owner, wsm, wait_until_free, true, true, [&] { ++finished; });
    // Polls every 5 ms instead of at the normal interval.
    job.recheck_msec = 5;
    QVERIFY(run_job(job));
    QCOMPARE(finished, 1);
    QCOMPARE(_worker->requests(GetWSStateRequest::type()).size(), polls);
    QCOMPARE(job.op_result.status(), status);
    // The optional must hold a value, which means that at least one answer was understood.
    QCOMPARE(job.node_ws_is_busy, std::optional<bool>(busy));
    // The worker's recipe replaced the local one.
    QCOMPARE(wsm->ws->step_list.size(), recipe);
    // The last step of a worker recipe of 3 is r3, so this also shows that the steps came from the
    // latest answer.
    QCOMPARE(wsm->ws->step_list.last()->param_text_list(StepParam::COLUMN_LIST),
             QStringList{QStringLiteral("r%1").arg(recipe)});
    QStringList got;
    for (const OPResult &issue : job.async_op_issue_list) {
        QVERIFY(!issue.success);
        got << issue.msg;
    }
    QCOMPARE(got, issues);
    // Given to the constructor and handed through unchanged, for the finish callback to read.
    QCOMPARE(job.prev_req_had_node_only_step, std::optional<bool>(true));
}

void TstSheetJobsNode::ws_state_stops_polling_when_interrupted()
{
    // One busy answer is scripted for any number of polls, so the job does not stop by itself.
    _worker->script(GetWSStateRequest::type(), {{state_answer(true, 1, {}, false), false}});
    auto wsm = connected_wsm();
    int finished = 0;
    GetWSStateThread job(&_owner, wsm, true, {}, true, [&] { ++finished; });
    job.recheck_msec = 5;
    job.start();
    // Several requests prove that the job is really polling before it is interrupted.
    QTRY_VERIFY(_worker->requests().size() >= 3);
    job.requestInterruption();
    QVERIFY(job.wait(10000));
    // Counted after the thread has ended, so the number is final unless the job starts asking
    // again.
    const qsizetype polls = _worker->requests().size();
    // Its hand-off done, the job neither reported nor asked again.
    QTRY_VERIFY(!job.in_progress());
    QCOMPARE(finished, 0);
    QCOMPARE(_worker->requests().size(), polls);
}

void TstSheetJobsNode::ws_state_keeps_trust_of_known_code_steps()
{
    auto wsm = connected_wsm();
    StepParams mine;
    mine.insert(StepParam::CODE_BLOCK, QStringLiteral("def mine(df):\n    return df\n"));
    StepParams theirs;
    theirs.insert(StepParam::CODE_BLOCK, QStringLiteral("def theirs(df):\n    return df\n"));
    const StepPtr my_code = make_step(StepType::RUN_CODE, mine);
    // Puts the client's code step into the local recipe before the answer comes. This is what
    // makes it known to the job.
    wsm->update_steps({wsm->ws->step_list.first(), my_code});
    QVERIFY(my_code->carries_code());

    QJsonObject fields;
    fields.insert(QStringLiteral("busy"), false);
    fields.insert(QStringLiteral("step_dict_list"),
                  steps_to_json({wsm->ws->step_list.first(), my_code, make_step(StepType::RUN_CODE, theirs)}));
    // The recipe comes back as JSON, without the client's step objects, so my_code has to be
    // recognised by its content.
    _worker->script(GetWSStateRequest::type(), {{ScriptedTransport::ok_answer(fields), false}});
    GetWSStateThread job(&_owner, wsm);
    QVERIFY(run_job(job));
    QVERIFY(job.op_result.success);
    // The load step, the client's code and the code that the client did not have before.
    QCOMPARE(wsm->ws->step_list.size(), 3);
    // The client's own code stays runnable; code it never sent waits for the user's consent.
    QCOMPARE(wsm->ws->step_list.at(1)->code_trust, CodeTrust::TRUSTED);
    QCOMPARE(wsm->ws->step_list.at(2)->code_trust, CodeTrust::UNTRUSTED);
}

// --- sample fetch --------------------------------------------------------------------------------

void TstSheetJobsNode::get_df_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("with_sampling");
    QTest::addColumn<QString>("status");
    // 3 is the size of the new sample, 5 that of the local data, which stays in place in the other
    // cases.
    QTest::addColumn<int>("rows");
    QTest::newRow("new sample") << "df" << true << "success" << 3;
    // An answer may succeed without bringing a frame. The worksheet then keeps what it has.
    QTest::newRow("success without data") << "none" << false << "success" << 5;
    QTest::newRow("worker fails") << "fail" << true << "error" << 5;
}

void TstSheetJobsNode::get_df()
{
    QFETCH(QString, answer);
    QFETCH(bool, with_sampling);
    QFETCH(QString, status);
    QFETCH(int, rows);

    DataFrameBuilder builder;
    const int id = builder.add_column(QStringLiteral("id"), DType::Int64);
    const int price = builder.add_column(QStringLiteral("price"), DType::Float64);
    const int name = builder.add_column(QStringLiteral("name"), DType::Object);
    const int flag = builder.add_column(QStringLiteral("flag"), DType::Bool);
    const int when = builder.add_column(QStringLiteral("when"), DType::DateTime);
    for (int r = 0; r < 3; ++r) {
        // This is 2^53 + 1, which a double cannot hold; it would turn into 9007199254740992. The
        // cell comparison therefore fails if whole numbers pass through floating point.
        builder.append_int(id, 9007199254740993LL + r);
        // Row 1 is a missing value, rows 0 and 2 are 0.0 and 3.0, so zero and missing must stay
        // distinct.
        r == 1 ? builder.append_null(price) : builder.append_double(price, 1.5 * r);
        // Text beyond ASCII, to cover the encoding on the way.
        builder.append_string(name, QStringLiteral("n\u00e9%1").arg(r));
        builder.append_bool(flag, r % 2);
        // Neighbouring values differ by a single unit, so any rounding of times would show.
        builder.append_datetime(when, 1700000000000000LL + r);
    }
    const DataFrame::Ptr sample = builder.build();
    QJsonObject fields;
    // For "none" the field is left out, not sent as null.
    if (answer == QLatin1String("df"))
        fields.insert(QStringLiteral("df"), df_to_json(*sample));
    _worker->script(GetDFRequest::type(),
                    {{answer == QLatin1String("fail") ? ScriptedTransport::failed_answer(QStringLiteral("No data"))
                                                      : ScriptedTransport::ok_answer(fields),
                      false}});
    auto wsm = connected_wsm();
    // Sample size and method are either both given or both absent; absent ones must also be absent
    // in the request, as checked below.
    GetDFThread job(&_owner, wsm, false, with_sampling ? std::optional<qint64>(3) : std::nullopt,
                    with_sampling ? std::optional<QString>(QStringLiteral("Random")) : std::nullopt, {}, {},
                    QStringLiteral("Could not load data frame from Cloud Worker"));
    QVERIFY(run_job(job));
    QCOMPARE(job.op_result.status(), status);
    const DataFrame::Ptr df = wsm->ws->df;
    QCOMPARE(df->row_count(), rows);
    GetDFRequest request;
    request.read_json(_worker->requests(GetDFRequest::type()).first());
    QVERIFY(request.sampling_method == (with_sampling ? std::optional<QString>(QStringLiteral("Random")) : std::nullopt));
    QVERIFY(request.sample_size_app == (with_sampling ? std::optional<qint64>(3) : std::nullopt));
    // The cell comparison makes sense for a new sample only; otherwise the worksheet still has its
    // 5 local rows.
    if (answer != QLatin1String("df"))
        return;
    // The frame arrives cell for cell, types kept.
    QCOMPARE(df->dtype_names(), sample->dtype_names());
    for (int c = 0; c < sample->column_count(); ++c) {
        for (qsizetype r = 0; r < sample->row_count(); ++r)
            QCOMPARE(df->cell(r, c), sample->cell(r, c));
    }
    // The column statistics follow the new frame: one entry for each of its five columns, where
    // the old data had three columns.
    QCOMPARE(wsm->ws->col_view_stat_list.size(), size_t(5));
}

void TstSheetJobsNode::requests_without_a_connection_fail()
{
    // Takes out the transport that init has installed, so a node and a client exist but nothing
    // can carry the request.
    api_manager_glbl().set_transport(nullptr);
    auto wsm = connected_wsm();
    GetDFThread job(&_owner, wsm);
    QVERIFY(run_job(job));
    // Counts as a connection failure, like a lost answer, and the message names the node.
    QVERIFY(APIManager::is_webs_error(job.op_result));
    QVERIFY(job.op_result.msg.contains(QStringLiteral("test-node")));

    // A worksheet that runs only in the client has no connection at all.
    wsm->webs_client.reset();
    wsm->node.reset();
    StepOnNodeThread queue(&_owner, wsm);
    // A step has to be queued, because a run with an empty queue sends nothing and reports
    // success.
    queue.queue_steps(labelled_steps("a"), false, false);
    QVERIFY(run_job(queue));
    QVERIFY(!queue.op_result.success);
}

void TstSheetJobsNode::unreadable_answers_fail_data()
{
    QTest::addColumn<QByteArray>("answer");
    // Readable JSON, but without a result that says whether the request succeeded.
    QTest::newRow("no result") << QByteArray(R"({"df": null})");
    QTest::newRow("text in a number column")
        << QByteArray(R"({"op_result": {"success": true}, "df": {"columns": [{"name": "a", "dtype": "int64", "values": ["x"]}]}})");
    QTest::newRow("unknown column type")
        << QByteArray(R"({"op_result": {"success": true}, "df": {"columns": [{"name": "a", "dtype": "money", "values": [1]}]}})");
    // Column a has one value and b has none, so no row count fits both.
    QTest::newRow("columns of different lengths")
        << QByteArray(R"({"op_result": {"success": true}, "df": {"columns": [{"name": "a", "dtype": "int64", "values": [1]},
                                                                           {"name": "b", "dtype": "int64", "values": []}]}})");
}

void TstSheetJobsNode::unreadable_answers_fail()
{
    QFETCH(QByteArray, answer);
    // The answer does arrive, so the failure must come from reading its content and not from the
    // transport.
    _worker->script(GetDFRequest::type(), {{QJsonDocument::fromJson(answer).object(), false}});
    auto wsm = connected_wsm();
    GetDFThread job(&_owner, wsm);
    QVERIFY(run_job(job));
    QVERIFY(!job.op_result.success);
    // An answer that cannot be read is not a connection failure; callers that tell the two apart
    // depend on this.
    QVERIFY(!APIManager::is_webs_error(job.op_result));
    // The local data is left alone when the new frame cannot be read.
    QCOMPARE(DataFrame::Ptr(wsm->ws->df)->row_count(), 5);
}

// --- remote data export --------------------------------------------------------------------------

void TstSheetJobsNode::remote_export_data()
{
    QTest::addColumn<bool>("apply_steps");
    QTest::addColumn<bool>("with_step_list");
    QTest::addColumn<bool>("worker_fails");
    QTest::newRow("data export") << false << false << false;
    QTest::newRow("data export refused") << false << false << true;
    QTest::newRow("apply steps") << true << true << false;
    // Refused in the client: the job fails before it sends a request, so the scripted answer is
    // not used.
    QTest::newRow("apply steps without steps") << true << false << false;
}

void TstSheetJobsNode::remote_export()
{
    QFETCH(bool, apply_steps);
    QFETCH(bool, with_step_list);
    QFETCH(bool, worker_fails);
    _worker->script(ExportDataRequest::type(),
                    {{worker_fails ? ScriptedTransport::failed_answer(QStringLiteral("Bucket not writable"))
                                   : ScriptedTransport::ok_answer({}, QStringLiteral("Exported")),
                      false}});
    auto wsm = connected_wsm();
    // Adds two steps to the load step, which gives the recipe of 3 that is counted below.
    QVERIFY(wsm->run_step_list({delete_step("year"), rename_step("sales", "revenue")}).at(1).success);
    auto output = std::make_shared<S3ConnConf>();
    output->s3_bucket = QStringLiteral("exports");
    output->s3_keys = QStringList{QStringLiteral("sales/out.csv")};
    output->aws_secret_access_key = QStringLiteral("s3cr3t");
    auto input = std::make_shared<NodeFileConnConf>(QStringLiteral("/data/full.csv"));
    auto engine = std::make_shared<EngConf>(ZLVEng::DASK);
    // The input source is what turns the export into an apply-steps job. The step list is passed
    // separately, so one data row can leave it out.
    ExportDataThread job(&_owner, wsm, output, apply_steps ? ConnConfPtr(input) : ConnConfPtr(), engine,
                         with_step_list ? std::optional<StepList>(wsm->ws->step_list) : std::nullopt, {},
                         QStringLiteral("Export started"), QStringLiteral("Error occurred during Data Export"));
    QVERIFY(run_job(job));

    const QList<QJsonObject> sent = _worker->requests(ExportDataRequest::type());
    if (apply_steps && !with_step_list) {
        QVERIFY(sent.isEmpty());
        QCOMPARE(job.op_result.msg, QStringLiteral("Error occurred during Data Export"));
        // The message stays the general one; the reason is found in the details.
        QVERIFY(job.op_result.details.contains(QStringLiteral("Step list is required for Apply Steps operation")));
        return;
    }
    QCOMPARE(sent.size(), 1);
    ExportDataRequest request;
    request.read_json(sent.first());
    // The worker needs the destination's credentials to write there.
    QVERIFY(request.conn_conf && request.eng_conf);
    QCOMPARE(request.conn_conf->to_json(true), output->to_json(true));
    QCOMPARE(request.eng_conf->to_json(), engine->to_json());
    if (apply_steps) {
        QVERIFY(request.source_conn_conf && request.step_dict_list);
        QCOMPARE(request.source_conn_conf->to_json(true), input->to_json(true));
        // Compared with the worksheet's whole recipe, in its order and including the load step.
        QCOMPARE(*request.step_dict_list, steps_to_json(wsm->ws->step_list));
        QCOMPARE(request.step_dict_list->size(), 3);
    } else {
        // A plain data export leaves both fields unset, so the request carries neither a source
        // nor steps.
        QVERIFY(!request.source_conn_conf);
        QVERIFY(!request.step_dict_list);
    }
    QCOMPARE(job.op_result.success, !worker_fails);
    // The worker's own text replaces both messages given to the job, for success as well as for
    // failure.
    QCOMPARE(job.op_result.msg, worker_fails ? QStringLiteral("Bucket not writable") : QStringLiteral("Exported"));
}

// --- worker clean-up -----------------------------------------------------------------------------

void TstSheetJobsNode::clean_up_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("worker_id");
    QTest::addColumn<bool>("worker_fails");
    // With nothing to stop, the clean-up succeeds without sending a request.
    QTest::newRow("never had a Cloud Worker") << false << QString() << false;
    // There is a client, but its worker id is empty, so there is no process to stop either.
    QTest::newRow("no worker process") << true << QString() << false;
    QTest::newRow("worker stopped") << true << QStringLiteral("worker-3") << false;
    QTest::newRow("worker refuses") << true << QStringLiteral("worker-3") << true;
}

void TstSheetJobsNode::clean_up()
{
    QFETCH(bool, connected);
    QFETCH(QString, worker_id);
    QFETCH(bool, worker_fails);
    _worker->script(KillWorkerRequest::type(),
                    {{worker_fails ? ScriptedTransport::failed_answer(QStringLiteral("Unknown worker"))
                                   : ScriptedTransport::ok_answer(),
                      false}});
    auto wsm = loaded_wsm(_csv);
    if (connected)
        wsm->webs_client = std::make_shared<WebsClient>(_node, worker_id);
    int finished = 0;
    // The job has to take what it needs from the worksheet manager in its constructor, since the
    // manager is taken apart below before the job starts.
    CleanUpThread job(&_owner, wsm, [&] { ++finished; });
    // The page takes its worksheet manager apart right after starting the job.
    const QString worker_uuid = wsm->worker_uuid;
    // Drops the manager's hold on the client. The request can still go out only if the job keeps
    // what it needs from it.
    wsm->webs_client.reset();
    wsm->delete_();
    QVERIFY(run_job(job));
    // The callback comes in every case, also when there was nothing to stop or the worker refused.
    QCOMPARE(finished, 1);
    const QList<QJsonObject> sent = _worker->requests();
    if (!connected || worker_id.isEmpty()) {
        QVERIFY(sent.isEmpty());
        QVERIFY(job.op_result.success);
        return;
    }
    // Counts requests of all types, so it also shows that nothing but the stop request was sent.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(QStringLiteral("request_type")).toString(), KillWorkerRequest::type());
    KillWorkerRequest kill;
    kill.read_json(sent.first());
    QCOMPARE(kill.worker_id, worker_id);
    // Compared with the value read before delete_(), so the id must have survived the dismantling
    // of the manager.
    QCOMPARE(kill.worker_uuid, worker_uuid);
    QCOMPARE(_worker->destinations(), QStringList{QStringLiteral("test-node/worker-3")});
    // A refusal by the worker is reported as a failed job and not swallowed.
    QCOMPARE(job.op_result.success, !worker_fails);
}

// Called by name from a runner, like its counterpart for the local jobs; a result other than 0
// means that tests failed.
int run_tst_sheetjobs_node(int argc, char **argv)
{
    TstSheetJobsNode test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetjobs_node.moc"
