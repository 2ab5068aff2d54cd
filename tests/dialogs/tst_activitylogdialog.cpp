// The log viewer (its Save outcome, the end of the text in view, the live log's commands per
// system and a terminal that cannot be started) and the about box.

#include "dialogs/aboutdialog.h"
#include "dialogs/activitylogdialog.h"

#include "foundation/modalseam.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

Q_DECLARE_METATYPE(LiveLogCommand)

namespace {

// Answers for one named system: "windows" and "mac" each make one of the two functions true, and
// another name, such as "linux", makes neither. The name is copied into the functions, so they may
// outlive the caller's string.
LiveLogOS fake_os(const QString &system)
{
    return {[system] { return system == QLatin1String("windows"); },
            [system] { return system == QLatin1String("mac"); }};
}

// Installs a fake system and a recording starter for as long as it lives.
struct FakeLiveLog
{
    explicit FakeLiveLog(const QString &system, bool starts = true)
    {
        ActivityLogDialog::live_log_os() = fake_os(system);
        // The runner keeps a pointer to this object, so a FakeLiveLog must stay where it was
        // built, and two at once would replace each other's hooks. It records the command and
        // returns starts; no process is started.
        ActivityLogDialog::live_log_runner() = [this, starts](const LiveLogCommand &command) {
            started << command;
            return starts;
        };
    }
    // Empties the hooks, which outlive the test, so that a later dialog doesn't call into a
    // destroyed object.
    ~FakeLiveLog()
    {
        ActivityLogDialog::live_log_os() = {};
        ActivityLogDialog::live_log_runner() = {};
    }
    QList<LiveLogCommand> started;
};

// osascript joins the -e parts into one script and hands it the argument after them as argv. The
// path thus stays out of the script's text, and "quoted form of" makes it a single word in the
// tail command.
const QStringList MAC_SCRIPT{"-e", "on run argv", "-e",
                             "tell application \"Terminal\" to do script \"tail -f \" & quoted form of (item 1 of argv)",
                             "-e", "end run"};
// -NoExit keeps the window open after the command. What follows -Command is read as PowerShell
// code, hence the quoting of the path in the rows below.
const QStringList WINDOWS_START{"-NoProfile", "-NoExit", "-Command"};

} // namespace

namespace QTest {
// QCOMPARE uses this to print a mismatch. Angle brackets show where an argument begins and ends,
// as in osascript <-e> <end run>; the text is allocated with qstrdup because QTest frees it with
// delete[].
template <>
char *toString(const LiveLogCommand &command)
{
    return qstrdup(qPrintable(command.program + QStringLiteral(" <") + command.arguments.join(QStringLiteral("> <"))
                              + QLatin1Char('>')));
}
} // namespace QTest

class TstActivityLogDialog : public QObject
{
    Q_OBJECT

private slots:
    void live_log_commands_data();
    void live_log_commands();
    void live_log_follows_application_log();
    void live_log_that_cannot_start_keeps_dialog();
    void live_log_hidden_elsewhere();
    void save_and_close();
    void opens_at_end_of_text();
    void about_box();
};

void TstActivityLogDialog::live_log_commands_data()
{
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("path");
    QTest::addColumn<LiveLogCommand>("command");
    QTest::newRow("windows, blank") << "windows" << "C:\\Users\\Ann Lee\\.zelvorant\\logs\\zelvorant.log"
                                    << LiveLogCommand{"powershell",
                                                      WINDOWS_START + QStringList{"Get-Content -LiteralPath "
                                                                                  "'C:\\Users\\Ann Lee\\.zelvorant\\"
                                                                                  "logs\\zelvorant.log' -Wait"}};
    // Inside PowerShell's single quotes a quote is written twice, so O'Brien becomes O''Brien.
    QTest::newRow("windows, quote") << "windows" << "C:\\Users\\O'Brien\\z.log"
                                    << LiveLogCommand{"powershell", WINDOWS_START
                                                                        + QStringList{"Get-Content -LiteralPath "
                                                                                      "'C:\\Users\\O''Brien\\z.log' "
                                                                                      "-Wait"}};
    // PowerShell also takes the typographic quote U+2019 as a single quote, so it is doubled too.
    // & and $(x) have no special meaning inside single quotes and stay as they are.
    QTest::newRow("windows, typographic quote and ampersand")
        << "windows" << QString::fromUtf8("C:\\R&D\\It\u2019s $(x)\\z.log")
        << LiveLogCommand{"powershell",
                          WINDOWS_START + QStringList{QString::fromUtf8("Get-Content -LiteralPath "
                                                                        "'C:\\R&D\\It\u2019\u2019s $(x)\\z.log' -Wait")}};
    QTest::newRow("mac, blank") << "mac" << "/Users/Ann Lee/.zelvorant/logs/zelvorant.log"
                                << LiveLogCommand{"osascript",
                                                  MAC_SCRIPT + QStringList{"/Users/Ann Lee/.zelvorant/logs/zelvorant.log"}};
    QTest::newRow("mac, quotes and ampersand")
        << "mac" << "/Users/o'b \"x\" & rm -rf ~/z.log"
        << LiveLogCommand{"osascript", MAC_SCRIPT + QStringList{"/Users/o'b \"x\" & rm -rf ~/z.log"}};
}

// The path is always one argument of its own or one quoted literal: no shell reads it.
void TstActivityLogDialog::live_log_commands()
{
    QFETCH(QString, system);
    QFETCH(QString, path);
    QFETCH(LiveLogCommand, command);
    // The result is optional and QVERIFY leaves the test when it is empty, so it may be
    // dereferenced after that. For "linux" no command is built, whatever the path.
    const std::optional<LiveLogCommand> built = live_log_command(fake_os(system), path);
    QVERIFY(built);
    QCOMPARE(*built, command);
    QVERIFY(!live_log_command(fake_os(QStringLiteral("linux")), path));
}

void TstActivityLogDialog::live_log_follows_application_log()
{
    FakeLiveLog fake(QStringLiteral("mac"));
    ActivityLogDialog dialog(nullptr, QStringLiteral("one\ntwo"));
    // isHidden() asks about the button's own setting; isVisible() would be false here because the
    // dialog isn't shown.
    QVERIFY(!dialog.ui->live_logs_button->isHidden());
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.ui->live_logs_button->click();
    QCOMPARE(fake.started.size(), 1);
    QCOMPARE(fake.started.first().arguments.last(), ActivityLogDialog::live_log_path());
    QVERIFY(ActivityLogDialog::live_log_path().endsWith(QLatin1String(".zelvorant/logs/zelvorant.log")));
    // A log that started closes the dialog as rejected with save_clicked unset, so the caller
    // doesn't take it for a Save.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.save_clicked);
}

void TstActivityLogDialog::live_log_that_cannot_start_keeps_dialog()
{
    // The runner returns false. The dialog then raises an error box, which ModalScript records,
    // and stays open: finished isn't sent.
    FakeLiveLog fake(QStringLiteral("windows"), false);
    ModalScript script;
    ActivityLogDialog dialog(nullptr, QStringLiteral("log"));
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.ui->live_logs_button->click();
    QCOMPARE(fake.started.size(), 1);
    QCOMPARE(script.count(), 1);
    QCOMPARE(script.last().title, QStringLiteral("Error"));
    QVERIFY(script.last().text.contains(QLatin1String("Could not start powershell")));
    QCOMPARE(finished.count(), 0);
}

void TstActivityLogDialog::live_log_hidden_elsewhere()
{
    FakeLiveLog fake(QStringLiteral("linux"));
    ActivityLogDialog dialog(nullptr, QString());
    QVERIFY(dialog.ui->live_logs_button->isHidden());
    QVERIFY(dialog.ui->activityLogsTextEdit->toPlainText().isEmpty());
}

void TstActivityLogDialog::save_and_close()
{
    ActivityLogDialog saved(nullptr, QStringLiteral("log"));
    QCOMPARE(saved.windowTitle(), QStringLiteral("Activity Log"));
    QVERIFY(!saved.save_clicked);
    saved.ui->buttonBox->button(QDialogButtonBox::Save)->click();
    QVERIFY(saved.save_clicked);
    QCOMPARE(saved.result(), int(QDialog::Accepted));

    ActivityLogDialog closed(nullptr, QStringLiteral("log"), QStringLiteral("Cloud Worker Log"));
    QCOMPARE(closed.windowTitle(), QStringLiteral("Cloud Worker Log"));
    closed.ui->buttonBox->button(QDialogButtonBox::Close)->click();
    QVERIFY(!closed.save_clicked);
    QCOMPARE(closed.result(), int(QDialog::Rejected));
}

void TstActivityLogDialog::opens_at_end_of_text()
{
    QStringList lines;
    for (int i = 1; i <= 500; ++i)
        lines << QStringLiteral("line %1").arg(i);
    ActivityLogDialog dialog(nullptr, lines.join(QLatin1Char('\n')));
    // Where Courier New is missing another family may be used, so the monospace hint is accepted
    // as well.
    QVERIFY(dialog.ui->activityLogsTextEdit->font().family().startsWith(QLatin1String("Courier New"))
            || dialog.ui->activityLogsTextEdit->font().styleHint() == QFont::Monospace);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QScrollBar *bar = dialog.ui->activityLogsTextEdit->verticalScrollBar();
    // The scroll range is known after layout, so the checks are retried. A maximum above 0 is
    // asked for first, since with no range the position would equal the maximum without scrolling.
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());
    const QTextBlock last = dialog.ui->activityLogsTextEdit->document()->lastBlock();
    QCOMPARE(last.text(), QStringLiteral("line 500"));
    QVERIFY(last.isVisible());
    QVERIFY(dialog.ui->activityLogsTextEdit->cursorRect(QTextCursor(last)).bottom()
            <= dialog.ui->activityLogsTextEdit->viewport()->height());
}

void TstActivityLogDialog::about_box()
{
    AboutDialog dialog(nullptr);
    QCOMPARE(dialog.ui->header_label->text(), QStringLiteral("Zelvorant AI version 23.3.3"));
    // The picture is fitted into 50 by 50 with its proportions kept: 200 x 100 is divided by 4,
    // and 30 x 60 shrinks to 25 x 50 because its height is the larger side. A null picture stays
    // null.
    QCOMPARE(AboutDialog::header_pixmap(QPixmap(200, 100)).size(), QSize(50, 25));
    QCOMPARE(AboutDialog::header_pixmap(QPixmap(30, 60)).size(), QSize(25, 50));
    QVERIFY(AboutDialog::header_pixmap(QPixmap()).isNull());
    dialog.ui->buttonBox->button(QDialogButtonBox::Close)->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

QObject *create_tst_activitylogdialog()
{
    return new TstActivityLogDialog;
}

#include "tst_activitylogdialog.moc"
