/*
 * Saves several settings files together: stage writes each new content to a temporary file beside
 * its target, and commit renames them all into place or restores those already replaced. A batch
 * registers itself as the current one of its thread, so code further down can find it, read staged
 * content through pending and add steps for either outcome. Destroying a batch that was not
 * committed discards the temporary files and runs the abort steps.
 */
#include "settings_batch.h"

#include "core_conf.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <filesystem>
#include <system_error>

static thread_local SettingsBatch *t_current = nullptr;

static std::filesystem::path fs_path(const QString &path)
{
    // Goes through UTF-16, so names outside the local 8-bit encoding survive on Windows.
    return std::filesystem::path(path.toStdU16String());
}

// Replaces `to` by `from` in one step.
static bool replace_file(const QString &from, const QString &to)
{
    std::error_code error;
    // rename takes the place of an existing target but works only within one file system, which is
    // why stage puts its file beside the target. The error_code overload reports failure without
    // throwing.
    std::filesystem::rename(fs_path(from), fs_path(to), error);
    return !error;
}

SettingsBatch::SettingsBatch()
{
    // A throwing constructor runs no destructor, so the outer batch stays current.
    if (t_current)
        throw ZLVError(QStringLiteral("Settings are already being saved"));
    t_current = this;
}

SettingsBatch::~SettingsBatch()
{
    if (_open)
        _give_up();
}

SettingsBatch *SettingsBatch::current()
{
    return t_current;
}

void SettingsBatch::stage(const QString &path, const QByteArray &content, QFileDevice::Permissions permissions)
{
    QTemporaryFile file(path + QStringLiteral(".XXXXXX.tmp"));
    // The file must outlive this object; commit renames it or _give_up removes it.
    file.setAutoRemove(false);
    if (!file.open())
        throw ZLVError(QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString()));
    const QString temp = file.fileName();
    // Permissions come before the content, so the bytes are never in the file under a wider mode.
    const bool written = file.setPermissions(permissions) && file.write(content) == content.size() && file.flush();
    // Read before close, which resets the error.
    const QString why = file.errorString();
    file.close();
    if (!written) {
        QFile::remove(temp);
        throw ZLVError(QStringLiteral("%1 cannot be written: %2").arg(path, why));
    }
    // A second stage of the same path, compared as text, replaces the first, so each target is
    // renamed once. Until here the earlier content stays staged, also when this write fails.
    for (Staged &staged : _staged) {
        if (staged.target == path) {
            QFile::remove(staged.temp);
            staged.temp = temp;
            staged.content = content;
            return;
        }
    }
    _staged.append({path, temp, content});
}

std::optional<QByteArray> SettingsBatch::pending(const QString &path) const
{
    for (const Staged &staged : _staged)
        if (staged.target == path)
            return staged.content;
    return std::nullopt;
}

void SettingsBatch::on_commit(std::function<void()> step)
{
    _commit_steps.append(std::move(step));
}

void SettingsBatch::on_abort(std::function<void()> step, const void *key)
{
    // Of several steps with one key only the first is kept, the one that restores the oldest
    // state; steps without a key are all added.
    if (key) {
        if (_abort_keys.contains(key))
            return;
        _abort_keys.insert(key);
    }
    _abort_steps.append(std::move(step));
}

void SettingsBatch::commit()
{
    struct Replaced
    {
        QString target;
        QString backup; // empty: there was no file before
    };
    QList<Replaced> replaced;
    QString failure;
    for (const Staged &staged : std::as_const(_staged)) {
        Replaced done{staged.target, {}};
        if (QFileInfo::exists(staged.target)) {
            // The backup is a copy, not a rename, so the target exists at every moment.
            done.backup = staged.temp + QStringLiteral(".old");
            if (!QFile::copy(staged.target, done.backup)) {
                failure = QStringLiteral("%1 cannot be copied before it is replaced").arg(staged.target);
                break;
            }
        }
        if (!replace_file(staged.temp, staged.target)) {
            if (!done.backup.isEmpty())
                QFile::remove(done.backup);
            failure = QStringLiteral("%1 cannot be replaced").arg(staged.target);
            break;
        }
        replaced.append(done);
    }
    if (!failure.isEmpty()) {
        // If the third of three files fails, the second is put back, then the first; a target that
        // did not exist before is removed.
        for (auto it = replaced.crbegin(); it != replaced.crend(); ++it) {
            if (it->backup.isEmpty())
                QFile::remove(it->target);
            else
                replace_file(it->backup, it->target);
        }
        _give_up();
        throw ZLVError(failure + QStringLiteral("; no setting was saved."));
    }
    for (const Replaced &done : std::as_const(replaced))
        if (!done.backup.isEmpty())
            QFile::remove(done.backup);
    _staged.clear();
    // Copied because _close clears the list. The batch is closed before the steps run, so a step
    // may open a new batch, and one that throws no longer undoes the saved files.
    const QList<std::function<void()>> steps = _commit_steps;
    _close();
    for (const auto &step : steps)
        step();
}

void SettingsBatch::_give_up()
{
    // After a failed commit some of these were already renamed; removing them again does nothing.
    for (const Staged &staged : std::as_const(_staged))
        QFile::remove(staged.temp);
    _staged.clear();
    const QList<std::function<void()>> steps = _abort_steps;
    _close();
    for (const auto &step : steps) {
        // This also runs from the destructor, where an escaping exception would end the program;
        // the remaining steps run as well.
        try {
            step();
        } catch (...) {
            log_manager_glbl().get_logger().error(QStringLiteral("Could not undo a settings change"), true);
        }
    }
}

void SettingsBatch::_close()
{
    _open = false;
    _commit_steps.clear();
    _abort_steps.clear();
    if (t_current == this)
        t_current = nullptr;
}
