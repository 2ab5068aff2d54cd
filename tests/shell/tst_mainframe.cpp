/*
 * Tests the main window: its geometry, widget tree, menus, toolbar, welcome page, startup
 * documents, command handling, dark mode, log viewer and shutdown. A test builds a window,
 * directly or through WindowFixture, with fake pages and queued dialog answers, triggers an
 * action, key, signal or method, and then compares the recorded requests and the window's state.
 * The settings, application state, signal registry, job manager and icon bank are shared by the
 * whole process, so tests set what they depend on and put back the hooks they replace. Answers
 * must be queued before the step that raises the dialog, because the dialog may run inside that
 * step.
 */
#include "fakepages.h"
#include "test_files.h"
#include "../testsupport/logcapture.h"

#include "foundation/appsession.h"
#include "foundation/jobcontrol.h"
#include "foundation/shared.h"
#include "shell/bootstrap.h"
#include "common/commonwidgets_statusbar.h"
#include "common/commonwidgets_thread.h"
#include "dialogs/opdialogs.h"
#include "dialogs/savedialog.h"
#include "dialogs/dialogs_forms.h"
#include "explorer/browserconntree.h"
#include "explorer/browserdialogs.h"
#include "explorer/browserpanel.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/protocol/tcp_tunnel.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDateTime>
#include <QEventLoop>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QLockFile>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QQuickItem>
#include <QQuickWidget>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>

namespace {

// A file the client can open as a sheet, when the content does not matter.
const QByteArray SMALL_CSV = "a,b\n1,2\n";

// The toolbar's entries by object name ("|" for a separator), hidden ones with a leading "-".
QStringList toolbar_entries(const MainWin &window)
{
    // The order of the result is the order on the toolbar, so a comparison with it checks
    // placement as well as presence and visibility.
    QStringList entries;
    for (QAction *action : window.toolbar->actions()) {
        const QString name = action->isSeparator() ? QStringLiteral("|") : action->objectName();
        entries << (action->isVisible() ? name : QLatin1Char('-') + name);
    }
    return entries;
}

// Entries keep the menu's order, and a hidden one is marked with a leading "-". A separator would
// appear as an empty string, so the expected lists that hold none also show that the menu has no
// separators.
QStringList menu_texts(const QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << (action->isVisible() ? action->text() : QLatin1Char('-') + action->text());
    return texts;
}

// The paths that on_open_sheetpage was asked to open while it lives.
struct OpenedFiles
{
    // The recorder listens beside whatever else is connected to the signals; it does not replace
    // the window's own handling. Create it before the step under test, since requests sent earlier
    // are not seen.
    OpenedFiles()
    {
        appstatus_glbl().signal_registry->connect_to_on_open_sheetpage(
            [this](const QString &path, const QString &, bool) { paths.append(path); }, &context);
        appstatus_glbl().signal_registry->connect_to_on_settings(
            [this](const QString &auto_config, const QString &, bool) { settings.append(auto_config); }, &context);
    }
    // Bounds the connections: the lambdas capture this, and the context object lives inside the
    // recorder, so it goes away together with the lists they append to. Being a QObject, it also
    // keeps the recorder from being copied, which would leave the lambdas bound to the wrong
    // instance.
    QObject context;
    QStringList paths;
    QStringList settings;
};

// A worksheet archive, with a configuration entry when config is given.
QString write_worksheet(const QTemporaryDir &dir, const QString &name, const std::optional<QString> &config)
{
    // The sheet is the smallest useful one, a single Int64 column "a" with one row holding 1. With
    // std::nullopt as config the archive gets no configuration entry, which is how open_command
    // tells the plain case from the one that must ask first.
    const QString path = dir.filePath(name);
    Worksheet ws;
    DataFrameBuilder builder;
    builder.append_int(builder.add_column(QStringLiteral("a"), DType::Int64), 1);
    ws.df = builder.build();
    write_worksheet_file(path, ws, {.include_data = true, .config_ini = config});
    return path;
}

// Delivers the event synchronously: event filters and handlers have finished when this returns, so
// a caller can check their effect on the next line.
void send_mouse(QWidget *widget, QEvent::Type type, Qt::MouseButton button, const QPoint &pos)
{
    // Qt's buttons argument means the buttons held after the event. A press therefore reports its
    // own button as held, while a release reports none.
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, type == QEvent::MouseButtonPress ? button : Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A job that needs a while to finish its file once asked to stop.
class SlowWriterJob : public ZLVThread
{
    Q_OBJECT

public:
    using ZLVThread::ZLVThread;
    // Written in the job's thread and read in the test's thread, hence atomic. It turns true only
    // when _run gets to its end, so a job cut off during its last sleep leaves it false.
    std::atomic<bool> finished_cleanly{false};

protected:
    void _run() override
    {
        // Idles until the shutdown code asks the job to stop, looking every 5 ms, so the slow part
        // below begins only after that request.
        while (!isInterruptionRequested())
            msleep(5);
        // Stands for the writing that remains after a stop request. It must stay longer than the
        // 1000 ms that shutdown_cleanup checks for, or that test could no longer tell waiting from
        // returning early.
        msleep(1500);
        finished_cleanly = true;
    }
};

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot ending in _data fills the
// table for the test of the same name, which then runs once per row and reads its columns with
// QFETCH.
class TstMainWin : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void default_geometry_data();
    void default_geometry();
    void widget_tree();
    void menus_and_toolbar();
    void toggle_actions_data();
    void toggle_actions();
    void toolbar_visibility();
    void resize_clears_the_status_bar();

    void welcome_page_data();
    void welcome_page();
    void welcome_page_that_fails_shows_the_pages();
    void welcome_page_gives_way_to_the_pages_data();
    void welcome_page_gives_way_to_the_pages();
    void open_shortcut_on_welcome_page_data();
    void open_shortcut_on_welcome_page();
    void startup_documents_data();
    void startup_documents();
    void startup_documents_open_once_per_run();
    void missing_startup_document_is_named();
    void crashed_run_offers_its_autosaves();
    void export_browse_offers_this_computers_files();
    void startup_document_shows_in_front_data();
    void startup_document_shows_in_front();
    void tutorial_prompt_data();
    void tutorial_prompt();
    void tutorial_offer_without_the_tutorial_page();
    void version_check_only_with_containers();
    void newer_version_asked_after_the_check();
    void commands_without_their_page_kind_data();
    void commands_without_their_page_kind();

    void open_command_data();
    void open_command();
    void auto_config_summary_masks_secrets();

    void tab_bar_clicks();
    void modifier_keys();
    void dark_mode_switch();
    void log_view_text_data();
    void log_view_text();
    void log_viewer_saves_the_shown_text();
    void shutdown_cleanup();
    void memory_report_is_off();
};

// Qt Test calls this before each test function and again before each data row. With local
// containers off, leaving the welcome page starts no worker version check, so no job or question
// of that kind gets into a test's modal count. Tests that need the check turn the setting on
// themselves.
void TstMainWin::init()
{
    core_conf_glbl().set_cloud__local_container_enabled(false);
}

// The expected size is 90% of the screen's width and 80% of its height, capped at 1456 by 791.
// Half of the free width lies to the left and a third of the free height above: for 1920x1080,
// (1920 - 1456) / 2 = 232 and (1080 - 791) / 3 = 96.
void TstMainWin::default_geometry_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("position");
    QTest::newRow("1920x1080") << QSize(1920, 1080) << QSize(1456, 791) << QPoint(232, 96);
    QTest::newRow("1280x720, both capped") << QSize(1280, 720) << QSize(1152, 576) << QPoint(64, 48);
    // Fractions are dropped, not rounded up: 1366 * 0.9 = 1229.4 gives 1229, 768 * 0.8 = 614.4
    // gives 614, and half of the remaining 137 pixels, 68.5, gives 68.
    QTest::newRow("1366x768, truncated") << QSize(1366, 768) << QSize(1229, 614) << QPoint(68, 51);
    QTest::newRow("1600x900") << QSize(1600, 900) << QSize(1440, 720) << QPoint(80, 60);
    QTest::newRow("2560x1440, never larger") << QSize(2560, 1440) << QSize(1456, 791) << QPoint(552, 216);
}

// The geometry is computed from the screen size passed in, without a window, so screens other than
// the test machine's can be checked.
void TstMainWin::default_geometry()
{
    QFETCH(QSize, screen);
    QFETCH(QSize, size);
    QFETCH(QPoint, position);
    const MainWin::DefaultGeometry geometry = MainWin::default_geometry(screen);
    QCOMPARE(geometry.size, size);
    QCOMPARE(geometry.position, position);
}

void TstMainWin::widget_tree()
{
    // With false the fixture leaves the welcome page showing, the state a new window starts in.
    // The default argument gives a window that already shows its pages and bars.
    WindowFixture f(false);
    MainWin &w = *f.window;
    QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Zelvorant AI"));
    QCOMPARE(w.centralWidget(), w.central_stacked_widget);
    QCOMPARE(w.central_stacked_widget->widget(0), w.central_widget);
    QCOMPARE(w.central_stacked_widget->widget(1), w.central_widget_welcome);
    QCOMPARE(w.central_widget_welcome->objectName(), QStringLiteral("central_widget2"));
    QCOMPARE(w.tab_holder->objectName(), QStringLiteral("tab_holder"));
    QCOMPARE(w.tab_holder->tabPosition(), QTabWidget::South);
    QVERIFY(w.tab_holder->documentMode());
    // A value of -1 means that no mouse press is recorded on the tab bar; tab_bar_clicks follows
    // how a press and its release change it.
    QCOMPARE(w.tab_holder->tabBar()->property("previous_index").toInt(), -1);
    QCOMPARE(w.statusBar(), w.statusbar);
    QVERIFY(w.statusbar->font().bold());
    QCOMPARE(w.statusbar->styleSheet(), QStringLiteral("padding: 2px;"));
    QCOMPARE(w.toolbar->objectName(), QStringLiteral("main_toolbar"));
    QCOMPARE(w.toolbar->iconSize(), QSize(32, 32));
    QVERIFY(!w.toolbar->isMovable());
    QVERIFY(!w.toolbar->toggleViewAction()->isVisible());
    QCOMPARE(w.menuBar(), w.menubar);
    // The application state knows the window and its parts.
    QCOMPARE(appstatus_glbl().mainframe.data(), &w);
    QCOMPARE(appstatus_glbl().tab_holder.data(), w.tab_holder);
    QVERIFY(appstatus_glbl().tcp_tunnel_manager);
    // The Explore page is the only page; the welcome page shows, bars hidden.
    QCOMPARE(w.tab_holder->count(), 1);
    QCOMPARE(w.pagedeck->get_current_tab(), w.pagedeck->single_explore2_tab);
    QCOMPARE(w.central_stacked_widget->currentWidget(), w.central_widget_welcome);
    QVERIFY(w.menubar->isHidden() && w.toolbar->isHidden() && w.tab_holder->isHidden());
}

// Checks the commands as a user meets them: menu order, mnemonics, visible entries, shortcuts, and
// that a menu entry and its toolbar twin reach the same command.
void TstMainWin::menus_and_toolbar()
{
    WindowFixture f;
    MainWin &w = *f.window;
    QStringList menus;
    for (QAction *action : w.menubar->actions())
        menus << (action->menu() ? action->menu()->objectName() : action->objectName());
    QCOMPARE(menus, (QStringList{"menu_file", "menu_placeholder_for_tabs", "menu_help"}));
    // Alt+F and Alt+H open them.
    QCOMPARE(QKeySequence::mnemonic(w.menu_file->title()), QKeySequence(QStringLiteral("Alt+F")));
    QCOMPARE(QKeySequence::mnemonic(w.menu_help->title()), QKeySequence(QStringLiteral("Alt+H")));
    // With no page current, nothing is hidden once the window shows everything again.
    w.pagedeck->close_tab(w.pagedeck->single_explore2_tab);
    // An empty list hides nothing. It is sent after the Explore page has been closed, so that what
    // that page hid or showed does not colour the lists compared below.
    w._on_mainframe_toggle_actions({});
    QCOMPARE(menu_texts(w.menu_file),
             (QStringList{"Open", "Copy", "Paste", "Save", "Save As", "Export Data", "Apply Steps to Other Data",
                          "Rename", "Close", "Explore", "Cloud Workers", "Application Log"}));
    QCOMPARE(menu_texts(w.menu_help), (QStringList{"Settings", "Help", "Tutorial", "About", "Welcome Page"}));
    QCOMPARE(menu_texts(w.popup_menu_save), (QStringList{"Save As", "Export Data", "Apply Steps to Other Data"}));
    QCOMPARE(toolbar_entries(w),
             (QStringList{"action_main_open_1", "save_toolbar", "action_main_close_1", "|", "action_main_explore_1",
                          "action_main_cloud_1", "|", "-action_placeholder_for_tabs", "|", "action_main_settings_1",
                          "action_main_help_1", "action_main_about_1"}));
    // The window's own list equals the toolbar's while no page has added an action.
    // toolbar_visibility relies on that list to tell the window's entries from a page's.
    QCOMPARE(w._toolbar_action_list, w.toolbar->actions());
    // Only the menu action of a pair carries the shortcut.
    QCOMPARE(w.action_open_menu->objectName(), QStringLiteral("action_main_open_0"));
    QCOMPARE(w.action_open_menu->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    // Two enabled actions with one shortcut in the same window make the key ambiguous in Qt, and
    // then neither is triggered. That is why the toolbar twin must have none.
    QVERIFY(w.action_open->shortcut().isEmpty());
    QCOMPARE(w.action_copy_menu->objectName(), QStringLiteral("action_main_copy"));
    QCOMPARE(w.action_paste_menu->objectName(), QStringLiteral("action_main_paste"));
    QCOMPARE(w.action_cloud->text(), QStringLiteral("Cloud"));
    QCOMPARE(w.action_cloud->toolTip(), QStringLiteral("Manage Cloud Workers"));
    QStringList shortcuts;
    for (QAction *action : w.findChildren<QAction *>()) {
        if (!action->shortcut().isEmpty() && action->objectName().startsWith(QLatin1String("action_main_")))
            shortcuts << action->shortcut().toString();
    }
    // findChildren follows the object tree rather than the menus, so the list is sorted before
    // comparing. Since duplicates would stay in it, the comparison also proves that no shortcut is
    // given twice.
    shortcuts.sort();
    QCOMPARE(shortcuts, (QStringList{"Ctrl+C", "Ctrl+E", "Ctrl+L", "Ctrl+N", "Ctrl+O", "Ctrl+S", "Ctrl+V", "Ctrl+W"}));
    // Both actions of a pair run the same command.
    w.action_cloud->trigger();
    // The page is closed between the two triggers so that the second has to make a new one. A
    // total of two pages made then shows that both actions ran the command, and not that one only
    // brought the existing page to the front.
    w.pagedeck->close_tab(w.pagedeck->single_fleetpage);
    w.action_cloud_menu->trigger();
    QCOMPARE(f.pages.made.size(), 2);
    QCOMPARE(w.pagedeck->get_current_tab(), w.pagedeck->single_fleetpage);
}

// The first column is the list sent to the window, the second the object names that must end up
// hidden.
void TstMainWin::toggle_actions_data()
{
    QTest::addColumn<QStringList>("hide");
    QTest::addColumn<QStringList>("hidden");
    QTest::newRow("nothing") << QStringList() << QStringList();
    QTest::newRow("save: the menu entry only")
        << QStringList{"save"} << QStringList{"action_main_save_1", "action_main_save_0"};
    // "settings_separator" stands for the toolbar separator in front of the settings entry. The
    // row also carries "unknown", which must be ignored, and "open", which is known but must stay
    // visible; neither has an entry in the expected list.
    QTest::newRow("toolbar end")
        << QStringList{"settings", "help", "about", "settings_separator", "unknown", "open"}
        << QStringList{"separator", "action_main_settings_1", "action_main_help_1", "action_main_about_1"};
}

void TstMainWin::toggle_actions()
{
    QFETCH(QStringList, hide);
    QFETCH(QStringList, hidden);
    WindowFixture f;
    MainWin &w = *f.window;
    // A first list hides other entries, so the test can see that the next one replaces it rather
    // than adding to it: if the copy entry were still hidden after the second call, the count
    // below would be too high.
    w._on_mainframe_toggle_actions({QStringLiteral("copy"), QStringLiteral("rename")});
    appstatus_glbl().signal_registry->on_mainframe_toggle_actions(hide);
    QStringList now_hidden;
    for (QAction *action : w.findChildren<QAction *>()) {
        // Collects what the call has hidden and leaves out what is no sign of it: the placeholder,
        // which is hidden anyway, actions that only carry a menu, and the toolbar's rename entry.
        // The separator has no telling object name and is reported under a name of the test's own.
        if (!action->isVisible() && action != w.action_placeholder_for_tabs && !action->menu() &&
            (action->objectName().startsWith(QLatin1String("action_main_")) || action == w.toolbar_separator_tabs) &&
            !action->objectName().startsWith(QLatin1String("action_main_rename_1")))
            now_hidden << (action == w.toolbar_separator_tabs ? QStringLiteral("separator") : action->objectName());
    }
    // Equal counts together with the membership check below make the two lists the same set,
    // whatever order findChildren gives.
    QCOMPARE(now_hidden.size(), hidden.size());
    for (const QString &name : hidden)
        QVERIFY2(now_hidden.contains(name), qPrintable(name));
    // The Help menu keeps all its entries, and Save on the toolbar has its own name.
    QCOMPARE(menu_texts(w.menu_help), (QStringList{"Settings", "Help", "Tutorial", "About", "Welcome Page"}));
    // Hiding "save" acts on the action_main_save entries only. The toolbar's save button is named
    // save_toolbar and so stays visible in each row, the one hiding "save" included.
    QVERIFY(w.action_save_toolbar_popup->isVisible());
}

void TstMainWin::toolbar_visibility()
{
    WindowFixture f;
    MainWin &w = *f.window;
    // Stands for an action that a page adds at the placeholder. The window must leave it alone in
    // both directions, because only the entries of its own list belong to it.
    auto *page_action = new QAction(QStringLiteral("page action"), w.toolbar);
    w.toolbar->insertAction(w.action_placeholder_for_tabs, page_action);
    w._on_mainframe_toggle_actions({QStringLiteral("about")});
    appstatus_glbl().signal_registry->on_mainframe_toggle_toolbar_action_visibility(false);
    // Every entry of the window's own is hidden; the page's action is not the window's.
    for (QAction *action : w._toolbar_action_list)
        QVERIFY2(!action->isVisible(), qPrintable(action->objectName()));
    QVERIFY(page_action->isVisible());
    // Called without an argument, it shows the entries again. "about" comes back although the list
    // sent earlier had hidden it, so showing does not restore the earlier state; the placeholder
    // is the exception and stays hidden.
    w._on_mainframe_toggle_toolbar_action_visibility();
    QVERIFY(w.action_about->isVisible());
    QVERIFY(!w.action_placeholder_for_tabs->isVisible());
    QVERIFY(page_action->isVisible());
}

void TstMainWin::resize_clears_the_status_bar()
{
    WindowFixture f;
    f.window->statusbar->showMessage(QStringLiteral("hello"), 5000);
    QVERIFY(f.window->statusbar->isVisible());
    // The size has to change for a resize event to be sent, hence the extra 10 pixels of width.
    f.window->resize(f.window->width() + 10, f.window->height());
    QTRY_VERIFY(!f.window->statusbar->isVisible());
    QVERIFY(f.window->statusbar->currentMessage().isEmpty());
}

// The signal column names a signal of the welcome page's QML root, and the source column the page
// expected for the light or dark look.
void TstMainWin::welcome_page_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("source");
    QTest::newRow("light, Explore") << false << "onExplore" << "qrc:/rc/Qml/content/Welcome.qml";
    QTest::newRow("dark, Predict") << true << "onPredict" << "qrc:/rc/Qml/content/WelcomeDark.qml";
    QTest::newRow("light, Model") << false << "onModel" << "qrc:/rc/Qml/content/Welcome.qml";
}

void TstMainWin::welcome_page()
{
    QFETCH(bool, dark);
    QFETCH(QString, signal);
    QFETCH(QString, source);
    ModalScript modal;
    FakePages pages;
    // A tutorial date of now means the user was asked just now, so leaving the welcome page does
    // not raise the tutorial question during the test.
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    MainWin window(nullptr, dark, {});
    QCOMPARE(window.qml_view->source().toString(), source);
    // The root object is null when the QML did not load, so it is checked before a signal is
    // raised on it. Raising the signal by name does what a click on the entry would do, without
    // depending on the page's layout.
    QObject *root = window.qml_view->rootObject();
    QVERIFY(root);
    QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget_welcome);
    // Any entry leaves the page: page area and bars come back.
    QVERIFY(QMetaObject::invokeMethod(root, signal.toLatin1().constData()));
    QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget);
    QVERIFY(!window.menubar->isHidden() && !window.toolbar->isHidden() && !window.tab_holder->isHidden());
    // The Welcome Page command shows it again.
    window.action_welcome_menu->trigger();
    QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget_welcome);
    QVERIFY(window.menubar->isHidden());
}

void TstMainWin::welcome_page_gives_way_to_the_pages_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
    QTest::newRow("Explore") << int(Qt::Key_E) << int(Qt::ControlModifier);
}

// Both ways back from a welcome page opened over existing pages are tried: Escape on its own, and
// a command's shortcut, Ctrl+E for Explore.
void TstMainWin::welcome_page_gives_way_to_the_pages()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    WindowFixture f;
    QApplication::setActiveWindow(f.window.get());
    // Qt matches window shortcuts only in the active window, so the test has to wait for
    // activation before it sends a key.
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    // Help > Welcome Page over the open pages hides them with the bars.
    f.window->action_welcome_menu->trigger();
    QCOMPARE(f.window->central_stacked_widget->currentWidget(), f.window->central_widget_welcome);
    QVERIFY(f.window->menubar->isHidden());
    f.window->qml_view->setFocus();
    QTest::keyClick(f.window->qml_view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(f.window->central_stacked_widget->currentWidget(), f.window->central_widget);
    QVERIFY(!f.window->menubar->isHidden() && !f.window->toolbar->isHidden() && !f.window->tab_holder->isHidden());
    // The way back must not raise a dialog: neither the tutorial question nor a box from the
    // command that ran.
    QCOMPARE(f.modal.count(), 0);
}

void TstMainWin::open_shortcut_on_welcome_page_data()
{
    QTest::addColumn<bool>("chosen");
    QTest::newRow("a file chosen") << true;
    QTest::newRow("cancelled") << false;
}

void TstMainWin::open_shortcut_on_welcome_page()
{
    QFETCH(bool, chosen);
    QTemporaryDir dir;
    const QString path = write_file(dir, QStringLiteral("data.csv"), SMALL_CSV);
    WindowFixture f(false);
    OpenedFiles files;
    QApplication::setActiveWindow(f.window.get());
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    QCOMPARE(f.window->central_stacked_widget->currentWidget(), f.window->central_widget_welcome);
    // Queued before the key press, because the chooser opens and is answered inside keyClick. An
    // empty file list is what a cancelled chooser returns.
    f.modal.answer(ModalSeam::Answer::files(chosen ? QStringList{path} : QStringList()));
    // The key goes where the user's focus is: the welcome page itself.
    QTest::keyClick(f.window->qml_view, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(f.modal.count(), 1);
    QCOMPARE(f.modal.requests().first().title, QStringLiteral("Open File"));
    QCOMPARE(files.paths, chosen ? QStringList{path} : QStringList());
    // The chosen document's page shows in front; a cancelled chooser leaves the welcome page.
    QCOMPARE(f.window->central_stacked_widget->currentWidget(),
             chosen ? f.window->central_widget : f.window->central_widget_welcome);
    QCOMPARE(f.window->menubar->isHidden(), !chosen);
}

void TstMainWin::welcome_page_that_fails_shows_the_pages()
{
    LogCapture log;
    // The address is a static shared by all windows. It is put back right after construction,
    // ahead of the checks, since a failing check returns from the test at once and would leave the
    // broken address to the tests that follow.
    const QString saved = MainWin::welcome_page_address;
    MainWin::welcome_page_address = QStringLiteral("qrc:/rc/Qml/content/Missing");
    ModalScript modal;
    FakePages pages;
    MainWin window(nullptr, false, {});
    MainWin::welcome_page_address = saved;
    QCOMPARE(log.count(QStringLiteral("error: Could not view welcome screen")), 1);
    QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget);
    QVERIFY(!window.menubar->isHidden() && !window.toolbar->isHidden() && !window.tab_holder->isHidden());
}

// Documents come from two sources, the command line and open requests handed to the constructor.
// The columns hold bare names, which the test places in its temporary folder, and the opened
// column is in the expected order, arguments first.
void TstMainWin::startup_documents_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("opened");
    // The first argument is the program's own path. A lone data.csv in that place must not be
    // opened even though the file exists.
    QTest::newRow("program is never opened") << QStringList{"data.csv"} << QStringList() << QStringList();
    QTest::newRow("ignored endings")
        << QStringList{"prog", "x.py", "x.app", "x.so", "x.dll", "x.exe", "zelvorant_start_app", "data.csv"}
        << QStringList() << QStringList{"data.csv"};
    // The endings are compared with regard to case: x.exe is skipped, X.EXE is opened.
    QTest::newRow("capital EXE is not ignored") << QStringList{"prog", "X.EXE"} << QStringList() << QStringList{"X.EXE"};
    QTest::newRow("missing path skipped") << QStringList{"prog", "missing.csv", "data.csv"} << QStringList()
                                          << QStringList{"data.csv"};
    QTest::newRow("open request equal to an argument opens once")
        << QStringList{"prog", "data.csv"} << QStringList{"data.csv", "other.json"}
        << QStringList{"data.csv", "other.json"};
}

void TstMainWin::startup_documents()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, opened);
    QTemporaryDir dir;
    // The names to be ignored are created on disk as well, so that a skipped one is skipped for
    // its name and not because nothing is there.
    for (const char *name : {"x.py", "x.app", "x.so", "x.dll", "x.exe", "zelvorant_start_app", "data.csv", "X.EXE",
                             "other.json"})
        write_file(dir, QString::fromLatin1(name), SMALL_CSV);
    // Takes its list by value and returns the changed copy, so the fetched columns keep their bare
    // names.
    auto in_dir = [&dir](QStringList names) {
        for (QString &name : names)
            name = dir.filePath(name);
        return names;
    };
    ModalScript modal;
    FakePages pages;
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    MainWin window(nullptr, false, in_dir(requests));
    // Replaces the test program's own arguments, and must be set before the startup tasks run
    // because they read it. Calling those tasks directly below avoids the delay that follows
    // leaving the welcome page.
    window.command_line_arguments = in_dir(arguments);
    OpenedFiles files;
    window._delayed_start_tasks_sync_blocking();
    QCOMPARE(files.paths, in_dir(opened));
}

void TstMainWin::startup_documents_open_once_per_run()
{
    QTemporaryDir dir;
    const QString data = write_file(dir, QStringLiteral("data.csv"), SMALL_CSV);
    ModalScript modal;
    FakePages pages;
    // The launcher hands the same document over as typed and as a full path.
    QDir::setCurrent(dir.path());
    // One document reaches the window in two spellings, the full path as a request and the
    // relative name as an argument. The relative one can be found only because the current folder
    // was set just above.
    MainWin window(nullptr, false, {data});
    window.command_line_arguments = {QStringLiteral("prog"), QStringLiteral("data.csv")};
    // 200 days lie beyond the limit shown in tutorial_prompt_data, so leaving the welcome page
    // asks the tutorial question, and the test can check that it is asked once only.
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime().addDays(-200));
    OpenedFiles files;
    window.toggle_welcome(false);
    // Arguments come before requests, so the spelling that survives is the one typed, and the full
    // path is recognised as the same file.
    QTRY_COMPARE(files.paths, QStringList{QStringLiteral("data.csv")});
    QTRY_COMPARE(modal.count(), 1);
    QCOMPARE(modal.last().title, QStringLiteral("Tutorial"));
    // Visiting the welcome page again opens nothing twice and asks nothing twice.
    window.toggle_welcome(true);
    window.toggle_welcome(false);
    // What leaving the page runs 300 ms later.
    window._delayed_start_tasks_sync_blocking();
    QCOMPARE(files.paths.size(), 1);
    QCOMPARE(modal.count(), 1);
}

void TstMainWin::missing_startup_document_is_named()
{
    QTemporaryDir dir;
    const QString data = write_file(dir, QStringLiteral("data.csv"), SMALL_CSV);
    ModalScript modal;
    FakePages pages;
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    // Only missing documents: the welcome page stays, and the box comes without a click.
    {
        // The block ends the first window before the second one is made. The modal script lives on
        // across both, which is why the count further down is 2: one box from each window.
        MainWin window(nullptr, false, {});
        // Both files are absent, but only gone.csv may be named: x.exe has an ignored ending and
        // was never a document to open.
        window.command_line_arguments = {QStringLiteral("prog"), dir.filePath(QStringLiteral("gone.csv")),
                                         dir.filePath(QStringLiteral("x.exe"))};
        window.show();
        QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget_welcome);
        QTRY_COMPARE(modal.count(), 1);
        QCOMPARE(modal.last().title, QStringLiteral("File not found"));
        QVERIFY(modal.last().text.contains(QDir::toNativeSeparators(dir.filePath(QStringLiteral("gone.csv")))));
        QVERIFY(!modal.last().text.contains(QStringLiteral("x.exe")));
    }
    // Beside a document that opens: it opens, and one box names the missing ones.
    MainWin window(nullptr, false, {});
    window.command_line_arguments = {QStringLiteral("prog"), dir.filePath(QStringLiteral("a.csv")), data,
                                     dir.filePath(QStringLiteral("b.json"))};
    OpenedFiles files;
    window._delayed_start_tasks_sync_blocking();
    QCOMPARE(files.paths, QStringList{data});
    QCOMPARE(modal.count(), 2);
    QVERIFY(modal.last().text.contains(QDir::toNativeSeparators(dir.filePath(QStringLiteral("a.csv")))));
    QVERIFY(modal.last().text.contains(QDir::toNativeSeparators(dir.filePath(QStringLiteral("b.json")))));
}

// Plays a start after a crash with real session files: one marker whose lock nobody holds and one
// whose lock is held. The full launcher runs, asks about the first, opens its autosave and cleans
// up after itself.
void TstMainWin::crashed_run_offers_its_autosaves()
{
    const QDir sessions(AppSession::sessions_dir());
    QVERIFY(QDir().mkpath(sessions.path()));
    QVERIFY(QDir().mkpath(CoreDef::AUTOSAVE_PATH()));
    // A marker is a text file with a header line followed by the path of an autosave on a line of
    // its own, the form in which the starting client reads the work left behind.
    const auto write_marker = [&](const QString &name, const QString &autosave) {
        QFile marker(sessions.filePath(name + AppSession::marker_suffix()));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write("zelvorant session 1 started 2026-01-01T00:00:00Z\n" + autosave.toUtf8() + '\n');
    };
    const auto write_autosave = [](const QString &name) {
        const QString path = QDir(CoreDef::AUTOSAVE_PATH()).filePath(name + QLatin1String(CoreDef::APP_FILE_TYPE));
        Worksheet ws;
        DataFrameBuilder builder;
        builder.append_int(builder.add_column(QStringLiteral("a"), DType::Int64), 1);
        ws.df = builder.build();
        write_worksheet_file(path, ws, {.include_data = true});
        return path;
    };
    // A run that crashed: its marker names its autosave and nobody holds its lock.
    const QString crashed = write_autosave(QStringLiteral("Sales"));
    write_marker(QStringLiteral("crashed"), crashed);
    // A client that still runs: its lock is held, so its work is not offered.
    const QString live_work = write_autosave(QStringLiteral("Other"));
    write_marker(QStringLiteral("live"), live_work);
    // The test itself holds the lock that a running client would hold. A stale time of 0 keeps the
    // lock from being judged abandoned by its age; were it taken over, the live client's work
    // would be offered too.
    QLockFile live_lock(sessions.filePath(QStringLiteral("live") + AppSession::lock_suffix()));
    live_lock.setStaleLockTime(0);
    QVERIFY(live_lock.lock());

    ModalScript modal;
    modal.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    FakePages pages;
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    OpenedFiles files;
    // The environment hooks belong to the whole process, so they are copied here and put back once
    // the launcher is gone. With the replacement the launcher gets no answer from system commands,
    // and the desktop's settings do not affect the run.
    const AppStarterEnv saved_env = AppStarter::env();
    AppStarter::env().run_command = [](const QString &, const QStringList &) -> std::optional<QByteArray> {
        return std::nullopt;
    };
    QDeadlineTimer deadline(20000);
    QTimer poll;
    // start() runs the event loop and would not return by itself. The timer ends it when a
    // document has been opened, or after 20 seconds so that a failure cannot hang the test. It has
    // to repeat, because an exit requested before the loop is running has no effect.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!files.paths.isEmpty() || deadline.hasExpired())
            QCoreApplication::exit(0);
    });
    poll.start(20);
    int exit_code = -1;
    {
        // The starter must be destroyed before the markers are listed below, since its own marker
        // exists while it lives and only a clean end removes it.
        AppStarter starter(qApp);
        exit_code = starter.start();
        // While this run lives its own marker is there beside the live one.
        QCOMPARE(exit_code, 0);
    }
    AppStarter::env() = saved_env;
    // The exception hook outlives the starter, so its parent window is cleared; later tests must
    // not inherit a window from this run.
    qt_exception_hook().parent_window = nullptr;

    QCOMPARE(files.paths, QStringList{crashed});
    QCOMPARE(modal.count(), 1);
    QCOMPARE(modal.last().title, QStringLiteral("Recover worksheets"));
    // The question names the worksheet; the hidden file that holds its work is only a detail.
    QVERIFY2(modal.last().text.contains(QStringLiteral("Sales (never saved)")), qPrintable(modal.last().text));
    QVERIFY2(!modal.last().text.contains(QDir::toNativeSeparators(crashed)), qPrintable(modal.last().text));
    // The path is moved to the details rather than dropped, so a user can still find the file.
    QVERIFY(modal.last().details.contains(QDir::toNativeSeparators(crashed)));
    QVERIFY(!modal.last().text.contains(QStringLiteral("Other")));
    // The crashed run's marker is gone, its work is kept; the live client's marker stays; this
    // run ended cleanly and left none.
    QVERIFY(QFileInfo::exists(crashed));
    QCOMPARE(sessions.entryList({QLatin1Char('*') + AppSession::marker_suffix()}, QDir::Files),
             QStringList{QStringLiteral("live.session")});
}

void TstMainWin::export_browse_offers_this_computers_files()
{
    WindowFixture f;
    // The client's own explorer panel, as the launcher registers it.
    register_explorer_panel();
    // The panel factories are process-wide. The guard clears them when the test ends, also when a
    // failing check returns early, so later tests do not get the real explorer.
    auto unregister = qScopeGuard([] {
        set_exp2_panel_factory({});
        set_explorer_panel_cloud(nullptr);
    });
    // Export Data's browse button opens the explorer the window installed.
    SaveDialog dialog(f.window.get(), true, QStringLiteral("sales"), SaveMode::EXPORT_DATA, 10, nullptr);
    QStringList shown;
    // The explorer exists only while its dialog is shown, so the tree is read inside the answer
    // callback and its texts are kept in a list that outlives it.
    f.modal.answer([&](const ModalSeam::Request &request) {
        if (auto *explorer = qobject_cast<Exp2Dialog *>(request.dialog)) {
            const auto *tree = explorer->findChild<Exp2ConnTreeWidget *>();
            const QAbstractItemModel *model = tree && tree->conn_tree_view ? tree->conn_tree_view->model() : nullptr;
            // Walks the tree depth first and gathers each row's text, so the entry is found at
            // whatever level it sits. It is a std::function because it calls itself by name. If
            // the tree, view or model is missing, no row is visited, the list stays empty and the
            // check after the click fails.
            std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &parent) {
                for (int row = 0; model && row < model->rowCount(parent); ++row) {
                    const QModelIndex index = model->index(row, 0, parent);
                    shown << index.data().toString();
                    walk(index);
                }
            };
            walk({});
        }
        // Rejecting closes the explorer without a choice; the test is about what it offers, not
        // about what the save dialog does with a selection.
        return ModalSeam::Answer::result(QDialog::Rejected);
    });
    dialog.ui->output_conn_browse_button->click();
    QVERIFY2(shown.contains(QStringLiteral("Local Files")), qPrintable(shown.join(QStringLiteral(", "))));
}

// Whether the page area shows at once depends on the path: it must exist and must not have an
// ignored ending.
void TstMainWin::startup_document_shows_in_front_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<bool>("in_front");
    QTest::newRow("a data file") << "data.csv" << true;
    QTest::newRow("nothing at the path") << "missing.csv" << false;
    QTest::newRow("a program") << "x.exe" << false;
}

void TstMainWin::startup_document_shows_in_front()
{
    QFETCH(QString, document);
    QFETCH(bool, in_front);
    QTemporaryDir dir;
    write_file(dir, QStringLiteral("data.csv"), SMALL_CSV);
    write_file(dir, QStringLiteral("x.exe"), SMALL_CSV);
    ModalScript modal;
    FakePages pages;
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    MainWin window(nullptr, false, {dir.filePath(document)});
    window.show();
    // For these two rows, staying on the welcome page is the whole expectation; there is no
    // document page to wait for.
    if (!in_front) {
        QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget_welcome);
        return;
    }
    // The page area shows at once and the document's page becomes the current one.
    QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget);
    QVERIFY(!window.menubar->isHidden() && !window.toolbar->isHidden() && !window.tab_holder->isHidden());
    // The page area is switched synchronously but the document opens later from the event loop, so
    // the sheet page has to be waited for.
    QTRY_VERIFY(window.pagedeck->get_current_sheetpage());
    QCOMPARE(window.pagedeck->get_current_tab()->tab_name(), QStringLiteral("data"));
    // The welcome page is still there for its command.
    window.action_welcome_menu->trigger();
    QCOMPARE(window.central_stacked_widget->currentWidget(), window.central_widget_welcome);
}

// An hours_ago of -1 stands for no stored date. The tick column is the "Do not ask again" box, and
// stored tells whether a new date must be written.
void TstMainWin::tutorial_prompt_data()
{
    QTest::addColumn<int>("hours_ago");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<bool>("stored");
    QTest::newRow("never opted out") << -1 << false << int(QMessageBox::No) << true << false << false;
    // The limit counts whole days: 120 * 24 + 23 = 2903 hours is still 120 days and asks nothing,
    // while one hour more, 121 * 24 = 2904, makes 121 days and asks.
    QTest::newRow("120 days 23 hours ago") << 120 * 24 + 23 << false << int(QMessageBox::No) << false << false << false;
    QTest::newRow("121 days ago, Yes") << 121 * 24 << false << int(QMessageBox::Yes) << true << true << false;
    // This row and the next differ only in the button pressed. The date is stored in both, so the
    // tick decides about asking again and the button about opening the tutorial.
    QTest::newRow("ticked and Yes") << -1 << true << int(QMessageBox::Yes) << true << true << true;
    QTest::newRow("ticked and No") << -1 << true << int(QMessageBox::No) << true << false << true;
}

void TstMainWin::tutorial_prompt()
{
    QFETCH(int, hours_ago);
    QFETCH(bool, tick);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, opened);
    QFETCH(bool, stored);
    WindowFixture f;
    const QDateTime before = QDateTime::currentDateTime();
    if (hours_ago < 0)
        appsettings_glbl().config.remove_key(QStringLiteral("last_check_dates"), QStringLiteral("tutorial"));
    else
        appsettings_glbl().last_check_dates__tutorial(before.addSecs(-qint64(hours_ago) * 3600));
    // Kept so that the unticked rows can check that a date is neither created nor removed.
    const std::optional<QDateTime> start_value = appsettings_glbl().last_check_dates__tutorial();
    f.modal.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer), tick));
    // The fixture may have made pages already, so the test looks for growth and not for a fixed
    // number.
    const int made = int(f.pages.made.size());
    f.window->_ask_to_show_tutorial_startup_blocking();
    QCOMPARE(f.modal.count(), asked ? 1 : 0);
    if (asked) {
        const ModalSeam::Request &request = f.modal.last();
        QCOMPARE(request.title, QStringLiteral("Tutorial"));
        QCOMPARE(request.text,
                 QStringLiteral("Would you like to view a quick tutorial to learn how to use Zelvorant AI?\n"));
        QCOMPARE(request.checkbox_text, std::optional<QString>(QStringLiteral("Do not ask again")));
        QCOMPARE(request.default_button, QMessageBox::Yes);
    }
    QCOMPARE(f.pages.made.size() > made, opened);
    if (opened)
        QCOMPARE(f.pages.last()->tab_name(), AppDef::TUTORIAL_TAB_NAME);
    const std::optional<QDateTime> stored_value = appsettings_glbl().last_check_dates__tutorial();
    // The new date may be up to a second earlier than the moment taken before the call, which
    // leaves room for a stored time without its milliseconds.
    if (stored)
        QVERIFY(stored_value && *stored_value >= before.addSecs(-1));
    else
        QCOMPARE(stored_value.has_value(), start_value.has_value());
}

// Accepts the tutorial in a build that has no tutorial page. The offer must end in an information
// box rather than in an uncaught error, and the ticked box must still take effect.
void TstMainWin::tutorial_offer_without_the_tutorial_page()
{
    WindowFixture f;
    CaughtFailures failures;
    f.pages.remove(PageKind::Tutorial);
    appsettings_glbl().config.remove_key(QStringLiteral("last_check_dates"), QStringLiteral("tutorial"));
    const QDateTime before = QDateTime::currentDateTime();
    // Answers the first box only, the offer itself. The information box that follows has no
    // scripted answer and needs none.
    f.modal.answer(ModalSeam::Answer::pressed(QMessageBox::Yes, true));
    f.window->_ask_to_show_tutorial_startup_blocking();
    QCOMPARE(failures.messages, QStringList());
    QCOMPARE(f.asked_titles(), (QStringList{QStringLiteral("Tutorial"), QStringLiteral("Info")}));
    QCOMPARE(f.modal.last().icon, QMessageBox::Information);
    QCOMPARE(f.modal.last().text, QStringLiteral("The tutorial is not available in this version of Zelvorant AI."));
    // The answer is kept: the ticked box still holds the offer back.
    const std::optional<QDateTime> stored = appsettings_glbl().last_check_dates__tutorial();
    QVERIFY(stored && *stored >= before.addSecs(-1));
}

void TstMainWin::version_check_only_with_containers()
{
    WindowFixture f;
    const QDateTime long_ago = QDateTime::currentDateTime().addDays(-3);
    appsettings_glbl().last_check_dates__node_version(long_ago);
    f.window->_delayed_start_tasks_async_non_blocking();
    QVERIFY(!f.window->_check_zlv_available_container_image_thread);
    // The stored date is what holds back the next check, so it must stay untouched when no check
    // was made. Whole seconds are compared, which leaves out milliseconds.
    QCOMPARE(appsettings_glbl().last_check_dates__node_version()->toSecsSinceEpoch(), long_ago.toSecsSinceEpoch());
    // A check less than a day ago starts no job either.
    core_conf_glbl().set_cloud__local_container_enabled(true);
    // One hour old, well inside the one-day interval, so even with containers enabled no job
    // starts and the date stays.
    const QDateTime recent = QDateTime::currentDateTime().addSecs(-3600);
    appsettings_glbl().last_check_dates__node_version(recent);
    f.window->_delayed_start_tasks_async_non_blocking();
    core_conf_glbl().set_cloud__local_container_enabled(false);
    QVERIFY(!f.window->_check_zlv_available_container_image_thread);
    QCOMPARE(appsettings_glbl().last_check_dates__node_version()->toSecsSinceEpoch(), recent.toSecsSinceEpoch());
    // A finished check with no newer version asks nothing.
    f.window->_check_zlv_available_container_image_thread_finished(std::nullopt);
    QCOMPARE(f.modal.count(), 0);
}

namespace {
// A registry with a suitable and a newer, unsuitable worker version.
struct NewerVersionRegistry : ContainerHelper
{
    // Offers two versions: the newer one, 24.1.0, is the one the question has to name.
    QStringList list_image_tags() override { return {"23.3.1", "24.1.0"}; }
};
} // namespace

void TstMainWin::newer_version_asked_after_the_check()
{
    // The daily check finds a newer version; the question runs its own event loop, by which
    // time the finished job must be out of use.
    WindowFixture f;
    // Set before the check starts, as the job asks the factory for its registry. An empty factory
    // at the end takes the replacement away again.
    ContainerHelper::set_factory([] { return std::make_unique<NewerVersionRegistry>(); });
    appsettings_glbl().last_check_dates__node_version(QDateTime::currentDateTime().addDays(-3));
    // The answer spins a nested event loop for 50 ms, as a real message box would. Signals and
    // deferred deletions of the finished job are handled in that time, so code that still used the
    // job after the question would fail here.
    f.modal.answer([](const ModalSeam::Request &) {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        return ModalSeam::Answer::pressed(QMessageBox::No);
    });
    core_conf_glbl().set_cloud__local_container_enabled(true);
    f.window->_delayed_start_tasks_async_non_blocking();
    // The setting matters only when the check is started. Turning it off here does not stop the
    // running job, whose question still arrives below.
    core_conf_glbl().set_cloud__local_container_enabled(false);
    QTRY_COMPARE_WITH_TIMEOUT(f.asked_titles().count("New version available"), 1, 30000);
    QVERIFY2(f.modal.last().text.startsWith("A newer Zelvorant AI Cloud Worker version 24.1.0 is available"),
             qPrintable(f.modal.last().text));
    QVERIFY(!f.window->_check_zlv_available_container_image_thread);
    // The member is cleared at once, but the thread object itself is deleted through the event
    // loop, so its disappearance is waited for.
    QTRY_VERIFY(f.window->findChildren<GetAvailableContainerImageVersionsThread *>().isEmpty());
    ContainerHelper::set_factory({});
}

// Each row pairs a command, a key that the test translates into an action or signal, with the
// words that must begin the message about the absent feature.
void TstMainWin::commands_without_their_page_kind_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("feature");
    QTest::newRow("Cloud") << "cloud" << "The Cloud Workers page";
    QTest::newRow("Cloud page asked for by a page") << "cloud request" << "The Cloud Workers page";
    QTest::newRow("Settings") << "settings" << "The settings dialog";
    QTest::newRow("Settings with a configuration") << "auto config" << "The settings dialog";
    QTest::newRow("Help") << "help" << "Help";
    QTest::newRow("Tutorial") << "tutorial" << "The tutorial";
    QTest::newRow("Profile") << "profile" << "Profile";
    QTest::newRow("Graph") << "graph" << "Graph";
    QTest::newRow("Query") << "sql" << "Query";
    QTest::newRow("Code") << "python" << "Code";
    QTest::newRow("GPT") << "gpt" << "GPT";
    QTest::newRow("web page") << "web" << "The web page view";
    QTest::newRow("Cloud Worker service") << "service" << "The Cloud Worker service view";
    QTest::newRow("file transfer") << "transfer" << "File transfer";
}

// A build without a command's page kind says so in an information box; nothing reaches the
// uncaught-error box and no page is made.
void TstMainWin::commands_without_their_page_kind()
{
    QFETCH(QString, command);
    QFETCH(QString, feature);
    WindowFixture f;
    MainWin &w = *f.window;
    SignalRegistry &bus = *appstatus_glbl().signal_registry;
    // A sheet is opened while all page kinds are still registered, because the graph and script
    // commands start from an existing tab.
    bus.on_open_sheetpage(QStringLiteral("/d/a.csv"));
    Tab *sheet = w.pagedeck->get_tab_by_name(QStringLiteral("a"));
    QVERIFY(sheet);
    // Tells which page kind to take away for a command. "sql", "python" and "gpt" share the Code
    // kind. The two settings commands are absent from the table on purpose: they need the settings
    // dialog, which is removed in the other branch.
    const QHash<QString, PageKind> kinds = {
        {"cloud", PageKind::Cloud},    {"cloud request", PageKind::Cloud}, {"help", PageKind::Help},
        {"tutorial", PageKind::Tutorial}, {"profile", PageKind::Profile}, {"graph", PageKind::Chart},
        {"sql", PageKind::Code},       {"python", PageKind::Code},         {"gpt", PageKind::Code},
        {"web", PageKind::Web},        {"service", PageKind::ExtSvc},      {"transfer", PageKind::FileTransfer},
    };
    if (kinds.contains(command))
        f.pages.remove(kinds.value(command));
    else
        f.pages.remove_settings_dialog();
    // Taken after the sheet was opened and right before the command, so equality at the end means
    // that the command itself made no page and changed no tab.
    const qsizetype made = f.pages.made.size();
    const QStringList tabs = f.tab_texts();
    CaughtFailures failures;

    // Runs the command the way the program does, by an action or by a signal on the registry. The
    // last branch takes the script commands, whose key is also the kind passed to the signal, so a
    // new row without its own branch would end up there.
    if (command == QLatin1String("cloud"))
        w.action_cloud->trigger();
    else if (command == QLatin1String("cloud request"))
        bus.on_open_fleetpage_requested(true);
    else if (command == QLatin1String("settings"))
        w.action_settings->trigger();
    else if (command == QLatin1String("auto config"))
        bus.on_settings(QStringLiteral("[aws]\nregion = eu-west-1\n"));
    else if (command == QLatin1String("help"))
        w.action_help->trigger();
    else if (command == QLatin1String("tutorial"))
        w.action_tutorial_menu->trigger();
    else if (command == QLatin1String("profile"))
        bus.on_create_profilepage(nullptr, QStringLiteral("a profile"), QStringLiteral("uuid"));
    else if (command == QLatin1String("graph"))
        bus.on_create_chartpage(sheet);
    else if (command == QLatin1String("web"))
        bus.on_open_web_page(QStringLiteral("page"), QStringLiteral("https://example.org"));
    else if (command == QLatin1String("service"))
        bus.on_open_ext_svc_web_page(QStringLiteral("mlflow"), nullptr, QStringLiteral("MLflow"));
    else if (command == QLatin1String("transfer"))
        bus.on_file_transfer_request(nullptr);
    else
        bus.on_create_scriptpage(sheet, command);

    QCOMPARE(failures.messages, QStringList());
    QCOMPARE(f.modal.count(), 1);
    QCOMPARE(f.modal.last().icon, QMessageBox::Information);
    QCOMPARE(f.modal.last().text, feature + QStringLiteral(" is not available in this version of Zelvorant AI."));
    QCOMPARE(f.pages.made.size(), made);
    QCOMPARE(f.tab_texts(), tabs);
}

// An answer of -1 means that no question is expected after the chooser. An archive with a
// configuration is never opened as a sheet: Yes passes the configuration to the settings, No does
// nothing.
void TstMainWin::open_command_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("settings");
    QTest::newRow("csv opens at once") << "data.csv" << -1 << true << false << false;
    QTest::newRow("worksheet archive opens") << "plain.zlv" << -1 << true << false << false;
    QTest::newRow("archive with configuration, Yes") << "config.zlv" << int(QMessageBox::Yes) << false << true << true;
    QTest::newRow("archive with configuration, No") << "config.zlv" << int(QMessageBox::No) << false << true << false;
    QTest::newRow("not an archive is no configuration") << "text.zlv" << -1 << true << false << false;
    QTest::newRow("oversized configuration is ignored") << "huge.zlv" << -1 << true << false << false;
    QTest::newRow("parquet opens at once") << "data.parquet" << -1 << true << false << false;
    QTest::newRow("cancelled") << "" << -1 << false << false << false;
}

void TstMainWin::open_command()
{
    QFETCH(QString, file);
    QFETCH(int, answer);
    QFETCH(bool, opened);
    QFETCH(bool, asked);
    QFETCH(bool, settings);
    QTemporaryDir dir;
    write_file(dir, QStringLiteral("data.csv"), SMALL_CSV);
    // The content is no real Parquet file. That is enough here, since the test only records which
    // path the command asks to open.
    write_file(dir, QStringLiteral("data.parquet"), "PAR1");
    write_file(dir, QStringLiteral("text.zlv"), "[aws]\naccess_key = AKIAABCDEFGH1234\n");
    write_worksheet(dir, QStringLiteral("plain.zlv"), std::nullopt);
    const QString config = QStringLiteral("[aws]\naccess_key = AKIAABCDEFGH1234\nsecret_key = abc\n");
    write_worksheet(dir, QStringLiteral("config.zlv"), config);
    // Filling up with as many "#" characters as the limit allows, on top of the settings text,
    // takes the configuration past the limit by the length of that text. It is then ignored and
    // the file opens as a plain worksheet.
    write_worksheet(dir, QStringLiteral("huge.zlv"), config + QString(MainWin::MAX_AUTO_CONFIG_CHARS, QLatin1Char('#')));
    WindowFixture f;
    OpenedFiles files;
    const QString folder_before = appstatus_glbl().last_used_folder;
    const QString path = file.isEmpty() ? QString() : dir.filePath(file);
    // Answers are used in the order they are queued: the chooser gets the first, the configuration
    // question the second.
    f.modal.answer(ModalSeam::Answer::files(path.isEmpty() ? QStringList() : QStringList{path}));
    if (answer >= 0)
        f.modal.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    f.window->action_open_menu->trigger();
    const ModalSeam::Request &chooser = f.modal.requests().first();
    QCOMPARE(chooser.title, QStringLiteral("Open File"));
    // The data group keeps its entries and adds every other kind the client reads; a second
    // group shows every file.
    QCOMPARE(chooser.filter,
             QStringLiteral("Data and Zelvorant AI files (*.csv *.zlv *.xlsx *.json *.parquet *.tsv *.txt *.jsonl "
                            "*.ndjson);;All files (*)"));
    const QString group = chooser.filter.section(QStringLiteral(";;"), 0, 0);
    // Takes the patterns out of the first filter group: the text after "(" loses its closing
    // bracket and is split at blanks, so "(*.csv *.zlv)" would give "*.csv" and "*.zlv". Each
    // readable file name is then matched against them, which ties the filter to can_app_open.
    const QStringList patterns = group.mid(group.indexOf(QLatin1Char('(')) + 1).chopped(1).split(QLatin1Char(' '));
    for (const char *name : {"a.csv", "a.tsv", "a.txt", "a.json", "a.jsonl", "a.ndjson", "a.xlsx", "a.parquet", "a.zlv"}) {
        QVERIFY2(can_app_open(QString::fromLatin1(name)), name);
        QVERIFY2(QDir::match(patterns, QString::fromLatin1(name)), name);
    }
    QCOMPARE(chooser.dir, folder_before);
    QCOMPARE(files.paths, opened ? QStringList{path} : QStringList());
    QCOMPARE(f.modal.count(), asked ? 2 : 1);
    if (asked) {
        QCOMPARE(f.modal.last().title, QStringLiteral("Add configuration?"));
        // The question shows the key only in its shortened form, while the settings signal checked
        // below receives the configuration complete and unmasked.
        QVERIFY(!f.modal.last().details.contains(QStringLiteral("AKIAABCDEFGH1234")));
        QVERIFY(f.modal.last().details.contains(QStringLiteral("AKIA...1234")));
    }
    QCOMPARE(files.settings, settings ? QStringList{config} : QStringList());
    // Choosing a file to open leaves the remembered folder as it was, although the chooser starts
    // there.
    QCOMPARE(appstatus_glbl().last_used_folder, folder_before);
}

// The summary must let a user recognise what would be added without showing secrets. An access key
// keeps its first and last four characters, AKIAABCDEFGH1234 becoming AKIA...1234; secret values
// are replaced whole; a connection string loses its password alone; plain values such as a host
// stay readable.
void TstMainWin::auto_config_summary_masks_secrets()
{
    const QString summary = MainWin::auto_config_summary(
        QStringLiteral("[add_cloud_config]\naccess_key = AKIAABCDEFGH1234\nsecret_key = s3cr3tvalue\n"
                       "[network]\nproxy_host = proxy.example.org\nproxy_password = hunter2\n"
                       "[mlflow]\ndb_conn_str = postgresql://ml:pa55word@db/mlflow\n"
                       "[db]\npwd = pwdvalue\napi_key = apikeyvalue\nprivate_key = pkvalue\n"));
    QVERIFY(summary.contains(QStringLiteral("[add_cloud_config] access_key = AKIA...1234")));
    QVERIFY(summary.contains(QStringLiteral("[add_cloud_config] secret_key = ***")));
    QVERIFY(summary.contains(QStringLiteral("[mlflow] db_conn_str = postgresql://ml:***@db/mlflow")));
    for (const char *secret : {"pa55word", "pwdvalue", "apikeyvalue", "pkvalue"})
        QVERIFY2(!summary.contains(QLatin1String(secret)), secret);
    QVERIFY(summary.contains(QStringLiteral("[network] proxy_host = proxy.example.org")));
    QVERIFY(!summary.contains(QStringLiteral("s3cr3tvalue")));
    QVERIFY(!summary.contains(QStringLiteral("hunter2")));
    QVERIFY(summary.contains(QStringLiteral("cloud account with access key AKIA...1234")));
    QVERIFY(summary.contains(QStringLiteral("Nothing is saved until you confirm the settings dialog.")));
}

void TstMainWin::tab_bar_clicks()
{
    WindowFixture f;
    MainWin &w = *f.window;
    appstatus_glbl().signal_registry->on_open_sheetpage(QStringLiteral("/d/a.csv"));
    appstatus_glbl().signal_registry->on_open_sheetpage(QStringLiteral("/d/b.csv"));
    auto *sheet_a = qobject_cast<FakeSheetPage *>(w.pagedeck->get_tab_by_name(QStringLiteral("a")));
    // The page asks for "rename" before "save" and does not mention closing. The menu checked
    // below shows Save, Rename, Close, so the window sets the order and adds Close itself.
    sheet_a->right_click_actions = {QStringList{"rename", "save"}, std::nullopt};
    sheet_a->hide_list.clear();
    QTabBar *bar = w.tab_holder->tabBar();
    // Index 0 is the Explore page, so the sheets a and b are at 1 and 2.
    const QPoint on_a = bar->tabRect(1).center();
    const QPoint on_b = bar->tabRect(2).center();

    // Left clicks are Qt's.
    QMouseEvent left(QEvent::MouseButtonPress, on_a, bar->mapToGlobal(on_a), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    // Called through QObject, whose eventFilter is public, because the test wants the return
    // value: false means that the event goes on to the tab bar.
    QVERIFY(!static_cast<QObject &>(w).eventFilter(bar, &left));
    // A middle press on one tab and its release on another do nothing.
    send_mouse(bar, QEvent::MouseButtonPress, Qt::MiddleButton, on_a);
    // The press stores the index of its tab, and the release acts only on the same tab. Pressing
    // on 1 and releasing on 2 closes nothing, and the release sets the index back to -1 in this
    // case too.
    QCOMPARE(bar->property("previous_index").toInt(), 1);
    send_mouse(bar, QEvent::MouseButtonRelease, Qt::MiddleButton, on_b);
    QCOMPARE(bar->property("previous_index").toInt(), -1);
    QCOMPARE(w.tab_holder->count(), 3);
    // A right click opens the page's menu, made current, in a fixed order.
    w.tab_holder->setCurrentIndex(2);
    send_mouse(bar, QEvent::MouseButtonPress, Qt::RightButton, on_a);
    send_mouse(bar, QEvent::MouseButtonRelease, Qt::RightButton, on_a);
    QCOMPARE(menu_texts(w.popup_menu_tab_widget), (QStringList{"Save", "Rename", "Close"}));
    QCOMPARE(w.tab_holder->currentIndex(), 1);
    w.popup_menu_tab_widget->hide();
    // A middle click closes the page under the cursor.
    send_mouse(bar, QEvent::MouseButtonPress, Qt::MiddleButton, on_b);
    send_mouse(bar, QEvent::MouseButtonRelease, Qt::MiddleButton, on_b);
    QCOMPARE(f.tab_texts(), (QStringList{"Explore", "a"}));
    // A release whose press was consumed elsewhere finds no tab recorded.
    send_mouse(bar, QEvent::MouseButtonRelease, Qt::RightButton, bar->tabRect(1).center());
    QCOMPARE(f.tab_texts(), (QStringList{"Explore", "a"}));
    // The pair (none, none) gives Close alone.
    w._on_tab_right_click(0);
    QCOMPARE(menu_texts(w.popup_menu_tab_widget), QStringList{"Close"});
    w.popup_menu_tab_widget->hide();
}

// The two modifiers are cleared by different rules. Shift counts as pressed only until the next
// key press, whatever that key is, while Ctrl holds through other keys until its own release.
void TstMainWin::modifier_keys()
{
    WindowFixture f;
    AppState &state = appstatus_glbl();
    QTest::keyPress(f.window.get(), Qt::Key_Shift);
    QVERIFY(state.shift_pressed);
    QTest::keyPress(f.window.get(), Qt::Key_A);
    QVERIFY(!state.shift_pressed);
    QTest::keyPress(f.window.get(), Qt::Key_Control);
    QVERIFY(state.ctl_pressed);
    QTest::keyPress(f.window.get(), Qt::Key_A);
    QVERIFY(state.ctl_pressed);
    QTest::keyRelease(f.window.get(), Qt::Key_Control);
    QVERIFY(!state.ctl_pressed);
    QTest::keyPress(f.window.get(), Qt::Key_Shift);
    QTest::keyRelease(f.window.get(), Qt::Key_Shift);
    QVERIFY(!state.shift_pressed);
}

void TstMainWin::dark_mode_switch()
{
    // The system says dark from now on.
    AppStarter starter(qApp);
    // Forces the Linux way of finding the mode, which reads a command's output. The replaced
    // command below can then play the desktop's answer on whatever platform the test runs.
    starter.is_linux = true;
    // Kept for the end of the test: the hook is process-wide and must not go on reporting a
    // made-up theme to later tests.
    const AppStarterEnv saved_env = AppStarter::env();
    AppStarter::env().run_command = [](const QString &, const QStringList &) -> std::optional<QByteArray> {
        return QByteArray("'Adwaita-dark'\n");
    };
    {
        ModalScript modal;
        FakePages pages;
        MainWin window(&starter, false, {});
        QVERIFY(!appstatus_glbl().is_dark_mode);
        // One event object serves all three changes, which works because sendEvent delivers it
        // synchronously and does not take ownership.
        QEvent palette_change(QEvent::PaletteChange);
        QApplication::sendEvent(&window, &palette_change);
        QVERIFY(window.dark_mode_change_thread);
        // The handler only starts a job that asks the system; the new mode arrives through the
        // event loop and is therefore waited for.
        QTRY_VERIFY(appstatus_glbl().is_dark_mode);
        QVERIFY(window.is_dark_mode);
        QVERIFY(icons_glbl().is_dark_mode);
        QCOMPARE(qApp->styleSheet(), AppStarter::DARK_TOOL_TIP_STYLE_SHEET);
        // Other changes find the mode unchanged and leave everything as it is.
        QApplication::sendEvent(&window, &palette_change);
        // Without this wait the next check would hold trivially, before the second job had
        // reported. It also makes sure that no job is running when the command is replaced below.
        QTRY_VERIFY(window.dark_mode_change_thread->isFinished());
        QVERIFY(appstatus_glbl().is_dark_mode);
        // And back.
        AppStarter::env().run_command = [](const QString &, const QStringList &) -> std::optional<QByteArray> {
            return QByteArray("'Adwaita'\n");
        };
        QApplication::sendEvent(&window, &palette_change);
        QTRY_VERIFY(!appstatus_glbl().is_dark_mode);
        QTRY_VERIFY(window.dark_mode_change_thread->isFinished());
        QVERIFY(qApp->styleSheet().isEmpty());
    }
    AppStarter::env() = saved_env;
    // The icon bank outlives the window, so it is set back to light and its icons are reset for
    // the tests that come after.
    icons_glbl().is_dark_mode = false;
    icons_glbl().reset_icons();
}

void TstMainWin::log_view_text_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<QString>("notice");
    QTest::newRow("empty") << 0 << false << "";
    QTest::newRow("exactly the limit") << 25600 << false << "";
    QTest::newRow("one more") << 25601 << true << "(25 KBytes)";
    QTest::newRow("30000 characters") << 30000 << true << "(29 KBytes)";
}

void TstMainWin::log_view_text()
{
    QFETCH(int, length);
    QFETCH(bool, truncated);
    QFETCH(QString, notice);
    QString log;
    // Repeats the alphabet rather than one letter, so that a tail cut a character too early or too
    // late would not match.
    for (int i = 0; i < length; ++i)
        log.append(QChar(QLatin1Char('a' + i % 26)));
    const QString shown = MainWin::app_log_view_text(log, QStringLiteral("/home/u/.zelvorant/app.log"));
    if (!truncated) {
        QCOMPARE(shown, log);
        return;
    }
    QVERIFY(shown.startsWith(QStringLiteral("Truncated top of log, displaying bottom 25 KBytes only.\nYou can view "
                                            "entire log file ")));
    QVERIFY(shown.contains(notice));
    QVERIFY(shown.contains(QStringLiteral(" located in /home/u/.zelvorant/app.log\n\n... ")));
    QVERIFY(shown.endsWith(log.right(25600)));
    // The marker "\n\n... " is 6 characters long, so what follows it must be exactly the 25600
    // characters of the limit. Together with the check above this shows that nothing is lost or
    // added between the marker and the tail.
    QCOMPARE(shown.size() - shown.indexOf(QStringLiteral("\n\n... ")) - 6, 25600);
}

void TstMainWin::log_viewer_saves_the_shown_text()
{
    WindowFixture f;
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("copy.log"));
    QStringList launched;
    // Catches the request to open the saved file, so that no outside program starts during the
    // test. It is cleared again once the dialogs are done.
    OSHelper::set_launch_handler([&launched](OSHelper::LaunchKind, const QString &path) { launched << path; });
    QString shown;
    // Plays a click on Save: the dialog reports it through save_clicked together with an accepted
    // result. The shown text is copied here because the viewer is gone when the checks run.
    f.modal.answer([&shown](const ModalSeam::Request &request) {
        auto *viewer = qobject_cast<ActivityLogDialog *>(request.dialog);
        shown = viewer->ui->activityLogsTextEdit->toPlainText();
        viewer->save_clicked = true;
        return ModalSeam::Answer::result(QDialog::Accepted);
    });
    f.modal.answer(ModalSeam::Answer::files({target}));
    // A line logged just before is shown too, though its level does not flush the file.
    const QString recent = QStringLiteral("recent line %1").arg(QDateTime::currentMSecsSinceEpoch());
    log_manager_glbl().get_logger().debug(recent);
    f.window->action_app_log_menu->trigger();
    // The log is read in a job: the command returns before the viewer opens, and it cannot be
    // given again meanwhile.
    QCOMPARE(f.modal.count(), 0);
    QVERIFY(!f.window->action_app_log_menu->isEnabled());
    QCOMPARE(f.window->statusbar->currentMessage(), QStringLiteral("Reading the application log..."));
    // Three dialogs follow each other: the viewer, the chooser for the target file, and the
    // message that the log was saved. Only the first two need a scripted answer.
    QTRY_COMPARE(f.modal.count(), 3);
    OSHelper::set_launch_handler({});
    QVERIFY(f.window->action_app_log_menu->isEnabled());
    QCOMPARE(f.modal.requests().at(0).title, QStringLiteral("Zelvorant AI Application Log"));
    QCOMPARE(f.modal.requests().at(1).filter, QStringLiteral("Log File (*.log)"));
    QVERIFY(shown.contains(recent));
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(saved.readAll()), shown);
    QCOMPARE(launched, QStringList{target});
    QCOMPARE(f.modal.last().text, QStringLiteral("App logs saved to : ") + target + QStringLiteral("\n\nOpening file."));
}

void TstMainWin::shutdown_cleanup()
{
    WindowFixture f;
    const int calls = int(appstatus_glbl().tcp_tunnel_manager->calls().size());
    SlowWriterJob job(nullptr);
    job.start();
    // The cleanup can only wait for jobs the manager knows, so the test makes sure the job is
    // registered before it starts the shutdown.
    QTRY_COMPARE(thread_manager_glbl().singleton_threads().size(), 1);
    QElapsedTimer timer;
    timer.start();
    f.window->run_shutdown_cleanup_tasks();
    // The job takes at least 1500 ms after the stop request, so a cleanup that returned within a
    // second would not have waited for it. The lower bound leaves room for timer inaccuracy.
    QVERIFY(timer.elapsed() >= 1000);
    // The cleanup also makes exactly one call to the tunnel manager; the difference is checked
    // because the count may not start at zero.
    QCOMPARE(appstatus_glbl().tcp_tunnel_manager->calls().size(), calls + 1);
    // The job was given the time to finish: it was not cut off.
    QVERIFY(job.isFinished());
    QVERIFY(job.finished_cleanly);
}

void TstMainWin::memory_report_is_off()
{
    // The report is switched off by throwing, so a caller gets a ZLVError and not an empty result.
    QVERIFY_THROWS_EXCEPTION(ZLVError, MainWin::print_top_memory_trace());
}

// Entry point for a runner that supplies main. The tests use qApp and create widgets, so the
// application object must exist before this is called. The result is Qt Test's exit value, 0 when
// all tests passed.
int run_tst_mainframe(int argc, char **argv)
{
    TstMainWin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainframe.moc"
