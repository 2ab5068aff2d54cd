/*
 * Builds address templates for worker services and hands out the ports those services listen on. A
 * request for a service is recorded, checked against the worker's region, sent to the worker as a
 * blocking start request, and its port is then noted under the worker's instance id. One mutex
 * guards both the call record and the table of open ports, and it is never held while a worker is
 * being asked.
 */
#include "tcp_tunnel.h"

#include "api_manager.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/base/core_def.h"

QString TCPTunnel::generate_ext_svc_url(const QString &svc_name, const std::shared_ptr<CloudNode> &node,
                                        const QString &url_suffix, bool token_auth_required)
{
    QString url = QStringLiteral("http://127.0.0.1:{port}") + (url_suffix.isEmpty() ? QStringLiteral("/") : url_suffix);
    // The worker of this computer guards its Jupyter with a token too.
    const bool local = node && node->region && node->region->provider == QLatin1String("LOCAL");
    // The token joins a query that is already there: the suffix "/lab?a=1" ends in
    // "/lab?a=1&token={token}", while "/lab" ends in "/lab?token={token}". Without a node,
    // token_auth_required alone decides.
    if (svc_name.startsWith(QLatin1String("jupyter")) && (token_auth_required || local))
        url += (url.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) + QStringLiteral("token={token}");
    return url;
}

TCPTunnelManager::TCPTunnelManager(bool is_dark_mode) : _is_dark_mode(is_dark_mode) {}

void TCPTunnelManager::disconnect_all_tcp_tunnels(const QString &instance_id)
{
    QMutexLocker lock(&_mutex);
    _calls << QStringLiteral("disconnect_all_tcp_tunnels(%1)").arg(instance_id);
    // Only table entries are dropped here; no request goes to the worker. An id without entries
    // changes nothing, yet the call is still recorded.
    if (instance_id.isEmpty())
        _open.clear();
    else
        _open.remove(instance_id);
}

std::pair<int, QVariantMap> TCPTunnelManager::get_or_start_known_service(const QString &svc_name,
                                                                         const std::shared_ptr<CloudNode> &node,
                                                                         bool, bool,
                                                                         const QStringList &additional_start_args)
{
    {
        // Scoped so that the lock is released before the blocking request; otherwise calls() and
        // open_services() would wait for the worker. Calls that throw below are recorded too.
        QMutexLocker lock(&_mutex);
        _calls << QStringLiteral("get_or_start_known_service(%1)").arg(svc_name);
    }
    if (!node)
        throw ZLVError(QStringLiteral("Cannot open %1: no Cloud Worker was given.").arg(svc_name));
    if (!node->region || node->region->provider != QLatin1String("LOCAL"))
        throw ZLVError(QStringLiteral("Cannot open %1: the Cloud Worker \"%2\" cannot be reached from this computer.")
                           .arg(svc_name, node->name));
    // The worker starts the service (or finds it running) on a loopback port of its own.
    StartServiceRequest request;
    request.svc_name = svc_name;
    request.additional_start_args = additional_start_args;
    const auto answer = api_manager_glbl().get_response(request, std::make_shared<WebsClient>(node));
    if (!answer->op_result.success)
        throw ZLVError(answer->op_result.msg);
    const int port = answer->port;
    const QString token = answer->token;
    {
        QMutexLocker lock(&_mutex);
        // Reached only after a successful answer; asking again for the same service replaces its
        // port.
        _open[node->instance_id].insert(svc_name, port);
    }
    QVariantMap options{{QStringLiteral("token"), token},
                        {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/").arg(port)},
                        {QStringLiteral("program"), answer->program}};
    return {port, options};
}

QHash<QString, QHash<QString, int>> TCPTunnelManager::open_services() const
{
    // The caller gets a copy taken under the lock, so later changes to the table don't affect it.
    QMutexLocker lock(&_mutex);
    return _open;
}

QStringList TCPTunnelManager::calls() const
{
    QMutexLocker lock(&_mutex);
    return _calls;
}
