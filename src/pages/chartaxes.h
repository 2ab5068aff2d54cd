#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QToolBar>

#include <map>
#include <optional>
#include <vector>

class Column;
class QAction;
class QCPAbstractPlottable;
class QCPLayer;
class QCPLegend;
class QCPTextElement;
class QCustomPlot;

// One column as chart coordinates: numbers (date-times in seconds), or for text the position of
// each row's category, the categories in order of first appearance. Missing cells are NaN.
struct ChartSeries
{
    QString name;
    std::vector<double> values;
    QStringList categories;
    bool is_datetime = false;

    bool is_categorical() const { return !categories.isEmpty(); }
    static ChartSeries from_column(const Column &column);
};

// How one layer looks, resolved from its options. Unset members keep the chart's own choice.
struct ChartStyle
{
    std::optional<QColor> color;
    std::optional<QColor> edgecolor;
    double alpha = 1.0;
    double zorder = 0;
    std::optional<QString> label;
    bool visible = true;
    std::optional<double> linewidth;
    std::optional<QString> linestyle;
    std::optional<QString> marker;
    std::optional<double> markersize;
    std::optional<int> bins;
    std::optional<double> rwidth;
    // Bar width (vertical bars), bar height (horizontal bars) or box width.
    std::optional<double> width;
};

// A marker or colour entry of a scatter legend.
struct ChartLegendEntry
{
    QString label;
    QColor color;
    // Marker diameter in pixels.
    double size = 8;
};

// What a scatter layer drew: one graph per size and colour bucket, and the entries its legends
// show for the sizes and the colours.
struct ChartScatterResult
{
    QList<QCPAbstractPlottable *> graphs;
    QList<ChartLegendEntry> size_entries;
    QList<ChartLegendEntry> color_entries;

    // The size entries drawn at that opacity in a neutral colour.
    QList<ChartLegendEntry> size_legend_elements(double alpha) const;
    QList<ChartLegendEntry> color_legend_elements() const;
};

// The one axes of a chart page's plot: draws layers, labels, title and legends into it. The
// plot is a widget of the page; the axes is owned by the page beside it. The look (light or
// dark) is this plot's own and set once. GUI thread only.
class ChartAxes
{
public:
    ChartAxes(QCustomPlot *plot, bool dark);

    // What the layer options accept: marker codes ("o", "s", "^", ...), line styles ("-", "--",
    // "dotted", ...) and colours (names in any case, "#rrggbb", the one-letter codes, "C0".."C9").
    static bool is_marker(const QString &marker);
    static bool is_linestyle(const QString &style);
    static std::optional<QColor> parse_color(const QString &text);

    QCustomPlot *plot() const { return _plot; }
    bool dark() const { return _dark; }

    // A line through the points in x order (rows of equal x in their order); rows missing either
    // value are left out.
    QCPAbstractPlottable *line(const ChartSeries &x, const ChartSeries &y, const ChartStyle &style);
    // Counts of x in `bins` equal bins (10 by default), bars rwidth of a bin wide; a text column
    // counts its categories.
    QCPAbstractPlottable *hist(const ChartSeries &x, const ChartStyle &style);
    // A horizontal box: quartiles, whiskers at 1.5 times the inter-quartile range, outliers.
    QCPAbstractPlottable *boxplot(const ChartSeries &x, const ChartStyle &style);
    // Bars standing at `at` with lengths `length`, vertical or horizontal.
    QCPAbstractPlottable *bars(const ChartSeries &at, const ChartSeries &length, bool horizontal,
                               const ChartStyle &style);
    // Points of x against y; the marker size follows `size` and the colour `color` when given.
    ChartScatterResult scatter(const ChartSeries &x, const ChartSeries &y, const ChartSeries *size,
                               const ChartSeries *color, const ChartStyle &style);

    // A legend of the entries at "upper left", "lower right", ... with a title line.
    QCPLegend *legend(const QList<ChartLegendEntry> &entries, const QString &loc, const QString &title);
    // The legend of the labelled layers, at the upper right.
    void legend();

    void set_xlabel(const QString &text);
    void set_ylabel(const QString &text);
    void set_title(const QString &text);
    QString title() const;
    // Removes every layer, legend and label.
    void clear();
    // Axis ranges that show everything drawn.
    void rescale();

    // The drawn plottables with the z-order each was given.
    double zorder_of(const QCPAbstractPlottable *plottable) const;

private:
    QColor _next_color();
    QColor _with_alpha(QColor color, double alpha) const;
    void _place(QCPAbstractPlottable *plottable, const ChartStyle &style);
    QCPLayer *_layer_for(double zorder);
    void _apply_axis_kind(bool key_on_x, const ChartSeries &series);

    QCustomPlot *_plot;
    const bool _dark;
    int _color_index = 0;
    QPointer<QCPTextElement> _title;
    QList<QPointer<QCPLegend>> _extra_legends;
    std::map<double, QCPLayer *> _zorder_layers;
    std::map<const QCPAbstractPlottable *, double> _zorders;
};

// The navigation toolbar of a chart: Home (show everything), Pan, Zoom (drag a rectangle) and
// Save (PNG or PDF). The mouse wheel zooms in any mode. A child of the main window, owned by the
// chart page that made it.
class ChartNavToolbar : public QToolBar
{
    Q_OBJECT

public:
    ChartNavToolbar(ChartAxes *axes, QWidget *parent);

    QAction *home_action = nullptr;
    QAction *pan_action = nullptr;
    QAction *zoom_action = nullptr;
    QAction *save_action = nullptr;

    // Writes the plot as PNG, or as PDF when the name ends in ".pdf", through a temporary file:
    // false (and nothing written) when it cannot.
    static bool save_plot(QCustomPlot *plot, const QString &file_name);

private:
    void _set_mode(QAction *mode);
    void _on_save();

    ChartAxes *_axes;
};
