// The Cloud Worker manager's worker actions: launches with their dialogs, the readiness wait,
// start, reboot, stop, terminate, reset, service restart, replication, web services, terminal
// and logs.
#include "workerfleet.h"
#include "workerfleet_p.h"

#include "foundation/appsettings.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "cloud/fleetjobs.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/cloud_node.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

using namespace fleetcore;

// Carries out what a user asks of a cloud worker, from launch to log viewing, keeping slow cloud
// calls in job threads. An action typically checks its preconditions, asks for confirmation where
// data or processes are at stake, and passes a job to _start_job with a callback that casts it
// back to its own type. The callbacks report the result and then bring the region up to date
// through on_cloud_nodes_changed or refresh_nodes_async. Successful launches, starts and service
// restarts meet in start_wait_node_until_ready_thread, which leads to _finish_wait and the ready
// message. The worker's ready flag is the shared state that ties these steps together.
static const QString CLOUD_PIXMAP = QStringLiteral(":/rc/img/toolbar/cloud.png");

// --- launch dispatch ---------------------------------------------------------------------------

void CloudAppManager::launch_with_dialog(const RegionPtr &region, const QString &subtitle,
                                         const QString &extension_requested)
{
    // A null region reaches the caller as an exception, and it is tested first because region_kind
    // and the launch functions below work on the region itself.
    if (!region)
        throw ZLVError(QString());
    if (!verify_wn_is_active())
        return;
    // The handled kinds return from inside the switch, so the throw after it is reached just by
    // kinds without a launch path. The subtitle and the requested extension matter to Kubernetes
    // alone, where they are passed on to the launch dialog.
    switch (region_kind(region)) {
    case RegionKind::LocalContainer:
        _on_local_launch(region);
        return;
    case RegionKind::K8s:
        _on_k8s_launch(region, subtitle, extension_requested);
        return;
    case RegionKind::AWS:
        _on_aws_launch(region);
        return;
    case RegionKind::Other:
        break;
    }
    throw ZLVError(QStringLiteral("Cloud region type not implemented: ") + region_type_name(region));
}

// Entry for a local launch that comes through launch_with_dialog. That caller has already thrown
// for a null region, so the message here serves a direct call.
void CloudAppManager::_on_local_launch(const RegionPtr &region)
{
    if (!region) {
        alertbox->error(QStringLiteral("Could not read configuration of local container setup. Have you configured?"));
        return;
    }
    launch_local_container(region);
}

// Launches with default choices instead of a launch dialog. On Kubernetes a missing default type
// or template ends the attempt with a log warning and no message box. The local branch shares
// launch_local_container with the manual route, so its questions and messages can still appear.
// Other kinds, AWS included, are logged as not implemented.
void CloudAppManager::launch_auto(const RegionPtr &region)
{
    switch (region_kind(region)) {
    case RegionKind::LocalContainer:
        launch_local_container(region);
        return;
    case RegionKind::K8s: {
        // The type and the template are both looked up before anything is started, so a region
        // that lacks one of them gets no job and leaves the node counter alone.
        const TypePtr type = _get_default_instance_type(region);
        if (!type) {
            logger.warning(QStringLiteral("Can not Auto launch node. Default instance type couldn't found for region : ") +
                           region->name);
            return;
        }
        const TemplatePtr instance_template = _get_default_instance_template(region);
        if (!instance_template) {
            logger.warning(
                QStringLiteral("Can not Auto launch node. Default instance template couldn't found for region : ") +
                region->name);
            return;
        }
        // auto_node_name supplies the name that a dialog would otherwise give. launch_k8s then
        // advances the counter if that name begins with the default prefix.
        launch_k8s(region, instance_template, type, auto_node_name());
        return;
    }
    default:
        logger.warning(QStringLiteral("Auto Launch for region : ") + region->name + QStringLiteral(" is not implemented"));
    }
}

// Decides whether a launch or start also waits for the cloud vendor to report ready. The order of
// the tests is the rule: the "always" setting beats "never", and both beat the GPU test. With 4
// GPU cores and no setting the result is true; with 4 cores and "never" set it is false; with both
// settings on it is true even for 0 cores.
bool CloudAppManager::_vendor_wait_flag(int gpu_cores)
{
    if (always_wait_until_cloud_vendor_ready()) {
        logger.debug(QStringLiteral("cloud__always_wait_until_cloud_vendor_ready=True"));
        return true;
    }
    if (never_wait_until_cloud_vendor_ready()) {
        logger.debug(QStringLiteral("cloud__never_wait_until_cloud_vendor_ready=True"));
        return false;
    }
    if (gpu_cores > 0) {
        logger.debug(QStringLiteral("Will wait for cloud vendor ready since this is GPU instance"));
        return true;
    }
    return false;
}

// --- Kubernetes launch ----------------------------------------------------------------------------

void CloudAppManager::launch_k8s(const RegionPtr &region, const TemplatePtr &instance_template,
                                 const TypePtr &instance_type, const QString &name)
{
    // The chosen name travels inside the container configuration, while the instance type is
    // passed to the job separately.
    auto *job = new LaunchZlvContainerThread(mainframe, region, container_config(instance_template, name),
                                             instance_type);
    // The cast in the callback is valid because the callback is registered together with this very
    // job, whose real type is known here. A change of job class has to be made in both places.
    _start_job(job, [this](JobThread *finished) {
        _on_launch_zlv_container_thread_finished(static_cast<LaunchZlvContainerThread *>(finished));
    });
    // The counter moves on as soon as the job is handed over, without waiting for its result. A
    // name without the default prefix leaves the numbering untouched.
    if (name.startsWith(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX))
        increment_latest_node_number();
    notifier.alertbox.information(QStringLiteral("Launching Cloud ") + name +
                                      QStringLiteral(". It should be ready in a moment."),
                                  {.title = QStringLiteral("Cloud Worker")});
}

// Shared end of Kubernetes and local container launches. The result is reported first, then the
// region is read again whether or not the launch worked, and a readiness wait follows if there is
// a worker to wait for.
void CloudAppManager::_on_launch_zlv_container_thread_finished(LaunchZlvContainerThread *job)
{
    notifier.notify_thread_result(job);
    refresh_nodes_async(job->region, std::nullopt, 0);
    // Success alone is not enough, since the instance id and name for the wait come from
    // job->node. Authentication and user name are left empty for these container launches, and the
    // initial wait is 1 second.
    if (job->op_result.success && job->node)
        start_wait_node_until_ready_thread(job->region, job->node->instance_id, {}, {}, job->node->name, 1);
}

// --- local container launch ------------------------------------------------------------------------

void CloudAppManager::launch_local_container(const RegionPtr &region)
{
    // This computer's workers as they are now: the kept list may not know one started elsewhere.
    QList<NodePtr> running;
    // If the list cannot be read, the launch stops here: without it there is no telling whether a
    // container is already running, and the limit of one per computer could not be kept.
    try {
        running = cloud_manager_glbl().list_instances(region, nullptr, QString());
    } catch (const ZLVError &e) {
        alertbox->error(QStringLiteral("Could not read the Cloud Workers of this computer."), {.details = e.message()});
        return;
    }
    // One listed container is enough to refuse the launch. The user has to terminate it first;
    // nothing is replaced on their behalf.
    if (!running.isEmpty()) {
        alertbox->warning(QStringLiteral("You can only run one local container on your laptop.\n\nTo start a new "
                                         "container, please terminate the running one first, or use the cloud for "
                                         "unlimited containers."),
                          {.custom_pixmap_resource = QStringLiteral(":/rc/img/other/docker.png")});
        return;
    }
    // The version strings are collected in the order of the templates. They serve as the choices
    // shown to the user and later as the key that leads back to a template.
    const QList<TemplatePtr> templates = local_templates();
    QStringList versions;
    for (const TemplatePtr &instance_template : templates)
        versions << template_version(instance_template);
    // No template means no image to start from. Answering Yes opens the container tab of the
    // settings, and this launch ends either way, so the user starts it again once an image has
    // been pulled.
    if (versions.isEmpty()) {
        const auto answer = alertbox->question(
            QStringLiteral("You need to pull (download) a Cloud Worker container image first.\n\nWould you like to "
                           "pull a container image?"),
            {.title = QStringLiteral("No Zelvorant AI container image"), .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes});
        if (answer == MsgBox::Yes)
            signal_registry.on_settings({}, QStringLiteral("container_tab"));
        return;
    }
    // With a single version there is nothing to choose and it is taken without asking. With two or
    // more, a list is shown with the first one preselected.
    std::optional<QString> version = versions.first();
    if (versions.size() > 1)
        version = ModalSeam::get_item(mainframe, QStringLiteral("Start new Cloud Worker"),
                                      QStringLiteral("Container image version to use:"), versions, 0, false);
    // A dialog that was cancelled gives no value, and that ends the launch quietly, as does an
    // empty version.
    if (!version || version->isEmpty())
        return;
    // Turns the chosen text back into its template. If two templates carry the same version, the
    // first in the list is used.
    const auto chosen = std::find_if(templates.cbegin(), templates.cend(), [&](const TemplatePtr &t) {
        return template_version(t) == *version;
    });
    if (chosen == templates.cend())
        throw ZLVError(QStringLiteral("Instance Template must not be None to launch a new container"));
    // Read before the job starts, because a container that is already coming up could occupy these
    // ports itself and cause a false warning.
    const QStringList used_ports = used_port_service_names();
    // The job is given local_container_region() and local_container_type(); the region passed in
    // was used for listing the running workers. No name is handed to container_config here.
    auto *job = new LaunchZlvContainerThread(mainframe, local_container_region(), container_config(*chosen),
                                             local_container_type());
    _start_job(job, [this](JobThread *finished) {
        _on_launch_zlv_container_thread_finished(static_cast<LaunchZlvContainerThread *>(finished));
    });
    // Ports in use do not stop the launch, which has already been handed over. They just change
    // the message into a warning that names the services concerned.
    if (used_ports.isEmpty()) {
        alertbox->information(QStringLiteral("Starting your Cloud Worker.\n\nIt should be ready in less than a minute."),
                              {.title = QStringLiteral("Starting Cloud Worker"), .custom_pixmap_resource = CLOUD_PIXMAP});
    } else {
        // Builds the subject of the warning: one entry A gives "A service", while two entries A
        // and B give "A, B services".
        const QString services = used_ports.join(QStringLiteral(", ")) + QStringLiteral(" service") +
                                 (used_ports.size() > 1 ? QStringLiteral("s") : QString());
        alertbox->warning(QStringLiteral("Starting your Cloud Worker.\nIt should be ready in less than a minute.\n\n") +
                              services + QStringLiteral(" might not work.\nPorts are already being used."),
                          {.title = QStringLiteral("Starting Cloud Worker")});
    }
}

// --- readiness wait --------------------------------------------------------------------------------

void CloudAppManager::start_wait_node_until_ready_thread(const RegionPtr &region, const QString &instance_id,
                                                         const AuthPtr &auth, const QString &username,
                                                         const QString &node_name,
                                                         std::optional<int> initial_wait_secs,
                                                         bool wait_until_cloud_provider_ready)
{
    logger.debug(QStringLiteral("Waiting instance to be ready"));
    // The result texts are fixed here, and the callback shows them through notify_thread_result.
    // Callers choose the initial wait to suit their case: 1 after a container launch, 0 after a
    // service restart, and no value after an AWS launch, which leaves the delay to the job.
    auto *job = new WaitNodeUntilReadyThread(mainframe, region, instance_id, auth, username, node_name,
                                             initial_wait_secs, wait_until_cloud_provider_ready, {},
                                             QStringLiteral("New Cloud Worker is ready"),
                                             QStringLiteral("Could not get Cloud Worker ready"));
    _start_job(job, [this](JobThread *finished) {
        _on_wait_for_node_after_launch_finished(static_cast<WaitNodeUntilReadyThread *>(finished));
    });
}

// Closes the readiness wait. The job can succeed while the kept node list still shows the worker
// as missing or not ready, so in that case the region is read again and _finish_wait runs from the
// refresh callback. Otherwise _finish_wait is called directly.
void CloudAppManager::_on_wait_for_node_after_launch_finished(WaitNodeUntilReadyThread *job)
{
    // Copied out of the job because the refresh callback runs after this function has returned. It
    // captures these values and so does not depend on the job still existing.
    const RegionPtr region = job->region;
    const QString instance_id = job->instance_id;
    const QString node_name = job->node_name;
    {
        // Covers an exception inside this block, so that views are still told about the region. On
        // the normal routes it is dismissed, because _finish_wait makes the announcement itself
        // and the region would otherwise be announced twice.
        auto announce_on_error = qScopeGuard([&] { on_cloud_nodes_changed(region); });
        notifier.notify_thread_result(job);
        const NodePtr node = find_node_by_instance_id(instance_id, region);
        // A worker that got ready but is listed as before: its region is read again first.
        if (job->op_result.success && (!node || !node->ready)) {
            // Without credentials no refresh can be started. Control then falls through to
            // _finish_wait, which judges the worker by the list as it stands.
            const auto credentials = credentials_for(region);
            if (credentials) {
                announce_on_error.dismiss();
                auto *refresh = new RefreshNodesThread(mainframe, region, credentials->auth, credentials->user_name);
                // The outcome of the refresh is not examined in the callback. _finish_wait looks
                // the worker up again, and if it is still not listed as ready, no ready message
                // appears.
                _start_job(refresh, [this, region, instance_id, node_name](JobThread *) {
                    _finish_wait(region, instance_id, node_name);
                });
                return;
            }
        }
        announce_on_error.dismiss();
    }
    _finish_wait(region, instance_id, node_name);
}

// Last step of the readiness wait, reached directly or after a refresh. It trusts the node list
// rather than the job's result: a worker that is missing or not ready ends here without a message,
// as a failed wait was already reported by the caller.
void CloudAppManager::_finish_wait(const RegionPtr &region, const QString &instance_id, const QString &node_name)
{
    QString name;
    bool ready = false;
    {
        // The inner block ends before the message box is opened, so the guard announces the region
        // first and the views are up to date by the time the user reads the message.
        auto announce = qScopeGuard([&] { on_cloud_nodes_changed(region); });
        const NodePtr node = find_node_by_instance_id(instance_id, region);
        if (node && node->ready) {
            ready = true;
            // A local container is announced without a name, because there is just one on the
            // computer. A cloud worker called w1 gives "Your Cloud Worker is ready: w1", a local
            // one "Your Cloud Worker is ready."
            if (!node_name.isEmpty() && node_kind(node) != NodeKind::LocalContainer)
                name = node_name;
        }
    }
    if (!ready)
        return;
    alertbox->information(QStringLiteral("Your Cloud Worker is ready") +
                              (name.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + name),
                          {.title = QStringLiteral("Cloud Worker ready"), .custom_pixmap_resource = CLOUD_PIXMAP});
    notifier.show_status_bar(QStringLiteral("Please note that fresh Cloud Workers need to warm up for a few minutes "
                                            "before they reach peak performance."));
}

// --- start and reboot ----------------------------------------------------------------------------

void CloudAppManager::start_or_reboot(const NodePtr &node, bool reboot)
{
    const QString verb = reboot ? QStringLiteral("reboot") : QStringLiteral("start");
    if (!node) {
        alertbox->information(QStringLiteral("Cloud Worker is not selected, please select a Cloud Worker to ") + verb +
                              QStringLiteral("."));
        return;
    }
    // A reboot ends the processes running on the worker, so their recorded ids are dropped;
    // otherwise reset_node would later offer to kill processes that are gone. The flag is cleared
    // and announced at once so that views do not show the worker as ready while it goes down. A
    // plain start changes nothing here.
    if (reboot) {
        node->ready = false;
        clear_node_worker_ids(node);
        on_cloud_nodes_changed(node->region);
    }
    const auto credentials = credentials_for(node->region);
    if (!credentials) {
        notifier.popup_error(QStringLiteral("Could not ") + verb + QStringLiteral(" Cloud Worker"),
                             QStringLiteral("The cloud account configuration of ") + node->region->long_name +
                                 QStringLiteral(" has no credentials."),
                             {}, {}, true);
        return;
    }
    notifier.show_status_bar((reboot ? QStringLiteral("Rebooting") : QStringLiteral("Starting")) +
                             QStringLiteral(" ") + node->name);
    // The GPU count is taken from the existing worker here, whereas launch_aws takes it from the
    // chosen instance type.
    const bool wait = _vendor_wait_flag(node_gpu_cores(node));
    // Start and reboot share one job class. The reboot flag stays on the job, where
    // _on_start_node_finished reads it to decide what a failure calls for.
    auto *job = new StartNodeThread(mainframe, node->region, credentials->auth, node->instance_id,
                                    credentials->user_name, node->name, wait, reboot, {}, {},
                                    QStringLiteral("Could not ") + verb + QStringLiteral(" Cloud Worker"));
    _start_job(job, [this](JobThread *finished) { _on_start_node_finished(static_cast<StartNodeThread *>(finished)); });
}

// Continues a start or reboot. Success leads into the readiness wait with the authentication and
// user name the job already holds, so credentials are not looked up a second time. The
// announcement is held by a guard and is made on leaving the function, after the follow-up work
// has been started.
void CloudAppManager::_on_start_node_finished(StartNodeThread *job)
{
    const RegionPtr region = job->region;
    auto announce = qScopeGuard([&] { on_cloud_nodes_changed(region); });
    notifier.notify_thread_result(job);
    // Local containers and cloud workers have separate settings for the pause before the first
    // readiness check.
    const int initial = region_kind(region) == RegionKind::LocalContainer
                            ? starting_local_container_node_initial_sleep_sec()
                            : starting_node_initial_sleep_sec();
    if (job->op_result.success)
        start_wait_node_until_ready_thread(region, job->instance_id, job->cloud_auth, job->username, job->node_name,
                                           initial);
    else if (job->reboot)
        // The list still holds the worker as the reboot left it (not ready): read it again.
        refresh_nodes_async(region);
}

// --- AWS launch ---------------------------------------------------------------------------------

void CloudAppManager::_on_k8s_launch(const RegionPtr &region, const QString &subtitle,
                                     const QString &extension_requested)
{
    // Templates and types are both needed to fill the dialog. A missing list and an empty one are
    // treated alike: loading is requested, the user is asked to retry, and this launch ends
    // instead of resuming by itself.
    const auto templates = get_instance_templates(region);
    const auto types = get_instance_types(region);
    if (!templates || templates->isEmpty() || !types || types->isEmpty()) {
        refresh_instance_templates(region);
        notifier.alertbox.information(QStringLiteral("Loading available Cloud Worker types for ") + region->long_name +
                                      QStringLiteral("\n\nPlease retry in a moment."));
        return;
    }
    fleetdialogs::K8sLaunchChoice choice;
    // The dialog writes its selection into choice and returns false when the launch should not go
    // on, in which case the contents of choice are not used.
    if (!fleetdialogs::run_k8s_launch_dialog(mainframe, region, *templates, *types, subtitle, extension_requested,
                                             choice))
        return;
    if (!choice.instance_template)
        throw ZLVError(QStringLiteral("No Instance Template found to launch a new Cloud Worker"));
    if (choice.instance_type)
        launch_k8s(region, choice.instance_template, choice.instance_type, choice.name);
}

// Leads from the AWS dialog to launch_aws. The account configuration is checked before the
// templates, so a user without an account is offered the settings instead of being told to wait
// for a list to load.
void CloudAppManager::_on_aws_launch(const RegionPtr &region)
{
    const auto templates = get_instance_templates(region);
    if (!get_default_cloud_conf()) {
        const auto answer = alertbox->question(
            QStringLiteral("You need a cloud account activated for this feature (free tier available)\n\nWould you "
                           "like to open cloud settings to activate?"),
            {.title = QStringLiteral("Cloud setup"), .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes, .custom_pixmap_resource = CLOUD_PIXMAP});
        if (answer == MsgBox::Yes)
            signal_registry.on_settings();
        return;
    }
    // As with Kubernetes, the launch is not queued while templates load; the user has to ask for
    // it again.
    if (!templates || templates->isEmpty()) {
        refresh_instance_templates(region);
        alertbox->information(QStringLiteral("Loading available AWS instance types , please retry in a moment."));
        return;
    }
    fleetdialogs::AwsLaunchChoice choice;
    if (!fleetdialogs::run_aws_launch_dialog(mainframe, region, *templates, choice))
        return;
    // The account is looked at again once the dialog has closed, since the earlier check says
    // nothing about changes made while it was open. This also guarantees that credentials can be
    // dereferenced for the launch.
    const auto credentials = credentials_for(region);
    if (!get_default_cloud_conf() || !credentials) {
        notifier.popup_error(QStringLiteral("You must configure a cloud configuration first. Please open "
                                            "settings/preferences to enter your cloud credentials."),
                             {}, {}, {}, true);
        return;
    }
    launch_aws(region, credentials->user_name, credentials->auth, choice.instance_type, choice.instance_template,
               choice.disk_size, choice.name);
}

void CloudAppManager::launch_aws(const RegionPtr &aws_region, const QString &username, const AuthPtr &auth,
                                 const TypePtr &instance_type, const TemplatePtr &instance_template,
                                 std::optional<int> disk_size, const QString &name)
{
    // Repeated here so that a caller which does not come through _on_aws_launch meets the same
    // requirement.
    if (!get_default_cloud_conf()) {
        notifier.popup_error(QStringLiteral("You must configure a cloud configuration first. Please open "
                                            "settings/preferences to enter your cloud credentials."),
                             {}, {}, {}, true);
        return;
    }
    // Nothing starts without a template: no job, no counter, no certificates.
    if (!instance_template) {
        notifier.popup_error(QStringLiteral("Please select a Cloud Worker template to launch a new Cloud Worker."),
                             {}, {}, {}, true);
        return;
    }
    // The configuration is built before the job because both the job and its prepare step need it.
    // The lambda below keeps its own copy of the handle, so it stays usable after this function
    // has returned.
    const auto config = prepare_aws_config(aws_region, auth, username, instance_template, disk_size, name);
    notifier.show_status_bar(QStringLiteral("Starting ") + name);
    const bool wait = _vendor_wait_flag(type_gpu_cores(instance_type));
    // The wait flag stays on the job and is read again in _on_launch_finished, so the launch and
    // the readiness wait that follows act on the same decision.
    auto *job = new LaunchNodeThread(mainframe, aws_region, auth, instance_type, config, username, wait, {},
                                     QStringLiteral("Starting Cloud Worker is successful"),
                                     QStringLiteral("Could not launch Cloud Worker"));
    // The launch files are left to the job instead of being written here. The step has to be set
    // before _start_job, because the job may begin running as soon as it is handed over.
    job->prepare = [config, aws_region, auth, username] {
        prepare_aws_launch_files(*config, aws_region, auth, username);
    };
    _start_job(job, [this](JobThread *finished) { _on_launch_finished(static_cast<LaunchNodeThread *>(finished)); });
    if (name.startsWith(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX))
        increment_latest_node_number();
    // The time estimate and the refresh below go by the template, while the vendor wait above goes
    // by the instance type.
    const bool gpu = template_is_gpu(instance_template);
    notifier.popup_success(QStringLiteral("Starting ") + (gpu ? QStringLiteral("GPU powered ") : QString()) + name +
                           QStringLiteral("!\n\nIt should be ready in around ") +
                           (gpu ? QStringLiteral("3-4 minutes.") : QStringLiteral("1-2 minutes.")));
    // Asks for refreshes without waiting for the launch callback. The last argument is 8 for a GPU
    // template and 4 otherwise, in step with the longer estimate shown to the user.
    refresh_nodes_async(aws_region, 30, gpu ? 8 : 4);
}

// Starts the readiness wait from what the launch returned. A reported success without a node is
// handled like a failure, because there is no instance id to wait for; it is logged and no wait
// begins.
void CloudAppManager::_on_launch_finished(LaunchNodeThread *job)
{
    const RegionPtr region = job->region;
    auto announce = qScopeGuard([&] { on_cloud_nodes_changed(region); });
    notifier.notify_thread_result(job);
    if (job->op_result.success && job->node)
        start_wait_node_until_ready_thread(region, job->node->instance_id, job->cloud_auth, job->username,
                                           job->node->name, std::nullopt, job->wait_until_cloud_provider_ready);
    else
        logger.error(QStringLiteral("Launch was unsuccessful. Error msg : ") + job->op_result.msg);
}

// --- stop, terminate, reset, service restart, replication -----------------------------------------

void CloudAppManager::terminate_node(const NodePtr &node)
{
    // A null node stops a debug build at the assertion; with assertions compiled out, the test
    // below turns the call into a quiet return.
    Q_ASSERT(node);
    if (!node)
        return;
    if (!node_can_be_terminated(node)) {
        alertbox->information(QStringLiteral("Cloud Worker is already terminated."));
        return;
    }
    const QString details = node_kind(node) == NodeKind::LocalContainer
                                ? QString()
                                : QStringLiteral("Name: ") + node->name + QStringLiteral("\nInstance-id: ") +
                                      node->instance_id + QStringLiteral("\n\n");
    // No is the default button because termination loses the data on the worker's local disk.
    // Anything but an explicit Yes leaves the worker alone.
    const auto answer =
        alertbox->question(QStringLiteral("Would you like to continue terminating cloud worker?\n\n") + details +
                               QStringLiteral("Please note that you will lose the data on Cloud Worker's local disk."),
                           {.title = QStringLiteral("Terminating Cloud Worker"), .buttons = MsgBox::Yes | MsgBox::No,
                            .default_button = MsgBox::No});
    if (answer != MsgBox::Yes)
        return;
    const RegionPtr region = node->region;
    // Set after the confirmation, so a cancelled dialog announces nothing. From here on the region
    // is announced on the way out, including when missing credentials cause the throw below.
    auto announce = qScopeGuard([&] { on_cloud_nodes_changed(region); });
    notifier.show_status_bar(QStringLiteral("Terminating ") + node->name);
    const auto credentials = credentials_for(region);
    if (!credentials)
        throw ZLVError(QStringLiteral("The cloud account configuration of ") + region->long_name +
                       QStringLiteral(" has no credentials."));
    auto *job = new TerminateNodeThread(mainframe, region, credentials->auth, node->instance_id,
                                        credentials->user_name, QStringLiteral("user_requested"), {}, {},
                                        QStringLiteral("Could not terminate Cloud Worker"));
    _start_job(job, [this](JobThread *finished) {
        _on_terminate_node_finished(static_cast<TerminateNodeThread *>(finished));
    });
}

// Reads the region twice whatever the result: once now, and once later for a provider that still
// lists the worker shortly after the request. The delay is kept in seconds and multiplied by 1000
// for the timer, so a value of 20 would mean 20000 milliseconds. The lambda captures the region,
// not the job.
void CloudAppManager::_on_terminate_node_finished(TerminateNodeThread *job)
{
    const RegionPtr region = job->region;
    auto announce = qScopeGuard([&] { on_cloud_nodes_changed(region); });
    notifier.notify_thread_result(job);
    refresh_nodes_async(region);
    _after(CHECK_AGAIN_AFTER_TERMINATE_SEC * 1000, [this, region] { refresh_nodes_async(region); });
}

// Stops a worker without terminating it. A question appears just for workers with local SSD
// storage, whose temporary data is likely to be lost; other workers are stopped without asking.
void CloudAppManager::stop_node(const NodePtr &node)
{
    const auto local_ssd = node_local_ssd(node);
    // No value and a value of 0 both mean there is no temporary storage to warn about. A value of
    // 100 produces a question that mentions 100GB.
    if (local_ssd && *local_ssd != 0) {
        const auto answer = alertbox->question(
            QStringLiteral("This Cloud Worker has ") + QString::number(*local_ssd) +
                QStringLiteral("GB SSD temporary storage.\n\nStopping the Cloud Worker will most likely remove all "
                               "data in your temp folders. Your data in default (persistent EBS) drive will not be "
                               "lost.\n\nWould you like to stop this Cloud Worker?"),
            {.title = QStringLiteral("Stopping Cloud Worker with local SSD"), .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::No});
        if (answer != MsgBox::Yes)
            return;
    }
    notifier.show_status_bar(QStringLiteral("Stopping ") + node->name);
    const RegionPtr region = node->region;
    auto announce = qScopeGuard([&] { on_cloud_nodes_changed(region); });
    const auto credentials = credentials_for(region);
    if (!credentials)
        throw ZLVError(QStringLiteral("The cloud account configuration of ") + region->long_name +
                       QStringLiteral(" has no credentials."));
    // Cleared after the credentials check, so a stop that cannot even be attempted leaves the flag
    // as it was. The guard above announces the new state when the function returns.
    node->ready = false;
    auto *job = new StopNodeThread(mainframe, region, credentials->auth, node->instance_id, credentials->user_name, {},
                                   {}, QStringLiteral("Could not stop Cloud Worker"));
    _start_job(job, [this](JobThread *finished) { _on_stop_node_finished(static_cast<StopNodeThread *>(finished)); });
}

// Reports and announces the result before the list is read again, so the message does not have to
// wait for the provider's answer.
void CloudAppManager::_on_stop_node_finished(StopNodeThread *job)
{
    const RegionPtr region = job->region;
    notifier.notify_thread_result(job);
    on_cloud_nodes_changed(region);
    // The list still holds the worker as it was before the stop: read it now, and once more
    // later for a provider that takes its time.
    refresh_nodes_async(region);
    _after(CHECK_AGAIN_AFTER_TERMINATE_SEC * 1000, [this, region] { refresh_nodes_async(region); });
}

// Ends the processes that this session started on a worker and leaves the worker itself running.
// It explains to the user why a reset is impossible, whereas _clean_up_workers_for_a_node makes
// the same two tests silently.
void CloudAppManager::reset_node(const NodePtr &node)
{
    if (!node->ready) {
        alertbox->information(
            QStringLiteral("Cloud Worker is not in ready state. Please wait until it is ready or reboot instead"));
        return;
    }
    // The ids cover the current session's processes, so with none recorded there is nothing to
    // kill. Rebooting is suggested as an alternative except for Kubernetes workers.
    if (node_worker_ids(node).isEmpty()) {
        alertbox->information(QStringLiteral("Your Cloud Worker does not have any active processes from your current "
                                             "session. Please consider using a new Cloud Worker") +
                              (node_is_k8s(node) ? QStringLiteral(".") : QStringLiteral(", or rebooting.")));
        return;
    }
    const auto answer = alertbox->question(
        QStringLiteral("Resetting a Cloud Worker will terminate its active processes of your current session and "
                       "free up memory.\n\nWould you like to continue resetting?"),
        {.title = QStringLiteral("Reset?"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::Yes});
    if (answer != MsgBox::Yes)
        return;
    _clean_up_workers_for_a_node(node);
}

// Does the killing for a single reset and for the sweep over all regions. Problems go to the log
// and not to a message box, and no exception leaves the function, so one unreachable worker cannot
// end the sweep before the remaining ones have had their turn.
void CloudAppManager::_clean_up_workers_for_a_node(const NodePtr &node)
{
    if (!node || !node->ready)
        return;
    const QStringList worker_ids = node_worker_ids(node);
    if (worker_ids.isEmpty())
        return;
    // Built before the try block so that an unsuccessful result and an exception can be logged
    // with the same text.
    const QString failure = QStringLiteral("Could not kill processes of ") + node->name + QStringLiteral(" in ") +
                            node->region->name + QStringLiteral(".");
    try {
        logger.debug(QStringLiteral("Quitting ") + QString::number(worker_ids.size()) +
                     QStringLiteral(" processes of ") + node->name + QStringLiteral(" in region ") +
                     node->region->long_name);
        // A result without success is logged as information. An exception goes to the handler
        // below, which also writes an error entry.
        if (!kill_workers(node, worker_ids).success)
            logger.info(failure);
    } catch (...) {
        logger.info(failure + QStringLiteral(" ") + QStringLiteral("(see the error that follows)"));
        logger.error(failure, true);
    }
}

// Visits the nodes of the kept lists one after another. Nodes that are not ready or have no
// recorded processes are skipped by the called function.
void CloudAppManager::clean_up_workers_for_all_regions()
{
    for (const RegionPtr &region : get_region_list())
        for (const NodePtr &node : get_node_list(region))
            _clean_up_workers_for_a_node(node);
}

// Restarts the service on the worker, not the machine. restart_node_svc is called directly instead
// of through a job, so its result is at hand on the next line and decides between a readiness wait
// and an error popup.
void CloudAppManager::restart_ami_service(const NodePtr &node)
{
    auto announce = qScopeGuard([&] { on_cloud_nodes_changed(node->region); });
    notifier.show_status_bar(QStringLiteral("Resetting Cloud Worker service .."));
    node->ready = false;
    const OPResult result = restart_node_svc(node, QStringLiteral("Service restart requested by the user"));
    if (result.success) {
        const auto credentials = credentials_for(node->region);
        // Missing credentials do not prevent the wait here, unlike a start or stop: it begins with
        // a null authentication and an empty user name. The initial wait is 0.
        start_wait_node_until_ready_thread(node->region, node->instance_id, credentials ? credentials->auth : nullptr,
                                           credentials ? credentials->user_name : QString(), node->name, 0);
    } else {
        notifier.popup_error(QStringLiteral("Could not reset Cloud Worker service"), result.details);
    }
}

// Hands both workers to a job; the outcome is shown by _on_replicate_node_finished. No region is
// announced or refreshed on this route.
void CloudAppManager::replicate_node(const NodePtr &source_node, const NodePtr &target_node)
{
    notifier.show_status_bar(QStringLiteral("Replicating ..."));
    auto *job = new ReplicateNodeThread(mainframe, source_node, target_node);
    _start_job(job, [this](JobThread *finished) {
        _on_replicate_node_finished(static_cast<ReplicateNodeThread *>(finished));
    });
}

// Distinguishes three outcomes: success, a run that collected individual messages, and a failure
// described by one message with details.
void CloudAppManager::_on_replicate_node_finished(ReplicateNodeThread *job)
{
    const OPResult &result = job->op_result;
    // The collected messages are shown one per line. In the last case trimming removes the
    // separator when one part is empty: an empty message with the details "disk full" is shown as
    // just "disk full".
    if (result.success)
        alertbox->information(QStringLiteral("Replicating Cloud Worker finished successfully"));
    else if (!result.msgs.isEmpty())
        alertbox->error(QStringLiteral("Replication finished with errors. Check the details..."),
                        {.details = result.msgs.join(QLatin1Char('\n'))});
    else
        alertbox->error(QStringLiteral("Replication unsuccessful."),
                        {.details = (result.msg + QStringLiteral("\n") + result.details).trimmed()});
}

// --- web services, terminal, logs ---------------------------------------------------------------

void CloudAppManager::notebook_node(const NodePtr &node)
{
    // The first argument selects the service and the others give the worker and the texts to show.
    // ssh_node uses this function too, for workers whose terminal is reached through Jupyter.
    signal_registry.on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), node, node->name + QStringLiteral(" notebook"), {},
                                     QStringLiteral("jupyter notebook on ") + node->name);
}

void CloudAppManager::mlflow_node(const NodePtr &node)
{
    signal_registry.on_open_ext_svc_web_page(QStringLiteral("mlflow"), node, node->name + QStringLiteral(" MLflow"), {},
                                     QStringLiteral("MLflow UI on ") + node->name);
}

void CloudAppManager::airflow_node(const NodePtr &node)
{
    signal_registry.on_open_ext_svc_web_page(QStringLiteral("airflow"), node, node->name + QStringLiteral(" Airflow"), {},
                                     QStringLiteral("Airflow UI on ") + node->name);
}

// Terminal programs to try on Linux, in order, each with the arguments that come before the
// command it runs: the desktop's own first.
static QList<std::pair<QString, QStringList>> linux_terminals()
{
    const QStringList dash_e{QStringLiteral("-e")};
    QList<std::pair<QString, QStringList>> terminals{{QStringLiteral("gnome-terminal"), {QStringLiteral("--")}}};
    // A variable that is unset or holds nothing but spaces adds no entry. The value is later
    // looked up whole as one program name, so it has no room for extra arguments.
    const QString chosen = qEnvironmentVariable("TERMINAL").trimmed();
    if (!chosen.isEmpty())
        terminals.append({chosen, dash_e});
    terminals.append({QStringLiteral("x-terminal-emulator"), dash_e});
    terminals.append({QStringLiteral("konsole"), dash_e});
    // Its -e takes one string; -x takes the rest of the line as the command.
    terminals.append({QStringLiteral("xfce4-terminal"), {QStringLiteral("-x")}});
    terminals.append({QStringLiteral("xterm"), dash_e});
    return terminals;
}

// Opens a shell on a worker in one of two ways. Workers of kind Other get the notebook page, whose
// launcher offers a terminal; for the remaining kinds a connection script is saved and run in a
// terminal program of the host system.
void CloudAppManager::ssh_node(const NodePtr &node)
{
    const NodeKind kind = node_kind(node);
    if (kind == NodeKind::Other) {
        if (!node->ready) {
            alertbox->information(QStringLiteral("Please select a running Cloud Worker to use ssh connection"));
            return;
        }
        notebook_node(node);
        // The reminder is shown until the user ticks the extra question, which turns the setting
        // off for later calls.
        if (appsettings.confirmation_settings__remind_how_k8s_terminal_works()) {
            alertbox->information(QStringLiteral("Please open the terminal using the Jupyter Launcher.\n\nThe terminal "
                                                 "button is located at lower left."),
                                  {.additional_question = QStringLiteral("Do not remind again")});
            if (alertbox->additional_question_reply())
                appsettings.confirmation_settings__remind_how_k8s_terminal_works(false);
        }
        return;
    }
    const QString script = save_ssh_connection_file(node, kind == NodeKind::LocalContainer);
    // Programs with argument lists: the script's path never passes through a shell's parsing.
    switch (host_os) {
    case HostOS::Windows:
        // The start command takes a quoted first argument as the window title, and the argument
        // placed before the second cmd fills that position. With /k the new window stays open
        // after the script has ended.
        run_program(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), QStringLiteral("start"), QString(),
                                                QStringLiteral("cmd"), QStringLiteral("/k"), script});
        break;
    case HostOS::Mac:
        // Adds the owner's execute permission and keeps the ones already set. Terminal runs the
        // file it is given, which needs that permission.
        QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
        run_program(QStringLiteral("open"), {QStringLiteral("-a"), QStringLiteral("Terminal"), script});
        break;
    case HostOS::Linux: {
        // The command below runs the script itself as "$0", so the file must be executable. After
        // bash -c and its command string, the next argument becomes $0; the quotes keep a path
        // with spaces in one piece.
        QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
        // The script runs first, then an interactive shell keeps the window open.
        const QStringList command{QStringLiteral("bash"), QStringLiteral("-c"), QStringLiteral("\"$0\"; exec bash"),
                                  script};
        bool started = false;
        // Tries the programs in order until one starts. A program that is not installed and one
        // that fails to start are both passed over. If konsole is the first to work, the line it
        // runs is konsole -e bash -c, followed by the command string and the script path.
        for (const auto &[program, leading] : linux_terminals()) {
            const QString found = QStandardPaths::findExecutable(program);
            if (!found.isEmpty() && run_program(found, leading + command)) {
                started = true;
                break;
            }
        }
        // Gives the path of the saved script so that the user can still run it by hand, then
        // returns before the status text about an opening terminal is set.
        if (!started) {
            notifier.show_status_bar(QStringLiteral("No terminal program could be started"));
            alertbox->warning(QStringLiteral("No terminal program could be started.\n\nInstall one (for example "
                                             "xterm) or name yours in the TERMINAL environment variable. The "
                                             "Cloud Worker's shell script is:\n") +
                              script);
            return;
        }
        break;
    }
    case HostOS::Other:
        throw ZLVError(QStringLiteral("Don't know how to open ssh terminal for your OS"));
    }
    notifier.show_status_bar(QStringLiteral("Opening terminal for Cloud Worker ") + node->name);
}

// Loads the logs of one worker at a time. A request made while the previous thread is running is
// refused with a message and is not queued.
void CloudAppManager::get_node_logs(const NodePtr &node)
{
    if (node_logs_thread && node_logs_thread->isRunning()) {
        alertbox->information(QStringLiteral("Already loading Cloud Worker logs, please retry again soon."));
        return;
    }
    notifier.show_status_bar(QStringLiteral("Loading logs of ") + node->name);
    auto *job = new NodeLogsThread(mainframe, node, [this] { _on_node_log_finished(); }, {},
                                   QStringLiteral("Could not complete loading Cloud Worker logs"));
    // Stored before start(), because the callback receives no argument and finds its job through
    // this member. This job is started directly and not through _start_job, so its cleanup is done
    // in _on_node_log_finished.
    node_logs_thread = job;
    job->start();
}

// Receives the finished log job, shows the text and saves it if the viewer asks for that. The job
// is fetched back from node_logs_thread.
void CloudAppManager::_on_node_log_finished()
{
    auto *job = qobject_cast<NodeLogsThread *>(node_logs_thread.data());
    // Releases the job on each way out, including the early returns below and exceptions.
    // deleteLater postpones the destruction to the event loop, so the object is not destroyed
    // while its own completion is still being handled, and job->node_logs can be read until this
    // function ends.
    auto clear = qScopeGuard([this, job] {
        node_logs_thread = nullptr;
        if (job)
            job->deleteLater();
    });
    notifier.notify_thread_result(job);
    if (!job) {
        logger.error(QStringLiteral("no node_logs_thread"));
        return;
    }
    notifier.show_status_bar(QStringLiteral("Completed loading Cloud Worker logs"));
    // A job that delivered no log text is shown as an empty log. Saving goes ahead when a viewer
    // is installed and returns true; otherwise the function ends here.
    const QString text = job->node_logs.value_or(QString());
    if (!log_viewer || !log_viewer(mainframe, text, QStringLiteral("Cloud Worker Log")))
        return;
    const QString path = ModalSeam::get_save_file_name(nullptr, QStringLiteral("Save Cloud Worker Log"), {},
                                                       QStringLiteral("Log File (*.log)"));
    if (path.isEmpty())
        return;
    // Written whole under a temporary name and renamed into place.
    CheckedSaveFile file(path);
    QString native = text;
#ifdef Q_OS_WIN
    // The conversion is done by hand because the file is opened without Qt's text mode, which
    // would otherwise translate line ends. On Windows "a\nb" is written as "a\r\nb"; the text
    // shown in the viewer is not changed.
    native.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
#endif
    // The tests run from left to right and stop at the first failure, so commit is reached after a
    // successful write and the target file is not replaced by a partial one.
    if (!file.open(QIODevice::WriteOnly) || file.write(native.toUtf8()) < 0 || !file.commit()) {
        alertbox->error(QStringLiteral("Could not save Cloud Worker log to ") + path,
                        {.details = file.errorString(), .user_error = true});
        return;
    }
    // Opening the file is an extra on top of saving it. An exception is swallowed because the log
    // is already on disk by now, and the message about where it was saved should still appear.
    try {
        OSHelper::open_file(path);
    } catch (...) {
    }
    alertbox->information(QStringLiteral("Cloud Worker log saved to ") + path + QStringLiteral("\n\nOpening file."));
}
