// What each tree family shows: texts, icons, colours, headers, lookups and progress.
#include "common/nodetree.h"

#include "platformbase/iconbank.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QAbstractItemModelTester>
#include <QBrush>
#include <QGuiApplication>
#include <QPalette>
#include <QTest>
#include <QTimeZone>

using Dir = ZLVDirectoryTreeElement;
using Cloud = ZLVCloudNodeTreeElement;
using Transfer = ZLVFileTransferTreeElement;
using Conn = ExploreConnTreeElement;

// A key that is left out is a null string and falls back to the name. An empty key that is not
// null would be kept as empty.
static Dir::Ptr dir_entry(const QString &name, bool is_folder, std::optional<std::int64_t> size = {},
                          std::optional<std::int64_t> total_rows = {}, const QString &key = {})
{
    return std::make_shared<Dir>(name, key.isNull() ? name : key, QString(), size, is_folder,
                                 std::nullopt, std::vector<Dir::Ptr>{}, true, total_rows);
}

// QIcon has no equality operator, so icons are compared by cache key, which copies of one icon
// share. A missing value gives 0, as a null icon does.
static qint64 icon_key(const QVariant &v)
{
    return v.isValid() ? qvariant_cast<QIcon>(v).cacheKey() : 0;
}

// All figures are fixed, so two calls with the same arguments give elements with equal content.
// cloud_hash_follows_content() needs that.
static Cloud::Ptr worker(const QString &state, bool ready, const QString &id = "i-1")
{
    Cloud::Fields f;
    f.state = state;
    f.ready = ready;
    f.name = "w";
    f.instance_id = id;
    f.instance_type = "t3.large";
    f.cpu_cores = 2;
    f.total_memory_gb = 8.0;
    f.free_memory_gb = 4.0;
    f.disk_total = 1 << 30;
    // Half of the total, 2^29 of 2^30 bytes, to agree with the 50 percent set below. The
    // percentage is a separate field and is not worked out from these two.
    f.disk_free = 1 << 29;
    f.disk_free_percentage = 50.0;
    f.workers = 1;
    f.max_workers = 4;
    return std::make_shared<Cloud>(f);
}

// The cell tests ask the model through data(), headerData() and flags(), so they pin what a view
// receives, whichever class produces the text.
class TstNodeTreeFamilies : public QObject
{
    Q_OBJECT

private slots:
    void testers_accept_every_family();

    void directory_cells_data();
    void directory_cells();
    void directory_icons_data();
    void directory_icons();
    void directory_placeholder();
    void directory_time_text();
    void directory_headers();
    void find_by_key_data();
    void find_by_key();

    void cloud_texts_data();
    void cloud_texts();
    void cloud_state_looks_data();
    void cloud_state_looks();
    void cloud_disk_percentage_data();
    void cloud_disk_percentage();
    void cloud_colours_on_a_dark_palette();
    void cloud_hash_follows_content_data();
    void cloud_hash_follows_content();

    void transfer_progress();
    void transfer_texts();

    void connection_factories();
    void connection_cells();
    void connection_type_names();
};

void TstNodeTreeFamilies::testers_accept_every_family()
{
    using Report = QAbstractItemModelTester::FailureReportingMode;
    // The first row is a folder that still holds its placeholder, so the refresh below removes one
    // row and inserts another.
    ZLVDirectoryTreeModel dirs({std::make_shared<Dir>("f", "f", "", std::nullopt, true, std::nullopt,
                                                      std::vector<Dir::Ptr>{Dir::dummy_element()}, false),
                                dir_entry("x.csv", false, 10, 5)});
    QAbstractItemModelTester t1(&dirs, Report::QtTest);
    dirs.refresh_children(dirs.index(0, 0), std::vector<Dir::Ptr>{dir_entry("f/a", false, 1)});
    dirs.add_child(dirs.index(0, 0), dir_entry("f/b", true));
    // f/a is the first of two children at this point, so deleting it also moves f/b up to row 0.
    dirs.delete_node(dirs.find_by_key("f/a"));
    dirs.reset_data();

    Cloud::Fields nested_fields;
    nested_fields.state = "RUNNING";
    // A worker can have rows below it as well. The nested one gets its own instance id.
    nested_fields.sub_elements = {worker("STOPPED", false, "i-2")};
    ZLVCloudNodeTreeModel workers({worker("RUNNING", true), std::make_shared<Cloud>(nested_fields)});
    QAbstractItemModelTester t2(&workers, Report::QtTest);
    // The second worker loses its single child here, so the tester sees a parent row become empty.
    workers.delete_node(workers.index(0, 0, workers.index(1, 0)));

    // The second transfer has size 0, the case in which a percentage cannot be had by dividing.
    ZLVFileTransferTreeModel transfers({std::make_shared<Transfer>("/a", 100, 0),
                                        std::make_shared<Transfer>("/b", 0, 0)});
    QAbstractItemModelTester t3(&transfers, Report::QtTest);
    transfers.increment_completed_size("/a", 40);
    transfers.reset_file_transfer_rates();

    auto region = std::make_shared<CloudRegion>("AWS", "eu-west-1", "Europe (Ireland)");
    auto branch = Conn::create_region_element(region);
    // The children are added to the element before the model is built, because the constructor
    // walks the child lists; a later push would not create rows.
    branch->sub_elements.push_back(Conn::create_launch_new_element(region));
    branch->sub_elements.push_back(std::make_shared<Conn>("dir", region, Conn::Type::DIRECTORY));
    ExploreConnTreeModel conns({branch});
    QAbstractItemModelTester t4(&conns, Report::QtTest);
    // Row 1 below the region is the directory, which has no children yet, so this inserts the
    // first row under a leaf.
    conns.add_child(conns.index(1, 0, conns.index(0, 0)), std::make_shared<Conn>("leaf", region, Conn::Type::DIRECTORY));
}

void TstNodeTreeFamilies::directory_cells_data()
{
    QTest::addColumn<bool>("is_folder");
    QTest::addColumn<qint64>("size");      // -1: none
    QTest::addColumn<qint64>("total_rows"); // -1: none
    QTest::addColumn<QString>("size_text");
    QTest::addColumn<QString>("rows_text");
    QTest::newRow("no size, no rows") << false << -1LL << -1LL << "" << "";
    // Zero is shown as blank, the same as no figure at all, both for the size and for the rows.
    QTest::newRow("zero") << false << 0LL << 0LL << "" << "";
    // 999 is the last count shown as it is; from the thousands on the text is an estimate marked
    // with "~".
    QTest::newRow("bytes, plain rows") << false << 512LL << 999LL << "512 bytes" << "999";
    // 2048 / 1024 is exactly 2, and 12345 / 1000 is about 12.3, shown without decimals.
    QTest::newRow("KB never estimated, K rows") << false << 2048LL << 12345LL << "2 KB" << "~12K";
    // 1536 / 1024 is 1.5, which rounds to "2 KB", while the millions keep one decimal: 2500000
    // gives 2.5.
    QTest::newRow("millions") << false << 1536LL << 2500000LL << "2 KB" << "~2.5M";
    // A whole number of millions drops its decimal: "~3M", not "~3.0M". The unit stays "bytes" for
    // a single byte.
    QTest::newRow("whole millions") << false << 1LL << 3000000LL << "1 bytes" << "~3M";
    // The folder is given a size of 4096 and still shows none.
    QTest::newRow("folder has no size") << true << 4096LL << -1LL << "" << "";
}

void TstNodeTreeFamilies::directory_cells()
{
    QFETCH(bool, is_folder);
    QFETCH(qint64, size);
    QFETCH(qint64, total_rows);
    QFETCH(QString, size_text);
    QFETCH(QString, rows_text);
    // The table columns are plain numbers, so a negative value stands for an empty optional. Zero
    // stays a real value, which the "zero" row needs.
    auto opt = [](qint64 v) { return v < 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(v); };
    ZLVDirectoryTreeModel m({dir_entry("n", is_folder, opt(size), opt(total_rows))});
    QCOMPARE(m.data(m.index(0, ZLVDirectoryTreeModel::COLUMN_INDEX_SIZE)).toString(), size_text);
    QCOMPARE(m.data(m.index(0, ZLVDirectoryTreeModel::COLUMN_INDEX_TOTAL_ROWS)).toString(), rows_text);
    // dir_entry() sets no time, so the cell has to be blank.
    QCOMPARE(m.data(m.index(0, ZLVDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED)).toString(), QString());
    QCOMPARE(m.data(m.index(0, 0)).toString(), QStringLiteral("n"));
}

void TstNodeTreeFamilies::directory_icons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("is_folder");
    QTest::addColumn<QString>("icon");
    // The folder check comes before the extension check.
    QTest::newRow("folder named .csv") << "t.csv" << true << "folder_mini_icon";
    QTest::newRow("csv") << "t.csv" << false << "table_mini_icon";
    // The extension is compared with its letter case, so an upper-case one falls through to the
    // icon for other files.
    QTest::newRow("upper-case CSV") << "t.CSV" << false << "other_mini_icon";
    QTest::newRow("parquet") << "t.parquet" << false << "table_mini_icon";
    QTest::newRow("part") << "t.part" << false << "table_mini_icon";
    QTest::newRow("xlsx") << "t.xlsx" << false << "xl_mini_icon";
    // The extension comes from the shared constant, so this row follows it if it changes.
    QTest::newRow("worksheet") << QString("t") + CoreDef::APP_FILE_TYPE << false << "zelvorant_mini_icon";
    QTest::newRow("notebook") << "t.ipynb" << false << "notebook_mini_icon";
    QTest::newRow("shell") << "t.sh" << false << "script_mini_icon";
    QTest::newRow("python") << "t.py" << false << "python_mini_icon";
    QTest::newRow("other") << "t.txt" << false << "other_mini_icon";
}

void TstNodeTreeFamilies::directory_icons()
{
    QFETCH(QString, name);
    QFETCH(bool, is_folder);
    QFETCH(QString, icon);
    ZLVDirectoryTreeModel m({dir_entry(name, is_folder)});
    // The expected icon is looked up by name in the same icon bank the application uses, so equal
    // cache keys mean the very same icon.
    QCOMPARE(icon_key(m.data(m.index(0, 0), Qt::DecorationRole)), icons_glbl().get_icon(icon).cacheKey());
    QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
}

void TstNodeTreeFamilies::directory_placeholder()
{
    const auto a = Dir::dummy_element(), b = Dir::dummy_element();
    // Many folders can wait at the same time, and each placeholder must be a row of its own for
    // lookups by uuid.
    QVERIFY(a->uuid != b->uuid);
    QVERIFY(a->disabled);
    // The placeholder must not ask to be loaded itself, or showing it would start another load.
    QVERIFY(!a->needs_load());
    ZLVDirectoryTreeModel m({a});
    QCOMPARE(m.data(m.index(0, 0)).toString(), QStringLiteral("Loading..."));
    QCOMPARE(icon_key(m.data(m.index(0, 0), Qt::DecorationRole)), icons_glbl().other_mini_icon.cacheKey());
    QCOMPARE(m.flags(m.index(0, 0)), Qt::NoItemFlags);
    // A folder counts as needing a load while its children_loaded flag is false.
    const auto unlisted = std::make_shared<Dir>("f", "f", "", std::nullopt, true, std::nullopt,
                                                std::vector<Dir::Ptr>{a}, false);
    QVERIFY(unlisted->needs_load());
    // The flag alone decides: the placeholder is still in the child list when needs_load() turns
    // false.
    unlisted->children_loaded = true;
    QVERIFY(!unlisted->needs_load());
}

void TstNodeTreeFamilies::directory_time_text()
{
    // A time in UTC makes the text independent of the zone of the machine that runs the test. The
    // single-digit values check that the parts are padded with zeros.
    const QDateTime utc(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone::utc());
    const auto e = std::make_shared<Dir>("n", "n", "", 1, false, utc, std::vector<Dir::Ptr>{}, false);
    // The text is already stored on the element when it is built, with two spaces between date and
    // time and the zone in brackets.
    QCOMPARE(e->last_modified_text, QStringLiteral("2024-03-05  14:07:09 (UTC)"));
    ZLVDirectoryTreeModel m({e});
    // The identity text is the same in every column.
    const QString ident = e->uuid + "##n##";
    for (int c = 0; c < ZLVDirectoryTreeModel::COLUMN_COUNT; ++c)
        QCOMPARE(m.data(m.index(0, c), Qt::WhatsThisRole).toString(), ident);
}

void TstNodeTreeFamilies::directory_headers()
{
    ZLVDirectoryTreeModel m({});
    const QStringList texts{"Name", "Last Modified", "Size", "Total Rows"};
    for (int s = 0; s < 4; ++s)
        QCOMPARE(m.headerData(s, Qt::Horizontal).toString(), texts[s]);
    // There are four sections, 0 to 3, so 4 is the first without a title.
    QVERIFY(!m.headerData(4, Qt::Horizontal).isValid());
    QVERIFY(!m.headerData(0, Qt::Vertical).isValid());
    QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

void TstNodeTreeFamilies::find_by_key_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("found_name"); // empty: no row
    QTest::newRow("root") << "a/b" << "b";
    // "a/b" is in the tree and is a prefix of this key. The whole key has to match.
    QTest::newRow("not a longer key") << "a/bc" << "";
    // Both "a/b" and "a/B" exist, and "a/b" comes first. A search that ignored letter case would
    // return "b" here.
    QTest::newRow("letter case counts") << "a/B" << "B";
    // The search walks the model's rows, so it does not matter whether a view has the folder open.
    QTest::newRow("collapsed loaded folder") << "a/d/deep.csv" << "deep.csv";
    // The placeholder's key is empty, so an empty search text does find a row. Code that has no
    // key to look for must check that before it calls find_by_key().
    QTest::newRow("empty key finds the placeholder") << "" << "Loading...";
    QTest::newRow("missing") << "zz" << "";
}

void TstNodeTreeFamilies::find_by_key()
{
    QFETCH(QString, key);
    QFETCH(QString, found_name);
    auto deep = std::make_shared<Dir>("d", "a/d", "", std::nullopt, true, std::nullopt,
                                      std::vector<Dir::Ptr>{dir_entry("deep.csv", false, 1, {}, "a/d/deep.csv")}, true);
    // This folder supplies the one row with an empty key.
    auto waiting = std::make_shared<Dir>("w", "a/w", "", std::nullopt, true, std::nullopt,
                                         std::vector<Dir::Ptr>{Dir::dummy_element()}, false);
    ZLVDirectoryTreeModel m({dir_entry("b", false, 1, {}, "a/b"), dir_entry("B", false, 1, {}, "a/B"),
                             deep, waiting});
    const QModelIndex found = m.find_by_key(key);
    // A missed lookup becomes a null string, which equals the empty name in the table. The
    // placeholder is told apart by its name, "Loading...".
    QCOMPARE(found.isValid() ? m.get_element(found)->name : QString(), found_name);
    QVERIFY(!ZLVDirectoryTreeModel({}).find_by_key("a").isValid());
}

void TstNodeTreeFamilies::cloud_texts_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<double>("total_mem");     // -1: none
    QTest::addColumn<double>("free_mem_pct");  // -1: none
    QTest::addColumn<qint64>("disk_total");    // -1: none
    QTest::addColumn<int>("gpus");
    QTest::addColumn<QStringList>("cells"); // ready, total mem, free mem %, total disk, gpu
    // The ready mark wins over the state: a stopped worker with the mark still reads "Ready!".
    // 2^30 bytes are shown as "1 GB", and the percentage keeps one decimal.
    QTest::newRow("ready in any state") << "STOPPED" << true << 16.0 << 12.5 << (1LL << 30) << 1
                                        << QStringList({"Ready!", "16.0 GB", "12.5", "1 GB", "1"});
    // "Waiting.." needs both a running state and a missing ready mark. A free memory of 0.0
    // percent, a disk of 0 bytes and no GPUs are all shown as blank.
    QTest::newRow("running not ready") << "RUNNING" << false << 7.5 << 0.0 << 0LL << 0
                                       << QStringList({"Waiting..", "7.5 GB", "", "", ""});
    // Total memory differs from the other figures: a known 0.0 is printed, and only a missing
    // value is blank.
    QTest::newRow("zero memory still shown") << "PENDING" << false << 0.0 << -1.0 << -1LL << 0
                                             << QStringList({"", "0.0 GB", "", "", ""});
    QTest::newRow("no figures") << "TERMINATED" << false << -1.0 << -1.0 << -1LL << 0
                                << QStringList({"", "", "", "", ""});
}

void TstNodeTreeFamilies::cloud_texts()
{
    QFETCH(QString, state);
    QFETCH(bool, ready);
    QFETCH(double, total_mem);
    QFETCH(double, free_mem_pct);
    QFETCH(qint64, disk_total);
    QFETCH(int, gpus);
    QFETCH(QStringList, cells);
    Cloud::Fields f;
    f.state = state;
    f.ready = ready;
    f.gpu_cores = gpus;
    // Negative table values leave the field as the default constructor made it, which stands for
    // "not known".
    if (total_mem >= 0)
        f.total_memory_gb = total_mem;
    if (free_mem_pct >= 0)
        f.free_memory_percentage = free_mem_pct;
    if (disk_total >= 0)
        f.disk_total = disk_total;
    ZLVCloudNodeTreeModel m({std::make_shared<Cloud>(f)});
    using M = ZLVCloudNodeTreeModel;
    // The order must be that of the cells column in the table, since both are read with the same
    // position.
    const QList<int> columns{M::COLUMN_INDEX_READY, M::COLUMN_INDEX_TOTAL_MEM,
                             M::COLUMN_INDEX_FREE_MEM_PERCENTAGE, M::COLUMN_INDEX_DISK_TOTAL,
                             M::COLUMN_INDEX_GPU_CORES};
    for (int i = 0; i < columns.size(); ++i)
        QCOMPARE(m.data(m.index(0, columns[i])).toString(), cells[i]);
    // Compared with node_state_text() itself, so this checks that the cell uses that function and
    // does not pin the wording.
    QCOMPARE(m.data(m.index(0, M::COLUMN_INDEX_STATE)).toString(), node_state_text(state));
}

void TstNodeTreeFamilies::cloud_state_looks_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("icon"); // empty: none
    QTest::addColumn<QString>("colour");
    // The ready mark changes the look of a running worker: green when it is set, orange while it
    // is missing.
    QTest::newRow("running ready") << "RUNNING" << true << "start_icon" << "green";
    QTest::newRow("running waiting") << "RUNNING" << false << "start_orange_icon" << "orange";
    // For a stopped worker the mark has no effect on icon or colour, unlike on the text in the
    // ready column.
    QTest::newRow("stopped, even ready") << "STOPPED" << true << "stop_icon" << "gray";
    QTest::newRow("shutting down") << "SHUTTING_DOWN" << false << "stop_icon" << "darkgray";
    QTest::newRow("stopping") << "STOPPING" << false << "stop_icon" << "darkgray";
    QTest::newRow("pending") << "PENDING" << false << "start_orange_icon" << "orange";
    QTest::newRow("starting") << "STARTING" << false << "start_orange_icon" << "orange";
    QTest::newRow("terminated") << "TERMINATED" << false << "terminate_icon" << "gray";
    QTest::newRow("no capacity") << "CAPACITY_NOT_AVAILABLE" << false << "start_orange_icon" << "orange";
    // An unknown state has a colour but no icon, so the cell must answer with no decoration value.
    QTest::newRow("unknown") << "UNKNOWN" << false << "" << "gray";
}

void TstNodeTreeFamilies::cloud_state_looks()
{
    QFETCH(QString, state);
    QFETCH(bool, ready);
    QFETCH(QString, icon);
    QFETCH(QString, colour);
    ZLVCloudNodeTreeModel m({worker(state, ready)});
    // An empty name expects 0, which is what icon_key() gives for a missing value.
    QCOMPARE(icon_key(m.data(m.index(0, 0), Qt::DecorationRole)),
             icon.isEmpty() ? 0 : icons_glbl().get_icon(icon).cacheKey());
    QVERIFY(!m.data(m.index(0, 1), Qt::DecorationRole).isValid());
    // The state colours the row, sampled here at three columns. The exact colours hold on a light
    // palette; on a dark one some are lifted, as cloud_colours_on_a_dark_palette() shows.
    for (int c : {0, 5, 14})
        QCOMPARE(m.data(m.index(0, c), Qt::ForegroundRole).value<QBrush>().color(), QColor(colour));
    QCOMPARE(m.data(m.index(0, 7), Qt::WhatsThisRole).toString(), m.root_elements[0]->uuid);
    QVERIFY(!m.data(m.index(0, 0), Qt::ToolTipRole).isValid());
}

void TstNodeTreeFamilies::cloud_disk_percentage_data()
{
    QTest::addColumn<double>("pct"); // -1: none
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("red");
    // The colour is decided on the exact value and the text on the rounded one: 9.6 is below the
    // limit of 10 and red, though the cell reads "10".
    QTest::newRow("low, rounded up") << 9.6 << "10" << true;
    // The limit itself is not low any more, so the same text "10" is now green.
    QTest::newRow("at the limit") << 10.0 << "10" << false;
    // A value halfway between two whole numbers goes to the even one: 12.5 gives 12 and 13.5 gives
    // 14. Rounding halves up would give 13 in the first case.
    QTest::newRow("tie to even down") << 12.5 << "12" << false;
    QTest::newRow("tie to even up") << 13.5 << "14" << false;
    // The text is blank for zero, but the cell still counts as low and is red.
    QTest::newRow("zero") << 0.0 << "" << true;
    // Without a figure there is nothing to warn about. Green is also the colour of a running,
    // ready worker, so the cell looks like the rest of its row.
    QTest::newRow("none") << -1.0 << "" << false;
}

void TstNodeTreeFamilies::cloud_disk_percentage()
{
    QFETCH(double, pct);
    QFETCH(QString, text);
    QFETCH(bool, red);
    Cloud::Fields f;
    // Running and ready gives the row its green, so red can come from the disk figure alone.
    f.state = "RUNNING";
    f.ready = true;
    if (pct >= 0)
        f.disk_free_percentage = pct;
    ZLVCloudNodeTreeModel m({std::make_shared<Cloud>(f)});
    const QModelIndex cell = m.index(0, ZLVCloudNodeTreeModel::COLUMN_INDEX_DISK_FREE_PERCENTAGE);
    QCOMPARE(m.data(cell).toString(), text);
    QCOMPARE(m.data(cell, Qt::ForegroundRole).value<QBrush>().color(), QColor(red ? "red" : "green"));
}

void TstNodeTreeFamilies::cloud_colours_on_a_dark_palette()
{
    const QPalette before = QGuiApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    QGuiApplication::setPalette(dark);
    ZLVCloudNodeTreeModel m({worker(QStringLiteral("RUNNING"), true), worker(QStringLiteral("STOPPED"), false)});
    // Both colours are read while the dark palette is set, because data() works them out when it
    // is called.
    const QColor ready = m.data(m.index(0, 0), Qt::ForegroundRole).value<QBrush>().color();
    const QColor stopped = m.data(m.index(1, 0), Qt::ForegroundRole).value<QBrush>().color();
    // The palette belongs to the whole application, and a failed check leaves the function at
    // once. Restoring it before the checks keeps a failure here from darkening the later tests.
    QGuiApplication::setPalette(before);
    // Dark green is lifted to stay readable; gray already is, and keeps its colour.
    QVERIFY(ready.lightness() > QColor("green").lightness() + 40);
    // The lift changes the lightness and keeps the hue, so the colour is still seen as green. Its
    // plain lightness is 64 of 255, so the lifted one has to be above 104; gray has 128 already.
    QCOMPARE(ready.hue(), QColor("green").hue());
    QCOMPARE(stopped, QColor("gray"));
}

void TstNodeTreeFamilies::cloud_hash_follows_content_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("free memory") << "free_mem";
    QTest::newRow("free disk") << "disk_free";
    QTest::newRow("free disk percentage") << "disk_pct";
    QTest::newRow("ready") << "ready";
    QTest::newRow("processes") << "workers";
    QTest::newRow("instance id") << "id";
}

void TstNodeTreeFamilies::cloud_hash_follows_content()
{
    QFETCH(QString, change);
    // Fresh elements with equal content: the shown list is kept.
    QCOMPARE(ZLVCloudNodeTreeModel({worker("RUNNING", true), worker("STOPPED", false, "i-2")}).hash_value(),
             ZLVCloudNodeTreeModel({worker("RUNNING", true), worker("STOPPED", false, "i-2")}).hash_value());
    // One field is changed per table row, directly on the element, and nothing else follows from
    // it: a new disk_free leaves the stored percentage at 50. A field left out of the hash would
    // therefore show up as a failure of its own row.
    auto changed = worker("RUNNING", true);
    if (change == "free_mem")
        changed->free_mem_gb = 3.5;
    else if (change == "disk_free")
        changed->disk_free = 1 << 20;
    else if (change == "disk_pct")
        changed->disk_free_percentage = 49.0;
    else if (change == "ready")
        changed->ready = false;
    else if (change == "workers")
        changed->workers = 2;
    else
        changed->instance_id = "i-9";
    // Both sides have one row with the same state and name, so the changed field is the single
    // difference.
    QVERIFY(ZLVCloudNodeTreeModel({worker("RUNNING", true)}).hash_value()
            != ZLVCloudNodeTreeModel({changed}).hash_value());
}

void TstNodeTreeFamilies::transfer_progress()
{
    // Rows 0 and 2 have the same path on purpose, and row 1 is an empty file.
    ZLVFileTransferTreeModel m({std::make_shared<Transfer>("/a", 200, 0),
                                std::make_shared<Transfer>("/empty", 0, 0),
                                std::make_shared<Transfer>("/a", 100, 0)});
    using M = ZLVFileTransferTreeModel;
    // A file of size 0 counts as fully transferred from the start; dividing by its size would give
    // no usable number.
    QCOMPARE(m.data(m.index(1, M::COLUMN_INDEX_COMPLETED_PERCENTAGE)).toDouble(), 100.0);
    QVERIFY(!m.all_completed());
    // A path that is not in the list is ignored without an error and leaves the rows as they were.
    m.increment_completed_size("/nowhere", 50);
    m.increment_completed_size("/a", 50);
    // 50 of 200 bytes.
    QCOMPARE(m.data(m.index(0, M::COLUMN_INDEX_COMPLETED_PERCENTAGE)).toDouble(), 25.0);
    // Only the upper row of a path receives packages, so the lower one never completes.
    m.increment_completed_size("/a", 250);
    // 50 + 250 makes 300 of 200 bytes. The percentage is not capped at 100, so a display must cope
    // with larger values.
    QCOMPARE(m.root_elements[0]->completed_percentage(), 150.0);
    QCOMPARE(m.root_elements[2]->completed_size, 0);
    QVERIFY(!m.all_completed());
    // The lower row is completed through its element, as the lookup by path stops at the upper
    // one.
    m.root_elements[2]->increment_completed_size(100);
    // Row 0 stands at 150 percent and still counts as completed, so the check is for at least the
    // full size.
    QVERIFY(m.all_completed());
    // The reset takes the completed sizes back to 0. The empty file stays at 100 percent, since
    // that does not depend on a count.
    m.reset_file_transfer_rates();
    QCOMPARE(m.root_elements[0]->completed_percentage(), 0.0);
    QCOMPARE(m.root_elements[1]->completed_percentage(), 100.0);
    QVERIFY(!m.all_completed());
    // With no rows there is nothing left to wait for, so the answer is true.
    QVERIFY(ZLVFileTransferTreeModel({}).all_completed());
    QVERIFY(ZLVFileTransferTreeModel({std::make_shared<Transfer>("/e", 0, 0)}).all_completed());
    // Paths are compared with their letter case.
    QCOMPARE(m.find_by_file_path("/A").isValid(), false);
}

void TstNodeTreeFamilies::transfer_texts()
{
    // The time is built in local time and turned into seconds, so the local text below is the same
    // in any zone.
    const double epoch = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)).toSecsSinceEpoch();
    ZLVFileTransferTreeModel m({std::make_shared<Transfer>("/p/f.csv", 1536, epoch)});
    QCOMPARE(m.data(m.index(0, 0)).toString(), QStringLiteral("/p/f.csv"));
    QCOMPARE(m.data(m.index(0, 1)).toString(), QStringLiteral("2 KB"));
    // The zone name in brackets depends on the machine, so the check ends at the opening bracket.
    QVERIFY(m.data(m.index(0, 2)).toString().startsWith("2024-03-05  14:07:09 ("));
    // The identity text of a transfer is its path, not its uuid, and it is given in the last
    // column too.
    QCOMPARE(m.data(m.index(0, 3), Qt::WhatsThisRole).toString(), QStringLiteral("/p/f.csv"));
    QVERIFY(!m.data(m.index(0, 0), Qt::DecorationRole).isValid());
    QCOMPARE(m.headerData(3, Qt::Horizontal).toString(), QStringLiteral("Completed %"));
    QVERIFY(!m.headerData(4, Qt::Horizontal).isValid());
}

void TstNodeTreeFamilies::connection_factories()
{
    auto region = std::make_shared<CloudRegion>("AWS", "eu-west-1", "Europe (Ireland)");
    auto launch1 = Conn::create_launch_new_element(region);
    auto launch2 = Conn::create_launch_new_element(std::make_shared<LocalRegion>());
    // The uuid is a fixed word and not generated, so a caller can recognise the entry. All such
    // rows share it, and find_by_uuid() would return the first.
    QCOMPARE(launch1->uuid, QStringLiteral("LAUNCH_NEW"));
    QCOMPARE(launch2->uuid, launch1->uuid);
    QCOMPARE(launch1->name, QStringLiteral("New Worker"));
    QVERIFY(launch1->is_launch_new() && !launch1->is_connection());
    auto branch = Conn::create_region_element(region);
    QCOMPARE(branch->name, QStringLiteral("Europe (Ireland)"));
    QVERIFY(branch->is_region() && !branch->is_connection());
    // Region branches get a new uuid on each call, even for the same region.
    QVERIFY(branch->uuid != Conn::create_region_element(region)->uuid);

    // The two flags are is_worker_node and ready, in that order: a connection served by a worker
    // that is not ready yet.
    DefinedConnectionFacts facts{"conn-1", region, ZLVConn::S3, true, false, QStringLiteral("i-7")};
    auto not_ready = Conn::create_from_defined_connection("c", facts);
    QVERIFY(not_ready->is_worker_connection() && not_ready->is_connection());
    // Such a connection is shown but cannot be chosen until its worker is ready.
    QVERIFY(not_ready->disabled);
    QCOMPARE(not_ready->uuid, QStringLiteral("conn-1"));
    QCOMPARE(*not_ready->node_instance_id, QStringLiteral("i-7"));
    facts.ready = true;
    QVERIFY(!Conn::create_from_defined_connection("c", facts)->disabled);
    facts.node_instance_id.reset();
    // A worker connection must name its instance, so a missing id is an error even when the worker
    // is ready.
    QVERIFY_THROWS_EXCEPTION(ZLVError, Conn::create_from_defined_connection("c", facts));
    // Not served by a worker: never disabled, the instance id passes through.
    facts.is_worker_node = false;
    auto plain = Conn::create_from_defined_connection("c", facts);
    // The id is still empty from the reset above, which is allowed for a connection without a
    // worker.
    QVERIFY(plain->is_non_worker_connection() && !plain->disabled && !plain->node_instance_id);

    // Every element owns its own child list.
    auto f1 = std::make_shared<Conn>("f", region, Conn::Type::DIRECTORY);
    auto f2 = std::make_shared<Conn>("f", region, Conn::Type::DIRECTORY);
    // Two elements built from the same arguments must not share a list, or a child added to one
    // would show up under both.
    f1->sub_elements.push_back(plain);
    QVERIFY(f2->sub_elements.empty());
    QVERIFY(f1->icon.isNull());
    ExploreConnTreeModel m({f1});
    // The child added before the model was built has become a row.
    QCOMPARE(m.rowCount(m.index(0, 0)), 1);
}

void TstNodeTreeFamilies::connection_cells()
{
    auto region = std::make_shared<CloudRegion>("AWS", "eu-west-1", "Europe (Ireland)");
    DefinedConnectionFacts facts{"conn-1", region, ZLVConn::S3, true, false, QStringLiteral("i-7")};
    // One row of each kind that matters here: a directory without an icon, a worker connection
    // that is not ready, and the launch entry.
    ExploreConnTreeModel m({std::make_shared<Conn>("folder", region, Conn::Type::DIRECTORY),
                            Conn::create_from_defined_connection("c", facts),
                            Conn::create_launch_new_element(region)});
    QCOMPARE(m.data(m.index(1, 0)).toString(), QStringLiteral("c"));
    QCOMPARE(m.data(m.index(1, 0), Qt::WhatsThisRole).toString(), QStringLiteral("conn-1"));
    QCOMPARE(icon_key(m.data(m.index(1, 0), Qt::DecorationRole)), icon_by_conn_type(ZLVConn::S3).cacheKey());
    // An element with a null icon answers with no value at all, so the view keeps no empty space
    // for it.
    QVERIFY(!m.data(m.index(0, 0), Qt::DecorationRole).isValid());
    // The worker is not ready, so the element is disabled and its row can be neither selected nor
    // clicked.
    QCOMPARE(m.flags(m.index(1, 0)), Qt::NoItemFlags);
    // Compared by address: the lookup returns the shared element itself.
    QCOMPARE(m.get_element(m.find_by_uuid("LAUNCH_NEW")), m.root_elements[2].get());
    QCOMPARE(m.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Connections"));
    QVERIFY(!m.headerData(0, Qt::Vertical).isValid());
    QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::DecorationRole).isValid());
    QVERIFY(!m.data(m.index(1, 0), Qt::ToolTipRole).isValid());
}

void TstNodeTreeFamilies::connection_type_names()
{
    // Turning a type into text and back must give the same type. This would also pass if the names
    // changed in both directions, so the next check pins one of them.
    for (auto t : {Conn::Type::NON_WORKER_CONNECTION, Conn::Type::WORKER_CONNECTION, Conn::Type::REGION,
                   Conn::Type::LAUNCH_NEW, Conn::Type::DIRECTORY})
        QCOMPARE(explore_conn_tree_element_type(to_string(t)), std::optional(t));
    QCOMPARE(to_string(Conn::Type::WORKER_CONNECTION), QStringLiteral("WORKER_CONNECTION"));
    // Names are matched with their letter case, and an unknown one gives an empty optional, not a
    // default type.
    QVERIFY(!explore_conn_tree_element_type("worker_connection"));
}

// Called by a shared runner like the other test class. The application object must exist before
// this, since the tests use icons and the application palette.
int run_tst_nodetree_families(int argc, char **argv)
{
    TstNodeTreeFamilies test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_nodetree_families.moc"
