#pragma once

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include <optional>

QT_BEGIN_NAMESPACE
class QTextDocument;
QT_END_NAMESPACE

// One highlighting rule: the span of capture group `group` of every match of `pattern` gets `format`.
struct HighlightingRule
{
    QRegularExpression pattern;
    int group = 0;
    QTextCharFormat format;
};

// Shared mechanism of the three highlighters: a style table and an ordered rule list, applied rule
// after rule to each line; a later rule's format replaces an earlier one's on the same characters.
// No state carries from one line to the next. Owned by the document it colours.
class ZLVRuleHighlighter : public QSyntaxHighlighter
{
    Q_OBJECT

public:
    // A format with the named (SVG keyword, case-insensitive) colour; "bold" / "italic" in `style`
    // set the weight / slant. Nothing else is set, so the editor's font shows through.
    static QTextCharFormat format_text(const QString &color, const QString &style = QString());

    QHash<QString, QTextCharFormat> STYLES;
    QList<HighlightingRule> rules;

protected:
    explicit ZLVRuleHighlighter(QTextDocument *document);

    void add_rule(const QString &pattern, int group, const QString &style_name);
    void add_rules(const QStringList &patterns, const QString &style_name);

    void highlightBlock(const QString &text) override;
};

// Python code: keywords, operators, braces, self, strings, def/class names, comments, numbers.
class ZLVPythonHighlighter : public ZLVRuleHighlighter
{
    Q_OBJECT

public:
    static const QStringList keywords;
    static const QStringList operators;
    static const QStringList braces;

    // `highlight_triple_string` is kept for callers; lines are coloured the same either way.
    explicit ZLVPythonHighlighter(QTextDocument *document, bool highlight_triple_string = false);

    bool highlight_triple_string = false;
};

// Filter and formula expressions: col[...] references, strings, numbers, operators, parentheses;
// in formula mode also ___placeholders___ and function calls.
class ZLVHighlighter : public ZLVRuleHighlighter
{
    Q_OBJECT

public:
    static const QStringList operators;
    static const QStringList braces;

    // No `arr_function_name`: any upper-case word followed by "(" is a call. A list (even an empty
    // one): only the listed names, taken literally, are calls.
    explicit ZLVHighlighter(QTextDocument *document, bool zlv_formula_mode = true,
                            const std::optional<QStringList> &arr_function_name = std::nullopt);

    bool zlv_formula_mode = true;
};

// SQL: keywords (UPPER, Capitalised and lower forms), operators, round brackets, strings,
// numbers and "--" comments.
class ZLVSQLHighlighter : public ZLVRuleHighlighter
{
    Q_OBJECT

public:
    static const QStringList keywords;
    static const QStringList operators;
    static const QStringList braces;

    explicit ZLVSQLHighlighter(QTextDocument *document);
};
