/*
 * Tests data frames from end to end: frames are made by run_sql from literal SQL or by
 * DataFrameBuilder, and then read back cell by cell, as delimited text, or through a second query
 * that serves as the reference. The row selections and sorts are held against SQL that does the
 * same work with the row id as the last key. The later tests call the zlv_detail layer directly:
 * text blocks, big buffers, parallel_for and its cancel. The engine's thread count comes from an
 * environment variable and the huge-page limit from a setter, both shared by the whole process, so
 * the tests that change them undo it in scope guards.
 */
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"

#include <QScopeGuard>
#include <QTest>
#include <QTimeZone>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

// Qt Test calls the private slots in the order they are declared. A slot whose name ends in _data
// is no test of its own: it fills the table for the slot without that ending, which then runs once
// per row.
class TstDataFrame : public QObject
{
    Q_OBJECT

private slots:
    void sql_types_to_dtypes_data();
    void sql_types_to_dtypes();
    void float_repr_data();
    void float_repr();
    void cell_values_and_nulls();
    void delimited_quoting_data();
    void delimited_quoting();
    void delimited_single_column_and_dates();
    void slicing_shares_storage();
    void take_keeps_labels();
    void builder_converts_variants();
    void text_sizes();
    void adopted_text_blocks_keep_their_texts();
    void big_buffers_resize_data();
    void big_buffers_resize();
    void run_sql_round_trip_all_dtypes();
    void run_sql_binds_values_and_quotes_names();
    void run_sql_keeps_order_and_labels();
    void run_sql_nan_is_null();
    void row_selections();
    void sort_by_keys_data();
    void sort_by_keys();
    void run_sql_errors_and_cancel();
    void run_sql_from_threads();
    void parallel_for_from_threads_and_tasks();
    void cancel_wins_over_the_failures_it_causes();
    void big_buffers_reused_stay_apart();
};

// Each row gives an SQL expression, the dtype name its column must get and the exact text of its
// one cell.
void TstDataFrame::sql_types_to_dtypes_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("text");
    QTest::newRow("BOOLEAN") << "TRUE" << "bool" << "True";
    QTest::newRow("TINYINT") << "-5::TINYINT" << "int8" << "-5";
    QTest::newRow("SMALLINT") << "300::SMALLINT" << "int16" << "300";
    QTest::newRow("INTEGER") << "70000::INTEGER" << "int32" << "70000";
    // This is 2^53 + 1, the first whole number a double cannot hold. A detour through double would
    // print 9007199254740992.
    QTest::newRow("BIGINT") << "9007199254740993::BIGINT" << "int64" << "9007199254740993";
    QTest::newRow("UTINYINT") << "200::UTINYINT" << "uint8" << "200";
    // The largest unsigned 64-bit value. Read as signed it would print as -1.
    QTest::newRow("UBIGINT") << "18446744073709551615::UBIGINT" << "uint64" << "18446744073709551615";
    // The text has to come from the float's own precision: 0.1f widened to double prints as
    // 0.10000000149011612.
    QTest::newRow("FLOAT") << "0.1::FLOAT" << "float32" << "0.1";
    QTest::newRow("DOUBLE") << "2::DOUBLE" << "float64" << "2.0";
    // DECIMAL and HUGEINT have no dtype of their own here and arrive as float64, which is why the
    // whole number 12 reads 12.0 in the next row.
    QTest::newRow("DECIMAL") << "1.25::DECIMAL(10,2)" << "float64" << "1.25";
    QTest::newRow("HUGEINT") << "12::HUGEINT" << "float64" << "12.0";
    QTest::newRow("VARCHAR") << "'héllo'" << "object" << "héllo";
    QTest::newRow("DATE") << "DATE '2024-02-29'" << "datetime64[ns]" << "2024-02-29 00:00:00";
    // A fraction is written with six digits, so .25 becomes .250000. A whole second, as in the
    // rows around this one, gets no fraction at all.
    QTest::newRow("TIMESTAMP") << "TIMESTAMP '2024-01-02 03:04:05.25'" << "datetime64[ns]" << "2024-01-02 03:04:05.250000";
    QTest::newRow("TIMESTAMP_NS") << "'1999-12-31 23:59:59'::TIMESTAMP_NS" << "datetime64[ns]" << "1999-12-31 23:59:59";
    // The offset is taken off and the result has no zone: 03:00 at +02 is 01:00 in UTC.
    QTest::newRow("TIMESTAMPTZ in UTC") << "'2024-01-02 03:00:00+02'::TIMESTAMPTZ" << "datetime64[ns]" << "2024-01-02 01:00:00";
    QTest::newRow("TIME") << "TIME '10:11:12'" << "object" << "10:11:12";
    QTest::newRow("UUID") << "'6f1c5b0e-9f3a-4b8e-8a57-1d9a3c2b4e5f'::UUID" << "object" << "6f1c5b0e-9f3a-4b8e-8a57-1d9a3c2b4e5f";
    QTest::newRow("LIST") << "[1, 2, 3]" << "object" << "[1, 2, 3]";
    QTest::newRow("STRUCT") << "{'a': 1}" << "object" << "{'a': 1}";
    // Counted from 1970 this time is negative, and it is not a midnight, so dividing towards zero
    // when splitting it into day and time of day would give the wrong day.
    QTest::newRow("before 1970") << "TIMESTAMP '1900-03-01 12:00:00'" << "datetime64[ns]" << "1900-03-01 12:00:00";
}

void TstDataFrame::sql_types_to_dtypes()
{
    QFETCH(QString, expr);
    QFETCH(QString, dtype);
    QFETCH(QString, text);
    // The expression is pasted into the query as text, so a row may use casts, literals and nested
    // values alike.
    const DataFrame::Ptr df = run_sql({}, QStringLiteral("SELECT %1 AS v").arg(expr));
    QCOMPARE(df->row_count(), 1);
    QCOMPARE(df->dtype_name(0), dtype);
    QCOMPARE(df->cell_text(0, 0), text);
    QVERIFY(!df->is_null(0, 0));
}

// The rows mark the borders between the two notations: 0.0001 is still written in fixed form and
// 1e-05 is not, and the exponent form begins again at 1e16.
void TstDataFrame::float_repr_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("integral") << 2.0 << "2.0";
    QTest::newRow("tenth") << 0.1 << "0.1";
    QTest::newRow("negative") << -2.5 << "-2.5";
    QTest::newRow("small") << 1e-05 << "1e-05";
    QTest::newRow("just fixed") << 0.0001 << "0.0001";
    QTest::newRow("large") << 1e16 << "1e+16";
    QTest::newRow("below 1e16") << 1234567890123456.0 << "1234567890123456.0";
    // The shortest digits that read back as the same double are wanted, here sixteen of them, and
    // not a fixed number of places.
    QTest::newRow("many digits") << 1.0 / 3.0 << "0.3333333333333333";
    // The exponent has a sign and at least two digits, so e-7 becomes e-07, while 300 in the next
    // row keeps its three.
    QTest::newRow("exponent with digits") << 1.5e-7 << "1.5e-07";
    QTest::newRow("big exponent") << 1.5e300 << "1.5e+300";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("nan") << std::nan("") << "nan";
    QTest::newRow("inf") << -double(INFINITY) << "-inf";
}

void TstDataFrame::float_repr()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    // The leading :: is needed: inside the class the plain name finds this test slot, which hides
    // the free function.
    QCOMPARE(::float_repr(value), text);
}

void TstDataFrame::cell_values_and_nulls()
{
    // Row 1 is missing in every column, but in f it is a NaN and not a NULL. Row 2 has a real NULL
    // in f and an empty text in s, so the two kinds of missing float and the empty text can be
    // told apart below.
    const DataFrame::Ptr df = run_sql(
        {}, QStringLiteral("SELECT * FROM (VALUES (1, 1.5, 'a', TRUE, TIMESTAMP '2024-01-01'), "
                           "(NULL, 'NaN'::DOUBLE, NULL, NULL, NULL), (3, NULL, '', FALSE, TIMESTAMP '2024-01-02')) "
                           "AS t(i, f, s, b, d)"));
    QCOMPARE(df->row_count(), 3);
    QCOMPARE(df->dtype_names(), QStringList({"int32", "float64", "object", "bool", "datetime64[ns]"}));
    for (int c = 0; c < df->column_count(); ++c) {
        QVERIFY2(df->is_null(1, c), qPrintable(df->column(c).name()));
        QVERIFY(!df->cell(1, c).isValid());
        QCOMPARE(df->cell_text(1, c), QString());
    }
    QVERIFY(df->is_null(2, 1));
    QVERIFY(!df->is_null(2, 2)); // an empty text is a value
    // The NaN of row 1 and the NULL of row 2 both count as missing.
    QCOMPARE(df->column(1).null_count(), 2);
    QCOMPARE(df->cell(0, 0), QVariant(qint64(1)));
    QCOMPARE(df->cell(0, 1), QVariant(1.5));
    QCOMPARE(df->cell(0, 3), QVariant(true));
    QCOMPARE(df->cell_text(2, 3), QStringLiteral("False"));
    // Timestamps come out as UTC. Midnight in the machine's own zone would be another instant
    // wherever that zone is not UTC.
    QCOMPARE(df->cell(0, 4).toDateTime(), QDateTime(QDate(2024, 1, 1), QTime(0, 0), QTimeZone::utc()));
    QCOMPARE(df->column(0).number(2), std::optional<double>(3.0));
    // number() returns an empty optional for a text cell and does not throw.
    QVERIFY(!df->column(2).number(0));
}

// The second column of the table is the field as it must stand in the file, with its quotes. A
// quote inside a field is doubled, so say "hi" ends in three quotes: two for the inner one and one
// that closes the field.
void TstDataFrame::delimited_quoting_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "abc" << "abc";
    QTest::newRow("tab") << "a\tb" << "\"a\tb\"";
    QTest::newRow("quote") << "say \"hi\"" << "\"say \"\"hi\"\"\"";
    QTest::newRow("newline") << "two\nlines" << "\"two\nlines\"";
    QTest::newRow("carriage return") << "a\rb" << "\"a\rb\"";
    // Only the separator in use forces quotes. In TSV that is the tab, so a comma is ordinary
    // text.
    QTest::newRow("comma stays bare in TSV") << "a,b" << "a,b";
    QTest::newRow("empty") << "" << "";
}

// Writes a two-row frame whose second row has a missing text. The column name holds a tab, so the
// header has to follow the same quoting rule as the cells.
void TstDataFrame::delimited_quoting()
{
    QFETCH(QString, value);
    QFETCH(QString, field);
    DataFrameBuilder b;
    // The number column keeps each line from being blank, so an empty text or a missing value can
    // be written as nothing after the tab. The next test covers the case where that is not so.
    const int k = b.add_column(QStringLiteral("k"), DType::Int64);
    const int v = b.add_column(QStringLiteral("v\tname"), DType::Object);
    b.append_int(k, 1);
    b.append_string(v, value);
    b.append_int(k, 2);
    b.append_null(v);
    const QString tsv = b.build()->to_tsv();
    // The terminator is taken from the default options, so the expected text follows whatever the
    // writer uses.
    const QString nl = DelimitedOptions().line_terminator;
    QCOMPARE(tsv, QStringLiteral("k\t\"v\tname\"") + nl + "1\t" + field + nl + "2\t" + nl);
}

void TstDataFrame::delimited_single_column_and_dates()
{
    const DataFrame::Ptr df = run_sql({}, QStringLiteral("SELECT * FROM (VALUES (DATE '2024-01-01', 1.0::DOUBLE), "
                                                         "(DATE '2024-01-02', NULL)) t(d, x)"));
    const QString nl = DelimitedOptions().line_terminator;
    // Midnight-only datetime columns are written as dates; missing floats as empty fields.
    QCOMPARE(QString::fromUtf8(df->to_delimited()), "d,x" + nl + "2024-01-01,1.0" + nl + "2024-01-02," + nl);
    // With one column, an empty field is quoted so that the line is not blank.
    const QString one = QString::fromUtf8(df->select_columns({QStringLiteral("x")})->to_delimited());
    QCOMPARE(one, "x" + nl + "1.0" + nl + "\"\"" + nl);
}

void TstDataFrame::slicing_shares_storage()
{
    // Row n holds n and the text rn, so each cell tells which row of the source it came from.
    const DataFrame::Ptr df = run_sql({}, QStringLiteral("SELECT range AS i, 'r' || range AS s FROM range(10)"));
    const DataFrame::Ptr head = df->head(3);
    QCOMPARE(head->row_count(), 3);
    QCOMPARE(head->cell_text(2, 1), QStringLiteral("r2"));
    const DataFrame::Ptr tail = df->tail(2);
    QCOMPARE(tail->cell_text(0, 0), QStringLiteral("8"));
    // The label is the row's number in the source frame: row 0 of the last two out of ten is row
    // 8.
    QCOMPARE(tail->row_label(0), 8);
    // Asking for more rows than there are gives all of them and is no error.
    QCOMPARE(df->head(50)->row_count(), 10);
    // The arguments are the first row and the number of rows, so this slice holds rows 4 and 5 and
    // its row 1 reads r5.
    QCOMPARE(df->slice(4, 2)->cell_text(1, 1), QStringLiteral("r5"));
    // Same storage object, not merely equal contents: a slice is a view with its own start and
    // length.
    QCOMPARE(head->column(1).data(), df->column(1).data());
    const DataFrame::Ptr sel = df->select_columns({QStringLiteral("s"), QStringLiteral("i")});
    QCOMPARE(sel->column_names(), QStringList({"s", "i"}));
    QVERIFY_THROWS_EXCEPTION(ZLVError, df->select_columns({QStringLiteral("nope")}));
}

// take() gathers rows in the order given, not in frame order. Rows 4, 2, 0 become rows 0, 1, 2 but
// keep 4, 2, 0 as labels, and the missing text of row 2 moves with its row to place 1.
void TstDataFrame::take_keeps_labels()
{
    const DataFrame::Ptr df = run_sql({}, QStringLiteral("SELECT range AS i, CASE WHEN range = 2 THEN NULL ELSE 's' || range END AS s FROM range(5)"));
    const DataFrame::Ptr t = df->take({4, 2, 0});
    QCOMPARE(t->row_count(), 3);
    QCOMPARE(t->row_label(0), 4);
    QCOMPARE(t->cell_text(0, 1), QStringLiteral("s4"));
    QVERIFY(t->is_null(1, 1));
    QCOMPARE(t->row_label(2), 0);
}

// append_variant converts each value to the dtype of its column. What cannot be converted is
// stored as missing and does not throw, so one bad value does not end the build.
void TstDataFrame::builder_converts_variants()
{
    DataFrameBuilder b;
    const int i = b.add_column(QStringLiteral("i"), DType::Int16);
    const int f = b.add_column(QStringLiteral("f"), DType::Float32);
    const int d = b.add_column(QStringLiteral("d"), DType::DateTime);
    const int o = b.add_column(QStringLiteral("o"), DType::Object);
    b.append_variant(i, QStringLiteral("12"));
    b.append_variant(f, 0.5);
    b.append_variant(d, QStringLiteral("2024-05-06 07:08:09"));
    b.append_variant(o, 3.25);
    b.append_variant(i, QVariant());
    // The text x is no number, so the cell becomes missing just like the empty variant before it.
    b.append_variant(f, QStringLiteral("x"));
    // A bare date becomes midnight of that day.
    b.append_variant(d, QDate(2020, 1, 2));
    b.append_variant(o, true);
    const DataFrame::Ptr df = b.build();
    QCOMPARE(df->dtype_names(), QStringList({"int16", "float32", "datetime64[ns]", "object"}));
    QCOMPARE(df->cell_text(0, 0), QStringLiteral("12"));
    QCOMPARE(df->cell_text(0, 2), QStringLiteral("2024-05-06 07:08:09"));
    QCOMPARE(df->cell_text(0, 3), QStringLiteral("3.25"));
    QVERIFY(df->is_null(1, 0));
    QVERIFY(df->is_null(1, 1));
    QCOMPARE(df->cell_text(1, 2), QStringLiteral("2020-01-02 00:00:00"));
    QCOMPARE(df->cell_text(1, 3), QStringLiteral("True"));

    // Columns are filled independently, so their lengths are compared only in build(). Here a has
    // no values and b has one, and build() must refuse.
    DataFrameBuilder uneven;
    uneven.add_column(QStringLiteral("a"), DType::Int64);
    const int c = uneven.add_column(QStringLiteral("b"), DType::Int64);
    uneven.append_int(c, 1);
    QVERIFY_THROWS_EXCEPTION(ZLVError, uneven.build());
}

void TstDataFrame::text_sizes()
{
    // Short texts live in the cell reference, longer ones in blocks, the longest with their
    // length stored apart: every size must come back unchanged, through SQL and row gathers.
    const std::vector<int> sizes = {0, 1, 7, 8, 12, 13, 32766, 32767, 32768, 100000};
    DataFrameBuilder b;
    const int c = b.add_column(QStringLiteral("t"), DType::Object);
    std::vector<std::string> texts;
    for (int size : sizes) {
        // The letters depend on the position and on the size, so neighbouring sizes give different
        // texts: size 7 starts with h and size 8 with i. A cell that got another's bytes, or a
        // shifted copy, is noticed.
        std::string t(size_t(size), 'x');
        for (int i = 0; i < size; ++i)
            t[size_t(i)] = char('a' + (i * 7 + size) % 26);
        texts.push_back(t);
        b.append_string(c, t);
    }
    // The length is passed because the text has a zero byte in it: made from the pointer alone,
    // the view would end after three bytes.
    b.append_string(c, std::string_view("nul\0inside", 10));
    const DataFrame::Ptr df = b.build();
    const DataFrame::Ptr via_sql = run_sql({{QStringLiteral("t"), df}}, QStringLiteral("SELECT * FROM t"));
    std::vector<qsizetype> reversed;
    // The counter has to be signed, as an unsigned one would never fall below 0 and end the loop.
    for (qsizetype r = df->row_count() - 1; r >= 0; --r)
        reversed.push_back(r);
    const DataFrame::Ptr taken = df->take(reversed);
    for (size_t i = 0; i < sizes.size(); ++i) {
        QCOMPARE(df->column(0).string_view(qsizetype(i)), std::string_view(texts[i]));
        QCOMPARE(via_sql->column(0).string_view(qsizetype(i)), std::string_view(texts[i]));
        // The frame was gathered in reverse, so source row i lies at count - 1 - i: of the 11
        // rows, row 0 is now row 10.
        QCOMPARE(taken->column(0).string_view(taken->row_count() - 1 - qsizetype(i)), std::string_view(texts[i]));
    }
    QCOMPARE(df->column(0).string_view(qsizetype(sizes.size())).size(), size_t(10));
    // A text of size 0 is a value and must not turn into a missing one.
    QVERIFY(!df->is_null(0, 0));
}

// A column that takes over another's text blocks gives back the unused end of the last one;
// every text before that end stays.
void TstDataFrame::adopted_text_blocks_keep_their_texts()
{
    zlv_detail::ColumnData arena, column;
    arena.dtype = column.dtype = DType::Object;
    // Megabytes of text, so the last block is a mapped one, filled part way.
    const auto text = [](int i) { return "text number " + std::to_string(i); };
    // The refs are kept outside both columns, as plain 64-bit values made before the blocks change
    // hands.
    std::vector<quint64> refs;
    for (int i = 0; i < 200000; ++i) {
        const std::string t = text(i);
        refs.push_back(arena.make_text_ref(t.data(), t.size()));
    }
    // From here on the blocks belong to column. The refs stay as they were, so the texts may not
    // move in memory when the unused end is given back.
    column.adopt_blocks(arena);
    for (int i = 0; i < 200000; ++i) {
        // text_view gets the ref and no column, so it depends on the ref still leading to the same
        // bytes. The texts come to about 3.5 MB, which makes the very last ones the closest to the
        // end that is cut off.
        if (zlv_detail::ColumnData::text_view(refs[size_t(i)]) != text(i))
            QFAIL(qPrintable(QStringLiteral("text %1 changed").arg(i)));
    }
}

// Each row resizes one buffer from one byte count to another. The sizes are mostly not whole pages
// and lie on both sides of the 2 MB huge page, so that growing in place, moving, shrinking and
// changing between heap and mapping all get their turn.
void TstDataFrame::big_buffers_resize_data()
{
    QTest::addColumn<qulonglong>("from");
    QTest::addColumn<qulonglong>("to");
    QTest::addColumn<bool>("blocked"); // the address space after the buffer is taken
    QTest::addColumn<qint64>("slow_ns"); // a first huge page slower than this takes small pages
    constexpr qulonglong MB = 1 << 20;
    // Two examples: 3 MB + 4096 and 3 MB + 40000 both round up to 4 MB, so the first row needs no
    // new huge page. 5 MB + 99 rounds up to 6 MB, and the third row finds the address space from
    // there on occupied.
    const struct
    {
        const char *name;
        qulonglong from, to;
        bool blocked;
    } sizes[] = {
        {"grow within its last huge page", 3 * MB + 4096, 3 * MB + 40000, false},
        {"grow to many huge pages", 3 * MB + 123, 41 * MB + 7, false},
        {"grow with no room after it", 5 * MB + 99, 23 * MB + 1, true},
        {"grow from an odd size", MB + 5, 9 * MB / 2, true},
        {"grow from an odd size, room after it", MB + 5, 9 * MB / 2, false},
        {"shrink", 40 * MB + 9, 3 * MB + 1, false},
        {"shrink to a heap block", 6 * MB, 100000ull, false},
        {"grow from a heap block", 200000ull, 7 * MB + 3, false},
    };
    // As this machine's huge pages come, and as on a machine whose free huge pages its host
    // has taken back: each buffer then looks at one and goes on in small pages.
    for (const auto &size : sizes) {
        // Each size gives two rows. With -1 huge pages are used as the machine delivers them. With
        // 0 in the second row any measured time is too slow, so the buffer goes over to small
        // pages.
        QTest::newRow(size.name) << size.from << size.to << size.blocked << qint64(-1);
        QTest::newRow(qPrintable(QStringLiteral("%1, huge pages slow").arg(QLatin1String(size.name)))) << size.from << size.to << size.blocked << qint64(0);
    }
}

void TstDataFrame::big_buffers_resize()
{
    // Buffers keep their bytes however they are resized, and mapped ones stay on huge-page
    // boundaries, where a huge page can back their first bytes.
    QFETCH(qulonglong, from);
    QFETCH(qulonglong, to);
    QFETCH(bool, blocked);
    QFETCH(qint64, slow_ns);
    give_back_freed_memory(); // the buffer is mapped afresh, not one kept from the last row
    zlv_detail::set_slow_huge_page_ns(slow_ns);
    // The limit holds for the whole process. The guard sets it back to -1 also when a failed check
    // returns early, or the tests after this one would run with it.
    auto restore = qScopeGuard([] { zlv_detail::set_slow_huge_page_ns(-1); });
    auto *p = static_cast<unsigned char *>(zlv_detail::big_alloc(size_t(from)));
    // The product alone repeats every 256 bytes, so pages swapped with each other would look
    // right. Mixing in the page number changes that: byte 0 of page 0 is 0, byte 0 of page 1 is 1,
    // and the pattern repeats only after 1 MB.
    auto pattern = [](size_t i) { return static_cast<unsigned char>((i * 131) ^ (i >> 12)); };
    for (size_t i = 0; i < from; ++i)
        p[i] = pattern(i);
    void *guard = nullptr;
    constexpr size_t HUGE_PAGE = size_t(2) << 20;
#ifdef Q_OS_LINUX
    // Growing in place needs free addresses right behind the buffer. With a foreign page there the
    // resize has to find room elsewhere and still bring all bytes along.
    if (blocked) {
        // A page of someone else's right after the buffer's last huge page.
        const size_t end = (size_t(from) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        // MAP_FIXED_NOREPLACE makes the call fail when something is mapped there already. Plain
        // MAP_FIXED would silently replace that mapping, which may be in use by another part of
        // the process.
        guard = mmap(p + end, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (guard == MAP_FAILED)
            guard = nullptr; // taken already: the buffer cannot grow in place either way
    }
#endif
    auto release = qScopeGuard([&] {
#ifdef Q_OS_LINUX
        if (guard)
            munmap(guard, 4096);
#endif
    });
    // The old pointer must not be used after this, as the buffer may have moved. From here on only
    // q counts.
    auto *q = static_cast<unsigned char *>(zlv_detail::big_realloc(p, size_t(from), size_t(to)));
    // Only the bytes that both sizes have are promised to survive.
    const size_t kept = size_t(std::min(from, to));
    for (size_t i = 0; i < kept; ++i) {
        if (q[i] != pattern(i))
            QFAIL(qPrintable(QStringLiteral("byte %1 of %2 changed").arg(i).arg(kept)));
    }
    // One write per 4 KB is enough to touch each new page. When the buffer shrank, kept equals to
    // and the loop does nothing.
    for (size_t i = kept; i < to; i += 4096)
        q[i] = 1; // the new room is there to be written
    // The steps start at kept, so they can end before the page of the last byte, which is
    // therefore written on its own. The pattern has been checked by now, so overwriting a kept
    // byte does no harm.
    q[to - 1] = 1;
#ifdef Q_OS_LINUX
    // A result below 2 MB, such as the 100000 bytes of the heap row, need not lie on a huge-page
    // boundary.
    if (to >= HUGE_PAGE)
        QCOMPARE(reinterpret_cast<quintptr>(q) % HUGE_PAGE, quintptr(0));
#endif
    // big_free has to be told the size the buffer has now, not the one it was allocated with.
    zlv_detail::big_free(q, size_t(to));
}

// The factors keep each value within its type: range % 100 fits a TINYINT, range % 200 needs the
// unsigned one, and 2999 fits a SMALLINT.
void TstDataFrame::run_sql_round_trip_all_dtypes()
{
    // A frame scanned back into SQL keeps every type, value and missing value.
    const DataFrame::Ptr src = run_sql(
        {}, QStringLiteral("SELECT (range % 100)::TINYINT AS i8, range::SMALLINT AS i16, range::INTEGER AS i32, range AS i64, "
                           "(range % 200)::UTINYINT AS u8, range::USMALLINT AS u16, range::UINTEGER AS u32, range::UBIGINT AS u64, "
                           "range / 4 AS f64, (range / 4)::FLOAT AS f32, range % 2 = 0 AS b, "
                           "TIMESTAMP '2024-01-01' + INTERVAL (range) HOUR AS ts, "
                           "CASE WHEN range % 3 = 0 THEN NULL ELSE repeat('x', range::INTEGER * 3) END AS s "
                           "FROM range(3000)"));
    const DataFrame::Ptr back = run_sql({{QStringLiteral("t"), src}}, QStringLiteral("SELECT * FROM t"));
    // The types are compared on their own because the text does not show them: 5 reads the same
    // from an int8 and from an int64.
    QCOMPARE(back->dtype_names(), src->dtype_names());
    QCOMPARE(back->row_count(), 3000);
    QCOMPARE(back->to_tsv(), src->to_tsv());
    // In TSV a missing text and an empty one look alike, so the missing ones are counted too.
    // Column 12 is s, which is NULL for every third of the 3000 rows.
    QCOMPARE(back->column(12).null_count(), 1000);
}

// Values reach a query in two ways, bound to a question mark or written into it by sql_literal.
// Both must treat quotes and semicolons as part of the text, as must sql_identifier for the column
// name.
void TstDataFrame::run_sql_binds_values_and_quotes_names()
{
    DataFrameBuilder b;
    const int c = b.add_column(QStringLiteral("odd \"name\""), DType::Object);
    for (const char *s : {"it's", "plain", "x'; DROP TABLE t; --"})
        b.append_string(c, std::string_view(s));
    const DataFrame::Ptr df = b.build();
    const QString col = sql_identifier(QStringLiteral("odd \"name\""));
    const DataFrame::Ptr bound = run_sql({{QStringLiteral("my table"), df}},
                                         QStringLiteral("SELECT %1 FROM \"my table\" WHERE %1 = ?").arg(col),
                                         {QStringLiteral("it's")});
    QCOMPARE(bound->row_count(), 1);
    // The two-argument arg() fills in both places at once. With two calls in a row, a %1 or %2
    // inside the first text would be replaced by the second.
    const DataFrame::Ptr literal = run_sql({{QStringLiteral("t"), df}},
                                           QStringLiteral("SELECT count(*) AS n FROM t WHERE %1 = %2")
                                               .arg(col, sql_literal(QStringLiteral("x'; DROP TABLE t; --"))));
    QCOMPARE(literal->cell_text(0, 0), QStringLiteral("1"));
    QCOMPARE(sql_literal(QVariant()), QStringLiteral("NULL"));
    QCOMPARE(sql_literal(true), QStringLiteral("TRUE"));
    // The cast keeps the literal a double, where a bare 2.5 could be read as a decimal.
    QCOMPARE(sql_literal(2.5), QStringLiteral("2.5::DOUBLE"));
}

void TstDataFrame::run_sql_keeps_order_and_labels()
{
    // The values jump about (0, 7919, 5831, ...) and repeat after 10007 rows, so they give no hint
    // of the row order. Only the labels do.
    const DataFrame::Ptr df = run_sql({}, QStringLiteral("SELECT (range * 7919) % 10007 AS v FROM range(20000)"));
    // With the third member set to true, the result carries the label of the source row of each
    // row. The labels are no column of the result, so SELECT * still yields v alone.
    const DataFrame::Ptr filtered = run_sql({{QStringLiteral("df"), df, true}},
                                            QStringLiteral("SELECT * FROM df WHERE v % 2 = 0"));
    QVERIFY(filtered->has_row_labels());
    QCOMPARE(filtered->column_names(), QStringList({"v"}));
    // Starts below 0 because the first row kept is row 0, whose v is 0 and even.
    qint64 prev = -1;
    for (qsizetype r = 0; r < filtered->row_count(); ++r) {
        const qint64 label = filtered->row_label(r);
        QVERIFY(label > prev); // scan order kept
        QCOMPARE(filtered->cell_text(r, 0), df->cell_text(label, 0));
        prev = label;
    }
    // The source already has labels here. Those of the result lead back to the first frame and not
    // to places in filtered, as the lookup in df below shows.
    const DataFrame::Ptr sorted = run_sql({{QStringLiteral("df"), filtered, true}},
                                          QStringLiteral("SELECT * FROM df ORDER BY v DESC LIMIT 3"));
    QCOMPARE(sorted->cell_text(0, 0), df->cell_text(sorted->row_label(0), 0));
}

// NaN has to be seen by SQL as NULL and not as a number: the count is then 2 and the average (1 +
// 3) / 2 = 2.0. Taken as a value, the NaN would raise the count to 3 and make the average NaN.
void TstDataFrame::run_sql_nan_is_null()
{
    DataFrameBuilder b;
    const int c = b.add_column(QStringLiteral("x"), DType::Float64);
    b.append_double(c, 1.0);
    b.append_double(c, std::nan(""));
    b.append_double(c, 3.0);
    const DataFrame::Ptr r = run_sql({{QStringLiteral("t"), b.build()}},
                                     QStringLiteral("SELECT count(x) AS n, avg(x) AS m, count(*) FILTER (WHERE x IS NULL) AS k FROM t"));
    QCOMPARE(r->cell_text(0, 0), QStringLiteral("2"));
    QCOMPARE(r->cell_text(0, 1), QStringLiteral("2.0"));
    QCOMPARE(r->cell_text(0, 2), QStringLiteral("1"));
}

void TstDataFrame::row_selections()
{
    // Enough rows for several scan threads and vectors.
    const DataFrame::Ptr df = run_sql({}, QStringLiteral(
        "SELECT range AS id, (range * 7919) % 1000 AS k, CASE WHEN range % 5 = 0 THEN NULL ELSE 'v' || (range % 13) END AS s "
        "FROM range(30000)"));
    // The condition is only the part after WHERE, with its values bound to the question marks. The
    // result must match a full query both in its cells and in its labels.
    const DataFrame::Ptr filtered = filter_rows(df, QStringLiteral("k < ? AND s IS NOT NULL"), {100});
    const DataFrame::Ptr expected = run_sql({{QStringLiteral("df"), df, true}},
                                            QStringLiteral("SELECT * FROM df WHERE k < 100 AND s IS NOT NULL"));
    QCOMPARE(filtered->to_tsv(), expected->to_tsv());
    for (qsizetype r = 0; r < filtered->row_count(); ++r)
        QCOMPARE(filtered->row_label(r), expected->row_label(r));

    const DataFrame::Ptr sorted = sort_rows(df, QStringLiteral("s DESC NULLS LAST, k"));
    // The added id settles ties by source order. sort_rows is given no such key, so the two agree
    // only if it leaves equal rows in their order.
    const DataFrame::Ptr sorted_sql = run_sql({{QStringLiteral("df"), df}},
                                              QStringLiteral("SELECT * FROM df ORDER BY s DESC NULLS LAST, k, id"));
    QCOMPARE(sorted->to_tsv(), sorted_sql->to_tsv());
    // The id equals the row number in df, so it can be compared directly with the label.
    QCOMPARE(sorted->row_label(0), sorted->cell(0, 0).toLongLong()); // labels follow the rows

    // Equal keys keep their order.
    const DataFrame::Ptr stable = sort_rows(df, QStringLiteral("k % 2"));
    // As 1000 is even, k is odd exactly when the id is. The 15000 even ids therefore come first,
    // and within them the ids must still rise.
    for (qsizetype r = 1; r < 15000; ++r)
        QVERIFY(stable->cell(r, 0).toLongLong() > stable->cell(r - 1, 0).toLongLong());

    // The query returns row numbers, and their order is the order of the result: row 7 first, then
    // row 3.
    const DataFrame::Ptr picked = select_rows(df, QStringLiteral("SELECT 7 UNION ALL SELECT 3"));
    QCOMPARE(picked->cell_text(0, 0), QStringLiteral("7"));
    QCOMPARE(picked->cell_text(1, 0), QStringLiteral("3"));
    // A row number past the end, a result that is no number and an unknown column must each be
    // refused with an error.
    QVERIFY_THROWS_EXCEPTION(ZLVError, select_rows(df, QStringLiteral("SELECT 99999999")));
    QVERIFY_THROWS_EXCEPTION(ZLVError, select_rows(df, QStringLiteral("SELECT 'x'")));
    QVERIFY_THROWS_EXCEPTION(ZLVError, filter_rows(df, QStringLiteral("no_such_column > 1")));
    // A condition that keeps nothing gives a frame without rows and not an error.
    QCOMPARE(filter_rows(df, QStringLiteral("FALSE"))->row_count(), 0);
}

// The column names refer to the frame built in sort_by_keys. The rows vary what decides how a sort
// can be done: type and number of keys, direction, missing values, thread count, a slice instead
// of the whole frame, and text codes that exist beforehand.
void TstDataFrame::sort_by_keys_data()
{
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QList<bool>>("ascending");
    QTest::addColumn<int>("threads"); // 0: as many as the machine has
    QTest::addColumn<int>("offset");  // sorts a slice starting there
    QTest::addColumn<QStringList>("coded"); // text columns whose codes are built beforehand
    QTest::newRow("float with missing and -0.0, then int") << QStringList{"f", "i"} << QList<bool>{true, true} << 0 << 0 << QStringList();
    QTest::newRow("float descending") << QStringList{"f"} << QList<bool>{false} << 0 << 0 << QStringList();
    // Each text starts with customer_, which is nine bytes, so comparing the first eight bytes
    // never decides and the rest has to be read.
    QTest::newRow("text sharing long prefixes") << QStringList{"t", "i"} << QList<bool>{true, false} << 0 << 0 << QStringList();
    QTest::newRow("text descending with missing") << QStringList{"t"} << QList<bool>{false} << 0 << 0 << QStringList();
    // The column holds both the largest and the smallest 64-bit value besides missing ones, so
    // neither end of the range is free to stand for a missing value.
    QTest::newRow("int extremes with missing") << QStringList{"big"} << QList<bool>{true} << 0 << 0 << QStringList();
    // Descending order cannot be had by negating the keys, because the smallest 64-bit value has
    // no positive counterpart.
    QTest::newRow("int extremes descending") << QStringList{"big"} << QList<bool>{false} << 0 << 0 << QStringList();
    QTest::newRow("three keys") << QStringList{"b", "d", "i"} << QList<bool>{true, false, true} << 0 << 0 << QStringList();
    // There are at most 2 x 40 different key pairs for 270000 rows, so nearly all of the order
    // comes from keeping ties as they were.
    QTest::newRow("bool and date, ties keep order") << QStringList{"b", "d"} << QList<bool>{false, true} << 0 << 0 << QStringList();
    // Besides empty and missing texts, e holds abcdefg, abcdefgh and abcdefgh followed by a byte
    // 1. They differ only at the eighth byte or after it, so length and remaining bytes must count
    // too.
    QTest::newRow("empty text against missing, descending") << QStringList{"e", "big"} << QList<bool>{false, false} << 0 << 0 << QStringList();
    QTest::newRow("float32 and int extremes as second key") << QStringList{"g", "big"} << QList<bool>{false, true} << 0 << 0 << QStringList();
    QTest::newRow("four keys, one thread") << QStringList{"b", "e", "big", "f"} << QList<bool>{true, true, false, true} << 1 << 0 << QStringList();
    QTest::newRow("four keys, three threads") << QStringList{"b", "e", "big", "f"} << QList<bool>{true, true, false, true} << 3 << 0 << QStringList();
    // The offset is cut from both ends: 270000 - 2 x 12345 leaves 245310 rows to sort.
    QTest::newRow("slice, eight threads") << QStringList{"big", "t"} << QList<bool>{false, true} << 8 << 12345 << QStringList();
    QTest::newRow("slice, three threads") << QStringList{"e", "f"} << QList<bool>{true, false} << 3 << 70001 << QStringList();
    // Text first: few distinct values sort on their codes; keys that fit 64 bits are radix-sorted.
    QTest::newRow("short text, then int") << QStringList{"o", "i"} << QList<bool>{true, true} << 0 << 0 << QStringList();
    QTest::newRow("short text, then int, both descending, three threads") << QStringList{"o", "i"} << QList<bool>{false, false} << 3
                                                                         << 0 << QStringList();
    QTest::newRow("missing in each key, one thread") << QStringList{"o", "n"} << QList<bool>{true, false} << 1 << 0 << QStringList();
    // The values of w alone span about 10^12, some 40 bits, so the keys packed together need more
    // than 32.
    QTest::newRow("keys over 32 bits together") << QStringList{"o", "w", "b"} << QList<bool>{true, false, true} << 0 << 0
                                                << QStringList();
    QTest::newRow("text then float") << QStringList{"o", "f"} << QList<bool>{false, true} << 0 << 0 << QStringList();
    // The column u has 150001 different texts in 270000 rows, against 101 in t. This row sorts
    // them with no codes made beforehand and the next one with codes already kept.
    QTest::newRow("many texts without codes") << QStringList{"u", "i"} << QList<bool>{true, true} << 0 << 0 << QStringList();
    QTest::newRow("many texts with kept codes") << QStringList{"u", "i"} << QList<bool>{false, true} << 0 << 0 << QStringList{"u"};
    // A lone text key compares its first sixteen bytes before it reads the cells.
    QTest::newRow("lone long text key") << QStringList{"l"} << QList<bool>{true} << 0 << 0 << QStringList();
    // The common start is 14 bytes long and up to four x follow, so the first sixteen bytes are
    // often equal and the cells themselves decide.
    QTest::newRow("lone long text key descending, three threads") << QStringList{"l"} << QList<bool>{false} << 3 << 0 << QStringList();
    QTest::newRow("lone text key, empty against missing, descending") << QStringList{"e"} << QList<bool>{false} << 0 << 0 << QStringList();
    QTest::newRow("lone text key, empty against missing") << QStringList{"e"} << QList<bool>{true} << 0 << 777 << QStringList();
    // The codes are made for all 270000 rows while only the 261358 rows of the slice are sorted,
    // so the sort has to look them up with the slice's offset.
    QTest::newRow("slice, codes of the whole storage") << QStringList{"t", "n"} << QList<bool>{false, true} << 3 << 4321
                                                       << QStringList{"t"};
}

// Sorts the same frame twice, by sort_rows with keys and by an ORDER BY put together from the same
// lists, and expects the same rows in the same order.
void TstDataFrame::sort_by_keys()
{
    QFETCH(QStringList, columns);
    QFETCH(QList<bool>, ascending);
    QFETCH(int, threads);
    QFETCH(int, offset);
    QFETCH(QStringList, coded);
    const QByteArray saved_threads = qgetenv("ZLV_ENGINE_THREADS");
    // 0 leaves the variable as it was found, so a setting from outside still applies to those
    // rows.
    if (threads)
        qputenv("ZLV_ENGINE_THREADS", QByteArray::number(threads));
    // A null array means that the variable was not set, so it is removed again and not left behind
    // with an empty value.
    const auto restore = qScopeGuard([&] {
        if (saved_threads.isNull())
            qunsetenv("ZLV_ENGINE_THREADS");
        else
            qputenv("ZLV_ENGINE_THREADS", saved_threads);
    });
    // Enough rows for a sorted part per engine thread; values repeat so ties are common.
    const DataFrame::Ptr whole = run_sql({}, QStringLiteral(
        "SELECT range AS id, "
        "CASE WHEN range % 11 = 0 THEN NULL WHEN range % 13 = 0 THEN -0.0 ELSE ((range * 7919) % 2003) / 7.0 - 100 END AS f, "
        "(range * 31) % 17 AS i, "
        "CASE WHEN range % 9 = 0 THEN NULL ELSE 'customer_' || ((range * 13) % 101) END AS t, "
        "CASE range % 7 WHEN 0 THEN NULL WHEN 1 THEN 9223372036854775807 WHEN 2 THEN -9223372036854775808 "
        "ELSE range % 3 END::BIGINT AS big, "
        "range % 3 = 0 AS b, "
        "TIMESTAMP '2020-01-01' + INTERVAL (range % 40) DAY AS d, "
        "CASE (range * 7) % 6 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'abcdefgh' WHEN 3 THEN 'abcdefgh\x01' "
        "WHEN 4 THEN 'abcdefg' ELSE 'abcdefgh' || (range % 4) END AS e, "
        "CASE range % 10 WHEN 0 THEN NULL WHEN 1 THEN 3.4e38::FLOAT WHEN 2 THEN 'inf'::FLOAT WHEN 3 THEN '-inf'::FLOAT "
        "ELSE ((range % 5) - 2.5)::FLOAT END AS g, "
        "CASE WHEN range % 23 = 0 THEN NULL ELSE chr((65 + (range * 7) % 26)::INTEGER) || chr((90 + (range * 11) % 9)::INTEGER) || 'X' END AS o, "
        "CASE WHEN range % 19 = 0 THEN NULL ELSE (range * 17) % 1201 - 600 END::INTEGER AS n, "
        "'u' || ((range * 7919) % 150001) AS u, "
        "((range * 104729) % 1000003) * 1000003 - 500000000000 AS w, "
        "CASE WHEN range % 17 = 0 THEN NULL WHEN range % 29 = 0 THEN '' "
        "ELSE 'shared prefix ' || repeat('x', range % 5) || ((range * 7919) % 40000) END AS l "
        "FROM range(270000)"));
    const DataFrame::Ptr df = offset ? whole->slice(offset, whole->row_count() - 2 * offset) : whole;
    // The codes belong to the storage of the column, which a slice shares with the whole frame, so
    // they also cover rows outside the slice.
    for (const QString &name : coded)
        zlv_detail::text_codes(*df->column(name)->data());
    std::vector<SortKey> keys;
    QStringList order;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        keys.push_back({columns[i], ascending[i]});
        // Missing values come last in both directions. Descending order turns the values around
        // but not the place of the missing ones.
        order << QStringLiteral("%1 %2 NULLS LAST").arg(columns[i], ascending[i] ? "ASC" : "DESC");
    }
    const DataFrame::Ptr sorted = sort_rows(df, keys);
    // As id rises with the row number, it puts ties in source order, which is what the sort by
    // keys must do without being told.
    const DataFrame::Ptr expected = run_sql({{QStringLiteral("df"), df, true}},
                                            QStringLiteral("SELECT * FROM df ORDER BY %1, id").arg(order.join(", ")));
    QCOMPARE(sorted->row_count(), df->row_count());
    QCOMPARE(sorted->to_tsv(), expected->to_tsv());
    // The TSV has the id of each row in it and so has checked the whole order already. For the
    // labels a sample is enough.
    for (qsizetype r = 0; r < sorted->row_count(); r += 997)
        QCOMPARE(sorted->row_label(r), expected->row_label(r));

    QVERIFY_THROWS_EXCEPTION(ZLVError, sort_rows(df, std::vector<SortKey>{{QStringLiteral("nope")}}));
}

void TstDataFrame::run_sql_errors_and_cancel()
{
    QVERIFY_THROWS_EXCEPTION(ZLVError, run_sql({}, QStringLiteral("SELECT nope FROM range(1)")));
    // A question mark without a value is an error and is not taken as NULL.
    QVERIFY_THROWS_EXCEPTION(ZLVError, run_sql({}, QStringLiteral("SELECT ? AS a"), {}));
    // With 0 the flag is set before the query starts. With 150 it is set while the query runs, as
    // a sum over 10^12 rows is far from done by then.
    for (int delay_ms : {0, 150}) {
        std::atomic_bool cancel{delay_ms == 0};
        SqlOptions options;
        options.cancel = &cancel;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            cancel = true;
        });
        // The thread is joined on both ways out, before any check can return: destroying a
        // std::thread that is still joinable ends the whole program.
        try {
            run_sql({}, QStringLiteral("SELECT sum(range) FROM range(1000000000000)"), {}, options);
            canceller.join();
            QFAIL("a cancelled query returned");
        } catch (const ZLVError &e) {
            canceller.join();
            QCOMPARE(e.message(), QStringLiteral("The operation was cancelled."));
        }
    }
    SqlOptions limit;
    limit.max_rows = 5;
    QCOMPARE(run_sql({}, QStringLiteral("SELECT * FROM range(100000)"), {}, limit)->row_count(), 5);
}

// Four threads query the same frame at once. The sum of 0 to 49999 is 1249975000, and each thread
// adds its own number, so thread 3 must read 1249975003 and a result handed to the wrong thread is
// noticed.
void TstDataFrame::run_sql_from_threads()
{
    const DataFrame::Ptr df = run_sql({}, QStringLiteral("SELECT range AS v FROM range(50000)"));
    std::atomic_int ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // An exception that leaves a thread's function ends the program. It is swallowed here
            // and shows as a count below 4.
            try {
                const DataFrame::Ptr r = run_sql({{QStringLiteral("df"), df}},
                                                 QStringLiteral("SELECT sum(v) + ? AS s FROM df"), {t});
                if (r->cell_text(0, 0) == QString::number(1249975000LL + t))
                    ++ok;
            } catch (...) {
            }
        });
    }
    for (auto &th : threads)
        th.join();
    QCOMPARE(ok.load(), 4);
}

// The engine's threads stay between calls: every index still runs once, whether the calls come
// one after another, from several threads at once or from inside a task, and a failure in a
// task reaches its caller and leaves the threads usable.
void TstDataFrame::parallel_for_from_threads_and_tasks()
{
    qputenv("ZLV_ENGINE_THREADS", "4");
    const auto restore = qScopeGuard([] { qunsetenv("ZLV_ENGINE_THREADS"); });
    constexpr int COUNT = 64;
    // Each outer task makes a call of its own with 3 tasks, so one run adds 3 to each entry.
    auto run_all = [](std::vector<std::atomic_int> &hits) {
        zlv_detail::parallel_for(COUNT, [&](int i) {
            // Tasks that call in again get threads of their own.
            zlv_detail::parallel_for(3, [&](int) { hits[size_t(i)] += 1; });
        });
    };
    // Atomics can be neither copied nor moved, so each inner vector is made in place with its full
    // size. When the outer vector grows, it takes over their buffers without touching the entries.
    std::vector<std::vector<std::atomic_int>> hits;
    for (int t = 0; t < 4; ++t)
        hits.emplace_back(COUNT);
    // Three threads and this one call in at the same time, each with its own counters, so a task
    // run for the wrong caller shows up as well.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int t = 1; t < 4; ++t)
            threads.emplace_back([&, t] { run_all(hits[size_t(t)]); });
        run_all(hits[0]);
        for (auto &th : threads)
            th.join();
    }
    // 20 rounds of 3 make 60. An index run twice in one round would give 63, a skipped one 57.
    for (const auto &h : hits) {
        for (const auto &n : h)
            QCOMPARE(n.load(), 20 * 3);
    }

    std::atomic_int ran{0};
    QVERIFY_THROWS_EXCEPTION(ZLVError, zlv_detail::parallel_for(COUNT, [&](int i) {
                                 ++ran;
                                 if (i == 5)
                                     throw ZLVError(QStringLiteral("task 5 failed"));
                             }));
    // The failure of task 5 does not stop the others: all 64 have run by the time the error
    // reaches the caller.
    QCOMPARE(ran.load(), COUNT);
    std::atomic_int after{0};
    zlv_detail::parallel_for(COUNT, [&](int) { ++after; });
    QCOMPARE(after.load(), COUNT);
}

// One task's cancel stops the others, which then fail in their own way, often before the
// cancel is counted: the caller hears the cancel, on the engine's threads and on threads of a
// call's own (a call from inside a task).
void TstDataFrame::cancel_wins_over_the_failures_it_causes()
{
    // The tasks below wait for each other, so at least two must run at the same time. On a single
    // thread task 0 would wait forever.
    qputenv("ZLV_ENGINE_THREADS", "4");
    const auto restore = qScopeGuard([] { qunsetenv("ZLV_ENGINE_THREADS"); });
    // Set from the start, so check_cancel throws as soon as task 0 gets to it.
    const std::atomic_bool cancel{true};
    // Forces the awkward order: task 0 lets the others go, at least one of them counts itself and
    // goes on to fail, and only then does task 0 raise the cancel. The caller must hear of the
    // cancel all the same.
    const auto stopped_by_a_cancel = [&] {
        std::atomic_bool stop{false};
        std::atomic_int stopped{0};
        zlv_detail::parallel_for(8, [&](int i) {
            if (i == 0) {
                stop = true;
                // The others' failures are on their way before this cancel.
                while (stopped.load() == 0)
                    std::this_thread::yield();
                zlv_detail::check_cancel(&cancel);
            }
            while (!stop)
                std::this_thread::yield();
            // Counted before the throw, so the failure and the cancel it releases are close
            // together and either may be recorded first. That is why the whole thing is run 100
            // times.
            ++stopped;
            throw ZLVError(QStringLiteral("stopped"));
        });
    };
    for (int run = 0; run < 100; ++run) {
        for (const bool nested : {false, true}) {
            try {
                // In the nested case the error has to pass through two calls, first out of the
                // inner one and then out of the outer task that made it.
                if (nested)
                    zlv_detail::parallel_for(2, [&](int i) {
                        if (i == 0)
                            stopped_by_a_cancel();
                    });
                else
                    stopped_by_a_cancel();
                QFAIL("no failure");
            } catch (const ZLVError &e) {
                QCOMPARE(e.message(), QStringLiteral("The operation was cancelled."));
            }
        }
    }
}

void TstDataFrame::big_buffers_reused_stay_apart()
{
    // Freed big buffers are handed out again, whole or in part: buffers alive at once must never
    // share a byte, also when they grow, shrink or are freed on other threads.
    struct Buffer
    {
        char *p;
        size_t bytes;
        // A value that belongs to one buffer alone. Finding another one in its place means that
        // two buffers overlapped.
        quint64 mark;
    };
    const auto stamp = [](const Buffer &b) {
        for (size_t at = 0; at + 8 <= b.bytes; at += 4096)
            std::memcpy(b.p + at, &b.mark, 8);
        std::memcpy(b.p + b.bytes - 8, &b.mark, 8);
    };
    const auto intact = [](const Buffer &b) {
        quint64 v = 0;
        for (size_t at = 0; at + 8 <= b.bytes; at += 4096) {
            std::memcpy(&v, b.p + at, 8);
            if (v != b.mark)
                return false;
        }
        std::memcpy(&v, b.p + b.bytes - 8, 8);
        return v == b.mark;
    };
    std::atomic_int damaged{0};
    auto work = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<Buffer> live;
        // The seed fills the upper 32 bits and the counter the lower ones, so no two threads ever
        // use the same mark.
        quint64 next = quint64(seed) << 32;
        for (int step = 0; step < 150; ++step) {
            // 0 and 1 allocate, 2 frees and 3 resizes. With nothing alive each of them allocates,
            // as there is nothing to pick.
            const int what = int(rng() % 4);
            if (what <= 1 || live.empty()) {
                // Sizes around the mapping threshold and well above it, not whole pages.
                Buffer b{nullptr, (size_t(1) << 20) - 100 + rng() % (12u << 20), ++next};
                b.p = static_cast<char *>(zlv_detail::big_alloc(b.bytes));
                stamp(b);
                live.push_back(b);
            } else {
                const size_t i = rng() % live.size();
                Buffer &b = live[i];
                // Checked before the free or the resize, because afterwards the bytes are gone or
                // written anew.
                if (!intact(b))
                    ++damaged;
                if (what == 2) {
                    zlv_detail::big_free(b.p, b.bytes);
                    live.erase(live.begin() + qsizetype(i));
                } else {
                    const size_t bytes = (size_t(1) << 20) + rng() % (16u << 20);
                    // The old size goes in along with the pointer. As b refers to the entry in
                    // live, the new address, size and mark are stored there directly.
                    b.p = static_cast<char *>(zlv_detail::big_realloc(b.p, b.bytes, bytes));
                    b.bytes = bytes;
                    // A fresh mark sets the resized buffer apart from what it held before.
                    b.mark = ++next;
                    stamp(b);
                }
            }
            // Keeps at most six buffers per thread between steps, about 100 MB at up to 17 MB
            // each. The oldest goes first, so freed room keeps coming back for reuse.
            if (live.size() > 6) {
                if (!intact(live.front()))
                    ++damaged;
                zlv_detail::big_free(live.front().p, live.front().bytes);
                live.erase(live.begin());
            }
        }
        for (const Buffer &b : live) {
            if (!intact(b))
                ++damaged;
            zlv_detail::big_free(b.p, b.bytes);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < 3; ++t)
        threads.emplace_back(work, t);
    // This thread takes part too, with a seed the other two do not have.
    work(7);
    for (auto &th : threads)
        th.join();
    QCOMPARE(damaged.load(), 0);
}

// Makes the main function with a core application and no GUI, so the tests run without a display.
// The moc output is included after it because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TstDataFrame)
#include "tst_dataframe.moc"
