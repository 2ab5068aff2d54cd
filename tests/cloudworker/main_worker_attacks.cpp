// Runs the test classes of attacks on a real zlv-worker from outside.
#include "../testsupport/testexit.h"

#include <QCoreApplication>

int run_tst_worker_attacks(int argc, char **argv);
int run_tst_worker_attacks_peers(int argc, char **argv);
int run_tst_worker_attacks_paths(int argc, char **argv);
int run_tst_worker_attacks_sql(int argc, char **argv);
int run_tst_worker_attacks_requests(int argc, char **argv);
int run_tst_worker_attacks_debris(int argc, char **argv);
int run_tst_worker_attacks_transfers(int argc, char **argv);
int run_tst_worker_attacks_dask(int argc, char **argv);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (auto run : {run_tst_worker_attacks, run_tst_worker_attacks_peers, run_tst_worker_attacks_paths,
                     run_tst_worker_attacks_sql, run_tst_worker_attacks_requests,
                     run_tst_worker_attacks_debris, run_tst_worker_attacks_transfers, run_tst_worker_attacks_dask})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
