// The chart layer dialog: axes preselected from the selection, layers written with fixed pair
// positions per kind, option lines, labels, deleting, the advanced part and the docs link.

#include "dialogs/graphdialog.h"

#include "foundation/modalseam.h"

#include <QDesktopServices>
#include <QScopeGuard>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

// Drives a GraphDialog through its widgets and its add_layer(), then compares what each layer
// holds in arr_layer with the line shown for it in layersListWidget. The two lists run in
// parallel, so tests that add or delete a layer look at both. A ModalScript alive during a test
// records the message boxes, and boxes() turns them into strings that can be compared. Functions
// ending in _data supply the rows for the test of the same name. The file ends in a factory that
// hands the test object to its caller instead of defining a main.
Q_DECLARE_METATYPE(ChartLayer)

namespace {

// Order matters, because the tests name columns by position. Position 3 has the same text as the X
// and Y placeholder and position 4 is an empty name, so code that tells a choice from a
// placeholder by text or by emptiness fails here.
const QStringList COLUMNS{"age", "income", "segment", "Select column", "", "city"};

// The messages of the boxes shown while `script` lived.
QStringList boxes(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        // Requests of other kinds are passed over. Title and text are joined, so a box titled
        // "Error" compares as one string such as "Error: Please select a layer to delete."
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << request.title + QStringLiteral(": ") + request.text;
    }
    return texts;
}

// The brackets and the bar make empty values and kept blanks visible in a comparison: an unset
// size reads "[s|]", and an untrimmed option reads "[ linestyle | -- ]".
QString layer_text(const ChartLayer &layer)
{
    QStringList pairs;
    for (const ChartLayerPair &pair : layer)
        pairs << QLatin1Char('[') + pair.first + QStringLiteral("|") + pair.second + QLatin1Char(']');
    return pairs.join(QLatin1Char(' '));
}

// Chooses a column by its position in COLUMNS (item 0 is the placeholder), -1 for none.
void choose(QComboBox *combo, int column)
{
    // Position 0 becomes item 1, and -1 becomes item 0, the placeholder. Choosing by text would
    // not do: "Select column" is both the placeholder and column 3, and a text search stops at the
    // first match.
    combo->setCurrentIndex(column + 1);
}

} // namespace

class TstGraphDialog : public QObject
{
    Q_OBJECT

private slots:
    void axes_preselected_from_selection_data();
    void axes_preselected_from_selection();
    void layer_pairs_and_label_data();
    void layer_pairs_and_label();
    void option_lines_data();
    void option_lines();
    void label_never_reads_past_the_layer();
    void kind_shows_its_axes();
    void delete_layer();
    void accepted_without_layers_takes_the_choice();
    void features_documentation_shows_what_the_opener_gives();

public slots:
    // Kept out of the private slots because Qt Test would run it there as a test. It has to stay a
    // slot taking a QUrl, since setUrlHandler() is given its name as a string and calls it through
    // the meta-object.
    void record_url(const QUrl &url) { _urls << url; }

private:
    // Filled by record_url() and cleared at the start of the documentation test, which expects it
    // to be still empty at the end.
    QList<QUrl> _urls;
};

void TstGraphDialog::axes_preselected_from_selection_data()
{
    QTest::addColumn<QStringList>("selected");
    // Expected texts in the order X, Y, size, colour, the same order in which the selection is
    // dealt out to the combos.
    QTest::addColumn<QStringList>("axes");
    // The four placeholders are not the same text: size and colour carry "(optional)", X and Y do
    // not.
    QTest::newRow("none") << QStringList{}
                          << QStringList{"Select column", "Select column", "Select column (optional)",
                                         "Select column (optional)"};
    QTest::newRow("two") << QStringList{"city", "age"}
                         << QStringList{"city", "age", "Select column (optional)", "Select column (optional)"};
    // There are four axis combos, so a fifth selected name has nowhere to go.
    QTest::newRow("five, the fifth ignored")
        << QStringList{"age", "income", "segment", "city", "Select column"}
        << QStringList{"age", "income", "segment", "city"};
    // Each name belongs to the axis at its own position. "height" is no column, so Y stays unset,
    // and "segment" still goes to size instead of moving up to Y.
    QTest::newRow("unknown name stays on its placeholder")
        << QStringList{"age", "height", "segment"}
        << QStringList{"age", "Select column", "segment", "Select column (optional)"};
    // Column and placeholder read the same here, so the expected texts alone cannot tell which one
    // is chosen; the test checks the index as well.
    QTest::newRow("column named like the placeholder")
        << QStringList{"Select column", "income"}
        << QStringList{"Select column", "income", "Select column (optional)", "Select column (optional)"};
}

void TstGraphDialog::axes_preselected_from_selection()
{
    QFETCH(QStringList, selected);
    QFETCH(QStringList, axes);
    // The fourth argument gets one "object" entry per column, six in all.
    GraphDialog dialog(nullptr, QStringLiteral("sales"), COLUMNS, QStringList(COLUMNS.size(), "object"), selected);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Ad-hoc graph for sales"));
    QCOMPARE(QStringList({dialog.ui->xAxisComboBox->currentText(), dialog.ui->yAxisComboBox->currentText(),
                          dialog.ui->sizeComboBox->currentText(), dialog.ui->colorComboBox->currentText()}),
             axes);
    // A column named like the placeholder is the column, not the placeholder.
    if (selected.value(0) == QLatin1String("Select column"))
        QCOMPARE(dialog.ui->xAxisComboBox->currentIndex(), 4);
    // The selection is kept as it was given, including a fifth or unknown name that no combo took.
    QCOMPARE(dialog.arr_selected_columns, selected);
    // Item 2 is "income", which no row preselects for X, so this is a real change of index in each
    // row; setting the index a combo already has would signal nothing. Changing an axis by hand
    // drops the remembered selection.
    dialog.ui->xAxisComboBox->setCurrentIndex(2);
    QVERIFY(dialog.arr_selected_columns.isEmpty());
}

void TstGraphDialog::layer_pairs_and_label_data()
{
    // The text shown in the kind combo, not the type written to the layer: "Horizontal Bar" is
    // written as "barh".
    QTest::addColumn<QString>("kind");
    // Positions in COLUMNS; -1 leaves the placeholder.
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("colour");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("pairs");
    QTest::addColumn<QString>("label");
    // Y, size and colour are all given columns, yet only x is written. A value left in a combo
    // that the kind does not use must not leak into the layer or its label.
    QTest::newRow("histogram ignores the hidden Y")
        << "Histogram" << 0 << 1 << 2 << 2 << "bins=20"
        << "[type|hist] [x|age] [bins|20]" << "Histogram (X: age, bins: 20)";
    QTest::newRow("boxplot") << "Boxplot" << 1 << -1 << -1 << -1 << ""
                             << "[type|boxplot] [x|income]" << "Boxplot (X: income)";
    // Size and colour are set to "segment" and "city" but belong to scatter layers alone, so the
    // option follows directly after y.
    QTest::newRow("plot never gets size or colour")
        << "Plot" << 0 << 1 << 2 << 5 << "linestyle=--"
        << "[type|plot] [x|age] [y|income] [linestyle|--]" << "Plot (X: age, Y: income, linestyle: --)";
    QTest::newRow("bar") << "Bar" << 5 << 1 << -1 << -1 << ""
                         << "[type|bar] [x|city] [y|income]" << "Bar (X: city, Y: income)";
    // X and Y are not swapped for the horizontal kind: x holds the column chosen in the X combo.
    QTest::newRow("horizontal bar") << "Horizontal Bar" << 5 << 0 << -1 << -1 << ""
                                    << "[type|barh] [x|city] [y|age]" << "Horizontal Bar (X: city, Y: age)";
    // Scatter writes s and c even when unset, with empty values, so that option pairs start at
    // position 5 whatever was chosen. The label turns those empty values into "None".
    QTest::newRow("scatter with placeholders")
        << "Scatter Plot" << 0 << 1 << -1 << -1 << ""
        << "[type|scatter] [x|age] [y|income] [s|] [c|]" << "Scatter Plot (X: age, Y: income, Size: None, Color: None)";
    // The unset size still takes position 3, which keeps colour at position 4 and the option at
    // position 5.
    QTest::newRow("scatter with colour and option")
        << "Scatter Plot" << 0 << 1 << -1 << 2 << "marker=x"
        << "[type|scatter] [x|age] [y|income] [s|] [c|segment] [marker|x]"
        << "Scatter Plot (X: age, Y: income, Size: None, Color: segment, marker: x)";
    // Column 4 has an empty name but is a real choice, so the layer is accepted without a message
    // and y is written empty. Dropping the pair would move alpha into the place of y.
    QTest::newRow("Y column with an empty name keeps its place")
        << "Plot" << 0 << 4 << -1 << -1 << "alpha=0.5"
        << "[type|plot] [x|age] [y|] [alpha|0.5]" << "Plot (X: age, Y: , alpha: 0.5)";
    // Position 3 is item 4 in the combos. The name has to be written as a column, while colour,
    // left on its placeholder, is written empty.
    QTest::newRow("columns named like the placeholders")
        << "Scatter Plot" << 3 << 3 << 3 << -1 << ""
        << "[type|scatter] [x|Select column] [y|Select column] [s|Select column] [c|]"
        << "Scatter Plot (X: Select column, Y: Select column, Size: Select column, Color: None)";
}

void TstGraphDialog::layer_pairs_and_label()
{
    QFETCH(QString, kind);
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, size);
    QFETCH(int, colour);
    QFETCH(QString, options);
    QFETCH(QString, pairs);
    QFETCH(QString, label);
    ModalScript script;
    GraphDialog dialog(nullptr, QStringLiteral("sales"), COLUMNS, {}, {});
    // The layer before it stays first.
    dialog.ui->graphTypeComboBox->setCurrentText(QStringLiteral("Histogram"));
    choose(dialog.ui->xAxisComboBox, 5);
    dialog.add_layer();
    dialog.ui->graphTypeComboBox->setCurrentText(kind);
    // setCurrentText() leaves a combo that is not editable unchanged when no item matches, so a
    // misspelt kind would otherwise go on testing the Histogram chosen before.
    QCOMPARE(dialog.ui->graphTypeComboBox->currentText(), kind);
    choose(dialog.ui->xAxisComboBox, x);
    // Set for each kind, including those that hide the combo; a hidden widget still takes a value
    // from code.
    choose(dialog.ui->yAxisComboBox, y);
    choose(dialog.ui->sizeComboBox, size);
    choose(dialog.ui->colorComboBox, colour);
    dialog.ui->additionalFeaturesTextEdit->setPlainText(options);
    dialog.add_layer();
    // Checked before the layers, so a refused layer fails with the text of its message and not
    // just with a wrong count.
    QCOMPARE(boxes(script), QStringList());
    QCOMPARE(dialog.arr_layer.size(), 2);
    QCOMPARE(layer_text(dialog.arr_layer.at(1)), pairs);
    QCOMPARE(dialog.ui->layersListWidget->count(), 2);
    QCOMPARE(dialog.ui->layersListWidget->item(0)->text(), QStringLiteral("Histogram (X: city)"));
    QCOMPARE(dialog.ui->layersListWidget->item(1)->text(), label);
    // The choices go back to their placeholders; the kind stays.
    QCOMPARE(dialog.ui->xAxisComboBox->currentIndex(), 0);
    QCOMPARE(dialog.ui->yAxisComboBox->currentIndex(), 0);
    QCOMPARE(dialog.ui->sizeComboBox->currentIndex(), 0);
    QCOMPARE(dialog.ui->colorComboBox->currentIndex(), 0);
    QVERIFY(dialog.ui->additionalFeaturesTextEdit->toPlainText().isEmpty());
    QCOMPARE(dialog.ui->graphTypeComboBox->currentText(), kind);
}

void TstGraphDialog::option_lines_data()
{
    QTest::addColumn<QString>("options");
    // The option pairs of the layer, or the message shown (and no layer).
    QTest::addColumn<QString>("pairs");
    QTest::addColumn<QString>("message");
    // Quotes are removed from the value, so the layer holds -- without them.
    QTest::newRow("double quotes") << "linestyle=\"--\"" << "[linestyle|--]" << "";
    QTest::newRow("single quotes") << "linestyle='--'" << "[linestyle|--]" << "";
    // Quotes go wherever they stand, not just around the value: O'Brien's loses both apostrophes
    // and becomes OBriens.
    QTest::newRow("quote inside a value") << "label=O'Brien's" << "[label|OBriens]" << "";
    // Neither side of the equals sign is trimmed; the blanks become part of the name and of the
    // value.
    QTest::newRow("blanks kept") << " linestyle = -- " << "[ linestyle | -- ]" << "";
    QTest::newRow("empty lines skipped") << "\nalpha=0.5\n\nzorder=2\n" << "[alpha|0.5] [zorder|2]" << "";
    // One bad line refuses the whole layer, so the valid alpha=0.5 before it is not kept either. A
    // line needs exactly one equals sign, and a=b=c has two.
    QTest::newRow("two equals")
        << "alpha=0.5\na=b=c" << ""
        << "Error: Please use feature_name=some_value format\nfor the below feature.\na=b=c";
    QTest::newRow("no equals") << "bold" << ""
                               << "Error: Please use feature_name=some_value format\nfor the below feature.\nbold";
    // Quotes are removed before the format is checked, which is why the message shows bold and not
    // 'bold'.
    QTest::newRow("quoted line is quoted without quotes")
        << "'bold'" << "" << "Error: Please use feature_name=some_value format\nfor the below feature.\nbold";
    // Skipping applies to empty lines alone. Three blanks make a line without an equals sign, and
    // the message repeats them untrimmed.
    QTest::newRow("blank-only line") << "alpha=1\n   " << ""
                                     << "Error: Please use feature_name=some_value format\nfor the below feature.\n   ";
}

void TstGraphDialog::option_lines()
{
    QFETCH(QString, options);
    QFETCH(QString, pairs);
    QFETCH(QString, message);
    ModalScript script;
    GraphDialog dialog(nullptr, QStringLiteral("sales"), COLUMNS, {}, {});
    // Boxplot has just two fixed pairs, type and x, so the pairs from position 2 on are the
    // options and mid(2) below cuts them out.
    dialog.ui->graphTypeComboBox->setCurrentText(QStringLiteral("Boxplot"));
    choose(dialog.ui->xAxisComboBox, 0);
    dialog.ui->additionalFeaturesTextEdit->setPlainText(options);
    dialog.add_layer();
    // An empty message marks a row whose layer must be accepted; the rows with a message go on to
    // the checks for a refused layer.
    if (message.isEmpty()) {
        QCOMPARE(boxes(script), QStringList());
        QCOMPARE(dialog.arr_layer.size(), 1);
        QCOMPARE(layer_text(dialog.arr_layer.at(0).mid(2)), pairs);
        return;
    }
    QCOMPARE(boxes(script), QStringList{message});
    QVERIFY(dialog.arr_layer.isEmpty());
    QCOMPARE(dialog.ui->layersListWidget->count(), 0);
    // Inputs stay as the user left them.
    QCOMPARE(dialog.ui->additionalFeaturesTextEdit->toPlainText(), options);
    QCOMPARE(dialog.ui->xAxisComboBox->currentText(), QStringLiteral("age"));
}

// A layer written elsewhere without its "y" pair: the label shows what exists.
void TstGraphDialog::label_never_reads_past_the_layer()
{
    // Labels are built here from hand-written layers, without a dialog. A missing y gives an empty
    // text after "Y: ", while a missing s or c gives "None", just as an empty one does.
    QCOMPARE(chart_layer_label({{"type", "plot"}, {"x", "age"}}), QStringLiteral("Plot (X: age, Y: )"));
    QCOMPARE(chart_layer_label({{"type", "scatter"}, {"x", "a"}, {"y", "b"}}),
             QStringLiteral("Scatter Plot (X: a, Y: b, Size: None, Color: None)"));
    QCOMPARE(chart_layer_label({{"type", "hist"}}), QStringLiteral("Histogram (X: )"));
    // A type that is none of the known kinds is an error and gets no fallback label.
    QVERIFY_THROWS_EXCEPTION(ZLVError, chart_layer_label({{"type", "pie"}, {"x", "a"}}));
}

void TstGraphDialog::kind_shows_its_axes()
{
    GraphDialog dialog(nullptr, QStringLiteral("sales"), COLUMNS, {}, {});
    QStringList kinds;
    for (int i = 0; i < dialog.ui->graphTypeComboBox->count(); ++i)
        kinds << dialog.ui->graphTypeComboBox->itemText(i);
    // Order counts: the first item is the kind a new dialog starts with, and other tests rely on
    // that being Plot.
    QCOMPARE(kinds, (QStringList{"Plot", "Histogram", "Boxplot", "Bar", "Horizontal Bar", "Scatter Plot"}));
    QCOMPARE(dialog.ui->graphTypeComboBox->currentText(), QStringLiteral("Plot"));
    // The dialog is never shown here, so isVisible() would be false for its children in any case.
    // isHidden() tells whether a widget was hidden explicitly.
    QVERIFY(dialog.ui->addNewGraphFrame->isHidden());
    QVERIFY(dialog.ui->applyPushButton->isHidden());
    QVERIFY(dialog.ui->updateLayerPushButton->isHidden());
    QVERIFY(dialog.ui->resampleFrame->isHidden());
    // Gives Y, size, colour and the Y label, in that order; the label has to come and go with its
    // combo.
    const auto shown = [&] {
        return QList<bool>{!dialog.ui->yAxisComboBox->isHidden(), !dialog.ui->sizeComboBox->isHidden(),
                           !dialog.ui->colorComboBox->isHidden(), !dialog.ui->yAxisLabel->isHidden()};
    };
    QCOMPARE(shown(), (QList<bool>{true, false, false, true}));
    dialog.ui->graphTypeComboBox->setCurrentText(QStringLiteral("Histogram"));
    QCOMPARE(shown(), (QList<bool>{false, false, false, false}));
    // Coming from Histogram, this also proves that a hidden Y axis is shown again.
    dialog.ui->graphTypeComboBox->setCurrentText(QStringLiteral("Horizontal Bar"));
    QCOMPARE(shown(), (QList<bool>{true, false, false, true}));
    dialog.ui->graphTypeComboBox->setCurrentText(QStringLiteral("Scatter Plot"));
    QCOMPARE(shown(), (QList<bool>{true, true, true, true}));

    // The advanced part follows the arrow alone.
    QVERIFY(!dialog.advanced_options_on());
    QVERIFY(dialog.ui->advanced_options_frame->isHidden());
    // The signal is emitted directly, which tests its connection without a mouse event. Each press
    // flips the state, so the second one below hides the frame again.
    emit dialog.ui->advanced_button->pressed();
    QVERIFY(dialog.advanced_options_on());
    QCOMPARE(dialog.ui->advanced_button->arrowType(), Qt::DownArrow);
    QVERIFY(!dialog.ui->advanced_options_frame->isHidden());
    emit dialog.ui->advanced_button->pressed();
    QVERIFY(dialog.ui->advanced_options_frame->isHidden());
}

void TstGraphDialog::delete_layer()
{
    ModalScript script;
    GraphDialog dialog(nullptr, QStringLiteral("sales"), COLUMNS, {}, {});
    // With no layer in the list there is no row to delete, and the click must end in a message.
    dialog.ui->deleteLayerPushButton->click();
    QCOMPARE(boxes(script), QStringList{"Error: Please select a layer to delete."});
    dialog.ui->graphTypeComboBox->setCurrentText(QStringLiteral("Histogram"));
    // Adding a layer puts X back on its placeholder, so the column is chosen anew each time. The
    // layers end up as age, income, city.
    for (int column : {0, 1, 5}) {
        choose(dialog.ui->xAxisComboBox, column);
        dialog.ui->addLayerPushButton->click();
    }
    QCOMPARE(dialog.arr_layer.size(), 3);
    // The current row need not be selected.
    dialog.ui->layersListWidget->selectionModel()->setCurrentIndex(dialog.ui->layersListWidget->model()->index(1, 0),
                                                                    QItemSelectionModel::NoUpdate);
    // Row 1 is current but not selected, so deletion has to go by the current row; income is the
    // layer that goes.
    dialog.ui->deleteLayerPushButton->click();
    QCOMPARE(dialog.arr_layer.size(), 2);
    // Pair 0 of a layer is its type and pair 1 its x, so at(1).second is the X column.
    QCOMPARE(dialog.arr_layer.at(0).at(1).second, QStringLiteral("age"));
    QCOMPARE(dialog.arr_layer.at(1).at(1).second, QStringLiteral("city"));
    QCOMPARE(dialog.ui->layersListWidget->item(1)->text(), QStringLiteral("Histogram (X: city)"));
    // Still the one message from the click on the empty list: neither the three additions nor the
    // deletion showed another.
    QCOMPARE(boxes(script).size(), 1);
}

// What the chart page does with an accepted dialog that holds no layer.
void TstGraphDialog::accepted_without_layers_takes_the_choice()
{
    ModalScript script;
    GraphDialog dialog(nullptr, QStringLiteral("sales"), COLUMNS, {}, {"age", "income"});
    // OK does not ask for a layer; the dialog closes as accepted with arr_layer still empty.
    dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Called after the dialog has closed, so the combos must still hold their choices. The kind
    // was never touched, which makes the layer a Plot of age against income.
    dialog.add_layer();
    QCOMPARE(dialog.arr_layer.size(), 1);
    QCOMPARE(layer_text(dialog.arr_layer.at(0)), QStringLiteral("[type|plot] [x|age] [y|income]"));
    QVERIFY(dialog.ui->displayLegendCheckBox->isChecked());

    GraphDialog empty(nullptr, QStringLiteral("sales"), COLUMNS, {}, {});
    // Both axes are unset, but one message appears, for X. Y is reported once X has a column.
    empty.add_layer();
    QCOMPARE(boxes(script), QStringList{"Error: Please select a column for X Axis."});
    QVERIFY(empty.arr_layer.isEmpty());
    choose(empty.ui->xAxisComboBox, 0);
    empty.add_layer();
    QCOMPARE(boxes(script).last(), QStringLiteral("Error: Please select a column for Y Axis."));
    QVERIFY(empty.arr_layer.isEmpty());
}

// The documentation button shows the options its opener (the chart page) takes, and opens no
// page of some other library; without them it is not offered.
void TstGraphDialog::features_documentation_shows_what_the_opener_gives()
{
    _urls.clear();
    // URL handlers hold for the whole process. While these are set, an attempt to open a web page
    // ends up in _urls and not in a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "record_url");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "record_url");
    // A failing QVERIFY or QCOMPARE returns from the function at once. The guard still removes the
    // handlers then, so none is left pointing at this object.
    const auto unset = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    });
    GraphDialog bare(nullptr, QStringLiteral("sales"), COLUMNS, {}, {});
    // Opens the advanced part first, so that a closed frame cannot be the reason for the missing
    // button. isVisibleTo() answers for a dialog that was never shown and takes hidden parents in
    // between into account.
    bare._on_advanced_button();
    QVERIFY(!bare.ui->tipPushButton->isVisibleTo(&bare));

    GraphDialog dialog(nullptr, QStringLiteral("sales"), COLUMNS, {}, {});
    // The text is given before the button is looked at, since the button is offered only when
    // there is something to show.
    dialog.set_features_documentation(QStringLiteral("Plot: linestyle"));
    dialog._on_advanced_button();
    QVERIFY(dialog.ui->tipPushButton->isVisibleTo(&dialog));
    ModalScript script;
    dialog.ui->tipPushButton->click();
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, QStringLiteral("Features documentation"));
    QCOMPARE(script.last().text, QStringLiteral("Plot: linestyle"));
    QVERIFY(_urls.isEmpty());
}

QObject *create_tst_graphdialog()
{
    // Created without a parent, so deleting it is up to the caller.
    return new TstGraphDialog;
}

#include "tst_graphdialog.moc"
