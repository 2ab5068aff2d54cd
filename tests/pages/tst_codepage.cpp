// The code page on a real worksheet page: tests in the client and on a real zlv-worker, apply,
// cancel and closing while a test runs, column names inserted into SQL that the worker runs, and
// the text-to-code assistant against the loopback service stand-in.

#include "testmainwin.h"

#include "../testsupport/client_transport.h"
#include "../testsupport/message_boxes.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/scripted_cloud_provider.h"
#include "../testsupport/service_stub.h"

#include "cloud/workerfleet.h"
#include "common/commonwidgets_editors.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "pages/codeops.h"
#include "pages/codepage.h"
#include "worksheet/gridmodel.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// Drives worksheet and code pages through their widgets and checks the table, the console, the
// message boxes and the signal sent by Apply. A typical test opens a sheet, opens a code page on
// it, clicks, waits in finished() until the test button is enabled again, and then closes the page
// before the sheet it was given. The worker fleet's region list, the cloud provider and the test
// window are global, so a test that sets regions clears them again at its end. main() runs the
// tests of tst_codeops.cpp in the same window first.
int run_tst_codeops(int argc, char **argv);

namespace {

// Three rows whose price times qty gives 3, 7.5 and 4, which is what PRINTING_CODE puts into its
// total column.
const QByteArray SALES = "name,price,qty\nA,1.5,2\nB,2.5,3\nC,4,1\n";

const QString PRINTING_CODE = QStringLiteral("def add_total(df):\n    print('hi')\n    df['total'] = df['price'] * df['qty']\n"
                                             "    return df\n");
// Never returns, so a test of it ends only by being stopped.
const QString ENDLESS_CODE = QStringLiteral("def spin(df):\n    while True:\n        pass\n");

// A login at the stand-in service: its refresh token.
QString log_in(const ServiceStub &stub, const QString &email, const QString &password)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(stub.url() + QStringLiteral("/api/v1/auth/login")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Declared after the manager and therefore destroyed before it. The manager is the parent of
    // its replies and would otherwise delete this one first.
    std::unique_ptr<QNetworkReply> reply(manager.post(
        request, QJsonDocument(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}})
                     .toJson()));
    QEventLoop loop;
    // Connected before the loop starts, so that the end of the request can stop it. The loop lets
    // the asynchronous request finish inside this plain function call.
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // A refused login or an answer that is not JSON gives an empty string here, not an error; the
    // caller has to check for it.
    return QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("refresh_token")).toString();
}

const QString OTHER_CODE = QStringLiteral("def other(df):\n    df['x'] = 1\n    return df\n");

int tests_started(const CodeTab &page)
{
    // Counts the start messages in the whole console text, including those of earlier tests, so
    // callers compare the counts before and after an action.
    return int(page.console_text_edit->toPlainText().count(QStringLiteral("Started testing ")));
}

// The text-to-code service stand-in, with a logged-in Kubernetes region in the fleet.
struct AssistantService
{
    // Declared first and so destroyed last, after the region that points to its host.
    ServiceStub stub{{QStringLiteral("--user"), QStringLiteral("ann@example.org:pw")}};
    std::shared_ptr<ScriptedCloudProvider> cloud;
    std::shared_ptr<K8sRegion> region;

    // The order matters: the login needs the running service, the region needs the token, and the
    // scripted cloud provider must be installed before the fleet learns of the region and starts
    // asking about it.
    AssistantService()
    {
        auto config = std::make_shared<K8sConfig>();
        config->host_url = stub.host();
        config->email = QStringLiteral("ann@example.org");
        config->refresh_token = log_in(stub, config->email, QStringLiteral("pw"));
        if (config->refresh_token.isEmpty())
            qFatal("the stand-in service refused the login");
        region = std::make_shared<K8sRegion>(config);
        // The fleet asks the region's cloud for worker templates and sizes on its own; this
        // build has no such cloud.
        cloud = ScriptedCloudProvider::install();
        workerfleet_glbl().set_region_list({region});
    }
    ~AssistantService()
    {
        // Its own asking may still be on its way; a test that has ended waits for it, no more.
        [[maybe_unused]] const bool asked =
            QTest::qWaitFor([this] { return cloud->count(QStringLiteral("list_instance_types")) > 0; }, 10000);
        // The region leaves the fleet before the provider is taken away, so the fleet does not
        // hold a region whose questions nobody answers.
        workerfleet_glbl().set_region_list({});
        set_cloud_provider({});
    }
};

} // namespace

class TstCodePage : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;
    // Made once in initTestCase() and kept for all tests of the class, unlike the box script,
    // which is new for each test.
    std::unique_ptr<ClientTransport> _transport;
    // Answers any box a test did not script itself, so none blocks; cleanup() reports them.
    std::unique_ptr<ModalScript> _unscripted;
    // Shared by worksheet and code pages, so no two tabs opened in this run get the same id.
    static inline int _next_id = 500;

    // Returns a sheet whose data has loaded, or ends the whole program after 30 seconds. The
    // default name "Sales" is what later gives the SQL table name "sales".
    std::unique_ptr<WSTab> open_sheet(const ConnConfPtr &conn_conf, const std::shared_ptr<CloudNode> &node = {},
                                      const QString &name = QStringLiteral("Sales"))
    {
        auto page = Tab::create<WSTab>(_next_id++, name, conn_conf, node);
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        page->is_hidden_tab = false;
        page->open();
        // Loading goes on after open() returns, and both conditions are needed: the tab must have
        // reached READY and the worksheet must not be busy with a job. The wait keeps the event
        // loop running.
        if (!QTest::qWaitFor([&] { return page->state() == TabState::READY && page->ready(); }, 30000))
            qFatal("the worksheet did not load");
        return page;
    }

    // Writes the same file anew for each test, replacing what was there, so no test sees another
    // one's data.
    std::unique_ptr<WSTab> local_sheet()
    {
        const QString path = _dir.filePath(QStringLiteral("sales.csv"));
        QFile file(path);
        // A short write counts as a failure as well, because a truncated file would only show up
        // later as puzzling row counts.
        if (!file.open(QIODevice::WriteOnly) || file.write(SALES) != SALES.size())
            qFatal("cannot write the fixture");
        // Closed before the sheet opens it, so that buffered bytes have reached the file.
        file.close();
        return open_sheet(std::make_shared<LocalFileConnConf>(path));
    }

    // The page is given a plain pointer to the sheet, which is why callers keep the sheet and
    // close it last.
    std::unique_ptr<CodeTab> code_page(WSTab &sheet, const QString &mode)
    {
        auto page = Tab::create<CodeTab>(_next_id++, sheet.tab_name() + QLatin1Char(' ') + mode, &sheet, mode);
        if (!page->open())
            qFatal("the code page did not open");
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        page->is_hidden_tab = false;
        return page;
    }

    // The test button is disabled while the page works, so an enabled one means idle. This holds
    // for assistant requests too, and returns at once when nothing was started. After 60 seconds
    // it gives false, which the callers verify.
    static bool finished(CodeTab &page)
    {
        return QTest::qWaitFor([&] { return page.test_code_button->isEnabled(); }, 60000);
    }

    // Takes the pointer by reference and leaves it null, so a test can ask afterwards whether its
    // page is still open. Queued events are handled before the next step.
    static void close(std::unique_ptr<CodeTab> &page)
    {
        page->delete_page();
        page->remove_actions();
        page.reset();
        QCoreApplication::processEvents();
    }

    static void close(std::unique_ptr<WSTab> &page)
    {
        // The sheet is marked as deleted before it is taken down, and only then are its jobs
        // waited for.
        page->set_state(TabState::DELETED);
        page->delete_page();
        // The threads belong to the page, so each gets up to 15 seconds to end before the page is
        // freed.
        for (ZLVThread *job : page->owned_threads())
            job->wait(15000);
        page->remove_actions();
        page.reset();
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase() { _transport = std::make_unique<ClientTransport>(60000); }
    void cleanupTestCase() { _transport.reset(); }
    // Qt Test calls this before each test and each data row, and cleanup() after it, so boxes are
    // reported for the row that caused them.
    void init() { _unscripted = std::make_unique<ModalScript>(); }
    void cleanup()
    {
        // The texts are copied out before the script is dropped. Any box listed here was not
        // expected by the test, and its text becomes the failure message.
        const QStringList shown = boxes(*_unscripted);
        _unscripted.reset();
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(QLatin1Char('\n'))));
    }

    // The test runs in the client with its own output; Apply hands over the code that was
    // tested.
    void client_test_then_apply()
    {
        auto sheet = local_sheet();
        auto page = code_page(*sheet, QStringLiteral("python"));
        QCOMPARE(page->engine_combo->currentText(), CodeTab::RUN_LOCAL);
        page->code_python_text_edit->setPlainText(PRINTING_CODE);
        // The blanks check that the field is parsed leniently; only the first two of the three
        // rows should reach the function.
        page->sample_size_edit->setText(QStringLiteral(" 2 "));
        page->test_code_button->click();
        // The click returns while the test is still running, and the worksheet is held busy until
        // it ends.
        QVERIFY(!sheet->ready());
        QVERIFY(finished(*page));
        QVERIFY(sheet->ready());
        const DataFrame::Ptr shown = page->gridmodel->df;
        QCOMPARE(shown->column_names(), QStringList({"name", "price", "qty", "total"}));
        QCOMPARE(shown->row_count(), qsizetype(2));
        // Row 1 is B: 2.5 times 3 is 7.5.
        QCOMPARE(shown->column(3).text(1), QStringLiteral("7.5"));
        QVERIFY2(page->console_text_edit->toPlainText().startsWith(
                     QStringLiteral("Completed running code, displaying new data in table..\nConsole Output:\nhi\n")),
                 qPrintable(page->console_text_edit->toPlainText()));

        QList<QStringList> applied;
        // Handed over with the lambda as its context object. It is declared after the list the
        // lambda fills, so it is destroyed before that list.
        QObject context;
        appstatus_glbl().signal_registry->connect_to_on_apply_code(
            [&applied](int sheet_id, int page_id, const QString &code, bool is_sql, const QString &table, bool on_node) {
                applied << QStringList{QString::number(sheet_id), QString::number(page_id), code,
                                       QString::number(is_sql), table, QString::number(on_node)};
            },
            &context);
        page->apply_code_button->click();
        // There is no wait between the click and this check: code that was already tested must be
        // handed over within the click itself.
        QCOMPARE(applied.size(), 1);
        // Both flags are written as numbers: the first "0" says Python rather than SQL, the last
        // one that the code is not meant for the node.
        QCOMPARE(applied.first(), (QStringList{QString::number(sheet->tab_id), QString::number(page->tab_id),
                                               PRINTING_CODE, "0", "sales", "0"}));
        close(page);
        close(sheet);
    }

    void a_failing_function_is_a_code_error()
    {
        auto sheet = local_sheet();
        auto page = code_page(*sheet, QStringLiteral("python"));
        page->code_python_text_edit->setPlainText(QStringLiteral("def f(df):\n    return 1 / 0\n"));
        // Set up before the click, so that the error box meets a prepared answer and does not land
        // in the script that cleanup() reports.
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        page->test_code_button->click();
        QVERIFY(finished(*page));
        QCOMPARE(boxes(script).size(), 1);
        // boxes() gives each box as its title and text joined by a bar. Only the beginning is
        // compared, since the rest of the Python message is not fixed here.
        QVERIFY2(boxes(script).first().startsWith(QStringLiteral("Code error|ZeroDivisionError")),
                 qPrintable(boxes(script).first()));
        QVERIFY(sheet->ready());
        // Nothing was tested successfully: Apply hands over the editor's code.
        QVERIFY(!page->tested_code);
        close(page);
        close(sheet);
    }

    // Cancel and closing the page both stop a function that never returns, and the worksheet
    // is ready again at once.
    void stopping_an_endless_test_data()
    {
        QTest::addColumn<bool>("by_cancel");
        QTest::newRow("cancel") << true;
        QTest::newRow("page closed") << false;
    }
    void stopping_an_endless_test()
    {
        QFETCH(bool, by_cancel);
        auto sheet = local_sheet();
        auto page = code_page(*sheet, QStringLiteral("python"));
        page->code_python_text_edit->setPlainText(ENDLESS_CODE);
        page->test_code_button->click();
        // A guarded pointer, because the thread object may be deleted along with the page; it then
        // turns null instead of dangling.
        const QPointer<TestCodeThread> job = page->test_code_thread;
        QVERIFY(job && !sheet->ready());
        if (by_cancel)
            page->cancel_button->click();
        else
            close(page);
        // Checked without waiting: the worksheet is free as soon as the stop is requested, even if
        // the thread needs longer to end.
        QVERIFY(sheet->ready());
        // A null pointer and a finished thread both count as stopped. Ten seconds are allowed for
        // interrupting the endless loop.
        QTRY_VERIFY_WITH_TIMEOUT(!job || job->isFinished(), 10000);
        // Null when the row closed the page itself; otherwise the page must be usable for another
        // test.
        if (page) {
            QVERIFY(page->test_code_button->isEnabled());
            close(page);
        }
        close(sheet);
    }

    // Apply hands over only what a successful test ran, in the language and on the engine it
    // ran with; anything else is tested first and applied once that test succeeded.
    void apply_cases_data()
    {
        QTest::addColumn<QString>("mode");
        // What happens between opening and Apply.
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("tests_at_apply");
        // "tested", "other", "answer" or "sql": the code expected in on_apply_code.
        QTest::addColumn<QString>("applied");
        // An empty list of steps leaves the page as it was opened, so Apply has to start the one
        // test itself.
        QTest::newRow("never tested: tested, then applied") << "python" << "" << 1 << "tested";
        QTest::newRow("tested: the tested copy at once") << "python" << "test" << 0 << "tested";
        // The tested copy is PRINTING_CODE while the editor holds OTHER_CODE. Apply must notice
        // the difference, run one more test and send OTHER_CODE.
        QTest::newRow("edited after the test: the edit") << "python" << "test,edit" << 1 << "other";
        QTest::newRow("edited during the test: the edit") << "python" << "edit_during_test" << 1 << "other";
        // The engine is switched to the node and back again, so it ends where it began. The
        // earlier test still no longer counts, and one new test is expected.
        QTest::newRow("engine switched after the test") << "python" << "test,engine" << 1 << "tested";
        QTest::newRow("new assistant answer after the test") << "gpt" << "test,answer" << 1 << "answer";
        QTest::newRow("assistant switched to SQL after a Python test") << "gpt" << "test,sql" << 1 << "sql";
    }
    void apply_cases()
    {
        QFETCH(QString, mode);
        QFETCH(QString, before);
        QFETCH(int, tests_at_apply);
        QFETCH(QString, applied);
        const QStringList steps = before.split(QLatin1Char(','), Qt::SkipEmptyParts);
        // Service, worker and sheet are declared in this order, so that on an early return from a
        // failed check they are destroyed in reverse, the sheet before what it depends on.
        std::unique_ptr<AssistantService> service;
        if (steps.contains(QStringLiteral("answer")))
            service = std::make_unique<AssistantService>();
        std::unique_ptr<RealWorker> worker;
        std::unique_ptr<WSTab> sheet;
        // The SQL row tests on the worker's node, so the sheet has to be opened from a file there;
        // the other rows use a local file.
        if (steps.contains(QStringLiteral("sql"))) {
            worker = std::make_unique<RealWorker>();
            // Set before the sheet is opened on the node, so the fleet knows the region by then.
            workerfleet_glbl().set_region_list({CloudRegions::get_local_container_region()});
            worker->put(QStringLiteral("data/sales.csv"), SALES);
            sheet = open_sheet(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv")),
                               worker->node);
        } else {
            sheet = local_sheet();
        }
        auto page = code_page(*sheet, mode);
        page->code_python_text_edit->setPlainText(PRINTING_CODE);
        for (const QString &step : steps) {
            if (step == QLatin1String("test")) {
                page->test_code_button->click();
                QVERIFY(finished(*page));
                // On failure the console text is shown, as it holds the reason the test code did
                // not succeed.
                QVERIFY2(page->tested_code, qPrintable(page->console_text_edit->toPlainText()));
            } else if (step == QLatin1String("edit")) {
                page->code_python_text_edit->setPlainText(OTHER_CODE);
            } else if (step == QLatin1String("edit_during_test")) {
                // The test starts with PRINTING_CODE, and the editor is changed before any event
                // is handled. When the test ends, its result belongs to code that is no longer in
                // the editor.
                page->test_code_button->click();
                page->code_python_text_edit->setPlainText(OTHER_CODE);
                QVERIFY(finished(*page));
            } else if (step == QLatin1String("engine")) {
                page->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
                page->engine_combo->setCurrentText(CodeTab::RUN_LOCAL);
            } else if (step == QLatin1String("answer")) {
                // In this mode the code comes from the assistant's answer, which replaces the code
                // tested before.
                page->gpt_text_edit->setPlainText(QStringLiteral("nested: upper case every text column"));
                page->_on_exec_gpt();
                QVERIFY(finished(*page));
                QVERIFY(!page->gpt_generated_python_code.isEmpty());
            } else if (step == QLatin1String("sql")) {
                // Changing the assistant's language also changes what Apply sends: is_sql turns
                // true and the SQL editor counts instead of the Python one.
                page->gpt_engine_combo->setCurrentText(CodeTab::GPT_SQL);
                QVERIFY(page->is_sql);
                page->code_sql_text_edit->setPlainText(QStringLiteral("SELECT name FROM \"sales\""));
            }
        }
        // Worked out before Apply is clicked, so it records what the user saw at that moment.
        const QString expected = applied == QLatin1String("tested")  ? PRINTING_CODE
                                 : applied == QLatin1String("other") ? OTHER_CODE
                                 : applied == QLatin1String("sql")   ? page->code_sql_text_edit->toPlainText()
                                                                     : page->gpt_generated_python_code;

        QList<std::pair<QString, bool>> sent;
        QObject context;
        appstatus_glbl().signal_registry->connect_to_on_apply_code(
            [&sent](int, int, const QString &code, bool is_sql, const QString &, bool) { sent.append({code, is_sql}); },
            &context);
        // Counted just before the click, so that tests run by the steps are left out. For
        // "test,edit" the count goes from 1 to 2, which gives the expected 1.
        const int tests_before = tests_started(*page);
        page->apply_code_button->click();
        // Where Apply needs a test first, the signal comes only after that test; where it needs
        // none, this returns at once.
        QVERIFY(finished(*page));
        QCOMPARE(tests_started(*page) - tests_before, tests_at_apply);
        // Exactly one signal: a second would apply the code twice, none would mean that the test
        // before it failed.
        QVERIFY2(sent.size() == 1, qPrintable(page->console_text_edit->toPlainText()));
        QCOMPARE(sent.first().first, expected);
        QCOMPARE(sent.first().second, applied == QLatin1String("sql"));
        close(page);
        close(sheet);
        if (worker)
            workerfleet_glbl().set_region_list({});
    }

    // What a test's function returns that is not a table with columns.
    void results_without_a_table_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("box");
        QTest::newRow("None: the worksheet's rows, no word") << "def f(df):\n    return None\n" << "";
        QTest::newRow("no columns: a warning, the table kept")
            << "def f(df):\n    return df[[]]\n"
            << "Warning|Cannot refresh table, dataframe has no columns.\nYou can try print(df.head()) to see what is wrong.";
    }
    void results_without_a_table()
    {
        QFETCH(QString, code);
        QFETCH(QString, box);
        auto sheet = local_sheet();
        auto page = code_page(*sheet, QStringLiteral("python"));
        // Something else in the table first, to see whether it is kept or replaced.
        page->code_python_text_edit->setPlainText(PRINTING_CODE);
        page->test_code_button->click();
        QVERIFY(finished(*page));
        // The added total column makes four, against three in the worksheet, so the column count
        // alone later tells which table is shown.
        QCOMPARE(page->gridmodel->df->column_count(), 4);

        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        page->code_python_text_edit->setPlainText(code);
        page->test_code_button->click();
        QVERIFY(finished(*page));
        // For None an answer lies ready but must not be used, so the list of boxes has to be
        // empty.
        QCOMPARE(boxes(script), box.isEmpty() ? QStringList() : QStringList{box});
        const DataFrame::Ptr shown = page->gridmodel->df;
        if (box.isEmpty()) {
            // The table is back to the three columns and three rows of the file; total is gone.
            QCOMPARE(shown->column_names(), QStringList({"name", "price", "qty"}));
            QCOMPARE(shown->row_count(), qsizetype(3));
        } else {
            // Four columns mean that the result of the earlier test is still displayed.
            QCOMPARE(shown->column_count(), 4);
        }
        // Neither can be a step: Apply tests again and applies nothing.
        QVERIFY(!page->tested_code);
        close(page);
        close(sheet);
    }

    // The worksheet's own jobs keep it busy: a code page neither starts a test then nor makes
    // the worksheet ready when it is cancelled.
    void a_busy_worksheet_stays_busy_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("test") << "test";
        QTest::newRow("cancel") << "cancel";
    }
    void a_busy_worksheet_stays_busy()
    {
        QFETCH(QString, command);
        auto sheet = local_sheet();
        auto page = code_page(*sheet, QStringLiteral("python"));
        // Marks the worksheet busy by hand, as a job of its own would, without any test of this
        // page running.
        sheet->set_ready(false);
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        if (command == QLatin1String("test")) {
            page->test_code_button->click();
            // Refused before a thread is made, so there is nothing to wait for and the box is
            // already there.
            QVERIFY(!page->test_code_thread);
            QCOMPARE(boxes(script).size(), 1);
            QVERIFY2(boxes(script).first().contains(QStringLiteral("Worksheet is busy..")), qPrintable(boxes(script).first()));
        } else {
            page->cancel_button->click();
        }
        // The point of both rows: a page that did not make the worksheet busy may not release it
        // either.
        QVERIFY(!sheet->ready());
        // Undone before closing, so the sheet is taken down in its normal state.
        sheet->set_ready(true);
        close(page);
        close(sheet);
    }

    // The same tests through the TEST_CODE request of a real zlv-worker; SQL names its columns
    // as the page inserts them.
    void tests_on_the_worker()
    {
        RealWorker worker;
        workerfleet_glbl().set_region_list({CloudRegions::get_local_container_region()});
        // The header holds four awkward names: it's, a"b (its quote doubled as CSV requires), 2023
        // and my col. They test quoting in SQL and the numeric name in Python.
        worker.put(QStringLiteral("data/sales.csv"), "\"it's\",\"a\"\"b\",2023,my col\n1,2,3,x\n4,5,6,y\n7,8,9,z\n");
        auto sheet = open_sheet(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv")), worker.node);

        auto python = code_page(*sheet, QStringLiteral("python"));
        python->engine_combo->setCurrentText(CodeTab::RUN_ON_NODE);
        python->code_python_text_edit->setPlainText(
            QStringLiteral("def f(df):\n    print('rows', len(df))\n    df['sum'] = df['2023'] + 1\n    return df\n"));
        // With "Bottom" and 2 the function gets the rows starting with 4 and 7. The first has 6
        // under 2023, so its sum is 7; a sample from the top would give 4.
        python->sampling_combo->setCurrentText(QStringLiteral("Bottom"));
        python->sample_size_edit->setText(QStringLiteral("2"));
        python->test_code_button->click();
        QVERIFY(finished(*python));
        // The first line tells that the answer came from the worker; the local engine's output has
        // no such line.
        QVERIFY2(python->console_text_edit->toPlainText().startsWith(
                     QStringLiteral("Response from Cloud Worker:\nCompleted running code, displaying new data in "
                                    "table..\nConsole Output:\nrows 2\n")),
                 qPrintable(python->console_text_edit->toPlainText()));
        QCOMPARE(python->gridmodel->df->column_names().last(), QStringLiteral("sum"));
        QCOMPARE(python->gridmodel->df->column(4).text(0), QStringLiteral("7"));
        // A function that returns None shows the worksheet's rows again.
        python->code_python_text_edit->setPlainText(QStringLiteral("def f(df):\n    return None\n"));
        python->test_code_button->click();
        QVERIFY(finished(*python));
        // The sample is still set to the bottom 2, yet all three rows appear: the worksheet's own
        // table is shown, not the sample.
        QCOMPARE(python->gridmodel->df->row_count(), qsizetype(3));
        QCOMPARE(python->gridmodel->df->column_count(), 4);
        close(python);

        auto sql = code_page(*sheet, QStringLiteral("sql"));
        // An SQL page starts with the node as its engine, so unlike the Python page it needs no
        // switching here.
        QCOMPARE(sql->engine_combo->currentText(), CodeTab::RUN_ON_NODE);
        QCOMPARE(sql->sql_table_name, QStringLiteral("sales"));
        for (const QString &label : {QStringLiteral("it's"), QStringLiteral("a\"b"), QStringLiteral("2023"),
                                     QStringLiteral("my col")}) {
            const QString query = QStringLiteral("SELECT x FROM \"sales\"");
            // "SELECT " is seven characters long, so the range from 7 to 8 is the x. It is
            // replaced by the label in the form SQL needs for a column name.
            const codeops::ColumnInsertion insertion = codeops::column_insertion(query, 7, 8, label, true);
            sql->code_sql_text_edit->setPlainText(query.left(insertion.from) + insertion.text + query.mid(insertion.to));
            sql->sampling_combo->setCurrentText(QStringLiteral("All"));
            sql->test_code_button->click();
            QVERIFY(finished(*sql));
            QVERIFY2(sql->tested_code, qPrintable(sql->console_text_edit->toPlainText()));
            // The result column must bear the label exactly as in the file. Had a name such as
            // 2023 been taken as a number, the query could succeed and still not give this column
            // name.
            QCOMPARE(sql->gridmodel->df->column_names(), QStringList{label});
            QCOMPARE(sql->gridmodel->df->row_count(), qsizetype(3));
        }
        close(sql);
        close(sheet);
        workerfleet_glbl().set_region_list({});
    }

    // The assistant's answer goes into the editor and nothing runs until the user asks.
    void text_to_code_against_the_service()
    {
        AssistantService service;
        const ServiceStub &stub = service.stub;
        const auto &region = service.region;
        const auto &cloud = service.cloud;

        auto sheet = local_sheet();
        auto page = code_page(*sheet, QStringLiteral("gpt"));
        // The assistant starts out with Python, and a page on which nothing was typed has no
        // changes to save.
        QVERIFY(page->is_gpt && page->is_python && !page->has_changes());
        page->gpt_text_edit->setPlainText(QStringLiteral("nested: upper case every text column"));
        // With a request and no code yet, the toolbar's Apply asks the assistant; it neither tests
        // nor applies anything.
        page->_on_apply_toolbar();
        QVERIFY(!sheet->ready());
        QVERIFY(finished(*page));
        QVERIFY(sheet->ready());
        const QString code = page->code_python_text_edit->toPlainText();
        QCOMPARE(code, page->gpt_generated_python_code);
        // The leading line break and the exact indents show that the nested blocks of the answer
        // were kept within the generated function.
        QVERIFY2(code.contains(QStringLiteral("\n    for c in df.columns:\n        if df[c].dtype == object:\n"
                                              "            df[c] = df[c].str.upper()\n")),
                 qPrintable(code));
        PyRunner().check_syntax(code);
        QVERIFY(!page->test_code_thread);
        QVERIFY(!page->console_text_edit->toPlainText().contains(QStringLiteral("Started testing")));
        QVERIFY(page->has_changes());
        // The service got the request with the first row of the sample.
        QFile log(stub.log_path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Only the header and row A go along with the request, although the sheet has three rows.
        QVERIFY(log.readAll().contains("gpt request from ann@example.org (python): nested: upper case every text "
                                       "column | sample: name,price,qty\nA,1.5,2\n"));

        ModalScript script;
        // Answers are used in the order given: Yes to overwriting the code, then Ok for the error
        // box.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        // The editor now differs from the generated code, which is what makes the page ask before
        // a new answer may replace it.
        page->code_python_text_edit->setPlainText(code + QStringLiteral("# edited\n"));
        page->gpt_text_edit->setPlainText(QStringLiteral("this one will fail"));
        // Asking again through the toolbar's Test takes the same way as Apply did: first the
        // question, then the request, which the service answers with an error.
        page->_on_test_toolbar();
        QVERIFY(finished(*page));
        QVERIFY2(boxes(script).size() == 2, qPrintable(boxes(script).join(QLatin1Char('\n'))));
        QVERIFY(boxes(script).at(0).startsWith(QStringLiteral("Overwrite code?|")));
        QCOMPARE(boxes(script).at(1), QStringLiteral("GPT error|A GPT service error occurred. Please try again later."));
        // A failed request must release the worksheet just as a successful one does.
        QVERIFY(sheet->ready());
        close(page);
        close(sheet);

        // An SQL answer names the worksheet's table only where it says my_table.
        K8sConsoleClient client(region);
        // Asks the service directly, without a page, and passes no sample. The call returns the
        // answer together with a result that says whether it succeeded.
        const auto [answer, result] = client.gpt_get_code(QStringLiteral("total per row"), QStringLiteral("sql"), {});
        QVERIFY2(result.success, qPrintable(result.full_text()));
        const QString sql = codeops::prepare_gpt_sql(QStringLiteral("total per row"), answer, QStringLiteral("sales"));
        QVERIFY2(sql.startsWith(QStringLiteral("SELECT *, price * qty AS total\nFROM \"sales\"\n-- my_table_2 is another table")),
                 qPrintable(sql));
        QTRY_VERIFY(cloud->count(QStringLiteral("list_instance_types")) > 0);
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Both test classes run one after the other inside the same window. Each entry takes the
    // program's arguments and returns the result of its own run.
    return run_in_test_window(argc, argv,
                              {run_tst_codeops, [](int c, char **v) {
                                   // Created only when its turn comes, so the fixture and its
                                   // temporary directory exist just for this run.
                                   TstCodePage test;
                                   return QTest::qExec(&test, c, v);
                               }});
}

#include "tst_codepage.moc"
