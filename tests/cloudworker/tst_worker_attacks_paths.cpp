// A real zlv-worker asked to read files outside its home, and to write through links planted in
// its home that lead out of it (to a file that exists, or to none yet).
#include "serverfixtures.h"
#include "recipe_steps.h"
#include "test_files.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <cstdio>

#include <fcntl.h>
#include <thread>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
const QByteArray SECRET = "name,password\nAda,hunter2\n";
const QByteArray OUTSIDE_CONTENT = "kept as it was\n";

} // namespace

class TstWorkerAttacksPaths : public QObject, fixtures::SharedWorkerSession
{
    Q_OBJECT

    OPResult load_home_data()
    {
        worker().put(QStringLiteral("left.csv"), "id,city\n1,Lima\n2,Oslo\n");
        return api_manager_glbl().get_op_result(
            run_steps({load_step(std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("left.csv")))}), client());
    }

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(worker().node->webs_port != 0);
    }

    void cleanupTestCase() { _session.reset(); }

    void reads_stay_in_the_home_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("path");
        QTest::newRow("local file outside") << "load" << "outside";
        QTest::newRow("local file climbing out") << "load" << "climb";
        QTest::newRow("join right side outside") << "join" << "outside";
        QTest::newRow("join right side climbing out") << "join" << "climb";
    }

    // A source named as a local file is a file of the worker's computer: only its home's files
    // are read, whatever the connection type says.
    void reads_stay_in_the_home()
    {
        QFETCH(QString, how);
        QFETCH(QString, path);
        QTemporaryDir outside;
        const QString secret = outside.filePath(QStringLiteral("secret.csv"));
        QVERIFY(write_all(secret, SECRET));
        const QString named = path == QLatin1String("outside")
                                  ? secret
                                  : HOME + QDir(worker().home()).relativeFilePath(secret);
        const auto source = std::make_shared<LocalFileConnConf>(named);

        OPResult result;
        if (how == QLatin1String("load")) {
            result = api_manager_glbl().get_op_result(run_steps({load_step(source)}), client());
        } else {
            QVERIFY(load_home_data().success);
            RunStepsRequest request;
            request.step_dict_list = steps_to_json(
                {make_step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(source)},
                                            {StepParam::RIGHT_WS_NAME, "secret"},
                                            {StepParam::LEFT_KEY_COLUMN_NAME, "city"},
                                            {StepParam::RIGHT_KEY_COLUMN_NAME, "name"},
                                            {StepParam::JOIN_TECHNIQUE, "Left"}})});
            result = api_manager_glbl().get_op_result(request, client());
        }
        QVERIFY2(!result.success, qPrintable(result.full_text()));
        QVERIFY2(result.full_text().contains(QStringLiteral("outside the Cloud Worker's home")), qPrintable(result.full_text()));
        const auto [df, fetched] = api_manager_glbl().get_df(GetDFRequest(), client());
        if (fetched.success && df)
            QVERIFY(df->column_index(QStringLiteral("password")) < 0);
    }

    // A folder's preview reads the data files under it: links among them, to a file or a folder
    // out of the home, are passed over.
    void a_folder_preview_follows_no_link_out_of_the_home()
    {
        QTemporaryDir outside;
        const QString secret = outside.filePath(QStringLiteral("secret.csv"));
        QVERIFY(write_all(secret, SECRET));
        worker().put(QStringLiteral("linked/a.csv"), "name,password\nBo,-\n");
        QVERIFY(QFile::link(secret, worker().path(QStringLiteral("linked/b.csv"))));
        QVERIFY(QFile::link(outside.path(), worker().path(QStringLiteral("linked/sub"))));
        const auto answer = _session->preview(std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("linked/")));
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        QCOMPARE(fixtures::csv_lines(answer->csv_str), (QStringList{"name,password", "Bo,-"}));
    }

    void writes_stay_in_the_home_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("dangling");
        for (const char *kind : {"csv", "parquet", "json", "xlsx", "profile", "code", "upload"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, dangling link").arg(kind))) << kind << true;
            QTest::newRow(qPrintable(QStringLiteral("%1, live link").arg(kind))) << kind << false;
        }
    }

    // A link in the home that leads out of it is refused with a clear error, whether its target
    // exists or not; the outside file stays as it was (or is never made).
    void writes_stay_in_the_home()
    {
        QFETCH(QString, kind);
        QFETCH(bool, dangling);
        QVERIFY(load_home_data().success);
        QTemporaryDir outside;
        const QString target = outside.filePath(QStringLiteral("target"));
        if (!dangling)
            QVERIFY(write_all(target, OUTSIDE_CONTENT));

        const QString transfer_id = QUuid::createUuid().toString(QUuid::Id128);
        const QString profile_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QString planted;
        if (kind == QLatin1String("profile"))
            planted = worker().local_path(CreateProfileRequest::profile_path(profile_uuid));
        else if (kind == QLatin1String("code"))
            planted = worker().path(QStringLiteral("exports/planted/p.py"));
        else if (kind == QLatin1String("upload"))
            planted = worker().path(
                QStringLiteral("in/up.bin.zlvpart-%1-%2").arg(worker().process.processId()).arg(transfer_id));
        else
            planted = worker().path(QStringLiteral("out/planted.") + kind);
        QDir().mkpath(QFileInfo(planted).path());
        QFile::remove(planted);
        QVERIFY(QFile::link(target, planted));

        OPResult result;
        if (kind == QLatin1String("profile")) {
            CreateProfileRequest request;
            request.profile_uuid = profile_uuid;
            request.profile_title = QStringLiteral("p");
            result = api_manager_glbl().get_op_result(request, client());
        } else if (kind == QLatin1String("code")) {
            GenerateCodeRequest request;
            request.template_list = {QStringLiteral("PYTHON_LIB")};
            request.worksheet_name = QStringLiteral("p");
            request.export_name = QStringLiteral("planted");
            request.app_user_name = QStringLiteral("ann");
            result = api_manager_glbl().get_response(request, client())->op_result;
        } else if (kind == QLatin1String("upload")) {
            // A later chunk appends to the part file the first one made.
            UploadChunkRequest request;
            request.path = HOME + QStringLiteral("in/up.bin");
            request.transfer_id = transfer_id;
            request.offset = dangling ? 0 : OUTSIDE_CONTENT.size();
            request.chunk = "appended";
            result = api_manager_glbl().get_op_result(request, client());
        } else {
            ExportDataRequest request;
            request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("out/planted.") + kind);
            result = api_manager_glbl().get_op_result(request, client());
        }
        QVERIFY2(!result.success, qPrintable(result.full_text()));
        const QString expected = dangling ? QStringLiteral("link that leads nowhere")
                                          : QStringLiteral("outside the Cloud Worker's home");
        QVERIFY2(result.full_text().contains(expected), qPrintable(result.full_text()));
        if (dangling)
            QVERIFY2(!QFileInfo::exists(target), qPrintable(read_all(target)));
        else
            QCOMPARE(read_all(target), OUTSIDE_CONTENT);
        QFile::remove(planted);
    }

    void model_builds_stay_in_the_home_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("dangling");
        QTest::addColumn<QString>("error");
        QTest::newRow("build log, dangling link") << "experiment/build.log" << true << "link";
        QTest::newRow("build log, live link") << "experiment/build.log" << false << "link";
        QTest::newRow("job folder, live link") << ".build" << false << "already holds a job folder";
        QTest::newRow("log folder, live link") << "experiment" << false << "link";
        // The builder's own writes: the model goes to a temporary name first. No error: the
        // build replaces the link and ends well.
        QTest::newRow("model file, dangling link") << "model.pkl.tmp" << true << "";
    }

    // A model build writes its version folder, job folder and log where a link planted in the
    // version folder (named by the time the build starts) would lead them out of the home: the
    // build is refused and nothing lands outside.
    void model_builds_stay_in_the_home()
    {
        QFETCH(QString, planted);
        QFETCH(bool, dangling);
        QFETCH(QString, error);
        worker().put(QStringLiteral("cities.csv"), "id,city\n1,Lima\n2,Oslo\n3,Lima\n4,Oslo\n5,Lima\n6,Oslo\n");
        QVERIFY(api_manager_glbl()
                    .get_op_result(run_steps({load_step(std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("cities.csv")))}),
                                   client())
                    .success);
        QTemporaryDir outside;
        const bool folder = !planted.contains(QLatin1Char('.')) || planted == QLatin1String(".build");
        const QString target = folder ? outside.path() : outside.filePath(QStringLiteral("target"));
        if (!dangling && !folder)
            QVERIFY(write_all(target, OUTSIDE_CONTENT));

        // The version folder is named by the start's local time to the millisecond: the link
        // waits in every name of the next seconds.
        const QString models = worker().path(QStringLiteral("models/city_model"));
        QDir(models).removeRecursively();
        const QDateTime start = QDateTime::currentDateTime();
        constexpr int window_ms = 4000;
        for (int ms = 0; ms < window_ms; ++ms) {
            const QString version = models + QStringLiteral("/v")
                                    + start.addMSecs(ms).toString(QStringLiteral("yyyyMMdd_HHmmss_zzz"));
            const QString link = version + QLatin1Char('/') + planted;
            QVERIFY(QDir().mkpath(QFileInfo(link).path()));
            QVERIFY(QFile::link(target, link));
        }

        auto config = std::make_shared<ModelConfig>();
        config->model_name = QStringLiteral("city model");
        config->target = QStringLiteral("city");
        config->problem_type = QStringLiteral("CLASSIFICATION");
        config->limit_to_models = QStringLiteral("linear");
        const auto response = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), client());
        QVERIFY2(QDateTime::currentDateTime() < start.addMSecs(window_ms), "the build started after the planted names");
        if (error.isEmpty()) {
            QVERIFY2(response->op_result.success, qPrintable(response->op_result.full_text()));
            ModelConfigPtr record = response->model_config;
            QTRY_VERIFY_WITH_TIMEOUT(
                (record = api_manager_glbl().get_response(CreateModelRequest(record, true, 0), client())->model_config)->state
                    == ModelDef::MODEL_STATE_COMPLETED,
                120000);
            QVERIFY2(!record->errors, qPrintable(record->errors.value_or(QString())));
            const QString version = worker().local_path(record->model_dir);
            QVERIFY(QFileInfo(version + QStringLiteral("/model.pkl")).isFile());
            QVERIFY(!QFileInfo(version + QStringLiteral("/model.pkl")).isSymLink());
        } else {
            QVERIFY2(!response->op_result.success, qPrintable(response->op_result.full_text()));
            QVERIFY2(response->op_result.full_text().contains(error), qPrintable(response->op_result.full_text()));
        }
        if (folder)
            QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                     QStringList());
        else if (dangling)
            QVERIFY2(!QFileInfo::exists(target), qPrintable(read_all(target)));
        else
            QCOMPARE(read_all(target), OUTSIDE_CONTENT);
        QDir(models).removeRecursively();
    }

    void writes_race_planted_links_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("csv export") << "csv";
        QTest::newRow("parquet export") << "parquet";
        QTest::newRow("generated code") << "code";
        QTest::newRow("upload") << "upload";
    }

    // A folder of the home that turns into a link out of it and back, over and over, while
    // the worker writes into it: the check of the path and the write see different folders,
    // and the write must still never land outside.
    void writes_race_planted_links()
    {
        QFETCH(QString, kind);
        QVERIFY(load_home_data().success);
        QTemporaryDir outside;
        const QString folder = kind == QLatin1String("code") ? worker().path(QStringLiteral("exports/race"))
                                                             : worker().path(QStringLiteral("race"));
        const QString swapped = folder + QStringLiteral(".swap");
        const auto clear = [&] {
            for (const QString &path : {folder, swapped}) {
                if (!QFile::remove(path))
                    QDir(path).removeRecursively();
            }
        };
        clear();
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(outside.path(), swapped));
        const QByteArray a = QFile::encodeName(folder), b = QFile::encodeName(swapped);
        std::atomic<bool> stop = false;
        std::thread flipper([&] {
            while (!stop)
                ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
        });
        for (int attempt = 0; attempt < 150; ++attempt) {
            if (kind == QLatin1String("code")) {
                GenerateCodeRequest request;
                request.template_list = {QStringLiteral("PYTHON_LIB")};
                request.worksheet_name = QStringLiteral("p");
                request.export_name = QStringLiteral("race");
                request.app_user_name = QStringLiteral("ann");
                api_manager_glbl().get_response(request, client());
            } else if (kind == QLatin1String("upload")) {
                UploadChunkRequest request;
                request.path = HOME + QStringLiteral("race/up.bin");
                request.transfer_id = QUuid::createUuid().toString(QUuid::Id128);
                request.offset = 0;
                request.chunk = "chunk";
                api_manager_glbl().get_op_result(request, client());
            } else {
                ExportDataRequest request;
                request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("race/x.") + kind);
                api_manager_glbl().get_op_result(request, client());
            }
        }
        stop = true;
        flipper.join();
        clear();
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

int run_tst_worker_attacks_paths(int argc, char **argv)
{
    TstWorkerAttacksPaths test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_paths.moc"
