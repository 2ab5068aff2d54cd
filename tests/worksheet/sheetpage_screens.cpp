// Renders a worksheet page over a small mixed-type CSV inside the main window, in the light and
// the dark theme, to PNG files: sheetpage_screens <output folder> [dark].
#include "sheetfixture.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "platformbase/iconbank.h"
#include "worksheet/sheetpage.h"
#include "worksheet/sheetpage_dialogs.h"

#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QHeaderView>
#include <QTableView>
#include <QTest>

#include <cstdio>

static void wait_until(const std::function<bool()> &done, int msec = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msec)
        QTest::qWait(20);
}

int main(int argc, char **argv)
{
    const QString out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    // The window would open the arguments as documents.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    app.setStyle(QStringLiteral("Fusion"));
    // No question of the start-up tasks may wait for a user.
    ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });

    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("orders.csv"));
    QFile file(csv);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(SheetFixture::mixed_csv(500));
    file.close();

    WSTab::register_page_maker();
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    MainWin window(&starter, dark, {});
    window.resize(1360, 760);
    window.show();
    QTest::qWait(300);

    appstatus_glbl().signal_registry->on_open_sheetpage(csv);
    WSTab *page = nullptr;
    wait_until([&] {
        page = dynamic_cast<WSTab *>(window.pagedeck->get_current_tab());
        return page && page->ready() && page->gridmodel;
    });
    if (!page || !page->gridmodel)
        return 2;

    window.toggle_welcome(false);
    appstatus_glbl().tab_holder->setCurrentWidget(page->tab_widget);
    QTest::qWait(100);

    // A hidden column, and one numeric column selected with its statistics on screen.
    QTableView *view = page->table_view();
    QHeaderView *header = view->horizontalHeader();
    const auto click = [&](int section, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QPoint point(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                           header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, modifiers, point);
        QTest::qWait(50);
    };
    click(4);
    page->on_toggle_visible_column();
    click(1);
    wait_until([&] { return page->ui->mini_hist_action->isVisible(); }, 5000);
    QTest::qWait(400);

    const QString path = QDir(out_dir).filePath(dark ? QStringLiteral("sheetpage_dark.png")
                                                     : QStringLiteral("sheetpage_light.png"));
    if (!window.grab().save(path))
        return 3;
    std::printf("%s\n", qPrintable(path));

    // The page's boxes: a save dialog left without a destination, and code of a worksheet file
    // that is about to leave, asked about and then declined.
    const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    shoot_boxes_as(out_dir, QStringLiteral("sheet_no_destination_box"), theme);
    page->_on_save_dialog_ok(SaveDialogOutcome{});
    const StepPtr code_step = make_step(StepType::RUN_CODE);
    code_step->code_trust = CodeTrust::UNTRUSTED;
    shoot_boxes_as(out_dir, QStringLiteral("sheet_code_ask_box"), theme);
    page->_code_may_leave({code_step}, QStringLiteral("Export Data"));
    ModalSeam::set_handler({});
    return 0;
}
