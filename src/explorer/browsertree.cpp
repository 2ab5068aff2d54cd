/*
 * Shows a connection's folders and files as a tree that loads folder by folder, with creating and
 * deleting of entries. The widget owns view and model but reads no storage: expanding an unloaded
 * folder emits its key and uuid, a manager lists that key, and bind_elements() puts the answer
 * under the row with that uuid. An empty uuid replaces the whole tree. The local manager lists and
 * binds in one call; the worker managers use jobs and bind when these finish, by which time the
 * row may be gone. Managers listen through a context object, whose end also ends their handlers.
 */
#include "browsertree.h"

#include "browserforms.h"
#include "browserworker.h"

#include "foundation/alertbox.h"
#include "foundation/jobcontrol.h"
#include "foundation/modalseam.h"
#include "shellwidgets/notifier.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMouseEvent>

#include <algorithm>

// --- events -------------------------------------------------------------------------------------

void Exp2TreeNavWidgetEvents::on_load_elements_connect(QObject *receiver,
                                                       std::function<void(const QString &, const QString &)> handler)
{
    // The handler stays joined until its receiver is destroyed. Nothing keeps a record of
    // receivers, so one that connects twice is called twice for each load.
    connect(this, &Exp2TreeNavWidgetEvents::_on_load_elements, receiver, std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_load_elements(const QString &prefix, const QString &element_uuid)
{
    emit _on_load_elements(prefix, element_uuid);
}

void Exp2TreeNavWidgetEvents::on_nav_element_selected_connect(QObject *receiver,
                                                              std::function<void(ZLVDirectoryTreeElementPtr)> handler)
{
    connect(this, &Exp2TreeNavWidgetEvents::_on_nav_element_selected, receiver, std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_nav_element_selected_disconnect(QObject *receiver)
{
    // Drops every handler the receiver has on the selection signal and leaves its other
    // connections alone; a receiver without one is ignored.
    disconnect(this, &Exp2TreeNavWidgetEvents::_on_nav_element_selected, receiver, nullptr);
}

void Exp2TreeNavWidgetEvents::on_nav_element_selected(const ZLVDirectoryTreeElementPtr &selected_element)
{
    emit _on_nav_element_selected(selected_element);
}

void Exp2TreeNavWidgetEvents::on_nav_element_double_clicked_connect(
    QObject *receiver, std::function<void(ZLVDirectoryTreeElementPtr)> handler)
{
    connect(this, &Exp2TreeNavWidgetEvents::_on_nav_element_double_clicked, receiver, std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_nav_element_double_clicked_disconnect(QObject *receiver)
{
    // Ends the double click handlers alone; a receiver that also listens to selections has to
    // leave those separately.
    disconnect(this, &Exp2TreeNavWidgetEvents::_on_nav_element_double_clicked, receiver, nullptr);
}

void Exp2TreeNavWidgetEvents::on_nav_element_double_clicked(const ZLVDirectoryTreeElementPtr &selected_element)
{
    emit _on_nav_element_double_clicked(selected_element);
}

void Exp2TreeNavWidgetEvents::on_load_completed_connect(QObject *receiver, std::function<void()> handler)
{
    connect(this, &Exp2TreeNavWidgetEvents::_on_load_completed, receiver, std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_load_completed()
{
    // bind_elements() sends this after the rows are in the model, so a handler can look up paths
    // straight away.
    emit _on_load_completed();
}

void Exp2TreeNavWidgetEvents::on_load_failed_connect(QObject *receiver, std::function<void(const QString &)> handler)
{
    connect(this, &Exp2TreeNavWidgetEvents::_on_load_failed, receiver, std::move(handler));
}

void Exp2TreeNavWidgetEvents::on_load_failed(const QString &reason)
{
    // The worker manager sends this when a listing without a folder uuid fails, that is, one for
    // the whole tree. A single folder that fails to load is reported in the status bar only. The
    // reason is passed on as it is and may be empty.
    emit _on_load_failed(reason);
}

// --- view ---------------------------------------------------------------------------------------

Exp2TreeNavWidget::Exp2TreeNavWidget(QWidget *parent)
    : QWidget(parent), logger(log_manager_glbl().get_logger()), ui(std::make_unique<Ui::FormBrowserTreenav>())
{
    // The form comes first, because the view is added to one of its layouts, and the view comes
    // before the handlers that connect to it.
    ui->setupUi(this);
    _create_tree_view();
    _create_event_handlers();
    events = new Exp2TreeNavWidgetEvents;
    events->setParent(this);
}

// Members, the model among them, are destroyed after this body, and child widgets later still, in
// QWidget's destructor; left to that order, the view would outlive its model. Deleting a child
// also takes it off its parent's list, so it is not deleted twice.
Exp2TreeNavWidget::~Exp2TreeNavWidget()
{
    // The view goes first: it must not paint or ask a model that is gone.
    delete navigate_tree_view;
}

void Exp2TreeNavWidget::_create_tree_view()
{
    navigate_tree_view = new ZLVTreeView(this);
    // With auto scroll off the view does not follow the current row by itself; select_path() and
    // scroll_to_path() move it on purpose.
    navigate_tree_view->setAutoScroll(false);
    navigate_tree_view->setObjectName(QStringLiteral("navigate_tree_view"));
    navigate_tree_view->header()->setVisible(true);
    ui->browserlocal_nav_vl->addWidget(navigate_tree_view);
}

void Exp2TreeNavWidget::_create_event_handlers()
{
    // Mouse events of a scroll area arrive at its viewport, so a filter on the view itself would
    // miss the presses.
    navigate_tree_view->viewport()->installEventFilter(this);
    connect(navigate_tree_view, &QTreeView::clicked, this, &Exp2TreeNavWidget::_on_tree_view_item_click);
    connect(navigate_tree_view, &QTreeView::expanded, this, &Exp2TreeNavWidget::_on_tree_view_expand);
    connect(navigate_tree_view, &QTreeView::doubleClicked, this, &Exp2TreeNavWidget::_on_tree_view_item_double_click);
}

void Exp2TreeNavWidget::hide()
{
    setVisible(false);
}

void Exp2TreeNavWidget::display()
{
    setVisible(true);
}

ZLVDirectoryTreeModel *Exp2TreeNavWidget::model() const
{
    return _model.get();
}

// Turns a row into its element for the rest of the widget. An index of another model, such as one
// already replaced, is refused because its node may be gone. An invalid index gives null, which is
// also how the parent of a top row comes out. The cast relies on this model's nodes holding
// directory elements.
ZLVDirectoryTreeElementPtr Exp2TreeNavWidget::_element_at(const QModelIndex &index) const
{
    if (!_model || !index.isValid() || index.model() != _model.get())
        return nullptr;
    TreeNode *node = TreeModel::get_node(index);
    return node ? std::static_pointer_cast<ZLVDirectoryTreeElement>(node->ref) : nullptr;
}

// An empty key is not searched for: it gives an invalid index, as does a tree that has no model
// yet.
QModelIndex Exp2TreeNavWidget::index_of_key(const QString &key) const
{
    return _model && !key.isEmpty() ? _model->find_by_key(key) : QModelIndex();
}

QModelIndex Exp2TreeNavWidget::index_of_uuid(const QString &uuid) const
{
    return _model && !uuid.isEmpty() ? _model->find_by_uuid(uuid) : QModelIndex();
}

void Exp2TreeNavWidget::_on_tree_view_item_click(const QModelIndex &index)
{
    // Rows without a key are not announced as selected.
    const ZLVDirectoryTreeElementPtr element = _element_at(index);
    if (element && !element->key.isEmpty())
        _item_selected(element);
}

void Exp2TreeNavWidget::_item_selected(const ZLVDirectoryTreeElementPtr &element)
{
    events->on_nav_element_selected(element);
}

// Key and uuid go out together: the key tells the manager what to list, the uuid lets
// bind_elements() find this row again when the answer comes. The columns are fitted now for the
// rows already there, and again once a listing is bound.
void Exp2TreeNavWidget::_on_tree_view_expand(const QModelIndex &index)
{
    const ZLVDirectoryTreeElementPtr element = _element_at(index);
    if (element && element->needs_load())
        _load_elements(element->key, element->uuid);
    _resize_columns_to_navigate_tree_view_contents();
}

void Exp2TreeNavWidget::_load_elements(const QString &prefix, const QString &element_uuid)
{
    events->on_load_elements(prefix, element_uuid);
}

void Exp2TreeNavWidget::_on_tree_view_item_double_click(const QModelIndex &index)
{
    const ZLVDirectoryTreeElementPtr element = _element_at(index);
    // Only files are announced. A double click on a folder is left to the view, which opens or
    // closes it by itself.
    if (element && !element->key.isEmpty() && !element->is_folder)
        events->on_nav_element_double_clicked(element);
}

ZLVDirectoryTreeElementPtr Exp2TreeNavWidget::selected_element() const
{
    // The current row stays where it was once its selection is cleared: only the selection counts.
    const QItemSelectionModel *selection = navigate_tree_view->selectionModel();
    const QModelIndexList selected = selection ? selection->selectedIndexes() : QModelIndexList();
    // Whichever cell of a row is selected, its first column stands for the row.
    return selected.isEmpty() ? nullptr : _element_at(selected.first().siblingAtColumn(0));
}

bool Exp2TreeNavWidget::eventFilter(QObject *watched, QEvent *event)
{
    // A press on the empty area below the rows selects nothing, as in a file manager: the view
    // alone keeps its selection there.
    if (watched == navigate_tree_view->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto *press = static_cast<QMouseEvent *>(event);
        // The filter watches the viewport, so the press position is already in the coordinates
        // indexAt() expects. There is no selection model before the first model is set. The event
        // is passed on afterwards, so the view still handles the press.
        if (!navigate_tree_view->indexAt(press->position().toPoint()).isValid() && navigate_tree_view->selectionModel())
            navigate_tree_view->selectionModel()->clear();
    }
    return QWidget::eventFilter(watched, event);
}

ZLVDirectoryTreeElementPtr Exp2TreeNavWidget::parent_element(const QString &element_uuid) const
{
    const QModelIndex index = index_of_uuid(element_uuid);
    // Null for an unknown uuid and for a top row, whose parent index is invalid; on_new_folder()
    // then keeps an empty uuid, which stands for the whole tree.
    return index.isValid() ? _element_at(index.parent()) : nullptr;
}

// The first top row speaks for the whole tree; with no rows, or with an empty prefix there, the
// answer is a plain slash.
QString Exp2TreeNavWidget::root_path() const
{
    if (_model && !_model->root_elements.empty() && _model->root_elements.front() &&
        !_model->root_elements.front()->prefix.isEmpty())
        return _model->root_elements.front()->prefix;
    return QStringLiteral("/");
}

// Takes a listing in one of two ways. Without a parent uuid the elements become a new model; with
// one they replace the children of that folder, and the rest of the tree keeps its rows. Called
// for the folder /data, only the rows under /data change.
void Exp2TreeNavWidget::bind_elements(const ZLVDirectoryTreeElementList &elements, const QString &parent_element_uuid)
{
    logger.debug(QStringLiteral("Binding elements to tree"));
    if (parent_element_uuid.isEmpty()) {
        auto model = std::make_unique<ZLVDirectoryTreeModel>(elements);
        // The view gets the new model before the assignment destroys the old one, so it never
        // points at a freed model. Selection and opened folders belonged to the old model and are
        // lost.
        navigate_tree_view->setModel(model.get());
        _model = std::move(model);
    } else {
        logger.debug(QStringLiteral("Starting to bind elements with uuid: ") + parent_element_uuid);
        const QModelIndex index = index_of_uuid(parent_element_uuid);
        if (!index.isValid()) {
            // The folder left the tree while its listing was on its way.
            logger.debug(QStringLiteral("Dropped the listing of a folder that is no longer in the tree: ") +
                         parent_element_uuid);
            return;
        }
        // Marked as loaded before the rows change, and for an empty listing too. The index is
        // known to be valid here, so _element_at() is used without a null check.
        _element_at(index)->children_loaded = true;
        _model->refresh_children(index, elements);
    }
    _resize_columns_to_navigate_tree_view_contents();
    events->on_load_completed();
    logger.debug(QStringLiteral("Finished completed to bind elements with uuid: ") +
                 (parent_element_uuid.isNull() ? QStringLiteral("None") : parent_element_uuid));
}

void Exp2TreeNavWidget::_resize_columns_to_navigate_tree_view_contents()
{
    navigate_tree_view->resizeColumnToContents(ZLVDirectoryTreeModel::COLUMN_INDEX_NAME);
    navigate_tree_view->resizeColumnToContents(ZLVDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED);
    navigate_tree_view->resizeColumnToContents(ZLVDirectoryTreeModel::COLUMN_INDEX_SIZE);
}

// True means that the row exists, not that its children are in. Expanding an unloaded folder asks
// for its listing through the expanded signal: a local listing is bound before expand() returns, a
// worker's comes later, so the next folder down may not be found yet.
bool Exp2TreeNavWidget::go_to_path(const QString &path)
{
    const QModelIndex index = index_of_key(path);
    if (!index.isValid())
        return false;
    navigate_tree_view->expand(index);
    return true;
}

// Opens the way to a path, then selects and announces its row. For /a/b/c the rows /, /a and /a/b
// are expanded before /a/b/c is looked up; for the bucket key a/b.csv it is a, or else a/, and
// then a/b.csv. False means the row is not in the tree, perhaps because a worker is still listing
// a folder on the way. Folders opened by then stay open.
bool Exp2TreeNavWidget::select_path(const QString &path)
{
    QString key = path;
    // Closing separators are cut, but one character is left, so the path / stays itself.
    while (key.size() > 1 && (key.endsWith(QLatin1Char('/')) || key.endsWith(QDir::separator())))
        key.chop(1);
    // Each folder on the way, shortest first: "/", "/a", "/a/b" for "/a/b/c"; "a/" too for bucket keys.
    if (key.startsWith(QLatin1Char('/')))
        go_to_path(QStringLiteral("/"));
    // The search starts at 1 to pass over a leading slash, which was dealt with above. A folder
    // missing on the way does not stop the loop; the final lookup decides.
    for (qsizetype at = key.indexOf(QLatin1Char('/'), 1); at > 0; at = key.indexOf(QLatin1Char('/'), at + 1)) {
        if (!go_to_path(key.left(at)))
            go_to_path(key.left(at + 1));
    }
    // A folder may be keyed with or without a closing slash, so data is looked up first and then
    // data/.
    QModelIndex index = index_of_key(key);
    if (!index.isValid())
        index = index_of_key(key + QLatin1Char('/'));
    if (!index.isValid())
        return false;
    navigate_tree_view->setCurrentIndex(index);
    navigate_tree_view->scrollTo(index);
    // Setting the current row from code emits no clicked signal, so the selection is announced by
    // hand.
    _item_selected(_element_at(index));
    return true;
}

void Exp2TreeNavWidget::scroll_to_path(const QString &path)
{
    logger.debug(QStringLiteral("Binding elements to path on nav tree"));
    const QModelIndex index = index_of_key(path);
    if (index.isValid())
        navigate_tree_view->scrollTo(index);
}

// Takes the row out of the model and touches no storage; the manager deletes there first. A key
// without a row is ignored.
void Exp2TreeNavWidget::delete_element(const QString &key)
{
    const QModelIndex index = index_of_key(key);
    if (index.isValid())
        _model->delete_node(index);
}

// Puts a row count on the row of a file. A missing count or key is passed over in silence, while a
// missing model or row is logged as an error.
void Exp2TreeNavWidget::set_total_rows(const QString &key, std::optional<qint64> total_rows, bool exact)
{
    if (key.isEmpty() || !total_rows)
        return;
    if (!_model) {
        logger.error(QStringLiteral("model is not ZLVDirectoryTreeModel or is none"));
        return;
    }
    const QModelIndex index = index_of_key(key);
    if (!index.isValid()) {
        logger.error(QStringLiteral("model index for ZLVDirectoryTreeModel is none"));
        return;
    }
    const ZLVDirectoryTreeElementPtr element = _element_at(index);
    if (!element)
        return;
    // A counted total outranks an estimate. With 1000 counted, an estimate of 950 is dropped, but
    // a new count of 1200 is taken; an estimate gives way to either kind.
    if (element->total_rows_exact && !exact)
        return;
    element->total_rows = *total_rows;
    element->total_rows_exact = exact;
    _model->reset_data();
}

// Hands out exact totals only. An estimate, an unknown key and a row without a total all give
// nothing, so a caller cannot mistake a guess for a count.
std::optional<qint64> Exp2TreeNavWidget::counted_total_rows(const QString &key) const
{
    if (key.isEmpty() || !_model)
        return std::nullopt;
    const QModelIndex index = index_of_key(key);
    if (!index.isValid())
        return std::nullopt;
    const ZLVDirectoryTreeElementPtr element = _element_at(index);
    if (!element || !element->total_rows_exact || !element->total_rows)
        return std::nullopt;
    return *element->total_rows;
}

// --- manager base -------------------------------------------------------------------------------

TreeNavWidgetMgr::TreeNavWidgetMgr(ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget)
    : conn_conf(std::move(conn_conf)),
      tree_nav_widget(tree_nav_widget),
      logger(log_manager_glbl().get_logger()),
      thread_manager(thread_manager_glbl()),
      api_manager(api_manager_glbl()),
      alertbox(std::make_unique<MsgBox>(tree_nav_widget)),
      _context(std::make_unique<QObject>())
{
}

TreeNavWidgetMgr::~TreeNavWidgetMgr() = default;

// Turns a listing into tree elements, nested ones included. The caller's list is reordered in
// place, folders first, with the order inside each group kept: b.csv, x, a.csv, y, where x and y
// are folders, becomes x, y, b.csv, a.csv. Pass a copy if the original order matters.
ZLVDirectoryTreeElementList TreeNavWidgetMgr::_convert_to_tree_element_list(
    QList<ObjectStorageMeta> &cloud_node_file_meta_list) const
{
    std::stable_partition(cloud_node_file_meta_list.begin(), cloud_node_file_meta_list.end(),
                          [](const ObjectStorageMeta &meta) { return meta.is_folder; });
    ZLVDirectoryTreeElementList elements;
    elements.reserve(cloud_node_file_meta_list.size());
    for (ObjectStorageMeta &meta : cloud_node_file_meta_list) {
        // A folder not listed yet gets one dummy child: a row without children could not be
        // expanded, and expanding is what starts the load. A folder known to be loaded and empty
        // gets none. A loaded one is converted with its children, level by level.
        const bool loaded = meta.is_folder && meta.children_loaded == StorageMetaChildrenLoadStatus::LOADED;
        ZLVDirectoryTreeElementList sub_elements;
        if (loaded && !meta.children.isEmpty())
            sub_elements = _convert_to_tree_element_list(meta.children);
        else if (meta.is_folder && !loaded)
            sub_elements.push_back(ZLVDirectoryTreeElement::dummy_element());
        // Two spellings of the time are tried, ISO first; text that fits neither leaves the
        // element without a date.
        QDateTime modified = QDateTime::fromString(meta.last_modified, Qt::ISODate);
        if (!modified.isValid())
            modified = QDateTime::fromString(meta.last_modified, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        elements.push_back(std::make_shared<ZLVDirectoryTreeElement>(
            meta.name, meta.key, meta.prefix, meta.is_folder ? std::nullopt : std::optional<std::int64_t>(meta.size),
            meta.is_folder, modified.isValid() ? std::optional<QDateTime>(modified) : std::nullopt, sub_elements,
            loaded));
    }
    return elements;
}

QString TreeNavWidgetMgr::_top_path() const
{
    return tree_nav_widget->root_path();
}

// With nothing selected, a worker's tree rooted at / puts a new folder into the node's home path
// and not at the top of the disk; another root is used as it is.
QString WorkerNodeTreeNavWidgetMgr::_top_path() const
{
    const QString root = tree_nav_widget->root_path();
    return root == QLatin1String("/") ? QString::fromLatin1(CoreDef::NODE_HOME_PATH) : root;
}

void TreeNavWidgetMgr::on_new_folder()
{
    // Works out the parent folder and the row to list again, asks for a name and leaves the
    // creating to the subclass. With the folder /data/in selected, the parent is /data/in/ and the
    // uuid that folder's. With nothing selected, the parent is the top path and the uuid stays
    // empty.
    if (!tree_nav_widget)
        return;
    QString parent_path = _top_path();
    QString target_uuid;
    const ZLVDirectoryTreeElementPtr selected = tree_nav_widget->selected_element();
    if (selected && selected->is_folder) {
        parent_path = selected->key;
        target_uuid = selected->uuid;
    } else if (selected) {
        // The conversion swaps separators one for one, so a position found in the converted key
        // also fits the original. The file /data/in/a.csv has its last slash at 8, which gives
        // /data/in. A bare a.csv has none and gives an empty parent, which becomes / below.
        const QString key = QDir::fromNativeSeparators(selected->key);
        const int separator = key.lastIndexOf(QLatin1Char('/'));
        parent_path = separator < 0 ? QString() : selected->key.left(separator);
        if (const ZLVDirectoryTreeElementPtr parent = tree_nav_widget->parent_element(selected->uuid))
            target_uuid = parent->uuid;
    }
    // From here on the parent ends in a separator, so the name can be appended directly; the
    // subclasses get it in this form and have to allow for it.
    if (!parent_path.endsWith(QLatin1Char('/')) && !parent_path.endsWith(QDir::separator()))
        parent_path += QLatin1Char('/');
    if ((parent_path == QLatin1String("/") || QDir(parent_path).isRoot()) && !_top_takes_folders()) {
        // Nothing names the folder to create it in; the top of a drive is never meant.
        alertbox->information(QStringLiteral("Please select the folder to create the new folder in."));
        return;
    }
    const std::optional<QString> name =
        ModalSeam::get_text(tree_nav_widget, QStringLiteral("Create new folder"),
                            QStringLiteral("Create New Folder under : \n ") + parent_path, QStringLiteral("New_Folder"));
    // No value means the dialog was cancelled; an empty name is still a value and goes to the name
    // check.
    if (!name)
        return;
    // Checked before the name is joined to the parent, so a refused name never becomes part of a
    // path.
    if (const std::optional<QString> problem = check_new_folder_name(*name)) {
        alertbox->warning(*problem, {.title = QStringLiteral("Create new folder")});
        return;
    }
    const QString full_path = parent_path + *name;
    logger.debug(QStringLiteral("full_path: ") + full_path);
    _create_new_folder(full_path, parent_path, target_uuid);
}

void TreeNavWidgetMgr::on_nav_tree_item_delete_request()
{
    logger.debug(QStringLiteral("on_nav_tree_item_delete"));
    // A missing widget and an empty selection are answered alike. The element is held by a shared
    // pointer, so it stays valid while the question is open, even if the tree is rebuilt
    // meanwhile.
    const ZLVDirectoryTreeElementPtr selected = tree_nav_widget ? tree_nav_widget->selected_element() : nullptr;
    if (!selected) {
        alertbox->information(QStringLiteral("Please select an item to delete"));
        return;
    }
    QString question = QStringLiteral("Are you sure to delete\n");
    if (selected->is_folder)
        question += QStringLiteral("all files and folders under:\n");
    question += selected->key;
    // No is the default button, so pressing Enter deletes nothing.
    const auto answer = alertbox->question(question, {.title = QStringLiteral("Confirm delete"),
                                                      .buttons = MsgBox::Yes | MsgBox::No,
                                                      .default_button = MsgBox::No});
    if (answer == MsgBox::Yes) {
        logger.debug(QStringLiteral("Yes Selected"));
        // The subclass does the deleting; is_folder tells it to take everything below the key too.
        _on_delete_accepted(selected->key, selected->is_folder);
    } else {
        logger.debug(QStringLiteral("None Selected"));
    }
}

void TreeNavWidgetMgr::set_total_rows(const std::optional<QString> &key, std::optional<qint64> total_rows,
                                      bool exact)
{
    if (key && total_rows && tree_nav_widget)
        tree_nav_widget->set_total_rows(*key, total_rows, exact);
}

std::optional<qint64> TreeNavWidgetMgr::counted_total_rows(const QString &key) const
{
    return tree_nav_widget ? tree_nav_widget->counted_total_rows(key) : std::nullopt;
}

// --- local disk ---------------------------------------------------------------------------------

LocalFileTreeNavWidgetMgr::LocalFileTreeNavWidgetMgr(ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget)
    : TreeNavWidgetMgr(std::move(conn_conf), tree_nav_widget)
{
}

// The context is the receiver, so the captured this is no longer called once the manager has let
// the context go.
void LocalFileTreeNavWidgetMgr::_register_widget_events()
{
    tree_nav_widget->events->on_load_elements_connect(
        _context.get(), [this](const QString &prefix, const QString &uuid) { _on_load_elements(prefix, uuid); });
}

// The top rows have to be in the model before the walk to the start folder, which looks its first
// step up among them.
void LocalFileTreeNavWidgetMgr::initialize()
{
    _load_tree_view_elements();
    _go_to_initial_path();
}

// Lists from the top again and replaces the model, so opened folders close and the selection is
// lost.
void LocalFileTreeNavWidgetMgr::refresh()
{
    _load_tree_view_elements();
}

void LocalFileTreeNavWidgetMgr::_load_tree_view_elements(const QString &prefix, const QString &element_uuid)
{
    if (!tree_nav_widget)
        return;
    QList<ObjectStorageMeta> listing;
    try {
        // A listing that fails is reported and nothing is bound: the tree stays as it was, and a
        // folder being expanded is not marked as loaded.
        listing = local_file_meta_tree.get_tree(prefix);
    } catch (const ZLVError &error) {
        alertbox->error(error.message(), {.user_error = true});
        return;
    }
    tree_nav_widget->bind_elements(_convert_to_tree_element_list(listing), element_uuid);
}

bool LocalFileTreeNavWidgetMgr::_go_to_path(const QString &path)
{
    return tree_nav_widget && tree_nav_widget->go_to_path(path);
}

// Walks down from the home folder to zelvorant, samples and data, and stops at the first one
// missing. Each step expands a folder, and since local listings are bound before _go_to_path()
// returns, the next folder can be looked up at once. With home and zelvorant present but no
// samples, the tree ends with those two open.
void LocalFileTreeNavWidgetMgr::_go_to_initial_path()
{
    std::optional<QString> scroll_target;
    QString path = QDir::toNativeSeparators(QDir::homePath());
    if (_go_to_path(path)) {
        path = QDir::toNativeSeparators(QDir(path).filePath(QStringLiteral("zelvorant")));
        // Set before it is known that the folder exists; scroll_to_path() does nothing for a path
        // without a row.
        scroll_target = path;
        if (_go_to_path(path)) {
            path = QDir::toNativeSeparators(QDir(path).filePath(QStringLiteral("samples")));
            if (_go_to_path(path)) {
                path = QDir::toNativeSeparators(QDir(path).filePath(QStringLiteral("data")));
                _go_to_path(path);
            }
        }
    }
    if (scroll_target && tree_nav_widget)
        tree_nav_widget->scroll_to_path(*scroll_target);
}

void LocalFileTreeNavWidgetMgr::_on_load_elements(const QString &prefix, const QString &element_uuid)
{
    _load_tree_view_elements(prefix, element_uuid);
}

void LocalFileTreeNavWidgetMgr::_create_new_folder(const QString &path, const QString &root_path,
                                                   const QString &root_element_uuid)
{
    // The listing is read again only after the folder was made; on failure the tree is left alone.
    const OPResult result = local_file.create_folder(path);
    if (!result.success) {
        alertbox->error(result.msg, {.details = result.details, .user_error = true});
        return;
    }
    // A parent path keeps its closing separator for the dialog; the tree's keys have none.
    QString folder = root_path;
    // For example /home/u/ becomes /home/u, while a lone / is kept.
    while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator())))
        folder.chop(1);
    _load_tree_view_elements(folder, root_element_uuid);
}

void LocalFileTreeNavWidgetMgr::_on_delete_accepted(const QString &key, bool is_folder)
{
    // The row goes only once the disk has confirmed the delete. Removing that one row, in place of
    // a new listing, keeps the other folders open.
    const OPResult result = local_file.delete_keys({key}, is_folder);
    if (!result.success) {
        alertbox->error(result.msg, {.details = result.details, .user_error = true});
        return;
    }
    if (tree_nav_widget)
        tree_nav_widget->delete_element(key);
    logger.info(QStringLiteral("Deleted file/folder: ") + key);
}

// --- through a Cloud Worker ---------------------------------------------------------------------

ApiBasedTreeNavWidgetMgr::ApiBasedTreeNavWidgetMgr(ConnConfPtr conn_conf, Exp2TreeNavWidget *tree_nav_widget,
                                                   std::shared_ptr<WebsClientManager> webs_client_mgr)
    : TreeNavWidgetMgr(std::move(conn_conf), tree_nav_widget),
      webs_client_mgr(std::move(webs_client_mgr)),
      notifier(notifier_glbl()),
      workerfleet(explorer_workerfleet())
{
}

// All four must hold before a job may start: a client manager, its node, a client not yet
// released, and the widget. The client can be released while the page is still open, so this is
// asked at each start.
bool ApiBasedTreeNavWidgetMgr::_has_worker() const
{
    return webs_client_mgr && webs_client_mgr->node && !webs_client_mgr->is_released() && tree_nav_widget;
}

void ApiBasedTreeNavWidgetMgr::_initialize()
{
    refresh();
}

// The new listing comes later, from a job; until then the old rows stay visible and can be used.
void ApiBasedTreeNavWidgetMgr::refresh()
{
    _start_get_tree_view_elements_thread();
}

void ApiBasedTreeNavWidgetMgr::_register_widget_events()
{
    tree_nav_widget->events->on_load_elements_connect(
        _context.get(), [this](const QString &prefix, const QString &uuid) { _on_load_elements(prefix, uuid); });
}

void ApiBasedTreeNavWidgetMgr::_on_load_elements(const QString &prefix, const QString &element_uuid)
{
    _start_get_tree_view_elements_thread(prefix, element_uuid);
}

namespace {

// Only a null string turns into None; an empty one, which can stand for a bucket's top, stays
// empty in the message.
QString or_none(const QString &text)
{
    return text.isNull() ? QStringLiteral("None") : text;
}

} // namespace

// Starts a job and sends its end to a member function. The maker is called only when there is a
// worker, so no job is built in vain. The cast back to Job holds because the maker returned that
// very type. The context is the receiver, and an exception from making or starting is logged and
// shown, not passed on.
template <typename Job>
void ApiBasedTreeNavWidgetMgr::_start_job(const std::function<Job *()> &make,
                                          void (ApiBasedTreeNavWidgetMgr::*finished)(Job *), const QString &error_msg)
{
    if (!_has_worker())
        return;
    try {
        thread_manager.start_dynamic_thread(
            make(), [this, finished](JobThread *job) { (this->*finished)(static_cast<Job *>(job)); }, _context.get());
    } catch (...) {
        logger.error(error_msg, true);
        alertbox->error(error_msg, {.exc_info = true});
    }
}

void ApiBasedTreeNavWidgetMgr::_start_get_tree_view_elements_thread(const QString &prefix, const QString &element_uuid)
{
    // Also checked in _start_job(), but needed here as well: without a worker the status bar would
    // otherwise announce a reading that never began.
    if (!_has_worker())
        return;
    // The maker captures by reference, which holds because _start_job() calls it before this
    // method returns; it must not be kept for later.
    _start_job<GetNavigateTreeViewElementsThread>(
        [&] { return new GetNavigateTreeViewElementsThread(tree_nav_widget, webs_client_mgr, conn_conf, prefix, element_uuid); },
        &ApiBasedTreeNavWidgetMgr::_on_api_get_tree_view_elements,
        QStringLiteral("Exception occurred while getting object storage meta. prefix: ") + or_none(prefix) +
            QStringLiteral(" element_uuid: ") + or_none(element_uuid));
    notifier.show_status_bar(QStringLiteral("Reading files list from Cloud Worker"));
}

void ApiBasedTreeNavWidgetMgr::_on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread *job)
{
    if (!job || !job->response || !tree_nav_widget)
        return;
    const std::shared_ptr<GetObjectStorageMetaResponse> response = job->response;
    if (!response->op_result.success) {
        logger.warning(QStringLiteral("get_tree_view_elements error ") + response->op_result.full_text());
        // Line breaks and runs of blanks are folded, so the reason fits on one line of the status
        // bar.
        const QString reason = response->op_result.msg.simplified();
        notifier.show_status_bar(QStringLiteral("Could not read the files list: ")
                                 + (reason.isEmpty() ? QStringLiteral("no reason given") : reason));
        // A failed first listing leaves nothing to show: the page says why instead of waiting on.
        if (job->element_uuid.isEmpty())
            tree_nav_widget->events->on_load_failed(reason);
        return;
    }
    // A copy, because the conversion reorders the list it is given.
    QList<ObjectStorageMeta> meta_list = response->meta_list;
    // The uuid sent with the request leads the answer back to its folder. If that row has gone in
    // the meantime, bind_elements() drops the listing.
    tree_nav_widget->bind_elements(_convert_to_tree_element_list(meta_list), job->element_uuid);
    if (job->webs_client_mgr && job->webs_client_mgr->node)
        workerfleet.refresh_node_system_stat(job->webs_client_mgr->node);
}

void ApiBasedTreeNavWidgetMgr::_create_new_folder(const QString &path, const QString &root_path,
                                                  const QString &root_element_uuid)
{
    _start_create_new_folder_thread(path, root_path, root_element_uuid);
}

void CloudTreeNavWidgetMgr::_create_new_folder(const QString &path, const QString &root_path,
                                               const QString &root_element_uuid)
{
    // A bucket's top has no name: its keys start without a separator, and it is listed as "".
    if (root_path == QLatin1String("/") && path.startsWith(QLatin1Char('/'))) {
        // A folder reports made at the top arrives as /reports with parent /; it goes on as
        // reports with an empty parent. Keys below the top, such as data/reports with parent
        // data/, pass unchanged.
        ApiBasedTreeNavWidgetMgr::_create_new_folder(path.mid(1), QString(), root_element_uuid);
        return;
    }
    ApiBasedTreeNavWidgetMgr::_create_new_folder(path, root_path, root_element_uuid);
}

void ApiBasedTreeNavWidgetMgr::_start_create_new_folder_thread(const QString &path, const QString &root_path,
                                                               const QString &root_element_uuid)
{
    // Parent path and uuid travel in the job, because the finished handler needs them to list the
    // parent again.
    _start_job<CloudCreateFolderThread>(
        [&] {
            return new CloudCreateFolderThread(tree_nav_widget, conn_conf, path, root_path, webs_client_mgr,
                                               root_element_uuid);
        },
        &ApiBasedTreeNavWidgetMgr::_create_new_folder_thread_finished,
        QStringLiteral("Exception occurred while creating new folder : ") + or_none(path));
}

void ApiBasedTreeNavWidgetMgr::_create_new_folder_thread_finished(CloudCreateFolderThread *job)
{
    const OPResult &result = job->op_result;
    logger.debug(QStringLiteral("Create new folder op_result : ") + (result.success ? QStringLiteral("True") : QStringLiteral("False")));
    if (result.success) {
        // Lists just the parent folder, so the new one shows up while the other folders stay open.
        // With an empty uuid the whole tree is bound anew.
        _start_get_tree_view_elements_thread(job->root_path, job->root_element_uuid);
        return;
    }
    notifier.show_status_bar(QStringLiteral("Could not create new folder. Please view application logs for more info"));
    logger.error(QStringLiteral("Error creating folder: ") + result.msg + QLatin1Char('\n') + result.details);
}

void ApiBasedTreeNavWidgetMgr::_on_delete_accepted(const QString &key, bool is_folder)
{
    // The subclass may refuse the delete at this point, after the user has confirmed it and before
    // any job starts.
    if (!_delete_key_allowed())
        return;
    _start_delete_key_thread(key, is_folder);
}

void ApiBasedTreeNavWidgetMgr::_start_delete_key_thread(const QString &key, bool is_folder)
{
    _start_job<DeleteKeyThread>(
        [&] { return new DeleteKeyThread(tree_nav_widget, conn_conf, key, is_folder, webs_client_mgr); },
        &ApiBasedTreeNavWidgetMgr::_delete_key_thread_finished,
        QStringLiteral("Exception occurred deleting key : ") + or_none(key));
}

void ApiBasedTreeNavWidgetMgr::_delete_key_thread_finished(DeleteKeyThread *job)
{
    const OPResult &result = job->op_result;
    logger.debug(QStringLiteral("Delete Keys op_result : ") + (result.success ? QStringLiteral("True") : QStringLiteral("False")));
    if (result.success) {
        // Lists the whole tree again, where the local manager only takes out the row; opened
        // folders close when the answer is bound.
        refresh();
        return;
    }
    notifier.show_status_bar(QStringLiteral("Could not delete item. Please view logs for more info"));
    logger.error(QStringLiteral("Error deleting folder: ") + result.msg + QLatin1Char('\n') + result.details);
}

// --- jobs ---------------------------------------------------------------------------------------

WorkerRequestThread::WorkerRequestThread(QObject *parent, ConnConfPtr conn_conf,
                                         std::shared_ptr<WebsClientManager> webs_client_mgr)
    : ZLVThread(parent),
      conn_conf(std::move(conn_conf)),
      webs_client_mgr(std::move(webs_client_mgr)),
      api_manager(std::make_unique<APIManager>())
{
    // A fresh manager talks through the application's connections.
    api_manager->set_transport(api_manager_glbl().transport());
}

// The shared course of the jobs that only need a yes or no: get a client, build the request, send
// it. Subclasses supply _request() alone. Without a client the request is not built, and
// op_result, which the finished handlers read, keeps the reason.
void WorkerRequestThread::_run()
{
    const auto [client, client_result] = webs_client_mgr->get_webs_client();
    op_result = client_result;
    if (!op_result.success)
        return;
    // The request is a temporary that lives until the end of this statement, so it has to be used
    // within the call.
    op_result = api_manager->get_op_result(*_request(), client);
}

DeleteKeyThread::DeleteKeyThread(QObject *parent, ConnConfPtr conn_conf, const QString &key, bool delete_sub_keys,
                                 std::shared_ptr<WebsClientManager> webs_client_mgr)
    : WorkerRequestThread(parent, std::move(conn_conf), std::move(webs_client_mgr)),
      key(key),
      delete_sub_keys(delete_sub_keys)
{
}

std::unique_ptr<APIRequest> DeleteKeyThread::_request() const
{
    // A new request for each call, given away to the caller; the job keeps only the values it is
    // made from.
    auto request = std::make_unique<DeleteKeysRequest>();
    request->keys = {key};
    request->delete_sub_keys = delete_sub_keys;
    request->conn_conf = conn_conf;
    return request;
}

// Only path and configuration go into the request; root_path and root_element_uuid are carried
// along for the listing that follows a success.
CloudCreateFolderThread::CloudCreateFolderThread(QObject *parent, ConnConfPtr conn_conf, const QString &path,
                                                 const QString &root_path,
                                                 std::shared_ptr<WebsClientManager> webs_client_mgr,
                                                 const QString &root_element_uuid)
    : WorkerRequestThread(parent, std::move(conn_conf), std::move(webs_client_mgr)),
      path(path),
      root_path(root_path),
      root_element_uuid(root_element_uuid)
{
}

std::unique_ptr<APIRequest> CloudCreateFolderThread::_request() const
{
    auto request = std::make_unique<CreateFolderRequest>();
    request->full_path = path;
    request->conn_conf = conn_conf;
    return request;
}

GetNavigateTreeViewElementsThread::GetNavigateTreeViewElementsThread(
    QObject *parent, std::shared_ptr<WebsClientManager> webs_client_mgr, ConnConfPtr conn_conf, const QString &prefix,
    const QString &element_uuid)
    : ZLVThread(parent),
      webs_client_mgr(std::move(webs_client_mgr)),
      api_manager(api_manager_glbl()),
      conn_conf(std::move(conn_conf)),
      prefix(prefix),
      element_uuid(element_uuid)
{
}

// Collects a long listing page by page into one response, so the tree is bound once. With three
// pages, the first two answers bring a token that is sent with the next request, and the third
// brings none and ends the loop. If there is no client, response stays null.
void GetNavigateTreeViewElementsThread::_run()
{
    const auto [client, client_result] = webs_client_mgr->get_webs_client();
    op_result = client_result;
    if (!op_result.success)
        return;
    GetObjectStorageMetaPageRequest request;
    request.conn_conf = conn_conf;
    request.prefix = prefix;
    request.max_size = PAGE_SIZE;
    request.element_uuid = element_uuid;
    auto listing = std::make_shared<GetObjectStorageMetaResponse>();
    while (true) {
        const auto page = api_manager.get_response(request, client);
        // Each page overwrites the result. If the third page fails, the entries of two pages are
        // there but the result says failed, and the finished handler checks that before it binds.
        listing->op_result = page->op_result;
        if (!page->op_result.success)
            break;
        listing->meta_list.append(page->meta_list);
        // An interruption is looked at between pages only, so a request under way is finished
        // first and its entries are kept.
        if (!page->next_token || isInterruptionRequested())
            break;
        request.starting_token = page->next_token;
    }
    // Assigned once at the end, so whoever sees a response sees one that no longer grows.
    response = listing;
}
