// Large chart layers drawn by pixel: the thinning and coat rules against direct counting, the
// drawn pictures against QCustomPlot's own row-by-row drawing, and zooming in bringing every row
// back.
#include "pages/chartaxes.h"
#include "pages/chartpage.h"
#include "pages/chartplottables.h"

#include "zelvorantcore/engine/frame/dataframe.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include <cmath>
#include <random>

namespace {

// A plot of fixed size and ranges with its axes drawn, so two renderings differ only in what
// their plottables paint.
struct Canvas
{
    QCustomPlot plot;

    Canvas(QCPRange x, QCPRange y)
    {
        plot.resize(320, 240);
        plot.xAxis->setRange(x);
        plot.yAxis->setRange(y);
    }
    QImage render() { return plot.toPixmap(320, 240).toImage().convertToFormat(QImage::Format_ARGB32); }
};

// Renders the plot once with only `shown` visible, for each of the two.
std::pair<QImage, QImage> render_each(Canvas &canvas, QCPAbstractPlottable *oracle, QCPAbstractPlottable *ours)
{
    oracle->setVisible(true);
    ours->setVisible(false);
    const QImage expected = canvas.render();
    oracle->setVisible(false);
    ours->setVisible(true);
    const QImage drawn = canvas.render();
    return {expected, drawn};
}

int differing_pixels(const QImage &a, const QImage &b)
{
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x)
            count += a.pixel(x, y) != b.pixel(x, y);
    }
    return count;
}

// 4 by 4 blocks whose mean colour differs by more than 32 steps in a channel: what the eye sees
// at the shown zoom, where a marker a pixel aside does not count and a missing one does.
int differing_blocks(const QImage &a, const QImage &b)
{
    int count = 0;
    for (int by = 0; by + 4 <= a.height(); by += 4) {
        for (int bx = 0; bx + 4 <= a.width(); bx += 4) {
            int sums[2][3] = {};
            for (int y = by; y < by + 4; ++y) {
                for (int x = bx; x < bx + 4; ++x) {
                    const QRgb pa = a.pixel(x, y);
                    const QRgb pb = b.pixel(x, y);
                    sums[0][0] += qRed(pa), sums[0][1] += qGreen(pa), sums[0][2] += qBlue(pa);
                    sums[1][0] += qRed(pb), sums[1][1] += qGreen(pb), sums[1][2] += qBlue(pb);
                }
            }
            bool differs = false;
            for (int c = 0; c < 3; ++c)
                differs = differs || std::abs(sums[0][c] - sums[1][c]) > 32 * 16;
            count += differs;
        }
    }
    return count;
}

// Pixels of the image that are not the background.
int inked_pixels(const QImage &image)
{
    const QRgb background = image.pixel(0, 0);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            count += image.pixel(x, y) != background;
    }
    return count;
}

// Bars at normally spread keys with heights near a line: many bars per pixel column.
void fill_bars(QCPBars *bars, int count, bool with_negative)
{
    std::mt19937_64 random(11);
    std::normal_distribution<double> normal(50, 15);
    QVector<double> keys;
    QVector<double> values;
    for (int i = 0; i < count; ++i) {
        const double key = normal(random);
        keys << key;
        values << key * 0.5 + normal(random) * 0.2 - (with_negative ? 25 : 0);
    }
    bars->setData(keys, values);
    bars->setWidth(0.8);
}

} // namespace

class TstChartPlottables : public QObject
{
    Q_OBJECT

private slots:
    void coats_to_opaque_data();
    void coats_to_opaque();
    void thinning_data();
    void thinning();
    void bar_coats_match_counting_data();
    void bar_coats_match_counting();
    void bars_look_as_drawn_one_by_one_data();
    void bars_look_as_drawn_one_by_one();
    void points_look_as_drawn_one_by_one_data();
    void points_look_as_drawn_one_by_one();
    void lines_look_as_drawn_through_every_row_data();
    void lines_look_as_drawn_through_every_row();
    void zooming_in_draws_every_row();
};

void TstChartPlottables::coats_to_opaque_data()
{
    QTest::addColumn<double>("alpha");
    QTest::addColumn<int>("coats");
    QTest::newRow("opaque") << 1.0 << 1;
    QTest::newRow("a later layer's 0.9") << 0.9 << 3;
    QTest::newRow("half") << 0.5 << 9;
    QTest::newRow("faint") << 0.1 << 60;
    QTest::newRow("nearly invisible is capped") << 0.001 << 255;
    QTest::newRow("invisible draws once") << 0.0 << 1;
}

void TstChartPlottables::coats_to_opaque()
{
    QFETCH(double, alpha);
    QFETCH(int, coats);
    QCOMPARE(::coats_to_opaque(alpha), coats);
}

void TstChartPlottables::thinning_data()
{
    QTest::addColumn<QList<QPointF>>("centres");
    QTest::addColumn<int>("coats");
    QTest::addColumn<QList<qsizetype>>("kept");
    // The area is (10, 20) 100 by 50; markers reach 3 pixels beyond it.
    QTest::newRow("one per pixel") << QList<QPointF>{{10.2, 20.2}, {10.9, 20.9}, {11.0, 20.5}, {10.5, 20.5}} << 1
                                   << QList<qsizetype>{0, 2};
    QTest::newRow("three coats") << QList<QPointF>{{50.5, 40.5}, {50.1, 40.1}, {50.7, 40.2}, {50.3, 40.9}, {51, 40}}
                                 << 3 << QList<qsizetype>{0, 1, 2, 4};
    QTest::newRow("just outside is drawn, beyond the margin and NaN are not")
        << QList<QPointF>{{8, 30}, {8, 30}, {6, 30}, {50, 72.5}, {50, 73.5}, {qQNaN(), 30}, {50, qQNaN()}} << 1
        << QList<qsizetype>{0, 1, 3};
    QTest::newRow("last pixel row and column") << QList<QPointF>{{109.9, 69.9}, {109.1, 69.1}, {110, 70}} << 1
                                               << QList<qsizetype>{0, 2};
}

void TstChartPlottables::thinning()
{
    QFETCH(QList<QPointF>, centres);
    QFETCH(int, coats);
    QFETCH(QList<qsizetype>, kept);
    const std::vector<qsizetype> got = thin_to_pixels(std::vector<QPointF>(centres.begin(), centres.end()),
                                                     QRect(10, 20, 100, 50), 3, coats);
    QCOMPARE(QList<qsizetype>(got.begin(), got.end()), kept);
}

void TstChartPlottables::bar_coats_match_counting_data()
{
    QTest::addColumn<int>("coats");
    QTest::addColumn<double>("base");
    QTest::addColumn<double>("width");
    QTest::newRow("opaque, bars up") << 1 << 60.0 << 3.3;
    QTest::newRow("three coats, bars up") << 3 << 60.0 << 3.3;
    QTest::newRow("three coats, bars both ways") << 3 << 31.5 << 2.6;
    QTest::newRow("thinner than a pixel") << 2 << 31.5 << 0.4;
}

void TstChartPlottables::bar_coats_match_counting()
{
    QFETCH(int, coats);
    QFETCH(double, base);
    QFETCH(double, width);
    // Bars from a base line in a 40 by 64 pixel field, some running out of it on either side.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> key(-3, 43);
    std::uniform_real_distribution<double> reach(-2, 66);
    std::vector<BarSpan> bars;
    for (int i = 0; i < 400; ++i) {
        const double at = key(random);
        const double end = reach(random);
        bars.push_back({at, at + width, std::min(base, end), std::max(base, end)});
    }
    const auto runs = bar_coats(bars, 0, 40, coats);
    QVERIFY(int(runs.size()) <= coats);
    for (int x = 0; x < 40; ++x) {
        for (int y = 0; y < 64; ++y) {
            // Bars covering the pixel's centre, counted directly.
            const double cx = x + 0.5;
            const double cy = y + 0.5;
            int covering = 0;
            for (const BarSpan &bar : bars)
                covering += bar.key_from <= cx && cx < bar.key_to && bar.low <= cy && cy < bar.high;
            int painted = 0;
            for (const std::vector<BarCoatRun> &coat : runs) {
                for (const BarCoatRun &run : coat)
                    painted += run.key_from <= x && x < run.key_to && run.low <= cy && cy < run.high;
            }
            if (painted != std::min(covering, coats))
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2: %3 bars, %4 coats").arg(x).arg(y).arg(covering).arg(painted)));
        }
    }
}

void TstChartPlottables::bars_look_as_drawn_one_by_one_data()
{
    QTest::addColumn<double>("alpha");
    QTest::addColumn<bool>("outlined");
    QTest::addColumn<bool>("with_negative");
    QTest::addColumn<bool>("horizontal");
    QTest::newRow("opaque") << 1.0 << false << false << false;
    QTest::newRow("a later layer's 0.9") << 0.9 << false << false << false;
    QTest::newRow("both ways from the base") << 1.0 << false << true << false;
    QTest::newRow("horizontal") << 0.9 << false << true << true;
    QTest::newRow("outlined") << 1.0 << true << false << false;
}

void TstChartPlottables::bars_look_as_drawn_one_by_one()
{
    QFETCH(double, alpha);
    QFETCH(bool, outlined);
    QFETCH(bool, with_negative);
    QFETCH(bool, horizontal);
    const QCPRange keys(-10, 110);
    const QCPRange values = with_negative ? QCPRange(-40, 40) : QCPRange(-10, 70);
    Canvas canvas(horizontal ? values : keys, horizontal ? keys : values);
    QCPAxis *key_axis = horizontal ? canvas.plot.yAxis : canvas.plot.xAxis;
    QCPAxis *value_axis = horizontal ? canvas.plot.xAxis : canvas.plot.yAxis;
    auto *oracle = new QCPBars(key_axis, value_axis);
    auto *ours = new ChartBars(key_axis, value_axis);
    for (QCPBars *bars : {oracle, static_cast<QCPBars *>(ours)}) {
        fill_bars(bars, 20000, with_negative);
        QColor colour(0x1f, 0x77, 0xb4);
        colour.setAlphaF(float(alpha));
        bars->setBrush(colour);
        bars->setPen(outlined ? QPen(QColor(0xd6, 0x27, 0x28)) : QPen(Qt::NoPen));
        bars->setAntialiased(false);
        bars->setAntialiasedFill(false);
    }
    const auto [expected, drawn] = render_each(canvas, oracle, ours);
    QVERIFY(ours->draws_by_pixel());
    QVERIFY(inked_pixels(expected) > 5000);
    // Filled bars come out pixel for pixel, but for the one line of pixels along the base line
    // where bars up and bars down meet, which may round the other way; outlines may fall a pixel
    // aside where a skipped bar rounded its edge the other way.
    const int allowed = outlined ? inked_pixels(expected) / 100 : with_negative ? 320 : 0;

    QVERIFY2(differing_pixels(expected, drawn) <= allowed,
             qPrintable(QStringLiteral("%1 pixels differ").arg(differing_pixels(expected, drawn))));
}

void TstChartPlottables::points_look_as_drawn_one_by_one_data()
{
    QTest::addColumn<double>("alpha");
    QTest::addColumn<double>("size");
    QTest::newRow("opaque discs") << 1.0 << 6.0;
    QTest::newRow("a later layer's 0.9") << 0.9 << 6.0;
    QTest::newRow("large markers") << 1.0 << 18.0;
}

void TstChartPlottables::points_look_as_drawn_one_by_one()
{
    QFETCH(double, alpha);
    QFETCH(double, size);
    Canvas canvas(QCPRange(0, 100), QCPRange(0, 60));
    auto *oracle = new QCPGraph(canvas.plot.xAxis, canvas.plot.yAxis);
    auto *ours = new ChartPointGraph(canvas.plot.xAxis, canvas.plot.yAxis);
    std::mt19937_64 random(3);
    std::normal_distribution<double> normal(50, 15);
    QVector<double> xs;
    QVector<double> ys;
    for (int i = 0; i < 50000; ++i) {
        const double x = normal(random);
        xs << x;
        ys << x * 0.5 + normal(random) * 0.2;
    }
    QColor colour(0x2c, 0xa0, 0x2c);
    colour.setAlphaF(float(alpha));
    for (QCPGraph *graph : {oracle, static_cast<QCPGraph *>(ours)}) {
        graph->setData(xs, ys);
        graph->setLineStyle(QCPGraph::lsNone);
        graph->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, colour, colour, size));
        graph->setAntialiasedScatters(false);
    }
    oracle->setAdaptiveSampling(false);
    const auto [expected, drawn] = render_each(canvas, oracle, ours);
    QVERIFY(ours->drawn_points().size() < xs.size() / 2);
    // A kept marker stands in for others in its pixel, and markers land on whole pixels: edges
    // may move by a pixel, nothing more.
    const int differ = differing_blocks(expected, drawn);
    QVERIFY2(differ <= inked_pixels(expected) / 16 / 100,
             qPrintable(QStringLiteral("%1 of %2 blocks differ").arg(differ).arg(inked_pixels(expected) / 16)));
}

void TstChartPlottables::lines_look_as_drawn_through_every_row_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<bool>("reversed");
    QTest::newRow("sorted noise") << "noise" << false;
    QTest::newRow("slow wave with gaps") << "wave" << false;
    QTest::newRow("slow wave, reversed axis") << "wave" << true;
}

void TstChartPlottables::lines_look_as_drawn_through_every_row()
{
    QFETCH(QString, shape);
    QFETCH(bool, reversed);
    // A line layer as the drawer makes it, rows in x order, against the same line drawn through
    // every row.
    std::mt19937_64 random(13);
    std::normal_distribution<double> normal(50, 15);
    std::uniform_real_distribution<double> uniform(0, 100);
    const int rows = 150000;
    ChartSeries xs;
    ChartSeries ys;
    for (int i = 0; i < rows; ++i)
        xs.values.push_back(shape == QLatin1String("noise") ? normal(random) : uniform(random));
    std::sort(xs.values.begin(), xs.values.end());
    for (const double x : xs.values) {
        // Gaps where the rows hold NaN.
        ys.values.push_back(shape == QLatin1String("noise") ? x * 0.5 + normal(random) * 0.2
                            : std::fmod(x, 20) > 18         ? qQNaN()
                                                            : 30 + 25 * std::sin(x / 7) + normal(random) * 0.02);
    }
    Canvas canvas(QCPRange(0, 100), QCPRange(-5, 65));
    ChartAxes axes(&canvas.plot, false);
    auto *ours = qobject_cast<QCPGraph *>(axes.line(xs, ys, ChartStyle()));
    QVERIFY(ours);
    // A large layer's line is one cosmetic pixel, unsmoothed: a wider pen is stroked as an outline.
    QCOMPARE(ours->pen().widthF(), 0.0);
    QVERIFY(!ours->antialiased());
    auto *oracle = new QCPGraph(canvas.plot.xAxis, canvas.plot.yAxis);
    oracle->setData(ours->data());
    oracle->setPen(ours->pen());
    oracle->setAntialiased(false);
    oracle->setAdaptiveSampling(false);
    canvas.plot.xAxis->setRange(0, 100);
    canvas.plot.yAxis->setRange(-5, 65);
    canvas.plot.xAxis->setRangeReversed(reversed);
    const auto [expected, drawn] = render_each(canvas, oracle, ours);
    QVERIFY(inked_pixels(expected) > 3000);
    // Each pixel column's lowest and highest point is drawn; a pixel at a column's edge may round
    // the other way.
    const int differ = differing_pixels(expected, drawn);
    QVERIFY2(differ <= inked_pixels(expected) / 100,
             qPrintable(QStringLiteral("%1 of %2 pixels differ").arg(differ).arg(inked_pixels(expected))));
}

void TstChartPlottables::zooming_in_draws_every_row()
{
    // Through the drawer, as the chart page draws: a scatter and one bar per row.
    DataFrameBuilder builder;
    const int x = builder.add_column(QStringLiteral("x"), DType::Float64);
    const int y = builder.add_column(QStringLiteral("y"), DType::Float64);
    std::mt19937_64 random(9);
    std::normal_distribution<double> normal(50, 15);
    const int rows = 200000;
    builder.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        const double v = normal(random);
        builder.append_double(x, v);
        builder.append_double(y, v * 0.5 + normal(random) * 0.2);
    }
    const DataFrame::Ptr df = builder.build();
    for (const char *kind : {"scatter", "bar"}) {
        QCustomPlot plot;
        plot.resize(800, 600);
        ChartAxes axes(&plot, false);
        ChartLayer layer{{"type", kind}, {"x", "x"}, {"y", "y"}};
        if (QLatin1String(kind) == QLatin1String("scatter"))
            layer << ChartLayerPair{"s", ""} << ChartLayerPair{"c", ""};
        GraphDrawer(df, &plot, &axes, true, {layer}).draw();
        QCOMPARE(plot.plottableCount(), 1);
        plot.toPixmap(800, 600);
        // The whole layer stays with the plot; the view decides what is drawn.
        QCOMPARE(plot.plottable(0)->interface1D()->dataCount(), rows);
        // Zoomed to a stretch in the sparse tail, where rows are pixels apart.
        plot.xAxis->setRange(95, 95.5);
        plot.toPixmap(800, 600);
        int in_view = 0;
        const Column *xs = df->column(QStringLiteral("x"));
        for (int i = 0; i < rows; ++i) {
            const double v = xs->number(i).value_or(qQNaN());
            in_view += v >= 95 && v <= 95.5;
        }
        QVERIFY(in_view > 0);
        if (auto *points = qobject_cast<ChartPointGraph *>(plot.plottable(0))) {
            plot.xAxis->setRange(-100, 200);
            QVERIFY(points->drawn_points().size() < rows / 10);
            plot.xAxis->setRange(95, 95.5);
            int drawn = 0;
            for (const QCPGraphData &p : points->drawn_points())
                drawn += p.key >= 95 && p.key <= 95.5;
            QCOMPARE(drawn, in_view);
        } else {
            auto *bars = qobject_cast<ChartBars *>(plot.plottable(0));
            QVERIFY2(bars, kind);
            plot.xAxis->setRange(-100, 200);
            QVERIFY(bars->draws_by_pixel());
            plot.xAxis->setRange(95, 95.5);
            QVERIFY(!bars->draws_by_pixel());
        }
    }
}

QTEST_MAIN(TstChartPlottables)
#include "tst_chartplottables.moc"
