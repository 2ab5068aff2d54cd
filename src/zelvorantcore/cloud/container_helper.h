#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class CloudNode;

// A Cloud Worker of this computer: a zlv-worker process with its folder
// (<config folder>/workers/<instance id>/: home/, token, worker.json, worker.log).
struct LocalWorker
{
    QString instance_id;
    QString name;
    QString folder;
    quint16 port = 0;
    qint64 pid = 0;
    // The process group its start made: a wrapper of the program and the worker itself.
    qint64 group = 0;
    QDateTime created;
    // Its process runs and is this worker's.
    bool running = false;
    // System figures when it runs: resident memory of its process, bytes in its home, and the
    // processes it runs (itself and its children).
    qint64 memory_bytes = 0;
    qint64 disk_bytes = 0;
    int process_count = 0;

    QString home() const;
    QString token_file() const;
    QString log_file() const;
    // The worker as the rest of the client knows Cloud Workers, in the local region.
    std::shared_ptr<CloudNode> to_node() const;
};

// What the chosen container engine (core.conf container.engine) answered.
struct ContainerEngineStatus
{
    enum class State
    {
        NotInstalled, // no program of the engine's name on the search path
        NotAnswering, // the program runs but cannot reach its engine (no daemon, no storage)
        Running,
    };
    State state = State::NotInstalled;
    // "docker" or "podman", as configured.
    QString engine;
    // Why it does not run, in the engine's own words where it gave any.
    QString reason;

    bool running() const { return state == State::Running; }
};

// The local container engine's side of Cloud Workers: whether the chosen engine runs, which
// worker image versions it holds and which exist in the registry. Made on any thread; its calls
// block and belong on a job's thread. The engine is run with an argument list, never a shell.
class ContainerHelper
{
public:
    // How long one engine command may take before it counts as not answering.
    static constexpr int ENGINE_TIMEOUT_MSEC = 30000;

    ContainerHelper() = default;
    virtual ~ContainerHelper() = default;

    // The helper each container job uses; tests install a scripted one. Any thread.
    static std::unique_ptr<ContainerHelper> create();
    // An empty function restores the real helper.
    static void set_factory(std::function<std::unique_ptr<ContainerHelper>()> factory);

    // The newest image tag that suits app_version ("latest" when none does), and a newer tag
    // that does not suit it, or none. Throws ZLVError when the tags cannot be listed.
    virtual std::pair<QString, std::optional<QString>> get_image_tags(const QString &app_version);

    // The worker image's published tags, from the registry's tag list named in core.conf
    // (container.image_tags_url). Throws ZLVError on a missing setting or a failed request.
    virtual QStringList list_image_tags();

    // The configured engine's name; "docker" when core.conf holds neither "docker" nor "podman".
    static QString engine_name();
    // The worker image's repository (registry host and image name, core.conf
    // container.image_repository); the default one when the stored text is not a repository name.
    static QString image_repository();
    static bool is_valid_repository(const QString &repository);

    // Asks the chosen engine whether it runs ("<engine> info").
    virtual ContainerEngineStatus engine_status();
    // Whether the chosen engine is installed and answers.
    bool container_is_running() { return engine_status().running(); }
    // The tags of the worker image's repository that the engine holds, newest first as the
    // engine lists them; empty when none. Throws ZLVError, in the user's words, when the engine
    // is missing or does not answer.
    virtual QStringList list_zlv_container_image_versions();

    // Tags become part of a container pull command line: 1 to 128 letters, digits, "_", "."
    // or "-", the first neither "." nor "-".
    static bool is_valid_image_tag(const QString &tag);

    // --- the built-in engine: Cloud Workers as zlv-worker processes of this computer ----------
    // Records live in the worker folders, so workers outlive a client restart; every call
    // checks that a recorded process still runs and is a worker. Throws ZLVError with a message
    // for the user when a worker cannot be launched, found or stopped.

    // Makes the worker's folder, home and access token (readable by the user only) and starts it.
    LocalWorker launch_worker(const QString &name);
    QList<LocalWorker> list_workers() const;
    // The ports the defined workers hold, with their names: a running worker's own port, and the
    // recorded port of a stopped one when another program holds it now (it cannot take it back).
    QList<std::pair<quint16, QString>> used_ports() const;
    LocalWorker start_worker(const QString &instance_id);
    void stop_worker(const QString &instance_id);
    LocalWorker restart_worker(const QString &instance_id);
    // Stops the worker and removes its folder, home included.
    void terminate_worker(const QString &instance_id);
    // What the worker printed, its last `max_bytes` at most.
    QString worker_logs(const QString &instance_id, qint64 max_bytes = 1 << 20) const;

    // Where worker folders live (default: <config folder>/workers) and the worker program
    // (default: zlv-worker beside the client).
    static QString workers_folder();
    static void set_worker_program(const QString &path);
    static QString worker_program();

    // A tag suits the client when it carries the client's major and minor version.
    // Tags that are not versions, or that carry other characters, are ignored.
    static std::pair<QString, std::optional<QString>> choose_image_tags(const QStringList &tags,
                                                                       const QString &app_version);
};
