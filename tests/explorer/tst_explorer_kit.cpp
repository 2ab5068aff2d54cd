// The explorer's shared kit: task and result records, the connection tree and its converter, the
// OK/Cancel and selected-key bars, the sampling panel manager and the explorer dialog.
#include "../testsupport/logcapture.h"

#include "explorer/browsercommon.h"
#include "explorer/browserconntree.h"
#include "explorer/browserdialogs.h"
#include "explorer/browserforms.h"
#include "explorer/browsernavbase.h"
#include "explorer/browsersampling.h"

#include "foundation/appstatus.h"
#include "common/commonwidgets_sampling.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/ws.h"

#include <QHeaderView>
#include <QMainWindow>
#include <QTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// The third argument is the upper-case name, which is what the tree shows: region "eu" appears as
// "[EU]" in the outlines.
std::shared_ptr<CloudRegion> region(const QString &name)
{
    return std::make_shared<CloudRegion>(QStringLiteral("AWS"), name, name.toUpper());
}

// `key` is the navigation path and the name: "path|name", or a name alone.
DefinedConnectionPtr conn(const QString &key, const std::shared_ptr<CloudRegion> &in_region, bool can_write = true,
                          const QString &uuid = {})
{
    auto defined = std::make_shared<DefinedConnection>();
    // "sales/eu|db1" gives the path "sales/eu" and the name "db1". A key without a bar, such as
    // "hr", gets an empty path.
    defined->tree_path = key.contains(QLatin1Char('|')) ? key.section(QLatin1Char('|'), 0, 0) : QString();
    // Field -1 is the last one, so a key without a bar is used whole as the name.
    defined->name = key.section(QLatin1Char('|'), -1);
    // The default uuid is built from the whole key, bar included, so "x|ro" becomes "uuid-x|ro".
    // The log check on dropped connections relies on that form.
    defined->uuid = uuid.isEmpty() ? QStringLiteral("uuid-") + key : uuid;
    defined->conn_conf = std::make_shared<S3ConnConf>();
    defined->region = in_region;
    defined->can_write = can_write;
    return defined;
}

// The tree as indented lines: "name" for connections, "name/" for folders, "[name]" for the
// region and the launch row.
void outline(const ExploreConnTreeElement::Ptr &element, int depth, QStringList &lines)
{
    // Two spaces for each level, so the position in the tree can be read from the text alone.
    QString line = QString(depth * 2, QLatin1Char(' '));
    switch (element->element_type) {
    case ExploreConnTreeElementType::DIRECTORY:
        line += element->name + QLatin1Char('/');
        break;
    case ExploreConnTreeElementType::REGION:
    case ExploreConnTreeElementType::LAUNCH_NEW:
        line += QLatin1Char('[') + element->name + QLatin1Char(']');
        break;
    // Any other element type prints as a bare name, which is how connections come out.
    default:
        line += element->name;
    }
    lines << line;
    // Children follow their parent in stored order, so comparing the lines checks nesting and
    // sibling order at once.
    for (const auto &child : element->sub_elements)
        outline(child, depth + 1, lines);
}

// Starts each root at depth 0. A list without a region row, as the flat form gives, therefore has
// no indent at all.
QStringList outline(const ExploreConnTreeElementList &elements)
{
    QStringList lines;
    for (const auto &element : elements)
        outline(element, 0, lines);
    return lines;
}

} // namespace

class TstExplorerKit : public QObject
{
    Q_OBJECT

private slots:
    void task_modes_data()
    {
        QTest::addColumn<Explore2Mode>("mode");
        QTest::addColumn<bool>("load");
        QTest::addColumn<bool>("can_write");
        QTest::addColumn<bool>("select_path");
        QTest::addColumn<bool>("connections_visible");
        QTest::newRow("load") << Explore2Mode::LOAD << true << false << false << false;
        QTest::newRow("save") << Explore2Mode::SAVE << false << true << false << true;
        QTest::newRow("select path") << Explore2Mode::SELECT_PATH << false << false << true << true;
        // The value 7 matches none of the three modes above. All four answers are then false, so
        // connection visibility cannot simply be "not loading".
        QTest::newRow("no member") << Explore2Mode(7) << false << false << false << false;
    }

    void task_modes()
    {
        QFETCH(Explore2Mode, mode);
        const Explore2Task task(mode);
        // The default button text is "Load" in every mode, saving included; a caller wanting
        // another text passes it as the second argument.
        QCOMPARE(task.ok_button_text, QStringLiteral("Load"));
        QCOMPARE(task.region, nullptr);
        // QTEST compares with the named column of the current row, so the string must match a
        // column added in task_modes_data.
        QTEST(task.load(), "load");
        QTEST(task.can_write(), "can_write");
        QTEST(task.select_path(), "select_path");
        QTEST(task.initial_connections_visibility(), "connections_visible");
    }

    // Browsing on after OK never reaches what a caller opened.
    void result_keeps_copies_taken_at_ok()
    {
        auto file = std::make_shared<LocalFileConnConf>(QStringLiteral("/data/a.csv"));
        auto sampling = SamplingSettings::create_default_instance();
        sampling->sample_size_app = 500;
        const Explore2Result result(file, std::make_shared<LocalRegion>(), nullptr, nullptr, sampling);
        // The caller's own objects change after the result was made. The result must still say
        // "/data/a.csv" and 500, which holds only if it copied the contents and not just the
        // pointers.
        file->file_path = QStringLiteral("/data/b.csv");
        sampling->sample_size_app = 7;
        QCOMPARE(std::static_pointer_cast<LocalFileConnConf>(result.conn_conf)->file_path, QStringLiteral("/data/a.csv"));
        QCOMPARE(result.sampling_settings->sample_size_app, 500);
        QVERIFY(!result.cancelled);
        QCOMPARE(result.node, nullptr);
        QCOMPARE(result.eng_conf, nullptr);
    }

    void group_lookups_are_exact()
    {
        const auto eu = region(QStringLiteral("eu"));
        // A group without connections has no default, yet it still has a hash key, because the key
        // comes from the region.
        const Exp2DefinedConnectionGroup empty({}, eu);
        QCOMPARE(empty.default_conn(), nullptr);
        QCOMPARE(empty.hash_key(), eu->hash_key());
        const auto first = conn(QStringLiteral("a"), eu, true, QStringLiteral("abc"));
        const auto twin = conn(QStringLiteral("b"), eu, true, QStringLiteral("abc"));
        const auto longer = conn(QStringLiteral("c"), eu, true, QStringLiteral("abcd"));
        // `longer` is put first on purpose: it becomes the default, and a prefix match for "abc"
        // would stop at its "abcd". `first` and `twin` share a uuid, and the earlier one must be
        // found.
        const Exp2DefinedConnectionGroup group({longer, first, twin}, eu);
        QCOMPARE(group.default_conn(), longer);
        QCOMPARE(group.find_conn(QStringLiteral("abc")), first);
        QCOMPARE(group.find_conn(QStringLiteral("ABC")), nullptr);
        QCOMPARE(group.find_conn(QStringLiteral("ab")), nullptr);
    }

    void converter_builds_folders_from_keys_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("tree");
        // The first key creates sales/ and eu/, "hr" has no path and sits directly under the
        // region, and the last two keys reuse the folders already made. Siblings keep the order of
        // first appearance, so sales/ comes before hr.
        QTest::newRow("example") << QStringList{"sales/eu|db1", "hr", "sales|us", "sales/eu|db2"}
                                 << QStringList{"[EU]", "  [New Worker]", "  sales/", "    eu/", "      db1", "      db2",
                                                "    us", "  hr"};
        // The region and its launch row are there even when the region holds no connection.
        QTest::newRow("no connections") << QStringList{} << QStringList{"[EU]", "  [New Worker]"};
        QTest::newRow("letter case makes two folders")
            << QStringList{"Sales|p", "sales|q"} << QStringList{"[EU]", "  [New Worker]", "  Sales/", "    p", "  sales/", "    q"};
        // Empty parts of a path are dropped, so "/a//b/" means a, then b. The second key joins the
        // same a/ folder and lands after b/.
        QTest::newRow("empty folder names") << QStringList{"/a//b/|x", "a|y"}
                                            << QStringList{"[EU]", "  [New Worker]", "  a/", "    b/", "      x", "    y"};
        // A connection whose key is the start of another's never holds it.
        QTest::newRow("keys sharing a prefix") << QStringList{"db", "db|t", "dbx|t"}
                                                << QStringList{"[EU]", "  [New Worker]", "  db", "  db/", "    t", "  dbx/", "    t"};
        // A "/" in a name is part of the name: only the navigation path makes folders.
        QTest::newRow("a name holding a slash") << QStringList{"reports|Q1/Q2", "a/b"}
                                                << QStringList{"[EU]", "  [New Worker]", "  reports/", "    Q1/Q2", "  a/b"};
        // The two rows share a name but not a type: the launch row prints in brackets, the folder
        // with a slash.
        QTest::newRow("a folder named like the launch row")
            << QStringList{"New Worker|x"} << QStringList{"[EU]", "  [New Worker]", "  New Worker/", "    x"};
    }

    void converter_builds_folders_from_keys()
    {
        QFETCH(QStringList, keys);
        const auto eu = region(QStringLiteral("eu"));
        QList<DefinedConnectionPtr> list;
        for (const QString &key : keys)
            list << conn(key, eu);
        // One converter serves both calls, so anything it kept from the first build would show up
        // in the second.
        Exp2DefinedConnectionGroupConverter converter;
        const ExploreConnTreeElementList elements = converter.create_element_list_from_group({list, eu});
        QTEST(outline(elements), "tree");
        // Built anew each time: new region and folder uuids, the launch row's stays.
        const ExploreConnTreeElementList again = converter.create_element_list_from_group({list, eu});
        // Because the region's uuid changes with each build, a uuid remembered from an earlier
        // tree will not find the region row again.
        QVERIFY(again.front()->uuid != elements.front()->uuid);
        QCOMPARE(again.front()->sub_elements.front()->uuid, QStringLiteral("LAUNCH_NEW"));
    }

    void converter_leaves_read_only_connections_out_of_writing_tasks()
    {
        const auto eu = region(QStringLiteral("eu"));
        const QList<DefinedConnectionPtr> list{conn(QStringLiteral("x|rw"), eu), conn(QStringLiteral("x|ro"), eu, false)};
        Exp2DefinedConnectionGroupConverter converter;
        // The capture starts before the first conversion, so the counts below add up over all
        // three calls.
        LogCapture log;
        // The second argument asks for a writing task: "ro" is dropped, while its folder stays
        // because "rw" is still in it.
        QCOMPARE(outline(converter.create_element_list_from_group({list, eu}, true)),
                 (QStringList{"[EU]", "  [New Worker]", "  x/", "    rw"}));
        // The third group value, false, gives a flat list with no region, launch row or folders.
        // Each name then carries its path, as in "x/rw".
        QCOMPARE(outline(converter.create_element_list_from_group({list, eu, false}, false)), (QStringList{"x/rw", "x/ro"}));
        // Still 0 although the first call dropped "ro", so filtering the tree form writes no such
        // line.
        QCOMPARE(log.count(QStringLiteral("->")), 0);
        // Only this combination, flat and writing, logs the connection it leaves out.
        QCOMPARE(outline(converter.create_element_list_from_group({list, eu, false}, true)), (QStringList{"x/rw"}));
        QCOMPARE(log.count(QStringLiteral("True -> uuid-x|ro x/ro False")), 1);
    }

    void tree_pane_filters_selects_and_reports()
    {
        Exp2ConnTreeWidget pane(nullptr);
        const auto eu = region(QStringLiteral("eu"));
        const auto us = region(QStringLiteral("us"));
        // A worker's connection that is not ready. Its row is the disabled one that is clicked
        // further down.
        auto worker_files = conn(QStringLiteral("files"), eu, true, QStringLiteral("w-1"));
        worker_files->is_worker_node = true;
        worker_files->ready = false;
        worker_files->node_instance_id = QStringLiteral("i-1");
        // "abc" is listed before "ab", so a lookup by prefix would select row a instead of b.
        const QList<Exp2DefinedConnectionGroup> groups{
            {{conn(QStringLiteral("a"), eu, true, QStringLiteral("abc")), conn(QStringLiteral("b"), eu, true, QStringLiteral("ab")),
              worker_files},
             eu},
            {{conn(QStringLiteral("c"), us)}, us}};

        // Given no region, this manager shows every group it is passed.
        Exp2ConnTreeWidgetMgr everywhere(&pane);
        everywhere.show(groups, QStringLiteral("ab"));
        QCOMPARE(pane.model()->rowCount(), 2);
        QVERIFY(pane.conn_tree_view->isExpanded(pane.model()->index(0, 0)));
        // Exactly the uuid given, not the first one it begins.
        const QModelIndexList selected = pane.conn_tree_view->selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().data().toString(), QStringLiteral("b"));

        // A second manager on the same pane, limited to one region. Its show() replaces the tree
        // the first manager put there.
        Exp2ConnTreeWidgetMgr one_region(&pane, false, us);
        // "ABC" differs from "abc" in letter case, and that connection lies in the other region,
        // so nothing is selected.
        one_region.show(groups, QStringLiteral("ABC"));
        QCOMPARE(outline(pane.model()->root_elements), (QStringList{"[US]", "  [New Worker]", "  c"}));
        QVERIFY(pane.conn_tree_view->selectionModel()->selectedIndexes().isEmpty());
        // The only group passed belongs to eu while this manager accepts us, so the model ends up
        // empty.
        one_region.show({{{}, eu}});
        QCOMPARE(pane.model()->rowCount(), 0);
        QVERIFY(!pane.conn_tree_view->header()->isHidden());

        // Clicks: an enabled row reports its element to every subscriber; a disabled one nothing.
        everywhere.show(groups);
        pane.resize(300, 400);
        pane.show();
        // visualRect gives usable positions only once the view is laid out on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QList<ExploreConnTreeElement::Ptr> first, second;
        QObject receiver;
        pane.events->on_conn_tree_item_clicked_connect(&receiver, [&](ExploreConnTreeElement::Ptr e) { first << e; });
        pane.events->on_conn_tree_item_clicked_connect(&receiver, [&](ExploreConnTreeElement::Ptr e) { second << e; });
        const QModelIndex region_row = pane.model()->index(0, 0);
        // Row 0 under a region is the launch row, so the connections start at 1: a, b, then files
        // at 3.
        const QModelIndex a_row = pane.model()->index(1, 0, region_row);
        const QModelIndex disabled_row = pane.model()->index(3, 0, region_row);
        QCOMPARE(a_row.data().toString(), QStringLiteral("a"));
        QCOMPARE(disabled_row.data().toString(), QStringLiteral("files"));
        QTest::mouseClick(pane.conn_tree_view->viewport(), Qt::LeftButton, {},
                          pane.conn_tree_view->visualRect(disabled_row).center());
        // The click is handled before mouseClick returns, so an empty list really means the row
        // reported nothing.
        QVERIFY(first.isEmpty());
        QTest::mouseClick(pane.conn_tree_view->viewport(), Qt::LeftButton, {},
                          pane.conn_tree_view->visualRect(a_row).center());
        QCOMPARE(first.size(), 1);
        // The lists hold shared pointers, so equality means both subscribers received the very
        // same element.
        QCOMPARE(second, first);
        QCOMPARE(first.first()->uuid, QStringLiteral("abc"));

        // Right clicks: any row, nothing below the last one; a kept element outlives a rebuild.
        QList<ExploreConnTreeElement::Ptr> right;
        pane.events->on_conn_tree_item_right_clicked_connect(&receiver, [&](ExploreConnTreeElement::Ptr e) { right << e; });
        // The signal is emitted directly, with a position in viewport coordinates, the same system
        // visualRect uses.
        emit pane.conn_tree_view->customContextMenuRequested(pane.conn_tree_view->visualRect(region_row).center());
        // Two pixels above the viewport's lower edge lies below the last row, so this request must
        // add nothing.
        emit pane.conn_tree_view->customContextMenuRequested(QPoint(5, pane.conn_tree_view->viewport()->height() - 2));
        QCOMPARE(right.size(), 1);
        QCOMPARE(right.first()->element_type, ExploreConnTreeElementType::REGION);
        // Rebuilds the model with no groups. The shared pointer in `right` keeps the old region
        // element alive, with its launch row and three connections, hence the 4 below.
        everywhere.show({});
        QCOMPARE(right.first()->sub_elements.size(), std::size_t(4));
    }

    void bars_follow_the_task()
    {
        QWidget page;
        auto *actions = new Exp2ActionButtonsWidget(&page);
        auto *selected = new Exp2SelectedKeyWidget(&page);
        page.show();
        // Showing a parent normally shows its children too, so the bars are invisible here only
        // because they were hidden explicitly.
        QVERIFY(!actions->isVisible());
        QVERIFY(!selected->isVisible());

        // Constructing a manager applies its task straight away: it sets the OK text and decides
        // whether the bar shows. Selecting a path sets the text but leaves the bar hidden.
        Exp2ActionButtonsWidgetMgr loading(actions, std::make_shared<Explore2Task>(Explore2Mode::SELECT_PATH, "Select"));
        Exp2SelectedKeyWidgetMgr loading_key(selected, std::make_shared<Explore2Task>(Explore2Mode::SELECT_PATH));
        QVERIFY(!actions->isVisible());
        QVERIFY(!selected->isVisible());
        QCOMPARE(actions->ui->button_box->button(QDialogButtonBox::Ok)->text(), QStringLiteral("Select"));
        // Remembered rather than written out, since the standard button's text depends on platform
        // and translation.
        const QString cancel_text = actions->ui->button_box->button(QDialogButtonBox::Cancel)->text();

        const auto save = std::make_shared<Explore2Task>(Explore2Mode::SAVE, "Select output");
        // New managers on the same widgets override what the earlier ones set.
        Exp2ActionButtonsWidgetMgr saving(actions, save);
        Exp2SelectedKeyWidgetMgr saving_key(selected, save);
        QVERIFY(actions->isVisible());
        QVERIFY(selected->isVisible());
        QCOMPARE(actions->ui->button_box->button(QDialogButtonBox::Ok)->text(), QStringLiteral("Select output"));
        QCOMPARE(actions->ui->button_box->button(QDialogButtonBox::Cancel)->text(), cancel_text);

        saving_key.show(QStringLiteral("/data/a.csv"));
        saving_key.hide();
        // show() without an argument brings back the bar with the text it had, so hiding loses
        // nothing.
        saving_key.show();
        QCOMPARE(saving_key.selected_key(), QStringLiteral("/data/a.csv"));
        QTest::keyClicks(selected->ui->selected_key_line_edit, QStringLiteral("x"));
        QCOMPARE(saving_key.selected_key(), QStringLiteral("/data/a.csvx"));
        // An empty string is not the same as no argument: it clears the field.
        saving_key.show(QString());
        QCOMPARE(saving_key.selected_key(), QString());

        // Presses reach every handler connected, twice when connected twice; a receiver that
        // detached (or never attached) hears nothing and detaching it again is harmless.
        QObject owner, stranger;
        int oks = 0, cancels = 0;
        actions->events->on_ok_connect(&owner, [&] { ++oks; });
        actions->events->on_ok_connect(&owner, [&] { ++oks; });
        actions->events->on_cancel_connect(&owner, [&] { ++cancels; });
        // `stranger` never connected, so this call must leave both of the owner's handlers in
        // place, as the count of 2 proves.
        actions->events->on_ok_disconnect(&stranger);
        actions->ui->button_box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(oks, 2);
        actions->ui->button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(cancels, 1);
        // One disconnect removes both OK handlers of this receiver, and the second call finds none
        // left.
        actions->events->on_ok_disconnect(&owner);
        actions->events->on_ok_disconnect(&owner);
        actions->ui->button_box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(oks, 2);
    }

    void sampling_manager_binds_what_it_shows()
    {
        QWidget page;
        auto *panel = new SamplingSettingsWidget(&page, nullptr);
        page.show();
        panel->show();
        Exp2SamplingSettingsWidgetMgr manager(panel);
        // The panel was shown just before, so it is the manager's constructor that hides it.
        QVERIFY(!panel->isVisible());
        QCOMPARE(manager.get_selected_sampling_settings(), nullptr);

        // Without settings the manager builds new ones from the counts: 500 for the sample, 20000
        // rows in total and 1048576 bytes. The node's sample size stays unset.
        manager.show(nullptr, 500, 20000, 1048576);
        QVERIFY(panel->isVisible());
        auto from_counts = manager.get_selected_sampling_settings();
        QCOMPARE(from_counts->total_rows, 20000);
        QCOMPARE(from_counts->sample_size_app, 500);
        QVERIFY(!from_counts->sample_size_node);
        QCOMPARE(from_counts->total_size_in_bytes, 1048576);

        auto given = SamplingSettings::create_default_instance();
        // Settings passed in win over the counts: the same object comes back, and its total is
        // still the default and not 2.
        manager.show(given, 1, 2, 3);
        QCOMPARE(manager.get_selected_sampling_settings(), given);
        QCOMPARE(given->total_rows, SamplingSettings().total_rows);

        manager.show_default();
        // Holding the first default keeps its memory in use, so the next object cannot get the
        // same address and the comparison below is reliable.
        const auto first_default = manager.get_selected_sampling_settings();
        manager.show_default();
        QVERIFY(manager.get_selected_sampling_settings() != first_default);
        manager.hide();
        QVERIFY(!panel->isVisible());
        // hide() affects only visibility; the settings stay bound and can still be read.
        QVERIFY(manager.get_selected_sampling_settings());
    }

    void navigation_base_keeps_its_context()
    {
        QWidget page;
        const auto task = std::make_shared<Explore2Task>(Explore2Mode::LOAD);
        // Declared after `page`, so it is destroyed first and detaches itself before its parent
        // goes.
        Exp2ConnNavBaseWidget nav(&page, task);
        QCOMPARE(nav.explore2_task, task);
        QCOMPARE(nav.webs_client_mgr, nullptr);
        QCOMPARE(nav.conn, nullptr);
        page.show();
        nav.hide();
        QVERIFY(!nav.isVisible());
        nav.display();
        QVERIFY(nav.isVisible());
    }

    void dialog_size_data()
    {
        QTest::addColumn<QSize>("main_window");
        QTest::addColumn<QSize>("dialog");
        // Inside the bounds the dialog is 200 smaller than the main window each way: 1456 - 200 =
        // 1256 and 791 - 200 = 591.
        QTest::newRow("inside") << QSize(1456, 791) << QSize(1256, 591);
        QTest::newRow("lower bounds") << QSize(800, 600) << QSize(600, 400);
        // One pixel under 800 or 600 gives the fallback, 1100 x 600, so the lower bounds
        // themselves still count as inside.
        QTest::newRow("below") << QSize(799, 599) << QSize(1100, 600);
        QTest::newRow("upper bounds") << QSize(1800, 1400) << QSize(1600, 1200);
        QTest::newRow("above") << QSize(1801, 1401) << QSize(1100, 600);
        // Width and height are judged apart: 2000 is over 1800 and becomes 1100, while 700 is in
        // range and becomes 500.
        QTest::newRow("only the width replaced") << QSize(2000, 700) << QSize(1100, 500);
    }

    void dialog_size()
    {
        QFETCH(QSize, main_window);
        QTEST(Exp2Dialog::size_for_main_window(main_window), "dialog");
    }

    void dialog_titles_results_and_release()
    {
        // A panel that lets the test press OK and Cancel and counts its releases.
        struct Panel : Exp2PanelMgr
        {
            // Owned by its Qt parent, not by this struct.
            QWidget *panel;
            QObject events;
            int deletes = 0;
            // Both handlers are kept so that the test can call them in place of a real button
            // press.
            std::function<void(std::shared_ptr<Explore2Result>)> ok;
            std::function<void()> cancel;
            explicit Panel(QWidget *parent) : panel(new QWidget(parent)) {}
            QWidget *widget() const override { return panel; }
            void initialize() override {}
            void on_ok_connect(QObject *, std::function<void(std::shared_ptr<Explore2Result>)> handler) override
            {
                ok = std::move(handler);
            }
            void on_cancel_connect(QObject *, std::function<void()> handler) override { cancel = std::move(handler); }
            // Only counts. The object itself is freed by the unique_ptr that the factory hands
            // over.
            void delete_() override { ++deletes; }
        };
        // Set anew by the factory for each dialog and valid only while that dialog lives, so the
        // release count is read before its scope closes.
        Panel *panel = nullptr;
        // The factory refers to a local variable, which is why it must be replaced before this
        // test returns.
        set_exp2_panel_factory([&panel](QWidget *parent, Explore2TaskPtr) {
            auto made = std::make_unique<Panel>(parent);
            panel = made.get();
            return made;
        });
        QMainWindow main_win;
        // The same size as the "inside" row of dialog_size_data, so the dialog is expected at 1256
        // x 591.
        main_win.resize(1456, 791);
        appstatus_glbl().mainframe = &main_win;

        {
            Exp2Dialog dialog(nullptr, std::make_shared<Explore2Task>(Explore2Mode::SELECT_PATH, "Select input"));
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Data Input Connection"));
            QCOMPARE(dialog.size(), QSize(1256, 591));
            QCOMPARE(dialog.primary_h_layout->contentsMargins(), QMargins(12, 12, 12, 12));
            const auto result = std::make_shared<Explore2Result>();
            // exec() blocks, so the press has to be queued first; the timer fires as soon as the
            // dialog's own event loop runs.
            QTimer::singleShot(0, &dialog, [&] { panel->ok(result); });
            QCOMPARE(dialog.exec(), int(QDialog::Accepted));
            QCOMPARE(dialog.explore2_result, result);
            // Accepted too: the connection managers and their clients go with the dialog's close.
            QCOMPARE(panel->deletes, 1);
        }
        for (const auto &[mode, title] : {std::pair(Explore2Mode::SAVE, "Data Output Connection"),
                                          std::pair(Explore2Mode::LOAD, "Data Load Connection")}) {
            Exp2Dialog dialog(nullptr, std::make_shared<Explore2Task>(mode));
            QCOMPARE(dialog.windowTitle(), QString::fromLatin1(title));
            QTimer::singleShot(0, &dialog, [&] { panel->cancel(); });
            QCOMPARE(dialog.exec(), int(QDialog::Rejected));
            // Cancelling leaves no result, which lets a caller tell it apart from OK by the
            // pointer alone.
            QCOMPARE(dialog.explore2_result, nullptr);
            QCOMPARE(panel->deletes, 1);
        }
        {
            // Must exist before the dialog, because the message is logged while the dialog is
            // constructed.
            LogCapture log;
            Exp2Dialog dialog(nullptr, std::make_shared<Explore2Task>(Explore2Mode(9)));
            QCOMPARE(log.count(QStringLiteral("Unknown task 9")), 1);
            // Escape rejects the dialog without going through the panel's cancel handler, yet the
            // panel must still be released exactly once.
            QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
            QCOMPARE(dialog.exec(), int(QDialog::Rejected));
            QCOMPARE(panel->deletes, 1);
        }
        // Both globals refer to locals of this test, the window and the `panel` variable, so they
        // are cleared before those go out of scope.
        appstatus_glbl().mainframe = nullptr;
        set_exp2_panel_factory({});
    }
};

// As the tests show widgets, a QApplication must already exist when this is called. A result of 0
// means that all of them passed.
int run_tst_explorer_kit(int argc, char **argv)
{
    TstExplorerKit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_explorer_kit.moc"
