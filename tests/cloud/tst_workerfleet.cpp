// The Cloud Worker manager against a scripted cloud: regions, change announcements, refreshes,
// the worker actions with their questions, low-capacity warnings and service logins.
#include "fleet_fixture.h"

#include "../testsupport/scripted_cloud_provider.h"

#include "../testsupport/client_transport.h"
#include "../testsupport/logcapture.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/service_stub.h"
#include "cloud/workerfleet_p.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/jobcontrol.h"
#include "foundation/modalseam.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QMainWindow>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>

using NodeList = QList<CloudNodePtr>;

// Runs the worker manager on scripted settings and a scripted provider. Before each test row,
// init() stores one AWS account, builds a new manager and starts counting its worker
// announcements; cleanup() lets the jobs finish and takes it all down again. A test sets up the
// settings or the cloud, calls the manager, then looks at the boxes shown, the provider's recorded
// calls and the announcements. Jobs run on their own threads and report back through the event
// loop, so their results are awaited with the QTRY macros, while immediate effects are compared
// directly.
class TstWorkerFleet : public QObject
{
    Q_OBJECT

private:
    // Handed to the manager as its main window. Tests that expect a status note also give it to
    // the global notifier for their duration and read the note from its status bar. It is shared
    // by the tests, so a message can outlast the one that caused it.
    QMainWindow window;
    // The same object that is installed as the provider: tests script workers and failures through
    // it and read back the calls the manager's jobs made.
    std::shared_ptr<ScriptedCloudProvider> cloud;
    // Built anew for each test row, so cached workers, warning times and the region list never
    // carry over from one row to the next.
    std::unique_ptr<CloudAppManager> fleet;
    // Answers the boxes that jobs finishing after a test's own script bring up.
    std::unique_ptr<ModalScript> late_boxes;
    // Raised by the subscription made in init(). It starts at 0 for each row, so tests compare it
    // with absolute totals, for example 2 for a first examination plus one change.
    int announcements = 0;
    // The regions of those announcements in the order they came, added to in step with the
    // counter.
    QList<CloudRegionPtr> announced;

    // Replaces accounts, service logins and the local switch together; an argument left out clears
    // its setting, so use_accounts({}) leaves nothing to build a region from. The manager is not
    // told: a test whose manager already holds a region list calls refresh_regions() afterwards. A
    // failed check returns from this helper but does not by itself end the calling test.
    void use_accounts(const QList<QVariantMap> &accounts, const QList<K8sConfigPtr> &logins = {},
                      bool local_enabled = false)
    {
        QVERIFY(CloudStore::set_cloud_config_list(accounts).success);
        QVERIFY(CloudStore::set_k8s_config_list(logins).success);
        QVERIFY(core_conf_glbl().set_cloud__local_container_enabled(local_enabled).success);
    }
    // The region's workers as the cloud lists them, read into the core's list now.
    void list(const CloudRegionPtr &region, const NodeList &nodes)
    {
        // The refresh goes to the core directly and not through the manager, so nothing is
        // announced here. It does count as one list_nodes call, which is why terminate() waits for
        // a count of 2 to see the manager's own listing.
        cloud->set_nodes(region, nodes);
        QVERIFY(cloud_manager_glbl().refresh_node_list(region).success);
    }
    // The record the core holds for a worker: the one pages pass to the actions.
    static CloudNodePtr held(const CloudRegionPtr &region, int index = 0)
    {
        // An index past the end gives a null pointer. A refresh may put a new object in place of
        // the old one, so tests ask again after a refresh when they want the current state.
        return cloud_manager_glbl().get_node_list(region).value(index);
    }
    // Picks from the manager's list and not from the settings, so the first call also makes the
    // manager build that list. Kubernetes and local regions are skipped before counting, and an
    // index past the last AWS region gives null.
    CloudRegionPtr aws_region(int index = 0)
    {
        QList<CloudRegionPtr> regions;
        for (const auto &region : fleet->get_region_list())
            if (region->is_aws())
                regions << region;
        return regions.value(index);
    }

private slots:
    // Qt Test calls this before each test function and each data row. The provider and the account
    // are in place before the manager is created, so the manager cannot meet the state an earlier
    // row left behind.
    void init()
    {
        // Made before any job can start and released in cleanup() after the job list has emptied,
        // so a late box never waits for a real click.
        late_boxes = std::make_unique<ModalScript>();
        cloud = ScriptedCloudProvider::install();
        // No pause between polls and an end after five seconds keep a readiness wait well within
        // the 15 and 20 seconds that tests allow for it. Both values belong to the class and not
        // to one object, so they hold for the waits of any job.
        APIManager::wait_poll_secs = 0;
        APIManager::wait_timeout_secs = 5;
        // The account most tests rely on: its region appears in call records as AWS:eu-west-1 and
        // its user as user-KEY1.
        use_accounts({aws_conf(QStringLiteral("eu-west-1"), QStringLiteral("KEY1"), true)});
        fleet = std::make_unique<CloudAppManager>();
        fleet->set_main_win(&window);
        // One test object serves all rows, so the counter and the list have to be emptied by hand.
        announcements = 0;
        announced.clear();
        // The call arrives within on_cloud_nodes_changed() itself, so a test can compare the
        // counter on the very next line when it makes that call on this thread.
        fleet->events->on_cloud_nodes_changed_connect(this, [this](const CloudRegionPtr &region) {
            ++announcements;
            announced << region;
        });
    }
    void cleanup()
    {
        // Jobs still running finish into a manager that is gone: their callbacks are dropped.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
        // The manager goes before the box script and the provider, so that both are still there
        // while it is being destroyed.
        fleet.reset();
        late_boxes.reset();
        set_cloud_provider(nullptr);
    }

    // The first half shows that a new manager has loaded nothing yet. The second half covers the
    // three kinds of subscriber: one that takes the region, one that ignores it and one whose
    // owner is gone.
    void fresh_manager_and_its_events()
    {
        CloudAppManager fresh;
        // The stored_ and loaded_ getters return what is there without building it. No value means
        // not built yet, which is a different state from an empty list.
        QVERIFY(!fresh.stored_region_list());
        QVERIFY(!fresh.loaded_k8s_config_list());
        QVERIFY(!fresh.node_logs_thread && !fresh.refresh_k8s_config_thread);
        QVERIFY(fresh.cloud_node_states().isEmpty());

        const auto region = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));
        CloudRegionPtr received;
        int without = 0;
        int gone = 0;
        auto subscriber = std::make_unique<QObject>();
        fresh.events->on_cloud_nodes_changed_connect(this, [&](const CloudRegionPtr &r) { received = r; });
        fresh.events->on_cloud_nodes_changed_connect(this, [&] { ++without; });
        fresh.events->on_cloud_nodes_changed_connect(subscriber.get(), [&] { ++gone; });
        // Destroying the context object ends its connection, so the third lambda must not run: its
        // counter stays at 0 while the other two subscribers are called.
        subscriber.reset();
        fresh.events->on_cloud_nodes_changed(region);
        // Compares addresses: the subscriber has to receive the very region object that was
        // announced, and an equal copy would fail.
        QCOMPARE(received.get(), region.get());
        QCOMPARE(without, 1);
        QCOMPARE(gone, 0);
    }

    // --- regions -------------------------------------------------------------------------------

    void regions_data()
    {
        // Each row gives the settings, the regions expected from them in order, and how often a
        // change of regions is signalled while the list is built for the first time.
        QTest::addColumn<QList<QVariantMap>>("accounts");
        QTest::addColumn<QStringList>("logins");
        QTest::addColumn<bool>("local_enabled");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("region_signals");
        const auto acc = [](const QString &region, const QString &key) { return aws_conf(region, key); };
        // Building an empty list is no change, hence 0 signals. The other rows expect exactly 1,
        // however many regions they bring.
        QTest::newRow("nothing") << QList<QVariantMap>{} << QStringList{} << false << QStringList{} << 0;
        QTest::newRow("local only") << QList<QVariantMap>{} << QStringList{} << true
                                    << QStringList{QStringLiteral("LOCAL:local")} << 1;
        QTest::newRow("logins, accounts, local in that order")
            << QList<QVariantMap>{acc(QStringLiteral("eu-west-1"), QStringLiteral("A")),
                                  acc(QStringLiteral("us-east-1"), QStringLiteral("B"))}
            << QStringList{QStringLiteral("https://k1.example"), QStringLiteral("https://k2.example")} << true
            << QStringList{QStringLiteral("K8S"), QStringLiteral("K8S"), QStringLiteral("AWS:eu-west-1"),
                           QStringLiteral("AWS:us-east-1"), QStringLiteral("LOCAL:local")}
            << 1;
        // Regions are not merged by name. Of the accounts A, X and C, X has no region name and is
        // dropped, while A and C both give AWS:eu-west-1, so the same key appears twice.
        QTest::newRow("two accounts of one AWS region give two entries; one without region none")
            << QList<QVariantMap>{acc(QStringLiteral("eu-west-1"), QStringLiteral("A")),
                                  acc(QString(), QStringLiteral("X")),
                                  acc(QStringLiteral("eu-west-1"), QStringLiteral("C"))}
            << QStringList{} << false
            << QStringList{QStringLiteral("AWS:eu-west-1"), QStringLiteral("AWS:eu-west-1")} << 1;
    }
    // Checks the first build of the list, then a refresh with unchanged settings, then the
    // filtered list.
    void regions()
    {
        QFETCH(QList<QVariantMap>, accounts);
        QFETCH(QStringList, logins);
        QFETCH(bool, local_enabled);
        QFETCH(QStringList, expected);
        QFETCH(int, region_signals);
        QList<K8sConfigPtr> configs;
        for (const QString &host : logins)
            configs << k8s_login(host, QStringLiteral("me@example.com"));
        use_accounts(accounts, configs, local_enabled);
        // Set up after the settings are stored but before the list is first asked for, so that the
        // signal of the first build is counted.
        QSignalSpy spy(fleet->events.get(), &CloudAppManagerEvents::_on_regions_changed);

        // False even in rows with accounts: the answer comes from the region list already built,
        // not from the settings. The same question after the list has been built gives true as
        // soon as it holds a region.
        QVERIFY(!fleet->wn_active());
        // Kubernetes regions are noted as plain K8S, so the rows need not spell out their keys.
        // The order of the entries still counts.
        QStringList keys;
        for (const auto &region : fleet->get_region_list())
            keys << (region->is_k8s() ? QStringLiteral("K8S") : region->hash_key());
        QCOMPARE(keys, expected);
        QCOMPARE(spy.count(), region_signals);
        QCOMPARE(fleet->wn_active(), !expected.isEmpty());

        // The same configuration again keeps the stored objects and announces nothing.
        const auto before = fleet->get_region_list();
        fleet->refresh_regions();
        QCOMPARE(spy.count(), region_signals);
        // Addresses are compared, so a region that was rebuilt with equal contents would fail
        // here.
        for (qsizetype i = 0; i < before.size(); ++i)
            QCOMPARE(fleet->get_region_list().at(i).get(), before.at(i).get());

        // The priority filter keeps the Kubernetes and local regions, in order.
        for (const auto &region : fleet->get_region_list(true))
            QVERIFY(region->is_k8s() || region->is_local_container());
    }

    // The expected value is an index into the manager's Kubernetes regions, which follow the order
    // of the hosts. -1 stands for no Kubernetes region at all.
    void preferred_region_data()
    {
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<int>("expected");
        // A host that begins with the service's own address counts as hosted; the other hosts in
        // these rows stand for services of the user's own.
        const QString hosted = fleetcore::saas_service_url() + QStringLiteral("/a");
        const QString hosted2 = fleetcore::saas_service_url() + QStringLiteral("/b");
        const QString own = QStringLiteral("https://own.example");
        const QString own2 = QStringLiteral("https://own2.example");
        // Hosted services are passed over while another one exists: of hosted, own and own2, index
        // 1 is chosen. With nothing but hosted ones the choice falls on the last, so two of them
        // also give index 1.
        QTest::newRow("hosted, own, own: the first own") << QStringList{hosted, own, own2} << 1;
        QTest::newRow("own, hosted: the own one") << QStringList{own, hosted} << 0;
        QTest::newRow("hosted, hosted: the last") << QStringList{hosted, hosted2} << 1;
        QTest::newRow("none: the first AWS region") << QStringList{} << -1;
    }
    void preferred_region()
    {
        QFETCH(QStringList, hosts);
        QFETCH(int, expected);
        QList<K8sConfigPtr> configs;
        for (const QString &host : hosts)
            configs << k8s_login(host, QStringLiteral("me@example.com"));
        // The AWS account is present in each row. That shows a Kubernetes region being preferred
        // to an AWS one, and gives the row without hosts something to fall back on.
        use_accounts({aws_conf(QStringLiteral("eu-west-1"), QStringLiteral("KEY1"), true)}, configs);
        const auto k8s = fleet->get_k8s_region_list();
        // Without a Kubernetes region the narrower question gives null, while the general one
        // still finds the first AWS region.
        if (expected < 0) {
            QVERIFY(!fleet->get_preferred_k8s_region());
            QCOMPARE(fleet->get_preferred_region()->hash_key(), QStringLiteral("AWS:eu-west-1"));
        } else {
            QCOMPARE(fleet->get_preferred_k8s_region().get(), k8s.at(expected).get());
            QCOMPARE(fleet->get_preferred_region().get(), k8s.at(expected).get());
        }
    }

    // Asks for the preferred region first from another thread and then from this one. Only the
    // second call may build the list.
    void region_list_is_built_on_the_gui_thread_only()
    {
        use_accounts({}, {k8s_login(QStringLiteral("https://own.example"), QStringLiteral("me"))});
        // Starts out non-null, so that the null found later proves the job ran and received null.
        CloudRegionPtr from_job = std::make_shared<AWSRegion>(QStringLiteral("x"));
        std::unique_ptr<QThread> job(QThread::create([&] { from_job = fleet->get_preferred_k8s_region(); }));
        job->start();
        // This thread is blocked and handles no events while it waits. The call in the job
        // therefore has to return by itself; one that waited for this thread would run into the
        // five seconds.
        QVERIFY(job->wait(5000));
        QVERIFY(!from_job);
        // The call from the job left no half-built or empty list behind, so the call on this
        // thread below still does the full build.
        QVERIFY(!fleet->stored_region_list());
        QVERIFY(fleet->get_preferred_k8s_region());
    }

    // Without a region the manager asks whether to go online, and Yes leads to the settings. With
    // a region it asks nothing.
    void online_check()
    {
        use_accounts({});
        QSignalSpy settings(appstatus_glbl().signal_registry.get(), &SignalRegistry::_on_settings);
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(MsgBox::Yes));
        // The answer is false even though Yes was pressed: the settings have only been requested,
        // and there is still no region to work with.
        QVERIFY(!fleet->verify_wn_is_active());
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().title, QStringLiteral("Online"));
        // Yes or No, and Enter goes online.
        QCOMPARE(script.last().buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(script.last().default_button, QMessageBox::Yes);
        QCOMPARE(settings.count(), 1);

        // Offline, a launch asks only that question.
        QVERIFY_THROWS_NO_EXCEPTION(fleet->launch_with_dialog(std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"))));
        // The total of this script: one box from the check above and one from the launch. A launch
        // that went on to a second box would make it 3.
        QCOMPARE(script.count(), 2);
        // Nothing reached the provider, so the launch ended at the question.
        QCOMPARE(cloud->calls(), QStringList());

        use_accounts({aws_conf(QStringLiteral("eu-west-1"), QStringLiteral("KEY1"), true)});
        // The check reads the manager's region list, so the new account has to be read into it
        // first.
        fleet->refresh_regions();
        QVERIFY(fleet->verify_wn_is_active());
        QCOMPARE(script.count(), 2);
    }

    // --- change announcements --------------------------------------------------------------------

    void change_rule_data()
    {
        // The name of the change selects a branch in change_rule(), and the number says how many
        // announcements follow the first one. "none" matches no branch, so the same two workers
        // are simply listed again.
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("expected");
        QTest::newRow("unchanged") << "none" << 0;
        QTest::newRow("same workers in another order") << "reorder" << 0;
        // In the two in-place rows the core keeps the very same object and only its contents
        // change. A manager that remembered just the pointers would find the same object on both
        // sides and miss the change, so it has to remember values.
        QTest::newRow("shared record marked not ready") << "ready_in_place" << 1;
        QTest::newRow("a field changed in place") << "field_in_place" << 1;
        // The opposite case to the unchanged row: the id stays i-a and only the name differs.
        QTest::newRow("a new record with other fields") << "field_new_record" << 1;
        QTest::newRow("worker added") << "add" << 1;
        QTest::newRow("worker removed") << "remove" << 1;
        // The number of workers stays at two, so comparing list sizes would not be enough.
        QTest::newRow("worker replaced by another instance") << "replace" << 1;
    }
    // Announces a list of two workers once as the baseline, applies one change and examines the
    // region again.
    void change_rule()
    {
        QFETCH(QString, change);
        QFETCH(int, expected);
        const auto region = aws_region();
        auto a = make_node(region, QStringLiteral("i-a"));
        auto b = make_node(region, QStringLiteral("i-b"));
        list(region, {a, b});
        fleet->on_cloud_nodes_changed(region);
        QCOMPARE(announcements, 1); // the first examination always announces
        QCOMPARE(announced.first().get(), region.get());

        // Starts as the unchanged list; the branches below replace or extend it, or change the
        // held record instead.
        NodeList next{a, b};
        // The records the core holds, which actions change in place.
        const CloudNodePtr held = cloud_manager_glbl().get_node_list(region).first();
        if (change == QLatin1String("reorder"))
            next = {b, a};
        else if (change == QLatin1String("ready_in_place"))
            held->ready = false;
        else if (change == QLatin1String("field_in_place"))
            held->state = CloudNode::STOPPING;
        else if (change == QLatin1String("field_new_record"))
            next = {make_node(region, QStringLiteral("i-a"), true, QStringLiteral("renamed")), b};
        else if (change == QLatin1String("add"))
            next << make_node(region, QStringLiteral("i-c"));
        else if (change == QLatin1String("remove"))
            next = {a};
        else if (change == QLatin1String("replace"))
            next = {a, make_node(region, QStringLiteral("i-c"))};
        // The in-place rows skip the new listing, so that the record just changed is still the one
        // the core holds when the manager compares.
        if (!change.endsWith(QLatin1String("in_place")))
            list(region, next);
        fleet->on_cloud_nodes_changed(region);
        QCOMPARE(announcements, 1 + expected);
    }

    // An empty region is still announced when it is first examined, but afterwards it does not
    // count as active, so the periodic refresh leaves it out.
    void first_announcement_of_an_empty_region_then_not_active()
    {
        LogCapture log;
        const auto region = aws_region();
        list(region, {});
        fleet->on_cloud_nodes_changed(region);
        QCOMPARE(announcements, 1);
        // The cache now holds an empty list. Before the first examination it holds nothing at all,
        // as the lock test below shows, and that difference is what makes the first examination
        // announce.
        QCOMPARE(fleet->_get_cached_nodes(region)->size(), 0);
        // Read after the listing made by this test, so the comparison at the end covers nothing
        // but what the refresh of active regions adds.
        const int listed = cloud->count(QStringLiteral("list_nodes"));
        fleet->_start_active_regions_refreshing_nodes();
        QCOMPARE(log.count(QStringLiteral("No need to refresh region. There is no existing node. Region : eu-west-1")), 1);
        // A refresh would be a job; once every job is done, none has listed the region.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
        QCOMPARE(cloud->count(QStringLiteral("list_nodes")), listed);
    }

    void refresh_follow_up_data()
    {
        // The window is the time in which a refresh may be followed by another. The expected
        // number counts the listings of the whole chain: 2 means the first refresh and one
        // follow-up.
        QTest::addColumn<std::optional<int>>("window");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("expected_lists");
        QTest::newRow("success within the window: one follow-up") << std::optional<int>(30) << false << 2;
        QTest::newRow("window of 0: none") << std::optional<int>(0) << false << 1;
        QTest::newRow("no window: none") << std::optional<int>() << false << 1;
        QTest::newRow("failure: none") << std::optional<int>(30) << true << 1;
    }
    // Starts a refresh as a job and waits until the chain has ended, so that a follow-up too many
    // is noticed as well as a missing one.
    void refresh_follow_up()
    {
        QFETCH(std::optional<int>, window);
        QFETCH(bool, fails);
        QFETCH(int, expected_lists);
        ModalScript script;
        const auto region = aws_region();
        // The workers are handed to the provider but not read, so the first list_nodes call
        // belongs to the refresh under test and the counts need no correction.
        cloud->set_nodes(region, {make_node(region, QStringLiteral("i-a"))});
        if (fails)
            cloud->fail(QStringLiteral("list_nodes"), QStringLiteral("refused"));
        fleet->refresh_nodes_async(region, window, 1);
        // This holds for the failing row too: a refresh that failed still has its region examined,
        // and the first examination announces.
        QTRY_COMPARE(announcements, 1);
        QTRY_COMPARE_WITH_TIMEOUT(cloud->count(QStringLiteral("list_nodes")), expected_lists, 5000);
        // A follow-up is started from the finish handling of the refresh before it leaves the job
        // list: once the list is empty, the chain of refreshes is over.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
        // The waiting comparison above is satisfied as soon as the number is reached. This one,
        // after the last job, catches a listing that came later.
        QCOMPARE(cloud->count(QStringLiteral("list_nodes")), expected_lists);
        // The failure reached the user.
        QCOMPARE(script.count(), fails ? 1 : 0);
        // The listing carries the user of the account the region came from.
        QCOMPARE(cloud->calls().filter(QStringLiteral("list_nodes")).first(),
                 QStringLiteral("list_nodes(AWS:eu-west-1, user-KEY1)"));
    }

    void null_region_refresh_only_warns()
    {
        LogCapture log;
        // Null is turned away before a job is created, so the job list can be checked at once
        // without waiting.
        fleet->refresh_nodes_async(nullptr);
        QCOMPARE(log.count(QStringLiteral("Region is None. Can not start RefreshNodesThread")), 1);
        QVERIFY(thread_manager_glbl().dynamic_threads().isEmpty());
    }

    // Three accounts, one of them without a key: two regions are listed, each under its own user,
    // and the third must not hold up the others.
    void each_region_listed_with_its_own_account()
    {
        LogCapture log;
        // The account without a key stands in the middle, so a loop that stopped at it would never
        // reach us-east-1.
        use_accounts({aws_conf(QStringLiteral("eu-west-1"), QStringLiteral("A"), true),
                      aws_conf(QStringLiteral("eu-central-1"), QString()),
                      aws_conf(QStringLiteral("us-east-1"), QStringLiteral("B"))});
        fleet->refresh_regions();
        fleet->_start_all_regions_refreshing_nodes();
        QTRY_COMPARE(cloud->count(QStringLiteral("list_nodes")), 2);
        QStringList calls = cloud->calls().filter(QStringLiteral("list_nodes"));
        // The refreshes are separate jobs, so the order of their calls is not fixed. Sorting makes
        // the comparison independent of it.
        calls.sort();
        QCOMPARE(calls, (QStringList{QStringLiteral("list_nodes(AWS:eu-west-1, user-A)"),
                                     QStringLiteral("list_nodes(AWS:us-east-1, user-B)")}));
        // The region without credentials is left out with a message; the others go on.
        QVERIFY(log.count(QStringLiteral("cannot be listed")) >= 1);
        // One announcement for each region that was really listed; the one left out is not
        // examined.
        QTRY_COMPARE(announcements, 2);
    }

    // States are stored by instance id: asking creates nothing, and storing the same id again
    // replaces the earlier entry.
    void node_states_are_kept_per_worker()
    {
        CloudNodeState state(QStringLiteral("i-a"));
        QVERIFY(!state.last_warned_on_low_capacity);
        // An unknown id gives a blank state without a warning time. The size of 0 checked next
        // shows that the question did not store it.
        QVERIFY(!fleet->get_cloud_node_state(QStringLiteral("i-a")).last_warned_on_low_capacity);
        QCOMPARE(fleet->cloud_node_states().size(), 0);
        state.last_warned_on_low_capacity = QDateTime::currentDateTime();
        fleet->update_cloud_node_state(state);
        fleet->update_cloud_node_state(CloudNodeState(QStringLiteral("i-b")));
        // The third store uses the id of the first, so the list ends with two entries and i-a
        // keeps its first place.
        fleet->update_cloud_node_state(state);
        QCOMPARE(fleet->cloud_node_states().size(), 2);
        QCOMPARE(fleet->cloud_node_states().first().instance_id, QStringLiteral("i-a"));
        QVERIFY(fleet->get_cloud_node_state(QStringLiteral("i-a")).last_warned_on_low_capacity);
    }

    // When the lock cannot be had in time, the examination has to give up before it changes or
    // announces anything.
    void lock_held_elsewhere_times_out_and_leaves_data()
    {
        // Shortens the wait to a tenth of a second, so the expected timeout does not slow the run
        // down.
        fleet->lock_timeout_msec = 100;
        const auto region = aws_region();
        list(region, {make_node(region, QStringLiteral("i-a"))});
        QMutex &lock = fleet->_lock_for_tests(2);
        // QMutex is not recursive, so this thread can play both sides: the call below runs into
        // the lock that the same thread already holds.
        lock.lock();
        QVERIFY_THROWS_EXCEPTION(TimeoutError, fleet->on_cloud_nodes_changed(region));
        lock.unlock();
        QCOMPARE(announcements, 0);
        // Nothing was cached by the call that timed out. The next call therefore still counts as
        // the first examination and announces, although the list of workers has not changed since.
        QVERIFY(!fleet->_get_cached_nodes(region));
        fleet->on_cloud_nodes_changed(region);
        QCOMPARE(announcements, 1);
    }

    // --- low capacity ---------------------------------------------------------------------------

    void low_capacity_data()
    {
        // A worker's figures and the box texts they lead to, in order. A figure without a value
        // has not been measured and causes no warning.
        QTest::addColumn<std::optional<double>>("disk");
        QTest::addColumn<std::optional<double>>("memory");
        QTest::addColumn<std::optional<int>>("free_workers");
        QTest::addColumn<bool>("local");
        QTest::addColumn<QStringList>("boxes");
        // Taken from the code under test, so the row that sits exactly on the limit stays there if
        // the limit is changed. That row expects a box: the limit itself already counts as low.
        const double low_disk = fleetcore::low_disk_warning_level_percentage();
        const QString disk_text = QStringLiteral("Your Cloud Worker W is running low on disk space. \nPlease free up "
                                                 "some space to work with Cloud Worker as expected.");
        // The lone percent sign is followed by a blank, so arg() leaves it alone and fills only
        // the %1: with 5.0 the text reads "(% 5.0)".
        const QString memory_text = QStringLiteral("Your Cloud Worker W is running low on memory (% %1).\n\nPlease "
                                                   "consider starting a new Cloud Worker with more capacity or free up "
                                                   "memory by closing worksheets.");
        const QString process_text = QStringLiteral("Your Cloud Worker W has 2 free processes left and will not be able "
                                                    "to perform new work soon.\n\nPlease consider starting a new Cloud "
                                                    "Worker with more capacity or free up memory by closing worksheets.");
        using D = std::optional<double>;
        using I = std::optional<int>;
        QTest::newRow("nothing measured") << D() << D() << I() << false << QStringList{};
        QTest::newRow("disk at the threshold") << D(low_disk) << D() << I() << false << QStringList{disk_text};
        // Disk is judged on its own, but free processes are reported only when memory is not. Here
        // 1 free process would be low as well, yet the memory box takes its place, so two boxes
        // appear and not three.
        QTest::newRow("disk and memory: both, disk first")
            << D(1) << D(5) << I(1) << false << QStringList{disk_text, memory_text.arg(QStringLiteral("5.0"))};
        QTest::newRow("memory and processes: memory only") << D() << D(7.5) << I(0) << false
                                                          << QStringList{memory_text.arg(QStringLiteral("7.5"))};
        // Memory at 99 is fine, so the processes get their turn: 2 free is below three and brings
        // the second box. The next row shows that 3 is enough.
        QTest::newRow("disk and processes") << D(0) << D(99) << I(2) << false << QStringList{disk_text, process_text};
        QTest::newRow("3 free processes: fine") << D() << D() << I(3) << false << QStringList{};
    }
    // Checks one region directly, without the delay that follows an announcement, and then moves
    // the stored warning time to find the exact end of the pause between warnings.
    void low_capacity()
    {
        QFETCH(std::optional<double>, disk);
        QFETCH(std::optional<double>, memory);
        QFETCH(std::optional<int>, free_workers);
        QFETCH(bool, local);
        QFETCH(QStringList, boxes);
        const auto region = aws_region();
        CloudNodePtr node = local ? CloudNodePtr(make_node<LocalTestCloudNode>(region, QStringLiteral("i-w"), true,
                                                                                QStringLiteral("W")))
                                  : CloudNodePtr(make_node(region, QStringLiteral("i-w"), true, QStringLiteral("W")));
        node->set_system_stat({.disk_free_percentage = disk, .free_mem_percentage = memory, .free_workers = free_workers});
        // This worker's disk is completely full, but it is not ready. It is listed first and must
        // add neither a box nor a stored state.
        auto idle = make_node(region, QStringLiteral("i-idle"), false);
        idle->set_system_stat({.disk_free_percentage = 0.0});
        list(region, {idle, node});
        ModalScript script;
        fleet->warn_user_if_there_is_low_capacity(region);
        QStringList shown;
        for (const auto &request : script.requests())
            shown << request.text;
        QCOMPARE(shown, boxes);
        // A state is stored only for a worker that was warned about. Two boxes for the same worker
        // still make one state.
        QCOMPARE(fleet->cloud_node_states().size(), boxes.isEmpty() ? 0 : 1);
        // Warned workers are left alone for five minutes, then checked again.
        fleet->warn_user_if_there_is_low_capacity(region);
        QCOMPARE(script.count(), boxes.size());
        if (boxes.isEmpty())
            return;
        CloudNodeState state = fleet->get_cloud_node_state(QStringLiteral("i-w"));
        // One second short of the 300: the check that follows must stay silent, so the count
        // remains what the first check left.
        state.last_warned_on_low_capacity = QDateTime::currentDateTime().addSecs(-299);
        fleet->update_cloud_node_state(state);
        fleet->warn_user_if_there_is_low_capacity(region);
        QCOMPARE(script.count(), boxes.size());
        // At exactly 300 seconds the pause is over. The same boxes appear once more, which doubles
        // the count.
        state.last_warned_on_low_capacity = QDateTime::currentDateTime().addSecs(-300);
        fleet->update_cloud_node_state(state);
        fleet->warn_user_if_there_is_low_capacity(region);
        QCOMPARE(script.count(), 2 * boxes.size());
    }

    // An announced change brings a capacity check shortly afterwards; an examination that finds no
    // change brings none.
    void low_capacity_is_checked_after_an_announcement()
    {
        const auto region = aws_region();
        auto node = make_node(region, QStringLiteral("i-w"), true, QStringLiteral("W"));
        node->set_system_stat({.free_workers = 1});
        list(region, {node});
        ModalScript script;
        fleet->on_cloud_nodes_changed(region);
        // Still 0 right after the call: the check does not run inside the announcement but from
        // the event loop later.
        QCOMPARE(script.count(), 0);
        QTRY_COMPARE(script.count(), 1);
        // Warned long ago: a new check would warn again.
        CloudNodeState state = fleet->get_cloud_node_state(QStringLiteral("i-w"));
        // Without this, the five-minute pause alone would keep the count at 1, and the test could
        // not tell whether a second check had run.
        state.last_warned_on_low_capacity = QDateTime::currentDateTime().addSecs(-300);
        fleet->update_cloud_node_state(state);
        fleet->on_cloud_nodes_changed(region); // unchanged: no new check
        // The check would follow the announcement by 500 ms and leaves no other trace; a timer
        // of the same length started now fires after it would have.
        bool passed = false;
        QTimer::singleShot(500, Qt::PreciseTimer, this, [&passed] { passed = true; });
        QTRY_VERIFY(passed);
        QCOMPARE(script.count(), 1);
    }

    // A real worker of four processes filled with worksheets: its measured figures warn once,
    // when fewer than three are free, and a list refresh keeps them on the fresh record.
    void low_capacity_from_a_real_workers_figures()
    {
        // Needs a worker that really runs, since the figures come from its own report. Each open
        // worksheet takes one of the four processes, so the free ones go 3, 2, 1.
        ClientTransport transport;
        RealWorker worker("0123456789abcdef0123456789abcdef", {},
                          {QStringLiteral("--worker-processes"), QStringLiteral("4")});
        worker.put(QStringLiteral("data/a.csv"), "a,b\n1,2\n");
        const auto region = aws_region();
        auto record = make_node(region, QStringLiteral("i-real"), true, QStringLiteral("Busy"));
        // The listed record has an id and a name of its own but the port and token file of the
        // running worker, so the manager reaches that worker through a record it holds itself.
        record->webs_port = worker.node->webs_port;
        record->token_file = worker.node->token_file;
        LogCapture log;
        list(region, {record});
        // The first examination schedules a check as well. It is waited for here, so that it is
        // not mistaken for the check that follows the first measurement.
        fleet->on_cloud_nodes_changed(region);
        // The check after the worker first showed up, before any figure.
        QTRY_COMPARE(log.count(QStringLiteral("Checking for low capacity")), 1);
        const CloudNodePtr node = held(region);
        QList<std::shared_ptr<WorksheetManager>> sheets;
        // Opened through the worker's record of its own, so that only the figures change the
        // manager's record.
        const auto open_sheet = [&] {
            auto wsm = std::make_shared<WorksheetManager>(worker.node);
            const OPResult loaded = wsm->load(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/a.csv")));
            QVERIFY2(loaded.success, qPrintable(loaded.full_text()));
            // Keeps the worksheet's object alive after the lambda has returned, so its process is
            // still taken when the figures are read.
            sheets << wsm;
        };
        ModalScript script;
        // Each measure changes the figures, so one check follows it.
        const auto measure = [&] {
            // The number of checks is read before the refresh is started, so that a check which
            // follows quickly is not missed.
            const int checks = log.count(QStringLiteral("Checking for low capacity"));
            fleet->refresh_node_system_stat(node);
            QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("Checking for low capacity")) > checks, 15000);
        };
        open_sheet();
        measure();
        // 4 processes less 1 worksheet leaves 3, which is not yet low.
        QCOMPARE(node->free_workers(), std::optional<int>(3));
        QCOMPARE(script.count(), 0);

        open_sheet();
        measure();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("Your Cloud Worker Busy has 2 free processes left and will not be "
                                                    "able to perform new work soon.\n\nPlease consider starting a "
                                                    "new Cloud Worker with more capacity or free up memory by closing "
                                                    "worksheets."));
        // Even less is free now, but the warning a moment ago starts the five-minute pause: the
        // count of boxes stays at 1.
        open_sheet();
        measure();
        QCOMPARE(node->free_workers(), std::optional<int>(1));
        QCOMPARE(script.count(), 1);

        // The provider lists the worker without figures; the ones measured stay.
        fleet->refresh_nodes_async(region);
        // A record other than the one measured shows that the refresh has replaced it. The first
        // half of the condition keeps a moment without a record from counting as that.
        QTRY_VERIFY(held(region) && held(region) != node);
        QCOMPARE(held(region)->free_workers(), std::optional<int>(1));
        // The jobs have to end while the worker and the transport, both local to this test, still
        // exist.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
    }

    // --- worker actions ---------------------------------------------------------------------------

    void terminate_data()
    {
        // The local row is there for the text of the question, which leaves out the name and the
        // id for a worker of that kind.
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("yes");
        QTest::newRow("AWS worker, yes") << false << true;
        QTest::newRow("local worker, yes") << true << true;
        QTest::newRow("no") << false << false;
    }
    // Follows one termination from the question to the new listing, or shows that No leads to
    // nothing.
    void terminate()
    {
        QFETCH(bool, local);
        QFETCH(bool, yes);
        const auto region = aws_region();
        CloudNodePtr node = local ? CloudNodePtr(make_node<LocalTestCloudNode>(region, QStringLiteral("i-a")))
                                  : CloudNodePtr(make_node(region, QStringLiteral("i-a")));
        list(region, {node});
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(yes ? MsgBox::Yes : MsgBox::No));
        fleet->terminate_node(node);
        // The first box is compared and not the last, since the work that follows may bring up
        // others. "W i-a" is the name the worker gets when a test gives none.
        QCOMPARE(script.requests().first().text, QStringLiteral("Would you like to continue terminating cloud worker?\n\n") +
                                          (local ? QString() : QStringLiteral("Name: W i-a\nInstance-id: i-a\n\n")) +
                                          QStringLiteral("Please note that you will lose the data on Cloud Worker's "
                                                         "local disk."));
        // Enter must not destroy a worker, so No is the default. The reset question, which loses
        // less, has Yes.
        QCOMPARE(script.requests().first().default_button, MsgBox::No);
        if (!yes) {
            QCOMPARE(announcements, 0);
            // The check for no call means something only after the jobs have ended: a termination
            // started by mistake would otherwise still be on its way.
            QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
            QCOMPARE(cloud->count(QStringLiteral("terminate_node")), 0);
            return;
        }
        // Announced within terminate_node() itself, before the job has finished, so pages see at
        // once that the worker is going.
        QCOMPARE(announcements, 1);
        QTRY_COMPARE(cloud->count(QStringLiteral("terminate_node")), 1);
        QCOMPARE(cloud->calls().filter(QStringLiteral("terminate_node")).first(),
                 QStringLiteral("terminate_node(AWS:eu-west-1, i-a, user_requested)"));
        // The credentials given to the provider are those of the account the region belongs to.
        QCOMPARE(access_key_of(cloud->auth_of(QStringLiteral("terminate_node"))), QStringLiteral("KEY1"));
        // Finished: the region is listed again at once.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->count(QStringLiteral("list_nodes")), 2, 6000);
        QTRY_COMPARE(announcements, 2);
    }

    // A worker that can no longer be terminated gives a plain message instead of the question, and
    // nothing is announced.
    void terminated_worker_is_refused()
    {
        // Overrides the one answer that matters here, so the test does not depend on which states
        // count as terminated.
        struct Gone : AWSCloudNode
        {
            bool can_be_terminated() const override { return false; }
        };
        const auto region = aws_region();
        auto node = make_node<Gone>(region, QStringLiteral("i-a"));
        ModalScript script;
        fleet->terminate_node(node);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("Cloud Worker is already terminated."));
        QCOMPARE(announcements, 0);
    }

    void stop_data()
    {
        // The question is about temporary storage that would be lost. A size that is unknown and a
        // size of 0 both mean there is none.
        QTest::addColumn<std::optional<int>>("local_ssd");
        QTest::addColumn<bool>("asked");
        QTest::newRow("no local SSD: no question") << std::optional<int>() << false;
        QTest::newRow("SSD of 0: no question") << std::optional<int>(0) << false;
        QTest::newRow("SSD of 900: asked") << std::optional<int>(900) << true;
    }
    // Follows a stop through its three announcements: the first examination, the worker marked not
    // ready, and the list read again once it has stopped.
    void stop()
    {
        QFETCH(std::optional<int>, local_ssd);
        QFETCH(bool, asked);
        const auto region = aws_region();
        auto node = make_node(region, QStringLiteral("i-a"));
        node->instance_type_def = std::make_shared<CloudInstanceTypeDef>();
        node->instance_type_def->local_ssd = local_ssd;
        list(region, {node});
        fleet->on_cloud_nodes_changed(region);
        // From here on the test uses the record the core holds, because that is the one the action
        // changes and the manager compares. The cast is valid because the listed worker was made
        // as an AWS one.
        node = std::static_pointer_cast<AWSCloudNode>(held(region));
        ModalScript script;
        // Queued for each row, although only the row with the 900 GB disk brings up a question to
        // use it on.
        script.answer(ModalSeam::Answer::pressed(MsgBox::Yes));
        fleet->stop_node(node);
        QCOMPARE(script.count(), asked ? 1 : 0);
        if (asked)
            QVERIFY(script.last().text.startsWith(QStringLiteral("This Cloud Worker has 900GB SSD temporary storage.")));
        // Not ready at once, and announced so.
        QVERIFY(!node->ready);
        // One from the examination above and one from the stop, which was announced before the
        // provider had answered.
        QCOMPARE(announcements, 2);
        QTRY_COMPARE(cloud->count(QStringLiteral("stop_node")), 1);
        QCOMPARE(cloud->calls().filter(QStringLiteral("stop_node")).first(), QStringLiteral("stop_node(AWS:eu-west-1, i-a)"));
        QCOMPARE(access_key_of(cloud->auth_of(QStringLiteral("stop_node"))), QStringLiteral("KEY1"));
        // Once the stop has ended, the worker's row reads stopped without a Reload: the list
        // is read again and the change announced to the Cloud page.
        QTRY_COMPARE(held(region)->state, QString(CloudNode::STOPPED));
        QTRY_COMPARE(announcements, 3);
        QVERIFY(!held(region)->ready);
    }

    void reset_data()
    {
        // The conditions are tested in this order: a worker that is not ready is refused even
        // though it has a process, and only then does a missing process matter.
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("k8s");
        QTest::addColumn<QStringList>("worker_ids");
        QTest::addColumn<QString>("text");
        QTest::newRow("not ready") << false << false << QStringList{QStringLiteral("1")}
                                   << "Cloud Worker is not in ready state. Please wait until it is ready or reboot instead";
        // The same situation as the next row, but the advice differs: rebooting is not suggested
        // for a Kubernetes worker.
        QTest::newRow("no processes, Kubernetes")
            << true << true << QStringList{}
            << "Your Cloud Worker does not have any active processes from your current session. Please consider using "
               "a new Cloud Worker.";
        QTest::newRow("no processes, other")
            << true << false << QStringList{}
            << "Your Cloud Worker does not have any active processes from your current session. Please consider using "
               "a new Cloud Worker, or rebooting.";
        QTest::newRow("processes: asked, default yes")
            << true << false << QStringList{QStringLiteral("1"), QStringLiteral("2")}
            << "Resetting a Cloud Worker will terminate its active processes of your current session and free up "
               "memory.\n\nWould you like to continue resetting?";
    }
    // Each row brings up exactly one box: a plain message where the reset is refused, or a
    // question where it goes ahead.
    void reset()
    {
        QFETCH(bool, ready);
        QFETCH(bool, k8s);
        QFETCH(QStringList, worker_ids);
        QFETCH(QString, text);
        // The Kubernetes region is made directly and not taken from the manager, so the stored
        // logins do not matter for this test.
        const CloudRegionPtr region = k8s ? CloudRegionPtr(std::make_shared<K8sRegion>(k8s_login(
                                                QStringLiteral("https://k.example"), QStringLiteral("me"))))
                                          : aws_region();
        auto node = k8s ? CloudNodePtr(make_node<K8sCloudNode>(region, QStringLiteral("i-a"), ready))
                        : CloudNodePtr(make_node(region, QStringLiteral("i-a"), ready));
        node->set_worker_id_list(worker_ids);
        LogCapture log;
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(MsgBox::Yes));
        fleet->reset_node(node);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, text);
        // A plain message has no buttons set, so this tells the question from the refusals without
        // another column.
        if (script.last().buttons != QMessageBox::NoButton) {
            QCOMPARE(script.last().default_button, MsgBox::Yes);
            // The kill reaches no worker here: logged, never raised.
            QCOMPARE(log.count(QStringLiteral("Quitting 2 processes of W i-a")), 1);
            QCOMPARE(log.count(QStringLiteral("Could not kill processes of W i-a in eu-west-1.")), 1);
        }
    }

    // Of three workers one is ready without processes, one has a process but is not ready, and one
    // meets both conditions. Only the last may be visited.
    void clean_up_visits_only_ready_workers_with_processes()
    {
        LogCapture log;
        const auto region = aws_region();
        auto idle = make_node(region, QStringLiteral("i-idle"));
        auto stopped = make_node(region, QStringLiteral("i-stopped"), false);
        stopped->set_worker_id_list({QStringLiteral("1")});
        auto busy = make_node(region, QStringLiteral("i-busy"));
        busy->set_worker_id_list({QStringLiteral("1")});
        list(region, {idle, stopped, busy});
        fleet->clean_up_workers_for_all_regions();
        // Counts the common beginning of the message, so a visit to either of the other workers
        // would make it 2. The next line then checks that the one visit was to the right worker.
        QCOMPARE(log.count(QStringLiteral("Quitting ")), 1);
        QCOMPARE(log.count(QStringLiteral("Quitting 1 processes of W i-busy")), 1);
    }

    void start_and_reboot_data()
    {
        // The last column is the wait flag the provider should receive. It follows from the GPU
        // and two settings.
        QTest::addColumn<bool>("reboot");
        QTest::addColumn<int>("gpu_cores");
        QTest::addColumn<bool>("always");
        QTest::addColumn<bool>("never");
        QTest::addColumn<bool>("wait");
        QTest::newRow("start, cpu") << false << 0 << false << false << false;
        // A GPU alone turns waiting on. The next row has a GPU too, but the never setting turns it
        // off again; in the last row the always setting wins over never, even without a GPU.
        QTest::newRow("start, gpu") << false << 1 << false << false << true;
        QTest::newRow("reboot, gpu, never") << true << 1 << false << true << false;
        QTest::newRow("reboot, both flags: always wins") << true << 0 << true << true << true;
    }
    // A start and a reboot both reach the provider as start_node; the last argument tells them
    // apart.
    void start_and_reboot()
    {
        QFETCH(bool, reboot);
        QFETCH(int, gpu_cores);
        QFETCH(bool, always);
        QFETCH(bool, never);
        QFETCH(bool, wait);
        QVERIFY(core_conf_glbl().set_cloud__always_wait_until_cloud_vendor_ready(always).success);
        QVERIFY(core_conf_glbl().set_cloud__never_wait_until_cloud_vendor_ready(never).success);
        // The two settings outlive the test, so they are put back even when a comparison fails and
        // returns early. Otherwise the next row or test would wait or not wait for the wrong
        // reason.
        auto flags = qScopeGuard([] {
            core_conf_glbl().set_cloud__always_wait_until_cloud_vendor_ready(false);
            core_conf_glbl().set_cloud__never_wait_until_cloud_vendor_ready(false);
        });
        const auto region = aws_region();
        auto node = make_node(region, QStringLiteral("i-a"), true, QStringLiteral("W"));
        node->instance_type_def = std::make_shared<CloudInstanceTypeDef>();
        node->instance_type_def->gpu_cores = gpu_cores;
        // Gives the worker a process, so that the reboot has something to clear.
        node->set_worker_id_list({QStringLiteral("1")});
        list(region, {node});
        fleet->on_cloud_nodes_changed(region);
        node = std::static_pointer_cast<AWSCloudNode>(held(region));
        ModalScript script;
        fleet->start_or_reboot(node, reboot);
        // A reboot makes the old state untrue at once: the worker is marked not ready, its
        // processes are forgotten, and that change is the second announcement, after the
        // examination above.
        if (reboot) {
            QVERIFY(!node->ready);
            QVERIFY(node->worker_id_list().isEmpty());
            QCOMPARE(announcements, 2);
        }
        QTRY_COMPARE(cloud->count(QStringLiteral("start_node")), 1);
        const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
        // For the row "reboot, gpu, never" this reads start_node(AWS:eu-west-1, i-a, false, true):
        // no waiting, and a reboot.
        QCOMPARE(cloud->calls().filter(QStringLiteral("start_node")).first(),
                 QStringLiteral("start_node(AWS:eu-west-1, i-a, %1, %2)").arg(flag(wait), flag(reboot)));
        QCOMPARE(access_key_of(cloud->auth_of(QStringLiteral("start_node"))), QStringLiteral("KEY1"));
        // Then the readiness wait: the worker is listed ready again, the user is told.
        QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 15000);
        QCOMPARE(script.last().text, QStringLiteral("Your Cloud Worker is ready: W"));
    }

    // A start the provider refuses ends with one box and no readiness wait.
    void failed_start_is_reported_and_not_waited_for()
    {
        const auto region = aws_region();
        auto node = make_node(region, QStringLiteral("i-a"), false);
        list(region, {node});
        cloud->fail(QStringLiteral("start_node"), QStringLiteral("refused"));
        ModalScript script;
        fleet->start_or_reboot(node, false);
        QTRY_COMPARE(script.count(), 1);
        QVERIFY(script.last().text.contains(QStringLiteral("Could not start Cloud Worker")));
        // A readiness wait would be started from the same finish handling and list the region
        // again before it ends.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
        // The one listing is the one made by list() at the top. A readiness wait would have added
        // at least one more.
        QCOMPARE(cloud->count(QStringLiteral("list_nodes")), 1);
        // The region is examined after the failure too. Since this is its first examination, it is
        // announced although the worker is unchanged.
        QTRY_COMPARE(announcements, 1);
    }

    // A reboot marks the worker not ready before the provider is asked. When the provider then
    // refuses, that mark has to be corrected by a new listing.
    void failed_reboot_reads_the_list_again()
    {
        const auto region = aws_region();
        list(region, {make_node(region, QStringLiteral("i-a"), true)});
        cloud->fail(QStringLiteral("start_node"), QStringLiteral("refused"));
        ModalScript script;
        fleet->start_or_reboot(held(region), true);
        // Checked straight after the call, while the failure has not yet been handled on this
        // thread.
        QVERIFY(!held(region)->ready);
        QTRY_COMPARE(script.count(), 1);
        QVERIFY(script.last().text.contains(QStringLiteral("Could not reboot Cloud Worker")));
        // The worker never went down: its row reads ready again without a Reload.
        QTRY_VERIFY(held(region)->ready);
        // The script above is local to this test, so any job that could still bring up a box has
        // to end before it goes.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
    }

    void no_worker_selected()
    {
        ModalScript script;
        // No worker is given, and the flag for a reboot decides the last word of the message.
        fleet->start_or_reboot(nullptr, true);
        QCOMPARE(script.last().text,
                 QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to reboot."));
        QVERIFY(thread_manager_glbl().dynamic_threads().isEmpty());
    }

    void replication_data()
    {
        // Both outcomes end in exactly one box; the text tells them apart.
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("text");
        QTest::newRow("success") << false << "Replicating Cloud Worker finished successfully";
        QTest::newRow("failure") << true << "Replication finished with errors. Check the details...";
    }
    void replication()
    {
        QFETCH(bool, fails);
        QFETCH(QString, text);
        const auto region = aws_region();
        auto source = make_node(region, QStringLiteral("i-a"));
        auto target = make_node(region, fails ? QStringLiteral("i-b") : QStringLiteral("i-c"));
        // The failing row puts the target in us-east-1 while the source stays in eu-west-1. No
        // failure is scripted at the provider, so the error comes from the pair itself.
        if (fails)
            target->region = std::make_shared<AWSRegion>(QStringLiteral("us-east-1"));
        ModalScript script;
        fleet->replicate_node(source, target);
        QTRY_COMPARE(script.count(), 1);
        // Only the end of the text is compared, and the whole text is printed if it does not
        // match.
        QVERIFY2(script.last().text.endsWith(text), qPrintable(script.last().text));
        // Replication changes no worker's record, so nothing is announced in either row.
        QCOMPARE(announcements, 0);
    }

    // One worker of this computer at a time, counted from what is there now: a worker the kept
    // list does not know yet counts too.
    void a_second_local_worker_is_refused()
    {
        // Turns on the local region and nothing else, so it is the one region the manager has.
        use_accounts({}, {}, true);
        fleet->refresh_regions();
        const CloudRegionPtr region = CloudRegions::get_local_container_region();
        QVERIFY(region);
        // The list the manager keeps is empty, so a refusal further down can only come from
        // looking at the folder itself.
        QVERIFY(fleet->get_node_list(region).isEmpty());
        // A worker of this computer as another client left it: its folder and record.
        const QDir folder(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("workers/0123abcd-here")));
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        // The folder lies in the configuration directory that other tests use too. Left there, it
        // would count as a running worker for them, so it is removed even if a check fails.
        auto remove = qScopeGuard([folder] { QDir(folder).removeRecursively(); });
        QFile record(folder.filePath(QStringLiteral("worker.json")));
        QVERIFY(record.open(QIODevice::WriteOnly));
        record.write(R"({"instance_id": "0123abcd-here", "name": "W", "port": 0, "pid": 0})");
        // Closing writes the buffered text to the disk, so that the launch reads a complete
        // record.
        record.close();
        ModalScript script;
        fleet->launch_local_container(region);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("You can only run one local container on your laptop.\n\nTo start a "
                                                    "new container, please terminate the running one first, or use "
                                                    "the cloud for unlimited containers."));
        QCOMPARE(cloud->count(QStringLiteral("launch_node")), 0);
    }

    // The template is null here. The launch must stop at a message before it counts up the worker
    // number or starts a job.
    void aws_launch_without_template_starts_nothing()
    {
        const int counter = core_conf_glbl().cloud__latest_node_number();
        ModalScript script;
        auto type = std::make_shared<CloudInstanceTypeDef>();
        fleet->launch_aws(aws_region(), QStringLiteral("user"), {}, type, nullptr, 100, QStringLiteral("Worker-7"));
        QCOMPARE(script.count(), 1);
        QCOMPARE(core_conf_glbl().cloud__latest_node_number(), counter);
        QVERIFY(thread_manager_glbl().dynamic_threads().isEmpty());
        QCOMPARE(cloud->count(QStringLiteral("launch_node")), 0);
    }

    void aws_launch_data()
    {
        // The text differs in the mention of the GPU and in the time the user is told to expect.
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<QString>("popup");
        QTest::newRow("cpu") << false << "Starting Worker-5!\n\nIt should be ready in around 1-2 minutes.";
        QTest::newRow("gpu") << true << "Starting GPU powered Worker-5!\n\nIt should be ready in around 3-4 minutes.";
    }
    // Follows one launch from the message to the ready worker, with the key pair and the
    // certificates made on the way. What is sent to the worker and what stays on this computer are
    // checked against each other.
    void aws_launch()
    {
        QFETCH(bool, gpu);
        QFETCH(QString, popup);
        // With 4 as the last number used, Worker-5 is the next automatic name, and the launch has
        // to move the counter to 5.
        QVERIFY(core_conf_glbl().set_cloud__latest_node_number(4).success);
        auto instance_template = std::make_shared<InstanceTemplate>();
        instance_template->is_gpu = gpu;
        auto type = std::make_shared<CloudInstanceTypeDef>();
        type->instance_type = QStringLiteral("m5.large");
        type->gpu_cores = gpu ? 1 : 0;
        const auto region = aws_region();
        const auto auth = std::make_shared<AWSCloudAuth>();
        auth->access_key = QStringLiteral("KEY1");
        // No key pair yet: the launch makes one.
        QDir(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("key_pairs"))).removeRecursively();
        ModalScript script;
        fleet->launch_aws(region, QStringLiteral("user-KEY1"), auth, type, instance_template, 120,
                          QStringLiteral("Worker-5"));
        // The counter moves inside the call and not in the job, so a second launch started right
        // away would already see the new number.
        QCOMPARE(core_conf_glbl().cloud__latest_node_number(), 5);
        QCOMPARE(script.count(), 1);
        QVERIFY2(script.last().text.endsWith(popup), qPrintable(script.last().text));
        // The key pair and certificates are made first, in the job.
        QTRY_COMPARE_WITH_TIMEOUT(cloud->count(QStringLiteral("launch_node")), 1, 60000);
        QCOMPARE(cloud->calls().filter(QStringLiteral("launch_node")).first(),
                 QStringLiteral("launch_node(AWS:eu-west-1, m5.large, Worker-5, user-KEY1, %1)")
                     .arg(gpu ? QStringLiteral("true") : QStringLiteral("false")));
        // The configuration as the provider received it, so the checks below cover what really
        // went into the launch.
        const CloudInstanceConfigPtr config = cloud->last_launch().instance_config;
        QCOMPARE(config->disk_size_gb, std::optional<int>(120));
        // The launch got a key pair of the region and user, made through the provider first.
        QVERIFY(config->key_pair_name.startsWith(QStringLiteral("zlv-eu-west-1-user-KEY1-")));
        // Copied once, because the iterator and the index used below have to refer to the same
        // list while a job may still be adding calls.
        const QStringList calls = cloud->calls();
        // Looks for a creation with exactly the name the launch carries. A key pair made under
        // another name would not count.
        const auto made = std::find_if(calls.cbegin(), calls.cend(), [&](const QString &call) {
            return call == QStringLiteral("create_key_pair(AWS:eu-west-1, %1)").arg(config->key_pair_name);
        });
        QVERIFY2(made != calls.cend(), qPrintable(calls.join(QLatin1Char('\n'))));
        // The position of the creation has to be the smaller one: the key pair must exist before a
        // worker is launched with it.
        QVERIFY(made - calls.cbegin() < calls.indexOf(cloud->calls().filter(QStringLiteral("launch_node")).first()));
        const QString key_file = QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("key_pairs/%1.pem").arg(config->key_pair_name));
        QVERIFY(QFileInfo(key_file).isFile());
        // The worker's half of a fresh certificate package travels in its launch settings;
        // this client's half is stored under the configuration's uuid, for the user alone.
        const QDir instance(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("instances/") + config->uuid));
        // Gives an empty text when the file cannot be opened, and also when group or others may
        // read it or others may write it. The comparisons below therefore fail on wrong
        // permissions as well as on wrong contents.
        const auto stored = [&](const QString &name) {
            QFile file(instance.filePath(name));
            if (file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther))
                return QString();
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QCOMPARE(stored(QStringLiteral("key_pair_path")), key_file);
        const QVariantMap settings = config->launch_instance_settings;
        QVERIFY(settings.value(QStringLiteral("srv_key")).toString().contains(QStringLiteral("PRIVATE KEY")));
        QCOMPARE(settings.value(QStringLiteral("user_node_conf")).toString(), config->user_node_conf_text);
        // openssl, not our code, says the certificates fit: the worker's server certificate is
        // signed by the authority this client keeps, and this client's by the one the worker gets.
        QTemporaryDir scratch;
        // Also false for an empty text, since no bytes are written then. A certificate that is
        // missing shows up here and not as an obscure openssl error.
        const auto write = [&](const QString &name, const QString &text) {
            QFile file(scratch.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) > 0;
        };
        QVERIFY(write(QStringLiteral("root.pem"), stored(QStringLiteral("srv_rootCA.pem"))));
        QVERIFY(write(QStringLiteral("srv.crt"), settings.value(QStringLiteral("srv_crt")).toString()));
        QVERIFY(write(QStringLiteral("app_ca.crt"), settings.value(QStringLiteral("app_ca_crt")).toString()));
        QVERIFY(write(QStringLiteral("app.pem"), stored(QStringLiteral("app_user.pem"))));
        // The client's file holds its private key along with the certificate; openssl picks out
        // the certificate when it verifies the file.
        QVERIFY(stored(QStringLiteral("app_user.pem")).contains(QStringLiteral("PRIVATE KEY")));
        // Two checks in opposite directions, the authority first and the certificate it should
        // have signed second.
        for (const auto &[ca, certificate] : {std::pair{"root.pem", "srv.crt"}, std::pair{"app_ca.crt", "app.pem"}}) {
            QProcess openssl;
            openssl.setWorkingDirectory(scratch.path());
            openssl.start(QStringLiteral("openssl"), {QStringLiteral("verify"), QStringLiteral("-CAfile"),
                                                      QString::fromLatin1(ca), QString::fromLatin1(certificate)});
            // The result is also false if no openssl program can be started, so the test needs one
            // in the PATH.
            QVERIFY(openssl.waitForFinished(30000));
            QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());
        }
        // Then the wait: the new worker is ready, and the user is told with its name.
        QTRY_COMPARE_WITH_TIMEOUT(script.last().text, QStringLiteral("Your Cloud Worker is ready: Worker-5"), 20000);
    }

    // The provider refuses to make a key pair. The launch has to stop there and tell the user why.
    void aws_launch_without_a_key_pair_launches_nothing()
    {
        // A region of its own, so no key pair of an earlier test is found.
        auto region = std::make_shared<AWSRegion>(QStringLiteral("ap-south-1"));
        cloud->fail(QStringLiteral("create_key_pair"), QStringLiteral("KeyPairLimitExceeded"));
        // A template is given so that the launch gets past the check for a missing one and as far
        // as the key pair.
        auto instance_template = std::make_shared<InstanceTemplate>();
        auto type = std::make_shared<CloudInstanceTypeDef>();
        ModalScript script;
        fleet->launch_aws(region, QStringLiteral("user-KEY9"), std::make_shared<AWSCloudAuth>(), type, instance_template, 100,
                          QStringLiteral("Worker-8"));
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
        // Looks through the boxes for the reason, in the text or in the details, since the launch
        // has shown its starting message as well.
        QTRY_VERIFY(std::any_of(script.requests().cbegin(), script.requests().cend(), [](const ModalSeam::Request &box) {
            return (box.text + box.details).contains(QStringLiteral("KeyPairLimitExceeded"));
        }));
        QCOMPARE(cloud->count(QStringLiteral("launch_node")), 0);
    }

    // Three steps in one test: a new region loads its templates, a launch without an account leads
    // to the settings, and a launch with an account but without templates loads them again.
    void aws_dispatch_asks_for_an_account_first()
    {
        use_accounts({aws_conf(QStringLiteral("eu-west-1"), QStringLiteral("KEY1"), true)});
        const auto region = aws_region();
        QVERIFY(region);
        // The new region's templates are asked for once on their own; none come.
        QTRY_COMPARE(cloud->count(QStringLiteral("list_instance_templates")), 1);
        // The settings are emptied but the manager's regions are not refreshed. It still counts as
        // online, so the launch passes the Online question and reaches the one about the account.
        use_accounts({});
        QSignalSpy settings(appstatus_glbl().signal_registry.get(), &SignalRegistry::_on_settings);
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(MsgBox::Yes));
        fleet->launch_with_dialog(region, QStringLiteral("ignored"), QStringLiteral("ignored"));
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().title, QStringLiteral("Cloud setup"));
        // Yes opens the settings, once, and the launch ends there.
        QCOMPARE(settings.count(), 1);
        // A reload of the templates would be a job started by the launch; none asked again.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
        QCOMPARE(cloud->count(QStringLiteral("list_instance_templates")), 1);

        // With an account but no templates yet: they are loaded and the user retries.
        use_accounts({aws_conf(QStringLiteral("eu-west-1"), QStringLiteral("KEY1"), true)});
        // The account is back, so this launch gets past the first question and finds that there
        // are still no templates to choose from.
        fleet->launch_with_dialog(region);
        QCOMPARE(script.last().text, QStringLiteral("Loading available AWS instance types , please retry in a moment."));
        QTRY_COMPARE(cloud->count(QStringLiteral("list_instance_templates")), 2);
    }

    void k8s_launch_counts_automatic_names_data()
    {
        // The second column is how far the worker counter moves for that name.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("advance");
        // The counter goes up by one and is not set to the number in the name: Worker-12 adds 1
        // whatever the counter was. The capital letter matters, as the next row shows.
        QTest::newRow("automatic") << "Worker-12" << 1;
        QTest::newRow("lower case") << "worker-12" << 0;
        QTest::newRow("other") << "Sales" << 0;
    }
    // Only a name in the automatic form may use up a number; a name the user chose leaves the
    // counter alone.
    void k8s_launch_counts_automatic_names()
    {
        QFETCH(QString, name);
        QFETCH(int, advance);
        // Read before the launch because earlier tests have moved it, so the check has to be
        // relative.
        const int counter = core_conf_glbl().cloud__latest_node_number();
        auto region = std::make_shared<K8sRegion>(k8s_login(QStringLiteral("https://k.example"), QStringLiteral("me")));
        ModalScript script;
        fleet->launch_k8s(region, std::make_shared<InstanceTemplate>(), std::make_shared<CloudInstanceTypeDef>(), name);
        QCOMPARE(core_conf_glbl().cloud__latest_node_number(), counter + advance);
        // The first box is compared, as the wait for the worker may add another one later.
        QCOMPARE(script.requests().first().text,
                 QStringLiteral("Launching Cloud ") + name + QStringLiteral(". It should be ready in a moment."));
        QTRY_COMPARE(cloud->count(QStringLiteral("launch_node")), 1);
        // A successful launch refreshes the region and waits for the worker.
        QTRY_VERIFY(cloud->count(QStringLiteral("list_nodes")) >= 1);
    }

    // For an AWS region the automatic launch only writes a line to the log: no job is started and
    // no provider call is made.
    void launch_auto_on_aws_is_not_implemented()
    {
        LogCapture log;
        fleet->launch_auto(aws_region());
        QCOMPARE(log.count(QStringLiteral("Auto Launch for region : eu-west-1 is not implemented")), 1);
        QVERIFY(thread_manager_glbl().dynamic_threads().isEmpty());
    }

    // A listing the service refused (after the client's own token renewal) asks for a new login:
    // the settings open on the service logins. Any other failure is only reported.
    void refused_k8s_listing_asks_for_a_login_data()
    {
        // The failure is the same in both rows except for its code, so the code alone decides
        // whether the settings open.
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("settings_requests");
        QTest::newRow("refused") << int(K8S_REFUSED_LOGIN) << 1;
        QTest::newRow("other failure") << 0 << 0;
    }
    // Lets one listing fail and counts how often the settings are requested.
    void refused_k8s_listing_asks_for_a_login()
    {
        QFETCH(int, code);
        QFETCH(int, settings_requests);
        use_accounts({}, {k8s_login(QStringLiteral("https://k.example"), QStringLiteral("me"))});
        const auto region = fleet->get_k8s_region_list().first();
        QSignalSpy settings(appstatus_glbl().signal_registry.get(), &SignalRegistry::_on_settings);
        ModalScript script;
        cloud->fail(QStringLiteral("list_nodes"), QStringLiteral("Login expired"), code);
        fleet->refresh_nodes_async(region);
        QTRY_VERIFY(cloud->count(QStringLiteral("list_nodes")) >= 1);
        // Waiting for the jobs first gives the 0 of the second row its meaning: a request made by
        // mistake would have been made by then.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
        QTRY_COMPARE(settings.count(), settings_requests);
        // The third argument of the signal has to be true here; in the other row there is no
        // signal to look at.
        if (settings_requests)
            QCOMPARE(settings.first().at(2).toBool(), true);
        cloud->clear_failures();
    }

    // The region has only just been added, so its worker types are not there yet. The launch says
    // so, loads them and leaves it to the user to try again.
    void k8s_launch_without_cached_lists_loads_them()
    {
        use_accounts({}, {k8s_login(QStringLiteral("https://k.example"), QStringLiteral("me"))});
        const auto region = fleet->get_k8s_region_list().first();
        ModalScript script;
        fleet->launch_with_dialog(region, QStringLiteral("subtitle"));
        QCOMPARE(script.count(), 1);
        QVERIFY(script.last().text.startsWith(QStringLiteral("Loading available Cloud Worker types for ")));
        QTRY_VERIFY(cloud->count(QStringLiteral("list_instance_templates")) >= 1);
    }

    // A template refresh nobody asked for (a new login's region) shows no box when the service
    // cannot be reached: it is logged and shown in the status bar. One the user's launch started
    // still reports the failure in a box.
    void unreachable_service_boxes_only_for_a_command_data()
    {
        // Both rows meet the same failure; what differs is whether the user asked for something.
        QTest::addColumn<bool>("launch");
        QTest::newRow("region added") << false;
        QTest::newRow("launch asked") << true;
    }
    // Compares a refresh the manager starts by itself with one that a launch starts.
    void unreachable_service_boxes_only_for_a_command()
    {
        QFETCH(bool, launch);
        const QString unreachable = QStringLiteral("The Kubernetes service cannot be reached from this computer.");
        // Scripted before the login is stored, since the background refresh starts as soon as the
        // region is first listed.
        cloud->fail(QStringLiteral("list_instance_templates"), unreachable);
        use_accounts({}, {k8s_login(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("me"))});
        auto *bar = window.statusBar();
        // The notifier writes its notes to the status bar of the window it has been given. It is
        // global, so the guard below detaches the window again before another test can use it.
        notifier_glbl().set_main_win(&window);
        auto detach = qScopeGuard([] { notifier_glbl().set_main_win(nullptr); });
        ModalScript script;
        LogCapture log;
        // The first region list announces the new region, which starts the background refresh.
        const auto region = fleet->get_k8s_region_list().value(0);
        QVERIFY(region);
        if (launch)
            fleet->launch_with_dialog(region, QStringLiteral("subtitle"));
        // With a launch there are two refreshes, the one for the new region and the one the launch
        // started.
        const int refreshes = launch ? 2 : 1;
        // Counts list_instance_types, which is not scripted to fail. Together with the empty job
        // list it shows that the expected refreshes have run and have been dealt with.
        QTRY_VERIFY_WITH_TIMEOUT(cloud->count(QStringLiteral("list_instance_types")) >= refreshes
                                     && thread_manager_glbl().dynamic_threads().isEmpty(),
                                 20000);
        QStringList texts;
        for (const auto &request : script.requests())
            texts << request.text;
        // The log and the status bar get the failure in both rows. A box is the only thing that
        // depends on the launch.
        QVERIFY(log.count(unreachable) >= 1);
        QVERIFY2(bar->currentMessage().contains(unreachable), qPrintable(bar->currentMessage()));
        if (!launch) {
            QVERIFY2(texts.isEmpty(), qPrintable(texts.join(QStringLiteral(" | "))));
            return;
        }
        // The launch first says that it is loading and later reports the failure, so the two texts
        // are looked for at opposite ends of the list.
        QVERIFY(texts.first().startsWith(QStringLiteral("Loading available Cloud Worker types for ")));
        QVERIFY2(texts.last().contains(unreachable), qPrintable(texts.join(QStringLiteral(" | "))));
    }

    // --- web services, terminal -----------------------------------------------------------------

    void web_services()
    {
        // The pages are opened by a signal, and its arguments are what is checked here: the
        // service first, the page's title third, the longer description fifth.
        QSignalSpy spy(appstatus_glbl().signal_registry.get(), &SignalRegistry::_on_open_ext_svc_web_page);
        auto node = make_node(aws_region(), QStringLiteral("i-a"), true, QStringLiteral("W"));
        fleet->notebook_node(node);
        fleet->mlflow_node(node);
        fleet->airflow_node(node);
        QCOMPARE(spy.count(), 3);
        // The signals stand in the order of the calls above, so index 0 is the notebook, 1 is
        // MLflow and 2 is Airflow.
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("mlflow"));
        QCOMPARE(spy.at(1).at(2).toString(), QStringLiteral("W MLflow"));
        QCOMPARE(spy.at(1).at(3).toString(), QString());
        QCOMPARE(spy.at(1).at(4).toString(), QStringLiteral("MLflow UI on W"));
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("jupyter_lab"));
        QCOMPARE(spy.at(2).at(2).toString(), QStringLiteral("W Airflow"));
    }

    void terminal_runs_a_program_with_arguments_data()
    {
        // The leading arguments are those before the path of the script file. On Windows the empty
        // one is needed because "start" takes a first quoted argument as the window title, and
        // "/k" keeps the new window open after the command.
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("leading");
        QTest::newRow("mac") << int(CloudAppManager::HostOS::Mac) << "open" << QStringList{"-a", "Terminal"};
        QTest::newRow("windows") << int(CloudAppManager::HostOS::Windows) << "cmd.exe"
                                 << QStringList{"/c", "start", "", "cmd", "/k"};
    }
    // Both systems are tried on any computer: the system is set by hand and the program is
    // recorded instead of run.
    void terminal_runs_a_program_with_arguments()
    {
        QFETCH(int, os);
        QFETCH(QString, program);
        QFETCH(QStringList, leading);
        QString ran;
        QStringList arguments;
        fleet->host_os = CloudAppManager::HostOS(os);
        // Takes the place of starting a program: it keeps what would have run and reports success,
        // so no window opens.
        fleet->run_program = [&](const QString &p, const QStringList &a) {
            ran = p;
            arguments = a;
            return true;
        };
        // An instance id with a blank and a quote stays one argument, never shell text.
        auto node = make_node<LocalTestCloudNode>(aws_region(), QStringLiteral("it's a worker"));
        fleet->ssh_node(node);
        QCOMPARE(ran, program);
        QCOMPARE(arguments.mid(0, leading.size()), leading);
        // Exactly one argument follows the leading ones. An id split at its blanks would give
        // more.
        QCOMPARE(arguments.size(), leading.size() + 1);
        const QFileInfo script(arguments.last());
        QVERIFY(script.exists());
        // The script file must be closed to others: no reading by group or others and no writing
        // by others.
        QCOMPARE(script.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
    }

    void linux_terminal_is_the_first_that_exists_data()
    {
        // The programs that exist, the value of TERMINAL, and what should be started with which
        // arguments before the command. An empty expected name means that nothing can be started.
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("terminal_variable");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("leading");
        const QStringList dash_e{"-e"};
        // Each terminal has its own way of taking a command: gnome-terminal after "--",
        // xfce4-terminal after "-x", the others here after "-e".
        QTest::newRow("desktop's own first") << QStringList{"gnome-terminal", "xterm"} << "" << "gnome-terminal"
                                             << QStringList{"--"};
        QTest::newRow("TERMINAL next") << QStringList{"my-term", "x-terminal-emulator", "xterm"} << "my-term"
                                       << "my-term" << dash_e;
        // TERMINAL names a program that does not exist, so it is skipped and the next candidate is
        // taken instead of giving up.
        QTest::newRow("TERMINAL missing") << QStringList{"x-terminal-emulator", "xterm"} << "gone-term"
                                          << "x-terminal-emulator" << dash_e;
        QTest::newRow("konsole") << QStringList{"konsole", "xterm"} << "" << "konsole" << dash_e;
        QTest::newRow("xfce4-terminal") << QStringList{"xfce4-terminal", "xterm"} << "" << "xfce4-terminal"
                                        << QStringList{"-x"};
        QTest::newRow("xterm last") << QStringList{"xterm"} << "" << "xterm" << dash_e;
        QTest::newRow("none") << QStringList{} << "" << "" << QStringList{};
    }
    void linux_terminal_is_the_first_that_exists()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, terminal_variable);
        QFETCH(QString, expected);
        QFETCH(QStringList, leading);
        // A PATH of stand-in terminals, each writing its name and arguments, one a line.
        QTemporaryDir bin;
        const QString log = bin.filePath(QStringLiteral("ran.log"));
        for (const QString &name : present) {
            QFile file(bin.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The output goes to a temporary name first and is then renamed, so once the log
            // exists it is complete. mv is called by its full path because PATH no longer leads to
            // it.
            file.write(QStringLiteral("#!/bin/sh\n{ echo \"%1\"; for a in \"$@\"; do echo \"$a\"; done; } > '%2.tmp'\n"
                                      "/bin/mv '%2.tmp' '%2'\n")
                           .arg(name, log)
                           .toUtf8());
            file.close();
            // Without the right to execute, the file would not be found as a program.
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        }
        const QByteArray saved_path = qgetenv("PATH");
        // A null value means the variable was not set, which is not the same as empty. The guard
        // below uses this to remove it again instead of leaving an empty one.
        const QByteArray saved_terminal = qgetenv("TERMINAL");
        // Declared after the temporary directory, so it runs before that is deleted. PATH is back
        // in order for the following tests even if a check fails.
        auto restore = qScopeGuard([&] {
            qputenv("PATH", saved_path);
            if (saved_terminal.isNull())
                qunsetenv("TERMINAL");
            else
                qputenv("TERMINAL", saved_terminal);
        });
        qputenv("PATH", bin.path().toLocal8Bit());
        if (terminal_variable.isEmpty())
            qunsetenv("TERMINAL");
        else
            qputenv("TERMINAL", terminal_variable.toLocal8Bit());
        fleet->host_os = CloudAppManager::HostOS::Linux;
        ModalScript script;
        auto node = make_node<LocalTestCloudNode>(aws_region(), QStringLiteral("it's a worker"));
        fleet->ssh_node(node);
        if (expected.isEmpty()) {
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().icon, QMessageBox::Warning);
            QVERIFY(script.last().text.startsWith(QStringLiteral("No terminal program could be started.")));
            QVERIFY(!QFile::exists(log));
            return;
        }
        QCOMPARE(script.count(), 0);
        QTRY_VERIFY(QFile::exists(log));
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.value(0), expected);
        // The script's path is one argument after the shell's own, never shell text.
        const QStringList command{"bash", "-c", "\"$0\"; exec bash", lines.last()};
        // For gnome-terminal the log reads: gnome-terminal, --, bash, -c, the shell text, the
        // path. The path reaches bash as $0, which the shell text runs before it goes on to a new
        // shell. As the path is compared with itself here, the next line checks that it is a real
        // file.
        QCOMPARE(lines.mid(1), leading + command);
        QVERIFY(QFileInfo(lines.last()).isFile());
    }

    // Opens the terminal page of a Kubernetes worker. A reminder comes first each time until the
    // user ticks it away.
    void k8s_terminal_reminds_until_ticked()
    {
        // The setting is stored, and the test itself turns it off below, so it has to be turned on
        // again at the start.
        QVERIFY(appsettings_glbl().confirmation_settings__remind_how_k8s_terminal_works(true).success);
        QSignalSpy pages(appstatus_glbl().signal_registry.get(), &SignalRegistry::_on_open_ext_svc_web_page);
        auto region = std::make_shared<K8sRegion>(k8s_login(QStringLiteral("https://k.example"), QStringLiteral("me")));
        auto idle = make_node<K8sCloudNode>(region, QStringLiteral("i-a"), false);
        ModalScript script;
        fleet->ssh_node(idle);
        QCOMPARE(script.last().text, QStringLiteral("Please select a running Cloud Worker to use ssh connection"));
        // A worker that is not ready gives a message and no page.
        QCOMPARE(pages.count(), 0);

        auto ready = make_node<K8sCloudNode>(region, QStringLiteral("i-b"));
        // The second value is the tick in the box. Without it the page opens and the reminder
        // stays on for the next time.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok, false));
        fleet->ssh_node(ready);
        QCOMPARE(pages.count(), 1);
        QCOMPARE(script.count(), 2);
        QVERIFY(appsettings_glbl().confirmation_settings__remind_how_k8s_terminal_works());
        // Now ticked: the page still opens, and the setting goes off, so the call after this one
        // adds a page but no box. That makes 3 boxes, the refusal and two reminders, and 3 pages.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok, true));
        fleet->ssh_node(ready);
        QCOMPARE(script.count(), 3);
        QVERIFY(!appsettings_glbl().confirmation_settings__remind_how_k8s_terminal_works());
        fleet->ssh_node(ready);
        QCOMPARE(script.count(), 3);
        QCOMPARE(pages.count(), 3);
    }

    // Loads the logs in a job, shows them in a viewer and saves them to a file. What is saved has
    // to be exactly what was shown.
    void logs_are_shown_and_saved_whole()
    {
        // The process id in the name keeps two runs on the same computer from writing to the same
        // file.
        const QString path = QDir::temp().filePath(QStringLiteral("fleet-log-%1.log").arg(QCoreApplication::applicationPid()));
        auto remove = qScopeGuard([&] { QFile::remove(path); });
        QString shown;
        // Takes the place of the viewer window: it keeps the text it was given and returns true,
        // and the text is then expected in the chosen file.
        fleet->log_viewer = [&](QWidget *, const QString &text, const QString &) {
            shown = text;
            return true;
        };
        // Holds a backslash followed by the letter n, not a line break. The text shown further
        // down has a real line break in its place.
        cloud->core_log = QStringLiteral("core\\nline");
        cloud->audit_log = QStringLiteral("audit");
        // Holds the first request for 0.3 seconds, so that the second one surely arrives while it
        // is still running.
        cloud->on_call = [](const QString &call) {
            if (call == QLatin1String("view_logs"))
                QThread::msleep(300);
        };
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        // Answers are used in the order they were added, so the file path must come after the
        // button.
        script.answer(ModalSeam::Answer::files({path}));
        auto node = make_node(aws_region(), QStringLiteral("i-a"), true, QStringLiteral("W"));
        fleet->get_node_logs(node);
        // A second request while the first runs is refused.
        fleet->get_node_logs(node);
        QCOMPARE(script.last().text, QStringLiteral("Already loading Cloud Worker logs, please retry again soon."));
        // The manager lets go of the finished job, which is also what allows the next request.
        QTRY_VERIFY(!fleet->node_logs_thread);
        QCOMPARE(shown, QStringLiteral("Audit Log:\naudit\nCore Log:\ncore\nline"));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), shown);
        QVERIFY(script.last().text.startsWith(QStringLiteral("Cloud Worker log saved to ")));
    }

    // --- service logins ---------------------------------------------------------------------------

    void login_lists_compare_data()
    {
        // The numbers stand for the lists that make() builds in the test, so that a row can name
        // two of them.
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("right");
        QTest::addColumn<bool>("same");
        // 0: none, 1: [a, b], 2: [b, a], 3: copies of [a, b], 4: [], 5: [a, b'] with a new token
        QTest::newRow("none and none") << 0 << 0 << true;
        // No list means that the logins have not been loaded, an empty one that there are none.
        // They must count as different, or loading an empty list would pass for no change.
        QTest::newRow("none and empty") << 0 << 4 << false;
        QTest::newRow("other order") << 1 << 2 << false;
        QTest::newRow("equal copies") << 1 << 3 << true;
        QTest::newRow("renewed token") << 1 << 5 << false;
    }
    // Lists are equal when they hold equal logins in the same order, whichever objects hold them.
    void login_lists_compare()
    {
        QFETCH(int, left);
        QFETCH(int, right);
        QFETCH(bool, same);
        const auto a = k8s_login(QStringLiteral("https://a"), QStringLiteral("me"));
        const auto b = k8s_login(QStringLiteral("https://b"), QStringLiteral("me"));
        // A copy of b that differs in its token alone, so the renewed row shows that the token is
        // part of the comparison.
        auto renewed = std::make_shared<K8sConfig>(*b);
        renewed->refresh_token = QStringLiteral("new");
        const auto make = [&](int which) -> std::optional<QList<K8sConfigPtr>> {
            switch (which) {
            case 0:
                return std::nullopt;
            case 1:
                return QList<K8sConfigPtr>{a, b};
            case 2:
                return QList<K8sConfigPtr>{b, a};
            case 3:
                return QList<K8sConfigPtr>{std::make_shared<K8sConfig>(*a), std::make_shared<K8sConfig>(*b)};
            case 4:
                return QList<K8sConfigPtr>{};
            default:
                return QList<K8sConfigPtr>{a, renewed};
            }
        };
        QCOMPARE(CloudAppManager::_are_k8s_config_lists_same(make(left), make(right)), same);
    }

    // Reading the logins announces them the first time only, and storing a list announces it only
    // if it differs from the one held.
    void logins_are_stored_and_announced_once()
    {
        use_accounts({}, {k8s_login(QStringLiteral("https://a"), QStringLiteral("me"))});
        // Connected before the first read, since that read is what loads the logins and sends the
        // first signal.
        QSignalSpy spy(fleet->events.get(), &CloudAppManagerEvents::_on_k8s_config_changed);
        QCOMPARE(fleet->k8s_config_list().size(), 1);
        QCOMPARE(fleet->k8s_config_list().size(), 1);
        QCOMPARE(spy.count(), 1);
        const QList<K8sConfigPtr> both{k8s_login(QStringLiteral("https://a"), QStringLiteral("me")),
                                       k8s_login(QStringLiteral("https://b"), QStringLiteral("me"))};
        // The list adds one login, so the first call announces. The second call brings the same
        // list and adds nothing: 1 from loading and 1 from here make 2.
        fleet->reset_k8s_config_list(both);
        fleet->reset_k8s_config_list(both);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(CloudStore::k8s_config_list().size(), 2);
        // 500 ms later the regions follow.
        QSignalSpy regions(fleet->events.get(), &CloudAppManagerEvents::_on_regions_changed);
        QTRY_COMPARE(fleet->get_k8s_region_list().size(), 2);
    }

    // Two logins are renewed in one job and one of them fails. The renewed one is stored, and the
    // other keeps its old token.
    void login_refresh_keeps_what_succeeded()
    {
        use_accounts({}, {k8s_login(QStringLiteral("https://a"), QStringLiteral("me")),
                          k8s_login(QStringLiteral("https://b"), QStringLiteral("me"))});
        fleet->refresh_regions();
        // Only the first service is known to the provider, so the renewal of the second one fails
        // without any failure being scripted.
        cloud->clusters.insert(QStringLiteral("https://a"), {{QStringLiteral("cluster-of-me"), QStringLiteral("eu")},
                                                             QStringLiteral("renewed-me")});
        ModalScript script;
        auto *bar = window.statusBar();
        notifier_glbl().set_main_win(&window);
        auto detach = qScopeGuard([] { notifier_glbl().set_main_win(nullptr); });
        // True marks a renewal that nobody asked for, which is why its failure may only show in
        // the status bar.
        fleet->refresh_k8s_config_async(true);
        fleet->refresh_k8s_config_async(true); // one job at a time
        QTRY_VERIFY(!fleet->refresh_k8s_config_thread);
        // A background renewal that failed is a note, not a box over the user's work.
        QCOMPARE(script.count(), 0);
        QVERIFY2(bar->currentMessage().contains(QStringLiteral("does not know this login")),
                 qPrintable(bar->currentMessage()));
        // One question for each login. A second job would have made it 4.
        QCOMPARE(cloud->count(QStringLiteral("get_cluster_definition")), 2);
        const auto stored = CloudStore::k8s_config_list();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(0)->refresh_token, QStringLiteral("renewed-me"));
        QCOMPARE(stored.at(0)->cluster_name, QStringLiteral("cluster-of-me"));
        // The failed login is still there with its old token; it was neither dropped nor emptied.
        QCOMPARE(stored.at(1)->refresh_token, QStringLiteral("token-me"));
        // The region's own record is the renewed one, swapped in on this thread.
        const auto region = std::static_pointer_cast<K8sRegion>(fleet->get_k8s_region_list().first());
        QCOMPARE(region->k8s_config->refresh_token, QStringLiteral("renewed-me"));
    }

    // A service that could not renew its login holds back only its own list: the start-up
    // refresh still reads every other region's workers.
    void login_failure_keeps_other_regions_refreshing()
    {
        // The service that will fail is placed before the one that works, so the order of the list
        // cannot hide a refresh that was started for it.
        use_accounts({aws_conf(QStringLiteral("eu-west-1"), QStringLiteral("KEY1"), true)},
                     {k8s_login(QStringLiteral("https://b"), QStringLiteral("me")),
                      k8s_login(QStringLiteral("https://a"), QStringLiteral("me"))});
        fleet->refresh_regions();
        cloud->clusters.insert(QStringLiteral("https://a"), {{QStringLiteral("cluster-of-me"), QStringLiteral("eu")},
                                                             QStringLiteral("renewed-me")});
        // The regions' keys are not spelled out in this test, so they are looked up by the address
        // of each login and used to find the calls.
        QString renewed_key;
        QString failed_key;
        for (const auto &region : fleet->get_k8s_region_list()) {
            const auto k8s = std::static_pointer_cast<K8sRegion>(region);
            (k8s->k8s_config->host_url == QLatin1String("https://a") ? renewed_key : failed_key) = region->hash_key();
        }
        QVERIFY(!renewed_key.isEmpty() && !failed_key.isEmpty());
        // The comma after the key ends it, so a key that merely begins with the same characters is
        // not counted.
        const auto listed = [this](const QString &key) {
            return cloud->calls().filter(QStringLiteral("list_nodes(") + key + QLatin1Char(',')).size();
        };
        ModalScript script;
        // Renews the logins first and then lists the regions, leaving out the one whose renewal
        // failed.
        fleet->refresh_primary_regions_and_their_nodes();
        QTRY_VERIFY(!fleet->refresh_k8s_config_thread);
        QTRY_VERIFY_WITH_TIMEOUT(listed(QStringLiteral("AWS:eu-west-1")) >= 1 && listed(renewed_key) >= 1, 20000);
        // The failed service comes first in the list: its refresh would have come before.
        QCOMPARE(listed(failed_key), 0);
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 20000);
    }

    // The timers' refreshes report a failure in the status bar; the same failure of a refresh the
    // user asked for is a box.
    void background_refresh_failure_is_a_status_note()
    {
        // The same failure is met twice, first by a refresh of the kind the timers start and then
        // by one started directly.
        auto *bar = window.statusBar();
        notifier_glbl().set_main_win(&window);
        auto detach = qScopeGuard([] { notifier_glbl().set_main_win(nullptr); });
        fleet->refresh_regions();
        const CloudRegionPtr region = aws_region();
        QVERIFY(region);
        cloud->fail(QStringLiteral("list_nodes"), QStringLiteral("The cloud is down today."));
        ModalScript script;
        fleet->_start_all_regions_refreshing_nodes();
        QTRY_VERIFY_WITH_TIMEOUT(cloud->count(QStringLiteral("list_nodes")) >= 1
                                     && thread_manager_glbl().dynamic_threads().isEmpty(),
                                 20000);
        // Compared after the jobs have ended, so a box from the background refresh would be in the
        // count. The one that comes next can then only be from the direct refresh.
        QCOMPARE(script.count(), 0);
        QVERIFY2(bar->currentMessage().contains(QStringLiteral("The cloud is down today.")),
                 qPrintable(bar->currentMessage()));
        // Called directly the refresh counts as the user's own, and the failure that is still
        // scripted now brings up a box.
        fleet->refresh_nodes_async(region);
        QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 20000);
        QVERIFY(script.last().text.contains(QStringLiteral("The cloud is down today.")));
    }

    // After a restart the service refuses the stored login: the build's own provider asks the
    // stand-in at the login's address, and the user is offered a new login, not told to check
    // the connection.
    void refused_renewal_offers_a_new_login()
    {
        // A small service of its own, so that the refusal comes as a real answer over the network
        // and not from the scripted provider.
        ServiceStub stub({QStringLiteral("--user"), QStringLiteral("me@example.org:pw")});
        set_cloud_provider(std::make_shared<UnreachableCloudProvider>());
        // Puts the scripted provider back when the test ends, before the stub is taken down, so
        // that later work in this row finds the usual one.
        auto restore = qScopeGuard([this] { set_cloud_provider(cloud); });
        use_accounts({}, {k8s_login(stub.url(), QStringLiteral("me@example.org"))});
        fleet->refresh_regions();
        int settings_opened = 0;
        // Ends the connection when the test returns. The lambda refers to the counter above, which
        // is declared earlier and therefore lives longer than this object.
        QObject context;
        appstatus_glbl().signal_registry->connect_to_on_settings(
            [&](const QString &, const QString &, bool) { ++settings_opened; }, &context);
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        // False marks a renewal the user asked for, so the refusal comes as a question and not as
        // a status note.
        fleet->refresh_k8s_config_async(false);
        QTRY_VERIFY_WITH_TIMEOUT(!fleet->refresh_k8s_config_thread, 20000);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().title, QStringLiteral("Login expired"));
        QVERIFY2(script.last().text.startsWith(QStringLiteral("The login to the service at %1 as me@example.org has "
                                                              "expired.").arg(stub.url())),
                 qPrintable(script.last().text));
        QVERIFY(script.last().text.contains(QStringLiteral("log in again")));
        // Advice about the connection would be misleading here, as the service was reached and did
        // answer.
        QVERIFY(!script.last().text.contains(QStringLiteral("internet")));
        QCOMPARE(settings_opened, 1);
        // The renewal reached the stand-in.
        QFile log(stub.log_path());
        // The stub's own record is read, because the same box would prove little if the request
        // had never arrived.
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(log.readAll().contains("/api/v1/auth/refresh"), "the stand-in was not asked");
    }
};

// Supplies main() with an application object and runs the private slots above. The class is
// declared in a source file, so the moc output has to be included after it for its signals and
// slots to be known.
QTEST_MAIN(TstWorkerFleet)
#include "tst_workerfleet.moc"
