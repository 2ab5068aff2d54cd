#pragma once

// The formula editor: the function catalogue with its search, the parameter grid of the chosen
// function, the call text written into the formula, live tests on a row of the sample, and the
// editor of user-defined functions (Python, run only in separate processes).

#include "common/commonwidgets_dialog.h"
#include "foundation/shared.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/expr/dataprep.h"

#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

class PyRunner;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QTreeWidgetItem;
class ZLVCodeTextEdit;
class ZLVHighlighter;

namespace Ui {
class Form_formula;
}

class FormulaDialog : public ZLVDialog
{
    Q_OBJECT

public:
    static inline const QString SELECT_OR_TYPE = QStringLiteral("Select column or type a value");
    static inline const QString SELECT_OR_TYPE_OPTIONAL = QStringLiteral("Select column or type a value (optional)");
    static const QString UDF_HINT;
    static const QString UDF_TEMPLATE;
    // A test run of user code that takes longer is stopped.
    static constexpr int UDF_TEST_TIMEOUT_MS = 30 * 1000;

    FormulaDialog(QWidget *parent, DataFrame::Ptr df);
    ~FormulaDialog() override;

    // Trimmed, with every line break removed.
    QString get_formula_text() const;
    // The call of the current function as the grid stands, and the column name base; both empty
    // without a function.
    std::pair<QString, QString> build_function() const;
    // The details text of a catalogue entry.
    static QString get_function_details(const ZLVFunction &zlv_function);
    // (category, function) positions in the tree of the closest match, or (-1, -1).
    std::pair<int, int> find_closest_match_in_function_tree(const QString &search_text);
    // `text` with `call` put in for the selection [sel_start, sel_end): over the selection, over
    // the placeholder around the cursor, else appended on a new line.
    static QString insert_call(const QString &text, int sel_start, int sel_end, const QString &call);
    // One argument as formula text: a column reference, a number or truth word, quoted text as the
    // user typed it, otherwise a text literal.
    static QString argument_text(const QString &value, const QStringList &arr_column);

    bool udf_run_in_progress() const { return _udf_thread != nullptr; }
    // Live tests still being evaluated (they run off the GUI thread; the newest request of each
    // test wins and older results are dropped).
    int instant_tests_running() const { return _evals_running; }

    std::unique_ptr<Ui::Form_formula> ui;
    DataFrame::Ptr df;
    DataPrepC dpc;
    QList<QLabel *> arr_param_label;
    QList<QSizePolicy> arr_param_label_size_policy;
    QList<QComboBox *> arr_param_combo;
    QList<QLabel *> arr_param_test_label;
    std::optional<ZLVFunction> current_zlv_function;
    QStringList arr_used_udf;
    NumberFormatUtil zlv_number_format_util;
    int fn_param_grid_last_processed_param_id = -1;
    int fn_param_grid_total_dynamic_param_shown = 0;
    QStringList arr_column;
    qsizetype row_count = 0;
    bool new_column_name_edited_by_user = false;
    QSizePolicy h_pref_v_fixed_size_policy;
    ZLVCodeTextEdit *udf_code_text_edit = nullptr;
    QHBoxLayout *code_box_layout = nullptr;
    bool edit_udf_mode = false;
    int udf_run_timeout_ms = UDF_TEST_TIMEOUT_MS;

    QTreeWidgetItem *cat_math_tree_item = nullptr;
    QTreeWidgetItem *cat_text_tree_item = nullptr;
    QTreeWidgetItem *cat_statistics_tree_item = nullptr;
    QTreeWidgetItem *cat_datetime_tree_item = nullptr;
    QTreeWidgetItem *cat_logic_tree_item = nullptr;
    QTreeWidgetItem *cat_udf_tree_item = nullptr;

public slots:
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TstFormulaDialog;

    void _highlight_error(const QString &udf_code, const QString &err_details);
    void _on_run_udf();
    void _toggle_udf_editing_mode(bool udf_components_visible);
    void _on_add_udf();
    void _on_edit_udf();
    void _on_delete_udf();
    void _on_register_or_update_udf();
    void _on_ignore_udf();
    void _handle_function_selection_change();
    void _populate_add_function_grid();
    void _on_formula_help();
    void _add_param_to_function_grid();
    void _add_function_grid_bottom_widgets();
    // The descriptor of the current function that a grid row belongs to; throws ExprError
    // ("ValueError") when there is none.
    QStringList _get_param_info(const QString &param_name, const QString &dynamic_param_name) const;
    void _populate_function_tree();
    void _on_test_function_checkbox_clicked();
    void _on_test_formula_checkbox_clicked();
    QString _check_df_param_type(const QString &param_name, DType dtype, const QString &expected_type) const;
    QString _check_typed_param_type(const QString &param_name, const QString &typed_text,
                                    const QString &expected_type) const;
    void _handle_param_combo(QComboBox *param_combo_box, const QString &text = {});
    // Gives the function box at least the height its wrapped texts need at its width.
    void _keep_function_box_whole();
    QString _get_val_formatted(const QVariant &value) const;
    void _step_row(QLineEdit *edit, int delta);
    void _on_test_function_row_no_edited();
    void _test_function();
    void _test_formula();
    enum class LiveTest { Function, Formula };
    // Evaluates `text` at `row` on the pool; `show` gets the value's text or, with `failed`, the
    // failure's, unless a newer request of the same test came meanwhile.
    void _evaluate_later(LiveTest test, const QString &text, qsizetype row, const QStringList &udf_code_list,
                         std::function<void(const QString &text, bool failed)> show);
    void _on_search_text_changed();
    void _on_add_function();
    void _on_ok();
    void _add_used_udf_to_list(const QString &formula_text);
    // The code of every saved function except one that `code` redefines, then `code`.
    QStringList _udf_code_for_run(const QString &code) const;
    // Runs the editor's code off the window's thread, then its test call or, registering, the rest
    // of the registration (_register_udf).
    void _start_udf_job(bool registering);
    void _finish_udf_run();
    void _register_udf(const QString &code);

    std::unique_ptr<ZLVHighlighter> _highlighter;
    std::shared_ptr<PyRunner> _udf_runner;
    QPointer<QThread> _udf_thread;
    struct UdfRunResult;
    std::shared_ptr<UdfRunResult> _udf_result;

    struct LiveTestState
    {
        quint64 generation = 0;
        std::shared_ptr<std::atomic_bool> cancel;
    };
    LiveTestState _live_tests[2];
    int _evals_running = 0;
    QThreadPool _eval_pool;
};
