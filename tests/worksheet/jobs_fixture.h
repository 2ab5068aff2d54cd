#pragma once

#include "worksheet/sheetjobs.h"
#include "test_files.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Sales by region and year; one missing sales figure.
inline const char *SALES_CSV = "region,sales,year\n"
                               "North,10,2019\n"
                               "South,20,2019\n"
                               "North,30,2020\n"
                               "South,,2020\n"
                               "East,50,2020\n";

// A worksheet manager that has loaded a CSV file.
inline WorksheetManagerPtr loaded_wsm(const QString &csv_path)
{
    auto wsm = std::make_shared<WorksheetManager>();
    const OPResult loaded = wsm->load(std::make_shared<LocalFileConnConf>(csv_path));
    if (!loaded.success)
        qFatal("cannot load the fixture: %s", qPrintable(loaded.full_text()));
    return wsm;
}

// Starts a job, waits for its run to end and lets its finish hand-off run.
inline bool run_job(ZLVThread &job, int timeout_msec = 10000)
{
    job.start();
    if (!job.wait(timeout_msec))
        return false;
    // finished is delivered queued; let the hand-off run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return true;
}

inline StepPtr rename_step(const QString &from, const QString &to)
{
    StepParams params;
    params.insert(StepParam::FROM_COLUMN_NAME, from);
    params.insert(StepParam::TO_COLUMN_NAME, to);
    return make_step(StepType::RENAME_COLUMN, params);
}

inline StepPtr delete_step(const QString &column)
{
    StepParams params;
    params.insert(StepParam::COLUMN_LIST, QStringList{column});
    return make_step(StepType::DELETE_COLUMNS, params);
}
