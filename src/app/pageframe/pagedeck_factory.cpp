#include "pagedeck_factory.h"

#include "app/foundation/appstatus.h"
#include "app/pageframe/tab.h"

#include "platform/base/iconbank.h"
#include "zelvorantcore/core_def.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Holds the Explore page's place in the tab holder until the explorer registers its own page:
// it points the user at the Open command, which needs no explorer.
class ExploreStandInTab : public Tab, public ExplorePageOps
{
public:
    ExploreStandInTab(int tab_id, const QString &tab_name) : Tab(tab_id, tab_name) {}

    bool open(const QVariantMap &) override { return true; }
    void on_explore2_ok_connect(std::function<void(const std::shared_ptr<Explore2Result> &)>) override {}

protected:
    void _create_widgets() override
    {
        auto *layout = new QVBoxLayout(tab_widget);
        layout->setAlignment(Qt::AlignCenter);
        layout->setSpacing(14);

        auto *icon = new QLabel(tab_widget);
        icon->setPixmap(icons.explore_icon.pixmap(64, 64));
        icon->setAlignment(Qt::AlignCenter);

        auto *title = new QLabel(QStringLiteral("Explore"), tab_widget);
        QFont title_font = title->font();
        title_font.setPointSizeF(title_font.pointSizeF() * 1.6);
        title_font.setBold(true);
        title->setFont(title_font);
        title->setAlignment(Qt::AlignCenter);

        auto *text = new QLabel(QStringLiteral("Open a CSV, Excel, JSON or worksheet file to start working "
                                               "on its data."),
                                tab_widget);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        text->setMinimumWidth(440);

        auto *open_button = new QPushButton(icons.open_icon, QStringLiteral("Open File..."), tab_widget);
        open_button->setObjectName(QStringLiteral("explore_open_button"));
        open_button->setMinimumWidth(180);
        QObject::connect(open_button, &QPushButton::clicked, this, [this] {
            // The main window's Open command.
            if (QMainWindow *window = mainframe()) {
                if (auto *open = window->findChild<QAction *>(QStringLiteral("action_main_open_0")))
                    open->trigger();
            }
        });

        layout->addWidget(icon);
        layout->addWidget(title);
        layout->addWidget(text);
        layout->addSpacing(6);
        layout->addWidget(open_button, 0, Qt::AlignHCenter);
    }
    void _create_actions() override {}
};

} // namespace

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
    return QStringLiteral("unknown");
}

PageMaker PageFactory::register_page(PageKind kind, PageMaker maker)
{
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
    static PageFactory factory = [] {
        PageFactory made;
        made.register_page(PageKind::Explore, [](const PageRequest &request) -> std::unique_ptr<Tab> {
            return Tab::create<ExploreStandInTab>(request.tab_id, request.tab_name);
        });
        return made;
    }();
    return factory;
}
