// Runs the test classes of the Cloud Worker jobs.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_fleetjobs(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    for (auto run : {run_tst_fleetjobs})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
