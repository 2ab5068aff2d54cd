// Renders the Explore panel with its connections pane shown and hidden to PNG (not a test):
// explorer_screens <folder> [dark].

#include "explorer/browserpanel.h"

#include "foundation/appstatus.h"
#include "platformbase/iconbank.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyleFactory>
#include <QToolButton>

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
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QDir out_dir(QString::fromLocal8Bit(argv[1]));
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (dark)
        QApplication::setPalette(dark_palette());
    appstatus_glbl().is_dark_mode = dark;
    icons_glbl().is_dark_mode = dark;
    icons_glbl().reset_icons();
    const QString suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");

    QWidget host;
    host.resize(520, 260);
    auto *panel = new Exp2Widget(&host, std::make_shared<Explore2Task>(Explore2Mode::LOAD));
    panel->resize(host.size());
    host.show();
    auto *toggle = host.findChild<QToolButton *>(QStringLiteral("conn_left_pane_controller_button"));
    if (!toggle)
        return 1;
    for (const char *state : {"first", "toggled"}) {
        app.processEvents();
        const QString shown = panel->conn_tree_visible() ? QStringLiteral("shown") : QStringLiteral("hidden");
        host.grab().save(out_dir.filePath(QStringLiteral("explore_connections_") + shown + suffix));
        if (QByteArray(state) == "first")
            toggle->click();
    }
    return 0;
}
