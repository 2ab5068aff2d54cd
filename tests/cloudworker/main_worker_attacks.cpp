// Runs the test classes of attacks on a real zlv-worker from outside.
#include "../testsupport/testexit.h"

#include <QCoreApplication>
#include <QString>

int run_tst_worker_attacks(int argc, char **argv);
int run_tst_worker_attacks_peers(int argc, char **argv);
int run_tst_worker_attacks_paths(int argc, char **argv);
int run_tst_worker_attacks_sql(int argc, char **argv);
int run_tst_worker_attacks_requests(int argc, char **argv);
int run_tst_worker_attacks_debris(int argc, char **argv);
int run_tst_worker_attacks_transfers(int argc, char **argv);
int run_tst_worker_attacks_services(int argc, char **argv);
int run_tst_worker_attacks_links(int argc, char **argv);
int run_tst_worker_attacks_files(int argc, char **argv);
int read_hostile_file_in_child(const QString &kind, const QString &path);
int run_tst_worker_attacks_dask(int argc, char **argv);
int run_tst_worker_attacks_buckets(int argc, char **argv);

// Exactly three arguments with the flag first put the process in the child's role. That check
// returns before the loop below, so a child does not run the test classes itself.
int main(int argc, char **argv)
{
    // Qt allows one application object per process, so the run functions share this one.
    QCoreApplication app(argc, argv);
    // A child of the hostile file tests reads one file and ends.
    if (argc == 4 && qstrcmp(argv[1], "--read-hostile-file") == 0)
        return read_hostile_file_in_child(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    // Summing lets the later classes run after one has failed: results of 0, 2 and 1 give 3.
    int failures = 0;
    // The entries are plain function pointers of one signature. A new test class needs a
    // declaration above and an entry here.
    for (auto run : {run_tst_worker_attacks, run_tst_worker_attacks_peers, run_tst_worker_attacks_paths,
                     run_tst_worker_attacks_sql, run_tst_worker_attacks_requests,
                     run_tst_worker_attacks_debris, run_tst_worker_attacks_transfers,
                     run_tst_worker_attacks_services, run_tst_worker_attacks_links, run_tst_worker_attacks_files,
                     run_tst_worker_attacks_dask, run_tst_worker_attacks_buckets})
        failures += run(argc, argv);
    return test_exit_code(failures);
}
