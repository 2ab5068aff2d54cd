// The parallel CSV and JSON lines readers must give exactly what DuckDB's readers give, or leave
// the file to them.

#include "zelvorantcore/engine/readers/csv_fast.h"
#include "zelvorantcore/engine/readers/jsonl_fast.h"
#include "../testsupport/describe_frame.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "zelvorantcore/engine/readers/local_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

// A read described as above, or by the error it ends with.
QStringList describe_read(const std::function<DataFrame::Ptr()> &read)
{
    try {
        return describe(*read());
    } catch (const ZLVError &e) {
        return {QStringLiteral("error: ") + e.message()};
    }
}

// The same file through DuckDB's reader: a Top sample larger than the file takes that path.
DataFrame::Ptr read_with_duckdb(const QString &path)
{
    LocalReadOptions options;
    options.sampling_technique = QStringLiteral("Top");
    options.rows = qint64(1) << 40;
    return read_local_file(path, options);
}

QByteArray many_rows(int rows, const QByteArray &header, const std::function<QByteArray(int)> &row)
{
    QByteArray out = header + '\n';
    for (int i = 0; i < rows; ++i)
        out += row(i) + '\n';
    return out;
}

// JSON lines, one record a line.
QByteArray many_lines(int lines, const std::function<QByteArray(int)> &line)
{
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += line(i) + '\n';
    return out;
}

// How each column of a frame is stored: the steps' fast paths depend on it.
QStringList storage_of(const DataFrame &df)
{
    QStringList out;
    for (int c = 0; c < df.column_count(); ++c) {
        const Column &col = df.column(c);
        const zlv_detail::ColumnData &d = *col.data();
        out << QStringLiteral("%1: %2%3, offset %4, %5 rows, %6 fixed bytes, %7 refs, %8 validity, %9 kept")
                   .arg(col.name(), dtype_name(d.dtype), d.nested ? QStringLiteral(" nested") : QString())
                   .arg(col.offset())
                   .arg(d.length)
                   .arg(d.fixed.size())
                   .arg(d.str_ref.size())
                   .arg(d.valid.size())
                   .arg(d.keep_alive.size());
    }
    return out;
}

} // namespace

class TstCsvReader : public QObject
{
    Q_OBJECT

private slots:
    void same_as_duckdb_data();
    void same_as_duckdb();
    void json_same_as_duckdb_data();
    void json_same_as_duckdb();
    void json_stored_as_csv();
    void cancel_stops_the_read_data();
    void cancel_stops_the_read();

private:
    // The file in the test's folder; empty when it cannot be written.
    QString write_file(const QString &name, const QByteArray &bytes)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        return _dir.isValid() && f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() ? path : QString();
    }

    // The fast reader read the file (or left it) as expected, and every way of reading it gives
    // what DuckDB's reader gives.
    static void compare_with_duckdb(const QString &path, const DataFrame::Ptr &direct, bool fast)
    {
        QCOMPARE(bool(direct), fast);
        const QStringList expected = describe_read([&] { return read_with_duckdb(path); });
        QCOMPARE(describe_read([&] { return read_local_file(path); }), expected);
        if (direct)
            QCOMPARE(describe(*direct), expected);
    }

    QTemporaryDir _dir;
};

void TstCsvReader::same_as_duckdb_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fast");

    QTest::newRow("mixed types") << "a.csv"
                                 << QByteArray("id,price,name,day,paid,at\n"
                                               "1,2.5,apple,2024-01-31,true,2024-01-02 03:04:05\n"
                                               "-7,-1e3,,2000-02-29,False,2024-01-02T03:04:05.25\n"
                                               ",0.1,pear,,TRUE,\n"
                                               "9223372036854775807,.5,\xc3\x89mile,1970-01-01,,1969-12-31 23:59:59.999999\n")
                                 << true;
    QTest::newRow("crlf, no final line end") << "b.csv" << QByteArray("a,b\r\n1,x\r\n2,y") << true;
    QTest::newRow("quoted values") << "c.csv"
                                   << QByteArray("n,t\n1,\"a,b\"\n2,\"say \"\"hi\"\"\"\n3,\"two\nlines\"\n4,\"\"\n5,\"7\"\n")
                                   << true;
    QTest::newRow("byte order mark") << "d.csv" << QByteArray("\xEF\xBB\xBFx,y\n1,\xE2\x82\xAC\n") << true;
    QTest::newRow("semicolons") << "e.csv" << QByteArray("a;b;c\n1;2,5 kg;x\n3;4,5 kg;y\n") << true;
    QTest::newRow("tabs by extension") << "f.tsv" << QByteArray("a\tb\n1\tx y\n2\tz\n") << true;
    QTest::newRow("leading zeros stay as read") << "g.csv" << QByteArray("code,n\n007,1\n010,2\n") << true;
    QTest::newRow("numbers with and without leading zeros")
        << "g2.csv" << QByteArray("a,b,c,d,e\n007,-007,00.5,0,0.5\n010,-01,01.5,0e1,-0.5\n") << true;
    QTest::newRow("quoted line ends over several pieces")
        << "g3.csv" << many_rows(90000, "n,t,u", [](int i) {
               return QByteArray::number(i) + ",\"line " + QByteArray::number(i) + (i % 3 ? "\nbreak, \"\"quoted\"\"\"" : "\"") + ",x";
           })
        << true;
    // Values whose ends (separator, line end) fall at every place of the blocks searched.
    QTest::newRow("values ending at every place")
        << "g4.csv" << many_rows(41, "n,t,u", [](int i) {
               return QByteArray::number(i) + ',' + QByteArray(i, char('a' + i % 26)) + ',' + QByteArray(40 - i, '7');
           })
        << true;
    QTest::newRow("crlf after long values")
        << "g5.csv"
        << QByteArray("a,b\r\n") + QByteArray(17, 'x') + ',' + QByteArray(31, 'y') + "\r\n" + QByteArray(15, 'z')
               + ",1234567890123456\r\n"
        << true;
    QTest::newRow("one column") << "h.csv" << QByteArray("only\n1\n2\n") << true;
    QTest::newRow("duplicate and empty names") << "i.csv" << QByteArray("a,a,\n1,2,3\n") << true;
    QTest::newRow("names equal but for case") << "i2.csv" << QByteArray("a,A\n1,2\n") << true;
    // Left to DuckDB, which reads them its own way.
    QTest::newRow("no header line") << "j2.csv" << QByteArray("1,2\n3,4\n") << false;
    QTest::newRow("blank line") << "j.csv" << QByteArray("a,b\n1,x\n\n2,y\n") << false;
    QTest::newRow("spaces around numbers") << "k.csv" << QByteArray("a,b\n1, 2\n3 ,4\n") << false;
    QTest::newRow("day-first dates") << "l.csv" << QByteArray("d\n31/01/2024\n29/02/2024\n") << false;
    QTest::newRow("text after the sniffed rows")
        << "m.csv" << many_rows(30000, "n,v", [](int i) { return QByteArray::number(i) + ',' + (i == 29999 ? "oops" : QByteArray::number(i * 2)); })
        << false;
    // Numbers written in many ways; each must come out as the same double DuckDB reads.
    QTest::newRow("decimal numbers") << "o.csv"
                                     << many_rows(20000, "a,b,c", [](int i) {
                                            const double v = std::ldexp(double((quint64(i) * 2654435761u) % 1000003), (i % 61) - 30);
                                            const int digits = 1 + i % 17;
                                            return QByteArray::number(v, 'g', digits) + ',' + QByteArray::number(-v, 'f', i % 9) + ','
                                                   + QByteArray::number(i) + '.' + QByteArray::number(i % 1000).rightJustified(3, '0')
                                                   + (i % 4 ? "" : "e-7");
                                        })
                                     << true;
    // Pieces of a megabyte split a file with quoted line ends and quotes across their edges.
    QTest::newRow("several pieces") << "n.csv"
                                    << many_rows(60000, "id,note,x", [](int i) {
                                           return QByteArray::number(i) + (i % 3 ? ",\"line\n\"\"two\"\", " : ",\"plain ")
                                                  + QByteArray::number(i % 97) + "\"," + QByteArray::number(i * 0.25);
                                       })
                                    << true;
    // A file ending in an empty last value: nothing past the end may be taken for a quote.
    QTest::newRow("empty last value at the end") << "p.csv" << QByteArray("\"a\",\"b\"\n1,x\n2,") << true;
    QTest::newRow("crlf with carriage returns in quotes")
        << "q.csv" << QByteArray("a,b\r\n1,\"x\ry\"\r\n2,\"p\r\nq\"\r\n3,\r\n") << true;
    QTest::newRow("crlf ending in a lone carriage return") << "r.csv" << QByteArray("a\r\n1\r\n2\r\n\r") << true;
    QTest::newRow("blank lines at the end") << "s.csv" << QByteArray("a,b\n1,2\n3,4\n\n\n") << false;
    QTest::newRow("header shorter than the rows") << "t.csv" << QByteArray("a,b\n1,2,3\n4,5,6\n") << false;
    QTest::newRow("numbers at their edges")
        << "u.csv"
        << QByteArray("d,i\n1.,00012\n.5,-0\n-.5,9223372036854775807\n1E+05,-9223372036854775808\n-0,1\n"
                      "12345678901234567890123,2\n4.9e-324,3\n2.2250738585072011e-308,4\n"
                      "0.1000000000000000055511151231257827,5\n9007199254740993,6\n")
        << true;
    QTest::newRow("dates and timestamps at their edges")
        << "v.csv"
        << QByteArray("d,t\n2000-02-29,2024-01-02 03:04:05.1\n0001-01-01,2024-01-02T03:04:05.12\n"
                      "9999-12-31,1969-12-31 23:59:59.123\n0000-01-01,2024-01-02 03:04:05.1234\n"
                      "1970-01-01,2024-01-02 03:04:05.12345\n2024-12-31,2024-01-02 03:04:05\n")
        << true;
    QTest::newRow("text sizes and characters")
        << "w.csv"
        << QByteArray("n,t\n1,abcdefg\n2,abcdefgh\n3,\xc3\xa9" "abcde\n4,\xc3\xa9" "abcdef\n5,\xf0\x9f\x98\x80\xef\xbf\xbf\n6,")
               + QByteArray(32766, 'x') + "\n7," + QByteArray(32767, 'y') + "\n8,\"" + QByteArray(40000, 'z') + "\"\n"
        << true;
    // Repeated texts share their copy; texts alike at both ends and of one length must not.
    QTest::newRow("repeated texts alike at both ends")
        << "w2.csv" << many_rows(3000, "n,t,u", [](int i) {
               return QByteArray::number(i) + ",abcdefgh" + QByteArray::number(i % 7) + "ijklmnop,"
                      + (i % 2 ? QByteArray("Engineering") : "Engineering dept " + QByteArray::number(i % 3));
           })
        << true;
    // Distinct texts of eight to sixteen bytes, many alike in length and where they are kept.
    QTest::newRow("distinct texts of one length")
        << "w3.csv" << many_rows(3000, "n,t", [](int i) {
               return QByteArray::number(i) + ",item" + QByteArray::number(i * 7919 % 100000).rightJustified(5 + i % 8, '0');
           })
        << true;
    // Texts that do not repeat for long, then do: the reader stops and starts looking for repeats.
    QTest::newRow("distinct texts, then repeated ones")
        << "w4.csv" << many_rows(150000, "t", [](int i) {
               return i < 70000 ? 'u' + QByteArray::number(i, 16).rightJustified(7, '0') : "again-" + QByteArray::number(i % 7) + 'x';
           })
        << true;
    // The sniffer reads its rows in buffers of a few MB: a value far into them still types the column.
    QTest::newRow("decimal beyond the sniffer's first buffer")
        << "w.csv" << many_rows(20000, "n,x,pad", [](int i) { return QByteArray::number(i) + (i == 16000 ? ",1.5," : ",7,") + QByteArray(300, 'p'); })
        << true;
    // Values the sniffer never saw that its type does not take.
    QTest::newRow("boolean broken after the sniffed rows")
        << "x.csv" << many_rows(21000, "b", [](int i) { return QByteArray(i == 20999 ? "t" : i % 2 ? "true" : "False"); })
        << false;
    QTest::newRow("timestamp broken after the sniffed rows")
        << "y.csv" << many_rows(21000, "t", [](int i) { return QByteArray(i == 20999 ? "2020-01-01 24:00:00" : "2020-01-01 01:02:03"); })
        << false;
    QTest::newRow("quotes inside a value after the sniffed rows")
        << "z2.csv" << many_rows(21000, "n,t", [](int i) {
               return QByteArray::number(i) + (i == 20999 ? ",abcdefghi\"jk\"lmnopqrstuvwxyz" : ",abcdefghijklmnopqrstuvwxyz");
           })
        << false;
    QTest::newRow("carriage return inside a value after the sniffed rows")
        << "z3.csv" << many_rows(21000, "n,t", [](int i) {
               return QByteArray::number(i) + (i == 20999 ? ",abcdefghi\rjklmnopqrstuvwxyz" : ",abcdefghijklmnopqrstuvwxyz");
           })
        << false;
    // Bytes that are not UTF-8 inside a value, in the first sixteen bytes and past them.
    QTest::newRow("surrogate inside a value after the checked start")
        << "z4.csv" << many_rows(70000, "n,t", [](int i) {
               return QByteArray::number(i) + (i == 69000 ? ",ab\xed\xa0\x80" "cdefghijklmnopqrstuvwxyz" : ",abcdefghijklmn");
           })
        << false;
    QTest::newRow("stray byte far into a value after the checked start")
        << "z5.csv" << many_rows(70000, "n,t", [](int i) {
               return QByteArray::number(i) + ',' + (i == 69000 ? QByteArray(20, 'x') + '\xff' + QByteArray(20, 'y') : "abcdefghijklmn");
           })
        << false;
    QTest::newRow("surrogate after the checked start")
        << "z.csv" << many_rows(70000, "n,t", [](int i) { return QByteArray::number(i) + (i == 69999 ? ",\xed\xa0\x80" : ",abcdefghijklmn"); })
        << false;
    // DuckDB fails lines of two million bytes; a quoted value over a megabyte still spans pieces.
    QTest::newRow("line over the line limit after the sniffed rows")
        << "l1.csv" << many_rows(21000, "n,t", [](int i) { return QByteArray::number(i) + ',' + (i == 20999 ? QByteArray(2000000, 'x') : "v"); })
        << false;
    // A value near the limit that ends just past 2 MB, where a piece of the reader's starts: the
    // bytes parsed with it (the rows after it up to the end of a quarter megabyte) pass the limit.
    {
        QByteArray near_limit = "n,t\n";
        int i = 0;
        while (near_limit.size() < 297000)
            near_limit += QByteArray::number(i++) + ",value\n";
        const QByteArray head = QByteArray::number(i++) + ',';
        near_limit += head + QByteArray((2 << 20) + 100 - near_limit.size() - head.size() - 1, 'x') + '\n';
        for (int k = 0; k < 40000; ++k)
            near_limit += QByteArray::number(i++) + ",value\n";
        QTest::newRow("value near the line limit amid other rows") << "l3.csv" << near_limit << true;
    }
    QTest::newRow("quoted value far over the line limit amid other rows")
        << "l4.csv" << many_rows(40000, "n,t", [](int i) {
               return QByteArray::number(i) + ',' + (i == 20000 ? '"' + QByteArray(3000000, 'x').replace("xxxx", "x\nx,") + '"' : "value");
           })
        << false;
    QTest::newRow("quoted value over a megabyte")
        << "l2.csv" << QByteArray("n,t\r\n1,\"") + QByteArray(1500000 / 4, 'x').replace("x", "a\"\"\r\n") + "\"\r\n2,b\r\n"
        << true;
}

void TstCsvReader::same_as_duckdb()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fast);
    const QString path = write_file(name, bytes);
    QVERIFY(!path.isEmpty());
    const QString args = QStringLiteral("'%1', auto_detect = true, quote = '\"', escape = '\"'%2")
                             .arg(path, name.endsWith(QLatin1String(".tsv")) ? QStringLiteral(", delim = '\\t'") : QString());
    compare_with_duckdb(path, read_csv_fast(path, args, nullptr), fast);
}

void TstCsvReader::json_same_as_duckdb_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fast");

    QTest::newRow("mixed types, missing keys, keys in another order")
        << "a.jsonl"
        << QByteArray("{\"id\": 1, \"x\": 2.5, \"t\": \"apple\", \"d\": \"2024-01-31\", \"b\": true}\n"
                      "{\"x\": -1e3, \"id\": -7, \"t\": null, \"b\": false}\n"
                      "{\"id\": 9223372036854775807, \"x\": 3, \"t\": \"\", \"d\": null, \"b\": null, \"late\": 1}\n")
        << true;
    QTest::newRow("text with quotes, escapes and UTF-8")
        << "b.jsonl"
        << QByteArray("{\"t\": \"say \\\"hi\\\"\", \"n\": 1}\n{\"t\": \"\\u00e9t\\u00e9 \\ud83d\\ude00 a\\\\b\\/c\\n\\t\", \"n\": 2}\n"
                      "{\"t\": \"\xc3\xa9mile \xe2\x82\xac longer than seven\", \"n\": 3}\n{\"t\": \"abcdefgh\", \"n\": 4}\n")
        << true;
    QTest::newRow("keys written with escapes, in another order")
        << "b2.jsonl" << QByteArray("{\"a\\\\\": 1, \"a\\\"b\": 2}\n{\"a\\\"b\": 4, \"a\\\\\": 3}\n") << true;
    QTest::newRow("crlf, spaces, no final line end") << "c.jsonl" << QByteArray("{ \"a\" : 1 , \"b\":\"x\" }\r\n{\"a\":2,\"b\":\"y\"}") << true;
    QTest::newRow("numbers at their edges")
        << "d.jsonl"
        << QByteArray("{\"f\": 0.1000000000000000055511151231257827, \"i\": -9223372036854775808}\n"
                      "{\"f\": 9007199254740993, \"i\": 0}\n{\"f\": 4.9e-324, \"i\": 1}\n{\"f\": 1E+5, \"i\": 2}\n{\"f\": -0.0, \"i\": 3}\n")
        << true;
    QTest::newRow("records over several pieces")
        << "e.jsonl" << many_lines(60000, [](int i) {
               return "{\"n\": " + QByteArray::number(i) + ", \"t\": \"line \\\"" + QByteArray::number(i % 97) + "\\\"\", \"v\": "
                      + (i % 5 ? QByteArray::number(i * 0.25) : QByteArray("null")) + "}";
           })
        << true;
    // Dates with a time of day, each column of one form throughout.
    QTest::newRow("date-times of each form")
        << "dt.jsonl"
        << QByteArray("{\"s\": \"2001-01-01 00:01:00\", \"t\": \"2001-01-01T00:01:00\", \"sf\": \"1969-12-31 23:59:59.123\", "
                      "\"tf\": \"2001-01-01T00:01:00.5\", \"sz\": \"2001-01-01 00:01:00Z\", \"tz\": \"2001-01-01T00:01:00Z\", "
                      "\"sfz\": \"2001-01-01 00:01:00.25Z\", \"tfz\": \"2001-01-01T00:01:00.25Z\"}\n"
                      "{\"s\": null, \"t\": \"0000-01-01T00:00:00\", \"sf\": \"2024-02-29 03:04:05.123456\", "
                      "\"tf\": \"9999-12-31T23:59:59.999999\", \"sz\": null, \"tz\": \"1970-01-01T00:00:00Z\", "
                      "\"sfz\": \"2001-01-01 00:01:00.1Z\", \"tfz\": null}\n"
                      "{\"s\": \"9999-12-31 23:59:59\", \"t\": null, \"sf\": \"2000-01-01 00:00:00.1\", "
                      "\"tf\": \"2000-01-01T00:00:00.10\", \"sz\": \"0001-01-01 00:00:00Z\", \"tz\": null, "
                      "\"sfz\": null, \"tfz\": \"2001-01-01T00:01:00.000001Z\"}\n")
        << true;
    QTest::newRow("text starting with digits")
        << "tx.jsonl"
        << QByteArray("{\"id\": \"5f3a2b1c-0d4e-4f00-9a8b-123456789abc\", \"street\": \"221B Baker Street\", \"d\": \"4-Mar-2021\"}\n"
                      "{\"id\": \"7c0e1a2b-3d4e-4f00-9a8b-123456789abc\", \"street\": \"10A Downing Street\", \"d\": \"5-Mar-2021\"}\n")
        << true;
    QTest::newRow("flights over several pieces")
        << "fl.jsonl" << many_lines(60000, [](int i) {
               static const char *const airports[] = {"LAS", "PHL", "ATL", "SAV", "MCI"};
               return QByteArray("{\"date\":\"2001-01-") + QByteArray::number(10 + i / 3000) + ' ' + QByteArray::number(10 + i % 14)
                      + ":0" + QByteArray::number(i % 10) + ":00\",\"delay\":" + QByteArray::number(i % 97 - 10)
                      + ",\"distance\":" + QByteArray::number(i * 7 % 2500) + ",\"origin\":\"" + airports[i % 5]
                      + "\",\"destination\":\"" + airports[(i / 5) % 5] + "\"}";
           })
        << true;
    // Times of day: DuckDB reads a column of them as times, which the frame keeps as text.
    QTest::newRow("times of day with fractions")
        << "tm.jsonl"
        << QByteArray("{\"t\": \"05:06:07\", \"f\": \"23:59:59.5\", \"n\": 1}\n"
                      "{\"t\": null, \"f\": \"00:00:00.000001\", \"n\": 2}\n"
                      "{\"t\": \"24:00:00\", \"f\": \"12:00:00.010\", \"n\": 3}\n"
                      "{\"t\": \"00:00:00\", \"f\": \"05:06:07.1234567\", \"n\": 4}\n"
                      "{\"f\": \"23:59:59.999999999\", \"n\": 5}\n"
                      "{\"t\": \"23:59:59\", \"f\": \"05:06:07.000\", \"n\": 6}\n"
                      "{\"t\": \"12:34:56\", \"f\": \"24:00:00.000000000\", \"n\": 7}\n")
        << true;
    QTest::newRow("times of day among text")
        << "tm1.jsonl" << QByteArray("{\"t\": \"soon\"}\n{\"t\": \"05:06:07.100\"}\n{\"t\": \"\"}\n{\"t\": \"24:00:00\"}\n") << true;
    QTest::newRow("times of day with empty text") << "tm4.jsonl" << QByteArray("{\"t\": \"05:06:07.50\"}\n{\"t\": \"\"}\n") << true;
    QTest::newRow("times of day after the sampled text")
        << "tm2.jsonl" << many_lines(21000, [](int i) { return QByteArray(i == 20999 ? "{\"t\": \"05:06:07.50\"}" : "{\"t\": \"soon\"}"); })
        << true;
    QTest::newRow("times of day over several pieces")
        << "tm3.jsonl" << many_lines(60000, [](int i) {
               return "{\"n\": " + QByteArray::number(i) + ", \"at\": \"" + QByteArray::number(10 + i % 14) + ":" + QByteArray::number(10 + i % 50)
                      + ":0" + QByteArray::number(i % 10) + (i % 3 ? "" : "." + QByteArray::number(i % 1000)) + "\"}";
           })
        << true;
    // Left to DuckDB's reader, which reads them its own way or words the error.
    QTest::newRow("times of day of another form")
        << "tx1.jsonl" << QByteArray("{\"t\": \"05:06:07\"}\n{\"t\": \"5:06:07\"}\n") << false;
    QTest::newRow("times of day without seconds") << "tx2.jsonl" << QByteArray("{\"t\": \"05:06:07\"}\n{\"t\": \"05:06\"}\n") << false;
    QTest::newRow("times of day after a blank") << "tx3.jsonl" << QByteArray("{\"t\": \" 05:06:07\"}\n{\"t\": \"05:06:08\"}\n") << false;
    QTest::newRow("times of day before a blank") << "tx4.jsonl" << QByteArray("{\"t\": \"05:06:07 \"}\n{\"t\": \"05:06:08\"}\n") << false;
    QTest::newRow("times of day with a Z") << "tx5.jsonl" << QByteArray("{\"t\": \"05:06:07Z\"}\n{\"t\": \"05:06:08\"}\n") << false;
    QTest::newRow("times of day with offsets")
        << "tx6.jsonl" << QByteArray("{\"t\": \"05:06:07+02:00\"}\n{\"t\": \"05:06:08-05\"}\n") << false;
    QTest::newRow("times of day past the end of the day")
        << "tx7.jsonl" << QByteArray("{\"t\": \"05:06:07\"}\n{\"t\": \"24:00:00.5\"}\n{\"t\": \"24:00:01\"}\n") << false;
    QTest::newRow("times of day with ten digits of fraction")
        << "tx8.jsonl" << QByteArray("{\"t\": \"05:06:07\"}\n{\"t\": \"05:06:07.1234567891\"}\n") << false;
    QTest::newRow("times of day and dates") << "tx10.jsonl" << QByteArray("{\"t\": \"05:06:07\"}\n{\"t\": \"2020-01-01\"}\n") << false;
    QTest::newRow("times of day and date-times")
        << "tx11.jsonl" << QByteArray("{\"t\": \"05:06:07\"}\n{\"t\": \"2020-01-01 05:06:07\"}\n") << false;
    QTest::newRow("text after the sampled times of day")
        << "tx12.jsonl" << many_lines(21000, [](int i) { return QByteArray(i == 20999 ? "{\"t\": \"soon\"}" : "{\"t\": \"01:02:03\"}"); })
        << false;
    QTest::newRow("empty file") << "f.jsonl" << QByteArray() << false;
    QTest::newRow("records without keys") << "g.jsonl" << QByteArray("{}\n{}\n") << false;
    QTest::newRow("nested values") << "h.jsonl" << QByteArray("{\"a\": [1, 2], \"b\": 1}\n{\"a\": [], \"b\": 2}\n") << false;
    QTest::newRow("a blank line") << "i.jsonl" << QByteArray("{\"a\": 1}\n\n{\"a\": 2}\n") << false;
    QTest::newRow("an array of records") << "j.json" << QByteArray("[{\"a\": 1}, {\"a\": 2}]") << false;
    QTest::newRow("a record across lines") << "k.jsonl" << QByteArray("{\"a\": 1,\n \"b\": 2}\n") << false;
    QTest::newRow("the same key twice") << "l.jsonl" << QByteArray("{\"a\": 1, \"a\": 2}\n") << false;
    QTest::newRow("only missing values") << "m.jsonl" << QByteArray("{\"a\": null, \"b\": 1}\n") << false;
    QTest::newRow("text mixed with numbers") << "n.jsonl" << QByteArray("{\"a\": \"x\"}\n{\"a\": 1}\n") << false;
    QTest::newRow("whole number beyond 64 bits") << "o.jsonl" << QByteArray("{\"a\": 18446744073709551616}\n") << false;
    QTest::newRow("dates of another form") << "p.jsonl" << QByteArray("{\"d\": \"01/02/2015\"}\n{\"d\": \"03/04/2015\"}\n") << false;
    QTest::newRow("date-times with a zone's name") << "q12.jsonl"
                                                   << QByteArray("{\"d\": \"2021-03-04 05:06:07 UTC\"}\n{\"d\": \"2021-03-05 05:06:07 UTC\"}\n")
                                                   << false;
    QTest::newRow("date-times with AM and PM") << "q13.jsonl"
                                               << QByteArray("{\"d\": \"03/04/2021 05:06:07 PM\"}\n{\"d\": \"03/05/2021 05:06:07 AM\"}\n")
                                               << false;
    QTest::newRow("dates after a blank") << "q14.jsonl" << QByteArray("{\"d\": \" 2021-03-04\"}\n{\"d\": \" 2021-03-05\"}\n") << false;
    QTest::newRow("dates as words") << "q15.jsonl" << QByteArray("{\"d\": \"infinity\"}\n{\"d\": \"-Infinity\"}\n{\"d\": \"epoch\"}\n")
                                    << false;
    QTest::newRow("times of day") << "q.jsonl" << QByteArray("{\"d\": \"10:00:00\"}\n{\"d\": \"23:59\"}\n") << false;
    QTest::newRow("dates, then date-times") << "q1.jsonl" << QByteArray("{\"d\": \"2015-01-02\"}\n{\"d\": \"2015-01-02 10:00:00\"}\n") << false;
    QTest::newRow("date-times, then dates") << "q2.jsonl" << QByteArray("{\"d\": \"2015-01-02 10:00:00\"}\n{\"d\": \"2015-01-02\"}\n") << false;
    QTest::newRow("date-times of two forms") << "q3.jsonl"
                                             << QByteArray("{\"d\": \"2015-01-02 10:00:00\"}\n{\"d\": \"2015-01-02 10:00:00.5\"}\n") << false;
    QTest::newRow("date-times with offsets") << "q4.jsonl"
                                             << QByteArray("{\"d\": \"2015-01-02T10:00:00+02:00\"}\n{\"d\": \"2015-01-02T10:00:00-05:30\"}\n")
                                             << false;
    QTest::newRow("date-times without seconds") << "q5.jsonl" << QByteArray("{\"d\": \"2015-01-02 10:00\"}\n") << false;
    QTest::newRow("a date-time that is none") << "q6.jsonl"
                                              << QByteArray("{\"d\": \"2015-01-02 10:00:00\"}\n{\"d\": \"2015-02-30 10:00:00\"}\n") << false;
    QTest::newRow("text among date-times") << "q7.jsonl" << QByteArray("{\"d\": \"2015-01-02 10:00:00\"}\n{\"d\": \"soon\"}\n") << false;
    QTest::newRow("date-times with empty text") << "q8.jsonl" << QByteArray("{\"d\": \"2015-01-02 10:00:00\"}\n{\"d\": \"\"}\n") << false;
    QTest::newRow("text after the sampled date-times")
        << "q9.jsonl" << many_lines(21000, [](int i) { return QByteArray(i == 20999 ? "{\"d\": \"soon\"}" : "{\"d\": \"2020-01-01 01:02:03\"}"); })
        << false;
    QTest::newRow("a date after the sampled date-times")
        << "q10.jsonl" << many_lines(21000, [](int i) { return QByteArray(i == 20999 ? "{\"d\": \"2020-01-01\"}" : "{\"d\": \"2020-01-01 01:02:03\"}"); })
        << false;
    QTest::newRow("another form after the sampled date-times")
        << "q11.jsonl"
        << many_lines(21000, [](int i) { return QByteArray(i == 20999 ? "{\"d\": \"2020-01-01T01:02:03\"}" : "{\"d\": \"2020-01-01 01:02:03\"}"); })
        << false;
    QTest::newRow("dates with empty text") << "r.jsonl" << QByteArray("{\"d\": \"2015-01-02\"}\n{\"d\": \"\"}\n") << false;
    QTest::newRow("fraction after the sampled records")
        << "s.jsonl" << many_lines(21000, [](int i) { return "{\"a\": " + QByteArray(i == 20999 ? "1.5" : "1") + "}"; }) << false;
    QTest::newRow("key first named after the sampled records")
        << "t.jsonl" << many_lines(21000, [](int i) { return QByteArray(i == 20999 ? "{\"a\": 1, \"z\": 2}" : "{\"a\": 1}"); }) << false;
    QTest::newRow("broken record at the end") << "u.jsonl" << QByteArray("{\"a\": 1}\n{\"a\": 2") << false;
}

void TstCsvReader::json_same_as_duckdb()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fast);
    const QString path = write_file(name, bytes);
    QVERIFY(!path.isEmpty());
    compare_with_duckdb(path, read_json_fast(path, nullptr), fast);
}

void TstCsvReader::json_stored_as_csv()
{
    // The same flights as CSV and as JSON lines, a few missing values among them.
    static const char *const airports[] = {"LAS", "PHL", "ATL", "SAV", "MCI"};
    QByteArray csv("date,delay,distance,origin,destination\n");
    QByteArray jsonl;
    for (int i = 0; i < 50000; ++i) {
        const QByteArray date = "2001-01-" + QByteArray::number(10 + i / 3000) + " 0" + QByteArray::number(i % 10) + ":01:00";
        const QByteArray delay = i % 1000 == 7 ? QByteArray() : QByteArray::number(i % 97 - 10);
        const QByteArray distance = QByteArray::number(i * 7 % 2500);
        const QByteArray origin = airports[i % 5];
        const QByteArray destination = i % 999 == 3 ? QByteArray() : QByteArray("LONGER ") + airports[(i / 5) % 5];
        csv += date + ',' + delay + ',' + distance + ',' + origin + ',' + destination + '\n';
        jsonl += "{\"date\":\"" + date + "\",\"delay\":" + (delay.isEmpty() ? QByteArray("null") : delay) + ",\"distance\":" + distance
                 + ",\"origin\":\"" + origin + "\",\"destination\":"
                 + (destination.isEmpty() ? QByteArray("null") : '"' + destination + '"') + "}\n";
    }
    const QString csv_path = write_file(QStringLiteral("flights.csv"), csv);
    const QString json_path = write_file(QStringLiteral("flights.jsonl"), jsonl);
    QVERIFY(!csv_path.isEmpty() && !json_path.isEmpty());
    const DataFrame::Ptr from_csv = read_local_file(csv_path);
    const DataFrame::Ptr from_json = read_local_file(json_path);
    QCOMPARE(describe(*from_json), describe(*from_csv));
    QCOMPARE(storage_of(*from_json), storage_of(*from_csv));
}

void TstCsvReader::cancel_stops_the_read_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("csv") << "cancel.csv" << many_rows(1000, "a,b", [](int i) { return QByteArray::number(i) + ",x"; });
    QTest::newRow("json lines") << "cancel.jsonl"
                                << many_lines(1000, [](int i) { return "{\"a\": " + QByteArray::number(i) + ", \"b\": \"x\"}"; });
}

void TstCsvReader::cancel_stops_the_read()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    const QString path = write_file(name, bytes);
    QVERIFY(!path.isEmpty());
    const std::atomic_bool cancel{true};
    LocalReadOptions options;
    options.cancel = &cancel;
    try {
        read_local_file(path, options);
        QFAIL("a cancelled read returned a frame");
    } catch (const ZLVError &e) {
        QVERIFY2(e.message().contains(QLatin1String("cancelled")), qPrintable(e.message()));
    }
}

QTEST_GUILESS_MAIN(TstCsvReader)
#include "tst_csv_reader.moc"
