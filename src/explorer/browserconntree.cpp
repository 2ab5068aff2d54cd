#include "browserconntree.h"

#include "browserforms.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QHeaderView>
#include <QItemSelectionModel>

DefinedConnectionFacts defined_conn_facts(const DefinedConnection &conn)
{
    DefinedConnectionFacts facts;
    facts.uuid = conn.uuid;
    facts.region = conn.region;
    if (conn.conn_conf)
        facts.conn_type = conn.conn_conf->conn_type;
    facts.is_worker_node = conn.is_worker_node;
    facts.ready = conn.ready;
    // A worker connection without a fixed worker opens on the region's next ready one.
    if (conn.is_worker_node || !conn.node_instance_id.isEmpty())
        facts.node_instance_id = conn.node_instance_id;
    return facts;
}

Exp2DefinedConnectionGroupConverter::Exp2DefinedConnectionGroupConverter()
    : logger(log_manager_glbl().get_logger())
{
}

ExploreConnTreeElementList Exp2DefinedConnectionGroupConverter::create_element_list_from_group(
    const Exp2DefinedConnectionGroup &conn_group, bool can_write) const
{
    ExploreConnTreeElementList elements;
    const auto text = [](bool flag) { return flag ? QStringLiteral("True") : QStringLiteral("False"); };
    if (conn_group.show_in_a_branch) {
        const ExploreConnTreeElement::Ptr region_element = ExploreConnTreeElement::create_region_element(conn_group.region);
        region_element->sub_elements.push_back(ExploreConnTreeElement::create_launch_new_element(conn_group.region));
        for (const DefinedConnectionPtr &conn : conn_group.conn_list) {
            if (!conn || (can_write && !conn->can_write))
                continue;
            _insert_tree(region_element, *conn);
        }
        elements.push_back(region_element);
        return elements;
    }
    for (const DefinedConnectionPtr &conn : conn_group.conn_list) {
        if (!conn)
            continue;
        if (can_write && !conn->can_write) {
            logger.debug(text(can_write) + QStringLiteral(" -> ") + conn->uuid + QLatin1Char(' ') + defined_conn_key(*conn) +
                         QLatin1Char(' ') + text(conn->can_write));
            continue;
        }
        elements.push_back(
            ExploreConnTreeElement::create_from_defined_connection(defined_conn_key(*conn), defined_conn_facts(*conn)));
    }
    return elements;
}

void Exp2DefinedConnectionGroupConverter::_insert_tree(const ExploreConnTreeElement::Ptr &root,
                                                       const DefinedConnection &conn)
{
    // Folders come from the navigation path only: a "/" in the name is part of the name.
    const QStringList folders = conn.tree_path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    ExploreConnTreeElement::Ptr current = root;
    for (const QString &segment : folders) {
        ExploreConnTreeElement::Ptr folder;
        for (const ExploreConnTreeElement::Ptr &child : current->sub_elements)
            if (child->element_type == ExploreConnTreeElementType::DIRECTORY && child->name == segment) {
                folder = child;
                break;
            }
        if (!folder) {
            folder = std::make_shared<ExploreConnTreeElement>(segment, conn.region, ExploreConnTreeElementType::DIRECTORY);
            current->sub_elements.push_back(folder);
        }
        current = folder;
    }
    current->sub_elements.push_back(
        ExploreConnTreeElement::create_from_defined_connection(conn.name, defined_conn_facts(conn)));
}

void Exp2ConnTreeWidgetEvents::on_conn_tree_item_right_clicked_connect(
    QObject *receiver, std::function<void(ExploreConnTreeElement::Ptr)> handler)
{
    connect(this, &Exp2ConnTreeWidgetEvents::_on_conn_tree_item_right_clicked, receiver, std::move(handler));
}

void Exp2ConnTreeWidgetEvents::on_conn_tree_item_right_clicked(const ExploreConnTreeElement::Ptr &tree_element)
{
    emit _on_conn_tree_item_right_clicked(tree_element);
}

void Exp2ConnTreeWidgetEvents::on_conn_tree_item_clicked_connect(QObject *receiver,
                                                                 std::function<void(ExploreConnTreeElement::Ptr)> handler)
{
    connect(this, &Exp2ConnTreeWidgetEvents::_on_conn_tree_item_clicked, receiver, std::move(handler));
}

void Exp2ConnTreeWidgetEvents::on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &tree_element)
{
    emit _on_conn_tree_item_clicked(tree_element);
}

Exp2ConnTreeWidget::Exp2ConnTreeWidget(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::Form_browser_conntree>())
{
    ui->setupUi(this);
    _create_tree_view();
    events = new Exp2ConnTreeWidgetEvents;
    events->setParent(this);
    _create_event_handlers();
}

Exp2ConnTreeWidget::~Exp2ConnTreeWidget()
{
    // The view goes before the model it shows.
    delete conn_tree_view;
}

void Exp2ConnTreeWidget::_create_tree_view()
{
    conn_tree_view = new ZLVTreeView(this);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(conn_tree_view->sizePolicy().hasHeightForWidth());
    conn_tree_view->setSizePolicy(policy);
    conn_tree_view->setObjectName(QStringLiteral("conn_tree_view"));
    conn_tree_view->header()->setVisible(true);
    conn_tree_view->setContextMenuPolicy(Qt::CustomContextMenu);
    ui->verticalLayout->addWidget(conn_tree_view);
}

void Exp2ConnTreeWidget::_create_event_handlers()
{
    connect(conn_tree_view, &QTreeView::clicked, this, &Exp2ConnTreeWidget::_on_tree_view_item_click);
    connect(conn_tree_view, &QWidget::customContextMenuRequested, this,
            &Exp2ConnTreeWidget::_on_tree_view_item_right_clicked);
}

ExploreConnTreeElement::Ptr Exp2ConnTreeWidget::_element_at(const QModelIndex &index) const
{
    if (!_model || !index.isValid() || index.model() != _model.get())
        return nullptr;
    TreeNode *node = TreeModel::get_node(index);
    return node ? std::static_pointer_cast<ExploreConnTreeElement>(node->ref) : nullptr;
}

void Exp2ConnTreeWidget::_on_tree_view_item_click(const QModelIndex &index)
{
    if (const ExploreConnTreeElement::Ptr element = _element_at(index))
        events->on_conn_tree_item_clicked(element);
}

void Exp2ConnTreeWidget::_on_tree_view_item_right_clicked(const QPoint &event)
{
    if (const ExploreConnTreeElement::Ptr element = _element_at(conn_tree_view->indexAt(event)))
        events->on_conn_tree_item_right_clicked(element);
}

void Exp2ConnTreeWidget::bind_conn_tree(const ExploreConnTreeElementList &elements)
{
    auto model = std::make_unique<ExploreConnTreeModel>(elements);
    conn_tree_view->setModel(model.get());
    _model = std::move(model);
    conn_tree_view->expandAll();
}

void Exp2ConnTreeWidget::mark_as_selected(const QString &conn_uuid)
{
    if (!_model)
        return;
    const QModelIndex index = _model->find_by_uuid(conn_uuid);
    if (!index.isValid())
        return;
    conn_tree_view->selectionModel()->select(index, QItemSelectionModel::SelectCurrent);
}

Exp2ConnTreeWidgetMgr::Exp2ConnTreeWidgetMgr(Exp2ConnTreeWidget *conn_tree_widget, bool can_write,
                                             std::shared_ptr<CloudRegion> region)
    : conn_tree_widget(conn_tree_widget), can_write(can_write), region(std::move(region))
{
}

void Exp2ConnTreeWidgetMgr::show(const QList<Exp2DefinedConnectionGroup> &conn_groups,
                                 const std::optional<QString> &selected_conn_uuid)
{
    ExploreConnTreeElementList elements;
    for (const Exp2DefinedConnectionGroup &group : conn_groups) {
        if (region && group.hash_key() != region->hash_key())
            continue;
        for (const ExploreConnTreeElement::Ptr &element : converter.create_element_list_from_group(group, can_write))
            elements.push_back(element);
    }
    conn_tree_widget->bind_conn_tree(elements);
    if (selected_conn_uuid)
        conn_tree_widget->mark_as_selected(*selected_conn_uuid);
}
