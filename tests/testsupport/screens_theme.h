#pragma once

// The look of the programs that render windows to PNG: the application's light or dark theme and
// the icons drawn for it. Only for programs that link the shell.
#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"

#include <QApplication>
#include <QDir>
#include <QTest>

#include <cstdio>
#include <memory>

inline void set_screens_theme(AppStarter &starter, bool dark)
{
    if (dark)
        starter.set_dark_theme();
    else
        starter.set_light_theme();
    // The window sets these in the application; dialogs pick their dark-mode colours by them.
    appstatus_glbl().is_dark_mode = dark;
    icons_glbl().is_dark_mode = dark;
    icons_glbl().reset_icons();
}

// No question waits for a user: every modal request is cancelled.
inline void cancel_screens_modals()
{
    ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
}

// What the programs share before the theme: the application's resources, the Fusion style, and
// no question waiting for a user.
inline void prepare_screens_app(QApplication &app)
{
    Q_INIT_RESOURCE(mainframe);
    app.setStyle(QStringLiteral("Fusion"));
    cancel_screens_modals();
}

// Shows a dialog, lets it draw, saves its picture as <folder>/<name>.png and hides it again.
inline void save_dialog_shot(QWidget *dialog, const QString &folder, const QString &name)
{
    dialog->show();
    QTest::qWait(150);
    dialog->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    dialog->hide();
}

// From now on every message box the seam runs is saved as <folder>/<name><theme>.png (the ones
// after it as <name>_2<theme>.png, ...) and then closed as with Escape; other requests are cancelled.
inline void shoot_boxes_as(const QString &folder, const QString &name, const QString &theme)
{
    auto count = std::make_shared<int>(0);
    ModalSeam::set_handler([folder, name, theme, count](const ModalSeam::Request &request) {
        if (request.kind == ModalSeam::Kind::MessageBox && request.dialog) {
            ++*count;
            const QString numbered = *count == 1 ? name : name + QStringLiteral("_%1").arg(*count);
            save_dialog_shot(request.dialog, folder, numbered + theme);
            // A box drawn offscreen has no title bar: the title goes to the output instead.
            std::printf("%s: \"%s\"\n", qPrintable(numbered + theme), qPrintable(request.title));
        }
        return ModalSeam::Answer::cancelled();
    });
}
