// The expression language: any text compiled as a filter and as a formula, and what compiles
// run on a small frame; a filter also through the in-memory filter, against DuckDB.
#include "fuzz_support.h"

#include "zelvorantcore/engine/expr/dataprep.h"
#include "zelvorantcore/sheets/steprun.h"

namespace {

const DataFrame::Ptr &frame()
{
    static const DataFrame::Ptr df = run_sql({}, QStringLiteral(
        "SELECT * FROM (VALUES (1, 'Ann', 1.5, TRUE, TIMESTAMP '2024-01-31 13:45:00'), "
        "(2, NULL, NULL, NULL, NULL), (3, 'a]b', -2.0, FALSE, TIMESTAMP '1999-12-31 23:59:59')) "
        "AS v(\"id\", \"name\", \"score\", \"flag\", \"when\")"));
    return df;
}

void run(const CompiledExpr &expr)
{
    run_sql({{QStringLiteral("df"), frame()}}, QStringLiteral("SELECT ") + expr.sql + QStringLiteral(" FROM df"));
}

// A filter the frame's columns answer in memory must keep the rows DuckDB keeps with its SQL.
void run_filter(const CompiledExpr &expr)
{
    run(expr);
    if (filter_rows(frame(), expr)->to_delimited() != filter_rows(frame(), expr.sql)->to_delimited())
        qFatal("The in-memory filter and DuckDB keep different rows for %s", qPrintable(expr.sql));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const ExprSchema schema = expr_schema_of(*frame(), QStringLiteral("df"));
    try {
        run_filter(compile_filter_expression(text, schema));
    } catch (const ZLVError &) {
    }
    try {
        run(DataPrepC::compile_formula(text, schema));
    } catch (const ZLVError &) {
    }
    return 0;
}
