/*
 * Maps typed settings onto texts in one sectioned settings file. A getter asks _get of the base
 * class for a typed value and turns an exception into the key's default or into no value; a setter
 * makes a text of its value and hands it to _save_in_document or to the base class's _save_value.
 * Dates leave through timestamp_text and come back through from_timestamp, so the two must agree
 * on unit and form. The document in memory is shared state, loaded on construction and again when
 * the folder changes.
 */
#include "appsettings.h"

#include <QCoreApplication>
#include <QDir>

#include <charconv>
#include <cmath>

AppConf::AppConf(const QString &config_dir) : _config_dir(config_dir)
{
    // Virtual calls reach this class's folder and file name only once the base constructor is
    // done, and _config_dir is set by then, so loading belongs here.
    load();
}

QString AppConf::get_default_config_dir() const
{
    if (!_config_dir.isEmpty())
        return _config_dir;
    // The folder the client's program lies in; before the application object exists the
    // working folder is the best guess.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}

void AppConf::use_config_dir(const QString &config_dir)
{
    // Set before reload(), so that get_default_config_dir() already answers with the new folder.
    // An empty text leads back to the default folder.
    _config_dir = config_dir;
    reload();
}

bool AppConf::_flag(const char *section, const char *key, bool fallback) const
{
    try {
        return _get(QString::fromLatin1(section), QString::fromLatin1(key), ValueType::Flag).toBool();
    } catch (...) {
        return fallback;
    }
}

std::optional<QDateTime> AppConf::_date(const char *section, const char *key) const
{
    try {
        return from_timestamp(
            _get(QString::fromLatin1(section), QString::fromLatin1(key), ValueType::Float).toDouble());
    } catch (...) {
        return std::nullopt;
    }
}

OPResult AppConf::_save_in_document(const char *section, const char *key, const QString &text)
{
    // The mutex stays held over the change and the write, so no other holder of it can alter the
    // document between the two.
    QMutexLocker lock(&config_mutex());
    const QString sectionName = QString::fromLatin1(section);
    if (!config.has_section(sectionName))
        config.add_section(sectionName);
    config.set_value(sectionName, QString::fromLatin1(key), text);
    return _save();
}

QString AppConf::timestamp_text(const QDateTime &date_time)
{
    const double seconds = double(date_time.toMSecsSinceEpoch()) / 1000.0;
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back to the same double:
    // 1700000000123 ms become 1700000000.123. Whole seconds come out without a point, so
    // 1700000000 gets .0 added below.
    const auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    QString text = QString::fromLatin1(buf, res.ptr - buf);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

std::optional<QDateTime> AppConf::from_timestamp(double seconds)
{
    // NaN would pass the range test below, since both comparisons are false for it.
    if (!std::isfinite(seconds))
        return std::nullopt;
    // Years 1 to 9999, like the conversions the file may also be edited with.
    static constexpr double min_seconds = -62135596800.0;
    static constexpr double max_seconds = 253402300799.0;
    if (seconds < min_seconds || seconds > max_seconds)
        return std::nullopt;
    // Rounding recovers the exact millisecond when the product falls just beside a whole number;
    // truncation could lose one.
    const QDateTime dt =
        QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::LocalTime);
    if (!dt.isValid())
        return std::nullopt;
    return dt;
}

bool AppConf::help__development_mode() const
{
    return _flag("help", "development_mode", false);
}

std::optional<bool> AppConf::display_welcome_dialog() const
{
    try {
        return _get(QStringLiteral("general"), QStringLiteral("display_welcome_dialog"), ValueType::Flag)
            .toBool();
    } catch (...) {
        return std::nullopt;
    }
}

OPResult AppConf::display_welcome_dialog(bool is_default)
{
    return _save_in_document("general", "display_welcome_dialog", flag_text(is_default));
}

int AppConf::gpt__max_words() const
{
    try {
        return _get(QStringLiteral("gpt"), QStringLiteral("max_words"), ValueType::Int).toInt();
    } catch (...) {
        return 250;
    }
}

bool AppConf::gpt__advanced_on() const
{
    return _flag("gpt", "advanced_on", false);
}

OPResult AppConf::gpt__advanced_on(bool advanced_on)
{
    return _save_in_document("gpt", "advanced_on", flag_text(advanced_on));
}

std::optional<QDateTime> AppConf::last_check_dates__tutorial() const
{
    return _date("last_check_dates", "tutorial");
}

OPResult AppConf::last_check_dates__tutorial(const QDateTime &check_date)
{
    return _save_in_document("last_check_dates", "tutorial", timestamp_text(check_date));
}

std::optional<QDateTime> AppConf::last_check_dates__node_version() const
{
    return _date("last_check_dates", "node_version");
}

OPResult AppConf::last_check_dates__node_version(const QDateTime &check_date)
{
    return _save_in_document("last_check_dates", "node_version", timestamp_text(check_date));
}

bool AppConf::confirmation_settings__warn_for_unsaved_while_closing() const
{
    return _flag("confirmation_settings", "warn_for_unsaved_while_closing", true);
}

OPResult AppConf::confirmation_settings__warn_for_unsaved_while_closing(bool value)
{
    return _save_value(QStringLiteral("confirmation_settings"),
                       QStringLiteral("warn_for_unsaved_while_closing"), flag_text(value));
}

bool AppConf::confirmation_settings__remind_how_k8s_terminal_works() const
{
    return _flag("confirmation_settings", "remind_how_k8s_terminal_works", true);
}

OPResult AppConf::confirmation_settings__remind_how_k8s_terminal_works(bool value)
{
    return _save_value(QStringLiteral("confirmation_settings"),
                       QStringLiteral("remind_how_k8s_terminal_works"), flag_text(value));
}

std::optional<QString> AppConf::cloud__last_region_key() const
{
    try {
        const QString text =
            _get(QStringLiteral("cloud"), QStringLiteral("last_region_key"), ValueType::Text).toString();
        if (text.isEmpty())
            return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

OPResult AppConf::cloud__last_region_key(const QString &value)
{
    const std::optional<QString> current = cloud__last_region_key();
    // With nothing stored, only a null text counts as unchanged; an empty but non-null one is
    // still written. With "eu" stored, "eu" returns at once, while a null text is saved.
    const bool unchanged = current ? *current == value : value.isNull();
    if (unchanged)
        return OPResult::ok();
    return _save_value(QStringLiteral("cloud"), QStringLiteral("last_region_key"), value);
}

AppConf &appsettings_glbl()
{
    // Built on the first call, which also loads the file, so the application object should exist
    // by then if the program folder is to be used.
    static AppConf conf;
    return conf;
}
