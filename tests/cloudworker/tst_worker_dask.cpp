// The DASK engine of a real zlv-worker against a real Dask cluster on loopback (a scheduler and
// two workers, started once): every step type it runs gives the in-process engine's frame, over
// data cut into many partitions; steps it cannot run are refused by name and change nothing; the
// exported Dask script runs with python3 and writes the engine's data, on a secured cluster of
// its own without a scheduler; a cluster of the worker's own machine (one for all cases that
// need it) serves when no scheduler is configured and goes with the worker; a cluster worker
// killed during a run fails the request and leaves the worksheet as it was.
#include "../testsupport/dask_cluster.h"
#include "recipe_steps.h"
#include "../testsupport/describe_frame.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/serverfixtures.h"
#include "../testsupport/worker_probes.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/cloud/defined_conn.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/engine/readers/parquet_read.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/protocol/api_def_models.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDateTime>
#include <QScopeGuard>
#include <QSet>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

StepPtr step(StepType type, StepParams params)
{
    return make_step(type, std::move(params));
}

StepPtr sql(const QString &statement)
{
    return step(StepType::NODE_RUN_SQL,
                {{StepParam::CODE_BLOCK, Step::encode_code_block(statement)}, {StepParam::TABLE_NAME, "people"}});
}

OPResult run(const WebsClientPtr &client, const StepList &steps, const EngConfPtr &engine, bool reset = false)
{
    RunStepsRequest request;
    request.step_dict_list = steps_to_json(steps);
    request.reset_steps = reset;
    request.eng_conf = engine;
    return api_manager_glbl().get_op_result(request, client);
}

EngConfPtr dask()
{
    return EngConf::create(ZLVEng::DASK);
}

DataFrame::Ptr sample(const WebsClientPtr &client, const GetDFRequest &request = GetDFRequest())
{
    const auto [df, fetched] = api_manager_glbl().get_df(request, client);
    return fetched.success ? df : nullptr;
}

// The processes of a worker's own Dask cluster.
QList<qint64> cluster_processes(const QProcess &worker)
{
    return own_dask::processes(worker.processId());
}

// The Python processes a worker started ahead for its next Dask run: their script lies in the
// worker's own temporary folder, <temp>/zelvorant-<uid>/<pid>-XXXXXX.
QList<qint64> waiting_runs(const QProcess &worker)
{
    return processes_with({QStringLiteral("/%1-").arg(worker.processId()), QStringLiteral("/dask-python-"),
                           QStringLiteral("/run.py"), QStringLiteral("--wait")});
}

// The live processes of process group `group`.
QList<qint64> group_members(qint64 group)
{
    QList<qint64> found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(proc.filePath(name + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[0] != "Z" && fields[2].toLongLong() == group)
            found << name.toLongLong();
    }
    return found;
}

QStringList recipe_of(const WebsClientPtr &client)
{
    const auto state = api_manager_glbl().get_response(GetWSStateRequest(), client);
    QStringList names;
    for (const QJsonValue &item : state->step_dict_list.value_or(QJsonArray()))
        names << Step::from_json(item.toObject()).get_friendly_name();
    return names;
}

// Ties, missing values of every kind and texts beyond ASCII, in rows enough for many
// partitions of a few hundred bytes.
QByteArray people_csv(int rows = 60)
{
    static const char *const cities[] = {"Oslo", "Lima", "", "Pune", "Åre", "Zürich"};
    QByteArray csv = "id,city,n,amount,ok,day,tag\n";
    for (int i = 0; i < rows; ++i) {
        csv += QByteArray::number(i + 1) + ',' + cities[i % 6] + ',';
        csv += (i % 7 == 3) ? QByteArray() : QByteArray::number((i * 5) % 9);
        csv += ',';
        csv += (i % 11 == 4) ? QByteArray() : QByteArray::number(((i * 37) % 23) / 4.0);
        csv += ',';
        csv += (i % 9 == 2) ? QByteArray() : QByteArray(i % 2 ? "true" : "false");
        csv += ',';
        csv += (i % 13 == 5) ? QByteArray() : QByteArray("2021-0") + QByteArray::number(1 + i % 9) + "-1" + QByteArray::number(i % 10);
        csv += ',';
        csv += (i % 5 == 1) ? QByteArray() : QByteArray("a|b|c").left(1 + 2 * (i % 3));
        csv += '\n';
    }
    return csv;
}

// The people as JSON records: a JSON source is read whole, then spread.
QByteArray people_json(int rows = 60)
{
    const QStringList lines = QString::fromUtf8(people_csv(rows)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList names = lines.first().split(QLatin1Char(','));
    QJsonArray records;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList cells = lines[i].split(QLatin1Char(','));
        QJsonObject record;
        record.insert(names[0], cells[0].toLongLong());
        record.insert(names[1], cells[1].isEmpty() ? QJsonValue() : QJsonValue(cells[1]));
        record.insert(names[2], cells[2].isEmpty() ? QJsonValue() : QJsonValue(cells[2].toLongLong()));
        record.insert(names[3], cells[3].isEmpty() ? QJsonValue() : QJsonValue(cells[3].toDouble()));
        records.append(record);
    }
    return QJsonDocument(records).toJson(QJsonDocument::Compact);
}

// The people as a Parquet file of several row groups, written by DuckDB from the engine's frame.
void put_people_parquet(const RealWorker &worker, const QString &relative, int rows, int group_rows)
{
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("people.csv"));
    QFile file(csv);
    if (!file.open(QIODevice::WriteOnly) || file.write(people_csv(rows)) < 0)
        qFatal("cannot write the people");
    file.close();
    const DataFrame::Ptr df = read_local_file(csv);
    QDir().mkpath(QFileInfo(worker.path(relative)).path());
    run_sql({{QStringLiteral("people"), df}}, QStringLiteral("COPY (SELECT * FROM people) TO %1 (FORMAT parquet, ROW_GROUP_SIZE %2)")
                                                  .arg(sql_literal(worker.path(relative)))
                                                  .arg(group_rows));
}

// Equal texts, or two numbers with a fraction a rounding apart: a variance combined from the
// partitions' parts is not always rounded as one pass over the group rounds it (334.8 against
// 334.79999999999995).
bool same_cell(const QString &got, const QString &expected)
{
    if (got == expected)
        return true;
    bool got_number = false;
    bool expected_number = false;
    const double a = got.toDouble(&got_number);
    const double b = expected.toDouble(&expected_number);
    return got_number && expected_number && (got.contains(QLatin1Char('.')) || expected.contains(QLatin1Char('.')))
           && std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b));
}

// The first line of `got` that differs from `expected` cell by cell, and that line; empty when none.
QString first_difference(const QStringList &got, const QStringList &expected, QChar separator)
{
    for (qsizetype i = 0; i < std::max(got.size(), expected.size()); ++i) {
        const QStringList a = got.value(i).split(separator);
        const QStringList b = expected.value(i).split(separator);
        bool same = a.size() == b.size() && i < got.size() && i < expected.size();
        for (qsizetype c = 0; same && c < a.size(); ++c)
            same = same_cell(a[c], b[c]);
        if (!same)
            return QStringLiteral("line %1\n  got      %2\n  expected %3").arg(i).arg(got.value(i), expected.value(i));
    }
    return {};
}

// A worker that runs a Dask cluster of its own (two workers, tiny partitions), with the people file.
std::unique_ptr<RealWorker> start_local_worker()
{
    auto local = std::make_unique<RealWorker>(
        "0123456789abcdef0123456789abcdef", QString(),
        QStringList{QStringLiteral("--dask-workers"), QStringLiteral("2"), QStringLiteral("--dask-memory-limit"),
                    QStringLiteral("400MB"), QStringLiteral("--dask-partition-bytes"), QStringLiteral("300")});
    local->put(QStringLiteral("data/people.csv"), people_csv());
    return local;
}

// The right side of the joins: cities of the people and others, twice some, a blank one, codes
// with blanks, an amount of the same name as the people's, and references to their ids as texts.
QByteArray cities_csv()
{
    static const char *const cities[] = {"Lima", "Oslo", "Rome", "", "Åre", "Oslo", "Kyiv"};
    QByteArray csv = "city,code,amount,ref\n";
    for (int i = 0; i < 25; ++i) {
        csv += QByteArray(cities[i % 7]) + ',' + (i % 6 == 4 ? QByteArray() : QByteArray::number(i % 5)) + ','
               + QByteArray::number(i * 1.25) + ',' + (i % 8 == 7 ? QByteArray() : QByteArray::number(3 * i % 40)) + '\n';
    }
    return csv;
}

// A join as the page records it: the technique's word, the right worksheet's worker file and
// recipe, the page's engine.
StepPtr join_step(const QString &word, const QString &left_key, const QString &right_key, bool summary,
                  const StepList &right_steps = {})
{
    StepList right{load_step(HOME + QStringLiteral("data/cities.csv"))};
    right << right_steps;
    return step(StepType::JOIN,
                {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(std::make_shared<NodeFileConnConf>(HOME + "data/cities.csv"))},
                 {StepParam::RIGHT_WS_UUID, "cities-sheet"},
                 {StepParam::RIGHT_WS_NAME, "Cities"},
                 {StepParam::LEFT_KEY_COLUMN_NAME, left_key},
                 {StepParam::RIGHT_KEY_COLUMN_NAME, right_key},
                 {StepParam::JOIN_TECHNIQUE, word},
                 {StepParam::JOIN_SUFFIX_FOR_OVERLAP, "_right"},
                 {StepParam::JOIN_SUMMARY_COLUMN, summary},
                 {StepParam::RIGHT_WS_STEP_LIST,
                  QString::fromUtf8(QJsonDocument(steps_to_json(right)).toJson(QJsonDocument::Compact))},
                 {StepParam::NODE_ENG_CONF, QVariant::fromValue(EngConf::create(ZLVEng::DASK))}});
}

StepList sorted_people()
{
    return {load_step(HOME + QStringLiteral("data/people.csv")),
            step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"amount"})},
                                  {StepParam::ASCENDING_LIST, QVariantList{true}}})};
}

} // namespace

// How the CSV export of `client`'s worksheet differs from the client's CSV of `expected`, byte
// for byte but for a fraction's last digits; empty when it does not.
QString export_differs(const RealWorker &worker, const WebsClientPtr &client, const DataFrame &expected)
{
    ExportDataRequest request;
    request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("out/result.csv"));
    const OPResult exported = api_manager_glbl().get_op_result(request, client);
    if (!exported.success)
        return exported.full_text();
    QTemporaryDir dir;
    export_csv(expected, dir.filePath(QStringLiteral("expected.csv")));
    QFile want(dir.filePath(QStringLiteral("expected.csv")));
    QFile have(worker.path(QStringLiteral("out/result.csv")));
    if (!want.open(QIODevice::ReadOnly) || !have.open(QIODevice::ReadOnly))
        return QStringLiteral("an export file cannot be read");
    return first_difference(QString::fromUtf8(have.readAll()).split(QLatin1Char('\n')),
                            QString::fromUtf8(want.readAll()).split(QLatin1Char('\n')), QLatin1Char(','));
}

class TstWorkerDask : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        _transport = std::make_shared<WebsocketTransport>();
        // A first run waits for Python, Dask and a cluster's workers on a busy machine.
        _transport->set_default_timeout_msec(240000);
        api_manager_glbl().set_transport(_transport);
        QVERIFY2(_cluster.start(2), _cluster.scheduler_log.right(2000).constData());
        _worker = std::make_unique<RealWorker>(
            "0123456789abcdef0123456789abcdef", QString(),
            QStringList{QStringLiteral("--dask-scheduler"), _cluster.address, QStringLiteral("--dask-partition-bytes"),
                        QStringLiteral("300")});
        _worker->put(QStringLiteral("data/people.csv"), people_csv());
    }
    void cleanup()
    {
        if (QTest::currentTestFailed())
            qWarning("%s", _cluster.log_tails().constData());
    }
    void cleanupTestCase()
    {
        _local.reset();
        _worker.reset();
        _s3.reset();
        _pg.reset();
        _cluster.stop();
        api_manager_glbl().set_transport({});
    }

    void every_step_gives_the_in_process_result_data()
    {
        QTest::addColumn<StepList>("steps");
        const auto list = [](const QStringList &items) { return QVariant(items); };
        QTest::newRow("as read") << StepList{};
        QTest::newRow("filter, formula, delete, rename") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 1 or col[city] == 'Åre'"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"}, {StepParam::FORMULA_EXPRESSION, "col[n] * 2 + col[amount]"}}),
            step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, list({"tag"})}}),
            step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "amount"}, {StepParam::TO_COLUMN_NAME, "total"}}),
            step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, QVariantMap{{"city", "town"}}}})};
        // Statistics of the whole column (worked out once, before the partitions), the time of
        // the run and functions of texts and dates.
        QTest::newRow("formulas of the whole column, texts and dates") << StepList{
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "centred"}, {StepParam::FORMULA_EXPRESSION, "col[amount] - AVERAGE(col[amount])"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "share"}, {StepParam::FORMULA_EXPRESSION, "col[n] / SUM(col[n]) + STDEV(col[amount])"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "counts"}, {StepParam::FORMULA_EXPRESSION, "COUNT(col[city]) * 100 + COUNTBLANK(col[ok]) + MEDIAN(col[n])"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "first"}, {StepParam::FORMULA_EXPRESSION, "CONCAT(MIN(col[city]), MAX(col[day]), MODE(col[n] > 2))"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "days"}, {StepParam::FORMULA_EXPRESSION, "DATEDIF(col[day], EOMONTH(EDATE(col[day], 2)), 'D')"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "word"}, {StepParam::FORMULA_EXPRESSION, "REPT(SUBSTITUTE(col[city], 'a', 'A'), 2) + FIND('i', col[city])"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "recent"}, {StepParam::FORMULA_EXPRESSION, "DAYS(TODAY(), col[day]) > 0"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "upper"},
                                         {StepParam::FORMULA_EXPRESSION, "OR(col[amount] > PERCENTILE(col[amount], 0.25), ISNUMBER(col[tag]))"}}),
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[upper]"}})};
        QTest::newRow("sort on two keys with ties and blanks") << StepList{
            step(StepType::SORT, {{StepParam::COLUMN_LIST, list({"city", "n"})}, {StepParam::ASCENDING_LIST, QVariantList{true, false}}})};
        QTest::newRow("sort descending on a number") << StepList{
            step(StepType::SORT, {{StepParam::COLUMN_LIST, list({"amount"})}, {StepParam::ASCENDING_LIST, QVariantList{false}}})};
        QTest::newRow("sort on booleans") << StepList{
            step(StepType::SORT, {{StepParam::COLUMN_LIST, list({"ok", "id"})}, {StepParam::ASCENDING_LIST, QVariantList{false, false}}})};
        QTest::newRow("group by") << StepList{step(
            StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"city"})},
                                 {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"amount", list({"sum", "mean", "count", "std"})},
                                                                            {"n", list({"min", "max", "median"})}}}})};
        QTest::newRow("group by, summaries of ints with missing values, floats and booleans") << StepList{step(
            StepType::GROUP_BY,
            {{StepParam::COLUMN_LIST, list({"city"})},
             {StepParam::GROUP_BY_AGG_DICT,
              QVariantMap{{"n", list({"sum", "mean", "min", "max", "count", "var", "std"})},
                          {"amount", list({"sum", "prod", "mean", "min", "max", "count", "var", "std"})},
                          {"ok", list({"sum", "mean", "min", "max", "count"})}}}})};
        QTest::newRow("group by several keys with missing keys") << StepList{step(
            StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"tag", "ok"})},
                                 {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"id", list({"sum", "count", "var", "std"})},
                                                                            {"amount", list({"max", "mean"})},
                                                                            {"city", list({"count"})}}}})};
        QTest::newRow("group by a number with missing values") << StepList{step(
            StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"n"})},
                                 {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"amount", list({"mean", "std"})},
                                                                            {"ok", list({"count", "max"})}}}})};
        // Least and greatest texts in byte order, past missing and empty texts: a few partitions'
        // summaries combined, and whole groups gathered where a median needs them.
        const StepPtr empty_oslo = step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Oslo"},
                                                                  {StepParam::NEW_VALUE, ""}});
        const QVariantMap text_summaries{{"city", list({"min", "max", "count"})}, {"tag", list({"min", "max", "count"})}};
        QVariantMap gathered_summaries = text_summaries;
        gathered_summaries.insert("n", list({"median"}));
        QTest::newRow("group by, least and greatest texts") << StepList{
            empty_oslo, step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"ok"})}, {StepParam::GROUP_BY_AGG_DICT, text_summaries}})};
        QTest::newRow("group by, least and greatest texts, gathered") << StepList{
            empty_oslo, step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"ok"})}, {StepParam::GROUP_BY_AGG_DICT, gathered_summaries}})};
        // The group of the missing city has no city to summarise.
        QTest::newRow("group by, a text missing in a whole group") << StepList{step(
            StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"city"})}, {StepParam::GROUP_BY_AGG_DICT, text_summaries}})};
        QTest::newRow("group by, a text missing in a whole group, gathered") << StepList{step(
            StepType::GROUP_BY, {{StepParam::COLUMN_LIST, list({"city"})}, {StepParam::GROUP_BY_AGG_DICT, gathered_summaries}})};
        QTest::newRow("change types") << StepList{
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "n"}, {StepParam::COLUMN_TYPE, "Text"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "ok"}, {StepParam::COLUMN_TYPE, "Text"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "day"}, {StepParam::COLUMN_TYPE, "Text"}}),
            step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "id"}, {StepParam::COLUMN_TYPE, "Decimal"}})};
        QTest::newRow("encodings") << StepList{
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "city"}}),
            step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::COLUMN_PREFIX, "t"}})};
        QTest::newRow("split") << StepList{
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"}})};
        // Dates, whole column and partitions alike, split as the grid shows them.
        QTest::newRow("split of dates") << StepList{
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "day"}, {StepParam::SPLIT_USING, "-"}})};
        QTest::newRow("values and missing values") << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Oslo"}, {StepParam::NEW_VALUE, "Bergen"}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "average"}, {StepParam::COLUMN_LIST, list({"amount"})}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "maximum"}, {StepParam::COLUMN_LIST, list({"n"})}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "delete"}, {StepParam::COLUMN_LIST, list({"tag"})}})};
        // As an edit made in Excel comes back: the value changes only in the rows named.
        QTest::newRow("a value changed in named rows") << StepList{
            step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "city"}, {StepParam::OLD_VALUE, "Oslo"}, {StepParam::NEW_VALUE, "Bergen"},
                                           {StepParam::FILTER_EXPRESSION, "col[id] < 20 or col[n] == BLANK"}})};
        // Values of the whole data checked from reads of only the columns they come from: through
        // a filter on another column, a renamed column and one derived from it, a name renamed
        // away and then given to a new column. Their values are not all in the first partition.
        QTest::newRow("checked values of renamed and derived columns") << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] > 3"}}),
            step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "id"}, {StepParam::TO_COLUMN_NAME, "key"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "code"}, {StepParam::FORMULA_EXPRESSION, "col[key] * 2 + 1"}}),
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "code"}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "average"}, {StepParam::COLUMN_LIST, list({"amount"})}})};
        QTest::newRow("checked values of a name renamed away and given again") << StepList{
            step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "city"}, {StepParam::TO_COLUMN_NAME, "town"}}),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "city"}, {StepParam::FORMULA_EXPRESSION, "col[id] * 3"}}),
            step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"}}),
            step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, list({"tag"})}}),
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "city"}}),
            step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "tag_3"}})};
        QTest::newRow("row-wise SQL") << StepList{
            sql("SELECT id, upper(city) AS city, amount * 2 AS doubled FROM people WHERE n > 2 OR ok")};
    }
    void every_step_gives_the_in_process_result()
    {
        QFETCH(StepList, steps);
        StepList recipe{load_step(HOME + QStringLiteral("data/people.csv"))};
        recipe << steps;
        // The oracle: the worker's in-process engine on the same recipe.
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        QVERIFY2(engine_ran.success, qPrintable(engine_ran.full_text()));
        const DataFrame::Ptr expected = sample(engine);
        QVERIFY(expected);

        auto on_dask = std::make_shared<WebsClient>(_worker->node, QStringLiteral("dask"));
        const OPResult ran = run(on_dask, recipe, dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const DataFrame::Ptr got = sample(on_dask);
        QVERIFY(got);
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        const QString csv_differs = export_differs(*_worker, on_dask, *expected);
        QVERIFY2(csv_differs.isEmpty(), qPrintable(csv_differs));
    }

    // Sources other than CSV and summaries the partitions once gave otherwise: a JSON file read
    // whole then spread, a Parquet file of several row groups read by the worker's own decoder,
    // summaries that gather whole groups, products of whole numbers and fills of texts.
    void every_source_gives_the_in_process_result_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<StepList>("steps");
        const auto list = [](const QStringList &items) { return QVariant(items); };
        const auto group = [](const QVariantMap &summaries) {
            return step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariant(QStringList{"city"})},
                                             {StepParam::GROUP_BY_AGG_DICT, summaries}});
        };
        QTest::newRow("JSON, summaries combined from the partitions")
            << "data/people.json" << StepList{group({{"amount", list({"sum", "mean", "count"})}, {"n", list({"sum", "max"})}})};
        QTest::newRow("JSON, summaries of whole groups")
            << "data/people.json" << StepList{group({{"amount", list({"median", "mean"})}})};
        QTest::newRow("mean absolute deviation") << "data/people.csv"
                                                 << StepList{group({{"amount", list({"mad", "mean"})}, {"n", list({"mad"})}})};
        // Some of the ids have no n.
        QTest::newRow("mean absolute deviation of groups without values")
            << "data/people.csv" << StepList{step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariant(QStringList{"id"})},
                                                                       {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"n", list({"mad"})}}}})};
        QTest::newRow("products of whole numbers") << "data/people.csv"
                                                   << StepList{group({{"id", list({"prod"})}, {"n", list({"prod", "sum"})}})};
        QTest::newRow("texts filled with their least and greatest") << "data/people.csv" << StepList{
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "maximum"}, {StepParam::COLUMN_LIST, list({"city"})}}),
            step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "minimum"}, {StepParam::COLUMN_LIST, list({"tag"})}})};
        QTest::newRow("Parquet as read") << "data/people.parquet" << StepList{};
        QTest::newRow("Parquet, filtered, sorted and grouped") << "data/people.parquet" << StepList{
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 1 or col[city] == 'Åre'"}}),
            step(StepType::SORT, {{StepParam::COLUMN_LIST, list({"city", "n"})}, {StepParam::ASCENDING_LIST, QVariantList{true, false}}}),
            group({{"amount", list({"sum", "mean", "std"})}, {"ok", list({"count", "max"})}, {"day", list({"min", "max"})}})};
    }
    void every_source_gives_the_in_process_result()
    {
        QFETCH(QString, file);
        QFETCH(StepList, steps);
        if (!QFile::exists(_worker->path(QStringLiteral("data/people.json"))))
            _worker->put(QStringLiteral("data/people.json"), people_json(600));
        if (!QFile::exists(_worker->path(QStringLiteral("data/people.parquet"))))
            put_people_parquet(*_worker, QStringLiteral("data/people.parquet"), 10000, 2048);
        StepList recipe{load_step(HOME + file)};
        recipe << steps;
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        QVERIFY2(engine_ran.success, qPrintable(engine_ran.full_text()));
        const DataFrame::Ptr expected = sample(engine);
        QVERIFY(expected);

        auto on_dask = std::make_shared<WebsClient>(_worker->node, QStringLiteral("dask"));
        const OPResult ran = run(on_dask, recipe, dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const DataFrame::Ptr got = sample(on_dask);
        QVERIFY(got);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        const QString csv_differs = export_differs(*_worker, on_dask, *expected);
        QVERIFY2(csv_differs.isEmpty(), qPrintable(csv_differs));
    }

    // What a run computed of the whole data (a split's most pieces, a column's categories) serves
    // the next run only for the same file as it was and the same steps before.
    void values_of_the_whole_data_follow_the_file_and_the_steps_before()
    {
        const auto list = [](const QStringList &items) { return QVariant(items); };
        RealWorker *const local = &local_worker();
        local->put(QStringLiteral("data/kept.csv"), people_csv());
        StepList recipe{load_step(HOME + QStringLiteral("data/kept.csv")),
                        step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::SPLIT_USING, "|"}}),
                        step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "city"}}),
                        step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, list({"day"})}})};
        auto on_dask = std::make_shared<WebsClient>(local->node, QStringLiteral("dask"));
        int oracles = 0;
        const auto expected = [&] {
            // A worksheet of its own each time: one keeps the data it loaded.
            auto engine = std::make_shared<WebsClient>(local->node, QStringLiteral("engine%1").arg(++oracles));
            const OPResult ran = run(engine, recipe, {}, true);
            return ran.success ? sample(engine) : nullptr;
        };
        QVERIFY(run(on_dask, recipe, dask(), true).success);
        DataFrame::Ptr want = expected();
        QVERIFY(want);
        QString differs = export_differs(*local, on_dask, *want);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        // Other cities and a tag of more pieces, in a file written over the one the steps read.
        local->put(QStringLiteral("data/kept.csv"),
                   people_csv().replace("Oslo", "Bergen").replace("a|b|c\n", "a|b|c|d\n"));
        want = expected();
        QVERIFY(want);
        QVERIFY2(want->column_names().contains(QStringLiteral("tag_4")), qPrintable(want->column_names().join(QLatin1Char(' '))));
        differs = export_differs(*local, on_dask, *want);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        // A filter before the categories leaves a city out of them.
        recipe.insert(2, step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[city] != 'Lima'"}}));
        QVERIFY(run(on_dask, recipe, dask(), true).success);
        want = expected();
        QVERIFY(want);
        const DataFrame::Ptr got = sample(on_dask);
        QVERIFY(got);
        differs = first_difference(describe(*got), describe(*want), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        differs = export_differs(*local, on_dask, *want);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // Joins on partitions: the in-process engine's rows in its order (the left rows' order, each
    // with its matches in the right rows' order, then the right rows without one; a right join in
    // the right rows' order), with its types, whatever the technique and keys.
    void joins_give_the_in_process_result_data()
    {
        QTest::addColumn<StepList>("steps");
        const StepPtr filter = step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[code] != 2"}});
        QTest::newRow("inner, keys of one name") << StepList{join_step("inner", "city", "city", false)};
        QTest::newRow("left, summary, the right side's recipe")
            << StepList{join_step("left", "city", "city", true, {filter})};
        QTest::newRow("right") << StepList{join_step("right", "city", "city", false)};
        QTest::newRow("right, summary, keys of two names") << StepList{join_step("right", "n", "code", true)};
        QTest::newRow("outer, summary, keys of one name") << StepList{join_step("outer", "city", "city", true)};
        QTest::newRow("a number key on a text key") << StepList{join_step("left", "id", "ref", false)};
        QTest::newRow("cross") << StepList{join_step("cross", "", "", false, {filter})};
        // The joined rows go on through steps of their own.
        QTest::newRow("steps after the join") << StepList{
            join_step("outer", "n", "code", false),
            step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "both"}, {StepParam::FORMULA_EXPRESSION, "col[amount] + col[amount_right]"}}),
            step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariant(QStringList{"city"})},
                                      {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"both", QVariant(QStringList{"sum", "count"})}}}})};
    }
    void joins_give_the_in_process_result()
    {
        QFETCH(StepList, steps);
        _worker->put(QStringLiteral("data/cities.csv"), cities_csv());
        StepList recipe{load_step(HOME + QStringLiteral("data/people.csv"))};
        recipe << steps;
        const GetDFRequest all(QStringLiteral("All"), -1);
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("join-engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        QVERIFY2(engine_ran.success, qPrintable(engine_ran.full_text()));
        const DataFrame::Ptr expected = sample(engine, all);
        QVERIFY(expected && expected->row_count() > 0);

        auto on_dask = std::make_shared<WebsClient>(_worker->node, QStringLiteral("join-dask"));
        const OPResult ran = run(on_dask, recipe, dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const DataFrame::Ptr got = sample(on_dask, all);
        QVERIFY(got);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        const QString csv_differs = export_differs(*_worker, on_dask, *expected);
        QVERIFY2(csv_differs.isEmpty(), qPrintable(csv_differs));
    }

    // The exported Dask program joins as the engine does: its frame, run by python3 on the
    // cluster, is the engine's cell by cell, with its types.
    void an_exported_dask_join_gives_the_engines_frame()
    {
        _worker->put(QStringLiteral("data/cities.csv"), cities_csv());
        const StepList recipe{
            load_step(HOME + QStringLiteral("data/people.csv")),
            join_step("outer", "city", "city", true,
                      {step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[code] != 2"}})}),
            join_step("right", "id", "ref", false)};
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("join-script-engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        QVERIFY2(engine_ran.success, qPrintable(engine_ran.full_text()));
        const DataFrame::Ptr expected = sample(engine, GetDFRequest(QStringLiteral("All"), -1));
        QVERIFY(expected && expected->row_count() > 0);
        QTemporaryDir out;
        QByteArray said;
        QVERIFY2(probe_exported_script(recipe, QStringLiteral("joined"),
                                       QStringLiteral("m.write_frame(m.run().compute().reset_index(drop=True), '%1', 'result')\n")
                                           .arg(out.path()),
                                       said),
                 said.right(3000).constData());
        const DataFrame::Ptr got = PyRunner::read_frame_files(QDir(out.path()), QStringLiteral("result"));
        QVERIFY(got);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // Steps with no partitioned form run on the whole frame, gathered after an SQL step made the
    // page a DASK one, and give what the in-process engine gives: its frame with its types, or
    // its failure.
    void steps_of_the_whole_frame_run_after_sql_data()
    {
        QTest::addColumn<StepList>("whole");
        QTest::newRow("custom code") << StepList{step(StepType::RUN_CODE,
                                             {{StepParam::CODE_BLOCK, "def share(df):\n    df['share'] = df['amount'] / df['amount'].sum()\n"
                                                                      "    df['place'] = df['id'].rank(ascending=False)\n    return df\n"}})};
        QTest::newRow("polynomial filling") << StepList{step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "polynomial"},
                                                                                        {StepParam::COLUMN_LIST, QVariant(QStringList{"amount", "n"})},
                                                                                        {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}})};
        QTest::newRow("inferred filling") << StepList{step(StepType::NODE_HANDLE_MISSING_INFER,
                                                           {{StepParam::COLUMN_LIST, QVariant(QStringList{"amount"})}})};
        QTest::newRow("model step") << StepList{step(StepType::NODE_MODEL_BUILD, {})};
    }
    void steps_of_the_whole_frame_run_after_sql()
    {
        QFETCH(StepList, whole);
        const StepList recipe{load_step(HOME + QStringLiteral("data/people.csv")),
                              sql("SELECT id, city, n, amount, ok FROM people WHERE id % 4 <> 1 ORDER BY id DESC"), whole.first(),
                              step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] > 5"}})};
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("whole-engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        auto on_dask = std::make_shared<WebsClient>(_worker->node, QStringLiteral("whole-dask"));
        const OPResult ran = run(on_dask, recipe, dask(), true);
        if (!engine_ran.success) {
            QVERIFY(!ran.success);
            const QString why = engine_ran.full_text().section(QLatin1String(": "), 1);
            QVERIFY2(ran.full_text().contains(why.left(60)), qPrintable(ran.full_text() + QStringLiteral("\n") + why));
            return;
        }
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const GetDFRequest all(QStringLiteral("All"), -1);
        const DataFrame::Ptr expected = sample(engine, all);
        const DataFrame::Ptr got = sample(on_dask, all);
        QVERIFY(expected && got && expected->row_count() > 20);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        const QString csv_differs = export_differs(*_worker, on_dask, *expected);
        QVERIFY2(csv_differs.isEmpty(), qPrintable(csv_differs));
    }

    // The exported Dask program runs SQL steps itself, with Python's sqlite3: its frame, run by
    // python3 on the cluster, is the engine's cell by cell, with its types.
    void an_exported_dask_sql_step_gives_the_engines_frame_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<StepList>("after");
        QTest::newRow("row by row") << "SELECT id, upper(city) AS city, amount * 2 AS doubled, n / 4 AS q, ok, day FROM people "
                                       "WHERE n > 2 OR ok" << StepList{};
        QTest::newRow("whole frame") << "SELECT city, count(*) AS c, sum(amount) AS s, max(day) AS last, min(ok) AS all_ok "
                                        "FROM people GROUP BY city ORDER BY city" << StepList{};
        // Custom code and polynomial filling after it, on the whole frame too.
        QTest::newRow("custom code and polynomial filling after it")
            << "SELECT id, city, n, amount FROM people WHERE id > 4 ORDER BY id DESC"
            << StepList{step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def share(df):\n    df['share'] = df['amount'] / df['amount'].sum()\n"
                                                                           "    return df\n"}}),
                        step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "polynomial"},
                                                        {StepParam::COLUMN_LIST, QVariant(QStringList{"n", "share"})},
                                                        {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QVariant()}})};
    }
    void an_exported_dask_sql_step_gives_the_engines_frame()
    {
        QFETCH(QString, statement);
        QFETCH(StepList, after);
        StepList recipe{load_step(HOME + QStringLiteral("data/people.csv")), sql(statement)};
        recipe << after << step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[city] != 'LIMA'"}});
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("sql-script-engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        QVERIFY2(engine_ran.success, qPrintable(engine_ran.full_text()));
        const DataFrame::Ptr expected = sample(engine, GetDFRequest(QStringLiteral("All"), -1));
        QVERIFY(expected && expected->row_count() > 3);
        QTemporaryDir out;
        QByteArray said;
        QVERIFY2(probe_exported_script(recipe, QStringLiteral("sql ") + QTest::currentDataTag(),
                                       QStringLiteral("m.write_frame(m.run().compute().reset_index(drop=True), '%1', 'result')\n")
                                           .arg(out.path()),
                                       said),
                 said.right(3000).constData());
        const DataFrame::Ptr got = PyRunner::read_frame_files(QDir(out.path()), QStringLiteral("result"));
        QVERIFY(got);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // A statement that reads more than each row alone runs on the whole frame by the worker's
    // engine, as the in-process engine runs it, and the steps after it on partitions again. One
    // that reads a file outside the run fails and changes nothing.
    void sql_that_reads_more_than_each_row_runs_on_the_whole_frame_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::newRow("aggregate") << "SELECT city, count(*) AS c, sum(amount) AS s FROM people GROUP BY city ORDER BY city";
        QTest::newRow("aggregate without grouping") << "SELECT sum(amount) AS s, avg(n) AS a FROM people";
        QTest::newRow("grouped by all") << "SELECT city, n FROM people GROUP BY ALL ORDER BY ALL";
        QTest::newRow("order") << "SELECT * FROM people ORDER BY amount DESC NULLS LAST, id";
        QTest::newRow("limit") << "SELECT * FROM people LIMIT 7";
        QTest::newRow("window") << "SELECT id, row_number() OVER (PARTITION BY city ORDER BY id) AS r FROM people ORDER BY id";
        QTest::newRow("join") << "SELECT a.id, b.city FROM people a JOIN people b ON a.id = b.id + 1 ORDER BY a.id";
        QTest::newRow("subquery") << "SELECT * FROM people WHERE n > (SELECT avg(n) FROM people)";
        QTest::newRow("distinct") << "SELECT DISTINCT city FROM people ORDER BY city";
        QTest::newRow("a file outside the run") << "SELECT * FROM read_csv('/etc/passwd')";
    }
    void sql_that_reads_more_than_each_row_runs_on_the_whole_frame()
    {
        QFETCH(QString, statement);
        const StepList recipe{load_step(HOME + QStringLiteral("data/people.csv")),
                              step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] != 5"}}), sql(statement),
                              step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "one"}, {StepParam::FORMULA_EXPRESSION, "1"}})};
        const GetDFRequest all(QStringLiteral("All"), -1);
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("sql-engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        auto on_dask = std::make_shared<WebsClient>(_worker->node, QStringLiteral("sql-dask"));
        if (!engine_ran.success) {
            // Refused by both engines; the Dask worksheet stays as it was.
            QVERIFY(statement.contains(QStringLiteral("/etc/passwd")));
            QVERIFY(run(on_dask, sorted_people(), dask(), true).success);
            const QStringList before = describe(*sample(on_dask));
            const OPResult ran = run(on_dask, recipe, dask(), true);
            QVERIFY(!ran.success);
            QVERIFY2(ran.full_text().contains(QStringLiteral("DASK engine")), qPrintable(ran.full_text()));
            QCOMPARE(recipe_of(on_dask).size(), 2);
            QCOMPARE(describe(*sample(on_dask)), before);
            return;
        }
        const DataFrame::Ptr expected = sample(engine, all);
        QVERIFY(expected);
        const OPResult ran = run(on_dask, recipe, dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const DataFrame::Ptr got = sample(on_dask, all);
        QVERIFY(got);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // A bucket's keys and a database's query on the DASK engine: read on the worker as the
    // in-process engine reads them, then spread in partitions; the steps give the in-process
    // engine's result. The recipe carries no secrets: the worker takes them from the defined
    // connection, as for the in-process engine.
    void buckets_and_queries_run_on_dask_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("keys of a bucket") << "s3";
        QTest::newRow("a database query") << "postgresql";
    }
    void buckets_and_queries_run_on_dask()
    {
        QFETCH(QString, kind);
        // The rows the sources get: the people, and (a second key) those with an n.
        auto seed = std::make_shared<WebsClient>(_worker->node, QStringLiteral("seed"));
        QVERIFY(run(seed, {load_step(HOME + QStringLiteral("data/people.csv"))}, {}, true).success);
        ConnConfPtr source;
        ConnConfPtr stored;
        const auto export_to = [&seed](const ConnConfPtr &target) {
            ExportDataRequest request;
            request.conn_conf = target;
            return api_manager_glbl().get_op_result(request, seed);
        };
        if (kind == QLatin1String("s3")) {
            if (!_s3)
                _s3 = std::make_unique<fixtures::S3Server>();
            if (!_s3->skip_reason.isEmpty())
                QSKIP(qPrintable(_s3->skip_reason));
            OPResult put = export_to(_s3->conn_conf({QStringLiteral("people/a.csv")}));
            QVERIFY2(put.success, qPrintable(put.full_text()));
            QVERIFY(run(seed, {step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] != BLANK"}})}, {}).success);
            put = export_to(_s3->conn_conf({QStringLiteral("people/b.csv")}));
            QVERIFY2(put.success, qPrintable(put.full_text()));
            source = _s3->conn_conf({QStringLiteral("people/")});
            stored = _s3->conn_conf();
        } else {
            if (!_pg)
                _pg = std::make_unique<fixtures::PgServer>();
            if (!_pg->skip_reason.isEmpty())
                QSKIP(qPrintable(_pg->skip_reason));
            const auto database = [this] {
                return ConnConfClassFactory::get_conn_conf_class(ZLVConn::POSTGRESQL)
                    .create({{"host", "127.0.0.1"}, {"port", QString::number(_pg->port)}, {"database", "zlvdb"},
                             {"user", "zlv"}, {"password", fixtures::PgServer::PASSWORD}});
            };
            auto table = database();
            table->target_table_name = QStringLiteral("people_%1").arg(QDateTime::currentMSecsSinceEpoch());
            const OPResult put = export_to(table);
            QVERIFY2(put.success, qPrintable(put.full_text()));
            auto query = database();
            query->sql_query = QStringLiteral("SELECT * FROM %1 WHERE id > 3 ORDER BY id").arg(table->target_table_name);
            source = query;
            stored = database();
        }
        LocalDefinedConnectionProvider store(std::make_shared<LocalRegion>());
        const auto [uuid, created] = store.create(QStringLiteral("source of ") + kind, stored);
        QVERIFY2(created.success, qPrintable(created.full_text()));
        const auto forget = qScopeGuard([&store, uuid = uuid] { store.delete_conn(uuid); });

        const StepList recipe{load_step(source),
                              step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[amount] > 1 or col[ok]"}}),
                              step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"city", "id"})},
                                                    {StepParam::ASCENDING_LIST, QVariantList{true, false}}})};
        const GetDFRequest all(QStringLiteral("All"), -1);
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("remote-engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        QVERIFY2(engine_ran.success, qPrintable(engine_ran.full_text()));
        const DataFrame::Ptr expected = sample(engine, all);
        QVERIFY(expected && expected->row_count() > 20);

        auto on_dask = std::make_shared<WebsClient>(_worker->node, QStringLiteral("remote-dask"));
        const OPResult ran = run(on_dask, recipe, dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const DataFrame::Ptr got = sample(on_dask, all);
        QVERIFY(got);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        const QString csv_differs = export_differs(*_worker, on_dask, *expected);
        QVERIFY2(csv_differs.isEmpty(), qPrintable(csv_differs));
    }

    // Rows asked for on the worker (the source's sample size) are the same rows whatever the
    // source: a file of the home or a bucket folder's keys, the limit crossing from one key to
    // the next. The export writes the recipe's result of those rows, and the sample says how many
    // rows that result has.
    void rows_asked_on_the_worker_are_the_same_for_every_source_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a file") << "file";
        QTest::newRow("keys of a bucket folder") << "s3";
    }
    void rows_asked_on_the_worker_are_the_same_for_every_source()
    {
        QFETCH(QString, kind);
        constexpr int ASKED = 25;
        const QList<QByteArray> lines = people_csv().split('\n');
        // The oracle: the first rows of the file, those with an n above 2.
        QStringList expected_ids;
        for (int i = 1; i <= ASKED; ++i) {
            const QList<QByteArray> cells = lines[i].split(',');
            if (!cells[2].isEmpty() && cells[2].toInt() > 2)
                expected_ids << QString::fromLatin1(cells[0]);
        }
        QVERIFY(expected_ids.size() > 3 && expected_ids.size() < ASKED);
        ConnConfPtr source;
        if (kind == QLatin1String("file")) {
            source = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("data/people.csv"));
        } else {
            if (!_s3)
                _s3 = std::make_unique<fixtures::S3Server>();
            if (!_s3->skip_reason.isEmpty())
                QSKIP(qPrintable(_s3->skip_reason));
            // Two keys, the first shorter than the rows asked for.
            auto seed = std::make_shared<WebsClient>(_worker->node, QStringLiteral("seed-keys"));
            const QByteArray header = lines[0] + '\n';
            _worker->put(QStringLiteral("data/first.csv"), header + lines.mid(1, 20).join('\n') + '\n');
            _worker->put(QStringLiteral("data/rest.csv"), header + lines.mid(21).join('\n'));
            for (const QString &name : {QStringLiteral("first"), QStringLiteral("rest")}) {
                QVERIFY(run(seed, {load_step(HOME + QStringLiteral("data/%1.csv").arg(name))}, {}, true).success);
                ExportDataRequest put;
                put.conn_conf = _s3->conn_conf({QStringLiteral("asked/%1.csv").arg(name)});
                const OPResult written = api_manager_glbl().get_op_result(put, seed);
                QVERIFY2(written.success, qPrintable(written.full_text()));
            }
            source = _s3->conn_conf({QStringLiteral("asked/")});
        }
        source->sampling_method = QStringLiteral("Top");
        source->sample_size_app = 10;
        source->sample_size = ASKED;
        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("asked-") + kind);
        const OPResult ran = run(client,
                                 {load_step(source), step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] > 2"}})},
                                 dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto answer = api_manager_glbl().get_response(GetDFRequest(QStringLiteral("Top"), 2), client);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        QCOMPARE(answer->df->row_count(), 2);
        QCOMPARE(answer->result_rows, std::optional<qint64>(expected_ids.size()));

        ExportDataRequest request;
        request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("out/asked.csv"));
        const OPResult exported = api_manager_glbl().get_op_result(request, client);
        QVERIFY2(exported.success, qPrintable(exported.full_text()));
        QFile written(_worker->path(QStringLiteral("out/asked.csv")));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QStringList ids;
        for (const QByteArray &line : written.readAll().split('\n').mid(1)) {
            if (!line.isEmpty())
                ids << QString::fromLatin1(line.split(',').first());
        }
        QCOMPARE(ids, expected_ids);
    }

    // A sample of every row comes from the partitions one after another: every row arrives, in
    // the result's order and types, as the file reads and as the in-process engine gives them.
    void a_sample_of_every_row_streams_from_the_partitions()
    {
        const QList<QByteArray> lines = people_csv().split('\n');
        QStringList expected_ids;
        for (const QByteArray &line : lines.mid(1)) {
            const QList<QByteArray> cells = line.split(',');
            if (cells.size() > 2 && !cells[2].isEmpty() && cells[2].toInt() > 2)
                expected_ids << QString::fromLatin1(cells[0]);
        }
        // The first sample is a few rows: every row is a run of its own.
        auto source = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("data/people.csv"));
        source->sampling_method = QStringLiteral("Top");
        source->sample_size_app = 5;
        const StepList recipe{load_step(source),
                              step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] > 2"}})};
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("all-engine"));
        QVERIFY(run(engine, recipe, {}, true).success);
        const DataFrame::Ptr expected = sample(engine, GetDFRequest(QStringLiteral("All"), -1));
        QVERIFY(expected);
        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("all-dask"));
        const OPResult ran = run(client, recipe, dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const auto answer = api_manager_glbl().get_response(GetDFRequest(QStringLiteral("All"), -1), client);
        QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.full_text()));
        QCOMPARE(answer->result_rows, std::optional<qint64>(expected_ids.size()));
        QStringList ids;
        for (qsizetype row = 0; row < answer->df->row_count(); ++row)
            ids << answer->df->cell_text(row, 0);
        QCOMPARE(ids, expected_ids);
        QCOMPARE(answer->df->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*answer->df), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    void steps_dask_cannot_run_are_refused_by_name_data()
    {
        QTest::addColumn<StepList>("refused_list");
        QTest::addColumn<QString>("reason");
        QTest::newRow("SQL words inside a text") << StepList{sql("SELECT 'count(*) ORDER BY' AS id FROM people")} << QString();
    }
    void steps_dask_cannot_run_are_refused_by_name()
    {
        QFETCH(StepList, refused_list);
        const StepPtr refused = refused_list.first();
        QFETCH(QString, reason);
        // One worksheet for every row: a refusal leaves it as it was.
        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("refused"));
        if (!_refused_sheet_made) {
            const StepPtr filter = step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] > 2"}});
            const OPResult made = run(client, {load_step(HOME + QStringLiteral("data/people.csv")), filter}, dask(), true);
            QVERIFY2(made.success, qPrintable(made.full_text()));
            _refused_sheet_made = true;
        }
        const QStringList before = recipe_of(client);
        const QStringList rows_before = describe(*sample(client));

        const OPResult ran = run(client, {refused}, dask());
        if (reason.isEmpty()) {
            // Words of SQL inside a text are no reason to refuse.
            QVERIFY2(ran.success, qPrintable(ran.full_text()));
            return;
        }
        QVERIFY(!ran.success);
        QVERIFY2(ran.full_text().contains(QStringLiteral("\"%1\"").arg(refused->get_friendly_name())), qPrintable(ran.full_text()));
        QVERIFY2(ran.full_text().contains(QStringLiteral("DASK engine")), qPrintable(ran.full_text()));
        QVERIFY2(ran.full_text().contains(reason), qPrintable(ran.full_text()));
        QCOMPARE(recipe_of(client), before);
        QCOMPARE(describe(*sample(client)), rows_before);
    }

    void rapids_dask_runs_as_dask_and_other_engines_answer_why_not_data()
    {
        QTest::addColumn<ZLVEng>("engine");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("RAPIDS+DASK") << ZLVEng::RAPIDS_DASK << QString();
        QTest::newRow("Spark") << ZLVEng::SPARK << "SPARK is not installed";
        QTest::newRow("RAPIDS") << ZLVEng::RAPIDS << "RAPIDS needs a GPU";
    }
    void rapids_dask_runs_as_dask_and_other_engines_answer_why_not()
    {
        QFETCH(ZLVEng, engine);
        QFETCH(QString, refusal);
        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("engines"));
        const StepList recipe{load_step(HOME + QStringLiteral("data/people.csv")),
                              step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def f(df):\n    return df\n"}})};
        // Every engine runs the sheet, custom code included (on Dask on the whole frame).
        const OPResult ran = run(client, recipe, EngConf::create(engine), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        GenerateCodeRequest request;
        request.engine = engine;
        request.template_list = {QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("people");
        request.export_name = QStringLiteral("engines");
        const auto generated = api_manager_glbl().get_response(request, client);
        if (!refusal.isEmpty()) {
            QVERIFY(!generated->op_result.success);
            QVERIFY2(generated->op_result.msg.contains(refusal), qPrintable(generated->op_result.msg));
        }
    }

    // The exported Dask program, run by python3 on the cluster, writes the engine's CSV; the
    // notebook and the Airflow DAG come with it.
    void generated_dask_script_gives_the_engines_csv()
    {
        const StepList recipe{
            load_step(HOME + QStringLiteral("data/people.csv")),
            step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] != BLANK"}}),
            step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"n", "city"})},
                                  {StepParam::ASCENDING_LIST, QVariantList{false, true}}}),
            step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "tag"}, {StepParam::COLUMN_PREFIX, "t"}})};
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("script-engine"));
        QVERIFY(run(engine, recipe, {}, true).success);
        const DataFrame::Ptr expected = sample(engine);
        QVERIFY(expected);

        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("script"));
        QVERIFY(run(client, recipe, dask(), true).success);
        GenerateCodeRequest request;
        request.engine = ZLVEng::DASK;
        request.template_list = {QStringLiteral("JUPYTER"), QStringLiteral("AIRFLOW"), QStringLiteral("PYTHON_LIB")};
        request.worksheet_name = QStringLiteral("people");
        request.export_name = QStringLiteral("on dask");
        request.dag_flow = QStringLiteral("people");
        const auto generated = api_manager_glbl().get_response(request, client);
        QVERIFY2(generated->op_result.success, qPrintable(generated->op_result.full_text()));
        QCOMPARE(generated->generated_file_paths.size(), 4);
        const QString folder = QDir(_worker->home()).filePath(QStringLiteral("exports/on dask"));
        QFile notebook(QDir(folder).filePath(QStringLiteral("people.ipynb")));
        QVERIFY(notebook.open(QIODevice::ReadOnly));
        QVERIFY(notebook.readAll().contains("dask_client(DASK_SCHEDULER"));

        QTemporaryDir out;
        const QString csv = out.filePath(QStringLiteral("script.csv"));
        QProcess python;
        DaskCluster::own_group(python);
        python.start(PyRunner::python_program(), {QDir(folder).filePath(QStringLiteral("people.py")), QStringLiteral("--output"),
                                                  csv, QStringLiteral("--scheduler"), _cluster.address});
        QVERIFY(python.waitForFinished(240000));
        QVERIFY2(python.exitCode() == 0, python.readAll().right(3000).constData());
        export_csv(*expected, out.filePath(QStringLiteral("expected.csv")));
        QFile want(out.filePath(QStringLiteral("expected.csv")));
        QFile have(csv);
        QVERIFY(want.open(QIODevice::ReadOnly) && have.open(QIODevice::ReadOnly));
        const QByteArray wanted = want.readAll();
        QCOMPARE(have.readAll(), wanted);

        // Without a scheduler the script starts a cluster of this machine for its user alone: TLS
        // on loopback, and a client without its credentials is refused.
        const QString own_csv = out.filePath(QStringLiteral("own.csv"));
        QProcess own;
        DaskCluster::own_group(own);
        own.start(PyRunner::python_program(),
                  {QStringLiteral("-c"),
                   QStringLiteral("import importlib.util, sys\n"
                                  "spec = importlib.util.spec_from_file_location('people', sys.argv[1])\n"
                                  "m = importlib.util.module_from_spec(spec)\n"
                                  "sys.modules['people'] = m\n"
                                  "spec.loader.exec_module(m)\n"
                                  "c = m.dask_client(None, 2, '400MB')\n"
                                  "address = c.scheduler.address\n"
                                  "print('ADDRESS', address)\n"
                                  "m.write_result(m.run(), sys.argv[2])\n"
                                  "from distributed import Client\n"
                                  "try:\n"
                                  "    Client(address.replace('tls://', 'tcp://'), timeout=5)\n"
                                  "    print('PLAIN ACCEPTED')\n"
                                  "except Exception as e:\n"
                                  "    print('PLAIN REFUSED', type(e).__name__)\n"
                                  "m.close_client(c)\n"),
                   QDir(folder).filePath(QStringLiteral("people.py")), own_csv});
        QVERIFY(own.waitForFinished(240000));
        const QByteArray said = own.readAll();
        QVERIFY2(own.exitCode() == 0, said.right(3000).constData());
        QVERIFY2(said.contains("ADDRESS tls://127.0.0.1:") && said.contains("PLAIN REFUSED"), said.right(3000).constData());
        QFile own_file(own_csv);
        QVERIFY(own_file.open(QIODevice::ReadOnly));
        QCOMPARE(own_file.readAll(), wanted);
    }

    // The 3-million-row flights file of vega-datasets (scripts/bench.sh installs it beside the
    // benchmarks; ZLV_FLIGHTS_PARQUET names another copy), a partition a row group.
    void a_large_parquet_file_runs_on_dask_as_in_process()
    {
        QString flights = qEnvironmentVariable("ZLV_FLIGHTS_PARQUET");
        if (flights.isEmpty())
            flights = QDir(QCoreApplication::applicationDirPath())
                          .filePath(QStringLiteral("../../bench/peers/node_modules/vega-datasets/data/flights-3m.parquet"));
        if (!QFile::exists(flights))
            QSKIP("The flights file is not installed (scripts/bench.sh).");
        QVERIFY(parquet_group_rows(flights).size() > 1);
        QFile file(flights);
        QVERIFY(file.open(QIODevice::ReadOnly));
        _worker->put(QStringLiteral("data/flights.parquet"), file.readAll());
        const StepList recipe{load_step(HOME + QStringLiteral("data/flights.parquet")),
                              step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[delay] > 30"}}),
                              step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariant(QStringList{"origin"})},
                                                        {StepParam::GROUP_BY_AGG_DICT,
                                                         QVariantMap{{"delay", QVariant(QStringList{"mean", "count", "max"})},
                                                                     {"distance", QVariant(QStringList{"sum", "std"})}}}})};
        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("flights-engine"));
        const OPResult engine_ran = run(engine, recipe, {}, true);
        QVERIFY2(engine_ran.success, qPrintable(engine_ran.full_text()));
        const DataFrame::Ptr expected = sample(engine, GetDFRequest(QStringLiteral("All"), -1));
        QVERIFY(expected && expected->row_count() > 10);
        auto on_dask = std::make_shared<WebsClient>(_worker->node, QStringLiteral("flights-dask"));
        EngConfPtr conf = dask();
        conf->options.insert(QStringLiteral("partition_bytes"), 16 << 20);
        const OPResult ran = run(on_dask, recipe, conf, true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const DataFrame::Ptr got = sample(on_dask, GetDFRequest(QStringLiteral("All"), -1));
        QVERIFY(got);
        QCOMPARE(got->dtype_names(), expected->dtype_names());
        const QString differs = first_difference(describe(*got), describe(*expected), QLatin1Char('|'));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // The exported program imported as a module, as Airflow imports it: its tasks reach the
    // cluster's workers, which cannot import that module, with their functions' code.
    void an_imported_dask_script_sends_its_functions_to_the_cluster()
    {
        if (!QFile::exists(_worker->path(QStringLiteral("data/people.json"))))
            _worker->put(QStringLiteral("data/people.json"), people_json(600));
        const StepList recipe{load_step(HOME + QStringLiteral("data/people.json")),
                              step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QVariant(QStringList{"city"})},
                                                        {StepParam::GROUP_BY_AGG_DICT,
                                                         QVariantMap{{"amount", QVariant(QStringList{"sum", "count"})}}}})};
        QByteArray out;
        QVERIFY2(probe_exported_script(recipe, QStringLiteral("imported"),
                                       QStringLiteral("print('groups', len(m.run().compute()))\n"), out),
                 out.right(3000).constData());
        QVERIFY2(out.contains("groups 6"), out.right(3000).constData());
    }

    // A sort on a key of few values spreads its rows over partitions about as large as those
    // read, not one partition a value: a key's rows can outgrow a Dask worker's memory.
    void a_sort_keeps_partitions_as_small_as_those_read()
    {
        // Forty rows a city, some ten a partition read: one partition a city would be four times
        // as large.
        _worker->put(QStringLiteral("data/cities.csv"), people_csv(240));
        const StepList recipe{load_step(HOME + QStringLiteral("data/cities.csv")),
                              step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"city"})},
                                                    {StepParam::ASCENDING_LIST, QVariantList{false}}})};
        QByteArray out;
        QVERIFY2(probe_exported_script(recipe, QStringLiteral("few keys"),
                                       QStringLiteral("read = m.read_source(os.path.join(m.DATA_HOME, 'data/cities.csv'))\n"
                                                      "print('largest', max(read.map_partitions(len).compute()),"
                                                      " max(m.run().map_partitions(len).compute()))\n"),
                                       out),
                 out.right(3000).constData());
        static const QRegularExpression largest(QStringLiteral("largest (\\d+) (\\d+)"));
        const auto match = largest.match(QString::fromUtf8(out));
        QVERIFY2(match.hasMatch(), out.right(3000).constData());
        QVERIFY2(match.captured(2).toInt() <= 2 * match.captured(1).toInt(), match.captured(0).toUtf8().constData());
    }

    // A group-by over a key of few values: no task of it makes or is given a partition much
    // larger than those read, though each group holds a large part of the rows.
    void a_group_by_keeps_partitions_as_small_as_those_read()
    {
        _worker->put(QStringLiteral("data/groups.csv"), people_csv(20000));
        const StepList recipe{
            load_step(HOME + QStringLiteral("data/groups.csv")),
            step(StepType::GROUP_BY,
                 {{StepParam::COLUMN_LIST, QVariant(QStringList{"ok"})},
                  {StepParam::GROUP_BY_AGG_DICT, QVariantMap{{"amount", QVariant(QStringList{"sum", "mean", "std"})},
                                                             {"n", QVariant(QStringList{"max", "count"})}}}})};
        // Partitions of 16 KB: a few hundred rows each.
        EngConfPtr engine = dask();
        engine->options.insert(QStringLiteral("partition_bytes"), 16 << 10);
        // Every task of the group-by's graph run here, one after the other, each result measured:
        // the rows of a frame, or of the largest frame among the pieces of a shuffle.
        QByteArray out;
        QVERIFY2(probe_exported_script(
            recipe, QStringLiteral("group by few keys"),
            QStringLiteral("import dask\n"
                           "m.BLOCK_SIZE = 16 << 10\n"
                           "read = m.read_source(os.path.join(m.DATA_HOME, 'data/groups.csv'))\n"
                           "result = m.run()\n"
                           "graph = dict(result.__dask_graph__())\n"
                           "def rows(v):\n"
                           "    if isinstance(v, m.pd.DataFrame):\n"
                           "        return len(v)\n"
                           "    inside = v.values() if isinstance(v, dict) else v if isinstance(v, (list, tuple)) else []\n"
                           "    return max([rows(x) for x in inside], default=0)\n"
                           "values = dask.get(graph, list(graph))\n"
                           "print('largest', max(read.map_partitions(len).compute()), max(rows(v) for v in values),"
                           " read.npartitions, len(result.compute()))\n"),
            out, engine), out.right(3000).constData());
        static const QRegularExpression largest(QStringLiteral("largest (\\d+) (\\d+) (\\d+) (\\d+)"));
        const auto match = largest.match(QString::fromUtf8(out));
        QVERIFY2(match.hasMatch(), out.right(3000).constData());
        // Many partitions read, three groups (true, false, missing) in the result.
        QVERIFY2(match.captured(3).toInt() >= 20, match.captured(0).toUtf8().constData());
        QCOMPARE(match.captured(4).toInt(), 3);
        QVERIFY2(match.captured(2).toInt() <= 2 * match.captured(1).toInt(), match.captured(0).toUtf8().constData());
    }

    // The sample's tasks, run one after the other as the cluster may run them, hold about the
    // rows asked for besides the partition at hand: never the first rows of every partition.
    void the_sample_holds_about_the_rows_asked_for_data()
    {
        QTest::addColumn<QString>("technique");
        QTest::addColumn<int>("rows");
        QTest::newRow("top, fewer than a partition") << "Top" << 100;
        QTest::newRow("top, several partitions") << "Top" << 1000;
        QTest::newRow("bottom") << "Bottom" << 1000;
        QTest::newRow("random") << "Random" << 1000;
    }
    void the_sample_holds_about_the_rows_asked_for()
    {
        QFETCH(QString, technique);
        QFETCH(int, rows);
        if (!QFile::exists(_worker->path(QStringLiteral("data/held.csv"))))
            _worker->put(QStringLiteral("data/held.csv"), people_csv(20000));
        EngConfPtr engine = dask();
        engine->options.insert(QStringLiteral("partition_bytes"), 16 << 10);
        // After every task: the rows of all frames held, in pieces of tuples too.
        QByteArray out;
        QVERIFY2(probe_exported_script(
            {load_step(HOME + QStringLiteral("data/held.csv"))}, QStringLiteral("held sample"),
            QStringLiteral("import dask, tempfile\n"
                           "from dask.callbacks import Callback\n"
                           "m.BLOCK_SIZE = 16 << 10\n"
                           "result = m.run()\n"
                           "def rows(v):\n"
                           "    if isinstance(v, (m.pd.DataFrame, m.pd.Series)):\n"
                           "        return len(v)\n"
                           "    inside = v.values() if isinstance(v, dict) else v if isinstance(v, (list, tuple)) else []\n"
                           "    return sum(rows(x) for x in inside)\n"
                           "held = [0]\n"
                           "class Held(Callback):\n"
                           "    def _posttask(self, key, value, dsk, state, worker):\n"
                           "        held[0] = max(held[0], sum(rows(v) for v in state['cache'].values()))\n"
                           "with tempfile.TemporaryDirectory() as folder, dask.config.set(scheduler='sync'), Held():\n"
                           "    m.write_sample(result, folder, %1, '%2')\n"
                           "print('held', held[0], max(result.map_partitions(len).compute()), result.npartitions)\n")
                .arg(rows)
                .arg(technique),
            out, engine), out.right(3000).constData());
        static const QRegularExpression held(QStringLiteral("held (\\d+) (\\d+) (\\d+)"));
        const auto match = held.match(QString::fromUtf8(out));
        QVERIFY2(match.hasMatch(), out.right(3000).constData());
        QVERIFY2(match.captured(3).toInt() >= 20, match.captured(0).toUtf8().constData());
        QVERIFY2(match.captured(1).toInt() <= 2 * (rows + match.captured(2).toInt()), match.captured(0).toUtf8().constData());
    }

    // The client's sample follows its sampling settings as the in-process engine's does, over
    // more rows than a first look at the result holds; one asked for later with other settings
    // runs the recipe again.
    void the_sample_follows_the_sampling_settings_data()
    {
        QTest::addColumn<QString>("load_technique");
        QTest::addColumn<qint64>("load_rows");
        QTest::addColumn<QString>("technique");
        QTest::addColumn<qint64>("rows");
        QTest::newRow("top, more rows than the data") << "Top" << qint64(100000) << "Top" << qint64(100000);
        QTest::newRow("top") << "Top" << qint64(15000) << "Top" << qint64(15000);
        QTest::newRow("bottom") << "Bottom" << qint64(12000) << "Bottom" << qint64(12000);
        QTest::newRow("random") << "Random" << qint64(11000) << "Random" << qint64(11000);
        QTest::newRow("all") << "All" << qint64(5000) << "All" << qint64(5000);
        QTest::newRow("fewer rows of the kept sample") << "Top" << qint64(15000) << "Top" << qint64(3000);
        QTest::newRow("another technique later") << "Top" << qint64(15000) << "Bottom" << qint64(12000);
        QTest::newRow("more rows later") << "Random" << qint64(11000) << "Random" << qint64(14000);
    }
    void the_sample_follows_the_sampling_settings()
    {
        QFETCH(QString, load_technique);
        QFETCH(qint64, load_rows);
        QFETCH(QString, technique);
        QFETCH(qint64, rows);
        if (!QFile::exists(_worker->path(QStringLiteral("data/twenty.csv"))))
            _worker->put(QStringLiteral("data/twenty.csv"), people_csv(20000));
        // As the client sends them: the source carries its sampling fields.
        auto source = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("data/twenty.csv"));
        source->sampling_method = load_technique;
        source->sample_size_app = load_rows;
        const StepList recipe{
            step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(source)}}),
            step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"amount"})},
                                  {StepParam::ASCENDING_LIST, QVariantList{false}}})};
        const GetDFRequest asked(technique, rows);

        auto engine = std::make_shared<WebsClient>(_worker->node, QStringLiteral("sampled-engine"));
        QVERIFY(run(engine, recipe, {}, true).success);
        const DataFrame::Ptr expected = sample(engine, asked);
        QVERIFY(expected);
        EngConfPtr on_dask = dask();
        on_dask->options.insert(QStringLiteral("partition_bytes"), 64 << 10);
        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("sampled"));
        const OPResult ran = run(client, recipe, on_dask, true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        const DataFrame::Ptr got = sample(client, asked);
        QVERIFY(got);
        QCOMPARE(got->row_count(), expected->row_count());
        if (technique != QLatin1String("Random")) {
            QCOMPARE(describe(*got), describe(*expected));
            return;
        }
        // Other rows each time: the same columns, and rows of the whole result in its order.
        const QStringList whole = describe(*sample(engine, GetDFRequest(QStringLiteral("All"), {})));
        const QStringList picked = describe(*got);
        QCOMPARE(picked.mid(0, 2), whole.mid(0, 2));
        qsizetype at = 2;
        for (qsizetype row = 2; row < picked.size(); ++row) {
            while (at < whole.size() && whole[at] != picked[row])
                ++at;
            QVERIFY2(at < whole.size(), qPrintable(picked[row]));
            ++at;
        }
    }

    // Without a scheduler the worker starts a cluster of its own machine on loopback.
    void a_worker_without_a_scheduler_runs_a_cluster_of_its_own()
    {
        RealWorker &local = local_worker();
        const StepList recipe = sorted_people();
        auto engine = std::make_shared<WebsClient>(local.node, QStringLiteral("engine"));
        QVERIFY(run(engine, recipe, {}, true).success);
        _cluster.read_log();
        const qsizetype clients_before = _cluster.scheduler_log.count("Receive client connection");
        auto client = std::make_shared<WebsClient>(local.node, QStringLiteral("dask"));
        const OPResult ran = run(client, recipe, dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        QCOMPARE(describe(*sample(client)), describe(*sample(engine)));
        // The scheduler of the test's cluster saw none of it.
        _cluster.read_log();
        QCOMPARE(_cluster.scheduler_log.count("Receive client connection"), clients_before);

        // Its workers keep no profile of what they ran: an hour of those filled a small memory
        // limit on its own.
        const QString folder = own_dask::folder(local.process.processId());
        QVERIFY(!own_dask::address(local.process.processId()).isEmpty());
        QProcess probe;
        DaskCluster::own_group(probe);
        probe.start(PyRunner::python_program(),
                    {QStringLiteral("-c"),
                     own_dask::client_prelude()
                         + QStringLiteral("import sys\nc = own_client(sys.argv[1])\n"
                                          "print('profiles', sum(c.run(lambda dask_worker: len(dask_worker.profile_history)"
                                          " + len(dask_worker.profile_keys_history)).values()))\nc.close()\n"),
                     folder});
        QVERIFY(probe.waitForFinished(120000));
        const QByteArray probed = probe.readAll();
        QVERIFY2(probed.contains("profiles 0\n"), probed.right(2000).constData());

        // One cluster serves the worker's runs one after the other.
        const QList<qint64> first = cluster_processes(local.process);
        QCOMPARE(first.size(), 1);
        QVERIFY(run(client, {step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[n] > 2"}})}, dask()).success);
        ExportDataRequest request;
        request.conn_conf = std::make_shared<NodeFileConnConf>(HOME + QStringLiteral("out/local.csv"));
        QVERIFY(api_manager_glbl().get_op_result(request, client).success);
        QCOMPARE(cluster_processes(local.process), first);
    }

    // Without a worker count, the worker's own cluster has one Dask worker a core the worker may
    // use, not one a core of the machine it runs on.
    void the_own_cluster_has_a_worker_a_core_of_the_worker()
    {
        if (QThread::idealThreadCount() < 3)
            QSKIP("needs a machine of three cores or more");
        // The worker started on two of the machine's cores (it inherits this thread's set).
        cpu_set_t all, two;
        QCOMPARE(sched_getaffinity(0, sizeof all, &all), 0);
        CPU_ZERO(&two);
        for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++picked;
            }
        QCOMPARE(sched_setaffinity(0, sizeof two, &two), 0);
        auto pinned = std::make_unique<RealWorker>("0123456789abcdef0123456789abcdef", QString(),
                                                   QStringList{QStringLiteral("--dask-memory-limit"), QStringLiteral("400MB")});
        QCOMPARE(sched_setaffinity(0, sizeof all, &all), 0);
        // Its log, as a worker of this computer keeps it (the Worker Log shows it).
        pinned->stop();
        const QString log_path = pinned->dir.filePath(QStringLiteral("worker.log"));
        pinned->process.setProcessChannelMode(QProcess::SeparateChannels);
        pinned->process.setStandardErrorFile(log_path);
        QCOMPARE(sched_setaffinity(0, sizeof two, &two), 0);
        QVERIFY(pinned->start());
        QCOMPARE(sched_setaffinity(0, sizeof all, &all), 0);
        pinned->put(QStringLiteral("data/people.csv"), people_csv());
        auto client = std::make_shared<WebsClient>(pinned->node, QStringLiteral("dask"));
        const OPResult ran = run(client, sorted_people(), dask(), true);
        QVERIFY2(ran.success, qPrintable(ran.full_text()));
        QProcess probe;
        DaskCluster::own_group(probe);
        probe.start(PyRunner::python_program(),
                    {QStringLiteral("-c"),
                     own_dask::client_prelude()
                         + QStringLiteral("import sys\nc = own_client(sys.argv[1])\n"
                                          "print('workers', len(c.scheduler_info()['workers']))\nc.close()\n"),
                     own_dask::folder(pinned->process.processId())});
        QVERIFY(probe.waitForFinished(120000));
        const QByteArray probed = probe.readAll();
        QVERIFY2(probed.contains("workers 2\n"), probed.right(2000).constData());
        // Counting its cores opened no file without a name.
        QFile log(log_path);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray logged = log.readAll();
        QVERIFY2(!logged.contains("No file name specified"), logged.right(2000).constData());
    }

    // A run cancelled while another uses the worker's own cluster ends alone: the other one
    // finishes on the same cluster. The cluster's last user cancelled ends it with its run.
    void a_cancelled_run_ends_alone_and_the_cluster_with_its_last_user()
    {
        RealWorker &local = local_worker();
        const StepList recipe = sorted_people();
        auto engine = std::make_shared<WebsClient>(local.node, QStringLiteral("engine"));
        QVERIFY(run(engine, recipe, {}, true).success);
        local.put(QStringLiteral("data/slow.csv"), people_csv(200000));
        EngConfPtr engine_conf = dask();
        engine_conf->options.insert(QStringLiteral("partition_bytes"), 256 << 10);
        const StepList slow{load_step(HOME + QStringLiteral("data/slow.csv")),
                            step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"amount", "city"})},
                                                  {StepParam::ASCENDING_LIST, QVariantList{true, false}}})};
        const StepList slower{load_step(HOME + QStringLiteral("data/slow.csv")),
                              step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"amount", "city"})},
                                                    {StepParam::ASCENDING_LIST, QVariantList{true, false}}}),
                              step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"tag", "id"})},
                                                    {StepParam::ASCENDING_LIST, QVariantList{false, true}}})};
        auto cancelled = std::make_shared<WebsClient>(local.node, QStringLiteral("cancelled"));
        auto beside = std::make_shared<WebsClient>(local.node, QStringLiteral("beside"));
        QVERIFY(run(cancelled, {load_step(HOME + QStringLiteral("data/people.csv"))}, dask(), true).success);
        QVERIFY(run(beside, {load_step(HOME + QStringLiteral("data/people.csv"))}, dask(), true).success);
        const QList<qint64> first = cluster_processes(local.process);
        QCOMPARE(first.size(), 1);
        QFuture<OPResult> going_on = QtConcurrent::run([&] { return run(beside, slower, engine_conf, true); });
        QTRY_VERIFY_WITH_TIMEOUT(watching_jobs(local.process) == 1, 240000);
        QFuture<OPResult> running = QtConcurrent::run([&] { return run(cancelled, slow, engine_conf, true); });
        QTRY_VERIFY_WITH_TIMEOUT(watching_jobs(local.process) == 2 || going_on.isFinished(), 240000);
        QVERIFY(api_manager_glbl().kill_worker(local.node, cancelled->worker_id, {}).success);
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished(), 60000);
        QVERIFY2(running.result().full_text().contains(QStringLiteral("cancelled; nothing was changed")),
                 qPrintable(running.result().full_text()));
        QTRY_VERIFY_WITH_TIMEOUT(going_on.isFinished(), 240000);
        QVERIFY2(going_on.result().success, qPrintable(going_on.result().full_text()));
        // From the sample the run kept: all rows would run the recipe once more.
        const DataFrame::Ptr beside_rows = sample(beside, GetDFRequest(QStringLiteral("Top"), 1000));
        QVERIFY(beside_rows && beside_rows->row_count() > 0);
        QCOMPARE(cluster_processes(local.process), first);

        // A cancelled run that is the cluster's only user ends it; the next run starts another.
        auto alone = std::make_shared<WebsClient>(local.node, QStringLiteral("alone"));
        QVERIFY(run(alone, {load_step(HOME + QStringLiteral("data/people.csv"))}, dask(), true).success);
        running = QtConcurrent::run([&] { return run(alone, slow, engine_conf, true); });
        QTRY_VERIFY_WITH_TIMEOUT(watching_jobs(local.process) == 1, 240000);
        QVERIFY(api_manager_glbl().kill_worker(local.node, alone->worker_id, {}).success);
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished(), 60000);
        QVERIFY2(running.result().full_text().contains(QStringLiteral("cancelled; nothing was changed")),
                 qPrintable(running.result().full_text()));
        QTRY_VERIFY_WITH_TIMEOUT(cluster_processes(local.process).isEmpty(), 30000);
        auto after = std::make_shared<WebsClient>(local.node, QStringLiteral("after"));
        QVERIFY(run(after, recipe, dask(), true).success);
        QCOMPARE(describe(*sample(after)), describe(*sample(engine)));
        const QList<qint64> second = cluster_processes(local.process);
        QCOMPARE(second.size(), 1);
        QVERIFY(second != first);

        // The Python process started ahead for the next run: when it is gone by then, the run
        // starts one of its own.
        QTRY_COMPARE_WITH_TIMEOUT(waiting_runs(local.process).size(), 1, 60000);
        const qint64 killed = waiting_runs(local.process).first();
        QCOMPARE(::kill(pid_t(killed), SIGKILL), 0);
        QVERIFY(run(after, recipe, dask(), true).success);
        QCOMPARE(describe(*sample(after)), describe(*sample(engine)));
        QTRY_COMPARE_WITH_TIMEOUT(waiting_runs(local.process).size(), 1, 60000);
        const qint64 waiting = waiting_runs(local.process).first();
        QVERIFY(waiting != killed);

        // The worker killed as a crash would: nothing of its cluster stays behind (the cluster
        // leads a process group with its Dask workers in it), nor the process waiting for a run.
        const qint64 group = second.first();
        QVERIFY(group_members(group).size() > 2);
        _local.reset();
        QTRY_VERIFY_WITH_TIMEOUT(group_members(group).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(group_members(waiting).isEmpty(), 30000);
    }

    // The page closing (its worker process is ended) cancels a run in progress: the request
    // ends cancelled, and the cluster stops computing for it.
    void closing_the_page_cancels_the_run_on_the_cluster()
    {
        _worker->put(QStringLiteral("data/slow.csv"), people_csv(400000));
        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("cancelled"));
        QVERIFY(run(client, {load_step(HOME + QStringLiteral("data/people.csv"))}, dask(), true).success);
        // A page ready to run the same steps the moment the run is cancelled.
        auto again = std::make_shared<WebsClient>(_worker->node, QStringLiteral("again"));
        QVERIFY(run(again, {load_step(HOME + QStringLiteral("data/people.csv"))}, dask(), true).success);
        QVERIFY2(cluster_idle(), qPrintable(_held));

        // Many small partitions of a reload, sorted twice: long, and every task of it short.
        const StepList steps{load_step(HOME + QStringLiteral("data/slow.csv")),
                             step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"amount", "city"})},
                                                   {StepParam::ASCENDING_LIST, QVariantList{true, false}}}),
                             step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"tag", "id"})},
                                                   {StepParam::ASCENDING_LIST, QVariantList{false, true}}})};
        EngConfPtr engine = dask();
        engine->options.insert(QStringLiteral("partition_bytes"), 256 << 10);
        QFuture<OPResult> running = QtConcurrent::run([&] { return run(client, steps, engine, true); });
        QTRY_VERIFY_WITH_TIMEOUT(running_job_is_watching(), 240000);
        // The load comes and goes between the run's stages: once seen, it was there.
        bool loaded = false;
        QVERIFY(QTest::qWaitFor([&] { return loaded || (loaded = cluster_load().first > 0); }, 120000));
        QVERIFY(!running.isFinished());

        const OPResult killed = api_manager_glbl().kill_worker(_worker->node, client->worker_id, {});
        QVERIFY2(killed.success, qPrintable(killed.full_text()));
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished(), 60000);
        const OPResult ran = running.result();
        QVERIFY(!ran.success);
        QVERIFY2(ran.full_text().contains(QStringLiteral("cancelled; nothing was changed")), qPrintable(ran.full_text()));
        // The same file again at once, in the same partitions, while the cluster may still
        // compute tasks of the cancelled run: the new run finishes all the same.
        const OPResult rerun = run(again, steps.mid(0, 1), engine, true);
        QVERIFY2(rerun.success, qPrintable(rerun.full_text()));
        QVERIFY(sample(again)->row_count() > 0);
        // The scheduler holds nothing live of the runs, and no worker of the cluster computes any more.
        QVERIFY2(cluster_idle(), qPrintable(_held));
        QVERIFY(!running_job_is_watching());
        // The worker's other worksheets go on as before.
        auto other = std::make_shared<WebsClient>(_worker->node, QStringLiteral("after-cancel"));
        QVERIFY(run(other, {load_step(HOME + QStringLiteral("data/people.csv"))}, dask(), true).success);
        QCOMPARE(sample(other)->row_count(), 60);
    }

    // Last: the cluster loses a worker for good.
    void a_worker_killed_during_a_run_fails_it_and_changes_nothing()
    {
        _worker->put(QStringLiteral("data/big.csv"), people_csv(300000));
        auto client = std::make_shared<WebsClient>(_worker->node, QStringLiteral("killed"));
        QVERIFY(run(client, {load_step(HOME + QStringLiteral("data/people.csv"))}, dask(), true).success);
        const QStringList before = recipe_of(client);
        const QStringList rows_before = describe(*sample(client));

        // A reload of a larger file, sorted: long enough to be cut short.
        const StepList steps{load_step(HOME + QStringLiteral("data/big.csv")),
                             step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariant(QStringList{"amount", "city"})},
                                                   {StepParam::ASCENDING_LIST, QVariantList{true, false}}})};
        // Partitions of a megabyte for this worksheet: the worker's own are tiny.
        EngConfPtr engine = dask();
        engine->options.insert(QStringLiteral("partition_bytes"), 1 << 20);
        QFuture<OPResult> running = QtConcurrent::run([&] { return run(client, steps, engine, true); });
        // The run watches its cluster from the moment it marks its job folder.
        QTRY_VERIFY_WITH_TIMEOUT(running_job_is_watching(), 240000);
        _cluster.kill_worker(0);
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished(), 240000);
        const OPResult ran = running.result();
        QVERIFY(!ran.success);
        QVERIFY2(ran.full_text().contains(QStringLiteral("worker of the Dask cluster stopped")), qPrintable(ran.full_text()));
        QCOMPARE(recipe_of(client), before);
        QCOMPARE(describe(*sample(client)), rows_before);
    }

private:
    // Runs `recipe` on the Dask engine, exports it as a Dask program and runs `probe` in python3
    // after that program is imported as `m` with a client of the test's cluster; `out` gets what
    // it printed.
    bool probe_exported_script(const StepList &recipe, const QString &export_name, const QString &probe, QByteArray &out,
                               const EngConfPtr &engine = dask())
    {
        // Rows of a table probe one export of the same recipe: it is made once.
        const QString exported = export_name + QLatin1Char('\n')
                                 + QString::fromUtf8(QJsonDocument(steps_to_json(recipe)).toJson(QJsonDocument::Compact))
                                 + QString::number(engine->options.value(QStringLiteral("partition_bytes")).toLongLong());
        if (!_exported.contains(exported)) {
            auto client = std::make_shared<WebsClient>(_worker->node, export_name);
            const OPResult ran = run(client, recipe, engine, true);
            if (!ran.success) {
                out = ran.full_text().toUtf8();
                return false;
            }
            GenerateCodeRequest request;
            request.engine = ZLVEng::DASK;
            request.template_list = {QStringLiteral("PYTHON_LIB")};
            request.worksheet_name = QStringLiteral("cities");
            request.export_name = export_name;
            const auto generated = api_manager_glbl().get_response(request, client);
            if (!generated->op_result.success) {
                out = generated->op_result.full_text().toUtf8();
                return false;
            }
            _exported.insert(exported);
        }
        QProcess python;
        DaskCluster::own_group(python);
        python.start(PyRunner::python_program(),
                     {QStringLiteral("-c"),
                      QStringLiteral("import importlib.util, os, sys\n"
                                     "spec = importlib.util.spec_from_file_location('cities', sys.argv[1])\n"
                                     "m = importlib.util.module_from_spec(spec)\n"
                                     "sys.modules['cities'] = m\n"
                                     "spec.loader.exec_module(m)\n"
                                     "c = m.dask_client(sys.argv[2])\n")
                          + probe + QStringLiteral("c.close()\n"),
                      QDir(_worker->home()).filePath(QStringLiteral("exports/") + export_name + QStringLiteral("/cities.py")),
                      _cluster.address});
        const bool finished = python.waitForFinished(240000);
        out = python.readAll();
        return finished && python.exitCode() == 0;
    }

    // A Dask run of the test's worker has begun to watch its cluster.
    bool running_job_is_watching() const { return job_is_watching(_worker->process); }
    static bool job_is_watching(const QProcess &worker) { return watching_jobs(worker) > 0; }
    // How many Dask runs of `worker` watch their cluster.
    static int watching_jobs(const QProcess &worker)
    {
        int watching = 0;
        // The worker's temporary folder: <temp>/zelvorant-<uid>/<pid>-XXXXXX.
        const QDir shared(QDir::tempPath() + QStringLiteral("/zelvorant-") + QString::number(::geteuid()));
        const QString own = QString::number(worker.processId()) + QStringLiteral("-*");
        for (const QString &folder : shared.entryList({own}, QDir::Dirs)) {
            const QDir temp(shared.filePath(folder));
            for (const QString &job : temp.entryList({QStringLiteral("dask-*")}, QDir::Dirs)) {
                if (QFile::exists(temp.filePath(job + QStringLiteral("/watching"))))
                    ++watching;
            }
        }
        return watching;
    }

    // The tasks the scheduler holds live (wanted by a client, in memory or to be computed) and
    // those the cluster's workers execute; -1s when it cannot be asked. The scheduler of Debian's
    // Dask may keep a released task nobody wants for good: it holds no data and runs nothing.
    QPair<int, int> cluster_load() const
    {
        QProcess python;
        DaskCluster::own_group(python);
        python.start(PyRunner::python_program(),
                     {QStringLiteral("-c"),
                      QStringLiteral("import collections, sys\n"
                                     "from distributed import Client\n"
                                     "def held(dask_scheduler):\n"
                                     "    tasks = list(dask_scheduler.tasks.values())\n"
                                     "    live = [t for t in tasks if t.who_wants or t.state not in ('released', 'erred')]\n"
                                     "    states = collections.Counter(t.state for t in tasks)\n"
                                     "    return len(live), dict(states), sorted((str(t.key)[:60], t.state,\n"
                                     "        sorted(w.client_key for w in t.who_wants)) for t in (live or tasks)[:8])\n"
                                     "c = Client(sys.argv[1], timeout=30)\n"
                                     "live, states, some = c.run_on_scheduler(held)\n"
                                     "busy = sum(c.run(lambda dask_worker: len(dask_worker.state.executing)).values())\n"
                                     "print('LOAD', live, busy)\n"
                                     "print('HELD', states, some)\n"
                                     "c.close()\n"),
                      _cluster.address});
        if (!python.waitForFinished(60000))
            return {-1, -1};
        static const QRegularExpression load(QStringLiteral("LOAD (\\d+) (\\d+)"));
        const QString said = QString::fromUtf8(python.readAll());
        _held = said.mid(said.indexOf(QStringLiteral("HELD"))).trimmed();
        const auto match = load.match(said);
        return match.hasMatch() ? QPair<int, int>{match.captured(1).toInt(), match.captured(2).toInt()}
                                : QPair<int, int>{-1, -1};
    }

    // What the scheduler held at the last ask, to tell who keeps a cluster busy.
    mutable QString _held;

    // Each ask takes a Python start: waited for by the clock, not by a count of tries.
    bool cluster_idle() const
    {
        return QTest::qWaitFor([this] { return cluster_load() == QPair<int, int>{0, 0}; }, 60000);
    }

    // The worker of the cases that need a cluster of its own, started for the first of them.
    RealWorker &local_worker()
    {
        if (!_local)
            _local = start_local_worker();
        return *_local;
    }

    DaskCluster _cluster;
    // The servers of the sources other than files, started for the first case that needs one.
    std::unique_ptr<fixtures::S3Server> _s3;
    std::unique_ptr<fixtures::PgServer> _pg;
    std::unique_ptr<RealWorker> _local;
    QSet<QString> _exported;
    bool _refused_sheet_made = false;
    std::unique_ptr<RealWorker> _worker;
    std::shared_ptr<WebsocketTransport> _transport;
};

QTEST_GUILESS_MAIN(TstWorkerDask)
#include "tst_worker_dask.moc"
