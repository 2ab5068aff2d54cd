// The preview pane and the file-like connections: local files on temporary folders, a Cloud
// Worker's own files through a real zlv-worker, and a bucket on a real s3rver behind it.
#include "serverfixtures.h"
#include "test_files.h"
#include "../testsupport/logcapture.h"

#include "explorer/browsercommon.h"
#include "explorer/browserlocal.h"
#include "explorer/browserpreview.h"
#include "explorer/browsers3.h"
#include "explorer/browsersampling.h"
#include "explorer/browsertree.h"
#include "explorer/browserworker.h"
#include "explorer/browserworkerfile.h"
#include "explorer/browserforms.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/jobcontrol.h"
#include "foundation/modalseam.h"
#include "common/commonwidgets_sampling.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextEdit>

// Lets these optional values be stored in a QVariant, which queued signals and signal spies rely
// on. initTestCase() registers the same two types before the first test runs.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Ends with a slash, so the tests append names straight to it: HOME + "data/sales.csv".
const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
// Three data rows under two column names. The row counts of 3 and the heading amount checked below
// come from here, so a change to this text has to be carried into those checks.
const QByteArray SALES = "region,amount\nnorth,10\nsouth,20\neast,30\n";

// The sales rows as a file of another format.
QByteArray sales_as(const QString &ending)
{
    // The folder is removed on return, so the exported file is read back into memory first. The
    // ending picks the format: xlsx makes export_frame() write s.xlsx from the frame that was read
    // out of s.csv.
    QTemporaryDir dir;
    const QString csv = write_file(dir.filePath(QStringLiteral("s.csv")), SALES);
    const QString target = dir.filePath(QStringLiteral("s.") + ending);
    export_frame(*read_local_file(csv), target);
    QFile out(target);
    out.open(QIODevice::ReadOnly);
    return out.readAll();
}

// Stands for a row of the tree, so a test can hand a selection to a manager without a click. The
// name is the last part of the key: /tmp/t/sales.csv gives sales.csv, while a folder key that ends
// with a slash gives an empty name.
ZLVDirectoryTreeElementPtr element(const QString &key, bool is_folder = false)
{
    return std::make_shared<ZLVDirectoryTreeElement>(QFileInfo(key).fileName(), key, QString(), std::nullopt, is_folder,
                                                     std::nullopt, std::vector<ZLVDirectoryTreeElementPtr>{}, true);
}

// The preview-ready events a manager raised.
struct PreviewEvents
{
    struct Event
    {
        bool has_df;
        std::optional<QString> key;
        std::optional<qint64> sample_rows;
        std::optional<qint64> total_rows;
    };
    QObject receiver;
    QList<Event> list;
    explicit PreviewEvents(Exp2PreviewWidgetMgr &mgr)
    {
        // The callback keeps this object's address, so a PreviewEvents has to stay where it was
        // built while the manager can still raise events. The fifth value of the event is not
        // recorded.
        mgr.events->on_preview_ready_connect(&receiver, [this](bool has_df, std::optional<QString> key,
                                                               std::optional<qint64> sample_rows,
                                                               std::optional<qint64> total_rows, std::optional<qint64>) {
            list << Event{has_df, key, sample_rows, total_rows};
        });
    }
};

// Which of the pane's views is on show.
QString pane_view(const Exp2PreviewWidget &pane)
{
    // isVisibleTo() tells whether a view would show if the pane did, so the answer also holds for
    // a page that was never put on screen. The loading label counts only while the grid is hidden,
    // and the grid is asked before the text, so with both visible the answer is grid.
    if (pane.ui->loading_label->isVisibleTo(&pane) && !pane.ui->table_view->isVisibleTo(&pane))
        return QStringLiteral("loading");
    if (pane.ui->table_view->isVisibleTo(&pane))
        return QStringLiteral("grid");
    if (pane.ui->text_edit->isVisibleTo(&pane))
        return QStringLiteral("text");
    return QStringLiteral("none");
}

// Serves a set worker list to the picker and counts statistics refreshes.
struct ScriptedFleet : Exp2WorkerFleet
{
    QList<std::shared_ptr<CloudNode>> nodes;
    // Construction puts this fleet in place for the whole process and destruction clears it again,
    // so one may exist at a time. The tests declare it before the page manager, which makes it
    // outlive the manager, and fill nodes before the page is built.
    ScriptedFleet() { set_explorer_workerfleet(this); }
    ~ScriptedFleet() override { set_explorer_workerfleet(nullptr); }
    // The region is ignored: the same list is served whichever one is asked for.
    QList<std::shared_ptr<CloudNode>> get_node_list(const std::shared_ptr<CloudRegion> &) override { return nodes; }
    // Launching and refreshing do nothing here, so a page can ask for them without starting a
    // worker or changing the nodes a test has set up.
    void launch_with_dialog(const std::shared_ptr<CloudRegion> &, const std::optional<QString> &,
                            const std::optional<QString> &) override
    {
    }
    void refresh_nodes_async(const std::shared_ptr<CloudRegion> &) override {}
    void refresh_node_system_stat(const std::shared_ptr<CloudNode> &) override {}
};

// The configuration is shared, not copied: a test that keeps its own pointer sees what the page
// writes into it, as when conf->file_path is compared after a selection.
DefinedConnectionPtr defined_conn(ConnConfPtr conf)
{
    auto conn = std::make_shared<DefinedConnection>();
    conn->uuid = QStringLiteral("conn-1");
    conn->name = QStringLiteral("files");
    conn->conn_conf = std::move(conf);
    conn->region = std::make_shared<LocalRegion>();
    return conn;
}

// Records what would be handed to the operating system.
struct RecordedLaunches
{
    // Paths are added in the order of the launches, so comparing the whole list also proves that
    // nothing else was launched.
    QStringList paths;
    OSHelper::LaunchHandler previous;
    RecordedLaunches()
    {
        // While this object lives, a launch is written to the list instead of reaching the handler
        // that was set before, which the destructor puts back. The handler holds this object's
        // address, so the object must not be copied or moved.
        previous = OSHelper::set_launch_handler([this](OSHelper::LaunchKind, const QString &path) { paths << path; });
    }
    ~RecordedLaunches() { OSHelper::set_launch_handler(previous); }
};

} // namespace

// Each test builds its own folder, holder widget and page manager, so the tests do not depend on
// one another. Those on local files check the pane straight after the call, because the preview is
// ready by then; those on a worker or a bucket run jobs in threads and therefore wait with the
// QTRY macros. Tests that open a page end with delete_() while the holder is still alive.
class TstExplorerFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<std::optional<QString>>();
        qRegisterMetaType<std::optional<qint64>>();
    }

    // The day column holds dates and shows no time, while the midnight in the at column keeps its
    // 00:00:00. A model that simply dropped midnight times would pass the first check and fail the
    // second.
    void preview_grid_shows_dates_alone()
    {
        QTemporaryDir dir;
        const DataFrame::Ptr df = read_csv_file(
            write_file(dir.filePath("days.csv"), "day,at\n2024-03-25,2024-03-25 10:00:00\n2024-03-26,2024-03-26 00:00:00\n"));
        const Exp2PreviewTableModel model(df);
        QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("2024-03-25"));
        QCOMPARE(model.data(model.index(1, 1)).toString(), QStringLiteral("2024-03-26 00:00:00"));
    }

    void pane_shows_one_view_data()
    {
        QTest::addColumn<bool>("with_text");
        QTest::addColumn<bool>("with_df");
        QTest::addColumn<QString>("view");
        QTest::addColumn<bool>("has_df");
        QTest::newRow("text only") << true << false << "text" << false;
        QTest::newRow("frame wins over text") << true << true << "grid" << true;
        QTest::newRow("frame only") << false << true << "grid" << true;
        // Even without text or frame one event is raised, with has_df false, so listeners learn
        // that the preview has ended.
        QTest::newRow("neither: the loading look stays") << false << false << "loading" << false;
    }
    void pane_shows_one_view()
    {
        QFETCH(bool, with_text);
        QFETCH(bool, with_df);
        QWidget page;
        auto *pane = new Exp2PreviewWidget(&page);
        QVERIFY(!pane->isVisibleTo(&page));
        // A manager cut down for the test: the using lines make the base constructor and
        // _on_preview_result() callable from here, and start_preview() reads nothing. The test can
        // then hand in each mix of text and frame itself.
        struct Mgr : Exp2PreviewWidgetMgr
        {
            using Exp2PreviewWidgetMgr::_on_preview_result;
            using Exp2PreviewWidgetMgr::Exp2PreviewWidgetMgr;
            bool start_preview(const std::shared_ptr<ConnConf> &, const std::optional<QString> &) override { return true; }
        } mgr(pane);
        PreviewEvents events(mgr);
        // Puts the pane in the loading state first; the row with neither text nor frame is checked
        // against this look.
        mgr.display_as_loading();
        // Markup in a file or a message is shown as it is written.
        const QString text = QStringLiteral("<b>not bold</b> <img src=\"x.png\">");
        QTemporaryDir dir;
        DataFrame::Ptr df = with_df ? read_csv_file(write_file(dir.filePath("sales.csv"), SALES)) : nullptr;
        mgr._on_preview_result(QStringLiteral("k"), with_text ? std::optional<QString>(text) : std::nullopt, df,
                               df ? std::optional<qint64>(df->row_count()) : std::nullopt);
        QTEST(pane_view(*pane), "view");
        QCOMPARE(events.list.size(), 1);
        QTEST(events.list[0].has_df, "has_df");
        QCOMPARE(events.list[0].key.value_or("None"), QStringLiteral("k"));
        if (with_text && !with_df) {
            QCOMPARE(pane->ui->text_edit->toPlainText(), text);
            QVERIFY(pane->ui->text_edit->isEnabled());
        }
        // Column 1 is amount, the second of the sales file. The null decoration means that the
        // heading of column 0 carries no icon.
        if (with_df) {
            QCOMPARE(pane->ui->table_view->model()->rowCount(), 3);
            QCOMPARE(pane->ui->table_view->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("amount"));
            QVERIFY(pane->ui->table_view->model()->headerData(0, Qt::Horizontal, Qt::DecorationRole).isNull());
        }
        // Disabling acts on the views: enabling the pane again keeps them disabled.
        mgr.disable();
        // Enabling a parent in Qt re-enables its children unless they were disabled themselves, so
        // this step tells the two ways of disabling apart.
        pane->setEnabled(true);
        QVERIFY(!pane->ui->table_view->isEnabled() && !pane->ui->text_edit->isEnabled());
        QVERIFY(!pane->ui->read_all_columns_check->isVisibleTo(pane));
        QVERIFY(!pane->ui->selected_columns_label->isVisibleTo(pane));
    }

    void local_preview_of_temporary_files_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("view");
        // -1: none.
        QTest::addColumn<qint64>("sample_rows");
        QTest::newRow("csv") << "sales.csv" << SALES << "grid" << qint64(3);
        QTest::newRow("upper-case ending") << "SALES.CSV" << SALES << "grid" << qint64(3);
        // A header alone is a table of its columns without rows, as the worksheet opens it.
        QTest::newRow("header only: its columns") << "empty.csv" << QByteArray("region,amount\n") << "grid"
                                                  << qint64(0);
        // sales_as() runs while the table of rows is being built, so the test itself only writes
        // finished bytes to disk.
        QTest::newRow("excel") << "sales.xlsx" << sales_as("xlsx") << "grid" << qint64(3);
        QTest::newRow("text") << "notes.md" << QByteArray("# <b>Notes</b>\n") << "text"
                              << qint64(-1);
        // The length is given because the first byte is zero: without it the literal would be
        // taken as a string that ends before its first character.
        QTest::newRow("binary") << "blob.bin" << QByteArray("\x00\x01\x02", 3) << "text"
                                << qint64(-1);
        // Not the same as the header-only file above: with no bytes at all there are no columns to
        // show, so the pane gives a message in its text view and no row count.
        QTest::newRow("empty: says so") << "broken.csv" << QByteArray() << "text" << qint64(-1);
    }
    void local_preview_of_temporary_files()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = write_file(dir.filePath(name), bytes);
        QWidget page;
        auto *pane = new Exp2PreviewWidget(&page);
        Exp2LocalFilePreviewWidgetMgr mgr(pane);
        PreviewEvents events(mgr);
        // Nothing is waited for after this call: the local manager has to raise its single event
        // before it returns.
        QVERIFY(mgr.start_preview(std::make_shared<LocalFileConnConf>(path), path));
        QTEST(pane_view(*pane), "view");
        QCOMPARE(events.list.size(), 1);
        QCOMPARE(events.list[0].key.value_or("None"), path);
        QTEST(events.list[0].sample_rows.value_or(-1), "sample_rows");
        // A row count comes with a frame and is absent without one, which is why -1 in the table
        // goes with the text view.
        QCOMPARE(events.list[0].has_df, events.list[0].sample_rows.has_value());
        if (name == QLatin1String("notes.md"))
            QCOMPARE(pane->ui->text_edit->toPlainText(), QString::fromUtf8(bytes));
        // Either wording is accepted, so the message may say that there are no rows or that the
        // file is empty.
        if (name.contains(QLatin1String("broken")))
            QVERIFY(pane->ui->text_edit->toPlainText().contains(QStringLiteral("no rows")) ||
                    pane->ui->text_edit->toPlainText().contains(QStringLiteral("empty")));
    }

    void local_files_page_selection_ok_and_double_click()
    {
        QTemporaryDir dir;
        const QString sales = write_file(dir.filePath("sales.csv"), SALES);
        const QString script = write_file(dir.filePath("run.sh"), "echo hi\n");
        const QString notes = write_file(dir.filePath("notes.md"), "hello\n");
        QWidget holder;
        auto conf = std::make_shared<LocalFileConnConf>();
        auto mgr = create_file_conn_mgr(defined_conn(conf), std::make_shared<Explore2Task>(Explore2Mode::LOAD),
                                         &holder);
        auto *files = dynamic_cast<Exp2LocalFileConnMgr *>(mgr.get());
        QVERIFY(files);
        // The checks below use isVisible(), which is true only when the parents are on screen too,
        // so the holder is shown before the page is displayed.
        holder.show();
        mgr->display();
        std::shared_ptr<Explore2Result> result;
        QObject receiver;
        // Takes the result at the moment the page reports OK. The tests clear it between steps, so
        // a null result afterwards means that no OK was raised since.
        mgr->events->on_connection_ok_connect(&receiver, [&](Exp2ConnMgr *m) { result = m->explore2_result; });

        files->_on_nav_element_selected(element(sales));
        QCOMPARE(conf->file_path, sales);
        auto *page = mgr->conn_widget.data();
        QVERIFY(page->selected_key_widget->isVisible());
        QVERIFY(page->action_buttons_widget->isVisible());
        QVERIFY(page->sampling_settings_widget->isVisible());
        // The count of three rows found by the preview is passed on to the sampling settings, so
        // this check also covers the path from one manager to the other.
        QCOMPARE(files->sampling_settings_widget_mgr->get_selected_sampling_settings()->sample_size_app.value_or(-1),
                 qint64(3));
        QCOMPARE(pane_view(*qobject_cast<Exp2PreviewWidget *>(page->preview_widget)), QStringLiteral("grid"));

        // OK: a result on a copy; browsing on does not re-point it.
        files->_on_ok();
        QVERIFY(result);
        QCOMPARE(std::dynamic_pointer_cast<LocalFileConnConf>(result->conn_conf)->file_path, sales);
        files->_on_nav_element_selected(element(notes));
        QCOMPARE(std::dynamic_pointer_cast<LocalFileConnConf>(result->conn_conf)->file_path, sales);

        // An empty key bar is refused with a message.
        result.reset();
        // Two spaces: a name made of blanks is treated as no name at all.
        page->selected_key_widget->ui->selected_key_line_edit->setText(QStringLiteral("  "));
        {
            // Answers the message boxes in place of a user and counts them. Each step opens its
            // own in a small block, so the count starts from zero and the script is gone before
            // the next step.
            ModalScript modal;
            files->_on_ok();
            QCOMPARE(modal.count(), 1);
            QVERIFY(modal.last().text.contains(QStringLiteral("Please select")));
        }
        QVERIFY(!result);

        // Files the client does not load: a script is never run; another file only after a yes.
        RecordedLaunches launches;
        {
            ModalScript modal;
            files->_on_nav_element_double_clicked(element(script));
            QCOMPARE(modal.count(), 1);
            // The box for a script must not offer Yes, so there is no answer that would run it.
            QVERIFY(modal.last().buttons == QMessageBox::NoButton || !(modal.last().buttons & QMessageBox::Yes));
        }
        {
            ModalScript modal;
            // The answer is queued before the double-click, because the question is asked and
            // answered inside that call.
            modal.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            files->_on_nav_element_double_clicked(element(notes));
            QCOMPARE(modal.count(), 1);
        }
        QVERIFY(launches.paths.isEmpty());
        {
            ModalScript modal;
            modal.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
            files->_on_nav_element_double_clicked(element(notes));
        }
        // Just one entry: neither the script nor the notes file refused with No was added.
        QCOMPARE(launches.paths, QStringList{notes});
        QVERIFY(!result);

        // A typed name that is neither data nor an existing file is refused with a message.
        page->selected_key_widget->ui->selected_key_line_edit->setText(dir.filePath("new-output"));
        {
            ModalScript modal;
            files->_on_ok();
            QCOMPARE(modal.count(), 1);
        }
        QVERIFY(!result && launches.paths == QStringList{notes});

        // A double-click on data opens it with default settings.
        files->_on_nav_element_double_clicked(element(sales));
        QVERIFY(result);
        QCOMPARE(std::dynamic_pointer_cast<LocalFileConnConf>(result->conn_conf)->file_path, sales);
        mgr->delete_();
    }

    // Choosing a destination: a name typed after a folder was chosen names a file in it, whether
    // typed in the tree or over the path bar; the folder itself is refused in the explorer.
    void destination_keeps_a_name_typed_after_its_folder()
    {
        QTemporaryDir dir;
        // A path without a slash at its end, so the expected names below add one: folder plus
        // /out.csv.
        const QString folder = dir.path();
        QWidget holder;
        auto conf = std::make_shared<LocalFileConnConf>();
        auto mgr = create_file_conn_mgr(defined_conn(conf), std::make_shared<Explore2Task>(Explore2Mode::SAVE), &holder);
        auto *files = dynamic_cast<Exp2LocalFileConnMgr *>(mgr.get());
        QVERIFY(files);
        holder.show();
        mgr->display();
        auto *tree = mgr->conn_widget->findChild<Exp2TreeNavWidget *>();
        QVERIFY(tree);
        QLineEdit *bar = mgr->conn_widget->selected_key_widget->ui->selected_key_line_edit;
        std::shared_ptr<Explore2Result> result;
        QObject receiver;
        mgr->events->on_connection_ok_connect(&receiver, [&](Exp2ConnMgr *m) { result = m->explore2_result; });
        // Gives an empty string when no OK came through, so a missing result shows up as a failed
        // comparison instead of a null pointer being followed.
        const auto written = [&] {
            return result ? std::dynamic_pointer_cast<LocalFileConnConf>(result->conn_conf)->file_path : QString();
        };

        files->_on_nav_element_selected(element(folder, true));
        QCOMPARE(bar->text(), folder);
        // The keys go to the tree, not to the bar. The name still has to appear in the bar, joined
        // to the chosen folder with one slash.
        QTest::keyClicks(tree->navigate_tree_view, QStringLiteral("out.csv"));
        QCOMPARE(bar->text(), folder + QStringLiteral("/out.csv"));
        files->_on_ok();
        QCOMPARE(written(), folder + QStringLiteral("/out.csv"));

        result.reset();
        files->_on_nav_element_selected(element(folder, true));
        // Replaces the whole path by a bare name. The folder is no longer in the bar, so OK has to
        // resolve the name against the folder that was selected last.
        bar->setText(QStringLiteral("named.csv"));
        files->_on_ok();
        QCOMPARE(written(), folder + QStringLiteral("/named.csv"));

        // OK on the folder: a message, no result, and the bar waits for the name.
        result.reset();
        files->_on_nav_element_selected(element(folder, true));
        {
            ModalScript modal;
            files->_on_ok();
            QCOMPARE(modal.count(), 1);
            QCOMPARE(modal.last().title, QStringLiteral("Choose a file name"));
        }
        QVERIFY(!result);
        QCOMPARE(bar->text(), folder + QStringLiteral("/"));
        // insert() writes at the cursor and replaces selected text, so this also checks that the
        // refusal left the cursor behind the slash with nothing selected. Otherwise the name would
        // land inside the path or overwrite it.
        bar->insert(QStringLiteral("last.json"));
        files->_on_ok();
        QCOMPARE(written(), folder + QStringLiteral("/last.json"));
        mgr->delete_();
    }

    void typed_path_moves_the_tree_and_the_preview()
    {
        QTemporaryDir dir;
        const QString sales = write_file(dir.filePath("sales.csv"), SALES);
        const QString notes = write_file(dir.filePath("notes.md"), "hello\n");
        QWidget holder;
        auto conf = std::make_shared<LocalFileConnConf>();
        auto mgr = create_file_conn_mgr(defined_conn(conf), std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder);
        auto *files = dynamic_cast<Exp2LocalFileConnMgr *>(mgr.get());
        holder.show();
        mgr->display();
        auto *page = mgr->conn_widget.data();
        auto *tree = page->findChild<Exp2TreeNavWidget *>();
        QVERIFY(tree);
        auto *pane = qobject_cast<Exp2PreviewWidget *>(page->preview_widget);
        // A first pick shows the path bar; then the user types another path and presses Enter.
        files->_on_nav_element_selected(element(notes));
        QLineEdit *bar = page->selected_key_widget->ui->selected_key_line_edit;
        QVERIFY(bar->isVisible());
        bar->setText(sales);
        // Return is what commits the typed path. The tree's selection, the shared configuration
        // and the preview must then agree on the new file, although no row of the tree was
        // clicked.
        QTest::keyClick(bar, Qt::Key_Return);
        QVERIFY(tree->selected_element());
        QCOMPARE(tree->selected_element()->key, sales);
        QCOMPARE(conf->file_path, sales);
        QCOMPARE(pane_view(*pane), QStringLiteral("grid"));
        mgr->delete_();
    }

    // A page that read every row of a source tells the tree; only that very file's row takes it.
    void counted_rows_reach_only_their_own_file_data()
    {
        QTest::addColumn<QString>("source");
        // True when the tree's row has to take over the exact count, false when it has to keep its
        // estimate.
        QTest::addColumn<bool>("counted");
        QTest::newRow("the file") << "file" << true;
        QTest::newRow("the file, a sample of it read") << "sampled" << true;
        QTest::newRow("another file") << "other" << false;
        QTest::newRow("the path on a worker") << "worker" << false;
        QTest::newRow("one sheet of it") << "sheet" << false;
    }
    void counted_rows_reach_only_their_own_file()
    {
        QFETCH(QString, source);
        QFETCH(bool, counted);
        QTemporaryDir dir;
        // 1500 rows are more than the preview reads, so the tree starts with an estimate, marked
        // by ~, that the exact count can replace.
        QByteArray csv = "id\n";
        for (int i = 0; i < 1500; ++i)
            csv += QByteArray::number(i) + '\n';
        const QString data = write_file(dir.filePath("rows.csv"), csv);
        QWidget holder;
        auto conf = std::make_shared<LocalFileConnConf>();
        auto mgr = create_file_conn_mgr(defined_conn(conf), std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder);
        auto *files = dynamic_cast<Exp2LocalFileConnMgr *>(mgr.get());
        holder.show();
        mgr->display();
        auto *tree = mgr->conn_widget->findChild<Exp2TreeNavWidget *>();
        QVERIFY(files && tree);
        files->_on_nav_element_selected(element(data));
        QLineEdit *bar = mgr->conn_widget->selected_key_widget->ui->selected_key_line_edit;
        bar->setText(data);
        QTest::keyClick(bar, Qt::Key_Return);
        // Looks the row up afresh on each call, so no index is kept while the model changes. The
        // role picks the shown text or the tooltip of the total rows column.
        const auto cell = [&](int role) {
            return tree->index_of_key(data).siblingAtColumn(ZLVDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS).data(role);
        };
        // Waits for the estimate, so the checks below start from a known state: a row that still
        // begins with ~ later was not touched by the event.
        QTRY_VERIFY(cell(Qt::DisplayRole).toString().startsWith(QLatin1Char('~')));

        ConnConfPtr page_source;
        std::shared_ptr<CloudNode> page_node;
        // The path text is the same as the local file's, but it belongs to a node, so matching on
        // the path alone would fail this row.
        if (source == QLatin1String("worker")) {
            page_source = std::make_shared<NodeFileConnConf>(data);
            page_node = std::make_shared<CloudNode>();
        } else {
            auto local = std::make_shared<LocalFileConnConf>(source == QLatin1String("other") ? dir.filePath("x.csv") : data);
            // A sample changes how much is read, not which file it is, so this one still counts as
            // the same source. A sheet name does name another source, although the path is the
            // same.
            if (source == QLatin1String("sampled")) {
                local->sampling_method = QStringLiteral("Top");
                local->sample_size_app = 10;
            }
            if (source == QLatin1String("sheet"))
                local->sheet_name = QStringLiteral("Totals");
            page_source = local;
        }
        appstatus_glbl().signal_registry->on_source_rows_counted(page_node, page_source, 1500);
        if (counted) {
            // The cell shows a rounded figure, 1,500 as 2K, and the tooltip the exact one. The ~
            // is gone because the count is no longer an estimate.
            QCOMPARE(cell(Qt::DisplayRole).toString(), QStringLiteral("2K"));
            QCOMPARE(cell(Qt::ToolTipRole).toString(), QStringLiteral("1,500 rows"));
            // A new preview keeps the count and hands it on to the sampling settings.
            files->_on_nav_element_selected(tree->selected_element());
            QCOMPARE(cell(Qt::DisplayRole).toString(), QStringLiteral("2K"));
            const auto shown = files->sampling_settings_widget_mgr->get_selected_sampling_settings();
            QVERIFY(shown && shown->total_rows_exact);
            QCOMPARE(shown->total_rows, qint64(1500));
        } else {
            QVERIFY(cell(Qt::DisplayRole).toString().startsWith(QLatin1Char('~')));
            // An estimate has no tooltip, so a null value here also proves that the exact count
            // was not stored.
            QVERIFY(cell(Qt::ToolTipRole).isNull());
        }
        mgr->delete_();
    }

    void worker_file_rules_data()
    {
        QTest::addColumn<QString>("path");
        // Whether the path may be opened as a notebook. The second value is the address part for
        // Jupyter, and it is given for data files and folders too, since the two functions decide
        // separately.
        QTest::addColumn<bool>("notebook");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("text in home") << "/home/ubuntu/work/eda.txt" << true << "/doc/tree/work/eda.txt";
        // The home folder is cut from the front of a path inside it; a path elsewhere is kept
        // whole, and its leading slash must not double the one after tree.
        QTest::newRow("outside home, no double slash") << "/opt/data/x.ipynb" << true << "/doc/tree/opt/data/x.ipynb";
        // The space, #, ? and % are encoded, while the slashes between folders stay. Left as they
        // are, # and ? would end the path part of the address.
        QTest::newRow("encoded") << "/home/ubuntu/a b/#1?%.py" << true << "/doc/tree/a%20b/%231%3F%25.py";
        QTest::newRow("csv") << "/home/ubuntu/s.csv" << false << "/doc/tree/s.csv";
        QTest::newRow("upper-case csv") << "/home/ubuntu/S.CSV" << false << "/doc/tree/S.CSV";
        QTest::newRow("json") << "/home/ubuntu/s.json" << false << "/doc/tree/s.json";
        QTest::newRow("part") << "/home/ubuntu/out/0.part" << false << "/doc/tree/out/0.part";
        QTest::newRow("tsv") << "/home/ubuntu/s.Tsv" << false << "/doc/tree/s.Tsv";
        QTest::newRow("parquet") << "/home/ubuntu/s.parquet" << false << "/doc/tree/s.parquet";
        // Without an extension there is nothing to tell a text file by, so the answer is no. A
        // leading dot does not start an extension, so .bashrc falls under the same rule.
        QTest::newRow("no extension") << "/home/ubuntu/data" << false << "/doc/tree/data";
        QTest::newRow("dot file") << "/home/ubuntu/.bashrc" << false << "/doc/tree/.bashrc";
        // The slash at the end of a folder's key is dropped from the address.
        QTest::newRow("folder") << "/home/ubuntu/work/" << false << "/doc/tree/work";
    }
    void worker_file_rules()
    {
        QFETCH(QString, path);
        QTEST(Exp2WnFileConnMgr::_can_be_opened_with_notebook(path), "notebook");
        QTEST(Exp2WnFileConnMgr::jupyter_url_suffix(path, false, QString()), "suffix");
    }

    void jupyter_path_of_a_local_test_worker()
    {
        // With the local flag set, the folder to cut is the home passed as the third argument:
        // /home/me/nb/x.ipynb leaves nb/x.ipynb.
        QCOMPARE(Exp2WnFileConnMgr::jupyter_url_suffix("/home/me/nb/x.ipynb", true, "/home/me"),
                 QStringLiteral("/doc/tree/nb/x.ipynb"));
        // The client's home goes only as a leading folder.
        QCOMPARE(Exp2WnFileConnMgr::jupyter_url_suffix("/data/home/me/x.ipynb", true, "/home/me"),
                 QStringLiteral("/doc/tree/data/home/me/x.ipynb"));
    }

    void script_endings_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("extension");
        // The extension comes back with its dot and in the case it was written in, so RUN.SH gives
        // .SH and a comparison with .sh has to ignore case. Only the last part of the path is
        // looked at, and a name that is nothing but an ending has no extension.
        QTest::newRow("sh") << "/home/ubuntu/run.sh" << ".sh";
        QTest::newRow("upper case") << "/home/ubuntu/RUN.SH" << ".SH";
        QTest::newRow("name is the ending") << "/home/ubuntu/.sh" << "";
        QTest::newRow("dot in a folder") << "/home/ubuntu/a.b/run" << "";
        QTest::newRow("command") << "x.command" << ".command";
    }
    void script_endings()
    {
        QFETCH(QString, path);
        QTEST(Exp2WnFileConnMgr::path_extension(path), "extension");
    }

    // --- through a real Cloud Worker ---------------------------------------------------------

    void worker_files_previewed_and_opened()
    {
        fixtures::WorkerSession session;
        // The files are laid down before the page is opened. The worker's path() gives the place
        // on this computer, while the selections below name the same files by their path under
        // HOME.
        write_file(session.worker.path("data/sales.csv"), SALES);
        write_file(session.worker.path("data/empty.csv"), QByteArray());
        write_file(session.worker.path("data/sales.parquet"), sales_as("parquet"));
        write_file(session.worker.path("nb/eda.ipynb"), "{}");
        ScriptedFleet fleet;
        fleet.nodes = {session.worker.node};
        session.worker.node->uuid = QStringLiteral("node-1");
        session.worker.node->ready = true;
        QWidget holder;
        auto conf = std::make_shared<NodeFileConnConf>(HOME);
        auto conn = defined_conn(conf);
        conn->conn_conf->conn_type = ZLVConn::NODE_FILE;
        auto mgr = create_file_conn_mgr(conn, std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder,
                                         session.worker.node);
        auto *files = dynamic_cast<Exp2WnFileConnMgr *>(mgr.get());
        QVERIFY(files);
        holder.show();
        mgr->display();
        auto *pane = qobject_cast<Exp2PreviewWidget *>(mgr->conn_widget->preview_widget);
        // Connected after display(), so the list starts with the previews that the test itself
        // asks for.
        PreviewEvents events(*files->preview_widget_mgr);

        for (const QString &name : {QStringLiteral("sales.csv"), QStringLiteral("sales.parquet")}) {
            // Emptied before each selection, so a size of 1 means the answer to this one. The long
            // limit allows for the job's way to the worker and back.
            events.list.clear();
            files->_on_nav_element_selected(element(HOME + "data/" + name));
            QTRY_COMPARE_WITH_TIMEOUT(events.list.size(), 1, 30000);
            QVERIFY2(events.list[0].has_df, qPrintable(pane->ui->text_edit->toPlainText()));
            QCOMPARE(pane->ui->table_view->model()->rowCount(), 3);
            QCOMPARE(pane_view(*pane), QStringLiteral("grid"));
        }

        // A file and a folder of parts of more rows than a preview shows: the preview takes as
        // many rows as the client asks for, the folder's from its data files in order.
        QByteArray many = "id,name\n";
        // Each part starts with its own header line, and the single file has just one. A reader
        // that took the second part's header for data would shift the rows from 700 on.
        QByteArray first_part = "id,name\n";
        QByteArray second_part = "id,name\n";
        for (int i = 0; i < 1500; ++i) {
            const QByteArray line = QByteArray::number(i) + ",n" + QByteArray::number(i) + '\n';
            many += line;
            (i < 700 ? first_part : second_part) += line;
        }
        write_file(session.worker.path("data/many.csv"), many);
        write_file(session.worker.path("data/parts/part-00000.part"), first_part);
        write_file(session.worker.path("data/parts/part-00001.part"), second_part);
        // An empty file without data beside the parts; the preview of the folder must pass over
        // it.
        write_file(session.worker.path("data/parts/_SUCCESS"), QByteArray());
        for (const auto &[key, is_folder] : {std::pair{HOME + "data/many.csv", false}, std::pair{HOME + "data/parts/", true}}) {
            events.list.clear();
            files->_on_nav_element_selected(element(key, is_folder));
            QTRY_COMPARE_WITH_TIMEOUT(events.list.size(), 1, 30000);
            QVERIFY2(events.list[0].has_df, qPrintable(key + ": " + pane->ui->text_edit->toPlainText()));
            const QAbstractItemModel *table = pane->ui->table_view->model();
            QCOMPARE(table->rowCount(), 1000);
            // Rows 699 and 700 lie on either side of the border between the two parts, and 0 and
            // 999 are the ends of the preview. Together they catch parts read in the wrong order
            // or a header taken as a row.
            for (const int row : {0, 699, 700, 999}) {
                QCOMPARE(table->index(row, 0).data().toString(), QString::number(row));
                QCOMPARE(table->index(row, 1).data().toString(), QStringLiteral("n%1").arg(row));
            }
            // The sample is the 1000 rows shown, the total all 1500 rows of the source, for the
            // single file and for the folder alike.
            QCOMPARE(events.list[0].sample_rows, std::optional<qint64>(1000));
            QCOMPARE(events.list[0].total_rows, std::optional<qint64>(1500));
        }

        // The race: only the answer for the last selection is shown.
        events.list.clear();
        // The second selection follows without a return to the event loop, so the first preview
        // cannot have been delivered yet when it is replaced.
        files->_on_nav_element_selected(element(HOME + "data/sales.parquet"));
        files->_on_nav_element_selected(element(HOME + "data/sales.csv"));
        QTRY_COMPARE_WITH_TIMEOUT(events.list.size(), 1, 30000);
        // Both previews have been handed back once no job is left.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 30000);
        // Checked again now that the jobs have ended: a late answer for the parquet file would
        // have made the list two long.
        QCOMPARE(events.list.size(), 1);
        QCOMPARE(events.list[0].key.value_or("None"), HOME + "data/sales.csv");

        // An empty file ends the loading state with a message.
        events.list.clear();
        files->_on_nav_element_selected(element(HOME + "data/empty.csv"));
        QTRY_COMPARE_WITH_TIMEOUT(events.list.size(), 1, 30000);
        QCOMPARE(pane_view(*pane), QStringLiteral("text"));
        QVERIFY(!pane->ui->text_edit->toPlainText().isEmpty());
        QVERIFY(pane->ui->text_edit->isEnabled());

        // A notebook opens in Jupyter, a data file as a worksheet.
        QList<QStringList> opened;
        // Receiver for both connections below; the double-clicks are then told apart by which of
        // them fires.
        QObject receiver;
        appstatus_glbl().signal_registry->connect_to_on_open_ext_svc_web_page(
            [&](const QString &service, const std::shared_ptr<CloudNode> &, const QString &tab, const QString &suffix,
                const QString &) { opened << QStringList{service, tab, suffix}; },
            &receiver);
        std::shared_ptr<Explore2Result> result;
        mgr->events->on_connection_ok_connect(&receiver, [&](Exp2ConnMgr *m) { result = m->explore2_result; });
        files->_on_nav_element_double_clicked(element(HOME + "nb/eda.ipynb"));
        QCOMPARE(opened.size(), 1);
        // The service, the tab's title and the address part. The home folder is cut from the path,
        // as in the address rules tested above, and no result is set, because a notebook does not
        // become a worksheet.
        QCOMPARE(opened[0], (QStringList{"jupyter_lab", "test worker notebook", "/doc/tree/nb/eda.ipynb"}));
        QVERIFY(!result);
        files->_on_nav_element_double_clicked(element(HOME + "data/sales.parquet"));
        QVERIFY(result);
        QCOMPARE(std::dynamic_pointer_cast<NodeFileConnConf>(result->conn_conf)->file_path, HOME + "data/sales.parquet");
        QCOMPARE(result->node, session.worker.node);
        mgr->delete_();
    }

    // A fresh worker's home lists nothing to select: New Folder with nothing selected makes the
    // folder in the home, and the list shows it.
    void worker_empty_home_takes_a_new_folder()
    {
        fixtures::WorkerSession session;
        ScriptedFleet fleet;
        fleet.nodes = {session.worker.node};
        session.worker.node->ready = true;
        QDir().mkpath(session.worker.home());
        // Hidden entries are listed too, so the home is known to be empty before the page reads
        // it.
        QCOMPARE(QDir(session.worker.home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        QWidget holder;
        auto conn = defined_conn(std::make_shared<NodeFileConnConf>(HOME));
        conn->conn_conf->conn_type = ZLVConn::NODE_FILE;
        auto mgr = create_file_conn_mgr(conn, std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder,
                                        session.worker.node);
        auto *files = dynamic_cast<Exp2WnFileConnMgr *>(mgr.get());
        QVERIFY(files);
        holder.show();
        mgr->display();
        QVERIFY(files->tree_nav_widget_mgr);
        // Lets the first listing finish, so the missing selection checked next is the settled
        // state and not that of a tree still loading.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 30000);
        auto *tree = page_tree_nav_widget(files->conn_widget);
        QVERIFY(!tree->selected_element());
        ModalScript modal;
        modal.answer(ModalSeam::Answer::ok(QStringLiteral("first")));
        files->tree_nav_widget_mgr->on_new_folder();
        QCOMPARE(modal.count(), 1);
        // The question names the home as the parent, which shows that a missing selection falls
        // back to it.
        QCOMPARE(modal.last().text, QStringLiteral("Create New Folder under : \n ") + HOME);
        // The folder is first looked for on disk, then in the tree, so a failure tells whether
        // making it or listing it went wrong.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(session.worker.home() + QStringLiteral("/first")).isDir(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(tree->index_of_key(HOME + QStringLiteral("first/")).isValid(), 30000);
        // No job may be left that could still report to the page when it is deleted.
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 30000);
        mgr->delete_();
    }

    void bucket_listed_previewed_and_opened()
    {
        fixtures::S3Server s3;
        // Where the store cannot be started the test is skipped with its reason, not failed.
        if (!s3.skip_reason.isEmpty())
            QSKIP(qPrintable(s3.skip_reason));
        // Sends one object and waits in a local event loop until the reply is finished. The reply
        // is declared after its network manager, so it is destroyed before it.
        const auto put = [&](const QString &key, const QByteArray &bytes) {
            QNetworkAccessManager network;
            QNetworkRequest request(QUrl(s3.endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
            std::unique_ptr<QNetworkReply> reply(network.put(request, bytes));
            QEventLoop loop;
            connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            return reply->error() == QNetworkReply::NoError;
        };
        // Folder markers, as folders made by users have: this s3rver leaves a folder that holds
        // only deeper keys out of a listing.
        QVERIFY(put("sales/", {}));
        QVERIFY(put("sales/2024/", {}));
        QVERIFY(put("sales/2024/q1.csv", SALES));
        QVERIFY(put("sales/2024/q1.parquet", sales_as("parquet")));
        QVERIFY(put("sales/2024/q1.xlsx", sales_as("xlsx")));
        QVERIFY(put("readme.txt", "hello"));

        fixtures::WorkerSession session;
        session.worker.node->uuid = QStringLiteral("node-1");
        session.worker.node->ready = true;
        // The fleet is in place and holds the worker before the page is made, since the bucket is
        // read through that worker and the picker takes its list from here.
        ScriptedFleet fleet;
        fleet.nodes = {session.worker.node};
        auto conf = std::make_shared<S3ConnConf>();
        conf->s3_bucket = fixtures::S3Server::BUCKET;
        conf->s3_endpoint_url = s3.endpoint();
        conf->aws_access_key_id = fixtures::S3Server::ACCESS_KEY;
        conf->aws_secret_access_key = fixtures::S3Server::SECRET_KEY;
        QWidget holder;
        // Starts before the page is made, so the check at the end covers what was logged while
        // connecting, listing and previewing.
        LogCapture log;
        auto mgr = create_file_conn_mgr(defined_conn(conf), std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder);
        auto *bucket = dynamic_cast<Exp2S3ConnMgr *>(mgr.get());
        QVERIFY(bucket);
        holder.show();
        mgr->display();
        // The picker preselects the one worker; the panels are built over it.
        if (!bucket->tree_nav_widget_mgr) {
            bucket->conn_widget->wn_widget->bind_nodes(fleet.nodes);
        }
        QVERIFY(bucket->tree_nav_widget_mgr);
        auto *tree = page_tree_nav_widget(bucket->conn_widget);
        QTRY_VERIFY_WITH_TIMEOUT(tree->index_of_key(QStringLiteral("sales/")).isValid(), 30000);
        QVERIFY(tree->index_of_key(QStringLiteral("readme.txt")).isValid());
        // New Folder at the top of the bucket makes a folder there, listed with the others.
        {
            ModalScript modal;
            modal.answer(ModalSeam::Answer::ok(QStringLiteral("archive")));
            // Nothing has been selected yet, so the new folder goes to the top of the bucket.
            bucket->tree_nav_widget_mgr->on_new_folder();
            QCOMPARE(modal.count(), 1);
            QCOMPARE(modal.last().kind, ModalSeam::Kind::Text);
        }
        QTRY_VERIFY_WITH_TIMEOUT(tree->index_of_key(QStringLiteral("archive/")).isValid(), 30000);
        QVERIFY(tree->index_of_key(QStringLiteral("sales/")).isValid());
        // The level below sales/ is waited for after this call, because its listing comes from the
        // worker in a job of its own.
        QVERIFY(tree->go_to_path(QStringLiteral("sales/")));
        QTRY_VERIFY_WITH_TIMEOUT(tree->index_of_key(QStringLiteral("sales/2024/")).isValid(), 30000);

        auto *pane = qobject_cast<Exp2PreviewWidget *>(bucket->conn_widget->preview_widget);
        PreviewEvents events(*bucket->preview_widget_mgr);
        for (const QString &key : {QStringLiteral("sales/2024/q1.csv"), QStringLiteral("sales/2024/q1.parquet"),
                                   QStringLiteral("sales/2024/q1.xlsx")}) {
            events.list.clear();
            bucket->_on_nav_element_selected(element(key));
            QTRY_COMPARE_WITH_TIMEOUT(events.list.size(), 1, 30000);
            QVERIFY2(events.list[0].has_df, qPrintable(key + ": " + pane->ui->text_edit->toPlainText()));
            QCOMPARE(pane->ui->table_view->model()->rowCount(), 3);
        }

        // OK with an edited key: a result for that key on this worker.
        std::shared_ptr<Explore2Result> result;
        QObject receiver;
        mgr->events->on_connection_ok_connect(&receiver, [&](Exp2ConnMgr *m) { result = m->explore2_result; });
        // The last key selected was the xlsx file, so a result that names the parquet file must
        // have been taken from the edited bar.
        bucket->conn_widget->selected_key_widget->ui->selected_key_line_edit->setText("sales/2024/q1.parquet");
        bucket->_on_ok();
        QVERIFY(result);
        QCOMPARE(std::dynamic_pointer_cast<S3ConnConf>(result->conn_conf)->s3_keys,
                 QStringList{"sales/2024/q1.parquet"});
        QCOMPARE(result->node, session.worker.node);

        // The worker vanished from the picker: OK refuses until another is picked.
        result.reset();
        // An empty list leaves the picker with no worker, though the key in the bar is still good.
        // The message therefore has to come from the missing worker.
        bucket->conn_widget->wn_widget->bind_nodes({});
        {
            ModalScript modal;
            bucket->_on_ok();
            QCOMPARE(modal.count(), 1);
        }
        QVERIFY(!result);
        // Keys and secrets never reach the log.
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains(fixtures::S3Server::SECRET_KEY), qPrintable(line));
        mgr->delete_();
    }

    // A key the store does not know: the page gives the store's refusal, not "Loading..." for ever.
    void bucket_with_an_unknown_key_says_why()
    {
        fixtures::S3Server s3;
        if (!s3.skip_reason.isEmpty())
            QSKIP(qPrintable(s3.skip_reason));
        fixtures::WorkerSession session;
        session.worker.node->uuid = QStringLiteral("node-1");
        session.worker.node->ready = true;
        ScriptedFleet fleet;
        fleet.nodes = {session.worker.node};
        auto conf = std::make_shared<S3ConnConf>();
        conf->s3_bucket = fixtures::S3Server::BUCKET;
        // The server and the bucket are real and only the key pair is unknown, so the refusal
        // comes from the store and not from a failed connection.
        conf->s3_endpoint_url = s3.endpoint();
        conf->aws_access_key_id = QStringLiteral("NOSUCHKEY");
        conf->aws_secret_access_key = QStringLiteral("nosuchsecret");
        QWidget holder;
        auto mgr = create_file_conn_mgr(defined_conn(conf), std::make_shared<Explore2Task>(Explore2Mode::LOAD), &holder);
        auto *bucket = dynamic_cast<Exp2S3ConnMgr *>(mgr.get());
        QVERIFY(bucket);
        holder.show();
        mgr->display();
        if (!bucket->tree_nav_widget_mgr)
            bucket->conn_widget->wn_widget->bind_nodes(fleet.nodes);
        QVERIFY(bucket->tree_nav_widget_mgr);
        auto *label = bucket->conn_widget->navigation_widget->findChild<QLabel *>(QStringLiteral("loading_label"));
        QVERIFY(label);
        // Waits until the text changes at all and checks its content afterwards, so a wrong
        // message is reported with its words instead of as a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(label->text() != QLatin1String("Loading..."), 30000);
        QVERIFY2(label->isVisibleTo(&holder), qPrintable(label->text()));
        // 403 is the HTTP status for a forbidden request. The secret that was sent must not be
        // repeated in the message.
        QVERIFY2(label->text().contains(QStringLiteral("403")), qPrintable(label->text()));
        QVERIFY(!label->text().contains(conf->aws_secret_access_key));
        mgr->delete_();
    }
    // New Folder at the top of a bucket whose top holds one folder, reached as a user reaches it:
    // a click on the empty area below the rows, or a Ctrl+click that clears the selected row.
    void bucket_new_folder_at_the_top_through_the_selection()
    {
        fixtures::S3Server s3;
        if (!s3.skip_reason.isEmpty())
            QSKIP(qPrintable(s3.skip_reason));
        // Sends one request and returns its HTTP status, or 0 if no answer carried one. It talks
        // to the store directly, so the checks do not rely on what the tree shows.
        const auto status_of = [&](const QByteArray &verb, const QString &key, const QByteArray &bytes = {}) {
            QNetworkAccessManager network;
            QNetworkRequest request(QUrl(s3.endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
            // A custom HEAD would wait for the body its length announces.
            std::unique_ptr<QNetworkReply> reply(verb == "HEAD" ? network.head(request)
                                                                : network.sendCustomRequest(request, verb, bytes));
            QEventLoop loop;
            connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        };
        QCOMPARE(status_of("PUT", QStringLiteral("vega/")), 200);
        QCOMPARE(status_of("PUT", QStringLiteral("vega/movies with space.csv"), SALES), 200);

        fixtures::WorkerSession session;
        session.worker.node->uuid = QStringLiteral("node-1");
        session.worker.node->ready = true;
        ScriptedFleet fleet;
        fleet.nodes = {session.worker.node};
        QWidget holder;
        holder.resize(700, 600);
        auto mgr = create_file_conn_mgr(defined_conn(s3.conn_conf()), std::make_shared<Explore2Task>(Explore2Mode::LOAD),
                                        &holder);
        auto *bucket = dynamic_cast<Exp2S3ConnMgr *>(mgr.get());
        QVERIFY(bucket);
        // The page as large as in the explorer, so the list has rows and room below them.
        bucket->conn_widget->resize(holder.size());
        holder.show();
        // The clicks below are aimed at positions inside the list, so the window has to be on
        // screen and laid out before they are worked out.
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        mgr->display();
        if (!bucket->tree_nav_widget_mgr)
            bucket->conn_widget->wn_widget->bind_nodes(fleet.nodes);
        QVERIFY(bucket->tree_nav_widget_mgr);
        auto *tree = page_tree_nav_widget(bucket->conn_widget);
        QTRY_VERIFY_WITH_TIMEOUT(tree->index_of_key(QStringLiteral("vega/")).isValid(), 30000);
        QWidget *area = tree->navigate_tree_view->viewport();
        // Worked out again at each use, because the row can move when new folders join the list.
        const auto vega_row = [&] {
            return tree->navigate_tree_view->visualRect(tree->index_of_key(QStringLiteral("vega/"))).center();
        };
        // The label the name is asked with, and the folder named.
        const auto new_folder = [&](const QString &name) {
            // Returns the question's text, or a mark such as <0 dialogs> when there was not
            // exactly one, so the caller's comparison reports either problem.
            ModalScript modal;
            modal.answer(ModalSeam::Answer::ok(name));
            bucket->tree_nav_widget_mgr->on_new_folder();
            return modal.count() == 1 ? modal.last().text : QStringLiteral("<%1 dialogs>").arg(modal.count());
        };
        const QString at_top = QStringLiteral("Create New Folder under : \n /");

        QTest::mouseClick(area, Qt::LeftButton, {}, vega_row());
        QVERIFY(tree->selected_element());
        QCOMPARE(tree->selected_element()->key, QStringLiteral("vega/"));
        // Four pixels above the lower edge of the list. The next check makes sure that no row lies
        // there; if the list had filled up, the test would stop instead of clicking a row.
        const QPoint empty(vega_row().x(), area->height() - 4);
        QVERIFY(!tree->navigate_tree_view->indexAt(empty).isValid());
        QTest::mouseClick(area, Qt::LeftButton, {}, empty);
        QCOMPARE(new_folder(QStringLiteral("first_top")), at_top);
        QTRY_VERIFY_WITH_TIMEOUT(tree->index_of_key(QStringLiteral("first_top/")).isValid(), 30000);
        // Asks the store itself: the key with its closing slash has to exist there, not just as a
        // row in the tree.
        QCOMPARE(status_of("HEAD", QStringLiteral("first_top/")), 200);

        QTest::mouseClick(area, Qt::LeftButton, {}, vega_row());
        QVERIFY(tree->selected_element());
        // A click with Ctrl on the selected row clears the selection and leaves that row as the
        // one last clicked. The new folder has to follow the cleared selection.
        QTest::mouseClick(area, Qt::LeftButton, Qt::ControlModifier, vega_row());
        QVERIFY(!tree->selected_element());
        QCOMPARE(new_folder(QStringLiteral("second_top")), at_top);
        QTRY_VERIFY_WITH_TIMEOUT(tree->index_of_key(QStringLiteral("second_top/")).isValid(), 30000);
        QCOMPARE(status_of("HEAD", QStringLiteral("second_top/")), 200);

        // With the folder selected, the new one goes inside it.
        QTest::mouseClick(area, Qt::LeftButton, {}, vega_row());
        QCOMPARE(new_folder(QStringLiteral("inner")), QStringLiteral("Create New Folder under : \n vega/"));
        // The tree is not asked here, so the store is polled until the folder appears inside
        // vega/. The 404 that follows proves that it was not made at the top as well.
        QTRY_COMPARE_WITH_TIMEOUT(status_of("HEAD", QStringLiteral("vega/inner/")), 200, 30000);
        QCOMPARE(status_of("HEAD", QStringLiteral("inner/")), 404);
        QTRY_VERIFY_WITH_TIMEOUT(thread_manager_glbl().dynamic_threads().isEmpty(), 30000);
        mgr->delete_();
    }
};

// The tests use widgets, so this main creates a full QApplication.
QTEST_MAIN(TstExplorerFiles)

#include "tst_explorer_files.moc"
