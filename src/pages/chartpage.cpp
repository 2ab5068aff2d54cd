/*
 * Turns layer records (a chart kind, column names, then name=value options) into drawings on a
 * ChartAxes and hosts the result as a tab. Opening the tab runs a dialog; the accepted layers go
 * to a drawer, which types each option text, checks it against tables of known options, resolves a
 * ChartStyle and calls the matching draw method. Bad options, columns or records throw ZLVError,
 * which travels up to the tab's open() and ends there in a popup. The widgets must exist before
 * open() runs, since it draws into the axes and shows the toolbar built with them.
 */
#include "chartpage.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "pageframe/pagedeck_factory.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <qcustomplot.h>

#include <QHash>
#include <QMainWindow>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The kinds of value check_value tells apart. Colour, LineStyle and Marker are texts that
// ChartAxes must recognise; Text takes whatever was typed.
enum class OptionKind { Number, Count, Bool, Text, Colour, LineStyle, Marker };

// The setter is a plain function pointer, so the lambdas in the tables cannot capture anything. It
// converts without checking, so check_value has to accept the value first.
struct OptionSpec
{
    OptionKind kind;
    // What the option sets in ChartStyle.
    void (*apply)(ChartStyle &, const QVariant &);
};

// Whole numbers arrive as qint64 and others as double; both convert here, so "2" and "2.5" suit
// the same option.
double number(const QVariant &value)
{
    return value.toDouble();
}

// The options each kind of layer knows and what each sets; the table is the whole vocabulary.
const QHash<QString, OptionSpec> &common_options()
{
    // Keys must be lower case, because _create_graph_dict lowers the names it looks up here. The
    // table is built on the first call and lives until the program ends, so style_of may point
    // into it.
    static const QHash<QString, OptionSpec> options{
        {QStringLiteral("alpha"), {OptionKind::Number, [](ChartStyle &s, const QVariant &v) { s.alpha = number(v); }}},
        {QStringLiteral("zorder"), {OptionKind::Number, [](ChartStyle &s, const QVariant &v) { s.zorder = number(v); }}},
        {QStringLiteral("label"), {OptionKind::Text, [](ChartStyle &s, const QVariant &v) { s.label = v.toString(); }}},
        {QStringLiteral("color"),
         {OptionKind::Colour, [](ChartStyle &s, const QVariant &v) { s.color = ChartAxes::parse_color(v.toString()); }}},
        {QStringLiteral("visible"), {OptionKind::Bool, [](ChartStyle &s, const QVariant &v) { s.visible = v.toBool(); }}},
    };
    return options;
}

// The options known only to one kind of layer, to be searched before the common ones. A kind
// without a table gets an empty one instead of an error.
const QHash<QString, OptionSpec> &kind_options(const QString &kind)
{
    // These shared specs must stand before the tables, which copy them while being built.
    static const OptionSpec edgecolor{
        OptionKind::Colour, [](ChartStyle &s, const QVariant &v) { s.edgecolor = ChartAxes::parse_color(v.toString()); }};
    static const OptionSpec marker{OptionKind::Marker,
                                   [](ChartStyle &s, const QVariant &v) { s.marker = v.toString(); }};
    // One setter serves three option names: "widths" of a boxplot, "width" of a bar and "height"
    // of a barh all land in ChartStyle::width.
    static const OptionSpec width{OptionKind::Number, [](ChartStyle &s, const QVariant &v) { s.width = number(v); }};
    static const QHash<QString, QHash<QString, OptionSpec>> tables{
        {QStringLiteral("plot"),
         {{QStringLiteral("linewidth"),
           {OptionKind::Number, [](ChartStyle &s, const QVariant &v) { s.linewidth = number(v); }}},
          {QStringLiteral("linestyle"),
           {OptionKind::LineStyle, [](ChartStyle &s, const QVariant &v) { s.linestyle = v.toString(); }}},
          {QStringLiteral("marker"), marker},
          {QStringLiteral("markersize"),
           {OptionKind::Number, [](ChartStyle &s, const QVariant &v) { s.markersize = number(v); }}}}},
        {QStringLiteral("hist"),
         {{QStringLiteral("bins"), {OptionKind::Count, [](ChartStyle &s, const QVariant &v) { s.bins = v.toInt(); }}},
          {QStringLiteral("rwidth"), {OptionKind::Number, [](ChartStyle &s, const QVariant &v) { s.rwidth = number(v); }}},
          {QStringLiteral("edgecolor"), edgecolor}}},
        // "vert" is accepted and overruled: the box always lies on its side.
        {QStringLiteral("boxplot"),
         {{QStringLiteral("vert"), {OptionKind::Bool, [](ChartStyle &, const QVariant &) {}}},
          {QStringLiteral("widths"), width}}},
        {QStringLiteral("bar"), {{QStringLiteral("width"), width}, {QStringLiteral("edgecolor"), edgecolor}}},
        {QStringLiteral("barh"), {{QStringLiteral("height"), width}, {QStringLiteral("edgecolor"), edgecolor}}},
        {QStringLiteral("scatter"), {{QStringLiteral("marker"), marker}, {QStringLiteral("edgecolor"), edgecolor}}},
    };
    // Static because the function returns a reference; a local table would be gone by the time the
    // caller reads it.
    static const QHash<QString, OptionSpec> none;
    const auto it = tables.constFind(kind);
    return it == tables.constEnd() ? none : *it;
}

// Words for the type a value turned out to have, used in the error text. The types named are those
// _create_graph_dict produces, with text as the rest.
QString kind_name(QVariant value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QStringLiteral("true or false");
    case QMetaType::LongLong:
    case QMetaType::Double:
        return QStringLiteral("a number");
    default:
        return QStringLiteral("a text");
    }
}

// Throws unless the value fits the option's kind. The test is on the exact QVariant type, so a
// default added in code must be stored as qint64 or double: a plain int has another type id and
// would be refused as a number.
void check_value(const QString &name, OptionKind kind, const QVariant &value)
{
    const bool is_number = value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
    const QString text = value.toString();
    QString wanted;
    switch (kind) {
    case OptionKind::Number:
        // Within this kind only alpha has a range, and it is picked out by name, so renaming the
        // option in the table means renaming it here as well.
        if (!is_number)
            wanted = QStringLiteral("a number");
        else if (name == QLatin1String("alpha") && (value.toDouble() < 0 || value.toDouble() > 1))
            wanted = QStringLiteral("a number from 0 to 1");
        break;
    case OptionKind::Count:
        // "10.0" passes, since whole decimals are stored as qint64, while "2.5" stays a double and
        // is refused. The upper limit also keeps the later toInt() within int.
        if (value.typeId() != QMetaType::LongLong || value.toLongLong() < 1 || value.toLongLong() > 100000)
            wanted = QStringLiteral("a whole number from 1 to 100000");
        break;
    case OptionKind::Bool:
        if (value.typeId() != QMetaType::Bool)
            wanted = QStringLiteral("true or false");
        break;
    // Every type passes: label=5 arrives as a number and label=true as a bool, and toString()
    // turns them back into text.
    case OptionKind::Text:
        break;
    case OptionKind::Colour:
        // A text made only of digits has already become a number, so it fails on its type before
        // the colour parser sees it.
        if (value.typeId() != QMetaType::QString || !ChartAxes::parse_color(text))
            wanted = QStringLiteral("a colour name or #rrggbb");
        break;
    case OptionKind::LineStyle:
        if (value.typeId() != QMetaType::QString || !ChartAxes::is_linestyle(text))
            wanted = QStringLiteral("a line style (-, --, -., :)");
        break;
    case OptionKind::Marker:
        if (value.typeId() != QMetaType::QString || !ChartAxes::is_marker(text))
            wanted = QStringLiteral("a marker (o, s, ^, v, +, x, d, *)");
        break;
    }
    // An empty "wanted" means the value was accepted. For alpha=2 the message reads: Option
    // "alpha" takes a number from 0 to 1, not a number "2". The four texts go into one arg() call
    // so that a "%1" typed by the user is not substituted again.
    if (!wanted.isEmpty()) {
        throw ZLVError(QStringLiteral("Option \"%1\" takes %2, not %3 \"%4\"")
                           .arg(name, wanted, kind_name(value), text));
    }
}

// A decimal number as a float parser reads it: sign, digits with an optional point, exponent,
// blanks around it.
const QRegularExpression &decimal_pattern()
{
    // Matches "5.", ".5" and "-1e3"; words such as "nan" and "inf", hexadecimal, and a comma as
    // decimal point do not match and stay text. Compiled once and reused.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?\\s*$"));
    return pattern;
}

// Reads a positional field of a layer record; the record's own name for the field is ignored.
// Callers pass fixed positions from 0 up, so only the upper end is checked.
QString record_value(const ChartLayer &layer, int position, const char *what)
{
    // value(0) yields an empty pair for an empty record, so the message can be built even when the
    // kind itself is missing.
    if (position >= layer.size()) {
        throw ZLVError(QStringLiteral("The %1 layer has no %2").arg(layer.value(0).second, QLatin1String(what)));
    }
    return layer.at(position).second;
}

} // namespace

// Only stores its arguments; nothing is drawn before draw(). The canvas and axes come as raw
// pointers that the tab keeps alive. In the initialiser list the bracketed names are the
// parameters, so std::move empties those and not the members.
GraphDrawer::GraphDrawer(DataFrame::Ptr df, QCustomPlot *canvas, ChartAxes *ax, bool display_legend,
                         QList<ChartLayer> layer_struct)
    : df(std::move(df)),
      canvas(canvas),
      ax(ax),
      display_legend(display_legend),
      layer_struct(std::move(layer_struct))
{
}

// Builds the help text that open() hands to the dialog before it is shown.
QString GraphDrawer::options_documentation()
{
    // Read off the tables the drawer checks options against, so it lists exactly what works.
    const auto names = [](const QHash<QString, OptionSpec> &table) {
        QStringList out;
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            // The names come from the tables but these hints are written by hand, so a limit
            // changed in check_value must be changed here too.
            QString hint;
            if (it.key() == QLatin1String("alpha"))
                hint = QStringLiteral(" (0 to 1)");
            else if (it->kind == OptionKind::Count)
                hint = QStringLiteral(" (1 to 100000)");
            else if (it->kind == OptionKind::Bool)
                hint = QStringLiteral(" (true/false)");
            else if (it->kind == OptionKind::LineStyle)
                hint = QStringLiteral(" (-, --, -., :)");
            else if (it->kind == OptionKind::Marker)
                hint = QStringLiteral(" (o, s, ^, v, +, x, d, *)");
            out << it.key() + hint;
        }
        // QHash has no defined order and may differ from run to run; sorting keeps the help text
        // stable.
        out.sort();
        return out.join(QStringLiteral(", "));
    };
    QString text = QStringLiteral("One option per line, as name=value.\n\nEvery kind: ") + names(common_options());
    // Pairs the label shown to the user with the code used as key. The code must match a key in
    // kind_options exactly, or that line would list no options.
    const std::pair<const QString &, const char *> kinds[] = {
        {AppDef::GRAPH_PLOT, "plot"}, {AppDef::GRAPH_HIST, "hist"}, {AppDef::GRAPH_BOXPLOT, "boxplot"},
        {AppDef::GRAPH_BAR, "bar"},   {AppDef::GRAPH_BARH, "barh"}, {AppDef::GRAPH_SCATTER, "scatter"}};
    for (const auto &[label, code] : kinds)
        text += QLatin1Char('\n') + label + QStringLiteral(": ") + names(kind_options(QLatin1String(code)));
    return text + QStringLiteral("\n\nColours are names or #rrggbb.");
}

// Turns the texts from dict_start_index onward into bool, qint64, double or QString values; the
// entries before it are positional fields. Names are lowered but values keep their case, and a
// name given twice keeps its last value.
ChartKwargs GraphDrawer::_create_graph_dict(const ChartLayer &arr_params, int dict_start_index,
                                            std::optional<qint64> zorder, std::optional<double> alpha)
{
    ChartKwargs kwargs;
    for (int i = std::max(0, dict_start_index); i < arr_params.size(); ++i) {
        const QString name = arr_params.at(i).first.toLower();
        const QString value = arr_params.at(i).second;
        const QString lowered = value.toLower();
        // Compared without trimming, so " true" with a blank stays text, whereas numbers may have
        // blanks around them.
        if (lowered == QLatin1String("true")) {
            kwargs.insert(name, true);
        } else if (lowered == QLatin1String("false")) {
            kwargs.insert(name, false);
        } else if (decimal_pattern().match(value).hasMatch()) {
            bool ok = false;
            const double parsed = value.trimmed().toDouble(&ok);
            // A whole value becomes qint64: "2.0" gives 2 and "1e3" gives 1000, while "2.5" stays
            // a double. The 9.2e18 bound lies just below the largest qint64, about 9.22e18,
            // because casting a larger double is undefined; such values stay double.
            const double whole = std::trunc(parsed);
            // "1e999" matches the pattern but overflows a double. It is kept as text, so a numeric
            // option later refuses it by type and the message shows what was typed.
            if (!ok || !std::isfinite(parsed))
                kwargs.insert(name, value);
            else if (whole == parsed && std::fabs(whole) < 9.2e18)
                kwargs.insert(name, qint64(whole));
            else
                kwargs.insert(name, parsed);
        } else {
            kwargs.insert(name, value);
        }
    }
    // Defaults are added last and only where the user gave nothing, so a typed zorder or alpha
    // wins.
    if (zorder && !kwargs.contains(QStringLiteral("zorder")))
        kwargs.insert(QStringLiteral("zorder"), *zorder);
    if (alpha && !kwargs.contains(QStringLiteral("alpha")))
        kwargs.insert(QStringLiteral("alpha"), *alpha);
    return kwargs;
}

// Looks each option up in the kind's own table, then in the common one, and fills the style.
// Throws at the first option that is reserved, unknown or of the wrong type, so a returned style
// holds only accepted values.
ChartStyle GraphDrawer::style_of(const QString &kind, const ChartKwargs &kwargs)
{
    // The names the chart fills from its columns. They are tested before the lookup so that the
    // user reads that they are taken, not that they are unknown.
    static const QStringList fixed{QStringLiteral("data"), QStringLiteral("x"), QStringLiteral("y"),
                                   QStringLiteral("s"), QStringLiteral("c")};
    ChartStyle style;
    const QHash<QString, OptionSpec> &own = kind_options(kind);
    for (auto it = kwargs.constBegin(); it != kwargs.constEnd(); ++it) {
        const QString &name = it.key();
        if (fixed.contains(name))
            throw ZLVError(QStringLiteral("Option \"%1\" repeats what the chart sets itself").arg(name));
        const OptionSpec *spec = nullptr;
        if (const auto found = own.constFind(name); found != own.constEnd())
            spec = &*found;
        else if (const auto common = common_options().constFind(name); common != common_options().constEnd())
            spec = &*common;
        if (!spec)
            throw ZLVError(QStringLiteral("Unknown option \"%1\" for a %2 layer").arg(name, kind));
        check_value(name, spec->kind, it.value());
        spec->apply(style, it.value());
    }
    return style;
}

// A missing data frame and a missing column end in the same error, so callers always get a series.
ChartSeries GraphDrawer::_series(const QString &column_name) const
{
    const Column *column = df ? df->column(column_name) : nullptr;
    if (!column)
        throw ZLVError(QStringLiteral("The data has no column %1").arg(column_name));
    return ChartSeries::from_column(*column);
}

// The order matters: ranges are computed once all layers are in, and the replot then shows both.
// The canvas may be null, the axes may not.
void GraphDrawer::draw()
{
    _draw_graph_layers();
    ax->rescale();
    if (canvas) {
        canvas->replot();
        canvas->setVisible(true);
    }
}

// Draws the records in list order. Position 0 is the kind and 1 the X column; plot, bar, barh and
// scatter have the Y column at 2, and scatter has size and colour at 3 and 4. Options start right
// after the last field of the kind, which is the index passed to _create_graph_dict.
void GraphDrawer::_draw_graph_layers()
{
    QString x_label;
    QString y_label;
    bool is_plot = false;
    bool is_hist = false;
    for (int i = 0; i < layer_struct.size(); ++i) {
        const ChartLayer &layer = layer_struct.at(i);
        // Layers get 0, 5, 10 and so on, which leaves gaps: zorder=7 on some layer places it
        // between the second and the third.
        const qint64 zorder = qint64(i) * 5;
        // The first layer is opaque and later ones take the shared multi-layer value, unless the
        // layer has its own alpha option.
        const double alpha = i == 0 ? 1.0 : AppDef::GRAPH_MULTI_LAYER_ALPHA;
        const QString kind = record_value(layer, 0, "kind");
        if (kind == QLatin1String("plot")) {
            is_plot = true;
            x_label = record_value(layer, 1, "X column");
            y_label = record_value(layer, 2, "Y column");
            const ChartStyle style = style_of(kind, _create_graph_dict(layer, 3, zorder, alpha));
            // The line sorts its own copy of the points into x order.
            const ChartSeries x = _series(x_label);
            ax->line(x, _series(y_label), style);
        } else if (kind == QLatin1String("hist")) {
            is_hist = true;
            x_label = record_value(layer, 1, "X column");
            ChartKwargs kwargs = _create_graph_dict(layer, 2, zorder, alpha);
            if (!kwargs.contains(QStringLiteral("rwidth")))
                kwargs.insert(QStringLiteral("rwidth"), AppDef::GRAPH_HIST_R_WIDTH);
            ax->hist(_series(x_label), style_of(kind, kwargs));
        } else if (kind == QLatin1String("boxplot")) {
            x_label = record_value(layer, 1, "X column");
            // No default opacity is passed, so a box keeps the 1.0 of ChartStyle in every layer
            // unless the user sets alpha.
            ChartKwargs kwargs = _create_graph_dict(layer, 2, zorder, std::nullopt);
            // Inserted after the user's options, so it replaces whatever was typed. Even vert=abc
            // therefore passes the bool check.
            kwargs.insert(QStringLiteral("vert"), false);
            ax->boxplot(_series(x_label), style_of(kind, kwargs));
        } else if (kind == QLatin1String("bar") || kind == QLatin1String("barh")) {
            x_label = record_value(layer, 1, "X column");
            y_label = record_value(layer, 2, "Y column");
            const ChartStyle style = style_of(kind, _create_graph_dict(layer, 3, zorder, alpha));
            // bars() takes positions first and lengths second. For horizontal bars the Y column
            // gives the positions and the X column the lengths, so each column stays on the axis
            // it is named for.
            if (kind == QLatin1String("bar"))
                ax->bars(_series(x_label), _series(y_label), false, style);
            else
                ax->bars(_series(y_label), _series(x_label), true, style);
        } else if (kind == QLatin1String("scatter")) {
            x_label = record_value(layer, 1, "X column");
            y_label = record_value(layer, 2, "Y column");
            // The size and colour fields must exist in the record, but may be empty, which means
            // no such column was picked.
            const QString size_col = record_value(layer, 3, "size column");
            const QString color_col = record_value(layer, 4, "colour column");
            const ChartStyle style = style_of(kind, _create_graph_dict(layer, 5, zorder, alpha));
            // Held as locals because scatter() takes pointers; they must outlive that call, and a
            // null pointer means the column is not used.
            std::optional<ChartSeries> size;
            std::optional<ChartSeries> color;
            if (!size_col.isEmpty())
                size = _series(size_col);
            if (!color_col.isEmpty())
                color = _series(color_col);
            const ChartScatterResult result = ax->scatter(_series(x_label), _series(y_label),
                                                          size ? &*size : nullptr, color ? &*color : nullptr, style);
            // Scatter legends are made per layer and titled with the column name. Lines and
            // histograms share one legend made after the loop.
            if (display_legend) {
                if (size)
                    ax->legend(result.size_legend_elements(0.6), AppDef::GRAPH_SCATTER_SIZE_LOC, size_col);
                if (color)
                    ax->legend(result.color_legend_elements(), AppDef::GRAPH_SCATTER_COLOR_LOC, color_col);
            }
        } else {
            throw ZLVError(QStringLiteral("Unknown chart type %1").arg(kind));
        }
    }
    // With several layers the two labels hold only the columns of the last layer that set them, so
    // axes are labelled for a single layer only.
    if (layer_struct.size() == 1) {
        const QString kind = layer_struct.first().value(0).second;
        if (kind == QLatin1String("hist") || kind == QLatin1String("boxplot"))
            y_label.clear();
        ax->set_xlabel(x_label);
        ax->set_ylabel(y_label);
    }
    // Bars and boxes alone bring up no legend; at least one plot or hist layer is needed.
    if (display_legend && (is_plot || is_hist))
        ax->legend();
}

// Keeps the column lists for open(), which passes them to the dialog. No widget is made here.
GraphTab::GraphTab(int tab_id, const QString &tab_name, DataFrame::Ptr df, const QString &parent_tab_name,
                   const QStringList &column_list, const QStringList &type_list,
                   const QStringList &selected_col_list, const QString &tool_tip, TabState state)
    : Tab(tab_id, tab_name, tool_tip, state),
      df(std::move(df)),
      parent_tab_name(parent_tab_name),
      column_list(column_list),
      type_list(type_list),
      selected_col_list(selected_col_list)
{
}

// After delete_page() the toolbar pointer is already null, and deleting null does nothing.
GraphTab::~GraphTab()
{
    // The toolbar belongs to the main window's widget tree, not to the page's widget.
    delete nav_toolbar.data();
    // The drawer and the toolbar were both given a raw pointer to the axes, so the axes must go
    // last.
    graph_drawer.reset();
    ax.reset();
}

// Must run before the first chart page is requested from the factory. A request without a state
// starts as UNKNOWN.
void GraphTab::register_page_maker()
{
    page_factory_glbl().register_page(PageKind::Chart, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<GraphTab>(request.tab_id, request.tab_name, request.df, request.parent_tab_name,
                                     request.column_list, request.type_list, request.selected_col_list,
                                     request.tool_tip, request.state.value_or(TabState::UNKNOWN));
    });
}

// Builds from the inside out: the axes needs the canvas, and the toolbar needs the axes.
void GraphTab::_create_widgets()
{
    tab_widget->setContentsMargins(0, 0, 0, 0);
    auto *layout = new QVBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    vbox_layout = layout;
    auto *canvas = new QCustomPlot(tab_widget);
    canvas->setObjectName(QStringLiteral("figure_canvas"));
    // The figure's size (inches) at the screen's resolution, as the plot's natural size.
    canvas->resize(AppDef::GRAPH_FIG_SIZE_WIDTH * canvas->logicalDpiX(),
                   AppDef::GRAPH_FIG_SIZE_HEIGHT * canvas->logicalDpiY());
    canvas->setMinimumSize(240, 180);
    layout->addWidget(canvas);
    figure_canvas = canvas;
    // Each chart takes the theme of its own making; nothing process-wide changes.
    ax = std::make_unique<ChartAxes>(canvas, appstatus.is_dark_mode.load());
    auto *toolbar = new ChartNavToolbar(ax.get(), mainframe());
    toolbar->setObjectName(QStringLiteral("nav_toolbar_%1").arg(tab_id));
    // Stays hidden until open() has drawn the chart and added it to the main window, so a
    // cancelled dialog shows no toolbar.
    toolbar->hide();
    nav_toolbar = toolbar;
}

// Returns true only once a chart is drawn. Cancelling, having no layer and any exception all give
// false, and no exception leaves this method.
bool GraphTab::open(const QVariantMap & /*open_dict*/)
{
    try {
        GraphDialog dialog(mainframe(), parent_tab_name, column_list, type_list, selected_col_list);
        dialog.set_features_documentation(GraphDrawer::options_documentation());
        if (ModalSeam::exec(&dialog) != QDialog::Accepted)
            return false;
        if (dialog.arr_layer.isEmpty()) {
            // The current picks become the one layer, or the user is told what is missing.
            dialog.add_layer();
            if (dialog.arr_layer.isEmpty())
                return false;
        }
        // The choices are copied into the tab because the dialog is a local and ends with this
        // block.
        display_legend = dialog.ui->displayLegendCheckBox->isChecked();
        graph_title = dialog.ui->titleLineEdit->text();
        // Set before drawing, so the replot at the end of draw() already includes the title.
        ax->set_title(graph_title);
        layer_struct = dialog.arr_layer;
        _draw_graph();
        // Reached only when drawing succeeded. The toolbar was hidden explicitly, so it needs
        // show() after being added.
        if (QMainWindow *window = mainframe()) {
            window->addToolBar(nav_toolbar);
            nav_toolbar->show();
        }
        return true;
    } catch (...) {
        // Called without an argument, so it has to run inside the handler, while the exception is
        // still current.
        const QString details = exception_text();
        logger.error(QStringLiteral("Could not create graph"), true);
        popup_error(QStringLiteral("Could not create graph"), details);
        return false;
    }
}

// Each call makes a new drawer that replaces the previous one. READY is set only after draw() has
// returned; an exception passes on to open().
void GraphTab::_draw_graph()
{
    set_state(TabState::PROCESSING);
    graph_drawer = std::make_unique<GraphDrawer>(df, figure_canvas, ax.get(), display_legend, layer_struct);
    graph_drawer->draw();
    set_state(TabState::READY);
}

// The toolbar sits in the main window, not in the page, so it must be shown and hidden as the tab
// changes. The null test covers a page whose toolbar delete_page() has already dropped.
void GraphTab::gained_focus()
{
    Tab::gained_focus();
    if (nav_toolbar)
        nav_toolbar->setVisible(true);
}

void GraphTab::lost_focus()
{
    if (nav_toolbar)
        nav_toolbar->setVisible(false);
}

// Takes the page off the screen while the object may live on, so each member is tested and left in
// a state the destructor can handle.
void GraphTab::delete_page()
{
    Tab::delete_page();
    if (nav_toolbar) {
        if (QMainWindow *window = mainframe())
            window->removeToolBar(nav_toolbar);
        // deleteLater() lets events already under way for the toolbar finish. Clearing the pointer
        // at once keeps the focus handlers and the destructor away from it.
        nav_toolbar->deleteLater();
        nav_toolbar = nullptr;
    }
    // Only emptied here; the axes object itself lives until the destructor.
    if (ax)
        ax->clear();
    if (figure_canvas)
        figure_canvas->close();
    graph_drawer.reset();
}

// A fixed list that does not depend on the page's state; get_mainframe_actions_to_hide() passes it
// on unchanged.
QStringList GraphTab::mainframe_actions_to_hide()
{
    return {QStringLiteral("copy"),         QStringLiteral("save"),       QStringLiteral("save_as"),
            QStringLiteral("save_toolbar"), QStringLiteral("rename"),     QStringLiteral("export_data"),
            QStringLiteral("apply_steps"),  QStringLiteral("settings_separator"), QStringLiteral("settings"),
            QStringLiteral("help"),         QStringLiteral("about")};
}

QStringList GraphTab::get_mainframe_actions_to_hide() const
{
    return mainframe_actions_to_hide();
}

QIcon GraphTab::icon() const
{
    return icons.graph_icon;
}
