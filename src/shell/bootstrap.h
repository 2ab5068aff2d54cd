#pragma once

#include "foundation/exceptionhook.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <functional>
#include <optional>

QT_BEGIN_NAMESPACE
class QApplication;
class QMainWindow;
class QThread;
class QWidget;
QT_END_NAMESPACE

class AppStarter;
class Logger;

// What start-up asks of the operating system. AppStarter::env() holds the one in use; tests
// replace single members with scripted ones and put the saved copy back afterwards.
struct AppStarterEnv
{
    // The operating system's name, e.g. "linux", "windows", "darwin". May throw.
    std::function<QString()> os_name;
    // Runs a program directly (no shell) and returns its standard output. No value when the
    // program could not be started (it is not installed); throws ZLVError when it crashes or
    // does not finish within its time limit.
    std::function<std::optional<QByteArray>(const QString &program, const QStringList &arguments)>
        run_command;
    // A value of the current user's registry; an invalid QVariant when the key or value is
    // missing. Throws ZLVError where the system has no registry.
    std::function<QVariant(const QString &key_path, const QString &value_name)> read_user_registry;
    // Sets the process's explicit application user-model id (Windows). May throw.
    std::function<void(const QString &app_id)> set_app_user_model_id;
    // Writes one line to standard output, or standard error, where start-up reports what it
    // cannot show.
    std::function<void(const QString &line, bool to_stderr)> write_line;
    // The folder that holds "supporting_files.zip".
    std::function<QString()> library_dir;

    // The real system: QProcess with a time limit, the Windows registry, the standard streams
    // and the executable's folder.
    static AppStarterEnv system();
};

// The start object of the client. The launcher builds one over its application object and
// calls start(); the main window keeps it and uses its theme operations at every switch
// between dark and light mode. GUI thread only, except detect_dark_mode.
class AppStarter
{
public:
    // Time limit of the commands that tell the dark mode.
    static constexpr int COMMAND_TIMEOUT_MSEC = 3000;
    static inline const QString SUPPORTING_FILES_ZIP = QStringLiteral("supporting_files.zip");
    // Tool tips of the dark theme: white text on dark grey with a thin grey border.
    static inline const QString DARK_TOOL_TIP_STYLE_SHEET = QStringLiteral(
        "QToolTip { color: #ffffff; background-color: rgb(53, 53, 53); border: 1px solid Gray; }");

    // Creates the main window: the start object, the dark-mode flag and the documents the
    // client was asked to open. The window has no parent; the start object deletes it.
    using MainWindowFactory = std::function<QMainWindow *(
        AppStarter &app, bool is_dark_mode, const QStringList &qt_open_file_requests)>;

    // The application object is the launcher's and must outlive the start object. Makes sure
    // the exception hook is installed.
    explicit AppStarter(QApplication *zelvorant_app);
    ~AppStarter();
    AppStarter(const AppStarter &) = delete;
    AppStarter &operator=(const AppStarter &) = delete;

    // Prepares the application (style, names, OS, proxy, theme), creates and shows the main
    // window and runs the event loop; returns the loop's exit code. A failure of the window or
    // of any other unguarded step propagates.
    int start();

    // Whether the system is in dark mode, asked anew at every call. Never fails; any thread.
    bool detect_dark_mode() const;

    // Put a theme on the whole application. Each palette is built once and kept.
    void set_light_theme();
    void set_dark_theme();

    // The two palettes as their tables give them.
    static QPalette build_light_palette();
    static QPalette build_dark_palette();

    // Whether this is the packaged build (set when building the installer).
    static bool is_frozen();

    // Makes the working folder ~/zelvorant and fills its "samples" folder from the supporting
    // files while that folder is missing. Failing to create the folder or to open the archive
    // propagates; single members that fail are reported on standard error.
    static void verify_create_folders();
    // Unpacks "supporting_files.zip" from the library folder into app_path. A member whose path
    // would lead outside app_path is refused.
    static void unpack_supporting_files(const QString &app_path);

    // The system hooks in use (see AppStarterEnv).
    static AppStarterEnv &env();
    // Installs the factory start() builds the main window with (tests put a plain window in its
    // place); an empty one restores MainWin. Returns the one it replaces.
    static MainWindowFactory set_main_window_factory(MainWindowFactory factory);

    // The launcher's application object.
    QApplication *const app;
    // Exactly one is true after start() has detected the system; an unknown system counts as
    // Windows.
    bool is_windows = false;
    bool is_mac = false;
    bool is_linux = false;
    std::optional<QPalette> light_palette;
    std::optional<QPalette> dark_palette;
    // The one main window, from start() on.
    QPointer<QMainWindow> main_window;

private:
    friend class TstBootstrap;

    void _detect_os();
    static void _setup_proxy();
    // The saved debug switch takes effect before anything else runs.
    static void _setup_debug_mode();
    static bool _is_dark_mode_mac();
    static bool _is_dark_mode_windows();
    static bool _is_dark_mode_linux();
    // Detects the mode and applies the dark theme, or keeps the current palette as the light
    // one. Returns the detected flag whatever happens while applying.
    bool _set_theme();
    QStringList _open_file_requests() const;
};

// Where every failure ends that nothing else caught (see exceptionhook.h, which it fills):
// logged on the thread where it happened, then shown in an error box on the GUI thread.
// Credentials in the texts are masked first. One box at a time: errors that come while a box is
// open are counted and summed up in one box after it; the same error again within
// REPEAT_BOX_INTERVAL_SEC of its last box is only logged and counted.
class UncaughtExcHook : public QObject
{
    Q_OBJECT

public:
    static constexpr int REPEAT_BOX_INTERVAL_SEC = 60;

    explicit UncaughtExcHook(QObject *parent = nullptr);
    ~UncaughtExcHook() override;

    // Logs the failure and hands it to the GUI thread's box. `context` says where it was
    // caught; `thread` is the worker thread it ended, if any. Never throws; any thread.
    void exception_hook(const QString &context, std::exception_ptr exc, QThread *thread = nullptr) noexcept;

    // "Type: text" of a failure.
    static QString exception_summary(std::exception_ptr exc);
    // The full report: where it was caught, the summary and, for a worker thread, the line
    // "Exception occurred in thread: ...".
    static QString exception_report(const QString &context, std::exception_ptr exc, QThread *thread);

    // The widget error boxes are parented to; none before the main window exists.
    QPointer<QWidget> parent_window;
    Logger &logger;

public slots:
    // GUI thread: shows one error box (see the class comment for the limits).
    void show_exception_box(const QString &err_msg, const QString &details);

signals:
    void _exception_caught(const QString &err_msg, const QString &details);

private:
    void _show_box(const QString &err_msg, const QString &details);
    bool _is_recent_repeat(const QString &err_msg) const;

    UncaughtExceptionHandler _previous_handler;
    std::terminate_handler _previous_terminate = nullptr;
    bool _box_open = false;
    // Errors that came while a box was open: how many, and the last of them.
    int _missed_count = 0;
    QString _missed_msg;
    QString _missed_details;
    // The error shown last, when, and how often it came again since without a box.
    QString _last_msg;
    QElapsedTimer _last_shown;
    int _repeat_count = 0;
};

// The process's hook, installed on first use (the start object's constructor makes sure it is,
// on the GUI thread).
UncaughtExcHook &qt_exception_hook();

