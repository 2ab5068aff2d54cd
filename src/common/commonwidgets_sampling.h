#pragma once

#include "common/commonwidgets_animator.h"
#include "common/commonwidgets_dialog.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class IconBank;
class QToolButton;
class SamplingSettings;
using SamplingSettingsPtr = std::shared_ptr<SamplingSettings>;
namespace Ui {
class FormSamplingBase;
class FormSamplingadvancedBase;
}

// Row counts as the sampling editors show and read them: "," between groups of three digits,
// whatever the locale.
namespace SamplingText {
QString group_thousands(qint64 number);

// The largest row count a user may type; larger counts are refused, never wrapped.
inline constexpr qint64 MAX_TYPED_ROW_COUNT = 999'999'999'999'999;

enum class RowCountParse { Valid, NotACount, OutOfRange };
// Reads a typed count after removing every ","; only ASCII digits make a count, and a count
// below minimum or above MAX_TYPED_ROW_COUNT is out of range.
RowCountParse parse_row_count(const QString &text, qint64 minimum, qint64 *count);
// The message shown when a typed count is refused.
QString out_of_range_message(qint64 minimum);
}

// The advanced sampling dialog: technique, client and Cloud Worker row counts, percentage,
// engine and the steps-only-on-the-Cloud-Worker choice, with the data's total rows and size.
// Every edit lands at once on the settings it was given (the caller passes a copy, so
// Cancel discards them); the check box reaches them in selected_sampling_settings.
class AdvancedSettingsDialog : public ZLVDialog
{
    Q_OBJECT

public:
    AdvancedSettingsDialog(QWidget *parent, SamplingSettingsPtr sampling_settings);
    ~AdvancedSettingsDialog() override;

    // The settings given to the constructor, with the check box's state written in.
    SamplingSettingsPtr selected_sampling_settings();

    std::unique_ptr<Ui::FormSamplingadvancedBase> ui;

private:
    void _create_ui();
    void _create_event_handlers();

    void _apply_data();
    void _apply_data_to_sampling_technique();
    void _apply_data_to_engine();
    void _apply_data_to_sample_size_app();
    void _apply_data_to_sample_size_node();
    void _apply_data_to_percentage_spin_box();
    void _apply_data_to_total_rows_label();
    void _apply_data_to_file_size();

    void _sampling_technique_changed();
    void _engine_changed();
    void _read_percentage_value_changed();
    void _read_rows_app_line_edit_value_changed();
    void _read_rows_node_combo_value_changed();
    void _on_help_button(QToolButton *btn_clicked);

    QString _get_selected_sampling_technique() const;
    std::optional<int> _get_selected_engine() const;

    SamplingSettingsPtr _sampling_settings;
};

// The one-row sampling panel. It edits the settings it is given in place; the Advanced button
// opens AdvancedSettingsDialog on a copy that replaces them only when accepted, so owners read
// the outcome with get_selected_sampling_settings(). A new panel is hidden. GUI thread only.
class SamplingSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    // With default settings.
    explicit SamplingSettingsWidget(QWidget *parent);
    // With the given settings; a null pointer leaves the panel without settings until
    // initialize gives it some.
    SamplingSettingsWidget(QWidget *parent, SamplingSettingsPtr sampling_settings);
    ~SamplingSettingsWidget() override;

    // Takes these settings, shows them and shows the panel; a null pointer changes nothing.
    void initialize(SamplingSettingsPtr sampling_settings);
    void display();
    SamplingSettingsPtr get_selected_sampling_settings() const;

    std::unique_ptr<Ui::FormSamplingBase> ui;
    IconBank &icons;
    // Frames a refused row count.
    WidgetAnimator widget_animator;

private:
    void _create_event_handlers();
    void _sampling_technique_changed();
    QString _get_selected_sampling_technique() const;
    void _advanced_settings_clicked();
    std::optional<QString> _get_advanced_settings_description_text() const;
    void _row_count_value_changed();
    void _read_percentage_value_changed();

    void _apply_data();
    void _apply_data_to_sampling_technique();
    void _apply_data_to_sample_size_app();
    void _apply_data_to_percentage_spin_box();
    void _apply_description_text();

    SamplingSettingsPtr _sampling_settings;
};
