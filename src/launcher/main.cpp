// The launcher: creates the application, makes sure the user's working folder exists and hands
// over to the start object with the documents named on the command line.
#include "launcher/zlvapplication.h"

#include "foundation/shared.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "cloud/fleetpage.h"
#include "explorer/browserpage.h"
#include "explorer/browserpanel.h"
#include "pages/pagesregistry.h"
#include "settings/settingsregistry.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"

#include <QFileInfo>

#include <cstdio>

int main(int argc, char *argv[])
{
    OSHelper::keep_freed_buffers();
    ZLVApplication app(argc, argv);
    qt_exception_hook();

    const QStringList arguments = app.arguments().mid(1);
    QStringList documents;
    for (const QString &argument : arguments) {
        if (!argument.startsWith(QLatin1Char('-')))
            documents.append(QFileInfo(argument).absoluteFilePath());
    }
    app.open_file_event_list = documents + app.open_file_event_list;

    try {
        AppStarter::verify_create_folders();
    } catch (...) {
        // The client runs without its sample files.
        std::fprintf(stderr, "Could not prepare the working folder. %s\n", qPrintable(exception_text()));
    }

    WSTab::register_page_maker();
    CloudTab::register_page_maker();
    register_explorer_panel();
    Exp2Tab::register_page_maker();
    register_pages_layer();
    register_settings_layer();
    // Requests to Cloud Workers travel over their websockets.
    api_manager_glbl().set_transport(std::make_shared<WebsocketTransport>());
    AppStarter starter(&app);
    const int exit_code = starter.start();

    // After the event loop: this client's processes on the Cloud Workers, the tunnels, the jobs.
    if (auto *main_win = qobject_cast<MainWin *>(starter.main_window.data())) {
        try {
            main_win->run_shutdown_cleanup_tasks();
            if constexpr (AppDef::TRACE_MEMORY)
                MainWin::print_top_memory_trace();
        } catch (...) {
            std::fprintf(stderr, "Shutdown clean-up failed. %s\n", qPrintable(exception_text()));
        }
    }
    return exit_code;
}
