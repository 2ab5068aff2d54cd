#include "api_manager.h"

#include "zelvorantcore/base/core_conf.h"

APIManager::APIManager() : logger(log_manager_glbl().get_logger()) {}

OPResult APIManager::not_enough_memory(const QString &request_type)
{
    const bool sample = request_type == GetDFRequest::type();
    return OPResult::fail(sample ? QStringLiteral("There is not enough memory on this computer for so many rows.")
                                 : QStringLiteral("There is not enough memory on this computer for the Cloud "
                                                  "Worker's answer."),
                          sample ? QStringLiteral("A smaller sample fits: Top or Random with fewer rows. Steps on the "
                                                  "Cloud Worker still run over all the data.")
                                 : QString(),
                          NO_MEMORY_ERROR_CODE);
}

void APIManager::_exchange(const APIRequest &request, const WebsClientPtr &webs_client, APIResponse &response)
{
    const QString type = request.request_type();
    if (!webs_client || !webs_client->node) {
        response.op_result = OPResult::fail(QStringLiteral("This worksheet is not connected to a Cloud Worker."),
                                            {}, WEBS_ERROR_CODE);
        return;
    }
    const std::shared_ptr<APITransport> channel = transport();
    if (!channel) {
        response.op_result = OPResult::fail(
            QStringLiteral("There is no connection to the Cloud Worker \"%1\".").arg(webs_client->node->name), {},
            WEBS_ERROR_CODE);
        return;
    }
    APITransport::Answer answer;
    try {
        answer = channel->exchange_with_data(*webs_client, request.to_json(), request.data());
    } catch (const std::bad_alloc &) {
        logger.warning(QStringLiteral("The answer to request %1 does not fit in memory").arg(type));
        response.op_result = not_enough_memory(type);
        return;
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Request %1 to Cloud Worker %2 failed").arg(type, webs_client->node->name), true);
        response.op_result = OPResult::from_exception(
            QStringLiteral("Could not communicate with the Cloud Worker \"%1\".").arg(webs_client->node->name), true);
        response.op_result.error_code = WEBS_ERROR_CODE;
        return;
    }
    try {
        response.read_json(answer.json);
        if (!answer.binary.isEmpty())
            response.read_data(std::exchange(answer.binary, {}));
    } catch (const std::bad_alloc &) {
        logger.warning(QStringLiteral("The answer to request %1 does not fit in memory").arg(type));
        response.op_result = not_enough_memory(type);
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Answer to request %1 could not be read").arg(type), true);
        response.op_result = OPResult::from_exception(
            QStringLiteral("The Cloud Worker's answer to the request could not be read."), true);
    }
}

OPResult APIManager::get_op_result(const APIRequest &request, const WebsClientPtr &webs_client)
{
    OPResultResponse response;
    _exchange(request, webs_client, response);
    return response.op_result;
}

std::pair<DataFrame::Ptr, OPResult> APIManager::get_df(const GetDFRequest &request, const WebsClientPtr &webs_client)
{
    const auto response = get_response(request, webs_client);
    return {response->op_result.success ? response->df : DataFrame::Ptr(), response->op_result};
}

OPResult APIManager::kill_worker(const std::shared_ptr<CloudNode> &node, const QString &worker_id,
                                 const QString &worker_uuid)
{
    KillWorkerRequest request;
    request.worker_id = worker_id;
    request.worker_uuid = worker_uuid;
    return get_op_result(request, std::make_shared<WebsClient>(node, worker_id));
}

bool APIManager::is_webs_error(const OPResult &op_result)
{
    return !op_result.success && op_result.error_code == WEBS_ERROR_CODE;
}

void APIManager::set_transport(std::shared_ptr<APITransport> transport)
{
    _transport.store(std::move(transport));
}

std::shared_ptr<APITransport> APIManager::transport() const
{
    return _transport.load();
}

APIManager &api_manager_glbl()
{
    static APIManager instance;
    return instance;
}
