// A real zlv-worker killed outright (kill -9) in the middle of its work: what it started dies
// with it, and the next worker on the same home cleans what it left and reports its build
// failed.
#include "serverfixtures.h"
#include "recipe_steps.h"
#include "test_files.h"
#include "worker_probes.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheets/steps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtConcurrent>

#include <algorithm>

#include <signal.h>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// The names the worker lists in one of its folders.
QStringList listed(const WebsClientPtr &client, const QString &folder)
{
    GetObjectStorageMetaRequest request;
    request.prefix = HOME + folder;
    const auto response = api_manager_glbl().get_response(request, client);
    if (!response->op_result.success)
        return {QStringLiteral("<failed: %1>").arg(response->op_result.full_text())};
    QStringList names;
    for (const ObjectStorageMeta &meta : response->meta_list)
        names << meta.name;
    return names;
}

} // namespace

class TstWorkerAttacksDebris : public QObject
{
    Q_OBJECT

    std::unique_ptr<fixtures::WorkerSession> _session;

private slots:
    void initTestCase() { _session = std::make_unique<fixtures::WorkerSession>(); }
    void cleanupTestCase() { _session.reset(); }

    // A Python step, a web service, an upload and a model build run as the worker is killed: the
    // processes go with it; the next worker on the home removes the dead one's job folder, part
    // file, export temporary file and scratch folder (never a live process's) and the build's copy
    // of the rows, and reports the build failed.
    void a_killed_worker_leaves_no_debris()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // A stand-in for Jupyter: a web server on the port it is given.
        QTemporaryDir bin;
        QFile jupyter(bin.filePath(QStringLiteral("jupyter-lab")));
        QVERIFY(jupyter.open(QIODevice::WriteOnly));
        jupyter.write("#!/bin/sh\n"
                      "for a in \"$@\"; do case $a in --port=*) port=${a#--port=};; esac; done\n"
                      "exec python3 -m http.server \"$port\" --bind 127.0.0.1\n");
        jupyter.close();
        jupyter.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        Worker worker("0123456789abcdef0123456789abcdef", bin.path());
        worker.stop();
        QProcessEnvironment environment = worker.process.processEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), temp.path());
        worker.process.setProcessEnvironment(environment);
        QVERIFY(worker.start());
        const qint64 dead_pid = worker.process.processId();
        const auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("files"));

        worker.put(QStringLiteral("data/train.csv"), slow_training_rows(100000));
        worker.put(QStringLiteral("ids.csv"), "id\n1\n2\n");
        const auto builder_slot = std::make_shared<WebsClient>(worker.node, QStringLiteral("build"));
        QVERIFY(run_steps(builder_slot, {load_step(HOME + QStringLiteral("data/train.csv"))}).success);
        auto config = std::make_shared<ModelConfig>();
        config->model_name = QStringLiteral("kind prediction");
        config->target = QStringLiteral("kind");
        config->problem_type = QStringLiteral("CLASSIFICATION");
        config->re_sample_size = 0;
        const auto started = api_manager_glbl().get_response(CreateModelRequest(config, false, 0), builder_slot);
        QVERIFY2(started->op_result.success, qPrintable(started->op_result.full_text()));
        const ModelConfigPtr record = started->model_config;
        QVERIFY(record && !record->model_dir.isEmpty());

        // A Python step that outlasts the worker.
        const auto python_slot = std::make_shared<WebsClient>(worker.node, QStringLiteral("python"));
        const StepPtr slow_python = make_step(
            StepType::RUN_CODE,
            {{StepParam::CODE_BLOCK,
              Step::encode_code_block("import time\n\ndef wait(df):\n    time.sleep(300)\n    return df\n")},
             {StepParam::CODE_BLOCK_IS_ENCODED, true}});
        QFuture<OPResult> python_run = QtConcurrent::run(
            [python_slot, slow_python] { return run_steps(python_slot, {load_step(HOME + QStringLiteral("ids.csv")), slow_python}); });
        const QStringList python{QStringLiteral("zlv_runner.py"), QFileInfo(temp.path()).canonicalFilePath()};
        const QStringList builder{QStringLiteral("zlv_model.py"), QFileInfo(worker.home()).canonicalFilePath()};
        QTRY_VERIFY_WITH_TIMEOUT(!processes_with(python).isEmpty(), 30000);
        QVERIFY(!processes_with(builder).isEmpty());
        StartServiceRequest start_service;
        start_service.svc_name = QStringLiteral("jupyter_lab");
        const auto service = api_manager_glbl().get_response(start_service, client);
        QVERIFY2(service->op_result.success, qPrintable(service->op_result.full_text()));
        const QStringList web_service{QStringLiteral("http.server"), QString::number(service->port)};
        QVERIFY(!processes_with(web_service).isEmpty());
        // Should one outlive the test, it goes with it.
        const auto reap = qScopeGuard([python, builder, web_service] {
            for (const qint64 pid : processes_with(python) + processes_with(builder) + processes_with(web_service))
                ::kill(pid_t(pid), SIGKILL);
        });

        // An upload half done.
        UploadChunkRequest first_chunk;
        first_chunk.path = HOME + QStringLiteral("in/upload.bin");
        first_chunk.transfer_id = QUuid::createUuid().toString(QUuid::Id128);
        first_chunk.offset = 0;
        first_chunk.chunk = QByteArray(1000, 'u');
        const OPResult chunk_sent = api_manager_glbl().get_op_result(first_chunk, client);
        QVERIFY2(chunk_sent.success, qPrintable(chunk_sent.full_text()));
        const QString in_folder = QDir(worker.home()).filePath(QStringLiteral("in"));
        QCOMPARE(QDir(in_folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
        // Exports under way: one of this worker, one of a process that lives on.
        const QString dead_export = worker.path(QStringLiteral("out/.big.csv.zlv%1-Ab12Cd.tmp").arg(dead_pid));
        const QString live_export =
            worker.path(QStringLiteral("out/.big.csv.zlv%1-Ef34Gh.tmp").arg(QCoreApplication::applicationPid()));
        write_file(dead_export, "half an export");
        write_file(live_export, "another process's export");
        write_file(worker.path(QStringLiteral("out/kept.csv")), "a\n1\n");
        // Export scratch folders (an Excel export writes through one): the dead worker's and a
        // live process's.
        const QString dead_scratch = worker.path(QStringLiteral("out/.big.xlsx.zlv%1-k3j9x.tmp").arg(dead_pid));
        const QString live_scratch =
            worker.path(QStringLiteral("out/.big.xlsx.zlv%1-p4q8r.tmp").arg(QCoreApplication::applicationPid()));
        write_file(dead_scratch + QStringLiteral("/big.xlsx"), "half a workbook");
        write_file(dead_scratch + QStringLiteral("/.inner.zlv1-a.tmp/part"), "nested");
        write_file(live_scratch + QStringLiteral("/big.xlsx"), "another process's workbook");
        // The build's job folder holds the training rows while it runs.
        const QString job_dir = worker.local_path(record->model_dir) + QStringLiteral("/.build");
        QVERIFY2(!QDir(job_dir).entryList({QStringLiteral("data.*")}, QDir::Files).isEmpty(),
                 qPrintable(entries_under(job_dir).join(QLatin1Char('\n'))));
        // Files still being written are not the user's to see.
        QCOMPARE(listed(client, QStringLiteral("in/")), QStringList());
        QCOMPARE(listed(client, QStringLiteral("out/")), QStringList{QStringLiteral("kept.csv")});

        worker.stop();
        QVERIFY(!python_run.result().success);
        QTRY_VERIFY_WITH_TIMEOUT(processes_with(python).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(processes_with(builder).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(processes_with(web_service).isEmpty(), 10000);

        QVERIFY(worker.start());
        // The dead worker's temporary folder (the Python step's input rows) goes.
        QTRY_VERIFY_WITH_TIMEOUT(!entries_under(temp.path()).join(QLatin1Char('\n')).contains(QStringLiteral("pyrun-")),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(QDir(in_folder).entryList(QDir::Files | QDir::Hidden), QStringList(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(dead_export), 10000);
        QVERIFY(QFileInfo::exists(live_export));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(dead_scratch), 10000);
        QVERIFY(QFileInfo::exists(live_scratch + QStringLiteral("/big.xlsx")));
        // Of the killed build's job folder only its record stays: no copy of the rows.
        QStringList job_files = QDir(job_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        job_files.sort();
        QCOMPARE(job_files, (QStringList{QStringLiteral("job.json"), QStringLiteral("status.json")}));
        QCOMPARE(listed(client, QStringLiteral("out/")), QStringList{QStringLiteral("kept.csv")});

        const auto status = api_manager_glbl().get_response(CreateModelRequest(record, true, 0), builder_slot);
        QVERIFY2(status->op_result.success, qPrintable(status->op_result.full_text()));
        QVERIFY(status->model_config);
        QCOMPARE(status->model_config->state, ModelDef::MODEL_STATE_COMPLETED);
        QVERIFY(!status->model_config->score);
        QCOMPARE(status->model_config->errors.value_or(QString()),
                 QStringLiteral("The build was interrupted by a restart of the Cloud Worker."));
        QVERIFY2(status->current_log.contains(QStringLiteral(" - Build failed: The build was interrupted by a restart of "
                                                             "the Cloud Worker.\n")),
                 qPrintable(status->current_log));
    }
};

int run_tst_worker_attacks_debris(int argc, char **argv)
{
    TstWorkerAttacksDebris test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_debris.moc"
