#pragma once

#include "browserconnbase.h"
#include "browserconnwidget.h"
#include "browsernavbase.h"

#include "common/commonwidgets_thread.h"
#include "zelvorantcore/protocol/api_def_data.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class Exp2ActionButtonsWidgetMgr;
class Exp2CloudPreviewWidgetMgr;
class Exp2SamplingSettingsWidgetMgr;
class Exp2WorkerNodeMgr;
class MsgBox;
class QTreeWidget;
class QTreeWidgetItem;
class RelationalConnConf;
class ZLVSQLHighlighter;
namespace Ui {
class FormBrowserSqlnav;
}

// An identifier quoted for the database kind, with its quote character doubled inside, so a
// table name never ends the identifier early; the schema, when given, qualifies it.
QString quote_sql_identifier(ZLVConn kind, const QString &name, const QString &schema = {});

// Run Query clicks of the SQL pane; connected_count tells whether anybody listens.
class Exp2RelationalConnNavWidgetEvents : public QObject
{
    Q_OBJECT

public:
    void on_run_query_connect(QObject *receiver, std::function<void(QString)> handler);
    // Ignores a receiver that is not connected.
    void on_run_query_disconnect(QObject *receiver);
    void on_run_query(const QString &query_text);

    int connected_count = 0;

signals:
    void _on_run_query(QString query_text);

private:
    QHash<QObject *, QMetaObject::Connection> _connections;
};

// The SQL pane of a relational connection page: the editor with the kind's sample query, Run
// Query and Search Tables, and the tables of the database; in write mode the destination
// table's name instead of the editor.
class Exp2RelationalConnNavWidget : public Exp2ConnNavBaseWidget
{
    Q_OBJECT

public:
    Exp2RelationalConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                std::shared_ptr<WebsClientManager> webs_client_mgr = {}, DefinedConnectionPtr conn = {});
    ~Exp2RelationalConnNavWidget() override;

    QString current_sql() const;
    QString destination_table() const;
    // Lists the schemas and their tables; a double click puts a query of the table into the editor.
    void bind_tables(const QList<DBTableMeta> &tables);

    std::unique_ptr<Ui::FormBrowserSqlnav> ui;
    std::unique_ptr<MsgBox> alertbox;
    Exp2RelationalConnNavWidgetEvents *events;
    QTreeWidget *tables_tree = nullptr;
    ZLVSQLHighlighter *highlighter = nullptr;

    QString _get_sample_sql() const;
    QString _get_table_search_sql() const;
    void _search_tables();
    void _on_run_query();

private:
    std::optional<ZLVConn> _kind() const;
    void _on_table_double_clicked(QTreeWidgetItem *item);
};

// The page of a relational connection.
class Exp2RelationalConnWidget : public Exp2ConnBaseWidget
{
    Q_OBJECT

public:
    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;

    Exp2RelationalConnNavWidget *sql_nav() const;

protected:
    using Exp2ConnBaseWidget::Exp2ConnBaseWidget;
    friend class Exp2ConnBaseWidget;
};

// The tables of a relational connection's database, listed on a Cloud Worker.
class RelationalTablesThread : public ZLVThread
{
    Q_OBJECT

public:
    RelationalTablesThread(QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr,
                           std::shared_ptr<RelationalConnConf> conn_conf);

    // Held by the job, so a released client stays valid until the job ends.
    const std::shared_ptr<WebsClientManager> webs_client_mgr;
    const std::shared_ptr<RelationalConnConf> conn_conf;
    QList<DBTableMeta> tables;

protected:
    void _run() override;
};

// The manager of an opened relational connection: follows the page's Cloud Worker, lists the
// tables, runs queries as previews there, and on OK leaves a result holding a copy of the
// configuration with the query (or, when writing, the destination table).
class Exp2RelationalConnMgr : public Exp2ConnMgr
{
public:
    ~Exp2RelationalConnMgr() override;

    void create_conn_widget() override;
    void refresh() override;
    void on_new_folder() override {}
    void on_nav_tree_item_delete_request() override {}
    bool can_install_driver() const override;
    void on_install_driver() override;

    Exp2RelationalConnWidget *page() const;
    std::shared_ptr<RelationalConnConf> relational_conf() const;

    std::shared_ptr<RelationalConnConf> preview_conn_conf;
    std::unique_ptr<Exp2WorkerNodeMgr> wn_mgr;
    std::unique_ptr<Exp2SamplingSettingsWidgetMgr> sampling_settings_widget_mgr;
    std::unique_ptr<Exp2ActionButtonsWidgetMgr> action_buttons_widget_mgr;
    // The current worker's previews; none until a worker is taken.
    std::unique_ptr<Exp2CloudPreviewWidgetMgr> preview_widget_mgr;

    void _on_worker_node_changed();
    void _on_run_query(const QString &query_text);
    void _on_preview_ready(bool has_df, std::optional<qint64> sample_rows = std::nullopt,
                           std::optional<qint64> total_rows = std::nullopt,
                           std::optional<qint64> total_size_in_bytes = std::nullopt);
    void _on_ok();
    void _on_cancel();
    void _start_tables_thread();

protected:
    Exp2RelationalConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
                          std::shared_ptr<CloudNode> node = {});
    friend class Exp2ConnMgr;

    void _on_display() override;
    void _un_register_events() override;

private:
    void _create_managers();
    void _update_conn_conf(const QString &query_text);
    void _tables_thread_finished(RelationalTablesThread *job);
    // Receiver of the page's events; goes with the manager.
    std::unique_ptr<QObject> _context;
    bool _bound = false;
};

// Makes the manager of a relational connection (the factory's maker for every relational kind).
std::unique_ptr<Exp2ConnMgr> create_relational_conn_mgr(DefinedConnectionPtr conn, QWidget *parent,
                                                        Explore2TaskPtr explore2_task, std::shared_ptr<CloudNode> node);
