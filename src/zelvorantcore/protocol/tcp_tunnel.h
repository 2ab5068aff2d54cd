#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <utility>

class CloudNode;

// Addresses of the web services of Cloud Workers.
class TCPTunnel
{
public:
    // The address template of a service: "{port}" stands for the local port of its tunnel and,
    // where the service wants its access token in the address (Jupyter with token_auth_required,
    // and on every worker of this computer), "{token}" for that token; url_suffix follows the
    // service's root.
    static QString generate_ext_svc_url(const QString &svc_name, const std::shared_ptr<CloudNode> &node,
                                        const QString &url_suffix, bool token_auth_required);
};

// Local ports that reach the web services of Cloud Workers (Jupyter, MLflow, Airflow). A worker
// on this computer serves them on loopback ports of its own, so the local port is the service's
// port; workers elsewhere cannot be reached from this build. Every call is recorded. Called from
// the GUI thread and from jobs; asking for a service blocks until it answers (run it in a job).
class TCPTunnelManager
{
public:
    explicit TCPTunnelManager(bool is_dark_mode);

    // The dark-mode flag the manager was created with.
    bool is_dark_mode() const { return _is_dark_mode; }

    // Closes the tunnels of one Cloud Worker, or of all when instance_id is empty.
    void disconnect_all_tcp_tunnels(const QString &instance_id = {});

    // The local port and the options ("token", "url", and "program": the program that serves it)
    // of a worker service, starting the service when needed. additional_start_args go to the
    // service's program, one argument each. Throws ZLVError with the worker's reason (a service it does not have, one that
    // is not installed, a worker that cannot be reached).
    std::pair<int, QVariantMap> get_or_start_known_service(const QString &svc_name,
                                                           const std::shared_ptr<CloudNode> &node,
                                                           bool auto_start_after_failure,
                                                           bool singleton_service_per_node,
                                                           const QStringList &additional_start_args = {});

    // The calls made so far, one text each ("disconnect_all_tcp_tunnels(<id>)", ...).
    QStringList calls() const;

    // The services open now: instance id -> service name -> port.
    QHash<QString, QHash<QString, int>> open_services() const;

private:
    const bool _is_dark_mode;
    QHash<QString, QHash<QString, int>> _open; // guarded by _mutex
    mutable QMutex _mutex;
    QStringList _calls; // guarded by _mutex
};
