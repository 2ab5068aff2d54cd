#pragma once

#include "dialogs/modeldialogs.h"
#include "worksheet/sheetjobs_models.h"

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>

class WSTab;

// The worksheet page's model commands: a model build on the page's Cloud Worker followed to its
// end (progress bar, status dialog, result actions), and prediction with a saved model. Owned by
// its page, which it reaches for the worksheet, the Cloud Worker and the page's messages; driven
// through the page's commands. GUI thread only.
class ModelCommands
{
public:
    explicit ModelCommands(WSTab &page);
    ModelCommands(const ModelCommands &) = delete;
    ModelCommands &operator=(const ModelCommands &) = delete;

    void on_predict();
    void update_progress_bar(int percent, const QString &text);
    // Places the downloaded Excel model where the user chose and offers to open it.
    void _xl_model_download_finished();

    // The jobs and state of the latest build.
    QPointer<CreateAndCheckModelThread> create_and_check_model_thread;
    QPointer<RegisterModelThread> register_model_thread;
    QPointer<DownloadFilesThread> download_files_thread;
    QPointer<UploadModelThread> upload_model_thread;
    std::optional<QDateTime> model_build_start_time;
    // The status dialog the model command opened last, while it is open.
    std::optional<ModelStatusHandle> model_status_dialog;
    bool building_model = false;

private:
    friend class WSTab;

    // A build under way shows its status; otherwise the checks, the build dialog and the build.
    void _on_model();
    // The free memory of a Cloud Worker on this computer; 0 when unknown.
    qint64 _node_free_mem_bytes() const;
    bool _model_start_questions();
    std::pair<QString, QString> _get_current_model_build_status() const;
    void _on_create_and_check_model_thread_finished();
    void _open_model_dir_in_jupyter(bool show_notebook);
    void _on_predict_dialog_ok(const PredictDialogOutcome &dialog);
    void _open_mlflow_ui();

    WSTab &_page;
};
