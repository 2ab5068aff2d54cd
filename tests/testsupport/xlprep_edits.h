#pragma once

// Edits to a workbook of Excel preparation as a spreadsheet application saves them: the data
// sheet's XML is changed, and every text cell is stored in the shared texts.

#include "zelvorantcore/base/zip_util.h"

#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

// Rewrites the data sheet of a workbook with `edit`, then stores every text cell the way
// spreadsheet applications do: in the shared texts, referred to by index.
inline void edit_workbook(const QString &path, const std::function<void(QString &)> &edit)
{
    QMap<QString, QByteArray> entries;
    {
        ZipReader zip;
        QVERIFY(zip.open(path));
        for (const QString &name : zip.names())
            entries.insert(name, zip.read(name));
    }
    QString sheet = QString::fromUtf8(entries.value(QStringLiteral("xl/worksheets/sheet1.xml")));
    edit(sheet);
    QStringList shared;
    static const QRegularExpression inline_text(
        QStringLiteral("<c r=\"([A-Z]+[0-9]+)\"( s=\"1\")? t=\"inlineStr\"><is><t xml:space=\"preserve\">(.*?)</t></is></c>"));
    QString out;
    qsizetype last = 0;
    for (auto it = inline_text.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += sheet.mid(last, m.capturedStart() - last);
        out += QStringLiteral("<c r=\"%1\"%2 t=\"s\"><v>%3</v></c>").arg(m.captured(1), m.captured(2)).arg(shared.size());
        shared << m.captured(3);
        last = m.capturedEnd();
    }
    out += sheet.mid(last);
    entries.insert(QStringLiteral("xl/worksheets/sheet1.xml"), out.toUtf8());
    QString sst = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst "
                                 "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">");
    for (const QString &text : std::as_const(shared))
        sst += QStringLiteral("<si><t>%1</t></si>").arg(text);
    entries.insert(QStringLiteral("xl/sharedStrings.xml"), (sst + QStringLiteral("</sst>")).toUtf8());
    ZipWriter zip(path);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        zip.add(it.key(), it.value());
    zip.close();
}

// Deletes a sheet row as an application does: the rows below move up.
inline void delete_row(QString &sheet, int row)
{
    sheet.remove(QRegularExpression(QStringLiteral("<row r=\"%1\".*?</row>").arg(row)));
    static const QRegularExpression refs(QStringLiteral("r=\"([A-Z]*)([0-9]+)\""));
    QString out;
    qsizetype last = 0;
    for (auto it = refs.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const int number = m.captured(2).toInt();
        out += sheet.mid(last, m.capturedStart() - last);
        out += QStringLiteral("r=\"%1%2\"").arg(m.captured(1)).arg(number > row ? number - 1 : number);
        last = m.capturedEnd();
    }
    sheet = out + sheet.mid(last);
}

// Deletes the last sheet column (its cells go, nothing moves).
inline void delete_column(QString &sheet, const QString &letter)
{
    sheet.remove(QRegularExpression(QStringLiteral("<c r=\"%1[0-9]+\"[^>]*>.*?</c>").arg(letter)));
}

