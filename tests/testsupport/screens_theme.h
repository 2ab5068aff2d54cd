#pragma once

// The look of the programs that render windows to PNG: the application's light or dark theme and
// the icons drawn for it. Only for programs that link the shell.
#include "foundation/modalseam.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"

#include <QApplication>
#include <QDir>
#include <QTest>

inline void set_screens_theme(AppStarter &starter, bool dark)
{
    if (dark)
        starter.set_dark_theme();
    else
        starter.set_light_theme();
    icons_glbl().is_dark_mode = dark;
    icons_glbl().reset_icons();
}

// What the programs share before the theme: the application's resources, the Fusion style, and
// no question waiting for a user.
inline void prepare_screens_app(QApplication &app)
{
    Q_INIT_RESOURCE(mainframe);
    app.setStyle(QStringLiteral("Fusion"));
    ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
}

// Shows a dialog, lets it draw, saves its picture as <folder>/<name>.png and hides it again.
inline void save_dialog_shot(QWidget *dialog, const QString &folder, const QString &name)
{
    dialog->show();
    QTest::qWait(150);
    dialog->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    dialog->hide();
}
