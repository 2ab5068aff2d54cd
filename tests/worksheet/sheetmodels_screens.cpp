// Walks through a model build as a user would, on a Cloud Worker of this computer, and renders
// each step to PNG (not a test): sheetmodels_screens <output folder> <csv file> [dark]. The worker
// is launched through the local engine and removed at the end.
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "dialogs/modeldialogs.h"
#include "dialogs/modeldialogs_forms.h"
#include "dialogs/modelsearchdialog.h"
#include "platformbase/iconbank.h"
#include "worksheet/codeexport.h"
#include "worksheet/modelcommands.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/cloud/container_helper.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QTest>

#include <cstdio>

// Polls every 50 ms with the event loop running, so jobs and dialogs make progress meanwhile. It
// gives no sign of a timeout: the caller simply goes on, and the next picture shows whatever state
// was reached.
static void wait_until(const std::function<bool()> &done, int msec = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msec)
        QTest::qWait(50);
}

// The steps build on each other: worker, window, worksheet, model, prediction, export. Modal
// dialogs go through ModalSeam, so before each step a handler is installed that fills in and
// photographs the dialogs that step opens.
int main(int argc, char **argv)
{
    if (argc < 3)
        return 1;
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    const QString csv = QString::fromLocal8Bit(argv[2]);
    // Qt gets only the program name, so it doesn't interpret the tool's own arguments.
    // QApplication keeps a reference to this variable, which must therefore outlive it.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    app.setStyle(QStringLiteral("Fusion"));
    api_manager_glbl().set_transport(std::make_shared<WebsocketTransport>());
    // Renders the widget itself rather than the screen, so windows lying on top don't appear in
    // the picture.
    const auto save = [&out_dir](QWidget *widget, const QString &name) {
        const QString path = QDir(out_dir).filePath(name + QStringLiteral(".png"));
        widget->grab().save(path);
        std::printf("%s\n", qPrintable(path));
    };

    // Taken relative to the executable, two folders up, and set before the launch that needs it.
    ContainerHelper::set_worker_program(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../../zlv-worker")));
    ContainerHelper engine;
    const LocalWorker worker = engine.launch_worker(QStringLiteral("worker-1"));
    const std::shared_ptr<CloudNode> node = worker.to_node();
    // The data goes to the worker's home, as an upload would put it there.
    QDir().mkpath(QDir(worker.home()).filePath(QStringLiteral("data")));
    // This is the file the page opens below as /home/ubuntu/data/customers.csv, the worker's name
    // for the same place.
    QFile::copy(csv, QDir(worker.home()).filePath(QStringLiteral("data/customers.csv")));

    MainWin *window = nullptr;
    WSTab::register_page_maker();
    AppStarter starter(&app);
    const bool dark = argc > 3 && QByteArray(argv[3]) == "dark";
    set_screens_theme(starter, dark);
    // Until the first real handler is set, a dialog that comes up during start-up is cancelled
    // instead of blocking the run.
    ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
    MainWin main_window(&starter, false, {});
    window = &main_window;
    window->resize(1360, 760);
    window->show();
    window->toggle_welcome(false);
    QTest::qWait(300);

    auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/customers.csv"));
    std::shared_ptr<WSTab> page = Tab::create<WSTab>(77, QStringLiteral("customers"), conf, node);
    window->pagedeck->add_tab(page);
    page->open();
    // Ready alone is not enough for the picture; the grid must have its model too.
    wait_until([&] { return page->ready() && page->gridmodel; });
    QTest::qWait(300);
    save(window, QStringLiteral("1_worksheet_on_worker"));

    // The build dialog, filled in as a user would.
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        // The dialog's class decides the answer. qobject_cast gives null for other dialogs and for
        // requests without one, and those are cancelled.
        if (auto *dialog = qobject_cast<BuildModelDialog *>(request.dialog)) {
            // Picks the column to predict by name, so the CSV file needs one called "churned".
            dialog->ui->target_combo->setCurrentText(QStringLiteral("churned"));
            dialog->show();
            QTest::qWait(200);
            save(dialog, QStringLiteral("2_build_dialog"));
            dialog->_on_advanced_button();
            QTest::qWait(200);
            save(dialog, QStringLiteral("2b_build_dialog_advanced"));
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        return ModalSeam::Answer::cancelled();
    });
    // Opens the build dialog, which the handler accepts; the build then runs in the background
    // while main goes on.
    page->_on_model();
    wait_until([&] { return page->model_commands().building_model; });
    // Gives the build time to report something before the progress picture is taken.
    QTest::qWait(2200);
    save(window, QStringLiteral("3_progress"));

    // The status dialog while the build runs, and the result dialog at completion.
    bool result_shown = false;
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        if (auto *dialog = qobject_cast<ModelStatusDialog *>(request.dialog)) {
            dialog->show();
            // Fills the text at once instead of waiting for the dialog to refresh itself.
            dialog->_update_text_edits();
            QTest::qWait(200);
            save(dialog, QStringLiteral("4_status_dialog"));
            dialog->ui->tab_holder->setCurrentIndex(1);
            QTest::qWait(200);
            save(dialog, QStringLiteral("4b_status_log"));
            std::printf("log: %d chars\n", int(page->model_commands().create_and_check_model_thread->build_log().size()));
            return ModalSeam::Answer::cancelled();
        }
        if (auto *dialog = qobject_cast<ModelResultDialog *>(request.dialog)) {
            dialog->show();
            // A click toggles the box and runs the handlers tied to it, as a user's click does.
            // The step after this one waits for the registration job.
            dialog->ui->mlflow_register_model_check->click();
            QTest::qWait(200);
            save(dialog, QStringLiteral("5_result_dialog"));
            // Ends the wait in main, which has no other sign that the result dialog came up.
            result_shown = true;
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        return ModalSeam::Answer::cancelled();
    });
    // The same command as before, but called while the build is running, so it brings up the
    // status dialog instead of the build dialog.
    page->_on_model();
    // Three minutes rather than the usual one, since this covers the rest of the model build.
    wait_until([&] { return result_shown; }, 180000);

    // Prediction with the model just built: searched in the worker's registry, loaded, matched.
    wait_until([&] { return page->model_commands().register_model_thread && !page->model_commands().register_model_thread->in_progress(); });
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        // This handler is entered again while it is still running: the pick button pressed in the
        // predict branch below opens the search dialog, which is answered here before that click
        // returns.
        if (auto *search = qobject_cast<SearchModelsDialog *>(request.dialog)) {
            search->show();
            search->ui->search_button->click();
            // The search runs in a thread whose pointer is empty again once it is done. With no
            // hits nothing is selected, yet the dialog is still accepted.
            wait_until([&] { return !search->search_models_thread; });
            if (search->ui->results_tree->topLevelItemCount() > 0)
                search->ui->results_tree->topLevelItem(0)->setSelected(true);
            QTest::qWait(200);
            save(search, QStringLiteral("6_search_dialog"));
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        if (auto *dialog = qobject_cast<PredictDialog *>(request.dialog)) {
            dialog->show();
            QTest::qWait(200);
            save(dialog, QStringLiteral("6b_predict_dialog_empty"));
            dialog->ui->pick_model_path_tool_button->click();
            dialog->ui->load_model_button->click();
            // Both conditions count: the button is enabled again when loading ends, and
            // has_loaded_model() tells that it ended with a model.
            wait_until([&] { return dialog->ui->load_model_button->isEnabled() && dialog->has_loaded_model(); });
            dialog->ui->predicted_label_name_line_edit->setText(QStringLiteral("churned_prediction"));
            QTest::qWait(300);
            save(dialog, QStringLiteral("6c_predict_dialog_loaded"));
            // Goes through the dialog's own Ok handling before the seam reports acceptance to the
            // caller.
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        // Questions asked on the way are answered with Yes so that the prediction goes ahead.
        if (request.kind == ModalSeam::Kind::MessageBox)
            return ModalSeam::Answer::pressed(QMessageBox::Yes);
        return ModalSeam::Answer::cancelled();
    });
    page->on_predict();
    // The new column in the data shows that the prediction arrived, and ready() that the page has
    // finished its work on it.
    wait_until([&] { return page->wsm->ws->df.get()->column_names().contains(QStringLiteral("churned_prediction")) &&
                            page->ready(); });
    QTest::qWait(500);
    save(window, QStringLiteral("7_predicted"));

    // Code export, and the script it wrote.
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        if (auto *dialog = qobject_cast<CodeExportDialog *>(request.dialog)) {
            dialog->ui->pythonLibCheckBox->click();
            dialog->show();
            QTest::qWait(200);
            save(dialog, QStringLiteral("8_export_dialog"));
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        if (auto *box = qobject_cast<QMessageBox *>(request.dialog)) {
            box->show();
            QTest::qWait(200);
            save(box, QStringLiteral("9_export_done"));
        }
        return ModalSeam::Answer::cancelled();
    });
    page->on_export_code();
    // A reference to the page's own pointer rather than a copy, so the wait sees the job when it
    // is assigned later. QPointer turns null if the job is deleted, hence the checks before each
    // use.
    const QPointer<ExportCodeThread> &export_job = page->code_export().export_code_thread;
    wait_until([&] { return export_job && !export_job->in_progress() && page->ready(); });
    QTest::qWait(500);
    if (export_job && !export_job->result_file_list.isEmpty()) {
        QString script = export_job->result_file_list.first();
        // The result names the script as the worker sees it. Cutting off the worker's home prefix
        // and putting the rest under the local home gives the file on this computer. The rest must
        // be a relative path, because QDir::filePath() returns an absolute one unchanged.
        script = QDir(worker.home()).filePath(script.mid(qstrlen(CoreDef::NODE_HOME_PATH)));
        QFile file(script);
        file.open(QIODevice::ReadOnly);
        QPlainTextEdit view(QString::fromUtf8(file.readAll()));
        view.setWindowTitle(script);
        view.resize(1000, 700);
        view.setFont(QFont(QStringLiteral("monospace")));
        view.show();
        // Scrolls to the end, so the picture shows the last lines of the script.
        view.moveCursor(QTextCursor::End);
        QTest::qWait(300);
        save(&view, QStringLiteral("10_script"));
    }
    // The last handler refers to local variables of main, so it is removed before they go out of
    // scope.
    ModalSeam::set_handler({});
    page->set_state(TabState::DELETED);
    // Reached only when the walk gets to its end; the early return at the top comes before the
    // launch and leaves nothing to remove.
    engine.terminate_worker(worker.instance_id);
    return 0;
}
