#include "worker_codegen_expr.h"

#include "zelvorantcore/engine/exprtree.h"

#include <QLocale>

#include <cmath>

QString py_text(const QString &text)
{
    // Every character outside printable ASCII is escaped, so that no line ending of any tool
    // (\r, \f, \v, \x1c-\x1e, \x85, \u2028, \u2029) appears in a generated file.
    QString out = QStringLiteral("\"");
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

bool numeric(ExprType type)
{
    return type == ExprType::INTEGER || type == ExprType::DECIMAL;
}

[[noreturn]] void type_error(const QString &message)
{
    throw ExprError(QStringLiteral("TypeError"), message);
}

struct Value
{
    QString code;
    ExprType type = ExprType::ANY;
    std::optional<QVariant> literal;
};

QString literal_code(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("None");
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (value.typeId() == QMetaType::LongLong)
        return QString::number(value.toLongLong());
    if (value.typeId() == QMetaType::Double)
        return QStringLiteral("float(%1)").arg(py_text(QString::number(value.toDouble(), 'g', 17)));
    return py_text(value.toString());
}

Value literal_value(const QVariant &value)
{
    ExprType type = ExprType::TEXT;
    if (!value.isValid())
        type = ExprType::NONE;
    else if (value.typeId() == QMetaType::Bool)
        type = ExprType::BOOLEAN;
    else if (value.typeId() == QMetaType::LongLong)
        type = ExprType::INTEGER;
    else if (value.typeId() == QMetaType::Double)
        type = ExprType::DECIMAL;
    return {QStringLiteral("_x_lit(df, %1)").arg(literal_code(value)), type, value};
}

// The engine's reading of a text literal as a number, where a text meets a number.
std::optional<Value> number_from_text_literal(const Value &v)
{
    if (!v.literal || v.type != ExprType::TEXT)
        return std::nullopt;
    const QString text = v.literal->toString().trimmed();
    bool ok = false;
    const qlonglong whole = text.toLongLong(&ok);
    if (ok)
        return literal_value(whole);
    const double number = QLocale::c().toDouble(text, &ok);
    if (ok && std::isfinite(number))
        return literal_value(number);
    return std::nullopt;
}

QString map1(const QString &function, const QString &a)
{
    return QStringLiteral("_x_map(lambda a: %1, %2)").arg(function, a);
}

QString map2(const QString &function, const QString &a, const QString &b)
{
    return QStringLiteral("_x_map(lambda a, b: %1, %2, %3)").arg(function, a, b);
}

QString text_code(const Value &v)
{
    return map1(QStringLiteral("_x_text(a, %1)").arg(py_kind(v.type)), v.code);
}

QString number_code(const Value &v)
{
    if (v.type == ExprType::TEXT) {
        if (const auto number = number_from_text_literal(v))
            return number->code;
    }
    if (numeric(v.type))
        return v.code;
    return map1(QStringLiteral("_x_num(a, %1)").arg(py_kind(v.type)), v.code);
}

QString condition_code(const Value &v)
{
    return map1(QStringLiteral("_x_cond(a, %1)").arg(py_kind(v.type)), v.code);
}

class Printer
{
public:
    Printer(const ExprSchema &schema, const QStringList &udf_names) : m_schema(schema), m_udfs(udf_names) {}

    Value print(const ExprTreeNode &node)
    {
        switch (node.kind) {
        case ExprTreeNode::LITERAL:
            return literal_value(node.value);
        case ExprTreeNode::COLUMN: {
            const ExprColumn *column = m_schema.find(node.text);
            if (!column)
                throw ExprError(QStringLiteral("NameError"), QStringLiteral("Column not found: %1").arg(node.text));
            return {QStringLiteral("_x_col(df, %1)").arg(py_text(column->name)), column->type, std::nullopt};
        }
        case ExprTreeNode::NEGATE: {
            const Value v = print(node.args[0]);
            if (v.type == ExprType::TEXT || v.type == ExprType::DATETIME)
                type_error(QStringLiteral("Cannot negate a %1 value").arg(expr_type_word(v.type).toLower()));
            return {map1(QStringLiteral("_x_neg(a)"), number_code(v)),
                    v.type == ExprType::INTEGER ? ExprType::INTEGER : ExprType::DECIMAL, std::nullopt};
        }
        case ExprTreeNode::NOT:
            return {map1(QStringLiteral("not a"), condition_code(print(node.args[0]))), ExprType::BOOLEAN, std::nullopt};
        case ExprTreeNode::AND:
        case ExprTreeNode::OR: {
            const Value a = print(node.args[0]);
            const Value b = print(node.args[1]);
            return {map2(node.kind == ExprTreeNode::AND ? QStringLiteral("a and b") : QStringLiteral("a or b"),
                         condition_code(a), condition_code(b)),
                    ExprType::BOOLEAN, std::nullopt};
        }
        case ExprTreeNode::BINARY:
            return binary(node);
        case ExprTreeNode::COMPARE: {
            QString code;
            for (qsizetype i = 0; i < node.ops.size(); ++i) {
                const QString part = comparison(node.args[i], node.ops[i], node.args[i + 1]);
                code = code.isEmpty() ? part : map2(QStringLiteral("a and b"), code, part);
            }
            return {code, ExprType::BOOLEAN, std::nullopt};
        }
        case ExprTreeNode::METHOD: {
            const Value target = print(node.args[0]);
            const Value arg = print(node.args[1]);
            return {map2(QStringLiteral("_x_test(%1, a, b)").arg(py_text(node.text)), text_code(target), text_code(arg)),
                    ExprType::BOOLEAN, std::nullopt};
        }
        case ExprTreeNode::LIST:
            type_error(QStringLiteral("A list of values can only follow == or !="));
        case ExprTreeNode::CALL:
            return call(node);
        }
        type_error(QStringLiteral("Unsupported expression"));
    }

private:
    Value binary(const ExprTreeNode &node)
    {
        const Value a = print(node.args[0]);
        const Value b = print(node.args[1]);
        const QString &op = node.text;
        if (a.type == ExprType::NONE || b.type == ExprType::NONE)
            return literal_value(QVariant());
        if (op == QLatin1String("+") && (a.type == ExprType::TEXT || b.type == ExprType::TEXT))
            return {map2(QStringLiteral("_x_concat(a, b)"), text_code(a), text_code(b)), ExprType::TEXT, std::nullopt};
        if (a.type == ExprType::DATETIME || b.type == ExprType::DATETIME) {
            if (op == QLatin1String("-") && a.type == ExprType::DATETIME && b.type == ExprType::DATETIME)
                return {map2(QStringLiteral("_x_days_between(a, b)"), a.code, b.code), ExprType::DECIMAL, std::nullopt};
            if ((op == QLatin1String("+") || op == QLatin1String("-")) && a.type == ExprType::DATETIME
                && (numeric(b.type) || b.type == ExprType::ANY))
                return {map2(QStringLiteral("_x_add_days(a, b, %1)").arg(op == QLatin1String("-") ? -1 : 1), a.code,
                             number_code(b)),
                        ExprType::DATETIME, std::nullopt};
            if (op == QLatin1String("+") && b.type == ExprType::DATETIME && (numeric(a.type) || a.type == ExprType::ANY))
                return {map2(QStringLiteral("_x_add_days(b, a, 1)"), a.code, b.code), ExprType::DATETIME, std::nullopt};
            type_error(QStringLiteral("Date and time values only take + and - with a number of days, "
                                      "or - with another date and time"));
        }
        if ((a.type == ExprType::TEXT || b.type == ExprType::TEXT)
            && !number_from_text_literal(a.type == ExprType::TEXT ? a : b))
            type_error(QStringLiteral("Cannot use %1 with a text value; only + joins texts").arg(op));
        const bool both_int = (a.type == ExprType::INTEGER || a.type == ExprType::BOOLEAN)
                              && (b.type == ExprType::INTEGER || b.type == ExprType::BOOLEAN);
        ExprType type = ExprType::DECIMAL;
        if (both_int && op != QLatin1String("/") && op != QLatin1String("**"))
            type = ExprType::INTEGER;
        return {map2(QStringLiteral("_x_arith(%1, a, b, %2)").arg(py_text(op), both_int ? QStringLiteral("True") : QStringLiteral("False")),
                     number_code(a), number_code(b)),
                type, std::nullopt};
    }

    // Brings the two sides of a comparison to one kind, as the engine's compiler does.
    static void align(Value &a, Value &b)
    {
        auto fix = [](Value &side, const Value &other) {
            if (side.type != ExprType::TEXT)
                return;
            if (numeric(other.type)) {
                if (const auto number = number_from_text_literal(side))
                    side = *number;
            } else if (other.type == ExprType::DATETIME && side.literal) {
                side.code = map1(QStringLiteral("_x_timestamp(a)"), side.code);
                side.type = ExprType::DATETIME;
            } else if (other.type == ExprType::BOOLEAN && side.literal) {
                const QString text = side.literal->toString().trimmed().toLower();
                if (text == QLatin1String("true") || text == QLatin1String("false"))
                    side = literal_value(text == QLatin1String("true"));
            }
        };
        fix(a, b);
        fix(b, a);
        const bool a_text = a.type == ExprType::TEXT;
        const bool b_text = b.type == ExprType::TEXT;
        if (a_text != b_text && a.type != ExprType::NONE && b.type != ExprType::NONE && a.type != ExprType::ANY
            && b.type != ExprType::ANY) {
            a.code = text_code(a);
            b.code = text_code(b);
            a.type = b.type = ExprType::TEXT;
        }
        if (a.type == ExprType::BOOLEAN && numeric(b.type))
            a.code = number_code(a);
        if (b.type == ExprType::BOOLEAN && numeric(a.type))
            b.code = number_code(b);
    }

    QString comparison(const ExprTreeNode &left, const QString &op, const ExprTreeNode &right)
    {
        if (left.kind == ExprTreeNode::LIST || right.kind == ExprTreeNode::LIST)
            return in_list(left, op, right);
        Value a = print(left);
        Value b = print(right);
        if (a.type == ExprType::NONE || b.type == ExprType::NONE) {
            if (op != QLatin1String("==") && op != QLatin1String("!="))
                type_error(QStringLiteral("BLANK can only be compared with == or !="));
            QString test;
            if (a.type == ExprType::NONE && b.type == ExprType::NONE)
                test = literal_value(true).code;
            else
                test = map1(QStringLiteral("_x_missing(a)"), (a.type == ExprType::NONE ? b : a).code);
            return op == QLatin1String("==") ? test : map1(QStringLiteral("not a"), test);
        }
        align(a, b);
        if (op == QLatin1String("=="))
            return map2(QStringLiteral("_x_same(a, b)"), a.code, b.code);
        if (op == QLatin1String("!="))
            return map2(QStringLiteral("not _x_same(a, b)"), a.code, b.code);
        return map2(QStringLiteral("_x_order(%1, a, b)").arg(py_text(op)), a.code, b.code);
    }

    QString in_list(const ExprTreeNode &left, const QString &op, const ExprTreeNode &right)
    {
        const ExprTreeNode &list = right.kind == ExprTreeNode::LIST ? right : left;
        const ExprTreeNode &value_node = right.kind == ExprTreeNode::LIST ? left : right;
        if (value_node.kind == ExprTreeNode::LIST)
            type_error(QStringLiteral("Two lists cannot be compared"));
        if (op != QLatin1String("==") && op != QLatin1String("!="))
            type_error(QStringLiteral("A list of values can only follow == or !="));
        const Value value = print(value_node);
        bool has_blank = false;
        QList<Value> items;
        for (const ExprTreeNode &item_node : list.args) {
            if (item_node.kind == ExprTreeNode::LIST)
                type_error(QStringLiteral("A list cannot hold another list"));
            const Value item = print(item_node);
            if (item.type == ExprType::NONE)
                has_blank = true;
            else
                items << item;
        }
        bool as_text = false;
        for (const Value &item : items) {
            if (value.type == ExprType::ANY || item.type == ExprType::ANY)
                continue;
            if (item.type == ExprType::TEXT) {
                if (numeric(value.type) && number_from_text_literal(item))
                    continue;
                if (value.type == ExprType::DATETIME && item.literal)
                    continue;
                if (value.type != ExprType::TEXT)
                    as_text = true;
            } else if (value.type == ExprType::TEXT) {
                as_text = true;
            }
        }
        QStringList codes;
        for (const Value &item : items) {
            if (as_text)
                codes << text_code(item);
            else if (item.type == ExprType::TEXT && numeric(value.type))
                codes << number_from_text_literal(item)->code;
            else if (item.type == ExprType::TEXT && value.type == ExprType::DATETIME)
                codes << map1(QStringLiteral("_x_timestamp(a)"), item.code);
            else
                codes << item.code;
        }
        const QString test = QStringLiteral("_x_in(%1, [%2], %3)")
                                 .arg(as_text ? text_code(value) : value.code, codes.join(QStringLiteral(", ")),
                                      has_blank ? QStringLiteral("True") : QStringLiteral("False"));
        return op == QLatin1String("==") ? test : map1(QStringLiteral("not a"), test);
    }

    Value call(const ExprTreeNode &node)
    {
        if (!m_udfs.contains(node.text))
            throw UserError(QStringLiteral("The formula function %1() has no pandas equivalent that gives the engine's "
                                           "values, so this formula cannot be exported as pandas code.")
                                .arg(node.text));
        QStringList args;
        for (const ExprTreeNode &arg : node.args) {
            if (arg.kind == ExprTreeNode::LIST)
                type_error(QStringLiteral("A list of values can only follow == or !="));
            args << print(arg).code;
        }
        return {QStringLiteral("_x_udf(df, functions[%1], [%2])").arg(py_text(node.text), args.join(QStringLiteral(", "))),
                ExprType::ANY, std::nullopt};
    }

    const ExprSchema &m_schema;
    const QStringList &m_udfs;
};

} // namespace

PyExpr python_of_expression(const QString &text, ExprMode mode, const ExprSchema &schema, const QStringList &udf_names)
{
    const ExprTreeNode root = parse_expression_tree(text, mode);
    Printer printer(schema, udf_names);
    const Value value = printer.print(root);
    if (mode == ExprMode::FILTER && value.type != ExprType::BOOLEAN)
        throw ExprError(QStringLiteral("TypeError"), QStringLiteral("A filter must be a condition, such as col[A] > 1"));
    return {value.code, value.type};
}
