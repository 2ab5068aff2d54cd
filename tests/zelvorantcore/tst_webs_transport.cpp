// The client's websocket transport against a worker that sends more than it announced or more
// text than an answer may hold: the request fails with the memory message while the bytes
// arrive, the client holds no more than a little of them, gives that back, and its next request
// goes through. The client runs in a child process under an address-space limit; the scripted
// worker in this one.
#include "../testsupport/client_transport.h"
#include "../testsupport/scripted_worker.h"

#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr qint64 MIB = 1 << 20;

// A figure of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
qint64 status_bytes(const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

qint64 address_space()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// Run as `--client <port>`: three requests to the worker on that port under an address-space
// limit (the second is the one it answers wrongly); prints what came of them.
int client_child(char **argv)
{
    int app_argc = 1;
    QCoreApplication app(app_argc, argv);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = rlim_t(address_space() + 1500 * MIB);
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    // As the client starts.
    OSHelper::keep_freed_buffers();
    QTemporaryFile token;
    if (!token.open())
        return 2;
    token.write("scripted");
    token.close();
    auto node = std::make_shared<CloudNode>();
    node->name = QStringLiteral("scripted");
    node->webs_host = QStringLiteral("127.0.0.1");
    node->webs_port = quint16(QByteArray(argv[2]).toUInt());
    node->token_file = token.fileName();
    node->ready = true;
    const auto client = std::make_shared<WebsClient>(node, QStringLiteral("1"));
    ClientTransport transport(30000);
    const auto ask = [&] {
        const OPResult result = api_manager_glbl().get_op_result(GetDFRequest(), client);
        return QJsonObject{{QStringLiteral("success"), result.success},
                           {QStringLiteral("msg"), result.msg},
                           {QStringLiteral("code"), result.error_code}};
    };
    QJsonObject record{{QStringLiteral("first"), ask()}};
    const qint64 before = status_bytes("VmRSS");
    // The peak of resident memory starts again from here.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    const bool peak_reset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    clear.close();
    record.insert(QStringLiteral("refused"), ask());
    record.insert(QStringLiteral("peak_growth"), peak_reset ? status_bytes("VmHWM") - before : qint64(-1));
    record.insert(QStringLiteral("next"), ask());
    record.insert(QStringLiteral("held_after"), status_bytes("VmRSS") - before);
    std::fputs(QJsonDocument(record).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

} // namespace

class TstWebsTransport : public QObject
{
    Q_OBJECT

private slots:
    void oversized_answers_fail_for_memory_as_they_arrive_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("frames");
        // Resident memory the client may take on the way; -1: not checked.
        QTest::addColumn<qint64>("most_growth");
        QTest::newRow("data beyond its announcement") << "data" << qint64(0) << 24 * MIB;
        QTest::newRow("text beyond what an answer holds") << "text" << qint64(0) << 24 * MIB;
        QTest::newRow("text beyond what an answer holds, in small frames") << "text" << 512 * 1024LL << qint64(-1);
    }

    void oversized_answers_fail_for_memory_as_they_arrive()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, frames);
        QFETCH(qint64, most_growth);
        ScriptedWorker worker;
        worker.answer = [&](int number, qint64 id) {
            if (number != 2)
                return ScriptedWorker::Reply{{ScriptedWorker::answer_text(id)}};
            if (kind == QLatin1String("data"))
                return ScriptedWorker::Reply{{ScriptedWorker::answer_text(id, {}, {{QStringLiteral("binary"), 100}}),
                                              QByteArray(48 * MIB, 'd')},
                                             frames};
            return ScriptedWorker::Reply{
                {ScriptedWorker::answer_text(id, {{QStringLiteral("padding"), QString(72 * MIB, QLatin1Char('t'))}})},
                frames};
        };
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--client"), QString::number(worker.port())});
        QVERIFY(child.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 120000));
        QCOMPARE(child.exitCode(), 0);
        const QJsonObject record = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
        const QByteArray shown = QJsonDocument(record).toJson(QJsonDocument::Compact);
        QVERIFY2(record.value(QStringLiteral("first")).toObject().value(QStringLiteral("success")).toBool(), shown);
        const QJsonObject refused = record.value(QStringLiteral("refused")).toObject();
        QCOMPARE(refused.value(QStringLiteral("msg")).toString(),
                 QStringLiteral("There is not enough memory on this computer for so many rows."));
        QCOMPARE(refused.value(QStringLiteral("code")).toInt(), APIManager::NO_MEMORY_ERROR_CODE);
        QVERIFY2(record.value(QStringLiteral("next")).toObject().value(QStringLiteral("success")).toBool(), shown);
        QCOMPARE(worker.requests, 3);
        const qint64 growth = record.value(QStringLiteral("peak_growth")).toInteger();
        if (most_growth > 0 && growth >= 0)
            QVERIFY2(growth < most_growth, shown);
        QVERIFY2(record.value(QStringLiteral("held_after")).toInteger() < 8 * MIB, shown);
    }
};

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--client") == 0)
        return client_child(argv);
    QCoreApplication app(argc, argv);
    TstWebsTransport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webs_transport.moc"
