/*
 * Gives widgets a temporary highlight or a changed font, and keeps the interface alive during a
 * short wait. A highlight takes its colour from the current theme, is merged into the widget's own
 * style sheet and is undone by a single-shot timer that holds a copy of the earlier sheet. Font
 * changes are gathered in one QFont before the widget sees them. Exceptions end in the method
 * where they occur, as a log line or debug output, so callers get no result to test.
 */
#include "common/commonwidgets_animator.h"

#include "foundation/appstatus.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>

static const char *const STYLESHEET_FAILURE = "Could not change stylesheet";

// Restores a style sheet; shared by the timed restore, which must not need the animator
// (it may be gone by then), and by reset_style_sheet.
static void restore_style_sheet(Logger &logger, QWidget *widget, const QString &original_style_sheet)
{
    try {
        if (widget && widget->isVisible())
            widget->setStyleSheet(original_style_sheet);
    } catch (...) {
        logger.debug(QLatin1String(STYLESHEET_FAILURE) + QStringLiteral(": ") + exception_text());
    }
}

WidgetAnimator::WidgetAnimator()
    : logger(log_manager_glbl().get_logger())
    , appstatus(appstatus_glbl())
{
}

void WidgetAnimator::set_animation_to_widget(QWidget *widget, const QString &style, int display_for_msec)
{
    // Both are declared outside the try so that the catch can tell whether the sheet was changed
    // and still has the text to undo it.
    QString saved_style_sheet;
    bool restyled = false;
    try {
        // Ends in the catch below as a debug line; restyled is still false there, so the null
        // pointer is not used.
        if (!widget)
            throw ZLVError(QStringLiteral("No widget to restyle"));
        // For a box named grp and the style "color: blue;" the rule becomes "QGroupBox#grp{color:
        // blue;}", so the selector relies on the box having an object name.
        QString rule = style;
        // A group box's style would reach all its children; select the box itself.
        if (qobject_cast<QGroupBox *>(widget))
            rule = QStringLiteral("QGroupBox#") + widget->objectName() + QLatin1Char('{') + style
                   + QLatin1Char('}');
        saved_style_sheet = widget->styleSheet();

        // New declarations go inside the last block of a sheet that has braces: "QLabel{color:
        // red;}" plus "font-weight: bold;" gives "QLabel{color: red; font-weight: bold; }". A
        // sheet of bare declarations is simply extended.
        QString sheet;
        const qsizetype last_brace = saved_style_sheet.lastIndexOf(QLatin1Char('}'));
        if (saved_style_sheet.isEmpty())
            sheet = rule;
        else if (last_brace < 0)
            sheet = saved_style_sheet + rule;
        else
            sheet = saved_style_sheet.left(last_brace) + QLatin1Char(' ') + rule + QLatin1Char(' ')
                    + saved_style_sheet.mid(last_brace);

        widget->setStyleSheet(sheet);
        restyled = true;
        // The widget is the timer's context: once it is destroyed the restore never runs.
        Logger &restore_logger = logger;
        // The earlier sheet is captured by value because this local is gone when the timer fires.
        QTimer::singleShot(display_for_msec, widget,
                           [&restore_logger, widget, saved_style_sheet] {
                               restore_style_sheet(restore_logger, widget, saved_style_sheet);
                           });
    } catch (...) {
        logger.debug(QLatin1String(STYLESHEET_FAILURE) + QStringLiteral(": ") + exception_text());
        // Without a scheduled restore the highlight would stay for good.
        if (restyled)
            widget->setStyleSheet(saved_style_sheet);
    }
}

void WidgetAnimator::highlight_widget(QWidget *widget, int highlight_for_msec)
{
    // The theme is read when the highlight starts; a switch while it runs does not recolour it.
    const char *style = appstatus.is_dark_mode ? DARK_HIGHLIGHT_STYLE : LIGHT_HIGHLIGHT_STYLE;
    set_animation_to_widget(widget, QString::fromLatin1(style), highlight_for_msec);
}

void WidgetAnimator::reset_style_sheet(QWidget *widget, const QString &original_style_sheet)
{
    restore_style_sheet(logger, widget, original_style_sheet);
}

void FontHelper::change_font_size(QWidget *widget, const FontChange &change)
{
    try {
        if (!widget)
            throw ZLVError(QStringLiteral("No widget to change the font of"));
        QFont font = widget->font();
        if (change.is_italic)
            font.setItalic(*change.is_italic);
        // Runs before is_bold on purpose of order: setBold replaces the weight with Bold or
        // Normal, so is_bold wins when both are given.
        if (change.weight)
            font.setWeight(*change.weight);
        if (change.family)
            font.setFamily(*change.family);
        if (change.is_bold)
            font.setBold(*change.is_bold);
        // Fonts sized in pixels have no point size; change the pixel size instead.
        const auto resize = [&font](int delta) {
            // The floor of 1 keeps the size valid: 9 points with a delta of -12 would be -3 and
            // becomes 1.
            if (font.pointSize() > 0)
                font.setPointSize(qMax(1, font.pointSize() + delta));
            else if (font.pixelSize() > 0)
                font.setPixelSize(qMax(1, font.pixelSize() + delta));
        };
        if (change.increment_size)
            resize(*change.increment_size);
        if (change.decrement_size)
            resize(-*change.decrement_size);
        widget->setFont(font);
    } catch (...) {
        log_manager_glbl().get_logger().warning(QStringLiteral("Could not change font"), true);
    }
}

void DelayUITool::delay_ui(double secs)
{
    try {
        // A monotonic clock: a wait across midnight still waits.
        const qint64 wait_msec = qint64(secs * 1000);
        QElapsedTimer elapsed;
        elapsed.start();
        int passes = 0;
        // Zero or negative secs skips the loop, so no events are handled at all.
        while (elapsed.elapsed() < wait_msec) {
            // Handlers run inside this call, so on return the caller may find widgets changed or
            // deleted.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            if (++passes > 30)
                break;
        }
    } catch (...) {
        if (CoreDef::DEBUG)
            std::fprintf(stderr, "Could not delay UI%s\n", qPrintable(exception_text()));
    }
}
