#pragma once

#include "zelvorantcore/base/core_conf.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The client's own settings file "app.conf" in the program folder: typed getters that never
// fail (a missing or unreadable value gives the key's default) and setters that write the file
// at once. A setter that cannot write reports it in its result and in the log.
// One instance per process, appsettings_glbl(); used on the GUI thread.
class AppConf : public ConfBase
{
public:
    // config_dir overrides the program folder (tests); empty means the default.
    explicit AppConf(const QString &config_dir = {});

    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override { return QStringLiteral("app.conf"); }
    // Reads and writes the file in config_dir from now on; test programs keep theirs apart.
    void use_config_dir(const QString &config_dir);

    // [help] development_mode, default false; only an edit of the file changes it.
    bool help__development_mode() const;

    // [general] display_welcome_dialog; no value while unset.
    std::optional<bool> display_welcome_dialog() const;
    OPResult display_welcome_dialog(bool is_default);

    // [gpt] max_words, default 250; only an edit of the file changes it.
    int gpt__max_words() const;

    // [gpt] advanced_on, default false.
    bool gpt__advanced_on() const;
    OPResult gpt__advanced_on(bool advanced_on);

    // [last_check_dates] tutorial and node_version: local date and time, no value while unset.
    std::optional<QDateTime> last_check_dates__tutorial() const;
    OPResult last_check_dates__tutorial(const QDateTime &check_date);
    std::optional<QDateTime> last_check_dates__node_version() const;
    OPResult last_check_dates__node_version(const QDateTime &check_date);

    // [confirmation_settings], both default true; the setters write even an unchanged value.
    bool confirmation_settings__warn_for_unsaved_while_closing() const;
    OPResult confirmation_settings__warn_for_unsaved_while_closing(bool value);
    bool confirmation_settings__remind_how_k8s_terminal_works() const;
    OPResult confirmation_settings__remind_how_k8s_terminal_works(bool value);

    // [cloud] last_region_key; no value when absent or empty. Setting the value it already
    // holds writes nothing.
    std::optional<QString> cloud__last_region_key() const;
    OPResult cloud__last_region_key(const QString &value);

    // The stored form of a date and time: seconds since the epoch as the shortest decimal text
    // that reads back to the same double, always with a decimal point.
    static QString timestamp_text(const QDateTime &date_time);
    static std::optional<QDateTime> from_timestamp(double seconds);

private:
    bool _flag(const char *section, const char *key, bool fallback) const;
    std::optional<QDateTime> _date(const char *section, const char *key) const;
    // Sets a key in the document and writes the whole document.
    OPResult _save_in_document(const char *section, const char *key, const QString &text);

    QString _config_dir;
};

AppConf &appsettings_glbl();
