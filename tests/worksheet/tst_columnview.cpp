// The worksheet page's column view: mouse gestures on the grid, the selection state and its
// highlight; column widths, hiding, showing and moving columns; column statistics in the mini
// histogram and the status bar, the cache and results that arrive late.
#include "sheetfixture.h"

#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "common/commonwidgets_histogram.h"
#include "worksheet/columnview.h"
#include "worksheet/gridmodel.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPalette>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QWidgetAction>

// Tests the column view through a worksheet page over a generated CSV. Gestures and commands
// change the column records in col_view_stat_list, which hold the selection, order, visibility and
// width, and the grid's highlight and headers are then compared with them. The statistics tests
// hand results to the page as a job would, or let real jobs run, and follow them through the cache
// to the histogram and the status bar.
class TstColumnView : public QObject
{
    Q_OBJECT

private slots:
    // Selection and gestures.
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
    void keys_select_columns_data();
    void keys_select_columns();
    void keys_select_a_column_for_a_step();
    void selection_and_headers_keep_their_colours_out_of_focus();

    // Widths, visibility and order.
    void restore_widths_data();
    void restore_widths();
    void width_survives_hide_and_show();
    void widths_fit_on_open();
    void fitting_reads_a_sample_of_rows();
    void toggle_data();
    void toggle();
    void toggle_with_nothing_selected();
    void move_data();
    void move();
    void widths_follow_moved_columns();
    void busy_page_refuses();
    void grid_rebuild_clears_selection();
    void sort_arrows_follow_the_last_sort();

    // Column statistics.
    void shown_for_numeric_and_bool_columns_data();
    void shown_for_numeric_and_bool_columns();
    void status_bar_summary();
    void selection_rules();
    void reselecting_redraws_nothing();
    void cache_miss_hides_at_once();
    void late_result_for_another_column_is_cached_not_shown();
    void result_from_before_a_step_run_is_dropped();
    void result_replaces_the_cached_entry();
    void display_without_argument();
    void malformed_statistics_hide_the_histogram();
    void histogram_filters_act_on_the_shown_column_only();
    void failures_in_grid_and_histogram_slots_reach_the_hook();
    void statistics_job_fills_the_cache();
    void failed_statistics_are_told();
    void cached_statistics_follow_a_rename();
};

// ---------------------------------------------------------------------------------------------
// Selection and gestures

// Runs a script of gestures: "cN" click, "^N" Ctrl+click, "+N" Shift+click, "*N" click with both
// keys, "!N" plain click while the Ctrl flag is stale, "dA-B" drag with release, "rN"
// right-click, "<" and ">" move the selected columns.
static void run_script(SheetFixture &sheet, const QString &script)
{
    // Empty parts are skipped, so an empty script makes no gesture at all. The data rows with
    // nothing selected rely on that.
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
            // The event carries both modifiers and the application-wide key flags are set to
            // match. They are put back to false afterwards, so that the next token starts with no
            // key held.
            appstatus_glbl().ctl_pressed = true;
            appstatus_glbl().shift_pressed = true;
            sheet.click(arg.toInt(), Qt::ControlModifier | Qt::ShiftModifier);
            appstatus_glbl().ctl_pressed = false;
            appstatus_glbl().shift_pressed = false;
        } else if (kind == QLatin1Char('!')) {
            // The flag says Ctrl is down while the event carries no modifier. The page has to go
            // by the event: "c1 !3" leaves active selected alone, where a Ctrl+click would have
            // given price and active.
            appstatus_glbl().ctl_pressed = true;
            sheet.click(arg.toInt());
        } else if (kind == QLatin1Char('d')) {
            // The first number is where the drag starts and the second where it ends, so "6-3"
            // drags from right to left.
            const QStringList range = arg.split(QLatin1Char('-'));
            sheet.drag(range.at(0).toInt(), range.at(1).toInt());
        } else if (kind == QLatin1Char('r')) {
            sheet.right_click(arg.toInt());
        } else if (kind == QLatin1Char('<')) {
            sheet.page->on_move_column_left();
        } else if (kind == QLatin1Char('>')) {
            sheet.page->on_move_column_right();
        } else {
            // QFAIL returns from this helper, not from the calling test. The test is marked as
            // failed, but its remaining lines still run.
            QFAIL(qPrintable(QStringLiteral("Unknown gesture ") + token));
        }
    }
}

// The selected column lists the names in selection order, not in grid order. The anchor is the
// column from which the next Shift+click would extend, or -1 when no click has set one.
void TstColumnView::gestures_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("anchor");
    // Columns: 0 id, 1 price, 2 name, 3 active, 4 day, 5 qty, 6 score, 7 city.
    QTest::newRow("click") << "c1" << "price" << 1;
    QTest::newRow("click replaces") << "c1 c2" << "name" << 2;
    QTest::newRow("ctrl adds at the end") << "c3 ^1" << "active,price" << 1;
    // The Ctrl+click takes price out of the selection, yet the anchor still moves to column 1: it
    // follows the click, whatever the click did to the selection.
    QTest::newRow("ctrl removes") << "c1 ^3 ^1" << "active" << 1;
    QTest::newRow("ctrl on the only column") << "c1 ^1" << "" << 1;
    QTest::newRow("shift forward") << "c2 +5" << "name,active,day,qty" << 5;
    // qty was selected first and keeps its place in front. The rest of the range is added from
    // left to right, although the Shift+click went leftwards.
    QTest::newRow("shift backward") << "c5 +2" << "qty,name,active,day" << 2;
    // The range runs from the anchor, column 2, to column 4. id lies outside it and stays
    // selected, ahead of the others.
    QTest::newRow("shift keeps earlier ones") << "c0 ^2 +4" << "id,name,active,day" << 4;
    // The second Ctrl+click deselects column 2 but leaves the anchor there. Extending from an
    // unselected anchor selects nothing, and the anchor still moves on to 5.
    QTest::newRow("shift with unselected anchor") << "^2 ^2 +5" << "" << 5;
    QTest::newRow("shift without anchor") << "+4" << "" << 4;
    QTest::newRow("both keys toggle like ctrl") << "c1 *3" << "price,active" << 3;
    QTest::newRow("stale ctrl flag acts plain") << "c1 !3" << "active" << 3;
    // A drag selects from left to right whichever way it went, and it leaves the anchor alone: -1
    // here, and 0 in the next row, where a click came first.
    QTest::newRow("drag backwards") << "d6-3" << "active,day,qty,score" << -1;
    QTest::newRow("drag replaces") << "c0 d2-4" << "name,active,day" << 0;
    // The first plain click after a drag leaves the dragged columns selected and just moves the
    // anchor. It takes a second click to select the column itself, as the next row shows.
    QTest::newRow("click after drag only ends it") << "d2-4 c7" << "name,active,day" << 7;
    QTest::newRow("second click after drag") << "d2-4 c7 c7" << "city" << 7;
    // Unlike a plain click, a Ctrl+click right after a drag takes effect at once and adds its
    // column at the end.
    QTest::newRow("ctrl after drag toggles") << "d2-4 ^0" << "name,active,day,id" << 0;
    // A right-click on an unselected column makes it the whole selection, while one on a selected
    // column keeps the selection. The anchor stays at 3 in both cases.
    QTest::newRow("right-click unselected") << "c1 ^3 r5" << "qty" << 3;
    QTest::newRow("right-click selected") << "c1 ^3 r3" << "price,active" << 3;
    QTest::newRow("move after click") << "c1 ^3 <" << "price,active" << 3;
    // The drag ended with the release: moving the columns keeps them selected.
    QTest::newRow("move after drag") << "d2-4 <" << "name,active,day" << -1;
    QTest::newRow("move right after drag") << "d2-4 > >" << "name,active,day" << -1;
}

void TstColumnView::gestures()
{
    QFETCH(QString, script);
    QFETCH(QString, selected);
    QFETCH(int, anchor);
    SheetFixture sheet;
    sheet.load_now();
    run_script(sheet, script);
    QCOMPARE(sheet.selected().join(QLatin1Char(',')), selected);
    QCOMPARE(sheet.page->column_view().previous_column_clicked, anchor);
    // Selection numbers are distinct and unselected records carry -1.
    QSet<int> numbers;
    // The records are checked as well as the names, because later gestures depend on the numbers:
    // two columns with the same number would have no defined order.
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        if (!record.is_selected) {
            QCOMPARE(record.select_order, -1);
            continue;
        }
        QVERIFY(!numbers.contains(record.select_order));
        numbers.insert(record.select_order);
        // select_order_last_used is the number the next selected column will get, so it has to
        // stay above those in use.
        QVERIFY(record.select_order < sheet.page->column_view().select_order_last_used);
    }
    // With the gestures over, no click may be left pending in the state.
    QCOMPARE(sheet.page->column_view().column_clicked, -1);
}

// A press just remembers its column, since it may be the start of a drag. The release over the
// same column is what turns it into a click and changes the selection.
void TstColumnView::press_alone_changes_nothing()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(2);
    sheet.press(5);
    QCOMPARE(sheet.selected(), QStringList{QStringLiteral("name")});
    QCOMPARE(sheet.page->column_view().column_pressed, 5);
    // The release goes to the header's viewport at a point inside section 5, where the press was,
    // so that the pair counts as a click and not as a drag.
    QTest::mouseRelease(sheet.header()->viewport(), Qt::LeftButton, Qt::NoModifier, sheet.section_point(5));
    process_events();
    QCOMPARE(sheet.selected(), QStringList{QStringLiteral("qty")});
    QCOMPARE(sheet.page->column_view().column_pressed, -1);
    QCOMPARE(sheet.page->column_view().column_entered, -1);
}

// err_if_not_selected decides whether an empty result brings up a box. visible_column_needed
// leaves hidden columns out of the result, and it also changes the wording of that box.
void TstColumnView::get_selected_columns_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<bool>("err_if_not_selected");
    QTest::addColumn<bool>("visible_column_needed");
    QTest::addColumn<QStringList>("result");
    QTest::addColumn<QString>("error");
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
    // Dropping id leaves the others in their selection order, city before name, although name
    // comes first in the grid.
    QTest::newRow("hidden left out") << "c7 ^0 ^2" << QStringList{"id"} << true << true
                                     << QStringList{"city", "name"} << "";
}

void TstColumnView::get_selected_columns()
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
    // The flags are set straight in the records after the gestures. Hiding through the page's own
    // command would clear the selection that this test needs.
    for (const QString &name : hidden)
        sheet.record(name).is_hidden = true;
    // The script is made after the gestures and has no answers queued, so its count covers just
    // the boxes that the call below brings up.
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

// The selection is saved by name because a step may reorder, rename or drop columns, after which
// the old positions would point to others.
void TstColumnView::save_and_restore_by_name()
{
    SheetFixture sheet;
    sheet.load_now();
    run_script(sheet, QStringLiteral("c6 ^1 ^3"));
    sheet.page->save_selected_columns();
    QCOMPARE(sheet.page->column_view().arr_prev_selected_columns_ordered, (QStringList{"score", "price", "active"}));

    // What a step renaming price to price2 leaves behind.
    sheet.record(QStringLiteral("price")).col_name = QStringLiteral("price2");
    // Clearing the selection leaves the saved names alone; otherwise the next call would have
    // nothing to bring back.
    sheet.page->clear_selection();
    // Three names were saved, but no record is called price any longer, so two come back. They are
    // numbered afresh as 0 and 1 with no gap where price was, and the next number is 2.
    QCOMPARE(sheet.page->select_previously_selected_columns(), 2);
    QCOMPARE(sheet.selected(), (QStringList{"score", "active"}));
    QCOMPARE(sheet.record(QStringLiteral("score")).select_order, 0);
    QCOMPARE(sheet.record(QStringLiteral("active")).select_order, 1);
    QCOMPARE(sheet.page->column_view().select_order_last_used, 2);
    QVERIFY(sheet.page->column_view().arr_prev_selected_columns_ordered.isEmpty());
    // Used once.
    QCOMPARE(sheet.page->select_previously_selected_columns(), 0);

    // Every record of a saved name comes back.
    sheet.page->clear_selection();
    // Two records now share one name. The single saved name selects both, so the count returned is
    // that of the records, not of the names.
    sheet.record(QStringLiteral("city")).col_name = QStringLiteral("name");
    sheet.page->column_view().arr_prev_selected_columns_ordered = {QStringLiteral("name")};
    QCOMPARE(sheet.page->select_previously_selected_columns(), 2);
    QCOMPARE(sheet.selected(), (QStringList{"name", "name"}));

    sheet.page->clear_selection();
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list)
        QCOMPARE(record.select_order, -1);
    // Clearing also starts the numbering again, so the next column clicked gets 0.
    sheet.click(4);
    QCOMPARE(sheet.record(QStringLiteral("day")).select_order, 0);
}

// The highlight covers 100 rows on either side of the top row shown, clipped to the grid. Top row
// 250 gives 150 to 350, and 30 gives 0 to 130. In 120 rows, 50 would reach 150 and stops at 119.
// Before any scroll the top row is -1, so the band ends at row 99.
void TstColumnView::highlight_band_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("top_row");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("middle") << 1000 << 250 << 150 << 350;
    QTest::newRow("near the top") << 1000 << 30 << 0 << 130;
    QTest::newRow("small grid") << 120 << 50 << 0 << 119;
    QTest::newRow("small grid, top") << 120 << 20 << 0 << 119;
    QTest::newRow("before any scroll") << 1000 << -1 << 0 << 99;
}

void TstColumnView::highlight_band()
{
    QFETCH(int, rows);
    QFETCH(int, top_row);
    QFETCH(int, first);
    QFETCH(int, last);
    SheetFixture sheet(SheetFixture::mixed_csv(rows));
    sheet.load_now();
    sheet.click(2);
    // The top row is written into the state directly, and the highlight is then asked for again,
    // so the band depends on this number and not on the size of the test window.
    sheet.page->column_view().last_displayed_row = top_row;
    sheet.page->_highlight_selected_columns();
    const QModelIndexList cells = sheet.view()->selectionModel()->selectedIndexes();
    QCOMPARE(cells.size(), last - first + 1);
    int min_row = INT_MAX;
    int max_row = -1;
    // All cells lie in column 2 and their number equals last - first + 1. With the right lowest
    // and highest row, that means the band has no gaps.
    for (const QModelIndex &cell : cells) {
        QCOMPARE(cell.column(), 2);
        min_row = std::min(min_row, cell.row());
        max_row = std::max(max_row, cell.row());
    }
    QCOMPARE(min_row, first);
    QCOMPARE(max_row, last);
}

void TstColumnView::gestures_wait_for_a_busy_page()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    // A copy is needed here, as a reference would compare the records with themselves.
    const std::vector<ColViewStat> before = sheet.page->wsm->ws->col_view_stat_list;

    // While a job may replace the column records, clicks, drags and right-clicks change nothing.
    sheet.page->set_ready(false);
    sheet.click(2);
    sheet.ctrl_click(3);
    sheet.drag(0, 2);
    sheet.right_click(4);
    QTableView *view = sheet.view();
    // A click on a cell has to be ignored as well: the remembered row stays at -1.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(1, 1)).center());
    process_events();
    const std::vector<ColViewStat> &after = sheet.page->wsm->ws->col_view_stat_list;
    QCOMPARE(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        QCOMPARE(after[i].is_selected, before[i].is_selected);
        QCOMPARE(after[i].select_order, before[i].select_order);
    }
    QCOMPARE(sheet.page->table_cell_click_row_index, -1);
    // A menu left open would take the mouse clicks that follow, so it is closed before the page is
    // tried again.
    if (QWidget *popup = QApplication::activePopupWidget())
        popup->close();

    // Once ready, the next click selects as usual.
    sheet.page->set_ready(true);
    sheet.click(2);
    QCOMPARE(sheet.selected().size(), 1);
}

void TstColumnView::row_press_and_cell_clicks()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);

    // A row header press selects the row and drops the column selection.
    emit sheet.view()->verticalHeader()->sectionPressed(4);
    process_events();
    QVERIFY(sheet.selected().isEmpty());
    QVERIFY(sheet.view()->selectionModel()->isRowSelected(4, QModelIndex()));
    // The view has to stand in single-item mode once the row is selected, so that the next click
    // on a cell picks that cell and not a row.
    QCOMPARE(sheet.view()->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(sheet.view()->selectionBehavior(), QAbstractItemView::SelectItems);

    // A cell click clears the column selection and only remembers the cell: no pop-up, neither
    // the first time nor the next, so keys typed afterwards never reach a menu.
    sheet.click(3);
    QTableView *view = sheet.view();
    const QPoint cell = view->visualRect(view->model()->index(2, 5)).center();
    // The second round catches a pop-up that would open when the same cell is clicked again.
    for (int click = 0; click < 2; ++click) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell);
        process_events();
        QVERIFY(sheet.selected().isEmpty());
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
        QCOMPARE(sheet.page->table_cell_click_row_index, 2);
        QCOMPARE(sheet.page->table_cell_click_column_index, 5);
    }
    // Had a menu been open, these letters would have searched it and Return would have run an
    // entry. The two lists below would then show a step or a filter.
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

// Presses keys on the grid with its cursor on a cell: "sp" Ctrl+Space, "sd" Ctrl+Shift+Down, "su"
// Ctrl+Shift+Up, "sr"/"sl" Shift+Right/Left, "r"/"l"/"d" plain Right, Left, Down, "row"
// Shift+Space.
static void press_keys(QTableView *view, const QString &keys)
{
    const QMap<QString, QPair<int, Qt::KeyboardModifiers>> table = {
        {"sp", {Qt::Key_Space, Qt::ControlModifier}},
        {"sd", {Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier}},
        {"su", {Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier}},
        {"sr", {Qt::Key_Right, Qt::ShiftModifier}},
        {"sl", {Qt::Key_Left, Qt::ShiftModifier}},
        {"r", {Qt::Key_Right, Qt::NoModifier}},
        {"l", {Qt::Key_Left, Qt::NoModifier}},
        {"d", {Qt::Key_Down, Qt::NoModifier}},
        {"row", {Qt::Key_Space, Qt::ShiftModifier}},
    };
    for (const QString &key : keys.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // A key name that is not in the table fails the test and ends this helper, before
        // operator[] could look it up and press an empty key.
        QVERIFY2(table.contains(key), qPrintable(key));
        QTest::keyClick(view, Qt::Key(table[key].first), table[key].second);
        // Events are processed after each key, so that the next one finds the cursor and the
        // selection as the last one left them.
        process_events();
    }
}

void TstColumnView::keys_select_columns_data()
{
    QTest::addColumn<int>("start_column");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("cursor_column");
    // Columns: 0 id, 1 price, 2 name, 3 active, 4 day, 5 qty, 6 score, 7 city.
    QTest::newRow("ctrl+space takes the cursor's column") << 2 << "sp" << "name" << 2;
    // The two plain moves take the cursor from column 2 to column 4, and Ctrl+Space there selects
    // day in place of name.
    QTest::newRow("ctrl+space replaces") << 2 << "sp r r sp" << "day" << 4;
    QTest::newRow("ctrl+shift+down takes the column") << 5 << "sd" << "qty" << 5;
    QTest::newRow("ctrl+shift+up takes the column") << 1 << "su" << "price" << 1;
    QTest::newRow("shift+right grows") << 1 << "sp sr sr" << "price,name,active" << 3;
    QTest::newRow("shift+left grows") << 3 << "sp sl" << "active,name" << 2;
    // The cursor is already in the first column, so Shift+Left adds nothing and leaves the
    // selection as it is.
    QTest::newRow("shift+left stops at the first column") << 0 << "sp sl" << "id" << 0;
    // With no column selected there is nothing to grow. The key moves the cursor from 1 to 2 and
    // no column becomes selected.
    QTest::newRow("shift+right without a column moves on") << 1 << "sr" << "" << 2;
    // Shift+Right has taken the cursor to column 2. Down then leaves it in that column, but drops
    // both selected columns.
    QTest::newRow("a plain move ends the selection") << 1 << "sp sr d" << "" << 2;
    QTest::newRow("shift+space takes the row") << 4 << "sp row" << "" << 4;
}

void TstColumnView::keys_select_columns()
{
    QFETCH(int, start_column);
    QFETCH(QString, keys);
    QFETCH(QString, selected);
    QFETCH(int, cursor_column);
    SheetFixture sheet;
    sheet.load_now();
    QTableView *view = sheet.view();
    // Row 3 leaves room above and below, so Up and Down both have somewhere to go. The checks on
    // the band and on the selected row use this row too.
    view->setCurrentIndex(view->model()->index(3, start_column));
    press_keys(view, keys);
    QCOMPARE(sheet.selected().join(QLatin1Char(',')), selected);
    QCOMPARE(view->currentIndex().column(), cursor_column);
    if (!selected.isEmpty()) {
        // The selection shows as the mouse's does: a band of cells in each selected column.
        for (const QString &name : selected.split(QLatin1Char(',')))
            QVERIFY(view->selectionModel()->isSelected(view->model()->index(3, sheet.record(name).view_index)));
    }
    if (keys.endsWith(QLatin1String("row")))
        QVERIFY(view->selectionModel()->isRowSelected(3, QModelIndex()));
}

void TstColumnView::keys_select_a_column_for_a_step()
{
    SheetFixture sheet;
    sheet.load_now();
    QTableView *view = sheet.view();
    view->setCurrentIndex(view->model()->index(0, 2));
    press_keys(view, QStringLiteral("sp"));
    ModalScript modal;
    // The answer is queued before the command because the dialog is modal: the command does not
    // return until the dialog has been answered.
    modal.answer(ModalSeam::Answer::ok(QStringLiteral("full_name")));
    sheet.page->on_rename_column();
    // The rename asks for the new name of the column the keys chose, and runs its step.
    QCOMPARE(modal.count(), 1);
    QCOMPARE(modal.last().kind, ModalSeam::Kind::Text);
    // The column's name may stand in the prompt or in the text offered for editing. Either one
    // shows that the rename is about the column the keys chose.
    QVERIFY2(modal.last().text.contains(QLatin1String("name")) || modal.last().value == QLatin1String("name"),
             qPrintable(modal.last().text));
    QCOMPARE(sheet.page->step_runs.size(), 1);
}

// The dark theme greys the selection and blackens button text in an inactive window: on the
// grid the selected column and the headers keep the active window's colours, also after the
// theme changes.
void TstColumnView::selection_and_headers_keep_their_colours_out_of_focus()
{
    // The palette belongs to the whole application, so the old one is kept and put back at the end
    // for the tests that follow.
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Base, QColor(23, 23, 23));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(50, 50, 50));
    dark.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::black);
    // The active and the inactive highlight differ on purpose. A grid that simply took over the
    // theme's inactive colours would show 54, 54, 54 and fail below.
    dark.setColor(QPalette::Active, QPalette::Highlight, QColor(49, 79, 120));
    dark.setColor(QPalette::Inactive, QPalette::Highlight, QColor(54, 54, 54));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    // The palette is set before the page is built, and the inner block destroys the page before
    // the old palette returns. What is tested is thus a page created under the dark theme.
    QApplication::setPalette(dark);
    {
        SheetFixture sheet;
        sheet.load_now();
        sheet.click(1);
        process_events();
        QTableView *view = sheet.view();
        QCOMPARE(view->palette().color(QPalette::Inactive, QPalette::Highlight), QColor(49, 79, 120));
        QCOMPARE(view->palette().color(QPalette::Inactive, QPalette::HighlightedText), QColor(Qt::white));
        QCOMPARE(view->horizontalHeader()->palette().color(QPalette::Inactive, QPalette::ButtonText),
                 QColor(Qt::white));
        // A theme change: the grid follows the new theme's active colours.
        QPalette light = dark;
        light.setColor(QPalette::Active, QPalette::Highlight, QColor(165, 205, 255));
        light.setColor(QPalette::Inactive, QPalette::Highlight, QColor(212, 212, 212));
        light.setColor(QPalette::Active, QPalette::ButtonText, Qt::black);
        // The new palette has to reach a grid that already exists and carries colours of its own.
        // The events are processed first so that the change is delivered before the colours are
        // read.
        QApplication::setPalette(light);
        process_events();
        QCOMPARE(view->palette().color(QPalette::Inactive, QPalette::Highlight), QColor(165, 205, 255));
        QCOMPARE(view->palette().color(QPalette::Active, QPalette::Highlight), QColor(165, 205, 255));
        QCOMPARE(view->horizontalHeader()->palette().color(QPalette::Inactive, QPalette::ButtonText),
                 QColor(Qt::black));
    }
    QApplication::setPalette(before);
}

void TstColumnView::scroll_keeps_highlight_on_selected_columns()
{
    SheetFixture sheet(SheetFixture::mixed_csv(1000));
    sheet.load_now();
    QScrollBar *bar = sheet.view()->verticalScrollBar();
    // The bar's value is the number of the top row, so 10 is remembered as it stands. With no
    // column selected, the scroll must not highlight anything.
    bar->setValue(10);
    QCOMPARE(sheet.page->column_view().last_displayed_row, 10);
    QVERIFY(sheet.view()->selectionModel()->selectedIndexes().isEmpty());

    sheet.click(6);
    bar->setValue(400);
    process_events();
    const QModelIndexList cells = sheet.view()->selectionModel()->selectedIndexes();
    // Scrolling to row 400 gives the band 300 to 500, which is 201 rows. Cells left over from the
    // band around row 10 would make the number larger.
    QCOMPARE(cells.size(), 201);
    QVERIFY(std::all_of(cells.begin(), cells.end(), [](const QModelIndex &c) { return c.column() == 6; }));
}

// ---------------------------------------------------------------------------------------------
// Widths, visibility and order

// Sets hidden flags and selects the given columns in order, straight in the records.
static void prepare(SheetFixture &sheet, const QStringList &hidden, const QStringList &selected)
{
    // The old selection is cleared first, but columns that are hidden already stay hidden. The
    // grid is not refreshed here; that is left to the command under test.
    sheet.page->clear_selection();
    for (const QString &name : hidden)
        sheet.record(name).is_hidden = true;
    for (const QString &name : selected) {
        ColViewStat &record = sheet.record(name);
        record.is_selected = true;
        // The numbers follow the order of the list, and the counter ends above the last one used,
        // as it does after real gestures.
        record.select_order = sheet.page->column_view().select_order_last_used++;
    }
}

// A run of hidden columns shrinks to a single pixel: its last column gets width 1 and those before
// it get 0. For visible columns a stored width of 50 or less becomes 100, so the rows with 50 and
// 51 mark the two sides of that limit.
void TstColumnView::restore_widths_data()
{
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<int>("stored_width");
    QTest::addColumn<QList<int>>("widths");
    // Widths of columns 1 to 7; name (2) gets stored_width.
    QTest::newRow("hidden run") << QStringList{"name", "active", "day"} << 120 << QList<int>{120, 0, 0, 1, 100, 100, 100};
    QTest::newRow("last column hidden") << QStringList{"city"} << 120 << QList<int>{120, 120, 100, 100, 100, 100, 1};
    QTest::newRow("narrow becomes 100") << QStringList() << 30 << QList<int>{120, 100, 100, 100, 100, 100, 100};
    QTest::newRow("51 stays") << QStringList() << 51 << QList<int>{120, 51, 100, 100, 100, 100, 100};
    QTest::newRow("50 becomes 100") << QStringList() << 50 << QList<int>{120, 100, 100, 100, 100, 100, 100};
}

void TstColumnView::restore_widths()
{
    QFETCH(QStringList, hidden);
    QFETCH(int, stored_width);
    QFETCH(QList<int>, widths);
    SheetFixture sheet;
    sheet.load_now();
    // From widths as the records hold them, whatever the fit on open gave.
    for (ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list)
        record.width = 100;
    sheet.record(QStringLiteral("price")).width = 120;
    sheet.record(QStringLiteral("name")).width = stored_width;
    for (const QString &name : hidden)
        sheet.record(name).is_hidden = true;
    sheet.page->restore_column_widths();
    QList<int> actual;
    // Column 0 is left out of the comparison, so the expected lists have seven entries, for price
    // to city.
    for (int column = 1; column <= 7; ++column)
        actual << sheet.view()->columnWidth(column);
    QCOMPARE(actual, widths);
}

void TstColumnView::widths_fit_on_open()
{
    const QString long_header = QStringLiteral("a_rather_long_column_header_name");
    const QString long_value = QStringLiteral("a value of forty characters or thereabouts");
    // The columns test one thing each: n has short header and values, the second a long header
    // over short values, words a single long value, and huge values far beyond the upper limit.
    QByteArray csv = "n," + long_header.toUtf8() + ",words,huge\n";
    for (int row = 0; row < 500; ++row) {
        // The longest words come late, where a first screen of rows would miss them.
        const QString words = row == 260 ? long_value : QStringLiteral("w%1").arg(row);
        csv += QByteArray::number(row % 10) + ",1," + words.toUtf8() + ',' + QByteArray(300, 'x') + '\n';
    }
    SheetFixture sheet(csv, QStringLiteral("wide.csv"));
    sheet.load_now();
    QTableView *view = sheet.view();
    // Cells and headers are measured with their own fonts, since the two may differ. The checks
    // ask for more than the bare text width, because a cell needs some room around its text.
    const QFontMetrics cells(view->font());
    const QFontMetrics headers(sheet.header()->font());
    // Short headers and values give narrow columns, never the 100 px of old.
    QVERIFY2(view->columnWidth(0) >= WSTabUI::MIN_FITTED_COLUMN_WIDTH && view->columnWidth(0) < 100,
             qPrintable(QString::number(view->columnWidth(0))));
    QVERIFY(view->columnWidth(1) > headers.horizontalAdvance(long_header));
    QVERIFY(view->columnWidth(2) > cells.horizontalAdvance(long_value));
    QVERIFY(view->columnWidth(1) <= WSTabUI::MAX_FITTED_COLUMN_WIDTH);
    QVERIFY(view->columnWidth(2) <= WSTabUI::MAX_FITTED_COLUMN_WIDTH);
    // A value of 300 characters is far wider than the limit, so the column ends exactly at it.
    QCOMPARE(view->columnWidth(3), WSTabUI::MAX_FITTED_COLUMN_WIDTH);
    // The records keep the fitted widths, and a width the user set survives a reload.
    QCOMPARE(sheet.record(QStringLiteral("words")).width, view->columnWidth(2));
    view->setColumnWidth(2, 150);
    // Storing copies the view's width of 150 into the record. The reload then has to take it from
    // there and not fit the column again to its long value.
    sheet.page->store_column_widths();
    sheet.page->_update_data_tab_with_loaded_data();
    QCOMPARE(view->columnWidth(2), 150);
}

// A model of a million rows that counts the cells asked for.
class MillionRows : public QAbstractTableModel
{
public:
    // The counter is mutable because data() is const. It counts requests for display text;
    // questions about font, alignment and the like are answered empty before it is raised.
    mutable int asked = 0;
    int rowCount(const QModelIndex & = {}) const override { return 1000000; }
    int columnCount(const QModelIndex & = {}) const override { return 1; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        ++asked;
        // The only long value sits in the last row. Measuring it would widen the column and show
        // that the fit went beyond its sample.
        return index.row() == 999999 ? QStringLiteral("the last row's long value, never measured") : QStringLiteral("v");
    }
};

void TstColumnView::fitting_reads_a_sample_of_rows()
{
    MillionRows model;
    // The view is created without a parent, so the pointer owns it. It is declared after the model
    // and thus destroyed first, while the model it shows still exists.
    std::unique_ptr<QTableView> view(WSTabUI::create_table_view(nullptr));
    view->setModel(&model);
    const int width = WSTabUI::fitted_column_width(view.get(), 0);
    // The lower bound matters too: a fit that read no cells at all would also give a narrow
    // column.
    QVERIFY2(model.asked > 0 && model.asked <= WSTabUI::FITTED_SAMPLE_ROWS, qPrintable(QString::number(model.asked)));
    QCOMPARE(width, WSTabUI::MIN_FITTED_COLUMN_WIDTH);
}

void TstColumnView::width_survives_hide_and_show()
{
    SheetFixture sheet;
    sheet.load_now();
    // The width is set in the view alone. Hiding the column has to save it to the record before
    // the section shrinks to one pixel, or there would be nothing to return to.
    sheet.view()->setColumnWidth(3, 173);
    sheet.click(3);
    sheet.page->on_toggle_visible_column();
    QVERIFY(sheet.record(QStringLiteral("active")).is_hidden);
    QCOMPARE(sheet.view()->columnWidth(3), 1);
    // Hiding cleared the selection, and the column is now one pixel wide, so it is selected
    // through its record instead of by a click.
    prepare(sheet, {}, {QStringLiteral("active")});
    sheet.page->on_toggle_visible_column();
    QVERIFY(!sheet.record(QStringLiteral("active")).is_hidden);
    QCOMPARE(sheet.view()->columnWidth(3), 173);
}

// In the layouts a leading "-" marks a hidden column. If one of the selected columns is hidden the
// command shows, otherwise it hides.
void TstColumnView::toggle_data()
{
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("layout");
    // Columns: 0 id, 1 price, 2 name, 3 active, 4 day, 5 qty, 6 score, 7 city.
    QTest::newRow("show a hidden run") << QStringList{"price", "name"} << QStringList{"name"}
                                       << QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"};
    QTest::newRow("hide") << QStringList{"price", "name"} << QStringList{"id", "active"}
                          << QStringList{"-id", "-price", "-name", "-active", "day", "qty", "score", "city"};
    // day is hidden, so the command shows even though qty is visible. name is hidden too, but it
    // is not part of day's run and stays hidden.
    QTest::newRow("visible and hidden selected: show") << QStringList{"name", "day"} << QStringList{"qty", "day"}
                                                       << QStringList{"id", "price", "-name", "active", "day", "qty", "score", "city"};
    QTest::newRow("run at the left edge") << QStringList{"id", "price", "day"} << QStringList{"price"}
                                          << QStringList{"id", "price", "name", "active", "-day", "qty", "score", "city"};
    QTest::newRow("run at the right edge") << QStringList{"score", "city", "name"} << QStringList{"city"}
                                           << QStringList{"id", "price", "-name", "active", "day", "qty", "score", "city"};
}

void TstColumnView::toggle()
{
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, selected);
    QFETCH(QStringList, layout);
    SheetFixture sheet;
    sheet.load_now();
    prepare(sheet, hidden, selected);
    ModalScript modal;
    sheet.page->on_toggle_visible_column();
    // With columns selected the command has nothing to ask, so no box may come up.
    QCOMPARE(modal.count(), 0);
    QCOMPARE(sheet.layout(), layout);
    QVERIFY(sheet.selected().isEmpty());
    QVERIFY(sheet.view()->selectionModel()->selectedIndexes().isEmpty());
    // Hidden columns show blank in the grid.
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        // The header title is blank exactly for the hidden columns, since even at one pixel some
        // of the text could show.
        const QVariant title = sheet.page->gridmodel->headerData(record.view_index, Qt::Horizontal);
        QCOMPARE(title.toString().isEmpty(), record.is_hidden);
    }
}

void TstColumnView::toggle_with_nothing_selected()
{
    SheetFixture sheet;
    sheet.load_now();
    {
        ModalScript modal;
        sheet.page->on_toggle_visible_column();
        QCOMPARE(modal.count(), 1);
        QCOMPARE(modal.last().text, QStringLiteral("Please select column(s) to hide."));
    }
    prepare(sheet, {QStringLiteral("name"), QStringLiteral("qty")}, {});
    // The width is put into the record while the column is hidden. The last block of this test
    // expects it back when the column is shown.
    sheet.record(QStringLiteral("name")).width = 140;
    {
        ModalScript modal;
        // Answering No has to leave everything as it was. That is why the next block can ask the
        // same question again and answer Yes.
        modal.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        sheet.page->on_toggle_visible_column();
        QCOMPARE(modal.last().title, QStringLiteral("Make all columns visible?"));
        QCOMPARE(modal.last().text,
                 QStringLiteral("No column(s) selected.\nWould you like to make all hidden columns visible?"));
        QCOMPARE(modal.last().default_button, QMessageBox::Yes);
        QVERIFY(sheet.record(QStringLiteral("name")).is_hidden);
    }
    {
        // The scripts live in blocks of their own, so each one starts without requests or answers
        // from the one before.
        ModalScript modal;
        modal.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        sheet.page->on_toggle_visible_column();
        QCOMPARE(sheet.layout(), (QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"}));
        QCOMPARE(sheet.view()->columnWidth(2), 140);
    }
}

void TstColumnView::move_data()
{
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("layout");
    QTest::newRow("block left") << "<" << QStringList() << QStringList{"price", "name"}
                                << QStringList{"price", "name", "id", "active", "day", "qty", "score", "city"};
    // id is at the edge and price stands right behind it, so neither can move. active has a free
    // neighbour on its left and still changes places with name.
    QTest::newRow("block at the edge stays") << "<" << QStringList() << QStringList{"id", "price", "active"}
                                             << QStringList{"id", "price", "active", "name", "day", "qty", "score", "city"};
    QTest::newRow("last column right") << ">" << QStringList() << QStringList{"city"}
                                       << QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"};
    QTest::newRow("block right") << ">" << QStringList() << QStringList{"name", "active"}
                                 << QStringList{"id", "price", "day", "name", "active", "qty", "score", "city"};
    // A hidden column counts as a neighbour. active changes places with name and moves from 3 to
    // 2, although the visible columns look the same afterwards.
    QTest::newRow("past a hidden neighbour") << "<" << QStringList{"name"} << QStringList{"active"}
                                             << QStringList{"id", "price", "active", "-name", "day", "qty", "score", "city"};
    QTest::newRow("nothing selected") << ">" << QStringList() << QStringList()
                                      << QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"};
}

void TstColumnView::move()
{
    QFETCH(QString, direction);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, selected);
    QFETCH(QStringList, layout);
    SheetFixture sheet;
    sheet.load_now();
    prepare(sheet, hidden, selected);
    if (direction == QLatin1String("<"))
        sheet.page->on_move_column_left();
    else
        sheet.page->on_move_column_right();
    QCOMPARE(sheet.layout(), layout);
    QCOMPARE(sheet.selected(), selected);
    // The grid shows the moved columns under their titles, highlighted where they now stand.
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        const QString title = sheet.page->gridmodel->headerData(record.view_index, Qt::Horizontal).toString();
        // The title is compared by its end, so that something in front of the name, such as a sort
        // arrow, does not matter. Hidden columns have a blank title and are left out.
        if (!record.is_hidden)
            QVERIFY2(title.endsWith(record.col_name), qPrintable(title));
        // Row 0 stands for the whole highlight, as the band includes it while the grid has not
        // been scrolled.
        const bool highlighted = sheet.view()->selectionModel()->isSelected(sheet.view()->model()->index(0, record.view_index));
        QCOMPARE(highlighted, record.is_selected);
    }
}

void TstColumnView::widths_follow_moved_columns()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.view()->setColumnWidth(1, 180);
    // price takes its 180 pixels along to position 2. name moves to position 1 with a stored width
    // of 45, which is below the limit for narrow columns and so becomes 100.
    sheet.view()->setColumnWidth(2, 45);
    sheet.click(1);
    sheet.page->on_move_column_right();
    QCOMPARE(sheet.view()->columnWidth(2), 180);
    QCOMPARE(sheet.view()->columnWidth(1), 100);
}

void TstColumnView::busy_page_refuses()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(2);
    sheet.page->set_ready(false);
    ModalScript modal;
    sheet.page->on_move_column_left();
    sheet.page->on_toggle_visible_column();
    // Both commands were refused, each with a box of its own. The layout still has a plain "name"
    // at position 2, so it was neither moved nor hidden.
    QCOMPARE(modal.count(), 2);
    QCOMPARE(modal.last().text, QStringLiteral("Worksheet is busy.."));
    QCOMPARE(modal.last().title, QStringLiteral("Busy"));
    QCOMPARE(sheet.layout().at(2), QStringLiteral("name"));
    sheet.page->set_ready(true);
}

void TstColumnView::grid_rebuild_clears_selection()
{
    SheetFixture sheet;
    sheet.load_now();
    // A QPointer turns null when its object is deleted, so the test can see that the old model is
    // gone without touching freed memory.
    QPointer<ZLVTM> first_model = sheet.page->gridmodel.get();
    sheet.click(2);
    sheet.page->_update_gridmodel();
    QVERIFY(sheet.selected().isEmpty());
    QVERIFY(sheet.view()->selectionModel()->selectedIndexes().isEmpty());
    // The old model is gone and the view shows the new one.
    QVERIFY(!first_model);
    QCOMPARE(sheet.view()->model(), sheet.page->gridmodel.get());

    // A rebuild after steps brings the saved selection back with its statistics.
    sheet.click(5);
    // The selection has to be saved before the rebuild, which clears it. The update then selects
    // the saved names again.
    sheet.page->save_selected_columns();
    sheet.page->_update_tab();
    QCOMPARE(sheet.selected(), QStringList{QStringLiteral("qty")});
    QCOMPARE(sheet.page->state(), TabState::READY);
}

void TstColumnView::sort_arrows_follow_the_last_sort()
{
    SheetFixture sheet;
    sheet.load_now();
    // Builds a sort step without running it, which is enough here because the arrows are drawn
    // from the list of steps and not from the order of the rows.
    const auto sort_step = [](const QStringList &columns, const QVariantList &ascending) {
        StepParams params;
        params.insert(StepParam::COLUMN_LIST, columns);
        params.insert(StepParam::ASCENDING_LIST, ascending);
        return make_step(StepType::SORT, params);
    };
    // Two sorts are appended. The later one decides, so name gets no arrow although the first step
    // sorted by it.
    sheet.page->wsm->ws->step_list << sort_step({QStringLiteral("name")}, {true})
                                   << sort_step({QStringLiteral("qty"), QStringLiteral("price")}, {false, true});
    sheet.page->refresh_model_view();
    const auto title = [&sheet](int column) {
        return sheet.page->gridmodel->headerData(column, Qt::Horizontal).toString();
    };
    QCOMPARE(title(2), QStringLiteral("name"));
    // The indicator takes the column's place in the sort and its direction: qty is first and
    // descending, price second and ascending.
    QCOMPARE(title(5), ZLVTM::sort_indicator(0, false) + QStringLiteral("qty"));
    QCOMPARE(title(1), ZLVTM::sort_indicator(1, true) + QStringLiteral("price"));
}

// ---------------------------------------------------------------------------------------------
// Column statistics

static bool hist_shown(const SheetFixture &sheet)
{
    return sheet.page->ui->mini_hist_action->isVisible();
}

// Fills the cache as finished jobs would.
static void cache_stats(SheetFixture &sheet, const QStringList &names)
{
    // The current generation is passed along with each result, so that the page accepts it. With
    // an older number it would be dropped as out of date.
    for (const QString &name : names)
        sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(name), sheet.page->column_view().col_stats_cache_generation);
}

void TstColumnView::shown_for_numeric_and_bool_columns_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<bool>("shown");
    QTest::newRow("int64") << 0 << true;
    QTest::newRow("float64") << 1 << true;
    QTest::newRow("object") << 2 << false;
    QTest::newRow("bool") << 3 << true;
    QTest::newRow("datetime") << 4 << false;
}

void TstColumnView::shown_for_numeric_and_bool_columns()
{
    QFETCH(int, section);
    QFETCH(bool, shown);
    SheetFixture sheet;
    sheet.load_now();
    // The numeric and bool columns are put in the cache beforehand, so the click can show them at
    // once and no job has to be waited for.
    cache_stats(sheet, {"id", "price", "active"});
    sheet.click(section);
    QCOMPARE(hist_shown(sheet), shown);
    // The summary in the status bar comes and goes together with the histogram.
    QCOMPARE(SheetFixture::status_bar2().startsWith(QStringLiteral(" Count: ")), shown);
}

void TstColumnView::status_bar_summary()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    const ColStatsPtr stats = sheet.page->column_view().col_stats_cache_list.front();
    const NumberFormatUtil &format = sheet.page->number_format_util;
    // The statistics are kept as doubles. The count is turned into a whole number before
    // formatting so that it is written as one. It is 282 because 18 of the 300 prices are missing,
    // rows 0, 17 and so on up to 289.
    const double count = stats->stats.value(QStringLiteral("count"));
    const double mean = stats->stats.value(QStringLiteral("mean"));
    // The sum is the count times the mean.
    QCOMPARE(SheetFixture::status_bar2(), QStringLiteral(" Count: ") + format.format_number(qint64(count)) +
                                              QStringLiteral("   |   Sum: ") + format.format_number(count * mean) +
                                              QStringLiteral("   |   Std Dev: ") +
                                              format.format_number(stats->stats.value(QStringLiteral("std"))) +
                                              QStringLiteral(" "));
    // 300 rows of which every 17th price is missing.
    QCOMPARE(qint64(count), 282);
}

// The histogram needs exactly one visible selected column. Hidden ones in the selection do not
// count, so hiding price leaves qty as the one to show.
void TstColumnView::selection_rules()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price", "qty"});
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    // Two columns: hidden, second status text blank.
    sheet.ctrl_click(5);
    QVERIFY(!hist_shown(sheet));
    QVERIFY(SheetFixture::status_bar2().isEmpty());
    // One visible column plus hidden ones: the visible one's statistics.
    sheet.record(QStringLiteral("price")).is_hidden = true;
    // The flag was changed in the record and not by a gesture, so the page has to be told to look
    // at the selection again.
    sheet.page->_handle_column_selection();
    QVERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->column_view().last_hist_col_name, QStringLiteral("qty"));
    // A cell click hides them.
    emit sheet.view()->clicked(sheet.view()->model()->index(1, 1));
    process_events();
    QVERIFY(!hist_shown(sheet));
}

void TstColumnView::reselecting_redraws_nothing()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    const QString max_text = sheet.page->ui->mini_hist->right3ValueLabel->text();
    QVERIFY(!max_text.isEmpty());
    // Different figures in the cache are not drawn while price stays on screen.
    auto changed = std::make_shared<ColStats>(*sheet.page->column_view().col_stats_cache_list.front());
    changed->stats[QStringLiteral("max")] = 123456.0;
    sheet.page->column_view().col_stats_cache_list.front() = changed;
    sheet.click(1);
    QCOMPARE(sheet.page->ui->mini_hist->right3ValueLabel->text(), max_text);
}

void TstColumnView::cache_miss_hides_at_once()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    // qty is not in the cache. The histogram of price has to go at once, or it would stand there
    // as if it belonged to qty. The name is already set to qty, so a result that comes later can
    // be matched with it.
    sheet.click(5);
    QVERIFY(!hist_shown(sheet));
    QCOMPARE(sheet.page->column_view().last_hist_col_name, QStringLiteral("qty"));
}

void TstColumnView::late_result_for_another_column_is_cached_not_shown()
{
    SheetFixture sheet;
    sheet.load_now();
    // Neither column is cached yet, so both clicks are waiting for a result, and the last one
    // decides which result may be shown.
    sheet.click(1);
    sheet.click(5);
    // price's job finishes after the user moved on to qty.
    sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(QStringLiteral("price")),
                                    sheet.page->column_view().col_stats_cache_generation);
    // The result for price is still kept, so that going back to the column later needs no new job.
    QCOMPARE(sheet.page->column_view().col_stats_cache_list.size(), size_t(1));
    QVERIFY(!hist_shown(sheet));
    QCOMPARE(sheet.page->column_view().last_hist_col_name, QStringLiteral("qty"));
    // qty's own result is shown.
    sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(QStringLiteral("qty")),
                                    sheet.page->column_view().col_stats_cache_generation);
    QVERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->column_view().last_hist_col_name, QStringLiteral("qty"));
    // Going back to price uses the cache.
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->column_view().last_hist_col_name, QStringLiteral("price"));
}

void TstColumnView::result_from_before_a_step_run_is_dropped()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    // The number is read before the cache is cleared, as a job started at that moment would carry
    // it. Clearing moves the page on to a new one, and the result is refused although price is
    // still selected.
    const quint64 generation = sheet.page->column_view().col_stats_cache_generation;
    // A step run empties the cache while the job computes.
    sheet.page->clear_col_stats_cache();
    sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(QStringLiteral("price")), generation);
    QVERIFY(sheet.page->column_view().col_stats_cache_list.empty());
    QVERIFY(!hist_shown(sheet));
    // No result at all changes nothing either.
    sheet.page->_on_col_stats_ready({}, sheet.page->column_view().col_stats_cache_generation);
    QVERIFY(sheet.page->column_view().col_stats_cache_list.empty());
}

void TstColumnView::result_replaces_the_cached_entry()
{
    SheetFixture sheet;
    sheet.load_now();
    // Three results give two entries. The second one for price replaces the first where it stands,
    // so price stays at the front.
    cache_stats(sheet, {"price", "qty", "price"});
    QCOMPARE(sheet.page->column_view().col_stats_cache_list.size(), size_t(2));
    QCOMPARE(sheet.page->column_view().col_stats_cache_list.at(0)->col_name, QStringLiteral("price"));
}

void TstColumnView::display_without_argument()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price", "qty"});
    sheet.click(1);
    sheet.ctrl_click(5);
    // Selecting a second column has hidden the histogram, so it is shown again by hand. The calls
    // below then prove that display_col_stats without a name returns false and leaves the
    // histogram as it was, with two columns selected and with none.
    sheet.page->ui->display_mini_hist();
    QVERIFY(!sheet.page->display_col_stats());
    QVERIFY(hist_shown(sheet));
    sheet.page->clear_selection();
    QVERIFY(!sheet.page->display_col_stats());
    QVERIFY(hist_shown(sheet));
}

void TstColumnView::malformed_statistics_hide_the_histogram()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    auto broken = std::make_shared<ColStats>(*sheet.page->column_view().col_stats_cache_list.front());
    // One bin edge is removed, so the edges no longer fit the bins. The change is made on a copy,
    // since the entry may be shared.
    broken->bin_edges.pop_back();
    sheet.page->column_view().col_stats_cache_list.front() = broken;
    QVERIFY(!sheet.page->display_col_stats(QStringLiteral("price")));
    QVERIFY(!hist_shown(sheet));
    // broken is still the object in the cache, so changing it here changes the entry too. The
    // edges are made whole again first, to leave the absent quartile as the one thing wrong.
    broken->bin_edges = sheet.page->wsm->get_col_stats(QStringLiteral("price"))->bin_edges;
    broken->stats.remove(QStringLiteral("75%"));
    QVERIFY(!sheet.page->display_col_stats(QStringLiteral("price")));
}

void TstColumnView::histogram_filters_act_on_the_shown_column_only()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price", "qty"});
    sheet.click(1);
    WSTabUI *ui = sheet.page->ui;
    // The two actions read these bounds: the low part gives "price <= 40" and the high part "price
    // >= 20". The low bound may lie above the high one, as the two filters are independent.
    ui->mini_hist_filter_action_low_val = 40.0;
    ui->mini_hist_filter_action_high_val = 20.0;
    ui->action_filter_hist_show_low->trigger();
    ui->action_filter_hist_show_high->trigger();
    QCOMPARE(sheet.page->quick_filters, (QStringList{"price <= 40", "price >= 20"}));

    // Two columns selected: nothing on screen, no filter.
    sheet.ctrl_click(5);
    ui->action_filter_hist_show_low->trigger();
    QCOMPARE(sheet.page->quick_filters.size(), 2);

    // Disabled while the page is busy.
    sheet.click(5);
    // A disabled action ignores trigger(), so the test looks at the enabled state itself and makes
    // the next filter after the page is ready again.
    sheet.page->set_ready(false);
    QVERIFY(!ui->action_filter_hist_show_low->isEnabled());
    QVERIFY(!ui->action_filter_hist_show_high->isEnabled());
    sheet.page->set_ready(true);
    ui->action_filter_hist_show_high->trigger();
    QCOMPARE(sheet.page->quick_filters.last(), QStringLiteral("qty >= 20"));
    // Reaching the page again does not connect a second time.
    sheet.page->remove_actions();
    sheet.page->insert_actions();
    // Three filters are there by now, and this trigger has to add one. Connected twice, it would
    // add two and make five.
    ui->action_filter_hist_show_high->trigger();
    QCOMPARE(sheet.page->quick_filters.size(), 4);
}

void TstColumnView::failures_in_grid_and_histogram_slots_reach_the_hook()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    QStringList caught;
    // The handler is set for the whole process and refers to a local list. The previous one has to
    // be put back before that list goes out of scope.
    const UncaughtExceptionHandler previous = set_uncaught_exception_handler(
        [&caught](const QString &context, std::exception_ptr) { caught << context; });
    sheet.page->hooks_throw = true;
    // A header click as the user makes it, and the histogram's filter: neither failure unwinds
    // through Qt; both are handed to the hook.
    sheet.click(3);
    sheet.page->ui->mini_hist_filter_action_low_val = 40.0;
    sheet.click(1);
    sheet.page->ui->action_filter_hist_show_low->trigger();
    sheet.page->hooks_throw = false;
    set_uncaught_exception_handler(previous);
    QVERIFY2(caught.size() >= 2, qPrintable(caught.join(QLatin1Char('|'))));
    QVERIFY(caught.contains(QStringLiteral("the histogram's filter")));
    QVERIFY(caught.contains(QStringLiteral("a click on the grid's header")));
}

void TstColumnView::failed_statistics_are_told()
{
    // A job whose statistics cannot be made says so where they would show, with the reason, while
    // its column is still the one selected; it caches and shows nothing.
    SheetFixture sheet;
    sheet.load_now();
    // Real jobs are wanted here, since the message comes from a job that fails and not from a
    // result handed in by the test.
    sheet.page->run_col_stats_jobs = true;
    sheet.click(2);
    QVERIFY(SheetFixture::status_bar2().isEmpty());
    // The job for the text column is started by hand. It runs on another thread, so the message is
    // waited for and not expected at once.
    sheet.page->_start_col_stats_thread(QStringLiteral("name"));
    QTRY_VERIFY(!SheetFixture::status_bar2().isEmpty());
    QVERIFY2(SheetFixture::status_bar2().startsWith(
                 QStringLiteral(" Statistics of \"name\" could not be made: Column \"name\" holds ")),
             qPrintable(SheetFixture::status_bar2()));
    QVERIFY(SheetFixture::status_bar2().contains(QStringLiteral("statistics need numbers")));
    QVERIFY(!hist_shown(sheet));
    QVERIFY(sheet.page->column_view().col_stats_cache_list.empty());

    // Once another column is chosen, the failure of the one before is not told over it.
    sheet.click(4);
    // The old message is wiped first, so that one shown after this point can be told from the one
    // before.
    sheet.page->show_status_bar2(QString());
    // The flag shows that the finished handler has run. Without it, an empty status bar could just
    // mean that the job was still at work.
    bool finished = false;
    auto *job = new ColStatsThread(sheet.page.get(), sheet.page->wsm, QStringLiteral("name"));
    sheet.page->start_dynamic_thread(job, [&](ZLVThread *done) {
        // The current generation is passed, so the result is not put aside as outdated. If nothing
        // is shown, it is because another column is selected.
        sheet.page->_col_stats_thread_finished(done, sheet.page->column_view().col_stats_cache_generation);
        finished = true;
    });
    QTRY_VERIFY(finished);
    QVERIFY(SheetFixture::status_bar2().isEmpty());
}

void TstColumnView::statistics_job_fills_the_cache()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.page->run_col_stats_jobs = true;
    // The click finds no entry for score and starts a job, and the histogram appears when its
    // result arrives.
    sheet.click(6);
    QTRY_VERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->column_view().last_hist_col_name, QStringLiteral("score"));
    QCOMPARE(sheet.page->column_view().col_stats_cache_list.size(), size_t(1));
    // Back to it later: from the cache, no new job.
    sheet.click(1);
    sheet.click(6);
    QVERIFY(hist_shown(sheet));
    // score was clicked twice but is listed once, as the second click found it in the cache. price
    // is there because the click in between needed a job.
    QCOMPARE(sheet.page->col_stats_jobs, (QStringList{"score", "price"}));
}

void TstColumnView::cached_statistics_follow_a_rename()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    // qty is cached first, so price is the second entry. The rename has to find it by name and
    // leave both the other entry and the order alone.
    cache_stats(sheet, {QStringLiteral("qty"), QStringLiteral("price")});
    {
        ModalScript modal;
        modal.answer(ModalSeam::Answer::ok(QStringLiteral("cost")));
        sheet.page->on_rename_column();
        QCOMPARE(modal.count(), 1);
    }
    // The rename step went to the step runner; the cache already knows the column by its new name.
    QCOMPARE(sheet.page->step_runs.size(), 1);
    QStringList cached;
    for (const ColStatsPtr &entry : sheet.page->column_view().col_stats_cache_list)
        cached << entry->col_name;
    QCOMPARE(cached, (QStringList{"qty", "cost"}));
    // The statistics can be shown under the new name and no longer under the old one, so the entry
    // was renamed and not copied.
    QVERIFY(sheet.page->display_col_stats(QStringLiteral("cost")));
    QVERIFY(!sheet.page->display_col_stats(QStringLiteral("price")));
}

// Returns what qExec returns: zero when every test passed, otherwise a count of failures. The
// caller has to have a QApplication running already, because the tests create widgets.
int run_tst_columnview(int argc, char **argv)
{
    TstColumnView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_columnview.moc"
