// Column selection of the worksheet page: mouse gestures on the header, the selection state
// and its highlight.
#include "sheetfixture.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QMenu>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

// Drives a loaded worksheet page through header gestures, cell clicks and scrolling, then checks
// which column records are selected, in what order, and which grid cells are highlighted. The
// table-driven tests write gestures as short scripts that run_script turns into fixture calls, and
// the expected results are read back from the page's own fields and from col_view_stat_list. Each
// test function builds its own SheetFixture and calls load_now before the first gesture, so page
// state does not pass from one data row to the next. The Ctrl and Shift flags in appstatus_glbl()
// are reached without the fixture.
class TstSheetSelection : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs each private slot as a test and takes the slot with the same name plus _data as
    // its table, so the two names must stay in step.
    void gestures_data();
    void gestures();
    void press_alone_changes_nothing();
    void gestures_wait_for_a_busy_page();
    void get_selected_columns_data();
    void get_selected_columns();
    void save_and_restore_by_name();
    void highlight_band_data();
    void highlight_band();
    void row_press_and_cell_clicks();
    void scroll_keeps_highlight_on_selected_columns();
};

// Runs a script of gestures: "cN" click, "^N" Ctrl+click, "+N" Shift+click, "*N" click with both
// keys, "!N" plain click while the Ctrl flag is stale, "dA-B" drag with release, "rN"
// right-click, "<" and ">" move the selected columns.
static void run_script(SheetFixture &sheet, const QString &script)
{
    // Skipping empty parts lets an empty script run no gesture at all and guarantees that every
    // token has a first character to read as its kind.
    for (const QString &token : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QChar kind = token.at(0);
        const QString arg = token.mid(1);
        if (kind == QLatin1Char('c')) {
            sheet.click(arg.toInt());
        } else if (kind == QLatin1Char('^')) {
            sheet.ctrl_click(arg.toInt());
        } else if (kind == QLatin1Char('+')) {
            sheet.shift_click(arg.toInt());
        } else if (kind == QLatin1Char('*')) {
            // Both the global flags and the event modifiers are set, so that the two sources agree
            // during the click. The flags are cleared right after it, so later tokens in the
            // script start without them.
            appstatus_glbl().ctl_pressed = true;
            appstatus_glbl().shift_pressed = true;
            sheet.click(arg.toInt(), Qt::ControlModifier | Qt::ShiftModifier);
            appstatus_glbl().ctl_pressed = false;
            appstatus_glbl().shift_pressed = false;
        } else if (kind == QLatin1Char('!')) {
            // Here the flag says Ctrl while the click carries no modifier. The row "c1 !3" expects
            // only active afterwards, so the modifiers of the event must win over the flag.
            appstatus_glbl().ctl_pressed = true;
            sheet.click(arg.toInt());
        } else if (kind == QLatin1Char('d')) {
            // The order of the two ends is kept: "d6-3" splits into 6 and 3 and drags from section
            // 6 back to section 3.
            const QStringList range = arg.split(QLatin1Char('-'));
            sheet.drag(range.at(0).toInt(), range.at(1).toInt());
        } else if (kind == QLatin1Char('r')) {
            sheet.right_click(arg.toInt());
        } else if (kind == QLatin1Char('<')) {
            // The move slots are called directly, without a mouse event, and act on whatever the
            // earlier tokens left selected.
            sheet.page->on_move_column_left();
        } else if (kind == QLatin1Char('>')) {
            sheet.page->on_move_column_right();
        } else {
            // QFAIL records the failure and returns from this helper only; the calling test goes
            // on with its own checks.
            QFAIL(qPrintable(QStringLiteral("Unknown gesture ") + token));
        }
    }
}

// The selected column lists names in selection order, not sheet order, and anchor is the expected
// previous_column_clicked, with -1 for none.
void TstSheetSelection::gestures_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("anchor");
    // Columns: 0 id, 1 price, 2 name, 3 active, 4 day, 5 qty, 6 score, 7 city.
    QTest::newRow("click") << "c1" << "price" << 1;
    QTest::newRow("click replaces") << "c1 c2" << "name" << 2;
    // Column 3 is selected first and column 1 second, so the result is "active,price" although
    // price stands further left.
    QTest::newRow("ctrl adds at the end") << "c3 ^1" << "active,price" << 1;
    QTest::newRow("ctrl removes") << "c1 ^3 ^1" << "active" << 1;
    // Toggling off the last selected column leaves nothing selected, yet the anchor still moves to
    // the clicked column.
    QTest::newRow("ctrl on the only column") << "c1 ^1" << "" << 1;
    QTest::newRow("shift forward") << "c2 +5" << "name,active,day,qty" << 5;
    // The anchor column qty keeps its earlier place, and the newly covered columns 2, 3 and 4
    // follow it in sheet order whichever way the range runs.
    QTest::newRow("shift backward") << "c5 +2" << "qty,name,active,day" << 2;
    QTest::newRow("shift keeps earlier ones") << "c0 ^2 +4" << "id,name,active,day" << 4;
    // The second Ctrl+click deselects column 2 but leaves it as the anchor. A range from an
    // unselected anchor selects nothing, though the anchor still moves on to 5.
    QTest::newRow("shift with unselected anchor") << "^2 ^2 +5" << "" << 5;
    QTest::newRow("shift without anchor") << "+4" << "" << 4;
    QTest::newRow("both keys toggle like ctrl") << "c1 *3" << "price,active" << 3;
    QTest::newRow("stale ctrl flag acts plain") << "c1 !3" << "active" << 3;
    // A drag selects in sheet order even when it runs from right to left, and it does not set the
    // anchor: it stays -1 here and 0 in the next row, where column 0 was clicked before.
    QTest::newRow("drag backwards") << "d6-3" << "active,day,qty,score" << -1;
    QTest::newRow("drag replaces") << "c0 d2-4" << "name,active,day" << 0;
    // The first plain click after a drag leaves the dragged columns selected and only moves the
    // anchor to 7; the same click again, in the next row, replaces the selection. A Ctrl+click
    // takes effect at once.
    QTest::newRow("click after drag only ends it") << "d2-4 c7" << "name,active,day" << 7;
    QTest::newRow("second click after drag") << "d2-4 c7 c7" << "city" << 7;
    QTest::newRow("ctrl after drag toggles") << "d2-4 ^0" << "name,active,day,id" << 0;
    // A right-click on an unselected column replaces the selection with it, while one on a
    // selected column keeps the whole selection. Neither moves the anchor, which stays at 3.
    QTest::newRow("right-click unselected") << "c1 ^3 r5" << "qty" << 3;
    QTest::newRow("right-click selected") << "c1 ^3 r3" << "price,active" << 3;
    QTest::newRow("move after click") << "c1 ^3 <" << "price,active" << 3;
    // The drag ended with the release: moving the columns keeps them selected.
    QTest::newRow("move after drag") << "d2-4 <" << "name,active,day" << -1;
    QTest::newRow("move right after drag") << "d2-4 > >" << "name,active,day" << -1;
}

void TstSheetSelection::gestures()
{
    QFETCH(QString, script);
    QFETCH(QString, selected);
    QFETCH(int, anchor);
    SheetFixture sheet;
    sheet.load_now();
    run_script(sheet, script);
    QCOMPARE(sheet.selected().join(QLatin1Char(',')), selected);
    QCOMPARE(sheet.page->previous_column_clicked, anchor);
    // Selection numbers are distinct and unselected records carry -1.
    QSet<int> numbers;
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        if (!record.is_selected) {
            QCOMPARE(record.select_order, -1);
            continue;
        }
        QVERIFY(!numbers.contains(record.select_order));
        numbers.insert(record.select_order);
        // select_order_last_used is the next number to hand out: with two columns numbered 0 and 1
        // it is 2, so each number in use must lie below it.
        QVERIFY(record.select_order < sheet.page->select_order_last_used);
    }
    // column_clicked holds a value only while a gesture is being handled and must be back at -1
    // whatever the script did.
    QCOMPARE(sheet.page->column_clicked, -1);
}

void TstSheetSelection::press_alone_changes_nothing()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(2);
    // The press only records its section in column_pressed. The selection changes at the release,
    // which is sent by hand below so that the state in between can be checked.
    sheet.press(5);
    QCOMPARE(sheet.selected(), QStringList{QStringLiteral("name")});
    QCOMPARE(sheet.page->column_pressed, 5);
    QTest::mouseRelease(sheet.header()->viewport(), Qt::LeftButton, Qt::NoModifier, sheet.section_point(5));
    process_events();
    QCOMPARE(sheet.selected(), QStringList{QStringLiteral("qty")});
    QCOMPARE(sheet.page->column_pressed, -1);
    QCOMPARE(sheet.page->column_entered, -1);
}

void TstSheetSelection::get_selected_columns_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<bool>("err_if_not_selected");
    QTest::addColumn<bool>("visible_column_needed");
    QTest::addColumn<QStringList>("result");
    QTest::addColumn<QString>("error");
    // The wording of the message depends on visible_column_needed: it asks for "visible column(s)"
    // when hidden ones do not count. An empty error means that no message may appear.
    QTest::newRow("nothing selected") << "" << QStringList() << true << true << QStringList()
                                      << "Please select visible column(s) for this step.";
    QTest::newRow("only hidden selected") << "c1" << QStringList{"price"} << true << true << QStringList()
                                          << "Please select visible column(s) for this step.";
    QTest::newRow("hidden ones asked for") << "c1" << QStringList{"price"} << true << false
                                           << QStringList{"price"} << "";
    QTest::newRow("nothing, hidden allowed") << "" << QStringList() << true << false << QStringList()
                                             << "Please select column(s) for this step.";
    QTest::newRow("nothing, no box") << "" << QStringList() << false << true << QStringList() << "";
    QTest::newRow("selection order") << "c7 ^0 ^2" << QStringList() << true << true
                                     << QStringList{"city", "id", "name"} << "";
    // Leaving out id does not disturb the order of the rest: city, id, name becomes city, name.
    QTest::newRow("hidden left out") << "c7 ^0 ^2" << QStringList{"id"} << true << true
                                     << QStringList{"city", "name"} << "";
}

void TstSheetSelection::get_selected_columns()
{
    QFETCH(QString, script);
    QFETCH(QStringList, hidden);
    QFETCH(bool, err_if_not_selected);
    QFETCH(bool, visible_column_needed);
    QFETCH(QStringList, result);
    QFETCH(QString, error);
    SheetFixture sheet;
    sheet.load_now();
    run_script(sheet, script);
    // Columns are hidden after the gestures, so a record can be selected and hidden at once, which
    // is the case the visible_column_needed argument decides.
    for (const QString &name : hidden)
        sheet.record(name).is_hidden = true;
    ModalScript modal;
    QCOMPARE(sheet.page->get_selected_columns(err_if_not_selected, visible_column_needed), result);
    if (error.isEmpty()) {
        QCOMPARE(modal.count(), 0);
    } else {
        QCOMPARE(modal.count(), 1);
        // A user error: the message stands without the error prefix.
        QCOMPARE(modal.last().text, error);
    }
}

void TstSheetSelection::save_and_restore_by_name()
{
    SheetFixture sheet;
    sheet.load_now();
    run_script(sheet, QStringLiteral("c6 ^1 ^3"));
    sheet.page->save_selected_columns();
    QCOMPARE(sheet.page->arr_prev_selected_columns_ordered, (QStringList{"score", "price", "active"}));

    // What a step renaming price to price2 leaves behind.
    sheet.record(QStringLiteral("price")).col_name = QStringLiteral("price2");
    sheet.page->clear_selection();
    // The saved names are score, price, active. No record is called price any more, so that name
    // is skipped and the return value counts the two records selected. They are numbered afresh as
    // 0 and 1, without a gap for the missing one.
    QCOMPARE(sheet.page->select_previously_selected_columns(), 2);
    QCOMPARE(sheet.selected(), (QStringList{"score", "active"}));
    QCOMPARE(sheet.record(QStringLiteral("score")).select_order, 0);
    QCOMPARE(sheet.record(QStringLiteral("active")).select_order, 1);
    QCOMPARE(sheet.page->select_order_last_used, 2);
    QVERIFY(sheet.page->arr_prev_selected_columns_ordered.isEmpty());
    // Used once.
    QCOMPARE(sheet.page->select_previously_selected_columns(), 0);

    // Every record of a saved name comes back.
    sheet.page->clear_selection();
    // Two records now share one name, so a single saved name selects both and the count is 2,
    // larger than the saved list.
    sheet.record(QStringLiteral("city")).col_name = QStringLiteral("name");
    sheet.page->arr_prev_selected_columns_ordered = {QStringLiteral("name")};
    QCOMPARE(sheet.page->select_previously_selected_columns(), 2);
    QCOMPARE(sheet.selected(), (QStringList{"name", "name"}));

    sheet.page->clear_selection();
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list)
        QCOMPARE(record.select_order, -1);
    // After a clear, numbering starts again at 0, which the next click shows.
    sheet.click(4);
    QCOMPARE(sheet.record(QStringLiteral("day")).select_order, 0);
}

void TstSheetSelection::highlight_band_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("top_row");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    // The band reaches 100 rows to either side of the top row and is cut to the grid: 250 gives
    // 150 to 350, 30 gives 0 to 130, and 50 in a grid of 120 rows gives 0 to 119. The unset top
    // row -1 gives 0 to 99.
    QTest::newRow("middle") << 1000 << 250 << 150 << 350;
    QTest::newRow("near the top") << 1000 << 30 << 0 << 130;
    QTest::newRow("small grid") << 120 << 50 << 0 << 119;
    QTest::newRow("small grid, top") << 120 << 20 << 0 << 119;
    QTest::newRow("before any scroll") << 1000 << -1 << 0 << 99;
}

void TstSheetSelection::highlight_band()
{
    QFETCH(int, rows);
    QFETCH(int, top_row);
    QFETCH(int, first);
    QFETCH(int, last);
    SheetFixture sheet(SheetFixture::mixed_csv(rows));
    sheet.load_now();
    sheet.click(2);
    // Setting the top row directly and calling the highlighter tests the band without depending on
    // the scroll bar or the size of the view.
    sheet.page->last_displayed_row = top_row;
    sheet.page->_highlight_selected_columns();
    const QModelIndexList cells = sheet.view()->selectionModel()->selectedIndexes();
    // selectedIndexes() holds no duplicates and is not sorted. The count together with the
    // smallest and largest row, all in column 2, therefore proves that the band has no holes.
    QCOMPARE(cells.size(), last - first + 1);
    int min_row = INT_MAX;
    int max_row = -1;
    for (const QModelIndex &cell : cells) {
        QCOMPARE(cell.column(), 2);
        min_row = std::min(min_row, cell.row());
        max_row = std::max(max_row, cell.row());
    }
    QCOMPARE(min_row, first);
    QCOMPARE(max_row, last);
}

void TstSheetSelection::gestures_wait_for_a_busy_page()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    // This must be a copy: a reference would follow the page's own list and compare it with
    // itself.
    const std::vector<ColViewStat> before = sheet.page->wsm->ws->col_view_stat_list;

    // While a job may replace the column records, clicks, drags and right-clicks change nothing.
    sheet.page->set_ready(false);
    sheet.click(2);
    sheet.ctrl_click(3);
    sheet.drag(0, 2);
    sheet.right_click(4);
    QTableView *view = sheet.view();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(1, 1)).center());
    process_events();
    const std::vector<ColViewStat> &after = sheet.page->wsm->ws->col_view_stat_list;
    QCOMPARE(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        QCOMPARE(after[i].is_selected, before[i].is_selected);
        QCOMPARE(after[i].select_order, before[i].select_order);
    }
    QCOMPARE(sheet.page->table_cell_click_row_index, -1);
    // The right-click above may have opened a pop-up, which must not stay active during the click
    // that follows.
    if (QWidget *popup = QApplication::activePopupWidget())
        popup->close();

    // Once ready, the next click selects as usual.
    sheet.page->set_ready(true);
    sheet.click(2);
    QCOMPARE(sheet.selected().size(), 1);
}

void TstSheetSelection::row_press_and_cell_clicks()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);

    // A row header press selects the row and drops the column selection.
    emit sheet.view()->verticalHeader()->sectionPressed(4);
    process_events();
    QVERIFY(sheet.selected().isEmpty());
    QVERIFY(sheet.view()->selectionModel()->isRowSelected(4, QModelIndex()));
    // Selecting a whole row must not leave the view in another mode: afterwards it still selects
    // single items.
    QCOMPARE(sheet.view()->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(sheet.view()->selectionBehavior(), QAbstractItemView::SelectItems);

    // A cell click clears the column selection and only remembers the cell: no pop-up, neither
    // the first time nor the next, so keys typed afterwards never reach a menu.
    sheet.click(3);
    QTableView *view = sheet.view();
    const QPoint cell = view->visualRect(view->model()->index(2, 5)).center();
    for (int click = 0; click < 2; ++click) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell);
        process_events();
        QVERIFY(sheet.selected().isEmpty());
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
        QCOMPARE(sheet.page->table_cell_click_row_index, 2);
        QCOMPARE(sheet.page->table_cell_click_column_index, 5);
    }
    // Typing and pressing Return would trigger an entry if a menu had the keyboard; the empty
    // step_runs and quick_filters show that nothing was started.
    QTest::keyClicks(view, QStringLiteral("north"));
    QTest::keyClick(view, Qt::Key_Return);
    process_events();
    QVERIFY(sheet.page->step_runs.isEmpty());
    QVERIFY(sheet.page->quick_filters.isEmpty());

    // Any header gesture forgets the clicked cell.
    sheet.click(0);
    QCOMPARE(sheet.page->table_cell_click_row_index, -1);
    QCOMPARE(sheet.page->table_cell_click_column_index, -1);
}

void TstSheetSelection::scroll_keeps_highlight_on_selected_columns()
{
    SheetFixture sheet(SheetFixture::mixed_csv(1000));
    sheet.load_now();
    QScrollBar *bar = sheet.view()->verticalScrollBar();
    // With nothing selected, scrolling only records the top row and highlights no cell.
    bar->setValue(10);
    QCOMPARE(sheet.page->last_displayed_row, 10);
    QVERIFY(sheet.view()->selectionModel()->selectedIndexes().isEmpty());

    sheet.click(6);
    bar->setValue(400);
    process_events();
    const QModelIndexList cells = sheet.view()->selectionModel()->selectedIndexes();
    // The highlight follows the scroll position: top row 400 gives rows 300 to 500, which is 201
    // cells, all in the clicked column.
    QCOMPARE(cells.size(), 201);
    QVERIFY(std::all_of(cells.begin(), cells.end(), [](const QModelIndex &c) { return c.column() == 6; }));
}

// The result of qExec is passed on: 0 when all tests pass, nonzero otherwise.
int run_tst_sheetselection(int argc, char **argv)
{
    TstSheetSelection test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetselection.moc"
