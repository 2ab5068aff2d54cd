// The launcher: creates the application, makes sure the user's working folder exists and hands
// over to the start object with the documents named on the command line.
#include "platform/zlvapplication.h"

#include "app/bootstrap.h"

#include "zelvorantcore/core_def.h"

#include <QFileInfo>

#include <cstdio>

int main(int argc, char *argv[])
{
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

    AppStarter starter(&app);
    return starter.start();
}
