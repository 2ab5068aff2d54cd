#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Runs the engine and recipe benchmarks on small data and reads their reports: the benchmark
// checks every tool's result against the others, so its exit code is the test's oracle
// (DuckDB, pandas and, where installed, polars against the engine).
class TestBenchEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tools_agree_data();
    void tools_agree();
    void huge_pages_off_in_every_tool();
    void bad_steps_refused_data();
    void bad_steps_refused();
    void recipe_cells_checked();

private:
    struct Run
    {
        int exit_code = -1;
        QString out;
    };
    static Run run(const QString &program, const QStringList &args);
    QTemporaryDir _dir;
    QString _csv;
    QString _jsonl;
};

TestBenchEngine::Run TestBenchEngine::run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(300000))
        p.kill();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

void TestBenchEngine::initTestCase()
{
    QVERIFY(_dir.isValid());
    // Missing numbers and texts, a group whose sum is negative, a text key of few values, quotes and commas in a text, and
    // equal sort keys: where the tools' defaults differ (missing values in comparisons, in
    // sort order and as group keys) the benchmark must make them agree.
    struct Row
    {
        const char *name, *city;
        const char *delay, *distance;
    };
    const Row rows[] = {
        {"Ann", "Oslo", "20", "1200.5"}, {"Bo, Jr.", "Oslo", "", "300.25"},  {"Cy", "", "40", "100.5"},
        {"Di", "Bergen", "15", "2000"},  {"Ed \"E\"", "Bergen", "-5", "99"},  {"Fa", "Oslo", "20", "1500"},
        {"", "Tromsø", "16", "100.5"},   {"Gu", "Tromsø", "", "700"},        {"Ha", "", "", "10.75"},
        {"Io", "Bergen", "300", "4000"}, {"Ju", "Oslo", "15", "1000"},       {"Ka", "Ålesund", "-70", "800"},
    };
    _csv = _dir.filePath(QStringLiteral("small.csv"));
    _jsonl = _dir.filePath(QStringLiteral("small.jsonl"));
    QFile csv(_csv), jsonl(_jsonl);
    QVERIFY(csv.open(QIODevice::WriteOnly) && jsonl.open(QIODevice::WriteOnly));
    csv.write("name,city,delay,distance\n");
    auto csv_text = [](const char *v) {
        const QByteArray t(v);
        return t.contains(',') || t.contains('"') ? '"' + QByteArray(t).replace("\"", "\"\"") + '"' : t;
    };
    auto json_text = [](const char *v) {
        return *v ? '"' + QByteArray(v).replace("\"", "\\\"") + '"' : QByteArray("null");
    };
    for (const Row &r : rows) {
        csv.write(csv_text(r.name) + ',' + csv_text(r.city) + ',' + r.delay + ',' + r.distance + '\n');
        jsonl.write("{\"name\":" + json_text(r.name) + ",\"city\":" + json_text(r.city) + ",\"delay\":"
                    + (*r.delay ? QByteArray(r.delay) : QByteArray("null")) + ",\"distance\":" + r.distance + "}\n");
    }
}

void TestBenchEngine::tools_agree_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("goal_count");
    QTest::newRow("generated orders and wide CSV")
        << QStringList{QStringLiteral("--rows"), QStringLiteral("3000"), QStringLiteral("--wide-rows"), QStringLiteral("3000")} << 16;
    const QStringList steps{QStringLiteral("--filter"), QStringLiteral("delay > 15 AND distance >= 100.5 OR city != 'Oslo'"),
                            QStringLiteral("--sort"), QStringLiteral("city,delay:desc"),
                            QStringLiteral("--group"), QStringLiteral("city"),
                            QStringLiteral("--agg"), QStringLiteral("delay:count,sum,mean,min,max"),
                            QStringLiteral("--agg"), QStringLiteral("distance:sum"),
                            QStringLiteral("--formula"), QStringLiteral("dd=delay*distance")};
    QTest::newRow("CSV with missing values") << QStringList{QStringLiteral("--csv"), QStringLiteral("@csv")} + steps << 2;
    QTest::newRow("JSON lines with missing values") << QStringList{QStringLiteral("--jsonl"), QStringLiteral("@jsonl")} + steps << 2;
    QTest::newRow("filter on a quoted text with a quote")
        << QStringList{QStringLiteral("--csv"), QStringLiteral("@csv"), QStringLiteral("--filter"), QStringLiteral("name = 'Ed \"E\"' OR name <> 'Bo, Jr.'")}
        << 0;
}

void TestBenchEngine::tools_agree()
{
    QFETCH(QStringList, args);
    args.replaceInStrings(QStringLiteral("@csv"), _csv);
    args.replaceInStrings(QStringLiteral("@jsonl"), _jsonl);
    const Run r = run(QStringLiteral(ZLV_BENCH_ENGINE_PATH), args);
    QVERIFY2(r.exit_code == 0, qPrintable(r.out));
    // A tool that could not run a step names it ("duckdb skipped small.csv sort: ...").
    static const QRegularExpression skipped(QStringLiteral("\\w+ skipped \\S+ [\\w ]+:"));
    QVERIFY2(!r.out.contains(QLatin1String("results differ")) && !r.out.contains(skipped), qPrintable(r.out));
    // Each step has a time for the engine and for DuckDB and pandas (DuckDB's join that keeps no
    // order is DuckDB's alone).
    static const QRegularExpression step_row(QStringLiteral("^\\S+ (load|filter|sort|group|join|recipe)\\b"));
    int step_rows = 0;
    for (const QString &line : r.out.split(QLatin1Char('\n'))) {
        if (!step_row.match(line).hasMatch() || line.contains(QLatin1String(" unordered ")))
            continue;
        ++step_rows;
        QVERIFY2(line.count(QLatin1String(" MB")) >= 3, qPrintable(line));
    }
    QVERIFY2(step_rows > 0, qPrintable(r.out));
    // The generated data has a goal for each join, text filter, the long text sort, the recipe
    // and two loads; a file has one for its group-by and one for its recipe.
    static const QRegularExpression goal(QStringLiteral("^  (orders join (text|number) (inner|left)|texts filter (contains|startswith) "
                                                        "(few|all)|texts sort long text|orders recipe|orders load|texts load"
                                                        "|small\\.(csv|jsonl) (group|recipe)) +[\\w ]+ +\\d+\\.\\d\\d  goal "));
    QStringList goals;
    for (const QString &line : r.out.split(QLatin1Char('\n'))) {
        if (goal.match(line).hasMatch())
            goals << line;
    }
    // Each join against the fastest peer and against DuckDB's join without order.
    QFETCH(int, goal_count);
    QVERIFY2(goals.size() == goal_count, qPrintable(r.out));
    // Every goal is against the fastest peer but the joins' second ones.
    for (const QString &line : std::as_const(goals))
        QVERIFY2(line.contains(QLatin1String(" unordered ")) == line.contains(QLatin1String("duckdb unordered")), qPrintable(line));
}

void TestBenchEngine::huge_pages_off_in_every_tool()
{
    const Run r = run(QStringLiteral(ZLV_BENCH_ENGINE_PATH), {QStringLiteral("--csv"), _csv, QStringLiteral("--no-huge-pages")});
    QVERIFY2(r.exit_code == 0, qPrintable(r.out));
    QVERIFY2(r.out.contains(QLatin1String("Transparent huge pages as the system sets them")), qPrintable(r.out));
    QVERIFY2(r.out.contains(QLatin1String("Transparent huge pages off")), qPrintable(r.out));
    QVERIFY2(!r.out.contains(QLatin1String("huge pages were not off")), qPrintable(r.out));
}

void TestBenchEngine::bad_steps_refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("comparison without a value")
        << QStringList{QStringLiteral("--filter"), QStringLiteral("delay >")} << QStringLiteral("a number, 'text', true or false expected");
    QTest::newRow("text test of a number") << QStringList{QStringLiteral("--filter"), QStringLiteral("city contains 5")}
                                           << QStringLiteral("a 'text' expected");
    QTest::newRow("unclosed text") << QStringList{QStringLiteral("--filter"), QStringLiteral("city = 'Oslo")}
                                   << QStringLiteral("unclosed quote");
    QTest::newRow("code in place of a value")
        << QStringList{QStringLiteral("--filter"), QStringLiteral("delay > 1; DROP TABLE t")} << QStringLiteral("AND or OR expected");
    QTest::newRow("unknown summary") << QStringList{QStringLiteral("--group"), QStringLiteral("city"), QStringLiteral("--agg"), QStringLiteral("delay:median")}
                                     << QStringLiteral("unknown summary median");
    QTest::newRow("formula not a product")
        << QStringList{QStringLiteral("--filter"), QStringLiteral("delay > 1"), QStringLiteral("--group"), QStringLiteral("city"),
                       QStringLiteral("--agg"), QStringLiteral("delay:sum"), QStringLiteral("--formula"), QStringLiteral("dd=delay+distance")}
        << QStringLiteral("NAME=A*B expected");
    QTest::newRow("summaries without keys") << QStringList{QStringLiteral("--agg"), QStringLiteral("delay:sum")}
                                            << QStringLiteral("--group and --agg go together");
}

void TestBenchEngine::bad_steps_refused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Run r = run(QStringLiteral(ZLV_BENCH_ENGINE_PATH), QStringList{QStringLiteral("--csv"), _csv} + args);
    QCOMPARE(r.exit_code, 2);
    QVERIFY2(r.out.contains(message), qPrintable(r.out));
    QVERIFY2(!r.out.contains(QLatin1String("run 1 of")), qPrintable(r.out));
}

void TestBenchEngine::recipe_cells_checked()
{
    const Run r = run(QStringLiteral(ZLV_BENCH_RECIPE_PATH), {QStringLiteral("--rows"), QStringLiteral("5000")});
    QVERIFY2(r.exit_code == 0, qPrintable(r.out));
    for (const char *tool : {"pandas", "duckdb", "duckdb one query"}) {
        const QString line = r.out.section(QLatin1String("\n") + QLatin1String(tool) + QLatin1Char(' '), 1, 1).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(line.trimmed().endsWith(QLatin1String(" 0")), qPrintable(r.out));
    }
}

QTEST_GUILESS_MAIN(TestBenchEngine)
#include "tst_bench_engine.moc"
