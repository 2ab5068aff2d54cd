#include "xlsx_read.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "zelvorantcore/base/zip_util.h"

#include <QHash>
#include <QIODevice>
#include <QXmlStreamReader>

#include <memory>

namespace xlsx {

std::optional<CellRef> parse_cell_ref(QStringView ref)
{
    qsizetype i = 0;
    int col = 0;
    for (; i < ref.size(); ++i) {
        char16_t c = ref[i].unicode();
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
        if (c < u'A' || c > u'Z')
            break;
        col = col * 26 + (c - u'A' + 1);
        if (col > MAX_COLS)
            return std::nullopt;
    }
    if (i == 0 || i == ref.size())
        return std::nullopt;
    int row = 0;
    for (; i < ref.size(); ++i) {
        const char16_t c = ref[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        row = row * 10 + (c - u'0');
        if (row > MAX_ROWS)
            return std::nullopt;
    }
    if (row < 1)
        return std::nullopt;
    return CellRef{row - 1, col - 1};
}

bool next_token(QXmlStreamReader &xml)
{
    const QXmlStreamReader::TokenType token = xml.readNext();
    return token != QXmlStreamReader::Invalid && token != QXmlStreamReader::EndDocument;
}

QString read_rich_text(QXmlStreamReader &xml, QStringView end_name)
{
    QString text;
    int phonetic = 0;
    while (next_token(xml)) {
        if (xml.isStartElement()) {
            if (xml.name() == QLatin1String("rPh"))
                ++phonetic;
            else if (xml.name() == QLatin1String("t") && phonetic == 0)
                text += xml.readElementText();
        } else if (xml.isEndElement()) {
            if (xml.name() == QLatin1String("rPh"))
                --phonetic;
            else if (xml.name() == end_name)
                break;
        }
    }
    return text;
}

QList<Sheet> read_sheets(ZipReader &zip)
{
    QList<Sheet> sheets;
    const QString workbook = QStringLiteral("xl/workbook.xml");
    if (!zip.has(workbook))
        return sheets;
    // Relation id -> entry; a target is relative to xl/ unless it starts at the archive's root.
    QHash<QString, QString> targets;
    const QString rels = QStringLiteral("xl/_rels/workbook.xml.rels");
    if (zip.has(rels)) {
        QXmlStreamReader xml(zip.read(rels));
        while (next_token(xml)) {
            if (xml.isStartElement() && xml.name() == QLatin1String("Relationship")) {
                const QString target = xml.attributes().value(QLatin1String("Target")).toString();
                targets.insert(xml.attributes().value(QLatin1String("Id")).toString(),
                               target.startsWith(QLatin1Char('/')) ? target.mid(1) : QStringLiteral("xl/") + target);
            }
        }
    }
    QXmlStreamReader xml(zip.read(workbook));
    while (next_token(xml)) {
        if (xml.isStartElement() && xml.name() == QLatin1String("sheet")) {
            // The relation id is r:id; its prefix varies between writers.
            QString rel_id;
            for (const QXmlStreamAttribute &attr : xml.attributes()) {
                if (attr.name() == QLatin1String("id"))
                    rel_id = attr.value().toString();
            }
            sheets.append({xml.attributes().value(QLatin1String("name")).toString(),
                           rel_id.isEmpty() ? QString() : targets.value(rel_id)});
        }
    }
    return sheets;
}

QString sheet_entry(const QList<Sheet> &sheets, const QString &name)
{
    for (const Sheet &sheet : sheets) {
        if (sheet.name == name)
            return sheet.entry;
    }
    return {};
}

QString sheet_entry(const QList<Sheet> &sheets, qsizetype index)
{
    return index >= 0 && index < sheets.size() ? sheets.at(index).entry : QString();
}

QString first_sheet_entry(ZipReader &zip)
{
    const QString entry = sheet_entry(read_sheets(zip), 0);
    if (!entry.isEmpty() && zip.has(entry))
        return entry;
    if (zip.has(QStringLiteral("xl/worksheets/sheet1.xml")))
        return QStringLiteral("xl/worksheets/sheet1.xml");
    for (const QString &name : zip.names()) {
        if (name.startsWith(QLatin1String("xl/worksheets/")) && name.endsWith(QLatin1String(".xml")))
            return name;
    }
    return {};
}

std::vector<QString> read_shared_strings(ZipReader &zip, const std::atomic_bool *cancel)
{
    std::vector<QString> strings;
    const QString entry = QStringLiteral("xl/sharedStrings.xml");
    if (!zip.has(entry))
        return strings;
    const std::unique_ptr<QIODevice> device = zip.open_entry(entry);
    QXmlStreamReader xml(device.get());
    while (next_token(xml)) {
        zlv_detail::check_cancel(cancel);
        if (xml.isStartElement() && xml.name() == QLatin1String("si"))
            strings.push_back(read_rich_text(xml, u"si"));
    }
    // Damage in the compressed data shows as a read failure or, at the end, a checksum error.
    zip.close_entry(*device, entry);
    if (xml.hasError())
        throw ZLVError(QStringLiteral("The workbook's texts cannot be read: %1").arg(xml.errorString()));
    return strings;
}

} // namespace xlsx
