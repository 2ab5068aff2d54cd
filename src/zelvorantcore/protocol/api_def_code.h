#pragma once

// The code page's test of a Python function or an SQL query on a sample of the worksheet that a
// Cloud Worker holds. Wire form as in api_def.h.

#include "api_def.h"

#include <QString>

#include <optional>

class TestCodeResponse : public APIResponse
{
public:
    // The result table as base64 (standard alphabet, padded) of UTF-8 CSV with a header line and
    // no index; empty on a failure.
    QString test_result_csv_b;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Runs the code on a sample of the worker's copy of the worksheet, which it leaves unchanged.
class TestCodeRequest : public APIRequest
{
public:
    using Response = TestCodeResponse;
    // "TOP", "BOTTOM", "RANDOM" or "ALL"; none takes every row.
    std::optional<QString> sampling_method;
    // None with "ALL".
    std::optional<qint64> sample_size;
    // The code's UTF-8 bytes in standard base64 (Step::encode_code_block).
    QString code_block_encoded;
    bool is_sql = false;
    // The name the query gives the worksheet; none for Python.
    std::optional<QString> sql_table_name;

    static QString type() { return QStringLiteral("TEST_CODE"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};
