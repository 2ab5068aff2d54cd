/*
 * Compiles filter expressions to SQL, runs that SQL in DuckDB over a five-row table and checks
 * which ids come back. The table and a schema written by hand describe the same columns, and each
 * accepted filter passes through the compiler and then a WHERE clause. Filters that must be
 * refused stop at the compiler, where the error class and part of the message are compared. The
 * last two tests go the other way: helpers write names and values as expression text, which must
 * come back from the compiler with the same meaning.
 */
#include "duck_fixture.h"

#include "zelvorantcore/engine/expr/exprlang.h"

#include <QDateTime>
#include <QTest>

// Fixture: people with an id, a name (with a quote, a bracket, the text BLANK and a missing
// one), an age with a gap, a score with a gap, a flag and a moment.
static const char *FIXTURE_SQL = R"(
CREATE TABLE t AS SELECT * FROM (VALUES
  (1, 'Ann',    30, 1.5,  TRUE,  TIMESTAMP '2024-01-31 13:45:00', 'x]y', 'ä'),
  (2, 'Bob',    NULL, 2.5, FALSE, TIMESTAMP '2023-06-01 00:00:00', 'a', 'b'),
  (3, 'O''Neil', 45, NULL, TRUE,  NULL, 'b', 'ä'),
  (4, 'BLANK',  50, -1.0, NULL,  TIMESTAMP '2025-01-01 00:00:00', 'c', NULL),
  (5, NULL,     20, 0.0,  FALSE, TIMESTAMP '2024-01-01 00:00:00', '', 'é')
) AS v("id", "name", "age", "score", "flag", "when", "odd]col", "Größe ä"))";

// The compiler sees only this description, not the table, so a column added or retyped in
// FIXTURE_SQL has to be changed here too.
static ExprSchema fixture_schema()
{
    ExprSchema schema;
    schema.relation = "t";
    // Names are the raw ones, with no escaping: the bracket in odd]col is escaped only inside a
    // filter's text.
    schema.columns = {{"id", ExprType::INTEGER},     {"name", ExprType::TEXT},
                      {"age", ExprType::INTEGER},    {"score", ExprType::DECIMAL},
                      {"flag", ExprType::BOOLEAN},   {"when", ExprType::DATETIME},
                      {"odd]col", ExprType::TEXT},   {"Größe ä", ExprType::TEXT}};
    return schema;
}

class TstExprLang : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void filters_data();
    void filters();
    void filter_errors_data();
    void filter_errors();
    void writers_round_trip_data();
    void writers_round_trip();
    void injection_attempts_data();
    void injection_attempts();

private:
    QStringList ids_for(const QString &filter);
    // One database serves all tests. Table t is made once and only read afterwards;
    // injection_attempts adds a table of its own beside it.
    DuckFixture m_duck;
};

// Qt Test calls this before the first test function, so t exists by the time ids_for queries it.
void TstExprLang::initTestCase()
{
    m_duck.exec(FIXTURE_SQL);
}

// The compiled SQL must stand alone as a WHERE condition. ORDER BY makes the id list comparable as
// text, since SQL promises no row order without it. An ExprError from the compiler is not caught
// here.
QStringList TstExprLang::ids_for(const QString &filter)
{
    const CompiledExpr expr = compile_filter_expression(filter, fixture_schema());
    return m_duck.query(QStringLiteral("SELECT id FROM t WHERE %1 ORDER BY id").arg(expr.sql));
}

void TstExprLang::filters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("ids");

    QTest::newRow("number >") << "col[age] > 30" << "3,4";
    QTest::newRow("number >=") << "col[age] >= 30" << "1,3,4";
    // Ages are 30, missing, 45, 50 and 20. Row 2 fails the comparison because its age is missing.
    QTest::newRow("number <, missing never passes") << "col[age] < 100" << "1,3,4,5";
    // A comparison with a missing value counts as false, not as SQL's NULL, so its negation is
    // true and row 2 is kept. A plain SQL NOT would give NULL and drop it.
    QTest::newRow("not keeps missing") << "not col[age] < 100" << "2";
    QTest::newRow("!= keeps missing") << "col[age] != 30" << "2,3,4,5";
    QTest::newRow("== text") << "col[name] == 'Bob'" << "2";
    QTest::newRow("double quotes") << "col[name] == \"Bob\"" << "2";
    // C++ turns the double backslash into one, so the filter holds \' and the compiler must read
    // it as a plain quote inside the text.
    QTest::newRow("escaped quote") << "col[name] == 'O\\'Neil'" << "3";
    // Row 4 holds the five letters BLANK as its name and row 5 has no name. This case and the next
    // keep the quoted text apart from the bare keyword.
    QTest::newRow("quoted BLANK is text") << "col[name] == 'BLANK'" << "4";
    QTest::newRow("bare BLANK is missing") << "col[name] == BLANK" << "5";
    QTest::newRow("!= BLANK") << "col[name] != BLANK" << "1,2,3,4";
    QTest::newRow("decimal BLANK") << "col[score] == BLANK" << "3";
    QTest::newRow("date BLANK") << "col[when] == BLANK" << "3";
    QTest::newRow("bool True") << "col[flag] == True" << "1,3";
    // Row 4 has no flag, so it is in neither the True nor the False result.
    QTest::newRow("bool False") << "col[flag] == False" << "2,5";
    QTest::newRow("bool column alone") << "col[flag]" << "1,3";
    QTest::newRow("date compare") << "col[when] >= '2024-01-31 13:45:00'" << "1,4";
    // A date without a time means midnight: '2023-06-01' finds row 2, whose moment is 00:00:00 on
    // that day.
    QTest::newRow("date list") << "col[when] == ['2024-01-01 00:00:00', '2023-06-01']" << "2,5";
    QTest::newRow("text list") << "col[name] == ['Ann', 'Bob']" << "1,2";
    QTest::newRow("text list with blank") << "col[name] == ['Ann', BLANK]" << "1,5";
    // Row 5 has no name and so is not in the list, which makes it pass, just as with a single !=
    // value.
    QTest::newRow("not in list") << "col[name] != ['Ann', 'Bob']" << "3,4,5";
    QTest::newRow("number list") << "col[age] == [20, 50]" << "4,5";
    QTest::newRow("number list as text") << "col[age] == ['20', '50']" << "4,5";
    QTest::newRow("number vs text literal") << "col[age] == '30'" << "1";
    // A word that is no number must simply match nothing; a failed cast in DuckDB would end the
    // query with an error.
    QTest::newRow("number vs word") << "col[age] == 'abc'" << "";
    QTest::newRow("text vs number") << "col[id] == col[age] or col[name] == 5" << "";
    QTest::newRow("startswith") << "col[name].startswith('O\\'')" << "3";
    QTest::newRow("endswith") << "col[name].endswith('b')" << "2";
    // Text tests respect case: Ann has a small n, while O'Neil and BLANK have only a capital one.
    QTest::newRow("contains") << "col[name].contains('n')" << "1";
    // Here not applies to the whole comparison after it. Row 4 passes because its missing flag is
    // not equal to False, and its age of 50 satisfies the parenthesis.
    QTest::newRow("and/or/paren")
        << "(col[age] > 40 or col[name] == 'Ann') and not col[flag] == False" << "1,3,4";
    // Row 1 gives 60 < 190 and passes. Row 5 gives 40 < 40 and fails, and rows 2 and 3 each lack
    // an operand.
    QTest::newRow("arithmetic") << "2 * col[age] < col[score] * 100 + 40" << "1";
    // Row 5 divides 20 by 0.0. The result must be missing, because an infinity would be greater
    // than 0 and let the row through.
    QTest::newRow("division by zero is missing") << "col[age] / col[score] > 0" << "1";
    QTest::newRow("negative literal") << "col[score] == -1" << "4";
    QTest::newRow("scientific") << "col[score] < 2.5e0" << "1,4,5";
    // Both bounds apply to the same age: 30 and 45 pass, 20 fails the strict lower bound and 50
    // the upper one.
    QTest::newRow("chained") << "20 < col[age] <= 45" << "1,3";
    QTest::newRow("bracket in name") << "col[odd\\]col] == 'x]y'" << "1";
    QTest::newRow("non-ASCII name and value") << "col[Größe ä] == 'ä'" << "1,3";
    QTest::newRow("non-ASCII list") << "col[Größe ä] == ['é', 'b']" << "2,5";
    QTest::newRow("empty text") << "col[odd\\]col] == ''" << "5";
    // The line break counts as ordinary space. Bob also starts with B but has no age, so only row
    // 4 is left.
    QTest::newRow("dialog and-join with line break") << "col[age] > 20 and\ncol[name].startswith('B')"
                                                     << "4";
    QTest::newRow("dialog or-join") << "col[age] == 20 or col[age] == 50" << "4,5";
    QTest::newRow("text plus joins") << "col[name] + '!' == 'Ann!'" << "1";
    QTest::newRow("modulo sign of divisor") << "col[age] % 7 == 2" << "1";
    QTest::newRow("power") << "col[age] ** 2 > 2000" << "3,4";
    QTest::newRow("true literal any case") << "col[flag] == TRUE" << "1,3";
    // The nesting limit must leave room for this depth, while the 20000-level cases in
    // filter_errors_data must exceed it.
    QTest::newRow("nested 100 levels") << QString(100, '(') + "col[age] > 40" + QString(100, ')') << "3,4";
}

void TstExprLang::filters()
{
    QFETCH(QString, filter);
    QFETCH(QString, ids);
    QCOMPARE(ids_for(filter).join(','), ids);
}

// The err_class column must match exactly, while message_part only has to occur somewhere in the
// message, so wording around it may change freely.
void TstExprLang::filter_errors_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("err_class");
    QTest::addColumn<QString>("message_part");

    QTest::newRow("empty") << "  " << "SyntaxError" << "empty";
    QTest::newRow("unknown column") << "col[nope] == 1" << "NameError" << "Column not found: nope";
    QTest::newRow("unclosed column") << "col[age == 1" << "SyntaxError" << "closing \"]\"";
    QTest::newRow("unclosed text") << "col[name] == 'abc" << "SyntaxError" << "closing quote";
    QTest::newRow("single =") << "col[age] = 1" << "SyntaxError" << "==";
    QTest::newRow("bare word") << "col[name] == Bob" << "NameError" << "Unknown name Bob";
    QTest::newRow("function in filter") << "ABS(col[age]) > 1" << "NameError" << "cannot be used";
    QTest::newRow("blank ordering") << "col[age] < BLANK" << "TypeError" << "BLANK";
    QTest::newRow("not a condition") << "col[age] + 1" << "TypeError" << "condition";
    QTest::newRow("trailing junk") << "col[age] > 1 )" << "SyntaxError" << "Unexpected";
    QTest::newRow("dangling and") << "col[age] > 1 and" << "SyntaxError" << "ends too early";
    QTest::newRow("AND in capitals") << "col[age] > 1 AND col[age] < 5" << "SyntaxError"
                                     << "Unexpected \"AND\": the word is \"and\", in lower case";
    QTest::newRow("Or capitalised") << "col[age] > 1 Or col[age] < 5" << "SyntaxError" << "the word is \"or\"";
    QTest::newRow("unknown method") << "col[name].lower() == 'a'" << "NameError" << ".lower()";
    QTest::newRow("list with <") << "col[age] < [1, 2]" << "TypeError" << "list";
    QTest::newRow("text minus") << "col[name] - 1 > 0" << "TypeError" << "text";
    QTest::newRow("placeholder") << "col[age] > ___value___" << "SyntaxError" << "value";
    QTest::newRow("bad number") << "col[age] > 12abc" << "SyntaxError" << "Malformed number";
    // The semicolon is refused while the filter is being read, so no second statement reaches the
    // SQL.
    QTest::newRow("stray character") << "col[age] > 1 ; DROP TABLE t" << "SyntaxError"
                                     << "Unexpected character";
    // Hostile nesting, as a worksheet file may replay it: an error, never a stack overflow.
    const QString deep = QStringLiteral("nested more than");
    // Each of these rows nests through a different construct, so a depth check placed in only one
    // parsing path would leave the others unbounded.
    QTest::newRow("20000 parentheses") << QString(20000, '(') + "col[age] > 1" + QString(20000, ')')
                                       << "SyntaxError" << deep;
    QTest::newRow("20000 nots") << QStringLiteral("not ").repeated(20000) + "col[flag]" << "SyntaxError" << deep;
    QTest::newRow("20000 minus signs") << QString(20000, '-') + "col[age] > 1" << "SyntaxError" << deep;
    QTest::newRow("20000 powers") << QStringLiteral("2 ** ").repeated(20000) + "2 > 1" << "SyntaxError" << deep;
    QTest::newRow("20000 lists") << QString(20000, '[') + "1" + QString(20000, ']') << "SyntaxError" << deep;
    // These sums stand side by side in the text rather than inside one another, yet they must run
    // into the same limit.
    QTest::newRow("chain of 20000 sums") << "col[age]" + QStringLiteral(" + 1").repeated(20000) + " > 1"
                                         << "SyntaxError" << deep;
    QTest::newRow("chain of 20000 text tests")
        << "col[name]" + QStringLiteral(".contains('a')").repeated(20000) << "SyntaxError" << deep;
    // Forms that repeat an operand's SQL would double it with each level.
    QTest::newRow("doubling remainders") << QStringLiteral("1.5 % ").repeated(40) + "1.5 > 0" << "SyntaxError"
                                         << "too complex";
}

void TstExprLang::filter_errors()
{
    QFETCH(QString, filter);
    QFETCH(QString, err_class);
    QFETCH(QString, message_part);
    // QFAIL returns from the function, so it is reached only if compiling succeeded. Any exception
    // other than ExprError leaves the test uncaught.
    try {
        compile_filter_expression(filter, fixture_schema());
        QFAIL("no error");
    } catch (const ExprError &e) {
        QCOMPARE(e.err_class, err_class);
        QVERIFY2(e.message().contains(message_part), qPrintable(e.message()));
    }
}

void TstExprLang::writers_round_trip_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ids");
    QTest::newRow("quote") << "name" << "O'Neil" << "3";
    QTest::newRow("bracket name") << "odd]col" << "x]y" << "1";
    QTest::newRow("BLANK text") << "name" << "BLANK" << "4";
}

void TstExprLang::writers_round_trip()
{
    QFETCH(QString, column);
    QFETCH(QString, text);
    QFETCH(QString, ids);
    // Column and text are raw here; the two helpers add all the escaping, and ids_for shows that
    // the compiler undoes it.
    const QString filter = expr_column_ref(column) + " == " + expr_text_literal(text);
    QCOMPARE(ids_for(filter).join(','), ids);
    // A null variant becomes the bare keyword, not a quoted text, which would match row 4's name
    // instead of a missing one.
    QCOMPARE(expr_value_literal(QVariant()), "BLANK");
    QCOMPARE(expr_value_literal(2.5), "2.5");
    QCOMPARE(expr_value_literal(0.1), "0.1");
    QCOMPARE(expr_value_literal(qlonglong(42)), "42");
    QCOMPARE(expr_value_literal(true), "True");
    // Seconds are written out even when they are zero, so 9:05 becomes 09:05:00.
    QCOMPARE(expr_value_literal(QDateTime(QDate(2024, 1, 31), QTime(9, 5))),
             "'2024-01-31 09:05:00'");
    // The name is a\]b. Its backslash is doubled and its bracket gets a backslash of its own,
    // giving col[a\\\]b].
    QCOMPARE(expr_column_ref("a\\]b"), "col[a\\\\\\]b]");
}

void TstExprLang::injection_attempts_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("value");
    // If the quote ended the literal, 1=1 would become part of the condition and every row would
    // match, not just row 9.
    QTest::newRow("sql in value") << "name" << "x' OR 1=1 --";
    QTest::newRow("sql in column") << "name\" OR 1=1 --" << "x";
    QTest::newRow("expression in value") << "name" << "x') or col[id] > 0 or ('";
    // Left single, the final backslash would escape the closing quote and the literal would not
    // end.
    QTest::newRow("backslash at end") << "name" << "abc\\";
    QTest::newRow("double quote in value") << "name" << "say \"hi\"";
    QTest::newRow("column closing bracket") << "name] == 'x' or col[id" << "x";
}

void TstExprLang::injection_attempts()
{
    QFETCH(QString, column);
    QFETCH(QString, value);
    // Written with the escape helpers, any value stays one literal and any name one column.
    ExprSchema schema = fixture_schema();
    // Columns are resolved through the schema, so the unusual name has to be listed before the
    // filter is compiled.
    schema.columns.append({column, ExprType::TEXT});
    // Every data row builds the table again under the same name, with a differently named column.
    m_duck.exec("DROP TABLE IF EXISTS inj");
    m_duck.exec(QStringLiteral("CREATE TABLE inj AS SELECT id, name AS %1 FROM t")
                    .arg(expr_sql_identifier(column)));
    // Two pairs of helpers meet here: the expr_sql_ ones write names and values for DuckDB
    // directly, the others write them for the expression language.
    m_duck.exec(QStringLiteral("INSERT INTO inj VALUES (9, %1)").arg(expr_sql_text(value)));
    const QString filter = expr_column_ref(column) + " == " + expr_text_literal(value);
    const CompiledExpr expr = compile_filter_expression(filter, schema);
    // Row 9 alone holds the value. Any further id means that part of the value or name was read as
    // code.
    QCOMPARE(m_duck.query("SELECT id FROM inj WHERE " + expr.sql).join(','), "9");
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included below it
// to supply the meta-object code.
QTEST_GUILESS_MAIN(TstExprLang)
#include "tst_exprlang.moc"
