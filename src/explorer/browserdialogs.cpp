/*
 * Hosts an explorer panel in a modal dialog and hands the user's choice back to the caller. The
 * panel comes from the registered factory, or from a built-in one that opens the local files'
 * page. The dialog places the panel, starts its loading and only then connects to its OK and
 * cancel events. An OK stores the result and accepts, a cancel rejects, and both end in done(),
 * which releases the connection managers ahead of the actual closing.
 */
#include "browserdialogs.h"

#include "browserconntree.h"
#include "browserforms.h"
#include "browserlocal.h"

#include "foundation/appstatus.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QHBoxLayout>
#include <QMainWindow>

namespace {

// Until the explorer panel registers itself: the panel's layout with the connection tree of the
// local region and its local files.
class KitPanelMgr : public Exp2PanelMgr
{
public:
    KitPanelMgr(QWidget *parent, Explore2TaskPtr task)
        : _widget(new QWidget(parent)), _ui(std::make_unique<Ui::Form_browser>()), _task(task)
    {
        _ui->setupUi(_widget);
        _ui->conn_tree_container->setVisible(task->initial_connections_visibility());
        _tree = new Exp2ConnTreeWidget(_ui->conn_tree_container);
        _ui->conn_tree_container_vl->addWidget(_tree);
        _tree_mgr = std::make_unique<Exp2ConnTreeWidgetMgr>(_tree, task->can_write(), task->region);
        _ui->main_splitter->setSizes({250, 750});
    }

    QWidget *widget() const override { return _widget; }

    void initialize() override
    {
        auto region = std::make_shared<LocalRegion>();
        auto local = std::make_shared<DefinedConnection>();
        local->uuid = QStringLiteral("LOCAL_FILES");
        local->name = QStringLiteral("Local Files");
        local->conn_conf = std::make_shared<LocalFileConnConf>();
        local->region = region;
        // The first group puts the local files at the top level (no branch); the second, without
        // connections, stands for the region as a branch.
        _tree_mgr->show({Exp2DefinedConnectionGroup({local}, region, false), Exp2DefinedConnectionGroup({}, region)});
        // The local files' page is the one page this panel opens.
        _conn_mgr = create_file_conn_mgr(local, _task, _ui->conn_container);
        if (!_conn_mgr)
            return;
        _ui->please_select_label->hide();
        _ui->conn_container_vl->addWidget(_conn_mgr->conn_widget);
        _conn_mgr->display();
    }

    // Connects only once initialize() has made a connection manager; called earlier, it would drop
    // the handler silently. The result is read from the manager when the event arrives, so it must
    // be set before the event is raised.
    void on_ok_connect(QObject *receiver, std::function<void(std::shared_ptr<Explore2Result>)> handler) override
    {
        if (_conn_mgr)
            _conn_mgr->events->on_connection_ok_connect(
                receiver, [handler = std::move(handler)](Exp2ConnMgr *conn_mgr) { handler(conn_mgr->explore2_result); });
    }
    void on_cancel_connect(QObject *receiver, std::function<void()> handler) override
    {
        if (_conn_mgr)
            _conn_mgr->events->on_connection_cancel_connect(
                receiver, [handler = std::move(handler)](Exp2ConnMgr *) { handler(); });
    }
    void delete_() override
    {
        // The manager object stays in _conn_mgr until the panel manager goes, because an OK or
        // cancel leads here from that manager's own event.
        if (_conn_mgr)
            _conn_mgr->delete_();
    }

private:
    QWidget *_widget;
    std::unique_ptr<Ui::Form_browser> _ui;
    Exp2ConnTreeWidget *_tree = nullptr;
    std::unique_ptr<Exp2ConnTreeWidgetMgr> _tree_mgr;
    Explore2TaskPtr _task;
    std::unique_ptr<Exp2ConnMgr> _conn_mgr;
};

Exp2PanelFactory &panel_factory()
{
    // Made on first use, so a factory can be registered even during static initialization,
    // whatever the order of the source files.
    static Exp2PanelFactory factory;
    return factory;
}

} // namespace

void set_exp2_panel_factory(Exp2PanelFactory factory)
{
    panel_factory() = std::move(factory);
}

Exp2Dialog::Exp2Dialog(QWidget *parent, Explore2TaskPtr explore2_task)
    : ZLVDialog(parent), explore2_task(std::move(explore2_task))
{
    // The parameter of the same name was moved from in the initializer list, hence this-> here and
    // below.
    browserpanel_mgr = panel_factory() ? panel_factory()(this, this->explore2_task)
                                       : std::make_unique<KitPanelMgr>(this, this->explore2_task);
    browserpanel = browserpanel_mgr->widget();
    primary_h_layout = new QHBoxLayout(this);
    primary_h_layout->setObjectName(QStringLiteral("primary_h_layout"));
    primary_h_layout->setContentsMargins(12, 12, 12, 12);
    primary_h_layout->addWidget(browserpanel);
    // Must precede _register_events(): the built-in panel has no events to connect to before its
    // page exists.
    browserpanel_mgr->initialize();
    _register_events();

    switch (this->explore2_task->mode) {
    case Explore2Mode::SELECT_PATH:
        setWindowTitle(QStringLiteral("Data Input Connection"));
        break;
    case Explore2Mode::SAVE:
        setWindowTitle(QStringLiteral("Data Output Connection"));
        break;
    case Explore2Mode::LOAD:
        setWindowTitle(QStringLiteral("Data Load Connection"));
        break;
    default:
        logger.error(QStringLiteral("Unknown task ") + explore2_mode_text(this->explore2_task->mode));
    }
    setWindowIcon(icons.explore_icon);
    const QMainWindow *main_win = appstatus.mainframe;
    resize(size_for_main_window(main_win ? main_win->size() : QSize()));
}

Exp2Dialog::~Exp2Dialog()
{
    // Covers a dialog destroyed without passing through done(). The panel's widgets still exist
    // here, as child widgets are deleted later, by the base class.
    if (!_released && browserpanel_mgr)
        browserpanel_mgr->delete_();
}

QSize Exp2Dialog::size_for_main_window(const QSize &main_window_size)
{
    // For example, 1920x1080 gives 1720x880, and the too large width makes it 1100x880. Without a
    // main window the size is -1x-1, which ends as 1100x600.
    int width = main_window_size.width() - 200;
    int height = main_window_size.height() - 200;
    if (width < 600 || width > 1600)
        width = 1100;
    if (height < 400 || height > 1200)
        height = 600;
    return {width, height};
}

void Exp2Dialog::_register_events()
{
    browserpanel_mgr->on_ok_connect(this, [this](std::shared_ptr<Explore2Result> result) { _on_ok(std::move(result)); });
    browserpanel_mgr->on_cancel_connect(this, [this] { reject(); });
}

void Exp2Dialog::_on_ok(std::shared_ptr<Explore2Result> result)
{
    // Stored before accept(), which runs done() and with it the release of the managers.
    explore2_result = std::move(result);
    accept();
}

void Exp2Dialog::done(int result)
{
    // Accepted or not, the connection managers and their Cloud Worker clients go now: the
    // caller keeps only the result.
    if (!_released) {
        // Set before the release, so that a repeated done() or the destructor does not release a
        // second time.
        _released = true;
        browserpanel_mgr->delete_();
    }
    QDialog::done(result);
}
