// Runs the worksheet page's test classes inside one stand-in main window.
#include "sheetfixture.h"

#include "app/appstatus.h"
#include "platform/notifier.h"

#include <QApplication>

int run_tst_sheetobject(int argc, char **argv);
int run_tst_sheetselection(int argc, char **argv);
int run_tst_sheetcolumns(int argc, char **argv);
int run_tst_sheetstats(int argc, char **argv);
int run_tst_sheetmenus(int argc, char **argv);

static TestMainWin *the_window = nullptr;

// Callable only while main's inner block runs: the pointer is null before the window is built and
// again after the last test class.
TestMainWin &test_win()
{
    return *the_window;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    {
        TestMainWin window;
        the_window = &window;
        appstatus_glbl().set_main_win(&window);
        notifier_glbl().set_main_win(&window);
        window.resize(1200, 700);
        window.show();
        // The classes run in this order on the same window, so state one leaves there reaches the
        // next. A failing class doesn't stop the rest: results 0, 2, 0, 1, 0 give exit code 3.
        for (auto run : {run_tst_sheetobject, run_tst_sheetselection, run_tst_sheetcolumns, run_tst_sheetstats,
                         run_tst_sheetmenus})
            failures += run(argc, argv);
        notifier_glbl().set_main_win(nullptr);
        the_window = nullptr;
    }
    return failures;
}
