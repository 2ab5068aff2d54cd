// The worksheet page's model and prediction commands against a scripted Cloud Worker and
// scripted dialogs: what reaches the worker, how a build is followed to its end, and the jobs'
// failures.
#include "models_fixture.h"

#include "worksheet/modelcommands.h"
#include "zelvorantcore/base/os_helper.h"
#include "worksheet/sheetjobs_node.h"
#include "worksheet/workerlink.h"

#include <QFile>
#include <QAction>
#include <QComboBox>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// Runs the page's model, prediction, registration and download commands through Qt Test slots,
// with worker replies and dialog outcomes laid down before a command is given. A test fills a
// fresh Sheet, calls a page method as the user's action would, lets the event loop run until the
// job's effect shows, then reads back the recorded requests, message boxes and dialog calls.
// Answers must be in place before the command, since a job may ask for them at once. The two
// dialog outcomes are declared as metatypes because test tables carry them as column values.
Q_DECLARE_METATYPE(BuildModelDialogOutcome)
Q_DECLARE_METATYPE(PredictDialogOutcome)

namespace {

// Packs a build record into the worker's reply as JSON, so the page parses it as it would a real
// one. Only progress, summary, state, log and score vary. A score left out stays unset, which
// matters: a completed record without a score is treated as a build that made no model.
QJsonObject model_answer(int percent, const QString &summary, const QString &state, const QString &log = {},
                         qint64 log_byte = 0, std::optional<double> score = {})
{
    ModelConfig record;
    record.model_name = QStringLiteral("city prediction");
    record.target = QStringLiteral("city");
    record.percent_complete = percent;
    record.summary = summary;
    record.state = state;
    record.score = score;
    record.short_model_name = QStringLiteral("city_prediction");
    record.version_name = QStringLiteral("v1");
    return ScriptedTransport::ok_answer({{QStringLiteral("model_config"), record.to_json()},
                                         {QStringLiteral("current_log"), log},
                                         {QStringLiteral("last_reported_log_byte"), log_byte}});
}

// The smallest form the tests use for a build that is accepted. Numbers are text, as typed by the
// user. It leaves build_excel at its default, so the 100 Excel rows are present without an Excel
// model being asked for. Refusal rows start from this form and spoil it.
BuildModelDialogOutcome city_form()
{
    BuildModelDialogOutcome form;
    form.target = QStringLiteral("city");
    form.training_samples = QStringLiteral("5000");
    form.excel_rows = QStringLiteral("100");
    return form;
}

} // namespace

// Qt Test calls the private slots by itself; a slot ending in _data fills the table for its
// namesake, which then runs once per row. A failed QVERIFY or QCOMPARE returns from its slot at
// once, so size and null checks stand before the lines that index or dereference. State does not
// leak between rows, as the Sheet is local to the test body.
class TstSheetModels : public QObject
{
    Q_OBJECT

private slots:
    void a_build_is_started_followed_and_reported()
    {
        Sheet s;
        s.dialogs->build = city_form();
        s.dialogs->result = ModelResultDialogOutcome{};
        // Three replies for three requests: the start, then two status checks. The log comes in
        // pieces, "A" up to byte 1 and "B" up to byte 2, so the test can tell whether the pieces
        // are joined and the position is handed back.
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{model_answer(0, {}, ModelDef::MODEL_STATE_RUNNING)},
                          {model_answer(40, QStringLiteral("t1 - Reading\nt2 - Training linear - fold 1"),
                                        ModelDef::MODEL_STATE_RUNNING, QStringLiteral("A"), 1)},
                          {model_answer(100, QStringLiteral("t3 - Model saved"), ModelDef::MODEL_STATE_COMPLETED,
                                        QStringLiteral("B"), 2, 0.75)}});
        // Taken before the command, to be compared with the recipe once the build has ended.
        const StepList recipe = s.page->wsm->ws->step_list;
        s.page->_on_model();
        // Date-times are not offered as targets.
        QCOMPARE(s.dialogs->build_input.column_list, (QStringList{"city", "amount", "when"}));
        // The page counts as busy during the build, yet the model action must stay enabled: it is
        // the user's way to the status dialog.
        QVERIFY(!s.page->ready());
        QVERIFY(s.page->_find_action(QStringLiteral("model"))->own_actions().first()->isEnabled());
        // A second command while the build runs opens its status dialog; no second build starts.
        s.page->_on_model();
        QCOMPARE(s.dialogs->status_calls, 1);
        // Waiting this way keeps the event loop turning, which the job needs to deliver its
        // results to the page. The result dialog's record is the sign that the last reply was
        // handled.
        QVERIFY(QTest::qWaitFor([&] { return !s.dialogs->result_records.isEmpty(); }, 20000));
        QCOMPARE(s.page->model_commands().create_and_check_model_thread->build_log(), QStringLiteral("AB"));

        const QList<QJsonObject> requests = s.model_requests();
        // One start and two checks. A second build begun by the repeated command would show up
        // here as an extra request.
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0].value(QStringLiteral("status_check")).toBool(), false);
        QCOMPARE(requests[1].value(QStringLiteral("status_check")).toBool(), true);
        // The second reply reported byte 1, so the third request must send 1 back. With the
        // position lost, the worker could not know which part of the log the page already holds.
        QCOMPARE(requests[2].value(QStringLiteral("last_reported_log_byte")).toInteger(), 1);
        const QJsonObject sent = requests[0].value(QStringLiteral("model_config")).toObject();
        QCOMPARE(sent.value(QStringLiteral("model_name")).toString(), QStringLiteral("city prediction"));
        QCOMPARE(sent.value(QStringLiteral("target")).toString(), QStringLiteral("city"));
        // The form's text "5000" has to arrive as a JSON number; toInteger would give 0 for a
        // string.
        QCOMPARE(sent.value(QStringLiteral("re_sample_size")).toInteger(), 5000);
        QCOMPARE(sent.value(QStringLiteral("problem_type")).toString(), QStringLiteral("CLASSIFICATION"));
        // isNull is true only for an explicit JSON null, not for an absent key, so these checks
        // also require that the options left unset are still sent.
        QVERIFY(sent.value(QStringLiteral("model_desc")).isNull());
        QVERIFY(sent.value(QStringLiteral("limit_to_models")).isNull());
        QCOMPARE(sent.value(QStringLiteral("sensitive_features")), QJsonValue(QString()));
        // The form does hold "100" here, but no Excel model was asked for, so the row count must
        // not reach the worker.
        QVERIFY(sent.value(QStringLiteral("excel_rows_to_export")).isNull());
        QVERIFY(sent.value(QStringLiteral("log_exp_name")).isNull());
        QCOMPARE(sent.value(QStringLiteral("node_name")).toString(), QStringLiteral("worker-3"));

        QCOMPARE(s.dialogs->result_records.size(), 1);
        QCOMPARE(*s.dialogs->result_records[0].score, 0.75);
        // Readiness is waited for separately, because the result dialog is shown before the page
        // has finished its own closing work.
        QVERIFY(QTest::qWaitFor([&] { return s.page->ready(); }, 5000));
        QVERIFY(!s.page->model_commands().building_model);
        // The build is remembered beside the recipe, never in it.
        QCOMPARE(s.page->wsm->ws->step_list, recipe);
        QVERIFY(s.page->wsm->ws->build_model_step);
        QCOMPARE(s.page->wsm->ws->build_model_step->step_type, StepType::NODE_MODEL_BUILD);
    }

    // Abort in the status dialog rebuilds the page on the same worker with the same sampling;
    // deleting this page ends its build.
    void abort_rebuilds_the_page_on_its_worker()
    {
        ModalScript script;
        Sheet s;
        s.dialogs->build = city_form();
        s.worker->script(QStringLiteral("CREATE_MODEL"), {{model_answer(10, {}, ModelDef::MODEL_STATE_RUNNING)}});
        s.page->_on_model();
        // The abort below is only meaningful with a build under way, so the test holds back the
        // second command until the flag is set.
        QVERIFY(QTest::qWaitFor([&] { return s.page->model_commands().building_model; }, 20000));
        ModelStatusOutcome abort;
        abort.abort_requested = true;
        s.dialogs->status = abort;
        // Fetched before the abort, since the page that owns these settings is about to be
        // replaced.
        const SamplingSettingsPtr sampling = s.page->sampling_settings();
        s.page->_on_model();
        // A QPointer turns null when the thread object is deleted, so the later wait can look at
        // it without touching freed memory.
        const QPointer<ReconfigureWorksheetThread> rebuild = s.page->worker_link().reconfigure_worksheet_thread;
        QVERIFY(rebuild);
        QCOMPARE(rebuild->node, s.node);
        QVERIFY(rebuild->sampling_settings);
        QCOMPARE(rebuild->sampling_settings->sample_size_app, sampling->sample_size_app);
        // No request asks the worker to stop: the page that holds the build goes.
        for (const QJsonObject &request : s.model_requests())
            QVERIFY(!request.value(QStringLiteral("abort")).toBool());
        // A build still polling while its page is being replaced may ask again; a failure is
        // scripted for that request.
        s.worker->script(QStringLiteral("CREATE_MODEL"), {{ScriptedTransport::failed_answer(QStringLiteral("gone"))}});
        // Either a deleted thread or one no longer in progress counts as the end of the rebuild.
        // The null test has to come first.
        QVERIFY(QTest::qWaitFor([&] { return rebuild.isNull() || !rebuild->in_progress(); }, 20000));
        QVERIFY(QTest::qWaitFor([&] { return s.page->ready(); }, 20000));
    }

    // A build that ends without a model closes the status dialog that follows it, and shows no
    // result dialog.
    void a_build_without_a_model_closes_its_status_dialog()
    {
        ModalScript script;
        Sheet s;
        s.dialogs->build = city_form();
        s.dialogs->result = ModelResultDialogOutcome{};
        // The second reply says completed at 100 percent but has no score. The registration test
        // sends the same reply with 0.75 and gets a result dialog, so it is the score, not the
        // state, that decides whether a model was made.
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{model_answer(10, {}, ModelDef::MODEL_STATE_RUNNING)},
                          {model_answer(100, {}, ModelDef::MODEL_STATE_COMPLETED)}});
        s.page->_on_model();
        QVERIFY(QTest::qWaitFor([&] { return s.page->model_commands().building_model; }, 20000));
        // Must be set before the second command: the scripted dialog then stays up until the page
        // closes it. That is why the checks after the command need no wait of their own; by the
        // time it returns, the build has ended.
        s.dialogs->status_stays_open = true;
        s.page->_on_model();
        QVERIFY(s.dialogs->status_rejected);
        QVERIFY(!s.page->model_commands().building_model);
        QVERIFY(s.dialogs->result_records.isEmpty());
        // Exactly one box: the failure is told once, even though both the build and its open
        // status dialog end here. Comparing only the end of the text leaves room for whatever
        // precedes the message.
        QCOMPARE(boxes(script).size(), 1);
        QVERIFY2(boxes(script).first().endsWith(QStringLiteral(
                     "AI Model build failed. Please try again later. \nIf the problem persists, restart the app and Cloud Worker.")),
                 qPrintable(boxes(script).first()));
    }

    // A downloaded Excel model is placed where the user chose and offered to be opened; a model
    // that cannot be placed is a failed download.
    void the_excel_model_download_offers_to_open_it_data()
    {
        // The answer column is text: "yes" and "no" are scripted as button presses, while "-"
        // scripts nothing because that row expects no question.
        QTest::addColumn<bool>("downloaded");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("opened");
        QTest::newRow("yes opens it") << true << "yes" << true;
        QTest::newRow("no leaves it") << true << "no" << false;
        QTest::newRow("nothing downloaded") << false << "-" << false;
    }
    void the_excel_model_download_offers_to_open_it()
    {
        QFETCH(bool, downloaded);
        QFETCH(QString, answer);
        QFETCH(bool, opened);
        ModalScript script;
        Sheet s;
        QTemporaryDir local;
        // Leaves the file where a finished download would have put it. The QFile goes out of scope
        // with this block, which closes it and flushes the eight bytes before the page reads them.
        if (downloaded) {
            QFile file(QDir(local.path()).filePath(ModelDef::XL_MODEL_FILE_NAME));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write("workbook"), qint64(8));
        }
        // Nothing in this test creates the models folder, so placing the file has to cope with a
        // folder that may not be there yet.
        const QString target = s.dir.filePath(QStringLiteral("models/city.xlsx"));
        // This job is not started; it only carries the local folder and the chosen target to the
        // finish handler, which is called directly below.
        auto *job = new DownloadFilesThread(s.page.get(), s.page->wsm, {QStringLiteral("/home/ubuntu/models/m/v1/x")},
                                            local.path(), QStringLiteral("/home/ubuntu/models/m/v1"), false, false,
                                            QVariantMap{{QStringLiteral("local_xl_path"), target}}, {}, {},
                                            QStringLiteral("Could not download"));
        // Success is set in the "nothing downloaded" row as well. The handler therefore cannot
        // rely on the job's result alone and must notice that the workbook is absent.
        job->op_result = OPResult::ok();
        s.page->model_commands().download_files_thread = job;
        QStringList launched;
        // Catches the launch so no real program starts, and records the path instead.
        const OSHelper::LaunchHandler previous = OSHelper::set_launch_handler(
            [&](OSHelper::LaunchKind, const QString &path) { launched << path; });
        if (answer == QLatin1String("yes"))
            script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
        else if (answer == QLatin1String("no"))
            script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        s.page->model_commands()._xl_model_download_finished();
        // Put back before the first check. A failing check leaves the function, and the handler
        // would otherwise outlive the list it captures by reference.
        OSHelper::set_launch_handler(previous);
        QCOMPARE(script.count(), 1);
        if (downloaded) {
            QCOMPARE(script.last().title, QStringLiteral("Export completed"));
            // The question names just the file, city.xlsx, not its whole path.
            QCOMPARE(script.last().text, QStringLiteral("Model export to city.xlsx is completed.\n\nWould you like to "
                                                        "open the file in Excel?"));
            QCOMPARE(script.last().default_button, QMessageBox::Yes);
            QFile placed(target);
            QVERIFY(placed.open(QIODevice::ReadOnly));
            QCOMPARE(placed.readAll(), QByteArray("workbook"));
        } else {
            QVERIFY2(script.last().text.endsWith(QStringLiteral("\n\nCould not download Excel model.")), qPrintable(script.last().text));
            QVERIFY(!QFileInfo::exists(target));
        }
        // On yes, the path opened must be the user's target, not the temporary copy. In the other
        // rows the list stays empty.
        QCOMPARE(launched, opened ? QStringList{target} : QStringList());
    }

    // A build that made its model is reported as built, with each option the worker left out and
    // why; an experiment that was never logged has no page to open.
    void a_built_model_is_reported_with_what_was_left_out_data()
    {
        QTest::addColumn<QVariantMap>("not_applied");
        QTest::addColumn<QString>("excel_errors");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("everything applied") << QVariantMap() << QString() << QStringList();
        // A QVariantMap is sorted by key, so these arrive as explain, log_experiments, use_gpu.
        // The expected lines begin with the GPU, which shows that the report follows an order of
        // its own and uses display names rather than keys.
        QTest::newRow("options the worker lacks")
            << QVariantMap{{"use_gpu", "this Cloud Worker has no GPU"}, {"log_experiments", "no tracking here"},
                           {"explain", "no explanations here"}}
            << QString()
            << QStringList{"GPU Accelerated: this Cloud Worker has no GPU", "Explain: no explanations here",
                           "Log experiment: no tracking here"};
        // Here the reason comes through excel_errors with an empty options map, and must still end
        // up as a line of the same report.
        QTest::newRow("Excel model not built, older worker")
            << QVariantMap() << "Excel models are not built on this Cloud Worker."
            << QStringList{"Build Excel model: Excel models are not built on this Cloud Worker."};
    }
    void a_built_model_is_reported_with_what_was_left_out()
    {
        QFETCH(QVariantMap, not_applied);
        QFETCH(QString, excel_errors);
        QFETCH(QStringList, lines);
        Sheet s;
        WebPageSpy pages;
        BuildModelDialogOutcome form = city_form();
        form.log_exp = true;
        form.use_gpu = true;
        s.dialogs->build = form;
        ModelResultDialogOutcome follow_ups;
        // Asks for the MLflow page although the record below names no run, so the page has to
        // decline this request by itself.
        follow_ups.mlflow = true;
        s.dialogs->result = follow_ups;
        ModelConfig record;
        record.model_name = QStringLiteral("city prediction");
        record.target = QStringLiteral("city");
        record.percent_complete = 100;
        record.state = ModelDef::MODEL_STATE_COMPLETED;
        record.score = 0.75;
        record.log_experiments = true;
        record.short_model_name = QStringLiteral("city_prediction");
        record.version_name = QStringLiteral("v1");
        for (auto it = not_applied.cbegin(); it != not_applied.cend(); ++it)
            record.options_not_applied.insert(it.key(), it.value().toString());
        // Left unset when the row has no text, so that the record does not carry an empty error.
        if (!excel_errors.isEmpty())
            record.excel_errors = excel_errors;
        // One reply that is already complete: the start request also ends the build, without a
        // status check.
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{ScriptedTransport::ok_answer({{QStringLiteral("model_config"), record.to_json()}})}});
        ModalScript script;
        s.page->_on_model();
        QVERIFY(QTest::qWaitFor([&] { return !s.dialogs->result_records.isEmpty(); }, 20000));
        // The form's GPU and logging choices went to the worker as they were.
        const QJsonObject sent = s.model_requests().value(0).value(QStringLiteral("model_config")).toObject();
        QVERIFY(sent.value(QStringLiteral("use_gpu")).toBool());
        QVERIFY(sent.value(QStringLiteral("log_experiments")).toBool());
        const QStringList texts = boxes(script);
        // Options left out are not a failed build, so the word must not appear in any box.
        for (const QString &text : texts)
            QVERIFY2(!text.contains(QStringLiteral("failed")), qPrintable(text));
        if (lines.isEmpty()) {
            QVERIFY2(texts.isEmpty(), qPrintable(texts.join(QLatin1Char('|'))));
        } else {
            QCOMPARE(texts.size(), 1);
            QCOMPARE(script.last().title, QStringLiteral("Options not applied"));
            QCOMPARE(texts[0], QStringLiteral("The AI model city prediction was built, without these options:\n\n") +
                                   lines.join(QLatin1Char('\n')));
        }
        // No run was logged: no MLflow page with an empty run opens.
        for (const QString &page : pages.pages)
            QVERIFY2(!page.startsWith(QStringLiteral("mlflow|")), qPrintable(page));
    }

    // The registration the result dialog asks for goes to the worker's own registry, and the
    // page's notice says so, whether it worked or not.
    void registration_names_the_worker_s_registry_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("notice");
        QTest::newRow("registered") << true
                                    << "Successfully registered model city prediction in the Cloud Worker's model registry";
        QTest::newRow("refused") << false << "Could not register model city prediction in the Cloud Worker's model registry";
    }
    void registration_names_the_worker_s_registry()
    {
        QFETCH(bool, registered);
        QFETCH(QString, notice);
        Sheet s;
        s.dialogs->build = city_form();
        ModelResultDialogOutcome follow_ups;
        // Ticking registration in the result dialog is what starts the second job; the test does
        // not call it directly.
        follow_ups.mlflow_register_model = true;
        s.dialogs->result = follow_ups;
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{model_answer(100, {}, ModelDef::MODEL_STATE_COMPLETED, {}, 0, 0.75)}});
        // Both outcomes carry a sentence from the worker, which must reach the user along with the
        // page's notice.
        s.worker->script(QStringLiteral("REGISTER_MODEL"),
                         {{registered ? ScriptedTransport::ok_answer({}, QStringLiteral("Registered model city_prediction, version 1."))
                                      : ScriptedTransport::failed_answer(QStringLiteral("v1 holds no built model."))}});
        ModalScript script;
        s.page->_on_model();
        QVERIFY(QTest::qWaitFor([&] { return !s.dialogs->result_records.isEmpty(); }, 20000));
        // The job exists only after the result dialog has been answered, hence the null test
        // before asking whether it is still running.
        QVERIFY(QTest::qWaitFor([&] {
            const auto &job = s.page->model_commands().register_model_thread;
            return job && !job->in_progress();
        }, 20000));
        QCOMPARE(s.worker->requests(QStringLiteral("REGISTER_MODEL")).size(), 1);
        // The worker's own words follow.
        if (registered) {
            // Success goes to the status bar and refusal to a message box. Both are retried, since
            // the notice may appear slightly after the job stops.
            QTRY_COMPARE(test_win().statusbar->currentMessage(),
                         notice + QStringLiteral(" Registered model city_prediction, version 1."));
        } else {
            QTRY_VERIFY(!boxes(script).isEmpty());
            QVERIFY2(boxes(script).last().contains(notice), qPrintable(boxes(script).join(QLatin1Char('|'))));
            QVERIFY2(boxes(script).last().contains(QStringLiteral("v1 holds no built model.")), qPrintable(boxes(script).last()));
        }
    }

    void the_model_form_refuses_what_it_cannot_use_data()
    {
        QTest::addColumn<BuildModelDialogOutcome>("form");
        QTest::addColumn<QString>("message");
        BuildModelDialogOutcome no_target = city_form();
        no_target.target = QVariant();
        BuildModelDialogOutcome no_samples = city_form();
        no_samples.training_samples.clear();
        // An empty row count is refused only together with build_excel, so this row needs both
        // changes.
        BuildModelDialogOutcome no_excel_rows = city_form();
        no_excel_rows.build_excel = true;
        no_excel_rows.excel_rows.clear();
        QTest::newRow("no target") << no_target << "Please select target column.";
        QTest::newRow("no training samples") << no_samples << "Please enter the number of training samples.";
        QTest::newRow("Excel model without rows") << no_excel_rows << "Please enter the number of rows of the Excel model.";
    }
    void the_model_form_refuses_what_it_cannot_use()
    {
        QFETCH(BuildModelDialogOutcome, form);
        QFETCH(QString, message);
        Sheet s;
        s.dialogs->build = form;
        ModalScript script;
        s.page->_on_model();
        // A refusal happens within the command, so there is nothing to wait for: one message, no
        // request, a page still ready and no build remembered.
        QCOMPARE(boxes(script), QStringList{message});
        QVERIFY(s.model_requests().isEmpty());
        QVERIFY(s.page->ready());
        QVERIFY(!s.page->wsm->ws->build_model_step);
    }

    void low_memory_asks_first_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<qint64>("free_bytes");
        QTest::addColumn<QString>("question");
        // One GiB in bytes, kept as qint64 because four times that does not fit in 32 bits.
        const qint64 gib = 1073741824;
        // Zero free bytes stands for an unknown amount and asks nothing. The limit is strict:
        // 1073741824 passes on LOCAL, 1073741823 asks. On AWS the limit is four times higher, so
        // 4294967295 asks.
        QTest::newRow("unknown") << "LOCAL" << qint64(0) << QString();
        QTest::newRow("exactly enough") << "LOCAL" << gib << QString();
        QTest::newRow("one byte short") << "LOCAL" << gib - 1 << "less than 1GB available";
        QTest::newRow("virtual machine") << "AWS" << 4 * gib - 1 << "less than 4GB available";
    }
    void low_memory_asks_first()
    {
        QFETCH(QString, provider);
        QFETCH(qint64, free_bytes);
        QFETCH(QString, question);
        Sheet s(true, std::make_shared<CloudRegion>(provider, QStringLiteral("r")));
        s.page->free_bytes = free_bytes;
        ModalScript script;
        // No is scripted for each row but used only where a question comes. The method then
        // returns false, so its result is true exactly in the rows without a question.
        script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
        QCOMPARE(s.page->_model_start_questions(), question.isEmpty());
        if (question.isEmpty())
            QCOMPARE(script.count(), 0);
        else
            QVERIFY2(boxes(script).value(0).contains(question), qPrintable(boxes(script).value(0)));
    }

    void a_page_without_a_worker_offers_the_upload_instead()
    {
        Sheet s(false);
        ModalScript script;
        s.page->_on_model();
        s.page->on_predict();
        s.page->on_export_code();
        // One box per command, and no request of any kind, since there is no worker to send it to.
        QCOMPARE(boxes(script).size(), 3);
        QVERIFY(boxes(script).first().contains(QStringLiteral("requires a Zelvorant AI Cloud Worker")));
        QVERIFY(s.worker->requests().isEmpty());
    }

    void socket_errors_count_only_in_a_row()
    {
        Sheet s;
        // The entries marked true stand for a socket error, placed on both sides of a good answer.
        s.worker->script(QStringLiteral("CREATE_MODEL"),
                         {{{}, true}, {model_answer(10, {}, ModelDef::MODEL_STATE_RUNNING)}, {{}, true}});
        auto record = std::make_shared<ModelConfig>();
        CreateAndCheckModelThread job(nullptr, s.page->wsm, record);
        QList<int> counts;
        QList<bool> outcomes;
        // The same job object runs three times because the error count lives in it. The wait
        // before a check is zeroed for each run to keep the test quick.
        for (int run = 0; run < 3; ++run) {
            job.check_wait_msec = 0;
            job.start();
            QVERIFY(job.wait(10000));
            // wait blocks this thread's event loop, so whatever the job queued for it is delivered
            // here, before the results are read.
            QCoreApplication::processEvents();
            job.status_check = true;
            counts << job.subsequent_webs_error_count;
            outcomes << job.op_result.success;
        }
        // Traced: an error gives 1, the good answer resets to 0, the next error gives 1 again.
        // Without the reset the last count would be 2.
        QCOMPARE(counts, (QList<int>{1, 0, 1}));
        QCOMPARE(outcomes, (QList<bool>{false, true, false}));
        // The record is the one of the last successful answer.
        QCOMPARE(job.model_config()->percent_complete, 10);
    }

    void prediction_steps_data()
    {
        QTest::addColumn<PredictDialogOutcome>("dialog");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("step_json");
        // The address is given with quotes and spaces around it, while the step must hold the bare
        // models:/m/1. No loaded configuration is needed for MLflow; without MLflow the same
        // nullopt, as in nothing_loaded, stops the prediction.
        PredictDialogOutcome mlflow{false, true, std::nullopt, {"city", ""}, " \"models:/m/1\" ", ""};
        PredictDialogOutcome worker_model{false, false, QStringLiteral("{}"), {"city", ""},
                                          QStringLiteral("/home/ubuntu/models/m/v1/model.conf"), "p"};
        PredictDialogOutcome nothing_loaded{false, false, std::nullopt, {"city"}, QStringLiteral("x.conf"), "p"};
        QTest::newRow("MLflow: bare address, default column, no question")
            << mlflow << QStringList() << "\"NODE_MODEL_MLFLOW_MODEL_URI\":\"models:/m/1\"";
        QTest::newRow("a model on the worker, missing feature accepted")
            << worker_model << QStringList{"Yes"} << "\"NODE_MODEL_CONF_PATH\":\"/home/ubuntu/models/m/v1/model.conf\"";
        QTest::newRow("missing feature refused") << worker_model << QStringList{"No"} << QString();
        QTest::newRow("no model loaded") << nothing_loaded << QStringList() << QString();
    }
    void prediction_steps()
    {
        QFETCH(PredictDialogOutcome, dialog);
        QFETCH(QStringList, answers);
        QFETCH(QString, step_json);
        Sheet s;
        s.dialogs->predict_outcome = dialog;
        ModalScript script;
        // Queued in order before the command, because the question about a missing feature is
        // answered inside it.
        for (const QString &answer : answers)
            script.answer(ModalSeam::Answer::pressed(answer == QLatin1String("Yes") ? QMessageBox::Yes : QMessageBox::No));
        s.page->on_predict();
        QVERIFY(QTest::qWaitFor([&] { return s.page->ready(); }, 10000));
        // Read once the page is ready again, so an empty list means that no step was sent rather
        // than not sent yet.
        const QList<QJsonObject> sent = s.worker->requests(QStringLiteral("RUN_STEPS"));
        if (step_json.isEmpty()) {
            QVERIFY(sent.isEmpty());
            return;
        }
        QVERIFY(QTest::qWaitFor([&] { return !s.worker->requests(QStringLiteral("RUN_STEPS")).isEmpty(); }, 10000));
        // Compact form, because the expected fragments have no space after the colon.
        const QString text = QString::fromUtf8(
            QJsonDocument(s.worker->requests(QStringLiteral("RUN_STEPS")).first()).toJson(QJsonDocument::Compact));
        QVERIFY2(text.contains(step_json), qPrintable(text));
        // The tracking store's connection is never part of a step.
        QVERIFY(!text.contains(QStringLiteral("NODE_MODEL_MLFLOW_TRACKING_URI")));
    }

    void a_model_on_this_computer_goes_to_the_worker_first()
    {
        Sheet s;
        const QString conf = s.dir.filePath(QStringLiteral("model.conf"));
        QFile file(conf);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The configuration names its model file without a folder, so model.pkl has to be found
        // beside it.
        file.write(R"({"target": "city", "feature_list": ["amount"], "model_file": "model.pkl"})");
        file.close();
        QFile model(s.dir.filePath(QStringLiteral("model.pkl")));
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.write("pickled");
        model.close();
        s.dialogs->predict_outcome = PredictDialogOutcome{false, false, QStringLiteral("{}"), {"amount"}, conf, "p"};
        s.page->on_predict();
        QVERIFY(QTest::qWaitFor([&] { return !s.worker->requests(QStringLiteral("RUN_STEPS")).isEmpty(); }, 10000));
        QStringList uploaded;
        for (const QJsonObject &chunk : s.worker->requests(QStringLiteral("UPLOAD_CHUNK")))
            uploaded << chunk.value(QStringLiteral("path")).toString();
        // Two small files, one chunk each. The model goes first and the configuration last, so a
        // configuration on the worker does not point at a model still to come.
        QCOMPARE(uploaded.size(), 2);
        QVERIFY(uploaded[0].startsWith(QStringLiteral("/home/ubuntu/models/uploaded/")));
        QVERIFY(uploaded[0].endsWith(QStringLiteral("/model.pkl")));
        QVERIFY(uploaded[1].endsWith(QStringLiteral("/model.conf")));
        const QString step = QString::fromUtf8(
            QJsonDocument(s.worker->requests(QStringLiteral("RUN_STEPS")).first()).toJson(QJsonDocument::Compact));
        // The step must use the uploaded path, since the worker cannot read this computer's
        // folder; the next check makes sure no part of the step mentions it.
        QVERIFY2(step.contains(QStringLiteral("\"NODE_MODEL_CONF_PATH\":\"") + uploaded[1] + QLatin1Char('"')), qPrintable(step));
        QVERIFY(!step.contains(s.dir.path()));
    }

    void a_failed_download_fails_the_job()
    {
        Sheet s;
        // The worker reports that the file does not exist, which must end the job as failed rather
        // than leave it waiting.
        s.worker->script(QStringLiteral("GET_FILE_STATUS"),
                         {{ScriptedTransport::ok_answer({{QStringLiteral("exists"), false}})}});
        QTemporaryDir local;
        DownloadFilesThread job(nullptr, s.page->wsm, {QStringLiteral("/home/ubuntu/models/m/v1/model.xlsx")},
                                local.path(), QStringLiteral("/home/ubuntu/models/m/v1"), false, false,
                                QVariantMap{{QStringLiteral("local_xl_path"), QStringLiteral("here")}}, {}, {},
                                QStringLiteral("Could not download"));
        job.start();
        QVERIFY(job.wait(10000));
        QCoreApplication::processEvents();
        QVERIFY(!job.op_result.success);
        QVERIFY(job.op_result.msg.contains(QStringLiteral("Could not download")));
        // The caller's arguments survive the failure, so a finish handler can still read them. The
        // local folder must stay empty, with no partial file left behind.
        QCOMPARE(job.dynamic_args->value(QStringLiteral("local_xl_path")).toString(), QStringLiteral("here"));
        QVERIFY(QDir(local.path()).isEmpty());
    }
};

// A named entry point instead of main, so a shared runner can call it. The value returned is the
// one from qExec, zero when all tests passed.
int run_tst_sheetmodels(int argc, char **argv)
{
    TstSheetModels test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetmodels.moc"
