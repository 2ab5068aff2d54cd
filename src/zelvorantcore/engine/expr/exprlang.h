#pragma once

#include "zelvorantcore/base/core_def.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

// The expression language of filters and formulas, compiled to DuckDB SQL.
//
// Elements:
//   col[name]        a column; inside the brackets "\]" stands for "]" and "\\" for "\"
//   'text', "text"   text; inside the quotes "\'", "\"" and "\\" stand for the character
//                    itself, any other backslash stays as it is
//   12, -3.5, 1e3    numbers
//   True, False      booleans (any letter case)
//   BLANK            a missing value
//   [v1, v2, ...]    a list of values, compared with == (in the list) or != (not in it)
//   == != < <= > >=  comparisons; they may be chained (1 < col[a] < 5)
//   + - * / % **     arithmetic; + joins texts when either side is text
//   and or not       logic (lower case), with parentheses for grouping
//   x.startswith(t), x.endswith(t), x.contains(t)   text tests
//   NAME(args)       catalogue and user-defined functions (formulas only)
//
// The compiler never copies outside text into SQL: column names become quoted identifiers,
// texts become quoted literals with their quotes doubled, and numbers are written anew from
// their parsed value. Comparisons and logic follow two-valued logic as a spreadsheet user
// expects: a comparison with a missing value is false, except that != keeps missing values.

// The value kind of a compiled expression.
enum class ExprType { ANY, NONE, INTEGER, DECIMAL, TEXT, BOOLEAN, DATETIME };

// The type word the formula catalogue uses for a kind ("Integer", "Decimal", ...).
QString expr_type_word(ExprType type);
// The kind of a column from its data type name ("int64", "float64", "object", "bool",
// "datetime64[ns]", ...).
ExprType expr_type_from_dtype(const QString &dtype);

// A failure to read or compile an expression. `err_class` names its kind the way the formula
// editor shows it ("SyntaxError", "NameError", "TypeError").
class ExprError : public UserError
{
public:
    ExprError(const QString &err_class, const QString &message)
        : UserError(message), err_class(err_class) {}
    QString err_class;
};

struct ExprColumn
{
    QString name;
    ExprType type = ExprType::ANY;
};

struct ExprSchema
{
    QList<ExprColumn> columns;
    // SQL name of the whole frame, for functions that summarise a column (column statistics).
    QString relation;

    const ExprColumn *find(const QString &name) const;
};

// A condition the compiler wrote in SQL, as a plain tree: the in-memory filter evaluates it on a
// frame's columns instead of reading the SQL back. Each node means exactly the SQL written beside
// it, with DuckDB's three-valued logic; forms that have no kind here have no tree.
struct ExprTree
{
    enum Kind {
        COLUMN,          // the column named `text`
        NULL_VALUE,      // NULL
        BOOLEAN,         // TRUE (integer 1) or FALSE (0)
        INTEGER,         // a BIGINT: `integer`
        DOUBLE,          // CAST(digits AS DOUBLE), with the digits as written in `text`
        TEXT,            // a VARCHAR literal: `text`
        TIMESTAMP,       // CAST(text AS TIMESTAMP) of the text literal `text`
        AND,             // all args
        OR,              // any arg
        NOT,             // NOT args[0]
        COALESCE,        // COALESCE(args[0], args[1])
        COMPARE,         // args[0] op args[1], with the SQL operator (= <> < <= > >=) in `text`
        IS_NOT_DISTINCT, // args[0] IS NOT DISTINCT FROM args[1]
        IS_DISTINCT,     // args[0] IS DISTINCT FROM args[1]
        IS_NULL,         // args[0] IS NULL
        IS_NAN,          // isnan(args[0])
        IN_LIST,         // args[0] IN (args[1], args[2], ...)
        TEXT_TEST,       // starts_with, ends_with or contains (`text`: startswith, endswith, contains) of args[0], args[1]
    };
    Kind kind = NULL_VALUE;
    QString text;
    qint64 integer = 0;
    std::vector<std::shared_ptr<const ExprTree>> args;
};
using ExprTreePtr = std::shared_ptr<const ExprTree>;

// The typed form of an expression (exprtree.h), for writers of the same expression in another
// language.
struct ExprTyped;
using ExprTypedPtr = std::shared_ptr<const ExprTyped>;

struct CompiledExpr
{
    QString sql;
    ExprType type = ExprType::ANY;
    // The value when the expression is a plain literal.
    std::optional<QVariant> literal;
    // The same expression as a plain tree, where filters have one (compile_filter_expression);
    // null otherwise. Code that rewrites `sql` must drop it.
    ExprTreePtr tree = {};
    // What the compiler made of the expression, with its kinds and conversions; null for SQL
    // written outside the compiler.
    ExprTypedPtr typed = {};
};

// Function calls of formulas: the catalogue (and the user-defined functions) answer here.
class ExprFunctionResolver
{
public:
    virtual ~ExprFunctionResolver() = default;
    // The compiled call; throws ExprError on an unknown name or unfit arguments.
    virtual CompiledExpr compile_call(const QString &name, const QList<CompiledExpr> &args,
                                      const ExprSchema &schema) const = 0;
};

enum class ExprMode { FILTER, FORMULA };

// Compiles a filter: a condition over the columns. Throws ExprError.
CompiledExpr compile_filter_expression(const QString &text, const ExprSchema &schema);
// Compiles any expression; function calls go to `functions` (none in filter mode).
CompiledExpr compile_expression(const QString &text, ExprMode mode, const ExprSchema &schema,
                                const ExprFunctionResolver *functions);

// Writing expressions: every name and text a dialog or page puts into an expression goes
// through these, so that it stays one column reference or one text literal.
// A backslash escapes itself and the closing character; a control character, line or
// paragraph separator is written \uXXXX, so that an expression always stays on one line.
QString expr_column_ref(const QString &column_name);
QString expr_text_literal(const QString &text);
// Reads the escape that may start at `at` inside a column reference or quoted text whose
// closing characters are `quotable`: appends the character it stands for to `out` and returns
// the characters it takes, or 0 where the backslash stands for itself.
qsizetype expr_read_escape(QStringView text, qsizetype at, QStringView quotable, QString &out);
// A value in the expression's text form: numbers bare (shortest form that reads back the same),
// booleans True/False, a missing value BLANK, date-times and texts quoted.
QString expr_value_literal(const QVariant &value);

// The SQL of a text value as a literal (quotes doubled); throws ExprError on a NUL character.
QString expr_sql_text(const QString &text);
// A column name as a quoted SQL identifier.
QString expr_sql_identifier(const QString &name);
// An expression's SQL brought to a kind: text (booleans as True/False), a number, or a
// condition that is never missing (a missing value is false).
QString expr_text_sql(const CompiledExpr &expr);
// The moment a trimmed text holds, in the forms the engine reads (ISO, month/day/year,
// day.month.year, year/month/day, month names); NULL where it holds none of them.
QString expr_datetime_from_text_sql(const QString &trimmed_text_sql);
QString expr_number_sql(const CompiledExpr &expr);
QString expr_condition_sql(const CompiledExpr &expr);
// A test that is true where the expression is missing (also NaN for decimals).
QString expr_missing_sql(const CompiledExpr &expr);
// A literal as a compiled expression (an invalid QVariant is BLANK).
CompiledExpr expr_literal(const QVariant &value);
bool expr_type_is_numeric(ExprType type);
