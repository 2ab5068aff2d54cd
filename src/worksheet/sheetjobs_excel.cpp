/*
 * Runs the two halves of the Excel round trip through the worksheet manager, one call per job,
 * with the outcome in op_result.
 */
#include "sheetjobs_excel.h"

XLExportThread::XLExportThread(QObject *parent, WorksheetManagerPtr wsm, const QString &export_file_path,
                               const QString &sampling_technique, qint64 sample_size,
                               std::function<void()> on_finished, QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    export_file_path(export_file_path),
    sampling_technique(sampling_technique),
    sample_size(sample_size)
{}

void XLExportThread::_run()
{
    op_result = wsm->export_to_xl(export_file_path, true, sampling_technique, sample_size);
}

XLImportThread::XLImportThread(QObject *parent, WorksheetManagerPtr wsm, const QString &import_file_path,
                               std::function<void()> on_finished, QString success_msg, QString error_msg) :
    ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
    wsm(std::move(wsm)),
    import_file_path(import_file_path)
{}

void XLImportThread::_run()
{
    WorksheetManager::XLImport imported = wsm->import_from_xl(import_file_path);
    op_result = imported.op_result;
    // The texts are handed over only on success. An empty but set dp_content therefore means
    // "read, nothing changed", while none means the workbook was not read successfully.
    if (op_result.success) {
        dp_content = std::move(imported.dp_content);
        dp_err_warning = std::move(imported.dp_err_warning);
    }
}
