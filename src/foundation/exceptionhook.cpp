#include "exceptionhook.h"

#include "foundation/alertbox.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QApplication>
#include <QMutex>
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
    recover_from_escaped_error(exc);
}
