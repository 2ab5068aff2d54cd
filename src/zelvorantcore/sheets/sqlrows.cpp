/*
 * Decides whether an SQL statement gives the same rows when run on pieces of a table as when run
 * on the whole. It has the engine serialise its own parse tree as JSON and reads that, so no SQL
 * is parsed here. sql_why_not_rowwise checks the statement's shape first, from the number of
 * statements down to GROUP BY and sampling, then walks the expressions of the select list and
 * WHERE for anything that looks beyond its row. The first obstacle found is returned as a phrase
 * for the user; an empty text means that none was found.
 */
#include "sqlrows.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// The parse tree of one statement as the engine's SQL parser gives it. Throws UserError when it
// does not parse.
QJsonObject parse_tree(const QString &sql)
{
    // The statement is bound as a parameter, so it is only parsed as text handed to
    // json_serialize_sql and is not run, whatever quotes it holds.
    const DataFrame::Ptr parsed = run_sql({}, QStringLiteral("SELECT json_serialize_sql(?::VARCHAR) AS tree"), {sql});
    if (!parsed || parsed->row_count() != 1)
        throw UserError(QStringLiteral("The SQL statement cannot be read."));
    // Text that is not a JSON object gives an empty object here; the caller then finds 0
    // statements in it and refuses.
    return QJsonDocument::fromJson(parsed->cell(0, 0).toString().toUtf8()).object();
}

// The names come from the engine's own catalogue, in lower case, and are fetched once per process
// at the first function call met. Aggregates added to the engine after that are not in the set.
const QSet<QString> &aggregate_names()
{
    static const QSet<QString> names = [] {
        QSet<QString> out;
        const DataFrame::Ptr df = run_sql(
            {}, QStringLiteral("SELECT DISTINCT lower(function_name) FROM duckdb_functions() "
                               "WHERE function_type = 'aggregate'"));
        for (qsizetype row = 0; df && row < df->row_count(); ++row)
            out.insert(df->cell(row, 0).toString());
        return out;
    }();
    return names;
}

// Why an expression tree is not row-wise, or empty.
QString why_not_in(const QJsonValue &value)
{
    // Goes through the tree depth first without knowing the layout of each node type: arrays and
    // objects are searched, and plain values such as numbers, texts and null end the descent. The
    // first reason found is passed straight up.
    if (value.isArray()) {
        for (const QJsonValue &item : value.toArray()) {
            if (QString why = why_not_in(item); !why.isEmpty())
                return why;
        }
        return {};
    }
    if (!value.isObject())
        return {};
    const QJsonObject node = value.toObject();
    const QString kind = node.value(QStringLiteral("class")).toString();
    if (kind == QLatin1String("WINDOW"))
        return QStringLiteral("it uses a window function");
    if (kind == QLatin1String("SUBQUERY"))
        return QStringLiteral("it holds a subquery");
    if (kind == QLatin1String("FUNCTION") || kind == QLatin1String("AGGREGATE")) {
        const QString name = node.value(QStringLiteral("function_name")).toString().toLower();
        // The parser does not yet tell sum(x) from upper(x), both being plain function calls, so
        // the name decides: sum is in the set and is refused, upper is not and its arguments are
        // searched next.
        if (kind == QLatin1String("AGGREGATE") || aggregate_names().contains(name))
            return QStringLiteral("it uses the aggregate %1()").arg(name);
    }
    for (auto it = node.constBegin(); it != node.constEnd(); ++it) {
        if (QString why = why_not_in(it.value()); !why.isEmpty())
            return why;
    }
    return {};
}

} // namespace

// The order of the checks sets which reason the user reads when several apply: a join with GROUP
// BY is reported as a join.
QString sql_why_not_rowwise(const QString &sql, const QString &table)
{
    QJsonObject tree;
    try {
        tree = parse_tree(sql);
    } catch (const ZLVError &e) {
        return QStringLiteral("the statement cannot be read: %1").arg(e.message());
    }
    // A syntax error does not make json_serialize_sql fail; it comes back as a tree with "error"
    // set and the parser's message.
    if (tree.value(QStringLiteral("error")).toBool())
        return QStringLiteral("the statement cannot be read: %1").arg(tree.value(QStringLiteral("error_message")).toString());
    const QJsonArray statements = tree.value(QStringLiteral("statements")).toArray();
    // Two statements parted by a semicolon stop here, as does an empty text, which holds none.
    if (statements.size() != 1)
        return QStringLiteral("it holds %1 statements, not one").arg(statements.size());
    const QJsonObject node = statements.first().toObject().value(QStringLiteral("node")).toObject();
    if (node.value(QStringLiteral("type")).toString() != QLatin1String("SELECT_NODE"))
        return QStringLiteral("it is not a single SELECT (UNION and the like combine whole tables)");
    if (!node.value(QStringLiteral("cte_map")).toObject().value(QStringLiteral("map")).toArray().isEmpty())
        return QStringLiteral("it has a WITH clause");
    // A modifier of any type refuses the statement, since each branch returns; the first in the
    // list gives the reason.
    for (const QJsonValue &modifier : node.value(QStringLiteral("modifiers")).toArray()) {
        const QString type = modifier.toObject().value(QStringLiteral("type")).toString();
        if (type == QLatin1String("ORDER_MODIFIER"))
            return QStringLiteral("it has ORDER BY");
        if (type == QLatin1String("LIMIT_MODIFIER") || type == QLatin1String("LIMIT_PERCENT_MODIFIER"))
            return QStringLiteral("it has LIMIT");
        if (type == QLatin1String("DISTINCT_MODIFIER"))
            return QStringLiteral("it has DISTINCT");
        return QStringLiteral("it has %1").arg(type);
    }
    // Only a plain table without a schema, named like the worksheet, passes, in any letter case as
    // SQL compares names. A subquery, a table function or a SELECT without FROM fails the type
    // test.
    const QJsonObject from = node.value(QStringLiteral("from_table")).toObject();
    if (from.value(QStringLiteral("type")).toString() != QLatin1String("BASE_TABLE")
        || !from.value(QStringLiteral("schema_name")).toString().isEmpty()
        || from.value(QStringLiteral("table_name")).toString().compare(table, Qt::CaseInsensitive) != 0)
        return from.value(QStringLiteral("type")).toString() == QLatin1String("JOIN")
                   ? QStringLiteral("it joins tables")
                   : QStringLiteral("it reads from something other than the worksheet's table %1").arg(table);
    // A clause that was not written can be missing, null or an empty array in the tree; the three
    // count as absent.
    const auto present = [&node](const char *key) {
        const QJsonValue value = node.value(QLatin1String(key));
        return !value.isNull() && !value.isUndefined() && value != QJsonValue(QJsonArray());
    };
    // GROUP BY ALL groups without naming its expressions.
    if (present("group_expressions") || present("group_sets")
        || node.value(QStringLiteral("aggregate_handling")).toString() == QLatin1String("FORCE_AGGREGATES"))
        return QStringLiteral("it has GROUP BY");
    if (present("having"))
        return QStringLiteral("it has HAVING");
    if (present("qualify"))
        return QStringLiteral("it has QUALIFY");
    if (present("sample"))
        return QStringLiteral("it samples rows");
    if (QString why = why_not_in(node.value(QStringLiteral("select_list"))); !why.isEmpty())
        return why;
    // The last check: a missing WHERE is no object, so it gives the empty text that means
    // row-wise.
    return why_not_in(node.value(QStringLiteral("where_clause")));
}
