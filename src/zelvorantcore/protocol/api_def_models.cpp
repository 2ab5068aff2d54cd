/*
 * Converts the model build, registration, search and code generation messages to JSON and back,
 * reads a local model configuration text, and copies worker files to the local disk. Each
 * write_fields is paired with a read_fields on the same keys, so a key must change in both.
 * Missing values are handled in two ways: read_text, read_flag and read_number keep what the
 * member holds, while a plain toString() or an optional reader overwrites it. ModelConfParser
 * throws on text that is no JSON object but stores lesser problems for verify_model_conf.
 * download_files stands apart from the messages and stops at the first failure.
 */
#include "api_def_models.h"
#include "api_def_p.h"

#include "api_manager.h"
#include "file_transfer_mgr.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

using namespace api_fields;

using namespace model_json;

// A request without a configuration sends an empty object, not null, and read_fields passes any
// object, an empty one included, to ModelConfig::from_json.
void CreateModelRequest::write_fields(QJsonObject &json) const
{
    // The build needs the MLflow store to log its experiments.
    json.insert(QStringLiteral("model_config"), model_config ? model_config->to_json(true) : QJsonObject());
    json.insert(QStringLiteral("status_check"), status_check);
    json.insert(QStringLiteral("last_reported_log_byte"), last_reported_log_byte);
    json.insert(QStringLiteral("abort"), abort);
}

void CreateModelRequest::read_fields(const QJsonObject &json)
{
    // Anything but an object, null and absent included, leaves model_config as it was; no error is
    // raised here.
    const QJsonValue conf = json.value(QStringLiteral("model_config"));
    if (conf.isObject())
        model_config = std::make_shared<const ModelConfig>(ModelConfig::from_json(conf.toObject()));
    read_flag(json, QStringLiteral("status_check"), status_check);
    // The member's present value is the fallback, so an absent field, a text or a fraction such as
    // 12.5 leaves the position unchanged.
    read_number(json, QStringLiteral("last_reported_log_byte"), last_reported_log_byte);
    read_flag(json, QStringLiteral("abort"), abort);
}

// Unlike the request, a missing configuration is written as null, which read_fields skips.
void CreateModelResponse::write_fields(QJsonObject &json) const
{
    // The answer never carries the MLflow store's settings back.
    json.insert(QStringLiteral("model_config"), model_config ? QJsonValue(model_config->to_json(false)) : QJsonValue());
    json.insert(QStringLiteral("current_log"), current_log);
    json.insert(QStringLiteral("last_reported_log_byte"), last_reported_log_byte);
}

void CreateModelResponse::read_fields(const QJsonObject &json)
{
    const QJsonValue conf = json.value(QStringLiteral("model_config"));
    if (conf.isObject())
        model_config = std::make_shared<const ModelConfig>(ModelConfig::from_json(conf.toObject()));
    // The log and its position are overwritten even when the answer lacks them: the log becomes
    // empty and the position 0. Only model_config survives from before.
    current_log = json.value(QStringLiteral("current_log")).toString();
    last_reported_log_byte = json.value(QStringLiteral("last_reported_log_byte")).toInteger();
}

void RegisterModelRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("model_dir"), model_dir);
}

void RegisterModelRequest::read_fields(const QJsonObject &json)
{
    // Null or absent keeps the present directory; a value of another kind, such as a number,
    // throws ZLVError.
    read_text(json, QStringLiteral("model_dir"), model_dir);
}

// The parameter is named differently from the member so that "path" in the body means the member,
// which is already filled; path_text has been moved from and must not be used.
ModelConfParser::ModelConfParser(QString path_text, const QString &text) : path(std::move(path_text))
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Both tests are needed: "[1, 2]" parses without error yet holds no object, and then the
    // message ends in "no JSON object" because errorString() would report no fault.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw ZLVError(QStringLiteral("%1 is not a model configuration: %2")
                           .arg(path, error.error != QJsonParseError::NoError ? error.errorString()
                                                                              : QStringLiteral("no JSON object")));
    const QJsonObject conf = doc.object();
    // Returns the value of the first key that holds a text, so the order of the keys is their
    // priority. With {"name": 5, "model_name": "churn"} the number is passed over and "churn" is
    // returned; with no match the result is empty.
    const auto first_text = [&conf](std::initializer_list<const char *> keys) {
        for (const char *key : keys) {
            const QJsonValue value = conf.value(QLatin1String(key));
            if (value.isString())
                return value.toString();
        }
        return QString();
    };
    name = first_text({"name", "model_name"});
    desc = first_text({"desc", "model_desc", "description"});
    contact = first_text({"contact"});
    predicted_label_name = first_text({"predicted_label_name"});
    // The target only supplies a fallback: target "price" without a predicted_label_name gives
    // "price_prediction", while a label name in the file is kept.
    const QString target = first_text({"target"});
    if (predicted_label_name.isEmpty() && !target.isEmpty())
        predicted_label_name = target + QStringLiteral("_prediction");
    // Presence decides, not content: once "features_list" exists, "feature_list" is not looked at,
    // even if the former is null.
    const QJsonValue features =
        conf.contains(QStringLiteral("features_list")) ? conf.value(QStringLiteral("features_list"))
                                                       : conf.value(QStringLiteral("feature_list"));
    if (!features.isArray())
        _error = QStringLiteral("it lists no features");
    // For a value that is no array, toArray() is empty, so the loop does not run and the error set
    // above stands.
    for (const QJsonValue &feature : features.toArray()) {
        // The first unusable entry ends the reading. For ["age", "", "city"] features_list keeps
        // only "age" and the error is set, so the list is complete only when verify_model_conf
        // returns an empty text.
        if (!feature.isString() || feature.toString().isEmpty()) {
            _error = QStringLiteral("a feature has no name");
            break;
        }
        features_list << feature.toString();
    }
    // Catches an empty array. Testing _error first keeps the earlier, more exact reason, as for
    // [""], where the list is empty too.
    if (_error.isEmpty() && features_list.isEmpty())
        _error = QStringLiteral("it lists no features");
    // Entries that are not text are added as empty texts rather than dropped, so each help text
    // keeps its position from the file. The number of entries is not compared with the features.
    for (const QJsonValue &help : conf.value(QStringLiteral("features_help_list")).toArray())
        features_help_list << help.toString();
    // Checked last, so a file lacking both features and a name is reported for its features.
    if (_error.isEmpty() && name.isEmpty())
        _error = QStringLiteral("it names no model");
}

// Hands back the verdict reached in the constructor; changing the public members afterwards does
// not alter it.
QString ModelConfParser::verify_model_conf() const
{
    return _error;
}

QJsonObject ModelSearchResult::to_json() const
{
    return {{QStringLiteral("model_name"), model_name},
            {QStringLiteral("latest_v"), opt_int(latest_v)},
            {QStringLiteral("latest_v_timestamp"), opt_int(latest_v_timestamp)},
            {QStringLiteral("latest_staging_v"), opt_int(latest_staging_v)},
            {QStringLiteral("latest_staging_timestamp"), opt_int(latest_staging_timestamp)},
            {QStringLiteral("latest_prod_v"), opt_int(latest_prod_v)},
            {QStringLiteral("latest_prod_timestamp"), opt_int(latest_prod_timestamp)}};
}

// A model_name of another kind than text throws ZLVError through read_text, which makes the
// reading of a whole search answer fail; a null or absent name stays empty.
ModelSearchResult ModelSearchResult::from_json(const QJsonObject &json)
{
    ModelSearchResult r;
    read_text(json, QStringLiteral("model_name"), r.model_name);
    r.latest_v = read_opt_int(json, QStringLiteral("latest_v"));
    r.latest_v_timestamp = read_opt_int(json, QStringLiteral("latest_v_timestamp"));
    r.latest_staging_v = read_opt_int(json, QStringLiteral("latest_staging_v"));
    r.latest_staging_timestamp = read_opt_int(json, QStringLiteral("latest_staging_timestamp"));
    r.latest_prod_v = read_opt_int(json, QStringLiteral("latest_prod_v"));
    r.latest_prod_timestamp = read_opt_int(json, QStringLiteral("latest_prod_timestamp"));
    return r;
}

void GetModelMetaRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("mlflow_tracking_uri"), opt_text(mlflow_tracking_uri));
    json.insert(QStringLiteral("model_uri"), model_uri);
}

void GetModelMetaRequest::read_fields(const QJsonObject &json)
{
    // An optional field is replaced each time: null, absent or a non-text value all become none,
    // whereas model_uri keeps its value when absent and throws when it is no text.
    mlflow_tracking_uri = read_optional_text(json, QStringLiteral("mlflow_tracking_uri"));
    read_text(json, QStringLiteral("model_uri"), model_uri);
}

void GetModelMetaResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("model_config_json"), opt_text(model_config_json));
    json.insert(QStringLiteral("prepare_ws_b64"), opt_text(prepare_ws_b64));
}

void GetModelMetaResponse::read_fields(const QJsonObject &json)
{
    // The configuration stays text here and is not parsed, so broken JSON inside it goes unnoticed
    // at this point.
    model_config_json = read_optional_text(json, QStringLiteral("model_config_json"));
    prepare_ws_b64 = read_optional_text(json, QStringLiteral("prepare_ws_b64"));
}

void SearchModelsRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("mlflow_tracking_uri"), opt_text(mlflow_tracking_uri));
    json.insert(QStringLiteral("filter_string_b64"), opt_text(filter_string_b64));
    json.insert(QStringLiteral("max_results"), max_results);
}

void SearchModelsRequest::read_fields(const QJsonObject &json)
{
    mlflow_tracking_uri = read_optional_text(json, QStringLiteral("mlflow_tracking_uri"));
    filter_string_b64 = read_optional_text(json, QStringLiteral("filter_string_b64"));
    // An absent limit keeps the member's default of 100; the number's range is not checked here.
    read_number(json, QStringLiteral("max_results"), max_results);
}

void SearchModelsResponse::write_fields(QJsonObject &json) const
{
    // No results object and an empty one are different answers: the first is written as null, the
    // second as {"results": []}, and read_fields restores the difference.
    if (!model_search_results) {
        json.insert(QStringLiteral("model_search_results"), QJsonValue(QJsonValue::Null));
        return;
    }
    QJsonArray results;
    for (const ModelSearchResult &r : model_search_results->results)
        results << r.to_json();
    json.insert(QStringLiteral("model_search_results"), QJsonObject{{QStringLiteral("results"), results}});
}

void SearchModelsResponse::read_fields(const QJsonObject &json)
{
    const QJsonValue value = json.value(QStringLiteral("model_search_results"));
    if (!value.isObject()) {
        model_search_results.reset();
        return;
    }
    // Results are gathered in a local object and assigned at the end, so if an entry throws,
    // model_search_results still holds its former value. An entry that is not an object is read as
    // an empty one, not skipped.
    ModelSearchResults results;
    for (const QJsonValue &r : value.toObject().value(QStringLiteral("results")).toArray())
        results.results << ModelSearchResult::from_json(r.toObject());
    model_search_results = results;
}

void GetModelServicesResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("tracking_ui_unavailable"), tracking_ui_unavailable);
    json.insert(QStringLiteral("run_addresses_unavailable"), run_addresses_unavailable);
    json.insert(QStringLiteral("experiment_logging_unavailable"), experiment_logging_unavailable);
    json.insert(QStringLiteral("pipelines_unavailable"), pipelines_unavailable);
}

void GetModelServicesResponse::read_fields(const QJsonObject &json)
{
    // An absent or non-text reason becomes an empty text, which means the service is available. An
    // answer of {} therefore reports all four as offered.
    tracking_ui_unavailable = json.value(QStringLiteral("tracking_ui_unavailable")).toString();
    run_addresses_unavailable = json.value(QStringLiteral("run_addresses_unavailable")).toString();
    experiment_logging_unavailable = json.value(QStringLiteral("experiment_logging_unavailable")).toString();
    pipelines_unavailable = json.value(QStringLiteral("pipelines_unavailable")).toString();
}

void GenerateCodeRequest::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("engine"), zlv_eng_name(engine));
    json.insert(QStringLiteral("template_list"), QJsonArray::fromStringList(template_list));
    json.insert(QStringLiteral("worksheet_name"), worksheet_name);
    json.insert(QStringLiteral("app_user_name"), app_user_name);
    json.insert(QStringLiteral("params"), params);
    json.insert(QStringLiteral("export_name"), export_name);
    // Both branches are made QJsonValue because the conditional operator needs one common type.
    // None is written as an explicit null, which read_fields turns back into none.
    json.insert(QStringLiteral("export_data_step_dict"),
                export_data_step_dict ? QJsonValue(*export_data_step_dict) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("build_model_step_dict"),
                build_model_step_dict ? QJsonValue(*build_model_step_dict) : QJsonValue(QJsonValue::Null));
    json.insert(QStringLiteral("dag_flow"), dag_flow);
    json.insert(QStringLiteral("save_conn_in_files"), save_conn_in_files);
    json.insert(QStringLiteral("save_cloud_credentials"), save_cloud_credentials);
}

void GenerateCodeRequest::read_fields(const QJsonObject &json)
{
    // Null or absent keeps the present engine, PANDAS in a new request.
    const QJsonValue name = json.value(QStringLiteral("engine"));
    if (!name.isNull() && !name.isUndefined()) {
        // Member names only: the worker refuses engines it has not installed by that name.
        const std::optional<ZLVEng> eng = zlv_eng_from_value(name.toString());
        // An empty result must be tested before it is dereferenced. Comparing the name back then
        // refuses a text that zlv_eng_from_value accepts in another form. malformed_request never
        // returns, so eng holds a value below.
        if (!eng || zlv_eng_name(*eng) != name.toString())
            malformed_request(QStringLiteral("engine"));
        engine = *eng;
    }
    // Lists do not follow the keep-if-absent rule of the text fields: without "template_list" the
    // list ends up empty.
    template_list.clear();
    for (const QJsonValue &entry : json.value(QStringLiteral("template_list")).toArray())
        template_list << entry.toString();
    read_text(json, QStringLiteral("worksheet_name"), worksheet_name);
    read_text(json, QStringLiteral("app_user_name"), app_user_name);
    params = json.value(QStringLiteral("params")).toObject();
    read_text(json, QStringLiteral("export_name"), export_name);
    const QJsonValue export_step = json.value(QStringLiteral("export_data_step_dict"));
    export_data_step_dict = export_step.isObject() ? std::optional<QJsonObject>(export_step.toObject()) : std::nullopt;
    const QJsonValue build_step = json.value(QStringLiteral("build_model_step_dict"));
    build_model_step_dict = build_step.isObject() ? std::optional<QJsonObject>(build_step.toObject()) : std::nullopt;
    read_text(json, QStringLiteral("dag_flow"), dag_flow);
    read_flag(json, QStringLiteral("save_conn_in_files"), save_conn_in_files);
    read_flag(json, QStringLiteral("save_cloud_credentials"), save_cloud_credentials);
}

void GenerateCodeResponse::read_fields(const QJsonObject &json)
{
    // Clearing first keeps paths of an earlier read from mixing with the new ones.
    generated_file_paths.clear();
    for (const QJsonValue &path : json.value(QStringLiteral("generated_file_paths")).toArray())
        generated_file_paths << path.toString();
}

void GenerateCodeResponse::write_fields(QJsonObject &json) const
{
    json.insert(QStringLiteral("generated_file_paths"), QJsonArray::fromStringList(generated_file_paths));
}

bool is_safe_file_name(const QString &name)
{
    // Names of blanks only are refused as well. ".." is refused anywhere, so "v1..2" fails, while
    // "model.conf" and ".hidden" pass.
    if (name.trimmed().isEmpty() || name == QLatin1String(".") || name.contains(QLatin1String("..")))
        return false;
    // Testing single UTF-16 units is enough, since control characters such as tab and newline
    // never need a surrogate pair.
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Works in two stages: with recursive set, a separate FileTransferManager first expands the listed
// paths into files; then each file is mapped to a local path and downloaded in turn. A failure
// throws at once, and files fetched before it are not removed here.
void download_files(APIManager &api_manager, const QStringList &node_path_list, const QString &client_dir_path,
                    const QString &node_path_to_cut, bool recursive, bool skip_unmodified_files,
                    const WebsClientPtr &webs_client)
{
    FileTransferManager transfer(api_manager);
    QStringList files = node_path_list;
    if (recursive) {
        // A listed folder stands for every file below it, each keeping its place under the folder.
        auto listing = std::make_shared<FileTransferDef>();
        listing->source_node = webs_client ? webs_client->node : nullptr;
        listing->source_path_list = node_path_list;
        listing->target_dir_path = client_dir_path;
        FileTransferManager lister(listing, {}, api_manager);
        const OPResult listed = lister.get_ready();
        if (!listed.success)
            throw ZLVError(QStringLiteral("Could not download %1: %2")
                               .arg(node_path_list.join(QStringLiteral(", ")), listed.full_text()));
        // The listed folders give way to the files found below them. If none are found, nothing is
        // downloaded and no error is raised.
        files.clear();
        for (const FileStatus &file : lister.handler.source_file_status_list)
            files << file.file_path;
    }
    for (const QString &node_path : files) {
        // With "/data/models" to cut, "/data/models/m1/a.txt" becomes "/m1/a.txt" and then
        // "m1/a.txt". A path without that front is kept whole, so "/tmp/b.txt" ends up as
        // "tmp/b.txt" under the client folder.
        QString relative = node_path;
        if (!node_path_to_cut.isEmpty() && relative.startsWith(node_path_to_cut))
            relative = relative.mid(node_path_to_cut.size());
        // Leading slashes must go because QDir::filePath returns an absolute path unchanged, which
        // would ignore client_dir_path.
        while (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        const QString local = QDir::cleanPath(QDir(client_dir_path).filePath(relative));
        // The test looks at relative, not local, because cleanPath has already folded any ".."
        // away in local. Only a whole ".." component is refused, so "a..b" passes. An empty
        // relative means the path was nothing but the part cut off, leaving no file name.
        if (relative.isEmpty() || relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            throw ZLVError(QStringLiteral("\"%1\" cannot be downloaded into %2.").arg(node_path, client_dir_path));
        const OPResult result = transfer.download(webs_client, node_path, local, skip_unmodified_files, {}, client_dir_path);
        if (!result.success)
            throw ZLVError(QStringLiteral("Could not download %1: %2").arg(node_path, result.full_text()));
    }
}
