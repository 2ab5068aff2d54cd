#pragma once

// This run of the client as the next run sees it: a marker file written at start and removed at
// a clean exit, holding the autosaves this run wrote. A marker whose run is gone (the process
// ended without removing it) names work that can be offered again. Every run holds a lock beside
// its marker, so a marker of another client that still runs is never taken for a crashed one.
// GUI thread only.

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

class AppSession
{
public:
    AppSession() = default;
    ~AppSession();
    AppSession(const AppSession &) = delete;
    AppSession &operator=(const AppSession &) = delete;

    // Where the markers and their locks lie (in the configuration folder).
    static QString sessions_dir();
    static QString marker_suffix() { return QStringLiteral(".session"); }
    static QString lock_suffix() { return QStringLiteral(".lock"); }

    // Collects the autosaves of runs that did not end cleanly (those still on disk), removes
    // their markers, then writes this run's marker and takes its lock. Failures are logged: a
    // client without a marker still runs. Once per run; a second call does nothing.
    void begin();
    // A clean exit: the marker and the lock go. Nothing happens before begin().
    void end();
    bool active() const { return bool(_lock); }

    // This run's identity, the same from first use to the end of the process (also without
    // begin(), as in tests and tools).
    const QString &id();
    // What an unsaved page's autosave carries beside the page name: this run and the page's id,
    // so that no two pages, in this client or another of the same user, share one file.
    QString page_autosave_key(int tab_id);
    // The page name an autosave of an unsaved page was written for: its base name without the
    // key of page_autosave_key (older autosaves carry the page name alone).
    static QString page_name_of_autosave(const QString &base_name);

    // Records an autosave this run wrote, so a crash of this run offers it. Never throws.
    void note_autosave(const QString &path) noexcept;
    // The autosaves left by runs that crashed, in the order their markers named them; empty
    // once taken.
    QStringList take_recoverable_autosaves();
    const QStringList &recoverable_autosaves() const { return _recoverable; }
    // Whether `path` is one of the autosaves take_recoverable_autosaves() gave.
    bool was_offered(const QString &path) const;

private:
    void _write_marker();

    QString _id;
    QString _marker_path;
    std::unique_ptr<QLockFile> _lock;
    QStringList _autosaves;
    QStringList _recoverable;
    QStringList _offered;
};

// The process's session.
AppSession &app_session_glbl();
