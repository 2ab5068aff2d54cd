/*
 * Checks where the actions of a page end up in the main window: its slot in the toolbar, the menu
 * bar, drop-downs, pop-ups and toolbar sub-menus. Tests pass a function full of create_action
 * calls to make_page, then compare the window's entries, written as lists of names in which a
 * leading "-" marks a hidden one. change_current_page plays the page manager where a test needs a
 * current page. The window is shared, so pages must take their entries out again and cleanup
 * undoes the settings that tests change.
 */
#include "testpages.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"

#include "../testsupport/logcapture.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTest>

// What the page manager does on a change of the current page.
static void change_current_page(const QList<Tab *> &pages, Tab *previous, Tab *current)
{
    // Every page is cleared, not just the previous one, because a newly built page already has its
    // entries in the window before it is current.
    for (Tab *page : pages)
        page->remove_actions();
    // There is no previous page on the first change.
    if (previous) {
        previous->set_has_focus(false);
        previous->lost_focus();
    }
    current->set_has_focus(true);
    current->insert_actions();
    // Comes after the insert and brings a page that was left in a sub-menu back to its top level.
    current->reset_toolbar_actions();
    current->gained_focus();
    // The list comes from the new current page, so what the page before it had hidden does not
    // carry over.
    appstatus_glbl().signal_registry->on_mainframe_toggle_actions(current->get_mainframe_actions_to_hide());
}

// The entries of a menu by object name, "|" for separators.
static QStringList menu_entries(QMenu *menu)
{
    QStringList entries;
    // Separators are written as "|", so the lists check their position along with the order of the
    // actions.
    for (QAction *action : menu->actions())
        entries << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    return entries;
}

// The page's entries go between these two lists. The first ends in a separator, and the second
// starts with the hidden placeholder that marks the slot.
static const QStringList WINDOW_BEFORE = {"action_open", "action_save_toolbar", "action_close", "|",
                                          "action_explore", "action_cloud", "|"};
static const QStringList WINDOW_AFTER = {"-action_placeholder_for_tabs", "|", "action_settings", "action_help",
                                         "action_about"};

// The window's toolbar with a page's entries in its slot.
static QStringList window_with(const QStringList &page_entries)
{
    return WINDOW_BEFORE + page_entries + WINDOW_AFTER;
}

// A worksheet-like action table: a menu, a drop-down with a child, a second menu and a pop-up.
static void worksheet_like(SamplePage &p)
{
    const QString ws = QStringLiteral("ws_menu");
    p.create_action(QStringLiteral("ws_menu"), {.text = QStringLiteral("Worksheet"), .location = "main_menu"});
    p.create_action(QStringLiteral("open"),
                    {.text = QStringLiteral("Open"), .on_action = p.counter("open"), .menu_parent_name = ws});
    // The handler keeps a reference to the page itself, which holds the action. Triggering it
    // opens the sub-menu made of the actions that name "analyze" as toolbar parent.
    p.create_action(QStringLiteral("analyze"),
                    {.text = QStringLiteral("Analyze"),
                     .on_action = [&p] { p.show_toolbar_sub_menu(QStringLiteral("analyze")); },
                     .menu_parent_name = ws,
                     .add_drop_down_menu_to_toolbar = true});
    // The child names two parents, one for the menu bar and one for the toolbar. The menu parent
    // is needed as well: without it there is no pop-up action to put into the drop-down, as
    // child_without_popup_action shows.
    p.create_action(QStringLiteral("profile"), {.text = QStringLiteral("Profile"),
                                                .on_action = p.counter("profile"),
                                                .menu_parent_name = ws,
                                                .toolbar_parent_name = QStringLiteral("analyze"),
                                                .add_seperator_after = true});
    p.create_action(QStringLiteral("chart"), {.text = QStringLiteral("Chart"),
                                              .on_action = p.counter("chart"),
                                              .menu_parent_name = ws,
                                              .toolbar_parent_name = QStringLiteral("analyze")});
    // A menu without children, which must still appear in the menu bar.
    p.create_action(QStringLiteral("tools"), {.text = QStringLiteral("Tools"), .location = "main_menu"});
    // A pop-up parent has neither text nor handler; it only carries the menu that the next two
    // actions go into.
    p.create_action(QStringLiteral("cell_popup"), {.location = "popup"});
    p.create_action(QStringLiteral("copy_cell"), {.text = QStringLiteral("Copy"),
                                                  .on_action = p.counter("copy_cell"),
                                                  .location = "popup",
                                                  .popup_parent_name = QStringLiteral("cell_popup"),
                                                  .add_seperator_after = true});
    p.create_action(QStringLiteral("paste_cell"), {.text = QStringLiteral("Paste"),
                                                   .on_action = p.counter("paste_cell"),
                                                   .location = "popup",
                                                   .popup_parent_name = QStringLiteral("cell_popup")});
}

class TstTabPlacement : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void placement_after_construction();
    void parents_found_anywhere_in_the_list();
    void parent_not_found_data();
    void parent_not_found();
    void child_without_popup_action();
    void duplicate_shortcuts_under_debug();
    void toolbar_sub_menu();
    void page_change();
    void menu_bar_alt_keys();
};

void TstTabPlacement::cleanup()
{
    // Reset here and not at the end of the test that sets it, because a failed check returns early
    // and would leave the flag on for the tests that follow.
    CoreDef::DEBUG = false;
    // toolbar_sub_menu hides the window's own buttons. If it fails halfway they would stay hidden,
    // and the window lists in later tests would not match.
    test_win()._on_mainframe_toggle_toolbar_action_visibility(true);
    // An empty list hides nothing, which undoes the list applied by the last page change.
    test_win()._on_mainframe_toggle_actions({});
    flush_deletes();
}

void TstTabPlacement::placement_after_construction()
{
    TestMainWin &win = test_win();
    // Created before the page, since parent lookups log their errors while the page is being
    // built.
    LogCapture log;
    auto page = make_page(20, worksheet_like);
    QCOMPARE(log.count(QStringLiteral("error")), 0);

    // The page number given to make_page is part of the action names, so entries of different
    // pages can be told apart.
    const QString prefix = QStringLiteral("both_both_popup_action_tab_20_both__");
    // Building the page is enough to place its entries; no page change is needed. The back button
    // and the two children of "analyze" stand in the toolbar from the start but are hidden. The
    // drop-down is listed by its text, "Analyze".
    QCOMPARE(win.toolbar_entries(true),
             window_with({"-action_tab_20__back", prefix + "open_popup", "Analyze", "-" + prefix + "profile_popup",
                               "-" + prefix + "chart_popup"}));
    // The page's menus go in front of the placeholder, in the order in which they were created.
    QCOMPARE(win.menubar_entries(), QStringList({"menu_file", "main_menu_tab_20__ws_menu", "main_menu_tab_20__tools",
                                                 "menu_placeholder_for_tabs", "menu_help"}));

    TabAction *ws_menu = page->_find_action(QStringLiteral("ws_menu"));
    // No separators in menu-bar menus, whatever add_seperator_after says.
    QCOMPARE(menu_entries(ws_menu->main_menu),
             QStringList({"popup_action_tab_20_both__open", "popup_action_tab_20_both__analyze",
                          "popup_action_tab_20_both__profile", "popup_action_tab_20_both__chart"}));
    TabAction *analyze = page->_find_action(QStringLiteral("analyze"));
    // Here the separator asked for by "profile" does appear, and "chart", which asked for none,
    // ends the menu.
    QCOMPARE(menu_entries(analyze->popup_menu),
             QStringList({"popup_action_tab_20_both__profile", "|", "popup_action_tab_20_both__chart"}));
    // One pop-up action stands in both menus.
    TabAction *profile = page->_find_action(QStringLiteral("profile"));
    // The pointers are compared, not the names: two actions with equal names would not do.
    QVERIFY(ws_menu->main_menu->actions().contains(profile->popup_action));
    QVERIFY(analyze->popup_menu->actions().contains(profile->popup_action));
    QCOMPARE(menu_entries(page->_find_action(QStringLiteral("cell_popup"))->popup_menu),
             QStringList({"popup_action_tab_20_popup__copy_cell", "|", "popup_action_tab_20_popup__paste_cell"}));

    // Handlers run from every place the action stands.
    profile->popup_action->trigger();
    // The pop-up action and the toolbar action are separate objects with one handler, so one
    // trigger of each brings the counter to 2.
    profile->toolbar_action->trigger();
    QCOMPARE(page->triggers.value(QStringLiteral("profile")), 2);

    // A second insert moves the entries rather than doubling them.
    page->insert_actions();
    // Counting the pointer would give 2 if the second insert had added the entry again.
    QCOMPARE(win.toolbar->actions().count(profile->toolbar_action), 1);
    QCOMPARE(win.menubar_entries().count(QStringLiteral("main_menu_tab_20__ws_menu")), 1);

    page->remove_actions();
    QCOMPARE(win.toolbar_entries(true), WINDOW_BEFORE + WINDOW_AFTER);
    QCOMPARE(win.menubar_entries(), QStringList({"menu_file", "menu_placeholder_for_tabs", "menu_help"}));
    // Removing twice must change nothing more; in particular the window's own entries have to
    // stay.
    page->remove_actions();
    QCOMPARE(win.toolbar_entries(true), WINDOW_BEFORE + WINDOW_AFTER);
}

void TstTabPlacement::parents_found_anywhere_in_the_list()
{
    LogCapture log;
    // The list keeps the order of creation, so the checks below can use indexes: 0 child, 1 item,
    // 2 and 3 the two pop-ups, 4 and 5 the two menus.
    auto page = make_page(21, [](SamplePage &p) {
        // Children before their parents; two parents of the same name.
        p.create_action(QStringLiteral("child"), {.on_action = [] {},
                                                  .location = "popup",
                                                  .popup_parent_name = QStringLiteral("conn_popup")});
        p.create_action(QStringLiteral("item"),
                        {.on_action = [] {}, .menu_parent_name = QStringLiteral("menu")});
        p.create_action(QStringLiteral("conn_popup"), {.location = "popup"});
        p.create_action(QStringLiteral("conn_popup"), {.location = "popup"});
        // Its parent "x" does not exist. That is logged, but the page is still built and the rest
        // of the list is still placed.
        p.create_action(QStringLiteral("menu"), {.on_action = [] {}, .menu_parent_name = QStringLiteral("x")});
        p.create_action(QStringLiteral("menu"), {.location = "main_menu"});
    });
    const auto &list = page->tab_action_list;
    // With two pop-ups of one name the first one gets the child, and the second, at index 3, stays
    // empty.
    QCOMPARE(list[2]->popup_menu->actions(), QList<QAction *>({list[0]->popup_action}));
    QVERIFY(list[3]->popup_menu->actions().isEmpty());
    // The first "menu" has no menu of its own; the second does.
    QCOMPARE(list[5]->main_menu->actions(), QList<QAction *>({list[1]->popup_action}));
    QCOMPARE(log.count(QStringLiteral("Could not find parent main menu. parent_name: x. tab_action.name: menu")), 1);
}

void TstTabPlacement::parent_not_found_data()
{
    QTest::addColumn<QString>("location");
    // In the parent columns "-" stands for no parent name at all, while "" is a name that is
    // present but empty. The last row depends on that difference.
    QTest::addColumn<QString>("toolbar_parent");
    QTest::addColumn<QString>("popup_parent");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("shown_at_top_level");

    // The name exists in the table, but an action that lives only in pop-ups is no parent for a
    // toolbar child.
    QTest::newRow("toolbar child, parent only a pop-up")
        << "both" << "cell_popup" << "-" << "Could not find popup for parent toolbar menu. Parent: cell_popup" << false;
    // The reverse case: "tool" is found only in the toolbar, so it has no pop-up to offer.
    QTest::newRow("pop-up child, parent only in the toolbar")
        << "popup" << "-" << "tool" << "Could not find popup for parent popup menu. Parent: tool" << false;
    // An empty parent name is looked for, yet counts as top level when the toolbar resets.
    QTest::newRow("empty toolbar parent name")
        << "both" << "" << "-" << "Could not find popup for parent toolbar menu. Parent: " << true;
}

void TstTabPlacement::parent_not_found()
{
    QFETCH(QString, location);
    QFETCH(QString, toolbar_parent);
    QFETCH(QString, popup_parent);
    QFETCH(QString, logged);
    QFETCH(bool, shown_at_top_level);

    LogCapture log;
    auto page = make_page(22, [&](SamplePage &p) {
        p.create_action(QStringLiteral("menu"), {.location = "main_menu"});
        p.create_action(QStringLiteral("cell_popup"), {.location = "popup"});
        p.create_action(QStringLiteral("tool"), {.on_action = [] {}, .location = "toolbar"});
        // A "both" orphan also names the real menu, so the lookup under test is the only one that
        // can fail. The "popup" orphan names no menu.
        p.create_action(QStringLiteral("orphan"),
                        {.on_action = [] {},
                         .location = location,
                         .menu_parent_name = location == QLatin1String("both") ? std::optional<QString>("menu")
                                                                                : std::nullopt,
                         .toolbar_parent_name = toolbar_parent == QLatin1String("-") ? std::nullopt
                                                                                     : std::optional(toolbar_parent),
                         .popup_parent_name = popup_parent == QLatin1String("-") ? std::nullopt
                                                                                 : std::optional(popup_parent)});
    });
    // The whole list of error lines is compared, so a second error fails the test just as a
    // missing one does.
    QCOMPARE(log.lines().filter(QStringLiteral("error: ")), QStringList({QStringLiteral("error: ") + logged}));
    TabAction *orphan = page->_find_action(QStringLiteral("orphan"));
    // The orphan must not have slipped into another action's pop-up instead. Its entry in the main
    // menu is not looked at here.
    for (const std::unique_ptr<TabAction> &other : page->tab_action_list) {
        if (other.get() != orphan)
            QVERIFY(!other->popup_menu->actions().contains(orphan->popup_action));
    }
    // A pop-up child has no toolbar action, so there is no visibility to check.
    if (orphan->toolbar_action) {
        // Hidden after construction in both toolbar rows; only the reset tells them apart. A
        // parent named "cell_popup" keeps the action hidden, while an empty name lets it show at
        // the top level.
        QVERIFY(!orphan->toolbar_action->isVisible());
        page->reset_toolbar_actions();
        QCOMPARE(orphan->toolbar_action->isVisible(), shown_at_top_level);
    }
}

void TstTabPlacement::child_without_popup_action()
{
    // A toolbar child that names no menu parent has nothing to put in its parent's menu.
    try {
        // The exception has to come out of make_page itself, so a page with such a table is never
        // handed over.
        make_page(23, [](SamplePage &p) {
            p.create_action(QStringLiteral("steps"), {.on_action = [] {}, .add_drop_down_menu_to_toolbar = true});
            p.create_action(QStringLiteral("undo"),
                            {.on_action = [] {}, .toolbar_parent_name = QStringLiteral("steps")});
        });
        // Reached only if nothing was thrown; without it the test would pass in that case.
        QFAIL("the page was built");
    } catch (const ZLVError &error) {
        // The message names the child, not the parent "steps".
        QCOMPARE(error.message(), QStringLiteral("undo doesn't have popup_action"));
    }
}

void TstTabPlacement::duplicate_shortcuts_under_debug()
{
    // One table for both runs, so the debug flag is what makes the difference between them.
    const auto table = [](SamplePage &p) {
        p.create_action(QStringLiteral("menu"), {.location = "main_menu"});
        // "undo" appears twice and shares Ctrl+Z with "same". "redo" has a key of its own and
        // "quiet" has an empty one, so neither may be reported.
        for (const char *name : {"undo", "same", "undo", "redo", "quiet"}) {
            const QString shortcut = QLatin1String(name) == QLatin1String("redo")    ? QStringLiteral("Ctrl+Y")
                                     : QLatin1String(name) == QLatin1String("quiet") ? QString()
                                                                                     : QStringLiteral("Ctrl+Z");
            p.create_action(QString::fromLatin1(name),
                            {.on_action = [] {}, .shortcut = shortcut, .menu_parent_name = QStringLiteral("menu")});
        }
    };
    {
        // The block ends this capture and this page before the second run starts with an empty
        // log.
        LogCapture log;
        auto page = make_page(24, table);
        QCOMPARE(log.count(QStringLiteral("share the same shortcut")), 0);
    }
    // Must be set before the page is built, because the shortcuts are compared during
    // construction.
    CoreDef::DEBUG = true;
    LogCapture log;
    // Each action is held against the whole list in order: the first "undo" meets "same", "same"
    // meets both "undo" entries, and the second "undo" meets "same" again. That makes four lines,
    // with a pair reported once from either side.
    auto page = make_page(25, table);
    // Entries of the same name are never compared with each other.
    QCOMPARE(log.lines().filter(QStringLiteral("share the same shortcut")),
             QStringList({"error: undo and same actions share the same shortcut Ctrl+Z",
                          "error: same and undo actions share the same shortcut Ctrl+Z",
                          "error: same and undo actions share the same shortcut Ctrl+Z",
                          "error: undo and same actions share the same shortcut Ctrl+Z"}));
}

void TstTabPlacement::toolbar_sub_menu()
{
    TestMainWin &win = test_win();
    auto page = make_page(26, [](SamplePage &p) {
        // Adds to the common table a third level below "profile", which is itself a child of
        // "analyze".
        worksheet_like(p);
        // A child that is itself a toolbar parent.
        p.create_action(QStringLiteral("deep"), {.text = QStringLiteral("Deep"),
                                                 .on_action = p.counter("deep"),
                                                 .menu_parent_name = QStringLiteral("ws_menu"),
                                                 .toolbar_parent_name = QStringLiteral("profile")});
    });
    // Makes the page current in the regular way, so the starting point is the same top level that
    // the back button has to restore.
    change_current_page({page.get()}, nullptr, page.get());
    const QString prefix = QStringLiteral("both_both_popup_action_tab_26_both__");
    // Kept in a variable because the same list must come back at the end. "deep" is hidden like
    // the other children.
    const QStringList top_level = window_with({"-action_tab_26__back", prefix + "open_popup", "Analyze",
                                                "-" + prefix + "profile_popup", "-" + prefix + "chart_popup",
                                                "-" + prefix + "deep_popup"});
    QCOMPARE(win.toolbar_entries(true), top_level);

    // The parent's handler opens its sub-menu.
    page->_find_action(QStringLiteral("analyze"))->toolbar_action->trigger();
    // The visibility is turned around: back and the two children show, while "open" and "Analyze"
    // hide. "deep" stays hidden because its parent is "profile", and the window's own buttons are
    // untouched.
    QCOMPARE(win.toolbar_entries(true),
             window_with({"action_tab_26__back", "-" + prefix + "open_popup", "-Analyze", prefix + "profile_popup",
                               prefix + "chart_popup", "-" + prefix + "deep_popup"}));

    // Goes straight from one sub-menu to another. "profile" was not declared as a drop-down; being
    // named as a toolbar parent is enough.
    page->show_toolbar_sub_menu(QStringLiteral("profile"));
    // The pattern keeps entries without a leading "-" that end in "popup", which are the visible
    // actions of the page.
    QCOMPARE(win.toolbar_entries(true).filter(QRegularExpression(QStringLiteral("^[^-].*popup$"))),
             QStringList({prefix + "deep_popup"}));

    // A sub-menu that replaces the whole toolbar; the placeholder is never shown.
    page->set_mainframe_toolbar_action_visibility(false);
    // Each entry that normally shows must now be listed with a "-" in front, separators included,
    // so "|" is looked for as "-|". Entries that are hidden anyway are skipped.
    for (const QString &entry : WINDOW_BEFORE + WINDOW_AFTER)
        QVERIFY2(entry.startsWith(QLatin1Char('-')) || win.toolbar_entries(true).contains(QLatin1Char('-') + entry),
                 qPrintable(entry));
    QVERIFY(!win.action_placeholder_for_tabs->isVisible());

    // Back returns to the top level in one step, with the window's buttons.
    page->back_toolbar_action->trigger();
    // The page was two levels down, in "profile" under "analyze", yet one click leads to the top
    // and not to "analyze".
    QCOMPARE(win.toolbar_entries(true), top_level);

    // A name that no action has as its parent hides every action of the page and leaves the back
    // button as the way out.
    page->show_toolbar_sub_menu(QStringLiteral("nothing"));
    QCOMPARE(win.toolbar_entries(true).filter(QRegularExpression(QStringLiteral("^[^-].*(popup|Analyze|back)$"))),
             QStringList({"action_tab_26__back"}));
}

void TstTabPlacement::page_change()
{
    TestMainWin &win = test_win();
    auto first = make_page(27, worksheet_like);
    auto second = make_page(28, [](SamplePage &p) {
        p.create_action(QStringLiteral("cloud_menu"), {.text = QStringLiteral("Cloud"), .location = "main_menu"});
        p.create_action(QStringLiteral("launch"), {.text = QStringLiteral("Launch"),
                                                   .on_action = p.counter("launch"),
                                                   .menu_parent_name = QStringLiteral("cloud_menu")});
    });
    // Both pages' entries stand in the window until one becomes current.
    QCOMPARE(win.menubar_entries().size(), 3 + 2 + 1);

    const QList<Tab *> pages = {first.get(), second.get()};
    change_current_page(pages, nullptr, first.get());
    // Leaves the first page in a sub-menu on purpose; the end of the test checks that this state
    // does not come back.
    first->show_toolbar_sub_menu(QStringLiteral("analyze"));
    change_current_page(pages, first.get(), second.get());
    // The value is optional, so comparing with a set false also proves that focus was recorded and
    // not merely left empty.
    QCOMPARE(first->has_focus(), std::optional<bool>(false));
    QCOMPARE(second->has_focus(), std::optional<bool>(true));
    // Nothing of the first page may remain in the slot, neither its visible entries nor its hidden
    // ones.
    QCOMPARE(win.toolbar_entries(true),
             window_with({"-action_tab_28__back", "both_both_popup_action_tab_28_both__launch_popup"}));
    QCOMPARE(win.menubar_entries(), QStringList({"menu_file", "main_menu_tab_28__cloud_menu",
                                                 "menu_placeholder_for_tabs", "menu_help"}));
    // These are the window actions that the second page asked to hide, passed on in the last step
    // of the page change.
    QCOMPARE(win.hidden_names(), QStringList({"apply_steps", "copy", "export_data", "rename", "save", "save_as"}));

    // A page that was in a sub-menu comes back at its top level.
    change_current_page(pages, second.get(), first.get());
    // Returning to the page reset its toolbar: back and the child "profile" are hidden, and the
    // top-level "open" shows.
    QVERIFY(!first->back_toolbar_action->isVisible());
    QVERIFY(first->_find_action(QStringLiteral("open"))->toolbar_action->isVisible());
    QVERIFY(!first->_find_action(QStringLiteral("profile"))->toolbar_action->isVisible());
}

// Every menu of the bar opens with Alt and a letter of its title: no two share one, the window's
// File and Help keep theirs whatever page is current, and the titles read as the pages gave them.
void TstTabPlacement::menu_bar_alt_keys()
{
    TestMainWin &win = test_win();
    // The titles are chosen to clash: two begin with S, and the third begins with H, which the
    // window's Help needs. Its "&" also tests that a literal ampersand is kept apart from the mark
    // for the key.
    auto first = make_page(29, [](SamplePage &p) {
        p.create_action(QStringLiteral("steps_main"), {.text = QStringLiteral("Steps"), .location = "main_menu"});
        p.create_action(QStringLiteral("sheet_main"), {.text = QStringLiteral("Sheet"), .location = "main_menu"});
        p.create_action(QStringLiteral("help_main"), {.text = QStringLiteral("Hints & Help"), .location = "main_menu"});
    });
    auto second = make_page(30, [](SamplePage &p) {
        p.create_action(QStringLiteral("cloud_menu"), {.text = QStringLiteral("Cloud"), .location = "main_menu"});
    });
    const auto keys = [&win] {
        QStringList out;
        for (QAction *action : win.menubar->actions()) {
            // Entries without a menu or without a title have no key to check and are left out.
            if (!action->menu() || action->text().isEmpty())
                continue;
            QString plain = action->text();
            // Turns a marked title back into the one the page gave: "H&ints && Help" becomes
            // "Hints & Help". A doubled ampersand stands for a literal one and must survive as a
            // single character.
            plain.remove(QRegularExpression(QStringLiteral("&(?!&)"))).replace(QStringLiteral("&&"), QStringLiteral("&"));
            // The key is read from the marked text by Qt's own rule, so the test checks the key
            // that Qt derives from the title.
            out << plain + QLatin1Char('=') + QKeySequence::mnemonic(action->text()).toString();
        }
        return out;
    };
    const QList<Tab *> pages = {first.get(), second.get()};
    change_current_page(pages, nullptr, first.get());
    // Steps takes S. Sheet finds S taken and H reserved for Help, so it gets E. Hints & Help
    // cannot have H either and moves on to I.
    QCOMPARE(keys(), (QStringList{"File=Alt+F", "Steps=Alt+S", "Sheet=Alt+E", "Hints & Help=Alt+I", "Help=Alt+H"}));
    change_current_page(pages, first.get(), second.get());
    // File and Help keep their keys although the menus between them have changed.
    QCOMPARE(keys(), (QStringList{"File=Alt+F", "Cloud=Alt+C", "Help=Alt+H"}));
    // Back again: the keys are given anew from the titles, never marked twice.
    change_current_page(pages, second.get(), first.get());
    QCOMPARE(keys(), (QStringList{"File=Alt+F", "Steps=Alt+S", "Sheet=Alt+E", "Hints & Help=Alt+I", "Help=Alt+H"}));
}

int run_tst_tabplacement(int argc, char **argv)
{
    TstTabPlacement test;
    // Returns 0 when all tests pass, otherwise a value other than 0.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tabplacement.moc"
