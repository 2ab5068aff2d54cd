#pragma once

// The layout of a quick pivot: up to five group-by levels, an optional column label, the
// summary column and method, preselected from the grid's selection. The caller reads the form's
// combo boxes after an accepted exec(); entry 0 of the first seven is their prompt, which means
// nothing was chosen. GUI thread only.

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_quickpivot.h"

#include <QStringList>

#include <memory>

class QComboBox;

class QuickPivotDialog : public ZLVDialog
{
    Q_OBJECT

public:
    QuickPivotDialog(QWidget *parent, const QStringList &arr_all_columns, const QStringList &arr_numeric_columns,
                     const QStringList &arr_selected_columns);
    ~QuickPivotDialog() override;

    // Whether a choice shows its prompt (entry 0) rather than a column.
    static bool is_prompt(const QComboBox *combo);

    std::unique_ptr<Ui::Form_quickpivot> ui;
};
