/*
 * Exports a data frame as an Excel workbook for editing, works out from the edited workbook what
 * was changed, and turns those changes into recipe steps. write_prep_workbook puts the same values
 * on a sheet to edit and on a hidden copy that also holds the column types, and gives columns and
 * rows ids on both. detect_changes reads the two sheets into sparse grids, pairs them through the
 * ids and writes the differences as text, one command per line. process_dp_commands parses such
 * text with LineReader and builds the steps. The text is the only link between the last two, so
 * the form of a command must change on both sides together.
 */
#include "xlprep.h"

#include "zelvorantcore/engine/expr/exprlang.h"
#include "wsfile.h"
#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/engine/readers/xlsx_read.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMap>
#include <QSet>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cmath>
#include <map>
#include <optional>

namespace xlprep {

namespace {

// Written into the first cell of both sheets, though detect_changes looks for it only on the
// hidden one. It is compared exactly: with another text here, workbooks that carry the present one
// are refused.
const QString MARKER = QStringLiteral("zlv-xlprep 1");
// A label for the user only; the import skips this cell.
const QString ROW_ID_HEADER = QStringLiteral("row id");

// --- cells ---------------------------------------------------------------------------------------

struct Cell
{
    // The kind decides which field counts. A number read from a sheet also keeps its digits in
    // text, but shown() builds its result from the number.
    enum Kind { Empty, Number, Text, Bool };
    Kind kind = Empty;
    double number = 0;
    QString text;
    bool flag = false;

    // The text a user sees: numbers in their shortest form.
    QString shown() const
    {
        switch (kind) {
        case Number:
            // Different spellings of one number come out alike: 1.50 and 1.5 both give "1.5".
            return QString::number(number, 'g', QLocale::FloatingPointShortest);
        case Text:
            return text;
        case Bool:
            return flag ? QStringLiteral("True") : QStringLiteral("False");
        case Empty:
            break;
        }
        return {};
    }
};

// Decides whether a cell counts as edited. It is lenient where a spreadsheet may store the same
// value in another way, so that merely saving the workbook does not produce changes.
bool same_cell(const Cell &a, const Cell &b)
{
    // A blank equals only another blank, so clearing a 0 or a False is a change.
    if (a.kind == Cell::Empty || b.kind == Cell::Empty)
        return a.kind == b.kind;
    // Spreadsheets may round the last digits of a number on saving. The tolerance is 1e-12 up to
    // magnitude 1 and grows with the value above it: for 1000 it is 1e-9, so 1000.0000000001 still
    // counts as unchanged.
    if (a.kind == Cell::Number && b.kind == Cell::Number)
        return a.number == b.number || std::abs(a.number - b.number) <= 1e-12 * std::max(1.0, std::abs(a.number));
    // A spreadsheet may keep a boolean as the number 1 or 0.
    if (a.kind == Cell::Bool && b.kind == Cell::Number)
        return b.number == (a.flag ? 1 : 0);
    if (b.kind == Cell::Bool && a.kind == Cell::Number)
        return a.number == (b.flag ? 1 : 0);
    // Mixed kinds are compared by what the user sees: the text "5" equals the number 5, and the
    // text "True" equals a true flag.
    return a.shown() == b.shown();
}

// Column letters of a zero-based column: 0 -> A, 26 -> AA.
QString column_letters(int col)
{
    // The letters are digits from 1 to 26 without a zero, hence the n - 1 in both places. Column
    // 701 starts with n = 702, gives Z, goes on with n = 26, gives Z again and ends as ZZ; column
    // 702 becomes AAA.
    QString letters;
    for (int n = col + 1; n > 0; n = (n - 1) / 26)
        letters.prepend(QChar(u'A' + (n - 1) % 26));
    return letters;
}

// XML 1.0 refuses most control characters; a spreadsheet shows none of them anyway.
QString xml_safe(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u >= 0x20 || u == u'\t' || u == u'\n' || u == u'\r')
            out.append(ch);
    }
    // 32,767 characters is the most an Excel cell holds. Both sheets are cut in the same way, so
    // the cut alone does not look like an edit.
    return out.size() > 32767 ? out.left(32767) : out;
}

// --- writing -------------------------------------------------------------------------------------

class SheetWriter
{
public:
    // The calls must follow the order of the XML: hide_first_column when wanted, begin_data, then
    // begin_row, the cells and end_row for each row, and finish once at the end. Nothing checks
    // this, and a call out of order closes the wrong element.
    SheetWriter() : _xml(&_bytes)
    {
        _xml.writeStartDocument(QStringLiteral("1.0"), true);
        _xml.writeStartElement(QStringLiteral("worksheet"));
        _xml.writeDefaultNamespace(QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main"));
    }
    void hide_first_column()
    {
        // The sheet format wants cols before sheetData, so this has to run before begin_data.
        // Columns are counted from 1 here, unlike in the methods that write cells.
        _xml.writeStartElement(QStringLiteral("cols"));
        _xml.writeEmptyElement(QStringLiteral("col"));
        _xml.writeAttribute(QStringLiteral("min"), QStringLiteral("1"));
        _xml.writeAttribute(QStringLiteral("max"), QStringLiteral("1"));
        _xml.writeAttribute(QStringLiteral("width"), QStringLiteral("8"));
        _xml.writeAttribute(QStringLiteral("hidden"), QStringLiteral("1"));
        _xml.writeAttribute(QStringLiteral("customWidth"), QStringLiteral("1"));
        _xml.writeEndElement();
    }
    void begin_data() { _xml.writeStartElement(QStringLiteral("sheetData")); }
    void begin_row(int row, bool hidden = false)
    {
        // Remembered for _begin_cell, which needs it for the cell references. Rows are zero-based
        // in the code and one-based in the file.
        _row = row;
        _xml.writeStartElement(QStringLiteral("row"));
        _xml.writeAttribute(QStringLiteral("r"), QString::number(row + 1));
        if (hidden)
            _xml.writeAttribute(QStringLiteral("hidden"), QStringLiteral("1"));
    }
    void end_row() { _xml.writeEndElement(); }
    void text(int col, const QString &value, bool bold = false)
    {
        // The text stands in the cell itself, so the workbook needs no part for shared strings.
        // The three end elements below close t, is and c.
        _begin_cell(col, QStringLiteral("inlineStr"), bold);
        _xml.writeStartElement(QStringLiteral("is"));
        _xml.writeStartElement(QStringLiteral("t"));
        // Without this, spaces at the ends of a text could be dropped on reading, and an untouched
        // cell would come back as changed.
        _xml.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
        // A reader of XML takes a carriage return written as it is for a line feed: as a
        // reference it stays what it was, and the value still names its row when it comes back.
        const QStringList pieces = xml_safe(value).split(QLatin1Char('\r'));
        // A reference goes between two pieces, never before the first: "a", carriage return, "b"
        // is written as a&#13;b.
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                _xml.writeEntityReference(QStringLiteral("#13"));
            _xml.writeCharacters(pieces.at(i));
        }
        _xml.writeEndElement();
        _xml.writeEndElement();
        _xml.writeEndElement();
    }
    // The value goes into the file as it is, so the caller must pass the text of a finite number.
    void number(int col, const QString &value)
    {
        _begin_cell(col, {}, false);
        _xml.writeTextElement(QStringLiteral("v"), value);
        _xml.writeEndElement();
    }
    void boolean(int col, bool value)
    {
        _begin_cell(col, QStringLiteral("b"), false);
        _xml.writeTextElement(QStringLiteral("v"), value ? QStringLiteral("1") : QStringLiteral("0"));
        _xml.writeEndElement();
    }
    // A frame's cell as the cell kind that keeps it.
    void value(int col, const Column &column, qsizetype row)
    {
        // A null gets no cell at all, and read_sheet's grid has no entry for it either. typed()
        // then turns the missing cell back into an invalid value.
        if (column.is_null(row))
            return;
        switch (column.dtype()) {
        case DType::Bool:
            boolean(col, column.value(row).toBool());
            return;
        // Date-times go out as text too, not as Excel's serial numbers, so they are compared and
        // put into commands as the text the column shows.
        case DType::Object:
        case DType::DateTime:
            text(col, column.text(row));
            return;
        default: {
            // NaN and infinity cannot be stored as a cell's number and are left out like nulls.
            // The double serves only for this test; the digits written come from the column's own
            // text.
            const std::optional<double> v = column.number(row);
            if (v && std::isfinite(*v))
                number(col, column.text(row));
            return;
        }
        }
    }
    // Needs the last row to be closed already, since it ends exactly two elements.
    QByteArray finish()
    {
        _xml.writeEndElement(); // sheetData
        _xml.writeEndElement(); // worksheet
        _xml.writeEndDocument();
        return _bytes;
    }

private:
    // Leaves the c element open: the caller writes the content and closes it. Style 1 is the
    // second entry of cellXfs in STYLES, the bold one; without the attribute a cell gets entry 0.
    void _begin_cell(int col, const QString &type, bool bold)
    {
        _xml.writeStartElement(QStringLiteral("c"));
        _xml.writeAttribute(QStringLiteral("r"), column_letters(col) + QString::number(_row + 1));
        if (bold)
            _xml.writeAttribute(QStringLiteral("s"), QStringLiteral("1"));
        if (!type.isEmpty())
            _xml.writeAttribute(QStringLiteral("t"), type);
    }

    // Must be declared before _xml: members are built in the order of declaration, and _xml's
    // constructor takes the address of this array.
    QByteArray _bytes;
    QXmlStreamWriter _xml;
    int _row = 0;
};

// The part names here, the targets in the relationships and the entry names in write_prep_workbook
// have to agree, or a spreadsheet program cannot put the workbook together. A further sheet needs
// an entry in all three places and in workbook_xml.
const char *CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>
<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>
<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>
<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>
</Types>)";

const char *ROOT_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>)";

// workbook_xml refers to rId1 and rId2 for its two sheets, so these ids cannot change here alone.
const char *WORKBOOK_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>
<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>
</Relationships>)";

// The order within cellXfs matters because cells refer to it by index: 0 is plain, 1 uses the
// second font, which is bold.
const char *STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>
<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>
<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>
<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>
<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>
<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>
</styleSheet>)";

// The order of the sheets matters on import: detect_changes takes the first sheet that is not the
// original one as the edited data.
QByteArray workbook_xml()
{
    return QStringLiteral(
               R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<sheets><sheet name="%1" sheetId="1" r:id="rId1"/><sheet name="%2" sheetId="2" state="hidden" r:id="rId2"/></sheets>
</workbook>)")
        .arg(DATA_SHEET, ORIGINAL_SHEET)
        .toUtf8();
}

// The number is the column's position in the exported frame. The letter in front keeps it apart
// from a plain number, and id_of takes it off again.
QString column_id(int col)
{
    return QStringLiteral("c") + QString::number(col);
}

// --- reading -------------------------------------------------------------------------------------

using Grid = std::map<int, std::map<int, Cell>>;

// Never returns, and detect_changes relies on that: the code after such a call takes the check as
// passed.
[[noreturn]] void not_prep_workbook(const QString &path, const QString &why)
{
    throw UserError(QStringLiteral("\"%1\" cannot be imported: %2\n\nExport the worksheet with Excel Prep, edit that "
                                   "workbook and import it again.")
                        .arg(QFileInfo(path).fileName(), why));
}

// Reads a sheet into a map of rows and columns, both zero-based, that holds only cells with
// content. Absent and blank cells are thus the same to callers. Any cell it cannot place or
// resolve ends the whole read with an exception.
Grid read_sheet(ZipReader &zip, const QString &entry, const std::vector<QString> &shared)
{
    Grid grid;
    QXmlStreamReader xml(zip.read(entry));
    int row = -1;
    int next_col = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("row")) {
            // A row without a usable number follows the one before it; as row starts at -1, the
            // first such row becomes row 0.
            bool ok = false;
            const int r = xml.attributes().value(QStringLiteral("r")).toInt(&ok);
            row = ok ? r - 1 : row + 1;
            next_col = 0;
        } else if (xml.name() == QLatin1String("c")) {
            const QStringView ref = xml.attributes().value(QStringLiteral("r"));
            int col = next_col;
            if (!ref.isEmpty()) {
                // A value placed by a guess could come back as a change the user never made.
                const std::optional<xlsx::CellRef> parsed = xlsx::parse_cell_ref(ref);
                if (!parsed)
                    throw UserError(QStringLiteral("The cell reference \"%1\" is not one of Excel's cells (columns A to "
                                                   "XFD, rows 1 to 1,048,576).")
                                        .arg(ref.left(40)));
                // The cell's own reference wins over the number of its row element. Cells without
                // a reference take the column after the previous cell.
                row = parsed->row;
                col = parsed->col;
            }
            next_col = col + 1;
            const QString type = xml.attributes().value(QStringLiteral("t")).toString();
            // Of a formula only the stored result counts: v is read, and f is skipped with the
            // other elements.
            QString v;
            QString inline_text;
            // Each branch must read its element to the end, because the loop stops at the next
            // unmatched end element, which has to be that of the cell.
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("v"))
                    v = xml.readElementText();
                else if (xml.name() == QLatin1String("is"))
                    inline_text = xlsx::read_rich_text(xml, u"is");
                else
                    xml.skipCurrentElement();
            }
            Cell cell;
            if (type == QLatin1String("inlineStr")) {
                cell.kind = Cell::Text;
                cell.text = inline_text;
            } else if (type == QLatin1String("s")) {
                // The cell holds an index into the shared strings. It is checked against the
                // table's size, since an index beyond it would read outside the vector.
                bool ok = false;
                const int index = v.toInt(&ok);
                if (!ok || index < 0 || size_t(index) >= shared.size())
                    throw UserError(QStringLiteral("The cell %1 refers to a text the workbook does not hold.").arg(ref));
                cell.kind = Cell::Text;
                cell.text = shared[size_t(index)];
            } else if (type == QLatin1String("str") || type == QLatin1String("e")) {
                // The text result of a formula and an error such as #N/A both count as plain text,
                // so an error in an edited cell becomes a change to that text.
                cell.kind = Cell::Text;
                cell.text = v;
            } else if (type == QLatin1String("b")) {
                cell.kind = Cell::Bool;
                cell.flag = v.trimmed() == QLatin1String("1");
            } else if (!v.isEmpty()) {
                // Cells with no type or another type, such as a date in ISO form, land here. What
                // does not parse as a number is kept as text instead of being lost.
                bool ok = false;
                cell.number = v.toDouble(&ok);
                cell.kind = ok ? Cell::Number : Cell::Text;
                cell.text = v;
            }
            // An exported empty text has a cell and a null has none; both must read as blank, or
            // clearing a cell would depend on how the program saved it.
            if (cell.kind == Cell::Text && cell.text.isEmpty())
                cell.kind = Cell::Empty;
            if (cell.kind != Cell::Empty && row >= 0)
                grid[row][col] = cell;
        }
    }
    // The loop also ends at a parse error. Without this check the rows after the damage would be
    // missing from the grid and look like rows the user deleted.
    if (xml.hasError())
        throw UserError(QStringLiteral("The sheet cannot be read: %1").arg(xml.errorString()));
    return grid;
}

// Gives null for a cell the sheet does not hold. The result points into the grid, so it is valid
// only while the grid lives.
const Cell *cell_at(const Grid &grid, int row, int col)
{
    const auto r = grid.find(row);
    if (r == grid.end())
        return nullptr;
    const auto c = r->second.find(col);
    return c == r->second.end() ? nullptr : &c->second;
}

// Reads a column id (with a prefix) or a row id (without one). With prefix "c", "c12" gives 12
// while "12" gives none; without a prefix, 7 gives 7, and 7.5, -1 or a word gives none.
std::optional<int> id_of(const Cell *cell, QChar prefix = {})
{
    if (!cell)
        return std::nullopt;
    QString text = cell->shown().trimmed();
    if (!prefix.isNull()) {
        if (!text.startsWith(prefix))
            return std::nullopt;
        text = text.mid(1);
    }
    bool ok = false;
    const int id = text.toInt(&ok);
    return ok && id >= 0 ? std::optional<int>(id) : std::nullopt;
}

// --- values of commands --------------------------------------------------------------------------

bool is_int_dtype(const QString &dtype)
{
    // Goes by the start of the type's name, so "int64" and "uint8" both count.
    return dtype.startsWith(QLatin1String("int")) || dtype.startsWith(QLatin1String("uint"));
}

bool is_float_dtype(const QString &dtype)
{
    return dtype.startsWith(QLatin1String("float"));
}

// A cell as the value its column's type holds.
QVariant typed(const Cell *cell, const QString &dtype)
{
    // A blank becomes an invalid QVariant whatever the type.
    if (!cell || cell->kind == Cell::Empty)
        return {};
    const bool numeric = is_int_dtype(dtype) || is_float_dtype(dtype);
    if (dtype == QLatin1String("bool")) {
        if (cell->kind == Cell::Bool)
            return cell->flag;
        // The numbers 1 and 0 stand for True and False here, as in same_cell. Anything else that
        // does not read as a boolean falls through to the text the user typed.
        if (cell->kind == Cell::Number && (cell->number == 0 || cell->number == 1))
            return cell->number == 1;
        const QString t = cell->shown().trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("false"))
            return t == QLatin1String("true");
        return cell->shown();
    }
    if (numeric) {
        double number = cell->number;
        bool ok = cell->kind == Cell::Number;
        // Numbers typed into cells formatted as text still count: " 12 " in a numeric column gives
        // 12. A text that is no number, or a boolean, is passed on as shown.
        if (cell->kind == Cell::Text)
            number = cell->text.trimmed().toDouble(&ok);
        if (!ok)
            return cell->shown();
        // In an integer column 12.0 becomes the integer 12, while 12.5 stays a fraction. The bound
        // lies just under 2^53, about 9.007e15, above which a double no longer holds every whole
        // number.
        if (is_int_dtype(dtype) && std::floor(number) == number && std::abs(number) < 9.0e15)
            return qint64(number);
        return number;
    }
    return cell->shown();
}

} // namespace

// Returns the number of rows written, which is lower than the frame's row count when the sheet
// limit cuts them off; the caller can tell a partial export by comparing the two.
qsizetype write_prep_workbook(const DataFrame &df, const QString &path)
{
    // The 1 is the row id column, which takes one of Excel's 16,384 columns.
    if (df.column_count() + 1 > 16384)
        throw ZLVError(QStringLiteral("An Excel sheet holds at most 16,383 columns here; the data has %1.")
                           .arg(df.column_count()));
    // The original sheet has three rows above its data (ids, names, types) and the data sheet two.
    // The larger number limits both, so that every row has its counterpart.
    const qsizetype rows = std::min<qsizetype>(df.row_count(), CoreDef::MAX_EXCEL_ROWS - 3);

    SheetWriter data;
    data.hide_first_column();
    data.begin_data();
    // The hidden first row carries the ids. When the user moves or renames a column its id moves
    // along, which is how detect_changes finds it again.
    data.begin_row(0, true);
    data.text(0, MARKER);
    for (int c = 0; c < df.column_count(); ++c)
        data.text(c + 1, column_id(c));
    data.end_row();
    data.begin_row(1);
    data.text(0, ROW_ID_HEADER, true);
    for (int c = 0; c < df.column_count(); ++c)
        data.text(c + 1, df.column(c).name(), true);
    data.end_row();

    SheetWriter original;
    original.begin_data();
    original.begin_row(0);
    original.text(0, MARKER);
    for (int c = 0; c < df.column_count(); ++c)
        original.text(c + 1, column_id(c));
    original.end_row();
    original.begin_row(1);
    for (int c = 0; c < df.column_count(); ++c)
        original.text(c + 1, df.column(c).name());
    original.end_row();
    // The types stand only on the hidden sheet. detect_changes needs them to turn edited cells
    // back into values of the column's type.
    original.begin_row(2);
    for (int c = 0; c < df.column_count(); ++c)
        original.text(c + 1, df.column(c).dtype_name());
    original.end_row();

    for (qsizetype r = 0; r < rows; ++r) {
        // Row id 0 is in Excel's row 3 of the data sheet and in row 4 of the original sheet.
        // detect_changes skips the same number of header rows, so these offsets belong together.
        data.begin_row(int(r + 2));
        data.number(0, QString::number(r));
        original.begin_row(int(r + 3));
        original.number(0, QString::number(r));
        for (int c = 0; c < df.column_count(); ++c) {
            // Both sheets get the value through the same call, so an untouched cell compares as
            // equal later.
            data.value(c + 1, df.column(c), r);
            original.value(c + 1, df.column(c), r);
        }
        data.end_row();
        original.end_row();
    }
    const QByteArray data_xml = data.finish();
    const QByteArray original_xml = original.finish();

    // Both sheets are complete in memory by now, so building them cannot leave a partial file. The
    // archive must be closed inside this function: the temporary file is renamed over the target
    // as soon as it returns.
    write_file_atomically(path, [&](const QString &temp) {
        ZipWriter zip(temp, path);
        zip.add(QStringLiteral("[Content_Types].xml"), CONTENT_TYPES);
        zip.add(QStringLiteral("_rels/.rels"), ROOT_RELS);
        zip.add(QStringLiteral("xl/workbook.xml"), workbook_xml());
        zip.add(QStringLiteral("xl/_rels/workbook.xml.rels"), WORKBOOK_RELS);
        zip.add(QStringLiteral("xl/styles.xml"), STYLES);
        zip.add(QStringLiteral("xl/worksheets/sheet1.xml"), data_xml);
        zip.add(QStringLiteral("xl/worksheets/sheet2.xml"), original_xml);
        zip.close();
    });
    return rows;
}

// Pairs columns and rows of the two sheets by id, then writes commands in the order deleted rows,
// changed cells, deleted columns, renames. Edits that cannot be carried over, such as added rows
// or columns, end up as warnings and not as commands.
DetectedChanges detect_changes(const QString &path)
{
    ZipReader zip;
    if (!QFileInfo(path).isFile())
        throw UserError(QStringLiteral("\"%1\" does not exist.").arg(path));
    if (!zip.open(path))
        not_prep_workbook(path, QStringLiteral("it is not an Excel workbook (.xlsx)."));
    Grid edited;
    Grid kept;
    try {
        const std::vector<QString> shared = xlsx::read_shared_strings(zip);
        QList<xlsx::Sheet> sheets = xlsx::read_sheets(zip);
        // The original sheet is looked up by name, the data sheet by its place among the rest, so
        // the data sheet may bear any name.
        const QString original_entry = xlsx::sheet_entry(sheets, ORIGINAL_SHEET);
        // The data sheet is the first other sheet.
        sheets.removeIf([](const xlsx::Sheet &sheet) { return sheet.name == ORIGINAL_SHEET; });
        const QString data_entry = xlsx::sheet_entry(sheets, 0);
        if (original_entry.isEmpty() || data_entry.isEmpty())
            not_prep_workbook(path, QStringLiteral("it was not exported for Excel Prep."));
        edited = read_sheet(zip, data_entry, shared);
        kept = read_sheet(zip, original_entry, shared);
    } catch (const ZLVError &e) {
        not_prep_workbook(path, e.message());
    }
    const Cell *marker = cell_at(kept, 0, 0);
    if (!marker || marker->shown() != MARKER)
        not_prep_workbook(path, QStringLiteral("it was not exported for Excel Prep."));

    // The exported columns: id -> (sheet column, name, type).
    struct OriginalColumn
    {
        int sheet_col;
        QString name;
        QString dtype;
    };
    std::map<int, OriginalColumn> columns;
    // Row 0 is certain to exist, since the marker was just found in it. A missing name or type
    // becomes an empty text, and with an empty type typed() passes values on as text.
    for (const auto &[col, cell] : kept[0]) {
        if (col == 0)
            continue;
        if (const auto id = id_of(&cell, u'c'))
            columns[*id] = {col, cell_at(kept, 1, col) ? cell_at(kept, 1, col)->shown() : QString(),
                            cell_at(kept, 2, col) ? cell_at(kept, 2, col)->shown() : QString()};
    }
    std::map<int, int> original_rows; // row id -> sheet row
    for (const auto &[row, cells] : kept) {
        if (row < 3)
            continue;
        if (const auto id = id_of(cell_at(kept, row, 0)))
            original_rows[*id] = row;
    }

    QStringList warnings;
    // Where each exported column and row is in the edited sheet.
    std::map<int, int> column_at; // id -> edited sheet column
    if (edited.count(0)) {
        // Cells come in order of column, so the leftmost of several copies is the first. Reordered
        // columns cause no command: only the id counts, not the place.
        for (const auto &[col, cell] : edited[0]) {
            if (col == 0)
                continue;
            const auto id = id_of(&cell, u'c');
            if (!id || !columns.count(*id))
                continue;
            if (column_at.count(*id))
                warnings << QStringLiteral("The column \"%1\" appears twice; its first copy is used.")
                                .arg(columns[*id].name);
            else
                column_at[*id] = col;
        }
    }
    if (column_at.empty() && !columns.empty())
        not_prep_workbook(path, QStringLiteral("its first row, which names the columns for Excel Prep, is missing."));
    // Columns with a header but no id were added by the user.
    if (edited.count(1)) {
        QSet<int> known;
        for (const auto &[id, col] : column_at)
            known.insert(col);
        for (const auto &[col, cell] : edited[1]) {
            if (col > 0 && !known.contains(col))
                warnings << QStringLiteral("The column \"%1\" was added in Excel; added columns are not imported.")
                                .arg(cell.shown());
        }
    }
    std::map<int, int> row_at; // id -> edited sheet row
    int added_rows = 0;
    for (const auto &[row, cells] : edited) {
        if (row < 2)
            continue;
        const auto id = id_of(cell_at(edited, row, 0));
        // An id travels with its row, so sorting the sheet changes nothing. A copied row brings
        // its id along: the topmost one stands for the original row and the others are counted as
        // added.
        if (id && original_rows.count(*id) && !row_at.count(*id))
            row_at[*id] = row;
        else if (!cells.empty())
            ++added_rows;
    }
    if (added_rows > 0)
        warnings << QStringLiteral("%1 row(s) were added in Excel or lost their row id; added rows are not imported.")
                        .arg(added_rows);

    QStringList commands;
    const auto literal = [](const QVariant &value) { return expr_value_literal(value); };
    // Takes the row of the original sheet, not the row id.
    const auto original_value = [&](int id, int row) {
        return typed(cell_at(kept, row, columns[id].sheet_col), columns[id].dtype);
    };

    // Deleted rows, by the values they had.
    QStringList row_conditions;
    QHash<QString, int> kept_row_keys;
    // The key of a row as it was exported. The kind goes in front of the text to keep a number 5
    // ("15") apart from a text 5 ("25"), and the separator is a control character that xml_safe
    // removes from exported texts.
    const auto row_key = [&](int row) {
        QStringList parts;
        for (const auto &[id, column] : columns) {
            const Cell *cell = cell_at(kept, row, column.sheet_col);
            parts << (cell ? QString::number(int(cell->kind)) + cell->shown() : QStringLiteral("-"));
        }
        return parts.join(QChar(0x1f));
    };
    // Counts the surviving rows first, since a deletion by values also hits those that look the
    // same.
    for (const auto &[id, row] : original_rows) {
        if (row_at.count(id))
            kept_row_keys[row_key(row)] += 1;
    }
    for (const auto &[id, row] : original_rows) {
        if (row_at.count(id))
            continue;
        QStringList parts;
        for (const auto &[col_id, column] : columns)
            parts << expr_column_ref(column.name) + QStringLiteral(" == ") + literal(original_value(col_id, row));
        // Without columns a row has no values to name it by, so no condition can be written.
        if (parts.isEmpty())
            continue;
        row_conditions << (parts.size() == 1 ? parts.first() : QLatin1Char('(') + parts.join(QStringLiteral(" and ")) + QLatin1Char(')'));
        // Ids start at 0, while the message counts rows from 1.
        if (const int same = kept_row_keys.value(row_key(row)))
            warnings << QStringLiteral("The deleted row %1 has the same values as %2 row(s) that were kept; deleting "
                                       "it deletes those as well.")
                            .arg(id + 1)
                            .arg(same);
    }
    // Comes first because its conditions use the values as exported; after the changes below they
    // might no longer match.
    if (!row_conditions.isEmpty())
        commands << QStringLiteral("DELETE ROWS WHERE ") + row_conditions.join(QStringLiteral(" or "));

    // Changed cells, each as a change of its own row: the row is named by the values it holds
    // when the change runs (the changes of earlier columns applied), since the sample's row ids
    // mean nothing to the data the recipe runs on.
    std::map<int, std::map<int, QVariant>> changed_before; // row id -> column id -> new value
    // The value a row holds once the commands for the earlier columns have run. Suppose a row goes
    // from a = 1, b = 5 to a = 2, b = 6: the change of a is limited to a == 1 and b == 5, but the
    // change of b to a == 2 and b == 5, as a is already 2 by then.
    const auto current_value = [&](int id, int row, int col_id) {
        const auto changed = changed_before.find(id);
        if (changed != changed_before.end() && changed->second.count(col_id))
            return changed->second.at(col_id);
        return original_value(col_id, row);
    };
    const auto row_condition = [&](int id, int row) {
        QStringList parts;
        for (const auto &[col_id, column] : columns)
            parts << expr_column_ref(column.name) + QStringLiteral(" == ") + literal(current_value(id, row, col_id));
        return parts.size() == 1 ? parts.first() : QLatin1Char('(') + parts.join(QStringLiteral(" and ")) + QLatin1Char(')');
    };
    // Made of the same literals as row_condition, so rows with equal keys get the same condition.
    const auto current_key = [&](int id, int row) {
        QStringList parts;
        for (const auto &[col_id, column] : columns)
            parts << literal(current_value(id, row, col_id));
        return parts.join(QChar(0x1f));
    };
    for (const auto &[col_id, column] : columns) {
        // A deleted column gets no changes of its own, but it still takes part in the row
        // conditions, because its deletion runs later.
        if (!column_at.count(col_id))
            continue;
        const int edited_col = column_at[col_id];
        struct Change
        {
            QString from_text;
            QString to_text;
            QVariant to;
            QStringList conditions;
            QSet<QString> keys;
            int rows = 0;
        };
        // Rows with the same old and new value share one command, with their conditions joined by
        // "or": three rows going from 1 to 2 give one command with three conditions.
        QList<Change> changes;
        QHash<QString, int> change_of; // old and new value's literals -> index in changes
        QHash<QString, int> rows_of_key; // kept rows by the values they hold now
        QHash<QString, int> edited_rows_of_key;
        std::map<int, QVariant> new_values;
        for (const auto &[id, row] : original_rows) {
            if (!row_at.count(id))
                continue;
            const QString key = current_key(id, row);
            // Counted before the comparison, so that unchanged rows are included; the warning
            // below depends on it.
            rows_of_key[key] += 1;
            const Cell *before = cell_at(kept, row, column.sheet_col);
            const Cell *after = cell_at(edited, row_at[id], edited_col);
            // Stands in for a missing cell, so that filling a blank or emptying a cell is seen as
            // a change.
            const Cell empty;
            if (same_cell(before ? *before : empty, after ? *after : empty))
                continue;
            const QVariant to = typed(after, column.dtype);
            const QString from_text = literal(current_value(id, row, col_id));
            const QString to_text = literal(to);
            const QString pair = from_text + QChar(0x1f) + to_text;
            if (!change_of.contains(pair)) {
                change_of.insert(pair, int(changes.size()));
                changes.append({from_text, to_text, to, {}, {}, 0});
            }
            Change &change = changes[change_of.value(pair)];
            change.conditions << row_condition(id, row);
            change.keys.insert(key);
            change.rows += 1;
            edited_rows_of_key[key] += 1;
            new_values[id] = to;
        }
        for (const Change &change : std::as_const(changes)) {
            // One arg call fills in all four texts at once, so a "%2" inside a value or a column
            // name is not taken for a placeholder.
            commands << QStringLiteral("CHANGE VALUE IN %1 FROM %2 TO %3 WHERE %4")
                            .arg(expr_column_ref(column.name), change.from_text, change.to_text,
                                 change.conditions.join(QStringLiteral(" or ")));
            // Of three rows with the same values where the user edited one, the key counts 3 rows
            // and 1 edited, so the command would also reach 2 others.
            int others = 0;
            for (const QString &key : change.keys)
                others += rows_of_key.value(key) - edited_rows_of_key.value(key);
            if (others > 0)
                warnings << QStringLiteral("In column \"%1\", changing %2 to %3 in %4 row(s) also changes %5 other "
                                           "row(s) that hold the same values in every column.")
                                .arg(column.name, change.from_text, change.to_text, QString::number(change.rows),
                                     QString::number(others));
        }
        // Stored only after the whole column is done: while a column is being compared,
        // current_value must still give its old values.
        for (const auto &[id, value] : new_values)
            changed_before[id][col_id] = value;
    }

    // Deleted and renamed columns.
    QStringList deleted;
    QStringList renames;
    for (const auto &[col_id, column] : columns) {
        // Deletions and renames have to follow the changes, whose conditions name every exported
        // column by its exported name.
        if (!column_at.count(col_id)) {
            deleted << expr_column_ref(column.name);
            continue;
        }
        // A header typed as a number serves as a name too: 2024 becomes "2024".
        const Cell *header = cell_at(edited, 1, column_at[col_id]);
        const QString name = header ? header->shown() : QString();
        if (name.trimmed().isEmpty()) {
            warnings << QStringLiteral("The header of column \"%1\" was emptied; the column keeps its name.")
                            .arg(column.name);
        } else if (name != column.name) {
            renames << QStringLiteral("RENAME COLUMN %1 TO %2").arg(expr_column_ref(column.name), expr_text_literal(name));
        }
    }
    if (!deleted.isEmpty())
        commands << QStringLiteral("DELETE COLUMNS ") + deleted.join(QStringLiteral(", "));
    commands << renames;

    // Without commands the content stays empty, without even the heading line. That line starts
    // with "#", which process_dp_commands skips.
    DetectedChanges detected;
    if (!commands.isEmpty())
        detected.dp_content = QStringLiteral("# Changes made in %1\n").arg(QFileInfo(path).fileName())
                              + commands.join(QLatin1Char('\n')) + QLatin1Char('\n');
    detected.dp_err_warning = warnings.join(QLatin1Char('\n'));
    return detected;
}

// --- change content to steps ---------------------------------------------------------------------

namespace {

// Reads one command line, element by element.
class LineReader
{
public:
    // Keeps a reference, not a copy: the line must outlive the reader, and a temporary string must
    // not be passed.
    explicit LineReader(const QString &line) : _s(line) {}

    void skip_spaces()
    {
        while (_i < _s.size() && _s[_i].isSpace())
            ++_i;
    }
    bool at_end()
    {
        skip_spaces();
        return _i >= _s.size();
    }
    // The next word, upper-cased; empty when none.
    QString word()
    {
        skip_spaces();
        const qsizetype start = _i;
        while (_i < _s.size() && _s[_i].isLetter())
            ++_i;
        return _s.mid(start, _i - start).toUpper();
    }
    // On a mismatch the position goes back, so the caller can try another word at the same place,
    // as with COLUMNS and ROWS after DELETE.
    bool expect(const QString &w)
    {
        const qsizetype at = _i;
        if (word() == w)
            return true;
        _i = at;
        return false;
    }
    bool comma()
    {
        skip_spaces();
        if (_i < _s.size() && _s[_i] == u',') {
            ++_i;
            return true;
        }
        return false;
    }
    // Does not move the position, so at_end() is still false after it. Callers use it as the last
    // read of a line.
    QString rest()
    {
        skip_spaces();
        return _s.mid(_i).trimmed();
    }
    // col[name], with the escapes of expr_column_ref inside.
    std::optional<QString> column()
    {
        skip_spaces();
        if (!_s.mid(_i, 4).startsWith(QLatin1String("col[")))
            return std::nullopt;
        // Works on a position of its own and stores it only after the closing bracket, so a
        // reference that does not end leaves the reader where it was.
        qsizetype i = _i + 4;
        QString name;
        while (i < _s.size() && _s[i] != u']') {
            // A result above 0 is the number of characters the escape took; the character it
            // stands for is already in name. This lets a name hold a "]" without ending the
            // reference.
            if (const qsizetype taken = expr_read_escape(_s, i, u"]", name)) {
                i += taken;
                continue;
            }
            name.append(_s[i]);
            ++i;
        }
        if (i >= _s.size())
            return std::nullopt;
        _i = i + 1;
        return name;
    }
    // A value: a quoted text, a number, True, False or BLANK. Invalid QVariant with ok for BLANK.
    std::optional<QVariant> value()
    {
        skip_spaces();
        if (_i >= _s.size())
            return std::nullopt;
        const QChar quote = _s[_i];
        if (quote == u'\'' || quote == u'"') {
            QString text;
            qsizetype i = _i + 1;
            while (i < _s.size() && _s[i] != quote) {
                if (const qsizetype taken = expr_read_escape(_s, i, u"'\"", text)) {
                    i += taken;
                    continue;
                }
                text.append(_s[i]);
                ++i;
            }
            if (i >= _s.size())
                return std::nullopt;
            _i = i + 1;
            return QVariant(text);
        }
        const qsizetype start = _i;
        // An unquoted value ends at a space or comma, so a text containing either has to be
        // quoted.
        while (_i < _s.size() && !_s[_i].isSpace() && _s[_i] != u',')
            ++_i;
        const QString token = _s.mid(start, _i - start);
        // Two levels of "nothing" are told apart: an optional holding an invalid QVariant is a
        // blank that was read, while an empty optional means no value was found.
        if (token == QLatin1String("BLANK"))
            return QVariant();
        if (token.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
            return QVariant(true);
        if (token.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
            return QVariant(false);
        bool ok = false;
        const qlonglong integer = token.toLongLong(&ok);
        if (ok)
            return QVariant(integer);
        const double number = token.toDouble(&ok);
        if (ok && std::isfinite(number))
            return QVariant(number);
        _i = start;
        return std::nullopt;
    }

private:
    const QString &_s;
    qsizetype _i = 0;
};

} // namespace

// Turns each command line into a step, in the order of the lines. A line that does not parse adds
// an error with its number and is left out, while the others still become steps, so callers must
// look at errors as well as at step_list.
DPCommands process_dp_commands(const QString &dp_content)
{
    DPCommands out;
    QStringList errors;
    // Renames that follow one another are gathered here and become a single step. Blank lines and
    // comments between them do not break up the group.
    QVariantMap pending_renames;
    const auto flush_renames = [&] {
        if (pending_renames.isEmpty())
            return;
        out.step_list << make_step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, pending_renames}});
        pending_renames.clear();
    };
    // Replaces in a copy, as the content is const. Each command has to fit on one line.
    const QStringList lines = QString(dp_content).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(QLatin1Char('\n'));
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString line = lines.at(n).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        LineReader in(line);
        const auto fail = [&](const QString &why) {
            errors << QStringLiteral("Line %1: %2: %3").arg(n + 1).arg(why, line);
        };
        const QString verb = in.word();
        if (verb == QLatin1String("RENAME")) {
            std::optional<QString> from;
            std::optional<QVariant> to;
            // BLANK reads as a value but not as a valid one, so isValid() refuses it as a name. A
            // number is accepted and turned into text below.
            if (!in.expect(QStringLiteral("COLUMN")) || !(from = in.column()) || !in.expect(QStringLiteral("TO"))
                || !(to = in.value()) || !to->isValid() || !in.at_end()) {
                fail(QStringLiteral("expected RENAME COLUMN col[name] TO 'new name'"));
                continue;
            }
            // A second rename of the same column goes into a step of its own.
            if (pending_renames.contains(*from))
                flush_renames();
            pending_renames.insert(*from, to->toString());
            continue;
        }
        // Any other command first puts out the renames gathered so far, as it may use the new
        // names; otherwise their step would come after this one.
        flush_renames();
        if (verb == QLatin1String("DELETE") && in.expect(QStringLiteral("COLUMNS"))) {
            QStringList names;
            bool ok = true;
            // At least one column is required, and a comma must be followed by another, so
            // "col[a]," is an error.
            do {
                const std::optional<QString> name = in.column();
                if (!name) {
                    ok = false;
                    break;
                }
                names << *name;
            } while (in.comma());
            if (!ok || !in.at_end()) {
                fail(QStringLiteral("expected DELETE COLUMNS col[a], col[b]"));
                continue;
            }
            out.step_list << make_step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, names}});
        } else if (verb == QLatin1String("DELETE") && in.expect(QStringLiteral("ROWS"))) {
            const QString condition = in.expect(QStringLiteral("WHERE")) ? in.rest() : QString();
            if (condition.isEmpty()) {
                fail(QStringLiteral("expected DELETE ROWS WHERE <filter>"));
                continue;
            }
            // The deletion becomes a filter for the rows to keep. The brackets make "not" cover
            // the whole condition: without them, "a or b" would become "not a or b".
            out.step_list << make_step(StepType::RUN_FILTER,
                                       {{StepParam::FILTER_EXPRESSION, QStringLiteral("not (%1)").arg(condition)}});
        } else if (verb == QLatin1String("CHANGE")) {
            std::optional<QString> column;
            std::optional<QVariant> from;
            std::optional<QVariant> to;
            QString rows;
            // The checks run from left to right and stop at the first failure, so each part is
            // read only when the one before it was there. BLANK is allowed as old and as new
            // value. A WHERE with nothing after it is refused.
            if (!in.expect(QStringLiteral("VALUE")) || !in.expect(QStringLiteral("IN")) || !(column = in.column())
                || !in.expect(QStringLiteral("FROM")) || !(from = in.value()) || !in.expect(QStringLiteral("TO"))
                || !(to = in.value())
                || !(in.at_end() || (in.expect(QStringLiteral("WHERE")) && !(rows = in.rest()).isEmpty()))) {
                fail(QStringLiteral("expected CHANGE VALUE IN col[name] FROM <value> TO <value> [WHERE <filter>]"));
                continue;
            }
            StepParams params{{StepParam::COLUMN_NAME, *column},
                              {StepParam::OLD_VALUE, *from},
                              {StepParam::NEW_VALUE, *to}};
            // Set only when a condition was given, so a step without this parameter is not limited
            // to certain rows.
            if (!rows.isEmpty())
                params.insert(StepParam::FILTER_EXPRESSION, rows);
            out.step_list << make_step(StepType::UPDATE_VALUES, params);
        } else {
            fail(QStringLiteral("unknown command"));
        }
    }
    // Renames at the end of the content have no command after them that would put them out.
    flush_renames();
    out.errors = errors.join(QLatin1Char('\n'));
    return out;
}

} // namespace xlprep
