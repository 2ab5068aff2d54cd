#pragma once

#include "foundation/alertbox.h"
#include "pageframe/pagedeck_factory.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class AppConf;
class AppState;
class CloudNode;
class ConnConf;
class DataFrame;
class EngConf;
class Explore2Result;
class FileTransferDef;
class IconBank;
class Logger;
class QAction;
class QMainWindow;
class QObject;
class QTabWidget;
class SamplingSettings;
class Step;
class Tab;
struct TabNameRightClickActions;
class WorksheetManager;
enum class SaveMode;

// The page manager: the one object that knows every page of the main window's tab holder. It
// makes each kind of page (through page_factory_glbl()), gives each a counted id and a unique
// name, keeps the single Explore and Cloud pages, hands the menus and the toolbar from page to
// page, closes and deletes pages with the unsaved-work questions and answers the quit check.
// Pages reach it only through the event bus; the main window and the application state call it
// directly. Created by the main window after it has handed itself to the application state;
// lives as long as the window. GUI thread only.
//
// Ownership: `tab_list` owns the pages; a page's widget is a child of the tab holder. A deleted
// page is released after the current event has been handled, never inside its own call.
class TabManager
{
public:
    TabManager();
    ~TabManager();
    TabManager(const TabManager &) = delete;
    TabManager &operator=(const TabManager &) = delete;

    Logger &logger;
    AppState &appstatus;
    AppConf &appsettings;
    IconBank &icons;
    MsgBox alertbox;
    // Every page registered since start, in order; a deleted page's entry is replaced by its
    // placeholder, so the list never shrinks.
    QList<std::shared_ptr<Tab>> tab_list;
    // The page id counter: every page creation adds 1 first, so counted ids start at 2.
    int last_tab_id = 1;
    int active_tab_id = -1;
    int previous_tab_id = -1;
    // Entries of tab_list, once made.
    Tab *single_explore2_tab = nullptr;
    Tab *single_fleetpage = nullptr;

    // The main window and its tab holder, looked up in the application state at each use.
    QMainWindow *mainframe() const;
    QTabWidget *tab_holder() const;

    // Lookups; none changes anything, a missing page gives null or -1.
    Tab *get_tab(int tab_id) const;
    Tab *get_tab_by_name(const QString &tab_name) const;
    int get_tab_id(int tab_holder_index) const;
    int get_current_tab_id() const;
    Tab *get_current_tab() const;
    Tab *get_current_sheetpage() const;
    std::optional<int> _get_tab_index_of(const Tab *tab) const;
    int _tab_name_count(const QString &tab_name) const;
    bool _tab_name_exists(const QString &tab_name) const;
    QList<std::shared_ptr<WorksheetManager>> get_active_wsm_list() const;
    // The pages that count toward MAX_OPEN_WS: those in the tab holder.
    int open_page_count() const;

    // Page names.
    static QString _increment_tab_name(const QString &tab_name);
    // Throws std::out_of_range when no free name is found.
    // `except`: a page whose own name does not count as taken (the page being renamed).
    QString _get_session_unique_tab_name(const QString &tab_name, const Tab *except = nullptr) const;
    void _update_tab_name_to_be_session_unique(Tab *tab);
    QString generate_tab_name_from_file_path(const QString &file_path) const;
    // A file's name without its folder and extension, uncleaned.
    static QString _page_name_of_file(const QString &file_path);

    // Without a positive time-out the message stays 90 ms per character.
    void show_status_bar(const QString &msg, std::optional<int> timeout_msec = std::nullopt);

    // Adding and showing pages.
    void add_tab(const std::shared_ptr<Tab> &tab, std::optional<int> tab_index = std::nullopt,
                 bool display_immediately = true);
    void _display_singleton_tab(Tab *tab);
    void _display_tab(Tab *tab);
    void _on_display_tab(int tab_id);
    void _connect_actions();
    void _on_tab_holder_changed();

    // Closing, removing and deleting pages; the quit check.
    bool can_safely_close_tabs();
    // An id or index that matches no page closes nothing; with neither, the current page.
    void close_tab(Tab *tab = nullptr, int tab_id = -1, int tab_holder_index = -1,
                   bool ask_close_confirmation = true);
    void remove_tab(Tab *tab = nullptr);
    void delete_tab(Tab *tab);
    void _replace_with_deleted_tab(Tab *tab);
    void _on_remove_tab(int tab_id);
    TabNameRightClickActions get_get_tab_name_right_click_actions(int tab_holder_index) const;

    // Worksheet pages.
    std::shared_ptr<Tab> create_sheetpage(const std::shared_ptr<ConnConf> &conn_conf = {},
                                          const QString &tab_name = QStringLiteral("Sheet"),
                                          const std::shared_ptr<CloudNode> &node = {},
                                          const std::shared_ptr<EngConf> &eng_conf = {},
                                          const std::shared_ptr<SamplingSettings> &sampling_settings = {});
    void _on_open_sheetpage(const QString &file_path, const QString &tab_name, bool delete_after_open);
    void _on_explore_2_ok(const std::shared_ptr<Explore2Result> &explore2_result);
    // Rows read into this computer that may not fit in its memory are read only when the user
    // says so. True when they fit, or when the user said yes.
    bool _sample_may_be_read(const SamplingSettings &settings);
    // For a workbook of several sheets, asks which one to open: the sheet, none when the file
    // is no such workbook, and false when the user cancelled.
    bool _choose_workbook_sheet(const QString &file_path, std::optional<QString> &sheet);
    // "Choose a Sheet": the sheet picked, none when cancelled.
    std::optional<QString> _ask_for_sheet(const QString &file_path, const QStringList &sheets);
    // The same for a workbook of a Cloud Worker, whose sheets the worker names.
    bool _choose_worker_workbook_sheet(const std::shared_ptr<CloudNode> &node, const QString &file_path,
                                        std::optional<QString> &sheet);
    void _display_in_memory_conn(const std::shared_ptr<const DataFrame> &df, const QString &tab_name,
                                 const QString &activity_log);
    void on_paste();
    // A table from the system clipboard's tab-separated text; null when there is none.
    static std::shared_ptr<const DataFrame> _create_df_from_clipboard();
    void _on_replace_sheetpage(int current_tab_id, const std::shared_ptr<CloudNode> &node,
                               const std::shared_ptr<ConnConf> &conn_conf,
                               const std::shared_ptr<EngConf> &eng_conf,
                               const std::shared_ptr<SamplingSettings> &sampling_settings,
                               const QList<std::shared_ptr<Step>> &initial_steps, bool replicate = false);
    void _on_replace_sheetpage_finished(int replacing_current_tab_id, int replacing_new_tab_id, bool success,
                                        bool replicate);

    // The other page kinds and the single pages.
    void create_chartpage(Tab *parent_sheetpage);
    void create_profilepage(const std::shared_ptr<CloudNode> &cloud_node, const QString &tab_name,
                            const QString &profile_uuid);
    void create_scriptpage(Tab *parent_sheetpage, const QString &mode = QStringLiteral("python"));
    QString _generate_scriptpage_name(const QString &parent_tab_name, const QString &mode) const;
    void _on_open_web_page(const QString &tab_name, const QString &web_url);
    void _on_open_ext_svc_web_page(const QString &ext_svc_name, const std::shared_ptr<CloudNode> &node,
                                   const QString &tab_name, const QString &url_suffix = {},
                                   const QString &tool_tip = {});
    void _on_open_help(bool use_development_server = false);
    void _on_open_tutorial(bool use_development_server = false);
    void _on_file_transfer_request(const std::shared_ptr<FileTransferDef> &file_transfer_def);
    void on_explore2();
    void _prepare_explore2_tab();
    void on_cloud();
    void _prepare_fleetpage();
    void _on_open_fleetpage_requested(bool also_start_launch = false);

    // Event bus and routed commands.
    void _connect_to_events();
    void _on_apply_code(int sheetpage_id, int scriptpage_id, const QString &custom_code, bool is_sql,
                        const QString &sql_table_name, bool run_on_node);
    void on_settings(const QString &auto_config = {}, const QString &view_tab_name = {},
                     bool k8s_required = false);
    void _on_rename_tab(int tab_id, const QString &new_name);
    void on_save(SaveMode save_mode);
    void on_save();
    void on_copy();
    void on_delete_key_pressed();

private:
    // Whether the page list has room for one more page of a limited kind; shows the limit
    // message when not.
    bool _check_page_limit();
    // The start of a new page's request: uses up the next page id, then, unless the limit of
    // open pages stops it (the user was told), a request with that id and a session-unique name.
    std::optional<PageRequest> _new_page_request(const QString &tab_name, bool check_limit = true);
    // Whether this build makes pages of the kind; when it does not, tells the user in an
    // information box that `feature` is not available.
    bool _page_kind_available(PageKind kind, const QString &feature);
    // A page of that kind from the factory, owned so that its release waits for the event loop.
    std::shared_ptr<Tab> _make_page(PageKind kind, const PageRequest &request) const;
    // The documentation and tutorial pages exist once by name: shows the page of that name, or
    // makes it.
    void _show_or_make_named_page(PageKind kind, const QString &tab_name, const QString &tool_tip,
                                  bool use_development_server);
    // Opens a page and adds it, or deletes it when it does not open.
    bool _open_and_add(const std::shared_ptr<Tab> &tab, bool make_current);
    std::shared_ptr<Tab> _shared(const Tab *tab) const;

    // Subscriptions end with this object.
    std::unique_ptr<QObject> _context;
};
