/*
 * Colours code by running lists of regular expressions over each line of text. The constructors of
 * the concrete highlighters fill STYLES first and then add rules, each of which takes its format
 * from that table. The shared highlightBlock applies the rules in the order they were added, and a
 * later rule paints over an earlier one. The order of the add_rule calls is therefore part of the
 * behaviour. Lines are coloured independently, with no state carried from one to the next.
 */
#include "common/commonwidgets_highlighters.h"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

// Patterns shared by more than one highlighter.
static const QString DOUBLE_QUOTED = QStringLiteral(R"re("[^"\\]*(\\.[^"\\]*)*")re");
// A backslash consumes the character after it, so an escaped quote does not end the string:
// 'it\'s' is one match. A string without its closing quote does not match.
static const QString SINGLE_QUOTED = QStringLiteral(R"re('[^'\\]*(\\.[^'\\]*)*')re");
// The word boundaries leave digits inside names alone, such as the 2 in var2.
static const QStringList NUMBER_PATTERNS = {
    QStringLiteral(R"re(\b[+-]?[0-9]+[lL]?\b)re"),
    QStringLiteral(R"re(\b[+-]?0[xX][0-9A-Fa-f]+[lL]?\b)re"),
    QStringLiteral(R"re(\b[+-]?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\b)re"),
};

// Relative luminance and contrast ratio as the web's accessibility guidelines define them.
static double luminance(const QColor &color)
{
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The order of the arguments does not matter. Results run from 1 for equal luminance to 21 for
// black on white (1.05 / 0.05); the 0.05 also keeps the divisor above zero.
static double contrast_ratio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `color`, lightened on a dark editor (darkened on a light one) until it reads at 4.5:1 against
// the editor's background in each of its states.
static QColor readable_on_editor(const QColor &color)
{
    // The palette is read at the time of the call, so a later theme change does not adjust a
    // colour already computed.
    const QPalette palette = QGuiApplication::palette();
    const QColor backgrounds[] = {palette.color(QPalette::Active, QPalette::Base),
                                  palette.color(QPalette::Inactive, QPalette::Base),
                                  palette.color(QPalette::Disabled, QPalette::Base)};
    const auto worst = [&](const QColor &candidate) {
        // Starts at the highest possible ratio, so the first background already replaces it or
        // equals it.
        double lowest = 21.0;
        for (const QColor &background : backgrounds)
            lowest = std::min(lowest, contrast_ratio(candidate, background));
        return lowest;
    };
    // Either direction can reach the target on the active background: at a luminance of 0.18,
    // white gives 1.05 / 0.23 = 4.57 and black 0.23 / 0.05 = 4.6, both above 4.5.
    const bool dark = luminance(backgrounds[0]) < 0.18;
    QColor adjusted = color.toHsl();
    // 64 steps of 4 cover the whole lightness range of 0 to 255, so the loop ends at white or
    // black at the latest, even if the target is not met. Hue and saturation are kept.
    for (int step = 0; step < 64 && worst(adjusted) < 4.5; ++step)
        adjusted.setHsl(adjusted.hslHue(), adjusted.hslSaturation(),
                        std::clamp(adjusted.lightness() + (dark ? 4 : -4), 0, 255));
    return adjusted.toRgb();
}

// Boundaries on both sides keep "in" from matching inside "print". The words are inserted
// unescaped, so they must not contain characters special to regular expressions.
static QStringList wordPatterns(const QStringList &words)
{
    QStringList patterns;
    patterns.reserve(words.size());
    for (const QString &word : words)
        patterns.append(QStringLiteral("\\b%1\\b").arg(word));
    return patterns;
}

// ---------------------------------------------------------------------------------------------

ZLVRuleHighlighter::ZLVRuleHighlighter(QTextDocument *document)
    : QSyntaxHighlighter(document)
{
}

QTextCharFormat ZLVRuleHighlighter::format_text(const QString &color, const QString &style)
{
    QTextCharFormat format;
    format.setForeground(QColor::fromString(color));
    // The style is searched for substrings, so "bold italic" sets both and an empty style sets
    // neither.
    if (style.contains(QLatin1String("bold")))
        format.setFontWeight(QFont::Bold);
    if (style.contains(QLatin1String("italic")))
        format.setFontItalic(true);
    return format;
}

void ZLVRuleHighlighter::add_rule(const QString &pattern, int group, const QString &style_name)
{
    // The format is looked up now, not when text is painted: STYLES must be complete before the
    // first rule is added, and later changes to it do not reach existing rules.
    rules.append({QRegularExpression(pattern), group, STYLES.value(style_name)});
}

void ZLVRuleHighlighter::add_rules(const QStringList &patterns, const QString &style_name)
{
    for (const QString &pattern : patterns)
        add_rule(pattern, 0, style_name);
}

void ZLVRuleHighlighter::highlightBlock(const QString &text)
{
    if (text.isEmpty())
        return;
    // setFormat replaces what earlier rules set for the same characters, so the last rule to match
    // a character decides its look.
    for (const HighlightingRule &rule : std::as_const(rules)) {
        QRegularExpressionMatch match = rule.pattern.match(text, 0);
        while (match.hasMatch()) {
            const qsizetype start = match.capturedStart(rule.group);
            const qsizetype length = match.capturedLength(rule.group);
            // The search resumes after the coloured group, not necessarily after the whole match;
            // for group 0 the two are the same.
            qsizetype next = start + length;
            if (start >= 0 && length > 0)
                setFormat(int(start), int(length), rule.format);
            // A group that did not take part, or an empty span, must still move the search on.
            if (start < 0 || length == 0)
                next = qMax(match.capturedEnd(0), match.capturedStart(0) + 1);
            // An empty match at position 3 resumes at 4, and one at the very end gives size + 1
            // and stops here. Without that step the same empty match would be found again without
            // end.
            if (next > text.size())
                break;
            match = rule.pattern.match(text, next);
        }
    }
    setCurrentBlockState(0);
}

// ---------------------------------------------------------------------------------------------

const QStringList ZLVPythonHighlighter::keywords = {
    "False", "None", "True", "__peg_parser__", "and", "as", "assert", "async", "await",
    "break", "class", "continue", "def", "del", "elif", "else", "except", "finally", "for",
    "from", "global", "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass",
    "raise", "return", "try", "while", "with", "yield",
};

// These are patterns, so characters with a special meaning are escaped. Overlaps such as "<" and
// "<=" do no harm because all of them share one style.
const QStringList ZLVPythonHighlighter::operators = {
    "=", "==", "!=", "<", "<=", ">", ">=",
    R"(\+)", "-", R"(\*)", "/", "//", R"(\%)", R"(\*\*)",
    R"(\+=)", "-=", R"(\*=)", "/=", R"(\%=)",
    R"(\^)", R"(\|)", R"(\&)", R"(\~)", ">>", "<<",
};

const QStringList ZLVPythonHighlighter::braces = {
    R"(\{)", R"(\})", R"(\()", R"(\))", R"(\[)", R"(\])",
};

ZLVPythonHighlighter::ZLVPythonHighlighter(QTextDocument *document, bool highlight_triple_string)
    : ZLVRuleHighlighter(document)
    , highlight_triple_string(highlight_triple_string)
{
    STYLES = {
        {"keyword", format_text("green")},
        {"operator", format_text("red")},
        {"brace", format_text("darkGray")},
        {"defclass", format_text("red")},
        {"string", format_text("darkGreen")},
        {"comment", format_text("darkCyan", "italic")},
        {"self", format_text("green")},
        {"numbers", format_text("green")},
    };

    // Strings come after keywords, operators and braces so that an "if" or a bracket within quotes
    // takes the string colour.
    add_rules(wordPatterns(keywords), "keyword");
    add_rules(operators, "operator");
    add_rules(braces, "brace");
    add_rule(R"(\bself\b)", 0, "self");
    add_rule(DOUBLE_QUOTED, 0, "string");
    add_rule(SINGLE_QUOTED, 0, "string");
    // This and the next rule colour single quote marks, so a string still being typed shows its
    // opening quote in the string colour.
    add_rule(R"(")", 0, "string");
    add_rule(R"(\')", 0, "string");
    // Group 1 limits the colour to the name: in "def run" the word run gets it, while def keeps
    // the keyword colour.
    add_rule(R"(\bdef\b\s*(\w+))", 1, "defclass");
    add_rule(R"(\bclass\b\s*(\w+))", 1, "defclass");
    add_rule(R"(#[^\n]*)", 0, "comment");
    add_rules(NUMBER_PATTERNS, "numbers");
}

// ---------------------------------------------------------------------------------------------

const QStringList ZLVHighlighter::operators = {
    "==", "!=", "<", "<=", ">", ">=",
    R"(\+)", "-", R"(\*)", "/", "//", R"(\%)", R"(\*\*)",
    R"(\band\b)", R"(\bor\b)", R"(\bTrue\b)", R"(\bFalse\b)",
};

const QStringList ZLVHighlighter::braces = {R"(\()", R"(\))"};

ZLVHighlighter::ZLVHighlighter(QTextDocument *document, bool zlv_formula_mode,
                               const std::optional<QStringList> &arr_function_name)
    : ZLVRuleHighlighter(document)
    , zlv_formula_mode(zlv_formula_mode)
{
    STYLES = {
        {"operator", format_text("red")},
        {"brace", format_text("magenta")},
        {"string", format_text("green")},
        {"numbers", format_text("green")},
        {"zlv_column", format_text("darkCyan")},
        {"zlv_formula", format_text("magenta")},
        {"zlv_missing_element", format_text("red", "bold")},
    };

    // Added first so that later rules show through: in col["age"] the quoted name ends up in the
    // string colour and the rest in the column colour.
    add_rule(R"(\bcol\[.+\])", 0, "zlv_column");
    add_rule(DOUBLE_QUOTED, 0, "string");
    add_rule(SINGLE_QUOTED, 0, "string");
    add_rules(NUMBER_PATTERNS, "numbers");
    add_rules(operators, "operator");
    add_rules(braces, "brace");

    // Outside formula mode the rules end here, and arr_function_name has no effect.
    if (!zlv_formula_mode)
        return;
    add_rule("___.+___", 0, "zlv_missing_element");
    // No list and an empty list differ. Without a list, any upper-case name directly before a
    // parenthesis counts as a function, so "ROUND(" matches and "round(" does not. With an empty
    // list no function name is coloured.
    if (!arr_function_name) {
        add_rule(R"(\b[A-Z]+[A-Z0-9\.\_]*\()", 0, "zlv_formula");
        return;
    }
    // Names come from the function catalogue and from user-defined functions: taken literally,
    // so a name can neither break the pattern nor make it backtrack without end.
    for (const QString &name : *arr_function_name)
        add_rule(QStringLiteral("\\b%1\\(").arg(QRegularExpression::escape(name)), 0, "zlv_formula");
}

// ---------------------------------------------------------------------------------------------

static QStringList sqlKeywordPatterns()
{
    static const QStringList words = {
        "SELECT", "FROM", "WHERE", "LIMIT", "AND", "ORDER BY", "OR", "NOT", "BETWEEN", "IN",
        "IS", "EXISTS", "ANY", "TOP", "ASC", "DESC", "GROUP BY", "HAVING", "LIKE", "UNION",
        "VALUES", "ALL", "SOME", "AS", "DISTINCT", "COUNT", "MIN", "MAX", "AVG", "SUM",
        "SIMILAR", "OFFSET", "FETCH", "DISTRIBUTE", "MEMBER", "SUBMULTISET", "CONTAINS",
        "EQUALS", "PRECEDES", "SUCCEEDS", "MULTISET", "INTERSECT", "EXCEPT", "MINUS",
    };
    // Matching is case-sensitive, so each word is added in three spellings: "ORDER BY", "Order by"
    // and "order by". Other mixtures, such as "Order By", are not coloured.
    QStringList forms = words;
    for (const QString &word : words) {
        const QString lower = word.toLower();
        forms.append(lower.left(1).toUpper() + lower.mid(1));
        forms.append(lower);
    }
    return wordPatterns(forms);
}

// Holds finished patterns, unlike the Python keywords, which are bare words; the constructor
// therefore adds them without calling wordPatterns.
const QStringList ZLVSQLHighlighter::keywords = sqlKeywordPatterns();

const QStringList ZLVSQLHighlighter::operators = {
    "=", "<>", "<", "<=", ">", ">=", R"(\+)", "-", R"(\*)", "/", "//", R"(\%)",
};

const QStringList ZLVSQLHighlighter::braces = {R"(\()", R"(\))"};

ZLVSQLHighlighter::ZLVSQLHighlighter(QTextDocument *document)
    : ZLVRuleHighlighter(document)
{
    // The keyword colour is fitted to the editor's background before it enters STYLES, since the
    // rules take their formats from there. The other colours are used as given.
    QTextCharFormat keyword = format_text("darkGreen", "bold");
    keyword.setForeground(readable_on_editor(keyword.foreground().color()));
    STYLES = {
        {"keyword", keyword},
        {"operator", format_text("darkGray", "bold")},
        {"brace", format_text("gray", "bold")},
        {"string", format_text("red")},
        {"string2", format_text("magenta")},
        {"numbers", format_text("red")},
        {"comment", format_text("darkCyan", "italic")},
    };

    // Strings follow the keywords and operators so that quoted text keeps its own colour. The
    // comment rule is last, so keywords, numbers and the two dashes themselves all take the
    // comment style.
    add_rules(keywords, "keyword");
    add_rules(operators, "operator");
    add_rules(braces, "brace");
    add_rule(SINGLE_QUOTED, 0, "string");
    add_rule(DOUBLE_QUOTED, 0, "string2");
    add_rules(NUMBER_PATTERNS, "numbers");
    add_rule(R"(--[^\n]*)", 0, "comment");
}
