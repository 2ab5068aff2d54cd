#include "sheetpage_dialogs.h"

#include "foundation/modalseam.h"

#include "dialogs/filterdialog.h"
#include "dialogs/joindialog.h"
#include "dialogs/sortdialog.h"
#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"
#include "dialogs/groupbydialog.h"
#include "dialogs/savedialog.h"
#include "dialogs/recipedialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace {

std::shared_ptr<WSTabDialogs> &installed_dialogs()
{
    static std::shared_ptr<WSTabDialogs> dialogs = std::make_shared<DefaultWSTabDialogs>();
    return dialogs;
}

} // namespace

WSTabDialogs &WSTabDialogs::instance()
{
    return *installed_dialogs();
}

std::shared_ptr<WSTabDialogs> WSTabDialogs::install(std::shared_ptr<WSTabDialogs> dialogs)
{
    if (!dialogs)
        dialogs = std::make_shared<DefaultWSTabDialogs>();
    std::swap(installed_dialogs(), dialogs);
    return dialogs;
}

std::optional<FilterDialogOutcome> DefaultWSTabDialogs::filter(QWidget *parent, const FilterDialogInput &input)
{
    FilterDialog dialog(parent, input.unique_value_provider, input.selected_column, input.cell_value,
                        input.column_list, input.col_type_list);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return FilterDialogOutcome{dialog.ui->filterTextEdit->toPlainText()};
}

std::optional<SortDialogOutcome> DefaultWSTabDialogs::sort(QWidget *parent, const SortDialogInput &input)
{
    SortDialog dialog(parent, input.arr_all_column_names, input.arr_selected_col_name);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return SortDialogOutcome{dialog.arr_selected_col_name, dialog.arr_asc};
}

std::optional<JoinDialogOutcome> DefaultWSTabDialogs::join(QWidget *parent, const JoinDialogInput &input)
{
    JoinDialog dialog(parent, input.tab_name, input.wsm_list, input.selected_col_name);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    const Ui::FormJoin &ui = *dialog.ui;
    return JoinDialogOutcome{ui.join_technique_combo->currentText(), ui.left_col_combo->currentData(),
                             ui.right_col_combo->currentData(), ui.right_ws_combo->currentData(),
                             ui.suffix_edit->text(), ui.add_summary_check->isChecked()};
}

std::optional<FormulaDialogOutcome> DefaultWSTabDialogs::formula(QWidget *parent, const DataFrame::Ptr &df)
{
    FormulaDialog dialog(parent, df);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return FormulaDialogOutcome{dialog.ui->newColumnNameLineEdit->text(), dialog.get_formula_text(), dialog.arr_used_udf};
}

std::optional<GroupByDialogOutcome> DefaultWSTabDialogs::group_by(QWidget *parent, const GroupByDialogInput &input)
{
    GroupByDialog dialog(parent, input.arr_all_columns, input.arr_numeric_columns);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    const auto [group_by, agg] = dialog.get_dialog_output();
    return GroupByDialogOutcome{group_by, agg};
}

std::optional<SaveDialogOutcome> DefaultWSTabDialogs::save(QWidget *parent, const SaveDialogInput &input)
{
    SaveDialog dialog(parent, input.is_local_file, input.tab_name, input.save_mode, input.row_count, input.wsm);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    return SaveDialogOutcome{dialog.save_mode, dialog.include_data, dialog.output_conn_conf(), dialog.input_conn_conf(),
                             dialog.apply_steps_mode};
}

std::optional<RecipeDialogOutcome> DefaultWSTabDialogs::recipe(QWidget *parent, const RecipeDialogInput &input)
{
    StepsDialog dialog(parent, input.original_step_list, {}, input.tab_name, input.tab_id, input.dp_content,
                       input.dp_error_and_warning);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return std::nullopt;
    RecipeDialogOutcome outcome;
    outcome.updated_step_list = dialog.updated_step_list;
    outcome.change_made = dialog.change_made;
    outcome.load_step_changed = dialog.load_step_changed;
    outcome.changed_load_step = dialog.changed_load_step;
    outcome.load_step_new_node = dialog.load_step_new_node;
    outcome.sampling_settings = dialog.sampling_settings;
    return outcome;
}
