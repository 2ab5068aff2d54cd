/*
 * Routes notices to the base message area, a floating label or a right-aligned label, and clears
 * all three together through one timer. A non-empty notice ends in set_timer_to_hide, which moves
 * the shared hide time; the timer's ticks compare the clock with it and clear everything once it
 * is reached. The shape text stands outside this cycle and decides whether the bar stays visible
 * after a clear.
 */
#include "commonwidgets_statusbar.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include "foundation/appstatus.h"

#include <QMouseEvent>

// The text survives the click, so has_messages() still counts this notice until a clear.
void ZLVFloatingLabel::mousePressEvent(QMouseEvent *event)
{
    hide();
    event->accept();
}

ZLVStatusBar::ZLVStatusBar(QWidget *parent) :
    QStatusBar(parent),
    appstatus(&appstatus_glbl()),
    status_label(new QLabel(this)),
    shape_label(new QLabel(this)),
    // It lies over the window, outside the bar's layout; without a window it stays inside the
    // bar rather than becoming a window of its own.
    floating_status_label(new ZLVFloatingLabel(parent ? parent : this)),
    floating_status_font_metrics(floating_status_label->font()),
    hide_status_bar_timer(std::make_unique<QTimer>())
{
    status_label->setAlignment(Qt::AlignRight);
    addWidget(status_label, 1);
    shape_label->setObjectName(QStringLiteral("shape_label"));
    shape_label->setVisible(false);
    // A permanent widget stays visible while a base message is showing; one added with addWidget
    // is covered by it.
    addPermanentWidget(shape_label);
    floating_status_label->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    // It must repeat: a tick can come before a hide time that a newer notice moved later, and a
    // later tick then has to do the clearing.
    hide_status_bar_timer->setSingleShot(false);
    connect(hide_status_bar_timer.get(), &QTimer::timeout, this, &ZLVStatusBar::_on_status_bar_timer);
}

ZLVStatusBar::~ZLVStatusBar() = default;

void ZLVStatusBar::showMessage(const QString &message, int msecs)
{
    QStatusBar::showMessage(message, msecs);
    if (message.isEmpty())
        return;
    show();
    set_timer_to_hide(msecs);
}

void ZLVStatusBar::_place_floating_label(const QString &message)
{
    QWidget *holder = parentWidget();
    // The throw is caught in showMessage2, which falls back to the label in the bar.
    if (!holder || !floating_status_label)
        throw ZLVError(QStringLiteral("The status bar has no window to show the label in"));
    const int msg_width = floating_status_font_metrics.horizontalAdvance(message);
    const int msg_height = floating_status_font_metrics.height();
    floating_status_label->setText(message);
    const QRect window = holder->window()->geometry();
    // Coordinates are relative to the parent, so only the window's size counts. For a 1000 × 700
    // window and a 200 × 16 text, the label sits at (762, 674) and measures 210 × 21, leaving 28
    // pixels free on the right and 5 below.
    floating_status_label->setGeometry(window.width() - msg_width - 38, window.height() - msg_height - 10,
                                       msg_width + 10, msg_height + 5);
    const QColor color = palette().color(QPalette::Window);
    floating_status_label->setStyleSheet(QStringLiteral("background-color: rgb(%1, %2, %3)")
                                             .arg(color.red())
                                             .arg(color.green())
                                             .arg(color.blue()));
    floating_status_label->show();
    // Sibling widgets stacked above the label would otherwise cover it.
    floating_status_label->raise();
}

void ZLVStatusBar::showMessage2(const QString &message, int msecs, bool use_floating_label)
{
    if (use_floating_label) {
        try {
            _place_floating_label(message);
        } catch (...) {
            if (floating_status_label) {
                floating_status_label->setText(QString());
                floating_status_label->hide();
            }
            if (CoreDef::DEBUG)
                log_manager_glbl().get_logger().warning(
                    QStringLiteral("Could not display floating status label"), true);
            // Makes the next block run, so the notice still appears.
            use_floating_label = false;
        }
    }
    if (!use_floating_label) {
        status_label->setText(message);
        if (!message.isEmpty())
            show();
    }
    if (!message.isEmpty())
        set_timer_to_hide(msecs);
}

void ZLVStatusBar::clearMessage()
{
    QStatusBar::clearMessage();
    status_label->setText(QString());
}

void ZLVStatusBar::clear_messages_and_hide()
{
    clearMessage();
    status_label->setText(QString());
    // The page's size stays on the bar between notices; without it the bar hides.
    setVisible(!shape_label->text().isEmpty());
    if (floating_status_label) {
        floating_status_label->setText(QString());
        floating_status_label->hide();
    }
}

void ZLVStatusBar::set_shape_text(const QString &text)
{
    shape_label->setText(text);
    shape_label->setVisible(!text.isEmpty());
    // When the text is taken away, a pending notice keeps the bar shown until the timer clears it.
    if (!text.isEmpty())
        show();
    else if (!has_messages())
        hide();
}

bool ZLVStatusBar::has_messages() const
{
    return !currentMessage().isEmpty() || !status_label->text().isEmpty() ||
           (floating_status_label && !floating_status_label->text().isEmpty());
}

void ZLVStatusBar::set_timer_to_hide(int msecs)
{
    if (!appstatus)
        return;
    try {
        // The latest notice wins, even with an earlier time. With 5000 ms at 0 s and again at 3 s,
        // the hide time becomes 8 s; the tick at 5 s does nothing and the one at 10 s clears.
        time_to_hide = QDateTime::currentDateTime().addMSecs(msecs);
        // A running timer keeps the interval of the notice that started it; only the hide time
        // moves.
        if (!hide_status_bar_timer->isActive())
            hide_status_bar_timer->start(std::max(msecs, 0));
    } catch (...) {
        clear_messages_and_hide();
    }
}

void ZLVStatusBar::_on_status_bar_timer()
{
    if (QDateTime::currentDateTime() >= time_to_hide) {
        clear_messages_and_hide();
        // Once stopped, the timer takes its interval from the next notice.
        hide_status_bar_timer->stop();
    }
}

ZLVStatusBar *app_statusbar(const AppState &appstatus)
{
    // Gives null when the state holds no bar or one of another type, so callers must check.
    return qobject_cast<ZLVStatusBar *>(appstatus.statusbar.data());
}
