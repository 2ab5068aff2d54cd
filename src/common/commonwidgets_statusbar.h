#pragma once

#include <QDateTime>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>

#include <memory>

class AppState;

// A label laid over the main window's bottom-right corner; a click hides it (its text stays
// until the next clear).
class ZLVFloatingLabel : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// The main window's status bar. Notices go to the bar's own message area (showMessage), or to a
// floating label over the window's corner or a right-aligned label in the bar (showMessage2).
// One repeating hide timer and one hide time serve all three: at the first tick at or after the
// latest hide time everything is emptied and the bar is hidden. GUI thread only.
// Ownership: a child of the main window; the floating label is a child of the main window too.
// Callers hold a ZLVStatusBar*: showMessage and clearMessage hide QStatusBar's.
class ZLVStatusBar : public QStatusBar
{
    Q_OBJECT

public:
    explicit ZLVStatusBar(QWidget *parent);
    ~ZLVStatusBar() override;

    // The base message for msecs (0: until cleared), then shows the bar and sets the hide time.
    // An empty message only empties the base message.
    void showMessage(const QString &message, int msecs);
    // The notice in the floating label or, when not wanted or when it cannot be placed, in the
    // right-aligned label; then the hide time.
    void showMessage2(const QString &message, int msecs, bool use_floating_label = true);
    // Empties the base message and the right-aligned label.
    void clearMessage();
    // Empties all three places and hides the floating label, and the bar unless it shows a
    // shape.
    void clear_messages_and_hide();
    // The current page's size ("120 rows × 8 columns") at the bar's right end; it stays, and
    // keeps the bar shown, until replaced. An empty text takes it away.
    void set_shape_text(const QString &text);
    bool has_messages() const;
    // Sets the hide time to now + msecs and starts the hide timer if it is not running.
    void set_timer_to_hide(int msecs);

    // The application state; while none, notices are never timed out.
    AppState *appstatus = nullptr;
    QLabel *status_label = nullptr;
    QLabel *shape_label = nullptr;
    QPointer<ZLVFloatingLabel> floating_status_label;
    const QFontMetrics floating_status_font_metrics;
    const std::unique_ptr<QTimer> hide_status_bar_timer;
    QDateTime time_to_hide;

private:
    void _on_status_bar_timer();
    void _place_floating_label(const QString &message);
};

// The main window's status bar as the application state holds it; none before set_main_win.
ZLVStatusBar *app_statusbar(const AppState &appstatus);
