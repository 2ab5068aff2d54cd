/*
 * Builds in-memory records whose fields derive from the caller's arguments, so a test can predict
 * them and tell two records apart. aws_conf returns an account's settings as a map, while the
 * other builders return shared objects that a test can change further.
 */
#pragma once

// Records for the Cloud Worker manager's tests: cloud account configurations, service logins
// and workers.

#include "cloud/workerfleet.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/cloud_node.h"

#include <QVariantMap>

// The access key of an AWS login, "-" for none.
inline QString access_key_of(const CloudAuthPtr &auth)
{
    // The cast gives null for another kind of login and for a null pointer, and both become "-".
    // An AWS login with an empty key gives an empty text.
    const auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(auth);
    return aws ? aws->access_key : QStringLiteral("-");
}

inline QVariantMap aws_conf(const QString &region, const QString &access_key, bool is_default = false)
{
    return {{QStringLiteral("uuid"), QStringLiteral("conf-") + region + access_key},
            {QStringLiteral("name"), QStringLiteral("account ") + access_key},
            {QStringLiteral("region"), region},
            {QStringLiteral("access_key"), access_key},
            {QStringLiteral("secret_key"), access_key.isEmpty() ? QString() : QStringLiteral("secret")},
            {QStringLiteral("user_name"), QStringLiteral("user-") + access_key},
            {QStringLiteral("is_default"), is_default}};
}

inline K8sConfigPtr k8s_login(const QString &host_url, const QString &email)
{
    auto config = std::make_shared<K8sConfig>();
    config->host_url = host_url;
    config->email = email;
    config->refresh_token = QStringLiteral("token-") + email;
    return config;
}

template <typename Node = AWSCloudNode>
std::shared_ptr<Node> make_node(const CloudRegionPtr &region, const QString &instance_id, bool ready = true,
                                const QString &name = {})
{
    auto node = std::make_shared<Node>();
    node->instance_id = instance_id;
    node->uuid = instance_id;
    node->name = name.isEmpty() ? QStringLiteral("W ") + instance_id : name;
    // State and flag are set together: RUNNING and ready, or STOPPED and not ready.
    node->state = ready ? CloudNode::RUNNING : CloudNode::STOPPED;
    node->ready = ready;
    node->region = region;
    return node;
}
