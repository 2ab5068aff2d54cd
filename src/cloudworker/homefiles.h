#pragma once

// Writing inside the worker's home when its paths were checked before: a link planted on the
// way between the check and the write must not lead the write out of the home. Folders are
// opened one level at a time without following links, files are created inside them without
// following links, and a finished file is renamed into place, replacing whatever took its name.

#include <QString>

#include <functional>

#include <sys/types.h>

// One folder inside the home, held open. Move-only.
class HomeFolder
{
public:
    // Opens `folder`, a real path inside `home` (as WorkerService::resolve gives it), making
    // the folders that are missing when `create`. Throws UserError when a part of the path is
    // a link or not a folder, or the folder cannot be opened.
    HomeFolder(const QString &home, const QString &folder, bool create);
    ~HomeFolder();
    HomeFolder(HomeFolder &&other) noexcept;
    HomeFolder(const HomeFolder &) = delete;
    HomeFolder &operator=(const HomeFolder &) = delete;
    HomeFolder &operator=(HomeFolder &&) = delete;

    const QString &path() const { return _path; }
    int fd() const { return _fd; }
    // open(2) of a file in the folder that fails with ELOOP on a link; -1 with errno.
    int open_file(const QString &name, int flags, mode_t mode = 0666) const;
    // Puts `from` in place of `to`, both in this folder; a link at `to` is replaced, never
    // followed. False with errno.
    bool rename(const QString &from, const QString &to) const;
    bool remove(const QString &name) const;

private:
    QString _path;
    int _fd = -1;
};

// Writes `target`, a real path inside `home`, through `write`, which fills the path it is given
// (its folders exist; any writer that takes a path will do). The result replaces the target in
// one step and keeps the mode of the file it replaces. Throws UserError for a path that turned
// into a link or a folder, ZLVError when the writer fails; nothing is left behind.
void write_in_home(const QString &home, const QString &target, const std::function<void(const QString &)> &write);

// A write's failure for the user: a full disk is named as such.
QString write_error_text(int error_number);
