/*
 * Builds small in-memory frames and checks what ZLVTM, the model behind the grid, reports for
 * them: cell text, alignment, header titles, icons and row labels. Column order, hidden columns
 * and sort arrows come from a Worksheet, so tests of those pass one in, change its view records or
 * steps, and build or reset a model over it; the others pass an empty worksheet pointer and a bare
 * frame. Data-driven tests come in pairs, where the slot ending in _data fills the table whose
 * columns QFETCH later reads by name. Cell positions in those tables refer to mixed_frame(), so
 * its column order and values must stay in step with them.
 */
#include "worksheet/gridmodel.h"

#include "../testsupport/logcapture.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/sheets/steps.h"

#include <QHeaderView>
#include <QIcon>
#include <QTableView>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// The QDateTime has no time zone given, so Qt takes it as local time. The expected texts repeat
// the same wall-clock values.
qint64 micros(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return datetime_to_micros(QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms)));
}

// One column of every kind the grid shows differently, three rows each.
DataFrame::Ptr mixed_frame()
{
    // NaN goes in through append_double, unlike the append_null calls below, so a missing float is
    // covered as a stored value too.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    DataFrameBuilder b;
    const int id = b.add_column("id", DType::Int64);
    const int price = b.add_column("price", DType::Float64);
    const int ratio = b.add_column("ratio", DType::Float32);
    const int paid = b.add_column("paid", DType::Bool);
    const int note = b.add_column("note", DType::Object);
    // The extra true sets this Object column apart from note. The icon test calls it nested, and
    // its list texts must be shown as they are, even the empty list.
    const int tags = b.add_column("tags", DType::Object, true);
    const int when = b.add_column("when", DType::DateTime);
    const int small = b.add_column("small", DType::UInt8);
    const int day = b.add_column("day", DType::DateTime);

    // The nth append to a column is its row n, and each column gets exactly three values, so the
    // rows line up. A new column needs three appends as well.
    b.append_int(id, 1);
    b.append_int(id, -20);
    b.append_int(id, 3000000);
    b.append_double(price, 1234.5678);
    b.append_double(price, nan);
    b.append_double(price, 0.25);
    b.append_double(ratio, 1e-05);
    b.append_double(ratio, 2.0);
    b.append_null(ratio);
    b.append_bool(paid, true);
    b.append_bool(paid, false);
    b.append_null(paid);
    b.append_string(note, QStringLiteral("x"));
    b.append_null(note);
    b.append_string(note, QStringLiteral("Zürich"));
    b.append_string(tags, QStringLiteral("[1, 2]"));
    b.append_string(tags, QStringLiteral("[]"));
    b.append_null(tags);
    b.append_datetime(when, micros(2024, 1, 2, 3, 4, 5));
    b.append_null(when);
    // Half a second past midnight on a leap day. The cell shows six fraction digits, .500000,
    // while row 0 of the same column shows none.
    b.append_datetime(when, micros(2024, 2, 29, 0, 0, 0, 500));
    b.append_uint(small, 7);
    b.append_uint(small, 0);
    b.append_uint(small, 255);
    // Every value in this column is a midnight, which is what makes the grid show plain dates here
    // and not in the column named when.
    b.append_datetime(day, micros(2024, 3, 25, 0, 0, 0));
    b.append_null(day);
    // A day before 1970 is a negative Unix time, so this row covers dates on the far side of the
    // epoch.
    b.append_datetime(day, micros(1969, 12, 31, 0, 0, 0));
    return b.build();
}

// Columns a, b, c of integers, `rows` rows.
DataFrame::Ptr abc_frame(int rows = 2)
{
    // Columns are added in the order a, b, c, and the loop below uses 0, 1 and 2 as their handles.
    DataFrameBuilder b;
    for (const char *name : {"a", "b", "c"})
        b.add_column(QString::fromLatin1(name), DType::Int64);
    // The value tells its own place: tens give the column, units the row. Column b (c = 1) in row
    // 1 holds (1 + 1) * 10 + 1 = 21. With rows = 0 the loop adds nothing and the frame has columns
    // only.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 3; ++c)
            b.append_int(c, (c + 1) * 10 + r);
    }
    return b.build();
}

// Gives the worksheet one view record per data column, in frame order, each shown at its own
// position. Tests then edit view_index or is_hidden in these records to move or hide columns.
WorksheetPtr worksheet_over(const DataFrame::Ptr &df)
{
    auto ws = std::make_shared<Worksheet>();
    ws->df = df;
    for (int i = 0; i < df->column_count(); ++i)
        ws->col_view_stat_list.push_back({.col_name = df->column(i).name(), .view_index = i});
    return ws;
}

// With std::nullopt the ASCENDING_LIST key is left out of the parameters altogether, which is a
// different case from a list that is present but too short.
StepPtr sort_step(const QVariantList &columns, const std::optional<QVariantList> &ascending)
{
    StepParams params{{StepParam::COLUMN_LIST, columns}};
    if (ascending)
        params.insert(StepParam::ASCENDING_LIST, *ascending);
    return make_step(StepType::SORT, params);
}

// An invalid QVariant also becomes an empty string here, so this cannot tell a blank cell from an
// index that reads nothing. Tests that need the difference call data() and check isValid().
QString display(const ZLVTM &model, int row, int column)
{
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

// A model whose float formatting fails, counting its calls.
class FailingFormatModel : public ZLVTM
{
public:
    using ZLVTM::ZLVTM;
    // Mutable because _format_float is const, yet has to count.
    mutable int calls = 0;

protected:
    QString _format_float(double) const override
    {
        // Counted before the throw, so a failed attempt is included.
        ++calls;
        throw ZLVError(QStringLiteral("locale is gone"));
    }
};

} // namespace

using RecipeSteps = QList<StepPtr>;
// Makes a list of steps a meta type, so the sort arrow test can store it in a data table and fetch
// it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(RecipeSteps)

class TstGridModel : public QObject
{
    Q_OBJECT

private slots:
    void cell_display_data();
    void cell_display();
    void other_roles_and_outside_indexes();
    void frame_without_rows();
    void construction_needs_a_frame();

    void column_mapping_and_hidden();
    void reset_follows_changed_view_records();
    void float_formatting_failure_turns_formatting_off();

    void header_sort_arrows_data();
    void header_sort_arrows();
    void header_icons_data();
    void header_icons();
    void header_row_labels_and_alignment();

    void release_resets_the_view();
};

void TstGridModel::cell_display_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("right_aligned");

    // The expected float64 texts come from the same formatter with its default settings. These
    // rows therefore check that the model uses it, not which digits or separators it produces.
    const NumberFormatUtil util;
    QTest::newRow("int64") << 0 << 1 << "-20" << true;
    QTest::newRow("int64 without grouping") << 0 << 2 << "3000000" << true;
    QTest::newRow("float64 formatted") << 1 << 0 << util.format_float(1234.5678) << true;
    // Alignment follows the type of the column and not the content, so a blank float64 cell is
    // still right-aligned.
    QTest::newRow("float64 NaN is blank") << 1 << 1 << "" << true;
    QTest::newRow("float64 small") << 1 << 2 << util.format_float(0.25) << true;
    // Float32 cells are expected as literal texts and left-aligned: unlike float64 they do not go
    // through the number formatter.
    QTest::newRow("float32 shortest text") << 2 << 0 << "1e-05" << false;
    QTest::newRow("float32 integral keeps .0") << 2 << 1 << "2.0" << false;
    QTest::newRow("float32 null") << 2 << 2 << "" << false;
    QTest::newRow("bool true") << 3 << 0 << "True" << false;
    QTest::newRow("bool false") << 3 << 1 << "False" << false;
    QTest::newRow("bool null") << 3 << 2 << "" << false;
    QTest::newRow("text") << 4 << 2 << "Zürich" << false;
    QTest::newRow("text null") << 4 << 1 << "" << false;
    QTest::newRow("list shown, not blanked") << 5 << 0 << "[1, 2]" << false;
    QTest::newRow("empty list shown") << 5 << 1 << "[]" << false;
    QTest::newRow("datetime") << 6 << 0 << "2024-01-02 03:04:05" << false;
    QTest::newRow("datetime fraction") << 6 << 2 << "2024-02-29 00:00:00.500000" << false;
    QTest::newRow("datetime missing") << 6 << 1 << "" << false;
    QTest::newRow("uint8") << 7 << 2 << "255" << true;
    // Date-times all at midnight are dates; a column with any other time shows times.
    QTest::newRow("dates at midnight") << 8 << 0 << "2024-03-25" << false;
    QTest::newRow("date before 1970") << 8 << 2 << "1969-12-31" << false;
}

void TstGridModel::cell_display()
{
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(bool, right_aligned);

    ZLVTM model({}, mixed_frame());
    const QModelIndex index = model.index(row, column);
    const QVariant value = model.data(index, Qt::DisplayRole);
    // A null or NaN cell must still give a QString, an empty one, and not an invalid QVariant.
    // Comparing the text alone would not notice the difference.
    QCOMPARE(value.typeId(), int(QMetaType::QString));
    QCOMPARE(value.toString(), text);
    const int expected = int(Qt::AlignVCenter) | int(right_aligned ? Qt::AlignRight : Qt::AlignLeft);
    QCOMPARE(model.data(index, Qt::TextAlignmentRole).toInt(), expected);
}

void TstGridModel::other_roles_and_outside_indexes()
{
    // The frame is three rows by nine columns. Roles the model does not serve must return an
    // invalid QVariant, so that the view falls back to its own defaults.
    ZLVTM model({}, mixed_frame());
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.columnCount(), 9);
    for (int role : {int(Qt::ToolTipRole), int(Qt::FontRole), int(Qt::ForegroundRole), int(Qt::EditRole),
                     int(Qt::DecorationRole)})
        QVERIFY(!model.data(model.index(0, 0), role).isValid());
    QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));
    // An index the view kept from a larger frame reads nothing.
    ZLVTM small({}, abc_frame(1));
    // Row 2 and column 7 exist in mixed_frame() but both lie outside this frame of one row and
    // three columns.
    QVERIFY(!small.data(model.index(2, 7), Qt::DisplayRole).isValid());
    QVERIFY(!small.data(model.index(2, 7), Qt::TextAlignmentRole).isValid());
}

void TstGridModel::frame_without_rows()
{
    // Cell (0, 0) does not exist here, so even its alignment is invalid, while the horizontal
    // header depends on the columns alone and works as usual.
    ZLVTM model({}, abc_frame(0));
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 3);
    QVERIFY(!model.data(model.index(0, 0), Qt::TextAlignmentRole).isValid());
    // The columns are named all the same; there are no row labels.
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("a"));
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("c"));
    QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));
    QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
}

void TstGridModel::construction_needs_a_frame()
{
    // Neither a worksheet nor a frame is given, so there is nothing to show and the constructor
    // throws.
    QVERIFY_THROWS_EXCEPTION(ZLVError, ZLVTM());
    // With both, the worksheet's frame is shown.
    ZLVTM model(worksheet_over(abc_frame(2)), mixed_frame());
    // The column count tells which source won: three for the worksheet's frame, nine for
    // mixed_frame().
    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("a"));
}

void TstGridModel::column_mapping_and_hidden()
{
    const WorksheetPtr ws = worksheet_over(abc_frame(2));
    // Data columns a, b, c shown at view positions 2, 0, 1; c hidden.
    ws->col_view_stat_list[0].view_index = 2;
    ws->col_view_stat_list[1].view_index = 0;
    ws->col_view_stat_list[2].view_index = 1;
    ws->col_view_stat_list[2].is_hidden = true;
    ZLVTM model(ws);

    QCOMPARE(model.columnCount(), 3);
    // df_col_no goes from view position to data column, the reverse of view_index. With a at 2, b
    // at 0 and c at 1, positions 0, 1, 2 give data columns 1, 2, 0.
    QCOMPARE(model.df_col_no(0), 1);
    QCOMPARE(model.df_col_no(1), 2);
    QCOMPARE(model.df_col_no(2), 0);
    // Position 0 is b, whose row 1 holds 21, and position 2 is a, which holds 11. Between them c
    // holds 31 but is hidden, so its text is empty.
    QCOMPARE(display(model, 1, 0), QStringLiteral("21"));
    QCOMPARE(display(model, 1, 1), QString());
    QCOMPARE(display(model, 1, 2), QStringLiteral("11"));
    // A hidden column keeps its alignment and its place, with an empty title and no icon.
    QCOMPARE(model.data(model.index(0, 1), Qt::TextAlignmentRole).toInt(), int(Qt::AlignVCenter | Qt::AlignRight));
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("b"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QString());
    QVERIFY(!model.headerData(1, Qt::Horizontal, Qt::DecorationRole).isValid());
    QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));

    // Records that claim no position, or more records than columns: positions show themselves
    // and nothing beyond the frame is read.
    ws->col_view_stat_list = {{.col_name = "a", .view_index = 1}, {.col_name = "b", .view_index = 0},
                              {.col_name = "c", .view_index = 1}, {.col_name = "gone", .view_index = 2}};
    // Position 0 goes to b. Position 1 is claimed by a and by c, and the first record, a, keeps
    // it. Position 2 is claimed only by the fourth record, which has no data column behind it, so
    // the position falls back to data column 2.
    ZLVTM partial(ws);
    QCOMPARE(partial.df_col_no(0), 1);
    QCOMPARE(partial.df_col_no(1), 0);
    QCOMPARE(partial.df_col_no(2), 2);
    QCOMPARE(display(partial, 0, 2), QStringLiteral("30"));
}

void TstGridModel::reset_follows_changed_view_records()
{
    const WorksheetPtr ws = worksheet_over(abc_frame(2));
    ZLVTM model(ws);
    QTableView view;
    // A real view is attached, so the reset below also runs through the view's own handling of it.
    view.setModel(&model);
    QCOMPARE(display(model, 0, 0), QStringLiteral("10"));

    // Move a to the end and hide b, as the page does, then reset.
    ws->col_view_stat_list[0].view_index = 2;
    ws->col_view_stat_list[1].view_index = 0;
    ws->col_view_stat_list[2].view_index = 1;
    ws->col_view_stat_list[1].is_hidden = true;
    // The records were edited without telling the model, so the reset is the signal that they
    // changed. Afterwards position 0 is the hidden b, position 1 is c with 30 and position 2 is a
    // with 10.
    model.beginResetModel();
    model.endResetModel();
    QCOMPARE(display(model, 0, 0), QString());
    QCOMPARE(display(model, 0, 1), QStringLiteral("30"));
    QCOMPARE(display(model, 0, 2), QStringLiteral("10"));
    QCOMPARE(view.model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("a"));
}

void TstGridModel::float_formatting_failure_turns_formatting_off()
{
    // Has to exist before the first cell is read, since that read logs the message counted below.
    LogCapture log;
    DataFrameBuilder b;
    const int x = b.add_column("x", DType::Float64);
    for (double v : {1234.5678, 0.1, 1e16})
        b.append_double(x, v);
    FailingFormatModel model({}, b.build());

    // Reading this cell calls the formatter, which throws. The model catches that, clears
    // format_numbers and falls back to plain text, so the next two cells never reach the formatter
    // and calls stays at 1.
    QCOMPARE(display(model, 0, 0), QStringLiteral("1234.5678"));
    QCOMPARE(display(model, 1, 0), QStringLiteral("0.1"));
    // The plain text changes to exponent form for a value this large.
    QCOMPARE(display(model, 2, 0), QStringLiteral("1e+16"));
    QCOMPARE(model.calls, 1);
    QVERIFY(!model.format_numbers);
    QCOMPARE(log.count(QStringLiteral("Could not format number 1234.5678  Will skip formatting all numbers")), 1);

    // A new model starts formatting again.
    FailingFormatModel fresh({}, model.df);
    // Called only for its effect on the counter; the text is not needed. The switch belongs to one
    // model, so sharing the frame with the failed model does not carry it over.
    display(fresh, 0, 0);
    QCOMPARE(fresh.calls, 1);
}

void TstGridModel::header_sort_arrows_data()
{
    QTest::addColumn<RecipeSteps>("steps");
    QTest::addColumn<QStringList>("titles"); // of a, b, c

    // The down arrow stands for ascending and the up arrow for descending. The number of arrows
    // gives the place of the column in the sort: one for the first key, two for the second.
    const QString up = QStringLiteral("\u2191");
    const QString down = QStringLiteral("\u2193");
    QTest::newRow("no sort") << RecipeSteps{make_step(StepType::DELETE_COLUMNS, {})} << QStringList{"a", "b", "c"};
    QTest::newRow("b descending, then a ascending")
        << RecipeSteps{sort_step({"b", "a"}, QVariantList{false, true})} << QStringList{down + down + "a", up + "b", "c"};
    QTest::newRow("no ascending list counts as ascending")
        << RecipeSteps{sort_step({"c", "a"}, std::nullopt)} << QStringList{down + down + "a", "b", down + "c"};
    // One flag for two columns cannot be matched up, so the list is not used even for c. Both
    // columns count as ascending, although the flag given is false.
    QTest::newRow("ascending list of another length")
        << RecipeSteps{sort_step({"c", "a"}, QVariantList{false})} << QStringList{down + down + "a", "b", down + "c"};
    QTest::newRow("the last sort step counts")
        << RecipeSteps{sort_step({"a"}, QVariantList{false}), make_step(StepType::DELETE_COLUMNS, {}),
                       sort_step({"c"}, QVariantList{false})}
        << QStringList{"a", "b", up + "c"};
}

void TstGridModel::header_sort_arrows()
{
    QFETCH(RecipeSteps, steps);
    QFETCH(QStringList, titles);

    const WorksheetPtr ws = worksheet_over(abc_frame(1));
    // The steps are in place before the model is built over the worksheet.
    ws->step_list = steps;
    ZLVTM model(ws);
    QStringList shown;
    for (int c = 0; c < 3; ++c)
        shown << model.headerData(c, Qt::Horizontal).toString();
    QCOMPARE(shown, titles);

    // Moved columns carry their own arrows; a bare frame has none.
    ws->col_view_stat_list[0].view_index = 2;
    // a and c swap places while b stays. The titles are listed in data order, so position 0 must
    // now show the title of c, arrows included.
    ws->col_view_stat_list[2].view_index = 0;
    ZLVTM moved(ws);
    QCOMPARE(moved.headerData(0, Qt::Horizontal).toString(), titles[2]);
    QCOMPARE(moved.headerData(2, Qt::Horizontal).toString(), titles[0]);
    // The same frame without its worksheet has no steps to read a sort from, so the title is the
    // bare name whatever the data row says.
    ZLVTM bare({}, ws->df.get());
    QCOMPARE(bare.headerData(0, Qt::Horizontal).toString(), QStringLiteral("a"));
}

void TstGridModel::header_icons_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("icon");

    // Columns of mixed_frame().
    QTest::newRow("int64") << 0 << "int_icon";
    QTest::newRow("float64") << 1 << "float_icon";
    QTest::newRow("float32") << 2 << "float_icon";
    QTest::newRow("bool") << 3 << "bool_icon";
    QTest::newRow("object") << 4 << "txt_icon";
    QTest::newRow("nested object") << 5 << "txt_icon";
    QTest::newRow("datetime") << 6 << "date_icon";
    QTest::newRow("uint8") << 7 << "int_icon";
}

void TstGridModel::header_icons()
{
    QFETCH(int, column);
    QFETCH(QString, icon);

    ZLVTM model({}, mixed_frame());
    const QIcon shown = model.headerData(column, Qt::Horizontal, Qt::DecorationRole).value<QIcon>();
    // Copies of a QIcon share their cacheKey, so equal keys show that the model returned the icon
    // bank's own icon without comparing pixels.
    QCOMPARE(shown.cacheKey(), icons_glbl().get_icon(icon).cacheKey());

    // False as the third argument turns the header icons off; the titles stay.
    ZLVTM preview({}, mixed_frame(), false);
    QVERIFY(!preview.headerData(column, Qt::Horizontal, Qt::DecorationRole).isValid());
    QCOMPARE(preview.headerData(column, Qt::Horizontal).toString(), mixed_frame()->column(column).name());
    QVERIFY(!model.headerData(0, Qt::Vertical, Qt::DecorationRole).isValid());
}

void TstGridModel::header_row_labels_and_alignment()
{
    // The last two of five rows keep their labels 3 and 4.
    ZLVTM model({}, abc_frame(5)->tail(2));
    // Row labels belong to the frame and are not counted from the model's first row. Section 2
    // lies past the two rows and gives an empty text.
    QCOMPARE(model.headerData(0, Qt::Vertical).toString(), QStringLiteral("3"));
    QCOMPARE(model.headerData(1, Qt::Vertical).toString(), QStringLiteral("4"));
    QCOMPARE(model.headerData(2, Qt::Vertical).toString(), QString());
    QVERIFY(!model.headerData(0, Qt::Vertical, Qt::TextAlignmentRole).isValid());
    QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft));
    QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

void TstGridModel::release_resets_the_view()
{
    // Held by a unique_ptr so that the test can destroy the model while the view is still alive.
    auto model = std::make_unique<ZLVTM>(worksheet_over(mixed_frame()));
    QTableView view;
    view.resize(600, 300);
    view.setModel(model.get());
    view.show();
    // Grabbing makes the view paint, which reads cells and headers through the model. It is
    // repeated after each stage below to show that painting still works.
    QVERIFY(!view.grab().isNull());
    QCOMPARE(view.horizontalHeader()->count(), 9);

    // delete_ leaves the model object alive but empty. Both header counts dropping to zero shows
    // that the attached view was told about it.
    model->delete_();
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(model->columnCount(), 0);
    QCOMPARE(view.horizontalHeader()->count(), 0);
    QCOMPARE(view.verticalHeader()->count(), 0);
    QVERIFY(!view.grab().isNull());

    // A model released while a view still refers to it leaves the view empty, not dangling.
    model.reset();
    // When its model is destroyed, a Qt item view switches to an internal empty model and model()
    // returns null, so this grab no longer reaches ZLVTM.
    QVERIFY(!view.grab().isNull());
    QVERIFY(!view.model());
}

// Supplies main() with the application object that QTableView and the icons need. The moc file is
// included after it because a Q_OBJECT class is declared in this source file.
QTEST_MAIN(TstGridModel)
#include "tst_gridmodel.moc"
