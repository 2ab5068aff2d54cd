#pragma once

// The local-disk connection: its navigation host, its page and its connection manager; and the
// selection, preview and OK handling that every file-like connection kind shares.

#include "browsercommon.h"
#include "browserconnbase.h"
#include "browserconnwidget.h"
#include "browsernavbase.h"
#include "browserpreview.h"
#include "browsersampling.h"
#include "browsertree.h"

#include <memory>
#include <optional>

class SamplingSettings;
namespace Ui {
class FormBrowserLocalnav;
}

class Exp2LocalFileConnNavWidget : public Exp2ConnNavBaseWidget
{
    Q_OBJECT

public:
    Exp2LocalFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task);
    ~Exp2LocalFileConnNavWidget() override;

    std::unique_ptr<Ui::FormBrowserLocalnav> ui;
    Exp2TreeNavWidget *tree_nav_widget = nullptr;

private:
    void _register_events() {}
};

// The local disk's page: no Cloud Worker picker.
class Exp2LocalFileConnWidget : public Exp2ConnBaseWidget
{
    Q_OBJECT

public:
    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;

protected:
    using Exp2ConnBaseWidget::Exp2ConnBaseWidget;
    friend class Exp2ConnBaseWidget;
};

// Whether a key of a Cloud Worker kind (object storage, a worker's files) gets a preview: a
// folder, or an ending the worker previews (".csv", ".xlsx", ".parquet", ".part"; exact case).
bool worker_key_preview_allowed(const QString &key, bool is_folder);

// The directory tree of a file-like page, or null.
Exp2TreeNavWidget *page_tree_nav_widget(Exp2ConnBaseWidget *page);

// What the file-like kinds share: a selection writes the key into the connection's
// configuration and its preview copy, shows the key bar, the OK bar and the sampling panel, and
// asks for a preview; OK and a double-click leave a result and raise the OK event.
class Exp2FileConnMgr : public Exp2ConnMgr
{
public:
    ~Exp2FileConnMgr() override;

    void refresh() override;
    void on_new_folder() override;
    void on_nav_tree_item_delete_request() override;

    void _on_nav_element_selected(const std::shared_ptr<ZLVDirectoryTreeElement> &element);
    void _on_nav_element_double_clicked(const std::shared_ptr<ZLVDirectoryTreeElement> &element);
    void _on_preview_ready(bool has_df, const std::optional<QString> &key, std::optional<qint64> sample_rows,
                           std::optional<qint64> total_rows, std::optional<qint64> total_size_in_bytes);
    // A page read every row of a source: the tree gives its row the count when it is this
    // connection's entry.
    void _on_source_rows_counted(const std::shared_ptr<CloudNode> &page_node, const std::shared_ptr<ConnConf> &source,
                                 qint64 total_rows);
    void _on_ok();
    void _on_cancel();
    // A path typed into the key bar and confirmed with Enter: the tree and the preview follow.
    void _on_key_entered();

    std::shared_ptr<ConnConf> preview_conn_conf;
    std::unique_ptr<TreeNavWidgetMgr> tree_nav_widget_mgr;
    std::unique_ptr<Exp2PreviewWidgetMgr> preview_widget_mgr;
    std::unique_ptr<Exp2SamplingSettingsWidgetMgr> sampling_settings_widget_mgr;
    std::unique_ptr<Exp2SelectedKeyWidgetMgr> selected_key_widget_mgr;
    std::unique_ptr<Exp2ActionButtonsWidgetMgr> action_buttons_widget_mgr;

protected:
    using Exp2ConnMgr::Exp2ConnMgr;

    Exp2TreeNavWidget *_tree() const;
    Exp2PreviewWidget *_preview_widget() const;
    // Builds the sampling, key and OK bar managers and subscribes to the page's events.
    void _build_panel_managers();
    void _register_events();
    void _un_register_events() override;
    // The folder last chosen in the tree; none when a file (or nothing) was.
    std::optional<QString> _chosen_folder() const;
    // Detaches the page's and the panels' handlers.
    void _un_register_panel_events();
    // The kind's name for its log lines, e.g. "Local".
    virtual QString _kind_log_name() const = 0;
    virtual void _set_key(ConnConf &conf, const QString &key) const = 0;
    // The key a configuration of this kind points at; none for another kind or several keys.
    virtual std::optional<QString> _key_of(const ConnConf &conf) const = 0;
    virtual bool _preview_allowed_for(const QString &key, bool is_folder) const = 0;
    // Asks the preview manager; false when no preview will come.
    virtual bool _start_preview(const QString &key);
    // What OK (with the panel's settings, applied to the configuration) and a double-click
    // (with default settings, the configuration's sampling fields untouched) do with a key: by
    // default, leave a result and raise the OK event.
    virtual void _accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                             bool apply_sampling);
    void _update_conn_conf(const QString &key);

    // Receiver of the subscriptions to the page's and the panels' events.
    std::unique_ptr<QObject> _context = std::make_unique<QObject>();
};

// The local disk: files read and previewed by the client itself.
class Exp2LocalFileConnMgr : public Exp2FileConnMgr
{
public:
    void create_conn_widget() override;
    static bool _preview_allowed_for_key(const QString &key, bool is_folder);
    // A file the client does not open: asks first; programs and scripts are never run.
    void _try_opening_other_file_type(const QString &path);

protected:
    Exp2LocalFileConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                         std::shared_ptr<CloudNode> node = {});
    friend class Exp2ConnMgr;

    void _on_built() override;
    void _on_display() override {}
    QString _kind_log_name() const override { return QStringLiteral("Local"); }
    void _set_key(ConnConf &conf, const QString &key) const override;
    std::optional<QString> _key_of(const ConnConf &conf) const override;
    bool _preview_allowed_for(const QString &key, bool is_folder) const override
    {
        return _preview_allowed_for_key(key, is_folder);
    }
    void _accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                     bool apply_sampling) override;
};

// The connection manager of a file-like kind (local files, object storage, a worker's files),
// its page built into `conn_holder_widget`; null for any other kind. A worker's files need
// `node`.
std::unique_ptr<Exp2ConnMgr> create_file_conn_mgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                                                  QWidget *conn_holder_widget, std::shared_ptr<CloudNode> node = {});
