#pragma once

// What tests of a real worker look at from outside: its processes, and training data slow enough
// that a model build is still running when the test acts.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>

#include <algorithm>

// Training data for a classification of `kind`: 100,000 rows keep a model build busy for well over
// a minute.
inline QByteArray slow_training_rows(int rows)
{
    QByteArray csv = "a,b,c,kind\n";
    for (int i = 0; i < rows; ++i)
        csv += QByteArray::number(i % 97) + ',' + QByteArray::number((i * 31) % 89) + ',' +
               QByteArray::number((i * 17) % 83) + ',' + ((i % 97 + (i * 31) % 89) % 3 ? "p" : "q") + '\n';
    return csv;
}

// Processes not yet ended whose command line holds every one of `parts`.
inline QList<qint64> processes_with(const QStringList &parts)
{
    QList<qint64> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!numeric || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray args = cmdline.readAll();
        if (!std::all_of(parts.cbegin(), parts.cend(), [&args](const QString &part) { return args.contains(part.toUtf8()); }))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().split(')').last().trimmed().startsWith('Z'))
            continue;
        pids << pid;
    }
    return pids;
}
