// Peers that attack a real zlv-worker through its request socket: strangers without a token
// (huge or fragmented frames before HELLO, silence, a crowd of them, a web page's Origin), and
// token holders whose requests should not starve others (long scripts against heartbeats, a
// peer that never reads its answers) or whose uploads arrive damaged, and a stop request while
// a script runs.
#include "../testsupport/client_transport.h"
#include "../testsupport/real_worker.h"

#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/protocol/worker_protocol.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QWebSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <vector>

#include <signal.h>

namespace wp = worker_protocol;

namespace {

const QByteArray TOKEN = "0123456789abcdef0123456789abcdef";
const QString HOME = QStringLiteral("/home/ubuntu/");
// Waits that end on a condition; the bound only keeps a broken worker from hanging the test.
constexpr int LONG_WAIT_MSEC = 60000;

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject hello(const QByteArray &token)
{
    return {{wp::ID, 0},
            {wp::TYPE, wp::HELLO},
            {wp::BODY, QJsonObject{{wp::PROTOCOL, wp::VERSION}, {wp::TOKEN, QString::fromLatin1(token)}}}};
}

// A websocket peer in this process that speaks the protocol by hand.
class Peer
{
public:
    explicit Peer(quint16 port, const QString &origin = {}) : socket(origin)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            answers.insert(message.value(wp::ID).toInteger(-1), message.value(wp::ANSWER).toObject());
        });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    }

    bool connected() { return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }); }
    bool closed(int msec = LONG_WAIT_MSEC)
    {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, msec);
    }
    // Connects and says HELLO with the worker's token.
    bool introduce()
    {
        if (!connected())
            return false;
        socket.sendTextMessage(compact(hello(TOKEN)));
        return wait(0).value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool();
    }
    qint64 send(const QString &type, const QJsonObject &body, const QByteArray &data = {})
    {
        const qint64 id = _next_id++;
        QJsonObject message{{wp::ID, id}, {wp::TYPE, type}, {wp::BODY, body}};
        if (!data.isEmpty())
            message.insert(wp::BINARY, qint64(data.size()));
        socket.sendTextMessage(compact(message));
        if (!data.isEmpty())
            socket.sendBinaryMessage(data);
        return id;
    }
    QJsonObject wait(qint64 id, int msec = LONG_WAIT_MSEC)
    {
        if (!QTest::qWaitFor([&] { return answers.contains(id); }, msec))
            return {};
        return answers.value(id);
    }

    QWebSocket socket;
    QHash<qint64, QJsonObject> answers;

private:
    qint64 _next_id = 1;
};

// A plain TCP peer that writes the websocket handshake and frames itself, and reads only what it
// is told to.
class RawPeer
{
public:
    explicit RawPeer(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }

    // The status line of the worker's answer to an upgrade request with these extra headers.
    QByteArray upgrade(const QByteArray &extra_headers = {})
    {
        if (!socket.waitForConnected(LONG_WAIT_MSEC))
            return {};
        socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     + extra_headers + "\r\n");
        QByteArray head;
        while (!head.contains("\r\n\r\n") && socket.waitForReadyRead(LONG_WAIT_MSEC))
            head += socket.read(qint64(4096) - head.size());
        return head.left(head.indexOf("\r\n"));
    }
    // A masked text frame (a zero mask: a peer may choose any).
    void send_text(const QJsonObject &message)
    {
        const QByteArray payload = compact(message).toUtf8();
        QByteArray frame;
        frame.append(char(0x81));
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else {
            frame.append(char(0x80 | 126));
            frame.append(char(payload.size() >> 8));
            frame.append(char(payload.size() & 0xff));
        }
        frame.append(QByteArray(4, '\0'));
        socket.write(frame + payload);
    }

    QTcpSocket socket;
};

// Resident memory of a process, in bytes.
qint64 resident_bytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// Alive and not merely waiting to be reaped.
bool process_alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

// A script that notes its process id in started/ and then waits far longer than any test.
void put_long_script(Worker &worker)
{
    worker.put(QStringLiteral("long.sh"), "echo $$ > \"started/$$\"\nexec sleep 600\n");
    QDir(worker.home()).mkpath(QStringLiteral("started"));
}

QList<qint64> started_scripts(const Worker &worker)
{
    QList<qint64> pids;
    for (const QString &name : QDir(QDir(worker.home()).filePath(QStringLiteral("started"))).entryList(QDir::Files))
        pids << name.toLongLong();
    return pids;
}

// Ends the scripts a test started, however the test ends.
struct ScriptsEnder
{
    const Worker &worker;
    ~ScriptsEnder()
    {
        for (const qint64 pid : started_scripts(worker))
            ::kill(pid_t(pid), SIGKILL);
    }
};

} // namespace

class TstWorkerAttacksPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The strangers write into connections the worker drops. Qt ignores the broken pipe
        // only once per process and the test runner's crash handler, installed again for each
        // test class of this program, takes that back.
        ::signal(SIGPIPE, SIG_IGN);
    }

    void init()
    {
        // The client calls a worker offline whose heartbeat takes long; a generous bound, as
        // the faults below are about heartbeats that waited many seconds.
        _transport = std::make_unique<ClientTransport>(20000);
        _transport->transport->set_timeout_msec(HeartBeatRequest().request_type(), 5000);
    }
    void cleanup() { _transport.reset(); }

    void strangers_before_hello_are_dropped_data()
    {
        QTest::addColumn<QString>("attack");
        QTest::addColumn<int>("close_code");
        QTest::newRow("HELLO padded to 64 KB") << "padded" << int(QWebSocketProtocol::CloseCodeTooMuchData);
        QTest::newRow("HELLO of 64 KB in 1 KB frames") << "fragmented" << int(QWebSocketProtocol::CloseCodeTooMuchData);
        QTest::newRow("a 4 MB binary frame") << "binary" << int(QWebSocketProtocol::CloseCodeTooMuchData);
        QTest::newRow("silence") << "silent" << int(QWebSocketProtocol::CloseCodePolicyViolated);
    }

    void strangers_before_hello_are_dropped()
    {
        QFETCH(QString, attack);
        QFETCH(int, close_code);
        Worker worker;
        Peer stranger(worker.node->webs_port);
        QVERIFY(stranger.connected());
        QJsonObject padded = hello(TOKEN);
        QJsonObject body = padded.value(wp::BODY).toObject();
        body.insert(QStringLiteral("padding"), QString(64 * 1024, QLatin1Char('x')));
        padded.insert(wp::BODY, body);
        if (attack == QLatin1String("padded")) {
            stranger.socket.sendTextMessage(compact(padded));
        } else if (attack == QLatin1String("fragmented")) {
            stranger.socket.setOutgoingFrameSize(1024);
            stranger.socket.sendTextMessage(compact(padded));
        } else if (attack == QLatin1String("binary")) {
            stranger.socket.sendBinaryMessage(QByteArray(4 << 20, 'x'));
        }
        // Others are answered meanwhile (the heartbeat's time-out is the client's bound).
        const OPResult beat =
            api_manager_glbl().get_op_result(HeartBeatRequest(), std::make_shared<WebsClient>(worker.node));
        QVERIFY2(beat.success, qPrintable(beat.full_text()));
        // The stranger is closed without an answer; a silent one after a few seconds (the
        // bound is generous: without the fix it was never closed).
        QVERIFY(stranger.closed());
        QCOMPARE(int(stranger.socket.closeCode()), close_code);
        QVERIFY(!stranger.answers.contains(0));
        QVERIFY(api_manager_glbl().get_op_result(HeartBeatRequest(), std::make_shared<WebsClient>(worker.node)).success);
    }

    void a_crowd_of_strangers_is_capped()
    {
        Worker worker;
        // The worker keeps 32 connections that have not said HELLO; each newer one drops the
        // oldest.
        constexpr int crowd = 48;
        std::vector<std::unique_ptr<Peer>> strangers;
        for (int i = 0; i < crowd; ++i) {
            strangers.push_back(std::make_unique<Peer>(worker.node->webs_port));
            QVERIFY(strangers.back()->connected());
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(strangers.begin(), strangers.end(),
                                               [](const auto &peer) {
                                                   return int(peer->socket.closeCode()) == wp::CLOSE_TOO_MANY_WAITING;
                                               }) >= crowd - 32,
                                 LONG_WAIT_MSEC);
        // A client that says HELLO at once gets in.
        const OPResult beat =
            api_manager_glbl().get_op_result(HeartBeatRequest(), std::make_shared<WebsClient>(worker.node));
        QVERIFY2(beat.success, qPrintable(beat.full_text()));
    }

    void browser_origins_are_refused_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("upgraded");
        QTest::newRow("no Origin, as the client") << QByteArray() << true;
        QTest::newRow("a web page") << QByteArray("Origin: http://attacker.example\r\n") << false;
        QTest::newRow("a page of this computer") << QByteArray("Origin: http://127.0.0.1:8080\r\n") << false;
        QTest::newRow("a sandboxed page") << QByteArray("Origin: null\r\n") << false;
    }

    void browser_origins_are_refused()
    {
        QFETCH(QByteArray, headers);
        QFETCH(bool, upgraded);
        Worker worker;
        RawPeer peer(worker.node->webs_port);
        const QByteArray status = peer.upgrade(headers);
        QCOMPARE(status.startsWith("HTTP/1.1 101"), upgraded);
    }

    void the_client_sends_no_origin()
    {
        // A listener in the worker's place keeps what the client's transport writes.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        auto node = std::make_shared<CloudNode>();
        QTemporaryDir dir;
        QFile token(dir.filePath(QStringLiteral("token")));
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.write(TOKEN);
        token.close();
        node->uuid = QStringLiteral("node-1");
        node->token_file = token.fileName();
        node->webs_port = listener.serverPort();
        node->ready = true;
        auto request = QtConcurrent::run([node] {
            return api_manager_glbl().get_op_result(HeartBeatRequest(), std::make_shared<WebsClient>(node));
        });
        QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingConnections(), LONG_WAIT_MSEC);
        QTcpSocket *socket = listener.nextPendingConnection();
        QByteArray head;
        QTRY_VERIFY_WITH_TIMEOUT((head += socket->readAll()).contains("\r\n\r\n"), LONG_WAIT_MSEC);
        QVERIFY2(head.startsWith("GET "), head.constData());
        QVERIFY2(!head.toLower().contains("\r\norigin:"), head.constData());
        socket->abort();
        QTRY_VERIFY_WITH_TIMEOUT(request.isFinished(), LONG_WAIT_MSEC);
        QVERIFY(!request.result().success);
    }

    void heartbeats_are_answered_while_long_scripts_run()
    {
        Worker worker;
        const ScriptsEnder ender{worker};
        put_long_script(worker);
        // More scripts than the worker has threads for long work, from connections of eight.
        const int scripts = QThread::idealThreadCount() + 2;
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < scripts; ++i) {
            if (i % 8 == 0) {
                peers.push_back(std::make_unique<Peer>(worker.node->webs_port));
                QVERIFY(peers.back()->introduce());
            }
            peers.back()->send(QStringLiteral("RUN_SCRIPT"), {{QStringLiteral("script_path"), HOME + "long.sh"}});
        }
        QTRY_VERIFY_WITH_TIMEOUT(started_scripts(worker).size() >= QThread::idealThreadCount(), LONG_WAIT_MSEC);
        const auto client = std::make_shared<WebsClient>(worker.node);
        for (int i = 0; i < 3; ++i) {
            const OPResult beat = api_manager_glbl().get_op_result(HeartBeatRequest(), client);
            QVERIFY2(beat.success, qPrintable(beat.full_text()));
        }
    }

    void sigterm_cancels_a_long_script()
    {
        Worker worker;
        const ScriptsEnder ender{worker};
        put_long_script(worker);
        Peer peer(worker.node->webs_port);
        QVERIFY(peer.introduce());
        peer.send(QStringLiteral("RUN_SCRIPT"), {{QStringLiteral("script_path"), HOME + "long.sh"}});
        QTRY_COMPARE_WITH_TIMEOUT(started_scripts(worker).size(), 1, LONG_WAIT_MSEC);
        const qint64 script = started_scripts(worker).first();
        ::kill(pid_t(worker.process.processId()), SIGTERM);
        // A generous bound: the worker used to wait for the script (ten minutes here).
        const bool stopped = worker.process.waitForFinished(15000);
        QVERIFY(stopped);
        QCOMPARE(worker.process.exitStatus(), QProcess::NormalExit);
        // The script went with it.
        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(script), LONG_WAIT_MSEC);
    }

    void uploads_are_checked_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("intact") << false;
        QTest::newRow("a chunk changed on the way") << true;
    }

    void uploads_are_checked()
    {
        QFETCH(bool, damaged);
        Worker worker;
        worker.put(QStringLiteral("in/data.bin"), "the old file");
        Peer peer(worker.node->webs_port);
        QVERIFY(peer.introduce());
        QByteArray content;
        for (int i = 0; i < 3 * 65536 + 17; ++i)
            content.append(char(i * 7 % 251));
        const QString checksum =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        QByteArray sent = content;
        if (damaged)
            sent[70000] = char(sent[70000] ^ 1);
        const QString transfer_id = QStringLiteral("0123456789abcdef0123456789abcdef");
        QJsonObject answer;
        for (qsizetype offset = 0; offset < sent.size(); offset += 65536) {
            const bool last = offset + 65536 >= sent.size();
            QJsonObject body{{QStringLiteral("path"), HOME + "in/data.bin"},
                             {QStringLiteral("transfer_id"), transfer_id},
                             {QStringLiteral("offset"), offset},
                             {QStringLiteral("last"), last}};
            if (last)
                body.insert(QStringLiteral("sha256"), checksum);
            answer = peer.wait(peer.send(QStringLiteral("UPLOAD_CHUNK"), body, sent.mid(offset, 65536)));
        }
        QCOMPARE(answer.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool(),
                 !damaged);
        QFile target(QDir(worker.home()).filePath(QStringLiteral("in/data.bin")));
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), damaged ? QByteArray("the old file") : content);
        // No part file is left beside it.
        QCOMPARE(QDir(QDir(worker.home()).filePath(QStringLiteral("in"))).entryList(QDir::Files),
                 QStringList{QStringLiteral("data.bin")});
    }

    void a_peer_that_does_not_read_stays_bounded()
    {
        Worker worker;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(i * 13 % 251);
        worker.put(QStringLiteral("big.bin"), block.repeated(16));

        RawPeer reader(worker.node->webs_port);
        QVERIFY(reader.upgrade().startsWith("HTTP/1.1 101"));
        reader.send_text(hello(TOKEN));
        QVERIFY(reader.socket.waitForBytesWritten(LONG_WAIT_MSEC));
        // From here on it reads nothing: what the worker sends stays in its buffers.
        reader.socket.setReadBufferSize(4096);
        const qint64 pid = worker.process.processId();
        const qint64 before = resident_bytes(pid);
        // 600 MB of answers asked for.
        constexpr int requests = 150;
        for (int i = 0; i < requests; ++i)
            reader.send_text({{wp::ID, i + 1},
                              {wp::TYPE, QStringLiteral("DOWNLOAD_CHUNK")},
                              {wp::BODY, QJsonObject{{QStringLiteral("path"), HOME + "big.bin"},
                                                     {QStringLiteral("offset"), (i % 4) * (4 << 20)},
                                                     {QStringLiteral("size"), 4 << 20}}}});
        QVERIFY(reader.socket.waitForBytesWritten(LONG_WAIT_MSEC));
        // Another client's chunk: the worker has dealt with the requests sent before it (it
        // used to run them all first).
        Peer other(worker.node->webs_port);
        QVERIFY(other.introduce());
        const QJsonObject answer = other.wait(other.send(QStringLiteral("DOWNLOAD_CHUNK"),
                                                         {{QStringLiteral("path"), HOME + "big.bin"},
                                                          {QStringLiteral("size"), 4 << 20}}));
        QVERIFY(answer.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool());
        const qint64 grown = resident_bytes(pid) - before;
        qInfo("the worker grew by %lld MB", grown >> 20);
        // Generous: the worker holds a bounded backlog (some tens of MB), not the 600 MB asked.
        QVERIFY2(grown < 250 << 20, qPrintable(QStringLiteral("grew by %1 MB").arg(grown >> 20)));
        // Once the peer reads again, the rest comes.
        reader.socket.setReadBufferSize(0);
        qint64 received = 0;
        QTRY_VERIFY_WITH_TIMEOUT((received += reader.socket.readAll().size()) > qint64(requests) * (4 << 20),
                                 LONG_WAIT_MSEC);
    }

private:
    std::unique_ptr<ClientTransport> _transport;
};

int run_tst_worker_attacks_peers(int argc, char **argv)
{
    TstWorkerAttacksPeers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_peers.moc"
