/*
 * Opens a folder below the home level by level and holds it as a descriptor, so later operations
 * act on the folder that was checked, whatever happens to its path. Writing a file builds on that:
 * the target's folder is opened, the writer fills a scratch folder inside it, and the finished
 * file is renamed over the target. Only the writer works by path, so the scratch folder is
 * compared by device and inode before its path is handed out.
 */
#include "homefiles.h"

#include "zelvorantcore/base/core_def.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static QString changed_text(const QString &path)
{
    return QStringLiteral("The path \"%1\" changed into a link while the Cloud Worker wrote to it; nothing was written.")
        .arg(path);
}

HomeFolder::HomeFolder(const QString &home, const QString &folder, bool create) : _path(QDir::cleanPath(folder))
{
    // The added slash keeps out siblings: with the home /home/u, /home/user is refused. Cleaning
    // has already folded "..", so /home/u/../v is compared as /home/v.
    if (_path != home && !_path.startsWith(home + QLatin1Char('/')))
        throw UserError(QStringLiteral("The path \"%1\" is outside the Cloud Worker's home.").arg(_path));
    // The home itself may be reached through a link; O_NOFOLLOW applies from the first part below
    // it.
    _fd = ::open(QFile::encodeName(home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_fd < 0)
        throw UserError(QStringLiteral("The Cloud Worker cannot open its home: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // For /home/u/a/b this gives "a" and "b"; for the home itself nothing, and _fd stays the
    // home's.
    const QStringList parts = _path.mid(home.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QByteArray name = QFile::encodeName(part);
        // O_NOFOLLOW guards only the last part of a path, hence one part per call, each relative
        // to the folder just opened.
        int next = ::openat(_fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means someone else made the name in between; the second open decides whether
            // it is a real folder.
            if (::mkdirat(_fd, name.constData(), 0777) != 0 && errno != EEXIST) {
                const int error = errno;
                ::close(_fd);
                throw UserError(QStringLiteral("The folder \"%1\" cannot be made on the Cloud Worker: %2")
                                    .arg(_path, write_error_text(error)));
            }
            next = ::openat(_fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Kept because close() may change errno. A constructor that throws runs no destructor, so
        // the parent is closed by hand before any throw.
        const int error = errno;
        ::close(_fd);
        _fd = next;
        // With O_DIRECTORY a link may be reported as ENOTDIR instead of ELOOP. A plain file gives
        // ENOTDIR too and gets the same message.
        if (next < 0) {
            // A link where the check found a folder: planted since.
            if (error == ELOOP || error == ENOTDIR)
                throw UserError(changed_text(_path));
            throw UserError(QStringLiteral("The folder \"%1\" cannot be opened on the Cloud Worker: %2")
                                .arg(_path, QString::fromLocal8Bit(std::strerror(error))));
        }
    }
}

HomeFolder::~HomeFolder()
{
    if (_fd >= 0)
        ::close(_fd);
}

// The source is left with -1, so only one of the two closes the descriptor.
HomeFolder::HomeFolder(HomeFolder &&other) noexcept : _path(std::move(other._path)), _fd(std::exchange(other._fd, -1)) {}

int HomeFolder::open_file(const QString &name, int flags, mode_t mode) const
{
    // The name must be a single part: in "a/b" a link at "a" would still be followed.
    return ::openat(_fd, QFile::encodeName(name).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool HomeFolder::rename(const QString &from, const QString &to) const
{
    return ::renameat(_fd, QFile::encodeName(from).constData(), _fd, QFile::encodeName(to).constData()) == 0;
}

bool HomeFolder::remove(const QString &name) const
{
    // Without AT_REMOVEDIR this removes files and links, a link itself and not what it points to,
    // and fails on a folder.
    return ::unlinkat(_fd, QFile::encodeName(name).constData(), 0) == 0;
}

QString write_error_text(int error_number)
{
    // A used-up quota reads as a full disk too.
    if (error_number == ENOSPC || error_number == EDQUOT)
        return QStringLiteral("the disk is full");
    return QString::fromLocal8Bit(std::strerror(error_number));
}

// Empties and removes a folder the write made for itself.
static void remove_scratch_folder(int parent, const QByteArray &name)
{
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // fdopendir() takes the descriptor over and closedir() closes it; it is closed directly
        // only when that call fails.
        if (DIR *dir = ::fdopendir(fd)) {
            while (const dirent *entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    ::unlinkat(fd, entry->d_name, 0);
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
}

void write_in_home(const QString &home, const QString &target, const std::function<void(const QString &)> &write)
{
    const QString cleaned = QDir::cleanPath(target);
    // /home/u/docs/a.txt splits at 12 into /home/u/docs and a.txt. Cleaning has dropped any
    // trailing slash, so docs/ yields the name docs, and the folder check below catches it if it
    // exists.
    const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString name = cleaned.mid(slash + 1);
    if (name.isEmpty() || cleaned == home)
        throw UserError(QStringLiteral("\"%1\" is a folder on the Cloud Worker.").arg(target));
    const HomeFolder folder(home, cleaned.left(slash), true);
    const QByteArray name_bytes = QFile::encodeName(name);

    struct stat old;
    // Looks at the name itself, not through a link. The contents of old count only when replaces
    // is true.
    const bool replaces = ::fstatat(folder.fd(), name_bytes.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && S_ISLNK(old.st_mode))
        throw UserError(changed_text(target));
    if (replaces && S_ISDIR(old.st_mode))
        throw UserError(QStringLiteral("\"%1\" is a folder on the Cloud Worker.").arg(target));

    // The writer fills a folder of its own inside the checked one; the name carries this
    // process's id, so that a later write clears what a killed one left.
    QByteArray scratch;
    // Only a name already taken is tried again, up to eleven attempts in all; any other error ends
    // the write at once.
    for (int attempt = 0; scratch.isEmpty(); ++attempt) {
        // The cut to 100 characters leaves room for the process id and the random part: a long
        // ASCII name comes to about 130 bytes.
        const QByteArray candidate = QFile::encodeName(
            QStringLiteral(".%1.zlv%2-%3.tmp")
                .arg(name.left(100), QString::number(QCoreApplication::applicationPid()),
                     QString::number(QRandomGenerator::system()->generate64(), 36)));
        // mkdirat() fails on any existing name, a link included, so success means the folder is
        // new. Mode 0700 keeps other users out of the unfinished file.
        if (::mkdirat(folder.fd(), candidate.constData(), 0700) == 0)
            scratch = candidate;
        else if (errno != EEXIST || attempt == 10)
            throw UserError(QStringLiteral("The Cloud Worker cannot write \"%1\": %2").arg(target, write_error_text(errno)));
    }
    try {
        const QString scratch_path = folder.path() + QLatin1Char('/') + QFile::decodeName(scratch);
        // The writer reaches its folder by path: the path must still lead into the checked
        // folder, or a folder on the way was swapped for a link since it was opened.
        struct stat by_fd, by_path;
        // One lookup starts from the descriptor, the other walks the whole path and follows links;
        // the same device and inode mean both reach the same folder.
        if (::fstatat(folder.fd(), scratch.constData(), &by_fd, AT_SYMLINK_NOFOLLOW) != 0
            || ::stat(QFile::encodeName(scratch_path).constData(), &by_path) != 0 || by_fd.st_dev != by_path.st_dev
            || by_fd.st_ino != by_path.st_ino)
            throw UserError(changed_text(target));
        // The file already bears its final name, so a writer that goes by the extension sees the
        // real one.
        write(scratch_path + QLatin1Char('/') + name);
        // Reached from the descriptor again, so a file that landed elsewhere, or a link or folder
        // in its place, counts as not found.
        const int scratch_fd = ::openat(folder.fd(), scratch.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat written;
        const bool found = scratch_fd >= 0 && ::fstatat(scratch_fd, name_bytes.constData(), &written, AT_SYMLINK_NOFOLLOW) == 0
                           && S_ISREG(written.st_mode);
        // A replaced file keeps its mode; a new one gets the one its writer gave it.
        if (found && replaces && S_ISREG(old.st_mode))
            ::fchmodat(scratch_fd, name_bytes.constData(), old.st_mode & 07777, 0);
        // Source and target share a file system, so the rename is one step: readers see the old
        // file or the whole new one. The mode is set beforehand, while the file is still in the
        // scratch folder.
        const bool moved =
            found && ::renameat(scratch_fd, name_bytes.constData(), folder.fd(), name_bytes.constData()) == 0;
        const int error = errno;
        if (scratch_fd >= 0)
            ::close(scratch_fd);
        if (!found)
            throw UserError(changed_text(target));
        if (!moved)
            throw UserError(QStringLiteral("The Cloud Worker cannot write \"%1\": %2").arg(target, write_error_text(error)));
    } catch (...) {
        // Covers the writer's exceptions as well as those thrown above; each goes on to the caller
        // unchanged.
        remove_scratch_folder(folder.fd(), scratch);
        throw;
    }
    // The file has moved out by now; this clears whatever else the writer left beside it, then the
    // folder.
    remove_scratch_folder(folder.fd(), scratch);
}
