// The worksheet commands' decisions: autosave naming, the step runner's plan, undo, and the steps
// each command records from the user's answers.
#include "worksheet/sheetrules.h"

#include "foundation/appsession.h"
#include "foundation/shared.h"
#include "common/filtertext.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/sheets/steprun.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <cmath>
#include <limits>

using namespace sheetrules;
using namespace filtertext;

namespace {

// name (text): "Bob", "BLANK", missing, "O'Neil"; age (int64): 42, missing, 7, 42.
DataFrame::Ptr people()
{
    // Columns are filled by the index that add_column() returned, and each row appends one cell to
    // both, a null where the value is missing. Leaving one out would shift the cells after it and
    // give columns of unequal length.
    DataFrameBuilder builder;
    const int name = builder.add_column(QStringLiteral("name"), DType::Object);
    const int age = builder.add_column(QStringLiteral("age"), DType::Int64);
    builder.append_string(name, QStringLiteral("Bob"));
    builder.append_int(age, 42);
    // The word BLANK stands here as ordinary text beside a truly missing name two lines on,
    // because a filter spells a missing value with the same word.
    builder.append_string(name, QStringLiteral("BLANK"));
    builder.append_null(age);
    builder.append_null(name);
    builder.append_int(age, 7);
    builder.append_string(name, QStringLiteral("O'Neil"));
    builder.append_int(age, 42);
    return builder.build();
}

// Makes a step without parameters, enough for the rules that look at a step's type or at its place
// in the recipe.
StepPtr step(StepType type)
{
    return make_step(type);
}

} // namespace

// Most of these tests call the rule functions with plain values and need no page or window. The
// _data slots hold the cases as tables, and the slot of the same name runs once for each row.
class TstSheetRules : public QObject
{
    Q_OBJECT

private slots:
    void autosave_path_data();
    void autosave_path();
    void keyed_autosave_gives_back_its_page_name_data();
    void keyed_autosave_gives_back_its_page_name();
    void tab_name_from_file_path_data();
    void tab_name_from_file_path();
    void export_messages();

    void step_run_plan_data();
    void step_run_plan();
    void col_view_reset_and_failure_details();

    void undo_plan();
    void undo_brings_back_replaced_sorts();

    void filter_condition_text_data();
    void filter_condition_text();
    void filter_condition_selects_the_clicked_rows_data();
    void filter_condition_selects_the_clicked_rows();

    void type_conversion_choices_data();
    void type_conversion_choices();
    void sort_steps();

    void rename_checks_data();
    void rename_checks();
    void rename_steps();

    void new_value_data();
    void new_value();

    void group_by_decisions_data();
    void group_by_decisions();
    void missing_techniques();
    void join_words_data();
    void join_words();

    void code_steps();
    void sql_engine_data();
    void sql_engine();
    void engine_text_says_how_the_worker_runs_the_recipe_data();
    void engine_text_says_how_the_worker_runs_the_recipe();

    void status_texts();
};

void TstSheetRules::autosave_path_data()
{
    QTest::addColumn<QString>("save_file_path");
    QTest::addColumn<QString>("tab_name");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("expected");

    // With a saved file the autosave stays in its folder: the .zlv is taken off, a dot put in
    // front, and the user name and .zlv added, so report.zlv becomes .report.jane.zlv. The tab
    // name plays no part.
    QTest::newRow("saved file") << "/d/report.zlv" << "Sheet" << "jane" << "/d/.report.jane.zlv";
    QTest::newRow("another user, same file") << "/d/report.zlv" << "Sheet" << "omar" << "/d/.report.omar.zlv";
    // The suffix is compared with its case, so .ZLV is treated as part of the name and .zlv is
    // added after it.
    QTest::newRow("extension in other case stays in the stem") << "/d/report.ZLV" << "Sheet" << "jane"
                                                              << "/d/.report.ZLV.jane.zlv";
    QTest::newRow("file without the worksheet type") << "/d/report" << "Sheet" << "jane" << "/d/.report.jane.zlv";
    // A page without a file is named after its tab in the common autosave folder, and the user
    // name is left out.
    QTest::newRow("unsaved page") << "" << "Sheet 2" << "jane" << "/autosave/Sheet 2.zlv";
}

void TstSheetRules::autosave_path()
{
    QFETCH(QString, save_file_path);
    QFETCH(QString, tab_name);
    QFETCH(QString, user);
    QFETCH(QString, expected);
    // No page key is passed, which gives the plain names. The expected path is converted because
    // the function returns native separators.
    QCOMPARE(sheetrules::autosave_path(save_file_path, tab_name, user, QStringLiteral("/autosave")),
             QDir::toNativeSeparators(expected));
}

void TstSheetRules::keyed_autosave_gives_back_its_page_name_data()
{
    QTest::addColumn<QString>("tab_name");
    QTest::newRow("plain") << "Sheet 2";
    QTest::newRow("dots in the name") << "v1.2 sales.final";
    // A page name may itself end like a page key. Reading the name back must take off the key that
    // was added and leave this part alone.
    QTest::newRow("looks like a key") << "x.0123abcd-1";
}

// Each page of a run has its own autosave; recovery reads the page name back from the file name,
// also from an older one named after the page alone.
void TstSheetRules::keyed_autosave_gives_back_its_page_name()
{
    QFETCH(QString, tab_name);
    AppSession &session = app_session_glbl();
    // The two calls differ in the key alone, so a difference between the paths can come from
    // nothing else.
    const QString one = sheetrules::autosave_path({}, tab_name, "jane", "/autosave", session.page_autosave_key(1));
    const QString two = sheetrules::autosave_path({}, tab_name, "jane", "/autosave", session.page_autosave_key(2));
    QVERIFY(one != two);
    QVERIFY(one.endsWith(QStringLiteral(".zlv")));
    // Beside a saved file too: two pages (of one client or two) over it never share one.
    const QString beside_one = sheetrules::autosave_path("/d/report.zlv", tab_name, "jane", {}, session.page_autosave_key(1));
    const QString beside_two = sheetrules::autosave_path("/d/report.zlv", tab_name, "jane", {}, session.page_autosave_key(2));
    QVERIFY(beside_one != beside_two);
    // The key comes after the user name, so the stem and the user can still be read from the start
    // of the file name.
    QVERIFY(QFileInfo(beside_one).fileName().startsWith(QStringLiteral(".report.jane.")));
    QCOMPARE(QFileInfo(beside_one).path(), QStringLiteral("/d"));
    // completeBaseName() drops the last suffix alone, here .zlv. The dots in the page name and the
    // key are still present when the name is read back.
    QCOMPARE(AppSession::page_name_of_autosave(QFileInfo(one).completeBaseName()), tab_name);
    // A name to which no key was added has to come back whole, including the one that looks like a
    // key.
    QCOMPARE(AppSession::page_name_of_autosave(tab_name), tab_name);
}

void TstSheetRules::tab_name_from_file_path_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("worksheet") << "/d/Q3 sales.zlv" << "Q3 sales";
    // Cuts at the last dot, so a.b.csv gives a.b. A dot at the very start or the very end does not
    // begin an extension, as the next two rows show.
    QTest::newRow("last extension only") << "/d/a.b.csv" << "a.b";
    QTest::newRow("leading dot") << "/d/.hidden" << ".hidden";
    QTest::newRow("trailing dot") << "/d/name." << "name.";
    QTest::newRow("no extension") << "/d/name" << "name";
}

void TstSheetRules::tab_name_from_file_path()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(sheetrules::tab_name_from_file_path(path), expected);
}

void TstSheetRules::export_messages()
{
    // True means that the export has finished, false that it has merely started and the user will
    // hear of its end later.
    QCOMPARE(export_success_msg(true), QStringLiteral("Data export completed successfully..\n"));
    QCOMPARE(export_success_msg(false), QStringLiteral("Data export started successfully..\nYou will be notified "
                                                       "when the export is completed."));
}

void TstSheetRules::step_run_plan_data()
{
    QTest::addColumn<bool>("has_node");
    QTest::addColumn<bool>("only_on_cloud");
    QTest::addColumn<bool>("node_only_step");
    QTest::addColumn<int>("expected");

    // The rows run through all eight combinations of the three flags. Without a worker, anything
    // that needs one is refused and a plain step runs locally. With a worker, either of the other
    // two flags is enough to keep the step off the client, and a plain step runs on both sides.
    QTest::newRow("no worker, plain step") << false << false << false << int(StepRunPlan::LOCAL_ONLY);
    QTest::newRow("no worker, worker-only step") << false << false << true << int(StepRunPlan::REFUSE);
    QTest::newRow("no worker, steps only on the worker") << false << true << false << int(StepRunPlan::REFUSE);
    QTest::newRow("no worker, both") << false << true << true << int(StepRunPlan::REFUSE);
    QTest::newRow("worker, plain step") << true << false << false << int(StepRunPlan::LOCAL_AND_NODE);
    QTest::newRow("worker, worker-only step") << true << false << true << int(StepRunPlan::NODE_ONLY);
    QTest::newRow("worker, steps only on the worker") << true << true << false << int(StepRunPlan::NODE_ONLY);
    QTest::newRow("worker, both") << true << true << true << int(StepRunPlan::NODE_ONLY);
}

void TstSheetRules::step_run_plan()
{
    QFETCH(bool, has_node);
    QFETCH(bool, only_on_cloud);
    QFETCH(bool, node_only_step);
    QFETCH(int, expected);
    // Both sides are compared as int because the table holds the enum value in an int column.
    QCOMPARE(int(plan_step_run(has_node, only_on_cloud, node_only_step)), expected);
}

void TstSheetRules::col_view_reset_and_failure_details()
{
    QVERIFY(!resets_col_view({}));
    // A filter and a sort leave the set of columns as it was, so the view of the columns can stay.
    QVERIFY(!resets_col_view({step(StepType::RUN_FILTER), step(StepType::SORT)}));
    // One step that may produce other columns is enough, wherever it stands in the list. Grouping,
    // custom code and SQL are such steps.
    QVERIFY(resets_col_view({step(StepType::RUN_FILTER), step(StepType::GROUP_BY)}));
    QVERIFY(resets_col_view({step(StepType::RUN_CODE)}));
    QVERIFY(resets_col_view({step(StepType::NODE_RUN_SQL)}));

    QCOMPARE(failed_steps_details({OPResult::ok(), OPResult::ok()}), QString());
    // A default result counts as a failure and carries no message, which the details show as None.
    // Successful results add no line, so three results give two lines below.
    OPResult no_message;
    QCOMPARE(failed_steps_details({OPResult::ok(), OPResult::fail(QStringLiteral("bad column")), no_message}),
             QStringLiteral("- bad column\n- None\n"));
}

void TstSheetRules::undo_plan()
{
    const StepPtr load = step(StepType::LOAD);
    const StepPtr a = step(StepType::RUN_FILTER);
    const StepPtr b = step(StepType::DELETE_COLUMNS);

    // With no steps at all there is an error, but not one the user caused, unlike the attempt
    // below to undo the load.
    UndoPlan plan = plan_undo({});
    QCOMPARE(plan.error, QStringLiteral("No Steps found to undo."));
    QVERIFY(!plan.user_error);
    QVERIFY(!plan.undone_step);

    plan = plan_undo({load});
    QCOMPARE(plan.error, QStringLiteral("Cannot undo first data loading step."));
    QVERIFY(plan.user_error);

    // The load is not part of the replay list. Undoing the single step after it therefore leaves
    // nothing to replay, which is a valid plan and not an error.
    plan = plan_undo({load, a});
    QVERIFY(plan.error.isEmpty());
    QVERIFY(plan.replay_list.isEmpty());
    QCOMPARE(plan.undone_step, a);

    plan = plan_undo({load, a, b});
    QCOMPARE(plan.replay_list, StepList{a});
    QCOMPARE(plan.undone_step, b);

    // A recipe whose only step is not a load step, and a load step in the middle.
    plan = plan_undo({a});
    QVERIFY(plan.replay_list.isEmpty());
    QCOMPARE(plan.undone_step, a);
    const StepPtr reload = step(StepType::LOAD);
    // Undoing b leaves load, a and reload. Load steps are dropped from the replay wherever they
    // stand, so a alone remains.
    plan = plan_undo({load, a, reload, b});
    QCOMPARE(plan.replay_list, StepList{a});
}

void TstSheetRules::undo_brings_back_replaced_sorts()
{
    const StepPtr load = step(StepType::LOAD);
    const StepPtr filter = step(StepType::RUN_FILTER);
    const StepPtr old_sort = make_sort_step({QStringLiteral("a")}, {true});
    const StepPtr formula = step(StepType::RUN_FORMULA);
    // The recipe as it was before the new sort. The old sort stands in the middle so that its
    // position is checked too, not just its return.
    const StepList before{load, filter, old_sort, formula};

    const std::optional<StepList> without = recipe_without_sort_steps(before);
    // Must hold before the value is read below: the function returns nothing when the recipe has
    // no sort to take out.
    QVERIFY(without);
    QCOMPARE(*without, (StepList{load, filter, formula}));
    const StepPtr new_sort = make_sort_step({QStringLiteral("b")}, {false});
    // Adding a sort takes the earlier one out and puts the new one at the end, giving load,
    // filter, formula, new sort.
    const StepList after = *without + StepList{new_sort};

    // Undoing the new sort replays what it replaced, the old sort included.
    const UndoPlan plan = plan_undo(after, before);
    QCOMPARE(plan.replay_list, (StepList{filter, old_sort, formula}));
    QCOMPARE(plan.undone_step, new_sort);
}

void TstSheetRules::filter_condition_text_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("expected");

    QTest::newRow("integer") << "age" << ">=" << QVariant(qint64(42)) << "int64" << "col[age] >= 42";
    QTest::newRow("text") << "name" << "!=" << QVariant(QStringLiteral("Bob")) << "object" << "col[name] != 'Bob'";
    // A missing value is written as the bare word BLANK, whatever the column type or the operator.
    // The same word as text is quoted, and that is how the two stay apart.
    QTest::newRow("missing text") << "name" << "==" << QVariant() << "object" << "col[name] == BLANK";
    QTest::newRow("missing number, any operator") << "age" << "<" << QVariant() << "int64" << "col[age] < BLANK";
    // A NaN in a decimal column counts as missing and is not written as a number.
    QTest::newRow("not a number") << "x" << "==" << QVariant(std::nan("")) << "float64" << "col[x] == BLANK";
    QTest::newRow("text BLANK stays text") << "name" << "==" << QVariant(QStringLiteral("BLANK")) << "object"
                                           << "col[name] == 'BLANK'";
    QTest::newRow("decimal") << "x" << "<=" << QVariant(2.5) << "float64" << "col[x] <= 2.5";
    QTest::newRow("boolean") << "ok" << "==" << QVariant(true) << "bool" << "col[ok] == True";
    // Date-times are quoted and written with seconds even when these are zero, so 09:05 becomes
    // 09:05:00.
    QTest::newRow("date-time quoted")
        << "at" << ">" << QVariant(QDateTime(QDate(2024, 1, 31), QTime(9, 5))) << "datetime64[ns]"
        << "col[at] > '2024-01-31 09:05:00'";
    // The column type decides on the quotes, not the type of the value: the number 7 in a text
    // column has to be compared as the text '7'.
    QTest::newRow("number in a text column is text") << "code" << "==" << QVariant(qint64(7)) << "object"
                                                     << "col[code] == '7'";
    // An unescaped bracket would end the col[...] reference too early. The doubled backslash in
    // the source is a single one in the condition; the quote in the row below is escaped for the
    // same reason.
    QTest::newRow("bracket in the name") << "a]b" << "==" << QVariant(qint64(1)) << "int64" << "col[a\\]b] == 1";
    QTest::newRow("quote in the value") << "name" << "==" << QVariant(QStringLiteral("O'Neil")) << "object"
                                        << "col[name] == 'O\\'Neil'";
}

void TstSheetRules::filter_condition_text()
{
    QFETCH(QString, column);
    QFETCH(QString, op);
    QFETCH(QVariant, value);
    QFETCH(QString, dtype);
    QFETCH(QString, expected);
    QCOMPARE(filter_condition(column, op, value, dtype), expected);
}

void TstSheetRules::filter_condition_selects_the_clicked_rows_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<qsizetype>("rows");

    // Each count is taken from people(): one cell holds the text BLANK, one name is missing, one
    // is O'Neil, and 42 stands in two rows.
    QTest::newRow("text BLANK matches only that text") << "name" << QVariant(QStringLiteral("BLANK")) << qsizetype(1);
    QTest::newRow("missing matches only the missing cell") << "name" << QVariant() << qsizetype(1);
    QTest::newRow("quote in the value") << "name" << QVariant(QStringLiteral("O'Neil")) << qsizetype(1);
    QTest::newRow("number") << "age" << QVariant(qint64(42)) << qsizetype(2);
}

void TstSheetRules::filter_condition_selects_the_clicked_rows()
{
    QFETCH(QString, column);
    QFETCH(QVariant, value);
    QFETCH(qsizetype, rows);
    const DataFrame::Ptr df = people();
    // The type name comes from the frame, as it would for a clicked cell, and it decides whether
    // the condition quotes the value.
    const QString dtype = df->dtype_name(df->column_index(column));
    const StepPtr filter = make_filter_step(filter_condition(column, QStringLiteral("=="), value, dtype));
    QCOMPARE(filter->step_params.size(), 1);
    // Runs the condition as a real filter step. This catches a text that looks right but is read
    // differently, for example BLANK matching both the word and the missing cell.
    const DataFrame::Ptr out = run_step_on_frame(*filter, df);
    QCOMPARE(out->row_count(), rows);
}

void TstSheetRules::type_conversion_choices_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<int>("index");
    // The index is a position in the list of choices: 0 Text, 1 Integer, 2 Decimal, 3 Date Time, 4
    // Boolean. The width of a number does not matter, so int32 and uint8 both give 1.
    QTest::newRow("object") << "object" << 0;
    QTest::newRow("int32") << "int32" << 1;
    QTest::newRow("uint8") << "uint8" << 1;
    QTest::newRow("float32") << "float32" << 2;
    QTest::newRow("date-time with zone") << "datetime64[ns, UTC]" << 3;
    QTest::newRow("bool") << "bool" << 4;
    // Type names are matched with their case: Int64 is not int64, and boolean is not bool. A type
    // without a match falls back to Text, as do category and timedelta.
    QTest::newRow("nullable Int64") << "Int64" << 0;
    QTest::newRow("boolean") << "boolean" << 0;
    QTest::newRow("category") << "category" << 0;
    QTest::newRow("timedelta") << "timedelta64[ns]" << 0;
}

void TstSheetRules::type_conversion_choices()
{
    QFETCH(QString, dtype);
    QFETCH(int, index);
    QCOMPARE(column_type_preselect(dtype), index);

    // The time is passed in so that the example shown in the Date Time item is fixed and can be
    // compared.
    const QStringList items = column_type_items(QDateTime(QDate(2024, 1, 31), QTime(9, 5)));
    QCOMPARE(items.value(3), QStringLiteral("Date Time (2024-01-31 09:05:00)"));
    const QStringList words{"Text", "Integer", "Decimal", "Date Time", "Boolean"};
    // Turns each item back into its plain word, so the example in brackets after Date Time must be
    // cut off again.
    for (int i = 0; i < items.size(); ++i)
        QCOMPARE(column_type_word(items[i]), words[i]);
}

void TstSheetRules::sort_steps()
{
    // The two lists belong together by position: c descending first, then a ascending. The columns
    // must keep the order given, since that order sets the priority of the sort.
    const StepPtr sort = make_sort_step({QStringLiteral("c"), QStringLiteral("a")}, {false, true});
    QCOMPARE(sort->step_type, StepType(StepType::SORT));
    QCOMPARE(sort->step_params.size(), 2);
    QCOMPARE(sort->param_text_list(StepParam::COLUMN_LIST), (QStringList{"c", "a"}));
    QCOMPARE(sort->param(StepParam::ASCENDING_LIST).toList(), (QVariantList{false, true}));

    const StepList no_sort{step(StepType::LOAD), step(StepType::RUN_FILTER)};
    // Nothing to remove is told apart from a shortened recipe by an empty optional, so a caller
    // can see that no earlier sort has to be replaced.
    QVERIFY(!recipe_without_sort_steps(no_sort));
    const StepList two_sorts{step(StepType::LOAD), sort, step(StepType::RUN_FORMULA), make_sort_step({}, {})};
    // Both sorts are taken out, not just the last: four steps leave two.
    QCOMPARE(recipe_without_sort_steps(two_sorts)->size(), 2);
}

void TstSheetRules::rename_checks_data()
{
    QTest::addColumn<QString>("new_name");
    QTest::addColumn<QStringList>("chosen");
    QTest::addColumn<QString>("error");

    const QStringList none;
    QTest::newRow("free name") << "total" << none << "";
    QTest::newRow("empty") << "" << none << "A column name cannot be empty.";
    // A name of blanks counts as empty, so the text is trimmed before it is judged.
    QTest::newRow("blanks only") << "   " << none << "A column name cannot be empty.";
    QTest::newRow("existing, other case") << "AGE" << none << "Column name AGE already exists.";
    // The check receives the existing names but not which column is being renamed. Changing age to
    // Age is therefore refused like any other clash, as names are compared without regard to case.
    QTest::newRow("case change of the column itself") << "Age" << none << "Column name Age already exists.";
    // Names already given in the same dialog are checked as well, again without regard to case, or
    // two columns could end up with names that differ only in their letters' case.
    QTest::newRow("given to another column") << "Total" << QStringList{"total"}
                                             << "Column name Total is already given to another column.";
}

void TstSheetRules::rename_checks()
{
    QFETCH(QString, new_name);
    QFETCH(QStringList, chosen);
    QFETCH(QString, error);
    const std::optional<QString> got = rename_error(new_name, {QStringLiteral("age"), QStringLiteral("name")}, chosen);
    // An accepted name gives no value at all, which value_or() turns into the blank text used in
    // the table.
    QCOMPARE(got.value_or(QString()), error);
}

void TstSheetRules::rename_steps()
{
    // A single pair is recorded as a step of its own type with two plain parameters. From two
    // pairs on, as below, one map from old to new names is used instead.
    const StepPtr one = make_rename_step({QStringLiteral("a")}, {QStringLiteral("b")});
    QCOMPARE(one->step_type, StepType(StepType::RENAME_COLUMN));
    QCOMPARE(one->step_params.size(), 2);
    QCOMPARE(one->param_text(StepParam::FROM_COLUMN_NAME), QStringLiteral("a"));
    QCOMPARE(one->param_text(StepParam::TO_COLUMN_NAME), QStringLiteral("b"));

    const StepPtr two = make_rename_step({QStringLiteral("c"), QStringLiteral("a")},
                                         {QStringLiteral("x"), QStringLiteral("y")});
    QCOMPARE(two->step_type, StepType(StepType::RENAME_COLUMNS));
    QCOMPARE(two->step_params.size(), 1);
    // Compared as a map, so the pairs count and not the order in which they were entered.
    QCOMPARE(two->param(StepParam::COLUMNS_DICT).toMap(), (QVariantMap{{"c", "x"}, {"a", "y"}}));
}

void TstSheetRules::new_value_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("empty is missing") << "" << "int64" << QVariant();
    // In a text column the input is kept as typed: 007 and 3.0 must not lose their zeros.
    QTest::newRow("text column keeps 007") << "007" << "object" << QVariant(QStringLiteral("007"));
    QTest::newRow("text column keeps 3.0") << "3.0" << "object" << QVariant(QStringLiteral("3.0"));
    QTest::newRow("integer column: 007") << "007" << "int64" << QVariant(qint64(7));
    // A whole number becomes an integer even in a decimal column, however it is written: 3.0 gives
    // 3 and 1e3 gives 1000. A fraction such as 3.5 stays a decimal.
    QTest::newRow("whole decimal") << "3.0" << "float64" << QVariant(qint64(3));
    QTest::newRow("exponent") << "1e3" << "int64" << QVariant(qint64(1000));
    QTest::newRow("blanks around") << " 7 " << "int64" << QVariant(qint64(7));
    QTest::newRow("fraction") << "3.5" << "float64" << QVariant(3.5);
    // Input that is no number is passed on as text and not refused. The words nan and inf are
    // treated in the same way, although many number parsers accept them.
    QTest::newRow("not a number stays text") << "abc" << "int64" << QVariant(QStringLiteral("abc"));
    QTest::newRow("nan stays text") << "nan" << "float64" << QVariant(QStringLiteral("nan"));
    QTest::newRow("inf stays text") << "inf" << "float64" << QVariant(QStringLiteral("inf"));
    QTest::newRow("boolean") << "true" << "bool" << QVariant(true);
    QTest::newRow("date-time text") << "2024-01-31" << "datetime64[ns]" << QVariant(QStringLiteral("2024-01-31"));
}

void TstSheetRules::new_value()
{
    QFETCH(QString, text);
    QFETCH(QString, dtype);
    QFETCH(QVariant, expected);
    const QVariant got = parse_new_value(text, dtype);
    // Validity is compared first, as an invalid result stands for a missing value and has no type
    // or content to look at.
    QCOMPARE(got.isValid(), expected.isValid());
    if (expected.isValid()) {
        // The type has its own check because QVariant compares numbers by value: the integer 3 and
        // the decimal 3.0 would count as equal in the next line.
        QCOMPARE(got.typeId(), expected.typeId());
        QCOMPARE(got, expected);
    }
}

void TstSheetRules::group_by_decisions_data()
{
    QTest::addColumn<bool>("has_node");
    QTest::addColumn<qint64>("node_rows");
    QTest::addColumn<qint64>("app_rows");
    QTest::addColumn<bool>("on_node");
    // -1 stands for no count.
    QTest::newRow("worker reads more") << true << qint64(100000) << qint64(1000) << true;
    // The worker must have strictly more rows to be preferred. With equal counts the client's
    // result is just as complete, so the grouping stays there.
    QTest::newRow("equal counts") << true << qint64(1000) << qint64(1000) << false;
    // An unknown count on either side also keeps the grouping on the client, since there is
    // nothing to show that the worker has more.
    QTest::newRow("no worker count") << true << qint64(-1) << qint64(1000) << false;
    QTest::newRow("no client count") << true << qint64(100000) << qint64(-1) << false;
    QTest::newRow("no worker") << false << qint64(100000) << qint64(1000) << false;
}

void TstSheetRules::group_by_decisions()
{
    QFETCH(bool, has_node);
    QFETCH(qint64, node_rows);
    QFETCH(qint64, app_rows);
    QFETCH(bool, on_node);
    // Turns the table's negative number into an empty optional, the form in which the rule expects
    // an unknown count.
    auto count = [](qint64 n) { return n < 0 ? std::nullopt : std::optional<qint64>(n); };
    QCOMPARE(group_by_on_node(has_node, count(node_rows), count(app_rows)), on_node);

    // Only a, c and d pass: plain integer and decimal types of any width. A bool is not numeric
    // here, and neither is the capitalised Int64.
    QCOMPARE(numeric_columns({"a", "b", "c", "d", "e", "f"},
                             {"int64", "object", "uint8", "float32", "bool", "Int64"}),
             (QStringList{"a", "c", "d"}));
}

void TstSheetRules::missing_techniques()
{
    const QStringList items = missing_value_items();
    QCOMPARE(items.size(), 6);
    QStringList techniques;
    for (const QString &item : items)
        techniques << missing_technique(item);
    // The order is part of the check, since each word is read from the item at the same position
    // in the list offered to the user.
    QCOMPARE(techniques, (QStringList{"delete", "average", "minimum", "maximum", "custom", "polynomial"}));

    const StepPtr step = make_missing_step(QStringLiteral("custom"), {"c", "a"}, QStringLiteral("0"));
    // The three parameters are the technique, the columns and the custom value.
    QCOMPARE(step->step_params.size(), 3);
    QCOMPARE(step->param_text_list(StepParam::COLUMN_LIST), (QStringList{"c", "a"}));
    QCOMPARE(step->param(StepParam::HANDLE_MISSING_CUSTOM_VALUE), QVariant(QStringLiteral("0")));
    const StepPtr all = make_missing_step(QStringLiteral("delete"), {}, {});
    // The custom value is recorded even for a technique that uses none, as an invalid value under
    // its key. Code that reads the step can thus count on the key.
    QVERIFY(all->has_param(StepParam::HANDLE_MISSING_CUSTOM_VALUE));
    QVERIFY(!all->param(StepParam::HANDLE_MISSING_CUSTOM_VALUE).isValid());
}

void TstSheetRules::join_words_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("word");
    // With a bracket the text before it is taken, trimmed and put in lower case. Without one the
    // text is only put in lower case and keeps its blanks.
    QTest::newRow("explained") << "Right (all rows of right) " << "right";
    QTest::newRow("blanks before the bracket") << "  Cross   (x)" << "cross";
    QTest::newRow("no bracket keeps blanks") << " Inner " << " inner ";
}

void TstSheetRules::join_words()
{
    QFETCH(QString, text);
    QFETCH(QString, word);
    QCOMPARE(join_technique_word(text), word);
}

void TstSheetRules::code_steps()
{
    // Holds line breaks, a tab and letters outside ASCII, the characters most easily damaged when
    // code is stored as one line of text.
    const QString code = QStringLiteral("def run(df):\n\t# Größe \u00e9\n    return df\n");
    const StepPtr python = make_code_step(code, false, {}, false);
    QCOMPARE(python->step_type, StepType(StepType::RUN_CODE));
    // Python code is stored encoded and says so with a flag beside it. The SQL step further down
    // has no such flag but carries the table name.
    QCOMPARE(python->step_params.keys(), (QList<StepParam>{StepParam::CODE_BLOCK, StepParam::CODE_BLOCK_IS_ENCODED}));
    QCOMPARE(python->param(StepParam::CODE_BLOCK_IS_ENCODED), QVariant(true));
    // Undoes the encoding to show that nothing was lost: base64 is plain ASCII, so toLatin1() is
    // exact, and the decoded bytes are read as UTF-8.
    QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(python->param_text(StepParam::CODE_BLOCK).toLatin1())), code);
    QVERIFY(!python->param_text(StepParam::CODE_BLOCK).contains(QLatin1Char('\n')));
    QVERIFY(!python->run_on_node);

    const StepPtr sql = make_code_step(QStringLiteral("select * from t"), true, QStringLiteral("t"), true);
    QCOMPARE(sql->step_type, StepType(StepType::NODE_RUN_SQL));
    QCOMPARE(sql->step_params.keys(), (QList<StepParam>{StepParam::CODE_BLOCK, StepParam::TABLE_NAME}));
    QVERIFY(sql->run_on_node);

    const StepPtr empty = make_code_step(QString(), false, {}, false);
    QCOMPARE(empty->param_text(StepParam::CODE_BLOCK), QString());

    // A statement needs the name under which it can address the data, so a missing table name is
    // reported as the user's error and no step is made.
    QVERIFY_THROWS_EXCEPTION(UserError, make_code_step(QStringLiteral("select 1"), true, QString(), false));
}

void TstSheetRules::sql_engine_data()
{
    QTest::addColumn<int>("engine");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("same_object");
    // An engine that is not based on Dask or Spark is changed to its Dask counterpart: Pandas and
    // Auto to Dask, RAPIDS to RAPIDS with Dask. The other three can run SQL as they are.
    QTest::newRow("pandas") << int(ZLVEng::PANDAS) << int(ZLVEng::DASK) << false;
    QTest::newRow("auto") << int(ZLVEng::AUTO) << int(ZLVEng::DASK) << false;
    QTest::newRow("rapids") << int(ZLVEng::RAPIDS) << int(ZLVEng::RAPIDS_DASK) << false;
    QTest::newRow("dask") << int(ZLVEng::DASK) << int(ZLVEng::DASK) << true;
    QTest::newRow("rapids dask") << int(ZLVEng::RAPIDS_DASK) << int(ZLVEng::RAPIDS_DASK) << true;
    QTest::newRow("spark") << int(ZLVEng::SPARK) << int(ZLVEng::SPARK) << true;
}

void TstSheetRules::sql_engine()
{
    QFETCH(int, engine);
    QFETCH(int, expected);
    QFETCH(bool, same_object);
    const EngConfPtr before = EngConf::create(ZLVEng(engine));
    const EngConfPtr after = sql_compatible_eng_conf(before);
    QCOMPARE(int(after->eng_type), expected);
    // A suitable configuration is handed back itself, and a new one is made only when the engine
    // changes. Making a copy each time would pass the engine check above but fail here.
    QCOMPARE(after == before, same_object);
    // No configuration gives none back, without an error.
    QVERIFY(!sql_compatible_eng_conf({}));
}

void TstSheetRules::engine_text_says_how_the_worker_runs_the_recipe_data()
{
    QTest::addColumn<int>("engine"); // -1: no engine configuration
    QTest::addColumn<QString>("statement"); // empty: no SQL step; "|code", "|polynomial": steps after it
    QTest::addColumn<QString>("shown");
    const QString grouped = QStringLiteral("SELECT city, count(*) AS n FROM sales GROUP BY city");
    const QString rowwise = QStringLiteral("SELECT city, amount * 2 AS twice FROM sales WHERE amount > 1");
    QTest::newRow("none") << -1 << QString() << "Auto";
    QTest::newRow("pandas") << int(ZLVEng::PANDAS) << grouped << "Pandas";
    QTest::newRow("dask") << int(ZLVEng::DASK) << QString() << "DASK";
    // Computing and filtering row by row can be done on each part of a Dask frame by itself. The
    // grouping in the next row needs all rows together, and that is what the added note tells the
    // user.
    QTest::newRow("dask, row-wise SQL") << int(ZLVEng::DASK) << rowwise << "DASK";
    QTest::newRow("dask, grouping SQL") << int(ZLVEng::DASK) << grouped << "DASK (SQL on the whole frame)";
    // Custom code and polynomial filling, after the statement, run on the whole frame too.
    QTest::newRow("dask, row-wise SQL, then code") << int(ZLVEng::DASK) << rowwise + "|code" << "DASK (custom code on the whole frame)";
    // Code appears twice in the recipe but is named once in the text.
    QTest::newRow("dask, grouping SQL, code, polynomial filling")
        << int(ZLVEng::DASK) << grouped + "|code|polynomial|code"
        << "DASK (SQL, custom code and polynomial filling on the whole frame)";
    QTest::newRow("pandas, code") << int(ZLVEng::PANDAS) << grouped + "|code" << "Pandas";
    QTest::newRow("spark") << int(ZLVEng::SPARK) << QString() << "Spark (run by the Cloud Worker's own engine: it has no Spark)";
    QTest::newRow("rapids") << int(ZLVEng::RAPIDS) << grouped << "RAPIDS (run by the Cloud Worker's own engine: it has no GPU)";
    // Two notes apply here, the replaced engine and the whole-frame step. They share one pair of
    // brackets, separated by a semicolon.
    QTest::newRow("rapids dask, grouping SQL")
        << int(ZLVEng::RAPIDS_DASK) << grouped << "RAPIDS+DASK (run as DASK: the Cloud Worker has no GPU; SQL on the whole frame)";
}

void TstSheetRules::engine_text_says_how_the_worker_runs_the_recipe()
{
    QFETCH(int, engine);
    QFETCH(QString, statement);
    QFETCH(QString, shown);
    // The recipe starts with a filter, which adds nothing to the text, so the cases without a
    // statement also run over a recipe that is not empty.
    StepList recipe{make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[amount] > 0")}})};
    // The first part is the statement and the rest are names of later steps. Splitting gives at
    // least one part even for a blank text, so first() can be called on it.
    const QStringList parts = statement.split(QLatin1Char('|'));
    if (!parts.first().isEmpty())
        recipe << make_code_step(parts.first(), true, QStringLiteral("sales"), false);
    for (const QString &part : parts.mid(1))
        recipe << (part == QLatin1String("code") ? make_code_step(QStringLiteral("def f(df):\n    return df\n"), false, {}, false)
                                                 : make_missing_step(QStringLiteral("polynomial"), {QStringLiteral("amount")}, {}));
    QCOMPARE(engine_text(engine < 0 ? EngConfPtr() : EngConf::create(ZLVEng(engine)), recipe), shown);
}

void TstSheetRules::status_texts()
{
    QCOMPARE(copy_status_text(250, 0), QStringLiteral("250 rows copied to the clipboard"));
    // The columns are mentioned only when their number is not 0; the calls above and below pass 0
    // and get the rows alone.
    QCOMPARE(copy_status_text(250, 3), QStringLiteral("250 rows and 3 columns copied to the clipboard"));
    QCOMPARE(copy_status_text(0, 0), QStringLiteral("0 rows copied to the clipboard"));

    const NumberFormatUtil format;
    // Takes the count, the mean and the deviation. The sum is not passed in but worked out from
    // the first two: 4 * 2.5 = 10.
    const QString text = status_bar_stats_text(format, 4, 2.5, 0.5);
    // The expected text is built with the same formatter, so the check does not depend on how
    // numbers are written on the machine.
    QCOMPARE(text, QStringLiteral(" Count: ") + format.format_number(QVariant(qint64(4))) + QStringLiteral("   |   Sum: ")
                       + format.format_number(QVariant(10.0)) + QStringLiteral("   |   Std Dev: ")
                       + format.format_number(QVariant(0.5)) + QStringLiteral(" "));
    QVERIFY(text.startsWith(QLatin1Char(' ')) && text.endsWith(QLatin1Char(' ')));
}

int run_tst_sheetrules(int argc, char **argv)
{
    // The test object lives for this one run. The value returned is qExec's count of failed tests,
    // 0 if none.
    TstSheetRules test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetrules.moc"
