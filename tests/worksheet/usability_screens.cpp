// Renders what a user of the keyboard and of small or scaled screens meets on a worksheet page, in
// the light or dark theme, to PNG files: the grid with a column chosen by keys after a split
// (active and inactive window), and the filter, group-by and recipe dialogs as the page opens
// them, each also as the whole screen shows it. usability_screens <output folder> [dark].
// Run it under Xvfb (and QT_SCALE_FACTOR) to see a screen of a given size and scale.
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "dialogs/dialogs_forms.h"
#include "dialogs/filterdialog.h"
#include "dialogs/groupbydialog.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "worksheet/gridmodel.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include <cstdio>

static void wait_until(const std::function<bool()> &done, int msec = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msec)
        QTest::qWait(20);
}

// Shown on screen, its layouts and pending paints done: what a grab then draws is what the user sees.
static void settle(QWidget *widget)
{
    wait_until([widget] { return widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed(); },
               5000);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

static QString out_path;
static QString theme;

static void save(const QPixmap &picture, const QString &name)
{
    const QString path = QDir(out_path).filePath(name + theme + QStringLiteral(".png"));
    if (picture.save(path))
        std::printf("%s\n", qPrintable(path));
}

// The dialog alone and the whole screen it opens on.
static void shoot(QWidget *dialog, const QString &name)
{
    dialog->show();
    settle(dialog);
    save(dialog->grab(), name);
    save(dialog->screen()->grabWindow(0), name + QStringLiteral("_screen"));
    std::printf("%s: %dx%d at %d,%d on %dx%d\n", qPrintable(name), dialog->frameGeometry().width(),
                dialog->frameGeometry().height(), dialog->frameGeometry().x(), dialog->frameGeometry().y(),
                dialog->screen()->availableGeometry().width(), dialog->screen()->availableGeometry().height());
}

int main(int argc, char **argv)
{
    out_path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    int app_argc = 1;
    QApplication app(app_argc, argv);
    prepare_screens_app(app);

    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("films.csv"));
    QFile file(csv);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    QByteArray text = "Title,Release Date,Genre,Budget,Gross,Rating\n";
    const char *const genres[] = {"Drama", "Comedy", "Action"};
    for (int r = 0; r < 200; ++r)
        text += "Film " + QByteArray::number(r) + ",Mar " + QByteArray::number(r % 28 + 1) + " " +
                QByteArray::number(1990 + r % 30) + "," + genres[r % 3] + "," + QByteArray::number(1000 + r * 37) +
                "," + QByteArray::number(5000 + r * 91) + "," + QByteArray::number(5 + r % 5) + "\n";
    file.write(text);
    file.close();

    WSTab::register_page_maker();
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    MainWin window(&starter, dark, {});
    const QSize room = window.screen()->availableGeometry().size() - QSize(20, 60);
    window.resize(QSize(1200, 700).boundedTo(room));
    window.move(window.screen()->availableGeometry().topLeft());
    window.show();
    settle(&window);

    appstatus_glbl().signal_registry->on_open_sheetpage(csv);
    WSTab *page = nullptr;
    wait_until([&] {
        page = dynamic_cast<WSTab *>(window.pagedeck->get_current_tab());
        return page && page->ready() && page->gridmodel;
    });
    if (!page)
        return 2;
    window.toggle_welcome(false);
    appstatus_glbl().tab_holder->setCurrentWidget(page->tab_widget);
    settle(&window);

    // Split the release dates with the keyboard: Ctrl+Space on a cell of the column, then the
    // split, answered with a blank.
    QTableView *view = page->table_view();
    view->setFocus();
    view->setCurrentIndex(view->model()->index(2, 1));
    QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
    ModalSeam::set_handler([](const ModalSeam::Request &request) {
        return request.kind == ModalSeam::Kind::Text ? ModalSeam::Answer::ok(QStringLiteral(" "))
                                                     : ModalSeam::Answer::cancelled();
    });
    page->on_split_column();
    wait_until([&] { return page->ready() && page->gridmodel && page->gridmodel->columnCount() == 9; });
    cancel_screens_modals();
    settle(&window);
    // The parts come right after the release dates.
    QHeaderView *header = view->horizontalHeader();
    for (int c = 2; c < 5; ++c)
        header->resizeSection(c, 80);
    // The parts are chosen by keys: Ctrl+Space on the first, Shift+Right twice.
    view->setCurrentIndex(view->model()->index(3, 2));
    QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    settle(&window);
    save(window.grab(), QStringLiteral("grid_keys"));

    // Another window in front: the grid keeps its selection and header colours.
    QWidget other;
    other.resize(200, 100);
    other.move(window.geometry().bottomRight() - QPoint(200, 100));
    other.show();
    other.activateWindow();
    QApplication::setActiveWindow(&other);
    wait_until([&] { return QApplication::activeWindow() == &other; }, 2000);
    settle(&window);
    save(window.grab(), QStringLiteral("grid_inactive"));
    other.hide();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    wait_until([&] { return QApplication::activeWindow() == &window; }, 2000);
    settle(&window);

    // The page's dialogs as its commands open them.
    ModalSeam::set_handler([](const ModalSeam::Request &request) {
        if (request.kind != ModalSeam::Kind::Dialog || !request.dialog)
            return ModalSeam::Answer::cancelled();
        if (auto *filter = qobject_cast<FilterDialog *>(request.dialog)) {
            filter->ui->filterTextEdit->setPlainText(QStringLiteral("col[Budget] > 2000\nand col[Genre] == 'Drama'"));
            shoot(filter, QStringLiteral("filter_dialog"));
        } else if (auto *group_by = qobject_cast<GroupByDialog *>(request.dialog)) {
            group_by->ui->groupBy1ComboBox->setCurrentText(QStringLiteral("Genre"));
            group_by->ui->summary1ComboBox->setCurrentText(QStringLiteral("Gross"));
            group_by->arr_summary_combo.value(0)->setCurrentText(QStringLiteral("Budget"));
            shoot(group_by, QStringLiteral("groupby_dialog"));
        } else {
            shoot(request.dialog, QStringLiteral("steps_dialog"));
        }
        request.dialog->hide();
        return ModalSeam::Answer::result(QDialog::Rejected);
    });
    page->clear_selection();
    page->on_filter();
    page->on_group_by();
    page->on_steps();

    // A workbook of two sheets: the real question, shot and then cancelled.
    const QString book = dir.filePath(QStringLiteral("budget.xlsx"));
    {
        ZipWriter zip(book);
        zip.add(QStringLiteral("xl/workbook.xml"),
                "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
                "<sheet name=\"2024\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"2025 plan\" sheetId=\"2\" r:id=\"rId2\"/>"
                "</sheets></workbook>");
        zip.add(QStringLiteral("xl/_rels/workbook.xml.rels"),
                "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/a.xml\"/>"
                "<Relationship Id=\"rId2\" Target=\"worksheets/b.xml\"/></Relationships>");
        for (const char *entry : {"xl/worksheets/a.xml", "xl/worksheets/b.xml"})
            zip.add(QString::fromLatin1(entry), "<worksheet><sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>v</t></is>"
                                                "</c></row><row r=\"2\"><c><v>1</v></c></row></sheetData></worksheet>");
        zip.close();
    }
    ModalSeam::set_handler({});
    QTimer::singleShot(800, [] {
        if (QWidget *question = QApplication::activeModalWidget()) {
            shoot(question, QStringLiteral("sheet_question"));
            question->close();
        }
    });
    appstatus_glbl().signal_registry->on_open_sheetpage(book);
    return 0;
}
