/*
 * Puts a page over a freshly written CSV file into the shared test window and drives its column
 * header with synthetic mouse events. Construction only creates the page and its tab; load_now()
 * has to run before the gestures and the readers of worksheet records have columns to work on.
 * Each gesture ends with process_events(), so its queued effects have happened when the test looks
 * at selected(), layout() or the status bar.
 */
#include "sheetfixture.h"

#include "test_files.h"

#include "foundation/appstatus.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTableView>
#include <QTest>

#include <algorithm>

// Shared by the fixtures of the program, so each page gets its own id and tab name.
int SheetFixture::next_tab_id = 100;

void process_events()
{
    // processEvents() alone may leave deferred deletions pending, so they are sent explicitly; the
    // second pass handles what those deletions queued.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Values follow from the row index alone, so the content is the same on each run. Index 0 gives
// "1,10.25,Ann,false,2023-01-01,0,0.500,Oslo". Index 5 is the first with a missing price:
// "6,,Fay,true,2023-06-06,35,1.125,Oslo"; the next gaps are at 22 and 39. Days stop at 28, so the
// date is valid in each month.
QByteArray SheetFixture::mixed_csv(int rows)
{
    static const char *const names[] = {"Ann", "Bob", "Cid", "Dee", "Eve", "Fay", "Gus"};
    static const char *const cities[] = {"Oslo", "Lima", "Pune", "Nice", "Kobe"};
    QByteArray csv = "id,price,name,active,day,qty,score,city\n";
    for (int i = 0; i < rows; ++i) {
        const QByteArray price = i % 17 == 5 ? QByteArray() : QByteArray::number(10.25 + i * 1.5, 'f', 2);
        csv += QByteArray::number(i + 1) + ',' + price + ',' + names[i % 7] + ',' + (i % 3 ? "true" : "false") +
               ',' + QStringLiteral("2023-%1-%2").arg(i % 12 + 1, 2, 10, QLatin1Char('0')).arg(i % 28 + 1, 2, 10, QLatin1Char('0')).toLatin1() +
               ',' + QByteArray::number(i * 7 % 50) + ',' + QByteArray::number(0.5 + (i % 9) * 0.125, 'f', 3) + ',' +
               cities[i % 5] + '\n';
    }
    return csv;
}

QString SheetFixture::write_file(const QString &name, const QByteArray &content)
{
    // The leading :: reaches the free function, which the member of the same name hides here.
    return ::write_file(dir, name, content);
}

SheetFixture::SheetFixture(const QByteArray &csv, const QString &file_name)
{
    csv_path = write_file(file_name, csv);
    const int tab_id = next_tab_id++;
    page = Tab::create<TestSheet>(tab_id, QStringLiteral("sheet%1").arg(tab_id),
                              std::make_shared<LocalFileConnConf>(csv_path));
    QTabWidget *holder = test_win().tab_holder;
    holder->setCurrentIndex(holder->addTab(page->tab_widget, page->tab_name()));
    page->is_hidden_tab = false;
    // The key flags are global; a value left by an earlier test would turn a plain click into an
    // extending one.
    appstatus_glbl().ctl_pressed = false;
    appstatus_glbl().shift_pressed = false;
}

SheetFixture::~SheetFixture()
{
    // A test may have released the page itself, in which case only the pending events are left to
    // handle.
    if (page) {
        QTabWidget *holder = test_win().tab_holder;
        if (const int index = holder->indexOf(page->tab_widget); index >= 0)
            holder->removeTab(index);
        page->remove_actions();
        page.reset();
    }
    process_events();
}

// Loads on the calling thread, so the data is there on return; the view is filled before the page
// is declared ready and its toolbar is brought up to date.
void SheetFixture::load_now()
{
    const OPResult result = page->wsm->load(page->conn_conf);
    if (!result.success)
        qFatal("Cannot load the fixture: %s", qPrintable(result.full_text()));
    page->_update_data_tab_with_loaded_data();
    page->hide_tab_is_busy_msg();
    page->set_ready(true);
    page->reset_toolbar_actions();
    process_events();
}

QTableView *SheetFixture::view() const
{
    return page->table_view();
}

QHeaderView *SheetFixture::header() const
{
    return view()->horizontalHeader();
}

QPoint SheetFixture::section_point(int section) const
{
    QHeaderView *h = header();
    // Viewport positions take scrolling into account, so a section scrolled out of sight yields a
    // point outside the viewport.
    return {h->sectionViewportPosition(section) + h->sectionSize(section) / 2, h->height() / 2};
}

void SheetFixture::click(int section, Qt::KeyboardModifiers modifiers)
{
    QTest::mouseClick(header()->viewport(), Qt::LeftButton, modifiers, section_point(section));
    process_events();
}

void SheetFixture::ctrl_click(int section)
{
    // The global flag is set along with the event's modifier, so code that looks at either one
    // sees the key held.
    appstatus_glbl().ctl_pressed = true;
    click(section, Qt::ControlModifier);
    // The key goes up again.
    appstatus_glbl().ctl_pressed = false;
}

void SheetFixture::shift_click(int section)
{
    appstatus_glbl().shift_pressed = true;
    click(section, Qt::ShiftModifier);
    appstatus_glbl().shift_pressed = false;
}

// Leaves the button down, for tests that look at the state between press and release.
void SheetFixture::press(int section)
{
    QTest::mousePress(header()->viewport(), Qt::LeftButton, Qt::NoModifier, section_point(section));
    process_events();
}

void SheetFixture::drag(int from, int to, bool release)
{
    QWidget *viewport = header()->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, section_point(from));
    const int step = from <= to ? 1 : -1;
    // Visits each section on the way, in either direction: from 1 to 3 moves over 2 and 3, from 3
    // to 1 over 2 and 1. With equal ends there is no move at all. The point is computed anew each
    // time, so it follows sections that shift during the drag.
    for (int section = from + step; section != to + step; section += step)
        QTest::mouseMove(viewport, section_point(section));
    if (release)
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, section_point(to));
    process_events();
}

void SheetFixture::right_click(int section)
{
    // Emits the header's signal directly instead of sending a mouse event, then closes the menus
    // it opened so that none stays up for the next step.
    emit header()->customContextMenuRequested(section_point(section));
    process_events();
    for (QMenu *menu : test_win().findChildren<QMenu *>()) {
        if (menu->isVisible())
            menu->close();
    }
    process_events();
}

QStringList SheetFixture::selected() const
{
    return page->get_selected_columns(false, false);
}

QStringList SheetFixture::layout() const
{
    // Sorts a copy, leaving the worksheet's own order alone. The result holds bare names, for
    // example "id", "-price", "name" when price is hidden.
    std::vector<ColViewStat> records = page->wsm->ws->col_view_stat_list;
    std::sort(records.begin(), records.end(),
              [](const ColViewStat &a, const ColViewStat &b) { return a.view_index < b.view_index; });
    QStringList out;
    for (const ColViewStat &r : records)
        out << (r.is_hidden ? QStringLiteral("-") : QString()) + r.col_name;
    return out;
}

// Returns the worksheet's own record, so a write through the reference changes the worksheet. An
// unknown name aborts the test program.
ColViewStat &SheetFixture::record(const QString &col_name) const
{
    ColViewStat *r = page->wsm->ws->col_view_stat(col_name);
    if (!r)
        qFatal("No column %s", qPrintable(col_name));
    return *r;
}

QString SheetFixture::status_bar2()
{
    // The floating label covers the normal one, so its text wins while it is visible and not
    // empty.
    ZLVStatusBar *bar = test_win().statusbar;
    if (bar->floating_status_label && !bar->floating_status_label->text().isEmpty() &&
        bar->floating_status_label->isVisible())
        return bar->floating_status_label->text();
    return bar->status_label->text();
}
