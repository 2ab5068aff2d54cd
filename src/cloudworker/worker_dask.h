#pragma once

// Worksheets whose engine is DASK (or RAPIDS_DASK, run as DASK: the worker has no GPU) run their
// recipe with dask.dataframe in a Python process of the worker, over the whole data in
// partitions, on a cluster of this machine on loopback or on the cluster of a scheduler address.
// The program is the recipe as code export writes it for Dask (py/zlv_dask.py); the worker keeps
// the recipe and the first rows of its result, which the client's sample is taken from. Exports
// run the recipe again and write the whole result. A run that fails changes nothing.

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/sheets/steps.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <optional>

class WorkerService;
class WorksheetManager;

namespace worker_dask {

// Where the work goes: a scheduler's address, or a cluster of this machine with `workers`
// workers (0: one a core) of `memory_limit` each (Dask's notation, "512MB"; empty: Dask's own).
struct Settings
{
    QString scheduler;
    int workers = 0;
    QString memory_limit;
    // About how many bytes of a file make one partition; 0: the program's own choice.
    qint64 partition_bytes = 0;
};

// The worker's own configuration (its command line), for worksheets that set none.
void set_defaults(const Settings &settings);
// The settings of an engine configuration: its options "scheduler_address", "workers",
// "memory_limit" and "partition_bytes" where set, else the worker's.
Settings settings_of(const EngConfPtr &conf);

// True for the engines that run here on Dask.
bool runs_on_dask(const EngConfPtr &conf);

// What a Dask worksheet's sample was taken with: the technique and row count the client asked
// for, and whether it holds the whole result (then it gives any sample).
struct SampleTaken
{
    QString technique;
    std::optional<qint64> rows;
    bool whole = false;
    // The rows of the whole result, when the run counted them.
    std::optional<qint64> result_rows;
};

// Empty when the SQL statement computes each row of its result from the same row of `table`
// alone, otherwise why not (see sql_why_not_rowwise): then it runs on the whole frame.
QString why_not_rowwise(const QString &sql, const QString &table);

// `zlv-worker --sql-rows FOLDER`: the query of FOLDER/job.json {"table", "sql", "whole"} over the
// frame files "input" into the frame files "output"; a query that does not compute each row from
// the same row alone only when "whole" says the input is the whole frame. The exit code; errors
// go to standard error.
int run_sql_rows(const QString &folder);
// The worker program's --parquet-part FOLDER: reads job.json {"path", "first", "rows"} and
// writes the rows first to first + rows - 1 of the Parquet file, read by the engine's own
// decoder, as frame files "output"; with {"path"} alone it writes groups.json {"rows": [...]},
// the rows of each row group. Exits 1 with the reason on stderr.
int run_parquet_part(const QString &folder);

// What a run shares with those who watch it: its cancel flag, and how far it got, as partitions
// computed of those asked for so far (both -1 until the run asked for some).
struct RunControl
{
    std::atomic_bool cancelled{false};
    std::atomic<qint64> done{-1};
    std::atomic<qint64> total{-1};

    // Before a run: not cancelled unless `ended` (the slot is gone for good), nothing done.
    void begin(bool ended)
    {
        done = -1;
        total = -1;
        cancelled = ended;
    }
};

// RUN_STEPS on a Dask worksheet: the new recipe runs over all the data; on success the worker's
// recipe and sample are the new ones (the sample as the recipe's data source asks, else the
// first rows), else the worksheet stays as it was. Once `run.cancelled` is set the run is
// cancelled: its Python process ends at once, and the cluster of this machine with it when no
// other run uses it. The run's progress is kept in `run` as it goes.
QJsonObject run_steps(WorkerService &service, WorksheetManager &wsm, RunControl &run,
                      const EngConfPtr &engine, const StepList &steps, bool reset_steps, SampleTaken &taken);

// GET_DF on a Dask worksheet: the sample the worker's engine would take from the whole result.
// Cut from the kept sample where that holds it, else the recipe runs again for it and the new
// sample is kept. Throws UserError when that run fails.
DataFrame::Ptr sample(WorkerService &service, WorksheetManager &wsm, RunControl &run,
                      const EngConfPtr &engine, SampleTaken &taken, const QString &technique,
                      std::optional<qint64> rows);

// The whole result of a Dask worksheet: written straight to a worker file of a text kind
// (answer given), or else computed into a frame that the caller writes (no answer). Cancelled
// as run_steps is.
std::optional<QJsonObject> export_result(WorkerService &service, WorksheetManager &wsm, RunControl &run,
                                         const EngConfPtr &engine,
                                         const ConnConf &target, DataFrame::Ptr *frame);

} // namespace worker_dask
