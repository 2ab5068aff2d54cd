// The generated forms of the recipe, flexible editor, probe, chart and code export dialogs: what
// their owners address by name, the rows they lay out, and the button box wiring.

#include "dialogs/codeexportdialog.h"
#include "dialogs/flexeditdialog.h"
#include "dialogs/graphdialog.h"
#include "dialogs/standalone_forms.h"

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace {

// The texts of a box layout's widgets, left to right; a button box gives its buttons' texts.
QStringList row_texts(QLayout *layout)
{
    QStringList texts;
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *widget = layout->itemAt(i)->widget();
        if (qobject_cast<QDialogButtonBox *>(widget)) {
            texts << QStringLiteral("OK Cancel");
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            texts << button->text();
        } else if (widget) {
            texts << widget->objectName();
        }
    }
    return texts;
}

// Every text and tool tip of the dialog's widgets, to show retranslateUi changes none.
QStringList all_texts(const QDialog &dialog)
{
    QStringList texts{dialog.windowTitle()};
    for (const QWidget *widget : dialog.findChildren<QWidget *>()) {
        texts << widget->objectName() + QLatin1Char('|') + widget->toolTip();
        if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
            texts << button->text();
    }
    return texts;
}

// Where the form put a widget: the layout that holds it and, in a grid, its cell (column, row).
struct Placement
{
    QString layout;
    QPoint cell{-1, -1};
};

Placement placement(QWidget &dialog, QWidget *widget)
{
    for (QLayout *layout : dialog.findChildren<QLayout *>()) {
        const int index = layout->indexOf(widget);
        if (index < 0)
            continue;
        Placement where{layout->objectName()};
        if (auto *grid = qobject_cast<QGridLayout *>(layout)) {
            int row = -1, column = -1, span = 0;
            grid->getItemPosition(index, &row, &column, &span, &span);
            where.cell = QPoint(column, row);
        }
        return where;
    }
    return {};
}

// The table columns of a form's widgets: object name, class, holding layout, grid cell and the
// initial check state (-1 for widgets that have none).
void add_widget_columns()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QPoint>("cell");
    QTest::addColumn<int>("checked");
}

void add_widget(const char *object, const char *cls, const char *layout, QPoint cell = {-1, -1}, int checked = -1)
{
    QTest::newRow(object) << QString::fromLatin1(object) << QString::fromLatin1(cls) << QString::fromLatin1(layout)
                          << cell << checked;
}

void check_widget(QDialog &dialog)
{
    QFETCH(QString, object);
    QFETCH(QString, cls);
    QFETCH(QString, layout);
    QFETCH(QPoint, cell);
    QFETCH(int, checked);
    auto *widget = dialog.findChild<QWidget *>(object);
    QVERIFY2(widget, qPrintable(object));
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), cls);
    const Placement where = placement(dialog, widget);
    QCOMPARE(where.layout, layout);
    QCOMPARE(where.cell, cell);
    if (checked >= 0) {
        auto *button = qobject_cast<QAbstractButton *>(widget);
        QVERIFY(button);
        QCOMPARE(int(button->isChecked()), checked);
    }
}

} // namespace

class TstDialogForms : public QObject
{
    Q_OBJECT

private slots:
    void forms_set_up_their_dialogs_data();
    void forms_set_up_their_dialogs();
    void recipe_form_accepts_before_later_handlers();
    void probe_form_pages();
    void chart_form_starts_empty();
    void chart_form_widgets_data();
    void chart_form_widgets();
    void script_export_form_initial_choices();
    void script_export_form_widgets_data();
    void script_export_form_widgets();
    void flex_edit_dialog_enlarges_only_its_editor();
};

void TstDialogForms::forms_set_up_their_dialogs_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("object_name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("size");
    // The bottom row, left to right.
    QTest::addColumn<QStringList>("row");
    QTest::newRow("recipe") << "recipe" << "StepsDialog" << "Steps" << QSize(986, 643)
                            << QStringList{"Remove Step", "Remove all", "Edit Step", "Manually edit detected steps",
                                           "Show Errors / Warnings", "OK Cancel"};
    QTest::newRow("flexible editor") << "flexedit" << "FlexEditDialog" << "Dialog" << QSize(678, 384)
                                     << QStringList{"first", "second", "OK Cancel"};
    QTest::newRow("probe") << "probe" << "TestDialog" << "Dialog" << QSize(752, 448)
                           << QStringList{"test1LineEdit", "Test 1", "Test 2", "test1Label"};
}

void TstDialogForms::forms_set_up_their_dialogs()
{
    QFETCH(QString, form);
    QFETCH(QString, object_name);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(QStringList, row);
    QDialog dialog;
    QLayout *bottom = nullptr;
    std::function<void()> retranslate;
    Ui::Form_recipe recipe;
    Ui::Form_flexedit flex;
    Ui::Form_probe probe;
    if (form == QLatin1String("recipe")) {
        recipe.setupUi(&dialog);
        bottom = recipe.horizontalLayout;
        QCOMPARE(recipe.verticalLayout->itemAt(0)->widget(), recipe.stepsListWidget);
        QVERIFY(recipe.stepsListWidget->wordWrap());
        QCOMPARE(recipe.stepsListWidget->count(), 0);
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QVERIFY(dialog.isModal());
        // Only "Remove Step" explains itself; "Remove all" has no picture.
        QVERIFY(!recipe.removeStep->toolTip().isEmpty());
        QVERIFY(recipe.removeAllSteps->icon().isNull());
        retranslate = [&] { recipe.retranslateUi(&dialog); };
    } else if (form == QLatin1String("flexedit")) {
        flex.setupUi(&dialog);
        bottom = flex.horizontalLayout;
        QCOMPARE(flex.verticalLayout->itemAt(0)->widget(), flex.mainPlainTextEdit);
        QVERIFY(flex.mainPlainTextEdit->toPlainText().isEmpty());
        QVERIFY(!flex.mainPlainTextEdit->isReadOnly());
        retranslate = [&] { flex.retranslateUi(&dialog); };
    } else {
        probe.setupUi(&dialog);
        bottom = probe.horizontalLayout;
        QCOMPARE(probe.verticalLayout_2->itemAt(1)->widget(), probe.buttonBox);
        retranslate = [&] { probe.retranslateUi(&dialog); };
    }
    QCOMPARE(dialog.objectName(), object_name);
    QCOMPARE(dialog.windowTitle(), title);
    QCOMPARE(dialog.size(), size);
    QCOMPARE(row_texts(bottom), row);
    const QStringList before = all_texts(dialog);
    retranslate();
    QCOMPARE(all_texts(dialog), before);

    auto *box = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QVERIFY(box);
    QCOMPARE(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QSignalSpy finished(&dialog, &QDialog::finished);
    box->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.last().at(0).toInt(), int(QDialog::Accepted));
    box->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(finished.last().at(0).toInt(), int(QDialog::Rejected));
}

// The recipe dialog connects its own OK handler after the form: the dialog is accepted by then.
void TstDialogForms::recipe_form_accepts_before_later_handlers()
{
    QDialog dialog;
    Ui::Form_recipe form;
    form.setupUi(&dialog);
    int result_seen = -1;
    QObject::connect(form.buttonBox, &QDialogButtonBox::accepted, &dialog,
                     [&] { result_seen = dialog.result(); });
    form.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(result_seen, int(QDialog::Accepted));
    // "Edit Step" and "Manually edit detected steps" show the same picture.
    QVERIFY(!form.viewEditStepPushButton->icon().isNull());
    QCOMPARE(form.viewEditStepPushButton->icon().pixmap(16).toImage(),
             form.editDPPushButton->icon().pixmap(16).toImage());
}

void TstDialogForms::probe_form_pages()
{
    QDialog dialog;
    Ui::Form_probe form;
    form.setupUi(&dialog);
    QCOMPARE(form.tabWidget->count(), 2);
    QCOMPARE(form.tabWidget->currentIndex(), 0);
    QCOMPARE(form.tabWidget->tabText(0), QStringLiteral("Tab 1"));
    QCOMPARE(form.tabWidget->tabText(1), QStringLiteral("Tab 2"));
    QCOMPARE(form.tab_2->layout(), form.verticalLayout_3);
    QCOMPARE(form.verticalLayout_3->count(), 0);
    QVERIFY(!form.test1TreeView->model());
    QCOMPARE(form.frame->frameShape(), QFrame::StyledPanel);
    QCOMPARE(form.frame->frameShadow(), QFrame::Raised);
    QCOMPARE(form.test1PushButton->parentWidget(), form.frame);
    // The test buttons are connected to nothing: a click leaves the dialog open.
    QSignalSpy finished(&dialog, &QDialog::finished);
    form.test1PushButton->click();
    form.test2PushButton->click();
    QCOMPARE(finished.count(), 0);
}

void TstDialogForms::chart_form_starts_empty()
{
    QDialog dialog;
    Ui::Form_chart form;
    form.setupUi(&dialog);
    QCOMPARE(dialog.objectName(), QStringLiteral("GraphDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Graph"));
    QCOMPARE(dialog.size(), QSize(446, 750));
    QCOMPARE(form.comboBox_4->count(), 1);
    QCOMPARE(form.comboBox_4->currentText(), QStringLiteral("Add New"));
    for (QComboBox *combo : {form.graphTypeComboBox, form.xAxisComboBox, form.yAxisComboBox, form.sizeComboBox,
                             form.colorComboBox}) {
        QCOMPARE(combo->count(), 0);
        QVERIFY(!combo->isEditable());
    }
    // X and Y share a row, size and colour the next.
    int row = -1, column = -1, span = 0;
    const auto cell = [&](QWidget *widget) {
        form.gridLayout->getItemPosition(form.gridLayout->indexOf(widget), &row, &column, &span, &span);
        return QPoint(column, row);
    };
    QCOMPARE(cell(form.graphTypeComboBox), QPoint(1, 0));
    QCOMPARE(cell(form.xAxisComboBox), QPoint(1, 1));
    QCOMPARE(cell(form.yAxisComboBox), QPoint(3, 1));
    QCOMPARE(cell(form.sizeComboBox), QPoint(1, 2));
    QCOMPARE(cell(form.colorComboBox), QPoint(3, 2));
    QCOMPARE(form.advanced_button->arrowType(), Qt::RightArrow);
    QVERIFY(form.advanced_button->isCheckable());
    QVERIFY(!form.advanced_button->isChecked());
    QVERIFY(!form.advanced_options_frame->isHidden());
    QVERIFY(form.displayLegendCheckBox->isChecked());
    QVERIFY(form.titleLineEdit->text().isEmpty());
    QVERIFY(!form.additionalFeaturesTextEdit->acceptRichText());
    QCOMPARE(form.additionalFeaturesTextEdit->placeholderText(), QStringLiteral("feature=value"));
    QCOMPARE(form.additionalFeaturesTextEdit->maximumHeight(), 60);
    QCOMPARE(form.layersListWidget->count(), 0);
    QCOMPARE(form.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Apply lies outside the button box and closes nothing.
    QSignalSpy finished(&dialog, &QDialog::finished);
    form.applyPushButton->click();
    QCOMPARE(finished.count(), 0);
    form.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TstDialogForms::script_export_form_initial_choices()
{
    QDialog dialog;
    Ui::Form_scriptexport form;
    form.setupUi(&dialog);
    QCOMPARE(dialog.objectName(), QStringLiteral("CodeExportDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Code Export"));
    QCOMPARE(dialog.size(), QSize(490, 574));
    const QList<QCheckBox *> engines{form.pandasCheckBox, form.daskCheckBox, form.rapidsCheckBox,
                                     form.rapidsDaskCheckBox, form.sparkCheckBox};
    QList<bool> checked;
    for (QCheckBox *box : engines)
        checked << box->isChecked();
    QCOMPARE(checked, (QList<bool>{true, false, false, false, false}));
    QCOMPARE(QList<bool>({form.airflowCheckBox->isChecked(), form.pythonLibCheckBox->isChecked(),
                          form.jupyterCheckBox->isChecked()}),
             (QList<bool>{true, false, false}));
    QVERIFY(form.view_exported_code_check->isChecked());
    QVERIFY(form.save_conn_to_file_check->isChecked());
    QVERIFY(!form.save_cloud_credentials_check->isChecked());
    QVERIFY(form.export_name_edit->text().isEmpty());
    QCOMPARE(form.rapidsDaskCheckBox->text(), QStringLiteral("RAPIDS+DASK (multi-GPU)"));
    QVERIFY(form.pandasCheckBox->text().isEmpty());
    QCOMPARE(form.pythonLibPushButton->text(), QStringLiteral("  Python Library "));
    QCOMPARE(form.airflowPushButton->text(), QStringLiteral("  Airflow "));
    // Each template button explains its own template.
    QCOMPARE(form.pythonLibPushButton->toolTip(),
             QStringLiteral("One self-sufficient Python Library will be created for each data platform"));
    QVERIFY2(form.airflowPushButton->toolTip().contains(QStringLiteral("Airflow pipeline")),
             qPrintable(form.airflowPushButton->toolTip()));
    QCOMPARE(form.header_img_label->text(), QStringLiteral("header_img"));
    // The grids' rows differ from the creation order; RAPIDS+DASK sits in the logo column.
    int row = -1, column = -1, span = 0;
    const auto cell = [&](QGridLayout *grid, QWidget *widget) {
        grid->getItemPosition(grid->indexOf(widget), &row, &column, &span, &span);
        return QPoint(column, row);
    };
    QCOMPARE(cell(form.gridLayout_2, form.pandasCheckBox), QPoint(0, 2));
    QCOMPARE(cell(form.gridLayout_2, form.rapidsDaskCheckBox), QPoint(1, 6));
    QCOMPARE(cell(form.gridLayout_2, form.sparkPushButton), QPoint(1, 8));
    QCOMPARE(cell(form.gridLayout_3, form.airflowCheckBox), QPoint(0, 2));
    QCOMPARE(cell(form.gridLayout_3, form.jupyterPushButton), QPoint(1, 4));
    QCOMPARE(cell(form.gridLayout, form.save_cloud_credentials_check), QPoint(1, 3));
    QCOMPARE(form.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

void TstDialogForms::chart_form_widgets_data()
{
    add_widget_columns();
    add_widget("addNewGraphFrame", "QFrame", "verticalLayout_2");
    add_widget("comboBox_4", "QComboBox", "horizontalLayout_9");
    add_widget("pushButton_2", "QPushButton", "horizontalLayout_9");
    add_widget("label_8", "QLabel", "gridLayout", {0, 0});
    add_widget("graphTypeComboBox", "QComboBox", "gridLayout", {1, 0});
    add_widget("xAxisLabel", "QLabel", "gridLayout", {0, 1});
    add_widget("xAxisComboBox", "QComboBox", "gridLayout", {1, 1});
    add_widget("yAxisLabel", "QLabel", "gridLayout", {2, 1});
    add_widget("yAxisComboBox", "QComboBox", "gridLayout", {3, 1});
    add_widget("sizeLabel", "QLabel", "gridLayout", {0, 2});
    add_widget("sizeComboBox", "QComboBox", "gridLayout", {1, 2});
    add_widget("colorLabel", "QLabel", "gridLayout", {2, 2});
    add_widget("colorComboBox", "QComboBox", "gridLayout", {3, 2});
    add_widget("advanced_button", "QToolButton", "verticalLayout_2", {-1, -1}, 0);
    add_widget("advanced_options_frame", "QFrame", "verticalLayout_2");
    add_widget("fastUndoCheckBox", "QCheckBox", "horizontalLayout_4", {-1, -1}, 0);
    add_widget("sampleSizeLineEdit", "QLineEdit", "horizontalLayout_4");
    add_widget("layersListWidget", "QListWidget", "verticalLayout");
    add_widget("addLayerPushButton", "QPushButton", "horizontalLayout_2");
    add_widget("deleteLayerPushButton", "QPushButton", "horizontalLayout_2");
    add_widget("updateLayerPushButton", "QPushButton", "horizontalLayout_2");
    add_widget("titleLineEdit", "QLineEdit", "horizontalLayout_3");
    add_widget("displayLegendCheckBox", "QCheckBox", "horizontalLayout_3", {-1, -1}, 1);
    add_widget("tipPushButton", "QPushButton", "horizontalLayout_5");
    add_widget("additionalFeaturesTextEdit", "QTextEdit", "verticalLayout");
    add_widget("applyPushButton", "QPushButton", "horizontalLayout");
    add_widget("buttonBox", "QDialogButtonBox", "horizontalLayout");
}

void TstDialogForms::chart_form_widgets()
{
    QDialog dialog;
    Ui::Form_chart form;
    form.setupUi(&dialog);
    check_widget(dialog);
}

void TstDialogForms::script_export_form_widgets_data()
{
    add_widget_columns();
    add_widget("header_img_label", "QLabel", "horizontalLayout_2");
    add_widget("title_label", "QLabel", "horizontalLayout_2");
    add_widget("frame_3", "QFrame", "verticalLayout_3");
    add_widget("data_platform_label", "QLabel", "gridLayout_2", {1, 0});
    add_widget("pandasCheckBox", "QCheckBox", "gridLayout_2", {0, 2}, 1);
    add_widget("pandasPushButton", "QPushButton", "gridLayout_2", {1, 2});
    add_widget("daskCheckBox", "QCheckBox", "gridLayout_2", {0, 3}, 0);
    add_widget("daskPushButton", "QPushButton", "gridLayout_2", {1, 3});
    add_widget("rapidsCheckBox", "QCheckBox", "gridLayout_2", {0, 4}, 0);
    add_widget("rapidsPushButton", "QPushButton", "gridLayout_2", {1, 4});
    add_widget("rapidsDaskCheckBox", "QCheckBox", "gridLayout_2", {1, 6}, 0);
    add_widget("sparkCheckBox", "QCheckBox", "gridLayout_2", {0, 8}, 0);
    add_widget("sparkPushButton", "QPushButton", "gridLayout_2", {1, 8});
    add_widget("code_template_label", "QLabel", "gridLayout_3", {1, 0});
    add_widget("airflowCheckBox", "QCheckBox", "gridLayout_3", {0, 2}, 1);
    add_widget("airflowPushButton", "QPushButton", "gridLayout_3", {1, 2});
    add_widget("pythonLibCheckBox", "QCheckBox", "gridLayout_3", {0, 3}, 0);
    add_widget("pythonLibPushButton", "QPushButton", "gridLayout_3", {1, 3});
    add_widget("jupyterCheckBox", "QCheckBox", "gridLayout_3", {0, 4}, 0);
    add_widget("jupyterPushButton", "QPushButton", "gridLayout_3", {1, 4});
    add_widget("export_name_label", "QLabel", "gridLayout", {0, 0});
    add_widget("export_name_edit", "QLineEdit", "gridLayout", {1, 0});
    add_widget("view_exported_code_check", "QCheckBox", "gridLayout", {1, 1}, 1);
    add_widget("save_conn_to_file_check", "QCheckBox", "gridLayout", {1, 2}, 1);
    add_widget("save_cloud_credentials_check", "QCheckBox", "gridLayout", {1, 3}, 0);
    add_widget("buttonBox", "QDialogButtonBox", "verticalLayout_3");
}

void TstDialogForms::script_export_form_widgets()
{
    QDialog dialog;
    Ui::Form_scriptexport form;
    form.setupUi(&dialog);
    check_widget(dialog);
}

// The dialog sets nothing but its editor's font: the caller gives title, buttons and text.
void TstDialogForms::flex_edit_dialog_enlarges_only_its_editor()
{
    QDialog plain;
    Ui::Form_flexedit form;
    form.setupUi(&plain);
    FlexEditDialog dialog(nullptr);
    QCOMPARE(dialog.ui->mainPlainTextEdit->font().pointSize(), form.mainPlainTextEdit->font().pointSize() + 3);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Dialog"));
    QCOMPARE(dialog.ui->firstPushButton->text(), QStringLiteral("first"));
    QCOMPARE(dialog.ui->secondPushButton->text(), QStringLiteral("second"));
    QCOMPARE(dialog.ui->firstPushButton->font().pointSize(), form.firstPushButton->font().pointSize());
    dialog.ui->mainPlainTextEdit->setPlainText(QStringLiteral("col[a] > 1\n  and col[b] == 'x'"));
    dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.ui->mainPlainTextEdit->toPlainText(), QStringLiteral("col[a] > 1\n  and col[b] == 'x'"));
}

QObject *create_tst_dialogforms()
{
    return new TstDialogForms;
}

#include "tst_dialogforms.moc"
