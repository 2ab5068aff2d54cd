// The worksheet page object: construction, names, the unsaved-work marker and where its autosave
// lies, the busy label, the ready flag, loading and closing, and the worksheet's size and engine
// in the status bar.
#include "sheetfixture.h"
#include "test_files.h"
#include "../testsupport/other_user.h"

#include "foundation/appsession.h"
#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "common/commonwidgets_thread.h"
#include "platformbase/iconbank.h"
#include "worksheet/columnview.h"
#include "worksheet/gridmodel.h"
#include "worksheet/sheetrules.h"
#include "worksheet/workerlink.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTextEdit>

#include <sys/stat.h>

#include "worksheet/sheetjobs.h"

// Qt Test calls the private slots one after another, and a slot with a twin ending in _data runs
// once per row of the table that twin fills. Many cases build a SheetFixture on the stack, load
// its data with load_now() or the threaded open(), then look at the page's members, its widgets
// and the files on disk. The pages share process-wide state: the test window with its status bar,
// the autosave folder and the counter SheetFixture::next_tab_id. Autosave names derive from the
// page id, so ids must not repeat, and several cases delete the autosaves they caused before they
// end.
class TstSheetObject : public QObject
{
    Q_OBJECT

private slots:
    void construction_checks_data();
    void construction_checks();
    void save_target_data();
    void save_target();
    void names();
    void sampling_settings_follow_the_worksheet();
    void unsaved_marker();
    void autosave_place_and_mode_data();
    void autosave_place_and_mode();
    void autosave_names_another_user_linked();
    void autosave_that_cannot_be_written_is_told();
    void collaboration_pane();
    void busy_label();
    void ready_flag_switches_actions();
    void loaded_page_has_no_selection();
    void open_loads_in_the_background();
    void closing();
    void closing_with_a_running_job();
    void deleted_page_ignores_late_changes();
    void size_in_status_bar_data();
    void size_in_status_bar();
    void engine_in_status_bar_data();
    void engine_in_status_bar();
};

// Pages made directly with Tab::create draw from the same counter as the fixture's pages, so the
// two kinds cannot end up with one id and one autosave name.
static int next_id()
{
    return SheetFixture::next_tab_id++;
}

// An empty error means that construction must succeed; any other text is the exact message of the
// exception expected.
void TstSheetObject::construction_checks_data()
{
    QTest::addColumn<ConnConfPtr>("conn_conf");
    QTest::addColumn<bool>("with_node");
    QTest::addColumn<QString>("error");
    const QString worker_needed = QStringLiteral("Cloud Worker is mandatory while creating a WSTab if ConnConf is "
                                                 "not LocalFileConnConf or InMemoryConnConf");
    // A null connection gets a message of its own, not the one about the worker, although it has
    // no worker either.
    QTest::newRow("none") << ConnConfPtr() << false << "ConnConf is mandatory while creating a WSTab";
    QTest::newRow("object storage") << ConnConfPtr(std::make_shared<S3ConnConf>()) << false << worker_needed;
    QTest::newRow("database") << ConnConfPtr(std::make_shared<RelationalConnConf>()) << false << worker_needed;
    // The same connection is tried without and with a worker, so the pair shows that the worker
    // alone decides the outcome.
    QTest::newRow("worker file") << ConnConfPtr(std::make_shared<NodeFileConnConf>(QStringLiteral("/a.csv"))) << false
                                 << worker_needed;
    QTest::newRow("worker file with worker") << ConnConfPtr(std::make_shared<NodeFileConnConf>(QStringLiteral("/a.csv")))
                                             << true << "";
    QTest::newRow("local file") << ConnConfPtr(std::make_shared<LocalFileConnConf>(QStringLiteral("/a.csv"))) << false
                                << "";
    QTest::newRow("in memory") << ConnConfPtr(std::make_shared<InMemoryConnConf>(DataFrame::empty())) << false << "";
}

// One body covers both outcomes. If an error is expected but create() returns, the first check
// fails; if none is expected but create() throws, the handler compares the message with an empty
// string and fails as well.
void TstSheetObject::construction_checks()
{
    QFETCH(ConnConfPtr, conn_conf);
    QFETCH(bool, with_node);
    QFETCH(QString, error);
    std::shared_ptr<CloudNode> node = with_node ? std::make_shared<CloudNode>() : nullptr;
    try {
        auto page = Tab::create<WSTab>(next_id(), QStringLiteral("p"), conn_conf, node);
        QVERIFY2(error.isEmpty(), "construction should have failed");
        // Construction loads nothing: the state stays UNKNOWN until a load begins.
        QCOMPARE(page->state(), TabState::UNKNOWN);
        // The count is exact, so adding or dropping a page action fails here until the number is
        // adapted.
        QCOMPARE(page->tab_action_list.size(), size_t(67));
    } catch (const ZLVError &e) {
        QCOMPARE(QString::fromUtf8(e.what()), error);
    }
    // The page has gone out of scope by now; events it left in the queue are handled here, not in
    // the middle of the next row.
    process_events();
}

// Only a local file ending in .zlv can be saved back to. The ending is compared with its letter
// case, so sales.ZLV counts as a source to import, like a csv.
void TstSheetObject::save_target_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("is_target");
    QTest::newRow("worksheet file") << "/data/sales.zlv" << true;
    QTest::newRow("csv") << "/data/sales.csv" << false;
    QTest::newRow("other letter case") << "/data/sales.ZLV" << false;
}

void TstSheetObject::save_target()
{
    QFETCH(QString, path);
    QFETCH(bool, is_target);
    auto page = Tab::create<WSTab>(next_id(), QStringLiteral("p"), std::make_shared<LocalFileConnConf>(path));
    QCOMPARE(bool(page->save_conn_conf), is_target);
    if (is_target) {
        // Pointers are compared: the page saves to the very object it was opened from, not to an
        // equal copy.
        QCOMPARE(page->save_conn_conf.get(), page->conn_conf.get());
        // The autosave of /data/sales.zlv lies in the same folder as .sales.<user>.<key>.zlv. The
        // leading dot hides it, and the key, made from the page id, keeps two pages on one
        // worksheet apart.
        QCOMPARE(page->_get_autosave_path(),
                 QDir::toNativeSeparators(QStringLiteral("/data/.sales.") + core_conf_glbl().current_username() +
                                          QLatin1Char('.') + app_session_glbl().page_autosave_key(page->tab_id) +
                                          QStringLiteral(".zlv")));
    } else {
        // In the autosave folder, named after the page, this run and the page's id.
        const QFileInfo autosave(page->_get_autosave_path());
        QCOMPARE(autosave.absolutePath(), QFileInfo(CoreDef::AUTOSAVE_PATH()).absoluteFilePath());
        QCOMPARE(autosave.suffix(), QStringLiteral("zlv"));
        // completeBaseName() cuts off only the last suffix, so the parts between the page name and
        // .zlv are still there for page_name_of_autosave to strip. The next check makes sure there
        // are such parts, since a bare "p" would pass this one too.
        QCOMPARE(AppSession::page_name_of_autosave(autosave.completeBaseName()), QStringLiteral("p"));
        QVERIFY(autosave.completeBaseName() != QStringLiteral("p"));
        QVERIFY(QFileInfo(CoreDef::AUTOSAVE_PATH()).isDir());
    }
}

// A name given at construction comes back unchanged, slash included. A later rename splits: the
// sheet manager receives the name as typed, while the page's own name goes through clean_tab_name.
void TstSheetObject::names()
{
    const QString raw = QStringLiteral("sales/2023 (copy)");
    auto page = Tab::create<WSTab>(next_id(), raw, std::make_shared<LocalFileConnConf>(QStringLiteral("/a.csv")));
    QCOMPARE(page->tab_name(), raw);
    QCOMPARE(page->wsm->tab_name, raw);
    page->set_tab_name(QStringLiteral("new/name"));
    QCOMPARE(page->wsm->tab_name, QStringLiteral("new/name"));
    QCOMPARE(page->tab_name(), TextUtil::clean_tab_name(QStringLiteral("new/name")));
    // QIcon has no equality operator; equal cache keys mean that both icons share the same
    // contents.
    QCOMPARE(page->icon().cacheKey(), page->icons.table_mini_icon.cacheKey());
}

// The page keeps no settings of its own but reads them from the worksheet at each call. Replacing
// the worksheet's object is therefore enough to change what the page returns, and comparing the
// raw pointers proves it is that object.
void TstSheetObject::sampling_settings_follow_the_worksheet()
{
    auto settings = SamplingSettings::create_default_instance();
    auto page = Tab::create<WSTab>(next_id(), QStringLiteral("p"),
                                   std::make_shared<LocalFileConnConf>(QStringLiteral("/a.csv")), nullptr, nullptr,
                                   settings);
    QCOMPARE(page->sampling_settings().get(), settings.get());
    auto other = SamplingSettings::create_default_instance();
    page->wsm->ws->sampling_settings = other;
    QCOMPARE(page->sampling_settings().get(), other.get());
}

void TstSheetObject::unsaved_marker()
{
    SheetFixture sheet;
    QTabWidget *holder = test_win().tab_holder;
    // The tab's index is looked up anew at each call, because the position of a tab can change
    // while its widget stays the same.
    const auto tab_text = [&] { return holder->tabText(holder->indexOf(sheet.page->tab_widget)); };
    // With any leftover file out of the way, the autosave found below must come from ws_changed().
    QFile::remove(sheet.page->_get_autosave_path());

    // Empty worksheet: never the marker, even with an autosave file.
    sheet.page->ws_changed();
    QVERIFY(QFileInfo::exists(sheet.page->_get_autosave_path()));
    // The file alone is not enough: without data in the worksheet the page reports no changes,
    // although an autosave has just been written.
    QVERIFY(!sheet.page->has_changes());
    QCOMPARE(tab_text(), sheet.page->tab_name());

    sheet.load_now();
    // Once data is loaded, the existence of the autosave decides. Deleting the file turns the
    // answer to false with no call to the page in between, so has_changes() looks at the disk
    // rather than at a remembered flag.
    QVERIFY(sheet.page->has_changes());
    QFile::remove(sheet.page->_get_autosave_path());
    QVERIFY(!sheet.page->has_changes());
    // Deleting the file does not repaint the tab; the text has to be worked out again explicitly,
    // whereas ws_changed() below does so itself.
    sheet.page->_reset_tab_name_with_edited_info();
    QCOMPARE(tab_text(), sheet.page->tab_name());

    // A change writes the autosave and shows the marker.
    sheet.page->ws_changed();
    QVERIFY(sheet.page->has_changes());
    QCOMPARE(tab_text(), sheet.page->tab_name() + QStringLiteral(" *"));

    // A comment entered in the activity pane is a change too.
    QFile::remove(sheet.page->_get_autosave_path());
    // The autosave was removed just before, so only the comment sent from the pane can make
    // has_changes() true again.
    sheet.page->on_activity(ColabTask::VIEW_ALL, true);
    ColabWidget *colab = sheet.page->ui->colab_widget;
    colab->comment_edit->setText(QStringLiteral("checked the prices"));
    colab->send_button->click();
    QVERIFY(sheet.page->has_changes());
    // A single bubble also shows that neither loading nor ws_changed() adds an entry to the
    // activity log.
    QCOMPARE(colab->widgets.size(), qsizetype(1));
    QVERIFY(colab->widgets.first()->text().contains(QStringLiteral("checked the prices")));
    QFile::remove(sheet.page->_get_autosave_path());
}

// lstat describes the name itself and does not follow a link. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits; -1 for a name that cannot be read equals
// no real mode.
static int mode_of(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// This holds for a link whose target does not exist too, where QFileInfo::exists() would answer
// false because it follows the link.
static bool is_link(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The autosave takes over the worksheet's mode wherever it ends up: 0640 stays 0640 even when the
// file has to go to the autosave folder. A page without a saved worksheet has no mode to copy and
// gets 0600.
void TstSheetObject::autosave_place_and_mode_data()
{
    QTest::addColumn<QString>("folder"); // of the saved worksheet: "private", "shared" or "" for an unsaved page
    QTest::addColumn<int>("worksheet_mode");
    QTest::addColumn<bool>("beside");
    QTest::addColumn<int>("autosave_mode");
    QTest::newRow("private folder, worksheet for its owner alone") << "private" << 0600 << true << 0600;
    QTest::newRow("private folder, worksheet others read") << "private" << 0644 << true << 0644;
    QTest::newRow("shared folder") << "shared" << 0600 << false << 0600;
    QTest::newRow("group may write") << "group" << 0640 << false << 0640;
    QTest::newRow("unsaved page") << "" << 0 << false << 0600;
}

// Beside a saved worksheet only in a folder no one else writes to, as private as the worksheet;
// otherwise in the autosave folder, where the unsaved pages' lie.
void TstSheetObject::autosave_place_and_mode()
{
    QFETCH(QString, folder);
    QFETCH(int, worksheet_mode);
    QFETCH(bool, beside);
    QFETCH(int, autosave_mode);
    SheetFixture sheet;
    sheet.load_now();
    // An empty template makes QTemporaryDir fall back to its default location and name.
    QTemporaryDir dir(folder == QLatin1String("shared") ? QStringLiteral("/tmp/zlv-shared-XXXXXX") : QString());
    QVERIFY(dir.isValid());
    if (!folder.isEmpty()) {
        // QTemporaryDir creates its folder for the owner alone, so each kind needs a chmod: 01777
        // lets everyone write and has the sticky bit like /tmp, 0770 lets the group write, and
        // 0755 lets others read but not write.
        const int dir_mode = folder == QLatin1String("shared") ? 01777 : folder == QLatin1String("group") ? 0770 : 0755;
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), mode_t(dir_mode)) == 0);
        const QString worksheet = write_file(dir, QStringLiteral("sales.zlv"), "saved before");
        QVERIFY(::chmod(QFile::encodeName(worksheet).constData(), mode_t(worksheet_mode)) == 0);
        // Setting the save target by hand turns the fixture's page into one that was saved as
        // sales.zlv. It has to happen before ws_changed(), which picks the autosave's place from
        // it.
        sheet.page->save_conn_conf = std::make_shared<LocalFileConnConf>(worksheet);
    }
    sheet.page->ws_changed();
    const QString autosave = sheet.page->_get_autosave_path();
    QVERIFY(sheet.page->has_changes());
    // The entry count further down asks for hidden files because an autosave beside its worksheet
    // starts with a dot. It expects two entries, worksheet and autosave, if the autosave lies
    // there, and otherwise the worksheet alone.
    QCOMPARE(QFileInfo(autosave).absolutePath(),
             beside ? dir.path() : QFileInfo(CoreDef::AUTOSAVE_PATH()).absoluteFilePath());
    QCOMPARE(mode_of(autosave), autosave_mode);
    QVERIFY(QFileInfo(autosave).size() > 0);
    // Nothing else beside the worksheet, nor in the autosave folder for another user.
    if (!folder.isEmpty())
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), beside ? 2 : 1);
    // Neither group nor others may write to the autosave folder. If the folder did not exist,
    // mode_of would give -1, and -1 & 022 is 022, so the check would fail as well.
    QCOMPARE(mode_of(CoreDef::AUTOSAVE_PATH()) & 022, 0);
    // The work is found again, and the page saves where the worksheet lies.
    if (!folder.isEmpty())
        QCOMPARE(worksheet_of_autosave(autosave), QFileInfo(dir.filePath(QStringLiteral("sales.zlv"))).absoluteFilePath());
    QFile::remove(autosave);
}

// Another user reads the run's id off an autosave name in a shared folder and places links under
// the names of the next pages' autosaves, to a file of the user's and to a name in the user's
// private folder: neither is followed, and the pages keep their work all the same.
void TstSheetObject::autosave_names_another_user_linked()
{
    // Planting the links takes a second account on the machine; where none can be used the case is
    // skipped with the reason.
    OtherUser other;
    if (!other.available())
        QSKIP(qPrintable(other.why_not()));
    QTemporaryDir own;
    QVERIFY(own.isValid());
    const QString victim = write_file(own, QStringLiteral("notes.txt"), "the user's notes");
    // An old modification time reveals a write through the link even if it left the same contents
    // behind.
    const QDateTime long_ago = QDateTime::currentDateTimeUtc().addDays(-30);
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(long_ago, QFileDevice::FileModificationTime));
    }
    // This file is deliberately not created. The second link dangles, and a write that followed it
    // would bring the file into being inside the private folder.
    const QString made = own.filePath(QStringLiteral("made.zlv"));
    QTemporaryDir shared(QStringLiteral("/tmp/zlv-shared-XXXXXX"));
    QVERIFY(shared.isValid());
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    const QString worksheet = write_file(shared, QStringLiteral("sales.zlv"), "saved before");
    QVERIFY(::chmod(QFile::encodeName(worksheet).constData(), 0644) == 0);

    // The ids of the next two pages are predicted from the counter, so no other page may be made
    // between this line and the loop that builds the fixtures.
    const int first = SheetFixture::next_tab_id;
    QStringList links;
    for (const auto &[id, target] : {std::pair{first, victim}, std::pair{first + 1, made}}) {
        // The name is computed without a page, from the worksheet's path, the user name and the
        // key of the predicted id, so that the link is there before the page exists.
        const QString name = sheetrules::autosave_path(worksheet, QString(), core_conf_glbl().current_username(), {},
                                                       app_session_glbl().page_autosave_key(id));
        const OtherUser::Run planted = other.run(QStringLiteral("ln"), {QStringLiteral("-s"), target, name});
        QVERIFY2(planted.exit_code == 0, planted.err.constData());
        links << name;
    }
    QStringList autosaves;
    QList<bool> changed;
    for (int i = 0; i < 2; ++i) {
        SheetFixture sheet;
        // Guards the prediction: with other ids the links would stand under names no page uses,
        // and the checks below would pass without having tested anything.
        QCOMPARE(sheet.page->tab_id, first + i);
        sheet.load_now();
        sheet.page->save_conn_conf = std::make_shared<LocalFileConnConf>(worksheet);
        sheet.page->ws_changed();
        // The results are collected and compared after the loop, when both pages are gone and
        // whatever they do on closing has also had its chance to touch the links.
        changed << sheet.page->has_changes();
        autosaves << sheet.page->_get_autosave_path();
    }
    QCOMPARE(read_all(victim), QByteArray("the user's notes"));
    QCOMPARE(QFileInfo(victim).lastModified().toUTC().toSecsSinceEpoch(), long_ago.toSecsSinceEpoch());
    QVERIFY(!QFileInfo::exists(made));
    // The links themselves must still be there, neither replaced by a regular file nor cleaned
    // away.
    for (const QString &link : std::as_const(links))
        QVERIFY2(is_link(link), qPrintable(link));
    QCOMPARE(changed, (QList<bool>{true, true}));
    for (const QString &autosave : std::as_const(autosaves)) {
        QCOMPARE(QFileInfo(autosave).absolutePath(), QFileInfo(CoreDef::AUTOSAVE_PATH()).absoluteFilePath());
        // isFile() follows links and would accept a link to a regular file, hence the second
        // condition.
        QVERIFY(QFileInfo(autosave).isFile() && !is_link(autosave));
        QVERIFY(QFileInfo(autosave).size() > 0);
        QFile::remove(autosave);
    }
}

// The autosave's name is taken by something that is not the page's file: the page says its work
// is not kept, and what stands there stays.
void TstSheetObject::autosave_that_cannot_be_written_is_told()
{
    SheetFixture sheet;
    sheet.load_now();
    // The path is asked for before any change. Loading must not have put a file there, or creating
    // the folder or link below would fail.
    const QString autosave = sheet.page->_get_autosave_path();
    QTemporaryDir elsewhere;
    const QString target = write_file(elsewhere, QStringLiteral("kept.txt"), "kept");
    for (const QString &taken : {QStringLiteral("folder"), QStringLiteral("link")}) {
        // Clears the notice of the first round, which would otherwise satisfy the checks of the
        // second even if the page said nothing.
        test_win().statusbar->clearMessage();
        if (taken == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(autosave));
        else
            QVERIFY(QFile::link(target, autosave));
        sheet.page->ws_changed();
        const QString shown = test_win().statusbar->currentMessage();
        QVERIFY2(shown.startsWith(QStringLiteral("The unsaved work of %1 could not be kept in an autosave: ").arg(sheet.page->tab_name())),
                 qPrintable(shown));
        QVERIFY2(shown.contains(QDir::toNativeSeparators(autosave)), qPrintable(shown));
        if (taken == QLatin1String("folder")) {
            QVERIFY(QFileInfo(autosave).isDir());
            // rmdir succeeds only on an empty folder, so this also proves that nothing was written
            // into it. It frees the name for the link of the next round.
            QVERIFY(QDir().rmdir(autosave));
        } else {
            QVERIFY(is_link(autosave));
            // A write through the link would have changed this file. Removing the link afterwards
            // deletes the link and not its target.
            QCOMPARE(read_all(target), QByteArray("kept"));
            QVERIFY(QFile::remove(autosave));
        }
    }
}

// The activity log in the pane's bubbles: what anyone wrote shows as written, never as markup,
// and a comment added with Ctrl+Return is an outgoing bubble.
void TstSheetObject::collaboration_pane()
{
    SheetFixture sheet;
    const QString markup = QStringLiteral("<b>x</b> <a href='http://e'>l</a>");
    // Both entries are logged before the pane opens, so opening it has to fill in what is already
    // in the log, oldest first.
    sheet.page->wsm->add_sys_log_success(markup);
    sheet.page->wsm->add_sys_log_err(QStringLiteral("A step failed"));
    sheet.page->on_activity(ColabTask::VIEW_ALL, true);
    ColabWidget *colab = sheet.page->ui->colab_widget;
    QCOMPARE(colab->widgets.size(), qsizetype(2));
    QLabel *entry = colab->widgets.first();
    QCOMPARE(entry->text(), markup);
    // The text alone would not prove the point: a QLabel left on automatic format returns the same
    // string but draws the tags as markup.
    QCOMPARE(entry->textFormat(), Qt::PlainText);
    // The kind of bubble can be told from the object name of the label's grandparent: log entries
    // sit in the activity widget, the user's own comments in the outbound one.
    QCOMPARE(entry->parentWidget()->parentWidget()->objectName(), QStringLiteral("ws_colab_activity_widget"));
    QVERIFY(colab->widgets.last()->text().contains(QStringLiteral("A step failed")));
    QVERIFY(!colab->comment_edit->acceptRichText());

    // The editor gets the keyboard focus only in an active window, so the test shows the window
    // and waits for it before typing.
    colab->window()->show();
    colab->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(colab->window()));
    QVERIFY(colab->comment_edit->isVisible());
    colab->comment_edit->setFocus();
    QTest::keyClicks(colab->comment_edit, QStringLiteral("<i>see</i> row 4"));
    QTest::keyClick(colab->comment_edit, Qt::Key_Return, Qt::ControlModifier);
    // Waits with the event loop running, since the bubble need not be there when the key press
    // returns.
    QTRY_COMPARE(colab->widgets.size(), qsizetype(3));
    QLabel *bubble = colab->widgets.last();
    QCOMPARE(bubble->text(), QStringLiteral("<i>see</i> row 4"));
    QCOMPARE(bubble->textFormat(), Qt::PlainText);
    QCOMPARE(bubble->parentWidget()->parentWidget()->objectName(), QStringLiteral("ws_colab_outbound_msg_widget"));
    QVERIFY(colab->comment_edit->toPlainText().isEmpty());
    // The comment counted as a change and wrote an autosave, which is removed here.
    QFile::remove(sheet.page->_get_autosave_path());
}

// isHidden() is used instead of isVisible() because it reports whether the widget itself was
// hidden, whether or not its window is on screen. Label and grid take turns: while one is hidden
// the other is not.
void TstSheetObject::busy_label()
{
    SheetFixture sheet;
    WSTabUI *ui = sheet.page->ui;
    // Hiding with nothing shown before.
    sheet.page->hide_tab_is_busy_msg();
    QVERIFY(ui->tab_is_busy_label->isHidden());
    QVERIFY(!ui->table_view->isHidden());
    sheet.page->show_tab_is_busy_msg(QStringLiteral("Loading a"));
    // Calls are not counted: the latest text wins, and the single hide below ends both notices.
    sheet.page->show_tab_is_busy_msg(QStringLiteral("Loading b"));
    QVERIFY(!ui->tab_is_busy_label->isHidden());
    QVERIFY(ui->table_view->isHidden());
    QCOMPARE(ui->tab_is_busy_label->text(), QStringLiteral("Loading b"));
    sheet.page->hide_tab_is_busy_msg();
    QVERIFY(ui->tab_is_busy_label->text().isEmpty());
    QVERIFY(ui->tab_is_busy_label->isHidden());
    QVERIFY(!ui->table_view->isHidden());
}

void TstSheetObject::ready_flag_switches_actions()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.page->set_ready(false);
    QCOMPARE(sheet.page->state(), TabState::PROCESSING);
    for (const auto &tab_action : sheet.page->tab_action_list) {
        // Worker configuration and the activity pane stay usable while the page is busy; the other
        // actions are switched off.
        const bool stays = tab_action->name == WSTab::CLOUD_WORKER_CONFIG || tab_action->name == WSTab::ACTIVITY;
        for (QAction *action : tab_action->own_actions())
            QCOMPARE(action->isEnabled(), stays);
    }
    {
        // ModalScript records the text of the message box, so the refusal can be read without
        // anyone closing a dialog. The inner block ends it before the page is made ready again.
        ModalScript modal;
        QVERIFY(!sheet.page->_ws_ready_check());
        QCOMPARE(modal.last().text, QStringLiteral("Worksheet is busy.."));
    }
    sheet.page->set_ready(true);
    QVERIFY(sheet.page->ready());
    for (const auto &tab_action : sheet.page->tab_action_list) {
        // Undo and redo follow the recipe: with only its load step there is nothing to undo.
        const bool follows_recipe = tab_action->name == QLatin1String("undo") || tab_action->name == QLatin1String("redo");
        // Qt keeps a hidden action disabled until it is shown again.
        for (QAction *action : tab_action->own_actions())
            QVERIFY2(action->isEnabled() != follows_recipe || !action->isVisible(), qPrintable(tab_action->name));
    }
}

void TstSheetObject::loaded_page_has_no_selection()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(2);
    // Saving the selection gives the update something it could restore. The empty selection
    // afterwards shows that newly loaded data does not bring the old columns back.
    sheet.page->save_selected_columns();
    sheet.page->_update_data_tab_with_loaded_data();
    QCOMPARE(sheet.page->state(), TabState::READY);
    QVERIFY(sheet.selected().isEmpty());
    // The grid shows the sample: 300 rows, eight columns, numbers right-aligned.
    ZLVTM *model = sheet.page->gridmodel.get();
    QCOMPARE(sheet.view()->model(), model);
    QCOMPARE(model->rowCount(), 300);
    QCOMPARE(model->columnCount(), 8);
    QCOMPARE(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("name"));
}

void TstSheetObject::open_loads_in_the_background()
{
    SheetFixture sheet;
    // open() returns while the load is still running on its thread. The state is PROCESSING at
    // once, and READY arrives only when the event loop delivers the result, which the waiting
    // check lets happen.
    QVERIFY(sheet.page->open({{QStringLiteral("replicate"), true}}));
    QVERIFY(sheet.page->load_thread);
    QCOMPARE(sheet.page->state(), TabState::PROCESSING);
    QTRY_COMPARE(sheet.page->state(), TabState::READY);
    // The finished load clears its thread pointer, so a set pointer means that a load is under
    // way.
    QVERIFY(!sheet.page->load_thread);
    QVERIFY(sheet.page->gridmodel);
    QCOMPARE(sheet.page->gridmodel->rowCount(), 300);
    QVERIFY(sheet.page->ui->tab_is_busy_label->isHidden());
    // The heartbeat to the worker link runs once the page is loaded; closing the page stops it.
    QVERIFY(sheet.page->worker_link().heart_beat_on);
    // No page to replace: no signal, the flag stays.
    QVERIFY(sheet.page->replicate);
    QVERIFY(sheet.selected().isEmpty());
    // The busy notice that arrives after the load shows nothing.
    QVERIFY(sheet.page->busy_notification_thread);
    // The notice runs on a thread of its own that outlives the quick load, hence the generous
    // limit. Only after it has ended can the label be checked for a late appearance.
    QTRY_VERIFY_WITH_TIMEOUT(!sheet.page->busy_notification_thread->in_progress(), 15000);
    QVERIFY(sheet.page->ui->tab_is_busy_label->isHidden());
}

void TstSheetObject::closing()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    // Hands over statistics as a finished job would, together with the cache's current generation,
    // so that closing has a cache entry to drop.
    sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(QStringLiteral("price")),
                                    sheet.page->column_view().col_stats_cache_generation);
    sheet.page->ws_changed();
    const QString autosave = sheet.page->_get_autosave_path();
    QVERIFY(QFileInfo::exists(autosave));
    QTableView *old_view = sheet.view();
    // A QPointer turns null when its object is destroyed, so the check after closing really tells
    // whether the model is still alive for the old view.
    QPointer<ZLVTM> model = sheet.page->gridmodel.get();

    // The state is set to DELETED first and the page deleted second, so that anything arriving
    // during the deletion already meets a deleted page.
    sheet.page->set_state(TabState::DELETED);
    sheet.page->delete_page();
    QVERIFY(!sheet.page->worker_link().heart_beat_on);
    QVERIFY(sheet.page->column_view().col_stats_cache_list.empty());
    QVERIFY(!QFileInfo::exists(autosave));
    // The old view shows the emptied model and reads nothing outside it.
    QVERIFY(model);
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(model->columnCount(), 0);
    QCOMPARE(old_view->model()->rowCount(), 0);
    // Rendering to a pixmap makes the view query its model, which would expose indexes kept from
    // before the model was emptied.
    old_view->grab();
    // Everything after reaches a new, empty view.
    QVERIFY(sheet.view() != old_view);
    QVERIFY(!sheet.view()->model());
    // A second delete starts nothing more.
    QPointer<ZLVThread> clean_up = sheet.page->clean_up_thread;
    sheet.page->delete_page();
    QCOMPARE(sheet.page->clean_up_thread.data(), clean_up.data());
    // When the clean-up has ended, the base has hidden the actions and the data is released.
    QTRY_VERIFY(std::none_of(sheet.page->tab_action_list.begin(), sheet.page->tab_action_list.end(),
                             [](const auto &a) { return a->toolbar_action && a->toolbar_action->isVisible(); }));
    // The worksheet object stays reachable after closing; it is its data frame that is swapped for
    // an empty one.
    QTRY_VERIFY(sheet.page->wsm->ws->df.get()->is_empty());
}

void TstSheetObject::closing_with_a_running_job()
{
    // The large file gives the load enough work to be still under way when the page is deleted a
    // few lines later.
    SheetFixture sheet(SheetFixture::mixed_csv(20000));
    QVERIFY(sheet.page->open());
    // Both threads can be destroyed once they finish, so they are watched through QPointers, and a
    // null pointer counts as ended in the wait below.
    QPointer<ZLVThread> loader = sheet.page->load_thread;
    QPointer<ZLVThread> busy = sheet.page->busy_notification_thread;
    QVERIFY(loader && busy);
    sheet.page->set_state(TabState::DELETED);
    sheet.page->delete_page();
    // Interruption is a request that a job notices by itself, so the threads may run on for a
    // while after delete_page() has returned.
    QVERIFY(loader->isInterruptionRequested());
    QVERIFY(busy->isInterruptionRequested());
    // Whatever the jobs still deliver reaches no page: no grid, no busy label, no autosave.
    QTRY_VERIFY_WITH_TIMEOUT((!loader || !loader->in_progress()) && (!busy || !busy->in_progress()), 15000);
    // Results the threads queued for the main thread are delivered now; checking earlier would
    // pass merely because they had not arrived.
    process_events();
    QVERIFY(!sheet.page->gridmodel);
    QVERIFY(sheet.page->ui->tab_is_busy_label->isHidden());
    QVERIFY(!QFileInfo::exists(sheet.page->_get_autosave_path()));
    // A load that ends late must not move the page back to READY.
    QCOMPARE(sheet.page->state(), TabState::DELETED);
}

void TstSheetObject::deleted_page_ignores_late_changes()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.page->set_state(TabState::DELETED);
    sheet.page->delete_page();
    process_events();
    // A step job's callback arriving now writes nothing.
    sheet.page->ws_changed();
    QVERIFY(!QFileInfo::exists(sheet.page->_get_autosave_path()));
}

// The size shown at the status bar's right end; empty while none shows.
static QString shape_shown()
{
    // The label is found by its object name. If it has not been created yet, the result is the
    // same empty string as for a hidden one.
    auto *label = test_win().statusbar->findChild<QLabel *>(QStringLiteral("shape_label"));
    return label && label->isVisible() ? label->text() : QString();
}

// The loaded text belongs to the fresh file, the stepped text to the state after a step has left
// after_step rows. A sample size of 0 leaves the setting untouched, and an estimate of 0 skips the
// part about estimates.
void TstSheetObject::size_in_status_bar_data()
{
    QTest::addColumn<int>("file_rows");
    QTest::addColumn<QString>("technique");
    QTest::addColumn<int>("sample");
    QTest::addColumn<int>("after_step");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("stepped");
    QTest::addColumn<bool>("filtered");
    QTest::addColumn<qint64>("estimate");
    QTest::newRow("whole file") << 300 << "All" << 0 << 120 << "300 rows × 8 columns" << "120 rows × 8 columns" << false
                                << qint64(0);
    // While only the load has run, the file's total leads: 300 rows (sample of 50). After a step
    // the result's own 20 rows lead, and the total moves into the brackets as "from 300 rows".
    QTest::newRow("sample of the file") << 300 << "Top" << 50 << 20 << "300 rows × 8 columns (sample of 50)"
                                        << "20 rows × 8 columns (sample of 50 from 300 rows)" << false << qint64(0);
    QTest::newRow("one row left") << 300 << "All" << 0 << 1 << "300 rows × 8 columns" << "1 row × 8 columns" << false
                                  << qint64(0);
    // A filter's result as large as the sample holds rows of the result, not of the file.
    QTest::newRow("filter kept a sample's worth") << 300 << "Top" << 50 << 50 << "300 rows × 8 columns (sample of 50)"
                                                  << "50 rows × 8 columns (sample of 50 from 300 rows)" << true
                                                  << qint64(0);
    // Every row read: the rows read are the count, whatever an estimate said before.
    QTest::newRow("whole file, estimated before") << 300 << "All" << 0 << 120 << "300 rows × 8 columns"
                                                  << "120 rows × 8 columns" << false << qint64(311);
    // Counts of thousands and more are grouped by threes.
    QTest::newRow("thousands") << 12500 << "Top" << 2000 << 1500 << "12,500 rows × 8 columns (sample of 2,000)"
                               << "1,500 rows × 8 columns (sample of 2,000 from 12,500 rows)" << false << qint64(0);
}

void TstSheetObject::size_in_status_bar()
{
    QFETCH(int, file_rows);
    QFETCH(QString, technique);
    QFETCH(int, sample);
    QFETCH(int, after_step);
    QFETCH(QString, loaded);
    QFETCH(QString, stepped);
    QFETCH(bool, filtered);
    QFETCH(qint64, estimate);
    SheetFixture sheet(SheetFixture::mixed_csv(file_rows));
    // The page manager's part when the page becomes the current one.
    sheet.page->set_has_focus(true);
    // A reference to the worksheet's own settings object, so the changes take effect in the load
    // that follows. Set after load_now(), they would come too late for it.
    SamplingSettings &settings = *sheet.page->wsm->ws->sampling_settings;
    settings.sampling_technique = technique;
    if (sample > 0)
        settings.sample_size_app = sample;
    sheet.load_now();
    QCOMPARE(shape_shown(), loaded);
    // Notices come and go; the size stays.
    test_win().statusbar->showMessage(QStringLiteral("a notice"), 10);
    QTRY_VERIFY(test_win().statusbar->currentMessage().isEmpty());
    QVERIFY(test_win().statusbar->isVisible());
    QCOMPARE(shape_shown(), loaded);

    // A step's result replaces the frame the way the step job's finish does.
    WorksheetPtr ws = sheet.page->wsm->ws;
    if (estimate > 0) {
        // Puts a wrong, inexact total in place of the real one: 311 for a file of 300 rows. As
        // every row was read, the display must go on saying 300.
        settings.total_rows = estimate;
        settings.total_rows_exact = false;
        sheet.page->_update_tab();
        QCOMPARE(shape_shown(), loaded);
    }
    // Taking the first after_step rows imitates a step's result, for instance 120 of 300, without
    // running a job.
    ws->df = apply_sampling(ws->df.get(), QStringLiteral("Top"), after_step);
    // The filter is only entered in the recipe, not run. In its row the result has 50 rows,
    // exactly the sample size, so the count alone cannot tell a fresh sample from a step's result.
    if (filtered)
        ws->step_list << make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[a] > 0")}});
    sheet.page->_update_tab();
    QCOMPARE(shape_shown(), stepped);

    // Another page in front shows its own size or none; coming back shows this one's again.
    sheet.page->set_has_focus(false);
    // Changing pages takes two calls: the flag says whether the page is in front, and lost_focus()
    // or gained_focus() then acts on it.
    sheet.page->lost_focus();
    QCOMPARE(shape_shown(), QString());
    sheet.page->set_has_focus(true);
    sheet.page->gained_focus();
    QCOMPARE(shape_shown(), stepped);
    // Deleting the page while it is in front must take its size off the bar too, without a
    // lost_focus() call.
    sheet.page->delete_page();
    QCOMPARE(shape_shown(), QString());
}

// Without a worker the engine is left out altogether. An SQL step turns Pandas into DASK and
// RAPIDS into RAPIDS+DASK, while DASK, Spark and a page without a configuration keep their text.
void TstSheetObject::engine_in_status_bar_data()
{
    QTest::addColumn<bool>("on_worker");
    QTest::addColumn<int>("engine"); // -1: no engine configuration
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("after_sql");
    const QString size = QStringLiteral("300 rows × 8 columns");
    QTest::newRow("this computer") << false << int(ZLVEng::DASK) << size << size;
    QTest::newRow("worker, DASK") << true << int(ZLVEng::DASK) << size + "   |   Engine: DASK"
                                  << size + "   |   Engine: DASK";
    QTest::newRow("worker, Pandas") << true << int(ZLVEng::PANDAS) << size + "   |   Engine: Pandas"
                                    << size + "   |   Engine: DASK";
    // This worker has neither Spark nor a GPU: the status says how it runs the steps instead.
    QTest::newRow("worker, RAPIDS") << true << int(ZLVEng::RAPIDS)
                                    << size + "   |   Engine: RAPIDS (run by the Cloud Worker's own engine: it has no GPU)"
                                    << size + "   |   Engine: RAPIDS+DASK (run as DASK: the Cloud Worker has no GPU)";
    QTest::newRow("worker, Spark") << true << int(ZLVEng::SPARK)
                                   << size + "   |   Engine: Spark (run by the Cloud Worker's own engine: it has no Spark)"
                                   << size + "   |   Engine: Spark (run by the Cloud Worker's own engine: it has no Spark)";
    QTest::newRow("worker, none given") << true << -1 << size + "   |   Engine: Auto"
                                        << size + "   |   Engine: Auto";
}

void TstSheetObject::engine_in_status_bar()
{
    QFETCH(bool, on_worker);
    QFETCH(int, engine);
    QFETCH(QString, shown);
    QFETCH(QString, after_sql);
    SheetFixture sheet;
    sheet.page->set_has_focus(true);
    sheet.load_now();
    // What the page manager hands a page it makes on a Cloud Worker (the Worker dialog's engine
    // reaches a page that way).
    if (on_worker)
        sheet.page->node = std::make_shared<CloudNode>();
    if (engine >= 0)
        sheet.page->node_eng_conf = std::make_shared<EngConf>(ZLVEng(engine));
    // Node and engine were assigned directly to the members, so the status bar has to be refreshed
    // by hand.
    sheet.page->_update_tab();
    QCOMPARE(shape_shown(), shown);
    // An SQL step moves the page to an engine that runs SQL, and the status follows at once.
    sheet.page->_update_engine_conf_to_sql_compatible_if_needed();
    QCOMPARE(shape_shown(), after_sql);
    // The worksheet's requests carry the engine the page shows.
    QCOMPARE(sheet.page->wsm->node_eng_conf, sheet.page->node_eng_conf);
    sheet.page->node.reset();
}

// An ordinary function takes the place of a main(), so the caller must have set up the
// QApplication that the widgets need. The result is 0 only if no check failed.
int run_tst_sheetobject(int argc, char **argv)
{
    TstSheetObject test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetobject.moc"
