#include "api_def_sheet.h"
#include "api_def_p.h"

#include "zelvorantcore/base/core_def.h"

#include <QRegularExpression>

#include <cmath>

using namespace api_fields;

void HeartBeatResponse::read_fields(const QJsonObject &json)
{
    const QJsonValue value = json.value(QStringLiteral("has_worksheet"));
    if (value.isNull() || value.isUndefined())
        has_worksheet.reset();
    else if (value.isBool())
        has_worksheet = value.toBool();
    else
        throw ZLVError(QStringLiteral("The Cloud Worker sent an answer that cannot be read: has_worksheet is not "
                                      "true or false"));
    const QJsonValue free = json.value(QStringLiteral("free_workers"));
    if (free.isNull() || free.isUndefined())
        free_workers.reset();
    else if (free.isDouble() && free.toDouble() >= 0 && free.toDouble() == std::floor(free.toDouble()) &&
             free.toDouble() <= 1e6)
        free_workers = free.toInt();
    else
        throw ZLVError(QStringLiteral("The Cloud Worker sent an answer that cannot be read: free_workers is not a "
                                      "count"));
}

void HeartBeatResponse::write_fields(QJsonObject &json) const
{
    if (has_worksheet)
        json.insert(QStringLiteral("has_worksheet"), *has_worksheet);
    if (free_workers)
        json.insert(QStringLiteral("free_workers"), *free_workers);
}

void CreateProfileResponse::read_fields(const QJsonObject &json)
{
    profile_path = json.value(QStringLiteral("profile_path")).toString();
}

void CreateProfileResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("profile_path"), profile_path);
}

QString CreateProfileRequest::profile_path(const QString &profile_uuid)
{
    return QString::fromLatin1(CoreDef::NODE_HOME_PATH) + QStringLiteral("profiles/") + profile_uuid
           + QStringLiteral(".html");
}

bool CreateProfileRequest::is_valid_profile_uuid(const QString &profile_uuid)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return form.match(profile_uuid).hasMatch();
}

void CreateProfileRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("profile_uuid"), profile_uuid);
    json.insert(QStringLiteral("profile_title"), profile_title);
    json.insert(QStringLiteral("compare_to_original"), compare_to_original);
}

void CreateProfileRequest::read_fields(const QJsonObject &json)
{
    read_text(json, QStringLiteral("profile_uuid"), profile_uuid);
    read_text(json, QStringLiteral("profile_title"), profile_title);
    read_flag(json, QStringLiteral("compare_to_original"), compare_to_original);
}
