// The database connection page against real databases through a real zlv-worker, the
// connection dialogs, and the explorer panel with scripted regions, stores and Cloud Workers, and
// with this computer's own workers.
#include "serverfixtures.h"
#include "../testsupport/scripted_explorer.h"

#include "explorer/browserconnedit.h"
#include "explorer/browsercommon.h"
#include "explorer/browserforms.h"
#include "explorer/browserpanel.h"
#include "explorer/browserpreview.h"
#include "common/commonwidgets_sampling.h"
#include "explorer/browsersql.h"
#include "explorer/browserworker.h"
#include "explorer/browserdialogs.h"
#include "cloud/workerfleet.h"
#include "../testsupport/scripted_cloud_provider.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/container_helper.h"

#include "foundation/jobcontrol.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QUuid>

namespace {

using namespace fixtures;

// Holds both identifier quotes in use here, the double quote of SQLite and PostgreSQL and the
// backtick of MySQL, followed by a statement. Pasted unquoted into SQL it would drop the artists
// table, which later queries expect to find with five rows.
const QString HOSTILE = QStringLiteral("we\"ird`; DROP TABLE artists; --");

// Marks the worker's own node as running and returns that same shared object, not a copy, so a
// test can compare the node of a page or a result with it by pointer.
std::shared_ptr<CloudNode> ready_node(const Worker &worker, const QString &uuid)
{
    worker.node->uuid = uuid;
    worker.node->ready = true;
    worker.node->state = QStringLiteral("running");
    return worker.node;
}

// Wraps a configuration as a stored connection of the local region, under a fresh uuid so that two
// connections never collide. The configuration is shared: a change the caller makes to `conf`
// afterwards is seen through the connection too.
DefinedConnectionPtr defined(const std::shared_ptr<RelationalConnConf> &conf, const QString &name = QStringLiteral("db"))
{
    auto conn = std::make_shared<DefinedConnection>();
    conn->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    conn->name = name;
    conn->conn_conf = conf;
    conn->region = std::make_shared<LocalRegion>();
    return conn;
}

// Collects column 0 of the items depth first, children included. The const_cast is needed because
// QTreeWidgetItemIterator takes a non-const tree; nothing is changed through it.
QStringList tree_texts(const QTreeWidget *tree)
{
    QStringList texts;
    for (QTreeWidgetItemIterator it(const_cast<QTreeWidget *>(tree)); *it; ++it)
        texts << (*it)->text(0);
    return texts;
}

// Returns the first item with this text in depth-first order, or null when there is none. Callers
// pass the result straight into a signal, so they check first that the text is listed.
QTreeWidgetItem *tree_item(QTreeWidget *tree, const QString &text)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0) == text)
            return *it;
    return nullptr;
}

// Fills a database with five artists and a table of a hostile name holding 42.
QString seed(const QString &driver, const std::function<void(QSqlDatabase &)> &setup)
{
    // The connection is named after the driver, so seeding SQLite, PostgreSQL and MySQL one after
    // the other registers three separate Qt connections.
    const QString name = QStringLiteral("seed-") + driver;
    QString error;
    {
        // The handle and the query live in this inner block so that both are destroyed before
        // removeDatabase; Qt warns when a connection is removed while something still uses it. The
        // error text is kept outside the block for the same reason.
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
        setup(db);
        if (!db.open())
            return db.lastError().text();
        const QChar q = driver == QLatin1String("QMYSQL") ? QLatin1Char('`') : QLatin1Char('"');
        // Quotes the name by doubling the quote character inside it and wrapping the whole. With q
        // = " the start becomes "we""ird`; and with q = ` it becomes `we"ird``; so in each case
        // the other quote character stays as it is. HOSTILE is copied first because replace()
        // works in place.
        const QString hostile = q + QString(HOSTILE).replace(q, QString(2, q)) + q;
        QSqlQuery query(db);
        // The order matters: each table is created before rows go into it. The fifth artist is
        // written 'O''Neil', which SQL stores as O'Neil, so that a value with an apostrophe also
        // travels through the preview.
        for (const QString &statement :
             {QStringLiteral("CREATE TABLE artists (id INTEGER, Name VARCHAR(40))"),
              QStringLiteral("INSERT INTO artists VALUES (1, 'Ada Quill'), (2, 'Bo Lind'), (3, 'Cy Marr'), (4, 'Di Vance'), (5, 'O''Neil')"),
              QStringLiteral("CREATE TABLE %1 (x INTEGER)").arg(hostile), QStringLiteral("INSERT INTO %1 VALUES (42)").arg(hostile)}) {
            // The first failing statement ends the run and its message becomes the return value.
            // An empty return means the database is filled, which lets initTestCase store the
            // result directly as a skip reason.
            if (!query.exec(statement)) {
                error = query.lastError().text();
                break;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

// Answers the next dialog by filling it through `fill` and pressing OK.
ModalSeam::Handler fill_and_ok(std::function<void(Exp2ConnDialogBase *)> fill)
{
    // `fill` is captured by value, since the handler runs long after fill_and_ok has returned.
    // accept() goes through the dialog's own checks, so the answer carries the result the dialog
    // reached and not a fixed OK: input it refuses leaves the result at Rejected.
    return [fill](const ModalSeam::Request &request) {
        auto *dialog = qobject_cast<Exp2ConnDialogBase *>(request.dialog);
        fill(dialog);
        dialog->accept();
        return ModalSeam::Answer::result(dialog->result());
    };
}

} // namespace

// One worker session and the database servers are started once and shared by the tests, while
// fleets, clouds and stores are built anew in each test that needs them. Providers set in the
// factory are global, so a test that sets one takes it out again. The waits for dynamic_threads()
// to reach zero keep background jobs from running on into the next test.
class TstExplorerSql : public QObject
{
    Q_OBJECT

    std::unique_ptr<WorkerSession> _session;
    // For both servers an empty skip_reason means that the server runs and has been seeded. Any
    // other text makes the tests that need that database skip with it.
    std::unique_ptr<PgServer> _pg;
    std::unique_ptr<MariaServer> _maria;

    // Builds a new configuration on each call, so a test may change its fields freely. For the
    // server kinds `why` receives the skip reason; for SQLite it is left alone, so callers pass in
    // an empty string. Any kind other than "sqlite" and "postgresql" is treated as MySQL.
    std::shared_ptr<RelationalConnConf> conf(const QString &kind, QString *why) const
    {
        // This is the path as the worker sees it. On this side initTestCase fills the same
        // database through worker.path("db/music.db").
        if (kind == QLatin1String("sqlite"))
            return ConnConfClassFactory::get_conn_conf_class(ZLVConn::SQLITE).create({{"database", "/home/ubuntu/db/music.db"}});
        if (kind == QLatin1String("postgresql")) {
            *why = _pg->skip_reason;
            return ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                .create({{"host", "127.0.0.1"}, {"port", QString::number(_pg->port)}, {"database", "zlvdb"},
                         {"user", "zlv"}, {"password", PgServer::PASSWORD}});
        }
        *why = _maria->skip_reason;
        return ConnConfClassFactory::get_conn_conf_class(ZLVConn::MYSQL)
            .create({{"host", "127.0.0.1"}, {"port", QString::number(_maria->port)}, {"database", "zlvdb"},
                     {"user", "zlv"}, {"password", MariaServer::PASSWORD}});
    }

private slots:
    // The worker session comes first because the SQLite file is seeded inside its home. A SQLite
    // failure fails the whole run, since that database needs no server, while a PostgreSQL or
    // MySQL failure is turned into a skip reason for that kind alone.
    void initTestCase()
    {
        // The panel opens Local Files by itself.
        register_explorer_panel();
        _session = std::make_unique<WorkerSession>();
        QVERIFY(_session->worker.node->webs_port != 0);
        ready_node(_session->worker, QStringLiteral("node-1"));
        _pg = std::make_unique<PgServer>();
        _maria = std::make_unique<MariaServer>();
        const QString sqlite_error = seed(QStringLiteral("QSQLITE"), [this](QSqlDatabase &db) {
            db.setDatabaseName(_session->worker.path(QStringLiteral("db/music.db")));
        });
        QVERIFY2(sqlite_error.isEmpty(), qPrintable(sqlite_error));
        // A server that did not start keeps its own reason and is not seeded. Otherwise the
        // seeding error, if any, takes its place; a missing QPSQL driver also ends up here,
        // because open() then fails.
        if (_pg->skip_reason.isEmpty())
            _pg->skip_reason = seed(QStringLiteral("QPSQL"), [this](QSqlDatabase &db) {
                db.setHostName(QStringLiteral("127.0.0.1"));
                db.setPort(_pg->port);
                db.setDatabaseName(QStringLiteral("zlvdb"));
                db.setUserName(QStringLiteral("zlv"));
                db.setPassword(PgServer::PASSWORD);
            });
        if (_maria->skip_reason.isEmpty()) {
            // Asked before seeding so that the skip message names the missing driver plainly
            // instead of giving Qt's general text about a driver that is not loaded.
            if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QMYSQL")))
                _maria->skip_reason = QStringLiteral("Qt's MySQL driver is not installed");
            else
                _maria->skip_reason = seed(QStringLiteral("QMYSQL"), [this](QSqlDatabase &db) {
                    db.setDatabaseName(QStringLiteral("zlvdb"));
                    db.setUserName(QStringLiteral("zlv"));
                    db.setPassword(MariaServer::PASSWORD);
                    db.setConnectOptions(QStringLiteral("UNIX_SOCKET=") + _maria->socket());
                });
        }
    }
    // Jobs may still be talking to the worker, so they must have ended before the session is taken
    // down. The database servers are left to go with the test object.
    void cleanupTestCase()
    {
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 30000);
        _session.reset();
    }

    // Each row pairs a database kind with the exact text that a double click on the hostile table
    // must write into the editor.
    void page_lists_tables_runs_queries_and_opens_copies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("hostile_query");
        // SQLite tables carry no schema in front. The inner double quote is doubled and the
        // backtick stays single.
        QTest::newRow("sqlite") << "sqlite" << "SELECT * FROM \"we\"\"ird`; DROP TABLE artists; --\"\nLIMIT 1000";
        QTest::newRow("postgresql") << "postgresql"
                                    << "SELECT * FROM \"public\".\"we\"\"ird`; DROP TABLE artists; --\"\nLIMIT 1000";
        // MySQL puts the database name in front and quotes with backticks, so here the backtick is
        // doubled and the double quote stays single, the reverse of the two rows above.
        QTest::newRow("mysql") << "mysql" << "SELECT * FROM `zlvdb`.`we\"ird``; DROP TABLE artists; --`\nLIMIT 1000";
    }
    // Takes one manager through its life: bound to a worker, listing tables, running queries,
    // giving results, refreshed, and finally losing its worker. `ready` gains one entry for each
    // announced preview, so the expected sizes 1, 2, 3 and 4 tie every wait to one particular
    // query. A step added in between shifts the numbers that follow.
    void page_lists_tables_runs_queries_and_opens_copies()
    {
        QFETCH(QString, kind);
        QFETCH(QString, hostile_query);
        QString why;
        const auto c = conf(kind, &why);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        ScriptedPanelFleet fleet;
        // The worker must be in the fleet before the manager is created: the checks right below
        // expect the page to be bound already, without waiting for any event.
        fleet.nodes = {_session->worker.node};
        QWidget holder;
        auto mgr = create_relational_conn_mgr(defined(c), &holder, std::make_shared<Explore2Task>(Explore2Mode::LOAD), {});
        auto *sql = static_cast<Exp2RelationalConnMgr *>(mgr.get());
        auto *nav = sql->page()->sql_nav();
        // Counts bindings: 1 while the page has its worker, and back to 0 at the end of the test
        // once the worker has gone.
        QCOMPARE(nav->events->connected_count, 1);
        // Bound to the worker: the query can be confirmed at once, with the default sampling.
        QVERIFY(sql->page()->action_buttons_widget->isVisibleTo(sql->page()));
        QVERIFY(sql->page()->sampling_settings_widget->isVisibleTo(sql->page()));
        // The sample query is in both the configuration and its preview copy before anything is
        // typed, so OK and Run would each have a query to work with from the start.
        QCOMPARE(sql->relational_conf()->sql_query, nav->current_sql());
        QCOMPARE(sql->preview_conn_conf->sql_query, nav->current_sql());

        // The tables arrive once the worker is bound; the hostile name is quoted, not run.
        QTRY_VERIFY_WITH_TIMEOUT(tree_texts(nav->tables_tree).contains(HOSTILE), 60000);
        QVERIFY(tree_texts(nav->tables_tree).contains(QStringLiteral("artists")));
        // The signal is emitted directly because the page is never shown on a screen. The double
        // click only writes the query into the editor; running it is a separate click further
        // down.
        emit nav->tables_tree->itemDoubleClicked(tree_item(nav->tables_tree, HOSTILE), 0);
        QCOMPARE(nav->current_sql(), hostile_query);
        // The page it opens is named after the whole name, quotes and all.
        {
            std::shared_ptr<Explore2Result> opened;
            QObject receiver;
            // The result is picked up inside the callback, while the OK is being handled. `opened`
            // stays null if the page refuses, which the next check reports.
            mgr->events->on_connection_ok_connect(&receiver, [&](Exp2ConnMgr *done) { opened = done->explore2_result; });
            sql->_on_ok();
            QVERIFY(opened && opened->conn_conf);
            QCOMPARE(opened->conn_conf->friendly_desc(), HOSTILE);
        }
        // The rows go through the preview pane, which announces them.
        auto *pane = qobject_cast<Exp2PreviewWidget *>(sql->page()->preview_widget);
        QVERIFY(pane);
        QVERIFY(sql->preview_widget_mgr);
        // Holds the has_df flag of each announcement: true when rows came, false when the query
        // failed.
        QList<bool> ready;
        QObject listener;
        sql->preview_widget_mgr->events->on_preview_ready_connect(
            &listener, [&](bool has_df, std::optional<QString>, std::optional<qint64>, std::optional<qint64>,
                           std::optional<qint64>) { ready << has_df; });
        // Gives -1 when the table has no model, which keeps a cleared pane apart from a result
        // with zero rows. The check after refresh() relies on that difference.
        const auto rows = [pane] { return pane->ui->table_view->model() ? pane->ui->table_view->model()->rowCount() : -1; };
        const auto cell = [pane](int row) { return pane->ui->table_view->model()->index(row, 0).data().toString(); };
        // Runs the generated query against the hostile table. Its one row, 42, can only come from
        // there, so it proves that the quoting was understood by the database and not merely
        // written as expected.
        nav->ui->run_query_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 60000);
        QVERIFY(ready.first());
        QVERIFY(pane->isVisibleTo(sql->page()) && pane->ui->table_view->isVisibleTo(sql->page()));
        QCOMPARE(rows(), 1);
        QCOMPARE(cell(0), QStringLiteral("42"));
        // The rows arrived: nothing on the page still says it is loading.
        for (const QLabel *label : sql->page()->findChildren<QLabel *>())
            QVERIFY(!(label->isVisibleTo(sql->page()) && label->text().startsWith(QStringLiteral("Loading"))));

        // Five rows here also show that the DROP TABLE inside the hostile name was not executed.
        // The explicit order by id makes row 4, counted from 0, the artist with id 5.
        nav->ui->sql_query_text_edit->setPlainText(QStringLiteral("select Name from artists order by id"));
        nav->ui->run_query_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 2, 60000);
        QCOMPARE(rows(), 5);
        QCOMPARE(cell(4), QStringLiteral("O'Neil"));

        // A query the database refuses: the page's own words, the worker's reason beside them.
        {
            // The script lives for this block alone, so its count of 1 belongs to the refused
            // query and to nothing before or after it.
            ModalScript script;
            nav->ui->sql_query_text_edit->setPlainText(QStringLiteral("select * from no_such_table"));
            nav->ui->run_query_button->click();
            QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 3, 60000);
            // A failed query is announced as well, with has_df false. Whoever waits for a preview
            // is therefore told of the end in both cases.
            QVERIFY(!ready.last());
            QCOMPARE(script.count(), 1);
            QVERIFY2(script.last().text.endsWith(QStringLiteral("\n\nCould not run SQL.\n\nPlease check your SQL statement and try again.")),
                     qPrintable(script.last().text));
            QVERIFY2(script.last().details.contains(QStringLiteral("no_such_table")), qPrintable(script.last().details));
            // After a failed run the sampling settings disappear, although they were visible when
            // the page was first bound.
            QVERIFY(!sql->page()->sampling_settings_widget->isVisibleTo(sql->page()));
        }
        // Puts a valid query back, because OK takes the text that stands in the editor at that
        // moment. It need not have been run: the second OK below stores a query that never went
        // through the preview.
        nav->ui->sql_query_text_edit->setPlainText(QStringLiteral("select Name from artists order by id"));

        // Two OKs give two independent results, each a copy of the configuration.
        std::vector<std::shared_ptr<Explore2Result>> results;
        // The receiver is declared after `results`, so it is destroyed before the vector that the
        // callback writes to.
        QObject receiver;
        mgr->events->on_connection_ok_connect(&receiver, [&](Exp2ConnMgr *done) { results.push_back(done->explore2_result); });
        sql->_on_ok();
        nav->ui->sql_query_text_edit->setPlainText(QStringLiteral("select id from artists"));
        sql->_on_ok();
        QCOMPARE(results.size(), size_t(2));
        // Neither result may share its configuration with the manager or with the other result.
        // Otherwise typing a new query on the page would change a worksheet that was opened
        // earlier.
        QVERIFY(results[0]->conn_conf != mgr->conn_conf && results[0]->conn_conf != results[1]->conn_conf);
        const auto first = std::static_pointer_cast<RelationalConnConf>(results[0]->conn_conf);
        // The editor was changed after the first OK, yet the first result still holds the query
        // from the time it was made.
        QCOMPARE(first->sql_query, QStringLiteral("select Name from artists order by id"));
        // Apart from the query, the copy carries all connection fields unchanged, login included,
        // so the result can be read without the page.
        QCOMPARE(first->fields, c->fields);
        QCOMPARE(std::static_pointer_cast<RelationalConnConf>(results[1]->conn_conf)->sql_query, QStringLiteral("select id from artists"));
        QCOMPARE(results[0]->node, _session->worker.node);

        // The worksheet reads the result's configuration through the worker.
        const auto preview = _session->preview(results[0]->conn_conf);
        QVERIFY2(preview->op_result.success, qPrintable(preview->op_result.msg));
        // Six lines are the header and the five artists.
        QCOMPARE(csv_lines(preview->csv_str).size(), 6);

        // Reload with a preview shown resets the page: the preview is hidden and cleared, the bar
        // waits for a query again.
        nav->ui->run_query_button->click();
        // A new successful preview is needed here, because the last announced one was the refused
        // query. Without visible rows the checks after refresh() would pass without showing
        // anything.
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 4, 60000);
        QVERIFY(ready.last());
        QVERIFY(pane->isVisibleTo(sql->page()) && pane->ui->table_view->isVisibleTo(sql->page()));
        QCOMPARE(rows(), 5);
        sql->refresh();
        QVERIFY(!sql->page()->action_buttons_widget->isVisibleTo(sql->page()));
        QVERIFY(!pane->isVisibleTo(sql->page()));
        QVERIFY(!pane->ui->table_view->isVisibleTo(sql->page()));
        // -1 and not 0: refresh() takes the model away instead of leaving an empty table behind.
        QCOMPARE(rows(), -1);

        // A query still running when the worker goes never reaches the page.
        emit nav->tables_tree->itemDoubleClicked(tree_item(nav->tables_tree, HOSTILE), 0);
        // The query is started and the worker is removed at once, without returning to the event
        // loop in between, so the answer cannot have been handled before the worker is gone.
        nav->ui->run_query_button->click();
        fleet.nodes = {};
        // The node list is emptied before the notice is sent, so that a reader of the fleet during
        // the notice already finds no worker.
        fleet.on_cloud_nodes_changed(mgr->region);
        QVERIFY(!sql->node);
        // Waiting for the job to finish gives the late answer its chance to arrive. Checked
        // earlier, a size of 4 would only mean that the answer was still under way.
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 60000);
        QCOMPARE(ready.size(), 4);
        QVERIFY(pane->isHidden());
        QCOMPARE(nav->events->connected_count, 0);
        // Without its worker, OK gives no result that names none.
        results.clear();
        {
            // The refusal must be visible: one message box for the OK, and an empty `results`
            // shows that no callback ran.
            ModalScript script;
            sql->_on_ok();
            QCOMPARE(script.count(), 1);
        }
        QVERIFY(results.empty());
        mgr->delete_();
    }

    // The reasons are the servers' own words, which the page has to pass on. SQLite has no row
    // because it has no login to refuse.
    void refused_login_says_why_without_the_password_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("postgresql") << "postgresql" << "password authentication failed";
        QTest::newRow("mysql") << "mysql" << "Access denied";
    }
    // No button is pressed in this test. Creating the manager already starts the listing of the
    // tables, and that is where the login fails.
    void refused_login_says_why_without_the_password()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QString why;
        const auto c = conf(kind, &why);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        // A distinctive value, so that finding it in a message can only mean a leak. An ordinary
        // word would not do, since PostgreSQL's refusal itself contains "password".
        const QString wrong = QStringLiteral("not-the-Secret-4711");
        c->fields.insert(QStringLiteral("password"), wrong);
        ScriptedPanelFleet fleet;
        fleet.nodes = {_session->worker.node};
        QWidget holder;
        // Must exist before the manager, because the listing starts with the manager's creation
        // and its failure opens a box that has to be caught.
        ModalScript script;
        auto mgr = create_relational_conn_mgr(defined(c), &holder, std::make_shared<Explore2Task>(Explore2Mode::LOAD), {});
        auto *sql = static_cast<Exp2RelationalConnMgr *>(mgr.get());
        QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 60000);
        const ModalSeam::Request &box = script.last();
        QCOMPARE(box.title, QStringLiteral("Error"));
        QVERIFY2(box.text.contains(QStringLiteral("could not connect")), qPrintable(box.text));
        // The reason may stand in the text or in the details, so both are searched together. The
        // check for the password below covers the same two places.
        QVERIFY2((box.text + box.details).contains(reason), qPrintable(box.text + box.details));
        QVERIFY(!box.text.contains(wrong) && !box.details.contains(wrong));
        // With no tables to show, the tree is hidden instead of standing there empty.
        QVERIFY(sql->page()->sql_nav()->tables_tree->isHidden());
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 60000);
        mgr->delete_();
    }

    // An empty `stored` means that OK must refuse: no result and one message. Any other value is
    // the exact text the result must hold, given without a message.
    void ok_refuses_what_the_worker_cannot_take_data()
    {
        QTest::addColumn<bool>("write");
        QTest::addColumn<bool>("with_worker");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored");
        // Blanks and line breaks alone count as no query.
        QTest::newRow("empty query") << false << true << "  \n " << "";
        QTest::newRow("query") << false << true << "select 1" << "select 1";
        QTest::newRow("query without a worker") << false << false << "select 1" << "";
        QTest::newRow("blank table") << true << true << "   " << "";
        // The worker quotes the name, each part of a schema's table on its own.
        QTest::newRow("hostile table") << true << true << "t; DROP TABLE x" << "t; DROP TABLE x";
        QTest::newRow("table of a schema") << true << true << "sales.q1" << "sales.q1";
        // The blanks around the name are dropped: " sales_2024 " is stored as "sales_2024".
        QTest::newRow("table") << true << true << " sales_2024 " << "sales_2024";
        QTest::newRow("table without a worker") << true << false << "sales_2024" << "";
    }
    // Runs one OK on a fresh page per row. `write` selects the side under test: a SAVE task names
    // a destination table, a LOAD task has a query.
    void ok_refuses_what_the_worker_cannot_take()
    {
        QFETCH(bool, write);
        QFETCH(bool, with_worker);
        QFETCH(QString, text);
        QFETCH(QString, stored);
        ScriptedPanelFleet fleet;
        // For the rows without a worker the fleet stays empty, so the manager starts out unbound.
        if (with_worker)
            fleet.nodes = {_session->worker.node};
        QWidget holder;
        auto task = std::make_shared<Explore2Task>(write ? Explore2Mode::SAVE : Explore2Mode::LOAD);
        QString why;
        // `why` is not looked at because SQLite never sets it; this test therefore runs on any
        // machine.
        auto mgr = create_relational_conn_mgr(defined(conf(QStringLiteral("sqlite"), &why)), &holder, task, {});
        auto *sql = static_cast<Exp2RelationalConnMgr *>(mgr.get());
        auto *nav = sql->page()->sql_nav();
        if (write)
            nav->ui->destination_table_edit->setText(text);
        else
            nav->ui->sql_query_text_edit->setPlainText(text);
        int oks = 0;
        QObject receiver;
        mgr->events->on_connection_ok_connect(&receiver, [&](Exp2ConnMgr *) { ++oks; });
        ModalScript script;
        sql->_on_ok();
        // The result and the message exclude each other: an accepted input gives (1, 0) and a
        // refused one gives (0, 1), so a silent refusal or a warning beside a result both fail.
        QCOMPARE(oks, stored.isEmpty() ? 0 : 1);
        QCOMPARE(script.count(), stored.isEmpty() ? 1 : 0);
        if (!stored.isEmpty()) {
            const auto result = std::static_pointer_cast<RelationalConnConf>(sql->explore2_result->conn_conf);
            QCOMPARE(write ? result->target_table_name : result->sql_query, stored);
            QCOMPARE(sql->explore2_result->node, _session->worker.node);
        }
        if (!with_worker) {
            // Installing a driver without a worker is refused before anything starts.
            const int before = script.count();
            // Called directly, since the button may not be offered in this state. Neither a job
            // nor a further message box may come of it.
            sql->on_install_driver();
            QCOMPARE(thread_manager_glbl().dynamic_threads().size(), 0);
            QCOMPARE(script.count(), before);
        }
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 60000);
        mgr->delete_();
    }


    // Runs the real installer of a real worker, but with fake package tools, so nothing is
    // installed on this computer. The log of their calls then shows which packages were asked for.
    void install_driver_runs_the_workers_own_installer()
    {
        // Stand-ins for the package tools on the worker's PATH: nothing is installed yet, and
        // each call leaves its arguments in the log.
        QTemporaryDir bin;
        // Each fake appends one line with its name and arguments here. The file is read after the
        // installer has finished.
        const QString log = bin.filePath(QStringLiteral("calls.log"));
        const auto fake = [&](const QString &name, const QString &ending) {
            QFile file(bin.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // For apt-get the script writes "apt-get" and its arguments to the log and then runs
            // `ending`, which sets the exit status. The three values go into one arg() call, which
            // fills the places in a single pass, so a percent sign inside one value is not taken
            // for a place of its own.
            file.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n%3\n").arg(name, log, ending).toUtf8());
            file.close();
            // Without the execute bit the shell would pass over the file and go on to the real
            // tool further along the PATH.
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        };
        fake(QStringLiteral("dpkg-query"), QStringLiteral("exit 1"));
        fake(QStringLiteral("apt-get"), QStringLiteral("exit 0"));
        // FreeTDS is not registered yet; registering it works.
        fake(QStringLiteral("odbcinst"), QStringLiteral("[ \"$1\" = -q ] && exit 1; exit 0"));
        // Runs its arguments in place of itself, without changing the user. A call such as "sudo
        // apt-get ..." thus reaches the fake apt-get, which logs it on a line of its own.
        fake(QStringLiteral("sudo"), QStringLiteral("exec \"$@\""));
        // A separate worker, given the directory of the fakes, so that the shared session's worker
        // keeps its normal tools.
        Worker worker("0123456789abcdef0123456789abcdef", bin.path());
        ready_node(worker, QStringLiteral("node-drivers"));
        ScriptedPanelFleet fleet;
        fleet.nodes = {worker.node};

        QWidget holder;
        const auto task = std::make_shared<Explore2Task>(Explore2Mode::LOAD);
        // One script serves both managers below, so its count runs on: the first box is
        // Snowflake's, the second SQL Server's.
        ModalScript script;
        // Kinds without an installer on the worker never offer the command.
        {
            auto snowflake = create_relational_conn_mgr(
                defined(ConnConfClassFactory::get_conn_conf_class(ZLVConn::SNOWFLAKE).create()), &holder, task, {});
            QVERIFY(!snowflake->can_install_driver());
            // Waits for this manager's box before going on. Were it to arrive later, the wait for
            // two boxes further down could end on the wrong one.
            QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 60000);
            snowflake->delete_();
        }
        auto mgr = create_relational_conn_mgr(
            defined(ConnConfClassFactory::get_conn_conf_class(ZLVConn::MSSQL)
                        .create({{"host", "127.0.0.1"}, {"database", "x"}, {"user", "u"}, {"password", "p"}})),
            &holder, task, {});
        QVERIFY(mgr->can_install_driver());
        // The listing of tables fails first: no SQL Server driver yet.
        QTRY_COMPARE_WITH_TIMEOUT(script.count(), 2, 60000);
        // Returns before the installer has finished; the end is recognised by the title of the box
        // that reports it.
        mgr->on_install_driver();
        QTRY_VERIFY_WITH_TIMEOUT(script.last().title.startsWith(QStringLiteral("Script completed")), 120000);
        // "Script completed" in the title only says that the script ended. The text tells whether
        // it ended well.
        QVERIFY2(script.last().text.contains(QStringLiteral("completed running successfully")),
                 qPrintable(script.last().text + script.last().details));
        QFile calls(log);
        QVERIFY(calls.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(calls.readAll());
        // The whole command is compared, so a change to the package list or the options of the
        // installer has to be made here as well.
        QVERIFY2(text.contains(QStringLiteral("apt-get install -y -q --no-install-recommends libqt6sql6-odbc unixodbc tdsodbc")),
                 qPrintable(text));
        // The driver is registered because the fake odbcinst answers its -q query with 1, meaning
        // not registered; any other call of it succeeds.
        QVERIFY2(text.contains(QStringLiteral("odbcinst -i -d -f /usr/share/tdsodbc/odbcinst.ini")), qPrintable(text));

        // The worker itself refuses a kind it has no installer for.
        InstallDriverRequest request;
        request.kind = ZLVConn::SNOWFLAKE;
        // The request goes straight to the worker, past the manager's can_install_driver(). That
        // shows the worker checks the kind on its own and does not rely on the page to hold the
        // command back.
        const auto refused = api_manager_glbl().get_response(request, std::make_shared<WebsClient>(worker.node, QStringLiteral("9")));
        QVERIFY(!refused->op_result.success);
        QVERIFY2(refused->op_result.msg.contains(QStringLiteral("no installer")), qPrintable(refused->op_result.msg));
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 60000);
        mgr->delete_();
    }

    // `start` is coded: empty leaves the sample query alone, a single blank empties the editor,
    // "search" puts the search query there, and other text is typed as it stands.
    void search_tables_asks_before_replacing_an_edited_query_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("boxes");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("untouched sample") << "" << int(QMessageBox::NoButton) << 0 << true;
        QTest::newRow("edited, No") << "select 2" << int(QMessageBox::No) << 1 << false;
        QTest::newRow("edited, Yes") << "select 2" << int(QMessageBox::Yes) << 1 << true;
        // The blank is needed because an empty `start` already means an untouched sample. The test
        // trims it, so the editor really ends up empty, and an emptied editor counts as edited.
        QTest::newRow("emptied, No") << " " << int(QMessageBox::No) << 1 << false;
        // The text is the same before and after, so `replaced` makes no difference in this row.
        // What it checks is the one box, shown even though nothing needs replacing.
        QTest::newRow("search query already") << "search" << int(QMessageBox::NoButton) << 1 << true;
    }
    // Works on the navigation widget alone, without a manager or a worker, since the button only
    // changes the text in the editor.
    void search_tables_asks_before_replacing_an_edited_query()
    {
        QFETCH(QString, start);
        QFETCH(int, answer);
        QFETCH(int, boxes);
        QFETCH(bool, replaced);
        ScriptedPanelFleet fleet;
        QString why;
        // The skip reason is ignored on purpose: only the kind of the database matters and nothing
        // connects, so no running PostgreSQL is needed.
        auto c = conf(QStringLiteral("postgresql"), &why);
        Exp2RelationalConnNavWidget nav(nullptr, std::make_shared<Explore2Task>(Explore2Mode::LOAD), {}, defined(c));
        QCOMPARE(nav.current_sql(), relational_sample_sql(ZLVConn::POSTGRESQL));
        const QString search = relational_table_search_sql(ZLVConn::POSTGRESQL);
        if (start == QLatin1String("search"))
            nav.ui->sql_query_text_edit->setPlainText(search);
        else if (!start.isEmpty())
            nav.ui->sql_query_text_edit->setPlainText(start.trimmed());
        // Read back from the widget after the start text is in place, so the comparison for "No"
        // is with what the editor really held.
        const QString before = nav.current_sql();
        ModalScript script;
        // The answer is laid down before the click because the box opens during it. In the
        // untouched row no box opens and the answer stays unused.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
        nav.ui->search_tables_button->click();
        QCOMPARE(script.count(), boxes);
        QCOMPARE(nav.current_sql(), replaced ? search : before);

        // Kinds without a search query hide the button.
        auto dynamo = defined(ConnConfClassFactory::get_conn_conf_class(ZLVConn::DYNAMODB).create());
        Exp2RelationalConnNavWidget other(nullptr, std::make_shared<Explore2Task>(Explore2Mode::LOAD), {}, dynamo);
        QVERIFY(other.ui->search_tables_button->isHidden());
    }

    // The dialogs are never shown; accept() is called directly and result() tells whether the
    // dialog would have closed. The second half reads back what an edit would store.
    void connection_dialog_checks_input_and_edit_keeps_what_it_cannot_show()
    {
        const QList<std::shared_ptr<CloudRegion>> regions{std::make_shared<LocalRegion>(),
                                                          std::make_shared<CloudRegion>("AWS", "eu-west-1", "Ireland")};
        // Without a region or a name the dialog stays open with a message; the input stays.
        Exp2RelationalConnDialog create(nullptr, regions, ZLVConn::POSTGRESQL);
        create.field_edits.value(QStringLiteral("host"))->setText(QStringLiteral("db.local"));
        create.field_edits.value(QStringLiteral("user"))->setText(QStringLiteral("me"));
        {
            // One script covers the three refusals, so the counts 1, 2 and 3 also show that each
            // accept() complains about one thing at a time.
            ModalScript script;
            create.ui->conn_name_line_edit->setText(QStringLiteral("  "));
            create.accept();
            QCOMPARE(create.result(), int(QDialog::Rejected));
            QCOMPARE(script.count(), 1);
            // Region and name are both missing here, and the region is named first.
            QVERIFY2(script.last().text.contains(QStringLiteral("region")), qPrintable(script.last().text));
            // With a region chosen, the next refusal is about the name, which is still blank from
            // above.
            create.ui->region_combo->setCurrentIndex(1);
            create.accept();
            QCOMPARE(script.count(), 2);
            QVERIFY(script.last().text.contains(QStringLiteral("name")));
            // A "/" would read as a folder in the tree.
            create.ui->conn_name_line_edit->setText(QStringLiteral("sales/eu"));
            create.accept();
            QCOMPARE(create.result(), int(QDialog::Rejected));
            QCOMPARE(script.count(), 3);
            QVERIFY2(script.last().text.contains(QStringLiteral("navigation path")), qPrintable(script.last().text));
        }
        // Typed earlier and still there after three refusals, so the user need not enter it again.
        QCOMPARE(create.field_edits.value(QStringLiteral("host"))->text(), QStringLiteral("db.local"));

        // An edit keeps the stored query, fields without a row and the read-only flag.
        auto stored_conf = ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                               .create({{"host", "h"}, {"user", "u"}, {"password", "pw"}, {"application_name", "kept"}},
                                       QStringLiteral("select 42"));
        auto stored = defined(stored_conf, QStringLiteral("sales"));
        // The dialog shows the opposite of this flag: can_write false appears as a ticked
        // read-only box, and get_can_write() turns it back.
        stored->can_write = false;
        stored->tree_path = QStringLiteral("team/sales");
        Exp2RelationalConnDialog edit(nullptr, regions, ZLVConn::POSTGRESQL, stored);
        QVERIFY(edit.ui->readonly_check->isChecked());
        edit.field_edits.value(QStringLiteral("host"))->setText(QStringLiteral("h2"));
        const auto edited = std::static_pointer_cast<RelationalConnConf>(edit.get_conn_conf());
        // The changed host, the application name that has no row in the dialog and the stored
        // query must come out together: the edit starts from the stored configuration and lays the
        // visible rows over it.
        QCOMPARE(edited->field_text(QStringLiteral("host")), QStringLiteral("h2"));
        QCOMPARE(edited->field_text(QStringLiteral("application_name")), QStringLiteral("kept"));
        QCOMPARE(edited->sql_query, QStringLiteral("select 42"));
        QCOMPARE(edit.get_can_write(), false);
        QCOMPARE(edit.get_tree_path(), std::optional<QString>(QStringLiteral("team/sales")));
        // The stored configuration still has the old host, so get_conn_conf() works on a copy and
        // a cancelled dialog leaves the connection as it was.
        QCOMPARE(stored_conf->field_text(QStringLiteral("host")), QStringLiteral("h"));

        // An AWS region that is not listed stays what it was.
        auto s3 = std::make_shared<S3ConnConf>();
        s3->aws_region = QStringLiteral("ap-south-2");
        s3->s3_bucket = QStringLiteral("b");
        s3->s3_endpoint_url = QStringLiteral("http://127.0.0.1:9000");
        // defined() takes a relational configuration, so the connection is made without one and
        // gets the S3 configuration on the next line.
        auto s3_conn = defined(nullptr);
        s3_conn->conn_conf = s3;
        Exp2S3ConnDialog s3_edit(nullptr, regions, s3_conn);
        QCOMPARE(std::static_pointer_cast<S3ConnConf>(s3_edit.get_conn_conf())->aws_region, QStringLiteral("ap-south-2"));
        QCOMPARE(std::static_pointer_cast<S3ConnConf>(s3_edit.get_conn_conf())->s3_endpoint_url, s3->s3_endpoint_url);
        // An endpoint that is not a web address keeps the dialog open.
        s3_edit.s3_endpoint_edit->setText(QStringLiteral("ftp://files.example"));
        // A valid name makes sure that the refusal below is about the endpoint and nothing else.
        s3_edit.ui->conn_name_line_edit->setText(QStringLiteral("bucket"));
        ModalScript script;
        s3_edit.accept();
        QCOMPARE(s3_edit.result(), int(QDialog::Rejected));
        QVERIFY2(script.last().text.contains(QStringLiteral("not an http or https address")), qPrintable(script.last().text));
    }

    // Covers three things at once: groups keep a fixed order however the answers arrive, a failing
    // region is reported without holding up the others, and a change of regions is followed.
    void panel_orders_groups_and_reports_failed_regions()
    {
        ScriptedPanelFleet fleet;
        ScriptedCloud cloud;
        auto local = std::make_shared<LocalRegion>();
        auto k8s = std::make_shared<CloudRegion>("K8S", "k1", "Cluster one");
        auto aws = std::make_shared<CloudRegion>("AWS", "eu-west-1", "Ireland");
        auto broken = std::make_shared<CloudRegion>("K8S", "k2", "Cluster two");
        // Handed over in an order that differs from the expected one, so a panel that merely kept
        // the given order would fail.
        cloud.regions = {aws, k8s, broken, local};
        // Starts with no permits, so the local store's listing blocks until the test releases one.
        // That forces the local answer to come last.
        QSemaphore local_gate;
        auto stores = QList<std::shared_ptr<MemoryStore>>{std::make_shared<MemoryStore>(local), std::make_shared<MemoryStore>(k8s),
                                                          std::make_shared<MemoryStore>(aws), std::make_shared<MemoryStore>(broken)};
        stores[0]->gate = &local_gate;
        // The store holds a connection like the others, but its listing fails, so its region gives
        // a message and no group.
        stores[3]->failure = QStringLiteral("cluster unreachable");
        for (const auto &store : stores) {
            store->add(store->region->name + QStringLiteral(" db"));
            DefinedConnectionProviderFactory::set_provider(store->region->hash_key(), store);
        }
        {
            QWidget host;
            // The panel is a child of `host`, which deletes it. The manager is declared later and
            // so goes first, while the panel it works on still exists.
            auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
            Exp2WidgetMgr mgr(panel, panel->explore2_task);
            mgr.initialize();
            // The local region's store answers last, yet its group stands before the others.
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 3, 10000);
            // At this point there are three groups: the files, K8S:k1 and AWS:eu-west-1. The
            // permit lets the local one through as the fourth.
            local_gate.release();
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 4, 10000);
            QStringList keys;
            // The group of this computer's files is not shown as a branch, so it gets a plain
            // label here; the others are known by the key of their region.
            for (const auto &group : mgr.conn_group_list())
                keys << (group.show_in_a_branch ? group.hash_key() : QStringLiteral("files"));
            QCOMPARE(keys, (QStringList{"files", "LOCAL:local", "K8S:k1", "AWS:eu-west-1"}));
            // The failed region answers on its own thread, maybe after the others.
            QTRY_COMPARE_WITH_TIMEOUT(mgr.failures().size(), 1, 10000);
            QVERIFY(mgr.failures().first().contains(QStringLiteral("cluster unreachable")));
            QVERIFY(!panel->failures_label->isHidden());

            // A region that goes takes its group; the rest stay.
            cloud.regions = {local, k8s};
            // The change of regions has the stores listed again, and each listing of the local one
            // uses up a permit. Without this release it would block and its group would not come
            // back.
            local_gate.release();
            cloud.on_regions_changed();
            // Three remain: the files, the local region and the first cluster.
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 3, 10000);
            QCOMPARE(mgr.conn_group_list().last().hash_key(), k8s->hash_key());
            // The failed region is no longer among the regions, so its message goes with it.
            QVERIFY(mgr.failures().isEmpty());
            mgr.delete_();
        }
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
        // The factory is shared by the whole program; a store left in it would show up in the
        // panels of later tests.
        for (const auto &store : stores)
            DefinedConnectionProviderFactory::set_provider(store->region->hash_key(), nullptr);
    }

    // Follows one worker connection through a double click, reuse of the open page, loss and
    // return of the worker, and an attempt with no worker at all. The scripted cloud counts the
    // searches for a worker, which shows whether a click started anything.
    void panel_opens_worker_connections_once_and_follows_the_worker()
    {
        ScriptedPanelFleet fleet;
        ScriptedCloud cloud;
        auto local = std::make_shared<LocalRegion>();
        cloud.regions = {local};
        auto store = std::make_shared<MemoryStore>(local);
        const auto conn = store->add(QStringLiteral("worker db"), true);
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), store);
        fleet.nodes = {_session->worker.node};
        {
            QWidget host;
            auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
            Exp2WidgetMgr mgr(panel, panel->explore2_task);
            mgr.initialize();
            // Two groups: this computer's files and the one scripted store.
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 2, 10000);

            // A second click while the search runs starts nothing.
            cloud.gated = true;
            // The gate holds the first search open, so the second call is certain to come while it
            // is still running.
            mgr.open_conn(conn->uuid);
            mgr.open_conn(conn->uuid);
            QTRY_COMPARE_WITH_TIMEOUT(cloud.searches.load(), 1, 10000);
            cloud.release.release();
            // Local Files is on display until the worker connection opens.
            QTRY_VERIFY_WITH_TIMEOUT(mgr.current_conn_mgr() && mgr.current_conn_mgr()->uuid == conn->uuid, 10000);
            // Still one search after the page has opened: the second click was dropped and not
            // queued for later.
            QCOMPARE(cloud.searches.load(), 1);
            QCOMPARE(mgr.current_conn_mgr()->node, _session->worker.node);
            // Opening it again reuses the manager.
            Exp2ConnMgr *opened = mgr.current_conn_mgr();
            mgr.open_conn(conn->uuid);
            QCOMPARE(mgr.current_conn_mgr(), opened);
            QCOMPARE(cloud.searches.load(), 1);

            // The worker goes: its page closes, and this computer's files show in its place.
            fleet.nodes = {};
            // The notice carries the region; the list has to be empty before it is sent, so that
            // the panel finds no worker when it looks.
            fleet.on_cloud_nodes_changed(local);
            QTRY_VERIFY_WITH_TIMEOUT(!mgr.conn_mgr(conn->uuid), 10000);
            QVERIFY(mgr.current_conn_mgr());
            QCOMPARE(mgr.current_conn_mgr()->uuid, Exp2WidgetMgr::LOCAL_FILES_UUID);
            // Back, the worker's connection opens again by itself.
            cloud.gated = false;
            // The gate was lifted just before, because nothing in the test releases the search
            // that the returning worker sets off.
            fleet.nodes = {_session->worker.node};
            fleet.on_cloud_nodes_changed(local);
            QTRY_VERIFY_WITH_TIMEOUT(mgr.current_conn_mgr() && mgr.current_conn_mgr()->uuid == conn->uuid, 10000);
            QCOMPARE(mgr.current_conn_mgr()->node, _session->worker.node);
            fleet.nodes = {};
            fleet.on_cloud_nodes_changed(local);
            // Takes the worker away once more and waits for the page to close, so that the next
            // click starts from a panel with no page for this connection and no worker to find.
            QTRY_VERIFY_WITH_TIMEOUT(!mgr.conn_mgr(conn->uuid), 10000);

            // With no ready worker the user is told to start one.
            ModalScript script;
            mgr.open_conn(conn->uuid);
            QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 10000);
            QVERIFY(script.last().text.contains(QStringLiteral("Please start a new Cloud Worker in Local Container region.")));
            // The refusal leaves no half-opened manager behind, so a later click can try again.
            QVERIFY(!mgr.conn_mgr(conn->uuid));
            mgr.delete_();
        }
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), nullptr);
    }

    // The search for a connection's worker reads the region's workers again, and a cancelled
    // page has the connection lists read again.
    void panel_reads_workers_again_and_cancel_reloads()
    {
        ScriptedPanelFleet fleet;
        ScriptedCloud cloud;
        auto local = std::make_shared<LocalRegion>();
        cloud.regions = {local};
        auto store = std::make_shared<MemoryStore>(local);
        const auto conn = store->add(QStringLiteral("worker db"), true);
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), store);
        // The kept list knows no worker yet; one has started since.
        fleet.listed_now = QList<std::shared_ptr<CloudNode>>{_session->worker.node};
        {
            QWidget host;
            auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
            Exp2WidgetMgr mgr(panel, panel->explore2_task);
            // Watches the panel's own event, which has to pass on the cancel of a single page.
            QSignalSpy cancelled(mgr.events.get(), &Exp2WidgetMgrEvents::cancel);
            mgr.initialize();
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 2, 10000);
            ModalScript script;
            mgr.open_conn(conn->uuid);
            QTRY_VERIFY_WITH_TIMEOUT(mgr.current_conn_mgr() && mgr.current_conn_mgr()->uuid == conn->uuid, 10000);
            QCOMPARE(mgr.current_conn_mgr()->node, _session->worker.node);
            // One search reads the list of workers once. The page opened on a worker that only
            // this fresh reading knows.
            QCOMPARE(fleet.reads.load(), 1);
            // In particular no box asking to start a worker, which is what relying on the kept
            // list would have led to.
            QCOMPARE(script.count(), 0);

            // Taken just before the cancel. The test asks for more listings than this and not for
            // a fixed number, since the panel has already listed the store while starting.
            const int listed = store->listings.load();
            Exp2ConnMgr *opened = mgr.current_conn_mgr();
            opened->events->on_connection_cancel(opened);
            // Checked without waiting: the cancel is passed on within the call, while the new
            // listing and the closing of the page are waited for.
            QCOMPARE(cancelled.count(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(store->listings.load() > listed, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!mgr.conn_mgr(conn->uuid), 10000);
            mgr.delete_();
        }
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), nullptr);
    }

    // Unbound worker connections opened through the client's own panel take this computer's
    // ready workers in turn, and each page's requests go to its own worker: its tables are those
    // of the database in that worker's home.
    void panel_opens_unbound_connections_on_the_ready_workers_in_turn()
    {
        register_explorer_panel();
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        QStringList ids;
        // Maps each worker's instance id to the one table that only its database has, for example
        // the worker alpha to alpha_only.
        QHash<QString, QString> table_of;
        // Set up before the first launch, so that workers already running are ended even when a
        // check in the loop leaves the test early.
        auto end_workers = qScopeGuard([&] {
            for (const QString &id : std::as_const(ids))
                ContainerHelper().terminate_worker(id);
        });
        for (const QString &name : {QStringLiteral("alpha"), QStringLiteral("beta")}) {
            const LocalWorker worker = ContainerHelper().launch_worker(name);
            ids << worker.instance_id;
            table_of.insert(worker.instance_id, name + QStringLiteral("_only"));
            // The home of a new worker may have no db directory yet, and SQLite creates the file
            // but not the directories above it.
            QDir().mkpath(worker.home() + QStringLiteral("/db"));
            // The lambda makes sure that the handle and the query are gone, on every way out,
            // before removeDatabase is called below.
            const QString error = [&] {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                db.setDatabaseName(worker.home() + QStringLiteral("/db/music.db"));
                if (!db.open())
                    return db.lastError().text();
                QSqlQuery query(db);
                return query.exec(QStringLiteral("CREATE TABLE %1_only (x INTEGER)").arg(name)) ? QString()
                                                                                                 : query.lastError().text();
            }();
            QSqlDatabase::removeDatabase(name);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        const auto region = CloudRegions::get_local_container_region();
        auto store = std::make_shared<MemoryStore>(region);
        const QList<DefinedConnectionPtr> conns{store->add(QStringLiteral("first"), true), store->add(QStringLiteral("second"), true),
                                                store->add(QStringLiteral("third"), true)};
        DefinedConnectionProviderFactory::set_provider(region->hash_key(), store);
        // Declared after the guard for the workers and so run before it: the store is taken out
        // first, then the workers are ended.
        auto drop_store = qScopeGuard([&] { DefinedConnectionProviderFactory::set_provider(region->hash_key(), nullptr); });
        {
            QWidget host;
            auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
            Exp2WidgetMgr mgr(panel, panel->explore2_task);
            mgr.initialize();
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 2, 10000);
            ModalScript script;
            QStringList landed;
            for (const DefinedConnectionPtr &conn : conns) {
                mgr.open_conn(conn->uuid);
                // Each connection must be open before the next one is asked for; otherwise the
                // order in which workers are taken would depend on timing.
                QTRY_VERIFY_WITH_TIMEOUT(mgr.current_conn_mgr() && mgr.current_conn_mgr()->uuid == conn->uuid, 30000);
                Exp2ConnMgr *opened = mgr.current_conn_mgr();
                QVERIFY2(opened->node, qPrintable(conn->name));
                landed << opened->node->instance_id;
                auto *sql = dynamic_cast<Exp2RelationalConnMgr *>(opened);
                QVERIFY(sql && sql->page() && sql->page()->sql_nav());
                QTreeWidget *tables = sql->page()->sql_nav()->tables_tree;
                QTRY_VERIFY_WITH_TIMEOUT(!tree_texts(tables).isEmpty(), 60000);
                // The tree must hold exactly the table of the worker the page landed on. A request
                // sent to the other worker would list beta_only where alpha_only is due.
                QCOMPARE(tree_texts(tables), QStringList{table_of.value(landed.last())});
            }
            QCOMPARE(script.count(), 0);
            // One worker, then the other, then the first again.
            QVERIFY2(ids.contains(landed[0]), qPrintable(landed.join(", ")));
            // Which worker comes first is left open. What is checked is the turn: the second
            // connection goes to the other worker and the third back to the first.
            QVERIFY2(landed[1] != landed[0] && ids.contains(landed[1]), qPrintable(landed.join(", ")));
            QCOMPARE(landed[2], landed[0]);
            mgr.delete_();
        }
        // Jobs may still be using the workers, so they have to end before the guards terminate
        // them.
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 30000);
    }

    // Uses the real store on a temporary file, so creating, editing and deleting go all the way to
    // disk and are read back through the store.
    void panel_creates_edits_and_deletes_in_the_local_store()
    {
        ScriptedPanelFleet fleet;
        ScriptedCloud cloud;
        auto local = std::make_shared<LocalRegion>();
        cloud.regions = {local};
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("conns.json"));
        auto store = std::make_shared<LocalDefinedConnectionProvider>(local, file);
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), store);
        {
            QWidget host;
            auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
            Exp2WidgetMgr mgr(panel, panel->explore2_task);
            mgr.initialize();
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 2, 10000);
            {
                ModalScript script;
                script.answer(fill_and_ok([](Exp2ConnDialogBase *dialog) {
                    auto *sql = static_cast<Exp2RelationalConnDialog *>(dialog);
                    sql->ui->conn_name_line_edit->setText(QStringLiteral("music"));
                    sql->field_edits.value(QStringLiteral("database"))->setText(QStringLiteral("/home/ubuntu/db/music.db"));
                }));
                // The dialog runs inside this call, so the script may go out of scope right after
                // it.
                mgr.on_new_connection(ZLVConn::SQLITE);
            }
            // The new connection opens once its group arrives.
            QTRY_VERIFY_WITH_TIMEOUT(mgr.current_conn_mgr() && mgr.current_conn_mgr()->conn->name == QLatin1String("music"), 10000);
            // The uuid stays the same when the connection is renamed, so it is what the later
            // lookups go by.
            const QString uuid = mgr.current_conn_mgr()->uuid;
            // The file holds connection settings, which can include passwords, so neither the
            // group nor others may read it.
            QCOMPARE(QFile(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

            // A query typed on the page outlives an edit of its connection.
            const auto typed_query = [&mgr]() -> QString {
                // The manager is looked up anew on each call, because an edit may put another one
                // in its place. With no page the text is empty, so the comparison fails instead of
                // the program crashing.
                auto *page = dynamic_cast<Exp2RelationalConnMgr *>(mgr.current_conn_mgr());
                return page && page->page() && page->page()->sql_nav() ? page->page()->sql_nav()->current_sql() : QString();
            };
            {
                auto *page = dynamic_cast<Exp2RelationalConnMgr *>(mgr.current_conn_mgr());
                // These checks cannot move into the lambda above: QVERIFY leaves with a plain
                // return, which does not compile in a function that returns a QString.
                QVERIFY(page && page->page() && page->page()->sql_nav());
                auto *editor = page->page()->sql_nav()->findChild<QTextEdit *>(QStringLiteral("sql_query_text_edit"));
                QVERIFY(editor);
                editor->setPlainText(QStringLiteral("select title from songs where year > 1990"));
            }
            {
                ModalScript script;
                script.answer(fill_and_ok([](Exp2ConnDialogBase *dialog) {
                    dialog->findChild<QLineEdit *>(QStringLiteral("conn_name_line_edit"))->setText(QStringLiteral("music 2"));
                    dialog->findChild<QCheckBox *>(QStringLiteral("readonly_check"))->setChecked(true);
                }));
                mgr.on_edit_current_connection();
                // Unlike creating, editing looks the connection up in the background before the
                // dialog opens. The script has to live until then, so the wait stands inside its
                // block.
                QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 10000);
            }
            QTRY_VERIFY_WITH_TIMEOUT(mgr.current_conn_mgr() && mgr.current_conn_mgr()->conn->name == QLatin1String("music 2"), 10000);
            QCOMPARE(typed_query(), QStringLiteral("select title from songs where year > 1990"));
            const auto [stored, got] = store->get_conn(uuid);
            QVERIFY(got.success);
            // The ticked box arrives in the store as can_write false.
            QVERIFY(!stored->can_write);
            // A field that was not touched in the dialog survives the edit.
            QCOMPARE(std::static_pointer_cast<RelationalConnConf>(stored->conn_conf)->field_text(QStringLiteral("database")),
                     QStringLiteral("/home/ubuntu/db/music.db"));

            {
                ModalScript script;
                script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
                mgr.on_delete_current_connection();
            }
            QTRY_VERIFY_WITH_TIMEOUT(!store->get_conn(uuid).second.success, 10000);
            // After a delete no page takes over, whereas a lost worker brings this computer's
            // files forward.
            QTRY_VERIFY_WITH_TIMEOUT(!mgr.current_conn_mgr(), 10000);
            mgr.delete_();
        }
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), nullptr);
    }



    // Goes from the client's list of regions through the dialog and the store to a request signed
    // by the worker. The region a connection belongs to and the AWS region of its bucket are
    // chosen separately, and the signature must follow the bucket.
    void app_panel_shows_the_managers_regions_and_signs_for_the_chosen_bucket_region()
    {
        // The client's own wiring: the Cloud Worker manager with an AWS account in London, the
        // explorer panel as the client's start registers it, and the explorer dialog.
        auto provider = ScriptedCloudProvider::install();
        const QVariantMap account{{"uuid", "conf-london"}, {"name", "account"}, {"region", "eu-west-2"},
                                  {"access_key", "KEY1"}, {"secret_key", "secret"}, {"user_name", "me"},
                                  {"is_default", true}};
        QVERIFY(CloudStore::set_cloud_config_list({account}).success);
        // The account has just been written to the configuration; the fleet shows its region only
        // after reading the list again.
        workerfleet_glbl().refresh_regions();
        // Puts the global state back even when a check fails. The scripted provider is removed
        // last, once no job is left that could still call it.
        auto restore = qScopeGuard([] {
            CloudStore::set_cloud_config_list({});
            workerfleet_glbl().refresh_regions();
            QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
            set_cloud_provider(nullptr);
        });
        register_explorer_panel();
        QTemporaryDir dir;
        auto local = CloudRegions::get_local_container_region();
        auto store = std::make_shared<LocalDefinedConnectionProvider>(local, dir.filePath(QStringLiteral("conns.json")));
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), store);

        // A stand-in S3 endpoint that writes down each request's signature and refuses it.
        const QString recorder = dir.filePath(QStringLiteral("recorder.py"));
        {
            QFile file(recorder);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Port 0 lets the system pick a free port. The script writes it to a temporary name
            // and then renames the file, so the port file is complete from the moment it exists.
            // Each GET or HEAD appends its Authorization header to the second file and gets a 403.
            file.write("import http.server, sys\n"
                       "class H(http.server.BaseHTTPRequestHandler):\n"
                       "    def do_GET(self):\n"
                       "        open(sys.argv[2], 'a').write(self.headers.get('Authorization', '') + '\\n')\n"
                       "        self.send_response(403); self.send_header('Content-Length', '0'); self.end_headers()\n"
                       "    do_HEAD = do_GET\n"
                       "    def log_message(self, *args): pass\n"
                       "server = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                       "open(sys.argv[1] + '.tmp', 'w').write(str(server.server_address[1]))\n"
                       "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                       "server.serve_forever()\n");
        }
        const QString port_file = dir.filePath(QStringLiteral("port"));
        const QString signatures = dir.filePath(QStringLiteral("signatures"));
        QProcess endpoint;
        die_with_parent(endpoint);
        endpoint.start(QStringLiteral("python3"), {recorder, port_file, signatures});
        auto stop_endpoint = qScopeGuard([&] { stop(endpoint); });
        // The existence of the port file is the sign that the server is listening; its content is
        // read only after that.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(port_file), 20000);
        QFile port(port_file);
        QVERIFY(port.open(QIODevice::ReadOnly));
        const QString url = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port.readAll()).trimmed();

        {
            Exp2Dialog explorer(nullptr, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
            auto *panel = dynamic_cast<Exp2WidgetMgr *>(explorer.browserpanel_mgr.get());
            QVERIFY(panel);
            QStringList regions;
            int aws_regions = 0;
            ModalScript script;
            // The handler fills `regions` and `aws_regions` by reference. It runs during
            // on_new_connection(), so both are set when that call returns.
            script.answer(fill_and_ok([&](Exp2ConnDialogBase *dialog) {
                auto *s3 = static_cast<Exp2S3ConnDialog *>(dialog);
                for (int i = 0; i < s3->ui->region_combo->count(); ++i)
                    regions << s3->ui->region_combo->itemText(i);
                // One entry of the list names no region and is not counted.
                aws_regions = s3->ui->aws_region_combo->count() - 1;
                s3->ui->region_combo->setCurrentText(QStringLiteral("Local Container"));
                // Selected by the region's code, which is the data of the entry, since the visible
                // text is worded differently.
                s3->ui->aws_region_combo->setCurrentIndex(s3->ui->aws_region_combo->findData(QStringLiteral("ap-southeast-2")));
                s3->ui->conn_name_line_edit->setText(QStringLiteral("Sydney bucket"));
                s3->ui->bucket_combo->setCurrentText(QStringLiteral("b"));
                s3->ui->aws_access_key_edit->setText(QStringLiteral("AKEY"));
                s3->ui->aws_secret_key_edit->setText(QStringLiteral("SKEY"));
                s3->s3_endpoint_edit->setText(url);
            }));
            panel->on_new_connection(ZLVConn::S3);
            QCOMPARE(script.count(), 1);
            // The manager's regions, this computer's and the AWS account's, are the panel's.
            QVERIFY2(regions.contains(QStringLiteral("Local Container")), qPrintable(regions.join(", ")));
            // The dialog lists regions under their long names, so the code from the account is
            // translated before the search.
            QVERIFY2(regions.contains(AWSRegion::long_name_of(QStringLiteral("eu-west-2"))), qPrintable(regions.join(", ")));
            // A bucket may lie in any AWS region, not only where workers run.
            QCOMPARE(aws_regions, int(AWSRegion::all().size()));
            // The store lists the worker's files first, then what the user made.
            QTRY_COMPARE_WITH_TIMEOUT(store->get_conn_list().size(), 2, 10000);
            panel->delete_();
        }
        QCOMPARE(store->get_conn_list().last()->name, QStringLiteral("Sydney bucket"));
        const auto conf = std::dynamic_pointer_cast<S3ConnConf>(store->get_conn_list().last()->conn_conf);
        QVERIFY(conf);
        QCOMPARE(conf->aws_region, QStringLiteral("ap-southeast-2"));
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), nullptr);

        // The worker signs for the bucket's region.
        conf->s3_keys = {QStringLiteral("data.csv")};
        // The result is ignored: the endpoint refuses every request, so the preview has nothing to
        // show. Only the signature it sent matters.
        _session->preview(conf);
        QFile signed_requests(signatures);
        // The recorder creates this file with the first request it gets, so a failure to open it
        // means that the worker never called the endpoint.
        QVERIFY(signed_requests.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(signed_requests.readAll());
        // An AWS version 4 signature names its scope as date/region/service/aws4_request in the
        // Authorization header, so the region used for signing can be read there.
        QVERIFY2(text.contains(QStringLiteral("/ap-southeast-2/s3/aws4_request")), qPrintable(text));
        // No request may have been signed for us-east-1, the usual fallback region, not even a
        // first attempt that was corrected afterwards.
        QVERIFY(!text.contains(QStringLiteral("us-east-1")));
    }

    // The panel lists the connection and the edit is started, but the lookup in the store ends
    // with "not found". The user must then see why no dialog opens.
    void failed_lookup_of_an_editable_connection_is_an_error()
    {
        ScriptedPanelFleet fleet;
        ScriptedCloud cloud;
        auto local = std::make_shared<LocalRegion>();
        cloud.regions = {local};
        auto store = std::make_shared<MemoryStore>(local);
        const auto conn = store->add(QStringLiteral("gone"));
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), store);
        {
            QWidget host;
            auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
            Exp2WidgetMgr mgr(panel, panel->explore2_task);
            mgr.initialize();
            QTRY_COMPARE_WITH_TIMEOUT(mgr.conn_group_list().size(), 2, 10000);
            mgr.open_conn(conn->uuid);
            QVERIFY(mgr.current_conn_mgr());
            ModalScript script;
            // Returns before the lookup has answered, so the box is waited for.
            mgr.on_edit_current_connection();
            QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 10000);
            // A message box and not the edit dialog: no editor may open for a connection that
            // could not be read.
            QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
            QCOMPARE(script.last().title, QStringLiteral("Error"));
            QVERIFY(script.last().text.contains(QStringLiteral("not found")));
            mgr.delete_();
        }
        QTRY_COMPARE_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().size(), 0, 10000);
        DefinedConnectionProviderFactory::set_provider(local->hash_key(), nullptr);
    }
};

// QTEST_MAIN supplies main() with an application object that the widgets need. The class is
// declared in a source file, so moc's output for it has to be included below, after the class.
QTEST_MAIN(TstExplorerSql)
#include "tst_explorer_sql.moc"
