/*
 * Runs a page's notification calls and its file opening against the shared test window and checks
 * what comes out. The tests set up recorders first (ModalScript for boxes, LogCapture for the log,
 * OpenRecorder for the event hub and the operating system), then build a page with make_page, make
 * the call and compare what was recorded. Two of the tests are driven by tables, where a row names
 * the input and the expected box, status text or launch. The window outlives a test, so cleanup
 * empties its status bar between rows.
 */
#include "testpages.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "common/commonwidgets_thread.h"

#include "zelvorantcore/base/os_helper.h"

#include "../testsupport/logcapture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A finished job as its finish callback sees it.
class DoneJob : public ZLVThread
{
public:
    // The job is never started: op_result is filled in directly, so the page sees a finished
    // result without a thread having run. It is assigned in the body because it belongs to the
    // base class.
    explicit DoneJob(const OPResult &result) : ZLVThread(nullptr) { op_result = result; }
};

// Records what open_local_file asks of the event bus and the operating system.
struct OpenRecorder
{
    OpenRecorder()
    {
        // set_launch_handler hands back the handler it replaces, which is kept for the destructor.
        // The lambda holds this, so the recorder must stay where it was built for as long as the
        // handler is installed.
        previous = OSHelper::set_launch_handler([this](OSHelper::LaunchKind kind, const QString &path) {
            // The request is noted before the possible throw below, so a launch that fails still
            // leaves an entry. open_with_os_fails counts on this.
            launched << (kind == OSHelper::LaunchKind::OpenFile ? QStringLiteral("open ") : QStringLiteral("show "))
                            + path;
            if (fail)
                throw ZLVError(QStringLiteral("no application for this type"));
        });
        // The context object is a member, so what is connected in its name is tied to the life of
        // the recorder.
        appstatus_glbl().signal_registry->connect_to_on_open_sheetpage(
            [this](const QString &path, const QString &tab_name, bool delete_after_open) {
                // The flag prints as 0 or 1 and an empty tab name leaves two bars side by side: a
                // request for /tmp/a.csv with no tab name and no deletion reads "/tmp/a.csv||0".
                sheet_requests << QStringLiteral("%1|%2|%3").arg(path, tab_name).arg(delete_after_open);
            },
            &context);
    }
    // Without this the handler would go on pointing at a destroyed recorder, and the next launch
    // in another test would write into it.
    ~OpenRecorder() { OSHelper::set_launch_handler(previous); }

    QObject context;
    OSHelper::LaunchHandler previous;
    QStringList launched;
    QStringList sheet_requests;
    // Read when the handler runs, not when it is installed, so a test may set it after building
    // the recorder.
    bool fail = false;
};

} // namespace

// Qt Test finds the private slots by name: initTestCase runs once at the start, cleanup after each
// test and each data row, and a slot ending in _data fills the table for its namesake.
class TstTabNotify : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void notifications_data();
    void notifications();
    void highlight_widget();
    void open_local_file_data();
    void open_local_file();
    void open_with_os_fails();
    void a_missing_file_is_reported();

private:
    // Shared by the tests and rows of this object, so rows that use the same name, such as the
    // three for sales.csv, write to the same file. The folder goes away with the test object.
    QTemporaryDir _dir;
};

void TstTabNotify::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, which would otherwise fail one by one
    // on unusable paths.
    QVERIFY(_dir.isValid());
}

void TstTabNotify::cleanup()
{
    // Many rows expect an empty status bar. A message left by the row before, such as "Loading
    // sample", would make them fail.
    test_win().statusbar->clear_messages_and_hide();
    flush_deletes();
}

void TstTabNotify::notifications_data()
{
    // The operation picks the branch in notifications(); it is kept apart from the row's title,
    // which is free text for the test report.
    QTest::addColumn<QString>("operation");
    // Text of the box shown, or "-" for none.
    QTest::addColumn<QString>("popup");
    // The status bar's message afterwards.
    QTest::addColumn<QString>("status");

    QTest::newRow("popup_error") << "popup_error" << "Column not found" << "";
    QTest::newRow("popup_success") << "popup_success" << "Opening in your browser" << "";
    QTest::newRow("popup_result failed") << "popup_result" << "Could not save" << "";
    QTest::newRow("popup_op_result") << "popup_op_result" << "Saved" << "";
    QTest::newRow("show_status_bar") << "show_status_bar" << "-" << "Loading sample";
    QTest::newRow("show_status_bar_op_result") << "show_status_bar_op_result" << "-" << "Saved";
    QTest::newRow("show_status_bar_warning") << "show_status_bar_warning" << "-" << "Worker is slow";
    // A call without a result must stay silent: no box and no status text.
    QTest::newRow("notify_op_result without a result") << "notify_op_result none" << "-" << "";
    QTest::newRow("notify_op_result failure") << "notify_op_result failure" << "Step failed" << "";
    QTest::newRow("notify_op_result forced popup") << "notify_op_result force_popup" << "Saved" << "";
    // The same failure that gets a box by default goes to the status bar here, where its text
    // gains a prefix: "Step failed" becomes "Failed: Step failed".
    QTest::newRow("notify_op_result forced status bar") << "notify_op_result force_status_bar" << "-"
                                                        << "Failed: Step failed";
    QTest::newRow("notify_op_result_list without a list") << "notify_op_result_list none" << "-" << "";
    QTest::newRow("notify_op_result_list issues") << "notify_op_result_list" << "Cloud Worker had the below issues."
                                                  << "";
    // A thread's success goes to the status bar and its failure to a box, so the two rows fill
    // opposite columns.
    QTest::newRow("notify_thread_result success") << "notify_thread_result ok" << "-" << "Loaded 100 rows";
    QTest::newRow("notify_thread_result failure") << "notify_thread_result failure" << "Could not load" << "";
}

void TstTabNotify::notifications()
{
    QFETCH(QString, operation);
    QFETCH(QString, popup);
    QFETCH(QString, status);

    // Both recorders exist before the page does, so boxes and log lines from its construction
    // would be counted too.
    ModalScript script;
    LogCapture log;
    auto page = make_page(40);
    const OPResult saved = OPResult::ok(QStringLiteral("Saved"));
    const OPResult step_failed = OPResult::fail(QStringLiteral("Step failed"));

    // The strings must match the operation column exactly. A row with no branch ends in the QFAIL
    // at the bottom instead of passing without having called anything.
    if (operation == QLatin1String("popup_error"))
        page->popup_error(QStringLiteral("Column not found"));
    else if (operation == QLatin1String("popup_success"))
        page->popup_success(QStringLiteral("Opening in your browser"));
    else if (operation == QLatin1String("popup_result"))
        page->popup_result(false, QStringLiteral("Could not save"));
    else if (operation == QLatin1String("popup_op_result"))
        page->popup_op_result(saved);
    else if (operation == QLatin1String("show_status_bar"))
        page->show_status_bar(QStringLiteral("Loading sample"));
    else if (operation == QLatin1String("show_status_bar_op_result"))
        page->show_status_bar_op_result(saved);
    else if (operation == QLatin1String("show_status_bar_warning"))
        page->show_status_bar_warning(QStringLiteral("Worker is slow"));
    else if (operation == QLatin1String("notify_op_result none"))
        page->notify_op_result();
    else if (operation == QLatin1String("notify_op_result failure"))
        page->notify_op_result(step_failed);
    else if (operation == QLatin1String("notify_op_result force_popup"))
        page->notify_op_result(saved, true);
    else if (operation == QLatin1String("notify_op_result force_status_bar"))
        page->notify_op_result(step_failed, false, true);
    else if (operation == QLatin1String("notify_op_result_list none"))
        page->notify_op_result_list();
    else if (operation == QLatin1String("notify_op_result_list"))
        page->notify_op_result_list(QList<OPResult>{saved, step_failed}, true, false,
                                    QStringLiteral("Cloud Worker had the below issues."));
    else if (operation == QLatin1String("notify_thread_result ok")) {
        // The job lives only until the end of this branch. The checks below therefore run after it
        // is gone, on what the page has already shown.
        DoneJob job(OPResult::ok(QStringLiteral("Loaded 100 rows")));
        page->notify_thread_result(&job);
    } else if (operation == QLatin1String("notify_thread_result failure")) {
        DoneJob job(OPResult::fail(QStringLiteral("Could not load")));
        page->notify_thread_result(&job);
    } else
        QFAIL(qPrintable(operation));

    if (popup == QLatin1String("-")) {
        QCOMPARE(script.count(), 0);
    } else {
        // The count is checked before last() is used, since a failed QCOMPARE returns from the
        // test and an empty script has no last request.
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
        QVERIFY2(script.last().text.contains(popup), qPrintable(script.last().text));
        // The box must belong to the main window, not to the page that asked for it.
        QCOMPARE(script.last().parent, &test_win());
    }
    // Checked for every row, so a box that also wrote to the status bar would be caught.
    QCOMPARE(test_win().statusbar->currentMessage(), status);
    // A warning goes two ways, to the status bar and to the log, and it must be logged exactly
    // once.
    if (operation == QLatin1String("show_status_bar_warning"))
        QCOMPARE(log.count(QStringLiteral("warning: Worker is slow")), 1);
}

void TstTabNotify::highlight_widget()
{
    auto page = make_page(41);
    page->content->setStyleSheet(QStringLiteral("QLabel { margin: 2px; }"));
    // The checks follow at once, with no wait, so they cover the style sheet as the call leaves
    // it. They look for parts of it because the widget starts with a rule of its own.
    page->highlight_widget(page->content, 50);
    QVERIFY(page->content->styleSheet().contains(QLatin1String("font-weight: bold")));
    QVERIFY(page->content->styleSheet().contains(QLatin1String("blue")));
}

void TstTabNotify::open_local_file_data()
{
    QTest::addColumn<QString>("file");       // made in a temporary folder; "" for a path that does not exist
    QTest::addColumn<bool>("executable_bit");
    QTest::addColumn<bool>("ask");
    QTest::addColumn<QString>("answer");     // "yes", "no" or "closed"
    QTest::addColumn<QString>("question");   // what the question must say; "-" for no question
    QTest::addColumn<QString>("outcome");    // "sheet", "open", "show" or "-"

    // The trailing slash asks for a folder to be made. An answer is ready, but no question and no
    // launch may follow.
    QTest::newRow("folder") << "folder/" << false << true << "yes" << "-" << "-";
    QTest::newRow("data file, yes") << "sales.csv" << false << true << "yes" << "(.csv)" << "sheet";
    QTest::newRow("data file, no") << "sales.csv" << false << true << "no" << "(.csv)" << "-";
    // For "closed" no answer is scripted, and the result must be the same as for "no".
    QTest::newRow("data file, box closed") << "sales.csv" << false << true << "closed" << "(.csv)" << "-";
    QTest::newRow("data file, not asked") << "sales.parquet" << false << false << "-" << "-" << "sheet";
    QTest::newRow("worksheet") << "model.zlv" << false << true << "yes" << "Worksheet (.zlv)" << "sheet";
    // A data extension wins over the executable bit, while a .log file with that bit, in the last
    // row, counts as a program.
    QTest::newRow("data file with the executable bit") << "export.csv" << true << false << "-" << "-" << "sheet";
    QTest::newRow("document, yes") << "report.pdf" << false << true << "yes" << "PDF" << "open";
    QTest::newRow("document, not asked") << "notes.md" << false << false << "-" << "-" << "open";
    // Programs and scripts are expected to give "show" and not "open", even after a Yes or when no
    // question is asked.
    QTest::newRow("shell script") << "setup.sh" << false << true << "yes" << "program or script" << "show";
    QTest::newRow("shell script, no") << "setup.sh" << false << true << "no" << "program or script" << "-";
    QTest::newRow("macOS command") << "run.command" << false << false << "-" << "-" << "show";
    QTest::newRow("Windows program") << "install.exe" << false << true << "yes" << "(.exe)" << "show";
    // Capitals must not hide a program: .BAT and .PY are treated like .bat and .py.
    QTest::newRow("batch file, capitals") << "START.BAT" << false << false << "-" << "-" << "show";
    QTest::newRow("Python script") << "clean.py" << false << true << "yes" << "program or script" << "show";
    QTest::newRow("Python script, capitals") << "CLEAN.PY" << false << false << "-" << "-" << "show";
    QTest::newRow("desktop entry") << "tool.desktop" << false << true << "yes" << "program or script" << "show";
    QTest::newRow("executable bit, no extension") << "worker" << true << true << "yes" << "program or script"
                                                  << "show";
    QTest::newRow("text with the executable bit") << "readme.txt.log" << true << false << "-" << "-" << "show";
}

void TstTabNotify::open_local_file()
{
    QFETCH(QString, file);
    QFETCH(bool, executable_bit);
    QFETCH(bool, ask);
    QFETCH(QString, answer);
    QFETCH(QString, question);
    QFETCH(QString, outcome);

    QString path = _dir.filePath(file.isEmpty() ? QStringLiteral("missing.csv") : file);
    // The slash only marks the row as a folder. It is cut off again, so "folder/" reaches the page
    // as a path ending in "folder".
    if (file.endsWith(QLatin1Char('/'))) {
        QVERIFY(QDir().mkpath(path));
        path.chop(1);
    } else if (!file.isEmpty()) {
        QFile made(path);
        QVERIFY(made.open(QIODevice::WriteOnly));
        // Everything but the PDF gets the same CSV text, even model.zlv and sales.parquet, so the
        // outcomes cannot rest on the contents of those files.
        made.write(file.endsWith(QLatin1String(".pdf")) ? "%PDF-1.4\n" : "a,b\n1,2\n");
        made.close();
        // Permissions are set outright, so the executable bit comes from the row alone. The owner
        // keeps write access because a later row may open the same file for writing again.
        QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (executable_bit)
            permissions |= QFileDevice::ExeOwner;
        QVERIFY(made.setPermissions(permissions));
    }

    OpenRecorder recorder;
    LogCapture log;
    ModalScript script;
    if (answer == QLatin1String("yes"))
        script.answer(ModalSeam::Answer::pressed(QMessageBox::Yes));
    else if (answer == QLatin1String("no"))
        script.answer(ModalSeam::Answer::pressed(QMessageBox::No));
    auto page = make_page(42);
    page->open_local_file(path, ask);

    if (question == QLatin1String("-")) {
        QCOMPARE(script.count(), 0);
    } else {
        QCOMPARE(script.count(), 1);
        const ModalSeam::Request &request = script.last();
        QVERIFY2(request.text.contains(question), qPrintable(request.text));
        // The question has to name the full path, so that the user can tell which file is meant.
        QVERIFY2(request.text.contains(path), qPrintable(request.text));
        QCOMPARE(request.buttons, QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
        QCOMPARE(request.default_button, QMessageBox::Yes);
    }
    // A sheet request carries the path, an empty tab name and no deletion after opening. For the
    // other outcomes the list must be empty, which also proves that a file is not opened both
    // ways.
    QCOMPARE(recorder.sheet_requests,
             outcome == QLatin1String("sheet") ? QStringList{path + QStringLiteral("||0")} : QStringList());
    QStringList launched;
    // The outcome words double as the prefixes written by OpenRecorder, for example "show " and
    // the path for setup.sh, so both places must use the same words.
    if (outcome == QLatin1String("open") || outcome == QLatin1String("show"))
        launched << outcome + QLatin1Char(' ') + path;
    QCOMPARE(recorder.launched, launched);
    QCOMPARE(log.count(QStringLiteral("warning")), 0);
}

void TstTabNotify::open_with_os_fails()
{
    const QString path = _dir.filePath(QStringLiteral("slides.pptx"));
    QFile made(path);
    QVERIFY(made.open(QIODevice::WriteOnly));
    // The file must exist, if only empty, because a missing one is reported in a box before any
    // launch.
    made.close();

    OpenRecorder recorder;
    recorder.fail = true;
    LogCapture log;
    ModalScript script;
    auto page = make_page(43);
    page->open_local_file(path, false);
    QCOMPARE(recorder.launched.size(), 1);
    QCOMPARE(log.lines().filter(QStringLiteral("warning")).size(), 1);
    // The log has to name the path, since no box tells the user about this failure.
    QVERIFY(log.lines().filter(QStringLiteral("warning")).front().contains(
        QStringLiteral("Issue opening ") + path + QStringLiteral(" with OS")));
    QCOMPARE(script.count(), 0);
}

void TstTabNotify::a_missing_file_is_reported()
{
    const QString path = _dir.filePath(QStringLiteral("gone.csv"));
    OpenRecorder recorder;
    ModalScript script;
    auto page = make_page(44);
    page->open_local_file(path, true);
    // Asking is on, yet one box is all that may appear: the report takes the place of the
    // question.
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().kind, ModalSeam::Kind::MessageBox);
    QVERIFY2(script.last().text.endsWith(QStringLiteral("Could not open ") + path + QStringLiteral(": the file does not exist.")),
             qPrintable(script.last().text));
    QVERIFY(recorder.sheet_requests.isEmpty());
    QVERIFY(recorder.launched.isEmpty());
}

int run_tst_tabnotify(int argc, char **argv)
{
    // The object lives for this one run, and its temporary folder is removed on return.
    TstTabNotify test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tabnotify.moc"
