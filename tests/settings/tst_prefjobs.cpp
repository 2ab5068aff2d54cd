// The service login job against the loopback service stub, the core's service client under it
// (address rule, time-outs, token renewal), and the container jobs over a scripted helper.
#include "settings/prefjobs.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/container_helper.h"

#include "../testsupport/container_engines.h"
#include "../testsupport/logcapture.h"
#include "../testsupport/service_stub.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <optional>

namespace {

// The one account the stub knows in these tests. stub_args() registers it, and the tests log in
// with the same two constants, so both sides agree by construction.
const QString EMAIL = QStringLiteral("ann@example.org");
const QString PASSWORD = QStringLiteral("old-Secret-1");

// Joins account and password with a colon, as the stub's --user option takes them, and puts a
// row's further options behind.
QStringList stub_args(const QStringList &more = {})
{
    return QStringList{QStringLiteral("--user"), EMAIL + QLatin1Char(':') + PASSWORD} + more;
}

// A raw request to the stub, independent of the client under test: HTTP status and body.
std::pair<int, QJsonObject> post(const ServiceStub &stub, const QString &path, const QJsonObject &body)
{
    // The manager is declared before the reply, so the reply is destroyed first, while the manager
    // that carried it still exists.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(stub.url() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(manager.post(request, QJsonDocument(body).toJson()));
    // A local event loop makes the asynchronous request look like a plain call. finished() is
    // delivered by that loop, so connecting after post() misses nothing.
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Without an HTTP answer the attribute is empty and the status reads 0, which matches no
    // expected code. A body that is not a JSON object gives an empty object.
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QJsonDocument::fromJson(reply->readAll()).object()};
}

// Asks the service itself which password it takes, whatever the job claims. This is a login
// request of its own and shows up in the stub's log, so logins have to be counted before it is
// called.
bool stub_accepts_login(const ServiceStub &stub, const QString &password)
{
    return post(stub, QStringLiteral("/api/v1/auth/login"), {{"email", EMAIL}, {"password", password}}).first == 200;
}

// Reads the whole log anew at each call, so polling it sees requests that came in meanwhile. A
// file that cannot be opened counts as an empty log.
QString stub_log(const ServiceStub &stub)
{
    QFile file(stub.log_path());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Requests the stub logged for a route ("POST /api/v1/auth/refresh").
int requests(const ServiceStub &stub, const QString &route)
{
    // The opening quote and the blank after the route mark both ends of the match. Without the
    // blank, a count for "GET /api/v1/cluster" would also take in longer paths that begin the same
    // way.
    return int(stub_log(stub).count(QStringLiteral("\"") + route + QLatin1Char(' ')));
}

// Runs a job to its end and returns whether its hand-off came.
bool run(K8sLoginThread &job, bool &finished)
{
    // `finished` must be false on entry, or the wait ends at once. qWaitFor() keeps handling
    // events while it waits, which a blocking wait on the thread would not do, and gives up after
    // 60 seconds.
    job.start();
    return QTest::qWaitFor([&] { return finished; }, 60000);
}

// A status as an engine named docker would give it. A reason is filled in only for the engine that
// does not answer.
ContainerEngineStatus engine_answer(bool running)
{
    return {running ? ContainerEngineStatus::State::Running : ContainerEngineStatus::State::NotAnswering,
            QStringLiteral("docker"), running ? QString() : QStringLiteral("scripted: stopped")};
}

// Stands in for a container engine: each call is passed on to a function that the test supplies. A
// test sets just the function its job asks for, since calling an unset std::function throws. The
// functions run on the job's thread, so what they share with the test has to be usable from both.
struct ScriptedHelper : ContainerHelper
{
    std::function<bool()> running;
    std::function<QStringList()> versions;
    ContainerEngineStatus engine_status() override { return engine_answer(running()); }
    QStringList list_zlv_container_image_versions() override { return versions(); }
};

} // namespace

// Each test starts its own stub process or scripted helper, runs a job, and then judges the result
// on two sides: what the job reports, and what the stub logged or accepts afterwards.
class TstPrefJobs : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after every test row, also after a failed one. The time-out and the
    // helper factory belong to the whole process, so a 1.5 second limit or a scripted engine would
    // otherwise carry over into the next row.
    void cleanup()
    {
        set_k8s_request_timeout_msec(0);
        set_container_helper_factory({});
    }

    // Plain http is chosen only for this computer: localhost, a full four-part 127 address or
    // [::1], each with an optional port and path. The match covers the whole host, so
    // 127.0.0.1.nip.io, an ordinary name, gets https. An address with a scheme is kept as typed,
    // and nothing is trimmed or changed in case.
    void address_rule_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("address");
        QTest::newRow("localhost") << "localhost" << "http://localhost";
        QTest::newRow("localhost with port") << "localhost:8080" << "http://localhost:8080";
        QTest::newRow("localhost in capitals") << "LOCALHOST:1" << "http://LOCALHOST:1";
        QTest::newRow("loopback") << "127.0.0.1" << "http://127.0.0.1";
        QTest::newRow("loopback with port and path") << "127.9.8.7:5000/svc" << "http://127.9.8.7:5000/svc";
        QTest::newRow("ipv6 loopback") << "[::1]:8443" << "http://[::1]:8443";
        QTest::newRow("http kept") << "http://cloud.example.com" << "http://cloud.example.com";
        QTest::newRow("https kept") << "https://cloud.example.com" << "https://cloud.example.com";
        QTest::newRow("scheme in capitals kept") << "HTTPS://cloud.example.com" << "HTTPS://cloud.example.com";
        QTest::newRow("plain host") << "cloud.example.com" << "https://cloud.example.com";
        QTest::newRow("name starting with http") << "httpbin.example.org" << "https://httpbin.example.org";
        QTest::newRow("name starting with localhost") << "localhost.example.org" << "https://localhost.example.org";
        QTest::newRow("name starting with 127") << "127.0.0.1.nip.io" << "https://127.0.0.1.nip.io";
        QTest::newRow("short 127 form") << "127.1" << "https://127.1";
        QTest::newRow("other address") << "10.0.0.1:80" << "https://10.0.0.1:80";
        QTest::newRow("leading blank") << " localhost" << "https:// localhost";
        QTest::newRow("empty") << "" << "https://";
    }
    void address_rule()
    {
        QFETCH(QString, typed);
        QFETCH(QString, address);
        QCOMPARE(k8s_service_address(typed), address);
        // The job is built but never started: its constructor already applies the rule, so the two
        // ways of getting an address cannot drift apart.
        K8sLoginThread job(nullptr, K8sLoginThread::LOGIN, typed, EMAIL, QStringLiteral("pw"));
        QCOMPARE(job.host_url, address);
    }

    // The constructor has to throw, so that a wrong task never becomes a thread. QFAIL returns
    // from the test, so reaching it means that no exception came.
    void unknown_task_is_refused()
    {
        try {
            K8sLoginThread job(nullptr, QStringLiteral("login"), QStringLiteral("localhost"), EMAIL);
            QFAIL("a job was made");
        } catch (const ZLVError &error) {
            QCOMPARE(error.message(), QStringLiteral("Unknown task"));
        }
    }

    // Each task against the stub; `password` is LOGIN's password or the new one.
    void outcomes_data()
    {
        QTest::addColumn<QStringList>("stub_options");
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("old_password");
        QTest::addColumn<QString>("code"); // "<mailed>": the code the stub wrote to its log
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("msg");
        QTest::addColumn<bool>("logged_in");        // the job's record holds a working login
        QTest::addColumn<QString>("stub_password"); // the password the stub takes afterwards
        // Differs from PASSWORD, so the stub_password column can tell whether the service really
        // took the change.
        const QString fresh = QStringLiteral("new-Secret-2");
        // A reset code exists only once a running stub has made one, so the table can hold no more
        // than this marker. outcomes() replaces it with the real code.
        const QString mailed = QStringLiteral("<mailed>");
        QTest::newRow("login") << QStringList() << K8sLoginThread::LOGIN << PASSWORD << "" << "" << true << ""
                               << true << PASSWORD;
        QTest::newRow("login, wrong password")
            << QStringList() << K8sLoginThread::LOGIN << "wrong" << "" << "" << false << K8sLoginThread::LOGIN_FAILED
            << false << PASSWORD;
        // The service accepts the password here, but the cluster request after it fails. The job
        // must then report failure with the service's own message and keep no login.
        QTest::newRow("login, cluster fails") << QStringList{"--cluster-error"} << K8sLoginThread::LOGIN << PASSWORD
                                              << "" << "" << false << "The cluster is not ready" << false << PASSWORD;
        QTest::newRow("change") << QStringList() << K8sLoginThread::CHANGE_PWD << fresh << PASSWORD << "" << true
                                << "" << true << fresh;
        QTest::newRow("change, wrong current password")
            << QStringList() << K8sLoginThread::CHANGE_PWD << fresh << "wrong" << "" << false
            << K8sLoginThread::CHANGE_FAILED << false << PASSWORD;
        // The empty new password is sent on purpose. The refusal comes from the service, and its
        // text has to reach the result unchanged.
        QTest::newRow("change, service refuses the new password")
            << QStringList() << K8sLoginThread::CHANGE_PWD << "" << PASSWORD << "" << false
            << "The new password is empty" << false << PASSWORD;
        // The password is already changed when the login after it fails. The job reports failure,
        // yet the stub takes the new password from then on, so the message has to tell the user
        // that the change itself went through.
        QTest::newRow("change, fresh login fails")
            << QStringList{"--cluster-error"} << K8sLoginThread::CHANGE_PWD << fresh << PASSWORD << "" << false
            << K8sLoginThread::PASSWORD_CHANGED_LOGIN_FAILED << false << fresh;
        QTest::newRow("send code") << QStringList() << K8sLoginThread::RESET_PWD_SEND_CODE << "" << "" << "" << true
                                   << "" << false << PASSWORD;
        QTest::newRow("reset with code") << QStringList() << K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE << fresh << ""
                                         << mailed << true << "" << true << fresh;
        // The code contains a letter, while the stub's codes are digits only, so it can never be
        // right by chance.
        QTest::newRow("reset, wrong code") << QStringList() << K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE << fresh
                                           << "" << "000000x" << false << "Wrong code" << false << PASSWORD;
        QTest::newRow("reset with code, fresh login fails")
            << QStringList{"--cluster-error"} << K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE << fresh << "" << mailed
            << false << K8sLoginThread::PASSWORD_CHANGED_LOGIN_FAILED << false << fresh;
    }
    // Runs one row in four steps: prepare the stub and the code, run the job, compare its result
    // and login record, then ask the stub which password it takes now.
    void outcomes()
    {
        QFETCH(QStringList, stub_options);
        QFETCH(QString, task);
        QFETCH(QString, password);
        QFETCH(QString, old_password);
        QFETCH(QString, code);
        QFETCH(bool, success);
        QFETCH(QString, msg);
        QFETCH(bool, logged_in);
        QFETCH(QString, stub_password);
        // A new stub for each row, as several rows change the account's password.
        ServiceStub stub(stub_args(stub_options));
        std::optional<QString> reset_code;
        if (code == QLatin1String("<mailed>")) {
            // Asks for the code with a raw request, so the row tests only the job's second step
            // and not its sending of codes.
            QCOMPARE(post(stub, "/api/v1/auth/reset-password", {{"email", EMAIL}}).first, 200);
            // The captured group takes the digits after the colon. This stub has made a single
            // code so far, so the first match is the right one.
            const auto match = QRegularExpression(QStringLiteral("reset code for \\S+: (\\d+)")).match(stub_log(stub));
            QVERIFY(match.hasMatch());
            reset_code = match.captured(1);
        } else if (!code.isEmpty()) {
            reset_code = code;
        }
        // Taken before the job starts, so that the send-code row can show that asking for a code
        // triggers no login.
        const int logins_before = requests(stub, QStringLiteral("POST /api/v1/auth/login"));

        // Has to exist before the job does, or log lines from its start would escape the search
        // for secrets at the end.
        LogCapture log;
        QObject owner;
        bool finished = false;
        // Empty table cells become nullopt for the old password, but the password is passed on
        // even when empty, as the row with the refused empty password needs. Only the send-code
        // task gets none.
        auto *job = new K8sLoginThread(&owner, task, stub.host(), EMAIL,
                                       task == K8sLoginThread::RESET_PWD_SEND_CODE ? std::nullopt
                                                                                    : std::optional(password),
                                       old_password.isEmpty() ? std::nullopt : std::optional(old_password),
                                       reset_code, [&] { finished = true; });
        QVERIFY(run(*job, finished));
        QCOMPARE(job->op_result.success, success);
        if (!success)
            QCOMPARE(job->op_result.msg, msg);
        if (logged_in) {
            // The job was given host() and its record must hold url(), the full address that the
            // address rule makes of it.
            QCOMPARE(job->k8s_config->host_url, stub.url());
            QCOMPARE(job->k8s_config->email, EMAIL);
            QCOMPARE(job->k8s_config->cluster_name, QStringLiteral("stub-cluster"));
            QCOMPARE(job->k8s_config->region_name, QStringLiteral("stub-region"));
            // The record's refresh token is the one the service takes now.
            QCOMPARE(post(stub, "/api/v1/auth/refresh", {{"refresh_token", job->k8s_config->refresh_token}}).first, 200);
        }
        // True in two cases: the job succeeded and the stub's password is no longer PASSWORD, or
        // the change worked and only the login after it failed. So "change" gives true, "login"
        // and "send code" give false, and "change, fresh login fails" gives true although success
        // is false.
        QCOMPARE(job->password_changed, msg == K8sLoginThread::PASSWORD_CHANGED_LOGIN_FAILED || (success && stub_password != PASSWORD));
        if (task == K8sLoginThread::RESET_PWD_SEND_CODE) {
            QCOMPARE(requests(stub, QStringLiteral("POST /api/v1/auth/login")), logins_before);
            QVERIFY(stub_log(stub).contains(QStringLiteral("reset code for ") + EMAIL));
        }
        // Comes after the login count above, because this check is itself a login.
        QVERIFY(stub_accepts_login(stub, stub_password));
        // Passwords and tokens never reach the log or the result.
        const QString everything = log.lines().join('\n') + job->op_result.full_text();
        // Short values are left out: an empty string is contained in any text, and "wrong", with
        // five characters, is an ordinary word that messages may use.
        for (const QString &secret : {password, old_password})
            if (secret.size() > 5)
                QVERIFY2(!everything.contains(secret), qPrintable(everything));
    }

    void silent_or_missing_service_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("msg");
        QTest::newRow("login") << K8sLoginThread::LOGIN << K8sLoginThread::LOGIN_FAILED;
        QTest::newRow("change") << K8sLoginThread::CHANGE_PWD << K8sLoginThread::CHANGE_FAILED;
        QTest::newRow("send code") << K8sLoginThread::RESET_PWD_SEND_CODE << K8sLoginThread::SEND_CODE_FAILED;
        QTest::newRow("reset") << K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE << K8sLoginThread::RESET_FAILED;
    }
    // Two ways of not getting an answer, a service that keeps silent and a port without a
    // listener, must give the same result for each task: the task's own message, with the cause in
    // the details.
    void silent_or_missing_service()
    {
        QFETCH(QString, task);
        QFETCH(QString, msg);
        const bool with_code = task == K8sLoginThread::RESET_PWD_CHANGE_WITH_CODE;
        // Builds the same job for either host. It has no parent, so the unique_ptr is its only
        // owner, and the callback writes to the caller's flag, which has to outlive the job's run.
        const auto make = [&](const QString &host, bool &finished) {
            return std::make_unique<K8sLoginThread>(
                nullptr, task, host, EMAIL, std::optional<QString>(QStringLiteral("new-Secret-2")),
                std::optional<QString>(PASSWORD), with_code ? std::optional<QString>(QStringLiteral("123456")) : std::nullopt,
                [&finished] { finished = true; });
        };
        const QString unreachable = QStringLiteral("The Kubernetes service cannot be reached from this computer.");

        // A service that takes the request and never answers.
        ServiceStub silent(stub_args({QStringLiteral("--never-answer")}));
        // Short enough to let the request time out long before run() gives up after 60 seconds.
        set_k8s_request_timeout_msec(1500);
        bool finished = false;
        auto job = make(silent.host(), finished);
        QVERIFY(run(*job, finished));
        QCOMPARE(job->op_result.msg, msg);
        QVERIFY2(job->op_result.details.contains(unreachable), qPrintable(job->op_result.details));

        // Nobody listens on the port.
        int port = 0;
        {
            // A short-lived stub supplies a port number that was free a moment ago. It is gone at
            // the end of the block, before the job connects, and only the number is kept.
            ServiceStub gone(stub_args());
            port = gone.port;
        }
        // Still true from the first job. Without the reset, run() would return at once and the
        // checks would read a job that has not ended.
        finished = false;
        job = make(QStringLiteral("127.0.0.1:%1").arg(port), finished);
        QVERIFY(run(*job, finished));
        QCOMPARE(job->op_result.msg, msg);
        QVERIFY(job->op_result.details.contains(unreachable));
    }

    // The owner of a slow login goes away: the job lives on under a long-lived object until its
    // thread ends, and its answer is dropped.
    void answer_after_the_owner_is_gone_is_dropped()
    {
        // The delay of one second leaves time to delete the owner while the request is still under
        // way.
        ServiceStub slow(stub_args({QStringLiteral("--delay"), QStringLiteral("1")}));
        QObject keeper;
        auto *owner = new QObject;
        bool finished = false;
        auto *job = new K8sLoginThread(owner, K8sLoginThread::LOGIN, slow.host(), EMAIL, PASSWORD, std::nullopt,
                                       std::nullopt, [&] { finished = true; });
        // Must come before the owner is deleted. As a child of the owner the job would be
        // destroyed along with it, and there would be no late answer to drop.
        job->setParent(&keeper);
        job->start();
        delete owner;
        // The callback cannot signal the end here, as it is the thing that must not come, so the
        // job is polled instead.
        QTRY_VERIFY_WITH_TIMEOUT(!job->in_progress(), 30000);
        QVERIFY(!finished);
        // The login did succeed, so the callback is absent because the answer was dropped and not
        // because the request failed.
        QVERIFY(job->op_result.success);
    }

    // A job destroyed while its request waits for a silent service (the client quitting) stops
    // at once: its destructor neither waits for the request's time-out nor leaves the thread
    // running.
    void destroyed_while_waiting_data()
    {
        QTest::addColumn<QString>("job");
        QTest::newRow("service login") << "login";
        QTest::newRow("container images") << "images";
    }
    // Both kinds of job are brought to the point where they wait for something that takes four
    // minutes, then destroyed, and the time of the destruction is measured.
    void destroyed_while_waiting()
    {
        QFETCH(QString, job);
        // Far longer than any delay a loaded machine would add, so a destructor that waits for the
        // time-out cannot be mistaken for one that stops at once.
        constexpr int request_timeout_msec = 240000;
        ServiceStub silent(stub_args({QStringLiteral("--never-answer")}));
        // Has to be set before the job starts, so that its request gets the long limit.
        set_k8s_request_timeout_msec(request_timeout_msec);
        // An engine whose answer is a request that takes as long.
        std::atomic_bool asked{false};
        auto helper = std::make_unique<ScriptedHelper>();
        helper->versions = [&asked] {
            asked = true;
            // Waits in an event loop as a network request does. The timer ends it after the full
            // time-out, so a quick end can only come from the job being stopped.
            QEventLoop loop;
            QTimer::singleShot(request_timeout_msec, &loop, &QEventLoop::quit);
            loop.exec();
            return QStringList{QStringLiteral("9.9.9")};
        };
        // Declared after the stub and the flag, so that on an early return from a failed check the
        // job is destroyed first and never uses a flag that is gone.
        std::unique_ptr<ZLVThread> thread;
        if (job == QLatin1String("login")) {
            thread = std::make_unique<K8sLoginThread>(nullptr, K8sLoginThread::LOGIN, silent.host(), EMAIL, PASSWORD);
        } else {
            auto images = std::make_unique<CheckZlvContainerImagesThread>(nullptr);
            // Replaces the helper the job made for itself. This has to be done before start(),
            // when no other thread uses it yet.
            images->container_helper = std::move(helper);
            thread = std::move(images);
        }
        thread->start();
        // Waits until the request has arrived or the engine call has begun. Destroying the job
        // earlier would stop a thread that was not waiting for anything, and the test would pass
        // without proving its point.
        if (job == QLatin1String("login"))
            QTRY_VERIFY_WITH_TIMEOUT(stub_log(silent).contains("/api/v1/auth/login"), 30000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(asked.load(), 30000);
        QVERIFY(thread->isRunning());
        QElapsedTimer clock;
        clock.start();
        // Runs the destructor on the test's thread, so the clock measures exactly how long an
        // owner would be held up.
        thread.reset();
        // Allows 120 of the 240 seconds: generous for a slow machine, yet out of reach for a
        // destructor that sits out the time-out.
        QVERIFY2(clock.elapsed() < request_timeout_msec / 2, qPrintable(QString::number(clock.elapsed())));
    }

    // A refused access token is renewed once with the stored refresh token, then asked again.
    void refused_token_is_renewed_once()
    {
        ServiceStub stub(stub_args());
        K8sTokenManager tokens(stub.url(), EMAIL, PASSWORD);
        tokens.login_with_credentials();
        // Makes the access token just obtained useless while the refresh token stays valid. This
        // leads to the state a client is in after a long pause.
        QCOMPARE(post(stub, "/stub/expire-access-tokens", {}).first, 200);

        auto config = std::make_shared<K8sConfig>();
        config->host_url = stub.url();
        config->email = EMAIL;
        K8sConsoleClient client(std::make_shared<K8sRegion>(config));
        // Hands over the outdated access token. With a manager of its own the client would not
        // start with a refused one, and the first attempt below would not fail.
        client.k8s_token_manager = tokens;
        const OPResult changed = client.change_password(EMAIL, PASSWORD, QStringLiteral("new-Secret-2"));
        QVERIFY2(changed.success, qPrintable(changed.full_text()));
        // The expected course is change (refused), refresh, change (accepted): one refresh and two
        // change requests. More refreshes would mean a loop, and a single change request would
        // mean that the token was not refused at all.
        QCOMPARE(requests(stub, QStringLiteral("POST /api/v1/auth/refresh")), 1);
        QCOMPARE(requests(stub, QStringLiteral("POST /api/v1/auth/change-password")), 2);
        QVERIFY(stub_accepts_login(stub, QStringLiteral("new-Secret-2")));

        // A stored login the service no longer takes: one renewal, then a refused login.
        config->refresh_token = QStringLiteral("revoked");
        // Built after the token was replaced in the shared config. It has no access token yet, so
        // it must renew before it can ask for the cluster.
        K8sConsoleClient stale(std::make_shared<K8sRegion>(config));
        const auto [definition, result] = stale.get_cluster_definition();
        QVERIFY(!definition);
        QVERIFY(!result.success);
        QCOMPARE(result.error_code, K8S_REFUSED_LOGIN);
        // The log covers the whole test: one renewal from the first client and one from this one.
        // A third would mean that a refused renewal is tried again.
        QCOMPARE(requests(stub, QStringLiteral("POST /api/v1/auth/refresh")), 2);
        // Without an access token the cluster request must not even be sent.
        QCOMPARE(requests(stub, QStringLiteral("GET /api/v1/cluster")), 0);
    }

    // A stopped engine is a valid answer, so success is true with running false. Only a helper
    // that throws makes the job itself fail.
    void container_status_data()
    {
        QTest::addColumn<int>("answer"); // 1 running, 0 stopped, -1 throws
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("success");
        QTest::newRow("running") << 1 << true << true;
        QTest::newRow("stopped") << 0 << false << true;
        QTest::newRow("fails") << -1 << false << false;
    }
    void container_status()
    {
        QFETCH(int, answer);
        QFETCH(bool, running);
        QFETCH(bool, success);
        // Has to be installed before the job is made, as the job gets its helper while it is
        // constructed. The answer is captured by value because the inner function runs on another
        // thread.
        set_container_helper_factory([answer] {
            auto helper = std::make_unique<ScriptedHelper>();
            helper->running = [answer] {
                // Thrown on the job's thread. The job has to turn it into a failed result there,
                // as an exception that leaves a thread would end the program.
                if (answer < 0)
                    throw ZLVError(QStringLiteral("engine exploded"));
                return answer == 1;
            };
            return helper;
        });
        LogCapture log;
        QObject owner;
        bool finished = false;
        auto *job = new CheckContainerStatusThread(&owner, [&] { finished = true; });
        job->start();
        QTRY_VERIFY(finished);
        QCOMPARE(job->container_is_running, running);
        QCOMPARE(job->op_result.success, success);
        // A successful check stays silent in its result. For a failed one the cause has to be
        // found in the log.
        if (success)
            QVERIFY(job->op_result.msg.isEmpty());
        else
            QVERIFY(log.count(QStringLiteral("engine exploded")) > 0);
    }

    void container_images_data()
    {
        QTest::addColumn<int>("answer"); // versions held; -1 throws
        QTest::addColumn<bool>("has_result");
        QTest::newRow("two") << 2 << true;
        // An engine without images gives an empty list, and a failed query gives no list. Owners
        // can tell the two apart only because image_versions is an optional.
        QTest::newRow("none") << 0 << true;
        QTest::newRow("fails") << -1 << false;
    }
    void container_images()
    {
        QFETCH(int, answer);
        QFETCH(bool, has_result);
        set_container_helper_factory([answer] {
            auto helper = std::make_unique<ScriptedHelper>();
            helper->versions = [answer] {
                if (answer < 0)
                    throw ZLVError(QStringLiteral("no engine"));
                QStringList versions;
                // An answer of 2 gives 1.0.0 and 1.1.0, and an answer of 0 skips the loop and
                // gives an empty list.
                for (int i = 0; i < answer; ++i)
                    versions << QStringLiteral("1.%1.0").arg(i);
                return versions;
            };
            return helper;
        });
        QObject owner;
        bool finished = false;
        auto *job = new CheckZlvContainerImagesThread(&owner, [&] { finished = true; });
        job->start();
        QTRY_VERIFY(finished);
        // Checked before the size, since the list may be read only when there is one.
        QCOMPARE(job->image_versions.has_value(), has_result);
        if (has_result)
            QCOMPARE(job->image_versions->size(), answer);
    }

    // Slow engines do not hold each other up: two checks run at once, each with its own helper.
    void container_checks_run_side_by_side()
    {
        // Starts with no permits. It is shared by value because the factory keeps its copy until
        // cleanup() clears it, after this function's own variables are gone.
        auto gate = std::make_shared<QSemaphore>();
        set_container_helper_factory([gate] {
            auto helper = std::make_unique<ScriptedHelper>();
            helper->running = [gate] {
                // Each check adds one permit and then needs two, so neither gets on before both
                // have arrived. The one that gets them puts both back, which lets the other
                // through. If the checks ran one after the other, the first would wait 20 seconds
                // with a single permit and answer false.
                gate->release();
                // Both checks must be inside the engine call before either may answer.
                return gate->tryAcquire(2, 20000) ? (gate->release(2), true) : false;
            };
            return helper;
        });
        QObject owner;
        int finished = 0;
        auto *first = new CheckContainerStatusThread(&owner, [&] { ++finished; });
        auto *second = new CheckContainerStatusThread(&owner, [&] { ++finished; });
        // Each job has a helper as soon as it is constructed, so the two can be compared before
        // either thread runs.
        QVERIFY(first->container_helper.get() != second->container_helper.get());
        first->start();
        second->start();
        // Longer than the 20 seconds of the semaphore, so checks that block each other end with a
        // false answer and not with a time-out here.
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 30000);
        QVERIFY(first->container_is_running);
        QVERIFY(second->container_is_running);
    }

    // The chosen engine is asked for real: missing, installed but without its daemon, or the
    // real podman, whose images of the worker's repository are listed and no others.
    void engine_answers_data()
    {
        using State = ContainerEngineStatus::State;
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QString>("installed"); // "none", "silent" or "real"
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        // The state is stored as an int because the enum would otherwise have to be registered
        // before a test column could carry it.
        QTest::newRow("podman absent") << "podman" << "none" << int(State::NotInstalled)
                                       << "no program named \"podman\" was found";
        QTest::newRow("docker absent") << "docker" << "none" << int(State::NotInstalled)
                                       << "no program named \"docker\" was found";
        QTest::newRow("docker without its daemon")
            << "docker" << "silent" << int(State::NotAnswering)
            << "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
        QTest::newRow("real podman") << "podman" << "real" << int(State::Running) << "";
    }
    // Runs a status check and then an image listing against the same engine, so that both jobs
    // have to agree on what is there.
    void engine_answers()
    {
        QFETCH(QString, engine);
        QFETCH(QString, installed);
        QFETCH(int, state);
        QFETCH(QString, reason);
        // Asked before any image is created. A computer without a working podman skips the row and
        // reports why.
        if (installed == "real" && !container_engines::podman_unusable().isEmpty())
            QSKIP(qPrintable(container_engines::podman_unusable()));
        // Only one of the two is filled in for a row, but both must last to the end of the test,
        // as the jobs below still need the search path or the images.
        std::optional<container_engines::EnginePath> path;
        std::optional<container_engines::PodmanImages> images;
        if (installed == "real") {
            images.emplace();
            QVERIFY(images->add(QStringLiteral("23.3.7")));
            QVERIFY(images->add(QStringLiteral("23.3.8")));
        } else {
            path.emplace(engine);
            if (installed == "silent")
                path->add_silent_engine(engine);
        }

        // Takes either job class, as both have on_finished and start(). The callback is set before
        // the start so that a quick job cannot finish unnoticed. A real engine may be slow, hence
        // the limit of two minutes.
        const auto check = [](auto *job) {
            bool finished = false;
            job->on_finished = [&finished] { finished = true; };
            job->start();
            return QTest::qWaitFor([&] { return finished; }, 120000);
        };
        QObject owner;
        auto *status = new CheckContainerStatusThread(&owner);
        QVERIFY(check(status));
        // Holds for a missing engine too: the job was asked for the state and found it out, so
        // "not installed" is an answer and not a failure.
        QVERIFY(status->op_result.success);
        QCOMPARE(int(status->container_status.state), state);
        QCOMPARE(status->container_status.engine, engine);
        QCOMPARE(status->container_status.reason, reason);
        QCOMPARE(status->container_is_running, installed == "real");

        auto *listed = new CheckZlvContainerImagesThread(&owner);
        QVERIFY(check(listed));
        if (installed != "real") {
            // The failure says why, and no image is claimed.
            QVERIFY(!listed->op_result.success);
            QVERIFY(!listed->image_versions);
            // A missing program has to be named with the full reason. For the engine without its
            // daemon the start of its message is enough.
            QVERIFY2(listed->op_result.full_text().contains(installed == "none" ? reason : QString("Cannot connect")),
                     qPrintable(listed->op_result.full_text()));
            return;
        }
        QVERIFY(listed->image_versions);
        QStringList versions = *listed->image_versions;
        // The order in which an engine lists its images is not part of the contract, so the list
        // is sorted before it is compared.
        versions.sort();
        // The whole list has to be equal, so an image of another repository on the same computer
        // would fail this check.
        QCOMPARE(versions, (QStringList{"23.3.7", "23.3.8"}));
        QVERIFY(images->remove(QStringLiteral("23.3.8")));
        // A new job has to ask the engine again. It must see the removal, which a remembered list
        // would not.
        auto *after = new CheckZlvContainerImagesThread(&owner);
        QVERIFY(check(after));
        // If the listing failed, the comparison shows "none" in place of the version and fails
        // with readable values, where reading an empty optional would be undefined.
        QCOMPARE(after->image_versions.value_or(QStringList{"none"}), QStringList{"23.3.7"});
    }
};

// The application object must exist before the tests, whose network replies, timers and job
// callbacks all need its event handling. The result of qExec() is the number of failures and
// becomes the exit code.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TstPrefJobs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_prefjobs.moc"
