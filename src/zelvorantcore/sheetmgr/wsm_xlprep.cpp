// The worksheet manager's side of Excel preparation (xlprep.h).
#include "wsm.h"

#include "zelvorantcore/base/number_util.h"
#include "zelvorantcore/sheets/xlprep.h"

// Samples the worksheet's frame first and writes only that sample, so the row counts in the
// messages are those of the sample, not of the worksheet.
OPResult WorksheetManager::_export_for_xl_prep(const QString &path, const QString &sampling_method,
                                               std::optional<qint64> sample_size) const
{
    try {
        const DataFrame::Ptr df = apply_sampling(ws->df.get(), sampling_method, sample_size);
        // No frame after sampling means there is nothing to write, so no file is started.
        if (!df)
            return OPResult::fail(QStringLiteral("The worksheet has no data to export."));
        const qsizetype written = xlprep::write_prep_workbook(*df, path);
        // Fewer rows written than sampled is still a success, but the text must say that the
        // workbook is not the whole sample.
        if (written < df->row_count())
            return OPResult::ok(QStringLiteral("Exported the first %1 of %2 rows: an Excel sheet holds no more.")
                                    .arg(written)
                                    .arg(df->row_count()));
        return OPResult::ok(QStringLiteral("Exported %1 rows to %2").arg(NumberUtil::count_text(written)).arg(path));
    } catch (const UserError &e) {
        // Caught ahead of the general handler so that the message of a UserError reaches the
        // result unchanged.
        return OPResult::fail(e.message());
    } catch (const std::exception &) {
        return OPResult::from_exception(QStringLiteral("Could not export to \"%1\"").arg(path), true);
    }
}

WorksheetManager::XLImport WorksheetManager::import_from_xl(const QString &import_file_path) const
{
    XLImport out;
    try {
        const xlprep::DetectedChanges changes = xlprep::detect_changes(import_file_path);
        out.dp_content = changes.dp_content;
        // A warning travels beside the result: op_result is still a success when it is set.
        out.dp_err_warning = changes.dp_err_warning;
        out.op_result = OPResult::ok(changes.dp_content.isEmpty() ? QStringLiteral("No changes were found.")
                                                                  : QStringLiteral("Changes found."));
    } catch (const UserError &e) {
        // The text up to the first blank line becomes the message and the rest its details: "Bad
        // sheet\n\nRow 3" splits at 9 into "Bad sheet" and, from 11 on, "Row 3".
        const QString text = e.message();
        const qsizetype split = text.indexOf(QStringLiteral("\n\n"));
        out.op_result = split < 0 ? OPResult::fail(text) : OPResult::fail(text.left(split), text.mid(split + 2));
    } catch (const std::exception &) {
        out.op_result = OPResult::from_exception(QStringLiteral("Could not read \"%1\"").arg(import_file_path), true);
    }
    return out;
}

std::pair<StepList, QString> WorksheetManager::process_dp_commands(const QString &dp_content) const
{
    // Nothing is caught here, so an exception from the parser reaches the caller.
    xlprep::DPCommands commands = xlprep::process_dp_commands(dp_content);
    return {std::move(commands.step_list), std::move(commands.errors)};
}
