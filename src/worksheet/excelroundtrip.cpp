// The worksheet page's Excel round trip: a sample goes to a workbook prepared for Excel, and an
// edited workbook (or a ".dp" file of commands) comes back as recipe steps the user reviews.
#include "excelroundtrip.h"

#include "sheetpage.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"

#include "dialogs/xlprepdialog.h"

#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "sheetjobs.h"
#include "sheetpage_dialogs.h"
#include "sheetrules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace {

// True when change content holds a command: comments and empty lines are no change.
bool dp_has_commands(const QString &dp_content)
{
    for (const QString &line : dp_content.split(QLatin1Char('\n'))) {
        // Trimming comes first, so an indented "  # note" counts as a comment and a line of blanks
        // counts as empty, while "  drop x" counts as a command.
        const QString text = line.trimmed();
        if (!text.isEmpty() && !text.startsWith(QLatin1Char('#')))
            return true;
    }
    return false;
}

} // namespace

ExcelRoundTrip::ExcelRoundTrip(WSTab &page)
    : _page(page)
{
}

// Runs the dialog, then takes one branch by its operation. Exports and workbook imports only start
// a thread here and end in _xl_export_finished() or _xl_import_finished(); a .dp file is read on
// the spot and goes straight to _handle_dp_file().
void ExcelRoundTrip::on_xl_prep()
{
    if (!_page._ws_ready_check())
        return;
    if (!_page._verify_online())
        return;
    QWidget *parent = _page.mainframe() ? static_cast<QWidget *>(_page.mainframe()) : _page.tab_widget.data();
    // Without a worksheet the dialog is told of 0 rows.
    const qsizetype rows = _page.wsm && _page.wsm->ws ? _page.wsm->ws->row_count() : 0;
    XLPrepDialog dialog(parent, _page.tab_name(), rows, _page.wsm && _page.wsm->webs_client);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return;
    // The cloud branch returns before the file name is read, since it works without one.
    if (dialog.operation == QLatin1String("move_to_cloud")) {
        _page.start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        return;
    }
    const QString file_name = dialog.file_name;
    const QString suffix = QFileInfo(file_name).suffix().toLower();
    // The folder is remembered before the job runs, so it is kept even when the export or import
    // then fails.
    _page.appstatus.last_used_folder = QFileInfo(file_name).absolutePath();
    if (dialog.operation == QLatin1String("export")) {
        // toLongLong() gives 0 for text that is not a whole number, so "1,5" or an empty field
        // reaches the job as sample size 0.
        const qint64 sample_size = dialog.ui->numberofRowsLineEdit->text().trimmed().toLongLong();
        auto *job = new XLExportThread(&_page, _page.wsm, file_name, dialog.sampling_technique, sample_size,
                                       [this] { _xl_export_finished(); },
                                       QStringLiteral("Excel export completed"), QStringLiteral("Could not export to Excel"));
        // The pointer is stored and the page marked not ready before start(), because the finish
        // handler reads the pointer and sets the page ready again. Starting first could let the
        // job run while the page still accepts commands.
        xl_export_thread = _page.own_thread(job, QStringLiteral("xl_export_thread"));
        _page.set_ready(false);
        job->start();
    } else if (dialog.operation == QLatin1String("import") && suffix == QLatin1String("xlsx")) {
        auto *job = new XLImportThread(&_page, _page.wsm, file_name, [this] { _xl_import_finished(); },
                                       QStringLiteral("Excel Prep completed"), QStringLiteral("Could not import from Excel"));
        xl_import_thread = _page.own_thread(job, QStringLiteral("xl_import_thread"));
        _page.set_ready(false);
        job->start();
    } else if (dialog.operation == QLatin1String("import") && suffix == QLatin1String("dp")) {
        QFile file(file_name);
        if (!file.open(QIODevice::ReadOnly)) {
            _page.popup_error(QStringLiteral("Could not open \"%1\": %2").arg(file_name, file.errorString()));
            return;
        }
        QStringDecoder utf8(QStringDecoder::Utf8);
        // Decoding happens when the result is converted to QString, so hasError() tells something
        // only after this line. Keeping the result in an auto variable would postpone the decoding
        // past the check.
        const QString content = utf8.decode(file.readAll());
        if (utf8.hasError()) {
            _page.popup_error(QStringLiteral("\"%1\" is not UTF-8 text. Save the .dp file as UTF-8 and import it again.")
                            .arg(QFileInfo(file_name).fileName()));
            return;
        }
        QString text = content;
        // The pair is replaced before the lone carriage return; the other way round "a\r\nb" would
        // become "a\n\nb" and gain an empty line. dp_has_commands() splits on the line feed alone.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        if (!text.trimmed().isEmpty())
            _handle_dp_file(text);
    } else if (dialog.operation == QLatin1String("import")) {
        _page.popup_error(QStringLiteral("Excel Prep imports Excel workbooks (.xlsx) and change files (.dp) only."));
    }
}

// Common end of both import routes: text read from a .dp file arrives without warnings, text from
// a workbook may bring some. They are shown either with the message that nothing changed or in the
// recipe dialog.
void ExcelRoundTrip::_handle_dp_file(const QString &dp_content, const QString &dp_error_and_warning)
{
    if (!dp_has_commands(dp_content)) {
        QString msg = QStringLiteral("No changes were found: the recipe stays as it is.");
        if (!dp_error_and_warning.isEmpty())
            msg += QStringLiteral("\n\n") + dp_error_and_warning;
        _page.alertbox->information(msg, {.title = QStringLiteral("Excel Prep")});
        return;
    }
    // One copy of the recipe serves as the dialog's original list, as the base the new steps are
    // appended to and as the "before" state of the edit, so all three agree.
    const StepList before = _page.wsm->ws->step_list;
    QWidget *parent = _page.mainframe() ? static_cast<QWidget *>(_page.mainframe()) : _page.tab_widget.data();
    const std::optional<RecipeDialogOutcome> dialog = WSTabDialogs::instance().recipe(
        parent, {.original_step_list = before, .tab_name = _page.tab_name(), .tab_id = _page.tab_id, .dp_content = dp_content,
                 .dp_error_and_warning = dp_error_and_warning});
    // An empty result and a dialog closed without changes both leave the recipe alone.
    if (!dialog || !dialog->change_made)
        return;
    // The reviewed steps follow the recipe; the whole list is replayed once.
    _page._run_recipe_edit(before, sheetrules::without_load_steps(before + dialog->updated_step_list));
}

void ExcelRoundTrip::_xl_export_finished()
{
    // Ready is restored before the job is looked at, so the page does not stay locked when the
    // QPointer has become null because the thread object was deleted.
    _page.set_ready(true);
    XLExportThread *job = xl_export_thread;
    if (!job)
        return;
    _page.notify_thread_result(job);
    if (!job->op_result.success)
        return;
    const auto answer = _page.alertbox->question(
        QStringLiteral("Export to ") + QFileInfo(job->export_file_path).fileName()
            + QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"),
        {.title = QStringLiteral("Export completed"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::Yes});
    if (answer == MsgBox::Yes)
        OSHelper::open_file(job->export_file_path);
}

// Only a failed import is reported through notify_thread_result(); a successful one shows its
// result by opening the review.
void ExcelRoundTrip::_xl_import_finished()
{
    _page.set_ready(true);
    XLImportThread *job = xl_import_thread;
    if (!job)
        return;
    if (!job->op_result.success) {
        _page.notify_thread_result(job);
        return;
    }
    // A missing text becomes an empty string, which holds no command, so the user gets the message
    // that no changes were found, with the warnings below it if there are any.
    _handle_dp_file(job->dp_content.value_or(QString()), job->dp_err_warning.value_or(QString()));
}

void ExcelRoundTrip::place_downloaded_file(const QString &downloaded_path, const QString &destination)
{
    // The checks run before anything on disk is touched, and mkpath() also succeeds when the
    // folder already exists.
    if (destination.trimmed().isEmpty())
        throw ZLVError(QStringLiteral("No place was chosen for the file."));
    if (!QFileInfo(downloaded_path).isFile())
        throw ZLVError(QStringLiteral("The downloaded file %1 is missing.").arg(downloaded_path));
    const QString folder = QFileInfo(destination).absolutePath();
    if (!QDir().mkpath(folder))
        throw ZLVError(QStringLiteral("Could not create the folder %1.").arg(folder));
    write_file_atomically(destination, [&downloaded_path](const QString &temp) {
        // QFile::copy() refuses to overwrite, so a file already at the temporary path would make
        // the copy fail.
        QFile::remove(temp);
        if (!QFile::copy(downloaded_path, temp))
            throw ZLVError(QStringLiteral("Could not copy %1.").arg(downloaded_path));
    });
    // Reached only when the new file is in place; any exception above leaves the download where it
    // was, so the move can be tried again.
    QFile::remove(downloaded_path);
}
