/*
 * Turns the text of a filter or formula expression into DuckDB SQL, along with a plain tree and a
 * typed tree of the same expression where these can be built. tokenize() cuts the text into
 * tokens, Parser builds a Node tree from them, and Compiler walks that tree from the leaves up,
 * passing CompiledExpr values between its methods. Any stage stops by throwing ExprError, usually
 * with the character position added to the message. The functions after the unnamed namespace are
 * the entry points, thin wrappers over the SQL helpers, and writers that turn names and values
 * back into expression text. Writers and tokenizer share one set of escape rules, so a change to
 * one side has to fit the other.
 */
#include "exprlang.h"

#include "zelvorantcore/engine/frame/dataframe.h"
#include "exprtree.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Limits that keep a hostile expression (one replayed from a worksheet file) from exhausting the
// stack or the memory. DuckDB refuses expressions nested about twice as deep as the first, and
// its planning time grows steeply long before that.
constexpr int MAX_NESTING = 200;
constexpr qsizetype MAX_SQL_CHARS = 1'000'000;

// ---------------------------------------------------------------------------------------------
// Tokens

enum class Tok {
    // Appended once after the last real token. The parser reads tokens without a bounds check and
    // relies on this one to stop.
    END,
    NUMBER,
    TEXT,
    COLUMN,
    NAME,
    OP,     // + - * / % ** == != < <= > >=
    LPAREN,
    RPAREN,
    LBRACKET,
    RBRACKET,
    COMMA,
    DOT,
};

// One lexical unit. Brackets, commas and dots also carry their character in text, because
// unexpected() quotes that field in its message; the END token leaves it empty.
struct Token
{
    Tok kind = Tok::END;
    QString text;  // operator, name, or the unescaped text / column name
    // Set for NUMBER tokens: a qlonglong when the digits fit 64 bits, otherwise a double.
    QVariant number;
    // Zero-based index into the expression; position_text() adds one for the reader.
    int pos = 0;
};

// Positions are counted from zero inside the code and from one in messages, so pos 0 reads "(at
// character 1)".
QString position_text(int pos)
{
    return QStringLiteral(" (at character %1)").arg(pos + 1);
}

[[noreturn]] void syntax_error(const QString &message, int pos)
{
    throw ExprError(QStringLiteral("SyntaxError"), message + position_text(pos));
}

// "AND", "Or", "NOT" as users of other query languages write them: the message names the word.
QString logical_word_hint(const QString &word)
{
    // A word already in lower case gets no hint, since then its place is wrong and not its
    // spelling. For col[A] AND col[B] the parser stops at AND, and the message becomes: Unexpected
    // "AND": the word is "and", in lower case.
    const QString lower = word.toLower();
    if (word == lower
        || (lower != QLatin1String("and") && lower != QLatin1String("or") && lower != QLatin1String("not")))
        return {};
    return QStringLiteral(": the word is \"%1\", in lower case").arg(lower);
}

[[noreturn]] void unexpected(const Token &tok)
{
    syntax_error(QStringLiteral("Unexpected \"%1\"").arg(tok.text) + logical_word_hint(tok.text), tok.pos);
}

// Names are plain ASCII. A column whose name has other letters still works, because col[...] takes
// its content character by character and does not use this test.
bool is_name_start(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
           || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('_');
}

bool is_name_char(QChar c)
{
    return is_name_start(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// Narrower than QChar::isDigit(), which also accepts the digits of other scripts.
bool is_digit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The order of the tests matters: col[ is tried before names, numbers before the single dot, and
// two-character operators before their first character alone. Each branch either moves i forward
// or throws, so the loop ends.
std::vector<Token> tokenize(const QString &text)
{
    std::vector<Token> tokens;
    const int n = int(text.size());
    int i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c.isSpace()) {
            ++i;
            continue;
        }
        Token tok;
        tok.pos = i;
        // Column reference: col[ ... ] with \] and \\ as escapes.
        if (text.mid(i, 4) == QLatin1String("col[")
            && (i == 0 || !is_name_char(text[i - 1]))) {
            // The bracket must follow col directly. In "col [A]" the word is read as a name and
            // the bracket as the start of a list, which the parser then refuses as an unknown
            // name.
            int j = i + 4;
            QString name;
            bool closed = false;
            while (j < n) {
                const QChar d = text[j];
                // The escape is tried before the closing bracket, otherwise the ] of an escaped \]
                // would end the name. A result of 0 means no escape here; otherwise the character
                // is already added to name. col[a\]b] gives the name a]b.
                if (const qsizetype taken = expr_read_escape(text, j, u"]\\", name)) {
                    j += taken;
                    continue;
                }
                if (d == QLatin1Char(']')) {
                    closed = true;
                    ++j;
                    break;
                }
                // A backslash that starts no known escape arrives here and is kept, so
                // col[C:\data] names the column C:\data.
                name += d;
                ++j;
            }
            if (!closed)
                syntax_error(QStringLiteral("The column reference has no closing \"]\""), i);
            tok.kind = Tok::COLUMN;
            tok.text = name;
            tokens.push_back(tok);
            i = j;
            continue;
        }
        // Either quote opens a text and the same one must close it; the other kind is an ordinary
        // character inside, as in 'say "hi"'.
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            int j = i + 1;
            QString value;
            bool closed = false;
            while (j < n) {
                const QChar d = text[j];
                // Both quotes can be escaped whichever one opened the text, so 'it\'s' and 'it\"s'
                // both lose their backslash.
                if (const qsizetype taken = expr_read_escape(text, j, u"'\"\\", value)) {
                    j += taken;
                    continue;
                }
                if (d == c) {
                    closed = true;
                    ++j;
                    break;
                }
                value += d;
                ++j;
            }
            if (!closed)
                syntax_error(QStringLiteral("The text has no closing quote"), i);
            tok.kind = Tok::TEXT;
            tok.text = value;
            tokens.push_back(tok);
            i = j;
            continue;
        }
        // A leading dot starts a number when a digit follows, so .5 is a number while the dot of
        // .contains( falls through to the DOT token.
        if (is_digit(c) || (c == QLatin1Char('.') && i + 1 < n && is_digit(text[i + 1]))) {
            int j = i;
            bool is_float = false;
            while (j < n && is_digit(text[j]))
                ++j;
            // A dot straight after the digits belongs to the number, even with no digits behind
            // it: "1." is the decimal 1. A text test on a number therefore needs brackets, as in
            // (5).contains('5').
            if (j < n && text[j] == QLatin1Char('.')) {
                is_float = true;
                ++j;
                while (j < n && is_digit(text[j]))
                    ++j;
            }
            if (j < n && (text[j] == QLatin1Char('e') || text[j] == QLatin1Char('E'))) {
                // The exponent is looked at through k first, and j moves on when a digit is found.
                // For "1e5" j passes the whole exponent; for "1e" it stays on the e, which the
                // check below reports.
                int k = j + 1;
                if (k < n && (text[k] == QLatin1Char('+') || text[k] == QLatin1Char('-')))
                    ++k;
                if (k < n && is_digit(text[k])) {
                    is_float = true;
                    j = k;
                    while (j < n && is_digit(text[j]))
                        ++j;
                }
            }
            // A letter, digit or underscore right behind a number is an error and not the start of
            // a new token: 12abc is reported as "12a".
            if (j < n && is_name_char(text[j]))
                syntax_error(QStringLiteral("Malformed number \"%1\"")
                                 .arg(text.mid(i, j - i + 1)), i);
            const QString digits = text.mid(i, j - i);
            bool ok = false;
            // ok stays false for a decimal and also for whole digits beyond 64 bits, so both go on
            // to the double below. 9223372036854775807 stays an integer, while 9223372036854775808
            // becomes a decimal.
            if (!is_float) {
                const qlonglong value = digits.toLongLong(&ok);
                if (ok)
                    tok.number = value;
            }
            if (!ok) {
                const double value = QLocale::c().toDouble(digits, &ok);
                // A number too large for a double, such as 1e999, ends here, so no infinite
                // literal leaves the tokenizer.
                if (!ok || !std::isfinite(value))
                    syntax_error(QStringLiteral("Malformed number \"%1\"").arg(digits), i);
                tok.number = value;
            }
            tok.kind = Tok::NUMBER;
            tok.text = digits;
            tokens.push_back(tok);
            i = j;
            continue;
        }
        if (is_name_start(c)) {
            int j = i;
            while (j < n && is_name_char(text[j]))
                ++j;
            tok.kind = Tok::NAME;
            tok.text = text.mid(i, j - i);
            tokens.push_back(tok);
            i = j;
            continue;
        }
        // Tried before the single characters; otherwise <= would be read as < and then fail on the
        // lone equals sign. Both spellings of "not equal" leave as !=, so the parser and compiler
        // have one form to handle.
        static const char *const two_char_ops[] = {"**", "==", "!=", "<=", ">=", "<>"};
        // Needed because a continue inside the inner loop would go on to the next operator and not
        // to the next token.
        bool matched = false;
        for (const char *op : two_char_ops) {
            if (text.mid(i, 2) == QLatin1String(op)) {
                tok.kind = Tok::OP;
                tok.text = QString::fromLatin1(op);
                if (tok.text == QLatin1String("<>"))
                    tok.text = QStringLiteral("!=");
                tokens.push_back(tok);
                i += 2;
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        switch (c.unicode()) {
        case '+': case '-': case '*': case '/': case '%': case '<': case '>':
            tok.kind = Tok::OP;
            tok.text = c;
            break;
        case '(':
            tok.kind = Tok::LPAREN;
            break;
        case ')':
            tok.kind = Tok::RPAREN;
            break;
        case '[':
            tok.kind = Tok::LBRACKET;
            break;
        case ']':
            tok.kind = Tok::RBRACKET;
            break;
        case ',':
            tok.kind = Tok::COMMA;
            break;
        case '.':
            tok.kind = Tok::DOT;
            break;
        // A lone = gets its own message, as it is easily typed for ==. syntax_error() does not
        // return, so no break is needed here or in the default case.
        case '=':
            syntax_error(QStringLiteral("Use == to compare values"), i);
        default:
            syntax_error(QStringLiteral("Unexpected character \"%1\"").arg(c), i);
        }
        tok.text = c;
        tokens.push_back(tok);
        ++i;
    }
    Token end;
    end.kind = Tok::END;
    // Placed one past the last character, so "ends too early" points to where more text was
    // expected.
    end.pos = n;
    tokens.push_back(end);
    return tokens;
}

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct Node
{
    // The kind fixes the shape of args: none for LITERAL and COLUMN, one for NEGATE and NOT, two
    // for BINARY, AND, OR and METHOD (target, then argument), one more than ops for COMPARE, and
    // any number for CALL and LIST. The compiler indexes args on this basis without checking.
    enum Kind { LITERAL, COLUMN, NEGATE, NOT, BINARY, COMPARE, AND, OR, CALL, METHOD, LIST };
    Kind kind = LITERAL;
    QString text;          // operator, column, function or method name
    QVariant value;        // literal value (invalid: BLANK)
    // For 1 < col[A] <= 5 this holds "<" and "<=", with three operands in args; operator i stands
    // between operands i and i + 1.
    QStringList ops;       // COMPARE: the operators between the operands
    std::vector<std::unique_ptr<Node>> args;
    int pos = 0;
    int depth = 1; // levels of the tree below and including this node
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make_node(Node::Kind kind, int pos)
{
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->pos = pos;
    return node;
}

[[noreturn]] void nesting_error(int pos)
{
    syntax_error(QStringLiteral("The expression is nested more than %1 levels deep").arg(MAX_NESTING), pos);
}

// Every child goes through here, so that no tree grows deeper than the compiler may recurse.
void add_arg(Node &node, NodePtr child)
{
    // A chain of operators deepens the tree without any recursion in the parser, since each new
    // operator takes the tree so far as its left child. One column is depth 1, so a sum of 200
    // columns reaches depth 200 and passes, and the 201st is refused here, where NestingGuard
    // would see nothing.
    node.depth = std::max(node.depth, child->depth + 1);
    if (node.depth > MAX_NESTING)
        nesting_error(node.pos);
    node.args.push_back(std::move(child));
}

// A recursive descent parser with one method per level of precedence, from loosest to tightest:
// or, and, not, comparison, + and -, then * / %, sign, power, text test, and single value. Each
// parse method starts with m_index on its first token and leaves it on the first token it did not
// use. One object parses one expression.
class Parser
{
public:
    // The token list must end with an END token, as tokenize() produces it.
    Parser(std::vector<Token> tokens, ExprMode mode) : m_tokens(std::move(tokens)), m_mode(mode) {}

    // The whole text has to form one expression: whatever parse_or() leaves behind is an error, so
    // "1 2" is reported at the 2.
    NodePtr parse()
    {
        if (peek().kind == Tok::END)
            throw ExprError(QStringLiteral("SyntaxError"), QStringLiteral("The expression is empty"));
        NodePtr node = parse_or();
        if (peek().kind != Tok::END)
            unexpected(peek());
        return node;
    }

private:
    const Token &peek() const { return m_tokens[m_index]; }
    // The returned reference points into m_tokens, which does not change during parsing, so
    // callers may keep using it after later calls. The END token is not taken by any caller, which
    // keeps m_index inside the list.
    const Token &take() { return m_tokens[m_index++]; }
    // Compares case-sensitively, so "AND" is not an operator; see logical_word_hint().
    bool is_word(const char *word) const
    {
        return peek().kind == Tok::NAME && peek().text == QLatin1String(word);
    }
    bool is_op(const char *op) const
    {
        return peek().kind == Tok::OP && peek().text == QLatin1String(op);
    }
    void expect(Tok kind, const char *what)
    {
        if (peek().kind != kind)
            syntax_error(QStringLiteral("Expected %1").arg(QLatin1String(what)), peek().pos);
        take();
    }

    // Counts the parser's own recursion, once per level a user writes (a group, a list, a call,
    // a "not", a sign, a power): parentheses add levels without adding nodes.
    struct NestingGuard
    {
        // If the limit is passed the constructor throws and the destructor does not run, leaving
        // the count one too high. That has no effect, because the exception ends this parse.
        explicit NestingGuard(Parser &parser) : m_parser(parser)
        {
            if (++m_parser.m_nesting > MAX_NESTING)
                nesting_error(m_parser.peek().pos);
        }
        // Runs on each way out of the guarded scope, so the count follows the levels open at the
        // moment and not the total.
        ~NestingGuard() { --m_parser.m_nesting; }
        Parser &m_parser;
    };

    // Groups, list items and arguments all start again here, so this guard counts them. The
    // outermost call takes one level itself: 199 nested parentheses pass and 200 do not.
    NodePtr parse_or()
    {
        const NestingGuard guard(*this);
        NodePtr left = parse_and();
        while (is_word("or")) {
            const int pos = take().pos;
            auto node = make_node(Node::OR, pos);
            // The tree so far becomes the left child, so a or b or c groups as (a or b) or c. The
            // node's position is that of the operator.
            add_arg(*node, std::move(left));
            add_arg(*node, parse_and());
            left = std::move(node);
        }
        return left;
    }

    // Sits below parse_or(), so "and" binds tighter: a or b and c means a or (b and c).
    NodePtr parse_and()
    {
        NodePtr left = parse_not();
        while (is_word("and")) {
            const int pos = take().pos;
            auto node = make_node(Node::AND, pos);
            add_arg(*node, std::move(left));
            add_arg(*node, parse_not());
            left = std::move(node);
        }
        return left;
    }

    // Looser than a comparison, so not col[A] == 1 negates the whole test and not just col[A].
    // Calling itself allows "not not x"; the guard counts each repeat.
    NodePtr parse_not()
    {
        if (is_word("not")) {
            const NestingGuard guard(*this);
            auto node = make_node(Node::NOT, take().pos);
            add_arg(*node, parse_not());
            return node;
        }
        return parse_comparison();
    }

    // A run of comparisons becomes one COMPARE node, which lets 1 < col[A] <= 5 mean a range.
    // Parentheses break the run: (1 < col[A]) == true compares the result of the first test.
    NodePtr parse_comparison()
    {
        NodePtr first = parse_additive();
        if (!(peek().kind == Tok::OP && is_comparison(peek().text)))
            return first;
        auto node = make_node(Node::COMPARE, peek().pos);
        add_arg(*node, std::move(first));
        while (peek().kind == Tok::OP && is_comparison(peek().text)) {
            node->ops << take().text;
            add_arg(*node, parse_additive());
        }
        return node;
    }

    // "<>" is absent because the tokenizer has already rewritten it to !=.
    static bool is_comparison(const QString &op)
    {
        return op == QLatin1String("==") || op == QLatin1String("!=") || op == QLatin1String("<")
               || op == QLatin1String("<=") || op == QLatin1String(">")
               || op == QLatin1String(">=");
    }

    // Groups from the left: 10 - 3 - 2 is (10 - 3) - 2, which is 5.
    NodePtr parse_additive()
    {
        NodePtr left = parse_multiplicative();
        while (is_op("+") || is_op("-")) {
            const Token &op = take();
            auto node = make_node(Node::BINARY, op.pos);
            node->text = op.text;
            add_arg(*node, std::move(left));
            add_arg(*node, parse_multiplicative());
            left = std::move(node);
        }
        return left;
    }

    NodePtr parse_multiplicative()
    {
        NodePtr left = parse_unary();
        while (is_op("*") || is_op("/") || is_op("%")) {
            const Token &op = take();
            auto node = make_node(Node::BINARY, op.pos);
            node->text = op.text;
            add_arg(*node, std::move(left));
            add_arg(*node, parse_unary());
            left = std::move(node);
        }
        return left;
    }

    // A sign is weaker than a power, since the operand is read through parse_power(): -2 ** 2 is
    // -(2 ** 2), which is -4. A plus sign is dropped without a node, whatever kind of value
    // follows it.
    NodePtr parse_unary()
    {
        if (is_op("-") || is_op("+")) {
            const NestingGuard guard(*this);
            if (is_op("+")) {
                take();
                return parse_unary();
            }
            const int pos = take().pos;
            NodePtr operand = parse_unary();
            // Fold negative number literals so that they stay literals.
            if (operand->kind == Node::LITERAL && operand->value.isValid()
                && (operand->value.typeId() == QMetaType::LongLong
                    || operand->value.typeId() == QMetaType::Double)) {
                // Folding also matters later: a NEGATE node compiles without a plain tree, so
                // col[A] > -5 keeps its tree thanks to this. The integer cannot overflow, as the
                // tokenizer yields at most 9223372036854775807 and its negative fits as well.
                if (operand->value.typeId() == QMetaType::LongLong)
                    operand->value = -operand->value.toLongLong();
                else
                    operand->value = -operand->value.toDouble();
                // The literal now begins at its sign, and messages should point there.
                operand->pos = pos;
                return operand;
            }
            auto node = make_node(Node::NEGATE, pos);
            add_arg(*node, std::move(operand));
            return node;
        }
        return parse_power();
    }

    // The exponent is read through parse_unary(), which comes back here. That allows 2 ** -1 and
    // groups powers from the right: 2 ** 3 ** 2 is 2 ** 9, which is 512.
    NodePtr parse_power()
    {
        NodePtr base = parse_postfix();
        if (is_op("**")) {
            const NestingGuard guard(*this);
            const int pos = take().pos;
            auto node = make_node(Node::BINARY, pos);
            node->text = QStringLiteral("**");
            add_arg(*node, std::move(base));
            add_arg(*node, parse_unary());
            return node;
        }
        return base;
    }

    // Text tests bind tightest and can be chained, each taking the result so far as its target.
    // The three names are checked here, and compile_method() depends on that. A test takes exactly
    // one argument.
    NodePtr parse_postfix()
    {
        NodePtr node = parse_primary();
        while (peek().kind == Tok::DOT) {
            const int pos = take().pos;
            if (peek().kind != Tok::NAME)
                syntax_error(QStringLiteral("Expected a text test after \".\""), peek().pos);
            const QString method = take().text;
            if (method != QLatin1String("startswith") && method != QLatin1String("endswith")
                && method != QLatin1String("contains"))
                throw ExprError(QStringLiteral("NameError"),
                                QStringLiteral("Unknown text test .%1(); use .startswith(), "
                                               ".endswith() or .contains()")
                                        .arg(method)
                                    + position_text(pos));
            expect(Tok::LPAREN, "\"(\"");
            auto call = make_node(Node::METHOD, pos);
            call->text = method;
            add_arg(*call, std::move(node));
            add_arg(*call, parse_or());
            expect(Tok::RPAREN, "\")\"");
            node = std::move(call);
        }
        return node;
    }

    NodePtr parse_primary()
    {
        const Token &tok = peek();
        switch (tok.kind) {
        case Tok::NUMBER: {
            auto node = make_node(Node::LITERAL, tok.pos);
            node->value = tok.number;
            take();
            return node;
        }
        case Tok::TEXT: {
            auto node = make_node(Node::LITERAL, tok.pos);
            node->value = tok.text;
            take();
            return node;
        }
        case Tok::COLUMN: {
            auto node = make_node(Node::COLUMN, tok.pos);
            node->text = tok.text;
            take();
            return node;
        }
        // A group returns its inner node directly, so parentheses leave no trace in the tree and
        // add nothing to its depth.
        case Tok::LPAREN: {
            take();
            NodePtr inner = parse_or();
            expect(Tok::RPAREN, "\")\"");
            return inner;
        }
        case Tok::LBRACKET: {
            auto node = make_node(Node::LIST, tok.pos);
            take();
            // An empty list is accepted, and so is a comma before the closing bracket: [1, 2,] has
            // two items. Whether a list may stand in this place is decided by the compiler.
            if (peek().kind != Tok::RBRACKET) {
                add_arg(*node, parse_or());
                while (peek().kind == Tok::COMMA) {
                    take();
                    if (peek().kind == Tok::RBRACKET)
                        break;
                    add_arg(*node, parse_or());
                }
            }
            expect(Tok::RBRACKET, "\"]\" to close the list");
            return node;
        }
        case Tok::NAME:
            return parse_name();
        case Tok::END:
            syntax_error(QStringLiteral("The expression ends too early"), tok.pos);
        default:
            unexpected(tok);
        }
    }

    // The order of the checks gives fixed words priority: True, BLANK and the logical words are
    // recognised before the test for an opening parenthesis, so none of them can serve as a
    // function name.
    NodePtr parse_name()
    {
        const Token tok = take();
        const QString word = tok.text;
        const QString lower = word.toLower();
        // Accepted in any letter case, unlike BLANK and the logical words. expr_value_literal()
        // writes True and False.
        if (lower == QLatin1String("true") || lower == QLatin1String("false")) {
            auto node = make_node(Node::LITERAL, tok.pos);
            node->value = lower == QLatin1String("true");
            return node;
        }
        if (word == QLatin1String("BLANK")) {
            auto node = make_node(Node::LITERAL, tok.pos);
            return node; // invalid QVariant: missing value
        }
        // The length test asks for at least one character between the underscores: ___region___ is
        // reported as the parameter "region", while six underscores alone are an ordinary unknown
        // name.
        if (word.size() > 6 && word.startsWith(QLatin1String("___"))
            && word.endsWith(QLatin1String("___")))
            throw ExprError(QStringLiteral("SyntaxError"),
                            QStringLiteral("The required parameter %1 is missing")
                                    .arg(word.mid(3, word.size() - 6))
                                + position_text(tok.pos));
        // Operators in their proper place are taken by the methods above, so one that arrives here
        // stands where a value should, as in "and 1" or "a or or b".
        if (word == QLatin1String("and") || word == QLatin1String("or")
            || word == QLatin1String("not"))
            syntax_error(QStringLiteral("\"%1\" needs a value before and after it").arg(word),
                         tok.pos);
        if (peek().kind == Tok::LPAREN) {
            // Calls are refused while parsing, so in filter mode the compiler does not meet a CALL
            // node.
            if (m_mode == ExprMode::FILTER)
                throw ExprError(QStringLiteral("NameError"),
                                QStringLiteral("Functions such as %1() cannot be used in a filter")
                                        .arg(word)
                                    + position_text(tok.pos));
            take();
            auto node = make_node(Node::CALL, tok.pos);
            node->text = word;
            if (peek().kind != Tok::RPAREN) {
                add_arg(*node, parse_or());
                // Unlike in a list, a comma must be followed by another argument; f(1,) fails on
                // the closing parenthesis.
                while (peek().kind == Tok::COMMA) {
                    take();
                    add_arg(*node, parse_or());
                }
            }
            expect(Tok::RPAREN, "\")\" to close the function call");
            return node;
        }
        throw ExprError(QStringLiteral("NameError"),
                        QStringLiteral("Unknown name %1; write a column as col[%1] and a text "
                                       "as '%1'")
                                .arg(word)
                            + position_text(tok.pos));
    }

    std::vector<Token> m_tokens;
    size_t m_index = 0;
    ExprMode m_mode;
    // Levels open right now, raised and lowered by NestingGuard.
    int m_nesting = 0;
};

// ---------------------------------------------------------------------------------------------
// Compiler

bool is_numeric(ExprType type)
{
    // BOOLEAN does not count as numeric; code that wants true as 1 handles that type separately.
    return type == ExprType::INTEGER || type == ExprType::DECIMAL;
}

// DuckDB reads a small whole number as a 32-bit INTEGER. The cast gives integer literals the same
// 64-bit type whatever their size.
QString integer_sql(qlonglong value)
{
    return QStringLiteral("CAST(%1 AS BIGINT)").arg(value);
}

// The plain tree of a form whose SQL is written from the parts' SQL: none when a part has none.
ExprTreePtr tree_node(ExprTree::Kind kind, std::vector<ExprTreePtr> args = {}, const QString &text = {})
{
    // One missing part removes the whole tree, and that carries upward through each enclosing
    // node. A tree that exists therefore covers the full expression. With no args the result is a
    // leaf, as for a column.
    for (const ExprTreePtr &arg : args) {
        if (!arg)
            return nullptr;
    }
    auto node = std::make_shared<ExprTree>();
    node->kind = kind;
    node->text = text;
    node->args = std::move(args);
    return node;
}

// BOOLEAN and INTEGER leaves keep their value in integer, with true as 1; DOUBLE, TEXT and
// TIMESTAMP leaves keep theirs in text and pass 0.
ExprTreePtr tree_literal(ExprTree::Kind kind, qint64 integer, const QString &text = {})
{
    auto node = std::make_shared<ExprTree>();
    node->kind = kind;
    node->integer = integer;
    node->text = text;
    return node;
}

// A node of the typed form; none when a part has none (SQL written outside the compiler).
ExprTypedPtr typed_node(ExprTyped::Op op, ExprType type, std::vector<ExprTypedPtr> args = {}, const QString &name = {})
{
    // The same rule as in tree_node(): a typed form is complete or absent.
    for (const ExprTypedPtr &arg : args) {
        if (!arg)
            return nullptr;
    }
    auto node = std::make_shared<ExprTyped>();
    node->op = op;
    node->type = type;
    node->name = name;
    node->args = std::move(args);
    return node;
}

CompiledExpr with_typed(CompiledExpr expr, ExprTypedPtr typed)
{
    expr.typed = std::move(typed);
    return expr;
}

// Builds SQL, type and both trees from one value. Bool, LongLong and Double are recognised; any
// other valid type, a plain int included, goes through toString() and becomes a text literal. An
// invalid QVariant is BLANK.
CompiledExpr literal_expr(const QVariant &value)
{
    CompiledExpr out;
    out.literal = value;
    if (!value.isValid()) {
        out.sql = QStringLiteral("NULL");
        out.type = ExprType::NONE;
        out.tree = tree_literal(ExprTree::NULL_VALUE, 0);
    } else if (value.typeId() == QMetaType::Bool) {
        out.sql = value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        out.type = ExprType::BOOLEAN;
        out.tree = tree_literal(ExprTree::BOOLEAN, value.toBool() ? 1 : 0);
    } else if (value.typeId() == QMetaType::LongLong) {
        out.sql = integer_sql(value.toLongLong());
        out.type = ExprType::INTEGER;
        out.tree = tree_literal(ExprTree::INTEGER, value.toLongLong());
    } else if (value.typeId() == QMetaType::Double) {
        // Seventeen significant digits are enough to restore any double exactly: 0.1 is written as
        // 0.10000000000000001. The cast keeps DuckDB from reading the digits as a fixed-point
        // DECIMAL.
        const QString digits = QString::number(value.toDouble(), 'g', 17);
        out.sql = QStringLiteral("CAST(%1 AS DOUBLE)").arg(digits);
        out.type = ExprType::DECIMAL;
        out.tree = tree_literal(ExprTree::DOUBLE, 0, digits);
    } else {
        // Throws when the text holds a NUL character; see expr_sql_text().
        out.sql = expr_sql_text(value.toString());
        out.type = ExprType::TEXT;
        out.tree = tree_literal(ExprTree::TEXT, 0, value.toString());
    }
    auto typed = std::make_shared<ExprTyped>();
    typed->op = ExprTyped::LITERAL;
    typed->type = out.type;
    typed->value = value;
    out.typed = std::move(typed);
    return out;
}

// A text literal that reads as a number, as a number; used where a text meets a number column.
std::optional<CompiledExpr> number_from_text_literal(const CompiledExpr &expr)
{
    // Restricted to literals because their content is known now. The text of a column is known
    // only when the query runs, so it gives no number here.
    if (!expr.literal || expr.type != ExprType::TEXT)
        return std::nullopt;
    // Spaces around the digits are ignored: ' 12 ' gives the integer 12 and '1.5' the decimal 1.5.
    // Whole numbers are tried first so that they stay integers.
    const QString text = expr.literal->toString().trimmed();
    bool ok = false;
    const qlonglong whole = text.toLongLong(&ok);
    if (ok)
        return literal_expr(whole);
    const double number = QLocale::c().toDouble(text, &ok);
    if (ok && std::isfinite(number))
        return literal_expr(number);
    return std::nullopt;
}

QString text_sql(const CompiledExpr &expr)
{
    // SQL that yields the value as VARCHAR, with a missing value staying missing. The CASE for
    // booleans has no ELSE for that reason, and it gives 'True' and 'False' where a cast would
    // give lower case. It also repeats the operand, which is one way the SQL grows quickly.
    switch (expr.type) {
    case ExprType::TEXT:
        return expr.sql;
    case ExprType::BOOLEAN:
        return QStringLiteral("(CASE WHEN %1 THEN 'True' WHEN NOT %1 THEN 'False' END)")
            .arg(expr.sql);
    case ExprType::NONE:
        return QStringLiteral("CAST(NULL AS VARCHAR)");
    default:
        return QStringLiteral("CAST(%1 AS VARCHAR)").arg(expr.sql);
    }
}

QString number_sql(const CompiledExpr &expr)
{
    // SQL that yields the value as a number: true becomes 1 and false 0. A text literal that reads
    // as a number is converted now, so '5' becomes CAST(5 AS BIGINT); other text is cast when the
    // query runs, and DuckDB then fails on content that is no number.
    switch (expr.type) {
    case ExprType::INTEGER:
    case ExprType::DECIMAL:
        return expr.sql;
    case ExprType::BOOLEAN:
        return QStringLiteral("CAST(%1 AS BIGINT)").arg(expr.sql);
    case ExprType::NONE:
        return QStringLiteral("CAST(NULL AS DOUBLE)");
    case ExprType::TEXT:
        if (const auto number = number_from_text_literal(expr))
            return number->sql;
        return QStringLiteral("CAST(%1 AS DOUBLE)").arg(expr.sql);
    default:
        return QStringLiteral("CAST(%1 AS DOUBLE)").arg(expr.sql);
    }
}

// The plain tree of text_sql(expr) and number_sql(expr) where they are the expression itself.
ExprTreePtr text_tree(const CompiledExpr &expr)
{
    // Where text_sql() wraps the expression in a conversion there is no plain tree for the result,
    // so null is returned and the enclosing tree is dropped too.
    return expr.type == ExprType::TEXT ? expr.tree : nullptr;
}

// Follows number_sql(), with null for the types that need a cast, such as a boolean.
ExprTreePtr number_tree(const CompiledExpr &expr)
{
    if (expr.type == ExprType::INTEGER || expr.type == ExprType::DECIMAL)
        return expr.tree;
    if (const auto number = number_from_text_literal(expr))
        return number->tree;
    return nullptr;
}

// The typed form of text_sql(expr) and number_sql(expr).
ExprTypedPtr text_typed(const CompiledExpr &expr)
{
    return expr_typed_text(expr.typed);
}

ExprTypedPtr number_typed(const CompiledExpr &expr)
{
    return expr_typed_number(expr.typed);
}

// Wraps SQL already known to be boolean. The result has no literal value, even for constant TRUE
// or FALSE.
CompiledExpr condition(const QString &sql, ExprTreePtr tree, ExprTypedPtr typed = {})
{
    return {sql, ExprType::BOOLEAN, std::nullopt, std::move(tree), std::move(typed)};
}

// One shared node used by all the COALESCE trees, so nothing may modify it after it is built.
const ExprTreePtr &false_tree()
{
    static const ExprTreePtr tree = tree_literal(ExprTree::BOOLEAN, 0);
    return tree;
}

// A condition as a plain true or false: a missing value counts as false.
CompiledExpr condition_form(const CompiledExpr &expr)
{
    switch (expr.type) {
    case ExprType::BOOLEAN:
        // condition_form() leaves the typed form empty; condition_expr() adds it for all types in
        // one place.
        return condition(QStringLiteral("COALESCE(%1, FALSE)").arg(expr.sql),
                         tree_node(ExprTree::COALESCE, {expr.tree, false_tree()}));
    case ExprType::NONE:
        return condition(QStringLiteral("FALSE"), false_tree());
    case ExprType::INTEGER:
    case ExprType::DECIMAL: {
        const ExprTreePtr is_zero = tree_node(ExprTree::COMPARE, {expr.tree, tree_literal(ExprTree::INTEGER, 0)},
                                              QStringLiteral("<>"));
        // Zero and missing both count as false, any other number as true.
        return condition(QStringLiteral("COALESCE(%1 <> 0, FALSE)").arg(expr.sql),
                         tree_node(ExprTree::COALESCE, {is_zero, false_tree()}));
    }
    case ExprType::TEXT:
        // An empty text counts as false just like a missing one. No plain tree is built for this
        // test.
        return condition(QStringLiteral("COALESCE(length(%1) > 0, FALSE)").arg(expr.sql), nullptr);
    case ExprType::DATETIME:
        // Any date and time that is present counts as true.
        return condition(QStringLiteral("(%1 IS NOT NULL)").arg(expr.sql),
                         tree_node(ExprTree::NOT, {tree_node(ExprTree::IS_NULL, {expr.tree})}));
    case ExprType::ANY:
        break;
    }
    return condition(QStringLiteral("COALESCE(CAST(%1 AS BOOLEAN), FALSE)").arg(expr.sql), nullptr);
}

CompiledExpr condition_expr(const CompiledExpr &expr)
{
    // The typed node wraps the original expression, leaving the per-type rules of condition_form()
    // to whoever reads AS_CONDITION.
    return with_typed(condition_form(expr), typed_node(ExprTyped::AS_CONDITION, ExprType::BOOLEAN, {expr.typed}));
}

QString condition_sql(const CompiledExpr &expr)
{
    return condition_expr(expr).sql;
}

// True where the expression is missing (also NaN for decimals).
CompiledExpr missing_expr(const CompiledExpr &expr)
{
    const ExprTreePtr is_null = tree_node(ExprTree::IS_NULL, {expr.tree});
    ExprTypedPtr typed = typed_node(ExprTyped::IS_MISSING, ExprType::BOOLEAN, {expr.typed});
    // The result is true or false and not NULL, even for a missing value: isnan() of NULL is NULL,
    // but TRUE OR NULL is TRUE. negation() can therefore turn it round.
    if (expr.type == ExprType::DECIMAL)
        return condition(QStringLiteral("(%1 IS NULL OR isnan(%1))").arg(expr.sql),
                         tree_node(ExprTree::OR, {is_null, tree_node(ExprTree::IS_NAN, {expr.tree})}), std::move(typed));
    return condition(QStringLiteral("(%1 IS NULL)").arg(expr.sql), is_null, std::move(typed));
}

// The test must not yield NULL, because NOT NULL is NULL again and the row would match neither
// form. Callers pass tests that are closed off with COALESCE, IS NULL or IS DISTINCT FROM, or that
// are constants.
CompiledExpr negation(const CompiledExpr &test)
{
    return condition(QStringLiteral("(NOT %1)").arg(test.sql), tree_node(ExprTree::NOT, {test.tree}),
                     typed_node(ExprTyped::NOT, ExprType::BOOLEAN, {test.typed}));
}

[[noreturn]] void type_error(const QString &message, int pos)
{
    throw ExprError(QStringLiteral("TypeError"), message + position_text(pos));
}

// Turns a Node tree into a CompiledExpr, children first. The SQL, the type and the typed form of a
// result describe the same value and have to change together; the plain tree is null where no
// plain form exists. The schema is held by reference and must outlive the object. Without a
// function resolver, any call is an unknown function.
class Compiler
{
public:
    Compiler(ExprMode mode, const ExprSchema &schema, const ExprFunctionResolver *functions)
        : m_mode(mode), m_schema(schema), m_functions(functions)
    {}

    // Some forms repeat an operand's SQL, so the text can double with each level: stop at a size
    // no sensible expression reaches.
    CompiledExpr compile(const Node &node)
    {
        // Operands come through here as well, so the size is checked at each level and growth
        // stops at the first one past the limit, before its parent can repeat that SQL.
        CompiledExpr out = compile_node(node);
        if (out.sql.size() > MAX_SQL_CHARS)
            throw ExprError(QStringLiteral("SyntaxError"),
                            QStringLiteral("The expression is too complex to run; split it into steps")
                                + position_text(node.pos));
        return out;
    }

private:
    CompiledExpr compile_node(const Node &node)
    {
        switch (node.kind) {
        case Node::LITERAL:
            return literal_expr(node.value);
        case Node::COLUMN: {
            const ExprColumn *column = m_schema.find(node.text);
            if (!column)
                throw ExprError(QStringLiteral("NameError"),
                                QStringLiteral("Column not found: %1").arg(node.text)
                                    + position_text(node.pos));
            return {expr_sql_identifier(column->name), column->type, std::nullopt,
                    tree_node(ExprTree::COLUMN, {}, column->name),
                    typed_node(ExprTyped::COLUMN, column->type, {}, column->name)};
        }
        case Node::NEGATE: {
            // A text is refused even if it reads as a number: -'5' is an error, although '5' * 2
            // is accepted in compile_binary(). BLANK passes and gives a missing decimal.
            const CompiledExpr operand = compile(*node.args[0]);
            if (operand.type == ExprType::TEXT || operand.type == ExprType::DATETIME)
                type_error(QStringLiteral("Cannot negate a %1 value")
                               .arg(expr_type_word(operand.type).toLower()),
                           node.pos);
            // True and false are negated as the whole numbers 1 and 0.
            const ExprType type = operand.type == ExprType::INTEGER || operand.type == ExprType::BOOLEAN ? ExprType::INTEGER
                                                                                                          : ExprType::DECIMAL;
            return {QStringLiteral("(-%1)").arg(number_sql(operand)), type, std::nullopt, nullptr,
                    typed_node(ExprTyped::NEGATE, type, {number_typed(operand)})};
        }
        case Node::NOT:
            // The operand is first made a plain true or false, so "not" of a missing value is true
            // and the result is not missing itself.
            return negation(condition_expr(compile(*node.args[0])));
        case Node::AND:
        case Node::OR: {
            // Both sides lose their missing values before they are joined, so the three-valued
            // logic of SQL does not show: a missing value "or" true is true, and a missing value
            // "and" true is false.
            const CompiledExpr a = condition_expr(compile(*node.args[0]));
            const CompiledExpr b = condition_expr(compile(*node.args[1]));
            const bool is_and = node.kind == Node::AND;
            return condition(QStringLiteral("(%1 %2 %3)")
                                 .arg(a.sql, is_and ? QStringLiteral("AND") : QStringLiteral("OR"), b.sql),
                             tree_node(is_and ? ExprTree::AND : ExprTree::OR, {a.tree, b.tree}),
                             typed_node(is_and ? ExprTyped::AND : ExprTyped::OR, ExprType::BOOLEAN, {a.typed, b.typed}));
        }
        case Node::BINARY:
            return compile_binary(node);
        case Node::COMPARE:
            return compile_compare(node);
        case Node::METHOD:
            return compile_method(node);
        case Node::LIST:
            type_error(QStringLiteral("A list of values can only follow == or !="), node.pos);
        case Node::CALL:
            return compile_call(node);
        }
        type_error(QStringLiteral("Unsupported expression"), node.pos);
    }

    CompiledExpr compile_binary(const Node &node)
    {
        // The checks below run in a fixed order: missing value, joining of texts, dates, then
        // numbers. Each relies on the earlier ones having returned.
        const CompiledExpr a = compile(*node.args[0]);
        const CompiledExpr b = compile(*node.args[1]);
        const QString &op = node.text;
        if (a.type == ExprType::NONE || b.type == ExprType::NONE) {
            // Arithmetic with a missing value gives a missing value.
            return {QStringLiteral("NULL"), ExprType::NONE, std::nullopt, tree_literal(ExprTree::NULL_VALUE, 0),
                    literal_expr(QVariant()).typed};
        }
        // One text side is enough to turn + into a join, even when that text reads as a number: 1
        // + '2' is the text 12, while 1 * '2' is the number 2. Standing before the date check, it
        // also lets a date be joined to a text.
        if (op == QLatin1String("+")
            && (a.type == ExprType::TEXT || b.type == ExprType::TEXT)) {
            return {QStringLiteral("(%1 || %2)").arg(text_sql(a), text_sql(b)), ExprType::TEXT, std::nullopt, nullptr,
                    typed_node(ExprTyped::CONCAT, ExprType::TEXT, {text_typed(a), text_typed(b)})};
        }
        if (a.type == ExprType::DATETIME || b.type == ExprType::DATETIME)
            return compile_datetime_arithmetic(node, a, b);
        // With one text side, that text has to be a literal that reads as a number: '5' * 2 gives
        // 10, while a text column times 2 is refused at compile time.
        if (a.type == ExprType::TEXT || b.type == ExprType::TEXT) {
            if (!number_from_text_literal(a.type == ExprType::TEXT ? a : b))
                type_error(QStringLiteral("Cannot use %1 with a text value; only + joins texts")
                               .arg(op),
                           node.pos);
        }
        // The arithmetic helper supplies SQL and type; the typed form is added here from the same
        // operands and the type it chose. There is no plain tree, so a filter that contains
        // arithmetic has none either.
        const CompiledExpr out = compile_arithmetic(op, a, b);
        return with_typed(out, typed_node(ExprTyped::ARITHMETIC, out.type, {number_typed(a), number_typed(b)}, op));
    }

    static CompiledExpr compile_arithmetic(const QString &op, const CompiledExpr &a, const CompiledExpr &b)
    {
        const QString x = number_sql(a);
        const QString y = number_sql(b);
        // Booleans count as integers here because number_sql() has already cast them to BIGINT:
        // true + true is the integer 2.
        const bool both_int = (a.type == ExprType::INTEGER || a.type == ExprType::BOOLEAN)
                              && (b.type == ExprType::INTEGER || b.type == ExprType::BOOLEAN);
        if (op == QLatin1String("+") || op == QLatin1String("-") || op == QLatin1String("*")) {
            if (both_int) {
                // Integer arithmetic that overflows 64 bits goes on in decimals instead of failing.
                return {QStringLiteral("CAST((CAST(%1 AS HUGEINT) %2 CAST(%3 AS HUGEINT)) AS BIGINT)")
                            .arg(x, op, y),
                        ExprType::INTEGER, std::nullopt};
            }
            // Casting one side to DOUBLE makes DuckDB carry out the whole operation in floating
            // point, so the other side needs no cast.
            return {QStringLiteral("(CAST(%1 AS DOUBLE) %2 %3)").arg(x, op, y), ExprType::DECIMAL,
                    std::nullopt};
        }
        // The result is a decimal even for two integers: 7 / 2 is 3.5 and 6 / 3 is 2.0.
        if (op == QLatin1String("/")) {
            // Division by zero gives a missing value, as in the grid's other calculations.
            return {QStringLiteral("(CAST(%1 AS DOUBLE) / NULLIF(CAST(%2 AS DOUBLE), 0))").arg(x, y),
                    ExprType::DECIMAL, std::nullopt};
        }
        // Computed as x - y * floor(x / y). For -7 % 3 the floor of -2.33 is -3, which gives -7 +
        // 9 = 2; for 7 % -3 it is also -3, which gives 7 - 9 = -2. A zero divisor becomes NULL and
        // makes the result missing.
        if (op == QLatin1String("%")) {
            // The remainder takes the sign of the divisor, as in spreadsheets.
            const QString sql = QStringLiteral(
                                    "(CAST(%1 AS DOUBLE) - CAST(%2 AS DOUBLE) * "
                                    "floor(CAST(%1 AS DOUBLE) / NULLIF(CAST(%2 AS DOUBLE), 0)))")
                                    .arg(x, y);
            if (both_int)
                return {QStringLiteral("CAST(%1 AS BIGINT)").arg(sql), ExprType::INTEGER,
                        std::nullopt};
            return {sql, ExprType::DECIMAL, std::nullopt};
        }
        // "**"
        return {QStringLiteral("pow(CAST(%1 AS DOUBLE), CAST(%2 AS DOUBLE))").arg(x, y),
                ExprType::DECIMAL, std::nullopt};
    }

    CompiledExpr compile_datetime_arithmetic(const Node &node, const CompiledExpr &a,
                                             const CompiledExpr &b)
    {
        // Reached with at least one date and time side, after BLANK and joins with text were
        // handled. Three forms are accepted: date minus date, date plus or minus days, and days
        // plus date. A number minus a date is an error, and so is a boolean as the number of days.
        const QString &op = node.text;
        // Both moments become microseconds, and one day is 86,400,000,000 of them. A gap of 12
        // hours is 43,200,000,000 and gives 0.5.
        if (op == QLatin1String("-") && a.type == ExprType::DATETIME
            && b.type == ExprType::DATETIME) {
            // The difference of two moments in days.
            return {QStringLiteral("((epoch_us(CAST(%1 AS TIMESTAMP)) - "
                                   "epoch_us(CAST(%2 AS TIMESTAMP))) / 86400000000.0)")
                        .arg(a.sql, b.sql),
                    ExprType::DECIMAL, std::nullopt, nullptr,
                    typed_node(ExprTyped::DAYS_BETWEEN, ExprType::DECIMAL, {a.typed, b.typed})};
        }
        // The days may have a fraction: 1.5 days becomes 129,600,000,000 microseconds. The product
        // is rounded and cast because to_microseconds() takes a whole number. A value of type ANY
        // is let through and cast when the query runs.
        if ((op == QLatin1String("+") || op == QLatin1String("-")) && a.type == ExprType::DATETIME
            && (is_numeric(b.type) || b.type == ExprType::ANY)) {
            return {QStringLiteral("(CAST(%1 AS TIMESTAMP) %2 to_microseconds(CAST(round("
                                   "CAST(%3 AS DOUBLE) * 86400000000) AS BIGINT)))")
                        .arg(a.sql, op, number_sql(b)),
                    ExprType::DATETIME, std::nullopt, nullptr,
                    typed_node(ExprTyped::ADD_DAYS, ExprType::DATETIME, {a.typed, number_typed(b)}, op)};
        }
        // The mirrored form of the case above. The operands are swapped, so ADD_DAYS has the date
        // first in both cases.
        if (op == QLatin1String("+") && b.type == ExprType::DATETIME
            && (is_numeric(a.type) || a.type == ExprType::ANY)) {
            return {QStringLiteral("(CAST(%1 AS TIMESTAMP) + to_microseconds(CAST(round("
                                   "CAST(%2 AS DOUBLE) * 86400000000) AS BIGINT)))")
                        .arg(b.sql, number_sql(a)),
                    ExprType::DATETIME, std::nullopt, nullptr,
                    typed_node(ExprTyped::ADD_DAYS, ExprType::DATETIME, {b.typed, number_typed(a)}, QStringLiteral("+"))};
        }
        type_error(QStringLiteral("Date and time values only take + and - with a number of days, "
                                  "or - with another date and time"),
                   node.pos);
    }

    // Brings two sides of a comparison to a common kind.
    static void align_for_comparison(CompiledExpr &a, CompiledExpr &b)
    {
        // Adapts a text side to the type of the other side and leaves all else alone. A side that
        // cannot be adapted stays a text, and the common fallback further down then deals with it.
        auto fix = [](CompiledExpr &side, const CompiledExpr &other) {
            if (side.type != ExprType::TEXT)
                return;
            if (is_numeric(other.type)) {
                if (const auto number = number_from_text_literal(side)) {
                    side = *number;
                    return;
                }
            } else if (other.type == ExprType::DATETIME && side.literal) {
                // The text is cast by DuckDB, so one that is no date fails when the query runs.
                // The plain tree keeps the raw text in a TIMESTAMP leaf.
                side.sql = QStringLiteral("CAST(%1 AS TIMESTAMP)").arg(side.sql);
                side.typed = typed_node(ExprTyped::AS_DATETIME, ExprType::DATETIME, {side.typed});
                side.type = ExprType::DATETIME;
                side.tree = tree_literal(ExprTree::TIMESTAMP, 0, side.literal->toString());
                return;
            } else if (other.type == ExprType::BOOLEAN && side.literal) {
                // 'True' or ' false ' next to a boolean becomes a real boolean literal; other
                // words stay texts.
                const QString text = side.literal->toString().trimmed().toLower();
                if (text == QLatin1String("true") || text == QLatin1String("false")) {
                    side = literal_expr(text == QLatin1String("true"));
                    return;
                }
            }
        };
        // At most one of these two calls changes anything: when one side has been adapted, the
        // other was not a text to begin with.
        fix(a, b);
        fix(b, a);
        const bool a_text = a.type == ExprType::TEXT;
        const bool b_text = b.type == ExprType::TEXT;
        // Sides of type ANY are left as they are, since their real type is unknown here and DuckDB
        // settles the comparison.
        if (a_text != b_text && a.type != ExprType::NONE && b.type != ExprType::NONE
            && a.type != ExprType::ANY && b.type != ExprType::ANY) {
            // A text meets a number, boolean or date: compare as texts.
            a.tree = text_tree(a);
            b.tree = text_tree(b);
            a.typed = text_typed(a);
            b.typed = text_typed(b);
            // The conversions read the side's type, so the type is set last; set earlier,
            // text_sql() would take the side for a text and return it without a cast. An integer
            // column compared with 'abc' becomes CAST(... AS VARCHAR) here.
            a.sql = text_sql(a);
            b.sql = text_sql(b);
            a.type = b.type = ExprType::TEXT;
        }
        // True meets a number as 1 and false as 0. The type field stays BOOLEAN, but the callers
        // read only sql, tree and typed from here on.
        if (a.type == ExprType::BOOLEAN && is_numeric(b.type)) {
            a.tree = number_tree(a);
            a.typed = number_typed(a);
            a.sql = number_sql(a);
        }
        if (b.type == ExprType::BOOLEAN && is_numeric(a.type)) {
            b.tree = number_tree(b);
            b.typed = number_typed(b);
            b.sql = number_sql(b);
        }
    }

    CompiledExpr compile_one_comparison(const Node &left_node, const QString &op,
                                   const Node &right_node, int pos)
    {
        // Handles three cases in turn: a list on either side, BLANK on either side, and two
        // ordinary values. Each gives SQL that is true or false and not NULL, which
        // compile_compare() and negation() count on.
        if (right_node.kind == Node::LIST || left_node.kind == Node::LIST) {
            const Node &list = right_node.kind == Node::LIST ? right_node : left_node;
            const Node &value_node = right_node.kind == Node::LIST ? left_node : right_node;
            if (value_node.kind == Node::LIST)
                type_error(QStringLiteral("Two lists cannot be compared"), pos);
            if (op != QLatin1String("==") && op != QLatin1String("!="))
                type_error(QStringLiteral("A list of values can only follow == or !="), pos);
            const CompiledExpr value = compile(value_node);
            // BLANK is kept out of the item list because x IN (NULL) is not true in SQL, even for
            // a missing x. It becomes a separate test below.
            bool has_blank = false;
            QList<CompiledExpr> items;
            for (const auto &item_node : list.args) {
                if (item_node->kind == Node::LIST)
                    type_error(QStringLiteral("A list cannot hold another list"), item_node->pos);
                const CompiledExpr item = compile(*item_node);
                if (item.type == ExprType::NONE)
                    has_blank = true;
                else
                    items << item;
            }
            // Decide once how the value meets the items: as texts when any item cannot be
            // brought to the value's kind.
            bool as_text = false;
            // For an integer column, [1, '2'] stays numeric because '2' reads as a number, while
            // [1, 'x'] switches the column and all the items to text. The choice covers the list
            // as a whole, since the items share one IN.
            for (const CompiledExpr &item : items) {
                if (value.type == ExprType::ANY || item.type == ExprType::ANY)
                    continue;
                if (item.type == ExprType::TEXT) {
                    if (is_numeric(value.type) && number_from_text_literal(item))
                        continue;
                    if (value.type == ExprType::DATETIME && item.literal)
                        continue;
                    if (value.type != ExprType::TEXT)
                        as_text = true;
                } else if (value.type == ExprType::TEXT) {
                    as_text = true;
                }
            }
            QStringList item_sql;
            // The first argument is the tested value and the items follow, in the plain tree and
            // in the typed form alike.
            std::vector<ExprTreePtr> in_args{as_text ? text_tree(value) : value.tree};
            std::vector<ExprTypedPtr> typed_args{as_text ? text_typed(value) : value.typed};
            for (const CompiledExpr &item : items) {
                if (as_text) {
                    item_sql << text_sql(item);
                    in_args.push_back(text_tree(item));
                    typed_args.push_back(text_typed(item));
                } else if (item.type == ExprType::TEXT && is_numeric(value.type)) {
                    // The result is dereferenced without a check: a text item that does not read
                    // as a number would have set as_text above and gone to the first branch.
                    const CompiledExpr number = *number_from_text_literal(item);
                    item_sql << number.sql;
                    in_args.push_back(number.tree);
                    typed_args.push_back(number.typed);
                } else if (item.type == ExprType::TEXT && value.type == ExprType::DATETIME) {
                    // The item is known to be a literal, because a text without a known value
                    // would have set as_text.
                    item_sql << QStringLiteral("CAST(%1 AS TIMESTAMP)").arg(item.sql);
                    in_args.push_back(tree_literal(ExprTree::TIMESTAMP, 0, item.literal->toString()));
                    typed_args.push_back(typed_node(ExprTyped::AS_DATETIME, ExprType::DATETIME, {item.typed}));
                } else {
                    item_sql << item.sql;
                    in_args.push_back(item.tree);
                    typed_args.push_back(item.typed);
                }
            }
            ExprTypedPtr typed_test = typed_node(ExprTyped::IN_LIST, ExprType::BOOLEAN, std::move(typed_args));
            // The node was created just above and nobody else holds it yet, so it can still be
            // changed here although the pointer type is const.
            if (typed_test)
                std::const_pointer_cast<ExprTyped>(typed_test)->blank = has_blank;
            // Stays empty when the list has no items or nothing but BLANK, as IN with empty
            // parentheses is not valid SQL.
            std::optional<CompiledExpr> in_list;
            if (!item_sql.isEmpty())
                in_list = condition(QStringLiteral("COALESCE(%1 IN (%2), FALSE)")
                                        .arg(as_text ? text_sql(value) : value.sql,
                                             item_sql.join(QStringLiteral(", "))),
                                    tree_node(ExprTree::COALESCE,
                                              {tree_node(ExprTree::IN_LIST, std::move(in_args)), false_tree()}));
            CompiledExpr test;
            // For == [1, BLANK] this gives (x IN (1), with missing as false) OR (x is missing).
            if (in_list && has_blank) {
                const CompiledExpr missing = missing_expr(value);
                test = condition(QStringLiteral("(%1 OR %2)").arg(in_list->sql, missing.sql),
                                 tree_node(ExprTree::OR, {in_list->tree, missing.tree}));
            } else if (in_list) {
                test = *in_list;
            } else if (has_blank) {
                test = missing_expr(value);
            } else {
                // Nothing is equal to an item of an empty list: == is false for all rows and,
                // after negation, != is true for all rows.
                test = condition(QStringLiteral("FALSE"), false_tree());
            }
            // Replaces whatever typed form the branches produced, such as the bare missing test,
            // with the IN_LIST node that covers items and BLANK together.
            test.typed = typed_test;
            return op == QLatin1String("==") ? test : negation(test);
        }
        CompiledExpr a = compile(left_node);
        CompiledExpr b = compile(right_node);
        // The test for a missing value. BLANK == BLANK is a constant true; otherwise the other
        // side goes to missing_expr(), so a decimal NaN also equals BLANK. An order such as < has
        // no meaning here and is refused.
        if (a.type == ExprType::NONE || b.type == ExprType::NONE) {
            if (op != QLatin1String("==") && op != QLatin1String("!="))
                type_error(QStringLiteral("BLANK can only be compared with == or !="), pos);
            CompiledExpr test;
            if (a.type == ExprType::NONE && b.type == ExprType::NONE)
                test = condition(QStringLiteral("TRUE"), tree_literal(ExprTree::BOOLEAN, 1), literal_expr(true).typed);
            else
                test = missing_expr(a.type == ExprType::NONE ? b : a);
            return op == QLatin1String("==") ? test : negation(test);
        }
        align_for_comparison(a, b);
        // IS NOT DISTINCT FROM gives an answer for NULL too: two missing values are equal, and a
        // missing one differs from a present one. Under !=, col[A] != 5 therefore keeps the rows
        // where A is missing.
        if (op == QLatin1String("=="))
            return condition(QStringLiteral("(%1 IS NOT DISTINCT FROM %2)").arg(a.sql, b.sql),
                             tree_node(ExprTree::IS_NOT_DISTINCT, {a.tree, b.tree}),
                             typed_node(ExprTyped::SAME, ExprType::BOOLEAN, {a.typed, b.typed}));
        if (op == QLatin1String("!="))
            return condition(QStringLiteral("(%1 IS DISTINCT FROM %2)").arg(a.sql, b.sql),
                             tree_node(ExprTree::IS_DISTINCT, {a.tree, b.tree}),
                             typed_node(ExprTyped::DIFFERENT, ExprType::BOOLEAN, {a.typed, b.typed}));
        // An order test with a missing side is false in both directions. As a result not (col[A] <
        // 5) and col[A] >= 5 differ: for a missing A the first is true and the second false.
        return condition(QStringLiteral("COALESCE(%1 %2 %3, FALSE)").arg(a.sql, op, b.sql),
                         tree_node(ExprTree::COALESCE, {tree_node(ExprTree::COMPARE, {a.tree, b.tree}, op), false_tree()}),
                         typed_node(ExprTyped::ORDER, ExprType::BOOLEAN, {a.typed, b.typed}, op));
    }

    CompiledExpr compile_compare(const Node &node)
    {
        QStringList parts;
        std::vector<ExprTreePtr> trees;
        std::vector<ExprTypedPtr> typed;
        // A chain is split into neighbouring pairs: 1 < col[A] < 5 becomes 1 < col[A] AND col[A] <
        // 5. The middle operand is compiled twice and its SQL appears twice. Each pair is aligned
        // by itself, so the same operand may be a number in one pair and a text in the other.
        for (qsizetype i = 0; i < node.ops.size(); ++i) {
            const CompiledExpr part = compile_one_comparison(*node.args[size_t(i)], node.ops[i],
                                                             *node.args[size_t(i + 1)], node.pos);
            parts << part.sql;
            trees.push_back(part.tree);
            typed.push_back(part.typed);
        }
        if (parts.size() == 1)
            return condition(parts.first(), trees.front(), typed.front());
        return condition(QStringLiteral("(%1)").arg(parts.join(QStringLiteral(" AND "))),
                         tree_node(ExprTree::AND, std::move(trees)),
                         typed_node(ExprTyped::AND, ExprType::BOOLEAN, std::move(typed)));
    }

    CompiledExpr compile_method(const Node &node)
    {
        const CompiledExpr target = compile(*node.args[0]);
        const CompiledExpr arg = compile(*node.args[1]);
        QString function;
        // parse_postfix() lets three names through, so the last branch stands for contains. Both
        // sides are converted to text, which lets a number column be tested by its digits; the
        // plain tree exists when both were texts already. A missing value on either side gives
        // false.
        if (node.text == QLatin1String("startswith"))
            function = QStringLiteral("starts_with");
        else if (node.text == QLatin1String("endswith"))
            function = QStringLiteral("ends_with");
        else
            function = QStringLiteral("contains");
        return {QStringLiteral("COALESCE(%1(%2, %3), FALSE)")
                    .arg(function, text_sql(target), text_sql(arg)),
                ExprType::BOOLEAN, std::nullopt,
                tree_node(ExprTree::COALESCE, {tree_node(ExprTree::TEXT_TEST, {text_tree(target), text_tree(arg)}, node.text), false_tree()}),
                typed_node(ExprTyped::TEXT_TEST, ExprType::BOOLEAN, {text_typed(target), text_typed(arg)}, node.text)};
    }

    CompiledExpr compile_call(const Node &node)
    {
        if (!m_functions)
            throw ExprError(QStringLiteral("NameError"),
                            QStringLiteral("Unknown function %1").arg(node.text)
                                + position_text(node.pos));
        QList<CompiledExpr> args;
        // The arguments are compiled before the try block. Their errors already carry a position,
        // and the handler below would add a second one.
        for (const auto &arg : node.args) {
            if (arg->kind == Node::LIST)
                type_error(QStringLiteral("A list of values can only follow == or !="), arg->pos);
            args << compile(*arg);
        }
        try {
            const CompiledExpr out = m_functions->compile_call(node.text, args, m_schema);
            std::vector<ExprTypedPtr> typed;
            for (const CompiledExpr &arg : args)
                typed.push_back(arg.typed);
            return with_typed(out, typed_node(ExprTyped::CALL, out.type, std::move(typed), node.text));
        } catch (const ExprError &e) {
            // The resolver receives no position and so cannot report one. The error is thrown
            // again with its class kept and the place of the call added.
            throw ExprError(e.err_class, e.message() + position_text(node.pos));
        }
    }

    ExprMode m_mode;
    const ExprSchema &m_schema;
    const ExprFunctionResolver *m_functions;
};

} // namespace

// ---------------------------------------------------------------------------------------------

QString expr_type_word(ExprType type)
{
    // Words meant for users. BLANK and unknown types share "Any".
    switch (type) {
    case ExprType::INTEGER:
        return QStringLiteral("Integer");
    case ExprType::DECIMAL:
        return QStringLiteral("Decimal");
    case ExprType::TEXT:
        return QStringLiteral("Text");
    case ExprType::BOOLEAN:
        return QStringLiteral("Boolean");
    case ExprType::DATETIME:
        return QStringLiteral("DateTime");
    case ExprType::NONE:
    case ExprType::ANY:
        break;
    }
    return QStringLiteral("Any");
}

ExprType expr_type_from_dtype(const QString &dtype)
{
    // Matches by prefix, so one test covers all widths: int64, uint8 and Int64 are integers and
    // datetime64[ns] is a date and time. A dtype that fits no test becomes ANY, for which the
    // compiler mostly leaves conversions to DuckDB.
    if (dtype.startsWith(QLatin1String("int")) || dtype.startsWith(QLatin1String("uint"))
        || dtype.startsWith(QLatin1String("Int")) || dtype.startsWith(QLatin1String("UInt")))
        return ExprType::INTEGER;
    if (dtype.startsWith(QLatin1String("float")) || dtype.startsWith(QLatin1String("Float")))
        return ExprType::DECIMAL;
    if (dtype.startsWith(QLatin1String("bool")))
        return ExprType::BOOLEAN;
    if (dtype.startsWith(QLatin1String("datetime")) || dtype.startsWith(QLatin1String("date")))
        return ExprType::DATETIME;
    if (dtype == QLatin1String("object") || dtype == QLatin1String("string")
        || dtype == QLatin1String("str"))
        return ExprType::TEXT;
    return ExprType::ANY;
}

const ExprColumn *ExprSchema::find(const QString &name) const
{
    // Names must match exactly, including case, and the first match wins. The pointer refers into
    // columns and stays valid only as long as that list is not changed.
    for (const ExprColumn &column : columns) {
        if (column.name == name)
            return &column;
    }
    return nullptr;
}

CompiledExpr compile_expression(const QString &text, ExprMode mode, const ExprSchema &schema,
                                const ExprFunctionResolver *functions)
{
    Parser parser(tokenize(text), mode);
    const NodePtr root = parser.parse();
    // The resolver is passed on in formula mode only. A formula result also has its plain tree
    // removed below, so callers find a tree only on filters, while the typed form is returned in
    // both modes.
    Compiler compiler(mode, schema, mode == ExprMode::FORMULA ? functions : nullptr);
    CompiledExpr out = compiler.compile(*root);
    if (mode == ExprMode::FORMULA)
        out.tree.reset();
    return out;
}

CompiledExpr compile_filter_expression(const QString &text, const ExprSchema &schema)
{
    // The type is checked before conversion, since condition_expr() would accept any type: col[A]
    // + 1 is refused here and not read as "not zero". The final wrap makes rows with a missing
    // result count as false.
    const CompiledExpr expr = compile_expression(text, ExprMode::FILTER, schema, nullptr);
    if (expr.type != ExprType::BOOLEAN)
        throw ExprError(QStringLiteral("TypeError"),
                        QStringLiteral("A filter must be a condition, such as col[A] > 1"));
    return condition_expr(expr);
}

// Control characters and line or paragraph separators: kept as they are, they would break a
// line of text that holds the expression into two.
static bool needs_code_escape(char16_t u)
{
    // The writer escapes these characters and expr_read_escape() accepts exactly these codes, so
    // both sides stay in step through this one test.
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
}

static QString escaped_for_expression(const QString &text, QStringView quoted)
{
    QString escaped;
    escaped.reserve(text.size() + 2);
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        // The backslash is escaped whatever quoted holds; otherwise a text ending in one would
        // swallow the closing character.
        if (u == u'\\' || quoted.contains(ch)) {
            escaped += QLatin1Char('\\');
            escaped += ch;
        } else if (needs_code_escape(u)) {
            escaped += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        } else {
            escaped += ch;
        }
    }
    return escaped;
}

QString expr_column_ref(const QString &column_name)
{
    // A column named a]b is written as col[a\]b].
    return QStringLiteral("col[") + escaped_for_expression(column_name, u"]") + QLatin1Char(']');
}

QString expr_text_literal(const QString &text)
{
    // It's becomes 'It\'s'. Double quotes need no escape, since the literal is closed by a single
    // quote.
    return QLatin1Char('\'') + escaped_for_expression(text, u"'") + QLatin1Char('\'');
}

qsizetype expr_read_escape(QStringView text, qsizetype at, QStringView quotable, QString &out)
{
    // Returns how many characters the escape takes and adds its meaning to out. On 0 nothing has
    // been added, and the caller treats the backslash as an ordinary character; a backslash at the
    // very end is such a case.
    if (at + 1 >= text.size() || text[at] != QLatin1Char('\\'))
        return 0;
    const QChar next = text[at + 1];
    if (next == QLatin1Char('\\') || quotable.contains(next)) {
        out += next;
        return 2;
    }
    if (next != QLatin1Char('u') || at + 6 > text.size())
        return 0;
    char16_t code = 0;
    // Reads four hexadecimal digits in either case: 000A gives 0, 0, 0, then 10. Four digits fill
    // a char16_t exactly, so the sum cannot overflow.
    for (const QChar digit : text.mid(at + 2, 4)) {
        const int value = QStringView(QStringLiteral("0123456789abcdef")).indexOf(digit, 0, Qt::CaseInsensitive);
        if (value < 0)
            return 0;
        code = char16_t(code * 16 + value);
    }
    // Only the escapes the writer makes: any other backslash stands for itself, as it always
    // did in typed texts.
    if (!needs_code_escape(code))
        return 0;
    out += QChar(code);
    return 6;
}

QString expr_value_literal(const QVariant &value)
{
    // A null QString still counts as a text and is written as ''; a null value of another type is
    // written as BLANK.
    if (!value.isValid() || (value.isNull() && value.typeId() != QMetaType::QString))
        return QStringLiteral("BLANK");
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // The language has no number literal for infinity or NaN, so these are written as texts.
        if (!std::isfinite(number))
            return expr_text_literal(QString::number(number));
        // The shortest digits that read back as the same double: 0.1 stays 0.1. A whole value such
        // as 3.0 is written as 3, which the tokenizer reads as an integer.
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toString();
    case QMetaType::QDateTime: {
        const QDateTime moment = value.toDateTime();
        // Milliseconds are written only when there are some. The result is a text literal, which
        // align_for_comparison() turns into a timestamp when it meets a date and time.
        QString text = moment.toString(moment.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                                            : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        return expr_text_literal(text);
    }
    case QMetaType::QDate:
        return expr_text_literal(value.toDate().toString(Qt::ISODate));
    default:
        return expr_text_literal(value.toString());
    }
}

QString expr_text_sql(const CompiledExpr &expr)
{
    return text_sql(expr);
}

QString expr_datetime_from_text_sql(const QString &trimmed_text_sql)
{
    // The plain cast is tried first, then the listed formats, and text that fits none gives NULL
    // instead of an error. With the year last, slashes mean month first and dots mean day first:
    // 03/04/2024 is 4 March and 03.04.2024 is 3 April. The argument is inserted twice; arg()
    // replaces only % followed by a digit, so %m or %d in the formats stay untouched.
    return QStringLiteral("COALESCE(TRY_CAST(%1 AS TIMESTAMP), try_strptime(%1, ['%m/%d/%Y', '%m/%d/%Y %H:%M', "
                          "'%m/%d/%Y %H:%M:%S', '%d.%m.%Y', '%d.%m.%Y %H:%M', '%d.%m.%Y %H:%M:%S', '%Y/%m/%d', "
                          "'%Y/%m/%d %H:%M', '%Y/%m/%d %H:%M:%S', "
                          "'%b %d %Y', '%b %d, %Y', '%B %d %Y', '%B %d, %Y', '%d %b %Y', '%d %B %Y', "
                          "'%b %d %Y %H:%M:%S', '%B %d, %Y %H:%M:%S']))")
        .arg(trimmed_text_sql);
}

QString expr_number_sql(const CompiledExpr &expr)
{
    return number_sql(expr);
}

QString expr_condition_sql(const CompiledExpr &expr)
{
    return condition_sql(expr);
}

QString expr_missing_sql(const CompiledExpr &expr)
{
    return missing_expr(expr).sql;
}

CompiledExpr expr_literal(const QVariant &value)
{
    return literal_expr(value);
}

bool expr_type_is_numeric(ExprType type)
{
    return is_numeric(type);
}

QString expr_sql_identifier(const QString &name)
{
    return sql_identifier(name);
}

QString expr_sql_text(const QString &text)
{
    // Thrown without a position, because this function sees only the text.
    if (text.contains(QChar(0)))
        throw ExprError(QStringLiteral("ValueError"),
                        QStringLiteral("A text value cannot hold the NUL character"));
    QString escaped = text;
    // Doubling the single quote is the only escape a standard SQL string needs: it's becomes
    // 'it''s'. A backslash has no special meaning there and passes unchanged.
    escaped.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

ExprTypedPtr expr_typed_text(const ExprTypedPtr &expr)
{
    // A missing typed form stays missing, and a value that is already text gets no extra node.
    if (!expr || expr->type == ExprType::TEXT)
        return expr;
    return typed_node(ExprTyped::AS_TEXT, ExprType::TEXT, {expr});
}

ExprTypedPtr expr_typed_number(const ExprTypedPtr &expr)
{
    if (!expr || is_numeric(expr->type))
        return expr;
    // Follows number_sql(), which also turns a readable text literal into a number at compile
    // time, so the typed form and the SQL show the same literal.
    if (expr->op == ExprTyped::LITERAL && expr->type == ExprType::TEXT) {
        if (const auto number = number_from_text_literal(literal_expr(expr->value)))
            return number->typed;
    }
    // The result type matches the casts in number_sql(): BIGINT for a boolean, DOUBLE for the
    // rest.
    return typed_node(ExprTyped::AS_NUMBER, expr->type == ExprType::BOOLEAN ? ExprType::INTEGER : ExprType::DECIMAL, {expr});
}
