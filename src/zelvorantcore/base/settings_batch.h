#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// Settings files saved together or not at all. While a batch is open on a thread, the settings
// files that thread writes (configuration files and the cloud store) go to temporary files
// beside their targets, and that thread's reads of them see what is pending. commit() renames
// them all into place; a batch that ends without a commit removes them and runs its undo steps
// (documents read their files again). Other threads read and write as always. One batch per
// thread at a time.
class SettingsBatch
{
public:
    // Throws ZLVError when a batch is already open on this thread.
    SettingsBatch();
    // Gives the batch up unless it was committed.
    ~SettingsBatch();
    SettingsBatch(const SettingsBatch &) = delete;
    SettingsBatch &operator=(const SettingsBatch &) = delete;

    // The batch open on this thread, or null.
    static SettingsBatch *current();

    // Writes content to a temporary file beside path, replacing what was pending for it.
    // Throws ZLVError when it cannot be written.
    void stage(const QString &path, const QByteArray &content, QFileDevice::Permissions permissions);
    std::optional<QByteArray> pending(const QString &path) const;

    // Steps after a commit, or when the batch is given up, in the order they were added. A key
    // adds its undo step once.
    void on_commit(std::function<void()> step);
    void on_abort(std::function<void()> step, const void *key = nullptr);

    // Renames every staged file into place. When one cannot be replaced, those replaced before
    // get their old content back, the batch is given up and ZLVError is thrown.
    void commit();

private:
    struct Staged
    {
        QString target;
        QString temp;
        QByteArray content;
    };
    void _give_up();
    void _close();

    QList<Staged> _staged;
    QList<std::function<void()>> _commit_steps;
    QList<std::function<void()>> _abort_steps;
    QSet<const void *> _abort_keys;
    bool _open = true;
};
