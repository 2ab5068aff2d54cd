// Another local user plants a link in a shared sticky folder at the name the user writes to: an
// export, a saved worksheet, a download from a real zlv-worker and a saved report or log refuse to
// follow it and leave the file it points to as it was. A link of the user's own, or of the folder's
// owner, is still written through. A link planted at the name of a folder that a download or a
// copy makes below the folder the user chose is refused too, whatever the files come from.
#include "../testsupport/other_user.h"
#include "test_files.h"
#include "serverfixtures.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
const QByteArray ORIGINAL = "# the user's start-up file\nexport PATH=/usr/bin\n";

DataFrame::Ptr small_frame()
{
    DataFrameBuilder b;
    const int k = b.add_column(QStringLiteral("k"), DType::Int64);
    b.append_int(k, 7);
    return b.build();
}

} // namespace

class TstWorkerAttacksLinks : public QObject
{
    Q_OBJECT

    std::unique_ptr<OtherUser> _other;
    std::unique_ptr<fixtures::WorkerSession> _session;
    std::unique_ptr<fixtures::S3Server> _s3;

    // Straight to the server, past the worker: the status.
    int s3_put(const QString &key, const QByteArray &body) const
    {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(_s3->endpoint() + QLatin1Char('/') + fixtures::S3Server::BUCKET + QLatin1Char('/') + key));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        std::unique_ptr<QNetworkReply> reply(network.put(request, body));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

private slots:
    void initTestCase()
    {
        _other = std::make_unique<OtherUser>();
        if (!_other->available())
            QSKIP(qPrintable(_other->why_not()));
        _session = std::make_unique<fixtures::WorkerSession>();
    }
    void cleanupTestCase()
    {
        _s3.reset();
        _session.reset();
        _other.reset();
    }

    void a_planted_link_is_not_followed_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("planter");
        QTest::addColumn<bool>("refused");
        for (const char *road : {"csv export", "excel export", "worksheet save", "download", "saved report"}) {
            QTest::addRow("%s, another user's link", road) << road << "other" << true;
            QTest::addRow("%s, own link", road) << road << "own" << false;
        }
        QTest::addRow("csv export, link of the folder's owner") << "csv export" << "folder owner" << false;
    }
    void a_planted_link_is_not_followed()
    {
        QFETCH(QString, road);
        QFETCH(QString, planter);
        QFETCH(bool, refused);
        const struct passwd *pw = ::getpwnam(qPrintable(_other->name()));
        QVERIFY(pw);

        // The file the link points to, in a folder of the user's own.
        QTemporaryDir own;
        QVERIFY(own.isValid());
        const QString victim = own.filePath(QStringLiteral("profile"));
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ORIGINAL) == ORIGINAL.size());
        }
        // A shared folder as /tmp is: sticky, anyone may write.
        QTemporaryDir shared(QStringLiteral("/tmp/zlv-shared-XXXXXX"));
        QVERIFY(shared.isValid());
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
        if (planter == QLatin1String("folder owner"))
            QVERIFY(::chown(QFile::encodeName(shared.path()).constData(), pw->pw_uid, pw->pw_gid) == 0);

        const QString suffix = road == QLatin1String("excel export")     ? QStringLiteral(".xlsx")
                               : road == QLatin1String("worksheet save") ? QString::fromLatin1(CoreDef::APP_FILE_TYPE)
                                                                          : QStringLiteral(".csv");
        const QString link = shared.filePath(QStringLiteral("report") + suffix);
        if (planter == QLatin1String("own")) {
            QVERIFY(QFile::link(victim, link));
        } else {
            const OtherUser::Run planted = _other->run(QStringLiteral("ln"), {QStringLiteral("-s"), victim, link});
            QVERIFY2(planted.exit_code == 0, planted.err.constData());
        }
        struct stat link_st;
        QVERIFY(::lstat(QFile::encodeName(link).constData(), &link_st) == 0 && S_ISLNK(link_st.st_mode));
        QCOMPARE(link_st.st_uid == pw->pw_uid, planter != QLatin1String("own"));

        QString error;
        if (road == QLatin1String("download")) {
            QFile file(_session->worker.path(QStringLiteral("out/report.csv")));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("k\n7\n") == 4);
            file.close();
            FileTransferManager transfers(api_manager_glbl());
            const OPResult copied = transfers.download(_session->client, HOME + QStringLiteral("out/report.csv"), link);
            if (!copied.success)
                error = copied.full_text();
        } else if (road == QLatin1String("saved report")) {
            // As the pages save logs, reports and charts.
            CheckedSaveFile file(link);
            if (!file.open(QIODevice::WriteOnly) || file.write("k\n7\n") != 4 || !file.commit())
                error = file.errorString();
        } else {
            try {
                if (road == QLatin1String("worksheet save")) {
                    Worksheet ws;
                    ws.df = small_frame();
                    write_worksheet_file(link, ws, {});
                } else {
                    export_frame(*small_frame(), link);
                }
            } catch (const ZLVError &e) {
                error = e.message();
            }
        }

        // The link stays a link either way.
        QVERIFY(QFileInfo(link).isSymLink());
        if (refused) {
            QVERIFY2(error.contains(link), qPrintable(error));
            QCOMPARE(read_all(victim), ORIGINAL);
            // Nothing was written beside the file the link points to.
            QCOMPARE(QDir(own.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("profile")});
        } else {
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY(read_all(victim) != ORIGINAL);
            if (suffix == QLatin1String(".csv"))
                QVERIFY2(read_all(victim).startsWith("k"), read_all(victim).constData());
        }
    }

    void a_planted_link_in_a_targets_folder_is_not_followed_data()
    {
        QTest::addColumn<QString>("road");
        for (const char *road : {"worker folder download", "bucket folder download", "local folder copy", "worker file downloads"})
            QTest::newRow(road) << road;
    }
    // The user copies a folder "data" into a shared folder where another user linked "data" to a
    // private folder of the user's: nothing is made or replaced in the private folder, and the
    // error names the link.
    void a_planted_link_in_a_targets_folder_is_not_followed()
    {
        QFETCH(QString, road);
        const QByteArray copied = "k\n7\n";
        QTemporaryDir own;
        QVERIFY(own.isValid());
        const QString victim = own.filePath(QStringLiteral("profile"));
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(ORIGINAL) == ORIGINAL.size());
        }
        QTemporaryDir shared(QStringLiteral("/tmp/zlv-shared-XXXXXX"));
        QVERIFY(shared.isValid());
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
        const QString link = shared.filePath(QStringLiteral("data"));
        const OtherUser::Run planted = _other->run(QStringLiteral("ln"), {QStringLiteral("-s"), own.path(), link});
        QVERIFY2(planted.exit_code == 0, planted.err.constData());

        // The folder "data" with a file of the private folder's name and a new one.
        auto def = std::make_shared<FileTransferDef>();
        def->target_conn_conf = std::make_shared<LocalFileConnConf>();
        def->target_dir_path = shared.path();
        QTemporaryDir sources;
        if (road == QLatin1String("local folder copy")) {
            QVERIFY(QDir(sources.path()).mkpath(QStringLiteral("data")));
            for (const QString &name : {QStringLiteral("profile"), QStringLiteral("new.csv")}) {
                QFile file(sources.filePath(QStringLiteral("data/") + name));
                QVERIFY(file.open(QIODevice::WriteOnly) && file.write(copied) == copied.size());
            }
            def->source_conn_conf = std::make_shared<LocalFileConnConf>();
            def->source_path_list = {sources.filePath(QStringLiteral("data"))};
            def->source_path_to_cut = sources.path();
        } else if (road == QLatin1String("bucket folder download")) {
            if (!_s3)
                _s3 = std::make_unique<fixtures::S3Server>();
            if (!_s3->skip_reason.isEmpty())
                QSKIP(qPrintable(_s3->skip_reason));
            QCOMPARE(s3_put(QStringLiteral("data/profile"), copied), 200);
            QCOMPARE(s3_put(QStringLiteral("data/new.csv"), copied), 200);
            def->source_conn_conf = _s3->conn_conf();
            def->source_node = _session->worker.node;
            def->source_path_list = {QStringLiteral("data")};
        } else {
            _session->worker.put(QStringLiteral("out/data/profile"), copied);
            _session->worker.put(QStringLiteral("out/data/new.csv"), copied);
            def->source_conn_conf = std::make_shared<NodeFileConnConf>();
            def->source_node = _session->worker.node;
            def->source_path_list = {HOME + QStringLiteral("out/data")};
            def->source_path_to_cut = HOME + QStringLiteral("out");
        }

        QString error;
        if (road == QLatin1String("worker file downloads")) {
            // As models and reports come down: files of a worker folder below a chosen one.
            try {
                download_files(api_manager_glbl(), {HOME + QStringLiteral("out/data/profile"), HOME + QStringLiteral("out/data/new.csv")},
                               shared.path(), HOME + QStringLiteral("out/"), false, false, _session->client);
            } catch (const ZLVError &e) {
                error = e.message();
            }
        } else {
            FileTransferManager transfers(def, {}, api_manager_glbl());
            const OPResult ready = transfers.get_ready();
            QVERIFY2(ready.success, qPrintable(ready.full_text()));
            QCOMPARE(transfers.handler.target_path_list.size(), qsizetype(2));
            try {
                transfers.transfer();
            } catch (const ZLVError &e) {
                error = e.message();
            }
        }

        QVERIFY2(error.contains(QStringLiteral("\"%1\" is a link").arg(link)), qPrintable(error));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(read_all(victim), ORIGINAL);
        QCOMPARE(QDir(own.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("profile")});
    }
    // Another user made the folder "data" in the shared folder and placed a set-user-id file of
    // theirs at a name the user's copy replaces: the copy is the user's file and lends that mode
    // nothing, so it runs as no one but its caller.
    void a_file_another_user_placed_lends_the_copy_no_mode()
    {
        QTemporaryDir shared(QStringLiteral("/tmp/zlv-shared-XXXXXX"));
        QVERIFY(shared.isValid());
        QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
        const QString placed = shared.filePath(QStringLiteral("data/tool"));
        const OtherUser::Run made = _other->run(
            QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("mkdir -m 0777 '%1' && echo old > '%2' && chmod 04777 '%2'")
                                                             .arg(shared.filePath(QStringLiteral("data")), placed)});
        QVERIFY2(made.exit_code == 0, made.err.constData());
        QTemporaryDir sources;
        QVERIFY(QDir(sources.path()).mkpath(QStringLiteral("data")));
        write_file(sources, QStringLiteral("data/tool"), "#!/bin/sh\nid\n");
        auto def = std::make_shared<FileTransferDef>();
        def->source_conn_conf = std::make_shared<LocalFileConnConf>();
        def->target_conn_conf = std::make_shared<LocalFileConnConf>();
        def->source_path_list = {sources.filePath(QStringLiteral("data"))};
        def->source_path_to_cut = sources.path();
        def->target_dir_path = shared.path();
        FileTransferManager transfers(def, {}, api_manager_glbl());
        QVERIFY(transfers.get_ready().success);
        transfers.transfer();
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(placed).constData(), &st) == 0);
        QCOMPARE(st.st_uid, ::geteuid());
        QCOMPARE(st.st_mode & (S_ISUID | S_ISGID | S_IWOTH), mode_t(0));
        QCOMPARE(read_all(placed), QByteArray("#!/bin/sh\nid\n"));
    }
};

int run_tst_worker_attacks_links(int argc, char **argv)
{
    TstWorkerAttacksLinks test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_links.moc"
