/*
 * Loads and saves the program's settings and sets up its log. IniDoc keeps a settings text as a
 * list of lines, so comments and blank lines outlast a load and save. ConfBase puts typed reads on
 * top and writes the document out, directly or as part of the current SettingsBatch. CoreConf adds
 * accessors generated from a key list and keeps the proxy password in SecretVault, with only the
 * item's name in the file. Changes and saves run under one mutex that is locked again in nested
 * calls, so it must be recursive. The logger at the end masks credentials, and the settings code
 * reports its failures through it.
 */
#include "core_conf.h"

#include "secret_vault.h"
#include "settings_batch.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <functional>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// IniDoc

static const QString DEFAULT_SECTION = QStringLiteral("DEFAULT");

// Works on a local list and swaps it in after the last line, so a text that fails halfway leaves
// the document as it was.
bool IniDoc::parse(const QString &text, QString *error)
{
    std::vector<Line> lines;
    QString section;
    const QStringList raw = text.split(QLatin1Char('\n'));
    for (int i = 0; i < raw.size(); ++i) {
        QString lineText = raw.at(i);
        // Both line endings are read; to_text() writes "\n" alone.
        if (lineText.endsWith(QLatin1Char('\r')))
            lineText.chop(1);
        // A text ending in a newline splits into one empty piece too many. Kept as a line, it
        // would add a blank line with each load and save.
        if (i == raw.size() - 1 && lineText.isEmpty())
            break; // the final newline
        const QString t = lineText.trimmed();
        Line line;
        line.section = section;
        // Only a "#" or ";" at the start of a line makes a comment: "key = a # b" has the value "a
        // # b".
        if (t.isEmpty() || t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';'))) {
            line.text = lineText;
        } else if (t.startsWith(QLatin1Char('['))) {
            if (!t.endsWith(QLatin1Char(']'))) {
                if (error)
                    *error = QStringLiteral("line %1: a section header lacks its closing \"]\"").arg(i + 1);
                return false;
            }
            section = t.mid(1, t.size() - 2).trimmed();
            line.kind = Line::Section;
            line.section = section;
        } else {
            // Whichever of "=" and ":" comes first separates: "a:b=c" is key "a" with value "b=c",
            // and "dir = C:/x" splits at the "=".
            qsizetype sep = t.indexOf(QLatin1Char('='));
            const qsizetype colon = t.indexOf(QLatin1Char(':'));
            if (sep < 0 || (colon >= 0 && colon < sep))
                sep = colon;
            // Zero means the line starts with the separator and has no key; -1 means there is
            // none. An empty section name, as "[]" gives, counts as no section.
            if (sep <= 0 || section.isEmpty()) {
                if (error)
                    *error = section.isEmpty()
                                 ? QStringLiteral("line %1: a value stands before any section").arg(i + 1)
                                 : QStringLiteral("line %1: expected \"key = value\"").arg(i + 1);
                return false;
            }
            line.kind = Line::Entry;
            line.key = t.left(sep).trimmed();
            line.value = t.mid(sep + 1).trimmed();
        }
        lines.push_back(std::move(line));
    }
    m_lines = std::move(lines);
    // Turns off the fallback to the DEFAULT section in value() and keys(), in case the document
    // held configparser text before.
    m_configparser = false;
    return true;
}

// Comments and blank lines come out as they were read, while entries are written anew as "key =
// value", whatever spacing or separator they had.
QString IniDoc::to_text() const
{
    QString out;
    for (const Line &line : m_lines) {
        switch (line.kind) {
        case Line::Section:
            out += QLatin1Char('[') + line.section + QStringLiteral("]\n");
            break;
        case Line::Entry:
            // Continued values (configparser text) keep their lines, indented.
            out += line.key + QStringLiteral(" = ") + QString(line.value).replace(QLatin1Char('\n'), QStringLiteral("\n\t"))
                   + QLatin1Char('\n');
            break;
        case Line::Other:
            out += line.text + QLatin1Char('\n');
            break;
        }
    }
    return out;
}

// Section names must match in letter case, whereas find_entry() ignores the case of keys.
bool IniDoc::has_section(const QString &section) const
{
    return std::any_of(m_lines.begin(), m_lines.end(), [&](const Line &l) {
        return l.kind == Line::Section && l.section == section;
    });
}

void IniDoc::add_section(const QString &section)
{
    if (has_section(section))
        return;
    // Sets the new section off by one blank line, unless the document is empty or already ends in
    // a blank line.
    if (!m_lines.empty() && !(m_lines.back().kind == Line::Other && m_lines.back().text.trimmed().isEmpty())) {
        Line blank;
        blank.section = m_lines.back().section;
        m_lines.push_back(blank);
    }
    Line header;
    header.kind = Line::Section;
    header.section = section;
    m_lines.push_back(header);
}

// Returns the index into m_lines of the first match, or -1. When parse() read a key twice in a
// section, reading, setting and removing all act on the first one.
int IniDoc::find_entry(const QString &section, const QString &key) const
{
    for (int i = 0; i < int(m_lines.size()); ++i) {
        const Line &l = m_lines[i];
        if (l.kind == Line::Entry && l.section == section
            && l.key.compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

int IniDoc::section_end(const QString &section) const
{
    // After the last entry of the section's last block, or right after its header.
    int end = -1;
    // Comments and blank lines do not move the end. With a header at index 0, an entry at 1, a
    // blank line at 2 and the next header at 3, the result is 2, so a new entry lands above the
    // blank line. The result is -1 when the section does not exist.
    for (int i = 0; i < int(m_lines.size()); ++i) {
        const Line &l = m_lines[i];
        if (l.section != section)
            continue;
        if (l.kind != Line::Other)
            end = i + 1;
    }
    return end;
}

bool IniDoc::has_key(const QString &section, const QString &key) const
{
    return find_entry(section, key) >= 0;
}

// The fallback needs the section itself to exist: in configparser text, a key of DEFAULT is not
// found through an unknown section.
std::optional<QString> IniDoc::value(const QString &section, const QString &key) const
{
    int i = find_entry(section, key);
    if (i < 0 && m_configparser && has_section(section))
        i = find_entry(DEFAULT_SECTION, key);
    if (i < 0)
        return std::nullopt;
    return m_lines[i].value;
}

void IniDoc::set_value(const QString &section, const QString &key, const QString &value)
{
    // Values are single lines in this format.
    QString clean = value;
    // A line break written into the file would make the rest of the value read as a line of its
    // own at the next load. "\r\n" becomes two spaces.
    clean.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    const int i = find_entry(section, key);
    if (i >= 0) {
        m_lines[i].value = clean;
        return;
    }
    // Does nothing when the section exists. It must come before section_end(), which would return
    // -1 for a missing section and put the insertion in front of the list.
    add_section(section);
    Line entry;
    entry.kind = Line::Entry;
    entry.section = section;
    entry.key = key;
    entry.value = clean;
    m_lines.insert(m_lines.begin() + section_end(section), entry);
}

// Tells whether there was something to remove. The section's header stays, even when its last
// entry goes.
bool IniDoc::remove_key(const QString &section, const QString &key)
{
    const int i = find_entry(section, key);
    if (i < 0)
        return false;
    m_lines.erase(m_lines.begin() + i);
    return true;
}

// Names each section once, in the order of the text, even when its header appears twice.
QStringList IniDoc::sections() const
{
    QStringList out;
    for (const Line &l : m_lines)
        if (l.kind == Line::Section && !out.contains(l.section) && !(m_configparser && l.section == DEFAULT_SECTION))
            out << l.section;
    return out;
}

QStringList IniDoc::keys(const QString &section) const
{
    QStringList out;
    for (const Line &l : m_lines)
        if (l.kind == Line::Entry && l.section == section)
            out << l.key;
    // The keys DEFAULT lends come after the section's own, without those the section sets itself.
    // That matches value(), where the section's entry wins.
    if (m_configparser && section != DEFAULT_SECTION && has_section(section))
        for (const Line &l : m_lines)
            if (l.kind == Line::Entry && l.section == DEFAULT_SECTION && !out.contains(l.key))
                out << l.key;
    return out;
}

// Reads the dialect of Python's configparser: indented lines continue a value, keys are
// lower-cased and DEFAULT lends its keys to the other sections. Stricter than parse() in one
// respect: a repeated section or key is an error. As there, the document changes only on success.
bool IniDoc::parse_configparser(const QString &text, QString *error)
{
    // Text after the closing bracket is ignored: "[a] x" opens section "a".
    static const QRegularExpression section_header(QStringLiteral("^\\[(.+)\\]"));
    std::vector<Line> lines;
    std::optional<QString> section;
    int entry = -1;         // the entry whose value an indented line continues
    int indent_level = 0;   // the indentation of the line that started it
    QStringList blank_tail; // blank lines inside a value, kept only when more value follows
    QSet<QString> seen_sections;
    QSet<QString> seen_keys;
    auto fail = [&](int line_no, const QString &why) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(line_no).arg(why);
        return false;
    };
    const QStringList raw = text.split(QLatin1Char('\n'));
    for (int i = 0; i < raw.size(); ++i) {
        QString line_text = raw.at(i);
        if (line_text.endsWith(QLatin1Char('\r')))
            line_text.chop(1);
        const QString value = line_text.trimmed();
        Line line;
        line.section = section.value_or(QString());
        // Comes before the check for continued values, so an indented comment inside a value stays
        // a line of its own and does not become part of it.
        if (value.startsWith(QLatin1Char('#')) || value.startsWith(QLatin1Char(';'))) {
            line.text = line_text;
            lines.push_back(std::move(line));
            continue;
        }
        if (value.isEmpty()) {
            if (entry >= 0)
                blank_tail << QString();
            // The piece after a final newline is not a line of the text and is not stored.
            if (i == raw.size() - 1)
                break;
            line.text = line_text;
            lines.push_back(std::move(line));
            continue;
        }
        // Counts characters, so a tab weighs as much as one space.
        qsizetype indent = 0;
        while (indent < line_text.size() && line_text.at(indent).isSpace())
            ++indent;
        // Any line indented deeper than the one that began the entry belongs to its value, even if
        // it contains "=" or starts with "[". "hosts =" followed by "  a" and "  b" gives the
        // value "\na\nb".
        if (entry >= 0 && indent > indent_level) {
            for (const QString &blank : std::as_const(blank_tail))
                lines[entry].value += QLatin1Char('\n') + blank;
            blank_tail.clear();
            lines[entry].value += QLatin1Char('\n') + value;
            continue;
        }
        blank_tail.clear();
        indent_level = int(indent);
        const QRegularExpressionMatch header = section_header.match(value);
        if (header.hasMatch()) {
            const QString name = header.captured(1);
            if (seen_sections.contains(name))
                return fail(i + 1, QStringLiteral("section \"%1\" appears twice").arg(name));
            seen_sections.insert(name);
            section = name;
            // No entry is open after a header, so an indented line right below it starts an entry
            // instead of continuing the previous section's.
            entry = -1;
            line.kind = Line::Section;
            line.section = name;
            lines.push_back(std::move(line));
            continue;
        }
        if (!section)
            return fail(i + 1, QStringLiteral("a value stands before any section"));
        qsizetype sep = value.indexOf(QLatin1Char('='));
        const qsizetype colon = value.indexOf(QLatin1Char(':'));
        if (sep < 0 || (colon >= 0 && colon < sep))
            sep = colon;
        // Lower-cased before the check for repeats, so "Host" and "host" in one section clash.
        const QString key = sep < 0 ? QString() : value.left(sep).trimmed().toLower();
        if (key.isEmpty())
            return fail(i + 1, QStringLiteral("expected \"key = value\""));
        // A newline cannot occur in either part, since the text was split at newlines; two
        // different pairs therefore never give the same string.
        const QString seen = *section + QLatin1Char('\n') + key;
        if (seen_keys.contains(seen))
            return fail(i + 1, QStringLiteral("key \"%1\" appears twice in section \"%2\"").arg(key, *section));
        seen_keys.insert(seen);
        line.kind = Line::Entry;
        line.key = key;
        line.value = value.mid(sep + 1).trimmed();
        lines.push_back(std::move(line));
        // An index rather than a pointer, because later push_back() calls may move the lines in
        // memory.
        entry = int(lines.size()) - 1;
    }
    m_lines = std::move(lines);
    m_configparser = true;
    return true;
}

// Expands "%(name)s" to another value and "%%" to "%". With "dir = /data", the value "%(dir)s/a"
// gives "/data/a", and "100%%" gives "100%". On failure the result is empty and *error, when
// given, has the reason.
std::optional<QString> IniDoc::interpolated_value(const QString &section, const QString &key, QString *error) const
{
    static constexpr int MAX_DEPTH = 10;
    static const QRegularExpression reference(QStringLiteral("^%\\(([^)]+)\\)s"));
    auto fail = [&](const QString &why) -> std::optional<QString> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const std::optional<QString> raw = value(section, key);
    if (!raw)
        return fail(QStringLiteral("No option \"%1\" in section \"%2\"").arg(key, section));
    // Expands `text` into `out`; false with *why set on a malformed text.
    std::function<bool(const QString &, int, QString &, QString &)> expand =
        [&](const QString &text, int depth, QString &out, QString &why) {
            // The first call has depth 1, so ten levels are allowed. A value that refers to
            // itself, such as "a = %(a)s", ends here at depth 11 instead of recursing without end.
            if (depth > MAX_DEPTH) {
                why = QStringLiteral("Value of \"%1\" in section \"%2\" refers to itself too deeply").arg(key, section);
                return false;
            }
            QString rest = text;
            while (!rest.isEmpty()) {
                const qsizetype p = rest.indexOf(QLatin1Char('%'));
                if (p < 0) {
                    out += rest;
                    break;
                }
                out += rest.left(p);
                rest = rest.mid(p);
                // A "%" at the very end has no next character; the null QChar then leads to the
                // error branch.
                const QChar next = rest.size() > 1 ? rest.at(1) : QChar();
                if (next == QLatin1Char('%')) {
                    out += QLatin1Char('%');
                    rest = rest.mid(2);
                } else if (next == QLatin1Char('(')) {
                    // The pattern is anchored to the start of `rest`, so it can only match the
                    // reference that begins at this "%". A missing ")s" makes it malformed.
                    const QRegularExpressionMatch match = reference.match(rest);
                    if (!match.hasMatch()) {
                        why = QStringLiteral("Bad reference \"%1\" in \"%2\"").arg(rest, key);
                        return false;
                    }
                    const QString name = match.captured(1).toLower();
                    rest = rest.mid(match.capturedLength(0));
                    // Looked up through value(), so a reference may also name a key that only
                    // DEFAULT has.
                    const std::optional<QString> referred = value(section, name);
                    if (!referred) {
                        why = QStringLiteral("\"%1\" in section \"%2\" refers to \"%3\", which does not exist")
                                  .arg(key, section, name);
                        return false;
                    }
                    // The referred text is expanded in turn and appended to the same `out`. A
                    // failure deep down passes up with its own `why`.
                    if (!expand(*referred, depth + 1, out, why))
                        return false;
                } else {
                    why = QStringLiteral("\"%\" must be followed by \"%\" or \"(\" in \"%1\"").arg(key);
                    return false;
                }
            }
            return true;
        };
    QString out;
    QString why;
    if (!expand(*raw, 1, out, why))
        return fail(why);
    return out;
}

// ---------------------------------------------------------------------------------------------
// ConfBase

namespace {

constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Files in the user's configuration folder may hold connection strings with passwords: only
// their owner reads them. Settings elsewhere (the program's own) stay as they are.
bool in_config_dir(const QString &path)
{
    // True only for files directly in the folder, not for those in its subfolders.
    return QDir(QFileInfo(path).absolutePath()) == QDir(CoreDef::CONFIG_DIR());
}

void restrict_to_owner(const QString &path)
{
    // Qt reports the current user's rights next to the owner's, as ReadUser and WriteUser. They
    // are left out of the comparison, or a file of mode 0600 would seem too open and be changed at
    // each load.
    QFile file(path);
    if (in_config_dir(path) && file.exists()
        && (file.permissions() & ~(OWNER_ONLY | QFileDevice::ReadUser | QFileDevice::WriteUser)))
        file.setPermissions(OWNER_ONLY);
}

} // namespace


QString ConfBase::conf_file_path() const
{
    return QDir(get_default_config_dir()).filePath(get_conf_file_name());
}

// No failure is passed to the caller. A missing, unreadable or malformed file leaves `config` as
// it was, which is empty at the start and after reload(), and reads then end in their fallbacks.
void ConfBase::load()
{
    QMutexLocker lock(&m_mutex);
    QFile file(conf_file_path());
    if (!file.exists())
        return;
    // Done before the file is read, so a file made with wider rights is narrowed the first time it
    // is loaded.
    restrict_to_owner(file.fileName());
    if (!file.open(QIODevice::ReadOnly)) {
        log_manager_glbl().get_logger().warning(
            QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
        return;
    }
    auto decode = QStringDecoder(QStringDecoder::Utf8);
    const QString text = decode(file.readAll());
    QString error;
    if (!config.parse(text, &error))
        log_manager_glbl().get_logger().warning(
            QStringLiteral("Settings file %1 is malformed (%2); defaults are used")
                .arg(file.fileName(), error));
}

// A word that is neither yes nor no gives an empty result, not false: " Yes " is true, "2" is
// empty. _get() can thus tell a mistyped flag from one switched off.
static std::optional<bool> parse_flag(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes")
        || t == QLatin1String("on"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no")
        || t == QLatin1String("off"))
        return false;
    return std::nullopt;
}

// Throws for a missing section, a missing key and a text that does not convert, each with its own
// message. "1.5" read as Int is such a failure, not 1.
QVariant ConfBase::_get(const QString &section, const QString &key, ValueType type) const
{
    QMutexLocker lock(&m_mutex);
    if (!config.has_section(section))
        throw ZLVError(QStringLiteral("No section \"%1\" in %2").arg(section, get_conf_file_name()));
    const auto text = config.value(section, key);
    if (!text)
        throw ZLVError(QStringLiteral("No key \"%1\" in section \"%2\" of %3")
                           .arg(key, section, get_conf_file_name()));
    bool ok = true;
    QVariant out;
    switch (type) {
    case ValueType::Flag: {
        const auto flag = parse_flag(*text);
        ok = flag.has_value();
        out = flag.value_or(false);
        break;
    }
    case ValueType::Int:
        out = text->trimmed().toInt(&ok);
        break;
    case ValueType::Float: {
        const double v = text->trimmed().toDouble(&ok);
        ok = ok && std::isfinite(v);
        out = v;
        break;
    }
    case ValueType::Text:
        out = *text;
        break;
    }
    if (!ok)
        throw ZLVError(QStringLiteral("The value \"%1\" of %2.%3 is not of the expected type")
                           .arg(*text, section, key));
    return out;
}

// A value of the wrong type counts the same as a missing one and gives the fallback, without a log
// entry.
QVariant ConfBase::_get_or(const QString &section, const QString &key, ValueType type,
                           const QVariant &fallback) const
{
    try {
        return _get(section, key, type);
    } catch (const ZLVError &) {
        return fallback;
    }
}

// Reports failures in the result, and logs them, instead of throwing. Success means the file is
// written or, inside a batch, only that its text is staged.
OPResult ConfBase::_save()
{
    QMutexLocker lock(&m_mutex);
    const QString path = conf_file_path();
    const bool private_file = in_config_dir(path);
    const bool made = private_file ? CoreDef::make_config_dir() : QDir().mkpath(QFileInfo(path).absolutePath());
    if (!made) {
        const QString msg = QStringLiteral("Cannot create the folder of %1").arg(path);
        log_manager_glbl().get_logger().error(msg);
        return OPResult::fail(msg);
    }
    // The undo is registered before the text is staged. If the batch is given up, the changes
    // already made to `config` are dropped by reading the file again.
    if (SettingsBatch *batch = SettingsBatch::current()) {
        // Written with the other settings of the batch, or not at all: then the document is
        // read again.
        batch->on_abort([this] { reload(); }, this);
        try {
            batch->stage(path, config.to_text().toUtf8(),
                         private_file ? OWNER_ONLY
                                      : OWNER_ONLY | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        } catch (const ZLVError &error) {
            log_manager_glbl().get_logger().error(error.message());
            return OPResult::fail(error.message());
        }
        return OPResult::ok();
    }
    // The bytes go to a temporary file that replaces the settings file at commit(), so a write
    // that fails halfway leaves the old settings whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        const QString msg = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        log_manager_glbl().get_logger().error(msg);
        return OPResult::fail(msg);
    }
    // QSaveFile copies the mode of the file it replaces.
    if (private_file)
        file.setPermissions(OWNER_ONLY);
    // The result of write() needs no check of its own: QSaveFile remembers a write error, and
    // commit() then fails.
    file.write(config.to_text().toUtf8());
    if (!file.commit()) {
        const QString msg = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        log_manager_glbl().get_logger().error(msg);
        return OPResult::fail(msg);
    }
    return OPResult::ok();
}

void ConfBase::reload()
{
    QMutexLocker lock(&m_mutex);
    // Emptied first, because load() leaves `config` untouched when the file is missing or
    // malformed, and old values would stay. Changes not yet saved are lost.
    config = IniDoc();
    load();
}

// The lock spans the change and the save, so no other thread's change comes between them. When the
// save fails, the new value stays in memory and the result tells of the failure.
OPResult ConfBase::_save_value(const QString &section, const QString &key, const QString &text)
{
    QMutexLocker lock(&m_mutex);
    config.set_value(section, key, text);
    return _save();
}

// ---------------------------------------------------------------------------------------------
// CoreConf

CoreConf::CoreConf()
{
    load();
}

QString CoreConf::get_default_config_dir() const
{
    return CoreDef::CONFIG_DIR();
}

// One overload for each value type, so that the macro below can write a key of whichever type with
// the same call. The texts must be ones _get() reads back.
static QVariant to_conf_text(bool v) { return ConfBase::flag_text(v); }
static QVariant to_conf_text(int v) { return QString::number(v); }
// Seventeen significant digits are enough for a double to read back as exactly the same number.
[[maybe_unused]] static QVariant to_conf_text(double v) { return QString::number(v, 'g', 17); }
static QVariant to_conf_text(const QString &v) { return v; }

// Makes a getter and a setter from each row of the key list: section "network" with key
// "proxy_port" becomes network__proxy_port() and set_network__proxy_port(). The getter answers
// with the row's fallback when the value is missing or malformed; the setter writes the file at
// once or stages it in the current batch.
#define ZLV_DEFINE_KEY(kind, type, section, key, fallback)                                        \
    type CoreConf::section##__##key() const                                                       \
    {                                                                                             \
        return _get_or(QStringLiteral(#section), QStringLiteral(#key), ValueType::kind,           \
                       QVariant::fromValue<type>(fallback))                                       \
            .value<type>();                                                                       \
    }                                                                                             \
    OPResult CoreConf::set_##section##__##key(const type &value)                                  \
    {                                                                                             \
        return _save_value(QStringLiteral(#section), QStringLiteral(#key),                        \
                           to_conf_text(value).toString());                                       \
    }
ZLV_CORE_CONF_KEYS(ZLV_DEFINE_KEY)
#undef ZLV_DEFINE_KEY

static const QString NETWORK_SECTION = QStringLiteral("network");
static const QString PLAIN_PROXY_PASSWORD = QStringLiteral("proxy_pwd");
// This key holds the name of the vault's item, never the password itself.
static const QString PROXY_PASSWORD_ITEM = QStringLiteral("proxy_pwd_item");

// The first call settles the password and later ones answer from m_proxy_password until reload()
// clears it. A password still in plain text in the file wins over the vault's item and is moved to
// the vault on the way.
QString CoreConf::network__proxy_password() const
{
    QMutexLocker lock(&config_mutex());
    if (m_proxy_password)
        return *m_proxy_password;
    const std::optional<QString> plain = config.value(NETWORK_SECTION, PLAIN_PROXY_PASSWORD);
    const QString item = config.value(NETWORK_SECTION, PROXY_PASSWORD_ITEM).value_or(QString());
    QString password;
    if (plain) {
        password = *plain;
        // The const_cast is needed because the move rewrites `config` and the file. The password
        // returned is the same whether or not the move works.
        const_cast<CoreConf *>(this)->_move_plain_proxy_password(*plain, item);
    } else {
        password = SecretVault::read_secret(item).value_or(QString());
    }
    m_proxy_password = password;
    return password;
}

void CoreConf::_move_plain_proxy_password(const QString &plain, const QString &old_item)
{
    // The vault takes the password before the plain key leaves the file, so it is always kept in
    // one of the two places. When the vault gives no item name, nothing is changed and the plain
    // text stays.
    const QString new_item = plain.isEmpty() ? QString() : SecretVault::keep_secret(plain);
    if (!plain.isEmpty() && new_item.isEmpty())
        return;
    config.remove_key(NETWORK_SECTION, PLAIN_PROXY_PASSWORD);
    if (new_item.isEmpty())
        config.remove_key(NETWORK_SECTION, PROXY_PASSWORD_ITEM);
    else
        config.set_value(NETWORK_SECTION, PROXY_PASSWORD_ITEM, new_item);
    // Until the file is written it still refers to the old state, so a failed save drops the new
    // item and puts both keys back as they were.
    if (!_save().success) {
        // The file keeps the password as it was, to be moved at a later start.
        SecretVault::forget_secret(new_item);
        config.set_value(NETWORK_SECTION, PLAIN_PROXY_PASSWORD, plain);
        if (old_item.isEmpty())
            config.remove_key(NETWORK_SECTION, PROXY_PASSWORD_ITEM);
        else
            config.set_value(NETWORK_SECTION, PROXY_PASSWORD_ITEM, old_item);
        return;
    }
    // Inside a batch the file is not written yet, so it is still open which item it will name. The
    // old one goes when the batch commits, the new one when it is given up.
    if (SettingsBatch *batch = SettingsBatch::current()) {
        batch->on_commit([old_item] { SecretVault::forget_secret(old_item); });
        batch->on_abort([new_item] { SecretVault::forget_secret(new_item); });
    } else {
        SecretVault::forget_secret(old_item);
    }
}

// An empty password clears the setting: the item's key leaves the file and the vault's old item is
// forgotten. The old item goes only after the save, since until then the file still names it.
OPResult CoreConf::set_network__proxy_password(const QString &password)
{
    QMutexLocker lock(&config_mutex());
    const QString old_item = config.value(NETWORK_SECTION, PROXY_PASSWORD_ITEM).value_or(QString());
    const bool had_plain = config.has_key(NETWORK_SECTION, PLAIN_PROXY_PASSWORD);
    // Nothing to do only if the password is the same and also properly kept. A password that had
    // no vault item fits the first part but not the last: old_item is empty while the password is
    // not, so setting it again gives the keyring another try.
    if (!had_plain && network__proxy_password() == password && old_item.isEmpty() == password.isEmpty())
        return OPResult::ok();
    const QString new_item = password.isEmpty() ? QString() : SecretVault::keep_secret(password);
    config.remove_key(NETWORK_SECTION, PLAIN_PROXY_PASSWORD);
    if (new_item.isEmpty())
        config.remove_key(NETWORK_SECTION, PROXY_PASSWORD_ITEM);
    else
        config.set_value(NETWORK_SECTION, PROXY_PASSWORD_ITEM, new_item);
    // Set even when the vault kept nothing, so that the password works for this session.
    m_proxy_password = password;
    const OPResult saved = _save();
    if (!saved.success) {
        SecretVault::forget_secret(new_item);
        // Brings `config` back to what the file holds and clears the remembered password, which is
        // no longer the one in force.
        reload();
        return saved;
    }
    if (SettingsBatch *batch = SettingsBatch::current()) {
        batch->on_commit([old_item] { SecretVault::forget_secret(old_item); });
        batch->on_abort([new_item] { SecretVault::forget_secret(new_item); });
    } else {
        SecretVault::forget_secret(old_item);
    }
    if (!password.isEmpty() && new_item.isEmpty())
        return OPResult::ok(QStringLiteral("The proxy password serves this session only and is not saved: no keyring "
                                          "answers."));
    return OPResult::ok();
}

// The remembered password goes under the same lock as the document, so no thread can pair the
// newly read settings with the old password.
void CoreConf::reload()
{
    QMutexLocker lock(&config_mutex());
    ConfBase::reload();
    m_proxy_password.reset();
}

void CoreConf::apply_proxy_settings() const
{
    // Without a host the password is not asked for, so the vault is left alone when no proxy is
    // set.
    const QString host = network__proxy_host().trimmed();
    if (host.isEmpty()) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        return;
    }
    const int port = network__proxy_port();
    // A port outside 1 to 65535 becomes 8080. Without the check the cast would wrap: 70000 would
    // turn into 4464.
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, host, quint16(port > 0 && port < 65536 ? port : 8080),
                        network__proxy_user(), network__proxy_password());
    QNetworkProxy::setApplicationProxy(proxy);
}

// Copies the setting as it stands now; the flag does not follow later changes by itself.
void CoreConf::apply_debug_mode() const
{
    CoreDef::DEBUG = general__debug();
}

// Must name the same file as the path LogManager builds for itself below.
QString CoreConf::log_path() const
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("zelvorant.log"));
}

// The first of the variables that is set and not empty wins; without one the answer is "user", so
// the result is never empty.
QString CoreConf::current_username() const
{
    for (const char *var : {"USER", "USERNAME", "LOGNAME"}) {
        const QString name = qEnvironmentVariable(var);
        if (!name.isEmpty())
            return name;
    }
    return QStringLiteral("user");
}

CoreConf &core_conf_glbl()
{
    // Built on the first call, which reads the settings file; the language makes that first call
    // thread-safe.
    static CoreConf conf;
    return conf;
}

// ---------------------------------------------------------------------------------------------
// Logging

Logger::Logger(std::shared_ptr<spdlog::logger> impl)
    : m_impl(std::move(impl)), m_extra_sinks(std::make_shared<spdlog::sinks::dist_sink_mt>())
{
    // Added before anyone logs; later additions go through the thread-safe distributor.
    m_impl->sinks().push_back(m_extra_sinks);
}

void Logger::add_sink(const std::shared_ptr<spdlog::sinks::sink> &sink)
{
    // The cast holds because the constructor puts a dist_sink_mt there. Its own lock allows sinks
    // to come and go while other threads log.
    std::static_pointer_cast<spdlog::sinks::dist_sink_mt>(m_extra_sinks)->add_sink(sink);
}

void Logger::remove_sink(const std::shared_ptr<spdlog::sinks::sink> &sink)
{
    // Sinks are compared by pointer, so the caller must pass the very one it added.
    std::static_pointer_cast<spdlog::sinks::dist_sink_mt>(m_extra_sinks)->remove_sink(sink);
}

// Every line is masked: callers log connection strings and errors that may quote them.
void Logger::debug(const QString &msg) const
{
    // Given as the only argument, the text is logged as it is; braces in it are not taken for
    // format fields.
    m_impl->debug(mask_credentials(msg).toStdString());
}

void Logger::info(const QString &msg) const
{
    m_impl->info(mask_credentials(msg).toStdString());
}

static QString with_exception(const QString &msg, bool exc_info)
{
    if (!exc_info)
        return mask_credentials(msg);
    // The exception's text is joined on before masking, so credentials quoted in it are masked as
    // well.
    const QString text = exception_text();
    return mask_credentials(text.isEmpty() ? msg : msg + QStringLiteral(" | exception: ") + text);
}

void Logger::warning(const QString &msg, bool exc_info) const
{
    m_impl->warn(with_exception(msg, exc_info).toStdString());
}

void Logger::error(const QString &msg, bool exc_info) const
{
    m_impl->error(with_exception(msg, exc_info).toStdString());
    m_impl->flush();
}

void Logger::flush() const
{
    m_impl->flush();
}

LogManager::LogManager()
{
    // The path is worked out here and not asked of core_conf_glbl(): loading the settings may log
    // a warning, which would call log_manager_glbl() again while its static object is still being
    // built.
    std::vector<spdlog::sink_ptr> sinks;
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    // Only warnings and errors reach the console. The logger's own level is set to debug below, so
    // the file gets the finer records too.
    console->set_level(spdlog::level::warn);
    sinks.push_back(console);
    // The log file path is fixed by the core configuration; the folder may not exist yet.
    const QString path = QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("zelvorant.log"));
    // When the folder or the file cannot be made, the console sink remains and the program runs on
    // without a log file.
    if (CoreDef::make_config_dir()) {
        try {
            // The file rotates at 5 MiB and three older ones are kept, so the log takes about 20
            // MiB at most.
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                path.toStdString(), 5 * 1024 * 1024, 3));
        } catch (const spdlog::spdlog_ex &e) {
            // Written straight to stderr, because the logger does not exist yet at this point.
            std::fprintf(stderr, "zelvorant: log file unavailable: %s\n", e.what());
        }
    }
    auto impl = std::make_shared<spdlog::logger>("zelvorant", sinks.begin(), sinks.end());
    impl->set_level(spdlog::level::debug);
    // Every record reaches the file at once: a crash must not take the last minutes with it.
    impl->flush_on(spdlog::level::trace);
    impl->set_pattern("%Y-%m-%d %H:%M:%S.%e %l [%t] %v");
    m_logger = std::make_unique<Logger>(impl);
}

Logger &LogManager::get_logger()
{
    return *m_logger;
}

LogManager &log_manager_glbl()
{
    static LogManager manager;
    return manager;
}
