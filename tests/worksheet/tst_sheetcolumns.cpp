// Column widths, hiding, showing and moving columns of the worksheet page.
#include "sheetfixture.h"

#include "foundation/modalseam.h"
#include "worksheet/gridmodel.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAbstractTableModel>
#include <QTableView>
#include <QTest>

// Runs the column commands of a worksheet page and checks that the column records, the grid
// model's headers and the table view still agree afterwards. Tests that need a page build their
// own SheetFixture and call load_now first, so no sheet state passes from one test to the next. A
// test then sets up records or clicks a header, calls the page's slot directly, and compares
// layout, widths or selection. Slots ending in _data supply the rows that Qt Test feeds to the
// slot of the same name, read there with QFETCH. Message boxes are caught by a ModalScript, which
// must exist before the command that raises them.
class TstSheetColumns : public QObject
{
    Q_OBJECT

private slots:
    void restore_widths_data();
    void restore_widths();
    void width_survives_hide_and_show();
    void widths_fit_on_open();
    void fitting_reads_a_sample_of_rows();
    void toggle_data();
    void toggle();
    void toggle_with_nothing_selected();
    void move_data();
    void move();
    void widths_follow_moved_columns();
    void busy_page_refuses();
    void grid_rebuild_clears_selection();
    void sort_arrows_follow_the_last_sort();
};

// Sets hidden flags and selects the given columns in order, straight in the records.
static void prepare(SheetFixture &sheet, const QStringList &hidden, const QStringList &selected)
{
    // Starts from an empty selection, so the columns named below are the only selected ones.
    // Hidden flags are only ever set here, so a column hidden earlier in the test stays hidden
    // even when the hidden list is empty.
    sheet.page->clear_selection();
    for (const QString &name : hidden)
        sheet.record(name).is_hidden = true;
    for (const QString &name : selected) {
        ColViewStat &record = sheet.record(name);
        record.is_selected = true;
        // The old counter value is stored before it goes up, so the list order becomes the
        // selection order: with the counter at n, qty then day get n and n + 1.
        record.select_order = sheet.page->select_order_last_used++;
    }
}

void TstSheetColumns::restore_widths_data()
{
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<int>("stored_width");
    // A hidden run shrinks to 0 pixels except for its last column, which keeps 1. Hiding columns
    // 2, 3 and 4 therefore gives 0, 0 and 1.
    QTest::addColumn<QList<int>>("widths");
    // Widths of columns 1 to 7; name (2) gets stored_width.
    QTest::newRow("hidden run") << QStringList{"name", "active", "day"} << 120 << QList<int>{120, 0, 0, 1, 100, 100, 100};
    // A lone hidden column is a run of one, so it gets the 1 pixel itself.
    QTest::newRow("last column hidden") << QStringList{"city"} << 120 << QList<int>{120, 120, 100, 100, 100, 100, 1};
    QTest::newRow("narrow becomes 100") << QStringList() << 30 << QList<int>{120, 100, 100, 100, 100, 100, 100};
    // The rows with 30, 50 and 51 fix the boundary from both sides: stored widths of 30 and 50
    // come back as 100, while 51 is kept.
    QTest::newRow("51 stays") << QStringList() << 51 << QList<int>{120, 51, 100, 100, 100, 100, 100};
    QTest::newRow("50 becomes 100") << QStringList() << 50 << QList<int>{120, 100, 100, 100, 100, 100, 100};
}

void TstSheetColumns::restore_widths()
{
    QFETCH(QStringList, hidden);
    QFETCH(int, stored_width);
    QFETCH(QList<int>, widths);
    SheetFixture sheet;
    sheet.load_now();
    // From widths as the records hold them, whatever the fit on open gave.
    for (ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list)
        record.width = 100;
    // A width unlike its neighbours' makes a shift by one column visible in the compared list.
    sheet.record(QStringLiteral("price")).width = 120;
    sheet.record(QStringLiteral("name")).width = stored_width;
    for (const QString &name : hidden)
        sheet.record(name).is_hidden = true;
    // Has to come after the flags and widths are in the records, because the view is only brought
    // into line with them here.
    sheet.page->restore_column_widths();
    QList<int> actual;
    for (int column = 1; column <= 7; ++column)
        actual << sheet.view()->columnWidth(column);
    QCOMPARE(actual, widths);
}

void TstSheetColumns::widths_fit_on_open()
{
    const QString long_header = QStringLiteral("a_rather_long_column_header_name");
    const QString long_value = QStringLiteral("a value of forty characters or thereabouts");
    // Each column tries one case: n is short throughout, the second has a long header over short
    // values, words has a single long value, and huge has 300 characters in each row.
    QByteArray csv = "n," + long_header.toUtf8() + ",words,huge\n";
    for (int row = 0; row < 500; ++row) {
        // The longest words come late, where a first screen of rows would miss them.
        const QString words = row == 260 ? long_value : QStringLiteral("w%1").arg(row);
        csv += QByteArray::number(row % 10) + ",1," + words.toUtf8() + ',' + QByteArray(300, 'x') + '\n';
    }
    SheetFixture sheet(csv, QStringLiteral("wide.csv"));
    sheet.load_now();
    QTableView *view = sheet.view();
    // Cells and header are measured with their own fonts, since a width that holds a text in one
    // need not hold it in the other.
    const QFontMetrics cells(view->font());
    const QFontMetrics headers(sheet.header()->font());
    // Short headers and values give narrow columns, never the 100 px of old.
    QVERIFY2(view->columnWidth(0) >= WSTabUI::MIN_FITTED_COLUMN_WIDTH && view->columnWidth(0) < 100,
             qPrintable(QString::number(view->columnWidth(0))));
    // The comparison is strict in both checks, so the fit must leave some room beyond the bare
    // text.
    QVERIFY(view->columnWidth(1) > headers.horizontalAdvance(long_header));
    QVERIFY(view->columnWidth(2) > cells.horizontalAdvance(long_value));
    QVERIFY(view->columnWidth(1) <= WSTabUI::MAX_FITTED_COLUMN_WIDTH);
    QVERIFY(view->columnWidth(2) <= WSTabUI::MAX_FITTED_COLUMN_WIDTH);
    // Three hundred characters need more than the maximum, so the width must be cut to exactly
    // that value.
    QCOMPARE(view->columnWidth(3), WSTabUI::MAX_FITTED_COLUMN_WIDTH);
    // The records keep the fitted widths, and a width the user set survives a reload.
    QCOMPARE(sheet.record(QStringLiteral("words")).width, view->columnWidth(2));
    // The user's 150 is first set on the view alone. Storing comes before the refill, so that the
    // refill finds 150 and does not fit the column to its long value again.
    view->setColumnWidth(2, 150);
    sheet.page->store_column_widths();
    sheet.page->_update_data_tab_with_loaded_data();
    QCOMPARE(view->columnWidth(2), 150);
}

// A model of a million rows that counts the cells asked for.
class MillionRows : public QAbstractTableModel
{
public:
    // Mutable because data() is const and still has to count.
    mutable int asked = 0;
    int rowCount(const QModelIndex & = {}) const override { return 1000000; }
    int columnCount(const QModelIndex & = {}) const override { return 1; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        // Only requests for display text are counted; requests for fonts, alignment and other
        // roles get an empty value and leave the count alone.
        if (role != Qt::DisplayRole)
            return {};
        ++asked;
        // The one long value sits in the very last row, so a fit that read every row would give
        // itself away by a larger width.
        return index.row() == 999999 ? QStringLiteral("the last row's long value, never measured") : QStringLiteral("v");
    }
};

void TstSheetColumns::fitting_reads_a_sample_of_rows()
{
    MillionRows model;
    // The view has no parent, so the unique_ptr owns it. The model is declared first and is
    // therefore destroyed after the view that uses it.
    std::unique_ptr<QTableView> view(WSTabUI::create_table_view(nullptr));
    view->setModel(&model);
    const int width = WSTabUI::fitted_column_width(view.get(), 0);
    // The lower bound matters as well: a fit that read no cell at all could also return the
    // minimum width and pass the next check.
    QVERIFY2(model.asked > 0 && model.asked <= WSTabUI::FITTED_SAMPLE_ROWS, qPrintable(QString::number(model.asked)));
    QCOMPARE(width, WSTabUI::MIN_FITTED_COLUMN_WIDTH);
}

void TstSheetColumns::width_survives_hide_and_show()
{
    SheetFixture sheet;
    sheet.load_now();
    // 173 is neither the 100 used for narrow columns nor the 1 of a hidden one, so it can only
    // come back if it was remembered.
    sheet.view()->setColumnWidth(3, 173);
    sheet.click(3);
    sheet.page->on_toggle_visible_column();
    QVERIFY(sheet.record(QStringLiteral("active")).is_hidden);
    QCOMPARE(sheet.view()->columnWidth(3), 1);
    // A toggle drops the selection, so the column must be selected again. The empty hidden list
    // leaves its hidden flag as the first toggle set it.
    prepare(sheet, {}, {QStringLiteral("active")});
    sheet.page->on_toggle_visible_column();
    QVERIFY(!sheet.record(QStringLiteral("active")).is_hidden);
    QCOMPARE(sheet.view()->columnWidth(3), 173);
}

void TstSheetColumns::toggle_data()
{
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("selected");
    // The layout lists the columns in grid order, with a minus sign before each hidden one. In the
    // first row only name is selected, yet its hidden neighbour price is shown with it.
    QTest::addColumn<QStringList>("layout");
    // Columns: 0 id, 1 price, 2 name, 3 active, 4 day, 5 qty, 6 score, 7 city.
    QTest::newRow("show a hidden run") << QStringList{"price", "name"} << QStringList{"name"}
                                       << QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"};
    // Both selected columns are visible, so they are hidden, and together with price and name they
    // form one hidden run of four.
    QTest::newRow("hide") << QStringList{"price", "name"} << QStringList{"id", "active"}
                          << QStringList{"-id", "-price", "-name", "-active", "day", "qty", "score", "city"};
    // One hidden column in the selection is enough to make the command show rather than hide: day
    // appears and qty stays visible. The hidden name stays, because active separates it from day.
    QTest::newRow("visible and hidden selected: show") << QStringList{"name", "day"} << QStringList{"qty", "day"}
                                                       << QStringList{"id", "price", "-name", "active", "day", "qty", "score", "city"};
    // The run of id and price is opened from price alone, without stepping past column 0. day
    // belongs to another run and stays hidden.
    QTest::newRow("run at the left edge") << QStringList{"id", "price", "day"} << QStringList{"price"}
                                          << QStringList{"id", "price", "name", "active", "-day", "qty", "score", "city"};
    QTest::newRow("run at the right edge") << QStringList{"score", "city", "name"} << QStringList{"city"}
                                           << QStringList{"id", "price", "-name", "active", "day", "qty", "score", "city"};
}

void TstSheetColumns::toggle()
{
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, selected);
    QFETCH(QStringList, layout);
    SheetFixture sheet;
    sheet.load_now();
    prepare(sheet, hidden, selected);
    ModalScript modal;
    sheet.page->on_toggle_visible_column();
    QCOMPARE(modal.count(), 0);
    QCOMPARE(sheet.layout(), layout);
    QVERIFY(sheet.selected().isEmpty());
    QVERIFY(sheet.view()->selectionModel()->selectedIndexes().isEmpty());
    // Hidden columns show blank in the grid.
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        // The header is looked up by view_index, the column's place in the grid, and not by the
        // record's place in the list.
        const QVariant title = sheet.page->gridmodel->headerData(record.view_index, Qt::Horizontal);
        QCOMPARE(title.toString().isEmpty(), record.is_hidden);
    }
}

void TstSheetColumns::toggle_with_nothing_selected()
{
    SheetFixture sheet;
    sheet.load_now();
    {
        // Each step gets a ModalScript in a block of its own, so counts and queued answers start
        // afresh.
        ModalScript modal;
        sheet.page->on_toggle_visible_column();
        QCOMPARE(modal.count(), 1);
        QCOMPARE(modal.last().text, QStringLiteral("Please select column(s) to hide."));
    }
    // With hidden columns but no selection, the command asks a question instead of showing the
    // plain message above.
    prepare(sheet, {QStringLiteral("name"), QStringLiteral("qty")}, {});
    sheet.record(QStringLiteral("name")).width = 140;
    {
        ModalScript modal;
        // The answer must be queued before the toggle, because the question is asked inside that
        // call.
        modal.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        sheet.page->on_toggle_visible_column();
        QCOMPARE(modal.last().title, QStringLiteral("Make all columns visible?"));
        QCOMPARE(modal.last().text,
                 QStringLiteral("No column(s) selected.\nWould you like to make all hidden columns visible?"));
        QCOMPARE(modal.last().default_button, QMessageBox::Yes);
        // Answering No changes nothing, and the next block relies on this: it asks again with the
        // same two columns still hidden.
        QVERIFY(sheet.record(QStringLiteral("name")).is_hidden);
    }
    {
        ModalScript modal;
        modal.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        sheet.page->on_toggle_visible_column();
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into several macro arguments.
        QCOMPARE(sheet.layout(), (QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"}));
        QCOMPARE(sheet.view()->columnWidth(2), 140);
    }
}

void TstSheetColumns::move_data()
{
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("layout");
    QTest::newRow("block left") << "<" << QStringList() << QStringList{"price", "name"}
                                << QStringList{"price", "name", "id", "active", "day", "qty", "score", "city"};
    // id and price already stand against the edge and keep their places, while active still moves
    // one step, from 3 to 2, and trades places with name.
    QTest::newRow("block at the edge stays") << "<" << QStringList() << QStringList{"id", "price", "active"}
                                             << QStringList{"id", "price", "active", "name", "day", "qty", "score", "city"};
    QTest::newRow("last column right") << ">" << QStringList() << QStringList{"city"}
                                       << QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"};
    QTest::newRow("block right") << ">" << QStringList() << QStringList{"name", "active"}
                                 << QStringList{"id", "price", "day", "name", "active", "qty", "score", "city"};
    // A hidden neighbour counts as a full step: active goes from 3 to 2, and name lands on 3,
    // still hidden.
    QTest::newRow("past a hidden neighbour") << "<" << QStringList{"name"} << QStringList{"active"}
                                             << QStringList{"id", "price", "active", "-name", "day", "qty", "score", "city"};
    QTest::newRow("nothing selected") << ">" << QStringList() << QStringList()
                                      << QStringList{"id", "price", "name", "active", "day", "qty", "score", "city"};
}

void TstSheetColumns::move()
{
    QFETCH(QString, direction);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, selected);
    QFETCH(QStringList, layout);
    SheetFixture sheet;
    sheet.load_now();
    prepare(sheet, hidden, selected);
    if (direction == QLatin1String("<"))
        sheet.page->on_move_column_left();
    else
        sheet.page->on_move_column_right();
    QCOMPARE(sheet.layout(), layout);
    // Unlike a toggle, a move keeps the selection, so the command can be repeated to move the same
    // columns further.
    QCOMPARE(sheet.selected(), selected);
    // The grid shows the moved columns under their titles, highlighted where they now stand.
    for (const ColViewStat &record : sheet.page->wsm->ws->col_view_stat_list) {
        const QString title = sheet.page->gridmodel->headerData(record.view_index, Qt::Horizontal).toString();
        // Only the end of the title is compared, because a sort arrow may stand before the column
        // name.
        if (!record.is_hidden)
            QVERIFY2(title.endsWith(record.col_name), qPrintable(title));
        // The cell in row 0 stands for the whole column, taken at the position after the move.
        const bool highlighted = sheet.view()->selectionModel()->isSelected(sheet.view()->model()->index(0, record.view_index));
        QCOMPARE(highlighted, record.is_selected);
    }
}

void TstSheetColumns::widths_follow_moved_columns()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.view()->setColumnWidth(1, 180);
    sheet.view()->setColumnWidth(2, 45);
    sheet.click(1);
    sheet.page->on_move_column_right();
    QCOMPARE(sheet.view()->columnWidth(2), 180);
    // price takes its 180 along to column 2. name brings 45 to column 1, which is not above 50 and
    // so is shown as 100.
    QCOMPARE(sheet.view()->columnWidth(1), 100);
}

void TstSheetColumns::busy_page_refuses()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(2);
    sheet.page->set_ready(false);
    ModalScript modal;
    sheet.page->on_move_column_left();
    sheet.page->on_toggle_visible_column();
    // One message for each refused command.
    QCOMPARE(modal.count(), 2);
    QCOMPARE(modal.last().text, QStringLiteral("Worksheet is busy.."));
    QCOMPARE(modal.last().title, QStringLiteral("Busy"));
    // The plain name at position 2 shows both refusals at once: a move would have changed its
    // place, and hiding would have put a minus sign before it.
    QCOMPARE(sheet.layout().at(2), QStringLiteral("name"));
    sheet.page->set_ready(true);
}

void TstSheetColumns::grid_rebuild_clears_selection()
{
    SheetFixture sheet;
    sheet.load_now();
    // A QPointer turns null when its object is destroyed, so the old model's end can be checked
    // without touching a dangling pointer.
    QPointer<ZLVTM> first_model = sheet.page->gridmodel.get();
    sheet.click(2);
    sheet.page->_update_gridmodel();
    QVERIFY(sheet.selected().isEmpty());
    QVERIFY(sheet.view()->selectionModel()->selectedIndexes().isEmpty());
    // The old model is gone and the view shows the new one.
    QVERIFY(!first_model);
    QCOMPARE(sheet.view()->model(), sheet.page->gridmodel.get());

    // A rebuild after steps brings the saved selection back with its statistics.
    sheet.click(5);
    // Saving comes before the rebuild, since a bare rebuild clears the selection, as checked
    // above, and _update_tab can only restore what was saved.
    sheet.page->save_selected_columns();
    sheet.page->_update_tab();
    QCOMPARE(sheet.selected(), QStringList{QStringLiteral("qty")});
    QCOMPARE(sheet.page->state(), TabState::READY);
}

void TstSheetColumns::sort_arrows_follow_the_last_sort()
{
    SheetFixture sheet;
    sheet.load_now();
    // The two lists belong together by position: the first flag is the direction of the first
    // column.
    const auto sort_step = [](const QStringList &columns, const QVariantList &ascending) {
        StepParams params;
        params.insert(StepParam::COLUMN_LIST, columns);
        params.insert(StepParam::ASCENDING_LIST, ascending);
        return make_step(StepType::SORT, params);
    };
    sheet.page->wsm->ws->step_list << sort_step({QStringLiteral("name")}, {true})
                                   << sort_step({QStringLiteral("qty"), QStringLiteral("price")}, {false, true});
    sheet.page->refresh_model_view();
    const auto title = [&sheet](int column) {
        return sheet.page->gridmodel->headerData(column, Qt::Horizontal).toString();
    };
    // name was sorted only by the earlier step, so it carries no arrow. In the last step qty is
    // key 0, descending, and price is key 1, ascending.
    QCOMPARE(title(2), QStringLiteral("name"));
    QCOMPARE(title(5), ZLVTM::sort_indicator(0, false) + QStringLiteral("qty"));
    QCOMPARE(title(1), ZLVTM::sort_indicator(1, true) + QStringLiteral("price"));
}

int run_tst_sheetcolumns(int argc, char **argv)
{
    // qExec returns 0 when no test failed, so the caller can use the result as an exit status.
    TstSheetColumns test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetcolumns.moc"
