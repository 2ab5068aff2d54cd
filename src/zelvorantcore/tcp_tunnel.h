#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <utility>

class CloudNode;

// Local tunnels to the web services of Cloud Workers (Jupyter, MLflow, Airflow). This build
// opens no tunnels: disconnecting does nothing, and asking for a service fails with a clear
// error. Every call is recorded. Called from the GUI thread and from jobs.
class TCPTunnelManager
{
public:
    explicit TCPTunnelManager(bool is_dark_mode);

    // The dark-mode flag the manager was created with.
    bool is_dark_mode() const { return _is_dark_mode; }

    // Closes the tunnels of one Cloud Worker, or of all when instance_id is empty.
    void disconnect_all_tcp_tunnels(const QString &instance_id = {});

    // The local port and the options of a worker service, starting its tunnel when needed.
    // Throws ZLVError: tunnels are not available in this build.
    std::pair<int, QVariantMap> get_or_start_known_service(const QString &svc_name,
                                                           const std::shared_ptr<CloudNode> &node,
                                                           bool auto_start_after_failure,
                                                           bool singleton_service_per_node,
                                                           const QStringList &additional_start_args = {});

    // The calls made so far, one text each ("disconnect_all_tcp_tunnels(<id>)", ...).
    QStringList calls() const;

private:
    const bool _is_dark_mode;
    mutable QMutex _mutex;
    QStringList _calls; // guarded by _mutex
};
