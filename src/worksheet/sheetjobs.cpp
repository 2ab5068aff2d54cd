/*
 * Implements the page's local jobs as thin wrappers: a constructor stores the inputs, and _run()
 * makes one call on the shared worksheet manager and keeps the outcome in members. Those members
 * may be read once the job has ended, as no lock guards them here. StepThread and ColStatsThread
 * catch standard exceptions themselves and turn them into results of their own.
 */
#include "sheetjobs.h"

#include "zelvorantcore/base/core_conf.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <stdexcept>

LoaderThread::LoaderThread(QObject *parent, WorksheetManagerPtr wsm, ConnConfPtr conn_conf, EngConfPtr node_eng_conf,
                           DataFrame::Ptr instant_df, std::function<void()> on_finished, QString success_msg,
                           QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    conn_conf(std::move(conn_conf)),
    node_eng_conf(std::move(node_eng_conf)),
    instant_df(std::move(instant_df))
{
    // The parameters of the same names have been moved from by now, so the test must read the
    // members through this->. Testing the parameters would reject valid input.
    if (!this->conn_conf && !this->instant_df)
        throw std::invalid_argument("LoaderThread needs a data source or a data frame");
}

void LoaderThread::_run()
{
    // conn_conf wins when both are given; instant_df is wrapped as a source only without it.
    const ConnConfPtr source = conn_conf ? conn_conf : std::make_shared<InMemoryConnConf>(instant_df);
    op_result = wsm->load(source, node_eng_conf);
}

void LoaderThread::purge_payload()
{
    wsm->delete_();
}

void BusyNotificationThread::_run()
{
    // In short naps, so that a page closed right after it opened need not wait for the pause.
    const QDeadlineTimer deadline(sleep_msec);
    // With sleep_msec at 50 the naps are about 20, 20 and 10 ms: the last one is cut to the time
    // left. An interruption is noticed after one nap at most.
    while (!isInterruptionRequested() && !deadline.hasExpired())
        msleep(std::min<qint64>(deadline.remainingTime(), 20));
}

StepThread::StepThread(QObject *parent, WorksheetManagerPtr wsm, const StepList &step_list, bool reset_steps,
                       std::function<void()> on_finished, QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    step_list(step_list),
    reset_steps(reset_steps),
    recipe_before(this->wsm && this->wsm->ws ? this->wsm->ws->step_list : StepList())
{}

void StepThread::_run()
{
    // A standard exception replaces the whole list by a single failed result, so op_result_list is
    // set in that case too. Its size then says nothing about the number of steps: five steps and
    // one exception give one entry.
    try {
        op_result_list = wsm->run_step_list(step_list, reset_steps);
    } catch (const std::exception &) {
        op_result_list = std::vector<OPResult>{OPResult::from_exception(QStringLiteral("Could not run step"), true)};
    }
}

SaveWSThread::SaveWSThread(QObject *parent, WorksheetManagerPtr wsm, const LocalFileConnConf &target,
                           bool include_data, std::function<void()> on_finished) :
    ZLVThread(parent, std::move(on_finished)),
    wsm(std::move(wsm)),
    target(target),
    include_data(include_data)
{}

void SaveWSThread::_run()
{
    op_result = wsm->save_ws(target, include_data);
}

UniqueCountThread::UniqueCountThread(QObject *parent, WorksheetManagerPtr wsm, const QString &col_name,
                                     std::function<void()> on_finished) :
    ZLVThread(parent, std::move(on_finished)),
    wsm(std::move(wsm)),
    col_name(col_name)
{}

void UniqueCountThread::_run()
{
    // count is assigned only when the call returns, so an exception leaves it none, which differs
    // from a count of 0.
    count = wsm->get_unique_values_count(col_name);
}

ColStatsThread::ColStatsThread(QObject *parent, WorksheetManagerPtr wsm, const QString &col_name,
                               std::function<void()> on_finished, QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    col_name(col_name)
{}

void ColStatsThread::_run()
{
    // Handled here so that the reason reaches the page through failure.
    try {
        col_stats = wsm->get_col_stats(col_name);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
        // An exception may carry an empty text. The stand-by wording keeps the rule that a caught
        // exception leaves failure non-empty, so an empty one can't be mistaken for "no error".
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
        if (CoreDef::DEBUG)
            log_manager_glbl().get_logger().debug(QStringLiteral("Could not create col stats\n") + exception_text());
    }
}

QuickStatThread::QuickStatThread(QObject *parent, WorksheetManagerPtr wsm, std::function<void()> on_finished,
                                 QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm))
{}

void QuickStatThread::_run()
{
    quick_stat_df = wsm->get_quick_stat_df();
}

QuickPivotThread::QuickPivotThread(QObject *parent, WorksheetManagerPtr wsm, const QString &value_column,
                                   const QStringList &arr_index_col_name, const std::optional<QString> &column_name,
                                   const QString &summary_method, std::function<void()> on_finished,
                                   QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    value_column(value_column),
    arr_index_col_name(arr_index_col_name),
    column_name(column_name),
    summary_method(summary_method)
{}

void QuickPivotThread::_run()
{
    // Table and text come from one call and are moved out only after it returned, so an exception
    // leaves both unset rather than one without the other.
    QuickPivotResult result = wsm->get_quick_pivot(value_column, arr_index_col_name, column_name, summary_method);
    quick_pivot_df = std::move(result.quick_pivot_df);
    quick_pivot_summary = std::move(result.quick_pivot_summary);
}
