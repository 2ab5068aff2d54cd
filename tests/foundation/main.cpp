// Runs the test classes of the application core, message boxes and thread registry.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_shared(int argc, char **argv);
int run_tst_appsettings(int argc, char **argv);
int run_tst_eventhub(int argc, char **argv);
int run_tst_appstatus(int argc, char **argv);
int run_tst_jobcontrol(int argc, char **argv);
int run_tst_alertbox(int argc, char **argv);
int run_tst_modalseam(int argc, char **argv);

int main(int argc, char **argv)
{
    // The widgets, modal boxes and timers of the test classes need an application object, so it is
    // made before the first runner and shared by all of them.
    QApplication app(argc, argv);
    int failures = 0;
    // Results add up, so a failing class does not keep the later ones from running.
    for (auto run : {run_tst_shared, run_tst_appsettings, run_tst_eventhub, run_tst_appstatus,
                     run_tst_jobcontrol, run_tst_alertbox, run_tst_modalseam})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
