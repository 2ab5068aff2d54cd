#include "api_def.h"
#include "api_def_p.h"
#include "api_manager.h"

#include "zelvorantcore/engine/frame/frame_bytes.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QJsonValue>
#include <QTemporaryFile>

#include <cmath>

using namespace api_fields;

namespace {

QJsonValue optional_text(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue optional_number(const std::optional<qint64> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

[[noreturn]] void malformed(const QString &what)
{
    throw ZLVError(QStringLiteral("The Cloud Worker sent an answer that cannot be read: %1").arg(what));
}

QJsonValue cell_to_json(const Column &col, qsizetype row)
{
    if (col.is_null(row))
        return QJsonValue::Null;
    switch (col.dtype()) {
    case DType::Bool:
        return col.value(row).toBool();
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
        return col.value(row).toLongLong();
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64: {
        const quint64 v = col.value(row).toULongLong();
        // JSON integers stop at the signed range; larger values go as text.
        if (v > quint64(std::numeric_limits<qint64>::max()))
            return QString::number(v);
        return qint64(v);
    }
    case DType::Float32:
    case DType::Float64:
        return *col.number(row);
    case DType::DateTime:
        return col.datetime_micros(row);
    case DType::Object:
        return col.text(row);
    }
    return QJsonValue::Null;
}

void append_json_cell(DataFrameBuilder &builder, int col, DType type, const QJsonValue &value)
{
    if (value.isNull() || value.isUndefined()) {
        builder.append_null(col);
        return;
    }
    switch (type) {
    case DType::Bool:
        if (!value.isBool())
            malformed(QStringLiteral("a boolean cell holds another value"));
        builder.append_bool(col, value.toBool());
        return;
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::DateTime:
        if (!value.isDouble())
            malformed(QStringLiteral("a whole-number cell holds another value"));
        if (type == DType::DateTime)
            builder.append_datetime(col, value.toInteger());
        else
            builder.append_int(col, value.toInteger());
        return;
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64:
        if (value.isString()) {
            bool ok = false;
            const quint64 v = value.toString().toULongLong(&ok);
            if (!ok)
                malformed(QStringLiteral("a whole-number cell holds text"));
            builder.append_uint(col, v);
        } else if (value.isDouble()) {
            builder.append_uint(col, quint64(value.toInteger()));
        } else {
            malformed(QStringLiteral("a whole-number cell holds another value"));
        }
        return;
    case DType::Float32:
    case DType::Float64:
        if (!value.isDouble())
            malformed(QStringLiteral("a number cell holds another value"));
        builder.append_double(col, value.toDouble());
        return;
    case DType::Object:
        if (!value.isString())
            malformed(QStringLiteral("a text cell holds another value"));
        builder.append_string(col, value.toString());
        return;
    }
}

} // namespace

QJsonObject APIRequest::to_json() const
{
    QJsonObject json;
    json.insert(QStringLiteral("request_type"), request_type());
    write_fields(json);
    return json;
}

QJsonObject APIResponse::to_json() const
{
    QJsonObject json;
    json.insert(QStringLiteral("op_result"), op_result.to_json());
    write_fields(json);
    return json;
}

void APIResponse::read_json(const QJsonObject &json)
{
    const QJsonValue result = json.value(QStringLiteral("op_result"));
    if (!result.isObject())
        malformed(QStringLiteral("it carries no result"));
    op_result = OPResult::from_json(result.toObject());
    read_fields(json);
}

void GetWSStateResponse::read_fields(const QJsonObject &json)
{
    busy = json.value(QStringLiteral("busy")).toBool();
    run_done.reset();
    run_total.reset();
    const QJsonValue done = json.value(QStringLiteral("run_done"));
    const QJsonValue total = json.value(QStringLiteral("run_total"));
    if (done.isDouble() && total.isDouble() && done.toInteger(-1) >= 0 && total.toInteger(-1) >= done.toInteger(-1)) {
        run_done = done.toInteger();
        run_total = total.toInteger();
    }
    const QJsonValue steps = json.value(QStringLiteral("step_dict_list"));
    if (steps.isNull() || steps.isUndefined())
        step_dict_list.reset();
    else if (steps.isArray())
        step_dict_list = steps.toArray();
    else
        malformed(QStringLiteral("the recipe is not a list"));
    const QJsonValue issues = json.value(QStringLiteral("async_op_issues_json_list"));
    if (issues.isNull() || issues.isUndefined()) {
        async_op_issues_json_list.reset();
        return;
    }
    if (!issues.isArray())
        malformed(QStringLiteral("the issue list is not a list"));
    QStringList texts;
    for (const QJsonValue &issue : issues.toArray()) {
        if (!issue.isString())
            malformed(QStringLiteral("an issue is not text"));
        texts << issue.toString();
    }
    async_op_issues_json_list = texts;
}

void GetWSStateResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("busy"), busy);
    if (run_done && run_total) {
        json.insert(QStringLiteral("run_done"), double(*run_done));
        json.insert(QStringLiteral("run_total"), double(*run_total));
    }
    json.insert(QStringLiteral("step_dict_list"), step_dict_list ? QJsonValue(*step_dict_list) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("async_op_issues_json_list"),
                async_op_issues_json_list ? QJsonValue(QJsonArray::fromStringList(*async_op_issues_json_list))
                                          : QJsonValue(QJsonValue::Null));
}

void GetDFResponse::read_data(const QByteArray &bytes)
{
    DataFrame::Ptr decoded =
        sample_format == GetDFRequest::FRAME_BYTES ? frame_from_bytes(bytes) : df_from_parquet_bytes(bytes);
    if (APIManager::sample_stage_check)
        APIManager::sample_stage_check(APIManager::SampleStage::DECODED, decoded);
    df = std::move(decoded);
}

QByteArray GetDFResponse::data() const
{
    if (!df)
        return {};
    return sample_format == GetDFRequest::FRAME_BYTES ? frame_to_bytes(*df) : df_to_parquet_bytes(*df);
}

void GetDFResponse::write_fields(QJsonObject &json) const
{
    if (!sample_format.isEmpty())
        json.insert(QStringLiteral("sample_format"), sample_format);
    if (result_rows)
        json.insert(QStringLiteral("result_rows"), *result_rows);
}

void GetDFResponse::read_fields(const QJsonObject &json)
{
    sample_format = json.value(QStringLiteral("sample_format")).toString();
    const QJsonValue rows = json.value(QStringLiteral("result_rows"));
    result_rows = rows.isDouble() && rows.toInteger(-1) >= 0 ? std::optional<qint64>(rows.toInteger()) : std::nullopt;
    const QJsonValue value = json.value(QStringLiteral("df"));
    if (value.isNull() || value.isUndefined()) {
        df.reset();
        return;
    }
    if (!value.isObject())
        malformed(QStringLiteral("the data is not a table"));
    df = df_from_json(value.toObject());
}

void GetDFRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("sampling_method"), optional_text(sampling_method));
    json.insert(QStringLiteral("sample_size_app"), optional_number(sample_size_app));
    json.insert(QStringLiteral("sample_format"), sample_format);
}

void GetDFRequest::read_fields(const QJsonObject &json)
{
    sampling_method = read_optional_text(json, QStringLiteral("sampling_method"));
    const QJsonValue size = json.value(QStringLiteral("sample_size_app"));
    sample_size_app = size.isDouble() ? std::optional<qint64>(size.toInteger()) : std::nullopt;
    // A client from before asks for nothing and reads Parquet.
    sample_format = json.value(QStringLiteral("sample_format")).toString();
}

void RunStepsRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("step_dict_list"), step_dict_list);
    json.insert(QStringLiteral("reset_steps"), reset_steps);
    if (eng_conf)
        json.insert(QStringLiteral("eng_conf"), eng_conf->to_json());
}

void RunStepsRequest::read_fields(const QJsonObject &json)
{
    step_dict_list = json.value(QStringLiteral("step_dict_list")).toArray();
    read_flag(json, QStringLiteral("reset_steps"), reset_steps);
    const QJsonValue eng = json.value(QStringLiteral("eng_conf"));
    eng_conf = eng.isObject() ? EngConf::from_json(eng.toObject()) : EngConfPtr();
}

void ExportDataRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("source_conn_conf"),
                source_conn_conf ? QJsonValue(source_conn_conf->to_json(true)) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("conn_conf"),
                conn_conf ? QJsonValue(conn_conf->to_json(true)) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("eng_conf"), eng_conf ? QJsonValue(eng_conf->to_json()) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("step_dict_list"),
                step_dict_list ? QJsonValue(*step_dict_list) : QJsonValue(QJsonValue::Null));
}

void ExportDataRequest::read_fields(const QJsonObject &json)
{
    source_conn_conf = read_conf(json, QStringLiteral("source_conn_conf"));
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
    const QJsonValue eng = json.value(QStringLiteral("eng_conf"));
    eng_conf = eng.isObject() ? EngConf::from_json(eng.toObject()) : EngConfPtr();
    const QJsonValue steps = json.value(QStringLiteral("step_dict_list"));
    step_dict_list = steps.isArray() ? std::optional<QJsonArray>(steps.toArray()) : std::nullopt;
}

void KillWorkerRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("worker_id"), worker_id);
    json.insert(QStringLiteral("worker_uuid"), worker_uuid);
}

void KillWorkerRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("worker_id"), worker_id);
    read_text(json, QStringLiteral("worker_uuid"), worker_uuid);
}

QJsonObject df_to_json(const DataFrame &df)
{
    QJsonArray columns;
    for (const Column &col : df.columns()) {
        QJsonArray values;
        for (qsizetype row = 0; row < col.size(); ++row)
            values.append(cell_to_json(col, row));
        QJsonObject column;
        column.insert(QStringLiteral("name"), col.name());
        column.insert(QStringLiteral("dtype"), col.dtype_name());
        column.insert(QStringLiteral("values"), values);
        columns.append(column);
    }
    QJsonObject json;
    json.insert(QStringLiteral("columns"), columns);
    return json;
}

DataFrame::Ptr df_from_json(const QJsonObject &json)
{
    const QJsonValue columns = json.value(QStringLiteral("columns"));
    if (!columns.isArray())
        malformed(QStringLiteral("the table has no column list"));
    DataFrameBuilder builder;
    qsizetype rows = -1;
    for (const QJsonValue &entry : columns.toArray()) {
        const QJsonObject column = entry.toObject();
        const std::optional<DType> type = dtype_from_name(column.value(QStringLiteral("dtype")).toString());
        if (!type)
            malformed(QStringLiteral("unknown column type \"%1\"").arg(column.value(QStringLiteral("dtype")).toString()));
        const QJsonArray values = column.value(QStringLiteral("values")).toArray();
        if (rows >= 0 && values.size() != rows)
            malformed(QStringLiteral("the columns differ in length"));
        rows = values.size();
        const int col = builder.add_column(column.value(QStringLiteral("name")).toString(), *type);
        builder.reserve(rows);
        for (const QJsonValue &value : values)
            append_json_cell(builder, col, *type, value);
    }
    return builder.build();
}

// Where a sample's Parquet bytes pass through on their way in or out; the folder is made first.
static QString sample_file_template()
{
    QDir().mkpath(CoreDef::TEMP_FOLDER());
    return QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("zlv-sample-XXXXXX.parquet"));
}

QByteArray df_to_parquet_bytes(const DataFrame &df)
{
    QTemporaryFile file(sample_file_template());
    if (!file.open())
        throw ZLVError(QStringLiteral("No temporary file for the sample: %1").arg(file.errorString()));
    file.close();
    export_parquet(df, file.fileName(), false);
    // The export replaces the file: read what is at the name now.
    QFile written(file.fileName());
    if (!written.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("The sample cannot be read back: %1").arg(written.errorString()));
    return written.readAll();
}

DataFrame::Ptr df_from_parquet_bytes(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        throw ZLVError(QStringLiteral("The Cloud Worker's sample is empty or damaged."));
    QTemporaryFile file(sample_file_template());
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        throw ZLVError(QStringLiteral("No room for the Cloud Worker's sample: %1").arg(file.errorString()));
    file.close();
    return read_parquet_file(file.fileName());
}

// --- the file side -------------------------------------------------------------------------------

static QJsonValue conf_json(const ConnConfPtr &conf)
{
    // The worker needs the secrets to reach a bucket or a database.
    return conf ? QJsonValue(conf->to_json(true)) : QJsonValue(QJsonValue::Null);
}

QJsonObject ObjectStorageMeta::to_json() const
{
    QJsonArray child_list;
    for (const ObjectStorageMeta &child : children)
        child_list.append(child.to_json());
    return {{QStringLiteral("name"), name},
            {QStringLiteral("key"), key},
            {QStringLiteral("prefix"), prefix},
            {QStringLiteral("size"), size},
            {QStringLiteral("is_folder"), is_folder},
            {QStringLiteral("last_modified"), last_modified},
            {QStringLiteral("children_loaded"), children_loaded == StorageMetaChildrenLoadStatus::LOADED},
            {QStringLiteral("children"), child_list}};
}

ObjectStorageMeta ObjectStorageMeta::from_json(const QJsonObject &json)
{
    ObjectStorageMeta meta;
    meta.name = json.value(QStringLiteral("name")).toString();
    meta.key = json.value(QStringLiteral("key")).toString();
    meta.prefix = json.value(QStringLiteral("prefix")).toString();
    meta.size = json.value(QStringLiteral("size")).toInteger();
    meta.is_folder = json.value(QStringLiteral("is_folder")).toBool();
    meta.last_modified = json.value(QStringLiteral("last_modified")).toString();
    meta.children_loaded = json.value(QStringLiteral("children_loaded")).toBool() ? StorageMetaChildrenLoadStatus::LOADED
                                                                                  : StorageMetaChildrenLoadStatus::NOT_LOADED;
    for (const QJsonValue &child : json.value(QStringLiteral("children")).toArray())
        meta.children << from_json(child.toObject());
    return meta;
}

void GetObjectStorageMetaResponse::read_fields(const QJsonObject &json)
{
    meta_list.clear();
    for (const QJsonValue &entry : json.value(QStringLiteral("meta_list")).toArray())
        meta_list << ObjectStorageMeta::from_json(entry.toObject());
}

void GetObjectStorageMetaResponse::write_fields(QJsonObject &json) const
{
    QJsonArray list;
    for (const ObjectStorageMeta &meta : meta_list)
        list.append(meta.to_json());
    json.insert(QStringLiteral("meta_list"), list);
}

void GetObjectStorageMetaRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("conn_conf"), conf_json(conn_conf));
    json.insert(QStringLiteral("prefix"), prefix);
    json.insert(QStringLiteral("max_size"), max_size);
    json.insert(QStringLiteral("starting_token"), starting_token ? QJsonValue(*starting_token) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("element_uuid"), element_uuid);
}

void GetObjectStorageMetaRequest::read_fields(const QJsonObject &json)
{
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
    read_text(json, QStringLiteral("prefix"), prefix);
    max_size = json.value(QStringLiteral("max_size")).toInt(max_size);
    starting_token = read_optional_text(json, QStringLiteral("starting_token"));
    read_text(json, QStringLiteral("element_uuid"), element_uuid);
}

void CreateFolderRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("full_path"), full_path);
    json.insert(QStringLiteral("conn_conf"), conf_json(conn_conf));
}

void CreateFolderRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("full_path"), full_path);
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
}

void DeleteKeysRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("keys"), QJsonArray::fromStringList(keys));
    json.insert(QStringLiteral("delete_sub_keys"), delete_sub_keys);
    json.insert(QStringLiteral("conn_conf"), conf_json(conn_conf));
}

void DeleteKeysRequest::read_fields(const QJsonObject &json)
{
    keys.clear();
    for (const QJsonValue &key : json.value(QStringLiteral("keys")).toArray())
        keys << key.toString();
    read_flag(json, QStringLiteral("delete_sub_keys"), delete_sub_keys);
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
}

void PreviewResponse::read_fields(const QJsonObject &json)
{
    csv_str = json.value(QStringLiteral("csv_str")).toString();
    const QJsonValue stats = json.value(QStringLiteral("selection_stats"));
    if (!stats.isObject()) {
        selection_stats.reset();
        return;
    }
    const QJsonObject object = stats.toObject();
    selection_stats = SelectionStats{object.value(QStringLiteral("sample_rows")).toInteger(),
                                     object.value(QStringLiteral("total_rows")).toInteger(-1),
                                     object.value(QStringLiteral("total_size_in_bytes")).toInteger()};
}

void PreviewResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("csv_str"), csv_str);
    json.insert(QStringLiteral("selection_stats"),
                selection_stats ? QJsonValue(QJsonObject{{QStringLiteral("sample_rows"), selection_stats->sample_rows},
                                                         {QStringLiteral("total_rows"), selection_stats->total_rows},
                                                         {QStringLiteral("total_size_in_bytes"),
                                                          selection_stats->total_size_in_bytes}})
                                : QJsonValue(QJsonValue::Null));
}

void PreviewRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("conn_conf"), conf_json(conn_conf));
}

void PreviewRequest::read_fields(const QJsonObject &json)
{
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
}

// --- the worker's own files ----------------------------------------------------------------------

void GetFileStatusRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("path"), path);
    if (conn_conf)
        json.insert(QStringLiteral("conn_conf"), conf_json(conn_conf));
    if (!with_checksum)
        json.insert(QStringLiteral("with_checksum"), false);
    if (with_sheet_names)
        json.insert(QStringLiteral("with_sheet_names"), true);
}

void GetFileStatusRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("path"), path);
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
    with_checksum = json.value(QStringLiteral("with_checksum")).toBool(true);
    with_sheet_names = json.value(QStringLiteral("with_sheet_names")).toBool(false);
}

void GetFileStatusResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("exists"), exists);
    if (!exists)
        return;
    json.insert(QStringLiteral("is_dir"), is_dir);
    json.insert(QStringLiteral("size"), size);
    json.insert(QStringLiteral("modified"), modified);
    if (sha256)
        json.insert(QStringLiteral("sha256"), *sha256);
    if (sheet_names)
        json.insert(QStringLiteral("sheet_names"), QJsonArray::fromStringList(*sheet_names));
}

void GetFileStatusResponse::read_fields(const QJsonObject &json)
{
    exists = json.value(QStringLiteral("exists")).toBool();
    is_dir = json.value(QStringLiteral("is_dir")).toBool();
    size = json.value(QStringLiteral("size")).toInteger();
    modified = json.value(QStringLiteral("modified")).toString();
    sha256 = read_optional_text(json, QStringLiteral("sha256"));
    const QJsonValue sheets = json.value(QStringLiteral("sheet_names"));
    if (sheets.isArray()) {
        QStringList names;
        for (const QJsonValue &name : sheets.toArray()) {
            if (!name.isString())
                malformed(QStringLiteral("a sheet name is not a text"));
            names << name.toString();
        }
        sheet_names = names;
    } else {
        sheet_names.reset();
    }
}

void UploadChunkRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("path"), path);
    json.insert(QStringLiteral("transfer_id"), transfer_id);
    if (cancel) {
        json.insert(QStringLiteral("cancel"), true);
        return;
    }
    json.insert(QStringLiteral("offset"), offset);
    json.insert(QStringLiteral("last"), last);
    if (sha256)
        json.insert(QStringLiteral("sha256"), *sha256);
}

void UploadChunkRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("path"), path);
    read_text(json, QStringLiteral("transfer_id"), transfer_id);
    read_flag(json, QStringLiteral("cancel"), cancel);
    read_number(json, QStringLiteral("offset"), offset);
    read_flag(json, QStringLiteral("last"), last);
    sha256 = read_optional_text(json, QStringLiteral("sha256"));
}

void DownloadChunkRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("path"), path);
    json.insert(QStringLiteral("offset"), offset);
    json.insert(QStringLiteral("size"), size);
}

void DownloadChunkRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("path"), path);
    read_number(json, QStringLiteral("offset"), offset);
    read_number(json, QStringLiteral("size"), size);
}

void DownloadChunkResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("bytes"), bytes);
    json.insert(QStringLiteral("eof"), eof);
}

void DownloadChunkResponse::read_fields(const QJsonObject &json)
{
    bytes = json.value(QStringLiteral("bytes")).toInteger();
    eof = json.value(QStringLiteral("eof")).toBool();
}

void OpenTransferRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("path"), path);
    json.insert(QStringLiteral("upload"), upload);
    if (upload)
        json.insert(QStringLiteral("size"), size);
    if (!block_digest.isEmpty())
        json.insert(QStringLiteral("block_digest"), block_digest);
}

void OpenTransferRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("path"), path);
    read_flag(json, QStringLiteral("upload"), upload);
    read_number(json, QStringLiteral("size"), size);
    read_text(json, QStringLiteral("block_digest"), block_digest);
}

void OpenTransferResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("ticket"), ticket);
    json.insert(QStringLiteral("port"), port);
    json.insert(QStringLiteral("size"), size);
    if (!block_digest.isEmpty())
        json.insert(QStringLiteral("block_digest"), block_digest);
    if (!local_socket.isEmpty())
        json.insert(QStringLiteral("local_socket"), local_socket);
}

void OpenTransferResponse::read_fields(const QJsonObject &json)
{
    ticket = json.value(QStringLiteral("ticket")).toString();
    port = json.value(QStringLiteral("port")).toInt();
    size = json.value(QStringLiteral("size")).toInteger();
    block_digest = json.value(QStringLiteral("block_digest")).toString();
    local_socket = json.value(QStringLiteral("local_socket")).toString();
}

void TransferDoneResponse::write_fields(QJsonObject &json) const
{
    if (sha256)
        json.insert(QStringLiteral("sha256"), *sha256);
    if (bytes)
        json.insert(QStringLiteral("bytes"), *bytes);
}

void TransferDoneResponse::read_fields(const QJsonObject &json)
{
    sha256 = read_optional_text(json, QStringLiteral("sha256"));
    if (json.value(QStringLiteral("bytes")).isDouble())
        bytes = json.value(QStringLiteral("bytes")).toInteger();
}

void StartServiceRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("svc_name"), svc_name);
    if (!additional_start_args.isEmpty())
        json.insert(QStringLiteral("additional_start_args"), QJsonArray::fromStringList(additional_start_args));
}

void StartServiceRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("svc_name"), svc_name);
    const QJsonValue args = json.value(QStringLiteral("additional_start_args"));
    if (!args.isUndefined() && !args.isNull() && !args.isArray())
        malformed_request(QStringLiteral("additional_start_args"));
    for (const QJsonValue &arg : args.toArray()) {
        if (!arg.isString())
            malformed_request(QStringLiteral("additional_start_args"));
        additional_start_args << arg.toString();
    }
}

void StartServiceResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("port"), port);
    json.insert(QStringLiteral("token"), token);
    json.insert(QStringLiteral("program"), program);
}

void StartServiceResponse::read_fields(const QJsonObject &json)
{
    port = json.value(QStringLiteral("port")).toInt();
    token = json.value(QStringLiteral("token")).toString();
    program = json.value(QStringLiteral("program")).toString();
}
