/*
 * Overrides two QApplication steps: notify() catches whatever a handler throws and reports the
 * event as unhandled, while event() consumes file-open requests and queues their paths, dropping a
 * request that has no path.
 */
#include "zlvapplication.h"

#include "foundation/exceptionhook.h"

#include <QFileOpenEvent>

ZLVApplication::ZLVApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool ZLVApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handle_uncaught_exception(QStringLiteral("event handling"));
        return false;
    }
}

bool ZLVApplication::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        const QString path = static_cast<QFileOpenEvent *>(event)->file();
        if (!path.isEmpty())
            open_file_event_list.append(path);
        return true;
    }
    return QApplication::event(event);
}
