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

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPalette>
#include <QStyleFactory>
#include <QTabWidget>

#include <memory>

// A dark palette close to the client's own (the shell's palettes sit above this layer).
static QPalette dark_palette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(45, 45, 48));
    p.setColor(QPalette::WindowText, QColor(220, 220, 220));
    p.setColor(QPalette::Base, QColor(30, 30, 30));
    p.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    p.setColor(QPalette::Text, QColor(220, 220, 220));
    p.setColor(QPalette::Button, QColor(55, 55, 58));
    p.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(90, 160, 240));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    return p;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(mainframe);
    if (argc < 2)
        return 2;
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (dark)
        QApplication::setPalette(dark_palette());
    icons_glbl().is_dark_mode = dark;
    icons_glbl().reset_icons();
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
