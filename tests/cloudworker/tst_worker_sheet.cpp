// The data profile a real zlv-worker writes into its home for a worksheet: the report, the
// comparison with the data as first loaded, a title and values that are shown as text, and
// identifiers that could name a file elsewhere refused.
#include "../testsupport/client_transport.h"
#include "recipe_steps.h"
#include "../testsupport/real_worker.h"

#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/steps.h"

#include <QFile>
#include <QTest>
#include <QUuid>

namespace {

} // namespace

class TstWorkerSheet : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each data row, so every one starts with a new transport.
    // cleanup() drops it even after a failed check.
    void init() { _transport = std::make_unique<ClientTransport>(); }
    void cleanup() { _transport.reset(); }

    void profile_is_written_in_the_home()
    {
        RealWorker worker;
        // Four rows, one of them without an amount. The notes hold the placeholders of
        // QString::arg(), which would be replaced if the report were filled in by chained arg()
        // calls over text that already contains the values.
        worker.put(QStringLiteral("data/sales.csv"),
                   "city,amount,note\nOslo,10,x\nLima,20,%1 and %2\nOslo,30,%1 and %2\nPune,,x\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("3"));
        // The template argument stores the pointer under its base type ConnConfPtr. A variant
        // holding a shared_ptr to NodeFileConnConf would be of another type and could not be read
        // back as ConnConfPtr.
        const StepPtr load = make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                             std::make_shared<NodeFileConnConf>(
                                                                 QStringLiteral("/home/ubuntu/data/sales.csv")))}});
        // Of the amounts 10, 20, 30 and none, only 20 and 30 exceed 10. The rows for Lima and the
        // second Oslo remain, and both carry the placeholder note.
        QVERIFY(run_steps(client, {load, make_step(StepType::RUN_FILTER,
                                                   {{StepParam::FILTER_EXPRESSION, "col[amount] > 10"}})})
                    .success);

        CreateProfileRequest request;
        // Without braces, toString() gives lower-case hex digits and hyphens, the form the request
        // accepts.
        request.profile_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        request.profile_title = QStringLiteral("Sales <b>Profile</b>");
        request.compare_to_original = true;
        // Sent through the same client that ran the steps, so that the profile covers the filtered
        // worksheet.
        const OPResult made = api_manager_glbl().get_op_result(request, client);
        QVERIFY2(made.success, qPrintable(made.full_text()));

        // The file's place follows from the identifier alone, so the test reads the report from
        // disk without relying on the answer.
        QFile report(worker.local_path(CreateProfileRequest::profile_path(request.profile_uuid)));
        QVERIFY2(report.open(QIODevice::ReadOnly), qPrintable(report.fileName()));
        const QString html = QString::fromUtf8(report.readAll());
        // The title has to arrive escaped. The next check makes sure that it does not also appear
        // somewhere as live markup.
        QVERIFY(html.contains(QStringLiteral("Sales &lt;b&gt;Profile&lt;/b&gt;")));
        QVERIFY(!html.contains(QStringLiteral("<b>Profile")));
        QVERIFY(html.contains(QStringLiteral("Compared with the original data")));
        QVERIFY(html.contains(QStringLiteral("<h3>city</h3>")));
        QVERIFY(html.contains(QStringLiteral("<h3>amount</h3>")));
        // Two rows pass the filter, of four first loaded.
        QVERIFY(html.contains(QStringLiteral("<tr><th>Rows</th><td>4</td><td>2</td></tr>")));
        // Values are shown as they are, placeholders and all.
        QVERIFY2(html.contains(QStringLiteral("<td>%1 and %2 (2)</td>")), qPrintable(html));
    }

    // The profile counts the missing cells of each column and of the whole sheet, against a count
    // made by hand on the file.
    void profile_counts_the_missing_cells()
    {
        RealWorker worker;
        // Missing: city 1 of 5, amount 2, note 2; 5 cells in all.
        worker.put(QStringLiteral("data/gaps.csv"), "city,amount,note\nOslo,10,x\n,20,\nOslo,,y\nPune,,\nLima,50,z\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("5"));
        const StepPtr load = make_step(StepType::LOAD, {{StepParam::CONN_CONF, QVariant::fromValue<ConnConfPtr>(
                                                             std::make_shared<NodeFileConnConf>(
                                                                 QStringLiteral("/home/ubuntu/data/gaps.csv")))}});
        // Loaded without a filter, so the counts apply to all five rows of the file.
        QVERIFY(run_steps(client, {load}).success);
        CreateProfileRequest request;
        request.profile_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        request.profile_title = QStringLiteral("Gaps");
        const OPResult made = api_manager_glbl().get_op_result(request, client);
        QVERIFY2(made.success, qPrintable(made.full_text()));
        QFile report(worker.local_path(CreateProfileRequest::profile_path(request.profile_uuid)));
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(report.readAll());
        // No comparison was asked for, so the row has a single cell. The 5 is the sum over the
        // columns: 1 + 2 + 2.
        QVERIFY2(html.contains(QStringLiteral("<tr><th>Missing cells</th><td>5</td></tr>")), qPrintable(html));
        // Column, cells with a value, and missing cells with their share of the five rows: one of
        // five is 20.0 %, two of five are 40.0 %.
        const QList<std::tuple<QString, int, QString>> expected{
            {QStringLiteral("city"), 4, QStringLiteral("1 (20.0 %)")},
            {QStringLiteral("amount"), 3, QStringLiteral("2 (40.0 %)")},
            {QStringLiteral("note"), 3, QStringLiteral("2 (40.0 %)")}};
        for (const auto &[column, values, missing] : expected) {
            const qsizetype start = html.indexOf(QStringLiteral("<h3>") + column + QStringLiteral("</h3>"));
            QVERIFY2(start >= 0, qPrintable(column));
            // Cuts out one column's part, from its heading to the next closing section tag. Amount
            // and note have the same counts, so a search of the whole page could find the numbers
            // under the wrong column.
            const QString section = html.mid(start, html.indexOf(QStringLiteral("</section>"), start) - start);
            QVERIFY2(section.contains(QStringLiteral("<tr><th>Values</th><td>%1</td></tr>").arg(values)), qPrintable(section));
            QVERIFY2(section.contains(QStringLiteral("<tr><th>Missing</th><td>%1</td></tr>").arg(missing)), qPrintable(section));
        }
    }

    void profile_needs_a_worksheet_and_a_plain_identifier_data()
    {
        QTest::addColumn<QString>("uuid");
        // Says whether a worksheet is loaded first. The two rows with a bad identifier load one,
        // so that the identifier is the only reason left for a refusal.
        QTest::addColumn<bool>("load");
        QTest::newRow("path in the identifier") << QStringLiteral("../../outside") << true;
        // Well formed apart from its capital letters, so only the case can cause the refusal.
        QTest::newRow("upper-case identifier") << QStringLiteral("A1B2C3D4-0000-4000-8000-000000000000") << true;
        // The reverse case: the identifier is good and the worksheet is absent.
        QTest::newRow("no worksheet yet") << QUuid::createUuid().toString(QUuid::WithoutBraces) << false;
    }
    void profile_needs_a_worksheet_and_a_plain_identifier()
    {
        QFETCH(QString, uuid);
        QFETCH(bool, load);
        RealWorker worker;
        worker.put(QStringLiteral("a.csv"), "x\n1\n");
        auto client = std::make_shared<WebsClient>(worker.node, QStringLiteral("4"));
        if (load) {
            QVERIFY(run_steps(client, {make_step(StepType::LOAD, {{StepParam::CONN_CONF,
                                                                   QVariant::fromValue<ConnConfPtr>(
                                                                       std::make_shared<NodeFileConnConf>(
                                                                           QStringLiteral("/home/ubuntu/a.csv")))}})})
                        .success);
        }
        CreateProfileRequest request;
        request.profile_uuid = uuid;
        request.profile_title = QStringLiteral("t");
        const OPResult made = api_manager_glbl().get_op_result(request, client);
        QVERIFY(!made.success);
        // The refusal has to come before anything is written: not even the folder for profiles may
        // exist in this worker's home.
        QVERIFY(!QDir(worker.home()).exists(QStringLiteral("profiles")));
    }

private:
    // Set up in init() rather than in the test functions, so a client made in a test finds the
    // transport in place.
    std::unique_ptr<ClientTransport> _transport;
};

// The tests need an application object for events and networking but no windows, hence the variant
// without a GUI.
QTEST_GUILESS_MAIN(TstWorkerSheet)
#include "tst_worker_sheet.moc"
