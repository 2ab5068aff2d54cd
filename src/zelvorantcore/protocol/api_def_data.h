#pragma once

// Requests about the data a Cloud Worker reaches beside its own files: scripts it runs, the
// tables of a database and pages of a bucket's listing.

#include "api_def.h"

#include <QList>
#include <QString>

#include <optional>

class RunScriptResponse : public APIResponse
{
public:
    QString std_out;
    QString std_err;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Runs a script of the worker's files (".sh", ".py" or ".command"), with sudo when asked (sudo
// never prompts on a worker: without a password-less sudo the run fails).
class RunScriptRequest : public APIRequest
{
public:
    using Response = RunScriptResponse;
    QString script_path;
    bool run_as_sudo = false;
    // Answer when the script has ended (with its output); otherwise once it has started.
    bool wait_for_end = true;

    static QString type() { return QStringLiteral("RUN_SCRIPT"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// Installs the driver of a database kind on the worker with the installer shipped beside the
// worker program. Only the kinds listed here have an installer; the worker picks the script by
// the kind itself, never by a name it was sent.
class InstallDriverRequest : public APIRequest
{
public:
    using Response = RunScriptResponse;
    ZLVConn kind = ZLVConn::CUSTOM_DB;

    static QList<ZLVConn> installable_kinds();
    static bool is_installable(ZLVConn kind) { return installable_kinds().contains(kind); }
    // The installer's file name in the worker's "connectors" folder.
    static QString script_name(ZLVConn kind);

    static QString type() { return QStringLiteral("INSTALL_DRIVER"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

struct DBTableMeta
{
    // Empty where the database has no schemas (SQLite).
    QString schema;
    QString name;
    bool is_view = false;
};

class GetDBTablesResponse : public APIResponse
{
public:
    QStringList schema_list;
    QList<DBTableMeta> table_list;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// The schemas and tables (and views) of a relational connection, as its driver lists them.
class GetDBTablesRequest : public APIRequest
{
public:
    using Response = GetDBTablesResponse;
    ConnConfPtr conn_conf;
    // The tables of this schema only; none for every schema. Sent only when set.
    std::optional<QString> schema;

    static QString type() { return QStringLiteral("GET_DB_TABLES"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// A listing with the token of the page that follows it, for callers that read a large bucket
// page by page (send it back as starting_token).
class GetObjectStorageMetaPageResponse : public GetObjectStorageMetaResponse
{
public:
    // None after the last page.
    std::optional<QString> next_token;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

class GetObjectStorageMetaPageRequest : public GetObjectStorageMetaRequest
{
public:
    using Response = GetObjectStorageMetaPageResponse;
};

// The query a new SQL editor starts with, for the connection's kind (none: the generic one).
QString relational_sample_sql(std::optional<ZLVConn> kind);
// A query that lists the database's tables, for the kinds that have one; empty otherwise.
QString relational_table_search_sql(std::optional<ZLVConn> kind);

// --- objects of a bucket, read and written in parts by the worker that reaches it --------------

class S3ReadRangeResponse : public APIResponse
{
public:
    // The object's whole size and its entity tag, as the storage service gave them.
    qint64 total_size = 0;
    QString etag;
    // The bytes travel beside the answer.
    QByteArray chunk;
    void read_data(const QByteArray &data) override { chunk = data; }
    QByteArray data() const override { return chunk; }

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Up to `size` bytes of a bucket's key from `offset`; size 0 reads the whole object (an empty
// one has no range to ask for). With an etag the read fails once the object is no longer that
// one (it was written meanwhile).
class S3ReadRangeRequest : public APIRequest
{
public:
    using Response = S3ReadRangeResponse;
    ConnConfPtr conn_conf;
    QString key;
    qint64 offset = 0;
    qint64 size = 1 << 20;
    QString etag;

    static QString type() { return QStringLiteral("S3_READ_RANGE"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

class S3WritePartResponse : public APIResponse
{
public:
    QString etag;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// One part of a multipart upload into a bucket's key, its bytes beside the request. Without an
// upload id the bytes are the whole object, written at once.
class S3WritePartRequest : public APIRequest
{
public:
    using Response = S3WritePartResponse;
    ConnConfPtr conn_conf;
    QString key;
    QString upload_id;
    qint64 part_number = 0;
    QByteArray chunk;

    static QString type() { return QStringLiteral("S3_WRITE_PART"); }
    QString request_type() const override { return type(); }
    QByteArray data() const override { return chunk; }
    void read_data(const QByteArray &bytes) override { chunk = bytes; }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

class S3MultipartResponse : public APIResponse
{
public:
    // The upload a "start" opened.
    QString upload_id;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Opens, completes or aborts a multipart upload into a bucket's key. Until it is completed no
// object stands under the key; an aborted one leaves none.
class S3MultipartRequest : public APIRequest
{
public:
    using Response = S3MultipartResponse;
    static inline const QString START = QStringLiteral("start");
    static inline const QString COMPLETE = QStringLiteral("complete");
    static inline const QString ABORT = QStringLiteral("abort");

    ConnConfPtr conn_conf;
    QString key;
    QString action;
    QString upload_id;
    // The entity tags of the parts, numbered from 1 in this order (complete only).
    QStringList part_etags;

    static QString type() { return QStringLiteral("S3_MULTIPART"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};
