#pragma once

// The Excel round trip's jobs: the workbook for Excel preparation goes out, an edited one comes
// back as change content. Included by sheetjobs.h.

#include "common/commonwidgets_thread.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QString>

#include <optional>

// Writes a sample of the worksheet to a workbook prepared for change detection (xlprep.h).
class XLExportThread : public ZLVThread
{
    Q_OBJECT

public:
    XLExportThread(QObject *parent, WorksheetManagerPtr wsm, const QString &export_file_path,
                   const QString &sampling_technique = QStringLiteral("all"), qint64 sample_size = 50000,
                   std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const QString export_file_path;
    const QString sampling_technique;
    const qint64 sample_size;

protected:
    void _run() override;
};

// Reads an edited workbook back: dp_content holds the detected change content (empty when
// nothing changed), dp_err_warning the errors and warnings; both none until a run succeeds.
class XLImportThread : public ZLVThread
{
    Q_OBJECT

public:
    XLImportThread(QObject *parent, WorksheetManagerPtr wsm, const QString &import_file_path,
                   std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const QString import_file_path;
    std::optional<QString> dp_content;
    std::optional<QString> dp_err_warning;

protected:
    void _run() override;
};
