#pragma once

#include "zelvorantcore/base/core_def.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class CloudRegion;

// A login to a Kubernetes-based service. The refresh token is a secret: it is stored in the
// user's cloud file (readable by the user only) and never logged or shown.
class K8sConfig
{
public:
    QString host_url;
    QString email;
    QString refresh_token;
    QString cluster_name;
    QString region_name;

    // Identifies the login: the service address and the e-mail.
    QString hash_key() const { return host_url + QLatin1Char('|') + email; }
    bool operator==(const K8sConfig &other) const { return hash_key() == other.hash_key(); }

    QJsonObject to_json() const;
    static std::shared_ptr<K8sConfig> from_json(const QJsonObject &json);
};
using K8sConfigPtr = std::shared_ptr<K8sConfig>;

// What the service says about the cluster behind a login.
struct K8sClusterDefinition
{
    QString name;
    QString region_name;
};

// The tokens a console client uses; after a call it holds the refresh token the service handed
// out last.
class K8sTokenManager
{
public:
    QString refresh_token;
};

// The console of a Kubernetes service region. Its calls block; run them in a job.
class K8sConsoleClient
{
public:
    explicit K8sConsoleClient(const std::shared_ptr<CloudRegion> &region);

    // The cluster definition, then the outcome; no definition on a failure. Afterwards
    // k8s_token_manager holds the refresh token to keep. Never throws.
    std::pair<std::optional<K8sClusterDefinition>, OPResult> get_cluster_definition();
    // Code for a plain-language request ("python" or "sql"), then the outcome; never throws.
    std::pair<QString, OPResult> gpt_get_code(const QString &user_query, const QString &code_language, const QString &sample_data);

    K8sTokenManager k8s_token_manager;

private:
    std::shared_ptr<CloudRegion> _region;
    K8sConfigPtr _k8s_config; // a copy of the region's login, for the call
};
