// Files moved to and from a real zlv-worker with several chunks on their way at once: every
// byte arrives (checked with Python's hashlib), a client that sends one chunk at a time still
// works, and a chunk that fails in the middle fails the transfer and leaves no partial copy.
#include "serverfixtures.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// The real connection, watched: how many chunks are on their way at once, and one chunk that
// goes wrong on demand (refused by the worker for its offset, or lost on the way).
class WatchedTransport : public APITransport
{
public:
    explicit WatchedTransport(std::shared_ptr<APITransport> real) : _real(std::move(real)) {}

    enum class Fault { None, BadOffset, Lost };
    // The chunk of `type` to spoil (counted from 0), and how; `one_at_a_time` sends as a client
    // that waits for each answer before the next request.
    QString fault_type;
    int fault_at = -1;
    Fault fault = Fault::None;
    bool one_at_a_time = false;
    std::atomic<int> most_at_once{0};

    QJsonObject exchange(const WebsClient &webs_client, const QJsonObject &request) override
    {
        return exchange_with_data(webs_client, request, {}).json;
    }

    Answer exchange_with_data(const WebsClient &webs_client, const QJsonObject &request, const QByteArray &data) override
    {
        const QString type = request.value(QStringLiteral("request_type")).toString();
        const bool chunk = (type == UploadChunkRequest::type() || type == DownloadChunkRequest::type())
                           && !request.value(QStringLiteral("cancel")).toBool();
        std::unique_lock serial(_serial, std::defer_lock);
        if (one_at_a_time)
            serial.lock();
        QJsonObject sent = request;
        if (chunk && type == fault_type && _seen.fetch_add(1) == fault_at) {
            if (fault == Fault::Lost)
                throw ZLVError(QStringLiteral("The connection dropped the chunk."));
            if (fault == Fault::BadOffset)
                sent.insert(QStringLiteral("offset"), qint64(1) << 40);
        }
        if (!chunk)
            return _real->exchange_with_data(webs_client, sent, data);
        const int now = ++_at_once;
        const auto done = qScopeGuard([this] { --_at_once; });
        for (int most = most_at_once; now > most && !most_at_once.compare_exchange_weak(most, now);) {
        }
        return _real->exchange_with_data(webs_client, sent, data);
    }

private:
    std::shared_ptr<APITransport> _real;
    std::mutex _serial;
    std::atomic<int> _seen{0};
    std::atomic<int> _at_once{0};
};

// SHA-256 of a file by Python's hashlib, apart from the client's and the worker's own.
QString python_sha256(const QString &path)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import hashlib, sys\nh = hashlib.sha256()\n"
                                 "with open(sys.argv[1], 'rb') as f:\n"
                                 "    for block in iter(lambda: f.read(1 << 20), b''):\n"
                                 "        h.update(block)\nprint(h.hexdigest())\n"),
                  path});
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return QStringLiteral("<hashlib failed>");
    return QString::fromLatin1(python.readAllStandardOutput().trimmed());
}

// Bytes that differ from chunk to chunk, so a chunk written at another one's place shows.
bool write_varied_file(const QString &path, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 12345;
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 23);
    }
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == size;
}

constexpr qint64 CHUNK = FileTransferManager::CHUNK_BYTES;

} // namespace

class TstWorkerAttacksTransfers : public QObject
{
    Q_OBJECT

    std::unique_ptr<fixtures::WorkerSession> _session;
    std::shared_ptr<WatchedTransport> _watched;

    Worker &worker() { return _session->worker; }
    const WebsClientPtr &client() { return _session->client; }

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(worker().node->webs_port != 0);
    }

    void init()
    {
        _watched = std::make_shared<WatchedTransport>(_session->transport);
        api_manager_glbl().set_transport(_watched);
    }

    void cleanup() { api_manager_glbl().set_transport(_session->transport); }

    void cleanupTestCase() { _session.reset(); }

    void every_byte_arrives_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("one_at_a_time");
        QTest::newRow("upload, chunks and a bit") << true << 9 * CHUNK + 123 << false;
        QTest::newRow("upload, whole chunks") << true << 8 * CHUNK << false;
        QTest::newRow("upload, an older client's chunk after chunk") << true << 5 * CHUNK + 7 << true;
        QTest::newRow("download, chunks and a bit") << false << 9 * CHUNK + 123 << false;
        QTest::newRow("download, whole chunks") << false << 8 * CHUNK << false;
    }

    // Several chunks are on their way at once, and the copy holds the source's bytes in order.
    void every_byte_arrives()
    {
        QFETCH(bool, upload);
        QFETCH(qint64, size);
        QFETCH(bool, one_at_a_time);
        _watched->one_at_a_time = one_at_a_time;
        QTemporaryDir local;
        const QString name = QStringLiteral("moved-%1.bin").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        const QString source = upload ? local.filePath(name) : worker().path(QStringLiteral("out/") + name);
        const QString copy = upload ? worker().path(QStringLiteral("in/") + name) : local.filePath(QStringLiteral("back/") + name);
        QVERIFY(write_varied_file(source, size));

        FileTransferManager transfers(api_manager_glbl());
        QList<qint64> progress;
        const auto note = [&progress](qint64 done, qint64) {
            progress << done;
            return true;
        };
        const OPResult moved = upload ? transfers.upload(client(), source, HOME + QStringLiteral("in/") + name, false, note)
                                      : transfers.download(client(), HOME + QStringLiteral("out/") + name, copy, false, note);
        QVERIFY2(moved.success, qPrintable(moved.full_text()));
        QCOMPARE(python_sha256(copy), python_sha256(source));
        QCOMPARE(QFileInfo(copy).size(), size);
        if (one_at_a_time)
            QCOMPARE(_watched->most_at_once.load(), 1);
        else
            QVERIFY2(_watched->most_at_once > 1, "one chunk at a time");
        // Progress is told in order, once a chunk, to the whole size.
        QCOMPARE(progress.size(), int((size + CHUNK - 1) / CHUNK));
        QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
        QCOMPARE(progress.last(), size);
        if (upload)
            QCOMPARE(QDir(QFileInfo(copy).path()).entryList(QDir::Files | QDir::Hidden).filter(name), QStringList{name});
    }

    void a_failed_chunk_fails_the_transfer_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("at");
        QTest::newRow("upload, a chunk refused") << true << int(WatchedTransport::Fault::BadOffset) << 4;
        QTest::newRow("upload, a chunk lost") << true << int(WatchedTransport::Fault::Lost) << 4;
        QTest::newRow("download, a chunk lost") << false << int(WatchedTransport::Fault::Lost) << 3;
    }

    // The transfer fails with the chunk's reason; the worker keeps no part file of an upload, and
    // a download leaves nothing beside its target; an older copy stays as it was.
    void a_failed_chunk_fails_the_transfer()
    {
        QFETCH(bool, upload);
        QFETCH(int, fault);
        QFETCH(int, at);
        _watched->fault_type = upload ? UploadChunkRequest::type() : DownloadChunkRequest::type();
        _watched->fault = WatchedTransport::Fault(fault);
        _watched->fault_at = at;
        QTemporaryDir local;
        const QString name = upload ? QStringLiteral("failed-up.bin") : QStringLiteral("failed-down.bin");
        const QString source = upload ? local.filePath(name) : worker().path(QStringLiteral("out/") + name);
        QVERIFY(write_varied_file(source, 9 * CHUNK + 5));
        const QString older = upload ? worker().path(QStringLiteral("in/") + name) : local.filePath(QStringLiteral("back/") + name);
        QDir().mkpath(QFileInfo(older).path());
        QFile kept(older);
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("the older copy") > 0);
        kept.close();

        FileTransferManager transfers(api_manager_glbl());
        const OPResult moved = upload ? transfers.upload(client(), source, HOME + QStringLiteral("in/") + name)
                                      : transfers.download(client(), HOME + QStringLiteral("out/") + name, older);
        QVERIFY(!moved.success);
        QVERIFY2(!moved.msg.isEmpty(), qPrintable(moved.full_text()));
        if (fault == int(WatchedTransport::Fault::BadOffset))
            QVERIFY2(moved.full_text().contains(QStringLiteral("out of order")), qPrintable(moved.full_text()));
        QCOMPARE(QDir(QFileInfo(older).path()).entryList(QDir::Files | QDir::Hidden).filter(name), QStringList{name});
        QFile after(older);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), QByteArray("the older copy"));
    }
};

int run_tst_worker_attacks_transfers(int argc, char **argv)
{
    TstWorkerAttacksTransfers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_transfers.moc"
