#pragma once

// Cloud account configurations and Kubernetes service logins, as the user stored them. Both
// live in "cloud.json" in the configuration folder, readable by the user only, written to a
// temporary file and renamed; their secrets (secret keys, refresh tokens) are kept in the
// desktop's keyring where one answers, and never logged.

#include "api_k8s.h"
#include "cloud_def.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>

// One cloud account configuration: an AWS region and the credentials that reach it.
class CloudConf
{
public:
    QString uuid;
    QString name;
    CloudRegionPtr cloud_region;
    CloudAuthPtr cloud_auth;
    QString user_name;
    QString instance_profile_name;
    bool is_default = false;

    // Built from a stored map; the region is null when the map names none.
    static std::shared_ptr<CloudConf> from_conf_dict(const QVariantMap &conf_dict);
    QVariantMap to_conf_dict() const;
};
using CloudConfPtr = std::shared_ptr<CloudConf>;

// The stored lists. Thread-safe; a write that fails leaves the file as it was and says why.
class CloudStore
{
public:
    static QList<QVariantMap> cloud_config_list();
    static OPResult set_cloud_config_list(const QList<QVariantMap> &list);
    static QList<K8sConfigPtr> k8s_config_list();
    static OPResult set_k8s_config_list(const QList<K8sConfigPtr> &list);
    static QString file_path();
};

class CloudConfManager
{
public:
    QList<CloudConfPtr> get_cloud_config_list() const;
    // The configuration marked default, else the first one; null when there is none.
    CloudConfPtr get_default_cloud_conf() const;
    // Adds the configuration or replaces the one with its uuid; as_default unmarks the others.
    OPResult save_cloud_config(const CloudConf &conf, bool as_default);
    OPResult delete_cloud_config(const CloudConf &conf);
    // A configuration from a local AWS credential profile (~/.aws/credentials and ~/.aws/config);
    // throws ZLVError when the profile does not exist or has no key pair.
    CloudConfPtr from_profile(const QString &profile_name) const;
    // The profile names in the local AWS credential file, in file order.
    QStringList list_profiles() const;
};
