/*
 * Builds a main window with menus, a toolbar, tabs and a status bar, and runs test classes inside
 * it. The constructor files its actions in two collections: `_toolbar_action_list` for showing or
 * hiding the toolbar's entries together, and `named_entries` for hiding single commands by name.
 * Two signals from the registry drive these, and toolbar_entries(), menubar_entries() and
 * hidden_names() turn the outcome into lists that a test can compare. run_in_test_window() owns
 * the window and publishes it, so test_win() works only while that function runs.
 */
#include "testmainwin.h"

#include "testexit.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "shellwidgets/notifier.h"

#include <QAction>

TestMainWin::TestMainWin()
{
    resize(1000, 420);
    setWindowTitle(QStringLiteral("Zelvorant"));

    menubar = new QMenuBar(this);
    setMenuBar(menubar);
    file_menu = menubar->addMenu(QStringLiteral("File"));
    file_menu->setObjectName(QStringLiteral("menu_file"));
    file_menu->addAction(QStringLiteral("Open..."));
    // A name can stand for several actions. "save_as", for example, gets this menu's entry here
    // and the toolbar's drop-down entry further down, so hiding the name hides both.
    named_entries[QStringLiteral("save")] << _add_file_action(QStringLiteral("save"), QStringLiteral("Save"));
    named_entries[QStringLiteral("save_as")]
        << _add_file_action(QStringLiteral("save_as"), QStringLiteral("Save As..."));
    named_entries[QStringLiteral("export_data")]
        << _add_file_action(QStringLiteral("export_data"), QStringLiteral("Export Data..."));
    named_entries[QStringLiteral("apply_steps")]
        << _add_file_action(QStringLiteral("apply_steps"), QStringLiteral("Apply Steps..."));
    file_menu->addSeparator();
    named_entries[QStringLiteral("copy")] << _add_file_action(QStringLiteral("copy"), QStringLiteral("Copy"));
    named_entries[QStringLiteral("paste")] << _add_file_action(QStringLiteral("paste"), QStringLiteral("Paste"));
    named_entries[QStringLiteral("rename")]
        << _add_file_action(QStringLiteral("rename"), QStringLiteral("Rename"));

    // Holds a place between File and Help; the order of the addMenu() calls fixes it.
    menu_placeholder_for_tabs = new QMenu(QString(), menubar);
    menu_placeholder_for_tabs->setObjectName(QStringLiteral("menu_placeholder_for_tabs"));
    menu_placeholder_for_tabs->setVisible(false);
    menubar->addMenu(menu_placeholder_for_tabs);
    help_menu = menubar->addMenu(QStringLiteral("Help"));
    help_menu->setObjectName(QStringLiteral("menu_help"));

    toolbar = new QToolBar(QStringLiteral("Main"), this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    addToolBar(toolbar);
    _add_toolbar_action(QStringLiteral("action_open"), QStringLiteral("Open"));
    QAction *save = _add_toolbar_action(QStringLiteral("action_save_toolbar"), QStringLiteral("Save"));
    // The button has a name of its own, so it can be hidden while Save in the File menu stays.
    named_entries[QStringLiteral("save_toolbar")] << save;
    auto *save_menu = new QMenu(this);
    const QList<std::pair<QString, QString>> drop_down = {{QStringLiteral("save_as"), QStringLiteral("Save As...")},
                                                          {QStringLiteral("export_data"), QStringLiteral("Export Data...")},
                                                          {QStringLiteral("apply_steps"), QStringLiteral("Apply Steps...")}};
    // These entries belong to the button's menu and not to the toolbar, so neither
    // toolbar_entries() nor the toggle for the whole toolbar touches them.
    for (const auto &[name, text] : drop_down)
        named_entries[name] << save_menu->addAction(text);
    save->setMenu(save_menu);
    _add_toolbar_action(QStringLiteral("action_close"), QStringLiteral("Close"));
    _add_toolbar_separator(QStringLiteral("separator_1"));
    _add_toolbar_action(QStringLiteral("action_explore"), QStringLiteral("Explore"));
    _add_toolbar_action(QStringLiteral("action_cloud"), QStringLiteral("Cloud"));
    _add_toolbar_separator(QStringLiteral("separator_2"));
    action_placeholder_for_tabs = new QAction(this);
    // The word "placeholder" in this name matters: the visibility handler looks for it and leaves
    // the action hidden.
    action_placeholder_for_tabs->setObjectName(QStringLiteral("action_placeholder_for_tabs"));
    action_placeholder_for_tabs->setVisible(false);
    toolbar->addAction(action_placeholder_for_tabs);
    _toolbar_action_list << action_placeholder_for_tabs;
    // Registered by name, so the separator can be hidden along with the settings entry and leave
    // no stray line.
    named_entries[QStringLiteral("settings_separator")] << _add_toolbar_separator(QStringLiteral("settings_separator"));
    named_entries[QStringLiteral("settings")]
        << _add_toolbar_action(QStringLiteral("action_settings"), QStringLiteral("Settings"));
    named_entries[QStringLiteral("help")] << _add_toolbar_action(QStringLiteral("action_help"), QStringLiteral("Help"));
    named_entries[QStringLiteral("about")]
        << _add_toolbar_action(QStringLiteral("action_about"), QStringLiteral("About"));

    tab_holder = new QTabWidget(this);
    tab_holder->setObjectName(QStringLiteral("tab_holder"));
    tab_holder->setTabPosition(QTabWidget::South);
    tab_holder->setDocumentMode(true);
    setCentralWidget(tab_holder);

    statusbar = new ZLVStatusBar(this);
    setStatusBar(statusbar);

    SignalRegistry &bus = *appstatus_glbl().signal_registry;
    // `this` is handed over with each callback, since the lambdas use the window and the registry
    // is reached through a global object.
    bus.connect_to_on_mainframe_toggle_toolbar_action_visibility(
        [this](bool is_visible) { _on_mainframe_toggle_toolbar_action_visibility(is_visible); }, this);
    bus.connect_to_on_mainframe_toggle_actions(
        [this](const QStringList &actions_to_hide) { _on_mainframe_toggle_actions(actions_to_hide); }, this);
}

QAction *TestMainWin::_add_toolbar_action(const QString &name, const QString &text)
{
    QAction *action = toolbar->addAction(text);
    action->setObjectName(name);
    // Every action put on the toolbar must also enter this list, or the toggle for the whole
    // toolbar would pass it by.
    _toolbar_action_list << action;
    return action;
}

QAction *TestMainWin::_add_toolbar_separator(const QString &name)
{
    QAction *separator = toolbar->addSeparator();
    separator->setObjectName(name);
    _toolbar_action_list << separator;
    return separator;
}

QAction *TestMainWin::_add_file_action(const QString &name, const QString &text)
{
    QAction *action = file_menu->addAction(text);
    action->setObjectName(QStringLiteral("action_file_") + name);
    return action;
}

void TestMainWin::_on_mainframe_toggle_toolbar_action_visibility(bool is_visible)
{
    for (QAction *action : std::as_const(_toolbar_action_list)) {
        // Without this test, showing the toolbar's entries again would also reveal the
        // placeholder, which is meant to stay hidden.
        if (!action->objectName().contains(QLatin1String("placeholder")))
            action->setVisible(is_visible);
    }
}

void TestMainWin::_on_mainframe_toggle_actions(const QStringList &actions_to_hide)
{
    for (auto it = named_entries.cbegin(); it != named_entries.cend(); ++it) {
        // Sets the state of every named action and not just of those listed: {"save_as"} hides
        // both Save As entries and shows the rest, and an empty list then shows everything.
        // Toolbar entries such as "settings" are also switched by the other handler, so the later
        // signal decides.
        for (QAction *action : it.value())
            action->setVisible(!actions_to_hide.contains(it.key()));
    }
}

QStringList TestMainWin::toolbar_entries(bool with_visibility) const
{
    QStringList entries;
    for (QAction *action : toolbar->actions()) {
        // A separator becomes "|" even if it has a name, and an action without a name is given by
        // its text. With visibility asked for, the hidden placeholder reads
        // "-action_placeholder_for_tabs" and a hidden separator "-|".
        QString entry = action->isSeparator() ? QStringLiteral("|")
                        : action->objectName().isEmpty() ? action->text()
                                                          : action->objectName();
        if (with_visibility && !action->isVisible())
            entry.prepend(QLatin1Char('-'));
        entries << entry;
    }
    return entries;
}

QStringList TestMainWin::menubar_entries() const
{
    QStringList entries;
    for (QAction *action : menubar->actions())
        entries << (action->menu() ? action->menu()->objectName() : action->objectName());
    return entries;
}

QStringList TestMainWin::hidden_names() const
{
    QStringList names;
    for (auto it = named_entries.cbegin(); it != named_entries.cend(); ++it) {
        // A name counts as hidden only when none of its actions is visible; one remaining entry
        // keeps it out. isVisible() reads the action's own flag, so a closed menu does not make
        // its entries hidden.
        if (std::none_of(it.value().begin(), it.value().end(), [](QAction *a) { return a->isVisible(); }))
            names << it.key();
    }
    names.sort();
    return names;
}

namespace {
// Does not own the window, which lives on the stack of run_in_test_window().
TestMainWin *the_window = nullptr;
}

TestMainWin &test_win()
{
    if (!the_window)
        qFatal("No test window is open");
    return *the_window;
}

int run_in_test_window(int argc, char **argv, std::initializer_list<TestRun> runs, QSize size)
{
    int failures = 0;
    TestMainWin window;
    // The window is published before the first test class runs, because the tests reach it through
    // test_win() and the two global objects.
    the_window = &window;
    appstatus_glbl().set_main_win(&window);
    notifier_glbl().set_main_win(&window);
    if (size.isValid())
        window.resize(size);
    window.show();
    // The classes run one after another in the same window, so what one leaves changed is there
    // for the next. A failure does not stop the later ones.
    for (TestRun run : runs)
        failures += run(argc, argv);
    // The notifier's pointer is cleared before the window is destroyed at the end of this
    // function.
    notifier_glbl().set_main_win(nullptr);
    the_window = nullptr;
    return test_exit_code(failures);
}
