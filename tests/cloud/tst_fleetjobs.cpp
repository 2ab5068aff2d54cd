// The Cloud Worker jobs against a scripted cloud (AWS and Kubernetes regions) and, for the local
// region, real zlv-worker processes.
#include "cloud/fleetjobs.h"

#include "foundation/appstatus.h"

#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/cloud_node.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/protocol/api_manager.h"

#include "../testsupport/logcapture.h"
#include "../testsupport/scripted_cloud_provider.h"

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// Runs a job to its end on its own thread.
template <typename Job>
Job &run(Job &job)
{
    // The jobs live on the caller's stack, so returning while one still runs would destroy a
    // running thread. After two minutes (120000 ms) the whole test program is aborted instead.
    // wait() blocks without running this thread's event loop, so the tests read the outcome from
    // the job's fields and not from its signals.
    job.start();
    if (!job.wait(120000))
        qFatal("job did not end");
    // Handing the same job back lets a test chain the check, as in run(job).op_result.success.
    return job;
}

// The record of a worker of this computer, if it still exists.
std::optional<LocalWorker> local_worker(const QString &instance_id)
{
    // The list is read anew on each call, so a test sees a stop, a termination or an edited record
    // at once. No match gives nullopt, which is how a terminated worker shows.
    for (const LocalWorker &worker : ContainerHelper().list_workers())
        if (worker.instance_id == instance_id)
            return worker;
    return std::nullopt;
}

// Makes a new record on each call, so logins for different hosts never share one. The "old-"
// values are markers: k8s_logins_are_renewed_as_copies tells a renewed record from an untouched
// one by them.
std::shared_ptr<K8sConfig> k8s_login(const QString &host)
{
    auto config = std::make_shared<K8sConfig>();
    config->host_url = host;
    config->email = QStringLiteral("ana@example.com");
    config->refresh_token = QStringLiteral("old-token");
    config->cluster_name = QStringLiteral("old-cluster");
    config->region_name = QStringLiteral("old-region");
    return config;
}

} // namespace

// QtTest calls init() before and cleanup() after each test function and each data row, so the
// scripted cloud, its call list and the tunnel manager start fresh each time. The regions and the
// login are made once and serve all cases. The cloud manager and the stored logins are global and
// are not reset by init().
class TstFleetJobs : public QObject
{
    Q_OBJECT

    std::shared_ptr<ScriptedCloudProvider> cloud;
    CloudRegionPtr aws = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));
    CloudRegionPtr k8s = std::make_shared<K8sRegion>(k8s_login(QStringLiteral("https://k8s.example.com")));
    // Tests compare this pointer with auth_of(), so a job has to hand on this very login object;
    // an equal copy would fail.
    std::shared_ptr<AWSCloudAuth> auth = std::make_shared<AWSCloudAuth>();

private slots:
    void init()
    {
        // Installs the provider that the jobs reach through the global setting. Failures and node
        // lists must be scripted on it before a job runs.
        cloud = ScriptedCloudProvider::install();
        cloud->set_nodes(aws, {ScriptedCloudProvider::make_node(aws, QStringLiteral("i-1"), QStringLiteral("Worker-1"))});
        // A new manager per case gives an empty call list to compare with, and puts back the one
        // that stop_without_tunnel_manager_still_stops removes.
        appstatus_glbl().tcp_tunnel_manager = std::make_unique<TCPTunnelManager>(false);
        // Both settings are static and would outlast a case, so they are set each time. Zero keeps
        // the waiting jobs from spending real time here.
        APIManager::wait_poll_secs = 0;
        APIManager::wait_timeout_secs = 0;
    }
    // Takes the provider out again, so that nothing scripted for one case answers in the next.
    void cleanup() { set_cloud_provider({}); }

    // ---- worker actions ----

    void start_job_data()
    {
        QTest::addColumn<bool>("reboot");
        QTest::addColumn<QString>("failure");
        // The whole list of calls is compared, in order, so an extra, missing or swapped call
        // fails the row.
        QTest::addColumn<QStringList>("expected_calls");
        // The last flag in the start_node text follows the reboot column: false in this row, true
        // in the next. The flag before it is the fixed false that start_job passes ahead of
        // reboot.
        QTest::newRow("start") << false << QString()
                               << QStringList{"start_node(AWS:eu-west-1, i-1, false, false)", "list_nodes(AWS:eu-west-1, ana)"};
        QTest::newRow("reboot") << true << QString()
                                << QStringList{"start_node(AWS:eu-west-1, i-1, false, true)", "list_nodes(AWS:eu-west-1, ana)"};
        QTest::newRow("refused: no list refresh")
            << false << QStringLiteral("quota exceeded") << QStringList{"start_node(AWS:eu-west-1, i-1, false, false)"};
    }
    void start_job()
    {
        QFETCH(bool, reboot);
        QFETCH(QString, failure);
        QFETCH(QStringList, expected_calls);
        if (!failure.isEmpty())
            cloud->fail(QStringLiteral("start_node"), failure);
        // The last argument is the text shown on failure. The provider's own reason has to arrive
        // separately, in the details.
        StartNodeThread job(this, aws, auth, QStringLiteral("i-1"), QStringLiteral("ana"), QStringLiteral("Worker-1"),
                            false, reboot, {}, {}, QStringLiteral("Could not start Cloud Worker"));
        run(job);
        QCOMPARE(cloud->calls(), expected_calls);
        QCOMPARE(cloud->auth_of(QStringLiteral("start_node")), CloudAuthPtr(auth));
        if (failure.isEmpty()) {
            QCOMPARE(job.op_result.status(), QStringLiteral("success"));
            QCOMPARE(cloud->auth_of(QStringLiteral("list_nodes")), CloudAuthPtr(auth));
            // The lookup asks the shared cloud manager and not the scripted cloud, because that is
            // where the list read after a start has to end up.
            QVERIFY(cloud_manager_glbl().find_node_by_instance_id(QStringLiteral("i-1"), aws));
        } else {
            QCOMPARE(job.op_result.status(), QStringLiteral("error"));
            // With "quota exceeded" scripted, msg stays the general text given to the constructor
            // and only the details hold the reason.
            QCOMPARE(job.op_result.msg, QStringLiteral("Could not start Cloud Worker"));
            QVERIFY(job.op_result.details.contains(failure));
        }
    }

    void stop_job_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("stopped") << QString();
        QTest::newRow("refused") << QStringLiteral("instance is locked");
    }
    void stop_job()
    {
        QFETCH(QString, failure);
        if (!failure.isEmpty())
            cloud->fail(QStringLiteral("stop_node"), failure);
        // The capture has to exist before the job runs, since it counts the lines logged from then
        // on.
        LogCapture log;
        StopNodeThread job(this, aws, auth, QStringLiteral("i-1"), QStringLiteral("ana"), {}, {},
                           QStringLiteral("Could not stop Cloud Worker"));
        run(job);
        // The tunnels close first, also when the stop is refused.
        QCOMPARE(appstatus_glbl().tcp_tunnel_manager->calls(), QStringList{"disconnect_all_tcp_tunnels(i-1)"});
        QCOMPARE(cloud->auth_of(QStringLiteral("stop_node")), CloudAuthPtr(auth));
        if (failure.isEmpty()) {
            QVERIFY(job.op_result.success);
            QCOMPARE(log.count(QStringLiteral("debug: Stopped Cloud Worker successfully")), 1);
            // Read from the scripted cloud itself, so it shows that the stop reached the worker
            // and was not merely reported.
            QCOMPARE(cloud->nodes(aws).first()->state, CloudNode::STOPPED);
        } else {
            QVERIFY(job.op_result.error);
            // Unlike StartNodeThread, a refused stop carries this wording in msg and not the text
            // handed to the constructor. The provider's reason again goes to the details.
            QCOMPARE(job.op_result.msg, QStringLiteral("Error occurred while stopping Cloud Worker"));
            QVERIFY(job.op_result.details.contains(failure));
            QCOMPARE(log.count(QStringLiteral("error: Error occurred while stopping Cloud Worker")), 1);
        }
    }

    void stop_without_tunnel_manager_still_stops()
    {
        // The tunnel manager is optional for a stop: with a null pointer the job has to skip
        // closing tunnels and still succeed.
        appstatus_glbl().tcp_tunnel_manager.reset();
        StopNodeThread job(this, aws, auth, QStringLiteral("i-1"), QStringLiteral("ana"));
        QVERIFY(run(job).op_result.success);
    }

    void terminate_job_passes_the_outcome_on_after_its_pause()
    {
        TerminateNodeThread job(this, aws, auth, QStringLiteral("i-1"), QStringLiteral("ana"),
                                QStringLiteral("user_requested"));
        QElapsedTimer timer;
        timer.start();
        run(job);
        // The constant is in seconds and the timer in milliseconds, hence the factor 1000. Only a
        // lower bound is checked, as a busy computer may take longer.
        QVERIFY(timer.elapsed() >= TerminateNodeThread::SLEEP_AFTER_TERMINATE_SEC * 1000);
        QVERIFY(job.op_result.success);
        QCOMPARE(cloud->calls(), QStringList{"terminate_node(AWS:eu-west-1, i-1, user_requested)"});
        QVERIFY(cloud->nodes(aws).isEmpty());
        // Termination closes the worker's tunnels just as a stop does.
        QCOMPARE(appstatus_glbl().tcp_tunnel_manager->calls(), QStringList{"disconnect_all_tcp_tunnels(i-1)"});

        // A worker the cloud does not know: the provider's reason is the outcome.
        TerminateNodeThread again(this, aws, {}, QStringLiteral("i-1"), {});
        // The first job already removed i-1, so the same id is now unknown. This run also leaves
        // out the login and the reason.
        run(again);
        QVERIFY(again.op_result.error);
        QCOMPARE(again.op_result.msg, QStringLiteral("There is no Cloud Worker i-1."));
        QCOMPARE(cloud->calls().last(), QStringLiteral("terminate_node(AWS:eu-west-1, i-1, <none>)"));
    }

    void logs_job_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("expected");
        QTest::newRow("joined, breaks unescaped")
            << QString() << QStringLiteral("Audit Log:\nlogin ana\nCore Log:\na\nb");
        // A failed read still fills node_logs, with an explanation in place of the logs, so a
        // viewer has text to show while op_result reports the failure.
        QTest::newRow("failure explained")
            << QStringLiteral("worker unreachable")
            << QStringLiteral("Could not view Cloud Worker logs. Message:\nworker unreachable\n\n");
    }
    void logs_job()
    {
        QFETCH(QString, failure);
        QFETCH(QString, expected);
        // This is four characters: a, a backslash, n and b. The job has to turn the middle two
        // into a real line break, which gives the "a\nb" on two lines that the first row expects.
        cloud->core_log = QStringLiteral("a\\nb");
        cloud->audit_log = QStringLiteral("login ana");
        if (!failure.isEmpty())
            cloud->fail(QStringLiteral("view_logs"), failure);
        NodeLogsThread job(this, ScriptedCloudProvider::make_node(aws, QStringLiteral("i-1"), QStringLiteral("W")));
        // The logs are an optional that is unset until the job has run, so "not read yet" differs
        // from "empty".
        QVERIFY(!job.node_logs);
        run(job);
        QCOMPARE(job.node_logs.value_or(QStringLiteral("<none>")), expected);
        QCOMPARE(job.op_result.success, failure.isEmpty());
        QCOMPARE(cloud->calls(), QStringList{"view_logs(i-1, 0)"});
    }

    void replicate_and_statistics_outcomes()
    {
        const CloudNodePtr source = ScriptedCloudProvider::make_node(aws, QStringLiteral("i-1"), QStringLiteral("A"));
        const CloudNodePtr target = ScriptedCloudProvider::make_node(aws, QStringLiteral("i-2"), QStringLiteral("B"));
        ReplicateNodeThread replicate(this, source, target);
        QVERIFY(run(replicate).op_result.success);
        // The order of the ids matters: source first, then target. Swapped, the target's content
        // would overwrite the source.
        QCOMPARE(cloud->calls(), QStringList{"replicate_node(i-1, i-2)"});

        // Workers of two regions cannot be replicated onto each other.
        const CloudNodePtr elsewhere = ScriptedCloudProvider::make_node(k8s, QStringLiteral("k-1"), QStringLiteral("C"));
        ReplicateNodeThread across(this, source, elsewhere);
        QVERIFY(run(across).op_result.error);

        cloud->system_stat.free_workers = 2;
        cloud->system_stat.disk_free_percentage = 12.5;
        RefreshMemoryStatThread stat(this, source);
        QVERIFY(run(stat).op_result.success);
        // The job writes its reading into the node object it was given, so the caller's pointer
        // shows the new values with no list refresh.
        QCOMPARE(source->free_workers(), std::optional<int>(2));
        QCOMPARE(source->disk_free_percentage(), std::optional<double>(12.5));

        LogCapture log;
        // A null node has to end in an error and a single log line, not in a crash.
        RefreshMemoryStatThread none(this, nullptr);
        QVERIFY(run(none).op_result.error);
        QCOMPARE(log.count(QStringLiteral("error: RefreshMemoryStatThread received none node")), 1);
    }

    // ---- launches ----

    void launch_jobs()
    {
        auto type = std::make_shared<CloudInstanceTypeDef>();
        type->instance_type = QStringLiteral("m5.large");
        auto config = std::make_shared<CloudInstanceConfig>();
        config->name = QStringLiteral("Worker-7");

        // Takes the type before the config, while LaunchZlvContainerThread below takes the config
        // first.
        LaunchNodeThread aws_launch(this, aws, auth, type, config, QStringLiteral("ana"));
        run(aws_launch);
        QVERIFY(aws_launch.op_result.success);
        QVERIFY(aws_launch.node);
        QCOMPARE(aws_launch.node->name, QStringLiteral("Worker-7"));
        // Any case of a launch is matched by its text: region, type, worker name, user name and
        // wait flag, in that order.
        QCOMPARE(cloud->calls().last(), QStringLiteral("launch_node(AWS:eu-west-1, m5.large, Worker-7, ana, false)"));
        QCOMPARE(cloud->auth_of(QStringLiteral("launch_node")), CloudAuthPtr(auth));
        // Compares pointers: the provider gets the caller's config object itself, not a copy.
        QCOMPARE(cloud->last_launch().instance_config, config);

        // A container launch carries no login, user name or wait flag.
        LaunchZlvContainerThread container(this, k8s, config, type);
        run(container);
        QVERIFY(container.op_result.success);
        // The gap between the two commas is the empty user name, and the region is written as host
        // and email joined by a bar.
        QCOMPARE(cloud->calls().last(), QStringLiteral("launch_node(K8S:https://k8s.example.com|ana@example.com, m5.large, Worker-7, , false)"));
        QCOMPARE(cloud->auth_of(QStringLiteral("launch_node")), CloudAuthPtr());

        cloud->fail(QStringLiteral("launch_node"), QStringLiteral("no capacity"));
        LaunchZlvContainerThread refused(this, k8s, config, type);
        run(refused);
        QVERIFY(refused.op_result.error);
        // No failure text was given to this job, so the provider's reason becomes msg itself.
        QCOMPARE(refused.op_result.msg, QStringLiteral("no capacity"));
        // After a failure the node stays null, so callers must look at op_result before they use
        // it.
        QVERIFY(!refused.node);
    }

    void unreachable_clouds_say_so()
    {
        // Takes out the provider that init() installed, which leaves AWS and Kubernetes with
        // nothing to answer for them.
        set_cloud_provider({});
        LaunchNodeThread job(this, aws, auth, {}, std::make_shared<CloudInstanceConfig>(), {});
        QCOMPARE(run(job).op_result.msg, QStringLiteral("AWS cannot be reached from this computer."));
        GetInstanceTemplatesThread templates(this, k8s);
        QCOMPARE(run(templates).op_result.msg,
                 QStringLiteral("The Kubernetes service cannot be reached from this computer."));
    }

    void wait_job_data()
    {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("msg");
        // QtTest turns plain literals into QString for a QString column, so they mix with
        // QStringLiteral values here.
        QTest::newRow("ready") << true << QString() << "success" << "New Cloud Worker is ready";
        QTest::newRow("not ready")
            << false << QString() << "error" << "Cloud Worker did not get ready, please try again later: Worker-1";
        // The worker is marked ready, yet the list cannot be read. The outcome is then the failure
        // text given to the job, not the "did not get ready" message.
        QTest::newRow("cloud unreachable")
            << true << QStringLiteral("timeout") << "error" << "Could not get Cloud Worker ready";
    }
    void wait_job()
    {
        QFETCH(bool, ready);
        QFETCH(QString, failure);
        QFETCH(QString, status);
        QFETCH(QString, msg);
        // Replaces the worker made by init() with one whose readiness comes from the row.
        cloud->set_nodes(aws, {ScriptedCloudProvider::make_node(aws, QStringLiteral("i-1"), QStringLiteral("Worker-1"), ready)});
        if (!failure.isEmpty())
            cloud->fail(QStringLiteral("list_nodes"), failure);
        WaitNodeUntilReadyThread job(this, aws, QStringLiteral("i-1"), auth, QStringLiteral("ana"),
                                     QStringLiteral("Worker-1"), std::nullopt, false, {},
                                     QStringLiteral("New Cloud Worker is ready"),
                                     QStringLiteral("Could not get Cloud Worker ready"));
        run(job);
        QCOMPARE(job.op_result.status(), status);
        QCOMPARE(job.op_result.msg, msg);
        QCOMPARE(cloud->auth_of(QStringLiteral("list_nodes")), CloudAuthPtr(auth));
        // When the worker did not get ready, success_msg is changed too and holds the same text as
        // the outcome, so code that reads it does not announce a ready worker.
        if (!ready)
            QCOMPARE(job.success_msg, msg);
    }

    void templates_job_data()
    {
        QTest::addColumn<QString>("failing_call");
        QTest::addColumn<bool>("success");
        // Counts of the loaded lists, where -1 stands for a list that was never set and 0 for one
        // that is set but empty.
        QTest::addColumn<int>("templates");
        QTest::addColumn<int>("types");
        QTest::newRow("both listed") << QString() << true << 2 << 1;
        // The two reads are independent: with the templates refused, the one instance type is
        // still loaded. The lists differ on failure, though: templates stay unset (-1), while
        // types become an empty list (0), as the next row shows.
        QTest::newRow("templates failed") << "list_instance_templates" << false << -1 << 1;
        QTest::newRow("types failed") << "list_instance_types" << false << 2 << 0;
    }
    void templates_job()
    {
        QFETCH(QString, failing_call);
        QFETCH(bool, success);
        QFETCH(int, templates);
        QFETCH(int, types);
        auto older = std::make_shared<InstanceTemplate>();
        older->instance_template_id = QStringLiteral("old");
        older->created_date = QDateTime(QDate(2023, 1, 1), QTime(0, 0));
        auto newer = std::make_shared<InstanceTemplate>();
        newer->instance_template_id = QStringLiteral("new");
        newer->created_date = QDateTime(QDate(2024, 1, 1), QTime(0, 0));
        // Given oldest first, so the newest-first check below passes only if the job sorts them.
        cloud->templates = {older, newer};
        cloud->types = {std::make_shared<CloudInstanceTypeDef>()};
        if (!failing_call.isEmpty())
            cloud->fail(failing_call, QStringLiteral("denied"));
        LogCapture log;
        GetInstanceTemplatesThread job(this, aws, auth, false);
        run(job);
        QCOMPARE(job.op_result.success, success);
        if (!success)
            QCOMPARE(job.op_result.msg, QStringLiteral("denied"));
        QCOMPARE(job.instance_templates ? int(job.instance_templates->size()) : -1, templates);
        if (templates > 0)
            QCOMPARE(job.instance_templates->first(), newer); // newest first
        QCOMPARE(job.instance_types ? int(job.instance_types->size()) : -1, types);
        QCOMPARE(cloud->calls().first(), QStringLiteral("list_instance_templates(AWS:eu-west-1, false)"));
        // The log line counts an unset list as none: in the "templates failed" row -1 becomes 0,
        // while the other rows log 2.
        QCOMPARE(log.count(QStringLiteral("Finished CloudManager GetInstanceTemplatesThread. region : eu-west-1. Loaded templates: %1")
                               .arg(std::max(templates, 0))),
                 1);
    }

    // ---- worker lists and logins ----

    void refresh_nodes_job()
    {
        // An AWS region needs a login, and the constructor itself refuses to go without one, so no
        // thread is started. The Kubernetes job below is accepted without a login, because its
        // region carries its own.
        QVERIFY_THROWS_EXCEPTION(ZLVError, RefreshNodesThread(this, aws, {}));

        RefreshNodesThread k8s_job(this, k8s);
        QVERIFY(run(k8s_job).op_result.success);
        QCOMPARE(cloud->auth_of(QStringLiteral("list_nodes")), CloudAuthPtr());

        // The last argument is a delay of one second before the refresh, which the timer below
        // confirms as at least 1000 ms.
        RefreshNodesThread delayed(this, aws, auth, QStringLiteral("ana"), std::nullopt, 1);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(run(delayed).op_result.success);
        QVERIFY(timer.elapsed() >= 1000);
        QCOMPARE(cloud_manager_glbl().get_node_list(aws).size(), 1);

        cloud->fail(QStringLiteral("list_nodes"), QStringLiteral("expired login"));
        RefreshNodesThread failed(this, aws, auth);
        // No failure text was passed, so the provider's reason is the message.
        QCOMPARE(run(failed).op_result.msg, QStringLiteral("expired login"));
        // The last list read stays.
        QCOMPARE(cloud_manager_glbl().get_node_list(aws).size(), 1);
    }

    void k8s_logins_are_renewed_as_copies()
    {
        QList<K8sConfigPtr> stored{k8s_login(QStringLiteral("https://a")), k8s_login(QStringLiteral("https://b")),
                                   k8s_login(QStringLiteral("https://c"))};
        QVERIFY(CloudStore::set_k8s_config_list(stored).success);
        // The regions are built from the stored logins and then kept, so the list has to be reset
        // after the store changes; otherwise regions of an earlier list could still be in use.
        CloudRegions::reset_region_list();
        // Clusters are scripted for a and c only. The missing b makes the renewal fail in the
        // middle of the list, which shows that the job goes on to c.
        cloud->clusters.insert(QStringLiteral("https://a"), {{QStringLiteral("cl-a"), QStringLiteral("eu")}, QStringLiteral("tok-a")});
        cloud->clusters.insert(QStringLiteral("https://c"), {{QStringLiteral("cl-c"), QStringLiteral("us")}, QStringLiteral("tok-c")});

        RefreshK8sConfigThread job(this, true);
        run(job);
        // One login that cannot be renewed does not fail the job. op_result stays a success, and
        // the trouble with b is reported apart in err_op_result.
        QVERIFY(job.op_result.success);
        QCOMPARE(job.k8s_config_list.size(), 3);
        QCOMPARE(job.k8s_config_list[0]->refresh_token, QStringLiteral("tok-a"));
        QCOMPARE(job.k8s_config_list[0]->cluster_name, QStringLiteral("cl-a"));
        QCOMPARE(job.k8s_config_list[0]->region_name, QStringLiteral("eu"));
        // The login that failed keeps its place and its old values, so the result still has three
        // entries that match the regions by position.
        QCOMPARE(job.k8s_config_list[1]->refresh_token, QStringLiteral("old-token"));
        QCOMPARE(job.k8s_config_list[2]->cluster_name, QStringLiteral("cl-c"));
        QVERIFY(job.err_op_result);
        QVERIFY(job.err_op_result->msg.contains(QStringLiteral("https://b")));
        // The regions' own records are untouched until the owner takes the list over.
        for (const auto &region : CloudRegions::get_k8s_regions())
            QCOMPARE(region->k8s_config->refresh_token, QStringLiteral("old-token"));
        // Compares pointers: the renewed record has to be another object than the region's, or the
        // job's thread would change data that others are reading.
        QVERIFY(job.k8s_config_list[0] != CloudRegions::get_k8s_regions()[0]->k8s_config);

        // Asked to stop while the first region is handled: no further region is visited.
        RefreshK8sConfigThread stopped(this);
        // The hook runs during a call to the scripted cloud, so the request to stop arrives while
        // the first region is being handled.
        cloud->on_call = [&](const QString &) { stopped.requestInterruption(); };
        run(stopped);
        // The hook refers to the local job, and the scripted cloud outlives this function, so it
        // is cleared before the job goes away.
        cloud->on_call = {};
        // The region in progress is finished and kept; the request is heeded before the next one,
        // so one entry is left of three.
        QCOMPARE(stopped.k8s_config_list.size(), 1);
        // The store and the region list are shared with the other cases, so both are emptied
        // again.
        QVERIFY(CloudStore::set_k8s_config_list({}).success);
        CloudRegions::reset_region_list();
    }

    void next_ready_node_data()
    {
        QTest::addColumn<QString>("bound_to");
        QTest::addColumn<bool>("refresh_fails");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unbound: a ready worker") << QString() << false << "i-2";
        QTest::newRow("bound: that worker, ready or not") << "i-3" << false << "i-3";
        // A missing worker is not an error: the job gives no node but still succeeds. Only a
        // failed refresh makes op_result fail, so callers have to check both.
        QTest::newRow("bound to a worker that is gone") << "i-9" << false << "";
        QTest::newRow("refresh failed") << QString() << true << "";
    }
    void next_ready_node()
    {
        QFETCH(QString, bound_to);
        QFETCH(bool, refresh_fails);
        QFETCH(QString, expected);
        // Only i-2 is ready, and it is placed between two that are not, so neither the first nor
        // the last worker is the right answer for an unbound connection.
        cloud->set_nodes(k8s, {ScriptedCloudProvider::make_node(k8s, QStringLiteral("i-1"), QStringLiteral("a"), false),
                               ScriptedCloudProvider::make_node(k8s, QStringLiteral("i-2"), QStringLiteral("b"), true),
                               ScriptedCloudProvider::make_node(k8s, QStringLiteral("i-3"), QStringLiteral("c"), false)});
        if (refresh_fails)
            cloud->fail(QStringLiteral("list_nodes"), QStringLiteral("service down"));
        auto conn = std::make_shared<DefinedConnection>();
        conn->region = k8s;
        // An empty id means that the connection is not bound to a worker.
        conn->node_instance_id = bound_to;
        GetNextReadyNodeThread job(this, conn);
        run(job);
        QCOMPARE(job.node ? job.node->instance_id : QString(), expected);
        QCOMPARE(job.op_result.success, !refresh_fails);
        if (refresh_fails)
            QCOMPARE(job.op_result.msg, QStringLiteral("service down"));
    }

    // ---- this computer's workers, for real ----

    void local_worker_life_cycle()
    {
        // Has to be set before the first launch. ZLV_WORKER_PATH comes from the build and must be
        // a string literal for QStringLiteral to accept it.
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        const CloudRegionPtr local = CloudRegions::get_local_container_region();
        auto config = std::make_shared<CloudInstanceConfig>();
        config->name = QStringLiteral("Local-1");

        LaunchZlvContainerThread launch(this, local, config, {});
        run(launch);
        // QVERIFY2 leaves the function on failure, so the node is not used below when the launch
        // gave none.
        QVERIFY2(launch.op_result.success, qPrintable(launch.op_result.msg));
        const QString id = launch.node->instance_id;
        // Ends the worker process if a check below returns early. After a full run the worker is
        // already gone, so whatever the second termination throws is swallowed; an exception
        // leaving a guard's destructor would end the program.
        const auto cleanup = qScopeGuard([&] {
            try {
                ContainerHelper().terminate_worker(id);
            } catch (...) {
            }
        });

        WaitNodeUntilReadyThread wait(this, local, id, {}, {}, QStringLiteral("Local-1"), 1);
        QVERIFY(run(wait).op_result.success);

        RefreshNodesThread refresh(this, local);
        QVERIFY(run(refresh).op_result.success);
        const CloudNodePtr node = cloud_manager_glbl().find_node_by_instance_id(id, local);
        QVERIFY(node && node->ready);
        QVERIFY(std::dynamic_pointer_cast<LocalTestCloudNode>(node));

        RefreshMemoryStatThread stat(this, node);
        QVERIFY(run(stat).op_result.success);
        // Real readings differ between computers, so only their presence is checked and not their
        // values.
        QVERIFY(node->system_stat().memory_bytes > 0);
        QVERIFY(node->free_mem_percentage().has_value());

        StopNodeThread stop(this, local, {}, id, {});
        QVERIFY(run(stop).op_result.success);
        // A stopped worker keeps its record and only its running flag changes. Were the record
        // gone, value() would throw.
        QCOMPARE(local_worker(id).value().running, false);

        StartNodeThread start(this, local, {}, id, {});
        QVERIFY(run(start).op_result.success);
        // Looks the worker up again instead of using node, since the start refreshes the list and
        // the earlier pointer need not show the new state.
        QVERIFY(cloud_manager_glbl().find_node_by_instance_id(id, local)->ready);

        NodeLogsThread logs(this, node);
        run(logs);
        QVERIFY(logs.op_result.success);
        // The audit log of a local worker is empty here, which leaves the blank line between the
        // two headings.
        QVERIFY(logs.node_logs->startsWith(QStringLiteral("Audit Log:\n\nCore Log:\n")));

        TerminateNodeThread terminate(this, local, {}, id, {}, QStringLiteral("user_requested"));
        QVERIFY(run(terminate).op_result.success);
        // Termination, unlike a stop, removes the record as well.
        QVERIFY(!local_worker(id));
    }

    // Replication copies the source's home onto the target's for real: each file arrives whole in
    // place of what the target held, a file of the target's own stays, links of the source are
    // left out, and a link in the target is replaced, never written through. A target folder that
    // leads out of its home is refused and nothing lands outside.
    void local_workers_replicate_their_homes()
    {
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        ContainerHelper engine;
        const LocalWorker from = engine.launch_worker(QStringLiteral("Source"));
        const LocalWorker to = engine.launch_worker(QStringLiteral("Target"));
        const auto cleanup = qScopeGuard([&] {
            // The try block is inside the loop, so trouble with one worker does not keep the other
            // from being ended.
            for (const QString &id : {from.instance_id, to.instance_id}) {
                try {
                    ContainerHelper().terminate_worker(id);
                } catch (...) {
                }
            }
        });
        QTemporaryDir outside;
        // Writes one file and makes the folders above it. A failed QVERIFY in here leaves only the
        // lambda: the failure is recorded and the test goes on.
        const auto put = [](const QString &folder, const QString &relative, const QByteArray &content) {
            const QString path = QDir(folder).filePath(relative);
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(content) == content.size());
        };
        // Every file under a folder, links marked, with its bytes.
        const auto tree = [](const QString &root) {
            QMap<QString, QByteArray> files;
            // Hidden lets .hidden be seen, and System lets broken links be seen. Without
            // FollowSymlinks the walk does not enter linked folders, so content outside the root
            // is not counted as the worker's own.
            QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                QFile file(path);
                file.open(QIODevice::ReadOnly);
                // Reading a link gives its target's bytes, so content alone would not tell a link
                // from a file. The @ makes a leftover link show up as "data/sales.csv@", which
                // matches no expected key.
                files.insert(QDir(root).relativeFilePath(path) + (QFileInfo(path).isSymLink() ? QStringLiteral("@") : QString()),
                             file.readAll());
            }
            return files;
        };
        // Holds each byte value once, zero and line breaks included, so a copy that treats content
        // as text would be noticed.
        QByteArray binary;
        for (int i = 0; i < 256; ++i)
            binary.append(char(i));
        // Launching already puts files in a home, so both are recorded before the test adds its
        // own.
        const QMap<QString, QByteArray> source_before = tree(from.home());
        const QMap<QString, QByteArray> target_before = tree(to.home());
        put(from.home(), QStringLiteral("data/sales.csv"), "city,amount\nOslo,10\n");
        put(from.home(), QStringLiteral("notes.txt"), "new notes");
        put(from.home(), QStringLiteral(".hidden"), "h");
        put(from.home(), QStringLiteral("deep/er/x.bin"), binary);
        put(outside.path(), QStringLiteral("secret.txt"), "outside");
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("secret.txt")), QDir(from.home()).filePath(QStringLiteral("link.txt"))));
        // 35 bytes against the 9 of the new notes: a copy that wrote over the old file without
        // cutting it would leave 26 old bytes at the end.
        put(to.home(), QStringLiteral("notes.txt"), "old notes, longer than the new ones");
        put(to.home(), QStringLiteral("keep.txt"), "the target's own");
        QDir(to.home()).mkpath(QStringLiteral("data"));
        // This link sits where the source's sales.csv has to go. Writing through it would change
        // secret.txt outside the home.
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("secret.txt")), QDir(to.home()).filePath(QStringLiteral("data/sales.csv"))));

        ReplicateNodeThread replicate(this, from.to_node(), to.to_node());
        run(replicate);
        QVERIFY2(replicate.op_result.success, qPrintable(replicate.op_result.full_text()));
        // The order of the inserts matters: the source's files replace the target's under equal
        // names. link.txt is left out on purpose, since links are not copied.
        QMap<QString, QByteArray> expected = target_before;
        expected.insert(source_before);
        expected.insert(QStringLiteral("data/sales.csv"), "city,amount\nOslo,10\n");
        expected.insert(QStringLiteral("notes.txt"), "new notes");
        expected.insert(QStringLiteral(".hidden"), "h");
        expected.insert(QStringLiteral("deep/er/x.bin"), binary);
        expected.insert(QStringLiteral("keep.txt"), "the target's own");
        QCOMPARE(tree(to.home()), expected);
        QCOMPARE(tree(outside.path()), (QMap<QString, QByteArray>{{"secret.txt", "outside"}}));

        // A target folder that is a link out of its home.
        QVERIFY(QDir(QDir(to.home()).filePath(QStringLiteral("deep"))).removeRecursively());
        // The first replication made "deep" as a real folder, so it had to be removed to make room
        // for the link. Following the link, deep/er/x.bin would land outside as er/x.bin, and the
        // comparison of the outside folder would show it.
        QVERIFY(QFile::link(outside.path(), QDir(to.home()).filePath(QStringLiteral("deep"))));
        ReplicateNodeThread refused(this, from.to_node(), to.to_node());
        run(refused);
        QVERIFY(refused.op_result.error);
        QCOMPARE(tree(outside.path()), (QMap<QString, QByteArray>{{"secret.txt", "outside"}}));
    }

    // The Cloud page launches a local worker with no name of its own: it goes by the region's one
    // name, the Cloud page's, in every list and message, as do workers recorded under the old default.
    void local_worker_goes_by_the_region_s_name()
    {
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        const CloudRegionPtr local = CloudRegions::get_local_container_region();
        QCOMPARE(local->long_name, QStringLiteral("Local Container"));
        LaunchZlvContainerThread launch(this, local, std::make_shared<CloudInstanceConfig>(), {});
        run(launch);
        QVERIFY2(launch.op_result.success, qPrintable(launch.op_result.msg));
        const QString id = launch.node->instance_id;
        const auto cleanup = qScopeGuard([&] {
            try {
                ContainerHelper().terminate_worker(id);
            } catch (...) {
            }
        });
        // The config has no name, so the launch has to fill in the region's long name.
        QCOMPARE(launch.node->name, local->long_name);

        const QString record = QDir(local_worker(id).value().folder).filePath(QStringLiteral("worker.json"));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject fields = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        // Puts the old default name into the record of the running worker. The file is changed by
        // hand because a launch now writes the region's name.
        fields.insert(QStringLiteral("name"), QStringLiteral("Local worker"));
        // Truncate drops the old text first, so no rest of a longer record can follow the new
        // JSON.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.write(QJsonDocument(fields).toJson()) > 0);
        file.close();
        // Reads the record back through the worker list: "Local worker" in the file has to come
        // out as "Local Container".
        QCOMPARE(local_worker(id).value().name, local->long_name);
    }
};

// Gives back the result of qExec, which is zero when all tests passed. Passing the arguments on
// lets single tests be picked on the command line.
int run_tst_fleetjobs(int argc, char **argv)
{
    TstFleetJobs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fleetjobs.moc"
