/*
 * Turns the function calls of a formula into SQL text and keeps the Python functions that users
 * add under names starting with udf_. A catalogue, built on first use, pairs each built-in
 * function's description with a lambda that writes its SQL. compile_formula() passes the
 * expression compiler a resolver that finds the name there, checks the argument count and runs the
 * lambda; UDF_ names go to a binder from the caller. The SQL is only written here, not run. User
 * functions are stored as .py files, one per name, and described by reading their source with
 * regular expressions. The last methods turn exceptions into text.
 */
#include "dataprep.h"

#include "exprtree.h"
#include "zelvorantcore/engine/python/pyrunner.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

// The opening bracket is part of the match, so a bare word such as UDF_TAX is not taken for a
// call; get_udf_names_in_formula() strips the bracket again.
const QString DataPrepC::UDF_FORMULA_REGEX = QStringLiteral("\\bUDF_[A-Za-z0-9_]+\\(");
// info() reads this while the catalogue is built, on the first call of catalogue(). It has to be
// initialised by then: a static object in another source file that reaches the catalogue from its
// constructor could run too early.
const QString DataPrepC::HELP_URL_BASE = QStringLiteral("https://docs.zelvorant.ai/formulas/");

namespace {

using Args = QList<CompiledExpr>;
using CompileFn = std::function<CompiledExpr(const Args &, const ExprSchema &)>;

// A catalogue entry. The compile function may index the arguments that info marks as required
// without a check, because check_arg_count() runs first; it has to test a.size() before it touches
// an optional one.
struct Builtin
{
    ZLVFunction info;
    CompileFn compile;
};

// Wraps finished SQL as a computed value. The empty last member says that it is no literal, so a
// function that insists on one refuses the result of another function: DATEDIF(a, b, UPPER('d'))
// ends in a ValueError.
CompiledExpr make(const QString &sql, ExprType type)
{
    return {sql, type, std::nullopt};
}

// This and the next helpers bring an argument to the kind a SQL function needs, so most lambdas of
// the catalogue can paste the result without looking at the argument's type.
QString num(const CompiledExpr &arg)
{
    return expr_number_sql(arg);
}

// DOUBLE gives the mathematical functions one input type. The lambdas that use it declare DECIMAL
// as their result, or cast back to BIGINT where they promise a whole number.
QString dbl(const CompiledExpr &arg)
{
    return QStringLiteral("CAST(%1 AS DOUBLE)").arg(expr_number_sql(arg));
}

QString txt(const CompiledExpr &arg)
{
    return expr_text_sql(arg);
}

QString cond(const CompiledExpr &arg)
{
    return expr_condition_sql(arg);
}

// Used for positions, counts and digits. Where a SQL function takes a narrower integer, as round()
// and to_months() do, the caller adds a second cast to INTEGER.
QString whole(const CompiledExpr &arg)
{
    return QStringLiteral("CAST(%1 AS BIGINT)").arg(expr_number_sql(arg));
}

QString moment(const CompiledExpr &arg)
{
    if (arg.type == ExprType::DATETIME)
        return QStringLiteral("CAST(%1 AS TIMESTAMP)").arg(arg.sql);
    // The cast gives the NULL a type, so year() and the other date functions receive a timestamp
    // and answer NULL.
    if (arg.type == ExprType::NONE)
        return QStringLiteral("CAST(NULL AS TIMESTAMP)");
    // A text that holds no date and time is missing in its row, as any value a function cannot
    // make; the other rows still get theirs.
    return QStringLiteral("TRY_CAST(%1 AS TIMESTAMP)").arg(arg.type == ExprType::TEXT ? arg.sql
                                                                                        : txt(arg));
}

// Stops the compilation of the formula, before a row is read. Because it does not return, it can
// stand as the last branch of a choice, as in DATEDIF, with no value to supply after it.
[[noreturn]] void value_error(const QString &message)
{
    throw ExprError(QStringLiteral("ValueError"), message);
}

// The SQL of an aggregate over the whole frame.
QString column_stat(const QString &aggregate, const ExprSchema &schema)
{
    if (schema.relation.isEmpty())
        value_error(QStringLiteral("Column statistics are not available here"));
    // The subquery yields one value that can stand beside each row's own values, so col[A] /
    // SUM(col[A]) gives a share per row. A bare sum() in that place would turn the surrounding
    // query into an aggregate.
    return QStringLiteral("(SELECT %1 FROM %2)").arg(aggregate, schema.relation);
}

// Two values brought to one kind, for functions that answer either of them.
std::pair<QString, QString> unify(const CompiledExpr &a, const CompiledExpr &b, ExprType *type)
{
    // The tests run from the least conversion to the most: equal types keep their SQL and type,
    // and text is the last resort. The caller may read *type only after this has returned.
    if (a.type == b.type) {
        *type = a.type;
        return {a.sql, b.sql};
    }
    // A missing value has no kind of its own and takes that of its partner, so a whole number
    // beside a missing value stays INTEGER. Without this test and the next, the pair would fall
    // through to text.
    if (a.type == ExprType::NONE) {
        *type = b.type;
        return {QStringLiteral("NULL"), b.sql};
    }
    if (b.type == ExprType::NONE) {
        *type = a.type;
        return {a.sql, QStringLiteral("NULL")};
    }
    // The real type of one side is not known while compiling, so no conversion is chosen and both
    // go in as they are.
    if (a.type == ExprType::ANY || b.type == ExprType::ANY) {
        *type = ExprType::ANY;
        return {a.sql, b.sql};
    }
    // Types that differ but are both numeric, such as 2 and 2.5, both become DOUBLE, so the
    // branches of the CASE built from them agree.
    if (expr_type_is_numeric(a.type) && expr_type_is_numeric(b.type)) {
        *type = ExprType::DECIMAL;
        return {dbl(a), dbl(b)};
    }
    *type = ExprType::TEXT;
    // What is left has no closer common kind, such as a number beside a text or a date beside a
    // number.
    return {txt(a), txt(b)};
}

// Spreadsheet rounding of x to d digits: f is "round", "ceil" (away from zero) or "floor"
// (towards zero).
QString round_sql(const QString &function, const Args &args)
{
    const QString digits = args.size() > 1 ? whole(args[1]) : QStringLiteral("0");
    // round() rounds halves away from zero and accepts negative digits, so it needs no scaling;
    // its second argument has to be an INTEGER.
    if (function == QLatin1String("round"))
        return QStringLiteral("round(%1, CAST(%2 AS INTEGER))").arg(dbl(args[0]), digits);
    // Scaling moves the digits to keep in front of the decimal point. Working on abs() and putting
    // the sign back makes ceil go away from zero and floor towards it on both sides. For -2.341
    // and 2 digits, ceil(234.1) is 235 and the result -2.35, while floor gives -2.34. With -1
    // digits, 123 becomes ceil(12.3) = 13 and then 130.
    return QStringLiteral("(sign(%1) * %2(abs(%1) * pow(10, %3)) / pow(10, %3))")
        .arg(dbl(args[0]), function, digits);
}

// Functions that build text may make nothing longer than this; a text of a few characters
// repeated two thousand million times would take the memory of the machine.
constexpr qint64 MAX_BUILT_TEXT_CHARS = 1'000'000;

// The C locale keeps the number in the message the same whatever language the machine is set to.
// REPT throws this text while compiling, and the SQL of built_text() raises the same text from the
// query.
QString too_long_message(const char *function)
{
    return QStringLiteral("%1() would make a text longer than %2 characters")
        .arg(QLatin1String(function), QLocale::c().toString(MAX_BUILT_TEXT_CHARS));
}

// The text `result` builds from the arguments, checked before it is built: where `too_long`
// holds, the row fails with an error that names the function. Both refer to the arguments as
// p.a0, p.a1, ...; each argument's SQL enters once.
QString built_text(const char *function, const QStringList &args, const QString &too_long, const QString &result)
{
    // Two arguments give the fields a0 := first and a1 := second, which the lambda below reads as
    // p.a0 and p.a1.
    QStringList fields;
    for (qsizetype i = 0; i < args.size(); ++i)
        fields << QStringLiteral("a") + QString::number(i) + QStringLiteral(" := ") + args[i];
    // The list holds a single struct, so the lambda runs once per row, and [1] takes its answer
    // out again, as list positions start at 1. A missing argument can make the check NULL, which
    // CASE treats as not true, so the ELSE branch then decides the result. The parts are filled in
    // by one arg() call, since with chained calls a % sign and digit inside a user's text could be
    // taken for a placeholder.
    return QStringLiteral("list_transform([struct_pack(%1)], lambda p: CASE WHEN %2 THEN error(%3) ELSE %4 END)[1]")
        .arg(fields.join(QStringLiteral(", ")), too_long, expr_sql_text(too_long_message(function)), result);
}

// For arguments that shape the SQL itself and must be known before the query runs; a column could
// hold a different value in each row. The literal is tested first because it is dereferenced
// below.
QString literal_text_arg(const CompiledExpr &arg, const QString &what)
{
    if (!arg.literal || arg.type != ExprType::TEXT)
        value_error(QStringLiteral("%1 must be written as a text, such as 'D'").arg(what));
    return arg.literal->toString();
}

// Describes a function in words. The type that a compiled call really has comes from the ExprType
// given to make() and can be narrower: MOD is described as Decimal but yields INTEGER for two
// INTEGER arguments.
ZLVFunction info(const char *name, const char *category, const char *return_type,
                 const char *description, QList<QStringList> params)
{
    ZLVFunction f;
    f.name = QString::fromLatin1(name);
    f.category = QString::fromLatin1(category);
    f.return_type = QString::fromLatin1(return_type);
    f.description = QString::fromUtf8(description);
    f.arr_param = std::move(params);
    f.help_url = DataPrepC::HELP_URL_BASE + f.name.toLower();
    return f;
}

// One row of arr_param. Marks in front of the name carry the rules that shape_of() reads: "!" for
// required, "*" for repeating, "*!" for repeating with at least one, and no mark for optional.
QStringList param(const char *name, const char *type, const char *description)
{
    return {QString::fromLatin1(name), QString::fromLatin1(type), QString::fromUtf8(description)};
}

// The words for argument kinds in the descriptions; one string may name several kinds. They
// describe only: check_arg_count() compares the number of arguments, not their types.
const char *const NUM = "Integer, Decimal";
const char *const TEXT = "Text";
const char *const DATE = "DateTime";
const char *const ANY = "Any";
const char *const BOOL = "Boolean";
const char *const INT = "Integer";

// The order of the entries is the order in which arr_f and builtin_functions() list them, and the
// resolver takes the first entry whose name fits. Names have to be in capitals, because
// compile_call() compares them with the capitalised name from the formula.
QList<Builtin> make_catalogue()
{
    QList<Builtin> list;
    // Holding the list by reference works because add() is used only while this method runs. The
    // compile functions it stores live on in the catalogue, so they must capture by value.
    const auto add = [&list](ZLVFunction f, CompileFn fn) { list.append({std::move(f), std::move(fn)}); };

    // ---- MATH ----
    add(info("ABS", "MATH", "Decimal", "The absolute value of a number: the number without its sign.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            // The kind of the number abs() gets: whole for a boolean or a text such as '5' too.
            const ExprTypedPtr number = expr_typed_number(a[0].typed);
            // When there is no typed number to look at, the argument's own type decides. The local
            // name hides the helper whole() inside this lambda.
            const bool whole = number ? number->type == ExprType::INTEGER : a[0].type == ExprType::INTEGER;
            return make(QStringLiteral("abs(%1)").arg(num(a[0])), whole ? ExprType::INTEGER : ExprType::DECIMAL);
        });
    add(info("ROUND", "MATH", "Decimal",
             "Rounds a number to a number of digits after the decimal point; halves round away "
             "from zero.",
             {param("!number", NUM, "The number to round"),
              param("digits", INT, "Digits after the decimal point (default 0); negative digits "
                                   "round to tens, hundreds, ...")}),
        [](const Args &a, const ExprSchema &) { return make(round_sql("round", a), ExprType::DECIMAL); });
    add(info("ROUNDUP", "MATH", "Decimal", "Rounds a number away from zero.",
             {param("!number", NUM, "The number to round"),
              param("digits", INT, "Digits after the decimal point (default 0)")}),
        [](const Args &a, const ExprSchema &) { return make(round_sql("ceil", a), ExprType::DECIMAL); });
    add(info("ROUNDDOWN", "MATH", "Decimal", "Rounds a number towards zero.",
             {param("!number", NUM, "The number to round"),
              param("digits", INT, "Digits after the decimal point (default 0)")}),
        [](const Args &a, const ExprSchema &) { return make(round_sql("floor", a), ExprType::DECIMAL); });
    // Compiles to the same SQL as ROUNDDOWN: floor of the absolute value drops the digits, so
    // TRUNC(-2.7) is -2, while INT(-2.7) is -3.
    add(info("TRUNC", "MATH", "Decimal", "Cuts off the digits of a number after a number of digits.",
             {param("!number", NUM, "The number"),
              param("digits", INT, "Digits after the decimal point to keep (default 0)")}),
        [](const Args &a, const ExprSchema &) { return make(round_sql("floor", a), ExprType::DECIMAL); });
    add(info("CEILING", "MATH", "Decimal", "The smallest whole number that is not less than the number.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("ceil(%1)").arg(dbl(a[0])), ExprType::DECIMAL);
        });
    add(info("FLOOR", "MATH", "Decimal", "The largest whole number that is not greater than the number.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("floor(%1)").arg(dbl(a[0])), ExprType::DECIMAL);
        });
    add(info("INT", "MATH", "Integer", "The number rounded down to a whole number.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            // floor() has to come before the cast, because the cast alone rounds to the nearest
            // whole number: 2.7 would become 3 instead of 2.
            return make(QStringLiteral("CAST(floor(%1) AS BIGINT)").arg(dbl(a[0])), ExprType::INTEGER);
        });
    add(info("MOD", "MATH", "Decimal",
             "The remainder of a division; it has the sign of the divisor. Missing when the "
             "divisor is 0.",
             {param("!number", NUM, "The number to divide"), param("!divisor", NUM, "The divisor")}),
        [](const Args &a, const ExprSchema &) {
            // Flooring the quotient gives the result the divisor's sign: for -7 and 3,
            // floor(-2.33) is -3 and -7 + 9 = 2; for 7 and -3 it is 7 - 9 = -2. NULLIF turns a
            // divisor of 0 into NULL, which makes the whole expression missing.
            const QString sql = QStringLiteral("(%1 - %2 * floor(%1 / NULLIF(%2, 0)))").arg(dbl(a[0]), dbl(a[1]));
            // The arithmetic above runs in DOUBLE, so two whole numbers need a cast to get a whole
            // number back.
            if (a[0].type == ExprType::INTEGER && a[1].type == ExprType::INTEGER)
                return make(QStringLiteral("CAST(%1 AS BIGINT)").arg(sql), ExprType::INTEGER);
            return make(sql, ExprType::DECIMAL);
        });
    add(info("POWER", "MATH", "Decimal", "A number raised to a power.",
             {param("!number", NUM, "The base"), param("!power", NUM, "The exponent")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("pow(%1, %2)").arg(dbl(a[0]), dbl(a[1])), ExprType::DECIMAL);
        });
    add(info("SQRT", "MATH", "Decimal", "The square root of a number; missing for a negative number.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            // A CASE without ELSE yields NULL, so a negative number is missing in its own row and
            // does not reach sqrt(), whose error would end the query. LN, LOG and LOG10 guard
            // their input in the same way.
            return make(QStringLiteral("(CASE WHEN %1 >= 0 THEN sqrt(%1) END)").arg(dbl(a[0])),
                        ExprType::DECIMAL);
        });
    add(info("EXP", "MATH", "Decimal", "e raised to the power of a number.",
             {param("!number", NUM, "The exponent")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("exp(%1)").arg(dbl(a[0])), ExprType::DECIMAL);
        });
    add(info("LN", "MATH", "Decimal", "The natural logarithm of a number; missing unless the number is positive.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("(CASE WHEN %1 > 0 THEN ln(%1) END)").arg(dbl(a[0])),
                        ExprType::DECIMAL);
        });
    add(info("LOG", "MATH", "Decimal", "The logarithm of a number to a base.",
             {param("!number", NUM, "The number"), param("base", NUM, "The base (default 10)")}),
        [](const Args &a, const ExprSchema &) {
            const QString base = a.size() > 1 ? dbl(a[1]) : QStringLiteral("10.0");
            // A base of 1 has the logarithm 0 and would divide by zero, so it is ruled out
            // together with bases that are not positive. LOG(8, 2) becomes ln(8) / ln(2) = 3.
            return make(QStringLiteral("(CASE WHEN %1 > 0 AND %2 > 0 AND %2 <> 1 THEN ln(%1) / ln(%2) END)")
                            .arg(dbl(a[0]), base),
                        ExprType::DECIMAL);
        });
    add(info("LOG10", "MATH", "Decimal", "The logarithm of a number to the base 10.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("(CASE WHEN %1 > 0 THEN log10(%1) END)").arg(dbl(a[0])),
                        ExprType::DECIMAL);
        });
    add(info("SIGN", "MATH", "Integer", "1 for a positive number, -1 for a negative one, 0 for zero.",
             {param("!number", NUM, "The number")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("CAST(sign(%1) AS BIGINT)").arg(dbl(a[0])), ExprType::INTEGER);
        });
    add(info("PI", "MATH", "Decimal", "The number pi, 3.14159...", {}),
        [](const Args &, const ExprSchema &) { return make(QStringLiteral("pi()"), ExprType::DECIMAL); });

    // ---- TEXT ----
    add(info("CONCAT", "TEXT", "Text", "Joins texts into one; missing values are left out.",
             {param("*!text", ANY, "A text, number or column to join")}),
        [](const Args &a, const ExprSchema &) {
            QStringList parts;
            for (const CompiledExpr &arg : a)
                parts << txt(arg);
            // concat() skips NULL arguments, whereas joining with || would make the whole text
            // missing as soon as one part is.
            return make(QStringLiteral("concat(%1)").arg(parts.join(QStringLiteral(", "))), ExprType::TEXT);
        });
    add(info("LEN", "TEXT", "Integer", "The number of characters of a text.",
             {param("!text", TEXT, "The text")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("CAST(length(%1) AS BIGINT)").arg(txt(a[0])), ExprType::INTEGER);
        });
    add(info("UPPER", "TEXT", "Text", "The text in capital letters.", {param("!text", TEXT, "The text")}),
        [](const Args &a, const ExprSchema &) { return make(QStringLiteral("upper(%1)").arg(txt(a[0])), ExprType::TEXT); });
    add(info("LOWER", "TEXT", "Text", "The text in small letters.", {param("!text", TEXT, "The text")}),
        [](const Args &a, const ExprSchema &) { return make(QStringLiteral("lower(%1)").arg(txt(a[0])), ExprType::TEXT); });
    add(info("PROPER", "TEXT", "Text", "The text with the first letter of each word in capitals.",
             {param("!text", TEXT, "The text")}),
        [](const Args &a, const ExprSchema &) {
            // Lowers the text, splits it at single blanks, raises the first letter of each piece
            // and joins the pieces again: 'hELLO woRLD' becomes 'Hello World'. Several blanks in a
            // row give empty pieces, so the spacing survives the round trip.
            return make(QStringLiteral("array_to_string(list_transform(string_split(lower(%1), ' '), "
                                       "lambda w: upper(left(w, 1)) || substring(w, 2)), ' ')")
                            .arg(txt(a[0])),
                        ExprType::TEXT);
        });
    add(info("TRIM", "TEXT", "Text", "The text without blanks at its ends and with single blanks between words.",
             {param("!text", TEXT, "The text")}),
        [](const Args &a, const ExprSchema &) {
            // The option 'g' replaces each run of blanks; without it only the first run would
            // shrink. '  a   b  c ' becomes 'a b c'.
            return make(QStringLiteral("regexp_replace(trim(%1), ' {2,}', ' ', 'g')").arg(txt(a[0])),
                        ExprType::TEXT);
        });
    add(info("LEFT", "TEXT", "Text", "The first characters of a text.",
             {param("!text", TEXT, "The text"), param("count", INT, "How many characters (default 1)")}),
        [](const Args &a, const ExprSchema &) {
            const QString n = a.size() > 1 ? whole(a[1]) : QStringLiteral("1");
            return make(QStringLiteral("left(%1, %2)").arg(txt(a[0]), n), ExprType::TEXT);
        });
    add(info("RIGHT", "TEXT", "Text", "The last characters of a text.",
             {param("!text", TEXT, "The text"), param("count", INT, "How many characters (default 1)")}),
        [](const Args &a, const ExprSchema &) {
            const QString n = a.size() > 1 ? whole(a[1]) : QStringLiteral("1");
            return make(QStringLiteral("right(%1, %2)").arg(txt(a[0]), n), ExprType::TEXT);
        });
    add(info("MID", "TEXT", "Text", "Characters from the middle of a text.",
             {param("!text", TEXT, "The text"), param("!start", INT, "Position of the first character, from 1"),
              param("!count", INT, "How many characters")}),
        [](const Args &a, const ExprSchema &) {
            // The characters at positions start to start + count - 1 that the text has: none
            // before the first (SQL's substring would count a negative start from the end) and
            // none for a count below 1 (SQL's would take those before the start). SQL's offsets
            // stop at 2^32: a start beyond any text is the same as one at 2^31 - 1.
            const QString start = whole(a[1]);
            const QString count = whole(a[2]);
            // The length is the end of the range minus the clamped start. Start -1 and count 3
            // cover positions -1 to 1, so -1 + 3 - 1 = 1 character is taken from position 1.
            // HUGEINT keeps start + count from overflowing BIGINT. The NULL tests are needed
            // because least() and greatest() skip NULL and would turn a missing start or count
            // into a number.
            return make(QStringLiteral("(CASE WHEN %2 IS NOT NULL AND %3 IS NOT NULL THEN substring(%1, "
                                       "least(greatest(%2, 1), 2147483647), CAST(least(greatest(CAST(%2 AS HUGEINT) + %3 "
                                       "- greatest(%2, 1), 0), 2147483647) AS BIGINT)) END)")
                            .arg(txt(a[0]), start, count),
                        ExprType::TEXT);
        });
    add(info("FIND", "TEXT", "Integer",
             "The position (from 1) of a text inside another, letter case counting; missing when "
             "it is not found.",
             {param("!find_text", TEXT, "The text to find"), param("!within_text", TEXT, "The text to search"),
              param("start", INT, "Position to start the search at (default 1)")}),
        [](const Args &a, const ExprSchema &) {
            const QString start = a.size() > 2 ? whole(a[2]) : QStringLiteral("1");
            // instr() counts from the start of the shortened text, so start - 1 is added back.
            // Finding 'an' in 'banana' from 3 searches 'nana', gets 2 and returns 2 + 3 - 1 = 4.
            // instr() answers 0 when nothing is found, and the CASE turns that into NULL.
            return make(QStringLiteral("(CASE WHEN instr(substring(%2, %3), %1) > 0 "
                                       "THEN CAST(instr(substring(%2, %3), %1) + %3 - 1 AS BIGINT) END)")
                            .arg(txt(a[0]), txt(a[1]), start),
                        ExprType::INTEGER);
        });
    add(info("SUBSTITUTE", "TEXT", "Text", "Replaces every occurrence of a text inside a text.",
             {param("!text", TEXT, "The text"), param("!old_text", TEXT, "The text to replace"),
              param("!new_text", TEXT, "The replacement")}),
        [](const Args &a, const ExprSchema &) {
            // Each occurrence grows the text by the difference in length.
            const QString grown = QStringLiteral(
                "length(p.a1) > 0 AND length(p.a2) > length(p.a1) AND length(p.a0) + "
                "(length(p.a0) - length(replace(p.a0, p.a1, ''))) // length(p.a1) * (length(p.a2) - length(p.a1)) "
                "> greatest(length(p.a0), %1)").arg(MAX_BUILT_TEXT_CHARS);
            // The check counts occurrences by removing them: ten letters 'a' replaced by 'xyz'
            // give 10 + 10 // 1 * 2 = 30 characters. It can hold only if the replacement is longer
            // than a non-empty old text. Comparing with the larger of the limit and the present
            // length lets a text that is already over the limit pass when nothing in it is
            // replaced.
            return make(built_text("SUBSTITUTE", {txt(a[0]), txt(a[1]), txt(a[2])}, grown,
                                   QStringLiteral("replace(p.a0, p.a1, p.a2)")),
                        ExprType::TEXT);
        });
    add(info("REPLACE", "TEXT", "Text", "Replaces a number of characters at a position with a text.",
             {param("!text", TEXT, "The text"), param("!start", INT, "Position of the first character to replace, from 1"),
              param("!count", INT, "How many characters to replace"), param("!new_text", TEXT, "The replacement")}),
        [](const Args &a, const ExprSchema &) {
            // left() keeps the characters before the position and substring() goes on behind the
            // replaced ones: 'abcdef' with start 2, count 3 and 'X' gives 'a' || 'X' || 'ef'. With
            // ||, a missing argument makes the result missing.
            return make(QStringLiteral("(left(%1, %2 - 1) || %4 || substring(%1, %2 + %3))")
                            .arg(txt(a[0]), whole(a[1]), whole(a[2]), txt(a[3])),
                        ExprType::TEXT);
        });
    add(info("REPT", "TEXT", "Text", "A text repeated a number of times.",
             {param("!text", TEXT, "The text"), param("!times", INT, "How many times")}),
        [](const Args &a, const ExprSchema &) {
            // When both arguments are written out in the formula, the size is known now, so the
            // error comes while compiling and not from the query. Other calls rely on the check
            // inside the SQL.
            if (a[0].literal && a[1].literal && a[0].type == ExprType::TEXT && expr_type_is_numeric(a[1].type)) {
                const double times = a[1].literal->toDouble();
                // The product is taken in double, where a huge count cannot overflow as it could
                // in a whole number type.
                if (times > 0 && double(a[0].literal->toString().size()) * times > double(MAX_BUILT_TEXT_CHARS))
                    value_error(too_long_message("REPT"));
            }
            // Dividing the limit by the count avoids a product that could overflow. A text of 3
            // characters repeated 400,000 times gives 1,000,000 // 400,000 = 2, and 3 > 2 is
            // refused; 333,333 times gives 3 and passes with 999,999 characters. Counts of zero or
            // less skip the check and go to repeat().
            return make(built_text("REPT", {txt(a[0]), whole(a[1])},
                                   QStringLiteral("p.a1 > 0 AND length(p.a0) > %1 // p.a1").arg(MAX_BUILT_TEXT_CHARS),
                                   QStringLiteral("repeat(p.a0, p.a1)")),
                        ExprType::TEXT);
        });
    add(info("TEXT", "TEXT", "Text", "A value as text.", {param("!value", ANY, "The value")}),
        [](const Args &a, const ExprSchema &) { return make(txt(a[0]), ExprType::TEXT); });
    add(info("VALUE", "TEXT", "Decimal", "The number a text holds; missing when it holds none.",
             {param("!text", TEXT, "The text")}),
        [](const Args &a, const ExprSchema &) {
            // TRY_CAST makes a text such as 'n/a' NULL in its own row, where a plain CAST would
            // fail the whole query.
            return make(QStringLiteral("TRY_CAST(trim(%1) AS DOUBLE)").arg(txt(a[0])), ExprType::DECIMAL);
        });
    add(info("EXACT", "TEXT", "Boolean", "True when two texts are the same, letter case counting.",
             {param("!text1", TEXT, "The first text"), param("!text2", TEXT, "The second text")}),
        [](const Args &a, const ExprSchema &) {
            // Unlike =, this comparison answers for missing values too: two missing texts count as
            // the same, and a missing one differs from a present one.
            return make(QStringLiteral("(%1 IS NOT DISTINCT FROM %2)").arg(txt(a[0]), txt(a[1])),
                        ExprType::BOOLEAN);
        });

    // ---- STATISTICS: over the whole column ----
    const auto stat = [&add](const char *name, const char *ret, const char *description,
                             const char *aggregate, ExprType type, bool numeric_arg) {
        // Registers a statistic from a template in which %1 stands for the column. The lambda
        // keeps the pointer to that template, not a copy, so callers have to pass a string literal
        // or something else that lasts as long as the catalogue.
        add(info(name, "STATISTICS", ret, description,
                 {param("!column", numeric_arg ? NUM : ANY, "The column, or an expression of columns")}),
            [aggregate, type, numeric_arg](const Args &a, const ExprSchema &schema) {
                // Sums and means need numbers, so their argument is converted; MIN, MAX, MODE and
                // the counts take the column as it is, which lets them work on texts and dates.
                const QString arg = numeric_arg ? dbl(a[0]) : a[0].sql;
                // ANY as the given type means that the result has the type of the argument: MAX of
                // a DATETIME column is a DATETIME.
                ExprType out = type == ExprType::ANY ? a[0].type : type;
                if (out == ExprType::NONE)
                    out = ExprType::ANY;
                return make(column_stat(QString::fromLatin1(aggregate).arg(arg), schema), out);
            });
    };
    stat("SUM", "Decimal", "The sum of a column.", "sum(%1)", ExprType::DECIMAL, true);
    stat("AVERAGE", "Decimal", "The mean (average) of a column; missing values are left out.", "avg(%1)",
         ExprType::DECIMAL, true);
    stat("MEDIAN", "Decimal", "The median of a column.", "median(%1)", ExprType::DECIMAL, true);
    stat("MIN", "Any", "The smallest value of a column.", "min(%1)", ExprType::ANY, false);
    stat("MAX", "Any", "The largest value of a column.", "max(%1)", ExprType::ANY, false);
    stat("COUNT", "Integer", "The number of values in a column that are not missing.",
         "CAST(count(%1) AS BIGINT)", ExprType::INTEGER, false);
    stat("COUNTUNIQUE", "Integer", "The number of different values in a column (missing left out).",
         "CAST(count(DISTINCT %1) AS BIGINT)", ExprType::INTEGER, false);
    stat("STDEV", "Decimal", "The standard deviation of a column (sample).", "stddev_samp(%1)",
         ExprType::DECIMAL, true);
    stat("VAR", "Decimal", "The variance of a column (sample).", "var_samp(%1)", ExprType::DECIMAL, true);
    stat("MODE", "Any", "The most frequent value of a column.", "mode(%1)", ExprType::ANY, false);
    add(info("COUNTBLANK", "STATISTICS", "Integer", "The number of missing values in a column.",
             {param("!column", ANY, "The column")}),
        [](const Args &a, const ExprSchema &schema) {
            // Not made with stat(), because the aggregate needs the condition for a missing value
            // and not the argument's SQL itself.
            return make(column_stat(QStringLiteral("CAST(count_if(%1) AS BIGINT)").arg(expr_missing_sql(a[0])),
                                    schema),
                        ExprType::INTEGER);
        });
    add(info("PERCENTILE", "STATISTICS", "Decimal", "The k-th percentile of a column, k from 0 to 1.",
             {param("!column", NUM, "The column"), param("!k", "Decimal", "The percentile, from 0 to 1")}),
        [](const Args &a, const ExprSchema &schema) {
            // k is checked while compiling, so it has to be written out as a number; a column or a
            // computed value is refused. Both ends are allowed: 0 gives the smallest value and 1
            // the largest.
            if (!a[1].literal || !expr_type_is_numeric(a[1].type))
                value_error(QStringLiteral("The percentile must be a number from 0 to 1"));
            const double k = a[1].literal->toDouble();
            if (k < 0 || k > 1)
                value_error(QStringLiteral("The percentile must be a number from 0 to 1"));
            // quantile_cont() interpolates between neighbours: for the values 1, 2, 3, 4 and k =
            // 0.5 it gives 2.5.
            return make(column_stat(QStringLiteral("quantile_cont(%1, %2)").arg(dbl(a[0]), a[1].sql), schema),
                        ExprType::DECIMAL);
        });

    // ---- DATETIME ----
    add(info("NOW", "DATETIME", "DateTime", "The current date and time.", {}),
        [](const Args &, const ExprSchema &) {
            return make(QStringLiteral("CAST(current_localtimestamp() AS TIMESTAMP)"), ExprType::DATETIME);
        });
    add(info("TODAY", "DATETIME", "DateTime", "Today's date, at midnight.", {}),
        [](const Args &, const ExprSchema &) {
            // The cast to DATE drops the time of day, and the cast back to TIMESTAMP sets it to
            // midnight.
            return make(QStringLiteral("CAST(CAST(current_localtimestamp() AS DATE) AS TIMESTAMP)"),
                        ExprType::DATETIME);
        });
    add(info("DATE", "DATETIME", "DateTime", "The date of a year, a month and a day.",
             {param("!year", INT, "The year"), param("!month", INT, "The month, 1 to 12"),
              param("!day", INT, "The day of the month")}),
        [](const Args &a, const ExprSchema &) {
            // The three zeros are hour, minute and second, so the result is midnight;
            // make_timestamp() takes the seconds as a DOUBLE, hence 0.0.
            return make(QStringLiteral("make_timestamp(%1, %2, %3, 0, 0, 0.0)").arg(whole(a[0]), whole(a[1]), whole(a[2])),
                        ExprType::DATETIME);
        });
    // Registers a function that reads one field of a date. As in stat(), the lambda keeps the
    // pointer sql_part, so it has to be a string literal.
    const auto part = [&add](const char *name, const char *description, const char *sql_part) {
        add(info(name, "DATETIME", "Integer", description, {param("!date", DATE, "The date and time")}),
            [sql_part](const Args &a, const ExprSchema &) {
                return make(QStringLiteral("CAST(%1(%2) AS BIGINT)").arg(QString::fromLatin1(sql_part), moment(a[0])),
                            ExprType::INTEGER);
            });
    };
    part("YEAR", "The year of a date.", "year");
    part("MONTH", "The month of a date, 1 to 12.", "month");
    part("DAY", "The day of the month of a date.", "day");
    part("HOUR", "The hour of a time, 0 to 23.", "hour");
    part("MINUTE", "The minute of a time, 0 to 59.", "minute");
    part("SECOND", "The second of a time, 0 to 59.", "second");
    add(info("WEEKDAY", "DATETIME", "Integer", "The day of the week, 1 (Sunday) to 7 (Saturday).",
             {param("!date", DATE, "The date")}),
        [](const Args &a, const ExprSchema &) {
            // dayofweek() counts from 0 for Sunday to 6 for Saturday; adding 1 gives the
            // documented 1 to 7.
            return make(QStringLiteral("CAST(dayofweek(%1) + 1 AS BIGINT)").arg(moment(a[0])), ExprType::INTEGER);
        });
    add(info("DATEDIF", "DATETIME", "Integer",
             "The number of whole days ('D'), months ('M') or years ('Y') between two dates.",
             {param("!start_date", DATE, "The earlier date"), param("!end_date", DATE, "The later date"),
              param("!unit", TEXT, "'D', 'M' or 'Y'")}),
        [](const Args &a, const ExprSchema &) {
            // The unit picks the SQL while compiling, so it must be a literal. Blanks around it
            // and its letter case do not matter: ' m ' works like 'M'.
            const QString unit = literal_text_arg(a[2], QStringLiteral("The unit")).trimmed().toUpper();
            QString part;
            if (unit == QLatin1String("D"))
                part = QStringLiteral("day");
            else if (unit == QLatin1String("M"))
                part = QStringLiteral("month");
            else if (unit == QLatin1String("Y"))
                part = QStringLiteral("year");
            else
                value_error(QStringLiteral("The unit must be 'D', 'M' or 'Y'"));
            // date_sub() counts completed units, where date_diff() counts the boundaries crossed:
            // from 15 January to 14 March it gives 1 month, not 2. The quotes around the unit need
            // no escaping, since it is one of the three words set above.
            return make(QStringLiteral("CAST(date_sub('%1', %2, %3) AS BIGINT)").arg(part, moment(a[0]), moment(a[1])),
                        ExprType::INTEGER);
        });
    add(info("DAYS", "DATETIME", "Integer", "The number of days from one date to another.",
             {param("!end_date", DATE, "The later date"), param("!start_date", DATE, "The earlier date")}),
        [](const Args &a, const ExprSchema &) {
            // The formula names the end date first, while date_diff() wants the start first, so
            // the placeholders are swapped. It counts midnights passed: 23:00 to 01:00 on the next
            // day is 1.
            return make(QStringLiteral("CAST(date_diff('day', %2, %1) AS BIGINT)").arg(moment(a[0]), moment(a[1])),
                        ExprType::INTEGER);
        });
    add(info("EDATE", "DATETIME", "DateTime", "The date a number of months before or after a date.",
             {param("!date", DATE, "The date"), param("!months", INT, "Months to add; negative goes back")}),
        [](const Args &a, const ExprSchema &) {
            // Adding months keeps the day where it exists and otherwise stops at the month's last
            // day: 2024-01-31 plus 1 month is 2024-02-29.
            return make(QStringLiteral("CAST(%1 + to_months(CAST(%2 AS INTEGER)) AS TIMESTAMP)").arg(moment(a[0]), whole(a[1])),
                        ExprType::DATETIME);
        });
    add(info("EOMONTH", "DATETIME", "DateTime", "The last day of the month a number of months before or after a date.",
             {param("!date", DATE, "The date"), param("months", INT, "Months to add (default 0)")}),
        [](const Args &a, const ExprSchema &) {
            const QString months = a.size() > 1 ? whole(a[1]) : QStringLiteral("0");
            // The months are added first and the last day is taken from the month reached:
            // 2024-01-15 with 1 goes to 2024-02-15 and then to 2024-02-29. The outer cast is there
            // because last_day() returns a DATE.
            return make(QStringLiteral("CAST(last_day(CAST(%1 + to_months(CAST(%2 AS INTEGER)) AS DATE)) AS TIMESTAMP)")
                            .arg(moment(a[0]), months),
                        ExprType::DATETIME);
        });
    add(info("DATEVALUE", "DATETIME", "DateTime",
             "The date and time a text holds; missing for a missing or empty text, or one that holds no date.",
             {param("!text", TEXT, "The text, such as '2024-01-31', '2024-01-31 13:45:00', '01/31/2024' or 'Jan 31 2024'")}),
        [](const Args &a, const ExprSchema &) {
            // One text that holds no date is missing in its row; it never fails the other rows.
            const QString text = QStringLiteral("trim(%1)").arg(txt(a[0]));
            return make(QStringLiteral("CAST(%1 AS TIMESTAMP)").arg(expr_datetime_from_text_sql(text)),
                        ExprType::DATETIME);
        });

    // ---- LOGIC ----
    add(info("IF", "LOGIC", "Any", "One value when a condition holds, another when it does not.",
             {param("!condition", BOOL, "The condition, such as col[A] > 1"),
              param("!value_if_true", ANY, "The value when the condition holds"),
              param("value_if_false", ANY, "The value otherwise (default: missing)")}),
        [](const Args &a, const ExprSchema &) {
            // Without a third argument a literal made from an empty QVariant takes its place, so
            // unify() has two values to work with in either case.
            const CompiledExpr otherwise = a.size() > 2 ? a[2] : expr_literal(QVariant());
            ExprType type = ExprType::ANY;
            const auto [yes, no] = unify(a[1], otherwise, &type);
            // A condition that comes out as NULL is not true for CASE and leads to the ELSE value.
            return make(QStringLiteral("(CASE WHEN %1 THEN %2 ELSE %3 END)").arg(cond(a[0]), yes, no), type);
        });
    add(info("AND", "LOGIC", "Boolean", "True when every condition holds.",
             {param("*!condition", BOOL, "A condition")}),
        [](const Args &a, const ExprSchema &) {
            // The mark "*!" on the parameter guarantees at least one condition, so the brackets
            // below are not left empty. OR relies on the same rule.
            QStringList parts;
            for (const CompiledExpr &arg : a)
                parts << cond(arg);
            return make(QStringLiteral("(%1)").arg(parts.join(QStringLiteral(" AND "))), ExprType::BOOLEAN);
        });
    add(info("OR", "LOGIC", "Boolean", "True when any condition holds.",
             {param("*!condition", BOOL, "A condition")}),
        [](const Args &a, const ExprSchema &) {
            QStringList parts;
            for (const CompiledExpr &arg : a)
                parts << cond(arg);
            return make(QStringLiteral("(%1)").arg(parts.join(QStringLiteral(" OR "))), ExprType::BOOLEAN);
        });
    add(info("NOT", "LOGIC", "Boolean", "True when the condition does not hold.",
             {param("!condition", BOOL, "The condition")}),
        [](const Args &a, const ExprSchema &) {
            return make(QStringLiteral("(NOT %1)").arg(cond(a[0])), ExprType::BOOLEAN);
        });
    add(info("ISBLANK", "LOGIC", "Boolean", "True when the value is missing.", {param("!value", ANY, "The value")}),
        [](const Args &a, const ExprSchema &) { return make(expr_missing_sql(a[0]), ExprType::BOOLEAN); });
    add(info("IFBLANK", "LOGIC", "Any", "The value, or a replacement where it is missing.",
             {param("!value", ANY, "The value"), param("!value_if_blank", ANY, "The replacement")}),
        [](const Args &a, const ExprSchema &) {
            ExprType type = ExprType::ANY;
            const auto [value, fallback] = unify(a[0], a[1], &type);
            // The test looks at the original argument, not at the form unify() gave it, so the
            // conversion to a common kind has no influence on what counts as missing.
            return make(QStringLiteral("(CASE WHEN %1 THEN %2 ELSE %3 END)")
                            .arg(expr_missing_sql(a[0]), fallback, value),
                        type);
        });
    add(info("ISNUMBER", "LOGIC", "Boolean", "True when the value is a number, or a text that holds one.",
             {param("!value", ANY, "The value")}),
        [](const Args &a, const ExprSchema &) {
            // The type already says that it is a number, so only missing values are left to rule
            // out.
            if (expr_type_is_numeric(a[0].type))
                return make(QStringLiteral("(NOT %1)").arg(expr_missing_sql(a[0])), ExprType::BOOLEAN);
            // The kind is decided row by row: ' 12 ' is trimmed and casts to 12, so the answer is
            // true; 'abc' becomes NULL in TRY_CAST and gives false. The cast to VARCHAR lets
            // trim() accept a column of type ANY.
            if (a[0].type == ExprType::TEXT || a[0].type == ExprType::ANY)
                return make(QStringLiteral("(TRY_CAST(trim(CAST(%1 AS VARCHAR)) AS DOUBLE) IS NOT NULL)").arg(a[0].sql),
                            ExprType::BOOLEAN);
            // Other types, such as DATETIME and a missing value, hold no number whatever the row
            // contains.
            return make(QStringLiteral("FALSE"), ExprType::BOOLEAN);
        });
    return list;
}

// Built once, on the first call, which C++ makes safe between threads. The list stays unchanged
// afterwards, so references into it remain valid while the program runs.
const QList<Builtin> &catalogue()
{
    static const QList<Builtin> list = make_catalogue();
    return list;
}

// How many arguments a call may have, worked out from the marks in arr_param. MID gives required 3
// and max 3, ROUND 1 and 2, CONCAT 1 and -1, PI 0 and 0.
struct ParamShape
{
    int required = 0;
    int max = 0; // -1: any number
};

ParamShape shape_of(const ZLVFunction &f)
{
    ParamShape shape;
    for (const QStringList &descriptor : f.arr_param) {
        const QString name = descriptor.value(0);
        // A repeating parameter removes the upper limit and ends the count, so it has to be the
        // last one in the list; descriptors after it would be ignored.
        if (name.startsWith(QLatin1Char('*'))) {
            shape.max = -1;
            if (name.mid(1).startsWith(QLatin1Char('!')))
                ++shape.required;
            return shape;
        }
        ++shape.max;
        if (name.startsWith(QLatin1Char('!')))
            ++shape.required;
    }
    return shape;
}

// Guards the compile functions, which read a[0] and further required arguments without looking at
// the size of the list.
void check_arg_count(const ZLVFunction &f, int count)
{
    const ParamShape shape = shape_of(f);
    if (count >= shape.required && (shape.max < 0 || count <= shape.max))
        return;
    QString expected;
    if (shape.max < 0)
        expected = QStringLiteral("at least %1").arg(shape.required);
    else if (shape.required == shape.max)
        expected = QString::number(shape.required);
    else
        expected = QStringLiteral("%1 to %2").arg(shape.required).arg(shape.max);
    // ABS() without arguments gives "ABS() takes 1 argument, not 0", and ROUND() with three gives
    // "ROUND() takes 1 to 2 arguments, not 3". The first arg() call fills %1 to %3, which leaves
    // %4 for the count.
    throw ExprError(QStringLiteral("TypeError"),
                    QStringLiteral("%1() takes %2 argument%3, not %4")
                        .arg(f.name, expected, expected == QLatin1String("1") ? QString() : QStringLiteral("s"))
                        .arg(count));
}

// Connects the expression compiler to the catalogue and to the caller's user-defined functions. It
// keeps only a reference to the binder, so it must not outlive it; compile_formula() creates it
// for a single call.
class CatalogueResolver : public ExprFunctionResolver
{
public:
    explicit CatalogueResolver(const UdfCallBinder &binder) : m_binder(binder) {}

    CompiledExpr compile_call(const QString &name, const QList<CompiledExpr> &args,
                              const ExprSchema &schema) const override
    {
        const QString upper = name.toUpper();
        // The prefix is tested before the catalogue, so a built-in function whose name began with
        // UDF_ could not be reached. The binder gets the name in small letters, the form used for
        // files and def lines, and the argument count is not checked here.
        if (upper.startsWith(QLatin1String("UDF_"))) {
            // An unset binder means that this place does not offer user-defined functions, which
            // is reported like an unknown name.
            if (!m_binder)
                throw ExprError(QStringLiteral("NameError"),
                                QStringLiteral("The user-defined function %1() cannot be used here").arg(name));
            return m_binder(name.toLower(), args);
        }
        for (const Builtin &builtin : catalogue()) {
            if (builtin.info.name == upper) {
                check_arg_count(builtin.info, int(args.size()));
                return builtin.compile(args, schema);
            }
        }
        throw ExprError(QStringLiteral("NameError"), QStringLiteral("Unknown function %1()").arg(name));
    }

private:
    const UdfCallBinder &m_binder;
};

// The rule for names in small letters; callers lower their input before testing it. Since a name
// becomes a file name in udf_folder(), letting through only letters, digits and _ after the prefix
// keeps path separators and dots out of it.
const QRegularExpression &udf_name_pattern()
{
    static const QRegularExpression pattern(QStringLiteral("^udf_[a-z0-9_]+$"));
    return pattern;
}

// The text of a function's signature: what stands between the parentheses of "def name(".
QString signature_of(const QString &code, const QString &name)
{
    // MultilineOption lets ^ match at the start of each line, so the function is found below
    // imports or other code, but not when its def is indented, as a method or inner function is.
    const QRegularExpression def(QStringLiteral("^def[ \\t]+%1[ \\t]*\\(")
                                     .arg(QRegularExpression::escape(name)),
                                 QRegularExpression::MultilineOption);
    const auto match = def.match(code);
    if (!match.hasMatch())
        return {};
    // The match has already consumed the opening bracket, so the depth starts at 1 and the text
    // ends where it returns to 0. Brackets in default values are passed over: "x=(1, 2), y=3"
    // comes back whole. A function without parameters and one that is not found both give an empty
    // string.
    int depth = 1;
    const int start = int(match.capturedEnd());
    for (int i = start; i < code.size(); ++i) {
        if (code[i] == QLatin1Char('('))
            ++depth;
        else if (code[i] == QLatin1Char(')') && --depth == 0)
            return code.mid(start, i - start);
    }
    return {};
}

QString type_word_of_annotation(const QString &annotation)
{
    // The simple types must match exactly, so Optional[int] becomes Any.
    const QString a = annotation.trimmed();
    if (a == QLatin1String("int"))
        return QStringLiteral("Integer");
    if (a == QLatin1String("float"))
        return QStringLiteral("Decimal");
    if (a == QLatin1String("str"))
        return QStringLiteral("Text");
    if (a == QLatin1String("bool"))
        return QStringLiteral("Boolean");
    // A part of the annotation is enough here, which covers datetime, datetime.datetime and
    // pd.Timestamp alike.
    if (a.contains(QLatin1String("datetime")) || a.contains(QLatin1String("Timestamp")))
        return QStringLiteral("DateTime");
    return QStringLiteral("Any");
}

// Splits a parameter list on the commas at its top level.
QStringList split_params(const QString &text)
{
    QStringList parts;
    int depth = 0;
    QString current;
    for (const QChar c : text) {
        if (c == QLatin1Char('(') || c == QLatin1Char('[') || c == QLatin1Char('{'))
            ++depth;
        else if (c == QLatin1Char(')') || c == QLatin1Char(']') || c == QLatin1Char('}'))
            --depth;
        // Commas inside brackets belong to the parameter: "a: dict[str, int], b=(1, 2)" gives two
        // parts, not four. The parts keep their blanks, and udf_function_from_code() trims them.
        if (c == QLatin1Char(',') && depth == 0) {
            parts << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // A comma after the last parameter, which Python allows, leaves only blanks here and adds no
    // part.
    if (!current.trimmed().isEmpty())
        parts << current;
    return parts;
}

} // namespace

// ---------------------------------------------------------------------------------------------

DataPrepC::DataPrepC()
{
    // The built-in functions are the same for each object, while the user-defined ones are read
    // from disk every time an object is made.
    for (const Builtin &builtin : catalogue())
        arr_f << builtin.info;
    populate_arr_udf_related();
}

// Clearing first means it can be called again without duplicates. save_udf() and delete_udf()
// change only the files, so arr_udf keeps its earlier content until this runs.
void DataPrepC::populate_arr_udf_related()
{
    arr_udf.clear();
    for (const QString &name : get_udf_names())
        arr_udf << udf_function_from_code(name, get_udf_code(name));
}

QStringList DataPrepC::get_udf_names_in_formula(const QString &formula)
{
    static const QRegularExpression pattern(UDF_FORMULA_REGEX);
    QStringList names;
    auto it = pattern.globalMatch(formula);
    while (it.hasNext()) {
        // Gives each name once, in the order of first use and in small letters, ready for
        // get_udf_code(): UDF_TAX(col[A]) + UDF_TAX(2) gives just udf_tax.
        const QString name = it.next().captured(0).remove(QLatin1Char('(')).toLower();
        if (!names.contains(name))
            names << name;
    }
    return names;
}

const QList<ZLVFunction> &DataPrepC::builtin_functions()
{
    // A separate list of the descriptions, because Builtin is private to this source file and
    // cannot appear in the interface. It is filled once and returned by reference.
    static const QList<ZLVFunction> list = [] {
        QList<ZLVFunction> functions;
        for (const Builtin &builtin : catalogue())
            functions << builtin.info;
        return functions;
    }();
    return list;
}

CompiledExpr DataPrepC::compile_formula(const QString &formula, const ExprSchema &schema,
                                        const UdfCallBinder &udf_binder)
{
    // The resolver lives only for this call and refers to udf_binder, which the caller keeps alive
    // until the method returns.
    CatalogueResolver resolver(udf_binder);
    return compile_expression(formula, ExprMode::FORMULA, schema, &resolver);
}

QString DataPrepC::udf_folder()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("udf"));
}

// Returns the reason why the code cannot be accepted, or an empty string when it can. The cheap
// tests on the text come first, so the Python check is reached only with a usable name.
QString DataPrepC::validate_udf(const QString &code)
{
    if (code.trimmed().isEmpty())
        return QStringLiteral("The code is empty.");
    const QString name = py_function_name_in_code(code);
    if (name.isEmpty())
        return QStringLiteral("Please define a function such as: def udf_my_function(value):");
    if (!name.toLower().startsWith(QLatin1String("udf_")))
        return QStringLiteral("The function name must start with udf_, such as udf_%1").arg(name.toLower());
    // The name is lowered for these tests, so UDF_Tax passes here; save_udf() is stricter and
    // requires small letters in the code itself.
    if (!udf_name_pattern().match(name.toLower()).hasMatch())
        return QStringLiteral("The function name may hold only the letters a to z, digits and _.");
    try {
        // The syntax check gets a limit of 15,000 ms. Its failures are caught below and returned
        // as the reason, so a Python that reports an error looks to the caller like code that was
        // refused.
        PyRunner(PyRunOptions{.timeout_ms = 15'000}).check_syntax(code);
    } catch (const PyRunError &e) {
        return e.details.isEmpty() ? e.message() : e.details;
    } catch (const ZLVError &e) {
        return e.message();
    }
    return {};
}

QString DataPrepC::get_udf_code(const QString &name)
{
    const QString lower = name.trimmed().toLower();
    // A name that breaks the rule, a file that cannot be opened and an empty file all give an
    // empty string, so the caller cannot tell them apart.
    if (!udf_name_pattern().match(lower).hasMatch())
        return {};
    QFile file(QDir(udf_folder()).filePath(lower + QStringLiteral(".py")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Checks everything before it touches the disk. Wrong input is thrown as UserError and a failed
// write as ZLVError, so callers can tell the two apart.
void DataPrepC::save_udf(const QString &name, const QString &code)
{
    const QString lower = name.trimmed().toLower();
    if (!udf_name_pattern().match(lower).hasMatch())
        throw UserError(QStringLiteral("A user-defined function needs a name such as udf_my_function, "
                                       "in small letters: %1").arg(name));
    // File name and function name have to agree, because udf_function_from_code() later looks for
    // a def with the name taken from the file.
    if (py_function_name_in_code(code) != lower)
        throw UserError(QStringLiteral("The code must define the function %1 in small letters.").arg(lower));
    const QString reason = validate_udf(code);
    if (!reason.isEmpty())
        throw UserError(reason);
    CoreDef::make_config_dir();
    QDir().mkpath(udf_folder());
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a write
    // that fails halfway leaves the earlier code of the function in place.
    QSaveFile file(QDir(udf_folder()).filePath(lower + QStringLiteral(".py")));
    if (!file.open(QIODevice::WriteOnly) || file.write(code.toUtf8()) < 0 || !file.commit())
        throw ZLVError(QStringLiteral("Could not save the user-defined function %1: %2")
                           .arg(lower, file.errorString()));
}

// False covers a name that breaks the rule as well as a file that is missing or cannot be removed.
bool DataPrepC::delete_udf(const QString &name)
{
    const QString lower = name.trimmed().toLower();
    if (!udf_name_pattern().match(lower).hasMatch())
        return false;
    return QFile::remove(QDir(udf_folder()).filePath(lower + QStringLiteral(".py")));
}

QStringList DataPrepC::get_udf_names()
{
    QStringList names;
    // Sorted by name, which is also the order in which populate_arr_udf_related() fills arr_udf.
    const QStringList files = QDir(udf_folder()).entryList({QStringLiteral("*.py")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const QString name = file.chopped(3);
        // The last three characters, ".py", are already cut off. Other Python files in the folder
        // are passed over, among them those with capital letters in their names, since
        // get_udf_code() lowers the name and might not find them.
        if (udf_name_pattern().match(name).hasMatch())
            names << name;
    }
    return names;
}

// Describes a user-defined function from its source text, without running it. What cannot be found
// keeps its default: the type Any, an empty description and no parameters, so empty code still
// gives a usable entry.
ZLVFunction DataPrepC::udf_function_from_code(const QString &name, const QString &code)
{
    ZLVFunction f;
    f.name = name.toUpper();
    f.category = QStringLiteral("UDF");
    f.return_type = QStringLiteral("Any");
    f.help_url = HELP_URL_BASE + QStringLiteral("user-defined-functions");
    const QString lower = name.toLower();
    // Return annotation and docstring.
    const QRegularExpression ret(QStringLiteral("^def[ \\t]+%1[ \\t]*\\(.*?\\)[ \\t]*->[ \\t]*([^:]+):")
                                     .arg(QRegularExpression::escape(lower)),
                                 QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
    // The pattern lets the dot match line breaks, so a signature may spread over several lines
    // before the arrow. "-> float:" gives Decimal.
    const auto ret_match = ret.match(code);
    if (ret_match.hasMatch())
        f.return_type = type_word_of_annotation(ret_match.captured(1));
    const QRegularExpression doc(QStringLiteral("^def[ \\t]+%1[^\\n]*\\n(?:[ \\t]*\\n)*[ \\t]+(\"\"\"|''')(.*?)\\1")
                                     .arg(QRegularExpression::escape(lower)),
                                 QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
    // Only blank lines may stand between the def line and the docstring, and \\1 makes the closing
    // quotes match the kind that opened it.
    const auto doc_match = doc.match(code);
    if (doc_match.hasMatch()) {
        QStringList lines;
        // Each line is trimmed by itself, which removes the indentation of the function body from
        // the description.
        for (const QString &line : doc_match.captured(2).split(QLatin1Char('\n')))
            lines << line.trimmed();
        f.description = lines.join(QLatin1Char('\n')).trimmed();
    }
    for (QString part : split_params(signature_of(code, lower))) {
        part = part.trimmed();
        // "/" and a lone "*" only separate kinds of parameters in Python, and "**" collects
        // keyword arguments, so none of them becomes an entry.
        if (part.isEmpty() || part == QLatin1String("/") || part == QLatin1String("*")
            || part.startsWith(QLatin1String("**")))
            continue;
        bool repeating = false;
        if (part.startsWith(QLatin1Char('*'))) {
            repeating = true;
            part.remove(0, 1);
        }
        // A default value makes a parameter optional. "x: int = 5" is cut at the first "=" into
        // "x: int", then at the first ":" into the name x and the type Integer, and is stored as
        // "x"; "x: int" without a default becomes "!x".
        const bool optional = part.contains(QLatin1Char('='));
        const QString before_default = part.section(QLatin1Char('='), 0, 0);
        const QString param_name = before_default.section(QLatin1Char(':'), 0, 0).trimmed();
        const QString annotation = before_default.contains(QLatin1Char(':'))
                                       ? before_default.section(QLatin1Char(':'), 1)
                                       : QString();
        QString field = param_name;
        if (!optional && !repeating)
            field.prepend(QLatin1Char('!'));
        // "*values" is stored without "!", so it may also receive no argument at all.
        if (repeating)
            field.prepend(QLatin1Char('*'));
        f.arr_param << QStringList{field, type_word_of_annotation(annotation), QString()};
        // Python allows only keyword parameters after a repeating one, and shape_of() likewise
        // reads a repeating entry as the end of the list.
        if (repeating)
            break;
    }
    return f;
}

// ---------------------------------------------------------------------------------------------

QString Err::get_err_traceback()
{
    // Works only inside a catch block, or in a method called from one; elsewhere there is no
    // current exception and the text is empty.
    const std::exception_ptr exc = std::current_exception();
    if (!exc)
        return {};
    try {
        // Throwing the exception again is the way to find out its type. The pointer exc keeps it
        // alive, so it can still be handed to exception_text() when no handler here returns.
        std::rethrow_exception(exc);
    } catch (const PyRunError &e) {
        return e.details.isEmpty() ? e.message() : e.details;
    } catch (const ExprError &e) {
        // Reads like the last line of a Python traceback, for example "TypeError: ABS() takes 1
        // argument, not 0".
        return e.err_class + QStringLiteral(": ") + e.message();
    } catch (...) {
    }
    return exception_text(exc);
}

// Works like get_err_traceback() but takes the exception as an argument, so it can be used after
// the catch block has ended, as long as the pointer was kept. An empty pointer gives an empty
// name.
QString Err::get_err_class(std::exception_ptr exc)
{
    if (!exc)
        return {};
    try {
        // Handlers are tried from top to bottom, so a class has to stand above the class it
        // derives from or its own branch would not be reached. PyRunError and ExprError carry a
        // class name of their own; the others get a fixed one.
        std::rethrow_exception(exc);
    } catch (const PyRunError &e) {
        return e.err_class;
    } catch (const ExprError &e) {
        return e.err_class;
    } catch (const TimeoutError &) {
        return QStringLiteral("TimeoutError");
    } catch (const UserError &) {
        return QStringLiteral("UserError");
    } catch (const ZLVError &) {
        return QStringLiteral("Error");
    } catch (const std::bad_alloc &) {
        return QStringLiteral("MemoryError");
    } catch (...) {
    }
    // Exceptions of other types share the general name with a plain ZLVError.
    return QStringLiteral("Error");
}
