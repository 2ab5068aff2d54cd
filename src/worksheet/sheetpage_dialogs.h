#pragma once

// The dialogs that the worksheet page's commands open: filter, sort, join, formula, group by,
// save and the recipe. The page reaches every one of them through WSTabDialogs, so that a test
// answers them from a script and the full dialogs can replace the minimal ones without touching
// the page. Each call runs one modal dialog and answers its outcome, or nothing when the user
// cancelled. GUI thread only.

#include "foundation/savemode.h"

#include "common/commonwidgets_valuepicker.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/ws.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QWidget;
class WorksheetManager;

struct FilterDialogInput
{
    UniqueValueProvider unique_value_provider;
    // Made the current column when not empty.
    QString selected_column;
    // The clicked cell's value for the value box; an invalid value is a missing cell (shown and
    // written as BLANK), no value is no clicked cell.
    std::optional<QVariant> cell_value;
    // The sample's column labels and their type names, in column order.
    QStringList column_list;
    QStringList col_type_list;
};

struct FilterDialogOutcome
{
    // The filter text as the user left it; may be empty.
    QString filter_text;
};

struct SortDialogInput
{
    QStringList arr_all_column_names;
    // Rows 1 .. 5 start on these columns, in this order.
    QStringList arr_selected_col_name;
};

struct SortDialogOutcome
{
    // The sort keys, first key first, and one direction per key (true: A to Z).
    QStringList arr_selected_col_name;
    QList<bool> arr_asc;
};

struct JoinDialogInput
{
    // The calling page's name: its worksheet is the left side.
    QString tab_name;
    QList<std::shared_ptr<WorksheetManager>> wsm_list;
    std::optional<QString> selected_col_name;
};

struct JoinDialogOutcome
{
    // The technique as the choice shows it, e.g. "Inner (rows in both)".
    QString join_technique_text;
    // The item data of the three choices: none (invalid) while on "Please Select".
    QVariant left_col;
    QVariant right_col;
    QVariant right_ws;
    QString suffix;
    bool add_summary = false;
};

struct FormulaDialogOutcome
{
    // As typed, not trimmed.
    QString new_column_name;
    // Trimmed, with every line break removed.
    QString formula_text;
    // The definition code of the user-defined functions the formula calls.
    QStringList arr_used_udf;
};

struct GroupByDialogInput
{
    QStringList arr_all_columns;
    QStringList arr_numeric_columns;
};

struct GroupByDialogOutcome
{
    QStringList group_by_columns;
    // Column name -> list of aggregation names ("sum", "mean", ...), in row order; columns in
    // order of first appearance.
    QList<std::pair<QString, QStringList>> agg_dict;
};

struct SaveDialogInput
{
    // Refuses applying steps (no Cloud Worker to run them).
    bool is_local_file = true;
    QString tab_name;
    SaveMode save_mode = SaveMode::SAVE;
    qint64 row_count = 0;
    std::shared_ptr<WorksheetManager> wsm;
};

struct SaveDialogOutcome
{
    // The dialog ended in SAVE or SAVE_AS: a worksheet file is to be written.
    bool save_mode = false;
    bool include_data = true;
    // The destination, or none; a LocalFileConnConf in the save modes.
    ConnConfPtr output_conn_conf;
    // The source to apply the steps to, or none.
    ConnConfPtr input_conn_conf;
    // The dialog ended in Apply Steps: without a source nothing is exported.
    bool apply_steps_mode = false;
};

struct RecipeDialogInput
{
    // The dialog edits a deep copy; this list is never changed.
    StepList original_step_list;
    QString tab_name;
    int tab_id = -1;
    // Data-prep commands: when not empty, the dialog lists the steps they make (to be added after
    // the recipe) instead of the recipe, with the errors and warnings found reading them.
    QString dp_content;
    QString dp_error_and_warning;
};

struct RecipeDialogOutcome
{
    // The edited copy, without the struck-out steps; the load step first. With data-prep
    // commands: the reviewed steps made from them.
    StepList updated_step_list;
    bool change_made = false;
    bool load_step_changed = false;
    // The edited load step, one of updated_step_list; none means the first.
    StepPtr changed_load_step;
    std::shared_ptr<CloudNode> load_step_new_node;
    SamplingSettingsPtr sampling_settings;
};

class WSTabDialogs
{
public:
    virtual ~WSTabDialogs() = default;

    virtual std::optional<FilterDialogOutcome> filter(QWidget *parent, const FilterDialogInput &input) = 0;
    virtual std::optional<SortDialogOutcome> sort(QWidget *parent, const SortDialogInput &input) = 0;
    virtual std::optional<JoinDialogOutcome> join(QWidget *parent, const JoinDialogInput &input) = 0;
    virtual std::optional<FormulaDialogOutcome> formula(QWidget *parent, const DataFrame::Ptr &df) = 0;
    virtual std::optional<GroupByDialogOutcome> group_by(QWidget *parent, const GroupByDialogInput &input) = 0;
    virtual std::optional<SaveDialogOutcome> save(QWidget *parent, const SaveDialogInput &input) = 0;
    virtual std::optional<RecipeDialogOutcome> recipe(QWidget *parent, const RecipeDialogInput &input) = 0;

    // The dialogs every worksheet page uses; the minimal Qt dialogs until another set is
    // installed.
    static WSTabDialogs &instance();
    // Installs a set (none: the default one back) and returns the one it replaces.
    static std::shared_ptr<WSTabDialogs> install(std::shared_ptr<WSTabDialogs> dialogs);
};

// The minimal Qt dialogs of src/dialogs, each run through the modal seam.
class DefaultWSTabDialogs : public WSTabDialogs
{
public:
    std::optional<FilterDialogOutcome> filter(QWidget *parent, const FilterDialogInput &input) override;
    std::optional<SortDialogOutcome> sort(QWidget *parent, const SortDialogInput &input) override;
    std::optional<JoinDialogOutcome> join(QWidget *parent, const JoinDialogInput &input) override;
    std::optional<FormulaDialogOutcome> formula(QWidget *parent, const DataFrame::Ptr &df) override;
    std::optional<GroupByDialogOutcome> group_by(QWidget *parent, const GroupByDialogInput &input) override;
    std::optional<SaveDialogOutcome> save(QWidget *parent, const SaveDialogInput &input) override;
    std::optional<RecipeDialogOutcome> recipe(QWidget *parent, const RecipeDialogInput &input) override;
};
