/*
 * Puts a status bar into a real, shown window and checks when it hides, which label a notice goes
 * to and what text is left afterwards. Each test gets its own window and bar, because Qt Test
 * calls init() before and cleanup() after each test slot. The tests read the bar's timer, hide
 * time and labels directly, so they can tell a hidden bar from a cleared one. Timed hiding needs a
 * running event loop, hence the QTRY_ macros; a plain QVERIFY right after a call checks what the
 * call did at once.
 */
#include "common/commonwidgets_statusbar.h"

#include "foundation/appstatus.h"

#include <QMainWindow>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

class TstStatusBar : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void timed_notice_hides_the_bar();
    void clearing_keeps_the_bar_for_a_size_shown();
    void empty_notice_changes_nothing();
    void floating_label_over_the_window_corner();
    void click_hides_floating_label_but_keeps_its_text();
    void right_label_without_a_window();
    void one_hide_time_for_all_notices();
    void no_state_no_time_out();

private:
    // The window owns the bar as its child, so _bar is a plain pointer that is valid only from
    // init() to cleanup().
    std::unique_ptr<QMainWindow> _win;
    ZLVStatusBar *_bar = nullptr;
};

void TstStatusBar::init()
{
    _win = std::make_unique<QMainWindow>();
    _win->resize(800, 600);
    _bar = new ZLVStatusBar(_win.get());
    _win->setStatusBar(_bar);
    // An explicit hide() keeps the bar hidden when its window is shown. Without it the bar would
    // appear with the window, and the later isVisible() checks after a notice would prove nothing.
    _bar->hide();
    _win->show();
    // A child counts as visible only while its window is visible too. If this check fails, Qt Test
    // skips the test function that would follow.
    QVERIFY(QTest::qWaitForWindowExposed(_win.get()));
}

void TstStatusBar::cleanup()
{
    // Deleting the window deletes the bar, its labels and its timer; the next init() replaces the
    // _bar pointer.
    _win.reset();
}

void TstStatusBar::timed_notice_hides_the_bar()
{
    QCOMPARE(_bar->appstatus, &appstatus_glbl());
    QVERIFY(!_bar->has_messages());
    _bar->showMessage(QStringLiteral("Saved"), 50);
    QVERIFY(_bar->isVisible());
    QCOMPARE(_bar->currentMessage(), QStringLiteral("Saved"));
    QVERIFY(_bar->hide_status_bar_timer->isActive());
    // QTRY_VERIFY runs the event loop while it waits, so the 50 ms timer can fire; a sleeping wait
    // would never see the bar hide.
    QTRY_VERIFY(!_bar->isVisible());
    QVERIFY(!_bar->has_messages());
    QVERIFY(!_bar->hide_status_bar_timer->isActive());
    // A notice of 0 ms goes at the next turn of the event loop.
    _bar->showMessage2(QStringLiteral("Now"), 0, false);
    // No events run between the call and this check, so even a 0 ms notice is still visible here.
    QVERIFY(_bar->isVisible());
    QTRY_VERIFY(!_bar->isVisible());
}

// The page's size is no notice: notices end, the size stays until the page changes it.
void TstStatusBar::clearing_keeps_the_bar_for_a_size_shown()
{
    _bar->set_shape_text(QStringLiteral("3 rows × 2 columns"));
    QVERIFY(_bar->isVisible());
    _bar->showMessage(QStringLiteral("Saved"), 50);
    // Waits for the text to go, not for the bar to hide, since here the bar has to outlast the
    // notice.
    QTRY_VERIFY(_bar->currentMessage().isEmpty());
    QVERIFY(_bar->isVisible());
    _bar->clear_messages_and_hide();
    QVERIFY(_bar->isVisible());
    // With no notice left, an empty size removes the last reason to show the bar, so it hides in
    // the same call.
    _bar->set_shape_text(QString());
    QVERIFY(!_bar->isVisible());
    _bar->showMessage(QStringLiteral("Saved"), 10);
    QVERIFY(_bar->isVisible());
    _bar->clear_messages_and_hide();
    QVERIFY(!_bar->isVisible());
}

void TstStatusBar::empty_notice_changes_nothing()
{
    // A null string must neither show the bar nor start the timer, and both ways of giving a
    // notice are held to that.
    _bar->showMessage(QString(), 50);
    QVERIFY(!_bar->isVisible());
    QVERIFY(!_bar->hide_status_bar_timer->isActive());
    _bar->showMessage2(QString(), 50, false);
    QVERIFY(!_bar->isVisible());
    QVERIFY(!_bar->hide_status_bar_timer->isActive());
}

void TstStatusBar::floating_label_over_the_window_corner()
{
    const QString text = QStringLiteral("3 columns selected");
    // Leaving out the third argument sends the text to the floating label; the tests that pass
    // false get it in the bar itself.
    _bar->showMessage2(text, 5000);
    ZLVFloatingLabel *label = _bar->floating_status_label;
    QCOMPARE(label->parentWidget(), _win.get());
    QVERIFY(label->isVisible());
    QVERIFY(!_bar->isVisible()); // the bar itself is not shown in this path
    const int w = _bar->floating_status_font_metrics.horizontalAdvance(text);
    const int h = _bar->floating_status_font_metrics.height();
    // A text 120 wide and 16 high gives x = 800 - 120 - 38 = 642, y = 600 - 16 - 10 = 574 and a
    // size of 130 by 21. The right edge is then at 772 and the bottom at 595: 28 and 5 pixels from
    // the window's edges, whatever the text.
    QCOMPARE(label->geometry(), QRect(800 - w - 38, 600 - h - 10, w + 10, h + 5));
    const QColor c = _bar->palette().color(QPalette::Window);
    QCOMPARE(label->styleSheet(),
             QStringLiteral("background-color: rgb(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()));
    QVERIFY(_bar->has_messages());
    // A resize of the window clears everything.
    _bar->clear_messages_and_hide();
    QVERIFY(!label->isVisible());
    QVERIFY(!_bar->has_messages());
}

void TstStatusBar::click_hides_floating_label_but_keeps_its_text()
{
    _bar->showMessage2(QStringLiteral("Copied"), 5000);
    ZLVFloatingLabel *label = _bar->floating_status_label;
    QTest::mouseClick(label, Qt::LeftButton);
    QVERIFY(!label->isVisible());
    // has_messages() goes by the label's text, not by its visibility, so a label hidden by a click
    // still counts.
    QVERIFY(_bar->has_messages());
    _bar->clearMessage(); // leaves the floating label's text
    QVERIFY(_bar->has_messages());
    _bar->clear_messages_and_hide();
    QVERIFY(!_bar->has_messages());
}

void TstStatusBar::right_label_without_a_window()
{
    // With no window to float over, the same two-argument call has to fall back to the bar's own
    // label.
    ZLVStatusBar bar(nullptr);
    bar.showMessage2(QStringLiteral("Loading"), 5000);
    QCOMPARE(bar.status_label->text(), QStringLiteral("Loading"));
    QVERIFY(!bar.isHidden());
    QVERIFY(bar.floating_status_label->text().isEmpty());
    QVERIFY(bar.floating_status_label->isHidden());
    QCOMPARE(bar.floating_status_label->parentWidget(), &bar); // never a window of its own
}

void TstStatusBar::one_hide_time_for_all_notices()
{
    QTimer &timer = *_bar->hide_status_bar_timer;
    QSignalSpy ticks(&timer, &QTimer::timeout);
    // A later, longer notice moves the hide time; the running timer keeps its short interval,
    // and its ticks before that time leave the bar.
    _bar->showMessage(QStringLiteral("short"), 100);
    _bar->showMessage2(QStringLiteral("long"), 60000, false);
    QCOMPARE(timer.interval(), 100);
    QVERIFY(QDateTime::currentDateTime().msecsTo(_bar->time_to_hide) > 50000);
    // Two ticks of the 100 ms timer mean the first notice's time is over, so the bar still being
    // visible shows that the later hide time counts.
    QTRY_VERIFY(ticks.size() >= 2);
    QVERIFY(_bar->isVisible());
    // The first tick after the hide time hides it.
    _bar->time_to_hide = QDateTime::currentDateTime();
    QTRY_VERIFY(!_bar->isVisible());
    QVERIFY(_bar->status_label->text().isEmpty());
    QVERIFY(!timer.isActive());

    // A later, shorter notice goes only at the running timer's next tick.
    _bar->showMessage(QStringLiteral("long"), 60000);
    _bar->showMessage(QStringLiteral("short"), 50);
    QCOMPARE(timer.interval(), 60000);
    QTRY_VERIFY(QDateTime::currentDateTime() > _bar->time_to_hide);
    QVERIFY(_bar->isVisible());
    // Raises the timer's signal by hand instead of waiting a minute for it. The hide time has
    // already passed, so this one tick hides the bar.
    QVERIFY(QMetaObject::invokeMethod(&timer, "timeout"));
    QVERIFY(!_bar->isVisible());
}

void TstStatusBar::no_state_no_time_out()
{
    // Without the application state the 10 ms duration has no effect: the notice is shown, but no
    // timer is started for it.
    _bar->appstatus = nullptr;
    _bar->showMessage2(QStringLiteral("stays"), 10, false);
    // No timer runs, so nothing can hide the bar later.
    QVERIFY(!_bar->hide_status_bar_timer->isActive());
    QVERIFY(_bar->isVisible());
    QCOMPARE(_bar->status_label->text(), QStringLiteral("stays"));
}

int run_tst_statusbar(int argc, char **argv)
{
    TstStatusBar test;
    // qExec() returns the number of failed tests, so 0 means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_statusbar.moc"
