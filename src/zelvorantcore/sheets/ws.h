#pragma once

#include "api_base.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/frame/dfstats.h"
#include "zelvorantcore/engine/frame/sampling.h"
#include "steps.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>


// A shared pointer that one thread may replace while others read it (a job swaps in a new frame
// while the grid takes the current one). Reads give a shared_ptr that keeps the object alive.
template <typename T>
class AtomicShared
{
public:
    AtomicShared() = default;
    AtomicShared(std::shared_ptr<T> p) : _p(std::move(p)) {} // NOLINT: assigned like a pointer
    AtomicShared(const AtomicShared &other) : _p(other.get()) {}
    AtomicShared &operator=(const AtomicShared &other)
    {
        _p.store(other.get());
        return *this;
    }
    AtomicShared &operator=(std::shared_ptr<T> p)
    {
        _p.store(std::move(p));
        return *this;
    }

    std::shared_ptr<T> get() const { return _p.load(); }
    operator std::shared_ptr<T>() const { return get(); } // NOLINT: reads like a pointer
    std::shared_ptr<T> operator->() const { return get(); }
    explicit operator bool() const { return bool(get()); }

private:
    std::atomic<std::shared_ptr<T>> _p;
};

// How much of a data source is read, and where steps run. Edited in place by the sampling
// panel and dialog; copied with its copy constructor (a shallow copy).
class SamplingSettings
{
public:
    static constexpr const char *ALL = "All";
    static constexpr const char *TOP = "Top";
    static constexpr const char *RANDOM = "Random";
    static constexpr const char *BOTTOM = "Bottom";
    static constexpr qint64 DEFAULT_SAMPLE_SIZE_APP = 100000;

    // "All", "Top", "Random" or "Bottom" (compared without regard to case).
    QString sampling_technique = QString::fromLatin1(ALL);
    std::optional<ZLVEng> engine = ZLVEng::AUTO;
    // Rows read into the client (ignored for "All"); none for the default.
    std::optional<qint64> sample_size_app = DEFAULT_SAMPLE_SIZE_APP;
    // Rows read on a Cloud Worker; none for all rows.
    std::optional<qint64> sample_size_node;
    // The client rows as a percentage of all rows, 1 to 100.
    int sample_size_app_percentage = 100;
    // Rows of the whole data, 0 while unknown.
    qint64 total_rows = 0;
    // Whether total_rows was counted; an estimate never caps the client rows.
    bool total_rows_exact = false;
    std::optional<qint64> total_size_in_bytes;
    bool run_steps_only_on_cloud = false;

    static std::shared_ptr<SamplingSettings> create_default_instance();

    // Sets the technique; "All" also sets the client rows to all rows (100 %).
    void change_with_sampling_technique(const QString &technique);
    // Sets the client rows to `percentage` % of all rows (1 to 100).
    void change_with_percentage(int percentage);
    // Sets the client rows (at most all rows, when they were counted) and recomputes the
    // percentage. With `raise_node_size`, the rows read on a Cloud Worker are raised to at
    // least as many.
    void change_with_sample_size_app(qint64 rows, bool raise_node_size = false);
    // Sets the rows read on a Cloud Worker; all rows (`total_rows`) or 0 mean all. With
    // `lower_app_size`, the client rows are lowered to at most as many.
    void change_with_sample_size_node(qint64 rows, bool lower_app_size = false);

    // The engine configuration for these settings.
    EngConfPtr create_eng_conf() const;
    // The upper-case technique: "ALL", "TOP", "RANDOM" or "BOTTOM" ("ALL" when unknown).
    QString technique_key() const;
    // Rows to read into the client under these settings; none for all.
    std::optional<qint64> app_row_limit() const;

    QJsonObject to_json() const;
    static std::shared_ptr<SamplingSettings> from_json(const QJsonObject &json);
    // Copies the technique and row counts into a data source's sampling fields.
    void apply_to(ConnConf &conn_conf) const;

    bool operator==(const SamplingSettings &other) const;
};

using SamplingSettingsPtr = std::shared_ptr<SamplingSettings>;

// The grid's view of one data column: position, visibility, selection and width. A worksheet
// keeps one per data-frame column, in the frame's column order.
struct ColViewStat
{
    QString col_name;
    int view_index = 0;
    bool is_hidden = false;
    bool is_selected = false;
    int select_order = -1;
    int width = 100;

    QJsonObject to_json() const;
    static ColViewStat from_json(const QJsonObject &json);
    bool operator==(const ColViewStat &) const = default;
};

// One entry of a worksheet's activity log.
struct ActivityEntry
{
    enum class Kind { SysSuccess, SysError, Comment };
    Kind kind = Kind::SysSuccess;
    QDateTime time;
    QString user;
    QString text;

    QJsonObject to_json() const;
    static ActivityEntry from_json(const QJsonObject &json);
};

// A worksheet: its sample, the data as first loaded, the recipe and the grid's view state.
// Owned by its WorksheetManager (ws). `df` and `original_df` may be replaced by a job while the
// GUI reads them; the lists are changed by the manager under its lock (wsm.h).
class Worksheet
{
public:
    Worksheet();

    QString ws_uuid;
    AtomicShared<const DataFrame> df;
    AtomicShared<const DataFrame> original_df;
    StepList step_list;
    std::vector<ColViewStat> col_view_stat_list;
    SamplingSettingsPtr sampling_settings;
    // The last data-export destination: a SAVE step holding CONN_CONF; never in the recipe.
    StepPtr export_data_step;
    // The model-build step of the last model build, kept for code export.
    StepPtr build_model_step;
    // The data source of the recipe's load step.
    ConnConfPtr load_step_conn_conf;
    std::vector<ActivityEntry> activity_list;
    // Rows of the Cloud Worker's copy of the data the current sample was drawn from, as the
    // worker last said; none when it did not say, or once steps changed the sample here since.
    std::optional<qint64> node_rows;

    // Rows of the current sample (0 without one).
    qsizetype row_count() const;
    // The column view record of a column, or null.
    ColViewStat *col_view_stat(const QString &col_name);
    // The activity log as text, newest last; with markdown, users and times in bold.
    QString get_activity_text(bool use_markdown = false) const;
};

using WorksheetPtr = std::shared_ptr<Worksheet>;
