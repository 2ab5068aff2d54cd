// Filtering frames in memory: the common WHERE forms (a column against a literal, AND, OR, NOT,
// COALESCE, missing tests, IN lists) are read off the frame's columns on every engine thread.
// Anything else, and anything whose result could differ from DuckDB's, is left to DuckDB.

#include "dataframe.h"
#include "dataframe_p.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

using zlv_detail::ColumnData;

namespace {

// Three-valued truth, ordered so that AND is min, OR is max and NOT is TRUE_ - x.
constexpr quint8 FALSE_ = 0, NULL_ = 1, TRUE_ = 2;
// Rows evaluated in one go. The stack arrays in the comparison functions have this size too, so no
// call may pass a larger n.
constexpr qsizetype BLOCK = 2048;

// ---------------------------------------------------------------------------------------------
// Tokens

struct Token
{
    // WORD is a bare name or keyword, QUOTED a name in double quotes, STRING a text in single
    // quotes. Keeping them apart lets a quoted "and" be a column name.
    enum Kind { WORD, QUOTED, STRING, NUMBER, OP, END } kind = END;
    QString text;
};

// ASCII letters and the underscore only. A bare name with any other letter makes tokenize give up,
// while a quoted one may hold it.
bool is_word_start(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
           || c == QLatin1Char('_');
}

bool is_digit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Splits the SQL into tokens; false on anything outside the understood forms.
bool tokenize(const QString &sql, std::vector<Token> &out)
{
    const qsizetype n = sql.size();
    qsizetype i = 0;
    // Starts with `i` on the opening quote and leaves it after the closing one. A doubled quote
    // stands for one, so 'it''s' gives it's. A missing closing quote or a zero character fails.
    auto quoted = [&](QChar q, Token::Kind kind) {
        QString text;
        for (++i; i < n; ++i) {
            if (sql[i] == q) {
                if (i + 1 < n && sql[i + 1] == q) {
                    text += q;
                    ++i;
                    continue;
                }
                ++i;
                out.push_back({kind, text});
                return true;
            }
            if (sql[i] == QChar(0))
                return false;
            text += sql[i];
        }
        return false;
    };
    while (i < n) {
        const QChar c = sql[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            ++i;
        } else if (is_word_start(c)) {
            const qsizetype start = i;
            while (i < n && (is_word_start(sql[i]) || is_digit(sql[i])))
                ++i;
            out.push_back({Token::WORD, sql.mid(start, i - start)});
        } else if (is_digit(c)) {
            // Takes digits, an optional fraction and an optional exponent, so "5." passes and ".5"
            // does not. A sign is a token of its own, joined to the number in parse_primary.
            const qsizetype start = i;
            while (i < n && is_digit(sql[i]))
                ++i;
            if (i < n && sql[i] == QLatin1Char('.')) {
                ++i;
                while (i < n && is_digit(sql[i]))
                    ++i;
            }
            if (i < n && (sql[i] == QLatin1Char('e') || sql[i] == QLatin1Char('E'))) {
                ++i;
                if (i < n && (sql[i] == QLatin1Char('+') || sql[i] == QLatin1Char('-')))
                    ++i;
                // An exponent needs a digit: "1e" and "1e+" are refused.
                if (i >= n || !is_digit(sql[i]))
                    return false;
                while (i < n && is_digit(sql[i]))
                    ++i;
            }
            // Refuses "12abc" and "1.2.3" as a whole, where they would otherwise fall apart into
            // several tokens.
            if (i < n && (is_word_start(sql[i]) || sql[i] == QLatin1Char('.')))
                return false;
            out.push_back({Token::NUMBER, sql.mid(start, i - start)});
        } else if (c == QLatin1Char('"')) {
            if (!quoted(c, Token::QUOTED))
                return false;
        } else if (c == QLatin1Char('\'')) {
            if (!quoted(c, Token::STRING))
                return false;
        } else {
            // Two-character operators come first, or "<=" would be read as "<" and "=". A "--"
            // comes out as two minus tokens, which the parser accepts nowhere, so SQL with such a
            // comment is turned down.
            static const char *const ops[] = {"<>", "!=", "<=", ">=", "==", "::", "(", ")", ",", "=", "<", ">", "-"};
            bool found = false;
            for (const char *op : ops) {
                const QLatin1StringView v(op);
                if (QStringView(sql).mid(i, v.size()) == v) {
                    out.push_back({Token::OP, QString(v)});
                    i += v.size();
                    found = true;
                    break;
                }
            }
            if (!found)
                return false;
        }
    }
    // The closing END is what Parser::peek falls back on, so the list is never empty.
    out.push_back({Token::END, {}});
    return true;
}

// ---------------------------------------------------------------------------------------------
// The condition tree

enum class Op { EQ, NE, LT, LE, GT, GE };

// NONE is SQL's NULL. DECIMAL (1.5) is kept apart from DOUBLE (1.5e0) because float32 and integer
// columns accept just the latter in `comparison`.
struct Literal
{
    enum Kind { NONE, BOOLEAN, INTEGER, DOUBLE, DECIMAL, TEXT, TIMESTAMP } kind = NONE;
    qint64 i = 0; // INTEGER, TIMESTAMP (microseconds), BOOLEAN (0/1)
    double d = 0; // DOUBLE, DECIMAL (its value as a double, exact to DuckDB's cast)
    QByteArray text;
};

// AND and OR hold one or more kids, NOT and COALESCE exactly one, the other kinds none. `slot` is
// filled in by number_slots once the tree is complete, and evaluation depends on it.
struct Node
{
    enum Kind { AND, OR, NOT, COALESCE, CONSTANT, COMPARE, MISSING, NAN_TEST, BOOL_COLUMN } kind = CONSTANT;
    std::vector<std::unique_ptr<Node>> kids;
    quint8 value = FALSE_; // CONSTANT, COALESCE's default
    int column = -1;
    Op op = Op::EQ;
    // COMPARE: how the cells meet the literal.
    enum Mode { INT_EXACT, AS_DOUBLE, AS_TEXT, AS_BOOL } mode = INT_EXACT;
    qint64 int_value = 0;
    double double_value = 0;
    QByteArray text;
    int slot = 0; // this node's scratch block
};

using NodePtr = std::unique_ptr<Node>;

// What a piece of the condition stands for: a column, a literal or a condition.
struct Value
{
    // A term stays undecided until its place is known: a boolean column may be a condition by
    // itself or one side of a comparison. to_condition settles the first case.
    enum Kind { COLUMN, LITERAL, CONDITION } kind = LITERAL;
    int column = -1;
    Literal literal;
    NodePtr condition;
};

// Changes A to Z alone, so names that differ in the case of other letters stay different.
QString ascii_lower(const QString &s)
{
    QString out = s;
    for (QChar &c : out) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    }
    return out;
}

// Microseconds since 1970 of "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS[.ffffff]" (T also separates).
std::optional<qint64> parse_timestamp(const QString &s)
{
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})(?:[ T](\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,6}))?)?$"));
    const QRegularExpressionMatch m = re.match(s);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // QDate turns down days such as 2023-02-30. Year 0000 matches the pattern and is refused here.
    if (!date.isValid() || date.year() < 1)
        return std::nullopt;
    // Whole days since 1970 in microseconds: "1970-01-02" gives 86400000000, and earlier dates
    // give negative values.
    qint64 micros = (date.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400LL * 1000000LL;
    if (m.hasCaptured(4)) {
        const int h = m.captured(4).toInt(), mi = m.captured(5).toInt(), sec = m.captured(6).toInt();
        // 24:00:00 and a leap second's :60 are not accepted, which leaves such texts to DuckDB.
        if (h > 23 || mi > 59 || sec > 59)
            return std::nullopt;
        micros += (qint64(h) * 3600 + mi * 60 + sec) * 1000000LL;
        // The fraction is filled up with zeros on the right to six digits: ".5" becomes 500000
        // microseconds, not 5.
        if (m.hasCaptured(7))
            micros += m.captured(7).leftJustified(6, QLatin1Char('0')).toLongLong();
    }
    return micros;
}

// A decimal literal's value as DuckDB casts it to a double, when that is certain: the mantissa
// and the power of ten are exact doubles, so their quotient is the correctly rounded value.
std::optional<double> decimal_as_double(const QString &text)
{
    // "12.50" has its dot at 2, so scale is 2, the mantissa is 1250 and the result 1250 / 100 =
    // 12.5.
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    QString digits = text;
    digits.remove(QLatin1Char('.'));
    const qsizetype scale = dot < 0 ? 0 : text.size() - dot - 1;
    bool ok = false;
    const qulonglong mantissa = digits.toULongLong(&ok);
    // Doubles hold every integer up to 2^53 and every power of ten up to 10^22 exactly. Past
    // either limit the quotient could be rounded twice.
    if (!ok || mantissa > (1ULL << 53) || scale > 22)
        return std::nullopt;
    return double(mantissa) / std::pow(10.0, double(scale));
}

// Recursive descent from the loosest binding to the tightest: OR, AND, NOT, predicate, cast,
// primary. Any failure passes straight up as an empty result without trying another reading.
// Columns are resolved to indexes in `df`, so the tree fits that frame alone.
class Parser
{
public:
    Parser(const DataFrame &df, std::vector<Token> tokens) : m_df(df), m_tokens(std::move(tokens)) {}

    // The condition, or null when the SQL is not of the understood forms.
    NodePtr parse()
    {
        // Left-over tokens mean that part of the SQL was not understood, so the whole condition is
        // given up and not just the rest.
        auto v = parse_or();
        if (!v || peek().kind != Token::END)
            return nullptr;
        return to_condition(std::move(*v));
    }

private:
    // Looking past the end yields the END token, so callers can look ahead without checking the
    // length.
    const Token &peek(int ahead = 0) const { return m_tokens[std::min(m_pos + size_t(ahead), m_tokens.size() - 1)]; }
    // Matches bare words regardless of case. Quoted names are another token kind and cannot pass
    // for keywords.
    bool word(const char *w, int ahead = 0) const
    {
        const Token &t = peek(ahead);
        return t.kind == Token::WORD && t.text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
    }
    bool op(const char *o, int ahead = 0) const
    {
        const Token &t = peek(ahead);
        return t.kind == Token::OP && t.text == QLatin1String(o);
    }
    // Moves on only after a match, which is why callers can try one alternative after another.
    bool accept_word(const char *w)
    {
        if (!word(w))
            return false;
        ++m_pos;
        return true;
    }
    bool accept_op(const char *o)
    {
        if (!op(o))
            return false;
        ++m_pos;
        return true;
    }

    static NodePtr make(Node::Kind kind)
    {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        return n;
    }
    static NodePtr constant(quint8 value)
    {
        auto n = make(Node::CONSTANT);
        n->value = value;
        return n;
    }

    // Turns a term into something with a truth value. Columns other than Bool, and number, text or
    // timestamp literals, give null and end the parse.
    NodePtr to_condition(Value v) const
    {
        switch (v.kind) {
        case Value::CONDITION:
            return std::move(v.condition);
        case Value::COLUMN:
            if (m_df.column(v.column).dtype() != DType::Bool)
                return nullptr;
            {
                auto n = make(Node::BOOL_COLUMN);
                n->column = v.column;
                return n;
            }
        case Value::LITERAL:
            // A bare NULL is a condition that is neither true nor false, so by itself it keeps no
            // row.
            if (v.literal.kind == Literal::NONE)
                return constant(NULL_);
            if (v.literal.kind == Literal::BOOLEAN)
                return constant(v.literal.i ? TRUE_ : FALSE_);
            return nullptr;
        }
        return nullptr;
    }

    // Carries a builder's null over to an empty optional, so the builders' results can be returned
    // without a check at each call.
    static std::optional<Value> condition_value(NodePtr n)
    {
        if (!n)
            return std::nullopt;
        Value v;
        v.kind = Value::CONDITION;
        v.condition = std::move(n);
        return v;
    }

    // Serves both levels: for OR the operands are AND chains, for AND they are NOT terms. So a OR
    // b AND c groups as a OR (b AND c).
    std::optional<Value> parse_logic(bool is_or)
    {
        auto first = is_or ? parse_logic(false) : parse_not();
        if (!first)
            return std::nullopt;
        const char *keyword = is_or ? "OR" : "AND";
        // With no keyword the operand goes back unconverted. In (a) = 1 the inner `a` has to
        // remain a column, and turning it into a condition would fail unless it were Bool.
        if (!word(keyword))
            return first;
        auto node = make(is_or ? Node::OR : Node::AND);
        NodePtr a = to_condition(std::move(*first));
        if (!a)
            return std::nullopt;
        node->kids.push_back(std::move(a));
        // A chain becomes one flat node: a AND b AND c has three kids. Each must be a condition by
        // itself.
        while (accept_word(keyword)) {
            auto next = is_or ? parse_logic(false) : parse_not();
            if (!next)
                return std::nullopt;
            NodePtr b = to_condition(std::move(*next));
            if (!b)
                return std::nullopt;
            node->kids.push_back(std::move(b));
        }
        return condition_value(std::move(node));
    }
    std::optional<Value> parse_or() { return parse_logic(true); }

    std::optional<Value> parse_not()
    {
        // Calls itself, so NOT NOT x works, and takes a whole predicate: NOT a = 1 negates a = 1.
        if (accept_word("NOT")) {
            auto v = parse_not();
            if (!v)
                return std::nullopt;
            NodePtr inner = to_condition(std::move(*v));
            if (!inner)
                return std::nullopt;
            auto n = make(Node::NOT);
            n->kids.push_back(std::move(inner));
            return condition_value(std::move(n));
        }
        return parse_predicate();
    }

    std::optional<Value> parse_predicate()
    {
        auto left = parse_term();
        if (!left)
            return std::nullopt;
        static const std::pair<const char *, Op> compare_ops[] = {{"=", Op::EQ}, {"==", Op::EQ}, {"<>", Op::NE}, {"!=", Op::NE},
                                                                  {"<", Op::LT}, {"<=", Op::LE}, {">", Op::GT}, {">=", Op::GE}};
        // accept_op compares whole tokens, so "<" cannot match the start of "<=". One comparison
        // is read; in a < 1 < 2 the second "<" is left over and the parse fails.
        for (const auto &[text, o] : compare_ops) {
            if (accept_op(text)) {
                auto right = parse_term();
                if (!right)
                    return std::nullopt;
                return condition_value(comparison(std::move(*left), o, std::move(*right)));
            }
        }
        if (accept_word("IS")) {
            // Reads the NOT of both IS NOT NULL and IS NOT DISTINCT FROM. In the second form it
            // means "same", and so it is passed on as that argument. Other forms such as IS TRUE
            // are refused.
            const bool negated = accept_word("NOT");
            if (accept_word("NULL"))
                return condition_value(missing_test(std::move(*left), negated));
            if (!accept_word("DISTINCT") || !accept_word("FROM"))
                return std::nullopt;
            auto right = parse_term();
            if (!right)
                return std::nullopt;
            return condition_value(distinct_test(std::move(*left), std::move(*right), negated));
        }
        // NOT is taken only when IN follows. In a NOT LIKE it stays unread, which makes parse fail
        // on the left-over tokens.
        const bool not_in = word("NOT") && word("IN", 1);
        if (not_in)
            ++m_pos;
        if (accept_word("IN")) {
            if (left->kind != Value::COLUMN || !accept_op("("))
                return std::nullopt;
            // An IN list is an OR of equalities, which gets NULL right. For a IN (1, NULL) a cell
            // 1 gives max(2, 1) = TRUE_ and a cell 3 gives max(0, 1) = NULL_. NOT IN turns these
            // into FALSE_ and NULL_, so no row is kept.
            auto node = make(Node::OR);
            do {
                auto item = parse_term();
                if (!item)
                    return std::nullopt;
                // comparison consumes its arguments, and a Value holding a unique_ptr cannot be
                // copied, so each item gets a new column value.
                Value column;
                column.kind = Value::COLUMN;
                column.column = left->column;
                NodePtr eq = comparison(std::move(column), Op::EQ, std::move(*item));
                if (!eq)
                    return std::nullopt;
                node->kids.push_back(std::move(eq));
            } while (accept_op(","));
            if (!accept_op(")"))
                return std::nullopt;
            if (!not_in)
                return condition_value(std::move(node));
            auto negation = make(Node::NOT);
            negation->kids.push_back(std::move(node));
            return condition_value(std::move(negation));
        }
        if (not_in)
            return std::nullopt;
        return left;
    }

    NodePtr missing_test(Value v, bool negated) const
    {
        // Works on columns alone. The test yields TRUE_ or FALSE_ for each row, so wrapping it in
        // NOT gives the exact opposite.
        if (v.kind != Value::COLUMN)
            return nullptr;
        auto n = make(Node::MISSING);
        n->column = v.column;
        if (!negated)
            return n;
        auto negation = make(Node::NOT);
        negation->kids.push_back(std::move(n));
        return negation;
    }

    // a IS NOT DISTINCT FROM b (same), or IS DISTINCT FROM (!same): never missing.
    NodePtr distinct_test(Value a, Value b, bool same) const
    {
        // Either side may be the literal, as the test is symmetric. Two columns or two literals
        // are refused below.
        if (a.kind == Value::LITERAL)
            std::swap(a, b);
        if (a.kind != Value::COLUMN || b.kind != Value::LITERAL)
            return nullptr;
        NodePtr test;
        // comparison would answer NULL for each row here, so a NULL literal becomes a missing test
        // instead.
        if (b.literal.kind == Literal::NONE) {
            test = missing_test(std::move(a), false);
        } else {
            NodePtr eq = comparison(std::move(a), Op::EQ, std::move(b));
            if (!eq)
                return nullptr;
            // Replaces the NULL of a missing cell by FALSE_. A missing cell against 5 is then "not
            // the same", and the NOT below makes IS DISTINCT FROM true for it.
            test = make(Node::COALESCE);
            test->value = FALSE_;
            test->kids.push_back(std::move(eq));
        }
        if (!test || same)
            return test;
        auto negation = make(Node::NOT);
        negation->kids.push_back(std::move(test));
        return negation;
    }

    NodePtr comparison(Value a, Op o, Value b) const
    {
        // Puts the column on the left and mirrors the operator: 5 < a becomes a > 5. EQ and NE
        // read the same both ways.
        if (a.kind == Value::LITERAL && b.kind == Value::COLUMN) {
            std::swap(a, b);
            switch (o) {
            case Op::LT: o = Op::GT; break;
            case Op::LE: o = Op::GE; break;
            case Op::GT: o = Op::LT; break;
            case Op::GE: o = Op::LE; break;
            default: break;
            }
        }
        if (a.kind != Value::COLUMN || b.kind != Value::LITERAL)
            return nullptr;
        const Literal &lit = b.literal;
        // Comparing with NULL gives NULL for each row whatever the column's type, so this comes
        // before the type checks.
        if (lit.kind == Literal::NONE)
            return constant(NULL_);
        auto n = make(Node::COMPARE);
        n->column = a.column;
        n->op = o;
        const DType type = m_df.column(a.column).dtype();
        switch (type) {
        case DType::Bool:
            if (lit.kind != Literal::BOOLEAN)
                return nullptr;
            // The cells are compared as integers with 0 or 1, the literal's value in `i`.
            n->mode = Node::AS_BOOL;
            n->int_value = lit.i;
            return n;
        case DType::Float32:
        case DType::Float64:
            n->mode = Node::AS_DOUBLE;
            if (lit.kind == Literal::DOUBLE) {
                n->double_value = lit.d;
            } else if (lit.kind == Literal::INTEGER) {
                // A float column meets an integer as a float: exact for integers up to 2^24.
                if (type == DType::Float32 && std::abs(lit.i) > (1LL << 24))
                    return nullptr;
                n->double_value = double(lit.i);
            } else if (lit.kind == Literal::DECIMAL && type == DType::Float64) {
                // Decimals are taken for Float64 alone. Against a Float32 column, a > 0.1 makes
                // the parser give up.
                n->double_value = lit.d;
            } else {
                return nullptr;
            }
            return n;
        case DType::DateTime:
            if (lit.kind == Literal::TIMESTAMP) {
                n->int_value = lit.i;
            } else if (lit.kind == Literal::TEXT) {
                // A plain text beside a timestamp column is read as a timestamp. If it does not
                // parse the filter is left to DuckDB.
                const auto micros = parse_timestamp(QString::fromUtf8(lit.text));
                if (!micros)
                    return nullptr;
                n->int_value = *micros;
            } else {
                return nullptr;
            }
            n->mode = Node::INT_EXACT;
            return n;
        case DType::Object:
            if (lit.kind != Literal::TEXT)
                return nullptr;
            n->mode = Node::AS_TEXT;
            n->text = lit.text;
            return n;
        // An integer column takes 5 exactly and 1.5e0 as a double, but a decimal such as 1.5 is
        // refused unless it is cast to DOUBLE.
        default: // integers
            if (lit.kind == Literal::INTEGER) {
                n->mode = Node::INT_EXACT;
                n->int_value = lit.i;
            } else if (lit.kind == Literal::DOUBLE) {
                n->mode = Node::AS_DOUBLE;
                n->double_value = lit.d;
            } else {
                return nullptr;
            }
            return n;
        }
    }

    std::optional<Value> literal_value(Literal lit) const
    {
        Value v;
        v.kind = Value::LITERAL;
        v.literal = std::move(lit);
        return v;
    }

    // The minus has been read by the caller and is applied at the end. So -9223372036854775808 is
    // refused, because its digits without the sign do not fit 64 bits.
    std::optional<Literal> parse_number(bool negative)
    {
        const Token &t = peek();
        if (t.kind != Token::NUMBER)
            return std::nullopt;
        ++m_pos;
        Literal lit;
        const QString text = t.text;
        // Tested before the dot, since "1.5e3" has both and is a double, not a decimal.
        if (text.contains(QLatin1Char('e')) || text.contains(QLatin1Char('E'))) {
            bool ok = false;
            const double d = QLocale::c().toDouble(text, &ok);
            if (!ok || !std::isfinite(d))
                return std::nullopt;
            lit.kind = Literal::DOUBLE;
            lit.d = negative ? -d : d;
        } else if (text.contains(QLatin1Char('.'))) {
            const auto d = decimal_as_double(text);
            if (!d)
                return std::nullopt;
            lit.kind = Literal::DECIMAL;
            lit.d = negative ? -*d : *d;
        } else {
            bool ok = false;
            const qlonglong i = text.toLongLong(&ok);
            if (!ok)
                return std::nullopt;
            lit.kind = Literal::INTEGER;
            lit.i = negative ? -i : i;
        }
        return lit;
    }

    // CAST(v AS type) and v::type of literals.
    std::optional<Value> cast(Value v)
    {
        // Only literals can be cast. A cast of a column, or to a type not listed below, ends the
        // parse.
        const Token &t = peek();
        if (t.kind != Token::WORD || v.kind != Value::LITERAL)
            return std::nullopt;
        const QString type = t.text.toUpper();
        ++m_pos;
        Literal &lit = v.literal;
        if (lit.kind == Literal::NONE)
            return v;
        if (type == QLatin1String("BIGINT")) {
            if (lit.kind != Literal::INTEGER)
                return std::nullopt;
        } else if (type == QLatin1String("DOUBLE")) {
            // An integer literal has its value in `i`, so `d` has to be filled here. The cast
            // changes the comparison: a = 5 is exact on an integer column, a = 5::DOUBLE compares
            // as doubles.
            if (lit.kind == Literal::INTEGER)
                lit.d = double(lit.i);
            else if (lit.kind != Literal::DECIMAL && lit.kind != Literal::DOUBLE)
                return std::nullopt;
            lit.kind = Literal::DOUBLE;
        } else if (type == QLatin1String("TIMESTAMP")) {
            if (lit.kind != Literal::TEXT)
                return std::nullopt;
            const auto micros = parse_timestamp(QString::fromUtf8(lit.text));
            if (!micros)
                return std::nullopt;
            lit.kind = Literal::TIMESTAMP;
            lit.i = *micros;
        } else if (type == QLatin1String("VARCHAR")) {
            if (lit.kind != Literal::TEXT)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        return v;
    }

    std::optional<Value> parse_term()
    {
        auto v = parse_primary();
        // Casts can follow one another, as in '2024-01-01'::VARCHAR::TIMESTAMP, and are applied
        // from left to right.
        while (v && accept_op("::"))
            v = cast(std::move(*v));
        return v;
    }

    std::optional<Value> parse_primary()
    {
        const Token t = peek();
        if (accept_op("(")) {
            // The inner value is returned as it is, so a column or literal in parentheses still
            // counts as one.
            auto inner = parse_or();
            if (!inner || !accept_op(")"))
                return std::nullopt;
            return inner;
        }
        if (accept_op("-")) {
            // A minus is understood directly before a number. -a and -(1) are refused.
            auto lit = parse_number(true);
            if (!lit)
                return std::nullopt;
            return literal_value(*lit);
        }
        if (t.kind == Token::NUMBER) {
            auto lit = parse_number(false);
            if (!lit)
                return std::nullopt;
            return literal_value(*lit);
        }
        if (t.kind == Token::STRING) {
            ++m_pos;
            Literal lit;
            lit.kind = Literal::TEXT;
            lit.text = t.text.toUtf8();
            return literal_value(lit);
        }
        if (t.kind == Token::QUOTED) {
            ++m_pos;
            return column_value(t.text);
        }
        if (t.kind != Token::WORD)
            return std::nullopt;
        // A word before "(" is a call, and three are known: CAST, COALESCE and isnan. accept_word
        // moves past the name and the ++m_pos after it past the parenthesis.
        if (op("(", 1)) {
            if (accept_word("CAST")) {
                ++m_pos;
                auto inner = parse_or();
                if (!inner || !accept_word("AS"))
                    return std::nullopt;
                auto v = cast(std::move(*inner));
                if (!v || !accept_op(")"))
                    return std::nullopt;
                return v;
            }
            if (accept_word("COALESCE")) {
                ++m_pos;
                auto a = parse_or();
                if (!a || !accept_op(","))
                    return std::nullopt;
                // The default must be TRUE or FALSE, as in COALESCE(a > 1, FALSE). The node stores
                // it as a single truth value.
                auto b = parse_or();
                if (!b || !accept_op(")") || b->kind != Value::LITERAL || b->literal.kind != Literal::BOOLEAN)
                    return std::nullopt;
                NodePtr inner = to_condition(std::move(*a));
                if (!inner)
                    return std::nullopt;
                auto n = make(Node::COALESCE);
                n->value = b->literal.i ? TRUE_ : FALSE_;
                n->kids.push_back(std::move(inner));
                return condition_value(std::move(n));
            }
            if (accept_word("isnan")) {
                ++m_pos;
                auto a = parse_term();
                if (!a || !accept_op(")") || a->kind != Value::COLUMN || !dtype_is_float(m_df.column(a->column).dtype()))
                    return std::nullopt;
                auto n = make(Node::NAN_TEST);
                n->column = a->column;
                return condition_value(std::move(n));
            }
            return std::nullopt;
        }
        // Checked before column names, so a column called true has to be quoted.
        if (accept_word("TRUE") || accept_word("FALSE")) {
            Literal lit;
            lit.kind = Literal::BOOLEAN;
            lit.i = t.text.compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0;
            return literal_value(lit);
        }
        if (accept_word("NULL"))
            return literal_value(Literal{});
        if (word("TIMESTAMP") && peek(1).kind == Token::STRING) {
            const auto micros = parse_timestamp(peek(1).text);
            // Steps over the keyword and its text together.
            m_pos += 2;
            if (!micros)
                return std::nullopt;
            Literal lit;
            lit.kind = Literal::TIMESTAMP;
            lit.i = *micros;
            return literal_value(lit);
        }
        // Bare keywords in the place of a term end the parse here, so they are not looked up as
        // columns. A quoted name such as "order" has been handled above.
        static const char *const reserved[] = {"SELECT", "FROM", "WHERE", "GROUP", "ORDER", "BY", "HAVING", "LIMIT", "AND",
                                               "OR", "NOT", "IS", "IN", "AS", "DISTINCT", "CASE", "WHEN", "THEN", "ELSE",
                                               "END", "BETWEEN", "LIKE", "ILIKE", "ALL", "ANY", "UNION", "TABLE", "WITH",
                                               "ON", "JOIN", "USING", "DEFAULT", "CAST", "COLLATE", "ESCAPE", "SIMILAR",
                                               "GLOB", "TIMESTAMP", "DATE", "INTERVAL", "ARRAY", "EXISTS"};
        for (const char *r : reserved) {
            if (word(r))
                return std::nullopt;
        }
        ++m_pos;
        return column_value(t.text);
    }

    // Names match as DuckDB matches them: ignoring the case of ASCII letters.
    std::optional<Value> column_value(const QString &name) const
    {
        const QString key = ascii_lower(name);
        int found = -1;
        for (int c = 0; c < m_df.column_count(); ++c) {
            // With columns "Id" and "ID" the name id matches twice. Which one is meant is unclear,
            // so the filter is refused.
            if (ascii_lower(m_df.column(c).name()) == key) {
                if (found >= 0)
                    return std::nullopt;
                found = c;
            }
        }
        if (found < 0)
            return std::nullopt;
        Value v;
        v.kind = Value::COLUMN;
        v.column = found;
        return v;
    }

    const DataFrame &m_df;
    std::vector<Token> m_tokens;
    size_t m_pos = 0;
};

// ---------------------------------------------------------------------------------------------
// Evaluation, one block of rows at a time

template <typename V, typename L>
void compare_values(const V *v, L lit, Op op, quint8 *out, qsizetype n)
{
    // The operator is chosen once, outside the loops. Shifting turns true (1) into TRUE_ (2) and
    // leaves false at FALSE_ (0). NULL_ is put in afterwards by apply_missing.
    switch (op) {
    case Op::EQ:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = quint8((v[i] == lit) << 1);
        break;
    case Op::NE:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = quint8((v[i] != lit) << 1);
        break;
    case Op::LT:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = quint8((v[i] < lit) << 1);
        break;
    case Op::LE:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = quint8((v[i] <= lit) << 1);
        break;
    case Op::GT:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = quint8((v[i] > lit) << 1);
        break;
    case Op::GE:
        for (qsizetype i = 0; i < n; ++i)
            out[i] = quint8((v[i] >= lit) << 1);
        break;
    }
}

// Cells of an integer type against an integer, compared exactly.
template <typename T>
void compare_int(const T *v, qint64 lit, Op op, quint8 *out, qsizetype n)
{
    if constexpr (std::is_same_v<T, quint64>) {
        // Cast to unsigned, a negative literal would become a huge number. Each unsigned cell is
        // above it, so NE, GT and GE hold for all rows and the other operators for none.
        if (lit < 0) {
            const bool above = op == Op::NE || op == Op::GT || op == Op::GE;
            std::memset(out, above ? TRUE_ : FALSE_, size_t(n));
            return;
        }
        compare_values(v, quint64(lit), op, out, n);
    } else if constexpr (sizeof(T) < 8) {
        // Narrow cells compare in 64 bits, so a literal outside their range compares right.
        std::array<qint64, BLOCK> wide;
        for (qsizetype i = 0; i < n; ++i)
            wide[size_t(i)] = qint64(v[i]);
        compare_values(wide.data(), lit, op, out, n);
    } else {
        compare_values(v, lit, op, out, n);
    }
}

// Both sides meet as doubles, so 64-bit cells beyond 2^53 are rounded before they are compared.
template <typename T>
void compare_as_double(const T *v, double lit, Op op, quint8 *out, qsizetype n)
{
    std::array<double, BLOCK> wide;
    for (qsizetype i = 0; i < n; ++i)
        wide[size_t(i)] = double(v[i]);
    compare_values(wide.data(), lit, op, out, n);
}

// Marks missing cells (invalid, or NaN in float columns) as missing.
void apply_missing(const Column &c, qsizetype row, quint8 *out, qsizetype n, quint8 missing_value)
{
    // Overwrites results already in `out`, so it has to run after they are written. The NaN part
    // matters for NE: a NaN cell differs from 5 and has TRUE_ at first, and becomes missing here.
    const ColumnData &d = *c.data();
    if (!d.valid.empty()) {
        const quint8 *valid = d.valid.data() + c.offset() + row;
        for (qsizetype i = 0; i < n; ++i)
            out[i] = valid[i] ? out[i] : missing_value;
    }
    if (d.dtype == DType::Float64) {
        const double *v = c.values<double>() + row;
        for (qsizetype i = 0; i < n; ++i)
            out[i] = std::isnan(v[i]) ? missing_value : out[i];
    } else if (d.dtype == DType::Float32) {
        const float *v = c.values<float>() + row;
        for (qsizetype i = 0; i < n; ++i)
            out[i] = std::isnan(v[i]) ? missing_value : out[i];
    }
}

// AS_BOOL and INT_EXACT both take the integer path, since both keep the literal in int_value.
template <typename T>
void compare_numeric(const Node &node, const Column &c, qsizetype row, quint8 *out, qsizetype n)
{
    const T *v = c.values<T>() + row;
    if (node.mode == Node::AS_DOUBLE)
        compare_as_double(v, node.double_value, node.op, out, n);
    else
        compare_int(v, node.int_value, node.op, out, n);
}

void compare_block(const Node &node, const Column &c, qsizetype row, quint8 *out, qsizetype n)
{
    switch (c.dtype()) {
    // Bool cells are one byte each and are read as quint8.
    case DType::Bool:
    case DType::UInt8:
        compare_numeric<quint8>(node, c, row, out, n);
        break;
    case DType::Int8:
        compare_numeric<qint8>(node, c, row, out, n);
        break;
    case DType::Int16:
        compare_numeric<qint16>(node, c, row, out, n);
        break;
    case DType::Int32:
        compare_numeric<qint32>(node, c, row, out, n);
        break;
    // DateTime cells are 64-bit counts of microseconds, the unit parse_timestamp gives.
    case DType::Int64:
    case DType::DateTime:
        compare_numeric<qint64>(node, c, row, out, n);
        break;
    case DType::UInt16:
        compare_numeric<quint16>(node, c, row, out, n);
        break;
    case DType::UInt32:
        compare_numeric<quint32>(node, c, row, out, n);
        break;
    case DType::UInt64:
        compare_numeric<quint64>(node, c, row, out, n);
        break;
    // For float columns `comparison` puts the literal in double_value whatever its kind, so the
    // mode need not be looked at.
    case DType::Float32:
        compare_as_double(c.values<float>() + row, node.double_value, node.op, out, n);
        break;
    case DType::Float64:
        compare_as_double(c.values<double>() + row, node.double_value, node.op, out, n);
        break;
    case DType::Object: {
        // Texts compare by their UTF-8 bytes, as DuckDB compares them.
        const std::string_view lit(node.text.constData(), size_t(node.text.size()));
        const quint64 *refs = c.data()->str_ref.data() + c.offset() + row;
        std::array<int, BLOCK> order;
        // Each text is reduced to the sign of its comparison, and the operator is then applied to
        // that sign and 0. "abc" against "abd" gives -1, and -1 < 0 makes LT true.
        for (qsizetype i = 0; i < n; ++i) {
            const int cmp = ColumnData::text_view(refs[i]).compare(lit);
            order[size_t(i)] = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        }
        compare_values(order.data(), 0, node.op, out, n);
        break;
    }
    }
    // Last for all types, so the value stored in a missing cell has no effect on the result.
    apply_missing(c, row, out, n, NULL_);
}

// Holds one BLOCK of truth values per node, so an object serves one thread at a time. The frame
// and the tree are referenced, not copied, and must outlive it.
class Evaluator
{
public:
    Evaluator(const DataFrame &df, const Node &root, int slot_count) : m_df(df), m_root(root), m_scratch(size_t(slot_count) * BLOCK) {}

    // Appends the rows of [row, row + n) for which the condition holds, as offsets from `row`
    // (n is at most RowPicks::RANGE).
    void run(qsizetype row, qsizetype n, std::vector<quint16> &kept)
    {
        // Sized for the case that each row is kept, because the loop writes before it knows
        // whether the row counts.
        kept.resize(size_t(n));
        size_t count = 0;
        for (qsizetype start = row; start < row + n; start += BLOCK) {
            const qsizetype len = std::min(BLOCK, row + n - start);
            const quint8 *out = eval(m_root, start, len);
            for (qsizetype i = 0; i < len; ++i) {
                // Stores without a branch: the offset is written each time and `count` moves on
                // only for TRUE_. Results 2, 1, 0, 2 write 0, then 1, 2 and 3 over each other in
                // the second place, leaving {0, 3}. NULL_ drops a row just as FALSE_ does.
                kept[count] = quint16(start - row + i);
                count += out[i] == TRUE_;
            }
        }
        kept.resize(count);
    }

private:
    quint8 *eval(const Node &node, qsizetype row, qsizetype n)
    {
        // Each node has its own slot, so a kid's result stays intact until its parent has read it.
        quint8 *out = m_scratch.data() + size_t(node.slot) * BLOCK;
        switch (node.kind) {
        case Node::AND:
        case Node::OR: {
            // Each kid is computed for the whole block, with no early stop. The order of values
            // makes min and max right for NULL: TRUE AND NULL is min(2, 1) = 1, FALSE AND NULL is
            // min(0, 1) = 0.
            const quint8 *first = eval(*node.kids[0], row, n);
            std::memcpy(out, first, size_t(n));
            for (size_t k = 1; k < node.kids.size(); ++k) {
                const quint8 *next = eval(*node.kids[k], row, n);
                if (node.kind == Node::AND) {
                    for (qsizetype i = 0; i < n; ++i)
                        out[i] = std::min(out[i], next[i]);
                } else {
                    for (qsizetype i = 0; i < n; ++i)
                        out[i] = std::max(out[i], next[i]);
                }
            }
            break;
        }
        case Node::NOT: {
            const quint8 *in = eval(*node.kids[0], row, n);
            // 2 - 1 = 1, so NULL stays NULL and the other two change places.
            for (qsizetype i = 0; i < n; ++i)
                out[i] = quint8(TRUE_ - in[i]);
            break;
        }
        case Node::COALESCE: {
            const quint8 *in = eval(*node.kids[0], row, n);
            for (qsizetype i = 0; i < n; ++i)
                out[i] = in[i] == NULL_ ? node.value : in[i];
            break;
        }
        case Node::CONSTANT:
            std::memset(out, node.value, size_t(n));
            break;
        case Node::COMPARE:
            compare_block(node, m_df.column(node.column), row, out, n);
            break;
        case Node::MISSING:
            // Starts as "not missing" for all rows. apply_missing then writes TRUE_ where a cell
            // is missing, so the result is never NULL_.
            std::memset(out, FALSE_, size_t(n));
            apply_missing(m_df.column(node.column), row, out, n, TRUE_);
            break;
        case Node::NAN_TEST:
            // NaN is the frame's missing value, which DuckDB sees as NULL.
            std::memset(out, FALSE_, size_t(n));
            // The test thus gives FALSE_ or NULL_ and never TRUE_. NOT isnan(a) is true for cells
            // with a value and NULL for missing ones, which drops them.
            apply_missing(m_df.column(node.column), row, out, n, NULL_);
            break;
        case Node::BOOL_COLUMN: {
            const Column &c = m_df.column(node.column);
            const quint8 *v = c.values<quint8>() + row;
            // Maps the stored byte to the three-valued scale, where true is 2. A plain copy would
            // turn 1 into NULL_.
            for (qsizetype i = 0; i < n; ++i)
                out[i] = v[i] ? TRUE_ : FALSE_;
            apply_missing(c, row, out, n, NULL_);
            break;
        }
        }
        return out;
    }

    const DataFrame &m_df;
    const Node &m_root;
    std::vector<quint8> m_scratch;
};

// Numbers the nodes parent first and returns the next free number, which from 0 is the node count.
// For a = 1 AND b = 2 the AND gets 0, the comparisons 1 and 2, and the result is 3.
int number_slots(Node &node, int next)
{
    node.slot = next++;
    for (auto &kid : node.kids)
        next = number_slots(*kid, next);
    return next;
}

} // namespace

namespace zlv_detail {

// An empty optional means the SQL was not understood and the caller has to filter another way.
// That differs from picks without any offsets, which mean that no row matched.
std::optional<RowPicks> simple_filter_positions(const DataFrame &df, const QString &where_sql,
                                                const std::atomic_bool *cancel)
{
    std::vector<Token> tokens;
    if (!tokenize(where_sql, tokens))
        return std::nullopt;
    NodePtr root = Parser(df, std::move(tokens)).parse();
    if (!root)
        return std::nullopt;
    const int slot_count = number_slots(*root, 0);

    const qsizetype rows = df.row_count();
    constexpr qsizetype CHUNK = RowPicks::RANGE;
    // Rounded up, so one row more than RANGE gives two chunks. An empty frame gives none, and the
    // picks come back empty.
    const int chunks = int((rows + CHUNK - 1) / CHUNK);
    RowPicks picks;
    picks.offsets.resize(static_cast<size_t>(chunks));
    // Each chunk writes to its own element of `offsets`, which was sized beforehand, so no lock is
    // needed and the order of rows does not depend on which thread finishes first.
    parallel_for(chunks, [&](int ci) {
        check_cancel(cancel);
        Evaluator eval(df, *root, slot_count);
        const qsizetype start = qsizetype(ci) * CHUNK;
        std::vector<quint16> &kept = picks.offsets[size_t(ci)];
        eval.run(start, std::min(CHUNK, rows - start), kept);
        // run made the vector as long as the whole chunk. This asks for the unused memory back
        // when few rows are kept.
        kept.shrink_to_fit();
    });
    return picks;
}

} // namespace zlv_detail
