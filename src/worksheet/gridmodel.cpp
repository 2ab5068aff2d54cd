/*
 * Feeds a data frame to a Qt view as a grid, in the column order and with the hidden columns of
 * the worksheet's records. _build_view_columns() works out one entry per view position, holding
 * the frame column, title, alignment and hidden flag, and data() and headerData() then answer from
 * these entries without going back to the records. The entries point into the frame held by df, so
 * a change of frame, records or recipe shows up only after a model reset, which rebuilds them
 * through resetInternalData().
 */
#include "gridmodel.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheets/steps.h"

#include <QIcon>

#include <climits>

// Numeric columns are right-aligned; 32-bit floats keep the text alignment, like every column
// that is not a 64-bit float or an integer.
static bool is_right_aligned(DType type)
{
    return dtype_is_integer(type) || type == DType::Float64;
}

static QIcon type_icon(DType type)
{
    IconBank &icons = icons_glbl();
    switch (type) {
    case DType::Object:
        return icons.txt_icon;
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64:
        return icons.int_icon;
    case DType::Float32:
    case DType::Float64:
        return icons.float_icon;
    case DType::DateTime:
        return icons.date_icon;
    case DType::Bool:
        return icons.bool_icon;
    }
    // A type outside the cases gets an empty icon.
    return {};
}

// A worksheet takes precedence: when ws_ is given, its frame is used and df_ is ignored. Without
// one, the model shows df_ in frame order with no sort marks.
ZLVTM::ZLVTM(WorksheetPtr ws_, DataFrame::Ptr df_, bool display_column_types_)
    : ws(std::move(ws_)), display_column_types(display_column_types_)
{
    df = ws ? ws->df.get() : std::move(df_);
    if (!df)
        throw ZLVError(QStringLiteral("A grid model needs a data frame."));
    _build_view_columns();
}

ZLVTM::~ZLVTM() = default;

// The number of arrows tells the place in the sort: rank 0 gives one arrow, rank 2 gives three.
// Ascending points down, descending up.
QString ZLVTM::sort_indicator(int sort_rank, bool ascending)
{
    return QString(ascending ? QChar(0x2193) : QChar(0x2191)).repeated(sort_rank + 1);
}

void ZLVTM::_build_view_columns()
{
    _view_columns.clear();
    // Qt counts rows in int, so a longer frame is cut at INT_MAX instead of wrapping to a negative
    // count.
    _row_count = df ? int(std::min<qsizetype>(df->row_count(), INT_MAX)) : 0;
    if (!df)
        return;
    const int column_count = df->column_count();
    _view_columns.resize(size_t(column_count));
    // Marks the view positions a record has taken. Records with view_index 2, 0, 1 put frame
    // columns 1, 2, 0 at positions 0, 1, 2. With 0, 0, 2 the second record is skipped, position 1
    // stays unclaimed and falls back to frame column 1 below.
    std::vector<bool> claimed(size_t(column_count), false);
    if (ws) {
        // The first record at a view position decides; records beyond the frame are ignored, so
        // the grid never reads outside its frame.
        const std::vector<ColViewStat> &stats = ws->col_view_stat_list;
        for (int i = 0; i < int(stats.size()) && i < column_count; ++i) {
            const int view_index = stats[size_t(i)].view_index;
            if (view_index < 0 || view_index >= column_count || claimed[size_t(view_index)])
                continue;
            claimed[size_t(view_index)] = true;
            _view_columns[size_t(view_index)].df_col_no = i;
            _view_columns[size_t(view_index)].is_hidden = stats[size_t(i)].is_hidden;
        }
    }

    // The last sort of the recipe is the order the rows are in.
    QStringList sorted_columns;
    QVariantList ascending;
    if (ws) {
        // The search runs from the end and stops at the first sort it meets; null steps are passed
        // over.
        for (auto it = ws->step_list.crbegin(); it != ws->step_list.crend(); ++it) {
            if (*it && (*it)->step_type == StepType::SORT) {
                sorted_columns = (*it)->param_text_list(StepParam::COLUMN_LIST);
                ascending = (*it)->param(StepParam::ASCENDING_LIST).toList();
                break;
            }
        }
    }

    for (int c = 0; c < column_count; ++c) {
        ViewColumn &view_column = _view_columns[size_t(c)];
        if (!claimed[size_t(c)])
            view_column.df_col_no = c;
        // This points into the frame, so it is valid only while df holds that frame.
        view_column.column = &df->column(view_column.df_col_no);
        view_column.right_aligned = is_right_aligned(view_column.column->dtype());
        // The whole column is checked here, once per rebuild, so that painting a cell need not
        // scan it to decide whether the time part is shown.
        view_column.date_only = view_column.column->dtype() == DType::DateTime && all_midnight(*view_column.column);
        const QString &name = view_column.column->name();
        // The position in the sort list is the sort rank; -1 means the column is not sorted by and
        // keeps its plain name.
        const qsizetype rank = sorted_columns.indexOf(name);
        if (rank < 0) {
            view_column.title = name;
            continue;
        }
        // Without one flag per sorted column every key counts as ascending.
        const bool is_ascending = ascending.size() != sorted_columns.size() || ascending[rank].toBool();
        view_column.title = sort_indicator(int(rank), is_ascending) + name;
    }
}

// Called by Qt from endResetModel(), before views hear of the reset, so they never read entries of
// the previous frame.
void ZLVTM::resetInternalData()
{
    _build_view_columns();
}

// Lets go of the worksheet and frame while the view stays attached. Both are swapped between the
// begin and end calls, and the end call rebuilds the entries for the empty frame.
void ZLVTM::delete_()
{
    beginResetModel();
    ws = std::make_shared<Worksheet>();
    df = DataFrame::empty();
    endResetModel();
}

int ZLVTM::df_col_no(int view_column) const
{
    // Translates a view position to a frame column; a number out of range, such as -1 for none,
    // comes back unchanged.
    if (view_column >= 0 && view_column < int(_view_columns.size()))
        return _view_columns[size_t(view_column)].df_col_no;
    return view_column;
}

int ZLVTM::rowCount(const QModelIndex &parent) const
{
    // Cells have no children, so a valid parent reports 0, as Qt expects of a table.
    return parent.isValid() ? 0 : _row_count;
}

int ZLVTM::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_view_columns.size());
}

QString ZLVTM::_format_float(double value) const
{
    return zlv_number_format_util.format_float(value);
}

QString ZLVTM::_float_text(double value) const
{
    if (format_numbers) {
        try {
            return _format_float(value);
        } catch (...) {
            // Switched off before logging, so one value that cannot be formatted produces one log
            // entry and not one per painted cell. Later floats go straight to float_repr().
            format_numbers = false;
            log_manager_glbl().get_logger().error(QStringLiteral("Could not format number ") + float_repr(value) +
                                                      QStringLiteral("  Will skip formatting all numbers"),
                                                  true);
        }
    }
    return float_repr(value);
}

QVariant ZLVTM::_display_text(const ViewColumn &view_column, qsizetype row) const
{
    static const QString true_text = QStringLiteral("True");
    static const QString false_text = QStringLiteral("False");

    const Column &column = *view_column.column;
    // Nulls are tested first and shown as blank, before the typed value is read.
    if (column.is_null(row))
        return QString();
    switch (column.dtype()) {
    case DType::Bool:
        return column.values<quint8>()[row] ? true_text : false_text;
    case DType::Int8:
        return QString::number(column.values<qint8>()[row]);
    case DType::Int16:
        return QString::number(column.values<qint16>()[row]);
    case DType::Int32:
        return QString::number(column.values<qint32>()[row]);
    case DType::Int64:
        return QString::number(column.values<qint64>()[row]);
    case DType::UInt8:
        return QString::number(column.values<quint8>()[row]);
    case DType::UInt16:
        return QString::number(column.values<quint16>()[row]);
    case DType::UInt32:
        return QString::number(column.values<quint32>()[row]);
    case DType::UInt64:
        return QString::number(column.values<quint64>()[row]);
    case DType::Float64:
        return _float_text(column.values<double>()[row]);
    case DType::Float32:
        return float_repr(column.values<float>()[row]);
    case DType::DateTime:
        return datetime_text(column.datetime_micros(row), view_column.date_only);
    case DType::Object: {
        const std::string_view text = column.string_view(row);
        // The length is passed along because a string_view need not end in a zero byte.
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }
    }
    return column.text(row);
}

QVariant ZLVTM::data(const QModelIndex &index, int role) const
{
    // Views ask for many roles per cell, so the ones not served are turned away before any other
    // work.
    if (role != Qt::DisplayRole && role != Qt::TextAlignmentRole)
        return {};
    const int row = index.row();
    const int view_col = index.column();
    if (row < 0 || row >= _row_count || view_col < 0 || view_col >= int(_view_columns.size()))
        return {};
    const ViewColumn &view_column = _view_columns[size_t(view_col)];
    if (role == Qt::TextAlignmentRole) {
        return view_column.right_aligned ? int(Qt::AlignVCenter | Qt::AlignRight)
                                         : int(Qt::AlignVCenter | Qt::AlignLeft);
    }
    // A hidden column keeps its position but shows blank cells; its alignment is still answered
    // above.
    if (view_column.is_hidden)
        return QString();
    return _display_text(view_column, row);
}

QVariant ZLVTM::headerData(int section, Qt::Orientation orientation, int role) const
{
    // A frame of columns without rows (a CSV file of its header alone) still names them.
    if (!df || section < 0)
        return {};
    if (orientation == Qt::Vertical) {
        if (role != Qt::DisplayRole || _row_count == 0)
            return {};
        // Row headers show the frame's own row label, which may differ from the position in the
        // grid.
        return section < _row_count ? QString::number(df->row_label(section)) : QString();
    }
    // Sections past the last column get an empty title; for other roles an invalid QVariant leaves
    // the choice to the view.
    if (section >= int(_view_columns.size()))
        return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
    const ViewColumn &view_column = _view_columns[size_t(section)];
    switch (role) {
    case Qt::DisplayRole:
        return view_column.is_hidden ? QString() : view_column.title;
    case Qt::DecorationRole:
        if (!display_column_types || view_column.is_hidden)
            return {};
        return type_icon(view_column.column->dtype());
    case Qt::TextAlignmentRole:
        return int(Qt::AlignLeft);
    default:
        return {};
    }
}
