#include "os_helper.h"

#include "core_def.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <limits>
#include <utility>

#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#ifdef Q_OS_LINUX
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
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
        QStringLiteral("appimage"), QStringLiteral("py"),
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

#ifdef Q_OS_LINUX
// The first number of a small file of the system's; -1 when it holds none ("max").
static qint64 first_number(const QString &path, const QByteArray &key = {})
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!key.isEmpty() && !line.startsWith(key))
            continue;
        bool ok = false;
        const qint64 value = line.mid(key.size()).simplified().split(' ').value(0).toLongLong(&ok);
        return ok ? value : -1;
    }
    return -1;
}
#endif

qint64 OSHelper::available_memory()
{
    qint64 least = -1;
    const auto take = [&least](qint64 bytes) {
        if (bytes >= 0 && (least < 0 || bytes < least))
            least = bytes;
    };
#ifdef Q_OS_LINUX
    if (const qint64 kb = first_number(QStringLiteral("/proc/meminfo"), "MemAvailable:"); kb >= 0)
        take(kb * 1024);
    // The control group of this process (version 2): its limit less what it uses.
    QFile cgroup(QStringLiteral("/proc/self/cgroup"));
    if (cgroup.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : cgroup.readAll().split('\n')) {
            if (!line.startsWith("0::"))
                continue;
            const QString folder = QStringLiteral("/sys/fs/cgroup") + QString::fromUtf8(line.mid(3)).trimmed();
            const qint64 limit = first_number(folder + QStringLiteral("/memory.max"));
            const qint64 used = first_number(folder + QStringLiteral("/memory.current"));
            if (limit >= 0 && used >= 0)
                take(std::max<qint64>(0, limit - used));
        }
    }
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const qint64 pages = first_number(QStringLiteral("/proc/self/statm"));
        if (pages >= 0)
            take(std::max<qint64>(0, qint64(limit.rlim_cur) - pages * ::sysconf(_SC_PAGESIZE)));
    }
#endif
    return least;
}

QString OSHelper::refused_link_text(const QString &path)
{
#ifdef Q_OS_UNIX
    QString link = QFileInfo(path).absoluteFilePath();
    for (int hops = 0; hops < 40; ++hops) {
        const QByteArray native = QFile::encodeName(link);
        struct stat link_st;
        if (::lstat(native.constData(), &link_st) != 0 || !S_ISLNK(link_st.st_mode))
            return {};
        const QFileInfo info(link);
        struct stat folder_st;
        if (::stat(QFile::encodeName(info.absolutePath()).constData(), &folder_st) != 0)
            return {};
        const bool shared = (folder_st.st_mode & S_ISVTX) && (folder_st.st_mode & S_IWOTH);
        if (shared && link_st.st_uid != ::geteuid() && link_st.st_uid != folder_st.st_uid)
            return QStringLiteral("\"%1\" is a link that another user placed in the shared folder \"%2\"; "
                                  "it is not followed, and nothing was written.")
                .arg(QDir::toNativeSeparators(link), QDir::toNativeSeparators(info.absolutePath()));
        link = info.symLinkTarget();
        if (link.isEmpty())
            return {};
    }
    return {};
#else
    Q_UNUSED(path);
    return {};
#endif
}

#ifdef Q_OS_UNIX
// A folder (not a link) of this user that no one else may enter.
static bool is_private_folder(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// mkdtemp: a new folder of a name nobody holds, mode 0700.
static QByteArray make_unique_folder(const QByteArray &name_template)
{
    QByteArray path = name_template;
    if (!::mkdtemp(path.data()))
        return {};
    return path;
}
#endif

QString OSHelper::make_private_temp_folder(const QString &prefix, const QString &base)
{
    const QString temp = base.isEmpty() ? QDir::tempPath() : base;
#ifdef Q_OS_UNIX
    const QString uid = QString::number(::geteuid());
    const QByteArray shared = QFile::encodeName(QDir(temp).filePath(prefix + QLatin1Char('-') + uid));
    if (::mkdir(shared.constData(), 0700) != 0 && errno != EEXIST)
        qWarning("Cannot make the temporary folder %s: %s", shared.constData(), std::strerror(errno));
    const QByteArray own = QByteArray::number(qint64(::getpid())) + "-XXXXXX";
    QByteArray made;
    if (is_private_folder(shared)) {
        // What killed processes of this user left there.
        static const QRegularExpression stale(QStringLiteral("^(\\d+)-[A-Za-z0-9]{6}$"));
        remove_stale_temp_entries(QFile::decodeName(shared), stale);
        made = make_unique_folder(shared + '/' + own);
    }
    // Beside a folder of that name someone else holds.
    if (made.isEmpty())
        made = make_unique_folder(shared + '-' + own);
    if (made.isEmpty() || !is_private_folder(made))
        throw ZLVError(QStringLiteral("No private temporary folder can be made in %1: %2")
                           .arg(QDir::toNativeSeparators(temp), QString::fromLocal8Bit(std::strerror(errno))));
    return QFile::decodeName(made);
#else
    QTemporaryDir folder(QDir(temp).filePath(prefix + QStringLiteral("-XXXXXX")));
    if (!folder.isValid())
        throw ZLVError(QStringLiteral("No private temporary folder can be made in %1: %2")
                           .arg(QDir::toNativeSeparators(temp), folder.errorString()));
    folder.setAutoRemove(false);
    return folder.path();
#endif
}

bool OSHelper::make_private_file(const QString &path)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A file made earlier keeps its mode through the truncation.
    const bool made = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return made;
#else
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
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

bool OSHelper::is_windows()
{
#if defined(Q_OS_WIN)
    return true;
#else
    return false;
#endif
}

bool OSHelper::is_mac()
{
#if defined(Q_OS_MACOS)
    return true;
#else
    return false;
#endif
}

#ifdef Q_OS_LINUX
// The trim threshold set last (glibc's own to begin with).
static std::atomic<int> kept_trim_bytes{128 * 1024};
#endif

void OSHelper::keep_freed_buffers()
{
#ifdef Q_OS_LINUX
    // glibc's largest threshold: bigger blocks still come from and go back to the kernel.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    kept_trim_bytes = 64 << 20;
    mallopt(M_TRIM_THRESHOLD, kept_trim_bytes);
    // Each thread that allocates at once gets an arena of its own, which reserves 64 MB of
    // address space for good, and the engine's threads make a dozen of them in one large read.
    // Under a limit of address space (ulimit -v) that is room a refused read would never give
    // back: the next thread or read of the client would find none.
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 2);
#endif
}

void OSHelper::give_back_thread_heap()
{
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    // A block freed next to the heap's top trims it while the threshold is low.
    mallopt(M_TRIM_THRESHOLD, 0);
    if (void *block = std::malloc(256 * 1024)) {
        static_cast<volatile char *>(block)[0] = 0;
        std::free(block);
    }
    mallopt(M_TRIM_THRESHOLD, kept_trim_bytes);
    malloc_trim(0);
#endif
}
