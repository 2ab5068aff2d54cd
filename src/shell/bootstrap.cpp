/*
 * Starts the application and reports errors that reach no handler. start sets the style, finds the
 * system, applies debug mode and proxy, picks the palette, opens the main window and runs the
 * event loop; failures in detection, debug mode and proxy are written out and startup goes on.
 * System access goes through the functions in AppStarter::env(), which can be exchanged. The
 * exception hook masks and logs an error, then passes it by signal to the thread that shows the
 * boxes. Creating folders and unpacking supporting files are separate steps that start does not
 * call.
 */
#include "bootstrap.h"

#include "foundation/alertbox.h"
#include "foundation/appsession.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "shell/mainframe.h"


#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/zip_util.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStringDecoder>
#include <QStyleFactory>
#include <QSysInfo>
#include <QThread>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#endif

// ---------------------------------------------------------------------------------------------
// The system hooks

static QString system_os_name()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("darwin");
#else
    return QSysInfo::kernelType();
#endif
}

// nullopt means the program could not be started, for example because it is not installed; a hang
// or a crash throws. An exit code other than zero is not treated as an error: the caller gets
// whatever was printed, possibly nothing. Starting and finishing each have their own time limit.
static std::optional<QByteArray> system_run_command(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(AppStarter::COMMAND_TIMEOUT_MSEC)) {
        if (process.error() == QProcess::FailedToStart)
            return std::nullopt;
        throw ZLVError(process.errorString());
    }
    if (!process.waitForFinished(AppStarter::COMMAND_TIMEOUT_MSEC)) {
        process.kill();
        process.waitForFinished(1000);
        throw ZLVError(QStringLiteral("%1 did not answer within %2 seconds")
                           .arg(program, QString::number(AppStarter::COMMAND_TIMEOUT_MSEC / 1000)));
    }
    if (process.exitStatus() == QProcess::CrashExit)
        throw ZLVError(QStringLiteral("%1 crashed").arg(program));
    return process.readAllStandardOutput();
}

// An invalid QVariant stands for a missing value, so the caller can tell it from a stored 0.
static QVariant system_read_user_registry(const QString &key_path, const QString &value_name)
{
#ifdef Q_OS_WIN
    QSettings registry(QStringLiteral("HKEY_CURRENT_USER\\") + key_path, QSettings::NativeFormat);
    return registry.contains(value_name) ? registry.value(value_name) : QVariant();
#else
    Q_UNUSED(key_path)
    Q_UNUSED(value_name)
    throw ZLVError(QStringLiteral("This system has no registry"));
#endif
}

static void system_set_app_user_model_id(const QString &app_id)
{
#ifdef Q_OS_WIN
    if (FAILED(SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(app_id.utf16()))))
        throw ZLVError(QStringLiteral("SetCurrentProcessExplicitAppUserModelID failed"));
#else
    Q_UNUSED(app_id)
#endif
}

// One line on a standard stream; never throws.
static void write_std_line(FILE *stream, const QString &line) noexcept
{
    // Converting the line can allocate and throw; since the function is noexcept, letting that out
    // would end the process, and the error reporting further down depends on this function.
    try {
        std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stream);
        std::fflush(stream);
    } catch (...) {
    }
}

static void system_write_line(const QString &line, bool to_stderr)
{
    write_std_line(to_stderr ? stderr : stdout, line);
}

static QString system_library_dir()
{
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
}

AppStarterEnv AppStarterEnv::system()
{
    return {
        .os_name = system_os_name,
        .run_command = system_run_command,
        .read_user_registry = system_read_user_registry,
        .set_app_user_model_id = system_set_app_user_model_id,
        .write_line = system_write_line,
        .library_dir = system_library_dir,
    };
}

// Returns a reference to the one table that AppStarter uses, so replacing a member there changes
// what later calls do.
AppStarterEnv &AppStarter::env()
{
    static AppStarterEnv env = AppStarterEnv::system();
    return env;
}

static AppStarter::MainWindowFactory &main_window_factory()
{
    static AppStarter::MainWindowFactory factory;
    return factory;
}

// Hands back the former factory so the caller can restore it afterwards. An empty factory makes
// start build a MainWin.
AppStarter::MainWindowFactory AppStarter::set_main_window_factory(MainWindowFactory factory)
{
    MainWindowFactory previous = std::move(main_window_factory());
    main_window_factory() = std::move(factory);
    return previous;
}

// ---------------------------------------------------------------------------------------------
// AppStarter

AppStarter::AppStarter(QApplication *zelvorant_app) : app(zelvorant_app)
{
    qt_exception_hook();
}

AppStarter::~AppStarter()
{
    delete main_window.data();
}

// The order matters: _set_theme picks its detection by the flags that _detect_os sets, and the
// hook gets its parent window only once the window exists.
int AppStarter::start()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setApplicationName(QStringLiteral("Zelvorant AI"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zelvorant AI"));
    _detect_os();
    _setup_debug_mode();
    _setup_proxy();
    // Drops palettes kept from an earlier start, so _set_theme records the light palette of the
    // style set above.
    light_palette.reset();
    dark_palette.reset();
    const bool is_dark_mode = _set_theme();
    const QStringList qt_open_file_requests = _open_file_requests();
    // Before the window: it offers what a run that crashed left behind.
    app_session_glbl().begin();

    const MainWindowFactory &factory = main_window_factory();
    main_window = factory ? factory(*this, is_dark_mode, qt_open_file_requests)
                          : new MainWin(this, is_dark_mode, qt_open_file_requests);
    qt_exception_hook().parent_window = main_window.data();

    if (is_mac)
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/rc/img/zelvorant_app.png")));
    else if (is_linux)
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/rc/img/zelvorant.png")));
    else
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/rc/img/zelvorant_app_win.png")));

    if (main_window)
        main_window->show();
    if constexpr (AppDef::TRACE_MEMORY)
        env().write_line(QStringLiteral("Starting memory trace"), false);
    // A failing run must reach the system as a failure, so the loop's code is passed on.
    const int exit_code = QApplication::exec();
    // The loop ended as asked: a clean exit, nothing to offer at the next start.
    app_session_glbl().end();
    return exit_code;
}

QStringList AppStarter::_open_file_requests() const
{
    const QVariant requests = app ? app->property("open_file_event_list") : QVariant();
    return requests.isValid() ? requests.toStringList() : QStringList();
}

// Leaves exactly one of the three flags set. A name that matches none of the prefixes, such as
// "freebsd", counts as Windows, and so does a failure to get the name.
void AppStarter::_detect_os()
{
    is_windows = is_mac = is_linux = false;
    try {
        const QString os_name = env().os_name().toLower();
        if (os_name.startsWith(QLatin1String("windows"))) {
            is_windows = true;
            try {
                env().set_app_user_model_id(QStringLiteral("zelvorant"));
            } catch (...) {
                // Only the taskbar grouping suffers.
            }
        } else if (os_name.startsWith(QLatin1String("darwin"))) {
            is_mac = true;
        } else if (os_name.startsWith(QLatin1String("linux"))) {
            is_linux = true;
        } else {
            is_windows = true;
        }
    } catch (...) {
        env().write_line(QStringLiteral("Could not detect OS. ") + exception_text(), false);
        is_windows = true;
        is_mac = is_linux = false;
    }
}

// A proxy failure does not stop the start. Each fallback has its own try: if logging fails, a line
// goes to stderr, and if that fails too, the error is dropped.
void AppStarter::_setup_proxy()
{
    try {
        core_conf_glbl().apply_proxy_settings();
    } catch (...) {
        try {
            log_manager_glbl().get_logger().error(QStringLiteral("Proxy could not be configured"), true);
        } catch (...) {
            try {
                env().write_line(QStringLiteral("Cannot log error about proxy settings.."), true);
            } catch (...) {
            }
        }
    }
}

void AppStarter::_setup_debug_mode()
{
    try {
        core_conf_glbl().apply_debug_mode();
    } catch (...) {
        env().write_line(QStringLiteral("Debug mode could not be set: ") + exception_text(), true);
    }
}

bool AppStarter::is_frozen()
{
#ifdef ZLV_PACKAGED_BUILD
    return true;
#else
    return false;
#endif
}

// ---------------------------------------------------------------------------------------------
// Dark mode

bool AppStarter::detect_dark_mode() const
{
    try {
        if (is_windows)
            return _is_dark_mode_windows();
        if (is_mac)
            return _is_dark_mode_mac();
        if (is_linux)
            return _is_dark_mode_linux();
        return false;
    } catch (...) {
        env().write_line(QStringLiteral("Could not detect dark mode. ") + exception_text(), false);
        return false;
    }
}

bool AppStarter::_is_dark_mode_mac()
{
    // macOS stores AppleInterfaceStyle only in dark mode. In light mode the command prints no
    // value on standard output, so the text is empty and the answer is false without an error
    // line.
    try {
        // Run directly: the command is fixed and needs no shell.
        const std::optional<QByteArray> out = env().run_command(
            QStringLiteral("defaults"),
            {QStringLiteral("read"), QStringLiteral("-g"), QStringLiteral("AppleInterfaceStyle")});
        if (!out)
            throw ZLVError(QStringLiteral("The program defaults could not be started"));
        return out->startsWith("Dark");
    } catch (...) {
        env().write_line(QStringLiteral("Could not detect dark mode for MacOS. ") + exception_text(), false);
        return false;
    }
}

// The value is 0 for dark and 1 for light. A missing or non-numeric value throws inside the try,
// so it is written out and taken as light rather than read as 0, which would mean dark.
bool AppStarter::_is_dark_mode_windows()
{
    try {
        const QVariant value = env().read_user_registry(
            QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
            QStringLiteral("AppsUseLightTheme"));
        if (!value.isValid())
            throw ZLVError(QStringLiteral("The value AppsUseLightTheme is missing"));
        bool ok = false;
        const qlonglong uses_light = value.toLongLong(&ok);
        if (!ok)
            throw ZLVError(QStringLiteral("The value AppsUseLightTheme is not a whole number"));
        return uses_light == 0;
    } catch (...) {
        env().write_line(QStringLiteral("Could not detect dark mode for Windows. ") + exception_text(), false);
        return false;
    }
}

bool AppStarter::_is_dark_mode_linux()
{
    try {
        const std::optional<QByteArray> out = env().run_command(
            QStringLiteral("gsettings"),
            {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme")});
        // Without gsettings the desktop is not GNOME's: its theme is unknown, so light.
        if (!out)
            return false;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // Decoding happens in this conversion, so hasError can be asked only afterwards.
        QString theme = decoder(*out);
        if (decoder.hasError())
            throw ZLVError(QStringLiteral("The output of gsettings is not UTF-8 text"));
        // gsettings prints a text setting between single quotes.
        theme = theme.toLower().trimmed();
        // For 'Adwaita-dark' the trimmed text has 14 characters; mid(1, 12) gives adwaita-dark,
        // which contains dark. Trimming first matters, since the line break would otherwise be cut
        // in place of the closing quote. Texts under two characters become empty, so the length
        // never goes negative.
        theme = theme.size() >= 2 ? theme.mid(1, theme.size() - 2) : QString();
        return theme.contains(QLatin1String("dark"));
    } catch (...) {
        env().write_line(QStringLiteral("Could not detect dark mode for Linux. ") + exception_text(), false);
        return false;
    }
}

// In light mode nothing is set; the current palette is recorded so that set_light_theme can come
// back to it. In dark mode light_palette stays empty and is built on demand. The result is the
// detected mode, even if setting the theme failed.
bool AppStarter::_set_theme()
{
    const bool is_dark_mode = detect_dark_mode();
    try {
        if (is_dark_mode)
            set_dark_theme();
        else
            light_palette = QApplication::palette();
    } catch (...) {
        try {
            env().write_line(QStringLiteral("Could not set theme. ") + exception_text(), false);
        } catch (...) {
        }
    }
    return is_dark_mode;
}

// ---------------------------------------------------------------------------------------------
// Palettes

namespace {

// per_group tells which fields count: all when it is false, the other three colours when it is
// true.
struct PaletteRow
{
    QPalette::ColorRole role;
    // One colour for all groups, or one each for Active, Disabled and Inactive.
    QRgb all = 0;
    QRgb active = 0;
    QRgb disabled = 0;
    QRgb inactive = 0;
    bool per_group = false;
};

constexpr PaletteRow all_groups(QPalette::ColorRole role, int r, int g, int b)
{
    return {.role = role, .all = qRgb(r, g, b)};
}

constexpr PaletteRow per_group(QPalette::ColorRole role, QRgb active, QRgb disabled, QRgb inactive)
{
    return {.role = role, .active = active, .disabled = disabled, .inactive = inactive, .per_group = true};
}

QPalette palette_from(std::initializer_list<PaletteRow> rows)
{
    QPalette palette;
    for (const PaletteRow &row : rows) {
        if (!row.per_group) {
            palette.setColor(row.role, QColor(row.all));
            continue;
        }
        palette.setColor(QPalette::Active, row.role, QColor(row.active));
        palette.setColor(QPalette::Disabled, row.role, QColor(row.disabled));
        palette.setColor(QPalette::Inactive, row.role, QColor(row.inactive));
    }
    return palette;
}

} // namespace

// Used by set_light_theme when no light palette was recorded, as after a start in dark mode. Only
// Base, Highlight and Link differ by group; a disabled Base takes the 236 grey of Window, so a
// disabled input field blends with its background.
QPalette AppStarter::build_light_palette()
{
    using P = QPalette;
    return palette_from({
        all_groups(P::WindowText, 0, 0, 0),
        all_groups(P::Button, 236, 236, 236),
        all_groups(P::Light, 255, 255, 255),
        all_groups(P::Midlight, 245, 245, 245),
        all_groups(P::Dark, 191, 191, 191),
        all_groups(P::Mid, 169, 169, 169),
        all_groups(P::Text, 0, 0, 0),
        all_groups(P::BrightText, 255, 255, 255),
        all_groups(P::ButtonText, 0, 0, 0),
        per_group(P::Base, qRgb(255, 255, 255), qRgb(236, 236, 236), qRgb(255, 255, 255)),
        all_groups(P::Window, 236, 236, 236),
        all_groups(P::Shadow, 0, 0, 0),
        per_group(P::Highlight, qRgb(165, 205, 255), qRgb(212, 212, 212), qRgb(212, 212, 212)),
        all_groups(P::HighlightedText, 0, 0, 0),
        per_group(P::Link, qRgb(9, 79, 209), qRgb(0, 0, 255), qRgb(0, 0, 255)),
        all_groups(P::LinkVisited, 255, 0, 255),
        all_groups(P::AlternateBase, 245, 245, 245),
        all_groups(P::ToolTipBase, 255, 255, 255),
        all_groups(P::ToolTipText, 0, 0, 0),
        all_groups(P::PlaceholderText, 0, 0, 0),
        all_groups(P::NoRole, 0, 0, 0),
    });
}

QPalette AppStarter::build_dark_palette()
{
    using P = QPalette;
    return palette_from({
        all_groups(P::WindowText, 255, 255, 255),
        all_groups(P::Button, 50, 50, 50),
        all_groups(P::Light, 55, 55, 55),
        all_groups(P::Midlight, 52, 52, 52),
        all_groups(P::Dark, 191, 191, 191),
        all_groups(P::Mid, 36, 36, 36),
        all_groups(P::Text, 255, 255, 255),
        all_groups(P::BrightText, 55, 55, 55),
        per_group(P::ButtonText, qRgb(255, 255, 255), qRgb(255, 255, 255), qRgb(0, 0, 0)),
        per_group(P::Base, qRgb(23, 23, 23), qRgb(50, 50, 50), qRgb(23, 23, 23)),
        all_groups(P::Window, 50, 50, 50),
        all_groups(P::Shadow, 0, 0, 0),
        per_group(P::Highlight, qRgb(49, 79, 120), qRgb(54, 54, 54), qRgb(54, 54, 54)),
        all_groups(P::HighlightedText, 255, 255, 255),
        per_group(P::Link, qRgb(53, 134, 255), qRgb(48, 140, 198), qRgb(48, 140, 198)),
        all_groups(P::LinkVisited, 255, 0, 255),
        all_groups(P::AlternateBase, 152, 152, 152),
        all_groups(P::ToolTipBase, 255, 255, 255),
        all_groups(P::ToolTipText, 0, 0, 0),
        all_groups(P::NoRole, 0, 0, 0),
        all_groups(P::PlaceholderText, 95, 95, 95),
    });
}

// The palette is built or recorded once and then reused, so switching back and forth gives the
// same colours. The empty style sheet removes the tool tip style that set_dark_theme leaves
// behind.
void AppStarter::set_light_theme()
{
    if (!light_palette)
        light_palette = build_light_palette();
    QApplication::setPalette(*light_palette);
    app->setStyleSheet(QString());
}

void AppStarter::set_dark_theme()
{
    if (!dark_palette)
        dark_palette = build_dark_palette();
    app->setStyleSheet(DARK_TOOL_TIP_STYLE_SHEET);
    QApplication::setPalette(*dark_palette);
}

// ---------------------------------------------------------------------------------------------
// Supporting files

void AppStarter::verify_create_folders()
{
    if (QDir::homePath().isEmpty())
        throw ZLVError(QStringLiteral("The home folder is not known"));
    const QString app_path = CoreDef::WORKING_DIR();
    if (!QFileInfo::exists(app_path) && !QDir().mkpath(app_path))
        throw ZLVError(QStringLiteral("Could not create the folder %1").arg(app_path));
    if (!QFileInfo::exists(QDir(app_path).filePath(QStringLiteral("samples"))))
        unpack_supporting_files(QDir(app_path).absolutePath());
}

// Where a member lands in root; throws when its name would lead outside root.
static QString member_target_path(const QString &root, const QString &short_name)
{
    // cleanPath resolves .. before the test. With root /data/app, the name ../app2/f becomes
    // /data/app2/f, which begins with /data/app but not with /data/app/, so it throws. The root
    // must itself be absolute and clean, or the prefix would not match.
    const QString target = QDir::cleanPath(QDir(root).filePath(short_name));
    if (QDir::isAbsolutePath(short_name) || !target.startsWith(root + QLatin1Char('/')))
        throw ZLVError(QStringLiteral("Its path leads outside the folder %1.").arg(root));
    return target;
}

// A missing archive is only reported, one that cannot be opened throws, and a failure on a single
// member is reported while the loop goes on with the next, so a partly unpacked folder is
// possible.
void AppStarter::unpack_supporting_files(const QString &app_path)
{
    static const QString prefix = QStringLiteral("supporting_files/");
    const QString archive_path = QDir(env().library_dir()).filePath(SUPPORTING_FILES_ZIP);
    if (!QFileInfo::exists(archive_path)) {
        env().write_line(QStringLiteral("Could not locate supporting_files.zip in library dir"), true);
        return;
    }
    ZipReader zip;
    if (!zip.open(archive_path))
        throw ZLVError(QStringLiteral("Could not open %1 as a zip archive").arg(archive_path));

    const QString root = QDir::cleanPath(QDir(app_path).absolutePath());
    for (const QString &name : zip.names()) {
        try {
            if (name.contains(QLatin1String("__MACOSX")) || name.contains(QLatin1String(".DS_store")))
                continue;
            if (name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).isEmpty())
                continue; // a folder entry: folders come with their files
            QString short_name = name;
            // Takes out the first occurrence of the prefix: supporting_files/samples/a.txt becomes
            // samples/a.txt. A name without it is kept as it is.
            const qsizetype at = short_name.indexOf(prefix);
            if (at >= 0)
                short_name.remove(at, prefix.size());
            const QString target = member_target_path(root, short_name);
            const QString folder = QFileInfo(target).path();
            if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
                throw ZLVError(QStringLiteral("Could not create the folder %1").arg(folder));
            zip.extract(name, target);
        } catch (...) {
            env().write_line(QStringLiteral("Could not extract %1 from supporting_files.zip. %2")
                                 .arg(name, exception_text()),
                             true);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// UncaughtExcHook

// Where the hook reports what it cannot log or show.
static void write_stderr(const QString &line) noexcept
{
    write_std_line(stderr, line);
}

// The type can be asked only while the exception is being handled, so it is thrown again and
// caught here. If demangling fails, the raw name is used: St13runtime_error instead of
// std::runtime_error.
static QString exception_type_name(std::exception_ptr exc)
{
    if (!exc)
        return QStringLiteral("Error");
    try {
        std::rethrow_exception(exc);
    } catch (...) {
        const std::type_info *type = abi::__cxa_current_exception_type();
        if (!type)
            return QStringLiteral("Error");
        int status = 0;
        // __cxa_demangle allocates its result with malloc, so it must be released with free, not
        // delete.
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
        return QString::fromLatin1(status == 0 && demangled ? demangled.get() : type->name());
    }
}

static QString thread_text(QThread *thread)
{
    const QString class_name = QString::fromLatin1(thread->metaObject()->className());
    const QString name = thread->objectName();
    return name.isEmpty() ? class_name : QStringLiteral("%1 \"%2\"").arg(class_name, name);
}

// Last resort for a failure that left the process without a handler: log it, then end.
[[noreturn]] static void terminate_handler()
{
    // stderr comes first, so the message is out even when the logger fails. Anything thrown here
    // is swallowed, because the process has to reach the abort below.
    try {
        const QString text = mask_credentials(exception_text());
        write_stderr(QStringLiteral("Error occurred. The client has to stop: ") + text);
        log_manager_glbl().get_logger().error(QStringLiteral("Error occurred. The client has to stop: ") + text);
    } catch (...) {
    }
    std::abort();
}

UncaughtExcHook::UncaughtExcHook(QObject *parent)
    : QObject(parent), logger(log_manager_glbl().get_logger())
{
    // The handler captures this, so the hook must stay alive while it is installed; the destructor
    // puts the previous one back. A null thread stands for the GUI thread, and the report then has
    // no thread line.
    _previous_handler = set_uncaught_exception_handler([this](const QString &context, std::exception_ptr exc) {
        QThread *thread = QThread::currentThread();
        const QCoreApplication *app = QCoreApplication::instance();
        const bool on_gui_thread = app && thread == app->thread();
        exception_hook(context, exc, on_gui_thread ? nullptr : thread);
    });
    _previous_terminate = std::set_terminate(terminate_handler);
    // Connected with the default type: an error emitted on a worker thread is queued to the thread
    // the hook belongs to, so the box opens there and not on the worker.
    connect(this, &UncaughtExcHook::_exception_caught, this, &UncaughtExcHook::show_exception_box);
    parent_window = nullptr;
}

UncaughtExcHook::~UncaughtExcHook()
{
    // Only a hook made for a test ever goes; the process's hook lives to the end.
    set_uncaught_exception_handler(std::move(_previous_handler));
    std::set_terminate(_previous_terminate);
}

QString UncaughtExcHook::exception_summary(std::exception_ptr exc)
{
    return exception_type_name(exc) + QStringLiteral(": ") + exception_text(exc);
}

// For a std::runtime_error with the text boom in the context login finished, the report reads
// "Uncaught in login finished:", then "std::runtime_error: boom", then the thread if one is given.
QString UncaughtExcHook::exception_report(const QString &context, std::exception_ptr exc, QThread *thread)
{
    QString report;
    if (!context.isEmpty())
        report += QStringLiteral("Uncaught in %1:\n").arg(context);
    report += exception_summary(exc) + QLatin1Char('\n');
    if (thread)
        report += QStringLiteral("\nException occurred in thread: ") + thread_text(thread);
    return report;
}

// Credentials are masked before the text is logged or sent to the box. As the method is noexcept,
// the catch is needed: an exception leaving it would end the process.
void UncaughtExcHook::exception_hook(const QString &context, std::exception_ptr exc, QThread *thread) noexcept
{
    try {
        const QString report = mask_credentials(exception_report(context, exc, thread));
        logger.error(QStringLiteral("Error occurred.\n") + report.trimmed());
        emit _exception_caught(mask_credentials(exception_summary(exc)), report);
    } catch (...) {
        write_stderr(QStringLiteral("Error occurred while handling previous error. ") + exception_text());
    }
}

// The timer is invalid until a first box has been shown, so the first error is never a repeat.
// Widening to qint64 keeps the multiplication from overflowing int.
bool UncaughtExcHook::_is_recent_repeat(const QString &err_msg) const
{
    return err_msg == _last_msg && _last_shown.isValid() &&
           _last_shown.elapsed() < qint64(REPEAT_BOX_INTERVAL_SEC) * 1000;
}

// An error ends in one of three ways: noted as missed while a box is open, counted as a repeat
// when the same text was shown a short time ago, or shown. Of the missed ones only the last text
// is kept, with their number.
void UncaughtExcHook::show_exception_box(const QString &err_msg, const QString &details)
{
    // Errors raised while a box is open (a failing repaint behind it, say) wait for it.
    if (_box_open) {
        ++_missed_count;
        _missed_msg = err_msg;
        _missed_details = details;
        return;
    }
    if (_is_recent_repeat(err_msg)) {
        ++_repeat_count;
        return;
    }
    QString msg = err_msg;
    // Four repeats within the interval are only counted; the next one after it is shown with "4
    // more times". A different error shown in between resets the count.
    if (_repeat_count > 0 && err_msg == _last_msg)
        msg += QStringLiteral("\n\n(The same error occurred %1 more times since it was last shown.)")
                   .arg(_repeat_count);
    // The box runs its own event loop, so this slot can be entered again before the call returns.
    // Those calls take the _box_open branch above and fill the _missed members.
    _show_box(msg, details);

    _last_msg = err_msg;
    // Started after the box has closed, so the time a user leaves it open does not use up the
    // interval.
    _last_shown.start();
    _repeat_count = 0;
    // Shows what arrived meanwhile. The members are copied and the count is set to zero before the
    // next box, since errors during that box write to them again. Three errors behind one box give
    // a single further box that says 3.
    while (_missed_count > 0) {
        const int missed = _missed_count;
        const QString missed_msg = _missed_msg;
        const QString missed_details = _missed_details;
        _missed_count = 0;
        if (_is_recent_repeat(missed_msg)) {
            // The missed error equals the one just closed, so it adds to the repeats instead of
            // opening the same box again.
            _repeat_count += missed;
            break;
        }
        _show_box(missed_msg + QStringLiteral("\n\n(%1 errors occurred while the previous message was open; "
                                              "this is the last of them. The log holds them all.)")
                                   .arg(missed),
                  missed_details);
        _last_msg = missed_msg;
        _last_shown.start();
    }
}

// _box_open has to be false again at the end, or later errors would all be noted as missed and
// none shown. Both catches swallow what they get, so the last line is reached.
void UncaughtExcHook::_show_box(const QString &err_msg, const QString &details)
{
    _box_open = true;
    try {
        std::unique_ptr<MsgBox> alertbox;
        try {
            alertbox = std::make_unique<MsgBox>(parent_window.data());
        } catch (...) {
            write_stderr(QStringLiteral("Error occurred while displaying previous error. ") + exception_text());
        }
        if (alertbox) {
            alertbox->error(err_msg, {.details = details});
        } else if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
            // Plain fallback when MsgBox could not be constructed. Without a QApplication no
            // widget can exist, so nothing is shown; exception_hook has already logged the error
            // before it sends the signal.
            QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), err_msg);
            box.setDetailedText(details);
            ModalSeam::exec_message_box(&box);
        }
    } catch (...) {
        // A box that cannot be shown must not raise another error to show.
        write_stderr(QStringLiteral("Error occurred while displaying previous error. ") + exception_text());
    }
    _box_open = false;
}

// The hook is made on first use, by one thread only, since a function-local static is initialised
// once. It is never deleted, so the handlers that point to it stay valid up to the end of the
// process.
UncaughtExcHook &qt_exception_hook()
{
    static UncaughtExcHook *hook = [] {
        auto *created = new UncaughtExcHook;
        // Boxes belong to the GUI thread, whichever thread asked first.
        if (QCoreApplication::instance() && created->thread() != QCoreApplication::instance()->thread())
            created->moveToThread(QCoreApplication::instance()->thread());
        return created;
    }();
    return *hook;
}
