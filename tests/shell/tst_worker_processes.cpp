// The worksheets this client runs on a real Cloud Worker of this computer, inside the
// application's own main window: Reset ends them, a closed page frees its own, a close that could
// not is said and the client's quit ends what is left. The worker itself is asked what it holds.
#include "../testsupport/client_transport.h"

#include "foundation/appsettings.h"
#include "foundation/modalseam.h"
#include "cloud/workerfleet.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "common/commonwidgets_statusbar.h"
#include "worksheet/sheetpage.h"
#include "worksheet/workerlink.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/cloud_node.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

namespace {

const QByteArray SALES = "city,amount\nOslo,10\nLima,20\nPune,40\n";

// The real transport, with every request to end a worker process failing on the way, as when the
// worker cannot be reached for it.
class KillsFail : public APITransport
{
public:
    explicit KillsFail(std::shared_ptr<APITransport> real) : _real(std::move(real)) {}
    QJsonObject exchange(const WebsClient &client, const QJsonObject &request) override
    {
        return exchange_with_data(client, request, {}).json;
    }
    Answer exchange_with_data(const WebsClient &client, const QJsonObject &request, const QByteArray &data) override
    {
        if (request.value(QStringLiteral("request_type")).toString() == KillWorkerRequest::type())
            throw ZLVError(QStringLiteral("The connection to the Cloud Worker was lost."));
        return _real->exchange_with_data(client, request, data);
    }

private:
    std::shared_ptr<APITransport> _real;
};

} // namespace

class TstWorkerProcesses : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ClientTransport> _transport;
    std::unique_ptr<MainWin> _window;
    CloudRegionPtr _region;
    LocalWorker _worker;

    TabManager &deck() const { return *_window->pagedeck; }

    // The manager's record of the worker as listed now.
    CloudNodePtr listed() const
    {
        for (const CloudNodePtr &node : workerfleet_glbl().get_node_list(_region))
            if (node->instance_id == _worker.instance_id)
                return node;
        return nullptr;
    }

    // The list read again: the manager then holds a fresh record of the worker.
    CloudNodePtr refresh_list()
    {
        const CloudNodePtr before = listed();
        workerfleet_glbl().refresh_nodes_async(_region);
        if (!QTest::qWaitFor([&] { return listed() && listed() != before && listed()->ready; }, 30000))
            qFatal("the worker was not listed again");
        return listed();
    }

    // The worker's own answer: does it hold the worksheet of that worker process?
    static bool holds(const CloudNodePtr &node, const QString &worker_id)
    {
        const auto beat = api_manager_glbl().get_response(HeartBeatRequest(), std::make_shared<WebsClient>(node, worker_id));
        if (!beat->op_result.success || !beat->has_worksheet)
            qFatal("the worker did not say what it holds: %s", qPrintable(beat->op_result.full_text()));
        return *beat->has_worksheet;
    }

    WSTab *open_page(const QString &name)
    {
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv"));
        const std::shared_ptr<Tab> tab = deck().create_sheetpage(source, name, listed(), {}, {});
        auto *page = dynamic_cast<WSTab *>(tab.get());
        if (!page)
            qFatal("the page factory made no worksheet page");
        page->open();
        deck().add_tab(tab);
        if (!QTest::qWaitFor([page] { return page->ready() && page->wsm->webs_client; }, 30000))
            qFatal("the page did not load");
        return page;
    }

    QList<WSTab *> sheets() const
    {
        QList<WSTab *> found;
        for (const std::shared_ptr<Tab> &tab : deck().tab_list) {
            auto *page = dynamic_cast<WSTab *>(tab.get());
            if (page && page->state() != TabState::DELETED)
                found << page;
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        _transport = std::make_unique<ClientTransport>();
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        QVERIFY(CloudStore::set_cloud_config_list({}).success);
        QVERIFY(CloudStore::set_k8s_config_list({}).success);
        QVERIFY(core_conf_glbl().set_cloud__local_container_enabled(true).success);
        WSTab::register_page_maker();
        ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
        appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
        appsettings_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
        _window = std::make_unique<MainWin>(nullptr, false, QStringList());
        _window->toggle_welcome(false);
        _window->show();

        _worker = ContainerHelper().launch_worker(QStringLiteral("Procs"));
        QDir().mkpath(_worker.home() + QStringLiteral("/data"));
        QFile csv(_worker.home() + QStringLiteral("/data/sales.csv"));
        QVERIFY(csv.open(QIODevice::WriteOnly));
        csv.write(SALES);
        csv.close();
        for (const CloudRegionPtr &region : workerfleet_glbl().get_region_list())
            if (region->is_local_container())
                _region = region;
        QVERIFY(_region);
        refresh_list();
    }
    void cleanupTestCase()
    {
        _window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        page_factory_glbl().register_page(PageKind::Worksheet, {});
        for (const LocalWorker &worker : ContainerHelper().list_workers())
            ContainerHelper().terminate_worker(worker.instance_id);
        _transport.reset();
    }
    void cleanup()
    {
        for (WSTab *page : sheets())
            deck().delete_tab(page);
        QTRY_VERIFY_WITH_TIMEOUT(sheets().isEmpty(), 15000);
    }

    // Reset ends the worksheets of both pages on the worker, also when the list was read again
    // since they opened.
    void reset_ends_the_worksheets_of_this_client()
    {
        WSTab *first = open_page(QStringLiteral("First"));
        WSTab *second = open_page(QStringLiteral("Second"));
        const CloudNodePtr node = refresh_list();
        QVERIFY(holds(node, first->wsm->worker_uuid));
        QVERIFY(holds(node, second->wsm->worker_uuid));

        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(MsgBox::Yes));
        workerfleet_glbl().reset_node(node);
        QCOMPARE(script.count(), 1);
        QVERIFY2(script.last().text.startsWith(QStringLiteral("Resetting a Cloud Worker will terminate")),
                 qPrintable(script.last().text));
        QVERIFY(!holds(node, first->wsm->worker_uuid));
        QVERIFY(!holds(node, second->wsm->worker_uuid));
    }

    // A closed page frees its worksheet on the worker. One whose worker could not be told keeps
    // it there: the user reads so, and the client's quit (the main window closed, then its
    // clean-up) ends it with every other worksheet of the client.
    void a_closed_page_frees_its_worksheet_and_the_quit_ends_the_rest()
    {
        WSTab *closed = open_page(QStringLiteral("Closed"));
        const QString closed_id = closed->wsm->worker_uuid;
        QVERIFY(holds(listed(), closed_id));
        deck().delete_tab(closed);
        QTRY_VERIFY_WITH_TIMEOUT(!holds(listed(), closed_id), 15000);

        WSTab *kept = open_page(QStringLiteral("Kept"));
        WSTab *failed = open_page(QStringLiteral("Sales"));
        const QString kept_id = kept->wsm->worker_uuid;
        const QString failed_id = failed->wsm->worker_uuid;
        QSignalSpy said(_window->statusbar, &QStatusBar::messageChanged);
        const std::shared_ptr<APITransport> real = api_manager_glbl().transport();
        api_manager_glbl().set_transport(std::make_shared<KillsFail>(real));
        deck().delete_tab(failed);
        const QString warning = QStringLiteral("The Cloud Worker \"Procs\" could not free the closed worksheet Sales; it "
                                               "is asked again when you quit.");
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(said.cbegin(), said.cend(),
                                             [&](const QList<QVariant> &args) { return args.value(0).toString() == warning; }),
                                 15000);
        api_manager_glbl().set_transport(real);
        QVERIFY(holds(listed(), failed_id));

        const CloudNodePtr node = refresh_list();
        QVERIFY(_window->close());
        _window->run_shutdown_cleanup_tasks();
        QVERIFY(!holds(node, kept_id));
        QVERIFY(!holds(node, failed_id));
    }
};

int main(int argc, char **argv)
{
    // The welcome page renders without a GPU.
    qputenv("QT_QUICK_BACKEND", "software");
    // The window would take the test's own arguments (a function to run) for documents to open.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    TstWorkerProcesses test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_processes.moc"
