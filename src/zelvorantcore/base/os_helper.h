#pragma once

#include <QRegularExpression>
#include <QSaveFile>
#include <QString>

#include <QStringList>

#include <functional>

// Hands local files to the operating system. Every launch goes through one replaceable
// handler, so tests record what would have been opened and never start a program.
class OSHelper
{
public:
    OSHelper() = delete;

    enum class LaunchKind {
        // Open the file with the application the operating system associates with its type.
        OpenFile,
        // Show the file, selected where the platform allows it, in the file manager.
        ShowInFileManager,
    };

    // Receives what is to be launched; throws when the launch fails.
    using LaunchHandler = std::function<void(LaunchKind kind, const QString &path)>;

    // Replaces the real launcher; an empty handler restores it. Returns the handler it replaces.
    static LaunchHandler set_launch_handler(LaunchHandler handler);

    // The operating system this program was built for.
    static bool is_windows();
    static bool is_mac();

    // Both throw ZLVError when the operating system refuses.
    static void open_file(const QString &path);
    static void show_in_file_manager(const QString &path);

    // Whether opening the file with its associated application would run it as a program:
    // a program or script type by its extension (any letter case), or a file with the
    // executable bit set.
    static bool is_executable_file(const QString &path);
    // The extensions is_executable_file counts as programs or scripts, lower case, no dot.
    static const QStringList &executable_suffixes();

    // Keeps freed memory blocks of up to 32 MB in the process's heap for the next ones, rather
    // than handing their pages back at once: a sample or a message of that size is made and
    // freed for every request, and fresh pages from the kernel cost more than the copying.
    // Under a limit of address space, the allocator also keeps to two arenas. Called first
    // thing in main, before any thread starts.
    static void keep_freed_buffers();
    // Hands the free pages of the calling thread's heap back to the system now, those
    // keep_freed_buffers would keep too: after a refused read, whose bytes come no more. A
    // thread's heap other than the main one gives its free top back only beyond the threshold
    // kept, which it never reaches.
    static void give_back_thread_heap();

    // Whether a process of this id runs on this computer (true where that cannot be told).
    static bool is_process_running(qint64 pid);
    // Temporary files and folders of this program carry the id of the process that made them.
    // Removes the entries of `folder` (folders with their content) whose names match `pattern`,
    // whose first capture is that id, and whose process no longer runs: what a killed process
    // left behind.
    static void remove_stale_temp_entries(const QString &folder, const QRegularExpression &pattern);
    // Makes a new folder of this process, that only this user may enter, under the system's
    // temporary folder: inside "<prefix>-<user id>" when that folder is this user's and closed to
    // others (made so when missing), otherwise straight in the temporary folder. A name another
    // user can foresee is never trusted. Throws ZLVError when no folder can be made. `base`
    // stands for the system's temporary folder when given.
    static QString make_private_temp_folder(const QString &prefix, const QString &base = {});
    // Makes or empties a file that only this user may read or write (logs that may show
    // secrets), never through a link; false when it cannot.
    static bool make_private_file(const QString &path);

    // The bytes this process may still take: the least of the memory the system has available,
    // what its control group leaves it and what its address space limit leaves it; -1 where
    // none of these can be told.
    static qint64 available_memory();

    // Whether writing to `path` would follow a link there (or a chain of them) that the
    // kernel's rule for shared folders refuses to follow: a link in a sticky folder anyone may
    // write to, owned neither by this user nor by the folder's owner, placed there by someone
    // else. The message for users naming the link; empty when the path may be written.
    static QString refused_link_text(const QString &path);

private:
    static void _launch(LaunchKind kind, const QString &path);
};

// A QSaveFile for a file the user named: open() refuses, with refused_link_text as its error,
// to follow a link another user placed at the name.
class CheckedSaveFile : public QSaveFile
{
public:
    using QSaveFile::QSaveFile;

    bool open(OpenMode flags) override
    {
        const QString refused = OSHelper::refused_link_text(fileName());
        if (!refused.isEmpty()) {
            setErrorString(refused);
            return false;
        }
        return QSaveFile::open(flags);
    }
};
