#pragma once

// Readers of request fields, shared by the api_def units. A value of another kind than the
// field's is malformed (ZLVError); an absent or null field leaves the member as it is, so a
// reader can set a fallback first.

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/base/core_def.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace api_fields {

[[noreturn]] inline void malformed_request(const QString &key)
{
    throw ZLVError(QStringLiteral("The request's field \"%1\" cannot be read.").arg(key));
}

inline void read_text(const QJsonObject &json, const QString &key, QString &field)
{
    const QJsonValue value = json.value(key);
    if (value.isString())
        field = value.toString();
    else if (!value.isNull() && !value.isUndefined())
        malformed_request(key);
}

inline void read_flag(const QJsonObject &json, const QString &key, bool &field)
{
    field = json.value(key).toBool(field);
}

inline void read_number(const QJsonObject &json, const QString &key, qint64 &field)
{
    field = json.value(key).toInteger(field);
}

// Null and absent are none; text is the value.
inline std::optional<QString> read_optional_text(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// A connection's stored form; null and absent are none.
inline ConnConfPtr read_conf(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    return value.isObject() ? ConnConfFactory::from_json(value.toObject()) : ConnConfPtr();
}

} // namespace api_fields
