/*
 * Runs the connection pages that browse files: the shared handling of tree, path bar, preview,
 * sampling panel and OK/Cancel, then the local disk's own part and the choice of a manager by
 * connection type. A selection in the tree points two configurations at the key, one for the
 * result and one for the preview, and may start a preview whose row figures later fill the
 * sampling panel. OK and double-click meet in _accept_key(), which builds the result and raises
 * the OK event. The kinds differ through hooks such as _set_key(), _key_of() and
 * _preview_allowed_for_key(). The managers must exist before _register_events(), as the handlers
 * use several of them unchecked.
 */
#include "browserlocal.h"

#include "browsercommon.h"
#include "browserforms.h"
#include "browserpreview.h"
#include "browsers3.h"
#include "browsersampling.h"
#include "browserworkerfile.h"
#include "browsertree.h"
#include "forms/ui_form_browser_localnav.h"

#include "foundation/alertbox.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "browserworker.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/ws.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace {

QString optional_text(const std::optional<qint64> &value)
{
    return value ? QString::number(*value) : QStringLiteral("None");
}

} // namespace

Exp2LocalFileConnNavWidget::Exp2LocalFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task)), ui(std::make_unique<Ui::FormBrowserLocalnav>())
{
    ui->setupUi(this);
    tree_nav_widget = new Exp2TreeNavWidget(this);
    ui->browserlocal_nav_vl->addWidget(tree_nav_widget);
    _register_events();
}

Exp2LocalFileConnNavWidget::~Exp2LocalFileConnNavWidget() = default;

void Exp2LocalFileConnWidget::create_widgets()
{
    Exp2ConnBaseWidget::create_widgets();
    // The base call has to come first, since wn_widget is null until the page's widgets are made.
    // Local files are read without a Cloud Worker, so there is none to pick.
    wn_widget->hide();
}

void Exp2LocalFileConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2LocalFileConnNavWidget(parent, explore2_task);
}

// Folders pass whatever their name; a file passes by its ending alone, so "sales.csv" does and
// "sales.txt" does not. The key is not looked up, so it may name a file that does not exist.
bool worker_key_preview_allowed(const QString &key, bool is_folder)
{
    if (is_folder)
        return true;
    for (const char *ending : {".csv", ".xlsx", ".parquet", ".part"})
        if (key.endsWith(QLatin1String(ending)))
            return true;
    return false;
}

Exp2TreeNavWidget *page_tree_nav_widget(Exp2ConnBaseWidget *page)
{
    if (!page || !page->navigation_widget)
        return nullptr;
    // A navigation pane has to hold its tree as a direct child: one nested deeper is not found,
    // and the caller gets null just as for a page without a pane.
    return page->navigation_widget->findChild<Exp2TreeNavWidget *>(QString(), Qt::FindDirectChildrenOnly);
}

// --- shared by the file-like kinds -----------------------------------------------------------

Exp2FileConnMgr::~Exp2FileConnMgr() = default;

Exp2TreeNavWidget *Exp2FileConnMgr::_tree() const
{
    return page_tree_nav_widget(conn_widget);
}

Exp2PreviewWidget *Exp2FileConnMgr::_preview_widget() const
{
    return conn_widget ? qobject_cast<Exp2PreviewWidget *>(conn_widget->preview_widget) : nullptr;
}

// Needs a built conn_widget, whose panels it reads unchecked. Run it before _register_events(),
// because the selection and OK handlers use these three managers without testing them.
void Exp2FileConnMgr::_build_panel_managers()
{
    sampling_settings_widget_mgr = std::make_unique<Exp2SamplingSettingsWidgetMgr>(conn_widget->sampling_settings_widget);
    selected_key_widget_mgr = std::make_unique<Exp2SelectedKeyWidgetMgr>(conn_widget->selected_key_widget, explore2_task);
    action_buttons_widget_mgr =
        std::make_unique<Exp2ActionButtonsWidgetMgr>(conn_widget->action_buttons_widget, explore2_task);
}

namespace {

// The chosen folder with a separator at its end, for a file name to follow.
QString folder_for_a_name(const QString &folder)
{
    // Both "/" and the platform's own separator count as an ending: "/data" becomes "/data/",
    // while "/data/" stays as it is.
    return folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator()) ? folder : folder + QLatin1Char('/');
}

// While a destination is chosen, text typed into the tree goes into the path bar after the
// chosen folder, where the user means it: the tree's own type-ahead would only move its
// selection and leave the bar on the folder.
class TypedNameToBar : public QObject
{
public:
    TypedNameToBar(QObject *parent, QLineEdit *bar, std::function<std::optional<QString>()> chosen_folder)
        : QObject(parent), _bar(bar), _chosen_folder(std::move(chosen_folder))
    {
    }

protected:
    // Takes over a key press only if it yields a printable character without Ctrl or Alt. Arrows,
    // Enter and shortcuts stay with the tree, so moving about and activating still work.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || !_bar)
            return QObject::eventFilter(watched, event);
        const auto *key = static_cast<QKeyEvent *>(event);
        const QString text = key->text();
        if (text.isEmpty() || !text.at(0).isPrint() || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
            return QObject::eventFilter(watched, event);
        // The separator is added only while the bar still shows exactly the chosen folder. With
        // "/data" chosen, typing "r" gives "/data/r"; if the bar already reads "/data/", the
        // letter simply follows.
        if (const std::optional<QString> folder = _chosen_folder(); folder && _bar->text().trimmed() == *folder)
            _bar->setText(folder_for_a_name(*folder));
        _bar->setFocus(Qt::OtherFocusReason);
        // insert() would replace selected text, so end(false) first drops any selection and puts
        // the cursor last. With the focus moved, the following characters go straight to the bar.
        _bar->end(false);
        _bar->insert(text);
        // Consumes the event, which keeps the tree's type-ahead from also acting on the letter.
        return true;
    }

private:
    QPointer<QLineEdit> _bar;
    std::function<std::optional<QString>()> _chosen_folder;
};

} // namespace

std::optional<QString> Exp2FileConnMgr::_chosen_folder() const
{
    // A typed path that the tree does not hold has no known folder state and counts as no folder
    // here.
    if (!selected_path || selected_path->isEmpty() || !selected_path_is_folder.value_or(false))
        return std::nullopt;
    return selected_path;
}

// Every connection uses _context as its receiver, the handle by which _un_register_panel_events()
// removes them again. Parts that are null at this moment are left unconnected, so the preview
// manager and the page must be in place first.
void Exp2FileConnMgr::_register_events()
{
    if (auto *tree = _tree(); tree && explore2_task->can_write() && conn_widget && conn_widget->selected_key_widget
                              && tree->navigate_tree_view) {
        // The filter is a child of _context and is deleted with it. It asks for the chosen folder
        // at each key press, so it follows later selections.
        tree->navigate_tree_view->installEventFilter(new TypedNameToBar(
            _context.get(), conn_widget->selected_key_widget->ui->selected_key_line_edit, [this] { return _chosen_folder(); }));
    }
    if (auto *tree = _tree()) {
        tree->events->on_nav_element_selected_connect(
            _context.get(), [this](ZLVDirectoryTreeElementPtr element) { _on_nav_element_selected(element); });
        tree->events->on_nav_element_double_clicked_connect(
            _context.get(), [this](ZLVDirectoryTreeElementPtr element) { _on_nav_element_double_clicked(element); });
    }
    if (preview_widget_mgr)
        preview_widget_mgr->events->on_preview_ready_connect(
            _context.get(), [this](bool has_df, std::optional<QString> key, std::optional<qint64> sample_rows,
                                   std::optional<qint64> total_rows, std::optional<qint64> total_size_in_bytes) {
                _on_preview_ready(has_df, key, sample_rows, total_rows, total_size_in_bytes);
            });
    // An application-wide signal: it reports counts for other pages and connections too, and the
    // handler sorts out those that concern this tree.
    appstatus_glbl().signal_registry->connect_to_on_source_rows_counted(
        [this](const std::shared_ptr<CloudNode> &page_node, const std::shared_ptr<ConnConf> &source,
               qint64 total_rows) { _on_source_rows_counted(page_node, source, total_rows); },
        _context.get());
    if (conn_widget && conn_widget->selected_key_widget)
        QObject::connect(conn_widget->selected_key_widget->ui->selected_key_line_edit, &QLineEdit::returnPressed,
                         _context.get(), [this] { _on_key_entered(); });
    if (conn_widget && conn_widget->action_buttons_widget) {
        conn_widget->action_buttons_widget->events->on_ok_connect(_context.get(), [this] { _on_ok(); });
        conn_widget->action_buttons_widget->events->on_cancel_connect(_context.get(), [this] { _on_cancel(); });
    }
}

void Exp2FileConnMgr::_un_register_events()
{
    _un_register_panel_events();
}

void Exp2FileConnMgr::_un_register_panel_events()
{
    if (auto *tree = _tree()) {
        tree->events->on_nav_element_selected_disconnect(_context.get());
        tree->events->on_nav_element_double_clicked_disconnect(_context.get());
    }
    if (preview_widget_mgr)
        preview_widget_mgr->events->on_preview_ready_disconnect(_context.get());
    // With no signal and no slot named, this drops every connection from the registry to _context,
    // not just the row count.
    QObject::disconnect(appstatus_glbl().signal_registry.get(), nullptr, _context.get(), nullptr);
    if (conn_widget && conn_widget->selected_key_widget)
        QObject::disconnect(conn_widget->selected_key_widget->ui->selected_key_line_edit, &QLineEdit::returnPressed,
                            _context.get(), nullptr);
    if (conn_widget && conn_widget->action_buttons_widget) {
        conn_widget->action_buttons_widget->events->on_ok_disconnect(_context.get());
        conn_widget->action_buttons_widget->events->on_cancel_disconnect(_context.get());
    }
}

void Exp2FileConnMgr::refresh()
{
    if (tree_nav_widget_mgr)
        tree_nav_widget_mgr->refresh();
    if (preview_widget_mgr)
        preview_widget_mgr->hide();
    if (sampling_settings_widget_mgr)
        sampling_settings_widget_mgr->hide();
    if (!selected_key_widget_mgr || !action_buttons_widget_mgr)
        return;
    // When writing, the path bar and buttons stay visible with nothing selected, so that a new
    // name can be typed. When reading, they wait for a selection.
    if (explore2_task->can_write()) {
        selected_key_widget_mgr->show();
        action_buttons_widget_mgr->show();
    } else {
        selected_key_widget_mgr->hide();
        action_buttons_widget_mgr->hide();
    }
}

void Exp2FileConnMgr::on_new_folder()
{
    if (!tree_nav_widget_mgr) {
        alertbox->information(QStringLiteral("Please pick a Cloud Worker first."));
        return;
    }
    tree_nav_widget_mgr->on_new_folder();
}

void Exp2FileConnMgr::on_nav_tree_item_delete_request()
{
    if (!tree_nav_widget_mgr) {
        alertbox->information(QStringLiteral("Please pick a Cloud Worker first."));
        return;
    }
    tree_nav_widget_mgr->on_nav_tree_item_delete_request();
}

// Both configurations must follow the key together: conn_conf goes into the result and may take
// sampling settings in _accept_key(), while preview_conn_conf is a separate clone that feeds the
// preview and stays free of them.
void Exp2FileConnMgr::_update_conn_conf(const QString &key)
{
    _set_key(*conn_conf, key);
    _set_key(*preview_conn_conf, key);
}

bool Exp2FileConnMgr::_start_preview(const QString &key)
{
    // False means that no preview is coming, either for want of a preview manager or because it
    // declined; callers then hide the pane themselves.
    return preview_widget_mgr && preview_widget_mgr->start_preview(preview_conn_conf, key);
}

// Records the choice and re-points the configurations before anything is shown or previewed, since
// the preview reads preview_conn_conf. The sampling panel starts with defaults, and
// _on_preview_ready() replaces or hides them once the preview reports.
void Exp2FileConnMgr::_on_nav_element_selected(const std::shared_ptr<ZLVDirectoryTreeElement> &element)
{
    if (!element)
        return;
    selected_path = element->key;
    selected_path_is_folder = element->is_folder;
    _update_conn_conf(element->key);
    selected_key_widget_mgr->show(element->key);
    action_buttons_widget_mgr->show();
    sampling_settings_widget_mgr->show_default();
    if (_preview_allowed_for(element->key, element->is_folder)) {
        if (_start_preview(element->key))
            return;
        // No preview started, so no _on_preview_ready() can be expected to settle the panel; it is
        // hidden here instead of keeping its defaults.
        sampling_settings_widget_mgr->hide();
        if (preview_widget_mgr)
            preview_widget_mgr->hide();
        return;
    }
    if (preview_widget_mgr)
        preview_widget_mgr->hide();
}

// Handles Enter in the path bar. Blank input is ignored, leaving the previous selection as it was.
void Exp2FileConnMgr::_on_key_entered()
{
    const QString key = selected_key_widget_mgr->selected_key().trimmed();
    if (key.isEmpty())
        return;
    // The tree's selection brings the preview along.
    if (auto *tree = _tree(); tree && tree->select_path(key))
        return;
    // A path the tree does not hold (yet): the preview follows it alone.
    selected_path = key;
    // Unknown rather than false: nothing has told whether this path is a folder. The preview check
    // below treats it as a file and so judges it as one.
    selected_path_is_folder = std::nullopt;
    _update_conn_conf(key);
    if (_preview_allowed_for(key, false) && _start_preview(key))
        return;
    if (preview_widget_mgr)
        preview_widget_mgr->hide();
}

void Exp2FileConnMgr::_on_preview_ready(bool has_df, const std::optional<QString> &key,
                                        std::optional<qint64> sample_rows, std::optional<qint64> total_rows,
                                        std::optional<qint64> total_size_in_bytes)
{
    logger.debug(_kind_log_name() + QStringLiteral(" _on_review_ready has_df : ") +
                 (has_df ? QStringLiteral("True") : QStringLiteral("False")) + QStringLiteral(" - sample_rows: ") +
                 optional_text(sample_rows) + QStringLiteral(" - total_rows : ") + optional_text(total_rows) +
                 QStringLiteral(" - total_size_in_bytes: ") + optional_text(total_size_in_bytes));
    if (has_df && !explore2_task->can_write()) {
        // A page that read every row counted them: the preview's estimate says less.
        const std::optional<qint64> counted =
            key && tree_nav_widget_mgr ? tree_nav_widget_mgr->counted_total_rows(*key) : std::nullopt;
        sampling_settings_widget_mgr->show({}, sample_rows, counted ? counted : total_rows, total_size_in_bytes,
                                           counted.has_value());
        if (tree_nav_widget_mgr && !counted)
            tree_nav_widget_mgr->set_total_rows(key, total_rows);
        return;
    }
    // Sampling concerns reading only, so a page that writes has no use for the panel, and neither
    // does a preview without data.
    sampling_settings_widget_mgr->hide();
}

// Brings a row count made by an opened page back to the file's entry in this tree. Each test
// narrows it down: a usable count, a key of this connection kind, the same source, the same worker
// where that matters, and an entry the tree currently holds.
void Exp2FileConnMgr::_on_source_rows_counted(const std::shared_ptr<CloudNode> &page_node,
                                              const std::shared_ptr<ConnConf> &source, qint64 total_rows)
{
    if (!source || !conn_conf || total_rows <= 0 || !tree_nav_widget_mgr || !tree_nav_widget_mgr->tree_nav_widget)
        return;
    const std::optional<QString> key = _key_of(*source);
    if (!key || key->isEmpty())
        return;
    // The same source: this connection pointed at that key, how much was read aside.
    const ConnConfPtr here = conn_conf->clone();
    _set_key(*here, *key);
    const ConnConfPtr there = source->clone();
    // A page's uuid and its sampling say nothing about which file was read. Cleared on both sides,
    // they let a page opened with a sample size match this connection without one.
    for (ConnConf *conf : {here.get(), there.get()}) {
        conf->ws_uuid.clear();
        conf->sampling_method.clear();
        conf->sample_size_app.reset();
        conf->sample_size.reset();
    }
    if (!here->equals(*there))
        return;
    // A worker's files are its own; a bucket is the same through any worker.
    if (conn_conf->conn_type == ZLVConn::NODE_FILE && (!node || !page_node || node->uuid != page_node->uuid))
        return;
    if (!tree_nav_widget_mgr->tree_nav_widget->index_of_key(*key).isValid())
        return;
    // The final true marks a count, unlike the estimate stored by _on_preview_ready(), which
    // leaves that argument out.
    tree_nav_widget_mgr->set_total_rows(key, total_rows, true);
    // The panel of the selected file counts them too.
    if (selected_key_widget_mgr && selected_key_widget_mgr->selected_key() == *key && sampling_settings_widget_mgr)
        sampling_settings_widget_mgr->set_counted_total_rows(total_rows);
}

// Accepts a file at once with fresh sampling settings, passing over whatever the sampling panel
// shows. Folders are ignored, which leaves a double-click on them to the tree.
void Exp2FileConnMgr::_on_nav_element_double_clicked(const std::shared_ptr<ZLVDirectoryTreeElement> &element)
{
    if (!element || element->is_folder || element->key.isEmpty())
        return;
    _accept_key(element->key, std::make_shared<SamplingSettings>(), false);
}

// Takes the key from the path bar and not from selected_path, so text typed without pressing Enter
// counts as well. When writing, the key is first completed or refused as a folder; each refusal
// returns before a result is made, and the explorer stays open.
void Exp2FileConnMgr::_on_ok()
{
    QString key = selected_key_widget_mgr->selected_key().trimmed();
    if (key.isEmpty()) {
        alertbox->warning(QStringLiteral("Please select a file or type its path first."),
                          {.title = QStringLiteral("Nothing selected")});
        return;
    }
    if (explore2_task->can_write()) {
        const std::optional<QString> folder = _chosen_folder();
        // A bare name typed over the chosen folder's path is a file in that folder.
        if (folder && !key.contains(QLatin1Char('/')) && !key.contains(QDir::separator()))
            key = folder_for_a_name(*folder) + key;
        // A folder is no file to write: the explorer stays open to take a name after it.
        const bool is_folder = key.endsWith(QLatin1Char('/')) || key.endsWith(QDir::separator()) || (folder && key == *folder);
        if (is_folder) {
            alertbox->warning(QStringLiteral("%1 is a folder. Please type a file name after it, such as %2.")
                                  .arg(key, folder_for_a_name(key) + QStringLiteral("data.csv")),
                              {.title = QStringLiteral("Choose a file name")});
            QLineEdit *bar = selected_key_widget_mgr->selected_key_widget->ui->selected_key_line_edit;
            // Leaves "/data/out/" in the bar with the cursor at the end, ready for the file name.
            bar->setText(folder_for_a_name(key));
            bar->setFocus(Qt::OtherFocusReason);
            bar->end(false);
            return;
        }
        // Shows the completed key, so the bar agrees with the path that is about to be accepted.
        selected_key_widget_mgr->show(key);
    }
    auto sampling_settings = sampling_settings_widget_mgr->get_selected_sampling_settings();
    if (!sampling_settings)
        sampling_settings = SamplingSettings::create_default_instance();
    _accept_key(key, sampling_settings, true);
}

// The common end of OK and double-click. The key is set first, then the sampling on top of it, and
// only if asked for and a technique is named; otherwise conn_conf's sampling fields are not
// touched here.
void Exp2FileConnMgr::_accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                                  bool apply_sampling)
{
    _update_conn_conf(key);
    if (apply_sampling && !sampling_settings->sampling_technique.isEmpty())
        sampling_settings->apply_to(*conn_conf);
    // The result keeps copies: browsing on never re-points what a caller opened.
    explore2_result = std::make_shared<Explore2Result>(conn_conf, region, node, sampling_settings->create_eng_conf(),
                                                       sampling_settings);
    // Keep this last. Handlers read explore2_result from this manager, and the dialog's handler
    // closes the explorer, which calls delete_() on the manager.
    events->on_connection_ok(this);
}

void Exp2FileConnMgr::_on_cancel()
{
    events->on_connection_cancel(this);
}

// --- local disk ------------------------------------------------------------------------------

Exp2LocalFileConnMgr::Exp2LocalFileConnMgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                                           QWidget *conn_holder_widget, std::shared_ptr<CloudNode> node)
    : Exp2FileConnMgr(std::move(conn), std::move(explore2_task), conn_holder_widget, std::move(node))
{
    // _set_key() casts conn_conf to this type without a check, so a wrong or null configuration
    // has to stop here, before a page is built on it.
    if (!std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf))
        throw ZLVError(QStringLiteral("Expected conn_conf type LocalFileConnConf but found : ") +
                       (conn_conf ? zlv_conn_name(conn_conf->conn_type) : QStringLiteral("None")));
}

void Exp2LocalFileConnMgr::create_conn_widget()
{
    conn_widget = Exp2ConnBaseWidget::create<Exp2LocalFileConnWidget>(conn_holder_widget.data(), explore2_task);
}

// The order matters: the preview gets a clone of its own, the managers follow, then the events
// that depend on them. Loading the tree comes last, so that what it raises finds the handlers
// connected.
void Exp2LocalFileConnMgr::_on_built()
{
    preview_conn_conf = conn_conf->clone();
    auto tree_mgr = TreeNavWidgetMgr::create<LocalFileTreeNavWidgetMgr>(conn_conf, _tree());
    // Keeps the derived type at hand after ownership moves to the member, for the initialize()
    // call at the end.
    auto *local_tree_mgr = tree_mgr.get();
    tree_nav_widget_mgr = std::move(tree_mgr);
    preview_widget_mgr = std::make_unique<Exp2LocalFilePreviewWidgetMgr>(_preview_widget());
    _build_panel_managers();
    _register_events();
    local_tree_mgr->initialize();
}

bool Exp2LocalFileConnMgr::_preview_allowed_for_key(const QString &key, bool is_folder)
{
    // Other than a worker's files, folders get no preview here, nor do .parquet files; any other
    // ending may try.
    return !is_folder && !key.endsWith(QLatin1String(".parquet"));
}

void Exp2LocalFileConnMgr::_set_key(ConnConf &conf, const QString &key) const
{
    static_cast<LocalFileConnConf &>(conf).file_path = key;
}

std::optional<QString> Exp2LocalFileConnMgr::_key_of(const ConnConf &conf) const
{
    // The type test guards the cast below. A count from another kind of source yields no key, and
    // _on_source_rows_counted() then ignores it.
    if (conf.conn_type != ZLVConn::LOCAL_FILE)
        return std::nullopt;
    return static_cast<const LocalFileConnConf &>(conf).file_path;
}

// Stands in front of the shared step for both OK and double-click. A file the application cannot
// load produces no result and no OK event, so the explorer stays open.
void Exp2LocalFileConnMgr::_accept_key(const QString &key, const std::shared_ptr<SamplingSettings> &sampling_settings,
                                       bool apply_sampling)
{
    if (!can_app_open(key)) {
        _try_opening_other_file_type(key);
        return;
    }
    Exp2FileConnMgr::_accept_key(key, sampling_settings, apply_sampling);
}

// Offers a file to the operating system after three hurdles in order: it must be an existing file,
// it must not be a program or script, and the user must agree. A missing path or a folder ends at
// the first one.
void Exp2LocalFileConnMgr::_try_opening_other_file_type(const QString &path)
{
    try {
        if (!QFileInfo(path).isFile()) {
            alertbox->warning(QStringLiteral("%1 is not a data file the explorer can use. Please choose a file "
                                             "ending in .csv, .tsv, .txt, .xlsx, .json or .parquet.")
                                  .arg(path),
                              {.title = QStringLiteral("Not a data file")});
            return;
        }
        if (OSHelper::is_executable_file(path)) {
            alertbox->information(QStringLiteral("The below file is a program or script, so it is not opened from "
                                                 "here.\n\n%1")
                                      .arg(path),
                                  {.title = QStringLiteral("Not opened")});
            return;
        }
        // No is the default button, so pressing Enter out of habit does not start another
        // application.
        const auto answer = alertbox->question(
            QStringLiteral("This file cannot be loaded as data. Would you like to open it with its application?\n\n%1")
                .arg(path),
            {.title = QStringLiteral("Open File?"), .buttons = QMessageBox::Yes | QMessageBox::No, .default_button = QMessageBox::No});
        if (answer != MsgBox::Yes)
            return;
        OSHelper::open_file(path);
    } catch (...) {
        logger.warning(QStringLiteral("Issue opening ") + path + QStringLiteral(" with OS"), true);
    }
}

// Picks the manager by the configuration's type. The answer is null for a missing connection or
// configuration and for kinds that do not browse files, so callers must test it, as the built-in
// panel does.
std::unique_ptr<Exp2ConnMgr> create_file_conn_mgr(DefinedConnectionPtr conn, Explore2TaskPtr explore2_task,
                                                  QWidget *conn_holder_widget, std::shared_ptr<CloudNode> node)
{
    if (!conn || !conn->conn_conf)
        return nullptr;
    switch (conn->conn_conf->conn_type) {
    case ZLVConn::LOCAL_FILE:
        return Exp2ConnMgr::create<Exp2LocalFileConnMgr>(std::move(conn), std::move(explore2_task), conn_holder_widget,
                                                        std::move(node));
    case ZLVConn::S3:
        return Exp2ConnMgr::create<Exp2S3ConnMgr>(std::move(conn), std::move(explore2_task), conn_holder_widget,
                                                 std::move(node));
    case ZLVConn::NODE_FILE:
        return Exp2ConnMgr::create<Exp2WnFileConnMgr>(std::move(conn), std::move(explore2_task), conn_holder_widget,
                                                     std::move(node));
    default:
        return nullptr;
    }
}
