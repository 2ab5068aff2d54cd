// Local files read into frames: the kind of a file chooses its reader; text is checked and made
// UTF-8 first; CSV, JSON and Parquet go through this engine's readers or DuckDB's, typed strictly,
// and the rows are sampled as asked. Workbooks are read in local_file_xlsx.cpp.

#include "local_file.h"
#include "local_file_p.h"
#include "csv_fast.h"
#include "jsonl_fast.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "duck.h"
#include "parquet_read.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/engine/frame/sampling.h"
#include "xlsx_read.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace zlv_local_file {

QString file_label(const QString &path)
{
    return QFileInfo(path).fileName();
}

[[noreturn]] void fail(const QString &msg, const QString &details)
{
    UserError e(details.isEmpty() ? msg : msg + QStringLiteral("\n\n") + details);
    throw e;
}

// The checks every reader makes first: the file exists, is readable and not empty.
QByteArray check_file_and_peek(const QString &path, qint64 peek_bytes)
{
    const QFileInfo info(path);
    if (!info.exists())
        fail(QStringLiteral("The file \"%1\" does not exist.").arg(path));
    if (info.isDir())
        fail(QStringLiteral("\"%1\" is a folder, not a file.").arg(path));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        fail(QStringLiteral("The file \"%1\" cannot be opened: %2").arg(file_label(path), f.errorString()));
    if (info.size() == 0)
        fail(QStringLiteral("The file \"%1\" is empty.").arg(file_label(path)));
    return f.read(peek_bytes);
}

} // namespace zlv_local_file

using namespace zlv_local_file;

namespace {

// ---------------------------------------------------------------------------------------------
// Text as the readers take it: UTF-8, one kind of line end, no separator hint line. Other text
// is read through a UTF-8 copy.

enum class TextEncoding { Utf8, Utf16LE, Utf16BE, Windows1252 };

struct TextFixes
{
    TextEncoding encoding = TextEncoding::Utf8;
    // The separator a spreadsheet program's "sep=;" first line names; that line is dropped.
    QString hint_delim;
    // Lines end in both "\r\n" and "\n": each "\r\n" outside quoted values becomes "\n"; quoted
    // values keep their own.
    bool mixed_line_ends = false;
    bool any() const { return encoding != TextEncoding::Utf8 || !hint_delim.isEmpty() || mixed_line_ends; }
};

// Windows-1252's characters for bytes 0x80 to 0x9F; the five it leaves free keep their code.
const char16_t CP1252_HIGH[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                  0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                  0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QByteArray windows1252_to_utf8(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char b : bytes) {
        const uchar u = uchar(b);
        text += QChar(u >= 0x80 && u < 0xA0 ? CP1252_HIGH[u - 0x80] : char16_t(u));
    }
    return text.toUtf8();
}

// Whether the bytes are UTF-8, a character cut at the end of a piece not counting against them.
bool is_utf8(QByteArray bytes, bool cut_allowed)
{
    if (cut_allowed) {
        int cut = 0;
        while (cut < 3 && cut < bytes.size() && (uchar(bytes.at(bytes.size() - 1 - cut)) & 0xC0) == 0x80)
            ++cut;
        if (cut < bytes.size() && uchar(bytes.at(bytes.size() - 1 - cut)) >= 0xC0)
            bytes.chop(cut + 1);
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)QString(decoder(bytes));
    return !decoder.hasError();
}

// Counts the line ends outside quoted values, "\r\n" and a lone "\n" apart.
struct LineEndCount
{
    qint64 crlf = 0;
    qint64 lf = 0;
    bool quoted = false;
    bool after_cr = false;
    void add(const char *p, qsizetype n)
    {
        for (qsizetype i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == '"')
                quoted = !quoted;
            else if (c == '\n' && !quoted)
                ++(after_cr ? crlf : lf);
            after_cr = c == '\r';
        }
    }
    bool mixed() const { return crlf > 0 && lf > 0; }
};

// The separator a "sep=X" first line names, or empty.
QString separator_hint(const QByteArray &utf8_head)
{
    static const QRegularExpression hint(QStringLiteral("^\"?sep=(.)\"?\\r?$"));
    qsizetype end = utf8_head.indexOf('\n');
    const QString line = QString::fromUtf8(end < 0 ? utf8_head : utf8_head.left(end));
    const auto m = hint.match(line);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Finds what a text file needs; throws UserError for a file that holds binary data.
// `whole_file` when `head` is all of it; `csv` for the checks of delimited text.
TextFixes detect_text(const QString &path, const QByteArray &head, bool whole_file, bool csv)
{
    TextFixes fixes;
    QByteArray utf8;
    if (head.startsWith("\xFF\xFE") || head.startsWith("\xFE\xFF")) {
        fixes.encoding = head.startsWith("\xFF\xFE") ? TextEncoding::Utf16LE : TextEncoding::Utf16BE;
        QStringDecoder decoder(fixes.encoding == TextEncoding::Utf16LE ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        utf8 = QString(decoder(head.mid(2))).toUtf8();
    } else {
        if (head.contains('\0'))
            fail(QStringLiteral("The file \"%1\" does not look like text: it holds binary data. "
                                "Please check that it is a %2 file.")
                     .arg(file_label(path), QFileInfo(path).suffix().toUpper()));
        utf8 = head.startsWith("\xEF\xBB\xBF") ? head.mid(3) : head;
        if (!is_utf8(utf8, !whole_file)) {
            fixes.encoding = TextEncoding::Windows1252;
            utf8 = windows1252_to_utf8(utf8);
        }
    }
    if (csv) {
        fixes.hint_delim = separator_hint(utf8);
        LineEndCount ends;
        ends.add(utf8.constData(), utf8.size());
        fixes.mixed_line_ends = ends.mixed();
    }
    return fixes;
}

// What a whole file needs that its start did not show: an invalid UTF-8 byte far down, or a
// second kind of line end.
TextFixes detect_text_whole(const QString &path, TextFixes fixes, bool csv)
{
    if (fixes.encoding != TextEncoding::Utf8)
        return fixes;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return fixes;
    QStringDecoder decoder(QStringDecoder::Utf8);
    LineEndCount ends;
    bool utf8 = true;
    while (!f.atEnd()) {
        const QByteArray block = f.read(4 << 20);
        if (block.isEmpty())
            break;
        if (utf8) {
            (void)QString(decoder(block));
            utf8 = !decoder.hasError();
        }
        if (csv)
            ends.add(block.constData(), block.size());
    }
    if (!utf8)
        fixes.encoding = TextEncoding::Windows1252;
    if (csv && ends.mixed())
        fixes.mixed_line_ends = true;
    return fixes;
}

// A UTF-8 copy of a text file, removed with this object.
class TextCopy
{
public:
    TextCopy() = default;
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    ~TextCopy()
    {
        if (!_path.isEmpty())
            QFile::remove(_path);
    }

    // Writes the copy; throws UserError when it cannot be written.
    void write(const QString &path, const TextFixes &fixes, const std::atomic_bool *cancel)
    {
        if (!_path.isEmpty())
            QFile::remove(_path);
        // The same extension: readers choose their options by it.
        _path = engine_scratch_path(QLatin1Char('.') + QFileInfo(path).suffix());
        QFile in(path);
        QFile out(_path);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            fail(QStringLiteral("The file \"%1\" cannot be read: a copy in UTF-8 could not be written (%2).")
                     .arg(file_label(path), out.errorString()));
        std::optional<QStringDecoder> utf16;
        if (fixes.encoding == TextEncoding::Utf16LE || fixes.encoding == TextEncoding::Utf16BE) {
            utf16.emplace(fixes.encoding == TextEncoding::Utf16LE ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
            in.read(2);
        } else {
            if (in.peek(3) == "\xEF\xBB\xBF")
                in.read(3);
        }
        bool skipping_hint = !fixes.hint_delim.isEmpty();
        bool quoted = false;
        bool pending_cr = false;
        while (!in.atEnd()) {
            zlv_detail::check_cancel(cancel);
            const QByteArray block = in.read(4 << 20);
            QByteArray text = utf16 ? QString((*utf16)(block)).toUtf8()
                              : fixes.encoding == TextEncoding::Windows1252 ? windows1252_to_utf8(block)
                                                                             : block;
            qsizetype from = 0;
            if (skipping_hint) {
                const qsizetype nl = text.indexOf('\n');
                if (nl < 0)
                    continue;
                from = nl + 1;
                skipping_hint = false;
            }
            if (!fixes.mixed_line_ends) {
                out.write(text.constData() + from, text.size() - from);
                continue;
            }
            QByteArray fixed;
            fixed.reserve(text.size() - from + 1);
            for (qsizetype i = from; i < text.size(); ++i) {
                const char c = text.at(i);
                if (pending_cr) {
                    pending_cr = false;
                    if (c != '\n' || quoted)
                        fixed += '\r';
                }
                if (c == '"')
                    quoted = !quoted;
                if (c == '\r' && !quoted) {
                    pending_cr = true;
                    continue;
                }
                fixed += c;
            }
            out.write(fixed);
        }
        if (pending_cr)
            out.write("\r");
        if (out.error() != QFileDevice::NoError || !out.flush())
            fail(QStringLiteral("The file \"%1\" cannot be read: a copy in UTF-8 could not be written (%2).")
                     .arg(file_label(path), out.errorString()));
    }

    const QString &path() const { return _path; }

private:
    QString _path;
};

// The note a read leaves for the status bar: the encoding was a guess. (UTF-16 is certain by
// its byte order mark.)
void note_encoding(QStringList *notes, const QString &path, TextEncoding encoding)
{
    if (notes && encoding == TextEncoding::Windows1252)
        notes->append(QStringLiteral("\"%1\" is not UTF-8 text; it was read as Windows-1252 (Western European).")
                          .arg(file_label(path)));
}

} // namespace

QString zlv_local_file::technique_key(const LocalReadOptions &options)
{
    const QString key = options.sampling_technique.trimmed().toUpper();
    if (!options.rows || *options.rows < 0)
        return QStringLiteral("ALL");
    if (key == QLatin1String("TOP") || key == QLatin1String("RANDOM") || key == QLatin1String("BOTTOM"))
        return key;
    return QStringLiteral("ALL");
}

namespace {

// Reads a table-function scan with the sampling options applied.
// `json_text`: see MaterializeOptions.
DataFrame::Ptr read_scan(const QString &scan, const LocalReadOptions &options, bool json_text = false)
{
    DuckConnection con;
    const QString key = technique_key(options);
    QString sql = QStringLiteral("SELECT * FROM ") + scan;
    MaterializeOptions mo;
    mo.cancel = options.cancel;
    mo.json_text = json_text;
    if (key == QLatin1String("TOP")) {
        sql += QStringLiteral(" LIMIT %1").arg(*options.rows);
        mo.max_rows = qsizetype(*options.rows);
    } else if (key == QLatin1String("BOTTOM")) {
        mo.last_rows = qsizetype(*options.rows);
    } else if (key == QLatin1String("RANDOM")) {
        sql += QStringLiteral(" USING SAMPLE reservoir(%1 ROWS)").arg(*options.rows);
    }
    return duck_materialize(con, sql, {}, mo);
}

qint64 count_scan(const QString &scan, const std::atomic_bool *cancel)
{
    DuckConnection con;
    MaterializeOptions mo;
    mo.cancel = cancel;
    const DataFrame::Ptr df = duck_materialize(con, QStringLiteral("SELECT count(*) AS n FROM ") + scan, {}, mo);
    return df->row_count() ? df->column(0).values<qint64>()[0] : 0;
}

// The arguments of a read_csv call for the file.
QString csv_args(const QString &path, const QString &extra = {})
{
    // Double quotes quote values, as in every CSV writer; a quote left open is an error, not data.
    // The first line is the first line: the sniffer may not skip lines to find a dialect, which
    // would drop the header and every row above a row longer than the others.
    QString args = QStringLiteral("%1, auto_detect = true, quote = '\"', escape = '\"', skip = 0").arg(duck_file_literal(path));
    if (QFileInfo(path).suffix().compare(QLatin1String("tsv"), Qt::CaseInsensitive) == 0
        && !extra.contains(QLatin1String("delim")))
        args += QStringLiteral(", delim = '\\t'");
    if (!extra.isEmpty())
        args += QStringLiteral(", ") + extra;
    return args;
}

QString csv_scan(const QString &path, const QString &extra = {})
{
    return QStringLiteral("read_csv(") + csv_args(path, extra) + QLatin1Char(')');
}

// Finds the first structural fault in the start of a CSV text: a row whose number of values
// differs from the header's, or a quoted value that is never closed.
QString diagnose_csv(const QByteArray &head, char delim, bool whole_file)
{
    int line = 1;
    int row_start_line = 1;
    int fields = 1;
    int expected = -1;
    bool quoted = false;
    bool at_field_start = true;
    qsizetype quote_line = 0;
    const qsizetype n = head.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = head.at(i);
        if (quoted) {
            if (c == '"') {
                if (i + 1 < n && head.at(i + 1) == '"')
                    ++i;
                else
                    quoted = false;
            } else if (c == '\n') {
                ++line;
            }
            continue;
        }
        if (c == '"' && at_field_start) {
            quoted = true;
            quote_line = line;
            continue;
        }
        at_field_start = false;
        if (c == delim) {
            ++fields;
            at_field_start = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < n && head.at(i + 1) == '\n')
                ++i;
            const bool blank = fields == 1 && (i == 0 || head.at(i - 1) == '\n');
            if (!blank) {
                if (expected < 0)
                    expected = fields;
                else if (fields != expected)
                    return QStringLiteral("line %1 has %2 values where %3 were expected").arg(row_start_line).arg(fields).arg(expected);
            }
            ++line;
            row_start_line = line;
            fields = 1;
            at_field_start = true;
        }
    }
    if (quoted && whole_file)
        return QStringLiteral("the quoted value that starts on line %1 is never closed").arg(quote_line);
    if (whole_file && expected >= 0 && !at_field_start && fields != expected)
        return QStringLiteral("line %1 has %2 values where %3 were expected").arg(row_start_line).arg(fields).arg(expected);
    return {};
}

// What the start of a CSV text looks like, for a message about a file no reader takes.
QString csv_findings(const QByteArray &head, char delim)
{
    qint64 crlf = 0, lf = 0, cr = 0;
    int line = 1;
    int header_values = 1;
    bool in_header = true;
    bool quoted = false;
    bool field_start = true;
    int stray_quote_line = 0;
    for (qsizetype i = 0; i < head.size(); ++i) {
        const char c = head.at(i);
        if (c == '"') {
            if (!quoted && !field_start && !stray_quote_line)
                stray_quote_line = line;
            quoted = !quoted;
            field_start = false;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < head.size() && head.at(i + 1) == '\n') {
                ++i;
                ++crlf;
            } else {
                ++(c == '\r' ? cr : lf);
            }
            if (!quoted) {
                in_header = false;
                field_start = true;
            }
            ++line;
            continue;
        }
        if (c == delim && !quoted) {
            header_values += in_header;
            field_start = true;
            continue;
        }
        field_start = false;
    }
    QStringList ends;
    if (crlf)
        ends << QStringLiteral("%1 ending in \\r\\n").arg(crlf);
    if (lf)
        ends << QStringLiteral("%1 ending in \\n").arg(lf);
    if (cr)
        ends << QStringLiteral("%1 ending in a lone \\r").arg(cr);
    QStringList found;
    found << (ends.isEmpty() ? QStringLiteral("one line") : QStringLiteral("lines ") + ends.join(QStringLiteral(", ")));
    found << QStringLiteral("a first line of %1 value(s) separated by \"%2\"").arg(header_values).arg(delim == '\t' ? QStringLiteral("tab") : QString(QLatin1Char(delim)));
    if (stray_quote_line)
        found << QStringLiteral("a quote inside an unquoted value on line %1").arg(stray_quote_line);
    return found.join(QStringLiteral("; "));
}

// DuckDB's CSV errors in the words of a user; the full text stays in the details.
[[noreturn]] void fail_csv(const QString &path, const QString &error, const QByteArray &head, char delim, bool whole_file)
{
    const QString name = file_label(path);
    if (error.contains(QLatin1String("Invalid unicode"), Qt::CaseInsensitive)
        || error.contains(QLatin1String("invalid UTF-8"), Qt::CaseInsensitive))
        fail(QStringLiteral("The file \"%1\" is not UTF-8 text. Please save it with UTF-8 encoding and open it again.").arg(name),
             error);
    const QString fault = diagnose_csv(head, delim, whole_file);
    if (!fault.isEmpty())
        fail(QStringLiteral("The file \"%1\" cannot be read as CSV: %2.").arg(name, fault), error);
    static const QRegularExpression line_re(QStringLiteral("CSV Error on Line: (\\d+)"));
    static const QRegularExpression cols_re(QStringLiteral("Expected Number of Columns: (\\d+) Found: (\\d+)"));
    const auto line = line_re.match(error);
    const QString at = line.hasMatch() ? QStringLiteral(" (line %1)").arg(line.captured(1)) : QString();
    const auto cols = cols_re.match(error);
    if (cols.hasMatch())
        fail(QStringLiteral("The file \"%1\" cannot be read as CSV%2: a row has %3 values where %4 were expected.")
                 .arg(name, at, cols.captured(2), cols.captured(1)),
             error);
    if (error.contains(QLatin1String("unterminated quote"), Qt::CaseInsensitive))
        fail(QStringLiteral("The file \"%1\" cannot be read as CSV%2: a quoted value is not closed.").arg(name, at), error);
    if (error.contains(QLatin1String("sniffing"), Qt::CaseInsensitive))
        fail(QStringLiteral("The file \"%1\" cannot be read as CSV: no layout of separators and quotes fits its lines. "
                            "Found: %2.")
                 .arg(name, csv_findings(head, delim)),
             error);
    fail(QStringLiteral("The file \"%1\" cannot be read as CSV%2: %3").arg(name, at, duck_error_summary(error)), error);
}

// The separator a header line uses, when it holds one of the usual ones outside quotes.
std::optional<char> header_delimiter(const QByteArray &head)
{
    const qsizetype end = head.indexOf('\n');
    const QByteArray line = end < 0 ? head : head.left(end);
    int counts[4] = {0, 0, 0, 0};
    const char seps[4] = {',', ';', '\t', '|'};
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        for (int i = 0; i < 4 && !quoted; ++i)
            counts[i] += c == seps[i];
    }
    int best = -1;
    for (int i = 0; i < 4; ++i) {
        if (counts[i] > 0 && (best < 0 || counts[i] > counts[best]))
            best = i;
    }
    if (best < 0)
        return std::nullopt;
    return seps[best];
}

bool is_conversion_error(const QString &error)
{
    return error.contains(QLatin1String("Could not convert"), Qt::CaseInsensitive)
           || error.contains(QLatin1String("Conversion Error"), Qt::CaseInsensitive)
           || error.contains(QLatin1String("Error when converting"), Qt::CaseInsensitive);
}

} // namespace

bool zlv_local_file::is_cancel_error(const QString &error)
{
    return error == QLatin1String("The operation was cancelled.") || error.contains(QLatin1String("INTERRUPT"));
}

namespace {

// ---------------------------------------------------------------------------------------------
// Strict reads: a column typed from the sniffer's sample keeps every later value exactly, or
// takes a wider type that does (integers to floats, dates to times, anything to text).

// One way of reading a text column: when a value fits (`fits`) and what it becomes (`value`);
// "%1" stands for the column's text.
struct StrictStage
{
    QString fits;
    QString value;
};

struct StrictColumn
{
    QString name;
    // Narrowest first; empty for a column read as it is. The last stage is text.
    std::vector<StrictStage> stages;
    size_t stage = 0;
};

// Times with an offset are moved to UTC (the session's zone); those without are taken as UTC.
const QString ISO_TIME_VALUE = QStringLiteral("CAST(TRY_CAST(%1 AS TIMESTAMPTZ) AS TIMESTAMP)");

StrictStage text_stage()
{
    return {QStringLiteral("true"), QStringLiteral("%1")};
}

StrictStage iso_time_stage()
{
    return {QStringLiteral("TRY_CAST(%1 AS TIMESTAMPTZ) IS NOT NULL"), ISO_TIME_VALUE};
}

// The stages of a column the sniffer typed `type`, with its date and time formats.
std::vector<StrictStage> strict_stages(const QString &type, const QString &date_format, const QString &time_format)
{
    // DuckDB's casts take more than they should: "0x1F", "0b101", "1_000" and "19.99" as
    // integers (the last rounded), a date with anything after it. Cheap checks of the characters
    // keep those out; the casts check the rest.
    const StrictStage integer{QStringLiteral("NOT regexp_matches(%1, '[^0-9+ -]') AND TRY_CAST(%1 AS BIGINT) IS NOT NULL"),
                              QStringLiteral("CAST(%1 AS BIGINT)")};
    const StrictStage floating{QStringLiteral("TRY_CAST(%1 AS DOUBLE) IS NOT NULL AND NOT contains(%1, '_')"),
                               QStringLiteral("CAST(%1 AS DOUBLE)")};
    const bool iso_date = date_format.isEmpty() || date_format == QLatin1String("%Y-%m-%d");
    const StrictStage date = iso_date
        ? StrictStage{QStringLiteral("regexp_full_match(%1, ' *-?[0-9]+-[0-9]+-[0-9]+ *') AND TRY_CAST(%1 AS DATE) IS NOT NULL"),
                      QStringLiteral("CAST(%1 AS DATE)")}
        : StrictStage{QStringLiteral("try_strptime(%1, %2) IS NOT NULL").arg(QStringLiteral("%1"), sql_literal(date_format)),
                      QStringLiteral("CAST(strptime(%1, %2) AS TIMESTAMP)").arg(QStringLiteral("%1"), sql_literal(date_format))};
    std::vector<StrictStage> out;
    if (type == QLatin1String("VARCHAR") || type == QLatin1String("SQLNULL") || type.isEmpty())
        return out;
    if (type == QLatin1String("BIGINT") || type == QLatin1String("INTEGER") || type == QLatin1String("HUGEINT")) {
        out = {integer, floating};
    } else if (type == QLatin1String("DOUBLE") || type == QLatin1String("FLOAT") || type.startsWith(QLatin1String("DECIMAL"))) {
        out = {floating};
    } else if (type == QLatin1String("BOOLEAN")) {
        out = {{QStringLiteral("TRY_CAST(%1 AS BOOLEAN) IS NOT NULL"), QStringLiteral("CAST(%1 AS BOOLEAN)")}};
    } else if (type == QLatin1String("DATE")) {
        out = {date, iso_time_stage()};
    } else if (type == QLatin1String("TIMESTAMP") || type == QLatin1String("TIMESTAMP WITH TIME ZONE")) {
        if (!time_format.isEmpty()) {
            // strptime gives a time with its zone where the format reads an offset.
            out.push_back({QStringLiteral("try_strptime(%1, %2) IS NOT NULL").arg(QStringLiteral("%1"), sql_literal(time_format)),
                           QStringLiteral("CAST(strptime(%1, %2) AS TIMESTAMP)").arg(QStringLiteral("%1"), sql_literal(time_format))});
        }
        out.push_back(iso_time_stage());
    } else {
        out = {{QStringLiteral("TRY_CAST(%1 AS %2) IS NOT NULL").arg(QStringLiteral("%1"), type),
                QStringLiteral("CAST(%1 AS %2)").arg(QStringLiteral("%1"), type)}};
    }
    out.push_back(text_stage());
    return out;
}

const QString WIDEN_MARK = QStringLiteral("zlv-widen-column-");

QString strict_select(const std::vector<StrictColumn> &columns)
{
    QStringList select;
    for (size_t c = 0; c < columns.size(); ++c) {
        const StrictColumn &col = columns[c];
        const QString ref = sql_identifier(col.name);
        if (col.stages.empty() || col.stage + 1 >= col.stages.size()) {
            select << ref;
            continue;
        }
        const StrictStage &s = col.stages[col.stage];
        select << QStringLiteral("CASE WHEN %1 IS NULL THEN NULL WHEN %2 THEN %3 ELSE error(%4) END AS %1")
                      .arg(ref, s.fits.arg(ref), s.value.arg(ref), sql_literal(WIDEN_MARK + QString::number(c) + QLatin1Char('.')));
    }
    return select.join(QStringLiteral(", "));
}

// Reads `from` (a FROM item whose typed columns are still text) with every column at the
// narrowest stage all its values fit. A value that does not fit its column's stage stops the
// read; one pass over the values then finds each column's stage, and the read runs again.
DataFrame::Ptr read_strict(const QString &from, std::vector<StrictColumn> columns, const LocalReadOptions &options)
{
    static const QRegularExpression mark_re(WIDEN_MARK + QStringLiteral("(\\d+)\\."));
    // Only the rows a top sample keeps decide its types: the reader may convert rows past them.
    QString scope = from;
    if (technique_key(options) == QLatin1String("TOP"))
        scope = QStringLiteral("(SELECT * FROM %1 LIMIT %2)").arg(from, QString::number(*options.rows));
    bool checked = false;
    for (;;) {
        try {
            return read_scan(QStringLiteral("(SELECT %1 FROM %2)").arg(strict_select(columns), scope), options);
        } catch (const ZLVError &e) {
            const auto m = mark_re.match(e.message());
            if (!m.hasMatch())
                throw;
            const size_t c = m.captured(1).toULongLong();
            if (c >= columns.size() || columns[c].stage + 1 >= columns[c].stages.size())
                throw;
            if (checked) {
                ++columns[c].stage;
                continue;
            }
        }
        checked = true;
        QStringList checks;
        std::vector<std::pair<size_t, size_t>> at;
        for (size_t c = 0; c < columns.size(); ++c) {
            const StrictColumn &col = columns[c];
            const QString ref = sql_identifier(col.name);
            for (size_t s = col.stage; s + 1 < col.stages.size(); ++s) {
                checks << QStringLiteral("coalesce(bool_and(%1 IS NULL OR (%2)), true)").arg(ref, col.stages[s].fits.arg(ref));
                at.emplace_back(c, s);
            }
        }
        DuckConnection con;
        MaterializeOptions mo;
        mo.cancel = options.cancel;
        const DataFrame::Ptr fits = duck_materialize(con, QStringLiteral("SELECT %1 FROM %2").arg(checks.join(QStringLiteral(", ")), scope), {}, mo);
        std::vector<bool> settled(columns.size(), false);
        for (size_t i = 0; i < at.size(); ++i) {
            const auto [c, s] = at[i];
            if (settled[c])
                continue;
            if (fits->cell(0, int(i)).toBool()) {
                columns[c].stage = s;
                settled[c] = true;
            } else {
                columns[c].stage = s + 1;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// JSON files

// How a JSON file is read; each try gives way a little more than the one before.
struct JsonTry
{
    bool full_sample = false;   // the type sniffer looks at every record
    bool wide_integers = false; // integers from 2^63 on read as unsigned ones, or as their digits
    bool dates = true;          // text the CSV reader takes for dates and times reads as such
};

QString json_reader(const QString &path, const JsonTry &t, const QString &columns = {})
{
    QString args = duck_file_literal(path);
    if (t.full_sample)
        args += QStringLiteral(", sample_size = -1");
    if (!columns.isEmpty())
        args += QStringLiteral(", columns = ") + columns;
    return QStringLiteral("read_json_auto(") + args + QLatin1Char(')');
}

// A type's text with BIGINT, wherever it names a type, made HUGEINT.
QString widen_integers(const QString &type)
{
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < type.size(); ++i) {
        if (type.at(i) == QLatin1Char('"'))
            quoted = !quoted;
        const bool word_start = i == 0 || !(type.at(i - 1).isLetterOrNumber() || type.at(i - 1) == QLatin1Char('_'));
        if (!quoted && word_start && QStringView(type).mid(i).startsWith(QLatin1String("BIGINT"))
            && (i + 6 == type.size() || !(type.at(i + 6).isLetterOrNumber() || type.at(i + 6) == QLatin1Char('_')))) {
            out += QLatin1String("HUGEINT");
            i += 5;
            continue;
        }
        out += type.at(i);
    }
    return out;
}

// The types the CSV reader gives to text columns of the JSON file, by column; only dates and
// times are taken. The CSV sniffer sees the text as it would in a CSV file, so the same text
// gets the same type in both readers.
QHash<int, std::vector<StrictStage>> sniff_json_dates(DuckConnection &con, const QString &reader,
                                                    const std::vector<DuckResultColumn> &columns, bool all_rows)
{
    QStringList picked;
    std::vector<int> sources;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].type == DUCKDB_TYPE_VARCHAR && columns[c].alias.isEmpty()) {
            picked << QStringLiteral("%1 AS c%2").arg(sql_identifier(columns[c].name), QString::number(sources.size()));
            sources.push_back(int(c));
        }
    }
    QHash<int, std::vector<StrictStage>> out;
    if (picked.isEmpty())
        return out;
    QDir().mkpath(CoreDef::TEMP_FOLDER());
    QTemporaryFile sample(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("json-text-XXXXXX.csv")));
    if (!sample.open())
        return out;
    sample.close();
    con.execute(QStringLiteral("COPY (SELECT %1 FROM %2%3) TO %4 (FORMAT csv, HEADER true, DELIMITER ',', QUOTE '\"', ESCAPE '\"')")
                    .arg(picked.join(QStringLiteral(", ")), reader, all_rows ? QString() : QStringLiteral(" LIMIT 20480"),
                         sql_literal(QDir::toNativeSeparators(sample.fileName()))));
    const DataFrame::Ptr sniffed = duck_materialize(
        con,
        QStringLiteral("SELECT DateFormat, TimestampFormat, to_json(Columns)::VARCHAR FROM sniff_csv(%1, header = true, skip = 0, "
                       "delim = ',', quote = '\"', escape = '\"'%2)")
            .arg(duck_file_literal(sample.fileName()), all_rows ? QStringLiteral(", sample_size = -1") : QString()),
        {});
    if (sniffed->row_count() != 1)
        return out;
    const QString date_format = sniffed->is_null(0, 0) ? QString() : sniffed->cell_text(0, 0);
    const QString time_format = sniffed->is_null(0, 1) ? QString() : sniffed->cell_text(0, 1);
    const QJsonArray types = QJsonDocument::fromJson(sniffed->cell_text(0, 2).toUtf8()).array();
    for (qsizetype i = 0; i < types.size() && i < qsizetype(sources.size()); ++i) {
        const QString type = types.at(i)[QLatin1String("type")].toString();
        if (type != QLatin1String("DATE") && type != QLatin1String("TIMESTAMP") && type != QLatin1String("TIMESTAMP WITH TIME ZONE"))
            continue;
        // An empty text is a missing date; a text that is no date keeps the column text.
        std::vector<StrictStage> stages = strict_stages(type, date_format, time_format);
        for (size_t s = 0; s + 1 < stages.size(); ++s) {
            stages[s].fits = QStringLiteral("(%1 = '' OR (") + stages[s].fits + QStringLiteral("))");
            stages[s].value.replace(QLatin1String("%1"), QLatin1String("NULLIF(%1, '')"));
        }
        out.insert(sources[size_t(i)], std::move(stages));
    }
    return out;
}

// The scan of a JSON file, and its columns as read_strict reads them.
struct JsonScan
{
    QString from;
    std::vector<StrictColumn> columns;
};

JsonScan json_scan(const QString &path, const JsonTry &t, const std::atomic_bool *cancel)
{
    DuckConnection con;
    QString reader = json_reader(path, t);
    std::vector<DuckResultColumn> columns = prepared_columns(DuckPrepared(con, QStringLiteral("SELECT * FROM ") + reader));
    QHash<int, QString> exprs;
    if (t.wide_integers) {
        // The sniffer takes every whole number for a BIGINT; read as HUGEINT first, a column
        // stays whole numbers where they all fit and becomes floats where they do not.
        MaterializeOptions mo;
        mo.cancel = cancel;
        const DataFrame::Ptr described = duck_materialize(con, QStringLiteral("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM %1)").arg(reader), {}, mo);
        QStringList fields;
        QStringList checks;
        std::vector<int> wide;
        for (qsizetype r = 0; r < described->row_count(); ++r) {
            const QString type = described->cell_text(r, 1);
            fields << QStringLiteral("%1: %2").arg(sql_literal(described->cell_text(r, 0)), sql_literal(widen_integers(type)));
            if (type == QLatin1String("BIGINT")) {
                const QString column = sql_identifier(described->cell_text(r, 0));
                checks << QStringLiteral("coalesce(bool_and(%1 BETWEEN -9223372036854775808 AND 9223372036854775807), true)").arg(column)
                       << QStringLiteral("coalesce(bool_and(%1 BETWEEN 0 AND 18446744073709551615), true)").arg(column);
                wide.push_back(int(r));
            }
        }
        reader = json_reader(path, t, QLatin1Char('{') + fields.join(QStringLiteral(", ")) + QLatin1Char('}'));
        columns = prepared_columns(DuckPrepared(con, QStringLiteral("SELECT * FROM ") + reader));
        if (!checks.isEmpty()) {
            const DataFrame::Ptr fits = duck_materialize(con, QStringLiteral("SELECT %1 FROM %2").arg(checks.join(QStringLiteral(", ")), reader), {}, mo);
            // Whole numbers stay whole: signed where they fit, else unsigned, else their digits.
            for (size_t i = 0; i < wide.size(); ++i) {
                const QString column = sql_identifier(described->cell_text(wide[i], 0));
                const char *type = fits->cell(0, int(2 * i)).toBool()       ? "BIGINT"
                                   : fits->cell(0, int(2 * i + 1)).toBool() ? "UBIGINT"
                                                                            : "VARCHAR";
                exprs.insert(wide[i], QStringLiteral("CAST(%1 AS %2)").arg(column, QLatin1String(type)));
            }
        }
    }
    QHash<int, std::vector<StrictStage>> dates;
    if (t.dates) {
        try {
            dates = sniff_json_dates(con, reader, columns, t.full_sample);
        } catch (const ZLVError &e) {
            // Without the sniffer's word the text stays text; the read goes on.
            if (is_cancel_error(e.message()))
                throw;
        }
    }
    JsonScan scan;
    for (size_t c = 0; c < columns.size(); ++c)
        scan.columns.push_back({columns[c].name, dates.value(int(c)), 0});
    if (exprs.isEmpty()) {
        scan.from = reader;
        return scan;
    }
    QStringList select;
    for (size_t c = 0; c < columns.size(); ++c) {
        const QString name = sql_identifier(columns[c].name);
        select << (exprs.contains(int(c)) ? exprs.value(int(c)) + QStringLiteral(" AS ") + name : name);
    }
    scan.from = QStringLiteral("(SELECT %1 FROM %2)").arg(select.join(QStringLiteral(", ")), reader);
    return scan;
}

// ---------------------------------------------------------------------------------------------
// Parquet files

// Reads a whole Parquet file on every engine thread, each row group's rows written straight into
// their place in the frame. Null where the file is read better as a stream: no rows, or a
// column the row numbers that place the rows would clash with.
DataFrame::Ptr read_parquet_placed(const QString &path, const std::atomic_bool *cancel)
{
    const QString file = duck_file_literal(path);
    DuckConnection con;
    MaterializeOptions mo;
    mo.cancel = cancel;
    for (const DuckResultColumn &c : prepared_columns(DuckPrepared(con, QStringLiteral("SELECT * FROM read_parquet(%1)").arg(file)))) {
        if (c.name.compare(QLatin1String("file_row_number"), Qt::CaseInsensitive) == 0)
            return nullptr;
    }
    const DataFrame::Ptr meta =
        duck_materialize(con, QStringLiteral("SELECT CAST(num_rows AS BIGINT) FROM parquet_file_metadata(%1)").arg(file), {}, mo);
    // Variant values read as JSON: the text "34" and the number 34 stay apart.
    mo.json_text = true;
    const qsizetype rows = meta->row_count() == 1 ? qsizetype(meta->column(0).number(0).value_or(0)) : 0;
    if (rows <= 0)
        return nullptr;
    return duck_materialize_placed(
        con, QStringLiteral("SELECT file_row_number, * EXCLUDE (file_row_number) FROM read_parquet(%1, file_row_number = true)").arg(file),
        rows, mo);
}

// Records among the first bytes of a JSON text: the values of a top-level array, otherwise
// the top-level values (one per line in JSON lines).
qint64 json_records(const QByteArray &head)
{
    qint64 records = 0;
    int depth = 0;
    int record_depth = -1;
    bool in_string = false;
    bool escaped = false;
    bool expect = true;
    for (const char c : head) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        if (record_depth < 0)
            record_depth = c == '[' ? 1 : 0;
        if (depth == record_depth && expect && c != ',' && c != ']') {
            ++records;
            expect = false;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
            if (depth == record_depth)
                expect = true; // the top-level array opens
        } else if (c == '}' || c == ']') {
            --depth;
            if (depth == 0 && record_depth == 0)
                expect = true;
        } else if (c == ',' && depth == record_depth) {
            expect = true;
        }
    }
    return records;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// File kinds

LocalFileType local_file_type(const QString &path)
{
    const QString name = QFileInfo(path).fileName().toLower();
    if (name.endsWith(QString::fromLatin1(CoreDef::APP_FILE_TYPE)))
        return LocalFileType::Worksheet;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("csv") || suffix == QLatin1String("tsv") || suffix == QLatin1String("txt")
        || suffix == QLatin1String("part"))
        return LocalFileType::Csv;
    if (suffix == QLatin1String("xlsx"))
        return LocalFileType::Excel;
    if (suffix == QLatin1String("json") || suffix == QLatin1String("jsonl") || suffix == QLatin1String("ndjson"))
        return LocalFileType::Json;
    if (suffix == QLatin1String("parquet"))
        return LocalFileType::Parquet;
    return LocalFileType::Unknown;
}

QStringList xlsx_sheet_names(const QString &path)
{
    QStringList names;
    ZipReader zip;
    if (!zip.open(path))
        return names;
    try {
        for (const xlsx::Sheet &sheet : xlsx::read_sheets(zip)) {
            if (!sheet.entry.isEmpty() && zip.has(sheet.entry))
                names << sheet.name;
        }
    } catch (const ZLVError &) {
        names.clear();
    }
    return names;
}

bool can_app_open(const QString &path)
{
    return local_file_type(path) != LocalFileType::Unknown;
}

QString local_file_dialog_filter()
{
    return QStringLiteral("Data files (*%1 *.csv *.tsv *.txt *.part *.xlsx *.json *.jsonl *.ndjson *.parquet);;All files (*)")
        .arg(QString::fromLatin1(CoreDef::APP_FILE_TYPE));
}

// ---------------------------------------------------------------------------------------------
// Column names

QStringList unique_column_names(const QStringList &names)
{
    // DuckDB's CSV reader names columns this way; worksheets' steps refer to those names.
    QStringList out;
    QHash<QString, int> collisions; // by name in lower case
    const qsizetype digits = QString::number(std::max<qsizetype>(names.size() - 1, 0)).size();
    for (qsizetype i = 0; i < names.size(); ++i) {
        QString name = names.at(i);
        if (name.isEmpty())
            name = QStringLiteral("column") + QString::number(i).rightJustified(digits, QLatin1Char('0'));
        for (auto it = collisions.find(name.toLower()); it != collisions.end(); it = collisions.find(name.toLower()))
            name += QLatin1Char('_') + QString::number(++it.value());
        collisions.insert(name.toLower(), 0);
        out << name;
    }
    return out;
}

namespace {

// The frame with its columns named by unique_column_names from the names the file holds; the
// frame as it is when those are not known for every column.
DataFrame::Ptr with_file_names(const DataFrame::Ptr &df, const QStringList &file_names)
{
    if (file_names.size() != df->column_count())
        return df;
    const QStringList names = unique_column_names(file_names);
    if (names == df->column_names())
        return df;
    std::vector<Column> columns;
    for (int c = 0; c < df->column_count(); ++c)
        columns.push_back(df->column(c).renamed(names.at(c)));
    return df->with_columns(std::move(columns));
}

// DuckDB's JSON reader names a record's empty key "C" and the column's place: the name it
// stands for is empty when the file has an empty key and no key of that name.
QStringList json_file_names(const DataFrame::Ptr &df, const QByteArray &head)
{
    static const QRegularExpression empty_key(QStringLiteral("\"\"\\s*:"));
    QStringList names = df->column_names();
    if (!empty_key.match(QString::fromUtf8(head)).hasMatch())
        return names;
    for (qsizetype c = 0; c < names.size(); ++c) {
        if (names.at(c) == QStringLiteral("C%1").arg(c) && !head.contains(QByteArray("\"C") + QByteArray::number(c) + "\""))
            names[c] = QString();
    }
    return names;
}

// The names of a Parquet file's top-level columns as the file holds them; empty when unknown.
QStringList parquet_file_names(const QString &path)
{
    try {
        DuckConnection con;
        const DataFrame::Ptr schema = duck_materialize(
            con, QStringLiteral("SELECT name, coalesce(num_children, 0) FROM parquet_schema(%1)").arg(duck_file_literal(path)), {});
        // The elements in depth-first order, the root first: the root's children are the columns.
        QStringList names;
        std::vector<qint64> open; // children still to come at each level
        for (qsizetype r = 0; r < schema->row_count(); ++r) {
            const qint64 children = schema->cell(r, 1).toLongLong();
            if (r == 0) {
                open.push_back(children);
                continue;
            }
            if (open.size() == 1)
                names << (schema->is_null(r, 0) ? QString() : schema->cell_text(r, 0));
            --open.back();
            if (children > 0)
                open.push_back(children);
            while (open.size() > 1 && open.back() == 0)
                open.pop_back();
        }
        return names;
    } catch (const ZLVError &) {
        return {};
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Readers

namespace {

// What DuckDB's sniffer finds in a CSV file: columns 0 Delimiter, 1 HasHeader, and the formats
// and types the date and time stages take.
struct CsvSniff
{
    DataFrame::Ptr dialect;
    QString date_format;
    QString time_format;
    QJsonArray types;
};

CsvSniff sniff_csv_file(DuckConnection &con, const QString &path, const QString &extra)
{
    CsvSniff out;
    out.dialect = duck_materialize(
        con,
        QStringLiteral("SELECT Delimiter, HasHeader, DateFormat, TimestampFormat, to_json(Columns)::VARCHAR FROM sniff_csv(%1)")
            .arg(csv_args(path, extra)),
        {});
    if (out.dialect->row_count() != 1)
        throw ZLVError(QStringLiteral("The CSV sniffer found no dialect."));
    out.date_format = out.dialect->is_null(0, 2) ? QString() : out.dialect->cell_text(0, 2);
    out.time_format = out.dialect->is_null(0, 3) ? QString() : out.dialect->cell_text(0, 3);
    out.types = QJsonDocument::fromJson(out.dialect->cell_text(0, 4).toUtf8()).array();
    return out;
}

// DuckDB's reader over a CSV file, each column the sniffer typed checked value by value.
DataFrame::Ptr read_csv_duck(const QString &path, const QString &extra, const LocalReadOptions &options)
{
    DuckConnection con;
    const CsvSniff sniff = sniff_csv_file(con, path, extra);
    const DataFrame::Ptr &sniffed = sniff.dialect;
    const QString &date_format = sniff.date_format;
    const QString &time_format = sniff.time_format;
    const QJsonArray &types = sniff.types;
    // Every value as text, in the dialect found: the types come from the stages below.
    QString text_args = QStringLiteral("delim = %1, header = %2, all_varchar = true")
                            .arg(sql_literal(sniffed->cell_text(0, 0)), sniffed->cell(0, 1).toBool() ? QLatin1String("true") : QLatin1String("false"));
    if (!extra.isEmpty() && !extra.contains(QLatin1String("delim")))
        text_args = extra + QStringLiteral(", ") + text_args;
    const QString from = csv_scan(path, text_args);
    const std::vector<DuckResultColumn> names = prepared_columns(DuckPrepared(con, QStringLiteral("SELECT * FROM ") + from));
    std::vector<StrictColumn> columns;
    for (size_t c = 0; c < names.size(); ++c) {
        StrictColumn column{names[c].name, {}, 0};
        if (names.size() == size_t(types.size()))
            column.stages = strict_stages(types.at(qsizetype(c))[QLatin1String("type")].toString(), date_format, time_format);
        columns.push_back(std::move(column));
    }
    return read_strict(from, std::move(columns), options);
}

// In a file separated by semicolons, a text column whose every value is a number written with a
// decimal comma ("1,50", "-2", "3,0") holds numbers.
DataFrame::Ptr read_decimal_commas(const DataFrame::Ptr &df)
{
    static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+(,[0-9]+)?$"));
    std::vector<Column> columns = df->columns();
    bool changed = false;
    for (Column &column : columns) {
        if (column.dtype() != DType::Object || column.is_nested())
            continue;
        bool comma = false;
        bool fits = true;
        for (qsizetype r = 0; r < column.size() && fits; ++r) {
            if (column.is_null(r))
                continue;
            const QString text = column.text(r);
            fits = form.match(text).hasMatch();
            comma = comma || text.contains(QLatin1Char(','));
        }
        if (!fits || !comma)
            continue;
        DataFrameBuilder builder;
        builder.add_column(column.name(), DType::Float64);
        builder.reserve(column.size());
        for (qsizetype r = 0; r < column.size(); ++r) {
            if (column.is_null(r))
                builder.append_null(0);
            else
                builder.append_double(0, column.text(r).replace(QLatin1Char(','), QLatin1Char('.')).toDouble());
        }
        column = builder.build()->column(0);
        changed = true;
    }
    return changed ? df->with_columns(std::move(columns)) : df;
}

// Reads a CSV file that is UTF-8 text with one kind of line end and no hint line.
// Returns an empty error or DuckDB's words for why the file cannot be read.
DataFrame::Ptr read_csv_text(const QString &path, const QByteArray &head, const QString &hint_delim,
                             const LocalReadOptions &options, QString *error)
{
    DataFrame::Ptr df;
    const QString hint = hint_delim.isEmpty() ? QString() : QStringLiteral("delim = %1").arg(sql_literal(hint_delim));
    // Files of the usual kind are read straight into columns on every core; the rest, and any
    // file with a value that reader does not take exactly as DuckDB would, go to DuckDB.
    if (technique_key(options) == QLatin1String("ALL")) {
        df = read_csv_fast(path, csv_args(path, hint), options.cancel);
        if (df && df->column_count() == 1 && hint.isEmpty() && header_delimiter(head))
            df.reset(); // the separator question below needs DuckDB's reader
    }
    if (df)
        return df;
    QString extra = hint;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            df = read_csv_duck(path, extra, options);
            // Rows of differing length can make the sniffer give up on the separator and read
            // whole lines as one column; reading with the header's separator tells the truth.
            const auto delim = header_delimiter(head);
            if (df->column_count() == 1 && extra.isEmpty() && delim) {
                extra = QStringLiteral("delim = %1").arg(sql_literal(QString(QLatin1Char(*delim))));
                continue;
            }
            return df;
        } catch (const UserError &) {
            throw;
        } catch (const ZLVError &e) {
            *error = e.message();
            if (is_cancel_error(*error))
                throw;
            return nullptr;
        }
    }
    return df;
}

} // namespace

DataFrame::Ptr read_csv_file(const QString &path, const LocalReadOptions &options, QStringList *notes)
{
    const qint64 peek = 1 << 20;
    const QByteArray head = check_file_and_peek(path, peek);
    const bool whole_file = QFileInfo(path).size() <= peek;
    TextFixes fixes = detect_text(path, head, whole_file, true);
    TextCopy copy;
    QString error;
    DataFrame::Ptr df;
    QByteArray read_head = head;
    for (int pass = 0; pass < 2 && !df; ++pass) {
        if (pass == 1) {
            // A fault far down the file: a byte that is not UTF-8, or a second kind of line end.
            const TextFixes whole = detect_text_whole(path, fixes, true);
            if (whole.encoding == fixes.encoding && whole.mixed_line_ends == fixes.mixed_line_ends)
                break;
            fixes = whole;
        }
        QString read_path = path;
        if (fixes.any()) {
            copy.write(path, fixes, options.cancel);
            read_path = copy.path();
            QFile f(read_path);
            read_head = f.open(QIODevice::ReadOnly) ? f.read(peek) : QByteArray();
        }
        error.clear();
        df = read_csv_text(read_path, read_head, fixes.hint_delim, options, &error);
    }
    if (!df) {
        if (error.contains(QLatin1String("Invalid unicode"), Qt::CaseInsensitive)
            || error.contains(QLatin1String("invalid UTF-8"), Qt::CaseInsensitive))
            fail(QStringLiteral("The file \"%1\" cannot be read as text in UTF-8, UTF-16 or Windows-1252.").arg(file_label(path)),
                 error);
        fail_csv(path, error, read_head, header_delimiter(read_head).value_or(','), whole_file);
    }
    if (df->column_count() == 0)
        fail(QStringLiteral("The file \"%1\" holds no columns.").arg(file_label(path)));
    // A header line alone is an empty table with its columns.
    const QString delim = fixes.hint_delim.isEmpty() ? QString(QLatin1Char(header_delimiter(read_head).value_or(','))) : fixes.hint_delim;
    if (delim == QLatin1String(";"))
        df = read_decimal_commas(df);
    note_encoding(notes, path, fixes.encoding);
    return df;
}

QStringList csv_date_notations(const QString &path)
{
    DuckConnection con;
    const CsvSniff sniff = sniff_csv_file(con, path, {});
    QStringList out;
    for (const QJsonValue &column : sniff.types) {
        // The first stage of strict_stages: a date in the sniffed notation unless it is ISO's.
        const QString type = column[QLatin1String("type")].toString();
        QString notation;
        if (type == QLatin1String("DATE") && sniff.date_format != QLatin1String("%Y-%m-%d"))
            notation = sniff.date_format;
        else if (type == QLatin1String("TIMESTAMP") || type == QLatin1String("TIMESTAMP WITH TIME ZONE"))
            notation = sniff.time_format;
        out << notation;
    }
    return out;
}

namespace {

// DuckDB's reader passes over a cut-off array, text after the last value, trailing commas and
// NaN, and rounds whole numbers past 64 bits into floats: the text is checked first, and the
// user hears where it is not JSON. `user_path` is the file the user named, `path` its UTF-8 text.
void check_json_file(const QString &path, const QString &user_path, const std::atomic_bool *cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 0)
        return;
    const uchar *mapped = file.map(0, file.size());
    if (!mapped)
        return;
    const char *data = reinterpret_cast<const char *>(mapped);
    const JsonCheck check = check_json_text(data, file.size(), cancel);
    const auto place = [&](qint64 offset) {
        const auto [line, column] = text_line_column(data, offset);
        return QStringLiteral("line %1, column %2").arg(line).arg(column);
    };
    const QString label = file_label(user_path);
    if (check.fault >= 0)
        fail(QStringLiteral("The file \"%1\" cannot be read as JSON records: it is not valid JSON at %2: %3.")
                 .arg(label, place(check.fault), QString::fromUtf8(check.what)));
    if (check.nul_key >= 0)
        fail(QStringLiteral("The file \"%1\" cannot be read as JSON records: the key at %2 holds the character \\u0000, "
                            "which a column name cannot hold.")
                 .arg(label, place(check.nul_key)));
    if (check.wide_number >= 0)
        fail(QStringLiteral("The file \"%1\" cannot be read as JSON records: the whole number %2 of column \"%3\" at %4 "
                            "has more digits than a 64-bit integer holds.")
                 .arg(label, QString::fromUtf8(data + check.wide_number, qsizetype(check.wide_number_size)),
                      QString::fromStdString(check.wide_key), place(check.wide_number)));
}

// Reads a JSON file of UTF-8 text; null with DuckDB's words in `error` when it cannot.
DataFrame::Ptr read_json_text(const QString &path, const QString &user_path, const LocalReadOptions &options, QString *error)
{
    DataFrame::Ptr df;
    if (technique_key(options) == QLatin1String("ALL") && (df = read_json_fast(path, options.cancel)))
        return df;
    check_json_file(path, user_path, options.cancel);
    // Each try gives way where a value does not fit what the one before read.
    const JsonTry tries[] = {{false, false, true}, {true, false, true}, {true, true, true}, {true, true, false}};
    for (const JsonTry &t : tries) {
        try {
            const JsonScan scan = json_scan(path, t, options.cancel);
            df = read_strict(scan.from, scan.columns, options);
            error->clear();
            return df;
        } catch (const UserError &) {
            throw;
        } catch (const ZLVError &e) {
            *error = e.message();
            if (is_cancel_error(*error))
                throw;
            if (!is_conversion_error(*error) && !error->contains(QLatin1String("transform error"), Qt::CaseInsensitive)
                && !error->contains(QLatin1String("Could not parse string"), Qt::CaseInsensitive))
                break;
        }
    }
    return nullptr;
}

} // namespace

DataFrame::Ptr read_json_file(const QString &path, const LocalReadOptions &options, QStringList *notes)
{
    const qint64 peek = 1 << 20;
    const QByteArray head = check_file_and_peek(path, peek);
    TextFixes fixes = detect_text(path, head, QFileInfo(path).size() <= peek, false);
    TextCopy copy;
    DataFrame::Ptr df;
    QString error;
    for (int pass = 0; pass < 2 && !df; ++pass) {
        if (pass == 1) {
            const TextFixes whole = detect_text_whole(path, fixes, false);
            if (whole.encoding == fixes.encoding)
                break;
            fixes = whole;
        }
        QString read_path = path;
        if (fixes.any()) {
            copy.write(path, fixes, options.cancel);
            read_path = copy.path();
        }
        error.clear();
        df = read_json_text(read_path, path, options, &error);
    }
    // DuckDB's words name the file it read: the user's, not the UTF-8 copy.
    if (fixes.any() && !copy.path().isEmpty())
        error.replace(copy.path(), path);
    if (!error.isEmpty())
        fail(QStringLiteral("The file \"%1\" cannot be read as JSON records: %2").arg(file_label(path), duck_error_summary(error)),
             error);
    if (df->column_count() == 0 || df->row_count() == 0)
        fail(QStringLiteral("The file \"%1\" holds no records.").arg(file_label(path)));
    df = with_file_names(df, json_file_names(df, head));
    note_encoding(notes, path, fixes.encoding);
    return df;
}

DataFrame::Ptr read_parquet_file(const QString &path, const LocalReadOptions &options)
{
    check_file_and_peek(path, 4);
    const QString key = technique_key(options);
    // Samples come from the same reader as whole files, so both give the same values and types.
    ParquetRowPick pick;
    if (key != QLatin1String("ALL")) {
        pick.kind = key == QLatin1String("TOP") ? ParquetRowPick::Top
                  : key == QLatin1String("BOTTOM") ? ParquetRowPick::Bottom
                                                   : ParquetRowPick::Random;
        pick.rows = *options.rows;
    }
    // A few bytes of Parquet may declare billions of rows: what the footer declares must fit
    // in memory before any of it is read.
    const ParquetExtent extent = parquet_extent(path);
    const qint64 available = OSHelper::available_memory();
    double needed = double(extent.frame_bytes);
    if (pick.kind != ParquetRowPick::All && pick.rows >= 0 && extent.rows > pick.rows)
        needed *= double(pick.rows) / double(extent.rows);
    if (extent.rows >= 0 && available >= 0 && needed > double(available)) {
        const QLocale c = QLocale::c();
        fail(QStringLiteral("The file \"%1\" cannot be read: its %2 rows and %3 columns take at least %4 of memory, "
                            "but only %5 are available.")
                 .arg(file_label(path), QString::number(extent.rows), QString::number(extent.columns),
                      c.formattedDataSize(qint64(needed), 1, QLocale::DataSizeTraditionalFormat),
                      c.formattedDataSize(available, 1, QLocale::DataSizeTraditionalFormat)));
    }
    DataFrame::Ptr df;
    QStringList unsupported;
    try {
        try {
            df = read_parquet_own(path, options.cancel, pick, &unsupported);
        } catch (const UserError &e) {
            // A value the frame cannot hold, which DuckDB's reader would read as another.
            fail(QStringLiteral("The file \"%1\" cannot be read: its %2.").arg(file_label(path), e.message()));
        }
        if (!df) {
            if (key == QLatin1String("ALL"))
                df = read_parquet_placed(path, options.cancel);
            if (!df)
                df = read_scan(QStringLiteral("read_parquet(%1)").arg(duck_file_literal(path)), options, true);
            // DuckDB's reader passes over page checksums, which the engine's own reader checks.
            if (!parquet_page_checksums_match(path, options.cancel))
                fail(QStringLiteral("The file \"%1\" is damaged: a page's checksum does not match its bytes.").arg(file_label(path)));
        }
    } catch (const UserError &) {
        throw;
    } catch (const ZLVError &e) {
        if (is_cancel_error(e.message()))
            throw;
        // Neither reader took it: what in the file the engine's reader does not take is the
        // likelier cause than damage.
        if (unsupported == QStringList{QString::fromLatin1(PARQUET_ENCRYPTION)})
            fail(QStringLiteral("The file \"%1\" is encrypted: encrypted Parquet files cannot be read here.").arg(file_label(path)),
                 e.message());
        // The engine's reader takes a compression DuckDB's does not, but not those values.
        static const QRegularExpression codec_error(QStringLiteral("Unsupported compression codec \"([^\"]+)\""));
        if (const auto codec = codec_error.match(e.message()); codec.hasMatch() && !unsupported.isEmpty())
            fail(QStringLiteral("The file \"%1\" cannot be read: it holds %2 in %3 compression, which cannot be read together here.")
                     .arg(file_label(path), unsupported.join(QStringLiteral(", ")),
                          codec.captured(1) == QLatin1String("LZ4") ? QStringLiteral("Hadoop's LZ4") : codec.captured(1)),
                 e.message());
        if (!unsupported.isEmpty())
            fail(QStringLiteral("The file \"%1\" cannot be read: it holds %2, which cannot be read here.")
                     .arg(file_label(path), unsupported.join(QStringLiteral(", "))),
                 e.message());
        fail(QStringLiteral("The file \"%1\" is not a Parquet file, or it is damaged.").arg(file_label(path)),
             e.message());
    } catch (const std::bad_alloc &) {
        fail(QStringLiteral("The file \"%1\" cannot be read: there is not enough memory for its data.").arg(file_label(path)));
    }
    if (df->column_count() == 0)
        fail(QStringLiteral("The file \"%1\" holds no columns.").arg(file_label(path)));
    return with_file_names(df, parquet_file_names(path));
}

// ---------------------------------------------------------------------------------------------

DataFrame::Ptr read_local_file(const QString &path, const LocalReadOptions &options, FileReadStats *stats)
{
    DataFrame::Ptr df;
    if (stats)
        stats->notes.clear();
    // Running out of memory in any reader is the file's error, not the program's end.
    const auto within_memory = [&path](const auto &read) {
        try {
            return read();
        } catch (const std::bad_alloc &) {
            fail(QStringLiteral("The file \"%1\" cannot be read: there is not enough memory for its data.")
                     .arg(file_label(path)));
        }
    };
    switch (local_file_type(path)) {
    case LocalFileType::Csv:
        df = within_memory([&] { return read_csv_file(path, options, stats ? &stats->notes : nullptr); });
        break;
    case LocalFileType::Excel:
        df = within_memory([&] { return read_xlsx_file(path, options); });
        break;
    case LocalFileType::Json:
        df = within_memory([&] { return read_json_file(path, options, stats ? &stats->notes : nullptr); });
        break;
    case LocalFileType::Parquet:
        df = read_parquet_file(path, options);
        break;
    case LocalFileType::Worksheet:
        fail(QStringLiteral("\"%1\" is a worksheet file: open it as a worksheet.").arg(file_label(path)));
    case LocalFileType::Unknown:
        fail(QStringLiteral("Files of type \"%1\" cannot be opened here. Supported are CSV, Excel (.xlsx), "
                            "JSON and Parquet files.")
                 .arg(QFileInfo(path).suffix().isEmpty() ? file_label(path) : QLatin1Char('.') + QFileInfo(path).suffix()));
    }
    if (stats) {
        stats->total_size_in_bytes = QFileInfo(path).size();
        stats->sample_rows = df->row_count();
        const QString key = technique_key(options);
        const bool read_all = key == QLatin1String("ALL") || (options.rows && df->row_count() < *options.rows);
        if (read_all) {
            stats->total_rows = df->row_count();
            stats->total_rows_exact = true;
        } else {
            const FileReadStats s = get_file_read_stats(path, options.exact_total_rows);
            // The rows read exist, whatever an estimate says.
            stats->total_rows = s.total_rows_exact ? s.total_rows : std::max(s.total_rows, df->row_count());
            stats->total_rows_exact = s.total_rows_exact;
        }
    }
    return df;
}

FileReadStats get_file_read_stats(const QString &path, bool exact)
{
    FileReadStats stats;
    const QFileInfo info(path);
    stats.total_size_in_bytes = info.size();
    const LocalFileType type = local_file_type(path);
    try {
        if (type == LocalFileType::Parquet) {
            stats.total_rows = parquet_row_count(path);
            if (stats.total_rows < 0)
                stats.total_rows = count_scan(QStringLiteral("read_parquet(%1)").arg(duck_file_literal(path)), nullptr);
            stats.total_rows_exact = true;
            return stats;
        }
        if (type == LocalFileType::Excel) {
            stats.total_rows = xlsx_data_rows(path, exact, &stats.total_rows_exact);
            return stats;
        }
    } catch (const ZLVError &) {
        return stats;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return stats;
    const QByteArray head = f.read(1 << 20);
    const bool whole_file = head.size() >= info.size();
    // Small files are counted, large ones when asked; a count that fails leaves an estimate.
    try {
        if (type == LocalFileType::Csv && (exact || whole_file)) {
            stats.total_rows = count_scan(csv_scan(path, QStringLiteral("all_varchar = true")), nullptr);
            stats.total_rows_exact = true;
            return stats;
        }
        if (type == LocalFileType::Json && exact) {
            stats.total_rows = count_scan(json_reader(path, {}), nullptr);
            stats.total_rows_exact = true;
            return stats;
        }
    } catch (const ZLVError &) {
    }
    // Estimates: records or lines in the first megabyte, scaled to the file's size.
    const double scale = whole_file || head.isEmpty() ? 1.0 : double(info.size()) / double(head.size());
    if (type == LocalFileType::Json) {
        stats.total_rows = qint64(double(json_records(head)) * scale);
        return stats;
    }
    qint64 lines = head.count('\n');
    if (!head.isEmpty() && !head.endsWith('\n'))
        ++lines; // the last line, or the piece of one at the cut
    stats.total_rows = std::max<qint64>(0, qint64(double(lines) * scale) - 1);
    return stats;
}
