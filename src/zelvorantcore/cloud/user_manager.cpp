#include "user_manager.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

const QString k_unreachable = QStringLiteral("AWS cannot be reached from this computer.");

class UnreachableUserManagerBackend : public UserManagerBackend
{
public:
    std::pair<CloudUserInfo, OPResult> create_zlv_user(const std::shared_ptr<CloudRegion> &, const CloudAuthPtr &,
                                                       const QString &, const QString &, bool) override
    {
        return {{}, OPResult::fail(k_unreachable)};
    }
    std::pair<CloudAuthPtr, OPResult> create_user_auth(const std::shared_ptr<CloudRegion> &, const CloudAuthPtr &,
                                                       const QString &) override
    {
        return {nullptr, OPResult::fail(k_unreachable)};
    }
    std::pair<CloudUserInfo, OPResult> who_am_i(const std::shared_ptr<CloudRegion> &, const CloudAuthPtr &) override
    {
        return {{}, OPResult::fail(k_unreachable)};
    }
    QString get_my_instance_profile(const std::shared_ptr<CloudRegion> &, const CloudAuthPtr &) override
    {
        throw ZLVError(k_unreachable);
    }
};

QMutex g_backend_mutex;
std::shared_ptr<UserManagerBackend> g_backend;

} // namespace

QString CloudUserInfo::to_string() const
{
    return QStringLiteral("account_id: %1, username: %2, arn: %3").arg(account_id, username, arn);
}

UserManager::UserManager()
{
    QMutexLocker lock(&g_backend_mutex);
    _backend = g_backend ? g_backend : std::make_shared<UnreachableUserManagerBackend>();
}

void UserManager::set_backend(std::shared_ptr<UserManagerBackend> backend)
{
    QMutexLocker lock(&g_backend_mutex);
    g_backend = std::move(backend);
}

std::pair<CloudUserInfo, OPResult> UserManager::create_zlv_user(const std::shared_ptr<CloudRegion> &region,
                                                                const CloudAuthPtr &auth, const QString &username,
                                                                const QString &email, bool is_zlv_admin)
{
    return _backend->create_zlv_user(region, auth, username, email, is_zlv_admin);
}

std::pair<CloudAuthPtr, OPResult> UserManager::create_user_auth(const std::shared_ptr<CloudRegion> &region,
                                                                const CloudAuthPtr &auth, const QString &user_name)
{
    return _backend->create_user_auth(region, auth, user_name);
}

std::pair<CloudUserInfo, OPResult> UserManager::who_am_i(const std::shared_ptr<CloudRegion> &region,
                                                         const CloudAuthPtr &auth)
{
    return _backend->who_am_i(region, auth);
}

QString UserManager::get_my_instance_profile(const std::shared_ptr<CloudRegion> &region, const CloudAuthPtr &auth)
{
    return _backend->get_my_instance_profile(region, auth);
}
