#pragma once

// A worksheet page over a small CSV file the fixture writes (or over a file given), shown as the
// current tab of the test window; its autosave goes with it.

#include "testmainwin.h"

#include "worksheet/sheetpage.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

struct CsvSheet
{
    QTemporaryDir dir;
    QString csv_path;
    std::unique_ptr<WSTab> page;
    static inline int next_id = 500;

    // Over `open_path` when it is given, else over a new CSV file holding `csv`. A page that
    // loads now must come up ready.
    explicit CsvSheet(const QByteArray &csv, bool load = true, const QString &open_path = {})
    {
        csv_path = open_path.isEmpty() ? dir.filePath(QStringLiteral("data.csv")) : open_path;
        if (open_path.isEmpty()) {
            QFile file(csv_path);
            if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size())
                qFatal("cannot write the fixture");
        }
        const int id = next_id++;
        page = Tab::create<WSTab>(id, QStringLiteral("Sheet %1").arg(id), std::make_shared<LocalFileConnConf>(csv_path));
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        page->is_hidden_tab = false;
        if (load) {
            page->open();
            QTRY_VERIFY_WITH_TIMEOUT(page->state() == TabState::READY, 15000);
        }
    }
    ~CsvSheet()
    {
        if (QFileInfo::exists(page->_get_autosave_path()))
            QFile::remove(page->_get_autosave_path());
        page->set_state(TabState::DELETED);
        page->delete_page();
        QTRY_VERIFY(page->state() == TabState::DELETED);
        page->remove_actions();
        page.reset();
        QCoreApplication::processEvents();
    }
    CsvSheet(const CsvSheet &) = delete;
    CsvSheet &operator=(const CsvSheet &) = delete;

    // Opens a page made without loading; it may end ready or in error.
    void open_and_wait()
    {
        page->open();
        QTRY_VERIFY_WITH_TIMEOUT(page->state() == TabState::READY || page->state() == TabState::ERROR, 15000);
    }
    void wait_ready() { QTRY_VERIFY_WITH_TIMEOUT(page->ready(), 15000); }
    void select(const QString &column)
    {
        for (ColViewStat &record : page->wsm->ws->col_view_stat_list) {
            record.is_selected = record.col_name == column;
            record.select_order = record.is_selected ? 1 : -1;
        }
    }
    QStringList columns() const { return page->wsm->ws->df.get()->column_names(); }
    // The column names as the grid shows them.
    QStringList view_columns() const
    {
        std::vector<ColViewStat> records = page->wsm->ws->col_view_stat_list;
        std::sort(records.begin(), records.end(),
                  [](const ColViewStat &a, const ColViewStat &b) { return a.view_index < b.view_index; });
        QStringList names;
        for (const ColViewStat &record : records)
            names << record.col_name;
        return names;
    }
    // A column's cells as text, in row order; a missing cell as "<missing>".
    QStringList cells(const QString &column) const
    {
        const DataFrame::Ptr df = page->wsm->ws->df.get();
        const Column *col = df->column(column);
        QStringList out;
        for (qsizetype r = 0; col && r < col->size(); ++r)
            out << (col->is_null(r) ? QStringLiteral("<missing>") : col->value(r).toString());
        return out;
    }
    qsizetype rows() const { return page->wsm->ws->df.get()->row_count(); }
    StepList recipe() const { return page->wsm->ws->step_list; }
    StepPtr last_step() const { return page->wsm->ws->step_list.last(); }
};
