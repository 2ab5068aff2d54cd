/*
 * Compares what goes into a SignalRegistry with what its subscribers receive. Before each test
 * init() builds a new bus, and subscribe_all() attaches handlers that turn a signal's arguments
 * into texts and append them to _deliveries. The table test pairs an emitting closure with the one
 * text list it must produce, so arguments the caller leaves out are checked as well. The remaining
 * tests attach handlers of their own for what texts cannot show: object identity, the thread a
 * handler runs on, a handler that throws, and a context object that is deleted.
 */
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"

#include "zelvorantcore/base/core_def.h"

#include <QPointer>
#include <QTest>
#include <QThread>

// The bus carries these types by pointer only: tokens stand in for them here, an owning
// shared pointer whose address marks the object (never dereferenced).
template <typename T>
static std::shared_ptr<T> token()
{
    // The shared pointer owns the int and merely reports its address as a T, through the aliasing
    // constructor. The int is therefore what gets deleted at the end, and T can stay an incomplete
    // type.
    auto holder = std::make_shared<int>(0);
    return std::shared_ptr<T>(holder, reinterpret_cast<T *>(holder.get()));
}

using Emit = std::function<void(SignalRegistry &)>;
// addColumn() and QFETCH keep the values in Qt's meta-type system, which does not know
// std::function by itself. Delivery is a QStringList, which Qt already knows.
Q_DECLARE_METATYPE(Emit)

// What a handler received: the signal and its arguments as texts.
using Delivery = QStringList;

class TstEventHub : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void delivered_arguments_data();
    void delivered_arguments();
    void objects_arrive_as_the_same_object();
    void worker_thread_emit_is_queued_to_gui_thread();
    void failing_handler_never_reaches_emitter();
    void subscription_ends_with_its_context();

private:
    void subscribe_all(SignalRegistry &bus);

    // Held by pointer so that init() can replace it. Handlers that a test attaches here with
    // references to its own locals stay connected until that replacement, so nothing may be
    // emitted on this bus once such a test has returned.
    std::unique_ptr<SignalRegistry> _bus;
    // One entry for each handler call, in the order of the calls.
    QList<Delivery> _deliveries;
};

static QString text(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Empty and absent texts both arrive as empty; "<null>" marks a null text.
static QString text(const QString &s)
{
    // Qt compares a null QString as equal to an empty one, so without the marker an expected list
    // could not tell the two apart.
    return s.isNull() ? QStringLiteral("<null>") : s;
}

// A pointer also converts to bool, but C++ ranks the conversion to const void * higher, so
// text(node.get()) ends up here. So would a bare string literal, which would read "object"; texts
// have to be passed as QString.
static QString text(const void *p)
{
    return p ? QStringLiteral("object") : QStringLiteral("none");
}

// Each handler records a tag of its own before the arguments, so a signal that reached the wrong
// subscriber shows up as a wrong first text even where the argument lists look alike, as with help
// and tutorial.
void TstEventHub::subscribe_all(SignalRegistry &bus)
{
    // The handlers below capture this closure by value, because the local is gone by the time a
    // signal arrives. What they share is the this pointer inside it, and through that _deliveries.
    auto record = [this](Delivery d) { _deliveries << d; };
    bus.connect_to_on_close_current_tab([=] { record({"close_current_tab"}); });
    bus.connect_to_on_display_tab([=](int id) { record({"display_tab", QString::number(id)}); });
    bus.connect_to_on_remove_tab([=](int id) { record({"remove_tab", QString::number(id)}); });
    bus.connect_to_on_mainframe_toggle_toolbar_action_visibility([=](bool v) {
        record({"toggle_toolbar", text(v)});
    });
    // The names are joined into one text, so a list of any length still fills a single place in
    // the delivery: copy and save become "copy,save".
    bus.connect_to_on_mainframe_toggle_actions([=](const QStringList &names) {
        record({"toggle_actions", names.join(QLatin1Char(','))});
    });
    bus.connect_to_on_file_transfer_request([=](const std::shared_ptr<FileTransferDef> &d) {
        record({"file_transfer", text(d.get())});
    });
    bus.connect_to_on_create_chartpage([=](QObject *page) { record({"chartpage", text(page)}); });
    bus.connect_to_on_create_scriptpage([=](QObject *page, const QString &mode) {
        record({"scriptpage", text(page), text(mode)});
    });
    bus.connect_to_on_apply_code(
        [=](int sheet, int script, const QString &code, bool is_sql, const QString &table, bool on_node) {
            record({"apply_code", QString::number(sheet), QString::number(script), text(code), text(is_sql),
                    text(table), text(on_node)});
        });
    bus.connect_to_on_create_profilepage(
        [=](const std::shared_ptr<CloudNode> &node, const QString &name, const QString &uuid) {
            record({"profilepage", text(node.get()), text(name), text(uuid)});
        });
    bus.connect_to_on_display_in_memory_conn(
        [=](const std::shared_ptr<const DataFrame> &df, const QString &name, const QString &log) {
            record({"in_memory", text(df.get()), text(name), text(log)});
        });
    bus.connect_to_on_open_web_page([=](const QString &name, const QString &url) {
        record({"web_page", text(name), text(url)});
    });
    bus.connect_to_on_open_help([=](bool dev) { record({"help", text(dev)}); });
    bus.connect_to_on_open_tutorial([=](bool dev) { record({"tutorial", text(dev)}); });
    bus.connect_to_on_open_ext_svc_web_page([=](const QString &svc, const std::shared_ptr<CloudNode> &node,
                                                const QString &name, const QString &suffix,
                                                const QString &tip) {
        record({"ext_svc", text(svc), text(node.get()), text(name), text(suffix), text(tip)});
    });
    bus.connect_to_on_quick_load([=] { record({"quick_load"}); });
    bus.connect_to_on_open_sheetpage([=](const QString &path, const QString &name, bool del) {
        record({"sheetpage", text(path), text(name), text(del)});
    });
    bus.connect_to_on_open_fleetpage_requested([=](bool launch) { record({"fleetpage", text(launch)}); });
    // Of the steps only the number is recorded: a list of two tokens gives "2" and an absent list
    // "0". Their order and identity are not checked through this handler.
    bus.connect_on_replace_sheetpage(
        [=](int id, const std::shared_ptr<CloudNode> &node, const std::shared_ptr<ConnConf> &conn,
            const std::shared_ptr<EngConf> &eng, const std::shared_ptr<SamplingSettings> &sampling,
            const QList<std::shared_ptr<Step>> &steps, bool replicate) {
            record({"replace", QString::number(id), text(node.get()), text(conn.get()), text(eng.get()),
                    text(sampling.get()), QString::number(steps.size()), text(replicate)});
        });
    bus.connect_to_on_replace_sheetpage_finished([=](int old_id, int new_id, bool ok, bool replicate) {
        record({"replace_finished", QString::number(old_id), QString::number(new_id), text(ok),
                text(replicate)});
    });
    bus.connect_to_on_show_status_bar([=](const QString &msg, int ms) {
        record({"status", text(msg), QString::number(ms)});
    });
    bus.connect_to_on_settings([=](const QString &config, const QString &page, bool k8s) {
        record({"settings", text(config), text(page), text(k8s)});
    });
    bus.connect_to_on_rename_tab([=](int id, const QString &name) {
        record({"rename", QString::number(id), text(name)});
    });
}

// Qt Test calls this before every test function and before each data row. A row thus starts with
// an empty record and one set of subscriptions, which is what the expected count of exactly one
// delivery rests on.
void TstEventHub::init()
{
    // The test object outlives the rows, so without this the second row would find two deliveries.
    _deliveries.clear();
    _bus = std::make_unique<SignalRegistry>();
    subscribe_all(*_bus);
}

// Qt Test runs this once to collect the rows for delivered_arguments(). The closures are only
// stored here; each is called later, with the bus that init() made for its row.
void TstEventHub::delivered_arguments_data()
{
    QTest::addColumn<Emit>("emitter");
    QTest::addColumn<Delivery>("delivered");
    // Closures that need the node capture it by value, which keeps it alive after this function
    // has returned.
    auto node = token<CloudNode>();
    // Static because the closures take its address long after this function has ended, and because
    // a lambda can name a static object without capturing it.
    static QObject page;
    QTest::newRow("close current tab")
        << Emit([](SignalRegistry &b) { b.on_close_current_tab(); }) << Delivery{"close_current_tab"};
    QTest::newRow("display tab") << Emit([](SignalRegistry &b) { b.on_display_tab(7); })
                                 << Delivery{"display_tab", "7"};
    QTest::newRow("remove tab") << Emit([](SignalRegistry &b) { b.on_remove_tab(3); })
                                << Delivery{"remove_tab", "3"};
    QTest::newRow("toolbar visibility")
        << Emit([](SignalRegistry &b) { b.on_mainframe_toggle_toolbar_action_visibility(false); })
        << Delivery{"toggle_toolbar", "false"};
    QTest::newRow("toggle actions") << Emit([](SignalRegistry &b) {
        b.on_mainframe_toggle_actions({"copy", "save"});
    }) << Delivery{"toggle_actions", "copy,save"};
    QTest::newRow("file transfer") << Emit([](SignalRegistry &b) {
        b.on_file_transfer_request(token<FileTransferDef>());
    }) << Delivery{"file_transfer", "object"};
    QTest::newRow("chart page") << Emit([](SignalRegistry &b) { b.on_create_chartpage(&page); })
                                << Delivery{"chartpage", "object"};
    // The mode is left out of the call, so the "python" in the expected list has to come from the
    // emitter.
    QTest::newRow("script page defaults to python")
        << Emit([](SignalRegistry &b) { b.on_create_scriptpage(&page); })
        << Delivery{"scriptpage", "object", "python"};
    QTest::newRow("script page sql") << Emit([](SignalRegistry &b) {
        b.on_create_scriptpage(&page, "sql");
    }) << Delivery{"scriptpage", "object", "sql"};
    // QString("") is empty but not null, so text() returns it unchanged and "" is expected rather
    // than the null marker.
    QTest::newRow("apply code, absent table name")
        << Emit([](SignalRegistry &b) { b.on_apply_code(4, 9, "df", false, QString(""), true); })
        << Delivery{"apply_code", "4", "9", "df", "false", "", "true"};
    QTest::newRow("profile page") << Emit([node](SignalRegistry &b) {
        b.on_create_profilepage(node, "p", "u-1");
    }) << Delivery{"profilepage", "object", "p", "u-1"};
    // The log text is left out here and arrives as a null QString, which text() turns into
    // "<null>". Passing an empty non-null text would change this row's result.
    QTest::newRow("in-memory page, empty activity log")
        << Emit([](SignalRegistry &b) { b.on_display_in_memory_conn(token<const DataFrame>(), "s stats"); })
        << Delivery{"in_memory", "object", "s stats", "<null>"};
    QTest::newRow("web page") << Emit([](SignalRegistry &b) { b.on_open_web_page("Docs", "https://x"); })
                              << Delivery{"web_page", "Docs", "https://x"};
    QTest::newRow("help default") << Emit([](SignalRegistry &b) { b.on_open_help(); })
                                  << Delivery{"help", "false"};
    QTest::newRow("tutorial default")
        << Emit([](SignalRegistry &b) { b.on_open_tutorial(); }) << Delivery{"tutorial", "false"};
    QTest::newRow("tutorial dev") << Emit([](SignalRegistry &b) { b.on_open_tutorial(true); })
                                  << Delivery{"tutorial", "true"};
    // Both trailing texts are left out, and each arrives null rather than empty.
    QTest::newRow("web service, no suffix or tip")
        << Emit([node](SignalRegistry &b) { b.on_open_ext_svc_web_page("mlflow", node, "MLflow"); })
        << Delivery{"ext_svc", "mlflow", "object", "MLflow", "<null>", "<null>"};
    QTest::newRow("quick load") << Emit([](SignalRegistry &b) { b.on_quick_load(); })
                                << Delivery{"quick_load"};
    QTest::newRow("sheet page, path alone")
        << Emit([](SignalRegistry &b) { b.on_open_sheetpage("/d/a.csv"); })
        << Delivery{"sheetpage", "/d/a.csv", "<null>", "false"};
    QTest::newRow("fleet page default")
        << Emit([](SignalRegistry &b) { b.on_open_fleetpage_requested(); }) << Delivery{"fleetpage", "false"};
    // Steps and the replicate flag are left out: the handler sees an empty list, recorded as "0",
    // and false.
    QTest::newRow("replace, absent steps and replicate") << Emit([node](SignalRegistry &b) {
        b.on_replace_sheetpage(5, node, token<ConnConf>(), token<EngConf>(), token<SamplingSettings>());
    }) << Delivery{"replace", "5", "object", "object", "object", "object", "0", "false"};
    // Null shared pointers must pass through as null, recorded as "none", while the two tokens in
    // the list give a count of 2 and the flag is set explicitly.
    QTest::newRow("replace with steps") << Emit([](SignalRegistry &b) {
        b.on_replace_sheetpage(5, nullptr, nullptr, nullptr, nullptr, {token<Step>(), token<Step>()}, true);
    }) << Delivery{"replace", "5", "none", "none", "none", "none", "2", "true"};
    QTest::newRow("replace finished")
        << Emit([](SignalRegistry &b) { b.on_replace_sheetpage_finished(5, 8, true, false); })
        << Delivery{"replace_finished", "5", "8", "true", "false"};
    // Here absent texts are expected as "" and not as "<null>", so on_settings() must deliver
    // non-null empty texts, unlike the signals whose left-out texts stay null. The next two rows
    // hold it to the same rule when {} or QString() is passed.
    QTest::newRow("settings without arguments")
        << Emit([](SignalRegistry &b) { b.on_settings(); }) << Delivery{"settings", "", "", "false"};
    QTest::newRow("settings on a page") << Emit([](SignalRegistry &b) { b.on_settings({}, "container_tab"); })
                                        << Delivery{"settings", "", "container_tab", "false"};
    QTest::newRow("settings, login required")
        << Emit([](SignalRegistry &b) { b.on_settings(QString(), {}, true); })
        << Delivery{"settings", "", "", "true"};
    QTest::newRow("rename") << Emit([](SignalRegistry &b) { b.on_rename_tab(2, "Q3"); })
                            << Delivery{"rename", "2", "Q3"};
}

// Runs once per row. The size is compared first because a failed QCOMPARE leaves the function, so
// first() is never called on an empty list; it also catches an emission that reaches more than one
// of the recording handlers.
void TstEventHub::delivered_arguments()
{
    QFETCH(Emit, emitter);
    QFETCH(Delivery, delivered);
    emitter(*_bus);
    // Emitted on the GUI thread, the handler has run when the emitter returns.
    QCOMPARE(_deliveries.size(), 1);
    QCOMPARE(_deliveries.first(), delivered);
}

// The text records say only "object" or "none", so this test compares addresses instead. It uses a
// bus of its own, without the recording handlers.
void TstEventHub::objects_arrive_as_the_same_object()
{
    SignalRegistry bus;
    auto node = token<CloudNode>();
    auto df = token<const DataFrame>();
    QObject page;
    const CloudNode *got_node = nullptr;
    const DataFrame *got_df = nullptr;
    QObject *got_page = nullptr;
    // The handlers write straight into the locals. That works because they run on the emitting
    // thread and have finished by the time the emitter returns.
    bus.connect_to_on_create_profilepage(
        [&](const std::shared_ptr<CloudNode> &n, const QString &, const QString &) { got_node = n.get(); });
    bus.connect_to_on_display_in_memory_conn([&](const std::shared_ptr<const DataFrame> &d, const QString &,
                                                 const QString &) { got_df = d.get(); });
    bus.connect_to_on_create_scriptpage([&](QObject *p, const QString &) { got_page = p; });
    // node, df and page stay alive here until the comparisons, so an equal address cannot belong
    // to a different object that took over freed memory.
    bus.on_create_profilepage(node, "n", "u");
    bus.on_display_in_memory_conn(df, "t");
    bus.on_create_scriptpage(&page, "gpt");
    QCOMPARE(got_node, node.get());
    QCOMPARE(got_df, df.get());
    QCOMPARE(got_page, &page);
}

// Emits twice from a worker while this thread is blocked, then lets the event loop run. The
// handler must run later, on this thread, in the order of emission, and the arguments must survive
// the worker's function.
void TstEventHub::worker_thread_emit_is_queued_to_gui_thread()
{
    QList<int> ids;
    QList<QThread *> threads;
    // Observes the node without keeping it alive, so it can show whether the queued delivery still
    // owns it.
    std::weak_ptr<CloudNode> weak;
    // This handler comes in addition to the one from subscribe_all(), which receives both
    // emissions as well.
    _bus->connect_on_replace_sheetpage(
        [&](int id, const std::shared_ptr<CloudNode> &node, const std::shared_ptr<ConnConf> &,
            const std::shared_ptr<EngConf> &, const std::shared_ptr<SamplingSettings> &,
            const QList<std::shared_ptr<Step>> &, bool) {
            ids << id;
            threads << QThread::currentThread();
            // Only emission 1 carries a node; emission 2 is sent with null, so the check lets it
            // pass. A failing QVERIFY leaves just this lambda, but the test is still marked as
            // failed.
            QVERIFY(id != 1 || node);
        });
    std::atomic<bool> handled_before_return{false};
    QThread *worker = QThread::create([&] {
        auto node = token<CloudNode>();
        weak = node;
        _bus->on_replace_sheetpage(1, node, nullptr, nullptr, nullptr);
        _bus->on_replace_sheetpage(2, nullptr, nullptr, nullptr, nullptr);
        // Reading ids from the worker needs no lock: if delivery is queued, the GUI thread is
        // blocked in wait() and touches nothing. If a handler had run directly, ids would already
        // be filled here.
        handled_before_return = !ids.isEmpty();
        // The worker's own reference goes now; the queued delivery keeps the object alive.
    });
    worker->start();
    // wait() blocks without processing events, so neither delivery can have run before the two
    // checks that follow. An event loop started in between would make them meaningless.
    QVERIFY(worker->wait(5000));
    QVERIFY(!handled_before_return);
    QVERIFY(!weak.expired());
    // Runs the event loop until both queued deliveries have arrived or the time limit passes.
    QTRY_COMPARE(ids.size(), 2);
    QCOMPARE(ids, QList<int>({1, 2}));
    QCOMPARE(threads, QList<QThread *>({QThread::currentThread(), QThread::currentThread()}));
    // QThread::create() leaves the thread object to its caller. It may be deleted because wait()
    // has seen the thread end.
    delete worker;
}

// An exception thrown by a subscriber must end up in the uncaught-exception handler, with the
// slot's name as context, while the emitter returns as usual.
void TstEventHub::failing_handler_never_reaches_emitter()
{
    QStringList reported;
    const auto previous = set_uncaught_exception_handler(
        [&](const QString &context, std::exception_ptr exc) { reported << context << exception_text(exc); });
    SignalRegistry bus;
    bus.connect_to_on_rename_tab(
        [](int, const QString &) { throw ZLVError(QStringLiteral("no such page")); });
    bus.on_rename_tab(1, QStringLiteral("x"));
    // Restored before the comparison, since a failing QCOMPARE returns at once and would leave a
    // handler installed that refers to the local reported.
    set_uncaught_exception_handler(previous);
    QCOMPARE(reported, QStringList({QStringLiteral("_on_rename_tab"), QStringLiteral("no such page")}));
}

// A subscription made with a context object must end when that object is deleted: the emission of
// 1 is counted, the emission of 2 finds no subscriber, and calls stays at 1.
void TstEventHub::subscription_ends_with_its_context()
{
    SignalRegistry bus;
    int calls = 0;
    auto *context = new QObject;
    bus.connect_to_on_display_tab([&](int) { ++calls; }, context);
    bus.on_display_tab(1);
    delete context;
    bus.on_display_tab(2);
    QCOMPARE(calls, 1);
}

// Returns the result of qExec(), which is 0 when all tests passed.
int run_tst_eventhub(int argc, char **argv)
{
    TstEventHub test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eventhub.moc"
