/*
 * Keeps the main window's pages as shared pointers in tab_list and mirrors the shown ones in a
 * QTabWidget. A new page gets a fresh id and a unique name, is made by the page factory, opened
 * and then added; the id in its widget's object name leads from a tab position back to the page.
 * The tab widget's currentChanged signal hands focus and toolbar actions from one page to the
 * next. Closing hides a single page for later use, or deletes other pages and leaves a placeholder
 * with the same id. The tab widget must exist before the manager is constructed.
 */
#include "pagedeck.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/shared.h"
#include "pageframe/pagedeck_factory.h"
#include "pageframe/tab.h"

#include "foundation/savemode.h"
#include "common/commonwidgets_statusbar.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QMainWindow>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>

#include <stdexcept>

namespace {

const QString NO_UNIQUE_NAME =
    QStringLiteral("Worksheet name exist and could not create a new name. Please close other worksheets");
// Bounds the search for a free name, so that it ends in an exception instead of running on without
// limit.
constexpr int MAX_NAME_TRIES = 10000;

// Accepts '0' to '9' and no other Unicode digits, because increment_decimal counts by adding one
// to the character code. Empty text is no number.
bool is_ascii_digits(const QString &text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty();
}

// Adds one to a decimal number of any length; leading zeros go.
QString increment_decimal(const QString &digits)
{
    QString number = digits;
    while (number.size() > 1 && number.front() == QLatin1Char('0'))
        number.remove(0, 1);
    // Works on text, so no length overflows. The carry runs from the right: "129" becomes "130",
    // "007" is first cut to "7" and becomes "8", and "99" turns to "00" before the line after the
    // loop puts a 1 in front, giving "100".
    for (qsizetype i = number.size() - 1; i >= 0; --i) {
        if (number[i] != QLatin1Char('9')) {
            number[i] = QChar(number[i].unicode() + 1);
            return number;
        }
        number[i] = QLatin1Char('0');
    }
    return QLatin1Char('1') + number;
}

} // namespace

TabManager::TabManager() :
    logger(log_manager_glbl().get_logger()),
    appstatus(appstatus_glbl()),
    appsettings(appsettings_glbl()),
    icons(icons_glbl()),
    alertbox(appstatus.mainframe.data()),
    _context(std::make_unique<QObject>())
{
    // Connecting needs _context, which the initializer list has created by now.
    _connect_actions();
    _connect_to_events();
}

TabManager::~TabManager()
{
    // The window's widgets go after the manager; its pages must not outlive them.
    _context.reset();
    // With _context gone, the currentChanged connection is gone too, so tab changes during the
    // teardown no longer run the pages' focus hooks. The pointers to single pages are cleared
    // before the list that holds the pages.
    single_explore2_tab = nullptr;
    single_fleetpage = nullptr;
    tab_list.clear();
}

QMainWindow *TabManager::mainframe() const
{
    return appstatus.mainframe.data();
}

QTabWidget *TabManager::tab_holder() const
{
    return appstatus.tab_holder.data();
}

// ---------------------------------------------------------------------------------------------
// Lookups

Tab *TabManager::get_tab(int tab_id) const
{
    // The id of a closed page still finds something: its placeholder, which keeps both the id and
    // the list position. A non-null result is therefore not proof that the page is open.
    for (const std::shared_ptr<Tab> &tab : tab_list) {
        if (tab->tab_id == tab_id)
            return tab.get();
    }
    return nullptr;
}

Tab *TabManager::get_tab_by_name(const QString &tab_name) const
{
    for (const std::shared_ptr<Tab> &tab : tab_list) {
        if (tab->tab_name() == tab_name)
            return tab.get();
    }
    return nullptr;
}

namespace {

int page_id_of_widget(const QWidget *widget)
{
    if (!widget)
        return -1;
    const QString name = widget->objectName();
    const qsizetype separator = name.indexOf(QLatin1Char('_'));
    bool ok = false;
    // "tab_12" gives 12. "12" has no underscore and "tab_a_3" leaves "a_3", so both give -1, the
    // value that callers read as no page.
    const int tab_id = name.mid(separator + 1).toInt(&ok);
    return ok && separator >= 0 ? tab_id : -1;
}

} // namespace

int TabManager::get_tab_id(int tab_holder_index) const
{
    // A position outside the tab bar yields a null widget, and so -1.
    return page_id_of_widget(tab_holder()->widget(tab_holder_index));
}

int TabManager::get_current_tab_id() const
{
    const int index = tab_holder()->currentIndex();
    if (index < 0)
        return -1;
    return page_id_of_widget(tab_holder()->widget(index));
}

Tab *TabManager::get_current_tab() const
{
    const int tab_id = get_current_tab_id();
    return tab_id >= 0 ? get_tab(tab_id) : nullptr;
}

Tab *TabManager::get_current_sheetpage() const
{
    Tab *tab = get_current_tab();
    // Null both when no page is current and when the current page is not a worksheet; dynamic_cast
    // accepts a null pointer.
    return dynamic_cast<WorksheetPageOps *>(tab) ? tab : nullptr;
}

std::optional<int> TabManager::_get_tab_index_of(const Tab *tab) const
{
    // A hidden page stays in tab_list but has no position here, so the result can be empty for a
    // valid page.
    const int index = tab_holder()->indexOf(tab->tab_widget);
    if (index > -1)
        return index;
    return std::nullopt;
}

int TabManager::_tab_name_count(const QString &tab_name) const
{
    int count = 0;
    for (const std::shared_ptr<Tab> &tab : tab_list) {
        if (tab->tab_name() == tab_name)
            ++count;
    }
    return count;
}

bool TabManager::_tab_name_exists(const QString &tab_name) const
{
    return get_tab_by_name(tab_name) != nullptr;
}

QList<std::shared_ptr<WorksheetManager>> TabManager::get_active_wsm_list() const
{
    QList<std::shared_ptr<WorksheetManager>> wsm_list;
    // Walks tab_list instead of the tab bar, so the result is in the order of creation and not of
    // the visible tabs.
    for (const std::shared_ptr<Tab> &tab : tab_list) {
        if (auto *sheetpage = dynamic_cast<WorksheetPageOps *>(tab.get()))
            wsm_list.append(sheetpage->page_wsm());
    }
    return wsm_list;
}

int TabManager::open_page_count() const
{
    int count = 0;
    for (const std::shared_ptr<Tab> &tab : tab_list) {
        if (!tab->is_hidden_tab)
            ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Names

QString TabManager::_increment_tab_name(const QString &tab_name)
{
    // Just a number after the last blank is counted up: "Sheet 9" becomes "Sheet 10", while
    // "Sheet" and "Sheet2" become "Sheet 2" and "Sheet2 2".
    const qsizetype blank = tab_name.lastIndexOf(QLatin1Char(' '));
    if (blank >= 0) {
        const QString number = tab_name.mid(blank + 1);
        if (is_ascii_digits(number))
            return tab_name.left(blank + 1) + increment_decimal(number);
    }
    return tab_name + QStringLiteral(" 2");
}

QString TabManager::_get_session_unique_tab_name(const QString &tab_name, const Tab *except) const
{
    // `except` leaves one page out of the comparison, so a page being renamed does not clash with
    // its own present name. Placeholders of closed pages do take part, under their "_deleted"
    // names.
    const auto taken = [this, except](const QString &name) {
        for (const std::shared_ptr<Tab> &tab : tab_list)
            if (tab.get() != except && tab->tab_name() == name)
                return true;
        return false;
    };
    QString name = TextUtil::clean_tab_name(tab_name.isEmpty() ? QStringLiteral("Sheet") : tab_name);
    // With "Sheet" and "Sheet 2" taken, the loop tries both and returns "Sheet 3". The name is
    // cleaned once, before counting starts.
    for (int tries = 0; tries <= MAX_NAME_TRIES; ++tries) {
        if (!taken(name))
            return name;
        name = _increment_tab_name(name);
    }
    throw std::out_of_range(NO_UNIQUE_NAME.toStdString());
}

void TabManager::_update_tab_name_to_be_session_unique(Tab *tab)
{
    tab->set_tab_name(TextUtil::clean_tab_name(tab->tab_name()));
    int tries = 0;
    // The page must already be in tab_list: its own entry makes a count of 1, so a count above 1
    // means that another page has the same name.
    while (tries <= MAX_NAME_TRIES && _tab_name_count(tab->tab_name()) > 1) {
        tab->set_tab_name(_increment_tab_name(tab->tab_name()));
        ++tries;
    }
    if (tries > MAX_NAME_TRIES)
        throw std::out_of_range(NO_UNIQUE_NAME.toStdString());
}

QString TabManager::generate_tab_name_from_file_path(const QString &file_path) const
{
    return _get_session_unique_tab_name(TextUtil::clean_tab_name(_page_name_of_file(file_path)));
}

QString TabManager::_page_name_of_file(const QString &file_path)
{
    // The last component by Windows rules on every system: both separators, no drive.
    QString base_name = file_path;
    // "C:\data\sales.csv" and "C:sales.csv" both lose the two drive characters, so the second,
    // which has no separator, still gives "sales.csv".
    if (base_name.size() >= 2 && base_name.at(1) == QLatin1Char(':') && base_name.at(0).isLetter())
        base_name = base_name.mid(2);
    const qsizetype separator =
        std::max(base_name.lastIndexOf(QLatin1Char('/')), base_name.lastIndexOf(QLatin1Char('\\')));
    base_name = base_name.mid(separator + 1);
    // The extension goes, unless only dots come before its dot ('.csv' stays).
    const qsizetype dot = base_name.lastIndexOf(QLatin1Char('.'));
    // "sales.2024.csv" becomes "sales.2024". For ".csv" the dot is at 0 and the name stays;
    // "..csv" enters the loop, finds nothing but dots and stays as well.
    if (dot > 0) {
        bool only_dots_before = true;
        for (qsizetype i = 0; i < dot; ++i) {
            if (base_name.at(i) != QLatin1Char('.')) {
                only_dots_before = false;
                break;
            }
        }
        if (!only_dots_before)
            base_name = base_name.left(dot);
    }
    return base_name;
}

void TabManager::show_status_bar(const QString &msg, std::optional<int> timeout_msec)
{
    int msecs = timeout_msec.value_or(0);
    // Without a positive timeout, the display time grows with the message. toUcs4 counts code
    // points, so an emoji stored as two UTF-16 units counts once.
    if (msecs <= 0)
        msecs = AppDef::STATUS_DISPLAY_LETTER_PER_MSEC * int(msg.toUcs4().size());
    if (ZLVStatusBar *statusbar = app_statusbar(appstatus))
        statusbar->showMessage(msg, msecs);
}

// ---------------------------------------------------------------------------------------------
// Adding and showing pages

void TabManager::add_tab(const std::shared_ptr<Tab> &tab, std::optional<int> tab_index, bool display_immediately)
{
    // A page shown again is already in the list and must not be entered twice. A new one is
    // entered before its widget is inserted, because inserting the first tab makes it current and
    // the change handler looks for the page in tab_list.
    if (!_shared(tab.get())) {
        tab_list.append(tab);
        _update_tab_name_to_be_session_unique(tab.get());
    }
    QTabWidget *holder = tab_holder();
    // The single pages ignore tab_index and become current whatever display_immediately says.
    if (dynamic_cast<CloudPageOps *>(tab.get()) || dynamic_cast<ExplorePageOps *>(tab.get())) {
        _display_singleton_tab(tab.get());
    } else {
        const QIcon icon = tab->icon();
        // QTabWidget appends when the position is -1.
        const int index = tab_index.value_or(-1);
        if (icon.isNull())
            holder->insertTab(index, tab->tab_widget, tab->tab_name());
        else
            holder->insertTab(index, tab->tab_widget, icon, tab->tab_name());
        tab->is_hidden_tab = false;
    }
    // Set after the insertion, since indexOf finds a position just for a widget that the tab bar
    // holds.
    holder->setTabToolTip(holder->indexOf(tab->tab_widget), tab->tool_tip);
    if (display_immediately)
        holder->setCurrentWidget(tab->tab_widget);
}

void TabManager::_display_singleton_tab(Tab *tab)
{
    QTabWidget *holder = tab_holder();
    // A single page that is already in the tab bar is just brought to the front; inserting happens
    // when it was hidden.
    if (tab->is_hidden_tab) {
        tab->is_hidden_tab = false;
        if (dynamic_cast<ExplorePageOps *>(tab)) {
            holder->addTab(tab->tab_widget, icons.explore_icon, tab->tab_name());
        } else if (dynamic_cast<CloudPageOps *>(tab)) {
            const int position = single_explore2_tab && !single_explore2_tab->is_hidden_tab ? 1 : 0;
            holder->insertTab(position, tab->tab_widget, icons.cloud_icon, tab->tab_name());
        } else {
            throw ZLVError(QStringLiteral("Unknown singleton tab type"));
        }
    }
    holder->setCurrentWidget(tab->tab_widget);
}

void TabManager::_display_tab(Tab *tab)
{
    tab_holder()->setCurrentWidget(tab->tab_widget);
}

void TabManager::_on_display_tab(int tab_id)
{
    if (Tab *tab = get_tab(tab_id))
        _display_tab(tab);
}

void TabManager::_connect_actions()
{
    // _context is the receiver of the connection, so destroying it disconnects the lambda, which
    // captures `this`.
    QObject::connect(tab_holder(), &QTabWidget::currentChanged, _context.get(), [this](int) {
        _on_tab_holder_changed();
    });
}

void TabManager::_on_tab_holder_changed()
{
    try {
        const int new_tab_id = get_current_tab_id();
        previous_tab_id = active_tab_id;
        active_tab_id = new_tab_id;
        if (ZLVStatusBar *statusbar = app_statusbar(appstatus))
            statusbar->clearMessage();
        // A copy: a page's hooks may add pages to the list.
        const QList<std::shared_ptr<Tab>> pages = tab_list;
        // Two passes, so that the old page has given up its actions and focus before the new page
        // adds its own, whatever their order in the list. With one pass, a page later in the list
        // could lose focus after its successor had gained it.
        for (const std::shared_ptr<Tab> &tab : pages) {
            tab->remove_actions();
            if (tab->tab_id == previous_tab_id) {
                tab->set_has_focus(false);
                tab->lost_focus();
            }
        }
        for (const std::shared_ptr<Tab> &tab : pages) {
            if (tab->tab_id != active_tab_id)
                continue;
            tab->set_has_focus(true);
            tab->insert_actions();
            tab->reset_toolbar_actions();
            tab->gained_focus();
            appstatus.signal_registry->on_mainframe_toggle_actions(tab->get_mainframe_actions_to_hide());
        }
    } catch (...) {
        logger.error(QStringLiteral("Could not handle tab change"), true);
        alertbox.error(QStringLiteral("Could not handle tab change"), {.details = exception_text()});
    }
}

// ---------------------------------------------------------------------------------------------
// Closing, removing and deleting

bool TabManager::can_safely_close_tabs()
{
    // Just asks; nothing is closed here. With the warning switched off, the answer is true without
    // looking at the pages.
    if (!appsettings.confirmation_settings__warn_for_unsaved_while_closing())
        return true;
    bool has_unsaved_work = false;
    for (const std::shared_ptr<Tab> &tab : tab_list) {
        if (tab->has_changes()) {
            has_unsaved_work = true;
            break;
        }
    }
    if (!has_unsaved_work)
        return true;
    const auto reply = alertbox.question(
        QStringLiteral("You have unsaved work.\n\nDo you still want to close the app?"),
        {.title = QStringLiteral("Not Saved"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::No});
    return reply == MsgBox::Yes;
}

// The page is chosen by `tab`, then by position, then by id, and with none of these given, it is
// the current page. A position replaces the id passed along with it.
void TabManager::close_tab(Tab *tab, int tab_id, int tab_holder_index, bool ask_close_confirmation)
{
    if (!tab) {
        // A stale id or position closes nothing rather than some other page.
        const bool asked_for_a_page = tab_holder_index >= 0 || tab_id >= 0;
        if (tab_holder_index >= 0)
            tab_id = get_tab_id(tab_holder_index);
        if (tab_id >= 0)
            tab = get_tab(tab_id);
        if (!tab && asked_for_a_page)
            return;
        if (!tab)
            tab = get_current_tab();
        if (!tab)
            return;
    }

    // A question appears when the setting is on, the page has changes and the caller asked for
    // confirmation. Worksheets offer No as the default, code pages Yes.
    const bool warn = appsettings.confirmation_settings__warn_for_unsaved_while_closing();
    if (dynamic_cast<WorksheetPageOps *>(tab)) {
        if (warn && tab->has_changes() && ask_close_confirmation) {
            const auto reply = alertbox.question(
                QStringLiteral("Worksheet is not saved.\n\nDo you still want to close it?"),
                {.title = QStringLiteral("Not Saved"),
                 .buttons = MsgBox::Yes | MsgBox::No,
                 .default_button = MsgBox::No});
            if (reply != MsgBox::Yes)
                return;
        }
    } else if (auto *scriptpage = dynamic_cast<CodePageOps *>(tab)) {
        if (warn && tab->has_changes() && ask_close_confirmation) {
            const auto reply = alertbox.question(
                QStringLiteral("Your ") + (scriptpage->page_is_sql() ? QStringLiteral("SQL") : QStringLiteral("code")) +
                    QStringLiteral(" is not applied to the worksheet.\nAre you sure you want to close it?"),
                {.title = QStringLiteral("Code not Applied"),
                 .buttons = MsgBox::Yes | MsgBox::No,
                 .default_button = MsgBox::Yes});
            if (reply != MsgBox::Yes)
                return;
        }
    }

    // The explore and cloud pages are kept in tab_list, hidden, so that _display_singleton_tab can
    // show them again; other pages are destroyed.
    if (dynamic_cast<ExplorePageOps *>(tab) || dynamic_cast<CloudPageOps *>(tab))
        remove_tab(tab);
    else
        delete_tab(tab);

    if (tab_holder()->count() == 0 && appstatus.toolbar)
        appstatus.toolbar->setVisible(true);
}

void TabManager::remove_tab(Tab *tab)
{
    if (!tab)
        tab = get_current_tab();
    if (!tab)
        return;
    const int index = tab_holder()->indexOf(tab->tab_widget);
    // removeTab takes the widget out of the tab bar without deleting it, which is what lets a
    // hidden page return. If it was the current one, currentChanged fires inside this call and the
    // focus hooks run before the page is marked hidden.
    if (index > -1)
        tab_holder()->removeTab(index);
    tab->is_hidden_tab = true;
    appstatus.shift_pressed = false;
    appstatus.ctl_pressed = false;
}

void TabManager::delete_tab(Tab *tab)
{
    // Kept alive until the end of this call, whatever the page's hooks do.
    const std::shared_ptr<Tab> keep = _shared(tab);
    // The state comes first, so the hooks that removing the tab sets off already see a deleted
    // page. The page stays in the list until they have run, and its slot is then given to the
    // placeholder.
    tab->set_state(TabState::DELETED);
    remove_tab(tab);
    tab->remove_actions();
    tab->delete_page();
    _replace_with_deleted_tab(tab);
    appstatus.shift_pressed = false;
    appstatus.ctl_pressed = false;
}

void TabManager::_replace_with_deleted_tab(Tab *tab)
{
    const int tab_id = tab->tab_id;
    const QString placeholder_name = tab->tab_name() + QStringLiteral("_deleted");
    const qsizetype count = tab_list.size();
    for (qsizetype i = 0; i < count; ++i) {
        if (tab_list.at(i)->tab_id != tab_id)
            continue;
        std::shared_ptr<Tab> replaced = tab_list.at(i);
        // Taking over the slot keeps the positions of the other entries and the length of the
        // list. Later lookups by the old id reach a DeletedTab instead of a destroyed page.
        std::unique_ptr<Tab> placeholder = Tab::create<DeletedTab>(tab_id, placeholder_name);
        tab_list[i] = std::shared_ptr<Tab>(placeholder.release(), [](Tab *page) { page->deleteLater(); });
        // `replaced` goes here; its deleter defers the page's destruction to the event loop.
    }
}

void TabManager::_on_remove_tab(int tab_id)
{
    if (Tab *tab = get_tab(tab_id))
        remove_tab(tab);
}

TabNameRightClickActions TabManager::get_get_tab_name_right_click_actions(int tab_holder_index) const
{
    Tab *tab = get_tab(get_tab_id(tab_holder_index));
    if (!tab)
        return {};
    return tab->get_tab_name_right_click_actions();
}

// ---------------------------------------------------------------------------------------------
// Helpers of page creation

bool TabManager::_check_page_limit()
{
    // Only open pages count: placeholders of closed pages and hidden single pages take no room.
    if (open_page_count() < AppDef::MAX_OPEN_WS)
        return true;
    alertbox.error(QStringLiteral("You can have a maximum of ") + QString::number(AppDef::MAX_OPEN_WS) +
                   QStringLiteral(" number of worksheets."));
    return false;
}

std::optional<PageRequest> TabManager::_new_page_request(const QString &tab_name, bool check_limit)
{
    // Counted up before the limit is tested, so a refused request uses up an id. Gaps do no harm,
    // whereas a reused id could match the placeholder of a closed page.
    ++last_tab_id;
    if (check_limit && !_check_page_limit())
        return std::nullopt;
    PageRequest request;
    request.tab_id = last_tab_id;
    request.tab_name = _get_session_unique_tab_name(tab_name);
    return request;
}

bool TabManager::_page_kind_available(PageKind kind, const QString &feature)
{
    if (page_factory_glbl().has_page(kind))
        return true;
    alertbox.information(PageFactory::not_available_text(feature));
    return false;
}

std::shared_ptr<Tab> TabManager::_make_page(PageKind kind, const PageRequest &request) const
{
    // The factory's unique_ptr gives up the page and the shared pointer takes it over with its own
    // deleter.
    std::unique_ptr<Tab> page = page_factory_glbl().make_page(kind, request);
    // Released with deleteLater: never inside one of its own calls.
    return std::shared_ptr<Tab>(page.release(), [](Tab *tab) { tab->deleteLater(); });
}

bool TabManager::_open_and_add(const std::shared_ptr<Tab> &tab, bool make_current)
{
    // Opened before it is added, so a page that fails does not enter tab_list or the tab bar. It
    // is cleaned up directly, since delete_tab is meant for pages in the list.
    if (!tab->open()) {
        tab->delete_page();
        return false;
    }
    add_tab(tab);
    if (make_current)
        tab_holder()->setCurrentWidget(tab->tab_widget);
    return true;
}

std::shared_ptr<Tab> TabManager::_shared(const Tab *tab) const
{
    // Turns a plain pointer into a share of the existing ownership. A new shared_ptr built from
    // the plain pointer would count separately and release the page a second time. Null means that
    // the page is not in the list.
    for (const std::shared_ptr<Tab> &entry : tab_list) {
        if (entry.get() == tab)
            return entry;
    }
    return nullptr;
}
