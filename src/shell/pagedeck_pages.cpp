// The page manager's other page kinds (chart, profile, code, web, service, documentation,
// tutorial, file transfer) and the single Explore and Cloud pages.
#include "shell/pagedeck.h"

#include "foundation/exceptionhook.h"
#include "foundation/shared.h"
#include "pageframe/tab.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDesktopServices>
#include <QTabWidget>
#include <QUrl>

void TabManager::create_chartpage(Tab *parent_sheetpage)
{
    if (!_page_kind_available(PageKind::Chart, QStringLiteral("Graph")))
        return;
    auto *sheetpage = dynamic_cast<WorksheetPageOps *>(parent_sheetpage);
    // The id and the page limit come first, also for a request refused below.
    std::optional<PageRequest> request =
        _new_page_request(sheetpage ? parent_sheetpage->tab_name() + QStringLiteral(" graph") : QString());
    if (!request)
        return;
    if (!sheetpage)
        throw ZLVError(QStringLiteral("A chart needs a worksheet page"));
    const std::shared_ptr<WorksheetManager> wsm = sheetpage->page_wsm();
    if (!wsm || !wsm->ws)
        throw ZLVError(QStringLiteral("The worksheet has no data to chart"));
    // The chart holds the frame itself, shared: closing the worksheet page cannot free it.
    request->df = wsm->ws->df.get();
    if (request->df) {
        request->column_list = request->df->column_names();
        request->type_list = request->df->dtype_names();
    }
    request->selected_col_list = sheetpage->get_selected_columns(false, false);
    request->parent_tab_name = parent_sheetpage->tab_name();
    _open_and_add(_make_page(PageKind::Chart, *request), true);
}

void TabManager::create_profilepage(const std::shared_ptr<CloudNode> &cloud_node, const QString &tab_name,
                                    const QString &profile_uuid)
{
    if (!_page_kind_available(PageKind::Profile, QStringLiteral("Profile")))
        return;
    std::optional<PageRequest> request = _new_page_request(tab_name);
    if (!request)
        return;
    request->node = cloud_node;
    request->profile_uuid = profile_uuid;
    _open_and_add(_make_page(PageKind::Profile, *request), true);
}

void TabManager::create_scriptpage(Tab *parent_sheetpage, const QString &mode)
{
    const QString feature = mode == QLatin1String("sql")   ? QStringLiteral("Query")
                            : mode == QLatin1String("gpt") ? QStringLiteral("GPT")
                                                           : QStringLiteral("Code");
    if (!_page_kind_available(PageKind::Code, feature))
        return;
    ++last_tab_id;
    if (!dynamic_cast<WorksheetPageOps *>(parent_sheetpage))
        throw ZLVError(QStringLiteral("A code page needs a worksheet page"));
    PageRequest request;
    request.tab_id = last_tab_id;
    request.tab_name = _generate_scriptpage_name(parent_sheetpage->tab_name(), mode);
    request.parent_sheetpage = parent_sheetpage;
    request.mode = mode;
    _open_and_add(_make_page(PageKind::Code, request), true);
}

QString TabManager::_generate_scriptpage_name(const QString &parent_tab_name, const QString &mode) const
{
    QString ending;
    if (mode == QLatin1String("sql"))
        ending = QStringLiteral(" sql");
    else if (mode == QLatin1String("python"))
        ending = QStringLiteral(" code");
    else if (mode == QLatin1String("gpt"))
        ending = QStringLiteral(" gpt");
    else
        throw ZLVError(QStringLiteral("Unknown coding mode ") + mode);
    return _get_session_unique_tab_name(parent_tab_name + ending);
}

void TabManager::_on_open_web_page(const QString &tab_name, const QString &web_url)
{
    if (!_page_kind_available(PageKind::Web, QStringLiteral("The web page view")))
        return;
    std::optional<PageRequest> request = _new_page_request(tab_name);
    if (!request)
        return;
    request->web_url = web_url;
    _open_and_add(_make_page(PageKind::Web, *request), true);
}

void TabManager::_on_open_ext_svc_web_page(const QString &ext_svc_name, const std::shared_ptr<CloudNode> &node,
                                           const QString &tab_name, const QString &url_suffix,
                                           const QString &tool_tip)
{
    if (!_page_kind_available(PageKind::ExtSvc, QStringLiteral("The Cloud Worker service view")))
        return;
    std::optional<PageRequest> request = _new_page_request(tab_name);
    if (!request)
        return;
    request->svc_name = ext_svc_name;
    request->node = node;
    request->url_suffix = url_suffix;
    request->tool_tip = tool_tip;
    _open_and_add(_make_page(PageKind::ExtSvc, *request), true);
}

void TabManager::_on_open_help(bool use_development_server)
{
    if (!_page_kind_available(PageKind::Help, QStringLiteral("Help")))
        return;
    _show_or_make_named_page(PageKind::Help, AppDef::HELP_TAB_NAME, QStringLiteral("Zelvorant AI documentation"),
                             use_development_server);
}

void TabManager::_on_open_tutorial(bool use_development_server)
{
    if (ZLVDocsPageUrl::DISPLAY_TUTORIAL_IN_BROWSER) {
        QDesktopServices::openUrl(
            QUrl(use_development_server ? ZLVDocsPageUrl::TUTORIAL_DEV : ZLVDocsPageUrl::TUTORIAL));
        return;
    }
    if (!_page_kind_available(PageKind::Tutorial, QStringLiteral("The tutorial")))
        return;
    _show_or_make_named_page(PageKind::Tutorial, AppDef::TUTORIAL_TAB_NAME, QStringLiteral("Zelvorant AI tutorial"),
                             use_development_server);
}

void TabManager::_show_or_make_named_page(PageKind kind, const QString &tab_name, const QString &tool_tip,
                                          bool use_development_server)
{
    Tab *page = get_tab_by_name(tab_name);
    if (!page) {
        ++last_tab_id;
        PageRequest request;
        request.tab_id = last_tab_id;
        request.tab_name = tab_name;
        request.tool_tip = tool_tip;
        request.use_development_server = use_development_server;
        const std::shared_ptr<Tab> made = _make_page(kind, request);
        if (!_open_and_add(made, true))
            return;
        page = made.get();
    }
    tab_holder()->setCurrentWidget(page->tab_widget);
}

void TabManager::_on_file_transfer_request(const std::shared_ptr<FileTransferDef> &file_transfer_def)
{
    if (!_page_kind_available(PageKind::FileTransfer, QStringLiteral("File transfer")))
        return;
    try {
        std::optional<PageRequest> request =
            _new_page_request(QStringLiteral("File Transfer"), /*check_limit=*/false);
        request->file_transfer_def = file_transfer_def;
        request->state = TabState::READY;
        _open_and_add(_make_page(PageKind::FileTransfer, *request), true);
    } catch (...) {
        logger.error(QStringLiteral("Could not start file transfer request"), true);
        alertbox.error(QStringLiteral("Could not start file transfer request"), {.details = exception_text()});
    }
}

void TabManager::on_explore2()
{
    _prepare_explore2_tab();
    if (single_explore2_tab)
        _display_singleton_tab(single_explore2_tab);
}

void TabManager::_prepare_explore2_tab()
{
    if (single_explore2_tab)
        return;
    if (!page_factory_glbl().has_page(PageKind::Explore)) {
        logger.warning(QStringLiteral("This build has no Explore page"));
        return;
    }
    ++last_tab_id;
    PageRequest request;
    request.tab_id = AppDef::TAB_ID_EXPLORE;
    request.tab_name = QStringLiteral("Explore");
    const std::shared_ptr<Tab> page = _make_page(PageKind::Explore, request);
    if (auto *explore_page = dynamic_cast<ExplorePageOps *>(page.get())) {
        explore_page->on_explore2_ok_connect([this](const std::shared_ptr<Explore2Result> &explore2_result) {
            run_guarded("opening the explorer's choice", [&] { _on_explore_2_ok(explore2_result); });
        });
    }
    if (!page->open()) {
        page->delete_page();
        return;
    }
    single_explore2_tab = page.get();
    add_tab(page);
}

void TabManager::on_cloud()
{
    if (!single_fleetpage && !_page_kind_available(PageKind::Cloud, QStringLiteral("The Cloud Workers page")))
        return;
    _prepare_fleetpage();
    if (!single_fleetpage)
        return;
    _display_singleton_tab(single_fleetpage);
}

void TabManager::_prepare_fleetpage()
{
    if (single_fleetpage)
        return;
    ++last_tab_id;
    PageRequest request;
    request.tab_id = AppDef::TAB_ID_CLOUD;
    request.tab_name = QStringLiteral("Cloud Workers");
    request.state = TabState::READY;
    const std::shared_ptr<Tab> page = _make_page(PageKind::Cloud, request);
    if (!page->open()) {
        page->delete_page();
        single_fleetpage = nullptr;
        return;
    }
    add_tab(page);
    single_fleetpage = page.get();
}

void TabManager::_on_open_fleetpage_requested(bool also_start_launch)
{
    on_cloud();
    if (also_start_launch && single_fleetpage) {
        if (auto *cloud_page = dynamic_cast<CloudPageOps *>(single_fleetpage))
            cloud_page->on_launch();
    }
}
