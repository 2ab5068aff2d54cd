// The column-operation dialogs of the worksheet commands, each built as its caller builds it and
// driven through its form's widgets; questions, pickers and boxes are answered through the modal
// seam.
#include "dialogs/filterdialog.h"
#include "dialogs/joindialog.h"
#include "dialogs/quickpivotdialog.h"
#include "dialogs/sortdialog.h"
#include "dialogs/uniquevaluepicker.h"

#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/datetime_value.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "../testsupport/url_catcher.h"

#include <QApplication>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTimeZone>
#include <QToolButton>
#include <QUrl>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

// Stands for the picker's row of missing values, as opposed to a text "Blank".
const QString MISSING = QStringLiteral("(missing)");

// The returned provider answers inside the call itself, so a picker built with it is already
// filled when its constructor returns. The column name and the row limit are ignored, and the
// whole list is handed over.
PickUniqueValueDialog::Provider provide(const QVariantList &values)
{
    return [values](const QString &, qsizetype, const std::function<void(QVariantList &)> &receiver) {
        // The receiver takes a non-const reference and the captured list is const inside the
        // lambda, so a fresh copy is passed. That also lets one provider serve more than one
        // request with the same values.
        QVariantList copy = values;
        receiver(copy);
    };
}

// Row 0 is included, so expected lists start with "Select All", or hold the single placeholder or
// failure row.
QStringList row_texts(const QListWidget *list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts << list->item(row)->text();
    return texts;
}

// A partly checked row counts as false here, and so does a row without a check box, because
// checkState() reports Unchecked for it.
QList<bool> row_checks(const QListWidget *list)
{
    QList<bool> checks;
    for (int row = 0; row < list->count(); ++row)
        checks << (list->item(row)->checkState() == Qt::Checked);
    return checks;
}

// A user's click on a row's check box: Qt toggles the box, then reports the click.
void click_row(QListWidget *list, int row)
{
    QListWidgetItem *item = list->item(row);
    // setCheckState() alone does not emit itemClicked, hence the explicit signal on the next line.
    // The box has to change first, since a slot on itemClicked reads the state after the toggle.
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    emit list->itemClicked(item);
}

// Answers the picker: waits for its values, ticks the rows named (MISSING for the missing row)
// and presses OK.
ModalSeam::Handler pick(const QStringList &ticked)
{
    // The names are captured by value because the handler runs later, when the dialog under test
    // opens its picker and the caller's list may be gone.
    return [ticked](const ModalSeam::Request &request) {
        auto *picker = qobject_cast<PickUniqueValueDialog *>(request.dialog);
        // The wait runs the event loop until the picker has its values, so providers that answer
        // late work too. A dialog that is no picker, or one whose values do not come in time, is
        // answered with Rejected.
        if (!picker || !QTest::qWaitFor([picker] { return picker->unique_values.has_value(); }))
            return ModalSeam::Answer::result(QDialog::Rejected);
        QListWidget *list = picker->ui->listWidget;
        // Row 0 is "Select All" and is skipped, so a name can match value rows alone.
        for (int row = 1; row < list->count(); ++row) {
            QListWidgetItem *item = list->item(row);
            // The role tells the missing row from a text. The missing row reads "Blank" and is
            // asked for with MISSING, while the text "Blank" is listed in quotes and is asked for
            // as "'Blank'".
            const bool missing = item->data(PickUniqueValueDialog::MissingRole).toBool();
            if (ticked.contains(missing ? MISSING : item->text()))
                item->setCheckState(Qt::Checked);
        }
        // A name that matches no row is passed over without an error here. It shows up later, as a
        // wrong clause in the calling test.
        return ModalSeam::Answer::result(QDialog::Accepted);
    };
}

// Builds a UTC date-time, so its expected text is the same digits whatever zone the test process
// runs in.
QVariant utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}

// Builds a frame with one Int64 column per name and a single row. The dialogs under test look at
// column names, so the values are mere filler.
DataFrame::Ptr frame(const QStringList &names)
{
    DataFrameBuilder builder;
    for (const QString &name : names)
        builder.add_column(name, DType::Int64);
    // Each column gets its own index as its value: {"x", "id"} gives the row 0, 1. The columns
    // have to be added before this loop, since it addresses them by position.
    for (int col = 0; col < names.size(); ++col)
        builder.append_int(col, col);
    return builder.build();
}

// Builds a worksheet whose history decides what the join dialog says about it. With steps = 1 it
// was loaded and not changed; with 2 or more it has changes. Without original_columns, original_df
// stays as the manager creates it.
std::shared_ptr<WorksheetManager> sheet(const QString &name, const QStringList &columns, int steps = 1,
                                        bool on_node = false, bool exported = false,
                                        const QStringList &original_columns = {})
{
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->tab_name = name;
    wsm->ws->df = frame(columns);
    if (!original_columns.isEmpty())
        wsm->ws->original_df = frame(original_columns);
    // The first step is the load and the later ones are sorts: steps = 3 gives LOAD, SORT, SORT.
    for (int i = 0; i < steps; ++i)
        wsm->ws->step_list.append(make_step(i == 0 ? StepType::LOAD : StepType::SORT));
    // Having a node at all is what marks the sheet as one on a Cloud Worker; the node itself is
    // left in its default state.
    if (on_node)
        wsm->node = std::make_shared<CloudNode>();
    if (exported)
        wsm->ws->export_data_step = make_step(StepType::SAVE);
    return wsm;
}

} // namespace

// Receives the pages the dialogs open in the web browser.
class TstColumnDialogs : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row as well as each plain test, so the
    // script starts with a count of 0 and no queued answers every time.
    void init() { _script = std::make_unique<ModalScript>(); }
    void cleanup() { _script.reset(); }

    // Qt Test pairs the slots by name: the one ending in _data fills the table, and the slot of
    // the same name without that ending runs once per row. Renaming one means renaming both.
    void picker_lists_values_data();
    void picker_lists_values();
    void picker_select_all_is_the_first_row();
    void picker_warns_at_the_limit_data();
    void picker_warns_at_the_limit();
    void picker_waits_for_late_values();
    void picker_failure_reads_whole();

    void filter_clauses_data();
    void filter_clauses();
    void filter_widget_states_data();
    void filter_widget_states();
    void filter_input_errors_keep_the_dialog_open();
    void filter_text_keys();
    void filter_cell_value_prefills();
    void filter_date_edit_starts_at_the_local_clock();

    void sort_rows_data();
    void sort_rows();

    void quick_pivot_preselects_data();
    void quick_pivot_preselects();

    void join_display_names_data();
    void join_display_names();
    void join_right_keys_and_notes_data();
    void join_right_keys_and_notes();
    void join_advanced_and_help();

private:
    // Stands in for the user at modal windows. Requests are counted in count(), the latest is kept
    // in last(), and answer() queues the reply for the next one. It has to exist before a dialog
    // that may ask something is built.
    std::unique_ptr<ModalScript> _script;
};

// --- unique value picker ---------------------------------------------------------------------------

void TstColumnDialogs::picker_lists_values_data()
{
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QStringList>("rows");
    // Sorted as text, "10" would come before "2"; the expected order 2, 9, 10 shows that the
    // values are compared as numbers.
    QTest::newRow("ints by value") << QVariantList{qint64(10), qint64(2), qint64(9)}
                                   << QStringList{"Select All", "2", "9", "10"};
    // A whole float keeps its ".0" so that it reads as a float, and 1e20 turns to exponent form.
    // The order is by value, with -0.125 first and 1e+20 last.
    QTest::newRow("floats, shortest form") << QVariantList{2.5, 1e20, 3.0, -0.125}
                                           << QStringList{"Select All", "-0.125", "2.5", "3.0", "1e+20"};
    // 250 ms is written as six digits, ".250000", and a value on the full second has no fraction
    // at all. The earlier of two times within the same second comes first.
    QTest::newRow("date-times, fraction only where there is one")
        << QVariantList{utc(2023, 1, 31, 14, 5, 0, 250), utc(2023, 1, 31, 14, 5, 0), utc(2022, 12, 1, 0, 0, 0)}
        << QStringList{"Select All", "2022-12-01 00:00:00", "2023-01-31 14:05:00", "2023-01-31 14:05:00.250000"};
    // 2023-01-31 14:05:00 UTC is 1675173900 s after 1970.
    QTest::newRow("date-times to the microsecond")
        << QVariantList{QVariant::fromValue(DateTimeValue{1675173900123457}), QVariant::fromValue(DateTimeValue{-1}),
                        QVariant::fromValue(DateTimeValue{1675173900123456})}
        << QStringList{"Select All", "1969-12-31 23:59:59.999999", "2023-01-31 14:05:00.123456",
                       "2023-01-31 14:05:00.123457"};
    // An empty variant and a NaN are both missing, and each gets its own "Blank" row ahead of the
    // texts. The texts follow by character code, where "B" (66) stands before "a" (97).
    QTest::newRow("missing values under Select All")
        << QVariantList{QStringLiteral("b"), QVariant(), QStringLiteral("a"), std::nan(""), QStringLiteral("B")}
        << QStringList{"Select All", "Blank", "Blank", "B", "a", "b"};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so comparing or printing through
    // double would merge it with its neighbour. The largest quint64 does not fit a qint64 and has
    // to sort last, not as -1.
    QTest::newRow("big whole numbers exactly")
        << QVariantList{quint64(18446744073709551615ULL), qint64(-1), qint64(9007199254740993LL),
                        qint64(9007199254740992LL)}
        << QStringList{"Select All", "-1", "9007199254740992", "9007199254740993", "18446744073709551615"};
    QTest::newRow("booleans") << QVariantList{true, false} << QStringList{"Select All", "False", "True"};
    // Even an empty result gets its "Select All" row, which sets it apart from a list that is
    // still loading.
    QTest::newRow("nothing") << QVariantList{} << QStringList{"Select All"};
}

void TstColumnDialogs::picker_lists_values()
{
    QFETCH(QVariantList, values);
    QFETCH(QStringList, rows);
    // -1 is no possible limit, so a provider that is never called fails the comparison below.
    qsizetype asked_rows = -1;
    QString asked_column;
    // The lambda may capture locals by reference because the picker asks for its values while it
    // is being constructed. The checks right after the constructor depend on that too.
    PickUniqueValueDialog picker(
        nullptr,
        [&](const QString &column, qsizetype rows_to_return, const std::function<void(QVariantList &)> &receiver) {
            asked_column = column;
            asked_rows = rows_to_return;
            QVariantList copy = values;
            receiver(copy);
        },
        QStringLiteral("col"));
    QCOMPARE(asked_column, QStringLiteral("col"));
    QCOMPARE(asked_rows, qsizetype(AppDef::MAX_UNIQUE_VALUES_TO_GET));
    // The title counts the values received, not the list rows: five values make "col (5 unique
    // values)" above six rows.
    QCOMPARE(picker.windowTitle(), QStringLiteral("col (%1 unique values)").arg(values.size()));
    QCOMPARE(row_texts(picker.ui->listWidget), rows);
    for (int row = 0; row < picker.ui->listWidget->count(); ++row) {
        QCOMPARE(picker.ui->listWidget->item(row)->checkState(), Qt::Unchecked);
        // The flags are compared whole, so an extra one, such as editable or draggable, fails as
        // well as a lacking one.
        QCOMPARE(picker.ui->listWidget->item(row)->flags(),
                 Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    QVERIFY(picker.selected_values().isEmpty());
    // None of these short lists may raise the warning about too many values.
    QCOMPARE(_script->count(), 0);
}

void TstColumnDialogs::picker_failure_reads_whole()
{
    // A long reason wraps inside the list, which needs no scrolling sideways to read it, and it
    // is no row to tick.
    const QString reason = QStringLiteral("The Cloud Worker could not be reached: Connection refused while reading "
                                          "the unique values of the column");
    // The provider reports a failure through receiver.fail() in place of passing values, which has
    // to leave the picker with a readable reason and not with its loading text.
    PickUniqueValueDialog picker(
        nullptr, [&reason](const QString &, qsizetype, const UniqueValueReceiver &receiver) { receiver.fail(reason); },
        QStringLiteral("customer name"));
    picker.show();
    // Widths mean something only once the window is laid out on screen, so the picker is really
    // shown here, unlike in the other picker tests.
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QListWidget *list = picker.ui->listWidget;
    // After a failure there is not even a "Select All" row, as there is nothing to select.
    QCOMPARE(list->count(), 1);
    QListWidgetItem *item = list->item(0);
    QCOMPARE(item->text(), QStringLiteral("The values could not be listed: ") + reason);
    // Lets pending layout work finish first; without it the row could be measured at a width from
    // before the wrap.
    QApplication::processEvents();
    QVERIFY2(list->visualItemRect(item).width() <= list->viewport()->width(),
             qPrintable(QStringLiteral("%1 > %2").arg(list->visualItemRect(item).width()).arg(list->viewport()->width())));
    QVERIFY(!list->horizontalScrollBar()->isVisible());
    QVERIFY(!(item->flags() & (Qt::ItemIsUserCheckable | Qt::ItemIsSelectable)));
    // An invalid value for this role means that no check box is drawn. checkState() would answer
    // Unchecked in both cases and hide the difference.
    QVERIFY(!item->data(Qt::CheckStateRole).isValid());
}

void TstColumnDialogs::picker_select_all_is_the_first_row()
{
    // A value that reads "Select All" and a text "Blank" are ordinary rows; the text is shown
    // quoted, apart from the missing values' row.
    PickUniqueValueDialog picker(
        nullptr, provide({QStringLiteral("x"), QStringLiteral("Select All"), QVariant(), QStringLiteral("Blank")}),
        QStringLiteral("col"));
    QListWidget *list = picker.ui->listWidget;
    // Row 0 is the control, row 1 the missing value, row 2 the text "Blank", row 3 the column's
    // own value "Select All" and row 4 "x". The row numbers used below refer to this order.
    QCOMPARE(row_texts(list), (QStringList{"Select All", "Blank", "'Blank'", "Select All", "x"}));
    // Row 3 carries the same text as the control. If the picker knew its control by text instead
    // of by position, this click would tick the whole list.
    click_row(list, 3);
    QCOMPARE(row_checks(list), (QList<bool>{false, false, false, true, false}));
    QCOMPARE(picker.selected_values(), QVariantList{QStringLiteral("Select All")});

    click_row(list, 0);
    QCOMPARE(row_checks(list), (QList<bool>{true, true, true, true, true}));
    // Unticking one value leaves "Select All" ticked.
    click_row(list, 4);
    QCOMPARE(row_checks(list), (QList<bool>{true, true, true, true, false}));
    // The missing value comes back as missing and the text "Blank" as that text, in row order.
    const QVariantList picked = picker.selected_values();
    // Four boxes are ticked but three values come back, since row 0 stands for no value of its
    // own.
    QCOMPARE(picked.size(), 3);
    QVERIFY(!picked[0].isValid());
    QCOMPARE(picked[1], QVariant(QStringLiteral("Blank")));
    QCOMPARE(picked[2], QVariant(QStringLiteral("Select All")));
    // The texts keep the form shown in the list, so the quoted 'Blank' stays distinct from the
    // missing value's Blank even without the values.
    QCOMPARE(picker.selected_texts(), (QStringList{"Blank", "'Blank'", "Select All"}));
    // Row 0 is ticked at this point, so the click unticks it, and all rows follow its new state,
    // including row 4, which was unticked already.
    click_row(list, 0);
    QCOMPARE(row_checks(list), (QList<bool>{false, false, false, false, false}));
}

void TstColumnDialogs::picker_warns_at_the_limit_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("warned");
    // The warning starts when the count reaches the limit, not when it passes it: a provider asked
    // for that many rows returns no more, so a full list may have been cut.
    QTest::newRow("one below the limit") << AppDef::MAX_UNIQUE_VALUES_TO_GET - 1 << false;
    QTest::newRow("at the limit") << AppDef::MAX_UNIQUE_VALUES_TO_GET << true;
}

void TstColumnDialogs::picker_warns_at_the_limit()
{
    QFETCH(int, count);
    QFETCH(bool, warned);
    QVariantList values;
    // The values run down from count to 1, so the first value row reading "1" shows that a list of
    // full size is sorted as well.
    for (int i = 0; i < count; ++i)
        values << qint64(count - i);
    PickUniqueValueDialog picker(nullptr, provide(values), QStringLiteral("id"));
    // One more than the values, for "Select All"; reaching the limit drops none of the values
    // received.
    QCOMPARE(picker.ui->listWidget->count(), count + 1);
    QCOMPARE(picker.ui->listWidget->item(1)->text(), QStringLiteral("1"));
    QCOMPARE(_script->count(), warned ? 1 : 0);
    if (warned) {
        QCOMPARE(_script->last().title, QStringLiteral("Error"));
        // The number in the message is written out here while the row count comes from the
        // constant, so a change of the limit has to be carried into this text.
        QCOMPARE(_script->last().text, QStringLiteral("An error occurred:\n\nid column has many unique values.\n"
                                                      "Only displaying first 50000."));
    }
}

void TstColumnDialogs::picker_waits_for_late_values()
{
    // Holds the receiver past the provider's return, which leaves the picker in its loading state
    // until the test delivers the values itself.
    std::function<void(QVariantList &)> pending;
    // The picker lives on the heap so that the test can destroy it while the receiver is still
    // held.
    auto picker = std::make_unique<PickUniqueValueDialog>(
        nullptr,
        [&pending](const QString &, qsizetype, const std::function<void(QVariantList &)> &receiver) {
            pending = receiver;
        },
        QString());
    // The provider gets an empty column name here, and the title shows it as "None".
    QCOMPARE(picker->windowTitle(), QStringLiteral("Loading unique values for None.."));
    QCOMPARE(row_texts(picker->ui->listWidget), QStringList{"Calculating unique values"});
    // The placeholder has no check box at all, so it cannot be taken for an unticked value.
    QCOMPARE(picker->ui->listWidget->item(0)->data(Qt::CheckStateRole), QVariant());
    // Clicking the placeholder row ticks nothing; OK now gives nothing.
    emit picker->ui->listWidget->itemClicked(picker->ui->listWidget->item(0));
    QVERIFY(picker->selected_values().isEmpty());
    QVariantList values{qint64(2)};
    pending(values);
    QCOMPARE(row_texts(picker->ui->listWidget), (QStringList{"Select All", "2"}));
    QCOMPARE(picker->windowTitle(), QStringLiteral("None (1 unique values)"));
    // Values that arrive after the picker closed are dropped.
    picker.reset();
    // There is nothing left to compare. The point is that the receiver can be called without
    // reaching into the destroyed picker.
    pending(values);
}

// --- filter dialog ---------------------------------------------------------------------------------

void TstColumnDialogs::filter_clauses_data()
{
    // "before" is the expression box's text when Add is pressed and "after" its text afterwards.
    // "typed" goes into the value field, while "values" is what the picker lists and "picked" the
    // rows ticked in it; no row of the table uses both ways.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QStringList>("picked");
    QTest::addColumn<QString>("after");
    const QVariantList none;
    const QStringList no_pick;
    QTest::newRow("empty box") << "" << "Age" << "int64" << ">  Greater Than" << "30" << none << no_pick
                               << "col[Age] > 30";
    // Text that does not end in a joining word gets " and" and a line break before the new clause.
    QTest::newRow("joined with and") << "col[Age] > 30" << "City" << "object" << "Starts With" << "Lon" << none
                                     << no_pick << "col[Age] > 30 and\ncol[City].startswith('Lon')";
    // A trailing "or" already joins, so a single space goes in and no second word. "Is Blank"
    // takes no value and becomes "== BLANK".
    QTest::newRow("box ending with or") << "col[A] == 1 or" << "B" << "float64" << "Is Blank" << "" << none
                                        << no_pick << "col[A] == 1 or col[B] == BLANK";
    // Blanks and line breaks are skipped when looking for the last word, yet they stay in the
    // text: "and", two blanks, two line breaks, then the one added space and the clause.
    QTest::newRow("and then blanks and line breaks") << "col[A] == 1 and  \n\n" << "B" << "int64" << "== Equals"
                                                     << "2" << none << no_pick << "col[A] == 1 and  \n\n col[B] == 2";
    // The joining words count in lower case alone. "OR" is treated like other text, so " and" is
    // added after it.
    QTest::newRow("OR is no joining word") << "col[A] == 1 OR" << "B" << "int64" << "== Equals" << "2" << none
                                           << no_pick << "col[A] == 1 OR and\ncol[B] == 2";
    // A lone "and" has nothing in front of it to join, so it is handled as ordinary text and gets
    // an "and" of its own.
    QTest::newRow("and alone at the start") << "and" << "B" << "int64" << "== Equals" << "2" << none << no_pick
                                            << "and and\ncol[B] == 2";
    QTest::newRow("boolean") << "" << "Flag" << "bool" << "Is True" << "" << none << no_pick << "col[Flag] == True";
    QTest::newRow("greater or equal") << "" << "N" << "int64" << ">= Greater Than and Equal" << "5" << none
                                      << no_pick << "col[N] >= 5";
    QTest::newRow("less or equal") << "" << "N" << "int64" << "<= Less Than and Equal" << "5" << none << no_pick
                                   << "col[N] <= 5";
    // The number goes into the clause as typed: "1e3" is not rewritten as 1000.
    QTest::newRow("number typed as it is") << "" << "N" << "float64" << "!= Does Not Equal" << "1e3" << none
                                           << no_pick << "col[N] != 1e3";
    // The ticked values come out in the list's sorted order: b, a, c are listed as a, b, c, and
    // ticking a and b gives ['a', 'b']. "Is in List" turns into == with a bracketed list, "Is not
    // in List" into !=.
    QTest::newRow("text list picked") << "" << "T" << "object" << "Is in List" << ""
                                      << QVariantList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}
                                      << QStringList{"a", "b"} << "col[T] == ['a', 'b']";
    QTest::newRow("number list picked") << "" << "N" << "int64" << "Is not in List" << ""
                                        << QVariantList{qint64(2), qint64(1), qint64(3)} << QStringList{"1", "2"}
                                        << "col[N] != [1, 2]";
    QTest::newRow("date edit") << "" << "D" << "datetime64[ns]" << ">= Greater Than and Equal"
                               << "2024-01-31 13:45:00" << none << no_pick << "col[D] >= '2024-01-31 13:45:00'";
    // A single pick gives a plain value without brackets. Its digits are those of the UTC value,
    // not shifted into the zone of the test process.
    QTest::newRow("one date picked") << "" << "D" << "datetime64[ns]" << "== Equals" << ""
                                     << QVariantList{utc(2023, 1, 31, 14, 5, 0), utc(2024, 1, 1, 0, 0, 0)}
                                     << QStringList{"2023-01-31 14:05:00"} << "col[D] == '2023-01-31 14:05:00'";
    // Inside col[...] a "]" is escaped as "\]", and inside a quoted value an apostrophe as "\'".
    // Without that the name or the value would end early when the clause is read.
    QTest::newRow("quotes in the name and the value typed")
        << "" << "a]b" << "object" << "== Equals" << "O'Brien" << none << no_pick << "col[a\\]b] == 'O\\'Brien'";
    // With two picks even "== Equals" writes a list. The missing value becomes the bare word BLANK
    // and stands first, because its row comes before the texts.
    QTest::newRow("missing and a quoted value picked")
        << "" << "a]b" << "object" << "== Equals" << ""
        << QVariantList{QStringLiteral("Blank"), QVariant(), QStringLiteral("O'Brien")}
        << QStringList{MISSING, "O'Brien"} << "col[a\\]b] == [BLANK, 'O\\'Brien']";
    QTest::newRow("only the missing value picked") << "" << "T" << "object" << "== Equals" << ""
                                                   << QVariantList{QStringLiteral("Blank"), QVariant()}
                                                   << QStringList{MISSING} << "col[T] == BLANK";
    // Counterpart of the row above: the same list with the other row ticked. The quotes in the
    // clause are what separates the text from the missing value.
    QTest::newRow("the text Blank picked") << "" << "T" << "object" << "== Equals" << ""
                                           << QVariantList{QStringLiteral("Blank"), QVariant()}
                                           << QStringList{"'Blank'"} << "col[T] == 'Blank'";
    // The value is a, backslash, apostrophe, b. The backslash is doubled and the apostrophe gets
    // one of its own, which makes three backslashes in the clause. Escaping the apostrophe first
    // and the backslashes afterwards would double the added one too.
    QTest::newRow("backslash picked") << "" << "T" << "object" << "Contains" << ""
                                      << QVariantList{QStringLiteral("a\\'b")} << QStringList{"a\\'b"}
                                      << "col[T].contains('a\\\\\\'b')";
    // The choice has to be recognised by its index, since the text of this column equals that of
    // the entry for no choice.
    QTest::newRow("column named like the placeholder")
        << "" << "Select column" << "object" << "Ends With" << "x" << none << no_pick
        << "col[Select column].endswith('x')";
}

void TstColumnDialogs::filter_clauses()
{
    QFETCH(QString, before);
    QFETCH(QString, column);
    QFETCH(QString, dtype);
    QFETCH(QString, condition);
    QFETCH(QString, typed);
    QFETCH(QVariantList, values);
    QFETCH(QStringList, picked);
    QFETCH(QString, after);
    // Names and types are parallel lists. "other" stands in front, so the tested column has combo
    // index 2, after the placeholder at 0.
    FilterDialog dialog(nullptr, provide(values), {}, std::nullopt, {QStringLiteral("other"), column},
                        {QStringLiteral("int64"), dtype});
    dialog.ui->filterTextEdit->setPlainText(before);
    dialog.ui->columnNameComboBox->setCurrentIndex(2);
    QCOMPARE(dialog.selected_column, column);
    // Choosing one of the two list conditions opens the picker by itself, while the other
    // conditions need a click on the pick button.
    const bool list_condition = condition.startsWith(QLatin1String("Is in")) || condition.startsWith(QLatin1String("Is not in"));
    // The answer has to be queued before the condition is set, because for a list condition the
    // picker opens and closes within setCurrentText().
    if (!picked.isEmpty())
        _script->answer(pick(picked));
    dialog.ui->filterConditionComboBox->setCurrentText(condition);
    // setCurrentText() does nothing when no entry matches, so this catches a condition label
    // misspelt in the table, such as "> Greater Than" with one blank.
    QCOMPARE(dialog.ui->filterConditionComboBox->currentText(), condition);
    if (!picked.isEmpty() && !list_condition)
        dialog.ui->pickValueToolButton->click();
    // One request at most: a list condition that opened the picker and a button that opened it
    // again would count 2.
    QCOMPARE(_script->count(), picked.isEmpty() ? 0 : 1);
    if (!typed.isEmpty()) {
        if (dtype.startsWith(QLatin1String("date")))
            dialog.ui->filterValueDateTimeEdit->setDateTime(
                QDateTime::fromString(typed, QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        else
            dialog.ui->filterValueLineEdit->setText(typed);
    }
    dialog.ui->addPushButton->click();
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), after);
    QCOMPARE(_script->count(), picked.isEmpty() ? 0 : 1);
    // Add empties the value field, so the next clause does not start with the old value.
    QVERIFY(dialog.ui->filterValueLineEdit->text().isEmpty());
}

void TstColumnDialogs::filter_widget_states_data()
{
    // An empty dtype stands for no column chosen. The three flags tell whether the line edit, the
    // date edit and the pick button are shown.
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<int>("conditions");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("line_shown");
    QTest::addColumn<bool>("date_shown");
    QTest::addColumn<bool>("pick_shown");
    // With no column chosen there are no conditions, yet the pick button stays, and pressing it
    // tells the user to choose a column first.
    QTest::newRow("placeholder") << "" << 0 << "" << true << false << true;
    QTest::newRow("boolean") << "bool" << 4 << "Is True" << false << false << false;
    QTest::newRow("date and time") << "datetime64[ns]" << 10 << "== Equals" << false << true << true;
    QTest::newRow("text") << "object" << 9 << "== Equals" << true << false << true;
    QTest::newRow("number") << "float32" << 10 << "== Equals" << true << false << true;
}

void TstColumnDialogs::filter_widget_states()
{
    QFETCH(QString, dtype);
    QFETCH(int, conditions);
    QFETCH(QString, current);
    QFETCH(bool, line_shown);
    QFETCH(bool, date_shown);
    QFETCH(bool, pick_shown);
    // Column c has the type under test and d is a text column to switch away from. In the
    // placeholder case c is never chosen, so its int64 has no effect.
    FilterDialog dialog(nullptr, {}, {}, std::nullopt, {QStringLiteral("c"), QStringLiteral("d")},
                        {dtype.isEmpty() ? QStringLiteral("int64") : dtype, QStringLiteral("object")});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Filter Data"));
    // From another column, so the change to this one resets the row.
    dialog.ui->columnNameComboBox->setCurrentIndex(2);
    dialog.ui->filterValueLineEdit->setText(QStringLiteral("left over"));
    dialog.ui->columnNameComboBox->setCurrentIndex(dtype.isEmpty() ? 0 : 1);
    const Ui::Form_filter &ui = *dialog.ui;
    QCOMPARE(ui.filterConditionComboBox->count(), conditions);
    QCOMPARE(ui.filterConditionComboBox->currentText(), current);
    // isHidden() is asked because the dialog is never shown in this test, and isVisible() would be
    // false for all its widgets.
    QCOMPARE(!ui.filterValueLineEdit->isHidden(), line_shown);
    QCOMPARE(!ui.filterValueDateTimeEdit->isHidden(), date_shown);
    QCOMPARE(!ui.pickValueToolButton->isHidden(), pick_shown);
    QVERIFY(ui.filterValueLineEdit->text().isEmpty());
    // The button is off for booleans, which have no value to pick, and stays on for the
    // placeholder.
    QCOMPARE(ui.pickValueToolButton->isEnabled(), dtype != QLatin1String("bool"));
    // A value-free condition needs no value and offers none.
    if (conditions) {
        ui.filterConditionComboBox->setCurrentText(QStringLiteral("Is Not Blank"));
        QVERIFY(!ui.filterValueLineEdit->isEnabled());
        QVERIFY(!ui.pickValueToolButton->isEnabled());
        ui.addPushButton->click();
        QCOMPARE(ui.filterTextEdit->toPlainText(), QStringLiteral("col[c] != BLANK"));
    }
    QCOMPARE(_script->count(), 0);
}

// The expression box takes a whole filter from the keyboard: Tab leaves it, Ctrl+Enter accepts
// from inside it, and Enter there still starts a new line.
void TstColumnDialogs::filter_text_keys()
{
    FilterDialog dialog(nullptr, {}, {}, std::nullopt, {QStringLiteral("c")}, {QStringLiteral("int64")});
    dialog.show();
    // Key events move the focus as expected only in an active window, so the test waits for that
    // and not merely for the window to appear.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QTextEdit *box = dialog.ui->filterTextEdit;
    box->setFocus();
    QTest::keyClicks(box, QStringLiteral("col[c] > 1"));
    QTest::keyClick(box, Qt::Key_Tab);
    QCOMPARE(box->toPlainText(), QStringLiteral("col[c] > 1"));
    // Tab has to move on to the tip button and leave no tab character in the text; both are
    // checked.
    QCOMPARE(QApplication::focusWidget(), dialog.ui->tipPushButton);
    QTest::keyClick(dialog.ui->tipPushButton, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), box);
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClicks(box, QStringLiteral("or col[c] < 0"));
    QCOMPARE(box->toPlainText(), QStringLiteral("col[c] > 1\nor col[c] < 0"));
    QVERIFY(dialog.isVisible());
    // Accepting here also runs the two-line expression through the filter's check; a text it could
    // not read would have kept the dialog open with a message.
    QTest::keyClick(box, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(_script->count(), 0);
}

void TstColumnDialogs::filter_input_errors_keep_the_dialog_open()
{
    bool asked = false;
    // This provider only notes that it was called and never answers, so a picker opened too early
    // would be noticed.
    FilterDialog dialog(
        nullptr, [&asked](const QString &, qsizetype, const std::function<void(QVariantList &)> &) { asked = true; },
        {}, std::nullopt, {QStringLiteral("name"), QStringLiteral("age")},
        {QStringLiteral("object"), QStringLiteral("int64")});
    dialog.show();
    const Ui::Form_filter &ui = *dialog.ui;
    QPushButton *ok = ui.buttonBox->button(QDialogButtonBox::Ok);

    ui.pickValueToolButton->click();
    // The column check comes before the request for values, so the provider is not called without
    // a column.
    QVERIFY(!asked);
    QCOMPARE(_script->last().text, QStringLiteral("Please select a column to pick values."));
    ui.addPushButton->click();
    QCOMPARE(_script->last().text, QStringLiteral("Please select a column to filter."));
    // With an empty box, OK builds the clause from the top row just as Add does, and so ends in
    // the same message.
    ok->click();
    QCOMPARE(_script->count(), 3);
    QCOMPARE(_script->last().text, QStringLiteral("Please select a column to filter."));
    QVERIFY(dialog.isVisible());

    // A chosen column with no value: the message, the dialog stays and the box stays empty.
    ui.columnNameComboBox->setCurrentIndex(1);
    // A column is chosen now, so the first check passes and the missing value is the next thing
    // reported.
    ok->click();
    QCOMPARE(_script->last().text,
             QStringLiteral("Please enter values to filter on,\nor select them using the ... button."));
    QVERIFY(dialog.isVisible());
    QVERIFY(ui.filterTextEdit->toPlainText().isEmpty());

    // A text that cannot be read stays to be corrected.
    ui.filterTextEdit->setPlainText(QStringLiteral("col[age] >> 3"));
    ok->click();
    QVERIFY(_script->last().text.startsWith(QLatin1String("SyntaxError")));
    QVERIFY(dialog.isVisible());
    QCOMPARE(ui.filterTextEdit->toPlainText(), QStringLiteral("col[age] >> 3"));
    // "AND" as other query languages write it: the message names the word to use.
    ui.filterTextEdit->setPlainText(QStringLiteral("col[age] > 3 AND col[age] < 9"));
    ok->click();
    QVERIFY2(_script->last().text.contains(QLatin1String("Unexpected \"AND\": the word is \"and\", in lower case")),
             qPrintable(_script->last().text));
    QVERIFY(dialog.isVisible());

    // With an empty box, a complete top row becomes the filter; with text in it, the row is ignored.
    ui.filterTextEdit->clear();
    ui.filterValueLineEdit->setText(QStringLiteral("Ann"));
    // The condition was not touched after the column was chosen, so the default "== Equals" is
    // used, which gives col[name] == 'Ann'.
    ok->click();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(ui.filterTextEdit->toPlainText(), QStringLiteral("col[name] == 'Ann'"));
    // Showing the same dialog again keeps its widgets' contents, so the box still holds the clause
    // for Ann when Bo is typed.
    dialog.show();
    ui.filterValueLineEdit->setText(QStringLiteral("Bo"));
    ok->click();
    QCOMPARE(ui.filterTextEdit->toPlainText(), QStringLiteral("col[name] == 'Ann'"));
    // Three messages without a column, one without a value and two for unreadable texts make 6;
    // the two accepted runs added none.
    QCOMPARE(_script->count(), 6);

    // The tip.
    ui.tipPushButton->click();
    QCOMPARE(_script->last().text, FilterDialog::FILTER_TIPS);
    QCOMPARE(_script->last().icon, QMessageBox::Information);
}

void TstColumnDialogs::filter_cell_value_prefills()
{
    struct Case
    {
        const char *column;
        // Two levels of absence: std::nullopt means that no cell was given, while an optional
        // holding an invalid QVariant is a cell whose value is missing.
        std::optional<QVariant> cell;
        const char *shown;
        const char *clause;
    };
    // The text "BLANK" and a missing value look the same in the field but give different clauses,
    // so the clause cannot be built from the visible text alone. Likewise the float cell shows
    // "2.0" and is written as 2.
    const Case cases[] = {
        {"name", QVariant(QStringLiteral("BLANK")), "BLANK", "col[name] == 'BLANK'"},
        {"name", QVariant(), "BLANK", "col[name] == BLANK"},
        {"name", QVariant(QStringLiteral("it's")), "it's", "col[name] == 'it\\'s'"},
        {"age", QVariant(qint64(42)), "42", "col[age] == 42"},
        {"score", QVariant(2.0), "2.0", "col[score] == 2"},
        {"when", utc(2024, 5, 6, 7, 8, 9), "2024-05-06 07:08:09", "col[when] == '2024-05-06 07:08:09'"},
        {"when", QVariant(), "BLANK", "col[when] == BLANK"},
    };
    for (const Case &c : cases) {
        FilterDialog dialog(nullptr, {}, QString::fromLatin1(c.column), c.cell,
                            {QStringLiteral("name"), QStringLiteral("age"), QStringLiteral("score"), QStringLiteral("when")},
                            {QStringLiteral("object"), QStringLiteral("int64"), QStringLiteral("float64"),
                             QStringLiteral("datetime64[ns]")});
        // The line edit holds the cell's text for the date column as well, although a date column
        // normally shows the date edit.
        QCOMPARE(dialog.ui->filterValueLineEdit->text(), QString::fromUtf8(c.shown));
        // accept() is called directly with an empty box, so the prefilled top row is turned into
        // the clause on the way out.
        dialog.accept();
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString::fromUtf8(c.clause));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    // No cell and no column: the placeholder, no conditions, an empty value and no date edit.
    FilterDialog dialog(nullptr, {}, {}, std::nullopt, {QStringLiteral("a")}, {QStringLiteral("object")});
    QCOMPARE(dialog.ui->columnNameComboBox->currentIndex(), 0);
    QCOMPARE(dialog.ui->filterConditionComboBox->count(), 0);
    QVERIFY(dialog.ui->filterValueLineEdit->text().isEmpty());
    QVERIFY(dialog.ui->filterValueDateTimeEdit->isHidden());
}

void TstColumnDialogs::filter_date_edit_starts_at_the_local_clock()
{
    // main() runs the tests in a time zone away from UTC, so the two clocks differ.
    QVERIFY(QDateTime::currentDateTime().offsetFromUtc() != 0);
    FilterDialog dialog(nullptr, {}, QStringLiteral("D"), std::nullopt, {QStringLiteral("D")},
                        {QStringLiteral("datetime64[ns]")});
    // Taken after the dialog was built, so it is slightly later than the start value; the
    // tolerance below covers the gap.
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime shown = QDateTime::fromString(dialog.ui->filterValueDateTimeEdit->text(),
                                                  QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // Asia/Kolkata is 5 h 30 min ahead of UTC, which is 19800 s. An edit started on UTC misses the
    // 600 s limit by far, while a slow run stays within it.
    QVERIFY2(std::abs(QDateTime(shown.date(), shown.time()).secsTo(now)) < 600,
             qPrintable(dialog.ui->filterValueDateTimeEdit->text() + QStringLiteral(" vs ") + now.toString()));
}

// --- sort dialog -----------------------------------------------------------------------------------

void TstColumnDialogs::sort_rows_data()
{
    // "preselected" goes into the constructor and "shown" is the text of the five column boxes
    // after the changes. "keys" and "asc" are what the dialog holds after OK, matched by position.
    QTest::addColumn<QStringList>("preselected");
    // Row changes as "row:column" (column empty: back to the placeholder), "row:column:desc".
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QList<bool>>("asc");
    const QString P = SortDialog::SELECT_COLUMN;
    QTest::newRow("nothing") << QStringList() << QStringList() << QStringList{P, P, P, P, P} << QStringList()
                             << QList<bool>();
    // The rows follow the order of the preselection, b before a, and not the order of the sheet's
    // columns. Sorting is ascending unless changed.
    QTest::newRow("three preselected") << QStringList{"b", "a", "selection"} << QStringList()
                                       << QStringList{"b", "a", "selection", P, P}
                                       << QStringList{"b", "a", "selection"} << QList<bool>{true, true, true};
    // Row 2 stays on the placeholder and is left out, so the keys and directions close up: row 3
    // becomes the second key.
    QTest::newRow("rows 1 and 3, Z to A") << QStringList() << QStringList{"1:a:desc", "3:b"}
                                          << QStringList{"a", P, "b", P, P} << QStringList{"a", "b"}
                                          << QList<bool>{false, true};
    QTest::newRow("same column twice") << QStringList() << QStringList{"1:a", "2:a:desc"}
                                       << QStringList{"a", "a", P, P, P} << QStringList{"a", "a"}
                                       << QList<bool>{true, false};
    // This column reads like the placeholder but sits at another index, so it has to come back as
    // a key.
    QTest::newRow("a column named Select column") << QStringList{"Select column"} << QStringList{"2:selection:desc"}
                                                  << QStringList{"Select column", "selection", P, P, P}
                                                  << QStringList{"Select column", "selection"}
                                                  << QList<bool>{true, false};
    QTest::newRow("a preselected row put back") << QStringList{"a", "b"} << QStringList{"1:"}
                                                << QStringList{P, "b", P, P, P} << QStringList{"b"}
                                                << QList<bool>{true};
    // There are five rows, so the sixth preselected name has no place and is missing from the keys
    // after OK.
    QTest::newRow("more than five preselected") << QStringList{"a", "b", "selection", "a", "b", "Select column"}
                                                << QStringList() << QStringList{"a", "b", "selection", "a", "b"}
                                                << QStringList{"a", "b", "selection", "a", "b"}
                                                << QList<bool>{true, true, true, true, true};
}

void TstColumnDialogs::sort_rows()
{
    QFETCH(QStringList, preselected);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, keys);
    QFETCH(QList<bool>, asc);
    const QStringList columns{"a", "Select column", "selection", "b"};
    SortDialog dialog(nullptr, columns, preselected);
    const QList<QComboBox *> column_combos = dialog.column_combos();
    const QList<QComboBox *> order_combos = dialog.sort_order_combos();
    for (const QString &change : changes) {
        const QStringList parts = change.split(QLatin1Char(':'));
        // The table counts rows from 1 and the lists from 0.
        const int row = parts[0].toInt() - 1;
        // The placeholder takes index 0, which shifts the columns by one: "b" is column 3 and
        // entry 4. An empty name goes back to 0.
        const int at = parts[1].isEmpty() ? 0 : int(columns.indexOf(parts[1])) + 1;
        column_combos[row]->setCurrentIndex(at);
        if (parts.size() > 2)
            order_combos[row]->setCurrentText(SortDialog::SORT_DESC);
    }
    QStringList texts;
    for (QComboBox *combo : column_combos)
        texts << combo->currentText();
    QCOMPARE(texts, shown);
    QCOMPARE(order_combos[0]->count(), 2);
    QCOMPARE(order_combos[0]->itemText(1), QStringLiteral("Sort Z to A"));
    dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.arr_selected_col_name, keys);
    QCOMPARE(dialog.arr_asc, asc);

    // Cancel leaves the preselection as it was passed.
    SortDialog cancelled(nullptr, columns, preselected);
    // Sets the last row to column "a" before cancelling, so there is a change that must not reach
    // the result. With six names preselected, all six are still there after Cancel, although OK
    // would keep five.
    cancelled.column_combos()[4]->setCurrentIndex(1);
    cancelled.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(cancelled.result(), int(QDialog::Rejected));
    QCOMPARE(cancelled.arr_selected_col_name, preselected);
}

// --- quick pivot dialog ----------------------------------------------------------------------------

void TstColumnDialogs::quick_pivot_preselects_data()
{
    // The columns selected in the sheet, in order. The last of two or more is a candidate for the
    // summary column, the ones before it fill the levels and then the label.
    QTest::addColumn<QStringList>("selected");
    // Levels 1 to 5, the column label and the summary column; "-" for the prompt.
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("none") << QStringList() << QStringList{"-", "-", "-", "-", "-", "-", "-"};
    // A single column goes to level 1 even when it is numeric.
    QTest::newRow("one numeric") << QStringList{"selection"} << QStringList{"selection", "-", "-", "-", "-", "-", "-"};
    QTest::newRow("two, the second numeric") << QStringList{"Select column", "selection"}
                                             << QStringList{"Select column", "-", "-", "-", "-", "-", "selection"};
    // A last column that is not numeric is dropped: it neither becomes the summary nor moves into
    // level 2.
    QTest::newRow("two, the second not numeric") << QStringList{"selection", "c1"}
                                                 << QStringList{"selection", "-", "-", "-", "-", "-", "-"};
    QTest::newRow("three") << QStringList{"c1", "c2", "n1"} << QStringList{"c1", "c2", "-", "-", "-", "-", "n1"};
    // Seven fill all the boxes: five levels, the sixth as the column label and the last as the
    // summary.
    QTest::newRow("seven") << QStringList{"c1", "c2", "c3", "c4", "c5", "Select column", "n1"}
                           << QStringList{"c1", "c2", "c3", "c4", "c5", "Select column", "n1"};
    // With more than seven, those between the sixth and the last are passed over: n1 and selection
    // are left out and n2 is the summary.
    QTest::newRow("nine") << QStringList{"c1", "c2", "c3", "c4", "c5", "c6", "n1", "selection", "n2"}
                          << QStringList{"c1", "c2", "c3", "c4", "c5", "c6", "n2"};
    // The last column alone decides. c7 is not numeric, so the summary stays on its prompt
    // although n1 and n2 were selected too.
    QTest::newRow("nine, the last not numeric")
        << QStringList{"c1", "c2", "c3", "c4", "c5", "c6", "n1", "n2", "c7"}
        << QStringList{"c1", "c2", "c3", "c4", "c5", "c6", "-"};
}

void TstColumnDialogs::quick_pivot_preselects()
{
    QFETCH(QStringList, selected);
    QFETCH(QStringList, shown);
    const QStringList all{"Select column", "selection", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "n1", "n2"};
    const QStringList numeric{"selection", "n1", "n2"};
    QuickPivotDialog dialog(nullptr, all, numeric, selected);
    const Ui::Form_quickpivot &ui = *dialog.ui;
    // Same order as the seven entries of "shown", since the two lists are compared by position.
    const QList<QComboBox *> boxes{ui.groupByL1ComboBox, ui.groupByL2ComboBox,   ui.groupByL3ComboBox,
                                   ui.groupByL4ComboBox, ui.groupByL5ComboBox,   ui.columnLabelComboBox,
                                   ui.summaryColumnComboBox};
    QStringList texts;
    for (QComboBox *box : boxes) {
        QVERIFY(box->itemText(0).startsWith(QLatin1String("Select")));
        // is_prompt() is needed because "Select column" is also a real column here, and its text
        // would look like a prompt.
        texts << (QuickPivotDialog::is_prompt(box) ? QStringLiteral("-") : box->currentText());
    }
    QCOMPARE(texts, shown);
    QCOMPARE(ui.groupByL1ComboBox->count(), all.size() + 1);
    // The summary box offers the numeric columns alone, 3 plus the prompt, while a level offers
    // all 11 plus the prompt.
    QCOMPARE(ui.summaryColumnComboBox->count(), numeric.size() + 1);
    // Every method names an aggregation of the pivot job by its first word.
    static const QStringList words{"average", "sum", "median", "min", "max", "std", "var", "prod"};
    for (int i = 0; i < ui.summaryMethodComboBox->count(); ++i) {
        const QString method = ui.summaryMethodComboBox->itemText(i).toLower();
        QVERIFY2(std::any_of(words.begin(), words.end(), [&](const QString &w) { return method.startsWith(w); }),
                 qPrintable(method));
    }
}

// --- join dialog -----------------------------------------------------------------------------------

void TstColumnDialogs::join_display_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("19 characters") << "abcdefghijklmnopqrs" << "abcdefghijklmnopqrs";
    // The dots start at 20 characters, not above 20: this name loses nothing and still gets them,
    // while 19 characters stay as they are.
    QTest::newRow("20 characters") << "abcdefghijklmnopqrst" << "abcdefghijklmnopqrst..";
    QTest::newRow("25 characters") << "abcdefghijklmnopqrstuvwxy" << "abcdefghijklmnopqrst..";
}

void TstColumnDialogs::join_display_names()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    // The left sheet is passed by name and looked up in the list, so it has to be among the sheets
    // given.
    JoinDialog dialog(nullptr, name, {sheet(name, {"id"}), sheet(QStringLiteral("Other"), {"id"})});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Join ") + shown + QStringLiteral(" with another worksheet"));
    QCOMPARE(dialog.ui->left_ws_label->text(), shown);
}

void TstColumnDialogs::join_right_keys_and_notes_data()
{
    QTest::addColumn<bool>("left_on_node");
    QTest::addColumn<int>("right_steps");
    QTest::addColumn<bool>("right_exported");
    QTest::addColumn<QString>("note");
    // The right sheet's name has 25 characters, and the notes show its first 20 with two dots.
    const QString R = QStringLiteral("Regions of the world..");
    // On a worker an exported sheet gets the export note even though its three steps mean that it
    // was changed as well.
    QTest::newRow("worker, last export") << true << 3 << true
                                         << "The last data export location of " + R
                                                + " will be used for the join.\nPlease click the help button to learn more.";
    QTest::newRow("worker, changes") << true << 2 << false
                                     << "Please note: \n" + R
                                            + " has changes made but not saved.\nThe original data will be used for "
                                              "the join.\nIf you prefer your changes to take effect, please export "
                                              "data for "
                                            + R + " before you join.\nPlease click the help button to learn more.";
    QTest::newRow("worker, no changes") << true << 1 << false << "";
    // Without a worker on the left the export does not count: this sheet has one and still gets
    // the note about unsaved changes.
    QTest::newRow("client, changes") << false << 2 << true
                                     << "Please note: \n" + R
                                            + " has changes made but not saved.\nThe original data will be used for "
                                              "the join.\nPlease use Cloud Worker data locations for more flexible "
                                              "joins.\nPlease click the help button to learn more.";
    QTest::newRow("client, no changes") << false << 1 << false << "";
}

void TstColumnDialogs::join_right_keys_and_notes()
{
    QFETCH(bool, left_on_node);
    QFETCH(int, right_steps);
    QFETCH(bool, right_exported);
    QFETCH(QString, note);
    const QString right_name = QStringLiteral("Regions of the world 2024");
    // The right key list is built from the data as loaded.
    auto right = sheet(right_name, {"now_only"}, right_steps, false, right_exported, {"region", "id", "Please Select"});
    auto third = sheet(QStringLiteral("Third"), {"x", "id"});
    // The left sheet stands second in the list, so taking the first one as the left sheet would
    // fail here.
    JoinDialog dialog(nullptr, QStringLiteral("Sales"),
                      {right, sheet(QStringLiteral("Sales"), {"id", "amount"}, 1, left_on_node), third},
                      QStringLiteral("id"));
    const Ui::FormJoin &ui = *dialog.ui;
    QCOMPARE(dialog.left_wsm_is_on_node, left_on_node);
    QCOMPARE(ui.left_col_combo->currentData(), QVariant(QStringLiteral("id")));
    // "Please Select" plus the two other sheets; the left sheet is not offered as its own partner.
    QCOMPARE(ui.right_ws_combo->count(), 3);
    // The entry's data holds the full name, which identifies the sheet even where the display
    // shortens it.
    QCOMPARE(ui.right_ws_combo->itemData(1), QVariant(right_name));
    QCOMPARE(ui.right_ws_combo->itemText(2), QStringLiteral("Third"));
    QVERIFY(ui.advanced_options_widget->isHidden());
    QVERIFY(ui.notes_widget->isHidden());

    ui.right_ws_combo->setCurrentIndex(1);
    QStringList keys;
    for (int row = 0; row < ui.right_col_combo->count(); ++row)
        keys << ui.right_col_combo->itemText(row);
    // The first "Please Select" is the prompt and the last is a real column of that name.
    // "now_only" is absent, as it exists in the current data alone.
    QCOMPARE(keys, (QStringList{"Please Select", "region", "id", "Please Select"}));
    // The right key is preset to the column with the same name as the left key, read from the
    // entry's data and not from its text.
    QCOMPARE(ui.right_col_combo->currentData(), QVariant(QStringLiteral("id")));
    QCOMPARE(ui.notes_label->text(), note);
    QCOMPARE(!ui.notes_widget->isHidden(), !note.isEmpty());
    // The left key follows to "Please Select" and back.
    ui.left_col_combo->setCurrentIndex(0);
    QCOMPARE(ui.right_col_combo->currentIndex(), 0);
    ui.left_col_combo->setCurrentIndex(1);
    QCOMPARE(ui.right_col_combo->currentData(), QVariant(QStringLiteral("id")));

    // Without data as loaded (an empty frame) the current data's columns are listed.
    ui.right_ws_combo->setCurrentIndex(2);
    // The prompt plus x and id of the third sheet, which was built without original columns.
    QCOMPARE(ui.right_col_combo->count(), 3);
    QCOMPARE(ui.right_col_combo->currentData(), QVariant(QStringLiteral("id")));
    // Back to "Please Select": only that entry, an empty note.
    ui.right_ws_combo->setCurrentIndex(0);
    QCOMPARE(ui.right_col_combo->count(), 1);
    // The note of the earlier sheet must not linger once no sheet is chosen.
    QVERIFY(ui.notes_label->text().isEmpty());
    QCOMPARE(_script->count(), 0);
}

void TstColumnDialogs::join_advanced_and_help()
{
    // "nope" is no column of the left sheet, so the preset key finds nothing and the box stays on
    // its prompt.
    JoinDialog dialog(nullptr, QStringLiteral("Sales"),
                      {sheet(QStringLiteral("Sales"), {"id"}), sheet(QStringLiteral("Other"), {"id"})}, QStringLiteral("nope"));
    const Ui::FormJoin &ui = *dialog.ui;
    QCOMPARE(ui.left_col_combo->currentIndex(), 0);
    QVERIFY(!dialog.advanced_options_on());
    ui.advanced_button->click();
    QVERIFY(dialog.advanced_options_on());
    QVERIFY(!ui.advanced_options_widget->isHidden());
    ui.advanced_button->click();
    QVERIFY(!dialog.advanced_options_on());
    QVERIFY(ui.advanced_options_widget->isHidden());
    // The technique words the page reads.
    QStringList words;
    // The word is what stands before the first "(" of the label, in lower case and trimmed. Labels
    // may change after the bracket, but the word in front has to stay one of the five.
    for (int i = 0; i < ui.join_technique_combo->count(); ++i)
        words << ui.join_technique_combo->itemText(i).toLower().section(QLatin1Char('('), 0, 0).trimmed();
    QCOMPARE(words, (QStringList{"inner", "left", "right", "outer", "cross"}));

    // Has to exist before the help button is pressed, so that an opened https page lands in
    // sink.urls where the test can count it.
    UrlCatcher sink({QStringLiteral("https")});
    // Queued before the click, since the question is asked and answered while click() is still
    // running.
    _script->answer(ModalSeam::Answer::pressed(QMessageBox::No));
    ui.help_button->click();
    QCOMPARE(_script->last().title, QStringLiteral("Join Help"));
    QCOMPARE(_script->last().text, ui.help_button->toolTip()
                                       + QStringLiteral("\n\nWould you like to view the help page to learn more? "));
    QCOMPARE(_script->last().default_button, QMessageBox::Yes);
    // Answering No opens no page; the single page counted further down therefore comes from the
    // Yes.
    QVERIFY(sink.urls.isEmpty());
    _script->answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    ui.help_button->click();
    QCOMPARE(sink.urls.size(), 1);
    QVERIFY2(sink.urls.first().toString().endsWith(QLatin1String("/join/")), qPrintable(sink.urls.first().toString()));
}

int main(int argc, char **argv)
{
    // A zone away from UTC, so a date-time edit on the wrong clock shows.
    qputenv("TZ", "Asia/Kolkata");
    // Makes the C library read the changed TZ. Both calls come before the application object and
    // the tests, so no local time is worked out in the old zone.
    tzset();
    // Widgets need a QApplication, so it is created before the tests run.
    QApplication app(argc, argv);
    TstColumnDialogs test;
    // Gives a non-zero exit code when a test fails, which is how a test runner notices.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_columndialogs.moc"
