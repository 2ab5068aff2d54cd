#pragma once

// Sends worksheet requests to Cloud Workers and reads their answers. The exchange itself goes
// through an APITransport (the websocket connection in the application, a scripted stand-in in
// tests); the manager turns every outcome, a failed exchange included, into the answer's
// OPResult, so callers never see an exception from a request.

#include "api_def.h"
#include "zelvorantcore/cloud/cloud_node.h"

#include <QJsonObject>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

class Logger;

// One request/answer exchange with a Cloud Worker. Called from jobs on their own threads, several
// at a time.
class APITransport
{
public:
    virtual ~APITransport() = default;
    // Sends `request` (its wire form) to the worker process behind `webs_client` and returns the
    // answer's wire form. Throws ZLVError when the exchange fails (no connection, lost
    // connection, time-out).
    virtual QJsonObject exchange(const WebsClient &webs_client, const QJsonObject &request) = 0;

    // The exchange with bulk data beside the JSON both ways (a sample's Parquet bytes, a file's
    // chunk), for transports that carry it; the default sends none and receives none.
    struct Answer
    {
        QJsonObject json;
        QByteArray binary;
    };
    virtual Answer exchange_with_data(const WebsClient &webs_client, const QJsonObject &request,
                                      const QByteArray & /*data*/ = {})
    {
        return {exchange(webs_client, request), {}};
    }
};

class APIManager
{
public:
    // error_code of a failure whose request did not get through (connection problems).
    static constexpr int WEBS_ERROR_CODE = 1001;
    // error_code of a failure because this computer had no memory for the answer.
    static constexpr int NO_MEMORY_ERROR_CODE = 1002;

    APIManager();
    APIManager(const APIManager &) = delete;
    APIManager &operator=(const APIManager &) = delete;

    // The answer to a request, typed by the request (GetWSStateRequest gives a
    // GetWSStateResponse); its op_result is the outcome. Never null, never throws.
    template <typename Request>
    std::shared_ptr<typename Request::Response> get_response(const Request &request,
                                                             const WebsClientPtr &webs_client)
    {
        auto response = std::make_shared<typename Request::Response>();
        _exchange(request, webs_client, *response);
        return response;
    }

    // The outcome of a request whose answer carries nothing else.
    OPResult get_op_result(const APIRequest &request, const WebsClientPtr &webs_client);
    // A sample of the worker's data, then the outcome; the frame is null unless the worker sent one.
    std::pair<DataFrame::Ptr, OPResult> get_df(const GetDFRequest &request, const WebsClientPtr &webs_client);
    // Asks a Cloud Worker to stop one of its worker processes.
    OPResult kill_worker(const std::shared_ptr<CloudNode> &node, const QString &worker_id, const QString &worker_uuid);

    // True for a failure whose request did not reach the worker.
    static bool is_webs_error(const OPResult &op_result);
    // The failure of a request whose answer did not fit in this computer's memory (a sample:
    // the rows asked for, with the way to fewer of them).
    static OPResult not_enough_memory(const QString &request_type);

    // Where a worker's sample goes once it has arrived: turned into the client's frame, taken
    // into the worksheet, shown on its page's grid.
    enum class SampleStage { DECODED, TAKEN, SHOWN };
    // Called with the frame at each stage, on the thread doing it. Unset in the application; a
    // test sets it to throw std::bad_alloc there, as memory running out at that stage would.
    static inline std::function<void(SampleStage, const DataFrame::Ptr &)> sample_stage_check;

    // --- Cloud Worker lifecycle (api_manager_cloud.cpp) ---------------------------------------
    // Each call goes to the region's provider (cloud_provider.h): the built-in engine for this
    // computer's workers, the installed provider for AWS and Kubernetes. They block: call them
    // from jobs.

    // The cloud manager that keeps the worker lists (cloud_manager_glbl()).
    CloudManager &cloud_manager = cloud_manager_glbl();

    // Starts, or with reboot restarts, a worker. Throws ZLVError when it cannot.
    void start_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                    bool wait_until_cloud_provider_ready = false, bool reboot = false);
    // Stops a worker. Throws ZLVError when it cannot.
    void stop_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id);
    // Terminates a worker (a local one loses its folder). Never throws.
    OPResult terminate_node(const CloudRegionPtr &region, const CloudAuthPtr &auth, const QString &instance_id,
                            const std::optional<QString> &stop_reason = {});

    struct NodeLogs
    {
        QString core_log;
        QString audit_log;
        OPResult op_result;
    };
    // The worker's logs; a failure is the outcome. Never throws.
    NodeLogs view_logs(const CloudNodePtr &node, int worker_id = 0);
    // Copies the source worker's files onto the target; a failure is the outcome. Never throws.
    std::optional<OPResult> replicate_node(const CloudNodePtr &source_node, const CloudNodePtr &target_node);
    // Restarts a worker's services (the reason goes to the log). Never throws.
    OPResult restart_node_svc(const CloudNodePtr &node, const QString &reason = {});
    // Ends the given worker processes of a worker (KILL_WORKER for each). The outcome is the
    // first failure, or a success. Never throws.
    OPResult kill_workers(const CloudNodePtr &node, const QStringList &worker_id_list);

    // Launches an AWS worker: the new worker (null on a failure), then the outcome. Never throws.
    std::pair<CloudNodePtr, OPResult> launch_node(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                  const CloudInstanceTypeDefPtr &instance_type_def,
                                                  const CloudInstanceConfigPtr &instance_config,
                                                  const QString &username, bool wait_until_cloud_provider_ready);
    // Launches a container worker (Kubernetes service or this computer). Never throws.
    std::pair<CloudNodePtr, OPResult> launch_node(const CloudRegionPtr &region,
                                                  const CloudInstanceTypeDefPtr &instance_type_def,
                                                  const CloudInstanceConfigPtr &instance_config);
    // Waits, after initial_wait_secs, until the worker is ready: true when it got ready, false
    // when it is gone or did not get ready in time. Throws ZLVError when its region cannot be
    // asked.
    bool wait_until_node_to_be_ready(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                     const QString &instance_id, const QString &username,
                                     std::optional<int> initial_wait_secs,
                                     bool wait_until_cloud_provider_ready);
    // How often and how long the wait asks (seconds); tests shorten them.
    static inline std::atomic<int> wait_poll_secs{5};
    static inline std::atomic<int> wait_timeout_secs{900};

    // Replaces the transport; null leaves the manager without one (every request then fails as
    // not connected). Safe while requests run: they finish on the transport they started with.
    void set_transport(std::shared_ptr<APITransport> transport);
    std::shared_ptr<APITransport> transport() const;

private:
    void _exchange(const APIRequest &request, const WebsClientPtr &webs_client, APIResponse &response);

    Logger &logger;
    std::atomic<std::shared_ptr<APITransport>> _transport;
};

APIManager &api_manager_glbl();
