// Runs the test classes of the worksheet jobs.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_sheetjobs_local(int argc, char **argv);
int run_tst_sheetjobs_node(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    for (auto run : {run_tst_sheetjobs_local, run_tst_sheetjobs_node})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
