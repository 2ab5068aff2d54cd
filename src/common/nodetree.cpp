/*
 * Supplies tree models for directories, cloud nodes, file transfers and connections, plus a tree
 * view that ignores clicks on disabled rows. The shared base keeps elements, which hold the data,
 * apart from nodes, which hold a row number, a raw parent pointer and the child nodes; a
 * QModelIndex carries the address of its node. Concrete constructors hand their elements to the
 * base and then build the root nodes, after which views read the cells through data(). Later
 * changes of structure must go through the methods that send Qt's begin and end notices, or views
 * would keep indexes to freed nodes.
 */
#include "nodetree.h"

#include "common/commonwidgets_sampling.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/cloud_def.h"

#include <QBrush>
#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QHash>
#include <QMouseEvent>
#include <QTimeZone>
#include <QUuid>

#include <cmath>

// ---- Generic tree model --------------------------------------------------------------------

TreeElement::TreeElement(const std::optional<QString> &uuid_, bool disabled_)
    : uuid(uuid_ ? *uuid_ : QUuid::createUuid().toString(QUuid::WithoutBraces)), disabled(disabled_)
{
}

// The address stands for the element, so the hash stays the same when fields change.
// ZLVCloudNodeTreeElement hashes its fields instead.
std::size_t TreeElement::hash_value() const
{
    return qHash(quintptr(this));
}

TreeNode::TreeNode(TreeElementPtr ref_, TreeNode *parent_, int row_)
    : ref(std::move(ref_)), parent(parent_), row(row_)
{
}

// A node with an element hashes as that element, so new nodes around the same elements give the
// same hash.
std::size_t TreeNode::hash_value() const
{
    return ref ? ref->hash_value() : qHash(quintptr(this));
}

TreeModel::TreeModel() : QAbstractItemModel(nullptr), logger(log_manager_glbl().get_logger()) {}

TreeModel::~TreeModel() = default;

// Concrete constructors call this once their elements are in place; TreeModel's own constructor
// would be too early. It sends no reset notice, so no view may be attached yet: its indexes would
// point to nodes freed here.
void TreeModel::_build_root_nodes()
{
    rootNodes = _get_root_nodes();
}

// The pointer is the one index() stored, so the index must come from a TreeModel and its node must
// still exist. An index of a proxy model would be misread. An invalid index, which stands for the
// top level, gives null.
TreeNode *TreeModel::get_node(const QModelIndex &index)
{
    return index.isValid() ? static_cast<TreeNode *>(index.internalPointer()) : nullptr;
}

QModelIndex TreeModel::index(int row, int column, const QModelIndex &parent) const
{
    // Rejects rows and columns outside the parent's range, which keeps the unchecked vector
    // accesses below in bounds.
    if (!hasIndex(row, column, parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, column, rootNodes[std::size_t(row)].get());
    auto *parent_node = get_node(parent);
    // The cells of a row share one node pointer; their indexes differ in the column only.
    return createIndex(row, column, parent_node->sub_nodes[std::size_t(row)].get());
}

QModelIndex TreeModel::parent(const QModelIndex &child) const
{
    auto *node = get_node(child);
    if (!node || !node->parent)
        return {};
    // A parent is reported in column 0, the one rowCount() gives children to. The stored row saves
    // a search, but it must equal the node's place in its list, or views would get an index for
    // the wrong row.
    return createIndex(node->parent->row, 0, node->parent);
}

int TreeModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(rootNodes.size());
    // Only the first column of a row has children, as item views expect of a tree.
    if (parent.column() > 0)
        return 0;
    auto *node = get_node(parent);
    return node ? int(node->sub_nodes.size()) : 0;
}

Qt::ItemFlags TreeModel::flags(const QModelIndex &index) const
{
    auto result = QAbstractItemModel::flags(index);
    if (!index.isValid())
        return result;
    auto *node = get_node(index);
    if (!node || !node->ref) {
        logger.warning(QStringLiteral("Could not set tree item flag: no node behind row %1, column %2")
                           .arg(index.row())
                           .arg(index.column()));
        return result;
    }
    // Clearing both flags keeps the row visible but out of reach for clicks and for selection.
    if (node->ref->disabled) {
        result &= ~Qt::ItemIsEnabled;
        result &= ~Qt::ItemIsSelectable;
    }
    return result;
}

void TreeModel::add_child(const QModelIndex &index, const TreeElementPtr &child)
{
    // Callers may pass any cell of the row, but children hang under column 0, and the notices must
    // name that index.
    const QModelIndex parent_index = index.siblingAtColumn(0);
    auto *node = get_node(parent_index);
    if (!node)
        throw ZLVError(QStringLiteral("A child can only be added under an existing row"));
    const int n = rowCount(parent_index);
    // The child goes last: with 3 children n is 3 and the notice covers rows 3 to 3. It must come
    // before the change, while the views' picture still matches the model.
    beginInsertRows(parent_index, n, n);
    node->add_child(child);
    endInsertRows();
}

// Replaces all children instead of merging them, as one removal and one insertion. Selection and
// expansion below the row are therefore lost, even for an element that comes back. An empty list
// just clears the row.
void TreeModel::refresh_children(const QModelIndex &index, const std::vector<TreeElementPtr> &children)
{
    const QModelIndex parent_index = index.siblingAtColumn(0);
    auto *node = get_node(parent_index);
    if (!node)
        throw ZLVError(QStringLiteral("Children can only be refreshed under an existing row"));
    const int n = rowCount(parent_index);
    // The notice needs a last row not below the first, so a row without children must skip it; the
    // insertion below has the same guard.
    if (n > 0) {
        beginRemoveRows(parent_index, 0, n - 1);
        // Freed only once the views have let go of the rows.
        auto removed = std::move(node->sub_nodes);
        node->sub_nodes.clear();
        endRemoveRows();
    }
    if (!children.empty()) {
        beginInsertRows(parent_index, 0, int(children.size()) - 1);
        for (const auto &child : children)
            node->add_child(child);
        endInsertRows();
    }
}

// Searches depth first and tests a row before its children: for roots A, with child A1, and B the
// order is A, A1, B. The search stops at the first match, so a duplicate further on is not
// reported. No match gives an invalid index.
QModelIndex TreeModel::_find_under(const QModelIndex &parent,
                                   const std::function<bool(const TreeNode &)> &pred) const
{
    const int rows = rowCount(parent);
    for (int r = 0; r < rows; ++r) {
        const QModelIndex idx = index(r, 0, parent);
        if (pred(*get_node(idx)))
            return idx;
        const QModelIndex found = _find_under(idx, pred);
        if (found.isValid())
            return found;
    }
    return {};
}

QModelIndex TreeModel::_find_first(const std::function<bool(const TreeNode &)> &pred) const
{
    return _find_under({}, pred);
}

QModelIndex TreeModel::find_by_uuid(const QString &uuid) const
{
    // Nodes without an element are passed over rather than dereferenced.
    return _find_first([&uuid](const TreeNode &node) { return node.ref && node.ref->uuid == uuid; });
}

void TreeModel::reset_data()
{
    // One notice per level: views repaint every row, nested ones included.
    const int columns = columnCount();
    // Without columns the last column would be -1 and the notice would have no valid corner.
    if (columns <= 0)
        return;
    // A std::function, not auto, because the lambda has to call itself by name.
    std::function<void(const QModelIndex &)> announce = [&](const QModelIndex &parent) {
        const int rows = rowCount(parent);
        if (rows == 0)
            return;
        // dataChanged covers cells under one parent only, hence the recursion into each row. With
        // 2 rows and 4 columns the range runs from (0, 0) to (1, 3). The structure is taken as
        // unchanged; added or removed rows need their own notices.
        emit dataChanged(index(0, 0, parent), index(rows - 1, columns - 1, parent));
        for (int r = 0; r < rows; ++r)
            announce(index(r, 0, parent));
    };
    announce({});
}

void TreeModel::delete_node(const QModelIndex &index)
{
    auto *node = get_node(index);
    if (!node)
        throw ZLVError(QStringLiteral("Only an existing row can be deleted"));
    const QModelIndex p = parent(index);
    auto *parent_node = get_node(p);
    // A root has no parent node, so its siblings are the model's own list; for a root the index p
    // is invalid, which is what the removal notice expects for the top level.
    auto &list = parent_node ? parent_node->sub_nodes : rootNodes;
    // Searches by address instead of using the stored row, so the notice and the erase name the
    // place where the node really is.
    auto it = std::find_if(list.begin(), list.end(), [node](const auto &n) { return n.get() == node; });
    if (it == list.end())
        throw ZLVError(QStringLiteral("The row to delete is not part of this model"));
    const int r = int(it - list.begin());
    beginRemoveRows(p, r, r);
    // Keeps the node and everything below it alive until the function ends, after endRemoveRows(),
    // because indexes still carry its address while views react.
    std::unique_ptr<TreeNode> removed = std::move(*it);
    list.erase(it);
    removed->parent = nullptr;
    // Later siblings move up by one: deleting row 1 of 4 turns rows 2 and 3 into 1 and 2. parent()
    // builds indexes from these numbers, so they must be right before views are told that the
    // removal is over.
    for (int i = r; i < int(list.size()); ++i)
        list[std::size_t(i)]->row = i;
    endRemoveRows();
}

std::size_t TreeModel::hash_value() const
{
    if (rootNodes.empty())
        return qHash(quintptr(this));
    QString text;
    // Root hashes are joined in order, so the result depends on which roots there are and how they
    // are sorted. Child nodes are not visited here.
    for (const auto &node : rootNodes)
        text += QString::number(qint64(node->hash_value()));
    return qHash(text);
}

QString tree_time_text(const QDateTime &time)
{
    // The time is shown in the zone it carries, without conversion, and the abbreviation in
    // brackets names that zone. An invalid time gives an empty text.
    if (!time.isValid())
        return {};
    return time.toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")) + QStringLiteral(" (")
        + time.timeZoneAbbreviation() + QLatin1Char(')');
}

static QVariant header_text(int section, Qt::Orientation orientation, int role,
                            std::initializer_list<const char *> texts)
{
    // The place in the list is the column number, so each model must pass its texts in
    // COLUMN_INDEX order. With 4 texts, sections 0 to 3 are answered; vertical headers, other
    // roles and other sections get no value.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0
        || section >= int(texts.size()))
        return {};
    return QString::fromLatin1(texts.begin()[section]);
}

// ---- Directory tree ------------------------------------------------------------------------

ZLVDirectoryTreeElement::ZLVDirectoryTreeElement(const QString &name_, const QString &key_,
                                                 const QString &prefix_,
                                                 std::optional<std::int64_t> size_, bool is_folder_,
                                                 const std::optional<QDateTime> &last_modified_,
                                                 std::vector<Ptr> sub_elements_,
                                                 bool children_loaded_,
                                                 std::optional<std::int64_t> total_rows_,
                                                 bool disabled_)
    : TreeElement(std::nullopt, disabled_), name(name_), key(key_), prefix(prefix_), size(size_),
      is_folder(is_folder_), last_modified(last_modified_), sub_elements(std::move(sub_elements_)),
      children_loaded(children_loaded_), total_rows(total_rows_)
{
    // A size of 0 is treated like an unknown one, and folders show none even when a size is given.
    if (size && *size != 0 && !is_folder)
        size_text = TextUtil::bytes_to_text(*size, false);
    if (last_modified)
        last_modified_text = tree_time_text(*last_modified);
}

ZLVDirectoryTreeElement::Ptr ZLVDirectoryTreeElement::dummy_element()
{
    // The element is disabled, so flags() makes its row unselectable and ZLVTreeView swallows
    // presses on it. Each call creates a new element with a uuid of its own, so placeholders under
    // several folders stay distinct.
    return std::make_shared<ZLVDirectoryTreeElement>(QStringLiteral("Loading..."), QString(), QString(),
                                                     std::nullopt, false, std::nullopt,
                                                     std::vector<Ptr>{}, false, std::nullopt, true);
}

ZLVDirectoryTreeModel::ZLVDirectoryTreeModel(ElementList elements)
    : FamilyTreeModel(std::move(elements)), icons(icons_glbl())
{
    _build_root_nodes();
}

int ZLVDirectoryTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

static const QIcon &directory_icon(const IconBank &icons, const ZLVDirectoryTreeElement &e)
{
    // Tested before the endings, so a folder named "x.parquet" still looks like a folder. The
    // endings below are compared case-sensitively: "DATA.CSV" gets the general icon. The result
    // refers into the icon bank and is valid only as long as the bank is.
    if (e.is_folder)
        return icons.folder_mini_icon;
    const QString &n = e.name;
    if (n.endsWith(u".csv") || n.endsWith(u".parquet") || n.endsWith(u".part"))
        return icons.table_mini_icon;
    if (n.endsWith(u".xlsx"))
        return icons.xl_mini_icon;
    if (n.endsWith(QLatin1String(CoreDef::APP_FILE_TYPE)))
        return icons.zelvorant_mini_icon;
    if (n.endsWith(u".ipynb"))
        return icons.notebook_mini_icon;
    if (n.endsWith(u".sh"))
        return icons.script_mini_icon;
    if (n.endsWith(u".py"))
        return icons.python_mini_icon;
    return icons.other_mini_icon;
}

QVariant ZLVDirectoryTreeModel::data(const QModelIndex &index, int role) const
{
    const auto *e = get_element(index);
    if (!e)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case COLUMN_INDEX_NAME:
            return e->name;
        case COLUMN_INDEX_LAST_MODIFIED:
            return e->last_modified_text;
        case COLUMN_INDEX_SIZE:
            return e->size_text;
        case COLUMN_INDEX_TOTAL_ROWS:
            // An unknown total and a total of 0 both show as empty text, not as "0".
            if (!e->total_rows || *e->total_rows == 0)
                return QString();
            return TextUtil::rows_to_text(*e->total_rows, !e->total_rows_exact, false);
        default:
            return {};
        }
    case Qt::ToolTipRole:
        // The short form rounds; a counted total is given in full.
        if (index.column() == COLUMN_INDEX_TOTAL_ROWS && e->total_rows_exact && e->total_rows && *e->total_rows > 0)
            return SamplingText::group_thousands(*e->total_rows) + QStringLiteral(" rows");
        return {};
    case Qt::WhatsThisRole:
        // Uuid and key are packed with marks: uuid "u1" and key "a/b" give "u1##a/b##". Code that
        // takes this text apart has to follow any change of the format.
        return e->uuid + QStringLiteral("##") + e->key + QStringLiteral("##");
    case Qt::DecorationRole:
        if (index.column() != COLUMN_INDEX_NAME)
            return {};
        return directory_icon(icons, *e);
    default:
        return {};
    }
}

QVariant ZLVDirectoryTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role,
                       {HEADER_COLUMN_NAME_TEXT, HEADER_COLUMN_LAST_MODIFIED_TEXT,
                        HEADER_COLUMN_SIZE_TEXT, HEADER_COLUMN_TOTAL_ROWS});
}

QModelIndex ZLVDirectoryTreeModel::find_by_key(const QString &key) const
{
    // Storage keys are case-sensitive: "a/B" and "a/b" are different files.
    return _find_first([&key](const TreeNode &node) {
        // The cast is unchecked, so every node of this model must hold a directory element;
        // add_child() and refresh_children() accept any TreeElement and do not enforce it.
        return static_cast<const ZLVDirectoryTreeElement *>(node.ref.get())->key == key;
    });
}

// ---- Cloud Worker tree ---------------------------------------------------------------------

QString node_state_text(const QString &state)
{
    // The access to text[0] below needs at least one character.
    if (state.isEmpty())
        return {};
    // "SHUTTING_DOWN" becomes "shutting down" here and "Shutting down" in the next step.
    QString text = state.toLower().replace(QLatin1Char('_'), QLatin1Char(' '));
    text[0] = text[0].toUpper();
    return text;
}

// The shortest text that reads back to the value; whole values keep one decimal ("16.0").
static QString real_text(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // 16 is first written as "16" and gains ".0", while 15.5 already has its point. Infinity, NaN
    // and exponent forms such as "1e+20" are left alone, since ".0" would spoil them.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

ZLVCloudNodeTreeElement::ZLVCloudNodeTreeElement(Fields f)
    : TreeElement(), state(f.state), ready(f.ready), name(f.name), instance_id(f.instance_id),
      instance_type(f.instance_type), cpu_cores(f.cpu_cores), gpu_cores(f.gpu_cores),
      total_mem_gb(f.total_memory_gb), free_mem_gb(f.free_memory_gb),
      free_mem_percentage(f.free_memory_percentage), disk_total(f.disk_total),
      disk_free(f.disk_free), disk_free_percentage(f.disk_free_percentage), workers(f.workers),
      max_workers(f.max_workers), sub_elements(std::move(f.sub_elements))
{
    // Readiness is tested before the state, so a ready node shows as such whatever its state says.
    // A node that runs without being ready is shown as waiting.
    if (ready)
        ready_text = QStringLiteral("Ready!");
    else if (state == QLatin1String("RUNNING"))
        ready_text = QStringLiteral("Waiting..");
    else
        ready_text = QStringLiteral("");
    // A memory figure of 0 is shown, as "0.0 GB". For the percentages and disk sizes below, 0
    // leaves the text unset, just as a missing value does.
    if (total_mem_gb)
        total_mem_text = real_text(*total_mem_gb) + QStringLiteral(" GB");
    if (free_mem_gb)
        free_mem_text = real_text(*free_mem_gb) + QStringLiteral(" GB");
    if (free_mem_percentage && *free_mem_percentage != 0)
        free_memory_percentage_text = real_text(*free_mem_percentage);
    if (disk_total && *disk_total != 0)
        disk_total_text = TextUtil::bytes_to_text(*disk_total, false);
    if (disk_free && *disk_free != 0)
        disk_free_text = TextUtil::bytes_to_text(*disk_free, false);
    // In the default rounding mode halves go to the even neighbour: 12.5 gives "12" and 13.5 gives
    // "14". The unrounded figure stays in disk_free_percentage for the low-space test in data().
    if (disk_free_percentage && *disk_free_percentage != 0)
        disk_free_percentage_text = QString::number(qint64(std::nearbyint(*disk_free_percentage)));
}

template <class T>
static QVariant optional_value(const std::optional<T> &value)
{
    // An absent figure becomes an invalid QVariant, which a view shows as an empty cell and
    // hash_value() writes as "None".
    return value ? QVariant::fromValue(*value) : QVariant();
}

QList<QPair<QString, QVariant>> ZLVCloudNodeTreeElement::to_dict() const
{
    // A list of pairs keeps the order fixed, and hash_value() depends on that order. The free
    // memory and free disk figures are left out here and added there.
    return {
        {QStringLiteral("state"), state},
        {QStringLiteral("ready"), ready},
        {QStringLiteral("name"), name},
        {QStringLiteral("instance_type"), instance_type},
        {QStringLiteral("cpu_cores"), cpu_cores},
        {QStringLiteral("gpu_cores"), gpu_cores},
        {QStringLiteral("total_mem_gb"), optional_value(total_mem_gb)},
        {QStringLiteral("disk_total"), optional_value(disk_total)},
        {QStringLiteral("workers"), optional_value(workers)},
        {QStringLiteral("max_workers"), optional_value(max_workers)},
        {QStringLiteral("instance_id"), instance_id},
    };
}

std::size_t ZLVCloudNodeTreeElement::hash_value() const
{
    // Hashes content, not address: two separate elements with the same figures get the same hash,
    // so a refreshed node can be compared with its predecessor. The uuid and the sub-elements do
    // not take part.
    auto entries = to_dict();
    entries.append({QStringLiteral("free_mem_gb"), optional_value(free_mem_gb)});
    entries.append({QStringLiteral("free_mem_percentage"), optional_value(free_mem_percentage)});
    entries.append({QStringLiteral("disk_free"), optional_value(disk_free)});
    entries.append({QStringLiteral("disk_free_percentage"), optional_value(disk_free_percentage)});
    QString text;
    for (const auto &[key, value] : entries) {
        // The key, "=" and ";" keep neighbouring values apart; without them 1 followed by 23 would
        // read the same as 12 followed by 3.
        text += key + QLatin1Char('=');
        text += value.isValid() ? value.toString() : QStringLiteral("None");
        text += QLatin1Char(';');
    }
    return qHash(text);
}

ZLVCloudNodeTreeModel::ZLVCloudNodeTreeModel(ElementList elements)
    : FamilyTreeModel(std::move(elements)), icons(icons_glbl())
{
    _build_root_nodes();
}

int ZLVCloudNodeTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

namespace {
// The look of a node's state: a pointer into the icon bank, not owned, and a colour name for
// state_brush(). A null icon means that the state has none.
struct StateLook
{
    const QIcon *icon;
    const char *colour;
};
}

static StateLook state_look(const IconBank &icons, const ZLVCloudNodeTreeElement &e)
{
    const QString &s = e.state;
    // Readiness matters for this state alone: a running node turns green once it is ready and
    // until then shares the orange of the starting states.
    if (s == u"RUNNING")
        return e.ready ? StateLook{&icons.start_icon, "green"} : StateLook{&icons.start_orange_icon, "orange"};
    if (s == u"STOPPED")
        return {&icons.stop_icon, "gray"};
    if (s == u"SHUTTING_DOWN" || s == u"STOPPING")
        return {&icons.stop_icon, "darkgray"};
    if (s == u"PENDING" || s == u"STARTING")
        return {&icons.start_orange_icon, "orange"};
    if (s == u"TERMINATED")
        return {&icons.terminate_icon, "gray"};
    if (s == u"CAPACITY_NOT_AVAILABLE")
        return {&icons.start_orange_icon, "orange"};
    // A state not listed above, the empty one included, is gray and has no icon.
    return {nullptr, "gray"};
}

// State colours are chosen for light backgrounds; on a dark one the darker of them are lifted
// so that they stay readable.
static QBrush state_brush(const char *name)
{
    QColor colour(QLatin1String{name});
    // Base is the background of item views, and lightness runs from 0 to 255. On a dark base
    // "green" (0, 128, 0) has lightness 64 and is raised by a factor of 1.7 to about (0, 217, 0),
    // while "gray" with 128 and "red" with 127 stay as they are.
    if (QGuiApplication::palette().color(QPalette::Base).lightness() < 128 && colour.lightness() < 100)
        colour = colour.lighter(170);
    return QBrush(colour);
}

static QVariant text_or_none(const QString &text)
{
    // Only a null text counts as "not set" and gives no value; an empty text that is not null is
    // passed on as text.
    return text.isNull() ? QVariant() : QVariant(text);
}

QVariant ZLVCloudNodeTreeModel::data(const QModelIndex &index, int role) const
{
    const auto *e = get_element(index);
    if (!e)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case COLUMN_INDEX_STATE:
            return node_state_text(e->state);
        case COLUMN_INDEX_READY:
            return e->ready_text;
        case COLUMN_INDEX_NAME:
            return text_or_none(e->name);
        case COLUMN_INDEX_TYPE:
            return text_or_none(e->instance_type);
        case COLUMN_INDEX_CPU_CORES:
            return e->cpu_cores;
        case COLUMN_INDEX_GPU_CORES:
            // A node without GPUs shows an empty cell instead of "0"; the CPU count is shown as it
            // is.
            return e->gpu_cores > 0 ? QVariant(e->gpu_cores) : QVariant(QStringLiteral(""));
        case COLUMN_INDEX_TOTAL_MEM:
            return text_or_none(e->total_mem_text);
        case COLUMN_INDEX_FREE_MEM:
            return text_or_none(e->free_mem_text);
        case COLUMN_INDEX_FREE_MEM_PERCENTAGE:
            return text_or_none(e->free_memory_percentage_text);
        case COLUMN_INDEX_DISK_TOTAL:
            return text_or_none(e->disk_total_text);
        case COLUMN_INDEX_DISK_FREE:
            return text_or_none(e->disk_free_text);
        case COLUMN_INDEX_DISK_FREE_PERCENTAGE:
            return text_or_none(e->disk_free_percentage_text);
        case COLUMN_INDEX_WORKERS:
            return optional_value(e->workers);
        case COLUMN_INDEX_MAX_WORKERS:
            return optional_value(e->max_workers);
        case COLUMN_INDEX_INSTANCE_ID:
            return text_or_none(e->instance_id);
        default:
            return {};
        }
    case Qt::WhatsThisRole:
        return e->uuid;
    case Qt::DecorationRole: {
        if (index.column() != COLUMN_INDEX_STATE)
            return {};
        const auto look = state_look(icons, *e);
        // The pointer must be tested before the icon is copied, since unlisted states have none.
        return look.icon ? QVariant(*look.icon) : QVariant();
    }
    case Qt::ForegroundRole:
        // Compares the exact figure, not the rounded text: 9.7 shows as "10" and is still red.
        // This test comes before the state colour, which would otherwise hide the warning.
        if (index.column() == COLUMN_INDEX_DISK_FREE_PERCENTAGE && e->disk_free_percentage
            && *e->disk_free_percentage < 10.0)
            return state_brush("red");
        // Given for every other cell, so the whole row takes the colour of its state.
        return state_brush(state_look(icons, *e).colour);
    default:
        return {};
    }
}

QVariant ZLVCloudNodeTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // A new column needs its text here, at the position of its COLUMN_INDEX value, and a case in
    // data().
    return header_text(
        section, orientation, role,
        {HEADER_COLUMN_STATE_TEXT, HEADER_COLUMN_READY_TEXT, HEADER_COLUMN_NAME_TEXT,
         HEADER_COLUMN_TYPE_TEXT, HEADER_COLUMN_CPU_CORES_TEXT, HEADER_COLUMN_GPU_CORES_TEXT,
         HEADER_COLUMN_TOTAL_MEM_TEXT, HEADER_COLUMN_FREE_MEM_TEXT,
         HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT, HEADER_COLUMN_DISK_TOTAL_TEXT,
         HEADER_COLUMN_DISK_FREE_TEXT, HEADER_COLUMN_DISK_FREE_PERCENTAGE_TEXT,
         HEADER_COLUMN_WORKERS_TEXT, HEADER_COLUMN_MAX_WORKERS_TEXT, HEADER_COLUMN_INSTANCE_ID_TEXT});
}

// ---- File transfer tree --------------------------------------------------------------------

ZLVFileTransferTreeElement::ZLVFileTransferTreeElement(const QString &file_path_,
                                                       std::int64_t file_size_, double file_epoch_,
                                                       std::vector<Ptr> sub_elements_)
    : TreeElement(), file_path(file_path_), file_size(file_size_), file_epoch(file_epoch_),
      sub_elements(std::move(sub_elements_)),
      date_modified(QDateTime::fromMSecsSinceEpoch(qint64(std::llround(file_epoch_ * 1000.0)),
                                                   Qt::LocalTime))
{
    // The initialisers above read the epoch as seconds and round it to whole milliseconds, so 1.5
    // becomes 1500, shown in local time. A size of 0 leaves its text unset.
    if (file_size != 0)
        file_size_text = TextUtil::bytes_to_text(file_size, false);
}

double ZLVFileTransferTreeElement::completed_percentage() const
{
    // 50 of 200 bytes give 25.0. An empty file would divide by zero; it has nothing to transfer
    // and counts as complete from the start.
    if (file_size > 0)
        return double(completed_size) / double(file_size) * 100.0;
    return 100;
}

void ZLVFileTransferTreeElement::increment_completed_size(std::int64_t transferred_size)
{
    // Adds to the count, so callers pass the bytes moved since the last call, not the running
    // total. The sum is not capped at the file size.
    completed_size += transferred_size;
}

ZLVFileTransferTreeModel::ZLVFileTransferTreeModel(ElementList elements)
    : FamilyTreeModel(std::move(elements))
{
    _build_root_nodes();
}

int ZLVFileTransferTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant ZLVFileTransferTreeModel::data(const QModelIndex &index, int role) const
{
    const auto *e = get_element(index);
    if (!e)
        return {};
    // Answered for any column, so a caller can tell which file a row stands for from whichever
    // cell it has.
    if (role == Qt::WhatsThisRole)
        return e->file_path;
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case COLUMN_INDEX_FILE_PATH:
        return e->file_path;
    case COLUMN_INDEX_FILE_SIZE:
        return e->file_size_text;
    case COLUMN_INDEX_FILE_MODIFIED:
        return tree_time_text(e->date_modified);
    case COLUMN_INDEX_COMPLETED_PERCENTAGE:
        // Worked out on each request and returned as a number, so the cell follows completed_size
        // without a stored text to refresh.
        return e->completed_percentage();
    default:
        return {};
    }
}

QVariant ZLVFileTransferTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role,
                       {HEADER_COLUMN_FILE_PATH, HEADER_COLUMN_FILE_SIZE,
                        HEADER_COLUMN_FILE_MODIFIED, HEADER_COLUMN_COMPLETED_PERCENTAGE});
}

QModelIndex ZLVFileTransferTreeModel::find_by_file_path(const QString &file_path) const
{
    return _find_first([&file_path](const TreeNode &node) {
        // The path must match exactly, case included. If a path occurs twice, the first row is
        // found and the progress goes to that one. The cast relies on all nodes holding file
        // transfer elements.
        return static_cast<const ZLVFileTransferTreeElement *>(node.ref.get())->file_path == file_path;
    });
}

void ZLVFileTransferTreeModel::increment_completed_size(const QString &file_path,
                                                        std::int64_t transferred_size)
{
    const QModelIndex idx = find_by_file_path(file_path);
    // Progress for a path that is not in the tree is dropped silently.
    if (!idx.isValid())
        return;
    get_element(idx)->increment_completed_size(transferred_size);
    // Only the row's cells changed: selection and scrolling stay.
    emit dataChanged(idx, idx.siblingAtColumn(COLUMN_COUNT - 1));
}

void ZLVFileTransferTreeModel::reset_file_transfer_rates()
{
    // Works on the root elements, the same ones all_completed() judges, so after a reset any file
    // with a size counts as unfinished again.
    for (const auto &e : root_elements)
        e->completed_size = 0;
    // Without rows there is no valid first or last cell to name in the notice.
    if (!rootNodes.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMN_COUNT - 1));
}

bool ZLVFileTransferTreeModel::all_completed() const
{
    // True for a model without files, as all_of is for an empty range. The test is "at least 100",
    // so a count beyond the file size still counts as complete.
    return std::all_of(root_elements.begin(), root_elements.end(),
                       [](const auto &e) { return e->completed_percentage() >= 100.0; });
}

// ---- Explorer connection tree --------------------------------------------------------------

static constexpr std::pair<ExploreConnTreeElementType, const char *> k_conn_type_names[] = {
    {ExploreConnTreeElementType::NON_WORKER_CONNECTION, "NON_WORKER_CONNECTION"},
    {ExploreConnTreeElementType::WORKER_CONNECTION, "WORKER_CONNECTION"},
    {ExploreConnTreeElementType::REGION, "REGION"},
    {ExploreConnTreeElementType::LAUNCH_NEW, "LAUNCH_NEW"},
    {ExploreConnTreeElementType::DIRECTORY, "DIRECTORY"},
};

QString to_string(ExploreConnTreeElementType type)
{
    // Both conversions use the same table, so a name written here reads back to the same type. A
    // new type must be added there, or it gives a null text.
    for (const auto &[t, name] : k_conn_type_names)
        if (t == type)
            return QString::fromLatin1(name);
    return {};
}

std::optional<ExploreConnTreeElementType> explore_conn_tree_element_type(const QString &text)
{
    // The match is exact: "REGION" is found, "region" gives nullopt.
    for (const auto &[t, name] : k_conn_type_names)
        if (text == QLatin1String(name))
            return t;
    return std::nullopt;
}

ExploreConnTreeElement::ExploreConnTreeElement(const QString &name_,
                                               std::shared_ptr<CloudRegion> region_,
                                               Type element_type_,
                                               const std::optional<QString> &uuid_,
                                               const std::optional<QString> &node_instance_id_,
                                               std::vector<Ptr> sub_elements_, const QIcon &icon_,
                                               bool disabled_)
    : TreeElement(uuid_, disabled_), name(name_), region(std::move(region_)),
      element_type(element_type_), node_instance_id(node_instance_id_),
      sub_elements(std::move(sub_elements_)), icon(icon_)
{
    // Throwing from the constructor means that no worker element without an id can come into
    // being. The test is for an absent id only; an id that is present but empty passes. Other
    // types may go without one.
    if (element_type == Type::WORKER_CONNECTION && !node_instance_id)
        throw ZLVError(QStringLiteral("node_instance_id must be provided for worker connection"));
}

ExploreConnTreeElement::Ptr ExploreConnTreeElement::create_launch_new_element(
    std::shared_ptr<CloudRegion> region)
{
    // Has a fixed uuid instead of a random one, so find_by_uuid() can look the row up by that
    // constant. If a tree has several such rows, the first in tree order is found.
    return std::make_shared<ExploreConnTreeElement>(
        QStringLiteral("New Worker"), std::move(region), Type::LAUNCH_NEW,
        QString::fromLatin1(LAUNCH_NEW_UUID), std::nullopt, std::vector<Ptr>{}, icons_glbl().launch_icon);
}

ExploreConnTreeElement::Ptr ExploreConnTreeElement::create_region_element(
    std::shared_ptr<CloudRegion> region)
{
    // Name and icon must be taken before the region is moved into the new element, which leaves
    // this pointer empty. Without a region the name is empty and the icon is the general cloud.
    const QString name = region ? region->long_name : QString();
    const QIcon icon = icon_by_region(region.get());
    return std::make_shared<ExploreConnTreeElement>(name, std::move(region), Type::REGION,
                                                    std::nullopt, std::nullopt, std::vector<Ptr>{},
                                                    icon);
}

ExploreConnTreeElement::Ptr ExploreConnTreeElement::create_from_defined_connection(
    const QString &name, const DefinedConnectionFacts &conn)
{
    Type type = Type::NON_WORKER_CONNECTION;
    bool disabled = false;
    if (conn.is_worker_node) {
        type = Type::WORKER_CONNECTION;
        // A worker that is not ready is still listed, but its row cannot be selected. Other
        // connections stay enabled whatever conn.ready says.
        disabled = !conn.ready;
    }
    // The element takes over the connection's uuid, so find_by_uuid() leads from a connection to
    // its row.
    return std::make_shared<ExploreConnTreeElement>(name, conn.region, type, conn.uuid,
                                                    conn.node_instance_id, std::vector<Ptr>{},
                                                    icon_by_conn_type(conn.conn_type), disabled);
}

ExploreConnTreeModel::ExploreConnTreeModel(ElementList elements)
    : FamilyTreeModel(std::move(elements)), icons(icons_glbl())
{
    _build_root_nodes();
}

int ExploreConnTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant ExploreConnTreeModel::data(const QModelIndex &index, int role) const
{
    const auto *e = get_element(index);
    if (!e)
        return {};
    // Comes before the column test, so the uuid can be read from any cell.
    if (role == Qt::WhatsThisRole)
        return e->uuid;
    if (index.column() != COLUMN_INDEX_NAME)
        return {};
    if (role == Qt::DisplayRole)
        return e->name;
    // A null icon is reported as no value, so the view reserves no room for it.
    if (role == Qt::DecorationRole && !e->icon.isNull())
        return e->icon;
    return {};
}

QVariant ExploreConnTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role, {HEADER_COLUMN_NAME_TEXT});
}

QIcon icon_by_region(const CloudRegion *region)
{
    auto &icons = icons_glbl();
    // The general cloud serves both a missing region and any provider not named below.
    if (!region)
        return icons.cloud_icon;
    if (region->provider == u"LOCAL")
        return icons.cloud_details_icon;
    if (region->provider == u"K8S")
        return icons.cloud_worker_config_icon;
    return icons.cloud_icon;
}

QIcon icon_by_conn_type(ZLVConn conn_type)
{
    auto &icons = icons_glbl();
    // Types without a case of their own get the SQL icon, so a new type that is not a database
    // needs its own case here.
    switch (conn_type) {
    case ZLVConn::LOCAL_FILE:
        return icons.folder_mini_icon;
    case ZLVConn::NODE_FILE:
    case ZLVConn::S3:
        return icons.cloud_data_icon;
    case ZLVConn::IN_MEMORY:
        return icons.table_mini_icon;
    default:
        return icons.sql_icon;
    }
}

// ---- Tree view -----------------------------------------------------------------------------

bool DisabledElementsAreNotClickableDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                                          const QStyleOptionViewItem &option,
                                                          const QModelIndex &index)
{
    // Mouse and key events reach the delegate here before editing or a check box reacts. Returning
    // false without calling the base leaves the cell unchanged. The flag comes from
    // TreeModel::flags(), which clears it for disabled elements.
    if (!(index.flags() & Qt::ItemIsEnabled))
        return false;
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

ZLVTreeView::ZLVTreeView(QWidget *parent)
    : QTreeView(parent), _delegate(new DisabledElementsAreNotClickableDelegate(this))
{
    // setItemDelegate() does not take ownership; the delegate is freed with the view because the
    // view is its parent object.
    setItemDelegate(_delegate);
}

void ZLVTreeView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex idx = indexAt(event->position().toPoint());
    // get_node() trusts the raw pointer in the index, so the model's type is checked first. Over
    // empty space the index has no model, the cast gives null and the press is handled as usual.
    // The same happens behind a proxy model, where disabled rows get no special treatment here.
    auto *node = qobject_cast<const TreeModel *>(idx.model()) ? TreeModel::get_node(idx) : nullptr;
    if (node && node->ref && node->ref->disabled) {
        // Accepting keeps the press from going on to the parent widget. Skipping the base handler
        // leaves the selection, the current row and the expansion as they were.
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}
