// The profile page and its download job: the poll loop against a scripted Cloud Worker
// (interruption, failures), and the page end to end on a real zlv-worker (a worksheet profiled
// there, shown under the page's name and time, saved; a report that may not read local files).
#include "testmainwin.h"

#include "../testsupport/real_worker.h"
#include "../testsupport/scripted_transport.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "pages/profilepage.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

const QString UUID = QStringLiteral("0b6f7d0e-8a8c-4c47-9d6e-3f1f2b9c1a11");

QStringList request_types(const ScriptedTransport &transport)
{
    QStringList types;
    for (const QJsonObject &request : transport.requests())
        types << request.value(QStringLiteral("request_type")).toString();
    return types;
}

QJsonObject status_answer(bool exists, qint64 size)
{
    GetFileStatusResponse response;
    response.op_result = OPResult::ok();
    response.exists = exists;
    response.size = size;
    return response.to_json();
}

// The worker finds a report, then serves it as a file of zero bytes: the transfer itself
// succeeds (size, checksum and the one chunk agree) and leaves an empty file.
void script_empty_download(ScriptedTransport &transport)
{
    GetFileStatusResponse empty;
    empty.op_result = OPResult::ok();
    empty.exists = true;
    empty.size = 0;
    // SHA-256 of no bytes.
    empty.sha256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    transport.script(GetFileStatusRequest::type(), {{status_answer(true, 10)}, {empty.to_json()}});
    DownloadChunkResponse chunk;
    chunk.op_result = OPResult::ok();
    chunk.bytes = 0;
    chunk.eof = true;
    transport.script(DownloadChunkRequest::type(), {{chunk.to_json()}});
}

QStringList box_texts(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << request.text;
    }
    return texts;
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Installs a transport for the life of the fixture.
struct Transport
{
    std::shared_ptr<APITransport> previous = api_manager_glbl().transport();
    explicit Transport(std::shared_ptr<APITransport> transport) { api_manager_glbl().set_transport(std::move(transport)); }
    ~Transport() { api_manager_glbl().set_transport(previous); }
};

std::shared_ptr<CloudNode> scripted_node()
{
    auto node = std::make_shared<CloudNode>();
    node->name = QStringLiteral("scripted");
    node->ready = true;
    return node;
}

// A job downloading the report `uuid` into `temp_dir`, started; `finished` counts its ends.
DownloadProfileThread *start_download(QObject &owner, const QString &uuid, const QString &temp_dir, int &finished)
{
    auto *job = new DownloadProfileThread(&owner, scripted_node(), uuid, QStringLiteral("Sales profile"),
                                          [&finished] { ++finished; }, QStringLiteral("Started advanced profile"),
                                          QStringLiteral("Could not create advanced profile"));
    job->temp_dir = temp_dir;
    job->recheck_msec = 20;
    job->start();
    return job;
}

} // namespace

class TstDownloadProfileThread : public QObject
{
    Q_OBJECT

private slots:
    void interrupted_while_waiting_ends_the_worker();
    void failures_end_the_worker_data();
    void failures_end_the_worker();
    void empty_download_is_a_failure();
    void a_lost_status_answer_is_asked_again();
};

void TstDownloadProfileThread::a_lost_status_answer_is_asked_again()
{
    auto transport = std::make_shared<ScriptedTransport>();
    Transport installed(transport);
    transport->script(GetFileStatusRequest::type(), {{{}, true}, {ScriptedTransport::failed_answer(QStringLiteral("busy"))}, {status_answer(false, 0)}});
    QTemporaryDir dir;
    QObject owner;
    int finished = 0;
    DownloadProfileThread *job = start_download(owner, UUID, dir.path(), finished);
    QTRY_VERIFY(transport->requests(GetFileStatusRequest::type()).size() >= 4);
    QVERIFY(job->in_progress());
    QCOMPARE(finished, 0);
    job->requestInterruption();
    QTRY_VERIFY(!job->in_progress());
    QCOMPARE(request_types(*transport).last(), KillWorkerRequest::type());
}

void TstDownloadProfileThread::interrupted_while_waiting_ends_the_worker()
{
    auto transport = std::make_shared<ScriptedTransport>();
    Transport installed(transport);
    transport->script(GetFileStatusRequest::type(), {{status_answer(true, 0)}, {status_answer(false, 0)}});
    QObject owner;
    int finished = 0;
    auto *job = new DownloadProfileThread(&owner, scripted_node(), UUID, QStringLiteral("Sales profile"),
                                          [&finished] { ++finished; });
    job->recheck_msec = 20;
    job->start();
    // An empty report and a missing one are both not ready: the job keeps asking.
    QTRY_VERIFY(transport->requests(GetFileStatusRequest::type()).size() >= 3);
    job->requestInterruption();
    QTRY_VERIFY(!job->in_progress());
    const QStringList types = request_types(*transport);
    QCOMPARE(types.last(), KillWorkerRequest::type());
    QCOMPARE(types.count(KillWorkerRequest::type()), 1);
    QCOMPARE(types.filter(GetFileStatusRequest::type()).size(), types.size() - 1);
    // Every request went to the one worker process the job made, and that one was ended.
    const QStringList destinations = transport->destinations();
    QCOMPARE(QSet<QString>(destinations.begin(), destinations.end()).size(), 1);
    QCOMPARE(transport->requests(KillWorkerRequest::type()).first().value(QStringLiteral("worker_id")).toString(),
             destinations.first().section(QLatin1Char('/'), 1));
    QCOMPARE(transport->requests(GetFileStatusRequest::type()).first().value(QStringLiteral("path")).toString(),
             CreateProfileRequest::profile_path(UUID));
    QCOMPARE(finished, 0);
    QVERIFY(job->temp_file.isEmpty());
}

void TstDownloadProfileThread::failures_end_the_worker_data()
{
    QTest::addColumn<QList<ScriptedTransport::Reply>>("status");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<bool>("asks");
    QTest::newRow("status exchange lost") << QList<ScriptedTransport::Reply>{{{}, true}} << UUID << true;
    // The worker says the report is there, but nothing comes down.
    QTest::newRow("download leaves nothing") << QList<ScriptedTransport::Reply>{{status_answer(true, 10)}} << UUID
                                             << true;
    QTest::newRow("not a profile identifier")
        << QList<ScriptedTransport::Reply>{{status_answer(true, 10)}} << QStringLiteral("../../etc/passwd") << false;
}

void TstDownloadProfileThread::failures_end_the_worker()
{
    QFETCH(QList<ScriptedTransport::Reply>, status);
    QFETCH(QString, uuid);
    QFETCH(bool, asks);
    auto transport = std::make_shared<ScriptedTransport>();
    Transport installed(transport);
    transport->script(GetFileStatusRequest::type(), status);
    QTemporaryDir dir;
    QObject owner;
    int finished = 0;
    DownloadProfileThread *job = start_download(owner, uuid, dir.path(), finished);
    QTRY_COMPARE(finished, 1);
    QVERIFY(!job->op_result.success);
    QCOMPARE(job->op_result.msg, QStringLiteral("Could not create advanced profile"));
    if (asks) {
        QCOMPARE(request_types(*transport).last(), KillWorkerRequest::type());
    } else {
        QVERIFY(transport->requests().isEmpty());
    }
    // Nothing is left behind that could pass for a report.
    QVERIFY(!QFileInfo(job->temp_file).size());
}

void TstDownloadProfileThread::empty_download_is_a_failure()
{
    auto transport = std::make_shared<ScriptedTransport>();
    Transport installed(transport);
    script_empty_download(*transport);
    QTemporaryDir dir;
    QObject owner;
    int finished = 0;
    DownloadProfileThread *job = start_download(owner, UUID, dir.path(), finished);
    QTRY_COMPARE(finished, 1);
    // The download went through and wrote its empty file.
    QCOMPARE(transport->requests(DownloadChunkRequest::type()).size(), 1);
    QCOMPARE(job->temp_file, QDir(dir.path()).filePath(UUID + QStringLiteral(".html")));
    QVERIFY(QFileInfo(job->temp_file).isFile());
    QCOMPARE(QFileInfo(job->temp_file).size(), 0);
    // An empty report is no report.
    QVERIFY(!job->op_result.success);
    QCOMPARE(job->op_result.msg, QStringLiteral("Could not create advanced profile"));
    QCOMPARE(request_types(*transport).last(), KillWorkerRequest::type());
}

// ---------------------------------------------------------------------------------------------

namespace {

const QByteArray SALES = "city,amount,year\nOslo,10,2019\nLima,20,2019\nOslo,30,2020\nPune,40,2020\nLima,50,2020\n";

// Tries to read a local file by script and says in its title whether it could.
const QByteArray SNOOPING_REPORT = R"(<html><head><title>pending</title></head><body><p>report</p><script>
var request = new XMLHttpRequest();
try {
  request.open('GET', 'file:///etc/hostname', false);
  request.send();
  document.title = request.status === 0 && request.responseText.length === 0 ? 'blocked' : 'read ' + request.responseText.length;
} catch (e) {
  document.title = 'blocked';
}
</script></body></html>
)";

QDateTime fixed_time()
{
    return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 31));
}

} // namespace

class TstProfileTab : public QObject
{
    Q_OBJECT

    QTemporaryDir _temp;
    std::shared_ptr<WebsocketTransport> _websocket;
    static inline int _next_id = 700;

    std::unique_ptr<ProfileTab> profile_page(const std::shared_ptr<CloudNode> &node, const QString &uuid,
                                             const QString &name = QStringLiteral("Sales profile"))
    {
        auto page = Tab::create<ProfileTab>(_next_id++, name, node, uuid);
        page->now = fixed_time;
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        test_win().tab_holder->setCurrentWidget(page->tab_widget);
        page->is_hidden_tab = false;
        return page;
    }

    static void close(std::unique_ptr<ProfileTab> &page)
    {
        QPointer<DownloadProfileThread> job = page->download_profile_thread;
        page->delete_page();
        if (job)
            QTRY_VERIFY_WITH_TIMEOUT(!job || !job->in_progress(), 20000);
        page.reset();
    }

    // A worksheet over SALES on the worker profiles itself; the identifier it asks a page for.
    QString profile_on(RealWorker &worker)
    {
        worker.put(QStringLiteral("data/sales.csv"), SALES);
        auto sheet = Tab::create<WSTab>(_next_id++, QStringLiteral("Sales"),
                                        std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv")),
                                        worker.node);
        test_win().tab_holder->addTab(sheet->tab_widget, sheet->tab_name());
        sheet->is_hidden_tab = false;
        sheet->open();
        if (!QTest::qWaitFor([&] { return sheet->state() == TabState::READY && sheet->ready(); }, 30000))
            return {};
        QString uuid;
        appstatus_glbl().signal_registry->connect_to_on_create_profilepage(
            [&uuid](const std::shared_ptr<CloudNode> &, const QString &, const QString &profile_uuid) {
                uuid = profile_uuid;
            },
            sheet.get());
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        sheet->on_profile();
        if (!QTest::qWaitFor([&] { return !uuid.isEmpty(); }, 30000))
            qWarning("the worksheet asked for no profile page");
        sheet->set_state(TabState::DELETED);
        sheet->delete_page();
        for (ZLVThread *job : sheet->owned_threads())
            job->wait(15000);
        sheet->remove_actions();
        return uuid;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_temp.isValid());
        // The system temporary folder of this run: the reports land there.
        qputenv("TMPDIR", QFile::encodeName(_temp.path()));
        QCOMPARE(QDir::tempPath(), QDir(_temp.path()).canonicalPath());
        _websocket = std::make_shared<WebsocketTransport>();
        _websocket->set_default_timeout_msec(20000);
    }

    void profile_of_a_worksheet_end_to_end()
    {
        Transport installed(_websocket);
        RealWorker worker;
        const QString uuid = profile_on(worker);
        QVERIFY(CreateProfileRequest::is_valid_profile_uuid(uuid));
        const QByteArray report = read(worker.local_path(CreateProfileRequest::profile_path(uuid)));
        QVERIFY(report.contains("Sales"));

        auto page = profile_page(worker.node, uuid);
        QVERIFY(page->open());
        // Before the download has finished nothing can be saved, and no file dialog opens.
        {
            ModalScript script;
            page->save(SaveMode(0));
            QCOMPARE(box_texts(script), QStringList{QStringLiteral("Profile not ready yet")});
        }
        QTRY_VERIFY_WITH_TIMEOUT(!page->profile_to_display.isEmpty(), 30000);
        const QString shown = QDir(QDir::tempPath()).filePath(QStringLiteral("Sales_profile_2024-03-05_14.07.html"));
        QCOMPARE(page->profile_to_display, shown);
        QCOMPARE(read(shown), report);
        QVERIFY(!QFile::exists(QDir(QDir::tempPath()).filePath(uuid + QStringLiteral(".html"))));
        QTRY_COMPARE_WITH_TIMEOUT(page->web_view->url(), QUrl::fromLocalFile(shown), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!page->label_working || page->label_working->isHidden(), 30000);
        // ZLV_SCREENS_DIR: where to keep the shown report for a look.
        if (const QString folder = qEnvironmentVariable("ZLV_SCREENS_DIR"); !folder.isEmpty()) {
            test_win().tab_holder->setCurrentWidget(page->tab_widget);
            QTRY_VERIFY(page->web_view->isVisible());
            test_win().grab().save(QDir(folder).filePath(QStringLiteral("profile_page.png")));
        }

        QTemporaryDir target;
        const QString copy = target.filePath(QStringLiteral("sales report"));
        ModalScript script;
        script.answer(ModalSeam::Answer::ok(copy));
        page->save(SaveMode(0));
        QCOMPARE(read(copy), report);
        QCOMPARE(box_texts(script), QStringList{QStringLiteral("Profile saved to: ") + copy});
        QCOMPARE(script.requests().first().filter, QStringLiteral("Html file (*.html)"));

        // A second page of that name in the same minute shows the report under its own name and
        // leaves the first file alone.
        auto again = profile_page(worker.node, uuid);
        QVERIFY(again->open());
        QTRY_VERIFY_WITH_TIMEOUT(!again->profile_to_display.isEmpty(), 30000);
        QCOMPARE(again->profile_to_display, QDir(QDir::tempPath()).filePath(uuid + QStringLiteral(".html")));
        QCOMPARE(read(shown), report);
        close(again);
        close(page);
    }

    void report_cannot_read_local_files()
    {
        Transport installed(_websocket);
        RealWorker worker;
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        worker.put(QStringLiteral("profiles/") + uuid + QStringLiteral(".html"), SNOOPING_REPORT);
        auto page = profile_page(worker.node, uuid, QStringLiteral("Snoop profile"));
        QVERIFY(page->open());
        // The script sets the title once it has tried.
        QTRY_VERIFY_WITH_TIMEOUT(page->web_view && (page->web_view->title() == QLatin1String("blocked")
                                                    || page->web_view->title().startsWith(QLatin1String("read "))),
                                 30000);
        QCOMPARE(page->web_view->title(), QStringLiteral("blocked"));
        close(page);
    }

    void closing_while_waiting_ends_the_job()
    {
        auto transport = std::make_shared<ScriptedTransport>();
        Transport installed(transport);
        transport->script(GetFileStatusRequest::type(), {{status_answer(false, 0)}});
        auto page = profile_page(scripted_node(), UUID);
        QVERIFY(page->open());
        page->download_profile_thread->recheck_msec = 20;
        QTRY_VERIFY(transport->requests(GetFileStatusRequest::type()).size() >= 2);
        QPointer<DownloadProfileThread> job = page->download_profile_thread;
        page->delete_page();
        QTRY_VERIFY(!job || !job->in_progress());
        QCOMPARE(request_types(*transport).last(), KillWorkerRequest::type());
        QVERIFY(page->profile_to_display.isEmpty());
        page.reset();
    }

    void download_leaving_nothing_is_reported_data()
    {
        QTest::addColumn<bool>("empty_file");
        // The worker says the report is there, but no chunk of it comes down.
        QTest::newRow("download fails") << false;
        // The download succeeds and leaves a file of zero bytes.
        QTest::newRow("download succeeds with an empty file") << true;
    }

    void download_leaving_nothing_is_reported()
    {
        QFETCH(bool, empty_file);
        auto transport = std::make_shared<ScriptedTransport>();
        Transport installed(transport);
        if (empty_file)
            script_empty_download(*transport);
        else
            transport->script(GetFileStatusRequest::type(), {{status_answer(true, 10)}});
        ModalScript script;
        auto page = profile_page(scripted_node(), UUID);
        QVERIFY(page->open());
        QTRY_VERIFY(!page->download_profile_thread->in_progress());
        QTRY_VERIFY(!box_texts(script).isEmpty());
        QVERIFY2(box_texts(script).first().contains(QStringLiteral("Could not create advanced profile")),
                 qPrintable(box_texts(script).join(QLatin1Char('|'))));
        if (empty_file)
            QCOMPARE(QFileInfo(page->download_profile_thread->temp_file).size(), 0);
        // No page over an empty report: nothing shown, nothing to save, and the page says why.
        QVERIFY(page->profile_to_display.isEmpty());
        QVERIFY2(page->label_working->text().startsWith(QStringLiteral("Could not create advanced profile")),
                 qPrintable(page->label_working->text()));
        QVERIFY(!page->web_view || page->web_view->url().isEmpty());
        close(page);
    }

    void cleanupTestCase() { _websocket.reset(); }
};

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv,
                              {[](int c, char **v) {
                                   TstDownloadProfileThread test;
                                   return QTest::qExec(&test, c, v);
                               },
                               [](int c, char **v) {
                                   TstProfileTab test;
                                   return QTest::qExec(&test, c, v);
                               }});
}

#include "tst_profilepage.moc"
