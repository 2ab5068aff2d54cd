#include "os_helper.h"

#include "core_def.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <limits>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

static OSHelper::LaunchHandler &launch_handler()
{
    static OSHelper::LaunchHandler handler;
    return handler;
}

OSHelper::LaunchHandler OSHelper::set_launch_handler(LaunchHandler handler)
{
    return std::exchange(launch_handler(), std::move(handler));
}

void OSHelper::open_file(const QString &path)
{
    _launch(LaunchKind::OpenFile, path);
}

void OSHelper::show_in_file_manager(const QString &path)
{
    _launch(LaunchKind::ShowInFileManager, path);
}

const QStringList &OSHelper::executable_suffixes()
{
    // Types whose associated application runs them rather than showing them.
    static const QStringList suffixes = {
        QStringLiteral("sh"),  QStringLiteral("bash"), QStringLiteral("zsh"),     QStringLiteral("command"),
        QStringLiteral("app"), QStringLiteral("exe"),  QStringLiteral("bat"),     QStringLiteral("cmd"),
        QStringLiteral("com"), QStringLiteral("msi"),  QStringLiteral("ps1"),     QStringLiteral("vbs"),
        QStringLiteral("scr"), QStringLiteral("jar"),  QStringLiteral("desktop"), QStringLiteral("run"),
        QStringLiteral("appimage"),
    };
    return suffixes;
}

bool OSHelper::is_executable_file(const QString &path)
{
    const QFileInfo info(path);
    // completeSuffix would miss "x.tar.sh"; the last suffix is what the OS dispatches on.
    if (executable_suffixes().contains(info.suffix().toLower()))
        return true;
    return info.isFile() && info.isExecutable();
}

bool OSHelper::is_process_running(qint64 pid)
{
#ifdef Q_OS_UNIX
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // Signal 0 only asks; a process of another user answers EPERM but runs all the same.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#else
    Q_UNUSED(pid);
    return true;
#endif
}

void OSHelper::remove_stale_temp_entries(const QString &folder, const QRegularExpression &pattern)
{
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QRegularExpressionMatch match = pattern.match(entry.fileName());
        if (!match.hasMatch() || is_process_running(match.captured(1).toLongLong()))
            continue;
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

void OSHelper::_launch(LaunchKind kind, const QString &path)
{
    if (const LaunchHandler &handler = launch_handler()) {
        handler(kind, path);
        return;
    }
    const QString native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    bool launched = false;
    if (kind == LaunchKind::OpenFile) {
        launched = QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    } else {
#if defined(Q_OS_MACOS)
        launched = QProcess::startDetached(QStringLiteral("open"), {QStringLiteral("-R"), native});
#elif defined(Q_OS_WIN)
        launched = QProcess::startDetached(QStringLiteral("explorer.exe"),
                                           {QStringLiteral("/select,") + native});
#else
        // A folder always opens in the file manager, never runs.
        launched = QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
#endif
    }
    if (!launched)
        throw ZLVError(QStringLiteral("The operating system could not open %1").arg(native));
}
