/*
 * Keeps a log of the calls made to it, appended and copied out under one mutex, so the GUI thread
 * and jobs can share the object.
 */
#include "tcp_tunnel.h"

#include "core_def.h"

TCPTunnelManager::TCPTunnelManager(bool is_dark_mode) : _is_dark_mode(is_dark_mode) {}

void TCPTunnelManager::disconnect_all_tcp_tunnels(const QString &instance_id)
{
    QMutexLocker lock(&_mutex);
    _calls << QStringLiteral("disconnect_all_tcp_tunnels(%1)").arg(instance_id);
}

std::pair<int, QVariantMap> TCPTunnelManager::get_or_start_known_service(const QString &svc_name,
                                                                         const std::shared_ptr<CloudNode> &,
                                                                         bool, bool, const QStringList &)
{
    {
        // The inner block releases the mutex before the throw builds its message, and the call is
        // logged even though it then fails.
        QMutexLocker lock(&_mutex);
        _calls << QStringLiteral("get_or_start_known_service(%1)").arg(svc_name);
    }
    throw ZLVError(QStringLiteral("Cannot open %1: tunnels to Cloud Worker services are not available "
                                  "in this build.")
                       .arg(svc_name));
}

QStringList TCPTunnelManager::calls() const
{
    QMutexLocker lock(&_mutex);
    return _calls;
}
