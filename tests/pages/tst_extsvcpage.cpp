// The Cloud Worker service pages: Jupyter Notebook on a real local worker, MLflow and Airflow
// through the worker's services file naming a stand-in server, and the rules of workers of the
// Kubernetes-based service.
#include "pages/htmlpane.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "worksheet/sheetjobs_models.h"
#include "testmainwin.h"

#include "../testsupport/client_transport.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/url_catcher.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QAction>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>
#include <optional>

namespace {

// The stand-in server's log: its arguments and the requests it answered.
QList<QJsonObject> stub_log(const QString &path)
{
    QList<QJsonObject> records;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                records << QJsonDocument::fromJson(line).object();
    return records;
}

QStringList logged_argv(const QString &path)
{
    for (const QJsonObject &record : stub_log(path))
        if (record.contains(QStringLiteral("argv"))) {
            QStringList args;
            for (const QJsonValue &arg : record.value(QStringLiteral("argv")).toArray())
                args << arg.toString();
            return args;
        }
    return {};
}

QList<QJsonObject> logged_requests(const QString &path, const QString &request_path)
{
    QList<QJsonObject> found;
    for (const QJsonObject &record : stub_log(path))
        if (record.value(QStringLiteral("path")).toString() == request_path)
            found << record;
    return found;
}

// Every process's command line, for a secret that must not be there.
bool some_command_line_contains(const QByteArray &text)
{
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile cmdline(it.next() + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            return true;
    }
    return false;
}

// What a launch page handed to the browser holds, checked while it exists: the page must be
// private to this user and the handed address must not carry the token.
QString launch_page_text(const QUrl &handed, const QString &token)
{
    if (!handed.isLocalFile() || handed.toString().contains(token))
        return QStringLiteral("handed over: ") + handed.toString();
    const QFileInfo page(handed.toLocalFile());
    const QFileInfo folder(page.absolutePath());
    if (page.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther))
        return QStringLiteral("the page is readable by others");
    if (folder.permissions() & (QFileDevice::ExeGroup | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ReadOther))
        return QStringLiteral("the folder is open to others");
    QFile file(page.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("no page");
    return QString::fromUtf8(file.readAll());
}

std::shared_ptr<CloudNode> k8s_node()
{
    auto node = std::make_shared<CloudNode>();
    node->region = std::make_shared<CloudRegion>(CloudRegion::K8S, QStringLiteral("svc"), QStringLiteral("Service"));
    node->name = QStringLiteral("k8s worker");
    node->instance_id = QStringLiteral("k-1");
    return node;
}

} // namespace

class TstExtSvcPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void jupyter_notebook_on_a_local_worker();
    void notebook_cell_runs_in_the_embedded_page();
    void mlflow_options_reach_the_server_as_separate_arguments();
    void service_failures_are_reported();
    void k8s_browser_rules();
    void the_token_goes_only_to_the_notebooks_origin_data();
    void the_token_goes_only_to_the_notebooks_origin();
    void notebook_addresses_data();
    void notebook_addresses();
    void address_templates_data();
    void address_templates();

private:
    ExtSvcTab &make_page(const QString &svc_name, const std::shared_ptr<CloudNode> &node, const QString &suffix = {});
    std::vector<std::unique_ptr<ExtSvcTab>> _pages;
    // A notebook page on a real worker, kept from one row to the next.
    std::unique_ptr<RealWorker> _notebook_worker;
    std::unique_ptr<ExtSvcTab> _notebook;
    QTemporaryDir _dir;
    QString _log;
    std::unique_ptr<ClientTransport> _transport;
};

// The pages and their tunnels reach the workers the way the application does.
void TstExtSvcPage::initTestCase()
{
    _transport = std::make_unique<ClientTransport>();
}

void TstExtSvcPage::cleanupTestCase()
{
    if (_notebook) {
        _notebook->delete_page();
        test_win().tab_holder->removeTab(test_win().tab_holder->indexOf(_notebook->tab_widget));
        _notebook.reset();
    }
    _notebook_worker.reset();
    _transport.reset();
}

void TstExtSvcPage::init()
{
    _log = _dir.filePath(QStringLiteral("stub-%1.log").arg(QTest::currentTestFunction()));
    qputenv("ZLV_WEBSVC_STUB_LOG", _log.toUtf8());
}

ExtSvcTab &TstExtSvcPage::make_page(const QString &svc_name, const std::shared_ptr<CloudNode> &node,
                                    const QString &suffix)
{
    const int id = 300 + int(_pages.size());
    auto page = Tab::create<ExtSvcTab>(svc_name, node, id, QStringLiteral("svc %1").arg(id), suffix);
    test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
    test_win().tab_holder->setCurrentWidget(page->tab_widget);
    if (!page->open())
        qFatal("the service page did not open");
    _pages.push_back(std::move(page));
    return *_pages.back();
}

void TstExtSvcPage::cleanup()
{
    for (auto &page : _pages) {
        page->delete_page();
        test_win().tab_holder->removeTab(test_win().tab_holder->indexOf(page->tab_widget));
    }
    _pages.clear();
    QVERIFY(core_conf_glbl().set_mlflow__db_conn_str({}).success);
    QVERIFY(core_conf_glbl().set_mlflow__artifact_location({}).success);
}

void TstExtSvcPage::jupyter_notebook_on_a_local_worker()
{
    if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
        QSKIP("Debian's jupyter-notebook is not installed (scripts/setup.sh installs it)");
    RealWorker worker;
    worker.node->region = std::make_shared<LocalContainerRegion>();
    worker.put(QStringLiteral("work/sales.ipynb"),
               R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})");
    worker.put(QStringLiteral("work/data.csv"), "a,b\n1,2\n");
    UrlCatcher browser({QStringLiteral("http"), QStringLiteral("file")});
    ModalScript modal;

    ExtSvcTab &page = make_page(QStringLiteral("jupyter_lab"), worker.node, QStringLiteral("/lab/tree/work/sales.ipynb"));
    QCOMPARE(page.label_working->text(), QStringLiteral(".. Preparing Jupyter Lab Service on Cloud Worker .."));
    QTRY_VERIFY_WITH_TIMEOUT(!page.web_url.isEmpty(), 60000);
    QVERIFY(!page.url_auth_token.isEmpty());
    // Notebook serves the notebook under its own path, through the tunnel, with the token.
    const QUrl shown(page.web_url);
    QCOMPARE(shown.path(), QStringLiteral("/notebooks/work/sales.ipynb"));
    QCOMPARE(QUrlQuery(shown).queryItemValue(QStringLiteral("token")), page.url_auth_token);
    QTRY_VERIFY_WITH_TIMEOUT(!page.label_working->isVisible(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(page.page->title().contains(QStringLiteral("sales")), 60000);
    // The token is never on a command line every local user can read.
    QVERIFY(!some_command_line_contains(page.url_auth_token.toUtf8()));

    // The home tree.
    page.page->load(QUrl(QStringLiteral("http://127.0.0.1:%1/tree/work").arg(shown.port())));
    QTRY_COMPARE_WITH_TIMEOUT(page.page->url().path(), QStringLiteral("/tree/work"), 60000);
    // A browser outside has none of the view's cookies: it gets a local page that logs it in,
    // never the token itself. A fresh profile (a browser without cookies) ends on the tree.
    page._on_open_in_browser();
    QCOMPARE(browser.urls.size(), 1);
    QVERIFY(launch_page_text(browser.urls[0], page.url_auth_token).contains(page.url_auth_token));
    {
        QWebEngineProfile fresh;
        QWebEnginePage outside(&fresh);
        outside.load(browser.urls[0]);
        QTRY_COMPARE_WITH_TIMEOUT(outside.url().path(), QStringLiteral("/tree/work"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!outside.title().isEmpty() && !outside.title().startsWith(QStringLiteral("http")), 60000);
        QVERIFY2(!outside.title().contains(QStringLiteral("Login"), Qt::CaseInsensitive), qPrintable(outside.title()));
    }

    // What the notebook opens in a new window (a notebook, a new one sent on from a blank window,
    // a terminal) opens as a page of the client, which asks for the service the same way; the
    // token stays out of the page's address.
    QList<QStringList> opened;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_open_ext_svc_web_page(
        [&](const QString &svc, const std::shared_ptr<CloudNode> &node, const QString &name, const QString &suffix,
            const QString &) {
            QCOMPARE(node, worker.node);
            opened << QStringList{svc, name, suffix};
        },
        &context);
    page.page->runJavaScript(QStringLiteral("window.open('/notebooks/work/sales.ipynb?token=%1&kernel_name=python3', '_blank');")
                                 .arg(page.url_auth_token));
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 30000);
    QCOMPARE(opened[0], (QStringList{"jupyter_lab", "sales.ipynb", "/notebooks/work/sales.ipynb?kernel_name=python3"}));
    page.page->runJavaScript(QStringLiteral("var w = window.open('', '_blank'); w.location = '/terminals/1';"));
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 2, 30000);
    QCOMPARE(opened[1], (QStringList{"jupyter_lab", "1", "/terminals/1"}));


    // A download reaches the save chooser once, from the address the notebook's own link gives
    // (without the token: the server refused that with 403 before the header carried it).
    modal.answer(ModalSeam::Answer::ok(_dir.filePath(QStringLiteral("data.csv"))));
    modal.answer(ModalSeam::Answer::pressed(QMessageBox::No));
    page.page->download(QUrl(QStringLiteral("http://127.0.0.1:%1/files/work/data.csv?download=1").arg(shown.port())));
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 2, 60000);
    QCOMPARE(modal.requests()[0].kind, ModalSeam::Kind::SaveFileName);
    QFile saved(_dir.filePath(QStringLiteral("data.csv")));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("a,b\n1,2\n"));

    // "Save link" on a notebook's link brings the notebook page's HTML: offered as a page, not
    // under the notebook's own name.
    modal.answer(ModalSeam::Answer::cancelled());
    page.page->download(QUrl(QStringLiteral("http://127.0.0.1:%1/notebooks/work/sales.ipynb").arg(shown.port())));
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 3, 60000);
    QCOMPARE(modal.last().kind, ModalSeam::Kind::SaveFileName);
    QVERIFY2(modal.last().dir.endsWith(QStringLiteral("sales.html")), qPrintable(modal.last().dir));
    QCOMPARE(modal.last().filter, QStringLiteral("*.html"));

    // Without a browser the page says so instead of doing nothing.
    // The notebook goes out as a local launch page: no program for either kind of address.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
    const int boxes = modal.count();
    page._on_open_in_browser();
    QCOMPARE(modal.count(), boxes + 1);
    QVERIFY2(modal.last().text.contains(QStringLiteral("No web browser could be opened")), qPrintable(modal.last().text + modal.last().details));
    QVERIFY(!modal.last().text.contains(page.url_auth_token));
    QDesktopServices::setUrlHandler("http", &browser, "open");
    QDesktopServices::setUrlHandler("file", &browser, "open");
}

// A notebook's kernel talks to the page over the server's websocket: a cell runs and shows its
// output in the embedded page.
void TstExtSvcPage::notebook_cell_runs_in_the_embedded_page()
{
    if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
        QSKIP("Debian's jupyter-notebook is not installed (scripts/setup.sh installs it)");
    RealWorker worker;
    worker.node->region = std::make_shared<LocalContainerRegion>();
    worker.put(QStringLiteral("work/calc.ipynb"),
               R"nb({"cells": [{"cell_type": "code", "execution_count": null, "metadata": {}, "outputs": [],
                   "source": ["print(6*7)"]}],
                   "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3", "language": "python"}},
                   "nbformat": 4, "nbformat_minor": 5})nb");
    ExtSvcTab &page = make_page(QStringLiteral("jupyter_lab"), worker.node, QStringLiteral("/lab/tree/work/calc.ipynb"));
    QTRY_VERIFY_WITH_TIMEOUT(page.page->title().contains(QStringLiteral("calc")), 60000);

    // Until the page's script gives `wanted`, asked again and again.
    const auto answers = [&page](const QString &script, const QString &wanted, int msec) {
        return QTest::qWaitFor(
            [&] {
                auto got = std::make_shared<std::optional<QString>>();
                page.page->runJavaScript(script, [got](const QVariant &value) { *got = value.toString(); });
                if (!QTest::qWaitFor([&] { return got->has_value(); }, 5000))
                    return false;
                return got->value_or(QString()) == wanted;
            },
            msec);
    };
    QVERIFY(answers(QStringLiteral("(window.Jupyter && Jupyter.notebook && Jupyter.notebook.kernel"
                                   " && Jupyter.notebook.kernel.is_connected()) ? 'connected' : 'waiting'"),
                    QStringLiteral("connected"), 60000));
    QVERIFY(answers(QStringLiteral("Jupyter.notebook.get_cell(0).execute(); 'sent'"), QStringLiteral("sent"), 30000));
    QVERIFY(answers(QStringLiteral("Jupyter.notebook.get_cell(0).output_area.outputs"
                                   ".map(function (o) { return o.text || ''; }).join('')"),
                    QStringLiteral("42\n"), 60000));
}

void TstExtSvcPage::mlflow_options_reach_the_server_as_separate_arguments()
{
    const QString stub = QDir(qEnvironmentVariable("ZLV_TEST_SOURCE_DIR")).filePath("tests/testsupport/websvc_stub.py");
    RealWorker worker;
    worker.node->region = std::make_shared<LocalContainerRegion>();
    QFile services(worker.dir.filePath(QStringLiteral("services.json")));
    QVERIFY(services.open(QIODevice::WriteOnly));
    services.write(QJsonDocument(QJsonObject{{"mlflow", stub}, {"airflow", stub}}).toJson());
    services.close();
    // Values with blanks and what a shell would read: each stays one argument.
    const QString db = QStringLiteral("sqlite:///my runs.db; touch /tmp/x");
    const QString artifacts = QStringLiteral("file:///tmp/art $(id)");
    QVERIFY(core_conf_glbl().set_mlflow__db_conn_str(db).success);
    QVERIFY(core_conf_glbl().set_mlflow__artifact_location(artifacts).success);

    ExtSvcTab &page = make_page(QStringLiteral("mlflow"), worker.node, QStringLiteral("/#/models"));
    QCOMPARE(*page.additional_start_args,
             (QStringList{"--backend-store-uri", db, "--default-artifact-root", artifacts, "--artifacts-destination",
                          artifacts}));
    QTRY_VERIFY_WITH_TIMEOUT(!logged_requests(_log, QStringLiteral("/")).isEmpty(), 60000);
    const QStringList argv = logged_argv(_log);
    QCOMPARE(argv.mid(argv.indexOf(QStringLiteral("--backend-store-uri"))),
             (QStringList{"--backend-store-uri", db, "--default-artifact-root", artifacts, "--artifacts-destination",
                          artifacts}));
    // A worker of this computer gets no bearer header.
    QVERIFY(!logged_requests(_log, QStringLiteral("/")).first().value("headers").toObject().contains("authorization"));
    QVERIFY(page.web_url.endsWith(QStringLiteral("/#/models")));
    // The worker's proxy let the page's requests through: they carry the service's token.
    QTRY_COMPARE_WITH_TIMEOUT(page.page->title(), QStringLiteral("service stand-in"), 60000);

    // Airflow on the same worker: its graph page.
    ExtSvcTab &airflow = make_page(QStringLiteral("airflow"), worker.node, QStringLiteral("/dags/sales_dag/graph"));
    QVERIFY(!airflow.additional_start_args);
    QTRY_VERIFY_WITH_TIMEOUT(!logged_requests(_log, QStringLiteral("/dags/sales_dag/graph")).isEmpty(), 60000);
    // The pipeline check after a code export asks the same Airflow, through the proxy too.
    IsAirflowDagActiveThread check(nullptr, QString(), QStringLiteral("sales_dag"));
    check.node = worker.node;
    check.start();
    QVERIFY(QTest::qWaitFor([&] { return check.isFinished(); }, 60000));
    QVERIFY2(check.op_result.success, qPrintable(check.op_result.msg));
    QCOMPARE(check.status_code, std::optional<int>(200));
}

void TstExtSvcPage::service_failures_are_reported()
{
    RealWorker worker;
    worker.node->region = std::make_shared<LocalContainerRegion>();
    ModalScript modal;
    // No services file and no Airflow on this computer.
    ExtSvcTab &missing = make_page(QStringLiteral("airflow"), worker.node);
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 1, 60000);
    QVERIFY(modal.last().text.contains(QStringLiteral("Could not connect to Cloud Worker and display the page.")));
    QVERIFY(modal.last().text.contains(QStringLiteral("not installed")) || modal.last().details.contains("not installed"));
    QVERIFY(missing.web_url.isEmpty());
    QVERIFY(missing.label_working->isVisible());
    // The page left open says why, not only that it failed.
    QTRY_COMPARE(missing.label_working->text(),
                 QStringLiteral("Could not connect to Cloud Worker and display the page.\n\n"
                                "The service airflow is not installed on this Cloud Worker."));

    // Options the worker does not know for a service are refused, never passed on.
    QVERIFY(core_conf_glbl().set_mlflow__db_conn_str(QStringLiteral("--help")).success);
    QStringList refused{QStringLiteral("--workers"), QStringLiteral("4")};
    StartServiceRequest request;
    request.svc_name = QStringLiteral("mlflow");
    request.additional_start_args = refused;
    const auto answer = api_manager_glbl().get_response(request, std::make_shared<WebsClient>(worker.node));
    QVERIFY(!answer->op_result.success);
    QVERIFY(answer->op_result.msg.contains(QStringLiteral("--workers")));
}

void TstExtSvcPage::k8s_browser_rules()
{
    UrlCatcher browser({QStringLiteral("http"), QStringLiteral("file")});
    ModalScript modal;
    // The tunnel cannot reach a worker of the service from here: the page reports it once.
    ExtSvcTab &mlflow = make_page(QStringLiteral("mlflow"), k8s_node());
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 1, 30000);
    mlflow.open_in_external_browser(QStringLiteral("http://127.0.0.1:5000/"));
    QCOMPARE(modal.count(), 2);
    QVERIFY(modal.last().text.startsWith(QStringLiteral("This service type on a k8s Cloud Worker cannot be displayed")));
    QVERIFY(browser.urls.isEmpty());

    ExtSvcTab &jupyter = make_page(QStringLiteral("jupyter_lab"), k8s_node());
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 3, 30000);
    QCOMPARE(jupyter.page_name(), QStringLiteral("Cloud Worker Jupyter Notebook"));
    QStringList menu;
    const TabNameRightClickActions tab_menu = jupyter.get_tab_name_right_click_actions();
    for (QAction *action : *tab_menu.tab_actions)
        menu << action->text();
    QCOMPARE(menu, (QStringList{"Reload", "Open in browser"}));
    // The token as the address of the view carries it, and one that HTML or a query would read.
    jupyter.local_url = QStringLiteral("http://127.0.0.1:8888/lab");
    const int lifetime = ExtSvcTab::launch_page_lifetime_msec;
    ExtSvcTab::launch_page_lifetime_msec = 500;
    const QList<std::pair<QString, QString>> cases{
        {QStringLiteral("t0k"), QStringLiteral("http://127.0.0.1:8888/lab?x=1&token=t0k")},
        {QStringLiteral("a+b&c\"</script>"), QStringLiteral("http://127.0.0.1:8888/lab")}};
    const QStringList targets{QStringLiteral("http://127.0.0.1:8888/lab?x=1&amp;token=t0k"),
                              QStringLiteral("http://127.0.0.1:8888/lab?token=a%2Bb%26c%22%3C%2Fscript%3E")};
    for (qsizetype i = 0; i < cases.size(); ++i) {
        jupyter.url_auth_token = cases[i].first;
        jupyter.open_in_external_browser(cases[i].second);
        QCOMPARE(browser.urls.size(), i + 1);
        const QString text = launch_page_text(browser.urls[i], cases[i].first);
        QVERIFY2(text.contains(QStringLiteral("url=") + targets[i] + QLatin1Char('"')), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("c\"</script>")), qPrintable(text));
    }
    ExtSvcTab::launch_page_lifetime_msec = lifetime;
    QCOMPARE(modal.count(), 3);
    // Gone once the browser has had its time.
    for (const QUrl &handed : std::as_const(browser.urls))
        QTRY_VERIFY(!QFileInfo::exists(QFileInfo(handed.toLocalFile()).absolutePath()));
}

void TstExtSvcPage::the_token_goes_only_to_the_notebooks_origin_data()
{
    // "{port}" is the notebook's port, "{closed}" a port nobody listens on, "{dir}" a folder here.
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("with_token");
    QTest::newRow("the notebook's own tree") << "http://127.0.0.1:{port}/tree/work" << true;
    QTest::newRow("another port of its host") << "http://127.0.0.1:{closed}/page" << false;
    QTest::newRow("another name of its host") << "http://localhost:{port}/tree/work" << false;
    QTest::newRow("https at its host and port") << "https://127.0.0.1:{port}/tree/work" << false;
    QTest::newRow("a data address") << "data:text/html,<p>elsewhere</p>" << false;
    QTest::newRow("a file of this computer") << "file://{dir}/page.html" << false;
}

// "Open in browser" after the view has gone elsewhere (a link out, a typed address): the
// notebook's token goes only to its own origin; any other address is handed on as it is.
void TstExtSvcPage::the_token_goes_only_to_the_notebooks_origin()
{
    QFETCH(QString, address);
    QFETCH(bool, with_token);
    if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
        QSKIP("Debian's jupyter-notebook is not installed (scripts/setup.sh installs it)");
    if (!_notebook) {
        _notebook_worker = std::make_unique<RealWorker>();
        _notebook_worker->node->region = std::make_shared<LocalContainerRegion>();
        _notebook_worker->put(QStringLiteral("work/data.csv"), "a,b\n1,2\n");
        auto page = Tab::create<ExtSvcTab>(QStringLiteral("jupyter_lab"), _notebook_worker->node, 290,
                                           QStringLiteral("notebook"), QStringLiteral("/lab/tree/work"));
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        QVERIFY(page->open());
        _notebook = std::move(page);
    }
    ExtSvcTab &page = *_notebook;
    QTRY_VERIFY_WITH_TIMEOUT(!page.web_url.isEmpty() && !page.label_working->isVisible(), 60000);
    QVERIFY(!page.url_auth_token.isEmpty());
    quint16 closed = 0;
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        closed = server.serverPort();
    }
    QFile local_page(_dir.filePath(QStringLiteral("page.html")));
    QVERIFY(local_page.open(QIODevice::WriteOnly));
    local_page.write("<p>a page of this computer</p>");
    local_page.close();
    address.replace(QStringLiteral("{port}"), QString::number(QUrl(page.web_url).port()))
        .replace(QStringLiteral("{closed}"), QString::number(closed))
        .replace(QStringLiteral("{dir}"), _dir.path());
    const QUrl target(address);
    page.page->load(target);
    // Where the view ends, after any redirect of the server it reached.
    const auto arrived = [&] {
        const QUrl at = page.page->url();
        return at.host().isEmpty() ? at == target
                                   : at.scheme() == target.scheme() && at.host() == target.host() && at.port() == target.port();
    };
    QTRY_VERIFY_WITH_TIMEOUT(arrived(), 30000);
    const QUrl shown = page.page->url();

    UrlCatcher browser({QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("data")});
    ModalScript modal;
    page._on_open_in_browser();
    QCOMPARE(modal.count(), 0);
    QCOMPARE(browser.urls.size(), 1);
    const QUrl handed = browser.urls.first();
    QVERIFY2(!handed.toString().contains(page.url_auth_token), qPrintable(handed.toString()));
    if (!with_token) {
        QCOMPARE(handed, shown);
        return;
    }
    QUrl expected(shown);
    QUrlQuery query(shown);
    query.addQueryItem(QStringLiteral("token"), page.url_auth_token);
    expected.setQuery(query);
    const QString text = launch_page_text(handed, page.url_auth_token);
    QVERIFY2(text.contains(QStringLiteral("url=") + expected.toString(QUrl::FullyEncoded).toHtmlEscaped() + QLatin1Char('"')),
             qPrintable(text));
}

void TstExtSvcPage::notebook_addresses_data()
{
    QTest::addColumn<QString>("lab");
    QTest::addColumn<QString>("notebook");
    QTest::newRow("notebook") << "http://127.0.0.1:9/lab/tree/a/b.ipynb?token=t"
                              << "http://127.0.0.1:9/notebooks/a/b.ipynb?token=t";
    QTest::newRow("simple mode file") << "http://127.0.0.1:9/doc/tree/a/data.csv?token=t"
                                      << "http://127.0.0.1:9/edit/a/data.csv?token=t";
    QTest::newRow("folder") << "http://127.0.0.1:9/doc/tree/models/m1/" << "http://127.0.0.1:9/tree/models/m1/";
    QTest::newRow("root") << "http://127.0.0.1:9/?token=t" << "http://127.0.0.1:9/?token=t";
}

void TstExtSvcPage::notebook_addresses()
{
    QFETCH(QString, lab);
    QFETCH(QString, notebook);
    QCOMPARE(ExtSvcTab::notebook_address(lab), notebook);
}

void TstExtSvcPage::address_templates_data()
{
    QTest::addColumn<QString>("svc");
    QTest::addColumn<bool>("k8s");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("expected");
    QTest::newRow("jupyter k8s") << "jupyter_lab" << true << "/lab/tree/x.ipynb"
                                 << "http://127.0.0.1:{port}/lab/tree/x.ipynb?token={token}";
    QTest::newRow("mlflow k8s") << "mlflow" << true << "/#/models" << "http://127.0.0.1:{port}/#/models";
    QTest::newRow("airflow elsewhere") << "airflow" << false << "" << "http://127.0.0.1:{port}/";
}

void TstExtSvcPage::address_templates()
{
    QFETCH(QString, svc);
    QFETCH(bool, k8s);
    QFETCH(QString, suffix);
    QFETCH(QString, expected);
    auto node = k8s ? k8s_node() : std::make_shared<CloudNode>();
    QCOMPARE(TCPTunnel::generate_ext_svc_url(svc, node, suffix, k8s), expected);
}

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstExtSvcPage test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_extsvcpage.moc"
