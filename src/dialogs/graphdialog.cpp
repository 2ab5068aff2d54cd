/*
 * Turns the choices in a chart form into layers: flat lists of name-value pairs whose leading
 * places are fixed by chart kind, with free options after them. A table of kinds ties the rows of
 * the kind list to codes, icons and the place where options begin. Adding a layer checks the form,
 * parses the option text, appends to arr_layer and rebuilds the list widget from it, so arr_layer
 * is the source and a list row is an index into it. The advanced part keeps its state in a
 * button's arrow, which has to be flipped before visibility is refreshed.
 */
#include "graphdialog.h"

#include "foundation/exceptionhook.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_def.h"

#include <QItemSelectionModel>

#include <array>

namespace {

// options_start must equal the number of pairs add_layer writes ahead of the options: type and x
// make 2, needs_y adds 1, and scatter adds 2 more for "s" and "c", which gives 5.
struct ChartKind
{
    // A reference, not a copy: add_layer recognises scatter by comparing this string's address
    // with that of the AppDef constant.
    const QString &text;
    // A pointer to member, so the icon is looked up in `icons` when it is used, not when the table
    // is built.
    QIcon IconBank::*icon;
    const char *code;
    // Makes add_layer demand and write a Y column. Whether the Y combo shows is decided
    // separately, by kind name, in _update_widget_visibility, so a new kind has to be entered in
    // both places.
    bool needs_y;
    // Where the options begin, 0-based.
    int options_start;
};

// In the order of the kind list.
const std::array<ChartKind, 6> &chart_kinds()
{
    // The constructor fills the kind combo from this array and add_layer uses the combo's row as
    // an index into it, so sorting or filtering the combo would pick the wrong kind.
    static const std::array<ChartKind, 6> kinds{{
        {AppDef::GRAPH_PLOT, &IconBank::graph_plot_icon, "plot", true, 3},
        {AppDef::GRAPH_HIST, &IconBank::graph_hist_icon, "hist", false, 2},
        {AppDef::GRAPH_BOXPLOT, &IconBank::graph_boxplot_icon, "boxplot", false, 2},
        {AppDef::GRAPH_BAR, &IconBank::graph_bar_icon, "bar", true, 3},
        {AppDef::GRAPH_BARH, &IconBank::graph_barh_icon, "barh", true, 3},
        {AppDef::GRAPH_SCATTER, &IconBank::graph_scatter_icon, "scatter", true, 5},
    }};
    return kinds;
}

// A null result means an unknown code; chart_options_start turns it into -1 and the layer list
// then sets no icon.
const ChartKind *kind_of_code(const QString &code)
{
    for (const ChartKind &kind : chart_kinds()) {
        if (code == QLatin1String(kind.code))
            return &kind;
    }
    return nullptr;
}

// The value of a pair that exists; empty past the end.
QString pair_value(const ChartLayer &layer, int position)
{
    return position < layer.size() ? layer.at(position).second : QString();
}

} // namespace

// Quotes go before the text is split, so a line made of quotes alone turns empty and is skipped
// like a blank one. "linestyle='--'\n\nlw=2" gives (linestyle, --) and (lw, 2). Spaces are kept as
// typed.
ChartOptions parse_chart_options(const QString &text)
{
    ChartOptions options;
    if (text.isEmpty())
        return options;
    QString cleaned = text;
    cleaned.remove(QLatin1Char('"')).remove(QLatin1Char('\''));
    for (const QString &line : cleaned.split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        const QStringList parts = line.split(QLatin1Char('='));
        // One "=" gives two parts; "grid" gives one and "a=b=c" gives three, so both end the
        // parse. The pairs read so far are dropped, so a caller gets pairs or a bad line, never
        // both.
        if (parts.size() != 2) {
            options.pairs.clear();
            options.bad_line = line;
            return options;
        }
        options.pairs.append({parts.at(0), parts.at(1)});
    }
    return options;
}

int chart_options_start(const QString &kind_code)
{
    const ChartKind *kind = kind_of_code(kind_code);
    return kind ? kind->options_start : -1;
}

QString chart_layer_label(const ChartLayer &layer)
{
    // The fixed pairs are read by position and their names are ignored; only the option pairs show
    // their own names. A layer of type=hist, x=age, bins=10 reads "Histogram (X: age, bins: 10)".
    const QString code = pair_value(layer, 0);
    const QString x = pair_value(layer, 1);
    const QString y = pair_value(layer, 2);
    // add_layer stores an unchosen size or colour as an empty string, which this shows as None.
    const auto or_none = [](const QString &value) { return value.isEmpty() ? QStringLiteral("None") : value; };
    QString label;
    if (code == QLatin1String("hist"))
        label = QStringLiteral("Histogram (X: ") + x;
    else if (code == QLatin1String("boxplot"))
        label = QStringLiteral("Boxplot (X: ") + x;
    else if (code == QLatin1String("plot"))
        label = QStringLiteral("Plot (X: ") + x + QStringLiteral(", Y: ") + y;
    else if (code == QLatin1String("bar"))
        label = QStringLiteral("Bar (X: ") + x + QStringLiteral(", Y: ") + y;
    else if (code == QLatin1String("barh"))
        label = QStringLiteral("Horizontal Bar (X: ") + x + QStringLiteral(", Y: ") + y;
    else if (code == QLatin1String("scatter"))
        label = QStringLiteral("Scatter Plot (X: ") + x + QStringLiteral(", Y: ") + y + QStringLiteral(", Size: ")
                + or_none(pair_value(layer, 3)) + QStringLiteral(", Color: ") + or_none(pair_value(layer, 4));
    else
        throw ZLVError(QStringLiteral("Unknown chart type %1").arg(code));
    // An unknown code has thrown above, so the start is not -1 here. A code given a branch above
    // also needs its row in chart_kinds, or this index would begin below zero.
    for (qsizetype i = chart_options_start(code); i < layer.size(); ++i)
        label += QStringLiteral(", ") + layer.at(i).first + QStringLiteral(": ") + layer.at(i).second;
    return label + QLatin1Char(')');
}

GraphDialog::GraphDialog(QWidget *parent, const QString &parent_tab_name, const QStringList &arr_column,
                         const QStringList &arr_type, const QStringList &arr_selected_columns) :
    ZLVDialog(parent),
    ui(std::make_unique<Ui::Form_chart>()),
    arr_column(arr_column),
    arr_type(arr_type),
    arr_selected_columns(arr_selected_columns)
{
    ui->setupUi(this);
    setWindowIcon(icons.graph_icon);
    setWindowTitle(QStringLiteral("Ad-hoc graph for %1").arg(parent_tab_name));
    ui->addNewGraphFrame->hide();
    ui->applyPushButton->hide();
    // Nothing reads the re-sample choice.
    ui->resampleFrame->hide();
    connect(ui->graphTypeComboBox, &QComboBox::currentIndexChanged, this, [this] { _update_widget_visibility(); });
    connect(ui->deleteLayerPushButton, &QPushButton::clicked, this, [this] { _on_delete_layer(); });
    ui->additionalFeaturesTextEdit->setPlaceholderText(QStringLiteral("feature=value\nSample feature:\nlinestyle=--\n"));
    connect(ui->advanced_button, &QToolButton::pressed, this, [this] { _on_advanced_button(); });
    change_font_size(ui->advanced_button, {.increment_size = 1});

    // With the placeholder added first, column i of arr_column is item i + 1 in these combos.
    for (QComboBox *combo : {ui->xAxisComboBox, ui->yAxisComboBox}) {
        combo->addItem(SELECT_COLUMN);
        combo->addItems(arr_column);
    }
    for (QComboBox *combo : {ui->sizeComboBox, ui->colorComboBox}) {
        combo->addItem(SELECT_COLUMN_OPTIONAL);
        combo->addItems(arr_column);
    }
    // The first selected columns become X, Y, size and colour; the match is on the column names
    // only, never on a placeholder.
    const std::array<QComboBox *, 4> axes{ui->xAxisComboBox, ui->yAxisComboBox, ui->sizeComboBox, ui->colorComboBox};
    // Places are matched one to one: the second name goes to Y even if the first was not found.
    // With columns id, age and a selection of age, indexOf gives 1 and X is set to item 2. Names
    // past the fourth are ignored.
    for (qsizetype i = 0; i < arr_selected_columns.size() && i < qsizetype(axes.size()); ++i) {
        const qsizetype column = arr_column.indexOf(arr_selected_columns.at(i));
        if (column >= 0)
            axes[i]->setCurrentIndex(int(column) + 1);
    }
    ui->updateLayerPushButton->hide();
    // Long labels wrap instead of running out of view.
    ui->layersListWidget->setWordWrap(true);
    ui->layersListWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(ui->addLayerPushButton, &QPushButton::clicked, this, [this] { add_layer(); });
    for (const ChartKind &kind : chart_kinds())
        ui->graphTypeComboBox->addItem(icons.*kind.icon, kind.text);
    _update_widget_visibility();
    _update_layers_list();
    // Connected after the preselection above, which would otherwise run _on_axis_changed and empty
    // the arr_selected_columns member.
    for (QComboBox *combo : axes)
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { _on_axis_changed(); });
    connect(ui->tipPushButton, &QPushButton::clicked, this, [this] { _on_tip_button(); });
    // Stays hidden until set_features_documentation brings a text that is not empty.
    ui->tipPushButton->hide();
}

GraphDialog::~GraphDialog() = default;

bool GraphDialog::advanced_options_on() const
{
    return ui->advanced_button->arrowType() == Qt::DownArrow;
}

void GraphDialog::_on_advanced_button()
{
    // The arrow is flipped first because _update_widget_visibility reads the new state back from
    // it.
    ui->advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    _update_widget_visibility();
}

void GraphDialog::_update_widget_visibility()
{
    ui->advanced_options_frame->setVisible(advanced_options_on());
    const QString kind = ui->graphTypeComboBox->currentText();
    const bool scatter = kind == AppDef::GRAPH_SCATTER;
    // These names repeat the needs_y choice of chart_kinds; a kind flagged there but left out here
    // would demand a Y column from a hidden combo.
    const bool y_shown = scatter || kind == AppDef::GRAPH_PLOT || kind == AppDef::GRAPH_BAR || kind == AppDef::GRAPH_BARH;
    ui->yAxisLabel->setVisible(y_shown);
    ui->yAxisComboBox->setVisible(y_shown);
    ui->sizeLabel->setVisible(scatter);
    ui->sizeComboBox->setVisible(scatter);
    ui->colorLabel->setVisible(scatter);
    ui->colorComboBox->setVisible(scatter);
    // Shrinks or grows the window to the rows that are now visible.
    adjustSize();
}

void GraphDialog::add_layer()
{
    // The index is -1 when the combo has no current item, so it is checked before it indexes the
    // table.
    const int kind_index = ui->graphTypeComboBox->currentIndex();
    if (kind_index < 0 || kind_index >= int(chart_kinds().size()))
        return;
    const ChartKind &kind = chart_kinds()[kind_index];
    // Placeholders are item 0: a column may carry a placeholder's name.
    if (ui->xAxisComboBox->currentIndex() <= 0) {
        alertbox.error(QStringLiteral("Please select a column for X Axis."), {.user_error = true});
        return;
    }
    // The layer is built in a local variable, so a failed check further down returns without
    // touching arr_layer or the form.
    ChartLayer layer{{QStringLiteral("type"), QLatin1String(kind.code)},
                     {QStringLiteral("x"), ui->xAxisComboBox->currentText()}};
    if (kind.needs_y) {
        if (ui->yAxisComboBox->currentIndex() <= 0) {
            alertbox.error(QStringLiteral("Please select a column for Y Axis."), {.user_error = true});
            return;
        }
        // Always written, so the pairs after it keep their places.
        layer.append({QStringLiteral("y"), ui->yAxisComboBox->currentText()});
    }
    // Compares addresses, not text: kind.text is bound to the AppDef constant itself.
    if (&kind.text == &AppDef::GRAPH_SCATTER) {
        const auto optional_column = [](const QComboBox *combo) {
            return combo->currentIndex() > 0 ? combo->currentText() : QString();
        };
        // "s" and "c" are written even when empty, since options are read from place 5 on; leaving
        // one out would make the first option pass for a fixed pair.
        layer.append({QStringLiteral("s"), optional_column(ui->sizeComboBox)});
        layer.append({QStringLiteral("c"), optional_column(ui->colorComboBox)});
    }
    const ChartOptions options = parse_chart_options(ui->additionalFeaturesTextEdit->toPlainText());
    if (options.bad_line) {
        alertbox.error(QStringLiteral("Please use feature_name=some_value format\nfor the below feature.\n%1")
                           .arg(*options.bad_line),
                       {.user_error = true});
        return;
    }
    layer.append(options.pairs);
    arr_layer.append(layer);
    _update_layers_list();
    // Resetting X, Y, size or colour from a chosen column also fires _on_axis_changed, so the
    // preselection is forgotten once a layer is added. The chart kind is kept for the next layer.
    ui->xAxisComboBox->setCurrentIndex(0);
    ui->yAxisComboBox->setCurrentIndex(0);
    ui->sizeComboBox->setCurrentIndex(0);
    ui->colorComboBox->setCurrentIndex(0);
    ui->additionalFeaturesTextEdit->clear();
}

void GraphDialog::_on_axis_changed()
{
    arr_selected_columns.clear();
}

void GraphDialog::_on_delete_layer()
{
    // The row is -1 when the list has no current item. It can index arr_layer directly because
    // _update_layers_list adds one item per layer in the same order.
    const int row = ui->layersListWidget->selectionModel()->currentIndex().row();
    if (row < 0 || row >= arr_layer.size()) {
        alertbox.error(QStringLiteral("Please select a layer to delete."), {.user_error = true});
        return;
    }
    arr_layer.removeAt(row);
    ui->layersListWidget->clearSelection();
    _update_layers_list();
}

void GraphDialog::_update_layers_list()
{
    ui->layersListWidget->clear();
    // chart_layer_label throws for an unknown kind code. The throw ends the loop, so the rows
    // already added still match arr_layer by index.
    run_guarded("chart layer list", [this] {
        for (const ChartLayer &layer : arr_layer) {
            const ChartKind *kind = kind_of_code(pair_value(layer, 0));
            // Passing the list as parent both appends the item and hands over its ownership, so
            // nothing here deletes it.
            auto *item = new QListWidgetItem(chart_layer_label(layer), ui->layersListWidget);
            item->setToolTip(item->text());
            if (kind)
                item->setIcon(icons.*kind->icon);
        }
    });
}

void GraphDialog::set_features_documentation(const QString &text)
{
    features_documentation = text;
    ui->tipPushButton->setVisible(!text.isEmpty());
}

void GraphDialog::_on_tip_button()
{
    alertbox.information(features_documentation, {.title = QStringLiteral("Features documentation")});
}
