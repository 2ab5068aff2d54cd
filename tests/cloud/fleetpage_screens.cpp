// Renders the Cloud page with a service login's region picked, and its region list open, to PNG
// (not a test): fleetpage_screens <folder> [dark]. The list is grabbed from the screen, so run it
// on a real display (xvfb-run).

#include "cloud/fleetpage.h"

#include "foundation/appsettings.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/cloud/api_k8s.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "testmainwin.h"

#include "../testsupport/scripted_fleet.h"
#include "../testsupport/screens_theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QScreen>
#include <QStyleFactory>

// shoot ignores its arguments, so main hands it the folder and the file ending through these two
// variables.
static QDir out_dir;
static QString suffix;

static int shoot(int, char **)
{
    auto fleet = std::make_shared<ScriptedFleet>();
    // The scripted fleet is in place before the page is created and is taken out only after the
    // page is gone.
    FleetPageManager::set_instance(fleet);
    auto config = std::make_shared<K8sConfig>();
    config->host_url = QStringLiteral("http://localhost:8765");
    config->email = QStringLiteral("me@example.org");
    config->cluster_name = QStringLiteral("stub-cluster");
    config->region_name = QStringLiteral("stub-region");
    const auto k8s = std::make_shared<K8sRegion>(config);
    fleet->regions = {k8s, std::make_shared<LocalContainerRegion>()};
    // Stored before the page exists, so that the page opens with this region picked.
    if (!appsettings_glbl().cloud__last_region_key(k8s->hash_key()).success)
        return 1;
    auto page = Tab::create<CloudTab>(AppDef::TAB_ID_CLOUD, "Cloud Workers", TabState::READY);
    test_win().tab_holder->addTab(page->tab_widget, "Cloud Workers");
    test_win().tab_holder->setCurrentWidget(page->tab_widget);
    if (!page->open())
        return 1;
    // Pending layout and paint events run first, so the picture shows the finished page.
    QApplication::processEvents();
    test_win().grab().save(out_dir.filePath(QStringLiteral("cloud_page_region") + suffix));
    page->cloud_region_combo->showPopup();
    QApplication::processEvents();
    // The open list is a window of its own, which grabbing the test window would miss. The screen
    // area that covers both frames is taken instead.
    const QRect shown = test_win().frameGeometry().united(page->cloud_region_combo->view()->window()->frameGeometry());
    QApplication::primaryScreen()->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height())
        .save(out_dir.filePath(QStringLiteral("cloud_page_region_list") + suffix));
    page->cloud_region_combo->hidePopup();
    page->delete_page();
    page.reset();
    FleetPageManager::set_instance(nullptr);
    return 0;
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    out_dir = QDir(QString::fromLocal8Bit(argv[1]));
    // Only the exact text "dark" counts; another second argument gives the light pictures.
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    suffix = dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png");
    // The count of 1 passes on the program name alone, keeping the folder and "dark" out of the
    // test window's arguments.
    return run_in_test_window(1, argv, {shoot}, QSize(1000, 420));
}
