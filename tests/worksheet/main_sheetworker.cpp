// Runs the worksheet page's test classes against a real zlv-worker inside one stand-in main window.
#include "testmainwin.h"

#include <QApplication>

int run_tst_sheetworker(int argc, char **argv);
int run_tst_workerlink(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {run_tst_sheetworker, run_tst_workerlink});
}
