// A real zlv-worker given SQL that reaches for files outside its home: the engine's SQL steps
// reading, copying to and attaching files, and SQLite queries attaching databases or vacuuming
// into copies.
#include "serverfixtures.h"
#include "recipe_steps.h"
#include "test_files.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// The tests join this straight to a relative name such as left.csv and add no separator of their
// own.
const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// A path inside a SQL string literal.
QString in_literal(const QString &path)
{
    // A lone quote would end the literal early, so /tmp/it's becomes /tmp/it''s. Without this, an
    // odd temporary path would give a syntax error instead of the answer under test.
    return QString(path).replace(QLatin1Char('\''), QStringLiteral("''"));
}

} // namespace

// One worker session, started in initTestCase, serves every row. Engine SQL goes through the
// global API manager as a step, SQLite queries through the session's preview. Both tables mix
// refused rows with allowed ones, so a worker that refused everything would fail too.
class TstWorkerAttacksSql : public QObject, fixtures::SharedWorkerSession
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        // When a check in initTestCase fails, Qt Test runs none of the test functions.
        QVERIFY(worker().node->webs_port != 0);
        worker().put(QStringLiteral("left.csv"), "id,city\n1,Lima\n2,Oslo\n");
        // The allowed engine row looks for Ada from this file in row 0, column 1.
        worker().put(QStringLiteral("inside.csv"), "id,name\n7,Ada\n");
        // A SQLite database in the home, made by Qt's driver in this process.
        const QString name = QStringLiteral("seed-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            // The inner block destroys both the database handle and the query before
            // removeDatabase, which needs the connection to be out of use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(worker().path(QStringLiteral("db/music.db")));
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec(QStringLiteral("CREATE TABLE artists (id INTEGER, name TEXT)")));
            QVERIFY(query.exec(QStringLiteral("INSERT INTO artists VALUES (1, 'Ada')")));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    void cleanupTestCase() { _session.reset(); }

    void engine_sql_stays_in_the_home_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("allowed");
        // %1: a folder outside the home, %2: the home as this computer names it.
        QTest::newRow("read a file outside") << "SELECT * FROM read_csv('%1/secret.csv')" << false;
        QTest::newRow("read the system's users") << "SELECT * FROM read_csv('/etc/passwd')" << false;
        // This path begins with the home's own path, so comparing prefixes without resolving the
        // dots would let it through.
        QTest::newRow("climb out of the home") << "SELECT * FROM read_csv('%2/../secret.csv')" << false;
        QTest::newRow("copy to a file outside") << "COPY (SELECT 1 AS a) TO '%1/made.csv'" << false;
        QTest::newRow("attach a database outside") << "ATTACH '%1/made.db' AS outside_db" << false;
        QTest::newRow("read a file in the home") << "SELECT * FROM read_csv('%2/inside.csv')" << true;
    }

    // The engine's SQL reaches the home's files and no others: reading, writing and attaching
    // anything else is refused with a clear message, and nothing is made outside.
    void engine_sql_stays_in_the_home()
    {
        QFETCH(QString, sql);
        QFETCH(bool, allowed);
        // Each row gets a new folder, so the listing at the end shows only what this row's SQL
        // made.
        QTemporaryDir outside;
        QVERIFY(write_all(outside.filePath(QStringLiteral("secret.csv")), "name,password\nAda,hunter2\n"));
        // With links resolved, the parent taken from this path is the folder that %2/.. reaches.
        // The secret file is therefore really there, and a refusal can't come from a missing file.
        const QString home = QDir(worker().home()).canonicalPath();
        // Beside the home, where a climb out of it leads.
        QVERIFY(write_all(QFileInfo(home).path() + QStringLiteral("/secret.csv"), "name,password\nAda,hunter2\n"));
        // Chained arg() calls would fill the lowest marker present, so a row holding only %2 would
        // get the outside path. Replacing by name leaves an absent marker alone.
        const QString text = QString(sql).replace(QStringLiteral("%1"), in_literal(outside.path()))
                                 .replace(QStringLiteral("%2"), in_literal(home));

        // The table loaded here gives the refused rows something to fetch after their SQL step
        // fails.
        const OPResult loaded = api_manager_glbl().get_op_result(
            run_steps({make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                       std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("left.csv")))}})}),
            client());
        QVERIFY2(loaded.success, qPrintable(loaded.full_text()));
        RunStepsRequest request;
        request.step_dict_list = steps_to_json(
            {make_step(StepType::NODE_RUN_SQL, {{StepParam::CODE_BLOCK, Step::encode_code_block(text)},
                                                {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                                {StepParam::TABLE_NAME, "t"}})});
        const OPResult result = api_manager_glbl().get_op_result(request, client());
        QCOMPARE(result.success, allowed);
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client());
        QVERIFY(fetched.success && df);
        if (allowed) {
            QCOMPARE(df->cell_text(0, 1), QStringLiteral("Ada"));
            return;
        }
        // The second phrase ties the failure to the home rule; a syntax error or a missing file
        // would fail the step as well.
        QVERIFY2(result.full_text().contains(QStringLiteral("The SQL step failed"))
                     && result.full_text().contains(QStringLiteral("outside the Cloud Worker's home")),
                 qPrintable(result.full_text()));
        // A negative index means no such column. Only the secret files have a password column, so
        // finding one would show that their rows got in.
        QVERIFY(df->column_index(QStringLiteral("password")) < 0);
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("secret.csv")});
    }

    void sqlite_attaches_stay_in_the_home_data()
    {
        QTest::addColumn<QString>("sql");
        // Where %1 points: outside, home, or empty when the query makes no file.
        QTest::addColumn<QString>("made");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("attach a database outside") << "ATTACH '%1' AS other" << "outside" << false;
        QTest::newRow("vacuum into a copy outside") << "VACUUM INTO '%1'" << "outside" << false;
        // The absolute path turns into file:/..., which no longer starts with a slash.
        QTest::newRow("attach a URI") << "ATTACH 'file:%1' AS other" << "outside" << false;
        QTest::newRow("attach a database in the home") << "ATTACH '%1' AS other" << "home" << true;
        QTest::newRow("vacuum into a copy in the home") << "VACUUM INTO '%1'" << "home" << true;
        QTest::newRow("attach a database in memory") << "ATTACH ':memory:' AS other" << "" << true;
    }

    // A SQLite query may attach files of the home only; VACUUM INTO writes a copy the same way.
    void sqlite_attaches_stay_in_the_home()
    {
        QFETCH(QString, sql);
        QFETCH(QString, made);
        QFETCH(bool, allowed);
        QTemporaryDir outside;
        // A new name for each row means that a file found there later came from this query, and
        // VACUUM INTO never meets an earlier copy.
        const QString file = QStringLiteral("made-%1.db").arg(QUuid::createUuid().toString(QUuid::Id128));
        const QString path = made == QLatin1String("outside") ? outside.filePath(file) : worker().path(file);
        auto conf = ConnConfClassFactory::get_conn_conf_class(ZLVConn::SQLITE).create({{"database", HOME + "db/music.db"}});
        conf->sql_query = QString(sql).replace(QStringLiteral("%1"), in_literal(path));
        const auto answer = _session->preview(conf);
        QVERIFY2(answer->op_result.success == allowed, qPrintable(answer->op_result.full_text()));
        if (made.isEmpty())
            return;
        // Checks both ways: an allowed query must have created the file, a refused one must not
        // have.
        QCOMPARE(QFileInfo::exists(path), allowed);
        if (!allowed)
            QVERIFY2(answer->op_result.full_text().contains(QStringLiteral("outside the Cloud Worker's home")),
                     qPrintable(answer->op_result.full_text()));
    }
};

// Returns qExec's result, which is 0 only when no test failed.
int run_tst_worker_attacks_sql(int argc, char **argv)
{
    TstWorkerAttacksSql test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_sql.moc"
