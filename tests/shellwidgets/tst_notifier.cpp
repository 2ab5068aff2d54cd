// The notifier: where outcomes go (pop-up or status bar) and what they say.
#include "testclasses.h"

#include "foundation/modalseam.h"
#include "common/commonwidgets_statusbar.h"
#include "common/commonwidgets_thread.h"
#include "shellwidgets/notifier.h"

#include <QLabel>
#include <QMainWindow>
#include <QTest>

using OptOP = std::optional<OPResult>;

// Sends outcomes through the global notifier and checks which of two outlets shows them: a modal
// box, recorded by a ModalScript, or the status bar of one main window. initTestCase builds the
// window and hands it to the notifier, init empties the bar before each test, and cleanupTestCase
// withdraws the window before deleting it. FinishedJob is not started here; it just carries an
// op_result to notify_thread_result.
class FinishedJob : public ZLVThread
{
public:
    using ZLVThread::ZLVThread;
};

class TestNotifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void routing_data();
    void routing();
    void resultList_data();
    void resultList();
    void threadResult();
    void statusBarTexts();
    void warningIsLoggedAndShown();
    void withoutMainWindow();

private:
    // Window and bar are made once in initTestCase and used by the tests in turn. The bar is a
    // child of the window and is deleted with it.
    QMainWindow *window = nullptr;
    ZLVStatusBar *bar = nullptr;
};

void TestNotifier::initTestCase()
{
    window = new QMainWindow;
    window->resize(800, 600);
    bar = new ZLVStatusBar(window);
    window->setStatusBar(bar);
    // Hidden explicitly, so showing the window does not bring it up; afterwards a visible bar
    // means that a message made it appear.
    bar->hide();
    window->show();
    // A child counts as visible only while its window is shown, and the tests rely on
    // bar->isVisible().
    QVERIFY(QTest::qWaitForWindowExposed(window));
    notifier_glbl().set_main_win(window);
}

void TestNotifier::cleanupTestCase()
{
    // The global notifier lives on after this class, so it has to let go of the window before the
    // window is deleted.
    notifier_glbl().set_main_win(nullptr);
    delete window;
}

// Qt Test calls this before each data row as well. Without it the text left by "success to status
// bar" would still stand when "failure pops up" expects an empty bar.
void TestNotifier::init()
{
    bar->clear_messages_and_hide();
}

// Left alone, a success goes to the bar and a failure to a box; either flag overrides that. The
// "nothing" row sets force_popup and still expects neither outlet, so a missing result outweighs
// the flag.
void TestNotifier::routing_data()
{
    QTest::addColumn<OptOP>("result");
    QTest::addColumn<bool>("force_popup");
    QTest::addColumn<bool>("force_status_bar");
    QTest::addColumn<QString>("box_title"); // empty: no box
    QTest::addColumn<QString>("status");    // the status-bar text, empty: none

    QTest::newRow("nothing") << OptOP() << true << false << "" << "";
    QTest::newRow("success to status bar") << OptOP(OPResult::ok("Load complete")) << false << false
                                           << "" << "Intro Load complete";
    QTest::newRow("failure pops up") << OptOP(OPResult::fail("Load failed")) << false << false
                                     << "Error" << "";
    QTest::newRow("success forced into a box") << OptOP(OPResult::ok("Saved")) << true << false
                                               << "Success" << "";
    QTest::newRow("failure forced into the bar") << OptOP(OPResult::fail("Broken")) << false << true
                                                 << "" << "Failed: Intro Broken";
    // Neither ok nor fail has been called on this result, which is the third state and gives the
    // title "Info".
    OPResult undecided;
    undecided.msg = "Queued";
    QTest::newRow("undecided forced into a box") << OptOP(undecided) << true << false
                                                 << "Info" << "";
}

void TestNotifier::routing()
{
    QFETCH(OptOP, result);
    QFETCH(bool, force_popup);
    QFETCH(bool, force_status_bar);
    QFETCH(QString, box_title);
    QFETCH(QString, status);

    ModalScript script;
    notifier_glbl().notify_op_result(result, force_popup, force_status_bar, "Intro");
    QCOMPARE(script.count(), box_title.isEmpty() ? 0 : 1);
    if (!box_title.isEmpty()) {
        QCOMPARE(script.last().title, box_title);
        QCOMPARE(script.last().parent, window);
        // Compared from the end, because a failure's box puts its own lead-in before the heading.
        // Reading result-> is valid here: the one row without a result has an empty box_title.
        QVERIFY(script.last().text.endsWith("Intro\n\n" + result->msg));
    }
    QCOMPARE(bar->currentMessage(), status);
    QCOMPARE(bar->isVisible(), !status.isEmpty());
}

// A single failure moves the whole list into a box, the successful message included. In the bar
// the messages are joined by a blank, in the box by line breaks.
void TestNotifier::resultList_data()
{
    QTest::addColumn<QList<OPResult>>("results");
    QTest::addColumn<QString>("box_title");
    QTest::addColumn<QString>("text");

    QTest::newRow("all fine") << QList<OPResult>{OPResult::ok("one"), OPResult::ok("two")} << ""
                              << "one two";
    QTest::newRow("one failed")
        << QList<OPResult>{OPResult::ok("one"), OPResult::fail("two", "why")} << "Error"
        << "An error occurred:\n\nCloud Worker had the below issues.\n\none\ntwo";
    QTest::newRow("empty list") << QList<OPResult>() << "" << "";
}

void TestNotifier::resultList()
{
    QFETCH(QList<OPResult>, results);
    QFETCH(QString, box_title);
    QFETCH(QString, text);

    ModalScript script;
    if (box_title.isEmpty()) {
        notifier_glbl().notify_op_result_list(results);
        QCOMPARE(script.count(), 0);
        QCOMPARE(bar->currentMessage(), text);
        return;
    }
    notifier_glbl().notify_op_result_list(results, false, false, "Cloud Worker had the below issues.");
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, box_title);
    QCOMPARE(script.last().text, text);
    // The detail text is fixed here and not a column, so another failing row would need the detail
    // "why" as well.
    QCOMPARE(script.last().details, QStringLiteral("why"));
}

// The outcome is assigned by hand and no thread runs, so nothing here depends on timing.
void TestNotifier::threadResult()
{
    ModalScript script;
    FinishedJob job(nullptr);
    job.op_result = OPResult::fail("Load failed");
    notifier_glbl().notify_thread_result(&job);
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, QStringLiteral("Error"));

    job.op_result = OPResult::ok("Load complete");
    notifier_glbl().notify_thread_result(&job);
    // The count adds up over the script's life: still 1 means that the success opened no further
    // box.
    QCOMPARE(script.count(), 1);
    QCOMPARE(bar->currentMessage(), QStringLiteral("Load complete"));

    // A null thread is accepted and shows no box.
    notifier_glbl().notify_thread_result(nullptr);
    QCOMPARE(script.count(), 1);
}

void TestNotifier::statusBarTexts()
{
    notifier_glbl().show_status_bar("Loading data");
    QCOMPARE(bar->currentMessage(), QStringLiteral("Loading data"));
    QVERIFY(bar->isVisible());

    // The second text has its own floating label, apart from currentMessage, and an empty string
    // hides that label again.
    notifier_glbl().show_status_bar2("Sum: 10");
    QCOMPARE(bar->floating_status_label->text(), QStringLiteral("Sum: 10"));
    QVERIFY(bar->floating_status_label->isVisible());
    notifier_glbl().show_status_bar2(QString());
    QVERIFY(!bar->floating_status_label->isVisible());

    // A given time is used as it is.
    notifier_glbl().show_status_bar("Short", 10);
    // The message runs out after the call has returned, so the check keeps processing events until
    // the bar has gone.
    QTRY_VERIFY(!bar->isVisible());
    QCOMPARE(bar->currentMessage(), QString());
}

void TestNotifier::warningIsLoggedAndShown()
{
    notifier_glbl().show_status_bar_warning("Disk almost full", "2 MB left");
    QCOMPARE(bar->currentMessage(), QStringLiteral("Disk almost full"));
    // Neither the empty detail nor the false third argument changes what the bar shows.
    notifier_glbl().show_status_bar_warning("Quiet", QString(), false);
    QCOMPARE(bar->currentMessage(), QStringLiteral("Quiet"));
}

void TestNotifier::withoutMainWindow()
{
    // A separate notifier that was given no main window; the global one keeps its window.
    Notifier notifier;
    ModalScript script;
    notifier.show_status_bar("no window yet");
    notifier.show_status_bar2("no window yet");
    notifier.notify_op_result(OPResult::ok("fine"));
    notifier.popup_success("Opening in your browser");
    // Of the four calls only popup_success opens a box. The others have no bar to write to and
    // must not fall back to a box.
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, QStringLiteral("Success"));
    QCOMPARE(script.last().parent, nullptr);
}

ZLV_REGISTER_TEST(TestNotifier)
#include "tst_notifier.moc"
