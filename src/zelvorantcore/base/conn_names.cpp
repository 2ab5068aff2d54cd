/*
 * Turns connection kinds into the names shown to users with one switch and no state of its own; a
 * kind given as text is first converted to the enum and then goes through the same switch.
 */
#include "conn_names.h"

QString ZLVConnNames::get_name(ZLVConn kind)
{
    // With no default branch, a compiler that warns about unhandled enumerators can point at a
    // kind added without a display name.
    switch (kind) {
    case ZLVConn::LOCAL_FILE: return QStringLiteral("Local File");
    case ZLVConn::NODE_FILE: return QStringLiteral("Cloud Worker File");
    case ZLVConn::S3: return QStringLiteral("S3");
    case ZLVConn::IN_MEMORY: return QStringLiteral("In Memory");
    case ZLVConn::SQLITE: return QStringLiteral("SQLite");
    case ZLVConn::POSTGRESQL: return QStringLiteral("PostgreSQL");
    case ZLVConn::MYSQL: return QStringLiteral("MySQL");
    case ZLVConn::SNOWFLAKE: return QStringLiteral("Snowflake");
    case ZLVConn::COCKROACHDB: return QStringLiteral("CockroachDB");
    case ZLVConn::TRINO: return QStringLiteral("Trino");
    case ZLVConn::MSSQL: return QStringLiteral("SQL Server");
    case ZLVConn::CLOUDERA: return QStringLiteral("Cloudera");
    case ZLVConn::DYNAMODB: return QStringLiteral("DynamoDB");
    case ZLVConn::ELASTICSEARCH: return QStringLiteral("Elasticsearch");
    case ZLVConn::OPENSEARCH: return QStringLiteral("OpenSearch");
    case ZLVConn::ATHENA: return QStringLiteral("Athena");
    case ZLVConn::HIVE: return QStringLiteral("Hive");
    case ZLVConn::CUSTOM_DB: return QStringLiteral("Custom Database");
    case ZLVConn::REDSHIFT: return QStringLiteral("Redshift");
    case ZLVConn::ORACLE: return QStringLiteral("Oracle");
    case ZLVConn::DB2: return QStringLiteral("Db2");
    case ZLVConn::TERADATA: return QStringLiteral("Teradata");
    case ZLVConn::HANA: return QStringLiteral("SAP HANA");
    }
    // Reached only by a value that matches no case above; it gets what zlv_conn_name() returns.
    return zlv_conn_name(kind);
}

QString ZLVConnNames::get_name_with_str(const QString &name)
{
    const std::optional<ZLVConn> kind = zlv_conn_from_value(name);
    // The unknown name is refused before the optional is dereferenced, and the message quotes it
    // as the caller gave it.
    if (!kind)
        throw ZLVError(QStringLiteral("\"%1\" is not a kind of connection.").arg(name));
    return get_name(*kind);
}
