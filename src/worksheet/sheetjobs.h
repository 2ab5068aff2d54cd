#pragma once

// The background jobs of a worksheet page. Each job takes its inputs when the page creates it on
// the GUI thread, works in _run() on its own thread through the page's WorksheetManager, and
// leaves its outcome in op_result and its own result members, which the page reads in its finish
// callback once the job has ended. No job touches a widget.
//
// The page keeps every job it starts under a member name ending in "thread" and registers it with
// its page base (Tab::own_thread), so deleting the page interrupts the job and its finish callback
// never runs against a page that is gone. Jobs hold the worksheet manager by shared pointer: a
// manager outlives the jobs that still use it.
//
// The Cloud Worker step queue, the worksheet sync jobs, the data export and the worker clean-up
// are declared in sheetjobs_node.h, included below.

#include "foundation/shared.h"
#include "common/commonwidgets_thread.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// Loads the page's data source into the worksheet manager; op_result is the load's outcome.
// Interrupted (the page closed while loading), it frees what the load produced instead of handing
// the result over.
class LoaderThread : public ZLVThread
{
    Q_OBJECT

public:
    // Needs conn_conf or instant_df; throws std::invalid_argument without both (a programming
    // error). instant_df alone is loaded as in-memory data.
    LoaderThread(QObject *parent, WorksheetManagerPtr wsm, ConnConfPtr conn_conf = {}, EngConfPtr node_eng_conf = {},
                 DataFrame::Ptr instant_df = {}, std::function<void()> on_finished = {}, QString success_msg = {},
                 QString error_msg = {});

    // GUI thread, after an interrupted load: releases the worksheet's data.
    void purge_payload() override;

    const WorksheetManagerPtr wsm;
    const ConnConfPtr conn_conf;
    const EngConfPtr node_eng_conf;
    const DataFrame::Ptr instant_df;

protected:
    void _run() override;
};

// Waits a moment and ends with the success result carrying success_msg; the page then shows its
// busy label if it is still not ready.
class BusyNotificationThread : public ZLVThread
{
    Q_OBJECT

public:
    using ZLVThread::ZLVThread;

    // How long the job waits; set before start (tests shorten it).
    int sleep_msec = AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC * 1000;

protected:
    void _run() override;
};

// Runs recipe steps on the local sample. op_result_list holds one result per step (a failed
// step's message says why); op_result stays a success even when steps failed.
class StepThread : public ZLVThread
{
    Q_OBJECT

public:
    // Keeps its own copy of the list (the same steps), so later changes to the caller's list do
    // not reach the job. With reset_steps the steps replace the recipe.
    StepThread(QObject *parent, WorksheetManagerPtr wsm, const StepList &step_list, bool reset_steps = false,
               std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const StepList step_list;
    const bool reset_steps;
    // The recipe as it was when the job was made: a run that leaves it so changed nothing.
    const StepList recipe_before;
    // None until the run ends.
    std::optional<std::vector<OPResult>> op_result_list;
    // Told by the page whether every step ran (set before the start, called on the GUI thread).
    std::function<void(bool succeeded)> on_outcome;

protected:
    void _run() override;
};

// Writes the worksheet file, with its data when asked, from a snapshot the manager takes under
// its lock: a save of millions of rows runs here, not on the GUI thread.
class SaveWSThread : public ZLVThread
{
    Q_OBJECT

public:
    SaveWSThread(QObject *parent, WorksheetManagerPtr wsm, const LocalFileConnConf &target, bool include_data,
                 std::function<void()> on_finished = {});

    const WorksheetManagerPtr wsm;
    const LocalFileConnConf target;
    const bool include_data;

protected:
    void _run() override;
};

// Counts the distinct values of one column of the sample, before an encoding asks whether to go on.
class UniqueCountThread : public ZLVThread
{
    Q_OBJECT

public:
    UniqueCountThread(QObject *parent, WorksheetManagerPtr wsm, const QString &col_name,
                      std::function<void()> on_finished = {});

    const WorksheetManagerPtr wsm;
    const QString col_name;
    // None when the count failed (op_result says why).
    std::optional<qint64> count;

protected:
    void _run() override;
};

// Statistics of one column for the mini histogram. col_stats stays null when they cannot be
// computed: failure then says why, for the page to tell (the log has it only while
// CoreDef::DEBUG is set).
class ColStatsThread : public ZLVThread
{
    Q_OBJECT

public:
    ColStatsThread(QObject *parent, WorksheetManagerPtr wsm, const QString &col_name,
                   std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const QString col_name;
    ColStatsPtr col_stats;
    QString failure;

protected:
    void _run() override;
};

// Descriptive statistics of the worksheet's sample (see describe_df).
class QuickStatThread : public ZLVThread
{
    Q_OBJECT

public:
    QuickStatThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished = {},
                    QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    // Null until a run succeeds.
    DataFrame::Ptr quick_stat_df;

protected:
    void _run() override;
};

// A pivot table of the worksheet's sample and a short text describing it (see quick_pivot).
class QuickPivotThread : public ZLVThread
{
    Q_OBJECT

public:
    QuickPivotThread(QObject *parent, WorksheetManagerPtr wsm, const QString &value_column,
                     const QStringList &arr_index_col_name, const std::optional<QString> &column_name,
                     const QString &summary_method, std::function<void()> on_finished = {}, QString success_msg = {},
                     QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const QString value_column;
    const QStringList arr_index_col_name;
    const std::optional<QString> column_name;
    const QString summary_method;
    // Both none until a run succeeds.
    DataFrame::Ptr quick_pivot_df;
    std::optional<QString> quick_pivot_summary;

protected:
    void _run() override;
};

#include "sheetjobs_node.h"

// --- Excel round trip and data profile jobs (sheetjobs_excel.h, sheetjobs_analysis.h) ---
#include "sheetjobs_analysis.h"
#include "sheetjobs_excel.h"
