/*
 * Draws pandas-style chart layers (lines, histograms, box plots, bars, scatters) on a QCustomPlot
 * and gives it a toolbar to pan, zoom and save. A column first becomes a ChartSeries of doubles,
 * with NaN for missing values. A ChartAxes layer method then filters that, builds a plottable,
 * sets its axis ticker and hands it to _place, which assigns the drawing layer and legend entry.
 * The layer methods share the plot, a colour counter and a map from zorder to plot layer, and
 * clear() must empty those maps together with the plot. Layers neither rescale nor repaint, so
 * callers run rescale() and then replot the plot.
 */
#include "chartaxes.h"
#include "chartplottables.h"

#include "foundation/alertbox.h"
#include "foundation/modalseam.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <qcustomplot.h>

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QPdfWriter>
#include "zelvorantcore/base/os_helper.h"

#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Stands for a missing value throughout; the plotting code drops it with std::isfinite, so it must
// never be compared with ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The colours successive layers take: the usual ten for a light chart, softer ones on black.
const char *const LIGHT_CYCLE[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
const char *const DARK_CYCLE[] = {"#8dd3c7", "#feffb3", "#bfbbd9", "#fa8174", "#81b1d2",
                                  "#fdb462", "#b3de69", "#bc82bd", "#ccebc4", "#ffed6f"};
// Numeric colour buckets, low to high.
const char *const GRADIENT[] = {"#440154", "#3b528b", "#21918c", "#5ec962", "#fde725"};

// Must not exceed the length of the colour cycles, because scatter() indexes them by category
// without wrapping.
constexpr int MAX_COLOR_CATEGORIES = 10;
constexpr int MAX_DISTINCT_SIZES = 5;
constexpr int SIZE_BUCKETS = 4;
// Has to match the number of GRADIENT entries, since the bucket number indexes that array
// directly.
constexpr int NUMERIC_COLOR_BUCKETS = 5;
constexpr double MIN_MARKER_PX = 5;
constexpr double MAX_MARKER_PX = 18;
// Smoothing costs more than it shows once a layer has this many points.
constexpr size_t LARGE_LAYER = 100000;

// Four significant digits keep legend text short: 0.25 stays "0.25", while 1234567 becomes
// "1.235e+06".
QString number_label(double value)
{
    return QString::number(value, 'g', 4);
}

// An unknown marker gives nullopt, which differs from ssNone, a known request for no marker. The
// lookup is case-sensitive, and is_marker() and the drawing code share this one table, so a marker
// accepted there can be drawn.
std::optional<QCPScatterStyle::ScatterShape> marker_shape(const QString &marker)
{
    static const QHash<QString, QCPScatterStyle::ScatterShape> shapes{
        {QStringLiteral("o"), QCPScatterStyle::ssDisc},          {QStringLiteral("."), QCPScatterStyle::ssDisc},
        {QStringLiteral(","), QCPScatterStyle::ssDot},           {QStringLiteral("s"), QCPScatterStyle::ssSquare},
        {QStringLiteral("^"), QCPScatterStyle::ssTriangle},      {QStringLiteral("v"), QCPScatterStyle::ssTriangleInverted},
        {QStringLiteral("+"), QCPScatterStyle::ssPlus},          {QStringLiteral("x"), QCPScatterStyle::ssCross},
        {QStringLiteral("d"), QCPScatterStyle::ssDiamond},       {QStringLiteral("D"), QCPScatterStyle::ssDiamond},
        {QStringLiteral("*"), QCPScatterStyle::ssStar},          {QStringLiteral("none"), QCPScatterStyle::ssNone},
        {QStringLiteral("None"), QCPScatterStyle::ssNone},       {QStringLiteral(""), QCPScatterStyle::ssNone},
        {QStringLiteral("circle"), QCPScatterStyle::ssDisc},     {QStringLiteral("square"), QCPScatterStyle::ssSquare},
        {QStringLiteral("diamond"), QCPScatterStyle::ssDiamond}, {QStringLiteral("triangle"), QCPScatterStyle::ssTriangle},
    };
    const auto it = shapes.constFind(marker);
    if (it == shapes.constEnd())
        return std::nullopt;
    return *it;
}

// Qt::NoPen stands for "no line".
std::optional<Qt::PenStyle> line_style(const QString &style)
{
    static const QHash<QString, Qt::PenStyle> styles{
        {QStringLiteral("-"), Qt::SolidLine},      {QStringLiteral("solid"), Qt::SolidLine},
        {QStringLiteral("--"), Qt::DashLine},      {QStringLiteral("dashed"), Qt::DashLine},
        {QStringLiteral("-."), Qt::DashDotLine},   {QStringLiteral("dashdot"), Qt::DashDotLine},
        {QStringLiteral(":"), Qt::DotLine},        {QStringLiteral("dotted"), Qt::DotLine},
        {QStringLiteral("none"), Qt::NoPen},       {QStringLiteral("None"), Qt::NoPen},
        {QStringLiteral(""), Qt::NoPen},           {QStringLiteral(" "), Qt::NoPen},
    };
    const auto it = styles.constFind(style);
    if (it == styles.constEnd())
        return std::nullopt;
    return *it;
}

Qt::Alignment legend_alignment(const QString &loc)
{
    // Words are looked for separately, vertical first. "lower left" gives bottom and left, "center
    // left" gives middle and left, "upper center" gives top and centre. Words that match nothing,
    // such as "best", leave the top right default.
    const QString where = loc.toLower();
    Qt::Alignment vertical = Qt::AlignTop;
    Qt::Alignment horizontal = Qt::AlignRight;
    // Only a leading "center" means the vertical middle; a trailing one, as in "upper center", is
    // about the horizontal place and is handled below.
    if (where.contains(QLatin1String("lower")))
        vertical = Qt::AlignBottom;
    else if (where.startsWith(QLatin1String("center")))
        vertical = Qt::AlignVCenter;
    if (where.contains(QLatin1String("left")))
        horizontal = Qt::AlignLeft;
    else if (where == QLatin1String("center") || where.endsWith(QLatin1String("center")))
        horizontal = Qt::AlignHCenter;
    return vertical | horizontal;
}

// A legend line: a marker of the entry's size and colour (none for the title line), then text.
class ChartLegendItem : public QCPAbstractLegendItem
{
public:
    ChartLegendItem(QCPLegend *parent, const ChartLegendEntry &entry, bool is_title)
        : QCPAbstractLegendItem(parent), _entry(entry), _is_title(is_title)
    {
        // The title line differs from the others just by its bold font and by having no marker;
        // both draw() and the size hint test the same flag, so they must stay in step.
        if (_is_title) {
            QFont bold = parent->font();
            bold.setBold(true);
            setFont(bold);
        }
    }

protected:
    // The marker is centred in a box and the text starts after it. The offsets here have to agree
    // with minimumOuterSizeHint(), or labels would be cut off.
    void draw(QCPPainter *painter) override
    {
        const QRect rect = mRect;
        int text_left = rect.left();
        if (!_is_title) {
            const double box = _marker_box();
            // A slightly darker outline keeps pale markers visible against the legend background.
            painter->setPen(QPen(_entry.color.darker(130)));
            painter->setBrush(_entry.color);
            const QPointF centre(rect.left() + box / 2, rect.center().y() + 0.5);
            painter->drawEllipse(centre, _entry.size / 2, _entry.size / 2);
            text_left += int(box) + mParentLegend->iconTextPadding();
        }
        painter->setFont(mFont);
        painter->setPen(QPen(mTextColor));
        // QRect::right() is left + width - 1, so the + 1 restores the full width that was measured
        // for the text.
        painter->drawText(QRect(text_left, rect.top(), rect.right() - text_left + 1, rect.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, _entry.label);
    }

    // The layout sizes the legend from this hint. It is an outer size, so the margins are added on
    // top of text and marker.
    QSize minimumOuterSizeHint() const override
    {
        const QFontMetrics metrics(mFont);
        const QSize text = metrics.size(Qt::TextSingleLine, _entry.label);
        int width = text.width();
        int height = text.height();
        if (!_is_title) {
            // Rounded up here but truncated in draw(), so the text never gets less room than it
            // needs: a 13.67 pixel marker reserves 14 and uses 13.
            const int box = int(std::ceil(_marker_box()));
            width += box + mParentLegend->iconTextPadding();
            height = std::max(height, box);
        }
        return {width + mMargins.left() + mMargins.right(), height + mMargins.top() + mMargins.bottom()};
    }

private:
    // At least the legend's icon height, so small markers share one text column. With 12 pixel
    // icons a 5 pixel marker takes 12, and an 18 pixel one takes 18 and pushes its own label
    // right.
    double _marker_box() const { return std::max(_entry.size, double(mParentLegend->iconSize().height())); }

    ChartLegendEntry _entry;
    bool _is_title;
};

struct Pair
{
    double key;
    double value;
};

// Pairs the two series row by row up to the shorter length. A row goes when either side is missing
// or infinite, so key and value never slip out of step.
std::vector<Pair> finite_pairs(const ChartSeries &keys, const ChartSeries &values)
{
    std::vector<Pair> pairs;
    const size_t n = std::min(keys.values.size(), values.values.size());
    pairs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const double k = keys.values[i];
        const double v = values.values[i];
        if (std::isfinite(k) && std::isfinite(v))
            pairs.push_back({k, v});
    }
    return pairs;
}

// For uses where the row number no longer matters, such as counting or ranking; the result can be
// empty.
std::vector<double> finite_values(const ChartSeries &series)
{
    std::vector<double> out;
    out.reserve(series.values.size());
    for (double v : series.values) {
        if (std::isfinite(v))
            out.push_back(v);
    }
    return out;
}

// Linear interpolation between the closest ranks of sorted values.
double quantile(const std::vector<double> &sorted, double p)
{
    // The input must be sorted and not empty, as size() - 1 would wrap around at zero. For {1, 2,
    // 3, 4} and p = 0.25 the position is 0.75, which gives 1 + 0.75 * (2 - 1) = 1.75.
    const double pos = p * double(sorted.size() - 1);
    const size_t lower = size_t(std::floor(pos));
    const size_t upper = std::min(lower + 1, sorted.size() - 1);
    return sorted[lower] + (sorted[upper] - sorted[lower]) * (pos - double(lower));
}

// Numeric buckets: each distinct value when there are few, otherwise equal-width ranges.
struct Buckets
{
    // Sorted ascending. Whether this is empty also tells the two modes apart: filled means one
    // bucket per value, empty means the ranges given by low and width.
    std::vector<double> distinct;
    double low = 0;
    double width = 1;
    // Stays 0 when there was no finite value; index() and label() must not be called then.
    int count = 0;

    // Collects distinct values until there is one too many, then falls back to equal ranges over
    // the whole data.
    static Buckets of(const std::vector<double> &values, int max_distinct, int ranges)
    {
        Buckets buckets;
        std::vector<double> seen;
        // Stopping at the first value over the limit keeps the linear search short however long
        // the column is.
        for (double v : values) {
            if (!std::isfinite(v) || std::find(seen.begin(), seen.end(), v) != seen.end())
                continue;
            seen.push_back(v);
            if (int(seen.size()) > max_distinct)
                break;
        }
        if (int(seen.size()) <= max_distinct) {
            std::sort(seen.begin(), seen.end());
            buckets.distinct = seen;
            buckets.count = int(seen.size());
            return buckets;
        }
        // Reached only after finding more than max_distinct different finite values, so high ends
        // up above low and the width has a real span to divide.
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (double v : values) {
            if (std::isfinite(v)) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
        buckets.low = low;
        buckets.width = (high - low) / ranges;
        buckets.count = ranges;
        return buckets;
    }

    // Expects a finite value from the data the buckets were made of. In distinct mode another
    // value would give the position of its next larger neighbour, or one past the end.
    int index(double v) const
    {
        if (!distinct.empty())
            return int(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin());
        // The maximum falls just past the last range and is clamped back. With values 0 to 100 in
        // four ranges the width is 25: 25 gives bucket 1, and 100 gives 4, clamped to 3.
        return std::clamp(int((v - low) / width), 0, count - 1);
    }

    QString label(int i) const
    {
        if (!distinct.empty())
            return number_label(distinct[size_t(i)]);
        // Both bounds are shown, so with low 0 and width 25 bucket 1 reads "25 – 50".
        return number_label(low + width * i) + QStringLiteral(" – ") + number_label(low + width * (i + 1));
    }
};

} // namespace

// Converts a column of any type to doubles, one per row, so that row i of different series still
// belongs together. Missing values are kept as NaN for that reason and are dropped later, when
// layers are built.
ChartSeries ChartSeries::from_column(const Column &column)
{
    ChartSeries series;
    series.name = column.name();
    const qsizetype n = column.size();
    const DType type = column.dtype();
    // Filled by copying, not zeroed first: on a large column the zeroing costs as much again.
    if (type != DType::Float64)
        series.values.resize(size_t(n));
    if (type == DType::Float64) {
        // A missing float is NaN already.
        const double *data = column.values<double>();
        series.values.assign(data, data + n);
    } else if (type == DType::Int64 && !column.has_nulls()) {
        // Without nulls the raw integers can be converted in one plain loop instead of asking the
        // column for each value. Integers beyond 2^53 lose their last digits in a double.
        const qint64 *data = column.values<qint64>();
        for (qsizetype i = 0; i < n; ++i)
            series.values[size_t(i)] = double(data[i]);
    } else if (dtype_is_numeric(type) || type == DType::Bool || type == DType::DateTime) {
        // Date-times in seconds, as the date-time ticker reads them.
        const double scale = type == DType::DateTime ? 1e-6 : 1.0;
        // The scale turns a stored 1500000 into 1.5 seconds, and the flag makes _apply_axis_kind()
        // choose the date-time ticker.
        series.is_datetime = type == DType::DateTime;
        for (qsizetype i = 0; i < n; ++i) {
            const std::optional<double> v = column.number(i);
            series.values[size_t(i)] = v ? *v * scale : NaN;
        }
    } else {
        // Text is numbered in order of first appearance: "a", "b", "a" gives values 0, 1, 0 and
        // categories a, b. The hash finds a known text without searching the list.
        QHash<QString, int> positions;
        for (qsizetype i = 0; i < n; ++i) {
            if (column.is_null(i)) {
                series.values[size_t(i)] = NaN;
                continue;
            }
            const QString text = column.text(i);
            auto it = positions.constFind(text);
            if (it == positions.constEnd()) {
                it = positions.insert(text, int(series.categories.size()));
                series.categories << text;
            }
            series.values[size_t(i)] = *it;
        }
    }
    return series;
}

QList<ChartLegendEntry> ChartScatterResult::size_legend_elements(double alpha) const
{
    // Works on a copy, so the stored entries keep their own opacity and each call can ask for a
    // different one.
    QList<ChartLegendEntry> entries = size_entries;
    for (ChartLegendEntry &entry : entries)
        entry.color.setAlphaF(float(alpha));
    return entries;
}

QList<ChartLegendEntry> ChartScatterResult::color_legend_elements() const
{
    return color_entries;
}

// Sets up the look and defaults of the plot once; later layers take over just the ink and
// background that fit the dark flag.
ChartAxes::ChartAxes(QCustomPlot *plot, bool dark) : _plot(plot), _dark(dark)
{
    // Legend entries are added by hand, as one scatter can make many graphs and should show up at
    // most once.
    _plot->setAutoAddPlottableToLegend(false);
    _plot->setNoAntialiasingOnDrag(true);
    // Long lines are drawn as one polyline, not segment by segment.
    _plot->setPlottingHint(QCP::phFastPolylines, true);
    _plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    const QColor background = dark ? QColor(0x11, 0x11, 0x11) : QColor(Qt::white);
    const QColor ink = dark ? QColor(0xee, 0xee, 0xee) : QColor(0x22, 0x22, 0x22);
    const QColor grid = dark ? QColor(0x44, 0x44, 0x44) : QColor(0xdd, 0xdd, 0xdd);
    _plot->setBackground(background);
    _plot->axisRect()->setBackground(background);
    for (QCPAxis *axis : {_plot->xAxis, _plot->yAxis}) {
        axis->setBasePen(QPen(ink));
        axis->setTickPen(QPen(ink));
        axis->setSubTickPen(QPen(ink));
        axis->setTickLabelColor(ink);
        axis->setLabelColor(ink);
        axis->grid()->setPen(QPen(grid, 1, Qt::DotLine));
        // The line at zero would otherwise stand out from the dotted grid.
        axis->grid()->setZeroLinePen(Qt::NoPen);
    }
    for (QCPLegend *legend : {_plot->legend}) {
        // Slightly see-through, so data under the legend can still be made out. Extra legends copy
        // this brush later.
        legend->setBrush(_with_alpha(background, 0.8));
        legend->setBorderPen(QPen(grid));
        legend->setTextColor(ink);
    }
}

// Lets callers check a marker before drawing; the drawing methods themselves replace an unknown
// one without an error.
bool ChartAxes::is_marker(const QString &marker)
{
    return marker_shape(marker).has_value();
}

bool ChartAxes::is_linestyle(const QString &style)
{
    return line_style(style).has_value();
}

// Tries single letters, then "C0" to "C9", then the names and hex forms Qt knows, and returns
// nullopt when none fits. The text is trimmed and lowercased first, so "C3" and " c3" both give
// the fourth colour, #d62728.
std::optional<QColor> ChartAxes::parse_color(const QString &text)
{
    static const QHash<QString, QString> letters{
        {QStringLiteral("b"), QStringLiteral("#1f77b4")}, {QStringLiteral("g"), QStringLiteral("#2ca02c")},
        {QStringLiteral("r"), QStringLiteral("#d62728")}, {QStringLiteral("c"), QStringLiteral("#17becf")},
        {QStringLiteral("m"), QStringLiteral("#e377c2")}, {QStringLiteral("y"), QStringLiteral("#bcbd22")},
        {QStringLiteral("k"), QStringLiteral("#000000")}, {QStringLiteral("w"), QStringLiteral("#ffffff")},
    };
    const QString name = text.trimmed().toLower();
    if (letters.contains(name))
        return QColor(letters.value(name));
    // The cycle letter with a digit refers to the light cycle on dark charts too; the single digit
    // keeps the index within its ten entries.
    if (name.size() == 2 && name.at(0) == QLatin1Char('c') && name.at(1).isDigit())
        return QColor(QLatin1String(LIGHT_CYCLE[name.at(1).digitValue()]));
    const QColor color = QColor::fromString(name);
    if (!color.isValid())
        return std::nullopt;
    return color;
}

// Hands out the cycle in order and starts again after ten. Callers pass it to value_or(), which
// evaluates its argument either way, so a layer with a colour of its own also moves the counter
// on.
QColor ChartAxes::_next_color()
{
    const char *const *cycle = _dark ? DARK_CYCLE : LIGHT_CYCLE;
    return QColor(QLatin1String(cycle[_color_index++ % 10]));
}

// Multiplies rather than replaces the opacity: a colour that is already half transparent drawn
// with alpha 0.5 ends at 0.25. Alpha outside 0 to 1 is clamped.
QColor ChartAxes::_with_alpha(QColor color, double alpha) const
{
    color.setAlphaF(float(color.alphaF() * std::clamp(alpha, 0.0, 1.0)));
    return color;
}

// Keeps one plot layer per zorder, stacked in rising order whatever order they are asked for, and
// reuses it for equal values. The map is sorted, so its neighbours tell where a new layer belongs.
QCPLayer *ChartAxes::_layer_for(double zorder)
{
    const auto found = _zorder_layers.find(zorder);
    if (found != _zorder_layers.end())
        return found->second;
    const QString name = QStringLiteral("zorder %1").arg(zorder);
    // With layers for 1 and 3 present, a request for 2 finds 3 here and goes just below it, hence
    // above 1. If nothing is higher, the new layer goes above the current top one, or above "main"
    // when it is the first.
    const auto above = _zorder_layers.upper_bound(zorder);
    if (above != _zorder_layers.end())
        _plot->addLayer(name, above->second, QCustomPlot::limBelow);
    else if (!_zorder_layers.empty())
        _plot->addLayer(name, _zorder_layers.rbegin()->second, QCustomPlot::limAbove);
    else
        _plot->addLayer(name, _plot->layer(QStringLiteral("main")), QCustomPlot::limAbove);
    QCPLayer *layer = _plot->layer(name);
    _zorder_layers[zorder] = layer;
    return layer;
}

// The shared last step of each layer method. The plottable must already hold its data and default
// name, because the size test reads the point count and a label replaces the name.
void ChartAxes::_place(QCPAbstractPlottable *plottable, const ChartStyle &style)
{
    if (auto *graph = qobject_cast<QCPGraph *>(plottable); graph && size_t(graph->dataCount()) > LARGE_LAYER) {
        graph->setAntialiased(false);
        graph->setAntialiasedScatters(false);
    }
    if (auto *bars = qobject_cast<QCPBars *>(plottable); bars && size_t(bars->dataCount()) > LARGE_LAYER) {
        bars->setAntialiased(false);
        bars->setAntialiasedFill(false);
    }
    plottable->setLayer(_layer_for(style.zorder));
    // Remembered separately so that zorder_of() can answer for a plottable without searching the
    // layers.
    _zorders[plottable] = style.zorder;
    plottable->setVisible(style.visible);
    // A label both renames the plottable and puts it in the closing legend; without one the column
    // name stays and no entry is added here.
    if (style.label) {
        plottable->setName(*style.label);
        plottable->addToLegend();
    }
}

double ChartAxes::zorder_of(const QCPAbstractPlottable *plottable) const
{
    const auto it = _zorders.find(plottable);
    // A plottable that was not placed here counts as zorder 0.
    return it == _zorders.end() ? 0 : it->second;
}

// Picks the ticker that suits the series. Plain numbers change nothing, so an axis keeps the
// categories or dates an earlier layer gave it.
void ChartAxes::_apply_axis_kind(bool key_on_x, const ChartSeries &series)
{
    QCPAxis *axis = key_on_x ? _plot->xAxis : _plot->yAxis;
    if (series.is_categorical()) {
        auto ticker = QSharedPointer<QCPAxisTickerText>::create();
        // Tick i carries category i, the same number from_column() stored as the value, which is
        // what lines the labels up with the data.
        for (int i = 0; i < series.categories.size(); ++i)
            ticker->addTick(i, series.categories.at(i));
        axis->setTicker(ticker);
    } else if (series.is_datetime) {
        auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
        ticker->setDateTimeFormat(QStringLiteral("yyyy-MM-dd\nHH:mm"));
        // Shows the stored instant as it is, without shifting it to the time zone of the machine.
        ticker->setDateTimeSpec(Qt::UTC);
        axis->setTicker(ticker);
    }
}

QCPAbstractPlottable *ChartAxes::line(const ChartSeries &x, const ChartSeries &y, const ChartStyle &style)
{
    QCPGraph *graph = _plot->addGraph(_plot->xAxis, _plot->yAxis);
    QVector<QCPGraphData> data;
    const size_t n = std::min(x.values.size(), y.values.size());
    data.reserve(qsizetype(n));
    for (size_t i = 0; i < n; ++i) {
        // A skipped row leaves no gap: the line joins the points before and after it.
        if (std::isfinite(x.values[i]) && std::isfinite(y.values[i]))
            data.append(QCPGraphData(x.values[i], y.values[i]));
    }
    // Stable, so that rows of equal x are joined in their order; sorted here, in the one copy
    // the graph keeps.
    if (!std::is_sorted(data.cbegin(), data.cend(), qcpLessThanSortKey<QCPGraphData>))
        std::stable_sort(data.begin(), data.end(), qcpLessThanSortKey<QCPGraphData>);
    // The flag promises sorted data, which the check above has ensured; the graph searches its
    // keys by bisection and relies on it.
    graph->data()->set(data, true);
    const QColor color = _with_alpha(style.color.value_or(_next_color()), style.alpha);
    QPen pen(color, style.linewidth.value_or(1.5));
    // A wider pen is stroked as an outline, ten times slower on a raster; one pixel looks the same
    // where a large layer's points crowd into a band.
    if (!style.linewidth && size_t(data.size()) > LARGE_LAYER)
        pen.setWidth(0);
    // An unknown line style falls back to solid, while a known "no line" arrives as Qt::NoPen.
    const Qt::PenStyle pen_style = line_style(style.linestyle.value_or(QStringLiteral("-"))).value_or(Qt::SolidLine);
    // Turning the line off on the graph keeps its pen, so markers still draw in the layer's
    // colour.
    if (pen_style == Qt::NoPen) {
        graph->setLineStyle(QCPGraph::lsNone);
    } else {
        pen.setStyle(pen_style);
    }
    graph->setPen(pen);
    if (style.marker) {
        // An unknown marker draws nothing here, unlike in scatter(), where it becomes a disc.
        const auto shape = marker_shape(*style.marker).value_or(QCPScatterStyle::ssNone);
        graph->setScatterStyle(QCPScatterStyle(shape, color, color, style.markersize.value_or(6)));
    }
    graph->setName(y.name);
    _apply_axis_kind(true, x);
    _place(graph, style);
    // Lines and histograms are named in the closing legend by their column unless labelled.
    graph->addToLegend();
    return graph;
}

QCPAbstractPlottable *ChartAxes::hist(const ChartSeries &x, const ChartStyle &style)
{
    auto *bars = new QCPBars(_plot->xAxis, _plot->yAxis);
    const double rwidth = style.rwidth.value_or(1.0);
    QVector<double> keys;
    QVector<double> counts;
    // Text gets one bar per category, in category order, and ignores the bin count; numbers are
    // split into equal-width bins.
    if (x.is_categorical()) {
        counts.fill(0, x.categories.size());
        for (double v : x.values) {
            if (std::isfinite(v))
                counts[int(v)] += 1;
        }
        for (int i = 0; i < counts.size(); ++i)
            keys << i;
        bars->setWidth(rwidth);
    } else {
        const std::vector<double> values = finite_values(x);
        const int bins = std::max(1, style.bins.value_or(10));
        // Without any finite value the range stays 0 to 1, so the chart shows empty bins instead
        // of failing.
        double low = 0;
        double high = 1;
        if (!values.empty()) {
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            low = *lo;
            high = *hi;
        }
        // A single distinct value would make the bin width zero and the division below
        // meaningless. A column of sevens is spread over 6.5 to 7.5.
        if (low == high) {
            low -= 0.5;
            high += 0.5;
        }
        const double bin_width = (high - low) / bins;
        counts.fill(0, bins);
        // Bins include their lower edge, and the maximum joins the last one: for 0 to 10 in ten
        // bins, 10 gives index 10, clamped to 9.
        for (double v : values)
            counts[std::clamp(int((v - low) / bin_width), 0, bins - 1)] += 1;
        // Bars are centred on their key, so the key is the middle of the bin: 0.5, 1.5 and so on
        // for bins of width 1.
        for (int i = 0; i < bins; ++i)
            keys << low + bin_width * (i + 0.5);
        // Width is in axis units, so an rwidth of 1 makes neighbouring bars touch and 0.8 leaves a
        // fifth of each bin free.
        bars->setWidth(bin_width * rwidth);
    }
    bars->setData(keys, counts, true);
    const QColor color = style.color.value_or(_next_color());
    bars->setBrush(_with_alpha(color, style.alpha));
    bars->setPen(style.edgecolor ? QPen(_with_alpha(*style.edgecolor, style.alpha)) : QPen(Qt::NoPen));
    bars->setName(x.name);
    _apply_axis_kind(true, x);
    _place(bars, style);
    // When a label already made _place() add the entry, this second call changes nothing, because
    // the plot's legend holds a plottable once.
    bars->addToLegend();
    return bars;
}

QCPAbstractPlottable *ChartAxes::boxplot(const ChartSeries &x, const ChartStyle &style)
{
    // Checked before the box is created, since the constructor already adds it to the plot; a
    // refused column leaves the chart unchanged.
    if (x.is_categorical())
        throw ZLVError(QStringLiteral("A box plot needs a numeric column, and %1 holds text").arg(x.name));
    // Keys run up the vertical axis, values along the horizontal one: the box lies on its side.
    auto *box = new QCPStatisticalBox(_plot->yAxis, _plot->xAxis);
    // Boxes stack upwards at 1, 2, 3 and so on. The new one is already among the plottables and
    // has to be left out of the count, or the first would land at 2.
    int position = 1;
    for (int i = 0; i < _plot->plottableCount(); ++i) {
        if (qobject_cast<QCPStatisticalBox *>(_plot->plottable(i)) && _plot->plottable(i) != box)
            ++position;
    }
    std::vector<double> values = finite_values(x);
    std::sort(values.begin(), values.end());
    // With no finite values the box has no data, yet it still takes its position and tick label.
    if (!values.empty()) {
        const double q1 = quantile(values, 0.25);
        const double median = quantile(values, 0.5);
        const double q3 = quantile(values, 0.75);
        // Values more than 1.5 times the box height beyond the quartiles count as outliers. For 1,
        // 2, 3, 4, 100 the quartiles are 2 and 4 and the reach is 3, so the limits are -1 and 7,
        // the whiskers end at 1 and 4, and 100 is an outlier.
        const double reach = 1.5 * (q3 - q1);
        const auto low_it = std::lower_bound(values.begin(), values.end(), q1 - reach);
        const auto high_it = std::upper_bound(values.begin(), values.end(), q3 + reach);
        // Quartiles are interpolated, so the nearest value within the limit can lie inside the
        // box. For 0, 10, 10, 10 the lower quartile is 7.5 and the limit 3.75; the next value is
        // 10, and the whisker stays at 7.5 instead of pointing inwards.
        const double low = low_it == values.end() ? q1 : std::min(*low_it, q1);
        const double high = high_it == values.begin() ? q3 : std::max(*(high_it - 1), q3);
        QVector<double> outliers;
        outliers.reserve(qsizetype((low_it - values.begin()) + (values.end() - high_it)));
        // What lies before low_it or from high_it on is outside the limits; both parts together
        // are the outliers, still sorted.
        outliers.append(QVector<double>(values.begin(), low_it));
        outliers.append(QVector<double>(high_it, values.end()));
        box->addData(position, low, q1, median, q3, high, outliers);
    }
    box->setWidth(style.width.value_or(0.5));
    const QColor color = style.color.value_or(_next_color());
    box->setBrush(_with_alpha(color, style.alpha));
    const QColor ink = _dark ? QColor(0xee, 0xee, 0xee) : QColor(0x22, 0x22, 0x22);
    box->setPen(QPen(_with_alpha(ink, style.alpha)));
    box->setWhiskerPen(QPen(_with_alpha(ink, style.alpha), 1, Qt::SolidLine));
    box->setWhiskerBarPen(QPen(_with_alpha(ink, style.alpha)));
    box->setMedianPen(QPen(_with_alpha(_dark ? QColor("#fdb462") : QColor("#ff7f0e"), style.alpha), 2));
    box->setOutlierStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, _with_alpha(ink, style.alpha), 5));
    box->setName(x.name);
    // An existing text ticker is extended, so the names of earlier boxes stay on the axis;
    // creating a new one each time would leave just the last name.
    auto ticker = _plot->yAxis->ticker().dynamicCast<QCPAxisTickerText>();
    if (!ticker) {
        ticker = QSharedPointer<QCPAxisTickerText>::create();
        _plot->yAxis->setTicker(ticker);
    }
    ticker->addTick(position, x.name);
    _place(box, style);
    return box;
}

QCPAbstractPlottable *ChartAxes::bars(const ChartSeries &at, const ChartSeries &length, bool horizontal,
                                      const ChartStyle &style)
{
    // Swapping key and value axis is all that makes bars horizontal; the data is the same either
    // way.
    auto *bars = horizontal ? new ChartBars(_plot->yAxis, _plot->xAxis) : new ChartBars(_plot->xAxis, _plot->yAxis);
    const std::vector<Pair> pairs = finite_pairs(at, length);
    QVector<QCPBarsData> data;
    data.reserve(qsizetype(pairs.size()));
    for (const Pair &p : pairs)
        data.append(QCPBarsData(p.key, p.value));
    // The keys come in row order, so the container is told to sort them itself.
    bars->data()->set(data, false);
    // In units of the key axis: categories sit one apart, so 0.8 leaves a gap of 0.2 between bars.
    bars->setWidth(style.width.value_or(0.8));
    const QColor color = style.color.value_or(_next_color());
    bars->setBrush(_with_alpha(color, style.alpha));
    bars->setPen(style.edgecolor ? QPen(_with_alpha(*style.edgecolor, style.alpha)) : QPen(Qt::NoPen));
    bars->setName(length.name);
    // The tick labels belong to the positions, so they go on the vertical axis when the bars are
    // horizontal.
    _apply_axis_kind(!horizontal, at);
    _place(bars, style);
    return bars;
}

// A graph has a single marker style, so the points are split by size bucket and colour bucket and
// each non-empty combination becomes its own graph. The result also carries the legend entries for
// both, for use with the legend() that takes entries.
ChartScatterResult ChartAxes::scatter(const ChartSeries &x, const ChartSeries &y, const ChartSeries *size,
                                      const ChartSeries *color, const ChartStyle &style)
{
    // Comes before any graph is made, so the error leaves the plot as it was.
    if (size && size->is_categorical())
        throw ZLVError(QStringLiteral("Marker sizes need a numeric column, and %1 holds text").arg(size->name));
    ChartScatterResult result;
    const size_t n = std::min(x.values.size(), y.values.size());

    Buckets size_buckets;
    if (size) {
        size_buckets = Buckets::of(size->values, MAX_DISTINCT_SIZES, SIZE_BUCKETS);
        const QColor neutral = _dark ? QColor(0xbb, 0xbb, 0xbb) : QColor(0x55, 0x55, 0x55);
        for (int i = 0; i < size_buckets.count; ++i) {
            // Sizes are spread evenly from smallest to largest: four buckets give 5, 9.33, 13.67
            // and 18 pixels. A lone bucket takes 8, which also avoids dividing by zero.
            const double px = size_buckets.count == 1
                                  ? 8
                                  : MIN_MARKER_PX + (MAX_MARKER_PX - MIN_MARKER_PX) * i / (size_buckets.count - 1);
            // Entry i describes bucket i; the graphs below read their marker size back from this
            // list, so its order matters.
            result.size_entries << ChartLegendEntry{size_buckets.label(i), neutral, px};
        }
    }
    // Colour buckets: the categories of a text column (the rest share "other"), else numbers.
    int color_count = 1;
    Buckets color_buckets;
    QList<QColor> colors;
    if (color) {
        const char *const *cycle = _dark ? DARK_CYCLE : LIGHT_CYCLE;
        if (color->is_categorical()) {
            color_count = std::min<int>(int(color->categories.size()), MAX_COLOR_CATEGORIES);
            for (int i = 0; i < color_count; ++i) {
                // With 12 categories the first nine keep their names and the tenth entry stands
                // for the last three. With exactly ten, the tenth keeps its own name.
                const bool other = i == MAX_COLOR_CATEGORIES - 1 && color->categories.size() > MAX_COLOR_CATEGORIES;
                colors << QColor(QLatin1String(cycle[i]));
                result.color_entries << ChartLegendEntry{other ? QStringLiteral("other") : color->categories.at(i),
                                                         colors.last(), 8};
            }
        } else {
            // Up to eight distinct numbers are treated like categories with cycle colours; more
            // are cut into five ranges with gradient colours, so that low and high can be read
            // from the shade.
            color_buckets = Buckets::of(color->values, 8, NUMERIC_COLOR_BUCKETS);
            color_count = color_buckets.count;
            for (int i = 0; i < color_count; ++i) {
                colors << (color_buckets.distinct.empty() ? QColor(QLatin1String(GRADIENT[i]))
                                                          : QColor(QLatin1String(cycle[i % 10])));
                result.color_entries << ChartLegendEntry{color_buckets.label(i), colors.last(), 8};
            }
        }
    }
    // Used for all points when there is no colour column.
    const QColor single = style.color.value_or(_next_color());
    // Without a size column, or with one that has no finite value, there is still one row of
    // buckets, so the grid below is never empty.
    const int size_count = std::max(1, size_buckets.count);
    std::vector<QVector<QCPGraphData>> data(size_t(size_count * std::max(1, color_count)));
    // Size and colour are read at the same row as x and y, so those series must have at least n
    // values.
    for (size_t i = 0; i < n; ++i) {
        const double kx = x.values[i];
        const double vy = y.values[i];
        if (!std::isfinite(kx) || !std::isfinite(vy))
            continue;
        int s = 0;
        if (size) {
            const double v = size->values[i];
            // A point whose size or colour is missing is left out altogether, as it fits no bucket
            // and no legend entry.
            if (!std::isfinite(v))
                continue;
            s = size_buckets.index(v);
        }
        int c = 0;
        if (color) {
            const double v = color->values[i];
            if (!std::isfinite(v))
                continue;
            // Categories past the limit share the last colour: with ten colours, category 11
            // becomes 9, the "other" entry.
            c = color->is_categorical() ? std::min(int(v), color_count - 1) : color_buckets.index(v);
        }
        // The grid is stored row by row, one row per size. With three colours, size 2 and colour 1
        // go to 2 * 3 + 1 = 7; the loop below must use the same formula.
        data[size_t(s * std::max(1, color_count) + c)].append(QCPGraphData(kx, vy));
    }
    const QCPScatterStyle::ScatterShape shape =
        marker_shape(style.marker.value_or(QStringLiteral("o"))).value_or(QCPScatterStyle::ssDisc);
    // Sizes run from small to large, so bigger markers are added later and drawn over smaller
    // ones.
    for (int s = 0; s < size_count; ++s) {
        for (int c = 0; c < std::max(1, color_count); ++c) {
            QVector<QCPGraphData> &points = data[size_t(s * std::max(1, color_count) + c)];
            // Unused combinations get no graph, so the returned graphs cannot be matched to
            // buckets by position.
            if (points.isEmpty())
                continue;
            QCPGraph *graph = new ChartPointGraph(_plot->xAxis, _plot->yAxis);
            graph->data()->set(points, false);
            graph->setLineStyle(QCPGraph::lsNone);
            const QColor fill = _with_alpha(color ? colors.at(c) : single, style.alpha);
            const QPen edge = style.edgecolor ? QPen(_with_alpha(*style.edgecolor, style.alpha)) : QPen(fill);
            const double px = size ? result.size_entries.at(s).size : 6;
            QCPScatterStyle scatter_style(shape, px);
            scatter_style.setPen(edge);
            scatter_style.setBrush(fill);
            graph->setScatterStyle(scatter_style);
            graph->setName(style.label.value_or(y.name));
            // A copy per graph, so dropping the label below does not change the caller's style.
            ChartStyle placed = style;
            // Only the first bucket carries the layer's label into the closing legend.
            if (!result.graphs.isEmpty())
                placed.label.reset();
            _place(graph, placed);
            // The buckets of a large layer look as one graph of it would.
            if (n > LARGE_LAYER) {
                // The test in _place() sees one bucket at a time: 150000 rows in four buckets
                // could all pass it, so the whole layer's row count decides here.
                graph->setAntialiased(false);
                graph->setAntialiasedScatters(false);
            }
            result.graphs << graph;
        }
    }
    // Both axes may hold text or dates in a scatter, so both get a ticker.
    _apply_axis_kind(true, x);
    _apply_axis_kind(false, y);
    return result;
}

QCPLegend *ChartAxes::legend(const QList<ChartLegendEntry> &entries, const QString &loc, const QString &title)
{
    auto *legend = new QCPLegend;
    // Must come before setLayer(): the layout ties the new legend to the plot, and a layer can be
    // found by name only after that. The layout also owns the legend from here on.
    _plot->axisRect()->insetLayout()->addElement(legend, legend_alignment(loc));
    legend->setLayer(QStringLiteral("legend"));
    // The look is taken from the built-in legend, which the constructor matched to the light or
    // dark theme.
    legend->setFont(_plot->legend->font());
    legend->setTextColor(_plot->legend->textColor());
    legend->setBrush(_plot->legend->brush());
    legend->setBorderPen(_plot->legend->borderPen());
    legend->setIconSize(12, 12);
    // The title is an ordinary first item without a marker, so it lines up with the entries below.
    legend->addItem(new ChartLegendItem(legend, {title, {}, 0}, true));
    for (const ChartLegendEntry &entry : entries)
        legend->addItem(new ChartLegendItem(legend, entry, false));
    legend->setVisible(true);
    // Kept so that clear() can remove it; several such legends can stand side by side with the
    // built-in one.
    _extra_legends << legend;
    return legend;
}

void ChartAxes::legend()
{
    // Stays hidden without entries, as an empty framed box would show otherwise. Call it after the
    // layers have been added.
    _plot->legend->setVisible(_plot->legend->itemCount() > 0);
}

void ChartAxes::set_xlabel(const QString &text)
{
    _plot->xAxis->setLabel(text);
}

void ChartAxes::set_ylabel(const QString &text)
{
    _plot->yAxis->setLabel(text);
}

void ChartAxes::set_title(const QString &text)
{
    if (text.isEmpty()) {
        if (_title)
            _plot->plotLayout()->remove(_title);
        // Removing the title leaves an empty row, which simplify() drops, so repeated titles do
        // not pile up blank rows. The element check leaves the layout alone when the top row is in
        // use.
        if (_plot->plotLayout()->rowCount() > 1 && !_plot->plotLayout()->hasElement(0, 0))
            _plot->plotLayout()->simplify();
        return;
    }
    if (!_title) {
        // Pushes the plotting area down a row; later calls find the title in place and just change
        // its text.
        _plot->plotLayout()->insertRow(0);
        auto *title = new QCPTextElement(_plot, text, QFont(_plot->font().family(), 12, QFont::Bold));
        title->setTextColor(_dark ? QColor(0xee, 0xee, 0xee) : QColor(0x22, 0x22, 0x22));
        _plot->plotLayout()->addElement(0, 0, title);
        _title = title;
    }
    _title->setText(text);
}

QString ChartAxes::title() const
{
    return _title ? _title->text() : QString();
}

// Returns the plot to an empty chart. Plottables go before their layers, so that removing a layer
// has none of them left to move to a neighbour.
void ChartAxes::clear()
{
    _plot->clearPlottables();
    _plot->legend->clearItems();
    _plot->legend->setVisible(false);
    for (const QPointer<QCPLegend> &legend : std::as_const(_extra_legends)) {
        // The guarded pointer is null if the legend was already deleted elsewhere.
        if (legend)
            _plot->axisRect()->insetLayout()->remove(legend);
    }
    _extra_legends.clear();
    for (const auto &[zorder, layer] : _zorder_layers)
        _plot->removeLayer(layer);
    // The layers these pointers referred to are gone, so keeping them would make _layer_for()
    // return dead layers.
    _zorder_layers.clear();
    // Keyed by address, which a new plottable could reuse and then inherit an old zorder.
    _zorders.clear();
    set_title({});
    set_xlabel({});
    set_ylabel({});
    // Needed because numeric layers leave the ticker alone: old categories or dates would
    // otherwise label the next chart.
    _plot->xAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
    _plot->yAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
}

void ChartAxes::rescale()
{
    _plot->rescaleAxes();
    // A little room around the data, as charts usually have.
    for (QCPAxis *axis : {_plot->xAxis, _plot->yAxis}) {
        const QCPRange range = axis->range();
        // Five percent on either side turns 0 to 100 into -5 to 105; a range without any extent is
        // widened by 0.5 each way. Nothing is repainted here.
        const double pad = range.size() > 0 ? range.size() * 0.05 : 0.5;
        axis->setRange(range.lower - pad, range.upper + pad);
    }
}

// Keeps a plain pointer to the axes and uses it on each click, so the axes must outlive the
// toolbar's use.
ChartNavToolbar::ChartNavToolbar(ChartAxes *axes, QWidget *parent) : QToolBar(parent), _axes(axes)
{
    setWindowTitle(QStringLiteral("Chart navigation"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    home_action = addAction(QIcon::fromTheme(QStringLiteral("go-home")), QStringLiteral("Home"));
    home_action->setToolTip(QStringLiteral("Show the whole chart"));
    pan_action = addAction(QIcon::fromTheme(QStringLiteral("transform-move")), QStringLiteral("Pan"));
    pan_action->setToolTip(QStringLiteral("Drag to move the chart; the wheel zooms"));
    pan_action->setCheckable(true);
    zoom_action = addAction(QIcon::fromTheme(QStringLiteral("zoom-select")), QStringLiteral("Zoom"));
    zoom_action->setToolTip(QStringLiteral("Drag a rectangle to zoom into it"));
    zoom_action->setCheckable(true);
    save_action = addAction(QIcon::fromTheme(QStringLiteral("document-save")), QStringLiteral("Save"));
    save_action->setToolTip(QStringLiteral("Save the chart as a PNG or PDF file"));

    connect(home_action, &QAction::triggered, this, [this] {
        _axes->rescale();
        _axes->plot()->replot();
    });
    connect(pan_action, &QAction::triggered, this, [this] { _set_mode(pan_action); });
    connect(zoom_action, &QAction::triggered, this, [this] { _set_mode(zoom_action); });
    connect(save_action, &QAction::triggered, this, [this] { _on_save(); });
    // setChecked() does not emit triggered, so the mode has to be applied by hand for the toolbar
    // and plot to agree from the start.
    pan_action->setChecked(true);
    _set_mode(pan_action);
}

void ChartNavToolbar::_set_mode(QAction *mode)
{
    // Pan and Zoom exclude each other; both may be off.
    if (mode->isChecked()) {
        // Unchecking the other button does not emit triggered either, so this cannot call itself
        // again.
        for (QAction *other : {pan_action, zoom_action}) {
            if (other != mode)
                other->setChecked(false);
        }
    }
    QCustomPlot *plot = _axes->plot();
    // The wheel zooms in either mode; dragging moves the chart only while Pan is on.
    QCP::Interactions interactions = QCP::iRangeZoom;
    if (pan_action->isChecked())
        interactions |= QCP::iRangeDrag;
    plot->setInteractions(interactions);
    // Zoom uses the drag to draw a rectangle, which is why it cannot be on together with Pan.
    plot->setSelectionRectMode(zoom_action->isChecked() ? QCP::srmZoom : QCP::srmNone);
}

// Picks the format from the file name: PDF for a .pdf ending in any case, PNG for all else. True
// means the commit succeeded too; the early failures return without committing.
bool ChartNavToolbar::save_plot(QCustomPlot *plot, const QString &file_name)
{
    CheckedSaveFile file(file_name);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // At least one pixel each way, so a plot without a size yet still gives a valid page or image.
    const int width = std::max(1, plot->width());
    const int height = std::max(1, plot->height());
    if (file_name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) {
        {
            // The inner block ends the writer's life before commit(), so it has finished with the
            // file by then.
            QPdfWriter writer(&file);
            writer.setResolution(96);
            writer.setPageMargins(QMarginsF(0, 0, 0, 0));
            // Converts pixels at 96 per inch to points at 72 per inch: 800 pixels become 600
            // points. With the same resolution and no margins set on the writer, the chart fills
            // the page exactly.
            writer.setPageSize(QPageSize(QSizeF(width * 72.0 / 96.0, height * 72.0 / 96.0), QPageSize::Point));
            QCPPainter painter;
            if (!painter.begin(&writer))
                return false;
            plot->toPainter(&painter, width, height);
            painter.end();
        }
    } else {
        const QPixmap pixmap = plot->toPixmap(width, height);
        if (!pixmap.save(&file, "PNG"))
            return false;
    }
    return file.commit();
}

void ChartNavToolbar::_on_save()
{
    QString file_name = ModalSeam::get_save_file_name(window(), QStringLiteral("Save chart"),
                                                      QDir::home().filePath(QStringLiteral("chart.png")),
                                                      QStringLiteral("PNG image (*.png);;PDF document (*.pdf)"));
    // An empty name means the dialog was cancelled.
    if (file_name.isEmpty())
        return;
    // The suffix decides the format, so a name with neither ending gets .png: "chart" becomes
    // "chart.png" and "chart.v2" becomes "chart.v2.png". "chart.PDF" is kept as typed.
    const QString suffix = QFileInfo(file_name).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("pdf"))
        file_name += QStringLiteral(".png");
    MsgBox box(window());
    if (save_plot(_axes->plot(), file_name))
        box.information(QStringLiteral("Chart saved to: ") + file_name);
    else
        box.error(QStringLiteral("Could not save chart to ") + file_name);
}
