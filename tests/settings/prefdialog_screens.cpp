// Renders every page of the settings dialog and the service login dialog in its three modes to
// PNG (not a test): prefdialog_screens <folder> [dark].

#include "settings/prefdialog.h"
#include "settings/prefforms.h"

#include "foundation/modalseam.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"

#include <QApplication>
#include <QDir>
#include <QTabWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    AppStarter starter(&app);
    if (dark)
        starter.set_dark_theme();
    else
        starter.set_light_theme();
    icons_glbl().is_dark_mode = dark;
    icons_glbl().reset_icons();
    ModalScript script; // no box blocks the pictures
    const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");

    SettingsDialog dialog(nullptr);
    dialog.show();
    for (int i = 0; i < dialog.ui->tab_holder->count(); ++i) {
        dialog.ui->tab_holder->setCurrentIndex(i);
        app.processEvents();
        dialog.grab().save(QDir(out_dir).filePath(QStringLiteral("settings_%1_%2").arg(i).arg(
                                                      dialog.ui->tab_holder->tabText(i).toLower())
                                                  + suffix));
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
    return 0;
}
