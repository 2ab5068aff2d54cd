/*
 * Runs worksheet steps on data frames. run_step_on_frame checks the input and hands it to the
 * function of the step's type, which reads the parameters, builds SQL or calls an in-memory
 * routine and returns a new frame, sharing the storage of columns it leaves alone where it can.
 * run_steps_on_frame replays a list and takes a shorter route where row-wise steps lead into a
 * group-by; instant_eval_formula tests a formula on one row. Input frames are not changed, so a
 * failed attempt can be repeated from the same frame. Mistakes in a step's parameters come out as
 * UserError.
 */
#include "steprun.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"

#include "api_base.h"
#include "zelvorantcore/engine/expr/dataprep.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/engine/python/pyrunner.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// View and column names used inside the generated SQL. check_new_column_name refuses new columns
// that begin with __zlv_, so a name typed by the user does not meet one of these helpers.
const QString DF = QStringLiteral("df");
const QString ALL = QStringLiteral("__zlv_all");
const QString POS = QStringLiteral("__zlv_pos");
const QString STATS = QStringLiteral("__zlv_stats");
const QString WHOLE = QStringLiteral("__zlv_whole");

// Upper bounds that keep a step from filling the memory by accident.
constexpr int MAX_NEW_COLUMNS = 5000;
constexpr qint64 MAX_CROSS_JOIN_ROWS = 20'000'000;
constexpr int INSTANT_EVAL_TIMEOUT_MS = 15'000;

// Marked noreturn so that branches ending in it need no return value and code after them can rely
// on the check.
[[noreturn]] void user_error(const QString &message)
{
    throw UserError(message);
}

QString ident(const QString &name)
{
    return sql_identifier(name);
}

SqlOptions sql_options(const StepRunContext &context)
{
    SqlOptions options;
    options.cancel = context.cancel;
    return options;
}

// A query over the frame as the view "df". With `keep_labels`, the frame's row labels are
// visible and a result that selects them (SELECT * does) keeps them.
DataFrame::Ptr query(const DataFrame::Ptr &df, const QString &sql, const StepRunContext &context,
                     bool keep_labels = true)
{
    // No parameters are bound here, so names and values must already be quoted in `sql`, through
    // ident(), expr_sql_text() or a literal.
    return run_sql({{DF, df, keep_labels}}, sql, {}, sql_options(context));
}

// A query whose result does not depend on the order of the frame's rows (an aggregate, or one
// that orders its result): the frame is scanned on every engine thread.
DataFrame::Ptr unordered_query(const DataFrame::Ptr &df, const QString &sql, const StepRunContext &context)
{
    SqlTable table{DF, df};
    // Rows may now reach the query in any order. Use this only where the result cannot show it,
    // like the maximum taken by split_column or the sorted distinct values in one_hot.
    table.ordered = false;
    return run_sql({table}, sql, {}, sql_options(context));
}

// Computes only the given columns in SQL, row for row over the frame "df" (or over `from`,
// a row-preserving query of it), as a frame of its own.
// The columns' SQL reads only its own row, and `stats` (the view STATS, whole in every range).
DataFrame::Ptr compute_columns(const DataFrame::Ptr &df, const QList<std::pair<QString, QString>> &columns,
                               const StepRunContext &context, const QString &from = QStringLiteral("df"),
                               const DataFrame::Ptr &stats = {})
{
    // Each pair is a column name and its SQL: {"a", "x + 1"} becomes x + 1 AS "a".
    QStringList select;
    for (const auto &[name, sql] : columns)
        select << QStringLiteral("%1 AS %2").arg(sql, ident(name));
    std::vector<SqlTable> tables{{DF, df}};
    if (stats) {
        SqlTable whole{STATS, stats};
        // The statistics are one row that every data row reads; marked whole, that row is visible
        // from each range instead of being cut up along with df.
        whole.whole = true;
        tables.push_back(whole);
    }
    // Row for row, so row ranges are computed at once.
    const DataFrame::Ptr computed = run_rowwise_sql(
        tables, QStringLiteral("SELECT %1 FROM %2").arg(select.join(QStringLiteral(", ")), from), {},
        sql_options(context));
    // Callers put these columns beside the frame's by position, so a missing or extra row would
    // shift values to other rows without notice.
    if (computed->row_count() != df->row_count() || computed->column_count() != columns.size())
        throw ZLVError(QStringLiteral("A computed column does not match the frame's rows."));
    return computed;
}

// The frame's columns without `dropped`, then the computed ones; storage stays shared.
DataFrame::Ptr append_columns(const DataFrame::Ptr &df, const DataFrame::Ptr &computed,
                              const QString &dropped = {})
{
    // A null `dropped` keeps every column. The computed names are not compared with the frame's
    // here; callers make sure that they are free.
    std::vector<Column> result;
    for (const Column &column : df->columns()) {
        if (dropped.isNull() || column.name() != dropped)
            result.push_back(column);
    }
    for (const Column &column : computed->columns())
        result.push_back(column);
    return df->with_columns(std::move(result));
}

// The frame's columns with the computed ones right after the column `after`; storage stays shared.
DataFrame::Ptr insert_columns_after(const DataFrame::Ptr &df, const DataFrame::Ptr &computed, const QString &after)
{
    const int at = df->column_index(after);
    // Without a column of that name the new ones go to the end.
    if (at < 0)
        return append_columns(df, computed);
    std::vector<Column> result = df->columns();
    std::vector<Column> added = computed->columns();
    result.insert(result.begin() + at + 1, added.begin(), added.end());
    return df->with_columns(std::move(result));
}

// Puts each computed column, named as given, in place of the frame's column of that name, or
// after the last one; every other column keeps sharing the frame's storage.
DataFrame::Ptr place_columns(const DataFrame::Ptr &df, const DataFrame::Ptr &computed, const QStringList &names)
{
    // Checked again here because run_formula brings a frame that did not pass through
    // compute_columns.
    if (computed->row_count() != df->row_count() || computed->column_count() != names.size())
        throw ZLVError(QStringLiteral("A computed column does not match the frame's rows."));
    std::vector<Column> result = df->columns();
    for (int i = 0; i < computed->column_count(); ++i) {
        const Column column = computed->column(i).renamed(names[i]);
        // Looked up in the original frame, whose positions stay valid in `result`: replacing keeps
        // them, and new columns are added only behind them.
        const int at = df->column_index(names[i]);
        if (at >= 0)
            result[size_t(at)] = column;
        else
            result.push_back(column);
    }
    return df->with_columns(std::move(result));
}

// Computes only the given columns and puts each in place of the column of that name, or after
// the last one.
DataFrame::Ptr with_computed_columns(const DataFrame::Ptr &df, const QList<std::pair<QString, QString>> &columns,
                                     const StepRunContext &context, const DataFrame::Ptr &stats = {})
{
    // A SELECT without columns is no valid SQL, so nothing to compute returns the frame itself.
    if (columns.isEmpty())
        return df;
    QStringList names;
    for (const auto &column : columns)
        names << column.first;
    return place_columns(df, compute_columns(df, columns, context, QStringLiteral("df"), stats), names);
}

// The reference points into the frame, so the frame has to outlive it. The name found is what the
// callers put into SQL.
const Column &require_column(const DataFrame &df, const QString &name)
{
    const Column *column = df.column(name);
    if (!column)
        user_error(QStringLiteral("Column not found: %1").arg(name));
    return *column;
}

ExprType kind_of(const Column &column)
{
    return expr_type_from_dtype(column.dtype_name());
}

// The SQL is the bare quoted name, without a view before it; join() puts "l." or "r." in front
// where two frames are in play.
CompiledExpr column_expr(const Column &column)
{
    return {ident(column.name()), kind_of(column), std::nullopt};
}

QString kind_word(ExprType type)
{
    switch (type) {
    case ExprType::DATETIME:
        return QStringLiteral("Date Time");
    default:
        return expr_type_word(type);
    }
}

// The column of `df` whose name equals `name` ignoring letter case, other than `except`.
// The SQL engine matches names without regard to case, so such names cannot stand side by side.
const Column *case_clash(const DataFrame &df, const QString &name, const QString &except = {})
{
    // The exact name is no clash when passed as `except`. Without it an exact match is returned
    // too, which split_column relies on to refuse names already in use.
    for (const Column &column : df.columns()) {
        if (column.name() != except && column.name().compare(name, Qt::CaseInsensitive) == 0)
            return &column;
    }
    return nullptr;
}

bool is_control_character(QChar c)
{
    return c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line
           || c.category() == QChar::Separator_Paragraph;
}

// A name with its control characters written as escapes, so that a message can show it.
QString visible_name(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (is_control_character(c))
            out += QStringLiteral("\\u") + QString::number(c.unicode(), 16).rightJustified(4, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Text that becomes part of a column name: the engine and the files a frame is written to have
// no use for control characters in names, and later steps would fail on them.
void check_name_text(const QString &text, const QString &what)
{
    if (std::any_of(text.cbegin(), text.cend(), is_control_character))
        user_error(QStringLiteral("%1 \"%2\" holds a control character (such as a line break, a tab or NUL); "
                                  "please use visible characters only.")
                       .arg(what, visible_name(text)));
}

// Called for names the user gives, before any work is done. Existing columns are not looked at
// here; each step decides whether a name may replace one.
void check_new_column_name(const QString &name)
{
    if (name.isEmpty())
        user_error(QStringLiteral("Please give the new column a name."));
    check_name_text(name, QStringLiteral("The column name"));
    if (name == QLatin1String(DataFrame::ROW_LABEL_COLUMN) || name.startsWith(QLatin1String("__zlv_")))
        user_error(QStringLiteral("Column names beginning with __zlv_ are reserved: %1").arg(name));
}

// Makes a name unique against names taken so far (compared without letter case).
QString unique_name(const QString &wanted, QSet<QString> &taken_lower)
{
    // With "red" taken, a second "red" becomes "red_2" and a third "red_3". The chosen name is
    // added to the set, so successive calls with one set cannot give the same name twice.
    QString name = wanted;
    for (int i = 2; taken_lower.contains(name.toLower()); ++i)
        name = wanted + QLatin1Char('_') + QString::number(i);
    taken_lower.insert(name.toLower());
    return name;
}

// Booleans get Python's words and numbers their float text, so a value put into a text column
// reads as it does elsewhere in a worksheet, not in Qt's own formatting.
QString text_of_value(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return float_repr(value.toDouble());
    if (value.typeId() == QMetaType::QDateTime)
        return datetime_text(datetime_to_micros(value.toDateTime()));
    return value.toString();
}

// The words match those change_column_type accepts in its SQL for Boolean; a word added to one
// list belongs in the other too. None means that the text is neither.
std::optional<bool> bool_from_text(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes")
        || t == QLatin1String("y") || t == QLatin1String("t"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no")
        || t == QLatin1String("n") || t == QLatin1String("f"))
        return false;
    return std::nullopt;
}

bool timestamp_text_ok(const QString &text)
{
    // Asks the engine itself, since its parser decides later: TRY_CAST gives null for a text it
    // cannot read instead of failing.
    const DataFrame::Ptr check = run_sql({}, QStringLiteral("SELECT TRY_CAST(%1 AS TIMESTAMP) AS v")
                                                 .arg(expr_sql_text(text.trimmed())));
    return check->row_count() == 1 && !check->is_null(0, 0);
}

// A value as SQL for a column of the given kind, or none when it does not fit the kind.
// An integer column takes decimals too (the column becomes decimal).
std::optional<QString> value_for_kind(const QVariant &value, ExprType kind)
{
    // A missing value fits every kind.
    if (!value.isValid() || value.isNull())
        return QStringLiteral("NULL");
    const int id = value.typeId();
    const bool is_bool = id == QMetaType::Bool;
    const bool is_int = id == QMetaType::Int || id == QMetaType::LongLong || id == QMetaType::UInt
                        || id == QMetaType::ULongLong;
    const bool is_float = id == QMetaType::Double || id == QMetaType::Float;
    const bool is_text = id == QMetaType::QString;
    switch (kind) {
    case ExprType::TEXT:
        return expr_sql_text(text_of_value(value));
    case ExprType::INTEGER:
    case ExprType::DECIMAL:
        // Both number kinds share this branch. A boolean is neither int nor float nor text here
        // and so falls through to none.
        if (is_int || is_float)
            return expr_literal(is_int ? QVariant(value.toLongLong()) : QVariant(value.toDouble())).sql;
        if (is_text) {
            bool ok = false;
            // Whole numbers are tried first, so that 9007199254740993, which a double cannot hold,
            // keeps its last digit. "2.5" fails this and is read as a double; "abc" fails both and
            // fits no number column.
            const qlonglong whole = value.toString().trimmed().toLongLong(&ok);
            if (ok)
                return expr_literal(whole).sql;
            const double number = QLocale::c().toDouble(value.toString().trimmed(), &ok);
            if (ok)
                return expr_literal(number).sql;
        }
        return std::nullopt;
    case ExprType::BOOLEAN:
        if (is_bool)
            return value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        // Of the integers only 0 and 1 stand for truth values; 2 gives none.
        if (is_int && (value.toLongLong() == 0 || value.toLongLong() == 1))
            return value.toLongLong() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        if (is_text) {
            if (const auto b = bool_from_text(value.toString()))
                return *b ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        }
        return std::nullopt;
    case ExprType::DATETIME:
        if (id == QMetaType::QDateTime)
            return QStringLiteral("CAST(%1 AS TIMESTAMP)")
                .arg(expr_sql_text(datetime_text(datetime_to_micros(value.toDateTime()))));
        // The text was just tried with the same trimming, so the CAST made here cannot fail in the
        // middle of the step's query.
        if (is_text && timestamp_text_ok(value.toString()))
            return QStringLiteral("CAST(%1 AS TIMESTAMP)").arg(expr_sql_text(value.toString().trimmed()));
        return std::nullopt;
    case ExprType::NONE:
    case ExprType::ANY:
        break;
    }
    // A column without a definite kind takes the value as it comes, written after its own type.
    if (is_text)
        return expr_sql_text(value.toString());
    if (is_bool || is_int || is_float)
        return expr_literal(is_bool ? value : is_int ? QVariant(value.toLongLong()) : QVariant(value.toDouble())).sql;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Column deletion and renaming

// Both only relabel or drop columns: the new frame shares the old one's storage.
DataFrame::Ptr delete_columns(const Step &step, const DataFrame::Ptr &df, const StepRunContext &)
{
    // Every name is checked before a column is dropped, so an unknown name fails the step instead
    // of being passed over. An empty list leaves the frame as it is.
    const QStringList names = step.param_text_list(StepParam::COLUMN_LIST);
    if (names.isEmpty())
        return df;
    QSet<QString> excluded;
    for (const QString &name : names)
        excluded.insert(require_column(*df, name).name());
    std::vector<Column> kept;
    for (const Column &column : df->columns()) {
        if (!excluded.contains(column.name()))
            kept.push_back(column);
    }
    return df->with_columns(std::move(kept));
}

DataFrame::Ptr rename_columns(const QMap<QString, QString> &renames, const DataFrame::Ptr &df,
                              const StepRunContext &)
{
    // The new name is checked only for columns that are renamed; an odd name that came with the
    // data may stay.
    for (auto it = renames.cbegin(); it != renames.cend(); ++it)
        require_column(*df, it.key());
    std::vector<Column> columns;
    QSet<QString> taken;
    for (const Column &column : df->columns()) {
        const QString target = renames.value(column.name(), column.name());
        if (renames.contains(column.name()))
            check_new_column_name(target);
        // Compared with the names given out so far, not with the old ones, so a swap works: for
        // columns a and b, {a: b, b: a} takes b, then a. With {a: b} alone, the second column
        // finds b taken and the step fails.
        if (taken.contains(target.toLower()))
            user_error(QStringLiteral("Column name %1 already exists.").arg(target));
        taken.insert(target.toLower());
        columns.push_back(target == column.name() ? column : column.renamed(target));
    }
    return df->with_columns(std::move(columns));
}

// ---------------------------------------------------------------------------------------------
// Filter, type conversion, sort

DataFrame::Ptr run_filter(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    // Compiled against the frame's own names and kinds, so an unknown column or a condition that
    // does not fit fails before any row is read.
    const CompiledExpr condition =
        compile_filter_expression(step.param_text(StepParam::FILTER_EXPRESSION), expr_schema_of(*df, DF));
    // Only the columns the condition reads go through the engine; the rows are gathered in memory.
    return ::filter_rows(df, condition, sql_options(context));
}

// Builds one SQL expression that gives null for what it cannot convert, counts the values that it
// would lose, and only when there are none applies it. The check and the conversion use the same
// expression, so they cannot disagree about a value.
DataFrame::Ptr change_column_type(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const Column &column = require_column(*df, step.param_text(StepParam::COLUMN_NAME));
    const CompiledExpr x = column_expr(column);
    const QString type_word = step.param_text(StepParam::COLUMN_TYPE).trimmed();
    // Lower case without spaces, so "Date Time", "datetime" and "DateTime" are one choice;
    // type_word keeps the user's spelling for messages.
    const QString word = type_word.toLower().remove(QLatin1Char(' '));
    const QString trimmed = QStringLiteral("trim(%1)").arg(expr_text_sql(x));
    QString converted;
    ExprType target = ExprType::ANY;
    // Throws, so a branch that calls it never reaches the check below with `converted` empty.
    const auto refuse = [&] {
        user_error(QStringLiteral("%1 values of column %2 cannot be converted to %3.")
                       .arg(kind_word(x.type), column.name(), type_word));
    };
    if (word == QLatin1String("text")) {
        target = ExprType::TEXT;
        // Dates and times become the texts the grid and the exports show: a column of midnights
        // holds dates alone, with no time the file never had.
        if (column.dtype() == DType::DateTime && all_midnight(column))
            converted = QStringLiteral("strftime(%1, '%Y-%m-%d')").arg(x.sql);
        else if (column.dtype() == DType::DateTime)
            converted = QStringLiteral("(CASE WHEN microsecond(%1) % 1000000 = 0 THEN strftime(%1, '%Y-%m-%d %H:%M:%S') "
                                       "ELSE strftime(%1, '%Y-%m-%d %H:%M:%S.%f') END)")
                            .arg(x.sql);
        else
            converted = expr_text_sql(x);
    } else if (word == QLatin1String("integer")) {
        // A decimal converts only when it equals its truncated value: 3.0 becomes 3, while 3.5
        // gives null and is reported instead of being rounded.
        target = ExprType::INTEGER;
        if (x.type == ExprType::INTEGER)
            converted = x.sql;
        else if (x.type == ExprType::BOOLEAN)
            converted = QStringLiteral("CAST(%1 AS BIGINT)").arg(x.sql);
        else if (x.type == ExprType::DECIMAL)
            converted = QStringLiteral("(CASE WHEN %1 = trunc(%1) THEN TRY_CAST(%1 AS BIGINT) END)").arg(x.sql);
        else if (x.type == ExprType::TEXT || x.type == ExprType::ANY)
            converted = QStringLiteral("COALESCE(TRY_CAST(%1 AS BIGINT), (CASE WHEN TRY_CAST(%1 AS DOUBLE) = "
                                       "trunc(TRY_CAST(%1 AS DOUBLE)) THEN TRY_CAST(TRY_CAST(%1 AS DOUBLE) AS BIGINT) END))")
                            .arg(trimmed);
        else
            refuse();
    } else if (word == QLatin1String("decimal")) {
        target = ExprType::DECIMAL;
        if (x.type == ExprType::INTEGER || x.type == ExprType::DECIMAL || x.type == ExprType::BOOLEAN)
            converted = QStringLiteral("CAST(%1 AS DOUBLE)").arg(x.sql);
        else if (x.type == ExprType::TEXT || x.type == ExprType::ANY)
            converted = QStringLiteral("TRY_CAST(%1 AS DOUBLE)").arg(trimmed);
        else
            refuse();
    } else if (word == QLatin1String("datetime")) {
        target = ExprType::DATETIME;
        if (x.type == ExprType::DATETIME)
            converted = x.sql;
        else if (x.type == ExprType::TEXT || x.type == ExprType::ANY)
            converted = expr_datetime_from_text_sql(trimmed);
        else
            refuse();
    } else if (word == QLatin1String("boolean")) {
        // Numbers follow the usual rule that anything but 0 is true. Texts must be one of the
        // listed words in any letter case; others give null and are reported.
        target = ExprType::BOOLEAN;
        if (x.type == ExprType::BOOLEAN)
            converted = x.sql;
        else if (x.type == ExprType::INTEGER || x.type == ExprType::DECIMAL)
            converted = QStringLiteral("(%1 <> 0)").arg(x.sql);
        else if (x.type == ExprType::TEXT || x.type == ExprType::ANY)
            converted = QStringLiteral("(CASE WHEN lower(%1) IN ('true', '1', 'yes', 'y', 't') THEN TRUE "
                                       "WHEN lower(%1) IN ('false', '0', 'no', 'n', 'f') THEN FALSE END)")
                            .arg(trimmed);
        else
            refuse();
    } else {
        user_error(QStringLiteral("Unknown data type %1; choose Text, Integer, Decimal, Date Time or Boolean.")
                       .arg(type_word));
    }
    Q_UNUSED(target)
    // Values that do not convert are reported, never turned into missing values in silence.
    // Blank texts count as missing values.
    QString fails = QStringLiteral("%1 IS NOT NULL AND (%2) IS NULL").arg(x.sql, converted);
    // A text of spaces is empty once trimmed, so it is not counted as a failure and the conversion
    // leaves it null.
    if (x.type == ExprType::TEXT)
        fails += QStringLiteral(" AND %1 <> ''").arg(trimmed);
    // Each row range counts its failures and gives its first three; the first ranges' come first.
    const std::vector<DataFrame::Ptr> bad = run_sql_on_row_ranges(
        {{DF, df, false}},
        QStringLiteral("SELECT count(*) OVER () AS n, %1 AS v FROM df WHERE %2 LIMIT 3").arg(expr_text_sql(x), fails), {},
        sql_options(context));
    // The window count is taken before LIMIT applies, so the first row of a range's result holds
    // the range's full number of failures though at most three rows come back. Two ranges with 5
    // and 2 failures add up to 7, and the three examples all come from the first.
    qint64 count = 0;
    QStringList examples;
    for (const DataFrame::Ptr &part : bad) {
        if (part->row_count() > 0)
            count += part->cell(0, 0).toLongLong();
        for (qsizetype i = 0; i < part->row_count() && examples.size() < 3; ++i)
            examples << QLatin1Char('\'') + part->cell_text(i, 1) + QLatin1Char('\'');
    }
    if (count > 0) {
        user_error(QStringLiteral("%1 value%2 of column %3 cannot be converted to %4, such as %5.")
                       .arg(count)
                       .arg(count == 1 ? QString() : QStringLiteral("s"))
                       .arg(column.name(), type_word, examples.join(QStringLiteral(", "))));
    }
    // Reached only when every value converts or counts as missing. The column keeps its name and
    // place.
    return with_computed_columns(df, {{column.name(), converted}}, context);
}

DataFrame::Ptr sort_rows(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const QStringList columns = step.param_text_list(StepParam::COLUMN_LIST);
    const QVariantList ascending = step.param(StepParam::ASCENDING_LIST).toList();
    if (columns.isEmpty())
        return df;
    std::vector<SortKey> keys;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        // A list of directions shorter than the list of columns leaves the remaining ones
        // ascending.
        const bool asc = i >= ascending.size() || ascending[i].toBool();
        keys.push_back({require_column(*df, columns[i]).name(), asc});
    }
    // Rows with equal keys keep their order; missing values come last.
    return ::sort_rows(df, keys, sql_options(context));
}

// ---------------------------------------------------------------------------------------------
// Formula, with user-defined functions computed in Python

class FormulaRun
{
public:
    // With `whole`, `df` is a part of it (the rows to compute) and column statistics read `whole`.
    FormulaRun(const DataFrame::Ptr &df, const QStringList &udf_code_list, const StepRunContext &context,
               const DataFrame::Ptr &whole = {})
        : m_df(df), m_whole(whole), m_code_list(udf_code_list), m_context(context)
    {}

    // A column statistic of the compiled text summarises a user-defined function's values (only
    // with `whole`, which does not hold them). Quoted texts and names are skipped; a name of a
    // function's column in a quoted text only errs towards yes.
    bool statistic_reads_udf(const QString &sql) const
    {
        // Without a user-defined function there is nothing a statistic could be missing.
        if (m_udf_columns.empty())
            return false;
        // Column statistics are compiled as subqueries ending in this text. A closing bracket
        // right after it marks one, and its opening bracket, taken from `open`, gives the span to
        // search.
        const QString end = QStringLiteral(" FROM %1").arg(WHOLE);
        QList<qsizetype> open;
        for (qsizetype i = 0; i < sql.size(); ++i) {
            const QChar c = sql[i];
            if (c == u'\'' || c == u'"') {
                // A doubled quote stands for itself inside the quoted text.
                for (++i; i < sql.size(); ++i) {
                    // In 'it''s (x' the doubled quote is stepped over and the bracket inside is
                    // not counted; counting it would pair later brackets wrongly.
                    if (sql[i] == c && !(i + 1 < sql.size() && sql[i + 1] == c))
                        break;
                    if (sql[i] == c)
                        ++i;
                }
            } else if (c == u'(') {
                open << i;
            } else if (c == u')' && !open.isEmpty()) {
                const qsizetype from = open.takeLast();
                // For (SELECT avg("__zlv_udf_0") FROM __zlv_whole), the last bracket follows the
                // ending and the span from the first one holds __zlv_udf_, so the answer is yes.
                // With avg("x") in its place it is no.
                if (i >= end.size() && QStringView(sql).mid(i - end.size(), end.size()) == end
                    && QStringView(sql).mid(from, i - from).contains(QLatin1String("__zlv_udf_")))
                    return true;
            }
        }
        return false;
    }

    // The formula's values next to the frame's columns: a query over ALL.
    CompiledExpr compile(const QString &formula)
    {
        // Has to come before run(): each user-defined function met is computed at once through
        // bind_udf and leaves its values in m_udf_columns, which run() joins to the frame.
        if (formula.trimmed().isEmpty())
            throw ExprError(QStringLiteral("SyntaxError"), QStringLiteral("The formula is empty."));
        // The relation is where column statistics read from: the joined view, or the whole frame
        // when m_df is only a part of it.
        const ExprSchema schema = expr_schema_of(*m_df, m_whole ? WHOLE : ALL);
        CompiledExpr expr = DataPrepC::compile_formula(
            formula, schema, [this](const QString &name, const QList<CompiledExpr> &args) { return bind_udf(name, args); });
        // A formula that yields nothing but None has no type of its own; the cast gives its column
        // one.
        if (expr.type == ExprType::NONE)
            expr.sql = QStringLiteral("CAST(NULL AS VARCHAR)");
        return expr;
    }

    // Runs "WITH ALL AS (...) SELECT <select> FROM ALL". A select that reads each row alone is
    // run on row ranges at once.
    DataFrame::Ptr run(const QString &select, bool keep_labels) const
    {
        std::vector<SqlTable> tables{{DF, m_df, keep_labels}};
        if (m_whole)
            tables.push_back({WHOLE, m_whole, false});
        // The user-defined functions' values are joined by position, row n with row n. That works
        // because bind_udf has checked each of them for the frame's row count. With one function
        // this reads SELECT * FROM df POSITIONAL JOIN __zlv_u0.
        QString all = QStringLiteral("SELECT * FROM df");
        for (size_t i = 0; i < m_udf_columns.size(); ++i) {
            const QString view = QStringLiteral("__zlv_u%1").arg(i);
            tables.push_back({view, m_udf_columns[i], false});
            all += QStringLiteral(" POSITIONAL JOIN ") + view;
        }
        const QString sql = QStringLiteral("WITH %1 AS (%2) SELECT %3 FROM %1").arg(ALL, all, select);
        // With m_whole set, the statistics need that view in full, so the query runs in one piece.
        if (!m_whole && reads_rows_alone(select))
            return run_rowwise_sql(tables, sql, {}, sql_options(m_context));
        return run_sql(tables, sql, {}, sql_options(m_context));
    }

private:
    // statistic_reads_udf searches for the beginning of this name, so the two must change
    // together.
    static QString udf_column(int index) { return QStringLiteral("__zlv_udf_%1").arg(index); }

    // Column statistics read the whole frame, windows other rows, and the clock and random
    // numbers must not differ between ranges.
    static bool reads_rows_alone(const QString &select)
    {
        // A plain search for words in the text, quoted names included: a column "turnover" holds
        // "over" and sends the query down the single run. That costs speed but not correctness,
        // whereas a word missed here could change results.
        for (const char *word : {"__zlv_all", "over", "current_", "now(", "random", "uuid", "setseed", "nextval"}) {
            if (select.contains(QLatin1String(word), Qt::CaseInsensitive))
                return false;
        }
        return true;
    }

    // Called by the compiler for each call of a function the formula language does not know. It
    // runs the Python function over all rows now and answers with a reference to a new column.
    // Arguments arrive compiled, so in f(g(x)) g's values already stand in column 0 when f's
    // arguments are selected.
    CompiledExpr bind_udf(const QString &name, const QList<CompiledExpr> &args)
    {
        bool found = false;
        for (const QString &code : m_code_list) {
            if (Step::get_method_name_in_code(code) == name)
                found = true;
        }
        // The name must belong to one of the code texts given with the step; otherwise the user
        // gets the NameError that Python would give.
        if (!found)
            throw ExprError(QStringLiteral("NameError"),
                            QStringLiteral("The formula calls %1(), but no code for it was given.").arg(name));
        QStringList select;
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString sql = args[i].type == ExprType::NONE ? QStringLiteral("CAST(NULL AS VARCHAR)") : args[i].sql;
            select << QStringLiteral("%1 AS %2").arg(sql, ident(QStringLiteral("a%1").arg(i)));
        }
        // A function without arguments has no frame to carry the number of rows, which is why the
        // count is passed to apply_udf beside it. The arguments are named a0, a1 and so on, in the
        // order of the call.
        const DataFrame::Ptr arg_frame = select.isEmpty() ? DataFrame::Ptr() : run(select.join(QStringLiteral(", ")), false);
        PyRunner runner(PyRunOptions{.timeout_ms = m_context.python_timeout_ms,
                                      .cancel = m_context.cancel,
                                      .warnings_as_errors = m_context.warnings_as_errors});
        const DataFrame::Ptr values = runner.apply_udf(m_code_list, name, arg_frame, m_df->row_count());
        if (m_context.console_output)
            *m_context.console_output += runner.console_output();
        // One value for each row, or the positional join in run() would pair values with the wrong
        // rows.
        if (values->row_count() != m_df->row_count() || values->column_count() != 1)
            throw ZLVError(QStringLiteral("%1() gave %2 values for %3 rows.")
                               .arg(name, QString::number(values->row_count()), QString::number(m_df->row_count())));
        // The index is the column's place in the vector, and run() uses the same index for the
        // view's name.
        const int index = int(m_udf_columns.size());
        m_udf_columns.push_back(std::make_shared<DataFrame>(
            std::vector<Column>{values->column(0).renamed(udf_column(index))}));
        return {ident(udf_column(index)), expr_type_from_dtype(values->column(0).dtype_name()), std::nullopt};
    }

    DataFrame::Ptr m_df;
    DataFrame::Ptr m_whole;
    QStringList m_code_list;
    // A reference, so the context must live longer than this object.
    const StepRunContext &m_context;
    // One frame of a single column per call bound, not per function: calling f twice adds two.
    std::vector<DataFrame::Ptr> m_udf_columns;
};

// Has to run before a step's code reaches Python. Steps without code pass whatever their mark, and
// the caller decides what to ask the user on this error.
void check_code_trust(const Step &step)
{
    if (step.carries_code() && step.code_trust == CodeTrust::UNTRUSTED)
        throw CodeNotTrustedError(QStringLiteral("This step runs code that came with a worksheet file (%1). "
                                  "Allow the file's code to run before replaying it.")
                                      .arg(step.get_friendly_name()));
}

DataFrame::Ptr run_formula(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    check_code_trust(step);
    const QString name = step.param_text(StepParam::NEW_COLUMN_NAME);
    check_new_column_name(name);
    // The same name replaces the column in its place. A name that differs only in case is refused,
    // since the engine could not tell the two apart.
    const bool replaces = df->column(name) != nullptr;
    if (!replaces) {
        if (const Column *clash = case_clash(*df, name))
            user_error(QStringLiteral("Column name %1 differs from the column %2 only in letter case; use "
                                      "the same name to replace it, or another name.")
                           .arg(name, clash->name()));
    }
    FormulaRun formula(df, step.param_text_list(StepParam::UDF_DEF_CODE_LIST), context);
    // Any Python functions in the formula run during this call; the run() below only puts their
    // values into the final expression.
    const CompiledExpr expr = formula.compile(step.param_text(StepParam::FORMULA_EXPRESSION));
    // Only the formula's column goes through the engine; the others stay shared.
    return place_columns(df, formula.run(QStringLiteral("%1 AS %2").arg(expr.sql, ident(name)), false), {name});
}

// ---------------------------------------------------------------------------------------------
// Encodings and split

// One indicator column (0 or 1) per distinct value of a text column, read off its codes on
// every engine thread; a missing value is 0 everywhere.
DataFrame::Ptr text_indicators(const Column &column, const zlv_detail::TextCodes &codes, const QStringList &names)
{
    // The columns are written by several threads without locks: the ranges do not overlap, and
    // each thread touches only the bytes of its own rows.
    const qsizetype rows = column.size();
    std::vector<std::shared_ptr<zlv_detail::ColumnData>> outs;
    for (qsizetype k = 0; k < names.size(); ++k) {
        auto out = std::make_shared<zlv_detail::ColumnData>();
        out->dtype = DType::UInt8;
        out->grow(rows);
        outs.push_back(std::move(out));
    }
    const qint32 *code = codes.codes->values<qint32>() + column.offset();
    // 65,536 rows to a range, rounded up: 150,000 rows make 3 ranges, the last from 131,072 to
    // 149,999.
    constexpr qsizetype RANGE = qsizetype(1) << 16;
    zlv_detail::parallel_for(int((rows + RANGE - 1) / RANGE), [&](int ri) {
        const qsizetype lo = qsizetype(ri) * RANGE;
        const qsizetype hi = std::min(rows, lo + RANGE);
        // The storage is cleared by the range that fills it, so only the ones need writing
        // afterwards.
        for (auto &out : outs)
            std::memset(out->fixed.data() + lo, 0, size_t(hi - lo));
        for (qsizetype r = lo; r < hi; ++r) {
            // The code is the index of the row's value and thereby of its column. A negative code
            // stands for a missing value and leaves the row 0 in all of them.
            if (code[r] >= 0)
                outs[size_t(code[r])]->fixed[size_t(r)] = 1;
        }
    });
    std::vector<Column> columns;
    for (qsizetype k = 0; k < names.size(); ++k)
        columns.emplace_back(names[k], std::shared_ptr<const zlv_detail::ColumnData>(std::move(outs[size_t(k)])), 0, rows);
    return std::make_shared<const DataFrame>(std::move(columns));
}

// Works by one of two routes: text columns through their codes, other kinds through SQL. Both give
// the same names in sorted order of the values, and the encoded column is dropped from the result.
DataFrame::Ptr one_hot(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const Column &column = require_column(*df, step.param_text(StepParam::COLUMN_NAME));
    const QString prefix = step.param_text(StepParam::COLUMN_PREFIX);
    check_name_text(prefix, QStringLiteral("The prefix"));
    // The distinct values of a text column that has its storage to itself are its codes'
    // values, in the same (byte) order.
    const auto codes = column.dtype() == DType::Object && !column.is_nested() && column.offset() == 0
                               && column.size() == column.data()->length
                           ? zlv_detail::text_codes(*column.data())
                           : nullptr;
    DataFrame::Ptr values;
    if (!codes)
        values = unordered_query(
            df, QStringLiteral("SELECT DISTINCT %1 AS v FROM df WHERE %1 IS NOT NULL ORDER BY 1").arg(ident(column.name())),
            context);
    const qsizetype count = codes ? qsizetype(codes->values.size()) : values->row_count();
    // Checked before names or columns are made, so that encoding an identifier column by mistake
    // stops early.
    if (count > MAX_NEW_COLUMNS)
        user_error(QStringLiteral("Column %1 has %2 different values; one hot encoding makes at most %3 columns.")
                       .arg(column.name(), QString::number(count), QString::number(MAX_NEW_COLUMNS)));
    // The encoded column leaves the frame, so its own name is free for an indicator.
    QSet<QString> taken;
    for (const Column &other : df->columns()) {
        if (other.name() != column.name())
            taken.insert(other.name().toLower());
    }
    QStringList names;
    QList<std::pair<QString, QString>> indicators;
    for (qsizetype i = 0; i < count; ++i) {
        const QString value_text = codes ? QString::fromStdString(codes->values[size_t(i)]) : values->cell_text(i, 0);
        // With the prefix "color" the value red gives color_red, without one just red. Distinct
        // values can still meet, like "a" and "A", which the engine would not tell apart;
        // unique_name makes the second A_2.
        const QString wanted = prefix.isEmpty() ? value_text : prefix + QLatin1Char('_') + value_text;
        names << unique_name(wanted.isEmpty() ? QStringLiteral("_") : wanted, taken);
        // Comparing with a missing value gives null, which COALESCE turns into 0.
        if (!codes)
            indicators.append({names.last(), QStringLiteral("CAST(COALESCE(%1 = %2, FALSE) AS UTINYINT)")
                                                 .arg(ident(column.name()), sql_literal(values->cell(i, 0)))});
    }
    const QString dropped = column.name();
    // A column of missing values alone has no indicators and is only dropped.
    if (names.isEmpty())
        return append_columns(df, DataFrame::empty(), dropped);
    if (codes)
        return append_columns(df, text_indicators(column, *codes, names), dropped);
    return append_columns(df, compute_columns(df, indicators, context), dropped);
}

// Numbers the sorted distinct values from 0 and writes each row's number to <column>_<suffix>: the
// values b, a, b give 1, 0, 1.
DataFrame::Ptr categorical_map(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const Column &column = require_column(*df, step.param_text(StepParam::COLUMN_NAME));
    QString suffix = step.param_text(StepParam::COLUMN_SUFFIX);
    if (suffix.isEmpty())
        suffix = QStringLiteral("category");
    const QString name = column.name() + QLatin1Char('_') + suffix;
    check_new_column_name(name);
    const bool replaces = df->column(name) != nullptr;
    if (!replaces) {
        if (const Column *clash = case_clash(*df, name))
            user_error(QStringLiteral("Column name %1 differs from the column %2 only in letter case.")
                           .arg(name, clash->name()));
    }
    // Index numbers follow the sorted values; a missing value gets -1.
    const QString code = QStringLiteral("(CASE WHEN %1 IS NULL THEN -1 ELSE CAST(dense_rank() OVER (ORDER BY %1) - 1 "
                                        "AS BIGINT) END) AS __zlv_code")
                             .arg(ident(column.name()));
    // Ranking may reorder the rows, so their position is noted first in the innermost query and
    // the outer one sorts by it.
    const QString inner = QStringLiteral("SELECT *, %1 FROM (SELECT *, row_number() OVER () AS %2 FROM df)").arg(code, POS);
    // When the column exists, REPLACE keeps it at its place; otherwise the codes follow the last
    // column. Both leave out the two helpers. The names go in through one arg() call, so a % in a
    // column name is not taken for a place marker.
    const QString select = replaces ? QStringLiteral("* EXCLUDE (%1, __zlv_code) REPLACE (__zlv_code AS %2)")
                                    : QStringLiteral("* EXCLUDE (%1, __zlv_code), __zlv_code AS %2");
    return query(df, QStringLiteral("SELECT %1 FROM (%2) ORDER BY %3").arg(select.arg(POS, ident(name)), inner, POS),
                 context);
}

// The pieces of a text split at each occurrence of `delimiter`, as DuckDB's string_split gives them.
void split_text(std::string_view text, std::string_view delimiter, std::vector<std::string_view> &parts)
{
    // "a,,b" at "," gives a, an empty piece and b; a text without the delimiter gives itself, and
    // an empty text one empty piece. The delimiter must not be empty, as the search would never
    // move on; split_column refuses that. The pieces point into `text` and last only as long as it
    // does.
    parts.clear();
    size_t from = 0;
    for (size_t at = text.find(delimiter); at != std::string_view::npos; at = text.find(delimiter, from)) {
        parts.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
    parts.push_back(text.substr(from));
}

// The widest split of a text column and its first `count` pieces, computed on row ranges on
// every engine thread. With `rest`, the last piece holds the rest of the text.
qint64 widest_text_split(const Column &column, std::string_view delimiter)
{
    constexpr qsizetype RANGE = qsizetype(1) << 16;
    const int ranges = int((column.size() + RANGE - 1) / RANGE);
    // Each range has a slot of its own, so the threads need no lock.
    std::vector<qint64> widest(static_cast<size_t>(ranges), 0);
    zlv_detail::parallel_for(ranges, [&](int ri) {
        std::vector<std::string_view> parts;
        const qsizetype hi = std::min(column.size(), qsizetype(ri + 1) * RANGE);
        for (qsizetype r = qsizetype(ri) * RANGE; r < hi; ++r) {
            if (column.is_null(r))
                continue;
            split_text(column.string_view(r), delimiter, parts);
            widest[size_t(ri)] = std::max(widest[size_t(ri)], qint64(parts.size()));
        }
    });
    // A column without rows has no ranges and no largest element to take.
    return ranges ? *std::max_element(widest.begin(), widest.end()) : 0;
}

DataFrame::Ptr text_split_pieces(const Column &column, std::string_view delimiter, const QStringList &names, bool rest)
{
    constexpr qsizetype RANGE = qsizetype(1) << 16;
    // At least one range, so that a column without rows still yields a frame with the named
    // columns.
    const int ranges = int(std::max<qsizetype>(1, (column.size() + RANGE - 1) / RANGE));
    std::vector<DataFrame::Ptr> pieces(static_cast<size_t>(ranges));
    const qsizetype count = names.size();
    zlv_detail::parallel_for(ranges, [&](int ri) {
        DataFrameBuilder b;
        for (const QString &name : names)
            b.add_column(name, DType::Object);
        const qsizetype lo = qsizetype(ri) * RANGE;
        const qsizetype hi = std::min(column.size(), lo + RANGE);
        b.reserve(hi - lo);
        std::vector<std::string_view> parts;
        // Every row adds exactly one value to each column, null where the text has fewer pieces;
        // otherwise the columns would end up with different lengths.
        for (qsizetype r = lo; r < hi; ++r) {
            if (column.is_null(r)) {
                for (int c = 0; c < count; ++c)
                    b.append_null(c);
                continue;
            }
            const std::string_view text = column.string_view(r);
            split_text(text, delimiter, parts);
            // With `rest`, the last column takes the text from the start of its piece to the very
            // end, delimiters included: "a-b-c-d" in three columns gives a, b and c-d.
            for (qsizetype c = 0; c < count; ++c) {
                if (qsizetype(parts.size()) <= c)
                    b.append_null(int(c));
                else if (rest && c == count - 1)
                    b.append_string(int(c), text.substr(size_t(parts[size_t(c)].data() - text.data())));
                else
                    b.append_string(int(c), parts[size_t(c)]);
            }
        }
        pieces[size_t(ri)] = b.build();
    });
    // The parts stand in the order of their ranges, however the threads finished, so the rows line
    // up with the frame.
    return concat_rows(pieces);
}

// A date-time column as the texts the grid shows: dates alone when every time is midnight,
// fractions of a second only where there are some.
DataFrame::Ptr datetime_texts(const Column &column)
{
    // Decided once for the whole column: a single time other than midnight makes every row show
    // its time.
    const bool date_only = all_midnight(column);
    DataFrameBuilder b;
    b.add_column(column.name(), DType::Object);
    b.reserve(column.size());
    for (qsizetype r = 0; r < column.size(); ++r) {
        if (column.is_null(r)) {
            b.append_null(0);
            continue;
        }
        b.append_string(0, datetime_text(column.datetime_micros(r), date_only));
    }
    return b.build();
}

// First finds how many columns the widest row needs, then makes that many named <column>_1,
// <column>_2 and so on. Rows with fewer pieces are null in the rest.
DataFrame::Ptr split_column(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const Column &named = require_column(*df, step.param_text(StepParam::COLUMN_NAME));
    // Dates are split as the user reads them, not as the engine's date-time text
    // ("2024-01-05", not "2024-01-05 00:00:00").
    const DataFrame::Ptr texts = named.dtype() == DType::DateTime ? datetime_texts(named) : nullptr;
    // `texts` has to stay alive as long as `column`, which may refer to a column inside it.
    const Column &column = texts ? texts->column(0) : named;
    const QString delimiter = step.param_text(StepParam::SPLIT_USING);
    if (delimiter.isEmpty())
        user_error(QStringLiteral("Please give a character or text to split column %1 with.").arg(column.name()));
    // The number of cuts, not of columns; 0 or less means no limit.
    const qint64 splits = step.param(StepParam::NUMBER_OF_SPLITS, -1).toLongLong();
    const QString parts = QStringLiteral("string_split(%1, %2)")
                              .arg(expr_text_sql(column_expr(column)), expr_sql_text(delimiter));
    // Text columns are split in memory; other kinds as their texts in SQL.
    const bool in_memory = column.dtype() == DType::Object && !column.is_nested() && !delimiter.contains(QChar(0));
    const QByteArray delimiter_utf8 = delimiter.toUtf8();
    const std::string_view delim(delimiter_utf8.constData(), size_t(delimiter_utf8.size()));
    qint64 count = 1;
    if (in_memory) {
        count = std::max<qint64>(1, widest_text_split(column, delim));
    } else {
        const DataFrame::Ptr widest = unordered_query(df, QStringLiteral("SELECT max(len(%1)) AS n FROM df").arg(parts), context);
        // A frame without rows, or a column of missing values alone, has no maximum and gets one
        // column.
        count = widest->row_count() && !widest->is_null(0, 0) ? widest->cell(0, 0).toLongLong() : 1;
    }
    // Two cuts make three columns at most; a column whose widest text has two pieces still gets
    // two.
    if (splits > 0)
        count = std::min(count, splits + 1);
    count = std::max<qint64>(count, 1);
    if (count > MAX_NEW_COLUMNS)
        user_error(QStringLiteral("Splitting column %1 would make %2 columns; at most %3 are allowed.")
                       .arg(column.name(), QString::number(count), QString::number(MAX_NEW_COLUMNS)));
    QList<std::pair<QString, QString>> pieces;
    QStringList names;
    for (qint64 i = 1; i <= count; ++i) {
        const QString name = column.name() + QLatin1Char('_') + QString::number(i);
        // Unlike a formula, a split does not replace columns: a name in use in any letter case
        // stops it before anything is computed.
        if (const Column *clash = case_clash(*df, name))
            user_error(QStringLiteral("Column %1 already exists; rename it before splitting %2.")
                           .arg(clash->name(), column.name()));
        names << name;
        // With a limit, the last part holds the rest of the text.
        const QString piece = (splits > 0 && i == count)
                                  ? QStringLiteral("(CASE WHEN len(__zlv_parts) >= %1 THEN array_to_string("
                                                   "list_slice(__zlv_parts, %1, len(__zlv_parts)), %2) END)")
                                        .arg(i)
                                        .arg(expr_sql_text(delimiter))
                                  : QStringLiteral("__zlv_parts[%1]").arg(i);
        // Used on the SQL route only. An index past the end of the engine's list gives null, like
        // a missing piece in memory, and the test of the list's length does the same for the last
        // piece with a limit.
        pieces.append({name, piece});
    }
    // The pieces go right after their column, where the user looks; every road places them there.
    if (in_memory)
        return insert_columns_after(df, text_split_pieces(column, delim, names, splits > 0), column.name());
    return insert_columns_after(
        df, compute_columns(df, pieces, context, QStringLiteral("(SELECT %1 AS __zlv_parts FROM df)").arg(parts)),
        column.name());
}

// ---------------------------------------------------------------------------------------------
// Group by

struct Aggregation
{
    const char *name;
    GroupMethod method;
    // The method needs numbers or booleans; the others take a column of any kind.
    bool numeric;
};

// The only list of methods group_plan knows. A new one goes here and into the message there that
// names the choices; its name also becomes the ending of the result's column.
constexpr Aggregation AGGREGATIONS[] = {
    {"sum", GroupMethod::Sum, true},   {"mean", GroupMethod::Mean, true},  {"median", GroupMethod::Median, true},
    {"min", GroupMethod::Min, false},  {"max", GroupMethod::Max, false},   {"count", GroupMethod::Count, false},
    {"std", GroupMethod::Std, true},   {"var", GroupMethod::Var, true},    {"prod", GroupMethod::Prod, true},
    {"skew", GroupMethod::Skew, true}, {"mad", GroupMethod::Mad, true},
};

} // namespace

QStringList group_by_summary_order(const Step &step, const DataFrame *frame)
{
    // A QVariantMap is sorted by key, so the order in which the user picked the columns survives
    // only in param_key_order. It counts when it agrees with the keys given here; failing that,
    // the frame's own order is used, or the keys as they are without a frame.
    const QStringList keys = step.param_keys(StepParam::GROUP_BY_AGG_DICT);
    const auto order = step.param_key_order.constFind(StepParam::GROUP_BY_AGG_DICT);
    if ((order != step.param_key_order.cend() && *order == keys) || !frame)
        return keys;
    QStringList in_frame;
    for (const Column &column : frame->columns()) {
        if (keys.contains(column.name()))
            in_frame << column.name();
    }
    // Names the frame lacks keep their place at the end, for the caller's error.
    for (const QString &key : keys) {
        if (!in_frame.contains(key))
            in_frame << key;
    }
    return in_frame;
}

namespace {

// What a group-by step computes over a frame of these columns: its key columns' names and its
// summaries. Throws UserError for a step that does not fit the columns.
struct GroupPlan
{
    QStringList keys;
    std::vector<GroupSummary> summaries;
};

// Checks the whole step before any row is read. PickedRows::group calls it too, with a frame that
// has columns but no rows, so it may look at names and kinds but not at values.
GroupPlan group_plan(const Step &step, const DataFrame::Ptr &df)
{
    const QStringList keys = step.param_text_list(StepParam::COLUMN_LIST);
    const QVariantMap agg_dict = step.param(StepParam::GROUP_BY_AGG_DICT).toMap();
    if (keys.isEmpty())
        user_error(QStringLiteral("Please select one or more columns to group by."));
    if (agg_dict.isEmpty())
        user_error(QStringLiteral("Please select one or more columns to summarize (aggregate)."));
    QStringList key_names;
    QSet<QString> taken;
    for (const QString &key : keys) {
        key_names << require_column(*df, key).name();
        // Keys and summaries share the result's names: grouping by "price_sum" while asking for
        // the sum of price is refused below.
        taken.insert(key.toLower());
    }
    key_names.removeDuplicates();
    // Makes an unknown column fail in any case, whatever order the summaries are taken in.
    for (auto it = agg_dict.cbegin(); it != agg_dict.cend(); ++it)
        require_column(*df, it.key());

    std::vector<GroupSummary> summaries;
    // Each column's methods in the order given.
    for (const QString &summarized : group_by_summary_order(step, df.get())) {
        const Column &column = require_column(*df, summarized);
        const ExprType type = kind_of(column);
        // Booleans count as 0 and 1 here, so their sum or mean is allowed.
        const bool numeric = expr_type_is_numeric(type) || type == ExprType::BOOLEAN;
        for (const QVariant &entry : agg_dict.value(summarized).toList()) {
            const QString agg = entry.toString().trimmed().toLower();
            const Aggregation *found = nullptr;
            for (const Aggregation &a : AGGREGATIONS) {
                if (agg == QLatin1String(a.name))
                    found = &a;
            }
            if (!found)
                user_error(QStringLiteral("Unknown summary method %1; use sum, mean, median, min, max, count, "
                                          "std, var, prod, skew or mad.")
                               .arg(entry.toString()));
            if (found->numeric && !numeric)
                user_error(QStringLiteral("Cannot take the %1 of column %2, which holds %3 values.")
                               .arg(agg, column.name(), kind_word(type).toLower()));
            const QString name = column.name() + QLatin1Char('_') + agg;
            // Also catches a method listed twice for one column, since both would be called the
            // same.
            if (taken.contains(name.toLower()))
                user_error(QStringLiteral("The summary column %1 would clash with another column of the result.")
                               .arg(name));
            taken.insert(name.toLower());
            summaries.push_back({column.name(), found->method, name});
        }
    }
    return {key_names, summaries};
}

DataFrame::Ptr group_by(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const GroupPlan plan = group_plan(step, df);
    return group_rows(df, plan.keys, plan.summaries, sql_options(context));
}

// ---------------------------------------------------------------------------------------------
// Value change and missing values

DataFrame::Ptr update_values(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const Column &column = require_column(*df, step.param_text(StepParam::COLUMN_NAME));
    const CompiledExpr x = column_expr(column);
    const QVariant old_value = step.param(StepParam::OLD_VALUE);
    const QVariant new_value = step.param(StepParam::NEW_VALUE);
    // The comparison is written in the formula language and compiled like a filter, so the old
    // value matches here by the same rules as in a filter step.
    QString condition = expr_column_ref(column.name()) + QStringLiteral(" == ") + expr_value_literal(old_value);
    // A change of single cells (an edit in Excel) names the rows it was made in.
    const QString rows = step.param_text(StepParam::FILTER_EXPRESSION).trimmed();
    if (!rows.isEmpty())
        condition = QStringLiteral("(%1) and (%2)").arg(condition, rows);
    const CompiledExpr match = compile_filter_expression(condition, expr_schema_of(*df, DF));
    const auto value = value_for_kind(new_value, x.type);
    // Checked before the query is built, so a text meant for a number column gets a message about
    // the value instead of an engine error.
    if (!value)
        user_error(QStringLiteral("The value %1 does not fit the %2 column %3; convert the column first.")
                       .arg(expr_value_literal(new_value), kind_word(x.type), column.name()));
    // Rows where the condition is false or null fall to ELSE and keep their value.
    return with_computed_columns(
        df, {{column.name(), QStringLiteral("CASE WHEN %1 THEN %2 ELSE %3 END").arg(match.sql, *value, x.sql)}},
        context);
}

// Fills missing numbers by polynomial interpolation (order 2) in a Python run; defined below.
static DataFrame::Ptr polynomial_fill(const DataFrame::Ptr &df, const QStringList &columns,
                                      const StepRunContext &context);

// Each technique gives every chosen column a fill expression, and one pass then puts it where
// values are missing. Polynomial and delete do not fit that form and return early.
DataFrame::Ptr handle_missing(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const QString technique = step.param_text(StepParam::HANDLE_MISSING_TECHNIQUE).trimmed().toLower();
    const QStringList names = step.param_text_list(StepParam::COLUMN_LIST);
    // No columns named means all of them. It also softens the average below: a text column is
    // passed over when nobody asked for it by name, and is an error when someone did.
    const bool all_columns = names.isEmpty();
    std::vector<const Column *> columns;
    if (all_columns) {
        for (const Column &column : df->columns())
            columns.push_back(&column);
    } else {
        for (const QString &name : names)
            columns.push_back(&require_column(*df, name));
    }
    if (technique == QLatin1String("polynomial")) {
        if (!context.on_worker)
            user_error(QStringLiteral("Polynomial interpolation of missing values can only run on a Cloud Worker."));
        QStringList names;
        for (const Column *column : columns)
            names << column->name();
        return polynomial_fill(df, names, context);
    }
    if (technique == QLatin1String("delete")) {
        QStringList missing;
        for (const Column *column : columns)
            missing << expr_missing_sql(column_expr(*column));
        if (missing.isEmpty())
            return df;
        // A row goes when any of the chosen columns misses a value, not only when all do. Labels
        // are kept, so the remaining rows still carry those they had.
        return query(df, QStringLiteral("SELECT * FROM df WHERE NOT (%1)").arg(missing.join(QStringLiteral(" OR "))),
                     context);
    }
    // Averages, minimums and maximums are of the whole column: computed once, before the
    // row-for-row pass that runs on row ranges.
    QList<std::pair<QString, QString>> replace;
    QStringList statistics;
    const auto statistic = [&](const QString &sql) {
        // The averages of two columns are gathered as avg("a") AS s0, avg("b") AS s1, and each
        // fill reads its own through (SELECT s0 FROM __zlv_stats). Written into the fill directly,
        // avg would be taken anew over each row range.
        const QString name = QStringLiteral("s%1").arg(statistics.size());
        statistics << QStringLiteral("%1 AS %2").arg(sql, name);
        return QStringLiteral("(SELECT %1 FROM %2)").arg(name, STATS);
    };
    for (const Column *column : columns) {
        const CompiledExpr x = column_expr(*column);
        QString fill;
        if (technique == QLatin1String("average")) {
            if (!expr_type_is_numeric(x.type)) {
                if (all_columns)
                    continue;
                user_error(QStringLiteral("Column %1 holds %2 values, which have no average.")
                               .arg(column->name(), kind_word(x.type).toLower()));
            }
            fill = statistic(QStringLiteral("avg(%1)").arg(x.sql));
        } else if (technique == QLatin1String("minimum") || technique == QLatin1String("maximum")) {
            fill = statistic(QStringLiteral("%1(%2)").arg(
                technique == QLatin1String("minimum") ? QStringLiteral("min") : QStringLiteral("max"), x.sql));
        } else if (technique == QLatin1String("custom")) {
            const QVariant custom = step.param(StepParam::HANDLE_MISSING_CUSTOM_VALUE);
            // The value is turned into a text first and read anew for the column's kind: "0"
            // becomes a number in a number column, and "abc" is refused there.
            const auto value = value_for_kind(custom.isValid() ? QVariant(custom.toString()) : QVariant(), x.type);
            if (!value)
                user_error(QStringLiteral("The value '%1' cannot fill the %2 column %3.")
                               .arg(custom.toString(), kind_word(x.type), column->name()));
            fill = *value;
        } else {
            user_error(QStringLiteral("Unknown technique for missing values: %1").arg(technique));
        }
        replace.append({column->name(),
                        QStringLiteral("CASE WHEN %1 THEN %2 ELSE %3 END").arg(expr_missing_sql(x), fill, x.sql)});
    }
    // Scanned in order on one thread, so that a sum of decimals does not depend on the cores.
    const DataFrame::Ptr stats =
        statistics.isEmpty()
            ? DataFrame::Ptr()
            : query(df, QStringLiteral("SELECT %1 FROM df").arg(statistics.join(QStringLiteral(", "))), context, false);
    // Every fill is computed from the original columns, so filling one does not affect another's
    // statistic. Without statistics, as for a custom value, `stats` is null.
    return with_computed_columns(df, replace, context, stats);
}

// ---------------------------------------------------------------------------------------------
// Join

DataFrame::Ptr right_side_of_join(const Step &step, const StepRunContext &context)
{
    // Finds the right frame in three ways: the one held in memory, a local file, or a source
    // resolved by the worker. The right worksheet's own steps are then replayed on it.
    ConnConfPtr conf;
    try {
        conf = ConnConfFactory::create_or_get(step.param(StepParam::CONN_CONF));
    } catch (const ZLVError &e) {
        user_error(QStringLiteral("The data of worksheet %1 cannot be found: %2")
                       .arg(step.param_text(StepParam::RIGHT_WS_NAME), e.message()));
    }
    if (auto memory = std::dynamic_pointer_cast<InMemoryConnConf>(conf)) {
        if (memory->df)
            return memory->df;
        // A worksheet file opened anew holds no frame: read the right side from its file again.
        if (!memory->source_conn_conf)
            user_error(QStringLiteral("The data of worksheet %1 is no longer in memory; open that worksheet "
                                      "again and repeat the join.")
                           .arg(step.param_text(StepParam::RIGHT_WS_NAME)));
        // From here on the source is treated like one that was named directly.
        conf = memory->source_conn_conf;
    }
    DataFrame::Ptr right;
    // On a worker every file is read through its resolver, which keeps reads inside its home.
    if (auto file = std::dynamic_pointer_cast<LocalFileConnConf>(conf); file && !context.source_resolver) {
        LocalReadOptions options;
        // The right sheet is sampled as when it was opened in the client, so the join sees those
        // rows and not the full file.
        if (!file->sampling_method.isEmpty())
            options.sampling_technique = file->sampling_method;
        options.rows = file->sample_size_app;
        options.cancel = context.cancel;
        right = read_local_file(file->file_path, options);
    } else if (context.source_resolver) {
        // On the Cloud Worker the right worksheet's own source (a file of the worker, a bucket, a
        // database) is read as that worksheet's load step read it: every row.
        const ConnConfPtr readable = context.source_resolver(*conf);
        if (auto file = std::dynamic_pointer_cast<LocalFileConnConf>(readable)) {
            LocalReadOptions options;
            options.cancel = context.cancel;
            right = read_local_file(file->file_path, options);
        } else if (auto memory = std::dynamic_pointer_cast<InMemoryConnConf>(readable); memory && memory->df) {
            right = memory->df;
        }
    }
    // Reached when the source is neither in memory nor a local file and there is no resolver, or
    // when the resolver's answer gave no frame.
    if (!right)
        user_error(QStringLiteral("Worksheet %1 is read through a Cloud Worker, so this join can only run on a "
                                  "Cloud Worker.")
                       .arg(step.param_text(StepParam::RIGHT_WS_NAME)));
    // The join took the right worksheet as its recipe had made it, not as first loaded.
    for (const StepPtr &right_step : step.right_ws_step_list()) {
        // The load step is skipped because its work was done above. A join among these steps comes
        // back to this function, so chains of joined worksheets resolve.
        if (right_step && right_step->step_type != StepType::LOAD)
            right = run_step_on_frame(*right_step, right, context);
    }
    return right;
}

DataFrame::Ptr join(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    const QString word = step.param_text(StepParam::JOIN_TECHNIQUE).trimmed().toLower();
    QString kind;
    // The order of the tests matters: "left outer" holds both "left" and "outer" and has to be
    // taken as LEFT, so the full join comes last.
    if (word.contains(QLatin1String("cross")))
        kind = QStringLiteral("CROSS");
    else if (word.contains(QLatin1String("inner")))
        kind = QStringLiteral("INNER");
    else if (word.contains(QLatin1String("left")))
        kind = QStringLiteral("LEFT");
    else if (word.contains(QLatin1String("right")))
        kind = QStringLiteral("RIGHT");
    else if (word.contains(QLatin1String("outer")) || word.contains(QLatin1String("full")))
        kind = QStringLiteral("FULL");
    else
        user_error(QStringLiteral("Unknown join technique: %1").arg(step.param_text(StepParam::JOIN_TECHNIQUE)));
    // A cross join has no keys, which leaves both key pointers null; code below that uses them is
    // kept behind `cross`. Its size is known beforehand as the product of the rows: 5,000 by 5,000
    // would make 25,000,000, above the limit, and is refused.
    const bool cross = kind == QLatin1String("CROSS");
    QString suffix = step.param_text(StepParam::JOIN_SUFFIX_FOR_OVERLAP);
    if (suffix.isEmpty())
        suffix = QStringLiteral("_right");
    check_name_text(suffix, QStringLiteral("The suffix"));
    const bool summary = step.param(StepParam::JOIN_SUMMARY_COLUMN).toBool();

    const DataFrame::Ptr right = right_side_of_join(step, context);
    const Column *left_key = nullptr;
    const Column *right_key = nullptr;
    if (!cross) {
        left_key = &require_column(*df, step.param_text(StepParam::LEFT_KEY_COLUMN_NAME));
        right_key = right->column(step.param_text(StepParam::RIGHT_KEY_COLUMN_NAME));
        if (!right_key)
            user_error(QStringLiteral("Column not found in worksheet %1: %2")
                           .arg(step.param_text(StepParam::RIGHT_WS_NAME),
                                step.param_text(StepParam::RIGHT_KEY_COLUMN_NAME)));
    } else if (qint64(df->row_count()) * qint64(std::max<qsizetype>(right->row_count(), 1)) > MAX_CROSS_JOIN_ROWS) {
        user_error(QStringLiteral("The cross join would make %1 rows, more than the %2 the client takes.")
                       .arg(qint64(df->row_count()) * qint64(right->row_count()))
                       .arg(MAX_CROSS_JOIN_ROWS));
    }
    // Keys of the same name become one column in the result, with the right one left out. The
    // comparison heeds letter case, so "id" and "ID" both stay and the second gets the suffix.
    const bool shared_key = !cross && left_key->name() == right_key->name();

    QSet<QString> taken;
    for (const Column &column : df->columns())
        taken.insert(column.name().toLower());
    // The same columns as the query below selects, for the join in memory.
    std::vector<zlv_detail::JoinOutput> outputs;
    // Outputs and select list have to name the same columns in the same order, since either route
    // may make the result. Each entry says whether it comes from the right, its index there and
    // its name.
    for (int c = 0; c < df->column_count(); ++c)
        outputs.push_back({false, c, df->column(c).name()});
    QStringList select;
    for (const Column &column : df->columns()) {
        if (shared_key && column.name() == left_key->name()) {
            const QString l = QStringLiteral("l.") + ident(column.name());
            const QString r = QStringLiteral("r.") + ident(column.name());
            // The shared key is taken from the side that has a value: the left for inner and left
            // joins, the right for a right join, and whichever is not null for a full join.
            QString key = l;
            if (kind == QLatin1String("RIGHT"))
                key = r;
            else if (kind == QLatin1String("FULL"))
                key = QStringLiteral("COALESCE(%1, %2)").arg(l, r);
            select << QStringLiteral("%1 AS %2").arg(key, ident(column.name()));
            continue;
        }
        select << QStringLiteral("l.%1 AS %1").arg(ident(column.name()));
    }
    for (int c = 0; c < right->column_count(); ++c) {
        const Column &column = right->column(c);
        if (shared_key && column.name() == right_key->name())
            continue;
        QString name = column.name();
        // The suffix is added until the name is free: with "id" and "id_right" on the left, the
        // right's "id" becomes "id_right_right". The suffix is not empty, having a default, so the
        // loop ends.
        while (taken.contains(name.toLower()))
            name += suffix;
        taken.insert(name.toLower());
        select << QStringLiteral("r.%1 AS %2").arg(ident(column.name()), ident(name));
        outputs.push_back({true, c, name});
    }
    // Inner and left joins on keys of plain kinds run in memory on every core, keeping the order
    // the query below sets.
    if (!summary && (kind == QLatin1String("INNER") || kind == QLatin1String("LEFT"))) {
        // Gives nothing when it cannot handle the keys; the query below then does the same join. A
        // summary column needs the row positions of that query, so it rules this route out.
        if (auto joined = zlv_detail::simple_join_rows(*df, *right, df->column_index(left_key->name()),
                                                       right->column_index(right_key->name()), kind == QLatin1String("LEFT"),
                                                       outputs, context.cancel))
            return *joined;
    }
    if (summary) {
        // Made last, when all other names are settled, so it is this column that gives way to a
        // clash.
        QString name = QStringLiteral("_merge");
        while (taken.contains(name.toLower()))
            name += suffix;
        select << QStringLiteral("(CASE WHEN l.__zlv_lpos IS NOT NULL AND r.__zlv_rpos IS NOT NULL THEN 'both' "
                                 "WHEN l.__zlv_lpos IS NOT NULL THEN 'left_only' ELSE 'right_only' END) AS %1")
                      .arg(ident(name));
    }
    QString on;
    if (!cross) {
        // Example: a number column against a text column compares 5 with "5" as texts, so they
        // match, while "5.0" would not. An integer and a decimal column are compared as numbers.
        CompiledExpr a = column_expr(*left_key);
        CompiledExpr b = column_expr(*right_key);
        a.sql = QStringLiteral("l.") + a.sql;
        b.sql = QStringLiteral("r.") + b.sql;
        // Keys of different kinds meet as texts.
        const bool same = a.type == b.type || (expr_type_is_numeric(a.type) && expr_type_is_numeric(b.type));
        on = same ? QStringLiteral(" ON %1 = %2").arg(a.sql, b.sql)
                  : QStringLiteral(" ON %1 = %2").arg(expr_text_sql(a), expr_text_sql(b));
    }
    // Positions are null on the side that has no match. A full join lists the left rows in their
    // order, each with its matches in the right's order, and then the right rows left over. A
    // right join keeps the right's order.
    const QString order = kind == QLatin1String("RIGHT")
                              ? QStringLiteral("r.__zlv_rpos, l.__zlv_lpos")
                              : QStringLiteral("l.__zlv_lpos NULLS LAST, r.__zlv_rpos NULLS LAST");
    const QString sql =
        QStringLiteral("SELECT %1 FROM (SELECT *, row_number() OVER () AS __zlv_lpos FROM df) AS l "
                       "%2 JOIN (SELECT *, row_number() OVER () AS __zlv_rpos FROM rdf) AS r%3 ORDER BY %4")
            .arg(select.join(QStringLiteral(", ")), kind, on, order);
    // Neither side brings its row labels, since a joined row has no single row it came from.
    return run_sql({{DF, df, false}, {QStringLiteral("rdf"), right, false}}, sql, {}, sql_options(context));
}

// ---------------------------------------------------------------------------------------------
// Python code

static DataFrame::Ptr polynomial_fill(const DataFrame::Ptr &df, const QStringList &columns,
                                      const StepRunContext &context)
{
    // The fill is a module of its own (zlv_fill.py); the column names reach it as data, so no
    // name can change the code.
    PyRunner runner(PyRunOptions{.timeout_ms = context.python_timeout_ms, .cancel = context.cancel});
    // A UserError already speaks to the user and passes unchanged; other errors get a sentence
    // that says which operation failed.
    try {
        return runner.run_code_on_frame(QString::fromUtf8(PyRunner::fill_module()), QStringLiteral("fill_polynomial"), df,
                                        false, QJsonArray{QJsonArray::fromStringList(columns)});
    } catch (const UserError &) {
        throw;
    } catch (const ZLVError &e) {
        throw UserError(QStringLiteral("Polynomial interpolation failed: %1").arg(e.message()));
    }
}

DataFrame::Ptr run_code(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    // Comes before the code is even read, so a refused step gets no further.
    check_code_trust(step);
    QString code;
    try {
        code = step.get_code_block();
    } catch (const ZLVError &e) {
        user_error(e.message());
    }
    const QString method = Step::get_method_name_in_code(code);
    // The function to call is found from the text of the code. Without a usable name there is
    // nothing to run, and the message shows a small example.
    if (!Step::is_valid_method_name(method))
        user_error(QStringLiteral("Please have at least one data processing function defined which doesn't "
                                  "start with underscore (_). Such as:\n\ndef some_function(df):\n    # some "
                                  "operation on your DataFrame\n    return df"));
    PyRunner runner(PyRunOptions{.timeout_ms = context.python_timeout_ms,
                                 .cancel = context.cancel,
                                 .warnings_as_errors = context.warnings_as_errors});
    try {
        DataFrame::Ptr out = runner.run_code_on_frame(code, method, df, context.none_result_allowed);
        if (context.console_output)
            *context.console_output += runner.console_output();
        return out;
    } catch (...) {
        // What the code printed before failing often tells why, so it is handed on in this case
        // too, and the error then leaves as it was.
        if (context.console_output)
            *context.console_output += runner.console_output();
        throw;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

ExprSchema expr_schema_of(const DataFrame &df, const QString &relation)
{
    // `relation` is the view that column statistics in a compiled expression will read; it has to
    // exist in the query the expression is put into.
    ExprSchema schema;
    schema.relation = relation;
    for (const Column &column : df.columns())
        schema.columns.append({column.name(), kind_of(column)});
    return schema;
}

bool is_node_only_step(const Step &step)
{
    // Tells where a step can run without running it. Apart from the type, two kinds depend on
    // their parameters: a join on where its right side is, and the filling of missing values on
    // its technique.
    if (step.run_on_node || StepType::is_node_only(step.step_type))
        return true;
    if (step.step_type == StepType::JOIN) {
        // The right worksheet's data is read where its source is: a worker's file, a bucket or a
        // database only through the Cloud Worker.
        try {
            const ConnConfPtr right = ConnConfFactory::create_or_get(step.param(StepParam::CONN_CONF));
            return right && right->conn_type != ZLVConn::IN_MEMORY && right->conn_type != ZLVConn::LOCAL_FILE;
        } catch (const ZLVError &) {
            // A source that cannot be understood is not a reason to ask for a worker; the join
            // itself reports it when run.
            return false;
        }
    }
    // Has to agree with handle_missing, which refuses this technique away from a worker. The text
    // is trimmed and lowered in the same way there.
    return step.step_type == StepType::HANDLE_MISSING
           && step.param_text(StepParam::HANDLE_MISSING_TECHNIQUE).trimmed().toLower() == QLatin1String("polynomial");
}

bool has_node_only_step(const StepList &step_list)
{
    for (const StepPtr &step : step_list) {
        if (step && is_node_only_step(*step))
            return true;
    }
    return false;
}

// The user's query over the worksheet, which it names by the step's table name. Runs only on a
// Cloud Worker, where running the user's SQL is the step's purpose.
static DataFrame::Ptr run_sql_step(const Step &step, const DataFrame::Ptr &df, const StepRunContext &context)
{
    // The name becomes the view the query reads, so the same text works that the user writes after
    // FROM.
    const QString table = step.param_text(StepParam::TABLE_NAME).trimmed();
    if (table.isEmpty())
        user_error(QStringLiteral("The SQL step names no table for the worksheet."));
    const QString sql = step.get_code_block();
    if (sql.trimmed().isEmpty())
        user_error(QStringLiteral("The SQL step holds no query."));
    try {
        SqlOptions options;
        options.cancel = context.cancel;
        return run_sql({{table, df}}, sql, {}, options);
    } catch (const UserError &) {
        throw;
    } catch (const ZLVError &e) {
        throw UserError(QStringLiteral("The SQL step failed: %1").arg(e.message()));
    }
}

static QMutex worker_step_runners_mutex;
static QHash<int, WorkerStepRunner> worker_step_runners; // guarded by worker_step_runners_mutex

void set_worker_step_runner(StepType step_type, WorkerStepRunner runner)
{
    // Setting a runner again for the same type replaces the earlier one.
    QMutexLocker lock(&worker_step_runners_mutex);
    worker_step_runners.insert(int(step_type), std::move(runner));
}

static WorkerStepRunner worker_step_runner(StepType step_type)
{
    // Gives a copy, so the lock is released before the runner starts: a long step does not block
    // others, and a runner may itself look up another. An unknown type gives an empty runner,
    // which tests as false.
    QMutexLocker lock(&worker_step_runners_mutex);
    return worker_step_runners.value(int(step_type));
}

// The one entry for running a single step; replay, the right side of a join and PickedRows all
// come through here. It either returns a frame or throws.
DataFrame::Ptr run_step_on_frame(const Step &step, const DataFrame::Ptr &input, const StepRunContext &context)
{
    // A null frame counts as one without rows and columns, so the step functions need no null
    // checks.
    const DataFrame::Ptr df = input ? input : DataFrame::empty();
    try {
        switch (step.step_type) {
        case StepType::DELETE_COLUMNS:
            return delete_columns(step, df, context);
        case StepType::RENAME_COLUMN: {
            // A single rename is a map of one entry, which gives both step types the same checks.
            QMap<QString, QString> renames;
            renames.insert(step.param_text(StepParam::FROM_COLUMN_NAME), step.param_text(StepParam::TO_COLUMN_NAME));
            return rename_columns(renames, df, context);
        }
        case StepType::RENAME_COLUMNS: {
            QMap<QString, QString> renames;
            const QVariantMap map = step.param(StepParam::COLUMNS_DICT).toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                renames.insert(it.key(), it.value().toString());
            return rename_columns(renames, df, context);
        }
        case StepType::RUN_FILTER:
            return run_filter(step, df, context);
        case StepType::CHANGE_COLUMN_TYPE:
            return change_column_type(step, df, context);
        case StepType::SORT:
            return sort_rows(step, df, context);
        case StepType::RUN_FORMULA:
            return run_formula(step, df, context);
        case StepType::ONE_HOT:
            return one_hot(step, df, context);
        case StepType::CATEGORICAL_MAP:
            return categorical_map(step, df, context);
        case StepType::SPLIT_COLUMN:
            return split_column(step, df, context);
        case StepType::GROUP_BY:
            return group_by(step, df, context);
        case StepType::UPDATE_VALUES:
            return update_values(step, df, context);
        case StepType::HANDLE_MISSING:
            return handle_missing(step, df, context);
        case StepType::JOIN:
            return join(step, df, context);
        case StepType::RUN_CODE:
            return run_code(step, df, context);
        case StepType::SAVE:
            // An export is recorded beside the recipe and changes no data.
            return df;
        case StepType::LOAD:
            user_error(QStringLiteral("A load step reads its data source; it does not run on a frame."));
        case StepType::NODE_RUN_SQL:
            // Away from a worker this falls through two cases to the refusal below, as the next
            // case makes the same test.
            if (context.on_worker)
                return run_sql_step(step, df, context);
            [[fallthrough]];
        case StepType::NODE_PREDICT:
            if (context.on_worker) {
                // Prediction is not built in here: the worker has to have registered a runner for
                // it, and without one the step is refused like elsewhere.
                if (const WorkerStepRunner runner = worker_step_runner(step.step_type))
                    return runner(step, df, context);
            }
            [[fallthrough]];
        case StepType::NODE_MODEL_BUILD:
        case StepType::NODE_HANDLE_MISSING_INFER:
            user_error(QStringLiteral("%1 can only run on a Cloud Worker.\nPlease start a new Cloud Worker or "
                                      "use an existing one to run this step.")
                           .arg(step.get_friendly_name()));
        case StepType::UNKNOWN:
            break;
        }
    } catch (const ExprError &e) {
        // Errors of the formula language are put as Python would, such as "NameError: ...", and
        // given the type that callers show to the user.
        throw UserError(QStringLiteral("%1: %2").arg(e.err_class, e.message()));
    }
    // Reached for an unknown type, and for any value the switch does not list.
    user_error(QStringLiteral("Unknown step type: %1").arg(step.step_type.name()));
}

namespace {

// Steps that compute each kept row from its own row (or only reorder the rows) and read
// columns only by name.
bool is_rowwise_step(const Step &step)
{
    // A step belongs here only if leaving out columns it does not name cannot change its result,
    // as run_steps_on_frame relies on that. Python code, which can see the whole frame, would not
    // qualify.
    switch (step.step_type) {
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA:
    case StepType::RENAME_COLUMN:
    case StepType::RENAME_COLUMNS:
    case StepType::CHANGE_COLUMN_TYPE:
    case StepType::DELETE_COLUMNS:
    case StepType::SORT:
        return true;
    default:
        return false;
    }
}

void collect_texts(const QVariant &value, QStringList &texts)
{
    // Follows lists and maps to any depth. Numbers, booleans and other kinds hold no column name
    // and are passed over.
    switch (value.typeId()) {
    case QMetaType::QString:
        texts << value.toString();
        break;
    case QMetaType::QStringList:
        texts << value.toStringList();
        break;
    case QMetaType::QVariantList:
        for (const QVariant &item : value.toList())
            collect_texts(item, texts);
        break;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            // Keys count as well: in a rename or a group-by they are the column names.
            texts << it.key();
            collect_texts(it.value(), texts);
        }
        break;
    }
    default:
        break;
    }
}

// The frame with only the columns whose names appear, in any letter case, in a parameter of
// the steps: a step can neither read nor clash with any other. Null when a text holds a
// backslash (a name spelled with escapes would not be found).
DataFrame::Ptr only_named_columns(const DataFrame::Ptr &df, const StepList &steps, qsizetype from, qsizetype to)
{
    // Covers the group-by at `to` too, whose keys and summarised columns must survive the steps
    // before it.
    QStringList texts;
    for (qsizetype i = from; i <= to; ++i) {
        for (const QVariant &value : steps[i]->step_params)
            collect_texts(value, texts);
    }
    for (const QString &text : texts) {
        if (text.contains(QLatin1Char('\\')))
            return {};
    }
    std::vector<Column> kept;
    for (const Column &column : df->columns()) {
        for (const QString &text : texts) {
            // Looks for the name anywhere in a text, so it may keep too much but not too little: a
            // formula that reads unit_price also keeps a column named price.
            if (text.contains(column.name(), Qt::CaseInsensitive)) {
                kept.push_back(column);
                break;
            }
        }
    }
    // Nothing to leave out, so the frame itself serves.
    if (kept.size() == size_t(df->column_count()))
        return df;
    return df->with_columns(std::move(kept));
}

// The texts of the steps' parameters, for telling which columns they can name.
QStringList step_texts(const StepList &steps, qsizetype from, qsizetype to)
{
    QStringList texts;
    for (qsizetype i = from; i <= to; ++i) {
        for (const QVariant &value : steps[i]->step_params)
            collect_texts(value, texts);
    }
    return texts;
}

// The same test as in only_named_columns. Keep them alike, or a column could pass one and be lost
// in the other.
bool named_in(const QString &column, const QStringList &texts)
{
    for (const QString &text : texts) {
        if (text.contains(column, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

using zlv_detail::Arithmetic;

// Row-wise steps replayed ahead of a group-by with a filter's rows picked but not yet gathered:
// formulas of plain arithmetic compute their values for the picked rows straight from the
// columns, and only the columns later steps name are gathered, without row labels (the
// group-by's result has none).
class PickedRows
{
public:
    // Starts without picks, as a plain frame. A filter that can be settled in memory switches to
    // picked rows, and gather() switches back.
    explicit PickedRows(DataFrame::Ptr frame) : m_frame(std::move(frame)) {}

    // Runs step k of the steps, which feed the group-by at `end`.
    void run(const StepList &steps, qsizetype k, qsizetype end, const StepRunContext &context)
    {
        const Step &step = *steps[k];
        if (step.step_type == StepType::RUN_FILTER && !m_picks) {
            const CompiledExpr condition =
                compile_filter_expression(step.param_text(StepParam::FILTER_EXPRESSION), expr_schema_of(*m_frame, DF));
            // Only a condition with a tree can be tried in memory, and even then the routine may
            // decline; in both cases the rows are filtered at once below.
            if (condition.tree) {
                if (auto picks = zlv_detail::simple_filter_positions(*m_frame, *condition.tree, context.cancel)) {
                    m_picks = std::move(picks);
                    // The columns are taken over at full length with none marked as computed.
                    // m_frame stays unfiltered until gather(), so it must not be read as the
                    // result while picks are set.
                    m_columns = m_frame->columns();
                    m_computed.assign(m_columns.size(), false);
                    return;
                }
            }
            m_frame = ::filter_rows(m_frame, condition, sql_options(context));
            return;
        }
        // A formula that cannot be worked out on the picks, and any other step that follows the
        // filter, needs real rows: they are gathered for this step and those after it, and the
        // engine takes over.
        if (step.step_type == StepType::RUN_FORMULA && m_picks && formula(step, context))
            return;
        gather(step_texts(steps, k, end), true);
        m_frame = run_step_on_frame(step, m_frame, context);
    }

    // The group-by step's result straight from the picked rows, without gathering them; none
    // where the group-by needs them gathered.
    std::optional<DataFrame::Ptr> group(const Step &step, const StepRunContext &context)
    {
        if (!m_picks || step.step_type != StepType::GROUP_BY)
            return std::nullopt;
        // Planned against the columns without rows, so that an unknown name or method fails here
        // with the same words as in group_by.
        const GroupPlan plan = group_plan(step, schema());
        return zlv_detail::simple_group_picks(m_columns, m_computed, *m_picks, plan.keys, plan.summaries, context.cancel);
    }

    // Used when group() declined. Only the group-by's own columns are still needed, so this
    // gathers fewer than run() does.
    DataFrame::Ptr frame(const StepList &steps, qsizetype end)
    {
        gather(step_texts(steps, end, end), false);
        return m_frame;
    }

private:
    // A formula this computes itself; false leaves it to the engine.
    bool formula(const Step &step, const StepRunContext &context)
    {
        // Python functions take the ordinary route through run_formula, which makes its own
        // checks. From here on the checks repeat those of run_formula, so that both routes refuse
        // the same names.
        if (!step.param_text_list(StepParam::UDF_DEF_CODE_LIST).isEmpty())
            return false;
        check_code_trust(step);
        const QString name = step.param_text(StepParam::NEW_COLUMN_NAME);
        check_new_column_name(name);
        const DataFrame::Ptr schema = this->schema();
        int at = schema->column_index(name);
        if (at < 0) {
            if (const Column *clash = case_clash(*schema, name))
                user_error(QStringLiteral("Column name %1 differs from the column %2 only in letter case; use "
                                          "the same name to replace it, or another name.")
                               .arg(name, clash->name()));
        }
        FormulaRun run(schema, {}, context);
        const CompiledExpr expr = run.compile(step.param_text(StepParam::FORMULA_EXPRESSION));
        // Compiled for its type and tree only; the compiled SQL is not run. Texts, dates and truth
        // values are left to the engine.
        if (!expr.typed || (expr.type != ExprType::DECIMAL && expr.type != ExprType::INTEGER))
            return false;
        const std::unique_ptr<Arithmetic> tree = zlv_detail::arithmetic_of(*expr.typed, m_columns);
        // arithmetic_on_picks reads each column at the picked positions, but a computed column
        // holds one value per pick. With rows 3 and 7 picked it has 2 entries, so position 7 does
        // not exist in it; a formula over such a column goes to the engine once the rows are
        // gathered.
        if (!tree || uses_computed(*tree))
            return false;

        Column column = zlv_detail::arithmetic_on_picks(m_columns, *tree, *m_picks, name, context.cancel);
        if (at >= 0) {
            // A formula may replace a column of the frame. From then on the flag says that this
            // place holds values for the picked rows only.
            m_columns[size_t(at)] = std::move(column);
            m_computed[size_t(at)] = true;
        } else {
            m_columns.push_back(std::move(column));
            m_computed.push_back(true);
        }
        return true;
    }

    // The columns' names and kinds, without rows: what a step compiles against.
    DataFrame::Ptr schema() const
    {
        // The slices have no rows but keep name and type. Reads m_columns, which is filled only
        // while rows are picked.
        std::vector<Column> empty;
        for (const Column &column : m_columns)
            empty.push_back(column.slice(0, 0));
        return std::make_shared<const DataFrame>(std::move(empty));
    }

    // True when any leaf of the tree is a computed column; constants never are.
    bool uses_computed(const Arithmetic &node) const
    {
        if (node.kind == Arithmetic::COLUMN)
            return m_computed[size_t(node.column)];
        if (node.kind == Arithmetic::OPERATION)
            return uses_computed(*node.a) || uses_computed(*node.b);
        return false;
    }

    // Gathers the picked rows of the columns the texts name; computed columns are kept. Row
    // labels only where a step other than the group-by comes next.
    void gather(const QStringList &texts, bool with_labels)
    {
        // Already a plain frame: either no filter has picked rows or they were gathered before.
        if (!m_picks)
            return;
        std::vector<Column> picked;
        for (size_t c = 0; c < m_columns.size(); ++c) {
            // Computed columns are left out here because they already hold just the picked rows;
            // taking positions from them again would be wrong.
            if (!m_computed[c] && named_in(m_columns[c].name(), texts))
                picked.push_back(m_columns[c]);
        }
        qsizetype rows = m_picks->size();
        DataFrame::Ptr taken;
        if (!picked.empty()) {
            // with_columns hangs the chosen columns on the full frame, so that labels, where
            // wanted, come from the rows picked.
            taken = zlv_detail::take_picks(*m_frame->with_columns(std::move(picked)), *m_picks, with_labels);
            rows = taken->row_count();
        }
        std::vector<Column> result;
        int next = 0;
        // Puts the columns back in their old order. The test is the same as in the loop above, so
        // `next` walks through `taken` in step with it.
        for (size_t c = 0; c < m_columns.size(); ++c) {
            if (m_computed[c])
                result.push_back(m_columns[c]);
            else if (named_in(m_columns[c].name(), texts))
                result.push_back(taken->column(next++));
        }
        // Cleared only now that the positions have been used; from here m_frame is the result so
        // far, and a later filter may pick anew.
        m_picks.reset();
        if (taken)
            m_frame = taken->with_columns(std::move(result));
        else
            m_frame = result.empty() ? std::make_shared<const DataFrame>() : std::make_shared<const DataFrame>(std::move(result));
        // Catches computed columns whose length differs from the gathered ones before a later step
        // pairs them by row.
        if (m_frame->row_count() != rows && !m_frame->columns().empty())
            throw ZLVError(QStringLiteral("A computed column does not match the frame's rows."));
    }

    DataFrame::Ptr m_frame;
    // Set between a filter and the gathering of its rows; m_columns and m_computed mean something
    // only during that time.
    std::optional<zlv_detail::RowPicks> m_picks;
    std::vector<Column> m_columns; // while rows are picked: the frame's columns, computed ones at the picked rows
    // One flag for each entry of m_columns, in the same order; formula() adds to both together.
    std::vector<bool> m_computed;
};

} // namespace

// Replays the steps in order and stops at the first failure. It does not throw for a failed step:
// the result holds the last good frame, the failed step's index and its exception. Success gives
// the index -1 and no exception.
StepListRun run_steps_on_frame(const StepList &steps, const DataFrame::Ptr &df, const StepRunContext &context)
{
    DataFrame::Ptr current = df ? df : DataFrame::empty();
    qsizetype i = 0;
    // The last index of a stretch whose short route failed. Steps up to it run one by one, which
    // keeps the same attempt from being made again at each of them.
    qsizetype plain_until = -1;
    while (i < steps.size()) {
        // Row-wise steps whose frames only a group-by reads run on the columns they name. Should
        // they fail there, they run again on the whole frame, which gives the failure its own
        // words (or, were a column missed, the result).
        qsizetype end = i;
        // `end` stops at the first step that is not row-wise. For filter, formula, group-by, sort
        // this gives 2 and the short route covers steps 0 to 2; the sort then runs on its own.
        while (end < steps.size() && steps[end] && is_rowwise_step(*steps[end]))
            ++end;
        if (i > plain_until && end > i && end < steps.size() && steps[end] && steps[end]->step_type == StepType::GROUP_BY) {
            // Null means that the names cannot be told from the texts, and the steps then run on
            // the full frame.
            if (const DataFrame::Ptr narrow = only_named_columns(current, steps, i, end)) {
                try {
                    PickedRows rows(narrow);
                    for (qsizetype k = i; k < end; ++k)
                        rows.run(steps, k, end, context);
                    // `current` is set only once the whole stretch has worked, so after an
                    // exception the plain route starts from the same frame as before.
                    if (auto grouped = rows.group(*steps[end], context))
                        current = *grouped;
                    else
                        current = run_step_on_frame(*steps[end], rows.frame(steps, end), context);
                    i = end + 1;
                    continue;
                } catch (const std::exception &) {
                    // The exception is dropped on purpose: the steps run again below, where the
                    // one at fault fails under its own index, which the short route does not
                    // record.
                    plain_until = end;
                }
            }
        }
        // A null step ends the replay like a failed one, with its index.
        if (!steps[i])
            return {current, i, std::make_exception_ptr(ZLVError(QStringLiteral("An empty step was given.")))};
        try {
            current = run_step_on_frame(*steps[i], current, context);
        } catch (...) {
            return {current, i, std::current_exception()};
        }
        ++i;
    }
    return {current, -1, {}};
}

// Computes a formula for one row, as a test before it is applied. Negative rows count from the end
// as in Python: with 10 rows, -1 means index 9, and -11 is outside. A frame without rows has no
// valid row at all.
QVariant instant_eval_formula(const QString &formula, const DataFrame::Ptr &input, qsizetype row,
                              const QStringList &udf_code_list, const std::atomic_bool *cancel)
{
    const DataFrame::Ptr df = input ? input : DataFrame::empty();
    const qsizetype count = df->row_count();
    const qsizetype index = row < 0 ? count + row : row;
    if (index < 0 || index >= count)
        throw ExprError(QStringLiteral("IndexError"),
                        QStringLiteral("Row %1 is outside the data, which has %2 rows.").arg(row).arg(count));
    // A context of its own, with a short time limit and warnings raised as errors, because this is
    // a trial and not a step of the recipe.
    StepRunContext context;
    context.python_timeout_ms = INSTANT_EVAL_TIMEOUT_MS;
    context.warnings_as_errors = true;
    context.cancel = cancel;
    // Only the tested row is computed: what other rows hold can neither fail nor slow its test.
    // Column statistics still read the whole frame.
    FormulaRun run(df->slice(index, 1), udf_code_list, context, df);
    const CompiledExpr expr = run.compile(formula);
    // In the one-row run, a user-defined function has a value for the tested row only, so the
    // average of its values over the whole frame cannot be had from it. Such a formula is compiled
    // anew on the full frame.
    if (run.statistic_reads_udf(expr.sql)) {
        // A statistic may summarise a user-defined function's values, which then are needed for
        // every row.
        FormulaRun full(df, udf_code_list, context);
        const CompiledExpr full_expr = full.compile(formula);
        // Here the result has every row, so the value stands at `index`; in the one-row run below
        // it is the first and only one.
        return full.run(QStringLiteral("%1 AS v").arg(full_expr.sql), false)->cell(index, 0);
    }
    return run.run(QStringLiteral("%1 AS v").arg(expr.sql), false)->cell(0, 0);
}
