/*
 * Runs a main window against fake pages and checks how its tab deck names, numbers, shows, closes
 * and replaces them. Most tests build a WindowFixture, send a request through the signal registry,
 * a deck method or a menu action, then read the tab holder, the deck's tab list and the recorded
 * pages. Dialog answers are queued before the call that asks, because the question is answered
 * inside that call. Closing a page only schedules its object for deletion, so tests can still read
 * counters on it and send DeferredDelete events when it has to be gone.
 */
#include "fakepages.h"
#include "test_files.h"

#include "foundation/shared.h"
#include "common/commonwidgets_statusbar.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolBar>

namespace {

// A page made through the event bus's file request, as the page manager names it.
FakeSheetPage *open_sheet(WindowFixture &f, const QString &name)
{
    // The name passed in becomes the file's base name, and the deck derives the tab name from it:
    // "a" gives "/data/a.csv" and then tab "a". A clash or a long name changes the result, so the
    // tab name need not equal the argument.
    appstatus_glbl().signal_registry->on_open_sheetpage(QStringLiteral("/data/") + name + QStringLiteral(".csv"));
    // This is the newest page made, not proof that this request succeeded. When the page limit
    // refuses a request no page is made, and the pointer then refers to an earlier one.
    return f.pages.last<FakeSheetPage>();
}

// Builds three rows, a = 0, 1, 2 and b = "x0", "x1", "x2". One integer and one text column let a
// test tell the column types apart as well as the names.
DataFrame::Ptr small_frame()
{
    DataFrameBuilder builder;
    const int a = builder.add_column(QStringLiteral("a"), DType::Int64);
    const int b = builder.add_column(QStringLiteral("b"), DType::Object);
    // Both columns get one value per turn, so they end with the same number of rows.
    for (int i = 0; i < 3; ++i) {
        builder.append_int(a, i);
        builder.append_string(b, QStringLiteral("x%1").arg(i));
    }
    return builder.build();
}

} // namespace

// Records the addresses handed to the system web browser.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Addresses are kept as text in order of arrival, so a test can compare the whole list in one
    // step.
    QStringList urls;

public slots:
    // Has to stay a slot taking one QUrl: QDesktopServices finds it by the name "open" at run
    // time, so a rename here would not be caught by the compiler.
    void open(const QUrl &url) { urls.append(url.toString()); }
};

// Qt Test finds the private slots through the meta-object and runs them in order of declaration. A
// slot whose name ends in _data is not a test itself: it supplies the rows for the slot of the
// same name without the ending, which then runs once per row. A new test therefore needs its
// declaration here, and a data slot has to match its partner's name exactly.
class TstPageDeck : public QObject
{
    Q_OBJECT

private slots:
    void init();

    // Names and ids.
    void increment_tab_name_data();
    void increment_tab_name();
    void session_unique_name_data();
    void session_unique_name();
    void name_from_file_path_data();
    void name_from_file_path();
    void shortened_page_keeps_its_full_name();
    void ids_are_counted_from_two();
    void registering_a_clashing_name_renames_the_new_page();
    void status_bar_time_data();
    void status_bar_time();
    void lookups_on_an_empty_tab_holder();

    // Adding, focus and the single pages.
    void focus_hand_over();
    void failing_hand_over_is_reported();
    void singleton_pages_come_back_in_place();
    void add_tab_at_a_position();

    // Closing, deleting and the quit check.
    void close_changed_worksheet_data();
    void close_changed_worksheet();
    void close_code_page_names_sql();
    void warning_setting_off_asks_nothing();
    void stale_close_request_closes_nothing_data();
    void stale_close_request_closes_nothing();
    void deleted_page_leaves_placeholder_and_frees_its_name();
    void quit_check_data();
    void quit_check();
    void closing_the_last_tab_shows_the_toolbar();

    // Worksheet roads.
    void page_limit_counts_open_pages();
    void delete_after_open_waits_for_a_successful_load_data();
    void delete_after_open_waits_for_a_successful_load();
    void workbook_of_several_sheets_opens_the_chosen_one();
    void explorer_workbook_of_several_sheets_opens_the_chosen_one();
    void explorer_result_names_the_page();
    void explorer_sample_too_large_for_memory_asks_first_data();
    void explorer_sample_too_large_for_memory_asks_first();
    void paste_from_clipboard_data();
    void paste_from_clipboard();
    void paste_on_explore_page_reads_no_clipboard();
    void replace_sheetpage_data();
    void replace_sheetpage();

    // Other page kinds.
    void chart_page_shares_the_frame();
    void code_page_names_data();
    void code_page_names();
    void help_and_tutorial_are_single_by_name();
    void tutorial_in_browser();
    void failed_open_leaves_no_page();
    void file_transfer_failure_is_reported();
    void cloud_page_launch();

    // Event bus and routed commands.
    void every_bus_route_reaches_its_handler();
    void apply_code_data();
    void apply_code();
    void settings_dialog_data();
    void settings_dialog();
    void rename_data();
    void rename();
    void routed_commands();
};

// Qt Test calls this before each test function and again before each data row. It resets state
// that lives outside the fixtures, so that no test sees what an earlier one left there.
void TstPageDeck::init()
{
    // The call log is shared by the fake pages. Entries from an earlier test would upset checks on
    // which call came first.
    page_calls().clear();
    // tutorial_in_browser() switches this on and does not switch it back. Without the reset, later
    // requests for the tutorial would go to a browser and make no page.
    ZLVDocsPageUrl::DISPLAY_TUTORIAL_IN_BROWSER = false;
}

// ---------------------------------------------------------------------------------------------
// Names and ids

void TstPageDeck::increment_tab_name_data()
{
    // The rule under test: a number counts only when it ends the name and a blank stands before
    // it. It is then raised by one; otherwise " 2" is added at the end.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("next");
    QTest::newRow("no number") << "Sheet" << "Sheet 2";
    QTest::newRow("number") << "Sheet 2" << "Sheet 3";
    QTest::newRow("carry") << "Sheet 9" << "Sheet 10";
    // The number is read as a value, not as text: 007 is 7, the next is 8, and the padding is not
    // restored.
    QTest::newRow("leading zeros go") << "data 007" << "data 8";
    // No blank stands before the digits, so "2024" is a whole name and not a counter. Counting it
    // up would turn the year into 2025.
    QTest::newRow("digits only, no blank") << "2024" << "2024 2";
    QTest::newRow("number inside") << "Q3 sales" << "Q3 sales 2";
    // The blank at the end has no number after it, so " 2" is added to the name as it stands and
    // two blanks remain.
    QTest::newRow("trailing blank") << "Sheet " << "Sheet  2";
    // Twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615. The step to 21
    // digits therefore cannot go through a built-in integer, where it would fail or wrap around.
    QTest::newRow("longer than any integer") << "x 99999999999999999999" << "x 100000000000000000000";
}

// Calls the counting rule directly on TabManager, with no window, so a failure here points at the
// rule and not at the list of open pages.
void TstPageDeck::increment_tab_name()
{
    QFETCH(QString, name);
    QFETCH(QString, next);
    QCOMPARE(TabManager::_increment_tab_name(name), next);
}

// Each row gives the names already open, the name asked for and the name the deck should hand out.
void TstPageDeck::session_unique_name_data()
{
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("given");
    const QStringList sheets = {QStringLiteral("Sheet"), QStringLiteral("Sheet 2")};
    // Counting goes on until a free name is found: "Sheet" is taken, "Sheet 2" is taken, "Sheet 3"
    // is free.
    QTest::newRow("taken twice") << sheets << "Sheet" << "Sheet 3";
    // An empty request is replaced by the default name before the check for clashes, so it goes
    // through the same counting as "Sheet".
    QTest::newRow("empty becomes Sheet") << sheets << "" << "Sheet 3";
    QTest::newRow("free name") << sheets << "Sales" << "Sales";
    QTest::newRow("cleaned") << QStringList() << "a/b" << "a_b";
    // Cleaning has to come before the comparison. "a/b" is not in the list, but its cleaned form
    // "a_b" is; comparing first would hand out a name that is already open.
    QTest::newRow("cleaned then counted") << QStringList{QStringLiteral("a_b")} << "a/b" << "a_b 2";
    // The counted name is not shortened here; a page's name setter does that.
    QTest::newRow("long name taken")
        << QStringList{QStringLiteral("abcdefghijklmnopqrst")} << "abcdefghijklmnopqrst" << "abcdefghijklmnopqrst 2";
}

// The taken names come from real open requests with an explicit tab name, so the check runs
// against the deck's own list. Asking for a name does not register it; only adding a page does.
void TstPageDeck::session_unique_name()
{
    QFETCH(QStringList, taken);
    QFETCH(QString, asked);
    QFETCH(QString, given);
    WindowFixture f;
    for (const QString &name : taken)
        appstatus_glbl().signal_registry->on_open_sheetpage(QStringLiteral("/x.csv"), name);
    QCOMPARE(f.deck()._get_session_unique_tab_name(asked), given);
}

void TstPageDeck::name_from_file_path_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    // A Windows path has to be split at backslashes on any platform the test runs on.
    QTest::newRow("windows path") << "C:\\work\\q1 sales.csv" << "q1 sales";
    // Only the last extension is removed, so dots inside the base name stay. The "tar.gz" row
    // follows the same rule and keeps "data.tar".
    QTest::newRow("two dots") << "/home/u/report.final.xlsx" << "report.final";
    QTest::newRow("tar.gz") << "data.tar.gz" << "data.tar";
    // The leading dot does not start an extension here. Removing ".csv" would leave an empty name.
    QTest::newRow("only an extension") << ".csv" << ".csv";
    // Nothing follows the last separator, so there is no base name and the default "Sheet" is
    // used.
    QTest::newRow("trailing separator") << "/home/u/" << "Sheet";
    QTest::newRow("drive without separator") << "C:file.csv" << "file";
    // A character outside the permitted set becomes one underscore and is not dropped, so the name
    // keeps its length.
    QTest::newRow("not ASCII") << "/d/\u00fcber.csv" << "_ber";
    // Long names are cut in the middle to 20 characters: the first 10 ("quarterly "), two dots,
    // and the last 8 ("y region"). Both ends stay readable, which helps when files differ only at
    // the end.
    QTest::newRow("long") << "/d/quarterly revenue by region.csv" << "quarterly ..y region";
}

// Only derives the name and opens no page, so clashes with open pages play no part here.
void TstPageDeck::name_from_file_path()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    WindowFixture f;
    QCOMPARE(f.deck().generate_tab_name_from_file_path(path), name);
}

// A page carries two names: the short one on the tab and the full one from before shortening.
// Follows both through a workbook sheet, plain files, a clash and a rename.
void TstPageDeck::shortened_page_keeps_its_full_name()
{
    QTemporaryDir dir;
    const QString workbook = dir.filePath(QStringLiteral("multi.xlsx"));
    // This workbook has to exist on disk, because the deck reads its sheet names to know whether
    // to ask for one.
    write_workbook(workbook, {QStringLiteral("Notes"), QStringLiteral("Penguins 2007")});

    WindowFixture f;
    f.modal.answer(ModalSeam::Answer::ok(QStringLiteral("Penguins 2007")));
    appstatus_glbl().signal_registry->on_open_sheetpage(workbook);
    FakeSheetPage *sheet = f.pages.last<FakeSheetPage>();
    // "multi - Penguins 2007" has 21 characters, one over the limit of 20. The cut keeps "multi -
    // Pe" and "ins 2007" around two dots.
    QCOMPARE(sheet->tab_name(), QStringLiteral("multi - Pe..ins 2007"));
    QCOMPARE(sheet->full_tab_name(), QStringLiteral("multi - Penguins 2007"));

    appstatus_glbl().signal_registry->on_open_sheetpage(QStringLiteral("/d/quarterly revenue/by region.csv"));
    FakeSheetPage *file = f.pages.last<FakeSheetPage>();
    // Only the part after the last separator counts. The folder name is long, yet "by region"
    // needs no shortening.
    QCOMPARE(file->tab_name(), QStringLiteral("by region"));
    appstatus_glbl().signal_registry->on_open_sheetpage(QStringLiteral("/d/quarterly revenue by region.csv"));
    file = f.pages.last<FakeSheetPage>();
    QCOMPARE(file->tab_name(), QStringLiteral("quarterly ..y region"));
    QCOMPARE(file->full_tab_name(), QStringLiteral("quarterly revenue by region"));
    // A second page of the same short name is told apart by its short name alone.
    appstatus_glbl().signal_registry->on_open_sheetpage(QStringLiteral("/e/quarterly revenue by region.csv"));
    FakeSheetPage *again = f.pages.last<FakeSheetPage>();
    // Both files shorten to "quarterly ..y region", so the second page has to get another name.
    // After that its full name is the counted short name, not the name of the file.
    QVERIFY(again->tab_name() != file->tab_name());
    QCOMPARE(again->full_tab_name(), again->tab_name());

    // Renamed, the page's name is its full name.
    sheet->update_tab_name(QStringLiteral("penguins"));
    QCOMPARE(sheet->full_tab_name(), QStringLiteral("penguins"));
}

void TstPageDeck::ids_are_counted_from_two()
{
    WindowFixture f;
    // The window made the Explore page at start: it took id 0 and used up one count.
    QCOMPARE(f.deck().single_explore2_tab->tab_id, AppDef::TAB_ID_EXPLORE);
    // The counter stands at 2 although Explore has the fixed id 0, so the first page opened on
    // request gets 3.
    QCOMPARE(f.deck().last_tab_id, 2);
    FakeSheetPage *first = open_sheet(f, QStringLiteral("a"));
    QCOMPARE(first->tab_id, 3);
    // A refused request still uses up its id.
    f.pages.failing_open.append(PageKind::Worksheet);
    // The request takes id 4 and then fails. The id is not given out again, which is why the next
    // page below has 5 and not 4.
    open_sheet(f, QStringLiteral("b"));
    f.pages.failing_open.clear();
    QCOMPARE(open_sheet(f, QStringLiteral("c"))->tab_id, 5);
    QCOMPARE(f.holder()->tabBar()->tabText(0), QStringLiteral("Explore"));
    // The argument is a position in the tab holder, not an id: position 1 holds page "a" with id
    // 3. A position past the end gives -1.
    QCOMPARE(f.deck().get_tab_id(1), 3);
    QCOMPARE(f.deck().get_tab_id(7), -1);
}

// Adds pages straight to the deck, without a request that would pick a free name first. This shows
// that add_tab() itself keeps names unique.
void TstPageDeck::registering_a_clashing_name_renames_the_new_page()
{
    WindowFixture f;
    PageRequest request;
    request.tab_id = 40;
    request.tab_name = QStringLiteral("Sheet");
    // Both pages are built from the same request and share the name "Sheet"; only the ids 40 and
    // 41 differ. The deck holds shared pointers, so the pages stay usable here after they are
    // added.
    auto first = std::shared_ptr<Tab>(Tab::create<FakePage>(request));
    request.tab_id = 41;
    auto second = std::shared_ptr<Tab>(Tab::create<FakePage>(request));
    f.deck().add_tab(first);
    f.deck().add_tab(second);
    QCOMPARE(first->tab_name(), QStringLiteral("Sheet"));
    QCOMPARE(second->tab_name(), QStringLiteral("Sheet 2"));
    // Adding a registered page again keeps its name.
    f.deck().add_tab(second);
    QCOMPARE(second->tab_name(), QStringLiteral("Sheet 2"));
    // The three entries are Explore and the two pages; the repeated add brought no fourth.
    QCOMPARE(f.deck().tab_list.size(), 3);
}

// With a time of zero or less, the message is shown for 90 milliseconds per character.
// "Successfully saved settings" has 27 characters, so 27 x 90 = 2430, and "abc" gives 3 x 90 =
// 270.
void TstPageDeck::status_bar_time_data()
{
    QTest::addColumn<QString>("msg");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("shown_msec");
    QTest::newRow("by length") << "Successfully saved settings" << 0 << 2430;
    QTest::newRow("given") << "Successfully saved settings" << 5000 << 5000;
    QTest::newRow("negative means by length") << "abc" << -1 << 270;
}

void TstPageDeck::status_bar_time()
{
    QFETCH(QString, msg);
    QFETCH(int, timeout);
    QFETCH(int, shown_msec);
    WindowFixture f;
    // Taken before the call, so the measured span includes the time the call itself needs and can
    // come out a little longer than the nominal time.
    const QDateTime before = QDateTime::currentDateTime();
    f.deck().show_status_bar(msg, timeout);
    QCOMPARE(f.window->statusbar->currentMessage(), msg);
    const qint64 hide_in = before.msecsTo(f.window->statusbar->time_to_hide);
    // The allowance is wider upwards, 200 against 50 milliseconds, because a slow machine can only
    // lengthen the span. The measured value is printed on failure.
    QVERIFY2(hide_in >= shown_msec - 50 && hide_in <= shown_msec + 200, qPrintable(QString::number(hide_in)));
}

void TstPageDeck::lookups_on_an_empty_tab_holder()
{
    WindowFixture f;
    // Explore is the only tab after the start, so closing it leaves the holder empty while the
    // window is still open.
    f.deck().close_tab(f.deck().single_explore2_tab);
    QCOMPARE(f.holder()->count(), 0);
    // With no tab the id is -1 and the page pointers are null. Callers have to test for these
    // before use. Zero would not do as the empty value, since Explore has id 0.
    QCOMPARE(f.deck().get_current_tab_id(), -1);
    QVERIFY(!f.deck().get_current_tab());
    QVERIFY(!f.deck().get_current_sheetpage());
    QCOMPARE(f.deck().active_tab_id, -1);
    // Routed commands with no page do nothing.
    f.deck().on_save(SaveMode::SAVE_AS);
    f.deck().on_copy();
    f.deck().on_delete_key_pressed();
    f.deck().close_tab();
    QCOMPARE(f.modal.count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Adding, focus and the single pages

void TstPageDeck::focus_hand_over()
{
    WindowFixture f;
    QSignalSpy toggles(appstatus_glbl().signal_registry.get(), &SignalRegistry::_on_mainframe_toggle_actions);
    FakeSheetPage *first = open_sheet(f, QStringLiteral("first"));
    // The first page asks for a different action to be hidden than the second does. Without that,
    // the checks on visibility could not tell whose list is in force.
    first->hide_list = {QStringLiteral("about")};
    // Opening the first page has already written log entries and sent a toggle signal. Both
    // records are cleared so that the counts below belong to the second hand-over alone.
    page_calls().clear();
    toggles.clear();
    FakeSheetPage *second = open_sheet(f, QStringLiteral("second"));
    QCOMPARE(f.deck().previous_tab_id, first->tab_id);
    QCOMPARE(f.deck().active_tab_id, second->tab_id);
    QCOMPARE(first->has_focus(), std::optional<bool>(false));
    QCOMPARE(second->has_focus(), std::optional<bool>(true));
    QVERIFY(page_calls().contains(QStringLiteral("first:lost_focus")));
    // Actions have to be in place before the page is told that it has the focus, since its focus
    // handler may rely on them.
    QVERIFY(page_calls().indexOf(QStringLiteral("second:insert_actions")) <
            page_calls().indexOf(QStringLiteral("second:gained_focus")));
    // One hand-over sends one signal, carrying the list of the page that arrives and not of the
    // page that leaves.
    QCOMPARE(toggles.size(), 1);
    QCOMPARE(toggles.at(0).at(0).toStringList(), second->hide_list);
    // The window hid what the page asked for.
    QVERIFY(!f.window->action_save_menu->isVisible());
    QVERIFY(f.window->action_about->isVisible());
    // Position 1 is the first page, as Explore is at 0. Going back must apply its list again and
    // hide "about".
    f.holder()->setCurrentIndex(1);
    QVERIFY(!f.window->action_about->isVisible());
}

// An exception thrown by a page while it takes over must not leave the deck. It is shown in a
// dialog with the cause in the details, and the window goes on working.
void TstPageDeck::failing_hand_over_is_reported()
{
    WindowFixture f;
    open_sheet(f, QStringLiteral("first"));

    class FailingPage : public FakePage
    {
    public:
        using FakePage::FakePage;
        // The deck calls this while the page is becoming current, which puts the failure in the
        // middle of the hand-over.
        void remove_actions() override { throw ZLVError(QStringLiteral("broken page")); }
    };
    PageRequest request;
    request.tab_id = 50;
    request.tab_name = QStringLiteral("broken");
    auto broken = std::shared_ptr<Tab>(Tab::create<FailingPage>(request));
    f.deck().add_tab(broken);
    QCOMPARE(f.modal.last().text, QStringLiteral("An error occurred:\n\nCould not handle tab change"));
    QVERIFY(f.modal.last().details.contains(QStringLiteral("broken page")));
    // The broken page is recorded as active although it never received the focus. The id follows
    // the tab that is showing, so the next hand-over starts from the right page.
    QCOMPARE(f.deck().active_tab_id, 50);
    QVERIFY(!broken->has_focus().value_or(false));
}

// Explore and Cloud have one object each for the life of the window. Closing one takes its tab
// away and keeps the object, so showing it again needs no new page and existing pointers stay
// valid.
void TstPageDeck::singleton_pages_come_back_in_place()
{
    WindowFixture f;
    open_sheet(f, QStringLiteral("a"));
    f.deck().on_cloud();
    Tab *cloud = f.deck().single_fleetpage;
    QCOMPARE(cloud->tab_id, AppDef::TAB_ID_CLOUD);
    // With Explore shown, the Cloud page comes back at position 1.
    f.deck().close_tab(cloud);
    QVERIFY(cloud->is_hidden_tab);
    // A hidden page can still be found by id. This is how a later request finds it again and does
    // not build a second one.
    QCOMPARE(f.deck().get_tab(AppDef::TAB_ID_CLOUD), cloud);
    f.deck().on_cloud();
    QCOMPARE(f.tab_texts(), (QStringList{"Explore", "Cloud Workers", "a"}));
    QCOMPARE(f.deck().get_current_tab(), cloud);
    // Explore comes back last; Cloud at 0 while Explore is hidden.
    f.deck().close_tab(f.deck().single_explore2_tab);
    // Cloud is closed after Explore, so when it returns there is no Explore tab to stand behind
    // and it goes to position 0.
    f.deck().close_tab(cloud);
    f.deck().on_cloud();
    QCOMPARE(f.tab_texts(), (QStringList{"Cloud Workers", "a"}));
    f.deck().on_explore2();
    QCOMPARE(f.tab_texts(), (QStringList{"Cloud Workers", "a", "Explore"}));
    QCOMPARE(f.deck().get_current_tab(), f.deck().single_explore2_tab);
    // One of each, whatever happened.
    QCOMPARE(f.pages.made.size(), 3);
    // Showing a page that is shown only makes it current.
    f.deck().on_cloud();
    QCOMPARE(f.holder()->count(), 3);
    QCOMPARE(f.deck().get_current_tab(), cloud);
    // Open requests by id: unknown ids and hidden pages change nothing.
    f.deck().close_tab(cloud);
    const int current = f.holder()->currentIndex();
    appstatus_glbl().signal_registry->on_display_tab(77);
    appstatus_glbl().signal_registry->on_display_tab(AppDef::TAB_ID_CLOUD);
    QCOMPARE(f.holder()->currentIndex(), current);
}

// The position counts tabs as shown. With Explore at 0, "a" at 1 and "b" at 2, adding at 2 puts
// the new page in front of "b".
void TstPageDeck::add_tab_at_a_position()
{
    WindowFixture f;
    open_sheet(f, QStringLiteral("a"));
    open_sheet(f, QStringLiteral("b"));
    PageRequest request;
    request.tab_id = 60;
    request.tab_name = QStringLiteral("inserted");
    request.tool_tip = QStringLiteral("tip");
    auto page = std::shared_ptr<Tab>(Tab::create<FakePage>(request));
    f.deck().add_tab(page, 2);
    QCOMPARE(f.tab_texts(), (QStringList{"Explore", "a", "inserted", "b"}));
    QCOMPARE(f.holder()->tabToolTip(2), QStringLiteral("tip"));
    // A page without an icon gets a tab with text only.
    QVERIFY(f.holder()->tabIcon(2).isNull());
}

// ---------------------------------------------------------------------------------------------
// Closing, deleting and the quit check

void TstPageDeck::close_changed_worksheet_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("ask");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("closed");
    QTest::newRow("Enter keeps it (default No)") << int(QMessageBox::NoButton) << true << true << false;
    QTest::newRow("No keeps it") << int(QMessageBox::No) << true << true << false;
    QTest::newRow("Yes closes it") << int(QMessageBox::Yes) << true << true << true;
    // When the caller asks for no confirmation, the changes are given up without a dialog, so the
    // page closes although it has unsaved work.
    QTest::newRow("no confirmation asked") << int(QMessageBox::NoButton) << false << false << true;
}

// Unsaved changes in a worksheet lead to a question whose default is No, so pressing Enter by
// accident loses nothing.
void TstPageDeck::close_changed_worksheet()
{
    QFETCH(int, answer);
    QFETCH(bool, ask);
    QFETCH(bool, asked);
    QFETCH(bool, closed);
    WindowFixture f;
    FakeSheetPage *page = open_sheet(f, QStringLiteral("sales"));
    page->changes = true;
    if (answer == int(QMessageBox::NoButton))
        f.modal.answer([](const ModalSeam::Request &request) { return ModalSeam::Answer::pressed(request.default_button); });
    else
        f.modal.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    // With no page, an id of -1 and a position of -1, the request means the current page, which is
    // the worksheet just opened.
    f.deck().close_tab(nullptr, -1, -1, ask);
    QCOMPARE(f.modal.count() == 1, asked);
    if (asked) {
        QCOMPARE(f.modal.last().title, QStringLiteral("Not Saved"));
        QCOMPARE(f.modal.last().text, QStringLiteral("Worksheet is not saved.\n\nDo you still want to close it?"));
        QCOMPARE(f.modal.last().default_button, QMessageBox::No);
    }
    QCOMPARE(f.tab_texts().contains(QStringLiteral("sales")), !closed);
    // The counter can be read after the close because the page object is only marked for deletion
    // at that point.
    QCOMPARE(page->delete_calls, closed ? 1 : 0);
}

// Code that was not applied is asked about differently from unsaved data: the text names the kind
// of code, and the default is Yes.
void TstPageDeck::close_code_page_names_sql()
{
    WindowFixture f;
    FakeSheetPage *sheet = open_sheet(f, QStringLiteral("Sheet"));
    // Code pages made from here on report changes from the start; a page without changes would
    // close with no question.
    f.pages.changed.append(PageKind::Code);
    for (bool sql : {true, false}) {
        appstatus_glbl().signal_registry->on_create_scriptpage(sheet, sql ? "sql" : "python");
        auto *code = f.pages.last<FakeCodePage>();
        code->sql = sql;
        // Enter presses the default, Yes: the page closes.
        f.modal.answer([](const ModalSeam::Request &request) { return ModalSeam::Answer::pressed(request.default_button); });
        f.deck().close_tab(code);
        QCOMPARE(f.modal.last().title, QStringLiteral("Code not Applied"));
        QCOMPARE(f.modal.last().text, QStringLiteral("Your %1 is not applied to the worksheet.\nAre you sure you want "
                                                     "to close it?")
                                          .arg(sql ? "SQL" : "code"));
        QCOMPARE(code->delete_calls, 1);
    }
}

// The setting governs both questions, the one on closing a tab and the one on quitting. With it
// off, the changed page goes without a dialog.
void TstPageDeck::warning_setting_off_asks_nothing()
{
    WindowFixture f;
    FakeSheetPage *page = open_sheet(f, QStringLiteral("sales"));
    page->changes = true;
    appsettings_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
    QVERIFY(f.deck().can_safely_close_tabs());
    f.deck().close_tab();
    QCOMPARE(f.modal.count(), 0);
    QCOMPARE(page->delete_calls, 1);
}

// A request may name a page by id or by position, and the page may have gone in the meantime. Such
// a request must do nothing; falling back to the current page would close something the user did
// not choose.
void TstPageDeck::stale_close_request_closes_nothing_data()
{
    QTest::addColumn<int>("tab_id");
    QTest::addColumn<int>("index");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("unknown id") << 99 << -1 << QStringList{"Explore", "a", "b"};
    QTest::newRow("position past the end") << -1 << 9 << QStringList{"Explore", "a", "b"};
    // Id 3 belonged to the page closed at the start of the test. The deck still has a placeholder
    // under that id, and closing it again must not touch an open page.
    QTest::newRow("id of a closed page") << 3 << -1 << QStringList{"Explore", "a", "b"};
    QTest::newRow("position wins over id") << 4 << 1 << QStringList{"Explore", "b"};
    // Only when both values are -1 is the current page meant. That is "b", the last one opened.
    QTest::newRow("nothing named: current page") << -1 << -1 << QStringList{"Explore", "a"};
}

void TstPageDeck::stale_close_request_closes_nothing()
{
    QFETCH(int, tab_id);
    QFETCH(int, index);
    QFETCH(QStringList, left);
    WindowFixture f;
    FakeSheetPage *closed = open_sheet(f, QStringLiteral("gone"));
    f.deck().close_tab(closed);
    open_sheet(f, QStringLiteral("a"));
    open_sheet(f, QStringLiteral("b"));
    // Pins the numbering that the data rows depend on: the first page opened on request has id 3.
    QCOMPARE(closed->tab_id, 3);
    f.deck().close_tab(nullptr, tab_id, index);
    QCOMPARE(f.tab_texts(), left);
    // A remove request by an unknown id does nothing either.
    appstatus_glbl().signal_registry->on_remove_tab(99);
    QCOMPARE(f.tab_texts(), left);
}

// A closed worksheet page is replaced in the deck's list by a DeletedTab with the same id and the
// name plus "_deleted". Old ids stay resolvable that way, while the original name can be used
// again.
void TstPageDeck::deleted_page_leaves_placeholder_and_frees_its_name()
{
    WindowFixture f;
    open_sheet(f, QStringLiteral("a"));
    open_sheet(f, QStringLiteral("b"));
    // A QPointer, because the test has to see the moment the object is destroyed; a plain pointer
    // would be left dangling with no way to tell.
    QPointer<FakeSheetPage> sales = open_sheet(f, QStringLiteral("Sales"));
    const int id = sales->tab_id;
    QTemporaryDir dir;
    // Stands for a Shift key still held down while the page closes. The close has to clear it, or
    // the next page would start as if Shift were pressed.
    appstatus_glbl().shift_pressed = true;
    f.deck().close_tab(sales);
    QCOMPARE(f.list_names(), (QStringList{"Explore", "a", "b", "Sales_deleted"}));
    Tab *placeholder = f.deck().get_tab(id);
    QVERIFY(qobject_cast<DeletedTab *>(placeholder));
    QCOMPARE(placeholder->state(), TabState::DELETED);
    QVERIFY(!appstatus_glbl().shift_pressed);
    // The page object goes once the event loop runs, not during the close.
    QVERIFY(sales);
    // Handles only the waiting deletions, without running a whole event loop, so the check that
    // follows does not depend on timing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!sales);
    // Its name is free again; its placeholder still counts in name checks.
    QCOMPARE(open_sheet(f, QStringLiteral("Sales"))->tab_name(), QStringLiteral("Sales"));
    QCOMPARE(f.deck()._get_session_unique_tab_name(QStringLiteral("Sales_deleted")), QStringLiteral("Sales_deleted 2"));
    // Placeholders are no worksheets.
    QCOMPARE(f.deck().get_active_wsm_list().size(), 3);
}

// However many pages are changed, there is one question. The two rows with changes differ only in
// the answer and so in whether the window may close.
void TstPageDeck::quit_check_data()
{
    QTest::addColumn<int>("changed_pages");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("may_close");
    QTest::newRow("nothing changed") << 0 << int(QMessageBox::NoButton) << false << true;
    QTest::newRow("two changed, No") << 2 << int(QMessageBox::No) << true << false;
    QTest::newRow("two changed, Yes") << 2 << int(QMessageBox::Yes) << true << true;
}

void TstPageDeck::quit_check()
{
    QFETCH(int, changed_pages);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, may_close);
    WindowFixture f;
    f.deck().on_cloud();
    for (int i = 0; i < 3; ++i)
        open_sheet(f, QStringLiteral("s%1").arg(i))->changes = i < changed_pages;
    f.deck().close_tab(f.deck().get_tab_by_name(QStringLiteral("s2")));
    // The deck now holds a placeholder for s2 and a hidden Cloud page. The quit check has to pass
    // over both without trouble.
    f.deck().close_tab(f.deck().single_fleetpage);
    f.modal.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    QCOMPARE(f.deck().can_safely_close_tabs(), may_close);
    QCOMPARE(f.modal.count(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(f.modal.last().text, QStringLiteral("You have unsaved work.\n\nDo you still want to close the app?"));
        QCOMPARE(f.modal.last().default_button, QMessageBox::No);
    }
    // The window's close event follows the answer.
    f.modal.answer(ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer)));
    QCOMPARE(f.window->close(), may_close);
}

// With no tabs left, the toolbar is the way to open something new, so it has to come back even if
// it was hidden.
void TstPageDeck::closing_the_last_tab_shows_the_toolbar()
{
    WindowFixture f;
    f.window->toolbar->setVisible(false);
    f.deck().close_tab();
    QCOMPARE(f.holder()->count(), 0);
    QVERIFY(f.window->toolbar->isVisible());
}

// ---------------------------------------------------------------------------------------------
// Worksheet roads

void TstPageDeck::page_limit_counts_open_pages()
{
    WindowFixture f;
    // Closed pages leave placeholders that take no room.
    for (int i = 0; i < 5; ++i)
        f.deck().close_tab(open_sheet(f, QStringLiteral("closed")));
    // Starts at 1 because Explore already takes one place. With a limit of 100 this opens 99
    // worksheets, and the count comes to exactly 100.
    for (int i = 1; i < AppDef::MAX_OPEN_WS; ++i)
        open_sheet(f, QStringLiteral("s"));
    QCOMPARE(f.deck().open_page_count(), AppDef::MAX_OPEN_WS);
    const int made = int(f.pages.made.size());
    const int next_id = f.deck().last_tab_id + 1;
    open_sheet(f, QStringLiteral("over"));
    QCOMPARE(f.pages.made.size(), made);
    QCOMPARE(f.modal.last().text, QStringLiteral("An error occurred:\n\nYou can have a maximum of 100 number of worksheets."));
    // The refused request made no page but did take an id, so the counter has moved on by one.
    QCOMPARE(f.deck().last_tab_id, next_id);
    // Chart pages test the same limit; code pages do not.
    auto *sheet = qobject_cast<FakeSheetPage *>(f.deck().get_current_tab());
    const int asked = f.modal.count();
    appstatus_glbl().signal_registry->on_create_chartpage(sheet);
    // One more dialog means that the limit stopped the chart as well.
    QCOMPARE(f.modal.count(), asked + 1);
    appstatus_glbl().signal_registry->on_create_scriptpage(sheet, QStringLiteral("python"));
    QCOMPARE(f.pages.last()->request.mode, QStringLiteral("python"));
    // A hidden single page frees its room.
    f.deck().close_tab(f.deck().get_tab_by_name(QStringLiteral("Sheet code")));
    f.deck().close_tab(f.deck().single_explore2_tab);
    open_sheet(f, QStringLiteral("fits"));
    QCOMPARE(f.pages.last()->tab_name(), QStringLiteral("fits"));
}

// In the load column 1 is a load that succeeds, 0 one that fails, and -1 one that never reports an
// end. The file may be deleted in the first case only.
void TstPageDeck::delete_after_open_waits_for_a_successful_load_data()
{
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("load");
    QTest::addColumn<bool>("file_left");
    QTest::newRow("load succeeds") << true << 1 << false;
    QTest::newRow("load fails") << true << 0 << true;
    QTest::newRow("page closed before the load ends") << true << -1 << true;
    QTest::newRow("open fails") << false << -1 << true;
}

// The third argument of the open request asks for the file to be deleted after use. The page reads
// the file after the open call has returned, so deletion has to wait for its report; deleting
// earlier, or after a failure, could lose the only copy of the data.
void TstPageDeck::delete_after_open_waits_for_a_successful_load()
{
    QFETCH(bool, opens);
    QFETCH(int, load);
    QFETCH(bool, file_left);
    WindowFixture f;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("upload.csv"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a\n1\n");
    file.close();
    if (!opens)
        f.pages.failing_open.append(PageKind::Worksheet);
    appstatus_glbl().signal_registry->on_open_sheetpage(path, QString(), true);
    auto *page = f.pages.last<FakeSheetPage>();
    // Opening only starts the load: the file is still there.
    QVERIFY(QFile::exists(path));
    // The page has a callback to report to only if it was opened. After a refused open there is
    // nothing to call and nothing to delete.
    QCOMPARE(page->load_finished != nullptr, opens);
    if (load >= 0)
        page->load_finished(load == 1);
    QCOMPARE(QFile::exists(path), file_left);
    if (opens)
        QCOMPARE(page->tab_name(), QStringLiteral("upload"));
}


// Opening a workbook of several sheets asks which one; the page reads that sheet and is named
// after it. Cancelling opens nothing; a workbook of one sheet asks nothing.
void TstPageDeck::workbook_of_several_sheets_opens_the_chosen_one()
{
    WindowFixture f;
    QTemporaryDir dir;
    const QString book = dir.filePath(QStringLiteral("book.xlsx"));
    write_workbook(book, {QStringLiteral("Data"), QStringLiteral("Totals"), QStringLiteral("Notes")});
    // Counted here and not assumed, so the checks below concern only the tabs this test adds.
    const int before = f.holder()->count();
    f.modal.answer(ModalSeam::Answer::ok(QStringLiteral("Totals")));
    appstatus_glbl().signal_registry->on_open_sheetpage(book);
    QCOMPARE(f.modal.count(), 1);
    QCOMPARE(f.modal.last().kind, ModalSeam::Kind::Item);
    // The sheets are offered in workbook order, and the first one is preselected.
    QCOMPARE(f.modal.last().items, (QStringList{"Data", "Totals", "Notes"}));
    QCOMPARE(f.modal.last().value, QStringLiteral("Data"));
    auto *page = f.pages.last<FakeSheetPage>();
    auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(page->request.conn_conf);
    QVERIFY(conf);
    QCOMPARE(conf->sheet_name, QStringLiteral("Totals"));
    QCOMPARE(page->tab_name(), QStringLiteral("book - Totals"));
    // The choice stays with the data source, so a replay reads the same sheet.
    QCOMPARE(LocalFileConnConf::from_json(conf->to_json())->sheet_name, QStringLiteral("Totals"));

    f.modal.answer(ModalSeam::Answer::cancelled());
    appstatus_glbl().signal_registry->on_open_sheetpage(book);
    // The one extra tab is from the first request; the cancelled one added none.
    QCOMPARE(f.holder()->count(), before + 1);

    const QString single = dir.filePath(QStringLiteral("single.xlsx"));
    write_workbook(single, {QStringLiteral("Only")});
    const int asked = f.modal.count();
    appstatus_glbl().signal_registry->on_open_sheetpage(single);
    QCOMPARE(f.modal.count(), asked);
    QCOMPARE(f.pages.last<FakeSheetPage>()->tab_name(), QStringLiteral("single"));
    // An empty sheet name means that no choice was made, which is the normal state for a workbook
    // of one sheet.
    QVERIFY(std::dynamic_pointer_cast<LocalFileConnConf>(f.pages.last<FakeSheetPage>()->request.conn_conf)->sheet_name.isEmpty());
}

// The explorer's local files ask the same question when their OK opens a workbook of several
// sheets; a sheet the result already names is not asked again.
void TstPageDeck::explorer_workbook_of_several_sheets_opens_the_chosen_one()
{
    WindowFixture f;
    auto *explore = qobject_cast<FakeExplorePage *>(f.deck().single_explore2_tab);
    QVERIFY(explore->ok_handler);
    QTemporaryDir dir;
    const QString book = dir.filePath(QStringLiteral("book.xlsx"));
    write_workbook(book, {QStringLiteral("Data"), QStringLiteral("Totals")});
    auto result = std::make_shared<Explore2Result>();
    result->conn_conf = std::make_shared<LocalFileConnConf>(book);
    const int before = f.holder()->count();

    f.modal.answer(ModalSeam::Answer::cancelled());
    // Calls the handler that the deck gave to the Explore page, just as the page does when its OK
    // is pressed.
    explore->ok_handler(result);
    QCOMPARE(f.modal.count(), 1);
    QCOMPARE(f.modal.last().kind, ModalSeam::Kind::Item);
    QCOMPARE(f.modal.last().items, (QStringList{"Data", "Totals"}));
    QCOMPARE(f.holder()->count(), before);

    f.modal.answer(ModalSeam::Answer::ok(QStringLiteral("Totals")));
    explore->ok_handler(result);
    // The same result is used a second time and the question comes again, so the cancelled attempt
    // left nothing behind in it.
    QCOMPARE(f.modal.count(), 2);
    QCOMPARE(f.holder()->count(), before + 1);
    auto *page = f.pages.last<FakeSheetPage>();
    auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(page->request.conn_conf);
    QVERIFY(conf);
    QCOMPARE(conf->file_path, book);
    QCOMPARE(conf->sheet_name, QStringLiteral("Totals"));
    QCOMPARE(page->tab_name(), QStringLiteral("book - Totals"));
    // The chosen sheet goes into a copy of the connection. The explorer's result stays as it was;
    // writing into it would make the next OK reuse the old choice without asking.
    QVERIFY(std::static_pointer_cast<LocalFileConnConf>(result->conn_conf)->sheet_name.isEmpty());

    auto named = std::make_shared<Explore2Result>();
    auto named_conf = std::make_shared<LocalFileConnConf>(book);
    named_conf->sheet_name = QStringLiteral("Data");
    named->conn_conf = named_conf;
    explore->ok_handler(named);
    // The count stays at 2: a sheet that is already named goes straight to a page.
    QCOMPARE(f.modal.count(), 2);
    QCOMPARE(std::dynamic_pointer_cast<LocalFileConnConf>(f.pages.last<FakeSheetPage>()->request.conn_conf)->sheet_name,
             QStringLiteral("Data"));
}

// The tab name depends on the kind of source: the base name of a local file, the table name from a
// database query, or the cleaned description of data in memory.
void TstPageDeck::explorer_result_names_the_page()
{
    WindowFixture f;
    auto *explore = qobject_cast<FakeExplorePage *>(f.deck().single_explore2_tab);
    QVERIFY(explore->ok_handler);
    auto local = std::make_shared<Explore2Result>();
    local->conn_conf = std::make_shared<LocalFileConnConf>(QStringLiteral("/d/q1 sales.csv"));
    explore->ok_handler(local);
    QCOMPARE(f.pages.last()->tab_name(), QStringLiteral("q1 sales"));
    // A database table is named after its whole name, each character outside the rule one "_".
    auto table = std::make_shared<Explore2Result>();
    auto db = std::make_shared<RelationalConnConf>(ZLVConn::POSTGRESQL);
    // Two hard cases in one query: a schema in front that must not get into the name, and doubled
    // quotes, which stand for one quote inside a quoted identifier. The table is therefore Käse
    // "quoted" cars, and its ä and both quotes each become "_".
    db->sql_query = QStringLiteral("SELECT * FROM \"Odd Schema\".\"Käse \"\"quoted\"\" cars\"\nLIMIT 1000");
    table->conn_conf = db;
    explore->ok_handler(table);
    QCOMPARE(f.pages.last()->tab_name(), QStringLiteral("K_se _quoted_ cars"));
    auto memory = std::make_shared<Explore2Result>();
    memory->conn_conf = std::make_shared<InMemoryConnConf>(small_frame());
    memory->node = std::make_shared<CloudNode>();
    explore->ok_handler(memory);
    QCOMPARE(f.pages.last()->tab_name(), TextUtil::clean_tab_name(memory->conn_conf->friendly_desc()));
    QCOMPARE(f.pages.last()->request.node, memory->node);
    // The page gets the same connection object and not a rebuilt one, since data held in memory
    // could not be fetched again from a description.
    QCOMPARE(f.pages.last()->request.conn_conf, memory->conn_conf);
}

// The columns are: the sampling method, the size of the whole file, whether a question is
// expected, its answer, whether the row total is exact, the sample size asked for, and how the
// question begins.
void TstPageDeck::explorer_sample_too_large_for_memory_asks_first_data()
{
    QTest::addColumn<QString>("technique");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("asks");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("counted");
    QTest::addColumn<qint64>("app_rows");
    QTest::addColumn<QString>("reading");
    // Far beyond any machine's memory, or far below.
    const qint64 huge = qint64(1) << 42;
    QTest::newRow("all rows of a huge file, no") << "All" << huge << true << false << true << qint64(100)
                                                 << "Reading 38,000,000 rows into this computer";
    QTest::newRow("all rows of a huge file, yes") << "All" << huge << true << true << true << qint64(100)
                                                  << "Reading 38,000,000 rows into this computer";
    // Here the total is an estimate, which the question admits with "about". The sample size of
    // 100 plays no part when all rows are read.
    QTest::newRow("all rows, estimated") << "All" << huge << true << false << false << qint64(100)
                                         << "Reading about 38,000,000 rows into this computer";
    // A chosen row count is the count read, whatever the estimate of all rows.
    QTest::newRow("a large sample of an estimate") << "Top" << huge << true << false << false << qint64(30000000)
                                                   << "Reading 30,000,000 rows into this computer";
    // The sample asked for, 40,000,000, is larger than the estimated total of 38,000,000. No more
    // rows than exist can be read, so the text falls back to the estimate and says "about" again.
    QTest::newRow("a sample beyond an estimate") << "Top" << huge << true << false << false << qint64(40000000)
                                                 << "Reading about 38,000,000 rows into this computer";
    // What counts is the size of the sample, not of the file. 100 of 38,000,000 rows in 4 TiB are
    // roughly 12 MB, which needs no question.
    QTest::newRow("a small sample of a huge file") << "Top" << huge << false << false << true << qint64(100) << "";
    QTest::newRow("all rows of a small file") << "All" << qint64(4096) << false << false << true << qint64(100) << "";
}

// Rows that would not fit in this computer's memory are read only when the user says so; the
// question comes before anything is fetched.
void TstPageDeck::explorer_sample_too_large_for_memory_asks_first()
{
    QFETCH(QString, technique);
    QFETCH(qint64, bytes);
    QFETCH(bool, asks);
    QFETCH(bool, yes);
    QFETCH(bool, counted);
    QFETCH(qint64, app_rows);
    QFETCH(QString, reading);
    WindowFixture f;
    auto *explore = qobject_cast<FakeExplorePage *>(f.deck().single_explore2_tab);
    QVERIFY(explore->ok_handler);
    auto result = std::make_shared<Explore2Result>();
    result->conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/flights.csv"));
    result->node = std::make_shared<CloudNode>();
    result->sampling_settings = std::make_shared<SamplingSettings>();
    result->sampling_settings->sampling_technique = technique;
    result->sampling_settings->sample_size_app = app_rows;
    result->sampling_settings->total_rows = 38000000;
    result->sampling_settings->total_rows_exact = counted;
    result->sampling_settings->total_size_in_bytes = bytes;
    f.modal.answer(ModalSeam::Answer::pressed(yes ? QMessageBox::Yes : QMessageBox::No));
    // The number of pages shows whether the load was started at all, since it is the page that
    // reads the data.
    const qsizetype pages_before = f.pages.made.size();
    explore->ok_handler(result);
    QCOMPARE(f.asked_titles().contains(QStringLiteral("Large sample")), asks);
    if (asks) {
        QVERIFY2(f.modal.last().text.startsWith(reading), qPrintable(f.modal.last().text));
        QCOMPARE(f.modal.last().default_button, QMessageBox::No);
    }
    // A page is made when no question was needed or when it was answered with Yes. After a No,
    // nothing is left over.
    QCOMPARE(f.pages.made.size() > pages_before, !asks || yes);
}

// The first line of the clipboard gives the column names. A row count of -1 marks text with no
// data to paste, for which a message is expected and no page.
void TstPageDeck::paste_from_clipboard_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("columns");
    QTest::newRow("blank row and empty column go")
        << "name\tempty\tage\nann\t\t31\n\t\t\nbob\t\t42\n" << 2 << QStringList{"name", "age"};
    // The text "x", tab, "y" stands in quotes, so its tab belongs to the value and the row has two
    // fields, not three.
    QTest::newRow("quoted tab inside a value") << "a\tb\n\"x\ty\"\t1\n" << 1 << QStringList{"a", "b"};
    QTest::newRow("text only") << "name\tcity\nann\tparis\nbob\toslo\n" << 2 << QStringList{"name", "city"};
    // Column names without a single row count as nothing to paste, the same as an empty clipboard.
    QTest::newRow("header only") << "a\tb\n" << -1 << QStringList();
    QTest::newRow("empty") << "" << -1 << QStringList();
}

void TstPageDeck::paste_from_clipboard()
{
    QFETCH(QString, text);
    QFETCH(int, rows);
    QFETCH(QStringList, columns);
    WindowFixture f;
    QGuiApplication::clipboard()->setText(text);
    // A worksheet has to be current first: on the Explore page, the paste goes to that page and
    // makes no worksheet. It also takes the name "Sheet", so the pasted page becomes "Sheet 2".
    open_sheet(f, QStringLiteral("Sheet"));
    const int made = int(f.pages.made.size());
    f.window->action_paste_menu->trigger();
    if (rows < 0) {
        QCOMPARE(f.pages.made.size(), made);
        QCOMPARE(f.modal.last().text, QStringLiteral("Nothing to paste"));
        return;
    }
    auto *page = f.pages.last<FakeSheetPage>();
    QCOMPARE(page->tab_name(), QStringLiteral("Sheet 2"));
    QCOMPARE(f.deck().get_current_tab(), page);
    auto *conn_conf = dynamic_cast<InMemoryConnConf *>(page->request.conn_conf.get());
    QVERIFY(conn_conf);
    QCOMPARE(conn_conf->df->row_count(), rows);
    QCOMPARE(conn_conf->df->column_names(), columns);
    // Pasted data has no file behind it, so the activity list is where the page records where its
    // data came from.
    QVERIFY(page->wsm->ws->get_activity_text().contains(QStringLiteral("Pasted from clipboard")));
}

// Explore handles paste itself. The clipboard is filled with a valid table on purpose: if the deck
// read it anyway, a new page would appear and the last check would fail.
void TstPageDeck::paste_on_explore_page_reads_no_clipboard()
{
    WindowFixture f;
    QGuiApplication::clipboard()->setText(QStringLiteral("a\tb\n1\t2\n"));
    auto *explore = qobject_cast<FakeExplorePage *>(f.deck().single_explore2_tab);
    const int made = int(f.pages.made.size());
    f.deck().on_paste();
    QCOMPARE(explore->paste_calls, 1);
    QCOMPARE(f.pages.made.size(), made);
}

// Each row gives the tabs while the new page is loading and again after it has finished.
void TstPageDeck::replace_sheetpage_data()
{
    QTest::addColumn<bool>("replicate");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("while_loading");
    QTest::addColumn<QStringList>("after");
    // The new page loads as "Sales 2" in front of the old one. When it succeeds, the old page goes
    // and the new one takes over its name, so the user sees one "Sales" in the same place.
    QTest::newRow("replace") << false << true << QStringList{"Explore", "Sales 2", "Sales", "b"}
                             << QStringList{"Explore", "Sales", "b"};
    // A replica stands behind its original. Both stay, and the new page keeps the counted name.
    QTest::newRow("replicate") << true << true << QStringList{"Explore", "Sales", "Sales 2", "b"}
                               << QStringList{"Explore", "Sales", "Sales 2", "b"};
    // After a failure the new page is the one removed, and the old one is still there with its
    // data and name untouched.
    QTest::newRow("failed") << false << false << QStringList{"Explore", "Sales 2", "Sales", "b"}
                            << QStringList{"Explore", "Sales", "b"};
}

// Replacing happens in two steps: the request opens a second page and leaves the old one in place,
// and only the report of the finished load decides which of the two goes.
void TstPageDeck::replace_sheetpage()
{
    QFETCH(bool, replicate);
    QFETCH(bool, success);
    QFETCH(QStringList, while_loading);
    QFETCH(QStringList, after);
    WindowFixture f;
    FakeSheetPage *old_page = open_sheet(f, QStringLiteral("Sales"));
    open_sheet(f, QStringLiteral("b"));
    auto conn_conf = std::make_shared<LocalFileConnConf>(QStringLiteral("/d/Sales.csv"));
    const QList<std::shared_ptr<Step>> steps = {std::make_shared<Step>()};
    appstatus_glbl().signal_registry->on_replace_sheetpage(old_page->tab_id, nullptr, conn_conf, nullptr, nullptr, steps,
                                                           replicate);
    auto *new_page = f.pages.last<FakeSheetPage>();
    QCOMPARE(f.tab_texts(), while_loading);
    // The new page is told the old page's id, the mode and the steps to repeat, so that it can
    // report back with them when its load ends.
    QCOMPARE(new_page->open_dict.value(QStringLiteral("replacing_current_tab_id")).toInt(), old_page->tab_id);
    QCOMPARE(new_page->open_dict.value(QStringLiteral("replicate")).toBool(), replicate);
    QCOMPARE(new_page->open_dict.value(QStringLiteral("initial_steps")).value<QList<std::shared_ptr<Step>>>(), steps);
    const int old_id = old_page->tab_id;
    appstatus_glbl().signal_registry->on_replace_sheetpage_finished(old_id, new_page->tab_id, success, replicate);
    QCOMPARE(f.tab_texts(), after);
    if (success && !replicate) {
        QCOMPARE(f.deck().get_tab(old_id)->tab_name(), QStringLiteral("Sales_deleted"));
        QCOMPARE(new_page->tab_name(), QStringLiteral("Sales"));
    }
    // A finish whose ids match no page changes nothing.
    appstatus_glbl().signal_registry->on_replace_sheetpage_finished(90, 91, true, false);
    QCOMPARE(f.tab_texts(), after);
}

// ---------------------------------------------------------------------------------------------
// Other page kinds

void TstPageDeck::chart_page_shares_the_frame()
{
    WindowFixture f;
    FakeSheetPage *sheet = open_sheet(f, QStringLiteral("Sheet"));
    sheet->wsm->ws->df = small_frame();
    sheet->selected_columns = {QStringLiteral("b")};
    QPointer<FakeSheetPage> sheet_pointer = sheet;
    appstatus_glbl().signal_registry->on_create_chartpage(sheet);
    // Asked for twice to see the counting: the first chart is "Sheet graph", the second "Sheet
    // graph 2".
    appstatus_glbl().signal_registry->on_create_chartpage(sheet);
    FakePage *chart = f.pages.last();
    QCOMPARE(chart->tab_name(), QStringLiteral("Sheet graph 2"));
    QCOMPARE(chart->request.parent_tab_name, QStringLiteral("Sheet"));
    // The chart gets the names and types of the whole frame, together with the columns selected in
    // the worksheet.
    QCOMPARE(chart->request.column_list, (QStringList{"a", "b"}));
    QCOMPARE(chart->request.type_list, (QStringList{"int64", "object"}));
    QCOMPARE(chart->request.selected_col_list, QStringList{"b"});
    QCOMPARE(f.deck().get_current_tab(), chart);
    // Closing the worksheet page leaves the chart's frame alive.
    const std::weak_ptr<const DataFrame> frame = chart->request.df;
    f.deck().close_tab(sheet);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!sheet_pointer);
    QVERIFY(!frame.expired());
    QCOMPARE(chart->request.df->row_count(), 3);
}

// An empty name marks a mode that the deck does not know. Modes are compared exactly, so "SQL" is
// not "sql".
void TstPageDeck::code_page_names_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("name");
    QTest::newRow("python") << "python" << "Sheet code";
    QTest::newRow("sql") << "sql" << "Sheet sql";
    QTest::newRow("gpt") << "gpt" << "Sheet gpt";
    QTest::newRow("capitals are unknown") << "SQL" << "";
}

void TstPageDeck::code_page_names()
{
    QFETCH(QString, mode);
    QFETCH(QString, name);
    WindowFixture f;
    // Collects failures that nothing else handles, so the test can compare the message for the
    // unknown mode.
    CaughtFailures failures;
    FakeSheetPage *sheet = open_sheet(f, QStringLiteral("Sheet"));
    const int made = int(f.pages.made.size());
    const int id = f.deck().last_tab_id;
    appstatus_glbl().signal_registry->on_create_scriptpage(sheet, mode);
    // The id is used up in the unknown mode as well, which means it is taken before the mode is
    // looked at.
    QCOMPARE(f.deck().last_tab_id, id + 1);
    if (name.isEmpty()) {
        QCOMPARE(f.pages.made.size(), made);
        QCOMPARE(failures.messages, QStringList{"Unknown coding mode SQL"});
        return;
    }
    QCOMPARE(f.pages.last()->tab_name(), name);
    QCOMPARE(f.pages.last()->request.parent_sheetpage, sheet);
}

void TstPageDeck::help_and_tutorial_are_single_by_name()
{
    WindowFixture f;
    for (bool tutorial : {false, true}) {
        const QString name = tutorial ? AppDef::TUTORIAL_TAB_NAME : AppDef::HELP_TAB_NAME;
        // One call for both kinds of page, so the steps below run unchanged for help and for the
        // tutorial.
        auto open = [tutorial](bool development) {
            if (tutorial)
                appstatus_glbl().signal_registry->on_open_tutorial(development);
            else
                appstatus_glbl().signal_registry->on_open_help(development);
        };
        open(true);
        FakePage *page = f.pages.last();
        QCOMPARE(page->tab_name(), name);
        QVERIFY(page->request.use_development_server);
        QCOMPARE(page->request.tool_tip,
                 tutorial ? QStringLiteral("Zelvorant AI tutorial") : QStringLiteral("Zelvorant AI documentation"));
        // A second request only shows the page, and uses no id.
        f.holder()->setCurrentIndex(0);
        const int id = f.deck().last_tab_id;
        open(false);
        // The second request asks for the other server but still gets the open page: the name
        // alone decides, and the page is not loaded again.
        QCOMPARE(f.pages.last(), page);
        QCOMPARE(f.deck().last_tab_id, id);
        QCOMPARE(f.deck().get_current_tab(), page);
        // Once closed, the next request makes a new page.
        f.deck().close_tab(page);
        open(false);
        // The old object has not been deleted yet, so its address cannot have been used for the
        // new page and comparing the pointers is meaningful.
        QVERIFY(f.pages.last() != page);
        QCOMPARE(f.pages.last()->tab_id, id + 1);
    }
}

void TstPageDeck::tutorial_in_browser()
{
    WindowFixture f;
    UrlRecorder recorder;
    // Both schemes are caught, so whichever one an address uses, the test opens no real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    ZLVDocsPageUrl::DISPLAY_TUTORIAL_IN_BROWSER = true;
    const int made = int(f.pages.made.size());
    const int id = f.deck().last_tab_id;
    appstatus_glbl().signal_registry->on_open_tutorial(false);
    appstatus_glbl().signal_registry->on_open_tutorial(true);
    // The handlers are removed before the checks. A failing check returns at once, and the
    // handlers would then point to a recorder that no longer exists.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QCOMPARE(recorder.urls, (QStringList{ZLVDocsPageUrl::TUTORIAL, ZLVDocsPageUrl::TUTORIAL_DEV}));
    QCOMPARE(f.pages.made.size(), made);
    // The browser way makes no page and takes no id.
    QCOMPARE(f.deck().last_tab_id, id);
}

// Here the page is made and then fails to open. It has to be deleted once and leave no entry in
// the deck's list, not even a placeholder.
void TstPageDeck::failed_open_leaves_no_page()
{
    WindowFixture f;
    for (PageKind kind : {PageKind::Web, PageKind::Chart, PageKind::Help}) {
        f.pages.failing_open = {kind};
        const qsizetype entries = f.deck().tab_list.size();
        // A chart needs a worksheet to start from. It opens normally because only charts are set
        // to fail in that turn, and the expected size is taken after it has been added.
        FakeSheetPage *sheet = kind == PageKind::Chart ? open_sheet(f, QStringLiteral("s")) : nullptr;
        const qsizetype expected = f.deck().tab_list.size();
        if (kind == PageKind::Web)
            appstatus_glbl().signal_registry->on_open_web_page(QStringLiteral("site"), QStringLiteral("https://x"));
        else if (kind == PageKind::Chart)
            appstatus_glbl().signal_registry->on_create_chartpage(sheet);
        else
            appstatus_glbl().signal_registry->on_open_help();
        QCOMPARE(f.pages.last()->delete_calls, 1);
        QCOMPARE(f.deck().tab_list.size(), expected);
        Q_UNUSED(entries);
    }
}

void TstPageDeck::file_transfer_failure_is_reported()
{
    WindowFixture f;
    appstatus_glbl().signal_registry->on_file_transfer_request(nullptr);
    appstatus_glbl().signal_registry->on_file_transfer_request(nullptr);
    QCOMPARE(f.pages.last()->tab_name(), QStringLiteral("File Transfer 2"));
    QCOMPARE(f.pages.last()->state(), TabState::READY);
    // Unlike a failing open, this failure comes while the page is being made, so there is no page
    // object to clean up. The user sees a general message, with the cause in the details.
    f.pages.fail_making = {PageKind::FileTransfer};
    const qsizetype entries = f.deck().tab_list.size();
    appstatus_glbl().signal_registry->on_file_transfer_request(nullptr);
    QCOMPARE(f.modal.last().text, QStringLiteral("An error occurred:\n\nCould not start file transfer request"));
    QVERIFY(f.modal.last().details.contains(QStringLiteral("Could not make the page")));
    QCOMPARE(f.deck().tab_list.size(), entries);
}

// A request may also ask for the launch to start. The first one only shows the page; the second,
// with true, finds the same page and starts one launch.
void TstPageDeck::cloud_page_launch()
{
    WindowFixture f;
    appstatus_glbl().signal_registry->on_open_fleetpage_requested();
    auto *cloud = qobject_cast<FakeCloudPage *>(f.deck().single_fleetpage);
    QVERIFY(cloud);
    QCOMPARE(cloud->launch_calls, 0);
    QCOMPARE(cloud->state(), TabState::READY);
    appstatus_glbl().signal_registry->on_open_fleetpage_requested(true);
    QCOMPARE(cloud->launch_calls, 1);
    // Explore and Cloud: the second request made no further page.
    QCOMPARE(f.pages.made.size(), 2);
}

// ---------------------------------------------------------------------------------------------
// Event bus and routed commands

void TstPageDeck::every_bus_route_reaches_its_handler()
{
    WindowFixture f;
    SignalRegistry &bus = *appstatus_glbl().signal_registry;
    FakeSheetPage *sheet = open_sheet(f, QStringLiteral("Sheet"));
    // The page shows the file by its name alone, without the folder.
    QCOMPARE(sheet->request.conn_conf->friendly_desc(), QStringLiteral("Sheet.csv"));

    bus.on_display_in_memory_conn(small_frame(), QStringLiteral("Sheet stats"), QString());
    auto *stats = f.pages.last<FakeSheetPage>();
    QCOMPARE(stats->tab_name(), QStringLiteral("Sheet stats"));
    // No activity text was given, so no activity entry is made. An empty entry would show as a
    // blank line.
    QVERIFY(stats->wsm->ws->activity_list.empty());

    auto node = std::make_shared<CloudNode>();
    bus.on_create_profilepage(node, QStringLiteral("profile"), QStringLiteral("uuid-1"));
    QCOMPARE(f.pages.last()->request.profile_uuid, QStringLiteral("uuid-1"));
    QCOMPARE(f.pages.last()->request.node, node);

    bus.on_open_web_page(QStringLiteral("site"), QStringLiteral("https://example.org"));
    QCOMPARE(f.pages.last()->request.web_url, QStringLiteral("https://example.org"));

    bus.on_open_ext_svc_web_page(QStringLiteral("mlflow"), node, QStringLiteral("MLflow"), QStringLiteral("/x"),
                                 QStringLiteral("tip"));
    QCOMPARE(f.pages.last()->request.svc_name, QStringLiteral("mlflow"));
    QCOMPARE(f.pages.last()->request.url_suffix, QStringLiteral("/x"));
    QCOMPARE(f.pages.last()->request.tool_tip, QStringLiteral("tip"));

    bus.on_open_sheetpage(QString());
    // An empty path opens nothing, so the newest page is still the one for the external service.
    QCOMPARE(f.pages.last()->request.svc_name, QStringLiteral("mlflow"));

    bus.on_open_sheetpage(QStringLiteral("/d/x.csv"), QStringLiteral("named"));
    // A name given with the request goes before the one derived from the file, which would have
    // been "x".
    QCOMPARE(f.pages.last()->tab_name(), QStringLiteral("named"));

    FakePage *current = f.pages.last();
    // The worksheet is made current first, so removing the newest page by its id does not touch it
    // and the close request further down reaches the worksheet.
    bus.on_display_tab(sheet->tab_id);
    QCOMPARE(f.deck().get_current_tab(), sheet);
    bus.on_remove_tab(current->tab_id);
    QVERIFY(current->is_hidden_tab);

    bus.on_close_current_tab();
    QCOMPARE(sheet->delete_calls, 1);

    // Nothing subscribes the quick load and the status-bar signal.
    bus.on_quick_load();
    QCOMPARE(f.modal.count(), 0);
}

// Each target is a state of the worksheet when the code arrives. The failure column holds the
// message expected to be thrown, and it is empty where nothing is thrown.
void TstPageDeck::apply_code_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("failure");
    QTest::newRow("applies and closes the code page") << "open" << "";
    QTest::newRow("closed worksheet")
        << "closed" << "Cannot apply code to removed worksheet tab. Please load data into a new worksheet and try again.";
    QTest::newRow("unknown worksheet") << "unknown" << "";
    QTest::newRow("busy worksheet keeps the code page") << "busy" << "";
    QTest::newRow("step refused later keeps the code page") << "refused" << "";
    QTest::newRow("step taken later closes the code page") << "taken" << "";
}

// The code page may close only when the worksheet has taken the code. In the other cases it has to
// stay open, because it holds the user's text.
void TstPageDeck::apply_code()
{
    QFETCH(QString, target);
    QFETCH(QString, failure);
    WindowFixture f;
    CaughtFailures failures;
    FakeSheetPage *sheet = open_sheet(f, QStringLiteral("Sheet"));
    open_sheet(f, QStringLiteral("other"));
    appstatus_glbl().signal_registry->on_create_scriptpage(sheet, QStringLiteral("sql"));
    QPointer<FakeCodePage> code = f.pages.last<FakeCodePage>();
    code->changes = true;
    int sheet_id = sheet->tab_id;
    if (target == QLatin1String("closed"))
        f.deck().close_tab(sheet);
    else if (target == QLatin1String("unknown"))
        sheet_id = 99;
    // Touching the worksheet here is fine even for the "closed" row, as its object stays until
    // deletions are processed.
    sheet->refuse_code = target == QLatin1String("busy");
    // The fake worksheet keeps the callback and does not answer at once. The test can then look at
    // the state in between and give the answer itself.
    sheet->keep_outcome = target == QLatin1String("refused") || target == QLatin1String("taken");

    // The code page asks from inside one of its own calls, as it does when the user applies.
    QMetaObject::invokeMethod(code, [&] {
        appstatus_glbl().signal_registry->on_apply_code(sheet_id, code->tab_id, QStringLiteral("SELECT 1"), true,
                                                        QStringLiteral("t"), true);
        // Still alive here: its object goes only after this call.
        QVERIFY(code);
    });

    QCOMPARE(f.modal.count(), 0);
    if (sheet->keep_outcome) {
        // Until the worksheet has answered, the code page stays; the worksheet shows.
        QCOMPARE(sheet->applied_code.size(), 1);
        QCOMPARE(code->delete_calls, 0);
        QCOMPARE(f.deck().get_current_tab(), sheet);
        const bool taken = target == QLatin1String("taken");
        sheet->kept_outcome(taken, taken ? QString() : QStringLiteral("it has ORDER BY"));
        if (taken) {
            QCOMPARE(code->delete_calls, 1);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(!code);
            return;
        }
        QCOMPARE(code->delete_calls, 0);
        // The reason given by the worksheet reaches the code page, which also becomes current
        // again so that the user can correct the code.
        QCOMPARE(code->refusals, QStringList{QStringLiteral("it has ORDER BY")});
        QCOMPARE(f.deck().get_current_tab(), code.data());
        return;
    }
    if (target == QLatin1String("open")) {
        QCOMPARE(sheet->applied_code.size(), 1);
        QCOMPARE(sheet->applied_code[0].custom_code, QStringLiteral("SELECT 1"));
        QVERIFY(sheet->applied_code[0].is_sql);
        QCOMPARE(sheet->applied_code[0].sql_table_name, QStringLiteral("t"));
        QVERIFY(sheet->applied_code[0].run_on_node);
        QCOMPARE(f.deck().get_current_tab(), sheet);
        QCOMPARE(code->delete_calls, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!code);
    } else {
        QCOMPARE(failures.messages, failure.isEmpty() ? QStringList() : QStringList{failure});
        QCOMPARE(code->delete_calls, 0);
        // The code page is still the current one: a request that cannot be carried out must not
        // move the user elsewhere.
        QCOMPARE(f.deck().get_current_tab(), code.data());
    }
}

// A result of -1 marks the row in which the dialog does not wait for an answer, so none is queued.
void TstPageDeck::settings_dialog_data()
{
    QTest::addColumn<QString>("auto_config");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("status");
    QTest::newRow("confirmed") << "" << int(QDialog::Accepted) << "Successfully saved settings";
    QTest::newRow("cancelled") << "" << int(QDialog::Rejected) << "";
    QTest::newRow("auto-configuration opens non-modally") << "[aws]\nregion = x\n" << -1 << "";
}

void TstPageDeck::settings_dialog()
{
    QFETCH(QString, auto_config);
    QFETCH(int, result);
    QFETCH(QString, status);
    WindowFixture f;
    if (result >= 0)
        f.modal.answer(ModalSeam::Answer::result(result));
    // A text with settings to fill in makes the dialog open beside the window without blocking it;
    // an empty text gives the usual modal dialog.
    appstatus_glbl().signal_registry->on_settings(auto_config, QStringLiteral("fleetpage"), true);
    QCOMPARE(f.pages.settings_dialogs.size(), 1);
    QCOMPARE(f.modal.count(), result >= 0 ? 1 : 0);
    QCOMPARE(f.window->statusbar->currentMessage(), status);
    if (result < 0) {
        // The list holds guarded pointers, so it can be asked later whether the dialog has been
        // destroyed.
        FakeSettingsDialog *dialog = f.pages.settings_dialogs[0];
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->auto_config, auto_config);
        QCOMPARE(dialog->view_tab_name, QStringLiteral("fleetpage"));
        QVERIFY(dialog->k8s_required);
        // The window is the dialog's parent, so the dialog cannot outlive it even if the user
        // leaves it open.
        QCOMPARE(dialog->parentWidget(), f.window.get());
        dialog->close();
        // Closing a dialog that nobody waits for also has to delete it, or one would pile up with
        // each request.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(f.pages.settings_dialogs[0].isNull());
    } else {
        // The modal dialog is gone once answered.
        QVERIFY(f.pages.settings_dialogs[0].isNull());
    }
}

void TstPageDeck::rename_data()
{
    QTest::addColumn<QString>("new_name");
    QTest::addColumn<QString>("result");
    QTest::newRow("free name") << "Budget" << "Budget";
    // The page is not left out of the check for clashes, so confirming the unchanged name counts
    // it up to "Sales 2".
    QTest::newRow("its own name counts as taken") << "Sales" << "Sales 2";
    // An empty entry is not treated as a cancel: the page gets the default name "Sheet".
    QTest::newRow("empty") << "" << "Sheet";
    QTest::newRow("cleaned") << "a:b" << "a_b";
}

void TstPageDeck::rename()
{
    QFETCH(QString, new_name);
    QFETCH(QString, result);
    WindowFixture f;
    FakeSheetPage *page = open_sheet(f, QStringLiteral("Sales"));
    f.modal.answer(ModalSeam::Answer::ok(new_name));
    f.window->action_rename_menu->trigger();
    QCOMPARE(f.modal.last().title, QStringLiteral("Rename Tab"));
    // The dialog starts with the current name, so the user can edit it.
    QCOMPARE(f.modal.last().value, QStringLiteral("Sales"));
    QCOMPARE(page->tab_name(), result);
    // The name is kept in the page and shown by the tab holder; a rename has to reach both.
    QCOMPARE(f.holder()->tabText(f.holder()->indexOf(page->tab_widget)), result);
    // Cancelled: nothing changes.
    f.window->action_rename_menu->trigger();
    QCOMPARE(page->tab_name(), result);
}

// Menu, toolbar and key commands go to the window and are passed on to the current page, so what
// they do depends on the kind of page showing.
void TstPageDeck::routed_commands()
{
    WindowFixture f;
    FakeSheetPage *sheet = open_sheet(f, QStringLiteral("Sheet"));
    f.window->action_save_menu->trigger();
    f.window->action_save_as_menu->trigger();
    f.window->action_export_data->trigger();
    f.window->action_apply_steps_menu->trigger();
    f.window->action_save_toolbar_popup->trigger();
    // The order in the list follows the triggers above. The toolbar button and the menu entry for
    // saving both lead to SAVE, so it appears first and last.
    QCOMPARE(sheet->saves, (QList<SaveMode>{SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA,
                                            SaveMode::APPLY_STEPS, SaveMode::SAVE}));
    f.window->action_copy_menu->trigger();
    QCOMPARE(sheet->copy_calls, 1);
    // The keys are window-wide shortcuts: the window must be the active one.
    f.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    QTest::keyClick(f.holder(), Qt::Key_Delete);
    QTest::keyClick(f.holder(), Qt::Key_Backspace);
    // Delete and Backspace have the same effect, one call each.
    QCOMPARE(sheet->delete_column_calls, 2);
    // On another kind of page the Delete key does nothing.
    appstatus_glbl().signal_registry->on_open_web_page(QStringLiteral("w"), QString());
    QTest::keyClick(f.holder(), Qt::Key_Delete);
    QCOMPARE(sheet->delete_column_calls, 2);
    // Explore and the web page are open too but add nothing to the list.
    QCOMPARE(f.deck().get_active_wsm_list(), QList<std::shared_ptr<WorksheetManager>>{sheet->wsm});
    // The application state reaches the list through the window.
    QCOMPARE(appstatus_glbl().get_active_wsm_list(), QList<std::shared_ptr<WorksheetManager>>{sheet->wsm});
}

// Entry point for a test runner that starts several test classes. The result is zero when the
// tests passed and non-zero when one failed, so a caller can combine it with others. The moc file
// is included below because the classes with Q_OBJECT are defined in this source file and not in a
// header.
int run_tst_pagedeck(int argc, char **argv)
{
    TstPageDeck test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pagedeck.moc"
