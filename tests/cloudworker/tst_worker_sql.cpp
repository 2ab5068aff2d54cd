// Databases reached through a real zlv-worker: SQLite files in its home and throw-away
// PostgreSQL and MariaDB servers on loopback. Queries, table listings, row limits, hostile names
// and query texts, kinds without a driver, scripts, and a query opened as a worksheet.
#include "serverfixtures.h"

#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

namespace {

// Holds both quote characters, the double quote and the backtick, so it breaks out of either
// quoting style unless that character is doubled. The text behind them would then drop the artists
// table, which later checks would notice.
const QString HOSTILE = QStringLiteral("we\"ird`; DROP TABLE artists; --");

using fixtures::csv_lines;

} // namespace

class TstWorkerSql : public QObject
{
    Q_OBJECT

    std::unique_ptr<fixtures::WorkerSession> _session;
    std::unique_ptr<fixtures::PgServer> _pg;
    std::unique_ptr<fixtures::MariaServer> _maria;

    // The test data's connection for "sqlite", "postgresql" or "mysql"; none with `why` when its
    // server could not start here.
    std::shared_ptr<RelationalConnConf> conf(const QString &kind, QString *why) const
    {
        // SQLite needs no server, so this kind never returns null and leaves `why` alone. The path
        // is the one the worker knows; initTestCase() fills the same file through its place on
        // this disk.
        if (kind == QLatin1String("sqlite")) {
            auto c = ConnConfClassFactory::get_conn_conf_class(ZLVConn::SQLITE).create({{"database", "/home/ubuntu/db/music.db"}});
            return c;
        }
        if (kind == QLatin1String("postgresql")) {
            // The reason is set before null is returned, and callers pass it straight to QSKIP. It
            // also covers a server that started but could not be filled, since initTestCase()
            // stores the seeding error here.
            if (!_pg->skip_reason.isEmpty()) {
                *why = _pg->skip_reason;
                return nullptr;
            }
            return ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                .create({{"host", "127.0.0.1"}, {"port", QString::number(_pg->port)}, {"database", "zlvdb"},
                         {"user", "zlv"}, {"password", fixtures::PgServer::PASSWORD}});
        }
        // Reached by any kind other than the two above, so a misspelt name would also end up at
        // MariaDB.
        if (!_maria->skip_reason.isEmpty()) {
            *why = _maria->skip_reason;
            return nullptr;
        }
        return ConnConfClassFactory::get_conn_conf_class(ZLVConn::MYSQL)
            .create({{"host", "127.0.0.1"}, {"port", QString::number(_maria->port)}, {"database", "zlvdb"},
                     {"user", "zlv"}, {"password", fixtures::MariaServer::PASSWORD}});
    }

    // Fills a database through Qt's drivers in this process: five artists, a table with a
    // hostile name, and (PostgreSQL) a second schema.
    static QString seed(const QString &driver, const std::function<void(QSqlDatabase &)> &setup)
    {
        // A name of its own for each driver keeps this connection apart from Qt's default one and
        // from the other seeds.
        const QString name = QStringLiteral("seed-") + driver;
        QString error;
        {
            // The inner block ends the lives of the database and query objects before
            // removeDatabase() runs. Qt warns that the connection is still in use if a copy or a
            // query outlives it.
            QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
            setup(db);
            if (!db.open())
                return db.lastError().text();
            const bool mysql = driver == QLatin1String("QMYSQL");
            const QChar q = mysql ? QLatin1Char('`') : QLatin1Char('"');
            // The quote character is doubled inside the name and put around it. For MySQL that is
            // the backtick, for the others the double quote; the other of the two characters stays
            // single.
            const QString hostile = q + QString(HOSTILE).replace(q, QString(2, q)) + q;
            const QString number = mysql ? QStringLiteral("DOUBLE") : QStringLiteral("DOUBLE PRECISION");
            // Five artists with known gaps: number 3 has no date and number 4 no score. The
            // doubled quote in the last name is stored as a single one, which a later test looks
            // for as "O'Neil".
            QStringList statements{
                QStringLiteral("CREATE TABLE artists (id INTEGER, Name VARCHAR(40), born DATE, score %1)").arg(number),
                QStringLiteral("INSERT INTO artists VALUES (1, 'Ada Quill', '1931-02-21', 9.5), (2, 'Bo Lind', '1942-06-18', 7.25), "
                               "(3, 'Cy Marr', NULL, 8), (4, 'Di Vance', '1950-01-01', NULL), (5, 'O''Neil', '1960-12-31', 6.5)"),
                QStringLiteral("CREATE TABLE %1 (x INTEGER)").arg(hostile),
                QStringLiteral("INSERT INTO %1 VALUES (42)").arg(hostile)};
            // The second schema lets tables() check that a listing can be limited to one schema.
            if (driver == QLatin1String("QPSQL"))
                statements << QStringLiteral("CREATE SCHEMA sales") << QStringLiteral("CREATE TABLE sales.orders (n INTEGER)");
            QSqlQuery query(db);
            // Statements are sent one at a time, since some drivers run only a single statement
            // per call. The first error ends the loop, because the inserts depend on the tables
            // before them.
            for (const QString &statement : std::as_const(statements)) {
                if (!query.exec(statement)) {
                    error = query.lastError().text();
                    break;
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        // An empty string means success. The caller assigns the result to a server's skip_reason
        // as it stands, so a failed seed turns that server's rows into skips.
        return error;
    }

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(_session->worker.node->webs_port != 0);
        _pg = std::make_unique<fixtures::PgServer>();
        _maria = std::make_unique<fixtures::MariaServer>();

        // Written from this process straight into the worker's home, so the data does not depend
        // on the worker code under test.
        const QString sqlite_error = seed(QStringLiteral("QSQLITE"), [this](QSqlDatabase &db) {
            db.setDatabaseName(_session->worker.path(QStringLiteral("db/music.db")));
        });
        // A failure here fails the run, unlike the two servers below, because SQLite needs nothing
        // that might be missing on the computer.
        QVERIFY2(sqlite_error.isEmpty(), qPrintable(sqlite_error));
        // Only a server that started is seeded; otherwise the reason why it did not start would be
        // overwritten by a connection error.
        if (_pg->skip_reason.isEmpty()) {
            _pg->skip_reason = seed(QStringLiteral("QPSQL"), [this](QSqlDatabase &db) {
                db.setHostName(QStringLiteral("127.0.0.1"));
                db.setPort(_pg->port);
                db.setDatabaseName(QStringLiteral("zlvdb"));
                db.setUserName(QStringLiteral("zlv"));
                db.setPassword(fixtures::PgServer::PASSWORD);
            });
        }
        if (_maria->skip_reason.isEmpty()) {
            // Checked first so that the skip names the missing driver instead of a failed open().
            if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QMYSQL")))
                _maria->skip_reason = QStringLiteral("Qt's MySQL driver is not installed (scripts/setup.sh installs it)");
            else
                _maria->skip_reason = seed(QStringLiteral("QMYSQL"), [this](QSqlDatabase &db) {
                    db.setHostName(QStringLiteral("127.0.0.1"));
                    db.setPort(_maria->port);
                    db.setDatabaseName(QStringLiteral("zlvdb"));
                    db.setUserName(QStringLiteral("zlv"));
                    db.setPassword(fixtures::MariaServer::PASSWORD);
                });
        }
    }

    void cleanupTestCase()
    {
        // Both database servers stop before the worker session ends.
        _pg.reset();
        _maria.reset();
        _session.reset();
    }

    void sample_and_search_queries_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("search");
        // Two rows for each of the three kinds, six in all, with names such as "sqlite table
        // search".
        for (const char *kind : {"sqlite", "postgresql", "mysql"}) {
            QTest::addRow("%s sample", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s table search", kind) << QString::fromLatin1(kind) << true;
        }
    }

    // The queries a new SQL editor offers run as they are (the generic sample names its table
    // "TABLE", which the user replaces).
    void sample_and_search_queries()
    {
        QFETCH(QString, kind);
        QFETCH(bool, search);
        QString why;
        const auto c = conf(kind, &why);
        // A null configuration means that the kind's server is not available, and `why` then holds
        // the reason. The other tests over kinds follow the same pattern.
        if (!c)
            QSKIP(qPrintable(why));
        // The replacement is case-sensitive and covers each occurrence, so only the capitalised
        // placeholder is swapped for the seeded table.
        c->sql_query = search ? relational_table_search_sql(c->conn_type)
                              : relational_sample_sql(c->conn_type).replace(QStringLiteral("TABLE"), QStringLiteral("artists"));
        const auto answer = _session->preview(c);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        const QStringList lines = csv_lines(answer->csv_str);
        if (search) {
            QVERIFY2(answer->csv_str.contains(QStringLiteral("artists")), qPrintable(answer->csv_str));
        } else {
            // The header line and the five artists.
            QCOMPARE(lines.size(), 6);
            // PostgreSQL folds the unquoted column name to lower case, so the comparison has to
            // ignore case.
            QVERIFY(lines.first().contains(QStringLiteral("Name"), Qt::CaseInsensitive));
            QVERIFY(answer->csv_str.contains(QStringLiteral("O'Neil")));
        }
        QVERIFY(answer->selection_stats);
        // The header is not counted as a sampled row: six lines mean five rows.
        QCOMPARE(answer->selection_stats->sample_rows, lines.size() - 1);
    }

    void row_limit_and_sampling_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("ids");
        for (const char *kind : {"sqlite", "postgresql", "mysql"}) {
            // The limit is 2 of 5 rows. BOTTOM gives the last two in the query's own order, so 4
            // comes before 5.
            QTest::addRow("%s top", kind) << QString::fromLatin1(kind) << "TOP" << QStringList{"1", "2"};
            QTest::addRow("%s bottom", kind) << QString::fromLatin1(kind) << "BOTTOM" << QStringList{"4", "5"};
        }
    }

    // The worker applies the row limit itself and counts the rows it left out.
    void row_limit_and_sampling()
    {
        QFETCH(QString, kind);
        QFETCH(QString, method);
        QFETCH(QStringList, ids);
        QString why;
        const auto c = conf(kind, &why);
        if (!c)
            QSKIP(qPrintable(why));
        // A closing line comment and a semicolon must not break the count around the query.
        c->sql_query = QStringLiteral("select id, 'it''s; -- no comment' as t from artists order by id; -- the end");
        // Method and size travel in the configuration and the query text has no LIMIT, so the cut
        // to two rows has to come from the worker.
        c->sampling_method = method;
        c->sample_size = 2;
        const auto answer = _session->preview(c);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        const QStringList lines = csv_lines(answer->csv_str);
        QCOMPARE(lines.size(), 3);
        // Takes the text before the first comma, which is the id column.
        QCOMPARE(lines[1].section(QLatin1Char(','), 0, 0), ids[0]);
        QCOMPARE(lines[2].section(QLatin1Char(','), 0, 0), ids[1]);
        // Semicolon and dashes inside the string literal are data. Whatever removes the closing
        // comment from the query must leave them alone.
        QVERIFY(lines[1].contains(QStringLiteral("it's; -- no comment")));
        QCOMPARE(answer->selection_stats->sample_rows, 2);
        // The total covers the whole result, although only two rows were returned: 5 in all, so 3
        // were left out.
        QCOMPARE(answer->selection_stats->total_rows, 5);
    }

    // Two later tests call this function for their own rows, so a kind added here is tested there
    // too.
    void tables_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
        QTest::newRow("mysql") << "mysql";
    }

    void tables()
    {
        QFETCH(QString, kind);
        QString why;
        const auto c = conf(kind, &why);
        if (!c)
            QSKIP(qPrintable(why));
        GetDBTablesRequest request;
        request.conn_conf = c;
        const auto answer = api_manager_glbl().get_response(request, _session->client);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        QStringList names;
        for (const DBTableMeta &table : answer->table_list)
            names << table.name;
        QVERIFY2(names.contains(QStringLiteral("artists")), qPrintable(names.join(',')));
        // The listing has to give the name as it was created, without added quoting or escaping.
        QVERIFY2(names.contains(HOSTILE), qPrintable(names.join(',')));
        // Only the PostgreSQL database was seeded with a second schema, so the checks below do not
        // apply to the other kinds.
        if (kind != QLatin1String("postgresql"))
            return;
        QVERIFY(answer->schema_list.contains(QStringLiteral("public")));
        QVERIFY(answer->schema_list.contains(QStringLiteral("sales")));
        QVERIFY(names.contains(QStringLiteral("orders")));
        // The schema is bound as a value: text that would widen the filter finds nothing.
        const auto one_schema = [&](const QString &schema) {
            GetDBTablesRequest request;
            request.conn_conf = c;
            request.schema = schema;
            return api_manager_glbl().get_response(request, _session->client)->table_list;
        };
        const QList<DBTableMeta> sales = one_schema(QStringLiteral("sales"));
        // The filter has to leave out artists and the hostile table, which are in the public
        // schema.
        QCOMPARE(sales.size(), 1);
        QCOMPARE(sales.first().name, QStringLiteral("orders"));
        // Pasted into the statement, this text would close the string and make the condition true
        // for every row. As a bound value it is merely a schema name that does not exist.
        QCOMPARE(one_schema(QStringLiteral("x' OR '1'='1")).size(), 0);
    }

    void hostile_table_name_data() { tables_data(); }

    // A table named with quotes, a statement separator and a comment is read as that one table.
    void hostile_table_name()
    {
        QFETCH(QString, kind);
        QString why;
        const auto c = conf(kind, &why);
        if (!c)
            QSKIP(qPrintable(why));
        // With a table name and no query, the preview reads the table itself, so the worker has to
        // do the quoting.
        c->target_table_name = HOSTILE;
        const auto answer = _session->preview(c);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        // The column x and the one row 42 show that this very table was read and not artists.
        QCOMPARE(csv_lines(answer->csv_str), (QStringList{"x", "42"}));
        // The name is cleared so that the next preview runs the query instead of reading the table
        // again.
        c->target_table_name.clear();
        c->sql_query = QStringLiteral("select count(*) as n from artists");
        // Still five artists, so the DROP TABLE inside the name was not executed. value(1) gives
        // an empty string if the preview failed, which fails the comparison without reading past
        // the list.
        QCOMPARE(csv_lines(_session->preview(c)->csv_str).value(1), QStringLiteral("5"));
    }

    void write_to_a_new_table_data() { tables_data(); }

    // A worksheet written to a new table (its name and column names hostile) reads back the same;
    // a second write to that name is refused and leaves the table as it was.
    void write_to_a_new_table()
    {
        QFETCH(QString, kind);
        QString why;
        const auto c = conf(kind, &why);
        if (!c)
            QSKIP(qPrintable(why));
        QFile file(_session->worker.path(QStringLiteral("written.csv")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The second column is called n"`x: the doubled quote is the CSV form of a single one.
        // Another column is named after the SQL keyword when, and the second row leaves both the
        // number and the time empty.
        file.write("city,\"n\"\"`x\",when,ok\nOslo,1.5,2024-01-02 03:04:05,true\nLima,,,false\n");
        // Closing flushes the buffered text to disk before the worker is asked to read the file.
        file.close();
        // A client of its own for each kind keeps this worksheet apart from those of the other
        // rows and from the shared session client.
        auto client = std::make_shared<WebsClient>(_session->worker.node, QStringLiteral("write-") + kind);
        RunStepsRequest load;
        load.step_dict_list = steps_to_json({make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                                                                 std::make_shared<NodeFileConnConf>("written.csv"))}})});
        load.reset_steps = true;
        QVERIFY(api_manager_glbl().get_op_result(load, client).success);
        // The column names and this table name all pass through the worker's quoting, both when
        // the table is created and when it is read.
        const QString table = QStringLiteral("out\"put`; DROP TABLE artists; --");
        // The request below shares this configuration object, so the table name is in place before
        // it is sent.
        c->target_table_name = table;
        ExportDataRequest request;
        request.conn_conf = c;
        const OPResult written = api_manager_glbl().get_op_result(request, client);
        QVERIFY2(written.success, qPrintable(written.full_text()));

        // An empty query makes the preview read the table just written, whose name is still set.
        c->sql_query.clear();
        const auto answer = _session->preview(c);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        const QStringList lines = csv_lines(answer->csv_str);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith(QStringLiteral("city,")), qPrintable(lines[0]));
        // The number and the date must survive the round trip. The comparison stops after the
        // date, so the way a database writes the time is left open.
        QVERIFY2(lines[1].startsWith(QStringLiteral("Oslo,1.5,2024-01-02")), qPrintable(lines[1]));
        // Empty cells come back empty and not as 0 or as a made-up date.
        QVERIFY2(lines[2].startsWith(QStringLiteral("Lima,,")), qPrintable(lines[2]));

        const OPResult again = api_manager_glbl().get_op_result(request, client);
        QVERIFY(!again.success);
        QVERIFY2(again.msg.contains(QStringLiteral("exists already")), qPrintable(again.msg));
        // Still a header and two rows: the refused write neither appended to the table nor emptied
        // it.
        QCOMPARE(csv_lines(_session->preview(c)->csv_str).size(), 3);
        c->target_table_name = QStringLiteral("artists");
        // Header and five artists again, so the statement hidden in the table name did no harm.
        QCOMPARE(csv_lines(_session->preview(c)->csv_str).size(), 6);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        // The one setting the row spoils; empty means that the connection stays good and only the
        // query is wrong.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("message");
        QTest::newRow("sqlite file missing") << "sqlite" << "database" << "/home/ubuntu/db/none.db" << "select 1"
                                             << "does not exist on the Cloud Worker";
        // An absolute path that exists on many systems, so the refusal has to come from the check
        // of the place and not from a missing file.
        QTest::newRow("sqlite file outside the home") << "sqlite" << "database" << "/etc/passwd" << "select 1"
                                                      << "outside the Cloud Worker's home";
        QTest::newRow("sqlite bad sql") << "sqlite" << "" << "" << "select * from nowhere" << "The query failed.";
        QTest::newRow("postgresql wrong password") << "postgresql" << "password" << "wrong-Pass-1" << "select 1"
                                                   << "could not connect to the PostgreSQL database";
        QTest::newRow("postgresql bad sql") << "postgresql" << "" << "" << "select * from nowhere" << "The query failed.";
        // Added unchecked to an option string, this value would bring in a second host setting.
        // The message has to object to the SSL mode itself.
        QTest::newRow("postgresql bad ssl mode") << "postgresql" << "sslmode" << "require;host=evil" << "select 1"
                                                 << "SSL mode";
        QTest::newRow("mysql wrong password") << "mysql" << "password" << "wrong-Pass-1" << "select 1"
                                              << "could not connect to the MySQL database";
        // The server's own words stay whole: only a password would be masked.
        QTest::newRow("mysql wrong password, the server's words") << "mysql" << "password" << "wrong-Pass-1" << "select 1"
                                                                  << "(using password: YES) QMYSQL: Unable to connect";
        // A single blank, so a check for an empty string alone would let it through.
        QTest::newRow("postgresql empty host") << "postgresql" << "host" << " " << "select 1" << "Host";
        // Begins with digits, so the value has to be rejected as a whole and not read as 54.
        QTest::newRow("postgresql port not a number") << "postgresql" << "port" << "54x" << "select 1"
                                                      << "is not a port number";
    }

    // Failures come back as failures with the reason, and never with the password.
    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, query);
        QFETCH(QString, message);
        QString why;
        const auto c = conf(kind, &why);
        if (!c)
            QSKIP(qPrintable(why));
        // insert() replaces the value that conf() set for this field and keeps the others, so each
        // row has exactly one wrong setting.
        if (!field.isEmpty())
            c->fields.insert(field, value);
        c->sql_query = query;
        const auto answer = _session->preview(c);
        QVERIFY(!answer->op_result.success);
        QVERIFY2(answer->op_result.full_text().contains(message), qPrintable(answer->op_result.full_text()));
        // The full text is searched for the wrong password as well as for both real ones,
        // whichever kind failed.
        QVERIFY(!answer->op_result.full_text().contains(QStringLiteral("wrong-Pass-1")));
        QVERIFY(!answer->op_result.full_text().contains(fixtures::PgServer::PASSWORD));
        QVERIFY(!answer->op_result.full_text().contains(fixtures::MariaServer::PASSWORD));
    }

    void kinds_without_a_driver_data()
    {
        // The enum travels as an int and is cast back in the test.
        QTest::addColumn<int>("kind");
        for (ZLVConn kind : zlv_conn_all()) {
            const bool served = kind == ZLVConn::SQLITE || kind == ZLVConn::POSTGRESQL || kind == ZLVConn::COCKROACHDB
                                || kind == ZLVConn::REDSHIFT || kind == ZLVConn::MYSQL || kind == ZLVConn::MSSQL
                                || kind == ZLVConn::CUSTOM_DB;
            // SQL Server goes through ODBC, whose driver for it is rarely installed.
            if (kind == ZLVConn::MSSQL && QSqlDatabase::isDriverAvailable("QODBC")) {
                // The Qt plugin alone is not enough: ODBC lists its installed drivers in this
                // file. A row is added if the file cannot be read or does not mention SQL Server.
                QFile drivers(QStringLiteral("/etc/odbcinst.ini"));
                if (!drivers.open(QIODevice::ReadOnly) || !drivers.readAll().contains("SQL Server"))
                    QTest::newRow("MSSQL") << int(kind);
            }
            // Relational kinds outside the served list get a row, apart from Oracle and DB2 when
            // Qt has their plugin. SQL Server counts as served above, so this condition cannot add
            // it a second time.
            if (zlv_conn_is_relational(kind) && !served && !(kind == ZLVConn::ORACLE && QSqlDatabase::isDriverAvailable("QOCI"))
                && !(kind == ZLVConn::DB2 && QSqlDatabase::isDriverAvailable("QDB2")))
                QTest::newRow(qPrintable(zlv_conn_name(kind))) << int(kind);
        }
    }

    // Every kind has its configuration; those no driver serves here say so, with the word the
    // client's install-driver advice looks for.
    void kinds_without_a_driver()
    {
        QFETCH(int, kind);
        const ConnConfClass &cls = ConnConfClassFactory::get_conn_conf_class(ZLVConn(kind));
        QVariantMap values;
        for (const ConnConfField &field : cls.fields) {
            // Required fields without a default get a filler, so that validate() passes and the
            // missing driver is the only thing left to complain about.
            if (field.ui_map && field.ui_map->is_required && field.ui_map->default_value.isEmpty())
                values.insert(field.name, QStringLiteral("x"));
        }
        const auto c = cls.create(values, QStringLiteral("select 1"));
        QVERIFY2(c->validate().success, qPrintable(c->validate().msg));
        const auto answer = _session->preview(c);
        QVERIFY(!answer->op_result.success);
        // Compared as a whole, with the display name; the word that the advice looks for is in the
        // separate list of further messages, checked next.
        QCOMPARE(answer->op_result.msg,
                 QStringLiteral("There is no driver for %1 on this worker.").arg(zlv_conn_display_name(ZLVConn(kind))));
        QVERIFY(answer->op_result.msgs.join(' ').contains(QStringLiteral("NoSuchModuleError")));
    }

    // A query opened as a worksheet is read on the worker (all rows there), the client gets its
    // sample, and the worker's steps run on the rows.
    void open_as_worksheet()
    {
        QString why;
        auto c = conf(QStringLiteral("postgresql"), &why);
        // PostgreSQL is preferred because its connection has a password that must be found again.
        // SQLite is always available, so this test is never skipped.
        if (!c) {
            c = conf(QStringLiteral("sqlite"), &why);
            QVERIFY(c);
        }
        // Recipes travel without secrets: the worker takes the password from the defined
        // connection of this computer that the query came from.
        LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
        // The connection is stored before the worksheet is loaded, since the password has to be
        // found in the store by then. The query is set only afterwards, so it is not part of what
        // is stored here.
        const auto [uuid, created] = store.create(QStringLiteral("artists"), c);
        QVERIFY2(created.success, qPrintable(created.full_text()));
        // The alias gives the column the same name in either database: SQLite would keep the
        // capital letter, PostgreSQL would fold it.
        c->sql_query = QStringLiteral("select id, Name as name from artists order by id");
        auto settings = std::make_shared<SamplingSettings>();
        settings->sampling_technique = QStringLiteral("Top");
        // Smaller than the five rows of the table, so that the client's sample and the worker's
        // full data can be told apart below.
        settings->sample_size_app = 3;
        WorksheetManager wsm(_session->worker.node, settings);
        const OPResult loaded = wsm.load(c);
        QVERIFY2(loaded.success, qPrintable(loaded.full_text()));
        // The client holds only its sample of 3 rows.
        QCOMPARE(wsm.ws->df.get()->row_count(), 3);
        QCOMPARE(wsm.ws->df.get()->column_names(), (QStringList{"id", "name"}));
        // The step names the worksheet's rows "t" and queries them by that name. The code block is
        // passed encoded, so the flag beside it has to say so.
        const OPResult ran = wsm.run_step_list_on_node(
            {make_step(StepType::NODE_RUN_SQL, {{StepParam::CODE_BLOCK, Step::encode_code_block("SELECT count(*) AS n FROM t")},
                                                {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                                {StepParam::TABLE_NAME, "t"}})},
            false);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        // Fetched through the manager's own client, the one whose worksheet the step has just
        // changed.
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), wsm.webs_client);
        QVERIFY(fetched.success && df);
        // A count of 5 and not 3 shows that the step ran on all rows kept by the worker and not on
        // the client's sample.
        QCOMPARE(df->cell_text(0, 0), QStringLiteral("5"));
        // This store was opened without a path of its own, so the entry is taken out again.
        QVERIFY(store.delete_conn(uuid).success);
    }

    // A region's store keeps its connections with their secrets in a file only the user reads;
    // a damaged file fails loudly and is never overwritten.
    void defined_connection_store()
    {
        QTemporaryDir dir;
        // The folder "workers" does not exist yet, so the first create() has to make it.
        const QString path = dir.filePath(QStringLiteral("workers/defined_connections.json"));
        LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>(), path);
        auto c = ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                     .create({{"host", "db"}, {"database", "d"}, {"user", "u"}, {"password", "pw-Stored-1"}});
        // The last argument makes the connection read-only, which comes back as can_write being
        // false.
        const auto [uuid, created] = store.create(QStringLiteral("sales db"), c, QStringLiteral("team/sales"), false);
        QVERIFY2(created.success, qPrintable(created.full_text()));
        // The mask covers the read, write and execute bits for the group and for others. None may
        // be set, because the file holds passwords.
        QCOMPARE(QFile::permissions(path) & 0x0077, QFileDevice::Permissions());
        const auto [conn, read] = store.get_conn(uuid);
        QVERIFY(read.success && conn);
        QCOMPARE(conn->name, QStringLiteral("sales db"));
        QCOMPARE(conn->tree_path, QStringLiteral("team/sales"));
        QVERIFY(!conn->can_write);
        QVERIFY(conn->conn_conf->equals(*c));
        QVERIFY(!conn->friendly_desc().contains(QStringLiteral("pw-Stored-1")));
        // Worksheet files and recipes get the settings without the password.
        QVERIFY(!QJsonDocument(conn->conn_conf->to_json(false)).toJson().contains("pw-Stored-1"));

        c->fields.insert(QStringLiteral("host"), QStringLiteral("db2"));
        // An update keeps the identifier: the new name is read back under the one that create()
        // returned.
        QVERIFY(store.update(uuid, QStringLiteral("renamed"), c).success);
        QCOMPARE(store.get_conn(uuid).first->name, QStringLiteral("renamed"));
        QVERIFY(!store.update(QStringLiteral("nope"), QStringLiteral("x"), c).success);
        QVERIFY(!store.get_conn(QStringLiteral("nope")).second.success);
        // A name of blanks alone counts as no name.
        QVERIFY(!store.create(QStringLiteral("  "), c).second.success);
        // The built-in worker-files connection comes first and cannot be edited.
        const auto list = store.get_conn_list();
        // The built-in connection and the renamed one; the refused create() left nothing behind.
        QCOMPARE(list.size(), 2);
        QVERIFY(list.first()->is_worker_node && !list.first()->editable);
        QVERIFY(store.delete_conn(uuid).success);
        // Deleting an identifier that is already gone is reported as a failure, not passed over as
        // done.
        QVERIFY(!store.delete_conn(uuid).success);

        QFile damaged(path);
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("{ not json");
        damaged.close();
        // A list has no place for an error, so the failure is thrown. create() returns an OPResult
        // and reports the same damage there.
        QVERIFY_THROWS_EXCEPTION(ZLVError, store.get_conn_list());
        QVERIFY(!store.create(QStringLiteral("new"), c).second.success);
        QVERIFY(damaged.open(QIODevice::ReadOnly));
        // Byte for byte as before: the create() that failed must not have replaced the damaged
        // file with a new one, which would lose whatever could still be rescued from it.
        QCOMPARE(damaged.readAll(), QByteArray("{ not json"));

        // Regions this computer cannot reach answer so, instead of looking empty.
        const auto remote = DefinedConnectionProviderFactory::get_defined_conn_provider(
            std::make_shared<CloudRegion>(QStringLiteral("AWS"), QStringLiteral("eu-west-1")));
        QVERIFY_THROWS_EXCEPTION(ZLVError, remote->get_conn_list());
        // The same division as with the damaged file: the listing throws, and create() answers
        // with a failed result.
        QVERIFY(!remote->create(QStringLiteral("x"), c).second.success);
    }

    void run_script_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("out");
        // Writes to both output streams, so that the test can see that they are kept apart.
        QTest::newRow("shell") << "zelvorant/connectors/install_x_driver.sh" << QByteArray("echo installed; echo warn >&2")
                               << true << "installed";
        QTest::newRow("python") << "tools/hello.py" << QByteArray("print('hello from python')") << true << "hello from python";
        // Fails only after printing, so the output has to be returned for a failed script as well.
        QTest::newRow("failing") << "tools/fail.sh" << QByteArray("echo half; exit 3") << false << "half";
        // The content would run as a shell script; the file's ending alone makes the worker refuse
        // it.
        QTest::newRow("other ending") << "tools/notes.txt" << QByteArray("echo no") << false << "";
        // An empty name means that no file is written, and the test asks for one that does not
        // exist.
        QTest::newRow("missing") << "" << QByteArray() << false << "";
    }

    void run_script()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, success);
        QFETCH(QString, out);
        if (!name.isEmpty()) {
            // The file object ends with this block, which closes it and flushes the script to disk
            // before the request is sent.
            QFile file(_session->worker.path(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        RunScriptRequest request;
        request.script_path = QStringLiteral("/home/ubuntu/") + (name.isEmpty() ? QStringLiteral("tools/none.sh") : name);
        const auto answer = api_manager_glbl().get_response(request, _session->client);
        QCOMPARE(answer->op_result.success, success);
        // An empty expected text is contained in any output, so for those rows only the success
        // flag decides.
        QVERIFY2(answer->std_out.contains(out), qPrintable(answer->std_out));
        // Only the shell row writes a warning, and it is recognised by the end of its name.
        if (name.endsWith(QLatin1String("driver.sh")))
            QCOMPARE(answer->std_err.trimmed(), QStringLiteral("warn"));
    }
};

// Qt's SQL drivers and the worker connection need an application object but no display.
QTEST_GUILESS_MAIN(TstWorkerSql)
#include "tst_worker_sql.moc"
