#pragma once

// The recipe dialog: a worksheet's steps listed one a row, edited, marked for removal and handed
// back; or, with data-prep commands, the steps derived from them, reviewed before they are added.
// Works on a deep copy: nothing outside the dialog changes before OK. A child of `parent`, run
// modally once. GUI thread only.

#include "common/commonwidgets_dialog.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheets/ws.h"

#include <QIcon>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace Ui {
class Form_recipe;
}
class QListWidgetItem;

class StepsDialog : public ZLVDialog
{
    Q_OBJECT

public:
    // Called once with the dialog after OK, inside its modal run; a failure it raises is shown
    // and the dialog still ends accepted.
    using OnOk = std::function<void(StepsDialog &)>;

    // Not empty `dp_content` selects data-prep mode: the commands become the listed steps.
    StepsDialog(QWidget *parent, const StepList &original_step_list, OnOk on_ok = {}, const QString &tab_name = {},
                int tab_id = -1, const QString &dp_content = {}, const QString &dp_error_and_warning = {});
    ~StepsDialog() override;

    // "3) Filter: ...": the step's position from 1, ") " and its friendly name.
    static QString get_step_text(const StepList &step_list, int step_id);
    // The row icon: by step kind, for a load step by the kind of its source.
    QIcon get_icon(const Step &step) const;

    // OK: drops the steps marked for removal, closes accepted, then calls on_ok.
    void accept() override;

    std::unique_ptr<Ui::Form_recipe> ui;
    StepList updated_step_list;
    // Positions in updated_step_list marked for removal, ascending, each once.
    QList<int> removed_step_id_list;
    int parent_tab_id = -1;
    QString dp_content;
    QString dp_errors;
    // The step of the current row; -1 when there is none.
    int selected_step_id = -1;
    bool change_made = false;
    bool load_step_changed = false;
    // The load step that got the new source (any row may hold one).
    StepPtr changed_load_step;
    std::shared_ptr<CloudNode> load_step_new_node;
    QString udf_codes;
    SamplingSettingsPtr sampling_settings;

private:
    void _update_new_steps();
    void _enable_disable_edit_button();
    void _on_steps_list_current_item_changed(QListWidgetItem *current);
    void _display_steps();
    void _on_view_edit();
    void _edit_load_step(int step_id);
    void _edit_text_step(int step_id);
    void _on_display_udf_code();
    void _on_remove_step();
    void _on_remove_all_steps();
    // Every rebuild of the rows drops the removal marks and the selection with them.
    void _reset_marks();
    void _mark_removed(QListWidgetItem *item);
    void _on_edit_dp();
    void _update_steps_from_dp();
    void _on_show_dp_errors();

    OnOk _on_ok;
    bool _accepted = false;
};
