#pragma once

// The look of the programs that render windows to PNG: the application's light or dark theme and
// the icons drawn for it. Only for programs that link the shell.
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"

inline void set_screens_theme(AppStarter &starter, bool dark)
{
    if (dark)
        starter.set_dark_theme();
    else
        starter.set_light_theme();
    icons_glbl().is_dark_mode = dark;
    icons_glbl().reset_icons();
}
