// Renders the Cloud Worker configuration dialog in its main views and the model build form to
// PNG files in the light or the dark theme: workerconfig_screens <output folder> [dark].
#include "../testsupport/scripted_configfleet.h"

#include "dialogs/dialogs_forms.h"
#include "dialogs/workerconfigdialog.h"

#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>

// The scripted worker and its figures are complete before the first dialog is built, and fleet is
// declared ahead of the dialogs, so it outlives them. Each picture gets its own dialog object, so
// one view's state does not leak into the next.
int main(int argc, char **argv)
{
    const QString out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    // Only the exact word dark turns the dark theme on; another word, or none, gives the light
    // one.
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    // Qt is told of one argument, the program name, so it does not parse the folder or the theme
    // word. QApplication keeps a reference to this count, so it has to outlive app.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    prepare_screens_app(app);
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");

    ScriptedConfigFleet fleet;
    auto local = std::make_shared<LocalContainerRegion>();
    auto node = std::make_shared<LocalTestCloudNode>();
    node->instance_id = QStringLiteral("w-6f1c2a");
    node->name = QStringLiteral("worker-1");
    node->ready = true;
    node->state = CloudNode::RUNNING;
    node->version = QStringLiteral("2.4.1");
    node->region = local;
    fleet.regions = {local};
    fleet.add(node);
    auto capacity = std::make_shared<CloudInstanceTypeDef>();
    capacity->instance_type = QStringLiteral("This computer");
    capacity->cpu_cores = 8;
    capacity->memory_gb = 15.5;
    // The figures agree with each other: 6.2 GB free of the 15.5 GB capacity is 40 percent. Change
    // them together, or the picture shows numbers that contradict each other.
    fleet.figures.insert(node->instance_id, {.free_mem_bytes = qint64(6.2 * 1024 * 1024 * 1024), .free_mem_gb = 6.2,
                                             .free_mem_percentage = 40, .workers_count = 3, .capacity = capacity});
    fleet.worker_stats.insert(node->instance_id, {.os_pid = 48213, .memory_bytes = 182 * 1024 * 1024});
    const auto conn = std::make_shared<LocalFileConnConf>(QStringLiteral("/home/ana/zelvorant/sales.csv"));
    const auto worker_conn = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/uploads/sales.csv"));

    CloudWorkerConfigDialog upload(nullptr, {}, 1, conn, SamplingSettings::create_default_instance(),
                                   CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    // Entry 0 of the list stands for no worker, as the next dialog uses it, so worker-1 is entry
    // 1.
    upload.ui->cloud_nodes_combo->setCurrentIndex(1);
    save_dialog_shot(&upload, out_dir, QStringLiteral("workerconfig_upload") + theme);
    // OK with no worker chosen: the dialog stays, with the box over it and the list marked.
    CloudWorkerConfigDialog no_worker(nullptr, {}, 1, conn, SamplingSettings::create_default_instance(),
                                      CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    no_worker.ui->cloud_nodes_combo->setCurrentIndex(0);
    // Set up before _on_ok() runs, since the box comes up during that call.
    shoot_boxes_as(out_dir, QStringLiteral("workerconfig_no_worker_box"), theme);
    no_worker.show();
    no_worker._on_ok();
    save_dialog_shot(&no_worker, out_dir, QStringLiteral("workerconfig_no_worker") + theme);
    cancel_screens_modals();

    // The two views of a running worker take a path on that worker and the node itself, where the
    // upload views take a local file and no node.
    CloudWorkerConfigDialog details(nullptr, {}, 1, worker_conn, SamplingSettings::create_default_instance(),
                                    CloudWorkerConfigTask::VIEW_NODE_DETAILS, node, QStringLiteral("2"));
    save_dialog_shot(&details, out_dir, QStringLiteral("workerconfig_details") + theme);

    CloudWorkerConfigDialog sampling(nullptr, {}, 1, worker_conn, SamplingSettings::create_default_instance(),
                                     CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS, node, QStringLiteral("2"));
    save_dialog_shot(&sampling, out_dir, QStringLiteral("workerconfig_sampling") + theme);

    // The form is set up on a bare QDialog with no class behind it, so its target list is filled
    // by hand.
    QDialog model;
    Ui::FormModelbuild form;
    form.setupUi(&model);
    form.target_combo->addItems({QStringLiteral("amount"), QStringLiteral("region")});
    save_dialog_shot(&model, out_dir, QStringLiteral("modelbuild_form") + theme);
    return 0;
}
