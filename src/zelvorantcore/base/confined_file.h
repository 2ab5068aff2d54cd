#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

// A file written below a folder the user chose (a download's or a copy's target folder). Every
// folder between that one and the file, and the file itself, is made and opened from the chosen
// folder without following a link, so that a link another user placed on the way leads nothing
// out of it: such a link is refused, naming it. The bytes go to a hidden temporary file beside
// the target, whose name carries this process's id (confined_temp_pattern), renamed over the
// target by commit(); it goes when the target is not committed. A replaced file of this user's
// keeps its access bits.
class ConfinedFileTarget
{
public:
    // `root`: the chosen folder, made when missing; `relative`: the path below it, parts joined
    // by "/" (none empty, "." or ".."). Throws ZLVError with the reason.
    ConfinedFileTarget(const QString &root, const QString &relative);
    ~ConfinedFileTarget();
    ConfinedFileTarget(const ConfinedFileTarget &) = delete;
    ConfinedFileTarget &operator=(const ConfinedFileTarget &) = delete;

    // The temporary file, open for reading and writing; it stays this object's.
    int handle() const { return _fd; }
    // The target, for messages.
    const QString &path() const { return _path; }
    // Throws ZLVError when the target cannot be replaced.
    void commit();

    // The message for a link found on the way.
    static QString link_refused_text(const QString &link_path);

private:
    QString _path;
    int _dir = -1;
    int _fd = -1;
    QByteArray _name;
    QByteArray _temp;
    bool _committed = false;
};

// Whether a user other than this one may write into `folder` (as its path leads): it is another
// user's, or its mode lets its group or everyone write. False for a folder that is not there.
bool others_may_write(const QString &folder);

// A file of this user's alone to keep (an autosave): made anew with `mode`, never through a
// link; or, when a regular file of this user is there already, given `mode` and the current
// time, its content left as it is. Refused in a folder another user may write to. Throws
// ZLVError naming the path.
void make_or_touch_own_file(const QString &path, int mode);

// The names of the temporary files of whole-file writers beside their targets (hidden, ".",
// the target's name, ".zlv", the writer's process id, "-", letters and digits, ".tmp"); the first
// capture is the process id.
const QRegularExpression &confined_temp_pattern();
