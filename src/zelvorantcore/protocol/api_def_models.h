#pragma once

// Model builds, prediction, model registration and code generation on a Cloud Worker: the
// records the client sends and the answers it reads, in the wire form of api_def.h.

#include "api_def.h"
#include "zelvorantcore/sheets/steps.h"

#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class APIManager;

// Where a Cloud Worker keeps its models and what a build leaves there:
// <home>/<MODELS_DIR>/<short_model_name>/<version_name>/{MODEL_CONF_FILE, MODEL_FILE,
// MODEL_NOTEBOOK_NAME, XL_MODEL_FILE_NAME, MODEL_EXPERIMENT_DIR/MODEL_LOG_FILE}.
struct ModelDef
{
    static inline const QString MODELS_DIR = QStringLiteral("models");
    static inline const QString MODEL_CONF_FILE = QStringLiteral("model.conf");
    static inline const QString MODEL_FILE = QStringLiteral("model.pkl");
    static inline const QString MODEL_NOTEBOOK_NAME = QStringLiteral("model.ipynb");
    static inline const QString MODEL_EXPERIMENT_DIR = QStringLiteral("experiment");
    static inline const QString MODEL_LOG_FILE = QStringLiteral("build.log");
    static inline const QString XL_MODEL_FILE_NAME = QStringLiteral("model.xlsx");
    static inline const QString MODEL_STATE_RUNNING = QStringLiteral("RUNNING");
    static inline const QString MODEL_STATE_COMPLETED = QStringLiteral("COMPLETED");
};

// A model build's options, sent to the Cloud Worker, and the build's progress and results that
// the worker fills in its answers.
struct ModelConfig
{
    // --- the client's options -------------------------------------------------------------------
    QString model_name;
    std::optional<QString> model_desc;
    QString target;
    qint64 re_sample_size = 0;
    // "CLASSIFICATION" or "REGRESSION".
    QString problem_type;
    // Algorithm names joined by ", ".
    std::optional<QString> limit_to_models;
    bool use_gpu = false;
    bool explain = false;
    QString sensitive_features;
    QString user_name;
    QString node_name;
    QString node_instance_id;
    bool build_full_fledged = true;
    bool build_for_excel = false;
    std::optional<qint64> excel_rows_to_export;
    bool log_experiments = false;
    std::optional<QString> log_exp_name;
    // The MLflow store's connection and artifact address. They carry credentials: they travel
    // to the worker for the build but are never part of a stored form (see to_json).
    std::optional<QString> log_db_conn_str;
    std::optional<QString> log_artifacts_url;

    // --- filled by the Cloud Worker ---------------------------------------------------------------
    int percent_complete = 0;
    QString summary;
    QString state;
    std::optional<QString> errors;
    std::optional<QString> excel_errors;
    std::optional<double> score;
    std::optional<double> excel_score;
    // The score's measure: "accuracy" or "mean absolute error".
    QString score_name;
    QString short_model_name;
    QString version_name;
    QString model_dir;
    QString log_exp_id;
    std::optional<QString> log_exp_full_final_run_id;
    std::optional<QString> log_exp_excel_final_run_id;
    // The input columns of the saved model, in its order.
    QStringList feature_list;
    // The registry's description of the model's inputs: a JSON object whose "inputs" member is
    // itself a JSON text of [{"name", "type"}]. None outside the model registry's answers.
    std::optional<QString> model_signature_json;
    // The options the build carried out, by their names in this form ("re_sample_size", ...),
    // and those it did not, each with the reason. Both empty from a worker that does not say.
    QStringList options_applied;
    QMap<QString, QString> options_not_applied;

    // With include_secrets the MLflow store settings go too (the build request only).
    QJsonObject to_json(bool include_secrets = false) const;
    // Throws ZLVError on a malformed form.
    static ModelConfig from_json(const QJsonObject &json);
};

using ModelConfigPtr = std::shared_ptr<const ModelConfig>;
Q_DECLARE_METATYPE(ModelConfigPtr)

// The model build dialog's choices as the worksheet page reads them; the defaults are the form's.
struct ModelBuildChoices
{
    QString target;
    QString model_name;
    QString model_desc;
    QString modeling_type = QStringLiteral("Classification");
    qint64 training_samples = 0;
    QString limit_models;
    QString fairness_features;
    bool build_full = true;
    bool build_excel = false;
    std::optional<qint64> excel_rows;
    bool log_exp = true;
    QString log_exp_name;
    bool explain = false;
    bool use_gpu = true;
};

// Where a build runs and who asks for it, with the MLflow store it logs to.
struct ModelBuildContext
{
    QString user_name;
    QString node_name;
    QString node_instance_id;
    QString mlflow_db_conn_str;
    QString mlflow_artifact_location;
};

// The configuration the worksheet page sends to build a model: names the user left empty take
// the target's, the MLflow store goes only with experiment logging.
ModelConfigPtr make_model_build_config(const ModelBuildChoices &choices, const ModelBuildContext &context);

// Lets a NODE_MODEL_BUILD step hold its ModelConfig under StepParam::MODEL_CONF; its stored form
// leaves the MLflow store settings out.
void register_model_step_codecs();
// The build step of a worksheet (never part of its recipe's step list).
StepPtr make_model_build_step(const ModelConfigPtr &model_config);

class CreateModelResponse : public APIResponse
{
public:
    ModelConfigPtr model_config;
    // The build log after the position the request named; empty when nothing new.
    QString current_log;
    qint64 last_reported_log_byte = 0;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Starts a model build on the worksheet's data (status_check false) or asks for its progress
// with the log after last_reported_log_byte (status_check true).
class CreateModelRequest : public APIRequest
{
public:
    using Response = CreateModelResponse;
    CreateModelRequest(ModelConfigPtr model_config = {}, bool status_check = false, qint64 last_reported_log_byte = 0)
        : model_config(std::move(model_config)), status_check(status_check),
          last_reported_log_byte(last_reported_log_byte) {}

    ModelConfigPtr model_config;
    bool status_check = false;
    qint64 last_reported_log_byte = 0;
    // Stops the build under way; the answer reports it completed with the reason as its error.
    bool abort = false;

    static QString type() { return QStringLiteral("CREATE_MODEL"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// Registers a built model in the worker's MLflow.
class RegisterModelRequest : public APIRequest
{
public:
    using Response = OPResultResponse;
    explicit RegisterModelRequest(QString model_dir = {}) : model_dir(std::move(model_dir)) {}
    QString model_dir;

    static QString type() { return QStringLiteral("REGISTER_MODEL"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// A model configuration file (".conf") of this computer: JSON with the model's name, description,
// contact, predicted column and features (the form a Cloud Worker's build writes, "model_name"
// and "feature_list", is read too). Throws ZLVError when the text is not a JSON object.
class ModelConfParser
{
public:
    ModelConfParser(QString path, const QString &text);

    QString path;
    QString name;
    QString desc;
    QString contact;
    QString predicted_label_name;
    QStringList features_list;
    QStringList features_help_list;

    // An empty text when the configuration can be used, else what is wrong with it.
    QString verify_model_conf() const;

private:
    QString _error;
};

// One registered model with its newest versions of each kind; versions and times (milliseconds
// since the epoch) are none where the model has none.
struct ModelSearchResult
{
    QString model_name;
    std::optional<qint64> latest_v;
    std::optional<qint64> latest_v_timestamp;
    std::optional<qint64> latest_staging_v;
    std::optional<qint64> latest_staging_timestamp;
    std::optional<qint64> latest_prod_v;
    std::optional<qint64> latest_prod_timestamp;

    QJsonObject to_json() const;
    static ModelSearchResult from_json(const QJsonObject &json);
};

struct ModelSearchResults
{
    QList<ModelSearchResult> results;
};

class GetModelMetaResponse : public APIResponse
{
public:
    // The model's configuration (ModelConfig's JSON form, with its signature) as text.
    std::optional<QString> model_config_json;
    // The worksheet the model's data was prepared in, as a worksheet file in Base64.
    std::optional<QString> prepare_ws_b64;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Describes a model of the registry the worker reaches, named by its address
// ("models:/<name>/<version|production|staging|latest>" or "runs:/<run id>/model").
class GetModelMetaRequest : public APIRequest
{
public:
    using Response = GetModelMetaResponse;
    // The tracking store's connection; it can hold a password.
    std::optional<QString> mlflow_tracking_uri;
    QString model_uri;

    static QString type() { return QStringLiteral("GET_MODEL_META"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

class SearchModelsResponse : public APIResponse
{
public:
    std::optional<ModelSearchResults> model_search_results;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Lists the registered models whose names hold the search text (Base64 of its UTF-8 bytes; empty
// for every model), at most max_results of them.
class SearchModelsRequest : public APIRequest
{
public:
    using Response = SearchModelsResponse;
    // The tracking store's connection; it can hold a password.
    std::optional<QString> mlflow_tracking_uri;
    std::optional<QString> filter_string_b64;
    qint64 max_results = 100;

    static QString type() { return QStringLiteral("SEARCH_MODELS"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

class GetModelServicesResponse : public APIResponse
{
public:
    // Why the MLflow user interface cannot be opened on the worker; empty when it can.
    QString tracking_ui_unavailable;
    // Why run addresses ("runs:/...") cannot be used there; empty when they can.
    QString run_addresses_unavailable;
    // Why a build's experiment cannot be logged there; empty when it can.
    QString experiment_logging_unavailable;
    // Why exported pipelines (Airflow DAGs) are not run there; empty when they are. A worker
    // that does not say is taken to run them.
    QString pipelines_unavailable;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Asks which of the model services around MLflow the worker offers, so that the dialogs offer
// only those.
class GetModelServicesRequest : public APIRequest
{
public:
    using Response = GetModelServicesResponse;

    static QString type() { return QStringLiteral("GET_MODEL_SERVICES"); }
    QString request_type() const override { return type(); }
};

class GenerateCodeResponse : public APIResponse
{
public:
    // Paths of the generated files as the worker shows them.
    QStringList generated_file_paths;

protected:
    void read_fields(const QJsonObject &json) override;
    void write_fields(QJsonObject &json) const override;
};

// Has the worker write code that reproduces the worksheet's recipe (its own copy of it) with one
// data engine, from the chosen templates ("JUPYTER", "PYTHON_LIB", "AIRFLOW").
class GenerateCodeRequest : public APIRequest
{
public:
    using Response = GenerateCodeResponse;
    ZLVEng engine = ZLVEng::PANDAS;
    QStringList template_list;
    QString worksheet_name;
    QString app_user_name;
    // The target machine's settings; credentials only when the user asked for them.
    QJsonObject params;
    QString export_name;
    std::optional<QJsonObject> export_data_step_dict;
    std::optional<QJsonObject> build_model_step_dict;
    QString dag_flow;
    bool save_conn_in_files = true;
    bool save_cloud_credentials = false;

    static QString type() { return QStringLiteral("GENERATE_CODE"); }
    QString request_type() const override { return type(); }

protected:
    void write_fields(QJsonObject &json) const override;
    void read_fields(const QJsonObject &json) override;
};

// An export name, a worksheet name or a name a worker sent may name files and go into addresses:
// true when it is not empty and holds no path character ("/", "\", "..") nor a control character.
bool is_safe_file_name(const QString &name);

// Writes the listed worker files under client_dir, each at its worker path with node_path_to_cut
// taken off its front. Throws ZLVError naming the file when a download fails. `recursive` is
// accepted for the callers' sake: the worker paths name files.
void download_files(APIManager &api_manager, const QStringList &node_path_list, const QString &client_dir_path,
                    const QString &node_path_to_cut, bool recursive, bool skip_unmodified_files,
                    const WebsClientPtr &webs_client);
