#pragma once

#include "browserdefs.h"

#include "common/nodetree.h"

#include <QObject>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class Logger;
namespace Ui {
class Form_browser_conntree;
}

using ExploreConnTreeElementList = std::vector<ExploreConnTreeElement::Ptr>;

// What the connection tree shows of a defined connection.
DefinedConnectionFacts defined_conn_facts(const DefinedConnection &conn);

// Turns one connection group into the elements of the connection tree: a region branch with
// "New Worker" first and the connections in folders made from their keys, or a flat list of
// connections named by their whole keys. A writing task leaves out read-only connections.
class Exp2DefinedConnectionGroupConverter
{
public:
    Exp2DefinedConnectionGroupConverter();

    ExploreConnTreeElementList create_element_list_from_group(const Exp2DefinedConnectionGroup &conn_group,
                                                              bool can_write = false) const;
    // Places the connection under `root` along the folders of its navigation path, making missing
    // folders. Only folders are entered: a connection or "New Worker" never holds another.
    static void _insert_tree(const ExploreConnTreeElement::Ptr &root, const DefinedConnection &conn);

    Logger &logger;
};

// Clicks and right clicks on connection tree rows; each carries the row's element, which stays
// usable after the tree is rebuilt. Subscribers name themselves as receivers.
class Exp2ConnTreeWidgetEvents : public QObject
{
    Q_OBJECT

public:
    void on_conn_tree_item_right_clicked_connect(QObject *receiver,
                                                 std::function<void(ExploreConnTreeElement::Ptr)> handler);
    void on_conn_tree_item_right_clicked(const ExploreConnTreeElement::Ptr &tree_element);
    void on_conn_tree_item_clicked_connect(QObject *receiver, std::function<void(ExploreConnTreeElement::Ptr)> handler);
    void on_conn_tree_item_clicked(const ExploreConnTreeElement::Ptr &tree_element);

signals:
    void _on_conn_tree_item_right_clicked(ExploreConnTreeElement::Ptr tree_element);
    void _on_conn_tree_item_clicked(ExploreConnTreeElement::Ptr tree_element);
};

// The explorer's left pane: the defined connections as one expanded tree.
class Exp2ConnTreeWidget : public QWidget
{
    Q_OBJECT

public:
    explicit Exp2ConnTreeWidget(QWidget *parent);
    ~Exp2ConnTreeWidget() override;

    // Shows a new tree of these top-level elements, fully expanded.
    void bind_conn_tree(const ExploreConnTreeElementList &elements);
    // Selects the row of the connection with exactly this uuid; nothing when none has it.
    void mark_as_selected(const QString &conn_uuid);

    ExploreConnTreeModel *model() const { return _model.get(); }

    std::unique_ptr<Ui::Form_browser_conntree> ui;
    ZLVTreeView *conn_tree_view = nullptr;
    Exp2ConnTreeWidgetEvents *events = nullptr;

private:
    void _create_tree_view();
    void _create_event_handlers();
    void _on_tree_view_item_click(const QModelIndex &index);
    void _on_tree_view_item_right_clicked(const QPoint &event);
    ExploreConnTreeElement::Ptr _element_at(const QModelIndex &index) const;

    std::unique_ptr<ExploreConnTreeModel> _model;
};

// Fills the connection tree from the connection groups, keeping those of its region only when
// it has one, and marks the open connection.
class Exp2ConnTreeWidgetMgr
{
public:
    Exp2ConnTreeWidgetMgr(Exp2ConnTreeWidget *conn_tree_widget, bool can_write = false,
                          std::shared_ptr<CloudRegion> region = {});

    void show(const QList<Exp2DefinedConnectionGroup> &conn_groups,
              const std::optional<QString> &selected_conn_uuid = std::nullopt);

    Exp2ConnTreeWidget *conn_tree_widget;
    Exp2DefinedConnectionGroupConverter converter;
    bool can_write;
    std::shared_ptr<CloudRegion> region;
};
