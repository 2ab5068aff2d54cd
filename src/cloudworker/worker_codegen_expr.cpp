/*
 * Turns the text of a filter or formula into one Python expression over the data frame `df`,
 * together with the kind of value it gives. The engine's own compiler first parses and types the
 * text, and the typed tree it leaves is then walked from the root, each node wrapping the code of
 * its arguments in a call of a Python helper. Nothing is computed here; the meaning of operators,
 * missing values and conversions rests with the helpers whose names are written out. Whatever has
 * no exact counterpart ends in a CodeRefusal, so a caller gets a complete expression or none.
 */
#include "worker_codegen_expr.h"

#include "zelvorantcore/engine/expr/dataprep.h"
#include "zelvorantcore/engine/expr/exprtree.h"

#include <QHash>

#include <algorithm>

// Gives a double-quoted Python string literal in plain ASCII. Column names, texts and operators
// pass through here before they enter generated code, so a quote or backslash in them cannot end
// the literal early.
QString py_text(const QString &text)
{
    // Every character outside printable ASCII is escaped, so that no line ending of any tool
    // (\r, \f, \v, \x1c-\x1e, \x85, \u2028, \u2029) appears in a generated file.
    QString out = QStringLiteral("\"");
    // Works on code points and not on UTF-16 units, so a character beyond U+FFFF gives one escape:
    // U+1F600 becomes \U0001f600 and not two surrogates. The escapes have the fixed widths Python
    // expects (2, 4 or 8 digits), so a digit that follows in the text is not taken into them: é
    // followed by 1 gives \xe91.
    const QList<uint> points = text.toUcs4();
    for (const uint c : points) {
        if (c == '\\' || c == '"')
            out += QLatin1Char('\\') + QChar(c);
        else if (c >= 0x20 && c < 0x7f)
            out += QChar(c);
        else if (c == '\n')
            out += QStringLiteral("\\n");
        else if (c == '\t')
            out += QStringLiteral("\\t");
        else if (c < 0x100)
            out += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        else if (c < 0x10000)
            out += QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\U%1").arg(c, 8, 16, QLatin1Char('0'));
    }
    return out + QLatin1Char('"');
}

// The answer already carries its Python quotes and goes into a call as it stands. The helpers
// receive these names as the kind of an argument, so a changed spelling here has to be changed in
// the Python code too.
QString py_kind(ExprType type)
{
    switch (type) {
    case ExprType::NONE:
        return QStringLiteral("\"NONE\"");
    case ExprType::INTEGER:
        return QStringLiteral("\"INTEGER\"");
    case ExprType::DECIMAL:
        return QStringLiteral("\"DECIMAL\"");
    case ExprType::TEXT:
        return QStringLiteral("\"TEXT\"");
    case ExprType::BOOLEAN:
        return QStringLiteral("\"BOOLEAN\"");
    case ExprType::DATETIME:
        return QStringLiteral("\"DATETIME\"");
    case ExprType::ANY:
        break;
    }
    return QStringLiteral("\"ANY\"");
}

namespace {

// Chooses the Python form by the exact type held in the variant. Only a LongLong is written as a
// whole number; a type without a branch of its own ends up as quoted text.
QString literal_code(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("None");
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (value.typeId() == QMetaType::LongLong)
        return QString::number(value.toLongLong());
    // 17 significant digits bring back the same double: 0.1 is written as
    // float("0.10000000000000001"). The float() call keeps 5.0 a float, since the 'g' format
    // prints it as a bare 5, and it also reads inf and nan, which have no Python literal.
    if (value.typeId() == QMetaType::Double)
        return QStringLiteral("float(%1)").arg(py_text(QString::number(value.toDouble(), 'g', 17)));
    return py_text(value.toString());
}

QString map_code(const QString &function, const QStringList &columns)
{
    // Both texts go into one arg() call, which fills the two places in a single pass. With chained
    // calls, a "%2" inside a user's text in the first would be taken for a place to fill.
    return QStringLiteral("_x_map(%1, %2)").arg(function, columns.join(QStringLiteral(", ")));
}

// `function` is the body of the lambda and must call its parameter `a`. It has to be a single
// expression without a comma outside brackets, as such a comma would end the lambda inside the
// argument list.
QString map1(const QString &function, const QString &a)
{
    return map_code(QStringLiteral("lambda a: ") + function, {a});
}

QString map2(const QString &function, const QString &a, const QString &b)
{
    return map_code(QStringLiteral("lambda a, b: ") + function, {a, b});
}

// One row of the table that maps a catalogue function to its helper. LEFT with "TN" has its first
// argument brought to text and its second to a number; IF with "CV" takes a condition and then
// branches left as they are.
struct Translation
{
    // The Python function that takes the converted arguments, one value each (None: missing).
    const char *function;
    // How it takes each argument, as the catalogue compiles it; the last letter stands for any
    // further ones. T: brought to text, N: to a number, C: to true or false, D: a date and time
    // as it is (a text would be read by another reader: refused), V: as it is.
    const char *takes;
    // The answer brings its V arguments to the call's own kind (IF and IFBLANK).
    bool unify = false;
};

// The catalogue functions whose meaning the helpers give exactly, missing values included.
const QHash<QString, Translation> &translations()
{
    // Keys are in capitals because the lookup capitalises the name first. A function missing from
    // this table is refused, so adding a row promises that the helper gives the engine's values.
    // Two names may share a helper, as TRUNC and ROUNDDOWN do.
    static const QHash<QString, Translation> table{
        {QStringLiteral("ABS"), {"_xf_abs", "N"}},
        {QStringLiteral("ROUND"), {"_xf_round", "N"}},
        {QStringLiteral("ROUNDUP"), {"_xf_roundup", "N"}},
        {QStringLiteral("ROUNDDOWN"), {"_xf_rounddown", "N"}},
        {QStringLiteral("TRUNC"), {"_xf_rounddown", "N"}},
        {QStringLiteral("CEILING"), {"_xf_ceiling", "N"}},
        {QStringLiteral("FLOOR"), {"_xf_floor", "N"}},
        {QStringLiteral("INT"), {"_xf_int", "N"}},
        {QStringLiteral("MOD"), {"_xf_mod", "N"}},
        {QStringLiteral("POWER"), {"_xf_power", "N"}},
        {QStringLiteral("SQRT"), {"_xf_sqrt", "N"}},
        {QStringLiteral("EXP"), {"_xf_exp", "N"}},
        {QStringLiteral("LN"), {"_xf_ln", "N"}},
        {QStringLiteral("LOG"), {"_xf_log", "N"}},
        {QStringLiteral("LOG10"), {"_xf_log10", "N"}},
        {QStringLiteral("SIGN"), {"_xf_sign", "N"}},
        {QStringLiteral("PI"), {"_xf_pi", ""}},
        {QStringLiteral("CONCAT"), {"_xf_concat", "T"}},
        {QStringLiteral("LEN"), {"_xf_len", "T"}},
        {QStringLiteral("UPPER"), {"_xf_upper", "T"}},
        {QStringLiteral("LOWER"), {"_xf_lower", "T"}},
        {QStringLiteral("PROPER"), {"_xf_proper", "T"}},
        {QStringLiteral("TRIM"), {"_xf_trim", "T"}},
        {QStringLiteral("LEFT"), {"_xf_left", "TN"}},
        {QStringLiteral("RIGHT"), {"_xf_right", "TN"}},
        {QStringLiteral("MID"), {"_xf_mid", "TN"}},
        {QStringLiteral("TEXT"), {"_xf_value", "T"}},
        {QStringLiteral("EXACT"), {"_x_same", "T"}},
        {QStringLiteral("YEAR"), {"_xf_year", "D"}},
        {QStringLiteral("MONTH"), {"_xf_month", "D"}},
        {QStringLiteral("DAY"), {"_xf_day", "D"}},
        {QStringLiteral("HOUR"), {"_xf_hour", "D"}},
        {QStringLiteral("MINUTE"), {"_xf_minute", "D"}},
        {QStringLiteral("SECOND"), {"_xf_second", "D"}},
        {QStringLiteral("WEEKDAY"), {"_xf_weekday", "D"}},
        {QStringLiteral("DATE"), {"_xf_date", "N"}},
        {QStringLiteral("IF"), {"_xf_if", "CV", true}},
        {QStringLiteral("IFBLANK"), {"_xf_ifblank", "V", true}},
        {QStringLiteral("AND"), {"_xf_all", "C"}},
        {QStringLiteral("OR"), {"_xf_any", "C"}},
        {QStringLiteral("NOT"), {"_xf_not", "C"}},
        {QStringLiteral("ISBLANK"), {"_x_missing", "V"}},
    };
    return table;
}

// What cannot be done with a formula the code cannot compute.
QString refused_use(const QString &dask_use)
{
    // The phrase starts with a small letter and has no full stop, because it is also used in the
    // middle of a sentence, after "so". It is never empty, which lets refused() change its first
    // character without a check.
    return dask_use.isEmpty() ? QStringLiteral("this formula cannot be exported as pandas code") : dask_use;
}

// Walks a typed tree and builds the Python text from the leaves up. It keeps a reference to the
// list of user function names, so that list must outlive the printer, while the refusal phrase is
// held as a copy.
class Printer
{
public:
    Printer(const QStringList &udf_names, const QString &dask_use) : _udfs(udf_names), _use(refused_use(dask_use)) {}

    QString print(const ExprTypedPtr &node)
    {
        // A compiled expression may come without a tree, and there is then nothing to translate.
        if (!node)
            throw CodeRefusal(refused());
        const auto arg = [this, &node](int i) { return print(node->args[size_t(i)]); };
        const auto kind = [&node](int i) { return py_kind(node->args[size_t(i)]->type); };
        switch (node->op) {
        case ExprTyped::LITERAL:
            return QStringLiteral("_x_lit(df, %1)").arg(literal_code(node->value));
        case ExprTyped::COLUMN:
            return QStringLiteral("_x_col(df, %1)").arg(py_text(node->name));
        case ExprTyped::AS_TEXT:
            return map1(QStringLiteral("_x_text(a, %1)").arg(kind(0)), arg(0));
        case ExprTyped::AS_NUMBER:
            // The argument's kind goes along because the Python helper sees only values, while the
            // engine's conversion depends on the type found at compile time.
            return QStringLiteral("_xc_num(%1, %2)").arg(arg(0), kind(0));
        case ExprTyped::AS_CONDITION:
            return QStringLiteral("_xc_cond(%1, %2)").arg(arg(0), kind(0));
        case ExprTyped::AS_DATETIME:
            return map1(QStringLiteral("_x_timestamp(a)"), arg(0));
        case ExprTyped::IS_MISSING:
            return QStringLiteral("_xc_missing(%1)").arg(arg(0));
        case ExprTyped::NEGATE:
            return QStringLiteral("_xc_neg(%1)").arg(arg(0));
        case ExprTyped::NOT:
            return QStringLiteral("_xc_not(%1)").arg(arg(0));
        case ExprTyped::AND:
        case ExprTyped::OR:
            return QStringLiteral("%1(%2)").arg(node->op == ExprTyped::AND ? QStringLiteral("_xc_all") : QStringLiteral("_xc_any"),
                                                args(*node).join(QStringLiteral(", ")));
        case ExprTyped::CONCAT:
            return map2(QStringLiteral("_x_concat(a, b)"), arg(0), arg(1));
        case ExprTyped::ARITHMETIC:
            // The last argument tells the helper whether the engine typed the result as INTEGER, a
            // decision taken from the types and not from the values. A sum typed INTEGER gives
            // _xc_arith("+", …, …, True).
            return QStringLiteral("_xc_arith(%1, %2, %3, %4)")
                .arg(py_text(node->name), arg(0), arg(1),
                     node->type == ExprType::INTEGER ? QStringLiteral("True") : QStringLiteral("False"));
        case ExprTyped::DAYS_BETWEEN:
            return map2(QStringLiteral("_x_days_between(a, b)"), arg(0), arg(1));
        case ExprTyped::ADD_DAYS:
            // One helper serves both directions: the operator "-" passes -1 as the sign, any other
            // passes 1.
            return map2(QStringLiteral("_x_add_days(a, b, %1)").arg(node->name == QLatin1String("-") ? -1 : 1), arg(0), arg(1));
        case ExprTyped::SAME:
            return QStringLiteral("_xc_same(%1, %2)").arg(arg(0), arg(1));
        case ExprTyped::DIFFERENT:
            return QStringLiteral("_xc_different(%1, %2)").arg(arg(0), arg(1));
        case ExprTyped::ORDER:
            return QStringLiteral("_xc_order(%1, %2, %3)").arg(py_text(node->name), arg(0), arg(1));
        case ExprTyped::IN_LIST: {
            // The first argument is the value looked for and the rest are the list, so a test of x
            // against 1 and 2 gives _x_in(x, [1, 2], False), with each of the three written as its
            // own column expression. The `blank` flag of the node becomes the last argument.
            QStringList items = args(*node);
            const QString value = items.takeFirst();
            return QStringLiteral("_x_in(%1, [%2], %3)")
                .arg(value, items.join(QStringLiteral(", ")), node->blank ? QStringLiteral("True") : QStringLiteral("False"));
        }
        case ExprTyped::TEXT_TEST:
            return map2(QStringLiteral("_x_test(%1, a, b)").arg(py_text(node->name)), arg(0), arg(1));
        case ExprTyped::CALL:
            return call(*node);
        }
        // Reached by an operation without a case above, so a new kind of node is refused until it
        // gets a translation here.
        throw CodeRefusal(refused());
    }

private:
    QString refused() const
    {
        QString use = _use;
        use[0] = use[0].toUpper();
        return use + QLatin1Char('.');
    }

    [[noreturn]] void cannot_export(const QString &function) const
    {
        // Names the function that stands in the way, then ends with the phrase for what cannot be
        // done. Being noreturn, it lets callers go on without a branch for the failure.
        throw CodeRefusal(QStringLiteral("The formula function %1() has no pandas equivalent that gives the engine's "
                                          "values, so %2.")
                               .arg(function, _use));
    }

    QStringList args(const ExprTyped &node)
    {
        QStringList out;
        for (const ExprTypedPtr &arg : node.args)
            out << print(arg);
        return out;
    }

    QString call(const ExprTyped &node)
    {
        const QString upper = node.name.toUpper();
        if (upper.startsWith(QLatin1String("UDF_"))) {
            // The engine calls a user's function by its name in small letters.
            const QString name = node.name.toLower();
            // The comparison is case-sensitive, so the caller's list must hold names in small
            // letters. The same spelling is the key into `functions`, which the generated script
            // has to provide: UDF_Tax becomes functions["udf_tax"].
            if (!_udfs.contains(name))
                cannot_export(node.name);
            return QStringLiteral("_x_udf(df, functions[%1], [%2])").arg(py_text(name), args(node).join(QStringLiteral(", ")));
        }
        const auto found = translations().constFind(upper);
        if (found == translations().cend())
            cannot_export(upper);
        const Translation &t = *found;
        QStringList columns;
        const qsizetype letters = qsizetype(qstrlen(t.takes));
        for (size_t i = 0; i < node.args.size(); ++i) {
            const ExprTypedPtr &arg = node.args[i];
            // The index stops at the last letter, so that letter covers the remaining arguments.
            // For MID with "TN" and three arguments, the indexes 0, 1, 2 read T, N, N.
            switch (t.takes[std::min(qsizetype(i), letters - 1)]) {
            case 'T':
                columns << print(expr_typed_text(arg));
                break;
            case 'N':
                columns << print(expr_typed_number(arg));
                break;
            case 'C':
                columns << QStringLiteral("_xc_cond(%1, %2)").arg(print(arg), py_kind(arg->type));
                break;
            case 'D':
                // A NONE argument passes as well as a DATETIME one. Any other kind refuses the
                // whole expression, so YEAR of a text column gives no code.
                if (arg->type != ExprType::DATETIME && arg->type != ExprType::NONE)
                    cannot_export(upper);
                columns << print(arg);
                break;
            default:
                columns << (t.unify ? unified(arg, node.type) : print(arg));
                break;
            }
        }
        // Without arguments there is no column to map over, so the row count comes from `df`: PI()
        // gives [_xf_pi() for _ in range(len(df))], one value for each row.
        if (columns.isEmpty())
            return QStringLiteral("[%1() for _ in range(len(df))]").arg(QLatin1String(t.function));
        return map_code(QLatin1String(t.function), columns);
    }

    // A branch of IF or IFBLANK brought to the kind the catalogue gave the call.
    QString unified(const ExprTypedPtr &arg, ExprType type)
    {
        // No conversion is needed when the kinds agree, when the branch is of kind NONE, or when
        // the call has no definite kind to convert to.
        if (arg->type == type || arg->type == ExprType::NONE || type == ExprType::ANY)
            return print(arg);
        // In an IF typed DECIMAL with the branches 1 and 2.5, the INTEGER branch is wrapped in
        // _x_float, so both branches give floats whichever one a row takes.
        if (type == ExprType::DECIMAL)
            return map1(QStringLiteral("_x_float(a)"), print(expr_typed_number(arg)));
        if (type == ExprType::TEXT)
            return print(expr_typed_text(arg));
        return print(arg);
    }

    const QStringList &_udfs;
    const QString _use;
};

} // namespace

// Entry point for both modes. The names in `udf_names` decide which user functions may be called,
// and a non-empty `dask_use` replaces the wording about pandas in refusals.
PyExpr python_of_expression(const QString &text, ExprMode mode, const ExprSchema &schema, const QStringList &udf_names,
                            const QString &dask_use)
{
    CompiledExpr compiled;
    if (mode == ExprMode::FILTER) {
        compiled = compile_filter_expression(text, schema);
    } else {
        // The engine gives a user function's call the kind of the values it returned; the script
        // computes those values itself, so the call is of any kind here.
        compiled = DataPrepC::compile_formula(text, schema, [](const QString &, const QList<CompiledExpr> &) {
            // Only the kind matters here: the printer reads the typed tree and never this SQL
            // text. With ANY, an IF or IFBLANK that also comes out as ANY leaves its branches
            // unconverted.
            return CompiledExpr{QStringLiteral("NULL"), ExprType::ANY, std::nullopt};
        });
    }
    // The kind returned is the one the compiler gave the whole expression, not one read back from
    // the Python text.
    return {Printer(udf_names, dask_use).print(compiled.typed), compiled.type};
}
