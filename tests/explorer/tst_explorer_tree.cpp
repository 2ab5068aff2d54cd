// The lazy directory tree: the view's load requests, clicks and late answers, the conversion of
// listings, and the local-disk manager on a temporary home (initial folders, new folders,
// deletions and their refusals).
#include "explorer/browsertree.h"

#include "foundation/modalseam.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The prefix is joined to the name with nothing between them, so it has to end in a slash itself.
// A folder's key gets a slash at the end and a file's does not: meta("sub", true) has the key
// /d/sub/, meta("f.csv", false) has /d/f.csv. Lookups by key later in the tests depend on this
// difference.
ObjectStorageMeta meta(const QString &name, bool is_folder, const QString &prefix = QStringLiteral("/d/"))
{
    ObjectStorageMeta entry;
    entry.name = name;
    entry.key = prefix + name + (is_folder ? QStringLiteral("/") : QString());
    entry.prefix = prefix;
    entry.is_folder = is_folder;
    return entry;
}

QStringList names(const ZLVDirectoryTreeElementList &elements)
{
    QStringList list;
    for (const auto &element : elements)
        list << element->name;
    return list;
}

// The names of the rows under a row of the view's model.
QStringList child_names(const Exp2TreeNavWidget &view, const QModelIndex &parent)
{
    QStringList list;
    for (int row = 0; row < view.model()->rowCount(parent); ++row)
        list << view.model()->index(row, 0, parent).data().toString();
    return list;
}

// Parent folders are made first because opening a QFile for writing does not create them. A failed
// QVERIFY returns from this helper only, so the calling test goes on, already marked as failed.
// The file is closed and flushed when it goes out of scope, before the caller lets the tree read
// the disk.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a,b\n1,2\n");
}

// A local tree over a temporary home.
struct LocalTree
{
    QTemporaryDir dir;
    // Member initialisers run before the constructor body, so this holds the value from before
    // HOME is redirected.
    QByteArray old_home = qgetenv("HOME");
    Exp2TreeNavWidget view{nullptr};
    // Declared after the view so that it is destroyed first: the manager is given the view's
    // address and must not outlive it.
    std::unique_ptr<LocalFileTreeNavWidgetMgr> mgr;

    LocalTree()
    {
        qputenv("HOME", home().toUtf8());
        view.resize(500, 600);
    }
    ~LocalTree() { qputenv("HOME", old_home); }
    QString home() const { return dir.path(); }
    QString path(const QString &relative) const { return QDir(home()).filePath(relative); }
    // Kept apart from the constructor so that a test can lay out its folders under the temporary
    // home before the manager first reads them.
    void start()
    {
        mgr = TreeNavWidgetMgr::create<LocalFileTreeNavWidgetMgr>(std::make_shared<LocalFileConnConf>(), &view);
        mgr->initialize();
    }
    // An empty path means the home folder itself. A folder with no row in the tree counts as not
    // expanded, so callers can ask about folders that do not exist.
    bool expanded(const QString &relative) const
    {
        const QModelIndex index = view.index_of_key(relative.isEmpty() ? home() : path(relative));
        return index.isValid() && view.navigate_tree_view->isExpanded(index);
    }
    // Makes the row current without a mouse click. The row must already be loaded; if it is not,
    // the key is printed and the current row stays as it was.
    void select(const QString &key)
    {
        const QModelIndex index = view.index_of_key(key);
        QVERIFY2(index.isValid(), qPrintable(key));
        view.navigate_tree_view->setCurrentIndex(index);
    }
};

} // namespace

// Qt Test runs the private slots in order of declaration, and a slot ending in _data supplies the
// rows for the slot of the same name without that ending. As the class is declared in a source
// file, its moc output has to be included at the end.
class TstExplorerTree : public QObject
{
    Q_OBJECT

private slots:
    void listing_puts_folders_first_in_place()
    {
        LocalTree tree;
        tree.start();
        // Files and folders alternate so that both rules show: folders move to the front, and each
        // group keeps its own order, turning a, b, c, d into b, d, a, c.
        QList<ObjectStorageMeta> listing{meta("a", false), meta("b", true), meta("c", false), meta("d", true)};
        // Folder d is marked as listed but has no children, in contrast to b, which has not been
        // listed.
        listing[3].children_loaded = StorageMetaChildrenLoadStatus::LOADED;
        const ZLVDirectoryTreeElementList elements = tree.mgr->_convert_to_tree_element_list(listing);
        QCOMPARE(names(elements), (QStringList{"b", "d", "a", "c"}));
        // The conversion sorts the caller's own list too: b is now at 0, and a has moved from 0 to
        // 2.
        QCOMPARE(listing.at(0).name, QStringLiteral("b"));
        QCOMPARE(listing.at(2).name, QStringLiteral("a"));
        // Not listed yet: one disabled placeholder. Listed and empty: nothing to load.
        QCOMPARE(elements.at(0)->sub_elements.size(), std::size_t(1));
        QVERIFY(elements.at(0)->sub_elements.front()->disabled);
        QVERIFY(elements.at(0)->needs_load());
        QVERIFY(elements.at(1)->sub_elements.empty());
        QVERIFY(!elements.at(1)->needs_load());
        QVERIFY(elements.at(2)->sub_elements.empty());
        QVERIFY(!elements.at(2)->children_loaded);
    }

    void view_asks_for_folders_once_and_reports_entries()
    {
        Exp2TreeNavWidget view(nullptr);
        view.resize(400, 300);
        view.show();
        // The rows need a real layout before visualRect can give positions for the mouse clicks
        // below.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QList<QPair<QString, QString>> requests;
        QList<ZLVDirectoryTreeElementPtr> selected, opened;
        int completed = 0;
        // Serves as the connection context for all four callbacks, and as the handle by which one
        // of them is detached at the end.
        QObject receiver;
        view.events->on_load_elements_connect(&receiver, [&](const QString &p, const QString &u) { requests << qMakePair(p, u); });
        view.events->on_nav_element_selected_connect(&receiver, [&](ZLVDirectoryTreeElementPtr e) { selected << e; });
        view.events->on_nav_element_double_clicked_connect(&receiver, [&](ZLVDirectoryTreeElementPtr e) { opened << e; });
        view.events->on_load_completed_connect(&receiver, [&] { ++completed; });

        LocalTree helper; // only for its conversion
        helper.start();
        QList<ObjectStorageMeta> listing{meta("sub", true), meta("f.csv", false)};
        // Without a uuid the elements become the top of the tree, and the root path is taken from
        // their prefix.
        view.bind_elements(helper.mgr->_convert_to_tree_element_list(listing));
        QCOMPARE(completed, 1);
        QCOMPARE(view.root_path(), QStringLiteral("/d/"));
        const QModelIndex folder = view.index_of_key(QStringLiteral("/d/sub/"));
        // The uuid ties a later answer to this row; the request hands it out and the answer must
        // bring it back.
        const QString folder_uuid = view.model()->get_element(folder)->uuid;

        view.navigate_tree_view->expand(folder);
        QCOMPARE(requests, (QList<QPair<QString, QString>>{{"/d/sub/", folder_uuid}}));
        // Asked again when opened again before the answer came.
        view.navigate_tree_view->collapse(folder);
        view.navigate_tree_view->expand(folder);
        QCOMPARE(requests.size(), 2);

        QList<ObjectStorageMeta> children{meta("x.csv", false, QStringLiteral("/d/sub/"))};
        // The answer replaces the placeholder, leaving x.csv as the only child. From then on the
        // folder counts as loaded, so closing and opening it again leaves the requests at 2.
        view.bind_elements(helper.mgr->_convert_to_tree_element_list(children), folder_uuid);
        QCOMPARE(completed, 2);
        QCOMPARE(child_names(view, folder), QStringList{"x.csv"});
        view.navigate_tree_view->collapse(folder);
        view.navigate_tree_view->expand(folder);
        QCOMPARE(requests.size(), 2);

        // A listing for a folder that left the tree is dropped quietly.
        view.bind_elements({}, QStringLiteral("no-such-uuid"));
        QCOMPARE(completed, 2);
        QCOMPARE(child_names(view, {}), (QStringList{"sub", "f.csv"}));

        // Lookups take whole keys only.
        QVERIFY(!view.go_to_path(QStringLiteral("/d/su")));
        QVERIFY(!view.index_of_key(QStringLiteral("/d/f.cs")).isValid());

        const QModelIndex file = view.index_of_key(QStringLiteral("/d/f.csv"));
        // visualRect gives viewport coordinates, so the click is sent to the viewport and not to
        // the tree view itself.
        const QPoint file_point = view.navigate_tree_view->visualRect(file).center();
        QTest::mouseClick(view.navigate_tree_view->viewport(), Qt::LeftButton, {}, file_point);
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first()->key, QStringLiteral("/d/f.csv"));
        QCOMPARE(view.selected_element(), selected.first());
        // The signal is emitted directly, which avoids depending on double-click timing. A folder
        // must not be reported as opened; only the file is.
        emit view.navigate_tree_view->doubleClicked(folder);
        QVERIFY(opened.isEmpty());
        emit view.navigate_tree_view->doubleClicked(file);
        QCOMPARE(opened.size(), 1);

        view.set_total_rows(QStringLiteral("/d/f.csv"), 0);
        QCOMPARE(view.model()->get_element(file)->total_rows, 0);
        // Removing the folder moves f.csv from row 1 to row 0, so the index taken earlier no
        // longer fits and the last click looks the row up again by key.
        view.delete_element(QStringLiteral("/d/sub/"));
        QCOMPARE(child_names(view, {}), QStringList{"f.csv"});

        // A receiver that detached hears nothing more.
        view.events->on_nav_element_selected_disconnect(&receiver);
        // Detaching a second time, with nothing left connected, must do no harm.
        view.events->on_nav_element_selected_disconnect(&receiver);
        QTest::mouseClick(view.navigate_tree_view->viewport(), Qt::LeftButton, {},
                          view.navigate_tree_view->visualRect(view.index_of_key(QStringLiteral("/d/f.csv"))).center());
        QCOMPARE(selected.size(), 1);
    }

    // The empty string in the opened column stands for the home folder. Since mkpath creates
    // missing parents, one path such as zelvorant/samples/data yields all three levels.
    void local_tree_opens_the_sample_folder_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("opened");
        QTest::newRow("all present") << QStringList{"zelvorant/samples/data"}
                                     << QStringList{"", "zelvorant", "zelvorant/samples", "zelvorant/samples/data"};
        QTest::newRow("no data") << QStringList{"zelvorant/samples"} << QStringList{"", "zelvorant", "zelvorant/samples"};
        QTest::newRow("no working folder") << QStringList{"other"} << QStringList{""};
    }

    void local_tree_opens_the_sample_folder()
    {
        QFETCH(QStringList, folders);
        QFETCH(QStringList, opened);
        LocalTree tree;
        for (const QString &folder : folders)
            QVERIFY(QDir().mkpath(tree.path(folder)));
        tree.start();
        // All four levels are checked for each data row, so folders that should stay closed are
        // covered too. With "no data", the last level has no row, expanded gives false, and the
        // opened list lacks it, so the two agree.
        for (const QString &relative : {QString(), QStringLiteral("zelvorant"), QStringLiteral("zelvorant/samples"),
                                        QStringLiteral("zelvorant/samples/data")})
            QCOMPARE(tree.expanded(relative), opened.contains(relative));
        // The top holds the home folder, then the file system's root.
        QCOMPARE(child_names(tree.view, {}).size(), 2);

        // A refresh shows the top again, every folder closed.
        tree.mgr->refresh();
        QVERIFY(!tree.expanded(QString()));
        QVERIFY(!tree.view.index_of_key(tree.path(QStringLiteral("zelvorant"))).isValid());
    }

    void local_new_folder_checks_its_name_and_place()
    {
        LocalTree tree;
        QVERIFY(QDir().mkpath(tree.path(QStringLiteral("zelvorant/samples/data"))));
        touch(tree.path(QStringLiteral("zelvorant/notes.csv")));
        tree.start();

        {
            // Nothing selected: the top of the tree is the file system's root, never meant.
            ModalScript script;
            tree.mgr->on_new_folder();
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
            QVERIFY(script.last().text.contains(QStringLiteral("select the folder")));
        }
        tree.select(tree.path(QStringLiteral("zelvorant")));
        // These cover a path leading out of the folder, the parent itself, a blank name and a
        // nested path.
        for (const QString &bad : {QStringLiteral("../escape"), QStringLiteral(".."), QStringLiteral(" "), QStringLiteral("a/b")}) {
            ModalScript script;
            script.answer(ModalSeam::Answer::ok(bad));
            tree.mgr->on_new_folder();
            // The first dialog is the name prompt, the second the message refusing the name.
            QCOMPARE(script.count(), 2);
            QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
        }
        QCOMPARE(QDir(tree.path(QStringLiteral("zelvorant"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList{"samples"});
        // Joined to the selected folder, ../escape would have landed here, directly under home.
        QVERIFY(!QFileInfo::exists(tree.path(QStringLiteral("escape"))));

        {
            ModalScript script;
            script.answer(ModalSeam::Answer::ok(QStringLiteral("archive")));
            tree.mgr->on_new_folder();
            // Only the prompt appeared, so the last dialog is the prompt itself, and its value is
            // the suggested name, not the scripted answer.
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().text, QStringLiteral("Create New Folder under : \n ") + tree.path("zelvorant") + '/');
            QCOMPARE(script.last().value, QStringLiteral("New_Folder"));
        }
        QVERIFY(QFileInfo(tree.path(QStringLiteral("zelvorant/archive"))).isDir());
        // The folder was listed again under its own row.
        QVERIFY(tree.view.index_of_key(tree.path(QStringLiteral("zelvorant/archive"))).isValid());
        // The new listing replaces the children only; the parent's row must survive it.
        QVERIFY(tree.view.index_of_key(tree.path(QStringLiteral("zelvorant"))).isValid());

        // Beside a selected file.
        tree.select(tree.path(QStringLiteral("zelvorant/notes.csv")));
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::ok(QStringLiteral("beside")));
            tree.mgr->on_new_folder();
        }
        QVERIFY(QFileInfo(tree.path(QStringLiteral("zelvorant/beside"))).isDir());
        QVERIFY(tree.view.index_of_key(tree.path(QStringLiteral("zelvorant/beside"))).isValid());
    }

    void local_delete_asks_with_no_first_and_keeps_rows_it_could_not_delete()
    {
        LocalTree tree;
        touch(tree.path(QStringLiteral("zelvorant/a.csv")));
        touch(tree.path(QStringLiteral("zelvorant/full/b.csv")));
        tree.start();
        // Opens the way down to the folder, so that its row exists before it is selected.
        QVERIFY(tree.view.go_to_path(tree.path(QStringLiteral("zelvorant/full"))));

        tree.select(tree.path(QStringLiteral("zelvorant/full")));
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            tree.mgr->on_nav_tree_item_delete_request();
            // No is the default, so pressing Enter without reading deletes nothing.
            QCOMPARE(script.last().default_button, QMessageBox::No);
            QCOMPARE(script.last().text,
                     QStringLiteral("Are you sure to delete\nall files and folders under:\n") + tree.path("zelvorant/full"));
        }
        QVERIFY(QFileInfo::exists(tree.path(QStringLiteral("zelvorant/full/b.csv"))));
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
            // The folder is deleted although it still holds b.csv, and its row goes with it.
            tree.mgr->on_nav_tree_item_delete_request();
        }
        QVERIFY(!QFileInfo::exists(tree.path(QStringLiteral("zelvorant/full"))));
        QVERIFY(!tree.view.index_of_key(tree.path(QStringLiteral("zelvorant/full"))).isValid());

        // Gone from the disk behind the tree's back: the failure is shown and the row stays.
        tree.select(tree.path(QStringLiteral("zelvorant/a.csv")));
        QVERIFY(QFile::remove(tree.path(QStringLiteral("zelvorant/a.csv"))));
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
            tree.mgr->on_nav_tree_item_delete_request();
            // The confirmation comes first, then the message about the failure.
            QCOMPARE(script.count(), 2);
            QVERIFY(script.last().text.contains(QStringLiteral("does not exist")));
        }
        QVERIFY(tree.view.index_of_key(tree.path(QStringLiteral("zelvorant/a.csv"))).isValid());
    }
};

// A plain function in place of main, so that a caller can run this test and use the result: zero
// when all passed, nonzero otherwise.
int run_tst_explorer_tree(int argc, char **argv)
{
    TstExplorerTree test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_explorer_tree.moc"
