#pragma once

// Builds a row filter in the expression language: the top row (column, condition, value) is
// turned into one clause by Add and appended to the filter box, which the user may also edit.
// The caller reads the box's plain text after an accepted exec(). GUI thread only.

#include "common/commonwidgets_dialog.h"

#include "uniquevaluepicker.h"

#include "forms/ui_form_filter.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <optional>

class FilterDialog : public ZLVDialog
{
    Q_OBJECT

public:
    using Provider = PickUniqueValueDialog::Provider;

    // The column category a type name falls in, by its beginning: "bool", "date", "object",
    // anything else a number.
    enum class Category { BOOLEAN, DATETIME, TEXT, NUMBER };
    static Category category_of(const QString &dtype);
    // The condition items a category offers, in order.
    static QStringList conditions(Category category);

    static inline const QString SELECT_COLUMN = QStringLiteral("Select column");
    static const QString FILTER_TIPS;

    // `cell_value`: the clicked cell's value (an invalid value is a missing cell), or none.
    FilterDialog(QWidget *parent, Provider unique_value_provider, const QString &selected_column,
                 const std::optional<QVariant> &cell_value, const QStringList &column_list,
                 const QStringList &col_type_list);
    ~FilterDialog() override;

    // Appends the top row's clause; false (after the message) when the row is incomplete.
    bool _on_add();
    // Opens the picker on the remembered column and puts the ticked values into the value box.
    void _on_pick_value();
    void _on_tip_button();
    // OK: with an empty filter box the top row is added first; a row that cannot be added, or a
    // filter that cannot be read, keeps the dialog open with the message.
    void accept() override;

    std::unique_ptr<Ui::Form_filter> ui;
    Provider unique_value_provider;
    QStringList arr_column;
    QStringList arr_type;
    QString selected_column;
    QString selected_column_type;
    std::optional<QVariant> selected_cell_value;

private:
    void _on_column_name_changed();
    void _on_filter_condition_changed();
    Category _category() const;
    // The value box shows values this dialog put there (a pick or the clicked cell), kept with
    // their kind while the text is unchanged.
    void _remember(const QString &text, const QVariantList &values, bool is_list);
    void _forget();
    QString _value_literal(const QVariant &value) const;
    QString _remembered_literal() const;
    QString _typed_literal(const QString &text) const;

    QString _remembered_text;
    QVariantList _remembered_values;
    bool _remembered_is_list = false;
};
