#pragma once

// Worksheet jobs for models, code export and pipelines: the model build with its status polls,
// the model registration, file downloads from the Cloud Worker, the code export and the
// pipeline status check.

#include "foundation/shared.h"
#include "common/commonwidgets_thread.h"

#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <optional>

// Drives a model build on the worksheet's Cloud Worker. The page starts the same object again
// after every run until the build ends: the first run asks the worker to start the build, every
// later run (status_check set) waits a moment and asks for the progress and the log the client
// has not received yet.
//
// A run whose answer fails leaves that failure as its outcome; the web-socket error count grows
// with each failed answer that did not reach the worker and drops to 0 with any other answer, so
// it counts errors in a row.
class CreateAndCheckModelThread : public ZLVThread
{
    Q_OBJECT

public:
    CreateAndCheckModelThread(QObject *parent, WorksheetManagerPtr wsm, ModelConfigPtr model_config,
                              bool status_check = false, std::function<void()> on_finished = {},
                              QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    // Set by the page after each answer.
    bool status_check = false;
    bool notified_user_on_start = false;
    // False while the last run found the Cloud Worker not running: that run asked nothing.
    bool node_is_active = true;
    int subsequent_webs_error_count = 0;
    // Set by the page: the next run asks the worker to stop the build.
    std::atomic_bool abort_requested{false};
    qint64 last_reported_log_byte = 0;
    // The pause before a status check (tests shorten it).
    int check_wait_msec = AppDef::CHECK_IF_MODEL_COMPLETED_SEC * 1000;

    // The record of the last successful answer, and the log received so far. Safe to read on
    // the GUI thread while a run replaces them.
    ModelConfigPtr model_config() const;
    QString build_log() const;
    // The last line of the build summary, after its first " - ".
    QString get_last_summary_log_msg() const;

    // Whether a Cloud Worker still runs and answers. The default asks the local engine about
    // workers of this computer and trusts the record of any other.
    using NodeCheck = std::function<bool(const CloudNode &)>;
    static void set_node_check(NodeCheck check);

protected:
    void _run() override;

private:
    mutable QMutex _mutex;
    ModelConfigPtr _model_config; // guarded by _mutex
    QString _build_log;           // guarded by _mutex
};

// Registers a built model in the Cloud Worker's MLflow.
class RegisterModelThread : public ZLVThread
{
    Q_OBJECT

public:
    RegisterModelThread(QObject *parent, WorksheetManagerPtr wsm, ModelConfigPtr model_config,
                        std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const ModelConfigPtr model_config;

protected:
    void _run() override;
};

// Downloads Cloud Worker files into a local folder; a failed download fails the job.
// dynamic_args is the starter's own, handed back untouched.
class DownloadFilesThread : public ZLVThread
{
    Q_OBJECT

public:
    DownloadFilesThread(QObject *parent, WorksheetManagerPtr wsm, QStringList node_path_list, QString client_dir,
                        QString node_path_to_cut, bool recursive = false, bool skip_unmodified_files = true,
                        std::optional<QVariantMap> dynamic_args = {}, std::function<void()> on_finished = {},
                        QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const QStringList node_path_list;
    const QString client_dir;
    const QString node_path_to_cut;
    const bool recursive;
    const bool skip_unmodified_files;
    const std::optional<QVariantMap> dynamic_args;

protected:
    void _run() override;
};

// Uploads a model saved on this computer (its configuration and the model file it names) to the
// Cloud Worker, so that a prediction step names the worker's copy. node_conf_path is the copy's
// configuration path once the run succeeded.
class UploadModelThread : public ZLVThread
{
    Q_OBJECT

public:
    UploadModelThread(QObject *parent, WorksheetManagerPtr wsm, QString local_conf_path,
                      std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const WorksheetManagerPtr wsm;
    const QString local_conf_path;
    QString node_conf_path;

protected:
    void _run() override;
};

// Asks Cloud Workers to write code for worksheets: one request per worksheet and data engine,
// in order. What each worksheet sends is taken when the job is made (on the GUI thread), so the
// other pages stay usable while it runs. A worksheet without a Cloud Worker, like a failed
// request, adds its reason to `errors` and the export goes on.
class ExportCodeThread : public ZLVThread
{
    Q_OBJECT

public:
    ExportCodeThread(QObject *parent, const QList<WorksheetManagerPtr> &wsm_list, QList<ZLVEng> engine_list,
                     QStringList template_list, QString export_name, QString dag_flow = {},
                     bool view_exported_code_after_complete = true, bool save_conn_in_files = true,
                     bool save_cloud_credentials = false, std::function<void()> on_finished = {},
                     QString success_msg = {}, QString error_msg = {});

    const QList<ZLVEng> engine_list;
    const QStringList template_list;
    const QString export_name;
    const QString dag_flow;
    const bool view_exported_code_after_complete;
    const bool save_conn_in_files;
    const bool save_cloud_credentials;
    const bool has_airflow_export;

    QStringList result_file_list;
    bool has_success = false;
    QString errors;
    bool generated_code_on_multiple_nodes = false;

    // What one worksheet sends, taken from its manager.
    struct Sheet
    {
        WorksheetManagerPtr wsm;
        QString name;
        std::shared_ptr<CloudNode> node;
        WebsClientPtr webs_client;
        std::optional<QJsonObject> export_data_step_dict;
        std::optional<QJsonObject> build_model_step_dict;
    };
    const QList<Sheet> sheets;

    // The target machine's settings: the Cloud Worker of the last worksheet.
    QJsonObject _get_instance_settings() const;

protected:
    void _run() override;
    void _run_for_sheet(const Sheet &sheet);
};

// Waits until the Airflow service knows a pipeline: asks every second while the answer is 404,
// for at most MAX_SECONDS_TO_WAIT. An answer other than 200 or 404 (an unauthorised one
// included) and a request that fails end the job as a failure.
class IsAirflowDagActiveThread : public ZLVThread
{
    Q_OBJECT

public:
    static constexpr int MAX_SECONDS_TO_WAIT = 30;
    // Where the Airflow service of a Cloud Worker is reached on this computer by default.
    static constexpr int DEFAULT_AIRFLOW_PORT = 8080;

    IsAirflowDagActiveThread(QObject *parent, QString airflow_web_address, QString dag_id,
                             std::function<void()> on_finished = {}, QString success_msg = {},
                             QString error_msg = {});

    const QString airflow_web_address;
    const QString dag_id;
    // When set, the run asks this worker for the port it serves Airflow on (starting it when
    // needed) and checks there instead of at airflow_web_address.
    std::shared_ptr<CloudNode> node;
    // The latest answer's HTTP status; none until one arrived.
    std::optional<int> status_code;
    // Pause between two requests and the time limit (tests shorten them).
    int retry_msec = 1000;
    int max_wait_msec = MAX_SECONDS_TO_WAIT * 1000;

protected:
    void _run() override;
};
