/*
 * Drives a FormulaDialog the way a user would, through its widgets, and checks what comes out: the
 * call text built from the parameter boxes, where it lands in the formula, the live test results
 * and the handling of user-defined functions. Most tests follow one path: build a dialog over a
 * small frame, pick a function with choose_function, fill its boxes with set_params, then read
 * labels, text boxes or the dialog's own fields. Formulas and user code are evaluated in the
 * background, so a test waits for instant_tests_running() or udf_run_in_progress() to settle
 * before it reads a result. Message boxes are answered by a ModalScript, which also counts them.
 */
#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"

#include "common/commonwidgets_editors.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/engine/expr/dataprep.h"
#include "zelvorantcore/sheets/steprun.h"

#include "../testsupport/url_catcher.h"

#include <QApplication>
#include <QScopeGuard>
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QJsonArray>
#include <QLayout>
#include <QJsonDocument>
#include <QProcess>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>

namespace {

// Marks a parameter that set_params must leave untouched. It differs from an empty string, which
// is written into the box; the rows "middle left at prompt" and "middle emptied" of call_text_data
// cover the two cases.
const QString PROMPT = QStringLiteral("<prompt>");

// 100 rows: an integer column "a]b", a decimal column "unit price" with a missing value in row 1,
// and a text column "name".
DataFrame::Ptr fixture_frame(const QString &dir)
{
    QFile rows(dir + QStringLiteral("/fixture.jsonl"));
    rows.open(QIODevice::WriteOnly);
    for (int i = 0; i < 100; ++i) {
        // The missing value is written as the quoted text "nan", because bare nan is not valid
        // JSON. Other rows hold i + 0.5, so row 0 reads [-3,0.5,"name 0"].
        const QByteArray price = i == 1 ? QByteArray("\"nan\"") : QByteArray::number(i + 0.5);
        rows.write("[" + QByteArray::number(i - 3) + "," + price + ",\"name " + QByteArray::number(i) + "\"]\n");
    }
    // Closing flushes the rows to disk; the reader below opens the files on its own and would
    // otherwise find them incomplete.
    rows.close();
    QFile meta(dir + QStringLiteral("/fixture.json"));
    meta.open(QIODevice::WriteOnly);
    // The columns are listed in the order of the values in each row, and the row count must match
    // the loop above.
    meta.write(R"({"columns":[{"name":"a]b","dtype":"int64"},{"name":"unit price","dtype":"float64"},)"
               R"({"name":"name","dtype":"object"}],"rows":100})");
    meta.close();
    // The reader takes a folder and a common stem, so the .json and .jsonl files must share the
    // name "fixture".
    return PyRunner::read_frame_files(QDir(dir), QStringLiteral("fixture"));
}

// Picks a function by its exact name in the tree and checks that the dialog took it over. A failed
// check returns from this helper only, so the calling test still runs on to its own checks.
void choose_function(FormulaDialog &dialog, const QString &name)
{
    QTreeWidget *tree = dialog.ui->functionsTreeWidget;
    // Functions are children of category items, so the search has to be recursive; column 0 holds
    // the name.
    const QList<QTreeWidgetItem *> found = tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive, 0);
    QVERIFY2(!found.isEmpty(), qPrintable(name));
    tree->clearSelection();
    found[0]->setSelected(true);
    // Selecting an item from code does not emit clicked, so the signal is sent by hand to reach
    // the dialog as a mouse click would.
    emit tree->clicked(tree->indexFromItem(found[0]));
    QVERIFY(dialog.current_zlv_function);
    QCOMPARE(dialog.current_zlv_function->name, name);
}

// Fills the parameter boxes from left to right. The box count is checked at each step and not once
// up front, since filling the last box of a repeating parameter adds another one.
void set_params(FormulaDialog &dialog, const QStringList &values)
{
    for (int i = 0; i < values.size(); ++i) {
        QVERIFY(i < dialog.arr_param_combo.size());
        if (values[i] != PROMPT)
            dialog.arr_param_combo[i]->setCurrentText(values[i]);
    }
}

// Builds a one-parameter Python function. Only the first line of the body gets the four-space
// indent, so a body of several lines must carry the indentation of its later lines itself, as the
// bodies with "\n    return x * 10" do.
QString udf_code(const QString &name, const QString &body = QStringLiteral("return x + 1"))
{
    return QStringLiteral("def %1(x):\n    %2\n").arg(name, body);
}

} // namespace

// Qt Test runs each private slot as a test, once per row if a slot of the same name ending in
// _data exists. init() runs before each of those runs, so every row starts without stored user
// functions.
class TstFormulaDialog : public QObject
{
    Q_OBJECT

private:
    // Serves as HOME for the whole run and is deleted with the test object, so nothing reaches the
    // real user's configuration.
    QTemporaryDir _home;
    // Read once and shared by the tests, which therefore treat it as read-only; a change made by
    // one would show up in those that follow.
    DataFrame::Ptr _df;

private slots:
    void initTestCase()
    {
        // A failure in initTestCase makes Qt Test skip the other tests, so none of them runs with
        // a HOME that does not exist.
        QVERIFY(_home.isValid());
        // The store of user-defined functions lives in the configuration folder under HOME.
        qputenv("HOME", _home.path().toUtf8());
        // HOME is already set here, and init() comes only after this slot, so the first access to
        // the function store lands in the temporary folder.
        _df = fixture_frame(_home.path());
        QCOMPARE(_df->row_count(), 100);
        QCOMPARE(_df->column_names(), QStringList({"a]b", "unit price", "name"}));
    }

    // Empties the function store, so a test sees only what it saves itself.
    // udf_code_failures_select_the_line depends on this, as it expects the list of names to be
    // empty at its end.
    void init()
    {
        for (const QString &name : DataPrepC::get_udf_names())
            DataPrepC::delete_udf(name);
    }

    // "call" is the formula text, "base" the proposed column name, and "evaluates" tells whether
    // the call is complete enough to be run.
    void call_text_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("evaluates");
        // A closing bracket in a column name is escaped in the call, since it would otherwise end
        // col[...] early. The proposed name keeps the bracket as it is.
        QTest::newRow("column with bracket") << "ABS" << QStringList{"a]b"} << "ABS(col[a\\]b])" << "ABS_a]b" << true;
        // An optional parameter left at its prompt drops out of the call along with its comma, and
        // the blank in "unit price" drops out of the proposed name.
        QTest::newRow("column with blank, trailing optional unset")
            << "ROUND" << QStringList{"unit price", PROMPT} << "ROUND(col[unit price])" << "ROUND_unitprice" << true;
        // A value that is neither a column, a number nor a truth word becomes a quoted string with
        // the inner quote escaped; the proposed name loses the quote.
        QTest::newRow("text with quote") << "UPPER" << QStringList{"it's"} << "UPPER('it\\'s')" << "UPPER_its" << true;
        // Text that already comes in quotes is taken as it stands and not quoted a second time.
        QTest::newRow("text typed in quotes")
            << "UPPER" << QStringList{"\"quoted\""} << "UPPER(\"quoted\")" << "UPPER_quoted" << true;
        // A number goes in without quotes. The proposed name loses the decimal point but keeps the
        // sign, which turns -3.5 into -35.
        QTest::newRow("negative decimal") << "ABS" << QStringList{"-3.5"} << "ABS(-3.5)" << "ABS_-35" << true;
        // The call builder quotes 1e5 as text, although the type hints count the same input as a
        // Decimal; see the row "exponent" in type_hints_data.
        QTest::newRow("exponent is text") << "UPPER" << QStringList{"1e5"} << "UPPER('1e5')" << "UPPER_1e5" << true;
        // TRUE is turned into Python's True in the call, while the proposed name keeps the word as
        // typed.
        QTest::newRow("truth word") << "IF" << QStringList{"TRUE", "1", PROMPT} << "IF(True, 1)" << "IF_TRUE_1" << true;
        // A gap before a later value cannot simply be dropped, or 2 would move up to second place.
        // A placeholder with the parameter's name holds the position, and since it is no real
        // value the call is not evaluated.
        QTest::newRow("middle left at prompt")
            << "IF" << QStringList{"TRUE", PROMPT, "2"} << "IF(True, ___value_if_true___, 2)" << "IF_TRUE_2" << false;
        QTest::newRow("middle emptied")
            << "IF" << QStringList{"TRUE", "", "2"} << "IF(True, ___value_if_true___, 2)" << "IF_TRUE_2" << false;
        // The letter e names no column and becomes a string, whereas name matches one and becomes
        // a column reference. The third parameter stays at its prompt and is left out.
        QTest::newRow("optional unset before a value")
            << "FIND" << QStringList{"e", "name", PROMPT} << "FIND('e', col[name])" << "FIND_e_name" << true;
    }

    void call_text()
    {
        QFETCH(QString, function);
        QFETCH(QStringList, values);
        QFETCH(QString, call);
        QFETCH(QString, base);
        QFETCH(bool, evaluates);
        FormulaDialog dialog(nullptr, _df);
        choose_function(dialog, function);
        set_params(dialog, values);
        // One call yields both the formula text and the base for the new column's name.
        const auto [built_call, built_base] = dialog.build_function();
        QCOMPARE(built_call, call);
        QCOMPARE(built_base, base);
        if (evaluates) {
            try {
                // The result is not compared here. Running the text proves that the engine can
                // parse the quoting and escaping the dialog produced; only a ZLVError fails the
                // row.
                instant_eval_formula(built_call, _df, 0, {});
            } catch (const ZLVError &e) {
                QFAIL(qPrintable(built_call + QStringLiteral(": ") + e.message()));
            }
        }
    }

    // "start" and "end" bound the selection; equal values stand for a plain cursor. The inserted
    // call is G(2) in each row.
    void insertion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cursor at end") << "F(1)" << 4 << 4 << "F(1) + \nG(2)";
        // Positions 7 to 11 cover H(3), so the selection is replaced and no plus sign is added.
        QTest::newRow("selection") << "F(1) + H(3)" << 7 << 11 << "F(1) + G(2)";
        QTest::newRow("whole text selected") << "F(1)" << 0 << 4 << "G(2)";
        // The cursor at 4 stands inside the seven characters of ___x___. The whole placeholder
        // gives way to the call, not just the part after the cursor.
        QTest::newRow("placeholder at start") << "___x___ + F(1)" << 4 << 4 << "G(2) + F(1)";
        QTest::newRow("placeholder in middle") << "F(___x___)" << 6 << 6 << "F(G(2))";
        // A cursor in the middle of ordinary text does not split it: the call is added at the end
        // with a plus sign and a line break, just as with the cursor at the end.
        QTest::newRow("no placeholder, cursor inside") << "F(1)" << 2 << 2 << "F(1) + \nG(2)";
    }

    void insertion()
    {
        QFETCH(QString, text);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, expected);
        QCOMPARE(FormulaDialog::insert_call(text, start, end, QStringLiteral("G(2)")), expected);
    }

    // The proposed column name grows with each inserted call until the user types a name of their
    // own.
    void insertion_names()
    {
        FormulaDialog dialog(nullptr, _df);
        choose_function(dialog, "UPPER");
        set_params(dialog, {"name"});
        dialog.ui->addFunctionPushButton->click();
        QCOMPARE(dialog.ui->formulaTextEdit->toPlainText(), QStringLiteral("UPPER(col[name])"));
        QCOMPARE(dialog.ui->newColumnNameLineEdit->text(), QStringLiteral("UPPER_name"));
        QVERIFY(dialog.ui->addFunctionGroupBox->isHidden());

        // Chained names never pass 50 characters.
        QString expected = QStringLiteral("UPPER_name");
        // Each round adds the 18 characters of "_ROUND_unitprice_2": 10 become 28, then 46, then
        // 64 cut to 50. The fourth round starts at the limit and must leave the name unchanged.
        for (int i = 0; i < 4; ++i) {
            choose_function(dialog, "ROUND");
            set_params(dialog, {"unit price", "2"});
            // With the cursor at the end and nothing selected, the call is added to the formula
            // and replaces none of it.
            dialog.ui->formulaTextEdit->moveCursor(QTextCursor::End);
            dialog.ui->addFunctionPushButton->click();
            expected = (expected + QStringLiteral("_ROUND_unitprice_2")).left(50);
            QCOMPARE(dialog.ui->newColumnNameLineEdit->text(), expected);
        }
        QCOMPARE(expected.size(), 50);

        // Once the user typed a name, insertions leave it alone.
        dialog.ui->newColumnNameLineEdit->clear();
        // Real key events are needed here. QLineEdit emits textEdited for typing but not for
        // setText() or clear(), so only this way does the input count as the user's.
        QTest::keyClicks(dialog.ui->newColumnNameLineEdit, "mine");
        choose_function(dialog, "ABS");
        set_params(dialog, {"a]b"});
        dialog.ui->addFunctionPushButton->click();
        QCOMPARE(dialog.ui->newColumnNameLineEdit->text(), QStringLiteral("mine"));
    }

    // An empty title means that the title is not compared. Each row has a single problem, so
    // exactly one message is expected.
    void ok_checks_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text_start");
        // A formula of nothing but blanks counts as empty, as does a blank column name in the next
        // row.
        QTest::newRow("blank formula") << "   " << "x" << "" << "There is no formula to add.";
        QTest::newRow("blank name") << "ABS(1)" << "  " << "" << "Please enter a new column name";
        QTest::newRow("placeholder at start") << "___x___ + 1" << "x" << "Required parameter is missing"
                                              << "Looks like a required parameter";
        QTest::newRow("placeholder later") << "ABS(___x___)" << "x" << "Required parameter is missing"
                                           << "Looks like a required parameter";
        // "name" is a column of the fixture, so this is a question and not a mere notice; the
        // answer No keeps the dialog open.
        QTest::newRow("existing column") << "ABS(1)" << "name" << "Overwrite column" << "name column already exists";
    }

    void ok_checks()
    {
        QFETCH(QString, formula);
        QFETCH(QString, name);
        QFETCH(QString, title);
        QFETCH(QString, text_start);
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->formulaTextEdit->setPlainText(formula);
        dialog.ui->newColumnNameLineEdit->setText(name);
        ModalScript script;
        // The answer No serves each row: it declines the overwrite question, and for the plain
        // notices it just closes the box.
        script.answer(ModalSeam::Answer{.button = QMessageBox::No});
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.ui->okPushButton->click();
        QCOMPARE(script.count(), 1);
        QVERIFY2(script.last().text.startsWith(text_start), qPrintable(script.last().text));
        if (!title.isEmpty())
            QCOMPARE(script.last().title, title);
        // Whatever the message was, the dialog must not have been accepted.
        QCOMPARE(accepted.count(), 0);
    }

    // OK hands back the formula on a single line, together with the source code of the user
    // functions it calls.
    void ok_hands_back_used_udfs()
    {
        // The function is saved before the dialog is built, so the dialog knows it from the start.
        // It is stored in lower case and called in upper case.
        DataPrepC::save_udf("udf_plus", udf_code("udf_plus"));
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->formulaTextEdit->setPlainText("UDF_PLUS(col[a\\]b]) + \nUDF_PLUS(1)");
        dialog.ui->newColumnNameLineEdit->setText("new");
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.ui->okPushButton->click();
        QCOMPARE(accepted.count(), 1);
        // The line break between the two calls is gone, while the blank before it stays.
        QCOMPARE(dialog.get_formula_text(), QStringLiteral("UDF_PLUS(col[a\\]b]) + UDF_PLUS(1)"));
        // One entry per call, in the order of the calls.
        QCOMPARE(dialog.arr_used_udf, QStringList({udf_code("udf_plus"), udf_code("udf_plus")}));
    }

    // The expected width is that of the row count's digits followed by one more zero: 99 rows give
    // "990" and 0 rows give "00".
    void row_number_width_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("widest");
        QTest::newRow("no rows") << 0 << "00";
        QTest::newRow("99 rows") << 99 << "990";
        QTest::newRow("100 rows") << 100 << "1000";
    }

    void row_number_width()
    {
        QFETCH(int, rows);
        QFETCH(QString, widest);
        FormulaDialog dialog(nullptr, _df->head(rows));
        // Measured with the line edit's own font, so the check holds whatever font the platform
        // supplies.
        const int width = QFontMetrics(dialog.ui->testFunctionUsingRowLineEdit->font()).horizontalAdvance(widest);
        QCOMPARE(dialog.ui->testFunctionUsingRowLineEdit->maximumWidth(), width);
        QCOMPARE(dialog.ui->testFormulaUsingRowLineEdit->maximumWidth(), width);
    }

    // A function with a category the tree does not know ends the filling with an error, instead of
    // being dropped silently.
    void unknown_category_stops_the_tree()
    {
        FormulaDialog dialog(nullptr, _df);
        // Taken while the tree is complete. The last check uses it to show that a full tree holds
        // more than the single entry left after the failure.
        const int shown = dialog.cat_math_tree_item->childCount();
        ZLVFunction stray;
        stray.name = "STRAY";
        stray.category = "UDF";
        // Position 1 leaves exactly one regular function ahead of the stray one, which is the
        // count expected further down.
        dialog.dpc.arr_f.insert(1, stray);
        try {
            dialog._populate_function_tree();
            // Reached only if nothing was thrown; QFAIL then returns from the test.
            QFAIL("no error");
        } catch (const ZLVError &e) {
            QCOMPARE(e.message(), QStringLiteral("Unknown function category UDF"));
        }
        // The entries before the stray one are in the tree, the rest are not.
        QCOMPARE(dialog.ui->functionsTreeWidget->topLevelItemCount(), 6);
        // The sum runs over five categories, so it does not matter which of them the first
        // function belongs to.
        const int before = dialog.cat_math_tree_item->childCount() + dialog.cat_text_tree_item->childCount()
                           + dialog.cat_statistics_tree_item->childCount() + dialog.cat_datetime_tree_item->childCount()
                           + dialog.cat_logic_tree_item->childCount();
        QCOMPARE(before, 1);
        QVERIFY(shown > 1);
    }

    // Looks up parameter descriptors with the same properties that the dialog attaches to its
    // labels.
    void param_info_lookup()
    {
        FormulaDialog dialog(nullptr, _df);
        // Each row finds its descriptor: a required one by its name, a repeating one by its field.
        for (const QString function : {"ABS", "CONCAT"}) {
            choose_function(dialog, function);
            const QList<QStringList> params = dialog.current_zlv_function->arr_param;
            for (QLabel *label : dialog.arr_param_test_label) {
                // A label carries the parameter's shown name and, for a repeating parameter, the
                // field it was generated from. Both are passed on, and the lookup decides which
                // one counts.
                const QStringList found = dialog._get_param_info(label->property("Param_Name").toString(),
                                                                 label->property("Dynamic_Param_Name").toString());
                QVERIFY(params.contains(found));
            }
        }
        // CONCAT was chosen last in the loop, so this is its repeating parameter, whose first
        // element starts with an asterisk.
        const QStringList repeating = dialog.current_zlv_function->arr_param.last();
        QVERIFY(repeating[0].startsWith('*'));
        // When the field is given it decides the lookup: "x" is no parameter's name, and the
        // descriptor is found all the same.
        QCOMPARE(dialog._get_param_info("x", repeating[0]), repeating);
        try {
            dialog._get_param_info("nothing", "");
            QFAIL("no error");
        } catch (const ExprError &e) {
            QCOMPARE(e.err_class, QStringLiteral("ValueError"));
            // The blank at the end belongs to the expected message and must stay.
            QCOMPARE(e.message(), QStringLiteral("Could not find parameter nothing "));
        }
    }

    // An empty "provided" means that no hint may appear; otherwise it is the type named in the
    // hint.
    void type_hints_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected_type");
        QTest::addColumn<QString>("provided");
        QTest::newRow("blanks around") << " 12 " << "Text" << "Integer";
        QTest::newRow("underscores") << "1_000" << "Text" << "Integer";
        // A whole number is accepted where a Decimal is expected, but the row "point" shows that
        // 2.0 does not pass for an Integer.
        QTest::newRow("whole for decimal") << "-7" << "Decimal" << "";
        QTest::newRow("point") << "2.0" << "Integer" << "Decimal";
        QTest::newRow("exponent") << "1e5" << "Integer" << "Decimal";
        // The four large numbers turn on whether a double can hold them exactly. 2^53 and 2^64 can
        // and count as Integer; 2^53+1 and 10^29 cannot and count as Decimal.
        QTest::newRow("2^53") << "9007199254740992" << "Text" << "Integer";
        QTest::newRow("2^53+1") << "9007199254740993" << "Integer" << "Decimal";
        QTest::newRow("2^64") << "18446744073709551616" << "Text" << "Integer";
        QTest::newRow("10^29") << "100000000000000000000000000000" << "Integer" << "Decimal";
        // Digits of other scripts count as numbers, as they do for Python's int() and float().
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0661\u0662\u0663") << "Text" << "Integer";
        QTest::newRow("devanagari fraction") << QString::fromUtf8("\u0967.\u096B") << "Integer" << "Decimal";
        QTest::newRow("nan") << "nan" << "Integer" << "Decimal";
        QTest::newRow("inf for decimal") << "-inf" << "Decimal" << "";
        // A single underscore between digits is allowed, a double one is not, so the input falls
        // back to text. Python's own number syntax has the same rule.
        QTest::newRow("double underscore") << "1__0" << "Integer" << "Text";
        QTest::newRow("TRUE for text") << "TRUE" << "Text" << "";
        QTest::newRow("true for integer") << "true" << "Integer" << "Boolean";
        QTest::newRow("date for integer") << "2020-01-01" << "Integer" << "Date Time";
        // Text accepts dates and truth words without a hint, although the same inputs are named
        // Date Time and Boolean where an Integer is expected.
        QTest::newRow("date for text") << "2020-01-01" << "Text" << "";
        QTest::newRow("text for decimal") << "abc" << "Decimal" << "Text";
        QTest::newRow("no expected word") << "abc" << "" << "Text";
        QTest::newRow("any") << "abc" << "Any" << "";
        QTest::newRow("int column for decimal") << "a]b" << "Decimal" << "";
        // For a decimal column the hint adds the column's dtype in brackets, which typed values do
        // not get.
        QTest::newRow("float column for integer") << "unit price" << "Integer" << "Decimal (float64)";
        QTest::newRow("text column for integer") << "name" << "Integer" << "Text";
    }

    void type_hints()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected_type);
        QFETCH(QString, provided);
        FormulaDialog dialog(nullptr, _df);
        // ABS only supplies a parameter box; the expected type is replaced below for each row.
        choose_function(dialog, "ABS");
        QComboBox *combo = dialog.arr_param_combo[0];
        // The property has to be set first, because the hint is worked out when the text changes.
        combo->setProperty("Param_Type", expected_type);
        combo->setCurrentText(typed);
        QLabel *hint = dialog.ui->paramErrorLabel;
        if (provided.isEmpty()) {
            QVERIFY2(hint->isHidden(), qPrintable(hint->text()));
        } else {
            QVERIFY(!hint->isHidden());
            QCOMPARE(hint->text(), QStringLiteral("Potential parameter type error: \n Parameter [%1] expects [%2] data "
                                                  "type(s) but was provided [%3] \n Function might fail")
                                       .arg(combo->property("Param_Name").toString(), expected_type, provided));
        }
    }

    // A hint that appears in a window already as low as its layout allows (a small screen) leaves
    // the function's description above it whole.
    void type_hint_leaves_the_description_whole()
    {
        // The dialog is really shown here, as heights and layouts only mean something in an
        // exposed window.
        FormulaDialog dialog(nullptr, _df);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        choose_function(dialog, "UPPER");
        // Applies pending layout changes at once, so that minimumHeight() below already counts the
        // chosen function's rows.
        dialog.layout()->activate();
        dialog.resize(dialog.width(), dialog.minimumHeight());
        dialog.layout()->activate();
        QLabel *description = dialog.ui->functionDescriptionLabel;
        // Makes sure that the description has no spare height. Otherwise the hint could take that
        // reserve and the test would prove nothing.
        QCOMPARE(description->height(), description->heightForWidth(description->width()));
        // A decimal column for a text parameter brings up the hint, which needs room of its own in
        // the window.
        dialog.arr_param_combo[0]->setCurrentText("unit price");
        QVERIFY(!dialog.ui->paramErrorLabel->isHidden());
        dialog.layout()->activate();
        QVERIFY2(description->height() >= description->heightForWidth(description->width()),
                 qPrintable(QStringLiteral("%1 < %2").arg(description->height())
                                .arg(description->heightForWidth(description->width()))));
    }

    // The user-defined function editor opens with its template whole in width.
    void udf_template_fits_the_editor()
    {
        FormulaDialog dialog(nullptr, _df);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.ui->addUDFPushButton->click();
        dialog.layout()->activate();
        QCOMPARE(dialog.udf_code_text_edit->toPlainText(), FormulaDialog::UDF_TEMPLATE);
        // A maximum of 0 means that no line is wider than the view, so there is nothing to scroll
        // sideways.
        QCOMPARE(dialog.udf_code_text_edit->horizontalScrollBar()->maximum(), 0);
        // Not by running past the frame that holds it.
        QWidget *frame = dialog.udf_code_text_edit->parentWidget();
        // geometry() is given in the parent's coordinates, so it can be compared with the frame's
        // contentsRect() directly.
        QVERIFY2(frame->contentsRect().contains(dialog.udf_code_text_edit->geometry()),
                 qPrintable(QStringLiteral("%1 wide in %2").arg(dialog.udf_code_text_edit->width()).arg(frame->width())));
    }

    // Covers how cell values are displayed and how row numbers resolve; the frame has three rows,
    // numbered 0 to 2.
    void test_labels_show_values_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");
        QTest::newRow("date-time") << "0" << "when" << "2023-01-31 14:05:00";
        // A fraction of a second is shown with six digits, while the full second in the row above
        // has none.
        QTest::newRow("date-time with fraction") << "1" << "when" << "2024-02-29 00:00:00.250000";
        QTest::newRow("last row") << "-1" << "n" << "30";
        // Negative numbers count from the end as in Python: of three rows, -3 is row 0, which
        // holds 10.
        QTest::newRow("first row counted from the end") << "-3" << "n" << "10";
        QTest::newRow("missing date-time") << "2" << "when" << "";
        QTest::newRow("beyond the data") << "3" << "n" << "";
    }

    void test_labels_show_values()
    {
        QFETCH(QString, row);
        QFETCH(QString, column);
        QFETCH(QString, value);
        QTemporaryDir dir;
        QFile rows(dir.filePath("t.jsonl"));
        QVERIFY(rows.open(QIODevice::WriteOnly));
        // The null in the third row is the missing date-time, which must appear as an empty label.
        rows.write("[10,\"2023-01-31 14:05:00\"]\n[20,\"2024-02-29 00:00:00.250000\"]\n[30,null]\n");
        rows.close();
        QFile meta(dir.filePath("t.json"));
        QVERIFY(meta.open(QIODevice::WriteOnly));
        meta.write(R"({"columns":[{"name":"n","dtype":"int64"},{"name":"when","dtype":"datetime64[ns]"}],"rows":3})");
        meta.close();
        const DataFrame::Ptr df = PyRunner::read_frame_files(QDir(dir.path()), "t");
        FormulaDialog dialog(nullptr, df);
        choose_function(dialog, "ABS");
        dialog.ui->testFunctionCheckBox->click();
        // The row is set before the column is chosen, so the label is filled for the right row at
        // once.
        dialog.ui->testFunctionUsingRowLineEdit->setText(row);
        dialog.arr_param_combo[0]->setCurrentText(column);
        QCOMPARE(dialog.arr_param_test_label[0]->text(), value);
        // Beyond the data the parameter label stays empty, but a formula test shows an error there
        // instead of a value, so the second half does not apply.
        if (row == "3")
            return;
        dialog.ui->testFormulaCheckBox->click();
        dialog.ui->testFormulaUsingRowLineEdit->setText(row);
        dialog.ui->formulaTextEdit->setPlainText(QStringLiteral("col[%1]").arg(column));
        QTRY_VERIFY(dialog.instant_tests_running() == 0);
        // The formula label puts " = " before the same text, so a missing value shows the sign
        // with nothing after it.
        QCOMPARE(dialog.ui->testFormulaResultLabel->text(), QStringLiteral(" = ") + value);
    }

    // Choosing one function after another never pushes the dialog past the window it opens over.
    void parameter_grid_keeps_the_dialog_in_its_window()
    {
        QWidget main_window;
        main_window.resize(1000, 700);
        main_window.show();
        // Long column names make the parameter choices wide.
        DataFrameBuilder builder;
        for (int c = 0; c < 3; ++c) {
            // Repeating the text four times gives column names of 140 characters, which would
            // stretch the boxes far beyond the window if their width followed the content.
            const int col = builder.add_column(QStringLiteral("customer lifetime value estimate %1 ").arg(c).repeated(4),
                                               DType::Int64);
            builder.append_int(col, c);
        }
        FormulaDialog dialog(&main_window, builder.build());
        dialog.show();
        QCoreApplication::processEvents();
        // Several rounds are needed to notice growth that adds up from one function to the next
        // and would not show after the first choice.
        for (int round = 0; round < 3; ++round) {
            for (const QString &name : {QStringLiteral("UPPER"), QStringLiteral("IF"),
                                        QStringLiteral("ROUND"), QStringLiteral("SUBSTITUTE")}) {
                choose_function(dialog, name);
                // Layout requests are delivered as events, so the size is only final after they
                // have been processed.
                QCoreApplication::processEvents();
                QVERIFY2(dialog.width() <= main_window.width() && dialog.height() <= main_window.height(),
                         qPrintable(QStringLiteral("%1: %2x%3").arg(name).arg(dialog.width()).arg(dialog.height())));
            }
        }
    }

    // The selected function of the catalogue stands out from the tree in the dark theme, also
    // while the focus is in the search or a parameter box.
    void dark_catalogue_selection_stands_out()
    {
        const QPalette saved = QApplication::palette();
        // The palette belongs to the whole application. The guard restores it even when a check
        // fails and returns early, so later tests do not run in dark colours.
        auto restore = qScopeGuard([&] { QApplication::setPalette(saved); });
        // The dark theme's colours of the views.
        QPalette dark = saved;
        dark.setColor(QPalette::Base, QColor(23, 23, 23));
        dark.setColor(QPalette::Active, QPalette::Highlight, QColor(49, 79, 120));
        dark.setColor(QPalette::Inactive, QPalette::Highlight, QColor(54, 54, 54));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        // Set before the dialog is built, so the dialog starts out with the dark colours.
        QApplication::setPalette(dark);
        FormulaDialog dialog(nullptr, _df);
        dialog.show();
        // With the focus in the search box the tree draws its selection in the Inactive colours,
        // which are the ones tested below.
        dialog.ui->searchLineEdit->setFocus();
        dialog.ui->searchLineEdit->setText("uppr");
        const QPalette tree = dialog.ui->functionsTreeWidget->palette();
        // WCAG's contrast of the row behind the selection and the rows around it.
        const auto luminance = [](const QColor &c) {
            // Turns an sRGB channel from 0 to 1 into linear light; the three channels are then
            // weighted by how bright they appear to the eye.
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        const double contrast = (luminance(tree.color(QPalette::Inactive, QPalette::Highlight)) + 0.05)
                                / (luminance(tree.color(QPalette::Inactive, QPalette::Base)) + 0.05);
        // The limit separates the two highlights: against the base colour, the blue of the active
        // state reaches about 2.15 and the grey of the inactive state only about 1.48.
        QVERIFY2(contrast >= 1.8, qPrintable(QString::number(contrast)));
        QCOMPARE(tree.color(QPalette::Inactive, QPalette::Highlight), tree.color(QPalette::Active, QPalette::Highlight));
    }

    // A search hit must leave the dialog in the same state as a click: function set, parameter
    // rows built, tree item current.
    void search_selects_like_a_click()
    {
        FormulaDialog dialog(nullptr, _df);
        // Too short to match: "up" against "upper" scores 2*2/7 = 0.57, below the 0.6 a hit needs.
        // "uppr" scores 2*4/9 = 0.89.
        dialog.ui->searchLineEdit->setText("up");
        QVERIFY(!dialog.current_zlv_function);
        dialog.ui->searchLineEdit->setText("uppr");
        QVERIFY(dialog.current_zlv_function);
        QCOMPARE(dialog.current_zlv_function->name, QStringLiteral("UPPER"));
        QVERIFY(!dialog.ui->addFunctionGroupBox->isHidden());
        QCOMPARE(dialog.arr_param_combo.size(), 1);
        QCOMPARE(dialog.ui->functionsTreeWidget->currentItem()->text(0), QStringLiteral("UPPER"));
    }

    // Scores and choices against Python's difflib over the real tree.
    void search_matches_difflib()
    {
        FormulaDialog dialog(nullptr, _df);
        QTreeWidget *tree = dialog.ui->functionsTreeWidget;
        QJsonArray items;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j) {
                const QTreeWidgetItem *item = tree->topLevelItem(i)->child(j);
                // Each entry keeps its category and position, so a result can be compared by
                // indexes. Name and description are lowered here because difflib tells upper from
                // lower case.
                items.append(QJsonArray{i, j, item->text(0).toLower(), item->text(1).toLower()});
            }
        }
        const QStringList keys = {"uppr", "round", "absolute", "capital letters", "xyzzy", "lenght", "trim",
                                  "todays date", "sqrt"};
        // The reference: a text scores as high as its best single word. A name above 0.99 wins at
        // once, though scores are still collected for the rest. If neither name nor description
        // reaches 0.6, the result is [-1, -1]. Otherwise names weigh 1.2 times as much, so a name
        // at 0.7 (0.84) beats a description at 0.8.
        const QString script = QStringLiteral(R"(
import difflib, json, sys
data = json.load(sys.stdin)
def score(key, text):
    best = 0.0
    for word in text.split():
        r = difflib.SequenceMatcher(None, word, key).ratio()
        if r > best:
            best = r
    return best
out = []
for key in data["keys"]:
    bn = bd = 0.0
    nm = dm = [-1, -1]
    result = None
    scores = []
    for i, j, name, desc in data["items"]:
        n = score(key, name); d = score(key, desc)
        scores.append([n, d])
        if result is None and n > bn:
            bn = n; nm = [i, j]
            if bn > 0.99:
                result = nm
        if result is None and d > bd:
            bd = d; dm = [i, j]
    if result is None:
        if bn < 0.6 and bd < 0.6:
            result = [-1, -1]
        else:
            result = nm if bn * 1.2 > bd else dm
    out.append({"result": result, "scores": scores})
json.dump(out, sys.stdout)
)");
        QProcess python;
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script});
        QVERIFY(python.waitForStarted());
        python.write(QJsonDocument(QJsonObject{{"keys", QJsonArray::fromStringList(keys)}, {"items", items}}).toJson());
        // json.load reads up to the end of its input, so the script would wait forever if the
        // channel stayed open.
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(60000));
        const QJsonArray expected = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
        // If the script fails, its output does not parse and the array is empty; this check stops
        // the test before the rows are used.
        QCOMPARE(expected.size(), keys.size());
        for (int k = 0; k < keys.size(); ++k) {
            const QJsonObject row = expected[k].toObject();
            const QJsonArray scores = row["scores"].toArray();
            for (int m = 0; m < items.size(); ++m) {
                const QJsonArray item = items[m].toArray();
                // QCOMPARE on doubles allows a tiny relative difference, so rounding in the last
                // digits does not count as a mismatch.
                QCOMPARE(TextUtil::fuzzy_search_multi_word(keys[k], item[2].toString()), scores[m].toArray()[0].toDouble());
                QCOMPARE(TextUtil::fuzzy_search_multi_word(keys[k], item[3].toString()), scores[m].toArray()[1].toDouble());
            }
            const auto [c, f] = dialog.find_closest_match_in_function_tree(keys[k]);
            QCOMPARE(QJsonArray({c, f}), row["result"].toArray());
        }
    }

    // The arrows move within 0 to 99. Input from which no step is possible stays as it is: 500 is
    // not pulled back to 99, and text is not replaced.
    void row_stepping_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("expected");
        QTest::newRow("previous at 0") << "0" << -1 << "0";
        QTest::newRow("previous") << "5" << -1 << "4";
        QTest::newRow("next") << "98" << 1 << "99";
        QTest::newRow("next at last row") << "99" << 1 << "99";
        QTest::newRow("next beyond data") << "500" << 1 << "500";
        QTest::newRow("next on text") << "abc" << 1 << "abc";
    }

    void row_stepping()
    {
        QFETCH(QString, start);
        QFETCH(int, step);
        QFETCH(QString, expected);
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->testFormulaUsingRowLineEdit->setText(start);
        (step < 0 ? dialog.ui->prevRowTestFormulaToolButton : dialog.ui->nextRowTestFormulaToolButton)->click();
        QCOMPARE(dialog.ui->testFormulaUsingRowLineEdit->text(), expected);
    }

    // The labels are beginnings only, as an error's wording follows its class name. For row 0 the
    // value is ABS(-3) = 3.
    void test_rows_show_failures_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("formula_label");
        QTest::newRow("row 0") << "0" << " = 3";
        QTest::newRow("text row") << "abc" << "ValueError: ";
        QTest::newRow("row 500") << "500" << "IndexError: ";
    }

    void test_rows_show_failures()
    {
        QFETCH(QString, row);
        QFETCH(QString, formula_label);
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->testFormulaCheckBox->click();
        QVERIFY(!dialog.ui->testFormulaFrame->isHidden());
        dialog.ui->formulaTextEdit->setPlainText("ABS(col[a\\]b])");
        dialog.ui->testFormulaUsingRowLineEdit->setText(row);
        // Both the formula and the row were changed above, so the label is read only once no
        // evaluation is left running.
        QTRY_VERIFY(dialog.instant_tests_running() == 0);
        QVERIFY2(dialog.ui->testFormulaResultLabel->text().startsWith(formula_label),
                 qPrintable(dialog.ui->testFormulaResultLabel->text()));

        choose_function(dialog, "ABS");
        dialog.ui->testFunctionCheckBox->click();
        // The argument names no column, yet a bad row still makes the test fail: the row itself is
        // checked, not just the cells it leads to.
        set_params(dialog, {"-3.5"});
        dialog.ui->testFunctionUsingRowLineEdit->setText(row);
        QTRY_VERIFY(dialog.instant_tests_running() == 0);
        const QString label = dialog.ui->testFunctionResultLabel->text();
        // The function test shows the call before the result, and it puts an error on a new line
        // after the equals sign.
        if (row == "0")
            QCOMPARE(label, QStringLiteral("ABS(-3.5) = 3.5"));
        else
            QVERIFY2(label.startsWith("ABS(-3.5) =\n " + formula_label), qPrintable(label));
    }

    // "a]b" holds row - 3, so row 5 holds 2, where the functions below fail or warn.
    void live_tests_evaluate_the_tested_row_alone_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("label");
        // The first line is indented by udf_code; the later ones bring eight and four blanks of
        // their own.
        const QString raises = QStringLiteral("if x == 2:\n        raise ValueError('bad row')\n    return x * 10");
        const QString warns = QStringLiteral("import warnings\n    if x == 2:\n        warnings.warn('odd row')\n"
                                             "    return x * 10");
        // Row 0 holds -3 and gives -30. Had the function run on the whole column, row 5 would have
        // raised its error here as well.
        QTest::newRow("raises elsewhere") << raises << "UDF_ROWS(col[a\\]b])" << "0" << " = -30";
        QTest::newRow("raises here") << raises << "UDF_ROWS(col[a\\]b])" << "5" << "ValueError";
        QTest::newRow("warns elsewhere") << warns << "UDF_ROWS(col[a\\]b])" << "0" << " = -30";
        // A warning on the tested row takes the place of the value, although the function goes on
        // to return one.
        QTest::newRow("warns here") << warns << "UDF_ROWS(col[a\\]b])" << "5" << "UserWarning";
        // Row -1 is the last one and holds 96, hence 960.
        QTest::newRow("last row") << raises << "UDF_ROWS(col[a\\]b])" << "-1" << " = 960";
        // A statistic still reads every row: the mean of -3..96 is 46.5.
        QTest::newRow("statistic") << raises << "col[a\\]b] - AVERAGE(col[a\\]b])" << "0" << " = -49.5";
        // Both kinds in one formula: -30 from the function on row 0 plus the mean of 46.5 over the
        // whole column gives 16.5.
        QTest::newRow("statistic and function") << raises << "UDF_ROWS(col[a\\]b]) + AVERAGE(col[a\\]b])"
                                                << "0" << " = 16.5";
        // A statistic of the function's values needs it on every row.
        QTest::newRow("statistic of function") << QStringLiteral("return x * 10") << "AVERAGE(UDF_ROWS(col[a\\]b]))"
                                               << "0" << " = 465";
        // The average needs the function on every row, so the error of row 5 surfaces even though
        // row 0 is tested.
        QTest::newRow("statistic of failing function") << raises << "AVERAGE(UDF_ROWS(col[a\\]b]))" << "0"
                                                       << "ValueError";
    }

    void live_tests_evaluate_the_tested_row_alone()
    {
        QFETCH(QString, body);
        QFETCH(QString, formula);
        QFETCH(QString, row);
        QFETCH(QString, label);
        DataPrepC::save_udf("udf_rows", udf_code("udf_rows", body));
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->testFormulaCheckBox->click();
        dialog.ui->testFormulaUsingRowLineEdit->setText(row);
        dialog.ui->formulaTextEdit->setPlainText(formula);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.instant_tests_running() == 0, 30000);
        const QString shown = dialog.ui->testFormulaResultLabel->text();
        QVERIFY2(shown.startsWith(label), qPrintable(shown));
    }

    // A slow evaluation must block neither typing nor the event loop, and its result must not
    // replace that of a newer one.
    void live_tests_keep_the_window_responsive_and_the_newest_result_wins()
    {
        // With a sleep of 20 seconds per call the evaluation is sure to be still running during
        // the checks that follow.
        DataPrepC::save_udf("udf_slow", udf_code("udf_slow", "import time\n    time.sleep(20)\n    return x"));
        FormulaDialog dialog(nullptr, _df);
        int ticks = 0;
        QTimer timer;
        timer.setInterval(10);
        // The counter only moves while the event loop runs, so it shows whether the window still
        // responds.
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start();
        dialog.ui->testFormulaCheckBox->click();
        dialog.ui->formulaTextEdit->setPlainText("UDF_SLOW(col[a\\]b])");
        // The keystroke came back while the evaluation runs, and the event loop goes on.
        QCOMPARE(dialog.instant_tests_running(), 1);
        const int at_start = ticks;
        QTRY_VERIFY(ticks >= at_start + 5);
        QVERIFY(dialog.instant_tests_running() > 0);
        // While the evaluation runs, the label holds a single blank and no old result.
        QCOMPARE(dialog.ui->testFormulaResultLabel->text(), QStringLiteral(" "));

        // A newer keystroke: its result stays, whatever the older evaluation answers after it.
        dialog.ui->formulaTextEdit->setPlainText("ABS(-2)");
        // Waits until no evaluation is left at all, the slow one included, so a late answer from
        // it would show in the label checked next.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.instant_tests_running() == 0, 30000);
        QCOMPARE(dialog.ui->testFormulaResultLabel->text(), QStringLiteral(" = 2"));
    }

    void repeating_parameter_grows_and_grid_is_rebuilt()
    {
        FormulaDialog dialog(nullptr, _df);
        choose_function(dialog, "CONCAT");
        const int rows = dialog.arr_param_combo.size();
        // A QPointer turns null once its object is deleted, which is how the end of the test sees
        // that the old box is gone.
        QPointer<QComboBox> first = dialog.arr_param_combo.last();
        // Giving the last box of a repeating parameter a value adds the next one; changing it
        // again further down must not.
        first->setCurrentText("name");
        QCOMPARE(dialog.arr_param_combo.size(), rows + 1);
        // Editing an earlier row adds none.
        first->setCurrentText("a]b");
        QCOMPARE(dialog.arr_param_combo.size(), rows + 1);
        choose_function(dialog, "ABS");
        QCOMPARE(dialog.arr_param_combo.size(), 1);
        // The old box need not vanish at once, so the check keeps the event loop going until it
        // has been deleted.
        QTRY_VERIFY(first.isNull());
        // Counts the boxes by object name among the group's children, which would also find old
        // ones that were merely hidden.
        QCOMPARE(dialog.ui->addFunctionGroupBox->findChildren<QComboBox *>(QRegularExpression("^param_combo_")).size(), 1);
    }

    void udf_run_time_limit_keeps_window_responsive()
    {
        FormulaDialog dialog(nullptr, _df);
        // Shortens the limit to 1.5 seconds, so that endless code is stopped quickly. It has to be
        // set before the run starts.
        dialog.udf_run_timeout_ms = 1500;
        dialog.ui->addUDFPushButton->click();
        QVERIFY(!dialog.ui->udfGroupBox->isHidden());
        dialog.udf_code_text_edit->setPlainText(udf_code("udf_spin", "while True: pass"));
        dialog.ui->testUDFLineEdit->setText("udf_spin(1)");
        dialog.ui->runUDFPushButton->click();
        // The click came back while the code still runs.
        QVERIFY(dialog.udf_run_in_progress());
        QCOMPARE(dialog.ui->udfTestResultLabel->text(), QStringLiteral("Running..."));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.udf_run_in_progress(), 30000);
        QVERIFY2(dialog.ui->udfTestResultLabel->text().contains("did not finish"),
                 qPrintable(dialog.ui->udfTestResultLabel->text()));
    }

    // Code that was run but not registered must not linger for a later dialog to call.
    void udf_run_but_not_registered_is_unknown_later()
    {
        {
            // The inner block destroys this dialog before the next one is built; udf_once(1)
            // returns 1 + 1 = 2 in it.
            FormulaDialog dialog(nullptr, _df);
            dialog.ui->addUDFPushButton->click();
            dialog.udf_code_text_edit->setPlainText(udf_code("udf_once"));
            dialog.ui->testUDFLineEdit->setText("udf_once(1)");
            dialog.ui->runUDFPushButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.udf_run_in_progress(), 30000);
            QCOMPARE(dialog.ui->udfTestResultLabel->text(), QStringLiteral("2"));
        }
        FormulaDialog later(nullptr, _df);
        later.ui->addUDFPushButton->click();
        // The second dialog's code defines a different function, so udf_once could only come from
        // the earlier run.
        later.udf_code_text_edit->setPlainText(udf_code("udf_other"));
        later.ui->testUDFLineEdit->setText("udf_once(1)");
        later.ui->runUDFPushButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!later.udf_run_in_progress(), 30000);
        QVERIFY2(later.ui->udfTestResultLabel->text().contains("NameError"),
                 qPrintable(later.ui->udfTestResultLabel->text()));
    }

    // In edit mode the function being edited may be replaced without a question, but any other
    // existing one may not.
    void udf_register_in_edit_mode_asks_before_replacing_another()
    {
        DataPrepC::save_udf("udf_aaa", udf_code("udf_aaa"));
        DataPrepC::save_udf("udf_bbb", udf_code("udf_bbb"));
        FormulaDialog dialog(nullptr, _df);
        choose_function(dialog, "UDF_AAA");
        QVERIFY(!dialog.ui->editUDFPushButton->isHidden());
        dialog.ui->editUDFPushButton->click();
        QVERIFY(dialog.edit_udf_mode);
        ModalScript script;
        // Only the notice that the function was saved should use up this answer. A question before
        // it would raise the count to 2.
        script.answer(ModalSeam::Answer{.button = QMessageBox::Yes});
        // Saving under its own name asks nothing.
        dialog.ui->registerUDFPushButton->click();
        // Registering runs the code before it saves, so the outcome is known only after the run
        // has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.udf_run_in_progress(), 30000);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().title, QStringLiteral("UDF Saved"));

        choose_function(dialog, "UDF_AAA");
        dialog.ui->editUDFPushButton->click();
        // The editor was opened for udf_aaa, but the code now defines udf_bbb, which exists and
        // would be overwritten.
        dialog.udf_code_text_edit->setPlainText(udf_code("udf_bbb", "return 0"));
        script.answer(ModalSeam::Answer{.button = QMessageBox::No});
        dialog.ui->registerUDFPushButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.udf_run_in_progress(), 30000);
        QCOMPARE(script.count(), 2);
        QCOMPARE(script.last().title, QStringLiteral("Overwrite UDF?"));
        // After No the stored code is still the one saved at the start, and the editor stays open
        // so the input is not lost.
        QCOMPARE(DataPrepC::get_udf_code("udf_bbb"), udf_code("udf_bbb"));
        QVERIFY(!dialog.ui->udfGroupBox->isHidden());
    }

    // Ignore while Register still runs the code: the function is not saved, whenever the run ends.
    void udf_ignored_while_registering_is_not_saved()
    {
        QTemporaryDir gate_dir;
        QVERIFY(gate_dir.isValid());
        const QString gate = gate_dir.filePath(QStringLiteral("go"));
        // Gets no answers, as no message box may appear. Declared before the dialog, it also
        // outlives it.
        ModalScript script;
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->addUDFPushButton->click();
        // The code waits for the test's word, so the run is still going when Ignore is pressed.
        dialog.udf_code_text_edit->setPlainText(
            QStringLiteral("import os, time\nwhile not os.path.exists('%1'):\n    time.sleep(0.01)\n\n").arg(gate)
            + udf_code("udf_late"));
        dialog.ui->registerUDFPushButton->click();
        QVERIFY(dialog.udf_run_in_progress());
        dialog.ui->ignoreUDFPushButton->click();
        QVERIFY(dialog.ui->udfGroupBox->isHidden());
        // Creating the file ends the loop in the running code, so the run finishes normally after
        // Ignore was pressed.
        QFile word(gate);
        QVERIFY(word.open(QIODevice::WriteOnly));
        word.close();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.udf_run_in_progress(), 30000);
        QCOMPARE(script.count(), 0);
        QVERIFY(DataPrepC::get_udf_code("udf_late").isEmpty());
        QVERIFY(dialog.ui->functionsTreeWidget->findItems("UDF_LATE", Qt::MatchExactly | Qt::MatchRecursive).isEmpty());
        // The button must be usable again once the run is over, or a further registration would be
        // impossible.
        QVERIFY(dialog.ui->registerUDFPushButton->isEnabled());
    }

    void udf_run_results_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("test");
        QTest::addColumn<QString>("label");
        const QString none = QStringLiteral("def udf_none(x):\n    pass\n");
        QTest::newRow("template") << FormulaDialog::UDF_TEMPLATE << "udf_my_sine(0)" << "0.0";
        // Only a completely empty test call brings up this notice. Blanks, as in the next row, are
        // run as code and reported as an error in it.
        QTest::newRow("no test call") << FormulaDialog::UDF_TEMPLATE << ""
                                      << "Error: Please enter the name of your udf and the parameters to test with. "
                                         "\nSuch as: udf_abc(123)";
        QTest::newRow("blank test call") << FormulaDialog::UDF_TEMPLATE << "   " << "Error in your test code: \n";
        QTest::newRow("returns nothing") << none << "udf_none(1)" << "None";
        QTest::newRow("fails in the call") << udf_code("udf_div", "return 1 / x") << "udf_div(0)"
                                           << "Error in your test code: \nZeroDivisionError";
    }

    void udf_run_results()
    {
        QFETCH(QString, code);
        QFETCH(QString, test);
        QFETCH(QString, label);
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->addUDFPushButton->click();
        dialog.udf_code_text_edit->setPlainText(code);
        dialog.ui->testUDFLineEdit->setText(test);
        dialog.ui->runUDFPushButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.udf_run_in_progress(), 30000);
        const QString shown = dialog.ui->udfTestResultLabel->text();
        // The failures' details follow their first words.
        const bool prefix = label.startsWith(QLatin1String("Error in your test code"));
        QVERIFY2(prefix ? shown.startsWith(label) : shown == label, qPrintable(shown));
        // A failing test call selects nothing.
        QVERIFY(!dialog.udf_code_text_edit->textCursor().hasSelection());
    }

    // The code's own statements fail: Run and Register show where, select that line, save nothing.
    void udf_code_failures_select_the_line_data()
    {
        QTest::addColumn<bool>("registering");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("err_class");
        QTest::addColumn<QString>("selected");
        // The failing statements lie on the first line here and on the third in the two texts
        // below. The second text has no line break at its end, so its last line has to be found
        // without one.
        const QString missing = QStringLiteral("import zlv_no_such_module\ndef udf_m(x):\n    return x\n");
        const QString last = QStringLiteral("def udf_l(x):\n    return x\nraise RuntimeError('at load')");
        const QString syntax = QStringLiteral("def udf_s(x):\n    y = 1\n    return x +\n# end\n");
        // Run and Register must report such failures alike, so each code is tried with both
        // buttons.
        for (const bool registering : {false, true}) {
            const char *how = registering ? "register" : "run";
            QTest::addRow("%s, missing module", how) << registering << missing << "ModuleNotFoundError"
                                                     << "import zlv_no_such_module";
            QTest::addRow("%s, last line", how) << registering << last << "RuntimeError"
                                                << "raise RuntimeError('at load')";
            QTest::addRow("%s, syntax", how) << registering << syntax << "SyntaxError" << "    return x +";
        }
    }

    void udf_code_failures_select_the_line()
    {
        QFETCH(bool, registering);
        QFETCH(QString, code);
        QFETCH(QString, err_class);
        QFETCH(QString, selected);
        ModalScript script;
        FormulaDialog dialog(nullptr, _df);
        dialog.ui->addUDFPushButton->click();
        dialog.udf_code_text_edit->setPlainText(code);
        // This call is never reached, because the code above it fails first.
        dialog.ui->testUDFLineEdit->setText("udf_m(1)");
        (registering ? dialog.ui->registerUDFPushButton : dialog.ui->runUDFPushButton)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.udf_run_in_progress(), 30000);
        const QString shown = dialog.ui->udfTestResultLabel->text();
        QVERIFY2(shown.startsWith(err_class), qPrintable(shown));
        QCOMPARE(dialog.udf_code_text_edit->textCursor().selectedText(), selected);
        QCOMPARE(script.count(), 0);
        // Holds for Register too: a function whose code does not load is not stored.
        QVERIFY(DataPrepC::get_udf_names().isEmpty());
        QVERIFY(!dialog.ui->udfGroupBox->isHidden());
    }

    void highlight_error_selection_data()
    {
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("selected");
        QTest::newRow("middle line") << "SyntaxError (line 2): x" << "second";
        QTest::newRow("last line") << "E (line 3)" << "third";
        // selectedText() separates lines with U+2029 instead of a newline, so the expected text
        // has to do the same.
        QTest::newRow("line 0") << "E (line 0)" << "first\u2029second\u2029third";
        QTest::newRow("negative line") << "E (line -2)" << "first\u2029second\u2029third";
        QTest::newRow("beyond the code") << "E (line 9)" << "first\u2029second\u2029third";
        QTest::newRow("no line") << "E: x)" << "";
        QTest::newRow("no bracket") << "E line 2" << "";
        QTest::newRow("no number") << "E (line two)" << "";
    }

    void highlight_error_selection()
    {
        QFETCH(QString, details);
        QFETCH(QString, selected);
        FormulaDialog dialog(nullptr, _df);
        const QString code = QStringLiteral("first\nsecond\nthird");
        dialog.udf_code_text_edit->setPlainText(code);
        // Called directly, so that details can be tried which real Python errors would hardly
        // produce, such as a negative line.
        dialog._highlight_error(code, details);
        QCOMPARE(dialog.ui->udfTestResultLabel->text(), details);
        QCOMPARE(dialog.udf_code_text_edit->textCursor().selectedText(), selected);
    }

    void udf_delete_refreshes_tree_and_buttons()
    {
        DataPrepC::save_udf("udf_gone", udf_code("udf_gone"));
        FormulaDialog dialog(nullptr, _df);
        choose_function(dialog, "UDF_GONE");
        ModalScript script;
        // Two boxes are expected in this order: the question whether to delete, then the notice
        // that it was done.
        script.answer(ModalSeam::Answer{.button = QMessageBox::Yes});
        script.answer(ModalSeam::Answer{.button = QMessageBox::Ok});
        dialog.ui->deleteUDFPushButton->click();
        QCOMPARE(script.count(), 2);
        QCOMPARE(script.last().text, QStringLiteral("UDF UDF_GONE() has been deleted"));
        QVERIFY(dialog.ui->functionsTreeWidget->findItems("UDF_GONE", Qt::MatchExactly | Qt::MatchRecursive).isEmpty());
        QVERIFY(dialog.ui->editUDFPushButton->isHidden());
        // click() works on a hidden button too, so this checks that editing has no target any more
        // and not merely that the button is out of sight.
        dialog.ui->editUDFPushButton->click();
        QVERIFY(dialog.ui->udfGroupBox->isHidden());
    }

    // A double click on the description opens the help of the chosen function, and does nothing
    // while none is chosen.
    void help_double_click_opens_the_function_help()
    {
        UrlCatcher catcher;
        FormulaDialog dialog(nullptr, _df);
        QTest::mouseDClick(dialog.ui->functionDescriptionLabel, Qt::LeftButton);
        QVERIFY(catcher.urls.isEmpty());
        choose_function(dialog, "UPPER");
        QTest::mouseDClick(dialog.ui->functionDescriptionLabel, Qt::LeftButton);
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls[0].toString(), dialog.current_zlv_function->help_url);
    }
};

// Creates the application object and runs the slots. The .moc include after it is needed because
// the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TstFormulaDialog)
#include "tst_formuladialog.moc"
