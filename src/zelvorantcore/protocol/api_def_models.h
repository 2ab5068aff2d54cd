#pragma once

// Model builds, prediction, model registration and code generation on a Cloud Worker: the
// records the client sends and the answers it reads, in the wire form of api_def.h.

#include "api_def.h"
#include "zelvorantcore/sheets/model_conf.h"

#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class APIManager;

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
// taken off its front. With `recursive` a listed folder brings every file below it. Throws
// ZLVError naming the file when a download fails.
void download_files(APIManager &api_manager, const QStringList &node_path_list, const QString &client_dir_path,
                    const QString &node_path_to_cut, bool recursive, bool skip_unmodified_files,
                    const WebsClientPtr &webs_client);
