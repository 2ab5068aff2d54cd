#pragma once

// Requests of a worksheet page to its Cloud Worker beyond the step queue: the heartbeat and the
// data profile. Wire form as in api_def.h.

#include "api_def.h"

#include <QString>

#include <optional>

class HeartBeatResponse : public APIResponse
{
public:
    // Whether the worker process the request came for holds a worksheet; none from a worker that
    // does not say. A worker that was restarted answers false: its worksheets are gone.
    std::optional<bool> has_worksheet;
    // The worker processes it has left for more worksheets; none from a worker that does not say.
    std::optional<int> free_workers;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Asks whether the worker still answers, and whether it still holds the worksheet.
class HeartBeatRequest : public APIRequest
{
public:
    using Response = HeartBeatResponse;
    static QString type() { return QStringLiteral("HEART_BEAT"); }
    QString request_type() const override { return type(); }
};

class CreateProfileResponse : public APIResponse
{
public:
    // Where the report was written, as the worker's home shows it.
    QString profile_path;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Has the worker write a data profile of its copy of the worksheet as an HTML report in its home
// (CreateProfileRequest::profile_path tells where). With compare_to_original the report also
// compares the current data with the data as first loaded.
class CreateProfileRequest : public APIRequest
{
public:
    using Response = CreateProfileResponse;
    QString profile_uuid;
    QString profile_title;
    bool compare_to_original = false;

    static QString type() { return QStringLiteral("CREATE_PROFILE"); }
    QString request_type() const override { return type(); }

    // Where the worker keeps the profile of that identifier, as its home shows it.
    static QString profile_path(const QString &profile_uuid);
    // An identifier is 36 characters of lower-case hex digits and hyphens (a UUID's text form):
    // it names a file on the worker, so nothing else passes.
    static bool is_valid_profile_uuid(const QString &profile_uuid);

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};
