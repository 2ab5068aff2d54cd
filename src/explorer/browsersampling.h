#pragma once

#include <QtGlobal>

#include <memory>
#include <optional>

class AppState;
class SamplingSettings;
class SamplingSettingsWidget;

// Decides what the sampling panel of a connection page shows and when it is visible, and hands
// the user's choice to its owner. The panel holds the one current settings object.
class Exp2SamplingSettingsWidgetMgr
{
public:
    // Hides the panel.
    explicit Exp2SamplingSettingsWidgetMgr(SamplingSettingsWidget *sampling_settings_widget);

    // Shows fresh default settings; what the user changed before is dropped.
    void show_default();
    // Shows `sampling_settings` itself, or, when none is given, new settings built from a
    // preview's counts (the sample count serves the client and the Cloud Worker alike).
    // total_rows_exact: the total was counted, not estimated.
    void show(std::shared_ptr<SamplingSettings> sampling_settings = {}, std::optional<qint64> sample_rows = {},
              std::optional<qint64> total_rows = {}, std::optional<qint64> total_size_in_bytes = {},
              bool total_rows_exact = false);
    // The shown settings take a counted total; what the user chose stays.
    void set_counted_total_rows(qint64 total_rows);
    // The panel's current settings, as the user left them; none before anything was shown.
    std::shared_ptr<SamplingSettings> get_selected_sampling_settings() const;
    // Hides the panel; its settings stay.
    void hide();

    AppState &appstatus;
    SamplingSettingsWidget *sampling_settings_widget;
};
