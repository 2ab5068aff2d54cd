// Models and code export on a real zlv-worker on loopback: classification and regression builds
// with their progress and log, prediction with the saved model, and generated pandas scripts that
// give the engine's result for a recipe of every local step type.
#include "../testsupport/real_worker.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/local_file.h"
#include "zelvorantcore/engine/pyrunner.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <csignal>

Q_DECLARE_METATYPE(StepList)
Q_DECLARE_METATYPE(ZLVEng)

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// Loads a worker file into a worker slot and runs steps after it.
OPResult load(const WebsClientPtr &client, const QString &relative, const StepList &steps = {})
{
    RunStepsRequest request;
    StepList all{make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                                        std::make_shared<NodeFileConnConf>(HOME + relative))}})};
    all << steps;
    request.step_dict_list = steps_to_json(all);
    request.reset_steps = true;
    return api_manager_glbl().get_op_result(request, client);
}

// Two well separated classes and a target that is 3 x + 2 with a little noise.
QByteArray model_fixture()
{
    QByteArray csv = "x,size,colour,kind,price\n";
    for (int i = 0; i < 60; ++i) {
        const bool big = i % 2 == 0;
        const double x = big ? 10 + i % 7 : 1 + i % 5;
        csv += QByteArray::number(x) + ',' + QByteArray::number(big ? 100 + i : 5 + i % 3) + ',' +
               (i % 3 ? "red" : "blue") + ',' + (big ? "large" : "small") + ',' +
               QByteArray::number(3 * x + 2 + (i % 3) * 0.1) + '\n';
    }
    return csv;
}

ModelConfigPtr model_config(const QString &target, const QString &problem_type, const QString &limit = {})
{
    auto config = std::make_shared<ModelConfig>();
    config->model_name = target + QStringLiteral(" prediction");
    config->target = target;
    config->problem_type = problem_type;
    config->re_sample_size = 1000;
    if (!limit.isEmpty())
        config->limit_to_models = limit;
    return config;
}

struct BuildRun
{
    ModelConfigPtr record;
    QString log;
    QList<int> percents;
};

// Starts a build and polls it to its end, collecting the log by byte offset.
BuildRun build(const WebsClientPtr &client, const ModelConfigPtr &config)
{
    BuildRun run;
    auto response = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
    if (!response->op_result.success)
        qFatal("the build did not start: %s", qPrintable(response->op_result.full_text()));
    qint64 offset = 0;
    QElapsedTimer timer;
    timer.start();
    while (true) {
        run.record = response->model_config;
        run.log += response->current_log;
        if (response->last_reported_log_byte > 0)
            offset = response->last_reported_log_byte;
        run.percents << run.record->percent_complete;
        if (run.record->state == ModelDef::MODEL_STATE_COMPLETED || timer.elapsed() > 120000)
            return run;
        // Paces the status requests; the loop ends on the build's state.
        QTest::qWait(300);
        response = api_manager_glbl().get_response(CreateModelRequest(run.record, true, offset), client);
        if (!response->op_result.success)
            qFatal("a status check failed: %s", qPrintable(response->op_result.full_text()));
    }
}

// Rows whose price hangs on the day, a date: 10 x the day of the month, plus x.
QByteArray dated_fixture(int rows, int offset)
{
    QByteArray csv = "day,x,price\n";
    for (int i = 0; i < rows; ++i) {
        const int day = (i + offset) % 3 + 1;
        const int x = (i * 7 + offset) % 11;
        csv += "2021-03-0" + QByteArray::number(day) + ',' + QByteArray::number(x) + ',' +
               QByteArray::number(10 * day + x + (i % 2) * 0.1) + '\n';
    }
    return csv;
}

// Every row of enough rows that cross-validating the algorithms takes far longer than a second
// (20,000 rows: some 20 s; 100,000: minutes).
ModelConfigPtr slow_config()
{
    auto config = std::make_shared<ModelConfig>(*model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION")));
    config->re_sample_size = 0;
    return config;
}

QByteArray slow_fixture(int rows)
{
    QByteArray csv = "a,b,c,kind\n";
    for (int i = 0; i < rows; ++i)
        csv += QByteArray::number(i % 97) + ',' + QByteArray::number((i * 31) % 89) + ',' +
               QByteArray::number((i * 17) % 83) + ',' + ((i % 97 + (i * 31) % 89) % 3 ? "p" : "q") + '\n';
    return csv;
}

// Processes not yet ended whose command line holds every one of `parts`.
QList<qint64> processes_with(const QStringList &parts)
{
    QList<qint64> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!numeric || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray args = cmdline.readAll();
        if (!std::all_of(parts.cbegin(), parts.cend(), [&args](const QString &part) { return args.contains(part.toUtf8()); }))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().split(')').last().trimmed().startsWith('Z'))
            continue;
        pids << pid;
    }
    return pids;
}

StepPtr step(StepType type, StepParams params)
{
    return make_step(type, std::move(params));
}

// The cells of a CSV as the engine reads them: numbers compared as numbers, other texts without
// letter case (True and true are one boolean).
QString compare_frames(const DataFrame::Ptr &expected, const DataFrame::Ptr &actual)
{
    if (expected->column_names() != actual->column_names())
        return QStringLiteral("columns %1 != %2")
            .arg(expected->column_names().join(QLatin1Char(',')), actual->column_names().join(QLatin1Char(',')));
    if (expected->row_count() != actual->row_count())
        return QStringLiteral("rows %1 != %2").arg(expected->row_count()).arg(actual->row_count());
    for (int c = 0; c < expected->column_count(); ++c) {
        for (qsizetype r = 0; r < expected->row_count(); ++r) {
            const QString a = expected->is_null(r, c) ? QString() : expected->cell_text(r, c);
            const QString b = actual->is_null(r, c) ? QString() : actual->cell_text(r, c);
            bool a_number = false;
            bool b_number = false;
            const double x = a.toDouble(&a_number);
            const double y = b.toDouble(&b_number);
            const bool same = (a_number && b_number) ? std::abs(x - y) <= 1e-9 * std::max(1.0, std::abs(x))
                                                     : a.compare(b, Qt::CaseInsensitive) == 0;
            if (!same)
                return QStringLiteral("row %1, column %2: engine \"%3\", script \"%4\"")
                    .arg(r)
                    .arg(expected->column_names()[c], a, b);
        }
    }
    return {};
}

const QByteArray SALES = "id,city,amount,qty,tag,flag,note\n"
                         "1,Oslo,10.5,3,a|b|c,yes,x\n"
                         "2,Lima,20,,b|c,no,y\n"
                         "3,Oslo,,5,c,yes,z\n"
                         "4,Pune,40.25,2,,no,x\n"
                         "5,Lima,50,7,a|b,yes,y\n"
                         "6,Oslo,60,1,b,no,z\n";

} // namespace

class TstWorkerModels : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        _transport = std::make_shared<WebsocketTransport>();
        _transport->set_default_timeout_msec(30000);
        api_manager_glbl().set_transport(_transport);
    }
    void cleanup()
    {
        api_manager_glbl().set_transport({});
        _transport.reset();
    }

    void builds_a_model_reports_progress_and_predicts_with_it_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("problem_type");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("score_name");
        QTest::addColumn<double>("worst_score");
        QTest::newRow("classification") << "kind" << "CLASSIFICATION" << QString() << "accuracy" << 0.9;
        QTest::newRow("regression, one algorithm") << "price" << "REGRESSION" << "linear" << "mean absolute error" << 1.0;
    }
    void builds_a_model_reports_progress_and_predicts_with_it()
    {
        QFETCH(QString, target);
        QFETCH(QString, problem_type);
        QFETCH(QString, limit);
        QFETCH(QString, score_name);
        QFETCH(double, worst_score);
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        const OPResult loaded = load(client, QStringLiteral("data/train.csv"));
        QVERIFY2(loaded.success, qPrintable(loaded.full_text()));

        const BuildRun run = build(client, model_config(target, problem_type, limit));
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QCOMPARE(run.record->score_name, score_name);
        QVERIFY(run.record->score);
        if (problem_type == QLatin1String("CLASSIFICATION"))
            QVERIFY2(*run.record->score >= worst_score, qPrintable(QString::number(*run.record->score)));
        else
            QVERIFY2(*run.record->score <= worst_score, qPrintable(QString::number(*run.record->score)));
        // Progress only grows, and ends complete.
        QCOMPARE(run.percents.last(), 100);
        QVERIFY(std::is_sorted(run.percents.cbegin(), run.percents.cend()));
        // The log read piece by piece is the whole build log.
        const QString log_path = QDir(worker.home()).filePath(
            run.record->model_dir.mid(HOME.size()) + QStringLiteral("/experiment/build.log"));
        QFile log(log_path);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(run.log, QString::fromUtf8(log.readAll()));
        QVERIFY(run.record->summary.contains(QStringLiteral("Model saved")));
        QVERIFY(!run.record->feature_list.contains(target));
        const QString conf_path = run.record->model_dir + QLatin1Char('/') + ModelDef::MODEL_CONF_FILE;
        QVERIFY(QFile::exists(QDir(worker.home()).filePath(conf_path.mid(HOME.size()))));

        // Prediction is a recipe step on the worker, with the saved model.
        RunStepsRequest predict;
        predict.step_dict_list = steps_to_json(
            {step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_CONF_PATH, conf_path},
                                           {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted")},
                                           {StepParam::COLUMN_LIST, run.record->feature_list}})});
        const OPResult predicted = api_manager_glbl().get_op_result(predict, client);
        QVERIFY2(predicted.success, qPrintable(predicted.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && df, qPrintable(fetched.full_text()));
        const int out = df->column_index(QStringLiteral("predicted"));
        const int truth = df->column_index(target);
        QVERIFY(out >= 0 && truth >= 0);
        int right = 0;
        for (qsizetype r = 0; r < df->row_count(); ++r) {
            if (problem_type == QLatin1String("CLASSIFICATION"))
                right += df->cell_text(r, out) == df->cell_text(r, truth);
            else
                right += std::abs(df->cell(r, out).toDouble() - df->cell(r, truth).toDouble()) < 1.0;
        }
        QVERIFY2(right >= df->row_count() * 9 / 10, qPrintable(QString::number(right)));
    }

    // A date feature: prediction on the worker and the model's notebook give what the saved
    // pipeline gives for the same held-out rows, with the dates as the text it learnt them as.
    void prediction_with_a_date_feature_matches_the_models_own_pipeline()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), dated_fixture(60, 0));
        worker.put(QStringLiteral("data/held_out.csv"), dated_fixture(12, 5));
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        const BuildRun run = build(client, model_config(QStringLiteral("price"), QStringLiteral("REGRESSION"),
                                                        QStringLiteral("linear")));
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QVERIFY(run.record->feature_list.contains(QStringLiteral("day")));

        auto held_out = std::make_shared<WebsClient>(worker.node, QStringLiteral("2"));
        const QString conf_path = run.record->model_dir + QLatin1Char('/') + ModelDef::MODEL_CONF_FILE;
        const OPResult predicted = load(held_out, QStringLiteral("data/held_out.csv"),
                                        {step(StepType::NODE_PREDICT, {{StepParam::NODE_MODEL_CONF_PATH, conf_path},
                                                                       {StepParam::NEW_COLUMN_NAME, QStringLiteral("predicted")},
                                                                       {StepParam::COLUMN_LIST, run.record->feature_list}})});
        QVERIFY2(predicted.success, qPrintable(predicted.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), held_out);
        QVERIFY2(fetched.success && df, qPrintable(fetched.full_text()));
        QCOMPARE(df->column(QStringLiteral("day"))->dtype_name(), QStringLiteral("datetime64[ns]"));

        // The saved pipeline, loaded in Python on its own.
        const QString version_dir = QDir(worker.home()).filePath(run.record->model_dir.mid(HOME.size()));
        const QString oracle = QStringLiteral(R"(
import json, os, pickle, sys
import pandas as pd
version_dir, rows_path, features = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(os.path.join(version_dir, "model.pkl"), "rb") as f:
    model = pickle.load(f)
rows = pd.read_csv(rows_path, dtype=str)
X = pd.DataFrame({"x": rows["x"].astype(float), "day": rows["day"]})[features]
out = {"pipeline": [float(v) for v in model.predict(X)]}
os.chdir(version_dir)
with open("model.ipynb", encoding="utf-8") as f:
    cells = json.load(f)["cells"]
namespace = {}
exec("".join([c for c in cells if c["cell_type"] == "code"][0]["source"]), namespace)
typed = pd.read_csv(rows_path, parse_dates=["day"])
out["notebook"] = [float(v) for v in namespace["predict"](typed)]
print(json.dumps(out))
)");
        QProcess python;
        python.start(PyRunner::python_program(),
                     {QStringLiteral("-c"), oracle, version_dir, worker.path(QStringLiteral("data/held_out.csv")),
                      QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(run.record->feature_list)).toJson())});
        QVERIFY(python.waitForFinished(60000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject expected = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        const QJsonArray pipeline = expected.value(QStringLiteral("pipeline")).toArray();
        const QJsonArray notebook = expected.value(QStringLiteral("notebook")).toArray();
        QCOMPARE(pipeline.size(), df->row_count());
        QCOMPARE(notebook.size(), df->row_count());
        const int out = df->column_index(QStringLiteral("predicted"));
        for (qsizetype r = 0; r < df->row_count(); ++r) {
            const double want = pipeline[r].toDouble();
            QVERIFY2(std::abs(df->cell(r, out).toDouble() - want) < 1e-9,
                     qPrintable(QStringLiteral("row %1: worker %2, pipeline %3").arg(r).arg(df->cell_text(r, out)).arg(want)));
            QVERIFY2(std::abs(notebook[r].toDouble() - want) < 1e-9,
                     qPrintable(QStringLiteral("row %1: notebook %2, pipeline %3").arg(r).arg(notebook[r].toDouble()).arg(want)));
        }
    }

    // The time limit comes from the worker's configuration and is in the log; a build that
    // outruns it fails and says so.
    void a_build_that_outruns_its_time_limit_fails()
    {
        Worker worker("0123456789abcdef0123456789abcdef", {}, {QStringLiteral("--build-time-limit"), QStringLiteral("1")});
        worker.put(QStringLiteral("data/train.csv"), slow_fixture(20000));
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        const BuildRun run = build(client, slow_config());
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY(!run.record->score);
        QCOMPARE(run.record->errors.value_or(QString()),
                 QStringLiteral("The build ran longer than its time limit of 1 s and was stopped."));
        QVERIFY2(run.log.contains(QStringLiteral(" - Time limit: 1 s\n")), qPrintable(run.log));
        QVERIFY2(run.log.contains(QStringLiteral(" - Build failed: The build ran longer than its time limit of 1 s "
                                                 "and was stopped.\n")),
                 qPrintable(run.log));
        QVERIFY(processes_with({QStringLiteral("zlv_model.py"), QFileInfo(worker.home()).canonicalFilePath()}).isEmpty());
    }

    // Builders end with the worker, however it ends.
    void a_killed_worker_leaves_no_builder()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), slow_fixture(100000));
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        const auto started = api_manager_glbl().get_response(CreateModelRequest(slow_config(), false, 0), client);
        QVERIFY(started->op_result.success);
        const QStringList builder{QStringLiteral("zlv_model.py"), QFileInfo(worker.home()).canonicalFilePath()};
        // Should one outlive the test, it goes with it.
        const auto reap = qScopeGuard([&builder] {
            for (const qint64 pid : processes_with(builder))
                ::kill(pid_t(pid), SIGKILL);
        });
        QTRY_VERIFY_WITH_TIMEOUT(!processes_with(builder).isEmpty(), 20000);
        worker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(processes_with(builder).isEmpty(), 20000);
    }

    // A text feature of 10,000 values is cut to its most frequent values, and the log says so.
    void a_feature_of_many_values_is_capped_with_a_note()
    {
        QByteArray csv = "code,x,y\n";
        for (int i = 0; i < 20000; ++i)
            csv += "c" + QByteArray::number(i % 10000) + ',' + QByteArray::number(i % 13) + ',' +
                   QByteArray::number(2 * (i % 13) + (i % 10000) % 7) + '\n';
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), csv);
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        auto config = std::make_shared<ModelConfig>(
            *model_config(QStringLiteral("y"), QStringLiteral("REGRESSION"), QStringLiteral("linear")));
        config->re_sample_size = 0;
        const BuildRun run = build(client, config);
        QVERIFY2(!run.record->errors, qPrintable(run.record->errors.value_or(QString())));
        QVERIFY(run.record->feature_list.contains(QStringLiteral("code")));
        QVERIFY2(run.log.contains(QStringLiteral("The feature 'code' has 10000 distinct values: only the 100 most "
                                                 "frequent are told apart, the others count as one value.")),
                 qPrintable(run.log));
    }

    void builds_that_cannot_run_say_why_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown algorithm") << "kind" << "linear, quantum" << true << "Unknown algorithm 'quantum'";
        QTest::newRow("single class") << "colour_one" << QString() << true << "single class";
        QTest::newRow("no such column") << "nothing" << QString() << false << "is not in the worksheet";
    }
    void builds_that_cannot_run_say_why()
    {
        QFETCH(QString, target);
        QFETCH(QString, limit);
        QFETCH(bool, starts);
        QFETCH(QString, reason);
        Worker worker;
        worker.put(QStringLiteral("t.csv"), "a,kind,colour_one\n1,x,red\n2,y,red\n3,x,red\n4,y,red\n5,x,red\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("t.csv")).success);
        const ModelConfigPtr config = model_config(target, QStringLiteral("CLASSIFICATION"), limit);
        if (!starts) {
            const auto response = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
            QVERIFY(!response->op_result.success);
            QVERIFY2(response->op_result.msg.contains(reason), qPrintable(response->op_result.msg));
            return;
        }
        const BuildRun run = build(client, config);
        QCOMPARE(run.record->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY(!run.record->score);
        QVERIFY2(run.record->errors && run.record->errors->contains(reason),
                 qPrintable(run.record->errors.value_or(QString())));
    }

    void registration_and_excel_models_say_they_are_not_here()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        auto config = std::make_shared<ModelConfig>(*model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION"),
                                                                  QStringLiteral("linear")));
        config->build_for_excel = true;
        config->excel_rows_to_export = 100;
        const BuildRun run = build(client, config);
        QVERIFY(run.record->score);
        QCOMPARE(run.record->excel_errors.value_or(QString()), QStringLiteral("Excel models are not built on this Cloud Worker."));
        QVERIFY(!run.record->excel_score);
        const OPResult registered = api_manager_glbl().get_op_result(RegisterModelRequest(run.record->model_dir), client);
        QVERIFY(!registered.success);
        QCOMPARE(registered.msg, QStringLiteral("MLflow is not installed on this Cloud Worker."));
    }

    void a_second_build_waits_for_the_first_and_abort_stops_it()
    {
        Worker worker;
        worker.put(QStringLiteral("data/train.csv"), model_fixture());
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("data/train.csv")).success);
        const ModelConfigPtr config = model_config(QStringLiteral("kind"), QStringLiteral("CLASSIFICATION"));
        const auto first = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
        QVERIFY(first->op_result.success);
        const auto second = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client);
        QVERIFY(!second->op_result.success);
        QVERIFY(second->op_result.msg.contains(QStringLiteral("already running")));
        CreateModelRequest abort(first->model_config, true, 0);
        abort.abort = true;
        QVERIFY(api_manager_glbl().get_response(abort, client)->op_result.success);
        ModelConfigPtr record;
        QVERIFY(QTest::qWaitFor(
            [&] {
                record = api_manager_glbl().get_response(CreateModelRequest(config, true, 0), client)->model_config;
                return record && record->state == ModelDef::MODEL_STATE_COMPLETED;
            },
            20000));
        QVERIFY(!record->score);
        QVERIFY(record->errors);
    }

    void generated_pandas_code_gives_the_engines_result_data()
    {
        QTest::addColumn<StepList>("steps");
        const auto list = [](const QStringList &items) { return QVariant(items); };
        QTest::newRow("filter and sort") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 15 and col[city] != 'Lima'"}}),
            step(StepType::SORT, {{StepParam::COLUMN_LIST, list({"city", "amount"})},
                                  {StepParam::ASCENDING_LIST, QVariantList{false, true}}})};
        QTest::newRow("filter with lists, blanks and text tests") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION,
                                         "col[city] == ['Oslo', 'Pune'] and (col[qty] != BLANK or col[tag].startswith('c'))"}})};
        QTest::newRow("delete, rename, save") << StepList{
            step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, list({"note", "flag"})}}),
            step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "amount"}, {StepParam::TO_COLUMN_NAME, "total"}}),
            step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, QVariantMap{{"city", "town"}, {"qty", "count"}}}}),
            step(StepType::SAVE, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                             std::make_shared<NodeFileConnConf>(HOME + "out/saved.csv"))}})};
        QTest::newRow("formulas and types") << StepList{
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "double"},
                                         {StepParam::FORMULA_EXPRESSION, "col[amount] * 2 + col[qty] / 4"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "label"},
                                         {StepParam::FORMULA_EXPRESSION, "col[city] + '-' + col[note]"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "flag"}, {StepParam::COLUMN_TYPE, "Boolean"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "qty"}, {StepParam::COLUMN_TYPE, "Decimal"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "id"}, {StepParam::COLUMN_TYPE, "Text"}})};
        QTest::newRow("formula with a function of the user") << StepList{
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "shout"},
                                         {StepParam::FORMULA_EXPRESSION, "udf_shout(col[city])"},
                                         {StepParam::UDF_DEF_CODE_LIST,
                                          list({"def udf_shout(text):\n    return text.upper() + '!'\n"})}})};
        QTest::newRow("encodings") << StepList{
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "city"}}),
            step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "city"}, {StepParam::COLUMN_PREFIX, "c"}})};
        QTest::newRow("split") << StepList{
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"}}),
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag_1"}, {StepParam::SPLIT_USING, "|"},
                                          {StepParam::NUMBER_OF_SPLITS, 1}})};
        QTest::newRow("split with a limit") << StepList{
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"},
                                          {StepParam::NUMBER_OF_SPLITS, 1}})};
        QTest::newRow("group by") << StepList{step(
            StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"city"})},
                                 {StepParam::GROUP_BY_AGG_DICT,
                                  QVariantMap{{"amount", list({"sum", "mean", "count", "std"})},
                                              {"qty", list({"min", "max", "median"})}}}})};
        QTest::newRow("values and missing values") << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Oslo"},
                                           {StepParam::NEW_VALUE, "Bergen"}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "average"},
                                            {StepParam::COLUMN_LIST, list({"amount"})}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "custom"},
                                            {StepParam::COLUMN_LIST, list({"qty"})},
                                            {StepParam::HANDLE_MISSING_CUSTOM_VALUE, "0"}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "delete"},
                                            {StepParam::COLUMN_LIST, list({"tag"})}})};
        QTest::newRow("python code") << StepList{step(
            StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def add_ten(df):\n    df['ten'] = df['id'] * 10\n    return df\n"}})};
        for (const QString &technique : {QStringLiteral("Left"), QStringLiteral("Inner"), QStringLiteral("Outer")}) {
            QTest::newRow(qPrintable(QStringLiteral("join, ") + technique)) << StepList{step(
                StepType::JOIN,
                {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(std::make_shared<LocalFileConnConf>(QStringLiteral("@RIGHT@")))},
                 {StepParam::RIGHT_WS_NAME, "countries"},
                 {StepParam::LEFT_KEY_COLUMN_NAME, "city"},
                 {StepParam::RIGHT_KEY_COLUMN_NAME, "city"},
                 {StepParam::JOIN_TECHNIQUE, technique},
                 {StepParam::JOIN_SUMMARY_COLUMN, true}})};
        }
    }
    void generated_pandas_code_gives_the_engines_result()
    {
        QFETCH(StepList, steps);
        Worker worker;
        worker.put(QStringLiteral("data/sales.csv"), SALES);
        worker.put(QStringLiteral("data/countries.csv"), "city,country,note\nOslo,NO,n1\nLima,PE,n2\nRome,IT,n3\n");
        // The right worksheet's source as the client sends it: the worker's own file.
        for (StepPtr &s : steps) {
            if (s->step_type == StepType::JOIN)
                s->step_params[StepParam::CONN_CONF] = QVariant::fromValue<ConnConfPtr>(
                    std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("data/countries.csv")));
        }
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("3"));
        const OPResult ran = load(client, QStringLiteral("data/sales.csv"), steps);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto [engine_df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client);
        QVERIFY2(fetched.success && engine_df, qPrintable(fetched.full_text()));

        GenerateCodeRequest request;
        request.template_list = {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("sales");
        request.export_name = QStringLiteral("daily sales");
        request.dag_flow = QStringLiteral("sales");
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        const QStringList expected_files{HOME + "exports/daily sales/sales.py", HOME + "exports/daily sales/sales_connections.json",
                                         HOME + "exports/daily sales/sales.ipynb", HOME + "exports/daily sales/daily sales_dag.py"};
        QCOMPARE(generated->generated_file_paths, expected_files);

        QTemporaryDir out;
        const QString result = out.filePath(QStringLiteral("result.csv"));
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.start(PyRunner::python_program(),
                     {QDir(worker.home()).filePath(QStringLiteral("exports/daily sales/sales.py")),
                      QStringLiteral("--output"), result});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAll().constData());
        const QString engine_csv = out.filePath(QStringLiteral("engine.csv"));
        export_csv(*engine_df, engine_csv);
        const QString difference = compare_frames(read_local_file(engine_csv), read_local_file(result));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    void code_generation_refuses_what_it_cannot_write_data()
    {
        QTest::addColumn<ZLVEng>("engine");
        QTest::addColumn<QString>("export_name");
        QTest::addColumn<QString>("dag_flow");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another engine") << ZLVEng::SPARK << "ok" << QString() << "SPARK is not installed";
        QTest::newRow("a path as the export name") << ZLVEng::PANDAS << "../up" << QString() << "cannot name files";
        QTest::newRow("code in the graph") << ZLVEng::PANDAS << "ok" << "sales; import os" << "cannot be read";
    }
    void code_generation_refuses_what_it_cannot_write()
    {
        QFETCH(ZLVEng, engine);
        QFETCH(QString, export_name);
        QFETCH(QString, dag_flow);
        QFETCH(QString, reason);
        Worker worker;
        worker.put(QStringLiteral("s.csv"), "a\n1\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("1"));
        QVERIFY(load(client, QStringLiteral("s.csv")).success);
        GenerateCodeRequest request;
        request.engine = engine;
        request.template_list = {QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("s");
        request.export_name = export_name;
        request.dag_flow = dag_flow;
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY(!generated->op_result.success);
        QVERIFY2(generated->op_result.msg.contains(reason), qPrintable(generated->op_result.msg));
        QVERIFY(!QDir(worker.home()).exists(QStringLiteral("exports")));
    }

private:
    std::shared_ptr<WebsocketTransport> _transport;
};

QTEST_GUILESS_MAIN(TstWorkerModels)
#include "tst_worker_models.moc"
