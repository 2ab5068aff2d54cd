#include "core_def.h"
#include "os_helper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <functional>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

std::function<void(std::exception_ptr)> &escaped_error_recovery()
{
    thread_local std::function<void(std::exception_ptr)> recovery;
    return recovery;
}

} // namespace

void set_escaped_error_recovery(std::function<void(std::exception_ptr)> recovery)
{
    escaped_error_recovery() = std::move(recovery);
}

void recover_from_escaped_error(std::exception_ptr exc) noexcept
{
    try {
        if (const auto &recovery = escaped_error_recovery())
            recovery(exc);
    } catch (...) {
        // A recovery that fails leaves the thread as the error left it.
    }
}

QString exception_text(std::exception_ptr exc)
{
    if (!exc)
        return {};
    try {
        std::rethrow_exception(exc);
    } catch (const ZLVError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// ---------------------------------------------------------------------------------------------
// Secrets

namespace {

const QString SECRET_WORDS = QStringLiteral(
    "password|passwd|pwd|secret|token|api[_\\-]?key|private[_\\-]?key|credential|signature");
const QString ACCOUNT_WORDS = QStringLiteral("access[_\\-]?key|key[_\\-]?id");
const QString MASK = QStringLiteral("***");

// The password of scheme://user:password@host; it may itself hold "@" (the last one before
// the host ends it).
const QRegularExpression &url_password()
{
    static const QRegularExpression re(
        QStringLiteral(R"(([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:/@"']*:)([^\s/"']*)@(?=[^\s@/"']*(?:[/?#\s"']|$)))"));
    return re;
}

QString account_key_ends(const QString &value)
{
    if (value.size() <= 8)
        return QStringLiteral("****");
    return value.left(4) + QStringLiteral("...") + value.right(4);
}

// Replaces capture 2 of every match by what `mask` makes of it (given capture 1), keeping the
// quotes around a quoted value.
QString mask_matches(const QString &text, const QRegularExpression &pattern,
                     const std::function<QString(const QString &lead, const QString &value)> &mask)
{
    QString result;
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QString value = match.captured(2);
        const QChar quote = value.isEmpty() ? QChar() : value.front();
        const bool quoted = value.size() > 1 && (quote == QLatin1Char('"') || quote == QLatin1Char('\''))
                            && value.back() == quote;
        if (quoted)
            value = value.mid(1, value.size() - 2);
        if (value.isEmpty() || value.startsWith(QLatin1Char('*')))
            continue;
        const QString masked = mask(match.captured(1), value);
        if (masked == value)
            continue;
        result += QStringView(text).mid(last, match.capturedStart(2) - last);
        result += quoted ? quote + masked + quote : masked;
        last = match.capturedEnd(2);
    }
    result += QStringView(text).mid(last);
    return result;
}

} // namespace

bool is_secret_key(const QString &key)
{
    static const QRegularExpression re(SECRET_WORDS, QRegularExpression::CaseInsensitiveOption);
    return re.match(key).hasMatch();
}

bool is_account_key(const QString &key)
{
    static const QRegularExpression re(ACCOUNT_WORDS, QRegularExpression::CaseInsensitiveOption);
    return !is_secret_key(key) && re.match(key).hasMatch();
}

QString mask_setting_value(const QString &key, const QString &value)
{
    if (value.isEmpty())
        return value;
    if (is_secret_key(key))
        return MASK;
    if (is_account_key(key))
        return account_key_ends(value);
    return mask_credentials(value);
}

QString mask_credentials(const QString &text)
{
    // Authorization headers, with or without their scheme word.
    static const QRegularExpression auth_header(
        QStringLiteral(R"((authorization["']?\s*[:=]\s*["']?(?:bearer\s+|basic\s+|token\s+)?)([^\s"',;&]+))"),
        QRegularExpression::CaseInsensitiveOption);
    // key=value, key: value and "key": "value", for keys of secrets and accounts.
    static const QRegularExpression setting(
        QStringLiteral(R"(([\w.\-]*(?:%1|%2)[\w.\-]*["']?\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s"'&;,}]+))")
            .arg(SECRET_WORDS, ACCOUNT_WORDS),
        QRegularExpression::CaseInsensitiveOption);
    // Command-line options: --password value.
    static const QRegularExpression option(
        QStringLiteral(R"((--?[\w\-]*(?:%1)[\w\-]*\s+)("[^"]*"|'[^']*'|[^\s"'&;,}]+))").arg(SECRET_WORDS),
        QRegularExpression::CaseInsensitiveOption);

    const auto secret = [](const QString &, const QString &) { return MASK; };
    QString out = mask_matches(text, url_password(), secret);
    out = mask_matches(out, auth_header, secret);
    out = mask_matches(out, setting, [](const QString &lead, const QString &value) {
        // A database server's "(using password: YES)" says only whether one was given.
        static const QRegularExpression said_whether(QStringLiteral(R"(^password:\s*$)"));
        static const QRegularExpression yes_no(QStringLiteral(R"(^(?:YES|NO)\)$)"));
        if (said_whether.match(lead).hasMatch() && yes_no.match(value).hasMatch())
            return value;
        static const QRegularExpression key_part(QStringLiteral(R"(^([\w.\-]*))"));
        const QString key = key_part.match(lead).captured(1);
        return is_secret_key(key) ? MASK : account_key_ends(value);
    });
    return mask_matches(out, option, secret);
}

QString strip_url_credentials(const QString &text)
{
    QString result;
    qsizetype last = 0;
    auto it = url_password().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString lead = match.captured(1); // scheme://user:
        result += QStringView(text).mid(last, match.capturedStart(1) - last);
        result += lead.chopped(1) + QLatin1Char('@');
        last = match.capturedEnd(0);
    }
    result += QStringView(text).mid(last);
    return result;
}

OPResult::OPResult(const Args &args)
    : msg(args.msg), details(args.details), error_code(args.error_code)
{
    if (args.success)
        success = *args.success;
    if (args.error)
        error = *args.error;
    if (args.success && !args.error)
        error = !success;
    if (args.error && !args.success)
        success = !error;
    if (args.exc_info) {
        const QString text = exception_text();
        if (!text.isEmpty()) {
            if (args.exc_msg_in_details_only || !msg.isEmpty())
                details = details.isEmpty() ? text : text + QLatin1Char('\n') + details;
            else
                msg = text;
        }
    }
    if (!msg.isEmpty())
        msgs << msg;
}

OPResult OPResult::ok(const QString &msg, const QString &details)
{
    return OPResult(Args{.success = true, .msg = msg, .details = details});
}

OPResult OPResult::fail(const QString &msg, const QString &details, int error_code)
{
    return OPResult(Args{.error = true, .msg = msg, .details = details, .error_code = error_code});
}

OPResult OPResult::from_exception(const QString &msg, bool exc_msg_in_details_only)
{
    return OPResult(Args{.error = true,
                         .msg = msg,
                         .exc_info = true,
                         .exc_msg_in_details_only = exc_msg_in_details_only});
}

QString OPResult::status() const
{
    if (success && !error)
        return QStringLiteral("success");
    if (error)
        return QStringLiteral("error");
    return QStringLiteral("unknown");
}

QString OPResult::full_text() const
{
    if (details.isEmpty())
        return msg;
    if (msg.isEmpty())
        return details;
    return msg + QLatin1Char('\n') + details;
}

OPResult OPResult::from_json(const QJsonObject &json)
{
    OPResult r;
    const QString status = json.value(QStringLiteral("status")).toString();
    if (json.contains(QStringLiteral("success")))
        r.success = json.value(QStringLiteral("success")).toBool();
    else
        r.success = status == QLatin1String("success");
    if (json.contains(QStringLiteral("error")))
        r.error = json.value(QStringLiteral("error")).toBool();
    else
        r.error = status == QLatin1String("error");
    r.msg = json.value(QStringLiteral("msg")).toString();
    r.details = json.value(QStringLiteral("details")).toString();
    r.error_code = json.value(QStringLiteral("error_code")).toInt();
    for (const auto &m : json.value(QStringLiteral("msgs")).toArray())
        r.msgs << m.toString();
    if (r.msgs.isEmpty() && !r.msg.isEmpty())
        r.msgs << r.msg;
    return r;
}

OPResult OPResult::from_json(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return fail(QStringLiteral("The Cloud Worker sent a result that cannot be read."),
                    err.errorString());
    return from_json(doc.object());
}

QJsonObject OPResult::to_json() const
{
    QJsonObject o;
    o.insert(QStringLiteral("status"), status());
    o.insert(QStringLiteral("success"), success);
    o.insert(QStringLiteral("error"), error);
    o.insert(QStringLiteral("msg"), msg);
    o.insert(QStringLiteral("details"), details);
    o.insert(QStringLiteral("error_code"), error_code);
    o.insert(QStringLiteral("msgs"), QJsonArray::fromStringList(msgs));
    return o;
}

QString CoreDef::CONFIG_DIR()
{
    return QDir::home().filePath(QStringLiteral(".zelvorant"));
}

bool CoreDef::make_config_dir()
{
    const QString path = CONFIG_DIR();
    if (!QFileInfo::exists(path) && !QDir().mkpath(path))
        return false;
    constexpr auto owner_dir = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    QFile folder(path);
    if ((folder.permissions() & ~(owner_dir | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser)))
        folder.setPermissions(owner_dir);
    return true;
}

QString CoreDef::WORKING_DIR()
{
    return QDir::home().filePath(QStringLiteral("zelvorant"));
}

QString CoreDef::AUTOSAVE_PATH()
{
    return QDir(CONFIG_DIR()).filePath(QStringLiteral("autosave"));
}

QString CoreDef::TEMP_FOLDER()
{
    // One folder per process, gone when the process ends; a later start removes those of
    // processes that were killed.
    struct Folder
    {
        QString path = OSHelper::make_private_temp_folder(QStringLiteral("zelvorant"));
        ~Folder() { QDir(path).removeRecursively(); }
    };
    static const Folder folder;
    return folder.path;
}

QString CoreDef::SOCKET_FOLDER()
{
    // A socket's address holds at most 107 bytes.
    constexpr qsizetype PATH_MAX_BYTES = 107 - 1 - SOCKET_NAME_MAX;
    const QString temp = TEMP_FOLDER();
    if (QFile::encodeName(temp).size() <= PATH_MAX_BYTES)
        return temp;
    struct Folder
    {
        QString path;
        Folder()
        {
            const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
            const QFileInfo info(runtime);
#ifdef Q_OS_UNIX
            const bool usable = !runtime.isEmpty() && info.isAbsolute() && info.isDir() && !info.isSymLink()
                                && info.ownerId() == uint(::geteuid())
                                && QFile::encodeName(runtime).size() <= PATH_MAX_BYTES - 32;
#else
            const bool usable = false;
#endif
            path = OSHelper::make_private_temp_folder(QStringLiteral("zelvorant"),
                                                      usable ? runtime : QStringLiteral("/tmp"));
        }
        ~Folder() { QDir(path).removeRecursively(); }
    };
    static const Folder folder;
    return folder.path;
}

namespace {

struct ConnKindInfo
{
    ZLVConn kind;
    const char *name;
    bool relational;
    bool extension;
};

constexpr ConnKindInfo CONN_KINDS[] = {
    {ZLVConn::LOCAL_FILE, "LOCAL_FILE", false, false},
    {ZLVConn::NODE_FILE, "NODE_FILE", false, false},
    {ZLVConn::S3, "S3", false, false},
    {ZLVConn::IN_MEMORY, "IN_MEMORY", false, false},
    {ZLVConn::SQLITE, "SQLITE", true, false},
    {ZLVConn::POSTGRESQL, "POSTGRESQL", true, false},
    {ZLVConn::MYSQL, "MYSQL", true, false},
    {ZLVConn::SNOWFLAKE, "SNOWFLAKE", true, true},
    {ZLVConn::COCKROACHDB, "COCKROACHDB", true, false},
    {ZLVConn::TRINO, "TRINO", true, true},
    {ZLVConn::MSSQL, "MSSQL", true, true},
    {ZLVConn::CLOUDERA, "CLOUDERA", true, true},
    {ZLVConn::DYNAMODB, "DYNAMODB", true, true},
    {ZLVConn::ELASTICSEARCH, "ELASTICSEARCH", true, true},
    {ZLVConn::OPENSEARCH, "OPENSEARCH", true, true},
    {ZLVConn::ATHENA, "ATHENA", true, true},
    {ZLVConn::HIVE, "HIVE", true, true},
    {ZLVConn::CUSTOM_DB, "CUSTOM_DB", true, true},
    {ZLVConn::REDSHIFT, "REDSHIFT", true, true},
    {ZLVConn::ORACLE, "ORACLE", true, true},
    {ZLVConn::DB2, "DB2", true, true},
    {ZLVConn::TERADATA, "TERADATA", true, true},
    {ZLVConn::HANA, "HANA", true, true},
};

const ConnKindInfo &conn_info(ZLVConn kind)
{
    for (const auto &info : CONN_KINDS) {
        if (info.kind == kind)
            return info;
    }
    return CONN_KINDS[0];
}

struct EngInfo
{
    ZLVEng eng;
    const char *name;
    const char *text;
};

constexpr EngInfo ENGINES[] = {
    {ZLVEng::AUTO, "AUTO", "Auto"},
    {ZLVEng::PANDAS, "PANDAS", "Pandas"},
    {ZLVEng::DASK, "DASK", "DASK"},
    {ZLVEng::RAPIDS, "RAPIDS", "RAPIDS"},
    {ZLVEng::RAPIDS_DASK, "RAPIDS_DASK", "RAPIDS+DASK"},
    {ZLVEng::SPARK, "SPARK", "Spark"},
};

} // namespace

QString zlv_conn_name(ZLVConn kind)
{
    return QString::fromLatin1(conn_info(kind).name);
}

std::optional<ZLVConn> zlv_conn_from_value(const QString &value)
{
    const QString v = value.trimmed();
    for (const auto &info : CONN_KINDS) {
        if (v.compare(QLatin1String(info.name), Qt::CaseInsensitive) == 0)
            return info.kind;
    }
    return std::nullopt;
}

bool zlv_conn_is_relational(ZLVConn kind)
{
    return conn_info(kind).relational;
}

bool zlv_conn_is_extension(ZLVConn kind)
{
    return conn_info(kind).extension;
}

QList<ZLVConn> zlv_conn_all()
{
    QList<ZLVConn> all;
    for (const auto &info : CONN_KINDS)
        all << info.kind;
    return all;
}

QString zlv_eng_name(ZLVEng eng)
{
    for (const auto &info : ENGINES) {
        if (info.eng == eng)
            return QString::fromLatin1(info.name);
    }
    return QStringLiteral("AUTO");
}

QString zlv_eng_text(ZLVEng eng)
{
    for (const auto &info : ENGINES) {
        if (info.eng == eng)
            return QString::fromLatin1(info.text);
    }
    return QStringLiteral("Auto");
}

std::optional<ZLVEng> zlv_eng_from_value(const QString &value)
{
    const QString v = value.trimmed();
    for (const auto &info : ENGINES) {
        if (v.compare(QLatin1String(info.name), Qt::CaseInsensitive) == 0
            || v.compare(QLatin1String(info.text), Qt::CaseInsensitive) == 0)
            return info.eng;
    }
    return std::nullopt;
}

QList<ZLVEng> zlv_eng_all()
{
    QList<ZLVEng> all;
    for (const auto &info : ENGINES)
        all << info.eng;
    return all;
}
