// The settings dialog: OK verifies every page before any page saves, a failed save keeps the
// dialog open, pages open by name, and auto-configuration text reaches the add-cloud-user
// dialog with a notice of where its keys come from.
#include "settings/prefdialog.h"

#include "../testsupport/logcapture.h"

#include "cloud/fleetforms.h"
#include "cloud/fleetuseradd.h"
#include "foundation/modalseam.h"
#include "settings/prefforms.h"
#include "foundation/appsettings.h"
#include "zelvorantcore/base/core_conf.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace {

// A page that records what the dialog asks of it.
class RecordingPage : public SettingsTab
{
public:
    // The log belongs to the test and must outlive the page. Pages that share it write into one
    // list, so the list shows the order of calls across pages. refuse makes verify() return false;
    // fail_save makes on_save() throw.
    RecordingPage(QWidget *parent, QString name, QStringList *log, bool refuse, bool fail_save)
        : SettingsTab(parent, {}), _name(std::move(name)), _log(log), _refuse(refuse), _fail_save(fail_save)
    {
        // Tests compare this object name with that of the current tab to tell which page is in
        // front.
        setObjectName(_name);
    }
    bool verify() override
    {
        *_log << "verify " + _name;
        // The entry is already written, so a page that refuses still counts as asked.
        return !_refuse;
    }
    void on_save() override
    {
        *_log << "save " + _name;
        // Throws after logging, so the log also holds the save that failed: when page 2 fails, the
        // saves listed are those of pages 0, 1 and 2.
        if (_fail_save)
            throw ZLVError("disk full while saving " + _name);
    }

private:
    QString _name;
    QStringList *_log;
    bool _refuse;
    bool _fail_save;
};

// Tab order. The tests address pages by index here: 0 is k8s_tab, 1 fleetpage, 2 container_tab, 4
// network_tab. Reordering the list changes what those rows and the removeAt() calls mean.
const QStringList PAGE_NAMES = {"k8s_tab", "fleetpage", "container_tab", "mlflow_tab", "network_tab", "general_tab"};

// Makes one spec per name in PAGE_NAMES. Each index picks the page that refuses, fails its save or
// cannot be built; the default -1 equals no loop index, so that fault is left out.
QList<SettingsPageSpec> recording_specs(QStringList *log, int refuse_index = -1, int fail_index = -1,
                                        int broken_index = -1)
{
    QList<SettingsPageSpec> specs;
    for (int i = 0; i < PAGE_NAMES.size(); ++i) {
        const QString name = PAGE_NAMES[i];
        // The title is the name in upper case, which is how the error box comes to mention
        // CONTAINER_TAB. The factory copies i, name and the indexes by value because the dialog
        // calls it after this function has returned; log is copied as a pointer to the test's
        // list.
        specs.append({name, name.toUpper(), {}, "Could not build " + name,
                      [=](QWidget *parent, std::function<void()>) -> SettingsTab * {
                          // Thrown when the dialog runs the factory, not while the list is put
                          // together.
                          if (i == broken_index)
                              throw ZLVError("broken page");
                          return new RecordingPage(parent, name, log, i == refuse_index, i == fail_index);
                      }});
    }
    return specs;
}

// Gives an empty array when the file cannot be opened, the same as for an empty file. Two failed
// reads would therefore compare equal.
QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Drives SettingsDialog in two ways. With RecordingPage specs, the log shows which pages were
// asked to verify or save, and in what order. With the real pages, the tests compare the
// configuration files, the values read back, the application proxy and the debug switch.
// ModalScript takes the boxes the dialog raises and keeps them for checking. The settings objects
// are global and carry over from test to test, so tests that compare saved values set their
// starting values first.
class TestPrefDialog : public QObject
{
    Q_OBJECT

private slots:
    void ok_pass_data();
    void ok_pass();
    void ok_again_after_refusal();
    void cancel_calls_no_page();
    void broken_page_is_left_out();
    void view_tab_by_name_data();
    void view_tab_by_name();
    void missing_pages_are_logged_only();
    void proxy_password_mismatch_keeps_core_conf();
    void later_page_failing_saves_nothing();
    void saved_switches_take_effect();
    void proxy_port_must_be_a_port_data();
    void proxy_port_must_be_a_port();
    void auto_config_data();
    void auto_config();
};

void TestPrefDialog::ok_pass_data()
{
    QTest::addColumn<int>("refuse_index");
    QTest::addColumn<int>("fail_index");
    QTest::addColumn<QStringList>("expected_saves");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("boxes");

    QTest::newRow("all verify: each saved once in tab order") << -1 << -1 << PAGE_NAMES << true << 0;
    // Index 4 is network_tab, so four pages before it have agreed and still must not save.
    QTest::newRow("one refuses: none saved") << 4 << -1 << QStringList() << false << 0;
    QTest::newRow("first refuses: none saved") << 0 << -1 << QStringList() << false << 0;
    // mid(0, 3) gives k8s_tab, fleetpage and container_tab: the page at index 2 logs its save and
    // throws, and pages 3 to 5 are not reached.
    QTest::newRow("third save throws: error box, open")
        << -1 << 2 << PAGE_NAMES.mid(0, 3) << false << 1;
}

void TestPrefDialog::ok_pass()
{
    QFETCH(int, refuse_index);
    QFETCH(int, fail_index);
    QFETCH(QStringList, expected_saves);
    QFETCH(bool, accepted);
    QFETCH(int, boxes);

    ModalScript script;
    QStringList log;
    SettingsDialog dialog(nullptr, std::nullopt, {}, false, recording_specs(&log, refuse_index, fail_index));
    dialog.show();
    dialog.accept();

    QStringList verified;
    // Holds all six names for every row, also when page 0 refuses: a refusal does not stop the
    // dialog from asking the pages after it.
    for (const QString &name : PAGE_NAMES)
        verified << "verify " + name;
    QCOMPARE(log.filter("verify "), verified); // every page verified once, before any save
    QStringList saves;
    for (const QString &name : expected_saves)
        saves << "save " + name;
    QCOMPARE(log.filter("save "), saves);
    // The filtered lists lose the order between the two kinds of entry, so positions in the whole
    // log are compared: six verify entries take 0 to 5, and the first save comes at 6.
    if (!saves.isEmpty())
        QVERIFY(log.indexOf(saves.first()) > log.indexOf(verified.last()));
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    QCOMPARE(dialog.isVisible(), !accepted);
    QCOMPARE(script.count(), boxes);
    if (boxes) {
        QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
        // The box names the page by its title. The text of the exception may stand in the message
        // or in the details, so the next check searches both.
        QVERIFY2(script.last().text.contains("CONTAINER_TAB"), qPrintable(script.last().text));
        QVERIFY2((script.last().text + script.last().details).contains("disk full"), qPrintable(script.last().details));
    }
}

void TestPrefDialog::ok_again_after_refusal()
{
    ModalScript script;
    QStringList log;
    // fleetpage refuses on each press, as its answer is fixed when it is built.
    SettingsDialog dialog(nullptr, std::nullopt, {}, false, recording_specs(&log, 1));
    dialog.show();
    dialog.accept();
    dialog.accept();
    // Two presses times six pages. The second press asks all pages again instead of relying on the
    // first answers.
    QCOMPARE(log.filter("verify ").size(), 12);
    QVERIFY(log.filter("save ").isEmpty());
    QVERIFY(dialog.isVisible());
}

void TestPrefDialog::cancel_calls_no_page()
{
    QStringList log;
    SettingsDialog dialog(nullptr, std::nullopt, {}, false, recording_specs(&log));
    dialog.show();
    dialog.reject();
    // Cancelling neither verifies nor saves, so even a page that would refuse cannot hold the
    // dialog open.
    QVERIFY(log.isEmpty());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestPrefDialog::broken_page_is_left_out()
{
    ModalScript script;
    QStringList log;
    SettingsDialog dialog(nullptr, std::nullopt, {}, false, recording_specs(&log, -1, -1, 0));
    // Checked before show(): the box about the broken page comes while the dialog is being
    // constructed.
    QCOMPARE(script.count(), 1);
    QVERIFY(script.last().text.contains("Could not build k8s_tab"));
    // Six specs less the broken one. The next page, fleetpage, moves to the front, and page()
    // gives null for the name left out.
    QCOMPARE(dialog.ui->tab_holder->count(), 5);
    QCOMPARE(dialog.ui->tab_holder->currentWidget()->objectName(), QString("fleetpage"));
    QVERIFY(!dialog.page("k8s_tab"));
    dialog.show();
    dialog.accept();
    // A page that was not built does not block OK; the other five save and the dialog closes as
    // accepted.
    QCOMPARE(log.filter("save ").size(), 5);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TestPrefDialog::view_tab_by_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("logged");

    // An empty name leaves the first tab in front and expects no message.
    QTest::newRow("none") << "" << "k8s_tab" << "";
    QTest::newRow("fleetpage") << "fleetpage" << "fleetpage" << "";
    QTest::newRow("container_tab") << "container_tab" << "container_tab" << "";
    QTest::newRow("k8s_tab") << "k8s_tab" << "k8s_tab" << "";
    // mlflow_tab is among the pages built here, yet opening it by name is not supported, so the
    // first tab stays and a message is logged.
    QTest::newRow("unknown name") << "mlflow_tab" << "k8s_tab"
                                  << "Auto open tab code for mlflow_tab not implemented yet";
}

void TestPrefDialog::view_tab_by_name()
{
    QFETCH(QString, name);
    QFETCH(QString, current);
    QFETCH(QString, logged);

    // Set up before the dialog, because the name is handled in its constructor and the message is
    // logged there.
    LogCapture logs;
    QStringList log;
    SettingsDialog dialog(nullptr, std::nullopt, name, false, recording_specs(&log));
    QCOMPARE(dialog.ui->tab_holder->currentWidget()->objectName(), current);
    if (!logged.isEmpty())
        QCOMPARE(logs.count(logged), 1);
}

void TestPrefDialog::missing_pages_are_logged_only()
{
    // The AWS and Container pages failed to build; naming them must neither crash nor move.
    ModalScript script;
    QStringList log;
    QList<SettingsPageSpec> specs = recording_specs(&log);
    // The higher index goes first. Removing 1 first would move container_tab down to 1, and
    // removeAt(2) would then take mlflow_tab.
    specs.removeAt(2);
    specs.removeAt(1);
    LogCapture logs;
    SettingsDialog dialog(nullptr, std::nullopt, "fleetpage", false, specs);
    QCOMPARE(dialog.ui->tab_holder->currentWidget()->objectName(), QString("k8s_tab"));
    dialog.view_tab(QString("container_tab"));
    // The cast selects the overload that takes a page. A null page leaves the current tab where it
    // is.
    dialog.view_tab(static_cast<SettingsTab *>(nullptr));
    QCOMPARE(dialog.ui->tab_holder->currentWidget()->objectName(), QString("k8s_tab"));
    QCOMPARE(logs.count("fleetpage was not built"), 1);
    QCOMPARE(logs.count("container_tab was not built"), 1);
    QCOMPARE(script.count(), 0);
}

void TestPrefDialog::proxy_password_mismatch_keeps_core_conf()
{
    CoreConf &conf = core_conf_glbl();
    QVERIFY(conf.set_mlflow__db_conn_str("postgresql://db/old").success);
    QVERIFY(conf.set_network__proxy_host("10.0.0.1").success);
    const QByteArray before = file_bytes(conf.conf_file_path());
    // Guards the comparison further down, which would prove nothing if both reads came back empty.
    QVERIFY(!before.isEmpty());

    ModalScript script;
    SettingsDialog dialog(nullptr);
    QVERIFY(dialog.mlflow_tab() && dialog.network_tab() && dialog.general_tab());
    // This edit and the debug switch below are acceptable in themselves. They show that changes on
    // pages that agree are held back when the network page refuses.
    dialog.mlflow_tab()->mlflow_conf_widget->ui->db_connection_str_line_edit->setText("postgresql://db/new");
    dialog.general_tab()->settings_general_widget->ui->debug_mode_check_box->toggle();
    auto *net = dialog.network_tab()->network_widget->ui.get();
    net->proxy_host_edit->setText("proxy.example.org");
    net->proxy_password_edit->setText("Secret1");
    // Differs from the password only in the case of its first letter, so the comparison has to be
    // case-sensitive.
    net->proxy_password_repeat_edit->setText("secret1");
    // Taken after the real pages are built, so a box raised during construction would not be
    // counted as one raised by OK.
    const int boxes_before = script.count();
    dialog.show();
    dialog.accept();

    QCOMPARE(script.count(), boxes_before + 1);
    QCOMPARE(script.last().text, SettingsNetworkWidget::PASSWORDS_DIFFER);
    QVERIFY(dialog.isVisible());
    // Compares the whole file, so neither the new connection string nor the new host may have
    // reached it.
    QCOMPARE(file_bytes(conf.conf_file_path()), before);

    // The host rule never ticks the bypass box.
    QVERIFY(!net->proxy_disable_ssl_check->isChecked());

    // Once the passwords match, OK saves every page.
    net->proxy_password_repeat_edit->setText("Secret1");
    // The same dialog is used again, so the edits made before the refusal must still be in its
    // fields.
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(conf.mlflow__db_conn_str(), QString("postgresql://db/new"));
    QCOMPARE(conf.network__proxy_host(), QString("proxy.example.org"));
    // The password serves the session; core.conf never holds it.
    QCOMPARE(conf.network__proxy_password(), QString("Secret1"));
    QVERIFY(!file_bytes(conf.conf_file_path()).contains("Secret1"));
}

void TestPrefDialog::later_page_failing_saves_nothing()
{
    // The real pages save into core.conf and app.conf; the last page's save then fails. No
    // file may have changed, and the settings read as before.
    CoreConf &conf = core_conf_glbl();
    QVERIFY(conf.set_mlflow__db_conn_str("postgresql://db/kept").success);
    QVERIFY(conf.set_network__proxy_host("kept.example.org").success);
    QVERIFY(conf.set_general__debug(false).success);
    // Puts the kept values into effect, not just into the file. The checks after the failed save
    // then have a known proxy host and debug state to find again.
    conf.apply_proxy_settings();
    conf.apply_debug_mode();
    AppConf &app = appsettings_glbl();
    QVERIFY(app.confirmation_settings__warn_for_unsaved_while_closing(true).success);
    const QByteArray core_before = file_bytes(conf.conf_file_path());
    const QByteArray app_before = file_bytes(app.conf_file_path());
    const QString folder = QFileInfo(conf.conf_file_path()).absolutePath();
    // Compared after the failed save, so a file left behind in the folder of core.conf shows up as
    // an extra name.
    const QStringList files_before = QDir(folder).entryList(QDir::Files);

    QList<SettingsPageSpec> specs = SettingsDialog::default_page_specs();
    QStringList log;
    // Appended last because pages save in tab order: the real pages have had their turn by the
    // time this one throws.
    specs.append({"failing", "Failing", {}, "Could not build failing",
                  [&log](QWidget *parent, std::function<void()>) -> SettingsTab * {
                      // Agrees to verify and fails on save, so OK gets as far as saving.
                      return new RecordingPage(parent, "failing", &log, false, true);
                  }});
    ModalScript script;
    SettingsDialog dialog(nullptr, std::nullopt, {}, false, specs);
    QVERIFY(dialog.mlflow_tab() && dialog.network_tab() && dialog.general_tab());
    dialog.mlflow_tab()->mlflow_conf_widget->ui->db_connection_str_line_edit->setText("postgresql://db/new");
    dialog.network_tab()->network_widget->ui->proxy_host_edit->setText("new.example.org");
    dialog.general_tab()->settings_general_widget->ui->warn_for_unsaved_checkbox->setChecked(false);
    dialog.general_tab()->settings_general_widget->ui->debug_mode_check_box->setChecked(true);
    const int boxes_before = script.count();
    dialog.show();
    dialog.accept();

    // Neither the proxy nor the debug switch of the given-up save stays in effect.
    QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QString("kept.example.org"));
    QVERIFY(!CoreDef::DEBUG);
    // Only the failing page writes to this log. Its two entries show that its save was tried once,
    // after its verify.
    QCOMPARE(log, (QStringList{"verify failing", "save failing"}));
    QCOMPARE(script.count(), boxes_before + 1);
    QVERIFY2(script.last().text.contains("Could not save the Failing settings"), qPrintable(script.last().text));
    QVERIFY(dialog.isVisible());
    QCOMPARE(file_bytes(conf.conf_file_path()), core_before);
    QCOMPARE(file_bytes(app.conf_file_path()), app_before);
    QCOMPARE(QDir(folder).entryList(QDir::Files), files_before); // no temporary file left
    // Unchanged files would not reveal a new value left in memory, so the getters are read as
    // well.
    QCOMPARE(conf.mlflow__db_conn_str(), QString("postgresql://db/kept"));
    QCOMPARE(conf.network__proxy_host(), QString("kept.example.org"));
    QVERIFY(app.confirmation_settings__warn_for_unsaved_while_closing());
}

void TestPrefDialog::saved_switches_take_effect()
{
    // OK puts the debug switch and the proxy into effect at once: the core library's switch and
    // the proxy of every connection; switched off again, they go.
    CoreConf &conf = core_conf_glbl();
    // Debug and proxy both start switched off, so what is found after OK was put there by the
    // dialog.
    QVERIFY(conf.set_general__debug(false).success);
    conf.apply_debug_mode();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    ModalScript script;
    {
        // The inner block destroys this dialog before the settings are reloaded and a second one
        // is built from them.
        SettingsDialog dialog(nullptr);
        QVERIFY(dialog.general_tab() && dialog.network_tab());
        QVERIFY(!dialog.general_tab()->settings_general_widget->ui->debug_mode_check_box->isChecked());
        dialog.general_tab()->settings_general_widget->ui->debug_mode_check_box->setChecked(true);
        auto *net = dialog.network_tab()->network_widget->ui.get();
        net->proxy_host_edit->setText("proxy.example.org");
        net->proxy_port_edit->setText("3128");
        net->proxy_user_edit->setText("alice");
        net->proxy_password_edit->setText("Secret1");
        net->proxy_password_repeat_edit->setText("Secret1");
        dialog.show();
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    // Checked before reload(), so the switch has to come from OK itself and not from reading the
    // file again.
    QVERIFY(CoreDef::DEBUG);
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(proxy.hostName(), QString("proxy.example.org"));
    // Typed as the text 3128 and expected here as a number.
    QCOMPARE(proxy.port(), quint16(3128));
    QCOMPARE(proxy.user(), QString("alice"));
    QCOMPARE(proxy.password(), QString("Secret1"));

    // The saved switch is what the settings read again, and switching it off takes effect too.
    conf.reload();
    {
        SettingsDialog dialog(nullptr);
        QVERIFY(dialog.general_tab()->settings_general_widget->ui->debug_mode_check_box->isChecked());
        dialog.general_tab()->settings_general_widget->ui->debug_mode_check_box->setChecked(false);
        // An empty host is what turns the proxy off. The port and user fields are not touched, and
        // the proxy type still goes back to NoProxy.
        dialog.network_tab()->network_widget->ui->proxy_host_edit->clear();
        dialog.show();
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    QVERIFY(!CoreDef::DEBUG);
    QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    QCOMPARE(script.count(), 0);
}

void TestPrefDialog::proxy_port_must_be_a_port_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("field");   // what the field holds after the keys
    QTest::addColumn<bool>("refused");    // OK answers with the port message
    // The letters never reach the field, so OK sees an empty port, which it accepts and which
    // reads back as empty.
    QTest::newRow("letters are not taken") << "abc" << "" << false;
    // The field takes the digits; the upper limit is applied only when OK verifies the page.
    QTest::newRow("above 65535") << "99999" << "99999" << true;
    QTest::newRow("zero") << "0" << "0" << true;
    // The upper edge of the range. With 0 refused above, the numbers accepted run from 1 to 65535.
    QTest::newRow("the highest port") << "65535" << "65535" << false;
    QTest::newRow("a port") << "8080" << "8080" << false;
}

void TestPrefDialog::proxy_port_must_be_a_port()
{
    QFETCH(QString, typed);
    QFETCH(QString, field);
    QFETCH(bool, refused);
    CoreConf &conf = core_conf_glbl();
    // Starts from a port that no row types, so the value read at the end must come from this save:
    // the row with letters expects empty text, not 3128.
    QVERIFY(conf._save_value(QStringLiteral("network"), QStringLiteral("proxy_port"), QStringLiteral("3128")).success);
    const QByteArray before = file_bytes(conf.conf_file_path());

    ModalScript script;
    SettingsDialog dialog(nullptr);
    QVERIFY(dialog.network_tab());
    auto *port = dialog.network_tab()->network_widget->ui->proxy_port_edit;
    dialog.show();
    // Without this the typed keys would join whatever the field loaded, such as the saved 3128.
    port->clear();
    // Key events pass through a line edit's validator, while setText() would put the letters in
    // regardless.
    QTest::keyClicks(port, typed);
    QCOMPARE(port->text(), field);
    const int boxes_before = script.count();
    dialog.accept();
    if (refused) {
        QCOMPARE(script.count(), boxes_before + 1);
        QCOMPARE(script.last().text, SettingsNetworkWidget::PORT_INVALID);
        QVERIFY(dialog.isVisible());
        QCOMPARE(file_bytes(conf.conf_file_path()), before);
        // The checks below need an accepted dialog, so refused rows end here.
        return;
    }
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Reads the stored text itself. value_or() turns a missing entry into empty text, so the row
    // with letters passes whether the entry is blank or gone.
    QCOMPARE(conf.config.value(QStringLiteral("network"), QStringLiteral("proxy_port")).value_or(QString()), field);
}

void TestPrefDialog::auto_config_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("access_key");
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("logged");

    // The section header alone opens the add dialog, with an empty key and therefore no notice.
    QTest::newRow("section only") << "[add_cloud_config]\n" << true << "" << "" << "";
    // Covers both separators, = and :, besides the mixed case of the names.
    QTest::newRow("keys, any key case, and a region")
        << "[add_cloud_config]\nACCESS_KEY = AKIAFROMFILE\nSecret_Key: s3cr3t\ncloud_region = eu-west-1\n" << true
        << "AKIAFROMFILE" << "eu-west-1" << "";
    QTest::newRow("DEFAULT values count in the section")
        << "[DEFAULT]\naccess_key = AKIADEFAULT\n[add_cloud_config]\nsecret_key = s\n" << true << "AKIADEFAULT"
        << "" << "";
    // The bad region costs only the region: the dialog still opens with the key, and one message
    // is logged. The next row expects the same for a well-formed name that is not a known region.
    QTest::newRow("lone % in the region: keys without region")
        << "[add_cloud_config]\naccess_key = AKIAPCT\ncloud_region = eu%west\n" << true << "AKIAPCT" << ""
        << "Could not read cloud region from auto config file. Will skip.";
    QTest::newRow("unknown region: keys without region")
        << "[add_cloud_config]\naccess_key = AKIAPCT\ncloud_region = moon-1\n" << true << "AKIAPCT" << ""
        << "Could not read cloud region from auto config file. Will skip.";
    // Section names are case-sensitive, unlike the entry names above. The text counts as having no
    // such section.
    QTest::newRow("section name in another case is not read") << "[Add_Cloud_Config]\naccess_key = A\n" << false
                                                               << "" << "" << "";
    // The text cannot be parsed, so the valid section after the entry does not open the dialog
    // either.
    QTest::newRow("entry before any section") << "access_key = AKIA\n[add_cloud_config]\n" << false << "" << ""
                                              << "Could not handle auto config file";
    QTest::newRow("empty text") << "" << false << "" << "" << "";
}

void TestPrefDialog::auto_config()
{
    QFETCH(QString, text);
    QFETCH(bool, opens);
    QFETCH(QString, access_key);
    QFETCH(QString, region);
    QFETCH(QString, logged);

    ModalScript script;
    // Starts as "unset" to tell a callback that never saw the dialog from one that found no
    // region, which gives empty text.
    QString shown_key, shown_notice, dialog_region = "unset";
    bool notice_visible = false;
    // Runs when the dialog asks for a modal answer. The fields are copied here because the add
    // dialog need not exist after the answer; Rejected then closes it as if cancelled.
    script.answer([&](const ModalSeam::Request &request) {
        if (auto *add = qobject_cast<AddCloudUserDialog *>(request.dialog)) {
            shown_key = add->ui->aws_access_key_edit->text();
            shown_notice = add->keys_source_label->text();
            // isHidden() reports the label's own state. isVisible() would also be false whenever
            // the dialog around it is not on screen.
            notice_visible = !add->keys_source_label->isHidden();
            dialog_region = add->region ? add->region->name : QString();
        }
        return ModalSeam::Answer::result(QDialog::Rejected);
    });
    LogCapture logs;
    SettingsDialog dialog(nullptr, text);
    static_cast<QDialog &>(dialog).show(); // as the page manager shows it
    // Waits for a log line or a request, since the text may be handled only after show(), from the
    // event loop. Rows that open nothing pass at once through !opens, and the processEvents() call
    // below gives pending work its turn.
    QTRY_VERIFY(logs.count("auto config") > 0 || script.count() > 0 || !opens);
    QCoreApplication::processEvents();

    // Counts only requests of kind Dialog, so a message box would not pass for the add dialog.
    const int dialogs = int(std::count_if(script.requests().begin(), script.requests().end(),
                                          [](const ModalSeam::Request &r) { return r.kind == ModalSeam::Kind::Dialog; }));
    QCOMPARE(dialogs, opens ? 1 : 0);
    if (opens) {
        QCOMPARE(shown_key, access_key);
        // Empty when the region was missing or could not be read, so those rows prove that no
        // region was chosen.
        QCOMPARE(dialog_region, region);
        // The notice about the keys' source only when the file carried keys.
        QCOMPARE(notice_visible, !access_key.isEmpty());
        if (!access_key.isEmpty())
            QCOMPARE(shown_notice, SettingsAWSUserWidget::AUTO_CONFIG_KEYS_NOTICE);
    }
    if (!logged.isEmpty())
        QCOMPARE(logs.count(logged), 1);
    // Rejecting the add dialog, or never opening it, leaves the settings dialog itself open.
    QVERIFY(dialog.isVisible());
}

QTEST_MAIN(TestPrefDialog)
#include "tst_prefdialog.moc"
