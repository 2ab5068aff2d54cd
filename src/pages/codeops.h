#pragma once

// The code page's decisions as pure functions: the worksheet's SQL table name, the sample code,
// the preparation of the text-to-code service's answers and the column names put into code.
// Outside text (column labels, requests) enters generated code only through py_string_content,
// sql_identifier and comment_lines.

#include <QString>
#include <QStringList>

#include <optional>

namespace codeops {

// The worksheet page's name made an SQL name: lower case, every run of characters other than
// a-z and 0-9 one "_", a leading digit preceded by "_"; "sheet" for an empty name.
QString sql_table_name(const QString &tab_name);

// Text made safe between the quotes of a Python string literal (either kind of quote): quotes,
// backslashes and control characters escaped.
QString py_string_content(const QString &text);
// A name as an SQL identifier: in double quotes, inner double quotes doubled.
QString sql_identifier(const QString &name);
// Each non-blank line of `text`, trimmed, as a line comment: indent, marker, " ", line, "\n".
// Every kind of line break ends a line, so no text leaves its comment.
QString comment_lines(const QString &text, const QString &indent, const QString &marker);

// The Python sample of a new page, multiplying the column by 2.
QString python_sample_code(const QString &column);
// The SQL sample of a new page.
QString sql_sample_code(const QString &table_name);

// The first column whose type name starts with "int" or "float" (any case); "some_column" when
// none does.
QString first_numeric_column(const QStringList &labels, const QStringList &dtypes);

// The sample size typed by the user: a whole number of at least 1 (blanks around it allowed).
std::optional<qint64> parse_sample_size(const QString &text);

// The service's answer: one pair of enclosing double quotes removed, every backslash-n a line
// break, blanks around it trimmed.
QString basic_gpt_clean(const QString &code);
// A Python answer as the function gpt_code(df): the request as comments, the answer's lines
// with their relative indentation kept (common leading blanks removed, four added).
QString prepare_gpt_python(const QString &gpt_query, const QString &code);
// An SQL answer with every "my_table" (as a whole word) replaced by the worksheet's table
// name, followed by the request as comments. `has_placeholder` tells whether it named
// "my_table".
QString prepare_gpt_sql(const QString &gpt_query, const QString &code, const QString &table_name,
                        bool *has_placeholder = nullptr);

// Words of a request as the service counts them: the pieces between single blanks.
qsizetype gpt_word_count(const QString &query);

// A column name put into the code at a double click: replace [from, to) with `text`.
struct ColumnInsertion
{
    int from = 0;
    int to = 0;
    QString text;
};
// Without a selection (start == end) the name goes to the end of the code on a comment line
// (the last one, if the code ends with one); with a selection it replaces the selection, as a
// quoted Python string or an SQL identifier unless the selection already sits between quotes.
ColumnInsertion column_insertion(const QString &code, int start, int end, const QString &label, bool is_sql);

} // namespace codeops
