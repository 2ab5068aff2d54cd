#pragma once

// Requests a worksheet sends to its Cloud Worker and the answers it gets back, with their wire
// form: a request is {"request_type": <type>, <fields>...}, an answer {"op_result": <OPResult
// JSON>, <fields>...}. Fields that are absent on the sending side travel as JSON null.
// Both sides use these classes: the client writes requests and reads answers, the Cloud Worker
// reads requests and writes answers, so each request's name and fields are spelled here only.
// A request's name is its class's type(); the worker dispatches on it.

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The connection of one worksheet to the worker process that serves it on a Cloud Worker.
class WebsClient
{
public:
    WebsClient(std::shared_ptr<CloudNode> node = {}, const QString &worker_id = {})
        : node(std::move(node)), worker_id(worker_id) {}

    std::shared_ptr<CloudNode> node;
    // The worker process on `node`; empty before one was assigned.
    QString worker_id;
};

using WebsClientPtr = std::shared_ptr<WebsClient>;

class APIRequest
{
public:
    virtual ~APIRequest() = default;
    // The request's name on the wire, e.g. "GET_WS_STATE" (the class's type()).
    virtual QString request_type() const = 0;
    QJsonObject to_json() const;
    // Reads a request's wire form (the worker's side). A field that is absent keeps the value it
    // has, so a reader can set a fallback first. Throws ZLVError when a field is malformed.
    void read_json(const QJsonObject &json) { read_fields(json); }
    // Bulk data that goes beside the request (a file's chunk); none by default.
    virtual QByteArray data() const { return {}; }
    // Takes the bulk data that came beside the request; requests that carry none ignore it.
    virtual void read_data(const QByteArray &) {}

protected:
    virtual void write_fields(QJsonObject &) const {}
    virtual void read_fields(const QJsonObject &) {}
};

class APIResponse
{
public:
    virtual ~APIResponse() = default;
    OPResult op_result;
    // Reads an answer's wire form. Throws ZLVError when it has no result or a field is malformed.
    void read_json(const QJsonObject &json);
    // Reads the bulk data that came with the answer; answers that expect none ignore it.
    virtual void read_data(const QByteArray &) {}
    // The answer's wire form (the worker's side).
    QJsonObject to_json() const;
    // Bulk data to send beside the answer (a sample's Parquet bytes, a file's chunk); none by
    // default.
    virtual QByteArray data() const { return {}; }

protected:
    virtual void read_fields(const QJsonObject &) {}
    virtual void write_fields(QJsonObject &) const {}
};

// Answers that carry nothing besides their result.
class OPResultResponse : public APIResponse
{
public:
    explicit OPResultResponse(OPResult result = {}) { op_result = std::move(result); }
};

// The state of the worker's copy of the worksheet.
class GetWSStateResponse : public APIResponse
{
public:
    // The worker is still running operations on the worksheet.
    bool busy = false;
    // While busy with a run over all the data in partitions: partitions computed of those asked
    // for so far; none otherwise.
    std::optional<qint64> run_done;
    std::optional<qint64> run_total;
    // The worker's recipe, each step in its stored form (Step::to_json); none when the answer
    // carries no recipe.
    std::optional<QJsonArray> step_dict_list;
    // Problems of operations that ran on the worker in the background, each the JSON text of an
    // OPResult; none when the worker reports none.
    std::optional<QStringList> async_op_issues_json_list;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

class GetWSStateRequest : public APIRequest
{
public:
    using Response = GetWSStateResponse;
    static QString type() { return QStringLiteral("GET_WS_STATE"); }
    QString request_type() const override { return type(); }
};

class GetDFResponse : public APIResponse
{
public:
    // The sample the worker drew; none when it sent none.
    DataFrame::Ptr df;
    // Rows of the worker's whole result the sample was drawn from; none when the worker did not
    // count them (a partitioned engine counts only what it reads).
    std::optional<qint64> result_rows;
    // How the bytes beside the answer hold the sample: Parquet unless the client asked for the
    // engine's own layout (FRAME_BYTES) and the worker knows it.
    QString sample_format;
    // The sample's bytes, when they came beside the answer.
    void read_data(const QByteArray &bytes) override;
    // The worker sends the sample that way, never in the JSON form.
    QByteArray data() const override;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// A new sample of the worker's data.
class GetDFRequest : public APIRequest
{
public:
    using Response = GetDFResponse;
    GetDFRequest(std::optional<QString> sampling_method = {}, std::optional<qint64> sample_size_app = {})
        : sampling_method(std::move(sampling_method)), sample_size_app(sample_size_app) {}

    std::optional<QString> sampling_method;
    std::optional<qint64> sample_size_app;
    // The layout the client reads fastest; a worker that does not know it sends Parquet.
    QString sample_format = FRAME_BYTES;

    static inline const QString FRAME_BYTES = QStringLiteral("frame-bytes-1");
    static QString type() { return QStringLiteral("GET_DF"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// Steps to run on the worker's copy of the worksheet. The worker runs them in order as the client
// runs them on its sample: a step that fails is left out of the worker's recipe and the answer
// is a failure that says which. With reset_steps the steps replace the worker's recipe (its load
// step stays).
class RunStepsRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    // Made by WorksheetManager only, which keeps code the user has not allowed in the client.
    QJsonArray step_dict_list;
    bool reset_steps = false;
    // The engine the page runs the worksheet's steps with; none: the worker keeps the one it has.
    EngConfPtr eng_conf;

    static QString type() { return QStringLiteral("RUN_STEPS"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// Writes the worksheet's data (or, with a source and steps, the recipe applied to another
// source) to a destination that the worker reaches. Connection settings travel with their
// secrets: the worker needs them to write.
class ExportDataRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    ConnConfPtr source_conn_conf;
    ConnConfPtr conn_conf;
    EngConfPtr eng_conf;
    // Made by WorksheetManager only (see RunStepsRequest).
    std::optional<QJsonArray> step_dict_list;

    static QString type() { return QStringLiteral("EXPORT_DATA"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// --- the worker's own files: status, transfers in chunks, web services -------------------------

class GetFileStatusResponse : public APIResponse
{
public:
    bool exists = false;
    // The fields below only when the path exists; sha256 only for a file.
    bool is_dir = false;
    qint64 size = 0;
    // ISO date and time in UTC.
    QString modified;
    std::optional<QString> sha256;
    // The sheets of an Excel workbook, in order, when they were asked for.
    std::optional<QStringList> sheet_names;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Whether a path of the worker exists, and its size and checksum. With a bucket's connection
// the path is a key of that bucket (a folder when keys lie below "<path>/"), without checksum.
class GetFileStatusRequest : public APIRequest
{
public:
    using Response = GetFileStatusResponse;
    QString path;
    ConnConfPtr conn_conf;
    // Without it the worker leaves out the checksum: enough to learn whether a file is there.
    bool with_checksum = true;
    // With it the worker names the sheets of an Excel workbook.
    bool with_sheet_names = false;

    static QString type() { return QStringLiteral("GET_FILE_STATUS"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// One chunk of an upload, its bytes beside the request; the last one carries the whole file's
// checksum and puts the file in place. With cancel the worker drops the unfinished copy.
class UploadChunkRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QString path;
    // 32 lower-case hex digits naming the transfer.
    QString transfer_id;
    // -1: none given (a cancel carries none).
    qint64 offset = -1;
    bool last = false;
    std::optional<QString> sha256;
    bool cancel = false;
    QByteArray chunk;

    static QString type() { return QStringLiteral("UPLOAD_CHUNK"); }
    QString request_type() const override { return type(); }
    QByteArray data() const override { return chunk; }
    void read_data(const QByteArray &bytes) override { chunk = bytes; }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

class DownloadChunkResponse : public APIResponse
{
public:
    // The byte count of the chunk; the chunk itself travels beside the answer.
    qint64 bytes = 0;
    bool eof = false;
    QByteArray chunk;
    void read_data(const QByteArray &data) override { chunk = data; }
    QByteArray data() const override { return chunk; }

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Up to `size` bytes of a worker's file from `offset`.
class DownloadChunkRequest : public APIRequest
{
public:
    using Response = DownloadChunkResponse;
    QString path;
    qint64 offset = 0;
    qint64 size = 1 << 20;

    static QString type() { return QStringLiteral("DOWNLOAD_CHUNK"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// A whole file's transfer over a data connection of its own, beside the request socket: the
// answer names the port and a one-time ticket that opens it (worker_protocol.h). Several times
// faster than chunks for a large file; a worker or a route without the port takes chunks.
class OpenTransferResponse : public APIResponse
{
public:
    // 32 lower-case hex digits; good for one connection, shortly.
    QString ticket;
    int port = 0;
    // The byte count of a download.
    qint64 size = 0;
    // The block digest of the connection's checksum as the request asked for it; empty for
    // SHA-256.
    QString block_digest;
    // The worker's Unix-domain socket for a client on its own computer and user, which hands
    // over its open file instead of the bytes (worker_protocol.h); empty where it has none.
    QString local_socket;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

class OpenTransferRequest : public APIRequest
{
public:
    using Response = OpenTransferResponse;
    QString path;
    // An upload of `size` bytes to `path`, or a download of it.
    bool upload = false;
    qint64 size = -1;
    // The block digest the client would rather use than SHA-256 (worker_protocol.h).
    QString block_digest;

    static QString type() { return QStringLiteral("OPEN_TRANSFER"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// The worker's last word on a data connection: whether the file went in place (an upload) or
// came out unchanged (a download, with the checksum of the bytes sent).
class TransferDoneResponse : public APIResponse
{
public:
    std::optional<QString> sha256;
    // The bytes the worker copied on its local socket.
    std::optional<qint64> bytes;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

class StartServiceResponse : public APIResponse
{
public:
    int port = 0;
    QString token;
    // The program that serves it ("jupyter-lab", "jupyter-notebook", ...): their addresses differ.
    QString program;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Starts a web service of the worker (or finds it running): its loopback port and access token.
class StartServiceRequest : public APIRequest
{
public:
    using Response = StartServiceResponse;
    // "jupyter_lab", "mlflow" or "airflow".
    QString svc_name;
    // Options for the service's program, each option and each value an argument of its own; the
    // worker accepts only the options it knows for the service.
    QStringList additional_start_args;

    static QString type() { return QStringLiteral("START_SERVICE"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// --- the file side of a Cloud Worker: listings, folders, deletions, previews --------------------

enum class StorageMetaChildrenLoadStatus { NOT_LOADED, LOADED };

// One listed storage entry: a file or folder of a worker or a bucket. `key` is the entry's full
// path as the worker shows it; `prefix` the folder it lies in.
struct ObjectStorageMeta
{
    QString name;
    QString key;
    QString prefix;
    qint64 size = 0;
    bool is_folder = false;
    QString last_modified;
    StorageMetaChildrenLoadStatus children_loaded = StorageMetaChildrenLoadStatus::NOT_LOADED;
    QList<ObjectStorageMeta> children;

    QJsonObject to_json() const;
    static ObjectStorageMeta from_json(const QJsonObject &json);
};

class GetObjectStorageMetaResponse : public APIResponse
{
public:
    QList<ObjectStorageMeta> meta_list;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// The entries of one folder (the prefix) of a worker's files or a bucket.
class GetObjectStorageMetaRequest : public APIRequest
{
public:
    using Response = GetObjectStorageMetaResponse;
    ConnConfPtr conn_conf;
    QString prefix;
    int max_size = 1000;
    std::optional<QString> starting_token;
    QString element_uuid;

    static QString type() { return QStringLiteral("GET_OBJECT_STORAGE_META"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

class CreateFolderRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QString full_path;
    ConnConfPtr conn_conf;

    static QString type() { return QStringLiteral("CREATE_FOLDER"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

class DeleteKeysRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QStringList keys;
    bool delete_sub_keys = false;
    ConnConfPtr conn_conf;

    static QString type() { return QStringLiteral("DELETE_KEYS"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

struct SelectionStats
{
    qint64 sample_rows = 0;
    qint64 total_rows = -1;
    qint64 total_size_in_bytes = 0;
};

class PreviewResponse : public APIResponse
{
public:
    // The previewed rows as CSV text.
    QString csv_str;
    std::optional<SelectionStats> selection_stats;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// The first rows of a source the worker reads, with its size figures.
class PreviewRequest : public APIRequest
{
public:
    using Response = PreviewResponse;
    ConnConfPtr conn_conf;

    static QString type() { return QStringLiteral("PREVIEW"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// Cancels the run over all the data that the worksheet's worker process is busy with (steps, a
// sample or an export); the worksheet stays as it was before the run. Nothing when none runs.
class CancelRunRequest : public APIRequest
{
public:
    using Response = OPResultResponse;

    static QString type() { return QStringLiteral("CANCEL_RUN"); }
    QString request_type() const override { return type(); }
};

// Stops the worker process that served a worksheet.
class KillWorkerRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QString worker_id;
    QString worker_uuid;

    static QString type() { return QStringLiteral("KILL_WORKER"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// A frame's wire form: {"columns": [{"name": ..., "dtype": "int64", "values": [...]}, ...]}.
// Missing cells are null, datetimes microseconds since 1970, text and nested cells strings.
QJsonObject df_to_json(const DataFrame &df);
// Throws ZLVError on a malformed form.
DataFrame::Ptr df_from_json(const QJsonObject &json);
// A frame as Parquet bytes, and back: how a worker's sample travels (in a binary frame beside its
// answer), far smaller and faster to read than the JSON form. Throw ZLVError on failure.
QByteArray df_to_parquet_bytes(const DataFrame &df);
DataFrame::Ptr df_from_parquet_bytes(const QByteArray &bytes);
