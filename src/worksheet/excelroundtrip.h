#pragma once

#include "worksheet/sheetjobs_excel.h"

#include <QPointer>
#include <QString>

class WSTab;

// The worksheet page's Excel round trip: a sample goes to a workbook prepared for Excel, and an
// edited workbook (or a ".dp" file of commands) comes back as recipe steps the user reviews
// before they replace the recipe. Owned by its page, driven through the page's commands. GUI
// thread only.
class ExcelRoundTrip
{
public:
    explicit ExcelRoundTrip(WSTab &page);
    ExcelRoundTrip(const ExcelRoundTrip &) = delete;
    ExcelRoundTrip &operator=(const ExcelRoundTrip &) = delete;

    // The Excel Prep dialog and the export or import it asks for.
    void on_xl_prep();

    // Moves a downloaded file to where the user chose, creating its folder. An existing file
    // there is replaced only once the new one is complete; on failure it stays and ZLVError says
    // why.
    static void place_downloaded_file(const QString &downloaded_path, const QString &destination);

    QPointer<XLExportThread> xl_export_thread;
    QPointer<XLImportThread> xl_import_thread;

private:
    friend class WSTab;

    void _handle_dp_file(const QString &dp_content, const QString &dp_error_and_warning = {});
    void _xl_export_finished();
    void _xl_import_finished();

    WSTab &_page;
};
