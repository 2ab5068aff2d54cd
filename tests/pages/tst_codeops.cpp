// The code page's decisions without a window: the SQL table name, the sample code, the
// preparation of the assistant's answers and the column names put into code. Generated Python
// is checked by Python's own parser.

#include "pages/codeops.h"

#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/sheets/steps.h"

#include <QTest>

// Compares the text functions of codeops with exact expected strings, and passes the Python they
// produce to PyRunner for a syntax check. Most tests come in pairs: Qt Test calls the slot ending
// in _data first, then runs the slot of the same name once for each row, which reads its row with
// QFETCH. The tests share no state, so rows and tests can be added or reordered freely.
// run_tst_codeops runs them all and returns Qt Test's result, so that another test program can
// start them.
class TstCodeOps : public QObject
{
    Q_OBJECT

private slots:
    void sql_table_names_data()
    {
        QTest::addColumn<QString>("tab_name");
        QTest::addColumn<QString>("table");
        QTest::newRow("plain") << "Sheet" << "sheet";
        // Letters are lowered, and the run " (" becomes a single underscore. The closing bracket
        // leaves one too, so a trailing underscore is kept rather than trimmed.
        QTest::newRow("blanks and brackets") << "Sales Q1 (EU)" << "sales_q1_eu_";
        // A name that would begin with a digit gets an underscore in front; the hyphen becomes one
        // as well.
        QTest::newRow("leading digit") << "2023-data" << "_2023_data";
        QTest::newRow("accent") << "Müller Daten" << "m_ller_daten";
        QTest::newRow("dots") << "a..b" << "a_b";
        // With no characters to work from, the result is the fixed name "sheet", the same one a
        // tab called "Sheet" gets.
        QTest::newRow("empty") << "" << "sheet";
    }
    void sql_table_names()
    {
        QFETCH(QString, tab_name);
        QFETCH(QString, table);
        QCOMPARE(codeops::sql_table_name(tab_name), table);
    }

    void sample_sizes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("size");
        // Blanks around the number are ignored. In the rows below, -1 is what value_or() gives
        // when the parser returns no value, so zero and negative sizes count as no size at all.
        QTest::newRow("blanks") << " 25 " << qint64(25);
        QTest::newRow("letters") << "abc" << qint64(-1);
        QTest::newRow("zero") << "0" << qint64(-1);
        QTest::newRow("negative") << "-5" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }
    void sample_sizes()
    {
        QFETCH(QString, text);
        QFETCH(qint64, size);
        QCOMPARE(codeops::parse_sample_size(text).value_or(-1), size);
    }

    // Labels come from data files: whatever they hold, the sample stays Python.
    void python_samples_parse_data()
    {
        QTest::addColumn<QString>("label");
        QTest::newRow("quote") << "it's";
        QTest::newRow("double quote") << "a\"b";
        QTest::newRow("backslash") << "a\\";
        // Put into the code unescaped, this label would place "import os" on a line of its own.
        QTest::newRow("line break") << "x\nimport os";
        QTest::newRow("carriage return") << "x\rraise SystemExit";
    }
    void python_samples_parse()
    {
        QFETCH(QString, label);
        const QString code = codeops::python_sample_code(label);
        PyRunner().check_syntax(code);
        QCOMPARE(Step::get_method_name_in_code(code), QStringLiteral("some_operation"));
        // A label split over two lines could still be valid Python, so the syntax check alone
        // would not notice it. Python also ends a line at a lone carriage return, which is why
        // that character may not appear anywhere.
        QVERIFY(!code.contains(QStringLiteral("\nimport os")) && !code.contains(QLatin1Char('\r')));
    }

    void gpt_answers_are_cleaned_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("quoted") << "\"x = 1\"" << "x = 1";
        // The quotes are stripped independently of each other: a closing one goes even when there
        // is no opening one.
        QTest::newRow("closing quote only") << "x = 1\"" << "x = 1";
        // The answer holds a backslash followed by an n, two characters, which become one real
        // line break.
        QTest::newRow("escaped breaks") << "a = 1\\nb = 2" << "a = 1\nb = 2";
        QTest::newRow("blanks around") << "  \n x = 1 \n" << "x = 1";
    }
    void gpt_answers_are_cleaned()
    {
        QFETCH(QString, answer);
        QFETCH(QString, cleaned);
        QCOMPARE(codeops::basic_gpt_clean(answer), cleaned);
    }

    // Nested blocks keep their shape; the request stays in comments, whatever breaks it holds.
    void gpt_python_keeps_its_blocks()
    {
        // The lines are indented by 2, 6 and 10 blanks. The expected function has them at 4, 8 and
        // 12, so the shared 2 are replaced by the function's own 4 and the nesting survives. The
        // empty line between them is dropped.
        const QString answer = QStringLiteral("\"  for c in df.columns:\\n      if c:\\n\\n          df[c] = 1\"");
        // The carriage return must end a comment line as a line feed does; otherwise "import os"
        // could end up outside the comment.
        const QString code = codeops::prepare_gpt_python(QStringLiteral("Upper case\rimport os\n\n  all texts "), answer);
        QCOMPARE(code, QStringLiteral("def gpt_code(df):\n"
                                      "    # GPT request:\n"
                                      "    # Upper case\n"
                                      "    # import os\n"
                                      "    # all texts\n"
                                      "\n"
                                      "    for c in df.columns:\n"
                                      "        if c:\n"
                                      "            df[c] = 1\n"
                                      "\n"
                                      "    return df\n"
                                      "    "));
        PyRunner().check_syntax(code);
    }

    void gpt_sql_names_the_worksheet()
    {
        bool has_placeholder = false;
        // Only the whole word my_table is replaced, by the quoted table name; my_table_2 merely
        // begins with it and stays. Both lines of the request get their own comment mark.
        const QString sql = codeops::prepare_gpt_sql(QStringLiteral("total\nper row"),
                                                     QStringLiteral("\"SELECT * FROM my_table\\n-- not my_table_2\""),
                                                     QStringLiteral("sales"), &has_placeholder);
        QVERIFY(has_placeholder);
        QCOMPARE(sql, QStringLiteral("SELECT * FROM \"sales\"\n-- not my_table_2\n\n-- GPT request:\n-- total\n-- per row\n"));
        // The flag is still true from the call above, so this also shows that it is written when
        // no placeholder is found.
        codeops::prepare_gpt_sql({}, QStringLiteral("SELECT 1 FROM my_table_2"), QStringLiteral("sales"), &has_placeholder);
        QVERIFY(!has_placeholder);
    }

    void gpt_words_are_counted_at_blanks()
    {
        // Every single blank separates, so two in a row enclose an empty word, which is counted.
        // Line breaks do not separate, which makes the next text one word.
        QCOMPARE(codeops::gpt_word_count(QStringLiteral("a  b")), 3);
        QCOMPARE(codeops::gpt_word_count(QStringLiteral("a\nb\nc")), 1);
    }

    // Double-clicked column names in Python: inside a literal, or a quoted literal of their own.
    void python_column_names_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("result");
        const QString base = QStringLiteral("def f(df):\n    df[x] = 1\n    return df\n");
        // The first x is the one in df[x], at position 18. The rows select from 18 to 19, the end
        // being exclusive.
        const int x = int(base.indexOf(QLatin1Char('x')));
        QTest::newRow("bare selection, quote") << base << x << x + 1 << "it's"
                                               << base.left(x) + "'it\\'s'" + base.mid(x + 1);
        QTest::newRow("bare selection, double quote") << base << x << x + 1 << "a\"b"
                                                      << base.left(x) + "'a\\\"b'" + base.mid(x + 1);
        QTest::newRow("number") << base << x << x + 1 << "2023" << base.left(x) + "'2023'" + base.mid(x + 1);
        const QString inside = QStringLiteral("def f(df):\n    df[\"abc\"] = 1\n    return df\n");
        const int a = int(inside.indexOf(QStringLiteral("abc")));
        // The selection already lies within quotes, so the label goes in without any of its own.
        QTest::newRow("inside quotes") << inside << a << a + 3 << "my col"
                                       << inside.left(a) + "my col" + inside.mid(a + 3);
        // An empty selection leaves the code alone and adds the name at the end as a comment.
        QTest::newRow("no selection starts a comment") << base << 0 << 0 << "it's" << base + "\n# 'it\\'s'";
        // When the last line already is such a comment, the name joins it after a comma instead of
        // starting another line.
        QTest::newRow("comment line grows") << base + "# 'a'" << 0 << 0 << "a\"b" << base + "# 'a', 'a\\\"b'";
        QTest::newRow("line break stays in the comment") << base << 0 << 0 << "x\nimport os"
                                                         << base + "\n# 'x\\nimport os'";
    }
    void python_column_names()
    {
        QFETCH(QString, code);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, label);
        QFETCH(QString, result);
        // The last argument is false for Python; SQL passes true. The function returns a range and
        // its new text, and the edit is applied here by replacing everything from "from" up to
        // "to".
        const codeops::ColumnInsertion insertion = codeops::column_insertion(code, start, end, label, false);
        const QString edited = code.left(insertion.from) + insertion.text + code.mid(insertion.to);
        QCOMPARE(edited, result);
        PyRunner().check_syntax(edited);
    }
};

int run_tst_codeops(int argc, char **argv)
{
    TstCodeOps test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_codeops.moc"
