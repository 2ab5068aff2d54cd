#include "appstatus.h"

#include <QCoreApplication>
#include <QThread>

AppState::AppState() :
    last_used_folder(CoreDef::WORKING_DIR()), signal_registry(std::make_unique<SignalRegistry>())
{
    // The bus must belong to the GUI thread so that its handlers run there, even if a job
    // happens to be the first to reach the state.
    if (auto *app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread())
        signal_registry->moveToThread(app->thread());
}

QList<std::shared_ptr<WorksheetManager>> AppState::get_active_wsm_list() const
{
    if (!mainframe || !_wsm_list_provider)
        throw ZLVError(QStringLiteral("The main window and its page manager do not exist yet"));
    return _wsm_list_provider();
}

void AppState::set_active_wsm_list_provider(WsmListProvider provider)
{
    _wsm_list_provider = std::move(provider);
}

AppState &appstatus_glbl()
{
    static AppState state;
    return state;
}
