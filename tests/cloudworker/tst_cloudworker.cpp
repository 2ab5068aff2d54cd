// A real zlv-worker on loopback, reached through the client's websocket transport: steps run on
// the worker (the SQL step included), its state and sample come back, exports land in its home,
// a wrong token and paths outside the home are refused, and a worker that dies mid-request fails
// the request instead of leaving it waiting.
#include "../testsupport/client_transport.h"
#include "recipe_steps.h"
#include "../testsupport/real_worker.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/protocol/worker_protocol.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QScopeGuard>
#include <QCoreApplication>
#include <QTest>
#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The client's name for the worker's home, which the worker maps to the folder given by
// worker.home(). It ends in a slash, as the tests append relative paths to it directly: HOME +
// "data/sales.csv" has to give "/home/ubuntu/data/sales.csv".
const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// Builds a step that runs SQL on the worksheet, which the query knows under the name in table. The
// code block is sent encoded, so the flag beside it has to stay true. The name given here and the
// one in the query's FROM have to match.
StepPtr sql_step(const QString &table, const QString &sql)
{
    return make_step(StepType::NODE_RUN_SQL, {{StepParam::CODE_BLOCK, Step::encode_code_block(sql)},
                                              {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                              {StepParam::TABLE_NAME, table}});
}

// Keeps a worker busy far longer than any test waits.
StepPtr slow_step()
{
    // The cross join pairs a hundred billion numbers with each row of df, and the maximum of the
    // hashes is known only once every pair is hashed. The worksheet needs at least one row: joined
    // with an empty one, the query would have nothing to do and end at once.
    return sql_step(QStringLiteral("df"),
                    QStringLiteral("SELECT max(md5(a.range::VARCHAR)) AS m FROM range(100000000000) a, df"));
}

} // namespace

// Each test starts its own worker process and talks to it through clients made from worker.node,
// or lets ContainerHelper start the workers where their life cycle is the subject. The second
// argument of WebsClient picks a worksheet slot on the worker, so clients of different slots share
// a process but no data. The private helpers read /proc to see what really runs, which ties those
// tests to Linux.
class TstCloudWorker : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this before each test function and before each data row. A time-out set on the
    // transport by one test, such as 300 ms for RUN_STEPS, therefore does not reach the next.
    void init() { _transport = std::make_unique<ClientTransport>(); }
    // Runs after a failed test too, since a failed QVERIFY just returns from the test function. By
    // then the test's locals, its worker among them, are already destroyed.
    void cleanup() { _transport.reset(); }

    void steps_state_sample_and_export()
    {
        Worker worker;
        worker.put(QStringLiteral("data/sales.csv"), "city,amount\nOslo,10\nLima,20\nOslo,30\nPune,40\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("7"));
        // The filter ahead of this step drops Oslo's row of 10, so the groups are Lima 20, Oslo 30
        // and Pune 40. The ORDER BY fixes which of them comes first, and the check on the first
        // cell relies on it.
        StepPtr sql = sql_step(QStringLiteral("sales"),
                               QStringLiteral("SELECT city, sum(amount) AS total FROM sales GROUP BY city ORDER BY city"));
        // The three steps travel in one request and run in order: the load has to come first, as
        // the filter and the SQL work on the worksheet it makes.
        const OPResult ran = api_manager_glbl().get_op_result(
            run_steps({load_step(HOME + QStringLiteral("data/sales.csv")),
                       make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 10"}}), sql}),
            client);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));

        // A state request that comes after the run has answered must find the slot idle. Its
        // recipe counts the load as a step as well, hence three entries for load, filter and SQL.
        const auto state = api_manager_glbl().get_response(GetWSStateRequest(), client);
        QVERIFY2(state->op_result.success, qPrintable(state->op_result.full_text()));
        QVERIFY(!state->busy);
        QVERIFY(state->step_dict_list);
        QCOMPARE(state->step_dict_list->size(), 3);
        // The recipe keeps the worker's path as the client gave it.
        QVERIFY(QJsonDocument(*state->step_dict_list).toJson().contains("/home/ubuntu/data/sales.csv"));

        // The 2 limits the rows that come back. Three cities are left after the filter, so a count
        // of 2 shows that the limit was applied, and Lima in the first row that the order was
        // kept.
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest({}, 2), client);
        QVERIFY2(fetched.success, qPrintable(fetched.full_text()));
        QVERIFY(df);
        QCOMPARE(df->column_names(), (QStringList{"city", "total"}));
        QCOMPARE(df->row_count(), 2);
        QCOMPARE(df->cell_text(0, 0), QStringLiteral("Lima"));

        ExportDataRequest export_request;
        // The test makes no "out" folder of its own, so the export has to cope with a missing one.
        // The file is then read straight from the worker's home on disk, which does not depend on
        // what the worker says about it.
        export_request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("out/totals.csv"));
        const OPResult exported = api_manager_glbl().get_op_result(export_request, client);
        QVERIFY2(exported.success, qPrintable(exported.full_text()));
        QFile written(QDir(worker.home()).filePath(QStringLiteral("out/totals.csv")));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll().startsWith("city,total"));

        // Another worker slot has no worksheet until it loads one: steps without a load, as a
        // page sends them to a worker restarted under it, are refused instead of run on nothing.
        const auto slot8 = std::make_shared<WebsClient>(worker.node, QStringLiteral("8"));
        // The request is filled by hand with a single step that is no load. Slot 7 of the same
        // worker still holds a worksheet with a city column, so success here would mean that slots
        // see each other's data.
        RunStepsRequest without_load;
        without_load.step_dict_list = steps_to_json(
            {make_step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("city")}}})});
        const OPResult refused = api_manager_glbl().get_op_result(without_load, slot8);
        QVERIFY(!refused.success);
        // Message and code are both compared exactly, so a change of either in the worker has to
        // be made here as well.
        QCOMPARE(refused.msg, QStringLiteral("The Cloud Worker does not hold this worksheet."));
        QCOMPARE(refused.error_code, worker_protocol::NO_WORKSHEET_ERROR_CODE);
        // A state request to the empty slot fails too, instead of reporting an idle worksheet with
        // no steps.
        const auto other = api_manager_glbl().get_response(GetWSStateRequest(), slot8);
        QVERIFY(!other->op_result.success);
    }

    void a_worksheet_on_a_worker_loads_and_runs_its_steps_there()
    {
        Worker worker;
        worker.put(QStringLiteral("data/sales.csv"), "city,amount\nOslo,10\nLima,20\nOslo,30\nPune,40\n");
        auto settings = std::make_shared<SamplingSettings>();
        // "Top" with a size of 3 takes the first three of the file's four rows. The file has to
        // hold more rows than the sample, or the checks below could not tell the client's copy
        // from the worker's.
        settings->sampling_technique = QStringLiteral("Top");
        settings->sample_size_app = 3;
        WorksheetManager wsm(worker.node, settings);
        const OPResult loaded = wsm.load(std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("data/sales.csv")));
        QVERIFY2(loaded.success, qPrintable(loaded.full_text()));
        // The client holds the worker's sample; the worker holds all rows.
        QCOMPARE(wsm.ws->df.get()->row_count(), 3);
        // The load itself is the first entry of the manager's step list, as it is in the worker's
        // recipe.
        QCOMPARE(wsm.ws->step_list.size(), 1);

        // Counting rows shows where the SQL ran: over the client's sample the answer would be 3,
        // over the worker's full data it is 4.
        const OPResult ran = wsm.run_step_list_on_node(
            {sql_step(QStringLiteral("sales"), QStringLiteral("SELECT count(*) AS n FROM sales"))}, false);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        // The result is fetched with the manager's own client, because the worksheet belongs to
        // that client's slot.
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), wsm.webs_client);
        QVERIFY(fetched.success && df);
        QCOMPARE(df->cell_text(0, 0), QStringLiteral("4"));
    }

    void polynomial_filling_runs_on_the_worker()
    {
        Worker worker;
        // y = (row + 1)^2 with the third value missing.
        worker.put(QStringLiteral("squares.csv"), "name,y\na,1\nb,4\nc,\nd,16\ne,25\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        // Both columns are named on purpose: y has a gap that can be computed, while name holds
        // text, which the technique has to pass over without failing the step.
        const StepPtr fill = make_step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "polynomial"},
                                                                  {StepParam::COLUMN_LIST, QStringList{"name", "y"}}});
        // The load path has no HOME in front: a relative path is taken from the worker's home,
        // where put() placed the file.
        const OPResult ran = api_manager_glbl().get_op_result(
            run_steps({load_step(QStringLiteral("squares.csv")), fill}), client);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY(fetched.success && df);
        const int y = df->column_index(QStringLiteral("y"));
        // The known values 1, 4, 16 and 25 lie on one parabola, which gives 9 for the third row. A
        // straight line between the neighbours would give (4 + 16) / 2 = 10, so the check tells
        // the two techniques apart. A cell left empty would convert to 0. QCOMPARE allows doubles
        // a tiny relative difference, which covers rounding in the fit.
        QCOMPARE(df->cell_text(2, y).toDouble(), 9.0);
        // A text column is left as it is.
        QCOMPARE(df->cell_text(2, df->column_index(QStringLiteral("name"))), QStringLiteral("c"));
    }

    void paths_outside_the_home_are_refused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("absolute elsewhere") << "/etc/passwd";
        // The text starts with the home, so comparing prefixes would accept it. Resolved, the two
        // ".." climb from /home/ubuntu to the root and the path becomes /etc/passwd.
        QTest::newRow("up from the home") << "/home/ubuntu/../../etc/passwd";
        QTest::newRow("relative up") << "../token";
        // Nothing in this text leaves the home. Only following the link, which the test makes
        // before its request, shows that the file lies elsewhere.
        QTest::newRow("link out of the home") << "/home/ubuntu/link/token";
    }

    void paths_outside_the_home_are_refused()
    {
        QFETCH(QString, path);
        Worker worker;
        // The link is made for every row, though just the last one goes through it. It has to
        // exist before the load is sent: without it that path would name a missing file and test
        // something else.
        QFile::link(worker.dir.path(), QDir(worker.home()).filePath(QStringLiteral("link")));
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        const OPResult ran = api_manager_glbl().get_op_result(run_steps({load_step(path)}), client);
        QVERIFY(!ran.success);
        // The reason is checked as well as the failure, since a path that merely cannot be read
        // would also fail the load.
        QVERIFY2(ran.msg.contains(QStringLiteral("outside the Cloud Worker's home")), qPrintable(ran.full_text()));
        // The same path is tried for writing, because an export takes its path through a request
        // of its own. Here the failure alone is checked.
        ExportDataRequest export_request;
        export_request.conn_conf = std::make_shared<NodeFileConnConf>(path);
        QVERIFY(!api_manager_glbl().get_op_result(export_request, client).success);
    }

    void wrong_token_is_refused()
    {
        Worker worker;
        // The client reads a token that is not the worker's.
        const QString wrong = worker.dir.filePath(QStringLiteral("wrong-token"));
        QFile file(wrong);
        file.open(QIODevice::WriteOnly);
        file.write("ffffffffffffffffffffffffffffffff");
        file.close();
        // The node tells the client where to read the token. It is changed before the client is
        // made, so that the first connection already uses the wrong one; the running worker keeps
        // its own.
        worker.node->token_file = wrong;
        const OPResult result =
            api_manager_glbl().get_op_result(GetWSStateRequest(), std::make_shared<WebsClient>(worker.node));
        QVERIFY(!result.success);
        // A refusal at the connection has to count as a connection error, which sets it apart from
        // a request that the worker accepted and then failed.
        QVERIFY(APIManager::is_webs_error(result));
    }

    void malformed_or_unintroduced_messages_close_the_connection_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << "{{{";
        // Well-formed JSON of a known request type: what is wrong is its place, as no HELLO came
        // before it.
        QTest::newRow("a request before HELLO") << R"({"id": 1, "type": "GET_WS_STATE", "body": {}})";
        QTest::newRow("HELLO without a token") << R"({"id": 0, "type": "HELLO", "body": {"protocol": 1}})";
        // This HELLO carries a token, unlike the one in the row above, so that the protocol number
        // is what the row is about.
        QTest::newRow("HELLO of another protocol")
            << R"({"id": 0, "type": "HELLO", "body": {"protocol": 99, "token": "0123456789abcdef0123456789abcdef"}})";
    }

    void malformed_or_unintroduced_messages_close_the_connection()
    {
        QFETCH(QString, message);
        Worker worker;
        // A bare socket, not the client's transport, so that the row's message is the first and
        // last thing the worker gets to read.
        QWebSocket socket;
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(worker.node->webs_port)));
        // open() returns at once and the handshake goes on in the event loop, which the QTRY
        // macros keep turning. A message sent before the socket is connected would not go out.
        QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
        QStringList answers;
        // Connected before the message is sent, so that no answer can slip by unrecorded.
        connect(&socket, &QWebSocket::textMessageReceived, this, [&answers](const QString &text) { answers << text; });
        socket.sendTextMessage(message);
        // The test does not close the socket itself, so reaching this state means that the worker
        // ended the connection.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
        // The close code tells a deliberate refusal from a worker that crashed or closed normally,
        // either of which would also leave the socket unconnected.
        QCOMPARE(socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        // Nothing but a refusal ever comes back.
        for (const QString &answer : std::as_const(answers))
            QVERIFY2(answer.contains(QStringLiteral("\"success\":false")), qPrintable(answer));
    }

    void token_readable_by_others_is_refused()
    {
        QTemporaryDir dir;
        const QString token = dir.filePath(QStringLiteral("token"));
        QFile file(token);
        file.open(QIODevice::WriteOnly);
        file.write("0123456789abcdef0123456789abcdef");
        file.close();
        // Owner read and write plus read for others, mode 0604. It is set after the content is
        // written, so that the umask in force when the file was created has no say in it.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        QProcess process;
        // The program is started directly, because the expected outcome is a process that exits,
        // not a worker that listens.
        process.start(QStringLiteral(ZLV_WORKER_PATH),
                      {QStringLiteral("--home"), dir.filePath(QStringLiteral("home")), QStringLiteral("--token-file"), token});
        // The exit code below means something only once the process has ended. A worker that
        // accepted the token would keep running and fail here after ten seconds.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("readable by its owner only"));
    }

    void a_worker_that_dies_fails_the_request_in_flight()
    {
        Worker worker;
        // One data row is enough: it gives the slow query something to join with, so that it
        // really keeps running.
        worker.put(QStringLiteral("a.csv"), "x\n1\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("a.csv"))}), client).success);
        // A query that keeps the worker busy for a long while.
        const StepPtr slow = slow_step();
        // get_op_result blocks until the answer comes, so the long request runs on another thread
        // while this one polls the worker and kills it. The lambda holds copies of the shared
        // pointers, which keeps client and step alive for as long as the thread uses them.
        QFuture<OPResult> running = QtConcurrent::run(
            [client, slow] { return api_manager_glbl().get_op_result(run_steps({slow}, false), client); });
        // Once the worker says it is busy with it, the worker goes.
        QTRY_VERIFY_WITH_TIMEOUT(api_manager_glbl().get_response(GetWSStateRequest(), client)->busy, 10000);
        // The request has to be open at the moment of the kill, or the checks below would judge a
        // run that had already ended.
        QVERIFY(!running.isFinished());
        // kill() sends SIGKILL, which a process cannot catch. The worker has no chance to send a
        // last answer, and the client has to notice the lost connection by itself.
        worker.process.kill();
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished(), 10000);
        // result() would block on an unfinished future, which is why the bounded wait comes first:
        // a request left hanging fails the test instead of freezing it.
        const OPResult result = running.result();
        QVERIFY(!result.success);
        QVERIFY(APIManager::is_webs_error(result));
        // A worker that is gone fails at once, no waiting.
        QVERIFY(APIManager::is_webs_error(api_manager_glbl().get_op_result(GetWSStateRequest(), client)));
    }

    void unanswered_requests_time_out()
    {
        Worker worker;
        worker.put(QStringLiteral("a.csv"), "x\n1\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        // The load goes out before the time-out is shortened, as it is a RUN_STEPS request too and
        // could take longer than 300 ms on a busy machine.
        QVERIFY(api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("a.csv"))}), client).success);
        // Time-outs are kept by request type. Shortening the one for RUN_STEPS leaves the state
        // request further down with its own.
        _transport->transport->set_timeout_msec(QStringLiteral("RUN_STEPS"), 300);
        const StepPtr slow = slow_step();
        const OPResult result = api_manager_glbl().get_op_result(run_steps({slow}, false), client);
        QVERIFY(!result.success);
        // This wording marks a time-out as opposed to a lost connection. The next test looks for
        // the same words and expects not to find them.
        QVERIFY2(result.full_text().contains(QStringLiteral("did not answer")), qPrintable(result.full_text()));
        // The slot is busy meanwhile; a state poll says so without waiting for it.
        const auto state = api_manager_glbl().get_response(GetWSStateRequest(), client);
        // The time-out ended just the client's wait. The query goes on in the worker, so the state
        // still reads busy although no request of this client is open for it.
        QVERIFY(state->op_result.success);
        QVERIFY(state->busy);
    }

    // A long run outlives the time-out as long as the worker says it still runs it: only a
    // worker that falls silent (see above) or goes ends the wait.
    void long_requests_wait_while_the_worker_says_they_run()
    {
        Worker worker;
        worker.put(QStringLiteral("a.csv"), "x\n1\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("a.csv"))}), client).success);
        // Has to be longer than the pause between two of the worker's messages that it still runs.
        // With the 300 ms of the test above, the time-out comes first.
        constexpr int timeout = 7000;
        _transport->transport->set_timeout_msec(QStringLiteral("RUN_STEPS"), timeout);
        const StepPtr slow = slow_step();
        QElapsedTimer clock;
        clock.start();
        QFuture<OPResult> running = QtConcurrent::run(
            [client, slow] { return api_manager_glbl().get_op_result(run_steps({slow}, false), client); });
        // Waits for 21 seconds, three time-outs in a row, so that one extension of the wait would
        // not be enough to pass. A run that ends early stops the waiting at once and fails on the
        // next line. The outer limit of 70 seconds is just a backstop.
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished() || clock.elapsed() > 3 * timeout, 10 * timeout);
        QVERIFY(!running.isFinished());
        // The query would go on far beyond the test, so killing the worker is also what lets the
        // second thread finish.
        worker.process.kill();
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished(), 10000);
        const OPResult result = running.result();
        QVERIFY(!result.success);
        // The request does fail in the end, but because the worker went: the words of a time-out
        // must not be in the error.
        QVERIFY2(!result.full_text().contains(QStringLiteral("did not answer")), qPrintable(result.full_text()));
    }

    void worker_files_list_create_delete_and_preview()
    {
        Worker worker;
        worker.put(QStringLiteral("data/sales.csv"), "city,amount\nOslo,10\nLima,20\nPune,30\n");
        worker.put(QStringLiteral("data/notes.txt"), "hello");
        // No slot is given, as these requests deal with files and need no worksheet.
        auto client = std::make_shared<WebsClient>(worker.node);
        auto files = std::make_shared<NodeFileConnConf>(HOME);

        CreateFolderRequest create;
        create.full_path = HOME + QStringLiteral("data/archive");
        create.conn_conf = files;
        QVERIFY(api_manager_glbl().get_op_result(create, client).success);

        GetObjectStorageMetaRequest list;
        list.conn_conf = files;
        // The closing slash asks for what lies in the folder. The same text comes back as the
        // prefix of the entries, which is checked below.
        list.prefix = HOME + QStringLiteral("data/");
        const auto listed = api_manager_glbl().get_response(list, client);
        QVERIFY2(listed->op_result.success, qPrintable(listed->op_result.full_text()));
        QStringList keys;
        // Each entry becomes one line of text with its kind or size, so that a single comparison
        // covers names, kinds, sizes and order.
        for (const ObjectStorageMeta &meta : listed->meta_list)
            keys << meta.key + (meta.is_folder ? QStringLiteral(" (folder)") : QString::number(meta.size).prepend(' '));
        // A folder's key ends in a slash and a file's does not. The sizes are the bytes written
        // above: "hello" has 5, and the table has 12 for its header line and 8 for each of its
        // three rows, 36 together.
        QCOMPARE(keys, (QStringList{"/home/ubuntu/data/archive/ (folder)", "/home/ubuntu/data/notes.txt 5",
                                    "/home/ubuntu/data/sales.csv 36"}));
        QCOMPARE(listed->meta_list.first().prefix, QStringLiteral("/home/ubuntu/data/"));

        PreviewRequest preview;
        auto source = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("data/sales.csv"));
        // Fewer than the file's three rows, so that the sample and the total below differ. The
        // header line counts towards neither.
        source->sample_size_app = 2;
        preview.conn_conf = source;
        const auto previewed = api_manager_glbl().get_response(preview, client);
        QVERIFY2(previewed->op_result.success, qPrintable(previewed->op_result.full_text()));
        // The text may end in a newline, and splitting would then leave an empty last part;
        // skipping empty parts keeps the comparison to the real lines.
        QCOMPARE(previewed->csv_str.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{"city,amount", "Oslo,10", "Lima,20"}));
        QVERIFY(previewed->selection_stats);
        QCOMPARE(previewed->selection_stats->sample_rows, 2);
        QCOMPARE(previewed->selection_stats->total_rows, 3);

        DeleteKeysRequest remove;
        remove.conn_conf = files;
        remove.keys = {HOME + QStringLiteral("data/")};
        // A folder with files goes only when its contents may go too.
        QVERIFY(!api_manager_glbl().get_op_result(remove, client).success);
        // The same request is sent again with nothing but this flag changed, so the flag is what
        // makes the difference.
        remove.delete_sub_keys = true;
        QVERIFY(api_manager_glbl().get_op_result(remove, client).success);
        QVERIFY(!QFileInfo::exists(QDir(worker.home()).filePath(QStringLiteral("data"))));
        // delete_sub_keys is still true from the deletion before, so the refusal cannot come from
        // the missing flag: the home itself is not to be deleted, with or without permission for
        // its contents.
        remove.keys = {HOME};
        QVERIFY(!api_manager_glbl().get_op_result(remove, client).success);
        QVERIFY(QFileInfo::exists(worker.home()));

        // A bucket is not this worker's to reach yet; a listing outside the home is refused.
        list.conn_conf = std::make_shared<S3ConnConf>();
        QVERIFY(!api_manager_glbl().get_response(list, client)->op_result.success);
        // Back to the connection that worked, so that the prefix alone is the reason for the
        // refusal.
        list.conn_conf = files;
        list.prefix = QStringLiteral("/etc/");
        QVERIFY(!api_manager_glbl().get_response(list, client)->op_result.success);
    }

    void file_transfers()
    {
        // Without the local socket (a client on another computer) the file travels on the data
        // port, whose progress comes once a chunk and can stop it halfway (the local socket's
        // transfers are tested with the worker attacks on transfers).
        Worker worker;
        // Wraps the test's own transport, so requests go the usual way while file transfers see a
        // client that is not on the worker's computer.
        api_manager_glbl().set_transport(std::make_shared<RemoteClientTransport>(_transport->transport));
        // The manager is global and would keep the wrapper after this test. The guard puts the
        // plain transport back however the test ends, a failed check included.
        const auto restore = qScopeGuard([this] { api_manager_glbl().set_transport(_transport->transport); });
        auto client = std::make_shared<WebsClient>(worker.node);
        FileTransferManager transfers(api_manager_glbl());
        QTemporaryDir local;
        // Three chunks and a bit, bytes of every value.
        QByteArray content;
        // The bytes run 0, 7, 14 and so on, and the pattern repeats every 251 bytes. As 251 is
        // prime, chunks of a power of two in size start at different points of the pattern, so
        // chunks that were swapped or sent twice would change the content.
        for (qint64 i = 0; i < 3 * FileTransferManager::CHUNK_BYTES + 1234; ++i)
            content.append(char(i * 7 % 251));
        const QString source = local.filePath(QStringLiteral("big.bin"));
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();

        QList<qint64> seen;
        // The callback gets the bytes done so far and answers true to go on. It records them, so
        // the calls can be counted afterwards.
        const OPResult up = transfers.upload(client, source, HOME + QStringLiteral("in/big.bin"), false,
                                             [&seen](qint64 done, qint64) { seen << done; return true; });
        QVERIFY2(up.success, qPrintable(up.full_text()));
        // Three full chunks and the remaining 1234 bytes make four calls, and the last one has to
        // report the whole size.
        QCOMPARE(seen.size(), 4);
        QCOMPARE(seen.last(), content.size());
        QFile uploaded(QDir(worker.home()).filePath(QStringLiteral("in/big.bin")));
        QVERIFY(uploaded.open(QIODevice::ReadOnly));
        QCOMPARE(uploaded.readAll(), content);
        uploaded.close();
        // The same file again: nothing is sent.
        const OPResult again = transfers.upload(client, source, HOME + QStringLiteral("in/big.bin"), true);
        QVERIFY(again.success);
        // True as the last argument asks to leave out a file that the worker already holds. The
        // success alone would not show it, as sending the file again succeeds too; the message
        // does.
        QVERIFY(again.msg.contains(QStringLiteral("skipped")));

        // An upload stopped halfway leaves the worker's file as it was, and no partial copy.
        QFile changed(source);
        changed.open(QIODevice::WriteOnly);
        // The same size but other bytes, so that a single chunk of the new content in the worker's
        // file would show in the comparison.
        changed.write(QByteArray(content.size(), 'z'));
        changed.close();
        // After the first chunk one chunk is less than two, and the upload goes on. After the
        // second the callback answers false, which stops it with about half of the file sent.
        const OPResult stopped = transfers.upload(client, source, HOME + QStringLiteral("in/big.bin"), false,
                                                  [](qint64 done, qint64) { return done < 2 * FileTransferManager::CHUNK_BYTES; });
        QVERIFY(!stopped.success);
        // The file was closed above, so this opens the path afresh and reads what lies there now,
        // even if the worker had put a new file in its place.
        QVERIFY(uploaded.open(QIODevice::ReadOnly));
        QCOMPARE(uploaded.readAll(), content);
        uploaded.close();
        QCOMPARE(QDir(worker.home() + QStringLiteral("/in")).entryList(QDir::Files), QStringList{"big.bin"});

        // Nothing has made the "back" folder on this side, so the download has to create it.
        const QString target = local.filePath(QStringLiteral("back/big.bin"));
        const OPResult down = transfers.download(client, HOME + QStringLiteral("in/big.bin"), target);
        QVERIFY2(down.success, qPrintable(down.full_text()));
        QFile downloaded(target);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        // Compared with the bytes in memory: the source file has held the changed content since
        // the stopped upload.
        QCOMPARE(downloaded.readAll(), content);
        QVERIFY(transfers.download(client, HOME + QStringLiteral("in/big.bin"), target, true).msg.contains(
            QStringLiteral("skipped")));
        // A download stopped halfway leaves no file behind.
        const QString stopped_target = local.filePath(QStringLiteral("back/stopped.bin"));
        // The callback refuses at its first call, so the download ends as early as progress can
        // stop it.
        QVERIFY(!transfers.download(client, HOME + QStringLiteral("in/big.bin"), stopped_target, false,
                                    [](qint64, qint64) { return false; }).success);
        QVERIFY(!QFileInfo::exists(stopped_target));
        // The listing also covers a partial copy under another name, which the check for the
        // target itself would miss.
        QCOMPARE(QDir(local.filePath(QStringLiteral("back"))).entryList(QDir::Files), QStringList{"big.bin"});

        // Nothing leaves the home, either way.
        QVERIFY(!transfers.upload(client, source, QStringLiteral("/tmp/escaped.bin")).success);
        QVERIFY(!transfers.download(client, QStringLiteral("../token"), local.filePath(QStringLiteral("t"))).success);
    }

    void worker_web_services()
    {
        // A stand-in for Jupyter: a web server on the port it is given.
        QTemporaryDir bin;
        const QString fake = bin.filePath(QStringLiteral("jupyter-lab"));
        QFile script(fake);
        script.open(QIODevice::WriteOnly);
        // The loop picks the port out of the arguments: "${a#--port=}" cuts the prefix, so
        // --port=8899 leaves 8899. exec puts the Python server in the shell's place, so the
        // process that was started is the server itself and a signal to it is not left with the
        // shell. The test needs python3 on the machine.
        script.write("#!/bin/sh\n"
                     "for a in \"$@\"; do case $a in --port=*) port=${a#--port=};; esac; done\n"
                     "exec python3 -m http.server \"$port\" --bind 127.0.0.1\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        Worker worker("0123456789abcdef0123456789abcdef", bin.path());
        // The tunnel manager files its open services under this id, and the lookup further down
        // uses it.
        worker.node->instance_id = QStringLiteral("w1");
        worker.node->region = std::make_shared<LocalRegion>();
        TCPTunnelManager tunnels(false);

        const auto [port, options] = tunnels.get_or_start_known_service(QStringLiteral("jupyter_lab"), worker.node, true, true);
        QVERIFY(port > 0);
        QVERIFY(!options.value(QStringLiteral("token")).toString().isEmpty());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        // Connecting once, without retries after a refusal, means that the service must already
        // listen when the call above returns.
        QVERIFY(socket.waitForConnected(5000));
        // Asked again, the same service answers.
        QCOMPARE(tunnels.get_or_start_known_service(QStringLiteral("jupyter_lab"), worker.node, true, true).first, port);
        // The services are kept by instance id and then by service name, each with its port.
        QCOMPARE(tunnels.open_services().value(QStringLiteral("w1")).value(QStringLiteral("jupyter_lab")), port);

        QVERIFY_THROWS_EXCEPTION(ZLVError, tunnels.get_or_start_known_service(QStringLiteral("mlflow"), worker.node, true, true));
        // The macro above swallows the exception and checks just its type, so the call is made
        // again to read the message. If this second call did not throw, the block would pass
        // without checking anything; the line above is what guards against that.
        try {
            tunnels.get_or_start_known_service(QStringLiteral("mlflow"), worker.node, true, true);
        } catch (const ZLVError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("not installed")), qPrintable(e.message()));
        }
        // The name is not that of a service the tunnels know, and asking for it must not start a
        // program.
        QVERIFY_THROWS_EXCEPTION(ZLVError, tunnels.get_or_start_known_service(QStringLiteral("shell"), worker.node, true, true));
        // A worker of another region cannot be reached from here.
        auto remote = std::make_shared<CloudNode>(*worker.node);
        // Set on a copy, so worker.node keeps its local region. Id and port stay the same and
        // Jupyter is already open under them, so the region alone has to cause the refusal.
        remote->region = std::make_shared<CloudRegion>(QStringLiteral("AWS"), QStringLiteral("eu-west-1"));
        QVERIFY_THROWS_EXCEPTION(ZLVError, tunnels.get_or_start_known_service(QStringLiteral("jupyter_lab"), remote, true, true));

        // Stopping the worker stops its services.
        worker.process.terminate();
        // terminate() sends SIGTERM, which lets the worker end its services before it goes; the
        // SIGKILL used in other tests would not.
        QVERIFY(worker.process.waitForFinished(10000));
        socket.abort();
        // The port is captured through an initialiser because C++17 does not let a lambda capture
        // a structured binding by name. Each round tries a new connection and passes once it
        // fails; the retries leave the service time to end after the worker.
        QTRY_VERIFY_WITH_TIMEOUT(([port = port] {
                                     QTcpSocket probe;
                                     probe.connectToHost(QHostAddress::LocalHost, quint16(port));
                                     return !probe.waitForConnected(200);
                                 }()),
                                 10000);
    }

    // A program that takes its time before the worker runs is what a loaded machine looks like:
    // the worker has not run its program yet when its start returns.
    // Asked to recurse, the download brings a listed folder with every file below it, each at its
    // place under the cut; otherwise a folder is refused and only listed files come.
    void download_files_recurses_only_when_asked()
    {
        Worker worker;
        worker.put(QStringLiteral("models/m/v1/model.xlsx"), "book");
        worker.put(QStringLiteral("models/m/v1/parts/a.bin"), "A");
        worker.put(QStringLiteral("models/m/v1/parts/deep/b.bin"), "BB");
        worker.put(QStringLiteral("models/m/v2/other.bin"), "not asked for");
        auto client = std::make_shared<WebsClient>(worker.node);
        const QString folder = HOME + QStringLiteral("models/m/v1");
        // Maps the path of each file below root to its bytes. Hidden files are included, so a
        // leftover partial file with a leading dot would show as well. Empty folders leave no
        // entry.
        const auto tree = [](const QString &root) {
            QMap<QString, QByteArray> files;
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                file.open(QIODevice::ReadOnly);
                files.insert(QDir(root).relativeFilePath(file.fileName()), file.readAll());
            }
            return files;
        };

        QTemporaryDir deep;
        // The folder argument is the part cut from the front of each path:
        // models/m/v1/parts/deep/b.bin lands at parts/deep/b.bin under the target. A folder and a
        // single file are asked for together to show that both can be mixed.
        download_files(api_manager_glbl(), {folder + QStringLiteral("/parts"), folder + QStringLiteral("/model.xlsx")},
                       deep.path(), folder, true, false, client);
        // The whole map is compared, so a file too many fails as well as a missing one, such as
        // the one under v2 that nobody asked for.
        QCOMPARE(tree(deep.path()), (QMap<QString, QByteArray>{
                                        {"model.xlsx", "book"}, {"parts/a.bin", "A"}, {"parts/deep/b.bin", "BB"}}));

        QTemporaryDir flat;
        download_files(api_manager_glbl(), {folder + QStringLiteral("/model.xlsx")}, flat.path(), folder, false, false,
                       client);
        QCOMPARE(tree(flat.path()), (QMap<QString, QByteArray>{{"model.xlsx", "book"}}));
        QTemporaryDir refused;
        QVERIFY_THROWS_EXCEPTION(ZLVError, download_files(api_manager_glbl(), {folder + QStringLiteral("/parts")},
                                                          refused.path(), folder, false, false, client));
        // The refusal has to come before any file is written, not after some of the folder's files
        // have arrived.
        QVERIFY(tree(refused.path()).isEmpty());
    }

    void local_workers_launch_list_stop_start_and_terminate_data()
    {
        QTest::addColumn<QString>("wrapper");
        QTest::newRow("the worker itself") << QString();
        // exec keeps the process id, so the id that was started becomes the worker's after 0.3
        // seconds.
        QTest::newRow("late, through exec") << QStringLiteral("sleep 0.3; exec \"$ZLV_REAL_WORKER\" \"$@\"");
        // Without exec the shell stays as the parent and the worker gets an id of its own, so the
        // process that was started is not the one that serves.
        QTest::newRow("late, as a child") << QStringLiteral("sleep 0.3; \"$ZLV_REAL_WORKER\" \"$@\"");
    }

    void local_workers_launch_list_stop_start_and_terminate()
    {
        QFETCH(QString, wrapper);
        QTemporaryDir programs;
        const QString program = wrapper_program(programs, wrapper);
        // The program is a static setting shared by all ContainerHelper objects, so the guard
        // below has to set it back for the tests that follow.
        ContainerHelper::set_worker_program(program);
        // Descriptors of the client that are not close-on-exec must not reach the worker.
        QTemporaryFile marker;
        QVERIFY(marker.open());
        // Plain ::open and ::pipe set no close-on-exec flag, so a child would inherit these
        // descriptors unless the launch closes them.
        const int marker_fd = ::open(QFile::encodeName(marker.fileName()).constData(), O_RDONLY);
        int pipe_fds[2];
        QVERIFY(marker_fd >= 0 && ::pipe(pipe_fds) == 0);
        const auto close_marker = qScopeGuard([&] {
            ::close(marker_fd);
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        });
        ContainerHelper engine;
        const LocalWorker launched = engine.launch_worker(QStringLiteral("Sales worker"));
        QVERIFY(launched.running);
        QVERIFY(launched.port > 0);
        QVERIFY(launched.pid > 0 && launched.group > 0);
        QVERIFY(process_cmdline(launched.pid).contains("zlv-worker"));
        const QStringList held = open_files(launched.pid);
        // Descriptor numbers mean nothing across processes, so the link targets are compared: the
        // path of the marker file, or a text such as pipe:[1234], which names the same pipe in
        // both processes.
        for (const int fd : {marker_fd, pipe_fds[0], pipe_fds[1]})
            QVERIFY2(!held.contains(link_target(QStringLiteral("/proc/self/fd/%1").arg(fd))), qPrintable(held.join(u' ')));
        // The token is the user's alone.
        QCOMPARE(QFile::permissions(launched.token_file()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());

        QList<LocalWorker> listed = engine.list_workers();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().name, QStringLiteral("Sales worker"));
        QVERIFY(listed.first().running);
        QVERIFY(listed.first().memory_bytes > 0);
        // One in all three rows, the one where a shell stays behind as the worker's parent
        // included.
        QCOMPARE(listed.first().process_count, 1);
        const std::shared_ptr<CloudNode> node = listed.first().to_node();
        QCOMPARE(node->region->provider, QStringLiteral("LOCAL"));
        auto client = std::make_shared<WebsClient>(node, QStringLiteral("1"));
        // Written straight into the home on disk, without asking the worker; the load that follows
        // shows that the running worker sees it.
        QFile csv(QDir(launched.home()).filePath(QStringLiteral("a.csv")));
        csv.open(QIODevice::WriteOnly);
        csv.write("x\n1\n2\n");
        csv.close();
        QVERIFY(api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("a.csv"))}), client).success);
        // "x\n1\n2\n" is six bytes, so loading the file must not leave anything in the home that
        // counts towards its size.
        QCOMPARE(engine.list_workers().first().disk_bytes, 6);

        engine.stop_worker(launched.instance_id);
        QVERIFY(!engine.list_workers().first().running);
        // The client made before the stop gets a connection error, not an answer from a process
        // that is still around.
        QVERIFY(APIManager::is_webs_error(api_manager_glbl().get_op_result(GetWSStateRequest(), client)));

        const LocalWorker started = engine.start_worker(launched.instance_id);
        QVERIFY(started.running);
        // A new process: the worksheet is gone, the home and its files stay.
        QVERIFY(QFile::exists(QDir(started.home()).filePath(QStringLiteral("a.csv"))));
        // A client of the new node, since the old one was made for the process that has stopped.
        // The file has to be loaded again, as worksheets live in the worker's memory.
        auto again = std::make_shared<WebsClient>(started.to_node(), QStringLiteral("1"));
        QVERIFY(api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("a.csv"))}), again).success);
        QVERIFY(engine.worker_logs(launched.instance_id).contains(QStringLiteral("listening on 127.0.0.1")));

        engine.terminate_worker(launched.instance_id);
        QVERIFY(engine.list_workers().isEmpty());
        // Terminating removes the worker's folder with its home, unlike stopping, which keeps it
        // for the next start.
        QVERIFY(!QFileInfo::exists(launched.folder));
        // Nothing of either start is left: not the worker, not a wrapper that ran it.
        QTRY_VERIFY_WITH_TIMEOUT(!group_runs(launched.group) && !group_runs(started.group), 10000);
        QVERIFY_THROWS_EXCEPTION(ZLVError, engine.start_worker(launched.instance_id));
        // An id shaped like a path has to be refused too, whether or not the folder it points to
        // exists.
        QVERIFY_THROWS_EXCEPTION(ZLVError, engine.start_worker(QStringLiteral("../../etc")));
    }

    // A log longer than asked for is cut to its tail, which starts at a whole character however
    // the cut falls into the last character before it.
    void local_worker_log_tail_starts_at_a_character_data()
    {
        QTest::addColumn<QString>("character");
        QTest::addColumn<int>("bytes_kept");
        QTest::addColumn<QString>("expected");
        QTest::newRow("before a plain letter") << QStringLiteral("x") << 1 << QStringLiteral("x done\n");
        // The tail " done\n" has 6 bytes, so one more byte asks for 7. The cut then falls between
        // the two bytes of the letter, and the half that remains is dropped.
        QTest::newRow("into a 2-byte letter") << QStringLiteral("\u00e9") << 1 << QStringLiteral(" done\n");
        QTest::newRow("before a 2-byte letter") << QStringLiteral("\u00e9") << 2 << QStringLiteral("\u00e9 done\n");
        QTest::newRow("into a 3-byte letter, one byte") << QStringLiteral("\u6771") << 1 << QStringLiteral(" done\n");
        QTest::newRow("into a 3-byte letter, two bytes") << QStringLiteral("\u6771") << 2 << QStringLiteral(" done\n");
        // The sign lies outside the range of a single QChar, so it is built from its code point.
        // In UTF-8 it takes four bytes, of which three are kept here: the longest broken rest
        // there can be.
        QTest::newRow("into a 4-byte sign") << QString::fromUcs4(U"\U0001D11E") << 3 << QStringLiteral(" done\n");
        QTest::newRow("before a 4-byte sign") << QString::fromUcs4(U"\U0001D11E") << 4
                                              << QString::fromUcs4(U"\U0001D11E") + QStringLiteral(" done\n");
    }
    void local_worker_log_tail_starts_at_a_character()
    {
        QFETCH(QString, character);
        QFETCH(int, bytes_kept);
        QFETCH(QString, expected);
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        ContainerHelper engine;
        const LocalWorker worker = engine.launch_worker(QStringLiteral("Logs"));
        // Declared after the engine, so it runs while the engine still exists, and also when a
        // check fails.
        const auto terminate = qScopeGuard([&] { engine.terminate_worker(worker.instance_id); });
        // A stopped worker writes no more: the log is the test's.
        engine.stop_worker(worker.instance_id);
        const QByteArray tail = " done\n";
        QFile log(worker.log_file());
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
        log.write("first line \u00e9\u6771\n" + character.toUtf8() + tail);
        log.close();
        // The bound is in bytes, not characters, so the size of the tail is added as bytes. What
        // comes back may be up to three bytes shorter than asked for.
        QCOMPARE(engine.worker_logs(worker.instance_id, bytes_kept + tail.size()), expected);
        // A log within the bound comes whole.
        QCOMPARE(engine.worker_logs(worker.instance_id),
                 QStringLiteral("first line \u00e9\u6771\n") + character + QString::fromUtf8(tail));
    }
    // Socket addresses hold 107 bytes; a deep temporary folder must not cost the fast local
    // transfers.
    void local_worker_with_a_deep_temporary_folder_keeps_its_data_socket()
    {
        QTemporaryDir deep;
        // A single name of 120 characters is already longer than a socket address can hold,
        // wherever the temporary folder itself lies.
        const QString folder = deep.filePath(QString(120, u'd'));
        QVERIFY(QDir().mkpath(folder));
        // A variable that is not set comes back as a null array, one set to nothing as an empty
        // one. The guard relies on the difference to unset the first and restore the second.
        const QByteArray old_temp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(folder));
        const auto restore = qScopeGuard([&] {
            if (old_temp.isNull())
                qunsetenv("TMPDIR");
            else
                qputenv("TMPDIR", old_temp);
        });
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        ContainerHelper engine;
        const LocalWorker launched = engine.launch_worker(QStringLiteral("Deep"));
        // The guards run in reverse order: the worker is terminated first, then TMPDIR is
        // restored, and the deep folder goes last.
        const auto terminate = qScopeGuard([&] { engine.terminate_worker(launched.instance_id); });
        const QString log = engine.worker_logs(launched.instance_id);
        QVERIFY2(!log.contains(QStringLiteral("no local data socket")), qPrintable(log));
        // A socket's descriptor links to a text such as socket:[12345], where the number is its
        // inode. That number is what ties the process to the table read below.
        const QStringList sockets = open_files(launched.pid).filter(QStringLiteral("socket:"));
        QVERIFY(!sockets.isEmpty());
        // Its socket file sits in a folder only this user may enter.
        QFile unix_sockets(QStringLiteral("/proc/net/unix"));
        QVERIFY(unix_sockets.open(QIODevice::ReadOnly));
        QString socket_path;
        // In this table the inode is the seventh column and the path the eighth, hence indexes 6
        // and 7. The columns are padded with spaces, so simplified() has to reduce them to one
        // before the split. Other workers on the machine may have a data.sock too, and the inode
        // picks out the one of this worker.
        for (const QByteArray &line : unix_sockets.readAll().split('\n')) {
            if (line.endsWith("/data.sock")
                && sockets.contains(QStringLiteral("socket:[%1]").arg(QString::fromLatin1(line.simplified().split(' ').value(6)))))
                socket_path = QString::fromLocal8Bit(line.simplified().split(' ').value(7));
        }
        QVERIFY2(!socket_path.isEmpty(), "the worker listens on no data.sock");
        const QFileInfo holder(QFileInfo(socket_path).path());
        QCOMPARE(holder.ownerId(), uint(::geteuid()));
        // The mask keeps the bits to be tested, and the result has to be empty: neither the group
        // nor others may list the folder or pass through it to the socket.
        QCOMPARE(holder.permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                         | QFileDevice::ExeGroup),
                 QFileDevice::Permissions());
    }

    // A start that fails says so, and ends what it started.
    void local_worker_start_that_fails_leaves_nothing_running_data()
    {
        QTest::addColumn<QString>("wrapper");
        // The worker does start here, but with a port that is no number added to its arguments, so
        // it is the program itself that ends the start.
        QTest::newRow("program refuses its arguments") << QStringLiteral("sleep 0.3; exec \"$ZLV_REAL_WORKER\" \"$@\" --port x");
        QTest::newRow("wrapper gives up") << QStringLiteral("sleep 0.3; exit 3");
        // Not a script but a mark: the test turns it into the path of a file that does not exist.
        QTest::newRow("program missing") << QStringLiteral("/");
    }

    void local_worker_start_that_fails_leaves_nothing_running()
    {
        QFETCH(QString, wrapper);
        QTemporaryDir programs;
        ContainerHelper::set_worker_program(wrapper == QLatin1String("/") ? programs.filePath(QStringLiteral("missing"))
                                                                         : wrapper_program(programs, wrapper));
        const auto restore = qScopeGuard([] { ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH)); });
        ContainerHelper engine;
        QVERIFY_THROWS_EXCEPTION(ZLVError, engine.launch_worker(QStringLiteral("Refused")));
        const QList<LocalWorker> listed = engine.list_workers();
        // The failed worker stays in the list, stopped and with group 0, so the user can still see
        // it and remove it, as the last line of the test does.
        QCOMPARE(listed.size(), 1);
        QVERIFY(!listed.first().running);
        QVERIFY(listed.first().group == 0);
        // Looks for the id in command lines, because with group 0 there is no process group left
        // to ask about.
        QVERIFY(!running_with(listed.first().instance_id));
        engine.terminate_worker(listed.first().instance_id);
    }

private:
    // The worker's program, or a shell script that runs it its own way.
    static QString wrapper_program(const QTemporaryDir &folder, const QString &script)
    {
        // No script means that the worker is run directly, with no shell in between.
        if (script.isEmpty())
            return QStringLiteral(ZLV_WORKER_PATH);
        // The script finds the real program through the environment it inherits, so this has to be
        // set before the launch. The folder has to outlive the workers started from it, as the
        // script is read from there at every start.
        qputenv("ZLV_REAL_WORKER", ZLV_WORKER_PATH);
        const QString path = folder.filePath(QStringLiteral("slow-start"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n" + script.toUtf8() + "\n");
        file.close();
        // The shell script can be started as a program only once its owner may execute it.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    // The arguments come back with a zero byte between them, which does not stop a search in a
    // QByteArray. A process that has ended gives an empty array, so a search in it simply finds
    // nothing.
    static QByteArray process_cmdline(qint64 pid)
    {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
    }

    static QString link_target(const QString &path)
    {
        char target[4096];
        // readlink adds no closing zero, so the returned size marks the end of the text. It is
        // called directly because targets such as pipe:[1234] are no paths and have to come back
        // as they are. A failure gives -1 and so an empty string.
        const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
        return size > 0 ? QFile::decodeName(QByteArray(target, int(size))) : QString();
    }

    // What the process's descriptors point at.
    static QStringList open_files(qint64 pid)
    {
        QStringList targets;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // Links to pipes and sockets lead to no file on disk, and QDir lists such entries when
        // System is set. A descriptor closed between the listing and the reading adds an empty
        // string.
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
            targets << link_target(fds.filePath(fd));
        return targets;
    }

    // A live (not zombie) process of the group.
    static bool group_runs(qint64 group)
    {
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!entry.front().isDigit() || !stat.open(QIODevice::ReadOnly))
                continue;
            // The process may end between the listing and this read. The text is then empty, the
            // split gives a single field, and the size check below skips it.
            const QByteArray text = stat.readAll();
            // The program's name stands in brackets and may itself hold spaces or brackets, so the
            // fields are counted from behind the last one. "42 (a b) S 1 40" leaves S, 1 and 40:
            // state, parent and process group.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            // A zombie has ended and just waits for its parent to collect it, so it does not count
            // as running.
            if (fields.size() > 2 && fields[2] == QByteArray::number(group) && fields[0] != "Z")
                return true;
        }
        return false;
    }

    // A process whose command line holds the text.
    static bool running_with(const QString &text)
    {
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            // The test's own process is left out, so that an argument given to the test cannot be
            // taken for a worker.
            if (entry.front().isDigit() && entry.toLongLong() != QCoreApplication::applicationPid()
                && process_cmdline(entry.toLongLong()).contains(text.toLatin1()))
                return true;
        }
        return false;
    }

    // Held by pointer so that init() can make a new one for each run and cleanup() can drop it;
    // between two tests it is null.
    std::unique_ptr<ClientTransport> _transport;
};

// Runs the tests with a QCoreApplication, which gives sockets and processes their event loop
// without needing a display.
QTEST_GUILESS_MAIN(TstCloudWorker)
#include "tst_cloudworker.moc"
