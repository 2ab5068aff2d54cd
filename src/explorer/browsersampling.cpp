/*
 * Puts a settings object into the sampling panel and reads it back from there. No second copy is
 * kept, so the object in the panel is the only state. It comes from defaults, from the caller or
 * from a preview's counts, and a later exact count is written into it in place.
 */
#include "browsersampling.h"

#include "foundation/appstatus.h"
#include "common/commonwidgets_sampling.h"
#include "zelvorantcore/sheets/ws.h"

Exp2SamplingSettingsWidgetMgr::Exp2SamplingSettingsWidgetMgr(SamplingSettingsWidget *sampling_settings_widget)
    : appstatus(appstatus_glbl()), sampling_settings_widget(sampling_settings_widget)
{
    hide();
}

void Exp2SamplingSettingsWidgetMgr::show_default()
{
    show(SamplingSettings::create_default_instance());
}

void Exp2SamplingSettingsWidgetMgr::show(std::shared_ptr<SamplingSettings> sampling_settings,
                                         std::optional<qint64> sample_rows, std::optional<qint64> total_rows,
                                         std::optional<qint64> total_size_in_bytes, bool total_rows_exact)
{
    // Given settings win: the counts are read only when no settings came, so a caller that passes
    // both has its counts ignored.
    if (!sampling_settings) {
        sampling_settings = std::make_shared<SamplingSettings>();
        // Absent counts keep the settings' own defaults.
        if (total_rows) {
            sampling_settings->total_rows = *total_rows;
            sampling_settings->total_rows_exact = total_rows_exact;
        }
        // Rows in Node stays All until the user sets it: the preview's count is the client's.
        if (sample_rows)
            sampling_settings->sample_size_app = *sample_rows;
        sampling_settings->total_size_in_bytes = total_size_in_bytes;
    }
    sampling_settings_widget->initialize(sampling_settings);
    sampling_settings_widget->show();
}

void Exp2SamplingSettingsWidgetMgr::set_counted_total_rows(qint64 total_rows)
{
    // Writes through the pointer the panel hands out, without initialize(), so the user's choices
    // survive; before anything was shown there is no object and the count is dropped.
    if (const std::shared_ptr<SamplingSettings> settings = get_selected_sampling_settings()) {
        settings->total_rows = total_rows;
        settings->total_rows_exact = true;
    }
}

std::shared_ptr<SamplingSettings> Exp2SamplingSettingsWidgetMgr::get_selected_sampling_settings() const
{
    return sampling_settings_widget->get_selected_sampling_settings();
}

void Exp2SamplingSettingsWidgetMgr::hide()
{
    sampling_settings_widget->hide();
}
