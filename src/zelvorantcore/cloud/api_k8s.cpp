#include "api_k8s.h"

#include "cloud_def.h"
#include "cloud_provider.h"

QJsonObject K8sConfig::to_json() const
{
    return {{QStringLiteral("host_url"), host_url},
            {QStringLiteral("email"), email},
            {QStringLiteral("refresh_token"), refresh_token},
            {QStringLiteral("cluster_name"), cluster_name},
            {QStringLiteral("region_name"), region_name}};
}

std::shared_ptr<K8sConfig> K8sConfig::from_json(const QJsonObject &json)
{
    auto config = std::make_shared<K8sConfig>();
    config->host_url = json.value(QStringLiteral("host_url")).toString();
    config->email = json.value(QStringLiteral("email")).toString();
    config->refresh_token = json.value(QStringLiteral("refresh_token")).toString();
    config->cluster_name = json.value(QStringLiteral("cluster_name")).toString();
    config->region_name = json.value(QStringLiteral("region_name")).toString();
    return config;
}

K8sConsoleClient::K8sConsoleClient(const std::shared_ptr<CloudRegion> &region) : _region(region)
{
    if (const auto k8s_region = std::dynamic_pointer_cast<K8sRegion>(region); k8s_region && k8s_region->k8s_config) {
        _k8s_config = std::make_shared<K8sConfig>(*k8s_region->k8s_config);
        k8s_token_manager.refresh_token = _k8s_config->refresh_token;
    }
}

std::pair<std::optional<K8sClusterDefinition>, OPResult> K8sConsoleClient::get_cluster_definition()
{
    if (!_k8s_config)
        return {std::nullopt, OPResult::fail(QStringLiteral("This region is not a Kubernetes service region."))};
    try {
        const CloudProvider::ClusterAnswer answer = cloud_provider_for(_region)->get_cluster_definition(*_k8s_config);
        if (!answer.refresh_token.isEmpty())
            k8s_token_manager.refresh_token = answer.refresh_token;
        return {answer.definition, OPResult::ok()};
    } catch (const std::exception &) {
        return {std::nullopt, OPResult::from_exception()};
    }
}
