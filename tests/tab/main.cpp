// Runs the test classes of the page framework inside one stand-in main window.
#include "testmainwin.h"

#include "app/appstatus.h"
#include "platform/notifier.h"

#include <QApplication>

// Runs five test entry points in one process against one shared window and returns the sum of
// their results, so one failing group does not stop the later ones.
int run_tst_tabbase(int argc, char **argv);
int run_tst_tabactions(int argc, char **argv);
int run_tst_tabplacement(int argc, char **argv);
int run_tst_tabdelete(int argc, char **argv);
int run_tst_tabnotify(int argc, char **argv);

static TestMainWin *the_window = nullptr;

// Valid only while the window in main() lives; outside that block the pointer is null.
TestMainWin &test_win()
{
    return *the_window;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    {
        // Needs the QApplication above, as widgets cannot be created before it.
        TestMainWin window;
        the_window = &window;
        appstatus_glbl().set_main_win(&window);
        notifier_glbl().set_main_win(&window);
        window.show();
        for (auto run : {run_tst_tabbase, run_tst_tabactions, run_tst_tabplacement, run_tst_tabdelete,
                         run_tst_tabnotify})
            failures += run(argc, argv);
        notifier_glbl().set_main_win(nullptr);
        the_window = nullptr;
    }
    return failures;
}
