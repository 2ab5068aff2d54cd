// Runs the test classes of the tree models and the tree view.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_nodetree(int argc, char **argv);
int run_tst_nodetree_families(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    for (auto run : {run_tst_nodetree, run_tst_nodetree_families})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
