#include "activitylogdialog.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/base/os_helper.h"

#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>

namespace {

// A PowerShell single-quoted literal: nothing inside is expanded, and a quote (PowerShell also
// takes the typographic single quotes as quotes) is doubled.
QString powershell_literal(const QString &text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('\'');
    for (const QChar ch : text) {
        quoted += ch;
        if (ch == QLatin1Char('\'') || ch == QChar(0x2018) || ch == QChar(0x2019) || ch == QChar(0x201A)
            || ch == QChar(0x201B))
            quoted += ch;
    }
    quoted += QLatin1Char('\'');
    return quoted;
}

bool start_detached(const LiveLogCommand &command)
{
    return QProcess::startDetached(command.program, command.arguments);
}

} // namespace

LiveLogOS LiveLogOS::current()
{
    return {&OSHelper::is_windows, &OSHelper::is_mac};
}

std::optional<LiveLogCommand> live_log_command(const LiveLogOS &os, const QString &log_path)
{
    if (os.is_windows && os.is_windows()) {
        // A console program started detached gets a window of its own.
        return LiveLogCommand{QStringLiteral("powershell"),
                              {QStringLiteral("-NoProfile"), QStringLiteral("-NoExit"), QStringLiteral("-Command"),
                               QStringLiteral("Get-Content -LiteralPath %1 -Wait").arg(powershell_literal(log_path))}};
    }
    if (os.is_mac && os.is_mac()) {
        // The path reaches the script as its own argument; "quoted form of" makes it one shell
        // word for the Terminal's shell, so no character of it is ever read as code.
        return LiveLogCommand{QStringLiteral("osascript"),
                              {QStringLiteral("-e"), QStringLiteral("on run argv"), QStringLiteral("-e"),
                               QStringLiteral("tell application \"Terminal\" to do script \"tail -f \" & "
                                              "quoted form of (item 1 of argv)"),
                               QStringLiteral("-e"), QStringLiteral("end run"), log_path}};
    }
    return std::nullopt;
}

ActivityLogDialog::ActivityLogDialog(QWidget *parent, const QString &activity_log, const QString &title) :
    ZLVDialog(parent), ui(std::make_unique<Ui::Form_activitylog>())
{
    ui->setupUi(this);
    setWindowIcon(icons.activity_log_icon);
    save_clicked = false;
    setWindowTitle(title);
    change_font_size(ui->activityLogsTextEdit, {.increment_size = 1, .family = QStringLiteral("Courier New")});
    QFont font = ui->activityLogsTextEdit->font();
    font.setStyleHint(QFont::Monospace);
    ui->activityLogsTextEdit->setFont(font);
    ui->activityLogsTextEdit->setPlainText(activity_log);
    // The newest lines are at the end.
    ui->activityLogsTextEdit->moveCursor(QTextCursor::End);
    QScrollBar *bar = ui->activityLogsTextEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
    if (QPushButton *save = ui->buttonBox->button(QDialogButtonBox::Save))
        connect(save, &QPushButton::clicked, this, &ActivityLogDialog::_on_save);
    connect(ui->live_logs_button, &QPushButton::clicked, this, &ActivityLogDialog::_on_live_logs);
    const LiveLogOS &os = live_log_os();
    ui->live_logs_button->setVisible((os.is_windows && os.is_windows()) || (os.is_mac && os.is_mac()));
}

ActivityLogDialog::~ActivityLogDialog() = default;

QString ActivityLogDialog::live_log_path()
{
    return QDir::toNativeSeparators(QDir::home().filePath(QStringLiteral(".zelvorant/logs/zelvorant.log")));
}

LiveLogOS &ActivityLogDialog::live_log_os()
{
    static LiveLogOS os;
    if (!os.is_windows && !os.is_mac)
        os = LiveLogOS::current();
    return os;
}

LiveLogRunner &ActivityLogDialog::live_log_runner()
{
    static LiveLogRunner runner;
    if (!runner)
        runner = &start_detached;
    return runner;
}

void ActivityLogDialog::_on_save()
{
    save_clicked = true;
}

void ActivityLogDialog::_on_live_logs()
{
    const std::optional<LiveLogCommand> command = live_log_command(live_log_os(), live_log_path());
    if (!command) {
        alertbox.error(QStringLiteral("Don't know how to open live logs for your OS"), {.user_error = true});
        return;
    }
    if (!live_log_runner()(*command)) {
        alertbox.error(QStringLiteral("Could not start %1 to follow the application log.").arg(command->program));
        return;
    }
    reject();
}
