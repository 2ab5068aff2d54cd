#include "testpages.h"

#include "foundation/jobcontrol.h"
#include "common/commonwidgets_thread.h"

#include <QAction>
#include <QMenu>
#include <QTest>

namespace {

// A job that runs until released; a polite one also ends when asked to stop. Counts its
// finish callbacks and purges.
class HoldJob : public ZLVThread
{
public:
    HoldJob(QObject *parent, int *callbacks, bool polite = true, int *purges = nullptr) :
        ZLVThread(parent, [callbacks] { ++*callbacks; }), _polite(polite), _purges(purges)
    {
    }
    void purge_payload() override
    {
        if (_purges)
            ++*_purges;
    }

    std::atomic<bool> release{false};

protected:
    void _run() override
    {
        while (!release && !(_polite && isInterruptionRequested()))
            QThread::msleep(2);
    }

private:
    const bool _polite;
    int *const _purges;
};

[[nodiscard]] bool wait_finished(QThread *job)
{
    return job->wait(5000);
}

} // namespace

class TstTabDelete : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void running_jobs_interrupted();
    void finished_job_hand_off_skipped();
    void page_destroyed_while_job_runs();
    void dynamic_job();
    void job_started_after_deletion();
    void owned_threads_order();
    void actions_gone();
    void page_closed_from_its_own_action();
};

void TstTabDelete::cleanup()
{
    QCoreApplication::processEvents();
    flush_deletes();
}

void TstTabDelete::running_jobs_interrupted()
{
    int callbacks = 0;
    int purges = 0;
    auto page = make_page(30);
    // Any member, any name: registration is what counts.
    QPointer<HoldJob> load_thread =
        page->own_thread(new HoldJob(page.get(), &callbacks, true, &purges), QStringLiteral("load_thread"));
    QPointer<HoldJob> in_a_list = page->own_thread(new HoldJob(page.get(), &callbacks, true, &purges));
    auto *not_started = page->own_thread(new HoldJob(page.get(), &callbacks), QStringLiteral("idle_thread"));
    load_thread->start();
    in_a_list->start();
    QTRY_VERIFY(thread_manager_glbl().singleton_threads().contains(load_thread));
    QTRY_VERIFY(thread_manager_glbl().singleton_threads().contains(in_a_list));
    QCOMPARE(load_thread->objectName(), QStringLiteral("load_thread"));

    page->delete_page();
    QCOMPARE(page->state(), TabState::DELETED);
    QVERIFY(load_thread->isInterruptionRequested());
    QVERIFY(in_a_list->isInterruptionRequested());
    QVERIFY(!thread_manager_glbl().singleton_threads().contains(load_thread));
    QVERIFY(wait_finished(load_thread));
    QVERIFY(wait_finished(in_a_list));
    // Jobs that were running when the page closed go by themselves once ended.
    QTRY_VERIFY(!load_thread && !in_a_list);
    QCOMPARE(callbacks, 0);
    QCOMPARE(purges, 2);
    QVERIFY(!not_started->isRunning());

    // A second delete does no harm.
    page->delete_page();
    QCOMPARE(page->state(), TabState::DELETED);
}

void TstTabDelete::finished_job_hand_off_skipped()
{
    int callbacks = 0;
    auto page = make_page(31);
    auto *job = page->own_thread(new HoldJob(page.get(), &callbacks), QStringLiteral("fetch_thread"));
    job->release = true;
    job->start();
    QVERIFY(wait_finished(job));
    // The run has ended; its hand-off is queued when the page closes.
    page->delete_page();
    QCoreApplication::processEvents();
    QCOMPARE(callbacks, 0);

    // The same page kind's job, left alone, does call back.
    auto open_page = make_page(32);
    auto *other = open_page->own_thread(new HoldJob(open_page.get(), &callbacks), QStringLiteral("fetch_thread"));
    other->release = true;
    other->start();
    QVERIFY(wait_finished(other));
    QTRY_COMPARE(callbacks, 1);
}

void TstTabDelete::page_destroyed_while_job_runs()
{
    int callbacks = 0;
    auto page = make_page(33);
    // A job that does not listen to the stop request.
    QPointer<HoldJob> job = page->own_thread(new HoldJob(page.get(), &callbacks, false), QStringLiteral("step_thread"));
    job->start();
    QTRY_VERIFY(job->isRunning());
    page->delete_page();
    // Destroying the page neither waits for the job nor takes it down.
    page.reset();
    QVERIFY(job);
    QVERIFY(job->isRunning());
    job->release = true;
    QVERIFY(wait_finished(job));
    QTRY_VERIFY(!job);
    QCOMPARE(callbacks, 0);

    // Dropped without delete_page (a page that failed to open): the job is still stopped.
    auto dropped = make_page(133);
    QPointer<HoldJob> load = dropped->own_thread(new HoldJob(dropped.get(), &callbacks), QStringLiteral("load_thread"));
    load->start();
    QTRY_VERIFY(load->isRunning());
    dropped.reset();
    QVERIFY(load);
    QVERIFY(load->isInterruptionRequested());
    QTRY_VERIFY(!load);
    QCOMPARE(callbacks, 0);
}

void TstTabDelete::dynamic_job()
{
    int callbacks = 0;
    int dynamic_callbacks = 0;
    auto page = make_page(34);
    QPointer<HoldJob> job = new HoldJob(page.get(), &callbacks);
    page->start_dynamic_thread(job, [&](ZLVThread *) { ++dynamic_callbacks; }, QStringLiteral("download_thread"));
    QTRY_VERIFY(job->isRunning());
    QVERIFY(thread_manager_glbl().dynamic_threads().contains(job.data()));
    page->delete_page();
    page.reset();
    // The registry deletes the job once it has ended, without calling back.
    QTRY_VERIFY(!job);
    QCOMPARE(dynamic_callbacks, 0);
    QVERIFY(thread_manager_glbl().dynamic_threads().isEmpty());

    auto open_page = make_page(35);
    QPointer<HoldJob> done = new HoldJob(open_page.get(), &callbacks);
    done->release = true;
    open_page->start_dynamic_thread(done, [&](ZLVThread *) { ++dynamic_callbacks; });
    QTRY_VERIFY(!done);
    QCOMPARE(dynamic_callbacks, 1);
}

void TstTabDelete::job_started_after_deletion()
{
    int callbacks = 0;
    auto page = make_page(36);
    auto *job = page->own_thread(new HoldJob(page.get(), &callbacks), QStringLiteral("heartbeat_thread"));
    page->delete_page();
    // A stray timer of the closed page starts it anyway: the run happens, the callback does not.
    job->release = true;
    job->start();
    QVERIFY(wait_finished(job));
    QCoreApplication::processEvents();
    QCOMPARE(callbacks, 0);
}

void TstTabDelete::owned_threads_order()
{
    int callbacks = 0;
    auto page = make_page(37);
    auto *unnamed = page->own_thread(new HoldJob(page.get(), &callbacks));
    auto *load = page->own_thread(new HoldJob(page.get(), &callbacks), QStringLiteral("load_thread"));
    auto *col = page->own_thread(new HoldJob(page.get(), &callbacks), QStringLiteral("col_stats_thread"));
    auto *capital = page->own_thread(new HoldJob(page.get(), &callbacks), QStringLiteral("Z_thread"));
    page->own_thread(load, QStringLiteral("load_thread"));
    QCOMPARE(page->owned_threads(), QList<ZLVThread *>({capital, col, load, unnamed}));
    delete col;
    QCOMPARE(page->owned_threads(), QList<ZLVThread *>({capital, load, unnamed}));
    // A job made without a Qt parent belongs to the page that registers it.
    QPointer<HoldJob> orphan = page->own_thread(new HoldJob(nullptr, &callbacks));
    QCOMPARE(orphan->parent(), page.get());
    page.reset();
    QVERIFY(!orphan);
}

void TstTabDelete::actions_gone()
{
    TestMainWin &win = test_win();
    auto page = make_page(38, [](SamplePage &p) {
        p.create_action(QStringLiteral("menu"), {.text = QStringLiteral("Menu"), .location = "main_menu"});
        p.create_action(QStringLiteral("run"), {.text = QStringLiteral("Run"),
                                                .on_action = p.counter(QStringLiteral("run")),
                                                .menu_parent_name = QStringLiteral("menu")});
        p.create_action(QStringLiteral("cell_popup"), {.location = "popup"});
        p.create_action(QStringLiteral("edit"), {.text = QStringLiteral("Edit"),
                                                 .on_action = p.counter(QStringLiteral("edit")),
                                                 .location = "popup",
                                                 .popup_parent_name = QStringLiteral("cell_popup")});
    });
    TabAction *run = page->_find_action(QStringLiteral("run"));
    TabAction *edit = page->_find_action(QStringLiteral("edit"));
    TabAction *menu = page->_find_action(QStringLiteral("menu"));
    const QPointer<QAction> run_button = run->toolbar_action;
    const QPointer<QAction> run_entry = run->popup_action;
    const QPointer<QAction> edit_entry = edit->popup_action;
    const QPointer<QMenu> main_menu = menu->main_menu;
    const QPointer<QAction> back = page->back_toolbar_action;
    run_button->trigger();
    QCOMPARE(page->triggers.value(QStringLiteral("run")), 1);

    page->remove_actions();
    page->delete_page();
    QCOMPARE(page->tab_action_list.size(), size_t(4));
    for (QAction *action : {run_button.data(), run_entry.data(), edit_entry.data(), main_menu->menuAction()})
        QVERIFY2(!action->isVisible(), qPrintable(action->objectName()));
    // Nothing of a closed page runs, whatever still holds its Qt actions.
    run_button->trigger();
    run_entry->trigger();
    edit_entry->trigger();
    QCOMPARE(page->triggers.value(QStringLiteral("run")), 1);
    QCOMPARE(page->triggers.value(QStringLiteral("edit")), 0);
    back->trigger();
    QVERIFY(!back->isVisible());

    const QPointer<QWidget> widget = page->tab_widget;
    page.reset();
    flush_deletes();
    QVERIFY(!run_button && !run_entry && !edit_entry && !main_menu && !back && !widget);
    for (QObject *object : win.findChildren<QObject *>()) {
        QVERIFY2(!object->objectName().contains(QLatin1String("tab_38_")), qPrintable(object->objectName()));
        QVERIFY2(object->objectName() != QLatin1String("tabwidget_38"), qPrintable(object->objectName()));
    }
}

void TstTabDelete::page_closed_from_its_own_action()
{
    std::unique_ptr<SamplePage> page;
    page = make_page(39, [&page](SamplePage &p) {
        p.create_action(QStringLiteral("close"), {.on_action = [&page] {
                                                      page->remove_actions();
                                                      page->delete_page();
                                                      page.reset();
                                                  }});
    });
    const QPointer<QAction> button = page->tab_action_list.front()->toolbar_action;
    button->trigger();
    QVERIFY(!page);
    flush_deletes();
    QVERIFY(!button);
}

int run_tst_tabdelete(int argc, char **argv)
{
    TstTabDelete test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tabdelete.moc"
