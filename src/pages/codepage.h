#pragma once

// The code page of a worksheet page: a Python function, an SQL query or a plain-language
// request to the text-to-code service, tested on a sample (in the client or on the worksheet's
// Cloud Worker) and applied to the worksheet as one step. The page manager owns the page; the
// page holds a guarded pointer to its worksheet page, which may close first. While one of its
// jobs runs the page is busy and its worksheet page is not ready; every way of closing the page
// gives the worksheet page its ready state back. GUI thread only.

#include "codejobs.h"

#include "pageframe/pagedeck_factory.h"
#include "pageframe/tab.h"

#include "zelvorantcore/engine/frame/dataframe.h"

#include <QFont>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTableView;
class QToolButton;
class QVBoxLayout;
class WSTab;
class WorksheetManager;
class ZLVCodeTextEdit;
class ZLVSQLTextEdit;
class ZLVTM;
enum class ZLVEng;

class CodeTab : public Tab, public CodePageOps
{
    Q_OBJECT

public:
    static inline const QString RUN_LOCAL = QStringLiteral("Local (Pandas)");
    static inline const QString RUN_ON_NODE = QStringLiteral("Cloud Worker");
    static inline const QString GPT_PYTHON = QStringLiteral("Python");
    static inline const QString GPT_SQL = QStringLiteral("SQL");
    static inline const QString ACTION_CANCEL = QStringLiteral("cancel");

    // `mode`: "python", "sql" or "gpt". Build with Tab::create (two phases).
    CodeTab(int tab_id, const QString &tab_name, WSTab *parent_sheetpage, const QString &mode = QStringLiteral("python"),
            TabState state = TabState::UNKNOWN, const QString &tool_tip = {});
    ~CodeTab() override;

    bool open(const QVariantMap &open_dict = {}) override;
    QIcon icon() const override;
    bool has_changes() override;
    QStringList get_mainframe_actions_to_hide() const override;
    // Stops the page's jobs and gives the worksheet page back its ready state.
    void delete_page() override;
    bool page_is_sql() const override { return is_sql; }
    void code_not_applied(const QString &reason) override;

    // The text of the editor of the current language.
    QString current_code() const;
    bool run_on_node() const;
    bool node_available() const;
    bool advanced_options_on() const;

    // Commands.
    void _on_test_toolbar();
    void _on_test_code(bool apply_after_finish = false);
    void _on_apply_toolbar();
    void _on_apply_code();
    void _on_cancel();
    void _on_exec_gpt(bool apply_after_finish = false);
    void _on_table_double_clicked(int item);
    void _on_advanced_button();
    void _on_gpt_engine_changed(const QString &text);

    // The table shows the last test's frame, or else a fresh sample of the worksheet.
    void refresh_gridmodel(bool use_last_test_result = true);
    void update_gridmodel(const DataFrame::Ptr &new_df, bool python_code_executed = false);
    // Newest message at the top, above a separator.
    void add_to_console_text(const QString &message, bool newest_at_top = true, bool also_show_in_status_bar = false);
    // The page busy (false) or free (true), and its worksheet page not ready or ready with it.
    void _set_yourself_and_parent_enabled(bool enabled);

    const QPointer<WSTab> parent_sheetpage;
    const std::shared_ptr<WorksheetManager> wsm;
    const int parent_sheetpage_id;
    QString mode;
    bool is_python = false;
    bool is_sql = false;
    bool is_gpt = false;
    std::optional<ZLVEng> node_engine_type;
    QString sample_code;
    QString sql_table_name;
    QString gpt_last_user_query;
    QString gpt_generated_python_code;
    QString gpt_generated_sql_code;
    QString gpt_err_icon_resource = QStringLiteral(":/rc/img/logos/open_ai_logo.png");
    QString code_err_icon_resource;
    QString comment_text;

    QPointer<TestCodeThread> test_code_thread;
    QPointer<GptThread> gpt_thread;
    ZLVTM *gridmodel = nullptr;
    // What the last successful test ran, as it ran: Apply hands over exactly this. It goes as
    // soon as the editor's text, the language or the engine changes, and Apply then tests first.
    struct TestedCode
    {
        QString code;
        bool is_sql = false;
        bool run_on_node = false;
    };
    // The frame of the last successful test (none when its function returned None).
    DataFrame::Ptr last_test_df;
    std::optional<TestedCode> tested_code;

    QVBoxLayout *vertical_layout = nullptr;
    QSplitter *splitter = nullptr;
    QTableView *code_result_table_view = nullptr;
    QFont code_result_table_view_font;
    QPlainTextEdit *gpt_text_edit = nullptr;
    QToolButton *advanced_button = nullptr;
    ZLVSQLTextEdit *code_sql_text_edit = nullptr;
    ZLVCodeTextEdit *code_python_text_edit = nullptr;
    QWidget *test_code_group_widget = nullptr;
    QHBoxLayout *test_code_group_h_layout = nullptr;
    QLabel *gpt_engine_label = nullptr;
    QComboBox *gpt_engine_combo = nullptr;
    QLabel *test_label = nullptr;
    QComboBox *sampling_combo = nullptr;
    QLineEdit *sample_size_edit = nullptr;
    QLabel *rows_label = nullptr;
    QComboBox *engine_combo = nullptr;
    QPushButton *test_code_button = nullptr;
    QPushButton *apply_code_button = nullptr;
    QPushButton *cancel_button = nullptr;
    QPlainTextEdit *console_text_edit = nullptr;

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    void _switch_mode(const QString &new_mode);
    void _switch_gpt_engine(const QString &new_gpt_engine);
    void _update_widget_visibility();
    bool _node_active_check();
    bool _check_for_node();
    std::optional<QString> _get_user_query();
    QString _get_sample_data() const;
    void _on_test_code_finished();
    void _on_gpt_get_code_finished();
    void _stop_jobs();
    void _drop_tested_code();
    // The tested copy when it is what the page would apply now.
    std::optional<QString> _current_tested_code() const;
    // False, after telling the user, when the worksheet page is not ready for a job.
    bool _parent_ready_check();
    DataFrame::Ptr _worksheet_df() const;

    bool _busy = false;
};

// Registers the code page with the page factory.
void register_code_page();
