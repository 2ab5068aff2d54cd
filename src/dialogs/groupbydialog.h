#pragma once

// The group-by and summarize dialog of the worksheet.

#include "common/commonwidgets_dialog.h"

#include <QList>
#include <QStringList>

#include <memory>
#include <utility>

// Summarized column -> its aggregation names, columns in order of first appearance.
using GroupBySummaries = QList<std::pair<QString, QStringList>>;

class QComboBox;
namespace Ui {
class Form_groupby;
}

// Group-by columns and the summaries of numeric columns. Choosing a column in the newest
// combo of either list appends a fresh one below it. Item 0 of every column combo is the
// "Select" prompt; any other item is a column, whatever its name.
class GroupByDialog : public ZLVDialog
{
    Q_OBJECT

public:
    GroupByDialog(QWidget *parent, const QStringList &arr_all_columns, const QStringList &arr_numeric_columns);
    ~GroupByDialog() override;

    // The group-by columns and column -> aggregation names, combos left on the prompt skipped.
    std::pair<QStringList, GroupBySummaries> get_dialog_output() const;
    // OK without a group-by column or a summary says so and keeps the dialog open, choices
    // and all.
    void accept() override;

    std::unique_ptr<Ui::Form_groupby> ui;
    QStringList arr_all_columns;
    QStringList arr_numeric_columns;
    // The combos added at run time, oldest first; the form's first combos are not in them.
    int last_group_by_id = 1;
    QList<QComboBox *> arr_group_by_combo;
    int last_summary_id = 1;
    QList<QComboBox *> arr_summary_combo;
    QList<QComboBox *> arr_summary_method_combo;

private:
    void _handle_group_by_combo();
    void _handle_summary_combo();
    void _add_group_by_combo();
    void _add_summary_combos();
    // Tab goes down the group-by list, then along the summary rows, then to OK and Cancel: added
    // combos would otherwise come after the buttons.
    void _update_tab_order();
    QComboBox *_added_combo(QWidget *frame, const QString &name, const QString &tool_tip);
};
