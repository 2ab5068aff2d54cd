// The worksheet page's code export against a scripted Cloud Worker and scripted dialogs: the
// graph of joined worksheets, what reaches the worker, what opens once the code is written, and
// the check that the new pipeline is known before its page opens.
#include "models_fixture.h"

#include "../testsupport/http_stub.h"

#include "worksheet/codeexport.h"
#include "worksheet/sheetjobs_models.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QJsonArray>
#include <QTest>

// Tests code export on three levels: the graph functions of CodeExport on worksheet managers built
// in memory, the page's on_export_code with a scripted dialog and a scripted worker, and the
// Airflow check against a local HTTP stub. In the page tests the dialog's outcome goes in, and the
// requests to the worker, the message boxes and the pages asked to open are read back. Jobs run
// beside the test, so it waits in the event loop until the page is ready or the job has ended. The
// metatypes let the data tables hold these values as columns.
Q_DECLARE_METATYPE(CodeExportDialogOutcome)
Q_DECLARE_METATYPE(QList<std::shared_ptr<WorksheetManager>>)

namespace {

// A worksheet named `name` (identity "uuid-<name>") that joins the worksheets `joins`; with
// `exports` its recipe ends in an export.
std::shared_ptr<WorksheetManager> sheet(const QString &name, bool exports, const QStringList &joins = {})
{
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->tab_name = name;
    // The identity follows from the name, so a join can point to a sheet built later or to one
    // that is not there at all, such as Z below.
    wsm->ws->ws_uuid = QStringLiteral("uuid-") + name;
    // The export step is held apart from step_list. Whether it is set decides if a joined sheet
    // enters the graph.
    if (exports)
        wsm->ws->export_data_step = make_step(StepType::SAVE);
    wsm->ws->step_list << make_step(StepType::LOAD);
    for (const QString &right : joins)
        wsm->ws->step_list << make_step(StepType::JOIN, {{StepParam::RIGHT_WS_UUID, QStringLiteral("uuid-") + right}});
    return wsm;
}

} // namespace

class TstCodeExport : public QObject
{
    Q_OBJECT

private slots:
    void the_graph_of_joined_worksheets_data()
    {
        QTest::addColumn<QList<std::shared_ptr<WorksheetManager>>>("sheets");
        QTest::addColumn<QString>("graph");
        QTest::addColumn<QStringList>("exported");
        using L = QList<std::shared_ptr<WorksheetManager>>;
        QTest::newRow("no joins") << L{sheet("A", false)} << "A" << QStringList{"A"};
        // A joins B and C, and B joins D. What feeds a sheet stands left of it, so D comes before
        // B, and B and C before A; the list of names keeps that same order.
        QTest::newRow("two joins") << L{sheet("A", false, {"B", "C"}), sheet("B", true, {"D"}), sheet("C", true),
                                        sheet("D", true)}
                                   << "[D >> B, C] >> A" << QStringList{"D", "B", "C", "A"};
        // B has two inputs of its own, so its flow holds a comma and needs inner brackets: D and E
        // feed B, and only the result of B feeds A.
        QTest::newRow("an upstream flow with a comma") << L{sheet("A", false, {"B"}), sheet("B", true, {"D", "E"}),
                                                            sheet("D", true), sheet("E", true)}
                                                       << "[[D, E] >> B] >> A" << QStringList{"D", "E", "B", "A"};
        // B has no export step and Z is not among the sheets, so both joins drop out and A stands
        // alone.
        QTest::newRow("joined sheet without export, and one closed")
            << L{sheet("A", false, {"B", "Z"}), sheet("B", false)} << "A" << QStringList{"A"};
        QTest::newRow("self-join without export is ignored") << L{sheet("A", false, {"A"})} << "A" << QStringList{"A"};
        // "loop" is no graph text but tells the test to expect an error. Only the export step
        // differs from the row above, where the join was skipped before it could recurse.
        QTest::newRow("self-join with export") << L{sheet("A", true, {"A"})} << "loop" << QStringList();
    }
    void the_graph_of_joined_worksheets()
    {
        QFETCH(QList<std::shared_ptr<WorksheetManager>>, sheets);
        QFETCH(QString, graph);
        QFETCH(QStringList, exported);
        if (graph == QLatin1String("loop")) {
            try {
                CodeExport::generate_dag_flow(sheets, sheets.first()->ws->ws_uuid);
                QFAIL("no loop error");
            } catch (const ZLVError &e) {
                QCOMPARE(e.message(), QStringLiteral("Infinite loop detected. Did you join worksheets recursively?"));
            }
            return;
        }
        const QString with_uuids = CodeExport::generate_dag_flow(sheets, sheets.first()->ws->ws_uuid);
        const auto [list, text] = CodeExport::get_final_dag_flow_details(sheets, with_uuids);
        QCOMPARE(text, graph);
        QStringList names;
        for (const auto &wsm : list)
            names << wsm->tab_name;
        QCOMPARE(names, exported);
    }

    void joins_nest_up_to_500_deep()
    {
        QList<std::shared_ptr<WorksheetManager>> chain;
        // Builds S0 to S501, each joining the next, so the last points to a missing S502. All but
        // the root S0 have an export step, as a join to a sheet without one would end the chain
        // early.
        for (int i = 0; i <= 501; ++i)
            chain << sheet(QStringLiteral("S%1").arg(i), i > 0, {QStringLiteral("S%1").arg(i + 1)});
        // S500 is at depth 500 and its join is the 501st level.
        QVERIFY_THROWS_EXCEPTION(ZLVError, CodeExport::generate_dag_flow(chain, chain.first()->ws->ws_uuid));
        // The join is the last step of each sheet, after its load. Without it S500 ends the chain
        // at depth 500, which is still allowed.
        chain[500]->ws->step_list.removeLast();
        QVERIFY(CodeExport::generate_dag_flow(chain, chain.first()->ws->ws_uuid).endsWith(QStringLiteral(">> uuid-S0")));
    }

    void code_export_sends_the_choice_and_opens_what_was_written_data()
    {
        QTest::addColumn<CodeExportDialogOutcome>("dialog");
        QTest::addColumn<QStringList>("templates");
        QTest::addColumn<QString>("export_name");
        QTest::addColumn<QStringList>("pages");
        // The flags go by position, so swapping two of them in CodeExportDialogOutcome would
        // change these rows without a compile error. The star in the name is dropped on export:
        // my*sales becomes mysales.
        CodeExportDialogOutcome airflow{true, false, false, false, false, false, false, true, QStringLiteral("my*sales"),
                                        true, true, false};
        CodeExportDialogOutcome jupyter = airflow;
        jupyter.airflow = false;
        jupyter.jupyter = true;
        // Nothing is left of this name without its stars, so the worksheet's own name is used.
        jupyter.export_name = QStringLiteral("**");
        CodeExportDialogOutcome hidden = airflow;
        hidden.view_exported_code = false;
        // PYTHON_LIB comes along with AIRFLOW; clearing the airflow flag in the next row removes
        // both. Of the three files written, the notebook is not opened. The space and the hash are
        // encoded as %20 and %23, as a bare hash would start a fragment of the address.
        QTest::newRow("Airflow") << airflow << QStringList{"AIRFLOW", "PYTHON_LIB"} << "mysales"
                                 << QStringList{"jupyter_lab|worker-3 notebook|/doc/tree/other%20folder/a%23b.py|jupyter "
                                                "notebook on worker-3",
                                                "jupyter_lab|worker-3 notebook|/lab/tree/exports/mysales/Sales_%1.py|jupyter "
                                                "notebook on worker-3"};
        QTest::newRow("Jupyter only, name from the worksheet") << jupyter << QStringList{"JUPYTER"} << "Sales_%1"
                                                               << QStringList{"*", "*"};
        QTest::newRow("not viewed") << hidden << QStringList{"AIRFLOW", "PYTHON_LIB"} << "mysales" << QStringList();
    }
    void code_export_sends_the_choice_and_opens_what_was_written()
    {
        QFETCH(CodeExportDialogOutcome, dialog);
        QFETCH(QStringList, templates);
        QFETCH(QString, export_name);
        QFETCH(QStringList, pages);
        Sheet s;
        const QString ws_name = s.page->wsm->get_code_friendly_ws_name();
        // mid(6) cuts off "Sales_", and what follows it, known only at run time, takes the place
        // of %1. A fixed name such as mysales has no %1 and stays as it is.
        export_name.replace(QStringLiteral("%1"), ws_name.mid(6));
        s.dialogs->code = dialog;
        s.worker->script(QStringLiteral("GENERATE_CODE"),
                         {{ScriptedTransport::ok_answer(
                             {{QStringLiteral("generated_file_paths"),
                               QJsonArray{QStringLiteral("/home/ubuntu/exports/") + export_name + QStringLiteral("/a.ipynb"),
                                          QStringLiteral("/home/ubuntu/exports/") + export_name + QStringLiteral("/") +
                                              ws_name + QStringLiteral(".py"),
                                          QStringLiteral("/home/ubuntu/other folder/a#b.py")}}})}});
        WebPageSpy spy;
        ModalScript script;
        s.page->on_export_code();
        QVERIFY(QTest::qWaitFor([&] { return s.page->ready(); }, 10000));
        QCoreApplication::processEvents();
        const QList<QJsonObject> sent = s.worker->requests(QStringLiteral("GENERATE_CODE"));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].value(QStringLiteral("template_list")).toVariant().toStringList(), templates);
        QCOMPARE(sent[0].value(QStringLiteral("export_name")).toString(), export_name);
        QCOMPARE(sent[0].value(QStringLiteral("engine")).toString(), QStringLiteral("PANDAS"));
        if (templates == QStringList{"JUPYTER"})
            QVERIFY(sent[0].value(QStringLiteral("dag_flow")).toString().isEmpty());
        else
            QCOMPARE(sent[0].value(QStringLiteral("dag_flow")).toString(), ws_name);
        // The outcome is always shown, with the files' places.
        QVERIFY2(boxes(script).value(0).contains(QStringLiteral("~/exports/") + export_name + QStringLiteral("/a.ipynb")),
                 qPrintable(boxes(script).value(0)));
        QStringList jupyter;
        for (const QString &page : spy.pages) {
            if (page.startsWith(QLatin1String("jupyter_lab")))
                jupyter << page;
        }
        if (pages == QStringList{"*", "*"})
            QCOMPARE(jupyter.size(), 2);
        else {
            // replace and not arg(): the first page has no %1, and arg() would take its %20 as the
            // marker.
            for (QString &page : pages)
                page.replace(QStringLiteral("%1"), ws_name.mid(6));
            QCOMPARE(jupyter, pages);
        }
        // A pipeline check may still be running; it gets up to 40 seconds to end before the page
        // is destroyed.
        if (s.page->code_export().is_airflow_dag_active_thread)
            s.page->code_export().is_airflow_dag_active_thread->wait(40000);
    }

    // What cannot be written is refused before anything reaches the worker; the page stays ready.
    void code_export_refuses_what_it_cannot_write_data()
    {
        QTest::addColumn<CodeExportDialogOutcome>("dialog");
        QTest::addColumn<bool>("self_join");
        QTest::addColumn<QString>("message");
        const CodeExportDialogOutcome jupyter{true, false, false, false, false, true, false, false,
                                              QStringLiteral("sales"), true, true, false};
        CodeExportDialogOutcome no_platform = jupyter;
        no_platform.pandas = false;
        CodeExportDialogOutcome no_template = jupyter;
        no_template.jupyter = false;
        CodeExportDialogOutcome leaves = jupyter;
        leaves.export_name = QStringLiteral("../x");
        // The loop lies in the graph, and a Jupyter-only export sends none, so this row asks for
        // the Python library.
        CodeExportDialogOutcome library = jupyter;
        library.jupyter = false;
        library.python_lib = true;
        QTest::newRow("no data platform") << no_platform << false << "Please select at least one data platform";
        QTest::newRow("no code template") << no_template << false << "Please select at least one data platform";
        QTest::newRow("a name that leaves its folder") << leaves << false << "cannot name files";
        QTest::newRow("a worksheet that joins itself")
            << library << true << "Infinite loop detected. Did you join worksheets recursively?";
    }
    void code_export_refuses_what_it_cannot_write()
    {
        QFETCH(CodeExportDialogOutcome, dialog);
        QFETCH(bool, self_join);
        QFETCH(QString, message);
        Sheet s;
        if (self_join) {
            const std::shared_ptr<Worksheet> &ws = s.page->wsm->ws;
            // Without an export step the self-join would be skipped and no loop found.
            ws->export_data_step = make_step(StepType::SAVE);
            ws->step_list << make_step(StepType::JOIN, {{StepParam::RIGHT_WS_UUID, ws->ws_uuid}});
        }
        s.dialogs->code = dialog;
        ModalScript script;
        s.page->on_export_code();
        QVERIFY(s.worker->requests(QStringLiteral("GENERATE_CODE")).isEmpty());
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY2(boxes(script).first().contains(message), qPrintable(boxes(script).first()));
        QVERIFY(!s.page->code_export().export_code_thread);
        QVERIFY(s.page->ready());
    }

    // Once the check ends, the pipeline's page opens under its encoded name; a failed check opens
    // nothing, and a page without a Cloud Worker says it cannot find the worksheet.
    void the_pipeline_page_opens_once_airflow_knows_it_data()
    {
        QTest::addColumn<bool>("with_worker");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("known")
            << true << 200 << QStringList{"airflow|worker-3 Airflow|/dags/sales%20daily/graph|Airflow UI on worker-3"}
            << QStringList();
        QTest::newRow("refused") << true << 401 << QStringList() << QStringList();
        // The stub answers 200 here, so the check itself succeeds and it is the missing worker
        // that brings the box.
        QTest::newRow("no worker") << false << 200 << QStringList()
                                   << QStringList{"An error occurred:\n\nCannot locate the worksheet related to "
                                                  "Airflow DAG.\n\nHave you closed the worksheet?"};
    }
    void the_pipeline_page_opens_once_airflow_knows_it()
    {
        QFETCH(bool, with_worker);
        QFETCH(int, code);
        QFETCH(QStringList, pages);
        QFETCH(QStringList, texts);
        Sheet s(with_worker);
        HttpStub stub({code});
        WebPageSpy spy;
        ModalScript script;
        bool finished = false;
        const QString address = QStringLiteral("http://127.0.0.1:%1").arg(stub.serverPort());
        // The flag is set after the page's handler has run, so the wait ends only once the handler
        // has opened its page or shown its box.
        auto *job = new IsAirflowDagActiveThread(s.page.get(), address, QStringLiteral("sales daily"), [&] {
            s.page->_is_airflow_dag_active_finished();
            finished = true;
        });
        s.page->code_export().is_airflow_dag_active_thread = s.page->own_thread(job);
        job->start();
        QVERIFY(QTest::qWaitFor([&] { return finished; }, 10000));
        QCOMPARE(spy.pages, pages);
        QCOMPARE(boxes(script), texts);
    }

    void the_pipeline_check_data()
    {
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("requests");
        QTest::newRow("known at once") << QList<int>{200} << true << 1;
        // 404 means not known yet and is asked again: two misses and a hit make 3 requests. In the
        // next row 401 ends the check at the first.
        QTest::newRow("known after two misses") << QList<int>{404, 404, 200} << true << 3;
        QTest::newRow("unauthorised") << QList<int>{401} << false << 1;
        // -1 stands for no fixed number: how many tries fit into the time limit depends on timing,
        // so the test asks for more than three.
        QTest::newRow("never known") << QList<int>{404} << false << -1;
        QTest::newRow("nothing listens") << QList<int>{} << false << 0;
    }
    void the_pipeline_check()
    {
        QFETCH(QList<int>, codes);
        QFETCH(bool, success);
        QFETCH(int, requests);
        HttpStub stub(codes);
        // Read before close(), since a server that no longer listens reports port 0.
        const quint16 port = stub.serverPort();
        if (codes.isEmpty())
            stub.close();
        IsAirflowDagActiveThread job(nullptr, QStringLiteral("http://127.0.0.1:%1").arg(port), QStringLiteral("sales daily"));
        // One try each 50 ms within 1500 ms leaves room for about 30 at most, so more than three
        // is a wide margin, and the 10 second wait below outlasts the limit.
        job.retry_msec = 50;
        job.max_wait_msec = 1500;
        job.start();
        QVERIFY(QTest::qWaitFor([&] { return job.isFinished(); }, 10000));
        QCOMPARE(job.op_result.success, success);
        if (requests >= 0)
            QCOMPARE(stub.paths.size(), requests);
        else
            QVERIFY(stub.paths.size() > 3);
        if (!stub.paths.isEmpty())
            QCOMPARE(stub.paths.first(), QStringLiteral("/api/v1/dags/sales%20daily"));
    }
};

// Creates no QApplication; the caller must have one before this runs, since the tests open
// widgets. The return value is 0 when all tests pass and non-zero otherwise.
int run_tst_codeexport(int argc, char **argv)
{
    TstCodeExport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_codeexport.moc"
