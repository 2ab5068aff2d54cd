// Secrets of the settings files (connection passwords, secret keys, service login tokens) live in
// the desktop's keyring. The keyring runs in a private D-Bus session the test starts and ends;
// the stores run in child processes of this program, so that every load starts with nothing in
// memory and the test process itself never joins the bus it ends.

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/secret_vault.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/sheets/api_base.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <optional>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace {

const QString PG_PASSWORD = QStringLiteral("pw-Keyring-7f3a");
const QString PG_PASSWORD_2 = QStringLiteral("pw-Changed-91c2");
const QString S3_SECRET = QStringLiteral("s3-Secret-44d0");
const QString REFRESH_TOKEN = QStringLiteral("rt-Login-5be8");
const QString AWS_SECRET = QStringLiteral("sk-Account-0a19");
const QString LOGIN_PASSWORD = QStringLiteral("Remembered-Login-3c7e");
const QString PROXY_PASSWORD = QStringLiteral("proxy-Pass-81d4");
const QString NO_KEYRING_LINE = QStringLiteral("No keyring answers");

// ---- the child's side: one stage per process ---------------------------------------------------

QString field(const DefinedConnectionPtr &conn, const char *name)
{
    return conn->conn_conf->to_json(true).value(QStringLiteral("fields")).toObject().value(QString::fromLatin1(name)).toString();
}

// Saves two connections, a service login and a cloud account, each with a secret.
int stage_save()
{
    LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
    auto pg = ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                  .create({{"host", "db"}, {"database", "d"}, {"user", "u"}, {"password", PG_PASSWORD}});
    auto s3 = std::make_shared<S3ConnConf>();
    s3->s3_bucket = QStringLiteral("bucket");
    s3->aws_access_key_id = QStringLiteral("AKIDKEYRING");
    s3->aws_secret_access_key = S3_SECRET;
    auto login = std::make_shared<K8sConfig>();
    login->host_url = QStringLiteral("https://service.example");
    login->email = QStringLiteral("me@example.com");
    login->refresh_token = REFRESH_TOKEN;
    login->set_password(LOGIN_PASSWORD);
    CloudConf account;
    account.name = QStringLiteral("account");
    auto auth = std::make_shared<AWSCloudAuth>();
    auth->access_key = QStringLiteral("AKIDACCOUNT");
    auth->secret_key = AWS_SECRET;
    account.cloud_auth = auth;
    const OPResult saved[] = {store.create(QStringLiteral("pg"), pg).second, store.create(QStringLiteral("s3"), s3).second,
                              CloudStore::set_k8s_config_list({login}),
                              CloudConfManager().save_cloud_config(account, true)};
    for (const OPResult &result : saved) {
        if (!result.success) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(result.full_text()));
            return 1;
        }
    }
    const OPResult proxy = core_conf_glbl().set_network__proxy_password(PROXY_PASSWORD);
    if (!proxy.success) {
        std::fprintf(stderr, "save failed: %s\n", qPrintable(proxy.full_text()));
        return 1;
    }
    // Where no keyring answers, the password serves this process alone.
    if (core_conf_glbl().network__proxy_password() != PROXY_PASSWORD) {
        std::fprintf(stderr, "the proxy password was lost in the session\n");
        return 1;
    }
    return 0;
}

// Saves a connection whose password is larger than the files this stage may write (its parent
// limits their size), so that the save is killed in the middle of writing the store.
int stage_save_large()
{
    LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
    auto pg = ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                  .create({{"host", "db"}, {"database", "d"}, {"user", "u"},
                           {"password", PG_PASSWORD_2 + QString(200000, QLatin1Char('x'))}});
    store.create(QStringLiteral("large"), pg);
    std::fprintf(stderr, "the save was not cut short\n");
    return 1;
}

// Prints the secrets the stores give back, as one JSON object.
int stage_load()
{
    QJsonObject out;
    for (const DefinedConnectionPtr &conn : LocalDefinedConnectionProvider(std::make_shared<LocalRegion>()).get_conn_list()) {
        if (conn->name == QLatin1String("pg"))
            out.insert(QStringLiteral("pg"), field(conn, "password"));
        else if (conn->name == QLatin1String("s3"))
            out.insert(QStringLiteral("s3"), std::static_pointer_cast<S3ConnConf>(conn->conn_conf)->aws_secret_access_key);
    }
    for (const K8sConfigPtr &login : CloudStore::k8s_config_list()) {
        out.insert(QStringLiteral("refresh_token"), login->refresh_token);
        if (!login->password().isEmpty())
            out.insert(QStringLiteral("login_password"), login->password());
    }
    if (const QString proxy = core_conf_glbl().network__proxy_password(); !proxy.isEmpty())
        out.insert(QStringLiteral("proxy"), proxy);
    for (const CloudConfPtr &account : CloudConfManager().get_cloud_config_list())
        out.insert(QStringLiteral("secret_key"), std::static_pointer_cast<AWSCloudAuth>(account->cloud_auth)->secret_key);
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}

// A new password for "pg", "s3" deleted.
int stage_change()
{
    LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
    bool ok = true;
    for (const DefinedConnectionPtr &conn : store.get_conn_list()) {
        if (conn->name == QLatin1String("pg")) {
            auto conf = std::static_pointer_cast<RelationalConnConf>(conn->conn_conf);
            conf->fields.insert(QStringLiteral("password"), PG_PASSWORD_2);
            ok = ok && store.update(conn->uuid, conn->name, conf).success;
        } else if (conn->name == QLatin1String("s3")) {
            ok = ok && store.delete_conn(conn->uuid).success;
        }
    }
    return ok ? 0 : 1;
}

// One save of each store that leaves the entries written before untouched: a new connection,
// the service logins as they are.
int stage_save_other()
{
    LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
    auto other = ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                     .create({{"host", "other"}, {"database", "d"}, {"user", "u"}});
    const bool created = store.create(QStringLiteral("other"), other).second.success;
    const bool saved = CloudStore::set_k8s_config_list(CloudStore::k8s_config_list()).success;
    return created && saved ? 0 : 1;
}

// The keyring item's text as the keyring library itself reads it, or "<missing>": the oracle
// that the secret is in the keyring and that a replaced item is gone.
int stage_item()
{
    auto *job = new QKeychain::ReadPasswordJob(QStringLiteral("Zelvorant"));
    job->setKey(qEnvironmentVariable("ZLV_KEYRING_ITEM"));
    QEventLoop loop;
    QString text = QStringLiteral("<no answer>");
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *done) {
        text = done->error() == QKeychain::NoError ? static_cast<QKeychain::ReadPasswordJob *>(done)->textData()
                                                   : QStringLiteral("<missing>");
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    std::printf("%s\n", qPrintable(text));
    return 0;
}

int run_stage(const QString &stage)
{
    try {
        if (stage == QLatin1String("save"))
            return stage_save();
        if (stage == QLatin1String("load"))
            return stage_load();
        if (stage == QLatin1String("save_large"))
            return stage_save_large();
        if (stage == QLatin1String("change"))
            return stage_change();
        if (stage == QLatin1String("save_other"))
            return stage_save_other();
        if (stage == QLatin1String("item"))
            return stage_item();
    } catch (const ZLVError &e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    std::fprintf(stderr, "unknown stage %s\n", qPrintable(stage));
    return 2;
}

// ---- the test's side ---------------------------------------------------------------------------

void end_with_parent(QProcess &process, int signal = SIGTERM)
{
    process.setChildProcessModifier([signal] { ::prctl(PR_SET_PDEATHSIG, signal); });
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// A D-Bus session of its own (no service started on demand) with an unlocked keyring, whose
// files live in `dir`. Ends both when it goes, and both end with this process if it dies.
class KeyringSession
{
public:
    explicit KeyringSession(const QString &dir)
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
            why_not = QStringLiteral("dbus-daemon or gnome-keyring-daemon is not installed");
            return;
        }
        QDir(dir).mkpath(QStringLiteral("bus"));
        QDir(dir).mkpath(QStringLiteral("keyring/run"));
        QFile::setPermissions(dir + QStringLiteral("/keyring/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile config(dir + QStringLiteral("/bus.conf"));
        if (!config.open(QIODevice::WriteOnly)) {
            why_not = QStringLiteral("the bus configuration cannot be written");
            return;
        }
        config.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1/bus</listen>"
                                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                         .arg(dir)
                         .toUtf8());
        config.close();

        end_with_parent(_bus);
        _bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                                                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        if (!QTest::qWaitFor([&] { return _bus.canReadLine() || _bus.state() == QProcess::NotRunning; }, 20000)
            || !_bus.canReadLine()) {
            why_not = QStringLiteral("dbus-daemon did not start: ") + QString::fromLocal8Bit(_bus.readAllStandardError());
            return;
        }
        address = QString::fromUtf8(_bus.readLine()).trimmed();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        env.insert(QStringLiteral("HOME"), dir + QStringLiteral("/keyring"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/keyring/data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/keyring/run"));
        env.remove(QStringLiteral("DISPLAY"));
        _keyring.setProcessEnvironment(env);
        // Killed, not asked: a stopped keyring would never see a request to end.
        end_with_parent(_keyring, SIGKILL);
        _keyring.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        // The login keyring's password: an empty line. It is made and unlocked with it.
        _keyring.write("\n");
        _keyring.closeWriteChannel();
        if (!QTest::qWaitFor([&] { return has_login_keyring() || _keyring.state() == QProcess::NotRunning; }, 30000)
            || !has_login_keyring())
            why_not = QStringLiteral("gnome-keyring-daemon did not start: ") + QString::fromLocal8Bit(_keyring.readAllStandardError());
    }

    ~KeyringSession()
    {
        set_answering(true);
        stop(_keyring);
        stop(_bus);
    }

    // A stopped keyring keeps its name on the bus and answers nothing.
    void set_answering(bool answering)
    {
        if (_keyring.state() == QProcess::Running)
            ::kill(pid_t(_keyring.processId()), answering ? SIGCONT : SIGSTOP);
    }

    QString why_not;
    QString address;

private:
    bool has_login_keyring() const
    {
        QProcess ask;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        ask.setProcessEnvironment(env);
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.secrets"),
                   QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                   QStringLiteral("string:org.freedesktop.Secret.Service"), QStringLiteral("string:Collections")});
        return ask.waitForFinished(10000) && ask.readAllStandardOutput().contains("/collection/login");
    }

    QProcess _bus;
    QProcess _keyring;
};

struct StageRun
{
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonArray defined_connections_in(const QString &home)
{
    const QByteArray text = read_file(home + QStringLiteral("/.zelvorant/workers/defined_connections.json"));
    return QJsonDocument::fromJson(text).object().value(QStringLiteral("connections")).toArray();
}

} // namespace

class TstKeyring : public QObject
{
    Q_OBJECT

    // Runs one stage in a child with `home` as its home folder; `bus` empty: no D-Bus session.
    // A keyring that answers gets all the time a busy machine needs; one that is to fail is
    // given up on sooner.
    // `file_size_limit`: the largest file the child may write; a larger write kills it.
    StageRun run(const QString &stage, const QString &home, const QString &bus, const QString &item = {},
                 int keyring_timeout_msec = 60000, rlim_t file_size_limit = RLIM_INFINITY)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZLV_KEYRING_STAGE"), stage);
        env.insert(QStringLiteral("ZLV_KEYRING_TIMEOUT_MSEC"), QString::number(keyring_timeout_msec));
        env.insert(QStringLiteral("ZLV_KEYRING_ITEM"), item);
        env.insert(QStringLiteral("HOME"), home);
        // Nothing that leads to the machine's own session or desktop.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        QDir(home).mkpath(QStringLiteral("run"));
        QFile::setPermissions(home + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (!bus.isEmpty())
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        child.setProcessEnvironment(env);
        child.setChildProcessModifier([file_size_limit] {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const rlimit limit{file_size_limit, file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        child.start(QCoreApplication::applicationFilePath(), {});
        StageRun result;
        if (!child.waitForFinished(300000)) {
            stop(child);
            result.err = "the stage did not end";
            return result;
        }
        result.exit_code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        result.out = child.readAllStandardOutput();
        result.err = child.readAllStandardError();
        return result;
    }

    static QString log_of(const QString &home)
    {
        return QString::fromUtf8(read_file(home + QStringLiteral("/.zelvorant/zelvorant.log")));
    }

    static void check_user_only(const QString &path)
    {
        QVERIFY2(QFile::exists(path), qPrintable(path));
        QCOMPARE(QFile::permissions(path) & 0x0077, QFileDevice::Permissions());
    }

private slots:
    // Saved secrets leave the settings files for the keyring and come back from it in a new
    // process; a changed or deleted connection's item goes with it.
    void secrets_live_in_the_keyring()
    {
        QTemporaryDir dir;
        KeyringSession session(dir.path());
        if (!session.why_not.isEmpty())
            QSKIP(qPrintable(session.why_not));
        const QString home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home);

        const StageRun saved = run(QStringLiteral("save"), home, session.address);
        QVERIFY2(saved.exit_code == 0, saved.err.constData());
        QVERIFY2(!log_of(home).contains(NO_KEYRING_LINE), qPrintable(log_of(home)));
        const QString conns_path = home + QStringLiteral("/.zelvorant/workers/defined_connections.json");
        const QString cloud_path = home + QStringLiteral("/.zelvorant/cloud.json");
        const QString core_path = home + QStringLiteral("/.zelvorant/core.conf");
        check_user_only(conns_path);
        check_user_only(cloud_path);
        const QByteArray files = read_file(conns_path) + read_file(cloud_path) + read_file(core_path);
        QVERIFY(read_file(core_path).contains("proxy_pwd_item"));
        for (const QString &secret : {PG_PASSWORD, S3_SECRET, REFRESH_TOKEN, AWS_SECRET, LOGIN_PASSWORD, PROXY_PASSWORD})
            QVERIFY2(!files.contains(secret.toUtf8()), qPrintable(secret));
        // What is not secret stays readable in the file.
        QVERIFY(files.contains("AKIDKEYRING") && files.contains("me@example.com"));

        // The keyring itself holds the password under the file's reference.
        QString pg_item;
        QString s3_item;
        for (const QJsonValue &conn : defined_connections_in(home)) {
            const QString item = conn.toObject().value(QStringLiteral("keyring_item")).toString();
            (conn.toObject().value(QStringLiteral("name")).toString() == QLatin1String("pg") ? pg_item : s3_item) = item;
        }
        QVERIFY(!pg_item.isEmpty() && !s3_item.isEmpty());
        QVERIFY(run(QStringLiteral("item"), home, session.address, pg_item).out.contains(PG_PASSWORD.toUtf8()));

        const StageRun loaded = run(QStringLiteral("load"), home, session.address);
        QVERIFY2(loaded.exit_code == 0, loaded.err.constData());
        QCOMPARE(QJsonDocument::fromJson(loaded.out).object(),
                 (QJsonObject{{"pg", PG_PASSWORD}, {"s3", S3_SECRET}, {"refresh_token", REFRESH_TOKEN},
                              {"secret_key", AWS_SECRET}, {"login_password", LOGIN_PASSWORD}, {"proxy", PROXY_PASSWORD}}));

        // A save where no keyring answers keeps the items it could not read.
        const StageRun saved_without = run(QStringLiteral("save_other"), home, {}, {}, 2000);
        QVERIFY2(saved_without.exit_code == 0, saved_without.err.constData());
        const StageRun loaded_again = run(QStringLiteral("load"), home, session.address);
        QCOMPARE(QJsonDocument::fromJson(loaded_again.out).object(), QJsonDocument::fromJson(loaded.out).object());

        const StageRun changed = run(QStringLiteral("change"), home, session.address);
        QVERIFY2(changed.exit_code == 0, changed.err.constData());
        QVERIFY(!read_file(conns_path).contains(PG_PASSWORD_2.toUtf8()));
        QCOMPARE(run(QStringLiteral("item"), home, session.address, pg_item).out.trimmed(), QByteArray("<missing>"));
        QCOMPARE(run(QStringLiteral("item"), home, session.address, s3_item).out.trimmed(), QByteArray("<missing>"));
        const StageRun reloaded = run(QStringLiteral("load"), home, session.address);
        QCOMPARE(QJsonDocument::fromJson(reloaded.out).object(),
                 (QJsonObject{{"pg", PG_PASSWORD_2}, {"refresh_token", REFRESH_TOKEN}, {"secret_key", AWS_SECRET},
                              {"login_password", LOGIN_PASSWORD}, {"proxy", PROXY_PASSWORD}}));
    }

    // Files written before, with the secrets in them, still load; the next save of each file
    // moves every secret in it to the keyring, also those of entries the save did not change.
    void files_from_before_move_to_the_keyring()
    {
        QTemporaryDir dir;
        KeyringSession session(dir.path());
        if (!session.why_not.isEmpty())
            QSKIP(qPrintable(session.why_not));
        const QString home = dir.filePath(QStringLiteral("home"));
        QDir(home).mkpath(QStringLiteral(".zelvorant/workers"));
        const QString conns_path = home + QStringLiteral("/.zelvorant/workers/defined_connections.json");
        const QString cloud_path = home + QStringLiteral("/.zelvorant/cloud.json");
        // Both files as the client wrote them before its secrets went to the keyring.
        const QJsonObject old_fields{{"host", "db"}, {"database", "d"}, {"user", "u"}, {"password", PG_PASSWORD}};
        const QJsonObject old_conn_conf{{"conn_type", "PostgreSQL"}, {"sampling_method", QJsonValue()},
                                        {"sample_size_app", QJsonValue()}, {"sample_size", QJsonValue()},
                                        {"sql_query", ""}, {"target_table_name", ""}, {"fields", old_fields}};
        const QByteArray old_conns = QJsonDocument(QJsonObject{
            {"version", 1},
            {"connections", QJsonArray{QJsonObject{{"uuid", "0b6c1c7e-0000-4000-8000-000000000001"}, {"name", "pg"},
                                                   {"can_write", true}, {"conn_conf", old_conn_conf}}}}}).toJson();
        const QJsonObject old_account{{"uuid", "acc-1"}, {"name", "account"}, {"region", ""}, {"user_name", ""},
                                      {"instance_profile_name", ""}, {"is_default", true}, {"profile_name", ""},
                                      {"access_key", "AKIDACCOUNT"}, {"secret_key", AWS_SECRET}};
        const QJsonObject old_login{{"host_url", "https://service.example"}, {"email", "me@example.com"},
                                    {"refresh_token", REFRESH_TOKEN}, {"cluster_name", ""}, {"region_name", ""}};
        const QByteArray old_cloud = QJsonDocument(QJsonObject{{"cloud_config_list", QJsonArray{old_account}},
                                                               {"k8s_config_list", QJsonArray{old_login}}}).toJson();
        const QString core_path = home + QStringLiteral("/.zelvorant/core.conf");
        const QByteArray old_core = "[network]\nproxy_host = proxy.example\nproxy_pwd = " + PROXY_PASSWORD.toUtf8() + "\n";
        for (const auto &[path, text] : {std::pair{conns_path, old_conns}, std::pair{cloud_path, old_cloud},
                                         std::pair{core_path, old_core}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
            file.close();
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        const QJsonObject expected{{"pg", PG_PASSWORD}, {"refresh_token", REFRESH_TOKEN}, {"secret_key", AWS_SECRET},
                                   {"proxy", PROXY_PASSWORD}};

        const StageRun loaded = run(QStringLiteral("load"), home, session.address);
        QVERIFY2(loaded.exit_code == 0, loaded.err.constData());
        QCOMPARE(QJsonDocument::fromJson(loaded.out).object(), expected);
        // Reading alone changes nothing, but for the proxy password in core.conf: it moved to
        // the keyring at once.
        QCOMPARE(read_file(conns_path), old_conns);
        QCOMPARE(read_file(cloud_path), old_cloud);
        QVERIFY2(!read_file(core_path).contains(PROXY_PASSWORD.toUtf8()), read_file(core_path).constData());
        QVERIFY(read_file(core_path).contains("proxy_host = proxy.example"));
        check_user_only(core_path);

        const StageRun saved = run(QStringLiteral("save_other"), home, session.address);
        QVERIFY2(saved.exit_code == 0, saved.err.constData());
        const QByteArray files = read_file(conns_path) + read_file(cloud_path);
        for (const QString &secret : {PG_PASSWORD, REFRESH_TOKEN, AWS_SECRET})
            QVERIFY2(!files.contains(secret.toUtf8()), qPrintable(secret));
        check_user_only(conns_path);
        check_user_only(cloud_path);
        const StageRun reloaded = run(QStringLiteral("load"), home, session.address);
        QVERIFY2(reloaded.exit_code == 0, reloaded.err.constData());
        QCOMPARE(QJsonDocument::fromJson(reloaded.out).object(), expected);
    }

    // Without any D-Bus session, or with a keyring that does not answer, the secrets stay in
    // the files, readable by the user alone, and the log says so once.
    // A save of the connections killed while it writes leaves the store as it was, and, where the
    // file system keeps no unnamed files, its temporary file beside the store with the password
    // in it (one is placed here as it would be named). The next start removes it.
    void a_killed_save_leaves_no_password_behind()
    {
        QTemporaryDir dir;
        const QString home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        const StageRun saved = run(QStringLiteral("save"), home, {}, {}, 2000);
        QVERIFY2(saved.exit_code == 0, saved.err.constData());
        const QString workers = home + QStringLiteral("/.zelvorant/workers");
        const QString store = workers + QStringLiteral("/defined_connections.json");
        const QByteArray before = read_file(store);

        const StageRun killed = run(QStringLiteral("save_large"), home, {}, {}, 2000, 64 * 1024);
        QCOMPARE(killed.exit_code, -1);
        QCOMPARE(read_file(store), before);
        {
            QFile older(store + QStringLiteral(".a1B2c3"));
            QVERIFY(older.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            older.write(before.left(before.indexOf(PG_PASSWORD.toUtf8()) + PG_PASSWORD.size()));
        }
        const auto holding = [&] {
            QStringList found;
            for (const QFileInfo &entry : QDir(workers).entryInfoList(QDir::Files | QDir::Hidden))
                if (entry.fileName() != QLatin1String("defined_connections.json")
                    && (read_file(entry.filePath()).contains(PG_PASSWORD.toUtf8())
                        || read_file(entry.filePath()).contains(PG_PASSWORD_2.toUtf8())))
                    found << entry.fileName();
            return found;
        };
        QVERIFY2(holding().contains(QStringLiteral("defined_connections.json.a1B2c3")), qPrintable(holding().join(' ')));

        const StageRun loaded = run(QStringLiteral("load"), home, {}, {}, 2000);
        QVERIFY2(loaded.exit_code == 0, loaded.err.constData());
        QCOMPARE(QJsonDocument::fromJson(loaded.out).object().value(QStringLiteral("pg")).toString(), PG_PASSWORD);
        QCOMPARE(holding(), QStringList());
        QCOMPARE(read_file(store), before);
    }

    void absent_keyring_keeps_the_files_data()
    {
        QTest::addColumn<bool>("with_bus");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no D-Bus session") << false << QString();
        QTest::newRow("keyring does not answer") << true << QStringLiteral("no answer within 2 seconds");
    }

    void absent_keyring_keeps_the_files()
    {
        QFETCH(bool, with_bus);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        std::optional<KeyringSession> session;
        QString bus;
        if (with_bus) {
            session.emplace(dir.path());
            if (!session->why_not.isEmpty())
                QSKIP(qPrintable(session->why_not));
            session->set_answering(false);
            bus = session->address;
        }
        const QString home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        const StageRun saved = run(QStringLiteral("save"), home, bus, {}, 2000);
        QVERIFY2(saved.exit_code == 0, saved.err.constData());
        const QString conns_path = home + QStringLiteral("/.zelvorant/workers/defined_connections.json");
        const QString cloud_path = home + QStringLiteral("/.zelvorant/cloud.json");
        check_user_only(conns_path);
        check_user_only(cloud_path);
        const QByteArray files = read_file(conns_path) + read_file(cloud_path);
        for (const QString &secret : {PG_PASSWORD, S3_SECRET, REFRESH_TOKEN, AWS_SECRET})
            QVERIFY2(files.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY(!files.contains("keyring_item"));
        // A remembered login password and the proxy password go to the keyring or nowhere.
        const QByteArray core = read_file(home + QStringLiteral("/.zelvorant/core.conf"));
        for (const QString &secret : {LOGIN_PASSWORD, PROXY_PASSWORD})
            QVERIFY2(!(files + core).contains(secret.toUtf8()), qPrintable(secret));
        QCOMPARE(log_of(home).count(NO_KEYRING_LINE), 1);
        QVERIFY2(log_of(home).contains(reason), qPrintable(log_of(home)));

        const StageRun loaded = run(QStringLiteral("load"), home, bus, {}, 2000);
        QVERIFY2(loaded.exit_code == 0, loaded.err.constData());
        QCOMPARE(QJsonDocument::fromJson(loaded.out).object(),
                 (QJsonObject{{"pg", PG_PASSWORD}, {"s3", S3_SECRET}, {"refresh_token", REFRESH_TOKEN}, {"secret_key", AWS_SECRET}}));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString stage = qEnvironmentVariable("ZLV_KEYRING_STAGE");
    if (!stage.isEmpty()) {
        SecretVault::set_keyring_timeout_msec(qEnvironmentVariableIntValue("ZLV_KEYRING_TIMEOUT_MSEC"));
        return run_stage(stage);
    }
    TstKeyring test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keyring.moc"
