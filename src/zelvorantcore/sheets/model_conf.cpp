/*
 * Turns a model build's configuration into JSON and back, and makes that configuration and its
 * worksheet step from a form's choices. Optional values are written as explicit nulls; on reading,
 * texts and optional numbers of the wrong type throw, while flags and lists fall back to defaults
 * and malformed feature importances are left out. The step holds a shared, immutable
 * configuration. A codec, registered once per process, stores it through to_json without the
 * MLflow store settings and reads it back through from_json; make_model_build_step registers that
 * codec before it makes the step.
 */
#include "model_conf.h"

#include "zelvorantcore/base/core_def.h"

#include <QJsonArray>

namespace model_json {

// None becomes an explicit null, so the key stays in the form. A text that is set but empty stays
// "" and reads back as set, which keeps the two cases apart.
QJsonValue opt_text(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue opt_int(const std::optional<qint64> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue opt_double(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// A missing key and an explicit null both read as none, so a form that leaves the key out and one
// written by opt_text give the same value. Another type throws rather than being turned into a
// text.
std::optional<QString> read_opt_text(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    if (!value.isString())
        throw ZLVError(QStringLiteral("The model configuration's %1 is not a text.").arg(key));
    return value.toString();
}

// JSON has one number type, so isDouble() holds for whole numbers too; toInteger() then takes the
// value as a 64-bit integer without a detour through double where it was stored as one.
std::optional<qint64> read_opt_int(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    if (!value.isDouble())
        throw ZLVError(QStringLiteral("The model configuration's %1 is not a number.").arg(key));
    return value.toInteger();
}

// A whole number such as 1 passes here as well and reads as 1.0.
std::optional<double> read_opt_double(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    if (!value.isDouble())
        throw ZLVError(QStringLiteral("The model configuration's %1 is not a number.").arg(key));
    return value.toDouble();
}

QJsonValue feature_importance_json(const QList<FeatureImportance> &features)
{
    QJsonArray list;
    for (const FeatureImportance &f : features)
        list.append(QJsonObject{{QStringLiteral("feature"), f.feature},
                                {QStringLiteral("importance"), f.importance},
                                {QStringLiteral("spread"), f.spread}});
    return list;
}

// Reads leniently, unlike the read_opt functions: a value that is not an array gives an empty
// list.
QList<FeatureImportance> read_feature_importance(const QJsonValue &json)
{
    QList<FeatureImportance> features;
    for (const QJsonValue &item : json.toArray()) {
        const QJsonObject f = item.toObject();
        // An entry needs a feature name and a number for its importance, or it is skipped and the
        // others still count. A missing spread does not drop the entry; it reads as 0.
        if (!f.value(QStringLiteral("feature")).isString() || !f.value(QStringLiteral("importance")).isDouble())
            continue;
        features.append({f.value(QStringLiteral("feature")).toString(), f.value(QStringLiteral("importance")).toDouble(),
                         f.value(QStringLiteral("spread")).toDouble()});
    }
    return features;
}

namespace {

// The overall score is written with `named` false and so has no "group" member; the groups of a
// column carry their name.
QJsonObject group_json(const GroupScore &group, bool named)
{
    QJsonObject json{{QStringLiteral("rows"), group.rows}, {QStringLiteral("score"), opt_double(group.score)}};
    if (named)
        json.insert(QStringLiteral("group"), group.group);
    return json;
}

// The counterpart of group_json. A missing "group", as in the overall score, reads as an empty
// name, and missing rows as 0.
GroupScore read_group(const QJsonObject &json)
{
    GroupScore group;
    group.group = json.value(QStringLiteral("group")).toString();
    group.rows = json.value(QStringLiteral("rows")).toInteger();
    // A null score, written for a group without one, leaves the optional empty instead of turning
    // into 0, which would look like a real score.
    if (json.value(QStringLiteral("score")).isDouble())
        group.score = json.value(QStringLiteral("score")).toDouble();
    return group;
}

} // namespace

QJsonValue fairness_json(const std::optional<FairnessAnalysis> &fairness)
{
    if (!fairness)
        return QJsonValue::Null;
    QJsonArray columns;
    for (const FairnessColumn &column : fairness->columns) {
        QJsonArray groups;
        for (const GroupScore &group : column.groups)
            groups.append(group_json(group, true));
        columns.append(QJsonObject{{QStringLiteral("column"), column.column}, {QStringLiteral("groups"), groups}});
    }
    return QJsonObject{{QStringLiteral("overall"), group_json(fairness->overall, false)},
                       {QStringLiteral("columns"), columns}};
}

std::optional<FairnessAnalysis> read_fairness(const QJsonValue &json)
{
    // Null, missing or of another type: no analysis. An object gives one even if members are
    // missing in it, since absent members read as empty objects and arrays below.
    if (!json.isObject())
        return std::nullopt;
    FairnessAnalysis fairness;
    fairness.overall = read_group(json[QStringLiteral("overall")].toObject());
    for (const QJsonValue &item : json[QStringLiteral("columns")].toArray()) {
        FairnessColumn column;
        column.column = item[QStringLiteral("column")].toString();
        for (const QJsonValue &group : item[QStringLiteral("groups")].toArray())
            column.groups.append(read_group(group.toObject()));
        fairness.columns.append(column);
    }
    return fairness;
}

} // namespace model_json

using namespace model_json;

// Most keys are written even when their value is none, as nulls; the groups added after the first
// block appear only when they hold something. from_json takes both a missing key and a null, so
// either shape reads back.
QJsonObject ModelConfig::to_json(bool include_secrets) const
{
    QJsonObject json{
        {QStringLiteral("model_name"), model_name},
        {QStringLiteral("model_desc"), opt_text(model_desc)},
        {QStringLiteral("target"), target},
        {QStringLiteral("re_sample_size"), re_sample_size},
        {QStringLiteral("problem_type"), problem_type},
        {QStringLiteral("limit_to_models"), opt_text(limit_to_models)},
        {QStringLiteral("use_gpu"), use_gpu},
        {QStringLiteral("explain"), explain},
        {QStringLiteral("sensitive_features"), sensitive_features},
        {QStringLiteral("user_name"), user_name},
        {QStringLiteral("node_name"), node_name},
        {QStringLiteral("node_instance_id"), node_instance_id},
        {QStringLiteral("build_full_fledged"), build_full_fledged},
        {QStringLiteral("build_for_excel"), build_for_excel},
        {QStringLiteral("excel_rows_to_export"), opt_int(excel_rows_to_export)},
        {QStringLiteral("log_experiments"), log_experiments},
        {QStringLiteral("log_exp_name"), opt_text(log_exp_name)},
        {QStringLiteral("percent_complete"), percent_complete},
        {QStringLiteral("summary"), summary},
        {QStringLiteral("state"), state},
        {QStringLiteral("errors"), opt_text(errors)},
        {QStringLiteral("excel_errors"), opt_text(excel_errors)},
        {QStringLiteral("score"), opt_double(score)},
        {QStringLiteral("excel_score"), opt_double(excel_score)},
        {QStringLiteral("score_name"), score_name},
        {QStringLiteral("short_model_name"), short_model_name},
        {QStringLiteral("version_name"), version_name},
        {QStringLiteral("model_dir"), model_dir},
        {QStringLiteral("log_exp_id"), log_exp_id},
        {QStringLiteral("log_exp_full_final_run_id"), opt_text(log_exp_full_final_run_id)},
        {QStringLiteral("log_exp_excel_final_run_id"), opt_text(log_exp_excel_final_run_id)},
        {QStringLiteral("feature_list"), QJsonArray::fromStringList(feature_list)},
    };
    // An empty list is not written at all, so a worker that did not report its options and one
    // that reported none give the same form.
    if (!options_applied.isEmpty())
        json.insert(QStringLiteral("options_applied"), QJsonArray::fromStringList(options_applied));
    if (!options_not_applied.isEmpty()) {
        QJsonObject reasons;
        for (auto it = options_not_applied.cbegin(); it != options_not_applied.cend(); ++it)
            reasons.insert(it.key(), it.value());
        json.insert(QStringLiteral("options_not_applied"), reasons);
    }
    // Only builds that made them carry an explanation or a fairness analysis.
    if (!feature_importance.isEmpty())
        json.insert(QStringLiteral("feature_importance"), feature_importance_json(feature_importance));
    if (fairness)
        json.insert(QStringLiteral("fairness"), fairness_json(fairness));
    // Only the registry's answers carry a signature; stored forms stay as they were.
    if (model_signature_json)
        json.insert(QStringLiteral("model_signature_json"), *model_signature_json);
    // Off by default, so a caller has to ask for the store settings by name. The step codec below
    // passes false, which keeps them out of stored worksheets.
    if (include_secrets) {
        json.insert(QStringLiteral("log_db_conn_str"), opt_text(log_db_conn_str));
        json.insert(QStringLiteral("log_artifacts_url"), opt_text(log_artifacts_url));
    }
    return json;
}

// Starts from a default ModelConfig and sets its fields one by one. Any text or optional value of
// the wrong type ends the reading with ZLVError, so a caller gets a whole configuration or none.
ModelConfig ModelConfig::from_json(const QJsonObject &json)
{
    // For fields that are plain texts: a missing key or a null gives an empty text, while a number
    // or an object throws with the key's name.
    const auto text = [&json](const char *key) {
        const QJsonValue value = json.value(QLatin1String(key));
        if (!value.isNull() && !value.isUndefined() && !value.isString())
            throw ZLVError(QStringLiteral("The model configuration's %1 is not a text.").arg(QLatin1String(key)));
        return value.toString();
    };
    // Anything that is not a JSON boolean gives the fallback, without an error.
    const auto flag = [&json](const char *key, bool fallback) {
        return json.value(QLatin1String(key)).toBool(fallback);
    };
    ModelConfig c;
    c.model_name = text("model_name");
    c.model_desc = read_opt_text(json, QStringLiteral("model_desc"));
    c.target = text("target");
    // Missing or not a number reads as 0, the field's own default.
    c.re_sample_size = json.value(QStringLiteral("re_sample_size")).toInteger();
    c.problem_type = text("problem_type");
    c.limit_to_models = read_opt_text(json, QStringLiteral("limit_to_models"));
    c.use_gpu = flag("use_gpu", false);
    c.explain = flag("explain", false);
    c.sensitive_features = text("sensitive_features");
    c.user_name = text("user_name");
    c.node_name = text("node_name");
    c.node_instance_id = text("node_instance_id");
    // The one flag that falls back to true, matching the field's default, so a form without the
    // key still asks for the full build.
    c.build_full_fledged = flag("build_full_fledged", true);
    c.build_for_excel = flag("build_for_excel", false);
    c.excel_rows_to_export = read_opt_int(json, QStringLiteral("excel_rows_to_export"));
    c.log_experiments = flag("log_experiments", false);
    c.log_exp_name = read_opt_text(json, QStringLiteral("log_exp_name"));
    // Present only in a form written with include_secrets; from a stored form both settings read
    // as none.
    c.log_db_conn_str = read_opt_text(json, QStringLiteral("log_db_conn_str"));
    c.log_artifacts_url = read_opt_text(json, QStringLiteral("log_artifacts_url"));
    c.percent_complete = json.value(QStringLiteral("percent_complete")).toInt();
    c.summary = text("summary");
    c.state = text("state");
    c.errors = read_opt_text(json, QStringLiteral("errors"));
    c.excel_errors = read_opt_text(json, QStringLiteral("excel_errors"));
    c.score = read_opt_double(json, QStringLiteral("score"));
    c.excel_score = read_opt_double(json, QStringLiteral("excel_score"));
    c.score_name = text("score_name");
    c.short_model_name = text("short_model_name");
    c.version_name = text("version_name");
    c.model_dir = text("model_dir");
    c.log_exp_id = text("log_exp_id");
    c.log_exp_full_final_run_id = read_opt_text(json, QStringLiteral("log_exp_full_final_run_id"));
    c.log_exp_excel_final_run_id = read_opt_text(json, QStringLiteral("log_exp_excel_final_run_id"));
    // An entry that is not a text is added as an empty one, so the features after it keep their
    // places in the list.
    for (const QJsonValue &feature : json.value(QStringLiteral("feature_list")).toArray())
        c.feature_list << feature.toString();
    c.model_signature_json = read_opt_text(json, QStringLiteral("model_signature_json"));
    for (const QJsonValue &option : json.value(QStringLiteral("options_applied")).toArray())
        c.options_applied << option.toString();
    // The reasons go through a JSON object keyed by option name, so each option has one reason and
    // their order carries no meaning.
    const QJsonObject reasons = json.value(QStringLiteral("options_not_applied")).toObject();
    for (auto it = reasons.constBegin(); it != reasons.constEnd(); ++it)
        c.options_not_applied.insert(it.key(), it.value().toString());
    c.feature_importance = read_feature_importance(json.value(QStringLiteral("feature_importance")));
    c.fairness = read_fairness(json.value(QStringLiteral("fairness")));
    return c;
}

// Copies the form's choices and the context into a new configuration and settles the values that
// depend on each other. The worker's fields, such as state and score, keep their defaults.
ModelConfigPtr make_model_build_config(const ModelBuildChoices &choices, const ModelBuildContext &context)
{
    // The form gives an empty text for a field left blank; as none it is sent as null.
    const auto optional_text = [](const QString &text) {
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    };
    auto config = std::make_shared<ModelConfig>();
    // With the target "price" and no name given, the model is called "price prediction".
    config->model_name = choices.model_name.isEmpty() ? choices.target + QStringLiteral(" prediction") : choices.model_name;
    config->model_desc = optional_text(choices.model_desc);
    config->target = choices.target;
    config->re_sample_size = choices.training_samples;
    // The form's word "Classification" becomes "CLASSIFICATION", the spelling the configuration
    // uses.
    config->problem_type = choices.modeling_type.toUpper();
    config->limit_to_models = optional_text(choices.limit_models);
    config->use_gpu = choices.use_gpu;
    config->explain = choices.explain;
    config->sensitive_features = choices.fairness_features;
    config->user_name = context.user_name;
    config->node_name = context.node_name;
    config->node_instance_id = context.node_instance_id;
    config->build_full_fledged = choices.build_full;
    config->build_for_excel = choices.build_excel;
    // A row count left over in the form is dropped when no Excel model is built.
    config->excel_rows_to_export = choices.build_excel ? choices.excel_rows : std::nullopt;
    config->log_experiments = choices.log_exp;
    if (choices.log_exp) {
        // Falls back to config->model_name, not to the form's name, so the default made above is
        // used too; model_name must therefore be set before this.
        config->log_exp_name = choices.log_exp_name.isEmpty() ? config->model_name : choices.log_exp_name;
        config->log_db_conn_str = context.mlflow_db_conn_str;
        config->log_artifacts_url = context.mlflow_artifact_location;
    }
    return config;
}

// Can be called any number of times and from several threads: the initialisation of a function's
// static variable runs once.
void register_model_step_codecs()
{
    static const bool registered = [] {
        register_step_value_codec(
            QStringLiteral("model_conf"),
            StepValueCodec{[](const QVariant &v) -> std::optional<QJsonValue> {
                               // None says that the value is not of this codec's kind. The type
                               // must match exactly, so a pointer to a non-const ModelConfig is
                               // not taken for a ModelConfigPtr; store the alias type in the step.
                               if (v.metaType() != QMetaType::fromType<ModelConfigPtr>())
                                   return std::nullopt;
                               const ModelConfigPtr conf = v.value<ModelConfigPtr>();
                               // A null pointer is stored as JSON null, which the reader below
                               // turns back into a null pointer rather than into a default
                               // configuration.
                               return conf ? QJsonValue(conf->to_json(false)) : QJsonValue();
                           },
                           [](const QJsonValue &json) -> QVariant {
                               if (json.isNull())
                                   return QVariant::fromValue(ModelConfigPtr());
                               // A malformed object makes from_json throw, and the error leaves
                               // through the reader.
                               return QVariant::fromValue<ModelConfigPtr>(
                                   std::make_shared<const ModelConfig>(ModelConfig::from_json(json.toObject())));
                           }});
        return true;
    }();
    (void)registered;
}

StepPtr make_model_build_step(const ModelConfigPtr &model_config)
{
    // Registered before the step exists, so the configuration it holds can be stored from the
    // start.
    register_model_step_codecs();
    return make_step(StepType::NODE_MODEL_BUILD, {{StepParam::MODEL_CONF, QVariant::fromValue(model_config)}});
}
