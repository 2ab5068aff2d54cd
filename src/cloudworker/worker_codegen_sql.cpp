/*
 * Rewrites one SELECT over the worksheet's table as SQLite text, or throws CodeRefusal with a
 * phrase saying which part of the statement stands in the way. The engine parses the statement
 * into a JSON tree, and Renderer walks that tree from the FROM clause through the select list to
 * the remaining clauses. Each expression comes back as SQL text together with its kind and whether
 * it holds an aggregate, and the callers accept or refuse it on those two facts. Names are looked
 * up in the input frame and in the aliases gathered from the select list, so the order in which
 * clauses are rendered matters. Node types, operators and constants that have no branch of their
 * own end in a refusal, so supporting more SQL means adding a branch.
 */
#include "worker_codegen_sql.h"

#include "worker_codegen_expr.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// What an expression gives, as far as the two engines must agree on it.
enum class Kind { Null, Int, Decimal, Float, Text, Bool, Date };

// Null counts as a number so that a bare NULL can stand in arithmetic, as in NULL + 1. Callers
// that must keep NULL out, such as sum, abs and the unary minus, test for Int and Float
// themselves.
bool numeric(Kind k)
{
    return k == Kind::Int || k == Kind::Decimal || k == Kind::Float || k == Kind::Null;
}

// The result of rendering one node. The text can be nested as it stands, because operators,
// comparisons and CASE bring their own parentheses: a + b under a product becomes ((a + b) * c),
// whatever SQLite's precedence is.
struct Rendered
{
    QString sql;
    Kind kind = Kind::Null;
    // True when an aggregate sits anywhere inside the text, not just at its top, so every branch
    // that combines operands must pass it upwards. The checks on WHERE, GROUP BY and nested
    // aggregates read it.
    bool aggregate = false;
};

// Being noreturn lets functions that return a value end in a call to it, as column() and
// constant() do. The phrase is a fragment such as "it joins tables", made to follow an
// introduction written elsewhere.
[[noreturn]] void refuse(const QString &what)
{
    throw CodeRefusal(what);
}

// Types without a case of their own become Int. A new DType that is not a whole number needs its
// own case here, or sums and comparisons will accept it as one.
Kind kind_of(DType type)
{
    switch (type) {
    case DType::Bool:
        return Kind::Bool;
    case DType::Float32:
    case DType::Float64:
        return Kind::Float;
    case DType::DateTime:
        return Kind::Date;
    case DType::Object:
        return Kind::Text;
    default:
        return Kind::Int;
    }
}

// Holds the state of one statement: aliases pile up and are not cleared, and a refusal thrown
// halfway can leave the _in_ flags set. Make a new one for each statement and drop it after a
// refusal.
class Renderer
{
public:
    Renderer(const QString &table, const DataFrame &input) : _table(table), _input(input) {}

    // Clauses are rendered in the order their names become known, not in the order they are
    // written, and are put together in SQL order at the end.
    QString statement(const QJsonObject &node)
    {
        if (node.value(QStringLiteral("type")).toString() != QLatin1String("SELECT_NODE"))
            refuse(QStringLiteral("it is not a single SELECT (UNION and the like)"));
        if (!node.value(QStringLiteral("cte_map")).toObject().value(QStringLiteral("map")).toArray().isEmpty())
            refuse(QStringLiteral("it has a WITH clause"));
        // A key may be absent or null here. QJsonValue tells the two apart, and isNull() is false
        // for an absent key, so both tests are needed.
        for (const char *key : {"sample", "qualify"}) {
            if (!node.value(QLatin1String(key)).isNull() && !node.value(QLatin1String(key)).isUndefined())
                refuse(QStringLiteral("it has %1").arg(QString::fromLatin1(key).toUpper()));
        }
        // Must come before any expression: it sets _alias, which names_table() uses to judge
        // qualified columns and a qualified star.
        from(node.value(QStringLiteral("from_table")).toObject());

        // The select list first: ORDER BY and GROUP BY may name its aliases.
        QStringList items;
        // Both can become true across the list. A constant counts as plain, so SELECT count(*), 1
        // without GROUP BY is refused just as count(*) beside a column is.
        bool aggregated = false;
        bool plain = false;
        for (const QJsonValue &value : node.value(QStringLiteral("select_list")).toArray()) {
            const QJsonObject item = value.toObject();
            if (item.value(QStringLiteral("class")).toString() == QLatin1String("STAR")) {
                star(item);
                // A qualified star is also written as a bare one. That is the same set of columns,
                // since from() admits a single table.
                items << QStringLiteral("*");
                plain = true;
                continue;
            }
            const Rendered r = expression(item);
            aggregated = aggregated || r.aggregate;
            plain = plain || !r.aggregate;
            // Aliases are stored in lower case for lookups that ignore case, with the kind of
            // their expression, so that ORDER BY n can be typed without rendering the expression
            // again. The SQL text keeps the alias as written.
            const QString alias = item.value(QStringLiteral("alias")).toString();
            if (!alias.isEmpty())
                _aliases.insert(alias.toLower(), r.kind);
            items << (alias.isEmpty() ? r.sql : r.sql + QStringLiteral(" AS ") + sql_identifier(alias));
        }

        QString out = QStringLiteral("SELECT ");
        bool distinct = false;
        QString order;
        QString limit;
        // Modifiers are collected into separate strings because their order in the tree need not
        // be the order SQL wants. ORDER BY is rendered here, before GROUP BY, which works because
        // the aliases are already known.
        for (const QJsonValue &value : node.value(QStringLiteral("modifiers")).toArray()) {
            const QJsonObject modifier = value.toObject();
            const QString type = modifier.value(QStringLiteral("type")).toString();
            if (type == QLatin1String("DISTINCT_MODIFIER")) {
                if (!modifier.value(QStringLiteral("distinct_on_targets")).toArray().isEmpty())
                    refuse(QStringLiteral("it has DISTINCT ON"));
                distinct = true;
            } else if (type == QLatin1String("ORDER_MODIFIER")) {
                order = order_by(modifier.value(QStringLiteral("orders")).toArray());
            } else if (type == QLatin1String("LIMIT_MODIFIER")) {
                // An OFFSET without a LIMIT is refused as well: whole_number() is then given
                // something that is no constant.
                limit = QStringLiteral(" LIMIT ") + whole_number(modifier.value(QStringLiteral("limit")), QStringLiteral("LIMIT"));
                if (const QJsonValue offset = modifier.value(QStringLiteral("offset")); offset.isObject())
                    limit += QStringLiteral(" OFFSET ") + whole_number(offset, QStringLiteral("OFFSET"));
            } else {
                refuse(QStringLiteral("it has %1").arg(type));
            }
        }
        if (distinct)
            out += QStringLiteral("DISTINCT ");
        out += items.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + _from;

        // By now the aliases are filled, but column() looks at them only while _in_order or
        // _in_group is set. So SELECT a * 2 AS n with WHERE n > 1 is refused when the sheet has no
        // column n, and HAVING follows the same rule.
        if (const QJsonValue where = node.value(QStringLiteral("where_clause")); where.isObject()) {
            const Rendered r = condition(where.toObject(), QStringLiteral("WHERE"));
            if (r.aggregate)
                refuse(QStringLiteral("its WHERE holds an aggregate"));
            out += QStringLiteral(" WHERE ") + r.sql;
        }
        const QJsonArray groups = node.value(QStringLiteral("group_expressions")).toArray();
        if (node.value(QStringLiteral("aggregate_handling")).toString() == QLatin1String("FORCE_AGGREGATES"))
            refuse(QStringLiteral("it has GROUP BY ALL"));
        // A plain GROUP BY a, b arrives as one set with two members, matching the two expressions.
        // ROLLUP (a, b) means three sets (a and b, a alone, none), so it fails the first test; a
        // single set that leaves out an expression fails the second.
        const QJsonArray sets = node.value(QStringLiteral("group_sets")).toArray();
        if (sets.size() > 1 || (sets.size() == 1 && sets.first().toArray().size() != groups.size()))
            refuse(QStringLiteral("it has GROUPING SETS, ROLLUP or CUBE"));
        if (!groups.isEmpty()) {
            QStringList keys;
            // Lets column() resolve aliases and makes aggregate() refuse. It must be cleared
            // before HAVING is rendered, where aggregates are allowed and aliases are not looked
            // up.
            _in_group = true;
            for (const QJsonValue &group : groups) {
                const Rendered r = expression(group.toObject());
                if (r.aggregate)
                    refuse(QStringLiteral("it groups by an aggregate"));
                keys << r.sql;
            }
            _in_group = false;
            out += QStringLiteral(" GROUP BY ") + keys.join(QStringLiteral(", "));
        } else if (aggregated && plain) {
            refuse(QStringLiteral("it mixes aggregates and columns without GROUP BY"));
        }
        if (const QJsonValue having = node.value(QStringLiteral("having")); having.isObject())
            out += QStringLiteral(" HAVING ") + condition(having.toObject(), QStringLiteral("HAVING")).sql;
        // The engine gives groups and distinct rows in no set order: only an order makes them
        // the same rows in the same places.
        if ((!groups.isEmpty() || distinct) && order.isEmpty())
            refuse(QStringLiteral("its %1 has no ORDER BY, and the engine gives its rows in no set order")
                       .arg(distinct ? QStringLiteral("DISTINCT") : QStringLiteral("GROUP BY")));
        // ORDER BY has to stand before LIMIT here, whichever modifier came first in the tree.
        return out + order + limit;
    }

private:
    // Accepts one plain table and nothing else; a SELECT with no FROM at all fails the BASE_TABLE
    // test too. The comparison ignores case, but the SQL is written with the name given to the
    // constructor, not with the statement's spelling.
    void from(const QJsonObject &table)
    {
        const QString type = table.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("JOIN"))
            refuse(QStringLiteral("it joins tables"));
        if (type != QLatin1String("BASE_TABLE") || !table.value(QStringLiteral("schema_name")).toString().isEmpty()
            || !table.value(QStringLiteral("catalog_name")).toString().isEmpty()
            || table.value(QStringLiteral("table_name")).toString().compare(_table, Qt::CaseInsensitive) != 0)
            refuse(QStringLiteral("it reads from something other than the worksheet's table %1").arg(_table));
        // These keys must be present and null: an absent sample or at_clause also leads to the
        // refusal, because isNull() is false for an undefined value.
        if (!table.value(QStringLiteral("sample")).isNull() || !table.value(QStringLiteral("column_name_alias")).toArray().isEmpty()
            || !table.value(QStringLiteral("at_clause")).isNull())
            refuse(QStringLiteral("it samples or renames the table's columns"));
        _alias = table.value(QStringLiteral("alias")).toString();
        _from = sql_identifier(_table) + (_alias.isEmpty() ? QString() : QStringLiteral(" AS ") + sql_identifier(_alias));
    }

    // Once the table has an alias, only the alias counts. After FROM sales AS s, the column
    // s.price is accepted and sales.price is refused.
    bool names_table(const QString &name) const
    {
        return name.compare(_alias.isEmpty() ? _table : _alias, Qt::CaseInsensitive) == 0;
    }

    void star(const QJsonObject &item)
    {
        const QString relation = item.value(QStringLiteral("relation_name")).toString();
        if (!relation.isEmpty() && !names_table(relation))
            refuse(QStringLiteral("its * names another table"));
        for (const char *key : {"exclude_list", "replace_list", "qualified_exclude_list", "rename_list"}) {
            if (!item.value(QLatin1String(key)).toArray().isEmpty())
                refuse(QStringLiteral("its * has EXCLUDE, REPLACE or RENAME"));
        }
        if (item.value(QStringLiteral("columns")).toBool() || !item.value(QStringLiteral("expr")).isNull())
            refuse(QStringLiteral("it uses COLUMNS()"));
    }

    // Reads LIMIT, OFFSET and ORDER BY positions, which must be literals. LIMIT 5 + 5 is refused
    // because its node is a function and not a constant, even though its value is whole.
    QString whole_number(const QJsonValue &value, const QString &clause)
    {
        const QJsonObject node = value.toObject();
        const QJsonObject constant = node.value(QStringLiteral("value")).toObject();
        const QString id = constant.value(QStringLiteral("type")).toObject().value(QStringLiteral("id")).toString();
        if (node.value(QStringLiteral("class")).toString() != QLatin1String("CONSTANT") || constant.value(QStringLiteral("is_null")).toBool()
            || !(id == QLatin1String("INTEGER") || id == QLatin1String("BIGINT")))
            refuse(QStringLiteral("its %1 is no whole number").arg(clause));
        return QString::number(constant.value(QStringLiteral("value")).toInteger());
    }

    // Runs after the select list has filled _aliases. The flag is set only for the length of the
    // loop, so that later clauses do not see the aliases by mistake.
    QString order_by(const QJsonArray &orders)
    {
        QStringList items;
        _in_order = true;
        for (const QJsonValue &value : orders) {
            const QJsonObject order = value.toObject();
            const QJsonObject expr = order.value(QStringLiteral("expression")).toObject();
            QString sql;
            // A constant here is a position in the select list: ORDER BY 2 becomes "2 ASC NULLS
            // LAST". Other constants, such as a text or 1.5, are refused by whole_number().
            if (expr.value(QStringLiteral("class")).toString() == QLatin1String("CONSTANT")) {
                sql = whole_number(expr, QStringLiteral("ORDER BY position"));
            } else {
                const Rendered r = expression(expr);
                sql = r.sql;
            }
            const QString direction = order.value(QStringLiteral("type")).toString();
            // Any direction other than DESCENDING, including none given, is written as ASC. The
            // place of missing values is spelled out every time because SQLite by default treats
            // NULL as the smallest value and would put it first in an ascending order.
            sql += direction == QLatin1String("DESCENDING") ? QStringLiteral(" DESC") : QStringLiteral(" ASC");
            // The engine puts missing values last either way unless told otherwise.
            sql += order.value(QStringLiteral("null_order")).toString().startsWith(QLatin1String("NULLS FIRST"))
                       ? QStringLiteral(" NULLS FIRST")
                       : QStringLiteral(" NULLS LAST");
            items << sql;
        }
        _in_order = false;
        return QStringLiteral(" ORDER BY ") + items.join(QStringLiteral(", "));
    }

    // SQLite takes any number as a truth value, so this check is what keeps WHERE 5 or a AND 1
    // from passing. A bare NULL is let through. The clause name serves only the message.
    Rendered condition(const QJsonObject &node, const QString &clause)
    {
        const Rendered r = expression(node);
        if (r.kind != Kind::Bool && r.kind != Kind::Null)
            refuse(QStringLiteral("its %1 is no condition").arg(clause));
        return r;
    }

    // Names a node for a refusal, in the words a user would have typed where the tree holds an
    // operator's internal name. It is for messages only: LIKE has a spelling here but is still
    // refused by function().
    static QString what(const QJsonObject &node)
    {
        static const QHash<QString, QString> spelled{{QStringLiteral("~~"), QStringLiteral("LIKE")},
                                                     {QStringLiteral("!~~"), QStringLiteral("NOT LIKE")},
                                                     {QStringLiteral("~~*"), QStringLiteral("ILIKE")},
                                                     {QStringLiteral("!~~*"), QStringLiteral("NOT ILIKE")},
                                                     {QStringLiteral("~~~"), QStringLiteral("GLOB")}};
        const QString name = spelled.value(node.value(QStringLiteral("function_name")).toString(),
                                           node.value(QStringLiteral("function_name")).toString());
        if (!name.isEmpty())
            return node.value(QStringLiteral("is_operator")).toBool() ? QStringLiteral("the operator %1").arg(name)
                                                                      : QStringLiteral("the function %1()").arg(name);
        return node.value(QStringLiteral("type")).toString();
    }

    // Two kinds the engines compare alike: numbers with numbers, texts with texts, and so on.
    static bool comparable(Kind a, Kind b)
    {
        // NULL goes with everything. Otherwise a kind must meet its like, with Int, Decimal and
        // Float taken as one family: a Bool column can be compared with TRUE but not with 1, and a
        // Date not with a Text.
        if (a == Kind::Null || b == Kind::Null)
            return true;
        if (numeric(a) && numeric(b))
            return true;
        return a == b;
    }

    // Finds a name among the frame's columns first and among the aliases second, ignoring case
    // both times. The name may be qualified by the table, but no further.
    Rendered column(const QJsonObject &node)
    {
        const QJsonArray names = node.value(QStringLiteral("column_names")).toArray();
        if (names.size() == 2 && !names_table(names[0].toString()))
            refuse(QStringLiteral("the column %1.%2 names another table").arg(names[0].toString(), names[1].toString()));
        if (names.isEmpty() || names.size() > 2)
            refuse(QStringLiteral("the column reference %1").arg(QJsonDocument(names).toJson(QJsonDocument::Compact)));
        const QString name = names.last().toString();
        // The scan goes on after the first match in order to find a second. Columns "Name" and
        // "name" in one sheet make either spelling ambiguous here, so the reference is refused
        // rather than given to the first.
        int found = -1;
        for (int c = 0; c < _input.column_count(); ++c) {
            if (_input.column(c).name().compare(name, Qt::CaseInsensitive) != 0)
                continue;
            if (found >= 0)
                refuse(QStringLiteral("the column %1 is named by more than one column").arg(name));
            found = c;
        }
        if (found >= 0) {
            // With a column price and SELECT price * 2 AS price, ORDER BY price could mean either
            // one, so it is refused instead of relying on both engines to choose alike. The test
            // looks at names only, so SELECT price AS price is refused too. A qualified name
            // cannot mean an alias and passes.
            if (names.size() == 1 && _aliases.contains(name.toLower()) && (_in_order || _in_group))
                refuse(QStringLiteral("%1 names both a column and a result").arg(name));
            // The frame's own spelling goes into the SQL, whatever case the statement used.
            const QString column = _input.column(found).name();
            const QString qualified = names.size() == 2 ? sql_identifier(names[0].toString()) + QLatin1Char('.') : QString();
            return {qualified + sql_identifier(column), kind_of(_input.column(found).dtype()), false};
        }
        if (names.size() == 1 && (_in_order || _in_group) && _aliases.contains(name.toLower()))
            return {sql_identifier(name), _aliases.value(name.toLower()), false};
        refuse(QStringLiteral("the column %1 is not in the worksheet").arg(name));
    }

    Rendered constant(const QJsonObject &node)
    {
        const QJsonObject value = node.value(QStringLiteral("value")).toObject();
        const QString id = value.value(QStringLiteral("type")).toObject().value(QStringLiteral("id")).toString();
        // Tested before the type, so a NULL of any type gives the same text and the neutral kind.
        if (value.value(QStringLiteral("is_null")).toBool())
            return {QStringLiteral("NULL"), Kind::Null, false};
        const QJsonValue v = value.value(QStringLiteral("value"));
        // toInteger() keeps 64-bit values exact, where going through a double would lose digits
        // above 2^53. Integer types outside this list are refused at the end.
        if (id == QLatin1String("INTEGER") || id == QLatin1String("BIGINT") || id == QLatin1String("SMALLINT")
            || id == QLatin1String("TINYINT"))
            return {QString::number(v.toInteger()), Kind::Int, false};
        if (id == QLatin1String("DOUBLE") || id == QLatin1String("FLOAT")) {
            // With a point or an exponent, so that SQLite reads a real number, as the engine does.
            QString number = QString::number(v.toDouble(), 'g', 17);
            if (!number.contains(QLatin1Char('.')) && !number.contains(QLatin1Char('e')))
                number += QStringLiteral(".0");
            return {number, Kind::Float, false};
        }
        if (id == QLatin1String("DECIMAL")) {
            const int scale = value.value(QStringLiteral("type")).toObject().value(QStringLiteral("type_info")).toObject()
                                  .value(QStringLiteral("scale")).toInt();
            // The tree holds a decimal as a whole number plus a scale. For -5 with scale 2, "5" is
            // padded to "005", the point goes in at index 1 to give "0.05", and the sign is put
            // back last. Padding to scale + 1 digits guarantees a digit before the point.
            QString digits = QString::number(std::abs(v.toInteger())).rightJustified(scale + 1, QLatin1Char('0'));
            if (scale > 0)
                digits.insert(digits.size() - scale, QLatin1Char('.'));
            return {(v.toInteger() < 0 ? QStringLiteral("-") : QString()) + digits, Kind::Decimal, false};
        }
        if (id == QLatin1String("VARCHAR"))
            return {sql_literal(v.toString()), Kind::Text, false};
        refuse(QStringLiteral("the constant of type %1").arg(id));
    }

    // Two casts are supported: the boolean literals and a number to DOUBLE. The rest, TRY_CAST to
    // DOUBLE included, fall through to the refusal.
    Rendered cast(const QJsonObject &node)
    {
        const QString to = node.value(QStringLiteral("cast_type")).toObject().value(QStringLiteral("id")).toString();
        const QJsonObject child = node.value(QStringLiteral("child")).toObject();
        // TRUE and FALSE come as casts of the texts 't' and 'f'.
        if (to == QLatin1String("BOOLEAN") && child.value(QStringLiteral("class")).toString() == QLatin1String("CONSTANT")) {
            // SQLite has no boolean type of its own, so the literals become 1 and 0 while the kind
            // stays Bool. That kind is what lets condition() accept them where it refuses a plain
            // 1.
            const QString text = child.value(QStringLiteral("value")).toObject().value(QStringLiteral("value")).toString();
            if (text == QLatin1String("t") || text == QLatin1String("f"))
                return {text == QLatin1String("t") ? QStringLiteral("1") : QStringLiteral("0"), Kind::Bool, false};
        }
        if (to == QLatin1String("DOUBLE") && !node.value(QStringLiteral("try_cast")).toBool()) {
            const Rendered r = expression(child);
            // A text is not cast, only numbers and NULL. This is also the way round the refusal of
            // decimals in arithmetic: 1.5::DOUBLE becomes CAST(1.5 AS REAL) and counts as Float.
            if (numeric(r.kind))
                return {QStringLiteral("CAST(%1 AS REAL)").arg(r.sql), Kind::Float, r.aggregate};
        }
        refuse(QStringLiteral("the cast to %1").arg(to));
    }

    // Handles aggregates, operators and ordinary functions, which share one node shape. The
    // arguments are rendered first and their kinds then decide whether the call can be written.
    Rendered function(const QJsonObject &node)
    {
        const QString name = node.value(QStringLiteral("function_name")).toString().toLower();
        const QJsonArray children = node.value(QStringLiteral("children")).toArray();
        if (node.value(QStringLiteral("distinct")).toBool() || !node.value(QStringLiteral("filter")).isNull()
            || !node.value(QStringLiteral("order_bys")).toObject().value(QStringLiteral("orders")).toArray().isEmpty()
            || !node.value(QStringLiteral("schema")).toString().isEmpty())
            refuse(QStringLiteral("%1 with DISTINCT, FILTER or ORDER BY").arg(what(node)));
        // Returns before the nesting flag is looked at. A count(*) inside sum() is caught later,
        // when sum() finds that its argument holds an aggregate.
        if (name == QLatin1String("count_star") && children.isEmpty())
            return aggregate(QStringLiteral("count(*)"), Kind::Int);
        QList<Rendered> args;
        const bool is_aggregate = name == QLatin1String("count") || name == QLatin1String("sum") || name == QLatin1String("min")
                                  || name == QLatin1String("max") || name == QLatin1String("avg") || name == QLatin1String("mean");
        if (is_aggregate) {
            if (_in_aggregate)
                refuse(QStringLiteral("an aggregate inside another"));
            // Must be set before the arguments are rendered, since it is the recursive call that
            // finds the inner aggregate.
            _in_aggregate = true;
        }
        for (const QJsonValue &child : children)
            args << expression(child.toObject());
        // Only the aggregate that set the flag clears it. In sum(abs(x)) the inner abs leaves it
        // set; in sum(a) + sum(b) the first sum clears it, so the second is not taken for a nested
        // one.
        _in_aggregate = _in_aggregate && !is_aggregate;
        bool any_aggregate = false;
        for (const Rendered &a : args)
            any_aggregate = any_aggregate || a.aggregate;
        const auto refuse_kinds = [&node] { refuse(QStringLiteral("%1 on these values").arg(what(node))); };
        if (is_aggregate) {
            if (args.size() != 1 || any_aggregate)
                refuse(QStringLiteral("%1 with these arguments").arg(what(node)));
            const Kind k = args[0].kind;
            if (name == QLatin1String("count"))
                return aggregate(QStringLiteral("count(%1)").arg(args[0].sql), Kind::Int);
            // Smallest and largest keep the kind of their argument, whatever it is, so the result
            // can still be compared as a Date or a Text.
            if (name == QLatin1String("min") || name == QLatin1String("max"))
                return aggregate(QStringLiteral("%1(%2)").arg(name, args[0].sql), k);
            // Sum and average take Int and Float only. Decimal, Bool and a bare NULL are refused
            // along with texts.
            if (k != Kind::Int && k != Kind::Float)
                refuse_kinds();
            if (name == QLatin1String("sum"))
                return aggregate(QStringLiteral("sum(%1)").arg(args[0].sql), k);
            return aggregate(QStringLiteral("avg(%1)").arg(args[0].sql), Kind::Float);
        }
        // Taken again without lower-casing, as operators are matched by their exact symbol.
        const QString op = node.value(QStringLiteral("function_name")).toString();
        if (node.value(QStringLiteral("is_operator")).toBool()) {
            if (args.size() == 1 && op == QLatin1String("-")) {
                if (args[0].kind != Kind::Int && args[0].kind != Kind::Float)
                    refuse_kinds();
                return {QStringLiteral("(-%1)").arg(args[0].sql), args[0].kind, any_aggregate};
            }
            if (args.size() != 2)
                refuse(QStringLiteral("%1 with these arguments").arg(what(node)));
            const Kind a = args[0].kind;
            const Kind b = args[1].kind;
            if (op == QLatin1String("||")) {
                if ((a != Kind::Text && a != Kind::Null) || (b != Kind::Text && b != Kind::Null))
                    refuse_kinds();
                return {QStringLiteral("(%1 || %2)").arg(args[0].sql, args[1].sql), Kind::Text, any_aggregate};
            }
            // A closed list: other operators, among them LIKE and its relatives, stop here and are
            // named by what().
            if (op != QLatin1String("+") && op != QLatin1String("-") && op != QLatin1String("*") && op != QLatin1String("/"))
                refuse(what(node));
            if (!numeric(a) || !numeric(b))
                refuse_kinds();
            // The engine divides as floating point does (1/0 is infinite); SQLite gives NULL.
            if (op == QLatin1String("/"))
                return {QStringLiteral("zlv_div(%1, %2)").arg(args[0].sql, args[1].sql), Kind::Float, any_aggregate};
            // A decimal constant is exact in the engine's arithmetic, not in SQLite's.
            if ((a == Kind::Decimal || b == Kind::Decimal) && a != Kind::Float && b != Kind::Float)
                refuse(QStringLiteral("the decimal number in %1 (write it as a DOUBLE, 1.5::DOUBLE)").arg(what(node)));
            // Float wins over the rest, and NULL takes the kind of the other side: Int + Float is
            // Float, NULL + Int is Int, NULL + NULL stays Null. Decimals get this far only beside
            // a Float, so price * 1.5 passes for a Float column and is refused for an Int one.
            const Kind k = a == Kind::Float || b == Kind::Float ? Kind::Float : a == Kind::Null ? b : a;
            return {QStringLiteral("(%1 %2 %3)").arg(args[0].sql, op, args[1].sql), k, any_aggregate};
        }
        if ((name == QLatin1String("upper") || name == QLatin1String("lower")) && args.size() == 1) {
            if (args[0].kind != Kind::Text && args[0].kind != Kind::Null)
                refuse_kinds();
            // SQLite's own upper and lower change ASCII letters only, so writing the plain names
            // here would change the results for a text like "é".
            return {QStringLiteral("zlv_%1(%2)").arg(name, args[0].sql), Kind::Text, any_aggregate};
        }
        if (name == QLatin1String("abs") && args.size() == 1) {
            if (args[0].kind != Kind::Int && args[0].kind != Kind::Float)
                refuse_kinds();
            return {QStringLiteral("abs(%1)").arg(args[0].sql), args[0].kind, any_aggregate};
        }
        if (name == QLatin1String("coalesce"))
            return coalesce(args, node);
        refuse(what(node));
    }

    // Reached from both a function node and an operator node, so a change to its rules belongs
    // here and not in the callers.
    Rendered coalesce(const QList<Rendered> &args, const QJsonObject &node)
    {
        if (args.size() < 2)
            refuse(QStringLiteral("%1 with these arguments").arg(what(node)));
        Kind k = Kind::Null;
        bool any_aggregate = false;
        QStringList sqls;
        for (const Rendered &a : args) {
            // Starting from Null, the kind is narrowed one argument at a time: an Int and then a
            // Float give Float, while an Int and then a Text are refused.
            k = common(k, a.kind, node);
            any_aggregate = any_aggregate || a.aggregate;
            sqls << a.sql;
        }
        return {QStringLiteral("coalesce(%1)").arg(sqls.join(QStringLiteral(", "))), k, any_aggregate};
    }

    // The kind of a value that is either `a` or `b`, as the engine would give it.
    static Kind common(Kind a, Kind b, const QJsonObject &node)
    {
        if (a == Kind::Null)
            return b;
        if (b == Kind::Null || a == b)
            return a;
        if ((a == Kind::Int && b == Kind::Float) || (a == Kind::Float && b == Kind::Int))
            return Kind::Float;
        refuse(QStringLiteral("%1 with values of different types").arg(what(node)));
    }

    // Aggregate calls get their flag here, which makes this the place that keeps them out of GROUP
    // BY.
    Rendered aggregate(const QString &sql, Kind kind)
    {
        if (_in_group)
            refuse(QStringLiteral("it groups by an aggregate"));
        return {sql, kind, true};
    }

    // The recursive centre of the class: it picks the renderer by the node's class, and within a
    // class by its type. Children are rendered before their parent is judged, so the refusal a
    // user sees is often that of the innermost part.
    Rendered expression(const QJsonObject &node)
    {
        const QString kind = node.value(QStringLiteral("class")).toString();
        const QString type = node.value(QStringLiteral("type")).toString();
        if (kind == QLatin1String("COLUMN_REF"))
            return column(node);
        if (kind == QLatin1String("CONSTANT"))
            return constant(node);
        if (kind == QLatin1String("CAST"))
            return cast(node);
        if (kind == QLatin1String("FUNCTION") || kind == QLatin1String("AGGREGATE"))
            return function(node);
        if (kind == QLatin1String("WINDOW"))
            refuse(QStringLiteral("the window function %1()").arg(node.value(QStringLiteral("function_name")).toString()));
        if (kind == QLatin1String("SUBQUERY"))
            refuse(QStringLiteral("a subquery"));
        if (kind == QLatin1String("COMPARISON")) {
            static const QHash<QString, QString> ops{{QStringLiteral("COMPARE_EQUAL"), QStringLiteral("=")},
                                                     {QStringLiteral("COMPARE_NOTEQUAL"), QStringLiteral("<>")},
                                                     {QStringLiteral("COMPARE_LESSTHAN"), QStringLiteral("<")},
                                                     {QStringLiteral("COMPARE_GREATERTHAN"), QStringLiteral(">")},
                                                     {QStringLiteral("COMPARE_LESSTHANOREQUALTO"), QStringLiteral("<=")},
                                                     {QStringLiteral("COMPARE_GREATERTHANOREQUALTO"), QStringLiteral(">=")}};
            // Comparisons without an entry in the table, such as IS DISTINCT FROM, are refused
            // here before their operands are rendered.
            if (!ops.contains(type))
                refuse(QStringLiteral("the comparison %1").arg(type));
            const Rendered l = expression(node.value(QStringLiteral("left")).toObject());
            const Rendered r = expression(node.value(QStringLiteral("right")).toObject());
            if (!comparable(l.kind, r.kind))
                refuse(QStringLiteral("a comparison of values of different types"));
            return {QStringLiteral("(%1 %2 %3)").arg(l.sql, ops.value(type), r.sql), Kind::Bool, l.aggregate || r.aggregate};
        }
        if (kind == QLatin1String("CONJUNCTION")) {
            QStringList parts;
            bool any_aggregate = false;
            // A node may hold more than two children, as in a AND b AND c. Each must be a
            // condition by itself, and the parentheses around the whole keep an OR inside an AND
            // from being regrouped.
            for (const QJsonValue &child : node.value(QStringLiteral("children")).toArray()) {
                const Rendered r = condition(child.toObject(), type == QLatin1String("CONJUNCTION_OR") ? QStringLiteral("OR") : QStringLiteral("AND"));
                parts << r.sql;
                any_aggregate = any_aggregate || r.aggregate;
            }
            return {QLatin1Char('(') + parts.join(type == QLatin1String("CONJUNCTION_OR") ? QStringLiteral(" OR ") : QStringLiteral(" AND "))
                        + QLatin1Char(')'),
                    Kind::Bool, any_aggregate};
        }
        if (kind == QLatin1String("OPERATOR")) {
            const QJsonArray children = node.value(QStringLiteral("children")).toArray();
            QList<Rendered> args;
            bool any_aggregate = false;
            for (const QJsonValue &child : children) {
                args << expression(child.toObject());
                any_aggregate = any_aggregate || args.last().aggregate;
            }
            if (type == QLatin1String("OPERATOR_NOT") && args.size() == 1) {
                if (args[0].kind != Kind::Bool && args[0].kind != Kind::Null)
                    refuse(QStringLiteral("NOT of a value that is no condition"));
                return {QStringLiteral("(NOT %1)").arg(args[0].sql), Kind::Bool, any_aggregate};
            }
            if ((type == QLatin1String("OPERATOR_IS_NULL") || type == QLatin1String("OPERATOR_IS_NOT_NULL")) && args.size() == 1)
                return {QStringLiteral("(%1 %2)").arg(args[0].sql, type == QLatin1String("OPERATOR_IS_NULL") ? QStringLiteral("IS NULL")
                                                                                                        : QStringLiteral("IS NOT NULL")),
                        Kind::Bool, any_aggregate};
            // The first child is the value looked for and the others are the list, hence the
            // demand for more than one. Items are compared with that value and not with each
            // other.
            if ((type == QLatin1String("COMPARE_IN") || type == QLatin1String("COMPARE_NOT_IN")) && args.size() > 1) {
                QStringList items;
                for (qsizetype i = 1; i < args.size(); ++i) {
                    if (!comparable(args[0].kind, args[i].kind))
                        refuse(QStringLiteral("IN with values of different types"));
                    items << args[i].sql;
                }
                return {QStringLiteral("(%1 %2 (%3))").arg(args[0].sql, type == QLatin1String("COMPARE_IN") ? QStringLiteral("IN") : QStringLiteral("NOT IN"),
                                                         items.join(QStringLiteral(", "))),
                        Kind::Bool, any_aggregate};
            }
            if (type == QLatin1String("OPERATOR_COALESCE"))
                return coalesce(args, node);
            refuse(QStringLiteral("the operator %1").arg(type));
        }
        if (kind == QLatin1String("BETWEEN")) {
            const Rendered x = expression(node.value(QStringLiteral("input")).toObject());
            const Rendered lo = expression(node.value(QStringLiteral("lower")).toObject());
            const Rendered hi = expression(node.value(QStringLiteral("upper")).toObject());
            // Each bound is checked against the input only, so whole-number bounds around a Float
            // column pass.
            if (!comparable(x.kind, lo.kind) || !comparable(x.kind, hi.kind))
                refuse(QStringLiteral("BETWEEN with values of different types"));
            return {QStringLiteral("(%1 BETWEEN %2 AND %3)").arg(x.sql, lo.sql, hi.sql), Kind::Bool,
                    x.aggregate || lo.aggregate || hi.aggregate};
        }
        if (kind == QLatin1String("CASE")) {
            QString sql = QStringLiteral("(CASE");
            // WHEN conditions do not affect the kind, only the THEN and ELSE values do. Without an
            // ELSE the kind is left as it is, since the missing branch yields NULL, which fits any
            // kind.
            Kind k = Kind::Null;
            bool any_aggregate = false;
            for (const QJsonValue &value : node.value(QStringLiteral("case_checks")).toArray()) {
                const QJsonObject check = value.toObject();
                const Rendered when = condition(check.value(QStringLiteral("when_expr")).toObject(), QStringLiteral("WHEN"));
                const Rendered then = expression(check.value(QStringLiteral("then_expr")).toObject());
                k = common(k, then.kind, node);
                any_aggregate = any_aggregate || when.aggregate || then.aggregate;
                sql += QStringLiteral(" WHEN %1 THEN %2").arg(when.sql, then.sql);
            }
            if (const QJsonValue otherwise = node.value(QStringLiteral("else_expr")); otherwise.isObject()) {
                const Rendered r = expression(otherwise.toObject());
                k = common(k, r.kind, node);
                any_aggregate = any_aggregate || r.aggregate;
                sql += QStringLiteral(" ELSE ") + r.sql;
            }
            return {sql + QStringLiteral(" END)"), k, any_aggregate};
        }
        if (kind == QLatin1String("STAR"))
            refuse(QStringLiteral("* inside an expression"));
        // The last resort for node classes without a branch; it names the type, or the class when
        // the node has no type.
        refuse(type.isEmpty() ? kind : type);
    }

    QString _table;
    // Held by reference and not copied, so the frame must outlive the Renderer.
    const DataFrame &_input;
    QString _alias;
    QString _from;
    QHash<QString, Kind> _aliases;
    bool _in_order = false;
    bool _in_group = false;
    bool _in_aggregate = false;
};

} // namespace

// Entry point. It throws CodeRefusal instead of returning an empty text, so a returned string is a
// complete statement. The frame is used for its column names and types; its rows are not read.
QString sqlite_of_statement(const QString &sql, const QString &table, const DataFrame &input)
{
    // The statement travels as a bound value, so quotes inside it need no escaping. It is only
    // turned into a tree here and is not run against the frame.
    const DataFrame::Ptr parsed = run_sql({}, QStringLiteral("SELECT json_serialize_sql(?::VARCHAR) AS tree"), {sql});
    if (!parsed || parsed->row_count() != 1)
        refuse(QStringLiteral("the statement cannot be read"));
    // Text that is not valid JSON gives an empty object with no error flag; it is then refused
    // further down for holding 0 statements.
    const QJsonObject tree = QJsonDocument::fromJson(parsed->cell(0, 0).toString().toUtf8()).object();
    if (tree.value(QStringLiteral("error")).toBool())
        refuse(QStringLiteral("the statement cannot be read: %1").arg(tree.value(QStringLiteral("error_message")).toString()));
    const QJsonArray statements = tree.value(QStringLiteral("statements")).toArray();
    if (statements.size() != 1)
        refuse(QStringLiteral("it holds %1 statements, not one").arg(statements.size()));
    // The frame outlives this temporary Renderer, which lasts just for this call, so no state
    // carries over to the next statement.
    return Renderer(table, input).statement(statements.first().toObject().value(QStringLiteral("node")).toObject());
}
