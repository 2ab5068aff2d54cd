// The generated layouts of the Kubernetes launch dialog and the AWS user activation dialog.
#include "cloud/fleetforms.h"
#include "tab_stops.h"

#include <QDialog>
#include <QSignalSpy>
#include <QTest>

namespace {

// Where a widget sits in the grid layout that holds it: row, column; (-1, -1) when elsewhere.
std::pair<int, int> cell_of(QGridLayout *grid, QWidget *widget)
{
    // indexOf looks at this grid's own items, not inside nested layouts, so a widget held by a row
    // layout within the grid also yields (-1, -1).
    const int index = grid->indexOf(widget);
    if (index < 0)
        return {-1, -1};
    int row = 0, column = 0, row_span = 0, column_span = 0;
    // getItemPosition fills all four values through pointers. The spans are dropped, so a widget
    // that stretches over several cells is reported by its top-left cell.
    grid->getItemPosition(index, &row, &column, &row_span, &column_span);
    return {row, column};
}

// The names of the widgets Tab visits from `first`, `steps` times.
QStringList tab_chain(QWidget *first, int steps)
{
    // The chain begins with the starting widget itself, so the result has steps + 1 names: 5 steps
    // give 6. Expected lists must include the start.
    QStringList chain{first->objectName()};
    QWidget *widget = first;
    for (int i = 0; i < steps; ++i) {
        widget = next_tab_stop(widget);
        chain << widget->objectName();
    }
    return chain;
}

// Gives widgets of different classes one comparable text. The QAbstractButton branch covers tool
// buttons, check boxes and push buttons alike. Anything else, such as a combo box, yields a null
// string, which compares equal to "", so an empty text in a combo box row says nothing about its
// entries.
QString text_of(QWidget *widget)
{
    if (auto label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    return {};
}

} // namespace

// Qt Test runs the private slots in order of declaration and pairs a slot with the one of the same
// name plus "_data", which fills its table. For both forms, a table-driven slot checks single
// widgets, and a second slot checks the dialog as a whole and how it reacts to clicks. No state is
// shared: the slots build their own dialog.
class TstFleetForms : public QObject
{
    Q_OBJECT

private slots:
    void k8s_form_widgets_data()
    {
        // The values streamed into a row must follow the order and the types of these columns, and
        // QFETCH finds them by these exact names. Changing a column means changing the rows and
        // the fetching slot too.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("class_name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("row"); // in its grid; -1 outside a grid
        QTest::addColumn<int>("column");
        QTest::newRow("subtitle") << "subtitle_label" << "QLabel" << "K8sLaunchDialog"
                                  << "You need to be online to use the selected feature" << -1 << -1;
        QTest::newRow("title") << "title_label" << "QLabel" << "K8sLaunchDialog"
                               << "Start a new Cloud Worker to go online\nand use advanced functioanlity." << -1 << -1;
        QTest::newRow("size caption") << "instance_type_label" << "QLabel" << "K8sLaunchDialog" << "Cloud Worker Size:" << 0 << 0;
        QTest::newRow("sizes") << "instance_type_combo" << "QComboBox" << "K8sLaunchDialog" << "" << 0 << 1;
        // This text and the template warning's are the same, so it is the parent column and the
        // object name that tell the two labels apart.
        QTest::newRow("size warning") << "instance_type_warning_label" << "QLabel" << "K8sLaunchDialog" << "_warning" << 1 << 1;
        QTest::newRow("capacity caption") << "node_features_label" << "QLabel" << "K8sLaunchDialog" << "Capacity:" << 2 << 0;
        QTest::newRow("capacity") << "instance_details_label" << "QLabel" << "K8sLaunchDialog" << "_instance_details" << 2 << 1;
        QTest::newRow("features caption") << "feature_title_label" << "QLabel" << "K8sLaunchDialog" << "Extra Features:" << 3 << 0;
        QTest::newRow("features") << "feature_summary_label" << "QLabel" << "K8sLaunchDialog" << "_feature_summary" << 3 << 1;
        QTest::newRow("advanced") << "advanced_button" << "QToolButton" << "K8sLaunchDialog" << "Advanced" << -1 << -1;
        QTest::newRow("template caption") << "instance_template_label" << "QLabel" << "advanced_options_widget" << "Features:" << 0 << 0;
        QTest::newRow("templates") << "instance_template_combobox" << "QComboBox" << "advanced_options_widget" << "" << 0 << 1;
        QTest::newRow("template warning") << "instance_template_warning_label" << "QLabel" << "advanced_options_widget" << "_warning" << 1 << 1;
        QTest::newRow("name caption") << "name_label" << "QLabel" << "advanced_options_widget" << "Name:" << 2 << 0;
        QTest::newRow("name") << "name_edit" << "QLineEdit" << "advanced_options_widget" << "" << 2 << 1;
        QTest::newRow("shutdown caption") << "auto_shutdown_label" << "QLabel" << "advanced_options_widget" << "Auto shutdown:" << 3 << 0;
        // Row -1 skips the cell check for this widget and the next three; their class, parent and
        // text are still compared.
        QTest::newRow("shutdown box") << "auto_shutdown_check" << "QCheckBox" << "advanced_options_widget" << "" << -1 << -1;
        QTest::newRow("after") << "auto_shutdown_1_label" << "QLabel" << "advanced_options_widget" << "after" << -1 << -1;
        QTest::newRow("minutes") << "auto_shutdown_line_edit" << "QLineEdit" << "advanced_options_widget" << "90" << -1 << -1;
        QTest::newRow("of inactivity") << "auto_shutdown_2_label" << "QLabel" << "advanced_options_widget" << "minutes of inactivity" << -1 << -1;
    }
    // Runs once per table row with a fresh dialog, so the text changed at the end cannot leak into
    // the next row.
    void k8s_form_widgets()
    {
        QFETCH(QString, name);
        QFETCH(QString, class_name);
        QFETCH(QString, parent);
        QFETCH(QString, text);
        QFETCH(int, row);
        QFETCH(int, column);
        QDialog dialog;
        Ui::FormK8slaunch ui;
        ui.setupUi(&dialog);
        // The search is recursive and goes by object name, so it also reaches children of
        // advanced_options_widget. It works only after setupUi has created and named the widgets.
        auto *widget = dialog.findChild<QWidget *>(name);
        // A failed QVERIFY returns from the slot, which keeps the lines below from using a null
        // pointer.
        QVERIFY(widget);
        // className gives the exact class, so replacing a widget by a subclass with its own
        // Q_OBJECT fails here, where a qobject_cast would still pass.
        QCOMPARE(widget->metaObject()->className(), class_name);
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        QCOMPARE(text_of(widget), text);
        if (row >= 0) {
            // Both grids number their cells from 0, so the parent decides which one is meant. For
            // name_edit the parent is advanced_options_widget, so (2, 1) is looked up in
            // advanced_options_gl; size captions and the like are looked up in gridLayout.
            QGridLayout *grid = parent == QLatin1String("K8sLaunchDialog") ? ui.gridLayout : ui.advanced_options_gl;
            QCOMPARE(cell_of(grid, widget), std::make_pair(row, column));
        }
        // retranslateUi keeps whatever the owner wrote.
        if (auto label = qobject_cast<QLabel *>(widget)) {
            label->setText(QStringLiteral("changed"));
            ui.retranslateUi(&dialog);
            QCOMPARE(label->text(), QStringLiteral("changed"));
        }
    }

    void k8s_form_layout_and_behaviour()
    {
        QDialog dialog;
        Ui::FormK8slaunch ui;
        ui.setupUi(&dialog);
        QCOMPARE(dialog.objectName(), QStringLiteral("K8sLaunchDialog"));
        // Compared before show, so this is the size the form sets itself, not one adjusted by a
        // window system.
        QCOMPARE(dialog.size(), QSize(403, 513));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Start new Cloud Worker"));
        QCOMPARE(ui.verticalLayout->contentsMargins(), QMargins(14, 14, 14, 14));
        QCOMPARE(ui.gridLayout->horizontalSpacing(), 10);
        QCOMPARE(ui.gridLayout->verticalSpacing(), 16);
        // The four rows are the ones the table fills in this grid, 0 to 3. A new grid row needs a
        // higher limit here.
        for (int row = 0; row < 4; ++row)
            QCOMPARE(ui.gridLayout->rowStretch(row), 5);
        QCOMPARE(ui.advanced_options_gl->contentsMargins().left(), 22);
        QCOMPARE(ui.advanced_button->arrowType(), Qt::RightArrow);
        QVERIFY(ui.advanced_button->isCheckable() && !ui.advanced_button->isChecked());
        QVERIFY(ui.auto_shutdown_check->isChecked());
        QVERIFY(!ui.instance_template_combobox->isEditable());
        QVERIFY(ui.instance_details_label->openExternalLinks());
        QVERIFY(!ui.feature_summary_label->openExternalLinks());
        QCOMPARE(ui.instance_details_label->textFormat(), Qt::RichText);
        QVERIFY(!ui.header_img_label->pixmap().isNull());
        QCOMPARE(ui.button_box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

        // However wide the dialog grows, the narrow pieces stay narrow.
        dialog.resize(1400, 900);
        dialog.show();
        // Widths and heights mean something only once the layouts have been applied to a shown
        // window, so the geometry checks have to follow this wait.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(ui.auto_shutdown_line_edit->width() <= 40);
        QVERIFY(ui.header_img_label->width() <= 50 && ui.header_img_label->height() <= 50);
        // The counterpart to the upper limits: the extra width has to go somewhere, and the combo
        // box is expected to take it.
        QVERIFY(ui.instance_type_combo->width() > 200);
        QVERIFY(ui.name_label->height() >= 30);

        // Focus follows the order of creation, then reaches the buttons.
        ui.advanced_button->setArrowType(Qt::DownArrow);
        // The focus order differs from the visual order: instance_template_combobox is in row 0 of
        // its grid, yet comes last here, after name_edit in row 2.
        QCOMPARE(tab_chain(ui.instance_type_combo, 5),
                 (QStringList{"instance_type_combo", "advanced_button", "auto_shutdown_check",
                              "auto_shutdown_line_edit", "name_edit", "instance_template_combobox"}));
        // The check goes by parent, not by button, because the order of OK and Cancel in a button
        // box depends on the platform.
        QCOMPARE(next_tab_stop(ui.instance_template_combobox)->parentWidget(), ui.button_box);

        // Cancel rejects; OK is left to the dialog.
        QSignalSpy finished(&dialog, &QDialog::finished);
        // OK is clicked first, while the dialog is still open. After Cancel has closed it, a count
        // of 0 for OK could no longer be shown separately.
        ui.button_box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(finished.count(), 0);
        ui.button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(finished.count(), 1);
        // The first call picks the first recorded emission, the second its first argument, which
        // is the dialog's result code.
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    }

    // There is no parent column here: widgets with a cell are all expected to be children of the
    // frame, which the test slot checks itself.
    void user_form_widgets_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("class_name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::newRow("region caption") << "region_label" << "QLabel" << "Region:" << 0 << 0;
        QTest::newRow("region") << "cloud_region_combo" << "QComboBox" << "" << 0 << 1;
        QTest::newRow("profile caption") << "aws_local_profile_label" << "QLabel" << "AWS Local Profile:" << 1 << 0;
        QTest::newRow("profile") << "aws_local_profile_combobox" << "QComboBox" << "" << 1 << 1;
        QTest::newRow("manual keys") << "i_will_enter_my_credentials_checkbox" << "QCheckBox" << "Manually enter AWS credentials" << 2 << 1;
        QTest::newRow("key caption") << "aws_access_key_label" << "QLabel" << "Access key ID:" << 3 << 0;
        QTest::newRow("key") << "aws_access_key_edit" << "QLineEdit" << "" << 3 << 1;
        QTest::newRow("secret caption") << "aws_secret_key_label" << "QLabel" << "Secret access key:" << 4 << 0;
        // text() returns the real content whatever the echo mode, so the empty string proves that
        // the password field starts empty.
        QTest::newRow("secret") << "aws_secret_key_edit" << "QLineEdit" << "" << 4 << 1;
        // The rows jump from 4 to 6 on purpose; the layout test below checks that the cells of row
        // 5 are empty.
        QTest::newRow("new user") << "create_new_user_checkbox" << "QCheckBox" << "Create a new and minimum privileged AWS user" << 6 << 1;
        QTest::newRow("user caption") << "username_label" << "QLabel" << "New AWS username:" << 7 << 0;
        QTest::newRow("user") << "username_edit" << "QLineEdit" << "" << 7 << 1;
        QTest::newRow("email caption") << "email_label" << "QLabel" << "Email:" << 8 << 0;
        QTest::newRow("email") << "email_edit" << "QLineEdit" << "" << 8 << 1;
        QTest::newRow("admin") << "is_zlv_admin_check" << "QCheckBox" << "Make this user an admin for Zelvorant AI tasks" << 9 << 1;
        QTest::newRow("mfa") << "enable_mfa_check" << "QCheckBox" << "Use Multi-Factor Authentication (MFA)" << 10 << 1;
        QTest::newRow("mfa caption") << "mfa_label" << "QLabel" << "MFA device:" << 11 << 0;
        QTest::newRow("mfa device") << "mfe_edit" << "QLineEdit" << "" << 11 << 1;
        // These last three rows have no cell, so neither their position nor their parent is
        // checked.
        QTest::newRow("header") << "header_label_3" << "QLabel" << "AWS user activation" << -1 << -1;
        QTest::newRow("status") << "process_status_label" << "QLabel" << "status" << -1 << -1;
        QTest::newRow("no account") << "no_cloud_account_button" << "QPushButton" << "No cloud account?" << -1 << -1;
    }
    void user_form_widgets()
    {
        QFETCH(QString, name);
        QFETCH(QString, class_name);
        QFETCH(QString, text);
        QFETCH(int, row);
        QFETCH(int, column);
        QDialog dialog;
        Ui::FormFleetuseradd ui;
        ui.setupUi(&dialog);
        auto *widget = dialog.findChild<QWidget *>(name);
        QVERIFY(widget);
        QCOMPARE(widget->metaObject()->className(), class_name);
        QCOMPARE(text_of(widget), text);
        if (row >= 0) {
            // A widget missing from the grid gives (-1, -1) and fails, since the expected row is
            // at least 0 here.
            QCOMPARE(cell_of(ui.gridLayout_2, widget), std::make_pair(row, column));
            QCOMPARE(widget->parentWidget(), ui.frame);
        }
    }

    void user_form_layout_and_behaviour()
    {
        QDialog dialog;
        Ui::FormFleetuseradd ui;
        ui.setupUi(&dialog);
        QCOMPARE(dialog.objectName(), QStringLiteral("AddCloudUserDialog"));
        QCOMPARE(dialog.size(), QSize(589, 470));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Activate AWS Cloud User"));
        QCOMPARE(ui.license_header_hl_3->contentsMargins(), QMargins(12, 0, 0, 0));
        QCOMPARE(ui.aws_secret_key_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(ui.mfe_edit->placeholderText(), QStringLiteral("arn:aws:iam::[your AWS account #]:mfa/[your user name]"));
        QVERIFY(ui.is_zlv_admin_check->isChecked());
        QVERIFY(!ui.create_new_user_checkbox->isChecked() && !ui.enable_mfa_check->isChecked()
                && !ui.i_will_enter_my_credentials_checkbox->isChecked());
        // Qt gives AlignRight and AlignTrailing the same value, so the comparison amounts to
        // right-aligned and vertically centred.
        QCOMPARE(ui.process_status_label->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        // Equal minimum and maximum sizes pin the label to 32 by 32, and without scaled contents
        // the pixmap is drawn at its own size.
        QCOMPARE(ui.header_img_label->minimumSize(), QSize(32, 32));
        QCOMPARE(ui.header_img_label->maximumSize(), QSize(32, 32));
        QVERIFY(!ui.header_img_label->hasScaledContents());
        QVERIFY(!ui.header_img_label->pixmap().isNull());
        // Row 5 of the fields and row 0 of the frame's grid stay empty.
        QVERIFY(!ui.gridLayout_2->itemAtPosition(5, 0) && !ui.gridLayout_2->itemAtPosition(5, 1));
        QVERIFY(!ui.gridLayout->itemAtPosition(0, 0));
        // The fields' grid is nested as an item of the outer grid. layout() returns null for an
        // item that holds a widget, so this also proves the kind of item.
        QCOMPARE(ui.gridLayout->itemAtPosition(1, 0)->layout(), ui.gridLayout_2);

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // 11 steps give 12 names. The region box is in row 0 of the grid but comes near the end of
        // the chain, after mfe_edit.
        QCOMPARE(tab_chain(ui.aws_local_profile_combobox, 11),
                 (QStringList{"aws_local_profile_combobox", "i_will_enter_my_credentials_checkbox", "aws_access_key_edit",
                              "aws_secret_key_edit", "create_new_user_checkbox", "username_edit", "email_edit",
                              "is_zlv_admin_check", "enable_mfa_check", "mfe_edit", "cloud_region_combo",
                              "no_cloud_account_button"}));

        // The form connects no button: its owner decides.
        QSignalSpy finished(&dialog, &QDialog::finished);
        // This second spy shows that the OK click really reaches the button box. Without it, a
        // finished count of 0 would also pass if the clicks did nothing.
        QSignalSpy accepted(ui.button_box, &QDialogButtonBox::accepted);
        ui.button_box->button(QDialogButtonBox::Ok)->click();
        ui.button_box->button(QDialogButtonBox::Cancel)->click();
        // Cancel makes the box emit rejected instead, so two clicks leave one accepted signal.
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(finished.count(), 0);
        QVERIFY(dialog.isVisible());
    }
};

// Entry point for a caller that runs this test class from its own main. A QApplication must
// already exist, since none is created here and the slots construct widgets. The result is 0 when
// all tests pass and nonzero otherwise.
int run_tst_fleetforms(int argc, char **argv)
{
    TstFleetForms test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fleetforms.moc"
