#pragma once

// The account side of AWS: who a login belongs to, and a new minimum-privileged user with its
// own access key. Every call goes through the installed backend; the application installs none,
// and the default answers each call with "AWS cannot be reached from this computer."; tests
// install a scripted one. Calls block and run on jobs' threads: backends must be thread-safe.

#include "cloud_def.h"
#include "zelvorantcore/base/core_def.h"

#include <QString>

#include <memory>
#include <utility>

class CloudAuth;
using CloudAuthPtr = std::shared_ptr<CloudAuth>;

// Error codes of the user manager's answers.
struct CloudUserErrorCode
{
    // The login may not read or change users.
    static constexpr int ACCESS_DENIED = 403;
};

// A cloud user as the account reports it.
struct CloudUserInfo
{
    QString account_id;
    QString username;
    QString arn;
    // For logs; holds no secret.
    QString to_string() const;
};

class UserManagerBackend
{
public:
    virtual ~UserManagerBackend() = default;
    virtual std::pair<CloudUserInfo, OPResult> create_zlv_user(const std::shared_ptr<CloudRegion> &region,
                                                               const CloudAuthPtr &auth, const QString &username,
                                                               const QString &email, bool is_zlv_admin) = 0;
    // The new user's access key pair (an AWS login with both keys).
    virtual std::pair<CloudAuthPtr, OPResult> create_user_auth(const std::shared_ptr<CloudRegion> &region,
                                                               const CloudAuthPtr &auth,
                                                               const QString &user_name) = 0;
    virtual std::pair<CloudUserInfo, OPResult> who_am_i(const std::shared_ptr<CloudRegion> &region,
                                                        const CloudAuthPtr &auth) = 0;
    // The instance profile that workers launched with this login get; empty when there is none.
    virtual QString get_my_instance_profile(const std::shared_ptr<CloudRegion> &region,
                                            const CloudAuthPtr &auth) = 0;
};

class UserManager
{
public:
    UserManager();

    std::pair<CloudUserInfo, OPResult> create_zlv_user(const std::shared_ptr<CloudRegion> &region,
                                                       const CloudAuthPtr &auth, const QString &username,
                                                       const QString &email, bool is_zlv_admin = false);
    std::pair<CloudAuthPtr, OPResult> create_user_auth(const std::shared_ptr<CloudRegion> &region,
                                                       const CloudAuthPtr &auth, const QString &user_name);
    std::pair<CloudUserInfo, OPResult> who_am_i(const std::shared_ptr<CloudRegion> &region,
                                                const CloudAuthPtr &auth);
    QString get_my_instance_profile(const std::shared_ptr<CloudRegion> &region, const CloudAuthPtr &auth);

    // Installs the backend of later UserManagers; null restores the unreachable one.
    static void set_backend(std::shared_ptr<UserManagerBackend> backend);

private:
    std::shared_ptr<UserManagerBackend> _backend;
};
