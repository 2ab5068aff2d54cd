#pragma once

// Folders that a test shares with another local user (a database server's own user, a second
// user playing an attacker) must lie where that user may pass. A CI runner's TMPDIR is often its
// owner's alone: such folders then go to the system's shared /tmp.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

inline QString reachable_temp_template(const QString &name)
{
    QString base = QDir::tempPath();
    for (QString d = base; !QDir(d).isRoot() && !d.isEmpty(); d = QFileInfo(d).path()) {
        if (!(QFile::permissions(d) & QFileDevice::ExeOther)) {
            base = QStringLiteral("/tmp");
            break;
        }
    }
    return base + QLatin1Char('/') + name + QStringLiteral("-XXXXXX");
}
