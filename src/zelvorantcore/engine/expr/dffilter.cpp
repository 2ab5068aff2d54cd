// Filtering frames in memory: a compiled filter's plain tree (ExprTree) of the common forms (a
// column against a literal, AND, OR, NOT, COALESCE, missing tests, IN lists) is read off the
// frame's columns on every engine thread. Anything else, and anything whose result could differ
// from DuckDB's, is left to DuckDB, which runs the filter's SQL.

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "exprlang.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using zlv_detail::ColumnData;

namespace {

// Three-valued truth, ordered so that AND is min, OR is max and NOT is TRUE_ - x.
constexpr quint8 FALSE_ = 0, NULL_ = 1, TRUE_ = 2;
constexpr qsizetype BLOCK = 2048;

// ---------------------------------------------------------------------------------------------
// The condition tree

enum class Op { EQ, NE, LT, LE, GT, GE };

struct Literal
{
    enum Kind { NONE, BOOLEAN, INTEGER, DOUBLE, TEXT, TIMESTAMP } kind = NONE;
    qint64 i = 0; // INTEGER, TIMESTAMP (microseconds), BOOLEAN (0/1)
    double d = 0; // DOUBLE (its value exactly as DuckDB reads it)
    QByteArray text;
};

struct Node
{
    enum Kind { AND, OR, NOT, COALESCE, CONSTANT, COMPARE, MISSING, NAN_TEST, BOOL_COLUMN, TEXT_TEST } kind = CONSTANT;
    std::vector<std::unique_ptr<Node>> kids;
    quint8 value = FALSE_; // CONSTANT, COALESCE's default
    int column = -1;
    Op op = Op::EQ;
    // COMPARE: how the cells meet the literal.
    enum Mode { INT_EXACT, AS_DOUBLE, AS_TEXT, AS_BOOL } mode = INT_EXACT;
    qint64 int_value = 0;
    double double_value = 0;
    QByteArray text;
    // TEXT_TEST: which test.
    enum Test { CONTAINS, STARTS, ENDS } test = CONTAINS;
    // A text column's codes, when it has them: the node's answer for each distinct text, worked
    // out once, stands for every row of that text.
    std::shared_ptr<const zlv_detail::TextCodes> codes;
    std::vector<quint8> by_code;
    int slot = 0; // this node's scratch block
};

using NodePtr = std::unique_ptr<Node>;

// What a piece of the condition stands for: a column, a literal or a condition.
struct Value
{
    enum Kind { COLUMN, LITERAL, CONDITION } kind = LITERAL;
    int column = -1;
    Literal literal;
    NodePtr condition;
};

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
    if (!date.isValid() || date.year() < 1)
        return std::nullopt;
    qint64 micros = (date.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400LL * 1000000LL;
    if (m.hasCaptured(4)) {
        const int h = m.captured(4).toInt(), mi = m.captured(5).toInt(), sec = m.captured(6).toInt();
        if (h > 23 || mi > 59 || sec > 59)
            return std::nullopt;
        micros += (qint64(h) * 3600 + mi * 60 + sec) * 1000000LL;
        if (m.hasCaptured(7))
            micros += m.captured(7).leftJustified(6, QLatin1Char('0')).toLongLong();
    }
    return micros;
}

// A decimal literal's value as DuckDB casts it to a double, when that is certain: the mantissa
// and the power of ten are exact doubles, so their quotient is the correctly rounded value.
std::optional<double> decimal_as_double(const QString &text)
{
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    QString digits = text;
    digits.remove(QLatin1Char('.'));
    const qsizetype scale = dot < 0 ? 0 : text.size() - dot - 1;
    bool ok = false;
    const qulonglong mantissa = digits.toULongLong(&ok);
    if (!ok || mantissa > (1ULL << 53) || scale > 22)
        return std::nullopt;
    return double(mantissa) / std::pow(10.0, double(scale));
}


bool is_digit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The value DuckDB gives CAST(digits AS DOUBLE), when that is certain: digits with an exponent
// are read as a double, a plain decimal as an exact decimal, whole digits as a BIGINT.
std::optional<double> double_from_digits(const QString &digits)
{
    const bool negative = digits.startsWith(QLatin1Char('-'));
    const QString text = negative ? digits.mid(1) : digits;
    if (text.isEmpty() || !is_digit(text.front()))
        return std::nullopt;
    double d = 0;
    if (text.contains(QLatin1Char('e')) || text.contains(QLatin1Char('E'))) {
        bool ok = false;
        d = QLocale::c().toDouble(text, &ok);
        if (!ok || !std::isfinite(d))
            return std::nullopt;
    } else if (text.contains(QLatin1Char('.'))) {
        const auto exact = decimal_as_double(text);
        if (!exact)
            return std::nullopt;
        d = *exact;
    } else {
        bool ok = false;
        const qlonglong whole = text.toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        return double(negative ? -whole : whole);
    }
    return negative ? -d : d;
}

std::optional<Op> sql_operator(const QString &text)
{
    static const std::pair<const char *, Op> ops[] = {{"=", Op::EQ}, {"<>", Op::NE}, {"<", Op::LT},
                                                      {"<=", Op::LE}, {">", Op::GT}, {">=", Op::GE}};
    for (const auto &[sql, op] : ops) {
        if (text == QLatin1String(sql))
            return op;
    }
    return std::nullopt;
}

// Whether a text holds `needle`, for the short cells of a column: glibc's memmem sets up a
// table on every call, which costs more than the search itself on a cell of twenty bytes. The
// needle's first and last bytes are looked for at 16 places at once, and only where both are
// found are the bytes between compared.
class TextFinder
{
public:
    explicit TextFinder(std::string_view needle) : m_needle(needle)
    {
#ifdef __SSE2__
        if (needle.size() >= 2) {
            m_first = _mm_set1_epi8(needle.front());
            m_last = _mm_set1_epi8(needle.back());
        }
#endif
    }

    bool in(std::string_view text) const
    {
        const size_t m = m_needle.size();
        if (m == 0)
            return true;
        if (text.size() < m)
            return false;
        if (m == 1)
            return std::memchr(text.data(), m_needle[0], text.size()) != nullptr;
#ifdef __SSE2__
        const size_t last = text.size() - m; // the last place the needle can start
        if (last >= 15) {
            // Blocks of 16 starting places, the last one moved back to end at `last`; both loads
            // stay inside the text.
            for (size_t i = 0;; i += 16) {
                i = std::min(i, last - 15);
                if (hit(text.data() + i, 0xFFFF))
                    return true;
                if (i == last - 15)
                    return false;
            }
        }
        if (m <= 17) {
            // Fewer than 16 starting places: the text in a zeroed buffer both loads can read;
            // places past `last` are masked off.
            char buffer[32] = {};
            std::memcpy(buffer, text.data(), text.size());
            return hit(buffer, (1u << (last + 1)) - 1);
        }
#endif
        return text.find(m_needle) != std::string_view::npos;
    }

private:
#ifdef __SSE2__
    // Whether the needle starts at one of the 16 places from `p` that `places` has a bit for;
    // p[0, 16 + needle size - 1) must be readable.
    bool hit(const char *p, unsigned places) const
    {
        const size_t m = m_needle.size();
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + m - 1));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, m_first), _mm_cmpeq_epi8(b, m_last)))) & places;
        while (mask) {
            const int k = __builtin_ctz(mask);
            if (std::memcmp(p + k + 1, m_needle.data() + 1, m - 2) == 0)
                return true;
            mask &= mask - 1;
        }
        return false;
    }
    __m128i m_first{}, m_last{};
#endif
    std::string_view m_needle;
};

// A present text's answer to a TEXT_TEST or an AS_TEXT comparison, by its UTF-8 bytes as
// DuckDB compares them.
quint8 test_text(const Node &n, std::string_view text)
{
    const std::string_view lit(n.text.constData(), size_t(n.text.size()));
    if (n.kind == Node::TEXT_TEST) {
        bool hit = false;
        switch (n.test) {
        case Node::STARTS: hit = text.substr(0, lit.size()) == lit; break;
        case Node::ENDS: hit = text.size() >= lit.size() && text.substr(text.size() - lit.size()) == lit; break;
        case Node::CONTAINS: hit = TextFinder(lit).in(text); break;
        }
        return hit ? TRUE_ : FALSE_;
    }
    const int cmp = text.compare(lit);
    bool hit = false;
    switch (n.op) {
    case Op::EQ: hit = cmp == 0; break;
    case Op::NE: hit = cmp != 0; break;
    case Op::LT: hit = cmp < 0; break;
    case Op::LE: hit = cmp <= 0; break;
    case Op::GT: hit = cmp > 0; break;
    case Op::GE: hit = cmp >= 0; break;
    }
    return hit ? TRUE_ : FALSE_;
}

// Turns the plain tree into evaluation nodes over the frame's columns.
class Builder
{
public:
    explicit Builder(const DataFrame &df) : m_df(df) {}

    // The condition, or null when the tree is not of the forms evaluated here.
    NodePtr build(const ExprTree &tree) const { return condition_of(tree); }

private:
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

    NodePtr condition_of(const ExprTree &tree) const
    {
        auto v = value(tree);
        if (!v)
            return nullptr;
        return to_condition(std::move(*v));
    }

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
            if (v.literal.kind == Literal::NONE)
                return constant(NULL_);
            if (v.literal.kind == Literal::BOOLEAN)
                return constant(v.literal.i ? TRUE_ : FALSE_);
            return nullptr;
        }
        return nullptr;
    }

    static std::optional<Value> condition_value(NodePtr n)
    {
        if (!n)
            return std::nullopt;
        Value v;
        v.kind = Value::CONDITION;
        v.condition = std::move(n);
        return v;
    }

    static std::optional<Value> literal_value(Literal lit)
    {
        Value v;
        v.kind = Value::LITERAL;
        v.literal = std::move(lit);
        return v;
    }

    std::optional<Value> value(const ExprTree &tree) const
    {
        Literal lit;
        switch (tree.kind) {
        case ExprTree::COLUMN:
            return column_value(tree.text);
        case ExprTree::NULL_VALUE:
            return literal_value(lit);
        case ExprTree::BOOLEAN:
            lit.kind = Literal::BOOLEAN;
            lit.i = tree.integer != 0;
            return literal_value(lit);
        case ExprTree::INTEGER:
            // DuckDB reads the digits of the smallest BIGINT as a wider number first.
            if (tree.integer == std::numeric_limits<qint64>::min())
                return std::nullopt;
            lit.kind = Literal::INTEGER;
            lit.i = tree.integer;
            return literal_value(lit);
        case ExprTree::DOUBLE: {
            const auto d = double_from_digits(tree.text);
            if (!d)
                return std::nullopt;
            lit.kind = Literal::DOUBLE;
            lit.d = *d;
            return literal_value(lit);
        }
        case ExprTree::TEXT:
            if (tree.text.contains(QChar(0)))
                return std::nullopt;
            lit.kind = Literal::TEXT;
            lit.text = tree.text.toUtf8();
            return literal_value(lit);
        case ExprTree::TIMESTAMP: {
            const auto micros = parse_timestamp(tree.text);
            if (!micros)
                return std::nullopt;
            lit.kind = Literal::TIMESTAMP;
            lit.i = *micros;
            return literal_value(lit);
        }
        default:
            return condition_value(condition(tree));
        }
    }

    NodePtr condition(const ExprTree &tree) const
    {
        const auto &args = tree.args;
        switch (tree.kind) {
        case ExprTree::AND:
        case ExprTree::OR: {
            if (args.empty())
                return nullptr;
            auto node = make(tree.kind == ExprTree::AND ? Node::AND : Node::OR);
            for (const ExprTreePtr &arg : args) {
                NodePtr kid = condition_of(*arg);
                if (!kid)
                    return nullptr;
                node->kids.push_back(std::move(kid));
            }
            return node;
        }
        case ExprTree::NOT: {
            NodePtr inner = args.size() == 1 ? condition_of(*args[0]) : nullptr;
            if (!inner)
                return nullptr;
            auto n = make(Node::NOT);
            n->kids.push_back(std::move(inner));
            return n;
        }
        case ExprTree::COALESCE: {
            if (args.size() != 2)
                return nullptr;
            const auto fallback = value(*args[1]);
            if (!fallback || fallback->kind != Value::LITERAL || fallback->literal.kind != Literal::BOOLEAN)
                return nullptr;
            NodePtr inner = condition_of(*args[0]);
            if (!inner)
                return nullptr;
            auto n = make(Node::COALESCE);
            n->value = fallback->literal.i ? TRUE_ : FALSE_;
            n->kids.push_back(std::move(inner));
            return n;
        }
        case ExprTree::COMPARE: {
            const auto op = sql_operator(tree.text);
            if (!op || args.size() != 2)
                return nullptr;
            auto a = value(*args[0]);
            auto b = value(*args[1]);
            if (!a || !b)
                return nullptr;
            return comparison(std::move(*a), *op, std::move(*b));
        }
        case ExprTree::IS_NOT_DISTINCT:
        case ExprTree::IS_DISTINCT: {
            if (args.size() != 2)
                return nullptr;
            auto a = value(*args[0]);
            auto b = value(*args[1]);
            if (!a || !b)
                return nullptr;
            return distinct_test(std::move(*a), std::move(*b), tree.kind == ExprTree::IS_NOT_DISTINCT);
        }
        case ExprTree::IS_NULL: {
            auto a = args.size() == 1 ? value(*args[0]) : std::nullopt;
            if (!a)
                return nullptr;
            return missing_test(std::move(*a));
        }
        case ExprTree::IS_NAN: {
            // NaN is the frame's missing value, which DuckDB sees as NULL.
            auto a = args.size() == 1 ? value(*args[0]) : std::nullopt;
            if (!a || a->kind != Value::COLUMN || !dtype_is_float(m_df.column(a->column).dtype()))
                return nullptr;
            auto n = make(Node::NAN_TEST);
            n->column = a->column;
            return n;
        }
        case ExprTree::TEXT_TEST: {
            if (args.size() != 2)
                return nullptr;
            auto a = value(*args[0]);
            auto b = value(*args[1]);
            if (!a || !b || a->kind != Value::COLUMN || b->kind != Value::LITERAL || b->literal.kind != Literal::TEXT)
                return nullptr;
            const Column &c = m_df.column(a->column);
            if (c.dtype() != DType::Object || c.is_nested())
                return nullptr;
            auto n = make(Node::TEXT_TEST);
            n->column = a->column;
            n->text = b->literal.text;
            if (tree.text == QLatin1String("startswith"))
                n->test = Node::STARTS;
            else if (tree.text == QLatin1String("endswith"))
                n->test = Node::ENDS;
            else if (tree.text == QLatin1String("contains"))
                n->test = Node::CONTAINS;
            else
                return nullptr;
            with_codes(*n, c);
            return n;
        }
        case ExprTree::IN_LIST: {
            if (args.size() < 2)
                return nullptr;
            const auto left = value(*args[0]);
            if (!left || left->kind != Value::COLUMN)
                return nullptr;
            auto node = make(Node::OR);
            for (size_t k = 1; k < args.size(); ++k) {
                auto item = value(*args[k]);
                if (!item)
                    return nullptr;
                Value column;
                column.kind = Value::COLUMN;
                column.column = left->column;
                NodePtr eq = comparison(std::move(column), Op::EQ, std::move(*item));
                if (!eq)
                    return nullptr;
                node->kids.push_back(std::move(eq));
            }
            return node;
        }
        default:
            return nullptr;
        }
    }

    NodePtr missing_test(Value v) const
    {
        if (v.kind != Value::COLUMN)
            return nullptr;
        auto n = make(Node::MISSING);
        n->column = v.column;
        return n;
    }

    // a IS NOT DISTINCT FROM b (same), or IS DISTINCT FROM (!same): never missing.
    NodePtr distinct_test(Value a, Value b, bool same) const
    {
        if (a.kind == Value::LITERAL)
            std::swap(a, b);
        if (a.kind != Value::COLUMN || b.kind != Value::LITERAL)
            return nullptr;
        NodePtr test;
        if (b.literal.kind == Literal::NONE) {
            test = missing_test(std::move(a));
        } else {
            NodePtr eq = comparison(std::move(a), Op::EQ, std::move(b));
            if (!eq)
                return nullptr;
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
            } else {
                return nullptr;
            }
            return n;
        case DType::DateTime:
            if (lit.kind == Literal::TIMESTAMP) {
                n->int_value = lit.i;
            } else if (lit.kind == Literal::TEXT) {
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
            if (!m_df.column(a.column).is_nested())
                with_codes(*n, m_df.column(a.column));
            return n;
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

    // Gives a text test or comparison the answers for each distinct text of the column, where
    // the column has its codes already and they are few beside its rows: answers worked out
    // on one thread for nearly as many texts as rows cost more than the rows' own tests on
    // every thread.
    static void with_codes(Node &n, const Column &c)
    {
        auto codes = zlv_detail::kept_text_codes(*c.data());
        if (!codes || qsizetype(codes->values.size()) * 4 > c.size())
            return;
        n.by_code.resize(codes->values.size());
        for (size_t v = 0; v < codes->values.size(); ++v)
            n.by_code[v] = test_text(n, codes->values[v]);
        n.codes = std::move(codes);
    }

    // Names match as DuckDB matches them: ignoring the case of ASCII letters.
    std::optional<Value> column_value(const QString &name) const
    {
        if (name.contains(QChar(0)))
            return std::nullopt;
        const QString key = ascii_lower(name);
        int found = -1;
        for (int c = 0; c < m_df.column_count(); ++c) {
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
};

// ---------------------------------------------------------------------------------------------
// Evaluation, one block of rows at a time

template <typename V, typename L>
void compare_values(const V *__restrict v, L lit, Op op, quint8 *__restrict out, qsizetype n)
{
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

template <typename T>
void compare_as_double(const T *v, double lit, Op op, quint8 *out, qsizetype n)
{
    if constexpr (std::is_same_v<T, double>) {
        compare_values(v, lit, op, out, n);
        return;
    }
    std::array<double, BLOCK> wide;
    for (qsizetype i = 0; i < n; ++i)
        wide[size_t(i)] = double(v[i]);
    compare_values(wide.data(), lit, op, out, n);
}

// Marks missing cells (invalid, or NaN in float columns) as missing.
void apply_missing(const Column &c, qsizetype row, quint8 *__restrict out, qsizetype n, quint8 missing_value)
{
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
        for (qsizetype i = 0; i < n; ++i) {
            const int cmp = ColumnData::text_view(refs[i]).compare(lit);
            order[size_t(i)] = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        }
        compare_values(order.data(), 0, node.op, out, n);
        break;
    }
    }
    apply_missing(c, row, out, n, NULL_);
}

class Evaluator
{
public:
    Evaluator(const DataFrame &df, const Node &root, int slot_count) : m_df(df), m_root(root), m_scratch(size_t(slot_count) * BLOCK) {}

    // Writes the rows of [row, row + n) for which the condition holds to `kept`, as offsets from
    // `row` (n is at most RowPicks::RANGE), and returns how many there are.
    size_t run(qsizetype row, qsizetype n, quint16 *kept)
    {
        size_t count = 0;
        for (qsizetype start = row; start < row + n; start += BLOCK) {
            const qsizetype len = std::min(BLOCK, row + n - start);
            const quint8 *__restrict out = eval(m_root, start, len);
            for (qsizetype i = 0; i < len; ++i) {
                kept[count] = quint16(start - row + i);
                count += out[i] == TRUE_;
            }
        }
        return count;
    }

private:
    quint8 *eval(const Node &node, qsizetype row, qsizetype n)
    {
        quint8 *out = m_scratch.data() + size_t(node.slot) * BLOCK;
        switch (node.kind) {
        case Node::AND:
        case Node::OR: {
            // Each node has a scratch block of its own, so the blocks never overlap.
            quint8 *__restrict o = out;
            const quint8 *first = eval(*node.kids[0], row, n);
            std::memcpy(o, first, size_t(n));
            for (size_t k = 1; k < node.kids.size(); ++k) {
                const quint8 *__restrict next = eval(*node.kids[k], row, n);
                if (node.kind == Node::AND) {
                    for (qsizetype i = 0; i < n; ++i)
                        o[i] = std::min(o[i], next[i]);
                } else {
                    for (qsizetype i = 0; i < n; ++i)
                        o[i] = std::max(o[i], next[i]);
                }
            }
            break;
        }
        case Node::NOT: {
            quint8 *__restrict o = out;
            const quint8 *__restrict in = eval(*node.kids[0], row, n);
            for (qsizetype i = 0; i < n; ++i)
                o[i] = quint8(TRUE_ - in[i]);
            break;
        }
        case Node::COALESCE: {
            quint8 *__restrict o = out;
            const quint8 *__restrict in = eval(*node.kids[0], row, n);
            const quint8 value = node.value;
            for (qsizetype i = 0; i < n; ++i)
                o[i] = in[i] == NULL_ ? value : in[i];
            break;
        }
        case Node::CONSTANT:
            std::memset(out, node.value, size_t(n));
            break;
        case Node::COMPARE:
            if (node.codes)
                by_codes(node, m_df.column(node.column), row, out, n);
            else
                compare_block(node, m_df.column(node.column), row, out, n);
            break;
        case Node::TEXT_TEST: {
            const Column &c = m_df.column(node.column);
            if (node.codes) {
                by_codes(node, c, row, out, n);
                break;
            }
            const quint64 *refs = c.data()->str_ref.data() + c.offset() + row;
            const std::string_view lit(node.text.constData(), size_t(node.text.size()));
            switch (node.test) {
            case Node::CONTAINS: {
                const TextFinder finder(lit);
                for (qsizetype i = 0; i < n; ++i)
                    out[i] = finder.in(ColumnData::text_view(refs[i])) ? TRUE_ : FALSE_;
                break;
            }
            case Node::STARTS:
                for (qsizetype i = 0; i < n; ++i) {
                    const std::string_view t = ColumnData::text_view(refs[i]);
                    out[i] = t.size() >= lit.size() && std::memcmp(t.data(), lit.data(), lit.size()) == 0 ? TRUE_ : FALSE_;
                }
                break;
            case Node::ENDS:
                for (qsizetype i = 0; i < n; ++i) {
                    const std::string_view t = ColumnData::text_view(refs[i]);
                    out[i] = t.size() >= lit.size() && std::memcmp(t.data() + t.size() - lit.size(), lit.data(), lit.size()) == 0
                                 ? TRUE_
                                 : FALSE_;
                }
                break;
            }
            apply_missing(c, row, out, n, NULL_);
            break;
        }
        case Node::MISSING:
            std::memset(out, FALSE_, size_t(n));
            apply_missing(m_df.column(node.column), row, out, n, TRUE_);
            break;
        case Node::NAN_TEST:
            // NaN is the frame's missing value, which DuckDB sees as NULL.
            std::memset(out, FALSE_, size_t(n));
            apply_missing(m_df.column(node.column), row, out, n, NULL_);
            break;
        case Node::BOOL_COLUMN: {
            const Column &c = m_df.column(node.column);
            const quint8 *__restrict v = c.values<quint8>() + row;
            quint8 *__restrict o = out;
            for (qsizetype i = 0; i < n; ++i)
                o[i] = v[i] ? TRUE_ : FALSE_;
            apply_missing(c, row, out, n, NULL_);
            break;
        }
        }
        return out;
    }

    // Each row's answer is its text's, looked up by its code; missing where the text is.
    static void by_codes(const Node &node, const Column &c, qsizetype row, quint8 *out, qsizetype n)
    {
        const qint32 *code = node.codes->codes->values<qint32>() + c.offset() + row;
        const quint8 *answer = node.by_code.data();
        for (qsizetype i = 0; i < n; ++i)
            out[i] = code[i] >= 0 ? answer[code[i]] : NULL_;
    }

    const DataFrame &m_df;
    const Node &m_root;
    std::vector<quint8> m_scratch;
};

int number_slots(Node &node, int next)
{
    node.slot = next++;
    for (auto &kid : node.kids)
        next = number_slots(*kid, next);
    return next;
}

} // namespace

namespace zlv_detail {

std::optional<RowPicks> simple_filter_positions(const DataFrame &df, const ExprTree &condition,
                                                const std::atomic_bool *cancel)
{
    NodePtr root = Builder(df).build(condition);
    if (!root)
        return std::nullopt;
    const int slot_count = number_slots(*root, 0);

    const qsizetype rows = df.row_count();
    constexpr qsizetype CHUNK = RowPicks::RANGE;
    const int chunks = int((rows + CHUNK - 1) / CHUNK);
    RowPicks picks;
    picks.offsets.resize(static_cast<size_t>(chunks));
    parallel_for(chunks, [&](int ci) {
        check_cancel(cancel);
        Evaluator eval(df, *root, slot_count);
        const qsizetype start = qsizetype(ci) * CHUNK;
        // The engine's threads stay, and so does this: a filter touches no fresh memory for it.
        thread_local std::unique_ptr<quint16[]> kept;
        if (!kept)
            kept = std::make_unique_for_overwrite<quint16[]>(size_t(CHUNK));
        const size_t count = eval.run(start, std::min(CHUNK, rows - start), kept.get());
        picks.offsets[size_t(ci)].assign(kept.get(), kept.get() + count);
    });
    return picks;
}

} // namespace zlv_detail
