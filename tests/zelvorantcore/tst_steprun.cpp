/*
 * Runs worksheet steps on frames built from literal SQL and compares the outcome, usually
 * flattened to one line of text, with an expected string. The table-driven test replays a list of
 * steps as a whole and also runs it one step at a time, and both ways have to agree on cells,
 * types and failures. Tests that need a recipe go through a WorksheetManager loaded from a
 * temporary CSV file, while the rest hand frames straight to the step functions. The last groups
 * use frames of more than a hundred thousand rows and compare thread counts with each other, or a
 * step with equivalent SQL. Those that set the thread count change an environment variable of the
 * whole process, so they put it back before they check anything.
 */
#include "zelvorantcore/engine/expr/dataprep.h"
#include "zelvorantcore/engine/expr/exprlang.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

// Qt Test keeps the values of a data table by their meta-type, so StepList has to be known to the
// meta-type system before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(StepList)

// Ids, names, ages with a gap, scores with a gap, flags with a gap, moments with a gap, and
// comma-separated tags where one is missing and one is the empty text.
static DataFrame::Ptr fixture()
{
    // Many expected values hang on these exact rows. The four ages 30, 45, 50 and 30 have the mean
    // 155 / 4 = 38.75, the name in row 4 is the text BLANK and not a missing value, and later
    // tests address cells by position (name is column 1, tags is column 6) or count seven columns.
    // A changed row or an added column therefore breaks tests far from here.
    return run_sql({}, R"(SELECT * FROM (VALUES
      (1, 'Ann',     30,   1.5,  TRUE,  TIMESTAMP '2024-01-31 13:45:00', 'a,b,c'),
      (2, 'Bob',     NULL, 2.5,  FALSE, TIMESTAMP '2023-06-01 00:00:00', 'x'),
      (3, 'O''Neil', 45,   NULL, TRUE,  NULL,                            NULL),
      (4, 'BLANK',   50,   -1.0, NULL,  TIMESTAMP '2025-01-01 00:00:00', 'p,q'),
      (5, NULL,      30,   0.0,  FALSE, TIMESTAMP '2024-01-01 00:00:00', '')
    ) AS v("id", "name", "age", "score", "flag", "when", "tags"))");
}

static DataFrame::Ptr right_fixture()
{
    // Ids 1 and 3 meet rows of the main fixture and 9 meets none, so left, right and full joins
    // each have unmatched rows to show. The column name occurs on both sides, which makes a join
    // rename the right one.
    return run_sql({}, R"(SELECT * FROM (VALUES (1, 'Ann-r', 'Oslo'), (3, 'x', 'Rome'), (9, 'z', 'Paris'))
                          AS v("id", "name", "city"))");
}

// Columns joined by "|", rows by "/"; a missing value shows as "~", so that it differs from an
// empty text.
static QString render(const DataFrame &df, const QStringList &only = {})
{
    // Columns are gathered in the order of the frame, not in the order of the filter list: asking
    // for age and name gives "name|age". A requested name that the frame lacks is left out without
    // an error, so it shows up as a difference in the header.
    QList<int> cols;
    for (int c = 0; c < df.column_count(); ++c) {
        if (only.isEmpty() || only.contains(df.column(c).name()))
            cols << c;
    }
    QStringList lines;
    QStringList header;
    for (int c : cols)
        header << df.column(c).name();
    lines << header.join('|');
    for (qsizetype r = 0; r < df.row_count(); ++r) {
        QStringList cells;
        // Missing has to be tested before the text is taken, otherwise a missing cell could not be
        // told from an empty one. Cells are not escaped, so test data should not hold "|" or "/":
        // a slash inside a cell would read as the start of a new row.
        for (int c : cols)
            cells << (df.is_null(r, c) ? QStringLiteral("~") : df.cell_text(r, c));
        lines << cells.join('|');
    }
    return lines.join('/');
}

static StepPtr step(StepType type, StepParams params)
{
    return make_step(type, std::move(params));
}

static StepPtr formula(const QString &name, const QString &text, const QStringList &udfs = {})
{
    // The parameter with the function code is added just when there is code, so a plain formula
    // step carries no such key at all.
    StepParams params{{StepParam::NEW_COLUMN_NAME, name}, {StepParam::FORMULA_EXPRESSION, text}};
    if (!udfs.isEmpty())
        params.insert(StepParam::UDF_DEF_CODE_LIST, udfs);
    return step(StepType::RUN_FORMULA, params);
}

static StepPtr code_step(const QString &code)
{
    // The code is stored encoded, and the flag beside it says so. The two parameters belong
    // together: a reader of the step needs the flag to know which form the block has.
    return step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, Step::encode_code_block(code)},
                                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
}

static StepPtr join_step(const QString &technique, const QVariant &conf, const QString &left = "id",
                         const QString &right = "id", bool summary = false)
{
    // The suffix for overlapping names is left empty, and the joins below still expect
    // "name_right", so an empty suffix stands for the default "_right". The name "Right" is what
    // an error about a missing right key has to mention.
    return step(StepType::JOIN, {{StepParam::CONN_CONF, conf},
                                 {StepParam::RIGHT_WS_UUID, "u-1"},
                                 {StepParam::RIGHT_WS_NAME, "Right"},
                                 {StepParam::LEFT_KEY_COLUMN_NAME, left},
                                 {StepParam::RIGHT_KEY_COLUMN_NAME, right},
                                 {StepParam::JOIN_TECHNIQUE, technique},
                                 {StepParam::JOIN_SUFFIX_FOR_OVERLAP, ""},
                                 {StepParam::JOIN_SUMMARY_COLUMN, summary}});
}

static QVariant in_memory(const DataFrame::Ptr &df)
{
    // The pointer is converted to the base type ConnConfPtr before it goes into the QVariant,
    // because a QVariant is read back by the exact type it was given. A null frame may be passed,
    // which is how the case of a right side no longer in memory is made.
    return QVariant::fromValue(ConnConfPtr(std::make_shared<InMemoryConnConf>(df, "u-1")));
}

// Qt Test calls each private slot as a test, except those ending in _data, which fill the table
// for the slot of the same name. That slot then runs once per row. A new test has to be declared
// here to be found, wherever its body stands.
class TstStepRun : public QObject
{
    Q_OBJECT

private slots:
    void steps_data();
    void steps();
    void dtypes_survive_python();
    void join_local_file();
    void node_only_steps();
    void failed_step_leaves_recipe_and_data_as_they_were();
    void undo_by_replay_matches_never_running();
    void instant_eval();
    void cancel_stops_python_step();
    void code_from_files_waits_for_consent();
    void load_step_stored_form();
    void console_and_warnings();
    void split_matches_the_engine_data();
    void split_matches_the_engine();
    void row_ranges_match_one_range_data();
    void row_ranges_match_one_range();
    void missing_fill_is_whole_column();
    void join_keeps_left_order_data();
    void join_keeps_left_order();
};

void TstStepRun::steps_data()
{
    // A row holds the steps, the columns to compare and the expected text. An expected text
    // starting with "ERROR:" means the list must fail, and what follows the prefix needs to be
    // just a part of the message.
    QTest::addColumn<StepList>("steps");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QString>("expected");

    // An empty list makes render take the whole frame. Failing rows pass it too, since their
    // columns are not looked at.
    const QStringList all;
    const auto row = [](std::initializer_list<StepPtr> list) { return StepList(list); };

    // --- delete and rename ---
    QTest::newRow("delete") << row({step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"tags", "when", "flag", "score", "age"}}})})
                            << all << "id|name/1|Ann/2|Bob/3|O'Neil/4|BLANK/5|~";
    QTest::newRow("delete unknown") << row({step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"nope"}}})})
                                    << all << "ERROR:Column not found: nope";
    // The new name has a letter outside ASCII and a closing bracket, the character that ends a
    // column reference in a formula. Renaming has to accept both.
    QTest::newRow("rename") << row({step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "age"}, {StepParam::TO_COLUMN_NAME, "years ä]"}})})
                            << QStringList{"id", "years ä]"} << "id|years ä]/1|30/2|~/3|45/4|50/5|30";
    // Names are compared without letter case, so renaming name to "ID" collides with the existing
    // id.
    QTest::newRow("rename clash ignores case") << row({step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "name"}, {StepParam::TO_COLUMN_NAME, "ID"}})})
                                               << all << "ERROR:Column name ID already exists.";
    // The whole map has to be applied at once. Renaming age to name on its own would clash with
    // the column that still has that name. Columns keep their places, so the header reads
    // "age|name" while the cells stay in their old order.
    QTest::newRow("rename many swaps") << row({step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, QVariantMap{{"age", "name"}, {"name", "age"}}}})})
                                       << QStringList{"name", "age"} << "age|name/Ann|30/Bob|~/O'Neil|45/BLANK|50/~|30";
    const auto rename = [](const QString &from, const QString &to) {
        return step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, from}, {StepParam::TO_COLUMN_NAME, to}});
    };
    QTest::newRow("rename to NUL") << row({rename("age", QStringLiteral("a") + QChar(0) + "b")}) << all
                                   << "ERROR:The column name \"a\\u0000b\" holds a control character";
    QTest::newRow("rename to a line break") << row({rename("age", "a\nb")}) << all << "ERROR:\"a\\nb\" holds a control character";
    QTest::newRow("rename many with a tab") << row({step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, QVariantMap{{"age", "x\ty"}}}})})
                                            << all << "ERROR:holds a control character";
    QTest::newRow("formula name with a control character") << row({formula(QStringLiteral("x\x1b"), "1")}) << all
                                                           << "ERROR:holds a control character";
    // The prefix becomes part of the new column names, so it falls under the same rule against
    // control characters as a name typed directly.
    QTest::newRow("one hot prefix with a control character")
        << row({step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "age"}, {StepParam::COLUMN_PREFIX, "p\r"}})}) << all
        << "ERROR:The prefix \"p\\u000d\" holds a control character";

    // --- filter ---
    QTest::newRow("filter") << row({step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[age] >= 30 and col[name] != BLANK"}})})
                            << QStringList{"id"} << "id/1/3/4";
    // In quotes, BLANK is ordinary text and matches row 4 alone. Without quotes, as in the filter
    // before this one, it means a missing value: there row 4 stays, and row 5 goes because its
    // name is missing.
    QTest::newRow("filter quoted BLANK") << row({step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[name] == 'BLANK'"}})})
                                         << QStringList{"id"} << "id/4";
    QTest::newRow("filter error") << row({step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[zzz] > 1"}})})
                                  << all << "ERROR:NameError: Column not found: zzz";

    // --- type conversion ---
    const auto convert = [](const QString &col, const QString &type) {
        return step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, col}, {StepParam::COLUMN_TYPE, type}});
    };
    // At least one moment in the column has a time of day, so the midnight values are written with
    // "00:00:00" as well. Missing cells stay missing and do not become an empty text.
    QTest::newRow("to text") << row({convert("age", "Text"), convert("when", "Text")}) << QStringList{"age", "when"}
                             << "age|when/30|2024-01-31 13:45:00/~|2023-06-01 00:00:00/45|~/50|2025-01-01 00:00:00/30|2024-01-01 00:00:00";
    // Here both dates are at midnight, so the text form has no time in any row. The two
    // conversions of d depend on their order: the first makes real dates of the texts, the second
    // is the one under test.
    QTest::newRow("dates to text without a time")
        << row({formula("d", "IF(col[id] > 2, '2014-08-11', '2020-02-29')"), convert("d", "Date Time"), convert("d", "Text")})
        << QStringList{"d"} << "d/2020-02-29/2020-02-29/2014-08-11/2014-08-11/2014-08-11";
    // Whether a time is shown is settled for the whole column, but the fraction for each cell. One
    // value with .25 seconds gives 10:00:00.250000 in its own rows and 00:00:00, without a
    // fraction, in the midnight rows.
    QTest::newRow("times to text as the grid shows them")
        << row({formula("t", "IF(col[id] > 2, '2014-08-11', '2020-02-29 10:00:00.25')"), convert("t", "Date Time"),
                convert("t", "Text")})
        << QStringList{"t"}
        << "t/2020-02-29 10:00:00.250000/2020-02-29 10:00:00.250000/2014-08-11 00:00:00/2014-08-11 00:00:00/2014-08-11 00:00:00";
    // Of the five tags, the missing one and the empty one do not count as failures, which leaves
    // three. The message gives the number and samples in row order.
    QTest::newRow("text to integer refused") << row({convert("tags", "Integer")}) << all
                                             << "ERROR:3 values of column tags cannot be converted to Integer, such as 'a,b,c', 'x', 'p,q'.";
    // A decimal fits an integer column when it has no fraction: -1.0 and 0.0 pass, 1.5 and 2.5 do
    // not, and the missing score is skipped, so the count is 2.
    QTest::newRow("decimal with fraction to integer refused") << row({convert("score", "Integer")}) << all
                                                              << "ERROR:2 values of column score cannot be converted to Integer, such as '1.5', '2.5'.";
    QTest::newRow("bool to integer") << row({convert("flag", "Integer")}) << QStringList{"flag"} << "flag/1/0/1/~/0";
    QTest::newRow("int to decimal") << row({convert("age", "Decimal")}) << QStringList{"age"} << "age/30.0/~/45.0/50.0/30.0";
    // Spaces around a number are dropped, and one text column may mix two date formats. In row 4
    // the flag is missing, so IF takes its second branch, 'no', and the boolean comes out False
    // rather than missing.
    QTest::newRow("texts to integer, decimal, date, boolean")
        << row({formula("i", "'  12 '"), convert("i", "Integer"), formula("d", "'2.50'"), convert("d", "Decimal"),
                formula("t", "IF(col[id] > 2, '01/31/2024', '2024-02-01 10:00:00')"), convert("t", "Date Time"),
                formula("b", "IF(col[flag], 'Yes', 'no')"), convert("b", "Boolean")})
        << QStringList{"i", "d", "t", "b"}
        << "i|d|t|b/12|2.5|2024-02-01 10:00:00|True/12|2.5|2024-02-01 10:00:00|False/12|2.5|2024-01-31 00:00:00|True/"
           "12|2.5|2024-01-31 00:00:00|False/12|2.5|2024-01-31 00:00:00|False";
    // This pair of types is refused as a whole, so the message carries no count and no sample
    // values, unlike the refusals of single values above.
    QTest::newRow("date to integer refused") << row({convert("when", "Integer")}) << all
                                             << "ERROR:Date Time values of column when cannot be converted to Integer.";
    QTest::newRow("unknown type") << row({convert("age", "Money")}) << all << "ERROR:Unknown data type Money";

    // --- sort ---
    const auto sort = [](QStringList cols, QVariantList asc) {
        // The two lists run in parallel: the direction at a position belongs to the column at the
        // same position.
        return step(StepType::SORT, {{StepParam::COLUMN_LIST, cols}, {StepParam::ASCENDING_LIST, asc}});
    };
    // Age descending gives 50 and 45, then the two rows with 30, which the second key orders as 1
    // before 5. The row without an age comes last although the direction is descending.
    QTest::newRow("sort two keys") << row({sort({"age", "id"}, {false, true})}) << QStringList{"id"} << "id/4/3/1/5/2";
    QTest::newRow("sort keeps order of ties, missing last") << row({sort({"age"}, {true})}) << QStringList{"id"} << "id/1/5/3/4/2";
    // Texts are ordered by their bytes, not by language rules: "Bob" stands above "BLANK" in
    // descending order because a lowercase o has a higher code than an uppercase L. The missing
    // name stays last here as well.
    QTest::newRow("sort text descending") << row({sort({"name"}, {false})}) << QStringList{"name"} << "name/O'Neil/Bob/BLANK/Ann/~";
    QTest::newRow("sort without keys") << row({sort({}, {})}) << QStringList{"id"} << "id/1/2/3/4/5";

    // --- formula ---
    QTest::newRow("formula") << row({formula("dbl", "col[age] * 2")}) << QStringList{"dbl"} << "dbl/60/~/90/100/60";
    // A formula whose name equals an existing column exactly replaces that column. A name that
    // differs merely in letter case is refused, as a case further down shows.
    QTest::newRow("formula replaces") << row({formula("age", "IFBLANK(col[age], 0)")}) << QStringList{"age"} << "age/30/0/45/50/30";
    // The average skips the missing age and covers the whole column: 30 - 38.75 = -8.75 in rows 1
    // and 5. Row 2 has no age, so its difference is missing too.
    QTest::newRow("formula column statistics") << row({formula("d", "col[age] - AVERAGE(col[age])")})
                                               << QStringList{"d"} << "d/-8.75/~/6.25/11.25/-8.75";
    QTest::newRow("formula letter case clash") << row({formula("AGE", "1")}) << all << "ERROR:differs from the column age only in letter case";
    // The two columns cover month names, a leading space, the month/day/year form and the empty
    // text. Row 2 gets '' for e and must come out missing instead of failing the step.
    QTest::newRow("datevalue reads month names")
        << row({formula("d", "DATEVALUE(IF(col[id] > 2, 'Jan 1 2000', ' 2024-01-31 13:45:00'))"),
                formula("e", "DATEVALUE(IF(col[id] > 2, 'March 5, 2021', IF(col[id] > 1, '', '12/31/1999')))")})
        << QStringList{"d", "e"}
        << "d|e/2024-01-31 13:45:00|1999-12-31 00:00:00/2024-01-31 13:45:00|~/2000-01-01 00:00:00|2021-03-05 00:00:00/"
           "2000-01-01 00:00:00|2021-03-05 00:00:00/2000-01-01 00:00:00|2021-03-05 00:00:00";
    QTest::newRow("datevalue of a date") << row({formula("d", "DATEVALUE(col[when])")}) << QStringList{"d"}
                                         << "d/2024-01-31 13:45:00/2023-06-01 00:00:00/~/2025-01-01 00:00:00/2024-01-01 00:00:00";
    // A text that holds no date is missing in its own row; the other rows keep their values.
    QTest::newRow("datevalue of texts without dates") << row({formula("d", "DATEVALUE(col[tags])")}) << QStringList{"d"}
                                                      << "d/~/~/~/~/~";
    QTest::newRow("datevalue of one text without a date")
        << row({formula("d", "DATEVALUE(IF(col[id] == 2, 'not a date', '2024-01-31'))")}) << QStringList{"d"}
        << "d/2024-01-31 00:00:00/~/2024-01-31 00:00:00/2024-01-31 00:00:00/2024-01-31 00:00:00";
    // From 2024-01-01 it is 30 days to the moment in row 1 and 366 to that in row 4, because 2024
    // is a leap year. Row 2 lacks the start and row 3 the end, and either gap gives a missing
    // result for that row alone.
    QTest::newRow("datedif of one text without a date")
        << row({formula("n", "DATEDIF(IF(col[id] == 2, 'not a date', '2024-01-01'), col[when], 'D')")}) << QStringList{"n"}
        << "n/30/~/~/366/0";
    // A formula of nothing but spaces is an error, whereas the formula BLANK in the next case is
    // valid and gives a column of missing values.
    QTest::newRow("formula empty") << row({formula("x", "  ")}) << all << "ERROR:The formula is empty.";
    QTest::newRow("formula blank value") << row({formula("x", "BLANK")}) << QStringList{"x"} << "x/~/~/~/~/~";
    // The formula writes the function name in capitals while the code defines it in lower case, so
    // the two are matched without letter case. The function itself answers None for a missing age,
    // and that becomes a missing cell.
    QTest::newRow("formula udf") << row({formula("u", "UDF_TWICE(col[age]) + 1", {"def udf_twice(x):\n    return None if x is None else 2 * x\n"})})
                                 << QStringList{"u"} << "u/61/~/91/101/61";
    // This function does not look for None, yet the row with the missing score has to end up
    // missing and not fail. The result of the inner call feeds the outer one: 1.5 becomes 3.0,
    // then 6.0.
    QTest::newRow("formula nested udf on decimals")
        << row({formula("u", "UDF_TWICE(UDF_TWICE(col[score]))", {"def udf_twice(x):\n    return 2 * x\n"})})
        << QStringList{"u"} << "u/6.0/10.0/~/-4.0/0.0";
    // Without arguments there is no column to take the number of rows from, and the value 1 still
    // has to serve each row: 1 + 1 = 2 up to 1 + 5 = 6.
    QTest::newRow("formula udf without arguments") << row({formula("u", "UDF_ONE() + col[id]", {"def udf_one():\n    return 1\n"})})
                                                   << QStringList{"u"} << "u/2/3/4/5/6";
    // Moments have to arrive as objects with a year, and a missing moment as something that counts
    // as false, which gives "O'Neil@-". The missing name in row 5 is passed in as None and so
    // appears in the text.
    QTest::newRow("formula udf text and dates")
        << row({formula("u", "UDF_DESCRIBE(col[name], col[when])",
                        {"def udf_describe(name, when):\n    return '%s@%s' % (name, when.year if when else '-')\n"})})
        << QStringList{"u"} << "u/Ann@2024/Bob@2023/O'Neil@-/BLANK@2025/None@2024";
    QTest::newRow("formula udf code missing") << row({formula("u", "UDF_NOPE(1)", {"def udf_other(x):\n    return x\n"})})
                                              << all << "ERROR:no code for it";
    QTest::newRow("formula udf failure names line")
        << row({formula("u", "UDF_BAD(col[id])", {"def udf_bad(x):\n    y = x\n    return y / 0\n"})})
        << all << "ERROR:ZeroDivisionError (in udf_bad, line 3)";

    // --- encodings ---
    QTest::newRow("one hot") << row({step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "name"}, {StepParam::COLUMN_PREFIX, "n"}})})
                             << all
                             << "id|age|score|flag|when|tags|n_Ann|n_BLANK|n_Bob|n_O'Neil/"
                                "1|30|1.5|True|2024-01-31 13:45:00|a,b,c|1|0|0|0/2|~|2.5|False|2023-06-01 00:00:00|x|0|0|1|0/"
                                "3|45|~|True|~|~|0|0|0|1/4|50|-1.0|~|2025-01-01 00:00:00|p,q|0|1|0|0/"
                                "5|30|0.0|False|2024-01-01 00:00:00||0|0|0|0";
    // With an empty prefix the values alone become the column names, without a leading underscore.
    // Row 2 has no age and gets 0 in each of the new columns; there is no separate column for
    // missing.
    QTest::newRow("one hot numbers, no prefix") << row({step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "age"}, {StepParam::COLUMN_PREFIX, ""}})})
                                                << QStringList{"30", "45", "50"} << "30|45|50/1|0|0/0|0|0/0|1|0/0|0|1/1|0|0";
    // Numbers are given in sorted order and not in order of appearance: Ann 0, BLANK 1, Bob 2,
    // O'Neil 3, although Bob stands in the second row. A missing value gets -1.
    QTest::newRow("categorical") << row({step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "name"}, {StepParam::COLUMN_SUFFIX, "category"}})})
                                 << QStringList{"id", "name_category"} << "id|name_category/1|0/2|2/3|3/4|1/5|-1";
    QTest::newRow("categorical numbers") << row({step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "age"}, {StepParam::COLUMN_SUFFIX, "idx"}})})
                                         << QStringList{"age_idx"} << "age_idx/0/-1/1/2/0";

    // --- split ---
    const auto split = [](const QString &using_text, int n) {
        // The number counts the cuts, not the pieces: n cuts give at most n + 1 columns, and -1
        // sets no limit.
        return step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tags"}, {StepParam::SPLIT_USING, using_text},
                                             {StepParam::NUMBER_OF_SPLITS, n}});
    };
    // The row with the most pieces sets the number of columns, here 'a,b,c' with three. An empty
    // text has one empty piece and is missing from there on, while a missing text is missing in
    // each new column.
    QTest::newRow("split all") << row({split(",", -1)}) << QStringList{"tags_1", "tags_2", "tags_3"}
                               << "tags_1|tags_2|tags_3/a|b|c/x|~|~/~|~|~/p|q|~/|~|~";
    // After the last permitted cut the rest stays together with its delimiters, so 'a,b,c' gives
    // "a" and "b,c".
    QTest::newRow("split once") << row({split(",", 1)}) << QStringList{"tags_1", "tags_2"} << "tags_1|tags_2/a|b,c/x|~/~|~/p|q/|~";
    QTest::newRow("split by text") << row({split("b,", -1)}) << QStringList{"tags_1", "tags_2"} << "tags_1|tags_2/a,|c/x|~/~|~/p,q|~/|~";
    // Dates split as the grid shows them: no midnight time on a column of dates.
    const auto split_when = [](const QString &column) {
        return step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, column}, {StepParam::SPLIT_USING, "-"},
                                             {StepParam::NUMBER_OF_SPLITS, -1}});
    };
    // The column holds midnight values alone, so the third piece is just the day. Months and days
    // keep their leading zero, since it is the displayed text that is split.
    QTest::newRow("split dates") << row({formula("d", "DATEVALUE(IF(col[id] > 2, '2024-02-05', '1999-12-31'))"), split_when("d")})
                                 << QStringList{"d_1", "d_2", "d_3"}
                                 << "d_1|d_2|d_3/1999|12|31/1999|12|31/2024|02|05/2024|02|05/2024|02|05";
    QTest::newRow("split date-times") << row({split_when("when")}) << QStringList{"when_1", "when_2", "when_3"}
                                      << "when_1|when_2|when_3/2024|01|31 13:45:00/2023|06|01 00:00:00/~|~|~/2025|01|01 00:00:00/"
                                         "2024|01|01 00:00:00";
    QTest::newRow("split without delimiter") << row({split("", -1)}) << all << "ERROR:Please give a character or text";
    // A name containing "%1" would be damaged if it went into a template before further
    // QString::arg calls, because the later call would replace the marker inside the name. The
    // result has to keep it letter for letter.
    QTest::newRow("split keeps percent signs") << row({rename("tags", "a%1"), step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "a%1"}, {StepParam::SPLIT_USING, ","}, {StepParam::NUMBER_OF_SPLITS, -1}})})
                                               << QStringList{"a%1_1", "a%1_2", "a%1_3"} << "a%1_1|a%1_2|a%1_3/a|b|c/x|~|~/~|~|~/p|q|~/|~|~";
    // The clash is found without letter case: the split wants to add tags_1, and TAGS_1 is already
    // there from the formula.
    QTest::newRow("split name clash") << row({formula("TAGS_1", "1"), split(",", -1)}) << all << "ERROR:Column TAGS_1 already exists";

    // --- group by ---
    const auto group = [](QStringList keys, QVariantMap aggs) {
        return step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, keys}, {StepParam::GROUP_BY_AGG_DICT, aggs}});
    };
    // The summary columns follow the map, which sorts its keys, so name_count precedes the score
    // columns although score is written first. Age 30 has the scores 1.5 and 0.0: sum 1.5, mean
    // 0.75, mean distance from the mean 0.75. For age 45 the one score is missing, which makes the
    // sum 0.0 but leaves the mean missing. Rows without an age form a group of their own at the
    // end.
    QTest::newRow("group by") << row({group({"age"}, {{"score", QStringList{"sum", "mean", "mad"}}, {"name", QStringList{"count"}}})})
                              << all
                              << "age|name_count|score_sum|score_mean|score_mad/30|1|1.5|0.75|0.75/45|1|0.0|~|~/50|1|-1.0|-1.0|0.0/~|1|2.5|2.5|0.0";
    // The constant g puts all rows into one group. The squared distances from 38.75 add up to
    // 318.75, and 318.75 / 3 = 106.25 shows that the variance divides by the count less one. The
    // mean distance divides by the full count: 35 / 4 = 8.75. The missing age counts in neither.
    QTest::newRow("group by every method")
        << row({formula("g", "1"), group({"g"}, {{"age", QStringList{"sum", "mean", "median", "min", "max", "count", "std", "var", "prod", "skew", "mad"}}})})
        << all
        << "g|age_sum|age_mean|age_median|age_min|age_max|age_count|age_std|age_var|age_prod|age_skew|age_mad/"
           "1|155|38.75|37.5|30|50|4|10.307764064044152|106.25|2025000.0|0.19973522061815654|8.75";
    // Text keys are grouped through codes: byte order, the empty text first, missing last.
    QTest::newRow("group by text keys")
        << row({formula("t", "col[tags]"), group({"tags", "flag"}, {{"age", QStringList{"sum", "mad"}}, {"t", QStringList{"max"}}})})
        << all << "tags|flag|age_sum|age_mad|t_max/|False|30|0.0|/a,b,c|True|30|0.0|a,b,c/p,q|~|50|0.0|p,q/x|False|0|~|x/~|True|45|0.0|~";
    QTest::newRow("group by text mean refused") << row({group({"age"}, {{"name", QStringList{"mean"}}})})
                                                << all << "ERROR:Cannot take the mean of column name";
    // An empty key list is refused and not taken as one group over the whole frame.
    QTest::newRow("group by without keys") << row({group({}, {{"age", QStringList{"sum"}}})}) << all
                                           << "ERROR:Please select one or more columns to group by.";
    QTest::newRow("group by unknown method") << row({group({"age"}, {{"score", QStringList{"mode"}}})}) << all
                                             << "ERROR:Unknown summary method mode";
    // Row-wise steps before a group-by replay on the columns they name; the result and the
    // failures are those of the steps one by one (steps() compares both).
    const auto where = [](const QString &condition) { return step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, condition}}); };
    // The filter keeps rows 1 and 3. Row 3 has no score, so its total is missing and its sum is
    // 0.0, while Ann gets 30 * 1.5 = 45.0. The sort after the group-by works on a column that
    // exists just in the summary.
    QTest::newRow("replay filter, formula, group-by, sort")
        << row({where("col[age] >= 30 and col[flag] == True"), formula("total", "col[age] * col[score]"),
                group({"name"}, {{"total", QStringList{"sum"}}, {"id", QStringList{"count"}}}), sort({"total_sum"}, {false})})
        << all << "name|id_count|total_sum/Ann|1|45.0/O'Neil|1|0.0";
    // Arithmetic on the rows a filter keeps, computed without gathering them first: missing
    // operands and division by zero give missing values, a formula may replace a column, read
    // one computed before it, or feed another filter.
    QTest::newRow("replay arithmetic on filtered rows")
        << row({where("col[id] > 1"), formula("r", "col[age] / col[score]"), formula("age", "col[score] * 2 - col[id]"),
                formula("q", "col[r] + 1"), group({"flag"}, {{"r", QStringList{"sum", "count"}}, {"age", QStringList{"sum"}}, {"q", QStringList{"max"}}})})
        << all << "flag|age_sum|r_sum|r_count|q_max/False|-2.0|0.0|0|~/True|0.0|0.0|0|~/~|-6.0|-50.0|1|-49.0";
    // Whole-number formulas on the kept rows, and the group-by reading those rows where they
    // lie: missing operands, a result beyond 64 bits (in a kept row, or only in rows left out),
    // no kept row, a computed key beside a text key.
    QTest::newRow("replay whole-number formula")
        << row({where("col[id] > 1"), formula("w", "col[age] * col[id] - 1"), group({"name"}, {{"w", QStringList{"sum", "max"}}, {"age", QStringList{"count"}}}),
                sort({"w_sum"}, {false})})
        << all << "name|age_count|w_sum|w_max/BLANK|1|199|199/~|1|149|149/O'Neil|1|134|134/Bob|0|0|~";
    // The factor is 2 to the power 53, so two of them already give 2 to the power 106. The
    // overflow has to be reported as an error, not wrapped round to some other number.
    QTest::newRow("replay whole number beyond 64 bits")
        << row({where("col[id] > 1"), formula("big", "col[id] * 9007199254740992 * 9007199254740992"), group({"flag"}, {{"big", QStringList{"sum"}}})})
        << all << "ERROR:out of range";
    // In row 1 the product is 2 to the power 62, which fits. Row 2 would reach 2 to the power 63,
    // one more than a signed 64-bit number holds. Since the filter drops that row, its overflow
    // must not fail the step.
    QTest::newRow("replay beyond 64 bits only in rows left out")
        << row({where("col[id] < 2"), formula("big", "col[id] * 9007199254740992 * 512"), group({"flag"}, {{"big", QStringList{"sum"}}})})
        << all << "flag|big_sum/True|4611686018427387904";
    // With no row left there are no groups, but the summary columns still have to exist, so the
    // expected text is a header alone.
    QTest::newRow("replay filter keeping no row")
        << row({where("col[id] > 9"), formula("w", "col[age] * 2"), group({"name"}, {{"w", QStringList{"sum"}}, {"score", QStringList{"mean"}}})})
        << all << "name|score_mean|w_sum";
    // Rows 1 and 5 share the computed key 60 and are told apart by their tags, the empty text
    // sorting before 'a,b,c'. Row 3 shows that a missing tag makes a group too.
    QTest::newRow("replay computed key beside a text key")
        << row({where("col[age] >= 30"), formula("twice", "col[age] * 2"), group({"twice", "tags"}, {{"id", QStringList{"count"}}})})
        << all << "twice|tags|id_count/60||1/60|a,b,c|1/90|~|1/100|p,q|1";
    // The computed t is 46 in row 1, missing in row 3, -49 in row 4 and exactly 1 in row 5, so the
    // second filter keeps the first alone. It cannot be moved ahead of the formula it reads.
    QTest::newRow("replay filter on a computed column")
        << row({where("col[age] > 0"), formula("t", "col[age] * col[score] + 1"), where("col[t] > 1"),
                group({"name"}, {{"t", QStringList{"sum"}}, {"age", QStringList{"max"}}})})
        << all << "name|age_max|t_sum/Ann|30|46.0";
    // Row 3 has no tags and still passes the filter: a missing value counts as different from 'x'.
    // The steps together name each of the seven fixture columns, so a replay has none to leave
    // out.
    QTest::newRow("replay naming every column")
        << row({where("col[id] > 1 and col[tags] != 'x'"), formula("w", "col[age] * col[score]"),
                group({"name"}, {{"w", QStringList{"sum"}}, {"flag", QStringList{"count"}}, {"when", QStringList{"max"}}})})
        << all << "name|flag_count|when_max|w_sum/BLANK|0|2025-01-01 00:00:00|-50.0/O'Neil|1|~|0.0/~|1|2024-01-01 00:00:00|0.0";
    // The average has to be taken after the filter: the ages 45, 50 and 30 give 41.67, and row 5
    // becomes 30 - 41.67 = -11.67. With the average of the unfiltered column it would be -8.75.
    QTest::newRow("replay statistic of the filtered rows")
        << row({where("col[id] > 1"), formula("d", "col[age] - AVERAGE(col[age])"), group({"flag"}, {{"d", QStringList{"sum", "max"}}})})
        << all << "flag|d_sum|d_max/False|-11.666666666666664|-11.666666666666664/True|3.3333333333333357|3.3333333333333357/~|8.333333333333336|8.333333333333336";
    // Names have to be followed through the steps, since points exists in the fixture as score.
    // The sort and the deleted tags do not affect the summary, and the trip through text must give
    // back the same decimals.
    QTest::newRow("replay rename, type change, sort, delete")
        << row({rename("score", "points"), convert("points", "Text"), convert("points", "Decimal"), sort({"when"}, {false}),
                step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"tags"}}}),
                group({"flag"}, {{"points", QStringList{"sum", "min"}}, {"age", QStringList{"max"}}})})
        << all << "flag|age_max|points_sum|points_min/False|30|2.5|0.0/True|45|1.5|1.5/~|50|-1.0|-1.0";
    // A closing bracket in a name is written with a backslash inside col[...]; the second
    // backslash here belongs to the C++ literal. The save step in between must leave the data
    // alone and not break the replay.
    QTest::newRow("replay name escaped in a formula")
        << row({rename("score", "s]c"), step(StepType::SAVE, {}), formula("d", "col[s\\]c] * 2"), group({"flag"}, {{"d", QStringList{"sum"}}})})
        << all << "flag|d_sum/False|5.0/True|3.0/~|-2.0";
    QTest::newRow("replay failing formula in the middle")
        << row({where("col[age] > 1"), formula("bad", "NOPE()"), group({"age"}, {{"id", QStringList{"count"}}})}) << all
        << "ERROR:Unknown function NOPE()";
    // The group-by reads neither name nor NAME, but the clash still has to be found. A replay that
    // looks at just the columns it needs must therefore check new names against the full list of
    // columns.
    QTest::newRow("replay clash with a column it does not read")
        << row({where("col[age] > 1"), formula("NAME", "1"), group({"age"}, {{"id", QStringList{"count"}}})}) << all
        << "ERROR:differs from the column name only in letter case";
    // The converted tags are not used afterwards, yet the step has to fail as it would on its own.
    // A replay may not skip a step because nothing reads its result.
    QTest::newRow("replay failing type change after a formula")
        << row({formula("x", "col[age] + 1"), convert("tags", "Integer"), group({"x"}, {{"id", QStringList{"count"}}})}) << all
        << "ERROR:3 values of column tags cannot be converted to Integer";

    // --- value change ---
    const auto update = [](const QString &col, QVariant old_value, QVariant new_value) {
        return step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, col}, {StepParam::OLD_VALUE, old_value},
                                              {StepParam::NEW_VALUE, new_value}});
    };
    QTest::newRow("update number") << row({update("age", qlonglong(30), qlonglong(31))}) << QStringList{"age"} << "age/31/~/45/50/31";
    // An empty QVariant as the old value stands for missing, so the gap in row 2 is filled with 0.
    // As the new value, two cases below, it makes the matching cells missing.
    QTest::newRow("update missing") << row({update("age", QVariant(), qlonglong(0))}) << QStringList{"age"} << "age/30/0/45/50/30";
    QTest::newRow("update text BLANK") << row({update("name", "BLANK", "Blank")}) << QStringList{"name"} << "name/Ann/Bob/O'Neil/Blank/~";
    // A replacement with a fraction turns the integer column into decimals, which is why the
    // untouched 45 now reads 45.0.
    QTest::newRow("update to decimal") << row({update("age", qlonglong(30), 2.5)}) << QStringList{"age"} << "age/2.5/~/45.0/50.0/2.5";
    QTest::newRow("update to missing") << row({update("name", "Bob", QVariant())}) << QStringList{"name"} << "name/Ann/~/O'Neil/BLANK/~";
    // The old value comes as a date-time, in UTC like the fixture's moments, and the new one as
    // text that is read as a date for this column.
    QTest::newRow("update date") << row({update("when", QDateTime(QDate(2023, 6, 1), QTime(0, 0), Qt::UTC), "2020-01-02")})
                                 << QStringList{"id", "when"}
                                 << "id|when/1|2024-01-31 13:45:00/2|2020-01-02 00:00:00/3|~/4|2025-01-01 00:00:00/5|2024-01-01 00:00:00";
    QTest::newRow("update value does not fit") << row({update("age", qlonglong(30), "abc")}) << all
                                               << "ERROR:The value 'abc' does not fit the Integer column age";

    // --- missing values ---
    const auto missing = [](const QString &technique, QStringList cols, QVariant custom = {}) {
        return step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                               {StepParam::COLUMN_LIST, cols},
                                               {StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom}});
    };
    QTest::newRow("missing delete one column") << row({missing("delete", {"age"})}) << QStringList{"id"} << "id/1/3/4/5";
    // An empty column list means all columns. Row 1 is the single row without a gap anywhere; row
    // 5, for example, goes because of its missing name.
    QTest::newRow("missing delete all columns") << row({missing("delete", {})}) << QStringList{"id"} << "id/1";
    // Filling with 38.75 makes a decimal column of the whole-number ages. The scores average (1.5
    // + 2.5 - 1.0 + 0.0) / 4 = 0.75.
    QTest::newRow("missing average") << row({missing("average", {"age", "score"})}) << QStringList{"age", "score"}
                                     << "age|score/30.0|1.5/38.75|2.5/45.0|0.75/50.0|-1.0/30.0|0.0";
    QTest::newRow("missing average of text refused") << row({missing("average", {"name"})}) << all
                                                     << "ERROR:Column name holds text values, which have no average.";
    // Unlike the average, minimum and maximum also work on texts and moments. The smallest name by
    // bytes is Ann, the latest moment 2025-01-01.
    QTest::newRow("missing minimum and maximum") << row({missing("minimum", {"name"}), missing("maximum", {"when"})})
                                                 << QStringList{"name", "when"}
                                                 << "name|when/Ann|2024-01-31 13:45:00/Bob|2023-06-01 00:00:00/O'Neil|2025-01-01 00:00:00/"
                                                    "BLANK|2025-01-01 00:00:00/Ann|2024-01-01 00:00:00";
    // The one custom text is read by the type of each column: it becomes the number 0 in age and
    // stays the text "0" in name. The output has name first because of the frame's order.
    QTest::newRow("missing custom") << row({missing("custom", {"age", "name"}, "0")}) << QStringList{"age", "name"}
                                    << "name|age/Ann|30/Bob|0/O'Neil|45/BLANK|50/0|30";
    QTest::newRow("missing custom does not fit") << row({missing("custom", {"age"}, "x")}) << all
                                                 << "ERROR:The value 'x' cannot fill the Integer column age.";
    QTest::newRow("missing polynomial refused") << row({missing("polynomial", {"age"})}) << all << "ERROR:can only run on a Cloud Worker";

    // --- join ---
    const QVariant right = in_memory(right_fixture());
    QTest::newRow("join inner") << row({join_step("inner", right)}) << QStringList{"id", "name", "name_right", "city"}
                                << "id|name|name_right|city/1|Ann|Ann-r|Oslo/3|O'Neil|x|Rome";
    // The summary column tells where each row came from. Unmatched left rows stay in their places
    // among the others.
    QTest::newRow("join left with summary") << row({join_step("left", right, "id", "id", true)}) << QStringList{"id", "city", "_merge"}
                                            << "id|city|_merge/1|Oslo|both/2|~|left_only/3|Rome|both/4|~|left_only/5|~|left_only";
    QTest::newRow("join left of no rows") << row({step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] > 100"}}), join_step("left", right)})
                                          << QStringList{"id", "city"} << "id|city";
    // head(0) leaves the columns but no rows, so city must still be added, filled with missing
    // values.
    QTest::newRow("join left with no right rows")
        << row({join_step("left", in_memory(right_fixture()->head(0)))}) << QStringList{"id", "city"} << "id|city/1|~/2|~/3|~/4|~/5|~";
    // The key column takes its value from the right side where there is no left row: id is 9 while
    // name is missing.
    QTest::newRow("join right") << row({join_step("right", right)}) << QStringList{"id", "name", "city"}
                                << "id|name|city/1|Ann|Oslo/3|O'Neil|Rome/9|~|Paris";
    QTest::newRow("join outer") << row({join_step("outer (full)", right, "id", "id", true)}) << QStringList{"id", "_merge"}
                                << "id|_merge/1|both/2|left_only/3|both/4|left_only/5|left_only/9|right_only";
    // A cross join has no key, so both id columns survive and the right one is renamed. The filter
    // cuts the 5 * 3 combinations down to the three of left row 1.
    QTest::newRow("join cross") << row({join_step("cross", right, "", ""), step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] == 1"}})})
                                << QStringList{"id", "id_right", "city"} << "id|id_right|city/1|1|Oslo/1|3|Rome/1|9|Paris";
    // A whole number on the left meets a text on the right, and 4 has to match '4'. The keys have
    // different names, so both columns remain in the result.
    QTest::newRow("join other key names and kinds")
        << row({join_step("inner", in_memory(run_sql({}, "SELECT * FROM (VALUES ('4', 'four')) AS v(\"rid\", \"word\")")), "id", "rid")})
        << QStringList{"id", "rid", "word"} << "id|rid|word/4|4|four";
    QTest::newRow("join missing right key") << row({join_step("inner", right, "id", "nope")}) << all << "ERROR:Column not found in worksheet Right: nope";
    QTest::newRow("join unknown technique") << row({join_step("sideways", right)}) << all << "ERROR:Unknown join technique";
    QTest::newRow("join data gone") << row({join_step("inner", in_memory(nullptr))}) << all << "ERROR:no longer in memory";
    QTest::newRow("join through worker refused")
        << row({join_step("inner", QVariant::fromValue(ConnConfPtr(std::make_shared<S3ConnConf>())))}) << all
        << "ERROR:can only run on a Cloud Worker";

    // --- code ---
    QTest::newRow("python code") << row({code_step("def add_double(df):\n    df['x2'] = df['age'] * 2\n    return df\n")})
                                 << QStringList{"x2"} << "x2/60/~/90/100/60";
    // The line number counts from the start of the user's own code, so whatever is wrapped round
    // it must not shift the count.
    QTest::newRow("python code failure names line") << row({code_step("def f(df):\n    return df['nope']\n")}) << all
                                                    << "ERROR:KeyError (line 2)";
    QTest::newRow("python code without function") << row({code_step("x = 1\n")}) << all << "ERROR:data processing function";
    QTest::newRow("python code must return a frame") << row({code_step("def f(df):\n    return 1\n")}) << all
                                                     << "ERROR:must return a DataFrame";
    QTest::newRow("sql only on worker") << row({step(StepType::NODE_RUN_SQL, {{StepParam::CODE_BLOCK, Step::encode_code_block("select 1")},
                                                                             {StepParam::TABLE_NAME, "t"}})})
                                        << all << "ERROR:SQL query on t can only run on a Cloud Worker.";
}

void TstStepRun::steps()
{
    // The replay starts from the same frame object as the single steps, so a step that wrote into
    // its input would disturb the other way of running as well. That is why the original is
    // rendered beforehand.
    QFETCH(StepList, steps);
    QFETCH(QStringList, columns);
    QFETCH(QString, expected);
    DataFrame::Ptr df = fixture();
    const DataFrame::Ptr original = df;
    const QString before = render(*df);
    // A replay of the whole list gives what the steps give one by one: the same cells and
    // types, or the same failure of the same step.
    const StepListRun replay = run_steps_on_frame(steps, original);
    // Declared outside the try block so that the handler can still read which step threw and
    // compare it with the index the replay reports.
    qsizetype at = 0;
    try {
        for (; at < steps.size(); ++at)
            df = run_step_on_frame(*steps[at], df);
    } catch (const std::exception &) {
        // Called inside the handler because it describes the exception being handled. The prefix
        // "ERROR:" has six characters, and the part behind it is looked for in this text. When the
        // assignment throws, df keeps the frame of the last good step, which is what the replay
        // must return too.
        const QString text = exception_text();
        QVERIFY2(expected.startsWith("ERROR:"), qPrintable(text));
        QVERIFY2(text.contains(expected.mid(6)), qPrintable(text));
        QCOMPARE(render(*original), before);
        QCOMPARE(replay.failed, at);
        QCOMPARE(exception_text(replay.error), text);
        QCOMPARE(render(*replay.frame), render(*df)); // what the steps before the failing one gave
        return;
    }
    // Reaching this point means no step threw, so a row that expects an error has to fail here and
    // show what came out instead.
    QVERIFY2(!expected.startsWith("ERROR:"), qPrintable(render(*df)));
    QCOMPARE(render(*df, columns), expected);
    QCOMPARE(render(*original), before); // steps never change the frame they read
    QVERIFY2(!replay.error, qPrintable(exception_text(replay.error)));
    QCOMPARE(replay.failed, -1);
    QCOMPARE(render(*replay.frame), render(*df));
    // Types are compared on their own because two frames can show the same text with different
    // types, for example texts of digits against numbers.
    QCOMPARE(replay.frame->dtype_names(), df->dtype_names());
}

void TstStepRun::dtypes_survive_python()
{
    const DataFrame::Ptr df = fixture();
    // The Python function hands its frame straight back, so any difference comes from the way
    // there and back. A change of type, such as whole numbers with a gap turning into decimals,
    // would show in the comparison below.
    const DataFrame::Ptr out = run_step_on_frame(*code_step("def same(df):\n    return df\n"), df);
    QCOMPARE(render(*out), render(*df));
    QStringList want = df->dtype_names();
    QCOMPARE(out->dtype_names(), want);
    // A text cell holding "BLANK" stays text, the empty text stays empty, a missing one missing.
    QCOMPARE(out->cell_text(3, 1), "BLANK");
    // Column 6 is tags: row index 4 holds the empty text and row index 2 the missing value. The
    // two have to stay apart after the trip through Python.
    QVERIFY(!out->is_null(4, 6));
    QVERIFY(out->is_null(2, 6));
}

void TstStepRun::join_local_file()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("right.csv");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("id,city\n1,Oslo\n5,Lima\n");
    // Closing writes out what is still buffered. The join reads the file by its path, so it could
    // otherwise find it incomplete.
    file.close();
    const auto conf = std::make_shared<LocalFileConnConf>(path);
    const DataFrame::Ptr out = run_step_on_frame(*join_step("inner", QVariant::fromValue(ConnConfPtr(conf))), fixture());
    QCOMPARE(render(*out, {"id", "city"}), "id|city/1|Oslo/5|Lima");
}

void TstStepRun::node_only_steps()
{
    // For most types the step type alone does not decide. A group-by runs locally until
    // run_on_node is set, an SQL step needs a node without that flag, and handling missing values
    // depends on the technique. The last two checks show that one such step is enough to mark a
    // list.
    auto group = step(StepType::GROUP_BY, {});
    QVERIFY(!is_node_only_step(*group));
    group->run_on_node = true;
    QVERIFY(is_node_only_step(*group));
    QVERIFY(is_node_only_step(*step(StepType::NODE_RUN_SQL, {})));
    QVERIFY(is_node_only_step(*step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "polynomial"}})));
    QVERIFY(!is_node_only_step(*step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "average"}})));
    QVERIFY(has_node_only_step({step(StepType::SORT, {}), group}));
    QVERIFY(!has_node_only_step({step(StepType::SORT, {})}));
}

static std::unique_ptr<WorksheetManager> loaded_manager(QTemporaryDir &dir)
{
    // Bob's age is left empty in the file and loads as missing. The path is the same on each call,
    // so two managers made from one directory write and read identical content.
    const QString path = dir.filePath("people.csv");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("id,name,age\n1,Ann,30\n2,Bob,\n3,Cid,45\n4,Dee,50\n");
    file.close();
    auto wsm = std::make_unique<WorksheetManager>();
    // qFatal is used because QVERIFY returns without a value on failure, which is not possible in
    // a function that returns a manager. On success the recipe holds one entry, the load step, and
    // tests count from there.
    const OPResult loaded = wsm->load(std::make_shared<LocalFileConnConf>(path));
    if (!loaded.success)
        qFatal("load failed: %s", qPrintable(loaded.full_text()));
    return wsm;
}

void TstStepRun::failed_step_leaves_recipe_and_data_as_they_were()
{
    const StepPtr filter = step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[x] > 40"}});
    // The second recipe replays its row-wise steps together, for the group-by after them.
    const StepPtr group = step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"x"}},
                                                    {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"id", QStringList{"count"}}}}});
    for (const StepPtr &last : {filter, group}) {
        QTemporaryDir dir;
        auto wsm = loaded_manager(dir);
        // The failing formula stands in the middle: the step before it succeeds and the one after
        // it must not run. Both endings are tried because a group-by makes the manager replay the
        // row-wise steps before it together.
        const StepList steps{formula("x", "col[age] + 1"), formula("bad", "NOPE()"), last};
        const std::vector<OPResult> results = wsm->run_step_list(steps);
        // One result a step; the failing one is named, the one after it did not run.
        QCOMPARE(results.size(), size_t(3));
        QVERIFY(results[0].success);
        QVERIFY(!results[1].success);
        // Steps are numbered with the load step as 1, so the second step of this list is Step 3.
        QVERIFY(results[1].full_text().contains("Step 3"));
        QVERIFY(results[1].full_text().contains("Unknown function NOPE()"));
        QVERIFY(!results[2].success);
        QVERIFY(results[2].msg.contains("was not run"));
        // The list is taken over whole or not at all: the first formula did succeed, but its
        // column x and its recipe entry are gone again.
        QCOMPARE(wsm->ws->step_list.size(), 1);
        QVERIFY(StepType::is_load_step(wsm->ws->step_list[0]->step_type));
        QCOMPARE(render(*wsm->ws->df.get()), "id|name|age/1|Ann|30/2|Bob|~/3|Cid|45/4|Dee|50");
    }
}

void TstStepRun::undo_by_replay_matches_never_running()
{
    QTemporaryDir dir;
    auto never = loaded_manager(dir);
    auto undone = loaded_manager(dir);
    const StepPtr a = formula("x", "col[age] * 2");
    // The sort works on the column the first step adds, so a replay has to keep the order of the
    // steps to succeed.
    const StepPtr b = step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"x"}}, {StepParam::ASCENDING_LIST, QVariantList{false}}});
    const StepPtr c = step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"name"}}});
    never->run_step_list({a, b});
    undone->run_step_list({a, b});
    undone->run_step_list({c});
    // Makes sure the third step really changed something; if it had not, the comparison after the
    // undo would prove nothing.
    QVERIFY(render(*undone->ws->df.get()) != render(*never->ws->df.get()));
    // Undo: replay the recipe without its last step from the loaded data.
    StepList replay = undone->ws->step_list.mid(1);
    // The copy of the recipe already lacks the load step, because the replay starts from data that
    // is loaded. Removing the last entry drops the delete step, leaving the two steps the other
    // manager ran.
    replay.removeLast();
    const std::vector<OPResult> results = undone->run_step_list(replay, true);
    for (const OPResult &r : results)
        QVERIFY2(r.success, qPrintable(r.full_text()));
    QCOMPARE(render(*undone->ws->df.get()), render(*never->ws->df.get()));
    QCOMPARE(undone->ws->step_list.size(), never->ws->step_list.size());
    // Undo of everything gives the loaded data back.
    undone->run_step_list({}, true);
    QCOMPARE(render(*undone->ws->df.get()), render(*undone->ws->original_df.get()));
}

void TstStepRun::instant_eval()
{
    const DataFrame::Ptr df = fixture();
    // Rows are counted from 0. In row 1 the age is missing, and the answer there is an invalid
    // QVariant and not a zero.
    QCOMPARE(instant_eval_formula("col[age] * 2", df, 0, {}).toLongLong(), 60);
    QVERIFY(!instant_eval_formula("col[age] * 2", df, 1, {}).isValid());
    // One row is evaluated, but the average still has to cover the whole column: 30 - 38.75 =
    // -8.75. An average over the single row would give 0.
    QCOMPARE(instant_eval_formula("col[age] - AVERAGE(col[age])", df, -1, {}).toDouble(), -8.75);
    QCOMPARE(instant_eval_formula("UPPER(col[name])", df, 2, {}).toString(), "O'NEIL");
    QCOMPARE(instant_eval_formula("UDF_T(col[id])", df, 4, {"def udf_t(x):\n    return x * 10\n"}).toLongLong(), 50);
    try {
        // The fixture has the rows 0 to 4, so 5 is the first index outside it. QFAIL leaves the
        // test by returning, so the handler does not catch it.
        instant_eval_formula("col[age]", df, 5, {});
        QFAIL("no error");
    } catch (const ExprError &e) {
        QCOMPARE(e.err_class, "IndexError");
    }
    try {
        instant_eval_formula("UDF_T(1)", df, 0, {"def udf_t(x):\n    return x +\n"});
        QFAIL("no error");
    } catch (...) {
        // The broken line is the second of the function's code, and the traceback has to name it
        // by that number although the function was never called.
        QCOMPARE(Err::get_err_class(), "SyntaxError");
        QVERIFY(Err::get_err_traceback().contains("line 2)"));
    }
}

void TstStepRun::cancel_stops_python_step()
{
    std::atomic_bool cancel{false};
    StepRunContext context;
    context.cancel = &cancel;
    // The delay gives the Python step time to start, so that the flag is raised while the code
    // sleeps and not before the run. The flag is atomic because two threads use it.
    std::unique_ptr<QThread> canceller(QThread::create([&cancel] {
        QThread::msleep(800);
        cancel = true;
    }));
    canceller->start();
    try {
        // The code would sleep for a minute, so the test ends early just when the running Python
        // code is stopped from outside.
        run_step_on_frame(*code_step("import time\ndef slow(df):\n    time.sleep(60)\n    return df\n"), fixture(), context);
        QFAIL("no error");
    } catch (const PyRunError &e) {
        QCOMPARE(e.err_class, "CancelledError");
    }
    // The thread holds a reference to the local flag, and a QThread must not be destroyed while it
    // runs, so it has to finish before both go out of scope.
    canceller->wait();
}

void TstStepRun::code_from_files_waits_for_consent()
{
    const StepList made{code_step("def f(df):\n    df['k'] = 1\n    return df\n"),
                        formula("u", "UDF_ONE()", {"def udf_one():\n    return 1\n"})};
    // As read back from a worksheet file from elsewhere.
    const StepList loaded = steps_from_json(steps_to_json(made));
    QVERIFY(has_untrusted_code_step(loaded));
    for (const StepPtr &s : loaded)
        QVERIFY_THROWS_EXCEPTION(CodeNotTrustedError, run_step_on_frame(*s, fixture()));
    // Trust is set on the shared step objects themselves, so the same list runs right afterwards
    // without being fetched again.
    trust_code_steps(loaded);
    DataFrame::Ptr df = fixture();
    for (const StepPtr &s : loaded)
        df = run_step_on_frame(*s, df);
    QCOMPARE(render(*df, {"k", "u"}), "k|u/1|1/1|1/1|1/1|1/1|1");

    // A replay stops at untrusted code and keeps it and what follows in the recipe.
    QTemporaryDir dir;
    auto wsm = loaded_manager(dir);
    const StepPtr before = formula("a", "1");
    const StepPtr after = formula("b", "2");
    const StepList recipe = steps_from_json(steps_to_json({before, made[0], after}));
    // Two results come back for three steps: success for the plain formula and a refusal for the
    // code. The step after it gets none, unlike a failed list, where the steps not run are
    // reported too.
    const std::vector<OPResult> results = wsm->run_step_list(recipe, true);
    QCOMPARE(results.size(), size_t(2));
    QVERIFY(results[0].success);
    QVERIFY(results[1].msg.contains("came with a worksheet file"));
    // The load step and the three of the recipe all stay, so the user can agree and run it again.
    // The data has advanced to the last step that was allowed, with a as its newest column.
    QCOMPARE(wsm->ws->step_list.size(), 4);
    QCOMPARE(wsm->ws->df.get()->column_names().last(), "a");

    // The same where the untrusted formula is one of the row-wise steps a group-by reads.
    auto grouped = loaded_manager(dir);
    const StepPtr group = step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"a"}},
                                                    {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"id", QStringList{"count"}}}}});
    const StepList summary = steps_from_json(steps_to_json({before, made[1], group}));
    const std::vector<OPResult> waiting = grouped->run_step_list(summary, true);
    QCOMPARE(waiting.size(), size_t(2));
    QVERIFY(waiting[0].success);
    QVERIFY(waiting[1].msg.contains("came with a worksheet file"));
    QCOMPARE(grouped->ws->step_list.size(), 4);
    // The first formula has to show up as a column of the data even though the group-by would have
    // read it from a joint replay. The summary was not made, so the loaded columns are still
    // there.
    QCOMPARE(grouped->ws->df.get()->column_names(), (QStringList{"id", "name", "age", "a"}));
}

void TstStepRun::load_step_stored_form()
{
    Step load(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue(ConnConfPtr(std::make_shared<LocalFileConnConf>("/data/people é.csv")))}});
    // The step goes through JSON as bytes, not just as objects, so the accented letter in the path
    // has to survive encoding and decoding.
    const Step back = Step::from_json(QJsonDocument::fromJson(QJsonDocument(load.to_json()).toJson()).object());
    // After loading, the parameter no longer needs to be the pointer that was put in, so the
    // factory turns it into one. The type is compared before the cast below, as
    // static_pointer_cast does not check what it is given.
    const ConnConfPtr conf = ConnConfFactory::create_or_get(back.param(StepParam::CONN_CONF));
    QCOMPARE(conf->conn_type, ZLVConn::LOCAL_FILE);
    QCOMPARE(std::static_pointer_cast<LocalFileConnConf>(conf)->file_path, "/data/people é.csv");
    QVERIFY(back.get_friendly_name().contains("people é.csv"));
}

void TstStepRun::console_and_warnings()
{
    QString console;
    StepRunContext context;
    context.console_output = &console;
    run_step_on_frame(*code_step("def f(df):\n    print('rows', len(df))\n    return df\n"), fixture(), context);
    QVERIFY2(console.contains("rows 5"), qPrintable(console));
    // A warning fails a live formula test, and only there.
    const QString code = "import warnings\ndef udf_w(x):\n    warnings.warn('careful')\n    return x\n";
    // The seven fixture columns and the new one make 8, so the warning did not stop the step. The
    // live test of the same formula has to report it as an error.
    QCOMPARE(run_step_on_frame(*formula("w", "UDF_W(col[id])", {code}), fixture())->column_count(), 8);
    try {
        instant_eval_formula("UDF_W(col[id])", fixture(), 0, {code});
        QFAIL("no error");
    } catch (...) {
        QCOMPARE(Err::get_err_class(), "UserWarning");
    }
}

// Makes a main function with a QCoreApplication, so the tests run without a display. The test
// bodies that follow it are still found, since the class declares them.
QTEST_GUILESS_MAIN(TstStepRun)
// Text columns are split in memory: the pieces are those of the engine's string_split.
void TstStepRun::split_matches_the_engine_data()
{
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<int>("limit");
    // The limits cover the three situations: no limit, fewer cuts than the texts need, and more
    // cuts than any text has. The last delimiter takes more than one byte in UTF-8, which a split
    // working on bytes has to handle.
    QTest::newRow("comma") << "," << -1;
    QTest::newRow("comma, limit 1") << "," << 1;
    QTest::newRow("comma, limit 10") << "," << 10;
    QTest::newRow("two characters") << "<>" << -1;
    QTest::newRow("two characters, limit 2") << "<>" << 2;
    QTest::newRow("not an ASCII character") << "é" << -1;
}

void TstStepRun::split_matches_the_engine()
{
    QFETCH(QString, delimiter);
    QFETCH(int, limit);
    // The texts put delimiters where splits tend to go wrong: at the start, at the end, doubled,
    // and as the whole text. 'x<>>y' holds part of a further delimiter behind a full one, and 'ab'
    // holds none.
    const DataFrame::Ptr df = run_sql({}, R"(SELECT * FROM (VALUES (''), (','), ('a,,b'), (',a,'), (NULL), ('ab'),
        ('a<>b<>c<>'), ('<><>'), ('x<>>y'), ('longer than seven,and more,é,ééé'), ('aéb'), ('a,b,c,d,e,f')) AS v(t))");
    const StepPtr s = step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "t"}, {StepParam::SPLIT_USING, delimiter},
                                                    {StepParam::NUMBER_OF_SPLITS, limit}});
    const DataFrame::Ptr out = run_step_on_frame(*s, df);
    const QString parts = QStringLiteral("string_split(t, %1)").arg(expr_sql_text(delimiter));
    const qint64 widest = run_sql({{"df", df}}, QStringLiteral("SELECT max(len(%1)) FROM df").arg(parts))->cell(0, 0).toLongLong();
    // With commas the longest row has six pieces. Limit 1 gives min(6, 2) = 2 columns, and limit
    // 10 gives min(6, 11) = 6, since no column may be added that stays empty throughout.
    const qint64 count = limit > 0 ? std::min<qint64>(widest, limit + 1) : widest;
    QCOMPARE(out->column_count(), 1 + count);
    QStringList select{"t"};
    // The engine's function has no limit, so the last column glues the remaining pieces together
    // again. With limit 1, 'a,b,c,d,e,f' gives piece 1 and then pieces 2 to 6 joined to
    // 'b,c,d,e,f'. Rows with too few pieces fall through the CASE and become missing.
    for (qint64 i = 1; i <= count; ++i)
        select << (limit > 0 && i == count ? QStringLiteral("CASE WHEN len(p) >= %1 THEN array_to_string(list_slice(p, %1, len(p)), %2) END")
                                                 .arg(i).arg(expr_sql_text(delimiter))
                                           : QStringLiteral("p[%1]").arg(i));
    const DataFrame::Ptr expected = run_sql({{"df", df}}, QStringLiteral("SELECT %1 FROM (SELECT t, %2 AS p FROM df)")
                                                              .arg(select.join(", "), parts));
    // The first section is the header, and it is cut off because the SQL columns carry names of
    // their own. The count of columns was checked above.
    QCOMPARE(render(*out).section('/', 1), render(*expected).section('/', 1));
}

// Over 131,072 rows the row-for-row steps run on row ranges at once: every step gives the same
// result, or the same error, on 1, 2 and 8 cores.
static DataFrame::Ptr ranges_fixture()
{
    // The gaps repeat with different periods, so they fall in each part of the frame. The texts
    // that are no numbers stand at rows 7, 50007, 100007 and 150007, far apart, so that several
    // ranges of rows meet a failure at the same time.
    return run_sql({}, R"(SELECT i AS id, CASE WHEN i % 7 = 0 THEN NULL ELSE i % 13 END AS qty,
        (i % 1000) / 10.0 AS price, ['alpha', 'beta', NULL, 'gamma'][i % 4 + 1] AS category,
        CASE WHEN i % 11 = 0 THEN NULL ELSE 'c_' || (i % 97) || repeat('_x', i % 3) END AS client,
        CASE WHEN i % 50000 = 7 THEN 'bad' || i ELSE CAST(i AS VARCHAR) END AS code,
        CASE WHEN i % 5 = 0 THEN NULL ELSE i * 0.37 END AS score,
        CASE WHEN i % 9 = 0 THEN NULL ELSE TIMESTAMP '2020-01-01' + to_seconds(i * 97) END AS seen
        FROM range(200000) AS t(i))");
}

void TstStepRun::row_ranges_match_one_range_data()
{
    QTest::addColumn<StepPtr>("s");
    const auto convert = [](const char *column, const char *type) {
        return step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, column}, {StepParam::COLUMN_TYPE, type}});
    };
    const auto missing = [](const char *technique, QStringList columns, QVariant custom = {}) {
        return step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                               {StepParam::COLUMN_LIST, columns},
                                               {StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom}});
    };
    QTest::newRow("formula") << formula("total", "col[qty] * col[price] + 1");
    // The sum has to cover all rows before the first share is worked out. A sum taken per range
    // would give other results with two or eight threads than with one.
    QTest::newRow("formula reading the whole column") << formula("share", "col[qty] / SUM(col[qty])");
    QTest::newRow("one hot") << step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "category"}, {StepParam::COLUMN_PREFIX, "cat"}});
    QTest::newRow("one hot of numbers") << step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "qty"}, {StepParam::COLUMN_PREFIX, "q"}});
    // The clients have between two and four pieces, such as c_5 and c_5_x_x. The number of columns
    // must come from the widest row of the whole frame, not from that of one range.
    QTest::newRow("split") << step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "client"}, {StepParam::SPLIT_USING, "_"},
                                                           {StepParam::NUMBER_OF_SPLITS, -1}});
    QTest::newRow("split with a limit") << step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "client"}, {StepParam::SPLIT_USING, "_"},
                                                                        {StepParam::NUMBER_OF_SPLITS, 1}});
    QTest::newRow("split numbers") << step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "price"}, {StepParam::SPLIT_USING, "."},
                                                                   {StepParam::NUMBER_OF_SPLITS, 1}});
    QTest::newRow("to decimal") << convert("qty", "Decimal");
    // The message gives a count and sample values, so the ranges have to be combined in row order
    // for the text to be the same with any number of threads.
    QTest::newRow("to integer fails in several ranges") << convert("code", "Integer");
    QTest::newRow("to text") << convert("seen", "Text");
    QTest::newRow("group by text keys") << step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"client", "category"}},
                                                                     {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"qty", QStringList{"sum", "count"}}}}});
    QTest::newRow("update values") << step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "category"},
                                                                     {StepParam::OLD_VALUE, "alpha"},
                                                                     {StepParam::NEW_VALUE, "ALPHA"}});
    QTest::newRow("missing average") << missing("average", {"qty", "score"});
    QTest::newRow("missing average of every column") << missing("average", {});
    QTest::newRow("missing minimum") << missing("minimum", {"qty", "client", "seen"});
    QTest::newRow("missing maximum of every column") << missing("maximum", {});
    QTest::newRow("missing custom") << missing("custom", {"category"}, "none");
    QTest::newRow("missing delete") << missing("delete", {"qty", "client"});
    QTest::newRow("filter") << step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[qty] > 3 and col[category] != 'beta'"}});
    QTest::newRow("sort") << step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"qty", "client"}},
                                                   {StepParam::ASCENDING_LIST, QVariantList{false, true}}});
    // Numbers follow the sorted distinct values of the whole column, so ranges may not number
    // their own values independently.
    QTest::newRow("categorical map") << step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "client"}, {StepParam::COLUMN_SUFFIX, "idx"}});
    // The right side has each third id, so two of three left rows stay without a partner, and
    // those gaps have to fall on the same rows for each thread count.
    QTest::newRow("join") << join_step("left", in_memory(run_sql({}, "SELECT i AS id, i * 2 AS twice FROM range(0, 200000, 3) AS t(i)")));
}

void TstStepRun::row_ranges_match_one_range()
{
    QFETCH(StepPtr, s);
    const DataFrame::Ptr df = ranges_fixture();
    // A null byte array means the variable was not set, which is different from being set to an
    // empty value. Both cases are put back as they were.
    const QByteArray saved = qgetenv("ZLV_ENGINE_THREADS");
    // Errors are turned into text inside the lambda. That lets a failing step be compared across
    // thread counts like any result, and it keeps an exception from skipping the restoration of
    // the variable.
    const auto run_with_threads = [&](const char *threads) {
        qputenv("ZLV_ENGINE_THREADS", threads);
        try {
            const DataFrame::Ptr out = run_step_on_frame(*s, df);
            return QString::fromUtf8(out->to_delimited());
        } catch (const std::exception &) {
            return QStringLiteral("ERROR:") + exception_text();
        }
    };
    const QString one = run_with_threads("1");
    const QString two = run_with_threads("2");
    const QString eight = run_with_threads("8");
    // Restored before the checks, because a failing check returns from the test at once and would
    // leave the last thread count set for the tests that follow.
    if (saved.isNull())
        qunsetenv("ZLV_ENGINE_THREADS");
    else
        qputenv("ZLV_ENGINE_THREADS", saved);
    // Guards against three results that agree because they are empty. An error text is short, so
    // it is let through separately.
    QVERIFY(one.size() > 1000 || one.startsWith("ERROR:"));
    QCOMPARE(two, one);
    QCOMPARE(eight, one);
}

// Missing values are filled with the statistic of the whole column, worked out here from the
// fixture's own definition, on as many cores as the engine takes.
void TstStepRun::missing_fill_is_whole_column()
{
    const DataFrame::Ptr df = ranges_fixture();
    double sum = 0;
    qint64 count = 0;
    // The average is built again from the formula of the column: qty is i % 13 and missing where i
    // is a multiple of 7. The sums are whole numbers small enough for a double to hold exactly.
    for (qint64 i = 0; i < 200000; ++i) {
        if (i % 7 != 0) {
            sum += double(i % 13);
            ++count;
        }
    }
    const QByteArray saved = qgetenv("ZLV_ENGINE_THREADS");
    qputenv("ZLV_ENGINE_THREADS", "8");
    const auto fill = [&](const char *technique) {
        return run_step_on_frame(*step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                                                   {StepParam::COLUMN_LIST, QStringList{"qty"}}}),
                                 df);
    };
    // All three fills start from the same frame. A fill that wrote into its input would leave the
    // next one nothing to fill, and the checks on minimum and maximum would fail.
    const DataFrame::Ptr average = fill("average");
    const DataFrame::Ptr minimum = fill("minimum");
    const DataFrame::Ptr maximum = fill("maximum");
    if (saved.isNull())
        qunsetenv("ZLV_ENGINE_THREADS");
    else
        qputenv("ZLV_ENGINE_THREADS", saved);
    const int qty = average->column_index("qty");
    // Steps of 7 visit exactly the rows that were missing. The remainders by 13 run from 0 to 12,
    // which gives the minimum and maximum. One column index serves all three frames because
    // filling does not move columns.
    for (qint64 i = 0; i < 200000; i += 7) {
        QCOMPARE(average->cell(i, qty).toDouble(), sum / double(count));
        QCOMPARE(minimum->cell(i, qty).toLongLong(), 0);
        QCOMPARE(maximum->cell(i, qty).toLongLong(), 12);
    }
}


// Joins of shuffled keys with duplicates on both sides and missing keys, over several ranges of
// rows, against DuckDB's join ordered by the left rows, then the right rows.
void TstStepRun::join_keeps_left_order_data()
{
    QTest::addColumn<QString>("technique");
    QTest::addColumn<QString>("left_key");
    QTest::addColumn<QString>("right_key");
    QTest::addColumn<bool>("codes");
    // Both kinds of join go through the same keys. The kind is part of the row's name, as
    // otherwise each name would occur twice.
    for (const char *technique : {"inner", "left"}) {
        const auto row = [&](const char *what, const char *left, const char *right, bool codes = false) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(technique), QLatin1String(what))))
                << technique << left << right << codes;
        };
        row("whole numbers", "k", "k");
        // The left key comes from range() and has 64 bits, the right one is cast to a 32-bit
        // INTEGER. As the names differ too, both key columns have to be in the result.
        row("whole numbers of other widths and names", "k", "rk");
        // Right keys every third number from below zero: left keys fall below, between and above.
        row("whole numbers with gaps and negatives", "kn", "kn");
        // Keys too far apart to number themselves, on a right side of several ranges of rows.
        row("whole numbers far apart", "kf", "kf");
        row("texts", "t", "t");
        // Lengths 0 to 43 bytes, many sharing their first 16 bytes or differing only in length.
        row("texts of every length with shared beginnings", "tl", "tl");
        row("texts through their codes", "t", "t", true);
        // The right key here is left without codes, so the join has to match the codes of one side
        // with the plain texts of the other.
        row("texts, codes on the left only", "t", "rt", true);
        row("date-times", "seen", "seen");
        row("whole number and text meet as texts", "k", "ks");
    }
}

void TstStepRun::join_keeps_left_order()
{
    QFETCH(QString, technique);
    QFETCH(QString, left_key);
    QFETCH(QString, right_key);
    QFETCH(bool, codes);
    // Multiplying by 7919 shares no factor with the moduli, so the keys are shuffled but evenly
    // spread: 140,000 rows over 50,000 values give each k two or three times. As an example of tl,
    // the remainder 44 has the length 44 % 41 = 3 and becomes 'abc44', while 45 is divisible by 3
    // and becomes plain 'abcd'.
    const DataFrame::Ptr left = run_sql({}, R"(SELECT i AS id,
        CASE WHEN i % 97 = 0 THEN NULL ELSE (i * 7919) % 50000 END AS k,
        CASE WHEN i % 101 = 0 THEN NULL ELSE (i * 7919) % 100000 - 50000 END AS kn,
        (i * 7919) % 500000 * 1000003 AS kf,
        CASE WHEN i % 89 = 0 THEN NULL ELSE 'key ' || ((i * 7919) % 300) END AS t,
        CASE WHEN i % 89 = 0 THEN NULL ELSE left(repeat('abcdefgh', 6), (i * 7919) % 300 % 41)
            || CASE WHEN (i * 7919) % 300 % 3 = 0 THEN '' ELSE CAST((i * 7919) % 300 AS VARCHAR) END END AS tl,
        CASE WHEN i % 13 = 0 THEN NULL ELSE i % 3 = 0 END AS b,
        TIMESTAMP '2024-01-01' + to_seconds((i * 31) % 4000) AS seen,
        CASE WHEN i % 5 = 0 THEN NULL ELSE i * 0.5 END AS v
        FROM range(140000) AS r(i))");
    // Texts of few values on both sides (so that a sort builds their codes): a small right side.
    const int right_rows = right_key == "t" || right_key == "rt" || right_key == "tl" ? 800 : right_key == "kf" ? 140000 : 30000;
    // The number of rows matters for the size of the result. The texts have 400 values, so 30,000
    // right rows would mean about 75 partners for a left row and some ten million rows in all,
    // while 800 mean two. In the SQL a space follows each modulo sign, so QString::arg finds %1 as
    // the one marker.
    const DataFrame::Ptr right = run_sql({}, QStringLiteral(R"(SELECT j AS rid,
        CASE WHEN j % 83 = 0 THEN NULL ELSE (j * 104729) % 20000 END AS k,
        CAST(CASE WHEN j % 83 = 0 THEN NULL ELSE (j * 104729) % 20000 END AS INTEGER) AS rk,
        CASE WHEN j % 79 = 0 THEN NULL ELSE (j * 104729) % 20000 * 3 - 30000 END AS kn,
        CASE WHEN j % 71 = 0 THEN NULL ELSE (j * 104729) % 20000 * 1000003 END AS kf,
        CASE WHEN j % 7 = 0 THEN NULL ELSE 'key ' || ((j * 104729) % 400) END AS t,
        'key ' || ((j * 104729) % 400) AS rt,
        CASE WHEN j % 7 = 0 THEN NULL ELSE left(repeat('abcdefgh', 6), (j * 104729) % 400 % 41)
            || CASE WHEN (j * 104729) % 400 % 3 = 0 THEN '' ELSE CAST((j * 104729) % 400 AS VARCHAR) END END AS tl,
        CAST((j * 104729) % 20000 AS VARCHAR) AS ks,
        j % 5 = 0 AS b,
        -- every right date-time once: a left join keeps the left rows where they are
        TIMESTAMP '2024-01-01' + to_seconds((j * 17) % 60000) AS seen,
        CASE WHEN j % 3 = 0 THEN NULL ELSE j * 2.0 END AS v,
        'w' || j AS w
        FROM range(%1) AS r(j))").arg(right_rows));
    if (codes) {
        // A sort of a text of few values keeps the codes it builds with the column.
        sort_rows(left, std::vector<SortKey>{{"t", true}});
        // The right side is sorted for the key t alone. With rt it stays without codes on purpose,
        // which is the difference between the two cases that use them. The sorted frames are not
        // kept, so both sides still join in their original row order.
        if (right_key == "t")
            sort_rows(right, std::vector<SortKey>{{right_key, true}});
    }
    const DataFrame::Ptr out = run_step_on_frame(*join_step(technique, in_memory(right), left_key, right_key), left);

    // The names the step gives: a key of the same name once, other names taken get "_right".
    QStringList select{"l.* EXCLUDE (__lpos)"};
    // Names are held in lower case because clashes are found without letter case. The left names
    // go in first, so a left column keeps its name and the right one gives way.
    QSet<QString> taken;
    for (const Column &c : left->columns())
        taken.insert(c.name().toLower());
    for (const Column &c : right->columns()) {
        // A key with the same name on both sides is already there from the left. For a join on k
        // the right k is left out, while kn, which is not the key then, appears as kn_right.
        if (left_key == right_key && c.name() == right_key)
            continue;
        QString name = c.name();
        // A loop and not a single test, since the longer name could be taken as well. Each chosen
        // name is entered so that later right columns avoid it too.
        while (taken.contains(name.toLower()))
            name += "_right";
        taken.insert(name.toLower());
        select << QStringLiteral("r.%1 AS %2").arg(sql_identifier(c.name()), sql_identifier(name));
    }
    const bool as_text = right_key == "ks";
    // The number is cast to text, not the text to a number, which is the meaning the step gives to
    // keys of different kinds.
    const QString on = as_text ? QStringLiteral("CAST(l.k AS VARCHAR) = r.ks")
                               : QStringLiteral("l.%1 = r.%2").arg(sql_identifier(left_key), sql_identifier(right_key));
    // SQL promises no order of rows after a join, so both sides are numbered first and the result
    // is sorted by those numbers. The left number is excluded from l.* and the right one is not
    // selected, so neither reaches the comparison.
    const DataFrame::Ptr expected = run_sql(
        {{"df", left}, {"rdf", right}},
        QStringLiteral("SELECT %1 FROM (SELECT *, row_number() OVER () AS __lpos FROM df) AS l %2 JOIN "
                       "(SELECT *, row_number() OVER () AS __rpos FROM rdf) AS r ON %3 ORDER BY l.__lpos, r.__rpos NULLS LAST")
            .arg(select.join(", "), technique.toUpper(), on));
    // Checks that the test data does produce matches, so that two nearly empty results cannot
    // pass. A left join must return at least one row for each left row.
    QVERIFY(expected->row_count() >= (technique == "left" ? left->row_count() : 1000));
    QCOMPARE(out->dtype_names(), expected->dtype_names());
    // Row by row, so that a failure shows the first row that differs.
    const QStringList got = render(*out).split('/'), want = render(*expected).split('/');
    QCOMPARE(got.size(), want.size());
    for (qsizetype r = 0; r < got.size(); ++r) {
        if (got[r] != want[r])
            QCOMPARE(QStringLiteral("%1: %2").arg(r).arg(got[r]), QStringLiteral("%1: %2").arg(r).arg(want[r]));
    }
}

#include "tst_steprun.moc"
