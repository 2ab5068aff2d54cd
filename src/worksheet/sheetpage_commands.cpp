// The worksheet page's commands: toolbar levels and the entry points of the column operations,
// recipe steps, saving and the Cloud Worker tasks. A command whose work this client cannot do
// says so in an information box.
#include "sheetpage.h"

#include "pageframe/pagedeck_factory.h"

#include "zelvorantcore/sheetmgr/wsm.h"

void WSTab::_command_not_available(const QString &command)
{
    if (!_ws_ready_check())
        return;
    alertbox->information(PageFactory::not_available_text(command));
}

bool WSTab::_has_node_or_offer_upload()
{
    if (node)
        return true;
    if (ask_for_uploading_file_to_cloud_node())
        start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
    return false;
}

bool WSTab::_worker_command_checks()
{
    return _ws_ready_check() && _verify_online() && _has_node_or_offer_upload();
}

// ---------------------------------------------------------------------------------------------
// Toolbar levels and command variants

void WSTab::on_analyze()
{
    show_toolbar_sub_menu(QStringLiteral("analyze"));
}

void WSTab::on_data_prep()
{
    set_mainframe_toolbar_action_visibility(false);
    show_toolbar_sub_menu(QStringLiteral("data_prep"));
}

void WSTab::_on_sort_asc()
{
    on_sort_column(true, true);
}

void WSTab::_on_sort_desc()
{
    on_sort_column(true, false);
}

void WSTab::_on_cloud_worker_config_clicked()
{
    if (node)
        start_cloud_worker_config_task(CloudWorkerConfigTask::DEFAULT);
    else if (_has_loadable_original_conn_conf())
        start_cloud_worker_config_task(CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE);
    else
        start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
}

void WSTab::_check_to_load_from_original_source()
{
    if (!_has_loadable_original_conn_conf())
        return;
    const ConnConfPtr original = _original_conn_conf();
    const auto answer = alertbox->question(
        QStringLiteral("Displaying cached data inside the saved worksheet file.\n\nWould you like to load fresh "
                       "data from the below data source and re-apply steps?\n\n") +
            original->friendly_long_desc(),
        {.title = QStringLiteral("Load data from its original source?"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes});
    if (answer == MsgBox::Yes)
        start_cloud_worker_config_task(CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE);
}

