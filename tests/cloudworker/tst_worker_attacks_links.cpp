// Another local user plants a link in a shared sticky folder at the name the user writes to: an
// export, a saved worksheet, a download from a real zlv-worker and a saved report or log refuse to
// follow it and leave the file it points to as it was. A link of the user's own, or of the folder's
// owner, is still written through.
#include "../testsupport/other_user.h"
#include "test_files.h"
#include "serverfixtures.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
};

int run_tst_worker_attacks_links(int argc, char **argv)
{
    TstWorkerAttacksLinks test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_links.moc"
