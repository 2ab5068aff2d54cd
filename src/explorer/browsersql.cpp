/*
 * Runs the page of a database connection: an SQL pane, a table list, previews on a Cloud Worker
 * and the result left on OK. The picked worker drives the rest: the manager takes a client for it,
 * builds the preview manager, joins the pane's Run Query signal and, when reading, starts a job
 * that lists the tables. A query that is run is stored in the connection's configuration and in a
 * preview copy, then previewed, and the preview's counts fill the sampling panel. Handlers and job
 * answers are bound to one context object, so resetting it cuts them off together.
 */
#include "browsersql.h"

#include "browsercommon.h"
#include "browserforms.h"
#include "browserpreview.h"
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
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

// Doubling comes first, on the bare name; done after wrapping it would double the outer quotes
// too. For MySQL a`b becomes `a``b`, for the other kinds a"b becomes "a""b", and schema s with
// table t gives "s"."t". Schema and name are quoted apart, so a dot inside a name stays part of
// that name.
QString quote_sql_identifier(ZLVConn kind, const QString &name, const QString &schema)
{
    const QChar quote = kind == ZLVConn::MYSQL ? QLatin1Char('`') : QLatin1Char('"');
    const auto quoted = [quote](QString text) {
        text.replace(quote, QString(2, quote));
        return quote + text + quote;
    };
    return schema.isEmpty() ? quoted(name) : quoted(schema) + QLatin1Char('.') + quoted(name);
}

// One handler per receiver: an earlier connection is dropped first, so a second connect replaces
// it and connected_count counts receivers, not calls. The connection is direct, so the handler
// runs inside on_run_query() and has finished when that returns.
void Exp2RelationalConnNavWidgetEvents::on_run_query_connect(QObject *receiver, std::function<void(QString)> handler)
{
    on_run_query_disconnect(receiver);
    _connections.insert(receiver, connect(this, &Exp2RelationalConnNavWidgetEvents::_on_run_query, receiver,
                                          std::move(handler), Qt::DirectConnection));
    ++connected_count;
}

void Exp2RelationalConnNavWidgetEvents::on_run_query_disconnect(QObject *receiver)
{
    // The stored handle ends just the connection made for this receiver. The count goes down only
    // when an entry was found, so repeated calls cannot push it below zero.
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

// Builds one of two panes, fixed for the widget's lifetime by can_write(): a destination table
// name for writing, or the editor with highlighter and table tree for reading. In write mode
// tables_tree and highlighter stay null, so code that uses them must check.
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

    // The constructor's parameters were moved into the base, so the task, and the connection
    // further down, are read through the members and not through the parameters.
    const bool can_write = this->explore2_task->can_write();
    ui->sql_query_text_edit->setVisible(!can_write);
    ui->destination_table_edit->setVisible(can_write);
    ui->run_query_button->setVisible(!can_write);
    ui->bottom_spacer_widget->setVisible(can_write);
    if (can_write) {
        ui->header_label->setText(QStringLiteral("Destination Table Name"));
        // The proposed name holds the time down to the second, so names proposed in different
        // seconds differ; the user can edit it.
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
        // A stored query of blanks only counts as none and gives way to the sample.
        ui->sql_query_text_edit->setPlainText(relational && !relational->sql_query.trimmed().isEmpty()
                                                  ? relational->sql_query
                                                  : _get_sample_sql());
        // The tables of the database beside the editor.
        tables_tree = new QTreeWidget(this);
        tables_tree->setObjectName(QStringLiteral("tables_tree"));
        tables_tree->setHeaderLabel(QStringLiteral("Tables"));
        tables_tree->setMaximumWidth(260);
        auto *row = new QHBoxLayout;
        // The position is read before the editor leaves the layout, because indexOf() gives -1
        // afterwards. The new row with tree and editor then takes the editor's old place.
        const int at = ui->verticalLayout->indexOf(ui->sql_query_text_edit);
        ui->verticalLayout->removeWidget(ui->sql_query_text_edit);
        row->addWidget(tables_tree);
        row->addWidget(ui->sql_query_text_edit, 1);
        ui->verticalLayout->insertLayout(at, row, 1);
        // Stays hidden until bind_tables() brings at least one table.
        tables_tree->hide();
        connect(tables_tree, &QTreeWidget::itemDoubleClicked, this,
                [this](QTreeWidgetItem *item) { _on_table_double_clicked(item); });
    }
    // A kind without a search query, or a pane without a known kind, gets no search button.
    if (_get_table_search_sql().isEmpty())
        ui->search_tables_button->setVisible(false);
}

Exp2RelationalConnNavWidget::~Exp2RelationalConnNavWidget() = default;

// Empty when the pane has no connection or no configuration, so callers check it before they
// dereference it.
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

// The handlers run to their end first, then the count tells whether there was one. The manager
// joins only while a worker is bound, so zero means that none is picked.
void Exp2RelationalConnNavWidget::_on_run_query()
{
    events->on_run_query(current_sql());
    if (events->connected_count <= 0)
        alertbox->information(QStringLiteral("Please select a Cloud Worker (upper right) to run queries."));
}

// Only fills the editor; running is left to the user. The text is compared exactly with two known
// ones: the search query itself brings a hint, the sample is replaced without asking. Anything
// else counts as the user's own and needs a Yes, be it the connection's stored query, a table
// query from a double click or the sample with one blank added.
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

// Rebuilds the list from scratch. A schema's row is made at its first table and found again
// through the hash: public.users, public.orders and a table t without schema give one row public
// with two children, and t at the top level. An empty list hides the tree, and in write mode there
// is no tree to fill.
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
        // Table rows carry their schema and a mark. Schema rows have neither, which is how a
        // double click tells the two apart even when a schema and a table share a name.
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
    // Schema rows lack the mark and are ignored. An unknown kind ends here too, since both the
    // quoting and the row limit depend on the kind.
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
    // Replaces whatever the editor holds without asking, unlike _search_tables(), and does not run
    // the query.
    ui->sql_query_text_edit->setPlainText(sql);
}

void Exp2RelationalConnWidget::create_widgets()
{
    Exp2ConnBaseWidget::create_widgets();
    selected_key_widget->hide();
}

// Kept in the base's pointer; sql_nav() casts it back unchecked and relies on this type being
// stored here.
void Exp2RelationalConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2RelationalConnNavWidget(parent, explore2_task, webs_client_mgr, conn);
}

Exp2RelationalConnNavWidget *Exp2RelationalConnWidget::sql_nav() const
{
    return static_cast<Exp2RelationalConnNavWidget *>(navigation_widget);
}

RelationalTablesThread::RelationalTablesThread(QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr,
                                               std::shared_ptr<RelationalConnConf> conn_conf)
    : ZLVThread(parent, {}, {}, QStringLiteral("Could not list the tables")),
      webs_client_mgr(std::move(webs_client_mgr)),
      conn_conf(std::move(conn_conf))
{
}

// Does the request away from the page, so it uses only the job's own members and no widgets. When
// no client can be had, op_result keeps the reason and tables stays empty; the finished handler
// must therefore read op_result before tables.
void RelationalTablesThread::_run()
{
    const auto [client, client_result] = webs_client_mgr->get_webs_client();
    op_result = client_result;
    if (!op_result.success)
        return;
    GetDBTablesRequest request;
    request.conn_conf = conn_conf;
    const auto response = api_manager_glbl().get_response(request, client);
    op_result = response->op_result;
    tables = response->table_list;
}

// Throws for a connection that is not relational, so the other methods use relational_conf()
// without a null check. The preview configuration is a clone, which leaves previews and the
// connection with separate objects that _update_conn_conf() keeps in step.
Exp2RelationalConnMgr::Exp2RelationalConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                                             QWidget *conn_holder_widget, std::shared_ptr<CloudNode> node)
    : Exp2ConnMgr(std::move(conn), std::move(explore2_task), conn_holder_widget, std::move(node)),
      _context(std::make_unique<QObject>())
{
    if (!relational_conf())
        throw ZLVError(QStringLiteral("The connection is not a database connection."));
    preview_conn_conf = std::static_pointer_cast<RelationalConnConf>(conn_conf->clone());
}

// Called here and not left to the base: while this destructor runs, virtual calls still reach this
// class's _un_register_events(); from the base destructor they would not.
Exp2RelationalConnMgr::~Exp2RelationalConnMgr()
{
    prepare_delete();
}

std::shared_ptr<RelationalConnConf> Exp2RelationalConnMgr::relational_conf() const
{
    return std::dynamic_pointer_cast<RelationalConnConf>(conn_conf);
}

// Null until create_conn_widget() has run; the cast relies on that method having made the page.
Exp2RelationalConnWidget *Exp2RelationalConnMgr::page() const
{
    return static_cast<Exp2RelationalConnWidget *>(conn_widget.data());
}

// The order matters. The page comes first because the managers wrap its widgets. The handlers are
// connected before the worker picker exists, and wn_mgr is assigned before initialize(), so a
// change announced during initialize() is heard and finds the picker set.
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

// Rebinds the page to the picked worker. Opened with a client for worker A, the first event for A
// keeps that client and builds the previews; another event for A returns at once; picking B
// releases A's client, makes one for B and starts listing its tables. Picking none releases the
// client and hides preview, sampling and buttons.
void Exp2RelationalConnMgr::_on_worker_node_changed()
{
    // The context is gone once events are unregistered; a late change then does nothing.
    if (!_context)
        return;
    const auto picked = wn_mgr ? wn_mgr->get_current_node() : nullptr;
    if (_bound && picked == node)
        return;
    // The first worker may be the one the manager was made with: its client is kept.
    if (webs_client_mgr && !(!_bound && picked == node))
        webs_client_mgr->delete_async();
    // Worked out before _bound and node change below, since it depends on the old value of both.
    const bool keep_client = !_bound && picked == node && webs_client_mgr;
    _bound = true;
    // With no handler joined the pane's count drops, so Run Query asks for a worker; the handler
    // is joined again further down only when there is one. On the first call nothing is connected
    // yet and the disconnect is ignored.
    page()->sql_nav()->events->on_run_query_disconnect(_context.get());
    if (preview_widget_mgr)
        preview_widget_mgr->events->on_preview_ready_disconnect(_context.get());
    // The previous worker's previews answer nobody.
    preview_widget_mgr.reset();
    node = picked;
    if (!keep_client)
        webs_client_mgr = node ? std::make_shared<WebsClientManager>(node) : nullptr;
    page()->webs_client_mgr = webs_client_mgr;
    // The old worker's tables go at once; the new ones come later, from the job.
    page()->sql_nav()->bind_tables({});
    if (!webs_client_mgr) {
        static_cast<Exp2PreviewWidget *>(page()->preview_widget)->hide();
        sampling_settings_widget_mgr->hide();
        action_buttons_widget_mgr->hide();
        return;
    }
    preview_widget_mgr = std::make_unique<Exp2CloudPreviewWidgetMgr>(
        static_cast<Exp2PreviewWidget *>(page()->preview_widget), webs_client_mgr);
    preview_widget_mgr->events->on_preview_ready_connect(
        _context.get(), [this](bool has_df, std::optional<QString>, std::optional<qint64> sample_rows,
                               std::optional<qint64> total_rows, std::optional<qint64> total_size_in_bytes) {
            _on_preview_ready(has_df, sample_rows, total_rows, total_size_in_bytes);
        });
    page()->sql_nav()->events->on_run_query_connect(_context.get(),
                                                    [this](const QString &text) { _on_run_query(text); });
    preview_widget_mgr->disable();
    // A query can be confirmed without running it first: the bar and the default sampling show.
    action_buttons_widget_mgr->show();
    sampling_settings_widget_mgr->show_default();
    // Both configurations take the editor's text before the table job clones the preview one.
    _update_conn_conf(page()->sql_nav()->current_sql());
    if (!explore2_task->can_write())
        _start_tables_thread();
}

// Writes both: the connection's own configuration, which OK clones for the result, and the
// preview's, which previews and table jobs work from. Updating one alone would let the previewed
// and the returned query differ.
void Exp2RelationalConnMgr::_update_conn_conf(const QString &query_text)
{
    relational_conf()->sql_query = query_text;
    preview_conn_conf->sql_query = query_text;
}

// The query is stored before the preview starts, because start_preview() is given the
// configuration and not the text. A query of blanks only is refused before anything changes, so
// the previous one stays stored.
void Exp2RelationalConnMgr::_on_run_query(const QString &query_text)
{
    if (query_text.trimmed().isEmpty()) {
        alertbox->error(QStringLiteral("Please enter a query."), {.user_error = true});
        return;
    }
    _update_conn_conf(query_text);
    action_buttons_widget_mgr->show();
    if (!preview_widget_mgr)
        return;
    preview_widget_mgr->display_as_loading();
    if (!preview_widget_mgr->start_preview(preview_conn_conf, std::nullopt, true,
                                           QStringLiteral("Could not run SQL.\n\nPlease check your SQL statement and "
                                                          "try again.")))
        sampling_settings_widget_mgr->hide();
}

// Each preview with data gives the sampling panel new settings made from its counts, in place of
// those the user had changed. The exact flag keeps its default of false, so the total counts as an
// estimate. Without data, or in write mode, the panel is hidden.
void Exp2RelationalConnMgr::_on_preview_ready(bool has_df, std::optional<qint64> sample_rows,
                                              std::optional<qint64> total_rows,
                                              std::optional<qint64> total_size_in_bytes)
{
    const auto text = [](const auto &value) {
        return value ? QString::number(*value) : QStringLiteral("None");
    };
    logger.debug(QStringLiteral("Node _on_review_ready - has_df : ")
                 + (has_df ? QStringLiteral("True") : QStringLiteral("False")) + QStringLiteral(" - sample_rows: ")
                 + text(sample_rows) + QStringLiteral(" - total_rows : ") + text(total_rows)
                 + QStringLiteral(" - total_size_in_bytes: ") + text(total_size_in_bytes));
    if (has_df && !explore2_task->can_write())
        sampling_settings_widget_mgr->show({}, sample_rows, total_rows, total_size_in_bytes);
    else
        sampling_settings_widget_mgr->hide();
}

void Exp2RelationalConnMgr::_start_tables_thread()
{
    // Without a worker there is nobody to ask, and without the context nobody to answer.
    if (!webs_client_mgr || !_context)
        return;
    // The job works on its own copy: the user may edit and run again meanwhile.
    auto conf = std::static_pointer_cast<RelationalConnConf>(preview_conn_conf->clone());
    // No Qt parent: the page may close while the job runs; the job holds its client and copy.
    auto *job = new RelationalTablesThread(nullptr, webs_client_mgr, conf);
    thread_manager.start_dynamic_thread(
        job, [this](JobThread *finished) { _tables_thread_finished(static_cast<RelationalTablesThread *>(finished)); },
        _context.get());
}

// Comparing pointers is enough: the job still holds its client, so a newer client cannot have been
// given the same address. If A's list arrives after B was picked, both its tables and its error
// are ignored.
void Exp2RelationalConnMgr::_tables_thread_finished(RelationalTablesThread *job)
{
    // An answer of a worker the page no longer uses is dropped.
    if (job->webs_client_mgr != webs_client_mgr)
        return;
    if (!job->op_result.success) {
        // A refused login shows up first here: say why.
        logger.warning(QStringLiteral("Could not list tables: ") + job->op_result.msg);
        alertbox->error(job->op_result.msg, {.details = job->op_result.details});
        return;
    }
    page()->sql_nav()->bind_tables(job->tables);
}

void Exp2RelationalConnMgr::_on_ok()
{
    // The result names the worker that runs the query: it must still be the picked one.
    const auto current = wn_mgr ? wn_mgr->get_current_node() : nullptr;
    // Compared by uuid, so another object for the same worker passes. Returning here leaves both
    // the configuration and an earlier result as they were.
    if (!node || !current || current->uuid != node->uuid) {
        alertbox->warning(QStringLiteral("The Cloud Worker of this connection is no longer available. Please pick "
                                         "a Cloud Worker first."),
                          {.title = QStringLiteral("No Cloud Worker")});
        return;
    }
    // The result holds a copy: a later OK never changes a worksheet opened from this one.
    auto conf = std::static_pointer_cast<RelationalConnConf>(relational_conf()->clone());
    std::shared_ptr<SamplingSettings> sampling;
    if (explore2_task->can_write()) {
        // The worker quotes the name, each part of "schema.table" on its own.
        const QString name = page()->sql_nav()->destination_table().trimmed();
        if (name.isEmpty()) {
            alertbox->error(QStringLiteral("Please provide a table name to write"), {.user_error = true});
            return;
        }
        // Set on the result's clone and on the connection's own configuration, so both name the
        // same table.
        conf->target_table_name = name;
        relational_conf()->target_table_name = name;
    } else {
        const QString query = page()->sql_nav()->current_sql();
        if (query.trimmed().isEmpty()) {
            alertbox->error(QStringLiteral("Please enter a query."), {.user_error = true});
            return;
        }
        _update_conn_conf(query);
        // The clone was taken before the update above, so it needs the query set on it as well.
        conf->sql_query = query;
        sampling = sampling_settings_widget_mgr->get_selected_sampling_settings();
        // Without a chosen technique the clone keeps the sampling fields it was cloned with.
        if (sampling && !sampling->sampling_technique.isEmpty()) {
            conf->sampling_method = sampling->sampling_technique;
            conf->sample_size_app = sampling->sample_size_app;
            conf->sample_size = sampling->sample_size_node;
        }
    }
    // Stored before the event goes out, so a listener finds the result on the manager it is
    // handed. The result gets the panel's own sampling object, while the configuration is a clone.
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
    logger.debug(QStringLiteral("Refresh Started for Exp2RelationalConnMgr"));
    if (preview_widget_mgr)
        preview_widget_mgr->refresh();
    logger.debug(QStringLiteral("Refresh Finished for Exp2RelationalConnMgr"));
    if (explore2_task->can_write())
        action_buttons_widget_mgr->show();
    else
        action_buttons_widget_mgr->hide();
    // New tables of the database are listed too.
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
    // Goes after the context, so a change the picker might announce while it is destroyed no
    // longer reaches this manager.
    wn_mgr.reset();
}

bool Exp2RelationalConnMgr::can_install_driver() const
{
    // Only where the worker ships an installer.
    return InstallDriverRequest::is_installable(conn_conf->conn_type);
}

// Checks the kind again, so a call for a kind without an installer does nothing, even if the
// caller did not ask can_install_driver().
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

// Parent and task change places on the way, since create() takes the task before the parent.
std::unique_ptr<Exp2ConnMgr> create_relational_conn_mgr(DefinedConnectionPtr conn, QWidget *parent,
                                                        Explore2TaskPtr explore2_task, std::shared_ptr<CloudNode> node)
{
    return Exp2ConnMgr::create<Exp2RelationalConnMgr>(std::move(conn), std::move(explore2_task), parent, std::move(node));
}
