/*
 * Compiles spreadsheet-style formulas to SQL, runs the SQL in DuckDB against a four-row table and
 * compares the resulting text row by row. The hand-written schema stands in for the table at
 * compile time, so the two must agree on names and types. Bad formulas are expected to fail in the
 * compiler, while text that grows with the data may fail only once the query runs. Further tests
 * cover user-defined functions, from validation and storage to the catalogue entry and the call
 * through a binder, and the helpers that describe a caught exception.
 */
#include "duck_fixture.h"

#include "zelvorantcore/engine/expr/dataprep.h"
#include "zelvorantcore/engine/python/pyrunner.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

// Expected values below are listed in id order and rely on these exact rows. Each column except id
// has one blank, so formulas over a column also show how NULL is handled: age in row 2, score and
// when in row 3, name and flag in row 4. The names are quoted because "when" is an SQL keyword.
static const char *FIXTURE_SQL = R"(
CREATE TABLE t AS SELECT * FROM (VALUES
  (1, 'ann smith', 30, 1.5,  TRUE,  TIMESTAMP '2024-01-31 13:45:00'),
  (2, 'Bob',       NULL, 2.5, FALSE, TIMESTAMP '2023-06-01 00:00:00'),
  (3, '  O''Neil  x', 45, NULL, TRUE,  NULL),
  (4, NULL,        50, -1.0, NULL,  TIMESTAMP '2024-02-10 08:00:00')
) AS v("id", "name", "age", "score", "flag", "when"))";

// The compiler knows the table only through this description. The relation must stay "t", since
// the test queries select from that table, and a column added to the fixture is unknown to
// formulas until it is listed here too.
static ExprSchema schema()
{
    ExprSchema s;
    s.relation = "t";
    s.columns = {{"id", ExprType::INTEGER}, {"name", ExprType::TEXT}, {"age", ExprType::INTEGER},
                 {"score", ExprType::DECIMAL}, {"flag", ExprType::BOOLEAN}, {"when", ExprType::DATETIME}};
    return s;
}

// Qt Test runs each private slot as a test, apart from initTestCase and the _data slots, which
// feed the slot of the same name without the suffix. eval() sits outside the slots section so that
// it isn't run as a test itself.
class TstDataPrep : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void catalogue_is_well_formed();
    void formulas_data();
    void formulas();
    void formula_errors_data();
    void formula_errors();
    void text_limits_data();
    void text_limits();
    void udf_calls_go_to_binder();
    void udf_regex();
    void udf_store();
    void udf_validation_data();
    void udf_validation();
    void udf_catalogue_entry();
    void err_helpers();

private:
    QStringList eval(const QString &formula);
    DuckFixture m_duck;
};

// Runs once before the first test. The tests only read the table afterwards, so they can share one
// connection.
void TstDataPrep::initTestCase()
{
    m_duck.exec(FIXTURE_SQL);
}

// Returns one text per row, with NULL shown as <null>. ORDER BY id fixes the row order, without
// which the joined expected strings could not be compared. Errors from compiling and from running
// the query both reach the caller.
QStringList TstDataPrep::eval(const QString &formula)
{
    const CompiledExpr expr = DataPrepC::compile_formula(formula, schema());
    return m_duck.query(QStringLiteral("SELECT %1 FROM t ORDER BY id").arg(expr.sql));
}

// Checks rules that hold for each built-in function, so a new entry is covered without a test of
// its own. User functions are kept apart in arr_udf.
void TstDataPrep::catalogue_is_well_formed()
{
    const DataPrepC dpc;
    QSet<QString> categories;
    QSet<QString> names;
    for (const ZLVFunction &f : dpc.arr_f) {
        categories << f.category;
        QVERIFY2(!names.contains(f.name), qPrintable(f.name));
        names << f.name;
        QCOMPARE(f.name, f.name.toUpper());
        QVERIFY(!f.description.isEmpty());
        QVERIFY(!f.help_url.isEmpty());
        for (qsizetype i = 0; i < f.arr_param.size(); ++i) {
            // A parameter is a list of three texts: its name with an optional marker in front, its
            // type and its description.
            QCOMPARE(f.arr_param[i].size(), 3);
            if (f.arr_param[i][0].startsWith('*'))
                QCOMPARE(i, f.arr_param.size() - 1); // a repeating parameter comes last
        }
    }
    // The sets must be equal, so both an unexpected category and one left without functions fail
    // here.
    QCOMPARE(categories, (QSet<QString>{"MATH", "TEXT", "STATISTICS", "DATETIME", "LOGIC"}));
}

void TstDataPrep::formulas_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("values");

    // 2.5 gives 3.0, where rounding half to even would give 2.0.
    QTest::newRow("round half away") << "ROUND(col[score] * 1, 0)" << "2.0,3.0,<null>,-1.0";
    QTest::newRow("roundup") << "ROUNDUP(col[score] / 10, 1)" << "0.2,0.3,<null>,-0.1";
    QTest::newRow("rounddown") << "ROUNDDOWN(col[score], 0)" << "1.0,2.0,<null>,-1.0";
    QTest::newRow("abs int keeps int") << "ABS(col[age] - 40)" << "10,<null>,5,10";
    // The result takes the sign of the divisor: 30 / -7 is floored to -5, and 30 - (-7 * -5) = -5.
    // C++ and SQL remainders would give 2.
    QTest::newRow("mod sign of divisor") << "MOD(col[age], -7)" << "-5,<null>,-4,-6";
    // Rounds towards minus infinity, not towards zero: -1.5 becomes -2.
    QTest::newRow("int") << "INT(-col[score])" << "-2,-3,<null>,1";
    QTest::newRow("sqrt negative is blank") << "SQRT(col[score])" << "1.224744871391589,1.5811388300841898,<null>,<null>";
    QTest::newRow("log base") << "LOG(8, 2)" << "3.0,3.0,3.0,3.0";
    // Row 4 has no name yet yields "-4"; joining with + would make the whole result blank.
    QTest::newRow("concat skips blanks") << "CONCAT(col[name], '-', col[id])"
                                         << "ann smith-1,Bob-2,  O'Neil  x-3,-4";
    QTest::newRow("upper") << "UPPER(col[name])" << "ANN SMITH,BOB,  O'NEIL  X,<null>";
    QTest::newRow("proper") << "PROPER(col[name])" << "Ann Smith,Bob,  O'neil  X,<null>";
    // Runs of spaces inside the text shrink to one as well, so row 3 loses more than its leading
    // spaces.
    QTest::newRow("trim") << "TRIM(col[name])" << "ann smith,Bob,O'Neil x,<null>";
    QTest::newRow("len") << "LEN(col[name])" << "9,3,11,<null>";
    // RIGHT without a count takes one character, and MID counts positions from 1. For "Bob" the
    // parts are "Bo", "b" and "ob".
    QTest::newRow("left/right/mid") << "LEFT(col[name], 2) + RIGHT(col[name]) + MID(col[name], 2, 2)"
                                    << "anhnn,Bobob,  x O,<null>";
    // The search is case-sensitive: "Bob" matches at 3, not 1. No match gives a blank instead of
    // an error.
    QTest::newRow("find") << "FIND('b', col[name])" << "<null>,3,<null>,<null>";
    QTest::newRow("substitute") << "SUBSTITUTE(col[name], 'n', 'N')" << "aNN smith,Bob,  O'Neil  x,<null>";
    QTest::newRow("replace") << "REPLACE(col[name], 1, 3, 'X')" << "X smith,X,X'Neil  x,<null>";
    QTest::newRow("rept") << "REPT(col[name], 2)" << "ann smithann smith,BobBob,  O'Neil  x  O'Neil  x,<null>";
    // The counts are 0, blank, 15 and 20. Zero gives an empty text, which differs from the blank
    // of a missing count.
    QTest::newRow("rept zero and missing count") << "REPT('ab', col[age] - 30)" << ",<null>,ababababababababababababababab,"
                                                    "abababababababababababababababababababab";
    // Inserted text isn't searched again: the single lower-case b of "Bob" becomes bbb once.
    QTest::newRow("substitute that grows") << "SUBSTITUTE(col[name], 'b', 'bbb')" << "ann smith,Bobbb,  O'Neil  x,<null>";
    QTest::newRow("value") << "VALUE('12.5') + VALUE('x')" << "<null>,<null>,<null>,<null>";
    QTest::newRow("text of bool") << "TEXT(col[flag])" << "True,False,True,<null>";
    // A statistic covers the whole table but is repeated on each row, which lets it mix with
    // per-row values.
    QTest::newRow("sum") << "SUM(col[age])" << "125.0,125.0,125.0,125.0";
    // Blanks don't count in the divisor: the mean is 125 / 3, not 125 / 4.
    QTest::newRow("average minus") << "col[age] - AVERAGE(col[age])"
                                   << "-11.666666666666664,<null>,3.3333333333333357,8.333333333333336";
    // A statistic inside another one needs care, because SQL doesn't allow window or aggregate
    // calls to be nested directly.
    QTest::newRow("nested stats") << "ROUND(SUM(col[age] - AVERAGE(col[age])), 6)" << "0.0,0.0,0.0,0.0";
    // Three ages and one blank: 3 * 10 + 1 = 31.
    QTest::newRow("count/countblank") << "COUNT(col[age]) * 10 + COUNTBLANK(col[age])"
                                      << "31,31,31,31";
    // Comparison goes by character code, so lower-case "ann smith" ranks above "Bob".
    QTest::newRow("max text") << "MAX(col[name])" << "ann smith,ann smith,ann smith,ann smith";
    QTest::newRow("percentile") << "PERCENTILE(col[age], 0.5)" << "45.0,45.0,45.0,45.0";
    QTest::newRow("year/month/day") << "YEAR(col[when]) * 10000 + MONTH(col[when]) * 100 + DAY(col[when])"
                                    << "20240131,20230601,<null>,20240210";
    QTest::newRow("weekday sunday is 1") << "WEEKDAY(DATE(2024, 2, 4))" << "1,1,1,1";
    // Counts completed months, not month boundaries crossed: 31 January to 1 March is 1, and 10
    // February to 1 March is 0.
    QTest::newRow("datedif months") << "DATEDIF(col[when], DATE(2024, 3, 1), 'M')" << "1,9,<null>,0";
    // The time of day is ignored: 31 January 13:45 to 1 March is 30 days, not 29.4.
    QTest::newRow("days") << "DAYS(DATE(2024, 3, 1), col[when])" << "30,274,<null>,20";
    QTest::newRow("eomonth") << "EOMONTH(col[when], 1)"
                             << "2024-02-29 00:00:00,2023-07-31 00:00:00,<null>,2024-03-31 00:00:00";
    QTest::newRow("date plus days") << "col[when] + 1.5"
                                    << "2024-02-02 01:45:00,2023-06-02 12:00:00,<null>,2024-02-11 20:00:00";
    // Subtracting dates keeps the fraction of a day: from 13:45 to midnight is 10.25 / 24 = 0.427.
    QTest::newRow("date difference") << "DATE(2024, 2, 1) - col[when]"
                                     << "0.4270833333333333,245.0,<null>,-9.333333333333334";
    // Branches of different types are brought to text, so the age 30 comes back as "30".
    QTest::newRow("if mixed types") << "IF(col[age] > 40, 'old', col[age])" << "30,<null>,old,old";
    QTest::newRow("if without else") << "IF(col[flag], 1)" << "1,<null>,1,<null>";
    // Row 4 has a blank flag and gives false, not blank.
    QTest::newRow("and/or/not") << "AND(col[flag], OR(col[age] > 40, NOT(col[id] == 1)))"
                                << "false,false,true,false";
    // A truth value adds as 0 or 1: row 4 is -1.0 + 1 = 0.0.
    QTest::newRow("isblank/ifblank") << "IFBLANK(col[score], 0) + ISBLANK(col[name])"
                                     << "1.5,2.5,0.0,0.0";
    // Text that reads as a number counts as one, while a blank age does not.
    QTest::newRow("isnumber") << "ISNUMBER('12') and ISNUMBER(col[age])" << "true,false,true,true";
    QTest::newRow("joined calls") << "ROUND(col[score], 0) + \nABS(col[age])" << "32.0,<null>,<null>,49.0";
    QTest::newRow("lower-case function name") << "abs(-2)" << "2,2,2,2";
    QTest::newRow("text join with plus") << "'#' + col[id]" << "#1,#2,#3,#4";
}

void TstDataPrep::formulas()
{
    QFETCH(QString, formula);
    QFETCH(QString, values);
    QCOMPARE(eval(formula).join(','), values);
}

// These formulas must be refused while compiling, before any SQL runs. The error classes carry
// Python exception names.
void TstDataPrep::formula_errors_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("err_class");
    QTest::addColumn<QString>("message_part");
    QTest::newRow("unknown function") << "NOPE(1)" << "NameError" << "Unknown function NOPE()";
    QTest::newRow("too many args") << "ABS(1, 2)" << "TypeError" << "ABS() takes 1 argument, not 2";
    QTest::newRow("too few args") << "MID('a')" << "TypeError" << "MID() takes 3 arguments, not 1";
    QTest::newRow("range of args") << "ROUND()" << "TypeError" << "1 to 2 arguments";
    QTest::newRow("repeating needs one") << "CONCAT()" << "TypeError" << "at least 1";
    QTest::newRow("placeholder") << "ROUND(___number___)" << "SyntaxError" << "number is missing";
    QTest::newRow("unit must be literal") << "DATEDIF(col[when], col[when], col[name])" << "ValueError" << "unit";
    QTest::newRow("bad unit") << "DATEDIF(col[when], col[when], 'W')" << "ValueError" << "'D', 'M' or 'Y'";
    QTest::newRow("percentile range") << "PERCENTILE(col[age], 2)" << "ValueError" << "0 to 1";
    // No binder is passed to compile_formula() here, so a user function is reported like an
    // unknown name.
    QTest::newRow("udf without binder") << "UDF_X(1)" << "NameError" << "UDF_X";
    QTest::newRow("unquoted text") << "UPPER(abc)" << "NameError" << "Unknown name abc";
    QTest::newRow("sql smuggled in a call") << "ABS(1); DROP TABLE t" << "SyntaxError" << "Unexpected";
    // The count is a constant, so the size is known without data and the compiler itself refuses
    // it.
    QTest::newRow("rept past the text limit") << "REPT('x', 2000000000)" << "ValueError" << "REPT() would make a text";
}

// In the first row the text for id 1 would already be 30 * 100000 * 2 = 6,000,000 characters.
void TstDataPrep::text_limits_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("message_part");
    // Counts and texts that only the data decide: the query fails, naming the function.
    QTest::newRow("rept count from a column") << "REPT('xy', col[age] * 100000)" << "REPT() would make a text";
    QTest::newRow("nested rept") << "REPT(REPT('x', 10000), 1000)" << "REPT() would make a text";
    // The inner REPT() makes 800,000 characters and must stay within the limit, or the error would
    // name REPT(). Replacing 400,000 letters by 100 characters each then asks for 40,400,000.
    QTest::newRow("substitute that grows past the limit")
        << "SUBSTITUTE(REPT('ab', 400000), 'a', REPT('x', 100))" << "SUBSTITUTE() would make a text";
}

void TstDataPrep::text_limits()
{
    QFETCH(QString, formula);
    QFETCH(QString, message_part);
    try {
        eval(formula);
        QFAIL("no error");
    } catch (const ZLVError &e) {
        // Only the start of the message is printed on failure, which keeps the test log short.
        QVERIFY2(e.message().contains(message_part), qPrintable(e.message().left(300)));
    }
}

void TstDataPrep::formula_errors()
{
    QFETCH(QString, formula);
    QFETCH(QString, err_class);
    QFETCH(QString, message_part);
    try {
        DataPrepC::compile_formula(formula, schema());
        QFAIL("no error");
    } catch (const ExprError &e) {
        QCOMPARE(e.err_class, err_class);
        QVERIFY2(e.message().contains(message_part), qPrintable(e.message()));
    }
}

// The binder supplies the SQL for user functions. It receives the name in lower case however the
// formula spells it, once per call, with the arguments already compiled. ROUND is built in and
// doesn't reach it. The stub answers 2 each time, so the sum is 4.0.
void TstDataPrep::udf_calls_go_to_binder()
{
    QStringList seen;
    const CompiledExpr expr = DataPrepC::compile_formula(
        "ROUND(UDF_Twice(col[age]), 0) + UDF_TWICE(1)", schema(),
        [&seen](const QString &name, const QList<CompiledExpr> &args) {
            seen << QStringLiteral("%1/%2").arg(name).arg(args.size());
            return CompiledExpr{"CAST(2 AS DOUBLE)", ExprType::DECIMAL, std::nullopt};
        });
    QCOMPARE(seen, (QStringList{"udf_twice/1", "udf_twice/1"}));
    QCOMPARE(m_duck.query("SELECT " + expr.sql + " FROM t LIMIT 1").join(','), "4.0");
}

void TstDataPrep::udf_regex()
{
    // Names come back in lower case, without duplicates and in order of appearance. The prefix
    // must be upper case and start the name, which leaves out udf_d and MYUDF_C.
    QCOMPARE(DataPrepC::get_udf_names_in_formula("UDF_A(col[x]) + UDF_b_2(UDF_A(1)) + MYUDF_C(1) + udf_d(1)"),
             (QStringList{"udf_a", "udf_b_2"}));
    QRegularExpression re(DataPrepC::UDF_FORMULA_REGEX);
    // The match includes the opening parenthesis, so the name alone is one character shorter.
    QCOMPARE(re.match("x + UDF_MY_SINE(1)").captured(0), "UDF_MY_SINE(");
}

// Follows one function through saving, reading, replacing and deleting. The steps build on each
// other, and the store must hold no other function at the start, as arr_udf is expected to have
// exactly one entry.
void TstDataPrep::udf_store()
{
    const QString code = "def udf_twice(x: float) -> float:\n    \"\"\"Twice the number.\"\"\"\n    return 2 * x\n";
    DataPrepC::save_udf("udf_twice", code);
    QCOMPARE(DataPrepC::get_udf_code("UDF_TWICE"), code);
    QCOMPARE(DataPrepC::get_udf_code("udf_twice"), code);
    QVERIFY(DataPrepC::get_udf_names().contains("udf_twice"));
    // Created after the save because the catalogue is expected to list the stored function from
    // construction.
    DataPrepC dpc;
    QCOMPARE(dpc.arr_udf.size(), 1);
    QCOMPARE(dpc.arr_udf[0].name, "UDF_TWICE");
    QCOMPARE(dpc.arr_udf[0].category, "UDF");

    // Replacing keeps one entry.
    DataPrepC::save_udf("udf_twice", code + "\n");
    QCOMPARE(DataPrepC::get_udf_code("udf_twice"), code + "\n");
    // Names that could leave the store folder are refused or never found.
    QVERIFY_THROWS_EXCEPTION(UserError, DataPrepC::save_udf("udf_../../evil", code));
    QCOMPARE(DataPrepC::get_udf_code("udf_../twice"), QString());
    // The name must match the code.
    QVERIFY_THROWS_EXCEPTION(UserError, DataPrepC::save_udf("udf_other", code));
    // Deleting accepts either case and reports whether something was removed, hence false the
    // second time. The store is left without the function.
    QVERIFY(DataPrepC::delete_udf("UDF_TWICE"));
    QVERIFY(!DataPrepC::delete_udf("udf_twice"));
    QCOMPARE(DataPrepC::get_udf_code("udf_twice"), QString());
}

void TstDataPrep::udf_validation_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("reason_part");
    QTest::newRow("good") << "def udf_ok(a):\n    return a\n" << "";
    QTest::newRow("empty") << "  \n" << "empty";
    QTest::newRow("no function") << "x = 1\n" << "define a function";
    QTest::newRow("no prefix") << "def clean(a):\n    return a\n" << "must start with udf_";
    QTest::newRow("odd letters") << "def udf_grün(a):\n    return a\n" << "letters a to z";
    QTest::newRow("syntax") << "def udf_bad(a):\n    return (a\n" << "line ";
}

// validate_udf() returns the reason for refusal, and an empty text means the code is accepted. The
// good row needs its own branch, since contains() with an empty text is true for any reason.
void TstDataPrep::udf_validation()
{
    QFETCH(QString, code);
    QFETCH(QString, reason_part);
    const QString reason = DataPrepC::validate_udf(code);
    if (reason_part.isEmpty())
        QCOMPARE(reason, QString());
    else
        QVERIFY2(reason.contains(reason_part), qPrintable(reason));
}

// The entry is derived from the Python signature and docstring. A leading ! marks a parameter
// without a default and * a repeating one; c has a default and gets no mark. Annotations become
// type labels, with Any where there is none, and the indent of the docstring's second line is
// removed.
void TstDataPrep::udf_catalogue_entry()
{
    const ZLVFunction f = DataPrepC::udf_function_from_code(
        "udf_mix", "def udf_mix(a: int, b, c: str = 'x', *rest) -> str:\n    '''Mixes.\n    Twice.'''\n    return str(a)\n");
    QCOMPARE(f.name, "UDF_MIX");
    QCOMPARE(f.return_type, "Text");
    QCOMPARE(f.description, "Mixes.\nTwice.");
    QCOMPARE(f.arr_param.size(), 4);
    QCOMPARE(f.arr_param[0], (QStringList{"!a", "Integer", ""}));
    QCOMPARE(f.arr_param[1], (QStringList{"!b", "Any", ""}));
    QCOMPARE(f.arr_param[2], (QStringList{"c", "Text", ""}));
    QCOMPARE(f.arr_param[3][0], "*rest");
}

// The helpers take no argument, so they are called inside catch (...), while the exception is
// still being handled. Both a Python run error and a formula error must yield their own class
// name.
void TstDataPrep::err_helpers()
{
    try {
        throw PyRunError("ZeroDivisionError", "ZeroDivisionError (line 3): division by zero", 3,
                         "ZeroDivisionError (line 3): division by zero\n\nTraceback");
    } catch (...) {
        QCOMPARE(Err::get_err_class(), "ZeroDivisionError");
        QVERIFY(Err::get_err_traceback().startsWith("ZeroDivisionError (line 3)"));
    }
    try {
        DataPrepC::compile_formula("NOPE()", schema());
    } catch (...) {
        QCOMPARE(Err::get_err_class(), "NameError");
    }
}

// Provides main() with a QCoreApplication, so no display is needed. The moc include after it is
// required because a Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstDataPrep)
#include "tst_dataprep.moc"
