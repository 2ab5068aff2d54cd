// Renders the Explore panel with its connections pane shown and hidden to PNG (not a test):
// explorer_screens <folder> [dark].

#include "explorer/browserpanel.h"

#include "foundation/appstatus.h"
#include "platformbase/iconbank.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QToolButton>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Exit code 2 means the folder argument is missing; 1, further down, means the pane's button
    // was not found.
    if (argc < 2)
        return 2;
    const QDir out_dir(QString::fromLocal8Bit(argv[1]));
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    appstatus_glbl().is_dark_mode = dark;
    const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");

    QWidget host;
    host.resize(520, 260);
    // Owned by host, which deletes it; host is declared after app and so goes first.
    auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
    panel->resize(host.size());
    host.show();
    auto *toggle = host.findChild<QToolButton *>(QStringLiteral("conn_left_pane_controller_button"));
    if (!toggle)
        return 1;
    // Two pictures, with one click between them. The file name comes from the pane's real state,
    // not from the pass, so a button that did nothing would leave one file instead of two. Pending
    // events are handled first so that the new layout is in the picture.
    for (const char *state : {"first", "toggled"}) {
        app.processEvents();
        const QString shown = panel->conn_tree_visible() ? QStringLiteral("shown") : QStringLiteral("hidden");
        host.grab().save(out_dir.filePath(QStringLiteral("explore_connections_") + shown + suffix));
        if (QByteArray(state) == "first")
            toggle->click();
    }
    return 0;
}
