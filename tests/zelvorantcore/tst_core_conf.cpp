#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/settings_batch.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <cstdlib>

#include <sys/resource.h>

// What Python's configparser reads from `text` for section/key: the interpolated value, or
// "!parse", "!interpolation" or "!missing". The oracle for IniDoc's configparser rules.
static QString configparser_answer(const QString &text, const QString &section, const QString &key)
{
    static const char *script = R"(
import configparser, json, sys
parser = configparser.ConfigParser()
try:
    parser.read_string(sys.stdin.read())
except configparser.Error:
    print(json.dumps('!parse')); sys.exit()
try:
    print(json.dumps(parser.get(sys.argv[1], sys.argv[2])))
except configparser.InterpolationError:
    print(json.dumps('!interpolation'))
except (configparser.NoSectionError, configparser.NoOptionError):
    print(json.dumps('!missing'))
)";
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), section, key});
    python.write(text.toUtf8());
    python.closeWriteChannel();
    if (!python.waitForFinished(20000))
        return QStringLiteral("!no python");
    return QJsonDocument::fromJson("[" + python.readAllStandardOutput() + "]").array().at(0).toString();
}

// The same answer from IniDoc.
static QString inidoc_answer(const QString &text, const QString &section, const QString &key)
{
    IniDoc doc;
    if (!doc.parse_configparser(text))
        return QStringLiteral("!parse");
    if (!doc.value(section, key))
        return QStringLiteral("!missing");
    QString error;
    const std::optional<QString> value = doc.interpolated_value(section, key, &error);
    if (!value) {
        if (error.isEmpty())
            return QStringLiteral("!no reason given");
        return QStringLiteral("!interpolation");
    }
    return *value;
}

class TestConf : public ConfBase
{
public:
    explicit TestConf(QString dir) : m_dir(std::move(dir)) { load(); }
    QString get_default_config_dir() const override { return m_dir; }
    QString get_conf_file_name() const override { return QStringLiteral("test.conf"); }

private:
    QString m_dir;
};

class TstCoreConf : public QObject
{
    Q_OBJECT

private slots:
    void opresult_status_data();
    void opresult_status();
    void opresult_exception();
    void opresult_json_round_trip();
    void opresult_bad_json();

    void ini_keeps_comments_and_order();
    void ini_rejects_malformed_data();
    void ini_rejects_malformed();
    void ini_configparser_rules_data();
    void ini_configparser_rules();
    void ini_configparser_sections_and_keys();

    void get_typed_data();
    void get_typed();
    void get_missing_throws();
    void save_value_writes_atomically();
    void save_reports_unwritable_folder();
    void batch_replaces_all_or_nothing_data();
    void batch_replaces_all_or_nothing();

    void core_conf_defaults_and_round_trip();
    void logger_writes_log_file();
    void logger_masks_credentials();
    void log_survives_a_crash_data();
    void log_survives_a_crash();
    void settings_files_are_private();
    void secret_rule_data();
    void secret_rule();
};

void TstCoreConf::opresult_status_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("error");
    QTest::newRow("neither given") << 0 << "unknown" << false << false;
    QTest::newRow("success") << 1 << "success" << true << false;
    QTest::newRow("error") << 2 << "error" << false << true;
    QTest::newRow("success false") << 3 << "error" << false << true;
}

void TstCoreConf::opresult_status()
{
    QFETCH(int, kind);
    QFETCH(QString, status);
    QFETCH(bool, success);
    QFETCH(bool, error);
    OPResult r;
    if (kind == 1)
        r = OPResult({.success = true});
    else if (kind == 2)
        r = OPResult({.error = true, .msg = QStringLiteral("x")});
    else if (kind == 3)
        r = OPResult({.success = false});
    QCOMPARE(r.status(), status);
    QCOMPARE(r.success, success);
    QCOMPARE(r.error, error);
}

void TstCoreConf::opresult_exception()
{
    try {
        throw ZLVError(QStringLiteral("disk full"));
    } catch (...) {
        const OPResult plain = OPResult::from_exception();
        QCOMPARE(plain.msg, QStringLiteral("disk full"));
        const OPResult withMsg = OPResult::from_exception(QStringLiteral("Save failed"));
        QCOMPARE(withMsg.msg, QStringLiteral("Save failed"));
        QVERIFY(withMsg.details.contains(QStringLiteral("disk full")));
        const OPResult detailsOnly = OPResult({.error = true, .exc_info = true, .exc_msg_in_details_only = true});
        QVERIFY(detailsOnly.msg.isEmpty());
        QCOMPARE(detailsOnly.details, QStringLiteral("disk full"));
    }
}

void TstCoreConf::opresult_json_round_trip()
{
    const OPResult r = OPResult::fail(QStringLiteral("bad"), QStringLiteral("why"), 42);
    const OPResult back = OPResult::from_json(r.to_json());
    QCOMPARE(back.status(), QStringLiteral("error"));
    QCOMPARE(back.msg, r.msg);
    QCOMPARE(back.details, r.details);
    QCOMPARE(back.error_code, 42);
    // A worker may only send its status word.
    const OPResult fromStatus = OPResult::from_json(QByteArray(R"({"status":"success","msg":"done"})"));
    QVERIFY(fromStatus.success);
    QCOMPARE(fromStatus.msgs, QStringList{QStringLiteral("done")});
}

void TstCoreConf::opresult_bad_json()
{
    const OPResult r = OPResult::from_json(QByteArray("{not json"));
    QVERIFY(r.error);
    QVERIFY(!r.msg.isEmpty());
}

void TstCoreConf::ini_keeps_comments_and_order()
{
    IniDoc doc;
    const QString text = QStringLiteral("# my settings\n[b]\nz = 1\n; note\na = two words\n\n[a]\nk: v\n");
    QVERIFY(doc.parse(text));
    QCOMPARE(doc.sections(), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    QCOMPARE(doc.value(QStringLiteral("b"), QStringLiteral("A")), std::optional<QString>(QStringLiteral("two words")));
    doc.set_value(QStringLiteral("b"), QStringLiteral("new"), QStringLiteral("x"));
    doc.set_value(QStringLiteral("c"), QStringLiteral("k"), QStringLiteral("line1\nline2"));
    const QString out = doc.to_text();
    QVERIFY(out.startsWith(QStringLiteral("# my settings\n[b]\nz = 1\n; note\na = two words\nnew = x\n")));
    QVERIFY(out.endsWith(QStringLiteral("[c]\nk = line1 line2\n")));
    IniDoc again;
    QVERIFY(again.parse(out));
    QCOMPARE(again.value(QStringLiteral("a"), QStringLiteral("k")), std::optional<QString>(QStringLiteral("v")));
}

void TstCoreConf::ini_rejects_malformed_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("value before section") << "k = v\n";
    QTest::newRow("unclosed header") << "[abc\nk = v\n";
    QTest::newRow("no separator") << "[a]\njust words\n";
}

void TstCoreConf::ini_rejects_malformed()
{
    QFETCH(QString, text);
    IniDoc doc;
    QString error;
    QVERIFY(!doc.parse(text, &error));
    QVERIFY(error.startsWith(QStringLiteral("line ")));
}

void TstCoreConf::ini_configparser_rules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("section only") << "[aws]\n" << "aws" << "region" << "!missing";
    QTest::newRow("key case") << "[aws]\nRegion = eu-west-1\n" << "aws" << "REGION" << "eu-west-1";
    QTest::newRow("section case matters") << "[aws]\nregion = x\n" << "AWS" << "region" << "!missing";
    QTest::newRow("lone percent") << "[aws]\nsecret = ab%cd\n" << "aws" << "secret" << "!interpolation";
    QTest::newRow("trailing percent") << "[aws]\nsecret = abc%\n" << "aws" << "secret" << "!interpolation";
    QTest::newRow("double percent") << "[aws]\nsecret = ab%%cd\n" << "aws" << "secret" << "ab%cd";
    QTest::newRow("reference") << "[aws]\nProfile = dev\nname = %(PROFILE)s-x\n" << "aws" << "name" << "dev-x";
    QTest::newRow("reference into DEFAULT") << "[DEFAULT]\nbase = b\n[aws]\nname = %(base)s/c\n" << "aws" << "name" << "b/c";
    QTest::newRow("nested reference") << "[a]\nx = 1%%\ny = %(x)s2\nz = %(y)s3\n" << "a" << "z" << "1%23";
    QTest::newRow("unknown reference") << "[a]\nname = %(nothing)s\n" << "a" << "name" << "!interpolation";
    QTest::newRow("unclosed reference") << "[a]\nname = %(x\nx = 1\n" << "a" << "name" << "!interpolation";
    QTest::newRow("self reference") << "[a]\nname = %(name)s\n" << "a" << "name" << "!interpolation";
    QTest::newRow("DEFAULT value") << "[DEFAULT]\nregion = us-east-1\n[aws]\nkey = k\n" << "aws" << "region" << "us-east-1";
    QTest::newRow("section beats DEFAULT") << "[DEFAULT]\nregion = us\n[aws]\nregion = eu\n" << "aws" << "region" << "eu";
    QTest::newRow("entry before any section") << "region = x\n[aws]\n" << "aws" << "region" << "!parse";
    QTest::newRow("line without delimiter") << "[aws]\njust words\n" << "aws" << "just words" << "!parse";
    QTest::newRow("repeated key") << "[aws]\nk = 1\nK = 2\n" << "aws" << "k" << "!parse";
    QTest::newRow("repeated section") << "[aws]\n[aws]\n" << "aws" << "k" << "!parse";
    QTest::newRow("colon first") << "[a]\nurl: http://h:1/x=y\n" << "a" << "url" << "http://h:1/x=y";
    QTest::newRow("equals first") << "[a]\nk = a:b\n" << "a" << "k" << "a:b";
    QTest::newRow("continuation lines")
        << "[a]\nnote = one\n  two\n\n  three\n\n# c\n[b]\n" << "a" << "note" << "one\ntwo\n\nthree";
    QTest::newRow("comment inside a value") << "[a]\nnote = one\n  # skipped\n  two\n" << "a" << "note" << "one\ntwo";
    QTest::newRow("inline text is kept") << "[a]\nk = v ; not a comment\n" << "a" << "k" << "v ; not a comment";
    QTest::newRow("empty value") << "[a]\nk =\n" << "a" << "k" << "";
    QTest::newRow("crlf") << "[a]\r\nk = v\r\n" << "a" << "k" << "v";
}

void TstCoreConf::ini_configparser_rules()
{
    QFETCH(QString, text);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QCOMPARE(configparser_answer(text, section, key), expected);
    QCOMPARE(inidoc_answer(text, section, key), expected);
}

void TstCoreConf::ini_configparser_sections_and_keys()
{
    IniDoc doc;
    QVERIFY(doc.parse_configparser(QStringLiteral("[DEFAULT]\nRegion = us\n[aws]\nAccess_Key = a\n[other]\n")));
    QCOMPARE(doc.sections(), (QStringList{QStringLiteral("aws"), QStringLiteral("other")}));
    QCOMPARE(doc.keys(QStringLiteral("aws")), (QStringList{QStringLiteral("access_key"), QStringLiteral("region")}));
    QCOMPARE(doc.keys(QStringLiteral("missing")), QStringList());
    QVERIFY(!doc.value(QStringLiteral("missing"), QStringLiteral("region")));
    // The plain reader still sees DEFAULT as a section of its own.
    QVERIFY(doc.parse(QStringLiteral("[DEFAULT]\nregion = us\n[aws]\n")));
    QVERIFY(!doc.value(QStringLiteral("aws"), QStringLiteral("region")));
}

void TstCoreConf::get_typed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<bool>("throws");
    using VT = ConfBase::ValueType;
    QTest::newRow("flag True") << "True" << int(VT::Flag) << QVariant(true) << false;
    QTest::newRow("flag false lower") << "false" << int(VT::Flag) << QVariant(false) << false;
    QTest::newRow("flag garbage") << "maybe" << int(VT::Flag) << QVariant() << true;
    QTest::newRow("int") << " 250 " << int(VT::Int) << QVariant(250) << false;
    QTest::newRow("int garbage") << "2x" << int(VT::Int) << QVariant() << true;
    QTest::newRow("float timestamp") << "1700000000.5" << int(VT::Float) << QVariant(1700000000.5) << false;
    QTest::newRow("float nan") << "nan" << int(VT::Float) << QVariant() << true;
    QTest::newRow("text") << "a b" << int(VT::Text) << QVariant(QStringLiteral("a b")) << false;
}

void TstCoreConf::get_typed()
{
    QFETCH(QString, text);
    QFETCH(int, type);
    QFETCH(QVariant, expected);
    QFETCH(bool, throws);
    QTemporaryDir dir;
    TestConf conf(dir.path());
    conf.config.set_value(QStringLiteral("s"), QStringLiteral("k"), text);
    if (throws) {
        QVERIFY_THROWS_EXCEPTION(ZLVError, conf._get(QStringLiteral("s"), QStringLiteral("k"),
                                                     ConfBase::ValueType(type)));
        return;
    }
    QCOMPARE(conf._get(QStringLiteral("s"), QStringLiteral("k"), ConfBase::ValueType(type)), expected);
}

void TstCoreConf::get_missing_throws()
{
    QTemporaryDir dir;
    TestConf conf(dir.path());
    QVERIFY_THROWS_EXCEPTION(ZLVError, conf._get(QStringLiteral("none"), QStringLiteral("k"),
                                                 ConfBase::ValueType::Text));
    conf.config.add_section(QStringLiteral("s"));
    QVERIFY_THROWS_EXCEPTION(ZLVError, conf._get(QStringLiteral("s"), QStringLiteral("k"),
                                                 ConfBase::ValueType::Text));
    QCOMPARE(conf._get_or(QStringLiteral("s"), QStringLiteral("k"), ConfBase::ValueType::Int, 7), QVariant(7));
}

void TstCoreConf::save_value_writes_atomically()
{
    QTemporaryDir dir;
    {
        QFile f(dir.filePath(QStringLiteral("test.conf")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("# kept\n[general]\nx = 1\n");
    }
    TestConf conf(dir.path());
    QVERIFY(conf._save_value(QStringLiteral("general"), QStringLiteral("y"), QStringLiteral("2")).success);
    QFile f(dir.filePath(QStringLiteral("test.conf")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral("# kept\n[general]\nx = 1\ny = 2\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("test.conf")});
    TestConf reread(dir.path());
    QCOMPARE(reread._get(QStringLiteral("general"), QStringLiteral("y"), ConfBase::ValueType::Int), QVariant(2));
}

void TstCoreConf::save_reports_unwritable_folder()
{
    QTemporaryDir dir;
    // A plain file where the folder should be makes every write fail, even as root.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    TestConf conf(blocker + QStringLiteral("/sub"));
    const OPResult r = conf._save_value(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"));
    QVERIFY(r.error);
    QVERIFY(r.msg.contains(QStringLiteral("test.conf")));
}

static QByteArray bytes_of(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void TstCoreConf::batch_replaces_all_or_nothing_data()
{
    QTest::addColumn<QString>("ending"); // commit, blocked commit, given up
    QTest::newRow("commit") << "commit";
    QTest::newRow("one file cannot be replaced") << "blocked commit";
    QTest::newRow("given up") << "given up";
}

void TstCoreConf::batch_replaces_all_or_nothing()
{
    // Two settings files written in one batch: both replaced, or both as they were, and no
    // temporary file left beside them.
    QFETCH(QString, ending);
    QTemporaryDir dir;
    TestConf conf(dir.path());
    QVERIFY(conf._save_value(QStringLiteral("general"), QStringLiteral("x"), QStringLiteral("1")).success);
    const QByteArray conf_before = bytes_of(conf.conf_file_path());
    const QString other = dir.filePath(QStringLiteral("other.json"));
    QStringList steps;
    {
        SettingsBatch batch;
        QCOMPARE(SettingsBatch::current(), &batch);
        QVERIFY(conf._save_value(QStringLiteral("general"), QStringLiteral("x"), QStringLiteral("2")).success);
        batch.stage(other, "{\"new\": true}", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        batch.on_commit([&steps] { steps << "commit"; });
        batch.on_abort([&steps] { steps << "abort"; });
        // Nothing is in place yet; the batch sees what is pending.
        QCOMPARE(bytes_of(conf.conf_file_path()), conf_before);
        QCOMPARE(bytes_of(other), QByteArray("<missing>"));
        QCOMPARE(batch.pending(other).value_or(QByteArray()), QByteArray("{\"new\": true}"));
        if (ending == "commit") {
            batch.commit();
        } else if (ending == "blocked commit") {
            // A folder where the second file goes: it cannot be replaced by a file.
            QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("other.json/inside")));
            QVERIFY_THROWS_EXCEPTION(ZLVError, batch.commit());
        }
    }
    QVERIFY(!SettingsBatch::current());
    if (ending == "commit") {
        QCOMPARE(steps, QStringList{"commit"});
        QVERIFY(bytes_of(conf.conf_file_path()).contains("x = 2"));
        QCOMPARE(bytes_of(other), QByteArray("{\"new\": true}"));
        QCOMPARE(QFile::permissions(other) & 0x0077, QFileDevice::Permissions());
    } else {
        QCOMPARE(steps, QStringList{"abort"});
        QCOMPARE(bytes_of(conf.conf_file_path()), conf_before);
        QCOMPARE(conf._get(QStringLiteral("general"), QStringLiteral("x"), ConfBase::ValueType::Int), QVariant(1));
        if (ending == "blocked commit")
            QVERIFY(QFileInfo(other).isDir());
        else
            QVERIFY(!QFileInfo::exists(other));
    }
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    left.sort();
    QCOMPARE(left, ending == "commit" ? (QStringList{"other.json", "test.conf"}) : QStringList{"test.conf"});
}

void TstCoreConf::core_conf_defaults_and_round_trip()
{
    CoreConf &conf = core_conf_glbl();
    QCOMPARE(conf.container__engine(), QStringLiteral("docker"));
    QCOMPARE(conf.general__debug(), false);
    QVERIFY(conf.set_network__proxy_port(3128).success);
    QCOMPARE(conf.network__proxy_port(), 3128);
    QVERIFY(conf.conf_file_path().startsWith(CoreDef::CONFIG_DIR()));
    QVERIFY(conf.log_path().startsWith(CoreDef::CONFIG_DIR()));
    conf.set_network__proxy_password(QStringLiteral("secret"));
    QFile f(conf.conf_file_path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(!f.readAll().contains("secret"));
}

void TstCoreConf::logger_writes_log_file()
{
    Logger &log = log_manager_glbl().get_logger();
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        log.error(QStringLiteral("operation failed"), true);
    }
    QFile f(core_conf_glbl().log_path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.contains("operation failed | exception: boom"));
}

void TstCoreConf::logger_masks_credentials()
{
    log_manager_glbl().get_logger().warning(
        QStringLiteral("cannot reach postgresql://ana:hunter2@db.local/x with api_key=abc123xyz"));
    QFile f(core_conf_glbl().log_path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.contains("cannot reach postgresql://ana:***@db.local/x with api_key=***"));
    QVERIFY(!text.contains("hunter2"));
    QVERIFY(!text.contains("abc123xyz"));
}

void TstCoreConf::log_survives_a_crash_data()
{
    QTest::addColumn<QString>("level");
    QTest::newRow("debug") << "debug";
    QTest::newRow("info") << "info";
    QTest::newRow("warning") << "warning";
}

// A process that logs and then dies at once (no flush, no exit handlers) leaves its records in
// the file.
void TstCoreConf::log_survives_a_crash()
{
    QFETCH(QString, level);
    const QString marker = QStringLiteral("last words before the crash ") + QUuid::createUuid().toString();
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--log-and-crash"), level, marker});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QFile f(core_conf_glbl().log_path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().contains(marker.toUtf8()));
}

void TstCoreConf::settings_files_are_private()
{
    // The folder may exist from older versions, readable by all.
    QDir().mkpath(CoreDef::CONFIG_DIR());
    QFile::setPermissions(CoreDef::CONFIG_DIR(), QFileDevice::Permissions(0x7755));
    CoreConf &conf = core_conf_glbl();
    QFile::setPermissions(conf.conf_file_path(), QFileDevice::Permissions(0x6644));
    QVERIFY(conf.set_mlflow__db_conn_str(QStringLiteral("postgresql://ml:s3cret@db/mlflow")).success);
    const auto owner_file = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    const QFileDevice::Permissions file_mode = QFile::permissions(conf.conf_file_path());
    QCOMPARE(file_mode & (owner_file | others), owner_file);
    const QFileDevice::Permissions folder_mode = QFile::permissions(CoreDef::CONFIG_DIR());
    QCOMPARE(folder_mode & others, QFileDevice::Permissions());
    QCOMPARE(conf.mlflow__db_conn_str(), QStringLiteral("postgresql://ml:s3cret@db/mlflow"));
}

void TstCoreConf::secret_rule_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");  // in logs, error boxes and summaries
    QTest::addColumn<QString>("stored"); // in a stored connection; "-" when left out
    QTest::newRow("password") << "password" << "hunter2" << "***" << "-";
    QTest::newRow("pwd") << "PWD" << "hunter2" << "***" << "-";
    QTest::newRow("passwd") << "db_passwd" << "hunter2" << "***" << "-";
    QTest::newRow("token") << "auth_token" << "t0k" << "***" << "-";
    QTest::newRow("api key") << "apiKey" << "k3y" << "***" << "-";
    QTest::newRow("private key") << "private_key" << "-----BEGIN" << "***" << "-";
    QTest::newRow("secret key") << "client_secret" << "s" << "***" << "-";
    QTest::newRow("credentials") << "credentials_json" << "c4" << "***" << "-";
    QTest::newRow("empty secret") << "password" << "" << "" << "-";
    QTest::newRow("account key shows its ends") << "aws_access_key_id" << "AKIAABCDEFGH1234" << "AKIA...1234"
                                                << "AKIAABCDEFGH1234";
    QTest::newRow("url with password") << "url" << "postgresql://ana:p@ss@db.local:5432/x?sslmode=require"
                                       << "postgresql://ana:***@db.local:5432/x?sslmode=require"
                                       << "postgresql://ana@db.local:5432/x?sslmode=require";
    QTest::newRow("url without password") << "url" << "https://ana@db.local/x" << "https://ana@db.local/x"
                                          << "https://ana@db.local/x";
    QTest::newRow("plain setting") << "host" << "db.local" << "db.local" << "db.local";
}

void TstCoreConf::secret_rule()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, shown);
    QFETCH(QString, stored);
    QCOMPARE(mask_setting_value(key, value), shown);
    QCOMPARE(mask_credentials(key + QStringLiteral(" = ") + value), key + QStringLiteral(" = ") + shown);
    RelationalConnConf db(ZLVConn::POSTGRESQL);
    db.fields.insert(key, value);
    const QJsonObject fields = db.to_json().value(QStringLiteral("fields")).toObject();
    if (stored == QLatin1String("-"))
        QVERIFY(!fields.contains(key));
    else
        QCOMPARE(fields.value(key).toString(), stored);
    QCOMPARE(db.to_json(true).value(QStringLiteral("fields")).toObject().value(key).toString(), value);
}

// Run as `--log-and-crash <level> <text>`: logs the text and aborts.
static int log_and_crash(const QString &level, const QString &text)
{
    Logger &log = log_manager_glbl().get_logger();
    if (level == QLatin1String("debug"))
        log.debug(text);
    else if (level == QLatin1String("info"))
        log.info(text);
    else
        log.warning(text);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--log-and-crash") == 0)
        return log_and_crash(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TstCoreConf test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_core_conf.moc"
