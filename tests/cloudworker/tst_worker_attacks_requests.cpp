// A real zlv-worker sent requests a client would not send: kinds it does not serve, upload
// chunks without a usable offset, an upload onto a full disk; and a folder read page by page
// while it changes.
#include "serverfixtures.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <sys/mount.h>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// A request of any kind with any body, as a hand-written client sends it.
class RawRequest : public APIRequest
{
public:
    QString kind;
    QJsonObject body;
    QByteArray bytes;

    QString request_type() const override { return kind; }
    QByteArray data() const override { return bytes; }

protected:
    void write_fields(QJsonObject &json) const override
    {
        for (auto it = body.constBegin(); it != body.constEnd(); ++it)
            json.insert(it.key(), it.value());
    }
};

QStringList part_files(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.zlvpart-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

// A small tmpfs, unmounted when it goes.
struct SmallMount
{
    bool mounted = false;
    QString path;
    SmallMount(const QString &where, const char *size) : path(where)
    {
        const QByteArray options = QByteArray("size=") + size;
        mounted = ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallMount()
    {
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
};

} // namespace

class TstWorkerAttacksRequests : public QObject, fixtures::SharedWorkerSession
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(worker().node->webs_port != 0);
    }

    void cleanupTestCase() { _session.reset(); }

    void unknown_kinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a kind of no request") << "MAKE_COFFEE" << "\"MAKE_COFFEE\"";
        QTest::newRow("a kind with line breaks and markup")
            << "X\r\n<b>FAKE</b>\x1b[31m" << "\"X???b?FAKE??b???31m\"";
        QTest::newRow("a long kind") << QString(5000, QLatin1Char('A')) << "\"" + QString(40, QLatin1Char('A')) + "...\"";
    }

    // A kind the worker does not serve is answered as such, named as far as it is printable,
    // whatever slot it names.
    void unknown_kinds()
    {
        QFETCH(QString, kind);
        QFETCH(QString, shown);
        RawRequest request;
        request.kind = kind;
        const OPResult result = api_manager_glbl().get_op_result(request, client());
        QVERIFY(!result.success);
        QCOMPARE(result.full_text(), QStringLiteral("The Cloud Worker does not know the request kind %1.").arg(shown));
    }

    void upload_offsets_data()
    {
        QTest::addColumn<QJsonValue>("offset");
        QTest::newRow("no offset") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("null offset") << QJsonValue(QJsonValue::Null);
        QTest::newRow("offset as text") << QJsonValue(QStringLiteral("zero"));
        QTest::newRow("negative offset") << QJsonValue(-8);
        QTest::newRow("fractional offset") << QJsonValue(0.5);
        QTest::newRow("offset past a part that is not there") << QJsonValue(4096);
    }

    // A chunk without a usable offset is refused and leaves no part file.
    void upload_offsets()
    {
        QFETCH(QJsonValue, offset);
        RawRequest request;
        request.kind = UploadChunkRequest::type();
        request.body = {{"path", HOME + QStringLiteral("up/offsets.bin")},
                        {"transfer_id", QUuid::createUuid().toString(QUuid::Id128)},
                        {"last", false}};
        if (!offset.isUndefined())
            request.body.insert(QStringLiteral("offset"), offset);
        request.bytes = "some bytes";
        const QString folder = worker().path(QStringLiteral("up/x"));
        const OPResult result = api_manager_glbl().get_op_result(request, client());
        QVERIFY(!result.success);
        QVERIFY2(result.full_text().contains(QStringLiteral("offset")) || result.full_text().contains(QStringLiteral("out of order")),
                 qPrintable(result.full_text()));
        QCOMPARE(part_files(QFileInfo(folder).path()), QStringList());
    }

    // An upload onto a full disk says so, and leaves neither the file nor its part.
    void upload_onto_a_full_disk()
    {
        const QString folder = worker().path(QStringLiteral("full/x"));
        SmallMount disk(QFileInfo(folder).path(), "64k");
        if (!disk.mounted)
            QSKIP("A small file system cannot be mounted here (it takes root).");
        UploadChunkRequest request;
        request.path = HOME + QStringLiteral("full/big.bin");
        request.transfer_id = QUuid::createUuid().toString(QUuid::Id128);
        request.offset = 0;
        request.chunk = QByteArray(256 * 1024, 'x');
        const OPResult result = api_manager_glbl().get_op_result(request, client());
        QVERIFY(!result.success);
        QVERIFY2(result.full_text().contains(QStringLiteral("the disk is full")), qPrintable(result.full_text()));
        QCOMPARE(QDir(disk.path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // The explorer reads a folder page by page, sending back the token of each page: the pages
    // are one listing, taken at the first page, even when the folder changes meanwhile.
    void listing_pages_keep_their_listing()
    {
        QStringList expected;
        for (int i = 0; i < 7; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i * 2, 2, 10, QLatin1Char('0'));
            worker().put(QStringLiteral("paged/") + name, "x");
            expected << HOME + QStringLiteral("paged/") + name;
        }
        GetObjectStorageMetaPageRequest request;
        request.conn_conf = std::make_shared<NodeFileConnConf>(HOME);
        request.prefix = HOME + QStringLiteral("paged/");
        request.max_size = 2;
        QStringList keys;
        for (int page = 0;; ++page) {
            const auto answer = api_manager_glbl().get_response(request, client());
            QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
            for (const ObjectStorageMeta &meta : answer->meta_list)
                keys << meta.key;
            // Files come and go between pages; the listing stays as it was.
            worker().put(QStringLiteral("paged/f%1.txt").arg(page * 2 + 1, 2, 10, QLatin1Char('0')), "new");
            QFile::remove(worker().path(QStringLiteral("paged/f%1.txt").arg(12 - page * 2, 2, 10, QLatin1Char('0'))));
            if (!answer->next_token)
                break;
            QVERIFY(page < 10);
            request.starting_token = answer->next_token;
        }
        QCOMPARE(keys, expected);
    }
};

int run_tst_worker_attacks_requests(int argc, char **argv)
{
    TstWorkerAttacksRequests test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_requests.moc"
