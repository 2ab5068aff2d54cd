#include "browsersql.h"

#include "browsercommon.h"
#include "browserforms.h"
#include "browsersampling.h"
#include "browserworker.h"

#include "foundation/alertbox.h"
#include "foundation/jobcontrol.h"
#include "common/commonwidgets_highlighters.h"
#include "common/commonwidgets_sampling.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/protocol/api_def_explorer.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/ws.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QRegularExpression>
#include <QSplitter>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

QString quote_sql_identifier(ZLVConn kind, const QString &name, const QString &schema)
{
    const QChar quote = kind == ZLVConn::MYSQL ? QLatin1Char('`') : QLatin1Char('"');
    const auto quoted = [quote](QString text) {
        text.replace(quote, QString(2, quote));
        return quote + text + quote;
    };
    return schema.isEmpty() ? quoted(name) : quoted(schema) + QLatin1Char('.') + quoted(name);
}

QList<QStringList> parse_csv_rows(const QString &csv)
{
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool in_quotes = false;
    bool any = false;
    for (qsizetype index = 0; index < csv.size(); ++index) {
        const QChar ch = csv[index];
        any = true;
        if (in_quotes) {
            if (ch == QLatin1Char('"')) {
                if (index + 1 < csv.size() && csv[index + 1] == QLatin1Char('"')) {
                    field += ch;
                    ++index;
                } else {
                    in_quotes = false;
                }
            } else {
                field += ch;
            }
        } else if (ch == QLatin1Char('"')) {
            in_quotes = true;
        } else if (ch == QLatin1Char(',')) {
            row << field;
            field.clear();
        } else if (ch == QLatin1Char('\n')) {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            any = false;
        } else if (ch != QLatin1Char('\r')) {
            field += ch;
        }
    }
    if (any) {
        row << field;
        rows << row;
    }
    return rows;
}

bool is_plain_sql_identifier(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

void Exp2RelationalConnNavWidgetEvents::on_run_query_connect(QObject *receiver, std::function<void(QString)> handler)
{
    on_run_query_disconnect(receiver);
    _connections.insert(receiver, connect(this, &Exp2RelationalConnNavWidgetEvents::_on_run_query, receiver,
                                          std::move(handler), Qt::DirectConnection));
    ++connected_count;
}

void Exp2RelationalConnNavWidgetEvents::on_run_query_disconnect(QObject *receiver)
{
    const auto it = _connections.find(receiver);
    if (it == _connections.end())
        return;
    disconnect(it.value());
    _connections.erase(it);
    --connected_count;
}

void Exp2RelationalConnNavWidgetEvents::on_run_query(const QString &query_text)
{
    emit _on_run_query(query_text);
}

Exp2RelationalConnNavWidget::Exp2RelationalConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                                         std::shared_ptr<WebsClientManager> webs_client_mgr,
                                                         DefinedConnectionPtr conn)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr), std::move(conn)),
      ui(std::make_unique<Ui::FormBrowserSqlnav>()),
      events(new Exp2RelationalConnNavWidgetEvents)
{
    ui->setupUi(this);
    alertbox = std::make_unique<MsgBox>(this);
    events->setParent(this);
    connect(ui->run_query_button, &QPushButton::clicked, this, [this] { _on_run_query(); });
    connect(ui->search_tables_button, &QPushButton::clicked, this, [this] { _search_tables(); });

    const bool can_write = this->explore2_task->can_write();
    ui->sql_query_text_edit->setVisible(!can_write);
    ui->destination_table_edit->setVisible(can_write);
    ui->run_query_button->setVisible(!can_write);
    ui->bottom_spacer_widget->setVisible(can_write);
    if (can_write) {
        ui->header_label->setText(QStringLiteral("Destination Table Name"));
        ui->destination_table_edit->setText(QStringLiteral("table_") +
                                            QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd_HHmmss")));
    } else {
        ui->header_label->setText(QStringLiteral("SQL Query"));
        QFont font;
        font.setPointSize(font.pointSize() + 1);
        ui->sql_query_text_edit->setFont(font);
        highlighter = new ZLVSQLHighlighter(ui->sql_query_text_edit->document());
        // The connection's own query, where it has one, is where the user left off.
        const auto relational =
            this->conn ? std::dynamic_pointer_cast<RelationalConnConf>(this->conn->conn_conf) : nullptr;
        ui->sql_query_text_edit->setPlainText(relational && !relational->sql_query.trimmed().isEmpty()
                                                  ? relational->sql_query
                                                  : _get_sample_sql());
        // The tables of the database beside the editor.
        tables_tree = new QTreeWidget(this);
        tables_tree->setObjectName(QStringLiteral("tables_tree"));
        tables_tree->setHeaderLabel(QStringLiteral("Tables"));
        tables_tree->setMaximumWidth(260);
        auto *row = new QHBoxLayout;
        const int at = ui->verticalLayout->indexOf(ui->sql_query_text_edit);
        ui->verticalLayout->removeWidget(ui->sql_query_text_edit);
        row->addWidget(tables_tree);
        row->addWidget(ui->sql_query_text_edit, 1);
        ui->verticalLayout->insertLayout(at, row, 1);
        tables_tree->hide();
        connect(tables_tree, &QTreeWidget::itemDoubleClicked, this,
                [this](QTreeWidgetItem *item) { _on_table_double_clicked(item); });
    }
    if (_get_table_search_sql().isEmpty())
        ui->search_tables_button->setVisible(false);
}

Exp2RelationalConnNavWidget::~Exp2RelationalConnNavWidget() = default;

std::optional<ZLVConn> Exp2RelationalConnNavWidget::_kind() const
{
    if (!conn || !conn->conn_conf)
        return std::nullopt;
    return conn->conn_conf->conn_type;
}

QString Exp2RelationalConnNavWidget::current_sql() const
{
    return ui->sql_query_text_edit->toPlainText();
}

QString Exp2RelationalConnNavWidget::destination_table() const
{
    return ui->destination_table_edit->text();
}

QString Exp2RelationalConnNavWidget::_get_sample_sql() const
{
    return relational_sample_sql(_kind());
}

QString Exp2RelationalConnNavWidget::_get_table_search_sql() const
{
    const auto kind = _kind();
    return kind ? relational_table_search_sql(kind) : QString();
}

void Exp2RelationalConnNavWidget::_on_run_query()
{
    events->on_run_query(current_sql());
    if (events->connected_count <= 0)
        alertbox->information(QStringLiteral("Please select a Cloud Worker (upper right) to run queries."));
}

void Exp2RelationalConnNavWidget::_search_tables()
{
    const QString search_sql = _get_table_search_sql();
    if (current_sql() == search_sql) {
        alertbox->information(QStringLiteral("Please update the query to filter (optional, but recommended) and click "
                                             "the 'Run Query' button to view the result."));
        return;
    }
    if (current_sql() != _get_sample_sql()) {
        const auto answer = alertbox->question(
            QStringLiteral("You made some changes to the SQL query and searching for tables will remove it.\n\n"
                           "Continue to remove existing SQL query?"),
            {.title = QStringLiteral("Remove current Query"), .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes});
        if (answer != MsgBox::Yes)
            return;
    }
    ui->sql_query_text_edit->setPlainText(
        search_sql.isEmpty() ? QStringLiteral("-- No table search query exists for this connection type") : search_sql);
}

void Exp2RelationalConnNavWidget::bind_tables(const QList<DBTableMeta> &tables)
{
    if (!tables_tree)
        return;
    tables_tree->clear();
    QHash<QString, QTreeWidgetItem *> schemas;
    for (const DBTableMeta &table : tables) {
        QTreeWidgetItem *parent = nullptr;
        if (!table.schema.isEmpty()) {
            parent = schemas.value(table.schema);
            if (!parent) {
                parent = new QTreeWidgetItem(tables_tree, {table.schema});
                schemas.insert(table.schema, parent);
            }
        }
        auto *item = parent ? new QTreeWidgetItem(parent, {table.name}) : new QTreeWidgetItem(tables_tree, {table.name});
        item->setData(0, Qt::UserRole, table.schema);
        item->setData(0, Qt::UserRole + 1, true);
        if (table.is_view)
            item->setToolTip(0, QStringLiteral("View"));
    }
    tables_tree->expandAll();
    tables_tree->setVisible(!tables.isEmpty());
}

void Exp2RelationalConnNavWidget::_on_table_double_clicked(QTreeWidgetItem *item)
{
    if (!item || !item->data(0, Qt::UserRole + 1).toBool() || !_kind())
        return;
    const QString table = quote_sql_identifier(*_kind(), item->text(0), item->data(0, Qt::UserRole).toString());
    QString sql;
    if (*_kind() == ZLVConn::MSSQL)
        sql = QStringLiteral("SELECT TOP(1000) * FROM %1").arg(table);
    else if (*_kind() == ZLVConn::ORACLE)
        sql = QStringLiteral("SELECT * FROM %1\nWHERE ROWNUM < 1000").arg(table);
    else
        sql = QStringLiteral("SELECT * FROM %1\nLIMIT 1000").arg(table);
    ui->sql_query_text_edit->setPlainText(sql);
}

QWidget *Exp2RelationalConnWidget::create_preview_widget(QWidget *parent)
{
    auto *pane = new QWidget(parent);
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    pane->hide();
    return pane;
}

void Exp2RelationalConnWidget::create_widgets()
{
    Exp2ConnBaseWidget::create_widgets();
    selected_key_widget->hide();
    // The query's rows go into the preview pane.
    result_table = new QTableWidget(preview_widget);
    result_table->setObjectName(QStringLiteral("sql_result_table"));
    result_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    preview_widget->layout()->addWidget(result_table);
    result_table->hide();
}

void Exp2RelationalConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2RelationalConnNavWidget(parent, explore2_task, webs_client_mgr, conn);
}

Exp2RelationalConnNavWidget *Exp2RelationalConnWidget::sql_nav() const
{
    return static_cast<Exp2RelationalConnNavWidget *>(navigation_widget);
}

RelationalPreviewThread::RelationalPreviewThread(QObject *parent, What what,
                                                 std::shared_ptr<WebsClientManager> webs_client_mgr,
                                                 std::shared_ptr<RelationalConnConf> conn_conf)
    : ZLVThread(parent, {}, {},
                what == What::PREVIEW ? QStringLiteral("Could not run the query")
                                      : QStringLiteral("Could not list the tables")),
      what(what),
      webs_client_mgr(std::move(webs_client_mgr)),
      conn_conf(std::move(conn_conf))
{
}

void RelationalPreviewThread::_run()
{
    const auto [client, client_result] = webs_client_mgr->get_webs_client();
    op_result = client_result;
    if (!op_result.success)
        return;
    if (what == What::PREVIEW) {
        PreviewRequest request;
        request.conn_conf = conn_conf;
        const auto response = api_manager_glbl().get_response(request, client);
        op_result = response->op_result;
        csv_str = response->csv_str;
        selection_stats = response->selection_stats;
    } else {
        GetDBTablesRequest request;
        request.conn_conf = conn_conf;
        const auto response = api_manager_glbl().get_response(request, client);
        op_result = response->op_result;
        tables = response->table_list;
    }
}

Exp2RelationalConnMgr::Exp2RelationalConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                                             QWidget *conn_holder_widget, std::shared_ptr<CloudNode> node)
    : Exp2ConnMgr(std::move(conn), std::move(explore2_task), conn_holder_widget, std::move(node)),
      _context(std::make_unique<QObject>())
{
    if (!relational_conf())
        throw ZLVError(QStringLiteral("The connection is not a database connection."));
    preview_conn_conf = std::static_pointer_cast<RelationalConnConf>(conn_conf->clone());
}

Exp2RelationalConnMgr::~Exp2RelationalConnMgr()
{
    prepare_delete();
}

std::shared_ptr<RelationalConnConf> Exp2RelationalConnMgr::relational_conf() const
{
    return std::dynamic_pointer_cast<RelationalConnConf>(conn_conf);
}

Exp2RelationalConnWidget *Exp2RelationalConnMgr::page() const
{
    return static_cast<Exp2RelationalConnWidget *>(conn_widget.data());
}

void Exp2RelationalConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::create<Exp2RelationalConnWidget>(conn_holder_widget.data(), explore2_task,
                                                                        webs_client_mgr, conn);
    auto *the_page = page();
    sampling_settings_widget_mgr = std::make_unique<Exp2SamplingSettingsWidgetMgr>(the_page->sampling_settings_widget);
    action_buttons_widget_mgr = std::make_unique<Exp2ActionButtonsWidgetMgr>(the_page->action_buttons_widget, explore2_task);
    the_page->action_buttons_widget->events->on_ok_connect(_context.get(), [this] { _on_ok(); });
    the_page->action_buttons_widget->events->on_cancel_connect(_context.get(), [this] { _on_cancel(); });
    the_page->wn_widget->events->on_worker_node_changed_connect(_context.get(), [this] { _on_worker_node_changed(); });
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(the_page->wn_widget, region, conn, explore2_task,
                                                 node ? std::optional<QString>(node->uuid) : std::nullopt);
    wn_mgr->initialize();
}

void Exp2RelationalConnMgr::_on_worker_node_changed()
{
    if (!_context)
        return;
    const auto picked = wn_mgr ? wn_mgr->get_current_node() : nullptr;
    if (_bound && picked == node)
        return;
    // The first worker may be the one the manager was made with: its client is kept.
    if (webs_client_mgr && !(!_bound && picked == node))
        webs_client_mgr->delete_async();
    const bool keep_client = !_bound && picked == node && webs_client_mgr;
    _bound = true;
    page()->sql_nav()->events->on_run_query_disconnect(_context.get());
    node = picked;
    if (!keep_client)
        webs_client_mgr = node ? std::make_shared<WebsClientManager>(node) : nullptr;
    page()->webs_client_mgr = webs_client_mgr;
    page()->result_table->hide();
    page()->sql_nav()->bind_tables({});
    if (!webs_client_mgr)
        return;
    page()->sql_nav()->events->on_run_query_connect(_context.get(),
                                                    [this](const QString &text) { _on_run_query(text); });
    if (!explore2_task->can_write())
        _start_tables_thread();
    else
        action_buttons_widget_mgr->show();
}

void Exp2RelationalConnMgr::_update_conn_conf(const QString &query_text)
{
    relational_conf()->sql_query = query_text;
    preview_conn_conf->sql_query = query_text;
}

void Exp2RelationalConnMgr::_on_run_query(const QString &query_text)
{
    if (query_text.trimmed().isEmpty()) {
        alertbox->error(QStringLiteral("Please enter a query."), {.user_error = true});
        return;
    }
    _update_conn_conf(query_text);
    _start_job(RelationalPreviewThread::What::PREVIEW);
    notifier.show_status_bar(QStringLiteral("Running query..."));
}

void Exp2RelationalConnMgr::_start_tables_thread()
{
    _start_job(RelationalPreviewThread::What::TABLES);
}

void Exp2RelationalConnMgr::_start_job(RelationalPreviewThread::What what)
{
    if (!webs_client_mgr || !_context)
        return;
    // The job works on its own copy: the user may edit and run again meanwhile.
    auto conf = std::static_pointer_cast<RelationalConnConf>(preview_conn_conf->clone());
    // No Qt parent: the page may close while the job runs; the job holds its client and copy.
    auto *job = new RelationalPreviewThread(nullptr, what, webs_client_mgr, conf);
    ++running_previews;
    thread_manager.start_dynamic_thread(
        job, [this](JobThread *finished) { _job_finished(static_cast<RelationalPreviewThread *>(finished)); },
        _context.get());
}

void Exp2RelationalConnMgr::_job_finished(RelationalPreviewThread *job)
{
    --running_previews;
    // An answer of a worker the page no longer uses is dropped.
    if (job->webs_client_mgr != webs_client_mgr)
        return;
    auto *nav = page()->sql_nav();
    if (!job->op_result.success) {
        // A refused login shows up first here, when the tables are listed: say why.
        if (job->what == RelationalPreviewThread::What::TABLES)
            logger.warning(QStringLiteral("Could not list tables: ") + job->op_result.msg);
        alertbox->error(job->op_result.msg, {.details = job->op_result.details});
        return;
    }
    if (job->what == RelationalPreviewThread::What::TABLES) {
        nav->bind_tables(job->tables);
        return;
    }
    const QList<QStringList> rows = parse_csv_rows(job->csv_str);
    QTableWidget *table = page()->result_table;
    table->clear();
    table->setColumnCount(rows.isEmpty() ? 0 : int(rows.first().size()));
    table->setRowCount(rows.isEmpty() ? 0 : int(rows.size() - 1));
    if (!rows.isEmpty())
        table->setHorizontalHeaderLabels(rows.first());
    for (int row = 1; row < rows.size(); ++row)
        for (int column = 0; column < rows[row].size() && column < table->columnCount(); ++column)
            table->setItem(row - 1, column, new QTableWidgetItem(rows[row][column]));
    table->show();
    page()->preview_widget->show();
    const SelectionStats stats = job->selection_stats.value_or(SelectionStats{qint64(table->rowCount())});
    sampling_settings_widget_mgr->show(
        {}, stats.sample_rows, stats.total_rows >= 0 ? std::optional<qint64>(stats.total_rows) : std::nullopt,
        stats.total_size_in_bytes);
    action_buttons_widget_mgr->show();
    notifier.show_status_bar(QStringLiteral("Query returned %1 rows").arg(table->rowCount()));
}

void Exp2RelationalConnMgr::_on_ok()
{
    // The result holds a copy: a later OK never changes a worksheet opened from this one.
    auto conf = std::static_pointer_cast<RelationalConnConf>(relational_conf()->clone());
    std::shared_ptr<SamplingSettings> sampling;
    if (explore2_task->can_write()) {
        const QString name = page()->sql_nav()->destination_table().trimmed();
        if (name.isEmpty()) {
            alertbox->error(QStringLiteral("Please enter the name of the destination table."), {.user_error = true});
            return;
        }
        if (!is_plain_sql_identifier(name)) {
            alertbox->error(QStringLiteral("\"%1\" is not a valid table name: use letters, digits and underscores, "
                                           "starting with a letter or an underscore.")
                                .arg(name),
                            {.user_error = true});
            return;
        }
        conf->target_table_name = name;
        relational_conf()->target_table_name = name;
    } else {
        const QString query = page()->sql_nav()->current_sql();
        if (query.trimmed().isEmpty()) {
            alertbox->error(QStringLiteral("Please enter a query."), {.user_error = true});
            return;
        }
        _update_conn_conf(query);
        conf->sql_query = query;
        sampling = sampling_settings_widget_mgr->get_selected_sampling_settings();
        if (sampling) {
            conf->sampling_method = sampling->sampling_technique;
            conf->sample_size_app = sampling->sample_size_app;
            conf->sample_size = sampling->sample_size_node;
        }
    }
    explore2_result = std::make_shared<Explore2Result>(conf, region, node, sampling ? sampling->create_eng_conf() : nullptr,
                                                       sampling);
    events->on_connection_ok(this);
}

void Exp2RelationalConnMgr::_on_cancel()
{
    events->on_connection_cancel(this);
}

void Exp2RelationalConnMgr::refresh()
{
    _start_tables_thread();
}

void Exp2RelationalConnMgr::_on_display()
{
    if (wn_mgr)
        wn_mgr->on_display();
}

void Exp2RelationalConnMgr::_un_register_events()
{
    // Handlers of the page and the picker go with their receiver; jobs still running are
    // answered to nobody.
    _context.reset();
    wn_mgr.reset();
}

bool Exp2RelationalConnMgr::can_install_driver() const
{
    // Only where the worker ships an installer.
    return InstallDriverRequest::is_installable(conn_conf->conn_type);
}

void Exp2RelationalConnMgr::on_install_driver()
{
    if (!can_install_driver())
        return;
    if (!webs_client_mgr) {
        alertbox->warning(QStringLiteral("Please select a Cloud Worker (upper right) to install the driver on."));
        return;
    }
    notifier.show_status_bar(
        QStringLiteral("Starting to install the %1 driver.").arg(zlv_conn_display_name(conn_conf->conn_type)));
    _start_run_script_thread({}, false, conn_conf->conn_type);
}

std::unique_ptr<Exp2ConnMgr> create_relational_conn_mgr(DefinedConnectionPtr conn, QWidget *parent,
                                                        Explore2TaskPtr explore2_task, std::shared_ptr<CloudNode> node)
{
    return Exp2ConnMgr::create<Exp2RelationalConnMgr>(std::move(conn), std::move(explore2_task), parent, std::move(node));
}
