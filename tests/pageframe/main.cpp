// Runs the test classes of the page framework inside one stand-in main window.
#include "../testsupport/testmainwin.h"

#include <QApplication>

int run_tst_tabbase(int argc, char **argv);
int run_tst_tabactions(int argc, char **argv);
int run_tst_tabplacement(int argc, char **argv);
int run_tst_tabdelete(int argc, char **argv);
int run_tst_tabnotify(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv,
                              {run_tst_tabbase, run_tst_tabactions, run_tst_tabplacement, run_tst_tabdelete,
                               run_tst_tabnotify});
}
