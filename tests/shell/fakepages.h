#pragma once

// Fake page kinds registered through the page factory, a fake settings dialog, and a fixture
// that builds the real main window over them with every modal question scripted.

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/savemode.h"
#include "pageframe/pagedeck_factory.h"
#include "pageframe/tab.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "explorer/browserdefs.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QTabWidget>
#include <QTest>

#include <functional>
#include <memory>

// What the fake pages did, in order: "<page name>:<hook>".
inline QStringList &page_calls()
{
    static QStringList calls;
    return calls;
}

class FakePage : public Tab
{
    Q_OBJECT

public:
    explicit FakePage(const PageRequest &request) :
        Tab(request.tab_id, request.tab_name, request.tool_tip, request.state.value_or(TabState::READY)),
        request(request)
    {
    }

    PageRequest request;
    bool open_result = true;
    bool changes = false;
    QVariantMap open_dict;
    int open_calls = 0;
    int copy_calls = 0;
    int paste_calls = 0;
    int delete_calls = 0;
    QList<SaveMode> saves;
    QStringList hide_list = {QStringLiteral("copy"), QStringLiteral("save")};
    TabNameRightClickActions right_click_actions;

    bool open(const QVariantMap &dict = {}) override
    {
        ++open_calls;
        open_dict = dict;
        record(QStringLiteral("open"));
        return open_result;
    }
    bool has_changes() override { return changes; }
    void save(SaveMode mode) override { saves.append(mode); }
    void copy() override { ++copy_calls; }
    void paste() override { ++paste_calls; }
    void delete_page() override
    {
        ++delete_calls;
        record(QStringLiteral("delete"));
        Tab::delete_page();
    }
    void lost_focus() override { record(QStringLiteral("lost_focus")); }
    void gained_focus() override
    {
        record(QStringLiteral("gained_focus"));
        Tab::gained_focus();
    }
    void insert_actions() override
    {
        record(QStringLiteral("insert_actions"));
        Tab::insert_actions();
    }
    QStringList get_mainframe_actions_to_hide() const override { return hide_list; }
    TabNameRightClickActions get_tab_name_right_click_actions() override { return right_click_actions; }

    void record(const QString &hook) { page_calls().append(tab_name() + QLatin1Char(':') + hook); }

protected:
    void _create_widgets() override {}
    void _create_actions() override {}
};

class FakeSheetPage : public FakePage, public WorksheetPageOps
{
    Q_OBJECT

public:
    explicit FakeSheetPage(const PageRequest &request) : FakePage(request), wsm(std::make_shared<WorksheetManager>())
    {
    }

    struct AppliedCode
    {
        QString custom_code;
        bool is_sql = false;
        QString sql_table_name;
        bool run_on_node = false;
    };

    std::shared_ptr<WorksheetManager> wsm;
    QList<AppliedCode> applied_code;
    // Answers as a busy worksheet page does.
    bool refuse_code = false;
    int delete_column_calls = 0;
    QStringList selected_columns;
    std::function<void(bool)> load_finished;

    std::shared_ptr<WorksheetManager> page_wsm() const override { return wsm; }
    bool apply_custom_code(const QString &custom_code, bool is_sql, const QString &sql_table_name,
                           bool run_on_node, ApplyOutcome on_outcome) override
    {
        if (refuse_code)
            return false;
        applied_code.append({custom_code, is_sql, sql_table_name, run_on_node});
        // The step's outcome comes later, as from a Cloud Worker, when the test keeps it.
        if (keep_outcome)
            kept_outcome = std::move(on_outcome);
        else if (on_outcome)
            on_outcome(true, {});
        return true;
    }
    bool keep_outcome = false;
    WorksheetPageOps::ApplyOutcome kept_outcome;
    void on_delete_column() override { ++delete_column_calls; }
    QStringList get_selected_columns(bool, bool) override { return selected_columns; }
    void on_load_finished_connect(std::function<void(bool)> handler) override { load_finished = std::move(handler); }
};

class FakeExplorePage : public FakePage, public ExplorePageOps
{
    Q_OBJECT

public:
    using FakePage::FakePage;

    std::function<void(const std::shared_ptr<Explore2Result> &)> ok_handler;
    void on_explore2_ok_connect(std::function<void(const std::shared_ptr<Explore2Result> &)> handler) override
    {
        ok_handler = std::move(handler);
    }
};

class FakeCloudPage : public FakePage, public CloudPageOps
{
    Q_OBJECT

public:
    using FakePage::FakePage;

    int launch_calls = 0;
    void on_launch() override { ++launch_calls; }
};

class FakeCodePage : public FakePage, public CodePageOps
{
    Q_OBJECT

public:
    using FakePage::FakePage;

    bool sql = false;
    bool page_is_sql() const override { return sql; }
    void code_not_applied(const QString &reason) override { refusals << reason; }
    QStringList refusals;
};

class FakeSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    FakeSettingsDialog(QWidget *parent, const QString &auto_config, const QString &view_tab_name, bool k8s_required) :
        QDialog(parent), auto_config(auto_config), view_tab_name(view_tab_name), k8s_required(k8s_required)
    {
    }

    QString auto_config;
    QString view_tab_name;
    bool k8s_required;
};

// Registers the fakes for every page kind while it lives; restores the makers it replaced.
class FakePages
{
public:
    FakePages()
    {
        for (PageKind kind : {PageKind::Worksheet, PageKind::Explore, PageKind::Cloud, PageKind::Code, PageKind::Chart,
                              PageKind::Profile, PageKind::Web, PageKind::ExtSvc, PageKind::Help, PageKind::Tutorial,
                              PageKind::FileTransfer}) {
            _previous.insert(int(kind), page_factory_glbl().register_page(kind, [this, kind](const PageRequest &request) {
                                 if (fail_making.contains(kind))
                                     throw ZLVError(QStringLiteral("Could not make the page"));
                                 std::unique_ptr<FakePage> page = make(kind, request);
                                 page->init();
                                 page->open_result = !failing_open.contains(kind);
                                 page->changes = changed.contains(kind);
                                 made.append(page.get());
                                 return std::unique_ptr<Tab>(std::move(page));
                             }));
        }
        _previous_settings = page_factory_glbl().register_settings_dialog(
            [this](QWidget *parent, const QString &auto_config, const QString &view_tab_name, bool k8s_required) {
                auto *dialog = new FakeSettingsDialog(parent, auto_config, view_tab_name, k8s_required);
                settings_dialogs.append(dialog);
                return dialog;
            });
        page_calls().clear();
    }
    ~FakePages()
    {
        for (auto it = _previous.begin(); it != _previous.end(); ++it)
            page_factory_glbl().register_page(PageKind(it.key()), it.value());
        page_factory_glbl().register_settings_dialog(_previous_settings);
    }
    FakePages(const FakePages &) = delete;
    FakePages &operator=(const FakePages &) = delete;

    // A build without the kind's pages, or without the settings dialog, until the fakes go.
    void remove(PageKind kind) { page_factory_glbl().register_page(kind, {}); }
    void remove_settings_dialog() { page_factory_glbl().register_settings_dialog({}); }

    // Kinds whose open() answers false, whose pages start with unsaved changes, whose making fails.
    QList<PageKind> failing_open;
    QList<PageKind> changed;
    QList<PageKind> fail_making;
    // Every page made, in order (a pointer that turns null once the page is released).
    QList<QPointer<FakePage>> made;
    QList<QPointer<FakeSettingsDialog>> settings_dialogs;

    template <typename Page = FakePage>
    Page *last() const
    {
        return made.isEmpty() ? nullptr : qobject_cast<Page *>(made.last().data());
    }

private:
    static std::unique_ptr<FakePage> make(PageKind kind, const PageRequest &request)
    {
        switch (kind) {
        case PageKind::Worksheet:
            return std::make_unique<FakeSheetPage>(request);
        case PageKind::Explore:
            return std::make_unique<FakeExplorePage>(request);
        case PageKind::Cloud:
            return std::make_unique<FakeCloudPage>(request);
        case PageKind::Code:
            return std::make_unique<FakeCodePage>(request);
        default:
            return std::make_unique<FakePage>(request);
        }
    }

    QHash<int, PageMaker> _previous;
    SettingsDialogMaker _previous_settings;
};

// Failures that reached the uncaught-exception hook while it lives.
class CaughtFailures
{
public:
    CaughtFailures()
    {
        _previous = set_uncaught_exception_handler(
            [this](const QString &, std::exception_ptr exc) { messages.append(exception_text(exc)); });
    }
    ~CaughtFailures() { set_uncaught_exception_handler(_previous); }
    CaughtFailures(const CaughtFailures &) = delete;
    CaughtFailures &operator=(const CaughtFailures &) = delete;

    QStringList messages;

private:
    UncaughtExceptionHandler _previous;
};

// The real main window over the fake pages, with every question answered by `modal` (cancelled
// unless a test queues answers) and no tutorial prompt. The welcome page is left at once, so the
// tab holder is visible.
class WindowFixture
{
public:
    explicit WindowFixture(bool leave_welcome = true)
    {
        appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
        appsettings_glbl().confirmation_settings__warn_for_unsaved_while_closing(true);
        window = std::make_unique<MainWin>(nullptr, false, QStringList());
        window->command_line_arguments = QStringList{QStringLiteral("zelvorant")};
        if (leave_welcome)
            window->toggle_welcome(false);
        window->show();
    }
    ~WindowFixture()
    {
        window.reset();
        // Pages released with deleteLater go now, while their makers still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    TabManager &deck() const { return *window->pagedeck; }
    QTabWidget *holder() const { return window->tab_holder; }
    // The tab texts of the tab holder, in order.
    QStringList tab_texts() const
    {
        QStringList texts;
        for (int i = 0; i < holder()->count(); ++i)
            texts << holder()->tabText(i);
        return texts;
    }
    // The names of the page list's entries, in order.
    QStringList list_names() const
    {
        QStringList names;
        for (const auto &tab : deck().tab_list)
            names << tab->tab_name();
        return names;
    }
    // The titles of the boxes and dialogs asked so far.
    QStringList asked_titles() const
    {
        QStringList titles;
        for (const ModalSeam::Request &request : modal.requests())
            titles << request.title;
        return titles;
    }

    ModalScript modal;
    FakePages pages;
    std::unique_ptr<MainWin> window;
};
