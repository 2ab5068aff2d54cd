#pragma once

#include "foundation/shared.h"

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheets/ws.h"

#include <QAbstractTableModel>
#include <QString>

#include <vector>

// The read-only model through which a table view shows a data frame: a worksheet's sample in
// the worksheet's column view order with hidden columns blanked, or a bare frame. Missing values
// show as "", 64-bit floats through NumberFormatUtil, numeric columns right-aligned; the header
// carries the sort arrows of the recipe's last sort step and type icons.
//
// The model takes its frame once, when built; the owner builds a new model for a new frame.
// The column view records and the recipe are read when the model is built and at every model
// reset: after hiding, showing or moving columns the owner calls beginResetModel() and
// endResetModel(). The owner holds the model; a view only refers to it. GUI thread only.
class ZLVTM : public QAbstractTableModel
{
    Q_OBJECT

public:
    // Over a worksheet the worksheet's frame is shown and `df` is ignored; without one, `df`.
    // Throws ZLVError when neither gives a frame. No Qt parent: the owner holds the model.
    explicit ZLVTM(WorksheetPtr ws = {}, DataFrame::Ptr df = {}, bool display_column_types = true);
    ~ZLVTM() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    // DisplayRole: the cell's text; TextAlignmentRole: the cell's alignment; nothing else.
    // Indexes outside the frame give no value.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Horizontal: column titles (sort arrows, blank when hidden), type icons, left alignment.
    // Vertical: the frame's row labels. Nothing at all while the frame has no rows.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The owner's reset after it changed the worksheet's view records.
    using QAbstractTableModel::beginResetModel;
    using QAbstractTableModel::endResetModel;

    // Releases the worksheet and the frame, inside a model reset so that a view showing the
    // model forgets the old rows and columns; both counts are 0 afterwards.
    void delete_();

    // The data column shown at a view position (the position itself when no record claims it).
    int df_col_no(int view_column) const;

    // "↓" repeated for an ascending sort key, "↑" for a descending one, once per key rank.
    static QString sort_indicator(int sort_rank, bool ascending);

    // The worksheet shown, none for a bare frame. The model never changes it.
    WorksheetPtr ws;
    // The frame shown: the worksheet's frame as it was when the model was built.
    DataFrame::Ptr df;
    NumberFormatUtil zlv_number_format_util;
    // Turned off for good by the first failing float formatting.
    mutable bool format_numbers = true;
    bool display_column_types = true;

protected:
    // Rebuilds the column mapping and the header titles from the worksheet at every reset.
    void resetInternalData() override;
    // The text of a 64-bit float with formatting on; may throw.
    virtual QString _format_float(double value) const;

private:
    struct ViewColumn
    {
        const Column *column = nullptr;
        int df_col_no = 0;
        bool is_hidden = false;
        bool right_aligned = false;
        // A date-time column whose values are all at midnight shows dates alone.
        bool date_only = false;
        // Sort arrows and name.
        QString title;
    };

    void _build_view_columns();
    QString _float_text(double value) const;
    QVariant _display_text(const ViewColumn &view_column, qsizetype row) const;

    std::vector<ViewColumn> _view_columns;
    int _row_count = 0;
};
