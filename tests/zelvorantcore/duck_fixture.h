/*
 * Opens a DuckDB database of its own with one connection, runs SQL on it and returns the first
 * result column as strings. Tables made by one call stay for later ones until the object is
 * destroyed. A failed statement throws ZLVError with DuckDB's message, while a failed open ends
 * the process.
 */
#pragma once

// A bare in-memory DuckDB for checking compiled expressions against real data.

#include "zelvorantcore/base/core_def.h"

#include <duckdb.h>

#include <QString>
#include <QStringList>

class DuckFixture
{
public:
    DuckFixture()
    {
        if (duckdb_open(nullptr, &m_db) != DuckDBSuccess || duckdb_connect(m_db, &m_con) != DuckDBSuccess)
            qFatal("cannot open DuckDB");
    }
    ~DuckFixture()
    {
        duckdb_disconnect(&m_con);
        duckdb_close(&m_db);
    }

    void exec(const QString &sql) { query(sql); }

    // The first column of the result, each cell as text, "<null>" for missing.
    QStringList query(const QString &sql)
    {
        duckdb_result result;
        const QByteArray utf8 = sql.toUtf8();
        if (duckdb_query(m_con, utf8.constData(), &result) != DuckDBSuccess) {
            // The message belongs to the result, so it is copied before the result is destroyed.
            const QString error = QString::fromUtf8(duckdb_result_error(&result));
            duckdb_destroy_result(&result);
            throw ZLVError(error);
        }
        QStringList cells;
        if (duckdb_column_count(&result) > 0) {
            for (idx_t row = 0; row < duckdb_row_count(&result); ++row) {
                // Tested first, so a missing value stays distinct from an empty string.
                if (duckdb_value_is_null(&result, 0, row)) {
                    cells << QStringLiteral("<null>");
                    continue;
                }
                char *text = duckdb_value_varchar(&result, 0, row);
                cells << QString::fromUtf8(text);
                duckdb_free(text);
            }
        }
        duckdb_destroy_result(&result);
        return cells;
    }

private:
    duckdb_database m_db = nullptr;
    duckdb_connection m_con = nullptr;
};
