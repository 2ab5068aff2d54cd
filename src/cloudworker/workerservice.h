#pragma once

// What a Cloud Worker does with a request, apart from the socket it came on: one worksheet per
// worker slot, run with the client's own engine, and every path confined to the worker's home.
// Thread-safe: requests of different slots run at once; those of one slot take turns.

#include "zelvorantcore/protocol/api_def.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

class DataPort;
struct DataTicket;
class ServiceProxy;
class WorksheetManager;

class WorkerService
{
public:
    // `home` is the folder the worker presents as its home (CoreDef::NODE_HOME_PATH).
    WorkerService(const QString &home, const QString &instance_id);
    ~WorkerService();

    // The answer to one request: {"op_result": ..., <fields>}, with the bulk data that came
    // beside it in `in` (a file's chunk) and bulk data to send beside the answer in `data` (a
    // sample's Parquet bytes, a file's chunk). Never throws.
    QJsonObject handle(const QString &type, const QString &worker_id, const QJsonObject &body,
                       QByteArray *data = nullptr, const QByteArray &in = {});

    // Removes what worker processes on this home left when they were killed: unfinished uploads
    // and exports (hidden from listings meanwhile). Files of live workers stay. Once, at start;
    // it may take a while on a large home.
    void remove_debris() const;

    // Opens the data port that carries whole files (OPEN_TRANSFER), on the loopback address.
    // False with errno; files then travel in chunks only.
    bool listen_for_data();

    // The worker is going away: stops the worksheets' runs at their next check and ends the web
    // services. Requests that come after it still get answers.
    void stop();

    // A path as requests name it (under the presented home, or relative to it) as the file inside
    // the real home. Throws UserError for a path that leads outside the home, symbolic links
    // included.
    QString resolve(const QString &path) const;
    // A file the worker derived from a resolved path (a part file, one of several written into a
    // resolved folder), checked the same way before it is written.
    QString confine(const QString &real_path) const;
    // A source as this worker reads it: its own files, and only those inside its home.
    ConnConfPtr readable_source(const ConnConf &conf);

    const QString home;
    const QString instance_id;
    // A JSON file naming the program of a service ({"mlflow": "/opt/mlflow/bin/mlflow"}) in place
    // of the one found on the path; kept beside the worker's records, outside its home.
    QString services_file;
    // How many worksheets it runs at once, 0 for any number; with a number the heartbeat tells
    // the processes left free.
    int worker_processes = 0;

private:
    QString _inside_home(const QString &joined, const QString &shown) const;

    struct Slot;
    std::shared_ptr<Slot> _slot(const QString &worker_id, bool create);

    QJsonObject _run_steps(Slot &slot, const RunStepsRequest &request);
    QJsonObject _state(Slot &slot);
    QJsonObject _sample(Slot &slot, const GetDFRequest &request, QByteArray *data);
    QJsonObject _export(Slot &slot, const ExportDataRequest &request);
    QJsonObject _file_status(const GetFileStatusRequest &request);
    QJsonObject _upload_chunk(const UploadChunkRequest &request);
    QJsonObject _download_chunk(const DownloadChunkRequest &request, QByteArray *data);
    QJsonObject _open_transfer(const OpenTransferRequest &request);
    // A ticket's transfer on its data connection (the data port's thread).
    void _serve_transfer(int fd, const DataTicket &ticket);
    // An upload's copy in place; `afterwards` (run once the client has the answer) removes what
    // it replaced.
    // With a `source` file (the local socket), its bytes are copied in the kernel and their count
    // goes to `copied`; nothing more comes on `fd` then.
    OPResult _receive_upload(int fd, const DataTicket &ticket, std::function<void()> *afterwards, int source = -1,
                             qint64 *copied = nullptr);
    void _send_download(int fd, const DataTicket &ticket);
    // A ticket's transfer on the local socket, between the worker's file and the client's.
    void _serve_local_transfer(int fd, const DataTicket &ticket, int file_fd);
    OPResult _copy_download(int fd, const DataTicket &ticket, int target, qint64 *copied);
    QJsonObject _start_service(const StartServiceRequest &request);
    // Why the web service cannot start here; empty when its program is installed.
    QString _service_missing(const QString &name) const;
    // The entries of the request's folder, in one order. Throws UserError when it is not a folder.
    QList<ObjectStorageMeta> _list_folder(const GetObjectStorageMetaRequest &request);
    QJsonObject _create_folder(const CreateFolderRequest &request);
    QJsonObject _delete_keys(const DeleteKeysRequest &request);
    QJsonObject _preview(const PreviewRequest &request);
    QJsonObject _list_folder_page(const GetObjectStorageMetaRequest &request);
    // A real path inside the home as requests name it (folders end with "/").
    QString _present(const QString &real_path, bool is_folder) const;
    // Refuses sources the worker does not read itself yet (buckets, databases).
    void _require_worker_files(const ConnConfPtr &source) const;
    // The bucket a transfer's request names; throws UserError for any other connection.
    static const S3ConnConf &_bucket(const ConnConfPtr &conf);

    // Web services the worker started (Jupyter, ...): their port and access token. The
    // processes belong to the main thread's application object. A service without a login of
    // its own listens on a Unix-domain socket, and `port` is its token-checking proxy's.
    struct Service
    {
        qint64 pid = 0;
        quint16 port = 0;
        QString token;
        QString program;
        QString socket_path;
        std::shared_ptr<ServiceProxy> proxy;
    };
    QMutex _services_mutex;
    QHash<QString, Service> _services; // guarded by _services_mutex

    void _end_services();

    // How far past the end of an upload's copy a chunk may be written (several chunks are in
    // flight at once), and how much of the chunks ahead of a gap waits to be hashed.
    static constexpr qint64 MAX_UPLOAD_AHEAD = 64 << 20;

    // The checksum of each upload in progress so far, by its part file: the upload's last
    // chunk is checked without reading the file again.
    struct UploadHash;
    void _forget_upload(const QString &part);
    QMutex _uploads_mutex;
    QHash<QString, std::shared_ptr<UploadHash>> _uploads; // guarded by _uploads_mutex

    // Folder listings read page by page: the whole listing is kept from its first page to its
    // last, under the random id its page tokens carry, so that later pages neither list the
    // folder again nor shift when it changes meanwhile. Bounded; the oldest go first.
    struct Listing;
    QMutex _listings_mutex;
    QHash<QString, std::shared_ptr<Listing>> _listings; // guarded by _listings_mutex

    QMutex _slots_mutex;
    QHash<QString, std::shared_ptr<Slot>> _slots; // guarded by _slots_mutex

    // Last, so that it goes first: its transfers use the members above.
    std::unique_ptr<DataPort> _data_port;
};
