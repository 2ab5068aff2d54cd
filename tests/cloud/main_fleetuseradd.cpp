// Runs the test class of the add-cloud-user dialog and its jobs.
#include "../testsupport/testexit.h"

#include <QApplication>

int run_tst_fleetuseradd(int argc, char **argv);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return test_exit_code(run_tst_fleetuseradd(argc, argv));
}
