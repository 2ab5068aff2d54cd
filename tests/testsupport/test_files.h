#pragma once

// Files a test lays out for the code under test and reads back from it.
#include <QByteArray>
#include <QString>
#include <QStringList>

class QTemporaryDir;

// Writes `bytes` to `path`, making its folder first. A fixture that cannot be written stops the
// run: every check after it would be about a file that is not there.
QString write_file(const QString &path, const QByteArray &bytes);
QString write_file(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes);

// The file's bytes, or "<missing>" when it cannot be read (never equal to what a test wrote).
QByteArray read_all(const QString &path);

// Whether all of `bytes` went into the file: for writes that may be refused on purpose.
bool write_all(const QString &path, const QByteArray &bytes);

// Every entry below `folder`, hidden ones too, as full paths.
QStringList entries_under(const QString &folder);

// A workbook as a spreadsheet program writes it, with sheets of these names; sheet n holds a
// column "v" with the one value n.
void write_workbook(const QString &path, const QStringList &sheets);
