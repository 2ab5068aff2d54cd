#pragma once

// Requests a worksheet sends to its Cloud Worker and the answers it gets back, with their wire
// form: a request is {"request_type": <type>, <fields>...}, an answer {"op_result": <OPResult
// JSON>, <fields>...}. Fields that are absent on the sending side travel as JSON null.

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/dataframe.h"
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
    // The request's name on the wire, e.g. "GET_WS_STATE".
    virtual QString request_type() const = 0;
    QJsonObject to_json() const;
    // Bulk data that goes beside the request (a file's chunk); none by default.
    virtual QByteArray data() const { return {}; }

protected:
    virtual void write_fields(QJsonObject &) const {}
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

protected:
    virtual void read_fields(const QJsonObject &) {}
};

// Answers that carry nothing besides their result.
class OPResultResponse : public APIResponse
{
};

// The state of the worker's copy of the worksheet.
class GetWSStateResponse : public APIResponse
{
public:
    // The worker is still running operations on the worksheet.
    bool busy = false;
    // The worker's recipe, each step in its stored form (Step::to_json); none when the answer
    // carries no recipe.
    std::optional<QJsonArray> step_dict_list;
    // Problems of operations that ran on the worker in the background, each the JSON text of an
    // OPResult; none when the worker reports none.
    std::optional<QStringList> async_op_issues_json_list;

protected:
    void read_fields(const QJsonObject &json) override;
};

class GetWSStateRequest : public APIRequest
{
public:
    using Response = GetWSStateResponse;
    QString request_type() const override { return QStringLiteral("GET_WS_STATE"); }
};

class GetDFResponse : public APIResponse
{
public:
    // The sample the worker drew; none when it sent none.
    DataFrame::Ptr df;
    // The sample as Parquet bytes, when they came beside the answer.
    void read_data(const QByteArray &bytes) override;

protected:
    void read_fields(const QJsonObject &json) override;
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

    QString request_type() const override { return QStringLiteral("GET_DF"); }

protected:
    void write_fields(QJsonObject &json) const override;
};

// Steps to run on the worker's copy of the worksheet. The worker runs them in order as the client
// runs them on its sample: a step that fails is left out of the worker's recipe and the answer
// is a failure that says which. With reset_steps the steps replace the worker's recipe (its load
// step stays).
class RunStepsRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QJsonArray step_dict_list;
    bool reset_steps = false;

    QString request_type() const override { return QStringLiteral("RUN_STEPS"); }

protected:
    void write_fields(QJsonObject &json) const override;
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
    std::optional<QJsonArray> step_dict_list;

    QString request_type() const override { return QStringLiteral("EXPORT_DATA"); }

protected:
    void write_fields(QJsonObject &json) const override;
};

// Requests of the worker's file side (status, chunks of a transfer): their fields travel as they
// are, and the answer keeps all of its fields.
class FieldsResponse : public APIResponse
{
public:
    QJsonObject fields;
    // Bulk data that came beside the answer.
    QByteArray data;
    void read_data(const QByteArray &bytes) override { data = bytes; }

protected:
    void read_fields(const QJsonObject &json) override { fields = json; }
};

class FieldsRequest : public APIRequest
{
public:
    using Response = FieldsResponse;
    FieldsRequest(QString type, QJsonObject fields, QByteArray data = {})
        : _type(std::move(type)), _fields(std::move(fields)), _data(std::move(data)) {}
    QString request_type() const override { return _type; }
    QByteArray data() const override { return _data; }

protected:
    void write_fields(QJsonObject &json) const override
    {
        for (auto it = _fields.constBegin(); it != _fields.constEnd(); ++it)
            json.insert(it.key(), it.value());
    }

private:
    QString _type;
    QJsonObject _fields;
    QByteArray _data;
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

    QString request_type() const override { return QStringLiteral("GET_OBJECT_STORAGE_META"); }

protected:
    void write_fields(QJsonObject &json) const override;
};

class CreateFolderRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QString full_path;
    ConnConfPtr conn_conf;

    QString request_type() const override { return QStringLiteral("CREATE_FOLDER"); }

protected:
    void write_fields(QJsonObject &json) const override;
};

class DeleteKeysRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QStringList keys;
    bool delete_sub_keys = false;
    ConnConfPtr conn_conf;

    QString request_type() const override { return QStringLiteral("DELETE_KEYS"); }

protected:
    void write_fields(QJsonObject &json) const override;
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
};

// The first rows of a source the worker reads, with its size figures.
class PreviewRequest : public APIRequest
{
public:
    using Response = PreviewResponse;
    ConnConfPtr conn_conf;

    QString request_type() const override { return QStringLiteral("PREVIEW"); }

protected:
    void write_fields(QJsonObject &json) const override;
};

// Stops the worker process that served a worksheet.
class KillWorkerRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    QString worker_id;
    QString worker_uuid;

    QString request_type() const override { return QStringLiteral("KILL_WORKER"); }

protected:
    void write_fields(QJsonObject &json) const override;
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
