// Renders the code page in its three modes (after a test in the client) and the recipe dialog to
// PNG files in the light or the dark theme: codepage_screens <output folder> <csv> [dark].
#include "testmainwin.h"

#include "dialogs/recipedialog.h"
#include "pages/codepage.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"
#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include "dialogs/standalone_forms.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

// Writes one widget as name + ".png" into the folder. The widget stays shown afterwards, and a
// window that never becomes active costs only a warning: the picture is still taken.
static void save(QWidget *widget, const QString &folder, const QString &name)
{
    widget->show();
    // An inactive window draws with the palette's inactive colours; show what a user sees.
    widget->activateWindow();
    if (!QTest::qWaitForWindowActive(widget))
        qWarning("%s: the window did not become active", qPrintable(name));
    // Keeps the event loop running for a moment so that pending layouts and repaints land before
    // the grab.
    QTest::qWait(200);
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// These three are filled in by main before run_in_test_window calls render, whose signature has no
// room for them.
static QString out_dir;
static QString csv_path;
static QString theme;

// Runs inside the test window. Returns 1 as soon as the sheet or the code test takes longer than
// 30 seconds, leaving the later pictures unmade, and 0 at the end.
static int render(int, char **)
{
    auto sheet = Tab::create<WSTab>(1, QStringLiteral("Sales Q1"), std::make_shared<LocalFileConnConf>(csv_path));
    test_win().tab_holder->addTab(sheet->tab_widget, sheet->tab_name());
    sheet->is_hidden_tab = false;
    sheet->open();
    // The sheet has to be ready first: the code pages take it as their source and the recipe below
    // starts from its steps.
    if (!QTest::qWaitFor([&] { return sheet->ready(); }, 30000))
        return 1;
    test_win().resize(1100, 760);

    for (const QString &mode : {QStringLiteral("python"), QStringLiteral("sql"), QStringLiteral("gpt")}) {
        // The id comes from the length of the mode: python gives 16, sql and gpt both give 13.
        // Each page is deleted before the next one is made.
        auto page = Tab::create<CodeTab>(10 + int(mode.size()), sheet->tab_name() + QLatin1Char(' ') + mode,
                                         sheet.get(), mode);
        page->open();
        const int index = test_win().tab_holder->addTab(page->tab_widget, page->icon(), page->tab_name());
        test_win().tab_holder->setCurrentIndex(index);
        page->is_hidden_tab = false;
        if (mode == QLatin1String("python")) {
            page->sample_size_edit->setText(QStringLiteral("100"));
            page->test_code_button->click();
            // The button being enabled again is taken as the end of the test run, so the picture
            // shows its result.
            if (!QTest::qWaitFor([&] { return page->test_code_button->isEnabled(); }, 30000))
                return 1;
        } else if (mode == QLatin1String("gpt")) {
            page->gpt_text_edit->setPlainText(QStringLiteral("Average price per region"));
        }
        save(&test_win(), out_dir, QStringLiteral("code_") + mode + theme);
        page->delete_page();
        page->remove_actions();
    }

    StepList recipe = sheet->wsm->ws->step_list;
    recipe << sheetrules::make_filter_step(QStringLiteral("col[price] > 2"))
           << sheetrules::make_code_step(QStringLiteral("def f(df):\n    return df\n"), false, {}, false)
           << sheetrules::make_code_step(QStringLiteral("SELECT * FROM \"sales_q1\""), true, QStringLiteral("sales_q1"), false)
           << make_step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("price")}}});
    StepsDialog dialog(&test_win(), recipe);
    // Rows count from zero, so this selects the third step and then removes it; the picture shows
    // the list after a removal.
    dialog.ui->stepsListWidget->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
    dialog.ui->removeStep->click();
    save(&dialog, out_dir, QStringLiteral("recipe") + theme);
    StepsDialog review(&test_win(), recipe, {}, sheet->tab_name(), 1,
                       QStringLiteral("DELETE COLUMNS col[qty]\nRENAME COLUMN col[price] TO 'unit price'\nBAD LINE"));
    save(&review, out_dir, QStringLiteral("recipe_dataprep") + theme);
    return 0;
}

int main(int argc, char **argv)
{
    out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    csv_path = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const bool dark = argc > 3 && QByteArray(argv[3]) == "dark";
    // Qt is told of the program name alone, so the folder and the theme word are not taken for its
    // own options. QApplication keeps a reference to this variable, which therefore has to outlive
    // it.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    prepare_screens_app(app);
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    return run_in_test_window(app_argc, argv, {render});
}
