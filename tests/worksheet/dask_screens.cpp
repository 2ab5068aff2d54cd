// Walks through the DASK engine as a new user would, on a Cloud Worker of this computer, and
// renders each step to PNG (not a test): dask_screens <output folder> <csv file> [dark]. A page
// over the local file moves to the worker, the Worker dialog sets the DASK engine, a step runs,
// the data is exported and so is the code, and the exported script runs with python3. The worker
// is launched through the local engine and removed at the end.
#include "../testsupport/scripted_configfleet.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "common/commonwidgets_forms.h"
#include "common/commonwidgets_sampling.h"
#include "common/commonwidgets_statusbar.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "dialogs/codeexportdialog.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/savedialog.h"
#include "dialogs/workerconfigdialog.h"
#include "platformbase/iconbank.h"
#include "worksheet/codeexport.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"

#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

// Polls `done` about every 50 ms while the event loop runs, so signals, timers and repaints go on
// during the wait. The last call after the loop makes the result tell how things stand on return:
// a condition met just at the deadline still counts. `done` is called many times, so it must only
// look and change nothing.
static bool wait_until(const std::function<bool()> &done, int msec = 180000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msec)
        QTest::qWait(50);
    return done();
}

// Returns 1 when the folder or the CSV file is not given, 2 when a check failed, else 0. A failed
// check is only noted and the walk goes on; the stages that need the page on the worker are
// skipped when there is none.
int main(int argc, char **argv)
{
    if (argc < 3)
        return 1;
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    const QString csv = QString::fromLocal8Bit(argv[2]);
    const bool dark = argc > 3 && QByteArray(argv[3]) == "dark";
    // Qt sees only the program name, so the folder, the file and "dark" are not taken for its own
    // options. QApplication keeps a reference to this count, so the variable has to outlive it.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    app.setStyle(QStringLiteral("Fusion"));
    api_manager_glbl().set_transport(std::make_shared<WebsocketTransport>());
    const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    // The wait lets layout and painting finish before the grab. The theme is part of the file
    // name, so a light and a dark run can share a folder: "3_on_worker" becomes
    // 3_on_worker_light.png or 3_on_worker_dark.png.
    const auto save = [&](QWidget *widget, const QString &name) {
        QTest::qWait(200);
        const QString path = QDir(out_dir).filePath(name + theme + QStringLiteral(".png"));
        widget->grab().save(path);
        std::printf("%s\n", qPrintable(path));
    };

    // Has to come before the launch below. The path starts from the folder of this executable, so
    // the current directory does not matter.
    ContainerHelper::set_worker_program(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../../zlv-worker")));
    ContainerHelper engine;
    const LocalWorker worker = engine.launch_worker(QStringLiteral("worker-1"));
    const std::shared_ptr<CloudNode> node = worker.to_node();
    // Knows just the node launched above, with its region as the preferred one. Being declared
    // before the window, it is destroyed after it.
    ScriptedConfigFleet fleet;
    fleet.regions = {node->region};
    fleet.preferred = node->region;
    fleet.add(node);

    WSTab::register_page_maker();
    AppStarter starter(&app);
    if (dark)
        starter.set_dark_theme();
    else
        starter.set_light_theme();
    // The icon bank has a dark flag of its own, set here to match the theme before the window is
    // built.
    icons_glbl().is_dark_mode = dark;
    icons_glbl().reset_icons();
    // Nobody sits at the screen, so a dialog asked for at startup is answered as cancelled. Each
    // stage below puts in its own handler before it triggers a dialog.
    ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
    MainWin window(&starter, false, {});
    window.resize(1360, 760);
    window.show();
    window.toggle_welcome(false);
    QTest::qWait(300);
    // Looked up afresh each time, because a move to another worker or engine brings a page with
    // another tab id. Null when the current tab is not a worksheet.
    const auto current_page = [&window]() { return dynamic_cast<WSTab *>(window.pagedeck->get_current_sheetpage()); };
    // The id must differ from the old one, because the old page may still be current and ready
    // just after the change is asked for. With settled(77), page 77 never counts, however ready it
    // is.
    const auto settled = [&](int old_tab_id) {
        return wait_until([&] {
            WSTab *page = current_page();
            return page && page->tab_id != old_tab_id && page->ready() && page->gridmodel;
        });
    };
    QStringList problems;

    // A page over the user's own file.
    std::shared_ptr<WSTab> page = Tab::create<WSTab>(77, QStringLiteral("customers"), std::make_shared<LocalFileConnConf>(csv));
    window.pagedeck->add_tab(page);
    page->open();
    wait_until([&] { return page->ready() && page->gridmodel; });
    save(&window, QStringLiteral("1_local_worksheet"));

    // Moved to the worker with the Worker dialog; the notice of the upload is answered.
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        // The handler stands in for the user: it shows the dialog, sets it, takes the picture and
        // clicks OK so that the dialog's own button code runs, then gives the caller the result.
        if (auto *dialog = qobject_cast<CloudWorkerConfigDialog *>(request.dialog)) {
            dialog->show();
            // The one worker listed: this computer's region names it.
            QComboBox *combo = dialog->ui->cloud_nodes_combo;
            // Looks the entry up by its item data, not by its position in the list.
            combo->setCurrentIndex(combo->findData(0));
            save(dialog, QStringLiteral("2_move_to_worker"));
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        if (auto *box = qobject_cast<QMessageBox *>(request.dialog)) {
            box->show();
            save(box, QStringLiteral("2b_upload_notice"));
            return ModalSeam::Answer::pressed(QMessageBox::Ok);
        }
        return ModalSeam::Answer::cancelled();
    });
    page->start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    if (!settled(77))
        problems << QStringLiteral("the page did not move to the worker");
    save(&window, QStringLiteral("3_on_worker"));

    // The engine, in the Worker dialog's advanced sampling settings.
    WSTab *on_worker = current_page();
    // Copied before the engine changes, so the comparison afterwards does not touch a page that
    // may be gone by then.
    const int on_worker_id = on_worker ? on_worker->tab_id : -1;
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        if (auto *advanced = qobject_cast<AdvancedSettingsDialog *>(request.dialog)) {
            advanced->show();
            QComboBox *combo = advanced->ui->engine_combo_box;
            combo->setCurrentIndex(combo->findData(int(ZLVEng::DASK)));
            save(advanced, QStringLiteral("4b_engine_dask"));
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        if (auto *dialog = qobject_cast<CloudWorkerConfigDialog *>(request.dialog)) {
            dialog->show();
            save(dialog, QStringLiteral("4_worker_dialog_engine"));
            // This click asks for the advanced dialog, which comes back into this same handler
            // through the branch above. Picture 4b is therefore taken inside the click, and 4c
            // after it shows the engine already chosen.
            dialog->sampling_settings_widget->ui->advanced_settings_push_button->click();
            save(dialog, QStringLiteral("4c_worker_dialog_dask"));
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        return ModalSeam::Answer::cancelled();
    });
    if (on_worker)
        on_worker->start_cloud_worker_config_task(CloudWorkerConfigTask::CHANGE_ENGINE);
    if (!settled(on_worker_id))
        problems << QStringLiteral("the page did not come back on the DASK engine");
    WSTab *on_dask = current_page();
    save(&window, QStringLiteral("5_on_dask"));
    if (!on_dask || !on_dask->node_eng_conf || on_dask->node_eng_conf->eng_type != ZLVEng::DASK)
        problems << QStringLiteral("the page's engine is not DASK");
    // Checks what the user can read, besides the page's own setting above. A label that is not
    // found counts as a problem too.
    if (auto *shape = window.findChild<QLabel *>(QStringLiteral("shape_label")); !shape || !shape->text().contains("Engine: DASK"))
        problems << QStringLiteral("the status does not show the engine");

    // A step: a filter, on the spend of the sample file or else on the first column.
    if (on_dask) {
        // A file with the columns region and spend gets "col[spend] > 100"; one with region and
        // sales gets "col[region] != BLANK".
        const QStringList columns = on_dask->wsm->ws->df.get()->column_names();
        const QString filter = columns.contains(QStringLiteral("spend"))
                                   ? QStringLiteral("col[spend] > 100")
                                   : QStringLiteral("col[%1] != BLANK").arg(columns.value(0));
        std::printf("filter %s\n", qPrintable(filter));
        on_dask->_run_step(make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, filter}}));
        // The run's figures, once the worker has some.
        wait_until([&] {
            // Searched for on each poll, as the bar may appear only after the run has begun. The
            // outcome is not checked: if no bar is seen, the walk goes on after a minute.
            auto *progress = on_dask->tab_widget->findChild<QProgressBar *>(QStringLiteral("worker_run_progress"));
            return progress && progress->isVisible();
        }, 60000);
        save(&window, QStringLiteral("6_step_running"));
        wait_until([&] {
            // A missing job counts as ended, so both a ready page and no running thread are
            // needed.
            const auto &job = on_dask->step_runner().step_thread;
            return on_dask->ready() && !(job && job->in_progress());
        });
        save(&window, QStringLiteral("6b_step_done"));
    }

    // The export dialog as the user sees it, then an export to the worker's home.
    const QString exported = QStringLiteral("/home/ubuntu/out/customers_dask.csv");
    if (on_dask) {
        // This first pass is only for the picture, and the dialog is cancelled. The real export
        // hands a filled-in outcome straight to the page's OK handler below.
        ModalSeam::set_handler([&](const ModalSeam::Request &request) {
            if (auto *dialog = qobject_cast<SaveDialog *>(request.dialog)) {
                dialog->show();
                save(dialog, QStringLiteral("7_export_dialog"));
            }
            return ModalSeam::Answer::cancelled();
        });
        on_dask->save(SaveMode::EXPORT_DATA);
        SaveDialogOutcome outcome;
        outcome.output_conn_conf = std::make_shared<NodeFileConnConf>(exported);
        ModalSeam::set_handler([&](const ModalSeam::Request &request) {
            if (auto *box = qobject_cast<QMessageBox *>(request.dialog)) {
                box->show();
                save(box, QStringLiteral("7b_export_notice"));
            }
            return ModalSeam::Answer::cancelled();
        });
        on_dask->_on_save_dialog_ok(outcome);
        // Gives the export time to start; the page could otherwise still be ready from before, and
        // the wait would end at once.
        QTest::qWait(300);
        wait_until([&] { return on_dask->ready(); });
        save(&window, QStringLiteral("7c_exported"));
        // The same file seen from this computer: /home/ubuntu/out/customers_dask.csv on the worker
        // is out/customers_dask.csv under the worker's home folder here.
        const QString written = QDir(worker.home()).filePath(QStringLiteral("out/customers_dask.csv"));
        std::printf("export: %s, %lld bytes\n", qPrintable(written), QFileInfo(written).size());
        if (!QFileInfo::exists(written))
            problems << QStringLiteral("no exported file");
    }

    // Code export with the page's engine, and the script run by python3.
    if (on_dask) {
        ModalSeam::set_handler([&](const ModalSeam::Request &request) {
            if (auto *dialog = qobject_cast<CodeExportDialog *>(request.dialog)) {
                dialog->show();
                // The box is read and not set, since the dialog should already follow the page's
                // engine.
                if (!dialog->ui->daskCheckBox->isChecked())
                    problems << QStringLiteral("the code export does not start from the page's engine");
                dialog->ui->pythonLibCheckBox->setChecked(true);
                save(dialog, QStringLiteral("8_code_export_dialog"));
                return ModalSeam::Answer::result(QDialog::Accepted);
            }
            if (auto *box = qobject_cast<QMessageBox *>(request.dialog)) {
                box->show();
                save(box, QStringLiteral("8b_code_export_done"));
            }
            return ModalSeam::Answer::cancelled();
        });
        on_dask->on_export_code();
        // A reference to the page's own pointer, not a copy, so it follows a thread set later and
        // turns null when the thread object is deleted.
        const QPointer<ExportCodeThread> &export_job = on_dask->code_export().export_code_thread;
        wait_until([&] { return export_job && !export_job->in_progress() && on_dask->ready(); });
        QTest::qWait(500);
        save(&window, QStringLiteral("8c_after_code_export"));
        QStringList scripts;
        if (export_job)
            scripts = export_job->result_file_list;
        std::printf("exported code: %s\n", qPrintable(scripts.join(QStringLiteral(", "))));
        QString script;
        for (const QString &file : scripts) {
            // Takes report.py but not report_dag.py; with several matches the last one wins. The
            // worker's home prefix is cut off by length, and the rest must not begin with a slash,
            // because QDir::filePath returns an absolute path unchanged.
            if (file.endsWith(QLatin1String(".py")) && !file.endsWith(QLatin1String("_dag.py")))
                script = QDir(worker.home()).filePath(file.mid(qstrlen(CoreDef::NODE_HOME_PATH)));
        }
        if (script.isEmpty()) {
            problems << QStringLiteral("no script exported");
        } else {
            QFile file(script);
            file.open(QIODevice::ReadOnly);
            QPlainTextEdit view(QString::fromUtf8(file.readAll()));
            view.setWindowTitle(script);
            view.resize(1000, 700);
            view.setFont(QFont(QStringLiteral("monospace")));
            view.show();
            save(&view, QStringLiteral("9_script"));
            // The script writes to a folder of its own, so the earlier export stays as it was for
            // the comparison.
            QTemporaryDir run_dir;
            const QString output = run_dir.filePath(QStringLiteral("script.csv"));
            QProcess python;
            // Errors land in the same text as normal output, so the last 2000 bytes printed below
            // include the end of a traceback.
            python.setProcessChannelMode(QProcess::MergedChannels);
            python.start(PyRunner::python_program(), {script, QStringLiteral("--output"), output});
            python.waitForFinished(600000);
            const QByteArray console = python.readAll();
            std::printf("python3 %s: exit %d\n%s\n", qPrintable(script), python.exitCode(), console.right(2000).constData());
            QFile ours(QDir(worker.home()).filePath(QStringLiteral("out/customers_dask.csv")));
            QFile theirs(output);
            // An exit code of 0 without an output file is a failure too. The files are compared as
            // raw bytes, so row order and number format have to agree as well.
            if (python.exitCode() != 0 || !theirs.open(QIODevice::ReadOnly))
                problems << QStringLiteral("the script failed");
            else if (!ours.open(QIODevice::ReadOnly) || ours.readAll() != theirs.readAll())
                problems << QStringLiteral("the script's CSV differs from the export");
            else
                std::printf("the script's CSV is the export, byte for byte\n");
        }
    }

    for (const QString &problem : problems)
        std::printf("PROBLEM: %s\n", qPrintable(problem));
    // The earlier handlers refer to local variables such as `problems`, which are destroyed before
    // the window. This one captures nothing, so it can still answer while the window closes.
    ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
    // The page is closed while its worker still runs, with half a second for the event loop to
    // carry that out before the worker is removed.
    window.pagedeck->close_tab(current_page());
    QTest::qWait(500);
    engine.terminate_worker(worker.instance_id);
    return problems.isEmpty() ? 0 : 2;
}
