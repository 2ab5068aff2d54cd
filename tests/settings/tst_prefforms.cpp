// The settings and collaboration forms as their owners see them: every widget an owner
// addresses exists with its class after setupUi, the roots carry their names and sizes, and the
// few form settings that owners rely on for behaviour hold.
#include "shellwidgets/collabforms.h"
#include "tab_stops.h"
#include "settings/prefforms.h"

#include <QApplication>
#include <QDialog>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// A form laid out on a fresh root; the form object lives as long as the root.
struct Built
{
    // Held as a QWidget whatever the real root is. QWidget's destructor is virtual, so a QDialog
    // made by build() is still deleted as a QDialog, and its child widgets go with it.
    std::unique_ptr<QWidget> root;
    // The twelve forms have no common base here, so the type is erased. A shared_ptr<void> made
    // from make_shared<Form>() still remembers how to destroy a Form, which a unique_ptr<void>
    // could not do. Members go in reverse order, so the form object is destroyed before the root
    // and its widgets.
    std::shared_ptr<void> form;
};

// Root has to be the type that Form::setupUi() takes. The default suits the plain pages, and the
// two dialog forms name QDialog themselves. A wrong pairing does not compile, as the pointer
// passed to setupUi() would not fit.
template <class Form, class Root = QWidget>
Built build()
{
    // Both objects are on the heap, so returning Built by value moves only the pointers. The
    // widget addresses that setupUi() stores in the form stay valid for the caller.
    Built built{std::make_unique<Root>(), std::make_shared<Form>()};
    // Both casts go back to the very types created one line above, which is what makes static_cast
    // correct here.
    static_cast<Form *>(built.form.get())->setupUi(static_cast<Root *>(built.root.get()));
    return built;
}

// Turns the form name of a test row into a built form. The table maps names to functions and not
// to widgets, so each call gives a fresh, untouched form and no widget exists before main() has
// made the QApplication.
Built build_form(const QString &form)
{
    // Filled once, at the first call. A new form needs an entry here before a row in addressed()
    // or roots_data() can use its name.
    static const QHash<QString, std::function<Built()>> builders{
        {"workerhome", build<Ui::FormPrefWorkerhome>},
        {"awsuser", build<Ui::FormPrefAwsuser>},
        {"container", build<Ui::FormPrefContainer>},
        {"network", build<Ui::FormPrefNetwork>},
        {"mlflow", build<Ui::FormPrefMlflow>},
        {"general", build<Ui::FormPrefGeneral>},
        {"k8s", build<Ui::FormPrefK8s>},
        {"k8slogin", build<Ui::FormPrefK8slogin, QDialog>},
        {"prefdialog", build<Ui::FormPrefdialog, QDialog>},
        {"collab", build<Ui::Form_collab>},
        {"collab_activity", build<Ui::Form_collab_activity>},
        {"collab_outbound", build<Ui::Form_collab_outbound>},
    };
    // For an unknown name value() returns an empty std::function, and calling that throws
    // std::bad_function_call. A mistyped form name in a row therefore ends in an exception and not
    // in a null root.
    return builders.value(form)();
}

// The widgets each owner addresses by name, with the class it relies on.
const QList<std::tuple<const char *, const char *, const char *>> &addressed()
{
    // Each row reads form, object name, class. Object names are unique within one form only:
    // aws_button is in both workerhome and k8s, and content_label is in both collaboration
    // entries, so a row needs its form to be unambiguous.
    static const QList<std::tuple<const char *, const char *, const char *>> rows{
        {"workerhome", "saas_button", "QPushButton"},
        {"workerhome", "k8s_button", "QPushButton"},
        {"workerhome", "aws_button", "QPushButton"},
        {"workerhome", "container_button", "QPushButton"},
        {"workerhome", "k8s_header_label1", "QLabel"},
        {"awsuser", "create_user_button", "QPushButton"},
        {"awsuser", "create_aws_acct_group_box", "QGroupBox"},
        {"awsuser", "new_user_group_box", "QGroupBox"},
        {"awsuser", "existing_user_group_box", "QGroupBox"},
        {"awsuser", "config_combobox", "QComboBox"},
        {"awsuser", "region_value_label", "QLabel"},
        {"awsuser", "profile_label", "QLabel"},
        {"awsuser", "profile_value_label", "QLabel"},
        {"awsuser", "account_id_value_label", "QLabel"},
        {"awsuser", "username_value_label", "QLabel"},
        {"awsuser", "access_key_value_label", "QLabel"},
        {"awsuser", "secret_key_value_label", "QLabel"},
        {"awsuser", "delete_push_button", "QPushButton"},
        {"container", "enable_containers_check", "QCheckBox"},
        {"container", "container_eng_combo", "QComboBox"},
        {"container", "refresh_container_status_button", "QPushButton"},
        {"container", "container_header_ok_img_label", "QLabel"},
        {"container", "container_engine_widget", "QWidget"},
        {"container", "container_not_ready_widget", "QWidget"},
        {"container", "container_ready_label", "QLabel"},
        {"container", "zlv_image_groupbox", "QGroupBox"},
        {"container", "zlv_container_header_ok_img_label", "QLabel"},
        {"container", "pull_button", "QPushButton"},
        {"container", "refresh_zlv_container_images_button", "QPushButton"},
        {"container", "zlv_container_image_label", "QLabel"},
        {"container", "pull_command_label", "QLabel"},
        {"network", "aws_vpc_edit", "QLineEdit"},
        {"network", "aws_subnet_edit", "QLineEdit"},
        {"network", "proxy_host_edit", "QLineEdit"},
        {"network", "proxy_port_edit", "QLineEdit"},
        {"network", "proxy_user_edit", "QLineEdit"},
        {"network", "proxy_password_edit", "QLineEdit"},
        {"network", "proxy_password_repeat_edit", "QLineEdit"},
        {"network", "proxy_custom_ssh_edit", "QLineEdit"},
        {"network", "proxy_disable_ssl_check", "QCheckBox"},
        {"mlflow", "db_connection_str_line_edit", "QLineEdit"},
        {"mlflow", "s3_uri_line_edit", "QLineEdit"},
        {"general", "debug_mode_check_box", "QCheckBox"},
        {"general", "warn_for_unsaved_checkbox", "QCheckBox"},
        {"k8s", "k8s_cluster_list_widget", "QListWidget"},
        {"k8s", "k8s_add_new_button", "QPushButton"},
        {"k8s", "change_password_button", "QPushButton"},
        {"k8s", "k8s_edit_button", "QPushButton"},
        {"k8s", "k8s_delete_button", "QPushButton"},
        {"k8s", "k8s_group_header", "QLabel"},
        {"k8s", "k8s_group_footer", "QWidget"},
        {"k8s", "cloud_header_label", "QLabel"},
        {"k8s", "ent_cloud_button", "QPushButton"},
        {"k8s", "aws_button", "QPushButton"},
        {"k8s", "container_button", "QPushButton"},
        {"k8s", "zlv_cloud_radio", "QRadioButton"},
        {"k8s", "enterprise_license_radio", "QRadioButton"},
        {"k8s", "aws_mp_radio", "QRadioButton"},
        {"k8s", "local_radio", "QRadioButton"},
        {"k8s", "zlv_cloud_header_widget", "QWidget"},
        {"k8s", "enterprise_license_header_widget", "QWidget"},
        {"k8s", "aws_mp_header_widget", "QWidget"},
        {"k8s", "local_header_widget", "QWidget"},
        {"k8s", "next_steps_widget", "QWidget"},
        {"k8s", "k8s_groupbox", "QGroupBox"},
        {"k8slogin", "host_url_line_edit", "QLineEdit"},
        {"k8slogin", "email_line_edit", "QLineEdit"},
        {"k8slogin", "password_label", "QLabel"},
        {"k8slogin", "password_line_edit", "QLineEdit"},
        {"k8slogin", "password_current_label", "QLabel"},
        {"k8slogin", "password_current_line_edit", "QLineEdit"},
        {"k8slogin", "password_again_label", "QLabel"},
        {"k8slogin", "password_again_line_edit", "QLineEdit"},
        {"k8slogin", "password_reset_label", "QLabel"},
        {"k8slogin", "password_reset_line_edit", "QLineEdit"},
        {"k8slogin", "forgot_password_button", "QPushButton"},
        {"k8slogin", "header_icon_label", "QLabel"},
        {"k8slogin", "header_label", "QLabel"},
        {"k8slogin", "save_password_checkbox", "QCheckBox"},
        {"k8slogin", "button_box", "QDialogButtonBox"},
        {"prefdialog", "tab_holder", "QTabWidget"},
        {"collab", "scroll_area", "QScrollArea"},
        {"collab", "scroll_area_widget_contents", "QWidget"},
        {"collab", "msg_text_edit", "QTextEdit"},
        {"collab", "add_msg_tool_button", "QToolButton"},
        {"collab_activity", "date_time_label", "QLabel"},
        {"collab_activity", "content_label", "QLabel"},
        {"collab_outbound", "date_time_label", "QLabel"},
        {"collab_outbound", "content_label", "QLabel"},
    };
    return rows;
}

} // namespace

// Qt Test runs a slot once for each row its _data slot adds, and once if there is no such slot.
// Every test builds its own form, so a click or a text set in one cannot change what another sees,
// and the order of the slots does not matter.
class TstPrefForms : public QObject
{
    Q_OBJECT

private slots:
    // Makes one row per entry of addressed(). The tag joins form and name, as in "k8s aws_button",
    // so that equal widget names in two forms stay apart in the test report.
    void addressed_widgets_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("class_name");
        for (const auto &[form, name, class_name] : addressed())
            QTest::addRow("%s %s", form, name) << form << name << class_name;
    }
    // Looks a widget up by object name, so a renamed widget fails here even when the form's own
    // member still compiles.
    void addressed_widgets()
    {
        QFETCH(QString, form);
        QFETCH(QString, name);
        QFETCH(QString, class_name);
        Built built = build_form(form);
        // The search goes through the whole tree below the root, not just direct children. Asking
        // for the full list and not for the first hit lets the next check catch both a missing
        // widget (0) and a duplicated name (2 or more).
        const auto found = built.root->findChildren<QWidget *>(name);
        QCOMPARE(found.size(), 1);
        // Compares the exact class and not the inheritance: a row that says QWidget fails if the
        // form makes a QFrame there.
        QCOMPARE(found.first()->metaObject()->className(), class_name);
        // The form hides and disables nothing: that is each owner's decision.
        QVERIFY(found.first()->isVisibleTo(built.root.get()));
        // isEnabled() also turns false when a parent is disabled, so this covers the group boxes
        // and containers around the widget too.
        QVERIFY(found.first()->isEnabled());
    }

    // The size is the one the form gives its root, and the title is empty for the plain pages.
    // Only the two QDialog roots carry a title.
    void roots_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("root_name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("title");
        QTest::newRow("workerhome") << "workerhome" << "SettingsNodeHomeWidget" << QSize(609, 630) << "";
        QTest::newRow("awsuser") << "awsuser" << "SettingsAWSUserWidget" << QSize(526, 867) << "";
        QTest::newRow("container") << "container" << "SettingsContainerConfWidget" << QSize(636, 523) << "";
        QTest::newRow("network") << "network" << "SettingsNetworkWidget" << QSize(595, 458) << "";
        QTest::newRow("mlflow") << "mlflow" << "SettingsMlflowConfWidget" << QSize(578, 326) << "";
        QTest::newRow("general") << "general" << "SettingsGeneralWidget" << QSize(520, 260) << "";
        QTest::newRow("k8s") << "k8s" << "SettingsK8sWidget" << QSize(640, 620) << "";
        QTest::newRow("k8slogin") << "k8slogin" << "SettingsK8sLoginDialog" << QSize(460, 360) << "Login";
        QTest::newRow("prefdialog") << "prefdialog" << "SettingsDialog" << QSize(780, 680) << "Settings";
        QTest::newRow("collab") << "collab" << "ws_colab_widget" << QSize(411, 428) << "";
        QTest::newRow("collab_activity") << "collab_activity" << "ws_colab_activity_widget" << QSize(205, 70) << "";
        QTest::newRow("collab_outbound") << "collab_outbound" << "ws_colab_outbound_msg_widget" << QSize(394, 206) << "";
    }
    // The root is never shown here, so the size is read before a window system or a layout
    // activation could change it.
    void roots()
    {
        QFETCH(QString, form);
        QFETCH(QString, root_name);
        QFETCH(QSize, size);
        QFETCH(QString, title);
        // build() makes the root without a name or a title, so whatever is compared below was set
        // by setupUi().
        Built built = build_form(form);
        QCOMPARE(built.root->objectName(), root_name);
        QCOMPARE(built.root->size(), size);
        QCOMPARE(built.root->windowTitle(), title);
    }

    // Collaboration entries never render what a peer or a worker wrote as markup.
    void collaboration_entries_are_plain_text_data()
    {
        QTest::addColumn<QString>("form");
        QTest::newRow("activity") << "collab_activity";
        QTest::newRow("outbound") << "collab_outbound";
    }
    // The properties are checked first, then the label is given real markup and its text is read
    // back through the selection, which shows what was laid out and not just what was stored.
    void collaboration_entries_are_plain_text()
    {
        QFETCH(QString, form);
        Built built = build_form(form);
        auto *label = built.root->findChild<QLabel *>("content_label");
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->wordWrap());
        // Selecting and copying the text may be allowed, but editing it may not: an entry is a
        // record of what was written.
        QVERIFY(!(label->textInteractionFlags() & Qt::TextEditable));
        label->setText("<b>x</b> <a href='http://e'>l</a>");
        built.root->show();
        // Waits until the window is on screen, so that the label has been laid out before text is
        // selected in it.
        QVERIFY(QTest::qWaitForWindowExposed(built.root.get()));
        // text() returns the 33 characters as set, tags included. As plain text the same 33
        // characters are displayed and selected. Were the label to read them as rich text, only "x
        // l" would be displayed and the comparison below would fail.
        label->setSelection(0, label->text().size());
        QCOMPARE(label->selectedText(), QStringLiteral("<b>x</b> <a href='http://e'>l</a>"));
    }

    // Covers the comment box: plain text only, empty at the start, and a send button that also
    // works from the keyboard.
    void comment_editor()
    {
        QWidget root;
        Ui::Form_collab ui;
        ui.setupUi(&root);
        // With rich text refused, pasted formatting is reduced to its plain characters.
        QVERIFY(!ui.msg_text_edit->acceptRichText());
        QVERIFY(ui.msg_text_edit->toPlainText().isEmpty());
        QCOMPARE(ui.msg_text_edit->placeholderText(), QStringLiteral("You can add your comments here..."));
        // The layout must start without even a spacer or stretch, so that the first entry an owner
        // inserts has index 0.
        QCOMPARE(ui.scroll_area_vl->count(), 0);
        QCOMPARE(ui.scroll_area->widget(), ui.scroll_area_widget_contents);
        QCOMPARE(ui.add_msg_tool_button->arrowType(), Qt::RightArrow);
        // Key_Return is the main key. The Enter key of the number pad is Key_Enter, a different
        // key that this sequence does not cover.
        QCOMPARE(ui.add_msg_tool_button->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));
        // Ctrl+Return clicks the button while the editor has the focus.
        root.show();
        // A button's shortcut works only while its window is the active one. Being exposed is not
        // enough, so the key must not be sent before this wait has succeeded.
        QVERIFY(QTest::qWaitForWindowActive(&root));
        ui.msg_text_edit->setFocus();
        // The spy has to exist before the key is sent, as it records only what is emitted after
        // its creation.
        QSignalSpy clicked(ui.add_msg_tool_button, &QToolButton::clicked);
        QTest::keyClick(ui.msg_text_edit, Qt::Key_Return, Qt::ControlModifier);
        // A shortcut presses the button with a short animation, and clicked() comes when the
        // button is released again. The count is therefore still 0 right after keyClick(), and the
        // check has to keep polling.
        QTRY_COMPARE(clicked.count(), 1);
    }

    // Both password fields hide their input while the user name stays readable, and the SSL check
    // is not switched off unless someone ticks the box.
    void network_fields()
    {
        QWidget root;
        Ui::FormPrefNetwork ui;
        ui.setupUi(&root);
        QCOMPARE(ui.proxy_password_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(ui.proxy_password_repeat_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(ui.proxy_user_edit->echoMode(), QLineEdit::Normal);
        QVERIFY(!ui.proxy_disable_ssl_check->isChecked());
        // Pins just the length of the hint, so a text that was cut or had its escapes altered is
        // noticed without repeating it here.
        QCOMPARE(ui.proxy_custom_ssh_edit->placeholderText().size(), 62);
        // Tab starts in the VPC group, then walks the proxy fields in grid order.
        const QList<QWidget *> chain{ui.aws_vpc_edit, ui.aws_subnet_edit, ui.proxy_host_edit,
                                     ui.proxy_port_edit, ui.proxy_user_edit, ui.proxy_password_edit,
                                     ui.proxy_password_repeat_edit, ui.proxy_custom_ssh_edit,
                                     ui.proxy_disable_ssl_check};
        // Nine widgets give eight neighbouring pairs. The condition i + 1 < size() stops at the
        // pair (7, 8), so chain[i + 1] stays in range and what follows the last field is left
        // open.
        for (int i = 0; i + 1 < chain.size(); ++i)
            QCOMPARE(next_tab_stop(chain[i]), chain[i + 1]);
    }

    // The two dialogs treat their button boxes in opposite ways: the login form connects nothing
    // to the dialog, while the settings form connects both buttons to it.
    void login_and_dialog_forms()
    {
        QDialog login;
        Ui::FormPrefK8slogin login_ui;
        login_ui.setupUi(&login);
        for (QLineEdit *edit : {login_ui.password_line_edit, login_ui.password_current_line_edit,
                                login_ui.password_again_line_edit})
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
        // OK and Cancel are left to the login dialog, which closes only after a success.
        QSignalSpy login_finished(&login, &QDialog::finished);
        // A QDialogButtonBox does not close its dialog by itself. It only emits accepted() and
        // rejected(), so the count stays 0 as long as the form does not connect them.
        login_ui.button_box->button(QDialogButtonBox::Ok)->click();
        login_ui.button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(login_finished.count(), 0);

        QDialog dialog;
        Ui::FormPrefdialog dialog_ui;
        dialog_ui.setupUi(&dialog);
        // The tab widget comes without pages, so the pages an owner adds are numbered from 0.
        QCOMPARE(dialog_ui.tab_holder->count(), 0);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog_ui.button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(finished.count(), 1);
        // Each entry of the spy is one emission with its argument list, so first().first() is the
        // result code of the Cancel click.
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
        // The dialog was never shown, so finishing it does not depend on it being open. The second
        // click gives a second emission, which last() picks out.
        dialog_ui.button_box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(finished.count(), 2);
        QCOMPARE(finished.last().first().toInt(), int(QDialog::Accepted));
    }

    // Clicking one radio button must clear the other, which shows that both are in the same
    // exclusive group although each option has its own header widget.
    void service_options_start_on_the_hosted_service()
    {
        QWidget root;
        Ui::FormPrefK8s ui;
        ui.setupUi(&root);
        QVERIFY(ui.zlv_cloud_radio->isChecked());
        ui.local_radio->click();
        QVERIFY(ui.local_radio->isChecked());
        QVERIFY(!ui.zlv_cloud_radio->isChecked());
    }

    void container_engines()
    {
        QWidget root;
        Ui::FormPrefContainer ui;
        ui.setupUi(&root);
        QCOMPARE(ui.container_eng_combo->count(), 2);
        // Checks the positions as well as the texts, so an owner may select an engine by index: 0
        // is Docker, 1 is Podman.
        QCOMPARE(ui.container_eng_combo->findText("Docker"), 0);
        QCOMPARE(ui.container_eng_combo->findText("Podman"), 1);
        QCOMPARE(ui.container_eng_combo->currentText(), QStringLiteral("Docker"));
        QVERIFY(!ui.enable_containers_check->isChecked());
        // Only both ends of the command are fixed, so the image name between them can change
        // without touching this test.
        QVERIFY(ui.pull_command_label->text().startsWith("docker pull "));
        QVERIFY(ui.pull_command_label->text().endsWith(":latest"));
        // Rows come from the grid cells, not from the order of adding.
        int row = -1, column = -1, rows = 0, columns = 0;
        // If the header widget is not in this layout, indexOf() gives -1 and getItemPosition()
        // leaves its outputs alone. The row then keeps its starting value of -1 and the comparison
        // with 0 fails, where a starting value of 0 would have passed.
        ui.container_group_box_gl->getItemPosition(
            ui.container_group_box_gl->indexOf(ui.container_header_widget), &row, &column, &rows, &columns);
        QCOMPARE(row, 0);
        // children() lists the direct children in the order they were given to the root, so
        // nothing may be parented to the root after the group box.
        QCOMPARE(root.children().last(), ui.container_groupbox);
    }
};

// Widgets cannot be created without a QApplication, so it comes first and outlives the test
// object. qExec() returns the number of failed tests, which makes the exit code 0 only when there
// are none.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TstPrefForms test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_prefforms.moc"
