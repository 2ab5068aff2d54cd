#pragma once

// Up to five sort keys, each a column and an order; the keys are handed on in row order. The
// caller reads arr_selected_col_name and arr_asc after an accepted exec(). GUI thread only.

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_sort.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QComboBox;

class SortDialog : public ZLVDialog
{
    Q_OBJECT

public:
    static constexpr int ROWS = 5;
    static inline const QString SELECT_COLUMN = QStringLiteral("Select column");
    static inline const QString SORT_ASC = QStringLiteral("Sort A to Z");
    static inline const QString SORT_DESC = QStringLiteral("Sort Z to A");

    SortDialog(QWidget *parent, const QStringList &arr_all_column_names, const QStringList &arr_selected_col_name);
    ~SortDialog() override;

    void populate_column_combo(QComboBox *column_combo) const;
    static void pre_populate_combo(QComboBox *column_combo, const QString &selected_col_name,
                                   QComboBox *sort_order_combo);
    void handle_column_combo(QComboBox *column_combo, QComboBox *sort_order_combo);
    // OK: reads the rows into the two result lists, then closes the dialog.
    void accept() override;

    // Row i's combo boxes, row 1 first.
    QList<QComboBox *> column_combos() const;
    QList<QComboBox *> sort_order_combos() const;

    std::unique_ptr<Ui::Form_sort> ui;
    const QStringList arr_all_column_names;
    QStringList arr_selected_col_name;
    QList<bool> arr_asc;

private:
    void _on_ok();
};
