/*
 * Describes where a worksheet's data comes from (files, S3, databases, memory) and which engine
 * runs it, and turns both into JSON and back. A source kind handles its own fields in validate,
 * to_json and from_json and leaves the sampling fields to ConnConf. ConnConfFactory picks the kind
 * by conn_type, while ConnConfClassFactory holds a table of fields for the relational kinds, which
 * drives their defaults, their validation and part of the choice of secrets. The codecs registered
 * at the end let recipe steps hold these objects; they store sources without their secret fields.
 */
#include "api_base.h"

#include "zelvorantcore/base/conn_names.h"
#include "steps.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Writers and readers share these keys. They are part of the stored form: with a changed text,
// values stored earlier would no longer be found.
const QString KEY_CONN_TYPE = QStringLiteral("conn_type");
const QString KEY_WS_UUID = QStringLiteral("ws_uuid");
const QString KEY_SAMPLING_METHOD = QStringLiteral("sampling_method");
const QString KEY_SAMPLE_SIZE_APP = QStringLiteral("sample_size_app");
const QString KEY_SAMPLE_SIZE = QStringLiteral("sample_size");
const QString KEY_SOURCE = QStringLiteral("source");

// Reads a count stored as a number or as text: 250 and "250" both give 250. A missing key, null or
// text such as "many" gives none, which is not the same as 0.
std::optional<qint64> optional_int(const QJsonObject &json, const QString &key)
{
    const QJsonValue v = json.value(key);
    // JSON numbers are doubles; a fraction is cut off, so 2.9 gives 2.
    if (v.isDouble())
        return qint64(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

QJsonValue optional_json(const std::optional<qint64> &value)
{
    // None is written as null, which optional_int reads back as none. Going through double keeps
    // counts exact up to 2^53.
    return value ? QJsonValue(double(*value)) : QJsonValue();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ConnConf

OPResult ConnConf::validate() const
{
    // An empty method means that none was chosen and passes. The comparison ignores case, so "top"
    // is accepted, but the member keeps the text as it was given.
    if (!sampling_method.isEmpty()) {
        static const QStringList techniques = {QStringLiteral("ALL"), QStringLiteral("TOP"),
                                               QStringLiteral("RANDOM"), QStringLiteral("BOTTOM")};
        if (!techniques.contains(sampling_method.toUpper()))
            return OPResult::fail(QStringLiteral("Unknown sampling technique \"%1\".").arg(sampling_method));
    }
    // Unset and 0 both pass; only a negative count is refused.
    if (sample_size_app && *sample_size_app < 0)
        return OPResult::fail(QStringLiteral("The number of rows to read cannot be negative."));
    if (sample_size && *sample_size < 0)
        return OPResult::fail(QStringLiteral("The number of rows to read on the Cloud Worker cannot be negative."));
    return OPResult::ok();
}

// The flag is ignored because the common part holds nothing secret. The sampling keys are written
// even when unset, as null, while the worksheet's id appears only when there is one.
QJsonObject ConnConf::to_json(bool) const
{
    QJsonObject json;
    json.insert(KEY_CONN_TYPE, zlv_conn_name(conn_type));
    if (!ws_uuid.isEmpty())
        json.insert(KEY_WS_UUID, ws_uuid);
    json.insert(KEY_SAMPLING_METHOD, sampling_method.isEmpty() ? QJsonValue() : QJsonValue(sampling_method));
    json.insert(KEY_SAMPLE_SIZE_APP, optional_json(sample_size_app));
    json.insert(KEY_SAMPLE_SIZE, optional_json(sample_size));
    return json;
}

// Compares the stored forms with secrets included, so two sources that differ only in a password
// are not equal. A field that a subclass adds takes part as soon as its to_json writes it.
bool ConnConf::equals(const ConnConf &other) const
{
    return conn_type == other.conn_type && to_json(true) == other.to_json(true);
}

// Overwrites all four members: a key missing from the JSON leaves empty text or none, not the
// earlier value. The kind is not read here, since the constructor has already fixed it.
void ConnConf::read_common(const QJsonObject &json)
{
    ws_uuid = json.value(KEY_WS_UUID).toString();
    sampling_method = json.value(KEY_SAMPLING_METHOD).toString();
    sample_size_app = optional_int(json, KEY_SAMPLE_SIZE_APP);
    sample_size = optional_int(json, KEY_SAMPLE_SIZE);
}

// ---------------------------------------------------------------------------------------------
// Files

LocalFileConnConf::LocalFileConnConf(const QString &file_path)
    : ConnConf(ZLVConn::LOCAL_FILE), file_path(file_path)
{
}

QString LocalFileConnConf::friendly_desc() const
{
    return QFileInfo(file_path).fileName();
}

QString LocalFileConnConf::friendly_long_desc() const
{
    if (!sheet_name.isEmpty())
        return QStringLiteral("Local file: %1, sheet %2").arg(file_path, sheet_name);
    return QStringLiteral("Local file: %1").arg(file_path);
}

OPResult LocalFileConnConf::validate() const
{
    // Trimming serves the check only; a path of blanks counts as empty, and the stored path keeps
    // its blanks.
    if (file_path.trimmed().isEmpty())
        return OPResult::fail(QStringLiteral("Please choose a file."));
    return ConnConf::validate();
}

QJsonObject LocalFileConnConf::to_json(bool include_secrets) const
{
    QJsonObject json = ConnConf::to_json(include_secrets);
    json.insert(QStringLiteral("file_path"), file_path);
    // Only when chosen: readers of older files know no sheet and read the first.
    if (!sheet_name.isEmpty())
        json.insert(QStringLiteral("sheet_name"), sheet_name);
    return json;
}

std::shared_ptr<LocalFileConnConf> LocalFileConnConf::from_json(const QJsonObject &json)
{
    // A missing path gives an empty one, which is no error here but fails later in validate.
    auto conf = std::make_shared<LocalFileConnConf>(json.value(QStringLiteral("file_path")).toString());
    conf->sheet_name = json.value(QStringLiteral("sheet_name")).toString();
    conf->read_common(json);
    return conf;
}

NodeFileConnConf::NodeFileConnConf(const QString &file_path) : ConnConf(ZLVConn::NODE_FILE), file_path(file_path) {}

QString NodeFileConnConf::friendly_desc() const
{
    // Cuts at "/" itself instead of asking QFileInfo, because the path belongs to the worker and
    // not to this computer. Empty sections are skipped, so "/data/in/" gives "in" and
    // "/data/cars.csv" gives "cars.csv".
    return file_path.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
}

QString NodeFileConnConf::friendly_long_desc() const
{
    if (!sheet_name.isEmpty())
        return QStringLiteral("Cloud Worker file: %1, sheet %2").arg(file_path, sheet_name);
    return QStringLiteral("Cloud Worker file: %1").arg(file_path);
}

OPResult NodeFileConnConf::validate() const
{
    if (file_path.trimmed().isEmpty())
        return OPResult::fail(QStringLiteral("Please choose a file on the Cloud Worker."));
    return ConnConf::validate();
}

QJsonObject NodeFileConnConf::to_json(bool include_secrets) const
{
    QJsonObject json = ConnConf::to_json(include_secrets);
    json.insert(QStringLiteral("file_path"), file_path);
    // As for a local file: only when chosen.
    if (!sheet_name.isEmpty())
        json.insert(QStringLiteral("sheet_name"), sheet_name);
    return json;
}

std::shared_ptr<NodeFileConnConf> NodeFileConnConf::from_json(const QJsonObject &json)
{
    auto conf = std::make_shared<NodeFileConnConf>(json.value(QStringLiteral("file_path")).toString());
    conf->sheet_name = json.value(QStringLiteral("sheet_name")).toString();
    conf->read_common(json);
    return conf;
}

// ---------------------------------------------------------------------------------------------
// S3

S3ConnConf::S3ConnConf() : ConnConf(ZLVConn::S3) {}

QString S3ConnConf::friendly_desc() const
{
    // A single key names the source by its last section, "in/2024/cars.csv" as "cars.csv". With no
    // key or several, no one name fits and the bucket stands for them.
    if (s3_keys.size() == 1)
        return s3_keys.first().section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    return s3_bucket;
}

QString S3ConnConf::friendly_long_desc() const
{
    QString text = QStringLiteral("S3 bucket: %1").arg(s3_bucket);
    if (!s3_keys.isEmpty())
        text += QStringLiteral("\nKeys: %1").arg(s3_keys.join(QStringLiteral(", ")));
    return text;
}

OPResult S3ConnConf::validate() const
{
    if (s3_bucket.trimmed().isEmpty())
        return OPResult::fail(QStringLiteral("Please enter the bucket name."));
    // The endpoint is optional; it is checked only when given.
    if (!s3_endpoint_url.isEmpty()) {
        const QUrl url(s3_endpoint_url.trimmed(), QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            || url.host().isEmpty())
            return OPResult::fail(QStringLiteral("The endpoint \"%1\" is not an http or https address.")
                                      .arg(strip_url_credentials(s3_endpoint_url)));
    }
    return ConnConf::validate();
}

QJsonObject S3ConnConf::to_json(bool include_secrets) const
{
    QJsonObject json = ConnConf::to_json(include_secrets);
    json.insert(QStringLiteral("aws_region"), aws_region);
    json.insert(QStringLiteral("aws_access_key_id"), aws_access_key_id);
    json.insert(QStringLiteral("s3_bucket"), s3_bucket);
    json.insert(QStringLiteral("s3_keys"), QJsonArray::fromStringList(s3_keys));
    // Credentials inside the address are dropped even when secrets are asked for; the key fields
    // are the place for them.
    json.insert(QStringLiteral("s3_endpoint_url"), strip_url_credentials(s3_endpoint_url));
    // Only the secret key and the session token are held back. The access key id is written in
    // both cases, so a source restored without secrets still tells which key it needs.
    if (include_secrets) {
        json.insert(QStringLiteral("aws_secret_access_key"), aws_secret_access_key);
        json.insert(QStringLiteral("aws_session_token"), aws_session_token);
    }
    return json;
}

std::shared_ptr<S3ConnConf> S3ConnConf::from_json(const QJsonObject &json)
{
    auto conf = std::make_shared<S3ConnConf>();
    conf->read_common(json);
    conf->aws_region = json.value(QStringLiteral("aws_region")).toString();
    conf->aws_access_key_id = json.value(QStringLiteral("aws_access_key_id")).toString();
    conf->aws_secret_access_key = json.value(QStringLiteral("aws_secret_access_key")).toString();
    conf->aws_session_token = json.value(QStringLiteral("aws_session_token")).toString();
    conf->s3_bucket = json.value(QStringLiteral("s3_bucket")).toString();
    conf->s3_endpoint_url = json.value(QStringLiteral("s3_endpoint_url")).toString();
    // A missing or malformed list reads as an empty array, so the loop adds nothing and the source
    // names the bucket alone.
    for (const QJsonValue &v : json.value(QStringLiteral("s3_keys")).toArray())
        conf->s3_keys << v.toString();
    return conf;
}

// ---------------------------------------------------------------------------------------------
// Relational

RelationalConnConf::RelationalConnConf(ZLVConn kind) : ConnConf(kind) {}

// The table a query reads when it reads one ("SELECT ... FROM schema.flights WHERE ..." reads
// flights); empty for a join, a subquery or several tables. A quoted part keeps its dots and
// blanks, and its doubled quote stands for one ("Käse ""quoted"" cars").
static QString table_read_by(const QString &query)
{
    // One part of a table name: in double quotes, backticks or square brackets, or a bare run of
    // letters, digits, "_" and "$". Inside quotes a doubled closing sign belongs to the part and
    // does not end it.
    static const QString part =
        QStringLiteral(R"((?:"(?:[^"]|"")+"|`(?:[^`]|``)+`|\[(?:[^\]]|\]\])+\]|[\w$]+))");
    // Captures the whole dotted name after FROM, blanks around the dots included. The word
    // boundary keeps a column such as valid_from from matching, and the Unicode option lets a bare
    // name hold letters such as "ä".
    static const QRegularExpression from(QStringLiteral(R"(\bfrom\s+((?:%1\s*\.\s*)*%1))").arg(part),
                                         QRegularExpression::CaseInsensitiveOption
                                             | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression one_part(part, QRegularExpression::UseUnicodePropertiesOption);
    // Signs that more than one table may be read. The comma test covers everything after FROM up
    // to a semicolon, so "FROM a ORDER BY b, c" also yields no name; friendly_desc then falls back
    // to the database.
    static const QRegularExpression other(QStringLiteral(R"(\bjoin\b|\(\s*select\b|\bfrom\b[^;]*,)"),
                                          QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatchIterator found = from.globalMatch(query);
    if (!found.hasNext())
        return {};
    // The name must be taken before the iterator is asked again. A second FROM, as in a UNION of
    // two selects, means that no single table names the result.
    const QString name = found.next().captured(1);
    if (found.hasNext() || other.match(query).hasMatch())
        return {};
    // The parts one after the other from the start: a closing quote could open a false part.
    QString last;
    // For shop."a.b" the loop reads shop up to 4, skips the dot, then reads "a.b" with its quotes
    // as one part from 5 on. Splitting at dots would cut that name in two.
    for (qsizetype at = 0; at < name.size();) {
        if (name.at(at).isSpace() || name.at(at) == QLatin1Char('.')) {
            ++at;
            continue;
        }
        // Anchored, so a part has to begin exactly at this position; otherwise the search could
        // jump ahead over text that is no part. A match holds at least one character, so the loop
        // moves on each time.
        const QRegularExpressionMatch match =
            one_part.match(name, at, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
        if (!match.hasMatch())
            return {};
        // Overwritten by each later part, so database and schema drop out and the table remains.
        last = match.captured(0);
        at = match.capturedEnd(0);
    }
    if (last.size() >= 2) {
        const QChar open = last.front();
        // Only a square bracket closes with a different sign. The closing sign is also the one
        // that is doubled inside: [a]]b] loses its outer brackets and becomes a]b.
        const QChar close = open == QLatin1Char('[') ? QLatin1Char(']') : open;
        if (open == QLatin1Char('"') || open == QLatin1Char('`') || open == QLatin1Char('[')) {
            last = last.mid(1, last.size() - 2);
            last.replace(QString(2, close), QString(close));
        }
    }
    return last;
}

QString RelationalConnConf::friendly_desc() const
{
    // The names are tried from the most to the least specific: target table, the one table the
    // query reads, the database, and last the kind itself, so a source without any of them still
    // has a name.
    if (!target_table_name.isEmpty())
        return target_table_name;
    // A worksheet over one table is named after it.
    if (const QString table = table_read_by(sql_query); !table.isEmpty())
        return table;
    const QString db = fields.value(QStringLiteral("database")).toString();
    return db.isEmpty() ? zlv_conn_name(conn_type) : db;
}

QString RelationalConnConf::friendly_long_desc() const
{
    QString text = QStringLiteral("%1 database").arg(zlv_conn_name(conn_type));
    const QString host = fields.value(QStringLiteral("host")).toString();
    const QString db = fields.value(QStringLiteral("database")).toString();
    if (!host.isEmpty())
        text += QStringLiteral(" on %1").arg(host);
    if (!db.isEmpty())
        text += QStringLiteral(", %1").arg(db);
    if (!sql_query.isEmpty())
        text += QStringLiteral("\nQuery: %1").arg(sql_query);
    return text;
}

// A stored value wins even when it is empty; the default of the kind applies only when the key is
// missing. An emptied port is therefore reported as missing by validate_fields and not quietly set
// back to, say, 5432.
QString RelationalConnConf::field_text(const QString &name) const
{
    const auto it = fields.constFind(name);
    if (it != fields.constEnd())
        return it->toString();
    // Asked first because get_conn_conf_class throws for a kind that is not relational.
    if (!zlv_conn_is_relational(conn_type))
        return {};
    const ConnConfField *field = ConnConfClassFactory::get_conn_conf_class(conn_type).field(name);
    return field && field->ui_map ? field->ui_map->default_value : QString();
}

// A field is secret by any of three signs: this source lists it, its name says so, or its kind
// shows it as a password. The last one covers names that do not look secret, such as the
// connection_string of CUSTOM_DB.
bool RelationalConnConf::is_secret_field(const QString &name) const
{
    if (secret_fields.contains(name) || is_secret_key(name))
        return true;
    // Without a table of fields for the kind, the first two signs have to do.
    if (!zlv_conn_is_relational(conn_type))
        return false;
    const ConnConfField *field = ConnConfClassFactory::get_conn_conf_class(conn_type).field(name);
    return field && field->ui_map && field->ui_map->is_password;
}

// Returns the first field that fails with its error, in the order of the kind's table, or two
// empty texts when all is well. Callers test the error, not the name.
std::pair<QString, QString> RelationalConnConf::validate_fields() const
{
    if (!zlv_conn_is_relational(conn_type))
        return {QStringLiteral("conn_type"), QStringLiteral("%1 is not a database kind.").arg(zlv_conn_name(conn_type))};
    for (const ConnConfField &field : ConnConfClassFactory::get_conn_conf_class(conn_type).fields) {
        // Goes through field_text, so a field left out of the source passes when its kind has a
        // default for it.
        const QString value = field_text(field.name).trimmed();
        if (field.ui_map && field.ui_map->is_required && value.isEmpty())
            return {field.name, QStringLiteral("A value is required.")};
        // Any field called "port" has to be a whole number from 1 to 65535: "0", "70000" and "54a"
        // are refused. An empty one gets this far only where the port is not required.
        if (field.name == QLatin1String("port") && !value.isEmpty()) {
            bool ok = false;
            const int port = value.toInt(&ok);
            if (!ok || port < 1 || port > 65535)
                return {field.name, QStringLiteral("\"%1\" is not a port number (1 to 65535).").arg(value)};
        }
    }
    return {};
}

OPResult RelationalConnConf::validate() const
{
    const auto [name, error] = validate_fields();
    if (!error.isEmpty()) {
        // Shows the label the user knows instead of the key: a port of "0" gives "Port: "0" is not
        // a port number (1 to 65535)."
        QString shown = name;
        // For a wrong kind the error comes with the name "conn_type", and looking up its class
        // would throw, so the name is then shown as it is.
        if (zlv_conn_is_relational(conn_type)) {
            const ConnConfField *field = ConnConfClassFactory::get_conn_conf_class(conn_type).field(name);
            if (field && field->ui_map && !field->ui_map->visible_name.isEmpty())
                shown = field->ui_map->visible_name;
        }
        return OPResult::fail(QStringLiteral("%1: %2").arg(shown, error));
    }
    return ConnConf::validate();
}

QJsonObject RelationalConnConf::to_json(bool include_secrets) const
{
    QJsonObject json = ConnConf::to_json(include_secrets);
    json.insert(QStringLiteral("sql_query"), sql_query);
    json.insert(QStringLiteral("target_table_name"), target_table_name);
    // Works on a copy: the secrets are taken out of the stored form while the source itself keeps
    // them and can still connect.
    QVariantMap stored = fields;
    if (!include_secrets) {
        for (auto it = stored.begin(); it != stored.end();) {
            if (is_secret_field(it.key())) {
                // erase already returns the next entry; stepping on as well would skip one, which
                // might be a secret.
                it = stored.erase(it);
                continue;
            }
            // Only texts can hold an address with credentials. Other values are left alone so that
            // they keep their JSON type.
            if (it->typeId() == QMetaType::QString)
                *it = strip_url_credentials(it->toString());
            ++it;
        }
    }
    json.insert(QStringLiteral("fields"), QJsonObject::fromVariantMap(stored));
    return json;
}

std::shared_ptr<RelationalConnConf> RelationalConnConf::from_json(const QJsonObject &json)
{
    const auto kind = zlv_conn_from_value(json.value(QStringLiteral("conn_type")).toString());
    // ConnConfFactory::from_json has refused unknown kinds before it comes here, so this default
    // matters only to code that calls this method directly.
    auto conf = std::make_shared<RelationalConnConf>(kind.value_or(ZLVConn::POSTGRESQL));
    conf->read_common(json);
    conf->sql_query = json.value(QStringLiteral("sql_query")).toString();
    conf->target_table_name = json.value(QStringLiteral("target_table_name")).toString();
    // Fields missing from the JSON, such as secrets that were not stored, stay missing; field_text
    // then gives the kind's default, if there is one.
    conf->fields = json.value(QStringLiteral("fields")).toObject().toVariantMap();
    return conf;
}

// ---------------------------------------------------------------------------------------------
// Configuration classes of the relational kinds

namespace {

ConnConfField shown(const char *name, const char *visible_name, bool required, const QString &default_value = {},
                    const QString &tip = {}, bool password = false)
{
    // The names are read as Latin-1, so keys and labels have to keep to it. The password flag does
    // more than hide the input: is_secret_field uses it to keep the value out of JSON written
    // without secrets.
    return ConnConfField{QString::fromLatin1(name),
                         UIMap{true, QString::fromLatin1(visible_name), required, default_value, tip, password}};
}

ConnConfField password_field(const char *name = "password", const char *visible_name = "Password")
{
    // Not required, so a login without a password passes validation.
    return shown(name, visible_name, false, {}, {}, true);
}

// host, port, database, user and password: what most servers ask for.
QList<ConnConfField> server_fields(const QString &port, const char *database_name = "Database",
                                   bool database_required = true)
{
    // The order counts: validate_fields reports the first failure, so an empty host is named
    // before an empty database.
    return {shown("host", "Host", true, {}, QStringLiteral("db.example.com")),
            shown("port", "Port", true, port),
            shown("database", database_name, database_required),
            shown("user", "User", true),
            password_field()};
}

QList<ConnConfField> aws_fields()
{
    // Only the region is required; both keys may be left empty.
    return {shown("aws_region", "AWS region", true, {}, QStringLiteral("us-east-1")),
            shown("aws_access_key_id", "Access key id", false),
            password_field("aws_secret_access_key", "Secret access key")};
}

// The one place that says what a relational kind asks for. Each key here is also the key in the
// stored fields, so renaming one cuts off the values already stored under it.
QList<ConnConfField> kind_fields(ZLVConn kind)
{
    // Has no default, so a source without a choice yields empty text and still passes validation.
    const ConnConfField sslmode = shown("sslmode", "SSL mode", false, {}, QStringLiteral("prefer, require, verify-full"));
    switch (kind) {
    case ZLVConn::SQLITE:
        return {shown("database", "Database file", true, {}, QStringLiteral("/home/ubuntu/data/music.db"))};
    case ZLVConn::POSTGRESQL:
        return server_fields(QStringLiteral("5432")) << sslmode;
    case ZLVConn::COCKROACHDB:
        return server_fields(QStringLiteral("26257")) << sslmode;
    case ZLVConn::REDSHIFT:
        return server_fields(QStringLiteral("5439")) << sslmode;
    case ZLVConn::MYSQL:
        return server_fields(QStringLiteral("3306"));
    case ZLVConn::MSSQL:
        return server_fields(QStringLiteral("1433"))
               << shown("odbc_driver", "ODBC driver", true, QStringLiteral("ODBC Driver 18 for SQL Server"));
    // Only the label differs; the key stays "database", where friendly_desc and friendly_long_desc
    // look for it.
    case ZLVConn::ORACLE:
        return server_fields(QStringLiteral("1521"), "Service name");
    case ZLVConn::DB2:
        return server_fields(QStringLiteral("50000"));
    // The database may stay empty here; the worksheet is then named after its kind when neither a
    // target table nor the query gives a name.
    case ZLVConn::TERADATA:
        return server_fields(QStringLiteral("1025"), "Database", false);
    case ZLVConn::HANA:
        return server_fields(QStringLiteral("30015"), "Database", false);
    case ZLVConn::CLOUDERA:
    case ZLVConn::HIVE:
        return server_fields(QStringLiteral("10000"))
               << shown("auth", "Authentication", false, {}, QStringLiteral("NONE, LDAP, KERBEROS"));
    case ZLVConn::TRINO:
        return {shown("host", "Host", true, {}, QStringLiteral("trino.example.com")),
                shown("port", "Port", true, QStringLiteral("8080")),
                shown("catalog", "Catalog", true),
                shown("schema", "Schema", false),
                shown("user", "User", true),
                password_field(),
                shown("http_scheme", "HTTP scheme", false, QStringLiteral("https"))};
    case ZLVConn::SNOWFLAKE:
        return {shown("account", "Account", true, {}, QStringLiteral("xy12345.eu-west-1")),
                shown("user", "User", true),
                password_field(),
                shown("database", "Database", true),
                shown("schema", "Schema", false),
                shown("warehouse", "Warehouse", false),
                shown("role", "Role", false)};
    case ZLVConn::DYNAMODB:
        return aws_fields();
    // The two defaults also serve sources stored without these keys, since field_text falls back
    // to them.
    case ZLVConn::ATHENA:
        return aws_fields() << shown("s3_staging_dir", "S3 staging folder", true, {}, QStringLiteral("s3://bucket/athena/"))
                            << shown("schema", "Schema", false, QStringLiteral("default"))
                            << shown("work_group", "Work group", false, QStringLiteral("primary"));
    case ZLVConn::ELASTICSEARCH:
    case ZLVConn::OPENSEARCH:
        return {shown("host", "Host", true, {}, QStringLiteral("search.example.com")),
                shown("port", "Port", true, QStringLiteral("9200")),
                shown("user", "User", false),
                password_field(),
                shown("use_ssl", "Use SSL", false, QStringLiteral("true"))};
    // Being marked as a password, the string is left out when secrets are. Such a source comes
    // back without it, and validate asks for a value until it is entered again.
    case ZLVConn::CUSTOM_DB:
        // The whole connection string may carry a password: shown as one.
        return {shown("connection_string", "ODBC connection string", true, {},
                      QStringLiteral("DRIVER={...};SERVER=...;DATABASE=...;UID=...;PWD=..."), true)};
    // A relational kind without a case of its own gets no fields, and validate_fields then has
    // nothing to check for it.
    default:
        return {};
    }
}

} // namespace

// The pointer leads into this object's list and holds only while the list is unchanged. Null means
// that the kind has no such field, which callers have to test.
const ConnConfField *ConnConfClass::field(const QString &name) const
{
    for (const ConnConfField &f : fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

std::shared_ptr<RelationalConnConf> ConnConfClass::create(const QVariantMap &values, const QString &sql_query) const
{
    auto conf = std::make_shared<RelationalConnConf>(conn_type);
    // Defaults go in first so that a given value replaces them: {port: "6432"} for POSTGRESQL
    // keeps 6432 and not 5432. An empty value replaces a default too, and keys the kind does not
    // know are kept.
    for (const ConnConfField &f : fields) {
        if (f.ui_map)
            conf->fields.insert(f.name, f.ui_map->default_value);
    }
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        conf->fields.insert(it.key(), it.value());
    conf->sql_query = sql_query;
    return conf;
}

const ConnConfClass &ConnConfClassFactory::get_conn_conf_class(ZLVConn kind)
{
    // Built once at the first call, which C++ makes safe between threads, and not changed
    // afterwards. References to a class and pointers to its fields therefore stay valid while the
    // program runs.
    static const QHash<int, ConnConfClass> classes = [] {
        QHash<int, ConnConfClass> all;
        for (ZLVConn k : zlv_conn_all()) {
            if (zlv_conn_is_relational(k))
                all.insert(int(k), ConnConfClass{k, kind_fields(k)});
        }
        return all;
    }();
    const auto it = classes.constFind(int(kind));
    // Thrown instead of returning an empty class, so callers that may hold another kind ask
    // zlv_conn_is_relational first.
    if (it == classes.constEnd())
        throw ZLVError(QStringLiteral("%1 is not a database kind.").arg(zlv_conn_name(kind)));
    return *it;
}

QString zlv_conn_display_name(ZLVConn kind)
{
    return ZLVConnNames::get_name(kind);
}

// ---------------------------------------------------------------------------------------------
// In memory

InMemoryConnConf::InMemoryConnConf(DataFrame::Ptr df, const QString &uuid) : ConnConf(ZLVConn::IN_MEMORY), df(std::move(df))
{
    // Set in the body because ws_uuid belongs to the base class and cannot stand in this
    // initializer list.
    ws_uuid = uuid;
}

QString InMemoryConnConf::friendly_desc() const
{
    return QStringLiteral("In-memory data");
}

OPResult InMemoryConnConf::validate() const
{
    // The frame is not part of the JSON, so a source restored by from_json fails here until it is
    // given one.
    if (!df)
        return OPResult::fail(QStringLiteral("The in-memory data is no longer available."));
    return ConnConf::validate();
}

QJsonObject InMemoryConnConf::to_json(bool include_secrets) const
{
    QJsonObject json = ConnConf::to_json(include_secrets);
    // Records where the rows came from, not the rows themselves. The flag is passed on so that the
    // inner source leaves out its secrets as well.
    if (source_conn_conf)
        json.insert(KEY_SOURCE, source_conn_conf->to_json(include_secrets));
    return json;
}

bool InMemoryConnConf::equals(const ConnConf &other) const
{
    const auto *o = dynamic_cast<const InMemoryConnConf *>(&other);
    // The same frame object is required, not equal contents, so two frames with the same rows make
    // different sources. The cast gives null for another kind, which ends the test before df is
    // read.
    return o && o->df == df && ConnConf::equals(other);
}

std::shared_ptr<InMemoryConnConf> InMemoryConnConf::from_json(const QJsonObject &json)
{
    auto conf = std::make_shared<InMemoryConnConf>();
    conf->read_common(json);
    const QJsonObject source = json.value(KEY_SOURCE).toObject();
    // Only a local file is restored as the origin. A missing entry, an unknown kind or any other
    // one leaves source_conn_conf unset without an error.
    if (zlv_conn_from_value(source.value(KEY_CONN_TYPE).toString()) == ZLVConn::LOCAL_FILE)
        conf->source_conn_conf = LocalFileConnConf::from_json(source);
    return conf;
}

// ---------------------------------------------------------------------------------------------
// Factory

ConnConfPtr ConnConfFactory::create_or_get(const QVariant &value)
{
    // A source that is already an object is handed back itself, not as a copy, so changes made
    // through the result are seen by its other holders.
    if (value.canConvert<ConnConfPtr>() && value.metaType() == QMetaType::fromType<ConnConfPtr>()) {
        ConnConfPtr conf = value.value<ConnConfPtr>();
        if (!conf)
            throw ZLVError(QStringLiteral("No data source was given."));
        return conf;
    }
    // From here on the exact type is compared, because QVariant converts between several of these
    // types and a test for convertibility could take the wrong branch.
    if (value.metaType() == QMetaType::fromType<QJsonObject>())
        return from_json(value.toJsonObject());
    if (value.metaType() == QMetaType::fromType<QVariantMap>())
        return from_json(QJsonObject::fromVariantMap(value.toMap()));
    if (value.metaType() == QMetaType::fromType<QString>() || value.metaType() == QMetaType::fromType<QByteArray>()) {
        QJsonParseError err;
        // Text becomes UTF-8 here, the encoding QJsonDocument expects. Valid JSON that is no
        // object, such as [1], is refused too.
        const QJsonDocument doc = QJsonDocument::fromJson(value.toByteArray(), &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            throw ZLVError(QStringLiteral("The stored data source cannot be read: %1").arg(err.errorString()));
        return from_json(doc.object());
    }
    throw ZLVError(QStringLiteral("The stored data source cannot be read."));
}

ConnConfPtr ConnConfFactory::from_json(const QJsonObject &json)
{
    const QString name = json.value(QStringLiteral("conn_type")).toString();
    const auto kind = zlv_conn_from_value(name);
    // An unknown kind throws, since reading its fields as those of another kind would give a
    // source that points elsewhere.
    if (!kind)
        throw ZLVError(QStringLiteral("Unknown kind of data source \"%1\".").arg(name));
    switch (*kind) {
    case ZLVConn::LOCAL_FILE:
        return LocalFileConnConf::from_json(json);
    case ZLVConn::NODE_FILE:
        return NodeFileConnConf::from_json(json);
    case ZLVConn::S3:
        return S3ConnConf::from_json(json);
    case ZLVConn::IN_MEMORY:
        return InMemoryConnConf::from_json(json);
    // Takes every kind not named above; RelationalConnConf reads conn_type again to learn which
    // one it is.
    default:
        return RelationalConnConf::from_json(json);
    }
}

ConnConfPtr ConnConfFactory::create(ZLVConn kind)
{
    switch (kind) {
    case ZLVConn::LOCAL_FILE:
        return std::make_shared<LocalFileConnConf>();
    case ZLVConn::NODE_FILE:
        return std::make_shared<NodeFileConnConf>();
    case ZLVConn::S3:
        return std::make_shared<S3ConnConf>();
    case ZLVConn::IN_MEMORY:
        return std::make_shared<InMemoryConnConf>();
    default:
        // Starts with no stored fields, unlike ConnConfClass::create, which copies the defaults
        // in. field_text still finds the defaults, but code that reads fields directly does not.
        return std::make_shared<RelationalConnConf>(kind);
    }
}

// ---------------------------------------------------------------------------------------------
// EngConf

QJsonObject EngConf::to_json() const
{
    QJsonObject json;
    json.insert(QStringLiteral("eng_type"), zlv_eng_name(eng_type));
    // Left out when empty; from_json reads the missing key as an empty map, so both forms give the
    // same configuration.
    if (!options.isEmpty())
        json.insert(QStringLiteral("options"), QJsonObject::fromVariantMap(options));
    return json;
}

EngConfPtr EngConf::from_json(const QJsonObject &json)
{
    // Unlike a data source, an unknown engine is no error: it falls back to AUTO, so what was
    // stored can still be read.
    const auto eng = zlv_eng_from_value(json.value(QStringLiteral("eng_type")).toString());
    EngConfPtr conf = create(eng.value_or(ZLVEng::AUTO));
    // Replaces the whole map after creation, so options a constructor may have set do not survive;
    // without a stored entry the map ends up empty.
    conf->options = json.value(QStringLiteral("options")).toObject().toVariantMap();
    return conf;
}

// Engines with a class of their own have to be made here, since from_json relies on this method to
// get the right type back.
EngConfPtr EngConf::create(ZLVEng eng_type)
{
    switch (eng_type) {
    case ZLVEng::DASK:
        return std::make_shared<DaskEngConf>();
    case ZLVEng::RAPIDS_DASK:
        return std::make_shared<RapidsDaskEngConf>();
    default:
        return std::make_shared<EngConf>(eng_type);
    }
}

bool EngConf::operator==(const EngConf &other) const
{
    // Compares the same two things that to_json writes, so a configuration equals the one read
    // back from it as long as its options survive JSON unchanged.
    return eng_type == other.eng_type && options == other.options;
}

// ---------------------------------------------------------------------------------------------
// Stored form inside recipe steps

void register_api_base_step_codecs()
{
    // The static makes the registration happen once, however often the function is called.
    static const bool registered = [] {
        register_step_value_codec(
            QStringLiteral("conn_conf"),
            StepValueCodec{[](const QVariant &v) -> std::optional<QJsonValue> {
                               // None says that the value is not of this codec's type, which
                               // differs from the JSON null given for an empty pointer.
                               if (v.metaType() != QMetaType::fromType<ConnConfPtr>())
                                   return std::nullopt;
                               const ConnConfPtr conf = v.value<ConnConfPtr>();
                               // Written without secrets, so a recipe saved or sent on does not
                               // carry the source's password fields.
                               return conf ? QJsonValue(conf->to_json(false)) : QJsonValue();
                           },
                           [](const QJsonValue &json) -> QVariant {
                               // Null comes back as an empty pointer of the same type and not as
                               // an invalid QVariant, so the value keeps its type on the way
                               // through JSON.
                               if (json.isNull())
                                   return QVariant::fromValue(ConnConfPtr());
                               return QVariant::fromValue(ConnConfFactory::from_json(json.toObject()));
                           }});
        register_step_value_codec(
            QStringLiteral("eng_conf"),
            StepValueCodec{[](const QVariant &v) -> std::optional<QJsonValue> {
                               if (v.metaType() != QMetaType::fromType<EngConfPtr>())
                                   return std::nullopt;
                               const EngConfPtr conf = v.value<EngConfPtr>();
                               // There is no flag for secrets here: the options are written whole.
                               return conf ? QJsonValue(conf->to_json()) : QJsonValue();
                           },
                           [](const QJsonValue &json) -> QVariant {
                               if (json.isNull())
                                   return QVariant::fromValue(EngConfPtr());
                               return QVariant::fromValue(EngConf::from_json(json.toObject()));
                           }});
        // The value itself means nothing; it only gives the static something to be initialized
        // with.
        return true;
    }();
    (void)registered;
}

namespace {
// Registers the codecs whenever this unit is linked, before any recipe is read.
const int codecs_at_start = (register_api_base_step_codecs(), 0);
} // namespace
