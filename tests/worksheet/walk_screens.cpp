// Walks a new user's road in the main window and renders each stop to PNG (not a test): a CSV
// opened, a column converted and one deleted, a formula through the formula editor (first one it
// cannot read), the data exported through the save dialog to every data format and each export
// opened again. walk_screens <output folder> [dark]. Prints each picture and each file written.
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "worksheet/sheetpage.h"

#include "dialogs/dialogs_forms.h"
#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"
#include "dialogs/savedialog.h"

#include "zelvorantcore/sheetmgr/wsm.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

// Runs the event loop in 20 ms steps until the condition holds or the time is up. The condition is
// asked once more for the result, so it must bear repeated calls, and one that turns true during
// the last step still counts.
static bool wait_until(const std::function<bool()> &done, int msec = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msec)
        QTest::qWait(20);
    return done();
}

// The stops work in order on what the earlier ones left. Exit codes tell where the walk ended: 1
// when the sample CSV cannot be opened for writing, 2 when it gives no page, 4 for an export not
// found on disk, 5 for an export that gives no page.
int main(int argc, char **argv)
{
    const QString out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    // With a count of 1, Qt sees the program name alone and not the folder or the theme word.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    app.setStyle(QStringLiteral("Fusion"));
    cancel_screens_modals();

    // Declared before the starter and the window, so it is destroyed after them and the files
    // outlive the pages that read them.
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("visits.csv"));
    QFile file(csv);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    // The rows hold awkward cases: a comma inside quotes, a missing number, empty notes, a
    // non-ASCII city and a leap day.
    file.write("city,day,visitors,note\nOslo,2014-08-11,120,first\nLima,2014-08-12,80,\n"
               "\"Pune, MH\",2014-08-13,,rain\nÅre,2020-02-29,45,leap\n");
    file.close();

    WSTab::register_page_maker();
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    MainWin window(&starter, dark, {});
    window.resize(1360, 760);
    window.show();
    window.toggle_welcome(false);
    QTest::qWait(300);

    const auto current_page = [&] { return dynamic_cast<WSTab *>(window.pagedeck->get_current_tab()); };
    // The page in front beforehand is remembered because it may be ready already and would pass at
    // once for the new one. The result is null when no other worksheet page came to the front in
    // time.
    const auto open = [&](const QString &path) -> WSTab * {
        WSTab *const before = current_page();
        appstatus_glbl().signal_registry->on_open_sheetpage(path);
        WSTab *page = nullptr;
        wait_until([&] {
            page = current_page();
            return page && page != before && page->state() == TabState::READY && page->ready() && page->gridmodel;
        });
        if (page == before)
            return nullptr;
        return page;
    };
    const auto shoot = [&](const QString &name) {
        QTest::qWait(300);
        const QString path = QDir(out_dir).filePath(name + theme + QStringLiteral(".png"));
        window.grab().save(path);
        std::printf("%s\n", qPrintable(path));
    };
    // Marks the column directly in the sheet's view records, without clicks. One match gets order
    // 1 and the others -1, so an earlier choice is dropped; a name not in the list leaves nothing
    // selected.
    const auto select = [](WSTab *page, const QString &column) {
        for (ColViewStat &record : page->wsm->ws->col_view_stat_list) {
            record.is_selected = record.col_name == column;
            record.select_order = record.is_selected ? 1 : -1;
        }
    };

    WSTab *page = open(csv);
    if (!page)
        return 2;
    shoot(QStringLiteral("walk_1_opened"));

    // Convert the day column to text, then delete the note column.
    ModalSeam::set_handler([](const ModalSeam::Request &request) {
        if (request.kind == ModalSeam::Kind::Item)
            return ModalSeam::Answer::ok(QStringLiteral("Text"));
        return ModalSeam::Answer::cancelled();
    });
    select(page, QStringLiteral("day"));
    page->on_convert_column_type();
    // The deletion must not start while the conversion is still running on the same page.
    wait_until([&] { return page->ready(); });
    cancel_screens_modals();
    select(page, QStringLiteral("note"));
    page->on_delete_column();
    wait_until([&] { return page->ready(); });
    shoot(QStringLiteral("walk_2_steps"));

    // The formula editor: OK on a formula it cannot read shows why and stays; corrected, it runs.
    ModalSeam::set_handler([&](const ModalSeam::Request &request) {
        // The cast gives null for a request without a formula dialog. Message boxes are handled
        // first, since the first OK click below raises one while this handler is still busy with
        // the editor, and so enters it a second time.
        auto *dialog = qobject_cast<FormulaDialog *>(request.dialog);
        if (request.kind == ModalSeam::Kind::MessageBox && request.dialog) {
            save_dialog_shot(request.dialog, out_dir, QStringLiteral("walk_3_formula_error_box") + theme);
            std::printf("box: \"%s\" %s\n", qPrintable(request.title), qPrintable(request.text));
            return ModalSeam::Answer::cancelled();
        }
        if (!dialog)
            return ModalSeam::Answer::cancelled();
        dialog->show();
        dialog->ui->newColumnNameLineEdit->setText(QStringLiteral("double_visitors"));
        // Two operators in a row leave the first without a right operand, so this cannot be
        // parsed.
        dialog->ui->formulaTextEdit->setPlainText(QStringLiteral("col[visitors] +* 2"));
        dialog->ui->okPushButton->click();
        QTest::qWait(200);
        dialog->grab().save(QDir(out_dir).filePath(QStringLiteral("walk_3_formula_kept") + theme + QStringLiteral(".png")));
        dialog->ui->formulaTextEdit->setPlainText(QStringLiteral("col[visitors] * 2"));
        dialog->ui->okPushButton->click();
        // The second click has already set the dialog's result, which is passed on as the answer.
        return ModalSeam::Answer::result(dialog->result());
    });
    page->on_formula();
    wait_until([&] { return page->ready(); });
    cancel_screens_modals();
    shoot(QStringLiteral("walk_4_formula"));

    // Save As with a data file picked in the dialog's file chooser: every data format.
    QStringList exported;
    // Only the file name changes between rounds, so its ending is what selects the format.
    for (const char *name : {"visits_out.csv", "visits_out.xlsx", "visits_out.json", "visits_out.parquet"}) {
        const QString target = dir.filePath(QString::fromLatin1(name));
        // Fresh for each round, so the file chooser is answered with the target once; a repeated
        // question falls through to the code below.
        bool chosen = false;
        ModalSeam::set_handler([&](const ModalSeam::Request &request) {
            if (request.kind == ModalSeam::Kind::SaveFileName && !chosen) {
                chosen = true;
                return ModalSeam::Answer::ok(target);
            }
            auto *dialog = qobject_cast<SaveDialog *>(request.dialog);
            if (!dialog)
                return ModalSeam::Answer::cancelled();
            // Browse comes before OK: its click asks for a file name through this same handler,
            // which puts the target into the dialog that OK then accepts.
            dialog->ui->output_conn_browse_button->click();
            dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            return ModalSeam::Answer::result(dialog->result());
        });
        page->save(SaveMode::SAVE_AS);
        wait_until([&] { return page->ready(); });
        cancel_screens_modals();
        // A page is also ready after a save that did nothing, so the file itself is the proof.
        if (!QFileInfo::exists(target)) {
            std::printf("not written: %s\n", qPrintable(target));
            return 4;
        }
        std::printf("written: %s\n", qPrintable(target));
        exported << target;
    }
    shoot(QStringLiteral("walk_5_exported"));

    int n = 6;
    for (const QString &path : exported) {
        WSTab *reopened = open(path);
        if (!reopened) {
            std::printf("not reopened: %s\n", qPrintable(path));
            return 5;
        }
        std::printf("reopened %s: %s\n", qPrintable(QFileInfo(path).fileName()),
                    qPrintable(reopened->wsm->ws->df.get()->dtype_names().join(QLatin1Char(','))));
        // Numbering goes on from the five stops above: the CSV gives walk_6_reopened_csv and the
        // Parquet file walk_9_reopened_parquet, each followed by the theme.
        shoot(QStringLiteral("walk_%1_reopened_%2").arg(n++).arg(QFileInfo(path).suffix()));
    }
    // The exported files stay for another reader to check.
    const QString keep = QDir(out_dir).filePath(QStringLiteral("walk_files") + theme);
    QDir().mkpath(keep);
    for (const QString &path : exported) {
        // QFile::copy does not overwrite, so without this a second run into the same folder would
        // keep the old export.
        QFile::remove(QDir(keep).filePath(QFileInfo(path).fileName()));
        QFile::copy(path, QDir(keep).filePath(QFileInfo(path).fileName()));
    }
    ModalSeam::set_handler({});
    return 0;
}
