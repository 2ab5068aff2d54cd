// Renders every page of the settings dialog and the service login dialog in its three modes to
// PNG (not a test): prefdialog_screens <folder> [dark].

#include "settings/prefdialog.h"
#include "settings/prefforms.h"
#include "settings/prefpanels.h"
#include "settings/settingsregistry.h"

#include "common/commonwidgets_thread.h"
#include "foundation/modalseam.h"
#include "pageframe/pagedeck_factory.h"
#include "platformbase/iconbank.h"
#include "../testsupport/container_engines.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QStyleFactory>
#include <QTabWidget>

#include <memory>
#include <optional>

// A dark palette close to the client's own (the shell's palettes sit above this layer).
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(mainframe);
    if (argc < 2)
        return 2;
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    ModalScript script; // no box blocks the pictures
    const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");

    // The dialog the Settings command opens: made by the page factory, as the launcher registers it.
    register_settings_layer();
    std::unique_ptr<QDialog> made(page_factory_glbl().make_settings_dialog(nullptr, {}, {}, false));
    auto *settings = qobject_cast<SettingsDialog *>(made.get());
    if (!settings)
        return 1;
    SettingsDialog &dialog = *settings;
    dialog.show();
    for (int i = 0; i < dialog.ui->tab_holder->count(); ++i) {
        dialog.ui->tab_holder->setCurrentIndex(i);
        app.processEvents();
        dialog.grab().save(QDir(out_dir).filePath(QStringLiteral("settings_%1_%2").arg(i).arg(
                                                      dialog.ui->tab_holder->tabText(i).toLower())
                                                  + suffix));
    }
    // The container panel before its first status answer, and the page once every check answered.
    {
        SettingsContainerWidget checking(nullptr);
        checking.resize(dialog.ui->tab_holder->currentWidget()->size());
        checking.show();
        checking.grab().save(QDir(out_dir).filePath("container_checking" + suffix));
    }
    QDeadlineTimer deadline(30000);
    while (!settings_job_owner()->findChildren<ZLVThread *>().isEmpty() && !deadline.hasExpired())
        app.processEvents(QEventLoop::AllEvents, 50);
    if (SettingsContainerTab *container = dialog.container_tab()) {
        dialog.ui->tab_holder->setCurrentWidget(container);
        app.processEvents();
        dialog.grab().save(QDir(out_dir).filePath("settings_container_answered" + suffix));
    }
    // The container panel for each answer of its engine: not installed, installed without its
    // daemon, and the real podman with a worker image (where it answers here).
    for (const QString &state : {QStringLiteral("absent"), QStringLiteral("silent"), QStringLiteral("running")}) {
        std::optional<container_engines::EnginePath> path;
        std::optional<container_engines::PodmanImages> images;
        if (state == QLatin1String("running")) {
            if (!container_engines::podman_unusable().isEmpty())
                continue;
            images.emplace();
            images->add(QStringLiteral("23.3.3"));
        } else {
            path.emplace(state == QLatin1String("absent") ? QStringLiteral("podman") : QStringLiteral("docker"));
            if (state == QLatin1String("silent"))
                path->add_silent_engine(QStringLiteral("docker"));
        }
        const bool was_enabled = core_conf_glbl().cloud__local_container_enabled();
        core_conf_glbl().set_cloud__local_container_enabled(true);
        {
            SettingsContainerWidget panel(nullptr);
            panel.resize(dialog.ui->tab_holder->currentWidget()->size());
            panel.show();
            QDeadlineTimer answered(60000);
            while (!settings_job_owner()->findChildren<ZLVThread *>().isEmpty() && !answered.hasExpired())
                app.processEvents(QEventLoop::AllEvents, 50);
            app.processEvents();
            panel.grab().save(QDir(out_dir).filePath("container_engine_" + state + suffix));
        }
        core_conf_glbl().set_cloud__local_container_enabled(was_enabled);
    }
    if (SettingsK8sTab *cloud = dialog.k8s_tab()) {
        const QStringList options = {SettingsK8sTab::ENT_CLOUD, SettingsK8sTab::AWS_CLOUD, SettingsK8sTab::LOCAL_CLOUD};
        dialog.ui->tab_holder->setCurrentWidget(cloud);
        for (const QString &option : options) {
            cloud->_cloud_type_changed(option);
            app.processEvents();
            dialog.grab().save(QDir(out_dir).filePath("settings_cloud_" + option.toLower() + suffix));
        }
    }

    SettingsK8sLoginDialog login(nullptr, {}, QStringLiteral("https://cloud.zelvorant.ai"), false, true);
    login.show();
    app.processEvents();
    login.grab().save(QDir(out_dir).filePath("login" + suffix));
    login.password_reset_code_sent = true;
    login._set_visibility_and_labels();
    app.processEvents();
    login.grab().save(QDir(out_dir).filePath("login_reset" + suffix));
    SettingsK8sLoginDialog change(nullptr, {}, {}, true);
    change.show();
    app.processEvents();
    change.grab().save(QDir(out_dir).filePath("login_change" + suffix));

    // A pull that runs without a terminal window, once it has ended (a stand-in engine).
    {
        auto *pull = new ContainerPullWindow(
            nullptr, QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("echo 'Trying to pull registry.zelvorant.ai/zelvorant/zlvworker:23.3.1...'; "
                                                  "echo 'Getting image source signatures'; echo 'Copying blob 4f4fb700ef54 done'; "
                                                  "echo 'Writing manifest to image destination'")});
        pull->show();
        QDeadlineTimer pulled(30000);
        while (pull->is_running() && !pulled.hasExpired())
            app.processEvents(QEventLoop::AllEvents, 50);
        app.processEvents();
        pull->grab().save(QDir(out_dir).filePath("container_pull" + suffix));
        pull->close();
    }
    return 0;
}
