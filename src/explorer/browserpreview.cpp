/*
 * Shows a preview of a file or query result as a grid or as plain text, and tells listeners how
 * many rows and bytes it stands for. A manager gets the data and hands it to the pane, then emits
 * the ready event, so handlers run after the pane has changed. Local files are read directly
 * inside start_preview; cloud previews run as a job that asks a Cloud Worker and comes back
 * through a handler. Cloud jobs are numbered, and an answer counts only if its number is still the
 * latest. The pane holds the data frame and the grid model over it, and the view must let go of a
 * model before that model is freed.
 */
#include "browserpreview.h"

#include "browserworker.h"

#include "foundation/alertbox.h"
#include "foundation/jobcontrol.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_def_explorer.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/ws.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QStringDecoder>
#include <QTemporaryFile>

namespace {

// How much of a file that is not data is shown as text.
constexpr qint64 TEXT_PREVIEW_BYTES = 64 * 1024;

} // namespace

// --- grid ------------------------------------------------------------------------------------

Exp2PreviewTableModel::Exp2PreviewTableModel(DataFrame::Ptr df, QObject *parent)
    : QAbstractTableModel(parent), df(std::move(df))
{
    // The parameter of the same name has been moved from by now, so the member is read through
    // `this`. The loop adds one flag per column in column order, which lets data() index the flags
    // by column number.
    if (this->df) {
        for (const Column &column : this->df->columns())
            _date_only.push_back(column.dtype() == DType::DateTime && all_midnight(column));
    }
}

// A valid parent means a cell, and cells of a flat table have no children, so the count is 0 there
// as well as without a frame.
int Exp2PreviewTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !df ? 0 : int(df->row_count());
}

int Exp2PreviewTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() || !df ? 0 : df->column_count();
}

QVariant Exp2PreviewTableModel::data(const QModelIndex &index, int role) const
{
    // The range check comes first because the null test, the date flag and the cell text below all
    // index by this row and column.
    if (!df || !index.isValid() || index.row() >= df->row_count() || index.column() >= df->column_count())
        return {};
    // A null cell shows as an empty string. For roles other than display the result is an invalid
    // QVariant, which leaves alignment, colours and the like to the view's defaults.
    if (role != Qt::DisplayRole || df->is_null(index.row(), index.column()))
        return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
    // A date-time column whose values all fall on midnight is shown through the date form. A
    // single value with another time of day clears the flag for the whole column, so its cells
    // keep one format.
    if (_date_only[size_t(index.column())])
        return datetime_text(df->column(index.column()).datetime_micros(index.row()), true);
    return df->cell_text(index.row(), index.column());
}

QVariant Exp2PreviewTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (!df || role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section < df->column_count() ? QVariant(df->column_names().value(section)) : QVariant();
    if (section >= df->row_count())
        return {};
    // Without row labels the header is the zero-based position, so the first row reads 0 and not
    // 1.
    return QString::number(df->has_row_labels() ? df->row_label(section) : section);
}

// --- pane ------------------------------------------------------------------------------------

Exp2PreviewWidget::Exp2PreviewWidget(QWidget *parent)
    : QWidget(parent), logger(log_manager_glbl().get_logger()), ui(std::make_unique<Ui::Form_browser_preview>())
{
    // setupUi creates the child widgets, so it must run before _initialize(), which uses them.
    ui->setupUi(this);
    _register_events();
    _initialize();
}

Exp2PreviewWidget::~Exp2PreviewWidget() = default;

// Brings the pane back to its empty, hidden state; it serves both construction and refresh(). The
// view does not own its model, so it is detached before gridmodel frees it.
void Exp2PreviewWidget::_initialize()
{
    setVisible(false);
    df.reset();
    ui->table_view->setModel(nullptr);
    gridmodel.reset();
    ui->table_view->hide();
    ui->text_edit->setPlainText(QString());
    ui->text_edit->hide();
    ui->selected_columns_label->hide();
    ui->read_all_columns_check->hide();
}

// A table wins when both a table and text are given. With neither, the grid is emptied and the
// inner views are disabled.
void Exp2PreviewWidget::display_data(const std::optional<QString> &preview_text, DataFrame::Ptr preview_df)
{
    if (preview_df) {
        // The model takes its own copy of the frame pointer, so the parameter can be moved into
        // the member afterwards.
        auto model = std::make_unique<Exp2PreviewTableModel>(preview_df);
        df = std::move(preview_df);
        // The view switches to the new model first; the assignment to gridmodel then frees the old
        // one, which the view no longer uses.
        ui->table_view->setModel(model.get());
        gridmodel = std::move(model);
        _display_table();
        return;
    }
    df.reset();
    if (!preview_text) {
        ui->table_view->setModel(nullptr);
        gridmodel.reset();
        disable();
        return;
    }
    ui->table_view->setModel(nullptr);
    gridmodel.reset();
    // File contents and worker messages are never taken for markup.
    ui->text_edit->setPlainText(*preview_text);
    _display_text();
}

void Exp2PreviewWidget::hide()
{
    setVisible(false);
}

// Greys out the two inner views but leaves the pane and its contents in place. The next
// _display_table() or _display_text() enables the view it shows.
void Exp2PreviewWidget::disable()
{
    ui->table_view->setEnabled(false);
    ui->text_edit->setEnabled(false);
}

// Only hides the old contents, without dropping them. The loading label stays until
// _display_table() or _display_text() hides it, so a finished preview has to pass through one of
// them.
void Exp2PreviewWidget::display_as_loading()
{
    setVisible(true);
    ui->loading_label->show();
    ui->table_view->hide();
    ui->text_edit->hide();
}

void Exp2PreviewWidget::refresh()
{
    _initialize();
}

void Exp2PreviewWidget::_display_table()
{
    ui->table_view->setEnabled(true);
    ui->table_view->show();
    ui->text_edit->setEnabled(false);
    ui->text_edit->hide();
    ui->loading_label->hide();
}

void Exp2PreviewWidget::_display_text()
{
    ui->text_edit->show();
    ui->text_edit->setEnabled(true);
    ui->table_view->setEnabled(false);
    ui->table_view->hide();
    ui->loading_label->hide();
}

// --- manager ---------------------------------------------------------------------------------

void Exp2PreviewWidgetMgrEvents::on_preview_ready_connect(QObject *receiver, Handler handler)
{
    // The receiver is the connection's context object: Qt drops the connection when it is
    // destroyed, so a handler may capture the receiver without disconnecting first.
    connect(this, &Exp2PreviewWidgetMgrEvents::_on_preview_ready, receiver, std::move(handler));
}

void Exp2PreviewWidgetMgrEvents::on_preview_ready_disconnect(QObject *receiver)
{
    // The null method matches every handler this receiver connected to the signal, not just one of
    // them.
    disconnect(this, &Exp2PreviewWidgetMgrEvents::_on_preview_ready, receiver, nullptr);
}

void Exp2PreviewWidgetMgrEvents::on_preview_ready(bool has_df, std::optional<QString> key,
                                                  std::optional<qint64> sample_rows, std::optional<qint64> total_rows,
                                                  std::optional<qint64> total_size_in_bytes)
{
    emit _on_preview_ready(has_df, std::move(key), sample_rows, total_rows, total_size_in_bytes);
}

Exp2PreviewWidgetMgr::Exp2PreviewWidgetMgr(Exp2PreviewWidget *preview_widget)
    : preview_widget(preview_widget),
      alertbox(std::make_unique<MsgBox>(preview_widget)),
      logger(log_manager_glbl().get_logger()),
      events(std::make_unique<Exp2PreviewWidgetMgrEvents>())
{
    hide();
}

Exp2PreviewWidgetMgr::~Exp2PreviewWidgetMgr() = default;

void Exp2PreviewWidgetMgr::refresh()
{
    if (preview_widget)
        preview_widget->refresh();
}

void Exp2PreviewWidgetMgr::_on_preview_result(const std::optional<QString> &key,
                                              const std::optional<QString> &preview_text, DataFrame::Ptr df,
                                              std::optional<qint64> sample_rows, std::optional<qint64> total_rows,
                                              std::optional<qint64> total_size_in_bytes)
{
    // Read before the frame is moved into the pane, since the moved-from pointer could no longer
    // tell whether there was a table.
    const bool has_df = bool(df);
    _display_data(preview_text, std::move(df));
    // Sent even when there is no pane, and for text as well as tables; has_df tells the listeners
    // which it was.
    events->on_preview_ready(has_df, key, sample_rows, total_rows, total_size_in_bytes);
}

void Exp2PreviewWidgetMgr::_display_data(const std::optional<QString> &preview_text, DataFrame::Ptr df)
{
    if (!preview_widget)
        return;
    preview_widget->display_data(preview_text, std::move(df));
    // display_data() only switches the views inside the pane. The pane itself may still be hidden
    // by _initialize() or hide(), so it is shown here.
    preview_widget->setVisible(true);
    preview_widget->setEnabled(true);
}

void Exp2PreviewWidgetMgr::disable()
{
    if (preview_widget)
        preview_widget->disable();
}

void Exp2PreviewWidgetMgr::display_as_loading()
{
    if (preview_widget)
        preview_widget->display_as_loading();
}

void Exp2PreviewWidgetMgr::hide()
{
    if (preview_widget)
        preview_widget->hide();
}

void Exp2PreviewWidgetMgr::display()
{
    if (preview_widget)
        preview_widget->setVisible(true);
}

// --- local files -----------------------------------------------------------------------------

LocalPreviewStats local_file_preview_stats(const QString &path)
{
    // isFile() is false for a folder as well as for a missing path, so both end in the same
    // UserError, whose text the local manager shows in the pane.
    const QFileInfo info(path);
    if (!info.isFile())
        throw UserError(QStringLiteral("There is no file at %1").arg(path));
    LocalPreviewStats stats;
    stats.file_size = info.size();
    const LocalFileType type = local_file_type(path);
    // Types with a table reader return from this branch. Unknown types and worksheets fall through
    // to the text preview below.
    if (type != LocalFileType::Unknown && type != LocalFileType::Worksheet) {
        LocalReadOptions options;
        options.sampling_technique = QString::fromLatin1(SamplingSettings::TOP);
        options.rows = PreviewThread::DEFAULT_PREVIEW_SIZE;
        stats.preview_df = read_local_file(path, options);
        const FileReadStats read_stats = get_file_read_stats(path);
        // A negative total means the number of rows is not known, so the estimate is left as it
        // was.
        if (read_stats.total_rows >= 0)
            stats.estimated_rows = read_stats.total_rows;
        return stats;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    // Reads at most 65,536 bytes, while file_size keeps the full length. A file of 70,000 bytes
    // shows its first 65,536 and still reports 70,000.
    const QByteArray head = file.read(TEXT_PREVIEW_BYTES);
    // Stateless makes the decoder report an incomplete character at the end as an error at once,
    // instead of holding it back for a further call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy result, and the conversion happens on assignment to QString. The
    // type must stay spelled out: with `auto`, hasError() below would be asked before anything was
    // decoded.
    const QString text = decoder.decode(head);
    // A cut at the end may split a character; anything else that is not text is not shown.
    if (head.contains('\0') || (decoder.hasError() && head.size() < TEXT_PREVIEW_BYTES))
        stats.preview_text = QStringLiteral("No preview is available for this type of file.");
    else
        stats.preview_text = text;
    return stats;
}

Exp2LocalFilePreviewWidgetMgr::Exp2LocalFilePreviewWidgetMgr(Exp2PreviewWidget *preview_widget)
    : Exp2PreviewWidgetMgr(preview_widget)
{
}

// Works synchronously: on true, the pane is filled and the ready event has been sent. A null
// conn_conf also fails the cast and returns false.
bool Exp2LocalFilePreviewWidgetMgr::start_preview(const std::shared_ptr<ConnConf> &conn_conf,
                                                  const std::optional<QString> &key)
{
    const auto local_conf = std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf);
    if (!local_conf) {
        logger.error(QStringLiteral("Expected conn_conf type LocalFileConnConf but found : ") +
                     (conn_conf ? zlv_conn_name(conn_conf->conn_type) : QStringLiteral("None")));
        return false;
    }
    try {
        LocalPreviewStats stats;
        // Two levels of failure: a UserError becomes text in the pane and still counts as a
        // preview, so the result is true. Whatever else is thrown, here or while showing the
        // result, is logged by the outer handler and gives false.
        try {
            stats = local_file_preview_stats(local_conf->file_path);
        } catch (const UserError &error) {
            // An empty or damaged file says why in the pane instead of leaving nothing.
            stats = {};
            stats.preview_text = QString::fromUtf8(error.what());
        }
        std::optional<qint64> sample_rows;
        if (stats.preview_df)
            sample_rows = stats.preview_df->row_count();
        _on_preview_result(key, stats.preview_text, stats.preview_df, sample_rows, stats.estimated_rows,
                           stats.file_size);
        return true;
    } catch (...) {
        logger.error(QStringLiteral("Could not preview ") + local_conf->file_path, true);
        return false;
    }
}

// --- through a Cloud Worker ------------------------------------------------------------------

DataFrame::Ptr df_from_csv_text(const QString &csv_text)
{
    // QTemporaryFile does not create missing folders, so the folder has to exist before open().
    QDir().mkpath(CoreDef::TEMP_FOLDER());
    QTemporaryFile file(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("zlv-preview-XXXXXX.csv")));
    const QByteArray bytes = csv_text.toUtf8();
    // The length is compared in UTF-8 bytes, not characters, and a short write counts as failure.
    // The flush brings out write errors that buffering would otherwise hide until later.
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        throw ZLVError(QStringLiteral("No room for the preview: %1").arg(file.errorString()));
    // Closing keeps the file on disk, so the reader can open it by name. It is removed when `file`
    // goes out of scope, after the frame has been read.
    file.close();
    return read_csv_file(file.fileName());
}

// The job works on a clone, so the defaults filled in below do not reach the caller's
// configuration, and later edits there do not reach the running job. Values the caller did set are
// kept.
PreviewThread::PreviewThread(QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr,
                             const std::shared_ptr<ConnConf> &conn_conf, std::optional<QString> key, bool popup_error,
                             QString success_msg, QString error_msg)
    : ZLVThread(parent, {}, std::move(success_msg), std::move(error_msg)),
      webs_client_mgr(std::move(webs_client_mgr)),
      conn_conf(conn_conf ? conn_conf->clone() : nullptr),
      key(std::move(key)),
      popup_error(popup_error)
{
    if (this->conn_conf) {
        if (!this->conn_conf->sample_size)
            this->conn_conf->sample_size = DEFAULT_PREVIEW_SIZE;
        if (this->conn_conf->sampling_method.isEmpty())
            this->conn_conf->sampling_method = QString::fromLatin1(DEFAULT_PREVIEW_METHOD);
    }
}

// Runs on the job's thread and touches no widgets. Each way out leaves its outcome in op_result,
// which the handler checks before it looks at preview_response.
void PreviewThread::_run()
{
    if (!webs_client_mgr || !conn_conf) {
        op_result = OPResult::fail(QStringLiteral("No Cloud Worker is chosen for this connection."));
        return;
    }
    const auto [webs_client, client_result] = webs_client_mgr->get_webs_client();
    op_result = client_result;
    if (!op_result.success)
        return;
    PreviewRequest request;
    request.conn_conf = conn_conf;
    preview_response = api_manager_glbl().get_response(request, webs_client);
    op_result = preview_response->op_result;
}

Exp2CloudPreviewWidgetMgr::Exp2CloudPreviewWidgetMgr(Exp2PreviewWidget *preview_widget,
                                                     std::shared_ptr<WebsClientManager> webs_client_mgr)
    : Exp2PreviewWidgetMgr(preview_widget),
      webs_client_mgr(std::move(webs_client_mgr)),
      notifier(notifier_glbl()),
      thread_manager(thread_manager_glbl()),
      workerfleet(explorer_workerfleet()),
      _context(std::make_unique<QObject>())
{
}

Exp2CloudPreviewWidgetMgr::~Exp2CloudPreviewWidgetMgr() = default;

QString Exp2CloudPreviewWidgetMgr::empty_preview_text()
{
    return QStringLiteral("There are no rows to preview.");
}

bool Exp2CloudPreviewWidgetMgr::start_preview(const std::shared_ptr<ConnConf> &conn_conf,
                                              const std::optional<QString> &key)
{
    return start_preview(conn_conf, key, false);
}

// True means only that the job was started; the outcome arrives later in
// _on_api_get_preview_data().
bool Exp2CloudPreviewWidgetMgr::start_preview(const std::shared_ptr<ConnConf> &conn_conf,
                                              const std::optional<QString> &key, bool popup_error,
                                              const QString &error_msg)
{
    auto *job = new PreviewThread(preview_widget, webs_client_mgr, conn_conf, key, popup_error, QString(),
                                  error_msg.isEmpty() ? QStringLiteral("Could not preview data") : error_msg);
    // Taken before the start, so jobs still running are outdated from this moment. If preview 1 is
    // running when preview 2 starts, _last_sequence is 2 and answer 1 is dropped, whichever comes
    // back first.
    job->sequence = ++_last_sequence;
    try {
        // The handler captures a bare `this`, so it is passed with _context, an object that this
        // manager owns.
        thread_manager.start_dynamic_thread(
            job, [this](JobThread *finished) { _on_api_get_preview_data(static_cast<PreviewThread *>(finished)); },
            _context.get());
    } catch (...) {
        logger.error(QStringLiteral("Could not start the preview"), true);
        delete job;
        return false;
    }
    return true;
}

void Exp2CloudPreviewWidgetMgr::_on_api_get_preview_data(PreviewThread *preview_thread)
{
    // A later preview replaced this one: its answer would show another key than the selection.
    if (preview_thread->sequence != _last_sequence) {
        logger.debug(QStringLiteral("Dropped a preview answer that a later preview replaced"));
        return;
    }
    const OPResult &op_result = preview_thread->op_result;
    const std::optional<QString> &key = preview_thread->key;
    if (!op_result.success) {
        // Credentials are masked here once, before the text goes to the log, the pane and the
        // message box. The joined messages are preferred; the full text is used only when there
        // are none.
        const QString msgs = mask_credentials(op_result.msgs.isEmpty() ? op_result.full_text()
                                                                         : op_result.msgs.join(QLatin1Char('\n')));
        if (op_result.error) {
            logger.error(QStringLiteral("Explore preview error: ") + msgs);
            notifier.show_status_bar(QStringLiteral("Could not preview data, please try again later.."));
        } else {
            logger.warning(QStringLiteral("Explore preview warning: ") + msgs);
        }
        // Must come before the result is shown: showing text enables the text view again, and the
        // reverse order would leave the message greyed out.
        disable();
        _on_preview_result(key, msgs, nullptr);
        _display_extension_error_if_required(preview_thread);
        if (preview_thread->popup_error) {
            // The box stands for the whole failure: the worker's reason goes with it.
            QString details = msgs;
            const QString reason = mask_credentials(op_result.details);
            // The reason is added only if the messages do not already contain it. "Timeout" with
            // the reason "port closed" gives two lines; with no messages the reason stands alone,
            // without a leading line break.
            if (!reason.isEmpty() && !details.contains(reason))
                details += (details.isEmpty() ? QString() : QStringLiteral("\n")) + reason;
            alertbox->error(preview_thread->error_msg, {.details = details});
        }
        return;
    }
    if (!preview_widget) {
        logger.warning(QStringLiteral("Exp2CloudPreviewWidgetMgr preview_widget is None"));
        return;
    }
    const auto &response = preview_thread->preview_response;
    // A CSV text of three characters or fewer, such as a bare line break, is treated as having no
    // rows.
    if (!response || response->csv_str.size() <= 3) {
        // Nothing to show still ends the loading state, with a word on why.
        _on_preview_result(key, empty_preview_text(), nullptr);
    } else {
        try {
            DataFrame::Ptr df = df_from_csv_text(response->csv_str);
            std::optional<qint64> sample_rows, total_rows, total_size_in_bytes;
            if (response->selection_stats) {
                sample_rows = response->selection_stats->sample_rows;
                // A negative total stands for an unknown count and is passed on as no value, so
                // listeners need not know that convention.
                if (response->selection_stats->total_rows >= 0)
                    total_rows = response->selection_stats->total_rows;
                total_size_in_bytes = response->selection_stats->total_size_in_bytes;
            }
            _on_preview_result(key, std::nullopt, df, sample_rows, total_rows, total_size_in_bytes);
        } catch (...) {
            logger.warning(QStringLiteral("Preview error"), true);
            // When the CSV text cannot be stored or read, the pane is hidden, which also takes
            // away the loading label, and no ready event is sent.
            hide();
        }
    }
    // Reached by a successful answer whether it had rows, was empty or could not be read. Failed
    // and replaced previews return earlier and do not refresh the worker's figures.
    if (webs_client_mgr && webs_client_mgr->node)
        workerfleet.refresh_node_system_stat(webs_client_mgr->node);
}

void Exp2CloudPreviewWidgetMgr::_display_extension_error_if_required(PreviewThread *preview_thread)
{
    if (!preview_thread->conn_conf || !zlv_conn_is_extension(preview_thread->conn_conf->conn_type))
        return;
    // This text is searched but never shown, so it is not masked. Both the messages and the full
    // text are looked through, as the exception name may be in either.
    const QString msgs = preview_thread->op_result.msgs.join(QLatin1Char('\n')) + preview_thread->op_result.full_text();
    // The names of the Python and SQLAlchemy exceptions for a missing module or dialect; other
    // failures of an extension connection get no driver hint.
    if (!msgs.contains(QLatin1String("ModuleNotFoundError")) && !msgs.contains(QLatin1String("NoSuchModuleError")))
        return;
    const ZLVConn kind = preview_thread->conn_conf->conn_type;
    QString msg = QStringLiteral("The Cloud Worker you are using does not have the necessary driver installed for ") +
                  zlv_conn_display_name(kind);
    // Goes in before the full stop, so that the sentence ends in the kind's name followed by
    // "database." for relational kinds and in the name alone for others.
    if (zlv_conn_is_relational(kind))
        msg += QStringLiteral(" database");
    msg += QStringLiteral(".\n\nPlease install the driver by clicking 'Install Driver' at the top, or use a cloud "
                          "option with the required driver already installed.");
    alertbox->information(msg);
}
