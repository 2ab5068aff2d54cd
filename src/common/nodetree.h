#pragma once

#include "zelvorantcore/base/core_def.h"

#include <QAbstractItemModel>
#include <QDateTime>
#include <QIcon>
#include <QList>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CloudRegion;
class IconBank;
class Logger;

// Tree models over lists of plain elements. Elements are shared between the code that built
// them, the model and its nodes; a model owns its nodes, and a node owns its children.

class TreeElement
{
public:
    // A missing uuid is replaced by a fresh random one (lowercase, 36 characters).
    explicit TreeElement(const std::optional<QString> &uuid = std::nullopt, bool disabled = false);
    virtual ~TreeElement() = default;

    QString uuid;
    bool disabled = false;

    // Identity-based unless a family compares content.
    virtual std::size_t hash_value() const;
};

using TreeElementPtr = std::shared_ptr<TreeElement>;

class TreeNode
{
public:
    virtual ~TreeNode() = default;
    TreeNode(const TreeNode &) = delete;
    TreeNode &operator=(const TreeNode &) = delete;

    TreeElementPtr ref;
    TreeNode *parent = nullptr;
    int row = 0;
    std::vector<std::unique_ptr<TreeNode>> sub_nodes;

    // Appends a child node for an element of the node's family.
    virtual void add_child(const TreeElementPtr &item) = 0;

    std::size_t hash_value() const;

protected:
    TreeNode(TreeElementPtr ref, TreeNode *parent, int row);
};

// The node class of one family: children are built from the element's sub_elements when the
// node is made, so the whole element tree becomes nodes at once.
template <class Element, class Node>
class FamilyTreeNode : public TreeNode
{
public:
    FamilyTreeNode(std::shared_ptr<Element> element, TreeNode *parent, int row)
        : TreeNode(element, parent, row)
    {
        sub_nodes = _get_children();
    }

    Element *element() const { return static_cast<Element *>(ref.get()); }

    void add_child(const TreeElementPtr &item) override
    {
        auto typed = std::dynamic_pointer_cast<Element>(item);
        if (!typed)
            throw ZLVError(QStringLiteral("Tree element of another family"));
        sub_nodes.push_back(std::make_unique<Node>(typed, this, int(sub_nodes.size())));
    }

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_children()
    {
        std::vector<std::unique_ptr<TreeNode>> children;
        const auto &subs = element()->sub_elements;
        for (int i = 0; i < int(subs.size()); ++i)
            children.push_back(std::make_unique<Node>(subs[i], this, i));
        return children;
    }
};

class TreeModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    ~TreeModel() override;

    std::vector<std::unique_ptr<TreeNode>> rootNodes;
    Logger &logger;

    // The node behind an index of any tree model; nullptr for an invalid index.
    static TreeNode *get_node(const QModelIndex &index);

    // An invalid index for a row or parent that does not exist.
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    void add_child(const QModelIndex &index, const TreeElementPtr &child);
    // Replaces every child of the index's node with nodes for `children`.
    void refresh_children(const QModelIndex &index, const std::vector<TreeElementPtr> &children);
    // The first row, depth first, whose element has exactly this uuid; invalid when none has.
    QModelIndex find_by_uuid(const QString &uuid) const;
    // Views repaint every row after callers changed elements in place.
    void reset_data();
    // Removes the row; its node (and subtree) is freed once the views have been told.
    void delete_node(const QModelIndex &index);

    // Equal for models over elements with equal hash values in the same root order.
    std::size_t hash_value() const;

protected:
    TreeModel();
    // Family constructors call this once their own members are set.
    void _build_root_nodes();
    virtual std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() = 0;

    // The first row, depth first in row order, whose node satisfies `pred`.
    QModelIndex _find_first(const std::function<bool(const TreeNode &)> &pred) const;

private:
    QModelIndex _index_of(TreeNode *node, int column = 0) const;
    QModelIndex _find_under(const QModelIndex &parent,
                            const std::function<bool(const TreeNode &)> &pred) const;
};

// The model class of one family over its root elements.
template <class Element, class Node>
class FamilyTreeModel : public TreeModel
{
public:
    using ElementPtr = std::shared_ptr<Element>;
    using ElementList = std::vector<ElementPtr>;

    const ElementList root_elements;

    using TreeModel::add_child;
    using TreeModel::refresh_children;

    void refresh_children(const QModelIndex &index, const ElementList &children)
    {
        TreeModel::refresh_children(index, std::vector<TreeElementPtr>(children.begin(), children.end()));
    }

    static Element *get_element(const QModelIndex &index)
    {
        auto *node = get_node(index);
        return node ? static_cast<Element *>(node->ref.get()) : nullptr;
    }

protected:
    explicit FamilyTreeModel(ElementList elements) : root_elements(std::move(elements)) {}

    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override
    {
        std::vector<std::unique_ptr<TreeNode>> nodes;
        for (int i = 0; i < int(root_elements.size()); ++i)
            nodes.push_back(std::make_unique<Node>(root_elements[i], nullptr, i));
        return nodes;
    }
};

// "2024-03-05  14:07:09 (CET)": date, two blanks, 24-hour time and the zone's abbreviation.
QString tree_time_text(const QDateTime &time);

// ---- Directory tree ------------------------------------------------------------------------

class ZLVDirectoryTreeElement : public TreeElement
{
public:
    using Ptr = std::shared_ptr<ZLVDirectoryTreeElement>;

    ZLVDirectoryTreeElement(const QString &name, const QString &key, const QString &prefix,
                            std::optional<std::int64_t> size, bool is_folder,
                            const std::optional<QDateTime> &last_modified,
                            std::vector<Ptr> sub_elements, bool children_loaded,
                            std::optional<std::int64_t> total_rows = std::nullopt,
                            bool disabled = false);

    // A disabled "Loading..." child for a folder that is not listed yet.
    static Ptr dummy_element();

    // A folder whose children have not been listed.
    bool needs_load() const { return is_folder && !children_loaded; }

    QString name;
    QString key;
    QString prefix;
    std::optional<std::int64_t> size;
    bool is_folder = false;
    std::optional<QDateTime> last_modified;
    std::vector<Ptr> sub_elements;
    bool children_loaded = false;
    std::optional<std::int64_t> total_rows;
    // Every row was read by a page: total_rows is a count, not the preview's estimate.
    bool total_rows_exact = false;
    QString size_text;
    QString last_modified_text;
};

class ZLVDirectoryTreeNode : public FamilyTreeNode<ZLVDirectoryTreeElement, ZLVDirectoryTreeNode>
{
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class ZLVDirectoryTreeModel : public FamilyTreeModel<ZLVDirectoryTreeElement, ZLVDirectoryTreeNode>
{
public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_NAME = 0;
    static constexpr int COLUMN_INDEX_LAST_MODIFIED = 1;
    static constexpr int COLUMN_INDEX_SIZE = 2;
    static constexpr int COLUMN_INDEX_TOTAL_ROWS = 3;
    static constexpr const char *HEADER_COLUMN_NAME_TEXT = "Name";
    static constexpr const char *HEADER_COLUMN_LAST_MODIFIED_TEXT = "Last Modified";
    static constexpr const char *HEADER_COLUMN_SIZE_TEXT = "Size";
    static constexpr const char *HEADER_COLUMN_TOTAL_ROWS = "Total Rows";

    explicit ZLVDirectoryTreeModel(ElementList root_elements);

    IconBank &icons;

    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The first row, depth first, whose key equals `key` exactly; invalid when none does.
    QModelIndex find_by_key(const QString &key) const;
};

// ---- Cloud Worker tree ---------------------------------------------------------------------

// The display text of a worker state's name ("SHUTTING_DOWN" reads "Shutting down").
QString node_state_text(const QString &state);

class ZLVCloudNodeTreeElement : public TreeElement
{
public:
    using Ptr = std::shared_ptr<ZLVCloudNodeTreeElement>;

    // `state` is the state's name, such as "RUNNING".
    struct Fields
    {
        QString state;
        bool ready = false;
        QString name;
        QString instance_id;
        QString instance_type;
        int cpu_cores = 0;
        int gpu_cores = 0;
        std::optional<double> total_memory_gb;
        std::optional<double> free_memory_gb;
        std::optional<double> free_memory_percentage;
        std::optional<std::int64_t> disk_total;
        std::optional<std::int64_t> disk_free;
        std::optional<double> disk_free_percentage;
        std::optional<int> workers;
        std::optional<int> max_workers;
        std::vector<Ptr> sub_elements;
    };

    explicit ZLVCloudNodeTreeElement(Fields fields);

    QString state;
    bool ready = false;
    QString name;
    QString instance_id;
    QString instance_type;
    int cpu_cores = 0;
    int gpu_cores = 0;
    std::optional<double> total_mem_gb;
    std::optional<double> free_mem_gb;
    std::optional<double> free_mem_percentage;
    std::optional<std::int64_t> disk_total;
    std::optional<std::int64_t> disk_free;
    std::optional<double> disk_free_percentage;
    std::optional<int> workers;
    std::optional<int> max_workers;
    std::vector<Ptr> sub_elements;

    QString ready_text;
    QString total_mem_text;
    QString free_mem_text;
    QString free_memory_percentage_text;
    QString disk_total_text;
    QString disk_free_text;
    QString disk_free_percentage_text;

    // The content that identifies what the row shows, in a fixed order.
    QList<QPair<QString, QVariant>> to_dict() const;
    // Content-based, capacity figures included, so changed figures replace the shown list.
    std::size_t hash_value() const override;
};

class ZLVCloudNodeTreeNode : public FamilyTreeNode<ZLVCloudNodeTreeElement, ZLVCloudNodeTreeNode>
{
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class ZLVCloudNodeTreeModel : public FamilyTreeModel<ZLVCloudNodeTreeElement, ZLVCloudNodeTreeNode>
{
public:
    static constexpr int COLUMN_COUNT = 15;
    static constexpr int COLUMN_INDEX_STATE = 0;
    static constexpr int COLUMN_INDEX_READY = 1;
    static constexpr int COLUMN_INDEX_NAME = 2;
    static constexpr int COLUMN_INDEX_TYPE = 3;
    static constexpr int COLUMN_INDEX_CPU_CORES = 4;
    static constexpr int COLUMN_INDEX_GPU_CORES = 5;
    static constexpr int COLUMN_INDEX_TOTAL_MEM = 6;
    static constexpr int COLUMN_INDEX_FREE_MEM = 7;
    static constexpr int COLUMN_INDEX_FREE_MEM_PERCENTAGE = 8;
    static constexpr int COLUMN_INDEX_DISK_TOTAL = 9;
    static constexpr int COLUMN_INDEX_DISK_FREE = 10;
    static constexpr int COLUMN_INDEX_DISK_FREE_PERCENTAGE = 11;
    static constexpr int COLUMN_INDEX_WORKERS = 12;
    static constexpr int COLUMN_INDEX_MAX_WORKERS = 13;
    static constexpr int COLUMN_INDEX_INSTANCE_ID = 14;
    static constexpr const char *HEADER_COLUMN_STATE_TEXT = "Status";
    static constexpr const char *HEADER_COLUMN_READY_TEXT = "Ready?";
    static constexpr const char *HEADER_COLUMN_NAME_TEXT = "Name";
    static constexpr const char *HEADER_COLUMN_TYPE_TEXT = "Type";
    static constexpr const char *HEADER_COLUMN_CPU_CORES_TEXT = "vCPU";
    static constexpr const char *HEADER_COLUMN_GPU_CORES_TEXT = "GPU";
    static constexpr const char *HEADER_COLUMN_TOTAL_MEM_TEXT = "Total Memory";
    static constexpr const char *HEADER_COLUMN_FREE_MEM_TEXT = "Free Memory";
    static constexpr const char *HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT = "Free Mem %";
    static constexpr const char *HEADER_COLUMN_DISK_TOTAL_TEXT = "Total Disk";
    static constexpr const char *HEADER_COLUMN_DISK_FREE_TEXT = "Free Disk";
    static constexpr const char *HEADER_COLUMN_DISK_FREE_PERCENTAGE_TEXT = "Free Disk %";
    static constexpr const char *HEADER_COLUMN_WORKERS_TEXT = "Processes";
    static constexpr const char *HEADER_COLUMN_MAX_WORKERS_TEXT = "Max Processes";
    static constexpr const char *HEADER_COLUMN_INSTANCE_ID_TEXT = "Instance Id";

    explicit ZLVCloudNodeTreeModel(ElementList root_elements);

    IconBank &icons;

    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
};

// ---- File transfer tree --------------------------------------------------------------------

class ZLVFileTransferTreeElement : public TreeElement
{
public:
    using Ptr = std::shared_ptr<ZLVFileTransferTreeElement>;

    ZLVFileTransferTreeElement(const QString &file_path, std::int64_t file_size, double file_epoch,
                               std::vector<Ptr> sub_elements = {});

    QString file_path;
    std::int64_t file_size = 0;
    double file_epoch = 0;
    std::int64_t completed_size = 0;
    std::vector<Ptr> sub_elements;
    QDateTime date_modified;
    QString file_size_text;

    // Not capped: more bytes than the size read above 100; an empty file is complete.
    double completed_percentage() const;
    void increment_completed_size(std::int64_t transferred_size);
};

class ZLVFileTransferTreeNode
    : public FamilyTreeNode<ZLVFileTransferTreeElement, ZLVFileTransferTreeNode>
{
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class ZLVFileTransferTreeModel
    : public FamilyTreeModel<ZLVFileTransferTreeElement, ZLVFileTransferTreeNode>
{
public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_FILE_PATH = 0;
    static constexpr int COLUMN_INDEX_FILE_SIZE = 1;
    static constexpr int COLUMN_INDEX_FILE_MODIFIED = 2;
    static constexpr int COLUMN_INDEX_COMPLETED_PERCENTAGE = 3;
    static constexpr const char *HEADER_COLUMN_FILE_PATH = "File Path";
    static constexpr const char *HEADER_COLUMN_FILE_SIZE = "Size";
    static constexpr const char *HEADER_COLUMN_FILE_MODIFIED = "Last Modified";
    static constexpr const char *HEADER_COLUMN_COMPLETED_PERCENTAGE = "Completed %";

    explicit ZLVFileTransferTreeModel(ElementList root_elements);

    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The first row whose path equals `file_path` exactly; invalid when none does.
    QModelIndex find_by_file_path(const QString &file_path) const;
    // Counts a transferred package on the first row of that path; unknown paths change nothing.
    void increment_completed_size(const QString &file_path, std::int64_t transferred_size);
    void reset_file_transfer_rates();
    // Every root file has reached 100 percent.
    bool all_completed() const;
};

// ---- Explorer connection tree --------------------------------------------------------------

enum class ExploreConnTreeElementType {
    NON_WORKER_CONNECTION,
    WORKER_CONNECTION,
    REGION,
    LAUNCH_NEW,
    DIRECTORY,
};

// The member's name as text, and back (nullopt for a text that names no member).
QString to_string(ExploreConnTreeElementType type);
std::optional<ExploreConnTreeElementType> explore_conn_tree_element_type(const QString &text);

// What the connection tree reads of a defined connection.
struct DefinedConnectionFacts
{
    QString uuid;
    std::shared_ptr<CloudRegion> region;
    ZLVConn conn_type = ZLVConn::LOCAL_FILE;
    bool is_worker_node = false;
    bool ready = false;
    std::optional<QString> node_instance_id;
};

class ExploreConnTreeElement : public TreeElement
{
public:
    using Ptr = std::shared_ptr<ExploreConnTreeElement>;
    using Type = ExploreConnTreeElementType;

    // Throws ZLVError for a worker connection without an instance id.
    ExploreConnTreeElement(const QString &name, std::shared_ptr<CloudRegion> region, Type element_type,
                           const std::optional<QString> &uuid = std::nullopt,
                           const std::optional<QString> &node_instance_id = std::nullopt,
                           std::vector<Ptr> sub_elements = {}, const QIcon &icon = {},
                           bool disabled = false);

    static constexpr const char *LAUNCH_NEW_UUID = "LAUNCH_NEW";

    static Ptr create_launch_new_element(std::shared_ptr<CloudRegion> region);
    static Ptr create_region_element(std::shared_ptr<CloudRegion> region);
    // A worker connection is disabled while its worker is not ready.
    static Ptr create_from_defined_connection(const QString &name, const DefinedConnectionFacts &conn);

    bool is_connection() const
    {
        return element_type == Type::WORKER_CONNECTION || element_type == Type::NON_WORKER_CONNECTION;
    }
    bool is_non_worker_connection() const { return element_type == Type::NON_WORKER_CONNECTION; }
    bool is_worker_connection() const { return element_type == Type::WORKER_CONNECTION; }
    bool is_launch_new() const { return element_type == Type::LAUNCH_NEW; }
    bool is_region() const { return element_type == Type::REGION; }

    QString name;
    std::shared_ptr<CloudRegion> region;
    Type element_type;
    std::optional<QString> node_instance_id;
    std::vector<Ptr> sub_elements;
    // Null for folders.
    QIcon icon;
};

class ExploreConnTreeNode : public FamilyTreeNode<ExploreConnTreeElement, ExploreConnTreeNode>
{
public:
    using FamilyTreeNode::FamilyTreeNode;
};

class ExploreConnTreeModel : public FamilyTreeModel<ExploreConnTreeElement, ExploreConnTreeNode>
{
public:
    static constexpr int COLUMN_COUNT = 1;
    static constexpr int COLUMN_INDEX_NAME = 0;
    static constexpr const char *HEADER_COLUMN_NAME_TEXT = "Connections";

    explicit ExploreConnTreeModel(ElementList root_elements);

    IconBank &icons;

    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
};

// Icons of a region's branch and of a connection kind in the connection tree.
QIcon icon_by_region(const CloudRegion *region);
QIcon icon_by_conn_type(ZLVConn conn_type);

// ---- Tree view -----------------------------------------------------------------------------

// Keeps disabled items away from the delegate's event handling.
class DisabledElementsAreNotClickableDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
};

// A tree view whose disabled rows ignore mouse presses. Shows models derived from TreeModel.
class ZLVTreeView : public QTreeView
{
    Q_OBJECT

public:
    explicit ZLVTreeView(QWidget *parent);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    DisabledElementsAreNotClickableDelegate *_delegate;
};
