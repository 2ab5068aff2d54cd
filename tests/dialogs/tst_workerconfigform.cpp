// The Cloud Worker configuration form: the names, texts and focus order its dialog relies on.

#include "dialogs/dialogs_forms.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

// Builds the form on a fresh QDialog for every test function and data row, then reads it back
// through the Ui struct's pointers or by object name with findChild. Qt Test calls init() and
// cleanup() around each run, so a test may click, retitle or show the dialog without affecting the
// next one. The table-driven tests take their rows from the matching _data slots. Together they
// pin the layout tree, the starting property values, the Tab order and what a click or
// retranslateUi() leaves alone.
class TstWorkerConfigForm : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and once more for every data row, so all tests start from an
    // untouched form.
    void init()
    {
        dialog = std::make_unique<QDialog>();
        ui = std::make_unique<Ui::FormWorkerconfig>();
        ui->setupUi(dialog.get());
    }
    void cleanup()
    {
        // The Ui struct holds pointers to widgets that live under the dialog, so it goes first and
        // never outlives what it points to.
        ui.reset();
        dialog.reset();
    }

    void root()
    {
        QCOMPARE(dialog->objectName(), QString("CloudWorkerConfigDialogBase"));
        QCOMPARE(dialog->windowTitle(), QString("Cloud Worker Configuration"));
        QCOMPARE(dialog->size(), QSize(483, 614));
        QCOMPARE(dialog->layout(), ui->verticalLayout_2);
        // The item order below is the top-to-bottom order on screen. An item answers only the
        // accessor that matches its kind: layout() is null for a widget item, and widget() is null
        // for a nested layout.
        QCOMPARE(ui->verticalLayout_2->count(), 6);
        QCOMPARE(ui->verticalLayout_2->itemAt(0)->layout(), ui->title_h_layout);
        QCOMPARE(ui->verticalLayout_2->itemAt(1)->layout(), ui->main_group_v_layout);
        QCOMPARE(ui->verticalLayout_2->itemAt(2)->widget(), ui->node_details_button);
        QCOMPARE(ui->verticalLayout_2->itemAt(3)->widget(), ui->cloud_node_details_frame);
        QVERIFY(ui->verticalLayout_2->itemAt(4)->spacerItem());
        QCOMPARE(ui->verticalLayout_2->itemAt(5)->layout(), ui->buttons_h_layout);
    }

    void texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        // Every expected text is non-empty. This matters because a property that does not exist
        // reads as an empty string, so such a lookup fails here and cannot pass by accident.
        const QList<std::pair<const char *, const char *>> rows = {
            {"header_img_label", "header_img"},
            {"title_label", "View and edit the Cloud Worker configuration that powers your worksheet. Change sampling "
                            "settings or load a different data source. Move to an entirely new Cloud Worker if you "
                            "need more capacity."},
            {"data_source_group_box", "Data Source"},
            {"conn_img_label", "conn_img"},
            {"data_source_label", "Select data source..."},
            {"data_source_tool_button", "..."},
            {"sampling_settings_groupbox", "Sampling Settings"},
            {"cloud_node_settings_group_box", "Cloud Worker"},
            {"selected_node_status_label", "Cloud Worker status"},
            {"node_details_button", "Cloud Worker Details"},
            {"instance_details_group_box", "Instance Details"},
            {"capacity_details_group_box", "Capacity Details"},
            {"worker_details_group_box", "Process Details"},
            {"reload_button", "Reload"},
            {"replicate_button", "Replicate"},
        };
        for (const auto &[name, text] : rows)
            QTest::newRow(name) << QString(name) << QString(text);
    }
    void texts()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        // The search covers the whole widget tree, not just direct children, so a row needs only
        // the object name and not where the widget sits.
        QObject *object = dialog->findChild<QObject *>(name);
        QVERIFY2(object, qPrintable(name));
        // A group box keeps its caption in "title", while the labels and buttons in the table use
        // "text". Going through properties lets one test cover all these classes without casts.
        const QVariant value = object->inherits("QGroupBox") ? object->property("title") : object->property("text");
        QCOMPARE(value.toString(), text);
    }

    // Caption and value label of each details row; values start empty.
    void details_rows_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("caption_name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("value_name");
        // The row number is the position within the named form layout, so inserting a row in the
        // middle shifts every later entry of that layout. The value label's name also serves as
        // the data tag and has to stay unique for a failure to be traceable.
        const QList<std::tuple<const char *, int, const char *, const char *, const char *>> rows = {
            {"formLayout", 0, "region_name_label", "Region", "region_name_value_label"},
            {"formLayout", 1, "label", "Name", "cloud_node_name_value_label"},
            {"formLayout", 2, "label_5", "Instance Id", "instance_id_value_label"},
            {"formLayout", 3, "label_7", "Instance Type", "instance_type_value_label"},
            {"formLayout", 4, "label_9", "State", "cloud_node_state_value_label"},
            {"formLayout", 5, "label_8", "Version", "node_version_value_label"},
            {"formLayout_4", 0, "label_3", "CPU", "cpu_value_label"},
            {"formLayout_4", 1, "label_17", "GPU", "gpu_value_label"},
            {"formLayout_4", 2, "label_15", "Total Memory", "total_memory_value_label"},
            {"formLayout_4", 3, "label_6", "Free Memory", "free_memory_value_label"},
            {"formLayout_4", 4, "label_10", "Free Memory %", "free_memory_percentage_value_label"},
            {"formLayout_4", 5, "label_12", "Workers", "workers_value_label"},
            {"formLayout_3", 0, "label_2", "Process Id", "worker_id_value_label"},
            {"formLayout_3", 1, "label_4", "OS pid", "process_id_value_label"},
            {"formLayout_3", 2, "label_11", "Memory Used", "worker_memory_value_label"},
        };
        for (const auto &[layout, row, caption_name, caption, value_name] : rows)
            QTest::newRow(value_name) << QString(layout) << row << QString(caption_name) << QString(caption)
                                      << QString(value_name);
    }
    void details_rows()
    {
        QFETCH(QString, layout);
        QFETCH(int, row);
        QFETCH(QString, caption_name);
        QFETCH(QString, caption);
        QFETCH(QString, value_name);
        auto *form = dialog->findChild<QFormLayout *>(layout);
        // A failed QVERIFY returns from the test function, so the form is used below only when it
        // was found.
        QVERIFY(form);
        // qobject_cast yields null for anything that is not a QLabel, so the check after both
        // casts also covers the widget type.
        auto *caption_label = qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        auto *value_label = qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::FieldRole)->widget());
        QVERIFY(caption_label && value_label);
        QCOMPARE(caption_label->objectName(), caption_name);
        QCOMPARE(caption_label->text(), caption);
        QCOMPARE(value_label->objectName(), value_name);
        QVERIFY(value_label->text().isEmpty());
        // The value label must be a direct child of a group box; a plain frame or container in
        // between would fail here.
        QVERIFY(qobject_cast<QGroupBox *>(value_label->parentWidget()));
    }

    void details_frame_columns()
    {
        QCOMPARE(ui->gridLayout_2->contentsMargins(), QMargins(25, 5, 0, 0));
        // getItemPosition() fills all four outputs, but only the column is compared. The three
        // boxes must stand side by side in the order instance, capacity, process.
        int row, column, rs, cs;
        ui->gridLayout_2->getItemPosition(ui->gridLayout_2->indexOf(ui->instance_details_group_box), &row, &column,
                                          &rs, &cs);
        QCOMPARE(column, 0);
        ui->gridLayout_2->getItemPosition(ui->gridLayout_2->indexOf(ui->capacity_details_group_box), &row, &column,
                                          &rs, &cs);
        QCOMPARE(column, 1);
        ui->gridLayout_2->getItemPosition(ui->gridLayout_2->indexOf(ui->worker_details_group_box), &row, &column,
                                          &rs, &cs);
        QCOMPARE(column, 2);
    }

    void widget_properties()
    {
        // The form supplies no worker entries and no sampling widgets of its own; both containers
        // start empty.
        QCOMPARE(ui->cloud_nodes_combo->count(), 0);
        QCOMPARE(ui->sampling_settings_vertical_layout->count(), 0);
        QCOMPARE(ui->node_details_button->styleSheet(), QString("border: none;"));
        // Checkable but unchecked, with the arrow pointing right, is the starting state that the
        // click test below builds on.
        QVERIFY(ui->node_details_button->isCheckable());
        QVERIFY(!ui->node_details_button->isChecked());
        QCOMPARE(ui->node_details_button->arrowType(), Qt::RightArrow);
        QCOMPARE(ui->node_details_button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        QVERIFY(ui->title_label->wordWrap());
        QCOMPARE(ui->header_img_label->maximumSize(), QSize(50, 50));
        QCOMPARE(ui->conn_img_label->maximumSize(), QSize(32, 32));
        QCOMPARE(ui->reload_button->toolTip(), QString("Get fresh data from Cloud Worker using sampling settings"));
        // A QPushButton inside a QDialog is autoDefault unless told otherwise, which lets Enter
        // trigger it while it has focus. Reload has this switched off, and Replicate keeps the Qt
        // default.
        QVERIFY(!ui->reload_button->autoDefault());
        QVERIFY(ui->replicate_button->autoDefault());
        QVERIFY(ui->replicate_button->toolTip().isEmpty());
        QCOMPARE(ui->buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(ui->main_group_v_layout->contentsMargins().bottom(), 10);
        QCOMPARE(ui->buttons_h_layout->contentsMargins().top(), 10);
        QCOMPARE(ui->data_source_group_box->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(ui->data_source_group_box->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(ui->sampling_settings_groupbox->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(ui->cloud_node_details_frame->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(ui->selected_node_status_label->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        // The alignment belongs to the layout item and not to the label, so the item has to be
        // looked up by the label's index.
        const int status_index = ui->verticalLayout->indexOf(ui->selected_node_status_label);
        QCOMPARE(ui->verticalLayout->itemAt(status_index)->alignment(), Qt::AlignHCenter);
    }

    // No explicit tab order: focus follows the creation order of the focusable widgets.
    void tab_order()
    {
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QList<QWidget *> expected = {ui->data_source_tool_button, ui->cloud_nodes_combo, ui->node_details_button,
                                     ui->reload_button, ui->replicate_button};
        // The standard buttons are made by the button box and have no Ui member, so they are taken
        // from the box in the order it reports them.
        for (QAbstractButton *button : ui->buttonBox->buttons())
            expected << button;
        QList<QWidget *> chain;
        QWidget *w = ui->data_source_tool_button;
        // Collects as many widgets as are expected, starting with the first one. With five named
        // widgets plus Ok and Cancel that makes seven.
        for (int i = 0; i < expected.size(); ++i) {
            chain << w;
            // The focus chain is a ring of all widgets in the window, labels and frames included.
            // The loop steps at least once, then skips whatever Tab cannot reach as well as the
            // dialog itself.
            do {
                w = w->nextInFocusChain();
            } while (!(w->focusPolicy() & Qt::TabFocus) || w == dialog.get());
        }
        QCOMPARE(chain, expected);
    }

    void checkable_details_button_flips_only_itself()
    {
        // click() toggles a checkable button, so one click on the unchecked button leaves it
        // checked.
        ui->node_details_button->click();
        QVERIFY(ui->node_details_button->isChecked());
        // Turning the arrow and hiding the frame are not wired up in the form itself, so neither
        // may change here.
        QCOMPARE(ui->node_details_button->arrowType(), Qt::RightArrow);
        // isHidden() looks at the frame's own flag. The dialog is not shown in this test, so
        // isVisible() would be false whatever the frame's state.
        QVERIFY(!ui->cloud_node_details_frame->isHidden());
    }

    void retranslate_changes_nothing()
    {
        // Each value is changed from what setupUi() produced, so a retranslateUi() that wrote any
        // of them again would be noticed.
        dialog->setWindowTitle("Move");
        ui->title_label->setText("moved");
        ui->cpu_value_label->setText("8");
        ui->retranslateUi(dialog.get());
        QCOMPARE(dialog->windowTitle(), QString("Move"));
        QCOMPARE(ui->title_label->text(), QString("moved"));
        QCOMPARE(ui->cpu_value_label->text(), QString("8"));
    }

private:
    // Declared before ui so that implicit destruction, which runs in reverse order, also drops the
    // Ui struct first, as cleanup() does.
    std::unique_ptr<QDialog> dialog;
    std::unique_ptr<Ui::FormWorkerconfig> ui;
};

// Supplies main() with the application object that widgets need before they can be created. The
// .moc include that follows is required because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstWorkerConfigForm)
#include "tst_workerconfigform.moc"
