#include "api_def_data.h"
#include "api_def_p.h"

#include <QJsonArray>

using namespace api_fields;

void RunScriptResponse::read_fields(const QJsonObject &json)
{
    std_out = json.value(QStringLiteral("std_out")).toString();
    std_err = json.value(QStringLiteral("std_err")).toString();
}

void RunScriptResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("std_out"), std_out);
    json.insert(QStringLiteral("std_err"), std_err);
}

void RunScriptRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("script_path"), script_path);
    json.insert(QStringLiteral("run_as_sudo"), run_as_sudo);
    json.insert(QStringLiteral("wait_for_end"), wait_for_end);
}

void RunScriptRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("script_path"), script_path);
    read_flag(json, QStringLiteral("run_as_sudo"), run_as_sudo);
    read_flag(json, QStringLiteral("wait_for_end"), wait_for_end);
}

QList<ZLVConn> InstallDriverRequest::installable_kinds()
{
    // SQL Server and other ODBC databases: Qt's ODBC driver, unixODBC and FreeTDS.
    return {ZLVConn::MSSQL, ZLVConn::CUSTOM_DB};
}

QString InstallDriverRequest::script_name(ZLVConn kind)
{
    return QStringLiteral("install_%1_driver.sh").arg(zlv_conn_name(kind).toLower());
}

void InstallDriverRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("driver"), zlv_conn_name(kind));
}

void InstallDriverRequest::read_fields(const QJsonObject &json)
{
    QString name;
    read_text(json, QStringLiteral("driver"), name);
    const std::optional<ZLVConn> named = zlv_conn_from_value(name);
    if (!named || !is_installable(*named))
        throw UserError(QStringLiteral("The Cloud Worker has no installer for the driver \"%1\".").arg(name));
    kind = *named;
}

void GetDBTablesResponse::read_fields(const QJsonObject &json)
{
    schema_list.clear();
    table_list.clear();
    for (const QJsonValue &schema : json.value(QStringLiteral("schema_list")).toArray())
        schema_list << schema.toString();
    for (const QJsonValue &entry : json.value(QStringLiteral("table_list")).toArray()) {
        const QJsonObject table = entry.toObject();
        table_list << DBTableMeta{table.value(QStringLiteral("schema")).toString(),
                                  table.value(QStringLiteral("name")).toString(),
                                  table.value(QStringLiteral("is_view")).toBool()};
    }
}

void GetDBTablesResponse::write_fields(QJsonObject &json) const
{
    QJsonArray tables;
    for (const DBTableMeta &table : table_list)
        tables.append(QJsonObject{{QStringLiteral("schema"), table.schema},
                                  {QStringLiteral("name"), table.name},
                                  {QStringLiteral("is_view"), table.is_view}});
    json.insert(QStringLiteral("schema_list"), QJsonArray::fromStringList(schema_list));
    json.insert(QStringLiteral("table_list"), tables);
}

void GetDBTablesRequest::write_fields(QJsonObject &json) const
{
    // The worker needs the password to reach the database.
    json.insert(QStringLiteral("conn_conf"), conn_conf ? QJsonValue(conn_conf->to_json(true)) : QJsonValue());
    if (schema)
        json.insert(QStringLiteral("schema"), *schema);
}

void GetDBTablesRequest::read_fields(const QJsonObject &json)
{
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
    schema = read_optional_text(json, QStringLiteral("schema"));
}

void GetObjectStorageMetaPageResponse::read_fields(const QJsonObject &json)
{
    GetObjectStorageMetaResponse::read_fields(json);
    const QJsonValue token = json.value(QStringLiteral("next_token"));
    next_token = token.isString() && !token.toString().isEmpty() ? std::optional<QString>(token.toString()) : std::nullopt;
}

void GetObjectStorageMetaPageResponse::write_fields(QJsonObject &json) const
{
    GetObjectStorageMetaResponse::write_fields(json);
    json.insert(QStringLiteral("next_token"), next_token ? QJsonValue(*next_token) : QJsonValue());
}

QString relational_sample_sql(std::optional<ZLVConn> kind)
{
    if (kind == ZLVConn::SQLITE)
        return QStringLiteral("select * \nfrom artists \n-- where Name = 'Ada Quill' \nlimit 1000");
    if (kind == ZLVConn::ORACLE)
        return QStringLiteral("SELECT * FROM TABLE\nWHERE ROWNUM < 1000");
    if (kind == ZLVConn::MSSQL)
        return QStringLiteral("SELECT TOP(1000) * FROM TABLE");
    return QStringLiteral("SELECT * FROM TABLE\nLIMIT 1000");
}

QString relational_table_search_sql(std::optional<ZLVConn> kind)
{
    if (!kind)
        return {};
    const QString search_header = QStringLiteral("-- You can use the below query to search tables\n"
                                                 "-- Please consider filtering to limit the result\n");
    const QString blanks16(16, QLatin1Char(' '));
    switch (*kind) {
    case ZLVConn::POSTGRESQL:
    case ZLVConn::MYSQL:
    case ZLVConn::SNOWFLAKE:
    case ZLVConn::COCKROACHDB:
    case ZLVConn::TRINO:
    case ZLVConn::MSSQL:
    case ZLVConn::CLOUDERA:
        return search_header
               + QStringLiteral("        \nselect table_schema, table_name from information_schema.tables\n"
                                "-- where table_name like '%_add_table_name_here_%'\n"
                                "order by table_schema, table_name\n\n"
                                "-- You can also search for views \n"
                                "-- select table_schema, table_name from information_schema.views\n"
                                "-- where table_name like '%_add_view_name_here_%'\n"
                                "-- order by table_schema, table_name");
    case ZLVConn::SQLITE:
        return QStringLiteral("-- You can use the below query to search tables\n") + blanks16
               + QStringLiteral("\nSELECT name FROM sqlite_schema\n"
                                "WHERE type = 'table' and name NOT LIKE 'sqlite_%'\n"
                                "-- AND name like '%_add_table_name_here_%'");
    case ZLVConn::REDSHIFT:
        return search_header + blanks16
               + QStringLiteral("\nselect distinct schemaname, tablename\nfrom pg_table_def\n"
                                "-- where tablename like '%_add_table_name_here_%'\n"
                                "order by schemaname, tablename");
    case ZLVConn::ORACLE:
        return QStringLiteral(
            "-- You can use the below query to lists all tables and views accessible to the current user \n"
            "-- Please consider filtering by owner or name to limit the result\n\n"
            "SELECT 'Table' as TYPE, OWNER, TABLE_NAME as NAME \nFROM ALL_TABLES\nWHERE ROWNUM < 100\n"
            "-- AND LOWER(TABLE_NAME) like '%_add_table_name_here_%'\n"
            "-- AND LOWER(OWNER) like '%_add_owner_here_%'\nUNION ALL\n"
            "SELECT 'View', OWNER, VIEW_NAME\nFROM ALL_VIEWS\nWHERE ROWNUM < 100\n"
            "-- AND LOWER(VIEW_NAME) like '%_add_view_name_here_%'\n"
            "-- AND LOWER(OWNER) like '%_add_owner_here_%'\nORDER BY TYPE, OWNER, NAME ASC");
    case ZLVConn::DB2:
        return search_header + blanks16
               + QStringLiteral("\nselect tab.tabschema as schema_name,\n    tab.tabname as table_name\n"
                                "from syscat.tables tab\nwhere tab.type = 'T' and tab.tabschema not like 'SYS%'\n"
                                "-- and tab.tabname like '%_add_table_name_here_%'\n"
                                "order by tab.tabschema, tab.tabname");
    case ZLVConn::TERADATA:
        return search_header + blanks16
               + QStringLiteral("\nSELECT  DatabaseName, TableName\nFROM    DBC.TablesV\nWHERE   TableKind = 'T'\n"
                                "-- AND TableName like '%_add_table_name_here_%'\n"
                                "ORDER BY DatabaseName, TableName");
    case ZLVConn::HANA:
        return search_header + QStringLiteral("\nselect * from tables");
    default:
        return {};
    }
}

// --- objects of a bucket in parts ----------------------------------------------------------------

// The worker needs the secrets to reach the bucket.
static QJsonValue bucket_conf_json(const ConnConfPtr &conf)
{
    return conf ? QJsonValue(conf->to_json(true)) : QJsonValue(QJsonValue::Null);
}

void S3ReadRangeResponse::read_fields(const QJsonObject &json)
{
    total_size = json.value(QStringLiteral("total_size")).toInteger();
    etag = json.value(QStringLiteral("etag")).toString();
}

void S3ReadRangeResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("total_size"), total_size);
    json.insert(QStringLiteral("etag"), etag);
}

void S3ReadRangeRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("conn_conf"), bucket_conf_json(conn_conf));
    json.insert(QStringLiteral("key"), key);
    json.insert(QStringLiteral("offset"), offset);
    json.insert(QStringLiteral("size"), size);
    json.insert(QStringLiteral("etag"), etag);
}

void S3ReadRangeRequest::read_fields(const QJsonObject &json)
{
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
    read_text(json, QStringLiteral("key"), key);
    read_number(json, QStringLiteral("offset"), offset);
    read_number(json, QStringLiteral("size"), size);
    read_text(json, QStringLiteral("etag"), etag);
}

void S3WritePartResponse::read_fields(const QJsonObject &json)
{
    etag = json.value(QStringLiteral("etag")).toString();
}

void S3WritePartResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("etag"), etag);
}

void S3WritePartRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("conn_conf"), bucket_conf_json(conn_conf));
    json.insert(QStringLiteral("key"), key);
    json.insert(QStringLiteral("upload_id"), upload_id);
    json.insert(QStringLiteral("part_number"), part_number);
}

void S3WritePartRequest::read_fields(const QJsonObject &json)
{
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
    read_text(json, QStringLiteral("key"), key);
    read_text(json, QStringLiteral("upload_id"), upload_id);
    read_number(json, QStringLiteral("part_number"), part_number);
}

void S3MultipartResponse::read_fields(const QJsonObject &json)
{
    upload_id = json.value(QStringLiteral("upload_id")).toString();
}

void S3MultipartResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("upload_id"), upload_id);
}

void S3MultipartRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("conn_conf"), bucket_conf_json(conn_conf));
    json.insert(QStringLiteral("key"), key);
    json.insert(QStringLiteral("action"), action);
    json.insert(QStringLiteral("upload_id"), upload_id);
    json.insert(QStringLiteral("part_etags"), QJsonArray::fromStringList(part_etags));
}

void S3MultipartRequest::read_fields(const QJsonObject &json)
{
    conn_conf = read_conf(json, QStringLiteral("conn_conf"));
    read_text(json, QStringLiteral("key"), key);
    read_text(json, QStringLiteral("action"), action);
    read_text(json, QStringLiteral("upload_id"), upload_id);
    const QJsonValue etags = json.value(QStringLiteral("part_etags"));
    if (etags.isNull() || etags.isUndefined())
        return;
    if (!etags.isArray())
        malformed_request(QStringLiteral("part_etags"));
    part_etags.clear();
    for (const QJsonValue &etag : etags.toArray()) {
        if (!etag.isString())
            malformed_request(QStringLiteral("part_etags"));
        part_etags << etag.toString();
    }
}
