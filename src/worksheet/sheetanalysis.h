#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class CreateProfileThread;
class QuickPivotThread;
class QuickStatThread;
class WSTab;

// The worksheet page's summaries of its data and the pages that go on from it: quick statistics
// and pivots shown as pages of their own, the data profile the Cloud Worker writes, the chart,
// code, assistant and query pages, SQL-friendly column names and the saved activity log. Owned
// by its page, driven through the page's commands. GUI thread only.
class SheetAnalysis
{
public:
    explicit SheetAnalysis(WSTab &page);
    SheetAnalysis(const SheetAnalysis &) = delete;
    SheetAnalysis &operator=(const SheetAnalysis &) = delete;

    void on_quick_stats();
    void on_quick_pivot();
    void on_profile();
    void on_graph();
    void on_code();
    void on_gpt();
    void on_sql();
    void on_activity_log();

    QStringList get_not_sql_friendly_cols() const;
    // Starts the step that gives every column a SQL-friendly name (nothing when all are).
    void make_col_names_sql_friendly();
    // True when the names are friendly, or once the user agreed and the renaming has finished.
    bool check_and_confirm_non_sql_friendly_columns();
    // The rules behind both, on plain names: the names that fail, and old name -> new name.
    static QStringList not_sql_friendly(const QStringList &names);
    static QVariantMap sql_friendly_renames(const QStringList &names);

    QPointer<QuickStatThread> quick_stat_thread;
    QPointer<QuickPivotThread> quick_pivot_thread;
    QPointer<CreateProfileThread> create_profile_thread;

private:
    friend class WSTab;

    void _quick_stat_finished();
    void _quick_pivot_finished();
    void _start_creating_profile_thread_finished();

    WSTab &_page;
};
