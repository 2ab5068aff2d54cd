#include "testpages.h"

#include "foundation/exceptionhook.h"
#include "platformbase/iconbank.h"

#include "../testsupport/logcapture.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QTest>

Q_DECLARE_METATYPE(std::optional<QStringList>)

static const QString NO_HANDLER_MSG =
    QStringLiteral("No event handler provided for action. Only main menu and parent popup actions with no "
                   "parents can have no event handler");

static std::optional<QString> optional_name(const QString &text)
{
    // "-" stands for no name in the tables.
    return text == QLatin1String("-") ? std::nullopt : std::optional<QString>(text);
}

class TstTabActions : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void qt_objects_data();
    void qt_objects();
    void texts_icons_shortcuts();
    void handler_rule_data();
    void handler_rule();
    void unknown_location();
    void handlers_run_guarded();
    void lookups_by_name();
    void enabling_with_ignore_list_data();
    void enabling_with_ignore_list();
    void change_action_icon();
    void visibility();
};

void TstTabActions::cleanup()
{
    flush_deletes();
}

void TstTabActions::qt_objects_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("handler");
    QTest::addColumn<QString>("menu_parent");
    QTest::addColumn<QString>("toolbar_parent");
    QTest::addColumn<QString>("popup_parent");
    QTest::addColumn<bool>("drop_down");
    // Expected object names; "-" for an object that must not exist.
    QTest::addColumn<QString>("popup_action");
    QTest::addColumn<QString>("popup_menu");
    QTest::addColumn<QString>("toolbar_action");
    QTest::addColumn<QString>("main_menu");
    // Qt parent of the toolbar and pop-up actions.
    QTest::addColumn<QString>("action_parent");

    QTest::newRow("both, menu and toolbar parent")
        << "undo" << "both" << true << "steps_main" << "steps" << "-" << false << "popup_action_tab_4_both__undo"
        << "both_popup_action_tab_4_both__undo_popup" << "both_both_popup_action_tab_4_both__undo_popup" << "-"
        << "window";
    QTest::newRow("main-menu parent") << "steps_main" << "main_menu" << false << "-" << "-" << "-" << false << "-"
                                      << "main_menu_action_tab_4_main_menu__steps_main_popup" << "-"
                                      << "main_menu_tab_4__steps_main" << "menubar";
    QTest::newRow("pop-up parent") << "cell_popup" << "popup" << false << "-" << "-" << "-" << false << "-"
                                   << "popup_action_tab_4_popup__cell_popup_popup" << "-" << "-" << "window";
    QTest::newRow("pop-up child") << "change_value" << "popup" << true << "-" << "-" << "cell_popup" << false
                                  << "popup_action_tab_4_popup__change_value"
                                  << "popup_popup_action_tab_4_popup__change_value_popup" << "-" << "-"
                                  << "window";
    QTest::newRow("both, no parent") << "open" << "both" << true << "-" << "-" << "-" << false << "-"
                                     << "both_action_tab_4_both__open_popup"
                                     << "both_both_action_tab_4_both__open_popup" << "main_menu_tab_4__open"
                                     << "window";
    QTest::newRow("both, drop-down with menu parent")
        << "analyze" << "both" << true << "ws_menu" << "-" << "-" << true << "popup_action_tab_4_both__analyze"
        << "both_popup_action_tab_4_both__analyze_popup" << "<menu action>" << "-" << "window";
    QTest::newRow("toolbar with menu parent") << "upload" << "toolbar" << true << "files" << "-" << "-" << false
                                              << "popup_action_tab_4_toolbar__upload"
                                              << "toolbar_popup_action_tab_4_toolbar__upload_popup"
                                              << "toolbar_toolbar_popup_action_tab_4_toolbar__upload_popup" << "-"
                                              << "toolbar";
    QTest::newRow("main menu with handler and menu parent")
        << "refresh" << "main_menu" << true << "cloud_menu" << "-" << "-" << false
        << "popup_action_tab_4_main_menu__refresh" << "main_menu_popup_action_tab_4_main_menu__refresh_popup"
        << "-" << "-" << "menubar";
}

void TstTabActions::qt_objects()
{
    QFETCH(QString, name);
    QFETCH(QString, location);
    QFETCH(bool, handler);
    QFETCH(QString, menu_parent);
    QFETCH(QString, toolbar_parent);
    QFETCH(QString, popup_parent);
    QFETCH(bool, drop_down);
    QFETCH(QString, popup_action);
    QFETCH(QString, popup_menu);
    QFETCH(QString, toolbar_action);
    QFETCH(QString, main_menu);
    QFETCH(QString, action_parent);

    TestMainWin &win = test_win();
    LogCapture log; // parents are missing on purpose
    TabAction *made = nullptr;
    auto page = make_page(4, [&](SamplePage &p) {
        made = p.create_action(name, {.text = QStringLiteral("Text"),
                                      .on_action = handler ? p.counter(name) : std::function<void()>(),
                                      .location = location,
                                      .menu_parent_name = optional_name(menu_parent),
                                      .toolbar_parent_name = optional_name(toolbar_parent),
                                      .popup_parent_name = optional_name(popup_parent),
                                      .add_drop_down_menu_to_toolbar = drop_down});
    });

    QObject *expected_parent = action_parent == QLatin1String("toolbar")   ? static_cast<QObject *>(win.toolbar)
                               : action_parent == QLatin1String("menubar") ? static_cast<QObject *>(win.menubar)
                                                                           : static_cast<QObject *>(&win);
    QCOMPARE(made->popup_action.isNull(), popup_action == QLatin1String("-"));
    if (made->popup_action) {
        QCOMPARE(made->popup_action->objectName(), popup_action);
        QCOMPARE(made->popup_action->parent(), expected_parent);
    }
    QVERIFY(made->popup_menu);
    QCOMPARE(made->popup_menu->objectName(), popup_menu);
    // A drop-down's button is the menu's own action, whose text is the menu's title.
    QCOMPARE(made->popup_menu->title(),
             toolbar_action == QLatin1String("<menu action>") ? QStringLiteral("Text") : popup_menu);
    QCOMPARE(made->popup_menu->parent(), &win);
    QVERIFY(made->popup_menu->toolTipsVisible());

    QCOMPARE(made->toolbar_action.isNull(), toolbar_action == QLatin1String("-"));
    if (toolbar_action == QLatin1String("<menu action>")) {
        QCOMPARE(made->toolbar_action.data(), made->popup_menu->menuAction());
    } else if (made->toolbar_action) {
        QCOMPARE(made->toolbar_action->objectName(), toolbar_action);
        QCOMPARE(made->toolbar_action->parent(), expected_parent);
    }

    QCOMPARE(made->main_menu.isNull(), main_menu == QLatin1String("-"));
    if (made->main_menu) {
        QCOMPARE(made->main_menu->objectName(), main_menu);
        QCOMPARE(made->main_menu->parent(), win.menubar);
        // Placed in the menu bar, the title carries its Alt key.
        QCOMPARE(made->main_menu->title(), QStringLiteral("&Text"));
        QVERIFY(made->main_menu->isHidden());
        QVERIFY(made->main_menu->toolTipsVisible());
    }

    // Every Qt object that stands for the action carries its name.
    for (const QString &object_name : {popup_action, popup_menu, toolbar_action, main_menu}) {
        if (object_name != QLatin1String("-") && object_name != QLatin1String("<menu action>"))
            QVERIFY2(object_name.contains(name), qPrintable(object_name));
    }
}

void TstTabActions::texts_icons_shortcuts()
{
    const QIcon icon = icons_glbl().undo_icon;
    TabAction *plain = nullptr;
    TabAction *drop_down = nullptr;
    TabAction *bare = nullptr;
    auto page = make_page(5, [&](SamplePage &p) {
        p.create_action(QStringLiteral("ws_menu"), {.text = QStringLiteral("Worksheet"), .location = "main_menu"});
        plain = p.create_action(QStringLiteral("open"), {.text = QStringLiteral("Open"),
                                                         .icon = icon,
                                                         .on_action = p.counter(QStringLiteral("open")),
                                                         .tooltip = QStringLiteral("Open a file"),
                                                         .shortcut = QStringLiteral("Ctrl+Shift+O")});
        drop_down = p.create_action(QStringLiteral("analyze"), {.text = QStringLiteral("Analyze"),
                                                                .icon = icon,
                                                                .on_action = p.counter(QStringLiteral("analyze")),
                                                                .tooltip = QStringLiteral("Analyze data"),
                                                                .shortcut = QStringLiteral("Ctrl+Shift+A"),
                                                                .menu_parent_name = QStringLiteral("ws_menu"),
                                                                .add_drop_down_menu_to_toolbar = true});
        bare = p.create_action(QStringLiteral("bare"), {.text = QStringLiteral("Bare"),
                                                        .on_action = p.counter(QStringLiteral("bare")),
                                                        .menu_parent_name = QStringLiteral("ws_menu")});
    });

    // Without a pop-up action the shortcut stays recorded text only.
    QCOMPARE(plain->shortcut, QStringLiteral("Ctrl+Shift+O"));
    QVERIFY(plain->toolbar_action->shortcut().isEmpty());
    QCOMPARE(plain->toolbar_action->text(), QStringLiteral("Open"));
    QCOMPARE(plain->toolbar_action->toolTip(), QStringLiteral("Open a file"));
    QVERIFY(!plain->toolbar_action->icon().isNull());

    QAction *button = drop_down->toolbar_action;
    QCOMPARE(button, drop_down->popup_menu->menuAction());
    QCOMPARE(button->text(), QStringLiteral("Analyze"));
    QCOMPARE(button->toolTip(), QStringLiteral("Analyze data"));
    QVERIFY(!button->icon().isNull());
    QVERIFY(button->shortcut().isEmpty());
    QCOMPARE(drop_down->popup_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+A")));
    QCOMPARE(drop_down->popup_action->toolTip(), QStringLiteral("Analyze data"));
    button->trigger();
    drop_down->popup_action->trigger();
    QCOMPARE(page->triggers.value(QStringLiteral("analyze")), 2);

    // Empty tool tip and shortcut set nothing: Qt's tool tip falls back to the text.
    QCOMPARE(bare->popup_action->toolTip(), QStringLiteral("Bare"));
    QVERIFY(bare->popup_action->shortcut().isEmpty());
    QVERIFY(bare->popup_action->icon().isNull());
}

void TstTabActions::handler_rule_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("menu_parent");
    QTest::addColumn<QString>("toolbar_parent");
    QTest::addColumn<QString>("popup_parent");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("main menu, no parent") << "main_menu" << "-" << "-" << "-" << true;
    QTest::newRow("popup, no parent") << "popup" << "-" << "-" << "-" << true;
    QTest::newRow("main menu, toolbar parent named") << "main_menu" << "-" << "x" << "-" << true;
    QTest::newRow("main menu with menu parent") << "main_menu" << "x" << "-" << "-" << false;
    QTest::newRow("main menu with popup parent") << "main_menu" << "-" << "-" << "x" << false;
    QTest::newRow("popup with popup parent") << "popup" << "-" << "-" << "x" << false;
    QTest::newRow("toolbar") << "toolbar" << "-" << "-" << "-" << false;
    QTest::newRow("both") << "both" << "-" << "-" << "-" << false;
}

void TstTabActions::handler_rule()
{
    QFETCH(QString, location);
    QFETCH(QString, menu_parent);
    QFETCH(QString, toolbar_parent);
    QFETCH(QString, popup_parent);
    QFETCH(bool, accepted);

    LogCapture log;
    auto page = make_page(6);
    const int objects_before = int(test_win().findChildren<QAction *>().size());
    const TabActionArgs args{.location = location,
                             .menu_parent_name = optional_name(menu_parent),
                             .toolbar_parent_name = optional_name(toolbar_parent),
                             .popup_parent_name = optional_name(popup_parent)};
    if (accepted) {
        QVERIFY(page->create_action(QStringLiteral("parent"), args));
        QCOMPARE(page->tab_action_list.size(), size_t(1));
        QVERIFY(!page->tab_action_list.front()->toolbar_action);
        QVERIFY(!page->tab_action_list.front()->popup_action);
        return;
    }
    try {
        page->create_action(QStringLiteral("parent"), args);
        QFAIL("an action that needs a handler was accepted without one");
    } catch (const ZLVError &error) {
        QCOMPARE(error.message(), NO_HANDLER_MSG);
    }
    QVERIFY(page->tab_action_list.empty());
    QCOMPARE(int(test_win().findChildren<QAction *>().size()), objects_before);
}

void TstTabActions::unknown_location()
{
    auto page = make_page(7);
    const int objects_before = int(test_win().findChildren<QObject *>().size());
    QVERIFY_THROWS_EXCEPTION(ZLVError,
                             page->create_action(QStringLiteral("x"), {.on_action = [] {}, .location = "sidebar"}));
    QVERIFY(page->tab_action_list.empty());
    QCOMPARE(int(test_win().findChildren<QObject *>().size()), objects_before);
}

void TstTabActions::handlers_run_guarded()
{
    QStringList caught;
    const UncaughtExceptionHandler previous =
        set_uncaught_exception_handler([&](const QString &context, std::exception_ptr exc) {
            caught << context + QStringLiteral(": ") + exception_text(exc);
        });
    auto page = make_page(8, [](SamplePage &p) {
        p.create_action(QStringLiteral("fails"),
                        {.on_action = [] { throw ZLVError(QStringLiteral("no such column")); }});
    });
    page->tab_action_list.front()->toolbar_action->trigger();
    set_uncaught_exception_handler(previous);
    QCOMPARE(caught.size(), 1);
    QVERIFY2(caught.front().contains(QLatin1String("fails")) && caught.front().contains(QLatin1String("no such column")),
             qPrintable(caught.front()));
}

void TstTabActions::lookups_by_name()
{
    const QIcon icon = icons_glbl().activity_icon;
    auto page = make_page(9, [&](SamplePage &p) {
        p.create_action(QStringLiteral("model"), {.text = QStringLiteral("first"), .icon = icon, .on_action = [] {}});
        p.create_action(QStringLiteral("model"), {.text = QStringLiteral("second"), .icon = icon, .on_action = [] {}});
    });
    TabAction *first = page->tab_action_list[0].get();
    TabAction *second = page->tab_action_list[1].get();
    QCOMPARE(page->_find_action(QStringLiteral("model")), first);
    QCOMPARE(page->_find_action(QStringLiteral("Model")), nullptr);

    page->set_action_enabled(QStringLiteral("model"), false);
    QVERIFY(!first->toolbar_action->isEnabled());
    QVERIFY(!second->toolbar_action->isEnabled());
    page->set_action_enabled(QStringLiteral("model"));
    QVERIFY(first->toolbar_action->isEnabled() && second->toolbar_action->isEnabled());

    const QIcon other = icons_glbl().checked_icon;
    page->change_action_icon(QStringLiteral("model"), other);
    QCOMPARE(first->toolbar_action->icon().cacheKey(), other.cacheKey());
    QCOMPARE(first->icon.cacheKey(), other.cacheKey());
    QCOMPARE(second->toolbar_action->icon().cacheKey(), icon.cacheKey());

    // Unknown names change nothing.
    page->change_action_icon(QStringLiteral("nothing"), icon);
    page->set_action_enabled(QStringLiteral("nothing"), false);
    QVERIFY(first->toolbar_action->isEnabled());
}

void TstTabActions::enabling_with_ignore_list_data()
{
    QTest::addColumn<std::optional<QStringList>>("ignore");
    QTest::addColumn<QStringList>("still_enabled");

    QTest::newRow("no list") << std::optional<QStringList>() << QStringList();
    QTest::newRow("empty list") << std::optional<QStringList>(QStringList()) << QStringList();
    QTest::newRow("exact names only") << std::optional<QStringList>(QStringList{"b", "unknown"}) << QStringList{"b"};
}

void TstTabActions::enabling_with_ignore_list()
{
    QFETCH(std::optional<QStringList>, ignore);
    QFETCH(QStringList, still_enabled);

    auto page = make_page(10, [](SamplePage &p) {
        p.create_action(QStringLiteral("menu"), {.location = "main_menu"});
        for (const char *name : {"a", "b", "bb"})
            p.create_action(QString::fromLatin1(name),
                            {.on_action = [] {}, .menu_parent_name = QStringLiteral("menu")});
    });
    page->set_actions_enabled(false, ignore);
    for (const std::unique_ptr<TabAction> &action : page->tab_action_list) {
        if (!action->toolbar_action)
            continue;
        const bool enabled = still_enabled.contains(action->name);
        QCOMPARE(action->toolbar_action->isEnabled(), enabled);
        QCOMPARE(action->popup_action->isEnabled(), enabled);
    }
    page->set_actions_enabled(true);
    for (const std::unique_ptr<TabAction> &action : page->tab_action_list) {
        if (action->toolbar_action)
            QVERIFY(action->toolbar_action->isEnabled() && action->popup_action->isEnabled());
    }
}

void TstTabActions::change_action_icon()
{
    auto page = make_page(11, [](SamplePage &p) { p.create_action(QStringLiteral("plain"), {.on_action = [] {}}); });
    TabAction *plain = page->tab_action_list.front().get();
    page->change_action_icon(QStringLiteral("plain"), icons_glbl().activity_icon);
    QVERIFY(!plain->toolbar_action->icon().isNull());
    // The record keeps "no icon".
    QVERIFY(plain->icon.isNull());
}

void TstTabActions::visibility()
{
    auto page = make_page(12, [](SamplePage &p) {
        p.create_action(QStringLiteral("menu"), {.location = "main_menu"});
        p.create_action(QStringLiteral("a"), {.on_action = [] {}, .menu_parent_name = QStringLiteral("menu")});
    });
    TabAction *child = page->tab_action_list[1].get();
    page->change_actions_visibility(false);
    QVERIFY(!child->toolbar_action->isVisible());
    QVERIFY(!child->popup_action->isVisible());
    Tab::_change_action_visibility(child, true);
    QVERIFY(child->toolbar_action->isVisible());
    QVERIFY(child->popup_action->isVisible());
    Tab::_change_action_visibility(nullptr, true);
    // The menus themselves are never touched.
    QVERIFY(page->tab_action_list[0]->main_menu->menuAction()->isVisible());
}

int run_tst_tabactions(int argc, char **argv)
{
    TstTabActions test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tabactions.moc"
