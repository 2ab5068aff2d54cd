/*
 * Keeps a table of page makers under the integer value of their kind, plus one settings dialog
 * maker, and calls them on request. Registering hands back the maker it displaces, so the caller
 * can put it back later. A request without a registered maker throws a ZLVError that names the
 * feature, and a page maker that returns null ends in an error too, so a page handed out is never
 * null.
 */
#include "pagedeck_factory.h"

#include "pageframe/tab.h"

#include "zelvorantcore/base/core_def.h"

#include <QDialog>

// "worksheet", "explore", ...: for messages and the log.
static QString page_kind_name(PageKind kind)
{
    switch (kind) {
    case PageKind::Worksheet:
        return QStringLiteral("worksheet");
    case PageKind::Explore:
        return QStringLiteral("Explore");
    case PageKind::Cloud:
        return QStringLiteral("Cloud");
    case PageKind::Code:
        return QStringLiteral("code");
    case PageKind::Chart:
        return QStringLiteral("chart");
    case PageKind::Profile:
        return QStringLiteral("profile");
    case PageKind::Web:
        return QStringLiteral("web");
    case PageKind::ExtSvc:
        return QStringLiteral("web service");
    case PageKind::Help:
        return QStringLiteral("documentation");
    case PageKind::Tutorial:
        return QStringLiteral("tutorial");
    case PageKind::FileTransfer:
        return QStringLiteral("file transfer");
    }
    // Reached only for a value outside the enumeration, since the switch has a case for each
    // enumerator. Leaving out a default label lets the compiler warn when a new kind has no name
    // here.
    return QStringLiteral("unknown");
}

PageMaker PageFactory::register_page(PageKind kind, PageMaker maker)
{
    // take() removes the entry and yields an empty maker when there was none. An empty new maker
    // therefore leaves no entry behind, and has_page() turns false.
    PageMaker previous = _makers.take(int(kind));
    if (maker)
        _makers.insert(int(kind), std::move(maker));
    return previous;
}

bool PageFactory::has_page(PageKind kind) const
{
    return _makers.contains(int(kind));
}

QString PageFactory::not_available_text(const QString &feature)
{
    return QStringLiteral("%1 is not available in this version of Zelvorant AI.").arg(feature);
}

std::unique_ptr<Tab> PageFactory::make_page(PageKind kind, const PageRequest &request) const
{
    const auto maker = _makers.constFind(int(kind));
    if (maker == _makers.constEnd())
        throw ZLVError(not_available_text(QStringLiteral("The %1 page").arg(page_kind_name(kind))));
    std::unique_ptr<Tab> page = (*maker)(request);
    if (!page)
        throw ZLVError(QStringLiteral("The %1 page could not be made.").arg(page_kind_name(kind)));
    return page;
}

SettingsDialogMaker PageFactory::register_settings_dialog(SettingsDialogMaker maker)
{
    SettingsDialogMaker previous = std::move(_settings_dialog_maker);
    _settings_dialog_maker = std::move(maker);
    return previous;
}

bool PageFactory::has_settings_dialog() const
{
    return bool(_settings_dialog_maker);
}

QDialog *PageFactory::make_settings_dialog(QWidget *parent, const QString &auto_config,
                                           const QString &view_tab_name, bool k8s_required) const
{
    if (!_settings_dialog_maker)
        throw ZLVError(not_available_text(QStringLiteral("The settings dialog")));
    return _settings_dialog_maker(parent, auto_config, view_tab_name, k8s_required);
}

PageFactory &page_factory_glbl()
{
    // Built on the first call, so registration does not depend on the order in which static
    // objects are initialised.
    static PageFactory factory;
    return factory;
}
