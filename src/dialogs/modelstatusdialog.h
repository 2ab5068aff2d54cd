#pragma once

// The window in which the user follows a model build on the worksheet's Cloud Worker: the build's
// summary and log, asked of the page's status handler once a second, the log saved to a file, and
// the two ways out the page acts on (abort, open the log folder). Owned by its opener; GUI thread.

#include "common/commonwidgets_dialog.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>

class QTimer;
namespace Ui {
class FormModelstatus;
}

// (summary, log) of the build in progress.
using ModelStatusProvider = std::function<std::pair<QString, QString>()>;

class ModelStatusDialog : public ZLVDialog
{
    Q_OBJECT

public:
    ModelStatusDialog(QWidget *parent, ModelStatusProvider get_current_model_build_status_handler);
    ~ModelStatusDialog() override;

    void stop_timer();
    bool timer_active() const;

    std::unique_ptr<Ui::FormModelstatus> ui;
    ModelStatusProvider get_current_model_build_status_handler;
    // The texts last written into the two views; the saved log is current_details.
    QString current_summary;
    QString current_details;
    // True while the log is being saved: the page leaves the dialog open meanwhile.
    bool saving_logs = false;
    bool abort_requested = false;
    bool open_log_folder_requested = false;

    void _update_text_edits();
    void _on_tab_holder_changed();
    void _on_abort_button();
    void _open_log_folder_button();
    void _on_save_logs_button();

protected:
    void closeEvent(QCloseEvent *event) override;
    void done(int result) override;

private:
    QTimer *_update_text_edits_timer = nullptr;
};
