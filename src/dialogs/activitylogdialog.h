#pragma once

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_activitylog.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// A program and its arguments, started without a shell: no argument is ever re-parsed as a
// command line.
struct LiveLogCommand
{
    QString program;
    QStringList arguments;

    bool operator==(const LiveLogCommand &) const = default;
};

// What the live log asks of the operating system; tests pass a fake one.
struct LiveLogOS
{
    std::function<bool()> is_windows;
    std::function<bool()> is_mac;

    // OSHelper's answers for this build.
    static LiveLogOS current();
};

// Starts a command detached from the client; false when it could not be started.
using LiveLogRunner = std::function<bool(const LiveLogCommand &command)>;

// The terminal window that follows `log_path` as it grows: PowerShell on Windows, Terminal
// through osascript on macOS; none elsewhere. The path is always one argument.
std::optional<LiveLogCommand> live_log_command(const LiveLogOS &os, const QString &log_path);

// Shows a long text (a log) for reading, scrolled to its end, in a fixed-pitch font. Save only
// records that it was pressed and closes: the caller asks for a file and writes its own copy.
// On Windows and macOS, Live Logs follows the application log in a terminal window. A child
// window of `parent`, which owns it. GUI thread only.
class ActivityLogDialog : public ZLVDialog
{
    Q_OBJECT

public:
    ActivityLogDialog(QWidget *parent, const QString &activity_log,
                      const QString &title = QStringLiteral("Activity Log"));
    ~ActivityLogDialog() override;

    // The application log the live log follows: ".zelvorant/logs/zelvorant.log" in the home.
    static QString live_log_path();
    // The system and the starter the live log uses; tests replace them and restore the defaults
    // by assigning empty values.
    static LiveLogOS &live_log_os();
    static LiveLogRunner &live_log_runner();

    std::unique_ptr<Ui::Form_activitylog> ui;
    // The only outcome: Save was pressed.
    bool save_clicked = false;

private:
    void _on_save();
    void _on_live_logs();
};
