/*
 * Drives a MiniHist panel in a real window and compares what it shows, its bars, labels and tool
 * tips, with expected text. init() builds a new window and panel before each test and cleanup()
 * destroys them, so no test sees another's state. Hover and press tests load the chart with
 * update_chart() and then send mouse events at bar coordinates through sendAtValue(). The others
 * mostly call update_stats() on the whole panel and read it back with labelsText() and barsText().
 */
#include "foundation/appstatus.h"
#include "common/commonwidgets_histogram.h"
#include "zelvorantcore/base/core_def.h"

#include <QBarSet>
#include <QChart>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QTest>

#include <cmath>

// The elements stay int variants, unlike those from reals(). The difference matters because the
// panel formats integers and reals differently.
static QVariantList ints(std::initializer_list<int> values)
{
    QVariantList list;
    for (int value : values)
        list.append(value);
    return list;
}

static QVariantList reals(std::initializer_list<double> values)
{
    QVariantList list;
    for (double value : values)
        list.append(value);
    return list;
}

// Eleven edges for ten bins: a histogram of n bins needs n + 1 edges.
static QVariantList tenthEdges()
{
    return reals({0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0});
}

// The twelve labels as "caption=value" pairs, left block then right block; a hidden pair is "-".
static QString labelsText(const MiniHist &panel)
{
    // isHidden() reports an explicit hide, whereas isVisible() would also depend on the window
    // being shown. The caption alone decides for the pair.
    const auto pair = [](const QLabel *caption, const QLabel *value) {
        if (caption->isHidden())
            return QStringLiteral("-");
        return caption->text() + "=" + value->text();
    };
    // A blank caption is still printed, so " =1" in the tables below means a caption of one space
    // with the value 1, not a hidden pair.
    return QStringList{pair(panel.left1Label, panel.left1ValueLabel),
                       pair(panel.left2Label, panel.left2ValueLabel),
                       pair(panel.left3Label, panel.left3ValueLabel)}
               .join(", ")
           + " / "
           + QStringList{pair(panel.right1Label, panel.right1ValueLabel),
                         pair(panel.right2Label, panel.right2ValueLabel),
                         pair(panel.right3Label, panel.right3ValueLabel)}
                 .join(", ");
}

// The bars as drawn: orientation and values, e.g. "v 5,10,5" or "h 2,8".
static QString barsText(const MiniHistChartView *view)
{
    QStringList values;
    for (int i = 0; i < view->bar_set->count(); ++i)
        values.append(QString::number(view->bar_set->at(i)));
    // Any series other than a vertical bar series is reported as "h".
    const bool vertical = view->series->type() == QAbstractSeries::SeriesTypeBar;
    return (vertical ? QStringLiteral("v ") : QStringLiteral("h ")) + values.join(',');
}

class tst_MiniHist : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around every test function and again for every data row.
    void init();
    void cleanup();

    void construction();
    void background();
    void hoverTexts_data();
    void hoverTexts();
    void hoverBesideBars();
    void hoverBeforeFirstUpdate();
    void barIndexRounding_data();
    void barIndexRounding();
    void press();
    void reduction_data();
    void reduction();
    void meanPlacement_data();
    void meanPlacement();
    void valueFormatting();
    void malformedInput_data();
    void malformedInput();

private:
    // Synthetic pointer event at a point given in bar coordinates (bar index, bar value).
    void sendAtValue(QEvent::Type type, const QPointF &value);
    void hoverBar(int bar);

    // Owns the window, which is passed to the panel as its parent. The two raw pointers below own
    // nothing and may be used only until cleanup() resets this.
    std::unique_ptr<QWidget> _window;
    MiniHist *_panel = nullptr;
    MiniHistChartView *_view = nullptr;
    // Raised by the click handler that init() installs; press() reads it.
    int _clicks = 0;
};

void tst_MiniHist::init()
{
    _clicks = 0;
    _window = std::make_unique<QWidget>();
    _panel = new MiniHist(_window.get(), [this] { ++_clicks; });
    _view = _panel->zlv_stats_chart_view;
    _window->resize(400, 60);
    _window->show();
    // The chart needs real geometry before bar coordinates can be mapped to pixels. If this check
    // fails, Qt Test skips the test function itself.
    QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
}

void tst_MiniHist::cleanup()
{
    _window.reset();
    // The flag lives in a global object that new panels read, so it is put back here to keep a
    // dark setting from reaching the next test.
    appstatus_glbl().is_dark_mode = false;
}

// Turns a bar position into a pixel position and delivers the event synchronously, so the caller
// can check the result on its next line.
void tst_MiniHist::sendAtValue(QEvent::Type type, const QPointF &value)
{
    // Lay the chart out for its current series before mapping.
    QCoreApplication::processEvents();
    const bool vertical = _view->series->type() == QAbstractSeries::SeriesTypeBar;
    // Bars of a horizontal series are counted along the y axis, so the coordinates swap: bar 1 at
    // value 0 becomes the point (0, 1).
    const QPointF chartValue = vertical ? value : QPointF(value.y(), value.x());
    const QPointF position = _view->chart()->mapToPosition(chartValue);
    // A plain move is sent with no button held; a press uses the left one.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    // The chart position is used directly as a viewport position, which relies on the chart
    // starting at the viewport's top left corner.
    QMouseEvent event(type, position, _view->viewport()->mapToGlobal(position), button,
                      button, Qt::NoModifier);
    // The event goes to the viewport because a graphics view receives its mouse events through
    // that child widget.
    QCoreApplication::sendEvent(_view->viewport(), &event);
}

void tst_MiniHist::hoverBar(int bar)
{
    // Value 0 is the foot of the bar, so the count does not affect where the pointer lands.
    sendAtValue(QEvent::MouseMove, QPointF(bar, 0));
}

void tst_MiniHist::construction()
{
    const QStringList names = {"horizontalLayout", "gridLayoutLeft", "gridLayoutRight"};
    for (const QString &name : names)
        QVERIFY2(_panel->findChild<QLayout *>(name), qPrintable(name));
    for (const char *side : {"left", "right"}) {
        for (int row = 1; row <= 3; ++row) {
            for (const char *kind : {"", "Value"}) {
                // Builds names such as "left2Label" and "left2ValueLabel": side, row, then an
                // empty or "Value" part.
                const QString name = QString("%1%2%3Label").arg(side).arg(row).arg(kind);
                auto *label = _panel->findChild<QLabel *>(name);
                QVERIFY2(label, qPrintable(name));
                QVERIFY(label->text().isEmpty());
                QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
                QCOMPARE(label->font().pointSize(), QFont().pointSize() - 1);
            }
        }
    }
    QCOMPARE(_view->maximumSize(), QSize(200, 52));
    QCOMPARE(_view->minimumSize(), QSize(50, 52));
    QCOMPARE(_view->toolTipDuration(), 60000);
    QCOMPARE(_view->chart()->maximumSize(), QSizeF(200, 52));
    QCOMPARE(_view->chart()->animationOptions(), QChart::AllAnimations);
    QVERIFY(!_view->chart()->legend()->isVisible());
    QCOMPARE(_view->chart()->axes().size(), 0);
    QCOMPARE(_view->bar_set->label(), "ZLVBarSet");
    // Until the first update the chart holds the single value -1; hoverBeforeFirstUpdate() shows
    // the text this leads to.
    QCOMPARE(_view->hist_values, ints({-1}));
    QCOMPARE(_view->current_series_pos, 0);

    _panel->set_chart_animation(false);
    QCOMPARE(_view->chart()->animationOptions(), QChart::AllAnimations);
}

void tst_MiniHist::background()
{
    // Compares addresses: the view points at the global status object and holds no copy.
    QCOMPARE(_view->appstatus, &appstatus_glbl());
    QCOMPARE(_view->chart()->backgroundBrush().color(), QColor(Qt::white));
    QVERIFY(_view->chart()->isBackgroundVisible());

    // The flag is raised just while the second panel is constructed, so the checks after it also
    // show that the choice outlasts the flag.
    appstatus_glbl().is_dark_mode = true;
    MiniHist dark(nullptr);
    appstatus_glbl().is_dark_mode = false;
    const QChart *chart = dark.zlv_stats_chart_view->chart();
    QCOMPARE(chart->backgroundBrush().color().alpha(), 0);
    QVERIFY(!chart->isBackgroundVisible());
    // Chosen once: the first panel keeps its white background.
    QVERIFY(_view->chart()->isBackgroundVisible());
}

void tst_MiniHist::hoverTexts_data()
{
    QTest::addColumn<QVariantList>("counts");
    QTest::addColumn<QVariantList>("edges");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("text");

    const QVariantList counts = ints({5, 10, 5});
    const QVariantList edges = ints({0, 10, 20, 30});
    QTest::newRow("first of three") << counts << edges << 20 << 0
                                    << "<b>&ge;0</b> to <b>&lt;10</b> <br><b>5</b> samples, "
                                       "<b>25%</b> ";
    QTest::newRow("middle of three") << counts << edges << 20 << 1
                                     << "<b>&ge;10</b> to <b>&lt;20</b> <br><b>10</b> samples, "
                                        "<b>50%</b> ";
    // The last bin includes its upper edge, hence "le" here where the other bins have "lt".
    QTest::newRow("last of three") << counts << edges << 20 << 2
                                   << "<b>&ge;20</b> to <b>&le;30</b> <br><b>5</b> samples, "
                                      "<b>25%</b> ";
    QTest::newRow("real edges") << ints({1, 1, 1}) << reals({0.5, 1.25, 2.0, 2.75}) << 3 << 1
                                << "<b>&ge;1.25</b> to <b>&lt;2</b> <br><b>1</b> samples, "
                                   "<b>33.3%</b> ";
    // With two bins the text names a single value instead of a range.
    QTest::newRow("horizontal first") << ints({7, 3}) << reals({0.0, 0.5, 1.0}) << 10 << 0
                                      << "<b>0</b> has <b>7</b> samples <b>70%</b>";
    // The second bar is labelled with the last edge, 1, and not with its own lower edge, 0.5.
    QTest::newRow("horizontal second takes last edge")
        << ints({7, 3}) << reals({0.0, 0.5, 1.0}) << 10 << 1
        << "<b>1</b> has <b>3</b> samples <b>30%</b>";

    // Percentages: one decimal, ties to the even digit, no trailing zeros.
    const auto percentRow = [](const char *name, int count, int total, const char *percent) {
        // Three bins keep the chart in its range form. In the template, "%2%" gives the number
        // followed by a literal percent sign, since arg() replaces just a percent sign followed by
        // digits.
        QTest::newRow(name) << ints({count, 0, 0}) << ints({0, 1, 2, 3}) << total << 0
                            << QString("<b>&ge;0</b> to <b>&lt;1</b> <br><b>%1</b> samples, "
                                       "<b>%2%</b> ")
                                   .arg(count)
                                   .arg(percent);
    };
    percentRow("1 of 3", 1, 3, "33.3");
    percentRow("2 of 3", 2, 3, "66.7");
    // 1 / 16 is exactly 6.25%, a tie, so it goes to the even digit and gives 6.2 rather than 6.3.
    percentRow("1 of 16", 1, 16, "6.2");
    percentRow("1 of 8", 1, 8, "12.5");
    percentRow("3 of 3", 3, 3, "100");
    // With a total of 0 there is nothing to divide by, and 50 is shown whatever the count.
    percentRow("total 0", 4, 0, "50");
}

void tst_MiniHist::hoverTexts()
{
    QFETCH(QVariantList, counts);
    QFETCH(QVariantList, edges);
    QFETCH(int, total);
    QFETCH(int, bar);
    QFETCH(QString, text);

    _view->update_chart(counts, edges, total, 1.0, 0.5);
    hoverBar(bar);
    QCOMPARE(_view->current_series_pos, bar);
    QCOMPARE(_view->toolTip(), text);
    QCOMPARE(_view->chart()->toolTip(), text);
}

void tst_MiniHist::hoverBesideBars()
{
    _view->update_chart(ints({5, 10, 5}), ints({0, 10, 20, 30}), 20, 1.0, 0.5);
    hoverBar(1);
    const QString middle = _view->toolTip();
    QVERIFY(!middle.isEmpty());
    // 3.2 rounds to index 3, one past the last bar. The index is stored all the same, but the
    // view's tool tip is emptied.
    sendAtValue(QEvent::MouseMove, QPointF(3.2, 0));
    QCOMPARE(_view->current_series_pos, 3);
    QCOMPARE(_view->toolTip(), QString());
    // The chart's own tool tip is not cleared and still holds the text of the last bar hovered.
    QCOMPARE(_view->chart()->toolTip(), middle);

    // No bars at all: every position hides the text.
    _view->update_chart({}, ints({0}), 0, 0.0, 0.0);
    // An empty histogram is drawn as a horizontal series, so the positions below run along the y
    // axis.
    QCOMPARE(_view->series->type(), QAbstractSeries::SeriesTypeHorizontalBar);
    for (double y : {-1.0, 0.0, 1.0}) {
        sendAtValue(QEvent::MouseMove, QPointF(y, 0));
        QCOMPARE(_view->toolTip(), QString());
    }
}

void tst_MiniHist::hoverBeforeFirstUpdate()
{
    hoverBar(0);
    QCOMPARE(_view->toolTip(), "<b>-1</b> has <b>-1</b> samples <b>50%</b>");
}

void tst_MiniHist::barIndexRounding_data()
{
    QTest::addColumn<double>("position");
    QTest::addColumn<int>("bar");
    QTest::newRow("1.4") << 1.4 << 1;
    QTest::newRow("1.6") << 1.6 << 2;
    // Rounding half away from zero would give 3 here and -1 in the next row.
    QTest::newRow("2.5 to even") << 2.5 << 2;
    QTest::newRow("-0.5 to even") << -0.5 << 0;
    // Cutting off the fraction would give 0 and wrongly select the first bar.
    QTest::newRow("-0.7") << -0.7 << -1;
}

void tst_MiniHist::barIndexRounding()
{
    QFETCH(double, position);
    QFETCH(int, bar);
    _view->update_chart(ints({1, 2, 3, 4}), ints({0, 1, 2, 3, 4}), 10, 1.0, 0.5);
    sendAtValue(QEvent::MouseMove, QPointF(position, 0));
    QCOMPARE(_view->current_series_pos, bar);
}

void tst_MiniHist::press()
{
    _view->update_chart(ints({5, 10, 5}), ints({0, 10, 20, 30}), 20, 1.0, 0.5);
    sendAtValue(QEvent::MouseButtonPress, QPointF(2, 0));
    QCOMPARE(_view->current_series_pos, 2);
    QCOMPARE(_clicks, 1);

    // Beside the bars: the index is kept, the handler is not told.
    sendAtValue(QEvent::MouseButtonPress, QPointF(-1.2, 0));
    // -1.2 rounds to -1, so an index may be negative as well as past the end; code that uses it
    // has to check both sides.
    QCOMPARE(_view->current_series_pos, -1);
    sendAtValue(QEvent::MouseButtonPress, QPointF(3.1, 0));
    QCOMPARE(_view->current_series_pos, 3);
    QCOMPARE(_clicks, 1);

    // A handler that throws does not take the event loop with it.
    _view->on_zlv_click_handler = [] { throw ZLVError("broken handler"); };
    sendAtValue(QEvent::MouseButtonPress, QPointF(1, 0));
    // The index has moved from 3 to 1 although the handler threw.
    QCOMPARE(_view->current_series_pos, 1);

    // No handler: presses change nothing.
    _view->on_zlv_click_handler = {};
    sendAtValue(QEvent::MouseButtonPress, QPointF(0, 0));
    // The press was on bar 0, yet the index stays 1: without a handler the position is not
    // recorded.
    QCOMPARE(_view->current_series_pos, 1);
}

void tst_MiniHist::reduction_data()
{
    QTest::addColumn<QVariantList>("counts");
    QTest::addColumn<QVariantList>("edges");
    QTest::addColumn<int>("total");
    QTest::addColumn<bool>("boolean");
    QTest::addColumn<QString>("bars");
    QTest::addColumn<QVariantList>("chartEdges");
    QTest::addColumn<QString>("labels");
    QTest::addColumn<int>("maxWidth");

    // Only the first and last of the ten bins are filled, the shape a column with two distinct
    // values takes.
    const QVariantList twoExtremes = ints({2, 0, 0, 0, 0, 0, 0, 0, 0, 8});
    // Ten bins shrink to the two filled ones. Two bars need three edges, so the first two and the
    // last are kept: 0.0, 0.1 and 1.0. The upper value stands in the first row, the lower in the
    // third, and the second pair is hidden.
    QTest::newRow("two extremes") << twoExtremes << tenthEdges() << 10 << false << "h 2,8"
                                  << reals({0.0, 0.1, 1.0})
                                  << " =1, -,  =0 /  =, Avg=0.8,  = " << 240;
    QTest::newRow("boolean") << twoExtremes << tenthEdges() << 10 << true << "h 2,8"
                             << reals({0.0, 0.1, 1.0})
                             << " =True, -,  =False /  =, Avg=0.8,  = " << 240;
    // All counts zero takes the same path as two extremes and draws two empty bars.
    QTest::newRow("nothing counted") << ints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) << tenthEdges() << 0
                                     << false << "h 0,0" << reals({0.0, 0.1, 1.0})
                                     << " =1, -,  =0 /  =, Avg=0.8,  = " << 240;
    // Two bins pass through unchanged, and so does the total of 10, although the counts add up to
    // 7.
    QTest::newRow("two bins as given") << ints({3, 4}) << ints({0, 1, 2}) << 10 << false
                                       << "h 3,4" << ints({0, 1, 2})
                                       << " =2, -,  =0 /  =, Avg=0.8,  = " << 240;

    const QVariantList middle = ints({0, 0, 0, 0, 0, 7, 0, 0, 0, 0});
    const QVariantList around = reals({0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5});
    // The one filled bin is number 5, so its edges are around[5] = 1.0 and around[6] = 1.1. The
    // label shows the lower edge.
    QTest::newRow("single value") << middle << around << 7 << false << "h 7"
                                  << reals({1.0, 1.1}) << " = , =1,  =  /  = ,  = ,  = " << 240;
    QTest::newRow("single true") << middle << around << 7 << true << "h 7" << reals({1.0, 1.1})
                                 << " = , =True,  =  /  = ,  = ,  = " << 240;
    const QVariantList low = reals({0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0});
    // The filled bin starts at 0.5 here, which is shown as False; the row above starts at 1.0 and
    // is shown as True.
    QTest::newRow("single 0.5 is false") << middle << low << 7 << true << "h 7"
                                         << reals({0.5, 0.6})
                                         << " = , =False,  =  /  = ,  = ,  = " << 240;

    // With more than two filled bins nothing is reduced: the bars stand upright, all six labels
    // are used and the panel may grow to 300 instead of 240.
    QTest::newRow("spread") << ints({1, 2, 3, 4}) << ints({0, 1, 2, 3, 4}) << 10 << false
                            << "v 1,2,3,4" << ints({0, 1, 2, 3, 4})
                            << "Min=0, 25%=0.25, 50%=0.5 / 75%=0.75, Avg=0.8, Max=1" << 300;
}

void tst_MiniHist::reduction()
{
    QFETCH(QVariantList, counts);
    QFETCH(QVariantList, edges);
    QFETCH(int, total);
    QFETCH(bool, boolean);
    QFETCH(QString, bars);
    QFETCH(QVariantList, chartEdges);
    QFETCH(QString, labels);
    QFETCH(int, maxWidth);

    // After the total come minimum, 25%, 50%, 75%, maximum and mean. The 0.3 that follows appears
    // in no label.
    _panel->update_stats(counts, edges, total, 0.0, 0.25, 0.5, 0.75, 1.0, 0.8, 0.3, boolean);
    QCOMPARE(barsText(_view), bars);
    QCOMPARE(_view->bin_edges, chartEdges);
    QCOMPARE(_view->hist_val_total_count, total);
    QCOMPARE(labelsText(*_panel), labels);
    QCOMPARE(_panel->maximumSize(), QSize(maxWidth, 52));
}

// The mean has no fixed place: it is slotted in among the quartiles so that the six values read in
// ascending order, left block first. Minimum and maximum stay at the two ends.
void tst_MiniHist::meanPlacement_data()
{
    QTest::addColumn<double>("mean");
    QTest::addColumn<QString>("labels");
    QTest::newRow("below 25%") << 1.5 << "Min=1, Avg=1.5, 25%=2 / 50%=3, 75%=4, Max=5";
    // On a tie the mean goes after the quartile it equals.
    QTest::newRow("equal to 25%") << 2.0 << "Min=1, 25%=2, Avg=2 / 50%=3, 75%=4, Max=5";
    QTest::newRow("below 75%") << 3.5 << "Min=1, 25%=2, 50%=3 / Avg=3.5, 75%=4, Max=5";
    QTest::newRow("above 75%") << 4.5 << "Min=1, 25%=2, 50%=3 / 75%=4, Avg=4.5, Max=5";
    // Every ordering comparison with NaN is false, so the mean falls through to the last place
    // before the maximum.
    QTest::newRow("not a number") << std::nan("") << "Min=1, 25%=2, 50%=3 / 75%=4, Avg=nan, Max=5";
}

void tst_MiniHist::meanPlacement()
{
    QFETCH(double, mean);
    QFETCH(QString, labels);
    _panel->update_stats(ints({1, 1, 1}), ints({1, 2, 4, 5}), 3, 1.0, 2.0, 3.0, 4.0, 5.0, mean, 1.0);
    QCOMPARE(labelsText(*_panel), labels);
}

void tst_MiniHist::valueFormatting()
{
    // Reals take fewer decimals by size; integers and texts show as they are, never grouped.
    _panel->update_stats(ints({1, 1, 1}), ints({0, 1, 2, 3}), 3, -2.5, 0.001234, 12.3456,
                         QVariant(qint64(1234567)), QStringLiteral("n/a"), 12345.678, 0.0);
    // 0.001234 keeps four decimals, 12.3456 two and 12345.678 one. The mean lies between 12.3456
    // and 1234567, so it stands before the 75% pair, and the text maximum is passed through.
    QCOMPARE(labelsText(*_panel),
             "Min=-2.5, 25%=0.0012, 50%=12.35 / Avg=12345.7, 75%=1234567, Max=n/a");
}

void tst_MiniHist::malformedInput_data()
{
    QTest::addColumn<QVariantList>("counts");
    QTest::addColumn<QVariantList>("edges");
    QTest::addColumn<QString>("message");
    QTest::newRow("no bins") << QVariantList() << ints({0}) << "Wrong len for hist_values: 0";
    // Three bins need four edges, and three are given.
    QTest::newRow("edges short") << ints({1, 2, 3}) << ints({0, 1, 2})
                                 << "Wrong len for bin_edges: 3 for 3 bins";
}

void tst_MiniHist::malformedInput()
{
    QFETCH(QVariantList, counts);
    QFETCH(QVariantList, edges);
    QFETCH(QString, message);

    // First puts the panel in a known good state. The empty middle bin gives the two-value layout,
    // which hides the left2 pair.
    _panel->update_stats(ints({2, 0, 8}), ints({0, 1, 2, 3}), 10, 0, 0, 0, 3, 3, 2.4, 1.0);
    const QString labels = labelsText(*_panel);
    const QString bars = barsText(_view);
    const QSize size = _panel->maximumSize();
    try {
        // The statistics differ from those of the first call, so a partial update before the error
        // would show in the labels.
        _panel->update_stats(counts, edges, 10, 0, 1, 2, 3, 4, 2.0, 1.0);
        QFAIL("no error");
    } catch (const ZLVError &error) {
        QCOMPARE(error.message(), message);
    }
    // A rejected call must leave the panel as it was, so update_stats() has to check its input
    // before it changes labels, bars or size.
    QCOMPARE(labelsText(*_panel), labels);
    QCOMPARE(barsText(_view), bars);
    QCOMPARE(_panel->maximumSize(), size);

    // A later good call shows the left2 pair again.
    QVERIFY(_panel->left2Label->isHidden());
    // Hiding must be undone explicitly: three filled bins need all six pairs again.
    _panel->update_stats(ints({1, 1, 1}), ints({0, 1, 2, 3}), 3, 0, 1, 2, 3, 4, 2.5, 1.0);
    QVERIFY(!_panel->left2Label->isHidden());
}

// Hands out a new test object without a parent; the caller is responsible for it.
QObject *create_tst_minihist()
{
    return new tst_MiniHist;
}

#include "tst_minihist.moc"
