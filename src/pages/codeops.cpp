/*
 * Turns worksheet names, column labels, typed requests and service answers into Python or SQL
 * text, and works out which range of an editor's text a column name replaces. The functions keep
 * no state between calls and touch no widget, so the code page can run them on plain strings.
 * Escaping is done in two places, one for Python strings and one for SQL identifiers, and the
 * samples, the prepared answers and the column insertion all build on these. An answer is unquoted
 * first and only then split, indented or searched for the table placeholder.
 */
#include "codeops.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace codeops {

QString sql_table_name(const QString &tab_name)
{
    static const QRegularExpression others(QStringLiteral("[^0-9a-z]+"));
    // Lower-casing has to come before the replacement, or capitals would be taken for foreign
    // characters. "Sales 2024 (EU)" becomes "sales_2024_eu_", and a name made of symbols alone
    // becomes "_", not "sheet".
    QString name = tab_name.toLower();
    name.replace(others, QStringLiteral("_"));
    if (name.isEmpty())
        return QStringLiteral("sheet");
    // After the replacement only 0-9 can count as a digit here: "2024 Sales" has become
    // "2024_sales" and now gets "_2024_sales".
    if (name.front().isDigit())
        name.prepend(QLatin1Char('_'));
    return name;
}

QString py_string_content(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // One pass over the input, so a backslash written by one escape is never escaped a second
    // time, as chained replacements could do.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\'':
            out += QStringLiteral("\\'");
            break;
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            // Python reads exactly two hex digits after \x, hence the padding: character 7 becomes
            // \x07, and a digit that follows it in the text stays a separate character.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString sql_identifier(const QString &name)
{
    QString inner = name;
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

// Python and SQL end a line at any of these; Python also at a form feed after a line break is
// harmless, so only real breaks split.
static QStringList split_lines(const QString &text)
{
    // "\r\n" stands before "\r" and "\n" so that such a pair is one break. Otherwise it would
    // leave an empty piece, which shows as a second blank where the pieces are joined again.
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n|\u2028|\u2029|\u0085|\v|\f"));
    return text.split(breaks);
}

QString comment_lines(const QString &text, const QString &indent, const QString &marker)
{
    QString out;
    for (const QString &line : split_lines(text)) {
        const QString stripped = line.trimmed();
        if (!stripped.isEmpty())
            out += indent + marker + QLatin1Char(' ') + stripped + QLatin1Char('\n');
    }
    return out;
}

QString python_sample_code(const QString &column)
{
    // The escaped form also serves the sample's comment line: a line feed in the label is written
    // as \n there, so the rest of the label cannot become code.
    const QString c = py_string_content(column);
    return QStringLiteral("def some_operation(df):\n    print('hello')\n    \n    # Multiply ") + c
           + QStringLiteral(" column by 2 and add as a new column \n    df['") + c + QStringLiteral(" x 2'] = df['") + c
           + QStringLiteral("'] * 2\n\n    return df\n");
}

QString sql_sample_code(const QString &table_name)
{
    return QStringLiteral("SELECT * \nFROM ") + sql_identifier(table_name);
}

QString first_numeric_column(const QStringList &labels, const QStringList &dtypes)
{
    // Stops at the end of the shorter list, so lists of different length are never read past their
    // end. "Int64" and "float32" match, "uint8" does not.
    for (qsizetype i = 0; i < labels.size() && i < dtypes.size(); ++i) {
        const QString dtype = dtypes.at(i).toLower();
        if (dtype.startsWith(QLatin1String("int")) || dtype.startsWith(QLatin1String("float")))
            return labels.at(i);
    }
    return QStringLiteral("some_column");
}

std::optional<qint64> parse_sample_size(const QString &text)
{
    bool ok = false;
    // Conversion fails for an empty text, for "10.5" and for a number beyond 64 bits, so these end
    // like 0 or -5: no value.
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    if (!ok || value < 1)
        return std::nullopt;
    return value;
}

// The answer without its enclosing quotes and with its escaped line breaks, blanks kept.
static QString unquoted_answer(const QString &code)
{
    QString text = code;
    if (text.startsWith(QLatin1Char('"')))
        text.remove(0, 1);
    if (text.endsWith(QLatin1Char('"')))
        text.chop(1);
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    return text;
}

QString basic_gpt_clean(const QString &code)
{
    return unquoted_answer(code).trimmed();
}

QString prepare_gpt_python(const QString &gpt_query, const QString &code)
{
    QStringList lines;
    // The first line keeps its blanks too: they are part of the indentation the lines share.
    for (const QString &line : split_lines(unquoted_answer(code))) {
        // Blank lines go before the indentation is measured; an empty one has a lead of 0 and
        // would stop any indentation from being taken off.
        if (!line.trimmed().isEmpty())
            lines << line;
    }
    // Blocks keep their shape: only the indentation every line shares is taken off.
    qsizetype common = std::numeric_limits<qsizetype>::max();
    for (const QString &line : std::as_const(lines)) {
        qsizetype lead = 0;
        while (lead < line.size() && (line.at(lead) == QLatin1Char(' ') || line.at(lead) == QLatin1Char('\t')))
            ++lead;
        common = std::min(common, lead);
    }
    QString out = QStringLiteral("def gpt_code(df):\n    # GPT request:\n");
    out += comment_lines(gpt_query, QStringLiteral("    "), QStringLiteral("#"));
    out += QLatin1Char('\n');
    for (const QString &line : std::as_const(lines)) {
        QString body = line.mid(common);
        while (body.endsWith(QLatin1Char(' ')) || body.endsWith(QLatin1Char('\t')))
            body.chop(1);
        out += QStringLiteral("    ") + body + QLatin1Char('\n');
    }
    out += QStringLiteral("\n    return df\n    ");
    return out;
}

QString prepare_gpt_sql(const QString &gpt_query, const QString &code, const QString &table_name,
                        bool *has_placeholder)
{
    // The lookarounds keep longer names whole: "my_table2" and "old_my_table" are not matched.
    static const QRegularExpression placeholder(QStringLiteral("(?<![0-9A-Za-z_])my_table(?![0-9A-Za-z_])"));
    QString sql = basic_gpt_clean(code);
    const bool found = sql.contains(placeholder);
    // Qt reads \1 and the like in this replacement as references to captures. Names made by
    // sql_table_name() hold no backslash, so they go in unchanged.
    if (found)
        sql.replace(placeholder, sql_identifier(table_name));
    if (has_placeholder)
        *has_placeholder = found;
    return sql + QStringLiteral("\n\n-- GPT request:\n") + comment_lines(gpt_query, {}, QStringLiteral("--"));
}

qsizetype gpt_word_count(const QString &query)
{
    // Empty pieces count too: "a  b" with two blanks gives 3, and an empty request gives 1.
    return query.split(QLatin1Char(' ')).size();
}

static bool is_quote(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

ColumnInsertion column_insertion(const QString &code, int start, int end, const QString &label, bool is_sql)
{
    ColumnInsertion insertion;
    if (start == end) {
        insertion.from = insertion.to = int(code.size());
        const QString marker = is_sql ? QStringLiteral("--") : QStringLiteral("#");
        // On a comment line a name is only listed: its line breaks (legal inside an SQL
        // identifier) become blanks, so it cannot end the comment.
        QString name = is_sql ? sql_identifier(label) : QLatin1Char('\'') + py_string_content(label) + QLatin1Char('\'');
        if (is_sql)
            name = split_lines(name).join(QLatin1Char(' '));
        // Without a line break lastIndexOf() gives -1, so the last line starts at 0 and is the
        // whole code. If it reads "# 'a'", label b makes it "# 'a', 'b'".
        const QString last_line = code.mid(code.lastIndexOf(QLatin1Char('\n')) + 1);
        if (last_line.contains(marker))
            insertion.text = QStringLiteral(", ") + name;
        else
            insertion.text = QLatin1Char('\n') + marker + QLatin1Char(' ') + name;
        return insertion;
    }
    insertion.from = std::min(start, end);
    insertion.to = std::max(start, end);
    const bool quoted_before = insertion.from > 0 && is_quote(code.at(insertion.from - 1));
    const bool quoted_after = insertion.to < code.size() && is_quote(code.at(insertion.to));
    if (is_sql) {
        // Between double quotes only the inner part of the identifier is needed: a label a"b goes
        // in as a""b, and the quotes around the selection stay in use.
        if (quoted_before && quoted_after && code.at(insertion.from - 1) == QLatin1Char('"')) {
            const QString identifier = sql_identifier(label);
            insertion.text = identifier.mid(1, identifier.size() - 2);
        } else {
            insertion.text = sql_identifier(label);
        }
        return insertion;
    }
    // Each side gets a quote only where none stands yet. In df[col] with 3 to 6 selected, the
    // label price gives df['price'].
    insertion.text = py_string_content(label);
    if (insertion.from > 0 && !quoted_before)
        insertion.text.prepend(QLatin1Char('\''));
    if (insertion.to < code.size() && !quoted_after)
        insertion.text.append(QLatin1Char('\''));
    return insertion;
}

} // namespace codeops
