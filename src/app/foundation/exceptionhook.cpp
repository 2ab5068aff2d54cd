#include "exceptionhook.h"

#include "app/foundation/alertbox.h"

#include "zelvorantcore/core_conf.h"
#include "zelvorantcore/core_def.h"

#include <QApplication>
#include <QMutex>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

namespace {

QMutex &handler_mutex()
{
    static QMutex mutex;
    return mutex;
}

UncaughtExceptionHandler &handler_slot() // guarded by handler_mutex()
{
    static UncaughtExceptionHandler handler;
    return handler;
}

void show_error_box(const QString &context, const QString &text)
{
    MsgBox alertbox(QApplication::activeWindow());
    alertbox.error(text, {.details = context});
}

} // namespace

UncaughtExceptionHandler set_uncaught_exception_handler(UncaughtExceptionHandler handler)
{
    QMutexLocker lock(&handler_mutex());
    UncaughtExceptionHandler previous = std::move(handler_slot());
    handler_slot() = std::move(handler);
    return previous;
}

void default_uncaught_exception_handler(const QString &context, std::exception_ptr exc) noexcept
{
    try {
        QString text = mask_credentials(exception_text(exc));
        if (text.isEmpty())
            text = QStringLiteral("Unknown error");
        log_manager_glbl().get_logger().error(
            QStringLiteral("Uncaught exception in %1: %2").arg(mask_credentials(context), text));
        auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
        if (!app)
            return;
        if (QThread::currentThread() == app->thread())
            show_error_box(context, text);
        else
            QMetaObject::invokeMethod(
                app, [context, text] { show_error_box(context, text); }, Qt::QueuedConnection);
    } catch (...) {
        std::fprintf(stderr, "zelvorant: could not report an uncaught exception\n");
    }
}

void handle_uncaught_exception(const QString &context, std::exception_ptr exc) noexcept
{
    UncaughtExceptionHandler handler;
    {
        QMutexLocker lock(&handler_mutex());
        handler = handler_slot();
    }
    try {
        if (handler)
            handler(context, exc);
        else
            default_uncaught_exception_handler(context, exc);
    } catch (...) {
        default_uncaught_exception_handler(context, exc);
    }
}

// Replaces capture 2 of every match with "***", keeping quotes around a quoted value.
static QString mask_values(const QString &text, const QRegularExpression &pattern)
{
    QString result;
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString value = match.captured(2);
        if (value.isEmpty() || value.startsWith(QLatin1Char('*')))
            continue;
        const QChar quote = value.front();
        const bool quoted = value.size() > 1 && (quote == QLatin1Char('"') || quote == QLatin1Char('\''));
        result += QStringView(text).mid(last, match.capturedStart(2) - last);
        result += quoted ? quote + QStringLiteral("***") + quote : QStringLiteral("***");
        last = match.capturedEnd(2);
    }
    result += QStringView(text).mid(last);
    return result;
}

QString mask_credentials(const QString &text)
{
    // The secret of scheme://user:secret@host.
    static const QRegularExpression url_secret(
        QStringLiteral(R"(([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:/@]*:)([^\s@/]+)@)"));
    // Authorization headers, with or without their scheme word.
    static const QRegularExpression auth_header(
        QStringLiteral(R"((authorization["']?\s*[:=]\s*["']?(?:bearer\s+|basic\s+|token\s+)?)([^\s"',;&]+))"),
        QRegularExpression::CaseInsensitiveOption);
    // key=value, key: value and "key": "value", for keys that name a secret.
    static const QRegularExpression secret_setting(
        QStringLiteral(R"(([\w.\-]*(?:password|passwd|pwd|secret|token|api[_\-]?key|access[_\-]?key|)"
                       R"(private[_\-]?key|signature|credential)[\w.\-]*["']?\s*[:=]\s*))"
                       R"(("[^"]*"|'[^']*'|[^\s"'&;,}]+))"),
        QRegularExpression::CaseInsensitiveOption);
    // Command-line options: --password value.
    static const QRegularExpression secret_option(
        QStringLiteral(R"((--?[\w\-]*(?:password|passwd|pwd|secret|token)[\w\-]*\s+))"
                       R"(("[^"]*"|'[^']*'|[^\s"'&;,}]+))"),
        QRegularExpression::CaseInsensitiveOption);

    QString out = text;
    for (const QRegularExpression *pattern : {&url_secret, &auth_header, &secret_setting, &secret_option})
        out = mask_values(out, *pattern);
    return out;
}
