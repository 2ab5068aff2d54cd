#pragma once

// Excel preparation: a sample of a worksheet goes out as a workbook a user edits in any
// spreadsheet application, and what the user changed comes back as data-preparation commands
// ("change content", the text of a ".dp" file) that become recipe steps.
//
// The workbook's layout:
// - its first sheet, "Data", shows the sample: the header in row 2, the rows from row 3 on.
//   Row 1 (hidden) carries an id per column ("c0", "c1", ...) and column A (hidden) an id per
//   row (0, 1, ...). The ids travel with their column or row when the user deletes, moves or
//   sorts, so a renamed header, a deleted column and a deleted row stay recognisable.
// - a hidden sheet, "zlv_original", keeps the exported sample as it was: the ids, the names, the
//   type names and the values, which the changed cells are compared with.
//
// The change content holds one command a line; a line beginning with "#" and an empty line are
// ignored. Names and values are written as in filter expressions (col[name], 'text', 12, True,
// BLANK), so they read back exactly; a control character or line separator inside them is
// written \uXXXX, so that no value can end its command's line:
//   DELETE ROWS WHERE <filter expression>
//   CHANGE VALUE IN col[name] FROM <value> TO <value> [WHERE <filter expression>]
//   DELETE COLUMNS col[a], col[b]
//   RENAME COLUMN col[old] TO 'new'
// The detected commands come in that order: rows are deleted by their values first, while every
// column still has its original name; values change next; columns go, and the renames come last.
// A changed cell changes its own row only: the WHERE names the rows edited, each by the values it
// holds when the change runs (a sample's row ids mean nothing to the data the recipe runs on).
// Without WHERE, a change reaches every row holding the old value.

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "steps.h"

#include <QString>
#include <QStringList>

namespace xlprep {

inline const QString DATA_SHEET = QStringLiteral("Data");
inline const QString ORIGINAL_SHEET = QStringLiteral("zlv_original");

// Writes the workbook for `df` through a temporary file renamed over `path`. Throws ZLVError.
// Returns the rows written (an Excel sheet holds at most CoreDef::MAX_EXCEL_ROWS).
qsizetype write_prep_workbook(const DataFrame &df, const QString &path);

struct DetectedChanges
{
    // The change content; empty when the workbook holds no change.
    QString dp_content;
    // Errors and warnings found while detecting, one a line (added rows or columns that are not
    // imported, changes that reach more rows than the edited ones).
    QString dp_err_warning;
};

// Reads an edited workbook and detects the changes. Throws UserError for a file that is not a
// workbook written by write_prep_workbook, with a message for the user.
DetectedChanges detect_changes(const QString &path);

struct DPCommands
{
    StepList step_list;
    // One message a line for every line that could not be read; its steps are left out.
    QString errors;
};

// The recipe steps of change content.
DPCommands process_dp_commands(const QString &dp_content);

} // namespace xlprep
