// The generated sampling and value-picker forms: names, cells and starting values that the
// widgets built on them address.
#include "testclasses.h"

#include "common/commonwidgets_forms.h"

#include <QDialog>
#include <QGridLayout>
#include <QTest>
#include <QTimer>

// Builds each generated form on a bare dialog or widget and compares the resulting widget tree,
// layout cells and starting values with fixed expectations. Every test makes its own host and Ui
// struct and calls setupUi first, because the Ui pointers are not set before that call. cell_of
// turns a grid position into a point, so one comparison covers row and column. The tests share no
// state and can run in any order.
class TestForms : public QObject
{
    Q_OBJECT

private:
    // Gives the column as x and the row as y, so a widget in row 1, column 0 yields QPoint(0, 1).
    // The two failure values are negative and cannot equal a real cell: (-1, -1) means the widget
    // is not directly in this grid, (-2, -2) that it covers more than one cell.
    static QPoint cell_of(QGridLayout *grid, QWidget *widget)
    {
        // indexOf looks at the items of this layout and not into nested ones. The early return
        // matters because getItemPosition leaves the four integers unset for an invalid index.
        const int index = grid->indexOf(widget);
        if (index < 0)
            return {-1, -1};
        int row, column, row_span, column_span;
        grid->getItemPosition(index, &row, &column, &row_span, &column_span);
        if (row_span != 1 || column_span != 1)
            return {-2, -2};
        return {column, row};
    }

private slots:
    void advancedFormTree();
    void advancedFormStartValues();
    void samplingRowTree();
    void samplingRowInputs();
    void valuePickerForm();
};

// Checks structure rather than wording: which group box owns a widget, which cell holds it and in
// what order the Tab key reaches it.
void TestForms::advancedFormTree()
{
    QDialog dialog;
    Ui::FormSamplingadvancedBase ui;
    ui.setupUi(&dialog);

    QCOMPARE(dialog.objectName(), QStringLiteral("SamplingadvancedBase"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Advanced Sampling Dialog"));
    // Only the width has a lower bound; a height of 0 leaves the minimum height to the layout.
    QCOMPARE(dialog.minimumSize(), QSize(330, 0));

    // The table copies pointers out of ui, so it has to be built after setupUi. Its numbers are in
    // the order row, column, the reverse of what cell_of returns.
    struct Cell { QWidget *widget; QGridLayout *grid; QWidget *parent; int row; int column; };
    const QList<Cell> cells = {
        {ui.label_7, ui.gridLayout_6, ui.file_info_group_box, 0, 0},
        {ui.estimated_total_rows_label, ui.gridLayout_6, ui.file_info_group_box, 0, 1},
        {ui.label_8, ui.gridLayout_6, ui.file_info_group_box, 1, 0},
        {ui.file_size_label, ui.gridLayout_6, ui.file_info_group_box, 1, 1},
        {ui.label, ui.gridLayout_2, ui.app_settings_groupbox, 0, 0},
        {ui.sampling_technique_combobox, ui.gridLayout_2, ui.app_settings_groupbox, 0, 1},
        {ui.label_2, ui.gridLayout_2, ui.app_settings_groupbox, 1, 0},
        {ui.read_percentage_app_spin_box, ui.gridLayout_2, ui.app_settings_groupbox, 1, 1},
        {ui.label_4, ui.gridLayout_2, ui.app_settings_groupbox, 2, 0},
        {ui.read_rows_app_line_edit, ui.gridLayout_2, ui.app_settings_groupbox, 2, 1},
        {ui.label_5, ui.gridLayout, ui.node_settings_group_box, 0, 0},
        {ui.engine_combo_box, ui.gridLayout, ui.node_settings_group_box, 0, 1},
        {ui.read_rows_node_label, ui.gridLayout, ui.node_settings_group_box, 1, 0},
        {ui.read_rows_node_combo, ui.gridLayout, ui.node_settings_group_box, 1, 1},
        {ui.run_steps_only_on_cloud_checkbox, ui.gridLayout, ui.node_settings_group_box, 2, 1},
        {ui.run_steps_only_on_cloud_help_button, ui.gridLayout, ui.node_settings_group_box, 2, 2},
    };
    for (const Cell &cell : cells) {
        // Owner and cell are tested separately, since the grid position says nothing about the
        // parent. The object name is given as the message because the source line is the same for
        // all sixteen entries.
        QVERIFY2(cell.widget->parentWidget() == cell.parent, qPrintable(cell.widget->objectName()));
        // Column goes first here to match cell_of: the engine label's neighbour at row 0, column 1
        // becomes QPoint(1, 0).
        QCOMPARE(cell_of(cell.grid, cell.widget), QPoint(cell.column, cell.row));
    }
    // Row 2 of the node grid starts with an empty cell.
    QVERIFY(!ui.gridLayout->itemAtPosition(2, 0));
    // Layouts are not widgets and do not show up as parents, so the boxes report the dialog itself
    // however the layouts are nested.
    for (QGroupBox *box : {ui.file_info_group_box, ui.app_settings_groupbox, ui.node_settings_group_box})
        QCOMPARE(box->parentWidget(), &dialog);
    QCOMPARE(ui.button_box->parentWidget(), &dialog);
    QCOMPARE(ui.button_box->standardButtons(),
             QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QCOMPARE(ui.label_8->maximumWidth(), 100);
    QCOMPARE(ui.label_4->maximumWidth(), 100);

    // Focus follows creation order: in the node box the rows combo comes before the engine.
    QList<QWidget *> chain;
    // Walks the focus ring and keeps widgets that take Tab focus and sit directly in a group box.
    // That drops labels, the dialog buttons, whose parent is the button box, and inner editors,
    // whose parent is the combo or spin box. The chain is circular, so with fewer than seven
    // matches it would come round, repeat an entry and fail the comparison below instead of
    // running off an end.
    for (QWidget *w = ui.sampling_technique_combobox; chain.size() < 7; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && qobject_cast<QGroupBox *>(w->parentWidget()))
            chain.append(w);
    const QList<QWidget *> expected = {ui.sampling_technique_combobox, ui.read_percentage_app_spin_box,
                                       ui.read_rows_app_line_edit, ui.read_rows_node_combo,
                                       ui.engine_combo_box, ui.run_steps_only_on_cloud_checkbox,
                                       ui.run_steps_only_on_cloud_help_button};
    QCOMPARE(chain, expected);
}

// Pins what the bare form holds before any dialog code fills it; code built on the form may leave
// some of these values showing.
void TestForms::advancedFormStartValues()
{
    QDialog dialog;
    Ui::FormSamplingadvancedBase ui;
    ui.setupUi(&dialog);

    QCOMPARE(ui.file_info_group_box->title(), QStringLiteral("File Info"));
    QCOMPARE(ui.app_settings_groupbox->title(), QStringLiteral("App Settings"));
    QCOMPARE(ui.node_settings_group_box->title(), QStringLiteral("Node Settings"));
    QCOMPARE(ui.estimated_total_rows_label->text(),
             QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">1,000,000"
                            "</span></p></body></html>"));
    // With the format fixed to rich text the markup is rendered as such, without the guess a label
    // makes under AutoText.
    QCOMPARE(ui.estimated_total_rows_label->textFormat(), Qt::RichText);
    QCOMPARE(ui.file_size_label->text(),
             QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">234 MB"
                            "</span></p></body></html>"));
    // Zero is allowed here, while the spin box of the one-row form starts at 1. The starting
    // figures agree with each other: 10 percent of the 1,000,000 rows shown above is the 100,000
    // in the line edit.
    QCOMPARE(ui.read_percentage_app_spin_box->minimum(), 0);
    QCOMPARE(ui.read_percentage_app_spin_box->maximum(), 100);
    QCOMPARE(ui.read_percentage_app_spin_box->value(), 10);
    QCOMPARE(ui.read_rows_app_line_edit->text(), QStringLiteral("100,000"));
    QVERIFY(ui.read_rows_node_combo->isEditable());
    QVERIFY(!ui.engine_combo_box->isEditable());
    // Counts cannot be negative, so a sum of 0 proves that all three combo boxes are empty.
    QCOMPARE(ui.sampling_technique_combobox->count() + ui.engine_combo_box->count()
                 + ui.read_rows_node_combo->count(), 0);
    QVERIFY(!ui.run_steps_only_on_cloud_checkbox->isChecked());
    QCOMPARE(ui.run_steps_only_on_cloud_help_button->text(), QStringLiteral("?"));
    QCOMPARE(ui.run_steps_only_on_cloud_help_button->toolTip(),
             QStringLiteral("Normally, steps run both on the app and on the Cloud Worker in an async "
                            "fashion to execute faster.\nIf you check this option, all steps will "
                            "only run on Cloud Worker, turning the app into a thin client. "));

    // Re-translating a built form changes no text.
    ui.read_rows_app_line_edit->setText(QStringLiteral("5"));
    // If retranslateUi set the line edit's text, 100,000 would come back here and the edited 5
    // would be lost.
    ui.retranslateUi(&dialog);
    QCOMPARE(ui.read_rows_app_line_edit->text(), QStringLiteral("5"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Advanced Sampling Dialog"));
}

// The host is a plain widget, as this form is a row to be embedded and not a dialog of its own.
void TestForms::samplingRowTree()
{
    QWidget widget;
    Ui::FormSamplingBase ui;
    ui.setupUi(&widget);

    QCOMPARE(widget.objectName(), QStringLiteral("SamplingBase"));
    QCOMPARE(widget.windowTitle(), QStringLiteral("Form"));
    // QMargins takes left, top, right, bottom, so the 5 is the bottom margin.
    QCOMPARE(ui.gridLayout->contentsMargins(), QMargins(12, 10, 12, 5));
    // The outer grid belongs to the widget; the controls sit in sampling_grid_layout, which is why
    // the cells below are asked from that one.
    QCOMPARE(widget.layout(), ui.gridLayout);

    const QList<QWidget *> columns = {ui.read_label, ui.sampling_technique_combobox,
                                      ui.read_rows_app_line_edit, ui.label,
                                      ui.read_percentage_app_spin_box, ui.label_2,
                                      ui.advanced_settings_push_button,
                                      ui.selected_advanced_settings_description_label};
    // The position in the list is the expected column, so ui.label at index 3 must give QPoint(3,
    // 0). A control added in the middle shifts the later ones and also the spacer's column 8
    // below.
    for (int column = 0; column < columns.size(); ++column) {
        QCOMPARE(columns[column]->parentWidget(), &widget);
        QCOMPARE(cell_of(ui.sampling_grid_layout, columns[column]), QPoint(column, 0));
    }
    QLayoutItem *spacer = ui.sampling_grid_layout->itemAtPosition(0, 8);
    // itemAtPosition gives null for an empty cell and spacerItem gives null for a cell holding a
    // widget; both are ruled out before the pointer is used.
    QVERIFY(spacer && spacer->spacerItem());
    QCOMPARE(spacer->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    // A wide row stays packed to the left: the spacer takes the extra width.
    widget.resize(1400, 62);
    widget.show();
    // Widths and positions are settled when the shown window is laid out, so they are read only
    // after it is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QVERIFY(ui.sampling_technique_combobox->width() >= 100);
    QVERIFY(ui.sampling_technique_combobox->width() <= 120);
    QVERIFY(ui.read_rows_app_line_edit->width() <= 100);
    // The last control has to end in the left half of the 1400 pixels. If the controls shared the
    // extra width, this edge would move far to the right.
    QVERIFY(ui.selected_advanced_settings_description_label->geometry().right() < 700);
}

void TestForms::samplingRowInputs()
{
    QWidget widget;
    Ui::FormSamplingBase ui;
    ui.setupUi(&widget);

    QCOMPARE(ui.sampling_technique_combobox->count(), 0);
    QCOMPARE(ui.sampling_technique_combobox->currentText(), QString());
    // Plain digits here, unlike the grouped 100,000 in the advanced form.
    QCOMPARE(ui.read_rows_app_line_edit->text(), QStringLiteral("100000"));
    QCOMPARE(ui.read_rows_app_line_edit->alignment(),
             Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    // With neither a validator nor an input mask the field accepts any text, so judging what was
    // typed falls to the code that uses the form.
    QVERIFY(!ui.read_rows_app_line_edit->validator());
    QCOMPARE(ui.read_rows_app_line_edit->inputMask(), QString());
    QCOMPARE(ui.read_percentage_app_spin_box->value(), 1);
    // QSpinBox clamps instead of refusing: with the range 1 to 100, setting 0 leaves 1 and setting
    // 101 gives 100.
    ui.read_percentage_app_spin_box->setValue(0);
    QCOMPARE(ui.read_percentage_app_spin_box->value(), 1);
    ui.read_percentage_app_spin_box->setValue(101);
    QCOMPARE(ui.read_percentage_app_spin_box->value(), 100);
    QCOMPARE(ui.read_label->text(), QStringLiteral("Read "));
    QCOMPARE(ui.label->text(), QStringLiteral("<html><head/><body><p>rows,  or ~ </p></body></html>"));
    QCOMPARE(ui.label_2->text(), QStringLiteral("<html><head/><body><p>% of total</p></body></html>"));
    QCOMPARE(ui.advanced_settings_push_button->text(), QStringLiteral("Advanced"));
    QCOMPARE(ui.selected_advanced_settings_description_label->text(), QStringLiteral("engine"));
}

void TestForms::valuePickerForm()
{
    QDialog dialog;
    Ui::Form_valuepicker ui;
    ui.setupUi(&dialog);

    QCOMPARE(dialog.objectName(), QStringLiteral("PickValuesDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Pick Values"));
    // Read before the resize further down, which replaces the form's own size.
    QCOMPARE(dialog.size(), QSize(384, 467));
    QCOMPARE(ui.listWidget->maximumWidth(), 500);
    QCOMPARE(ui.listWidget->count(), 2);
    QCOMPARE(ui.listWidget->item(0)->text(), QStringLiteral("Item 1"));
    QCOMPARE(ui.listWidget->item(0)->checkState(), Qt::Checked);
    QCOMPARE(ui.listWidget->item(1)->checkState(), Qt::Unchecked);
    // Compared as an exact set, so an extra flag fails too. Dragging, which a QListWidgetItem
    // allows by default, is left out.
    QCOMPARE(ui.listWidget->item(1)->flags(),
             Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    // The list and the buttons stack in one box; the list is never wider than 500.
    QCOMPARE(dialog.layout(), ui.verticalLayout);
    QCOMPARE(ui.verticalLayout->indexOf(ui.listWidget), 0);
    QCOMPARE(ui.verticalLayout->indexOf(ui.buttonBox), 1);
    QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
    dialog.resize(900, 600);
    dialog.show();
    // The dialog is 900 wide, so without the maximum the list would be stretched well past 500.
    // The layout may settle after show returns, hence the retrying check.
    QTRY_VERIFY(ui.listWidget->width() <= 500);
    // Translating again changes no text, no tick and keeps the sorting switch as it was.
    ui.listWidget->item(1)->setText(QStringLiteral("edited"));
    ui.listWidget->item(1)->setCheckState(Qt::Checked);
    // Sorting is switched on after the edits: while it is on, a changed text can move its item,
    // and item(1) would then be a different one.
    ui.listWidget->setSortingEnabled(true);
    ui.retranslateUi(&dialog);
    QCOMPARE(ui.listWidget->item(1)->text(), QStringLiteral("edited"));
    QCOMPARE(ui.listWidget->item(1)->checkState(), Qt::Checked);
    QVERIFY(ui.listWidget->isSortingEnabled());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Pick Values"));
    // exec makes the dialog modal and shows it, and modality takes effect when a window is shown,
    // so the earlier show is undone first.
    dialog.hide();

    // exec blocks, so the click is queued beforehand; a zero timer fires once the dialog's own
    // event loop runs. If the button box were not connected to the dialog, exec would not return.
    QTimer::singleShot(0, ui.buttonBox->button(QDialogButtonBox::Ok), &QPushButton::click);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QTimer::singleShot(0, ui.buttonBox->button(QDialogButtonBox::Cancel), &QPushButton::click);
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
}

ZLV_REGISTER_TEST(TestForms)
#include "tst_forms.moc"
