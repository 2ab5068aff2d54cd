// Runs the worksheet page's test classes inside one stand-in main window.
#include "sheetfixture.h"

#include <QApplication>

int run_tst_sheetobject(int argc, char **argv);
int run_tst_columnview(int argc, char **argv);
int run_tst_sheetmenus(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv,
                              {run_tst_sheetobject, run_tst_columnview, run_tst_sheetmenus},
                              QSize(1200, 700));
}
