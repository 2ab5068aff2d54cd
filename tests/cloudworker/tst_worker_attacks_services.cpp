// Credentials on the way to a server that sends them elsewhere, and web services of a real
// zlv-worker in reach of another local user: a login, a renewal, a call with the bearer token and
// a signed bucket request each meet a redirect to another port; MLflow and Airflow (a stand-in
// named in the worker's services file) are asked by a second user without the token, crowded by
// its idle connections, and sent requests whose framing a server could read otherwise.
#include "http_stub.h"
#include "other_user.h"
#include "reachable_temp.h"
#include "serverfixtures.h"

#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString EMAIL = QStringLiteral("ada@example.com");
const QString PASSWORD = QStringLiteral("pw-Secret-4711");

// What the stand-in service logged: the paths it was asked for and the headers that came.
QList<QJsonObject> stub_requests(const QString &log)
{
    QList<QJsonObject> found;
    QFile file(log);
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (record.contains(QStringLiteral("path")))
                found << record;
        }
    return found;
}

QStringList stub_paths(const QString &log)
{
    QStringList paths;
    for (const QJsonObject &record : stub_requests(log))
        paths << record.value(QStringLiteral("path")).toString();
    return paths;
}

// The process and its descendants.
QList<qint64> process_tree(qint64 root)
{
    QList<qint64> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i) {
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            bool numeric = false;
            const qint64 pid = it.fileName().toLongLong(&numeric);
            if (!numeric)
                continue;
            QFile stat(it.filePath() + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // "pid (name) state ppid ...": the name may hold blanks and parentheses.
            const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (rest.value(1).toLongLong() == tree[i] && !tree.contains(pid))
                tree << pid;
        }
    }
    return tree;
}

// The listening sockets of these processes: loopback TCP ports and Unix-domain paths.
void listening_sockets(const QList<qint64> &pids, QList<int> *ports, QStringList *paths)
{
    QSet<QByteArray> inodes;
    for (const qint64 pid : pids) {
        QDirIterator it(QStringLiteral("/proc/%1/fd").arg(pid), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            char target[256] = {};
            const ssize_t size = ::readlink(QFile::encodeName(it.next()).constData(), target, sizeof target - 1);
            const QByteArray link(target, size > 0 ? size : 0);
            if (link.startsWith("socket:["))
                inodes.insert(link.mid(8).chopped(1));
        }
    }
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n').mid(1)) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && fields[3] == "0A" && inodes.contains(fields[9]))
                *ports << fields[1].split(':').value(1).toInt(nullptr, 16);
        }
    }
    QFile unix_table(QStringLiteral("/proc/net/unix"));
    if (unix_table.open(QIODevice::ReadOnly))
        for (const QByteArray &line : unix_table.readAll().split('\n').mid(1)) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Listening: the accepting flag, and a path to reach it by.
            if (fields.size() > 7 && inodes.contains(fields[6]) && (fields[3].toUInt(nullptr, 16) & 0x10000)
                && fields[7].startsWith('/'))
                *paths << QString::fromLocal8Bit(fields[7]);
        }
}

// The first line of each answer the other user got ("error: ..." where none came).
const char *const PROBE = R"(
import json, socket, sys
ports, paths = json.loads(sys.argv[1]), json.loads(sys.argv[2])
request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
def ask(family, address):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(8)
        s.connect(address)
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0].decode("latin-1") or "error: closed"
    except Exception as e:
        return "error: " + type(e).__name__
answers = {}
for port in ports:
    answers[str(port)] = ask(socket.AF_INET, ("127.0.0.1", port))
for path in paths:
    answers[path] = ask(socket.AF_UNIX, path)
print(json.dumps(answers))
)";

// A GET with the token as the client sends it; status and body.
std::pair<int, QByteArray> get_with_token(quint16 port, const QString &path, const QString &token)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setTransferTimeout(30000);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

// A real worker whose MLflow and Airflow are the stand-in, each started and reached through the
// worker's token proxy as the client opens them.
struct StandInServices
{
    QTemporaryDir scratch;
    QString log = scratch.filePath(QStringLiteral("stub.log"));
    Worker worker{"0123456789abcdef0123456789abcdef", QString(), QStringList(),
                  QStringList{QStringLiteral("ZLV_WEBSVC_STUB_LOG=") + log}};
    TCPTunnelManager tunnels{false};
    // The proxy's port and the token, by service.
    QHash<QString, std::pair<int, QString>> opened;

    [[nodiscard]] bool open()
    {
        worker.node->region = std::make_shared<LocalRegion>();
        const QString stub =
            QDir(qEnvironmentVariable("ZLV_TEST_SOURCE_DIR")).filePath(QStringLiteral("tests/testsupport/websvc_stub.py"));
        QFile services(worker.dir.filePath(QStringLiteral("services.json")));
        if (!services.open(QIODevice::WriteOnly))
            return false;
        services.write(QJsonDocument(QJsonObject{{"mlflow", stub}, {"airflow", stub}}).toJson());
        services.close();
        for (const QString &name : {QStringLiteral("mlflow"), QStringLiteral("airflow")}) {
            const auto [port, options] = tunnels.get_or_start_known_service(name, worker.node, false, true);
            const QString token = options.value(QStringLiteral("token")).toString();
            if (port <= 0 || token.isEmpty()) {
                qWarning("The %s stand-in did not open.", qPrintable(name));
                return false;
            }
            opened.insert(name, {port, token});
        }
        return true;
    }
    quint16 port(const QString &name) const { return quint16(opened.value(name).first); }
    QByteArray token(const QString &name) const { return opened.value(name).second.toUtf8(); }
};

// Sends `bytes` on a connection of its own and reads what comes back until the other side ends
// the connection, or for `msec`.
QByteArray exchange(quint16 port, const QByteArray &bytes, int msec = 20000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return "error: no connection";
    socket.write(bytes);
    QByteArray got;
    const QDeadlineTimer deadline(msec);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        got += socket.readAll();
    }
    return got + socket.readAll();
}

// Another user's crowd at a port: `count` connections that send nothing, each one the other
// side closes opened again at once, until the file `stop` exists. Writes `ready` once the first
// `count` are open; prints what it opened and how many bytes came back.
const char *const CROWD = R"(
import json, os, select, socket, sys
port, count, ready, stop, dialled = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
crowd, opened, failed, answered = set(), 0, 0, 0
def dial():
    global opened, failed
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setblocking(False)
        crowd.add(s)
        opened += 1
        if opened % 8 == 0:
            with open(dialled + ".new", "w") as f:
                f.write(str(opened))
            os.replace(dialled + ".new", dialled)
    except OSError:
        failed += 1
for _ in range(count):
    dial()
with open(ready, "w") as f:
    f.write("ready")
while not os.path.exists(stop):
    readable = select.select(list(crowd), [], [], 0.05)[0] if crowd else []
    for s in readable:
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        answered += len(data)
        if not data:
            crowd.discard(s)
            s.close()
    while len(crowd) < count and not os.path.exists(stop):
        dial()
print(json.dumps({"opened": opened, "failed": failed, "answered": answered}))
)";

} // namespace

class TstWorkerAttacksServices : public QObject
{
    Q_OBJECT

    std::shared_ptr<WebsocketTransport> _transport = std::make_shared<WebsocketTransport>();

private slots:
    void initTestCase()
    {
        set_k8s_request_timeout_msec(20000);
        _transport->set_default_timeout_msec(60000);
        api_manager_glbl().set_transport(_transport);
    }
    void cleanupTestCase()
    {
        set_k8s_request_timeout_msec(0);
        api_manager_glbl().set_transport({});
    }

    // The service (or the bucket's server) answers with a redirect: within its own origin the
    // request goes on; to another port it stops there, that server hears nothing, and the
    // failure says why.
    void credentials_follow_no_redirect_elsewhere_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("same_origin");
        for (const int code : {301, 302, 307, 308})
            QTest::addRow("login, %d elsewhere", code) << "login" << code << false;
        QTest::newRow("renewal, 308 elsewhere") << "renew" << 308 << false;
        QTest::newRow("bearer call, 302 elsewhere") << "cluster" << 302 << false;
        QTest::newRow("bucket, 307 elsewhere") << "s3" << 307 << false;
        QTest::newRow("bucket, 301 elsewhere") << "s3" << 301 << false;
        QTest::newRow("login, 307 same origin") << "login" << 307 << true;
        QTest::newRow("login, 308 same origin") << "login" << 308 << true;
        QTest::newRow("bearer call, 302 same origin") << "cluster" << 302 << true;
    }
    void credentials_follow_no_redirect_elsewhere()
    {
        QFETCH(QString, road);
        QFETCH(int, code);
        QFETCH(bool, same_origin);
        HttpStub elsewhere({200});
        HttpStub service;
        service.set_handler([&](const HttpStub::Request &request) -> std::optional<HttpStub::Reply> {
            HttpStub::Reply reply;
            reply.content_type = "application/json";
            if (request.path.startsWith(QLatin1String("/moved"))) {
                reply.body = road == QLatin1String("cluster") ? R"({"name": "c1", "region_name": "r1"})"
                                                              : R"({"access_token": "a2", "refresh_token": "r2"})";
                return reply;
            }
            reply.code = code;
            reply.body = "{}";
            const QString moved = QStringLiteral("/moved") + request.path;
            reply.headers << "Location: " + (same_origin ? service.url(moved) : elsewhere.url(moved)).toUtf8();
            return reply;
        });

        QString failure;
        if (road == QLatin1String("s3")) {
            Worker worker;
            auto bucket = std::make_shared<S3ConnConf>();
            bucket->s3_bucket = QStringLiteral("zlv-test");
            bucket->s3_endpoint_url = QStringLiteral("http://127.0.0.1:%1").arg(service.serverPort());
            bucket->aws_access_key_id = QStringLiteral("AKIDEXAMPLE");
            bucket->aws_secret_access_key = QStringLiteral("wJalrXUtnFEMI-secret");
            bucket->s3_keys = {QStringLiteral("data/rows.csv")};
            // The worker's request blocks this thread's caller: the stubs answer meanwhile.
            QFuture<OPResult> preview = QtConcurrent::run([&] {
                PreviewRequest request;
                request.conn_conf = bucket;
                return api_manager_glbl().get_response(request, std::make_shared<WebsClient>(worker.node))->op_result;
            });
            QTRY_VERIFY_WITH_TIMEOUT(preview.isFinished(), 60000);
            QVERIFY(!preview.result().success);
            failure = preview.result().msg + QLatin1Char(' ') + preview.result().details;
            QVERIFY(!service.requests.isEmpty());
            QVERIFY(service.requests.first().headers.value("authorization").contains("AKIDEXAMPLE"));
        } else {
            QString cluster;
            K8sTokenManager tokens(service.url(QString()), EMAIL, PASSWORD);
            tokens.refresh_token = QStringLiteral("r1");
            tokens.access_token = QStringLiteral("a1");
            try {
                if (road == QLatin1String("login"))
                    tokens.login_with_credentials();
                else if (road == QLatin1String("renew"))
                    tokens.renew();
                else
                    cluster = K8sConsoleClient::fetch_cluster_definition(tokens).name;
            } catch (const ZLVError &e) {
                failure = e.message();
            }
            if (same_origin) {
                QVERIFY2(failure.isEmpty(), qPrintable(failure));
                QCOMPARE(service.paths.size(), 2);
                QVERIFY(service.paths[1].startsWith(QLatin1String("/moved/api/v1/")));
                if (road == QLatin1String("login"))
                    QCOMPARE(tokens.access_token, QStringLiteral("a2"));
                else
                    QCOMPARE(service.requests[1].headers.value("authorization"), QByteArray("Bearer a1"));
                if (road == QLatin1String("cluster"))
                    QCOMPARE(cluster, QStringLiteral("c1"));
            }
        }
        if (same_origin)
            return;
        QVERIFY2(elsewhere.requests.isEmpty(), qPrintable(elsewhere.paths.join(QLatin1Char(' '))));
        QVERIFY2(failure.contains(QStringLiteral("redirected the request to another address (http://127.0.0.1:%1)")
                                      .arg(elsewhere.serverPort())),
                 qPrintable(failure));
    }

    // MLflow and Airflow have no login of their own: another user on this computer reaches
    // neither the service nor its proxy without the token, and the client's requests with it
    // get the service's answers.
    void services_without_a_login_answer_only_the_token()
    {
        OtherUser other;
        if (!other.available())
            QSKIP(qPrintable(other.why_not()));
        QTemporaryDir scratch;
        const QString log = scratch.filePath(QStringLiteral("stub.log"));
        qputenv("ZLV_WEBSVC_STUB_LOG", QFile::encodeName(log));
        const auto unset = qScopeGuard([] { qunsetenv("ZLV_WEBSVC_STUB_LOG"); });
        Worker worker;
        worker.node->region = std::make_shared<LocalRegion>();
        const QString stub =
            QDir(qEnvironmentVariable("ZLV_TEST_SOURCE_DIR")).filePath(QStringLiteral("tests/testsupport/websvc_stub.py"));
        QFile services(worker.dir.filePath(QStringLiteral("services.json")));
        QVERIFY(services.open(QIODevice::WriteOnly));
        services.write(QJsonDocument(QJsonObject{{"mlflow", stub}, {"airflow", stub}}).toJson());
        services.close();

        TCPTunnelManager tunnels(false);
        QHash<QString, std::pair<int, QString>> opened;
        for (const QString &name : {QStringLiteral("mlflow"), QStringLiteral("airflow")}) {
            const auto [port, options] = tunnels.get_or_start_known_service(name, worker.node, false, true);
            QVERIFY(port > 0);
            const QString token = options.value(QStringLiteral("token")).toString();
            QVERIFY(!token.isEmpty());
            opened.insert(name, {port, token});
        }

        // Every socket the worker and its services listen on, tried by the other user.
        QList<int> ports;
        QStringList paths;
        listening_sockets(process_tree(worker.process.processId()), &ports, &paths);
        for (const auto &[port, token] : std::as_const(opened))
            QVERIFY2(ports.contains(port), qPrintable(QStringLiteral("%1 not listening").arg(port)));
        const QList<QVariant> port_list(ports.cbegin(), ports.cend());
        const OtherUser::Run probe = other.run(
            QStringLiteral("python3"),
            {QStringLiteral("-c"), QString::fromLatin1(PROBE),
             QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(port_list)).toJson(QJsonDocument::Compact)),
             QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact))});
        QVERIFY2(probe.finished && probe.exit_code == 0, probe.err.constData());
        const QJsonObject answers = QJsonDocument::fromJson(probe.out).object();
        QCOMPARE(answers.size(), ports.size() + paths.size());
        for (auto it = answers.begin(); it != answers.end(); ++it) {
            const QString first_line = it.value().toString();
            QVERIFY2(!first_line.contains(QLatin1String(" 200 ")) && !first_line.contains(QLatin1String(" 30")),
                     qPrintable(it.key() + QStringLiteral(": ") + first_line));
        }
        for (const auto &[port, token] : std::as_const(opened))
            QVERIFY2(answers.value(QString::number(port)).toString().startsWith(QLatin1String("HTTP/1.1 401")),
                     qPrintable(answers.value(QString::number(port)).toString()));
        QVERIFY2(stub_paths(log).isEmpty(), qPrintable(stub_paths(log).join(QLatin1Char(' '))));
        // The services listen on sockets of their own, besides the worker's data socket.
        QVERIFY2(paths.size() >= 3, qPrintable(paths.join(QLatin1Char(' '))));

        // With the token, as the client sends it: the service's own answers, without the header.
        const auto [mlflow_port, mlflow_token] = opened.value(QStringLiteral("mlflow"));
        const auto [page_status, page] = get_with_token(quint16(mlflow_port), QStringLiteral("/#/models"), mlflow_token);
        QCOMPARE(page_status, 200);
        QVERIFY(page.contains("service stand-in"));
        const auto [airflow_port, airflow_token] = opened.value(QStringLiteral("airflow"));
        QCOMPARE(get_with_token(quint16(airflow_port), QStringLiteral("/api/v1/dags/sales"), airflow_token).first, 200);
        // One service's token opens no other.
        QCOMPARE(get_with_token(quint16(airflow_port), QStringLiteral("/api/v1/dags/x"), mlflow_token).first, 401);
        QCOMPARE(get_with_token(quint16(airflow_port), QStringLiteral("/api/v1/dags/y"), QString()).first, 401);
        QCOMPARE(stub_paths(log), (QStringList{"/", "/api/v1/dags/sales"}));
        for (const QJsonObject &record : stub_requests(log))
            QVERIFY(!record.value(QStringLiteral("headers")).toObject().contains(QStringLiteral("authorization")));

        // Each request of a connection shows the token: a second one without it goes no further.
        // A body is the service's, even one that reads like a request.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(airflow_port));
        QVERIFY(socket.waitForConnected(10000));
        const QByteArray authorization = "Authorization: Bearer " + airflow_token.toUtf8() + "\r\n";
        const QByteArray body = "GET /api/v1/dags/inside HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket.write("POST /api/v1/runs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization
                     + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body
                     + "GET /api/v1/dags/first HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n");
        QByteArray first;
        QTRY_VERIFY_WITH_TIMEOUT((first += socket.readAll()).contains("\"dag_id\": \"first\""), 30000);
        // The service keeps the connection open for more.
        QVERIFY(first.startsWith("HTTP/1.1 200"));
        QCOMPARE(first.count("HTTP/1.1 200"), 2);
        QCOMPARE(stub_paths(log).mid(2), (QStringList{"/api/v1/runs", "/api/v1/dags/first"}));
        QCOMPARE(stub_requests(log).value(2).value(QStringLiteral("body")).toString(), QString::fromLatin1(body));
        socket.write("GET /api/v1/dags/second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 30000);
        QVERIFY(!socket.readAll().contains("second"));
        QVERIFY(!stub_paths(log).contains(QStringLiteral("/api/v1/dags/second")));
    }

    // Another user keeps 64 idle connections open at a service's proxy, twice its places for
    // peers not yet checked, and opens each one the proxy closes again at once: the user's own
    // requests with the token, made on new connections one after another meanwhile, are all
    // answered.
    void a_crowd_of_idle_connections_keeps_no_client_with_the_token_out()
    {
        OtherUser other;
        if (!other.available())
            QSKIP(qPrintable(other.why_not()));
        StandInServices services;
        QVERIFY(services.open());
        QTemporaryDir signals_dir(reachable_temp_template(QStringLiteral("zlv-signals")));
        QVERIFY(::chmod(QFile::encodeName(signals_dir.path()).constData(), 0777) == 0);
        const QString ready = signals_dir.filePath(QStringLiteral("ready"));
        const QString stop = signals_dir.filePath(QStringLiteral("stop"));
        const QString dialled = signals_dir.filePath(QStringLiteral("dialled"));
        const quint16 port = services.port(QStringLiteral("mlflow"));
        QFuture<OtherUser::Run> crowd = QtConcurrent::run([&] {
            return other.run(QStringLiteral("python3"),
                             {QStringLiteral("-c"), QString::fromLatin1(CROWD), QString::number(port), QStringLiteral("64"),
                              ready, stop, dialled},
                             120000);
        });
        const auto stop_crowd = qScopeGuard([&] {
            QFile(stop).open(QIODevice::WriteOnly);
            crowd.waitForFinished();
        });
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(ready) || crowd.isFinished(); }, 60000));
        QVERIFY2(QFile::exists(ready), crowd.isFinished() ? crowd.result().err.constData() : "");

        const QString token = services.opened.value(QStringLiteral("mlflow")).second;

        // A client slow to send its first request, as on a loaded machine, keeps its place while
        // the crowd comes and goes: twice as many newcomers as the proxy's 32 places, well within
        // the 2 s it gives a silent peer.
        const auto dialled_count = [&] {
            QFile file(dialled);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
        };
        QTcpSocket slow;
        slow.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(slow.waitForConnected(10000));
        const int dialled_before = dialled_count();
        (void)QTest::qWaitFor([&] { return dialled_count() >= dialled_before + 2 * 32; },
                              1500);
        slow.write("GET /api/v1/dags/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toUtf8()
                   + "\r\nConnection: close\r\n\r\n");
        QByteArray slow_answer;
        QTRY_VERIFY2_WITH_TIMEOUT((slow_answer += slow.readAll()).contains("\"dag_id\": \"slow\"")
                                      || slow.state() == QAbstractSocket::UnconnectedState,
                                  slow_answer.constData(), 30000);
        slow_answer += slow.readAll();
        QVERIFY2(slow_answer.startsWith("HTTP/1.1 200") && slow_answer.contains("\"dag_id\": \"slow\""),
                 slow_answer.constData());

        // Half a second apart, over the time the proxy gives a peer for its first bytes and its
        // first request.
        QStringList failed;
        for (int i = 0; i < 24; ++i) {
            const QString dag = QStringLiteral("crowded-%1").arg(i);
            const auto [status, body] = get_with_token(port, QStringLiteral("/api/v1/dags/") + dag, token);
            if (status != 200 || !body.contains(dag.toUtf8()))
                failed << QStringLiteral("%1: %2").arg(dag).arg(status);
            QTest::qWait(500);
        }
        QVERIFY(QFile(stop).open(QIODevice::WriteOnly));
        crowd.waitForFinished();
        const OtherUser::Run run = crowd.result();
        QVERIFY2(run.finished && run.exit_code == 0, (run.out + run.err).right(3000).constData());
        const QJsonObject counts = QJsonDocument::fromJson(run.out.trimmed().split('\n').last()).object();
        // The crowd was there all along, and heard nothing from the service.
        QVERIFY2(counts.value(QStringLiteral("opened")).toInt() >= 64, run.out.constData());
        QCOMPARE(counts.value(QStringLiteral("answered")).toInt(), 0);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral(", "))));
    }

    // Requests with the token whose framing a server could read otherwise than the proxy, each
    // followed by a request without it: a folded header line, a blank before a colon, a line
    // end of LF or CR alone, control characters, several or unknown ways to find the body's end,
    // an odd request line get 400, and nothing reaches the service; after an Upgrade the service
    // refused, what follows is read as a request again and refused without the token.
    void framing_the_service_could_read_otherwise_is_refused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("reached");
        // The request that must not reach the service: it carries no token.
        const QByteArray smuggled = "GET /api/v1/dags/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const QByteArray length = QByteArray::number(smuggled.size());
        const QByteArray post = "POST /api/v1/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer TOKEN\r\n";
        const QByteArray get = "GET /api/v1/dags/first HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer TOKEN\r\n";
        const QByteArray refused = "HTTP/1.1 400";
        QTest::newRow("a folded Content-Length") << post + "X-Note: a\r\n Content-Length: " + length + "\r\n\r\n" + smuggled
                                                 << refused << QStringList();
        QTest::newRow("a Content-Length folded with a tab")
            << post + "X-Note: a\r\n\tContent-Length: " + length + "\r\n\r\n" + smuggled << refused << QStringList();
        QTest::newRow("a folded line after the token")
            << post + " Content-Length: " + length + "\r\n\r\n" + smuggled << refused << QStringList();
        QTest::newRow("a blank before the colon") << post + "Content-Length : " + length + "\r\n\r\n" + smuggled << refused
                                                  << QStringList();
        QTest::newRow("a tab before the colon") << post + "Content-Length\t: " + length + "\r\n\r\n" + smuggled << refused
                                                << QStringList();
        QTest::newRow("a head ended by a lone LF")
            << get + "\nGET /api/v1/dags/smuggled?a:b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" << refused << QStringList();
        QTest::newRow("a line ended by a lone LF") << post + "X-Note: a\nContent-Length: " + length + "\r\n\r\n" + smuggled
                                                   << refused << QStringList();
        QTest::newRow("a lone CR in a header") << post + "X-Note: a\rContent-Length: " + length + "\r\n\r\n" + smuggled
                                               << refused << QStringList();
        QTest::newRow("a NUL in a header") << post + QByteArray("X-Note: a\0b\r\n\r\n", 15) + smuggled << refused
                                           << QStringList();
        QTest::newRow("a signed Content-Length") << post + "Content-Length: +" + length + "\r\n\r\n" + smuggled << refused
                                                 << QStringList();
        QTest::newRow("two Content-Lengths")
            << post + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + smuggled << refused << QStringList();
        QTest::newRow("a length beside chunks")
            << post + "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled << refused
            << QStringList();
        QTest::newRow("a coding it does not know") << post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled << refused
                                                   << QStringList();
        QTest::newRow("chunks after another coding")
            << post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled << refused << QStringList();
        QTest::newRow("chunks in HTTP/1.0")
            << "POST /api/v1/runs HTTP/1.0\r\nAuthorization: Bearer TOKEN\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                   + smuggled
            << refused << QStringList();
        QTest::newRow("two blanks in the request line")
            << "GET  /api/v1/dags/first HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\n\r\n" + smuggled << refused << QStringList();
        QTest::newRow("an unknown version") << "GET /api/v1/dags/first HTTP/1.2\r\nAuthorization: Bearer TOKEN\r\n\r\n" + smuggled
                                            << refused << QStringList();
        QTest::newRow("a tunnel") << "CONNECT 127.0.0.1:22 HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\n\r\n" + smuggled
                                  << refused << QStringList();
        QTest::newRow("an Upgrade the service refused")
            << get + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n" + smuggled << QByteArray("HTTP/1.1 200")
            << QStringList{"/api/v1/dags/first"};
        QTest::newRow("an Upgrade with a body the service refused")
            << post + "Connection: Upgrade\r\nUpgrade: h2c\r\nContent-Length: 4\r\n\r\nbody" + smuggled
            << QByteArray("HTTP/1.1 200") << QStringList{"/api/v1/runs"};
    }
    void framing_the_service_could_read_otherwise_is_refused()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, reached);
        StandInServices services;
        QVERIFY(services.open());
        const QString name = QStringLiteral("airflow");
        request.replace("TOKEN", services.token(name));
        const QByteArray got = exchange(services.port(name), request);
        QVERIFY2(got.startsWith(answer), got.constData());
        QCOMPARE(got.count("HTTP/1.1 "), 1);
        QVERIFY(!got.contains("smuggled"));
        QCOMPARE(stub_paths(services.log), reached);
    }

    // An Upgrade the service answers with 101: from then on the bytes pass both ways as they
    // are, those the client sent right after its request among them, requests without the token
    // too (they are the new protocol's to read).
    void an_upgrade_the_service_accepted_passes_bytes_as_they_are()
    {
        StandInServices services;
        QVERIFY(services.open());
        const QString name = QStringLiteral("mlflow");
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, services.port(name));
        QVERIFY(socket.waitForConnected(10000));
        socket.write("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + services.token(name)
                     + "\r\nConnection: Upgrade\r\nUpgrade: zlv-echo\r\n\r\nfirst line\n");
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += socket.readAll()).contains("echo first line\n"), 20000);
        QVERIFY2(got.startsWith("HTTP/1.1 101"), got.constData());
        socket.write("GET /api/v1/dags/raw HTTP/1.1\r\n");
        QTRY_VERIFY_WITH_TIMEOUT((got += socket.readAll()).contains("echo GET /api/v1/dags/raw HTTP/1.1\r\n"), 20000);
        QCOMPARE(stub_paths(services.log), QStringList{"/echo"});
    }
};

int run_tst_worker_attacks_services(int argc, char **argv)
{
    TstWorkerAttacksServices test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_services.moc"
