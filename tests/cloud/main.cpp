// Runs the test classes of the Cloud Worker jobs, forms and launch dialogs.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_fleetjobs(int argc, char **argv);
int run_tst_fleetforms(int argc, char **argv);
int run_tst_fleetcommon(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The forms' pictures come from the resource tree of a static library.
    Q_INIT_RESOURCE(mainframe);
    int failures = 0;
    for (auto run : {run_tst_fleetjobs, run_tst_fleetforms, run_tst_fleetcommon})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
