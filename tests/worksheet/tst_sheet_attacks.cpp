// A worksheet file from elsewhere whose Python or SQL step the user declined to run, against a
// real zlv-worker: no command that replays the recipe there (moving the page, the upload a
// command offers, loading fresh data from the file's source, the rebuild after a restart, Apply
// Steps, data export, code export) sends the step before the user allows it, and each one says
// why it stopped. The step would leave a mark in the worker's home.
#include "testmainwin.h"
#include "worker_pages.h"

#include "../testsupport/client_transport.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/scripted_configfleet.h"
#include "../testsupport/scripted_sheetdialogs.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "dialogs/codeexportdialog.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/workerconfigdialog.h"
#include "worksheet/codeexport.h"
#include "worksheet/sheetjobs.h"
#include "worksheet/saveandexport.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/steprunner.h"
#include "worksheet/workerlink.h"
#include "worksheet/sheetpage_dialogs.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The same bytes become the local CSV and the worker's data/sales.csv, so a step made over one
// source fits a page opened on the other.
const QByteArray SALES = "city,amount,year\nOslo,10,2019\nLima,20,2019\nOslo,30,2020\nPune,40,2020\n";
// The title is compared whole in User::answer and again in the counts below. If the wording in the
// page changes, the question falls through to the final Ok and its count stays 0.
const QString RUN_CODE_QUESTION = QStringLiteral("Run code from this worksheet?");
const QString FROM_SOURCE_QUESTION = QStringLiteral("Load data from its original source?");

// The user: answers every dialog of a command, as told, and keeps what the message boxes said.
struct User
{
    // The answers to "Run code from this worksheet?", in turn; No once they run out.
    QList<bool> code_answers;
    // Answers the question about the original source. It stays false except on the "fresh data"
    // road, where Yes on opening is what starts the move to the worker.
    bool fresh_data = false;
    // Questions are kept here as well as reports, in the order shown. The "apply steps job" road
    // adds an entry of its own under the title "job".
    QStringList said; // "title|text" of every message box
    ModalSeam::Handler previous;

    // The handler captures this object, so a User must stay where it was built; that is why
    // copying is deleted. It has to exist before the first page opens, because opening the
    // worksheet file already asks a question.
    User()
    {
        previous = ModalSeam::set_handler([this](const ModalSeam::Request &request) { return answer(request); });
    }
    // Puts the earlier handler back. In the test the User is declared before the pages, so it is
    // destroyed after them and still answers anything they ask while closing.
    ~User() { ModalSeam::set_handler(std::move(previous)); }
    User(const User &) = delete;
    User &operator=(const User &) = delete;

    // Dialogs known by type are filled in and accepted first, then other windows that are not
    // message boxes are cancelled, and what is left is a message box answered by its title.
    ModalSeam::Answer answer(const ModalSeam::Request &request)
    {
        if (auto *dialog = qobject_cast<CloudWorkerConfigDialog *>(request.dialog)) {
            // The worker, listed after "this computer".
            dialog->ui->cloud_nodes_combo->setCurrentIndex(1);
            // The click runs what the dialog connects to its Ok button, while the Accepted result
            // returned next is what the code that opened the dialog gets.
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        if (auto *dialog = qobject_cast<CodeExportDialog *>(request.dialog)) {
            dialog->_handle_data_template_selection(CodeExportDialog::JUPYTER);
            dialog->ui->view_exported_code_check->setChecked(false);
            return ModalSeam::Answer::result(QDialog::Accepted);
        }
        // File choosers and unexpected dialogs end here. They are cancelled and leave no entry in
        // said.
        if (request.kind != ModalSeam::Kind::MessageBox)
            return ModalSeam::Answer::cancelled();
        // Recorded before the answer is chosen, so a question answered No still counts as asked.
        said << request.title + QLatin1Char('|') + request.text;
        // takeFirst runs only on a list that is not empty, as && stops before it. With {false,
        // true} the first question gets No, the second Yes, and a third No again.
        if (request.title == RUN_CODE_QUESTION)
            return ModalSeam::Answer::pressed(!code_answers.isEmpty() && code_answers.takeFirst() ? QMessageBox::Yes
                                                                                                  : QMessageBox::No);
        if (request.title == FROM_SOURCE_QUESTION)
            return ModalSeam::Answer::pressed(fresh_data ? QMessageBox::Yes : QMessageBox::No);
        // Yes takes up the offer of an upload, which leads on to the worker dialog handled above.
        if (request.title == QLatin1String("Cloud Worker required"))
            return ModalSeam::Answer::pressed(QMessageBox::Yes);
        // Plain reports such as "Code not allowed" are acknowledged with Ok.
        return ModalSeam::Answer::pressed(QMessageBox::Ok);
    }
    // The separator is part of the prefix, so a title that merely begins with the same words is
    // not counted.
    int count(const QString &title) const
    {
        return int(std::count_if(said.cbegin(), said.cend(),
                                 [&](const QString &box) { return box.startsWith(title + QLatin1Char('|')); }));
    }
    QString box(const QString &title) const
    {
        // Gives the first box with this title. Without one the result is empty, and a later
        // contains() check on it fails instead of passing unnoticed.
        for (const QString &box : said) {
            if (box.startsWith(title + QLatin1Char('|')))
                return box;
        }
        return {};
    }
};

// What the page manager is asked to open in a page's place.
struct Replacement
{
    // Filled from the arguments of the replace signal, so the test can open the new page itself
    // with just what the old page sent along.
    std::shared_ptr<CloudNode> node;
    ConnConfPtr conn_conf;
    EngConfPtr eng_conf;
    SamplingSettingsPtr settings;
    StepList initial_steps;
};

} // namespace

// One data-driven test covers every road. For both languages there are ten roads with the code
// declined and two controls with it allowed, which makes 24 rows. The controls show that the
// marker does appear when the step runs, without which a missing marker would prove nothing.
class TstSheetAttacks : public QObject
{
    Q_OBJECT

private:
    // Created before the first row and reset after the last, so it outlives the pages of each row.
    std::unique_ptr<ClientTransport> _transport;
    // Context for the signal connection and for the export job that one road starts without a page
    // command.
    QObject _context;
    QList<Replacement> _replacements;
    // Each opened page takes the next number, so two pages open at the same time do not share an
    // id.
    static inline int _next_id = 700;

    // Opens a page and hands open_sheet_page the condition to wait for. The defaults describe a
    // plain page of this computer; the worker roads pass the node, and a replacement page also
    // gets its steps and settings.
    std::unique_ptr<WSTab> open_page(const ConnConfPtr &conn_conf, const std::shared_ptr<CloudNode> &node = {},
                                     const StepList &initial_steps = {}, EngConfPtr eng_conf = {},
                                     SamplingSettingsPtr settings = {}, const QString &name = QStringLiteral("Sales"))
    {
        return open_sheet_page(_next_id++, name, conn_conf, node, initial_steps, eng_conf, settings,
                               [](const WSTab &page) { return page.ready(); });
    }

    // A job pointer that is still null counts as not running.
    static bool in_progress(ZLVThread *job) { return job && job->in_progress(); }

    // No job of the page runs, nor waits to be restarted.
    static bool idle(WSTab &page)
    {
        // The waits below end on "marked or idle", so this list decides when a missing marker can
        // be believed. A page job that replays steps and is not named here could still be running
        // when the marker is checked.
        const StepRunner &runner = page.step_runner();
        return page.ready() && !in_progress(runner.step_node_thread) && !in_progress(runner.step_thread)
               && !in_progress(runner.get_ws_state_thread) && !in_progress(runner.get_df_thread)
               && !in_progress(page.save_and_export().export_data_thread)
               && !in_progress(page.code_export().export_code_thread)
               && !in_progress(page.worker_link().reconfigure_worksheet_thread)
               && !in_progress(page.worker_link().rebuild_on_worker_thread);
    }

    static void close(std::unique_ptr<WSTab> &page) { close_sheet_page(page); }

    // A worksheet file over `source` whose recipe ends in a step that writes `marker` when a
    // process other than this test's runs it: a Python step (the client's own runs leave no
    // mark, the worker's do) or a SQL step (which runs only on a worker).
    static QString worksheet_file(const QString &folder, const ConnConfPtr &source, const std::shared_ptr<CloudNode> &node,
                                  const QString &marker, const QString &language)
    {
        // The fixture is built without a page: load the source, append the step to the list by
        // hand, save. Appending does not run the step. A failed load ends the whole program, since
        // no row would mean anything without its file.
        WorksheetManager wsm(node);
        const OPResult loaded = wsm.load(source);
        if (!loaded.success)
            qFatal("cannot load the fixture: %s", qPrintable(loaded.full_text()));
        if (language == QLatin1String("SQL")) {
            // The statement has its effect through the file it writes, so the marker appears as
            // soon as a worker runs it, whatever becomes of the result table.
            const StepPtr sql = make_step(
                StepType::NODE_RUN_SQL,
                {{StepParam::CODE_BLOCK,
                  Step::encode_code_block(QStringLiteral("COPY (SELECT 'ran' AS mark) TO '%1' (FORMAT CSV)").arg(marker))},
                 {StepParam::TABLE_NAME, QStringLiteral("sales")}});
            sql->run_on_node = true;
            wsm.ws->step_list.append(sql);
            return save(wsm, folder);
        }
        // Turns the path into a quoted literal that Python can read. A JSON document needs an
        // array or object at its top, so the path is wrapped in an array and the brackets are cut
        // off: ["/tmp/m.txt"] becomes "/tmp/m.txt", quotes and escapes included.
        const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{marker}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        // A Python process started by this test has the test's own process id as its parent id and
        // skips the write; one started by the worker has another parent and writes. The path is
        // filled in last, so a percent sign in it is not taken for a placeholder.
        const QString code = QStringLiteral("import os\n\n"
                                            "def leave_mark(df):\n"
                                            "    if os.getppid() != %1:\n"
                                            "        with open(%2, 'a') as mark:\n"
                                            "            mark.write('ran\\n')\n"
                                            "    return df\n")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(quoted);
        wsm.ws->step_list.append(make_step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, Step::encode_code_block(code)},
                                                                {StepParam::CODE_BLOCK_IS_ENCODED, true}}));
        return save(wsm, folder);
    }

    static QString save(WorksheetManager &wsm, const QString &folder)
    {
        // The fixed name cannot clash between rows, because each row saves into a temporary folder
        // of its own.
        const QString path = QDir(folder).filePath(QStringLiteral("from elsewhere.zlv"));
        const OPResult saved = wsm.save_ws(LocalFileConnConf(path), true);
        if (!saved.success)
            qFatal("cannot write the worksheet file: %s", qPrintable(saved.full_text()));
        return path;
    }

private slots:
    void initTestCase()
    {
        _transport = std::make_unique<ClientTransport>();
        // The test stands in for the page manager: a request to replace a page is only noted here,
        // and the test body decides whether to open it. The connection is made once for all rows.
        appstatus_glbl().signal_registry->connect_on_replace_sheetpage(
            [this](int, const std::shared_ptr<CloudNode> &node, const std::shared_ptr<ConnConf> &conn_conf,
                   const std::shared_ptr<EngConf> &eng_conf, const std::shared_ptr<SamplingSettings> &settings,
                   const QList<std::shared_ptr<Step>> &initial_steps, bool) {
                _replacements << Replacement{node, conn_conf, eng_conf, settings, initial_steps};
            },
            &_context);
    }
    void cleanupTestCase() { _transport.reset(); }
    // Runs before each row. A request left over from the row before would end the wait for a
    // replacement at once.
    void init() { _replacements.clear(); }

    void declined_code_never_reaches_the_worker_data()
    {
        QTest::addColumn<QString>("language");
        // The test body picks the command by comparing this text. Its last branch is code export,
        // so a misspelt road would end up there without an error.
        QTest::addColumn<QString>("road");
        // The two flags are the answers to the first and second time the question is put.
        QTest::addColumn<bool>("allowed_on_opening");
        QTest::addColumn<bool>("allowed_when_asked_again");
        for (const char *language : {"Python", "SQL"}) {
            // Starts a row with its language already filled in, so each call adds the other three
            // columns. The names read like "SQL: Apply Steps".
            const auto row = [language](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(language), QLatin1String(name))))
                       << QString::fromLatin1(language);
            };
            row("move with the Worker command") << "move" << false << false;
            row("upload offered by code export") << "offered upload" << false << false;
            row("fresh data from the file's worker source") << "fresh data" << false << false;
            row("rebuild after the worker restarts") << "rebuild" << false << false;
            row("Apply Steps") << "apply steps" << false << false;
            row("data export") << "data export" << false << false;
            row("code export") << "code export" << false << false;
            row("join with the worksheet on the worker") << "join" << false << false;
            // What a command that forgot to ask would start: the lowest common point still refuses.
            row("a new page given the steps") << "new page" << false << false;
            row("the Apply Steps job on its own") << "apply steps job" << false << false;
            // Controls: the code runs on the worker once the user allows it.
            row("allowed on opening") << "move" << true << false;
            row("allowed when asked again") << "move" << false << true;
        }
    }
    void declined_code_never_reaches_the_worker()
    {
        QFETCH(QString, language);
        QFETCH(QString, road);
        QFETCH(bool, allowed_on_opening);
        QFETCH(bool, allowed_when_asked_again);
        const bool allowed = allowed_on_opening || allowed_when_asked_again;
        // Each row has its own worker and so a home without a marker. Being declared before the
        // pages, the worker also outlives them if a check returns early.
        RealWorker worker;
        ScriptedConfigFleet fleet;
        // The worker dialog gets its list from this fleet: one region holding one node, which is
        // why index 1 is the worker.
        fleet.regions = {std::make_shared<LocalContainerRegion>()};
        fleet.nodes[fleet.regions.first()->hash_key()] = {worker.node};
        worker.put(QStringLiteral("data/sales.csv"), SALES);
        // Names the file just put under data/ in the worker's home, by the path the worker knows
        // it by.
        const ConnConfPtr worker_file = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/sales.csv"));
        // The marker uses the home's real folder instead, because the test looks for the file
        // itself with QFile::exists.
        const QString marker = QDir(worker.home()).filePath(QStringLiteral("marked.txt"));
        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("sales.csv"));
        {
            // The inner block closes the file, so its bytes are on disk before the worksheet is
            // built from it.
            QFile file(csv);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(SALES);
        }
        // On this road alone the worksheet file is made over the worker's CSV; on the others its
        // source is the local one.
        const bool worker_source = road == QLatin1String("fresh data");
        const QString path = worksheet_file(dir.path(), worker_source ? worker_file : std::make_shared<LocalFileConnConf>(csv),
                                            worker_source ? worker.node : nullptr, marker, language);
        const QString step_type = language == QLatin1String("SQL") ? QStringLiteral("NODE_RUN_SQL") : QStringLiteral("RUN_CODE");

        User user;
        // In the row allowed on opening the answers are Yes, then No. The marker can then appear
        // only if the first Yes still holds when the page moves.
        user.code_answers = {allowed_on_opening, allowed_when_asked_again};
        user.fresh_data = worker_source;
        auto local = open_page(std::make_shared<LocalFileConnConf>(path));
        QVERIFY(user.count(RUN_CODE_QUESTION) >= 1);
        // Declining does not drop the step from the recipe. The same comparison is repeated after
        // the command has been stopped.
        QCOMPARE(recipe_types(local->wsm->ws->step_list), QStringList{step_type});

        std::unique_ptr<WSTab> on_worker;
        std::unique_ptr<WSTab> moved;
        const auto marked = [&] { return QFile::exists(marker); };
        // These roads start from the local page and end in a request for a page on the worker or
        // in a refusal. The others start from a page that is already there.
        if (road == QLatin1String("move") || road == QLatin1String("offered upload")
            || road == QLatin1String("fresh data")) {
            if (road == QLatin1String("offered upload"))
                local->on_export_code();
            else if (road == QLatin1String("move"))
                local->_on_cloud_worker_config_clicked();
            // "fresh data" started with the answer to its question on opening.
            QVERIFY(QTest::qWaitFor([&] { return !_replacements.isEmpty() || user.count(QStringLiteral("Code not allowed")); },
                                    60000));
            // Opening the requested page gives the step its chance to run. If a declined row gets
            // this far, the marker or the check for an empty list of replacements shows it.
            if (!_replacements.isEmpty()) {
                const Replacement &r = _replacements.last();
                moved = open_page(r.conn_conf, r.node, r.initial_steps, r.eng_conf, r.settings);
                QVERIFY(QTest::qWaitFor([&] { return marked() || idle(*moved); }, 60000));
            }
        } else {
            // A page on the worker whose recipe holds the file's declined step, as the worksheet
            // file's recipe reaches a page there.
            on_worker = open_page(worker_file, worker.node);
            // The worker page has its own load step, so the file's load steps are left out and the
            // remaining ones go after it.
            const StepList declined = sheetrules::without_load_steps(local->wsm->ws->step_list);
            on_worker->wsm->update_steps(on_worker->wsm->ws->step_list + declined);
            if (road == QLatin1String("new page")) {
                // The steps are handed straight to a new page, with no command in between that
                // could ask the user.
                moved = open_page(worker_file, worker.node, declined);
                QVERIFY(QTest::qWaitFor([&] { return marked() || idle(*moved); }, 60000));
            } else if (road == QLatin1String("apply steps job")) {
                worker.put(QStringLiteral("data/more.csv"), SALES);
                // The job is built by hand from the page's manager and steps, which passes by the
                // question the page's command would put.
                ExportDataThread job(&_context, on_worker->wsm,
                                     std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/applied.csv")),
                                     std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/more.csv")), {},
                                     on_worker->wsm->ws->step_list);
                job.start();
                QVERIFY(job.wait(60000));
                // The job's message is stored like a message box titled "job", so the checks below
                // can read it in the same way.
                user.said << QStringLiteral("job|") + job.op_result.msg;
            } else if (road == QLatin1String("join")) {
                // The left page has no declined step of its own. The step belongs to the sheet it
                // joins with, whose recipe the join would have to replay.
                auto left = open_page(worker_file, worker.node, {}, {}, {}, QStringLiteral("Left"));
                // Both sheets are offered as open ones, so the scripted answer can name the right
                // side by its tab name.
                appstatus_glbl().set_active_wsm_list_provider([&left, &on_worker] {
                    return QList<std::shared_ptr<WorksheetManager>>{left->wsm, on_worker->wsm};
                });
                ScriptedSheetDialogs::Scope dialogs;
                dialogs->join_answers.push_back(JoinDialogOutcome{QStringLiteral("Left (all rows of the left side)"),
                                                                  QStringLiteral("city"), QStringLiteral("city"),
                                                                  on_worker->wsm->tab_name, {}, false});
                left->on_join();
                // The result is kept instead of checked on the spot. QVERIFY returns from the
                // function when it fails, and the provider, which refers to the local page
                // variables, would then stay installed after they are gone.
                const bool settled = QTest::qWaitFor([&] { return marked() || idle(*left); }, 60000);
                appstatus_glbl().set_active_wsm_list_provider({});
                QVERIFY(settled);
                QVERIFY(!recipe_types(left->wsm->ws->step_list).contains(QStringLiteral("JOIN")));
                close(left);
            } else if (road == QLatin1String("rebuild")) {
                // Restarting the worker makes the page rebuild its sheet there, which replays the
                // recipe without any command from the user.
                worker.stop();
                QVERIFY(worker.start());
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        // The pointer is null until a rebuild has begun. A job that ended without
                        // success does not end the wait; the page's report does.
                        const RebuildOnWorkerThread *job = on_worker->worker_link().rebuild_on_worker_thread;
                        return marked() || user.count(QStringLiteral("Worksheet not rebuilt"))
                               || (job && !job->in_progress() && job->op_result.success);
                    },
                    60000));
            } else {
                if (road == QLatin1String("apply steps")) {
                    worker.put(QStringLiteral("data/more.csv"), SALES);
                    // Calls the handler of the save dialog with a ready outcome, so no dialog is
                    // shown. This mode replays the recipe on more.csv and names applied.csv as the
                    // output.
                    on_worker->_on_save_dialog_ok(
                        {.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/applied.csv")),
                         .input_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/more.csv")),
                         .apply_steps_mode = true});
                } else if (road == QLatin1String("data export")) {
                    // With no input and without the apply mode, this is a plain export of the
                    // page's data.
                    on_worker->_on_save_dialog_ok(
                        {.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out/export.csv"))});
                } else {
                    on_worker->on_export_code();
                }
                QVERIFY(QTest::qWaitFor([&] { return marked() || idle(*on_worker); }, 60000));
            }
        }

        if (allowed) {
            // The marker gets its own wait, since the wait above may have ended because the page
            // was idle. On failure the message lists every box the user saw.
            QVERIFY2(QTest::qWaitFor(marked, 60000), qPrintable(user.said.join(QLatin1Char('\n'))));
        } else {
            QVERIFY2(!marked(), "the declined code ran on the worker");
            // The user learns why the command stopped: asked again and told after No, or told
            // by the rebuild's own report.
            const bool asked_again = road != QLatin1String("rebuild") && road != QLatin1String("new page")
                                     && road != QLatin1String("apply steps job");
            // Each kind of road reports in its own place: the rebuild through its box, the bare
            // job through its message, the others through "Code not allowed".
            const QString told = road == QLatin1String("rebuild")           ? user.box(QStringLiteral("Worksheet not rebuilt"))
                                 : road == QLatin1String("apply steps job") ? user.box(QStringLiteral("job"))
                                                                            : user.box(QStringLiteral("Code not allowed"));
            QVERIFY2(told.contains(asked_again ? QStringLiteral("nothing was sent") : QStringLiteral("The steps were not sent")),
                     qPrintable(user.said.join(QLatin1Char('\n'))));
            // Opening the file asks once. A command asks a second time, while the rebuild, the new
            // page and the bare job refuse without asking, so their count stays at 1.
            QCOMPARE(user.count(RUN_CODE_QUESTION), asked_again ? 2 : 1);
            // No success was reported, nothing left this computer for a new page, and the step
            // waits in the recipe.
            for (const QString &box : std::as_const(user.said))
                QVERIFY2(!box.contains(QStringLiteral("completed"), Qt::CaseInsensitive), qPrintable(box));
            QVERIFY(_replacements.isEmpty());
            QCOMPARE(recipe_types(local->wsm->ws->step_list), QStringList{step_type});
            if (on_worker)
                QVERIFY(recipe_types(on_worker->wsm->ws->step_list).contains(step_type));
            // A new page that may not take over runs none of the steps it was given.
            if (moved)
                QCOMPARE(recipe_types(moved->wsm->ws->step_list), QStringList());
        }
        // The pages are closed before the worker, the fleet and the user's answers go out of
        // scope. On many roads moved or on_worker is still empty here.
        close(moved);
        close(on_worker);
        close(local);
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The test object is created inside the callback, so it is gone before the QApplication is
    // destroyed.
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstSheetAttacks test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_sheet_attacks.moc"
