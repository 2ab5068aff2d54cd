// The web page in an offscreen embedded browser against loopback servers: the bearer token header
// per origin, navigation before and after the first load, downloads, and the system browser when
// the engine is missing.
#include "pages/htmlpane.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "testmainwin.h"

#include "../testsupport/http_stub.h"
#include "../testsupport/logcapture.h"

#include <QAction>
#include <QApplication>
#include <QScopeGuard>

#include <unistd.h>
#include <QWebEngineHistory>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

// A worker of the Kubernetes-based service with a scripted token.
class TokenNode : public CloudNode
{
public:
    // Stands in for a worker without any network: the test decides the token, and the page gets it
    // through the same virtual call it makes on a real CloudNode.
    explicit TokenNode(QString token_) : token(std::move(token_)) {}
    // Each call counts, and takes the next entry of `sequence` until that runs out; from then on
    // `token` is returned for good. With sequence {old, new} and token other, three calls give
    // old, new, other. The method is const, so the mutex, the list and the counter have to be
    // mutable.
    QString get_jwt_access_token() const override
    {
        QMutexLocker lock(&mutex);
        ++calls;
        return sequence.isEmpty() ? token : sequence.takeFirst();
    }
    // Changes only the fallback: entries still left in `sequence` go out before the new value. An
    // empty value makes a worker that has no token.
    void set_token(const QString &value)
    {
        QMutexLocker lock(&mutex);
        token = value;
    }
    mutable QMutex mutex;
    QString token;
    // Handed out first, one a call, before `token`.
    mutable QStringList sequence;
    // Lets a test prove that no further token was asked for, which the requests at the server
    // alone would not show.
    mutable int calls = 0;
};

// Answers the browser's requests instead of a browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // QDesktopServices keeps one handler per scheme for the whole process, so one catcher at a
    // time can be in force. The slot is named as a string and called through the meta-object, so
    // open() must stay a slot that takes a single QUrl.
    UrlCatcher()
    {
        QDesktopServices::setUrlHandler("http", this, "open");
        QDesktopServices::setUrlHandler("https", this, "open");
    }
    // The handlers are global and would otherwise outlast this object, and later tests would have
    // their addresses sent to it.
    ~UrlCatcher() override
    {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }
    // In the order they were handed over, repeats included, so tests can check both the count and
    // each address.
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls << url; }
};

// A page whose HTML also asks for an image from each of the other origins.
HttpStub::Reply page_with_images(const QStringList &image_urls)
{
    // The title turns to 'loaded' in window.onload, which waits for the images whether they arrive
    // or are blocked. A test that waits for this title can therefore also check that some image
    // was not asked for. With an empty list the page has only the script and serves as a plain
    // target.
    HttpStub::Reply reply;
    reply.body = "<html><body>page";
    for (const QString &url : image_urls)
        reply.body += "<img src=\"" + url.toUtf8() + "\">";
    // Every image has loaded or failed by then.
    reply.body += "<script>window.onload = () => { document.title = 'loaded'; };</script></body></html>";
    return reply;
}

// Gives an empty value both for a missing header and for one without content; has_auth() tells the
// two apart.
QByteArray auth_of(const HttpStub::Request &request)
{
    return request.headers.value("authorization");
}

bool has_auth(const HttpStub::Request &request)
{
    return request.headers.contains("authorization");
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot whose name ends in
// _data fills the rows for the test of the same name. The tests share one main window and its tab
// holder, so each must leave them as it found them.
class TstWebPage : public QObject
{
    Q_OBJECT

private slots:
    // Called by Qt Test after each test function and after each data row, also when a check
    // failed, so a row never starts with the pages of the one before.
    void cleanup();

    void token_header_goes_to_its_own_origin_only();
    void token_stays_off_other_documents_and_redirects_data();
    void token_stays_off_other_documents_and_redirects();
    void token_goes_to_the_services_own_websockets_data();
    void token_goes_to_the_services_own_websockets();
    void refused_token_is_fetched_again();
    void token_flag_without_worker_fails();
    void commands_before_and_after_the_first_load();
    void downloads_of_the_own_view_only();
    void interrupted_download_frees_the_page();
    void without_engine_addresses_go_to_the_browser();
    void engine_that_cannot_start_as_root_data();
    void engine_that_cannot_start_as_root();

private:
    WebPageTab &make_page(const QString &url = {}, std::shared_ptr<CloudNode> node = {});
    // Owns the pages until cleanup(). Holding pointers keeps the references that make_page()
    // returned valid when a later call makes the vector grow.
    std::vector<std::unique_ptr<WebPageTab>> _pages;
};

// Builds a page as the current tab of the test window. Ids count up from 100 within one test: the
// first page is 100 "web 100", the second 101, and after cleanup() the count starts again. The
// worker is set before init(), so it is already in place when the page builds its parts.
WebPageTab &TstWebPage::make_page(const QString &url, std::shared_ptr<CloudNode> node)
{
    const int id = 100 + int(_pages.size());
    auto page = std::make_unique<WebPageTab>(id, QStringLiteral("web %1").arg(id), url);
    page->node = std::move(node);
    page->init();
    test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
    test_win().tab_holder->setCurrentWidget(page->tab_widget);
    _pages.push_back(std::move(page));
    return *_pages.back();
}

void TstWebPage::cleanup()
{
    // A page may already be deleted by what the test did, so delete_page() is called only for the
    // others. The tab is taken out while its widget can still be looked up, before the pages
    // themselves are freed.
    for (auto &page : _pages) {
        if (page->state() != TabState::DELETED)
            page->delete_page();
        test_win().tab_holder->removeTab(test_win().tab_holder->indexOf(page->tab_widget));
    }
    _pages.clear();
}

void TstWebPage::token_header_goes_to_its_own_origin_only()
{
    // Three servers on one host differ by port, and that is enough to make them three origins.
    HttpStub a, b, other;
    a.route("/", page_with_images({a.url("/a.png"), b.url("/b.png"), other.url("/o.png")}));
    b.route("/", page_with_images({a.url("/a.png"), b.url("/b.png")}));

    auto node_a = std::make_shared<TokenNode>(QStringLiteral("a"));
    WebPageTab &first = make_page({}, node_a);
    first.display_web_page(a.url(), false, true);
    QTRY_COMPARE_WITH_TIMEOUT(first.page->title(), QStringLiteral("loaded"), 30000);
    // The very first request already carries it.
    QCOMPARE(auth_of(a.requests.first()), QByteArray("Bearer a"));
    // An image is a request of its own, apart from the document's, so this shows that the header
    // also goes with what the page loads from its own origin.
    QCOMPARE(auth_of(a.requests_of("/a.png").first()), QByteArray("Bearer a"));
    // What the service's documents ask of other origins could be a redirect that keeps the
    // header: it does not go.
    QVERIFY(b.requests_of("/b.png").isEmpty());
    QVERIFY(other.requests_of("/o.png").isEmpty());

    // A second token page of another worker on B: its own worker's token goes to B, and A's
    // page's token never goes with the requests of B's page.
    auto node_b = std::make_shared<TokenNode>(QStringLiteral("b"));
    WebPageTab &second = make_page({}, node_b);
    // Cookies, cache and a profile's request interceptor are shared by all pages of a profile, so
    // two pages with different tokens must not have the same one.
    QVERIFY(second.profile && second.profile != first.profile);
    // Drops what the first page asked of A; the check below that A got no image request counts
    // only the second page.
    a.requests.clear();
    second.display_web_page(b.url(), false, true);
    QTRY_COMPARE_WITH_TIMEOUT(second.page->title(), QStringLiteral("loaded"), 30000);
    QCOMPARE(auth_of(b.requests_of("/").first()), QByteArray("Bearer b"));
    QCOMPARE(auth_of(b.requests_of("/b.png").first()), QByteArray("Bearer b"));
    QVERIFY(a.requests_of("/a.png").isEmpty());

    // A plain page (no token) asks what it likes, with no header.
    WebPageTab &plain = make_page();
    b.requests.clear();
    plain.display_web_page(b.url());
    QTRY_COMPARE_WITH_TIMEOUT(plain.page->title(), QStringLiteral("loaded"), 30000);
    // A's list was cleared before the second page and that page asked A for no image, so exactly
    // this one request is left.
    QCOMPARE(a.requests_of("/a.png").size(), 1);
    QVERIFY(!has_auth(a.requests_of("/a.png").first()));
    QVERIFY(!has_auth(b.requests_of("/").first()));

    // A worker without a token gives no header.
    node_b->set_token({});
    // The worker still exists and the token flag is set, unlike in
    // token_flag_without_worker_fails(): an empty token is no error and the page loads.
    WebPageTab &third = make_page({}, node_b);
    b.requests.clear();
    third.display_web_page(b.url("/?none"), false, true);
    // Waits for the request and not for the title, as the header is all that matters here. The
    // query does not keep the request from being found under "/".
    QTRY_VERIFY_WITH_TIMEOUT(!b.requests_of("/").isEmpty(), 30000);
    QCOMPARE(auth_of(b.requests_of("/").first()), QByteArray());
}

void TstWebPage::token_stays_off_other_documents_and_redirects_data()
{
    // The value also picks the branch of the test: the two ending in " page" start at /go, "link"
    // and "other document" start at "/" and then leave it, and "307 fetch" is what remains at the
    // end.
    QTest::addColumn<QString>("road");
    QTest::newRow("a page of another origin shown in the same view") << QStringLiteral("other document");
    QTest::newRow("a fetch of the origin redirected (307) to another port") << QStringLiteral("307 fetch");
    QTest::newRow("the service's page goes to another origin") << QStringLiteral("link");
    QTest::newRow("the page redirected (307) to another port") << QStringLiteral("307 page");
    QTest::newRow("the page redirected (308) to another port") << QStringLiteral("308 page");
}

// The token goes only with the service's own documents' requests to its own origin: never to an
// address it redirects to, never for a document of another origin.
void TstWebPage::token_stays_off_other_documents_and_redirects()
{
    QFETCH(QString, road);
    HttpStub service, other;
    // A redirect to the other server. 307 and 308 both make the browser repeat the request with
    // its method unchanged, the first as temporary and the second as permanent.
    const auto moved = [&other](int code, const QString &path) {
        HttpStub::Reply reply;
        reply.code = code;
        reply.headers << "Location: " + other.url(path).toUtf8();
        return reply;
    };
    HttpStub::Reply fetching;
    // The title tells the two outcomes apart: 'fetched' if the browser let the script have the
    // answer, 'failed' if the promise was rejected.
    fetching.body = "<html><body>page<script>fetch('/jump.json').then(() => { document.title = 'fetched'; }, "
                    "() => { document.title = 'failed'; });</script></body></html>";
    service.route("/", road == QLatin1String("307 fetch") ? fetching : page_with_images({}));
    service.route("/jump.json", moved(307, QStringLiteral("/o.json")));
    service.route("/go", moved(road == QLatin1String("308 page") ? 308 : 307, QStringLiteral("/landing")));
    // Here the direction is reversed: a document of the other origin asks the service for an
    // image. The address alone would match the token's origin, so the document that asks has to
    // count too.
    other.route("/", page_with_images({service.url("/a.png")}));
    other.route("/landing", page_with_images({}));
    service.route("/a.png", HttpStub::Reply{});

    WebPageTab &page = make_page({}, std::make_shared<TokenNode>(QStringLiteral("secret")));
    if (road.endsWith(QLatin1String(" page"))) {
        // The page still lands where it was sent, without the token.
        page.display_web_page(service.url("/go"), false, true);
        QTRY_COMPARE_WITH_TIMEOUT(page.page->title(), QStringLiteral("loaded"), 30000);
        QCOMPARE(page.page->url(), QUrl(other.url("/landing")));
        QCOMPARE(auth_of(service.requests_of("/go").first()), QByteArray("Bearer secret"));
        // Without this the loop below would pass on an empty list and prove nothing.
        QVERIFY(!other.requests.isEmpty());
        for (const HttpStub::Request &request : other.requests)
            QVERIFY(!has_auth(request));
        return;
    }
    page.display_web_page(service.url(), false, true);
    if (road == QLatin1String("link")) {
        // A link of the service's own page to another site still opens, without the token.
        QTRY_COMPARE_WITH_TIMEOUT(page.page->title(), QStringLiteral("loaded"), 30000);
        // The navigation starts from a script in the service's document, as a click on a link
        // would. The "other document" case calls load() from outside instead, with no document
        // behind it.
        page.page->runJavaScript(QStringLiteral("location.href = '%1';").arg(other.url("/landing")));
        QTRY_COMPARE_WITH_TIMEOUT(page.page->url(), QUrl(other.url("/landing")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!other.requests_of("/landing").isEmpty(), 30000);
        QVERIFY(!has_auth(other.requests_of("/landing").first()));
        return;
    }
    if (road == QLatin1String("other document")) {
        // The service must have got its token first; otherwise the missing header later could just
        // mean that the page never had one.
        QTRY_VERIFY_WITH_TIMEOUT(!service.requests_of("/").isEmpty(), 30000);
        QCOMPARE(auth_of(service.requests_of("/").first()), QByteArray("Bearer secret"));
        page.page->load(QUrl(other.url()));
        // The service's own page has no images in this test, so a request for /a.png can only come
        // from the other server's document.
        QTRY_VERIFY_WITH_TIMEOUT(!service.requests_of("/a.png").isEmpty(), 30000);
        QVERIFY(!has_auth(service.requests_of("/a.png").first()));
        return;
    }
    // A fetch that the service sends to another port fails there, and nothing it sent there
    // holds the token.
    QTRY_COMPARE_WITH_TIMEOUT(page.page->title(), QStringLiteral("failed"), 30000);
    QCOMPARE(auth_of(service.requests_of("/jump.json").first()), QByteArray("Bearer secret"));
    for (const HttpStub::Request &request : other.requests)
        QVERIFY(!has_auth(request));
}

void TstWebPage::token_goes_to_the_services_own_websockets_data()
{
    // `shown` is the address of the page, `request` what it asks for, and `carries` whether the
    // token goes along. Scheme, host and port must all fit, with http paired to ws and https to
    // wss.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("carries");
    const QString page = QStringLiteral("http://127.0.0.1:8888/notebooks/a.ipynb");
    QTest::newRow("the page's own origin") << page << "http://127.0.0.1:8888/api/kernels" << true;
    QTest::newRow("its kernel's websocket") << page << "ws://127.0.0.1:8888/api/kernels/k/channels" << true;
    // QUrl turns the scheme to lower case when it parses the address, so this row must give the
    // same answer as the one before.
    QTest::newRow("websocket, letter case") << page << "WS://127.0.0.1:8888/api/kernels/k/channels" << true;
    QTest::newRow("websocket of another port") << page << "ws://127.0.0.1:8889/api/kernels/k/channels" << false;
    QTest::newRow("websocket of another host") << page << "ws://localhost:8888/api/kernels/k/channels" << false;
    QTest::newRow("secure websocket of a plain page") << page << "wss://127.0.0.1:8888/api/kernels/k/channels" << false;
    QTest::newRow("plain page of another scheme") << page << "https://127.0.0.1:8888/" << false;
    QTest::newRow("secure page, its secure websocket") << "https://svc.example/lab" << "wss://svc.example/api/k" << true;
    // 443 is the default port of both https and wss, so an address that names it and one that
    // leaves it out are the same origin.
    QTest::newRow("secure page, port given") << "https://svc.example/lab" << "wss://svc.example:443/api/k" << true;
    QTest::newRow("secure page, plain websocket") << "https://svc.example/lab" << "ws://svc.example/api/k" << false;
    // The port fits but the scheme does not: an equal port must not be enough to send the token
    // over an unencrypted connection.
    QTest::newRow("secure page, plain websocket on its port") << "https://svc.example/lab" << "ws://svc.example:443/api/k"
                                                              << false;
}

// A service's websockets (a notebook's kernel channels) reach it in the ws form of the page's own
// origin: they carry the token, other origins' do not.
void TstWebPage::token_goes_to_the_services_own_websockets()
{
    QFETCH(QString, shown);
    QFETCH(QString, request);
    QFETCH(bool, carries);
    // The interceptor is made directly, with no view, engine or server, so the rule is checked on
    // addresses alone. serves() gets only the request's address and must come to the same answer
    // as carries_token() in each row.
    WebEngineUrlRequestInterceptor interceptor(std::make_shared<TokenNode>(QStringLiteral("t")), QUrl(shown));
    QCOMPARE(interceptor.carries_token(QUrl(request), QUrl(shown), QUrl(shown)), carries);
    QCOMPARE(interceptor.serves(QUrl(request)), carries);
}

void TstWebPage::refused_token_is_fetched_again()
{
    HttpStub service;
    auto node = std::make_shared<TokenNode>(QStringLiteral("old"));
    // The handler holds this by reference, so changing it later changes what the service accepts
    // without setting a new handler.
    QByteArray accepted = "Bearer new";
    service.set_handler([&accepted](const HttpStub::Request &request) -> std::optional<HttpStub::Reply> {
        // Anything else the browser asks for by itself gets no scripted answer and does not count
        // among the requests for "/".
        if (request.path != QLatin1String("/"))
            return std::nullopt;
        HttpStub::Reply reply;
        reply.code = auth_of(request) == accepted ? 200 : 401;
        reply.body = reply.code == 200 ? "<html>welcome</html>" : "<html>refused</html>";
        return reply;
    });
    WebPageTab &page = make_page({}, node);
    // Every load of the page that has ended, the refused ones included.
    QList<int> ended;
    // Start events are left out, so each load adds one entry, its HTTP status. The whole list is
    // compared later, which shows the order of refusals and successes and not just the last state.
    connect(page.page, &QWebEnginePage::loadingChanged, this, [&ended](const QWebEngineLoadingInfo &info) {
        if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
            ended << info.errorCode();
    });
    // The worker renews its token after the first: the refusal makes the page ask for it once
    // more and load again.
    node->sequence = {QStringLiteral("old"), QStringLiteral("new")};
    page.display_web_page(service.url(), false, true);
    // The first load goes out with "Bearer old" and gets 401; the page asks the worker again, gets
    // "new", loads once more and gets 200.
    QTRY_COMPARE_WITH_TIMEOUT(ended, (QList<int>{401, 200}), 30000);
    QCOMPARE(service.requests_of("/").size(), 2);
    QCOMPARE(auth_of(service.requests_of("/").last()), QByteArray("Bearer new"));
    QCOMPARE(page.page->url(), QUrl(service.url()));

    // The service now refuses every token: one more try, then no endless loop of reloads.
    accepted = "Bearer none";
    // The scripted sequence is used up by now, so the next question to the worker returns this
    // value.
    node->set_token(QStringLiteral("other"));
    page.web_view->reload();
    // The reload still sends "Bearer new", which is now refused; the one retry sends "Bearer
    // other" and is refused as well. That adds two entries and two requests, four of each in all.
    QTRY_COMPARE_WITH_TIMEOUT(ended, (QList<int>{401, 200, 401, 401}), 30000);
    QCOMPARE(service.requests_of("/").size(), 4);
    QCOMPARE(auth_of(service.requests_of("/").last()), QByteArray("Bearer other"));
    // The last refusal started no further token job: a job started then would have asked the
    // worker before it is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!page.fetch_access_token_thread, 30000);
    // The three calls gave old, new and other. A fourth would mean that the second refusal in a
    // row had set off another try.
    QCOMPARE(node->calls, 3);
    QCOMPARE(service.requests_of("/").size(), 4);
}

void TstWebPage::token_flag_without_worker_fails()
{
    HttpStub service;
    service.route("/", page_with_images({}));
    WebPageTab &page = make_page();
    try {
        // The exception has to leave display_web_page() itself; if the call returns, QFAIL ends
        // the test.
        page.display_web_page(service.url(), false, true);
        QFAIL("no failure");
    } catch (const ZLVError &e) {
        QCOMPARE(e.message(), QStringLiteral("To inject auth token a Cloud Worker must be assigned to web page tab"));
    }
    // The address still loads, without a header.
    QTRY_VERIFY_WITH_TIMEOUT(!service.requests_of("/").isEmpty(), 30000);
    QCOMPARE(auth_of(service.requests_of("/").first()), QByteArray());
    // With no worker there is no token to add, so the page must be left without an interceptor.
    QVERIFY(!page.interceptor);
}

void TstWebPage::commands_before_and_after_the_first_load()
{
    UrlCatcher browser;
    ModalScript modal;
    // No address: nothing to show, Open in browser is refused.
    WebPageTab &empty = make_page();
    // A page without an address still opens: it waits with its label until display_web_page()
    // gives it one.
    QVERIFY(empty.open());
    QVERIFY(empty.label_working->isVisible());
    QCOMPARE(empty.label_working->text(), QStringLiteral("Loading.."));
    empty._on_open_in_browser();
    QCOMPARE(modal.count(), 1);
    QVERIFY(modal.last().text.contains(QStringLiteral("Service is not ready..")));
    QVERIFY(browser.urls.isEmpty());

    // The tab's menu and the main window's commands hidden while the page is current.
    QStringList menu;
    const TabNameRightClickActions tab_menu = empty.get_tab_name_right_click_actions();
    for (QAction *action : *tab_menu.tab_actions)
        menu << action->text();
    QCOMPARE(menu, (QStringList{"Back", "Forward", "Reload", "Open in browser"}));
    QVERIFY(!empty.get_tab_name_right_click_actions().mainframe_action_names);
    QVERIFY(empty.get_mainframe_actions_to_hide().contains(QStringLiteral("save_as")));
    // Shown first, so that finding it hidden afterwards can only be the work of gained_focus().
    // The window is shared by all tests, so it is shown again below.
    test_win().toolbar->setVisible(true);
    empty.gained_focus();
    QVERIFY(!test_win().toolbar->isVisible());
    test_win().toolbar->setVisible(true);

    HttpStub service;
    // The space in the path is deliberate: it makes the address as given differ from its encoded
    // form, which is %20.
    service.route("/first page", page_with_images({}));
    service.route("/second", page_with_images({}));
    WebPageTab &page = make_page(service.url("/first page"));
    QVERIFY(page.open());
    // Until the first load has finished Open in browser hands over the address as given.
    page._on_open_in_browser();
    QTRY_VERIFY_WITH_TIMEOUT(!page.label_working->isVisible(), 30000);
    QCOMPARE(browser.urls.size(), 1);
    QCOMPARE(browser.urls[0], QUrl(service.url("/first page")));
    page.page->load(QUrl(service.url("/second")));
    QTRY_COMPARE_WITH_TIMEOUT(page.page->url(), QUrl(service.url("/second")), 30000);
    // The address can change before the history has its new entry, and going back without that
    // entry would do nothing.
    QTRY_VERIFY_WITH_TIMEOUT(page.web_view->history()->canGoBack(), 30000);
    page._on_back();
    QTRY_COMPARE_WITH_TIMEOUT(page.page->url().path(), QStringLiteral("/first page"), 30000);
    // After it the current address, its spaces encoded.
    page._on_open_in_browser();
    QCOMPARE(browser.urls.size(), 2);
    QCOMPARE(browser.urls[1].toString(QUrl::FullyEncoded), service.url("/first%20page"));
}

void TstWebPage::downloads_of_the_own_view_only()
{
    QTemporaryDir folder;
    HttpStub service;
    service.route("/", page_with_images({}));
    HttpStub::Reply attachment;
    attachment.content_type = "text/csv";
    attachment.body = "a,b\n1,2\n";
    // The name has two dots, so the checks below can tell whether the file type is taken from the
    // last one: the filter must be *.csv and not *.2024.csv.
    attachment.headers << "Content-Disposition: attachment; filename=\"sales.2024.csv\"";
    service.route("/sales", attachment);

    WebPageTab &page = make_page(service.url());
    WebPageTab &bystander = make_page(service.url());
    QVERIFY(page.open());
    QVERIFY(bystander.open());
    QTRY_VERIFY_WITH_TIMEOUT(!page.label_working->isVisible() || page.page->url() == QUrl(service.url()), 30000);

    // Cancelled: nothing is downloaded and the page is idle again.
    {
        ModalScript modal;
        // Answers are queued before the action that opens the dialog, as the dialog takes its
        // answer while the download is being requested.
        modal.answer(ModalSeam::Answer::cancelled());
        page.page->download(QUrl(service.url("/sales")));
        QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 1, 30000);
        QCOMPARE(modal.last().kind, ModalSeam::Kind::SaveFileName);
        QCOMPARE(modal.last().filter, QStringLiteral("*.csv"));
        QCOMPARE(modal.last().dir, QStringLiteral("sales.2024.csv"));
        // Both flags must be down again after a cancel, or the page would still count as busy when
        // the next download comes.
        QVERIFY(!page.downloading_file);
        QVERIFY(!page.starting_download);
    }
    // Saved: the bytes arrive, the user is asked once whether to open the file, and the page is
    // free for the next download. The other page never answers it.
    const QString target = folder.filePath(QStringLiteral("saved.csv"));
    // The second round uses the same page and another target file: it works only if the first one
    // has given up its state. Each round has its own ModalScript, so the count starts at zero.
    for (int round = 0; round < 2; ++round) {
        const QString path = round == 0 ? target : folder.filePath(QStringLiteral("again.csv"));
        ModalScript modal;
        modal.answer(ModalSeam::Answer::ok(path));
        // Answering No keeps the test from handing the file to some program of the desktop.
        modal.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        page.page->download(QUrl(service.url("/sales")));
        QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 2, 30000);
        QCOMPARE(modal.requests()[0].kind, ModalSeam::Kind::SaveFileName);
        QVERIFY(modal.requests()[1].text.contains(path));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), attachment.body);
        QVERIFY(!page.downloading_file);
        QVERIFY(!page.download_file_path);
        QCOMPARE(test_win().statusbar->currentMessage(), QStringLiteral("Finished downloading ") + path);
    }
}

void TstWebPage::interrupted_download_frees_the_page()
{
    QTemporaryDir folder;
    HttpStub service;
    service.route("/", page_with_images({}));
    HttpStub::Reply broken;
    broken.content_type = "application/octet-stream";
    broken.body = QByteArray(1000, 'x');
    // The server breaks off before the whole body is sent, so the download starts as usual and
    // ends in an interruption.
    broken.cut_short = true;
    broken.headers << "Content-Disposition: attachment; filename=\"big.bin\"";
    service.route("/broken", broken);
    HttpStub::Reply whole = broken;
    whole.cut_short = false;
    service.route("/whole", whole);

    WebPageTab &page = make_page(service.url());
    QVERIFY(page.open());
    ModalScript modal;
    // Only the file name is answered: an interrupted download must not go on to ask whether to
    // open the file.
    modal.answer(ModalSeam::Answer::ok(folder.filePath(QStringLiteral("broken.bin"))));
    page.page->download(QUrl(service.url("/broken")));
    // downloading_file is also false before the download has begun, so the count of dialogs is
    // needed to know that it has started at all.
    QTRY_VERIFY_WITH_TIMEOUT(modal.count() == 1 && !page.downloading_file, 30000);
    QVERIFY(!page.download_file_path);
    QVERIFY(test_win().statusbar->currentMessage().startsWith(QStringLiteral("Could not download ")));

    modal.answer(ModalSeam::Answer::ok(folder.filePath(QStringLiteral("whole.bin"))));
    modal.answer(ModalSeam::Answer::pressed(QMessageBox::No));
    page.page->download(QUrl(service.url("/whole")));
    // The same ModalScript goes on counting: one dialog for the broken download, then the file
    // name and the question for the whole one.
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 3, 30000);
    QCOMPARE(QFileInfo(folder.filePath(QStringLiteral("whole.bin"))).size(), qint64(1000));
}

void TstWebPage::without_engine_addresses_go_to_the_browser()
{
    // Qt WebEngine runs its pages in a helper process found through this variable. It must be set
    // before the page is made, since web_browser_enabled is already settled when make_page()
    // returns.
    qputenv("QTWEBENGINEPROCESS_PATH", "/nonexistent/helper");
    // Runs on every way out, a failed check included, so later tests find the engine again.
    const auto restore = qScopeGuard([] { qunsetenv("QTWEBENGINEPROCESS_PATH"); });
    UrlCatcher browser;
    // "Opening in your browser" comes in a box.
    ModalScript modal;
    QList<int> removed;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_remove_tab([&](int id) { removed << id; }, &context);

    WebPageTab &opened = make_page(QStringLiteral("https://example.invalid/docs"));
    QVERIFY(!opened.web_browser_enabled);
    QVERIFY(!opened.web_view);
    QVERIFY(opened.tab_action_list.empty());
    // The address was known from the start, so it goes straight to the browser and open() returns
    // false. No removal is signalled, as the tab never opened.
    QVERIFY(!opened.open());
    QCOMPARE(browser.urls, (QList<QUrl>{QUrl("https://example.invalid/docs")}));
    QVERIFY(removed.isEmpty());

    WebPageTab &later = make_page();
    QVERIFY(later.open());
    // This tab was open and waiting when its address came. The address goes to the browser and the
    // tab, with nothing left to show, signals its own removal.
    later.display_web_page(QStringLiteral("http://127.0.0.1:1/svc"));
    QCOMPARE(browser.urls.size(), 2);
    QCOMPARE(removed, QList<int>{later.tab_id});
}

void TstWebPage::engine_that_cannot_start_as_root_data()
{
    QTest::addColumn<QByteArray>("disable_sandbox"); // QTWEBENGINE_DISABLE_SANDBOX, "-" for unset
    QTest::addColumn<QByteArray>("chromium_flags");
    QTest::addColumn<bool>("blocked");
    QTest::newRow("sandbox on") << QByteArray("-") << QByteArray() << true;
    QTest::newRow("sandbox off by the variable") << QByteArray("1") << QByteArray() << false;
    // The flag is found among others in the list, not only when it stands alone.
    QTest::newRow("sandbox off by the engine's flags") << QByteArray("-") << QByteArray("--foo --no-sandbox") << false;
    // Begins with the right flag but is another one, so flags must be compared whole and not by
    // their beginning.
    QTest::newRow("another flag") << QByteArray("-") << QByteArray("--no-sandboxes") << true;
}

void TstWebPage::engine_that_cannot_start_as_root()
{
    // Chromium refuses to run as root with its sandbox on, so under another user the blocked rows
    // could not occur.
    if (::geteuid() != 0)
        QSKIP("needs to run as root");
    QFETCH(QByteArray, disable_sandbox);
    QFETCH(QByteArray, chromium_flags);
    QFETCH(bool, blocked);
    const QByteArray saved_disable = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    const QByteArray saved_flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const auto restore = qScopeGuard([&] {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", saved_disable);
        if (saved_flags.isEmpty())
            qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        else
            qputenv("QTWEBENGINE_CHROMIUM_FLAGS", saved_flags);
    });
    if (disable_sandbox == "-")
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    else
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", disable_sandbox);
    if (chromium_flags.isEmpty())
        qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    else
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", chromium_flags);
    // An empty reason means that the engine may start. The function is static and reads the
    // environment anew, so each row sees the variables set just above.
    QCOMPARE(WebPageTab::web_engine_blocked_reason().isEmpty(), !blocked);
    // The rows that are not blocked end here, before any engine is started without its sandbox.
    if (!blocked)
        return;

    UrlCatcher browser;
    ModalScript modal;
    QList<int> removed;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_remove_tab([&](int id) { removed << id; }, &context);
    // The process goes on: no engine object is made, the page stays and says why and how.
    WebPageTab &page = make_page(QStringLiteral("https://example.invalid/tutorial"));
    QVERIFY(!page.web_browser_enabled);
    QVERIFY(!page.web_view && !page.profile && !page.page);
    QVERIFY(page.open());
    // The newer address must be the one the label names, so the user can still open it by hand.
    page.display_web_page(QStringLiteral("https://example.invalid/help"));
    const QString text = page.label_working->text();
    QVERIFY2(text.contains(QStringLiteral("runs as the root user")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("run Zelvorant AI as a normal user")));
    QVERIFY(text.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")));
    QVERIFY(text.contains(QStringLiteral("https://example.invalid/help")));
    // isHidden() asks only whether the label itself was hidden, so the answer does not depend on
    // whether its parents are on screen.
    QVERIFY(!page.label_working->isHidden());
    // Unlike with a missing engine, the tab stays, no browser is opened and no box appears: the
    // label alone tells the user.
    QVERIFY(removed.isEmpty());
    QVERIFY(browser.urls.isEmpty());
    QCOMPARE(modal.count(), 0);
}

int main(int argc, char **argv)
{
    // Set before any engine object exists, since Chromium reads its flags once at start. It
    // replaces flags given from outside and lets the tests run on machines without a usable GPU.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Qt WebEngine needs shared OpenGL contexts, and the attribute only takes effect if it is set
    // before the application object is made.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The test object is made inside the callback, so its pages live only while the test window is
    // there to hold their tabs. qExec() returns the number of failures, which is zero on success.
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstWebPage test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_webpage.moc"
