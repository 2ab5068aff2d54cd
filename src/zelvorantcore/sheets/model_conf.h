#pragma once

// A model build's configuration: what a NODE_MODEL_BUILD step holds and what a Cloud Worker's
// build requests carry (api_def_models.h).

#include "steps.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Optional values of model configurations and registry answers in JSON: none is null. The readers
// throw ZLVError naming the key when a value has the wrong type.
namespace model_json {
QJsonValue opt_text(const std::optional<QString> &value);
QJsonValue opt_int(const std::optional<qint64> &value);
QJsonValue opt_double(const std::optional<double> &value);
std::optional<QString> read_opt_text(const QJsonObject &json, const QString &key);
std::optional<qint64> read_opt_int(const QJsonObject &json, const QString &key);
std::optional<double> read_opt_double(const QJsonObject &json, const QString &key);
} // namespace model_json


// Where a Cloud Worker keeps its models and what a build leaves there:
// <home>/<MODELS_DIR>/<short_model_name>/<version_name>/{MODEL_CONF_FILE, MODEL_FILE,
// MODEL_NOTEBOOK_NAME, XL_MODEL_FILE_NAME, MODEL_EXPERIMENT_DIR/MODEL_LOG_FILE}. A model of
// this computer that a prediction uses goes to <MODELS_DIR>/<UPLOADED_MODELS_DIR>/<uuid>/: a
// copy, never a version of the model it names.
struct ModelDef
{
    static inline const QString MODELS_DIR = QStringLiteral("models");
    static inline const QString UPLOADED_MODELS_DIR = QStringLiteral("uploaded");
    static inline const QString MODEL_CONF_FILE = QStringLiteral("model.conf");
    static inline const QString MODEL_FILE = QStringLiteral("model.pkl");
    static inline const QString MODEL_NOTEBOOK_NAME = QStringLiteral("model.ipynb");
    static inline const QString MODEL_EXPERIMENT_DIR = QStringLiteral("experiment");
    static inline const QString MODEL_LOG_FILE = QStringLiteral("build.log");
    static inline const QString XL_MODEL_FILE_NAME = QStringLiteral("model.xlsx");
    static inline const QString MODEL_STATE_RUNNING = QStringLiteral("RUNNING");
    static inline const QString MODEL_STATE_COMPLETED = QStringLiteral("COMPLETED");
};

// How much a model's score suffers when one feature's values are shuffled (on rows the model was
// not trained on): the loss of accuracy, or the growth of the mean absolute error, with its
// standard deviation over the shuffles.
struct FeatureImportance
{
    QString feature;
    double importance = 0;
    double spread = 0;
    bool operator==(const FeatureImportance &) const = default;
};

// The rows of a group (or of all rows) and the model's score on them; no score without rows.
struct GroupScore
{
    QString group;
    qint64 rows = 0;
    std::optional<double> score;
    bool operator==(const GroupScore &) const = default;
};

// A sensitive column's groups, largest first.
struct FairnessColumn
{
    QString column;
    QList<GroupScore> groups;
    bool operator==(const FairnessColumn &) const = default;
};

// The model's score on all rows beside its score on each group of each sensitive column.
struct FairnessAnalysis
{
    GroupScore overall;
    QList<FairnessColumn> columns;
    bool operator==(const FairnessAnalysis &) const = default;
};

// The explanation and the fairness analysis as a build reports them; what is malformed is left
// out rather than guessed.
namespace model_json {
QJsonValue feature_importance_json(const QList<FeatureImportance> &features);
QList<FeatureImportance> read_feature_importance(const QJsonValue &json);
QJsonValue fairness_json(const std::optional<FairnessAnalysis> &fairness);
std::optional<FairnessAnalysis> read_fairness(const QJsonValue &json);
} // namespace model_json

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
    // The explanation, most important feature first, and the fairness analysis: empty and none
    // when they were not asked for or not made.
    QList<FeatureImportance> feature_importance;
    std::optional<FairnessAnalysis> fairness;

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
