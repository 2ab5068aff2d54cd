#include "ws.h"
#include "zelvorantcore/base/core_conf.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace {

std::optional<qint64> optional_int(const QJsonValue &v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    return std::nullopt;
}

QJsonValue optional_json(const std::optional<qint64> &v)
{
    return v ? QJsonValue(double(*v)) : QJsonValue();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SamplingSettings

std::shared_ptr<SamplingSettings> SamplingSettings::create_default_instance()
{
    return std::make_shared<SamplingSettings>();
}

QString SamplingSettings::technique_key() const
{
    const QString key = sampling_technique.trimmed().toUpper();
    if (key == QLatin1String("TOP") || key == QLatin1String("RANDOM") || key == QLatin1String("BOTTOM"))
        return key;
    return QStringLiteral("ALL");
}

std::optional<qint64> SamplingSettings::app_row_limit() const
{
    if (technique_key() == QLatin1String("ALL") || !sample_size_app || *sample_size_app < 0)
        return std::nullopt;
    return sample_size_app;
}

void SamplingSettings::change_with_sampling_technique(const QString &technique)
{
    sampling_technique = technique;
    if (technique_key() == QLatin1String("ALL")) {
        sample_size_app_percentage = 100;
        if (total_rows > 0)
            sample_size_app = total_rows;
    }
}

void SamplingSettings::change_with_percentage(int percentage)
{
    sample_size_app_percentage = std::clamp(percentage, 1, 100);
    if (total_rows > 0)
        sample_size_app = std::max<qint64>(1, qint64(std::llround(double(total_rows) * sample_size_app_percentage / 100.0)));
}

void SamplingSettings::change_with_sample_size_app(qint64 rows, bool raise_node_size)
{
    rows = std::max<qint64>(0, rows);
    if (total_rows > 0 && total_rows_exact)
        rows = std::min(rows, total_rows);
    sample_size_app = rows;
    if (total_rows > 0)
        sample_size_app_percentage = std::clamp(int(std::ceil(double(rows) * 100.0 / double(total_rows))), 1, 100);
    if (raise_node_size && sample_size_node && *sample_size_node < rows)
        sample_size_node = rows;
}

void SamplingSettings::change_with_sample_size_node(qint64 rows, bool lower_app_size)
{
    if (rows <= 0 || (total_rows > 0 && rows >= total_rows)) {
        sample_size_node = std::nullopt;
        return;
    }
    sample_size_node = rows;
    if (lower_app_size && sample_size_app && *sample_size_app > rows)
        change_with_sample_size_app(rows);
}

EngConfPtr SamplingSettings::create_eng_conf() const
{
    return EngConf::create(engine.value_or(ZLVEng::AUTO));
}

QJsonObject SamplingSettings::to_json() const
{
    QJsonObject json;
    json.insert(QStringLiteral("sampling_technique"), sampling_technique);
    json.insert(QStringLiteral("engine"), engine ? QJsonValue(zlv_eng_name(*engine)) : QJsonValue());
    json.insert(QStringLiteral("sample_size_app"), optional_json(sample_size_app));
    json.insert(QStringLiteral("sample_size_node"), optional_json(sample_size_node));
    json.insert(QStringLiteral("sample_size_app_percentage"), sample_size_app_percentage);
    json.insert(QStringLiteral("total_rows"), double(total_rows));
    json.insert(QStringLiteral("total_rows_exact"), total_rows_exact);
    json.insert(QStringLiteral("total_size_in_bytes"), optional_json(total_size_in_bytes));
    json.insert(QStringLiteral("run_steps_only_on_cloud"), run_steps_only_on_cloud);
    return json;
}

std::shared_ptr<SamplingSettings> SamplingSettings::from_json(const QJsonObject &json)
{
    auto s = create_default_instance();
    s->sampling_technique = json.value(QStringLiteral("sampling_technique")).toString(QString::fromLatin1(ALL));
    const QJsonValue eng = json.value(QStringLiteral("engine"));
    s->engine = eng.isString() ? zlv_eng_from_value(eng.toString()) : std::nullopt;
    s->sample_size_app = optional_int(json.value(QStringLiteral("sample_size_app")));
    s->sample_size_node = optional_int(json.value(QStringLiteral("sample_size_node")));
    s->sample_size_app_percentage = std::clamp(json.value(QStringLiteral("sample_size_app_percentage")).toInt(100), 1, 100);
    s->total_rows = qint64(json.value(QStringLiteral("total_rows")).toDouble());
    s->total_rows_exact = json.value(QStringLiteral("total_rows_exact")).toBool();
    s->total_size_in_bytes = optional_int(json.value(QStringLiteral("total_size_in_bytes")));
    s->run_steps_only_on_cloud = json.value(QStringLiteral("run_steps_only_on_cloud")).toBool();
    return s;
}

void SamplingSettings::apply_to(ConnConf &conn_conf) const
{
    conn_conf.sampling_method = sampling_technique;
    conn_conf.sample_size_app = sample_size_app;
    conn_conf.sample_size = sample_size_node;
}

bool SamplingSettings::operator==(const SamplingSettings &other) const
{
    return sampling_technique == other.sampling_technique && engine == other.engine
           && sample_size_app == other.sample_size_app && sample_size_node == other.sample_size_node
           && sample_size_app_percentage == other.sample_size_app_percentage && total_rows == other.total_rows
           && total_rows_exact == other.total_rows_exact
           && total_size_in_bytes == other.total_size_in_bytes
           && run_steps_only_on_cloud == other.run_steps_only_on_cloud;
}

// ---------------------------------------------------------------------------------------------
// ColViewStat, ActivityEntry

QJsonObject ColViewStat::to_json() const
{
    return QJsonObject{{QStringLiteral("col_name"), col_name},
                       {QStringLiteral("view_index"), view_index},
                       {QStringLiteral("is_hidden"), is_hidden},
                       {QStringLiteral("is_selected"), is_selected},
                       {QStringLiteral("select_order"), select_order},
                       {QStringLiteral("width"), width}};
}

ColViewStat ColViewStat::from_json(const QJsonObject &json)
{
    ColViewStat s;
    s.col_name = json.value(QStringLiteral("col_name")).toString();
    s.view_index = json.value(QStringLiteral("view_index")).toInt();
    s.is_hidden = json.value(QStringLiteral("is_hidden")).toBool();
    s.is_selected = json.value(QStringLiteral("is_selected")).toBool();
    s.select_order = json.value(QStringLiteral("select_order")).toInt(-1);
    s.width = json.value(QStringLiteral("width")).toInt(100);
    return s;
}

namespace {

const char *activity_kind_name(ActivityEntry::Kind kind)
{
    switch (kind) {
    case ActivityEntry::Kind::SysSuccess:
        return "SYS_SUCCESS";
    case ActivityEntry::Kind::SysError:
        return "SYS_ERROR";
    case ActivityEntry::Kind::Comment:
        return "COMMENT";
    }
    return "SYS_SUCCESS";
}

} // namespace

QJsonObject ActivityEntry::to_json() const
{
    return QJsonObject{{QStringLiteral("kind"), QLatin1String(activity_kind_name(kind))},
                       {QStringLiteral("time"), time.toUTC().toString(Qt::ISODate)},
                       {QStringLiteral("user"), user},
                       {QStringLiteral("text"), text}};
}

ActivityEntry ActivityEntry::from_json(const QJsonObject &json)
{
    ActivityEntry e;
    const QString kind = json.value(QStringLiteral("kind")).toString();
    if (kind == QLatin1String("SYS_ERROR"))
        e.kind = Kind::SysError;
    else if (kind == QLatin1String("COMMENT"))
        e.kind = Kind::Comment;
    e.time = QDateTime::fromString(json.value(QStringLiteral("time")).toString(), Qt::ISODate);
    e.user = json.value(QStringLiteral("user")).toString();
    e.text = json.value(QStringLiteral("text")).toString();
    return e;
}

// ---------------------------------------------------------------------------------------------
// Worksheet

Worksheet::Worksheet()
    : ws_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      df(DataFrame::empty()),
      original_df(DataFrame::empty())
{
}

qsizetype Worksheet::row_count() const
{
    const DataFrame::Ptr d = df;
    return d ? d->row_count() : 0;
}

ColViewStat *Worksheet::col_view_stat(const QString &col_name)
{
    for (ColViewStat &s : col_view_stat_list) {
        if (s.col_name == col_name)
            return &s;
    }
    return nullptr;
}

QString Worksheet::get_activity_text(bool use_markdown) const
{
    QStringList lines;
    for (const ActivityEntry &e : activity_list) {
        const QString when = e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const QString who = e.kind == ActivityEntry::Kind::Comment ? e.user : QStringLiteral("System");
        QString prefix = e.kind == ActivityEntry::Kind::SysError ? QStringLiteral("Error: ") : QString();
        if (use_markdown)
            lines << QStringLiteral("**%1** (%2): %3%4").arg(who, when, prefix, e.text);
        else
            lines << QStringLiteral("%1 (%2): %3%4").arg(who, when, prefix, e.text);
    }
    return lines.join(use_markdown ? QStringLiteral("\n\n") : QStringLiteral("\n"));
}
