#pragma once

#include "foundation/savemode.h"
#include "worksheet/sheetjobs.h"
#include "worksheet/sheetpage_dialogs.h"

#include <QPointer>

#include <functional>

class WSTab;

// The worksheet page's saving and export: Save in place or through the save dialog (save as, data
// export, the recipe applied to a new source on the Cloud Worker) and the clipboard copy of the
// grid. The page is busy while a write runs; a failed write keeps the page's location and its
// unsaved marker. Owned by its page, driven through the page's commands. GUI thread only.
class SaveAndExport
{
public:
    explicit SaveAndExport(WSTab &page);
    SaveAndExport(const SaveAndExport &) = delete;
    SaveAndExport &operator=(const SaveAndExport &) = delete;

    void save(SaveMode save_mode);
    void copy();

    QPointer<ExportDataThread> export_data_thread;
    QPointer<SaveWSThread> save_ws_thread;

private:
    friend class WSTab;

    void _save_ws(const LocalFileConnConf &target, bool include_data = true, std::function<void()> on_saved = {});
    void _on_save_dialog_ok(const SaveDialogOutcome &dialog);
    // A file of the Cloud Worker that an export would replace: false unless the user agreed.
    bool _may_replace_worker_file(const QString &path);
    void _on_export_data_finished();
    void _copy_df();

    WSTab &_page;
};
