#pragma once

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

class ConnConf;
class EngConf;
using ConnConfPtr = std::shared_ptr<ConnConf>;
using EngConfPtr = std::shared_ptr<EngConf>;

// A data source: what to read, and how much of it (the sampling fields). Shared between the
// explorer, pages, jobs and recipe steps as ConnConfPtr; copies are made with clone().
class ConnConf
{
public:
    virtual ~ConnConf() = default;

    ZLVConn conn_type;
    // The worksheet the source belongs to (in-memory data, uploads); empty otherwise.
    QString ws_uuid;
    // Sampling technique: "All", "Top", "Random" or "Bottom"; empty for the default (all rows).
    QString sampling_method;
    // Rows read into the client; none for the default.
    std::optional<qint64> sample_size_app;
    // Rows read on a Cloud Worker; none for all.
    std::optional<qint64> sample_size;

    // A short description, e.g. the file name.
    virtual QString friendly_desc() const = 0;
    // A description that tells the source apart from others, e.g. the full path.
    virtual QString friendly_long_desc() const { return friendly_desc(); }
    // Whether the fields describe a usable source; the failure says which field is wrong.
    virtual OPResult validate() const;

    // The stored form: {"conn_type": "<ZLVConn name>", the sampling fields, the kind's fields}.
    // Secrets (keys, passwords) are written only when asked for, never into worksheet files.
    virtual QJsonObject to_json(bool include_secrets = false) const;
    // A new object with the same values (a shallow copy: in-memory data is shared).
    virtual ConnConfPtr clone() const = 0;
    // Value equality: same kind and same stored form (secrets included).
    virtual bool equals(const ConnConf &other) const;
    bool operator==(const ConnConf &other) const { return equals(other); }

protected:
    explicit ConnConf(ZLVConn kind) : conn_type(kind) {}
    ConnConf(const ConnConf &) = default;
    ConnConf &operator=(const ConnConf &) = default;
    // Reads the fields every kind has from a stored form.
    void read_common(const QJsonObject &json);
};

// A file on the user's computer.
class LocalFileConnConf : public ConnConf
{
public:
    explicit LocalFileConnConf(const QString &file_path = {});

    QString file_path;
    // The sheet of an Excel workbook to read; empty for the first.
    QString sheet_name;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    OPResult validate() const override;
    QJsonObject to_json(bool include_secrets = false) const override;
    ConnConfPtr clone() const override { return std::make_shared<LocalFileConnConf>(*this); }
    static std::shared_ptr<LocalFileConnConf> from_json(const QJsonObject &json);
};

// A file on a Cloud Worker.
class NodeFileConnConf : public ConnConf
{
public:
    explicit NodeFileConnConf(const QString &file_path = {});

    QString file_path;
    // The sheet of an Excel workbook to read; empty for the first.
    QString sheet_name;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    OPResult validate() const override;
    QJsonObject to_json(bool include_secrets = false) const override;
    ConnConfPtr clone() const override { return std::make_shared<NodeFileConnConf>(*this); }
    static std::shared_ptr<NodeFileConnConf> from_json(const QJsonObject &json);
};

// Objects in an S3 bucket, read through a Cloud Worker.
class S3ConnConf : public ConnConf
{
public:
    S3ConnConf();

    QString aws_region;
    QString aws_access_key_id;
    QString aws_secret_access_key; // secret
    QString aws_session_token;     // secret
    QString s3_bucket;
    QStringList s3_keys;
    // The address of an S3-compatible server (e.g. "http://127.0.0.1:4568"); empty for the
    // provider's own endpoint of aws_region.
    QString s3_endpoint_url;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    OPResult validate() const override;
    QJsonObject to_json(bool include_secrets = false) const override;
    ConnConfPtr clone() const override { return std::make_shared<S3ConnConf>(*this); }
    static std::shared_ptr<S3ConnConf> from_json(const QJsonObject &json);
};

// A SQL database, read through a Cloud Worker. The kind is one of the relational ZLVConn members.
class RelationalConnConf : public ConnConf
{
public:
    explicit RelationalConnConf(ZLVConn kind = ZLVConn::POSTGRESQL);

    QString sql_query;
    QString target_table_name;
    // The kind's connection settings (host, port, database, user, ...), by field name; the
    // kind's fields are listed by ConnConfClassFactory.
    QVariantMap fields;
    // Names in `fields` whose values are secrets beyond the kind's password fields and those
    // is_secret_key() recognises.
    QStringList secret_fields = {QStringLiteral("password"), QStringLiteral("token")};

    // A field's value as text: the stored value, else the kind's default.
    QString field_text(const QString &name) const;
    bool is_secret_field(const QString &name) const;
    // The first field found invalid and why; two empty texts when every field is valid.
    std::pair<QString, QString> validate_fields() const;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    OPResult validate() const override;
    QJsonObject to_json(bool include_secrets = false) const override;
    ConnConfPtr clone() const override { return std::make_shared<RelationalConnConf>(*this); }
    static std::shared_ptr<RelationalConnConf> from_json(const QJsonObject &json);
};

// What the connection dialog shows of a field.
struct UIMap
{
    bool auto_display = true;
    QString visible_name;
    bool is_required = false;
    QString default_value;
    QString tip;
    bool is_password = false;
};

struct ConnConfField
{
    QString name;
    // None for a field the dialog never shows.
    std::optional<UIMap> ui_map;
};

// The configuration class of a relational kind: its fields in their order, with their defaults.
class ConnConfClass
{
public:
    ZLVConn conn_type = ZLVConn::POSTGRESQL;
    QList<ConnConfField> fields;

    const ConnConfField *field(const QString &name) const;
    // A configuration of the kind with the class defaults, then `values` as given (texts as
    // typed, not trimmed); not validated.
    std::shared_ptr<RelationalConnConf> create(const QVariantMap &values = {}, const QString &sql_query = {}) const;
};

// A table already in memory (a pasted table, a result page, the right side of a join).
class InMemoryConnConf : public ConnConf
{
public:
    explicit InMemoryConnConf(DataFrame::Ptr df = {}, const QString &ws_uuid = {});

    DataFrame::Ptr df;
    // The local file the frame was read from, or none. It is kept in the stored form, so that
    // a worksheet file opened anew, whose frame is gone, can read the data again.
    std::shared_ptr<LocalFileConnConf> source_conn_conf;

    QString friendly_desc() const override;
    OPResult validate() const override;
    QJsonObject to_json(bool include_secrets = false) const override;
    ConnConfPtr clone() const override { return std::make_shared<InMemoryConnConf>(*this); }
    // Equal when the stored forms match and both hold the very same frame.
    bool equals(const ConnConf &other) const override;
    static std::shared_ptr<InMemoryConnConf> from_json(const QJsonObject &json);
};

// Rebuilds connection configurations from their stored form.
class ConnConfFactory
{
public:
    // `value` holds a ConnConfPtr (returned as it is), a stored form as QVariantMap or
    // QJsonObject, or that form as JSON text. Throws ZLVError when it is none of these or names
    // an unknown kind.
    static ConnConfPtr create_or_get(const QVariant &value);
    static ConnConfPtr from_json(const QJsonObject &json);
    // A new, empty configuration of the kind.
    static ConnConfPtr create(ZLVConn kind);
};

// The configuration classes of the relational kinds.
class ConnConfClassFactory
{
public:
    // Throws ZLVError for a kind that is not relational.
    static const ConnConfClass &get_conn_conf_class(ZLVConn kind);
};

// The kind's name as users see it, e.g. "PostgreSQL".
QString zlv_conn_display_name(ZLVConn kind);

// How a worksheet's steps run on a Cloud Worker.
class EngConf
{
public:
    explicit EngConf(ZLVEng eng_type = ZLVEng::AUTO) : eng_type(eng_type) {}
    virtual ~EngConf() = default;

    ZLVEng eng_type;
    // Engine-specific settings (workers, memory, ...).
    QVariantMap options;

    QString short_desc() const { return zlv_eng_text(eng_type); }
    QJsonObject to_json() const;
    static EngConfPtr from_json(const QJsonObject &json);
    // The configuration class of an engine, with its defaults.
    static EngConfPtr create(ZLVEng eng_type);
    virtual EngConfPtr clone() const { return std::make_shared<EngConf>(*this); }
    bool operator==(const EngConf &other) const;
};

class DaskEngConf : public EngConf
{
public:
    DaskEngConf() : EngConf(ZLVEng::DASK) {}
    EngConfPtr clone() const override { return std::make_shared<DaskEngConf>(*this); }
};

class RapidsDaskEngConf : public EngConf
{
public:
    RapidsDaskEngConf() : EngConf(ZLVEng::RAPIDS_DASK) {}
    EngConfPtr clone() const override { return std::make_shared<RapidsDaskEngConf>(*this); }
};

// Lets recipe steps store the connection and engine configurations they hold (CONN_CONF,
// NODE_ENG_CONF), without secrets. Safe to call more than once.
void register_api_base_step_codecs();

Q_DECLARE_METATYPE(ConnConfPtr)
Q_DECLARE_METATYPE(EngConfPtr)
