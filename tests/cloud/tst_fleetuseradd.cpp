// The add-cloud-user dialog and its two jobs over a scripted user manager: field rules, the
// credentials chosen, what is stored as the default cloud configuration, and cancelling.
#include "cloud/fleetuseradd.h"

#include "foundation/modalseam.h"
#include "zelvorantcore/cloud/user_manager.h"

#include "cloud/fleetforms.h"

#include "../testsupport/url_catcher.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

// Scripted answers; records every call with the login it was made with.
class ScriptedUsers : public UserManagerBackend
{
public:
    // The jobs call these methods from their own thread while the test thread owns the object, so
    // writes to the call list are guarded.
    QMutex mutex;
    QStringList calls;
    // The three answers start as success. A test replaces one of them to make that step fail.
    OPResult create_answer = OPResult::ok();
    OPResult key_answer = OPResult::ok();
    OPResult who_answer = OPResult::ok();
    // When set, who_am_i waits until released.
    QSemaphore *gate = nullptr;

    // Turns a login into the short text used in the call list. A profile name wins over an access
    // key, so a profile shows as "profile:work" and typed keys as "AKIATYPED". Credentials of
    // another kind give "none".
    static QString login(const CloudAuthPtr &auth)
    {
        const auto *aws = dynamic_cast<const AWSCloudAuth *>(auth.get());
        return aws ? (aws->profile_name.isEmpty() ? aws->access_key : "profile:" + aws->profile_name) : "none";
    }
    void record(const QString &call)
    {
        QMutexLocker lock(&mutex);
        calls << call;
    }
    std::pair<CloudUserInfo, OPResult> create_zlv_user(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                       const QString &username, const QString &email,
                                                       bool is_zlv_admin) override
    {
        // Gives entries such as "create r AKIATYPED bob b@x admin": region, login used, user name,
        // mail address and role.
        record(QStringLiteral("create %1 %2 %3 %4 %5")
                   .arg(region->name, login(auth), username, email, is_zlv_admin ? "admin" : "plain"));
        // The user details are filled in even when the answer is a failure, so a job that ignored
        // the result would carry on and be caught by the call list.
        return {{"111122223333", username, "arn:user/" + username}, create_answer};
    }
    // Always hands out the key NEWKEY, which differs from the typed key, so a test can see whose
    // keys ended up in the configuration.
    std::pair<CloudAuthPtr, OPResult> create_user_auth(const CloudRegionPtr &, const CloudAuthPtr &auth,
                                                       const QString &user_name) override
    {
        record("key " + login(auth) + " " + user_name);
        auto keys = std::make_shared<AWSCloudAuth>();
        keys->access_key = "NEWKEY";
        keys->secret_key = "new-secret";
        return {keys, key_answer};
    }
    std::pair<CloudUserInfo, OPResult> who_am_i(const CloudRegionPtr &, const CloudAuthPtr &auth) override
    {
        // The call is recorded before the gate is reached, so it is in the list even while the job
        // is held.
        record("who " + login(auth));
        if (gate)
            gate->acquire();
        return {{"111122223333", "alice", "arn:user/alice"}, who_answer};
    }
    // Has no result to fail with; it returns the same profile name for every login and records
    // which login asked.
    QString get_my_instance_profile(const CloudRegionPtr &, const CloudAuthPtr &auth) override
    {
        record("profile " + login(auth));
        return "zlv-workers";
    }
};

// The defaults are the same as those of fill_typed(), so the job tests and the dialog tests expect
// the same access key.
static CloudAuthPtr typed_keys(const QString &key = "AKIATYPED", const QString &secret = "typed-secret")
{
    auto auth = std::make_shared<AWSCloudAuth>();
    auth->access_key = key;
    auth->secret_key = secret;
    return auth;
}

// Tests the two jobs on their own first, started without a dialog, and then the dialog that starts
// them. The real files are used for AWS profiles and for the cloud configuration; only the user
// manager is scripted. Checks on a running dialog use the QTRY macros, because a job's end reaches
// the dialog through the event loop.
class TstFleetUserAdd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void jobs_data();
    void jobs();
    void job_with_other_credentials_fails();
    void aws_cannot_be_reached_by_default();

    void visibility_without_profiles();
    void visibility_with_profiles();
    void validation_marks_every_fault_at_once();
    void typed_keys_are_stored_for_the_user_only();
    void profile_is_stored_by_name();
    void unreadable_profile_starts_nothing();
    void refused_save_offers_the_guide_data();
    void refused_save_offers_the_guide();
    void failed_creation_keeps_the_dialog();
    void cancel_lets_the_job_run_and_stores_nothing();
    void prefilled_keys_show_where_they_came_from();
    void region_given_by_the_caller();

private:
    void write_profiles(const QString &text);
    AddCloudUserDialog &make_dialog(CloudRegionPtr region = {}, const QString &key = {}, const QString &secret = {},
                                    const QString &source = {});
    void fill_typed(const QString &key = "AKIATYPED", const QString &secret = "typed-secret");
    void pick_first_region();
    // Builds a new CloudConfManager on each call, so the list does not come from an instance made
    // before the dialog saved.
    static QList<CloudConfPtr> stored() { return CloudConfManager().get_cloud_config_list(); }

    std::shared_ptr<ScriptedUsers> _users;
    // Owns the dialogs as their parent widget. Resetting it deletes whichever dialogs a test has
    // left open.
    std::unique_ptr<QWidget> _parent;
    QPointer<AddCloudUserDialog> _dialog;
};

// Removes both files, since each changes what the next test sees: the profiles decide which fields
// the dialog shows, and a stored configuration would break the checks that nothing was saved.
void TstFleetUserAdd::init()
{
    _users = std::make_shared<ScriptedUsers>();
    UserManager::set_backend(_users);
    QFile::remove(QDir::homePath() + "/.aws/credentials");
    QFile::remove(CloudStore::file_path());
    _parent = std::make_unique<QWidget>();
}

// The dialogs are deleted with their parent before the backend is taken away, so no dialog
// outlives the scripted users it was opened with.
void TstFleetUserAdd::cleanup()
{
    _parent.reset();
    UserManager::set_backend(nullptr);
    _users.reset();
}

// Has to be called before make_dialog(), so that the profiles are on disk when the dialog is
// built. A second call replaces the file's whole content.
void TstFleetUserAdd::write_profiles(const QString &text)
{
    QDir().mkpath(QDir::homePath() + "/.aws");
    QFile file(QDir::homePath() + "/.aws/credentials");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// Opens a new dialog and makes it the one the other helpers act on. An earlier dialog stays alive
// under the same parent, so its reference remains valid. The dialog is shown because isVisible()
// is false for the fields of a window that is not.
AddCloudUserDialog &TstFleetUserAdd::make_dialog(CloudRegionPtr region, const QString &key, const QString &secret,
                                                  const QString &source)
{
    _dialog = new AddCloudUserDialog(_parent.get(), std::move(region), key, secret, source);
    _dialog->show();
    return *_dialog;
}

void TstFleetUserAdd::fill_typed(const QString &key, const QString &secret)
{
    _dialog->ui->aws_access_key_edit->setText(key);
    _dialog->ui->aws_secret_key_edit->setText(secret);
}

void TstFleetUserAdd::pick_first_region()
{
    // Index 0 is the prompt, so 1 is the first real region.
    _dialog->ui->cloud_region_combo->setCurrentIndex(1);
}

// Each row lists the calls up to the step that fails and no further, which fixes both the order of
// the steps and that a failure stops the job. For a new user, the instance profile is still looked
// up with the creating login: "profile AKIATYPED" and not NEWKEY.
void TstFleetUserAdd::jobs_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("failing"); // the answer that fails, or ""
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("stored");
    QTest::newRow("creation fails") << "create" << "create" << QStringList{"create r AKIATYPED bob b@x admin"} << false;
    QTest::newRow("key fails after creation") << "create" << "key"
                                              << QStringList({"create r AKIATYPED bob b@x admin", "key AKIATYPED bob"})
                                              << false;
    QTest::newRow("new user") << "create" << ""
                              << QStringList({"create r AKIATYPED bob b@x admin", "key AKIATYPED bob",
                                              "profile AKIATYPED"})
                              << true;
    QTest::newRow("unknown login") << "save" << "who" << QStringList{"who AKIATYPED"} << false;
    QTest::newRow("known login") << "save" << "" << QStringList({"who AKIATYPED", "profile AKIATYPED"}) << true;
}

void TstFleetUserAdd::jobs()
{
    QFETCH(QString, job);
    QFETCH(QString, failing);
    QFETCH(QStringList, calls);
    QFETCH(bool, stored);
    // The error code is set so the test can check that the job passes it on unchanged; the dialog
    // picks its message by it.
    const OPResult refused = OPResult::fail("refused", {}, CloudUserErrorCode::ACCESS_DENIED);
    if (failing == "create")
        _users->create_answer = refused;
    else if (failing == "key")
        _users->key_answer = refused;
    else if (failing == "who")
        _users->who_answer = refused;
    auto region = std::make_shared<AWSRegion>("r", "Region");
    std::unique_ptr<ZLVThread> thread;
    std::optional<CloudConf> conf;
    if (job == "create") {
        auto t = std::make_unique<CreateUserThread>(nullptr, region, typed_keys(), "bob", "b@x", true);
        t->start();
        // Once wait() has returned, the thread has ended, so its results and the call list can be
        // read here without a lock.
        QVERIFY(t->wait(5000));
        // The configuration is copied while the concrete type is still known. Afterwards the
        // thread is held as a ZLVThread, which is enough to read op_result for both jobs.
        conf = t->cloud_conf;
        thread = std::move(t);
    } else {
        auto t = std::make_unique<SaveUserInfoThread>(nullptr, region, typed_keys());
        t->start();
        QVERIFY(t->wait(5000));
        conf = t->cloud_conf;
        thread = std::move(t);
    }
    QCOMPARE(_users->calls, calls);
    QCOMPARE(thread->op_result.success, failing.isEmpty());
    if (!failing.isEmpty())
        QCOMPARE(thread->op_result.error_code, CloudUserErrorCode::ACCESS_DENIED);
    // A configuration exists only after complete success. A job that fails halfway, such as one
    // whose key request is refused after the user was created, leaves none.
    QCOMPARE(conf.has_value(), stored);
    if (!stored)
        return;
    const auto *keys = dynamic_cast<const AWSCloudAuth *>(conf->cloud_auth.get());
    QVERIFY(keys);
    // A new user keeps its own keys, never those that created it.
    QCOMPARE(keys->access_key, job == "create" ? QStringLiteral("NEWKEY") : QStringLiteral("AKIATYPED"));
    QVERIFY(keys->profile_name.isEmpty());
    QCOMPARE(conf->user_name, job == "create" ? QStringLiteral("bob") : QStringLiteral("alice"));
    // Comes from the last call of both jobs, so its presence shows that the job ran to its end.
    QCOMPARE(conf->instance_profile_name, QStringLiteral("zlv-workers"));
    QCOMPARE(conf->cloud_region->hash_key(), region->hash_key());
}

// The scripted users answer every call with success, so the failure can only come from the job
// refusing credentials that are not AWS ones.
void TstFleetUserAdd::job_with_other_credentials_fails()
{
    struct OtherAuth : CloudAuth
    {
        QString cloud() const override { return "K8S"; }
    };
    SaveUserInfoThread t(nullptr, std::make_shared<AWSRegion>("r", "Region"), std::make_shared<OtherAuth>());
    t.start();
    QVERIFY(t.wait(5000));
    QVERIFY(!t.op_result.success);
    QVERIFY(!t.cloud_conf);
}

void TstFleetUserAdd::aws_cannot_be_reached_by_default()
{
    // Takes the scripted users out, leaving the default behaviour: the job ends with a plain
    // message and no configuration.
    UserManager::set_backend(nullptr);
    SaveUserInfoThread t(nullptr, std::make_shared<AWSRegion>("r", "Region"), typed_keys());
    t.start();
    QVERIFY(t.wait(5000));
    QVERIFY(!t.op_result.success);
    QCOMPARE(t.op_result.msg, QStringLiteral("AWS cannot be reached from this computer."));
    QVERIFY(!t.cloud_conf);
}

// With no profile file there is nothing to choose from, so the profile list and the checkbox that
// switches away from it are hidden and the key fields show directly. The fields for a new user
// stay hidden until that option is ticked.
void TstFleetUserAdd::visibility_without_profiles()
{
    auto &d = make_dialog();
    QVERIFY(!d.ui->aws_local_profile_combobox->isVisible());
    QVERIFY(!d.ui->aws_local_profile_label->isVisible());
    QVERIFY(!d.ui->i_will_enter_my_credentials_checkbox->isVisible());
    QVERIFY(d.ui->aws_access_key_edit->isVisible());
    QVERIFY(d.ui->aws_secret_key_edit->isVisible());
    QCOMPARE(d.ui->aws_secret_key_edit->echoMode(), QLineEdit::Password);
    QVERIFY(!d.ui->username_edit->isVisible());
    QVERIFY(!d.ui->enable_mfa_check->isVisible() && !d.ui->mfe_edit->isVisible());
    QVERIFY(!d.ui->process_status_label->isVisible());
    d.ui->create_new_user_checkbox->setChecked(true);
    QVERIFY(d.ui->username_edit->isVisible() && d.ui->email_edit->isVisible() && d.ui->is_zlv_admin_check->isVisible());
    QCOMPARE(d.ui->cloud_region_combo->itemText(0), QStringLiteral("Please select"));
    // A region entry holds more than the name, with a bracketed part after two spaces.
    QVERIFY(d.ui->cloud_region_combo->itemText(1).contains("  ["));
}

// With profiles on disk, the first one is preselected and the key fields are hidden. Ticking the
// checkbox shows the fields and disables the profile list without hiding it.
void TstFleetUserAdd::visibility_with_profiles()
{
    write_profiles("[default]\naws_access_key_id = AKIAPROFILE\naws_secret_access_key = p-secret\n"
                   "[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = w-secret\n");
    auto &d = make_dialog();
    QCOMPARE(d.ui->aws_local_profile_combobox->count(), 2);
    QCOMPARE(d.ui->aws_local_profile_combobox->currentText(), QStringLiteral("default"));
    QVERIFY(!d.ui->aws_access_key_edit->isVisible());
    d.ui->i_will_enter_my_credentials_checkbox->setChecked(true);
    QVERIFY(d.ui->aws_access_key_edit->isVisible());
    QVERIFY(!d.ui->aws_local_profile_combobox->isEnabled());
    fill_typed();
    d.ui->i_will_enter_my_credentials_checkbox->setChecked(false);
    QVERIFY(!d.ui->aws_access_key_edit->isVisible());
    // Going back to the profile only hides the typed key. The text is kept, so ticking the
    // checkbox again brings it back.
    QCOMPARE(d.ui->aws_access_key_edit->text(), QStringLiteral("AKIATYPED"));
    QVERIFY(d.ui->aws_local_profile_combobox->isEnabled());
}

// Validation does not stop at the first empty field. All five are marked in red together, without
// a message box and without starting a job.
void TstFleetUserAdd::validation_marks_every_fault_at_once()
{
    auto &d = make_dialog();
    d.ui->create_new_user_checkbox->setChecked(true);
    ModalScript script;
    d._on_ok();
    for (QWidget *w : {static_cast<QWidget *>(d.ui->aws_access_key_edit), static_cast<QWidget *>(d.ui->aws_secret_key_edit),
                       static_cast<QWidget *>(d.ui->username_edit), static_cast<QWidget *>(d.ui->email_edit),
                       static_cast<QWidget *>(d.ui->cloud_region_combo)})
        QVERIFY2(w->styleSheet().contains("red"), qPrintable(w->objectName()));
    QCOMPARE(script.count(), 0);
    QVERIFY(!d.create_user_thread && !d.save_user_info_thread);
    // Blanks count as content.
    fill_typed(" ", " ");
    d.ui->username_edit->setText(" ");
    d.ui->email_edit->setText(" ");
    pick_first_region();
    // Calls the check alone, so that no job starts with these blank values.
    QVERIFY(d._validate());
}

void TstFleetUserAdd::typed_keys_are_stored_for_the_user_only()
{
    auto &d = make_dialog();
    fill_typed();
    pick_first_region();
    d._on_ok();
    // While the job runs, the status text shows and OK is disabled, which prevents a second job
    // from being started.
    QVERIFY(d.ui->process_status_label->isVisible());
    QVERIFY(!d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
    QTRY_COMPARE(d.result(), int(QDialog::Accepted));
    // The dialog has let go of its job by the time it is accepted.
    QVERIFY(!d.save_user_info_thread);
    const auto confs = stored();
    QCOMPARE(confs.size(), 1);
    QVERIFY(confs[0]->is_default);
    const auto *keys = dynamic_cast<const AWSCloudAuth *>(confs[0]->cloud_auth.get());
    QCOMPARE(keys->access_key, QStringLiteral("AKIATYPED"));
    // Permissions are masked to the read bits of group and others, and both have to be off. The
    // owner's bits are left out of the comparison.
    QCOMPARE(keys->secret_key, QStringLiteral("typed-secret"));
    // The secret key is readable by the user alone.
    QCOMPARE(QFile::permissions(CloudStore::file_path()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

void TstFleetUserAdd::profile_is_stored_by_name()
{
    write_profiles("[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = w-secret\n");
    auto &d = make_dialog();
    fill_typed(); // hidden, ignored while a profile is offered
    pick_first_region();
    d._on_ok();
    QTRY_COMPARE(d.result(), int(QDialog::Accepted));
    // The first call already uses the profile, not the typed key, although the hidden fields are
    // filled.
    QCOMPARE(_users->calls.first(), QStringLiteral("who profile:work"));
    const auto *keys = dynamic_cast<const AWSCloudAuth *>(stored().value(0)->cloud_auth.get());
    QCOMPARE(keys->profile_name, QStringLiteral("work"));
    // Only the name is stored. The keys stay in the AWS file and are not copied into the
    // configuration.
    QVERIFY(keys->access_key.isEmpty() && keys->secret_key.isEmpty());
}

// The profile section exists but has no keys in it, so it is offered in the list and can be
// selected, yet yields no credentials.
void TstFleetUserAdd::unreadable_profile_starts_nothing()
{
    write_profiles("[broken]\nregion = eu-west-1\n");
    auto &d = make_dialog();
    pick_first_region();
    // Both ways through _on_ok() are tried on the same dialog, since each would start a different
    // job.
    for (bool create : {false, true}) {
        d.ui->create_new_user_checkbox->setChecked(create);
        d.ui->username_edit->setText("bob");
        d.ui->email_edit->setText("b@x");
        // A new script for each pass, so the message count starts from zero again.
        ModalScript script;
        d._on_ok();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("An error occurred:\n\nCould not read cloud auth info"));
        QVERIFY(!d.create_user_thread && !d.save_user_info_thread);
        // The refusal leaves the dialog as it was before OK, ready for another try.
        QVERIFY(d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(!d.ui->process_status_label->isVisible());
    }
}

void TstFleetUserAdd::refused_save_offers_the_guide_data()
{
    QTest::addColumn<int>("error_code");
    QTest::addColumn<QString>("title");
    QTest::newRow("access denied") << CloudUserErrorCode::ACCESS_DENIED << "AWS Unauthorised Operation";
    // Any code other than ACCESS_DENIED gets the general title; 0 stands for such a failure here.
    QTest::newRow("other failure") << 0 << "AWS Error";
}

void TstFleetUserAdd::refused_save_offers_the_guide()
{
    QFETCH(int, error_code);
    QFETCH(QString, title);
    _users->who_answer = OPResult::fail("not allowed", {}, error_code);
    auto &d = make_dialog();
    fill_typed();
    pick_first_region();
    UrlCatcher browser;
    ModalScript script;
    // Yes accepts the offer, so the guide's address has to reach the browser.
    script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    d._on_ok();
    QTRY_COMPARE(script.count(), 1);
    QCOMPARE(script.last().title, title);
    QCOMPARE(script.last().details, QStringLiteral("not allowed"));
    QCOMPARE(browser.urls, QList<QUrl>{QUrl(AddCloudUserDialog::CLOUD_ACTIVATION_URL)});
    // The job is released some time after the message box closes, so this has to be waited for
    // before trying again.
    QTRY_VERIFY(!d.save_user_info_thread);
    QVERIFY(d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
    QVERIFY(stored().isEmpty());
    // Rejected is also a dialog's initial result, so this says that the dialog was not accepted.
    QCOMPARE(d.result(), int(QDialog::Rejected));
    // Another try starts a new job.
    _users->who_answer = OPResult::ok();
    d._on_ok();
    QTRY_COMPARE(d.result(), int(QDialog::Accepted));
}

// A failed creation shows the service's own messages in the details, saves nothing and leaves the
// dialog usable with its fields filled, so a second OK runs the whole job again.
void TstFleetUserAdd::failed_creation_keeps_the_dialog()
{
    _users->create_answer = OPResult::fail("no rights");
    _users->create_answer.msgs = QStringList{"IAM said no"};
    auto &d = make_dialog();
    fill_typed();
    pick_first_region();
    d.ui->create_new_user_checkbox->setChecked(true);
    d.ui->username_edit->setText("bob");
    d.ui->email_edit->setText("b@x");
    ModalScript script;
    d._on_ok();
    QTRY_COMPARE(script.count(), 1);
    QCOMPARE(script.last().text,
             QStringLiteral("An error occurred:\n\nWe couldn't create a user for you. \n Please check details"));
    QVERIFY(script.last().details.contains("IAM said no"));
    QVERIFY(d.ui->button_box->button(QDialogButtonBox::Ok)->isEnabled());
    QVERIFY(stored().isEmpty());
    // Then it works: the new user's keys are stored.
    _users->create_answer = OPResult::ok();
    d._on_ok();
    QTRY_COMPARE(d.result(), int(QDialog::Accepted));
    const auto *keys = dynamic_cast<const AWSCloudAuth *>(stored().value(0)->cloud_auth.get());
    QCOMPARE(keys->access_key, QStringLiteral("NEWKEY"));
}

// Holds the job inside who_am_i() with the gate, cancels and deletes the dialog, then lets the job
// finish. It finishes successfully, and still nothing may be stored, because the user has
// cancelled.
void TstFleetUserAdd::cancel_lets_the_job_run_and_stores_nothing()
{
    QSemaphore gate;
    _users->gate = &gate;
    auto &d = make_dialog();
    fill_typed();
    pick_first_region();
    d._on_ok();
    // A QPointer turns null when the job is deleted, which is how the end of a job without a
    // dialog can be observed.
    QPointer<SaveUserInfoThread> job = d.save_user_info_thread;
    QVERIFY(job && job->isRunning());
    d.ui->button_box->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(d.result(), int(QDialog::Rejected));
    // The caller frees the dialog at once; the job runs on.
    delete _dialog.data();
    // The dialog is gone from here on, so d must not be used. Its parent has dropped it too, and
    // cleanup() will not delete it a second time.
    QVERIFY(job && job->isRunning());
    gate.release();
    // The job is deleted through the event loop after it ends, hence the wait.
    QTRY_VERIFY(!job);
    QVERIFY(stored().isEmpty());
    // The semaphore is a local variable, so the shared script must not keep pointing to it after
    // this function returns.
    _users->gate = nullptr;
}

// Keys handed in by the caller take precedence over a profile on disk, and the dialog says where
// they came from, so the user knows whose keys OK would store.
void TstFleetUserAdd::prefilled_keys_show_where_they_came_from()
{
    write_profiles("[work]\naws_access_key_id = AKIAWORK\naws_secret_access_key = w-secret\n");
    auto &d = make_dialog({}, "AKIASHARED", "shared-secret", "the worksheet file report.zlv");
    QVERIFY(d.keys_source_label->isVisible());
    QVERIFY(d.keys_source_label->text().contains("the worksheet file report.zlv"));
    // Shown, and what OK would use.
    QVERIFY(d.ui->aws_access_key_edit->isVisible());
    QCOMPARE(d.ui->aws_access_key_edit->text(), QStringLiteral("AKIASHARED"));
    QCOMPARE(ScriptedUsers::login(d._get_selected_cloud_auth()), QStringLiteral("AKIASHARED"));
    // Opening the dialog with given keys saves nothing by itself.
    QVERIFY(stored().isEmpty());
    auto &plain = make_dialog();
    // Without handed-in keys there is no source to name, so the label is hidden.
    QVERIFY(!plain.keys_source_label->isVisible());
}

// A region passed in is preselected when the dialog's own list has it. One that is not in the list
// leaves the prompt, and then no region counts as selected, so the user has to choose.
void TstFleetUserAdd::region_given_by_the_caller()
{
    auto &known = make_dialog(std::make_shared<AWSRegion>("eu-west-1", "Europe (Ireland)"));
    QCOMPARE(known._selected_cloud_region_def()->name, QStringLiteral("eu-west-1"));
    auto &unknown = make_dialog(std::make_shared<AWSRegion>("mars-1", "Mars"));
    QCOMPARE(unknown.ui->cloud_region_combo->currentIndex(), 0);
    QVERIFY(!unknown._selected_cloud_region_def());
}

// Returns 0 when all tests passed, as qExec reports it.
int run_tst_fleetuseradd(int argc, char **argv)
{
    TstFleetUserAdd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fleetuseradd.moc"
