/*
 * Builds a plain window filled by one centred label; neither argument changes what it shows.
 */
#include "placeholderwin.h"

#include "app/shared.h"

#include <QLabel>
#include <QMainWindow>

QMainWindow *create_placeholder_main_window(bool is_dark_mode, const QStringList &qt_open_file_requests)
{
    Q_UNUSED(is_dark_mode)
    Q_UNUSED(qt_open_file_requests)
    auto *window = new QMainWindow;
    window->setWindowTitle(QStringLiteral("Zelvorant AI"));
    auto *label = new QLabel(QStringLiteral("Zelvorant AI"), window);
    label->setAlignment(Qt::AlignCenter);
    // font() returns a copy, so the larger size takes effect only once setFont hands it back.
    QFont font = label->font();
    font.setPointSize(28);
    label->setFont(font);
    window->setCentralWidget(label);
    window->resize(AppDef::MAIN_WIN_DEF_WIDTH, AppDef::MAIN_WIN_DEF_HEIGHT);
    return window;
}
