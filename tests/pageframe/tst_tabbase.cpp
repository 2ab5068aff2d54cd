#include "../testsupport/lockholder.h"
#include "testpages.h"

#include "foundation/appstatus.h"

#include <QAction>
#include <QKeySequence>
#include <QTest>


Q_DECLARE_METATYPE(TabState)

class TstTabBase : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void construction();
    void init_runs_once();
    void deleted_tab();
    void state_transitions_data();
    void state_transitions();
    void state_write_times_out();
    void tab_name_data();
    void tab_name();
    void update_tab_name_outside_holder();
    void focus_and_toolbar();
    void base_hooks();
    void needs_main_window();

private:
    static QMutex &state_lock(Tab &page) { return page._state_lock; }
};

void TstTabBase::cleanup()
{
    flush_deletes();
}

void TstTabBase::construction()
{
    TestMainWin &win = test_win();
    auto page = make_page(12, {}, QStringLiteral("raw name/ with: odd chars and more"));

    QCOMPARE(page->hook_calls, QStringList({"constructor", "_create_widgets", "_create_actions"}));
    QCOMPARE(page->tab_widget->objectName(), QStringLiteral("tabwidget_12"));
    QCOMPARE(page->tab_widget->parentWidget(), win.tab_holder);
    QCOMPARE(win.tab_holder->indexOf(page->tab_widget), -1);
    QVERIFY(page->tab_widget->isHidden());
    QCOMPARE(page->content->parentWidget(), page->tab_widget.data());

    QAction *back = page->back_toolbar_action;
    QCOMPARE(back->objectName(), QStringLiteral("action_tab_12__back"));
    QCOMPARE(back->text(), QStringLiteral("Back"));
    QCOMPARE(back->shortcut(), QKeySequence(QStringLiteral("Ctrl+B")));
    QCOMPARE(back->parent(), win.toolbar);
    QVERIFY(!back->isVisible());
    // Inserted just before the placeholder.
    const QList<QAction *> entries = win.toolbar->actions();
    QCOMPARE(entries.indexOf(back) + 1, entries.indexOf(win.action_placeholder_for_tabs));

    QCOMPARE(page->tab_name(), QStringLiteral("raw name/ with: odd chars and more"));
    QCOMPARE(page->tool_tip, QString());
    QCOMPARE(page->state(), TabState::READY);
    QVERIFY(page->ready());
    QVERIFY(!page->has_focus().has_value());
    QVERIFY(page->is_hidden_tab);
    QVERIFY(page->tab_action_list.empty());
    QCOMPARE(page->alertbox->parent, &win);
}

void TstTabBase::init_runs_once()
{
    auto page = make_page(3, [](SamplePage &p) { p.create_action(QStringLiteral("go"), {.on_action = [] {}}); });
    page->init();
    QCOMPARE(page->hook_calls.count(QStringLiteral("_create_actions")), 1);
    QCOMPARE(page->tab_action_list.size(), size_t(1));
}

void TstTabBase::deleted_tab()
{
    auto page = Tab::create<DeletedTab>(9, QStringLiteral("sales_deleted"));
    QCOMPARE(page->state(), TabState::DELETED);
    QVERIFY(page->open());
    QVERIFY(page->tab_action_list.empty());
    QCOMPARE(page->tab_widget->objectName(), QStringLiteral("tabwidget_9"));
    QVERIFY(page->tab_widget->isHidden());
    QVERIFY(!page->back_toolbar_action->isVisible());
    QCOMPARE(page->tab_name(), QStringLiteral("sales_deleted"));
}

void TstTabBase::state_transitions_data()
{
    QTest::addColumn<TabState>("from");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<TabState>("to");

    QTest::newRow("unknown, loading") << TabState::UNKNOWN << "state LOADING" << TabState::LOADING;
    QTest::newRow("loading, ready true") << TabState::LOADING << "ready true" << TabState::READY;
    QTest::newRow("ready, ready false") << TabState::READY << "ready false" << TabState::PROCESSING;
    QTest::newRow("processing, ready true") << TabState::PROCESSING << "ready true" << TabState::READY;
    QTest::newRow("unknown, ready false") << TabState::UNKNOWN << "ready false" << TabState::PROCESSING;
    QTest::newRow("error, ready false") << TabState::ERROR << "ready false" << TabState::PROCESSING;
    QTest::newRow("processing, error") << TabState::PROCESSING << "state ERROR" << TabState::ERROR;
    QTest::newRow("ready, back to unknown") << TabState::READY << "state UNKNOWN" << TabState::UNKNOWN;
    QTest::newRow("ready, deleted") << TabState::READY << "state DELETED" << TabState::DELETED;
    QTest::newRow("processing, deleted") << TabState::PROCESSING << "state DELETED" << TabState::DELETED;
    // Closed is final: a job that ends after the page closed must not revive it.
    QTest::newRow("deleted, ready true") << TabState::DELETED << "ready true" << TabState::DELETED;
    QTest::newRow("deleted, ready false") << TabState::DELETED << "ready false" << TabState::DELETED;
    QTest::newRow("deleted, ready") << TabState::DELETED << "state READY" << TabState::DELETED;
    QTest::newRow("deleted, loading") << TabState::DELETED << "state LOADING" << TabState::DELETED;
    QTest::newRow("deleted, deleted") << TabState::DELETED << "state DELETED" << TabState::DELETED;
    QTest::newRow("deleted, delete_page") << TabState::DELETED << "delete_page" << TabState::DELETED;
    QTest::newRow("ready, delete_page") << TabState::READY << "delete_page" << TabState::DELETED;
}

void TstTabBase::state_transitions()
{
    QFETCH(TabState, from);
    QFETCH(QString, operation);
    QFETCH(TabState, to);

    auto page = Tab::create<SamplePage>(4, QStringLiteral("p"), SamplePage::ActionTable(), from);
    QCOMPARE(page->state(), from);
    QCOMPARE(page->ready(), from == TabState::READY);

    static const QHash<QString, TabState> by_name = {
        {"UNKNOWN", TabState::UNKNOWN}, {"LOADING", TabState::LOADING}, {"READY", TabState::READY},
        {"ERROR", TabState::ERROR},     {"DELETED", TabState::DELETED},
    };
    if (operation == QLatin1String("ready true"))
        page->set_ready(true);
    else if (operation == QLatin1String("ready false"))
        page->set_ready(false);
    else if (operation == QLatin1String("delete_page"))
        page->delete_page();
    else
        page->set_state(by_name.value(operation.section(QLatin1Char(' '), 1)));

    QCOMPARE(page->state(), to);
    QCOMPARE(page->ready(), to == TabState::READY);
}

void TstTabBase::state_write_times_out()
{
    auto page = make_page(5);
    page->set_state(TabState::LOADING);
    page->state_lock_timeout_msec = 20;
    LockHolder holder(state_lock(*page));
    // Reading takes no lock.
    QCOMPARE(page->state(), TabState::LOADING);
    QVERIFY_THROWS_EXCEPTION(TimeoutError, page->set_ready(true));
    QCOMPARE(page->state(), TabState::LOADING);
    holder.release();
    page->set_ready(true);
    QCOMPARE(page->state(), TabState::READY);
}

void TstTabBase::tab_name_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("stored");

    QTest::newRow("plain") << "sales 2023.csv" << "sales 2023.csv";
    QTest::newRow("odd characters") << "a/b:c" << "a_b_c";
    QTest::newRow("runs collapse") << "a//b  c" << "a_b c";
    QTest::newRow("long") << "quarterly_sales_report_final.csv" << "quarterly_..inal.csv";
}

void TstTabBase::tab_name()
{
    QFETCH(QString, written);
    QFETCH(QString, stored);

    TestMainWin &win = test_win();
    auto page = make_page(6, {}, written);
    QCOMPARE(page->tab_name(), written);

    const int index = win.tab_holder->addTab(page->tab_widget, QStringLiteral("old"));
    page->update_tab_name(written);
    QCOMPARE(win.tab_holder->tabText(index), written);
    QCOMPARE(page->tab_name(), stored);

    page->set_tab_name(written);
    QCOMPARE(page->tab_name(), stored);
    page->_update_tab_text(written + QStringLiteral(" *"));
    QCOMPARE(win.tab_holder->tabText(index), written + QStringLiteral(" *"));
    QCOMPARE(page->tab_name(), stored);
    win.tab_holder->removeTab(index);
}

void TstTabBase::update_tab_name_outside_holder()
{
    TestMainWin &win = test_win();
    auto other = make_page(7);
    win.tab_holder->addTab(other->tab_widget, QStringLiteral("other"));
    auto page = make_page(8);

    page->update_tab_name(QStringLiteral("a:b"));
    QCOMPARE(page->tab_name(), QStringLiteral("a_b"));
    QCOMPARE(win.tab_holder->count(), 1);
    QCOMPARE(win.tab_holder->tabText(0), QStringLiteral("other"));
    win.tab_holder->clear();
}

void TstTabBase::focus_and_toolbar()
{
    TestMainWin &win = test_win();
    auto page = make_page(10);
    page->set_has_focus(false);
    QCOMPARE(page->has_focus(), std::optional<bool>(false));
    page->set_has_focus(true);
    QCOMPARE(page->has_focus(), std::optional<bool>(true));

    win.toolbar->hide();
    page->gained_focus();
    QVERIFY(!win.toolbar->isHidden());
    page->gained_focus();
    QVERIFY(!win.toolbar->isHidden());
}

void TstTabBase::base_hooks()
{
    auto page = make_page(11);
    const TabNameRightClickActions right_click = page->get_tab_name_right_click_actions();
    QVERIFY(!right_click.mainframe_action_names.has_value());
    QVERIFY(!right_click.tab_actions.has_value());
    QVERIFY(!page->has_changes());
    QVERIFY(page->icon().isNull());
    QCOMPARE(page->get_mainframe_actions_to_hide(),
             QStringList({"copy", "save", "save_as", "rename", "export_data", "apply_steps"}));
}

void TstTabBase::needs_main_window()
{
    AppState &state = appstatus_glbl();
    const QPointer<QTabWidget> holder = state.tab_holder;
    state.tab_holder = nullptr;
    QVERIFY_THROWS_EXCEPTION(ZLVError, make_page(13));
    state.tab_holder = holder;
}

int run_tst_tabbase(int argc, char **argv)
{
    TstTabBase test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tabbase.moc"
