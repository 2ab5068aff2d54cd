#pragma once

#include "chartaxes.h"

#include "dialogs/graphdialog.h"
#include "pageframe/tab.h"

#include "zelvorantcore/engine/frame/dataframe.h"

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

class QCustomPlot;
class QVBoxLayout;

// The options of one layer by lower-cased name: bool, qint64, double or text.
using ChartKwargs = QVariantMap;

// Draws the layers of a chart page into its axes: one plotting call per layer with its columns
// and options, then the axis labels of a single layer, the legends asked for, and a redraw. Made
// for one drawing by the chart page, which owns it; it reads the page's frame and never changes
// it. GUI thread only.
class GraphDrawer
{
public:
    GraphDrawer(DataFrame::Ptr df, QCustomPlot *canvas, ChartAxes *ax, bool display_legend,
                QList<ChartLayer> layer_struct);

    // Draws every layer, then redraws and shows the canvas. A failure (ZLVError) stops at that
    // layer: earlier layers stay drawn, nothing after it happens, the canvas is not redrawn.
    void draw();

    // The options of a layer from dict_start_index on. Names are lower-cased; values keep their
    // case: "true"/"false" in any case are booleans, a decimal number is an integer when whole
    // and a double otherwise, anything else (also "nan", "inf", "") stays text. A later name
    // wins. zorder and alpha are added unless the layer sets them.
    static ChartKwargs _create_graph_dict(const ChartLayer &arr_params, int dict_start_index,
                                          std::optional<qint64> zorder = 0, std::optional<double> alpha = 1.0);
    // The look of a layer of that kind code from its options, through the kind's table of known
    // options. Throws ZLVError naming an option the kind does not know, one that repeats what
    // the drawer sets itself ("data", "x", "y", "s", "c"), or a value of the wrong kind.
    static ChartStyle style_of(const QString &kind, const ChartKwargs &kwargs);
    // The options each kind of layer takes, for the chart dialog's documentation button.
    static QString options_documentation();

    void _draw_graph_layers();

    DataFrame::Ptr df;
    QPointer<QCustomPlot> canvas;
    ChartAxes *ax;
    const bool display_legend;
    const QList<ChartLayer> layer_struct;

private:
    ChartSeries _series(const QString &column_name) const;
};

// One chart of a worksheet's data on its own page: runs the chart dialog once, draws the layers
// chosen there, and puts the chart's navigation toolbar in the main window while the page has
// the focus. Owns its plot widget, axes, toolbar (a child of the main window) and drawer; shares
// the worksheet page's frame. GUI thread only.
class GraphTab : public Tab
{
    Q_OBJECT

public:
    GraphTab(int tab_id, const QString &tab_name, DataFrame::Ptr df, const QString &parent_tab_name,
             const QStringList &column_list, const QStringList &type_list, const QStringList &selected_col_list,
             const QString &tool_tip = {}, TabState state = TabState::UNKNOWN);
    ~GraphTab() override;

    // Makes chart pages for the page manager (PageKind::Chart).
    static void register_page_maker();

    // Runs the chart dialog and draws; false (page to be discarded) when the dialog is
    // cancelled, gives no layer, or the drawing fails (the user is told why).
    bool open(const QVariantMap &open_dict = {}) override;
    void _draw_graph();

    void gained_focus() override;
    void lost_focus() override;
    // Removes the toolbar, clears the axes, closes the plot and drops the drawer. Safe twice.
    void delete_page() override;

    static QStringList mainframe_actions_to_hide();
    QStringList get_mainframe_actions_to_hide() const override;
    QIcon icon() const override;

    DataFrame::Ptr df;
    const QString parent_tab_name;
    const QStringList column_list;
    const QStringList type_list;
    const QStringList selected_col_list;
    bool display_legend = true;
    QList<ChartLayer> layer_struct;
    QString graph_title;

    QPointer<QVBoxLayout> vbox_layout;
    QPointer<QCustomPlot> figure_canvas;
    QPointer<ChartNavToolbar> nav_toolbar;
    std::unique_ptr<ChartAxes> ax;
    std::unique_ptr<GraphDrawer> graph_drawer;

protected:
    void _create_widgets() override;
    void _create_actions() override {}
};
