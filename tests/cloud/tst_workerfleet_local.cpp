// End to end: the Cloud Worker manager launches, stops, starts and terminates a real zlv-worker
// of this computer, answering its boxes as a user would.
#include "cloud/workerfleet.h"

#include "foundation/jobcontrol.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/cloud_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/cloud/cloud_node.h"
#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QMainWindow>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

class TstWorkerFleetLocal : public QObject
{
    Q_OBJECT

private:
    QMainWindow window;

    static QList<LocalWorker> running_workers()
    {
        QList<LocalWorker> running;
        for (const LocalWorker &worker : ContainerHelper().list_workers())
            if (worker.running)
                running << worker;
        return running;
    }

private slots:
    void initTestCase()
    {
        ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
        APIManager::wait_poll_secs = 1;
        QVERIFY(CloudStore::set_cloud_config_list({}).success);
        QVERIFY(CloudStore::set_k8s_config_list({}).success);
        QVERIFY(core_conf_glbl().set_cloud__local_container_enabled(true).success);
    }
    void cleanupTestCase()
    {
        for (const LocalWorker &worker : ContainerHelper().list_workers())
            ContainerHelper().terminate_worker(worker.instance_id);
    }

    void launch_stop_start_terminate()
    {
        CloudAppManager fleet;
        fleet.set_main_win(&window);
        const QList<CloudRegionPtr> regions = fleet.get_region_list();
        QCOMPARE(regions.size(), 1);
        const CloudRegionPtr region = regions.first();
        QVERIFY(region->is_local_container());

        // Launch: the start notice, then the ready box once the worker answers.
        ModalScript script;
        fleet.launch_with_dialog(region);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("Starting your Cloud Worker.\n\nIt should be ready in less than a minute."));
        QTRY_COMPARE_WITH_TIMEOUT(script.last().text, QStringLiteral("Your Cloud Worker is ready."), 30000);
        QCOMPARE(running_workers().size(), 1);
        QCOMPARE(fleet.get_node_list(region).size(), 1);
        CloudNodePtr node = fleet.get_node_list(region).first();
        QVERIFY(node->ready);
        QCOMPARE(node->instance_id, running_workers().first().instance_id);

        // Its disk figures are those of the disk its home is on, as df reports them before and
        // after it measured (other programs may write or free space meanwhile).
        const auto df_figures = [] {
            QProcess df;
            df.start(QStringLiteral("df"), {QStringLiteral("-B1"), QStringLiteral("--output=size,avail"),
                                            running_workers().first().home()});
            df.waitForFinished(10000);
            const QStringList figures =
                QString::fromLatin1(df.readAllStandardOutput()).split(QLatin1Char('\n')).value(1).simplified().split(QLatin1Char(' '));
            return std::pair{figures.value(0).toLongLong(), figures.value(1).toLongLong()};
        };
        const auto [total_before, free_before] = df_figures();
        fleet.refresh_node_system_stat(node);
        QTRY_VERIFY_WITH_TIMEOUT(node->system_stat().disk_total_bytes.has_value(), 15000);
        const auto [total_after, free_after] = df_figures();
        QVERIFY(total_before > 0 && total_before == total_after);
        QCOMPARE(*node->system_stat().disk_total_bytes, total_before);
        const qint64 slack = 256LL << 20;
        const qint64 free = *node->system_stat().disk_free_bytes;
        QVERIFY2(free >= std::min(free_before, free_after) - slack && free <= std::max(free_before, free_after) + slack,
                 qPrintable(QStringLiteral("%1 free, df said %2 then %3").arg(free).arg(free_before).arg(free_after)));

        // A worker of this computer is never warned about disk space (it is this computer's).
        node->set_system_stat({.disk_free_percentage = 0.0, .free_mem_percentage = 90.0, .free_workers = 10});
        fleet.warn_user_if_there_is_low_capacity(region);
        QCOMPARE(script.last().text, QStringLiteral("Your Cloud Worker is ready."));

        // One local worker at a time.
        const int boxes = script.count();
        fleet.launch_with_dialog(region);
        QCOMPARE(script.count(), boxes + 1);
        QVERIFY(script.last().text.startsWith(QStringLiteral("You can only run one local container on your laptop.")));

        // Stop: not ready at once, the process ends, and a refresh lists it stopped.
        fleet.stop_node(node);
        QVERIFY(!node->ready);
        QTRY_COMPARE_WITH_TIMEOUT(running_workers().size(), 0, 15000);
        fleet.refresh_nodes_async(region);
        QTRY_COMPARE_WITH_TIMEOUT(fleet.get_node_list(region).first()->state, CloudNode::STOPPED, 10000);
        node = fleet.get_node_list(region).first();
        QVERIFY(!node->ready);

        // Start: running and ready again.
        fleet.start_or_reboot(node, false);
        QTRY_COMPARE_WITH_TIMEOUT(script.last().text, QStringLiteral("Your Cloud Worker is ready."), 30000);
        QCOMPARE(running_workers().size(), 1);
        QVERIFY(fleet.get_node_list(region).first()->ready);

        // Terminate: asked first; the worker and its folder are gone, and the list is empty.
        script.answer(ModalSeam::Answer::pressed(MsgBox::Yes));
        fleet.terminate_node(fleet.get_node_list(region).first());
        QTRY_COMPARE_WITH_TIMEOUT(ContainerHelper().list_workers().size(), 0, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(fleet.get_node_list(region).size(), 0, 10000);
        QTRY_VERIFY(thread_manager_glbl().dynamic_threads().isEmpty());
    }

    void starting_notice_closes_when_the_worker_is_ready()
    {
        CloudAppManager fleet;
        fleet.set_main_win(&window);
        const CloudRegionPtr region = fleet.get_region_list().first();
        ModalScript script;
        bool starting_closed = false;
        // The user leaves the starting notice open until the next box comes.
        script.answer([&](const ModalSeam::Request &request) {
            QObject::connect(request.dialog, &QDialog::finished, [&] { starting_closed = true; });
            if (!QTest::qWaitFor([&] { return script.count() >= 2; }, 30000))
                qWarning("the ready box did not come while the starting notice was open");
            return ModalSeam::Answer::pressed(QMessageBox::Ok);
        });
        fleet.launch_with_dialog(region);
        QCOMPARE(script.count(), 2);
        QCOMPARE(script.requests().first().text,
                 QStringLiteral("Starting your Cloud Worker.\n\nIt should be ready in less than a minute."));
        QCOMPARE(script.last().text, QStringLiteral("Your Cloud Worker is ready."));
        QVERIFY(starting_closed);
        QTRY_VERIFY(thread_manager_glbl().dynamic_threads().isEmpty());
        for (const LocalWorker &worker : ContainerHelper().list_workers())
            ContainerHelper().terminate_worker(worker.instance_id);
    }

    void launch_is_refused_beside_a_worker_the_page_has_not_listed()
    {
        CloudAppManager fleet;
        fleet.set_main_win(&window);
        const CloudRegionPtr region = fleet.get_region_list().first();
        QVERIFY(cloud_manager_glbl().refresh_node_list(region).success);
        QVERIFY(fleet.get_node_list(region).isEmpty());
        // A worker the manager has not listed yet (as just after the client started): this
        // computer's workers are asked as they are now, so it still counts.
        const LocalWorker older = ContainerHelper().launch_worker(QStringLiteral("Older worker"));
        QVERIFY(older.port != 0);
        ModalScript script;
        fleet.launch_with_dialog(region);
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().icon, QMessageBox::Warning);
        QCOMPARE(script.last().text, QStringLiteral("You can only run one local container on your laptop.\n\nTo start a "
                                                    "new container, please terminate the running one first, or use the "
                                                    "cloud for unlimited containers."));
        QCOMPARE(ContainerHelper().list_workers().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 30000);
        for (const LocalWorker &worker : ContainerHelper().list_workers())
            ContainerHelper().terminate_worker(worker.instance_id);
    }

    // The terminal of a worker of this computer: the command handed to the terminal program, run
    // as that program runs it, opens the shell in the worker's own home.
    void terminal_opens_the_shell_in_the_worker_s_home()
    {
        const LocalWorker worker = ContainerHelper().launch_worker(QStringLiteral("Shell worker"));
        const auto terminate = qScopeGuard([&] {
            ContainerHelper().terminate_worker(worker.instance_id);
            QFile::remove(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("ssh/") + worker.instance_id + QStringLiteral(".sh")));
        });
        QTemporaryDir bin;
        const QString seen = bin.filePath(QStringLiteral("pwd.txt"));
        const auto program = [&bin](const QString &name, const QByteArray &body) {
            QFile file(bin.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n" + body);
            file.close();
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        };
        // The interactive shell says where it was started, and ends; any other runs as it would.
        const QByteArray where = QFile::encodeName(seen);
        program(QStringLiteral("bash"), "if [ \"$1\" = -i ]; then pwd -P > '" + where + ".tmp' && mv '" + where + ".tmp' '"
                                            + where + "'; exit 0; fi\nexec /bin/bash \"$@\"\n");
        // The terminal runs what follows its "--", with no keyboard.
        program(QStringLiteral("gnome-terminal"), "shift\nexec \"$@\" < /dev/null\n");
        const QByteArray saved_path = qgetenv("PATH");
        const auto restore = qScopeGuard([&] { qputenv("PATH", saved_path); });
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + saved_path);

        CloudAppManager fleet;
        fleet.set_main_win(&window);
        fleet.host_os = CloudAppManager::HostOS::Linux;
        ModalScript script;
        fleet.ssh_node(worker.to_node());
        QCOMPARE(script.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(seen), 15000);
        QFile started_in(seen);
        QVERIFY(started_in.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLocal8Bit(started_in.readAll()).trimmed(), QFileInfo(worker.home()).canonicalFilePath());
    }

    // The log the Cloud page shows for a worker of this computer is its log file, whole.
    void log_shown_is_the_worker_s_log_file()
    {
        LocalWorker worker = ContainerHelper().launch_worker(QStringLiteral("Log worker"));
        const auto terminate = qScopeGuard([&] { ContainerHelper().terminate_worker(worker.instance_id); });
        // Stopped, it writes no more while the log is read.
        ContainerHelper().stop_worker(worker.instance_id);
        QFile file(worker.log_file());
        QVERIFY(file.open(QIODevice::Append));
        file.write("2024-05-01 10:00:00 info loaded \"Z\u00fcrich \u6771\u4eac.csv\"\n2024-05-01 10:00:01 error step failed\n");
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(file.readAll());
        file.close();
        QVERIFY2(log.contains(QStringLiteral("zlv-worker listening on")), qPrintable(log));

        CloudAppManager fleet;
        fleet.set_main_win(&window);
        std::optional<QString> shown;
        QString title;
        fleet.log_viewer = [&](QWidget *, const QString &text, const QString &viewer_title) {
            shown = text;
            title = viewer_title;
            return false;
        };
        ModalScript script;
        fleet.get_node_logs(worker.to_node());
        QTRY_VERIFY_WITH_TIMEOUT(shown.has_value(), 15000);
        // A worker of this computer keeps no audit log.
        QCOMPARE(*shown, QStringLiteral("Audit Log:\n\nCore Log:\n") + QString(log).replace(QStringLiteral("\\n"), QStringLiteral("\n")));
        QCOMPARE(title, QStringLiteral("Cloud Worker Log"));
        QTRY_VERIFY(!fleet.node_logs_thread);
    }
};

QTEST_MAIN(TstWorkerFleetLocal)
#include "tst_workerfleet_local.moc"
