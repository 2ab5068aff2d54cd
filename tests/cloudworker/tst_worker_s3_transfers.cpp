// Transfers between this computer, a real zlv-worker's files and a bucket on an S3-compatible
// server (s3rver on loopback) reached through that worker, driven through the client's
// FileTransferManager with the requests the Explore page builds: files of several MB in parts,
// folders with nested folders, cancels and refusals. Results are read straight from the server,
// the worker's home and the disk, never through the transfer's own code.
#include "serverfixtures.h"

#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"

#include <QDirIterator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// Where a transfer reads or writes, as a connection of the Explore page names it.
enum class Kind { LOCAL, NODE, S3, S3_OTHER };

// The same size and seed give the same bytes on every run, because QRandomGenerator seeded with a
// fixed number is deterministic. A mismatch found once can therefore be reproduced.
QByteArray random_bytes(qsizetype size, quint32 seed)
{
    // The buffer starts without a fill, so the loop below has to write each index before the array
    // is read.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

// A file of several parts, and a folder of several files with a nested folder (the empty file
// too), by their paths below the folder copied.
const QByteArray BIG = random_bytes((11 << 20) + 123, 1);
// The list has four entries: a.bin is 5242887 bytes, seven past 5 MiB, and BIG above is 11534459.
// The paths carry no leading slash, since they get joined as "dir/" + path. The order matters too:
// existing_target_is_replaced() reads b.txt as FOLDER[1].
const QList<std::pair<QString, QByteArray>> FOLDER{
    {QStringLiteral("a.bin"), random_bytes((5 << 20) + 7, 2)},
    {QStringLiteral("b.txt"), QByteArray("city,amount\nOslo,10\n")},
    {QStringLiteral("nested/c.bin"), random_bytes(300000, 3)},
    {QStringLiteral("nested/deeper/empty.txt"), QByteArray()},
};

// The Explore page's cut: the parent folder of the copied path.
QString parent_of(const QString &path)
{
    // "seed/dir/b.txt" gives "seed/dir", without the closing slash, and a path with no slash at
    // all gives an empty string.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

} // namespace

// The declaration lets a Kind travel in a QVariant, which addColumn and QFETCH need. It has to
// stand at global scope, outside the unnamed namespace that holds the enum.
Q_DECLARE_METATYPE(Kind)

class TstWorkerS3Transfers : public QObject
{
    Q_OBJECT

    std::unique_ptr<fixtures::WorkerSession> _session;
    std::unique_ptr<fixtures::S3Server> _s3;
    // Holds the sources and the targets on this computer's side. The folder goes away with the
    // test object, so no test has to clear its own subfolder.
    QTemporaryDir _local;
    static inline const QString OTHER_BUCKET = QStringLiteral("zlv-other");
    static inline const QString HOME = QStringLiteral("/home/ubuntu/");

    // Only S3_OTHER changes the bucket; any other kind gets the configuration with the bucket the
    // server fixture names.
    std::shared_ptr<S3ConnConf> bucket_conf(Kind kind) const
    {
        auto conf = _s3->conn_conf();
        if (kind == Kind::S3_OTHER)
            conf->s3_bucket = OTHER_BUCKET;
        return conf;
    }

    // Straight to the server, past the worker.
    std::pair<int, QByteArray> http(const QByteArray &verb, const QString &bucket, const QString &key = {},
                                    const QByteArray &body = {}) const
    {
        QNetworkAccessManager network;
        // An empty key leaves the URL at the bucket itself. That form serves two callers: the PUT
        // that creates OTHER_BUCKET, and keys_below(), which appends its query to the bucket name.
        QNetworkRequest request(QUrl(_s3->endpoint() + QLatin1Char('/') + bucket
                                     + (key.isEmpty() ? QString() : QLatin1Char('/') + key)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        // The reply is owned here and declared after the manager, so it is destroyed first. The
        // manager is its parent and would otherwise delete it a second time.
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, verb, body));
        QEventLoop loop;
        // Connecting after the request was sent loses nothing, since the reply reports its end
        // from the event loop, which starts to run one line below.
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Without any HTTP answer the attribute is an invalid QVariant and the status becomes 0,
        // so a server that is down differs from one that refuses.
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    }
    // The keys of a bucket below `prefix`, as the server lists them.
    QStringList keys_below(const QString &bucket, const QString &prefix) const
    {
        // The prefix is matched as plain text, not as a folder: "cancelled-up" also finds keys
        // that merely begin with those letters.
        const auto [status, body] = http("GET", bucket + QStringLiteral("?prefix=") + prefix);
        QStringList keys;
        QXmlStreamReader xml(body);
        while (!xml.atEnd()) {
            // readElementText() moves the reader on to the closing tag, so the loop carries on
            // behind the key just taken.
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("Key"))
                keys << xml.readElementText();
        }
        return keys;
    }

    QString local_root(const QString &name) const { return _local.filePath(name); }
    static QByteArray read_local(const QString &path)
    {
        QFile file(path);
        // The marker text keeps a file that cannot be opened apart from an empty one. Without it,
        // a lost nested/deeper/empty.txt would compare equal to its expected empty content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Puts `bytes` at `path` (below `root`) of a place.
    void seed(Kind kind, const QString &root, const QString &path, const QByteArray &bytes)
    {
        // For a bucket this string is the object's key, for the worker a path starting with HOME,
        // and on this computer a path in the temporary folder. root_of() builds the matching root.
        const QString full = root + QLatin1Char('/') + path;
        switch (kind) {
        case Kind::LOCAL: {
            // QFile creates the file but not the folders above it, so nested paths such as
            // nested/deeper need this first.
            QDir().mkpath(QFileInfo(full).path());
            QFile file(full);
            // A failed check in this helper is recorded and leaves seed() only; the calling test
            // function carries on with its next statement.
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            break;
        }
        case Kind::NODE:
            // put() takes the path below the worker's home, so the prefix is cut:
            // "/home/ubuntu/seed/big.bin" becomes "seed/big.bin". A root that does not start with
            // HOME would be cut in the wrong place.
            _session->worker.put(full.mid(HOME.size()), bytes);
            break;
        case Kind::S3:
        case Kind::S3_OTHER:
            QCOMPARE(http("PUT", bucket_conf(kind)->s3_bucket, full, bytes).first, 200);
            break;
        }
    }
    // What a place holds at `path` below `root`.
    QByteArray fetch(Kind kind, const QString &root, const QString &path) const
    {
        const QString full = root + QLatin1Char('/') + path;
        switch (kind) {
        case Kind::LOCAL:
            return read_local(full);
        case Kind::NODE:
            // Unlike put() in seed(), local_path() is handed the whole path including HOME, and
            // gives the place on this disk where that file lies.
            return read_local(_session->worker.local_path(full));
        default: {
            const auto [status, body] = http("GET", bucket_conf(kind)->s3_bucket, full);
            // A refused read becomes text such as "<missing: HTTP 404>", which matches none of the
            // expected contents. The server's error body is never mistaken for the object.
            return status == 200 ? body : QByteArray("<missing: HTTP ") + QByteArray::number(status) + ">";
        }
        }
    }
    // The folder of a place that a row's sources or targets go into.
    QString root_of(Kind kind, const QString &name) const
    {
        // For the name "seed" this gives a folder in the temporary directory, "/home/ubuntu/seed"
        // or plain "seed". The bucket's form has no leading slash, because it is the beginning of
        // a key.
        switch (kind) {
        case Kind::LOCAL:
            return local_root(name);
        case Kind::NODE:
            return HOME + name;
        default:
            return name;
        }
    }

    // The request of the Explore page for one copied path: a Paste, Upload or Download.
    std::shared_ptr<FileTransferDef> request(Kind from, const QString &source_path, Kind to, const QString &target_dir)
    {
        auto def = std::make_shared<FileTransferDef>();
        // Fills one end of the transfer through the two references. A local end leaves the node as
        // it was, while worker files and buckets both name the worker, since the bucket is reached
        // through it.
        const auto place = [&](Kind kind, ConnConfPtr &conf, std::shared_ptr<CloudNode> &node) {
            if (kind == Kind::LOCAL) {
                conf = std::make_shared<LocalFileConnConf>();
            } else if (kind == Kind::NODE) {
                conf = std::make_shared<NodeFileConnConf>();
                node = _session->worker.node;
            } else {
                conf = bucket_conf(kind);
                node = _session->worker.node;
            }
        };
        place(from, def->source_conn_conf, def->source_node);
        place(to, def->target_conn_conf, def->target_node);
        def->source_path_list = {source_path};
        // The part cut off decides the names at the target. For "seed/dir" the cut is "seed", so
        // the file "seed/dir/nested/c.bin" arrives as "dir/nested/c.bin" below the target folder.
        def->source_path_to_cut = parent_of(source_path);
        def->target_dir_path = target_dir;
        return def;
    }

    // The outcome of one transfer. A refusal while getting ready is in `ready` and leaves `error`
    // empty; a failure or a cancel during the transfer is in `error`. Success therefore needs both
    // checks.
    struct Run
    {
        OPResult ready;
        QString error;
        // Bytes reported so far by source path, summed over the reports, whereas `reports` counts
        // the calls for the same path.
        QHash<QString, qint64> reported;
        QHash<QString, int> reports;
        QStringList targets;
    };
    // Gets ready and transfers; `on_report` runs with each progress report (it may cancel).
    Run run(const std::shared_ptr<FileTransferDef> &def,
            const std::function<void(FileTransferManager &)> &on_report = {})
    {
        Run result;
        // Declared before it is assigned because the progress callback captures it by reference
        // and passes the manager on to `on_report`. The callback may only dereference it once the
        // assignment below is complete.
        std::unique_ptr<FileTransferManager> mgr;
        mgr = std::make_unique<FileTransferManager>(
            def,
            [&](const QString &path, qint64 length) {
                // Each report carries the bytes since the previous one, not a running total, so
                // they are added up. A path seen for the first time starts at 0.
                result.reported[path] += length;
                ++result.reports[path];
                if (on_report)
                    on_report(*mgr);
            },
            api_manager_glbl());
        result.ready = mgr->get_ready();
        // Copied before the early return, so the planned targets are available even when getting
        // ready failed.
        result.targets = mgr->handler.target_path_list;
        if (!result.ready.success)
            return result;
        // Cancelling surfaces here as a ZLVError as well, which is how the cancel tests find
        // CANCELLED_MSG in `error`. Exceptions of other types are not caught.
        try {
            mgr->transfer();
        } catch (const ZLVError &e) {
            result.error = e.message();
        }
        return result;
    }

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(_session->worker.node->webs_port != 0);
        _s3 = std::make_unique<fixtures::S3Server>();
        // A skip in initTestCase() skips all the tests of the class, so none of them has to ask
        // whether the server is there.
        if (!_s3->skip_reason.isEmpty())
            QSKIP(qPrintable(_s3->skip_reason));
        // A PUT without a key creates the bucket, which has to exist before the row that pastes
        // into another bucket.
        QCOMPARE(http("PUT", OTHER_BUCKET).first, 200);
        // The same sources in every place.
        for (Kind kind : {Kind::LOCAL, Kind::NODE, Kind::S3}) {
            // The root is called "seed" in all three places, so a test finds its source from the
            // kind alone.
            const QString root = root_of(kind, QStringLiteral("seed"));
            seed(kind, root, QStringLiteral("big.bin"), BIG);
            for (const auto &[path, bytes] : FOLDER)
                seed(kind, root, QStringLiteral("dir/") + path, bytes);
        }
    }

    void cleanupTestCase()
    {
        // The server goes before the worker session, the same order in which the members would be
        // destroyed.
        _s3.reset();
        _session.reset();
    }

    void file_and_folder_arrive_whole_data()
    {
        QTest::addColumn<Kind>("from");
        QTest::addColumn<Kind>("to");
        // The row names double as target folder names in the test, so they have to stay distinct.
        QTest::newRow("upload from this computer into the bucket") << Kind::LOCAL << Kind::S3;
        QTest::newRow("download from the bucket to this computer") << Kind::S3 << Kind::LOCAL;
        QTest::newRow("paste from the worker's files into the bucket") << Kind::NODE << Kind::S3;
        QTest::newRow("paste from the bucket into the worker's files") << Kind::S3 << Kind::NODE;
        QTest::newRow("paste within the bucket") << Kind::S3 << Kind::S3;
        QTest::newRow("paste into another bucket") << Kind::S3 << Kind::S3_OTHER;
    }

    void file_and_folder_arrive_whole()
    {
        QFETCH(Kind, from);
        QFETCH(Kind, to);
        const QString source = root_of(from, QStringLiteral("seed"));
        // Each row gets a folder of its own, so no row can pass on files left by another. "paste
        // within the bucket" becomes "out-paste-within-the-bucket", which also keeps spaces out of
        // the keys and URLs.
        const QString target = root_of(to, QStringLiteral("out-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        // The bucket's selected folder is its key with the slash.
        const QString target_dir = to == Kind::S3 || to == Kind::S3_OTHER ? target + QLatin1Char('/') : target;

        const Run file = run(request(from, source + QStringLiteral("/big.bin"), to, target_dir));
        QVERIFY2(file.ready.success, qPrintable(file.ready.msg));
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        QVERIFY(fetch(to, target, QStringLiteral("big.bin")) == BIG);
        // The page's percentages move: several reports, adding up to the file.
        const QString listed = source + QStringLiteral("/big.bin");
        // Progress is reported under the source path, not the target. All reports together have to
        // come to exactly 11534459 bytes, so a part counted twice or left out fails here.
        QCOMPARE(file.reported.value(listed), qint64(BIG.size()));
        QVERIFY2(file.reports.value(listed) > 1, qPrintable(QString::number(file.reports.value(listed))));

        const Run folder = run(request(from, source + QStringLiteral("/dir"), to, target_dir));
        QVERIFY2(folder.ready.success, qPrintable(folder.ready.msg));
        QVERIFY2(folder.error.isEmpty(), qPrintable(folder.error));
        // One target for each file, four in all: the nested folders have no entries of their own,
        // and the empty file counts like the others.
        QCOMPARE(folder.targets.size(), FOLDER.size());
        for (const auto &[path, bytes] : FOLDER) {
            const QByteArray got = fetch(to, target, QStringLiteral("dir/") + path);
            QVERIFY2(got == bytes, qPrintable(path + QStringLiteral(": %1 bytes of %2").arg(got.size()).arg(bytes.size())));
        }
    }

    // Cancelled after its first part: the bucket holds nothing under the key, and the upload
    // left nothing beside it.
    void cancelled_upload_leaves_no_object()
    {
        // The callback cancels from within the transfer at the first progress report, so no timing
        // or second thread is involved.
        const Run cancelled = run(request(Kind::LOCAL, local_root(QStringLiteral("seed/big.bin")), Kind::S3,
                                          QStringLiteral("cancelled-up/")),
                                  [](FileTransferManager &mgr) { mgr.cancel(); });
        QVERIFY2(cancelled.ready.success, qPrintable(cancelled.ready.msg));
        QCOMPARE(cancelled.error, FileTransferManager::CANCELLED_MSG);
        // The cancel came once a part was in.
        QVERIFY(cancelled.reported.value(local_root(QStringLiteral("seed/big.bin"))) > 0);
        // Asked of the server directly, so a half-finished object would show up even if the client
        // believed it was gone.
        QCOMPARE(http("GET", _s3->conn_conf()->s3_bucket, QStringLiteral("cancelled-up/big.bin")).first, 404);
        QCOMPARE(keys_below(_s3->conn_conf()->s3_bucket, QStringLiteral("cancelled-up")), QStringList());
    }

    // Cancelled and failed downloads leave no file under the final name, nor a temporary one.
    void cancelled_download_leaves_no_file()
    {
        const QString folder = local_root(QStringLiteral("cancelled-down"));
        const Run cancelled = run(request(Kind::S3, QStringLiteral("seed/big.bin"), Kind::LOCAL, folder),
                                  [](FileTransferManager &mgr) { mgr.cancel(); });
        QVERIFY2(cancelled.ready.success, qPrintable(cancelled.ready.msg));
        QCOMPARE(cancelled.error, FileTransferManager::CANCELLED_MSG);
        QVERIFY(cancelled.reported.value(QStringLiteral("seed/big.bin")) > 0);
        // Hidden files are included so that a temporary file with a leading dot is found too. A
        // folder that was never created yields no entries and passes as well.
        QDirIterator left(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        // next() is called only if there is an entry, because the message may be built even when
        // the check passes.
        QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));

        // Into the worker's files: the worker drops its unfinished copy.
        const Run to_node = run(request(Kind::S3, QStringLiteral("seed/big.bin"), Kind::NODE, HOME + "cancelled-down"),
                                [](FileTransferManager &mgr) { mgr.cancel(); });
        QCOMPARE(to_node.error, FileTransferManager::CANCELLED_MSG);
        // The worker's files lie on this disk, so its home can be searched in the same way as the
        // local folder.
        const QString on_worker = _session->worker.local_path(HOME + "cancelled-down");
        QDirIterator left_on_worker(on_worker, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QVERIFY2(!left_on_worker.hasNext(), qPrintable(left_on_worker.hasNext() ? left_on_worker.next() : QString()));
    }

    // An existing target is replaced whole, as other transfers replace it.
    void existing_target_is_replaced()
    {
        // The old object is much longer than the new 20 bytes, so any remainder of the old content
        // would show in the comparison.
        seed(Kind::S3, QStringLiteral("replace"), QStringLiteral("b.txt"), QByteArray(9000, 'x'));
        const Run up = run(request(Kind::LOCAL, local_root(QStringLiteral("seed/dir/b.txt")), Kind::S3,
                                   QStringLiteral("replace/")));
        QVERIFY2(up.ready.success && up.error.isEmpty(), qPrintable(up.ready.msg + up.error));
        QCOMPARE(fetch(Kind::S3, QStringLiteral("replace"), QStringLiteral("b.txt")), FOLDER[1].second);
        const QString folder = local_root(QStringLiteral("replace"));
        // The other way round: three old bytes have to give way to a download of several MB.
        seed(Kind::LOCAL, folder, QStringLiteral("big.bin"), "old");
        const Run down = run(request(Kind::S3, QStringLiteral("seed/big.bin"), Kind::LOCAL, folder));
        QVERIFY2(down.ready.success && down.error.isEmpty(), qPrintable(down.ready.msg + down.error));
        QVERIFY(read_local(folder + QStringLiteral("/big.bin")) == BIG);
    }

    // The storage service's refusal reaches the user with the bucket and the key.
    void refusals_name_bucket_key_and_reason_data()
    {
        // An empty bucket or access key means that the value of the server's own configuration
        // stays in use.
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("access_key");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("download from no such bucket") << "no-such-bucket" << QString() << false
                                                      << QStringList{"no-such-bucket", "NoSuchBucket"};
        QTest::newRow("upload into no such bucket") << "no-such-bucket" << QString() << true
                                                    << QStringList{"no-such-bucket", "refused.txt", "NoSuchBucket"};
        // This server checks the access key only.
        QTest::newRow("download without the right") << QString() << "NOSUCHKEY" << false
                                                    << QStringList{"zlv-test", "seed/big.bin", "403"};
        QTest::newRow("upload without the right") << QString() << "NOSUCHKEY" << true
                                                  << QStringList{"zlv-test", "refused.txt", "InvalidAccessKeyId"};
        QTest::newRow("download of no such key") << QString() << QString() << false
                                                 << QStringList{"zlv-test", "seed/none.bin", "no key"};
    }

    void refusals_name_bucket_key_and_reason()
    {
        QFETCH(QString, bucket);
        QFETCH(QString, access_key);
        QFETCH(bool, upload);
        QFETCH(QStringList, words);
        // The row's name picks the key: only a name containing "no such key" asks for the object
        // that was never stored. Renaming that row would turn it into an ordinary download.
        const QString key = QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("no such key"))
                                ? QStringLiteral("seed/none.bin")
                                : QStringLiteral("seed/big.bin");
        const QString folder = local_root(QStringLiteral("refused-%1").arg(QTest::currentDataTag()));
        // Written for the download rows too, though only the uploads send it.
        seed(Kind::LOCAL, folder, QStringLiteral("refused.txt"), "a few bytes");
        // An upload with an empty target folder puts the file at the top of the bucket, under the
        // key "refused.txt". The listing at the end of the test looks for that name.
        std::shared_ptr<FileTransferDef> def = upload ? request(Kind::LOCAL, folder + QStringLiteral("/refused.txt"), Kind::S3, QString())
                                                      : request(Kind::S3, key, Kind::LOCAL, folder + QStringLiteral("/down"));
        // The cast is unchecked, so it has to pick the bucket's end: the target of an upload, the
        // source of a download. The opposite end holds a LocalFileConnConf.
        auto conf = std::static_pointer_cast<S3ConnConf>(upload ? def->target_conn_conf : def->source_conn_conf);
        if (!bucket.isEmpty())
            conf->s3_bucket = bucket;
        if (!access_key.isEmpty())
            conf->aws_access_key_id = access_key;
        const Run refused = run(def);
        // A refusal may come while getting ready or only during the transfer; either place will
        // do. If both went well the message is empty and the next check fails.
        const QString message = refused.ready.success ? refused.error : refused.ready.msg;
        QVERIFY2(!message.isEmpty(), "the transfer passed");
        for (const QString &word : words)
            QVERIFY2(message.contains(word), qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("cannot be copied from")), qPrintable(message));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/down/big.bin")));
        QCOMPARE(keys_below(_s3->conn_conf()->s3_bucket, QStringLiteral("refused")), QStringList());
    }

    // A target folder that climbs out of itself names no key of the bucket: nothing is written.
    void climbing_target_is_refused()
    {
        // "in" goes down one level and the two ".." go up two, so the path ends one level above
        // the top of the bucket.
        const Run climbed = run(request(Kind::LOCAL, local_root(QStringLiteral("seed/dir/b.txt")), Kind::S3,
                                        QStringLiteral("in/../../")));
        // The refusal has to come from get_ready(), after which run() returns without calling
        // transfer().
        QVERIFY(!climbed.ready.success);
        QVERIFY2(climbed.ready.msg.contains(QLatin1String("cannot be placed inside the target folder")),
                 qPrintable(climbed.ready.msg));
        // The prefix matches only keys that begin with "b.txt", so the seeded "seed/dir/b.txt"
        // does not disturb the check.
        QCOMPARE(keys_below(_s3->conn_conf()->s3_bucket, QStringLiteral("b.txt")), QStringList());
    }
};

// Starts the tests with a QCoreApplication and no GUI; the event loop in http() needs that
// application object.
QTEST_GUILESS_MAIN(TstWorkerS3Transfers)
#include "tst_worker_s3_transfers.moc"
