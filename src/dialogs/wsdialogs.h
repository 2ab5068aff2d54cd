#pragma once

// Minimal dialogs of the worksheet commands: group by, save and the recipe (the formula editor,
// filter, sort and join have files of their own). Each is modal, a child of `parent`, checks its
// own input and leaves its result in public members that the caller reads after exec(). Inner
// questions and choosers go through the modal seam.

#include "foundation/savemode.h"

#include "zelvorantcore/engine/dataframe.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QVBoxLayout;
class WorksheetManager;
namespace Ui {
class Form_groupby;
}

// Group-by columns and the summaries of numeric columns. Choosing a column in the newest
// combo of either list appends a fresh one below it.
class GroupByDialog : public QDialog
{
    Q_OBJECT

public:
    GroupByDialog(QWidget *parent, const QStringList &arr_all_columns, const QStringList &arr_numeric_columns);
    ~GroupByDialog() override;

    // The group-by columns and column -> aggregation names, combos left on "Select ..." skipped.
    std::pair<QStringList, QVariantMap> get_dialog_output() const;

    std::unique_ptr<Ui::Form_groupby> ui;
    QStringList arr_all_columns;
    QStringList arr_numeric_columns;
    // The combos added at run time, oldest first; the form's first combos are not in them.
    int last_group_by_id = 1;
    QList<QComboBox *> arr_group_by_combo;
    int last_summary_id = 1;
    QList<QComboBox *> arr_summary_combo;
    QList<QComboBox *> arr_summary_method_combo;

private:
    void _handle_group_by_combo();
    void _handle_summary_combo();
    void _add_group_by_combo();
    void _add_summary_combos();
};

// Saves the worksheet, exports its data or applies its steps to another data source.
class SaveDialog : public QDialog
{
    Q_OBJECT

public:
    SaveDialog(QWidget *parent, bool is_local_file, const QString &tab_name, SaveMode save_mode, qint64 row_count,
               std::shared_ptr<WorksheetManager> wsm);

    SaveMode current_mode() const;
    void browse();
    void accept() override;

    // Results, read after an accepted exec().
    bool save_mode = false;
    bool include_data = true;
    ConnConfPtr output_conn_conf;
    ConnConfPtr input_conn_conf;

    QComboBox *mode_combo = nullptr;
    QLineEdit *path_edit = nullptr;
    QCheckBox *include_data_check = nullptr;
    QCheckBox *on_worker_check = nullptr;
    QLineEdit *input_path_edit = nullptr;
    QSpinBox *rows_spin = nullptr;

private:
    void _update_widgets();

    bool _is_local_file;
    QString _tab_name;
    qint64 _row_count;
};

// The text of one recipe step (a filter, a formula, or code over several lines), in a box wide
// and tall enough to read it.
class StepTextDialog : public QDialog
{
    Q_OBJECT

public:
    StepTextDialog(QWidget *parent, const QString &label, const QString &text, bool is_code);

    QPlainTextEdit *text_edit = nullptr;
};

// The recipe: every step listed; all but the load step may be struck out, filter, formula, code
// and SQL steps edited. Works on a deep copy.
class StepsDialog : public QDialog
{
    Q_OBJECT

public:
    StepsDialog(QWidget *parent, const StepList &original_step_list, const QString &tab_name = {}, int tab_id = -1);

    void edit_step(int row);
    void accept() override;

    StepList updated_step_list;
    bool change_made = false;
    bool load_step_changed = false;
    QListWidget *step_list_widget = nullptr;

private:
    void _refresh_row(int row);
};
