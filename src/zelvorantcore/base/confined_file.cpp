/*
 * Writes files below a chosen folder through open folder descriptors instead of whole paths. The
 * constructor walks from the root down one part at a time, each step relative to the folder opened
 * before it, and ends with an open temporary file beside the target. The caller writes through
 * handle() and then calls commit(), which renames that file over the target; an object destroyed
 * without a commit removes it. The free functions at the end check a folder's owner and mode, and
 * make or touch a single file by the same descriptor method. Failures reach the caller as
 * ZLVError, mostly with the system's reason in the text.
 */
#include "confined_file.h"

#include "core_def.h"
#include "os_helper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QRegularExpression &confined_temp_pattern()
{
    // For example ".a.csv.zlv4711-k3x9.tmp" matches and captures 4711. The constructor below
    // builds its temporary names in this form, so the two must change together, or files left by
    // killed writers are no longer found.
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.zlv(\\d+)-[A-Za-z0-9]+\\.tmp$"));
    return pattern;
}

QString ConfinedFileTarget::link_refused_text(const QString &link_path)
{
    return QStringLiteral("\"%1\" is a link; it is not followed, and nothing was written.")
        .arg(QDir::toNativeSeparators(link_path));
}

namespace {

QString error_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Looks at the entry itself, not at what it points to. An entry that is missing or cannot be
// examined gives false.
bool is_link_at(int dir, const QByteArray &name)
{
    struct stat st;
    return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// What killed writers left in the folder: their temporary files, by the id in the name.
void remove_stale_temp_files(int dir)
{
    // closedir() also closes the descriptor given to fdopendir(), so the listing works on a
    // duplicate and `dir` stays open for the caller. The duplicate shares its read position with
    // `dir`, hence the rewinddir() before reading.
    const int listed = ::dup(dir);
    DIR *entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        // Clearing up is a side task: a folder that cannot be listed does not stop the new file
        // from being written.
        return;
    }
    ::rewinddir(entries);
    // The names are gathered first and removed once the listing is closed, so the folder does not
    // change while readdir() walks it.
    QList<QByteArray> stale;
    while (const dirent *entry = ::readdir(entries)) {
        // A file whose id belongs to a running process stays, this process's own included, since
        // its writer may still be at work on it.
        const QRegularExpressionMatch match = confined_temp_pattern().match(QFile::decodeName(entry->d_name));
        if (match.hasMatch() && !OSHelper::is_process_running(match.captured(1).toLongLong()))
            stale << QByteArray(entry->d_name);
    }
    ::closedir(entries);
    for (const QByteArray &name : std::as_const(stale)) {
        struct stat st;
        // A folder that happens to bear such a name is left alone.
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir, name.constData(), 0);
    }
}

} // namespace

// The order matters: the relative path is checked before anything is made on disk, then the root
// is opened, then the folders on the way, then the target is examined, and the temporary file
// comes last.
ConfinedFileTarget::ConfinedFileTarget(const QString &root, const QString &relative)
{
    const QString top = QDir::cleanPath(QDir::fromNativeSeparators(root));
    QString walked = top;
    // The split keeps empty parts, so the check below refuses an empty path, a leading "/" and a
    // doubled one: "/a" gives "" and "a", "a//b" gives "a", "" and "b".
    const QStringList parts = QDir::fromNativeSeparators(relative).split(QLatin1Char('/'));
    _path = QDir::toNativeSeparators(top + (top.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + parts.join(QLatin1Char('/')));
    for (const QString &part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            throw ZLVError(QStringLiteral("\"%1\" cannot be placed inside the folder \"%2\".")
                               .arg(relative, QDir::toNativeSeparators(top)));
    // The chosen folder is followed as the user named it, but never through a link another user
    // placed in a shared folder.
    if (const QString refused = OSHelper::refused_link_text(top); !refused.isEmpty())
        throw ZLVError(refused);
    if (!QDir().mkpath(top))
        throw ZLVError(QStringLiteral("The folder \"%1\" cannot be made.").arg(QDir::toNativeSeparators(top)));
    // From here on the code works relative to this descriptor, so a later rename of the root's
    // path does not lead the writing elsewhere.
    _dir = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_dir < 0)
        throw ZLVError(QStringLiteral("The folder \"%1\" cannot be opened: %2").arg(QDir::toNativeSeparators(top), error_text(errno)));
    // The destructor does not run for an object whose constructor throws, so the handler below
    // closes the folder itself. It needs no care for _fd: opening the temporary file is the last
    // step that can fail.
    try {
        // Covers every part but the last: for "a/b/c.csv" it makes and enters "a", then "b", and
        // leaves "c.csv" as the target's name.
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            const QByteArray name = QFile::encodeName(parts[i]);
            walked += (walked.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + parts[i];
            // An existing entry is accepted here whatever it is; the openat() that follows decides
            // whether it is a real folder.
            if (::mkdirat(_dir, name.constData(), 0777) != 0 && errno != EEXIST)
                throw ZLVError(QStringLiteral("The folder \"%1\" cannot be made: %2")
                                   .arg(QDir::toNativeSeparators(walked), error_text(errno)));
            // O_NOFOLLOW makes this fail on a link even when the link leads to a folder.
            // O_DIRECTORY refuses plain files.
            const int next = ::openat(_dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                // is_link_at() makes a system call of its own that may change errno, so the reason
                // is kept first.
                const int error = errno;
                if (is_link_at(_dir, name))
                    throw ZLVError(link_refused_text(walked));
                throw ZLVError(QStringLiteral("The folder \"%1\" cannot be opened: %2")
                                   .arg(QDir::toNativeSeparators(walked), error_text(error)));
            }
            ::close(_dir);
            // One folder is held at a time, and _dir is the one to close whenever a later step
            // throws.
            _dir = next;
        }
        _name = QFile::encodeName(parts.last());
        struct stat st;
        // A target that does not exist yet fails this call and passes. An existing one must be a
        // regular file, so the rename in commit() is not used to replace a link, a folder or a
        // device found now.
        if (::fstatat(_dir, _name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                throw ZLVError(link_refused_text(_path));
            if (S_ISDIR(st.st_mode))
                throw ZLVError(QStringLiteral("\"%1\" is a folder.").arg(_path));
            if (!S_ISREG(st.st_mode))
                throw ZLVError(QStringLiteral("\"%1\" is not a regular file.").arg(_path));
        }
        remove_stale_temp_files(_dir);
        const QString pid = QString::number(QCoreApplication::applicationPid());
        // O_EXCL refuses a name that is taken, and the loop then draws a new one. Attempts 0 to 10
        // make eleven tries; any error other than EEXIST ends it at once.
        for (int attempt = 0; _fd < 0; ++attempt) {
            // A 64-bit number in base 36 has at most 13 digits and lower-case letters, which fits
            // the last part of confined_temp_pattern(). The target's name is cut to 100
            // characters, as the random part is what tells the files apart.
            _temp = QFile::encodeName(QStringLiteral(".%1.zlv%2-%3.tmp")
                                          .arg(parts.last().left(100), pid,
                                               QString::number(QRandomGenerator::system()->generate64(), 36)));
            _fd = ::openat(_dir, _temp.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (_fd < 0 && (errno != EEXIST || attempt == 10))
                throw ZLVError(QStringLiteral("Cannot write into the folder \"%1\": %2")
                                   .arg(QDir::toNativeSeparators(walked), error_text(errno)));
        }
    } catch (...) {
        ::close(_dir);
        throw;
    }
}

ConfinedFileTarget::~ConfinedFileTarget()
{
    if (_fd >= 0)
        ::close(_fd);
    // After a commit the temporary name has been renamed away, so there is nothing of this
    // object's left to remove.
    if (!_committed && !_temp.isEmpty())
        ::unlinkat(_dir, _temp.constData(), 0);
    ::close(_dir);
}

// A second call does nothing. When it throws, _committed stays false and the destructor removes
// the temporary file, while the old target stays in place.
void ConfinedFileTarget::commit()
{
    if (_committed)
        return;
    // Examined again because time has passed since the constructor looked. A regular file of this
    // user's with mode 04755 hands on 0755; with no file there, the temporary file keeps the mode
    // it was created with.
    struct stat st;
    if (::fstatat(_dir, _name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Placed there since the target was opened.
        if (S_ISLNK(st.st_mode))
            throw ZLVError(link_refused_text(_path));
        // Only the access of a file of this user's, never a set-id bit: a file someone else
        // placed in a folder of theirs lends the copy nothing.
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::fchmod(_fd, st.st_mode & 0777) != 0)
            throw ZLVError(QStringLiteral("Could not keep the permissions of \"%1\".").arg(_path));
    }
    // The rename replaces whatever stands at the name, a link included, and never follows it.
    if (::renameat(_dir, _temp.constData(), _dir, _name.constData()) != 0)
        throw ZLVError(QStringLiteral("Could not replace \"%1\": %2").arg(_path, error_text(errno)));
    _committed = true;
}

bool others_may_write(const QString &folder)
{
    struct stat st;
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    // The sticky bit plays no part: a folder of mode 1777 counts as writable by others.
    return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH));
}

// Tries to create the file first and turns to an existing one only when the name is taken. Both
// ways meet at the fchmod() near the end, so `mode` is applied either way.
void make_or_touch_own_file(const QString &path, int mode)
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    // The folder must exist already; it is not made here.
    const int dir = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        throw ZLVError(QStringLiteral("Cannot create %1: %2").arg(shown, error_text(errno)));
    // Closes the folder on each way out, the throws included.
    const auto closing = qScopeGuard([dir] { ::close(dir); });
    // Checked on the folder opened, so that a folder swapped in since is not the one written to.
    struct stat folder;
    if (::fstat(dir, &folder) != 0 || folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)))
        throw ZLVError(QStringLiteral("%1 lies in a folder other users may write to; nothing was written there.").arg(shown));
    // O_EXCL settles in one call whether the file is new, with no gap between a check and the
    // creation. Only a file made by this very call is opened for writing.
    int fd = ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    if (fd < 0 && errno == EEXIST) {
        // Never opened for writing: a special file there would block or be written to.
        fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && is_link_at(dir, name))
            throw ZLVError(ConfinedFileTarget::link_refused_text(path));
        struct stat st;
        // Asked of the open descriptor rather than the name, so the file checked is the same one
        // that is touched below.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
            ::close(fd);
            throw ZLVError(QStringLiteral("%1 is not a file of yours; nothing was written there.").arg(shown));
        }
        // A null times argument sets both access and modification time to now. This works on a
        // descriptor opened for reading only, because the file was just found to belong to this
        // user.
        if (fd >= 0 && (::futimens(fd, nullptr) != 0 || ::fchmod(fd, mode_t(mode)) != 0)) {
            // Kept before close(), which may change errno.
            const int error = errno;
            ::close(fd);
            throw ZLVError(QStringLiteral("Cannot open %1: %2").arg(shown, error_text(error)));
        }
    }
    // Reached by a failed creation and also by an existing file that could not be opened.
    if (fd < 0)
        throw ZLVError(QStringLiteral("Cannot create %1: %2").arg(shown, error_text(errno)));
    // A new file has the mode the process's umask left it.
    const int changed = ::fchmod(fd, mode_t(mode));
    ::close(fd);
    if (changed != 0)
        throw ZLVError(QStringLiteral("Cannot create %1: %2").arg(shown, error_text(errno)));
}
