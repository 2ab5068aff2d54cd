#pragma once

// The parts of an .xlsx workbook that every reader of one needs: the sheets and the archive
// entries that hold them, the shared texts, and cell references. Core library sources only.

#include <QList>
#include <QString>
#include <QStringView>

#include <atomic>
#include <optional>
#include <vector>

class QXmlStreamReader;
class ZipReader;

namespace xlsx {

// Excel's sheet size: references beyond it are damage, not data.
inline constexpr int MAX_ROWS = 1048576;
inline constexpr int MAX_COLS = 16384;

// A cell's place, zero-based: "B7" is row 6, column 1.
struct CellRef
{
    int row = 0;
    int col = 0;
};

// Letters A to XFD (either case) and then a row number 1 to 1048576, nothing else; none for
// anything else, so that a damaged reference never lands a value in a wrong cell.
std::optional<CellRef> parse_cell_ref(QStringView ref);

// Reads the next token; false at the end of the document or at the first error, which stays in
// hasError(). A reader over a device takes a failed read for data still to come, and its
// atEnd() would never become true.
bool next_token(QXmlStreamReader &xml);

// The text of the element just opened (<si> or <is>) up to its end tag `end_name`: all its <t>
// pieces, rich-text runs included, leaving out phonetic runs.
QString read_rich_text(QXmlStreamReader &xml, QStringView end_name);

struct Sheet
{
    QString name;
    // The archive entry its relation names; empty when the workbook relates none to it.
    QString entry;
};

// The sheets in workbook order; none when the workbook has no xl/workbook.xml.
QList<Sheet> read_sheets(ZipReader &zip);

// The entry of the sheet named `name`, or of the sheet at `index` in workbook order; empty when
// there is none.
QString sheet_entry(const QList<Sheet> &sheets, const QString &name);
QString sheet_entry(const QList<Sheet> &sheets, qsizetype index);

// The first worksheet's entry, also in workbooks whose relations are missing or wrong; empty
// when the archive holds no worksheet.
QString first_sheet_entry(ZipReader &zip);

// The shared texts in their order (cells of type "s" refer to them by index). Reads the entry
// as it is unpacked and checks `cancel` between texts. Throws ZLVError when it is damaged.
std::vector<QString> read_shared_strings(ZipReader &zip, const std::atomic_bool *cancel = nullptr);

} // namespace xlsx
