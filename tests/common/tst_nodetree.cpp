// The generic tree model (index arithmetic, structure changes, lookups, flags, hash values) and
// the tree view, driven through the directory family with a model tester attached throughout.
#include "common/nodetree.h"

#include <QAbstractItemModelTester>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using Dir = ZLVDirectoryTreeElement;

// The key doubles as the path: the name is the part after the last slash, so "a/x" gives "x", and
// a key without a slash, such as "b", is its own name. The size is a fixed 10 and there are no
// children.
static Dir::Ptr file(const QString &key, bool disabled = false)
{
    return std::make_shared<Dir>(key.section(QLatin1Char('/'), -1), key, QString(), 10, false,
                                 std::nullopt, std::vector<Dir::Ptr>{}, false, std::nullopt, disabled);
}

// Passing children with loaded set to false models a folder that still holds its placeholder, as
// c/ does in sample_tree().
static Dir::Ptr folder(const QString &key, std::vector<Dir::Ptr> children, bool loaded = true)
{
    return std::make_shared<Dir>(key.section(QLatin1Char('/'), -1), key, QString(), std::nullopt,
                                 true, std::nullopt, std::move(children), loaded);
}

// a/ (a/x, a/y/ (a/y/z), a/w), b, c/ (Loading...)
static std::vector<Dir::Ptr> sample_tree()
{
    // Each call builds new elements, so two calls give trees with equal keys but separate objects.
    // hash_values() depends on that, and tests may change the elements freely.
    return {folder("a", {file("a/x"), folder("a/y", {file("a/y/z")}), file("a/w")}), file("b"),
            folder("c", {Dir::dummy_element()}, false)};
}

// Reads the rows through index() and get_element(), so the answer is what the model holds and not
// what the elements' own child lists say. The two differ after refresh_children() or
// delete_node(). An invalid parent lists the root rows.
static QStringList keys_under(const ZLVDirectoryTreeModel &m, const QModelIndex &parent)
{
    QStringList keys;
    for (int r = 0; r < m.rowCount(parent); ++r)
        keys << m.get_element(m.index(r, 0, parent))->key;
    return keys;
}

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table for the slot of the same name, which then runs once per
// row.
class TstNodeTree : public QObject
{
    Q_OBJECT

private slots:
    void generated_uuids();
    void construction_walks_the_whole_tree();
    void index_and_parent_answers();
    void rows_that_do_not_exist_give_invalid_indexes();
    void refresh_children_data();
    void refresh_children();
    void add_child_appends_a_row();
    void delete_node_keeps_positions_and_elements();
    void removed_nodes_live_until_the_views_are_told();
    void reset_data_reaches_nested_rows();
    void flags_follow_disabled();
    void find_by_uuid_data();
    void find_by_uuid();
    void find_by_uuid_takes_the_first_depth_first();
    void hash_values();
    void view_drops_presses_on_disabled_rows();
    void delegate_leaves_disabled_items_alone();
};

void TstNodeTree::generated_uuids()
{
    const TreeElement a, b;
    // Lower case, no braces, a 4 at the start of the third group (the version) and 8, 9, a or b at
    // the start of the fourth (the variant). The braces that QUuid::toString() adds by default
    // would fail here.
    const QRegularExpression canonical(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QVERIFY2(canonical.match(a.uuid).hasMatch(), qPrintable(a.uuid));
    QVERIFY(a.uuid != b.uuid);
    // A uuid that is passed in is kept as it stands, with no check of its form.
    QCOMPARE(TreeElement(QStringLiteral("given")).uuid, QStringLiteral("given"));
}

void TstNodeTree::construction_walks_the_whole_tree()
{
    ZLVDirectoryTreeModel m(sample_tree());
    // The tester listens to the model's signals and checks its answers again after each change; in
    // this mode a broken rule becomes a test failure.
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(keys_under(m, {}), QStringList({"a", "b", "c"}));
    const QModelIndex a = m.index(0, 0);
    QCOMPARE(keys_under(m, a), QStringList({"a/x", "a/y", "a/w"}));
    // A node stores its own row number, which has to equal the row it was reached through.
    for (int r = 0; r < 3; ++r)
        QCOMPARE(m.get_node(m.index(r, 0, a))->row, r);
    QCOMPARE(keys_under(m, m.index(1, 0, a)), QStringList({"a/y/z"}));
    // Elements are shared, not copied.
    QCOMPARE(m.get_node(a)->ref.get(), m.root_elements[0].get());
    // The same sharing has to hold one level down, for a/y.
    QCOMPARE(m.get_node(m.index(1, 0, a))->ref.get(), m.root_elements[0]->sub_elements[1].get());
}

void TstNodeTree::index_and_parent_answers()
{
    ZLVDirectoryTreeModel m(sample_tree());
    const QModelIndex a = m.index(0, 0);
    const QModelIndex y = m.index(1, 0, a);
    // Column 3 is taken on purpose, to show below that the column does not leak into the parent's
    // index.
    const QModelIndex z_col3 = m.index(0, 3, y);
    QVERIFY(z_col3.isValid());
    QCOMPARE(m.get_element(z_col3)->key, QStringLiteral("a/y/z"));
    // A grandchild's parent is its parent's row in column 0, whatever the grandchild's column.
    QCOMPARE(m.parent(z_col3), y);
    QCOMPARE(m.parent(z_col3).column(), 0);
    QVERIFY(!m.parent(a).isValid());
    QVERIFY(!m.parent(QModelIndex()).isValid());
    // All columns of a row share one node.
    QCOMPARE(m.get_node(m.index(1, 2)), m.get_node(m.index(1, 0)));
    // An invalid index stands for the root, which has no node, so callers have to expect null.
    QCOMPARE(TreeModel::get_node(QModelIndex()), nullptr);
}

void TstNodeTree::rows_that_do_not_exist_give_invalid_indexes()
{
    ZLVDirectoryTreeModel m(sample_tree());
    const QModelIndex a = m.index(0, 0);
    // a has three children, so rows 0 to 2 exist under it; the root also has three rows, which
    // makes 3 the first missing one there.
    QVERIFY(!m.index(5, 0, a).isValid());
    QVERIFY(!m.index(3, 0).isValid());
    QVERIFY(!m.index(0, 0, m.index(1, 0)).isValid()); // a file has no children
    QVERIFY(!m.index(-1, 0).isValid());
    // Columns count from 0, so COLUMN_COUNT itself is one past the last.
    QVERIFY(!m.index(0, ZLVDirectoryTreeModel::COLUMN_COUNT).isValid());
    ZLVDirectoryTreeModel empty({});
    QVERIFY(!empty.index(0, 0).isValid());
    QCOMPARE(empty.rowCount(), 0);
}

void TstNodeTree::refresh_children_data()
{
    QTest::addColumn<int>("folder_row");
    QTest::addColumn<QStringList>("new_keys");
    QTest::newRow("loaded folder to three") << 0 << QStringList({"a/1", "a/2", "a/3"});
    QTest::newRow("loaded folder to none") << 0 << QStringList();
    // Row 2 is c/, whose single child is the "Loading..." placeholder. This is the usual first
    // listing of a folder: one row goes and three come.
    QTest::newRow("placeholder to three") << 2 << QStringList({"c/1", "c/2", "c/3"});
    // The placeholder has to go even when nothing replaces it, which leaves a folder with no rows.
    QTest::newRow("placeholder to none") << 2 << QStringList();
}

void TstNodeTree::refresh_children()
{
    QFETCH(int, folder_row);
    QFETCH(QStringList, new_keys);
    ZLVDirectoryTreeModel m(sample_tree());
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // This is a copy of the pointer list, so the last check compares identities: the same elements
    // in the same order.
    const auto before = m.root_elements[std::size_t(folder_row)]->sub_elements;
    std::vector<Dir::Ptr> children;
    for (const auto &k : new_keys)
        children.push_back(file(k));
    const QModelIndex idx = m.index(folder_row, 1); // any column of the row
    m.refresh_children(idx, children);
    const QModelIndex folder_idx = m.index(folder_row, 0);
    QCOMPARE(keys_under(m, folder_idx), new_keys);
    // With no new keys the loop does not run, and the key comparison above has already shown that
    // the folder is empty.
    for (int r = 0; r < m.rowCount(folder_idx); ++r) {
        QCOMPARE(m.get_node(m.index(r, 0, folder_idx))->row, r);
        // The parent is the column 0 index, although the refresh was started from column 1.
        QCOMPARE(m.parent(m.index(r, 0, folder_idx)), folder_idx);
    }
    // The element's own child list is not touched.
    QCOMPARE(m.root_elements[std::size_t(folder_row)]->sub_elements, before);
}

void TstNodeTree::add_child_appends_a_row()
{
    ZLVDirectoryTreeModel m(sample_tree());
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    const QModelIndex a = m.index(0, 0);
    m.add_child(a, file("a/new"));
    QCOMPARE(inserted.count(), 1);
    // The signal's arguments are parent, first and last. Rows 0 to 2 were taken, so the new one is
    // announced as row 3.
    QCOMPARE(inserted.at(0).at(1).toInt(), 3);
    QCOMPARE(keys_under(m, a), QStringList({"a/x", "a/y", "a/w", "a/new"}));
    QCOMPARE(m.get_node(m.index(3, 0, a))->row, 3);
    // A child of another family is refused and changes nothing.
    QVERIFY_THROWS_EXCEPTION(ZLVError, m.add_child(a, std::make_shared<ZLVFileTransferTreeElement>("p", 1, 0)));
    // The refused child was thrown out before any row was added: still the three original rows
    // plus a/new.
    QCOMPARE(m.rowCount(a), 4);
}

void TstNodeTree::delete_node_keeps_positions_and_elements()
{
    ZLVDirectoryTreeModel m(sample_tree());
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // A child row: the parent loses one row, the later sibling's parent answer still holds.
    const QModelIndex a = m.index(0, 0);
    // Removing a/x moves a/y from row 1 to row 0 and a/w from 2 to 1, so the stored row numbers of
    // the later siblings have to move too.
    m.delete_node(m.index(0, 0, a));
    QCOMPARE(keys_under(m, a), QStringList({"a/y", "a/w"}));
    const QModelIndex y = m.index(0, 0, a);
    // A stale row number in a/y would make this parent answer point to row 1, which is now a/w.
    QCOMPARE(m.parent(m.index(0, 0, y)), y);
    // Deleting drops the model's row alone. The element a still lists its three children.
    QCOMPARE(m.root_elements[0]->sub_elements.size(), std::size_t(3));
    // A root row.
    m.delete_node(m.index(0, 0));
    QCOMPARE(keys_under(m, {}), QStringList({"b", "c"}));
    // c moved from root row 2 to row 1, and its placeholder has to name the new row as its parent.
    QCOMPARE(m.parent(m.index(0, 0, m.index(1, 0))), m.index(1, 0));
    QCOMPARE(m.root_elements.size(), std::size_t(3));
}

void TstNodeTree::removed_nodes_live_until_the_views_are_told()
{
    ZLVDirectoryTreeModel m(sample_tree());
    const QModelIndex a = m.index(0, 0);
    QString key_seen;
    // A listener that reads the rows while they are being removed must find them intact.
    connect(&m, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [&](const QModelIndex &parent, int first, int) {
                // The slot runs directly inside the model's call, so the row is looked up before
                // the removal is finished. If the nodes were freed before the signal, this would
                // read freed memory.
                key_seen = m.get_element(m.index(first, 0, parent))->key;
            });
    m.delete_node(m.index(1, 0, a));
    QCOMPARE(key_seen, QStringLiteral("a/y"));
    // a now holds a/x and a/w. Replacing them with nothing announces the removal first, and the
    // first row still reads as a/x.
    m.refresh_children(a, std::vector<Dir::Ptr>{});
    QCOMPARE(key_seen, QStringLiteral("a/x"));
}

void TstNodeTree::reset_data_reaches_nested_rows()
{
    ZLVDirectoryTreeModel m(sample_tree());
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    // The element is changed behind the model's back, so no signal goes out until reset_data() is
    // called.
    m.root_elements[0]->sub_elements[1]->sub_elements[0]->total_rows = 12345;
    m.reset_data();
    const QModelIndex z = m.index(0, 0, m.index(1, 0, m.index(0, 0)));
    bool covered = false;
    // A dataChanged range covers rows under one parent, so a range over the root rows says nothing
    // about a/y/z. Some signal must have the same parent as z, a row span that includes it and a
    // last column that reaches the total rows.
    for (const auto &args : changed) {
        const auto tl = args.at(0).value<QModelIndex>();
        const auto br = args.at(1).value<QModelIndex>();
        covered |= tl.parent() == z.parent() && tl.row() <= z.row() && br.row() >= z.row()
            && br.column() >= ZLVDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS;
    }
    QVERIFY(covered);
    // 12345 rows are shown in thousands: 12345 / 1000 is about 12.3, cut to "~12K".
    QCOMPARE(m.data(z.siblingAtColumn(ZLVDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS)).toString(),
             QStringLiteral("~12K"));
}

void TstNodeTree::flags_follow_disabled()
{
    ZLVDirectoryTreeModel m({file("on"), file("off", true)});
    QCOMPARE(m.flags(m.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    QCOMPARE(m.flags(m.index(1, 0)), Qt::NoItemFlags);
    // The flags belong to the row, so a later column is as disabled as the first.
    QCOMPARE(m.flags(m.index(1, 3)), Qt::NoItemFlags);
    QCOMPARE(m.flags(QModelIndex()), Qt::NoItemFlags);
    // The mark is read at each call.
    m.root_elements[1]->disabled = false;
    QCOMPARE(m.flags(m.index(1, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

void TstNodeTree::find_by_uuid_data()
{
    // This names a row or a kind of wrong input, not the uuid itself: uuids are generated on each
    // run, so the test looks up the real one.
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("expected_key");
    QTest::newRow("root") << "b" << "b";
    QTest::newRow("grandchild") << "a/y/z" << "a/y/z";
    QTest::newRow("upper case") << "UPPER" << "";
    QTest::newRow("prefix only") << "PREFIX" << "";
    // An empty search text must not match a row.
    QTest::newRow("empty text") << "" << "";
    QTest::newRow("unknown") << "nothing" << "";
}

void TstNodeTree::find_by_uuid()
{
    QFETCH(QString, which);
    QFETCH(QString, expected_key);
    ZLVDirectoryTreeModel m(sample_tree());
    const auto z = m.root_elements[0]->sub_elements[1]->sub_elements[0];
    // Names that are not mapped below, here "" and "nothing", are searched for as they stand.
    QString uuid = which;
    if (which == "b")
        uuid = m.root_elements[1]->uuid;
    else if (which == "a/y/z")
        uuid = z->uuid;
    else if (which == "UPPER")
        uuid = z->uuid.toUpper();
    else if (which == "PREFIX")
        uuid = z->uuid.left(8);
    const QModelIndex found = m.find_by_uuid(uuid);
    // A null QString compares equal to an empty one, so a missed lookup matches the empty expected
    // key.
    QCOMPARE(found.isValid() ? m.get_element(found)->key : QString(), expected_key);
}

void TstNodeTree::find_by_uuid_takes_the_first_depth_first()
{
    // Rows with the same uuid: the one met first depth first wins (a child of row 0 before row 1).
    ZLVDirectoryTreeModel twice(sample_tree());
    // b is root row 1 and a/w is the third child of root row 0. A search level by level would meet
    // b first; depth first meets a/w. The uuid is changed after the model was built, so the lookup
    // has to read it from the element.
    twice.root_elements[1]->uuid = twice.root_elements[0]->sub_elements[2]->uuid;
    QCOMPARE(twice.get_element(twice.find_by_uuid(twice.root_elements[1]->uuid))->key, QStringLiteral("a/w"));
    QVERIFY(!ZLVDirectoryTreeModel({}).find_by_uuid(QString()).isValid());
}

void TstNodeTree::hash_values()
{
    ZLVDirectoryTreeModel e1({}), e2({});
    // Two empty models have no rows to tell them apart, yet their values must differ.
    QVERIFY(e1.hash_value() != e2.hash_value());
    const auto shared = sample_tree();
    // Two models over the same elements agree, so the value does not depend on the model object
    // when there are rows.
    QCOMPARE(ZLVDirectoryTreeModel(shared).hash_value(), ZLVDirectoryTreeModel(shared).hash_value());
    // Equal keys in separately built elements are not enough for an equal value. The cloud family
    // differs here: its value follows content.
    QVERIFY(ZLVDirectoryTreeModel(sample_tree()).hash_value()
            != ZLVDirectoryTreeModel(sample_tree()).hash_value());
}

void TstNodeTree::view_drops_presses_on_disabled_rows()
{
    QWidget holder;
    ZLVTreeView view(&holder);
    auto locked_folder = folder("locked", {file("locked/x")});
    // The folder has a loaded child, so the view gives it a branch arrow although it is disabled.
    locked_folder->disabled = true;
    ZLVDirectoryTreeModel m({file("first"), file("off", true), file("third"),
                             folder("c", {Dir::dummy_element()}, false), locked_folder});
    view.setModel(&m);
    // All rows must fit into the viewport, since the presses below are aimed at the rows'
    // rectangles.
    holder.resize(600, 400);
    view.resize(600, 400);
    holder.show();
    QVERIFY(QTest::qWaitForWindowExposed(&holder));
    // The placeholder under c has no rectangle to click until its folder is open.
    view.expand(m.index(3, 0));

    // The click goes to the viewport because visualRect() answers in viewport coordinates.
    auto press = [&](const QModelIndex &idx) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(idx).center());
    };
    press(m.index(0, 0));
    QCOMPARE(view.currentIndex(), m.index(0, 0));
    // Three ways to hit a disabled row: its first column, a later column, and a placeholder inside
    // an enabled folder. Current row and selection must both stay on the first file.
    for (const auto &disabled : {m.index(1, 0), m.index(1, 2), m.index(0, 0, m.index(3, 0))}) {
        press(disabled);
        QCOMPARE(view.currentIndex(), m.index(0, 0));
        QCOMPARE(view.selectionModel()->selectedRows(), QModelIndexList{m.index(0, 0)});
    }
    press(m.index(2, 0));
    QCOMPARE(view.currentIndex(), m.index(2, 0));
    // The standard handling would open a disabled folder pressed on its branch arrow.
    const QModelIndex locked = m.index(4, 0);
    const QRect r = view.visualRect(locked);
    // The arrow lies in the indentation to the left of the item's rectangle, so half an
    // indentation further left hits its middle.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(r.left() - view.indentation() / 2, r.center().y()));
    QVERIFY(!view.isExpanded(locked));
    // Below the rows the standard handling runs: it clears the selection.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(10, view.viewport()->height() - 5));
    // Row 2 was selected before this click, so an empty list shows that the press was not dropped.
    QVERIFY(view.selectionModel()->selectedRows().isEmpty());
}

void TstNodeTree::delegate_leaves_disabled_items_alone()
{
    ZLVDirectoryTreeModel m({file("on"), file("off", true)});
    QWidget holder;
    ZLVTreeView view(&holder);
    view.setModel(&m);
    auto *delegate = qobject_cast<DisabledElementsAreNotClickableDelegate *>(view.itemDelegate());
    // The cast gives null if the view uses another delegate; stopping here keeps the calls below
    // from using it.
    QVERIFY(delegate);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QStyleOptionViewItem option;
    QVERIFY(!delegate->editorEvent(&release, &m, option, m.index(1, 0)));
    // False means the event was not consumed. The enabled row gives false as well, since its flags
    // do not include a user checkbox.
    QVERIFY(!delegate->editorEvent(&release, &m, option, m.index(0, 0)));
}

// A plain function in place of a main() of its own, so a shared runner can call it. The caller
// must have created a QApplication first, because the view tests make widgets. The result is 0
// when all tests pass.
int run_tst_nodetree(int argc, char **argv)
{
    TstNodeTree test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_nodetree.moc"
