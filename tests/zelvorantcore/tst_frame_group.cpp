// The in-memory group-by against DuckDB's: the same keys and summaries over the same frame give
// the same result, column types, missing values and order included.

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "zelvorantcore/engine/expr/exprlang.h"

#include <QTest>

#include <cmath>
#include <limits>

// Runs the program's own group-by and DuckDB's over the same frames and requires equal results. Qt
// Test calls initTestCase once, which builds three fixed frames that the test methods share, and
// then runs each comparison once per row of its _data table. A table row names a frame, the keys
// and the summaries as text, and says whether the in-memory path should take the case itself. The
// test method derives its frame from a shared one, checks which path answered, and passes both
// results to frame_difference, whose empty text means they agree. A last set of cases expects
// errors in place of results.
class TstFrameGroup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void same_result_as_engine_data();
    void same_result_as_engine();
    void errors_still_reported();
    void picked_rows_as_engine_data();
    void picked_rows_as_engine();

private:
    // The general frame of 140,000 rows, with one column for each kind of key or value under test.
    // Text codes may stay with its storage once a case has run, so cases that depend on their
    // absence take a copy.
    DataFrame::Ptr m_df;
    // 300,000 rows whose text key has a great many distinct values.
    DataFrame::Ptr m_many;
    // Large whole numbers that cancel out within each group.
    DataFrame::Ptr m_swing;
};

// Over 65,536 rows, so that several threads each take a share; every kind of key and value
// has missing cells, and the text keys mix inline, long, empty and non-ASCII texts.
void TstFrameGroup::initTestCase()
{
    // add_column returns the index that the append calls use. Each pass of the loop below appends
    // exactly one cell to every column, a value or a null, so the columns stay equally long.
    DataFrameBuilder b;
    const int id = b.add_column(QStringLiteral("id"), DType::Int64);
    const int k = b.add_column(QStringLiteral("k"), DType::Int64);
    const int small = b.add_column(QStringLiteral("small"), DType::Int8);
    const int big = b.add_column(QStringLiteral("big"), DType::UInt64);
    const int flag = b.add_column(QStringLiteral("flag"), DType::Bool);
    const int day = b.add_column(QStringLiteral("day"), DType::DateTime);
    const int name = b.add_column(QStringLiteral("name"), DType::Object);
    const int price = b.add_column(QStringLiteral("price"), DType::Float64);
    const int ratio = b.add_column(QStringLiteral("ratio"), DType::Float32);
    const int qty = b.add_column(QStringLiteral("qty"), DType::Int32);
    const int rank = b.add_column(QStringLiteral("rank"), DType::UInt16);
    const QStringList names{QStringLiteral("alpha"), QStringLiteral("Alpha"), QString(), QStringLiteral("a longer text than seven bytes"),
                            QStringLiteral("émile"), QStringLiteral("zeta"), QStringLiteral("alpha "), QStringLiteral("b"),
                            QStringLiteral("a longer text than seven bytes, too")};
    // A day in microseconds, the unit in which the day column's values are built.
    const qint64 one_day = 86400LL * 1000000LL;
    const qsizetype rows = 140000;
    for (qsizetype r = 0; r < rows; ++r) {
        // Scrambles the row number in a repeatable way, so every run sees the same data. The
        // modulus is prime, so no two rows here share an h; row 1 gives 427799. Row 0 gives 0,
        // which every test of the form h % n == 0 matches, so the first row is missing in all
        // columns that can be.
        const quint64 h = quint64(r) * 2654435761u % 1000003;
        b.append_int(id, r);
        if (h % 17 == 0)
            b.append_null(k);
        else
            b.append_int(k, qint64(h % 40) - 20);
        // h % 256 - 128 covers the whole Int8 range, from -128 to 127.
        if (h % 23 == 0)
            b.append_null(small);
        else
            b.append_int(small, qint64(h % 256) - 128);
        // Values sit at both ends of the unsigned range: h = 3 gives the maximum less 3, h = 1
        // gives 1. Read as signed, the upper ones would turn negative and sort first, so a slip in
        // signedness shows in the order of the groups. Two of the upper values already add up to
        // more than 64 bits.
        b.append_uint(big, h % 3 == 0 ? std::numeric_limits<quint64>::max() - h % 5 : h % 7);
        if (h % 11 == 0)
            b.append_null(flag);
        else
            b.append_bool(flag, h % 3 == 1);
        // The values run from -5 to 24 days, so negative timestamps take part in grouping and
        // ordering too.
        if (h % 29 == 0)
            b.append_null(day);
        else
            b.append_datetime(day, qint64(h % 30) * one_day - 5 * one_day);
        // The nine texts include pairs that differ only in case or in a trailing space, such as
        // "alpha", "Alpha" and "alpha ", which must stay separate groups.
        if (h % 31 == 0)
            b.append_null(name);
        else
            b.append_string(name, names[qsizetype(h % quint64(names.size()))]);
        if (h % 13 == 0)
            b.append_null(price);
        else
            b.append_double(price, double(h % 100000) / 1000.0 - 20.0);
        // Steps of a quarter from -3 to 9.25 are exact in Float32, so storing them adds no
        // rounding of its own.
        if (h % 19 == 0)
            b.append_null(ratio);
        else
            b.append_double(ratio, double(h % 50) / 4.0 - 3.0);
        // Two odd rows already sum to 4,000,000,000, beyond what Int32 holds, so the sum has to be
        // kept in a wider type than the column's.
        if (h % 37 == 0)
            b.append_null(qty);
        else
            b.append_int(qty, h % 2 ? 2000000000 : -qint64(h % 1000));
        b.append_uint(rank, h % 65536);
    }
    m_df = b.build();

    // Many distinct keys of 20 to 40 bytes (and a few short, empty, missing and non-ASCII ones):
    // each key range is grouped apart.
    DataFrameBuilder m;
    const int key = m.add_column(QStringLiteral("key"), DType::Object);
    const int mflag = m.add_column(QStringLiteral("flag"), DType::Bool);
    const int mqty = m.add_column(QStringLiteral("qty"), DType::Int64);
    const int mprice = m.add_column(QStringLiteral("price"), DType::Float64);
    const int mbig = m.add_column(QStringLiteral("big"), DType::UInt64);
    const int mname = m.add_column(QStringLiteral("name"), DType::Object);
    for (qsizetype r = 0; r < 300000; ++r) {
        const quint64 h = quint64(r) * 2654435761u % 1000003;
        const quint64 v = h % 120011;
        // The order of the tests decides where they overlap: h = 41 * 43 is a missing key, not an
        // empty one. A missing key and an empty text are different keys.
        if (h % 41 == 0)
            m.append_null(key);
        else if (h % 43 == 0)
            m.append_string(key, std::string_view());
        else if (h % 47 == 0)
            m.append_string(key, QStringLiteral("k%1é").arg(v % 50));
        else
            m.append_string(key, QStringLiteral("customer-%1-%2").arg(v * 7919 % 120011, 8, 10, QLatin1Char('0')).arg(QString(int(v % 21), QLatin1Char('x'))));
        m.append_bool(mflag, h % 3 == 0);
        // Sums by key pass the 53 bits a double holds exactly, yet fit in 64. The missing key is
        // among the largest groups, with roughly 7,300 rows, about half of them near 10^15, so its
        // sum is near 3.7 * 10^18 against a limit of about 9.2 * 10^18. Adding rows or raising the
        // constant can break that.
        m.append_int(mqty, h % 2 ? qint64(h % 1000) : 1000000000000000LL - qint64(h));
        if (h % 13 == 0)
            m.append_null(mprice);
        else
            m.append_double(mprice, double(h % 100000) / 1000.0 - 20.0);
        // Any two of these exceed 64 bits together, so the sum fails for a key that has more than
        // one row.
        m.append_uint(mbig, std::numeric_limits<quint64>::max() - h % 5);
        m.append_string(mname, names[qsizetype(h % quint64(names.size()))]);
    }
    m_many = m.build();

    // Whole sums whose running 64-bit value overflows on the way while the group's sum fits, and
    // one group whose sum does not fit.
    DataFrameBuilder w;
    const int group = w.add_column(QStringLiteral("g"), DType::Int64);
    const int swing = w.add_column(QStringLiteral("swing"), DType::Int64);
    const qint64 large = 5000000000000000000LL;
    for (qsizetype r = 0; r < 200000; ++r) {
        // Four rows in a row share a group: rows 0 to 3 go to group 0, 4 to 7 to group 1, 8 to 11
        // to group 2, and 12 starts again at group 0.
        w.append_int(group, (r / 4) % 3);
        // Rows 0 to 3 hold 5e18, 5e18 + 1, -5e18 + 2 and -5e18 + 3. The running sum reaches 1e19 +
        // 1 after two rows, above the signed limit of about 9.22e18, and ends at 6. Doubles of
        // this size are 1024 apart, so a sum kept in a double would lose the small r % 5 parts.
        w.append_int(swing, (r % 4 < 2 ? large : -large) + r % 5);
    }
    m_swing = w.build();
}

// Turns the short notation of the tables into summaries: "qty:sum price:max" gives qty with Sum,
// named qty_sum, and price with Max, named price_max. An empty text gives no summaries, which the
// keys-only cases use. A method word that is not in the table adds nothing, so a new method needs
// an entry here before a case can use it.
static std::vector<GroupSummary> parse_summaries(const QString &text)
{
    static const std::pair<const char *, GroupMethod> methods[] = {
        {"sum", GroupMethod::Sum}, {"mean", GroupMethod::Mean}, {"median", GroupMethod::Median}, {"min", GroupMethod::Min},
        {"max", GroupMethod::Max}, {"count", GroupMethod::Count}, {"std", GroupMethod::Std},     {"var", GroupMethod::Var},
        {"prod", GroupMethod::Prod}, {"skew", GroupMethod::Skew}, {"mad", GroupMethod::Mad},
    };
    std::vector<GroupSummary> out;
    for (const QString &item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString column = item.section(QLatin1Char(':'), 0, 0);
        const QString method = item.section(QLatin1Char(':'), 1, 1);
        for (const auto &[word, m] : methods) {
            if (method == QLatin1String(word))
                out.push_back({column, m, column + QLatin1Char('_') + method});
        }
    }
    return out;
}

// Qt Test pairs this with same_result_as_engine by its name. The values of a row must follow the
// order of the addColumn calls, and QFETCH reads them back by the same names and types.
void TstFrameGroup::same_result_as_engine_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("summaries");
    // True where simple_group_rows must return a result, false where it must decline and
    // group_rows must still give the engine's answer.
    QTest::addColumn<bool>("fast");
    const QString all_numeric = QStringLiteral("qty:count qty:sum qty:mean qty:min qty:max qty:std qty:var "
                                               "price:count price:sum price:mean price:min price:max price:std price:var");
    QTest::newRow("text key, every simple method") << "all" << QStringList{"name"} << all_numeric << true;
    QTest::newRow("integer key with missing") << "all" << QStringList{"k"} << "price:mean ratio:sum ratio:min ratio:std id:count" << true;
    QTest::newRow("int8 key") << "all" << QStringList{"small"} << "qty:sum day:max name:min name:max" << true;
    // Twelve groups: five values at the top of the range and 0 to 6.
    QTest::newRow("uint64 key, uint64 sums") << "all" << QStringList{"big"} << "rank:sum rank:mean rank:max big:count" << true;
    QTest::newRow("bool key, bool summaries") << "all" << QStringList{"flag"} << "flag:sum flag:mean flag:min flag:max flag:count flag:std"
                                              << true;
    QTest::newRow("date key") << "all" << QStringList{"day"} << "day:min day:max day:count price:var" << true;
    QTest::newRow("two keys") << "all" << QStringList{"name", "flag"} << "price:sum qty:count name:count" << true;
    QTest::newRow("three keys") << "all" << QStringList{"day", "name", "small"} << "ratio:mean ratio:max" << true;
    // id is unique, so there are 140,000 groups of one row each, which tests std over a single
    // value.
    QTest::newRow("every row its own group") << "all" << QStringList{"id", "flag"} << "qty:sum price:std" << true;
    QTest::newRow("key also summarised") << "all" << QStringList{"name"} << "name:count name:max" << true;
    QTest::newRow("keys only") << "all" << QStringList{"small", "flag"} << "" << true;
    QTest::newRow("rows of a slice") << "slice" << QStringList{"name", "k"} << "price:mean qty:sum day:max" << true;
    // There are no cells to compare here, but the column names and types of the result still have
    // to match.
    QTest::newRow("empty frame") << "empty" << QStringList{"name"} << all_numeric << true;
    QTest::newRow("empty frame, two keys") << "empty" << QStringList{"k", "day"} << "name:max price:count" << true;
    QTest::newRow("many distinct texts") << "many" << QStringList{"key"} << "qty:count qty:sum price:mean price:max name:max" << true;
    QTest::newRow("many distinct texts, second key") << "many" << QStringList{"key", "flag"} << "price:sum price:std qty:min" << true;
    QTest::newRow("many distinct texts, slice") << "many slice" << QStringList{"key"} << "price:count name:min price:var" << true;
    QTest::newRow("many distinct texts, keys only") << "many" << QStringList{"key", "name"} << "" << true;
    QTest::newRow("whole sums beyond 64 bits on the way") << "swing" << QStringList{"g"} << "swing:sum swing:mean swing:count" << true;
    // With the nine-valued column as the first key, the column with many distinct texts comes
    // second.
    QTest::newRow("few texts before many") << "many" << QStringList{"name", "key"} << "qty:sum" << true;
    // A sort keeps a text key's codes with its storage; the group-by then reads them instead.
    QTest::newRow("text key without codes") << "fresh" << QStringList{"name"} << all_numeric << true;
    QTest::newRow("text key with kept codes") << "coded" << QStringList{"name"} << all_numeric << true;
    QTest::newRow("kept codes, second key") << "coded" << QStringList{"k", "name"} << "price:sum name:count name:max" << true;
    QTest::newRow("kept codes, slice") << "coded slice" << QStringList{"name", "flag"} << "qty:sum price:mean" << true;
    QTest::newRow("float key left to the engine") << "all" << QStringList{"ratio"} << "qty:sum" << false;
    QTest::newRow("median left to the engine") << "all" << QStringList{"name"} << "price:median price:mean" << false;
    QTest::newRow("prod, skew, mad left to the engine") << "all" << QStringList{"flag"} << "ratio:prod ratio:skew ratio:mad" << false;
}

// Floats are summed in another order, so they agree to a few units of the last place.
static bool same_cell(const Column &a, const Column &b, qsizetype r)
{
    // Two missing cells agree, and a missing cell never equals a value. This has to come first, as
    // the number read below is dereferenced without a further test.
    if (a.is_null(r) || b.is_null(r))
        return a.is_null(r) == b.is_null(r);
    // Whole numbers, texts, dates and bools must agree exactly, so they are compared by their
    // text; a large whole sum is not passed through a double.
    if (!dtype_is_float(a.dtype()))
        return a.text(r) == b.text(r);
    const double x = *a.number(r), y = *b.number(r);
    // The slack is relative: for values near 1000 it is 0.000001. The plain equality also accepts
    // equal infinities, whose difference is NaN. Results close to zero get next to no slack.
    return x == y || std::abs(x - y) <= 1e-9 * std::max(std::abs(x), std::abs(y));
}

// Where two group-by results differ (names, types, order, cells), or empty.
static QString frame_difference(const DataFrame &ours, const DataFrame &engine)
{
    // The names and types are compared first, then the row counts, as the loops below index both
    // frames by the counts of ours.
    if (ours.column_names() != engine.column_names() || ours.dtype_names() != engine.dtype_names())
        return QStringLiteral("columns %1 (%2), the engine %3 (%4)")
            .arg(ours.column_names().join(','), ours.dtype_names().join(','), engine.column_names().join(','), engine.dtype_names().join(','));
    if (ours.row_count() != engine.row_count() || ours.has_row_labels() != engine.has_row_labels())
        return QStringLiteral("%1 rows, the engine %2").arg(ours.row_count()).arg(engine.row_count());
    // Rows are compared by position, not looked up by key, so a different order of groups counts
    // as a difference. The first differing cell ends the search.
    for (int c = 0; c < ours.column_count(); ++c) {
        for (qsizetype r = 0; r < ours.row_count(); ++r) {
            if (!same_cell(ours.column(c), engine.column(c), r))
                return QStringLiteral("%1, row %2: %3, the engine has %4")
                    .arg(ours.column(c).name())
                    .arg(r)
                    .arg(ours.cell_text(r, c), engine.cell_text(r, c));
        }
    }
    return {};
}

void TstFrameGroup::same_result_as_engine()
{
    QFETCH(QString, frame);
    QFETCH(QStringList, keys);
    QFETCH(QString, summaries);
    QFETCH(bool, fast);
    // The slice has 66,000 rows, still over 65,536, and starts at the odd row 70,001, so code that
    // forgets the offset reads the wrong cells. The names fresh, coded and coded slice fall
    // through to m_df and are replaced below.
    DataFrame::Ptr df = frame == QLatin1String("empty")        ? m_df->head(0)
                        : frame == QLatin1String("slice")      ? m_df->slice(70001, 66000)
                        : frame == QLatin1String("many")       ? m_many
                        : frame == QLatin1String("many slice") ? m_many->slice(1234, 200000)
                        : frame == QLatin1String("swing")      ? m_swing
                                                               : m_df;
    if (frame == QLatin1String("fresh") || frame.startsWith(QLatin1String("coded"))) {
        // Rows taken anew: storage of its own, without the codes other rows' runs left on m_df.
        std::vector<qsizetype> all(size_t(m_df->row_count()));
        for (size_t r = 0; r < all.size(); ++r)
            all[r] = qsizetype(r);
        df = m_df->take(all);
        // Guards the premise of the case: if take kept the codes, fresh and coded would test the
        // same thing.
        QVERIFY(!zlv_detail::kept_text_codes(*df->column(QStringLiteral("name"))->data()));
        // The sorted frame is not used. The call is made for the codes it leaves with the storage
        // of the name column in df, which the next line checks; df keeps its row order.
        if (frame != QLatin1String("fresh"))
            sort_rows(df, {{QStringLiteral("name"), true}});
        QCOMPARE(bool(zlv_detail::kept_text_codes(*df->column(QStringLiteral("name"))->data())), frame != QLatin1String("fresh"));
        // Cut only after the sort, so that the codes were made for the full column and the slice
        // starts in the middle of them.
        if (frame == QLatin1String("coded slice"))
            df = df->slice(70001, 66000);
    }
    const std::vector<GroupSummary> wanted = parse_summaries(summaries);
    // Checks the path apart from the result. Without it, a case that slipped back to the engine
    // would compare DuckDB with itself and pass.
    QCOMPARE(zlv_detail::simple_group_rows(*df, keys, wanted, nullptr).has_value(), fast);
    const DataFrame::Ptr ours = group_rows(df, keys, wanted);
    const DataFrame::Ptr engine = zlv_detail::group_rows_in_engine(df, keys, wanted, {});
    const QString difference = frame_difference(*ours, *engine);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TstFrameGroup::errors_still_reported()
{
    // A whole sum beyond 64 bits fails as DuckDB's does, rather than losing digits.
    QVERIFY_THROWS_EXCEPTION(ZLVError, group_rows(m_df, {QStringLiteral("flag")}, parse_summaries(QStringLiteral("big:sum"))));
    // The first two rows are both in group 0 and sum to 10000000000000000001, above
    // 9223372036854775807. With the later rows cut off, nothing brings the sum back into range.
    QVERIFY_THROWS_EXCEPTION(ZLVError, group_rows(m_swing->slice(0, 2), {QStringLiteral("g")}, parse_summaries(QStringLiteral("swing:sum"))));
    // An unknown key column and, on the next line, an unknown summary column must both throw.
    QVERIFY_THROWS_EXCEPTION(ZLVError, group_rows(m_df, {QStringLiteral("nothing")}, parse_summaries(QStringLiteral("qty:sum"))));
    QVERIFY_THROWS_EXCEPTION(ZLVError, group_rows(m_df, {QStringLiteral("name")}, parse_summaries(QStringLiteral("nothing:sum"))));
    QVERIFY_THROWS_EXCEPTION(ZLVError, group_rows(m_many, {QStringLiteral("key")}, parse_summaries(QStringLiteral("big:sum"))));
    // The flag is set before the calls, so both must throw although their keys and summaries are
    // valid. It is a local that options only points to, so it has to outlive both calls. One call
    // has few distinct texts, the other many.
    std::atomic_bool cancel{true};
    SqlOptions options;
    options.cancel = &cancel;
    QVERIFY_THROWS_EXCEPTION(ZLVError, group_rows(m_df, {QStringLiteral("name")}, parse_summaries(QStringLiteral("qty:sum")), options));
    QVERIFY_THROWS_EXCEPTION(ZLVError, group_rows(m_many, {QStringLiteral("key")}, parse_summaries(QStringLiteral("qty:sum")), options));
}

// The group-by of the rows a filter picked, read where they lie, beside a column computed for
// the picked rows only, against DuckDB's over the gathered rows. Keys with many distinct texts,
// and sums that do not fit, are left to the gathered rows.
void TstFrameGroup::picked_rows_as_engine_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("summaries");
    // False means that simple_group_picks must return nothing; such a case ends there, with no
    // comparison.
    QTest::addColumn<bool>("fast");
    const QString all_numeric = QStringLiteral("qty:count qty:sum qty:mean qty:min qty:max qty:std qty:var "
                                               "price:count price:sum price:mean price:min price:max price:std price:var");
    QTest::newRow("text key, every simple method") << "all" << "col[price] > 10" << QStringList{"name"} << all_numeric << true;
    QTest::newRow("computed summary") << "all" << "col[k] > 0" << QStringList{"name"} << "computed:sum computed:max computed:count id:count" << true;
    QTest::newRow("computed key beside a text key") << "all" << "col[flag] == True" << QStringList{"computed", "name"} << "price:sum ratio:min" << true;
    // Picks the missing cells and 101 to 127, so rows with a missing value have to get through the
    // filter too.
    QTest::newRow("missing keys and values") << "all" << "col[small] == BLANK or col[small] > 100" << QStringList{"k", "day"} << "qty:sum name:max" << true;
    QTest::newRow("every row") << "all" << "col[id] >= 0" << QStringList{"flag"} << "computed:mean price:mean" << true;
    // id starts at 0, so this picks nothing, and grouping an empty set of picks must still give
    // the right columns.
    QTest::newRow("no row") << "all" << "col[id] < 0" << QStringList{"name"} << "computed:sum price:count" << true;
    QTest::newRow("rows of a slice") << "slice" << "col[qty] < 0" << QStringList{"name", "k"} << "price:mean computed:sum" << true;
    QTest::newRow("many distinct texts") << "many" << "col[flag] == True" << QStringList{"key"} << "qty:sum" << false;
    QTest::newRow("sum beyond 64 bits") << "all" << "col[k] > 0" << QStringList{"flag"} << "big:sum" << false;
    QTest::newRow("median") << "all" << "col[k] > 0" << QStringList{"flag"} << "price:median" << false;
}

void TstFrameGroup::picked_rows_as_engine()
{
    QFETCH(QString, frame);
    QFETCH(QString, filter);
    QFETCH(QStringList, keys);
    QFETCH(QString, summaries);
    QFETCH(bool, fast);
    const DataFrame::Ptr df = frame == QLatin1String("slice") ? m_df->slice(70001, 66000) : frame == QLatin1String("many") ? m_many : m_df;
    ExprSchema schema;
    // The filter is compiled against the names and types of this very frame, as it refers to
    // columns by name.
    for (const Column &c : df->columns())
        schema.columns << ExprColumn{c.name(), expr_type_from_dtype(c.dtype_name())};
    // The positions of the rows that pass the filter. The compiled expression is a temporary that
    // lives to the end of this statement, long enough for the call that reads its tree.
    const auto picks = zlv_detail::simple_filter_positions(*df, *compile_filter_expression(filter, schema).tree, nullptr);
    QVERIFY(picks);
    const DataFrame::Ptr gathered = zlv_detail::take_picks(*df, *picks, false);
    // A column of a value per picked row, as a formula computes it for them.
    const Column computed = gathered->column(QStringLiteral("qty"))->renamed(QStringLiteral("computed"));
    // Two kinds of column go in side by side. The frame's own have a cell for each row of df and
    // are marked false; computed has one for each picked row and is marked true. With picks 3 and
    // 8, the second picked row reads price at row 8 but computed at position 1. The two vectors
    // must stay equally long and in step.
    std::vector<Column> columns = df->columns();
    std::vector<bool> at_picks(columns.size(), false);
    columns.push_back(computed);
    at_picks.push_back(true);
    // The engine's input holds the same columns in the same order, but all gathered, so one row
    // index serves every column.
    std::vector<Column> all = gathered->columns();
    all.push_back(computed);
    const std::vector<GroupSummary> wanted = parse_summaries(summaries);
    const auto ours = zlv_detail::simple_group_picks(columns, at_picks, *picks, keys, wanted, nullptr);
    QCOMPARE(ours.has_value(), fast);
    // A declined case has no result to dereference below.
    if (!ours)
        return;
    const DataFrame::Ptr engine = zlv_detail::group_rows_in_engine(std::make_shared<const DataFrame>(std::move(all)), keys, wanted, {});
    const QString difference = frame_difference(**ours, *engine);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Supplies main with a core application, so the test runs without a display. The moc output is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstFrameGroup)
#include "tst_frame_group.moc"
