#include "user_node_conf.h"

#include "zelvorantcore/base/core_def.h"

UserNodeConf::UserNodeConf()
{
    load();
}

QString UserNodeConf::get_default_config_dir() const
{
    return CoreDef::CONFIG_DIR();
}

#define ZLV_DEFINE_USER_NODE_KEY(kind, type, section, key, fallback)                              \
    type UserNodeConf::section##__##key() const                                                   \
    {                                                                                             \
        return _get_or(QStringLiteral(#section), QStringLiteral(#key), ValueType::kind,           \
                       QVariant::fromValue<type>(fallback))                                       \
            .value<type>();                                                                       \
    }                                                                                             \
    OPResult UserNodeConf::set_##section##__##key(const type &value)                              \
    {                                                                                             \
        return _save_value(QStringLiteral(#section), QStringLiteral(#key), QString::number(value)); \
    }
ZLV_USER_NODE_CONF_KEYS(ZLV_DEFINE_USER_NODE_KEY)
#undef ZLV_DEFINE_USER_NODE_KEY

QString UserNodeConf::get_conf_text() const
{
    QMutexLocker lock(&config_mutex());
    IniDoc doc = config;
    if (!doc.has_key(QStringLiteral("user_settings"), QStringLiteral("auto_shut_down_minutes")))
        doc.set_value(QStringLiteral("user_settings"), QStringLiteral("auto_shut_down_minutes"),
                      QString::number(user_settings__auto_shut_down_minutes()));
    return doc.to_text();
}

UserNodeConf &user_node_conf_glbl()
{
    static UserNodeConf conf;
    return conf;
}
