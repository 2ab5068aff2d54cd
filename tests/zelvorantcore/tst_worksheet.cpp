/*
 * Tests worksheets from their data source through steps, statistics and pivots to saved files and
 * exports, mostly by driving a WorksheetManager and comparing what it holds with values worked out
 * by hand. The same executable also plays the child process: main looks for three command-line
 * flags before it starts Qt Test, and the tests that need a fresh process or a memory limit start
 * this program again with one of them and parse the JSON it prints. The tests share one temporary
 * folder and the sales.csv that initTestCase writes there, so a test that moves or rewrites that
 * file must put it back. The results of the stored-value process are kept in a member, filled once
 * before the rows that use them.
 */
#include "../testsupport/lockholder.h"
#include "test_files.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/engine/frame/dfstats.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/ws.h"
#include "zelvorantcore/sheets/wsfile.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>


namespace {

// A file that cannot be opened reads as an empty array, the same as an empty file. A test that
// compares contents before and after an action must therefore know that the file exists, for
// example because a save just succeeded.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes a frame from the query alone: no input frames are handed to run_sql, so the query has to
// produce its rows from literals, range() or a file it names. The column types are the engine's
// reading of the literals, which is why some queries cast, as in 1e300::DOUBLE.
DataFrame::Ptr frame(const QString &values_sql)
{
    return run_sql({}, values_sql);
}

ConnConfPtr local(const QString &path)
{
    return std::make_shared<LocalFileConnConf>(path);
}

// One stored step value of each kind, by name; the recipe of the fresh-process test holds one
// filter step per value, after the load step, in this order.
QList<std::pair<QString, QVariant>> stored_value_kinds()
{
    // The function runs several times, once to write the file, once to make the test rows and
    // again for the size check, and builds new objects each time. Two calls agree in order, type
    // name and stored form but not in pointers, so results have to be compared through
    // value_record. A new kind can go anywhere in the list, because the position is counted from
    // the same list on both sides.
    auto model = std::make_shared<ModelConfig>();
    model->model_name = QStringLiteral("cars_mpg");
    model->target = QStringLiteral("Miles_per_Gallon");
    model->re_sample_size = 400;
    model->problem_type = QStringLiteral("REGRESSION");
    model->limit_to_models = QStringLiteral("rf, lightgbm");
    model->feature_list = QStringList{QStringLiteral("Horsepower"), QStringLiteral("Weight_in_lbs")};
    model->score = 2.25;
    auto csv = std::make_shared<LocalFileConnConf>(QStringLiteral("/data/cars.csv"));
    csv->sampling_method = QStringLiteral("Top");
    // Several values are ones that a careless JSON form would change. -9007199254740993 is -(2^53
    // + 1), which a double rounds to -9007199254740992; 2.0 could come back as an integer;
    // infinity and not-a-number have no JSON number at all. The emoji takes two UTF-16 units, and
    // the map keys that start with a dollar sign could be taken for markers of the stored form
    // itself.
    return {
        {QStringLiteral("null"), QVariant()},
        {QStringLiteral("text"), QStringLiteral("col[Origin] == \"USA\" \u00e9\U0001F600")},
        {QStringLiteral("empty text"), QString(QLatin1String(""))},
        {QStringLiteral("true"), true},
        {QStringLiteral("false"), false},
        {QStringLiteral("integer"), QVariant::fromValue(qint64(-9007199254740993LL))},
        {QStringLiteral("number with a fraction"), 0.1},
        {QStringLiteral("whole number"), 2.0},
        {QStringLiteral("infinity"), -HUGE_VAL},
        {QStringLiteral("not a number"), std::nan("")},
        {QStringLiteral("date and time"),
         QDateTime(QDate(2014, 8, 11), QTime(13, 5, 7, 250), Qt::UTC)},
        {QStringLiteral("date"), QDate(2014, 8, 11)},
        {QStringLiteral("list"), QVariantList{qint64(1), QStringLiteral("a"), QVariant(), 1.5, QVariantList{}}},
        {QStringLiteral("map with tag-like keys"),
         QVariantMap{{QStringLiteral("$float"), qint64(1)}, {QStringLiteral("$$x"), QStringLiteral("y")},
                     {QStringLiteral("nested"), QVariantMap{{QStringLiteral("k"), QDate(2000, 1, 1)}}}}},
        {QStringLiteral("data source"), QVariant::fromValue(ConnConfPtr(csv))},
        {QStringLiteral("engine"), QVariant::fromValue(EngConf::create(ZLVEng::DASK))},
        {QStringLiteral("model options"), QVariant::fromValue(ModelConfigPtr(model))},
    };
}

// What a process knows of a stored value: its type and its stored form.
QJsonObject value_record(const QVariant &value)
{
    // The type name stands beside the form because the form alone may not tell two types apart: a
    // value that came back with the same JSON but as another type would otherwise pass. An invalid
    // QVariant has no type to name, so a fixed word stands in for it.
    return {{QStringLiteral("type"), QString::fromLatin1(value.isValid() ? value.typeName() : "invalid")},
            {QStringLiteral("form"), QJsonArray{step_value_to_json(value)}}};
}

// Run as `--read-stored-values <worksheet file>` in a process of its own: prints the record of
// each filter step's value, or the reading's error.
int read_stored_values(const QString &file)
{
    // Returns 0 even when the file cannot be read. The failure travels in the output instead, as
    // an array whose first element is a string, while a good reading gives an array of objects;
    // the parent tells the two apart by that first element.
    QJsonArray records;
    try {
        const WorksheetFile read = read_worksheet_file(file, false);
        for (const StepPtr &step : read.ws->step_list) {
            // Skipping the load step keeps the positions aligned: the worksheet's second step
            // gives record 0, its third gives record 1, and the parent looks records up by that
            // index.
            if (step->step_type == StepType::RUN_FILTER)
                records.append(value_record(step->param(StepParam::FILTER_EXPRESSION)));
        }
    } catch (const ZLVError &e) {
        // Replaces the whole array, so records gathered before the error are dropped and the
        // parent finds the message in first place.
        records = QJsonArray{QStringLiteral("error: ") + e.message()};
    }
    // The parent parses the whole of standard output as one JSON document. Anything else printed
    // there in this mode, such as a debug line, would make the parse fail and leave the parent
    // with an empty array.
    std::fputs(QJsonDocument(records).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// The most memory the process has held, as the kernel counts it.
QString peak_memory_text()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The prefix is six characters long, so mid(6) leaves the padded number with its unit and
        // simplified() trims the padding: a tab, some spaces and "123456 kB" become "123456 kB".
        // Where the file or the line is absent the text stays empty; it only serves to explain a
        // failed check.
        if (line.startsWith("VmHWM:"))
            return QString::fromLatin1(line.mid(6).simplified());
    }
    return {};
}

// Run as `--open-in-memory-limit <MiB> <worksheet file>` in a process of its own: opens the file
// as the client does, within that much address space, and prints what came of it.
int open_in_memory_limit(qint64 mib, const QString &file)
{
    // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824. The soft and the hard limit
    // are set to the same value, so an ordinary process cannot raise it again, and it holds for
    // the engine's threads and allocators as well.
    const rlimit limit{rlim_t(mib) << 20, rlim_t(mib) << 20};
    // Without the limit the run would prove nothing, so the process leaves with code 2. The parent
    // requires exit code 0 and reports the failure, rather than taking an unlimited read for a
    // pass.
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    WorksheetManager wsm;
    const OPResult result = wsm.load(local(file));
    const DataFrame::Ptr df = wsm.ws->df.get();
    // A refusal is an expected outcome, so it is recorded here and the exit code stays 0. That
    // leaves a non-zero code or a signal to mean that the process itself broke. Without a frame
    // the row count is -1, which no real frame can have.
    const QJsonObject record{{QStringLiteral("success"), result.success},
                             {QStringLiteral("text"), result.full_text()},
                             {QStringLiteral("rows"), double(df ? df->row_count() : -1)},
                             {QStringLiteral("peak"), peak_memory_text()}};
    std::fputs(QJsonDocument(record).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// The process's address space now, in bytes.
qint64 address_space()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // The first field of statm is the total mapped size in pages, so 25600 pages of 4096 bytes
    // give 104857600 bytes, or 100 MiB. It counts reserved ranges that were not touched too, which
    // is also what RLIMIT_AS limits.
    return statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// The address space of the stacks of the process's threads: engine threads start with the first
// read that needs them and stay for the next.
qint64 thread_stacks()
{
    rlimit stack{};
    ::getrlimit(RLIMIT_STACK, &stack);
    // New threads commonly get a stack as large as the soft stack limit. When that limit is
    // infinite there is no size to read, and 8 MiB is taken instead. The result is an estimate,
    // used for differences between two moments rather than as an exact figure.
    const qint64 each = stack.rlim_cur == RLIM_INFINITY ? qint64(8) << 20 : qint64(stack.rlim_cur);
    // The kernel shows one folder per thread under /proc/self/task, the main thread included. Five
    // threads with 8 MiB stacks give 40 MiB. The main thread is counted in both readings, so it
    // cancels out when one is subtracted from the other.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() * each;
}

// Run as `--refused-read <MiB of room> <small file> <large file> [from-start]` in a process of
// its own, set up as the client is: within that much address space more, reads the small file,
// then the large one, which does not fit, twice; prints what the reads left mapped and whether a
// new thread and a large buffer still fit.
int refused_read(qint64 room_mib, const QString &small, const QString &large, bool from_start)
{
    // The limit holds from the start, as ulimit -v would set it; the room is counted once the
    // engine has started its threads with a first read, or from the start, before the engine's
    // threads and allocators take their share.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    // Keeps the limits as they were found. Only the soft limit is changed below, so the hard limit
    // stays where it was and the soft one can be set a second time; the copy is what that second
    // value is checked against.
    const rlimit unlimited = limit;
    // The limit is the space mapped now plus the room. With from_start and 250 that is 250 MiB
    // more; otherwise it is 4 GiB more, which gives the first read space to start the engine
    // before the real room is measured below.
    limit.rlim_cur = rlim_t(address_space() + (from_start ? room_mib << 20 : qint64(4) << 30));
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    OSHelper::keep_freed_buffers();
    QJsonObject record;
    {
        // The inner block destroys the manager and its small frame before the baseline is taken.
        // If it lived on, its memory would count as already in use, and giving it back later would
        // hide space that the large reads keep.
        WorksheetManager wsm;
        record.insert(QStringLiteral("small_read"), wsm.load(local(small)).success);
    }
    if (!from_start) {
        limit.rlim_cur = rlim_t(address_space() + (room_mib << 20));
        // A soft limit above the hard limit cannot be set. The comparison is made against the hard
        // limit saved at the start, and either failure ends the process with code 2, which the
        // parent reports.
        if (limit.rlim_cur > unlimited.rlim_max || ::setrlimit(RLIMIT_AS, &limit) != 0)
            return 2;
    }
    // The stacks are taken out of the baseline and again out of each later reading. Engine threads
    // that start during the large reads and stay alive would otherwise look like memory the
    // refused read failed to give back.
    const qint64 before = address_space() - thread_stacks();
    QJsonArray refusals, kept;
    for (int i = 0; i < 2; ++i) {
        WorksheetManager wsm;
        refusals.append(wsm.load(local(large)).full_text());
        // Both rounds are measured against the same baseline, so a loss that repeats adds up: 40
        // MiB left behind by each read would show as 40 and then 80. The reading is taken while
        // this round's manager still exists, so what the manager itself holds after a refusal
        // counts too.
        kept.append(double(address_space() - thread_stacks() - before) / (1 << 20));
    }
    record.insert(QStringLiteral("refusals"), refusals);
    record.insert(QStringLiteral("kept_mib"), kept);
    bool thread_started = false;
    try {
        // std::thread throws std::system_error when the system cannot start a thread, for instance
        // when its stack does not fit; the flag then stays false. Joining before the flag is read
        // makes sure that the thread's write has happened, and it is required before the temporary
        // thread object is destroyed.
        std::thread([&thread_started] { thread_started = true; }).join();
    } catch (const std::system_error &) {
    }
    record.insert(QStringLiteral("thread_started"), thread_started);
    // Half the room, written to: as a new read's first columns would take it.
    const size_t half = size_t(room_mib << 20) / 2;
    // For a room of 250 MiB this asks for 131072000 bytes. Writing to the buffer makes the system
    // really provide the pages, where an untouched allocation would prove no more than a free
    // address range. A null result is recorded as a failure, and free accepts null.
    void *buffer = std::malloc(half);
    if (buffer)
        std::memset(buffer, 1, half);
    record.insert(QStringLiteral("buffer_allocated"), buffer != nullptr);
    std::free(buffer);
    std::fputs(QJsonDocument(record).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// A copy of the worksheet file `from` with some entries replaced.
void replace_entries(const QString &from, const QString &to, const QMap<QString, QByteArray> &entries)
{
    // Walks the entries of the source file, so the order is kept and a name in the map that the
    // source does not have is ignored, not added. The bytes go in as given: an entry that
    // describes another, such as the row count in the manifest, has to be replaced by the caller
    // as well. QVERIFY returns from this helper only; the calling test goes on with the failure
    // recorded.
    ZipReader in;
    QVERIFY(in.open(from));
    ZipWriter out(to);
    for (const QString &name : in.names())
        out.add(name, entries.contains(name) ? entries.value(name) : in.read(name));
    out.close();
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase first, and treats
// a slot whose name ends in _data as the source of rows for the slot without that ending. A new
// test has to be declared among the slots to run at all, while path() stays outside them so that
// it is not taken for a test.
class TstWorksheet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void conn_conf_stored_form_data();
    void conn_conf_stored_form();
    void database_worksheet_is_named_after_its_table_data();
    void database_worksheet_is_named_after_its_table();
    void conn_conf_factory_inputs();
    void conn_conf_equality_and_secrets();
    void eng_conf_round_trip();
    void sampling_settings();
    void sampling_in_memory_frames();

    void load_local_file();
    void load_with_sampling_fields();
    void load_failure_keeps_worksheet();
    void load_in_memory_and_remote();
    void view_records_follow_columns();
    void run_steps_and_reset();
    void unique_values();
    void column_statistics();
    void column_statistics_boolean_and_single_value();
    void column_statistics_of_huge_values_data();
    void column_statistics_of_huge_values();
    void column_statistics_refuses_text();
    void describe();
    void quick_pivot_tables();
    void quick_pivot_refusals();
    void activity_log();

    void worksheet_file_with_sample();
    void worksheet_file_recipe_only();
    void worksheet_file_config_and_unknown_entries();
    void autosave_names_its_worksheet_data();
    void autosave_names_its_worksheet();
    void worksheet_file_bad_input_data();
    void worksheet_file_bad_input();
    void worksheet_file_keeps_nested_columns();
    void worksheet_file_bombs_in_little_memory_data();
    void worksheet_file_bombs_in_little_memory();
    void refused_read_gives_back_its_address_space();
    void stored_values_read_back_in_a_new_process_data();
    void stored_values_read_back_in_a_new_process();
    void failed_write_leaves_old_file();
    void write_errors_name_their_cause_data();
    void write_errors_name_their_cause();
    void saving_through_a_link();
    void stale_temporary_files_go();
    void exports();
    void load_reads_the_chosen_sheet_of_a_workbook();
    void excel_export_puts_further_rows_on_further_sheets_data();
    void excel_export_puts_further_rows_on_further_sheets();
    void excel_export_of_more_rows_than_a_sheet_holds();
    void exports_to_names_beyond_ascii_data();
    void exports_to_names_beyond_ascii();
    void lock_times_out();

private:
    // What the fresh process read, one record per kind of value.
    QJsonArray _read_in_new_process;
    // Lives as long as the test object and is removed with its contents when that is destroyed.
    // Two tests look for leftover *.tmp files directly in this folder, so such a file left behind
    // by another test can make them fail.
    QTemporaryDir _dir;
    // Only joins the names and creates nothing. A path with a folder in it, such as real/data.csv,
    // needs the folder made first, and the tests of missing folders count on it not being there.
    QString path(const QString &name) const { return _dir.filePath(name); }
};

void TstWorksheet::initTestCase()
{
    QVERIFY(_dir.isValid());
    // Many tests hard-code results from these five rows: the missing sales value in the fourth row
    // gives a mean of (10 + 20 + 30 + 50) / 4 = 27.5, and that row's missing last field makes ok a
    // column with a gap. The spelling matters as well, 10.0 rather than 10 and True rather than
    // true, because exports() expects a CSV export to reproduce the file byte for byte.
    write_file(path(QStringLiteral("sales.csv")),
               "region,year,sales,units,ok\n"
               "North,2019,10.0,1,True\n"
               "South,2019,20.0,2,False\n"
               "North,2020,30.0,3,True\n"
               "North,2020,,4,\n"
               "South,2020,50.0,5,True\n");
}

// ---------------------------------------------------------------------------------------------
// Configurations

void TstWorksheet::conn_conf_stored_form_data()
{
    // The values are wrapped in ConnConfPtr because Qt Test requires the type of a row's value to
    // match its column exactly; a pointer to the derived class would be refused. Several rows set
    // fields away from their initial values, since a field lost in storing would go unnoticed if
    // it came back with the same default.
    QTest::addColumn<ConnConfPtr>("conf");
    auto file = std::make_shared<LocalFileConnConf>(QStringLiteral("/data/sales.csv"));
    file->sampling_method = QStringLiteral("Top");
    file->sample_size_app = 1000;
    QTest::newRow("local file") << ConnConfPtr(file);
    auto node = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/x.parquet"));
    node->sample_size = 50;
    QTest::newRow("worker file") << ConnConfPtr(node);
    auto s3 = std::make_shared<S3ConnConf>();
    s3->s3_bucket = QStringLiteral("bucket");
    s3->s3_keys = QStringList{QStringLiteral("a/b.csv")};
    s3->aws_region = QStringLiteral("eu-west-1");
    QTest::newRow("s3") << ConnConfPtr(s3);
    auto db = std::make_shared<RelationalConnConf>(ZLVConn::MYSQL);
    db->sql_query = QStringLiteral("SELECT 1");
    db->fields.insert(QStringLiteral("host"), QStringLiteral("db.local"));
    QTest::newRow("mysql") << ConnConfPtr(db);
    QTest::newRow("in memory") << ConnConfPtr(std::make_shared<InMemoryConnConf>(nullptr, QStringLiteral("u-1")));
}

// A name is taken from the query only when the query reads one plain table; a join, a list of
// tables, a subquery or no table at all falls back to the database name. Inside quotes a doubled
// closing mark stands for one, so [a]]b] names a]b, and a dot inside quotes does not separate
// schema from table.
void TstWorksheet::database_worksheet_is_named_after_its_table_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("name");
    QTest::newRow("one table") << "SELECT * FROM flights LIMIT 100" << "flights";
    QTest::newRow("schema and table") << "select a, b from public.flights where a > 1" << "flights";
    QTest::newRow("quoted") << "SELECT * FROM \"public\".\"Flight Data\"" << "Flight Data";
    QTest::newRow("back-quoted") << "SELECT * FROM `shop`.`orders`" << "orders";
    QTest::newRow("doubled quotes") << "SELECT * FROM \"Odd Schema\".\"Käse \"\"quoted\"\" cars\"\nLIMIT 1000"
                                    << "Käse \"quoted\" cars";
    QTest::newRow("doubled back-quotes") << "SELECT * FROM `shop`.`or``ders`" << "or`ders";
    QTest::newRow("brackets") << "SELECT TOP(1000) * FROM [dbo].[a]]b]" << "a]b";
    QTest::newRow("dots in quotes") << "SELECT * FROM \"s.x\".\"a.b\"\"c\"" << "a.b\"c";
    QTest::newRow("line breaks") << "SELECT *\nFROM\n  sales\nORDER BY 1" << "sales";
    QTest::newRow("a join") << "SELECT * FROM a JOIN b ON a.id = b.id" << "flightsdb";
    QTest::newRow("two tables") << "SELECT * FROM a, b" << "flightsdb";
    QTest::newRow("a subquery") << "SELECT * FROM (SELECT * FROM a) t" << "flightsdb";
    QTest::newRow("no table") << "SELECT 1" << "flightsdb";
}

void TstWorksheet::database_worksheet_is_named_after_its_table()
{
    QFETCH(QString, query);
    QFETCH(QString, name);
    // The same connection type serves for all rows, so double quotes, back-quotes and square
    // brackets have to be understood whatever database the connection is for.
    RelationalConnConf conf(ZLVConn::POSTGRESQL);
    conf.fields.insert(QStringLiteral("database"), QStringLiteral("flightsdb"));
    conf.sql_query = query;
    QCOMPARE(conf.friendly_desc(), name);
    // A destination table names it first.
    conf.target_table_name = QStringLiteral("out");
    QCOMPARE(conf.friendly_desc(), QStringLiteral("out"));
}

void TstWorksheet::conn_conf_stored_form()
{
    QFETCH(ConnConfPtr, conf);
    const QJsonObject json = conf->to_json();
    QCOMPARE(json.value(QStringLiteral("conn_type")).toString(), zlv_conn_name(conf->conn_type));
    const ConnConfPtr back = ConnConfFactory::from_json(json);
    QCOMPARE(back->conn_type, conf->conn_type);
    // Storing the read-back configuration must give the same JSON again. This finds a field that
    // is written but not read, for which the second form would show a default instead of the
    // value.
    QCOMPARE(back->to_json(), json);
    QCOMPARE(back->friendly_desc(), conf->friendly_desc());
    // In-memory sources are left out because their equality takes in the frame itself, as
    // conn_conf_equality_and_secrets shows, and a frame is not something this stored form is asked
    // to bring back.
    if (conf->conn_type != ZLVConn::IN_MEMORY)
        QVERIFY(*back == *conf);
    const ConnConfPtr copy = conf->clone();
    QVERIFY(copy != conf);
    QVERIFY(*copy == *conf);
    // Changes the copy alone. The check that follows shows two things at once: the original did
    // not change with it, and equality takes the sampling method into account.
    copy->sampling_method = QStringLiteral("Bottom");
    QVERIFY(!(*copy == *conf));
}

// The factory takes a ready pointer, a variant map, a JSON object or JSON text. A ready pointer
// comes back as the same object, hence the comparison of pointers in the first check, while the
// other inputs build a new object that is compared by value. Broken text, an unknown connection
// type and a value of another kind throw ZLVError rather than yield a null pointer.
void TstWorksheet::conn_conf_factory_inputs()
{
    const ConnConfPtr conf = local(QStringLiteral("/x.csv"));
    QCOMPARE(ConnConfFactory::create_or_get(QVariant::fromValue(conf)), conf);
    const QJsonObject json = conf->to_json();
    QVERIFY(*ConnConfFactory::create_or_get(json.toVariantMap()) == *conf);
    QVERIFY(*ConnConfFactory::create_or_get(QVariant(json)) == *conf);
    QVERIFY(*ConnConfFactory::create_or_get(QString::fromUtf8(QJsonDocument(json).toJson())) == *conf);
    QVERIFY_THROWS_EXCEPTION(ZLVError, ConnConfFactory::create_or_get(QStringLiteral("{broken")));
    QVERIFY_THROWS_EXCEPTION(ZLVError, ConnConfFactory::from_json({{QStringLiteral("conn_type"), QStringLiteral("FAX")}}));
    QVERIFY_THROWS_EXCEPTION(ZLVError, ConnConfFactory::create_or_get(QVariant(42)));
    for (ZLVConn kind : zlv_conn_all())
        QCOMPARE(ConnConfFactory::create(kind)->conn_type, kind);
    // Unlike the factory, validate() reports a problem through its result and does not throw: an
    // empty path and an unknown sampling method both give success == false.
    QVERIFY(!local(QString())->validate().success);
    auto bad = local(QStringLiteral("/x.csv"));
    bad->sampling_method = QStringLiteral("Sideways");
    QVERIFY(!bad->validate().success);
}

void TstWorksheet::conn_conf_equality_and_secrets()
{
    auto s3 = std::make_shared<S3ConnConf>();
    s3->s3_bucket = QStringLiteral("b");
    s3->aws_access_key_id = QStringLiteral("AKIA");
    s3->aws_secret_access_key = QStringLiteral("top-secret");
    // The plain stored form leaves the secret key out, and passing true puts it in. The check
    // searches the whole JSON text rather than one field, so the key must not appear under another
    // name either.
    const QJsonObject stored = s3->to_json();
    QVERIFY(!QJsonDocument(stored).toJson().contains("top-secret"));
    QVERIFY(QJsonDocument(s3->to_json(true)).toJson().contains("top-secret"));
    auto other = std::static_pointer_cast<S3ConnConf>(s3->clone());
    // Only the key is altered here. Equality built on the plain stored form would miss this
    // change, because that form does not contain the key.
    other->aws_secret_access_key = QStringLiteral("changed");
    QVERIFY(!(*other == *s3)); // a changed key is a change

    auto db = std::make_shared<RelationalConnConf>(ZLVConn::POSTGRESQL);
    db->fields.insert(QStringLiteral("password"), QStringLiteral("pw"));
    QVERIFY(!db->to_json().value(QStringLiteral("fields")).toObject().contains(QStringLiteral("password")));

    const DataFrame::Ptr df = frame(QStringLiteral("SELECT 1 AS a"));
    InMemoryConnConf a(df, QStringLiteral("u"));
    InMemoryConnConf b(df, QStringLiteral("u"));
    // Holds the same single row as the other frame but is a different object, and the two
    // configurations must still differ. Equality of in-memory sources therefore goes by the frame
    // object and not by comparing cells, which would also be slow on large data.
    InMemoryConnConf c(frame(QStringLiteral("SELECT 1 AS a")), QStringLiteral("u"));
    QVERIFY(a == b);
    QVERIFY(!(a == c)); // other data
    QVERIFY(!(a == LocalFileConnConf(QStringLiteral("/a.csv"))));
}

// The option is set to make sure that free-form options survive storing, not just the engine type.
// The casts afterwards check that create() picks the derived class for the engines that have one,
// which a comparison of eng_type alone would not show.
void TstWorksheet::eng_conf_round_trip()
{
    for (ZLVEng eng : zlv_eng_all()) {
        const EngConfPtr conf = EngConf::create(eng);
        conf->options.insert(QStringLiteral("workers"), 4);
        const EngConfPtr back = EngConf::from_json(conf->to_json());
        QVERIFY(*back == *conf);
        QCOMPARE(back->eng_type, eng);
    }
    QVERIFY(dynamic_cast<DaskEngConf *>(EngConf::create(ZLVEng::DASK).get()));
    QVERIFY(dynamic_cast<RapidsDaskEngConf *>(EngConf::create(ZLVEng::RAPIDS_DASK).get()));
    // The stored value is spelled with a plus sign while the enumerator has an underscore, so the
    // text cannot be derived from the enumerator's name and needs its own mapping.
    QCOMPARE(zlv_eng_from_value(QStringLiteral("RAPIDS+DASK")), std::optional<ZLVEng>(ZLVEng::RAPIDS_DASK));
    QCOMPARE(zlv_eng_text(ZLVEng::PANDAS), QStringLiteral("Pandas"));
}

void TstWorksheet::sampling_settings()
{
    const SamplingSettingsPtr s = SamplingSettings::create_default_instance();
    QCOMPARE(s->sampling_technique, QStringLiteral("All"));
    QVERIFY(!s->app_row_limit());
    QCOMPARE(s->create_eng_conf()->eng_type, ZLVEng::AUTO);
    // The total has to be known before a percentage can become a count: 25 percent of 2000 gives
    // 500 below. The calls in this test build on one another, so a line moved or removed changes
    // the values that later checks expect.
    s->total_rows = 2000;
    s->change_with_sampling_technique(QStringLiteral("Top"));
    s->change_with_percentage(25);
    QCOMPARE(s->sample_size_app, std::optional<qint64>(500));
    QCOMPARE(s->app_row_limit(), std::optional<qint64>(500));
    // Works in the other direction: 100 of 2000 rows is 5 percent, so setting the size updates the
    // percentage as setting the percentage updated the size.
    s->change_with_sample_size_app(100);
    QCOMPARE(s->sample_size_app_percentage, 5);
    s->change_with_sample_size_app(5000); // an estimate of all rows caps nothing
    QCOMPARE(s->sample_size_app, std::optional<qint64>(5000));
    // Marks the total as a real count. The same request for 5000 rows, left alone while 2000 was
    // an estimate, is now cut to 2000.
    s->total_rows_exact = true;
    s->change_with_sample_size_app(5000); // more than there are
    QCOMPARE(s->sample_size_app, std::optional<qint64>(2000));
    s->change_with_sample_size_node(2000); // all rows
    QVERIFY(!s->sample_size_node);
    // The second argument links the two limits: 300 for the node also becomes the app's limit, and
    // the call for the app below carries 400 back to the node. A size equal to the total, as in
    // the call before this one, is stored as no limit at all.
    s->change_with_sample_size_node(300, true);
    QCOMPARE(s->sample_size_node, std::optional<qint64>(300));
    QCOMPARE(s->sample_size_app, std::optional<qint64>(300));
    s->change_with_sample_size_app(400, true);
    QCOMPARE(s->sample_size_node, std::optional<qint64>(400));
    s->change_with_sampling_technique(QStringLiteral("All"));
    QCOMPARE(s->sample_size_app_percentage, 100);
    s->engine = ZLVEng::DASK;
    QCOMPARE(s->create_eng_conf()->eng_type, ZLVEng::DASK);

    SamplingSettings copy = *s;
    QVERIFY(copy == *s);
    copy.run_steps_only_on_cloud = true;
    QVERIFY(!(copy == *s));
    QVERIFY(*SamplingSettings::from_json(s->to_json()) == *s);

    LocalFileConnConf conf(QStringLiteral("/a.csv"));
    // Copies the settings into a data source. The source's sample_size takes the node limit, not
    // the app limit, which has a field of its own.
    s->apply_to(conf);
    QCOMPARE(conf.sampling_method, QStringLiteral("All"));
    QCOMPARE(conf.sample_size, s->sample_size_node);
}

void TstWorksheet::sampling_in_memory_frames()
{
    // The values 0 to 99 equal their row positions, so a cell's text tells which row was taken:
    // Top 5 ends with 4 and Bottom 5 starts with 95. All ignores the size and returns the very
    // same frame without a copy, method names are accepted in lower case, and a size of 500 gives
    // the 100 rows there are.
    const DataFrame::Ptr df = frame(QStringLiteral("SELECT range AS v FROM range(100)"));
    QCOMPARE(apply_sampling(df, QStringLiteral("All"), 5), df);
    QCOMPARE(apply_sampling(df, QStringLiteral("top"), 5)->cell_text(4, 0), QStringLiteral("4"));
    QCOMPARE(apply_sampling(df, QStringLiteral("Bottom"), 5)->cell_text(0, 0), QStringLiteral("95"));
    const DataFrame::Ptr random = apply_sampling(df, QStringLiteral("Random"), 20);
    QCOMPARE(random->row_count(), 20);
    // A strictly rising sequence shows more than the order: it also rules out that the random
    // sample took the same row twice.
    for (qsizetype r = 1; r < random->row_count(); ++r)
        QVERIFY(random->cell(r, 0).toLongLong() > random->cell(r - 1, 0).toLongLong()); // frame order
    QCOMPARE(apply_sampling(df, QStringLiteral("Top"), 500)->row_count(), 100);
}

// ---------------------------------------------------------------------------------------------
// The manager

void TstWorksheet::load_local_file()
{
    WorksheetManager wsm;
    const ConnConfPtr conf = local(path(QStringLiteral("sales.csv")));
    const OPResult r = wsm.load(conf);
    QVERIFY2(r.success, qPrintable(r.full_text()));
    QCOMPARE(wsm.ws->row_count(), 5);
    // Compares pointers: right after a load the original and the current data are one shared
    // frame, not two copies. Later steps put a new frame in df and leave original_df alone, which
    // is what a reset goes back to.
    QCOMPARE(DataFrame::Ptr(wsm.ws->original_df), DataFrame::Ptr(wsm.ws->df));
    QCOMPARE(wsm.ws->step_list.size(), 1);
    QVERIFY(StepType::is_load_step(wsm.ws->step_list.first()->step_type));
    // The load step holds the same configuration object that was passed in, and so does
    // load_step_conn_conf in the next check.
    QCOMPARE(ConnConfFactory::create_or_get(wsm.ws->step_list.first()->param(StepParam::CONN_CONF)), conf);
    QCOMPARE(wsm.ws->load_step_conn_conf, conf);
    QCOMPARE(int(wsm.ws->col_view_stat_list.size()), 5);
    // A fresh view shows the columns in frame order, so view_index equals the position, and a
    // select_order of -1 means that the column is not selected.
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(wsm.ws->col_view_stat_list[size_t(i)].view_index, i);
        QCOMPARE(wsm.ws->col_view_stat_list[size_t(i)].select_order, -1);
    }
    QCOMPARE(wsm.ws->sampling_settings->total_rows, 5);
}

void TstWorksheet::load_with_sampling_fields()
{
    auto settings = SamplingSettings::create_default_instance();
    settings->change_with_sampling_technique(QStringLiteral("Top"));
    settings->sample_size_app = 2;
    WorksheetManager by_settings({}, settings);
    QVERIFY(by_settings.load(local(path(QStringLiteral("sales.csv")))).success);
    QCOMPARE(by_settings.ws->row_count(), 2);
    QCOMPARE(by_settings.ws->sampling_settings, settings); // the very object
    // The worksheet shows two rows but the total counts the whole source. It is written into the
    // caller's settings object, which the manager shares rather than copies.
    QCOMPARE(settings->total_rows, 5);

    // The data source's own fields win over the manager's settings.
    auto conf = std::make_shared<LocalFileConnConf>(path(QStringLiteral("sales.csv")));
    conf->sampling_method = QStringLiteral("Bottom");
    conf->sample_size_app = 1;
    // Uses the settings that still say Top with two rows, while the source says Bottom with one.
    // Getting a single row whose sales value is 50.0, the last of the file, shows that both the
    // method and the size came from the source.
    WorksheetManager by_source({}, settings);
    QVERIFY(by_source.load(conf).success);
    QCOMPARE(by_source.ws->row_count(), 1);
    QCOMPARE(DataFrame::Ptr(by_source.ws->df)->cell_text(0, 2), QStringLiteral("50.0"));
}

void TstWorksheet::load_failure_keeps_worksheet()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(local(path(QStringLiteral("sales.csv")))).success);
    const DataFrame::Ptr before = wsm.ws->df;
    // The header has two fields and the third line has one, so the reading fails at a line that
    // the message can name.
    write_file(path(QStringLiteral("ragged.csv")), "a,b\n1,2\n3\n");
    const OPResult r = wsm.load(local(path(QStringLiteral("ragged.csv"))));
    QVERIFY(!r.success);
    QVERIFY2(r.msg.contains(QLatin1String("line 3")), qPrintable(r.msg));
    QVERIFY(!r.msg.contains(QLatin1String("Possible fixes"))); // the engine's words go to details
    // Compares the frame pointer with the one from before the failed load: a load must not touch
    // the worksheet until the new data has been read completely. A null source is refused in the
    // same way, with a failed result and no crash.
    QCOMPARE(DataFrame::Ptr(wsm.ws->df), before);
    QVERIFY(!wsm.load(nullptr).success);

    // A manager whose page is closing stops instead of reading.
    wsm.interrupt();
    // The source is the one that loaded without trouble at the top of this test, so the failure
    // can only come from the interrupt. Nothing here clears the interrupt again, and the worksheet
    // keeps its frame.
    const OPResult stopped = wsm.load(local(path(QStringLiteral("sales.csv"))));
    QVERIFY(!stopped.success);
    QVERIFY2(stopped.full_text().contains(QLatin1String("cancelled")), qPrintable(stopped.full_text()));
    QCOMPARE(DataFrame::Ptr(wsm.ws->df), before);
}

void TstWorksheet::load_in_memory_and_remote()
{
    const DataFrame::Ptr df = frame(QStringLiteral("SELECT range AS v FROM range(10)"));
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(df, QStringLiteral("u"))).success);
    // Pointer equality: an in-memory source is taken over as it is, without copying its rows.
    QCOMPARE(DataFrame::Ptr(wsm.ws->df), df);
    auto node_file = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/x.csv"));
    // A path on a worker cannot be read on this machine. The manager says so in its message, and
    // running steps on the node is refused as well, both as failed results.
    const OPResult r = wsm.load(node_file);
    QVERIFY(!r.success);
    QVERIFY(r.msg.contains(QLatin1String("Cloud Worker")));
    QVERIFY(!wsm.run_step_list_on_node({}).success);
}

void TstWorksheet::view_records_follow_columns()
{
    WorksheetManager wsm;
    wsm.update_df(frame(QStringLiteral("SELECT 1 AS a, 2 AS b, 3 AS c")));
    QCOMPARE(int(wsm.ws->col_view_stat_list.size()), 3);
    // The user moves c to the front, hides b, widens a and selects c then a.
    auto &v = wsm.ws->col_view_stat_list;
    v[0].view_index = 1;
    v[0].width = 250;
    v[0].is_selected = true;
    v[0].select_order = 1;
    v[1].view_index = 2;
    v[1].is_hidden = true;
    v[2].view_index = 0;
    v[2].is_selected = true;
    v[2].select_order = 0;
    // A step drops c and adds d.
    wsm.update_df(frame(QStringLiteral("SELECT 1 AS a, 2 AS b, 4 AS d")));
    // The list is fetched again after update_df, since the update may rebuild it. The records
    // stand in frame order while view_index gives the order on screen: c, a, b were shown at 0, 1,
    // 2, so without c the others close up to a at 0 and b at 1, and the new column d goes to the
    // end at 2. Width and hidden state travel with the column name.
    const auto &w = wsm.ws->col_view_stat_list;
    QCOMPARE(int(w.size()), 3);
    QCOMPARE(w[0].col_name, QStringLiteral("a"));
    QCOMPARE(w[0].view_index, 0);
    QCOMPARE(w[0].width, 250);
    QCOMPARE(w[0].select_order, 0); // dense again after c went
    QCOMPARE(w[1].view_index, 1);
    QVERIFY(w[1].is_hidden);
    QCOMPARE(w[2].col_name, QStringLiteral("d"));
    QCOMPARE(w[2].view_index, 2);
    QCOMPARE(w[2].select_order, -1);
    wsm.reset_col_view_stat_list();
    QVERIFY(!wsm.ws->col_view_stat_list[1].is_hidden);
}

void TstWorksheet::run_steps_and_reset()
{
    write_file(path(QStringLiteral("steps.csv")), "a,b\n1,x\n2,y\n");
    WorksheetManager wsm;
    const ConnConfPtr source = local(path(QStringLiteral("steps.csv")));
    QVERIFY(wsm.load(source).success);
    StepParams drop;
    drop.insert(StepParam::COLUMN_LIST, QStringList{QStringLiteral("b")});
    // One result comes back per step that ran. Without the reset argument the steps build on the
    // current data and are added to the list, so the worksheet now has its load step and this one.
    const std::vector<OPResult> ran = wsm.run_step_list({make_step(StepType::DELETE_COLUMNS, drop)});
    QCOMPARE(ran.size(), size_t(1));
    QVERIFY2(ran[0].success, qPrintable(ran[0].full_text()));
    QCOMPARE(DataFrame::Ptr(wsm.ws->df)->column_names(), QStringList({"a"}));
    QCOMPARE(wsm.ws->step_list.size(), 2);
    QCOMPARE(int(wsm.ws->col_view_stat_list.size()), 1);

    // The file changes on disk; a reset replays from the data as first loaded, also when the
    // replay names the worksheet's own load step.
    write_file(path(QStringLiteral("steps.csv")), "a,b\n9,z\n");
    StepParams load;
    // A clone, so the replay's load step must be recognised by the content of its source;
    // comparing pointers would treat it as a different source and read the changed file.
    load.insert(StepParam::CONN_CONF, QVariant::fromValue(source->clone()));
    // Passing true starts again from the original data before the steps run. The cell still reads
    // 1, not the 9 now on disk, column b is back, and the step list holds one load step and not
    // two.
    QVERIFY(wsm.run_step_list({make_step(StepType::LOAD, load)}, true).at(0).success);
    QCOMPARE(DataFrame::Ptr(wsm.ws->df)->column_names(), QStringList({"a", "b"}));
    QCOMPARE(DataFrame::Ptr(wsm.ws->df)->cell_text(0, 0), QStringLiteral("1"));
    QCOMPARE(wsm.ws->step_list.size(), 1);
    // An empty list with a reset yields no results, but it still restores the data as first
    // loaded, with its two rows.
    QVERIFY(wsm.run_step_list({}, true).empty());
    QCOMPARE(wsm.ws->row_count(), 2);

    // Another load step reads its source.
    write_file(path(QStringLiteral("other.csv")), "c\n5\n6\n7\n");
    load.insert(StepParam::CONN_CONF, QVariant::fromValue(local(path(QStringLiteral("other.csv")))));
    // A source that differs from the worksheet's own is really read, and it replaces original_df
    // too; later resets therefore go back to these three rows.
    QVERIFY(wsm.run_step_list({make_step(StepType::LOAD, load)}, true).at(0).success);
    QCOMPARE(wsm.ws->row_count(), 3);
    QCOMPARE(DataFrame::Ptr(wsm.ws->original_df)->row_count(), 3);
}

void TstWorksheet::unique_values()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(local(path(QStringLiteral("sales.csv")))).success);
    QCOMPARE(wsm.get_unique_values(QStringLiteral("region")), QVariantList({QStringLiteral("North"), QStringLiteral("South")}));
    // Values come in the order of their first appearance, so the missing one stands fourth,
    // between 30.0 and 50.0, and not at the end. The list includes it as an invalid value, whereas
    // the count below leaves it out: five entries, but a count of 4.
    const QVariantList sales = wsm.get_unique_values(QStringLiteral("sales"));
    QCOMPARE(sales.size(), 5);
    QVERIFY(!sales.at(3).isValid()); // the missing value, once
    QCOMPARE(wsm.get_unique_values(QStringLiteral("year"), 1).size(), 1);
    QCOMPARE(wsm.get_unique_values_count(QStringLiteral("sales")), 4);
    QCOMPARE(wsm.get_unique_values_count(QStringLiteral("ok")), 2);
    QVERIFY_THROWS_EXCEPTION(ZLVError, wsm.get_unique_values(QStringLiteral("nope")));

    // 0.0 and -0.0 are one number, listed and counted once.
    const DataFrame::Ptr zeros =
        frame(QStringLiteral("SELECT * FROM (VALUES (0.0::DOUBLE), (CAST('-0.0' AS DOUBLE)), (1.5::DOUBLE)) t(v)"));
    // Makes sure that the second value really carries the minus sign. If the engine had dropped it
    // on the way, the checks below would pass without testing anything.
    QVERIFY(std::signbit(*zeros->column(QStringLiteral("v"))->number(1)));
    wsm.update_df(zeros);
    QCOMPARE(wsm.get_unique_values(QStringLiteral("v")), QVariantList({0.0, 1.5}));
    QCOMPARE(wsm.get_unique_values_count(QStringLiteral("v")), 2);
}

void TstWorksheet::column_statistics()
{
    const DataFrame::Ptr df = frame(QStringLiteral("SELECT * FROM (VALUES (1), (2), (3), (4), (NULL), (10)) t(v)"));
    // The five present values sum to 20 with a mean of 4. Their squared distances 9, 4, 1, 0 and
    // 36 add up to 50, and 50 / 4 = 12.5 is the sample variance, divided by one less than the
    // count; dividing by 5 would give 10.
    const ColStats s = compute_col_stats(*df, QStringLiteral("v"));
    QCOMPARE(s.stats.value(QStringLiteral("count")), 5.0);
    QCOMPARE(s.stats.value(QStringLiteral("missing")), 1.0);
    QCOMPARE(s.stats.value(QStringLiteral("sum")), 20.0);
    QCOMPARE(s.stats.value(QStringLiteral("mean")), 4.0);
    QVERIFY(std::fabs(s.stats.value(QStringLiteral("std")) - std::sqrt(12.5)) < 1e-12);
    QCOMPARE(s.stats.value(QStringLiteral("min")), 1.0);
    QCOMPARE(s.stats.value(QStringLiteral("25%")), 2.0);
    QCOMPARE(s.stats.value(QStringLiteral("50%")), 3.0);
    QCOMPARE(s.stats.value(QStringLiteral("75%")), 4.0);
    QCOMPARE(s.stats.value(QStringLiteral("max")), 10.0);
    // Ten bins need eleven edges. The range 1 to 10 makes each bin 0.9 wide, with edges at 1, 1.9,
    // 2.8, 3.7, 4.6 and so on, so 1, 2, 3 and 4 fall into the first four bins and 10 into the
    // last.
    QCOMPARE(s.bin_edges.size(), size_t(11));
    QCOMPARE(s.bin_edges.front(), 1.0);
    QCOMPARE(s.bin_edges.back(), 10.0);
    QVERIFY(std::fabs(s.bin_edges[1] - 1.9) < 1e-12);
    QCOMPARE(s.hist_values, (std::vector<qint64>{1, 1, 1, 1, 0, 0, 0, 0, 0, 1}));
    QVERIFY(!s.is_boolean_field);

    // Quartiles interpolate between ranks: 1, 2, 3, 4 give 1.75, 2.5 and 3.25.
    const ColStats even = compute_col_stats(*frame(QStringLiteral("SELECT range + 1.0 AS x FROM range(4)")), QStringLiteral("x"));
    QCOMPARE(even.stats.value(QStringLiteral("25%")), 1.75);
    QCOMPARE(even.stats.value(QStringLiteral("50%")), 2.5);
    QCOMPARE(even.stats.value(QStringLiteral("75%")), 3.25);
    // An edge value belongs to the bin it opens; the maximum to the last bin.
    const ColStats edges = compute_col_stats(*frame(QStringLiteral("SELECT range::DOUBLE AS x FROM range(11)")), QStringLiteral("x"));
    QCOMPARE(edges.hist_values, (std::vector<qint64>{1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));

    WorksheetManager wsm;
    wsm.update_df(df);
    QCOMPARE(wsm.get_col_stats(QStringLiteral("v"))->stats.value(QStringLiteral("count")), 5.0);
}

void TstWorksheet::column_statistics_of_huge_values_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<std::vector<qint64>>("bars"); // the counts of the non-empty bins, in order
    // Near 2^53 neighbouring doubles are at least 1 apart, so adding or subtracting 0.5 rounds
    // back to the value itself and all eleven edges would coincide. These rows need a wider range
    // around the value than the half unit used for small numbers.
    QTest::newRow("2^53 once") << "SELECT 9007199254740992 AS v" << std::vector<qint64>{1};
    QTest::newRow("-2^53 three times")
        << "SELECT -9007199254740992::DOUBLE AS v FROM range(3)" << std::vector<qint64>{3};
    QTest::newRow("2^62, and a missing value")
        << "SELECT * FROM (VALUES (4611686018427387904), (NULL)) t(v)" << std::vector<qint64>{1};
    QTest::newRow("1e300") << "SELECT 1e300::DOUBLE AS v" << std::vector<qint64>{1};
    QTest::newRow("the largest double") << "SELECT 1.7976931348623157e308::DOUBLE AS v" << std::vector<qint64>{1};
    // The distance between these two values is larger than the largest double, so a plain maximum
    // minus minimum overflows to infinity. The bin width has to be worked out without forming that
    // difference.
    QTest::newRow("the largest doubles of both signs")
        << "SELECT * FROM (VALUES (-1.7976931348623157e308::DOUBLE), (1.7976931348623157e308::DOUBLE)) t(v)"
        << std::vector<qint64>{1, 1};
}

void TstWorksheet::column_statistics_of_huge_values()
{
    // Values too large for half a unit either side still give ordered edges and their bars,
    // never ten bins on one edge.
    QFETCH(QString, query);
    QFETCH(std::vector<qint64>, bars);
    const ColStats s = compute_col_stats(*frame(query), QStringLiteral("v"));
    QCOMPARE(s.bin_edges.size(), size_t(11));
    for (size_t i = 0; i < s.bin_edges.size(); ++i) {
        QVERIFY2(std::isfinite(s.bin_edges[i]), qPrintable(QString::number(i)));
        if (i > 0)
            QVERIFY2(s.bin_edges[i] > s.bin_edges[i - 1], qPrintable(QString::number(i)));
    }
    // Empty bins are dropped before the comparison because the test does not fix which bin a lone
    // huge value lands in, just that it is counted once and that the counts keep their order.
    std::vector<qint64> shown;
    for (qint64 count : s.hist_values)
        if (count)
            shown.push_back(count);
    QCOMPARE(shown, bars);
    QCOMPARE(s.hist_values.size(), size_t(10));
}

void TstWorksheet::column_statistics_boolean_and_single_value()
{
    // False counts as 0 and true as 1 on edges from 0 to 1, so the one false lands in the first
    // bin and the two trues in the last. The missing value is in no bin and is not part of the
    // count of 3.
    const ColStats b = compute_col_stats(*frame(QStringLiteral("SELECT * FROM (VALUES (TRUE), (FALSE), (TRUE), (NULL)) t(b)")),
                                         QStringLiteral("b"));
    QVERIFY(b.is_boolean_field);
    QCOMPARE(b.stats.value(QStringLiteral("count")), 3.0);
    QCOMPARE(b.hist_values.front(), 1);
    QCOMPARE(b.hist_values.back(), 2);
    QCOMPARE(b.bin_edges.front(), 0.0);
    QCOMPARE(b.bin_edges.back(), 1.0);

    // A single value has no range of its own, so half a unit is added on either side: 6.5 to 7.5
    // in steps of 0.1. The sixth bin opens at 6.5 + 5 x 0.1 = 7, and a value on an edge belongs to
    // the bin it opens, hence index 5. One value has no sample deviation, since the divisor would
    // be zero.
    const ColStats one = compute_col_stats(*frame(QStringLiteral("SELECT 7 AS v")), QStringLiteral("v"));
    QCOMPARE(one.bin_edges.front(), 6.5);
    QCOMPARE(one.bin_edges.back(), 7.5);
    QCOMPARE(one.hist_values[5], 1);
    QVERIFY(std::isnan(one.stats.value(QStringLiteral("std"))));

    // A column with nothing but missing values is not an error. Its count is 0 and its mean is not
    // a number, so callers have to test with isnan and not with a comparison.
    const ColStats none = compute_col_stats(*frame(QStringLiteral("SELECT NULL::DOUBLE AS v")), QStringLiteral("v"));
    QCOMPARE(none.stats.value(QStringLiteral("count")), 0.0);
    QVERIFY(std::isnan(none.stats.value(QStringLiteral("mean"))));
}

void TstWorksheet::column_statistics_refuses_text()
{
    // Text, dates and a column that does not exist are refused with the same exception type. There
    // is no column named "missing" in this frame.
    const DataFrame::Ptr df = frame(QStringLiteral("SELECT 'x' AS s, TIMESTAMP '2024-01-01' AS d"));
    QVERIFY_THROWS_EXCEPTION(ZLVError, compute_col_stats(*df, QStringLiteral("s")));
    QVERIFY_THROWS_EXCEPTION(ZLVError, compute_col_stats(*df, QStringLiteral("d")));
    QVERIFY_THROWS_EXCEPTION(ZLVError, compute_col_stats(*df, QStringLiteral("missing")));
}

void TstWorksheet::describe()
{
    // With numeric columns present only those are described, so region and ok do not appear. The
    // rows run count, mean, deviation, minimum, the three quartiles and maximum, which puts the
    // median at row 5 and the maximum at row 7.
    const DataFrame::Ptr numeric = describe_df(*read_local_file(path(QStringLiteral("sales.csv"))));
    QCOMPARE(numeric->column_names(), QStringList({"stat", "year", "sales", "units"}));
    QCOMPARE(numeric->column(0).text(7), QStringLiteral("max"));
    QCOMPARE(numeric->cell_text(0, 2), QStringLiteral("4.0"));  // count of sales
    QCOMPARE(numeric->cell_text(1, 2), QStringLiteral("27.5")); // mean
    QCOMPARE(numeric->cell_text(5, 3), QStringLiteral("3.0"));  // median of units
    // Without a numeric column the rows have another meaning: the number of present values, the
    // number of distinct ones, the most frequent value and how often it occurs. For a, b, a that
    // is 3, 2, a and 2. The boolean column counts 2 because one of its values is missing.
    const DataFrame::Ptr text = describe_df(*frame(QStringLiteral("SELECT * FROM (VALUES ('a', TRUE), ('b', TRUE), ('a', NULL)) t(s, b)")));
    QCOMPARE(text->column_names(), QStringList({"stat", "s", "b"}));
    QCOMPARE(text->cell_text(0, 1), QStringLiteral("3"));
    QCOMPARE(text->cell_text(1, 1), QStringLiteral("2"));
    QCOMPARE(text->cell_text(2, 1), QStringLiteral("a"));
    QCOMPARE(text->cell_text(3, 1), QStringLiteral("2"));
    QCOMPARE(text->cell_text(0, 2), QStringLiteral("2"));
}

void TstWorksheet::quick_pivot_tables()
{
    const DataFrame::Ptr df = read_local_file(path(QStringLiteral("sales.csv")));
    // North has sales of 10, 30 and a missing value, and its average is 20: missing values are
    // left out of the divisor. South gives (20 + 50) / 2 = 35.
    const QuickPivotResult plain = quick_pivot(df, QStringLiteral("sales"), {QStringLiteral("region")}, std::nullopt,
                                               QStringLiteral("Average"));
    QCOMPARE(plain.quick_pivot_df->column_names(), QStringList({"region", "Average of sales"}));
    // to_tsv ends its lines with the terminator from DelimitedOptions, so that is turned into a
    // plain line feed first and the expected text need not depend on it.
    QCOMPARE(plain.quick_pivot_df->to_tsv().replace(DelimitedOptions().line_terminator, QStringLiteral("\n")),
             QStringLiteral("region\tAverage of sales\nNorth\t20.0\nSouth\t35.0\n"));
    QCOMPARE(plain.quick_pivot_summary,
             QStringLiteral("Quick pivot summary: \nColumn: None \nCells: Average of sales \nGroup by: ['region'] "));

    // The values of the column field become column names, in order, after the grouping column.
    // North has units 3 and 4 in 2020, which gives 7 in the third column. The method name is
    // accepted in capitals here.
    const QuickPivotResult by_year = quick_pivot(df, QStringLiteral("units"), {QStringLiteral("region")},
                                                 QStringLiteral("year"), QStringLiteral("SUM"));
    QCOMPARE(by_year.quick_pivot_df->column_names(), QStringList({"region", "2019", "2020"}));
    QCOMPARE(by_year.quick_pivot_df->cell_text(0, 2), QStringLiteral("7"));
    QVERIFY(by_year.quick_pivot_summary.contains(QLatin1String("Column: year \n")));

    // A group of one row has no standard deviation; an all-missing column and row go.
    const QuickPivotResult stds = quick_pivot(df, QStringLiteral("sales"), {QStringLiteral("region"), QStringLiteral("year")},
                                              std::nullopt, QStringLiteral("std"));
    // Grouped by region and year, each group has one present sales value; North in 2020 has two
    // rows, but one of them is missing. With no deviation to show anywhere, no row remains.
    QCOMPARE(stds.quick_pivot_df->row_count(), 0);
    // Follows Python's own way of writing a list, as the summary text does: single quotes by
    // default, double quotes around a text that contains a single quote, and backslashes doubled.
    QCOMPARE(python_list_repr({QStringLiteral("Year"), QStringLiteral("it's"), QStringLiteral("a\\b")}),
             QStringLiteral("['Year', \"it's\", 'a\\\\b']"));
}

// An unknown method must be named in the message exactly as it was given. Both names tried here
// sound like valid ones, and neither is mapped silently to Average or std. A field cannot be the
// value and a grouping column at the same time either.
void TstWorksheet::quick_pivot_refusals()
{
    const DataFrame::Ptr df = read_local_file(path(QStringLiteral("sales.csv")));
    for (const QString &method : {QStringLiteral("Mean"), QStringLiteral("Standard deviation")}) {
        try {
            quick_pivot(df, QStringLiteral("sales"), {QStringLiteral("region")}, std::nullopt, method);
            QFAIL("an unknown method was accepted");
        } catch (const ZLVError &e) {
            QCOMPARE(e.message(), QStringLiteral("Unknown Aggregation function for quick pivot: ") + method);
        }
    }
    QVERIFY_THROWS_EXCEPTION(ZLVError, quick_pivot(df, QStringLiteral("sales"), {QStringLiteral("sales")}, std::nullopt,
                                                   QStringLiteral("Sum")));
}

void TstWorksheet::activity_log()
{
    WorksheetManager wsm;
    wsm.add_sys_log_success(QStringLiteral("Loaded"));
    wsm.add_sys_log_err(QStringLiteral("Step failed"));
    wsm.add_comment(QStringLiteral("mine"));
    // The list holds two log entries and one comment by the current user, and none of them counts
    // as another person's comment.
    QVERIFY(!wsm.has_others_comment_in_activities());
    // Entered into the list by hand, because it needs a different user name on it. The user's name
    // is wrapped in double asterisks when the activity text is requested with true.
    ActivityEntry other;
    other.kind = ActivityEntry::Kind::Comment;
    other.user = QStringLiteral("someone-else");
    other.text = QStringLiteral("hello");
    wsm.ws->activity_list.push_back(other);
    QVERIFY(wsm.has_others_comment_in_activities());
    const QString text = wsm.ws->get_activity_text();
    QVERIFY(text.contains(QLatin1String("Error: Step failed")));
    QVERIFY(wsm.ws->get_activity_text(true).contains(QLatin1String("**someone-else**")));
    // The name has to work as an identifier in generated code. The prefix keeps it from starting
    // with the digit, and the space and the hyphen become underscores.
    wsm.tab_name = QStringLiteral("3 sales-Q1");
    QCOMPARE(wsm.get_code_friendly_ws_name(), QStringLiteral("ws_3_sales_Q1"));
}

// ---------------------------------------------------------------------------------------------
// Worksheet files

void TstWorksheet::worksheet_file_with_sample()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(local(path(QStringLiteral("sales.csv")))).success);
    // A later state: a smaller sample than the data as first loaded, with labels kept.
    wsm.update_df(filter_rows(DataFrame::Ptr(wsm.ws->df), QStringLiteral("region = 'North'")));
    wsm.ws->col_view_stat_list[1].is_hidden = true;
    wsm.add_comment(QStringLiteral("check the 2020 numbers"));
    StepParams save_params;
    save_params.insert(StepParam::CONN_CONF, QVariant::fromValue(local(QStringLiteral("/out/x.csv"))));
    wsm.ws->export_data_step = make_step(StepType::SAVE, save_params);
    wsm.tab_name = QStringLiteral("Sales");
    const QString file = path(QStringLiteral("sales.zlv"));
    // The second argument asks for the data to be stored along with the recipe;
    // worksheet_file_recipe_only passes false for the opposite case.
    const OPResult saved = wsm.save_ws(LocalFileConnConf(file), true);
    QVERIFY2(saved.success, qPrintable(saved.full_text()));

    WorksheetManager back;
    QVERIFY2(back.load(local(file)).success, qPrintable(back.load(local(file)).full_text()));
    const DataFrame::Ptr df = back.ws->df;
    const DataFrame::Ptr original = back.ws->original_df;
    QCOMPARE(df->to_tsv(), DataFrame::Ptr(wsm.ws->df)->to_tsv());
    QCOMPARE(df->dtype_names(), DataFrame::Ptr(wsm.ws->df)->dtype_names());
    QCOMPARE(df->row_label(1), 2); // labels survive
    QCOMPARE(original->row_count(), 5);
    QCOMPARE(back.ws->ws_uuid, wsm.ws->ws_uuid);
    QVERIFY(back.ws->col_view_stat_list[1].is_hidden);
    QCOMPARE(back.ws->step_list.size(), 1);
    // A step that comes from a file is marked as untrusted, whatever it was in the worksheet that
    // was saved. Code that loads steps by another route must not lose this mark.
    QCOMPARE(back.ws->step_list.first()->code_trust, CodeTrust::UNTRUSTED);
    QVERIFY(back.ws->export_data_step);
    QCOMPARE(back.ws->export_data_step->step_type, StepType::SAVE);
    QCOMPARE(back.ws->activity_list.back().text, QStringLiteral("check the 2020 numbers"));
    QVERIFY(*back.ws->load_step_conn_conf == *wsm.ws->load_step_conn_conf);
    QCOMPARE(read_worksheet_file(file, false).tab_name, QStringLiteral("Sales"));
}

void TstWorksheet::worksheet_file_recipe_only()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(local(path(QStringLiteral("sales.csv")))).success);
    const QString file = path(QStringLiteral("autosave.zlv"));
    wsm.save_ws_simple(LocalFileConnConf(file), false);
    const WorksheetFile f = read_worksheet_file(file);
    QVERIFY(!f.has_data);
    // A worksheet read without data has a frame with no rows, not a null pointer, so callers may
    // use it directly. Reading the file does not fetch the source; that happens when the manager
    // loads it, as the next check shows.
    QCOMPARE(DataFrame::Ptr(f.ws->df)->row_count(), 0);

    // Opening it reads the recipe's data source again.
    WorksheetManager back;
    QVERIFY(back.load(local(file)).success);
    QCOMPARE(back.ws->row_count(), 5);
    QCOMPARE(back.ws->step_list.size(), 1);

    // Without the source there is nothing to show, and the user is told why.
    QVERIFY(QFile::rename(path(QStringLiteral("sales.csv")), path(QStringLiteral("sales.moved"))));
    // The result is kept and the file renamed back before anything is checked. A failed check
    // returns from the test at once, and sales.csv would then be gone for the tests that follow.
    const OPResult missing = WorksheetManager().load(local(file));
    QVERIFY(QFile::rename(path(QStringLiteral("sales.moved")), path(QStringLiteral("sales.csv"))));
    QVERIFY(!missing.success);
    QVERIFY2(missing.msg.contains(QLatin1String("does not exist")), qPrintable(missing.msg));
}

// An autosave can name its worksheet inside the file, and that name counts even when no such file
// exists, as in the first row. Otherwise the name is worked out from the autosave's own file name:
// a dot, the worksheet's name, the current user and possibly a key. That result is accepted only
// if the worksheet lies beside the autosave.
void TstWorksheet::autosave_names_its_worksheet_data()
{
    QTest::addColumn<QString>("autosave");
    QTest::addColumn<QString>("autosave_of");
    QTest::addColumn<QString>("present");
    QTest::addColumn<QString>("expected");
    // The rows are built with the real user name, because a name that carries another user must
    // not be matched.
    const QString user = core_conf_glbl().current_username();
    const QString key = QStringLiteral(".0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0-4");
    QTest::newRow("named in the file") << "." + user + ".zlv" << "report.zlv" << "" << "report.zlv";
    // Autosaves written before they named their worksheet: the name they were made from.
    QTest::newRow("older, beside its file") << ".report." + user + key + ".zlv" << "" << "report.zlv" << "report.zlv";
    QTest::newRow("older, without a key") << ".report." + user + ".zlv" << "" << "report.zlv" << "report.zlv";
    // The worksheet's name already has its ending, in capitals, so no second .zlv may be added. In
    // the rows before it the name is just "report", and the ending has to be supplied.
    QTest::newRow("older, file type in other letters") << ".data.ZLV." + user + ".zlv" << "" << "data.ZLV" << "data.ZLV";
    QTest::newRow("older, its file gone") << ".report." + user + key + ".zlv" << "" << "" << "";
    QTest::newRow("older, of another user") << ".report.someone-else.zlv" << "" << "report.zlv" << "";
    // Without a leading dot the name belongs to a page that was not saved to a file. Sales.zlv
    // exists beside it, but it must not be taken for the page's worksheet, or recovery would
    // overwrite an unrelated file.
    QTest::newRow("an unsaved page's") << "Sales" + key + ".zlv" << "" << "Sales.zlv" << "";
}

// The worksheet an autosave stands for, which recovery saves into.
void TstWorksheet::autosave_names_its_worksheet()
{
    QFETCH(QString, autosave);
    QFETCH(QString, autosave_of);
    QFETCH(QString, present);
    QFETCH(QString, expected);
    // Each row gets a folder of its own, since the result depends on which files lie next to the
    // autosave; files left by other rows would change it.
    QTemporaryDir dir;
    if (!present.isEmpty())
        write_file(dir.filePath(present), "");
    const QString file = dir.filePath(autosave);
    write_worksheet_file(file, Worksheet{},
                         {.include_data = false, .autosave_of = autosave_of.isEmpty() ? QString() : dir.filePath(autosave_of)});
    QCOMPARE(worksheet_of_autosave(file), expected.isEmpty() ? QString() : QFileInfo(dir.filePath(expected)).absoluteFilePath());
    // A file that is no worksheet file stands for nothing.
    write_file(file, "not a worksheet");
    QCOMPARE(worksheet_of_autosave(file), QString());
}

void TstWorksheet::worksheet_file_config_and_unknown_entries()
{
    Worksheet ws;
    ws.df = frame(QStringLiteral("SELECT 1 AS a"));
    WorksheetFileOptions options;
    options.config_ini = QStringLiteral("[general]\nkey = value\n");
    const QString file = path(QStringLiteral("conf.zlv"));
    write_worksheet_file(file, ws, options);
    // The configuration text can be read on its own without opening the worksheet, and it must
    // match the text that comes with a complete reading.
    QCOMPARE(read_worksheet_file_config(file), options.config_ini);
    QCOMPARE(read_worksheet_file(file).config_ini, options.config_ini);

    // A file from a newer version with an entry this one does not know still opens.
    ZipReader in;
    QVERIFY(in.open(file));
    const QString newer = path(QStringLiteral("newer.zlv"));
    {
        ZipWriter out(newer);
        for (const QString &name : in.names())
            out.add(name, in.read(name));
        out.add(QStringLiteral("charts/future.json"), "{}");
        out.close();
    }
    const WorksheetFile f = read_worksheet_file(newer);
    QCOMPARE(DataFrame::Ptr(f.ws->df)->cell_text(0, 0), QStringLiteral("1"));
    // Writes the same file again without a configuration. The reading then has to report that
    // there is none, which also shows that the old file was replaced as a whole and not added to.
    write_worksheet_file(file, ws, {});
    QVERIFY(!read_worksheet_file_config(file));
}

void TstWorksheet::worksheet_file_bad_input_data()
{
    // The second column is a part of the message the user sees, so a change in wording has to be
    // made here too. Most parts name the reason and not just the fact of failure; for damaged data
    // some include the column and the row.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << "missing" << "does not exist";
    QTest::newRow("empty") << "empty" << "is empty";
    QTest::newRow("plain text") << "text" << "not a worksheet file";
    QTest::newRow("other zip") << "zip" << "not a worksheet file";
    QTest::newRow("truncated") << "truncated" << "worksheet file";
    QTest::newRow("bad recipe") << "recipe" << "damaged";
    QTest::newRow("bad data") << "data" << "damaged";
    QTest::newRow("a malformed variant value in the data")
        << "variant" << "cannot be opened: its column \"v\" holds a damaged variant value in row 2";
    QTest::newRow("a time of day past a day in the data")
        << "time of day" << "cannot be opened: its column \"d\" holds a time of day outside a day, the first in row 4.";
    QTest::newRow("a shredded variant's time past a day in the data")
        << "shredded time" << "cannot be opened: its column \"v\" holds a damaged variant value in row 1: its value holds a time of day past a day.";
    QTest::newRow("an INT96 time beyond range in the data") << "int96" << "beyond the dates the engine holds";
    QTest::newRow("data larger than the free space") << "huge" << "free in the temporary folder";
    QTest::newRow("recipe that unpacks far past its file's size") << "unpacking" << "it unpacks to more than 256.0 MB";
}

void TstWorksheet::worksheet_file_bad_input()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    const QString file = path(kind + QStringLiteral(".zlv"));
    Worksheet ws;
    ws.df = frame(QStringLiteral("SELECT range AS v FROM range(1000)"));
    if (kind == QLatin1String("empty")) {
        write_file(file, QByteArray());
    } else if (kind == QLatin1String("text")) {
        write_file(file, "just text");
    } else if (kind == QLatin1String("zip")) {
        ZipWriter zip(file);
        zip.add(QStringLiteral("readme.txt"), "hi");
        zip.close();
    } else if (kind == QLatin1String("truncated")) {
        write_worksheet_file(file, ws, {});
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // A zip archive keeps its table of contents at the end, so cutting off 200 bytes damages
        // that table although the entries before it are untouched.
        f.resize(f.size() - 200);
    } else if (kind == QLatin1String("huge")) {
        // The data entry claims a petabyte: nothing is unpacked.
        write_worksheet_file(path(QStringLiteral("good.zlv")), ws, {});
        ZipReader in;
        QVERIFY(in.open(path(QStringLiteral("good.zlv"))));
        QuaZip out(file);
        // The plain zip header has 32 bits for a size, which ends just below 4 GiB. The claimed
        // size of 2^50 bytes needs the 64-bit form.
        out.setZip64Enabled(true);
        QVERIFY(out.open(QuaZip::mdCreate));
        for (const QString &name : in.names()) {
            const QByteArray bytes = in.read(name);
            QuaZipNewInfo info(name);
            QuaZipFile entry(&out);
            const bool data = name == QLatin1String("data.parquet");
            info.uncompressedSize = data ? (ulong(1) << 50) : ulong(bytes.size());
            // The last argument turns on raw mode for the data entry: the bytes are stored as they
            // are and the size comes from info instead of being counted. That is what allows a
            // small entry to claim 1125899906842624 bytes. The other entries are written normally
            // and stay valid.
            QVERIFY(entry.open(QIODevice::WriteOnly, info, nullptr, 0, 0, 0, data));
            entry.write(bytes);
            entry.close();
        }
        out.close();
    } else if (kind == QLatin1String("unpacking")) {
        // 3 MB of JSON in a few kilobytes, whose parse would take far more than 256 MB.
        write_worksheet_file(path(QStringLiteral("good.zlv")), ws, {});
        // Each round joins the text to itself with a comma, so a length n becomes 2n + 1. From 5
        // characters, 19 rounds give 6 x 2^19 - 1 = 3145727 characters holding 524288 nested
        // lists. Such repetition packs extremely well.
        QByteArray lists = "[[0]]";
        for (int i = 0; i < 19; ++i)
            lists = lists + ',' + lists;
        replace_entries(path(QStringLiteral("good.zlv")), file,
                        {{QStringLiteral("recipe.json"), "{\"steps\": [], \"activity_list\": [" + lists + "]}"}});
    } else if (kind == QLatin1String("variant") || kind == QLatin1String("time of day") || kind == QLatin1String("shredded time")
               || kind == QLatin1String("int96")) {
        // Values DuckDB's reader would read past, read as missing, show as NUL characters or as
        // other years.
        const QString name = kind == QLatin1String("variant")       ? QStringLiteral("variant_a_dictionary_offset_past_its_bytes")
                             : kind == QLatin1String("time of day") ? QStringLiteral("time_of_day_past_a_day")
                             : kind == QLatin1String("int96")       ? QStringLiteral("int96_beyond_range")
                                                                    : QStringLiteral("variant_shredded_time_past_a_day");
        // The path is resolved against the test's source folder, not the current folder. The
        // Parquet files then stand in for the data entry of an otherwise sound worksheet file, so
        // the error has to come from the values in them.
        QFile data(QFINDTESTDATA(QStringLiteral("../fuzz/corpus/parquet/%1.parquet").arg(name)));
        QVERIFY(data.open(QIODevice::ReadOnly));
        write_worksheet_file(path(QStringLiteral("good.zlv")), ws, {});
        replace_entries(path(QStringLiteral("good.zlv")), file, {{QStringLiteral("data.parquet"), data.readAll()}});
    } else if (kind == QLatin1String("recipe") || kind == QLatin1String("data")) {
        write_worksheet_file(path(QStringLiteral("good.zlv")), ws, {});
        ZipReader in;
        QVERIFY(in.open(path(QStringLiteral("good.zlv"))));
        ZipWriter out(file);
        for (const QString &name : in.names()) {
            QByteArray bytes = in.read(name);
            // The text lacks its last closing brace and gives the step type as a number, so it is
            // not valid JSON to begin with. Parquet keeps its description at the end of the file,
            // so the first half alone, as used for the data case, cannot be read either.
            if (kind == QLatin1String("recipe") && name == QLatin1String("recipe.json"))
                bytes = "{\"steps\": [{\"step_type\": 42}]";
            if (kind == QLatin1String("data") && name == QLatin1String("data.parquet"))
                bytes = bytes.left(bytes.size() / 2);
            out.add(name, bytes);
        }
        out.close();
    }
    try {
        // The kind "missing" has no branch above, so its file does not exist at this point.
        // Reading directly throws a UserError that carries the message, while the manager below
        // turns the same problem into a failed result.
        read_worksheet_file(file);
        QFAIL("a bad worksheet file was read");
    } catch (const UserError &e) {
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
    const OPResult r = WorksheetManager().load(local(file));
    QVERIFY(!r.success);
}

void TstWorksheet::worksheet_file_bombs_in_little_memory_data()
{
    // The rows column is checked only for files that open; the value -1 for the refused ones is a
    // placeholder. The last two rows guard against bounds that are too tight, such as one that
    // judges a file by how strongly it is packed.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<qint64>("rows");
    QTest::newRow("recipe of nested one-value lists") << "recipe" << false << qint64(-1);
    QTest::newRow("data of one long text in every row") << "dictionary" << false << qint64(-1);
    // Honest files of that size open as before.
    QTest::newRow("large worksheet") << "large" << true << qint64(3'000'000);
    QTest::newRow("small file of many rows alike") << "alike" << true << qint64(5'000'000);
}

// Under a gigabyte of address space, a small file made to unpack into gigabytes is refused and
// says why, the client does not crash, and an honest worksheet still opens.
void TstWorksheet::worksheet_file_bombs_in_little_memory()
{
    QFETCH(QString, kind);
    QFETCH(bool, opens);
    QFETCH(qint64, rows);
    const QString file = path(kind + QStringLiteral("-bomb.zlv"));
    Worksheet ws;
    if (kind == QLatin1String("large")) {
        ws.df = frame(QStringLiteral("SELECT range AS id, range * 0.25 AS x, 'item ' || (range % 1000) AS label, "
                                     "range % 7 = 0 AS flag FROM range(3000000)"));
        write_worksheet_file(file, ws, {});
    } else if (kind == QLatin1String("alike")) {
        // Two constant columns pack down to very little, so this honest file looks much like the
        // harmful ones from outside. It must open all the same, with its five million rows.
        ws.df = frame(QStringLiteral("SELECT 7 AS n, 'same' AS t FROM range(5000000)"));
        write_worksheet_file(file, ws, {});
    } else {
        ws.df = frame(QStringLiteral("SELECT range AS v FROM range(10)"));
        const QString good = path(kind + QStringLiteral("-good.zlv"));
        write_worksheet_file(good, ws, {});
        QMap<QString, QByteArray> entries;
        if (kind == QLatin1String("recipe")) {
            // 24 MB of JSON, about 25 KB packed, that parses into well over a gigabyte.
            QByteArray lists = "[[0]]";
            // Starting from 5 characters, 22 rounds give 6 x 2^22 - 1 = 25165823 characters with
            // 4194304 nested lists. Each small list becomes an object of its own when parsed,
            // which is where the memory goes.
            for (int i = 0; i < 22; ++i)
                lists = lists + ',' + lists;
            entries.insert(QStringLiteral("recipe.json"), "{\"steps\": [], \"activity_list\": [" + lists + "]}");
        } else {
            // Every row holds the dictionary's one text of 10 KB: 2 GB of text in a few
            // kilobytes of Parquet, whose footer declares small pages.
            const QString parquet = path(QStringLiteral("dictionary.parquet"));
            // 200000 rows of 10000 characters make 2000000000 bytes once unpacked. The text is the
            // same in each row, so a row group needs to store it only once, and groups of 2048
            // rows keep each group small.
            run_sql({}, QStringLiteral("COPY (SELECT t FROM (SELECT repeat('x', 10000) AS t) CROSS JOIN range(200000)) "
                                       "TO '%1' (FORMAT PARQUET, COMPRESSION ZSTD, ROW_GROUP_SIZE 2048)")
                            .arg(parquet));
            entries.insert(QStringLiteral("data.parquet"), read_file(parquet));
            ZipReader in;
            QVERIFY(in.open(good));
            QJsonObject manifest = QJsonDocument::fromJson(in.read(QStringLiteral("manifest.json"))).object();
            // The manifest has to agree with the data that is put in. With the old count of 10
            // rows the file might be refused for the disagreement, and the test would no longer
            // show anything about memory.
            manifest.insert(QStringLiteral("row_count"), 200000);
            manifest.insert(QStringLiteral("column_count"), 1);
            entries.insert(QStringLiteral("manifest.json"), QJsonDocument(manifest).toJson());
        }
        replace_entries(good, file, entries);
        // Confirms that the file is small, under 204800 bytes. Otherwise it might be refused for
        // its plain size and not for what it unpacks to.
        QVERIFY2(QFileInfo(file).size() < 200 * 1024, qPrintable(QString::number(QFileInfo(file).size())));
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Few malloc arenas: each thread's would reserve 64 MB of address space it never uses, and
    // the limit stands for memory.
    env.insert(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("2"));
    child.setProcessEnvironment(env);
    // Starts this same program with the flag that main looks for. The limit applies to the child
    // alone, so the test process keeps its memory and survives whatever happens there.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--open-in-memory-limit"), QStringLiteral("1024"), file});
    QVERIFY(child.waitForFinished(300000));
    const QByteArray out = child.readAllStandardOutput();
    // A signal shows up as CrashExit, and code 2 means that the limit could not be set. Both fail
    // the test here, before the output is parsed; a refused worksheet ends normally with code 0.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QStringLiteral("exit %1, signal or crash: %2\n%3")
                            .arg(child.exitCode())
                            .arg(child.exitStatus() == QProcess::CrashExit)
                            .arg(QString::fromUtf8(out + child.readAllStandardError()))));
    const QJsonObject record = QJsonDocument::fromJson(out).object();
    QVERIFY2(!record.isEmpty(), out.constData());
    const QString text = record.value(QStringLiteral("text")).toString();
    QVERIFY2(record.value(QStringLiteral("success")).toBool() == opens, qPrintable(text));
    if (opens) {
        QCOMPARE(qint64(record.value(QStringLiteral("rows")).toDouble()), rows);
        return;
    }
    // Refused by the bound, by what it would take of the memory left, or where the engine's own
    // threads decode the rows faster than they are counted, by the memory that ran out first: a
    // refusal each way, and it says why.
    QVERIFY2(text.contains(QStringLiteral("cannot be opened: it unpacks to more than"))
                 || text.contains(QStringLiteral("of memory, but only"))
                 || text.contains(QStringLiteral("cannot be opened: there is not enough memory for it")),
             qPrintable(text + QStringLiteral(" (peak ") + record.value(QStringLiteral("peak")).toString() + ')'));
}

// A read refused for memory under an address-space limit leaves the room it took, once and again,
// and a new thread and a large buffer still fit, as the next dialog's and the next read's need
// them. With the room short from the start, the engine's threads fail without a crash.
void TstWorksheet::refused_read_gives_back_its_address_space()
{
    const QString small = path(QStringLiteral("room-small.csv"));
    const QString large = path(QStringLiteral("room-large.csv"));
    const QString rows = QStringLiteral("COPY (SELECT range AS id, range * 7 % 1000003 AS amount, "
                                        "['Oslo', 'Lima', 'Pune', 'Kyiv'][range % 4 + 1] AS city, "
                                        "'note ' || (range % 977) AS note FROM range(%1)) TO '%2' (HEADER)");
    // arg() replaces a percent sign that is directly followed by a digit. The modulo operators in
    // this query have a space after them and are left alone; written as %4 one of them would be
    // taken for a placeholder. The row count goes in first because it is %1.
    run_sql({}, rows.arg(200000).arg(small));
    run_sql({}, rows.arg(8000000).arg(large));
    // The room has to lie between the needs of the two files: enough for 200000 rows, too little
    // for 8000000. A change to the rows or their columns may call for another value.
    constexpr int ROOM_MIB = 250;
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--refused-read"), QString::number(ROOM_MIB), small, large});
    QVERIFY(child.waitForFinished(300000));
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QString::fromUtf8(out + child.readAllStandardError())));
    const QJsonObject record = QJsonDocument::fromJson(out).object();
    const QString seen = QString::fromUtf8(out);
    QVERIFY2(record.value(QStringLiteral("small_read")).toBool(), qPrintable(seen));
    const QJsonArray refusals = record.value(QStringLiteral("refusals")).toArray();
    QCOMPARE(refusals.size(), 2);
    for (const QJsonValue &refusal : refusals)
        QVERIFY2(refusal.toString().contains(QStringLiteral("not enough memory")), qPrintable(seen));
    // What stays mapped beyond the engine's threads: the allocator's own bookkeeping, well under
    // the room the read took.
    const QJsonArray kept = record.value(QStringLiteral("kept_mib")).toArray();
    // The division is between integers, so the bound is 62 MiB. The second number includes
    // whatever the first read left behind, so a read that keeps 40 MiB each time would pass once
    // and fail at 80.
    for (const QJsonValue &mib : kept)
        QVERIFY2(mib.toDouble() < ROOM_MIB / 4, qPrintable(seen));
    QVERIFY2(record.value(QStringLiteral("thread_started")).toBool(), qPrintable(seen));
    QVERIFY2(record.value(QStringLiteral("buffer_allocated")).toBool(), qPrintable(seen));

    // As little room from the start: the engine's threads find too little for themselves, and
    // the reads fail; the process goes on.
    QProcess tight;
    tight.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--refused-read"), QString::number(ROOM_MIB),
                                                          small, large, QStringLiteral("from-start")});
    QVERIFY(tight.waitForFinished(300000));
    const QByteArray tight_out = tight.readAllStandardOutput();
    QVERIFY2(tight.exitStatus() == QProcess::NormalExit && tight.exitCode() == 0,
             qPrintable(QString::fromUtf8(tight_out + tight.readAllStandardError())));
    // For this run only a normal end and a readable record are required. Whether the small file
    // could be read is not checked, since the threads may already have used up the room.
    QVERIFY2(!QJsonDocument::fromJson(tight_out).object().isEmpty(), tight_out.constData());
}

void TstWorksheet::worksheet_file_keeps_nested_columns()
{
    Worksheet ws;
    // The two frames hold their nested columns at different positions, 1 and 2 here and 0 in the
    // original. Flags stored once for both frames, or taken from the wrong one, would show up in
    // the checks. A nested column has to stay marked as nested and not come back as ordinary text.
    ws.df = frame(QStringLiteral("SELECT 1 AS a, [1, 2] AS l, {'k': 'v'} AS s, 'x' AS t"));
    ws.original_df = frame(QStringLiteral("SELECT [3] AS l, 2 AS b"));
    const QString file = path(QStringLiteral("nested.zlv"));
    write_worksheet_file(file, ws, {});
    const WorksheetFile back = read_worksheet_file(file);
    const DataFrame::Ptr df = back.ws->df;
    const DataFrame::Ptr original = back.ws->original_df;
    QCOMPARE(df->cell_text(0, 1), QStringLiteral("[1, 2]"));
    QVERIFY(!df->column(0).is_nested());
    QVERIFY(df->column(1).is_nested());
    QVERIFY(df->column(2).is_nested());
    QVERIFY(!df->column(3).is_nested());
    QVERIFY(original->column(0).is_nested());
    QVERIFY(!original->column(1).is_nested());
}

void TstWorksheet::stored_values_read_back_in_a_new_process_data()
{
    // One file and one process for every kind: written here, read where no value of any kind
    // was made before.
    if (_read_in_new_process.isEmpty()) {
        Worksheet ws;
        ws.step_list << make_step(StepType::LOAD,
                                  {{StepParam::CONN_CONF, QVariant::fromValue(local(path(QStringLiteral("sales.csv"))))}});
        // Adds the filter steps in list order after the load step, which is the order the child
        // prints them in. Some of these values are no sensible filter at all; the steps are stored
        // and read here but not run.
        for (const auto &[name, value] : stored_value_kinds())
            ws.step_list << make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, value}});
        const QString file = path(QStringLiteral("every_kind.zlv"));
        write_worksheet_file(file, ws, {.include_data = false});
        QProcess reader;
        reader.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read-stored-values"), file});
        QVERIFY(reader.waitForFinished(60000));
        QCOMPARE(reader.exitCode(), 0);
        const QByteArray out = reader.readAllStandardOutput();
        _read_in_new_process = QJsonDocument::fromJson(out).array();
        QVERIFY2(!_read_in_new_process.isEmpty(), out.constData());
        // A string in first place is the child's way of reporting an error, so its text is shown
        // as the reason. An empty array means that the output was not JSON, and the check before
        // this one shows it in full.
        QVERIFY2(!_read_in_new_process.first().isString(), qPrintable(_read_in_new_process.first().toString()));
    }
    QTest::addColumn<int>("index");
    QTest::addColumn<QVariant>("value");
    // Counts along with the list so that each row knows the position of its record in the child's
    // output. The record is looked up by position and not by name, because the names are not
    // stored in the file.
    int index = 0;
    for (const auto &[name, value] : stored_value_kinds())
        QTest::newRow(qPrintable(name)) << index++ << value;
}

void TstWorksheet::stored_values_read_back_in_a_new_process()
{
    QFETCH(int, index);
    QFETCH(QVariant, value);
    // A value dropped on the way would shift the records after it. Checking the number first gives
    // one clear failure instead of many confusing ones.
    QCOMPARE(_read_in_new_process.size(), stored_value_kinds().size());
    const QJsonObject read = _read_in_new_process.at(index).toObject();
    const QJsonObject written = value_record(value);
    // The records are compared rather than the values, since not-a-number does not equal itself
    // and the configurations would be compared as pointers to different objects.
    QCOMPARE(read.value(QStringLiteral("type")).toString(), written.value(QStringLiteral("type")).toString());
    QCOMPARE(read.value(QStringLiteral("form")), written.value(QStringLiteral("form")));
}

void TstWorksheet::failed_write_leaves_old_file()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(local(path(QStringLiteral("sales.csv")))).success);
    const QString file = path(QStringLiteral("keep.zlv"));
    QVERIFY(wsm.save_ws(LocalFileConnConf(file), true).success);
    const QByteArray before = read_file(file);

    // The new write fails half-way (a frame the Parquet writer refuses): the old file stays.
    wsm.update_df(DataFrame::empty());
    wsm.ws->df = std::make_shared<const DataFrame>();
    Worksheet broken;
    // Two columns of the same name are valid in a frame but not for the Parquet writer, so the
    // write fails after it has begun. The builder takes the column position first: column 0 gets 1
    // and column 1 gets 2.
    DataFrameBuilder b;
    b.add_column(QStringLiteral("dup"), DType::Int64);
    b.add_column(QStringLiteral("dup"), DType::Int64);
    b.append_int(0, 1);
    b.append_int(1, 2);
    broken.df = b.build();
    try {
        write_worksheet_file(file, broken, {});
    } catch (const ZLVError &) {
    }
    QCOMPARE(read_file(file), before);
    // Saving through the manager reports the missing folder in its result. The folder is not
    // created on the way.
    const OPResult missing_folder = wsm.save_ws(LocalFileConnConf(path(QStringLiteral("no/such/dir/x.zlv"))), true);
    QVERIFY(!missing_folder.success);
    QVERIFY2(missing_folder.full_text().contains(QLatin1String("does not exist")), qPrintable(missing_folder.full_text()));
    // The names of temporary files start with a dot, as stale_temporary_files_go shows, so they
    // are found only when hidden files are listed. One left here would mean that a failed save did
    // not clean up after itself.
    const QStringList leftovers = QDir(_dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Hidden | QDir::Files);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(','))));
}

void TstWorksheet::write_errors_name_their_cause_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"w.csv", "w.json", "w.parquet", "w.xlsx", "w.zlv", "w.zip"})
        QTest::newRow(name) << name;
}

void TstWorksheet::write_errors_name_their_cause()
{
    // A file size limit fails writes as a full disk does; the message carries the system's reason.
    QFETCH(QString, name);
    // Each of the 30000 rows has 32 hexadecimal digits that follow no pattern. Even packed to half
    // their size they take about 480000 bytes, well above the 65536 allowed, so the limit is
    // reached in the compressed formats as well.
    const DataFrame::Ptr df = frame(QStringLiteral("SELECT range AS v, md5(range::VARCHAR) AS s FROM range(30000)"));
    const QString file = path(name);
    rlimit before{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default this signal ends the process when a file grows past the limit. Ignored, it lets
    // the write fail with EFBIG, which is the error the message is expected to carry.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored below without special rights.
    small.rlim_cur = 64 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString message;
    try {
        if (name.endsWith(QLatin1String(".zlv"))) {
            Worksheet ws;
            ws.df = df;
            write_worksheet_file(file, ws, {});
        } else if (name.endsWith(QLatin1String(".zip"))) {
            ZipWriter zip(file);
            QByteArray noise;
            for (qsizetype r = 0; r < df->row_count(); ++r)
                noise += df->cell_text(r, 1).toLatin1();
            // Turns the digits back into the bytes they stand for, 480000 in all, which packing
            // cannot make noticeably smaller.
            zip.add(QStringLiteral("noise.txt"), QByteArray::fromHex(noise));
            zip.close();
        } else {
            export_frame(*df, file);
        }
    } catch (const ZLVError &e) {
        message = e.message();
    }
    // The limit and the signal handler are restored before the checks. They apply to the whole
    // process, and a failed check leaves the function at once, so later tests would otherwise run
    // under a limit of 64 KiB.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    QVERIFY2(message.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(message));
    // The zip row is exempt because it uses ZipWriter directly on the target path. The other
    // formats must leave no partial file under the final name.
    QVERIFY(!QFile::exists(file) || name.endsWith(QLatin1String(".zip")));
    QVERIFY(QDir(_dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Hidden | QDir::Files).isEmpty());
}

void TstWorksheet::saving_through_a_link()
{
    // The link stays a link; the file it points to gets the new content and keeps its mode.
    QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("real")));
    QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("links")));
    const QString real = path(QStringLiteral("real/data.csv"));
    const QString link = path(QStringLiteral("links/data.csv"));
    write_file(real, "old\n");
    // Qt reports the owner's rights a second time as those of the current user, so both sets are
    // needed for the comparison below to hold. Reading for the group but not for others makes the
    // mode differ from common defaults, so a newly created file would be noticed.
    const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadUser | QFile::WriteUser;
    QVERIFY(QFile::setPermissions(real, mode));
    // The target is relative, so it has to be resolved from the folder of the link and not from
    // the current folder. The worksheet link further down uses an absolute target, which covers
    // the other case.
    QVERIFY(QFile::link(QStringLiteral("../real/data.csv"), link));
    export_frame(*frame(QStringLiteral("SELECT 1 AS a")), link);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(read_file(real), QByteArray("a\n1\n"));
    QCOMPARE(QFile::permissions(real), mode);

    Worksheet ws;
    ws.df = frame(QStringLiteral("SELECT 2 AS b"));
    const QString real_ws = path(QStringLiteral("real/ws.zlv"));
    write_worksheet_file(real_ws, ws, {});
    QVERIFY(QFile::setPermissions(real_ws, mode));
    QVERIFY(QFile::link(real_ws, path(QStringLiteral("links/ws.zlv"))));
    ws.df = frame(QStringLiteral("SELECT 3 AS b"));
    write_worksheet_file(path(QStringLiteral("links/ws.zlv")), ws, {});
    QVERIFY(QFileInfo(path(QStringLiteral("links/ws.zlv"))).isSymLink());
    QCOMPARE(DataFrame::Ptr(read_worksheet_file(real_ws).ws->df)->cell_text(0, 0), QStringLiteral("3"));
    QCOMPARE(QFile::permissions(real_ws), mode);
    // Just the two links are left in their folder, hidden files included. A temporary file beside
    // the link, or a copy in its place, would change the number or the check before.
    QVERIFY(QDir(path(QStringLiteral("links"))).entryList(QDir::Hidden | QDir::Files).size() == 2);
}

void TstWorksheet::stale_temporary_files_go()
{
    // Files of a save killed half-way carry the id of their process; the next save removes
    // those whose process has ended and leaves those of running ones.
    QProcess done;
    done.start(QStringLiteral("true"), QStringList());
    QVERIFY(done.waitForStarted());
    // The id has to be read while the process is known to have started, since QProcess reports 0
    // once it has finished. Waiting for its end then makes this the id of a process that is gone.
    const QString dead = QString::number(done.processId());
    QVERIFY(done.waitForFinished());
    const QString alive = QString::number(QCoreApplication::applicationPid());
    const QDir temp(CoreDef::TEMP_FOLDER());
    QVERIFY(temp.mkpath(QStringLiteral("engine-") + dead));
    const QStringList stale = {path(QStringLiteral(".old.zlv.zlv%1-a1b2c3.tmp").arg(dead)),
                               temp.filePath(QStringLiteral("scratch-%1-0f1e.parquet").arg(dead)),
                               temp.filePath(QStringLiteral("engine-%1/spill.tmp").arg(dead))};
    // The first and the last file carry the id of this running process and must stay. The middle
    // one has the id of the ended process, but its name does not follow the pattern of a temporary
    // save file, so it is not the program's to delete.
    const QStringList kept = {path(QStringLiteral(".old.zlv.zlv%1-a1b2c3.tmp").arg(alive)),
                              path(QStringLiteral(".old.zlv.%1.tmp").arg(dead)),
                              temp.filePath(QStringLiteral("scratch-%1-0f1e.parquet").arg(alive))};
    for (const QString &f : stale + kept)
        write_file(f, "x");
    Worksheet ws;
    ws.df = frame(QStringLiteral("SELECT 1 AS a"));
    // The save itself triggers the clean-up, both in the folder it writes to and in the program's
    // temporary folder, where the engine's folder must disappear together with the file in it.
    write_worksheet_file(path(QStringLiteral("new.zlv")), ws, {});
    for (const QString &f : stale)
        QVERIFY2(!QFile::exists(f), qPrintable(f));
    QVERIFY(!temp.exists(QStringLiteral("engine-") + dead));
    for (const QString &f : kept) {
        QVERIFY2(QFile::exists(f), qPrintable(f));
        // Removed by the test because the last one lies in the program's temporary folder, which
        // outlives this test's own folder.
        QFile::remove(f);
    }
}

// The sheet a data source names is the one read; a name the workbook lacks is an error that
// names both.
void TstWorksheet::load_reads_the_chosen_sheet_of_a_workbook()
{
    const QString book = path(QStringLiteral("book.xlsx"));
    {
        ZipWriter zip(book);
        // The sheets are reached through their relationship ids: "Totals" has rId2, which the next
        // entry maps to worksheets/b.xml. The file names say nothing about the sheets, so a reader
        // that guessed sheet1.xml and sheet2.xml would find nothing.
        zip.add(QStringLiteral("xl/workbook.xml"),
                "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
                "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Totals\" sheetId=\"2\" r:id=\"rId2\"/>"
                "</sheets></workbook>");
        zip.add(QStringLiteral("xl/_rels/workbook.xml.rels"),
                "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/a.xml\"/>"
                "<Relationship Id=\"rId2\" Target=\"worksheets/b.xml\"/></Relationships>");
        zip.add(QStringLiteral("xl/worksheets/a.xml"),
                "<worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>city</t></is></c></row>"
                "<row r=\"2\"><c t=\"inlineStr\"><is><t>Oslo</t></is></c></row></sheetData></worksheet>");
        zip.add(QStringLiteral("xl/worksheets/b.xml"),
                "<worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>total</t></is></c></row>"
                "<row r=\"2\"><c><v>42</v></c></row><row r=\"3\"><c><v>7</v></c></row></sheetData></worksheet>");
        zip.close();
    }
    QCOMPARE(xlsx_sheet_names(book), (QStringList{"Data", "Totals"}));
    WorksheetManager first;
    QVERIFY(first.load(local(book)).success);
    // No sheet was named for this load, and the first one in the workbook is read.
    QCOMPARE(DataFrame::Ptr(first.ws->df)->column_names(), QStringList{"city"});

    auto totals = std::make_shared<LocalFileConnConf>(book);
    totals->sheet_name = QStringLiteral("Totals");
    WorksheetManager second;
    QVERIFY(second.load(totals).success);
    const DataFrame::Ptr df = second.ws->df;
    QCOMPARE(df->column_names(), QStringList{"total"});
    QCOMPARE(df->row_count(), 2);
    QCOMPARE(df->cell(0, 0).toLongLong(), 42);

    totals->sheet_name = QStringLiteral("Missing");
    WorksheetManager third;
    const OPResult missing = third.load(totals);
    QVERIFY(!missing.success);
    QVERIFY2(missing.full_text().contains(QStringLiteral("no sheet named \"Missing\"")), qPrintable(missing.full_text()));
}

void TstWorksheet::exports()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(local(path(QStringLiteral("sales.csv")))).success);
    wsm.export_to_csv(path(QStringLiteral("e.csv")));
    wsm.export_to_json(path(QStringLiteral("e.json")));
    wsm.export_to_parquet(path(QStringLiteral("e.parquet")));
    const OPResult xl = wsm.export_to_xl(path(QStringLiteral("e.xlsx")));
    QVERIFY(xl.success);
    const QString expected = DataFrame::Ptr(wsm.ws->df)->to_tsv();
    for (const char *name : {"e.csv", "e.json", "e.parquet"})
        QCOMPARE(read_local_file(path(QString::fromLatin1(name)))->to_tsv(), expected);
    // Excel keeps numbers, not their kind: whole floats come back as integers.
    const DataFrame::Ptr xl_back = read_local_file(path(QStringLiteral("e.xlsx")));
    QCOMPARE(xl_back->column_names(), DataFrame::Ptr(wsm.ws->df)->column_names());
    // Compares the numbers and not their text, because 10.0 returns from Excel as 10. The row with
    // the missing value takes part too, and it must be missing on both sides.
    for (qsizetype r = 0; r < xl_back->row_count(); ++r)
        QCOMPARE(xl_back->column(2).number(r), DataFrame::Ptr(wsm.ws->df)->column(2).number(r));
    // Reading the source and writing it out again reproduces it byte for byte, including the empty
    // fields, the decimals and the spelling of True and False.
    QCOMPARE(read_file(path(QStringLiteral("e.csv"))), read_file(path(QStringLiteral("sales.csv"))));
    QVERIFY_THROWS_EXCEPTION(ZLVError, export_frame(*DataFrame::Ptr(wsm.ws->df), path(QStringLiteral("e.txt"))));
    QVERIFY_THROWS_EXCEPTION(ZLVError, wsm.export_to_csv(path(QStringLiteral("missing/e.csv"))));
}

void TstWorksheet::excel_export_puts_further_rows_on_further_sheets_data()
{
    // Each sheet as "name:rows", each row its cells joined by "|", as openpyxl reads them.
    QTest::addColumn<int>("rows");
    // Counts data rows without the header, so three rows fill a sheet of size 3 exactly and must
    // not open an empty second one. Seven rows are split into 3, 3 and 1.
    QTest::addColumn<int>("sheet_rows");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one sheet, full") << 3 << 3 << "Sheet1:v|d,0|2024-01-01 00:00:00,1|None,2|2024-01-03 00:00:00";
    QTest::newRow("one row more") << 4 << 3
                                  << "Sheet1:v|d,0|2024-01-01 00:00:00,1|None,2|2024-01-03 00:00:00 "
                                     "Sheet2:v|d,3|2024-01-04 00:00:00";
    QTest::newRow("three sheets") << 7 << 3
                                  << "Sheet1:v|d,0|2024-01-01 00:00:00,1|None,2|2024-01-03 00:00:00 "
                                     "Sheet2:v|d,3|2024-01-04 00:00:00,4|None,5|2024-01-06 00:00:00 "
                                     "Sheet3:v|d,6|2024-01-07 00:00:00";
    QTest::newRow("no rows") << 0 << 3 << "Sheet1:v|d";
}

// Rows beyond what a sheet holds go on further sheets under the header again; every row is in
// the workbook, in order, as another reader sees it.
void TstWorksheet::excel_export_puts_further_rows_on_further_sheets()
{
    QFETCH(int, rows);
    QFETCH(int, sheet_rows);
    QFETCH(QString, expected);
    // The date is left out where the row number modulo 3 is 1, which gives the None at 1 and 4.
    // Otherwise it is January 1 plus that many days, so row 3 shows January 4.
    const DataFrame::Ptr df = frame(QStringLiteral("SELECT range::INTEGER AS v, CASE WHEN range % 3 <> 1 THEN "
                                                   "TIMESTAMP '2024-01-01' + to_days(range::INTEGER) END AS d "
                                                   "FROM range(%1)")
                                        .arg(rows));
    const QString file = path(QStringLiteral("sheets.xlsx"));
    // The export returns the number of sheets written. The word occurs once per sheet in the
    // expected text, so counting it gives the number to compare with.
    QCOMPARE(export_xlsx(*df, file, sheet_rows), int(expected.count(QStringLiteral("Sheet"))));
    const char *reader = R"(
import openpyxl, sys
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
print(" ".join(ws.title + ":" + ",".join("|".join(str(c) for c in row) for row in ws.iter_rows(values_only=True))
               for ws in book.worksheets))
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(reader), file});
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()).trimmed(), expected);
}

// A frame of more rows than a sheet holds is written whole, and the result says how.
void TstWorksheet::excel_export_of_more_rows_than_a_sheet_holds()
{
    // Five rows more than one sheet takes. The first sheet is full, and the second has to hold its
    // header and these five rows.
    const qsizetype rows = CoreDef::MAX_EXCEL_ROWS + 5;
    WorksheetManager wsm;
    wsm.update_df(frame(QStringLiteral("SELECT range::INTEGER AS v FROM range(%1)").arg(rows)));
    const QString file = path(QStringLiteral("big.xlsx"));
    const OPResult r = wsm.export_to_xl(file);
    QVERIFY(r.success);
    QVERIFY2(r.msg.contains(QStringLiteral("on 2 sheets")), qPrintable(r.msg));
    // The second sheet, read on its own by another reader: the header and the last five rows.
    const char *reader = R"(
import sys, zipfile, xml.etree.ElementTree as ET
ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
sheet = ET.fromstring(zipfile.ZipFile(sys.argv[1]).read("xl/worksheets/sheet2.xml"))
print(",".join("".join(row.itertext()) for row in sheet.iter(ns + "row")))
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(reader), file});
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    QStringList expected;
    for (qsizetype v = CoreDef::MAX_EXCEL_ROWS; v < rows; ++v)
        expected << QString::number(v);
    const QString second = QString::fromUtf8(python.readAllStandardOutput()).trimmed();
    // The header is a shared or inline text: its cell's text is the name.
    QVERIFY2(second.endsWith(expected.join(QLatin1Char(','))), qPrintable(second));
    // Five commas separate six rows: the header and five values. The check before it looks only at
    // the end of the text, so without this one extra rows ahead of the five would go unnoticed.
    QCOMPARE(second.count(QLatin1Char(',')), 5);
}

void TstWorksheet::exports_to_names_beyond_ascii_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("expected");
    const QString rows = QStringLiteral("city|n\nZoë|1\n東京|2\n");
    QTest::newRow("csv") << "csv" << rows;
    QTest::newRow("json") << "json" << rows;
    QTest::newRow("parquet") << "parquet" << rows;
    QTest::newRow("excel") << "xlsx" << rows;
    QTest::newRow("worksheet file") << "zlv" << "rows=2 columns=2 data=True\n";
}

// Files of any name the system allows are written, and other programs read them back.
void TstWorksheet::exports_to_names_beyond_ascii()
{
    QFETCH(QString, ending);
    QFETCH(QString, expected);
    WorksheetManager wsm;
    wsm.update_df(frame(QStringLiteral("SELECT * FROM (VALUES ('Zoë', 1), ('東京', 2)) t(city, n)")));
    const QString file = path(QStringLiteral("données_日本.") + ending);
    // Clears the name first, so that the check for existence after the export cannot be met by an
    // older file.
    QFile::remove(file);
    try {
        if (ending == QLatin1String("xlsx")) {
            const OPResult written = wsm.export_to_xl(file);
            QVERIFY2(written.success, qPrintable(written.full_text()));
        } else if (ending == QLatin1String("zlv")) {
            write_worksheet_file(file, *wsm.ws, {});
        } else {
            export_frame(*DataFrame::Ptr(wsm.ws->df), file);
        }
    } catch (const std::exception &e) {
        QFAIL(e.what());
    }
    QVERIFY(QFile::exists(file));

    QString text;
    if (ending == QLatin1String("parquet")) {
        // DuckDB's own reader, not the engine's.
        const DataFrame::Ptr back = frame(QStringLiteral("SELECT city || '|' || n AS line FROM read_parquet('%1')")
                                              .arg(QString(file).replace(QLatin1Char('\''), QStringLiteral("''"))));
        // Builds the same text as the Python reader prints, with the header put in by hand because
        // the query returns finished lines and not the column names.
        text = QStringLiteral("city|n\n");
        for (qsizetype r = 0; r < back->row_count(); ++r)
            text += back->cell_text(r, 0) + QLatin1Char('\n');
    } else {
        // Each kind of file is read without the program's own reader. For the workbook the script
        // joins the text found inside a cell, which works for cells that hold their text directly;
        // a cell that refers to a shared text would yield its number instead.
        const char *reader = R"(
import json, sys, zipfile, xml.etree.ElementTree as ET
path, ending = sys.argv[1], sys.argv[2]
if ending == "zlv":
    archive = zipfile.ZipFile(path)
    manifest = json.loads(archive.read("manifest.json"))
    print("rows=%d columns=%d data=%s" % (manifest["row_count"], manifest["column_count"],
                                         "data.parquet" in archive.namelist()))
    sys.exit()
if ending == "xlsx":
    ns = {"s": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
    sheet = ET.fromstring(zipfile.ZipFile(path).read("xl/worksheets/sheet1.xml"))
    rows = [["".join(c.itertext()) for c in row.findall("s:c", ns)] for row in sheet.iter("{%s}row" % ns["s"])]
else:
    import pandas
    df = pandas.read_csv(path) if ending == "csv" else pandas.read_json(path, orient="records")
    rows = [list(df.columns)] + [[str(v) for v in r] for r in df.itertuples(index=False)]
for r in rows:
    print("|".join(r))
)";
        QProcess python;
        // Runs the interpreter that the program itself uses, because the CSV and JSON branches
        // need pandas. The file name is passed as an argument and not built into the script, so
        // its characters need no quoting.
        python.start(PyRunner::python_program(), {QStringLiteral("-c"), QString::fromUtf8(reader), file, ending});
        QVERIFY(python.waitForFinished(60000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        text = QString::fromUtf8(python.readAllStandardOutput());
    }
    QCOMPARE(text, expected);
}

void TstWorksheet::lock_times_out()
{
    WorksheetManager wsm;
    // A short wait keeps the test quick. It has to be set before the update that is meant to time
    // out.
    wsm.lock_timeout_msec = 20;
    // The lock lives in the callback's scope and is held for as long as wait() blocks, which lasts
    // until release() is called. The update in between must give up with TimeoutError instead of
    // waiting for ever, and the one after the release must succeed.
    LockHolder holder([&wsm](const std::function<void()> &wait) {
        WorksheetManager::Lock lock(wsm);
        wait();
    });
    QVERIFY_THROWS_EXCEPTION(TimeoutError, wsm.update_df(DataFrame::empty()));
    holder.release();
    wsm.update_df(DataFrame::empty()); // free again
}

int main(int argc, char **argv)
{
    // Created before the flags are looked at, since the child modes use Qt as well and the tests
    // need the application's own path to start them.
    QCoreApplication app(argc, argv);
    // The flags are handled before qExec, which would reject them as unknown options. Each mode
    // also checks the number of arguments, so a call with the wrong number falls through to the
    // ordinary test run.
    if (argc == 3 && qstrcmp(argv[1], "--read-stored-values") == 0)
        return read_stored_values(QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && qstrcmp(argv[1], "--open-in-memory-limit") == 0)
        return open_in_memory_limit(QByteArray(argv[2]).toLongLong(), QString::fromLocal8Bit(argv[3]));
    // The optional last argument must be exactly from-start; any other text there runs the mode as
    // if it had been left out.
    if ((argc == 5 || argc == 6) && qstrcmp(argv[1], "--refused-read") == 0)
        return refused_read(QByteArray(argv[2]).toLongLong(), QString::fromLocal8Bit(argv[3]),
                            QString::fromLocal8Bit(argv[4]), argc == 6 && qstrcmp(argv[5], "from-start") == 0);
    TstWorksheet test;
    // The usual QTEST_MAIN macro includes this line, and a hand-written main has to repeat it so
    // that Qt Test knows the source folder when it looks for test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_worksheet.moc"
