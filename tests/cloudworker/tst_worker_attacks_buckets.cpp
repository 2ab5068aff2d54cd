// A real zlv-worker against an S3 server that ignores ranges and lists its keys as empty, and a
// peer that sends a part larger than a part may be: the worker reads only as far as a range
// goes, never asks for a whole object, and refuses the part before it reaches the server. What
// the server sent and saw is counted on the server's side.
#include "serverfixtures.h"

#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QtConcurrent>

namespace {

constexpr qint64 MIB = 1 << 20;
const QString BUCKET = QStringLiteral("zlv-blind");

// Byte `i` of every object: a pattern whose period fits no power of two.
char pattern_byte(qint64 i)
{
    return char((i * 131 + i / 4099) & 0xff);
}

QByteArray pattern(qint64 offset, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = pattern_byte(offset + i);
    return bytes;
}

// An S3 server on loopback that answers every GET of an object with the whole object (200,
// whatever Range asks), streamed as the reader takes it, and lists every key with size 0. It
// counts the bytes each answer handed to the connection.
class RangeBlindS3 : public QTcpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QByteArray range; // the Range header, if any
        qint64 sent = 0;  // body bytes handed to the connection
    };
    QHash<QByteArray, qint64> objects; // key -> size
    QHash<QByteArray, QByteArray> bodies; // keys whose bytes are these, not the pattern
    QHash<QByteArray, qint64> cut_after; // keys whose answer stops after so many bytes, closed
    QList<Request> requests;

    RangeBlindS3()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                auto *head = new QByteArray;
                connect(socket, &QObject::destroyed, [head] { delete head; });
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
                    if (head->endsWith("\r\n\r\n")) {
                        socket->readAll(); // a body, unread
                        return;
                    }
                    *head += socket->readAll();
                    if (const qsizetype end = head->indexOf("\r\n\r\n"); end >= 0) {
                        head->truncate(end + 4);
                        _answer(socket, *head);
                    }
                });
            }
        });
    }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    std::shared_ptr<S3ConnConf> conf() const
    {
        auto conf = std::make_shared<S3ConnConf>();
        conf->s3_bucket = BUCKET;
        conf->s3_endpoint_url = endpoint();
        conf->aws_access_key_id = QStringLiteral("AKIDBLIND");
        conf->aws_secret_access_key = QStringLiteral("blind-secret");
        return conf;
    }
    QList<Request> of(const QByteArray &method, const QByteArray &key) const
    {
        QList<Request> found;
        for (const Request &request : requests) {
            if (request.method == method && request.path.split('?').value(0) == "/" + BUCKET.toUtf8() + "/" + key)
                found << request;
        }
        return found;
    }

private:
    void _answer(QTcpSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        Request request{first.value(0), first.value(1), {}, 0};
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("range:"))
                request.range = line.mid(6).trimmed();
        }
        const qsizetype index = requests.size();
        requests << request;
        const QByteArray bucket_path = "/" + BUCKET.toUtf8();
        const QByteArray path = request.path.split('?').value(0);
        const QByteArray key = path.startsWith(bucket_path + "/") ? path.mid(bucket_path.size() + 1) : QByteArray();
        if (request.method == "GET" && path == bucket_path) {
            const QByteArray prefix =
                QUrlQuery(QString::fromUtf8(request.path.mid(request.path.indexOf('?') + 1))).queryItemValue(QStringLiteral("prefix"), QUrl::FullyDecoded).toUtf8();
            QByteArray xml = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>";
            for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
                if (it.key().startsWith(prefix))
                    xml += "<Contents><Key>" + it.key() + "</Key><Size>0</Size></Contents>";
            }
            xml += "</ListBucketResult>";
            _reply(socket, "200 OK", xml);
            return;
        }
        if (!objects.contains(key) || (request.method != "GET" && request.method != "HEAD")) {
            _reply(socket, "404 Not Found", request.method == "HEAD" ? QByteArray() : "<Error><Code>NoSuchKey</Code></Error>");
            return;
        }
        const qint64 size = objects.value(key);
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size)
                      + "\r\nETag: \"blind\"\r\nConnection: close\r\n\r\n");
        if (request.method == "HEAD") {
            socket->disconnectFromHost();
            return;
        }
        // The body goes as the reader takes it, a little ahead.
        auto *offset = new qint64(0);
        connect(socket, &QObject::destroyed, [offset] { delete offset; });
        const QByteArray body = bodies.value(key);
        const qint64 end = cut_after.value(key, size);
        const auto pump = [socket, offset, end, body] {
            while (*offset < end && socket->bytesToWrite() < MIB) {
                const qint64 piece = std::min<qint64>(256 * 1024, end - *offset);
                socket->write(body.isNull() ? pattern(*offset, piece) : body.mid(*offset, piece));
                *offset += piece;
            }
            if (*offset >= end && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, [this, index, pump](qint64 written) {
            requests[index].sent += written;
            pump();
        });
        pump();
    }
    void _reply(QTcpSocket *socket, const QByteArray &status, const QByteArray &body)
    {
        socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size())
                      + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }
};

// Runs `work` on another thread: a request blocks its caller, and the server answers on this one.
template <typename Work>
auto beside_server(Work work)
{
    QFuture<decltype(work())> future = QtConcurrent::run(work);
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 180000))
        qFatal("the request did not end");
    return future.result();
}

} // namespace

class TstWorkerAttacksBuckets : public QObject, fixtures::SharedWorkerSession
{
    Q_OBJECT

    std::unique_ptr<RangeBlindS3> _s3;

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(worker().node->webs_port != 0);
    }

    void init()
    {
        _s3 = std::make_unique<RangeBlindS3>();
        _s3->objects.insert("big.bin", 96 * MIB);
    }

    void cleanup() { _s3.reset(); }

    void cleanupTestCase() { _session.reset(); }

    void a_range_read_takes_only_its_bytes_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("size");
        // What comes back: the size asked, or what one part holds for a read of no size.
        QTest::addColumn<qint64>("returned");
        QTest::newRow("the first MiB") << qint64(0) << MIB << MIB;
        QTest::newRow("a MiB further on") << 40 * MIB << MIB << MIB;
        QTest::newRow("no size") << qint64(0) << qint64(0) << 16 * MIB;
    }

    void a_range_read_takes_only_its_bytes()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, size);
        QFETCH(qint64, returned);
        S3ReadRangeRequest request;
        request.conn_conf = _s3->conf();
        request.key = QStringLiteral("big.bin");
        request.offset = offset;
        request.size = size;
        const auto answer = beside_server([&] { return api_manager_glbl().get_response(request, client()); });
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        QCOMPARE(answer->total_size, 96 * MIB);
        QCOMPARE(answer->chunk.size(), returned);
        QVERIFY(answer->chunk == pattern(offset, returned));
        const QList<RangeBlindS3::Request> gets = _s3->of("GET", "big.bin");
        QCOMPARE(gets.size(), 1);
        QVERIFY2(!gets.first().range.isEmpty(), "the object was asked for whole");
        // The read stopped at the range's end: the rest of the object was never taken (what
        // sockets buffer on the way aside).
        QVERIFY2(gets.first().sent < offset + returned + 20 * MIB,
                 qPrintable(QStringLiteral("%1 MiB sent").arg(gets.first().sent / MIB)));
    }

    void a_key_listed_as_empty_is_copied_in_ranges()
    {
        _s3->objects.insert("dir/small.bin", 3 * MIB + 5);
        QTemporaryDir local;
        auto def = std::make_shared<FileTransferDef>();
        def->source_conn_conf = _s3->conf();
        def->source_node = worker().node;
        def->target_conn_conf = std::make_shared<LocalFileConnConf>();
        def->source_path_list = {QStringLiteral("dir")};
        def->target_dir_path = local.path();
        FileTransferManager transfer(def, [](const QString &, qint64) {}, api_manager_glbl());
        const OPResult ready = beside_server([&] { return transfer.get_ready(); });
        QVERIFY2(ready.success, qPrintable(ready.full_text()));
        const QString failure = beside_server([&] {
            try {
                transfer.transfer();
            } catch (const ZLVError &e) {
                return e.message();
            }
            return QString();
        });
        QCOMPARE(failure, QString());
        QFile copy(local.filePath(QStringLiteral("dir/small.bin")));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == pattern(0, 3 * MIB + 5));
        const QList<RangeBlindS3::Request> gets = _s3->of("GET", "dir/small.bin");
        QVERIFY(!gets.isEmpty());
        for (const RangeBlindS3::Request &get : gets)
            QVERIFY2(!get.range.isEmpty(), "the object was asked for whole");
    }

    // The connection drops halfway through a key's answer: the worker says so, for the read of
    // a whole key (a preview of rows from anywhere) and for the first bytes (the first rows),
    // instead of previewing the half it got as the key.
    void an_answer_cut_short_is_not_taken_for_the_key_data()
    {
        QTest::addColumn<QString>("sampling");
        QTest::newRow("the whole key") << QStringLiteral("RANDOM");
        QTest::newRow("its first bytes") << QStringLiteral("TOP");
    }

    void an_answer_cut_short_is_not_taken_for_the_key()
    {
        QFETCH(QString, sampling);
        QByteArray csv = "id,name\n";
        for (int i = 0; i < 20000; ++i)
            csv += QByteArray::number(i) + ",name" + QByteArray::number(i) + "\n";
        _s3->objects.insert("cut.csv", csv.size());
        _s3->bodies.insert("cut.csv", csv);
        _s3->cut_after.insert("cut.csv", csv.indexOf('\n', csv.size() / 2) + 1); // whole rows, half of them
        auto conf = _s3->conf();
        conf->s3_keys = {QStringLiteral("cut.csv")};
        conf->sampling_method = sampling;
        conf->sample_size = 100;
        const auto answer = beside_server([&] { return _session->preview(conf); });
        QVERIFY2(!answer->op_result.success, qPrintable(answer->csv_str.left(200)));
        QVERIFY2(answer->op_result.full_text().contains(QLatin1String("broke off")), qPrintable(answer->op_result.full_text()));
        QVERIFY2(answer->op_result.full_text().contains(QLatin1String("cut.csv")), qPrintable(answer->op_result.full_text()));
        QVERIFY(!_s3->of("GET", "cut.csv").isEmpty());
    }

    void a_part_beyond_its_size_is_refused_data()
    {
        QTest::addColumn<QString>("upload_id");
        QTest::newRow("a part of an upload") << QStringLiteral("upload-1");
        QTest::newRow("a whole small object") << QString();
    }

    void a_part_beyond_its_size_is_refused()
    {
        QFETCH(QString, upload_id);
        S3WritePartRequest request;
        request.conn_conf = _s3->conf();
        request.key = QStringLiteral("out.bin");
        request.upload_id = upload_id;
        request.part_number = 1;
        request.chunk = QByteArray(16 * MIB + 1, 'p');
        const auto answer = beside_server([&] { return api_manager_glbl().get_response(request, client()); });
        QVERIFY(!answer->op_result.success);
        QCOMPARE(answer->op_result.msg, QStringLiteral("A part of an upload to a bucket holds at most 16 MB."));
        QCOMPARE(_s3->of("PUT", "out.bin").size(), 0);
        // The worker goes on with the next request (on a new connection: a request sent before
        // the client saw the refused one close fails with it).
        request.chunk = QByteArray(MIB, 'p');
        request.upload_id.clear();
        QVERIFY(QTest::qWaitFor([&] {
            const auto next = beside_server([&] { return api_manager_glbl().get_response(request, client()); });
            return !APIManager::is_webs_error(next->op_result);
        }, 30000));
        QCOMPARE(_s3->of("PUT", "out.bin").size(), 1);
    }
};

int run_tst_worker_attacks_buckets(int argc, char **argv)
{
    TstWorkerAttacksBuckets test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_buckets.moc"
