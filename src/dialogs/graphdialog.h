#pragma once

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_chart.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

// One name-value pair of a chart layer.
using ChartLayerPair = std::pair<QString, QString>;
// A chart layer: "type" (the kind code), "x", then "y" for the kinds with a Y column, then "s"
// and "c" for scatter, then one pair per option line. The positions are fixed per kind, so the
// options begin at chart_options_start of the kind.
using ChartLayer = QList<ChartLayerPair>;

// The option lines of a layer ("feature=value"), with every quote character removed: the pairs
// in line order, or the first line that is not exactly one "=" (after quote removal).
struct ChartOptions
{
    QList<ChartLayerPair> pairs;
    std::optional<QString> bad_line;
};
ChartOptions parse_chart_options(const QString &text);

// Where a layer of this kind code has its first option pair (0-based); -1 for an unknown code.
int chart_options_start(const QString &kind_code);
// The layer list's label, e.g. "Scatter Plot (X: age, Y: income, Size: None, Color: seg)".
// Reads only the pairs the layer has. Throws ZLVError for an unknown kind code.
QString chart_layer_label(const ChartLayer &layer);

// Collects the layers of an ad-hoc chart of a worksheet: the chart kind and its columns, free
// options per layer, the title and the legend switch. It only collects and checks; the chart
// page reads arr_layer, titleLineEdit and displayLegendCheckBox after exec() and draws. When it
// is accepted with no layer, the page calls add_layer once to take the current choice. A child
// window of `parent`, which owns it. GUI thread only.
class GraphDialog : public ZLVDialog
{
    Q_OBJECT

public:
    GraphDialog(QWidget *parent, const QString &parent_tab_name, const QStringList &arr_column,
                const QStringList &arr_type, const QStringList &arr_selected_columns);
    ~GraphDialog() override;

    // Checks the current choice and appends it as a layer; a failed check shows its message and
    // changes nothing.
    void add_layer();
    // Whether the advanced part shows; kept in the arrow of advanced_button alone.
    bool advanced_options_on() const;
    void _on_advanced_button();

    // What the "Features documentation" button shows: the options the chart's drawer takes,
    // given by the opener. Without it the button is not offered.
    void set_features_documentation(const QString &text);
    QString features_documentation;

    std::unique_ptr<Ui::Form_chart> ui;
    QList<ChartLayer> arr_layer;
    const QStringList arr_column;
    const QStringList arr_type;
    // Preselects the axes; emptied by any later change of an axis.
    QStringList arr_selected_columns;
    // The placeholders: item 0 of the X and Y lists, and of the size and colour lists.
    const QString SELECT_COLUMN = QStringLiteral("Select column");
    const QString SELECT_COLUMN_OPTIONAL = QStringLiteral("Select column (optional)");

private:
    void _update_widget_visibility();
    void _on_axis_changed();
    void _on_delete_layer();
    void _update_layers_list();
    void _on_tip_button();
};
