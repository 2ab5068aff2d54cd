// The settings panels: the service login dialog against the loopback service, the logins panel
// working on a copy, the AWS panel's combo rules, and jobs that outlive their panel or dialog.
#include "settings/prefpanels.h"

#include "../testsupport/container_engines.h"
#include "../testsupport/logcapture.h"
#include "../testsupport/service_stub.h"
#include "../testsupport/url_catcher.h"

#include "cloud/workerfleet.h"
#include "common/commonwidgets_containerimage.h"
#include "foundation/modalseam.h"
#include "settings/prefforms.h"
#include "settings/prefjobs.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/container_helper.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <optional>
#include <QUrl>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

namespace {

// Takes connections and answers none until told to drop them: a service that hangs.
class SilentServer : public QTcpServer
{
public:
    // Accepted connections, in the order they came. The server stays their parent, so this list
    // owns nothing. Cases wait for it to become non-empty as the sign that the job's connection
    // has arrived and the job is now waiting for an answer.
    QList<QTcpSocket *> sockets;
    SilentServer()
    {
        // One signal may find several connections waiting, so the loop takes them until
        // nextPendingConnection() returns null.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                sockets << s;
        });
        // Without a port argument the system picks a free one, so runs side by side do not
        // collide. host() reads the number back through serverPort() and is therefore of use only
        // while the server listens.
        listen(QHostAddress::LocalHost);
    }
    // Ends the hang. abort() resets a connection at once instead of closing it in an orderly way,
    // so a job blocked on a reply gets its error promptly; close() then makes a further connection
    // attempt fail instead of hanging again.
    void drop_all()
    {
        for (QTcpSocket *s : std::as_const(sockets))
            s->abort();
        close();
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }
};

// Counts the login jobs that are still children of the shared job owner, so a job counts until its
// object is destroyed, not just until its thread has ended. It needs no dialog, which lets a case
// wait for a job whose dialog is already closed or freed.
int running_login_jobs()
{
    return int(settings_job_owner()->findChildren<K8sLoginThread *>().size());
}

// click() is synchronous: when this returns, the dialog has checked its input and has either shown
// its boxes or started its job. Cases rely on that when they look at k8s_login_thread or the
// script right afterwards.
void press_ok(SettingsK8sLoginDialog &dialog)
{
    dialog.ui->button_box->button(QDialogButtonBox::Ok)->click();
}

K8sConfigPtr login(const QString &host, const QString &email, const QString &token = "t")
{
    auto config = std::make_shared<K8sConfig>();
    config->host_url = host;
    config->email = email;
    config->refresh_token = token;
    config->cluster_name = "c-" + email.left(1);
    config->region_name = "r";
    return config;
}

// An engine whose n-th status and n-th image answers each wait for gate n: the first says
// "running" with an image, every later one "not running" with none.
ContainerEngineStatus engine_answer(bool running)
{
    // The last field is the engine's explanation and stays empty for a running engine.
    return {running ? ContainerEngineStatus::State::Running : ContainerEngineStatus::State::NotAnswering,
            QStringLiteral("docker"), running ? QString() : QStringLiteral("scripted: stopped")};
}

// Gates and counters are shared pointers because the factory builds a new helper on every call:
// numbering has to go on across helpers, and a check blocked on a semaphore must keep that
// semaphore alive through its own helper.
struct GatedHelper : ContainerHelper
{
    std::shared_ptr<std::array<QSemaphore, 2>> gates;
    std::shared_ptr<std::atomic_int> status_calls;
    std::shared_ptr<std::atomic_int> image_calls;
    ContainerEngineStatus engine_status() override
    {
        // fetch_add() returns the value before the addition, so the first caller gets 0 and the
        // second 1. The count goes up before the wait, so a case that reads 1 knows that the first
        // check has its number and can no longer be mistaken for a later one.
        const int n = status_calls->fetch_add(1);
        // There are two gates, so the third and later calls share gate 1 with the second. Each
        // call uses up one permit, and a status check and an image check of the same round draw on
        // the same gate: opening it for one round takes release(2).
        gates->at(qMin(n, 1)).acquire();
        return engine_answer(n == 0);
    }
    QStringList list_zlv_container_image_versions() override
    {
        // Images have a counter of their own. With a common one, the first image check could get
        // number 1 just because a status check came before it, and would then wait at the wrong
        // gate.
        const int n = image_calls->fetch_add(1);
        gates->at(qMin(n, 1)).acquire();
        return n == 0 ? QStringList{QStringLiteral("0.9.0")} : QStringList{};
    }
};

// Gated engines for the panel, for as long as the fixture lives; at its end every gate opens and
// the checks still running are waited for, so that the next case never meets them.
struct GatedEngines
{
    std::shared_ptr<std::array<QSemaphore, 2>> gates = std::make_shared<std::array<QSemaphore, 2>>();
    std::shared_ptr<std::atomic_int> status_calls = std::make_shared<std::atomic_int>(0);
    std::shared_ptr<std::atomic_int> image_calls = std::make_shared<std::atomic_int>(0);

    GatedEngines()
    {
        // The lambda captures copies of the shared pointers and not the fixture itself, so a
        // helper it built stays valid whatever happens to the fixture.
        set_container_helper_factory([gates = gates, status_calls = status_calls, image_calls = image_calls] {
            auto helper = std::make_unique<GatedHelper>();
            helper->gates = gates;
            helper->status_calls = status_calls;
            helper->image_calls = image_calls;
            return helper;
        });
    }
    ~GatedEngines()
    {
        // Two permits for a gate cover one status check and one image check, which is a full
        // round. A case that failed before opening a gate therefore still lets its blocked checks
        // go; permits nobody takes do no harm, as the semaphores are not used again.
        gates->at(0).release(2);
        gates->at(1).release(2);
        // Not QTRY: after a failure it would not wait, and the next case would meet these jobs.
        if (!QTest::qWaitFor([] { return settings_job_owner()->findChildren<ZLVThread *>().isEmpty(); }, 30000))
            qWarning("Container checks still running after the case");
        // The empty factory goes in after the wait, so checks that are still finishing keep the
        // scripted engines behind them.
        set_container_helper_factory({});
    }
    // A copy would open the gates and clear the factory when it is destroyed, while the first
    // fixture is still in use.
    GatedEngines(const GatedEngines &) = delete;
    GatedEngines &operator=(const GatedEngines &) = delete;
};

// An engine that runs, holds no image, and whose registry lists a suitable and a newer,
// unsuitable worker version.
struct NewerVersionHelper : ContainerHelper
{
    ContainerEngineStatus engine_status() override { return engine_answer(true); }
    QStringList list_zlv_container_image_versions() override { return {}; }
    // The tags cover four situations for an app of version 23.3.3: 23.3.1 is the one the pull
    // command must name, 23.2.9 is an older release to be passed over, 24.1.0 must raise the
    // question, and "latest" carries no version number at all.
    QStringList list_image_tags() override { return {"23.3.1", "23.2.9", "24.1.0", "latest"}; }
};

// An engine whose registry lists one suitable version and nothing newer.
struct SuitableVersionHelper : ContainerHelper
{
    ContainerEngineStatus engine_status() override { return engine_answer(true); }
    QStringList list_zlv_container_image_versions() override { return {}; }
    // With no newer tag the panel has nothing to ask, so cases using this helper can count boxes
    // without subtracting the version question.
    QStringList list_image_tags() override { return {"23.3.1"}; }
};

// A folder that alone makes up PATH, for scripted programs: a container engine that records its
// arguments and prints like a pull, a terminal that records its arguments and runs the rest.
struct ScriptedPrograms
{
    // Holds the scripts as well as the records they write, and is deleted with the object, so
    // lines() has to be called while it lives.
    QTemporaryDir dir;
    // These members are initialised before the constructor body runs and so hold the environment
    // as it was. qgetenv() gives a null array for a variable that is not set, which the destructor
    // tells apart from one that is set but empty.
    const QByteArray old_path = qgetenv("PATH");
    const QByteArray old_display = qgetenv("DISPLAY");
    const QByteArray old_wayland = qgetenv("WAYLAND_DISPLAY");

    explicit ScriptedPrograms(bool display)
    {
        qputenv("PATH", dir.path().toLocal8Bit());
        // Dropped in both modes, so that DISPLAY alone decides whether there appears to be a
        // display. The value set below need not belong to a real one, because the scripted
        // terminal opens no window.
        qunsetenv("WAYLAND_DISPLAY");
        if (display)
            qputenv("DISPLAY", ":77");
        else
            qunsetenv("DISPLAY");
    }
    ~ScriptedPrograms()
    {
        qputenv("PATH", old_path);
        old_display.isNull() ? qunsetenv("DISPLAY") : qputenv("DISPLAY", old_display);
        old_wayland.isNull() ? qunsetenv("WAYLAND_DISPLAY") : qputenv("WAYLAND_DISPLAY", old_wayland);
    }
    ScriptedPrograms(const ScriptedPrograms &) = delete;
    ScriptedPrograms &operator=(const ScriptedPrograms &) = delete;

    // Also used for the files the scripts write, such as "engine-args".
    QString path(const QString &name) const { return dir.filePath(name); }
    // The interpreter is named by its full path, but PATH holds nothing except this folder, so a
    // body must get by with what the shell has built in, such as printf, echo, shift and exec. A
    // failing QVERIFY in here marks the test as failed but returns from this function alone.
    void add(const QString &name, const QByteArray &body) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    void add_engine(const QString &name, bool fails) const
    {
        // Writes the script's own path and then its arguments, one to a line: a pull leaves three
        // lines, the engine's path, "pull" and the image. The single ">" overwrites, so the file
        // describes the latest run.
        const QByteArray record = "printf '%s\\n' \"$0\" \"$@\" > '" + path("engine-args").toLocal8Bit() + "'\n";
        // In a pull $1 is "pull" and $2 the image, so both texts name the image that was really
        // passed. The failure goes to stderr with exit code 1, the success to stdout; together the
        // rows show that the pull window displays both streams.
        add(name, record
                      + (fails ? QByteArray("echo \"Error response from daemon: manifest for $2 not found\" >&2\nexit 1\n")
                               : QByteArray("echo \"Trying to pull $2...\"\necho \"Status: Downloaded newer image for $2\"\n")));
    }
    void add_terminal() const
    {
        // The arguments arrive as "-e", engine path, "pull", image. shift drops the "-e" after all
        // four are recorded, and exec replaces the shell with the engine, whose own record then
        // starts with the path it was called by.
        add("x-terminal-emulator",
            "printf '%s\\n' \"$@\" > '" + path("terminal-args").toLocal8Bit() + "'\nshift\nexec \"$@\"\n");
    }
    // A file that is not there yet gives an empty list and no failure, so a QTRY_COMPARE can call
    // this repeatedly until the script has written its record.
    QStringList lines(const QString &name) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
};

// Answers a box the way a user does: the box's own event loop runs for a while first, as a real
// modal box's does, and then the button is pressed.
ModalSeam::Answer after_a_modal_loop(QMessageBox::StandardButton button)
{
    // Events already queued are delivered during these 50 ms, while the code that asked the
    // question is still on the stack. An answer given at once would skip that phase and hide
    // mistakes that need it.
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    return ModalSeam::Answer::pressed(button);
}

// User "u1" gives the configuration name "acct-u1". The AWS case tells configurations apart by
// user name, so these have to differ.
CloudConf aws_conf(const QString &user, const QString &region, const QString &key)
{
    CloudConf conf;
    conf.name = "acct-" + user;
    conf.user_name = user;
    conf.cloud_region = std::make_shared<AWSRegion>(region, AWSRegion::long_name_of(region));
    auto auth = std::make_shared<AWSCloudAuth>();
    auth->access_key = key;
    auth->secret_key = key + "-secret";
    conf.cloud_auth = auth;
    return conf;
}

} // namespace

// Qt Test runs initTestCase() first and then the cases in the order of their declaration; a slot
// with the suffix _data supplies the rows of the case of the same name. The cases share
// process-wide state, among it the container helper factory, the stored configurations and the
// owner of the jobs, so a case that installs a factory clears it again once its jobs are gone.
class TestPrefPanels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void login_against_service_data();
    void login_against_service();
    void cancel_during_slow_login_shows_nothing();
    void dialog_gone_before_its_job_ends();
    void login_dialog_modes_data();
    void login_dialog_modes();
    void forgot_password_road();
    void password_changed_but_login_failed();
    void input_rules_data();
    void input_rules();
    void password_rule_data();
    void password_rule();
    void logins_panel_edits_a_copy();
    void aws_combo_rules();
    void masked_keys_data();
    void masked_keys();
    void container_panel_gone_while_checks_run();
    void stale_container_answers_data();
    void stale_container_answers();
    void container_state_before_first_answer();
    void engine_state_in_users_words_data();
    void engine_state_in_users_words();
    void newer_worker_version_question_data();
    void newer_worker_version_question();
    void pull_data();
    void pull();
    void documentation_links_share_one_host();
    void contact_buttons_open_the_contact_page();
};

// The forms' pictures come from the client's resources.
static void load_pictures()
{
    // Q_INIT_RESOURCE must not be used inside a namespace, hence this function outside the unnamed
    // one. It registers the resources explicitly, which matters when they are linked from a static
    // library, where the linker may otherwise leave them out.
    Q_INIT_RESOURCE(mainframe);
}

void TestPrefPanels::initTestCase()
{
    load_pictures();
    // A missing resource yields a null pixmap and no error. Checked up front, because a later case
    // compares header pictures, and two null pictures would compare as equal.
    QVERIFY(!QPixmap(":/rc/img/other/login.png").isNull());
}

void TestPrefPanels::login_against_service_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("remember");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("box");

    QTest::newRow("right password") << "Secret123" << false << true << "";
    QTest::newRow("right password, remembered") << "Secret123" << true << true << "";
    // "remember" is set here on purpose: a refused login must leave no configuration behind even
    // when the password was to be kept. The box column is read for refused rows alone.
    QTest::newRow("wrong password") << "Wrong1234" << true << false
                                    << "Login was not successful. Please check your information and try again.";
}

void TestPrefPanels::login_against_service()
{
    QFETCH(QString, password);
    QFETCH(bool, remember);
    QFETCH(bool, accepted);
    QFETCH(QString, box);

    // Stub and script are declared before the dialog and are therefore destroyed after it, so the
    // service is there for as long as the dialog is.
    ServiceStub stub({"--user", "ann@example.org:Secret123"});
    ModalScript script;
    SettingsK8sLoginDialog dialog(nullptr);
    dialog.show();
    QVERIFY(dialog.ui->save_password_checkbox->isVisible());
    dialog.ui->host_url_line_edit->setText(stub.host()); // typed without a scheme
    dialog.ui->email_line_edit->setText("ann@example.org");
    dialog.ui->password_line_edit->setText(password);
    dialog.ui->save_password_checkbox->setChecked(remember);
    press_ok(dialog);
    press_ok(dialog); // a second press while the job runs starts nothing
    // A null k8s_login_thread is the sign, here and in later cases, that the dialog has finished
    // with its job. QTRY keeps dispatching events while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.k8s_login_thread, 40000);

    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    if (accepted) {
        QVERIFY(dialog.k8s_config);
        QCOMPARE(dialog.k8s_config->cluster_name, QString("stub-cluster"));
        QCOMPARE(dialog.k8s_config->region_name, QString("stub-region"));
        // Without "remember" the configuration still comes back complete, but with an empty
        // password.
        QCOMPARE(dialog.k8s_config->password(), remember ? password : QString());
        QCOMPARE(script.count(), 0);
    } else {
        QVERIFY(!dialog.k8s_config);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, box);
        QVERIFY(dialog.isVisible());
        // The box's details may carry technical output of the failed login; the password that was
        // typed must not be in it.
        QVERIFY(!script.last().details.contains(password));
    }
    QFile log(stub.log_path());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // Two presses and one request: the service's own log proves that the second press did not
    // start another login. It is read after the job has ended, so a late request could not be
    // missed.
    QCOMPARE(log.readAll().count("POST /api/v1/auth/login"), 1);
}

// The order matters: the job has to be waiting for an answer when Cancel is pressed, and the
// server drops the connection only afterwards. That way the failure reaches a dialog that the user
// has already left.
void TestPrefPanels::cancel_during_slow_login_shows_nothing()
{
    SilentServer server;
    ModalScript script;
    SettingsK8sLoginDialog dialog(nullptr);
    dialog.show();
    dialog.ui->host_url_line_edit->setText(server.host());
    dialog.ui->email_line_edit->setText("ann@example.org");
    dialog.ui->password_line_edit->setText("Secret123");
    press_ok(dialog);
    QVERIFY(dialog.k8s_login_thread);
    // Until the connection is in, the job may not have got as far as the network, and the case
    // would test a cancel before the request instead of during it.
    QTRY_VERIFY(!server.sockets.isEmpty());
    dialog.ui->button_box->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));

    server.drop_all(); // the job now fails at once
    // The box count below means something only once the job is gone; read earlier, it would be 0
    // simply because the failure had not happened yet.
    QTRY_COMPARE_WITH_TIMEOUT(running_login_jobs(), 0, 40000);
    QCOMPARE(script.count(), 0);
    QVERIFY(!dialog.k8s_config);
}

void TestPrefPanels::dialog_gone_before_its_job_ends()
{
    SilentServer server;
    ModalScript script;
    // Held by pointer so that the case can free it while the job hangs. Qt aborts the program when
    // a QThread object is destroyed while running, so getting past the reset() below is itself
    // part of the check.
    auto dialog = std::make_unique<SettingsK8sLoginDialog>(nullptr);
    dialog->ui->host_url_line_edit->setText(server.host());
    dialog->ui->email_line_edit->setText("ann@example.org");
    dialog->ui->password_line_edit->setText("Secret123");
    press_ok(*dialog);
    QTRY_VERIFY(!server.sockets.isEmpty());
    dialog.reset(); // the job runs on; it must neither be destroyed running nor call back

    server.drop_all();
    QTRY_COMPARE_WITH_TIMEOUT(running_login_jobs(), 0, 40000);
    QCOMPARE(script.count(), 0);
}

void TestPrefPanels::login_dialog_modes_data()
{
    QTest::addColumn<QString>("mode"); // login, default host, change, reset, declined reset
    QTest::addColumn<bool>("current_row");
    QTest::addColumn<bool>("repeat_row");
    QTest::addColumn<bool>("code_row");
    QTest::addColumn<bool>("forgot_button");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("title"); // empty: the form's
    QTest::addColumn<QString>("password_label");

    const QString login_header = "Login to Enterprise Cloud Service";
    QTest::newRow("login") << "login" << false << false << false << true << login_header << "" << "Password:";
    QTest::newRow("reset question declined")
        << "declined reset" << false << false << false << true << login_header << "" << "Password:";
    // The empty last column means that the password label keeps the form's own text, which the
    // case reads from an untouched dialog. The same convention holds for the title.
    QTest::newRow("change") << "change" << true << true << false << false << "Change Zelvorant AI Service password"
                            << "Change Password" << "";
    QTest::newRow("reset") << "reset" << false << true << true << false << "Reset Zelvorant AI Service password"
                           << "Reset Password" << "New password:";
}

void TestPrefPanels::login_dialog_modes()
{
    QFETCH(QString, mode);
    QFETCH(bool, current_row);
    QFETCH(bool, repeat_row);
    QFETCH(bool, code_row);
    QFETCH(bool, forgot_button);
    QFETCH(QString, header);
    QFETCH(QString, title);
    QFETCH(QString, password_label);

    SilentServer server; // a code request stays unanswered
    ModalScript script;
    // An untouched login dialog serves as the reference for the form's own texts, so the case need
    // not repeat them and stays right when the form is reworded.
    const SettingsK8sLoginDialog form_dialog(nullptr);
    const QString form_password_label = form_dialog.ui->password_label->text();
    const QString form_title = form_dialog.windowTitle();
    // The fourth argument asks for change mode. The reset modes start as an ordinary login and are
    // reached below through the "forgot password" button.
    SettingsK8sLoginDialog dialog(nullptr, login(server.host(), "ann@example.org"), {}, mode == "change", true);
    dialog.show();
    // Matches "reset" as well as "declined reset". The answer has to be scripted before the click,
    // because the question is asked and answered inside it: the count is already 1 on the next
    // line.
    if (mode.endsWith("reset")) {
        script.answer(ModalSeam::Answer::pressed(mode == "reset" ? QMessageBox::Yes : QMessageBox::No));
        dialog.ui->forgot_password_button->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().title, QString("Forgot password"));
        QCOMPARE(script.last().text, QString("We will send a password reset code to your email ann@example.org\n\n"
                                             "Would you like to continue?"));
        // Yes starts the job that requests the code, and the silent server keeps it pending, so
        // the rows below are checked while it runs. No must start nothing.
        QCOMPARE(bool(dialog.k8s_login_thread), mode == "reset");
    }
    QCOMPARE(dialog.ui->host_url_line_edit->text(), server.host());
    QCOMPARE(dialog.ui->password_current_line_edit->isVisible(), current_row);
    QCOMPARE(dialog.ui->password_again_line_edit->isVisible(), repeat_row);
    QCOMPARE(dialog.ui->password_reset_line_edit->isVisible(), code_row);
    QCOMPARE(dialog.ui->forgot_password_button->isVisible(), forgot_button);
    QVERIFY(dialog.ui->save_password_checkbox->isVisible());
    QCOMPARE(dialog.ui->header_label->text(), header);
    QCOMPARE(dialog.windowTitle(), title.isEmpty() ? form_title : title);
    QCOMPARE(dialog.ui->password_label->text(), password_label.isEmpty() ? form_password_label : password_label);
    // "declined reset" is not equal to "reset" and so falls through to the last branch with
    // "login": after a No, the hint about the mailed password is still there. An accepted reset
    // clears the hint, since the user now chooses the password.
    QCOMPARE(dialog.ui->password_line_edit->placeholderText(),
             mode == "change" ? form_dialog.ui->password_line_edit->placeholderText()
             : mode == "reset" ? QString()
                               : QString("You will receive your password in email"));
    // The accepted reset leaves a job waiting on the server. It is ended here, before the dialog
    // and the server go; in the other modes the count is 0 from the start.
    server.drop_all();
    QTRY_COMPARE_WITH_TIMEOUT(running_login_jobs(), 0, 40000);
}

void TestPrefPanels::forgot_password_road()
{
    // The code the service mails, then a new password with it: the dialog closes with a login
    // made with the new password, which it keeps when asked to.
    ServiceStub stub({"--user", "ann@example.org:Secret123"});
    ModalScript script;
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    SettingsK8sLoginDialog dialog(nullptr);
    dialog.show();
    dialog.ui->host_url_line_edit->setText(stub.host());
    dialog.ui->email_line_edit->setText("ann@example.org");
    dialog.ui->forgot_password_button->click();
    // Already set when the click returns, before the service has answered; the wait for the job
    // follows on the next line.
    QVERIFY(dialog.password_reset_code_sent);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.k8s_login_thread, 40000);
    // One box for the question answered with Yes, one for the notice that the code is on its way.
    QCOMPARE(script.count(), 2);
    QCOMPARE(script.last().title, QString("Password reset"));
    QCOMPARE(script.last().text, QString("Your password reset code has been sent"));
    QVERIFY(dialog.isVisible());

    QFile log(stub.log_path());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The stub writes the mailed code to its log. Of the matching line the part after the last ":
    // " is taken, so a line ending in ": 123456" gives "123456". With no match, value(0) gives an
    // empty string, and the length check below fails cleanly instead of reading past the list.
    const QString line = QString::fromUtf8(log.readAll()).split('\n').filter("reset code for ann@example.org").value(0);
    const QString code = line.section(": ", -1).trimmed();
    QCOMPARE(code.size(), 6);

    // A wrong code first: the service's refusal, and the dialog stays in reset mode.
    dialog.ui->password_line_edit->setText("Renewed456");
    dialog.ui->password_again_line_edit->setText("Renewed456");
    // A fixed wrong code could by chance be the right one, so "111111" takes over if the service
    // happened to send "000000".
    dialog.ui->password_reset_line_edit->setText(code == "000000" ? "111111" : "000000");
    press_ok(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.k8s_login_thread, 40000);
    QCOMPARE(script.count(), 3);
    QCOMPARE(script.last().text, QString("Wrong code"));
    QVERIFY(dialog.ui->password_reset_line_edit->isVisible());
    QVERIFY(!dialog.ui->forgot_password_button->isVisible());

    // Only the code is typed again. That the next OK succeeds also shows that the refusal left
    // both password fields filled in.
    dialog.ui->password_reset_line_edit->setText(code);
    dialog.ui->save_password_checkbox->setChecked(true);
    press_ok(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.k8s_login_thread, 40000);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.k8s_config);
    QCOMPARE(dialog.k8s_config->cluster_name, QString("stub-cluster"));
    QCOMPARE(dialog.k8s_config->password(), QString("Renewed456"));
    // Still 3: the successful reset and the login after it close the dialog without a further box.
    QCOMPARE(script.count(), 3);
}

void TestPrefPanels::password_changed_but_login_failed()
{
    // The service takes the new password, the fresh login after it fails: the dialog asks for a
    // login, and looks like the login dialog, not the change dialog.
    ServiceStub stub({"--user", "ann@example.org:Secret123", "--cluster-error"});
    ModalScript script;
    // Built like the dialog under test but without change mode, so it shows what the dialog must
    // look like after falling back to a login.
    const SettingsK8sLoginDialog form_dialog(nullptr, login(stub.host(), "ann@example.org"));
    SettingsK8sLoginDialog dialog(nullptr, login(stub.host(), "ann@example.org"), {}, true);
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QString("Change Password"));
    dialog.ui->password_current_line_edit->setText("Secret123");
    dialog.ui->password_line_edit->setText("Changed789");
    dialog.ui->password_again_line_edit->setText("Changed789");
    press_ok(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.k8s_login_thread, 40000);
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().text, K8sLoginThread::PASSWORD_CHANGED_LOGIN_FAILED);

    // The flag has to go back together with the looks; a dialog that looked like a login but was
    // still in change mode would contradict itself.
    QVERIFY(!dialog.change_password);
    QVERIFY(!dialog.ui->password_current_line_edit->isVisible());
    QVERIFY(!dialog.ui->password_again_line_edit->isVisible());
    QVERIFY(dialog.ui->forgot_password_button->isVisible());
    QCOMPARE(dialog.windowTitle(), form_dialog.windowTitle());
    QCOMPARE(dialog.ui->header_label->text(), QString("Login to Enterprise Cloud Service"));
    QCOMPARE(dialog.ui->header_icon_label->pixmap().toImage(), form_dialog.ui->header_icon_label->pixmap().toImage());
    // Guards the comparison above: both pictures being equal would prove little if both were the
    // one for changing a password.
    QVERIFY(dialog.ui->header_icon_label->pixmap().toImage()
            != QPixmap(":/rc/img/other/change_password.png").toImage());
    QCOMPARE(dialog.ui->password_label->text(), QString("Password:"));
    QVERIFY(dialog.ui->password_line_edit->text().isEmpty());
}

void TestPrefPanels::input_rules_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("boxes");

    // "a.b@c" passes the e-mail check with five characters and a dot before the at sign, so the
    // missing host is the one complaint left.
    QTest::newRow("5-character e-mail, dot before at") << "" << "a.b@c" << "pw" << QStringList{
        "Please enter all of the information to login"};
    // All three fields are filled, yet two boxes come, in this order: a refused e-mail is then
    // treated as not entered, so the general message follows.
    QTest::newRow("4 characters fail") << "h" << "a@b." << "pw" << QStringList{
        "Please enter a valid email address", "Please enter all of the information to login"};
    QTest::newRow("empty password") << "h" << "ann@example.org" << "" << QStringList{
        "Please enter all of the information to login"};
}

void TestPrefPanels::input_rules()
{
    QFETCH(QString, host);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QStringList, boxes);

    ModalScript script;
    SettingsK8sLoginDialog dialog(nullptr);
    dialog.ui->host_url_line_edit->setText(host);
    dialog.ui->email_line_edit->setText(email);
    dialog.ui->password_line_edit->setText(password);
    press_ok(dialog);
    QStringList shown;
    // Comparing the whole list checks number and order of the boxes, not just that the expected
    // text came up somewhere.
    for (const auto &request : script.requests())
        shown << request.text;
    QCOMPARE(shown, boxes);
    QVERIFY(!dialog.k8s_login_thread);
}

void TestPrefPanels::password_rule_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("problem");

    // Has lower case, upper case and a digit, so nothing but its length of 7 can be the reason.
    // The next three rows have the full 8 characters and lack one kind each.
    QTest::newRow("7 characters") << "Abcde1!" << "Password must be at least 8 characters long";
    QTest::newRow("no lower case") << "ABCDEFG1" << "Password must have at least one lowercase character";
    QTest::newRow("no upper case") << "abcdefg1" << "Password must have at least one uppercase character";
    QTest::newRow("no digit") << "Abcdefgh" << "Password must have at least one number character";
    // Eight characters with umlauts in both cases: only a to z and A to Z count. It lacks both
    // kinds of letter, so it also fixes that lower case is reported first.
    QTest::newRow("non-ASCII letters do not count") << "ÄÖÜäöü12" << "Password must have at least one lowercase character";
    // A space and a non-ASCII letter are allowed as extras once the rules are met.
    QTest::newRow("passes") << "Abcdefg1 ü" << "";
}

void TestPrefPanels::password_rule()
{
    QFETCH(QString, password);
    QFETCH(QString, problem);
    // No value means no problem; it is mapped to the empty string that the row uses for that.
    QCOMPARE(SettingsK8sLoginDialog::_complex_password(password).value_or(QString()), problem);
}

void TestPrefPanels::logins_panel_edits_a_copy()
{
    CloudAppManager &fleet = workerfleet_glbl();
    fleet.reset_k8s_config_list({login("https://a", "ann@example.org", "t1"), login("https://b", "bob@example.org")});
    const QList<K8sConfigPtr> stored = CloudStore::k8s_config_list();
    QCOMPARE(stored.size(), 2);

    ModalScript script;
    {
        // The panel leaves its scope without save(), which stands for a cancelled settings dialog.
        SettingsK8sWidget panel(nullptr);
        K8sConfigPtr next;
        // Takes the place of the real login dialog. "next" is captured by reference, so each use
        // of the panel gets whatever the case assigned last.
        panel.login_dialog = [&](SettingsK8sWidget *, const K8sConfigPtr &, const QString &, bool, bool) {
            return next;
        };
        QCOMPARE(panel.ui->k8s_cluster_list_widget->count(), 2);
        QCOMPARE(panel.ui->k8s_cluster_list_widget->item(0)->text(), QString("c-a (r) - ann@example.org"));

        // Same service and e-mail: replaces; another: appended.
        next = login("https://a", "ann@example.org", "t2");
        panel.on_add_new_k8s_cluster();
        next = login("https://c", "cat@example.org");
        panel.on_add_new_k8s_cluster();
        // By now the copy should be ann with t2, bob, cat: the first login replaced ann's entry in
        // place and the second was appended. Deleting row 1 removes bob and leaves ann and cat,
        // hence the size 2 with t2 in front.
        panel.ui->k8s_cluster_list_widget->setCurrentRow(1);
        panel._on_delete_k8s_cluster_config();
        QCOMPARE(panel.ks8_config_list.size(), 2);
        QCOMPARE(panel.ks8_config_list[0]->refresh_token, QString("t2"));
        // Nothing reached the stored logins: a cancelled dialog keeps them.
        QCOMPARE(CloudStore::k8s_config_list().size(), 2);
        QCOMPARE(CloudStore::k8s_config_list()[0]->refresh_token, QString("t1"));
        // The manager in memory is checked as well as the store: bob, deleted in the panel's copy,
        // is still there.
        QCOMPARE(fleet.k8s_config_list()[1]->email, QString("bob@example.org"));
    }
    {
        SettingsK8sWidget panel(nullptr);
        panel.login_dialog = [](SettingsK8sWidget *, const K8sConfigPtr &, const QString &, bool, bool) {
            return login("https://a", "ann@example.org", "t3");
        };
        // A new panel starts again from the stored logins, ann with t1 and bob. The changed
        // password yields a login for the same service and e-mail, so it must replace row 0 and
        // leave two entries.
        panel.ui->k8s_cluster_list_widget->setCurrentRow(0);
        panel._on_change_password();
        int announced = 0;
        // The connection is tied to this object and ends with it. It is declared after the counter
        // and so destroyed first, so the lambda cannot write to a counter that is gone.
        QObject context;
        fleet.events->on_k8s_config_changed_connect(&context, [&] { ++announced; });
        // The listener was connected after the password change, so the count covers save() alone:
        // one announcement for the whole list, not one for each login.
        panel.save();
        QCOMPARE(announced, 1);
        const QList<K8sConfigPtr> saved = CloudStore::k8s_config_list();
        QCOMPARE(saved.size(), 2);
        QCOMPARE(saved[0]->refresh_token, QString("t3"));
    }
}

void TestPrefPanels::aws_combo_rules()
{
    CloudConfManager manager;
    // Configurations left in the store would shift the combo's indexes used below, so the case
    // starts from an empty one.
    for (const CloudConfPtr &old : manager.get_cloud_config_list())
        QVERIFY(manager.delete_cloud_config(*old).success);
    QVERIFY(manager.save_cloud_config(aws_conf("u1", "eu-west-1", "AKIAONE1111"), false).success);
    // The second argument makes this one the default, as the check of default_user() below
    // confirms. It is the middle one of three on purpose: a panel that simply chose the first or
    // the last entry would be caught.
    QVERIFY(manager.save_cloud_config(aws_conf("u2", "us-east-1", "AKIATWO2222"), true).success);
    QVERIFY(manager.save_cloud_config(aws_conf("u3", "eu-central-1", "AKIATHREE33"), false).success);
    auto default_user = [&] {
        const CloudConfPtr conf = manager.get_default_cloud_conf();
        return conf ? conf->user_name : QString();
    };
    QCOMPARE(default_user(), QString("u2"));

    ModalScript script;
    {
        // Filling the combo is no choice: save keeps the stored default.
        SettingsAWSUserWidget panel(nullptr, {});
        // Three configurations at 0 to 2, and the entry for creating a new one at 3.
        QCOMPARE(panel.ui->config_combobox->count(), 4);
        QCOMPARE(panel.ui->config_combobox->currentIndex(), 1);
        QVERIFY(panel.ui->config_combobox->currentText().endsWith(" - (Default)"));
        QCOMPARE(panel.ui->username_value_label->text(), QString("u2"));
        panel.save();
        QCOMPARE(default_user(), QString("u2"));

        // The third, then a cancelled Create New: combo, details and Delete stay on the third.
        int dialogs = 0;
        // Answers like a user who cancels: false, and no region. The counter shows how often the
        // panel asked.
        panel.add_cloud_user_dialog = [&](SettingsAWSUserWidget *, const CloudRegionPtr &, const QString &,
                                          const QString &, const QString &) {
            ++dialogs;
            return std::make_pair(false, CloudRegionPtr());
        };
        panel.ui->config_combobox->setCurrentIndex(2);
        panel.ui->config_combobox->setCurrentIndex(3);
        // The panel has to move the combo back from 3 to 2 after the cancel. A count of 1 shows
        // that this step did not open the dialog a second time.
        QCOMPARE(dialogs, 1);
        QCOMPARE(panel.ui->config_combobox->currentIndex(), 2);
        QCOMPARE(panel.ui->username_value_label->text(), QString("u3"));
        QCOMPARE(panel._current_selected_cloud_config->user_name, QString("u3"));
        // Unlike the first save(), this one follows a real choice by index, so the default moves
        // from u2 to u3.
        panel.save();
        QCOMPARE(default_user(), QString("u3"));
        panel.on_delete_user();
        QStringList left;
        for (const CloudConfPtr &conf : manager.get_cloud_config_list())
            left << conf->user_name;
        // Deleting works on the entry that is shown, u3, and not on the "create" entry that was
        // selected for a moment.
        QCOMPARE(left, (QStringList{"u1", "u2"}));
    }
    QCOMPARE(script.count(), 0); // deleting asks nothing
}

void TestPrefPanels::masked_keys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("shown");
    // Three characters from each end are shown, so here just the D is hidden. With 6 characters
    // the two ends would spell out the whole key, which is why the next row expects nothing at
    // all.
    QTest::newRow("7 characters") << "ABCDEFG" << "ABC...EFG";
    QTest::newRow("6 characters") << "ABCDEF" << "";
    QTest::newRow("empty") << "" << "";
}

void TestPrefPanels::masked_keys()
{
    QFETCH(QString, key);
    QFETCH(QString, shown);
    QCOMPARE(SettingsAWSUserWidget::masked_key(key), shown);
}

void TestPrefPanels::container_panel_gone_while_checks_run()
{
    // The checks belong to the long-lived owner: freeing the panel at once must not destroy a
    // running thread, and their answers must not reach the freed panel.
    ModalScript script;
    LogCapture logs;
    for (int i = 0; i < 3; ++i) {
        // The checks start in the constructor, and the panel dies at the end of the same turn of
        // the loop. Making three in a row lets new checks begin while those of a freed panel may
        // still run.
        auto panel = std::make_unique<SettingsContainerWidget>(nullptr);
        QVERIFY(panel->_check_container_status_thread);
    }
    // Only after the last job is gone is it certain that no answer can still arrive at a freed
    // panel.
    QTRY_COMPARE_WITH_TIMEOUT(settings_job_owner()->findChildren<ZLVThread *>().size(), qsizetype(0), 30000);
    QCOMPARE(script.count(), 0);
}

void TestPrefPanels::stale_container_answers_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("older_first");
    // older_first is the order in which the gates are opened, not the order in which the checks
    // were asked.
    QTest::newRow("asked again, older answer last") << "refresh" << false;
    QTest::newRow("asked again, older answer first") << "refresh" << true;
    QTest::newRow("engine changed, older answer first") << "engine" << true;
    // A closed panel asks nothing new, so only the first round exists and opening the second gate
    // wakes nobody.
    QTest::newRow("panel closed") << "close" << true;
}

void TestPrefPanels::stale_container_answers()
{
    // The panel's first checks answer only after newer ones were asked (or after the panel
    // went): their late answers must neither overwrite the newer state nor reach a freed panel.
    QFETCH(QString, then);
    QFETCH(bool, older_first);
    // Declared before the panel, so after an early return the panel goes first and the gates open
    // afterwards; the late answers then find no panel.
    const GatedEngines engines;
    ModalScript script;
    auto panel = std::make_unique<SettingsContainerWidget>(nullptr);
    panel->ui->enable_containers_check->setChecked(true);
    // Called by hand because setChecked() sends no clicked() signal.
    panel->_on_enable_containers_check();
    const QString image_text = panel->zlv_container_image_label_original_text;
    // Both first checks must have drawn number 0 before anything newer is asked. Otherwise a newer
    // check could overtake them, take gate 0 and swap the roles of the two rounds.
    QTRY_VERIFY(*engines.status_calls == 1 && *engines.image_calls == 1);
    // The checks of each round, gone once they have answered: the panel's other checks (the image
    // versions) are not gated and end whenever they do, so a count of jobs would not tell.
    const QList<QPointer<ZLVThread>> older_jobs{panel->_check_container_status_thread.data(),
                                                panel->_check_zlv_container_image_thread.data()};

    if (then == QLatin1String("refresh")) {
        panel->ui->refresh_container_status_button->click();
        panel->ui->refresh_zlv_container_images_button->click();
    } else if (then == QLatin1String("engine")) {
        // Selecting the entry that is already current would send no change signal, so the other
        // engine is chosen, whichever is set. This one action has to renew both checks.
        panel->ui->container_eng_combo->setCurrentText(
            panel->ui->container_eng_combo->currentText() == QLatin1String("Docker") ? QStringLiteral("Podman")
                                                                                     : QStringLiteral("Docker"));
    } else {
        panel.reset();
    }
    QList<QPointer<ZLVThread>> newer_jobs;
    if (panel) {
        // Now the second round holds number 1 in both counters and waits at gate 1, and the
        // panel's pointers lead to the newer jobs.
        QTRY_VERIFY(*engines.status_calls == 2 && *engines.image_calls == 2);
        newer_jobs = {panel->_check_container_status_thread.data(), panel->_check_zlv_container_image_thread.data()};
    }

    // The newer state: the engine is not running and holds no image.
    auto shows_newer_state = [&] {
        QVERIFY(!panel->container_is_running);
        QVERIFY(!panel->ui->container_not_ready_widget->isHidden());
        QCOMPARE(panel->ui->zlv_container_image_label->text(), image_text);
    };
    // Only the older answers are in, and they were dropped: still nothing answered.
    auto shows_pending_state = [&] {
        // A dropped answer must not count as an answer: the panel goes on saying that it is
        // checking and claims neither a running nor a stopped engine.
        QVERIFY(!panel->container_status_answered);
        QCOMPARE(panel->ui->container_ready_label->text(), SettingsContainerWidget::CHECKING_TEXT);
        QVERIFY(panel->ui->container_not_ready_widget->isHidden());
        QVERIFY(panel->ui->container_header_ok_img_label->isHidden());
        QVERIFY(panel->ui->zlv_container_header_ok_img_label->isHidden());
        QCOMPARE(panel->ui->zlv_container_image_label->text(), image_text);
    };
    const int older = 0;
    const int newer = 1;
    for (const int gate : older_first ? QList<int>{older, newer} : QList<int>{newer, older}) {
        // One permit for the status check of this round and one for its image check.
        engines.gates->at(gate).release(2);
        const QList<QPointer<ZLVThread>> &round = gate == older ? older_jobs : newer_jobs;
        if (panel)
            QTRY_VERIFY_WITH_TIMEOUT(std::all_of(round.begin(), round.end(),
                                                 [](const QPointer<ZLVThread> &job) { return job.isNull(); }),
                                     30000);
        // With the newer gate first, nothing is checked after the older one here: that the late
        // "running" did not overwrite anything is seen by the final shows_newer_state() after the
        // loop.
        if (panel && (gate == newer || older_first)) {
            if (gate == newer) {
                QVERIFY(panel->ui->container_ready_label->isHidden());
                QVERIFY(panel->ui->zlv_container_header_ok_img_label->isHidden());
                shows_newer_state();
            } else {
                shows_pending_state();
            }
            // A QVERIFY inside the lambdas returns from the lambda alone, so the case has to ask
            // for the failure itself in order to stop.
            if (QTest::currentTestFailed())
                return;
        }
    }
    // Includes the jobs that pass no gate. For the closed panel this wait is the real test: its
    // late answers have to run out without touching it.
    QTRY_COMPARE_WITH_TIMEOUT(settings_job_owner()->findChildren<ZLVThread *>().size(), qsizetype(0), 30000);
    set_container_helper_factory({});
    if (panel) {
        shows_newer_state();
        QVERIFY(panel->ui->container_ready_label->isHidden());
        QVERIFY(panel->ui->zlv_container_header_ok_img_label->isHidden());
    }
    QCOMPARE(script.count(), 0);
}

void TestPrefPanels::container_state_before_first_answer()
{
    // Until the checks answer, the panel claims neither a running engine nor a pulled image, nor
    // that the engine is stopped; the first answers (running, one image) then show as such.
    const GatedEngines engines;
    ModalScript script;
    SettingsContainerWidget panel(nullptr);
    panel.ui->enable_containers_check->setChecked(true);
    panel._on_enable_containers_check();
    // Both checks are held at gate 0 from here on, so the state examined next is certain to be the
    // one before an answer.
    QTRY_VERIFY(*engines.status_calls == 1 && *engines.image_calls == 1);

    QVERIFY(!panel.ui->container_engine_widget->isHidden());
    QVERIFY(!panel.ui->container_ready_label->isHidden());
    // The literal text, not the panel's constant, so a change of what the user reads is noticed.
    QCOMPARE(panel.ui->container_ready_label->text(), QStringLiteral("checking…"));
    QVERIFY(panel.ui->container_header_ok_img_label->isHidden());
    QVERIFY(panel.ui->container_not_ready_widget->isHidden());
    QVERIFY(panel.ui->zlv_container_header_ok_img_label->isHidden());

    // Opens the first round alone, which answers "running" and one image. No second round was
    // asked for, so gate 1 stays shut.
    engines.gates->at(0).release(2);
    QTRY_VERIFY_WITH_TIMEOUT(settings_job_owner()->findChildren<ZLVThread *>().isEmpty(), 30000);
    QVERIFY(panel.container_is_running);
    QCOMPARE(panel.ui->container_ready_label->text(), QStringLiteral("is installed and running.."));
    QVERIFY(!panel.ui->container_ready_label->isHidden());
    QVERIFY(!panel.ui->container_header_ok_img_label->isHidden());
    QVERIFY(panel.ui->container_not_ready_widget->isHidden());
    QVERIFY(!panel.ui->zlv_container_header_ok_img_label->isHidden());
    // Switching off and on again keeps the answered state.
    panel.ui->enable_containers_check->click();
    // Had switching on started new checks, they would be stuck at gate 1 without an answer. What
    // shows afterwards is therefore the state kept from the first round.
    panel.ui->enable_containers_check->click();
    QVERIFY(!panel.ui->container_header_ok_img_label->isHidden());
    QVERIFY(panel.ui->container_not_ready_widget->isHidden());
    QCOMPARE(script.count(), 0);
}

// Reduces rich text to what the user reads. simplified() turns line breaks and runs of blanks into
// single spaces, so an expected text can be written as one line without regard to the markup.
static QString plain(const QString &rich_text)
{
    QTextDocument document;
    document.setHtml(rich_text);
    return document.toPlainText().simplified();
}

void TestPrefPanels::engine_state_in_users_words_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("installed"); // "none", "silent" or "real"
    QTest::addColumn<QString>("notice");    // the start of the not-running notice; empty: hidden
    QTest::newRow("podman absent") << "podman" << "none"
                                   << "Podman is not installed on this computer: no program named \"podman\" was found.";
    QTest::newRow("docker without its daemon")
        << "docker" << "silent"
        << "Container engine is not running. Docker is installed but does not answer: Cannot connect to the Docker "
           "daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
    QTest::newRow("real podman") << "podman" << "real" << "";
}

void TestPrefPanels::engine_state_in_users_words()
{
    // The panel says what the chosen engine answered: missing, installed and silent (in the
    // engine's own words), or running with the worker images it holds; a pull that fails says why.
    QFETCH(QString, engine);
    QFETCH(QString, installed);
    QFETCH(QString, notice);
    if (installed == "real" && !container_engines::podman_unusable().isEmpty())
        QSKIP(qPrintable(container_engines::podman_unusable()));
    // One of the two is filled, depending on the row: a real engine with an image store, or a
    // scripted PATH. As optionals they live to the end of the case, and so outlive the panel in
    // the inner scope.
    std::optional<container_engines::EnginePath> path;
    std::optional<container_engines::PodmanImages> images;
    if (installed == "real") {
        images.emplace();
        QVERIFY(images->add(QStringLiteral("23.3.7")));
    } else {
        path.emplace(engine);
        if (installed == "silent")
            path->add_silent_engine(engine);
    }
    ModalScript script;
    // Without a display no terminal window opens: the pull runs in the panel's own window.
    const QByteArray old_display = qgetenv("DISPLAY");
    const QByteArray old_wayland = qgetenv("WAYLAND_DISPLAY");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    // A scope guard, because a failing QVERIFY leaves the function early and the changed
    // environment would otherwise leak into later cases.
    const auto restore_display = qScopeGuard([&] {
        old_display.isNull() ? qunsetenv("DISPLAY") : qputenv("DISPLAY", old_display);
        old_wayland.isNull() ? qunsetenv("WAYLAND_DISPLAY") : qputenv("WAYLAND_DISPLAY", old_wayland);
    });
    {
        SettingsContainerWidget panel(nullptr);
        panel.ui->enable_containers_check->setChecked(true);
        panel._on_enable_containers_check();
        // The case does not choose an engine here: the combo has to come up with the right one by
        // itself.
        QCOMPARE(panel.ui->container_eng_combo->currentText().toLower(), engine);
        QTRY_VERIFY_WITH_TIMEOUT(settings_job_owner()->findChildren<ZLVThread *>().isEmpty(), 120000);
        const QString shown = plain(panel.ui->container_not_ready_label->text());
        if (notice.isEmpty()) {
            QVERIFY(panel.container_is_running);
            QVERIFY(panel.ui->container_not_ready_widget->isHidden());
            QVERIFY(!panel.ui->container_ready_label->isHidden());
            QVERIFY2(plain(panel.ui->zlv_container_image_label->text())
                         .startsWith("You have successfully pulled image(s): 23.3.7 You can view"),
                     qPrintable(panel.ui->zlv_container_image_label->text()));
            QVERIFY(!panel.ui->zlv_container_header_ok_img_label->isHidden());
        } else {
            QVERIFY(!panel.container_is_running);
            QVERIFY(!panel.ui->container_not_ready_widget->isHidden());
            QVERIFY(panel.ui->container_ready_label->isHidden());
            QVERIFY2(shown.startsWith(notice), qPrintable(shown));
            // The install links stay.
            QVERIFY(shown.endsWith("If you haven't already, please install docker desktop or install podman desktop "
                                   "for free."));
            QVERIFY(panel.ui->zlv_container_header_ok_img_label->isHidden());
            QCOMPARE(panel.ui->zlv_container_image_label->text(), panel.zlv_container_image_label_original_text);
        }
        // section() with fields 0 to 1 keeps the first two words, so the image name behind them
        // does not matter.
        QCOMPARE(panel.ui->pull_command_label->text().section(' ', 0, 1), engine + " pull");

        if (installed == "real") {
            // No registry answers on port 1 of this computer: the engine's pull fails, and says why.
            QVERIFY(core_conf_glbl().set_container__image_repository("localhost:1/zlv-test/zlvworker").success);
            // The repository was changed behind the panel's back, so the pull command has to be
            // rebuilt before the button is pressed.
            panel._update_ui_for_available_versions();
            panel.ui->pull_button->click();
            QVERIFY(panel.pull_window);
            QTRY_VERIFY_WITH_TIMEOUT(!panel.pull_window->is_running(), 120000);
            QVERIFY2(panel.pull_window->status_label->text().startsWith("The pull failed (exit code"),
                     qPrintable(panel.pull_window->status_label->text()));
            const QString output = panel.pull_window->output_edit->toPlainText();
            // The window must pass on the engine's own words: the address it tried and the reason
            // it gave, not just the exit code.
            QVERIFY2(output.contains("localhost:1") && output.contains("connection refused"), qPrintable(output));
            panel.pull_window->close_button->click();
            // The window's pointer does not have to clear within the click, so the case waits for
            // it.
            QTRY_VERIFY(!panel.pull_window);
        }
    }
    QCOMPARE(script.count(), 0);
}

void TestPrefPanels::newer_worker_version_question_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("opens_download_page");
    QTest::newRow("Yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("No") << int(QMessageBox::No) << false;
}

void TestPrefPanels::newer_worker_version_question()
{
    // The question about a newer worker version runs its own event loop; the finished check job
    // must be out of use by then (it was freed in that loop once, and then used again).
    QFETCH(int, button);
    QFETCH(bool, opens_download_page);
    set_container_helper_factory([] { return std::make_unique<NewerVersionHelper>(); });
    UrlCatcher urls;
    ModalScript script;
    // The answer is a function and not a fixed button, so the modal loop runs at the moment the
    // question is asked.
    script.answer([button](const ModalSeam::Request &) {
        return after_a_modal_loop(QMessageBox::StandardButton(button));
    });
    {
        SettingsContainerWidget panel(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(script.count(), 1, 30000);
        QCOMPARE(script.last().title, QString("New version available"));
        QVERIFY2(script.last().text.startsWith("A newer Zelvorant AI Cloud Worker version 24.1.0 is available and "
                                               "it is not compatible with your app version 23.3.3"),
                 qPrintable(script.last().text));
        QTRY_VERIFY_WITH_TIMEOUT(settings_job_owner()->findChildren<ZLVThread *>().isEmpty(), 30000);
        // 23.3.1 suits the app's 23.3.3 and is newer than 23.2.9. Whatever the user answers, the
        // command must not switch to 24.1.0.
        QVERIFY(panel.ui->pull_command_label->text().endsWith(":23.3.1"));
        QVERIFY(!panel._check_zlv_available_container_image_thread);
        // Whatever the finished job still had queued has run: no second question came of it.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(script.count(), 1);
    }
    set_container_helper_factory({});
    QCOMPARE(urls.urls.size(), opens_download_page ? 1 : 0);
}

void TestPrefPanels::pull_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("installed"); // "", "works" or "fails"
    QTest::addColumn<bool>("terminal");

    QTest::newRow("docker, no terminal: a job with its output") << "Docker" << "works" << false;
    QTest::newRow("podman in a terminal window") << "Podman" << "works" << true;
    QTest::newRow("docker fails, no terminal") << "Docker" << "fails" << false;
    // A terminal is available here, and still the box about the missing engine has to come, with
    // no pull started.
    QTest::newRow("podman not installed") << "Podman" << "" << true;
}

void TestPrefPanels::pull()
{
    // Pull runs the shown command with the chosen engine: in a terminal window where there is
    // one, else as a job whose output the user sees; a missing engine is said as such.
    QFETCH(QString, engine);
    QFETCH(QString, installed);
    QFETCH(bool, terminal);
    const QString engine_name = engine.toLower();
    const QString image = "registry.zelvorant.ai/zelvorant/zlvworker:23.3.1";

    const ScriptedPrograms programs(terminal);
    if (!installed.isEmpty())
        programs.add_engine(engine_name, installed == "fails");
    if (terminal)
        programs.add_terminal();
    set_container_helper_factory([] { return std::make_unique<SuitableVersionHelper>(); });
    // Choosing an engine in the combo can change the stored setting, so the old value is kept and
    // put back at the end.
    const QString stored_engine = core_conf_glbl().container__engine();
    ModalScript script;
    {
        SettingsContainerWidget panel(nullptr);
        panel.ui->container_eng_combo->setCurrentText(engine);
        QTRY_VERIFY_WITH_TIMEOUT(settings_job_owner()->findChildren<ZLVThread *>().isEmpty(), 30000);
        // The command is shown with the engine's bare name, while the scripts below record the
        // full path found through PATH.
        QCOMPARE(panel.ui->pull_command_label->text(), engine_name + " pull " + image);

        panel.ui->pull_button->click();
        if (installed.isEmpty()) {
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().title, QString("Container engine not found"));
            QVERIFY2(script.last().text.startsWith("The container engine \"podman\" is not installed"),
                     qPrintable(script.last().text));
            QVERIFY(script.last().text.endsWith("podman pull " + image));
            QVERIFY(!panel.pull_window);
        } else if (terminal) {
            // The terminal is a process of its own, so its effects are waited for. The engine's
            // record is the last thing written in that chain.
            QTRY_COMPARE(programs.lines("engine-args"), (QStringList{programs.path(engine_name), "pull", image}));
            // Needs no waiting: the terminal writes its record before it hands over to the engine,
            // whose record has just been seen.
            QCOMPARE(programs.lines("terminal-args"), (QStringList{"-e", programs.path(engine_name), "pull", image}));
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().title, QString("Starting pull"));
            QVERIFY(script.last().text.startsWith("Opening a terminal window to start pulling"));
            QVERIFY(!panel.pull_window);
        } else {
            QCOMPARE(script.count(), 0);
            QVERIFY(panel.pull_window);
            QVERIFY(panel.pull_window->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(!panel.pull_window->is_running(), 30000);
            QCOMPARE(programs.lines("engine-args"), (QStringList{programs.path(engine_name), "pull", image}));
            const QString output = panel.pull_window->output_edit->toPlainText();
            if (installed == "works") {
                QVERIFY2(output.contains("Status: Downloaded newer image for " + image), qPrintable(output));
                QVERIFY(panel.pull_window->status_label->text().startsWith("The pull has completed"));
            } else {
                QVERIFY2(output.contains("Error response from daemon: manifest for " + image + " not found"),
                         qPrintable(output));
                QCOMPARE(panel.pull_window->status_label->text(),
                         QString("The pull failed (exit code 1); the engine's messages are below."));
            }
            panel.pull_window->close_button->click();
            QTRY_VERIFY(!panel.pull_window);
        }
    }
    set_container_helper_factory({});
    core_conf_glbl().set_container__engine(stored_engine);
}

void TestPrefPanels::documentation_links_share_one_host()
{
    // Every link of the settings panels to the product's pages leads to the one documentation
    // host the client names; the container panel's help link in code too.
    set_container_helper_factory([] { return std::make_unique<SuitableVersionHelper>(); });
    ModalScript script;
    QStringList links;
    {
        SettingsAWSUserWidget aws(nullptr, {});
        SettingsContainerWidget container(nullptr);
        SettingsNodeHomeWidget home(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(settings_job_owner()->findChildren<ZLVThread *>().isEmpty(), 30000);
        // Kept now because the next call replaces the label's text, and both versions carry links
        // to be checked.
        links << container.zlv_container_image_label_original_text;
        container._update_ui_for_existing_images(QStringList{"23.3.1"});
        static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
        for (QWidget *panel : std::initializer_list<QWidget *>{&aws, &container, &home})
            for (const QLabel *label : panel->findChildren<QLabel *>())
                for (const QRegularExpressionMatch &match : href.globalMatch(label->text()))
                    links << match.captured(1);
    }
    set_container_helper_factory({});
    // The form's text for no image, as the first entry.
    const QString no_image_text = links.takeFirst();
    for (const QRegularExpressionMatch &match : QRegularExpression(QStringLiteral("href=\"([^\"]*)\"")).globalMatch(no_image_text))
        links << match.captured(1);
    QStringList ours;
    // Links to other sites are left alone. One that does not start with "http" is kept on purpose,
    // so that a relative or mistyped address fails the check below instead of slipping through.
    for (const QString &link : std::as_const(links))
        if (link.contains("zelvorant") || !link.startsWith("http"))
            ours << link;
    // Without a minimum the loop below would pass on an empty list, for instance if the pattern
    // stopped matching.
    QVERIFY2(ours.size() >= 4, qPrintable(links.join(' ')));
    for (const QString &link : std::as_const(ours))
        QVERIFY2(link.startsWith(ZLVDocsPageUrl::DOCS) && QUrl(link).isValid(), qPrintable(link));
    QVERIFY(ours.contains(SettingsContainerWidget::CONTAINER_HELP_URL));
}

void TestPrefPanels::contact_buttons_open_the_contact_page()
{
    // The hosted-service and Kubernetes buttons each ask the browser for the contact page, every
    // click anew; the AWS and container buttons ask for nothing here.
    UrlCatcher browser;
    SettingsNodeHomeWidget home(nullptr);
    home.ui->aws_button->click();
    home.ui->container_button->click();
    // Checked before the other buttons are pressed; in the final list a stray request from these
    // two could not be traced to them.
    QVERIFY(browser.urls.isEmpty());
    home.ui->saas_button->click();
    home.ui->k8s_button->click();
    home.ui->k8s_button->click();
    const QUrl contact(SettingsNodeHomeWidget::CONTACT_US_PAGE_URL);
    // One click on the hosted-service button and two on the Kubernetes one make three equal
    // entries, so repeated requests are not merged.
    QCOMPARE(browser.urls, (QList<QUrl>{contact, contact, contact}));
}

// Supplies main() with the application object that widgets need and runs the cases. The class is
// declared in a .cpp file, so the moc file for its Q_OBJECT has to be included after it.
QTEST_MAIN(TestPrefPanels)
#include "tst_prefpanels.moc"
