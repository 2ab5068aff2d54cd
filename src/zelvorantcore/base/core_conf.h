#pragma once

#include "core_def.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

namespace spdlog {
class logger;
namespace sinks { class sink; }
}

// A small INI document that keeps the order, comments and spelling of a file a user may also edit.
// Keys are matched without regard to case; sections by their exact name.
class IniDoc
{
public:
    // Parses text; on a malformed line returns false and says which line in error.
    bool parse(const QString &text, QString *error = nullptr);
    QString to_text() const;

    bool has_section(const QString &section) const;
    void add_section(const QString &section);
    bool has_key(const QString &section, const QString &key) const;
    std::optional<QString> value(const QString &section, const QString &key) const;
    void set_value(const QString &section, const QString &key, const QString &value);
    bool remove_key(const QString &section, const QString &key);
    QStringList sections() const;
    QStringList keys(const QString &section) const;

    // Reads text with the rules of Python's configparser, for text written by the peers'
    // configparser (a worksheet archive's auto-configuration): keys are lower-cased; ":" or "="
    // ends a key; indented lines continue the value before them (joined with "\n"); "#" and ";"
    // start comment lines; [DEFAULT] gives every section its values and is not one of
    // sections(). An entry before any section, a line without a delimiter, or a repeated section
    // or key in a section is an error. value() and keys() then see the DEFAULT values too.
    bool parse_configparser(const QString &text, QString *error = nullptr);
    // value() with configparser's interpolation: "%%" is "%", "%(name)s" is the value of name in
    // the section or in DEFAULT. A lone "%", an unknown name or references nested too deeply
    // give nullopt and say why in error.
    std::optional<QString> interpolated_value(const QString &section, const QString &key,
                                              QString *error = nullptr) const;

private:
    struct Line
    {
        enum Kind { Other, Section, Entry } kind = Other;
        QString text;    // the line as read, for Other lines
        QString section; // the section this line belongs to
        QString key;
        QString value;
    };
    int find_entry(const QString &section, const QString &key) const;
    int section_end(const QString &section) const;

    std::vector<Line> m_lines;
    // Read by parse_configparser: the DEFAULT section backs every other section.
    bool m_configparser = false;
};

// Base of the settings files: an INI file read on construction and written back atomically.
class ConfBase
{
public:
    enum class ValueType { Flag, Int, Float, Text };

    ConfBase() = default;
    virtual ~ConfBase() = default;
    ConfBase(const ConfBase &) = delete;
    ConfBase &operator=(const ConfBase &) = delete;

    virtual QString get_default_config_dir() const = 0;
    virtual QString get_conf_file_name() const = 0;
    QString conf_file_path() const;

    // The parsed document. Guard with config_mutex() when other threads may write.
    IniDoc config;
    QRecursiveMutex &config_mutex() const { return m_mutex; }

    // Reads a typed value; throws ZLVError on a missing section or key or a value of the wrong type.
    // Flags read "True"/"False" (any case, also 1/0, yes/no, on/off); timestamps are floats.
    QVariant _get(const QString &section, const QString &key, ValueType type) const;
    // Reads a typed value, or the fallback when missing or malformed.
    QVariant _get_or(const QString &section, const QString &key, ValueType type,
                     const QVariant &fallback) const;
    // Writes the whole document, atomically. Never throws.
    OPResult _save();
    // Sets one value (adding the section when missing) and writes the document.
    OPResult _save_value(const QString &section, const QString &key, const QString &text);
    // Reads the file again, dropping what was not written.
    virtual void reload();

    static QString flag_text(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

protected:
    // Reads the file; derived constructors call it once their overrides are in place.
    // A missing file gives an empty document; an unreadable one is logged and left empty.
    void load();

private:
    mutable QRecursiveMutex m_mutex;
};

// The engine's configuration "core.conf" in the configuration folder.
// Every setting reads as section__key() and is stored by set_section__key(value).
#define ZLV_CORE_CONF_KEYS(X)                                                   \
    X(Flag, bool, general, debug, false)                                        \
    X(Text, QString, network, proxy_host, QString())                            \
    X(Int, int, network, proxy_port, 0)                                         \
    X(Text, QString, network, proxy_user, QString())                            \
    X(Flag, bool, network, ssl_verify_bypass, false)                            \
    X(Flag, bool, network, custom_ssh, false)                                   \
    X(Text, QString, network, aws_vpc_id, QString())                            \
    X(Text, QString, network, aws_subnet_id, QString())                         \
    X(Flag, bool, container, enabled, false)                                    \
    X(Text, QString, container, engine, QStringLiteral("docker"))               \
    X(Text, QString, container, image_tags_url, QString())                      \
    X(Text, QString, container, image_repository,                               \
      QStringLiteral("registry.zelvorant.ai/zelvorant/zlvworker"))              \
    X(Text, QString, mlflow, db_conn_str, QString())                            \
    X(Text, QString, mlflow, artifact_location, QString())                      \
    X(Int, int, cloud, latest_node_number, 0)                                   \
    X(Int, int, cloud, default_cpu_node_disk_size, 100)                         \
    X(Int, int, cloud, default_gpu_node_disk_size, 200)                         \
    X(Flag, bool, cloud, local_container_enabled, true)                         \
    X(Flag, bool, cloud, always_wait_until_cloud_vendor_ready, false)           \
    X(Flag, bool, cloud, never_wait_until_cloud_vendor_ready, false)            \
    X(Flag, bool, development_settings, use_development_ami, false)             \
    X(Int, int, cloud, default_disk_size, 100)

class CoreConf : public ConfBase
{
public:
    CoreConf();

    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override { return QStringLiteral("core.conf"); }

#define ZLV_DECLARE_KEY(kind, type, section, key, fallback)                     \
    type section##__##key() const;                                              \
    OPResult set_##section##__##key(const type &value);
    ZLV_CORE_CONF_KEYS(ZLV_DECLARE_KEY)
#undef ZLV_DECLARE_KEY

    // The proxy password lives in the keyring; core.conf names its item (network.proxy_pwd_item).
    // A password written into core.conf by an older version (network.proxy_pwd) moves to the
    // keyring when it is first read and leaves the file; it stays until a keyring answers.
    QString network__proxy_password() const;
    // Keeps the password in the keyring (empty: none). Where no keyring answers, it serves this
    // session only, never written anywhere, and the result's message says so.
    OPResult set_network__proxy_password(const QString &password);

    void reload() override;

    // Applies the network settings to every connection the process makes.
    void apply_proxy_settings() const;
    // Sets the core library's debug switch (CoreDef::DEBUG) from general.debug: the failures
    // that are otherwise absorbed are then logged or passed on.
    void apply_debug_mode() const;
    QString log_path() const;
    QString current_username() const;

    // Counts one more launch under an automatic worker name; the new count, or the old one when
    // it cannot be saved (the failure is logged).
    int increment_cloud_latest_node_number();

private:
    void _move_plain_proxy_password(const QString &plain, const QString &old_item);

    // Known once read or set.
    mutable std::optional<QString> m_proxy_password;
};

CoreConf &core_conf_glbl();

// The logger every part of the client takes its messages through.
class Logger
{
public:
    explicit Logger(std::shared_ptr<spdlog::logger> impl);

    void debug(const QString &msg) const;
    void info(const QString &msg) const;
    void warning(const QString &msg, bool exc_info = false) const;
    // With exc_info, the exception currently being handled is appended.
    void error(const QString &msg, bool exc_info = false) const;
    // Writes what the log file's buffer still holds, so that a reader of the file sees it all.
    void flush() const;

    // Further destinations of the log lines (a log view, tests); safe while others log.
    void add_sink(const std::shared_ptr<spdlog::sinks::sink> &sink);
    void remove_sink(const std::shared_ptr<spdlog::sinks::sink> &sink);

private:
    std::shared_ptr<spdlog::logger> m_impl;
    std::shared_ptr<spdlog::sinks::sink> m_extra_sinks;
};

class LogManager
{
public:
    LogManager();
    Logger &get_logger();

private:
    std::unique_ptr<Logger> m_logger;
};

LogManager &log_manager_glbl();
