#pragma once

#include "common/commonwidgets_statusbar.h"

#include <QHash>
#include <QSize>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStringList>
#include <QTabWidget>
#include <QToolBar>

// The parts of the main window that pages rely on, until the real one exists: one toolbar and
// one menu bar, each with its hidden placeholder for the pages' entries, the tab holder, the
// status bar, and the two handlers of the event bus that show and hide the window's own
// entries.
class TestMainWin : public QMainWindow
{
    Q_OBJECT

public:
    TestMainWin();

    QToolBar *toolbar = nullptr;
    QMenuBar *menubar = nullptr;
    ZLVStatusBar *statusbar = nullptr;
    QTabWidget *tab_holder = nullptr;
    bool is_dark_mode = false;

    QAction *action_placeholder_for_tabs = nullptr;
    QMenu *menu_placeholder_for_tabs = nullptr;
    QMenu *file_menu = nullptr;
    QMenu *help_menu = nullptr;
    // The window's own toolbar entries in the order added.
    QList<QAction *> _toolbar_action_list;
    // The entries each of the twelve hide-list names stands for.
    QHash<QString, QList<QAction *>> named_entries;

    void _on_mainframe_toggle_toolbar_action_visibility(bool is_visible = true);
    void _on_mainframe_toggle_actions(const QStringList &actions_to_hide);

    // The toolbar's entries in order by object name (text for unnamed ones, "|" for a separator);
    // hidden ones get a "-" in front when with_visibility is set.
    QStringList toolbar_entries(bool with_visibility = false) const;
    // The menu bar's menus in order by object name.
    QStringList menubar_entries() const;
    // The twelve names whose entries are all hidden.
    QStringList hidden_names() const;

private:
    QAction *_add_toolbar_action(const QString &name, const QString &text);
    QAction *_add_toolbar_separator(const QString &name);
    QAction *_add_file_action(const QString &name, const QString &text);
};

// The window of run_in_test_window while its tests run.
TestMainWin &test_win();

// Runs each test function inside one shown stand-in window that the application and the
// notifier know as the main window; returns the number of failed tests.
using TestRun = int (*)(int argc, char **argv);
int run_in_test_window(int argc, char **argv, std::initializer_list<TestRun> runs, QSize size = {});
