// A bucket on an S3-compatible server (s3rver on loopback) reached through a real zlv-worker:
// listings of nested keys page by page, previews of CSV, Parquet, Excel and CSV parts, a key
// opened as a worksheet, exports written to keys, deletions, and the failures a user meets.
#include "serverfixtures.h"

#include "cloudworker/s3_signature.h"

#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

const QByteArray SALES = "city,amount\nOslo,10\nLima,20\nPune,30\n";

using fixtures::csv_lines;

QStringList keys_of(const QList<ObjectStorageMeta> &list)
{
    QStringList keys;
    for (const ObjectStorageMeta &meta : list)
        keys << meta.key + (meta.is_folder ? QStringLiteral(" (folder)") : QString());
    keys.sort();
    return keys;
}

// A loopback proxy in front of a server that counts the bytes the server sends back, on a thread
// of its own: the requests it passes on are made while the test thread waits.
class CountingProxy : public QThread
{
public:
    explicit CountingProxy(quint16 upstream) : _upstream(upstream)
    {
        start();
        _ready.acquire();
    }
    ~CountingProxy() override
    {
        quit();
        wait();
    }
    quint16 port() const { return _port; }
    qint64 bytes_down() const { return _down; }

protected:
    void run() override
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        _port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *in = server.nextPendingConnection()) {
                auto *out = new QTcpSocket(in);
                out->connectToHost(QHostAddress::LocalHost, _upstream);
                QObject::connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
                QObject::connect(out, &QTcpSocket::readyRead, in, [this, in, out] {
                    const QByteArray bytes = out->readAll();
                    _down += bytes.size();
                    in->write(bytes);
                });
                QObject::connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
                QObject::connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
            }
        });
        _ready.release();
        exec();
    }

private:
    const quint16 _upstream;
    std::atomic<quint16> _port{0};
    std::atomic<qint64> _down{0};
    QSemaphore _ready;
};

} // namespace

class TstWorkerS3 : public QObject
{
    Q_OBJECT

    std::unique_ptr<fixtures::WorkerSession> _session;
    std::unique_ptr<fixtures::S3Server> _s3;

    std::shared_ptr<S3ConnConf> conf(const QStringList &keys = {}) const { return _s3->conn_conf(keys); }

    // Puts an object straight into the server, past the worker.
    bool put(const QString &key, const QByteArray &bytes) const
    {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(_s3->endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        std::unique_ptr<QNetworkReply> reply(network.put(request, bytes));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        return reply->error() == QNetworkReply::NoError;
    }

    // The sales rows in another format, as a file's bytes.
    QByteArray sales_as(const QString &ending) const
    {
        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("s.csv"));
        QFile file(csv);
        file.open(QIODevice::WriteOnly);
        file.write(SALES);
        file.close();
        const QString target = dir.filePath(QStringLiteral("s.") + ending);
        export_frame(*read_local_file(csv), target);
        QFile out(target);
        out.open(QIODevice::ReadOnly);
        return out.readAll();
    }

    std::shared_ptr<GetObjectStorageMetaPageResponse> list(const QString &prefix, int max_size = 1000,
                                                           const std::optional<QString> &token = {})
    {
        GetObjectStorageMetaPageRequest request;
        request.conn_conf = conf();
        request.prefix = prefix;
        request.max_size = max_size;
        request.starting_token = token;
        return api_manager_glbl().get_response(request, _session->client);
    }

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(_session->worker.node->webs_port != 0);
        _s3 = std::make_unique<fixtures::S3Server>();
        if (!_s3->skip_reason.isEmpty())
            return;
        const QList<std::pair<QString, QByteArray>> objects{
            {"top.csv", SALES},
            {"data/sales.csv", SALES},
            {"data/UPPER.CSV", SALES},
            {"data/book.xlsx", sales_as("xlsx")},
            {"data/nested/deep/sales.parquet", sales_as("parquet")},
            {"data/notes.bin", "not data"},
            {"parts/part-00000.part", "city,amount\nOslo,10\nLima,20\n"},
            {"parts/part-00001.part", "city,amount\nPune,30\nRiga,40\n"},
            {"empty/", {}},
            // A folder's marker, as folders made by users have (this s3rver leaves folders two
            // levels down out of a listing unless they have one).
            {"data/nested/", {}},
        };
        for (const auto &[key, bytes] : objects)
            QVERIFY2(put(key, bytes), qPrintable(key));
        for (int i = 0; i < 5; ++i)
            QVERIFY(put(QStringLiteral("many/k%1.csv").arg(i), SALES));
    }

    void init()
    {
        if (_s3 && !_s3->skip_reason.isEmpty()
            && QLatin1String(QTest::currentTestFunction()) != QLatin1String("signature_of_the_published_example"))
            QSKIP(qPrintable(_s3->skip_reason));
    }

    void cleanupTestCase()
    {
        _s3.reset();
        _session.reset();
    }

    // The test server takes any signature, so the signing is checked against the example
    // published with the signature's description (GET of the first 10 bytes of test.txt).
    void signature_of_the_published_example()
    {
        const QByteArray empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        const QByteArray authorization = s3_authorization(
            {"GET", "/test.txt", {},
             {{"host", "examplebucket.s3.amazonaws.com"}, {"range", "bytes=0-9"}, {"x-amz-content-sha256", empty_hash},
              {"x-amz-date", "20130524T000000Z"}},
             empty_hash, QStringLiteral("AKIAIOSFODNN7EXAMPLE"), QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
             QStringLiteral("us-east-1"), "20130524T000000Z"});
        QCOMPARE(authorization, QByteArray("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                                           "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                                           "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"));
    }

    void listing_of_nested_keys_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("top") << "" << QStringList{"data/ (folder)", "empty/ (folder)", "many/ (folder)", "parts/ (folder)", "top.csv"};
        QTest::newRow("folder") << "data/" << QStringList{"data/UPPER.CSV", "data/book.xlsx", "data/nested/ (folder)",
                                                          "data/notes.bin", "data/sales.csv"};
        QTest::newRow("deeper") << "data/nested/" << QStringList{"data/nested/deep/ (folder)"};
        QTest::newRow("empty folder") << "empty/" << QStringList{};
        QTest::newRow("no such folder") << "nowhere/" << QStringList{};
    }

    void listing_of_nested_keys()
    {
        QFETCH(QString, prefix);
        QFETCH(QStringList, keys);
        const auto answer = list(prefix);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        QCOMPARE(keys_of(answer->meta_list).join(' '), keys.join(' '));
        for (const ObjectStorageMeta &meta : answer->meta_list) {
            QCOMPARE(meta.prefix, prefix);
            QVERIFY(meta.key.endsWith(meta.name + (meta.is_folder ? "/" : "")));
        }
        QVERIFY(!answer->next_token);
    }

    // A large folder comes page by page; following the tokens gives every key once.
    void listing_pages()
    {
        QStringList seen;
        std::optional<QString> token;
        int pages = 0;
        do {
            const auto answer = list(QStringLiteral("many/"), 2, token);
            QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
            QVERIFY(answer->meta_list.size() <= 2);
            seen << keys_of(answer->meta_list);
            token = answer->next_token;
            QVERIFY(++pages <= 5);
        } while (token);
        QCOMPARE(pages, 3);
        QCOMPARE(seen, (QStringList{"many/k0.csv", "many/k1.csv", "many/k2.csv", "many/k3.csv", "many/k4.csv"}));
    }

    void preview_keys_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("first");
        QTest::newRow("csv") << QStringList{"data/sales.csv"} << 3 << "Oslo,10";
        QTest::newRow("upper-case ending") << QStringList{"data/UPPER.CSV"} << 3 << "Oslo,10";
        QTest::newRow("excel") << QStringList{"data/book.xlsx"} << 3 << "Oslo,10";
        QTest::newRow("parquet, nested") << QStringList{"data/nested/deep/sales.parquet"} << 3 << "Oslo,10";
        QTest::newRow("one part") << QStringList{"parts/part-00001.part"} << 2 << "Pune,30";
        QTest::newRow("folder of parts") << QStringList{"parts/"} << 4 << "Oslo,10";
    }

    void preview_keys()
    {
        QFETCH(QStringList, keys);
        QFETCH(int, rows);
        QFETCH(QString, first);
        const auto answer = _session->preview(conf(keys));
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        const QStringList lines = csv_lines(answer->csv_str);
        QCOMPARE(lines.size(), rows + 1);
        QCOMPARE(lines.first(), QStringLiteral("city,amount"));
        QCOMPARE(lines[1], first);
        QVERIFY(answer->selection_stats);
        QCOMPARE(answer->selection_stats->sample_rows, rows);
        QVERIFY(answer->selection_stats->total_size_in_bytes > 0);
    }

    // A folder of large keys: the preview reads the first key's first bytes, not every key, and
    // gives its first rows and the size of all.
    void preview_of_a_large_folder_reads_only_its_first_rows()
    {
        constexpr int ROWS = 80000;
        const QByteArray pad(90, 'x');
        QByteArray key_bytes = "id,text\n";
        for (int i = 0; i < ROWS; ++i)
            key_bytes += QByteArray::number(i) + ',' + pad + '\n';
        for (int k = 0; k < 3; ++k)
            QVERIFY(put(QStringLiteral("large/k%1.csv").arg(k), key_bytes));
        CountingProxy proxy(_s3->port);
        auto c = conf({QStringLiteral("large/")});
        c->s3_endpoint_url = QStringLiteral("http://127.0.0.1:%1").arg(proxy.port());
        // What the client's preview sends.
        c->sample_size = 1000;
        c->sampling_method = QStringLiteral("TOP");
        const auto answer = _session->preview(c);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        const QStringList lines = csv_lines(answer->csv_str);
        const QStringList written = QString::fromLatin1(key_bytes).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 1001);
        QCOMPARE(lines, written.mid(0, 1001));
        QVERIFY(answer->selection_stats);
        QCOMPARE(answer->selection_stats->sample_rows, 1000);
        QCOMPARE(answer->selection_stats->total_size_in_bytes, qint64(3 * key_bytes.size()));
        const qint64 total = answer->selection_stats->total_rows;
        QVERIFY2(total > 3 * ROWS * 9 / 10 && total < 3 * ROWS * 11 / 10, qPrintable(QString::number(total)));
        QVERIFY2(proxy.bytes_down() < qint64(key_bytes.size()), qPrintable(QString::number(proxy.bytes_down())));
    }

    // A key opened as a worksheet loads on the worker; the client keeps the worker's sample.
    void open_key_as_worksheet()
    {
        auto settings = std::make_shared<SamplingSettings>();
        settings->sampling_technique = QStringLiteral("Top");
        settings->sample_size_app = 2;
        // Recipes travel without secrets: the worker takes the keys from the defined connection.
        LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
        const auto [uuid, created] = store.create(QStringLiteral("bucket"), conf());
        QVERIFY2(created.success, qPrintable(created.full_text()));
        WorksheetManager wsm(_session->worker.node, settings);
        const OPResult loaded = wsm.load(conf({QStringLiteral("parts/")}));
        QVERIFY(store.delete_conn(uuid).success);
        QVERIFY2(loaded.success, qPrintable(loaded.full_text()));
        QCOMPARE(wsm.ws->df.get()->row_count(), 2);
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), wsm.webs_client);
        QVERIFY(fetched.success && df);
        QCOMPARE(df->row_count(), 4);
        const auto state = api_manager_glbl().get_response(GetWSStateRequest(), wsm.webs_client);
        QVERIFY(state->step_dict_list);
        QVERIFY(QJsonDocument(*state->step_dict_list).toJson().contains("parts/"));
    }

    void export_to_keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("csv") << "out/result.csv";
        QTest::newRow("parquet") << "out/deep/result.parquet";
        QTest::newRow("excel") << "out/result.xlsx";
    }

    // A worksheet's data written to a key reads back the same; deleting the key removes it.
    void export_to_keys()
    {
        QFETCH(QString, key);
        QFile file(_session->worker.path(QStringLiteral("sales.csv")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(SALES);
        file.close();
        auto client = std::make_shared<WebsClient>(_session->worker.node, QStringLiteral("export"));
        RunStepsRequest load;
        load.step_dict_list = steps_to_json({make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                                                                 std::make_shared<NodeFileConnConf>("sales.csv"))}})});
        load.reset_steps = true;
        QVERIFY(api_manager_glbl().get_op_result(load, client).success);
        ExportDataRequest request;
        request.conn_conf = conf({key});
        const OPResult exported = api_manager_glbl().get_op_result(request, client);
        QVERIFY2(exported.success, qPrintable(exported.full_text()));

        const auto answer = _session->preview(conf({key}));
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        QCOMPARE(csv_lines(answer->csv_str), csv_lines(QString::fromUtf8(SALES)));

        DeleteKeysRequest remove;
        remove.conn_conf = conf();
        remove.keys = {key};
        QVERIFY(api_manager_glbl().get_op_result(remove, _session->client).success);
        QVERIFY(!keys_of(list(key.section('/', 0, -2) + '/')->meta_list).contains(key));
    }

    // A folder goes with its keys only when asked; the bucket itself never.
    void delete_folders()
    {
        CreateFolderRequest folder;
        folder.conn_conf = conf();
        folder.full_path = QStringLiteral("gone/sub");
        QVERIFY(api_manager_glbl().get_op_result(folder, _session->client).success);
        QVERIFY(put(QStringLiteral("gone/sub/a.csv"), SALES));
        QCOMPARE(keys_of(list(QStringLiteral("gone/"))->meta_list), QStringList{"gone/sub/ (folder)"});

        DeleteKeysRequest remove;
        remove.conn_conf = conf();
        remove.keys = {QStringLiteral("gone/sub/")};
        const OPResult refused = api_manager_glbl().get_op_result(remove, _session->client);
        QVERIFY(!refused.success);
        QVERIFY2(refused.msg.contains(QStringLiteral("not empty")), qPrintable(refused.msg));
        remove.delete_sub_keys = true;
        QVERIFY(api_manager_glbl().get_op_result(remove, _session->client).success);
        QCOMPARE(keys_of(list(QStringLiteral("gone/"))->meta_list), QStringList{});

        remove.keys = {QString()};
        QVERIFY(!api_manager_glbl().get_op_result(remove, _session->client).success);
        QVERIFY(!list(QString())->meta_list.isEmpty());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("message");
        QTest::newRow("no such bucket") << "bucket" << "NoSuchBucket";
        QTest::newRow("no such key") << "key" << "NoSuchKey";
        QTest::newRow("not a data file") << "txt" << "is not a file the Cloud Worker reads";
        QTest::newRow("folder without data") << "empty" << "holds no data files";
        QTest::newRow("no key") << "nokey" << "Please choose a key";
        QTest::newRow("endpoint not http") << "endpoint" << "is not an http or https address";
        QTest::newRow("server down") << "down" << "could not be reached";
    }

    // Failures say what went wrong, and never show the secret key.
    void failures()
    {
        QFETCH(QString, what);
        QFETCH(QString, message);
        auto c = conf({QStringLiteral("data/sales.csv")});
        c->aws_secret_access_key = QStringLiteral("Very-Secret-9");
        if (what == QLatin1String("bucket"))
            c->s3_bucket = QStringLiteral("no-such-bucket");
        if (what == QLatin1String("key"))
            c->s3_keys = {QStringLiteral("data/none.csv")};
        if (what == QLatin1String("txt"))
            c->s3_keys = {QStringLiteral("data/notes.bin")};
        if (what == QLatin1String("empty"))
            c->s3_keys = {QStringLiteral("empty/")};
        if (what == QLatin1String("nokey"))
            c->s3_keys = {};
        if (what == QLatin1String("endpoint"))
            c->s3_endpoint_url = QStringLiteral("ftp://127.0.0.1/");
        if (what == QLatin1String("down"))
            c->s3_endpoint_url = QStringLiteral("http://127.0.0.1:%1").arg(fixtures::free_port());
        const auto answer = _session->preview(c);
        QVERIFY(!answer->op_result.success);
        QVERIFY2(answer->op_result.full_text().contains(message), qPrintable(answer->op_result.full_text()));
        QVERIFY(!answer->op_result.full_text().contains(QStringLiteral("Very-Secret-9")));
    }
};

QTEST_GUILESS_MAIN(TstWorkerS3)
#include "tst_worker_s3.moc"
