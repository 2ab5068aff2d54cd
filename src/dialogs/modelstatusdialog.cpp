/*
 * Shows a running model build and lets the user save its log or ask for a way out. The constructor
 * fills both views once, then a repeating timer calls the same refresh, which pulls a summary and
 * a log from the handler and keeps the last texts in current_summary and current_details. Saving
 * writes current_details, so it makes no new call to the handler. Abort and open-folder do no work
 * themselves: they set a request flag and accept the dialog, leaving the flag for the opener to
 * read. Closing through done or closeEvent stops the timer.
 */
#include "modelstatusdialog.h"
#include "forms/ui_form_modelstatus.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTimer>

ModelStatusDialog::ModelStatusDialog(QWidget *parent, ModelStatusProvider handler)
    : ZLVDialog(parent), ui(std::make_unique<Ui::FormModelstatus>())
{
    ui->setupUi(this);
    setWindowIcon(icons.model_icon);
    get_current_model_build_status_handler = std::move(handler);
    // The handler must be stored before this call, since the refresh returns at once on an empty
    // one. Filling here gives the views their text before the first timer interval has passed.
    _update_text_edits();
    connect(ui->abort_button, &QPushButton::clicked, this, &ModelStatusDialog::_on_abort_button);
    connect(ui->open_log_folder_button, &QPushButton::clicked, this, &ModelStatusDialog::_open_log_folder_button);
    connect(ui->save_logs_button, &QPushButton::clicked, this, &ModelStatusDialog::_on_save_logs_button);
    // currentChanged reports only later changes of tab, so the buttons' starting state, the same
    // as for tab 0, is set by hand.
    ui->open_log_folder_button->hide();
    ui->save_logs_button->hide();
    change_font_size(ui->summary_text_edit, {.increment_size = 1});
    connect(ui->tab_holder, &QTabWidget::currentChanged, this, &ModelStatusDialog::_on_tab_holder_changed);
    _update_text_edits_timer = new QTimer(this);
    connect(_update_text_edits_timer, &QTimer::timeout, this, &ModelStatusDialog::_update_text_edits);
    _update_text_edits_timer->start(AppDef::MODEL_DETAILS_DIALOG_REFRESH_INTERVAL_MSEC);
}

ModelStatusDialog::~ModelStatusDialog() = default;

void ModelStatusDialog::_update_text_edits()
{
    if (!get_current_model_build_status_handler)
        return;
    const auto [summary, details] = get_current_model_build_status_handler();
    // A view is laid out again only when its text changed; both follow the end of their text.
    if (summary != current_summary) {
        current_summary = summary;
        ui->summary_text_edit->setPlainText(summary);
    }
    ui->summary_text_edit->verticalScrollBar()->setSliderPosition(ui->summary_text_edit->verticalScrollBar()->maximum());
    if (details != current_details) {
        current_details = details;
        ui->details_text_edit->setPlainText(details);
    }
    ui->details_text_edit->verticalScrollBar()->setSliderPosition(ui->details_text_edit->verticalScrollBar()->maximum());
}

// The case numbers are tab positions in the form, so reordering the tabs means changing them here.
// Any other index leaves the buttons as they are and is only logged.
void ModelStatusDialog::_on_tab_holder_changed()
{
    switch (ui->tab_holder->currentIndex()) {
    case 0:
        ui->open_log_folder_button->hide();
        ui->save_logs_button->hide();
        break;
    case 1:
        ui->open_log_folder_button->show();
        ui->save_logs_button->show();
        break;
    default:
        logger.error(QStringLiteral("Unknown tab id"));
    }
}

void ModelStatusDialog::_on_abort_button()
{
    // Set before accept(), because accept() can run connected slots before it returns and they
    // must already see the flag.
    abort_requested = true;
    accept();
}

void ModelStatusDialog::_open_log_folder_button()
{
    open_log_folder_requested = true;
    accept();
}

void ModelStatusDialog::_on_save_logs_button()
{
    saving_logs = true;
    // The guard clears the flag on each way out: cancel, failed write, failed opening and success.
    const auto done_saving = qScopeGuard([this] { saving_logs = false; });
    const QString path =
        ModalSeam::get_save_file_name(this, QStringLiteral("Save Log File"),
                                      QDir(appstatus.last_used_folder).filePath(QStringLiteral("model_build.log")),
                                      QStringLiteral("Log (*.log)"));
    if (path.isEmpty())
        return;
    // Remembered before the write, so the next chooser starts in this folder even if the save
    // fails.
    appstatus.last_used_folder = QFileInfo(path).absolutePath();
    CheckedSaveFile file(path);
    // The chain stops at the first failing step, so commit() is reached only after a good write.
    // current_details is read after the path was chosen and so holds the latest refreshed text.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(current_details.toUtf8()) < 0 || !file.commit()) {
        popup_error(QStringLiteral("The build log could not be saved to %1.").arg(path), file.errorString());
        return;
    }
    try {
        OSHelper::open_file(path);
    } catch (const ZLVError &) {
        // The saved file stays; nothing opens it.
        return;
    }
    alertbox.information(QStringLiteral("Model build log saved to : ") + path + QStringLiteral("\n\nOpening file."));
}

void ModelStatusDialog::stop_timer()
{
    _update_text_edits_timer->stop();
}

bool ModelStatusDialog::timer_active() const
{
    return _update_text_edits_timer->isActive();
}

void ModelStatusDialog::closeEvent(QCloseEvent *event)
{
    stop_timer();
    ZLVDialog::closeEvent(event);
}

void ModelStatusDialog::done(int result)
{
    // Accept, reject and Escape all end here: the refresh stops however the dialog closes.
    stop_timer();
    ZLVDialog::done(result);
}
