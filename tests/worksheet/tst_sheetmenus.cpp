// The worksheet page's actions, pop-up menus and toolbar reset.
#include "sheetfixture.h"

#include "foundation/appstatus.h"
#include "worksheet/columnview.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSet>
#include <QTableView>
#include <QTest>
#include <QToolBar>

// Drives a worksheet page through its menus, toolbar, grid header and cells, and checks what
// becomes visible, enabled or selected. Each test builds its own SheetFixture, and load_now fills
// the grid where a test needs data. Actions are looked up by name with _find_action, then their
// popup_menu, main_menu, popup_action or toolbar_action is read or triggered. Right clicks are
// made by emitting customContextMenuRequested; after process_events, open_popup finds the menu
// that appeared, and the test closes it so that a later search does not find it again. Slots
// ending in _data supply the rows for the slot they are named after.
class TstSheetMenus : public QObject
{
    Q_OBJECT

private slots:
    void declares_67_actions();
    void menus_and_drop_downs();
    void toolbar_levels();
    void header_right_click_data();
    void header_right_click();
    void header_right_click_beside_the_columns();
    void header_menu_on_a_page_without_grid();
    void cell_right_click();
    void tab_bar_and_main_window_hooks();
    void worker_entries_data();
    void worker_entries();
    void activity_icon_after_comments();
    void activity_pane();
};

// Hidden entries are listed too, since only separators are skipped. A comparison with this list
// therefore pins the content and order of a menu, not what the user currently sees.
static QStringList entry_texts(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}

// Searches the test window's whole object tree, so a popup is found only if it descends from that
// window. Returns the first visible menu or null, which is why a menu left open would be mistaken
// for the next one.
static QMenu *open_popup()
{
    for (QMenu *menu : test_win().findChildren<QMenu *>()) {
        if (menu->isVisible())
            return menu;
    }
    return nullptr;
}

void TstSheetMenus::declares_67_actions()
{
    SheetFixture sheet;
    // QCOMPARE needs the same type on both sides, hence the size_t around the literal.
    QCOMPARE(sheet.page->tab_action_list.size(), size_t(67));
    QSet<QString> names;
    QSet<QString> shortcuts;
    for (const auto &action : sheet.page->tab_action_list) {
        QVERIFY2(!names.contains(action->name), qPrintable(action->name));
        names.insert(action->name);
        // Actions without a shortcut share the empty string, so they are kept out of the duplicate
        // check.
        if (!action->shortcut.isEmpty()) {
            QVERIFY2(!shortcuts.contains(action->shortcut), qPrintable(action->shortcut));
            shortcuts.insert(action->shortcut);
        }
    }
    // These three lines pin the order as well as the names. Index 57 is the 58th action, so
    // inserting or removing an action ahead of it shifts it and fails here.
    QCOMPARE(sheet.page->tab_action_list.front()->name, QStringLiteral("analyze"));
    QCOMPARE(sheet.page->tab_action_list.at(57)->name, QStringLiteral("export_code"));
    QCOMPARE(sheet.page->tab_action_list.back()->name, QStringLiteral("filter_in_popup"));
}

void TstSheetMenus::menus_and_drop_downs()
{
    SheetFixture sheet;
    WSTab *page = sheet.page.get();
    QCOMPARE(entry_texts(page->_find_action(QStringLiteral("data_prep"))->popup_menu),
             (QStringList{"Sort", "Filter", "Show / Hide", "Move Left", "Move Right", "Delete", "Rename", "Split",
                          "Convert", "Missing", "Group By", "Categorical", "One Hot", "Join", "Excel Prep", "Formula",
                          "Query", "Code", "GPT"}));
    // The main menu has 21 entries against 19 in the pop-up; the two extra ones are Sort Ascending
    // and Sort Descending.
    QCOMPARE(entry_texts(page->_find_action(QStringLiteral("data_prep"))->main_menu),
             (QStringList{"Sort", "Sort Ascending", "Sort Descending", "Filter", "Show / Hide", "Move Left",
                          "Move Right", "Delete", "Rename", "Split", "Convert", "Missing", "Group By", "Categorical",
                          "One Hot", "Join", "Excel Prep", "Formula", "Query", "Code", "GPT"}));
    QCOMPARE(entry_texts(page->_find_action(QStringLiteral("cell_popup"))->popup_menu),
             (QStringList{"Change Values", "Filter to remove cell value", "Filter to keep cell value",
                          "Filter to keep <", "Filter to keep <=", "Filter to keep >", "Filter to keep >=",
                          "Filter menu"}));
    QCOMPARE(entry_texts(page->_find_action(QStringLiteral("steps_main"))->main_menu),
             (QStringList{"Steps", "Undo", "Redo", "Logs", "Deploy"}));
    QCOMPARE(entry_texts(page->_find_action(QStringLiteral("advanced_main"))->main_menu),
             (QStringList{"Formula", "Query", "Code", "GPT", "Model", "Predict"}));
    QCOMPARE(entry_texts(page->_find_action(QStringLiteral("steps"))->popup_menu),
             (QStringList{"Undo", "Redo", "Logs"}));
    // Counts all entries whatever their visibility: Upload To Cloud, Load fresh data and the seven
    // that worker_entries expects with a node make nine.
    QCOMPARE(entry_texts(page->_find_action(QStringLiteral("cloud_worker_config"))->popup_menu).size(), 9);
    // The menu entry carries the shortcut.
    QCOMPARE(page->_find_action(QStringLiteral("sort_asc"))->popup_action->shortcut(),
             QKeySequence(QStringLiteral("Ctrl+Down")));
}

void TstSheetMenus::toolbar_levels()
{
    SheetFixture sheet;
    sheet.load_now();
    WSTab *page = sheet.page.get();
    // Collects texts in tab_action_list order, not in toolbar order. Actions that have no toolbar
    // button are passed over.
    const auto visible_buttons = [page] {
        QStringList texts;
        for (const auto &action : page->tab_action_list) {
            if (action->toolbar_action && action->toolbar_action->isVisible())
                texts << action->text;
        }
        return texts;
    };
    QCOMPARE(visible_buttons(), (QStringList{"Analyze", "Prepare", "Formula", "Query", "Code", "GPT", "Model",
                                             "Predict", "Steps", "Activity", "Worker", "Deploy"}));
    // Triggering a group button replaces the top level with the buttons of that group and brings
    // up the back button, which leads to the top level again.
    page->_find_action(QStringLiteral("analyze"))->toolbar_action->trigger();
    QCOMPARE(visible_buttons(), (QStringList{"Profile", "Graph", "Group By", "Quick Stats", "Quick Pivot"}));
    QVERIFY(page->back_toolbar_action->isVisible());
    page->back_toolbar_action->trigger();
    QVERIFY(!page->back_toolbar_action->isVisible());
    // Twelve is the length of the top-level list compared above, so going back restores the full
    // set.
    QCOMPARE(visible_buttons().size(), 12);
    page->_find_action(QStringLiteral("data_prep"))->toolbar_action->trigger();
    QCOMPARE(visible_buttons().size(), 19);
    page->back_toolbar_action->trigger();
}

void TstSheetMenus::header_right_click_data()
{
    QTest::addColumn<bool>("no_rows");
    // Header sections to click before the right click: the first with a plain click, the others
    // with Ctrl. An empty list means no selection to start from.
    QTest::addColumn<QList<int>>("before");
    QTest::addColumn<int>("section");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("stats_shown");
    // Section 6 lies outside the selection of 1 and 5, so the right click replaces the selection
    // with that one column.
    QTest::newRow("unselected column") << false << QList<int>{1, 5} << 6 << QStringList{"score"} << true;
    // Section 5 is already selected, so all three columns stay selected. With more than one column
    // the histogram action is hidden.
    QTest::newRow("column of a selection") << false << QList<int>{1, 5, 6} << 5 << QStringList{"price", "qty", "score"}
                                           << false;
    // One column gets selected here, yet without rows there are no stats to show.
    QTest::newRow("worksheet without rows") << true << QList<int>() << 1 << QStringList{"price"}
                                            << false;
}

void TstSheetMenus::header_right_click()
{
    QFETCH(bool, no_rows);
    QFETCH(QList<int>, before);
    QFETCH(int, section);
    QFETCH(QStringList, after);
    QFETCH(bool, stats_shown);
    SheetFixture sheet;
    sheet.load_now();
    if (no_rows) {
        // What a filter that keeps no row leaves.
        sheet.page->wsm->update_df(sheet.page->wsm->ws->df.get()->head(0));
        // The frame was changed through wsm, so the page is updated before the row count of the
        // grid's model is checked.
        sheet.page->_update_tab();
        QCOMPARE(sheet.view()->model()->rowCount(), 0);
    }
    for (int i = 0; i < before.size(); ++i) {
        if (i == 0)
            sheet.click(before.at(i));
        else
            sheet.ctrl_click(before.at(i));
    }
    // Hands in the stats of the column that the right click is about to select, while the old
    // selection still stands, together with the current cache generation. For several columns or
    // no rows a null pointer is passed instead.
    sheet.page->_on_col_stats_ready(after.size() == 1 && sheet.page->wsm->ws->df.get()->row_count() > 0
                                        ? sheet.page->wsm->get_col_stats(after.first())
                                        : ColStatsPtr(),
                                    sheet.page->column_view().col_stats_cache_generation);
    // Plants a row from an earlier cell click, so that the -1 expected below proves the header
    // click cleared it.
    sheet.page->table_cell_click_row_index = 3;
    // The menu is placed relative to the cursor, so the cursor gets a known position. Qt shifts a
    // popup that would not fit the screen, and a point near the top left leaves room for it.
    QCursor::setPos(QPoint(200, 150));
    // The handler has to return while the menu is open; if it blocked until the menu closed, the
    // checks below would find none.
    emit sheet.header()->customContextMenuRequested(sheet.section_point(section));
    process_events();
    QCOMPARE(sheet.selected(), after);
    QCOMPARE(sheet.page->ui->mini_hist_action->isVisible(), stats_shown);
    QCOMPARE(sheet.page->table_cell_click_row_index, -1);
    QMenu *menu = open_popup();
    QVERIFY(menu);
    QCOMPARE(menu, sheet.page->_find_action(QStringLiteral("data_prep"))->popup_menu.data());
    // With the cursor at (200, 150) the menu stands at (210, 160).
    QCOMPARE(menu->pos(), QCursor::pos() + QPoint(10, 10));
    menu->close();
}

void TstSheetMenus::header_right_click_beside_the_columns()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(2);
    QHeaderView *header = sheet.header();
    const int right_end = header->sectionViewportPosition(7) + header->sectionSize(7);
    // The click lands 10 pixels right of section 7 and needs free header there. With right_end at
    // 700 and a viewport 715 wide, 720 >= 715 skips the test.
    if (right_end + 20 >= header->viewport()->width())
        QSKIP("The grid fills the window");
    emit header->customContextMenuRequested(QPoint(right_end + 10, header->height() / 2));
    process_events();
    QVERIFY(!open_popup());
    // The earlier selection of section 2 survives a click that hits no column.
    QCOMPARE(sheet.selected(), QStringList{QStringLiteral("name")});
}

void TstSheetMenus::header_menu_on_a_page_without_grid()
{
    SheetFixture sheet;
    // load_now has not been called, and the header menu must open all the same.
    emit sheet.header()->customContextMenuRequested(QPoint(20, 5));
    process_events();
    QMenu *menu = open_popup();
    QVERIFY(menu);
    menu->close();
}

void TstSheetMenus::cell_right_click()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    sheet.ctrl_click(2);
    QTableView *view = sheet.view();
    // visualRect gives viewport coordinates, which is also what this signal carries for a scroll
    // area.
    const QRect cell = view->visualRect(view->model()->index(3, 4));
    emit view->customContextMenuRequested(cell.center());
    process_events();
    // Column 4 is not among the selected ones, but unlike a header right click, a cell right click
    // leaves the selection alone and only records the cell.
    QCOMPARE(sheet.selected(), (QStringList{"price", "name"}));
    QCOMPARE(sheet.page->table_cell_click_row_index, 3);
    QCOMPARE(sheet.page->table_cell_click_column_index, 4);
    QMenu *menu = open_popup();
    QCOMPARE(menu, sheet.page->_find_action(QStringLiteral("cell_popup"))->popup_menu.data());
    menu->close();

    // Off any cell: the menu still opens, with no cell to act on.
    SheetFixture short_sheet(SheetFixture::mixed_csv(3));
    short_sheet.load_now();
    // Five pixels above the bottom edge of the viewport is below the last row, as long as the few
    // rows do not fill the view.
    emit short_sheet.view()->customContextMenuRequested(QPoint(5, short_sheet.view()->viewport()->height() - 5));
    process_events();
    QCOMPARE(short_sheet.page->table_cell_click_row_index, -1);
    QCOMPARE(short_sheet.page->table_cell_click_column_index, -1);
    menu = open_popup();
    QVERIFY(menu);
    menu->close();

    // While busy the pop-up entries are disabled like the menus.
    sheet.page->set_ready(false);
    for (QAction *action : sheet.page->_find_action(QStringLiteral("cell_popup"))->popup_menu->actions())
        QVERIFY(!action->isEnabled());
    sheet.page->set_ready(true);
}

void TstSheetMenus::tab_bar_and_main_window_hooks()
{
    SheetFixture sheet;
    const TabNameRightClickActions pair = sheet.page->get_tab_name_right_click_actions();
    QCOMPARE(pair.mainframe_action_names, (QStringList{"save", "save_as", "rename"}));
    // The tab name menu is made up of main window actions given by name; the page adds none of its
    // own.
    QVERIFY(!pair.tab_actions);
    QVERIFY(sheet.page->get_mainframe_actions_to_hide().isEmpty());
}

void TstSheetMenus::worker_entries_data()
{
    QTest::addColumn<bool>("with_node");
    QTest::addColumn<bool>("loadable_origin");
    QTest::addColumn<QStringList>("shown");
    const QStringList worker{"Reload", "Replicate", "Change Data Source", "Change Sampling", "Change Data Engine",
                             "Change Cloud Worker", "View Cloud Worker Details"};
    QTest::newRow("local file") << false << false << QStringList{"Upload To Cloud"};
    QTest::newRow("loadable origin") << false << true << QStringList{"Load fresh data"};
    QTest::newRow("with a Cloud Worker") << true << false << worker;
}

void TstSheetMenus::worker_entries()
{
    QFETCH(bool, with_node);
    QFETCH(bool, loadable_origin);
    QFETCH(QStringList, shown);
    SheetFixture sheet;
    sheet.load_now();
    // A default-constructed node is enough to switch the entries to the worker set.
    if (with_node)
        sheet.page->node = std::make_shared<CloudNode>();
    if (loadable_origin) {
        auto origin = std::make_shared<S3ConnConf>();
        origin->s3_bucket = QStringLiteral("bucket");
        sheet.page->wsm->ws->load_step_conn_conf = origin;
    }
    // The node and the origin were assigned directly, so the visibility of the entries has to be
    // worked out again before it is read.
    sheet.page->reset_toolbar_actions();
    QStringList visible;
    for (QAction *action : sheet.page->_find_action(QStringLiteral("cloud_worker_config"))->popup_menu->actions()) {
        // QAction::isVisible is the action's own flag and can be true while the menu is closed.
        if (action->isVisible())
            visible << action->text();
    }
    QCOMPARE(visible, shown);
    // The same entries stand in the Worker menu, after Worker itself.
    QStringList menu;
    for (QAction *action : sheet.page->_find_action(QStringLiteral("cloud_worker_config_main"))->main_menu->actions()) {
        if (action->isVisible())
            menu << action->text();
    }
    QCOMPARE(menu, QStringList{QStringLiteral("Worker")} + shown);
    QCOMPARE(sheet.page->_has_loadable_original_conn_conf(), loadable_origin);
}

void TstSheetMenus::activity_icon_after_comments()
{
    SheetFixture sheet;
    sheet.load_now();
    TabAction *activity = sheet.page->_find_action(WSTab::ACTIVITY);
    // QIcon has no equality operator. Copies of an icon share its cacheKey, so equal keys show
    // that the same icon is in use.
    const qint64 plain = sheet.page->icons.activity_icon.cacheKey();
    QCOMPARE(activity->popup_action->icon().cacheKey(), plain);
    ActivityEntry entry;
    entry.kind = ActivityEntry::Kind::Comment;
    entry.user = QStringLiteral("someone-else");
    entry.text = QStringLiteral("look at row 3");
    entry.time = QDateTime::currentDateTimeUtc();
    // The entry goes straight into the list under another user's name, and the icon follows at the
    // next reset_toolbar_actions.
    sheet.page->wsm->ws->activity_list.push_back(entry);
    sheet.page->reset_toolbar_actions();
    const qint64 with_comment = sheet.page->icons.activity_icon_with_comment.cacheKey();
    QCOMPARE(activity->popup_action->icon().cacheKey(), with_comment);
    QCOMPARE(activity->toolbar_action->icon().cacheKey(), with_comment);
    // It stays.
    sheet.page->wsm->ws->activity_list.clear();
    // The list is empty again, yet this reset does not bring the plain icon back.
    sheet.page->reset_toolbar_actions();
    QCOMPARE(activity->popup_action->icon().cacheKey(), with_comment);
}

void TstSheetMenus::activity_pane()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.page->wsm->add_sys_log_success(QStringLiteral("Loaded"));
    sheet.page->wsm->add_sys_log_err(QStringLiteral("A step failed"));
    sheet.page->wsm->add_comment(QStringLiteral("a note"));
    WSTabUI *ui = sheet.page->ui;
    // isHidden tells whether the widget itself is hidden, regardless of whether its parents are on
    // screen.
    QVERIFY(ui->right_section_widget->isHidden());
    sheet.page->_find_action(WSTab::ACTIVITY)->popup_action->trigger();
    QVERIFY(!ui->right_section_widget->isHidden());
    // One widget for each entry added above: a success, an error and a comment. The two filters
    // below cut these three down to one each.
    QCOMPARE(ui->colab_widget->widgets.size(), qsizetype(3));
    sheet.page->_find_action(QStringLiteral("view_system_activity_errors_only"))->popup_action->trigger();
    QCOMPARE(ui->colab_widget->widgets.size(), qsizetype(1));
    QVERIFY(ui->colab_widget->widgets.first()->text().contains(QStringLiteral("A step failed")));
    sheet.page->_find_action(QStringLiteral("view_user_comments_only"))->popup_action->trigger();
    QCOMPARE(ui->colab_widget->widgets.size(), qsizetype(1));
    // The pane is still open after the filters, so this call closes it: on_activity works as a
    // toggle.
    sheet.page->on_activity();
    QVERIFY(ui->right_section_widget->isHidden());
}

// qExec does not create an application object, so one must exist before this call because the
// tests use widgets. The result is 0 when no test failed.
int run_tst_sheetmenus(int argc, char **argv)
{
    TstSheetMenus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetmenus.moc"
