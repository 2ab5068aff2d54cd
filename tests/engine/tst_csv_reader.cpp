// The parallel CSV reader must give exactly what DuckDB's reader gives, or leave the file to it.

#include "zelvorantcore/csv_fast.h"
#include "zelvorantcore/dataframe.h"
#include "zelvorantcore/local_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

// Names, types and every cell (text and missing marks) of a frame, for comparing two reads.
QStringList describe(const DataFrame &df)
{
    // Two header lines come first, then one line for each row, so a failed comparison points at
    // the row that differs. is_null() is asked before the text is taken, which keeps a missing
    // cell, written <NA>, apart from a cell that holds empty text.
    QStringList out;
    out << df.column_names().join(QLatin1Char('|')) << df.dtype_names().join(QLatin1Char('|'));
    for (qsizetype r = 0; r < df.row_count(); ++r) {
        QStringList cells;
        for (int c = 0; c < df.column_count(); ++c)
            cells << (df.is_null(r, c) ? QStringLiteral("<NA>") : df.cell_text(r, c));
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

// The same file through DuckDB's reader: a Top sample larger than the file takes that path.
DataFrame::Ptr read_with_duckdb(const QString &path)
{
    LocalReadOptions options;
    options.sampling_technique = QStringLiteral("Top");
    // The cast has to come before the shift: shifting a 32-bit int by 40 is undefined. The result,
    // about 1.1 million million rows, is more than the test files hold, so the sample is still the
    // whole file.
    options.rows = qint64(1) << 40;
    return read_local_file(path, options);
}

// Calls row with 0 up to rows - 1 and ends the header and each row with a line feed, so row must
// return its text without one.
QByteArray many_rows(int rows, const QByteArray &header, const std::function<QByteArray(int)> &row)
{
    QByteArray out = header + '\n';
    for (int i = 0; i < rows; ++i)
        out += row(i) + '\n';
    return out;
}

} // namespace

// Each data row is written to its own file name in _dir and read by both readers. The folder lives
// as long as the test object and is removed with it.
class TstCsvReader : public QObject
{
    Q_OBJECT

private slots:
    void same_as_duckdb_data();
    void same_as_duckdb();
    void cancel_stops_the_read();

private:
    QTemporaryDir _dir;
};

void TstCsvReader::same_as_duckdb_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    // True where read_csv_fast() must return a frame, false where it must decline the file with a
    // null pointer.
    QTest::addColumn<bool>("fast");

    // Holds the edges of several types in one file: the largest 64-bit integer, a leap day, a time
    // just before 1970, true and false in different cases, and an empty cell in each column at
    // least once except price.
    QTest::newRow("mixed types") << "a.csv"
                                 << QByteArray("id,price,name,day,paid,at\n"
                                               "1,2.5,apple,2024-01-31,true,2024-01-02 03:04:05\n"
                                               "-7,-1e3,,2000-02-29,False,2024-01-02T03:04:05.25\n"
                                               ",0.1,pear,,TRUE,\n"
                                               "9223372036854775807,.5,\xc3\x89mile,1970-01-01,,1969-12-31 23:59:59.999999\n")
                                 << true;
    QTest::newRow("crlf, no final line end") << "b.csv" << QByteArray("a,b\r\n1,x\r\n2,y") << true;
    // Inside quotes a comma and a line end belong to the value, and a doubled quote stands for
    // one: the second row's text is say "hi".
    QTest::newRow("quoted values") << "c.csv"
                                   << QByteArray("n,t\n1,\"a,b\"\n2,\"say \"\"hi\"\"\"\n3,\"two\nlines\"\n4,\"\"\n5,\"7\"\n")
                                   << true;
    // If the three mark bytes were kept, the first column's name would be the mark followed by x
    // and the names would differ.
    QTest::newRow("byte order mark") << "d.csv" << QByteArray("\xEF\xBB\xBFx,y\n1,\xE2\x82\xAC\n") << true;
    QTest::newRow("semicolons") << "e.csv" << QByteArray("a;b;c\n1;2,5;x\n3;4,5;y\n") << true;
    QTest::newRow("tabs by extension") << "f.tsv" << QByteArray("a\tb\n1\tx y\n2\tz\n") << true;
    QTest::newRow("leading zeros stay as read") << "g.csv" << QByteArray("code,n\n007,1\n010,2\n") << true;
    QTest::newRow("one column") << "h.csv" << QByteArray("only\n1\n2\n") << true;
    QTest::newRow("duplicate and empty names") << "i.csv" << QByteArray("a,a,\n1,2,3\n") << true;
    // Left to DuckDB, which reads them its own way.
    QTest::newRow("blank line") << "j.csv" << QByteArray("a,b\n1,x\n\n2,y\n") << false;
    QTest::newRow("spaces around numbers") << "k.csv" << QByteArray("a,b\n1, 2\n3 ,4\n") << false;
    QTest::newRow("day-first dates") << "l.csv" << QByteArray("d\n31/01/2024\n29/02/2024\n") << false;
    // Only the last of 30000 rows has text in v, so types guessed from the first rows say number
    // and the conflict shows up late in the read.
    QTest::newRow("text after the sniffed rows")
        << "m.csv" << many_rows(30000, "n,v", [](int i) { return QByteArray::number(i) + ',' + (i == 29999 ? "oops" : QByteArray::number(i * 2)); })
        << false;
    // Numbers written in many ways; each must come out as the same double DuckDB reads.
    QTest::newRow("decimal numbers") << "o.csv"
                                     << many_rows(20000, "a,b,c", [](int i) {
                                            // Spreads the values over many sizes: the remainder is
                                            // 0 to 1000002 and the power of two runs from -30 to
                                            // 30. For i = 1 it is 427799 times 2 to the power -29.
                                            // The 64-bit cast keeps the product from wrapping.
                                            const double v = std::ldexp(double((quint64(i) * 2654435761u) % 1000003), (i % 61) - 30);
                                            // From 1 to 17 significant digits; 17 are enough to
                                            // write a double without loss.
                                            const int digits = 1 + i % 17;
                                            // The third column is built as text: row 1 gives 1.001
                                            // and row 4 gives 4.004e-7, so plain and exponent
                                            // forms mix in one column.
                                            return QByteArray::number(v, 'g', digits) + ',' + QByteArray::number(-v, 'f', i % 9) + ','
                                                   + QByteArray::number(i) + '.' + QByteArray::number(i % 1000).rightJustified(3, '0')
                                                   + (i % 4 ? "" : "e-7");
                                        })
                                     << true;
    // Pieces of a megabyte split a file with quoted line ends and quotes across their edges.
    QTest::newRow("several pieces") << "n.csv"
                                    << many_rows(60000, "id,note,x", [](int i) {
                                           // Two rows of three hold a line end and doubled quotes
                                           // inside the note. The file comes to well over a
                                           // megabyte, so at least one piece edge falls inside it.
                                           return QByteArray::number(i) + (i % 3 ? ",\"line\n\"\"two\"\", " : ",\"plain ")
                                                  + QByteArray::number(i % 97) + "\"," + QByteArray::number(i * 0.25);
                                       })
                                    << true;
}

void TstCsvReader::same_as_duckdb()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fast);
    QVERIFY(_dir.isValid());
    const QString path = _dir.filePath(name);
    {
        // The block closes the file, which writes out its buffer, before a reader opens the path.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Both values go in with one arg() call, so a percent sign followed by a digit in the path is
    // not taken for a placeholder. The delimiter is named for .tsv alone.
    const QString args = QStringLiteral("'%1', auto_detect = true, quote = '\"', escape = '\"'%2")
                             .arg(path, name.endsWith(QLatin1String(".tsv")) ? QStringLiteral(", delim = '\\t'") : QString());
    const DataFrame::Ptr direct = read_csv_fast(path, args, nullptr);
    QCOMPARE(bool(direct), fast);

    const DataFrame::Ptr expected = read_with_duckdb(path);
    // The ordinary entry point has to match DuckDB in both cases, whether or not the fast reader
    // took the file.
    const DataFrame::Ptr got = read_local_file(path);
    QCOMPARE(describe(*got), describe(*expected));
    if (direct)
        QCOMPARE(describe(*direct), describe(*expected));
}

void TstCsvReader::cancel_stops_the_read()
{
    const QString path = _dir.filePath(QStringLiteral("cancel.csv"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(many_rows(1000, "a,b", [](int i) { return QByteArray::number(i) + ",x"; }));
    }
    // Set before the read starts, so the outcome does not depend on timing. The options hold a
    // pointer to the flag, which therefore has to outlive the read.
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

// No widgets are used, so the test runs on a QCoreApplication and needs no display.
QTEST_GUILESS_MAIN(TstCsvReader)
#include "tst_csv_reader.moc"
