/*
 * Sheet opens the page and swaps process-wide state around it: the API transport, the installed
 * model dialogs and the provider of open worksheets. A test fills the optional answers of
 * ScriptedModelDialogs first, then triggers a command on the page and reads back what the dialogs
 * were given and what ScriptedTransport recorded. Because the destructor resets those globals, two
 * Sheets must not overlap: the first one destroyed would take the transport away from the other.
 */
#pragma once

// A worksheet page over a small sales file with a scripted Cloud Worker and scripted model and
// code dialogs, as the tests of the page's model and code export commands drive it.
#include "testmainwin.h"

#include "../testsupport/scripted_transport.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "worksheet/sheetpage.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

// Three rows with a text, a number and a time column. Oslo occurs twice, so city has two distinct
// values.
inline const QByteArray SALES_CSV = "city,amount,when\nOslo,10,2024-01-01 10:00:00\nLima,20,2024-01-02 10:00:00\n"
                                    "Oslo,30,2024-01-03 10:00:00\n";

// Answers the model and code dialogs from the test.
struct ScriptedModelDialogs : WSTabModelDialogs
{
    // An optional left empty makes its dialog return nothing, the same result the status dialog
    // gives once it is rejected.
    std::optional<BuildModelDialogOutcome> build;
    BuildModelDialogInput build_input;
    std::optional<ModelStatusOutcome> status;
    int status_calls = 0;
    std::optional<ModelResultDialogOutcome> result;
    QList<ModelConfig> result_records;
    std::optional<PredictDialogOutcome> predict_outcome;
    std::optional<CodeExportDialogOutcome> code;
    QString proposed_export_name;

    std::optional<BuildModelDialogOutcome> build_model(QWidget *, const BuildModelDialogInput &input) override
    {
        build_input = input;
        return build;
    }
    // When set, the status dialog stays open, as a modal one does, until the page closes it.
    bool status_stays_open = false;
    // Raised by the callback handed to the page in model_status(), and polled there to end the
    // wait.
    bool status_rejected = false;
    std::optional<ModelStatusOutcome> model_status(QWidget *, ModelStatusProvider,
                                                   const std::function<void(ModelStatusHandle)> &keep) override
    {
        ++status_calls;
        if (status_stays_open) {
            // Clears the flag of an earlier dialog, which would otherwise end this one at once.
            status_rejected = false;
            // The first function closes the dialog by raising the flag; the second answers false
            // whenever it is asked.
            keep({[this] { status_rejected = true; }, [] { return false; }});
            // Waiting runs the event loop, so the page's timers and job signals go on as under a
            // modal dialog. If nothing closes the dialog within 20 seconds, the call falls through
            // and returns the scripted status instead.
            if (QTest::qWaitFor([this] { return status_rejected; }, 20000))
                return std::nullopt;
        }
        return status;
    }
    std::optional<ModelResultDialogOutcome> model_result(QWidget *, const ModelConfig &model_config, qint64) override
    {
        result_records << model_config;
        return result;
    }
    std::optional<PredictDialogOutcome> predict(QWidget *, const PredictDialogInput &) override { return predict_outcome; }
    std::optional<CodeExportDialogOutcome> code_export(QWidget *, const QString &export_name, ZLVEng,
                                                       const std::shared_ptr<WorksheetManager> &) override
    {
        proposed_export_name = export_name;
        return code;
    }
};

// A page that reports the free memory the test gives it.
class MemoryPage : public WSTab
{
public:
    using WSTab::WSTab;
    // Zero until a test sets it, so a test that needs free memory has to give a value first.
    qint64 free_bytes = 0;
    qint64 _node_free_mem_bytes() const override { return free_bytes; }
};

struct Sheet
{
    // Declared first and therefore destroyed last, so the CSV file outlives the page that reads
    // it.
    QTemporaryDir dir;
    std::shared_ptr<ScriptedTransport> worker = std::make_shared<ScriptedTransport>();
    std::shared_ptr<ScriptedModelDialogs> dialogs = std::make_shared<ScriptedModelDialogs>();
    std::shared_ptr<WSTabModelDialogs> previous_dialogs;
    std::shared_ptr<CloudNode> node;
    std::unique_ptr<MemoryPage> page;
    static inline int next_id = 900;

    explicit Sheet(bool with_worker = true, std::shared_ptr<CloudRegion> region = {})
    {
        const QString csv = dir.filePath(QStringLiteral("sales.csv"));
        QFile file(csv);
        if (!file.open(QIODevice::WriteOnly) || file.write(SALES_CSV) != SALES_CSV.size())
            qFatal("cannot write the fixture");
        file.close();
        // The transport and the dialogs are in place before the page exists, so whatever it asks
        // for while opening already meets the script.
        api_manager_glbl().set_transport(worker);
        previous_dialogs = WSTabModelDialogs::install(dialogs);
        if (with_worker) {
            node = std::make_shared<CloudNode>();
            node->name = QStringLiteral("worker-3");
            node->region = std::move(region);
        }
        const int id = next_id++;
        page = Tab::create<MemoryPage>(id, QStringLiteral("Sales %1").arg(id), std::make_shared<LocalFileConnConf>(csv),
                                       node);
        test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
        page->is_hidden_tab = false;
        page->open();
        // The load finishes through the event loop, so the wait has to run it; a load over 15
        // seconds aborts the test program.
        if (!QTest::qWaitFor([this] { return page->state() == TabState::READY; }, 15000))
            qFatal("the page did not load");
        if (with_worker)
            page->wsm->webs_client = std::make_shared<WebsClient>(node, QStringLiteral("worker-1"));
        // The open worksheets, as the page manager lists them.
        appstatus_glbl().set_active_wsm_list_provider(
            [wsm = std::weak_ptr<WorksheetManager>(page->wsm)]() -> QList<std::shared_ptr<WorksheetManager>> {
                // The provider holds only a weak pointer, so listing the worksheet doesn't keep it
                // alive; once it is gone the list is empty.
                if (auto open = wsm.lock())
                    return {open};
                return {};
            });
    }
    ~Sheet()
    {
        // Tear-down goes from the outside in: no more listing, then jobs finished, then page
        // deleted, then globals put back.
        appstatus_glbl().set_active_wsm_list_provider({});
        for (ZLVThread *job : page->owned_threads())
            job->wait(20000);
        // Delivers what the finished jobs queued for the page while the page still exists.
        QCoreApplication::processEvents();
        page->set_state(TabState::DELETED);
        page->delete_page();
        (void)QTest::qWaitFor([this] { return !page->clean_up_thread || !page->clean_up_thread->in_progress(); }, 10000);
        QCoreApplication::processEvents();
        page->remove_actions();
        page.reset();
        QCoreApplication::processEvents();
        WSTabModelDialogs::install(previous_dialogs);
        api_manager_glbl().set_transport(nullptr);
    }

    QList<QJsonObject> model_requests() const { return worker->requests(QStringLiteral("CREATE_MODEL")); }
};

// The texts of the message boxes the script answered.
inline QStringList boxes(const ModalScript &script)
{
    QStringList texts;
    for (const ModalSeam::Request &request : script.requests()) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            texts << request.text;
    }
    return texts;
}

// The web pages asked for: "<service>|<page name>|<address suffix>|<tool tip>".
struct WebPageSpy
{
    // Entries keep empty parts: service "a", page "b", no suffix and tip "t" give "a|b||t". The
    // connected lambda holds this, and the QObject member keeps the spy from being copied.
    QStringList pages;
    QObject context;
    WebPageSpy()
    {
        appstatus_glbl().signal_registry->connect_to_on_open_ext_svc_web_page(
            [this](const QString &svc, const std::shared_ptr<CloudNode> &, const QString &tab, const QString &suffix,
                   const QString &tip) { pages << svc + QLatin1Char('|') + tab + QLatin1Char('|') + suffix + QLatin1Char('|') + tip; },
            &context);
    }
};
