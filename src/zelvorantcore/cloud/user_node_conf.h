#pragma once

#include "zelvorantcore/base/core_conf.h"

// The user's settings for new Cloud Workers, "user_node.conf" in the configuration folder. A new
// AWS worker gets the file's text with its launch settings.
#define ZLV_USER_NODE_CONF_KEYS(X)                                              \
    X(Int, int, user_settings, auto_shut_down_minutes, 90)

class UserNodeConf : public ConfBase
{
public:
    UserNodeConf();

    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override { return QStringLiteral("user_node.conf"); }

#define ZLV_DECLARE_USER_NODE_KEY(kind, type, section, key, fallback)           \
    type section##__##key() const;                                              \
    OPResult set_##section##__##key(const type &value);
    ZLV_USER_NODE_CONF_KEYS(ZLV_DECLARE_USER_NODE_KEY)
#undef ZLV_DECLARE_USER_NODE_KEY

    // The file's text as it would be written.
    QString get_conf_text() const;
};

UserNodeConf &user_node_conf_glbl();
