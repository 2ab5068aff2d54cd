#pragma once

// The decisions of the worksheet page's commands that need no page: where its autosave lies,
// where steps run, which steps a command records from the user's answers, and the texts it shows.
// The page (sheetpage_*.cpp) asks the user and runs the steps; these functions only decide.

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

class NumberFormatUtil;

namespace sheetrules {

// --- autosave and saving ------------------------------------------------------------------------

// The autosave of a worksheet. A saved one (save_file_path set) autosaves next to its file as
// "." + stem + "." + user + "." + page_key + APP_FILE_TYPE, where the stem is the file name
// without one trailing APP_FILE_TYPE (exact case); an unsaved one autosaves in autosave_folder as
// tab_name + "." + page_key + APP_FILE_TYPE. Without a key, "." + page_key is left out. Native
// separators.
QString autosave_path(const QString &save_file_path, const QString &tab_name, const QString &user_name,
                      const QString &autosave_folder, const QString &page_key = {});
// Whether a worksheet file is an unsaved page's autosave: it lies in autosave_folder.
bool is_autosave_file(const QString &file_path, const QString &autosave_folder);
// The page name a saved file gives: its file name without the last extension (a dot that is the
// first or last character does not start one).
QString tab_name_from_file_path(const QString &file_path);
// The result texts of a data export.
QString export_success_msg(bool local_destination);
// What a local export from a Cloud Worker page leaves out: it writes the sample of `rows` rows.
QString local_sample_export_note(qint64 rows);
// The question an export on a Cloud Worker asks first when the worker read fewer rows than its
// source holds (the sampling settings' rows in the node): none when it read all of them.
std::optional<QString> worker_rows_export_question(const QString &technique, std::optional<qint64> node_rows,
                                                   qint64 total_rows, bool total_rows_exact);

// --- the step runner ----------------------------------------------------------------------------

enum class StepRunPlan {
    // Steps that need a Cloud Worker, on a page without one: nothing runs.
    REFUSE,
    // On the sample only.
    LOCAL_ONLY,
    // On the sample, and queued for the Cloud Worker too.
    LOCAL_AND_NODE,
    // On the Cloud Worker only; the page then fetches the worker's recipe and sample.
    NODE_ONLY,
};

StepRunPlan plan_step_run(bool has_node, bool run_steps_only_on_cloud, bool has_node_only_step);
// Whether a run reshapes the table so that the grid's column arrangement starts afresh.
bool resets_col_view(const StepList &step_list);
// The details of a local run's failures ("- msg\n" each); empty when all succeeded.
QString failed_steps_details(const QList<OPResult> &op_result_list);

// The steps of a list that are not load steps, in order: what a replay from the loaded data runs.
StepList without_load_steps(const StepList &step_list);

// --- undo and redo ------------------------------------------------------------------------------

struct UndoPlan
{
    // A message for the user when there is nothing to undo; the run is then refused.
    QString error;
    bool user_error = false;
    // Replayed from the loaded data, load steps left out.
    StepList replay_list;
    // The step that goes on the redo stack.
    StepPtr undone_step;
};

// Undo removes the recipe's last step by replaying the others. When that step replaced earlier
// steps (a sort replaces earlier sorts), `replaced_recipe` is the recipe before it ran: the replay
// then brings back what it replaced.
UndoPlan plan_undo(const StepList &recipe, const std::optional<StepList> &replaced_recipe = std::nullopt);

// --- commands -----------------------------------------------------------------------------------

StepPtr make_filter_step(const QString &expression);

// Type conversion: the five choices (item 3 shows `now`), the type word recorded for a choice,
// and the choice a column's type name starts on.
QStringList column_type_items(const QDateTime &now);
QString column_type_word(const QString &item);
int column_type_preselect(const QString &dtype);

StepPtr make_sort_step(const QStringList &keys, const QList<bool> &ascending);
// The recipe without its SORT steps, or none when it holds none.
std::optional<StepList> recipe_without_sort_steps(const StepList &recipe);

// A new column name for a rename: the error text, or none when it may be used. `current` is the
// column's own name; `existing` the worksheet's column names; `chosen` the new names given to
// other columns of the same rename.
std::optional<QString> rename_error(const QString &new_name, const QStringList &existing, const QStringList &chosen);
StepPtr make_rename_step(const QStringList &old_names, const QStringList &new_names);

// Numeric columns for the group-by summaries: types starting with "int", "uint" or "float".
QStringList numeric_columns(const QStringList &columns, const QStringList &dtypes);
// A group by runs on the Cloud Worker when it reads more rows than the client's sample.
bool group_by_on_node(bool has_node, std::optional<qint64> sample_size_node, std::optional<qint64> sample_size_app);

// Missing values: the six choices and the technique of a choice.
QStringList missing_value_items();
QString missing_technique(const QString &item);
StepPtr make_missing_step(const QString &technique, const QStringList &columns, const QVariant &custom_value);

// The join technique word: lower case, cut before "(" and trimmed when it has one.
QString join_technique_word(const QString &text);

// Custom code as a step: Python gives RUN_CODE, SQL NODE_RUN_SQL; throws UserError for SQL
// without a table name.
StepPtr make_code_step(const QString &custom_code, bool is_sql, const QString &sql_table_name, bool run_on_node);
// The engine an SQL step needs: PANDAS and AUTO become Dask, RAPIDS becomes RAPIDS+Dask; others
// (and none) stay as they are.
EngConfPtr sql_compatible_eng_conf(const EngConfPtr &eng_conf);
// The engine of a worksheet on a Cloud Worker as its status names it ("DASK"), and how the
// worker runs the recipe where that is not all on it: Spark and RAPIDS on the worker's own
// engine, RAPIDS+DASK as DASK (the worker has neither Spark nor a GPU), and an SQL step that
// does not compute each row from the same row alone on the whole frame of an engine of
// partitions.
QString engine_text(const EngConfPtr &eng_conf, const StepList &recipe);

// --- copy and status bar ------------------------------------------------------------------------

QString copy_status_text(qsizetype rows, qsizetype column_count);
QString status_bar_stats_text(const NumberFormatUtil &format, qint64 total_rows, double mean, double std_var);
// The worksheet's size for the status bar: "1,200 rows × 8 columns". When the grid holds a
// sample of a larger source (source_rows above sample_rows, the rows first read), the source's
// rows lead and the sample follows: "1,000,000 rows × 8 columns (sample of 100,000)"; once steps
// changed the sample's rows the source's count no longer applies to them: "940 rows × 8 columns
// (sample of 1,000 from 1,000,000 rows)". An estimated source count reads "about". A grid
// that holds as many rows as the sample after steps that may drop or add rows (a filter, a
// group-by, ...; `steps_keep_rows` false) holds rows of the result, not of the source.
QString shape_text(qint64 rows, qint64 columns, qint64 sample_rows, qint64 source_rows, bool source_rows_exact,
                   bool steps_keep_rows = true);
// Whether every step after the load step keeps the rows of the data it is given.
bool steps_keep_rows(const StepList &recipe);

} // namespace sheetrules
