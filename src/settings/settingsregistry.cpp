/*
 * Registers two callbacks: one builds the settings dialog when the page factory asks for it, the
 * other runs the login dialog for the worker fleet. No dialog is created at registration.
 */
#include "settingsregistry.h"

#include "prefdialog.h"

#include "cloud/workerfleet.h"
#include "foundation/modalseam.h"
#include "pageframe/pagedeck_factory.h"

void register_settings_layer()
{
    register_settings_dialog();
}

void register_settings_dialog()
{
    page_factory_glbl().register_settings_dialog(
        [](QWidget *parent, const QString &auto_config, const QString &view_tab_name, bool k8s_required) -> QDialog * {
            return new SettingsDialog(parent, auto_config.isEmpty() ? std::nullopt : std::optional(auto_config),
                                      view_tab_name, k8s_required);
        });
    // A stored login the service refused: the user logs in again here.
    workerfleet_glbl().k8s_login_dialog = [](QWidget *parent, const K8sConfigPtr &initial) -> K8sConfigPtr {
        // The initial login prefills address and email; a null result tells the caller that the
        // user cancelled.
        SettingsK8sLoginDialog dialog(parent, initial);
        if (ModalSeam::exec(&dialog) == QDialog::Accepted)
            return dialog.k8s_config;
        return {};
    };
}
