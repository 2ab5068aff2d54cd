#pragma once

// Minimal dialogs of the worksheet commands: filter, sort, join, formula, group by, save and the
// recipe. Each is modal, a child of `parent`, checks its own input and leaves its result in
// public members that the caller reads after exec(). Inner questions and choosers go through
// the modal seam.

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

// A new column from formula text.
class FormulaDialog : public QDialog
{
    Q_OBJECT

public:
    FormulaDialog(QWidget *parent, DataFrame::Ptr df);

    // Trimmed, with every line break removed.
    QString get_formula_text() const;
    void accept() override;

    QLineEdit *newColumnNameLineEdit = nullptr;
    QPlainTextEdit *formulaTextEdit = nullptr;
    QStringList arr_used_udf;

private:
    DataFrame::Ptr _df;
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
