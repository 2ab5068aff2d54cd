// The worksheet page's model, prediction and code export commands against a scripted Cloud
// Worker and scripted dialogs: what reaches the worker, how a build is followed to its end, the
// graph of joined worksheets, what opens after an export, and the jobs' failures.
#include "testmainwin.h"

#include "../testsupport/http_stub.h"
#include "../testsupport/scripted_transport.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "worksheet/modelcommands.h"
#include "worksheet/sheetpage.h"

#include <QApplication>
#include <QFile>
#include <QHostAddress>
#include <QAction>
#include <QJsonArray>
#include <QComboBox>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(BuildModelDialogOutcome)
Q_DECLARE_METATYPE(PredictDialogOutcome)
Q_DECLARE_METATYPE(CodeExportDialogOutcome)
Q_DECLARE_METATYPE(QList<std::shared_ptr<WorksheetManager>>)

namespace {

const QByteArray SALES_CSV = "city,amount,when\nOslo,10,2024-01-01 10:00:00\nLima,20,2024-01-02 10:00:00\n"
                             "Oslo,30,2024-01-03 10:00:00\n";

// Answers the model and code dialogs from the test.
struct ScriptedModelDialogs : WSTabModelDialogs
{
    std::optional<BuildModelDialogOutcome> build;
    BuildModelDialogInput build_input;
    std::optional<ModelStatusOutcome> status;
    int status_calls = 0;
    std::optional<ModelResultDialogOutcome> result;
    QList<ModelConfig> result_records;
    std::optional<PredictDialogOutcome> predict_outcome;
    std::optional<CodeExportDialogOutcome> code;
    QString proposed_export_name;

    std::optional<BuildModelDialogOutcome> build_model(QWidget *, const BuildModelDialogInput &input) override
    {
        build_input = input;
        return build;
    }
    std::optional<ModelStatusOutcome> model_status(QWidget *, ModelStatusProvider,
                                                   const std::function<void(ModelStatusHandle)> &) override
    {
        ++status_calls;
        return status;
    }
    std::optional<ModelResultDialogOutcome> model_result(QWidget *, const ModelConfig &model_config, qint64) override
    {
        result_records << model_config;
        return result;
    }
    std::optional<PredictDialogOutcome> predict(QWidget *, const PredictDialogInput &) override { return predict_outcome; }
    std::optional<CodeExportDialogOutcome> code_export(QWidget *, const QString &export_name, ZLVEng,
                                                       const std::shared_ptr<WorksheetManager> &) override
    {
        proposed_export_name = export_name;
        return code;
    }
};

// A page that reports the free memory the test gives it.
class MemoryPage : public WSTab
{
public:
    using WSTab::WSTab;
    qint64 free_bytes = 0;
    qint64 _node_free_mem_bytes() const override { return free_bytes; }
};

QJsonObject model_answer(int percent, const QString &summary, const QString &state, const QString &log = {},
                         qint64 log_byte = 0, std::optional<double> score = {})
{
    ModelConfig record;
    record.model_name = QStringLiteral("city prediction");
    record.target = QStringLiteral("city");
    record.percent_complete = percent;
    record.summary = summary;
    record.state = state;
    record.score = score;
    record.short_model_name = QStringLiteral("city_prediction");
    record.version_name = QStringLiteral("v1");
    return ScriptedTransport::ok_answer({{QStringLiteral("model_config"), record.to_json()},
                                         {QStringLiteral("current_log"), log},
                                         {QStringLiteral("last_reported_log_byte"), log_byte}});
}

struct Sheet
{
    QTemporaryDir dir;
    std::shared_ptr<ScriptedTransport> worker = std::make_shared<ScriptedTransport>();
    std::shared_ptr<ScriptedModelDialogs> dialogs = std::make_shared<ScriptedModelDialogs>();
    std::shared_ptr<WSTabModelDialogs> previous_dialogs;
    std::shared_ptr<CloudNode> node;
    std::unique_ptr<MemoryPage> page;
    static inline int next_id = 900;

    explicit Sheet(bool with_worker = true, std::shared_ptr<CloudRegion> region = {})
    {
        const QString csv = dir.filePath(QStringLiteral("sales.csv"));
        QFile file(csv);
        if (!file.open(QIODevice::WriteOnly) || file.write(SALES_CSV) != SALES_CSV.size())
            qFatal("cannot write the fixture");
        file.close();
        api_manager_glbl().set_transport(worker);
        previous_dialogs = WSTabModelDialogs::install(dialogs);
        if (with_worker) {
            node = std::make_shared<CloudNode>();
            node->name = QStringLiteral("worker-3");
            node->region = std::move(region);
        }
        const int id = next_id++;
        page = Tab::create<MemoryPage>(id, QStringLiteral("Sales %1").arg(id), std::make_shared<LocalFileConnConf>(csv),
                                       node);
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        page->is_hidden_tab = false;
        page->open();
        if (!QTest::qWaitFor([this] { return page->state() == TabState::READY; }, 15000))
            qFatal("the page did not load");
        if (with_worker)
            page->wsm->webs_client = std::make_shared<WebsClient>(node, QStringLiteral("worker-1"));
        // The open worksheets, as the page manager lists them.
        appstatus_glbl().set_active_wsm_list_provider(
            [wsm = std::weak_ptr<WorksheetManager>(page->wsm)]() -> QList<std::shared_ptr<WorksheetManager>> {
                if (auto open = wsm.lock())
                    return {open};
                return {};
            });
    }
    ~Sheet()
    {
        appstatus_glbl().set_active_wsm_list_provider({});
        for (ZLVThread *job : page->owned_threads())
            job->wait(20000);
        QCoreApplication::processEvents();
        page->set_state(TabState::DELETED);
        page->delete_page();
        (void)QTest::qWaitFor([this] { return !page->clean_up_thread || !page->clean_up_thread->in_progress(); }, 10000);
        QCoreApplication::processEvents();
        page->remove_actions();
        page.reset();
        QCoreApplication::processEvents();
        WSTabModelDialogs::install(previous_dialogs);
        api_manager_glbl().set_transport(nullptr);
    }

    QList<QJsonObject> model_requests() const { return worker->requests(QStringLiteral("CREATE_MODEL")); }
};

BuildModelDialogOutcome city_form()
{
    BuildModelDialogOutcome form;
    form.target = QStringLiteral("city");
    form.training_samples = QStringLiteral("5000");
    form.excel_rows = QStringLiteral("100");
    return form;
}

QStringList boxes(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << request.text;
    }
    return texts;
}

// The web pages asked for: "<service>|<page name>|<address suffix>|<tool tip>".
struct WebPageSpy
{
    QStringList pages;
    QObject context;
    WebPageSpy()
    {
        appstatus_glbl().signal_registry->connect_to_on_open_ext_svc_web_page(
            [this](const QString &svc, const std::shared_ptr<CloudNode> &, const QString &tab, const QString &suffix,
                   const QString &tip) { pages << svc + QLatin1Char('|') + tab + QLatin1Char('|') + suffix + QLatin1Char('|') + tip; },
            &context);
    }
};

std::shared_ptr<WorksheetManager> sheet(const QString &name, bool exports, const QStringList &joins = {})
{
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->tab_name = name;
    wsm->ws->ws_uuid = QStringLiteral("uuid-") + name;
    if (exports)
        wsm->ws->export_data_step = make_step(StepType::SAVE);
    wsm->ws->step_list << make_step(StepType::LOAD);
    for (const QString &right : joins)
        wsm->ws->step_list << make_step(StepType::JOIN, {{StepParam::RIGHT_WS_UUID, QStringLiteral("uuid-") + right}});
    return wsm;
}

} // namespace

class TstSheetModels : public QObject
{
    Q_OBJECT

private slots:
    void a_build_is_started_followed_and_reported()
    {
        Sheet s;
        s.dialogs->build = city_form();
        s.dialogs->result = ModelResultDialogOutcome{};
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{model_answer(0, {}, ModelDef::MODEL_STATE_RUNNING)},
                          {model_answer(40, QStringLiteral("t1 - Reading\nt2 - Training linear - fold 1"),
                                        ModelDef::MODEL_STATE_RUNNING, QStringLiteral("A"), 1)},
                          {model_answer(100, QStringLiteral("t3 - Model saved"), ModelDef::MODEL_STATE_COMPLETED,
                                        QStringLiteral("B"), 2, 0.75)}});
        const StepList recipe = s.page->wsm->ws->step_list;
        s.page->_on_model();
        // Date-times are not offered as targets.
        QCOMPARE(s.dialogs->build_input.column_list, (QStringList{"city", "amount", "when"}));
        QVERIFY(!s.page->ready());
        QVERIFY(s.page->_find_action(QStringLiteral("model"))->own_actions().first()->isEnabled());
        // A second command while the build runs opens its status dialog; no second build starts.
        s.page->_on_model();
        QCOMPARE(s.dialogs->status_calls, 1);
        QVERIFY(QTest::qWaitFor([&] { return !s.dialogs->result_records.isEmpty(); }, 20000));
        QCOMPARE(s.page->model_commands().create_and_check_model_thread->build_log(), QStringLiteral("AB"));

        const QList<QJsonObject> requests = s.model_requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0].value(QStringLiteral("status_check")).toBool(), false);
        QCOMPARE(requests[1].value(QStringLiteral("status_check")).toBool(), true);
        QCOMPARE(requests[2].value(QStringLiteral("last_reported_log_byte")).toInteger(), 1);
        const QJsonObject sent = requests[0].value(QStringLiteral("model_config")).toObject();
        QCOMPARE(sent.value(QStringLiteral("model_name")).toString(), QStringLiteral("city prediction"));
        QCOMPARE(sent.value(QStringLiteral("target")).toString(), QStringLiteral("city"));
        QCOMPARE(sent.value(QStringLiteral("re_sample_size")).toInteger(), 5000);
        QCOMPARE(sent.value(QStringLiteral("problem_type")).toString(), QStringLiteral("CLASSIFICATION"));
        QVERIFY(sent.value(QStringLiteral("model_desc")).isNull());
        QVERIFY(sent.value(QStringLiteral("limit_to_models")).isNull());
        QCOMPARE(sent.value(QStringLiteral("sensitive_features")), QJsonValue(QString()));
        QVERIFY(sent.value(QStringLiteral("excel_rows_to_export")).isNull());
        QVERIFY(sent.value(QStringLiteral("log_exp_name")).isNull());
        QCOMPARE(sent.value(QStringLiteral("node_name")).toString(), QStringLiteral("worker-3"));

        QCOMPARE(s.dialogs->result_records.size(), 1);
        QCOMPARE(*s.dialogs->result_records[0].score, 0.75);
        QVERIFY(QTest::qWaitFor([&] { return s.page->ready(); }, 5000));
        QVERIFY(!s.page->model_commands().building_model);
        // The build is remembered beside the recipe, never in it.
        QCOMPARE(s.page->wsm->ws->step_list, recipe);
        QVERIFY(s.page->wsm->ws->build_model_step);
        QCOMPARE(s.page->wsm->ws->build_model_step->step_type, StepType::NODE_MODEL_BUILD);
    }

    // A build that made its model is reported as built, with each option the worker left out and
    // why; an experiment that was never logged has no page to open.
    void a_built_model_is_reported_with_what_was_left_out_data()
    {
        QTest::addColumn<QVariantMap>("not_applied");
        QTest::addColumn<QString>("excel_errors");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("everything applied") << QVariantMap() << QString() << QStringList();
        QTest::newRow("options the worker lacks")
            << QVariantMap{{"use_gpu", "this Cloud Worker has no GPU"}, {"log_experiments", "no tracking here"},
                           {"explain", "no explanations here"}}
            << QString()
            << QStringList{"GPU Accelerated: this Cloud Worker has no GPU", "Explain: no explanations here",
                           "Log experiment: no tracking here"};
        QTest::newRow("Excel model not built, older worker")
            << QVariantMap() << "Excel models are not built on this Cloud Worker."
            << QStringList{"Build Excel model: Excel models are not built on this Cloud Worker."};
    }
    void a_built_model_is_reported_with_what_was_left_out()
    {
        QFETCH(QVariantMap, not_applied);
        QFETCH(QString, excel_errors);
        QFETCH(QStringList, lines);
        Sheet s;
        WebPageSpy pages;
        BuildModelDialogOutcome form = city_form();
        form.log_exp = true;
        form.use_gpu = true;
        s.dialogs->build = form;
        ModelResultDialogOutcome follow_ups;
        follow_ups.mlflow = true;
        s.dialogs->result = follow_ups;
        ModelConfig record;
        record.model_name = QStringLiteral("city prediction");
        record.target = QStringLiteral("city");
        record.percent_complete = 100;
        record.state = ModelDef::MODEL_STATE_COMPLETED;
        record.score = 0.75;
        record.log_experiments = true;
        record.short_model_name = QStringLiteral("city_prediction");
        record.version_name = QStringLiteral("v1");
        for (auto it = not_applied.cbegin(); it != not_applied.cend(); ++it)
            record.options_not_applied.insert(it.key(), it.value().toString());
        if (!excel_errors.isEmpty())
            record.excel_errors = excel_errors;
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{ScriptedTransport::ok_answer({{QStringLiteral("model_config"), record.to_json()}})}});
        ModalScript script;
        s.page->_on_model();
        QVERIFY(QTest::qWaitFor([&] { return !s.dialogs->result_records.isEmpty(); }, 20000));
        // The form's GPU and logging choices went to the worker as they were.
        const QJsonObject sent = s.model_requests().value(0).value(QStringLiteral("model_config")).toObject();
        QVERIFY(sent.value(QStringLiteral("use_gpu")).toBool());
        QVERIFY(sent.value(QStringLiteral("log_experiments")).toBool());
        const QStringList texts = boxes(script);
        for (const QString &text : texts)
            QVERIFY2(!text.contains(QStringLiteral("failed")), qPrintable(text));
        if (lines.isEmpty()) {
            QVERIFY2(texts.isEmpty(), qPrintable(texts.join(QLatin1Char('|'))));
        } else {
            QCOMPARE(texts.size(), 1);
            QCOMPARE(script.last().title, QStringLiteral("Options not applied"));
            QCOMPARE(texts[0], QStringLiteral("The AI model city prediction was built, without these options:\n\n") +
                                   lines.join(QLatin1Char('\n')));
        }
        // No run was logged: no MLflow page with an empty run opens.
        for (const QString &page : pages.pages)
            QVERIFY2(!page.startsWith(QStringLiteral("mlflow|")), qPrintable(page));
    }

    void the_model_form_refuses_what_it_cannot_use_data()
    {
        QTest::addColumn<BuildModelDialogOutcome>("form");
        QTest::addColumn<QString>("message");
        BuildModelDialogOutcome no_target = city_form();
        no_target.target = QVariant();
        BuildModelDialogOutcome no_samples = city_form();
        no_samples.training_samples.clear();
        BuildModelDialogOutcome no_excel_rows = city_form();
        no_excel_rows.build_excel = true;
        no_excel_rows.excel_rows.clear();
        QTest::newRow("no target") << no_target << "Please select target column.";
        QTest::newRow("no training samples") << no_samples << "Please enter the number of training samples.";
        QTest::newRow("Excel model without rows") << no_excel_rows << "Please enter the number of rows of the Excel model.";
    }
    void the_model_form_refuses_what_it_cannot_use()
    {
        QFETCH(BuildModelDialogOutcome, form);
        QFETCH(QString, message);
        Sheet s;
        s.dialogs->build = form;
        ModalScript script;
        s.page->_on_model();
        QCOMPARE(boxes(script), QStringList{message});
        QVERIFY(s.model_requests().isEmpty());
        QVERIFY(s.page->ready());
        QVERIFY(!s.page->wsm->ws->build_model_step);
    }

    void low_memory_asks_first_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<qint64>("free_bytes");
        QTest::addColumn<QString>("question");
        const qint64 gib = 1073741824;
        QTest::newRow("unknown") << "LOCAL" << qint64(0) << QString();
        QTest::newRow("exactly enough") << "LOCAL" << gib << QString();
        QTest::newRow("one byte short") << "LOCAL" << gib - 1 << "less than 1GB available";
        QTest::newRow("virtual machine") << "AWS" << 4 * gib - 1 << "less than 4GB available";
    }
    void low_memory_asks_first()
    {
        QFETCH(QString, provider);
        QFETCH(qint64, free_bytes);
        QFETCH(QString, question);
        Sheet s(true, std::make_shared<CloudRegion>(provider, QStringLiteral("r")));
        s.page->free_bytes = free_bytes;
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        QCOMPARE(s.page->_model_start_questions(), question.isEmpty());
        if (question.isEmpty())
            QCOMPARE(script.count(), 0);
        else
            QVERIFY2(boxes(script).value(0).contains(question), qPrintable(boxes(script).value(0)));
    }

    void a_page_without_a_worker_offers_the_upload_instead()
    {
        Sheet s(false);
        ModalScript script;
        s.page->_on_model();
        s.page->on_predict();
        s.page->on_export_code();
        QCOMPARE(boxes(script).size(), 3);
        QVERIFY(boxes(script).first().contains(QStringLiteral("requires a Zelvorant AI Cloud Worker")));
        QVERIFY(s.worker->requests().isEmpty());
    }

    void socket_errors_count_only_in_a_row()
    {
        Sheet s;
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{{}, true}, {model_answer(10, {}, ModelDef::MODEL_STATE_RUNNING)}, {{}, true}});
        auto record = std::make_shared<ModelConfig>();
        CreateAndCheckModelThread job(nullptr, s.page->wsm, record);
        QList<int> counts;
        QList<bool> outcomes;
        for (int run = 0; run < 3; ++run) {
            job.check_wait_msec = 0;
            job.start();
            QVERIFY(job.wait(10000));
            QCoreApplication::processEvents();
            job.status_check = true;
            counts << job.subsequent_webs_error_count;
            outcomes << job.op_result.success;
        }
        QCOMPARE(counts, (QList<int>{1, 0, 1}));
        QCOMPARE(outcomes, (QList<bool>{false, true, false}));
        // The record is the one of the last successful answer.
        QCOMPARE(job.model_config()->percent_complete, 10);
    }

    void prediction_steps_data()
    {
        QTest::addColumn<PredictDialogOutcome>("dialog");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("step_json");
        PredictDialogOutcome mlflow{false, true, std::nullopt, {"city", ""}, " \"models:/m/1\" ", ""};
        PredictDialogOutcome worker_model{false, false, QStringLiteral("{}"), {"city", ""},
                                          QStringLiteral("/home/ubuntu/models/m/v1/model.conf"), "p"};
        PredictDialogOutcome nothing_loaded{false, false, std::nullopt, {"city"}, QStringLiteral("x.conf"), "p"};
        QTest::newRow("MLflow: bare address, default column, no question")
            << mlflow << QStringList() << "\"NODE_MODEL_MLFLOW_MODEL_URI\":\"models:/m/1\"";
        QTest::newRow("a model on the worker, missing feature accepted")
            << worker_model << QStringList{"Yes"} << "\"NODE_MODEL_CONF_PATH\":\"/home/ubuntu/models/m/v1/model.conf\"";
        QTest::newRow("missing feature refused") << worker_model << QStringList{"No"} << QString();
        QTest::newRow("no model loaded") << nothing_loaded << QStringList() << QString();
    }
    void prediction_steps()
    {
        QFETCH(PredictDialogOutcome, dialog);
        QFETCH(QStringList, answers);
        QFETCH(QString, step_json);
        Sheet s;
        s.dialogs->predict_outcome = dialog;
        ModalScript script;
        for (const QString &answer : answers)
            script.answer(ModalSeam::Answer::pressed(answer == QLatin1String("Yes") ? QMessageBox::Yes : QMessageBox::No));
        s.page->on_predict();
        QVERIFY(QTest::qWaitFor([&] { return s.page->ready(); }, 10000));
        const QList<QJsonObject> sent = s.worker->requests(QStringLiteral("RUN_STEPS"));
        if (step_json.isEmpty()) {
            QVERIFY(sent.isEmpty());
            return;
        }
        QVERIFY(QTest::qWaitFor([&] { return !s.worker->requests(QStringLiteral("RUN_STEPS")).isEmpty(); }, 10000));
        const QString text = QString::fromUtf8(
            QJsonDocument(s.worker->requests(QStringLiteral("RUN_STEPS")).first()).toJson(QJsonDocument::Compact));
        QVERIFY2(text.contains(step_json), qPrintable(text));
        // The tracking store's connection is never part of a step.
        QVERIFY(!text.contains(QStringLiteral("NODE_MODEL_MLFLOW_TRACKING_URI")));
    }

    void a_model_on_this_computer_goes_to_the_worker_first()
    {
        Sheet s;
        const QString conf = s.dir.filePath(QStringLiteral("model.conf"));
        QFile file(conf);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"target": "city", "feature_list": ["amount"], "model_file": "model.pkl"})");
        file.close();
        QFile model(s.dir.filePath(QStringLiteral("model.pkl")));
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.write("pickled");
        model.close();
        s.dialogs->predict_outcome = PredictDialogOutcome{false, false, QStringLiteral("{}"), {"amount"}, conf, "p"};
        s.page->on_predict();
        QVERIFY(QTest::qWaitFor([&] { return !s.worker->requests(QStringLiteral("RUN_STEPS")).isEmpty(); }, 10000));
        QStringList uploaded;
        for (const QJsonObject &chunk : s.worker->requests(QStringLiteral("UPLOAD_CHUNK")))
            uploaded << chunk.value(QStringLiteral("path")).toString();
        QCOMPARE(uploaded.size(), 2);
        QVERIFY(uploaded[0].startsWith(QStringLiteral("/home/ubuntu/models/uploaded/")));
        QVERIFY(uploaded[0].endsWith(QStringLiteral("/model.pkl")));
        QVERIFY(uploaded[1].endsWith(QStringLiteral("/model.conf")));
        const QString step = QString::fromUtf8(
            QJsonDocument(s.worker->requests(QStringLiteral("RUN_STEPS")).first()).toJson(QJsonDocument::Compact));
        QVERIFY2(step.contains(QStringLiteral("\"NODE_MODEL_CONF_PATH\":\"") + uploaded[1] + QLatin1Char('"')), qPrintable(step));
        QVERIFY(!step.contains(s.dir.path()));
    }

    void the_graph_of_joined_worksheets_data()
    {
        QTest::addColumn<QList<std::shared_ptr<WorksheetManager>>>("sheets");
        QTest::addColumn<QString>("graph");
        QTest::addColumn<QStringList>("exported");
        using L = QList<std::shared_ptr<WorksheetManager>>;
        QTest::newRow("no joins") << L{sheet("A", false)} << "A" << QStringList{"A"};
        QTest::newRow("two joins") << L{sheet("A", false, {"B", "C"}), sheet("B", true, {"D"}), sheet("C", true),
                                        sheet("D", true)}
                                   << "[D >> B, C] >> A" << QStringList{"D", "B", "C", "A"};
        QTest::newRow("an upstream flow with a comma") << L{sheet("A", false, {"B"}), sheet("B", true, {"D", "E"}),
                                                            sheet("D", true), sheet("E", true)}
                                                       << "[[D, E] >> B] >> A" << QStringList{"D", "E", "B", "A"};
        QTest::newRow("joined sheet without export, and one closed")
            << L{sheet("A", false, {"B", "Z"}), sheet("B", false)} << "A" << QStringList{"A"};
        QTest::newRow("self-join without export is ignored") << L{sheet("A", false, {"A"})} << "A" << QStringList{"A"};
        QTest::newRow("self-join with export") << L{sheet("A", true, {"A"})} << "loop" << QStringList();
    }
    void the_graph_of_joined_worksheets()
    {
        QFETCH(QList<std::shared_ptr<WorksheetManager>>, sheets);
        QFETCH(QString, graph);
        QFETCH(QStringList, exported);
        if (graph == QLatin1String("loop")) {
            try {
                WSTab::_generate_dag_flow(sheets, sheets.first()->ws->ws_uuid);
                QFAIL("no loop error");
            } catch (const ZLVError &e) {
                QCOMPARE(e.message(), QStringLiteral("Infinite loop detected. Did you join worksheets recursively?"));
            }
            return;
        }
        const QString with_uuids = WSTab::_generate_dag_flow(sheets, sheets.first()->ws->ws_uuid);
        const auto [list, text] = WSTab::_get_final_dag_flow_details(sheets, with_uuids);
        QCOMPARE(text, graph);
        QStringList names;
        for (const auto &wsm : list)
            names << wsm->tab_name;
        QCOMPARE(names, exported);
    }

    void joins_nest_up_to_500_deep()
    {
        QList<std::shared_ptr<WorksheetManager>> chain;
        for (int i = 0; i <= 501; ++i)
            chain << sheet(QStringLiteral("S%1").arg(i), i > 0, {QStringLiteral("S%1").arg(i + 1)});
        // S500 is at depth 500 and its join is the 501st level.
        QVERIFY_THROWS_EXCEPTION(ZLVError, WSTab::_generate_dag_flow(chain, chain.first()->ws->ws_uuid));
        chain[500]->ws->step_list.removeLast();
        QVERIFY(WSTab::_generate_dag_flow(chain, chain.first()->ws->ws_uuid).endsWith(QStringLiteral(">> uuid-S0")));
    }

    void code_export_sends_the_choice_and_opens_what_was_written_data()
    {
        QTest::addColumn<CodeExportDialogOutcome>("dialog");
        QTest::addColumn<QStringList>("templates");
        QTest::addColumn<QString>("export_name");
        QTest::addColumn<QStringList>("pages");
        CodeExportDialogOutcome airflow{true, false, false, false, false, false, false, true, QStringLiteral("my*sales"),
                                        true, true, false};
        CodeExportDialogOutcome jupyter = airflow;
        jupyter.airflow = false;
        jupyter.jupyter = true;
        jupyter.export_name = QStringLiteral("**");
        CodeExportDialogOutcome hidden = airflow;
        hidden.view_exported_code = false;
        QTest::newRow("Airflow") << airflow << QStringList{"AIRFLOW", "PYTHON_LIB"} << "mysales"
                                 << QStringList{"jupyter_lab|worker-3 notebook|/doc/tree/other%20folder/a%23b.py|jupyter "
                                                "notebook on worker-3",
                                                "jupyter_lab|worker-3 notebook|/lab/tree/exports/mysales/Sales_%1.py|jupyter "
                                                "notebook on worker-3"};
        QTest::newRow("Jupyter only, name from the worksheet") << jupyter << QStringList{"JUPYTER"} << "Sales_%1"
                                                               << QStringList{"*", "*"};
        QTest::newRow("not viewed") << hidden << QStringList{"AIRFLOW", "PYTHON_LIB"} << "mysales" << QStringList();
    }
    void code_export_sends_the_choice_and_opens_what_was_written()
    {
        QFETCH(CodeExportDialogOutcome, dialog);
        QFETCH(QStringList, templates);
        QFETCH(QString, export_name);
        QFETCH(QStringList, pages);
        Sheet s;
        const QString ws_name = s.page->wsm->get_code_friendly_ws_name();
        export_name.replace(QStringLiteral("%1"), ws_name.mid(6));
        s.dialogs->code = dialog;
        s.worker->script(QStringLiteral("GENERATE_CODE"),
                         {{ScriptedTransport::ok_answer(
                             {{QStringLiteral("generated_file_paths"),
                               QJsonArray{QStringLiteral("/home/ubuntu/exports/") + export_name + QStringLiteral("/a.ipynb"),
                                          QStringLiteral("/home/ubuntu/exports/") + export_name + QStringLiteral("/") +
                                              ws_name + QStringLiteral(".py"),
                                          QStringLiteral("/home/ubuntu/other folder/a#b.py")}}})}});
        WebPageSpy spy;
        ModalScript script;
        s.page->on_export_code();
        QVERIFY(QTest::qWaitFor([&] { return s.page->ready(); }, 10000));
        QCoreApplication::processEvents();
        const QList<QJsonObject> sent = s.worker->requests(QStringLiteral("GENERATE_CODE"));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].value(QStringLiteral("template_list")).toVariant().toStringList(), templates);
        QCOMPARE(sent[0].value(QStringLiteral("export_name")).toString(), export_name);
        QCOMPARE(sent[0].value(QStringLiteral("engine")).toString(), QStringLiteral("PANDAS"));
        if (templates == QStringList{"JUPYTER"})
            QVERIFY(sent[0].value(QStringLiteral("dag_flow")).toString().isEmpty());
        else
            QCOMPARE(sent[0].value(QStringLiteral("dag_flow")).toString(), ws_name);
        // The outcome is always shown, with the files' places.
        QVERIFY2(boxes(script).value(0).contains(QStringLiteral("~/exports/") + export_name + QStringLiteral("/a.ipynb")),
                 qPrintable(boxes(script).value(0)));
        QStringList jupyter;
        for (const QString &page : spy.pages) {
            if (page.startsWith(QLatin1String("jupyter_lab")))
                jupyter << page;
        }
        if (pages == QStringList{"*", "*"})
            QCOMPARE(jupyter.size(), 2);
        else {
            for (QString &page : pages)
                page.replace(QStringLiteral("%1"), ws_name.mid(6));
            QCOMPARE(jupyter, pages);
        }
        if (s.page->is_airflow_dag_active_thread)
            s.page->is_airflow_dag_active_thread->wait(40000);
    }

    void code_export_refuses_names_that_leave_their_folder()
    {
        Sheet s;
        s.dialogs->code = CodeExportDialogOutcome{true, false, false, false, false, true, false, false,
                                                  QStringLiteral("../x"), true, true, false};
        ModalScript script;
        s.page->on_export_code();
        QVERIFY(s.worker->requests(QStringLiteral("GENERATE_CODE")).isEmpty());
        QVERIFY(boxes(script).value(0).contains(QStringLiteral("cannot name files")));
        QVERIFY(s.page->ready());
    }

    void the_pipeline_check_data()
    {
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("requests");
        QTest::newRow("known at once") << QList<int>{200} << true << 1;
        QTest::newRow("known after two misses") << QList<int>{404, 404, 200} << true << 3;
        QTest::newRow("unauthorised") << QList<int>{401} << false << 1;
        QTest::newRow("never known") << QList<int>{404} << false << -1;
        QTest::newRow("nothing listens") << QList<int>{} << false << 0;
    }
    void the_pipeline_check()
    {
        QFETCH(QList<int>, codes);
        QFETCH(bool, success);
        QFETCH(int, requests);
        HttpStub stub(codes);
        const quint16 port = stub.serverPort();
        if (codes.isEmpty())
            stub.close();
        IsAirflowDagActiveThread job(nullptr, QStringLiteral("http://127.0.0.1:%1").arg(port), QStringLiteral("sales daily"));
        job.retry_msec = 50;
        job.max_wait_msec = 1500;
        job.start();
        QVERIFY(QTest::qWaitFor([&] { return job.isFinished(); }, 10000));
        QCOMPARE(job.op_result.success, success);
        if (requests >= 0)
            QCOMPARE(stub.paths.size(), requests);
        else
            QVERIFY(stub.paths.size() > 3);
        if (!stub.paths.isEmpty())
            QCOMPARE(stub.paths.first(), QStringLiteral("/api/v1/dags/sales%20daily"));
    }

    void a_failed_download_fails_the_job()
    {
        Sheet s;
        s.worker->script(QStringLiteral("GET_FILE_STATUS"),
                         {{ScriptedTransport::ok_answer({{QStringLiteral("exists"), false}})}});
        QTemporaryDir local;
        DownloadFilesThread job(nullptr, s.page->wsm, {QStringLiteral("/home/ubuntu/models/m/v1/model.xlsx")},
                                local.path(), QStringLiteral("/home/ubuntu/models/m/v1"), false, false,
                                QVariantMap{{QStringLiteral("local_xl_path"), QStringLiteral("here")}}, {}, {},
                                QStringLiteral("Could not download"));
        job.start();
        QVERIFY(job.wait(10000));
        QCoreApplication::processEvents();
        QVERIFY(!job.op_result.success);
        QVERIFY(job.op_result.msg.contains(QStringLiteral("Could not download")));
        QCOMPARE(job.dynamic_args->value(QStringLiteral("local_xl_path")).toString(), QStringLiteral("here"));
        QVERIFY(QDir(local.path()).isEmpty());
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstSheetModels test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_sheetmodels.moc"
