#pragma once

// Minimal dialogs of the worksheet commands: filter, sort, join, group by, save and the recipe
// (the formula editor has its own file). Each is modal, a child of `parent`, checks its own input
// and leaves its result in public members that the caller reads after exec(). Inner questions
// and choosers go through the modal seam.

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
class Form_filter;
class Form_groupby;
}

// Builds a filter expression from a column, a condition and a value, or takes typed text.
class FilterDialog : public QDialog
{
    Q_OBJECT

public:
    using Provider = std::function<void(const QString &, qsizetype, const std::function<void(QVariantList &)> &)>;

    FilterDialog(QWidget *parent, Provider unique_value_provider, const QString &selected_column,
                 const std::optional<QVariant> &cell_value, const QStringList &column_list, const QStringList &col_type_list);
    ~FilterDialog() override;

    // The condition of the three boxes as expression text; empty while no column is chosen.
    QString condition_text() const;
    void add_condition();
    void pick_value();
    void show_tips();
    void accept() override;

    static const QString FILTER_TIPS;

    std::unique_ptr<Ui::Form_filter> ui;
    // The form's widgets the page and the tests address.
    QComboBox *column_combo = nullptr;
    QComboBox *condition_combo = nullptr;
    QLineEdit *value_edit = nullptr;
    QTextEdit *filterTextEdit = nullptr;

private:
    void _offer_values(const QVariantList &values);

    Provider _provider;
    QStringList _column_list;
    QStringList _col_type_list;
    // The value the box was filled with, kept with its type while the text is unchanged (a
    // missing cell stays the missing-value keyword, a text "BLANK" stays that text).
    QVariant _prefilled_value;
    QString _prefilled_text;
};

// Up to five sort keys, each with its direction.
class SortDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int ROWS = 5;

    SortDialog(QWidget *parent, const QStringList &arr_all_column_names, const QStringList &arr_selected_col_name);
    void accept() override;

    QStringList arr_selected_col_name;
    QList<bool> arr_asc;
    QList<QComboBox *> column_combos;
    QList<QComboBox *> order_combos;
};

// The right worksheet, key columns, technique, suffix and summary of a join.
class JoinDialog : public QDialog
{
    Q_OBJECT

public:
    JoinDialog(QWidget *parent, const QString &tab_name, const QList<std::shared_ptr<WorksheetManager>> &wsm_list,
               const std::optional<QString> &selected_col_name = std::nullopt);

    static QStringList join_techniques();

    QComboBox *join_technique_combo = nullptr;
    QComboBox *left_col_combo = nullptr;
    QComboBox *right_ws_combo = nullptr;
    QComboBox *right_col_combo = nullptr;
    QLineEdit *suffix_edit = nullptr;
    QCheckBox *add_summary_check = nullptr;

private:
    void _on_right_ws_changed();

    QList<std::shared_ptr<WorksheetManager>> _wsm_list;
};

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
