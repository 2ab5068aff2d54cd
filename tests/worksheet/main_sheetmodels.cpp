// Runs the test classes of the worksheet page's model and code export commands inside one
// stand-in main window.
#include "testmainwin.h"

#include <QApplication>

int run_tst_sheetmodels(int argc, char **argv);
int run_tst_codeexport(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {run_tst_sheetmodels, run_tst_codeexport});
}
