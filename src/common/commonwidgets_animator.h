#pragma once

#include <QFont>
#include <QString>

#include <optional>

class AppState;
class Logger;
class QWidget;

// Draws the eye to one widget: restyles it for a while, then puts its style sheet back.
// One per dialog or page, GUI thread only. Running highlights are not recorded: each restore
// is tied to its widget, so a widget destroyed meanwhile is never touched.
class WidgetAnimator
{
public:
    WidgetAnimator();

    // Adds style (declarations such as "border: 1px solid red") to the widget's style sheet and
    // restores the sheet it had after display_for_msec. A failure leaves the old sheet in place.
    void set_animation_to_widget(QWidget *widget, const QString &style, int display_for_msec = 3000);
    // Bold text in a colour that reads well on the current theme.
    void highlight_widget(QWidget *widget, int highlight_for_msec = 3000);
    // Puts original_style_sheet back on a widget that is still shown.
    void reset_style_sheet(QWidget *widget, const QString &original_style_sheet = QString());

    static constexpr const char *DARK_HIGHLIGHT_STYLE = "color: orange; font-weight: bold;";
    static constexpr const char *LIGHT_HIGHLIGHT_STYLE = "color: blue; font-weight: bold;";

    Logger &logger;
    AppState &appstatus;
};

// The font options a caller may change at once; unset options stay as they are.
struct FontChange
{
    std::optional<int> increment_size;
    std::optional<int> decrement_size;
    std::optional<bool> is_bold;
    std::optional<QString> family;
    std::optional<QFont::Weight> weight;
    std::optional<bool> is_italic;
};

class FontHelper
{
public:
    // Applies every given option to a copy of the widget's font and sets it once.
    // Usage: FontHelper::change_font_size(label, {.increment_size = 2, .is_bold = true});
    static void change_font_size(QWidget *widget, const FontChange &change = {});
};

class DelayUITool
{
public:
    // Waits secs seconds on the calling (GUI) thread while its events are handled; at most
    // 31 rounds of event handling, so it returns early when events run dry.
    static void delay_ui(double secs);
};
