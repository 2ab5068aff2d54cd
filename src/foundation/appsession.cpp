/*
 * Records this run's autosaves in a marker file guarded by a lock, and gathers those named by
 * markers whose run is gone. begin() scans the old markers first and only then takes its own lock
 * and writes its own marker. note_autosave() rewrites that marker while the lock is held, and
 * end() removes it. The gathered paths are handed out once, after which was_offered() still
 * recognises them.
 */
#include "appsession.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <utility>

namespace {

Logger &logger()
{
    return log_manager_glbl().get_logger();
}

// The marker is a few lines: a header, then one autosave path a line.
QStringList read_marker(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList paths;
    // A marker of a few autosaves is small; a larger file is nobody's marker.
    const QByteArray bytes = file.read(1 << 20);
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // Starts at 1 to pass over the header. A marker with two paths splits into four pieces, the
    // last one empty because of the closing line break, and gives two paths.
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!lines.at(i).isEmpty())
            paths << lines.at(i);
    return paths;
}

} // namespace

// Without end() the marker stays: the next run finds its lock gone and offers its autosaves.
AppSession::~AppSession() = default;

QString AppSession::sessions_dir()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("sessions"));
}

void AppSession::begin()
{
    // _lock is set only after this run's lock was taken, so a begin() that failed before that can
    // be repeated.
    if (_lock)
        return;
    try {
        QDir dir(sessions_dir());
        if (!dir.mkpath(QStringLiteral(".")))
            throw ZLVError(QStringLiteral("Cannot create ") + dir.path());
        for (const QString &name : dir.entryList({QLatin1Char('*') + marker_suffix()}, QDir::Files, QDir::Name)) {
            const QString marker = dir.filePath(name);
            // "X.session" gives the base "X", whose lock is "X.lock"; this run's own names below
            // are built the same way.
            const QString base = marker.chopped(marker_suffix().size());
            QLockFile other(base + lock_suffix());
            // Only a lock whose process is gone counts as stale, however old it is.
            other.setStaleLockTime(0);
            if (!other.tryLock(0))
                continue; // another client runs with it
            // A path named by two markers is kept once.
            for (const QString &path : read_marker(marker))
                if (QFileInfo::exists(path) && !_recoverable.contains(path))
                    _recoverable << path;
            // Removed while its lock is still held, so another client starting now cannot collect
            // the same autosaves.
            QFile::remove(marker);
            other.unlock();
        }
        const QString base = dir.filePath(id());
        // Kept in a local until it is locked, so active() stays false when locking fails.
        auto lock = std::make_unique<QLockFile>(base + lock_suffix());
        lock->setStaleLockTime(0);
        if (!lock->tryLock(0))
            throw ZLVError(QStringLiteral("Cannot lock ") + lock->fileName());
        _lock = std::move(lock);
        _marker_path = base + marker_suffix();
        _write_marker();
    } catch (...) {
        logger().error(QStringLiteral("Could not start the session marker"), true);
    }
}

const QString &AppSession::id()
{
    if (_id.isEmpty())
        _id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return _id;
}

// page_name_of_autosave matches exactly this shape, the id, a hyphen and the number, so the two
// have to change together.
QString AppSession::page_autosave_key(int tab_id)
{
    return id() + QLatin1Char('-') + QString::number(tab_id);
}

QString AppSession::page_name_of_autosave(const QString &base_name)
{
    // Anchored at the end: "Sheet1.", this run's id and "-7" give "Sheet1", while "Report.v2"
    // stays as it is.
    static const QRegularExpression key(
        QStringLiteral("\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-[0-9]+$"));
    const QRegularExpressionMatch match = key.match(base_name);
    // A match at 0 would leave an empty page name, so the base name is returned whole.
    if (!match.hasMatch() || match.capturedStart() == 0)
        return base_name;
    return base_name.left(match.capturedStart());
}

void AppSession::end()
{
    if (!_lock)
        return;
    // The marker goes before the lock. The other way round, a client starting in between would
    // take this run for a crashed one.
    QFile::remove(_marker_path);
    _lock->unlock();
    _lock.reset();
}

void AppSession::note_autosave(const QString &path) noexcept
{
    try {
        // Stored as an absolute path, since the next run may start in another working folder.
        const QString absolute = QFileInfo(path).absoluteFilePath();
        // One path a line: a name with a line break cannot be recorded.
        if (!_lock || _autosaves.contains(absolute) || absolute.contains(QLatin1Char('\n')))
            return;
        // Added before writing, so if the write fails the path still goes out with the next one.
        _autosaves << absolute;
        _write_marker();
    } catch (...) {
        logger().warning(QStringLiteral("Could not note the autosave in the session marker"), true);
    }
}

QStringList AppSession::take_recoverable_autosaves()
{
    QStringList taken;
    // Only what is still there: a file the user removed meanwhile is not offered.
    for (const QString &path : std::exchange(_recoverable, {}))
        if (QFileInfo::exists(path))
            taken << path;
    // Stored in the same absolute form that was_offered compares with.
    for (const QString &path : taken)
        _offered << QFileInfo(path).absoluteFilePath();
    return taken;
}

bool AppSession::was_offered(const QString &path) const
{
    return !_offered.isEmpty() && _offered.contains(QFileInfo(path).absoluteFilePath());
}

void AppSession::_write_marker()
{
    // QSaveFile replaces the marker only on commit, so a crash during writing leaves the previous
    // marker intact.
    QSaveFile file(_marker_path);
    if (!file.open(QIODevice::WriteOnly))
        throw ZLVError(QStringLiteral("Cannot write ") + _marker_path + QStringLiteral(": ") + file.errorString());
    // Must stay a single line, because read_marker skips exactly one.
    QByteArray bytes = QStringLiteral("zelvorant session %1 started %2\n")
                           .arg(QString::number(QCoreApplication::applicationPid()),
                                QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
                           .toUtf8();
    for (const QString &path : _autosaves)
        bytes += path.toUtf8() + '\n';
    file.write(bytes);
    // commit() also fails after an earlier write error, so the result of write() needs no check of
    // its own.
    if (!file.commit())
        throw ZLVError(QStringLiteral("Cannot write ") + _marker_path + QStringLiteral(": ") + file.errorString());
}

AppSession &app_session_glbl()
{
    // Its destructor does not call end(), so a clean exit has to do that explicitly or the marker
    // stays.
    static AppSession session;
    return session;
}
