#include "confined_file.h"

#include "core_def.h"
#include "os_helper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

bool is_link_at(int dir, const QByteArray &name)
{
    struct stat st;
    return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// What killed writers left in the folder: their temporary files, by the id in the name.
void remove_stale_temp_files(int dir)
{
    const int listed = ::dup(dir);
    DIR *entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    ::rewinddir(entries);
    QList<QByteArray> stale;
    while (const dirent *entry = ::readdir(entries)) {
        const QRegularExpressionMatch match = confined_temp_pattern().match(QFile::decodeName(entry->d_name));
        if (match.hasMatch() && !OSHelper::is_process_running(match.captured(1).toLongLong()))
            stale << QByteArray(entry->d_name);
    }
    ::closedir(entries);
    for (const QByteArray &name : std::as_const(stale)) {
        struct stat st;
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir, name.constData(), 0);
    }
}

} // namespace

ConfinedFileTarget::ConfinedFileTarget(const QString &root, const QString &relative)
{
    const QString top = QDir::cleanPath(QDir::fromNativeSeparators(root));
    QString walked = top;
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
    _dir = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_dir < 0)
        throw ZLVError(QStringLiteral("The folder \"%1\" cannot be opened: %2").arg(QDir::toNativeSeparators(top), error_text(errno)));
    try {
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            const QByteArray name = QFile::encodeName(parts[i]);
            walked += (walked.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + parts[i];
            if (::mkdirat(_dir, name.constData(), 0777) != 0 && errno != EEXIST)
                throw ZLVError(QStringLiteral("The folder \"%1\" cannot be made: %2")
                                   .arg(QDir::toNativeSeparators(walked), error_text(errno)));
            const int next = ::openat(_dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                const int error = errno;
                if (is_link_at(_dir, name))
                    throw ZLVError(link_refused_text(walked));
                throw ZLVError(QStringLiteral("The folder \"%1\" cannot be opened: %2")
                                   .arg(QDir::toNativeSeparators(walked), error_text(error)));
            }
            ::close(_dir);
            _dir = next;
        }
        _name = QFile::encodeName(parts.last());
        struct stat st;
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
        for (int attempt = 0; _fd < 0; ++attempt) {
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
    if (!_committed && !_temp.isEmpty())
        ::unlinkat(_dir, _temp.constData(), 0);
    ::close(_dir);
}

void ConfinedFileTarget::commit()
{
    if (_committed)
        return;
    struct stat st;
    if (::fstatat(_dir, _name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Placed there since the target was opened.
        if (S_ISLNK(st.st_mode))
            throw ZLVError(link_refused_text(_path));
        if (S_ISREG(st.st_mode) && ::fchmod(_fd, st.st_mode & 07777) != 0)
            throw ZLVError(QStringLiteral("Could not keep the permissions of \"%1\".").arg(_path));
    }
    // The rename replaces whatever stands at the name, a link included, and never follows it.
    if (::renameat(_dir, _temp.constData(), _dir, _name.constData()) != 0)
        throw ZLVError(QStringLiteral("Could not replace \"%1\": %2").arg(_path, error_text(errno)));
    _committed = true;
}
