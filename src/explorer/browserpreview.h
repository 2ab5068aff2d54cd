#pragma once

// The preview pane of a connection page and the managers that fill it: from a local file on the
// GUI thread, or through a request to a Cloud Worker in a background job.

#include "common/commonwidgets_thread.h"
// The pane's form is part of its interface: owners reach the views through `ui`.
#include "forms/ui_form_browser_preview.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <QAbstractTableModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ConnConf;
class Logger;
class MsgBox;
class Notifier;
class PreviewResponse;
class ThreadManager;
class WebsClientManager;
class Exp2WorkerFleet;

// A read-only grid over a data frame: column names across, row labels down, no type icons.
class Exp2PreviewTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit Exp2PreviewTableModel(DataFrame::Ptr df, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    DataFrame::Ptr df;

private:
    // Per column: date-times all at midnight, shown as dates.
    std::vector<bool> _date_only;
};

// The pane: a grid, a text or a "Loading..." label. It never shows or enables itself after being
// filled; its preview manager does.
class Exp2PreviewWidget : public QWidget
{
    Q_OBJECT

public:
    explicit Exp2PreviewWidget(QWidget *parent);
    ~Exp2PreviewWidget() override;

    // A frame wins over a text; neither disables both views and drops the frame.
    void display_data(const std::optional<QString> &preview_text = std::nullopt, DataFrame::Ptr preview_df = {});
    void hide();
    // Disables the views themselves, so enabling the pane again leaves them disabled.
    void disable();
    void display_as_loading();
    void refresh();

    Logger &logger;
    std::unique_ptr<Ui::Form_browser_preview> ui;
    DataFrame::Ptr df;
    std::unique_ptr<Exp2PreviewTableModel> gridmodel;

private:
    void _register_events() {}
    void _initialize();
    void _display_table();
    void _display_text();
};

// The preview-ready event: whether a table came, the key, then sample rows, total rows and size.
// Subscribers name themselves as receivers; disconnecting one that is not connected is ignored.
class Exp2PreviewWidgetMgrEvents : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(bool has_df, std::optional<QString> key, std::optional<qint64> sample_rows,
                                       std::optional<qint64> total_rows, std::optional<qint64> total_size_in_bytes)>;

    void on_preview_ready_connect(QObject *receiver, Handler handler);
    void on_preview_ready_disconnect(QObject *receiver);
    void on_preview_ready(bool has_df, std::optional<QString> key, std::optional<qint64> sample_rows,
                          std::optional<qint64> total_rows, std::optional<qint64> total_size_in_bytes);

signals:
    void _on_preview_ready(bool has_df, std::optional<QString> key, std::optional<qint64> sample_rows,
                           std::optional<qint64> total_rows, std::optional<qint64> total_size_in_bytes);
};

// Shows a preview result in the pane, then announces it. How a preview is obtained is the kind's.
class Exp2PreviewWidgetMgr
{
public:
    explicit Exp2PreviewWidgetMgr(Exp2PreviewWidget *preview_widget);
    virtual ~Exp2PreviewWidgetMgr();
    Exp2PreviewWidgetMgr(const Exp2PreviewWidgetMgr &) = delete;
    Exp2PreviewWidgetMgr &operator=(const Exp2PreviewWidgetMgr &) = delete;

    void refresh();
    // True when a result has been or will be delivered (always on the GUI thread), false when
    // none will come.
    virtual bool start_preview(const std::shared_ptr<ConnConf> &conn_conf,
                               const std::optional<QString> &key = std::nullopt) = 0;
    void disable();
    void display_as_loading();
    void hide();
    void display();

    QPointer<Exp2PreviewWidget> preview_widget;
    std::unique_ptr<MsgBox> alertbox;
    Logger &logger;
    std::unique_ptr<Exp2PreviewWidgetMgrEvents> events;

protected:
    // Shows the result, shows and enables the pane, then emits the event (also when nothing was
    // shown).
    void _on_preview_result(const std::optional<QString> &key, const std::optional<QString> &preview_text,
                            DataFrame::Ptr df, std::optional<qint64> sample_rows = std::nullopt,
                            std::optional<qint64> total_rows = std::nullopt,
                            std::optional<qint64> total_size_in_bytes = std::nullopt);

private:
    void _display_data(const std::optional<QString> &preview_text, DataFrame::Ptr df);
};

// What a local preview read found: a frame or a text, with the row estimate and the size.
struct LocalPreviewStats
{
    DataFrame::Ptr preview_df;
    std::optional<QString> preview_text;
    std::optional<qint64> estimated_rows;
    qint64 file_size = 0;
};

// Reads the first rows of a data file the client opens, or the start of a text file; other
// files get a short note. Throws UserError when the file is missing, empty or damaged.
LocalPreviewStats local_file_preview_stats(const QString &path);

// Previews a local file at once, on the GUI thread.
class Exp2LocalFilePreviewWidgetMgr : public Exp2PreviewWidgetMgr
{
public:
    explicit Exp2LocalFilePreviewWidgetMgr(Exp2PreviewWidget *preview_widget);

    // conn_conf must be a local-file configuration; anything else is refused with false.
    bool start_preview(const std::shared_ptr<ConnConf> &conn_conf,
                       const std::optional<QString> &key = std::nullopt) override;
};

// Asks a Cloud Worker for the first rows of a source. Works on its own copy of the
// configuration, taken with the preview defaults when the job is made.
class PreviewThread : public ZLVThread
{
    Q_OBJECT

public:
    static constexpr qint64 DEFAULT_PREVIEW_SIZE = 1000;
    static constexpr const char *DEFAULT_PREVIEW_METHOD = "Top";

    PreviewThread(QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr,
                  const std::shared_ptr<ConnConf> &conn_conf, std::optional<QString> key = std::nullopt,
                  bool popup_error = false, QString success_msg = {}, QString error_msg = {});

    std::shared_ptr<WebsClientManager> webs_client_mgr;
    std::shared_ptr<ConnConf> conn_conf;
    std::optional<QString> key;
    bool popup_error;
    std::shared_ptr<PreviewResponse> preview_response;
    // Which start of its manager made the job; only the latest one's answer is shown.
    quint64 sequence = 0;

protected:
    void _run() override;
};

// Previews through a Cloud Worker: the request runs in a job, the answer is shown on the GUI
// thread. An answer of a preview that a later one has replaced is dropped.
class Exp2CloudPreviewWidgetMgr : public Exp2PreviewWidgetMgr
{
public:
    Exp2CloudPreviewWidgetMgr(Exp2PreviewWidget *preview_widget, std::shared_ptr<WebsClientManager> webs_client_mgr);
    ~Exp2CloudPreviewWidgetMgr() override;

    bool start_preview(const std::shared_ptr<ConnConf> &conn_conf,
                       const std::optional<QString> &key = std::nullopt) override;
    // With popup_error a failure also opens an error box with error_msg.
    bool start_preview(const std::shared_ptr<ConnConf> &conn_conf, const std::optional<QString> &key,
                       bool popup_error, const QString &error_msg = {});

    void _on_api_get_preview_data(PreviewThread *preview_thread);
    void _display_extension_error_if_required(PreviewThread *preview_thread);

    // The text shown when a source or a query has no rows to show.
    static QString empty_preview_text();

    std::shared_ptr<WebsClientManager> webs_client_mgr;
    Notifier &notifier;
    ThreadManager &thread_manager;
    Exp2WorkerFleet &workerfleet;

private:
    quint64 _last_sequence = 0;
    // Receiver of the jobs' finish hand-offs: they end with the manager.
    std::unique_ptr<QObject> _context;
};

// The frame of a preview's CSV text (comma separated, a header row, column types inferred).
DataFrame::Ptr df_from_csv_text(const QString &csv_text);
