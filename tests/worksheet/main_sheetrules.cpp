// Runs the test classes of the worksheet commands.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_sheetrules(int argc, char **argv);
int run_tst_sheetdialogs(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failures = 0;
    for (auto run : {run_tst_sheetrules, run_tst_sheetdialogs})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
