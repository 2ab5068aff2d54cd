// The worksheet page with a real zlv-worker, driven as a user drives it through its dialogs: an
// in-memory worksheet goes up to the worker, an Excel workbook comes back as reviewed steps and
// the worker writes the profile.
#include "sheetworker_fixture.h"

#include "worksheet/codeexport.h"
#include "testmainwin.h"
#include "test_files.h"

#include "../testsupport/client_transport.h"
#include "../testsupport/message_boxes.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/scripted_sheetdialogs.h"
#include "../testsupport/xlprep_edits.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "dialogs/codeexportdialog.h"
#include "dialogs/opdialogs.h"
#include "dialogs/quickpivotdialog.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/groupbydialog.h"
#include "dialogs/recipedialog.h"
#include "dialogs/standalone_forms.h"
#include "worksheet/sheetjobs_models.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_def_sheet.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/engine/python/pyrunner.h"
#include "zelvorantcore/sheets/model_conf.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

// Each test that needs a worker starts a RealWorker of its own, so files left on one worker cannot
// reach another test. The fixture's _dir and _replacements are shared, which is why local files
// have names of their own and the list is emptied between tests. Dialogs are answered from a
// ModalScript that must be filled before the page method that opens them is called.
class TstSheetWorker : public QObject, protected SheetWorkerFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }
    // Qt Test calls this before each test function and before each data row, so a test can compare
    // _replacements with an absolute count instead of a difference.
    void init() { _replacements.clear(); }

    // In-memory data goes up as a CSV file of its own per page, removed here once sent; a failed
    // upload asks for no page.
    void in_memory_upload()
    {
        RealWorker worker;
        DataFrameBuilder builder;
        const int col = builder.add_column(QStringLiteral("x"), DType::Int64);
        builder.append_int(col, 1);
        builder.append_int(col, 2);
        const DataFrame::Ptr df = builder.build();
        QStringList paths;
        // The two names differ only in a blank against an underscore. They would collide if a file
        // name were made just by replacing blanks, and the second upload would then overwrite the
        // data of the first page; the paths compared after the loop must differ.
        for (const QString &name : {QStringLiteral("Sales Q1"), QStringLiteral("Sales_Q1")}) {
            ReconfigureWorksheetThread job(&_context, std::make_shared<InMemoryConnConf>(df), {}, 1, name, true,
                                           worker.node);
            job.start();
            // QThread::wait blocks this thread without running its event loop. Whatever a job
            // posts to this thread stays queued until processEvents is called further down, so the
            // request for a new page can be counted only after that.
            QVERIFY(job.wait(30000));
            QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
            QVERIFY(job.upload_node_file_path);
            paths << *job.upload_node_file_path;
            QVERIFY(QFile::exists(worker.local_path(*job.upload_node_file_path)));
            // The upload file in the temp folder must already be gone when the job has ended,
            // while the worker's copy checked just above stays, since the new page reads from it.
            QVERIFY(!QFile::exists(QDir(CoreDef::TEMP_FOLDER()).filePath(job.upload_file_name)));
        }
        QVERIFY(paths.at(0) != paths.at(1));
        QCoreApplication::processEvents();
        QCOMPARE(_replacements.size(), 2);

        // The node object stays valid while nothing answers behind it any more, so the next job
        // gets as far as writing its local file and then fails at the transfer.
        worker.stop();
        ReconfigureWorksheetThread failed(&_context, std::make_shared<InMemoryConnConf>(df), {}, 1,
                                          QStringLiteral("Sales"), true, worker.node);
        failed.start();
        QVERIFY(failed.wait(30000));
        QVERIFY(!failed.op_result.success);
        // The local file has to go on the failing path too, or each failed upload would leave a
        // copy of the worksheet's data in the temp folder.
        QVERIFY(!QFile::exists(QDir(CoreDef::TEMP_FOLDER()).filePath(failed.upload_file_name)));
        // Events are handled before the count is compared again; otherwise a request wrongly
        // posted by the failed job would still sit in the queue and the check would pass
        // unnoticed. The count stays at the 2 of the successful uploads.
        QCoreApplication::processEvents();
        QCOMPARE(_replacements.size(), 2);
    }

    // What reaches the worker is the worksheet's data, every row and cell of it: texts with
    // commas, quotes and letters beyond ASCII, fractions, and missing cells as empty ones.
    void in_memory_upload_carries_every_row()
    {
        RealWorker worker;
        DataFrameBuilder builder;
        const int city = builder.add_column(QStringLiteral("city"), DType::Object);
        const int amount = builder.add_column(QStringLiteral("amount"), DType::Float64);
        const int n = builder.add_column(QStringLiteral("n"), DType::Int64);
        // A null pointer becomes a missing cell, not an empty text. Every line below must append
        // to all three columns, with a null where there is no value, so that the columns stay
        // equally long and the cells of one row stay together.
        const auto text = [&](const char *value) {
            if (value)
                builder.append_string(city, QString::fromUtf8(value));
            else
                builder.append_null(city);
        };
        text("Oslo"), builder.append_double(amount, 1.5), builder.append_int(n, 1);
        text("Lima, Peru"), builder.append_double(amount, 2.25), builder.append_int(n, 2);
        text("say \"hi\""), builder.append_null(amount), builder.append_int(n, 3);
        // This row misses both its city and its integer. The gap in n must not turn the rest of
        // that column into fractions: the expected texts are still \"1\", \"2\", \"3\" and \"5\",
        // not \"1.0\" and so on.
        text(nullptr), builder.append_double(amount, -3.5), builder.append_null(n);
        text("Z\u00fcrich"), builder.append_double(amount, 10.75), builder.append_int(n, 5);
        ReconfigureWorksheetThread job(&_context, std::make_shared<InMemoryConnConf>(builder.build()), {}, 1,
                                       QStringLiteral("Cities"), true, worker.node);
        job.start();
        QVERIFY(job.wait(30000));
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
        QVERIFY(job.upload_node_file_path);
        // The worker's copy, read by Python's own CSV reader.
        QProcess python;
        // The csv reader returns each field as text, so the comparison also covers how numbers
        // were written, and a missing cell reads as an empty string. newline='' leaves line ends
        // to the csv module, and json.dumps escapes letters beyond ASCII, which keeps the output
        // independent of the console's encoding.
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
                                     "newline='', encoding='utf-8')))))"),
                      worker.local_path(*job.upload_node_file_path)});
        QVERIFY(python.waitForFinished(30000));
        QCOMPARE(python.exitCode(), 0);
        const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
        const QJsonArray expected{QJsonArray{"city", "amount", "n"}, QJsonArray{"Oslo", "1.5", "1"},
                                  QJsonArray{"Lima, Peru", "2.25", "2"}, QJsonArray{"say \"hi\"", "", "3"},
                                  QJsonArray{"", "-3.5", ""}, QJsonArray{"Z\u00fcrich", "10.75", "5"}};
        QCOMPARE(rows, expected);
        // The new page is asked for over that copy.
        QTRY_COMPARE(_replacements.size(), 1);
        // The cast yields null if the new page were asked for over the in-memory data instead of a
        // file on the worker, so the check after it also guards the dereference.
        const auto *source = dynamic_cast<const NodeFileConnConf *>(_replacements.first().conn_conf.get());
        QVERIFY(source);
        QCOMPARE(source->file_path, *job.upload_node_file_path);
    }

    // Export, edits in the workbook, import: the reviewed steps replace the recipe once and run on
    // the worker; a workbook without changes says so and opens no review.
    void excel_round_trip()
    {
        RealWorker worker;
        auto page = worker_page(worker);
        const QString book = _dir.filePath(QStringLiteral("sales.xlsx"));
        {
            // Answers are used in the order given: the prep dialog, the file choice, then the
            // question after the export. The block ends the script before the next one starts, so
            // the box texts of one pass never count in the next.
            ModalScript script;
            script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
                // The edits further down address fixed row numbers, so they rely on all five data
                // rows being in the workbook with this choice.
                dialog.ui->samplingTechniqueComboBox->setCurrentIndex(0);
                dialog.ui->exportPushButton->click();
                return dialog.result() == QDialog::Accepted;
            }));
            script.answer(ModalSeam::Answer::files({book}));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            page->on_xl_prep();
            QVERIFY(settle(*page));
            // Being settled does not yet mean that the closing message was shown, so the box is
            // waited for separately. The wait runs the event loop, and the script must stay alive
            // until then to answer the box.
            QVERIFY(QTest::qWaitFor([&] { return has_box(script, QStringLiteral("Export completed")); }, 10000));
        }
        QVERIFY(QFile::exists(book));

        // Unchanged: told so, nothing reviewed or run.
        {
            ModalScript script;
            script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
                dialog.ui->importPushButton->click();
                return dialog.result() == QDialog::Accepted;
            }));
            script.answer(ModalSeam::Answer::files({book}));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            page->on_xl_prep();
            QVERIFY(QTest::qWaitFor([&] { return has_box(script, QStringLiteral("Excel Prep")); }, 15000));
            QVERIFY(boxes(script).last().contains(QStringLiteral("No changes were found")));
            // Three answers were used: the prep dialog, the file choice and the message. A fourth
            // would mean that a review or another box had opened.
            QCOMPARE(script.count(), 3);
        }

        // Rows: 1 ids, 2 header, 3.. Oslo 10, Lima 20, Oslo 30, Pune 40, Lima 50.
        edit_workbook(book, [](QString &sheet) {
            // The header edit alone must come back as one rename step. Together with the changed
            // cell and the removed row this makes the three steps the review is expected to list.
            sheet.replace(QStringLiteral(">amount</t>"), QStringLiteral(">total</t>"));
            // With data starting at sheet row 3, row 6 is Pune and C6 holds its 40. The cell is
            // edited before the row is deleted, so the reference still has the number it was
            // exported with.
            sheet.replace(QStringLiteral("<c r=\"C6\"><v>40</v></c>"), QStringLiteral("<c r=\"C6\"><v>44</v></c>"));
            // Sheet row 4 is the first Lima row, the one with 20. It must come back as a filter
            // that drops this row and keeps the other Lima row, the one with 50.
            delete_row(sheet, 4);
        });
        QStringList reviewed;
        {
            ModalScript script;
            script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
                dialog.ui->importPushButton->click();
                return dialog.result() == QDialog::Accepted;
            }));
            script.answer(ModalSeam::Answer::files({book}));
            script.answer(fill<StepsDialog>([&reviewed](StepsDialog &dialog) {
                // The texts are read before Ok is clicked, while the list is still filled and the
                // dialog open. They are kept in a variable outside the script's block so that the
                // wait below can look at them.
                for (int i = 0; i < dialog.ui->stepsListWidget->count(); ++i)
                    reviewed << dialog.ui->stepsListWidget->item(i)->text();
                dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
                return true;
            }));
            page->on_xl_prep();
            // The import goes on after on_xl_prep has returned, so the review is waited for by its
            // three rows first. Only then is the page asked to settle, as the accepted steps start
            // to run after the review.
            QVERIFY(QTest::qWaitFor([&] { return reviewed.size() == 3; }, 15000));
            QVERIFY(settle(*page));
            QCOMPARE(boxes(script), QStringList());
        }
        // The order matters: the rename comes last, so the filter and the update before it still
        // find the column under its old name, amount.
        QCOMPARE(recipe_types(page->wsm->ws->step_list),
                 QStringList({QStringLiteral("RUN_FILTER"), QStringLiteral("UPDATE_VALUES"),
                              QStringLiteral("RENAME_COLUMNS")}));
        const DataFrame::Ptr df = page->wsm->ws->df.get();
        QCOMPARE(df->column_names(), QStringList({QStringLiteral("city"), QStringLiteral("total"), QStringLiteral("year")}));
        QStringList totals;
        for (qsizetype r = 0; r < df->row_count(); ++r)
            totals << df->column(1).text(r);
        // From 10, 20, 30, 40, 50 the deleted row takes away 20 and the edited cell turns 40 into
        // 44. The second Lima row with its 50 survives, so the filter did not go by the city's
        // name.
        QCOMPARE(totals, QStringList({QStringLiteral("10"), QStringLiteral("30"), QStringLiteral("44"), QStringLiteral("50")}));
        close(page);
    }

    // One cell edited in Excel changes that row on the worker, not every row holding its value,
    // and the review says so.
    void an_edited_cell_changes_its_own_row()
    {
        RealWorker worker;
        auto page = worker_page(worker);
        const QString book = _dir.filePath(QStringLiteral("one_cell.xlsx"));
        {
            ModalScript script;
            script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
                dialog.ui->samplingTechniqueComboBox->setCurrentIndex(0);
                dialog.ui->exportPushButton->click();
                return dialog.result() == QDialog::Accepted;
            }));
            script.answer(ModalSeam::Answer::files({book}));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            page->on_xl_prep();
            QVERIFY(settle(*page));
            QVERIFY(QTest::qWaitFor([&] { return has_box(script, QStringLiteral("Export completed")); }, 10000));
        }
        // Row 3 is the first Oslo of Oslo, Lima, Oslo, Pune, Lima.
        edit_workbook(book, [](QString &sheet) {
            // Group 1 holds the cell's tag with its reference and attributes, and the replacement
            // puts it back unchanged; only the text is exchanged. Column B is the city, because
            // column A carries the row ids the import needs to find the row again.
            static const QRegularExpression first_oslo(QStringLiteral("(<c r=\"B3\"[^>]*><is><t[^>]*>)Oslo<"));
            QVERIFY(sheet.contains(first_oslo));
            sheet.replace(first_oslo, QStringLiteral("\\1Bergen<"));
        });
        QStringList reviewed;
        ModalScript script;
        script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
            dialog.ui->importPushButton->click();
            return dialog.result() == QDialog::Accepted;
        }));
        script.answer(ModalSeam::Answer::files({book}));
        script.answer(fill<StepsDialog>([&reviewed](StepsDialog &dialog) {
            for (int i = 0; i < dialog.ui->stepsListWidget->count(); ++i)
                reviewed << dialog.ui->stepsListWidget->item(i)->text();
            dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
            return true;
        }));
        page->on_xl_prep();
        QVERIFY(QTest::qWaitFor([&] { return !reviewed.isEmpty(); }, 15000));
        QVERIFY(settle(*page));
        QCOMPARE(boxes(script), QStringList());
        QCOMPARE(reviewed.size(), 1);
        // The text shown to the user must carry the restriction to one row. Without it the step
        // would read, and act, as a replacement of every Oslo.
        QVERIFY2(reviewed.first().contains(QStringLiteral("from 'Oslo' to 'Bergen' only where")), qPrintable(reviewed.first()));
        const DataFrame::Ptr df = page->wsm->ws->df.get();
        QStringList cities;
        for (qsizetype r = 0; r < df->row_count(); ++r)
            cities << df->column(0).text(r);
        // The third data row also held Oslo and keeps it. A step that matched on the value alone
        // would give Bergen there too.
        QCOMPARE(cities, QStringList({"Bergen", "Lima", "Oslo", "Pune", "Lima"}));
        close(page);
    }

    // A value that holds a line end stays one value in the change text: an edit of its cell, or
    // of another cell of its row, changes that row alone, and the value's lines never become
    // commands of their own.
    void a_line_end_in_a_value_stays_in_its_command_data()
    {
        // Two kinds of line end times two edited columns give four rows. When the note is edited,
        // the step has to name the text with line ends as the old value; when the city is edited,
        // the note must merely come through untouched.
        QTest::addColumn<QString>("line_end");
        QTest::addColumn<QString>("edited");
        QTest::newRow("line feed, its cell edited") << "\n" << "note";
        QTest::newRow("line feed, another cell of its row edited") << "\n" << "city";
        QTest::newRow("lone carriage return, its cell edited") << "\r" << "note";
        QTest::newRow("lone carriage return, another cell of its row edited") << "\r" << "city";
    }
    // The method writes a file whose first row holds the awkward note, exports it, edits one cell
    // of that row in the workbook and imports it again. Every other cell, and the number of steps,
    // must stay as expected.
    void a_line_end_in_a_value_stays_in_its_command()
    {
        QFETCH(QString, line_end);
        QFETCH(QString, edited);
        RealWorker worker;
        // The middle line would be a complete command if the value were split at its line ends,
        // and since every id equals itself it would delete all rows. The last line starts with #,
        // so what follows the value in the command would read as a comment and raise no error.
        const QString note = QStringLiteral("x") + line_end + QStringLiteral("DELETE ROWS WHERE col[id] == col[id]") + line_end
                             + QStringLiteral("#");
        QByteArray rows;
        const QStringList notes{note, QStringLiteral("plain"), QStringLiteral("plain")};
        const QStringList cities{QStringLiteral("Oslo"), QStringLiteral("Lima"), QStringLiteral("Pune")};
        // QJsonDocument takes only an array or an object at its top, so the text is wrapped in an
        // array of one and the brackets are cut off again: [\"Oslo\"] becomes \"Oslo\". This
        // escapes quotes and line ends the way JSON requires.
        const auto quoted = [](const QString &text) {
            return QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        };
        // JSON lines keep a lone carriage return as it is; the keys stay in this order.
        for (int i = 0; i < 3; ++i)
            rows += "{\"id\": " + QByteArray::number(i + 1) + ", \"city\": " + quoted(cities[i]) + ", \"note\": "
                    + quoted(notes[i]) + "}\n";
        // put takes a path relative to the folder that the worker knows as /home/ubuntu, which is
        // why the page opens the same file under its full path in the next line.
        worker.put(QStringLiteral("data/notes.json"), rows);
        auto page = open_page(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/notes.json")), worker.node);
        QCOMPARE(page->wsm->ws->df.get()->column_names(),
                 QStringList({QStringLiteral("id"), QStringLiteral("city"), QStringLiteral("note")}));
        // This makes sure that the line ends survived the loading. Had they been lost or changed
        // here already, the rest of the test would pass without testing anything.
        QCOMPARE(page->wsm->ws->df.get()->cell_text(0, 2), note);
        const QString book = _dir.filePath(QStringLiteral("notes.xlsx"));
        {
            ModalScript script;
            script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
                dialog.ui->samplingTechniqueComboBox->setCurrentIndex(0);
                dialog.ui->exportPushButton->click();
                return dialog.result() == QDialog::Accepted;
            }));
            script.answer(ModalSeam::Answer::files({book}));
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
            page->on_xl_prep();
            QVERIFY(settle(*page));
            QVERIFY(QTest::qWaitFor([&] { return has_box(script, QStringLiteral("Export completed")); }, 10000));
        }
        // Sheet columns: A row ids, B id, C city, D note; the first row of data is sheet row 3.
        edit_workbook(book, [&edited](QString &sheet) {
            // The negated class [^<]* also matches line ends, which a dot would not by default, so
            // the pattern covers the note that spans several lines. The reference selects D3 for
            // the note and C3 for the city; group 1 keeps the tag around the text.
            const QRegularExpression cell(
                QStringLiteral("(<c r=\"%1\"[^>]*><is><t[^>]*>)[^<]*<").arg(QLatin1String(edited == QLatin1String("note") ? "D3" : "C3")));
            QVERIFY(sheet.contains(cell));
            sheet.replace(cell, QStringLiteral("\\1Bergen<"));
        });
        QStringList reviewed;
        ModalScript script;
        script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
            dialog.ui->importPushButton->click();
            return dialog.result() == QDialog::Accepted;
        }));
        script.answer(ModalSeam::Answer::files({book}));
        script.answer(fill<StepsDialog>([&reviewed](StepsDialog &dialog) {
            for (int i = 0; i < dialog.ui->stepsListWidget->count(); ++i)
                reviewed << dialog.ui->stepsListWidget->item(i)->text();
            dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
            return true;
        }));
        page->on_xl_prep();
        // The wait also ends when a third answer is used up. If a message box came instead of the
        // review, the next checks then report its text at once and not just a timeout.
        QVERIFY(QTest::qWaitFor([&] { return !reviewed.isEmpty() || script.count() > 2; }, 15000));
        QVERIFY(settle(*page));
        QCOMPARE(boxes(script), QStringList());
        QCOMPARE(reviewed.size(), 1);
        // \"only where\" shows that the step is tied to its row. This matters for both edits,
        // although no other row holds the same city or note.
        QVERIFY2(reviewed.first().contains(QStringLiteral("only where")), qPrintable(reviewed.first()));
        const DataFrame::Ptr df = page->wsm->ws->df.get();
        QStringList cells;
        for (qsizetype r = 0; r < df->row_count(); ++r)
            cells << df->cell_text(r, 1) + QLatin1Char('|') + df->cell_text(r, 2);
        const bool note_edited = edited == QLatin1String("note");
        // With the note edited, the first row reads \"Oslo|Bergen\"; with the city edited it reads
        // \"Bergen|\" followed by the whole note, line ends included. All three rows being there
        // shows that the line with the delete command never ran.
        QCOMPARE(cells, QStringList({(note_edited ? QStringLiteral("Oslo|Bergen") : QStringLiteral("Bergen|") + note),
                                     QStringLiteral("Lima|plain"), QStringLiteral("Pune|plain")}));
        close(page);
    }

    // Deploy proposes Airflow only where the worker runs Airflow pipelines; elsewhere it proposes
    // the Python library and says why, and what is written agrees with what was ticked.
    void deploy_proposes_what_the_worker_runs_data()
    {
        QTest::addColumn<bool>("with_airflow");
        QTest::newRow("worker with Airflow") << true;
        QTest::newRow("worker without Airflow") << false;
    }
    // The worker's services file is written before the page is opened, then the export dialog is
    // driven once. What it proposed is noted inside the dialog and compared afterwards with the
    // files the worker wrote.
    void deploy_proposes_what_the_worker_runs()
    {
        QFETCH(bool, with_airflow);
        RealWorker worker;
        QFile services(worker.dir.filePath(QStringLiteral("services.json")));
        QVERIFY(services.open(QIODevice::WriteOnly));
        // A program that is not there stands for Airflow not being installed.
        const QString program = with_airflow ? QDir(qEnvironmentVariable("ZLV_TEST_SOURCE_DIR"))
                                                   .filePath(QStringLiteral("tests/testsupport/websvc_stub.py"))
                                             : worker.dir.filePath(QStringLiteral("no-airflow"));
        services.write(QJsonDocument(QJsonObject{{QStringLiteral("airflow"), program}}).toJson());
        services.close();
        auto page = worker_page(worker);
        // The open worksheets, as the page manager lists them.
        appstatus_glbl().set_active_wsm_list_provider(
            [wsm = std::weak_ptr<WorksheetManager>(page->wsm)]() -> QList<std::shared_ptr<WorksheetManager>> {
                if (auto open = wsm.lock())
                    return {open};
                return {};
            });
        // The provider is global and outlives the test, and a failed check leaves the function
        // early. The guard removes it on each way out, while the weak pointer inside the provider
        // keeps it from holding the worksheet open after the page has closed.
        const auto forget = qScopeGuard([] { appstatus_glbl().set_active_wsm_list_provider({}); });
        bool ticked = false;
        bool offered = false;
        QString why;
        ModalScript script;
        script.answer(fill<CodeExportDialog>([&](CodeExportDialog &dialog) {
            // The dialog opens before it knows the worker's services. The check box and the reason
            // label are read only once model_services has a value; if none comes within 15
            // seconds, returning false gives up the export.
            if (!QTest::qWaitFor([&] { return dialog.model_services.has_value(); }, 15000))
                return false;
            ticked = dialog.ui->airflowCheckBox->isChecked();
            offered = dialog.ui->airflowCheckBox->isEnabled();
            // isVisibleTo tells whether the label would show when the dialog shows, whereas
            // isVisible also depends on the dialog being on screen at this moment. A hidden label
            // counts as no reason given.
            why = dialog.airflow_unavailable_label->isVisibleTo(&dialog) ? dialog.airflow_unavailable_label->text() : QString();
            dialog.ui->export_name_edit->setText(QStringLiteral("deployed"));
            dialog.ui->view_exported_code_check->setChecked(false);
            return true;
        }));
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        page->on_export_code();
        // The second answer is the message box at the end, so this waits for the export itself.
        // Its limit is generous because the worker writes the files in the meantime.
        QVERIFY(QTest::qWaitFor([&] { return script.count() >= 2; }, 60000));
        QVERIFY(settle(*page));
        // With Airflow the box is ticked, can be changed, and has no reason beside it. Without it
        // all three turn round: unticked, disabled and explained.
        QCOMPARE(ticked, with_airflow);
        QCOMPARE(offered, with_airflow);
        QCOMPARE(why.isEmpty(), with_airflow);
        if (!with_airflow)
            QVERIFY2(why.contains(QStringLiteral("not installed")), qPrintable(why));
        const QDir exports(QDir(worker.home()).filePath(QStringLiteral("exports/deployed")));
        QVERIFY2(exports.exists(page->wsm->get_code_friendly_ws_name() + QStringLiteral(".py")),
                 qPrintable(exports.entryList().join(QLatin1Char(' '))));
        // The DAG file must exist exactly when Airflow was proposed, while the script checked
        // above is written in both cases.
        QCOMPARE(exports.exists(QStringLiteral("deployed_dag.py")), with_airflow);
        // This thread can still run after the export's message was answered. It is waited for so
        // that it does not go on using the page or the worker while both are taken down.
        if (page->code_export().is_airflow_dag_active_thread)
            page->code_export().is_airflow_dag_active_thread->wait(40000);
        close(page);
    }

    // A change file is read as UTF-8 whatever the letter case of its ending; other files are
    // refused with a message.
    void dp_files_data()
    {
        // The outcome column carries its kind as a prefix: \"review:\" is followed by the full
        // text of the one step expected, \"box:\" by a part of the message expected. The test cuts
        // off 7 or 4 characters accordingly.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("outcome");
        // Besides the ending in capitals this content has a comment line and CR LF line ends. The
        // two bytes c3 a9 are the UTF-8 form of one letter, so the review must show that letter
        // and not two.
        QTest::newRow("upper-case ending") << QStringLiteral("changes.DP")
                                           << QByteArray("# from a colleague\r\nRENAME COLUMN col[city] TO 'Stadt \xc3\xa9'\r\n")
                                           << QStringLiteral("review:Rename columns: city to Stadt \u00e9");
        // The byte e9 announces a sequence of three bytes in UTF-8, but a quote follows it, so the
        // text cannot be decoded. The file must be refused instead of naming the column with a
        // replacement character.
        QTest::newRow("not UTF-8") << QStringLiteral("latin.dp") << QByteArray("RENAME COLUMN col[city] TO 'caf\xe9'\n")
                                   << QStringLiteral("box:is not UTF-8 text");
        QTest::newRow("another kind") << QStringLiteral("changes.csv") << QByteArray("a\n1\n")
                                      << QStringLiteral("box:(.xlsx) and change files (.dp) only");
    }
    void dp_files()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, outcome);
        RealWorker worker;
        auto page = worker_page(worker);
        const QString path = write(name, content);
        QStringList reviewed;
        ModalScript script;
        script.answer(fill<XLPrepDialog>([](XLPrepDialog &dialog) {
            dialog.ui->importPushButton->click();
            return dialog.result() == QDialog::Accepted;
        }));
        script.answer(ModalSeam::Answer::files({path}));
        script.answer(fill<StepsDialog>([&reviewed](StepsDialog &dialog) {
            // Rows read "1) <step>".
            for (int i = 0; i < dialog.ui->stepsListWidget->count(); ++i)
                reviewed << dialog.ui->stepsListWidget->item(i)->text().section(QStringLiteral(") "), 1);
            // The review is declined, so the steps it listed must not reach the recipe. This is
            // why the check for an empty recipe at the end holds for all three data rows.
            return false;
        }));
        // No wait follows, because a change file is read and its review or message answered before
        // this call returns; unlike with a workbook, the result can be looked at immediately.
        page->on_xl_prep();
        if (outcome.startsWith(QLatin1String("review:"))) {
            QCOMPARE(reviewed, QStringList{outcome.mid(7)});
        } else {
            QCOMPARE(boxes(script).size(), 1);
            QVERIFY2(boxes(script).first().contains(outcome.mid(4)), qPrintable(boxes(script).first()));
        }
        QCOMPARE(recipe_types(page->wsm->ws->step_list), QStringList());
        close(page);
    }

    // The downloaded Excel model takes the place of a file already there only once it is whole.
    void downloaded_file_placement()
    {
        const QString destination = _dir.filePath(QStringLiteral("models/new/model.xlsx"));
        QDir().mkpath(QFileInfo(destination).path());
        write(QStringLiteral("models/new/model.xlsx"), "old model");
        // The file to be placed does not exist, so the call must throw. The old model has to be
        // left as it was, which the read below confirms: nothing at the destination may be removed
        // before the new file is known to be there.
        QVERIFY_THROWS_EXCEPTION(ZLVError, WSTab::_place_downloaded_file(_dir.filePath(QStringLiteral("gone.xlsx")),
                                                                         destination));
        QFile kept(destination);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("old model"));
        // The file is closed before it is replaced. Opening it again later goes by its name, so
        // the second read sees the new file and not the old one.
        kept.close();

        const QString downloaded = write(QStringLiteral("download.xlsx"), "new model");
        WSTab::_place_downloaded_file(downloaded, destination);
        QVERIFY(!QFile::exists(downloaded));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("new model"));
        // Only the model itself may be left in the folder. A partial copy or a backup used on the
        // way would show up in this list.
        QCOMPARE(QDir(QFileInfo(destination).path()).entryList(QDir::Files), QStringList{QStringLiteral("model.xlsx")});
    }

    // Save As a CSV file on this computer from a worker page writes the rows held here: the
    // notice says plainly that it is the sample, and how many rows.
    void local_export_of_a_worker_page_names_the_sample()
    {
        RealWorker worker;
        worker.put(QStringLiteral("data/sales.csv"), SALES);
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv"));
        // The same limit is set on the source here and in the page's settings below, so both agree
        // that the client holds the first 3 of the 5 sales rows.
        source->sampling_method = QStringLiteral("Top");
        source->sample_size_app = 3;
        auto settings = SamplingSettings::create_default_instance();
        settings->change_with_sampling_technique(QStringLiteral("Top"));
        settings->change_with_sample_size_app(3);
        auto page = open_page(source, worker.node, {}, settings->create_eng_conf(), settings);
        const qsizetype rows = page->wsm->ws->df.get()->row_count();
        QCOMPARE(rows, qsizetype(3));
        const QString target = _dir.filePath(QStringLiteral("sample.csv"));
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
        {
            ScriptedSheetDialogs::Scope dialogs;
            dialogs->save_answers.push_back(
                SaveDialogOutcome{false, true, std::make_shared<LocalFileConnConf>(target), {}, false});
            page->save(SaveMode::SAVE_AS);
            // The file can appear before the job has finished with it, so the page must be ready
            // as well. Only then are the notice and the content final.
            QVERIFY(QTest::qWaitFor([&] { return QFile::exists(target) && page->ready(); }, 30000));
        }
        const QString notice = boxes(script).join(QLatin1Char('\n'));
        QVERIFY2(notice.contains(QStringLiteral("Only the sample held on this computer was written: %1 rows.").arg(rows)),
                 qPrintable(notice));
        QProcess python;
        // pandas does not count the header line, so the number printed can be compared directly
        // with the page's rows: 3 here, as the notice also has to say.
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), QStringLiteral("import pandas, sys; print(len(pandas.read_csv(sys.argv[1])))"),
                      target});
        QVERIFY(python.waitForFinished(60000));
        QCOMPARE(python.readAllStandardOutput().trimmed().toLongLong(), qint64(rows));
        close(page);
    }

    // Apply Steps on the worker: the page's recipe runs over another worker file and the result
    // is written to a worker file; without a source nothing is written.
    void apply_steps_on_the_worker()
    {
        RealWorker worker;
        auto page = worker_page(worker);
        // Of the amounts 10, 20, 30, 40 and 50 this keeps four. The same step is later applied to
        // the other file, and the page must still have its four rows after that.
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(*page));
        worker.put(QStringLiteral("data/q2.csv"), "city,amount,year\nRome,5,2021\nKiev,25,2021\nBonn,35,2022\n");
        const QString destination = QStringLiteral("/home/ubuntu/out/q2_filtered.csv");
        const QString written = worker.local_path(destination);
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            ScriptedSheetDialogs::Scope dialogs;
            // The empty fourth value means that no input was chosen. The page must answer with its
            // message, become ready again and write nothing; the check below the block looks for
            // the file on the worker.
            dialogs->save_answers.push_back(SaveDialogOutcome{
                false, false, std::make_shared<NodeFileConnConf>(destination), {}, true});
            page->save(SaveMode::APPLY_STEPS);
            QCOMPARE(script.count(), 1);
            QCOMPARE(script.last().text, QStringLiteral("Please select input data source first"));
            QVERIFY(page->ready());
        }
        QVERIFY(!QFile::exists(written));
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            ScriptedSheetDialogs::Scope dialogs;
            dialogs->save_answers.push_back(
                SaveDialogOutcome{false, false, std::make_shared<NodeFileConnConf>(destination),
                                  std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/q2.csv")), true});
            page->save(SaveMode::APPLY_STEPS);
            QVERIFY(QTest::qWaitFor([&] { return QFile::exists(written) && page->ready(); }, 30000));
        }
        QFile out(written);
        QVERIFY(out.open(QIODevice::ReadOnly));
        QStringList lines = QString::fromUtf8(out.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Quotes and carriage returns are stripped so that only the values count, not the quoting
        // or line-end style of the writer. Of q2's amounts 5, 25 and 35 the filter leaves Kiev and
        // Bonn.
        for (QString &line : lines)
            line = line.trimmed().remove(QLatin1Char('"'));
        QCOMPARE(lines.join(QLatin1Char(';')), (QStringList{QStringLiteral("city,amount,year"), QStringLiteral("Kiev,25,2021"),
                                     QStringLiteral("Bonn,35,2022")}).join(QLatin1Char(';')));
        // The page itself still shows its own source.
        QCOMPARE(page->wsm->ws->df.get()->row_count(), qsizetype(4));
        close(page);
    }

    // Two worksheets of one worker joined from the page: the client sends the right worksheet's
    // worker file and recipe, and the worker joins them.
    void join_of_two_worksheets_on_one_worker()
    {
        RealWorker worker;
        auto left = worker_page(worker);
        worker.put(QStringLiteral("data/cities.csv"), "city,country\nOslo,Norway\nLima,Peru\nPune,India\n");
        auto right = open_page(std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/cities.csv")),
                               worker.node, {}, {}, {}, QStringLiteral("Cities"));
        // The right page shows what its recipe made of it: Pune's rows find no partner.
        right->_run_step(sheetrules::make_filter_step(QStringLiteral("col[city] != 'Pune'")));
        QVERIFY(settle(*right));
        // The lambda holds both pages by reference, so it must be removed before they are closed.
        // The join dialog's answer names the right sheet by its tab name, and it is looked up in
        // this list.
        appstatus_glbl().set_active_wsm_list_provider([&left, &right] {
            return QList<std::shared_ptr<WorksheetManager>>{left->wsm, right->wsm};
        });
        ModalScript script;
        ScriptedSheetDialogs::Scope dialogs;
        dialogs->join_answers.push_back(JoinDialogOutcome{QStringLiteral("Left (all rows of the left side)"),
                                                          QStringLiteral("city"), QStringLiteral("city"),
                                                          right->tab_name(), {}, false});
        left->on_join();
        QVERIFY(settle(*left));
        appstatus_glbl().set_active_wsm_list_provider({});
        QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join(QLatin1Char('\n'))));
        // The steps that load the source are left out, so the comparison sees just what the join
        // added to the left page's recipe.
        const StepList steps = sheetrules::without_load_steps(left->wsm->ws->step_list);
        QCOMPARE(recipe_types(steps), QStringList{QStringLiteral("JOIN")});
        // The right side must be recorded as a file on the worker. Sent as in-memory data it would
        // have to travel with the step, and the worker could not read it again when the recipe is
        // rerun.
        QCOMPARE(ConnConfFactory::create_or_get(steps.first()->param(StepParam::CONN_CONF))->conn_type, ZLVConn::NODE_FILE);
        // SALES: Oslo, Lima, Oslo, Pune, Lima.
        const DataFrame::Ptr df = left->wsm->ws->df.get();
        QCOMPARE(df->column_names(), (QStringList{"city", "amount", "year", "country"}));
        // A missing partner is written as a dash. Only Pune gets one: cities.csv has a country for
        // it, but the right page's filter removed that row, so the dash proves that the worker
        // applied the right page's recipe before joining.
        QStringList countries;
        for (qsizetype row = 0; row < df->row_count(); ++row)
            countries << (df->is_null(row, 3) ? QStringLiteral("-") : df->cell_text(row, 3));
        QCOMPARE(countries, (QStringList{"Norway", "Peru", "Norway", "-", "Peru"}));
        close(right);
        close(left);
    }

    // Summaries named in the user's order, each row "column=method": the order is kept from the
    // dialog into the recipe, through the Cloud Worker that runs the step and writes its code,
    // and through a worksheet file. The result's columns come in that order too: each column at
    // its first naming, with its summaries in the order named.
    void group_by_keeps_the_summary_order_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("result_columns");
        // year is named first and third with amount between. The summaries are gathered under each
        // column's first naming, so year gets max and min before amount gets its sum. Sorting by
        // name would put amount first and min before max.
        QTest::newRow("later name first, one named twice")
            << QStringList{"year=Max", "amount=Sum", "year=Min"} << "Group by city: max of year, min of year, sum of amount"
            << R"(df = group_by(df, ["city"], {"year": ["max", "min"], "amount": ["sum"]}))"
            << QStringList{"city", "year_max", "year_min", "amount_sum"};
        QTest::newRow("two columns")
            << QStringList{"year=Count", "amount=Mean (Average)"} << "Group by city: count of year, mean of amount"
            << R"(df = group_by(df, ["city"], {"year": ["count"], "amount": ["mean"]}))"
            << QStringList{"city", "year_count", "amount_mean"};
    }
    // One set of summaries is followed through four places: the result's columns, the step's
    // description, the code the worker writes and the saved file. Each must show the order of the
    // data row, since a container that sorts its keys at any stage would lose it.
    void group_by_keeps_the_summary_order()
    {
        QFETCH(QStringList, rows);
        QFETCH(QString, description);
        QFETCH(QString, code);
        QFETCH(QStringList, result_columns);
        RealWorker worker;
        worker.put(QStringLiteral("data/sales.csv"), SALES);
        // The client holds three rows, the worker all of them: the group-by runs on the worker,
        // and the page takes the worker's recipe and result back.
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv"));
        source->sampling_method = QStringLiteral("Top");
        source->sample_size_app = 3;
        auto settings = SamplingSettings::create_default_instance();
        settings->change_with_sampling_technique(QStringLiteral("Top"));
        settings->change_with_sample_size_app(3);
        // The worker's own limit is far above the file's 5 rows, so it works on all of them
        // although the client shows 3.
        settings->sample_size_node = 1000;
        auto page = open_page(source, worker.node, {}, settings->create_eng_conf(), settings);
        {
            ModalScript script;
            script.answer(fill<GroupByDialog>([&rows](GroupByDialog &dialog) {
                dialog.ui->groupBy1ComboBox->setCurrentText(QStringLiteral("city"));
                for (qsizetype i = 0; i < rows.size(); ++i) {
                    // The first summary uses the dialog's fixed pair of boxes; further ones come
                    // from the lists, where row 1 is at index 0. value() gives null beyond the
                    // end, and the answer is then false, so a dialog with too few rows fails the
                    // test instead of crashing it.
                    QComboBox *column = i == 0 ? dialog.ui->summary1ComboBox : dialog.arr_summary_combo.value(i - 1);
                    QComboBox *method = i == 0 ? dialog.ui->summaryMethod1ComboBox
                                               : dialog.arr_summary_method_combo.value(i - 1);
                    if (!column || !method)
                        return false;
                    // The text is cut at the equals sign: \"amount=Mean (Average)\" selects amount
                    // in one box and \"Mean (Average)\" in the other. The column is set before its
                    // method.
                    column->setCurrentText(rows[i].section(QLatin1Char('='), 0, 0));
                    method->setCurrentText(rows[i].section(QLatin1Char('='), 1));
                }
                return true;
            }));
            page->on_group_by();
            QCOMPARE(script.count(), 1);
            // Readiness alone is not enough, since the page may be ready before the step's result
            // has arrived. The wait therefore also asks for the new columns, and comparing the
            // whole list checks their order as well.
            QVERIFY(QTest::qWaitFor(
                [&] { return page->ready() && page->wsm->ws->df.get()->column_names() == result_columns; }, 30000));
            QVERIFY2(boxes(script).isEmpty(), qPrintable(boxes(script).join(QLatin1Char('\n'))));
        }
        const auto last_step = [](const StepList &steps) {
            const StepList mine = sheetrules::without_load_steps(steps);
            return mine.isEmpty() ? QString() : mine.last()->get_friendly_name();
        };
        // The recipe the page holds now is the one the worker sent back.
        QCOMPARE(recipe_types(page->wsm->ws->step_list), QStringList{QStringLiteral("GROUP_BY")});
        QCOMPARE(last_step(page->wsm->ws->step_list), description);
        // The file has three cities, so there are three groups. The client's sample of Oslo, Lima
        // and Oslo would give only two, so this number shows that the worker computed the result
        // from all rows.
        QCOMPARE(page->wsm->ws->df.get()->row_count(), qsizetype(3));

        // The worker writes the step's code with the summaries in that order.
        ExportCodeThread job(&_context, {page->wsm}, {ZLVEng::PANDAS}, {QStringLiteral("PYTHON_LIB")},
                             QStringLiteral("order"), QString(), false, false, false, [] {});
        job.start();
        QVERIFY(job.wait(60000));
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
        QFile script_file(QDir(worker.home()).filePath(QStringLiteral("exports/order/Sales.py")));
        QVERIFY(script_file.open(QIODevice::ReadOnly));
        const QString script_text = QString::fromUtf8(script_file.readAll());
        // On failure only the line with the group_by call is reported, not the whole script.
        QVERIFY2(script_text.contains(code), qPrintable(script_text.section(QStringLiteral("df = group_by("), 1).section('\n', 0, 0)));

        // Saved as a worksheet file and read back.
        const QString saved = _dir.filePath(QStringLiteral("order_%1.zlv").arg(QTest::currentDataTag()).replace(' ', '_'));
        {
            ModalScript script;
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Ok));
            ScriptedSheetDialogs::Scope dialogs;
            dialogs->save_answers.push_back(SaveDialogOutcome{true, false, std::make_shared<LocalFileConnConf>(saved), {}, false});
            page->save(SaveMode::SAVE_AS);
            QVERIFY(QTest::qWaitFor([&] { return QFile::exists(saved) && page->ready(); }, 30000));
        }
        // Reading the file back into a new worksheet and comparing the description shows that the
        // order is stored in the file and does not just live on in the open page.
        QCOMPARE(last_step(read_worksheet_file(saved, false).ws->step_list), description);
        close(page);
    }

    // The page's model build goes with Deploy: the worker writes code whose script trains the
    // model with the worker's own builder, beside it.
    void deploy_carries_the_model_build_to_code_that_trains_it()
    {
        RealWorker worker;
        auto page = worker_page(worker);
        auto config = std::make_shared<ModelConfig>();
        config->model_name = QStringLiteral("amount prediction");
        config->target = QStringLiteral("amount");
        config->problem_type = QStringLiteral("REGRESSION");
        // With a single kind of model allowed, the algorithm named in the finished model.conf is
        // known beforehand and can be compared exactly.
        config->limit_to_models = QStringLiteral("linear");
        // The model build is kept beside the step list, not in it, so the export has to pick it up
        // separately from the recipe's steps.
        page->wsm->ws->build_model_step = make_model_build_step(config);
        ExportCodeThread job(&_context, {page->wsm}, {ZLVEng::PANDAS}, {QStringLiteral("PYTHON_LIB")},
                             QStringLiteral("trained"), QString(), false, false, false, [] {});
        job.start();
        QVERIFY(job.wait(60000));
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
        QVERIFY(job.result_file_list.contains(QStringLiteral("/home/ubuntu/exports/trained/zlv_model.py")));
        // The last entry of the result list is taken as the script to run. The worker's prefix is
        // cut off and the rest resolved in the worker's home folder on this machine; zlv_model.py
        // lies in the same exports folder, where the script can import it.
        const QString script = QDir(worker.home()).filePath(job.result_file_list.last().mid(QStringLiteral("/home/ubuntu/").size()));
        QTemporaryDir model;
        QProcess python;
        // Error output is merged into the normal output so that a Python traceback appears in the
        // failure message, of which the last 3000 bytes are shown.
        python.setProcessChannelMode(QProcess::MergedChannels);
        python.start(PyRunner::python_program(), {script, QStringLiteral("--model-folder"), model.path()});
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAll().right(3000).constData());
        QFile conf(QDir(model.path()).filePath(QStringLiteral("model.conf")));
        QVERIFY(conf.open(QIODevice::ReadOnly));
        const QJsonObject trained = QJsonDocument::fromJson(conf.readAll()).object();
        QCOMPARE(trained.value(QStringLiteral("algorithm")).toString(), QStringLiteral("linear"));
        QCOMPARE(trained.value(QStringLiteral("target")).toString(), QStringLiteral("amount"));
        // The target itself must not be among the features; of city, amount and year the other two
        // remain.
        QCOMPARE(trained.value(QStringLiteral("feature_list")).toVariant().toStringList(), (QStringList{"year", "city"}));
        close(page);
    }

    // Deploy of a worksheet with an SQL step: a statement the script runs as the engine does gives
    // code; one it cannot gives the box's text naming what in it.
    void deploy_of_an_sql_step_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("refusal");
        // An empty refusal means that the export is expected to succeed. Otherwise the text is the
        // part of the message that names what stands in the way.
        QTest::newRow("row by row") << "SELECT city, amount * 2 AS twice FROM sales WHERE amount > 15" << QString();
        QTest::newRow("window") << "SELECT city, rank() OVER (ORDER BY amount) AS r FROM sales ORDER BY city"
                                << "the window function rank()";
    }
    void deploy_of_an_sql_step()
    {
        QFETCH(QString, statement);
        QFETCH(QString, refusal);
        RealWorker worker;
        auto page = worker_page(worker);
        page->_run_step(sheetrules::make_code_step(statement, true, QStringLiteral("sales"), true));
        QVERIFY(settle(*page));
        // The step must have run on the worker as an SQL step before its export is tested; a step
        // that failed or was recorded as another type would make the result below meaningless.
        QCOMPARE(page->wsm->ws->step_list.last()->step_type, StepType::NODE_RUN_SQL);
        ExportCodeThread job(&_context, {page->wsm}, {ZLVEng::DASK}, {QStringLiteral("PYTHON_LIB")},
                             QStringLiteral("sql"), QString(), false, false, false, [] {});
        job.start();
        QVERIFY(job.wait(60000));
        // The path is worked out for both outcomes: a successful export must have written this
        // file, and a refused one must not leave it behind half done.
        const QString script = QDir(worker.home()).filePath(QStringLiteral("exports/sql/") + page->wsm->get_code_friendly_ws_name()
                                                            + QStringLiteral(".py"));
        if (refusal.isEmpty()) {
            QVERIFY2(job.op_result.success, qPrintable(job.op_result.full_text()));
            QVERIFY(QFile::exists(script));
        } else {
            QVERIFY(!job.op_result.success);
            QVERIFY2(job.op_result.msg.startsWith(QStringLiteral("Could not export code.")), qPrintable(job.op_result.msg));
            QVERIFY2(job.op_result.msg.contains(refusal), qPrintable(job.op_result.msg));
            QVERIFY(!QFile::exists(script));
        }
        close(page);
    }

    // The worker writes the profile; the compare question carries the recommendation once the
    // recipe filters; the profile page is asked for under the job's identifier.
    void profile_on_the_worker()
    {
        RealWorker worker;
        auto page = worker_page(worker);
        page->_run_step(sheetrules::make_filter_step(QStringLiteral("col[amount] > 15")));
        QVERIFY(settle(*page));
        QString profile_uuid;
        // The listener is connected before the profile is started, so the request cannot be
        // missed. It stores the identifier, which is both the signal that the job is done and the
        // key to the report's path.
        appstatus_glbl().signal_registry->connect_to_on_create_profilepage(
            [&profile_uuid](const std::shared_ptr<CloudNode> &, const QString &name, const QString &uuid) {
                QCOMPARE(name, QStringLiteral("Sales profile"));
                profile_uuid = uuid;
            },
            page.get());
        ModalScript script;
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        page->on_profile();
        QVERIFY(QTest::qWaitFor([&] { return !profile_uuid.isEmpty(); }, 30000));
        // Each box is recorded as its title and text joined by a bar, so the start checks the
        // title and the next line the end of the question. The recommendation is there because the
        // filter has left 4 of the 5 original rows.
        QVERIFY(boxes(script).first().startsWith(QStringLiteral("Compare to Original?|")));
        QVERIFY(boxes(script).first().endsWith(QStringLiteral("profile?  (recommended)")));
        QFile report(worker.local_path(CreateProfileRequest::profile_path(profile_uuid)));
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(report.readAll());
        QVERIFY(html.contains(QStringLiteral("<title>Sales Profile</title>")));
        // This section depends on the Yes given to the question, so it shows that the answer
        // reached the worker and not only that a report was written.
        QVERIFY(html.contains(QStringLiteral("Compared with the original data")));
        close(page);
    }

};

// The result is that of qExec, which is 0 when every test passed and otherwise tells of the
// failures, so a caller can add up or check the results of several test classes.
int run_tst_sheetworker(int argc, char **argv)
{
    TstSheetWorker test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetworker.moc"
