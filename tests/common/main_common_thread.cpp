// Runs the test classes of the job base and the status bar.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_zlvthread(int argc, char **argv);
int run_tst_statusbar(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    for (auto run : {run_tst_zlvthread, run_tst_statusbar})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
