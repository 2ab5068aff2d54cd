// The request protocol between the client and a Cloud Worker: every request and every answer
// kind, written to its wire form and read back into a fresh object. The wire forms below are
// written out by hand: they are what stored clients and workers send, so a renamed field, a
// missing null or a changed envelope fails here. Every row fills every field with a value other
// than its default, so a field the reader misses shows when the read object is written again.

#include "zelvorantcore/engine/frame/frame_bytes.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_def_code.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_def_sheet.h"

#include <QJsonArray>
#include <QTimeZone>
#include <QJsonDocument>
#include <QTest>

#include <functional>
#include <limits>
#include <memory>

namespace {

// One request row. The same wire form serves as the expected output of the writer and as the input
// of the reader, so both are held to the hand-written text and not merely to each other.
struct RequestCase
{
    std::shared_ptr<APIRequest> filled;
    // Makes an empty object of the same concrete type as filled. The test handles only the base
    // class, and reading into a new object keeps values of the filled one from hiding a field the
    // reader missed.
    std::function<std::shared_ptr<APIRequest>()> fresh;
    QJsonObject wire;
};

// The answer counterpart of RequestCase. Its wire form is completed by add_answer, which puts
// op_result in.
struct AnswerCase
{
    // Held by shared pointer because a table cell is copied, and a copy through the base class
    // would cut off the fields of the derived answer.
    std::shared_ptr<APIResponse> filled;
    std::function<std::shared_ptr<APIResponse>()> fresh;
    QJsonObject wire;
    // Checks of what travels beside the JSON (a sample), on the answer read back.
    std::function<void(const APIResponse &)> check_data;
};

} // namespace

// Both types sit in the unnamed namespace, and the macro has to stand outside any namespace. That
// is why the namespace is closed before this line and opened again after it.
Q_DECLARE_METATYPE(RequestCase)
Q_DECLARE_METATYPE(AnswerCase)

namespace {

// Turns an object into one line of text so that a failed comparison prints both JSON forms.
// QJsonObject sorts its keys, so the order in which a row lists its fields makes no difference.
QString text(const QJsonObject &json)
{
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}

// Adds one row to the request table. The request is taken by value, so a caller can go on changing
// its own object and pass it again for a variant, as the two OPEN_TRANSFER rows do.
template <typename Request>
void add_request(const char *name, Request filled, const QJsonObject &wire)
{
    QTest::newRow(name) << RequestCase{std::make_shared<Request>(std::move(filled)),
                                       [] { return std::make_shared<Request>(); }, wire};
}

// Adds one answer row. The caller lists only the fields beside op_result; a row with nothing but a
// result therefore passes an empty object.
template <typename Response>
void add_answer(const char *name, Response filled, const QJsonObject &fields,
                std::function<void(const APIResponse &)> check_data = {})
{
    QJsonObject wire = fields;
    // Has to run before filled is moved from in the next statement. Since this part comes from the
    // answer's own writer and not from hand-written JSON, answers() also compares the members of
    // op_result one by one.
    wire.insert(QStringLiteral("op_result"), filled.op_result.to_json());
    QTest::newRow(name) << AnswerCase{std::make_shared<Response>(std::move(filled)),
                                      [] { return std::make_shared<Response>(); }, wire, std::move(check_data)};
}

// A short name that keeps the wire forms readable. It has to stay above worker_file_json and
// database_json, because globals of one source file are initialised in the order of their
// definition and those two copy it.
const QJsonValue null = QJsonValue(QJsonValue::Null);

// Builds the connection whose JSON is worker_file_json below. The member sample_size is left unset
// on purpose: its key must still be written, with null as its value.
std::shared_ptr<NodeFileConnConf> worker_file()
{
    auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv"));
    conf->sampling_method = QStringLiteral("Random");
    conf->sample_size_app = 500;
    return conf;
}

// Must change together with worker_file(). The conn_type value is what a reader has to go by when
// it chooses which kind of connection to create.
const QJsonObject worker_file_json{{"conn_type", "NODE_FILE"},
                                   {"file_path", "/home/ubuntu/data/sales.csv"},
                                   {"sampling_method", "Random"},
                                   {"sample_size_app", 500},
                                   {"sample_size", null}};

// Builds the connection that database_json describes. It sets none of the sampling members, so
// those three keys appear there as null, while host and password are nested under fields.
std::shared_ptr<RelationalConnConf> database()
{
    auto conf = std::make_shared<RelationalConnConf>(ZLVConn::POSTGRESQL);
    conf->sql_query = QStringLiteral("select * from orders");
    conf->target_table_name = QStringLiteral("orders_copy");
    conf->fields = {{QStringLiteral("host"), QStringLiteral("db.example.com")},
                    {QStringLiteral("password"), QStringLiteral("s3cret")}};
    return conf;
}

// The password travels: the worker needs it to reach the database.
const QJsonObject database_json{{"conn_type", "POSTGRESQL"},
                                {"sampling_method", null},
                                {"sample_size_app", null},
                                {"sample_size", null},
                                {"sql_query", "select * from orders"},
                                {"target_table_name", "orders_copy"},
                                {"fields", QJsonObject{{"host", "db.example.com"}, {"password", "s3cret"}}}};

// These entries use the key params where Step::to_json writes step_params. The rows expect the
// list back as it was given, so the protocol objects carry the recipe without turning it into
// steps.
const QJsonArray steps_json{QJsonObject{{"step_type", "FILTER"}, {"params", QJsonObject{{"filter", "n > 1"}}}},
                            QJsonObject{{"step_type", "SORT"}, {"params", QJsonObject{{"columns", QJsonArray{"n"}}}}}};

// A new, equal configuration for each call, which lets the rows compare against a second call
// without sharing state. It includes the store's connection string, which to_json writes or leaves
// out depending on its argument.
ModelConfig model_config()
{
    ModelConfig config;
    config.model_name = QStringLiteral("churn");
    config.target = QStringLiteral("left");
    config.problem_type = QStringLiteral("CLASSIFICATION");
    config.log_db_conn_str = QStringLiteral("postgresql://ml:pw@db/mlflow");
    config.percent_complete = 40;
    config.score = 0.75;
    config.feature_list = {QStringLiteral("age"), QStringLiteral("plan")};
    // JSON kept as text, with a further JSON list as text inside it. Two levels of quotes must
    // survive being put into yet another JSON document.
    config.model_signature_json = QStringLiteral("{\"inputs\": \"[{\\\"name\\\": \\\"age\\\", \\\"type\\\": \\\"double\\\"}]\"}");
    config.options_applied = {QStringLiteral("re_sample_size")};
    config.options_not_applied = {{QStringLiteral("use_gpu"), QStringLiteral("this Cloud Worker has no GPU")}};
    // One importance is below zero, so neither the writer nor the reader may treat these numbers
    // as shares that start at 0.
    config.feature_importance = {{QStringLiteral("plan"), 0.125, 0.03}, {QStringLiteral("age"), -0.01, 0.02}};
    // The first entry holds the figures for all rows, followed by those for each group of a
    // column. The group "(missing)" has 0 rows and therefore no score, which must travel as null
    // and not as 0.
    config.fairness = FairnessAnalysis{{QString(), 40, 0.75},
                                       {{QStringLiteral("sex"),
                                         {{QStringLiteral("f"), 30, 0.8}, {QStringLiteral("(missing)"), 0, std::nullopt}}}}};
    return config;
}

// A plain file entry. The folder flag, the loading state and the children keep their defaults, and
// the listing row in answers_data changes them to get a folder.
ObjectStorageMeta storage_meta()
{
    ObjectStorageMeta meta;
    meta.name = QStringLiteral("sales.csv");
    meta.key = QStringLiteral("/home/ubuntu/data/sales.csv");
    meta.prefix = QStringLiteral("/home/ubuntu/data/");
    meta.size = 1234;
    meta.last_modified = QStringLiteral("2024-05-01T10:00:00Z");
    return meta;
}

// Also writes out the defaults that storage_meta() does not set: a plain file still carries
// is_folder, children_loaded and an empty children list.
const QJsonObject storage_meta_json{{"name", "sales.csv"},
                                    {"key", "/home/ubuntu/data/sales.csv"},
                                    {"prefix", "/home/ubuntu/data/"},
                                    {"size", 1234},
                                    {"is_folder", false},
                                    {"last_modified", "2024-05-01T10:00:00Z"},
                                    {"children_loaded", false},
                                    {"children", QJsonArray()}};

// Two rows, (1, "a") and (null, "b, "c""). The missing integer checks that the column stays int64
// with a gap, and the comma and quotes would break a careless text format.
DataFrame::Ptr sample()
{
    DataFrameBuilder builder;
    const int n = builder.add_column(QStringLiteral("n"), DType::Int64);
    const int s = builder.add_column(QStringLiteral("s"), DType::Object);
    builder.append_int(n, 1);
    builder.append_string(s, QStringLiteral("a"));
    // Values go to each column separately, so a row exists only once both columns have received
    // one; leaving this call out would give n one entry fewer than s.
    builder.append_null(n);
    builder.append_string(s, QStringLiteral("b, \"c\""));
    return builder.build();
}

} // namespace

// Checks the protocol in both directions: the tables feed requests() and answers(), which compare
// writer and reader with fixed JSON. The other slots cover what a table of complete objects cannot
// show: absent fields, wrong fields and the byte layout of a sample.
class TestWorkerProtocol : public QObject
{
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void answers_data();
    void answers();
    void absent_fields_keep_fallbacks();
    void sample_layout_of_a_client_from_before();
    void frame_bytes_keep_every_column_data();
    void frame_bytes_keep_every_column();
    void frame_bytes_layout();
    void damaged_frame_bytes_are_refused();
    void malformed_fields_are_refused();
};

void TestWorkerProtocol::requests_data()
{
    QTest::addColumn<RequestCase>("request");

    // A request without fields of its own still names its type, which is all the receiver has to
    // tell one request from another.
    add_request("GET_WS_STATE", GetWSStateRequest(), {{"request_type", "GET_WS_STATE"}});
    add_request("HEART_BEAT", HeartBeatRequest(), {{"request_type", "HEART_BEAT"}});
    // The constructor takes only the sampling, yet the JSON also names a sample layout: a new
    // GetDFRequest announces by itself that it can read frame bytes.
    add_request("GET_DF", GetDFRequest(QStringLiteral("Random"), 250),
                {{"request_type", "GET_DF"}, {"sampling_method", "Random"}, {"sample_size_app", 250},
                 {"sample_format", "frame-bytes-1"}});
    // Unset sampling is written as null and not left out, unlike the schema of GET_DB_TABLES
    // further down. The two conventions differ from field to field, so a row has to state which
    // one applies.
    add_request("GET_DF without sampling", GetDFRequest(),
                {{"request_type", "GET_DF"}, {"sampling_method", null}, {"sample_size_app", null},
                 {"sample_format", "frame-bytes-1"}});
    {
        RunStepsRequest r;
        r.step_dict_list = steps_json;
        r.reset_steps = true;
        add_request("RUN_STEPS", r, {{"request_type", "RUN_STEPS"}, {"step_dict_list", steps_json}, {"reset_steps", true}});
    }
    {
        // Carries two connections of different classes. The reader has to create a file connection
        // for one and a database connection for the other, and must not swap source and target.
        ExportDataRequest r;
        r.source_conn_conf = worker_file();
        r.conn_conf = database();
        r.eng_conf = EngConf::create(ZLVEng::DASK);
        // The option is a number inside a free-form map, so it has to come back as the number 4
        // and not as the text "4".
        r.eng_conf->options = {{QStringLiteral("workers"), 4}};
        r.step_dict_list = steps_json;
        add_request("EXPORT_DATA", r,
                    {{"request_type", "EXPORT_DATA"},
                     {"source_conn_conf", worker_file_json},
                     {"conn_conf", database_json},
                     {"eng_conf", QJsonObject{{"eng_type", "DASK"}, {"options", QJsonObject{{"workers", 4}}}}},
                     {"step_dict_list", steps_json}});
    }
    // Null pointers and an unset recipe are written as null, and reading those nulls into a new
    // request must not create empty objects in their place.
    add_request("EXPORT_DATA without fields", ExportDataRequest(),
                {{"request_type", "EXPORT_DATA"},
                 {"source_conn_conf", null},
                 {"conn_conf", null},
                 {"eng_conf", null},
                 {"step_dict_list", null}});
    {
        GetObjectStorageMetaRequest r;
        r.conn_conf = worker_file();
        r.prefix = QStringLiteral("/home/ubuntu/data/");
        r.max_size = 50;
        // The token is text although it looks like a number. Written as 100 without quotes it
        // would no longer match the wire form.
        r.starting_token = QStringLiteral("100");
        r.element_uuid = QStringLiteral("e-1");
        add_request("GET_OBJECT_STORAGE_META", r,
                    {{"request_type", "GET_OBJECT_STORAGE_META"},
                     {"conn_conf", worker_file_json},
                     {"prefix", "/home/ubuntu/data/"},
                     {"max_size", 50},
                     {"starting_token", "100"},
                     {"element_uuid", "e-1"}});
    }
    {
        CreateFolderRequest r;
        r.full_path = QStringLiteral("/home/ubuntu/new");
        r.conn_conf = worker_file();
        add_request("CREATE_FOLDER", r,
                    {{"request_type", "CREATE_FOLDER"}, {"full_path", "/home/ubuntu/new"}, {"conn_conf", worker_file_json}});
    }
    {
        DeleteKeysRequest r;
        // The second key ends in a slash, which must be kept: removing it would change the key
        // that the request names.
        r.keys = {QStringLiteral("/home/ubuntu/a.csv"), QStringLiteral("/home/ubuntu/old/")};
        r.delete_sub_keys = true;
        r.conn_conf = worker_file();
        add_request("DELETE_KEYS", r,
                    {{"request_type", "DELETE_KEYS"},
                     {"keys", QJsonArray{"/home/ubuntu/a.csv", "/home/ubuntu/old/"}},
                     {"delete_sub_keys", true},
                     {"conn_conf", worker_file_json}});
    }
    {
        PreviewRequest r;
        r.conn_conf = worker_file();
        add_request("PREVIEW", r, {{"request_type", "PREVIEW"}, {"conn_conf", worker_file_json}});
    }
    {
        KillWorkerRequest r;
        r.worker_id = QStringLiteral("3");
        r.worker_uuid = QStringLiteral("u-3");
        add_request("KILL_WORKER", r, {{"request_type", "KILL_WORKER"}, {"worker_id", "3"}, {"worker_uuid", "u-3"}});
    }
    {
        GetFileStatusRequest r;
        r.path = QStringLiteral("/home/ubuntu/a.csv");
        add_request("GET_FILE_STATUS", r, {{"request_type", "GET_FILE_STATUS"}, {"path", "/home/ubuntu/a.csv"}});
    }
    {
        UploadChunkRequest r;
        r.path = QStringLiteral("/home/ubuntu/a.csv");
        r.transfer_id = QStringLiteral("0123456789abcdef0123456789abcdef");
        r.offset = 1048576;
        r.last = true;
        r.sha256 = QStringLiteral("ab12");
        // The bytes are not part of the JSON expected below. They leave through data() and come
        // back through read_data(), and requests() compares them separately.
        r.chunk = QByteArray("n,s\n1,a\n");
        add_request("UPLOAD_CHUNK", r,
                    {{"request_type", "UPLOAD_CHUNK"},
                     {"path", "/home/ubuntu/a.csv"},
                     {"transfer_id", "0123456789abcdef0123456789abcdef"},
                     {"offset", 1048576},
                     {"last", true},
                     {"sha256", "ab12"}});
    }
    {
        // A cancel names the transfer and nothing else.
        UploadChunkRequest r;
        r.path = QStringLiteral("/home/ubuntu/a.csv");
        r.transfer_id = QStringLiteral("0123456789abcdef0123456789abcdef");
        // With cancel set, the writer leaves out offset, last and sha256: the JSON has four keys
        // where the chunk above has six. The chunk above, in turn, does not mention cancel.
        r.cancel = true;
        add_request("UPLOAD_CHUNK cancel", r,
                    {{"request_type", "UPLOAD_CHUNK"},
                     {"path", "/home/ubuntu/a.csv"},
                     {"transfer_id", "0123456789abcdef0123456789abcdef"},
                     {"cancel", true}});
    }
    {
        DownloadChunkRequest r;
        r.path = QStringLiteral("/home/ubuntu/a.csv");
        r.offset = 4096;
        r.size = 1024;
        add_request("DOWNLOAD_CHUNK", r,
                    {{"request_type", "DOWNLOAD_CHUNK"}, {"path", "/home/ubuntu/a.csv"}, {"offset", 4096}, {"size", 1024}});
    }
    {
        OpenTransferRequest r;
        r.path = QStringLiteral("/home/ubuntu/a.csv");
        r.upload = true;
        // One byte more than 1 MiB (1048576 + 1), so a size rounded to whole blocks anywhere on
        // the way would be noticed.
        r.size = 1048577;
        add_request("OPEN_TRANSFER upload", r,
                    {{"request_type", "OPEN_TRANSFER"}, {"path", "/home/ubuntu/a.csv"}, {"upload", true}, {"size", 1048577}});
        // A download's size is the worker's to say.
        r.upload = false;
        // The object still holds size 1048577 from the upload row. That the key is absent here
        // shows that the writer goes by the upload flag and not by whether a size is set.
        add_request("OPEN_TRANSFER download", r,
                    {{"request_type", "OPEN_TRANSFER"}, {"path", "/home/ubuntu/a.csv"}, {"upload", false}});
    }
    {
        StartServiceRequest r;
        r.svc_name = QStringLiteral("jupyter_lab");
        add_request("START_SERVICE", r, {{"request_type", "START_SERVICE"}, {"svc_name", "jupyter_lab"}});
    }
    {
        RunScriptRequest r;
        r.script_path = QStringLiteral("/home/ubuntu/setup.sh");
        r.run_as_sudo = true;
        // Set to false because true is the default, as absent_fields_keep_fallbacks shows. A
        // reader that skipped this field would go unnoticed if the row used true.
        r.wait_for_end = false;
        add_request("RUN_SCRIPT", r,
                    {{"request_type", "RUN_SCRIPT"},
                     {"script_path", "/home/ubuntu/setup.sh"},
                     {"run_as_sudo", true},
                     {"wait_for_end", false}});
    }
    {
        GetDBTablesRequest r;
        r.conn_conf = database();
        r.schema = QStringLiteral("sales");
        add_request("GET_DB_TABLES", r, {{"request_type", "GET_DB_TABLES"}, {"conn_conf", database_json}, {"schema", "sales"}});
        // The listing of every schema keeps the form older workers know.
        r.schema.reset();
        // An unset schema drops the key altogether. Writing null here would change the request for
        // every schema, whose form has to stay as it is.
        add_request("GET_DB_TABLES every schema", r, {{"request_type", "GET_DB_TABLES"}, {"conn_conf", database_json}});
    }
    {
        CreateProfileRequest r;
        r.profile_uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
        // The angle brackets must arrive as they were typed; making them fit for HTML is no task
        // of the protocol.
        r.profile_title = QStringLiteral("Sales <2024>");
        r.compare_to_original = true;
        add_request("CREATE_PROFILE", r,
                    {{"request_type", "CREATE_PROFILE"},
                     {"profile_uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                     {"profile_title", "Sales <2024>"},
                     {"compare_to_original", true}});
    }
    {
        TestCodeRequest r;
        r.sampling_method = QStringLiteral("TOP");
        r.sample_size = 25;
        r.code_block_encoded = QStringLiteral("U0VMRUNUIDE=");
        r.is_sql = true;
        r.sql_table_name = QStringLiteral("sales");
        add_request("TEST_CODE", r,
                    {{"request_type", "TEST_CODE"},
                     {"sampling_method", "TOP"},
                     {"sample_size", 25},
                     {"code_block_encoded", "U0VMRUNUIDE="},
                     {"is_sql", true},
                     {"sql_table_name", "sales"}});
        // Every row, and Python, which names no table: the fields stay, as nulls.
        r.sampling_method = QStringLiteral("ALL");
        // Unset optional fields of this request become null instead of disappearing, the opposite
        // of what GET_DB_TABLES does with its schema.
        r.sample_size.reset();
        r.is_sql = false;
        r.sql_table_name.reset();
        add_request("TEST_CODE all rows", r,
                    {{"request_type", "TEST_CODE"},
                     {"sampling_method", "ALL"},
                     {"sample_size", null},
                     {"code_block_encoded", "U0VMRUNUIDE="},
                     {"is_sql", false},
                     {"sql_table_name", null}});
    }
    {
        // The arguments after the configuration are the status check flag and the log position
        // from which the client wants to read on. The configuration is held as a pointer to const,
        // so the request cannot change it.
        CreateModelRequest r(std::make_shared<const ModelConfig>(model_config()), true, 123);
        r.abort = true;
        // The argument true keeps the store's connection string in the output. The expected JSON
        // comes from the configuration's own writer, so the string is checked by hand before the
        // row relies on it.
        const QJsonObject config = model_config().to_json(true);
        // The build needs the MLflow store's settings.
        QCOMPARE(config.value(QStringLiteral("log_db_conn_str")).toString(), QStringLiteral("postgresql://ml:pw@db/mlflow"));
        add_request("CREATE_MODEL", r,
                    {{"request_type", "CREATE_MODEL"},
                     {"model_config", config},
                     {"status_check", true},
                     {"last_reported_log_byte", 123},
                     {"abort", true}});
    }
    {
        GetModelMetaRequest r;
        r.mlflow_tracking_uri = QStringLiteral("postgresql://ml:pw@db/mlflow");
        // The address contains a space, which must reach the worker as it is, without percent
        // encoding.
        r.model_uri = QStringLiteral("models:/Churn model/production");
        add_request("GET_MODEL_META", r,
                    {{"request_type", "GET_MODEL_META"},
                     {"mlflow_tracking_uri", "postgresql://ml:pw@db/mlflow"},
                     {"model_uri", "models:/Churn model/production"}});
    }
    {
        SearchModelsRequest r;
        r.mlflow_tracking_uri = QStringLiteral("postgresql://ml:pw@db/mlflow");
        r.filter_string_b64 = QStringLiteral("Q2h1cm4=");
        r.max_results = 7;
        add_request("SEARCH_MODELS", r,
                    {{"request_type", "SEARCH_MODELS"},
                     {"mlflow_tracking_uri", "postgresql://ml:pw@db/mlflow"},
                     {"filter_string_b64", "Q2h1cm4="},
                     {"max_results", 7}});
    }
    add_request("GET_MODEL_SERVICES", GetModelServicesRequest(), {{"request_type", "GET_MODEL_SERVICES"}});
    add_request("REGISTER_MODEL", RegisterModelRequest(QStringLiteral("/home/ubuntu/models/churn/v1")),
                {{"request_type", "REGISTER_MODEL"}, {"model_dir", "/home/ubuntu/models/churn/v1"}});
    {
        GenerateCodeRequest r;
        // The engine travels by name, not by enum value, so reordering the enum does not change
        // what is sent. A name that matches no engine is refused, as malformed_fields_are_refused
        // checks.
        r.engine = ZLVEng::DASK;
        r.template_list = {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW")};
        r.worksheet_name = QStringLiteral("sales");
        r.app_user_name = QStringLiteral("ada");
        r.params = {{QStringLiteral("host"), QStringLiteral("airflow.example.com")}};
        r.export_name = QStringLiteral("nightly");
        // The two step entries are passed on as plain JSON objects; an entry with nothing but
        // step_type is enough here, because the request does not look inside.
        r.export_data_step_dict = QJsonObject{{QStringLiteral("step_type"), QStringLiteral("SAVE")}};
        r.build_model_step_dict = QJsonObject{{QStringLiteral("step_type"), QStringLiteral("NODE_MODEL_BUILD")}};
        r.dag_flow = QStringLiteral("sales >> report");
        r.save_conn_in_files = false;
        r.save_cloud_credentials = true;
        add_request("GENERATE_CODE", r,
                    {{"request_type", "GENERATE_CODE"},
                     {"engine", "DASK"},
                     {"template_list", QJsonArray{"JUPYTER", "AIRFLOW"}},
                     {"worksheet_name", "sales"},
                     {"app_user_name", "ada"},
                     {"params", QJsonObject{{"host", "airflow.example.com"}}},
                     {"export_name", "nightly"},
                     {"export_data_step_dict", QJsonObject{{"step_type", "SAVE"}}},
                     {"build_model_step_dict", QJsonObject{{"step_type", "NODE_MODEL_BUILD"}}},
                     {"dag_flow", "sales >> report"},
                     {"save_conn_in_files", false},
                     {"save_cloud_credentials", true}});
    }
}

// Checks one request from both ends. The reader gets the hand-written JSON and not the writer's
// output, so a mistake made the same way in both cannot cancel itself out.
void TestWorkerProtocol::requests()
{
    QFETCH(RequestCase, request);
    const QJsonObject written = request.filled->to_json();
    QCOMPARE(text(written), text(request.wire));

    // The worker's side: the body read into a fresh request, with what came beside it.
    const std::shared_ptr<APIRequest> read = request.fresh();
    read->read_json(request.wire);
    // Comes after read_json, the same order in which answers() reads. Bytes that belong to a
    // request, such as an upload chunk, are not in the JSON and would be lost without this call.
    read->read_data(request.filled->data());
    QCOMPARE(read->request_type(), request.wire.value(QStringLiteral("request_type")).toString());
    // Writing the read object again finds a field the reader passed over: the new object would
    // still hold its default there, and the text would differ.
    QCOMPARE(text(read->to_json()), text(request.wire));
    QCOMPARE(read->data(), request.filled->data());
}

void TestWorkerProtocol::answers_data()
{
    QTest::addColumn<AnswerCase>("answer");

    // A failure with message, details and code 7, so that all members of the result are filled.
    // The field list is empty because add_answer supplies op_result.
    add_answer("result only", OPResultResponse(OPResult::fail(QStringLiteral("No room."), QStringLiteral("Disk full"), 7)),
               {});
    {
        OpenTransferResponse r;
        r.op_result = OPResult::ok();
        r.ticket = QStringLiteral("0123456789abcdef0123456789abcdef");
        r.port = 40123;
        r.size = 5;
        add_answer("transfer opened", r, {{"ticket", "0123456789abcdef0123456789abcdef"}, {"port", 40123}, {"size", 5}});
        // The same answer as before with one more field. The row above does not have the key at
        // all, so a client must take its absence as "no local socket".
        r.local_socket = QStringLiteral("/tmp/zelvorant-1000/42-AbCdEf/data.sock");
        add_answer("transfer opened, with a local socket", r,
                   {{"ticket", "0123456789abcdef0123456789abcdef"},
                    {"port", 40123},
                    {"size", 5},
                    {"local_socket", "/tmp/zelvorant-1000/42-AbCdEf/data.sock"}});
    }
    {
        TransferDoneResponse r;
        r.op_result = OPResult::ok();
        r.sha256 = QStringLiteral("ab12");
        add_answer("transfer done with its checksum", r, {{"sha256", "ab12"}});
        // A refused transfer carries neither checksum nor byte count; both keys are left out and
        // not sent as null.
        r.op_result = OPResult::fail(QStringLiteral("The upload arrived damaged (checksum); nothing was written."));
        r.sha256.reset();
        add_answer("transfer refused", r, {});
        r.op_result = OPResult::ok();
        // The checksum was reset for the row before and stays unset, so this answer reports a byte
        // count alone.
        r.bytes = 5;
        add_answer("local transfer done with its byte count", r, {{"bytes", 5}});
    }
    {
        HeartBeatResponse r;
        r.op_result = OPResult::ok();
        // The field has three states: true, false and not stated. An explicit false is written,
        // while the unset value in the next row leaves the key out, so a client can tell "gone"
        // from "unknown".
        r.has_worksheet = false;
        add_answer("heartbeat, worksheet gone", r, {{"has_worksheet", false}});
        r.has_worksheet.reset();
        add_answer("heartbeat of a worker that does not say", r, {});
    }
    {
        GetWSStateResponse r;
        r.op_result = OPResult::ok();
        r.busy = true;
        r.step_dict_list = steps_json;
        r.async_op_issues_json_list = QStringList{QStringLiteral("{\"msg\": \"late\"}")};
        add_answer("worksheet state", r,
                   {{"busy", true}, {"step_dict_list", steps_json}, {"async_op_issues_json_list", QJsonArray{"{\"msg\": \"late\"}"}}});
        // Busy is a plain flag and is written even when false, whereas the two unset lists become
        // null. Null differs from an empty list, which would mean a recipe without steps.
        r.busy = false;
        r.step_dict_list.reset();
        r.async_op_issues_json_list.reset();
        add_answer("worksheet state without recipe", r,
                   {{"busy", false}, {"step_dict_list", null}, {"async_op_issues_json_list", null}});
    }
    {
        // The sample travels as Parquet bytes beside the answer, never in the JSON.
        GetDFResponse r;
        r.op_result = OPResult::ok();
        r.df = sample();
        // Runs on the answer read back. A failed check inside a lambda leaves only the lambda,
        // which is enough here: QVERIFY(df) ends it before a null frame is used.
        const auto check = [](const APIResponse &read) {
            // The cast relies on add_answer, whose factory makes the same type as the answer
            // passed in; this check may therefore be attached to GetDFResponse rows only.
            const DataFrame::Ptr df = static_cast<const GetDFResponse &>(read).df;
            QVERIFY(df);
            QCOMPARE(df->column_names(), QStringList({QStringLiteral("n"), QStringLiteral("s")}));
            QCOMPARE(df->column(0).dtype_name(), QStringLiteral("int64"));
            QCOMPARE(df->row_count(), 2);
            QCOMPARE(df->column(0).value(0).toLongLong(), 1);
            QVERIFY(df->column(0).is_null(1));
            QCOMPARE(df->column(1).text(1), QStringLiteral("b, \"c\""));
        };
        // Parquet for a client that asked for no other layout.
        add_answer("sample", r, {}, check);
        // The JSON now names the layout of the bytes beside it. Since read_json runs before
        // read_data, the layout is known by the time the bytes are read. The same check must hold
        // for both layouts.
        r.sample_format = GetDFRequest::FRAME_BYTES;
        add_answer("sample in frame bytes", r, {{"sample_format", "frame-bytes-1"}}, check);
    }
    {
        GetObjectStorageMetaResponse r;
        r.op_result = OPResult::ok();
        ObjectStorageMeta folder = storage_meta();
        folder.is_folder = true;
        // The loading state is an enum in the object but a plain true or false on the wire.
        folder.children_loaded = StorageMetaChildrenLoadStatus::LOADED;
        folder.children = {storage_meta()};
        r.meta_list = {folder};
        // Starts from a copy of the file entry; insert replaces the keys that are already there.
        // The nested child keeps the unchanged form, which shows that entries are written
        // recursively.
        QJsonObject folder_json = storage_meta_json;
        folder_json.insert(QStringLiteral("is_folder"), true);
        folder_json.insert(QStringLiteral("children_loaded"), true);
        folder_json.insert(QStringLiteral("children"), QJsonArray{storage_meta_json});
        add_answer("listing", r, {{"meta_list", QJsonArray{folder_json}}});
    }
    {
        GetObjectStorageMetaPageResponse r;
        r.op_result = OPResult::ok();
        r.meta_list = {storage_meta()};
        r.next_token = QStringLiteral("100");
        add_answer("listing page", r, {{"meta_list", QJsonArray{storage_meta_json}}, {"next_token", "100"}});
        // The end of a listing is an explicit null token, so the key is present on the last page
        // too.
        r.next_token.reset();
        add_answer("last listing page", r, {{"meta_list", QJsonArray{storage_meta_json}}, {"next_token", null}});
    }
    {
        PreviewResponse r;
        r.op_result = OPResult::ok(QStringLiteral("Preview ready."));
        r.csv_str = QStringLiteral("n,s\n1,a\n");
        r.selection_stats = SelectionStats{1, 9000, 123456};
        add_answer("preview", r,
                   {{"csv_str", "n,s\n1,a\n"},
                    {"selection_stats", QJsonObject{{"sample_rows", 1}, {"total_rows", 9000}, {"total_size_in_bytes", 123456}}}});
    }
    {
        GetFileStatusResponse r;
        r.op_result = OPResult::ok();
        r.exists = true;
        r.size = 8;
        r.modified = QStringLiteral("2024-05-01T10:00:00Z");
        r.sha256 = QStringLiteral("ab12");
        add_answer("file status", r,
                   {{"exists", true}, {"is_dir", false}, {"size", 8}, {"modified", "2024-05-01T10:00:00Z"}, {"sha256", "ab12"}});
        // A new object and not r changed again, because r still holds a checksum. A folder has
        // none, and its key must be missing from the expected JSON.
        GetFileStatusResponse folder;
        folder.op_result = OPResult::ok();
        folder.exists = true;
        folder.is_dir = true;
        folder.size = 4096;
        folder.modified = QStringLiteral("2024-05-01T10:00:00Z");
        add_answer("folder status", folder,
                   {{"exists", true}, {"is_dir", true}, {"size", 4096}, {"modified", "2024-05-01T10:00:00Z"}});
        GetFileStatusResponse missing;
        missing.op_result = OPResult::ok();
        // For a path that does not exist, only exists is sent. The size and folder flag of the
        // object would be mere defaults and are left out.
        add_answer("missing file status", missing, {{"exists", false}});
    }
    {
        DownloadChunkResponse r;
        r.op_result = OPResult::ok();
        r.chunk = QByteArray("abc");
        r.bytes = 3;
        r.eof = true;
        // The JSON holds only the count, 3 for "abc"; the bytes travel beside it. The added check
        // is needed because comparing the JSON would not notice a lost chunk.
        add_answer("download chunk", r, {{"bytes", 3}, {"eof", true}}, [](const APIResponse &read) {
            QCOMPARE(static_cast<const DownloadChunkResponse &>(read).chunk, QByteArray("abc"));
        });
    }
    {
        StartServiceResponse r;
        r.op_result = OPResult::ok();
        r.port = 8888;
        r.token = QStringLiteral("t0k3n");
        r.program = QStringLiteral("jupyter-notebook");
        add_answer("service", r, {{"port", 8888}, {"program", "jupyter-notebook"}, {"token", "t0k3n"}});
    }
    {
        RunScriptResponse r;
        // The operation failed, yet both outputs are still sent: whoever started the script needs
        // them to see why it ended with code 2.
        r.op_result = OPResult::fail(QStringLiteral("The script ended with exit code 2."));
        r.std_out = QStringLiteral("step 1\n");
        r.std_err = QStringLiteral("no such file\n");
        add_answer("script", r, {{"std_out", "step 1\n"}, {"std_err", "no such file\n"}});
    }
    {
        GetDBTablesResponse r;
        r.op_result = OPResult::ok();
        r.schema_list = {QStringLiteral("public"), QStringLiteral("sales")};
        r.table_list = {DBTableMeta{QStringLiteral("sales"), QStringLiteral("orders"), false},
                        DBTableMeta{QStringLiteral("public"), QStringLiteral("recent"), true}};
        add_answer("tables", r,
                   {{"schema_list", QJsonArray{"public", "sales"}},
                    {"table_list", QJsonArray{QJsonObject{{"schema", "sales"}, {"name", "orders"}, {"is_view", false}},
                                              QJsonObject{{"schema", "public"}, {"name", "recent"}, {"is_view", true}}}}});
    }
    {
        CreateProfileResponse r;
        r.op_result = OPResult::ok(QStringLiteral("Profile written."));
        r.profile_path = QStringLiteral("/home/ubuntu/profiles/0f8fad5b-d9cb-469f-a165-70867728950e.html");
        add_answer("profile", r, {{"profile_path", "/home/ubuntu/profiles/0f8fad5b-d9cb-469f-a165-70867728950e.html"}});
    }
    {
        TestCodeResponse r;
        r.op_result = OPResult::ok(QStringLiteral("Completed running code, displaying new data in table.."));
        r.test_result_csv_b = QStringLiteral("YSxiCjEsMgo=");
        add_answer("code test", r, {{"test_result_csv_b", "YSxiCjEsMgo="}});
    }
    {
        CreateModelResponse r;
        r.op_result = OPResult::ok();
        // The answer holds the full configuration including the connection string, while the
        // expected JSON is made with to_json(false). The row therefore fails if the answer writes
        // the string.
        r.model_config = std::make_shared<const ModelConfig>(model_config());
        r.current_log = QStringLiteral("fold 1 done\n");
        r.last_reported_log_byte = 2048;
        // The MLflow store's settings never come back.
        const QJsonObject config = model_config().to_json(false);
        QVERIFY(!config.contains(QStringLiteral("log_db_conn_str")));
        // The explanation and the fairness analysis come back whole, a group without score too.
        const ModelConfig read = ModelConfig::from_json(config);
        QCOMPARE(read.feature_importance, model_config().feature_importance);
        QVERIFY(read.fairness && read.fairness == model_config().fairness);
        // Looking up a key that is not there yields Undefined and not Null, so this shows that
        // score is present with a null value for the group without rows.
        QCOMPARE(config.value(QStringLiteral("fairness"))[QStringLiteral("columns")][0][QStringLiteral("groups")][1]
                     [QStringLiteral("score")].type(),
                 QJsonValue::Null);
        add_answer("model build", r, {{"model_config", config}, {"current_log", "fold 1 done\n"}, {"last_reported_log_byte", 2048}});
    }
    {
        GetModelServicesResponse r;
        r.op_result = OPResult::ok();
        // Only two of the four reasons are set. The other two keys are written as well, so the
        // client finds all four in the answer.
        r.tracking_ui_unavailable = QStringLiteral("The service mlflow is not installed on this Cloud Worker.");
        r.pipelines_unavailable = QStringLiteral("The service airflow is not installed on this Cloud Worker.");
        add_answer("model services", r,
                   {{"tracking_ui_unavailable", "The service mlflow is not installed on this Cloud Worker."},
                    {"run_addresses_unavailable", ""},
                    {"experiment_logging_unavailable", ""},
                    {"pipelines_unavailable", "The service airflow is not installed on this Cloud Worker."}});
    }
    {
        GetModelMetaResponse r;
        r.op_result = OPResult::ok();
        r.model_config_json = QStringLiteral("{\"model_name\": \"Churn\"}");
        r.prepare_ws_b64 = QStringLiteral("UEsDBA==");
        add_answer("model meta", r, {{"model_config_json", "{\"model_name\": \"Churn\"}"}, {"prepare_ws_b64", "UEsDBA=="}});
        r.model_config_json.reset();
        r.prepare_ws_b64.reset();
        add_answer("model meta without configuration", r, {{"model_config_json", null}, {"prepare_ws_b64", null}});
    }
    {
        SearchModelsResponse r;
        r.op_result = OPResult::ok();
        ModelSearchResult found;
        found.model_name = QStringLiteral("Churn model");
        found.latest_v = 3;
        // Too large for a 32-bit integer, whose limit is 2147483647. The expected JSON therefore
        // spells this value as qint64, and the reader must not narrow it.
        found.latest_v_timestamp = 1700000000123;
        found.latest_staging_v = 2;
        found.latest_staging_timestamp = 1700000000;
        found.latest_prod_v = 1;
        found.latest_prod_timestamp = 1600000000000;
        r.model_search_results = ModelSearchResults{{found}};
        add_answer("model search", r,
                   {{"model_search_results",
                     QJsonObject{{"results", QJsonArray{QJsonObject{{"model_name", "Churn model"},
                                                                    {"latest_v", 3},
                                                                    {"latest_v_timestamp", qint64(1700000000123)},
                                                                    {"latest_staging_v", 2},
                                                                    {"latest_staging_timestamp", 1700000000},
                                                                    {"latest_prod_v", 1},
                                                                    {"latest_prod_timestamp", qint64(1600000000000)}}}}}}});
        // The six optional version fields are unset and must be written as six nulls; a 0 would
        // look like a version or a time that exists.
        r.model_search_results = ModelSearchResults{{ModelSearchResult{QStringLiteral("Bare"), {}, {}, {}, {}, {}, {}}}};
        add_answer("model search, model without versions", r,
                   {{"model_search_results",
                     QJsonObject{{"results", QJsonArray{QJsonObject{{"model_name", "Bare"},
                                                                    {"latest_v", null},
                                                                    {"latest_v_timestamp", null},
                                                                    {"latest_staging_v", null},
                                                                    {"latest_staging_timestamp", null},
                                                                    {"latest_prod_v", null},
                                                                    {"latest_prod_timestamp", null}}}}}}});
        r.op_result = OPResult::fail(QStringLiteral("No registry."));
        // No result at all is null, which is different from a search that worked and found an
        // empty list.
        r.model_search_results.reset();
        add_answer("failed model search", r, {{"model_search_results", null}});
    }
    {
        GenerateCodeResponse r;
        r.op_result = OPResult::ok(QStringLiteral("Code generated."));
        r.generated_file_paths = {QStringLiteral("/home/ubuntu/exports/nightly/sales.py")};
        add_answer("generated code", r, {{"generated_file_paths", QJsonArray{"/home/ubuntu/exports/nightly/sales.py"}}});
    }
}

// The mirror image of requests(): the worker writes and the client reads. The order is the same,
// first the JSON, then the bytes beside it, then the comparison of the object written again.
void TestWorkerProtocol::answers()
{
    QFETCH(AnswerCase, answer);
    const QJsonObject written = answer.filled->to_json();
    QCOMPARE(text(written), text(answer.wire));

    // The client's side: the answer read into a fresh object, with what came beside it.
    const std::shared_ptr<APIResponse> read = answer.fresh();
    read->read_json(answer.wire);
    read->read_data(answer.filled->data());
    // The expected op_result came from the same writer that is being tested, so its members are
    // compared directly as well; otherwise a member missing from the JSON would go unnoticed.
    QCOMPARE(read->op_result.success, answer.filled->op_result.success);
    QCOMPARE(read->op_result.msg, answer.filled->op_result.msg);
    QCOMPARE(read->op_result.details, answer.filled->op_result.details);
    QCOMPARE(read->op_result.error_code, answer.filled->op_result.error_code);
    QCOMPARE(text(read->to_json()), text(answer.wire));
    if (answer.check_data)
        answer.check_data(*read);
}

// The worker sets a fallback before it reads a request: what the client leaves out keeps it.
void TestWorkerProtocol::absent_fields_keep_fallbacks()
{
    // One object is read twice: without the key the preset "5" stays, and with the key it becomes
    // "7". A reader that cleared its fields first would lose the worker's own id.
    KillWorkerRequest kill;
    kill.worker_id = QStringLiteral("5");
    kill.read_json({{"request_type", "KILL_WORKER"}});
    QCOMPARE(kill.worker_id, QStringLiteral("5"));
    kill.read_json({{"request_type", "KILL_WORKER"}, {"worker_id", "7"}});
    QCOMPARE(kill.worker_id, QStringLiteral("7"));

    RunScriptRequest script;
    // The request leaves both flags out, so the defaults decide: wait for the end, and no sudo.
    // Changing a default would change what such a request does.
    script.read_json({{"request_type", "RUN_SCRIPT"}, {"script_path", "/home/ubuntu/a.sh"}});
    QVERIFY(script.wait_for_end);
    QVERIFY(!script.run_as_sudo);

    GetObjectStorageMetaRequest listing;
    listing.read_json({{"request_type", "GET_OBJECT_STORAGE_META"}, {"prefix", "/home/ubuntu/"}});
    QCOMPARE(listing.max_size, 1000);
    QVERIFY(!listing.conn_conf);
    QVERIFY(!listing.starting_token);

    UploadChunkRequest upload;
    upload.read_json({{"request_type", "UPLOAD_CHUNK"}, {"cancel", true}});
    // The offset -1 means that none was given. It cannot be confused with 0, which is the real
    // offset of a first chunk.
    QCOMPARE(upload.offset, -1);
}

void TestWorkerProtocol::sample_layout_of_a_client_from_before()
{
    // A client that names no layout reads Parquet; the worker must not send it anything else.
    GetDFRequest request;
    request.read_json(QJsonObject{{"request_type", "GET_DF"}, {"sampling_method", "Top"}, {"sample_size_app", 5}});
    // A request built in code announces frame bytes, but one read from JSON without the key must
    // end up with no layout. If it kept the layout of a new request, the worker would take this
    // client for one that reads frame bytes.
    QVERIFY(request.sample_format.isEmpty());
    GetDFResponse answer;
    answer.op_result = OPResult::ok();
    answer.df = sample();
    const QByteArray bytes = answer.data();
    // Parquet data begins with the four bytes PAR1, so the start is enough to tell the layouts
    // apart. The answer was given no sample_format, which makes Parquet the fallback.
    QVERIFY(bytes.startsWith("PAR1"));
}

// One column of each type, each with a missing value between present ones.
void TestWorkerProtocol::frame_bytes_keep_every_column_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariantList>("values");
    // An invalid QVariant marks the gap; the test turns it into append_null. It sits between
    // present values, so a decoder that drops it would shift the value after it.
    const QVariant missing;
    QTest::newRow("bool") << int(DType::Bool) << QVariantList{true, missing, false};
    QTest::newRow("int8") << int(DType::Int8) << QVariantList{qint64(-128), missing, qint64(127)};
    QTest::newRow("int16") << int(DType::Int16) << QVariantList{qint64(-32768), missing, qint64(7)};
    QTest::newRow("int32") << int(DType::Int32) << QVariantList{qint64(-2147483647), missing, qint64(5)};
    // 2^53 + 1, an integer that a double would round to 9007199254740992; the column must not pass
    // through floating point.
    QTest::newRow("int64") << int(DType::Int64) << QVariantList{qint64(9007199254740993LL), missing, qint64(-1)};
    QTest::newRow("uint8") << int(DType::UInt8) << QVariantList{quint64(255), missing, quint64(0)};
    QTest::newRow("uint16") << int(DType::UInt16) << QVariantList{quint64(65535), missing, quint64(1)};
    QTest::newRow("uint32") << int(DType::UInt32) << QVariantList{quint64(4294967295ULL), missing, quint64(2)};
    // The largest 64-bit value, which does not fit a signed integer: read as qint64 it would turn
    // into -1.
    QTest::newRow("uint64") << int(DType::UInt64) << QVariantList{quint64(18446744073709551615ULL), missing, quint64(3)};
    // Both numbers are sums of powers of two, so a 32-bit float holds them exactly and they can be
    // compared without a tolerance.
    QTest::newRow("float32") << int(DType::Float32) << QVariantList{1.5, missing, -0.25};
    // The sum 0.1 + 0.2 is not the double nearest to 0.3 but its neighbour, so rounding to fewer
    // digits on the way would show. Infinity has to survive as well.
    QTest::newRow("float64") << int(DType::Float64)
                             << QVariantList{0.1 + 0.2, missing, std::numeric_limits<double>::infinity()};
    // The first moment lies before 1970 and so is negative when counted from the epoch. With 999
    // milliseconds, a division that rounds the wrong way would move it by a second.
    QTest::newRow("datetime") << int(DType::DateTime)
                              << QVariantList{QDateTime(QDate(1850, 2, 28), QTime(23, 59, 59, 999), QTimeZone::utc()),
                                              missing, QDateTime(QDate(2024, 2, 29), QTime(0, 0), QTimeZone::utc())};
    // QString() inside a QVariant is still a valid value, so it is appended as text and must not
    // come back as missing. The second text takes more bytes than characters, which matters for
    // offsets.
    QTest::newRow("text") << int(DType::Object)
                          << QVariantList{QString(), missing, QStringLiteral("längerer Text mit ß und 🙂, über sieben Bytes")};
}

void TestWorkerProtocol::frame_bytes_keep_every_column()
{
    QFETCH(int, type);
    QFETCH(QVariantList, values);
    DataFrameBuilder builder;
    const int col = builder.add_column(QStringLiteral("c ä"), DType(type));
    // A second column after the one under test: if the decoder misjudged where the first one ends,
    // this one would be read from the wrong place.
    const int other = builder.add_column(QStringLiteral("n"), DType::Int64);
    for (const QVariant &value : values) {
        if (value.isValid())
            builder.append_variant(col, value);
        else
            builder.append_null(col);
        builder.append_int(other, 1);
    }
    const DataFrame::Ptr df = builder.build();
    // A window in the middle of the storage, as a sample of the first rows after a filter is.
    for (const DataFrame::Ptr &sent : {df, df->slice(1, 2), df->slice(0, 0)}) {
        // Encodes the window, not the storage behind it. For a slice that starts at row 1, values,
        // missing marks and text offsets must all begin at that row, and the empty slice must
        // still keep names and types.
        const DataFrame::Ptr read = frame_from_bytes(frame_to_bytes(*sent));
        QCOMPARE(read->column_names(), sent->column_names());
        QCOMPARE(read->dtype_names(), sent->dtype_names());
        QCOMPARE(read->row_count(), sent->row_count());
        for (qsizetype r = 0; r < sent->row_count(); ++r) {
            // Compared apart from the cell, so that a missing value that came back as an ordinary
            // 0 or an empty text is reported as such.
            QCOMPARE(read->is_null(r, 0), sent->is_null(r, 0));
            QCOMPARE(read->cell(r, 0), sent->cell(r, 0));
        }
    }
    // No columns at all.
    QCOMPARE(frame_from_bytes(frame_to_bytes(DataFrame()))->column_count(), 0);
}

// The bytes of a small frame, written out by hand from the layout a worker of another build
// reads: encoder and decoder must both keep to it.
void TestWorkerProtocol::frame_bytes_layout()
{
    DataFrameBuilder builder;
    const int n = builder.add_column(QStringLiteral("n"), DType::Int64);
    const int t = builder.add_column(QStringLiteral("t"), DType::Object);
    builder.append_int(n, 7);
    builder.append_string(t, std::string_view("ab"));
    builder.append_int(n, -1);
    builder.append_null(t);
    // Copies the value as it lies in memory, which is little-endian on a little-endian machine.
    // The type of the argument sets the width, hence the explicit casts in the calls below.
    const auto le = [](auto v) { return QByteArray(reinterpret_cast<const char *>(&v), sizeof v); };
    // The header takes 20 bytes: 8 for the mark, 4 for the number of columns and 8 for the number
    // of rows. damaged_frame_bytes_are_refused relies on the row count starting at byte 12.
    QByteArray expected = QByteArray("ZLVFRM1\n") + le(quint32(2)) + le(qint64(2));
    // A column starts with the length of its name, the name and a type byte. The last of the two
    // bytes after it is 0 as n misses no value, so its two 8-byte integers follow directly.
    expected += le(quint32(1)) + "n" + char(DType::Int64) + '\0' + '\0' + le(qint64(7)) + le(qint64(-1));
    // Here that byte is 1, and one byte for each row follows: 0 for present, 1 for missing. The
    // length 2 is given because a C string would end at the first zero byte.
    expected += le(quint32(1)) + "t" + char(DType::Object) + '\0' + '\1' + QByteArray("\0\1", 2);
    // Two rows need three offsets. Row 0 runs from 0 to 2 and holds "ab"; row 1 runs from 2 to 2
    // and takes no bytes, since it is missing. The text of the column follows as one block.
    expected += le(quint64(0)) + le(quint64(2)) + le(quint64(2)) + "ab";
    QCOMPARE(frame_to_bytes(*builder.build()), expected);

    const DataFrame::Ptr read = frame_from_bytes(expected);
    QCOMPARE(read->cell(0, 0), QVariant(qint64(7)));
    QCOMPARE(read->cell(1, 0), QVariant(qint64(-1)));
    QCOMPARE(read->cell(0, 1), QVariant(QStringLiteral("ab")));
    QVERIFY(read->is_null(1, 1));
    // Offsets that go back are damage, whichever column holds them.
    QByteArray backwards = expected;
    // Counts back from the end: 2 bytes of text and three offsets of 8 bytes each. This holds only
    // while the text column comes last in the frame.
    const qsizetype offsets = expected.size() - 2 - 3 * 8;
    // Changes the middle offset, so that 0, 2, 2 becomes 0, 3, 2. The total length stays the same,
    // so a check of the size alone could not find it.
    backwards.replace(offsets + 8, 8, le(quint64(3)));
    QVERIFY_THROWS_EXCEPTION(ZLVError, frame_from_bytes(backwards));
}

void TestWorkerProtocol::damaged_frame_bytes_are_refused()
{
    const QByteArray whole = frame_to_bytes(*sample());
    // Nothing at all, less than the 8-byte mark, a wrong mark, and one byte too many. The last
    // case means that the decoder must use up the input exactly.
    QList<QByteArray> damaged{QByteArray(), whole.left(7), "PAR1" + whole.mid(4), whole + "x"};
    // Cut anywhere: never a frame, never a read past the end.
    for (qsizetype cut = 1; cut < whole.size(); cut += 3)
        damaged << whole.left(cut);
    // A row count beyond the bytes.
    QByteArray rows = whole;
    // Byte 12 is the lowest byte of the row count, so 2 rows become 127 while the data still holds
    // 2. The decoder has to compare the count with the bytes it has before it reads.
    rows[12] = char(0x7f);
    damaged << rows;
    for (const QByteArray &bytes : std::as_const(damaged)) {
        try {
            frame_from_bytes(bytes);
            QFAIL(qPrintable(QStringLiteral("read %1 damaged bytes as a frame").arg(bytes.size())));
        } catch (const ZLVError &e) {
            // All kinds of damage give the same message, so the user is not shown details of the
            // layout. Another type of exception is not caught here and fails the test.
            QCOMPARE(e.message(), QStringLiteral("The Cloud Worker's sample is empty or damaged."));
        }
    }
}

void TestWorkerProtocol::malformed_fields_are_refused()
{
    GetFileStatusRequest status;
    // A number where a text belongs must be an error; turning it into "12" or leaving the path
    // empty would send the worker to the wrong file.
    QVERIFY_THROWS_EXCEPTION(ZLVError, status.read_json({{"path", 12}}));
    GenerateCodeRequest code;
    QVERIFY_THROWS_EXCEPTION(ZLVError, code.read_json({{"engine", "COBOL"}}));
    PreviewRequest preview;
    // The fault is one level down: the outer field is a proper object, but its conn_type names no
    // known kind. It must throw and not leave conn_conf null, which is how an absent connection
    // looks.
    QVERIFY_THROWS_EXCEPTION(ZLVError, preview.read_json({{"conn_conf", QJsonObject{{"conn_type", "NO_SUCH_KIND"}}}}));
}

QTEST_GUILESS_MAIN(TestWorkerProtocol)
#include "tst_worker_protocol.moc"
