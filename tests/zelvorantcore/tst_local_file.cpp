/*
 * Checks the readers and writers of local data files against files the tests write themselves into
 * one temporary folder. A data function lists the cases, and its partner writes the file, reads it
 * through read_local_file() and compares names, types and cells, or expects a UserError whose
 * message holds a given text. Frames become plain text first, through tsv() or cells_of(), so that
 * a difference can be read in the test's output. The folder and one sample frame are shared by the
 * tests; a test that reuses a file name writes the file anew or relies on its content staying the
 * same.
 */
#include "zelvorantcore/base/zip_util.h"
#include "test_files.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/engine/readers/xlsx_read.h"
#include "zelvorantcore/sheets/ws.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTimeZone>
#include <QTemporaryDir>
#include <QTest>

#include <set>

namespace {

// Asks the writer's own defaults for the line end, so that tsv() works whichever terminator they
// hold.
QString nl()
{
    return DelimitedOptions().line_terminator;
}

// Tab-separated text written with "\n" line ends, for comparing frames in tables.
QString tsv(const DataFrame &df)
{
    // The replacement runs over the whole text, so a terminator inside a cell is turned into "\n"
    // as well, and a missing value looks the same as an empty text. Where either difference
    // matters, compare null counts too or use cells_of().
    QString text = df.to_tsv();
    text.replace(nl(), QStringLiteral("\n"));
    return text;
}

// A workbook around the rows of its one sheet; style 1 is a date format.
void write_xlsx(const QString &path, const QByteArray &rows)
{
    // The sheet's part is named data.xml and is reached through the relationship rId7. A reader
    // that guessed sheet1.xml, or built the part's name from sheetId, would find nothing. The rows
    // are inserted as they are, so the caller must pass well-formed XML.
    ZipWriter zip(path);
    zip.add(QStringLiteral("[Content_Types].xml"), "<Types/>");
    zip.add(QStringLiteral("xl/workbook.xml"),
            "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId7\"/></sheets></workbook>");
    zip.add(QStringLiteral("xl/_rels/workbook.xml.rels"),
            "<Relationships><Relationship Id=\"rId7\" Target=\"worksheets/data.xml\"/></Relationships>");
    // Cells of type "s" hold an index into this list: 0 is "amount", 1 is "name", 2 is "Émile".
    // The second entry is split into two runs that must be joined, and its phonetic run (rPh)
    // holds an "x" that must stay out, or the header would read "namex".
    zip.add(QStringLiteral("xl/sharedStrings.xml"),
            "<sst><si><t>amount</t></si><si><r><t>na</t></r><r><t>me</t></r><rPh><t>x</t></rPh></si><si><t>Émile</t></si></sst>");
    // A cell's s attribute is an index into cellXfs, not a format number. With s="1" the second xf
    // applies, which points to numFmtId 164 and its pattern of year, month, day and time; a cell
    // without s takes the first xf and stays a plain number.
    zip.add(QStringLiteral("xl/styles.xml"),
            "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd hh:mm\"/></numFmts><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>");
    zip.add(QStringLiteral("xl/worksheets/data.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>\n"
            + rows + "</sheetData></worksheet>");
    // The directory of a ZIP file comes after its entries, so the archive has to be closed before
    // a test opens it.
    zip.close();
}

// Shared and inline strings, rich text, a date style, booleans, an error cell, a gap in a row
// and a column without a header.
void write_handmade_xlsx(const QString &path)
{
    // Cell E2 stands under no header, and row 3 leaves out B and E, so values must be placed by
    // their references and not by counting cells. Serial 45292.5 is noon on 2024-01-01: the whole
    // part counts days, the fraction is the part of the day gone by.
    write_xlsx(path,
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>when</t></is></c><c r=\"D1\" t=\"str\"><v>ok</v></c></row>\n"
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>2</v></c><c r=\"C2\" s=\"1\"><v>45292.5</v></c><c r=\"D2\" t=\"b\"><v>1</v></c><c r=\"E2\"><v>7</v></c></row>\n"
        "<row r=\"3\"><c r=\"A3\"><v>2.5</v></c><c r=\"C3\" s=\"1\"><v>45293</v></c><c r=\"D3\" t=\"b\"><v>0</v></c></row>\n"
        "<row r=\"4\"><c r=\"A4\" t=\"e\"><v>#N/A</v></c><c r=\"B4\" t=\"inlineStr\"><is><t>x &amp; y</t></is></c><c r=\"D4\" t=\"b\"><v>1</v></c></row>\n");
}

// Builds a cell without a reference, which therefore lands in the column after the cell before it,
// or in the first column of its row. The text is not escaped: a "&" or "<" in it would break the
// sheet's XML.
QByteArray text_cell(const char *text)
{
    return QByteArray("<c t=\"inlineStr\"><is><t>") + text + "</t></is></c>";
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order of their
// declaration, each with the rows of the slot of the same name ending in _data. A new test has to
// be declared here among the slots, or it never runs.
class TstLocalFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void file_types_data();
    void file_types();
    void readers_data();
    void readers();
    void cell_refs_data();
    void cell_refs();
    void xlsx_handmade();
    void xlsx_sheets_data();
    void xlsx_sheets();
    void xlsx_damaged_part();
    void excel_export_dates_data();
    void excel_export_dates();
    void exports_read_back_data();
    void exports_read_back();
    void writers_round_trip_data();
    void writers_round_trip();
    void sampling_data();
    void sampling();
    void parquet_row_groups_data();
    void parquet_row_groups();
    void mixed_values_after_the_sniffed_rows();
    void read_exactly_data();
    void read_exactly();
    void column_names_data();
    void column_names();
    void bad_input_data();
    void bad_input();
    void invalid_json_is_refused_data();
    void invalid_json_is_refused();
    void long_json_is_read_data();
    void long_json_is_read();
    void file_read_stats_data();
    void file_read_stats();

private:
    // Lives as long as the test object and is removed with it, so files of one test are still
    // there for the next. Two tests using the same name with different content must each write
    // their file first.
    QTemporaryDir _dir;
    // Built once in initTestCase() and only read afterwards.
    DataFrame::Ptr _sample;
    QString path(const QString &name) const { return _dir.filePath(name); }
};

// Qt Test runs this before the other tests and skips them all when it fails, so they need not
// check the folder or the sample again.
void TstLocalFile::initTestCase()
{
    QVERIFY(_dir.isValid());
    // The rows hold what a file format can lose: quotes and a comma inside a text, a missing
    // number between two others, and a last row with missing text, boolean and time. The ids are
    // 32-bit integers in DuckDB, which matters to the types writers_round_trip_data() expects.
    _sample = run_sql({}, QStringLiteral(
        "SELECT * FROM (VALUES (1, 2.5, 'a', TRUE, TIMESTAMP '2024-01-01 10:00:00'), "
        "(2, NULL, 'b \"q\", c', FALSE, TIMESTAMP '2024-01-02 00:00:00'), "
        "(3, -1.0, NULL, NULL, NULL)) t(id, x, s, flag, ts)"));
}

void TstLocalFile::file_types_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::newRow("csv") << "a.csv" << int(LocalFileType::Csv);
    QTest::newRow("upper case") << "A.CSV" << int(LocalFileType::Csv);
    // A file still carrying ".part" after its real extension is judged by the extension before it;
    // readers_data() also reads such a file.
    QTest::newRow("part") << "export.csv.part" << int(LocalFileType::Csv);
    QTest::newRow("tsv") << "t.tsv" << int(LocalFileType::Csv);
    QTest::newRow("xlsx") << "Book.XLSX" << int(LocalFileType::Excel);
    QTest::newRow("json") << "r.json" << int(LocalFileType::Json);
    QTest::newRow("ndjson") << "r.ndjson" << int(LocalFileType::Json);
    QTest::newRow("parquet") << "p.Parquet" << int(LocalFileType::Parquet);
    QTest::newRow("worksheet") << "w.zlv" << int(LocalFileType::Worksheet);
    QTest::newRow("old excel") << "old.xls" << int(LocalFileType::Unknown);
    QTest::newRow("no extension") << "README" << int(LocalFileType::Unknown);
}

void TstLocalFile::file_types()
{
    QFETCH(QString, name);
    QFETCH(int, type);
    // The folder is only put in front of the name and need not exist: the type comes from the name
    // alone. The enum is compared as int because the data column holds ints.
    QCOMPARE(int(local_file_type(QStringLiteral("/data/") + name)), type);
    // Ties the two functions together: whatever has a known type can be opened, and nothing else.
    QCOMPARE(can_app_open(name), type != int(LocalFileType::Unknown));
}

void TstLocalFile::readers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("dtypes");
    QTest::addColumn<QString>("text");
    // The price missing in the second row must leave the column float64 and come back as an empty
    // field. The day column holds no time of day in any row, so the text shows dates alone.
    QTest::newRow("csv with types") << "t.csv" << QByteArray("id,price,name,day,ok\n1,2.5,x,2024-01-31,True\n2,,\"y, z\",2024-02-01,False\n")
                                    << QStringList{"int64", "float64", "object", "datetime64[ns]", "bool"}
                                    << "id\tprice\tname\tday\tok\n1\t2.5\tx\t2024-01-31\tTrue\n2\t\ty, z\t2024-02-01\tFalse\n";
    // The literal is split after \xBF because a hex escape takes every hex digit that follows:
    // unsplit, the "a" of the header would become part of the escape. The byte order mark must not
    // end up in the first column's name.
    QTest::newRow("quoted newline and BOM") << "q.CSV" << QByteArray("\xEF\xBB\xBF" "a,b\n1,\"two\nlines\"\n")
                                            << QStringList{"int64", "object"} << "a\tb\n1\t\"two\nlines\"\n";
    QTest::newRow("semicolons") << "s.csv" << QByteArray("a;b\n1;x\n2;y\n") << QStringList{"int64", "object"}
                                << "a\tb\n1\tx\n2\ty\n";
    QTest::newRow("tsv") << "t.tsv" << QByteArray("a\tb\n1\tx,y\n") << QStringList{"int64", "object"} << "a\tb\n1\tx,y\n";
    QTest::newRow("part file") << "data.csv.part" << QByteArray("v\n10\n20\n") << QStringList{"int64"} << "v\n10\n20\n";
    QTest::newRow("json records") << "r.json" << QByteArray("[{\"a\": 1, \"b\": \"x\"}, {\"a\": 2, \"b\": null}]")
                                  << QStringList{"int64", "object"} << "a\tb\n1\tx\n2\t\n";
    // JSON values as the other readers give them: text without JSON quotes, whole numbers past
    // 63 bits as unsigned ones, dates and times in the forms the CSV reader takes.
    QTest::newRow("json text mixed with numbers") << "mixed.json"
                                                  << QByteArray("[{\"title\": \"The Land Girls\", \"y\": 1}, {\"title\": 1776, \"y\": 2}, "
                                                                "{\"title\": {\"k\": [1]}, \"y\": 3}]")
                                                  << QStringList{"object", "int64"} << "title\ty\nThe Land Girls\t1\n1776\t2\n\"{\"\"k\"\":[1]}\"\t3\n";
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a detour
    // through floating point would show up as ...992. 9223372036854775808 is 2^63, one past the
    // largest int64, and turns column n into uint64. The value in the nested object is 2^64 - 1.
    QTest::newRow("json integers from 2^63 on") << "wide.json"
                                                << QByteArray("[{\"id\": 9007199254740993, \"n\": 1, \"s\": {\"v\": 1}}, "
                                                              "{\"id\": 2, \"n\": 9223372036854775808, \"s\": {\"v\": 18446744073709551615}}]")
                                                << QStringList{"int64", "uint64", "object"}
                                                << "id\tn\ts\n9007199254740993\t1\t{'v': 1}\n2\t9223372036854775808\t{'v': 18446744073709551615}\n";
    QTest::newRow("json whole number of 20 digits") << "twenty.json" << QByteArray("[{\"n\": 12345678901234567890}, {\"n\": 7}]")
                                                    << QStringList{"uint64"} << "n\n12345678901234567890\n7\n";
    // One expected text serves the CSV and the JSON row, so both readers must agree. In column c
    // the offset is taken into account: 05:06:07+02:00 becomes 03:06:07 in UTC, while a value
    // without offset stays as written. Column d holds only dates and shows no time.
    const QString times = QStringLiteral("a\tb\tc\td\n2021-03-04 05:06:07\t2021-03-04 05:06:00\t2021-03-04 05:06:07.500000\t2021-03-04\n"
                                         "2021-03-05 05:06:07\t\t2021-03-05 03:06:07\t2021-03-05\n");
    const QStringList time_types{"datetime64[ns]", "datetime64[ns]", "datetime64[ns]", "datetime64[ns]"};
    QTest::newRow("csv dates and times") << "times.csv"
                                         << QByteArray("a,b,c,d\n2021-03-04T05:06:07Z,2021/03/04 05:06,2021-03-04T05:06:07.5,2021/03/04\n"
                                                       "2021-03-05T05:06:07Z,,2021-03-05T05:06:07+02:00,2021/03/05\n")
                                         << time_types << times;
    QTest::newRow("json dates and times") << "times.jsonl"
                                          << QByteArray("{\"a\": \"2021-03-04T05:06:07Z\", \"b\": \"2021/03/04 05:06\", \"c\": \"2021-03-04T05:06:07.5\", \"d\": \"2021/03/04\"}\n"
                                                        "{\"a\": \"2021-03-05T05:06:07Z\", \"b\": null, \"c\": \"2021-03-05T05:06:07+02:00\", \"d\": \"2021/03/05\"}\n")
                                          << time_types << times;
    QTest::newRow("json lines of flights") << "flights.jsonl"
                                           << QByteArray("{\"date\":\"2001-01-01 00:01:00\",\"delay\":33,\"distance\":2176,\"origin\":\"LAS\"}\n"
                                                         "{\"date\":\"2001-12-31 23:59:59\",\"delay\":-5,\"distance\":215,\"origin\":\"ATL\"}\n")
                                           << QStringList{"datetime64[ns]", "int64", "int64", "object"}
                                           << "date\tdelay\tdistance\torigin\n2001-01-01 00:01:00\t33\t2176\tLAS\n2001-12-31 23:59:59\t-5\t215\tATL\n";
    // Pattern characters in a name: the one file named, never the files the pattern matches.
    QTest::newRow("brackets in the name") << "data[1].csv" << QByteArray("v\n1\n") << QStringList{"int64"} << "v\n1\n";
    // The star is an ordinary character of the file name here. A file system that forbids it could
    // not hold this file.
    QTest::newRow("star in the name") << "a*.json" << QByteArray("[{\"v\": 1}]") << QStringList{"int64"} << "v\n1\n";
    QTest::newRow("question mark in the name") << "q?.csv" << QByteArray("v\n1\n") << QStringList{"int64"} << "v\n1\n";
    // The empty list stays "[]" and is not taken for a missing value. The whole number 2 shows as
    // 2.0 because the 1.5 before it makes the column float64.
    QTest::newRow("json lines with nesting") << "r.jsonl" << QByteArray("{\"a\": [1, 2], \"t\": 1.5}\n{\"a\": [], \"t\": 2}\n")
                                             << QStringList{"object", "float64"} << "a\tt\n[1, 2]\t1.5\n[]\t2.0\n";
}

void TstLocalFile::readers()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, dtypes);
    QFETCH(QString, text);
    write_file(path(name), content);
    // Files a pattern in the name would match, holding other values.
    for (const QString &decoy : {QString(name).replace(QLatin1String("[1]"), QLatin1String("1")),
                                 QString(name).replace(QLatin1Char('*'), QLatin1Char('b')),
                                 QString(name).replace(QLatin1Char('?'), QLatin1Char('q'))}) {
        // A name without pattern characters yields decoys equal to itself, and writing those would
        // overwrite the file under test. For "data[1].csv" the decoy is data1.csv, for "a*.json"
        // it is ab.json. A decoy's column is called w, so a read that strayed into it shows in the
        // types or the text.
        if (decoy != name)
            write_file(path(decoy), name.endsWith(QLatin1String(".json")) ? QByteArray("[{\"w\": \"x\"}]") : QByteArray("w\nx\n"));
    }
    FileReadStats stats;
    // Empty options read the whole file, which is why the total below must equal the sample and
    // count as exact.
    const DataFrame::Ptr df = read_local_file(path(name), {}, &stats);
    QCOMPARE(df->dtype_names(), dtypes);
    QCOMPARE(tsv(*df), text);
    QCOMPARE(stats.sample_rows, df->row_count());
    QCOMPARE(stats.total_rows, df->row_count());
    QVERIFY(stats.total_rows_exact);
}

void TstLocalFile::cell_refs_data()
{
    QTest::addColumn<QString>("ref");
    // Zero-based; -1 when the reference is refused.
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::newRow("A1") << "A1" << 0 << 0;
    QTest::newRow("Z9") << "Z9" << 8 << 25;
    QTest::newRow("AA10") << "AA10" << 9 << 26;
    // Letters are digits of base 26 that run from 1 to 26: XFD is 24 * 676 + 6 * 26 + 4 = 16384,
    // so the zero-based column is 16383. The last row, 1048576, becomes 1048575. The refused cases
    // below lie one step past each of these limits.
    QTest::newRow("last cell") << "XFD1048576" << 1048575 << 16383;
    QTest::newRow("lower case") << "xfd2" << 1 << 16383;
    QTest::newRow("mixed case") << "aB3" << 2 << 27;
    QTest::newRow("column after XFD") << "XFE1" << -1 << -1;
    QTest::newRow("four letters") << "AAAA1" << -1 << -1;
    QTest::newRow("row zero") << "A0" << -1 << -1;
    QTest::newRow("row after the last") << "A1048577" << -1 << -1;
    // The number does not fit in 32 bits. A parser that let it wrap could end at a row that looks
    // valid.
    QTest::newRow("row that overflows") << "A99999999999" << -1 << -1;
    QTest::newRow("digits first") << "1A" << -1 << -1;
    QTest::newRow("empty") << "" << -1 << -1;
    QTest::newRow("letters only") << "AB" << -1 << -1;
    QTest::newRow("trailing text") << "A1B" << -1 << -1;
    QTest::newRow("signed row") << "A-1" << -1 << -1;
    QTest::newRow("accented letter") << "É1" << -1 << -1;
    // Tests such as QChar::isLetter() and isDigit() accept this letter and the Arabic-Indic digit
    // below. A reference may use only ASCII letters and digits, so the parser cannot lean on them.
    QTest::newRow("full-width letter") << "\uFF21" "1" << -1 << -1;
    QTest::newRow("Arabic-Indic digit") << "A\u0661" << -1 << -1;
}

void TstLocalFile::cell_refs()
{
    QFETCH(QString, ref);
    QFETCH(int, row);
    QFETCH(int, col);
    const std::optional<xlsx::CellRef> parsed = xlsx::parse_cell_ref(ref);
    // The row decides alone whether a case is to be refused; the -1 in the column is there for the
    // reader of the table and is not compared.
    QCOMPARE(parsed.has_value(), row >= 0);
    if (parsed) {
        QCOMPARE(parsed->row, row);
        QCOMPARE(parsed->col, col);
    }
}

void TstLocalFile::xlsx_handmade()
{
    write_handmade_xlsx(path(QStringLiteral("hand.xlsx")));
    const DataFrame::Ptr df = read_local_file(path(QStringLiteral("hand.xlsx")));
    // The fifth column has no header cell and is named by its zero-based position, hence column4.
    QCOMPARE(df->column_names(), QStringList({"amount", "name", "when", "ok", "column4"}));
    // One 2.5 makes the amounts float64, so the 1 shows as 1.0. The error cell #N/A counts as a
    // missing value and leaves the type alone, and the unnamed column stays int64 although only
    // one row fills it.
    QCOMPARE(df->dtype_names(), QStringList({"float64", "object", "datetime64[ns]", "bool", "int64"}));
    QCOMPARE(tsv(*df), QStringLiteral("amount\tname\twhen\tok\tcolumn4\n"
                                      "1.0\tÉmile\t2024-01-01 12:00:00\tTrue\t7\n"
                                      "2.5\t\t2024-01-02 00:00:00\tFalse\t\n"
                                      "\tx & y\t\tTrue\t\n"));
    // The sampling path must cope with the same hand-written sheet, and the header row must not
    // count as the one row asked for.
    LocalReadOptions top;
    top.sampling_technique = QStringLiteral("Top");
    top.rows = 1;
    QCOMPARE(read_local_file(path(QStringLiteral("hand.xlsx")), top)->row_count(), 1);
}

void TstLocalFile::xlsx_sheets_data()
{
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QStringList>("dtypes");
    // The frame as tab-separated text, or a part of the error message when dtypes is empty.
    QTest::addColumn<QString>("expected");
    // A formula is never computed: its cached value is taken, and without one the cell is missing.
    // The three ways to have none are an empty v element, a self-closed one and no v element at
    // all. Column B must stay int64 and not turn into text because of them.
    QTest::newRow("formulas without cached values")
        << QByteArray("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>n</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>twice</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>label</t></is></c></row>"
                      "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><f>A2*2</f><v>2</v></c><c r=\"C2\" t=\"str\"><f>\"x\"&amp;A2</f><v>x1</v></c></row>"
                      "<row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\"><f>A3*2</f><v></v></c><c r=\"C3\" t=\"str\"><f>\"x\"&amp;A3</f><v/></c></row>"
                      "<row r=\"4\"><c r=\"A4\"><v>3</v></c><c r=\"B4\"><f>A4*2</f></c><c r=\"C4\" t=\"str\"><f>\"x\"&amp;A4</f></c></row>")
        << QStringList{"int64", "int64", "object"} << "n\ttwice\tlabel\n1\t2\tx1\n2\t\t\n3\t\t\n";
    QTest::newRow("cells without references")
        << QByteArray("<row>" + text_cell("a") + text_cell("b") + "</row><row><c><v>1</v></c><c><v>2</v></c></row>"
                      "<row><c><v>3</v></c><c><v>4</v></c></row>")
        << QStringList{"int64", "int64"} << "a\tb\n1\t2\n3\t4\n";
    // Sheet row 2 does not exist and still yields a row of missing values. Column A holds nothing
    // and is left out, so the frame begins at B. The cell after B3 becomes C3, and D, third in the
    // frame and without a header, is named column2, counted from the frame's first column.
    QTest::newRow("a cell without reference follows the one before")
        << QByteArray("<row r=\"1\"><c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c>" + text_cell("c")
                      + "</row><row r=\"3\"><c r=\"B3\"><v>3</v></c><c><v>1</v></c><c r=\"D3\"><v>2</v></c></row>")
        << QStringList{"int64", "int64", "int64"} << "b\tc\tcolumn2\n\t\t\n3\t1\t2\n";
    // Cells of type "d" carry ISO text instead of a serial number, so 1899-01-02, which lies
    // before the days Excel counts, is a valid date here. The fraction .250 must survive as
    // microseconds.
    QTest::newRow("ISO dates")
        << QByteArray("<row>" + text_cell("when") + text_cell("day") + "</row>"
                      "<row><c t=\"d\"><v>2021-03-04T05:06:07</v></c><c t=\"d\"><v>2021-03-04</v></c></row>"
                      "<row><c t=\"d\"><v>1999-12-31T23:59:59.250</v></c><c t=\"d\"><v>1899-01-02</v></c></row>")
        << QStringList{"datetime64[ns]", "datetime64[ns]"}
        << "when\tday\n2021-03-04 05:06:07\t2021-03-04\n1999-12-31 23:59:59.250000\t1899-01-02\n";
    // A position outside the sheet's limits ends the read with a message. Following it would only
    // make the frame longer than a sheet can be.
    QTest::newRow("row beyond Excel's last")
        << QByteArray("<row r=\"1\">" + text_cell("a") + "</row><row r=\"1048577\"><c r=\"A1048577\"><v>1</v></c></row>")
        << QStringList() << "outside Excel's 1,048,576 rows";
    QTest::newRow("row number zero")
        << QByteArray("<row r=\"0\">" + text_cell("a") + "</row>") << QStringList() << "outside Excel's 1,048,576 rows";
    QTest::newRow("row number not a number")
        << QByteArray("<row r=\"1\">" + text_cell("a") + "</row><row r=\"two\"><c><v>1</v></c></row>")
        << QStringList() << "row \"two\"";
    QTest::newRow("column beyond Excel's last")
        << QByteArray("<row r=\"1\">" + text_cell("a") + "</row><row r=\"2\"><c r=\"XFE2\"><v>1</v></c></row>")
        << QStringList() << "cell \"XFE2\"";
    QTest::newRow("references in lower case")
        << QByteArray("<row r=\"1\"><c r=\"a1\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"b1\" t=\"inlineStr\"><is><t>b</t></is></c></row>"
                      "<row r=\"2\"><c r=\"a2\"><v>1</v></c><c r=\"b2\"><v>2</v></c></row><row r=\"3\"><c r=\"b3\"><v>4</v></c></row>")
        << QStringList{"int64", "int64"} << "a\tb\n1\t2\n\t4\n";
    // The literal is split because the digit 2 would otherwise be read as part of the escape \x89.
    // The two bytes are "É" in UTF-8, and the message must show that letter and not its bytes.
    QTest::newRow("reference with an accented letter")
        << QByteArray("<row r=\"1\">" + text_cell("a") + "</row><row r=\"2\"><c r=\"\xC3\x89" "2\"><v>1</v></c></row>")
        << QStringList() << "cell \"\u00C92\"";
    QTest::newRow("reference without a row")
        << QByteArray("<row r=\"1\">" + text_cell("a") + "</row><row r=\"2\"><c r=\"B\"><v>1</v></c></row>")
        << QStringList() << "cell \"B\"";
    QTest::newRow("column letters that overflow")
        << QByteArray("<row r=\"1\">" + text_cell("a") + "</row><row r=\"2\"><c r=\"ZZZZZZZZZZZZZZZZZZZZ2\"><v>1</v></c></row>")
        << QStringList() << "cell \"ZZZZZZZZZZZZZZZZZZZZ2\"";
    // The first cell stands in the last column allowed, so the one after it would be column
    // 16,385. The limit must hold for counted positions as well as for written references.
    QTest::newRow("cell without reference after Excel's last column")
        << QByteArray("<row r=\"1\"><c r=\"XFD1\" t=\"inlineStr\"><is><t>a</t></is></c><c><v>1</v></c></row>")
        << QStringList() << "16,384 columns";
    // Two cells per column, a million rows apart: the frame would be far larger than the file.
    QByteArray far_apart("<row r=\"1\">");
    // The 3000 headers and 3000 values make the 6,000 cells the message names. A frame covering
    // them would have 1,048,575 rows of 3000 columns, over three billion cells, from a small file;
    // the reader must notice this before it sets memory aside.
    for (int i = 0; i < 3000; ++i)
        far_apart += text_cell("h");
    far_apart += "</row><row r=\"1048576\">";
    for (int i = 0; i < 3000; ++i)
        far_apart += "<c><v>1</v></c>";
    far_apart += "</row>";
    QTest::newRow("cells far apart") << far_apart << QStringList() << "holds only 6,000 values";
}

void TstLocalFile::xlsx_sheets()
{
    QFETCH(QByteArray, rows);
    QFETCH(QStringList, dtypes);
    QFETCH(QString, expected);
    const QString file = path(QStringLiteral("sheet.xlsx"));
    write_xlsx(file, rows);
    // An empty list of types marks the cases that must fail; for them the expected text is a part
    // of the error message.
    if (dtypes.isEmpty()) {
        try {
            read_local_file(file);
            QFAIL("a damaged sheet was read");
        } catch (const UserError &e) {
            QVERIFY2(e.message().contains(expected), qPrintable(e.message()));
        }
        return;
    }
    const DataFrame::Ptr df = read_local_file(file);
    QCOMPARE(df->dtype_names(), dtypes);
    QCOMPARE(tsv(*df), expected);
}

void TstLocalFile::xlsx_damaged_part()
{
    // One changed byte anywhere in the sheet's compressed data ends the read with a message.
    QByteArray rows("<row r=\"1\">" + text_cell("n") + "</row>");
    // The values differ from row to row so that the compressed data is long enough to be damaged
    // at several places well apart.
    for (int r = 2; r <= 3000; ++r)
        rows += "<row r=\"" + QByteArray::number(r) + "\"><c r=\"A" + QByteArray::number(r) + "\"><v>"
                + QByteArray::number(r * 7) + "</v></c></row>";
    const QString good = path(QStringLiteral("good.xlsx"));
    write_xlsx(good, rows);
    QFile f(good);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    const QByteArray entry("xl/worksheets/data.xml");
    // A local header in a ZIP file has 30 fixed bytes followed by the entry's name, and a record
    // of the central directory has 46. Stepping back from the name finds the start of each. The
    // first match is the local header; the second search starts behind that name and so finds the
    // directory's record.
    const qsizetype local = bytes.indexOf(entry) - 30;
    const qsizetype central = bytes.indexOf(entry, local + 30 + entry.size()) - 46;
    QVERIFY(local >= 0 && central > local);
    // ZIP numbers are stored with the low byte first. The casts through uchar keep bytes from 0x80
    // on from becoming negative.
    auto u16 = [&](qsizetype at) { return int(uchar(bytes[at])) | int(uchar(bytes[at + 1])) << 8; };
    // The compressed data follows the fixed header, the name (its length at offset 26) and the
    // extra field (its length at offset 28). The extra field may differ between writers, so its
    // length is read and not assumed to be zero.
    const qsizetype data = local + 30 + u16(local + 26) + u16(local + 28);
    // The compressed size is a 32-bit number at offset 20 of the directory's record, put together
    // from two 16-bit halves. The directory is used because a local header may leave its sizes at
    // zero when the entry was written as a stream.
    const qsizetype size = qsizetype(u16(central + 20)) | qsizetype(u16(central + 22)) << 16;
    // Keeps the offsets 3 and size - 10 used below inside the data and apart from each other.
    QVERIFY(size > 100);
    for (const qsizetype at : {qsizetype(3), size / 4, size / 2, size - 10}) {
        QByteArray damaged = bytes;
        // Flips a single bit and leaves the length as it was. Such data may still unpack without
        // complaint into other text, for instance with one digit changed, and then only the
        // checksum stored with the entry tells that it is damaged.
        damaged[data + at] = char(damaged[data + at] ^ 0x10);
        const QString file = path(QStringLiteral("flipped.xlsx"));
        write_file(file, damaged);
        try {
            read_local_file(file);
            QFAIL(qPrintable(QStringLiteral("a damaged sheet was read (byte %1)").arg(at)));
        } catch (const UserError &e) {
            QVERIFY2(e.message().contains(QLatin1String("damaged")), qPrintable(e.message()));
        }
    }
}

void TstLocalFile::excel_export_dates_data()
{
    QTest::addColumn<QDateTime>("when");
    // The cell's serial number, or empty when the value is written as text.
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("back");
    // The values are made in UTC so that the time zone of the machine running the tests cannot
    // shift a serial number.
    auto at = [](int y, int m, int d, int h = 0, int min = 0) { return QDateTime(QDate(y, m, d), QTime(h, min), QTimeZone::utc()); };
    QTest::newRow("this century") << at(2024, 1, 1, 12) << "45292.5" << "2024-01-01 12:00:00";
    // Excel counts a 29 February 1900 that never was and gives it serial 60. 28 February is
    // therefore 59 and 1 March is 61, and a writer that merely subtracts dates is off by one on
    // one side of the gap.
    QTest::newRow("last day of February 1900") << at(1900, 2, 28) << "59" << "1900-02-28 00:00:00";
    QTest::newRow("first day of March 1900") << at(1900, 3, 1) << "61" << "1900-03-01 00:00:00";
    QTest::newRow("Excel's first day") << at(1900, 1, 1, 12) << "1.5" << "1900-01-01 12:00:00";
    // Serial 0 is the day before 1 January 1900, so six in the morning is 0.25. A day earlier the
    // serial would be negative, and from the year 10000 on it is past Excel's range; those two
    // cases are written as text.
    QTest::newRow("time of day only") << at(1899, 12, 31, 6) << "0.25" << "1899-12-31 06:00:00";
    QTest::newRow("before Excel's first day") << at(1899, 12, 30, 6) << "" << "1899-12-30 06:00:00";
    QTest::newRow("after Excel's last day") << at(10000, 1, 1) << "" << "10000-01-01 00:00:00";
}

void TstLocalFile::excel_export_dates()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, serial);
    QFETCH(QString, back);
    // A frame of one column and one row: the value is appended to column 0, in microseconds.
    DataFrameBuilder b;
    b.add_column(QStringLiteral("when"), DType::DateTime);
    b.append_datetime(0, datetime_to_micros(when));
    const QString file = path(QStringLiteral("dates.xlsx"));
    export_frame(*b.build(), file);
    ZipReader zip;
    QVERIFY(zip.open(file));
    const QString sheet = QString::fromUtf8(zip.read(QStringLiteral("xl/worksheets/sheet1.xml")));
    // Row 1 holds the header, so the value is in A2. The first group takes the cell's attributes,
    // the second its content; the lazy match stops at the first closing tag and does not run on
    // into later cells.
    const QRegularExpressionMatch cell = QRegularExpression(QStringLiteral("<c r=\"A2\"([^>]*)>(.*?)</c>")).match(sheet);
    QVERIFY2(cell.hasMatch(), qPrintable(sheet));
    // A t attribute marks a cell that is no plain number. For the other cases the stored number
    // itself is compared, since reading it back could hide a writer and a reader that are wrong in
    // the same way.
    if (serial.isEmpty())
        QVERIFY2(cell.captured(1).contains(QLatin1String("t=\"")), qPrintable(cell.captured(0)));
    else
        QCOMPARE(cell.captured(2), QStringLiteral("<v>%1</v>").arg(serial));
    // Text and number must give the same result to the user. Unlike the tab-separated text of a
    // column of dates, cell_text() shows the time at midnight too.
    QCOMPARE(read_local_file(file)->cell_text(0, 0), back);
}

void TstLocalFile::exports_read_back_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected");
    // JSON has no form for infinity or NaN, so they have to be written as null and come back as
    // missing values. Of the four rows, x keeps only its first value and y its first and last.
    // Both DOUBLE and FLOAT are covered.
    QTest::newRow("json without infinity and NaN") << "special.json"
        << "SELECT * FROM (VALUES (1.5, 1.5::FLOAT), ('inf'::DOUBLE, '-inf'::FLOAT), ('-inf'::DOUBLE, 'nan'::FLOAT), "
           "('nan'::DOUBLE, 2::FLOAT)) t(x, y)"
        << "x\ty\n1.5\t1.5\n\t\n\t\n\t2.0\n";
}

void TstLocalFile::exports_read_back()
{
    QFETCH(QString, name);
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    export_frame(*run_sql({}, sql), path(name));
    // Qt's parser judges the text apart from the reader under test, so a file that only our own
    // reader takes for JSON does not pass.
    if (name.endsWith(QLatin1String(".json"))) {
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QJsonParseError error;
        QJsonDocument::fromJson(f.readAll(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    }
    QCOMPARE(tsv(*read_local_file(path(name))), expected);
}

void TstLocalFile::writers_round_trip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("dtypes");
    QTest::newRow("csv") << "out.csv" << QStringList{"int64", "float64", "object", "bool", "datetime64[ns]"};
    // Parquet stores the width of an integer, so the 32-bit ids stay int32. The other formats hold
    // only digits or plain numbers, and their readers choose int64.
    QTest::newRow("parquet") << "out.parquet" << QStringList{"int32", "float64", "object", "bool", "datetime64[ns]"};
    QTest::newRow("json") << "out.json" << QStringList{"int64", "float64", "object", "bool", "datetime64[ns]"};
    QTest::newRow("xlsx") << "out.xlsx" << QStringList{"int64", "float64", "object", "bool", "datetime64[ns]"};
}

void TstLocalFile::writers_round_trip()
{
    QFETCH(QString, name);
    QFETCH(QStringList, dtypes);
    export_frame(*_sample, path(name));
    const DataFrame::Ptr back = read_local_file(path(name));
    QCOMPARE(back->dtype_names(), dtypes);
    // Only text is compared here, so the types have to be checked on their own above: an int32 and
    // an int64 column look the same.
    QCOMPARE(tsv(*back), tsv(*_sample));
    // An export must leave no temporary file behind in the folder. Hidden files are listed
    // explicitly because QDir leaves them out by default.
    QVERIFY(QDir(_dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Hidden | QDir::Files).isEmpty());
}

void TstLocalFile::sampling_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("technique");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<qint64>("expected");
    // The spelling of the technique varies on purpose, since case must not matter. "All" ignores
    // the 10 rows asked for, and asking for 9000 of 5000 rows gives the 5000 there are.
    for (const char *format : {"csv", "parquet", "xlsx"}) {
        QTest::addRow("%s all", format) << format << "All" << qint64(10) << qint64(5000);
        QTest::addRow("%s top", format) << format << "Top" << qint64(10) << qint64(10);
        QTest::addRow("%s bottom", format) << format << "bottom" << qint64(3000) << qint64(3000);
        QTest::addRow("%s random", format) << format << "RANDOM" << qint64(50) << qint64(50);
        QTest::addRow("%s more than there are", format) << format << "Top" << qint64(9000) << qint64(5000);
    }
}

void TstLocalFile::sampling()
{
    QFETCH(QString, format);
    QFETCH(QString, technique);
    QFETCH(qint64, rows);
    QFETCH(qint64, expected);
    const QString file = path(QStringLiteral("sample.") + format);
    // The file is written by the first case of each format and reused by the four after it, as
    // writing is the slow part. All cases therefore rely on the same 5000 rows, with ids from 0 to
    // 4999.
    if (!QFile::exists(file))
        export_frame(*run_sql({}, QStringLiteral("SELECT range AS id, 'r' || range AS s FROM range(5000)")), file);
    LocalReadOptions options;
    options.sampling_technique = technique;
    options.rows = rows;
    const DataFrame::Ptr df = read_local_file(file, options);
    QCOMPARE(df->row_count(), expected);
    std::set<qint64> ids;
    for (qsizetype r = 0; r < df->row_count(); ++r) {
        const qint64 id = df->cell(r, 0).toLongLong();
        QVERIFY(id >= 0 && id < 5000);
        // The second column repeats the id as text, which shows that the values of a row stay
        // together when rows are picked.
        QCOMPARE(df->cell_text(r, 1), QStringLiteral("r%1").arg(id));
        ids.insert(id);
    }
    // A set drops duplicates, so it reaches the expected size only when no row was taken twice.
    QCOMPARE(qint64(ids.size()), expected);
    const QString key = technique.toUpper();
    // With the ids distinct and none below 0, a largest id of expected - 1 proves that exactly the
    // first rows were taken: for 10 rows, the ids 0 to 9.
    if (key == QLatin1String("TOP"))
        QCOMPARE(*ids.rbegin(), expected - 1);
    if (key == QLatin1String("BOTTOM")) {
        // For 3000 rows of 5000 the smallest id must be 2000, and it must stand in the first row.
        QCOMPARE(*ids.begin(), 5000 - expected);
        QCOMPARE(df->cell(0, 0).toLongLong(), 5000 - expected); // file order kept
    }
}

// A file of many row groups is read in parts at once; the frame is the one a read in one piece
// gives: types, missing values, nested values and the order of the rows.
void TstLocalFile::parquet_row_groups_data()
{
    QTest::addColumn<QString>("select");
    QTest::addColumn<int>("group_rows");
    // 30,000 rows in groups of 2048 make 15 groups, the last one partly filled. The moduli 7, 5
    // and 11 put missing values at different rows in each column, so a part joined at the wrong
    // place does not go unnoticed.
    QTest::newRow("many row groups, nested and missing values")
        << QStringLiteral("SELECT range AS id, CASE WHEN range % 7 = 0 THEN NULL ELSE 'text number ' || range END AS s, "
                          "CASE WHEN range % 5 = 0 THEN NULL ELSE range / 4 END AS x, range % 3 = 0 AS b, "
                          "CASE WHEN range % 11 = 0 THEN NULL ELSE {'k': range, 'v': 'x' || range} END AS st, "
                          "[range, range + 1] AS l, TIMESTAMP '2020-01-01' + INTERVAL (range) SECOND AS t, "
                          "(range % 100)::TINYINT AS small FROM range(30000)")
        << 2048;
    // All 5000 rows fit into one group here. The CASE has no ELSE, so every third text is missing,
    // while the last column grows from 0 to 39 characters and includes empty texts, which must
    // stay apart from missing ones.
    QTest::newRow("text with quotes and UTF-8")
        << QStringLiteral("SELECT range AS n, CASE range % 3 WHEN 0 THEN 'say \"hi\", ''you''' "
                          "WHEN 1 THEN '\xc3\xa9mile \xe2\x82\xac \xf0\x9f\x98\x80' END AS t, "
                          "repeat('x', (range % 40)::INTEGER) AS grows FROM range(5000)")
        << 100000;
    // A column of nothing but missing values must keep the type the file declares, as there is no
    // value to tell it from.
    QTest::newRow("only missing values, repeated text")
        << QStringLiteral("SELECT range AS n, NULL::VARCHAR AS nothing, NULL::DOUBLE AS none, ['a', 'b', 'c'][1 + range % 3] AS cat "
                          "FROM range(10000)")
        << 1024;
    QTest::newRow("dates, decimals and wide integers")
        << QStringLiteral("SELECT DATE '2020-01-01' + range::INTEGER AS d, (range / 100)::DECIMAL(10, 2) AS money, "
                          "range::HUGEINT * 1000 AS wide, range::UBIGINT AS u FROM range(7000)")
        << 3000;
    // Without any rows the names and types must still come from the file.
    QTest::newRow("no rows") << QStringLiteral("SELECT 1 AS a, 'x' AS b WHERE false") << 1000;
}

void TstLocalFile::parquet_row_groups()
{
    QFETCH(QString, select);
    QFETCH(int, group_rows);
    const QString file = path(QStringLiteral("groups.parquet"));
    const QString literal = sql_literal(file);
    // The first arg() call fills %1 and %2 at once, but the second searches the text already
    // inserted and fills the lowest marker left. A query must therefore keep a space after its
    // modulo sign: "range %2" would be taken for a marker and get the group size, and %3 would
    // stay unfilled.
    run_sql({}, QStringLiteral("COPY (%1) TO %2 (FORMAT parquet, ROW_GROUP_SIZE %3)").arg(select, literal).arg(group_rows));
    // What to expect is DuckDB's reading of the same file, not the result of the query, so types
    // that Parquet stores in another form are compared as the file holds them.
    const DataFrame::Ptr whole = run_sql({}, QStringLiteral("SELECT * FROM read_parquet(%1)").arg(literal));
    const DataFrame::Ptr df = read_local_file(file);
    QCOMPARE(df->row_count(), whole->row_count());
    QCOMPARE(df->column_names(), whole->column_names());
    QCOMPARE(df->dtype_names(), whole->dtype_names());
    for (int c = 0; c < df->column_count(); ++c) {
        // The text comparison below shows a missing value and an empty text alike; the counts tell
        // them apart.
        QCOMPARE(df->column(c).null_count(), whole->column(c).null_count());
        QCOMPARE(df->column(c).is_nested(), whole->column(c).is_nested());
    }
    QCOMPARE(tsv(*df), tsv(*whole));
}

void TstLocalFile::mixed_values_after_the_sniffed_rows()
{
    // The type sniffer sees only a sample; a text deep in a numeric column must not fail the read.
    QByteArray content("n\n");
    for (int i = 0; i < 60000; ++i)
        content += QByteArray::number(i) + '\n';
    content += "n/a\n";
    write_file(path(QStringLiteral("mixed.csv")), content);
    const DataFrame::Ptr df = read_local_file(path(QStringLiteral("mixed.csv")));
    QCOMPARE(df->row_count(), 60001);
    // The header is no row, so the numbers fill rows 0 to 59999 and the text is row 60000.
    QCOMPARE(df->cell_text(60000, 0), QStringLiteral("n/a"));

    // The same for JSON: a date deep in the records that is none keeps the column text.
    QByteArray records("[");
    for (int i = 0; i < 30000; ++i)
        records += "{\"t\": \"2021-03-04 05:06\"},";
    records += "{\"t\": \"soon\"}]";
    write_file(path(QStringLiteral("mixed.json")), records);
    const DataFrame::Ptr json = read_local_file(path(QStringLiteral("mixed.json")));
    QCOMPARE(json->dtype_names(), QStringList{"object"});
    QCOMPARE(json->cell_text(30000, 0), QStringLiteral("soon"));
    // The cell must read as it was written. Had the column been taken for times and turned back
    // into text, seconds would have been added.
    QCOMPARE(json->cell_text(0, 0), QStringLiteral("2021-03-04 05:06"));
}

namespace {

// Rows past the sniffers' samples: the values a later row holds decide a column's type.
constexpr int LATE_ROWS = 20500;

// A column of LATE_ROWS values, `usual` in every row but the last, which holds `last`.
struct LateColumn
{
    QByteArray csv;
    QByteArray jsonl;
    QStringList cells; // as the frame must show them
};

// Builds the same values as CSV and as JSON lines together with the cells to expect, each as
// "id|value". quote_in_json is set for dates and times, which JSON can hold only as strings;
// numbers go in bare. The usual cells come from a function because widening a column changes how
// they look too.
LateColumn late_column(const std::function<QByteArray(int)> &usual, const QByteArray &last,
                       const std::function<QString(int)> &usual_cell, const QString &last_cell, bool quote_in_json)
{
    LateColumn out;
    out.csv = "id,v\n";
    for (int i = 0; i < LATE_ROWS; ++i) {
        // The last row, with id 20499, is the one that differs.
        const QByteArray v = i + 1 < LATE_ROWS ? usual(i) : last;
        out.csv += QByteArray::number(i) + ',' + v + '\n';
        out.jsonl += "{\"id\": " + QByteArray::number(i) + ", \"v\": " + (quote_in_json ? '"' + v + '"' : v) + "}\n";
        out.cells << QString::number(i) + QLatin1Char('|') + (i + 1 < LATE_ROWS ? usual_cell(i) : last_cell);
    }
    return out;
}

// Missing values appear as <NA>, so they differ from empty texts, and line breaks inside cells
// stay as they are. Cells are joined with "|", which makes a failed comparison easy to read but
// does not separate cells that hold that character.
QStringList cells_of(const DataFrame &df)
{
    QStringList out;
    for (qsizetype r = 0; r < df.row_count(); ++r) {
        QStringList row;
        for (int c = 0; c < df.column_count(); ++c)
            row << (df.is_null(r, c) ? QStringLiteral("<NA>") : df.cell_text(r, c));
        out << row.join(QLatin1Char('|'));
    }
    return out;
}

// Only characters up to U+00FF survive this conversion, so the texts passed in must not go beyond
// them.
QByteArray latin1(const QString &text)
{
    return text.toLatin1();
}

// Writes a byte order mark and then each 16-bit unit as two bytes: "a" becomes 61 00 in little
// endian and 00 61 in big endian. A character outside the basic plane is two units in a QString
// and comes out as a correct pair.
QByteArray utf16(const QString &text, bool little_endian)
{
    QByteArray out = little_endian ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
    for (const QChar c : text) {
        const char lo = char(c.unicode() & 0xFF);
        const char hi = char(c.unicode() >> 8);
        out += little_endian ? lo : hi;
        out += little_endian ? hi : lo;
    }
    return out;
}

} // namespace

void TstLocalFile::read_exactly_data()
{
    // Each file with the names, types and cells it holds as the test wrote them.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("dtypes");
    QTest::addColumn<QStringList>("cells");
    // Values a type sniffed from the first rows cannot hold exactly widen the column.
    const auto number = [](int i) { return QByteArray::number(i); };
    // Once the 19.99 at the end widens the column to float64, every whole number before it shows
    // as a decimal: row 5 reads "5|5.0".
    const LateColumn decimal = late_column(number, "19.99", [](int i) { return QString::number(i) + QStringLiteral(".0"); },
                                           QStringLiteral("19.99"), false);
    const LateColumn timed = late_column([](int) { return QByteArray("2021-05-05"); }, "2021-05-05 13:45:00",
                                         [](int) { return QStringLiteral("2021-05-05 00:00:00"); },
                                         QStringLiteral("2021-05-05 13:45:00"), true);
    // 13:45 at +05:00 is 08:45 in UTC. The rows before it have no offset and must not move when
    // the last one makes the reader take offsets into account.
    const LateColumn offset = late_column([](int) { return QByteArray("2021-05-05 13:45:00"); }, "2021-05-05 13:45:00+05:00",
                                          [](int) { return QStringLiteral("2021-05-05 13:45:00"); },
                                          QStringLiteral("2021-05-05 08:45:00"), true);
    // The code must neither fail the read nor become the number 31; the column turns to text, and
    // the numbers before it keep their digits. Only the CSV form is used, as a bare 0x1F is not
    // JSON.
    const LateColumn code = late_column(number, "0x1F", [](int i) { return QString::number(i); }, QStringLiteral("0x1F"), false);
    const QStringList id_v{"id", "v"};
    QTest::newRow("csv: a decimal after whole numbers") << "late_decimal.csv" << decimal.csv << id_v
                                                       << QStringList{"int64", "float64"} << decimal.cells;
    QTest::newRow("csv: a time after dates") << "late_time.csv" << timed.csv << id_v
                                             << QStringList{"int64", "datetime64[ns]"} << timed.cells;
    QTest::newRow("csv: an offset after plain times") << "late_offset.csv" << offset.csv << id_v
                                                      << QStringList{"int64", "datetime64[ns]"} << offset.cells;
    QTest::newRow("csv: a hex code after whole numbers") << "late_code.csv" << code.csv << id_v
                                                         << QStringList{"int64", "object"} << code.cells;
    QTest::newRow("json: a decimal after whole numbers") << "late_decimal.jsonl" << decimal.jsonl << id_v
                                                        << QStringList{"int64", "float64"} << decimal.cells;
    QTest::newRow("json: a time after dates") << "late_time.jsonl" << timed.jsonl << id_v
                                              << QStringList{"int64", "datetime64[ns]"} << timed.cells;
    QTest::newRow("json: an offset after plain times") << "late_offset.jsonl" << offset.jsonl << id_v
                                                       << QStringList{"int64", "datetime64[ns]"} << offset.cells;
    QTest::newRow("hex and binary codes") << "codes.csv" << QByteArray("code,n\n0x1F,1\n0x20,2\n0b101,3\n")
                                          << QStringList{"code", "n"} << QStringList{"object", "int64"}
                                          << QStringList{"0x1F|1", "0x20|2", "0b101|3"};

    // Encodings.
    const QString letters = QStringLiteral("name,v\n\u00e9t\u00e9,1\nna\u00efve \u00c5se,2\n");
    const QStringList letter_cells{QStringLiteral("\u00e9t\u00e9|1"), QStringLiteral("na\u00efve \u00c5se|2")};
    // read_exactly() looks for "latin" or "cp1252" in the file's name to know whether a note about
    // the encoding is due, so a new case in that encoding needs one of them in its name.
    QTest::newRow("latin-1") << "latin.csv" << latin1(letters) << QStringList{"name", "v"} << QStringList{"object", "int64"}
                             << letter_cells;
    // The bytes 0x80 and 0x92 to 0x94 are control codes in Latin-1 and the euro sign and curly
    // quotes in Windows-1252. Reading them as Latin-1 would leave invisible characters in the
    // cells.
    QTest::newRow("windows-1252") << "cp1252.csv" << QByteArray("name,v\n\x80 5,1\n\x93quoted\x94 it\x92s,2\n")
                                  << QStringList{"name", "v"} << QStringList{"object", "int64"}
                                  << QStringList{QStringLiteral("\u20ac 5|1"), QStringLiteral("\u201cquoted\u201d it\u2019s|2")};
    QByteArray late_latin("name\n");
    QStringList late_cells;
    // Three megabytes of plain ASCII come before the only byte that is not valid UTF-8. A check of
    // just the beginning would take the file for UTF-8 and trip over the last line.
    while (late_latin.size() < (3 << 20)) {
        late_latin += "plain ascii text\n";
        late_cells << QStringLiteral("plain ascii text");
    }
    late_latin += "caf\xE9\n";
    late_cells << QStringLiteral("caf\u00e9");
    QTest::newRow("latin-1 after the first megabyte") << "late_latin.csv" << late_latin << QStringList{"name"}
                                                      << QStringList{"object"} << late_cells;
    QTest::newRow("utf-16 little endian") << "wide_le.csv" << utf16(letters, true) << QStringList{"name", "v"}
                                          << QStringList{"object", "int64"} << letter_cells;
    QTest::newRow("utf-16 big endian") << "wide_be.csv" << utf16(letters, false) << QStringList{"name", "v"}
                                       << QStringList{"object", "int64"} << letter_cells;
    QTest::newRow("json in latin-1") << "latin.jsonl" << latin1(QStringLiteral("{\"name\": \"\u00e9t\u00e9\", \"v\": 1}\n"))
                                     << QStringList{"name", "v"} << QStringList{"object", "int64"}
                                     << QStringList{QStringLiteral("\u00e9t\u00e9|1")};

    // What spreadsheet programs write.
    QTest::newRow("separator hint line") << "hint.csv" << QByteArray("sep=;\r\na;b\r\n1,50;x\r\n2,25;y\r\n")
                                         << QStringList{"a", "b"} << QStringList{"float64", "object"}
                                         << QStringList{"1.5|x", "2.25|y"};
    // Decimal commas are decided column by column: every value in price is a number, while 1,5x in
    // code is none, so that column stays text and its 2 is not changed to 2.0.
    QTest::newRow("decimal commas") << "commas.csv" << QByteArray("price;code;n\n1,50;1,5x;7\n-2;2;8\n0,125;;9\n")
                                    << QStringList{"price", "code", "n"} << QStringList{"float64", "object", "int64"}
                                    << QStringList{"1.5|1,5x|7", "-2.0|2|8", "0.125|<NA>|9"};
    // The comma separates the fields here, so a quoted "1,50" is not taken for a decimal number.
    QTest::newRow("commas in a comma-separated file stay text") << "quoted_commas.csv" << QByteArray("a,b\n\"1,50\",1\n\"2,25\",2\n")
                                                                << QStringList{"a", "b"} << QStringList{"object", "int64"}
                                                                << QStringList{"1,50|1", "2,25|2"};

    // Line ends.
    QTest::newRow("\\r\\n and \\n mixed") << "mixed_ends.csv" << QByteArray("a,b\r\n1,x\r\n2,y\n3,z\r\n4,w\n")
                                        << QStringList{"a", "b"} << QStringList{"int64", "object"}
                                        << QStringList{"1|x", "2|y", "3|z", "4|w"};
    // The line ends of the records differ and may be unified for reading, but the \r\n inside the
    // quotes is part of the value and has to come back as it is.
    QTest::newRow("mixed line ends keep a quoted line break") << "mixed_quoted.csv"
                                                              << QByteArray("a,b\r\n1,\"p\r\nq\"\n2,y\r\n")
                                                              << QStringList{"a", "b"} << QStringList{"int64", "object"}
                                                              << QStringList{"1|p\r\nq", "2|y"};
    QByteArray late_lf("a,b\r\n");
    QStringList late_lf_cells;
    // Two megabytes of lines ending in \r\n come before the single line ending in \n, so that a
    // look at the start of the file cannot tell that the ends are mixed. The id -1 sets that last
    // row apart.
    for (int i = 0; late_lf.size() < (2 << 20); ++i) {
        late_lf += QByteArray::number(i) + ",x\r\n";
        late_lf_cells << QString::number(i) + QStringLiteral("|x");
    }
    late_lf += "-1,y\n";
    late_lf_cells << QStringLiteral("-1|y");
    QTest::newRow("a \\n after the first megabyte of \\r\\n") << "late_lf.csv" << late_lf << QStringList{"a", "b"}
                                                             << QStringList{"int64", "object"} << late_lf_cells;
}

void TstLocalFile::read_exactly()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, names);
    QFETCH(QStringList, dtypes);
    QFETCH(QStringList, cells);
    write_file(path(name), content);
    FileReadStats stats;
    DataFrame::Ptr df;
    // The exception is caught so that a failure shows the reader's message.
    try {
        df = read_local_file(path(name), {}, &stats);
    } catch (const UserError &e) {
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(df->column_names(), names);
    QCOMPARE(df->dtype_names(), dtypes);
    QCOMPARE(cells_of(*df), cells);
    // The status bar learns that text which is not UTF-8 was taken for Windows-1252.
    const QString note = stats.notes.join(QLatin1Char(' '));
    // Both directions are checked: the note must appear for these files, and no note at all may
    // appear for the others.
    if (name.contains(QLatin1String("latin")) || name.contains(QLatin1String("cp1252")))
        QVERIFY2(note.contains(QLatin1String("Windows-1252")), qPrintable(note));
    else
        QVERIFY2(note.isEmpty(), qPrintable(note));

    // A sample of the last rows (DuckDB's reader in every case) reads them as the whole read does.
    LocalReadOptions bottom;
    bottom.sampling_technique = QStringLiteral("Bottom");
    bottom.rows = 2;
    DataFrame::Ptr tail;
    try {
        tail = read_local_file(path(name), bottom);
    } catch (const UserError &e) {
        QFAIL(qPrintable(e.message()));
    }
    QCOMPARE(tail->column_names(), names);
    QCOMPARE(tail->dtype_names(), dtypes);
    // The rest of a file must not be needed to type its last rows: in the late cases the one odd
    // value lies in this sample, in others the sample alone would suggest another type. Where a
    // file has a single record, mid() gets -1 and gives the whole list, which is that record.
    QCOMPARE(cells_of(*tail), cells.mid(cells.size() - 2));
}

void TstLocalFile::column_names_data()
{
    // The names a file's header holds, and the names every reader gives them.
    QTest::addColumn<QStringList>("header");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("json"); // JSON records cannot repeat a key
    QTest::newRow("unique names as written") << QStringList{"Price", "price list", "x_1"} << QStringList{"Price", "price list", "x_1"}
                                             << true;
    // Names that differ only in case count as equal, since SQL in DuckDB could not tell such
    // columns apart. The first keeps its name, the later one gets a suffix and keeps its own case.
    QTest::newRow("names equal but for case") << QStringList{"A", "a", "b"} << QStringList{"A", "a_1", "b"} << true;
    // The second x becomes x_1. The written x_1 then finds its name taken and becomes x_1_1. For X
    // both X and X_1 are taken, as case does not count, so it becomes X_2.
    QTest::newRow("repeated names") << QStringList{"x", "x", "x_1", "X"} << QStringList{"x", "x_1", "x_1_1", "X_2"} << false;
    QTest::newRow("empty names") << QStringList{"a", "", "c"} << QStringList{"a", "column1", "c"} << true;
    // The number is the zero-based position without leading zeros, however many columns there are:
    // column10 here and column1 in the short header above.
    QTest::newRow("empty name among many") << QStringList{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "", "l"}
                                           << QStringList{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "column10", "l"} << true;
    // A made-up name goes through the same check for repeats as a written one.
    QTest::newRow("an empty name meets a written one") << QStringList{"column1", ""} << QStringList{"column1", "column1_1"} << true;
}

void TstLocalFile::column_names()
{
    QFETCH(QStringList, header);
    QFETCH(QStringList, expected);
    QFETCH(bool, json);
    // Names go into the three formats unescaped, so the cases must not use commas, quotes,
    // backslashes or XML markup.
    QByteArray csv = header.join(QLatin1Char(',')).toUtf8() + '\n';
    QByteArray cells;
    QByteArray record = "{";
    QByteArray head_cells;
    for (qsizetype i = 0; i < header.size(); ++i) {
        csv += (i ? "," : "") + QByteArray::number(i);
        head_cells += "<c t=\"inlineStr\"><is><t>" + header.at(i).toUtf8() + "</t></is></c>";
        cells += "<c><v>" + QByteArray::number(i) + "</v></c>";
        record += (i ? ", \"" : "\"") + header.at(i).toUtf8() + "\": " + QByteArray::number(i);
    }
    csv += '\n';
    record += "}\n";
    write_file(path(QStringLiteral("names.csv")), csv);
    QCOMPARE(read_local_file(path(QStringLiteral("names.csv")))->column_names(), expected);
    // The rows and cells carry no references, so an empty header cell is still present and holds
    // its place.
    write_xlsx(path(QStringLiteral("names.xlsx")), "<row>" + head_cells + "</row><row>" + cells + "</row>");
    QCOMPARE(read_local_file(path(QStringLiteral("names.xlsx")))->column_names(), expected);
    if (json) {
        write_file(path(QStringLiteral("names.jsonl")), record);
        QCOMPARE(read_local_file(path(QStringLiteral("names.jsonl")))->column_names(), expected);
    }
}

void TstLocalFile::bad_input_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    QByteArray long_ragged("a,b,c\n");
    // The short line comes after 1.8 megabytes of good ones. Only the general message is expected,
    // without the line's number.
    for (int i = 0; i < 200000; ++i)
        long_ragged += "1,22,333\n";
    long_ragged += "4,5\n";
    QByteArray garbage;
    // 7919 is odd, so each run of 256 bytes holds every byte value exactly once, zero bytes
    // included. The content is the same in every run of the test, which random data would not be.
    for (int i = 0; i < 4000; ++i)
        garbage += char((i * 7919) % 256);
    QTest::newRow("empty") << "empty.csv" << QByteArray() << "is empty";
    QTest::newRow("ragged") << "ragged.csv" << QByteArray("a,b,c\n1,2,3\n4,5\n") << "line 3 has 2 values where 3 were expected";
    QTest::newRow("ragged far down") << "far.csv" << long_ragged << "cannot be read as CSV";
    // Rows longer than the header: the load fails naming the line, and never keeps the long row alone.
    QTest::newRow("last row longer") << "long_last.csv" << QByteArray("name,score\nann,1\nbob,2\ncat,3\ndan,4,late note\n")
                                     << "line 5 has 3 values where 2 were expected";
    QTest::newRow("last row longer, all text") << "long_text.csv" << QByteArray("a,b\n1,2\n3,4\nx,y,z\n")
                                               << "line 4 has 3 values where 2 were expected";
    QTest::newRow("every row longer") << "long_all.csv" << QByteArray("a,b\n1,2,3\n4,5,6\n")
                                      << "line 2 has 3 values where 2 were expected";
    QByteArray long_far("a,b\n");
    for (int i = 0; i < 200000; ++i)
        long_far += "1,22\n";
    long_far += "4,5,6\n";
    QTest::newRow("longer row far down") << "long_far.csv" << long_far << "line 200002";
    QTest::newRow("open quote") << "quote.csv" << QByteArray("a,b\n1,\"x\n2,y\n") << "starts on line 2 is never closed";
    QTest::newRow("binary garbage") << "garbage.csv" << garbage << "does not look like text";
    // The length is given because the text holds zero bytes, at which a plain literal would end.
    // The literal is split before the digits, as "\0" followed by "1" would be read as one octal
    // escape.
    QTest::newRow("utf-16 without byte order mark") << "wide.csv" << QByteArray("a\0,\0b\0\n\0" "1\0,\0" "2\0\n\0", 16)
                                                    << "does not look like text";
    // No dialect fits: the message says what the lines hold.
    QTest::newRow("lone carriage returns and line feeds") << "cr.csv" << QByteArray("a,b\r1,2\r3,4\n5,6\r")
                                                          << "Found: lines 1 ending in \\n, 3 ending in a lone \\r";
    QTest::newRow("text named xlsx") << "fake.xlsx" << QByteArray("a,b\n1,2\n") << "not an Excel workbook";
    QTest::newRow("text named parquet") << "fake.parquet" << QByteArray("a,b\n1,2\n") << "not a Parquet file";
    QTest::newRow("broken json") << "bad.json" << QByteArray("[{\"a\": 1,") << "cannot be read as JSON";
    QTest::newRow("unknown type") << "data.xyz" << QByteArray("x") << "cannot be opened here";
    // The empty name stands for a path that does not exist. The two rows below have no content
    // either, because bad_input() builds those workbooks itself from their names.
    QTest::newRow("missing") << "" << QByteArray() << "does not exist";
    QTest::newRow("damaged xlsx") << "damaged.xlsx" << QByteArray() << "not an Excel workbook";
    QTest::newRow("workbook without sheet") << "nosheet.xlsx" << QByteArray() << "holds no worksheet";
}

void TstLocalFile::bad_input()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QString file = name.isEmpty() ? path(QStringLiteral("no/such/file.csv")) : path(name);
    // A ZIP file has its directory at the end, so cutting off the second half leaves entries that
    // can no longer be found through it.
    if (name == QLatin1String("damaged.xlsx")) {
        write_handmade_xlsx(file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.resize(f.size() / 2);
    } else if (name == QLatin1String("nosheet.xlsx")) {
        ZipWriter zip(file);
        zip.add(QStringLiteral("xl/workbook.xml"), "<workbook/>");
        zip.close();
    } else if (!name.isEmpty()) {
        // The name decides and not the content, so the case of the empty file still writes a file
        // of zero bytes.
        write_file(file, content);
    }
    try {
        read_local_file(file);
        QFAIL("bad input was read");
    } catch (const UserError &e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
}

// Text that is not JSON, or that no frame holds as written, is refused with the place where it
// goes wrong; never read as the records before it. Python's json module is the oracle of what
// is not JSON (it takes NaN, which JSON's grammar does not).
// Long texts that are JSON read whole, however their records lie on the lines (the check in
// pieces gives way to one over the whole text where a record crosses pieces).
void TstLocalFile::long_json_is_read_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    const int n = 60000;
    QByteArray lines, array, leading_commas, pretty;
    // The same records are laid out in four ways: one per line, as an array with the commas at
    // line ends, with the commas at line starts, and with each record spread over several lines.
    // The last layout breaks records after ", ", which occurs only between their fields.
    for (int i = 0; i < n; ++i) {
        const QByteArray record = "{\"id\": " + QByteArray::number(i) + ", \"tags\": [\"a\"], \"name\": \"record " + QByteArray::number(i) + "\"}";
        lines += record + "\n";
        array += (i ? ",\n" : "[\n") + record;
        leading_commas += (i ? "\n, " : "[ ") + record;
        pretty += (i ? ",\n" : "[\n") + QByteArray(record).replace(", ", ",\n    ");
    }
    QTest::newRow("json lines") << "lines.jsonl" << lines;
    QTest::newRow("array, a record a line") << "array.json" << array + "\n]\n";
    QTest::newRow("array, commas at line starts") << "commas.json" << leading_commas + "\n]";
    QTest::newRow("array, records across lines") << "pretty.json" << pretty + "\n]\n";
}

void TstLocalFile::long_json_is_read()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    // Makes sure that the files stay long enough. The shortest layout only just passes: 43 bytes
    // per line besides the digits make 2,580,000, and the digits add 577,780, together 3,157,780
    // against 3,145,728. Fewer records or shorter ones would fail here.
    QVERIFY(content.size() > (3 << 20));
    write_file(path(name), content);
    const DataFrame::Ptr df = read_local_file(path(name));
    QCOMPARE(df->row_count(), qsizetype(60000));
    QCOMPARE(df->column_names(), (QStringList{"id", "tags", "name"}));
    QCOMPARE(df->cell_text(59999, 2), QStringLiteral("record 59999"));
}

void TstLocalFile::invalid_json_is_refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("json"); // whether Python reads the text, whole or line by line
    QTest::addColumn<QString>("message");
    // The text has 17 characters, and the place named is the one just after them, where the next
    // value should have begun.
    QTest::newRow("cut-off array") << "cut.json" << QByteArray("[{\"a\":1},{\"a\":2},") << false
                                   << "at line 1, column 18: the file ends inside an array";
    QTest::newRow("cut-off array of numbers") << "cut_numbers.json" << QByteArray("[1,") << false << "line 1, column 4";
    QTest::newRow("cut-off array of mixed values") << "cut_mixed.json" << QByteArray("[\"a\",4,1,") << false << "line 1, column 10";
    QTest::newRow("text after the value") << "garbage.json" << QByteArray("{\"a\": true} \"x\"") << false
                                          << "at line 1, column 13: more JSON follows";
    QTest::newRow("two arrays") << "twice.json" << QByteArray("[][]") << false << "line 1, column 3";
    QTest::newRow("trailing comma in an array") << "comma.json" << QByteArray("[{\"a\": 1},\n {\"a\": 2},\n]") << false
                                                << "at line 3, column 1: a comma is followed by no value";
    // The column is that of the closing brace, where a key was expected, not that of the comma
    // before it.
    QTest::newRow("trailing comma in an object") << "comma_key.json" << QByteArray("[{\"a\": 1, \"b\": 2,}]") << false
                                                 << "line 1, column 18: a comma is followed by no key";
    // Python accepts this text, hence true, but the reader must still refuse it. The rows marked
    // true are those where the reader is stricter than Python.
    QTest::newRow("NaN") << "nan.json" << QByteArray("[{\"a\": 1.5}, {\"a\": NaN}]") << true
                         << "line 1, column 20: NaN and Infinity";
    QTest::newRow("json lines, last line cut off") << "cut.jsonl" << QByteArray("{\"a\": 1, \"b\": \"x\"}\n{\"a\": 2, \"b\": [1, 2]}\n{\"a\": 3, \"b\"")
                                                   << false << "at line 3, column 13: the file ends inside an object";
    QTest::newRow("json lines, two records on a line") << "two.jsonl" << QByteArray("{\"a\": [1]}\n{\"a\": [2]} {\"a\": [3]}\n") << false
                                                       << "line 2, column 12";
    // Places count characters, and name the user's file where its text is read through a copy.
    QTest::newRow("latin-1, cut off") << "latin.json" << QByteArray("[{\"name\": \"caf\xE9\"}, {\"name\": \"th\xE9\"}") << false
                                      << "at line 1, column 35: the file ends inside an array";
    QTest::newRow("key holding \\u0000") << "nul_key.json" << QByteArray("[{\"foo\\u0000bar\": 1}]") << true
                                         << "the key at line 1, column 3 holds the character \\u0000";
    // Texts of several megabytes are checked in pieces: faults far down, in either form.
    const auto many = [](const char *open, const char *sep, const char *close, int n) {
        QByteArray out(open);
        for (int i = 0; i < n; ++i)
            out += (i ? QByteArray(sep) : QByteArray()) + "{\"id\": " + QByteArray::number(i) + ", \"tags\": [\"a\", \"b\"], \"name\": \"record number "
                   + QByteArray::number(i) + "\"}";
        return out + close;
    };
    QTest::newRow("long array, trailing comma") << "long_comma.json" << many("[\n", ",\n", ",\n]\n", 60000) << false
                                                << "at line 60002, column 1: a comma is followed by no value";
    QTest::newRow("long array, cut off") << "long_cut.json" << many("[\n", ",\n", ",\n", 60000) << false
                                         << "at line 60002, column 1: the file ends inside an array";
    QTest::newRow("long array, NaN far down") << "long_nan.json" << many("[\n", ",\n", ",\n{\"id\": NaN}]\n", 60000) << true
                                              << "at line 60002, column 8: NaN and Infinity";
    QTest::newRow("long json lines, two records on the last line") << "long_two.jsonl" << many("", "\n", " {}\n", 60000) << false
                                                                   << "at line 60000, column 66: more JSON follows";
    QTest::newRow("long json lines, wide number far down") << "long_wide.jsonl"
                                                           << many("", "\n", "\n{\"id\": 99999999999999999999, \"tags\": []}\n", 60000) << true
                                                           << "the whole number 99999999999999999999 of column \"id\" at line 60001, column 8";
    QTest::newRow("whole number beyond 64 bits") << "wide.jsonl"
                                                 << QByteArray("{\"a\": 1, \"b\": 1}\n{\"a\": 2, \"b\": 123456789012345678901234567890}\n") << true
                                                 << "the whole number 123456789012345678901234567890 of column \"b\" at line 2, column 15";
    // Nested values are held to the same rule: DuckDB's reader would round them too.
    QTest::newRow("whole number beyond 64 bits in a list") << "wide_list.jsonl" << QByteArray("{\"a\": [1]}\n{\"a\": [12345678901234567890123]}\n")
                                                           << true << "the whole number 12345678901234567890123 of column \"a\" at line 2, column 8";
    // The column named is the record's own key "p", not the inner "c", while the place points at
    // the number itself, minus sign included.
    QTest::newRow("negative whole number in an object in a list") << "wide_deep.json"
                                                          << QByteArray("[{\"id\": 1, \"p\": [{\"b\": {\"c\": -99999999999999999999}}]}]") << true
                                                          << "the whole number -99999999999999999999 of column \"p\" at line 1, column 30";
    QTest::newRow("whole number beyond 64 bits in an object") << "wide_object.jsonl"
                                                              << QByteArray("{\"a\": {\"b\": 123456789012345678901234}, \"c\": 1}\n") << true
                                                              << "the whole number 123456789012345678901234 of column \"a\" at line 1, column 13";
    // Records that are no objects have no keys, so they fall into one column named "json".
    // 18446744073709551616 is 2^64, the smallest whole number that no longer fits in an unsigned
    // 64-bit integer.
    QTest::newRow("records that are lists") << "wide_lists.json" << QByteArray("[[1, 2], [3, 18446744073709551616]]") << true
                                            << "the whole number 18446744073709551616 of column \"json\" at line 1, column 14";
    QTest::newRow("long array, nested wide number far down") << "long_nested_wide.json"
                                                             << many("[\n", ",\n", ",\n{\"id\": 1, \"tags\": [\"a\", 18446744073709551616]}]\n", 60000)
                                                             << true << "the whole number 18446744073709551616 of column \"tags\" at line 60002, column 25";
}

void TstLocalFile::invalid_json_is_refused()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, json);
    QFETCH(QString, message);
    const QString file = path(name);
    write_file(file, content);
    QProcess python;
    // Python tries the text as a whole and, if that fails, line by line without the blank lines.
    // An error in the second attempt is not caught and gives a nonzero exit code. The test needs
    // python3 on the path and fails without it.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json, sys\n"
                                 "t = open(sys.argv[1], 'rb').read().decode('utf-8', 'replace')\n"
                                 "try:\n    json.loads(t)\nexcept ValueError:\n"
                                 "    [json.loads(l) for l in t.splitlines() if l.strip()]\n"),
                  file});
    QVERIFY(python.waitForFinished(30000));
    // Checks the table itself, so that a case marked as broken JSON really is broken and not just
    // refused by our reader.
    QCOMPARE(python.exitCode() == 0, json);
    // "TOP" with one row matters because many of the faults lie after the first record. A sample
    // that stopped there would show a frame from a file that the full read refuses.
    for (const char *technique : {"ALL", "TOP"}) {
        LocalReadOptions options;
        options.sampling_technique = QString::fromLatin1(technique);
        options.rows = 1;
        try {
            read_local_file(file, options);
            QFAIL("invalid JSON was read");
        } catch (const UserError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("The file \"%1\" cannot be read as JSON records").arg(name)), qPrintable(e.message()));
            QVERIFY2(e.message().contains(message), qPrintable(e.message()));
            // The reader may work on a converted copy of the file, and the name of that copy would
            // mean nothing to the user.
            QVERIFY2(!e.message().contains(QLatin1String("scratch-")), qPrintable(e.message()));
        }
    }
}

void TstLocalFile::file_read_stats_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<bool>("estimate_exact");
    QTest::newRow("csv") << "big.csv" << qint64(200000) << false;
    // The flag tells whether the quick look already gives an exact total. It does for a short CSV,
    // for Parquet and for a sheet without a noted range, but not for JSON, not even for three
    // records.
    QTest::newRow("small csv") << "small.csv" << qint64(100) << true;
    QTest::newRow("json array on one line") << "one_line.json" << qint64(100000) << false;
    QTest::newRow("json lines") << "lines.jsonl" << qint64(100000) << false;
    QTest::newRow("small json") << "small.json" << qint64(3) << false;
    QTest::newRow("xlsx with its range noted") << "big.xlsx" << qint64(12000) << false;
    QTest::newRow("xlsx without a range note") << "hand.xlsx" << qint64(3) << true;
    QTest::newRow("parquet") << "n.parquet" << qint64(1234) << true;
}

void TstLocalFile::file_read_stats()
{
    QFETCH(QString, name);
    QFETCH(qint64, rows);
    QFETCH(bool, estimate_exact);
    const QString file = path(name);
    QByteArray content;
    if (name.endsWith(QLatin1String(".csv"))) {
        content = "a,b\n";
        for (qint64 i = 0; i < rows; ++i)
            content += QByteArray::number(i) + ",x\n";
    } else if (name.endsWith(QLatin1String(".json")) || name.endsWith(QLatin1String(".jsonl"))) {
        const bool lines = name.endsWith(QLatin1String(".jsonl"));
        content = lines ? "" : "[";
        // The text in each record holds a comma and brackets, so counting punctuation to estimate
        // the records of an array would go wrong unless strings are skipped.
        for (qint64 i = 0; i < rows; ++i)
            content += (i && !lines ? ", " : "") + QByteArray("{\"id\": ") + QByteArray::number(i) + ", \"s\": \"a, [b]\"}" + (lines ? "\n" : "");
        content += lines ? "" : "]";
    } else if (name == QLatin1String("hand.xlsx")) {
        write_handmade_xlsx(file);
    } else {
        export_frame(*run_sql({}, QStringLiteral("SELECT range AS v, 'r' || range AS s FROM range(%1)").arg(rows)), file);
    }
    // Workbooks and Parquet files were written directly above and leave content empty; writing it
    // would wipe them.
    if (!content.isEmpty())
        write_file(file, content);

    const FileReadStats estimate = get_file_read_stats(file);
    QCOMPARE(estimate.total_size_in_bytes, QFileInfo(file).size());
    QCOMPARE(estimate.total_rows_exact, estimate_exact);
    // The tolerance is a tenth in whole numbers: 20,000 rows for the big CSV, but 3 / 10 = 0 for
    // the small files, whose estimate must therefore be right.
    QVERIFY2(qAbs(estimate.total_rows - rows) <= rows / 10, qPrintable(QString::number(estimate.total_rows)));
    const FileReadStats exact = get_file_read_stats(file, true);
    QCOMPARE(exact.total_rows, rows);
    QVERIFY(exact.total_rows_exact);

    // A sample's total is the counted one when asked for, otherwise never below the rows read.
    LocalReadOptions top;
    top.sampling_technique = QStringLiteral("Top");
    // One row fewer than the file has, so that the read is a real sample and its total cannot
    // simply be the number of rows read.
    top.rows = std::max<qint64>(1, rows - 1);
    FileReadStats stats;
    QCOMPARE(read_local_file(file, top, &stats)->row_count(), *top.rows);
    QCOMPARE(stats.sample_rows, *top.rows);
    QVERIFY2(stats.total_rows >= *top.rows && qAbs(stats.total_rows - rows) <= rows / 10, qPrintable(QString::number(stats.total_rows)));
    SamplingSettings settings;
    settings.total_rows = stats.total_rows;
    settings.total_rows_exact = stats.total_rows_exact;
    // The user may ask for as many rows as the file really has. Where the total is only an
    // estimate it can lie below that number, and the settings must not cut the request down to it.
    settings.change_with_sample_size_app(rows);
    QCOMPARE(settings.sample_size_app, std::optional<qint64>(rows));
    // The same sample again, now with the rows counted: the total must be the true one although
    // fewer rows are read.
    top.exact_total_rows = true;
    read_local_file(file, top, &stats);
    QCOMPARE(stats.total_rows, rows);
    QVERIFY(stats.total_rows_exact);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output included after
// it is required because a class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TstLocalFile)
#include "tst_local_file.moc"
