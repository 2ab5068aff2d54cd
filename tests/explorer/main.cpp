// Runs the test classes of the explorer's kit.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_explorer_forms(int argc, char **argv);
int run_tst_explorer_kit(int argc, char **argv);
int run_tst_explorer_tree(int argc, char **argv);
int run_tst_explorer_worker(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    // The classes run one after another on the one QApplication, and a failure does not stop the
    // later ones: the counts are summed before they become the exit code.
    for (auto run : {run_tst_explorer_forms, run_tst_explorer_kit, run_tst_explorer_tree, run_tst_explorer_worker})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
