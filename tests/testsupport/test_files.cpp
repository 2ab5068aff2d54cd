/*
 * Writes and reads test files with plain QFile calls and assembles a small workbook out of XML
 * parts through ZipWriter. Both write_file() overloads end in the one that takes a path, which
 * stops the process on failure, while write_all() and read_all() report a failure through their
 * result.
 */
#include "test_files.h"

#include "zelvorantcore/base/zip_util.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

QString write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture %s", qPrintable(path));
    return path;
}

QString write_file(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    return write_file(dir.filePath(name), bytes);
}

QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool write_all(const QString &path, const QByteArray &bytes)
{
    // Makes no folder, unlike write_file(): a missing parent folder counts as a refused write.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList entries_under(const QString &folder)
{
    QStringList found;
    // System is needed to list broken symbolic links and special files too.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

void write_workbook(const QString &path, const QStringList &sheets)
{
    ZipWriter zip(path);
    QByteArray list;
    QByteArray rels;
    for (qsizetype i = 0; i < sheets.size(); ++i) {
        // The number ties three parts together: for the second sheet, rId2 in the workbook points
        // to rId2 in the relationships, whose target is worksheets/sheet2.xml, relative to xl/.
        const QByteArray n = QByteArray::number(i + 1);
        list += "<sheet name=\"" + sheets[i].toUtf8() + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        zip.add(QStringLiteral("xl/worksheets/sheet%1.xml").arg(i + 1),
                "<worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>v</t></is></c></row>"
                "<row r=\"2\"><c><v>" + n + "</v></c></row></sheetData></worksheet>");
    }
    zip.add(QStringLiteral("xl/workbook.xml"),
            "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" + list +
                "</sheets></workbook>");
    zip.add(QStringLiteral("xl/_rels/workbook.xml.rels"), "<Relationships>" + rels + "</Relationships>");
    zip.close();
}
