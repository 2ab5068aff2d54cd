// The Excel workbook (.xlsx) reader of local files: its styles and serial numbers for dates,
// the rows a sheet holds, and a sheet read into a frame.

#include "local_file.h"
#include "local_file_p.h"
#include "xlsx_read.h"

#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "zelvorantcore/engine/frame/sampling.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

using namespace zlv_local_file;

namespace {

// ---------------------------------------------------------------------------------------------
// Excel workbooks

// Serial numbers Excel shows as dates: from its day 0 to the end of 9999-12-31.
constexpr double XL_MAX_SERIAL = 2958466.0;

// One stored cell of a sheet column. Dates hold microseconds, texts an index into the text pool.
struct XlCell
{
    enum Kind : quint8 { Empty, Number, Text, Bool, Date };
    Kind kind = Empty;
    qint32 row = 0; // 0 is the header row
    union {
        double number = 0;
        qint64 micros;
        qint64 text;
    };
};

struct XlStyles
{
    std::vector<bool> xf_is_date;
};

bool is_date_format(int id, const QString &code)
{
    if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
        return true;
    if (code.isEmpty())
        return false;
    // Date formats use d, m, y, h or s outside quoted text, escapes and [colour] brackets.
    QString plain;
    bool quoted = false;
    int bracket = 0;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code.at(i);
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == QLatin1Char('\\') || c == QLatin1Char('_') || c == QLatin1Char('*')) {
            ++i;
        } else if (c == QLatin1Char('[')) {
            ++bracket;
        } else if (c == QLatin1Char(']')) {
            --bracket;
        } else if (bracket == 0) {
            plain += c.toLower();
        }
    }
    if (plain.contains(QLatin1String("general")))
        return false;
    for (QChar c : plain) {
        if (c == QLatin1Char('d') || c == QLatin1Char('m') || c == QLatin1Char('y') || c == QLatin1Char('h')
            || c == QLatin1Char('s'))
            return true;
    }
    return false;
}

XlStyles read_styles(ZipReader &zip)
{
    XlStyles styles;
    if (!zip.has(QStringLiteral("xl/styles.xml")))
        return styles;
    QHash<int, QString> custom;
    QXmlStreamReader xml(zip.read(QStringLiteral("xl/styles.xml")));
    bool in_xfs = false;
    while (xlsx::next_token(xml)) {
        if (xml.isStartElement()) {
            if (xml.name() == QLatin1String("numFmt")) {
                custom.insert(xml.attributes().value(QLatin1String("numFmtId")).toInt(),
                              xml.attributes().value(QLatin1String("formatCode")).toString());
            } else if (xml.name() == QLatin1String("cellXfs")) {
                in_xfs = true;
            } else if (in_xfs && xml.name() == QLatin1String("xf")) {
                const int id = xml.attributes().value(QLatin1String("numFmtId")).toInt();
                styles.xf_is_date.push_back(is_date_format(id, custom.value(id)));
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("cellXfs")) {
            in_xfs = false;
        }
    }
    return styles;
}

bool workbook_uses_1904(ZipReader &zip)
{
    if (!zip.has(QStringLiteral("xl/workbook.xml")))
        return false;
    QXmlStreamReader xml(zip.read(QStringLiteral("xl/workbook.xml")));
    while (xlsx::next_token(xml)) {
        if (xml.isStartElement() && xml.name() == QLatin1String("workbookPr")) {
            const auto v = xml.attributes().value(QLatin1String("date1904"));
            return v == QLatin1String("1") || v == QLatin1String("true");
        }
    }
    return false;
}

// A serial number from 0 to XL_MAX_SERIAL as microseconds since 1970.
qint64 excel_serial_to_micros(double serial, bool date1904)
{
    // Day 0 is 1899-12-30 in the 1900 system, which absorbs its phantom 29 February 1900 for
    // later dates; serials before it count from one day later. The 1904 system starts
    // 1904-01-01.
    if (!date1904 && serial < 60)
        serial += 1;
    const double epoch_days = date1904 ? -24107.0 : -25569.0;
    return qint64(std::llround((serial + epoch_days) * 86400.0 * 1e6 / 1000.0)) * 1000;
}

// An ISO date, date and time, or time of day (a cell of type "d"); none when it is none of them.
std::optional<qint64> iso_cell_to_micros(const QString &value)
{
    const QDateTime dt = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (dt.isValid())
        return datetime_to_micros(dt);
    const QDate day = QDate::fromString(value, Qt::ISODate);
    if (day.isValid())
        return datetime_to_micros(QDateTime(day, QTime(0, 0), QTimeZone::utc()));
    // A time alone is a time on Excel's day 0, as a serial number below 1 is.
    const QTime time = QTime::fromString(value, Qt::ISODateWithMs);
    if (time.isValid())
        return excel_serial_to_micros(0, false) + qint64(time.msecsSinceStartOfDay()) * 1000;
    return std::nullopt;
}

QString number_text(double v)
{
    if (std::floor(v) == v && std::fabs(v) < 1e15)
        return QString::number(qint64(v));
    return float_repr(v);
}

QString thousands(qint64 n)
{
    return QLocale(QLocale::English).toString(n);
}

} // namespace

// Rows of data of the first worksheet: the last row holding a value, less the header row.
// Unless `count`, the sheet's own note of its used range stands in for a pass over its rows.
qint64 zlv_local_file::xlsx_data_rows(const QString &path, bool count, bool *exact)
{
    *exact = false;
    ZipReader zip;
    if (!zip.open(path))
        return -1;
    const QString sheet_path = xlsx::first_sheet_entry(zip);
    if (sheet_path.isEmpty())
        return -1;
    if (!count) {
        // The range note comes before the cells, e.g. <dimension ref="A1:C12001"/>; a sheet
        // that notes only one cell (as streaming writers do) is counted instead.
        const std::unique_ptr<QIODevice> sheet = zip.open_entry(sheet_path);
        const QByteArray start = sheet->read(4096);
        static const QRegularExpression dimension(QStringLiteral("<(?:\\w+:)?dimension\\s+ref=\"[^\":]+:([^\"]+)\""));
        const auto m = dimension.match(QString::fromUtf8(start));
        if (const auto last_cell = m.hasMatch() ? xlsx::parse_cell_ref(m.capturedView(1)) : std::nullopt)
            return last_cell->row; // less the header row
    }
    const std::unique_ptr<QIODevice> sheet = zip.open_entry(sheet_path);
    QXmlStreamReader xml(sheet.get());
    qint64 row_index = -1;
    qint64 last = 0;
    bool in_cell = false;
    // A damaged part ends the count: the reader may report more data to come that never does.
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            if (xml.isEndElement() && xml.name() == QLatin1String("c"))
                in_cell = false;
            continue;
        }
        if (xml.name() == QLatin1String("row")) {
            const auto r = xml.attributes().value(QLatin1String("r"));
            row_index = r.isEmpty() ? row_index + 1 : r.toLongLong() - 1;
        } else if (xml.name() == QLatin1String("c")) {
            in_cell = true;
        } else if (in_cell && (xml.name() == QLatin1String("v") || xml.name() == QLatin1String("is"))) {
            last = std::max(last, row_index);
        }
    }
    if (xml.hasError())
        return -1;
    *exact = true;
    return last;
}

DataFrame::Ptr read_xlsx_file(const QString &path, const LocalReadOptions &options)
{
    check_file_and_peek(path, 4);
    const QString name = file_label(path);
    ZipReader zip;
    if (!zip.open(path))
        fail(QStringLiteral("The file \"%1\" is not an Excel workbook (.xlsx), or it is damaged.").arg(name));
    QString sheet_path;
    try {
        sheet_path = options.sheet_name.isEmpty() ? xlsx::first_sheet_entry(zip)
                                                  : xlsx::sheet_entry(xlsx::read_sheets(zip), options.sheet_name);
    } catch (const ZLVError &e) {
        fail(QStringLiteral("The file \"%1\" is not an Excel workbook (.xlsx), or it is damaged.").arg(name), e.message());
    }
    if (!options.sheet_name.isEmpty() && (sheet_path.isEmpty() || !zip.has(sheet_path)))
        fail(QStringLiteral("The workbook \"%1\" has no sheet named \"%2\".").arg(name, options.sheet_name));
    if (sheet_path.isEmpty())
        fail(QStringLiteral("The file \"%1\" is not an Excel workbook (.xlsx): it holds no worksheet.").arg(name));

    const QString sheet_label = options.sheet_name.isEmpty()
                                    ? QStringLiteral("The first worksheet of \"%1\"").arg(name)
                                    : QStringLiteral("The sheet \"%1\" of \"%2\"").arg(options.sheet_name, name);
    const QString key = technique_key(options);
    const qint64 top_limit = key == QLatin1String("TOP") ? *options.rows : -1;
    const auto outside = [&](const QString &what, const QString &limit) {
        fail(QStringLiteral("%1 is damaged: it names %2, outside Excel's %3.").arg(sheet_label, what, limit));
    };

    std::vector<QString> pool;
    // The cells of each sheet column in the order read: memory follows the cells the file
    // holds, never the references it makes.
    std::vector<std::vector<XlCell>> columns;
    qint64 cell_count = 0;
    qint64 data_rows = 0;
    bool date1904 = false;
    try {
        date1904 = workbook_uses_1904(zip);
        // The shared texts start the text pool: a cell's shared index is its pool index.
        pool = xlsx::read_shared_strings(zip, options.cancel);
        const qint64 shared_count = qint64(pool.size());
        const XlStyles styles = read_styles(zip);

        // The sheet is parsed as it is unpacked: a large sheet never sits in memory as XML.
        const std::unique_ptr<QIODevice> sheet = zip.open_entry(sheet_path);
        QXmlStreamReader xml(sheet.get());
        qint64 row_index = -1; // 0 is the header row
        int prev_col = -1;
        bool stopped = false;
        while (xlsx::next_token(xml)) {
            zlv_detail::check_cancel(options.cancel);
            if (!xml.isStartElement())
                continue;
            if (xml.name() == QLatin1String("row")) {
                const auto r = xml.attributes().value(QLatin1String("r"));
                if (r.isEmpty()) {
                    ++row_index;
                    if (row_index >= xlsx::MAX_ROWS)
                        outside(QStringLiteral("a row %1").arg(row_index + 1), QStringLiteral("1,048,576 rows"));
                } else {
                    bool ok = false;
                    const qint64 n = r.toLongLong(&ok);
                    if (!ok || n < 1 || n > xlsx::MAX_ROWS)
                        outside(QStringLiteral("a row \"%1\"").arg(r.left(40)), QStringLiteral("1,048,576 rows"));
                    row_index = n - 1;
                }
                prev_col = -1;
                if (top_limit >= 0 && row_index > top_limit) {
                    stopped = true;
                    break;
                }
                continue;
            }
            if (xml.name() != QLatin1String("c"))
                continue;
            const auto attrs = xml.attributes();
            const auto ref = attrs.value(QLatin1String("r"));
            // A cell without a reference follows the one before it.
            // Its row is the row element's; a reference must still be one of Excel's cells.
            const std::optional<xlsx::CellRef> parsed = ref.isEmpty() ? std::nullopt : xlsx::parse_cell_ref(ref);
            if (!ref.isEmpty() && !parsed)
                outside(QStringLiteral("a cell \"%1\"").arg(ref.left(40)), QStringLiteral("16,384 columns and 1,048,576 rows"));
            const int col = parsed ? parsed->col : prev_col + 1;
            if (col >= xlsx::MAX_COLS)
                outside(QStringLiteral("a cell after column XFD in row %1").arg(row_index + 1), QStringLiteral("16,384 columns"));
            prev_col = col;
            const QString type = attrs.value(QLatin1String("t")).toString();
            const int style = attrs.value(QLatin1String("s")).toInt();
            QString value;
            bool has_value = false;
            bool formula = false;
            while (xlsx::next_token(xml)) {
                if (xml.isStartElement() && xml.name() == QLatin1String("v")) {
                    value = xml.readElementText();
                    has_value = true;
                } else if (xml.isStartElement() && xml.name() == QLatin1String("is")) {
                    value = xlsx::read_rich_text(xml, u"is");
                    has_value = true;
                } else if (xml.isStartElement() && xml.name() == QLatin1String("f")) {
                    formula = true;
                } else if (xml.isEndElement() && xml.name() == QLatin1String("c")) {
                    break;
                }
            }
            if (!has_value || row_index < 0)
                continue;
            const bool text_type = type == QLatin1String("str") || type == QLatin1String("inlineStr");
            // A formula that was never calculated (as libraries write them) has an empty value.
            if (value.isEmpty() && (formula || !text_type))
                continue;
            XlCell cell;
            cell.row = qint32(row_index);
            if (type == QLatin1String("s")) {
                bool ok = false;
                const int idx = value.toInt(&ok);
                if (!ok || idx < 0 || idx >= shared_count)
                    throw ZLVError(QStringLiteral("a cell refers to a missing text"));
                cell.kind = XlCell::Text;
                cell.text = idx;
            } else if (text_type) {
                cell.kind = XlCell::Text;
                cell.text = qint64(pool.size());
                pool.push_back(value);
            } else if (type == QLatin1String("b")) {
                cell.kind = XlCell::Bool;
                cell.number = value.trimmed() == QLatin1String("1") ? 1 : 0;
            } else if (type == QLatin1String("e")) {
                continue; // #N/A, #DIV/0! and friends are missing values
            } else if (type == QLatin1String("d")) {
                if (const auto micros = iso_cell_to_micros(value.trimmed())) {
                    cell.kind = XlCell::Date;
                    cell.micros = *micros;
                } else {
                    cell.kind = XlCell::Text;
                    cell.text = qint64(pool.size());
                    pool.push_back(value);
                }
            } else {
                bool ok = false;
                const double v = value.toDouble(&ok);
                if (!ok)
                    throw ZLVError(QStringLiteral("a number cell holds \"%1\"").arg(value.left(40)));
                const bool is_date = style >= 0 && size_t(style) < styles.xf_is_date.size()
                                     && styles.xf_is_date[size_t(style)];
                if (is_date && v >= 0 && v < XL_MAX_SERIAL) {
                    cell.kind = XlCell::Date;
                    cell.micros = excel_serial_to_micros(v, date1904);
                } else {
                    cell.kind = XlCell::Number;
                    cell.number = v;
                }
            }
            if (size_t(col) >= columns.size())
                columns.resize(size_t(col) + 1);
            columns[size_t(col)].push_back(cell);
            ++cell_count;
            data_rows = std::max(data_rows, row_index);
        }
        // Damage in the compressed data shows as a read failure or, at the end, a checksum error.
        zip.close_entry(*sheet, sheet_path);
        if (xml.hasError() && !stopped)
            throw ZLVError(xml.errorString());
    } catch (const UserError &) {
        throw;
    } catch (const ZLVError &e) {
        if (is_cancel_error(e.message()))
            throw;
        fail(QStringLiteral("The file \"%1\" is not an Excel workbook (.xlsx), or it is damaged.").arg(name),
             e.message());
    }
    if (columns.empty())
        fail(QStringLiteral("%1 is empty.").arg(sheet_label));
    if (data_rows == 0)
        fail(QStringLiteral("%1 holds column names but no rows of data.").arg(sheet_label));
    if (top_limit >= 0)
        data_rows = std::min(data_rows, top_limit);

    // Rows in order; of two cells in one place the later counts.
    for (auto &column : columns) {
        const auto by_row = [](const XlCell &a, const XlCell &b) { return a.row < b.row; };
        if (!std::is_sorted(column.begin(), column.end(), by_row))
            std::stable_sort(column.begin(), column.end(), by_row);
    }
    const auto at_row = [](const std::vector<XlCell> &column, size_t &pos, qint64 row) {
        while (pos < column.size() && column[pos].row < row)
            ++pos;
        XlCell found;
        while (pos < column.size() && column[pos].row == row)
            found = column[pos++];
        return found;
    };

    DataFrameBuilder builder;
    QStringList raw_names;
    std::vector<DType> types;
    std::vector<int> builder_cols;
    std::vector<size_t> source_cols;
    for (size_t c = 0; c < columns.size(); ++c) {
        const auto &column = columns[c];
        size_t pos = 0;
        const XlCell head = at_row(column, pos, 0);
        bool any_data = false;
        XlCell::Kind kind = XlCell::Empty;
        bool mixed = false;
        bool integral = true;
        for (; pos < column.size() && column[pos].row <= data_rows; ++pos) {
            const XlCell &cell = column[pos];
            any_data = true;
            if (kind == XlCell::Empty)
                kind = cell.kind;
            else if (kind != cell.kind)
                mixed = true;
            if (cell.kind == XlCell::Number
                && (std::floor(cell.number) != cell.number || std::fabs(cell.number) > 9.0e15))
                integral = false;
        }
        QString col_name;
        if (head.kind == XlCell::Text)
            col_name = pool[size_t(head.text)];
        else if (head.kind == XlCell::Number)
            col_name = number_text(head.number);
        else if (head.kind == XlCell::Bool)
            col_name = head.number ? QStringLiteral("True") : QStringLiteral("False");
        else if (head.kind == XlCell::Date)
            col_name = datetime_text(head.micros);
        if (col_name.isEmpty() && !any_data)
            continue; // an empty column beside the table
        DType type = DType::Object;
        if (!mixed) {
            if (kind == XlCell::Number)
                type = integral ? DType::Int64 : DType::Float64;
            else if (kind == XlCell::Bool)
                type = DType::Bool;
            else if (kind == XlCell::Date)
                type = DType::DateTime;
        }
        raw_names << col_name;
        types.push_back(type);
        source_cols.push_back(c);
    }
    const QStringList names = unique_column_names(raw_names);
    for (qsizetype i = 0; i < names.size(); ++i)
        builder_cols.push_back(builder.add_column(names.at(i), types[size_t(i)]));
    // Empty rows and columns inside the table cost memory the file does not: a table far larger
    // than its cells is refused rather than built.
    const qint64 table_cells = data_rows * qint64(source_cols.size());
    if (table_cells > std::max<qint64>(qint64(1) << 24, 64 * cell_count))
        fail(QStringLiteral("The first worksheet of \"%1\" spans %2 rows and %3 columns but holds only %4 values: "
                            "it is too sparse to open as a table.")
                 .arg(name, thousands(data_rows), thousands(qint64(source_cols.size())), thousands(cell_count)));
    builder.reserve(qsizetype(data_rows));
    for (size_t i = 0; i < source_cols.size(); ++i) {
        zlv_detail::check_cancel(options.cancel);
        const auto &column = columns[source_cols[i]];
        const int bc = builder_cols[i];
        const DType type = builder.impl().columns[size_t(bc)]->dtype;
        size_t pos = 0;
        for (qint64 r = 1; r <= data_rows; ++r) {
            const XlCell cell = at_row(column, pos, r);
            switch (cell.kind) {
            case XlCell::Empty:
                builder.append_null(bc);
                break;
            case XlCell::Number:
                if (type == DType::Int64)
                    builder.append_int(bc, qint64(cell.number));
                else if (type == DType::Float64)
                    builder.append_double(bc, cell.number);
                else
                    builder.append_string(bc, number_text(cell.number));
                break;
            case XlCell::Text:
                builder.append_string(bc, pool[size_t(cell.text)]);
                break;
            case XlCell::Bool:
                if (type == DType::Bool)
                    builder.append_bool(bc, cell.number != 0);
                else
                    builder.append_string(bc, cell.number != 0 ? QStringLiteral("True") : QStringLiteral("False"));
                break;
            case XlCell::Date:
                if (type == DType::DateTime)
                    builder.append_datetime(bc, cell.micros);
                else
                    builder.append_string(bc, datetime_text(cell.micros));
                break;
            }
        }
    }
    DataFrame::Ptr df = builder.build();
    if (key == QLatin1String("TOP"))
        return df;
    return apply_sampling(df, key, options.rows);
}
