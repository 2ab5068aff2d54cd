// The chart page: the layer drawing on a small frame with unsorted x (options, each kind's
// plottables, layers, legends, failures), and the page itself in a main window (the chart
// dialog answered through the modal seam, focus, deletion, light and dark charts).
#include "testmainwin.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "pages/chartpage.h"
#include "dialogs/graphdialog.h"

#include "zelvorantcore/engine/frame/dataframe.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// x unsorted; y = x squared; two sizes; two colours.
DataFrame::Ptr five_rows()
{
    DataFrameBuilder builder;
    const int x = builder.add_column(QStringLiteral("x"), DType::Int64);
    const int y = builder.add_column(QStringLiteral("y"), DType::Float64);
    const int size = builder.add_column(QStringLiteral("size"), DType::Int64);
    const int colour = builder.add_column(QStringLiteral("colour"), DType::Object);
    // Row by row the frame is (3, 9, 1, red), (1, 1, 1, blue), (5, 25, 2, red), (2, 4, 2, blue),
    // (4, 16, 2, red). Nearly every expected value in the drawing tests follows from these rows,
    // so a change here means working them out again.
    const qint64 xs[] = {3, 1, 5, 2, 4};
    const qint64 sizes[] = {1, 1, 2, 2, 2};
    const char *colours[] = {"red team", "blue team", "red team", "blue team", "red team"};
    for (int i = 0; i < 5; ++i) {
        builder.append_int(x, xs[i]);
        builder.append_double(y, double(xs[i] * xs[i]));
        builder.append_int(size, sizes[i]);
        builder.append_string(colour, QString::fromLatin1(colours[i]));
    }
    return builder.build();
}

// Gives a braced list its type so that the tests can write layers in place. The order of the pairs
// matters, since options are read from a position onward, and a key may occur twice; some failure
// cases depend on that.
ChartLayer layer(std::initializer_list<ChartLayerPair> pairs)
{
    return ChartLayer(pairs);
}

// Each entry as "name=type:value", sorted by name, so types are compared too.
QStringList described(const ChartKwargs &kwargs)
{
    QStringList out;
    // The text alone would not do: the integer 2 and the double 2 both read as "2", and only the
    // type name tells them apart.
    for (auto it = kwargs.constBegin(); it != kwargs.constEnd(); ++it)
        out << it.key() + QLatin1Char('=') + QString::fromLatin1(it.value().typeName()) + QLatin1Char(':')
                   + it.value().toString();
    return out;
}

// Reads the data back as (key, value). QCustomPlot keeps these containers sorted by key, so the
// points come in ascending key order, whatever the order of the rows. For horizontal bars the key
// is the position on the Y axis. Any plottable other than a graph or bars gives an empty list.
QList<QPointF> points(QCPAbstractPlottable *plottable)
{
    QList<QPointF> out;
    if (auto *graph = qobject_cast<QCPGraph *>(plottable)) {
        for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
            out << QPointF(it->key, it->value);
    } else if (auto *bars = qobject_cast<QCPBars *>(plottable)) {
        for (auto it = bars->data()->constBegin(); it != bars->data()->constEnd(); ++it)
            out << QPointF(it->key, it->value);
    }
    return out;
}

// A plot widget with its axes, drawn by a drawer over the five rows.
struct Drawing
{
    // The plot is declared before the axes, which take its address when they are built. Members
    // are destroyed in reverse order, so the axes also go first.
    QCustomPlot plot;
    ChartAxes axes{&plot, false};
    DataFrame::Ptr df = five_rows();

    // Makes a new drawer for each call, while plot and axes stay, so a test can inspect them after
    // the drawer is gone.
    void draw(const QList<ChartLayer> &layers, bool legend = true)
    {
        GraphDrawer drawer(df, &plot, &axes, legend, layers);
        drawer.draw();
    }
    // Returns the message of the error, or an empty string when the drawing went through. Whatever
    // was drawn before the error stays in the plot, which lets failures() count it. Only ZLVError
    // is caught; any other exception goes on to the caller.
    QString fail(const QList<ChartLayer> &layers)
    {
        try {
            draw(layers);
        } catch (const ZLVError &error) {
            return error.message();
        }
        return {};
    }
    // The scatter and title legends the drawing added, in order.
    QList<QCPLegend *> extra_legends() const
    {
        QList<QCPLegend *> out;
        // The plot's own legend lives in this inset layout too, so it has to be left out by
        // comparing pointers.
        QCPLayoutInset *inset = plot.axisRect()->insetLayout();
        for (int i = 0; i < inset->elementCount(); ++i) {
            if (auto *legend = qobject_cast<QCPLegend *>(inset->elementAt(i)); legend && legend != plot.legend)
                out << legend;
        }
        return out;
    }
};

} // namespace

// Tests the drawer without a page or a dialog. Each test that draws makes its own Drawing, so no
// plottable, legend or label carries over from one to the next. The functions ending in _data
// supply the rows for the test of the same name.
class TstGraphDrawer : public QObject
{
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void plot_sorts_a_copy();
    void hist_bar_width_data();
    void hist_bar_width();
    void box_lies_on_its_side();
    void bars_and_horizontal_bars();
    void scatter_buckets_and_legends();
    void layers_stack_and_fade();
    void closing_legend_only_for_lines_and_histograms();
    void failures_data();
    void failures();
};

// Each row gives a layer, the position where its options start, and the options expected from it.
// alpha=1 and zorder=0 turn up in rows that never mention them because they are the drawer's
// defaults.
void TstGraphDrawer::options_data()
{
    QTest::addColumn<ChartLayer>("record");
    QTest::addColumn<int>("start");
    QTest::addColumn<QStringList>("expected");
    // Three pairs describe the layer itself, so a start of 3 points at the first option.
    const ChartLayer plot_head{{"type", "plot"}, {"x", "x"}, {"y", "y"}};
    auto with = [&](std::initializer_list<ChartLayerPair> options) { return plot_head + ChartLayer(options); };
    // The key "Shadow" comes out as "shadow": names are put in lower case. The words for the two
    // booleans are accepted in either case.
    QTest::newRow("true and FALSE are booleans")
        << with({{"visible", "true"}, {"Shadow", "FALSE"}}) << 3
        << QStringList{"alpha=double:1", "shadow=bool:false", "visible=bool:true", "zorder=qlonglong:0"};
    // The value decides the type, not the way it is typed: "2.0" and " 1e1 " become the integers 2
    // and 10, while "2.5" stays a double. Blanks around a number do no harm.
    QTest::newRow("whole number is an integer, fraction a double")
        << with({{"linewidth", "2.0"}, {"markersize", "2.5"}, {"bins", " 1e1 "}}) << 3
        << QStringList{"alpha=double:1", "bins=qlonglong:10", "linewidth=qlonglong:2", "markersize=double:2.5",
                       "zorder=qlonglong:0"};
    // Only the key is lowered. A label must appear in the chart as the user typed it.
    QTest::newRow("values keep their case")
        << with({{"color", "Red"}, {"Label", "Revenue"}}) << 3
        << QStringList{"alpha=double:1", "color=QString:Red", "label=QString:Revenue", "zorder=qlonglong:0"};
    // None of these is a finite number. "1e999" is too large for a double, so it is kept as text
    // instead of becoming infinity.
    QTest::newRow("nan, inf and empty stay text")
        << with({{"a", "nan"}, {"b", "inf"}, {"c", ""}, {"d", "1e999"}}) << 3
        << QStringList{"a=QString:nan", "alpha=double:1", "b=QString:inf", "c=QString:", "d=QString:1e999",
                       "zorder=qlonglong:0"};
    // Text is not trimmed, unlike numbers: "linestyle " with its blank remains a key different
    // from "linestyle", and the value keeps its leading blank.
    QTest::newRow("blanks around the equals sign are kept")
        << with({{"linestyle ", " --"}}) << 3
        << QStringList{"alpha=double:1", "linestyle =QString: --", "zorder=qlonglong:0"};
    // The two spellings become one key once lowered, so the second value, 3, replaces the first.
    QTest::newRow("a later duplicate wins")
        << with({{"linewidth", "1"}, {"LineWidth", "3"}}) << 3
        << QStringList{"alpha=double:1", "linewidth=qlonglong:3", "zorder=qlonglong:0"};
    // The typed values replace the defaults under the same lowered keys, so each name appears once
    // in the result.
    QTest::newRow("Alpha and ZOrder beat the drawer's")
        << with({{"Alpha", "0.3"}, {"ZOrder", "2"}}) << 3 << QStringList{"alpha=double:0.3", "zorder=qlonglong:2"};
    // Position 7 lies beyond the three pairs. The result is the defaults alone, with no read past
    // the end.
    QTest::newRow("start past the end") << plot_head << 7 << QStringList{"alpha=double:1", "zorder=qlonglong:0"};
}

void TstGraphDrawer::options()
{
    QFETCH(ChartLayer, record);
    QFETCH(int, start);
    QFETCH(QStringList, expected);
    QCOMPARE(described(GraphDrawer::_create_graph_dict(record, start)), expected);
}

// The line must run from left to right although the rows are unsorted, and the sorting must not
// touch the frame, which the page goes on using.
void TstGraphDrawer::plot_sorts_a_copy()
{
    Drawing drawing;
    drawing.draw({layer({{"type", "plot"}, {"x", "x"}, {"y", "y"}, {"label", "Squares"}})});
    QCOMPARE(drawing.plot.plottableCount(), 1);
    // The outer parentheses keep the commas between the braces from being read as further
    // arguments of the macro.
    QCOMPARE(points(drawing.plot.plottable(0)),
             (QList<QPointF>{{1, 1}, {2, 4}, {3, 9}, {4, 16}, {5, 25}}));
    // The page's frame keeps its order.
    const Column *x = drawing.df->column(QStringLiteral("x"));
    // Rows 0, 1 and 4 still hold 3, 1 and 4, the order in which they were built.
    QCOMPARE((QList<QVariant>{x->value(0), x->value(1), x->value(4)}),
             (QList<QVariant>{qint64(3), qint64(1), qint64(4)}));
    // With a single layer the axes carry the column names; layers_stack_and_fade() shows that
    // several layers leave them empty.
    QCOMPARE(drawing.plot.xAxis->label(), QStringLiteral("x"));
    QCOMPARE(drawing.plot.yAxis->label(), QStringLiteral("y"));
    // The label typed "Squares" is drawn as typed.
    QVERIFY(drawing.plot.legend->visible());
    QCOMPARE(drawing.plot.plottable(0)->name(), QStringLiteral("Squares"));
}

// The width of a bar is the width of a bin times rwidth. By default that is 4 / 10 * 0.7 = 0.28;
// with four bins and rwidth=1 it is 4 / 4 * 1 = 1, so the bars touch.
void TstGraphDrawer::hist_bar_width_data()
{
    QTest::addColumn<ChartLayer>("record");
    QTest::addColumn<double>("width");
    QTest::addColumn<int>("bins");
    // Bins of (5 - 1) / 10 on the five x values.
    QTest::newRow("default 0.7") << layer({{"type", "hist"}, {"x", "x"}}) << 0.4 * 0.7 << 10;
    QTest::newRow("rwidth=1 and bins=4") << layer({{"type", "hist"}, {"x", "x"}, {"rwidth", "1"}, {"bins", "4"}})
                                         << 1.0 << 4;
}

void TstGraphDrawer::hist_bar_width()
{
    QFETCH(ChartLayer, record);
    QFETCH(double, width);
    QFETCH(int, bins);
    Drawing drawing;
    drawing.draw({record});
    auto *bars = qobject_cast<QCPBars *>(drawing.plot.plottable(0));
    QVERIFY(bars);
    // The width is a product of rounded doubles, so an exact comparison could fail on the last
    // digit.
    QVERIFY(qFuzzyCompare(bars->width(), width));
    // Empty bins count too: five values cannot fill ten bins, yet ten bars are expected.
    QCOMPARE(bars->data()->size(), bins);
    double total = 0;
    for (const QPointF &p : points(bars))
        total += p.y();
    // The heights add up to the number of rows. The largest value, 5, lies on the outer edge of
    // the last bin and would be the one missing if that edge were left out.
    QCOMPARE(total, 5.0);
    QCOMPARE(drawing.plot.xAxis->label(), QStringLiteral("x"));
    QCOMPARE(drawing.plot.yAxis->label(), QString());
}

// Checks the three things special to a box plot: it lies along the X axis whatever vert says, its
// five figures, and that it does not fade as a later layer.
void TstGraphDrawer::box_lies_on_its_side()
{
    Drawing drawing;
    // Second layer, so a drawer's opacity would show; vert=true is overruled.
    drawing.draw({layer({{"type", "plot"}, {"x", "x"}, {"y", "y"}}),
                  layer({{"type", "boxplot"}, {"x", "y"}, {"vert", "true"}})});
    auto *box = qobject_cast<QCPStatisticalBox *>(drawing.plot.plottable(1));
    QVERIFY(box);
    // The key axis is the one the box stands on. Being the Y axis, it makes the box lie flat with
    // its values along X.
    QCOMPARE(box->keyAxis(), drawing.plot.yAxis);
    QCOMPARE(box->valueAxis(), drawing.plot.xAxis);
    // With five values the quartiles fall on the second and the fourth value, so nothing has to be
    // interpolated.
    const QCPStatisticalBoxData &stats = *box->data()->constBegin();
    // y is 1, 4, 9, 16, 25: quartiles 4 and 16, whiskers over the whole range.
    QCOMPARE((QList<double>{stats.minimum, stats.lowerQuartile, stats.median, stats.upperQuartile, stats.maximum}),
             (QList<double>{1, 4, 9, 16, 25}));
    // A faded second layer would have 230 here, as the bars in layers_stack_and_fade() do.
    QCOMPARE(box->brush().color().alpha(), 255);
}

// The columns are swapped for the second layer, so both kinds end up with the same keys and
// lengths and differ only in the axis they stand on.
void TstGraphDrawer::bars_and_horizontal_bars()
{
    Drawing drawing;
    drawing.draw({layer({{"type", "bar"}, {"x", "x"}, {"y", "y"}}), layer({{"type", "barh"}, {"x", "y"}, {"y", "x"}})});
    auto *bar = qobject_cast<QCPBars *>(drawing.plot.plottable(0));
    auto *barh = qobject_cast<QCPBars *>(drawing.plot.plottable(1));
    QVERIFY(bar && barh);
    QCOMPARE(bar->keyAxis(), drawing.plot.xAxis);
    QCOMPARE(points(bar).first(), QPointF(1, 1));
    // Horizontal bars stand at the Y column's values; the X column gives their lengths.
    QCOMPARE(barh->keyAxis(), drawing.plot.yAxis);
    QCOMPARE(points(barh), (QList<QPointF>{{1, 1}, {2, 4}, {3, 9}, {4, 16}, {5, 25}}));
}

// A scatter layer with a size and a colour column is split into one graph per combination, because
// a graph has a single marker style.
void TstGraphDrawer::scatter_buckets_and_legends()
{
    Drawing drawing;
    drawing.draw({layer({{"type", "scatter"}, {"x", "x"}, {"y", "y"}, {"s", "size"}, {"c", "colour"}})});
    // One graph per size and colour: (1, red) (1, blue) (2, red) (2, blue).
    QCOMPARE(drawing.plot.plottableCount(), 4);
    QList<QList<QPointF>> drawn;
    QList<double> sizes;
    QList<QColor> colours;
    for (int i = 0; i < 4; ++i) {
        auto *graph = qobject_cast<QCPGraph *>(drawing.plot.plottable(i));
        // No line may join the markers, or each bucket would look like a line chart.
        QCOMPARE(graph->lineStyle(), QCPGraph::lsNone);
        drawn << points(graph);
        sizes << graph->scatterStyle().size();
        colours << graph->scatterStyle().brush().color();
    }
    // Sizes come first in ascending order, then colours in the order they first appear: red before
    // blue, since row 0 is red. The bucket (2, red) holds x = 5 and x = 4, which come out as 4, 5.
    QCOMPARE(drawn, (QList<QList<QPointF>>{{{3, 9}}, {{1, 1}}, {{4, 16}, {5, 25}}, {{2, 4}}}));
    // Graphs 0 and 1 share the smaller size value, 2 and 3 the larger one, which must also have
    // the larger marker.
    QVERIFY(sizes[0] == sizes[1] && sizes[2] == sizes[3] && sizes[0] < sizes[2]);
    // The colour goes by the bucket's colour value alone: graphs 0 and 2 are both "red team", 1
    // and 3 both "blue team".
    QVERIFY(colours[0] == colours[2] && colours[1] == colours[3] && colours[0] != colours[1]);

    const QList<QCPLegend *> legends = drawing.extra_legends();
    QCOMPARE(legends.size(), 2);
    // insetAlignment takes an index, so each legend is first looked up among the direct elements
    // of the layout. The two stand in opposite corners and do not cover each other.
    QCPLayoutInset *inset = drawing.plot.axisRect()->insetLayout();
    QCOMPARE(inset->insetAlignment(inset->elements(false).indexOf(legends[0])), Qt::AlignBottom | Qt::AlignRight);
    QCOMPARE(inset->insetAlignment(inset->elements(false).indexOf(legends[1])), Qt::AlignTop | Qt::AlignLeft);
    // A title line, then one entry per bucket.
    QCOMPARE(legends[0]->itemCount(), 3);
    QCOMPARE(legends[1]->itemCount(), 3);
    // No plot or histogram layer: no closing legend.
    QVERIFY(!drawing.plot.legend->visible());
}

// Three layers without options of their own show what the drawer adds by position: the stacking
// order, the opacity and the missing axis labels.
void TstGraphDrawer::layers_stack_and_fade()
{
    Drawing drawing;
    drawing.draw({layer({{"type", "plot"}, {"x", "x"}, {"y", "y"}}), layer({{"type", "hist"}, {"x", "x"}}),
                  layer({{"type", "bar"}, {"x", "x"}, {"y", "y"}})});
    QCOMPARE(drawing.plot.plottableCount(), 3);
    QList<double> zorders;
    QList<int> alphas;
    for (int i = 0; i < 3; ++i) {
        QCPAbstractPlottable *p = drawing.plot.plottable(i);
        // The value is read from the axes, which remember it for each plottable; the plottable
        // itself knows only its layer.
        zorders << drawing.axes.zorder_of(p);
        // A line has its colour in the pen, bars have theirs in the brush, so the opacity is read
        // from different places.
        alphas << (qobject_cast<QCPGraph *>(p) ? p->pen().color().alpha() : p->brush().color().alpha());
    }
    // The default grows by 5 per layer, which leaves room to place a layer between two others with
    // a zorder option.
    QCOMPARE(zorders, (QList<double>{0, 5, 10}));
    // The first layer is opaque. Later ones get an opacity of 0.9, and 0.9 * 255 + 0.5 cut to an
    // integer is 230.
    QCOMPARE(alphas, (QList<int>{255, int(0.9 * 255 + 0.5), int(0.9 * 255 + 0.5)}));
    // Later layers are drawn above earlier ones.
    QList<QCPLayer *> layers;
    for (int i = 0; i < 3; ++i)
        layers << drawing.plot.plottable(i)->layer();
    // QCustomPlot paints its layers by ascending index, so a higher index lies on top.
    QVERIFY(layers[0]->index() < layers[1]->index() && layers[1]->index() < layers[2]->index());
    // With several layers no single column could name an axis, so both labels stay empty.
    QCOMPARE(drawing.plot.xAxis->label(), QString());
    QCOMPARE(drawing.plot.yAxis->label(), QString());
}

// The closing legend is the plot's own one, as opposed to the legends a scatter layer adds. The
// three drawings cover both together, neither, and legends switched off.
void TstGraphDrawer::closing_legend_only_for_lines_and_histograms()
{
    Drawing with_plot;
    with_plot.draw({layer({{"type", "plot"}, {"x", "x"}, {"y", "y"}}),
                    layer({{"type", "scatter"}, {"x", "x"}, {"y", "y"}, {"s", "size"}, {"c", "colour"}})});
    // The scatter layer brings its two legends, for size and colour, and the line makes the
    // closing one appear as well.
    QCOMPARE(with_plot.extra_legends().size(), 2);
    QVERIFY(with_plot.plot.legend->visible());

    Drawing bars_only;
    bars_only.draw({layer({{"type", "bar"}, {"x", "x"}, {"y", "y"}})});
    QVERIFY(!bars_only.plot.legend->visible());
    QVERIFY(bars_only.extra_legends().isEmpty());

    // The same two kinds of layer as in the first drawing, in the other order; with legends off,
    // neither sort of legend may appear.
    Drawing no_legend;
    no_legend.draw({layer({{"type", "scatter"}, {"x", "x"}, {"y", "y"}, {"s", "size"}, {"c", "colour"}}),
                    layer({{"type", "plot"}, {"x", "x"}, {"y", "y"}})},
                   false);
    QVERIFY(no_legend.extra_legends().isEmpty());
    QVERIFY(!no_legend.plot.legend->visible());
}

// The last column is the number of plottables left after the error. It is 0 where the first layer
// fails, since a layer's options and columns are checked before anything of it is added.
void TstGraphDrawer::failures_data()
{
    QTest::addColumn<QList<ChartLayer>>("layers");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("drawn");
    const ChartLayer plot = layer({{"type", "plot"}, {"x", "x"}, {"y", "y"}});
    // The first layer stays, the unknown second one stops the drawing, and the valid bar layer
    // after it is never reached: one plottable.
    QTest::newRow("unknown kind mid-list")
        << QList<ChartLayer>{plot, layer({{"type", "pie"}, {"x", "x"}}), layer({{"type", "bar"}, {"x", "x"}, {"y", "y"}})}
        << "Unknown chart type pie" << 1;
    // Codes are compared with their case. The dialog shows "Plot", but a layer has to say "plot".
    QTest::newRow("the dialog's name is not a kind code")
        << QList<ChartLayer>{layer({{"type", "Plot"}, {"x", "x"}, {"y", "y"}})} << "Unknown chart type Plot" << 0;
    // Here "s" stands once for the size column, left empty, and once as a typed option. It is
    // refused even though the first one has no value; drawing_failure_is_reported() reaches the
    // same error through the page.
    QTest::newRow("scatter s repeated")
        << QList<ChartLayer>{layer({{"type", "scatter"}, {"x", "x"}, {"y", "y"}, {"s", ""}, {"c", ""}, {"s", "20"}})}
        << "Option \"s\" repeats" << 0;
    // The name is lowered before the check, and "data" is refused although the layer gives it only
    // once.
    QTest::newRow("data repeated") << QList<ChartLayer>{layer({{"type", "hist"}, {"x", "x"}, {"DATA", "x"}})}
                                   << "Option \"data\" repeats" << 0;
    QTest::newRow("unknown option") << QList<ChartLayer>{plot + ChartLayer{{"colour", "red"}}}
                                    << "Unknown option \"colour\" for a plot layer" << 0;
    // "bins" is a valid option, but for histograms; names are checked against the kind of the
    // layer.
    QTest::newRow("option of another kind") << QList<ChartLayer>{plot + ChartLayer{{"bins", "3"}}}
                                            << "Unknown option \"bins\"" << 0;
    QTest::newRow("value of the wrong kind") << QList<ChartLayer>{plot + ChartLayer{{"linewidth", "thick"}}}
                                             << "Option \"linewidth\" takes a number" << 0;
    QTest::newRow("unknown colour") << QList<ChartLayer>{plot + ChartLayer{{"color", "blurple"}}}
                                    << "Option \"color\" takes a colour" << 0;
    QTest::newRow("missing column") << QList<ChartLayer>{layer({{"type", "plot"}, {"x", "nope"}, {"y", "y"}})}
                                    << "no column nope" << 0;
}

void TstGraphDrawer::failures()
{
    QFETCH(QList<ChartLayer>, layers);
    QFETCH(QString, message);
    QFETCH(int, drawn);
    Drawing drawing;
    const QString error = drawing.fail(layers);
    // Each row gives only a part of the message. A drawing without an error returns an empty text,
    // which fails here too, and the full message is printed on failure.
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(drawing.plot.plottableCount(), drawn);
    // Nothing after the failing layer: no axis labels.
    QCOMPARE(drawing.plot.xAxis->label(), QString());
}

// ---------------------------------------------------------------------------------------------

namespace {

// Answers the chart dialog: each layer as (kind text, X, Y) through the dialog's own pickers
// and Add Layer, then the options and title, then OK.
struct ChartAnswer
{
    // Each entry lists kind, X, Y, size and colour in this order. A shorter list leaves the
    // remaining pickers as the dialog set them.
    QList<QStringList> layers;
    QString options;
    QString title;
    bool legend = true;
    bool accept = true;

    // Called by the seam in place of showing the dialog. It works on the dialog's own widgets, so
    // the dialog's checks and signals run as they would for a user.
    ModalSeam::Answer operator()(const ModalSeam::Request &request) const
    {
        auto *dialog = qobject_cast<GraphDialog *>(request.dialog);
        // Anything other than the chart dialog, a message box for instance, is simply cancelled.
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        for (const QStringList &picks : layers) {
            dialog->ui->graphTypeComboBox->setCurrentText(picks.value(0));
            dialog->ui->xAxisComboBox->setCurrentText(picks.value(1));
            if (picks.size() > 2)
                dialog->ui->yAxisComboBox->setCurrentText(picks.value(2));
            if (picks.size() > 3)
                dialog->ui->sizeComboBox->setCurrentText(picks.value(3));
            if (picks.size() > 4)
                dialog->ui->colorComboBox->setCurrentText(picks.value(4));
            dialog->ui->additionalFeaturesTextEdit->setPlainText(options);
            // A single layer is left in the pickers and the dialog takes it from there on OK. With
            // two or more, every one is added by the button, the last included;
            // accepted_layers_are_drawn() checks that two entries give exactly two layers.
            if (layers.size() > 1)
                dialog->ui->addLayerPushButton->click();
        }
        dialog->ui->titleLineEdit->setText(title);
        dialog->ui->displayLegendCheckBox->setChecked(legend);
        // A rejected dialog has been filled in all the same, so the cancel test shows that the
        // picks are dropped.
        return ModalSeam::Answer::result(accept ? QDialog::Accepted : QDialog::Rejected);
    }
};

// Makes a page on a fresh frame without opening it. Nothing is drawn until open() has run the
// chart dialog, so the answer must be queued in a ModalScript before that. The caller ends the
// page with delete_page().
std::unique_ptr<GraphTab> chart_page(int id)
{
    const DataFrame::Ptr df = five_rows();
    return Tab::create<GraphTab>(id, QStringLiteral("Sales graph"), df, QStringLiteral("Sales"), df->column_names(),
                                 df->dtype_names(), QStringList{});
}

bool in_main_window(const GraphTab &page)
{
    // Checks that the toolbar is a child of the main window, in its top area and in the same row
    // as the others. isHidden tells only whether the toolbar itself was hidden, so the result does
    // not hang on the window being on screen.
    return page.nav_toolbar && test_win().toolBarArea(page.nav_toolbar) == Qt::TopToolBarArea
           && test_win().findChildren<QToolBar *>().contains(page.nav_toolbar.data())
           && page.nav_toolbar->parentWidget() == &test_win() && test_win().toolBarBreak(page.nav_toolbar) == false
           && !page.nav_toolbar->isHidden();
}

QColor corner_colour(QWidget *widget)
{
    // A pixel close to the corner lies outside the axes and shows the background of the chart; two
    // pixels in, it is clear of the very edge.
    return widget->grab().toImage().pixelColor(2, 2);
}

} // namespace

// Tests the page with its dialog in the real test window. A ModalScript answers the modal requests
// in the order they come, so a test queues one answer for each dialog it expects.
class TstGraphTab : public QObject
{
    Q_OBJECT

private slots:
    void cancel_makes_no_page();
    void the_dialog_documents_the_options_drawn();
    void accepted_layers_are_drawn();
    void no_layer_after_the_picks_makes_no_page();
    void drawing_failure_is_reported();
    void toolbar_follows_focus();
    void dark_then_light();
};

// A cancelled dialog makes open() return false, with nothing drawn and the toolbar hidden,
// although the picks were made. Deleting the page a second time must be harmless.
void TstGraphTab::cancel_makes_no_page()
{
    ModalScript script;
    script.answer(ChartAnswer{.layers = {{"Histogram", "x"}}, .accept = false});
    auto page = chart_page(901);
    QCOMPARE(page->tab_widget->objectName(), QStringLiteral("tabwidget_901"));
    QVERIFY(!page->open());
    QCOMPARE(page->figure_canvas->plottableCount(), 0);
    QVERIFY(page->nav_toolbar->isHidden());
    page->delete_page();
    // The page's pointer to the toolbar becomes null by itself when the toolbar is destroyed, so
    // it can be tested after the deletion.
    QVERIFY(!page->nav_toolbar);
    page->delete_page();
    QCOMPARE(page->state(), TabState::DELETED);
}

// The chart dialog's documentation button shows the options the drawer takes: every option it
// names, with a value of its kind, is drawn without complaint, for the kind it is listed under.
void TstGraphTab::the_dialog_documents_the_options_drawn()
{
    QString shown;
    bool offered = false;
    ModalScript script;
    script.answer([&](const ModalSeam::Request &request) {
        if (auto *dialog = qobject_cast<GraphDialog *>(request.dialog)) {
            // The text is copied out here, because the dialog is to be used only while the request
            // is being answered.
            shown = dialog->features_documentation;
            dialog->_on_advanced_button();
            // The handler never shows the dialog, so isVisible would be false. isVisibleTo asks
            // whether the button would be seen if the dialog were shown.
            offered = dialog->ui->tipPushButton->isVisibleTo(dialog);
        }
        return ModalSeam::Answer::cancelled();
    });
    auto page = chart_page(909);
    QVERIFY(!page->open());
    page->delete_page();
    QVERIFY(offered);
    // A message box shows 500 characters at most.
    QVERIFY2(shown.size() <= 500, qPrintable(QString::number(shown.size())));
    // The documentation uses the names shown in the dialog, the drawer its own codes. A kind under
    // a name not listed here fails the test below.
    const QHash<QString, QString> codes{{"Plot", "plot"}, {"Histogram", "hist"}, {"Boxplot", "boxplot"},
                                        {"Bar", "bar"}, {"Horizontal Bar", "barh"}, {"Scatter Plot", "scatter"}};
    // Values for the options that do not take a plain number like 2. A new documented option of
    // text, colour or boolean kind needs an entry here, or it is tried with "2" and refused.
    const QHash<QString, QString> samples{{"color", "red"}, {"edgecolor", "#00ff00"}, {"linestyle", "--"},
                                          {"marker", "o"}, {"visible", "true"}, {"vert", "false"},
                                          {"label", "Revenue"}, {"alpha", "0.5"}};
    QStringList every_kind;
    int kinds = 0;
    for (const QString &line : shown.split(QLatin1Char('\n'))) {
        // A line counts only if it has the form "name: option, option". Others, such as an
        // introduction, are passed over.
        const qsizetype colon = line.indexOf(QStringLiteral(": "));
        if (colon < 0)
            continue;
        const QString label = line.left(colon);
        // Hints in parentheses hold commas of their own.
        const QStringList names = line.mid(colon + 2)
                                      .remove(QRegularExpression(QStringLiteral("\\s*\\([^)]*\\)")))
                                      .split(QStringLiteral(", "), Qt::SkipEmptyParts);
        // These options are added to each kind that follows, so this line has to stand above the
        // lines of the single kinds in the documentation.
        if (label == QLatin1String("Every kind")) {
            every_kind = names;
            continue;
        }
        QVERIFY2(codes.contains(label), qPrintable(line));
        ++kinds;
        for (const QString &name : names + every_kind) {
            // The option is the third pair, hence the start of 2 below. No Y column is needed,
            // because style_of checks options and reads no data.
            const ChartLayer layer{{"type", codes[label]}, {"x", "x"}, {name, samples.value(name, "2")}};
            try {
                GraphDrawer::style_of(codes[label], GraphDrawer::_create_graph_dict(layer, 2));
            } catch (const ZLVError &e) {
                QFAIL(qPrintable(label + QLatin1Char(' ') + name + QStringLiteral(": ") + e.message()));
            }
        }
        // An option the drawer does not know is refused: the check above can fail.
        QVERIFY_THROWS_EXCEPTION(ZLVError, GraphDrawer::style_of(codes[label], {{QStringLiteral("shadow"), 1}}));
    }
    // Without this count the test would pass on a text in which no line has the expected form.
    QCOMPARE(kinds, 6);
    // Makes sure that the common line was found and split properly, since its options are
    // otherwise missed without notice.
    QVERIFY(every_kind.contains(QStringLiteral("color")));
}

// The whole way of a successful page: the dialog's picks become layers, title and plottables, the
// toolbar joins the main window, and deletion takes both away again.
void TstGraphTab::accepted_layers_are_drawn()
{
    ModalScript script;
    script.answer(ChartAnswer{.layers = {{"Histogram", "x"}, {"Scatter Plot", "x", "y", "size", "colour"}},
                              .title = QStringLiteral("Revenue by x")});
    auto page = chart_page(902);
    QVERIFY(page->open());
    QCOMPARE(page->state(), TabState::READY);
    QCOMPARE(page->layer_struct.size(), 2);
    QCOMPARE(page->graph_title, QStringLiteral("Revenue by x"));
    QCOMPARE(page->ax->title(), QStringLiteral("Revenue by x"));
    // One histogram and four scatter buckets.
    QCOMPARE(page->figure_canvas->plottableCount(), 5);
    QVERIFY(in_main_window(*page));
    page->delete_page();
    QVERIFY(!test_win().findChildren<QToolBar *>().contains(page->nav_toolbar.data()) || !page->nav_toolbar);
    // The page object is still held here; deleting the page has emptied its canvas.
    QCOMPARE(page->figure_canvas->plottableCount(), 0);
}

void TstGraphTab::no_layer_after_the_picks_makes_no_page()
{
    // Picks without an X column: the dialog tells the user and the page is not kept.
    ModalScript script;
    // "Select column" is the entry of the picker that stands for no choice, so OK finds no X
    // column.
    script.answer(ChartAnswer{.layers = {{"Histogram", "Select column"}}});
    auto page = chart_page(903);
    QVERIFY(!page->open());
    // The first request is the chart dialog, the second the message that names the missing column.
    QCOMPARE(script.count(), 2);
    QVERIFY2(script.last().text.contains(QStringLiteral("X Axis")), qPrintable(script.last().text));
    QCOMPARE(page->figure_canvas->plottableCount(), 0);
    QVERIFY(page->nav_toolbar->isHidden());
    page->delete_page();
}

void TstGraphTab::drawing_failure_is_reported()
{
    ModalScript script;
    // The dialog accepts "s=20" as typed; only the drawer finds that the scatter layer already has
    // an "s". The error therefore comes after OK, while the chart is being made.
    script.answer(ChartAnswer{.layers = {{"Scatter Plot", "x", "y"}}, .options = QStringLiteral("s=20")});
    auto page = chart_page(904);
    QVERIFY(!page->open());
    QCOMPARE(script.count(), 2);
    QVERIFY2(script.last().text.contains(QStringLiteral("Could not create graph")), qPrintable(script.last().text));
    // The message box keeps its text general and carries the drawer's own message in the details.
    QVERIFY2(script.last().details.contains(QStringLiteral("\"s\"")), qPrintable(script.last().details));
    // The page never got as far as READY, the state that a drawn chart reaches.
    QCOMPARE(page->state(), TabState::PROCESSING);
    QVERIFY(page->nav_toolbar->isHidden());
    page->delete_page();
}

void TstGraphTab::toolbar_follows_focus()
{
    ModalScript script;
    // The answers are used up in this order: the line chart for the first page opened, the bar
    // chart for the second.
    script.answer(ChartAnswer{.layers = {{"Plot", "x", "y"}}}).answer(ChartAnswer{.layers = {{"Bar", "x", "y"}}});
    auto first = chart_page(905);
    auto second = chart_page(906);
    QVERIFY(first->open());
    QVERIFY(second->open());
    // As the page manager does on each change of the current page.
    first->lost_focus();
    second->gained_focus();
    QVERIFY(!first->nav_toolbar->isVisible());
    QVERIFY(second->nav_toolbar->isVisible());
    second->lost_focus();
    first->gained_focus();
    QVERIFY(first->nav_toolbar->isVisible());
    QVERIFY(!second->nav_toolbar->isVisible());
    // Home shows the whole chart again after a zoom; Save writes a PNG through a temporary file.
    first->figure_canvas->xAxis->setRange(2, 3);
    first->nav_toolbar->home_action->trigger();
    // The x values run from 1 to 5, and the bounds must lie beyond both ends, so Home also leaves
    // a margin.
    QVERIFY(first->figure_canvas->xAxis->range().lower < 1 && first->figure_canvas->xAxis->range().upper > 5);
    QTemporaryDir dir;
    ModalScript save;
    // The chosen name has no suffix; the page adds ".png" itself, as the next check shows.
    save.answer(ModalSeam::Answer::ok(dir.filePath(QStringLiteral("chart"))));
    first->nav_toolbar->save_action->trigger();
    QVERIFY(QImage(dir.filePath(QStringLiteral("chart.png"))).width() > 0);
    // The chart must be the only file: a temporary one left behind would show up here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("chart.png")});
    QVERIFY2(save.last().text.contains(QStringLiteral("Chart saved to")), qPrintable(save.last().text));
    first->delete_page();
    second->delete_page();
}

void TstGraphTab::dark_then_light()
{
    ModalScript script;
    const ChartAnswer answer{.layers = {{"Histogram", "y"}, {"Scatter Plot", "x", "y", "size", "colour"}},
                             .title = QStringLiteral("Squares")};
    script.answer(answer).answer(answer);
    // The flag is switched between the making of the two pages and is already off again when both
    // are opened. The dark chart therefore proves that a page keeps the theme it was made with.
    appstatus_glbl().is_dark_mode = true;
    auto dark = chart_page(907);
    appstatus_glbl().is_dark_mode = false;
    auto light = chart_page(908);
    QVERIFY(dark->open());
    QVERIFY(light->open());
    for (GraphTab *page : {dark.get(), light.get()}) {
        // Pages are not in the window by themselves. Each has to be added and made current to
        // become visible and get its real size before it is grabbed.
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        test_win().tab_holder->setCurrentWidget(page->tab_widget);
        QTRY_VERIFY(page->figure_canvas->isVisible());
    }
    // Lightness runs from 0 to 255. The wide gap between the two limits allows for other shades of
    // either theme.
    QVERIFY(corner_colour(dark->figure_canvas).lightness() < 60);
    QVERIFY(corner_colour(light->figure_canvas).lightness() > 200);
    // ZLV_SCREENS_DIR: where to keep the two charts for a look.
    if (const QString folder = qEnvironmentVariable("ZLV_SCREENS_DIR"); !folder.isEmpty()) {
        dark->figure_canvas->grab().save(QDir(folder).filePath(QStringLiteral("chart_dark.png")));
        light->figure_canvas->grab().save(QDir(folder).filePath(QStringLiteral("chart_light.png")));
    }
    dark->delete_page();
    light->delete_page();
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Both classes run in the same application and window, one after the other. Each test object
    // is made inside its function, so it exists only once the window is up and is gone before the
    // next one starts.
    return run_in_test_window(argc, argv,
                              {[](int c, char **v) {
                                   TstGraphDrawer test;
                                   return QTest::qExec(&test, c, v);
                               },
                               [](int c, char **v) {
                                   TstGraphTab test;
                                   return QTest::qExec(&test, c, v);
                               }},
                              QSize(1000, 760));
}

#include "tst_chartpage.moc"
