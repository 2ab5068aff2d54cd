/*
 * Fills the shared page factory with makers that turn a PageRequest into a finished page, so that
 * code opening a page needs its PageKind and not its class. Some makers are lambdas written here;
 * the others are left to register_code_page, GraphTab and ProfileTab. Nothing is built during
 * registration: a maker runs when a page of its kind is requested, so registration has to come
 * first.
 */
#include "pagesregistry.h"

#include "chartpage.h"
#include "codepage.h"
#include "htmlpane.h"
#include "profilepage.h"
#include "transferpage.h"

#include "pageframe/pagedeck_factory.h"

void register_pages_layer()
{
    register_code_page();
    // A request without a state is passed on as TabState::UNKNOWN, here and in the makers below.
    page_factory_glbl().register_page(PageKind::Web, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<WebPageTab>(request.tab_id, request.tab_name, request.web_url, request.tool_tip,
                                       request.state.value_or(TabState::UNKNOWN));
    });
    // ExtSvcTab takes the service name and node ahead of the tab's id and name, unlike its
    // neighbours.
    page_factory_glbl().register_page(PageKind::ExtSvc, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<ExtSvcTab>(request.svc_name, request.node, request.tab_id, request.tab_name,
                                      request.url_suffix, request.tool_tip, request.state.value_or(TabState::UNKNOWN));
    });
    page_factory_glbl().register_page(PageKind::Help, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<HelpTab>(request.tab_id, request.tab_name, request.tool_tip,
                                    request.state.value_or(TabState::UNKNOWN), request.use_development_server);
    });
    page_factory_glbl().register_page(PageKind::Tutorial, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<TutorialTab>(request.tab_id, request.tab_name, request.tool_tip,
                                        request.state.value_or(TabState::UNKNOWN), request.use_development_server);
    });
    GraphTab::register_page_maker();
    ProfileTab::register_page_maker();
    page_factory_glbl().register_page(PageKind::FileTransfer, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        return Tab::create<FileTransferTab>(request.tab_id, request.tab_name, request.file_transfer_def,
                                            request.state.value_or(TabState::UNKNOWN));
    });
}
