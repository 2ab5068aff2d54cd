// A real zlv-worker attacked from outside its token: another local user's planted temporary
// folders, bucket keys that climb out of their bucket, a temporary folder that fills up during an
// Excel export, and a web service's token in view of other users.
#include "serverfixtures.h"
#include "recipe_steps.h"
#include "test_files.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
// This bucket is made by a raw PUT in keys_stay_in_their_bucket and is not the one the test's
// connections use, so an "../zlv-other/..." key has a real target to reach.
const QString OTHER_BUCKET = QStringLiteral("zlv-other");
// These exact bytes are compared again after each refused action, so a deleted, emptied or
// rewritten object shows up.
const QByteArray SECRET_ROWS = "name,salary\nAda,9000\n";

// Restarts the worker with TMPDIR pointing at `temp`.
bool restart_with_temp(Worker &worker, const QString &temp)
{
    // A process takes its environment when it starts, so the running worker has to go before
    // TMPDIR changes.
    worker.stop();
    QProcessEnvironment environment = worker.process.processEnvironment();
    // An empty QProcess environment means "inherit the parent's". Inserting TMPDIR into it
    // directly would start the worker with TMPDIR as its only variable and no PATH, so the system
    // environment is copied first.
    if (environment.isEmpty())
        environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temp);
    worker.process.setProcessEnvironment(environment);
    return worker.start();
}

// A small tmpfs, unmounted when it goes.
struct SmallMount
{
    // The destructor's body runs before members are destroyed, so the mount is gone by the time
    // QTemporaryDir removes the folder.
    QTemporaryDir dir;
    bool mounted = false;
    explicit SmallMount(const char *size)
    {
        const QByteArray options = QByteArray("size=") + size;
        // Mounting needs privileges. A failure is only recorded in `mounted`, so the test can skip
        // instead of failing.
        mounted = ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallMount()
    {
        // MNT_DETACH takes the mount out of the tree at once, even while a process still has files
        // open on it. A plain unmount would report it as busy.
        if (mounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
};

} // namespace

// Runs each scenario against a real worker and then inspects the disk or the S3 server directly,
// so a result reported by the worker is not taken at its word. Most tests share the one worker in
// _session, and those that move its temporary folder move it back at the end. The token test
// starts a worker of its own. Qt Test runs the slots in the order they are declared, which matters
// for _s3: keys_stay_in_their_bucket starts that server and dotted_key_names_are_kept reuses it.
class TstWorkerAttacks : public QObject
{
    Q_OBJECT

    std::unique_ptr<fixtures::WorkerSession> _session;
    // Null until the first row of keys_stay_in_their_bucket. It stays set even when the server
    // could not start, and skip_reason then says why.
    std::unique_ptr<fixtures::S3Server> _s3;

    // Dereferences _s3 unchecked, so call it only once the server exists. Requests that carry
    // their key in a field of their own, such as delete and create folder, leave `keys` empty.
    std::shared_ptr<S3ConnConf> bucket_conf(const QStringList &keys = {}) const { return _s3->conn_conf(keys); }

    // Straight to the server, past the worker: status and body.
    std::pair<int, QByteArray> s3_request(const QByteArray &method, const QString &path, const QByteArray &body = {}) const
    {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(_s3->endpoint() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        // The caller owns the reply. It is declared after `network`, so it is destroyed first,
        // while its manager still exists.
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
        // The reply finishes through the event loop, so connecting after sending misses nothing,
        // and the local loop turns the call into a blocking one.
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Without an HTTP answer the status attribute is an invalid QVariant and becomes 0, which
        // matches neither the 200 nor the 404 the tests expect.
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    }

    // QVERIFY2 returns from this helper only. After a mismatch the calling test is marked as
    // failed but goes on, so its later checks on the server still run.
    void expect_refused(const OPResult &result, const QString &text) const
    {
        QVERIFY2(!result.success, qPrintable(result.full_text()));
        QVERIFY2(result.full_text().contains(text), qPrintable(result.full_text()));
    }

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        // A failure here stops the run before any test, since every client of the shared worker is
        // made from this node.
        QVERIFY(_session->worker.node->webs_port != 0);
    }

    void cleanupTestCase()
    {
        _s3.reset();
        _session.reset();
    }

    // An empty owner stands for the user running the test. In the link row the link itself belongs
    // to that user and only its target is nobody's, so checking the link's owner alone would not
    // be enough to turn it down.
    void planted_temporary_folders_are_not_used_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("as_link");
        QTest::newRow("another user's folder") << "nobody" << 0755 << false;
        QTest::newRow("another user's closed folder") << "nobody" << 0700 << false;
        QTest::newRow("own folder others may write") << "" << 0777 << false;
        QTest::newRow("own folder others may enter") << "" << 0755 << false;
        QTest::newRow("link to another user's folder") << "nobody" << 0777 << true;
    }

    // Another local user who makes the temporary folder's name first must never get the
    // worker's job folders and scripts: a Python step runs all the same, and nothing lands in
    // the planted folders.
    void planted_temporary_folders_are_not_used()
    {
        QFETCH(QString, owner);
        QFETCH(int, mode);
        QFETCH(bool, as_link);
        // Rows without an owner keep these ids, so their chown changes nothing and needs no root.
        // Those rows therefore run for ordinary users too.
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (!owner.isEmpty()) {
            if (::geteuid() != 0)
                QSKIP("Only root can give a folder to another user.");
            const passwd *user = ::getpwnam(qPrintable(owner));
            QVERIFY(user);
            uid = user->pw_uid;
            gid = user->pw_gid;
        }
        QTemporaryDir temp;
        // Link targets live outside `temp`, so the later scan of `temp` meets only the links.
        QTemporaryDir elsewhere;
        // Both the one shared name of old and this user's own name.
        QStringList planted;
        for (const QString &name : {QStringLiteral("zelvorant"), QStringLiteral("zelvorant-%1").arg(::geteuid())}) {
            QString folder = temp.filePath(name);
            if (as_link) {
                const QString target = elsewhere.filePath(name);
                QVERIFY(QDir().mkpath(target));
                QVERIFY(QFile::link(target, folder));
                // From here on `folder` is the real directory, so the owner, the mode and the
                // final emptiness check apply to the target and not to the link.
                folder = target;
            } else {
                QVERIFY(QDir().mkpath(folder));
            }
            const QByteArray native = QFile::encodeName(folder);
            QCOMPARE(::chown(native.constData(), uid, gid), 0);
            // mkpath is subject to the umask, so the mode is set explicitly. Otherwise a 0777 row
            // could quietly test 0755.
            QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);
            planted << folder;
        }

        Worker &worker = _session->worker;
        // The restart comes after planting, so the folders are already there when the worker first
        // looks at its temporary folder.
        QVERIFY(restart_with_temp(worker, temp.path()));
        worker.put(QStringLiteral("ids.csv"), "id\n1\n2\n");
        const auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("tmp"));
        const StepPtr python = make_step(
            StepType::RUN_CODE,
            {{StepParam::CODE_BLOCK, Step::encode_code_block("def double(df):\n    df['twice'] = df['id'] * 2\n    return df\n")},
             {StepParam::CODE_BLOCK_IS_ENCODED, true}});
        const OPResult ran = api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("ids.csv")), python}), client);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY(fetched.success && df);
        // Row 1 is the second row: id 2 doubled gives 4, which proves the Python code really ran.
        QCOMPARE(df->cell_text(1, df->column_index(QStringLiteral("twice"))), QStringLiteral("4"));

        for (const QString &folder : std::as_const(planted))
            QVERIFY2(entries_under(folder).isEmpty(), qPrintable(entries_under(folder).join(QLatin1Char('\n'))));
        // What the worker made itself is its user's and closed to others.
        bool made_any = false;
        const QFileInfoList made = QDir(temp.path()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : made) {
            // Planted folders are recognised by path, but in the link row `planted` holds the
            // targets in `elsewhere`. The links in `temp` would not match, hence the second
            // condition.
            if (planted.contains(entry.absoluteFilePath()) || entry.isSymLink())
                continue;
            const QStringList own = entries_under(entry.absoluteFilePath()) << entry.absoluteFilePath();
            for (const QString &path : own) {
                struct stat st;
                // lstat looks at the entry itself, so a link inside the folder is judged by its
                // own owner and not by its target's.
                QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
                QCOMPARE(st.st_uid, ::geteuid());
                // Only the top folder has to be closed: without entry there, others cannot reach
                // what is inside, whatever its mode. The mask 077 keeps the group and other bits,
                // so 0700 gives 0 and 0755 gives 055.
                if (path == entry.absoluteFilePath())
                    QVERIFY2(S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0, qPrintable(path));
            }
            made_any = true;
        }
        // Had the worker made no folder here, the loop above would have checked nothing and
        // passed.
        QVERIFY(made_any);
        // The planted folders go back to this user, or the temporary folder cannot be removed.
        for (const QString &folder : std::as_const(planted))
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), ::geteuid(), ::getegid()), 0);
        // The shared worker outlives `temp`, which is deleted when this function returns.
        QVERIFY(restart_with_temp(worker, QDir::tempPath()));
    }

    void keys_stay_in_their_bucket_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("key");
        const QString other = QStringLiteral("../%1/private/data.csv").arg(OTHER_BUCKET);
        QTest::newRow("read another bucket") << "preview" << other;
        QTest::newRow("delete in another bucket") << "delete" << other;
        QTest::newRow("overwrite in another bucket") << "export" << other;
        QTest::newRow("folder in another bucket") << "folder" << QStringLiteral("../%1/private/made").arg(OTHER_BUCKET);
        // The first ".." only cancels "data"; the second one leaves the bucket.
        QTest::newRow("climb from a folder") << "preview" << QStringLiteral("data/../../%1/private/data.csv").arg(OTHER_BUCKET);
        // This key never leaves its bucket, yet it is refused as well: resolving it would write to
        // data/written.csv, a different key from the one given.
        QTest::newRow("dot part") << "export" << QStringLiteral("data/./written.csv");
        QTest::newRow("new bucket") << "export" << QStringLiteral("../zlv-made/x.csv");
    }

    // Keys are the bucket's own: "." and ".." parts are refused with a clear error, and nothing
    // of another bucket is read, changed or made.
    void keys_stay_in_their_bucket()
    {
        QFETCH(QString, action);
        QFETCH(QString, key);
        // The first row starts the server and fills it once. If it cannot start, the object is
        // kept, so later rows skip without trying again.
        if (!_s3) {
            _s3 = std::make_unique<fixtures::S3Server>();
            if (_s3->skip_reason.isEmpty()) {
                QCOMPARE(s3_request("PUT", QLatin1Char('/') + OTHER_BUCKET).first, 200);
                QCOMPARE(s3_request("PUT", QStringLiteral("/%1/data/rows.csv").arg(fixtures::S3Server::BUCKET),
                                    "city,amount\nOslo,10\n").first, 200);
            }
        }
        if (!_s3->skip_reason.isEmpty())
            QSKIP(qPrintable(_s3->skip_reason));
        // Written anew for every row, so one row's damage cannot carry over into the next.
        QCOMPARE(s3_request("PUT", QStringLiteral("/%1/private/data.csv").arg(OTHER_BUCKET), SECRET_ROWS).first, 200);
        const QString other_listing = QStringLiteral("/%1?list-type=2").arg(OTHER_BUCKET);
        // Taken after the PUT above, because an S3 listing carries modification times. Taken
        // earlier, it would differ from the final listing even if the worker did nothing.
        const QByteArray listed_before = s3_request("GET", other_listing).second;
        // Without this, two identical error replies would count as an unchanged bucket.
        QVERIFY(listed_before.contains("private/data.csv"));

        OPResult result;
        if (action == QLatin1String("preview")) {
            result = _session->preview(bucket_conf({key}))->op_result;
        } else if (action == QLatin1String("delete")) {
            DeleteKeysRequest remove;
            remove.conn_conf = bucket_conf();
            remove.keys = {key};
            result = api_manager_glbl().get_op_result(remove, _session->client);
        } else if (action == QLatin1String("folder")) {
            CreateFolderRequest folder;
            folder.conn_conf = bucket_conf();
            folder.full_path = key;
            result = api_manager_glbl().get_op_result(folder, _session->client);
        } else {
            // An export needs data to write, so a small table is loaded first. The refusal can
            // then only come from the key and not from an empty client.
            const auto client = std::make_shared<WebsClient>(_session->worker.node, QStringLiteral("s3"));
            _session->worker.put(QStringLiteral("rows.csv"), "city,amount\nLima,20\n");
            QVERIFY(api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("rows.csv"))}), client).success);
            ExportDataRequest request;
            request.conn_conf = bucket_conf({key});
            result = api_manager_glbl().get_op_result(request, client);
        }
        // The wording is checked for all four actions, so a failure for some other reason, such as
        // a connection error, does not pass as a refusal.
        expect_refused(result, QStringLiteral("may not hold \".\" or \"..\""));

        const auto [status, body] = s3_request("GET", QStringLiteral("/%1/private/data.csv").arg(OTHER_BUCKET));
        QCOMPARE(status, 200);
        QCOMPARE(body, SECRET_ROWS);
        // Compares the whole listing, so a new folder or a rewritten object shows even though
        // data.csv still reads the same.
        QCOMPARE(s3_request("GET", other_listing).second, listed_before);
        QCOMPARE(s3_request("GET", QStringLiteral("/zlv-made?list-type=2")).first, 404);
        // "data/./written.csv" could end up at either of two keys, depending on how the dot is
        // resolved, so both must be absent.
        QCOMPARE(s3_request("GET", QStringLiteral("/%1/written.csv").arg(fixtures::S3Server::BUCKET)).first, 404);
        QCOMPARE(s3_request("GET", QStringLiteral("/%1/data/written.csv").arg(fixtures::S3Server::BUCKET)).first, 404);
    }

    // Dots inside a part are a key's own: the object lands under exactly that key.
    void dotted_key_names_are_kept()
    {
        if (!_s3)
            QSKIP("keys_stay_in_their_bucket starts the server");
        if (!_s3->skip_reason.isEmpty())
            QSKIP(qPrintable(_s3->skip_reason));
        // Neither part is exactly "." or "..", though one starts with a dot and the other holds
        // runs of two and three. A check that searched the whole key for ".." would wrongly refuse
        // it.
        const QString key = QStringLiteral(".hidden/...x..csv");
        const auto client = std::make_shared<WebsClient>(_session->worker.node, QStringLiteral("s3"));
        _session->worker.put(QStringLiteral("rows.csv"), "city,amount\nLima,20\n");
        QVERIFY(api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("rows.csv"))}), client).success);
        ExportDataRequest request;
        request.conn_conf = bucket_conf({key});
        const OPResult exported = api_manager_glbl().get_op_result(request, client);
        QVERIFY2(exported.success, qPrintable(exported.full_text()));
        const QByteArray listing =
            s3_request("GET", QStringLiteral("/%1?list-type=2&prefix=.hidden/").arg(fixtures::S3Server::BUCKET)).second;
        // Matching the complete Key element catches a key that was shortened or rewritten on its
        // way to the server.
        QVERIFY2(listing.contains("<Key>.hidden/...x..csv</Key>"), listing.constData());
    }

    void full_temporary_folder_fails_the_excel_export_data()
    {
        QTest::addColumn<bool>("old_file");
        QTest::newRow("over an old file") << true;
        QTest::newRow("new file") << false;
    }

    // Excel files are staged in the temporary folder: when it fills up, the export fails and the
    // folder holds what it held before, instead of a cut-short workbook reported as written.
    void full_temporary_folder_fails_the_excel_export()
    {
        QFETCH(bool, old_file);
        SmallMount small("1m");
        if (!small.mounted)
            QSKIP("A small file system cannot be mounted here (root only).");
        Worker &worker = _session->worker;
        QVERIFY(restart_with_temp(worker, small.dir.path()));
        const QByteArray old_bytes = "the workbook of last week";
        const QString target = worker.path(QStringLiteral("out/big.xlsx"));
        // Clears what an earlier row left, so the "new file" row really starts without a target.
        QFile::remove(target);
        if (old_file)
            QVERIFY(write_all(target, old_bytes));
        worker.put(QStringLiteral("one.csv"), "a\n1\n");
        const auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("xl"));
        // The query makes its own rows and does not use one.csv. 200000 hashes of 32 hex digits
        // are 6.4 MB of text, and as each digit carries 4 bits, even ideal compression leaves
        // about 3.2 MB. A zipped workbook therefore cannot fit into the 1 MB mount.
        const StepPtr rows = make_step(
            StepType::NODE_RUN_SQL,
            {{StepParam::CODE_BLOCK, Step::encode_code_block(QStringLiteral(
                                         "SELECT i AS id, md5(i::VARCHAR) AS h FROM range(200000) t(i)"))},
             {StepParam::CODE_BLOCK_IS_ENCODED, true},
             {StepParam::TABLE_NAME, QStringLiteral("df")}});
        const OPResult ran = api_manager_glbl().get_op_result(run_steps({load_step(QStringLiteral("one.csv")), rows}), client);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));

        ExportDataRequest request;
        request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("out/big.xlsx"));
        const OPResult exported = api_manager_glbl().get_op_result(request, client);
        QVERIFY2(!exported.success, qPrintable(exported.full_text()));
        // The error has to name the file that was not written, not just say that the disk is full.
        QVERIFY2(exported.full_text().contains(QStringLiteral("big.xlsx")), qPrintable(exported.full_text()));
        if (old_file)
            QCOMPARE(read_all(target), old_bytes);
        // Hidden files are listed too, so a partial file left under a dotted name next to the
        // target is also noticed.
        const QStringList left = QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left, old_file ? QStringList{QStringLiteral("big.xlsx")} : QStringList{});
        // The worker leaves the small mount before `small` goes out of scope and unmounts it.
        worker.stop();
        QVERIFY(restart_with_temp(worker, QDir::tempPath()));
    }

    // Jupyter's token never shows in the command line other users see, and its log (which
    // prints the address with the token) is the worker's user's alone.
    void service_token_stays_private()
    {
        QTemporaryDir bin;
        const QString record = bin.filePath(QStringLiteral("launch.json"));
        const QString fake = bin.filePath(QStringLiteral("jupyter-lab"));
        // Stands in for Jupyter. It prints the address with the token to stderr and records its
        // arguments and JUPYTER_TOKEN, and only then listens, so both are done before the port
        // answers. The slice [7:] drops "--port=", leaving "8888" from "--port=8888". Accepting
        // and closing connections is enough for a caller that only tests whether the port is open.
        QVERIFY(write_all(fake, "#!/usr/bin/env python3\n"
                                "import json, os, socket, sys, time\n"
                                "port = int([a for a in sys.argv if a.startswith('--port=')][0][7:])\n"
                                "sys.stderr.write('serving at http://127.0.0.1:%d/?token=%s\\n' % "
                                "(port, os.environ.get('JUPYTER_TOKEN', '')))\n"
                                "sys.stderr.flush()\n"
                                "with open('" + QFile::encodeName(record) + "', 'w') as f:\n"
                                "    json.dump({'argv': sys.argv, 'token': os.environ.get('JUPYTER_TOKEN')}, f)\n"
                                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                "s.bind(('127.0.0.1', port)); s.listen(5)\n"
                                "while True:\n"
                                "    c, _ = s.accept(); c.close()\n"));
        QVERIFY(QFile::setPermissions(fake, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // A separate worker, given the folder with the fake program; the shared one is left alone.
        Worker worker("0123456789abcdef0123456789abcdef", bin.path());
        worker.node->instance_id = QStringLiteral("svc");
        worker.node->region = std::make_shared<LocalRegion>();
        // A log of an earlier run, readable by everyone.
        const QString log = QDir(worker.home()).filePath(QStringLiteral(".jupyter_lab.log"));
        QVERIFY(write_all(log, "old\n"));
        // A mode passed when opening a file applies only if the file is created. Starting from an
        // existing 0644 log shows that its permissions are actually tightened.
        QVERIFY(QFile::setPermissions(log, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                               | QFileDevice::ReadOther));
        TCPTunnelManager tunnels(false);
        const auto [port, options] = tunnels.get_or_start_known_service(QStringLiteral("jupyter_lab"), worker.node, true, true);
        QVERIFY(port > 0);
        const QString token = options.value(QStringLiteral("token")).toString();
        // Every string contains the empty string, so an empty token would make the log check below
        // meaningless.
        QVERIFY(!token.isEmpty());

        // The script writes its record in its own time, and opening it for writing first leaves an
        // empty file, so the wait is for content and not for existence. A new QFileInfo on each
        // try avoids a cached size.
        QTRY_VERIFY(QFileInfo(record).size() > 0);
        const QJsonObject launched = QJsonDocument::fromJson(read_all(record)).object();
        // Turning all arguments into one JSON text lets a single search cover every one of them,
        // including a token embedded in a longer option.
        const QString argv = QJsonDocument(launched.value(QStringLiteral("argv")).toArray()).toJson();
        QVERIFY2(!argv.contains(token), qPrintable(argv));
        // The service must still receive the same token the caller was given, here through its
        // environment.
        QCOMPARE(launched.value(QStringLiteral("token")).toString(), token);

        // Once the token is in the log, the mode checked next is that of a file which really holds
        // it.
        QTRY_VERIFY(read_all(log).contains(token.toUtf8()));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(log).constData(), &st), 0);
        // st_mode also holds the file type, so only the permission bits are compared.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        worker.process.terminate();
        QVERIFY(worker.process.waitForFinished(10000));
    }
};

// Creates no QCoreApplication, so the caller must already have one: the network requests and event
// loops depend on it. The result is 0 when all tests pass.
int run_tst_worker_attacks(int argc, char **argv)
{
    TstWorkerAttacks test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks.moc"
