/*
 * Ties a worker node's files to the explorer. The manager refuses to exist without a node and a
 * node-file configuration; it then makes its page, and once built it attaches the node, tree and
 * preview managers to that page. A chosen key either opens in Jupyter Lab or goes on to the base
 * class, depending on the mode and on the extension that path_extension finds. Script runs start
 * from the selected path and use the same helper to decide what counts as a script.
 */
#include "browserworkerfile.h"

#include "browserpreview.h"
#include "browsertree.h"
#include "browserworker.h"
#include "forms/ui_form_browser_workernav.h"

#include "foundation/alertbox.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"

#include <QDir>
#include <QUrl>

#include <algorithm>
#include <QUrl>

Exp2WnFileConnNavWidget::Exp2WnFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                                 std::shared_ptr<WebsClientManager> webs_client_mgr)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr)),
      ui(std::make_unique<Ui::FormBrowserWorkernav>())
{
    // setupUi creates the layout exp2_node_file_nav_vl, so it has to run before the tree is added
    // to it.
    ui->setupUi(this);
    tree_nav_widget = new Exp2TreeNavWidget(this);
    ui->exp2_node_file_nav_vl->addWidget(tree_nav_widget);
    _register_events();
}

// Defined here because the header only forward-declares the Ui class, and destroying the
// unique_ptr needs the complete type.
Exp2WnFileConnNavWidget::~Exp2WnFileConnNavWidget() = default;

void Exp2WnFileConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2WnFileConnNavWidget(parent, explore2_task, webs_client_mgr);
}

Exp2WnFileConnMgr::Exp2WnFileConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                                     QWidget *conn_holder_widget, std::shared_ptr<CloudNode> node)
    : Exp2FileConnMgr(std::move(conn), std::move(explore2_task), conn_holder_widget, std::move(node)),
      appstatus(appstatus_glbl())
{
    // The parameters were moved into the base, so the checks read the members: a plain `node` here
    // would name the moved-from parameter. The parameter defaults to null, so a call that leaves
    // it out ends here.
    if (!this->node)
        throw ZLVError(QStringLiteral("WorkerNodeFile Connection requires node."));
    // A null configuration fails the cast too, which is why the message has a "None" case.
    if (!std::dynamic_pointer_cast<NodeFileConnConf>(conn_conf))
        throw ZLVError(QStringLiteral("Expected conn_conf type NodeFileConnConf but found : ") +
                       (conn_conf ? zlv_conn_name(conn_conf->conn_type) : QStringLiteral("None")));
}

Exp2WnFileConnMgr::~Exp2WnFileConnMgr() = default;

void Exp2WnFileConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::create<Exp2WnFileConnWidget>(conn_holder_widget.data(), explore2_task,
                                                                   webs_client_mgr);
}

void Exp2WnFileConnMgr::_on_built()
{
    // The managers below take the node's uuid and parts of the page, so both the node and
    // conn_widget must be there first.
    if (!node)
        return;
    // A clone, so that a key set for a preview does not change conn_conf, which the tree manager
    // is given below.
    preview_conn_conf = conn_conf->clone();
    wn_mgr = std::make_unique<Exp2WorkerNodeMgr>(conn_widget->wn_widget, region, conn, explore2_task, node->uuid);
    wn_mgr->initialize();
    tree_nav_widget_mgr = TreeNavWidgetMgr::create<WorkerNodeTreeNavWidgetMgr>(conn_conf, _tree(), webs_client_mgr);
    preview_widget_mgr = std::make_unique<Exp2CloudPreviewWidgetMgr>(_preview_widget(), webs_client_mgr);
    _build_panel_managers();
    _register_events();
}

void Exp2WnFileConnMgr::_set_key(ConnConf &conf, const QString &key) const
{
    // The cast is unchecked: the caller must pass a NodeFileConnConf.
    static_cast<NodeFileConnConf &>(conf).file_path = key;
}

std::optional<QString> Exp2WnFileConnMgr::_key_of(const ConnConf &conf) const
{
    // The kind is tested before the cast. Another kind of configuration gives no value, which
    // differs from a node file whose path is still empty: that gives an empty string.
    if (conf.conn_type != ZLVConn::NODE_FILE)
        return std::nullopt;
    return static_cast<const NodeFileConnConf &>(conf).file_path;
}

// The override _preview_allowed_for forwards here; being static, the rule can also be asked
// without a manager.
bool Exp2WnFileConnMgr::_preview_allowed_for_key(const QString &key, bool is_folder)
{
    return worker_key_preview_allowed(key, is_folder);
}

bool Exp2WnFileConnMgr::_start_preview(const QString &key)
{
    // When the base refuses the preview, the widget must not be disabled, as no answer would
    // follow to replace what it shows.
    if (!Exp2FileConnMgr::_start_preview(key))
        return false;
    // The previous preview stays greyed out until the answer arrives.
    preview_widget_mgr->disable();
    return true;
}

QString Exp2WnFileConnMgr::path_extension(const QString &path, bool windows_separators)
{
    // Without a separator the cut is -1 and the whole path is the name. "/a/b.tar.gz" is cut at 2,
    // the name is "b.tar.gz" and the result ".gz".
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (windows_separators)
        cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
    const QString name = path.mid(cut + 1);
    // Skips the leading dots: ".bashrc" has start 1 and its last dot at 0, so it has no extension,
    // while "..a.txt" has start 2 and a dot at 3 and gives ".txt".
    qsizetype start = 0;
    while (start < name.size() && name[start] == QLatin1Char('.'))
        ++start;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= start && start < name.size() ? name.mid(dot) : QString();
}

bool Exp2WnFileConnMgr::_can_be_opened_with_notebook(const std::optional<QString> &path)
{
    if (!path || path->isEmpty() || path->endsWith(QLatin1Char('/')))
        return false;
    // The data endings the client reads open as worksheets, whatever their letter case.
    static const QStringList data_endings = {QStringLiteral(".csv"),  QStringLiteral(".part"),
                                             QStringLiteral(".tsv"),  QStringLiteral(".xlsx"),
                                             QStringLiteral(".json"), QStringLiteral(".parquet")};
    // Lower-cased before the lookup, so "DATA.CSV" counts as data and is not opened as a document.
    const QString extension = path_extension(*path).toLower();
    if (data_endings.contains(extension))
        return false;
    // "notes.md" passes; "Makefile" and ".bashrc" have no extension and do not.
    return !extension.isEmpty();
}

QString Exp2WnFileConnMgr::jupyter_url_suffix(const QString &path, bool local_test_worker, const QString &client_home)
{
    QString relative = path;
    // The worker's home is tried first, so client_home matters only for paths outside it. The
    // slash added to client_home keeps "/home/me2/x" from matching "/home/me". A path under
    // neither home keeps all its parts.
    const QString worker_home = QString::fromLatin1(CoreDef::NODE_HOME_PATH);
    if (relative.startsWith(worker_home))
        relative = relative.mid(worker_home.size());
    else if (local_test_worker && !client_home.isEmpty() &&
             (relative == client_home || relative.startsWith(client_home + QLatin1Char('/'))))
        relative = relative.mid(client_home.size());
    // Split first, then encoded part by part; encoding the whole path would turn its slashes into
    // %2F. With client home "/home/me" stripped, "/home/me/my docs/a.py" becomes
    // "/doc/tree/my%20docs/a.py".
    QStringList parts;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        parts << QString::fromLatin1(QUrl::toPercentEncoding(part));
    return QStringLiteral("/doc/tree/") + parts.join(QLatin1Char('/'));
}

void Exp2WnFileConnMgr::_on_open_node_file_with_notebook(const QString &path)
{
    if (!node)
        return;
    const bool local_test_worker = bool(std::dynamic_pointer_cast<LocalTestCloudNode>(node));
    const QString suffix = jupyter_url_suffix(path, local_test_worker, QDir::homePath());
    appstatus.signal_registry->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), node,
                                                        node->name + QStringLiteral(" notebook"), suffix,
                                                        QStringLiteral("jupyter notebook on ") + node->name);
}

void Exp2WnFileConnMgr::_accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                                    bool apply_sampling)
{
    // A double-click opens documents in every mode; OK only when loading.
    const bool from_ok = apply_sampling;
    // With "notes.md", a double-click opens the notebook in every mode, but OK does so only while
    // loading and otherwise falls through to the base. "data.csv" reaches the base either way.
    if ((!from_ok || explore2_task->load()) && _can_be_opened_with_notebook(key)) {
        _on_open_node_file_with_notebook(key);
        return;
    }
    Exp2FileConnMgr::_accept_key(key, sampling_settings, apply_sampling);
}

void Exp2WnFileConnMgr::on_run_script()
{
    if (!selected_path || selected_path->isEmpty()) {
        alertbox->error(QStringLiteral("Please select a script to run"), {.user_error = true});
        return;
    }
    static const QStringList script_endings = {QStringLiteral(".sh"), QStringLiteral(".py"), QStringLiteral(".command")};
    // The comparison is case-sensitive, so "run.SH" is refused.
    if (!script_endings.contains(path_extension(*selected_path))) {
        alertbox->error(QStringLiteral("You must select a script file ( .sh | .py | .command ) to run"),
                        {.user_error = true});
        return;
    }
    const auto choice = ModalSeam::get_item(conn_widget, QStringLiteral("Run Script Dialog"),
                                            QStringLiteral("Run As Sudo?"), {QStringLiteral("No"), QStringLiteral("Yes")},
                                            0, false);
    // A missing answer ends the run here instead of counting as "No".
    if (!choice || choice->isEmpty())
        return;
    _start_run_script_thread(*selected_path, *choice == QLatin1String("Yes"));
}
