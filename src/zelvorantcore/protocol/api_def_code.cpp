#include "api_def_code.h"
#include "api_def_p.h"

using namespace api_fields;

void TestCodeResponse::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("test_result_csv_b"), test_result_csv_b);
}

void TestCodeResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("test_result_csv_b"), test_result_csv_b);
}

void TestCodeRequest::write_fields(QJsonObject &json) const
{
    const QJsonValue null(QJsonValue::Null);
    json.insert(QStringLiteral("sampling_method"), sampling_method ? QJsonValue(*sampling_method) : null);
    json.insert(QStringLiteral("sample_size"), sample_size ? QJsonValue(*sample_size) : null);
    json.insert(QStringLiteral("code_block_encoded"), code_block_encoded);
    json.insert(QStringLiteral("is_sql"), is_sql);
    json.insert(QStringLiteral("sql_table_name"), sql_table_name ? QJsonValue(*sql_table_name) : null);
}

void TestCodeRequest::read_fields(const QJsonObject &json)
{
    sampling_method = read_optional_text(json, QStringLiteral("sampling_method"));
    const QJsonValue size = json.value(QStringLiteral("sample_size"));
    if (size.isDouble())
        sample_size = size.toInteger();
    else if (size.isNull() || size.isUndefined())
        sample_size.reset();
    else
        malformed_request(QStringLiteral("sample_size"));
    read_text(json, QStringLiteral("code_block_encoded"), code_block_encoded);
    read_flag(json, QStringLiteral("is_sql"), is_sql);
    sql_table_name = read_optional_text(json, QStringLiteral("sql_table_name"));
}
