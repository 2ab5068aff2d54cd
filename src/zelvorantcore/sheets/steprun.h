#pragma once

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/expr/exprlang.h"
#include "api_base.h"
#include "steps.h"

#include <QString>

#include <atomic>
#include <exception>
#include <functional>

// Running recipe steps on a frame in the client. Every step type that can run locally compiles
// to SQL over the frame (or runs its Python in a separate process) and gives a new frame; steps
// that only a Cloud Worker can carry out are refused with a message that says so.

struct StepRunContext
{
    // Set from another thread to stop the step (queries and Python runs check it).
    const std::atomic_bool *cancel = nullptr;
    // Time limit of Python code in milliseconds; 0 takes the runner's default.
    int python_timeout_ms = 0;
    // Filled with what Python code printed, for the activity log and the code page.
    QString *console_output = nullptr;
    // A warning raised by Python code fails the step (live tests in the formula editor).
    bool warnings_as_errors = false;
    // Set in a Cloud Worker process: the steps only a worker runs (SQL steps) run here too.
    bool on_worker = false;
    // A code step's function may return None; the step then answers a null frame (tests of
    // the code page, which show the data as it was). A recipe step always needs a frame.
    bool none_result_allowed = false;
    // Set in a Cloud Worker process: turns a source only a worker reads (its own files, buckets,
    // databases) into one this process reads, or throws UserError (the join's right side).
    std::function<ConnConfPtr(const ConnConf &)> source_resolver;
};

// The columns a group-by step summarizes, in the order of its result's summary columns: the
// order the user chose them in where the step knows it, else the frame's column order (steps
// made before that order was kept, or by code).
QStringList group_by_summary_order(const Step &step, const DataFrame *frame);

// Applies one step to a frame. Throws UserError with a message for the user (a column that does
// not exist, a formula that does not compile, a value that does not fit, a worker-only step,
// code that is not trusted yet) and ZLVError for other failures. Never changes `df`.
DataFrame::Ptr run_step_on_frame(const Step &step, const DataFrame::Ptr &df,
                                 const StepRunContext &context = {});

// Applies steps one after the other, as a recipe replays them, with the result of
// run_step_on_frame step by step. Row-wise steps (filters, formulas, renames, type changes,
// sorts, deleted columns) that only feed a group-by carry just the columns the steps up to it
// name, so none of them gathers a column nobody reads: a filter's rows are gathered only for
// the columns later steps name, formulas of plain arithmetic right after it are computed for
// the kept rows straight from the columns they read, and a group-by right after those sums the
// kept rows where they lie, without gathering them. On failure `failed` is the index of the
// failing step, `error` what it threw (as run_step_on_frame throws it) and `frame` the whole
// frame the steps before it gave.
struct StepListRun
{
    DataFrame::Ptr frame;
    qsizetype failed = -1;
    std::exception_ptr error;
};
StepListRun run_steps_on_frame(const StepList &steps, const DataFrame::Ptr &df, const StepRunContext &context = {});

// Steps a Cloud Worker process carries out with services of its own (prediction with a saved
// model): the worker sets a runner once at start; it runs where the context is on_worker.
using WorkerStepRunner = std::function<DataFrame::Ptr(const Step &, const DataFrame::Ptr &, const StepRunContext &)>;
void set_worker_step_runner(StepType step_type, WorkerStepRunner runner);

// True when a step can only run on a Cloud Worker: it is marked run_on_node, its type is a
// worker-only type (SQL, prediction, model build, inferred missing values), it fills missing
// values by polynomial interpolation, or it joins a worksheet read through a Cloud Worker.
bool is_node_only_step(const Step &step);
bool has_node_only_step(const StepList &step_list);

// The expression schema of a frame: its columns with their value kinds; `relation` names the
// frame's SQL view for column statistics.
ExprSchema expr_schema_of(const DataFrame &df, const QString &relation);

// Evaluates formula text on one row (negative rows count from the end), for the formula editor;
// only that row is computed (column statistics read every row). `udf_code_list` holds the code
// of the user-defined functions the formula calls; `cancel`, set from another thread, stops it.
// Throws ExprError (with an "IndexError" class for a row outside the data), PyRunError or ZLVError.
QVariant instant_eval_formula(const QString &formula, const DataFrame::Ptr &df, qsizetype row,
                              const QStringList &udf_code_list, const std::atomic_bool *cancel = nullptr);
