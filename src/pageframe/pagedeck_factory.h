#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class CloudNode;
class ConnConf;
class DataFrame;
class EngConf;
class Explore2Result;
class FileTransferDef;
class QDialog;
class QWidget;
class SamplingSettings;
class Tab;
class WorksheetManager;
enum class TabState;

// The kinds of page the page manager makes. Each kind's module registers how its page is made
// (PageFactory::register_page); the page manager never names a page class.
enum class PageKind {
    Worksheet,
    Explore,
    Cloud,
    Code,
    Chart,
    Profile,
    Web,
    ExtSvc,
    Help,
    Tutorial,
    FileTransfer,
};

// The constructor arguments of a page, by the names the page classes take them. Each kind reads
// the members it needs; the others keep their defaults.
struct PageRequest
{
    int tab_id = -1;
    QString tab_name;
    QString tool_tip;
    // None: the kind's own default state.
    std::optional<TabState> state;

    // Worksheet: the data source, the optional Cloud Worker with its engine configuration, and
    // the sampling settings. Profile and web-service pages take their Cloud Worker in `node`.
    std::shared_ptr<ConnConf> conn_conf;
    std::shared_ptr<CloudNode> node;
    std::shared_ptr<EngConf> node_eng_conf;
    std::shared_ptr<SamplingSettings> sampling_settings;

    // Chart: the worksheet page's frame (shared, so it outlives that page if need be), its
    // name, the column names and types in column order and the selected columns.
    std::shared_ptr<const DataFrame> df;
    QString parent_tab_name;
    QStringList column_list;
    QStringList type_list;
    QStringList selected_col_list;

    // Code: the worksheet page it belongs to and "python", "sql" or "gpt".
    Tab *parent_sheetpage = nullptr;
    QString mode;

    // Profile.
    QString profile_uuid;

    // Web pages: the address, the Cloud Worker service ("jupyter_lab", "mlflow", "airflow")
    // with the path below its root, and the documentation server switch.
    QString web_url;
    QString svc_name;
    QString url_suffix;
    bool use_development_server = false;

    // File transfer.
    std::shared_ptr<FileTransferDef> file_transfer_def;
};

// Makes a page, fully constructed (both construction phases done) and not yet opened. Throws on
// failure.
using PageMaker = std::function<std::unique_ptr<Tab>(const PageRequest &request)>;

// Makes the settings dialog as a child of `parent`: its auto-configuration text, the settings
// page to show first (empty: the first) and whether a service login is required. Showing it
// non-modally applies the auto-configuration to its fields without saving anything; exec()
// returns QDialog::Accepted only when every settings page verified and saved.
using SettingsDialogMaker = std::function<QDialog *(QWidget *parent, const QString &auto_config,
                                                     const QString &view_tab_name, bool k8s_required)>;

// The one place where page kinds and the settings dialog are registered. Modules register at
// start-up (before the main window is built); tests register fakes and restore the previous
// makers. GUI thread only. One instance, page_factory_glbl().
class PageFactory
{
public:
    // Installs the maker of a kind; an empty maker removes it. Returns the one it replaces.
    PageMaker register_page(PageKind kind, PageMaker maker);
    // Whether this build can make pages of the kind.
    bool has_page(PageKind kind) const;
    // What the user is told about a command this build does not have: "<feature> is not
    // available in this version ...".
    static QString not_available_text(const QString &feature);
    // Throws ZLVError when no maker is registered for the kind.
    std::unique_ptr<Tab> make_page(PageKind kind, const PageRequest &request) const;

    SettingsDialogMaker register_settings_dialog(SettingsDialogMaker maker);
    bool has_settings_dialog() const;
    // Throws ZLVError when no settings dialog is registered.
    QDialog *make_settings_dialog(QWidget *parent, const QString &auto_config, const QString &view_tab_name,
                                  bool k8s_required) const;

private:
    QHash<int, PageMaker> _makers;
    SettingsDialogMaker _settings_dialog_maker;
};

PageFactory &page_factory_glbl();

// What the page manager asks of page kinds beyond the page base. Each page class implements the
// interface of its kind next to Tab; the page manager finds it with dynamic_cast.

// The worksheet page (WSTab).
class WorksheetPageOps
{
public:
    virtual ~WorksheetPageOps() = default;

    // The page's worksheet manager; its worksheet's frame is the sample the page shows.
    virtual std::shared_ptr<WorksheetManager> page_wsm() const = 0;
    // Records the code as a step and runs it in the background. False, after telling the user,
    // when the page cannot take a step now (it is busy): the code was not recorded. on_outcome,
    // when given, is told on the GUI thread once the worksheet (on a Cloud Worker, the worker)
    // has taken the step or refused it, with the reason; it may never be called when the step
    // could not run at all, and not after the page has gone.
    using ApplyOutcome = std::function<void(bool applied, const QString &reason)>;
    virtual bool apply_custom_code(const QString &custom_code, bool is_sql = false,
                                   const QString &sql_table_name = {}, bool run_on_node = false,
                                   ApplyOutcome on_outcome = {}) = 0;
    // Deletes the selected columns when the page is ready and some are selected.
    virtual void on_delete_column() = 0;
    // The selected columns in the order the user selected them.
    virtual QStringList get_selected_columns(bool err_if_not_selected = false,
                                             bool visible_column_needed = false) = 0;
    // Calls handler once, on the GUI thread, when the load that open() started has ended, with
    // whether it succeeded. Not called when the page goes away first.
    virtual void on_load_finished_connect(std::function<void(bool success)> handler) = 0;
};

// The Explore page (Exp2Tab).
class ExplorePageOps
{
public:
    virtual ~ExplorePageOps() = default;

    // Subscribes to the explorer's result: called with each result the page hands on.
    virtual void on_explore2_ok_connect(std::function<void(const std::shared_ptr<Explore2Result> &)> handler) = 0;
};

// The Cloud page (CloudTab).
class CloudPageOps
{
public:
    virtual ~CloudPageOps() = default;

    // Starts the launch of a Cloud Worker in the region selected on the page.
    virtual void on_launch() = 0;
};

// The code page (CodeTab).
class CodePageOps
{
public:
    virtual ~CodePageOps() = default;

    // True while the page is in SQL mode.
    virtual bool page_is_sql() const = 0;
    // The worksheet refused the code the page applied: the page shows why.
    virtual void code_not_applied(const QString &reason) = 0;
};
