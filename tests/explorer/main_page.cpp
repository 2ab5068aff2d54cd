// Runs the test class of the Explore page inside one stand-in main window.
#include "testmainwin.h"

#include <QApplication>

int run_tst_explorer_page(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {run_tst_explorer_page});
}
