// The client as the launcher starts it (its session, main window and real pages), driven over
// its standard input, for tests that need several clients of one user at once or one that is
// killed. Not a test.
//
//   ZLV_SCRIPTED_ANSWERS="<title>=<button>;..." scripted_client
//
// Every question the client asks is printed as "asked\t<title>\t<text>" and answered with the
// first button queued for its title (Yes, No, Ok, Cancel), or closed with Escape when none is. A
// dialog is printed as "asked\t<title>\t<fields>" (its named line edits as "name=text" and combo
// boxes as "name=item|item", separated by "; "); a queued Ok accepts it as Enter would, anything
// else cancels it. The answers queued at start come from the environment: the command line is
// the client's own. Commands, one a line; each reply ends with a line "ok":
//   open <path>        opens a data file as a worksheet page
//   answer <button> <title>   queues an answer for the next question of that title
//   change <page id>   deletes the page's first column, a step like any other
//   keys <sequence>    the keys pressed in the main window, e.g. "keys Ctrl+S"
//   join <page id>     the page's Join command
//   menu <text>        chooses the main window's File menu command of that text, e.g. "Save As"
//   state              one line a worksheet page: "page\t<id>\t<name>\t<ready>\t<changed>\t
//                      <tab text>\t<autosave>\t<autosave exists>\t<columns>\t<full name>\t
//                      <save location>"
//   close <page id>    closes the page as its tab's close button does
//   quit               closes the main window as the window's close control does
#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "explorer/browserpage.h"
#include "explorer/browserpanel.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "worksheet/sheetpage.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace {

// Queued answers: the title of the question, the button.
QList<std::pair<QString, QMessageBox::StandardButton>> &answers()
{
    static QList<std::pair<QString, QMessageBox::StandardButton>> queued;
    return queued;
}

QMessageBox::StandardButton button_named(const QString &name)
{
    if (name == QLatin1String("Yes"))
        return QMessageBox::Yes;
    if (name == QLatin1String("No"))
        return QMessageBox::No;
    if (name == QLatin1String("Ok"))
        return QMessageBox::Ok;
    return QMessageBox::Cancel;
}

void say(const QString &line)
{
    QString flat = line;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fputs(flat.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString dialog_fields(const QDialog *dialog)
{
    QStringList fields;
    for (const QLineEdit *edit : dialog->findChildren<QLineEdit *>())
        if (!edit->objectName().isEmpty() && !edit->objectName().startsWith(QLatin1String("qt_")))
            fields << edit->objectName() + QLatin1Char('=') + edit->text();
    for (const QComboBox *combo : dialog->findChildren<QComboBox *>()) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        fields << combo->objectName() + QLatin1Char('=') + items.join(QLatin1Char('|'));
    }
    fields.sort();
    return fields.join(QStringLiteral("; "));
}

MainWin *main_win(AppStarter &starter)
{
    return qobject_cast<MainWin *>(starter.main_window.data());
}

WSTab *sheet(AppStarter &starter, const QString &id)
{
    MainWin *win = main_win(starter);
    return win ? dynamic_cast<WSTab *>(win->pagedeck->get_tab(id.toInt())) : nullptr;
}

void run_command(AppStarter &starter, const QString &line)
{
    const QString command = line.section(QLatin1Char(' '), 0, 0);
    const QString argument = line.section(QLatin1Char(' '), 1);
    MainWin *win = main_win(starter);
    if (command == QLatin1String("open")) {
        appstatus_glbl().signal_registry->on_open_sheetpage(argument);
    } else if (command == QLatin1String("answer")) {
        const QString button = argument.section(QLatin1Char(' '), 0, 0);
        answers().append({argument.section(QLatin1Char(' '), 1), button_named(button)});
    } else if (command == QLatin1String("change")) {
        if (WSTab *page = sheet(starter, argument); page && page->wsm && page->wsm->ws) {
            std::vector<ColViewStat> &records = page->wsm->ws->col_view_stat_list;
            for (size_t i = 0; i < records.size(); ++i) {
                records[i].is_selected = i == 0;
                records[i].select_order = i == 0 ? 1 : -1;
            }
            page->on_delete_column();
        }
    } else if (command == QLatin1String("keys") && win) {
        QApplication::setActiveWindow(win);
        QTest::keySequence(win, QKeySequence(argument));
    } else if (command == QLatin1String("menu") && win) {
        for (QAction *action : win->menu_file->actions())
            if (action->text() == argument) {
                action->trigger();
                break;
            }
    } else if (command == QLatin1String("join")) {
        if (WSTab *page = sheet(starter, argument))
            page->on_join();
    } else if (command == QLatin1String("state") && win) {
        for (const std::shared_ptr<Tab> &tab : win->pagedeck->tab_list) {
            auto *page = dynamic_cast<WSTab *>(tab.get());
            if (!page || tab->state() == TabState::DELETED)
                continue;
            const int index = win->tab_holder->indexOf(page->tab_widget);
            const QString autosave = page->_get_autosave_path();
            const DataFrame::Ptr df = page->wsm && page->wsm->ws ? page->wsm->ws->df.get() : DataFrame::Ptr();
            const QStringList columns = df ? df->column_names() : QStringList();
            say(QStringList{QStringLiteral("page"), QString::number(page->tab_id), page->tab_name(),
                            QString::number(int(page->ready())), QString::number(int(page->has_changes())),
                            index < 0 ? QString() : win->tab_holder->tabText(index), autosave,
                            QString::number(int(QFileInfo::exists(autosave))), columns.join(QLatin1Char(',')),
                            page->full_tab_name(), page->save_conn_conf ? page->save_conn_conf->file_path : QString()}
                    .join(QLatin1Char('\t')));
        }
    } else if (command == QLatin1String("save")) {
        // "save ID PATH": the page's worksheet written as a worksheet file, with its data.
        if (WSTab *page = sheet(starter, argument.section(QLatin1Char(' '), 0, 0)); page && page->wsm)
            say(page->wsm->save_ws(LocalFileConnConf(argument.section(QLatin1Char(' '), 1)), true).success
                    ? QStringLiteral("saved")
                    : QStringLiteral("not saved"));
    } else if (command == QLatin1String("close") && win) {
        if (Tab *tab = win->pagedeck->get_tab(argument.toInt()))
            win->pagedeck->close_tab(tab, -1, -1, true);
    } else if (command == QLatin1String("quit") && win) {
        win->close();
    }
    say(QStringLiteral("ok"));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    qt_exception_hook();
    const QStringList initial = qEnvironmentVariable("ZLV_SCRIPTED_ANSWERS").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &entry : initial)
        answers().append({entry.section(QLatin1Char('='), 0, 0), button_named(entry.section(QLatin1Char('='), 1))});

    ModalSeam::set_handler([](const ModalSeam::Request &request) {
        if (request.kind == ModalSeam::Kind::Dialog && request.dialog) {
            say(QStringLiteral("asked\t") + request.title + QLatin1Char('\t') + dialog_fields(request.dialog));
            for (qsizetype i = 0; i < answers().size(); ++i)
                if (answers().at(i).first == request.title) {
                    if (answers().takeAt(i).second != QMessageBox::Ok)
                        break;
                    request.dialog->accept();
                    return ModalSeam::Answer::result(request.dialog->result());
                }
            return ModalSeam::Answer::result(QDialog::Rejected);
        }
        say(QStringLiteral("asked\t") + request.title + QLatin1Char('\t') + request.text);
        if (request.kind != ModalSeam::Kind::MessageBox)
            return ModalSeam::Answer::cancelled();
        for (qsizetype i = 0; i < answers().size(); ++i)
            if (answers().at(i).first == request.title)
                return ModalSeam::Answer::pressed(answers().takeAt(i).second);
        return ModalSeam::Answer::cancelled();
    });
    // No tutorial question and no programs asked about the desktop's theme.
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    AppStarter::env().run_command = [](const QString &, const QStringList &) -> std::optional<QByteArray> {
        return std::nullopt;
    };

    WSTab::register_page_maker();
    register_explorer_panel();
    Exp2Tab::register_page_maker();

    AppStarter starter(&app);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            // The test is gone: so is this client, as a crash would leave it.
            input.setEnabled(false);
            std::_Exit(3);
        }
        pending.append(buffer, int(got));
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            run_guarded("a scripted command", [&] { run_command(starter, line); });
        }
    });
    return starter.start();
}
