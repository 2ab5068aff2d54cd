#pragma once

#include "testmainwin.h"

#include "platformbase/iconbank.h"
#include "worksheet/sheetpage.h"

#include <QByteArray>
#include <QHeaderView>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QTemporaryDir>
#include <QWidgetAction>

#include <memory>

class QTableView;

// A worksheet page that records what it hands to the step runner and the quick filter.
class TestSheet : public WSTab
{
    Q_OBJECT

public:
    using WSTab::WSTab;

    void _run_step_list(const StepList &step_list, const StepRunOptions &options = {}) override
    {
        step_runs << qMakePair(step_list.size(), options.reset_steps);
    }
    void _quick_filter(const QString &op, const QString &col_name, const QVariant &value) override
    {
        if (hooks_throw)
            throw TimeoutError(QStringLiteral("quick filter refused"));
        quick_filters << col_name + QLatin1Char(' ') + op + QLatin1Char(' ') + value.toString();
    }

    // Statistics jobs are started only by tests that say so.
    void _start_col_stats_thread(const QString &selected_column_name) override
    {
        if (hooks_throw)
            throw TimeoutError(QStringLiteral("statistics refused"));
        col_stats_jobs << selected_column_name;
        if (run_col_stats_jobs)
            WSTab::_start_col_stats_thread(selected_column_name);
    }

    QList<QPair<qsizetype, bool>> step_runs;
    QStringList col_stats_jobs;
    bool run_col_stats_jobs = false;
    // The quick filter and the statistics start throw, as they do when a lock stays taken.
    bool hooks_throw = false;
    QStringList quick_filters;
};

// A worksheet page over a CSV file that the fixture writes, shown as the current tab of the
// test window. load_now() fills the grid the way the load job's finish does, without the job.
class SheetFixture
{
public:
    // Eight columns of mixed types (id, price, name, active, day, qty, score, city) and
    // `rows` rows, with a few missing values.
    static QByteArray mixed_csv(int rows = 300);
    // Writes a file into the fixture's folder and returns its path.
    QString write_file(const QString &name, const QByteArray &content);

    explicit SheetFixture(const QByteArray &csv = mixed_csv(), const QString &file_name = QStringLiteral("mixed.csv"));
    ~SheetFixture();
    SheetFixture(const SheetFixture &) = delete;
    SheetFixture &operator=(const SheetFixture &) = delete;

    // Reads the file into the worksheet and shows it; the page is READY afterwards.
    void load_now();

    QTableView *view() const;
    QHeaderView *header() const;
    // The header viewport's point in the middle of a section.
    QPoint section_point(int section) const;

    // Mouse gestures on the column header, as the user makes them.
    void click(int section, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void ctrl_click(int section);
    void shift_click(int section);
    void press(int section);
    void drag(int from, int to, bool release = true);
    void right_click(int section);

    // Names of the selected columns in selection order, hidden ones included.
    QStringList selected() const;
    // "name:view_index" of every record in view order, hidden ones marked with "-".
    QStringList layout() const;
    // The text of the status bar's second place.
    static QString status_bar2();
    // The record of a column.
    ColViewStat &record(const QString &col_name) const;

    QTemporaryDir dir;
    QString csv_path;
    std::unique_ptr<TestSheet> page;
    static int next_tab_id;
};

// Lets queued calls and deferred deletions happen.
void process_events();
