#include "workerfleet.h"

#include "zelvorantcore/core_conf.h"

CloudAppManager::CloudAppManager() :
    logger(log_manager_glbl().get_logger()), alertbox(std::make_unique<MsgBox>(nullptr))
{
}

void CloudAppManager::set_main_win(QMainWindow *main_win)
{
    mainframe = main_win;
    alertbox = std::make_unique<MsgBox>(main_win);
}

void CloudAppManager::refresh_primary_regions_and_their_nodes()
{
    logger.debug(QStringLiteral("No cloud regions are configured; nothing to refresh"));
}

void CloudAppManager::clean_up_workers_for_all_regions()
{
    logger.debug(QStringLiteral("No cloud regions are configured; no Cloud Worker to clean up"));
}

CloudAppManager &workerfleet_glbl()
{
    static CloudAppManager manager;
    return manager;
}
