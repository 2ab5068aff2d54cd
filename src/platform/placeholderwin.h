#pragma once

#include <QStringList>

QT_BEGIN_NAMESPACE
class QMainWindow;
QT_END_NAMESPACE

// The window start-up shows while the client has no main window of its own: the application's
// name in large type, at the main window's default size. No parent; the caller owns it.
QMainWindow *create_placeholder_main_window(bool is_dark_mode, const QStringList &qt_open_file_requests);
