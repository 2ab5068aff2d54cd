/*
 * Carries the outcome of an operation as two flags, texts and a code, converts it to and from
 * JSON, and separately derives the program's folders from the home and temp directories. The
 * factories ok, fail and from_exception go through the Args constructor, which settles the flags
 * and starts msgs. Reading JSON fills a default result field by field instead, so it repeats the
 * rule that a non-empty msg also appears in msgs.
 */
#include "core_def.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

QString exception_text(std::exception_ptr exc)
{
    // Rethrowing a null exception_ptr is undefined behaviour; the empty text returned here makes
    // the constructor leave msg and details alone.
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

OPResult::OPResult(const Args &args)
    : msg(args.msg), details(args.details), error_code(args.error_code)
{
    if (args.success)
        success = *args.success;
    if (args.error)
        error = *args.error;
    // A flag given alone sets the other to its opposite; given together, both are kept, even when
    // equal.
    if (args.success && !args.error)
        error = !success;
    if (args.error && !args.success)
        success = !error;
    if (args.exc_info) {
        const QString text = exception_text();
        if (!text.isEmpty()) {
            // With msg "Load failed", details "a.csv" and exception "no file", details becomes "no
            // file", a line break, then "a.csv". Without a msg the exception text takes its place,
            // unless it is limited to details.
            if (args.exc_msg_in_details_only || !msg.isEmpty())
                details = details.isEmpty() ? text : text + QLatin1Char('\n') + details;
            else
                msg = text;
        }
    }
    // Must follow the exception step, so that a msg taken from the exception is listed too.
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
    // Error wins when both flags are set; "unknown" is left for neither.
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
    // An explicit flag outranks status; with only status "unknown", both flags end up false.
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
    // Valid JSON whose top level is an array also ends here, as a failed result.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return fail(QStringLiteral("The Cloud Worker sent a result that cannot be read."),
                    err.errorString());
    return from_json(doc.object());
}

QJsonObject OPResult::to_json() const
{
    QJsonObject o;
    // Derived from the flags, which win when this object is read back.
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

QString CoreDef::WORKING_DIR()
{
    return QDir::home().filePath(QStringLiteral("zelvorant"));
}

QString CoreDef::AUTOSAVE_PATH()
{
    // Moves along with CONFIG_DIR.
    return QDir(CONFIG_DIR()).filePath(QStringLiteral("autosave"));
}

QString CoreDef::TEMP_FOLDER()
{
    return QDir(QDir::tempPath()).filePath(QStringLiteral("zelvorant"));
}
