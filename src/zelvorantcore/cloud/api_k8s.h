#pragma once

#include "zelvorantcore/base/core_def.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class CloudRegion;

// A login to a Kubernetes-based service. The refresh token is a secret: it is kept in the
// desktop's keyring (or, where none answers, in the user's cloud file, readable by the user
// only) and never logged or shown.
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

    // The password the user asked to keep with the login. Its settings entry keeps it in the
    // keyring alone: an entry written where no keyring answers leaves it out. Never logged.
    void set_password(const QString &password) { _password = password; }
    const QString &password() const { return _password; }

    QJsonObject to_json() const;
    static std::shared_ptr<K8sConfig> from_json(const QJsonObject &json);

private:
    QString _password;
};
using K8sConfigPtr = std::shared_ptr<K8sConfig>;

// What the service says about the cluster behind a login.
struct K8sClusterDefinition
{
    QString name;
    QString region_name;
};

// The error_code of a refused login, as CloudManager::UNAUTHORIZED_ERROR_CODE.
inline constexpr int K8S_REFUSED_LOGIN = 401;

// A failure the service answered, with its HTTP status; results made from it carry the status
// as error_code (k8s_failure_of_current_exception).
class K8sServiceError : public ZLVError
{
public:
    K8sServiceError(const QString &message, int status_) : ZLVError(message), status(status_) {}
    int status;
};

// A login the service refused (wrong password, expired or revoked token): error_code
// K8S_REFUSED_LOGIN, so callers can ask the user to log in again.
class K8sRefusedError : public K8sServiceError
{
public:
    explicit K8sRefusedError(const QString &message) : K8sServiceError(message, K8S_REFUSED_LOGIN) {}
};

// A failure result of the exception being handled (OPResult::from_exception), whose error_code
// is the service's HTTP status when the service answered (K8S_REFUSED_LOGIN: log in again).
OPResult k8s_failure_of_current_exception(const QString &msg = {}, bool exc_msg_in_details_only = false);

// "http://" for a loopback host (localhost, 127.0.0.0/8, [::1], with or without a port), kept
// as given with an http or https scheme, "https://" in front of anything else.
QString k8s_service_address(const QString &host_url);

// How long one exchange with the service may stay silent before it counts as unreachable.
int k8s_request_timeout_msec();
// Tests shorten it; 0 or less restores the default (30 s).
void set_k8s_request_timeout_msec(int msec);

// The tokens the service handed out for one login.
struct K8sAuthToken
{
    QString access_token;
    QString refresh_token;
};

// The tokens of one login to the service at host_url. Calls block; run them in a job. Every
// failure is a ZLVError: K8sRefusedError when the service refused, "The Kubernetes service
// cannot be reached from this computer." when it did not answer.
class K8sTokenManager
{
public:
    K8sTokenManager() = default;
    K8sTokenManager(const QString &host_url, const QString &email, const QString &password = {});

    // A new login with e-mail and password; keeps and returns the tokens.
    K8sAuthToken login_with_credentials();
    // New tokens for the refresh token held now (the service hands out a new refresh token).
    K8sAuthToken renew();

    QString host_url;
    QString email;
    QString access_token;
    // After a call, the refresh token the service handed out last: the one to keep.
    QString refresh_token;

private:
    QString _password; // only for login_with_credentials; never logged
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
    // The two calls below never throw. A failure the service answered carries its HTTP status in
    // error_code; one it did not answer (or a client-side failure) carries 0, and
    // K8S_REFUSED_LOGIN when the login was refused.

    // Changes the password of the logged-in account.
    OPResult change_password(const QString &email, const QString &old_password, const QString &new_password);
    // Without a code and a new password the service mails a reset code to `email`; with both it
    // sets the new password. Needs no login.
    OPResult reset_password(const QString &email, const std::optional<QString> &temp_code = std::nullopt,
                            const std::optional<QString> &new_password = std::nullopt);

    // The cluster behind the login of `tokens`, renewing them as needed. Throws ZLVError
    // (K8sRefusedError when the service refused the login).
    static K8sClusterDefinition fetch_cluster_definition(K8sTokenManager &tokens);

    K8sTokenManager k8s_token_manager;

private:
    std::shared_ptr<CloudRegion> _region;
    K8sConfigPtr _k8s_config; // a copy of the region's login, for the call
};
