/*
 * Carries out the Cloud Worker jobs as short sequences of blocking core calls, where the order
 * matters: tunnels are closed before a worker is stopped or terminated, and a region's list is
 * re-read before a worker is picked from it. The constructors move their inputs into const
 * members, so a run works on values that stay fixed once the job exists. Runs whose core call
 * returns an OPResult hand it on through op_result. Where a run leaves op_result alone, an
 * exception is what marks failure, and it passes to ZLVThread; StopNodeThread instead catches
 * everything itself.
 */
#include "fleetjobs.h"

#include "foundation/appstatus.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_node.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/api_manager.h"

// Closes the local tunnels to a worker's services; there are none before the main window made
// the tunnel manager.
static void disconnect_tunnels(AppState &appstatus, const QString &instance_id)
{
    if (appstatus.tcp_tunnel_manager)
        appstatus.tcp_tunnel_manager->disconnect_all_tcp_tunnels(instance_id);
}

// ---- worker actions ---------------------------------------------------------------------------

StartNodeThread::StartNodeThread(QObject *parent, CloudRegionPtr region_, CloudAuthPtr cloud_auth_,
                                 QString instance_id_, QString user_name, QString node_name_,
                                 bool wait_until_cloud_provider_ready_, bool reboot_,
                                 std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(user_name)), node_name(std::move(node_name_)),
      wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_), reboot(reboot_)
{
}

// Nothing here writes op_result, so a failure leaves this run only as an exception. When
// start_node throws, the list is not re-read.
void StartNodeThread::_run()
{
    api_manager.start_node(region, cloud_auth, instance_id, wait_until_cloud_provider_ready, reboot);
    // The worker started; a list that could not be re-read is read again by the next refresh.
    api_manager.cloud_manager.refresh_node_list(region, cloud_auth, username);
}

StopNodeThread::StopNodeThread(QObject *parent, CloudRegionPtr region_, CloudAuthPtr cloud_auth_,
                               QString instance_id_, QString username_, std::function<void()> on_finished,
                               QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(username_))
{
}

// The outcome is written on both paths here, so no exception from the body reaches ZLVThread. The
// failure text is fixed and does not use the error_msg given to the constructor.
void StopNodeThread::_run()
{
    // The try block covers the tunnels too: if closing them throws, stop_node is not called and
    // the job reports a failed stop.
    try {
        disconnect_tunnels(appstatus, instance_id);
        api_manager.stop_node(region, cloud_auth, instance_id);
        // Reached only when neither call above threw; stop_node signals failure to this job by
        // throwing.
        op_result = OPResult(OPResult::Args{.success = true});
        logger.debug(QStringLiteral("Stopped Cloud Worker successfully"));
    } catch (...) {
        // The log entry and the result with exc_info are both made inside the handler, while the
        // caught exception is still the current one. Moved below the block, they would have no
        // exception to refer to.
        logger.error(QStringLiteral("Error occurred while stopping Cloud Worker"), true);
        op_result = OPResult(OPResult::Args{
            .error = true, .msg = QStringLiteral("Error occurred while stopping Cloud Worker"), .exc_info = true});
    }
}

TerminateNodeThread::TerminateNodeThread(QObject *parent, CloudRegionPtr region_, CloudAuthPtr cloud_auth_,
                                         QString instance_id_, QString username_,
                                         std::optional<QString> stop_reason_, std::function<void()> on_finished,
                                         QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(username_)), stop_reason(std::move(stop_reason_))
{
}

void TerminateNodeThread::_run()
{
    // Tunnels go first, while the worker still exists. There is no try block here, so an exception
    // from this step ends the run before terminate_node is called.
    disconnect_tunnels(appstatus, instance_id);
    op_result = api_manager.terminate_node(region, cloud_auth, instance_id, stop_reason);
    // The pause also follows an unsuccessful result, but is skipped when terminate_node throws. It
    // blocks this job's thread alone and delays the finish callback by the same two seconds.
    QThread::sleep(SLEEP_AFTER_TERMINATE_SEC);
}

NodeLogsThread::NodeLogsThread(QObject *parent, CloudNodePtr node_, std::function<void()> on_finished,
                               QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), node(std::move(node_))
{
}

// On return node_logs holds text for a successful and for an unsuccessful fetch alike, so a reader
// must check op_result to tell logs from an error message. If view_logs throws, node_logs stays
// none.
void NodeLogsThread::_run()
{
    APIManager::NodeLogs logs = api_manager.view_logs(node, 0);
    op_result = logs.op_result;
    // Leaving here keeps the failure in op_result and stops the log formatting below from
    // replacing the reason.
    if (!op_result.success) {
        node_logs = QStringLiteral("Could not view Cloud Worker logs. Message:\n") + op_result.msg
                    + QStringLiteral("\n\n") + op_result.details;
        return;
    }
    // The logs come with their line breaks escaped.
    const QString escaped_break = QStringLiteral("\\n");
    // The search text is two characters, a backslash and the letter n. A log received as a,
    // backslash, n, b (four characters) becomes a and b on separate lines.
    logs.audit_log.replace(escaped_break, QStringLiteral("\n"));
    logs.core_log.replace(escaped_break, QStringLiteral("\n"));
    // With audit log "a" and core log "b" the text has four lines: "Audit Log:", "a", "Core Log:",
    // "b". The break before the second heading is needed because an audit log need not end with
    // one.
    node_logs = QStringLiteral("Audit Log:\n") + logs.audit_log + QStringLiteral("\nCore Log:\n") + logs.core_log;
}

ReplicateNodeThread::ReplicateNodeThread(QObject *parent, CloudNodePtr source_node_, CloudNodePtr target_node_,
                                         std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), source_node(std::move(source_node_)), target_node(std::move(target_node_))
{
}

void ReplicateNodeThread::_run()
{
    const std::optional<OPResult> result = api_manager.replicate_node(source_node, target_node);
    // The optional must be tested before it is dereferenced; an empty one becomes an explicit
    // failure, so op_result is assigned whenever the call returns.
    op_result = result ? *result : OPResult::fail(QStringLiteral("The replication gave no outcome."));
}

RefreshMemoryStatThread::RefreshMemoryStatThread(QObject *parent, CloudNodePtr node_,
                                                 std::function<void()> on_finished, QString success_msg,
                                                 QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)), node(std::move(node_)),
      cloud_manager(cloud_manager_glbl())
{
}

// Two sources are combined: the manager's refresh of the worker, then a heartbeat sent to the
// worker itself. A successful heartbeat that carries free_workers decides the outcome and sets
// op_result to success whatever the refresh gave; otherwise the refresh's result stands.
void RefreshMemoryStatThread::_run()
{
    // The node is dereferenced further down, so a null one has to end the run here.
    if (!node) {
        logger.error(QStringLiteral("RefreshMemoryStatThread received none node"));
        op_result = OPResult::fail(QStringLiteral("No Cloud Worker was given."));
        return;
    }
    op_result = cloud_manager.refresh_node(node);
    // How many worksheets it can still take, only the worker itself knows.
    const auto beat = api_manager_glbl().get_response(HeartBeatRequest(), std::make_shared<WebsClient>(node));
    if (beat->op_result.success && beat->free_workers) {
        // Copied after refresh_node, so the figures just re-read are kept and only free_workers
        // changes. The edit is made on a local copy, which takes effect through
        // set_node_system_stat.
        NodeSystemStat stat = node->system_stat();
        stat.free_workers = *beat->free_workers;
        cloud_manager.set_node_system_stat(node, stat);
        op_result = OPResult::ok();
    }
}

// ---- launches ---------------------------------------------------------------------------------

LaunchNodeThread::LaunchNodeThread(QObject *parent, CloudRegionPtr region_, CloudAuthPtr cloud_auth_,
                                   CloudInstanceTypeDefPtr instance_type_def_,
                                   CloudInstanceConfigPtr instance_config_, QString username_,
                                   bool wait_until_cloud_provider_ready_, std::function<void()> on_finished,
                                   QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_type_def(std::move(instance_type_def_)), instance_config(std::move(instance_config_)),
      username(std::move(username_)), wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_)
{
}

void LaunchNodeThread::_run()
{
    // prepare is a public member and not a constructor argument, so the owner has to set it before
    // starting the job. An empty std::function throws when called, hence the test. If prepare
    // throws, launch_node is not reached and node stays null.
    if (prepare)
        prepare();
    std::tie(node, op_result) = api_manager.launch_node(region, cloud_auth, instance_type_def, instance_config,
                                                        username, wait_until_cloud_provider_ready);
}

LaunchZlvContainerThread::LaunchZlvContainerThread(QObject *parent, CloudRegionPtr region_,
                                                   CloudInstanceConfigPtr instance_config_,
                                                   CloudInstanceTypeDefPtr instance_type_def_,
                                                   std::function<void()> on_finished, QString success_msg,
                                                   QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), region(std::move(region_)), instance_config(std::move(instance_config_)),
      instance_type_def(std::move(instance_type_def_))
{
}

void LaunchZlvContainerThread::_run()
{
    // This overload takes neither a login nor a user name. It expects the instance type before the
    // configuration, the reverse of this job's constructor.
    std::tie(node, op_result) = api_manager.launch_node(region, instance_type_def, instance_config);
}

WaitNodeUntilReadyThread::WaitNodeUntilReadyThread(QObject *parent, CloudRegionPtr region_, QString instance_id_,
                                                   CloudAuthPtr cloud_auth_, QString username_, QString node_name_,
                                                   std::optional<int> initial_wait_secs_,
                                                   bool wait_until_cloud_provider_ready_,
                                                   std::function<void()> on_finished, QString success_msg,
                                                   QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), region(std::move(region_)), instance_id(std::move(instance_id_)),
      cloud_auth(std::move(cloud_auth_)), username(std::move(username_)), node_name(std::move(node_name_)),
      initial_wait_secs(initial_wait_secs_), wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_)
{
}

// Example: name "Worker-5" ends the text with "Worker-5"; an empty name with id "i-1" ends it with
// "i-1".
QString WaitNodeUntilReadyThread::not_ready_text(const QString &node_name, const QString &instance_id)
{
    return QStringLiteral("Cloud Worker did not get ready, please try again later: ")
           + (node_name.isEmpty() ? instance_id : node_name);
}

void WaitNodeUntilReadyThread::_run()
{
    const bool ready = api_manager.wait_until_node_to_be_ready(region, cloud_auth, instance_id, username,
                                                               initial_wait_secs, wait_until_cloud_provider_ready);
    // A ready worker leaves op_result and both messages as they were before the run.
    if (ready)
        return;
    error_msg = not_ready_text(node_name, instance_id);
    // Both messages are replaced, so an owner that shows success_msg does not announce a worker
    // that is not ready.
    success_msg = error_msg;
    op_result = OPResult::fail(error_msg);
}

GetInstanceTemplatesThread::GetInstanceTemplatesThread(QObject *parent, CloudRegionPtr region_,
                                                       CloudAuthPtr cloud_auth_, bool is_public_,
                                                       std::function<void()> on_finished, QString success_msg,
                                                       QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      cloud_manager(cloud_manager_glbl()), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      is_public(is_public_)
{
}

// The template result is held in a local variable because the size listing writes op_result
// directly and would overwrite it. If the templates fail and the sizes succeed, op_result becomes
// the templates' failure while instance_types stays filled. A present but empty template list with
// a successful result is no failure.
void GetInstanceTemplatesThread::_run()
{
    // A null region is tolerated here for the log text only; the calls below receive it unchanged.
    const QString region_name = region ? region->name : QString();
    logger.debug(QStringLiteral("Started CloudManager GetInstanceTemplatesThread. region : ") + region_name);
    OPResult templates_result;
    std::tie(instance_templates, templates_result) =
        cloud_manager.list_current_instance_templates(region, cloud_auth, is_public);
    // The sizes are listed whatever the templates gave; the owner caches each list on its own.
    std::tie(instance_types, op_result) = cloud_manager.list_instance_types(region);
    // A failed template listing is the job's failure, whatever the sizes gave.
    if (!instance_templates || !templates_result.success)
        op_result = templates_result.success ? OPResult::fail(QStringLiteral("The worker templates could not be listed."))
                                             : templates_result;
    logger.debug(QStringLiteral("Finished CloudManager GetInstanceTemplatesThread. region : ") + region_name
                 + QStringLiteral(". Loaded templates: ")
                 + QString::number(instance_templates ? instance_templates->size() : 0));
}

// ---- worker lists and service logins ----------------------------------------------------------

RefreshNodesThread::RefreshNodesThread(QObject *parent, CloudRegionPtr region_, CloudAuthPtr cloud_auth_,
                                       QString username_, std::optional<QDateTime> auto_refresh_until_,
                                       std::optional<int> initial_sleep_, std::function<void()> on_finished,
                                       QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      api_manager(api_manager_glbl()), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      username(std::move(username_)), initial_sleep(initial_sleep_), auto_refresh_until(auto_refresh_until_)
{
    // Tests the members, since the parameters have already been moved from. A null login fails the
    // cast too, so it also throws for an AWS region; a null region passes. The exception comes out
    // of the constructor, before any thread runs, so the code creating the job has to handle it.
    if (region && region->is_aws() && !std::dynamic_pointer_cast<AWSCloudAuth>(cloud_auth))
        throw ZLVError(QStringLiteral("The Cloud Workers of AWS region %1 can only be listed with an AWS login.")
                           .arg(region->name));
}

void RefreshNodesThread::_run()
{
    // Zero and negative values skip the wait. sleep takes an unsigned number of seconds, so a
    // negative value would turn into an enormous one. An interruption request does not shorten the
    // sleep.
    if (initial_sleep && *initial_sleep > 0)
        QThread::sleep(*initial_sleep);
    op_result = api_manager.cloud_manager.refresh_node_list(region, cloud_auth, username);
}

RefreshK8sConfigThread::RefreshK8sConfigThread(QObject *parent, bool refresh_nodes_after_completed_,
                                               std::function<void()> on_finished)
    : ZLVThread(parent, std::move(on_finished)), refresh_nodes_after_completed(refresh_nodes_after_completed_)
{
}

// op_result is not written, so a failing region does not fail the job or stop the loop; the owner
// has to look at err_op_result and the region lists.
void RefreshK8sConfigThread::_run()
{
    for (const std::shared_ptr<K8sRegion> &region : CloudRegions::get_k8s_regions()) {
        // Returning here keeps what was gathered so far, so the lists may cover only the first
        // regions.
        if (isInterruptionRequested())
            return;
        // A region without a stored login adds no entry. With regions A, B and C where B has none,
        // the list holds two records, for A and C, so its positions do not match those of
        // get_k8s_regions().
        if (!region || !region->k8s_config)
            continue;
        K8sConsoleClient client(region);
        const auto [definition, result] = client.get_cluster_definition();
        auto renewed = std::make_shared<K8sConfig>(*region->k8s_config);
        if (result.success && definition) {
            // Read from the client only after the cluster request, so a token renewed during that
            // request is the one stored.
            renewed->refresh_token = client.k8s_token_manager.refresh_token;
            renewed->cluster_name = definition->name;
            renewed->region_name = definition->region_name;
        } else {
            err_op_result = result;
            // A successful answer without a definition also lands here. Refused regions are
            // recorded in both lists, so refused_regions is a subset of failed_regions.
            failed_regions << region;
            if (result.error_code == K8S_REFUSED_LOGIN)
                refused_regions << region;
        }
        // Appended on success and failure alike, so a failed region keeps its previous login in
        // the list.
        k8s_config_list << renewed;
    }
}

// region is taken from the member defined_conn because the parameter has been moved from by then.
// This relies on the header declaring defined_conn before region, as members are initialised in
// declaration order. A null connection gives a null region.
GetNextReadyNodeThread::GetNextReadyNodeThread(QObject *parent, std::shared_ptr<DefinedConnection> defined_conn_,
                                               std::function<void()> on_finished, QString success_msg,
                                               QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      cloud_manager(cloud_manager_glbl()), defined_conn(std::move(defined_conn_)),
      region(defined_conn ? defined_conn->region : CloudRegionPtr())
{
}

void GetNextReadyNodeThread::_run()
{
    // The lookups below take no login and choose among the manager's workers, so the list has to
    // be renewed first.
    const OPResult refreshed = cloud_manager.refresh_node_list(region);
    if (!refreshed.success) {
        op_result = refreshed;
        return;
    }
    // A bound worker that is not found leaves node null; there is no fallback to the next ready
    // one. op_result is not written on this path, so a null node comes without a failure and has
    // to be checked separately.
    if (defined_conn && !defined_conn->node_instance_id.isEmpty())
        node = cloud_manager.find_node_by_instance_id(defined_conn->node_instance_id, region);
    else
        node = cloud_manager.get_ready_node_next_in_line(region);
}
