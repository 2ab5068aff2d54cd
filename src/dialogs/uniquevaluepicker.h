#pragma once

// The distinct values of one worksheet column as check-box rows: "Select All" first, a "Blank"
// row per missing value, then the values in ascending order. The opener runs it and reads the
// ticked rows. GUI thread only.

#include "common/commonwidgets_dialog.h"
#include "common/commonwidgets_forms.h"
#include "common/commonwidgets_valuepicker.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class QListWidgetItem;

// A value as the picker shows it: integers as digits, floats in their shortest round-trip form
// ("2.5", "3.0", "1e+20"), date-times (QDateTime, or DateTimeValue to the microsecond) as
// "YYYY-MM-DD HH:MM:SS" with a fraction only where there is one, booleans as True/False, texts
// unchanged; a missing value as "Blank". A value row shows a text that reads "Blank" or is itself
// quoted in quotes ('Blank'), so no text looks like the missing values' row.
QString unique_value_text(const QVariant &value);
// None, an invalid value, a null non-text value or a float NaN.
bool unique_value_is_missing(const QVariant &value);
// Ascending by raw value (9 before 10); values of different kinds by kind: booleans, numbers,
// date-times, texts, anything else. Missing values take no part.
bool unique_value_less(const QVariant &a, const QVariant &b);

class PickUniqueValueDialog : public ZLVDialog
{
    Q_OBJECT

public:
    // Hands the distinct values of a column (at most `rows_to_return`) to the receiver, now or
    // later on the GUI thread, or tells it why it cannot.
    using Provider = UniqueValueProvider;

    // The data each value row keeps beside its text: the value itself, and whether it stands
    // for missing values (the "Blank" rows), so readers never go by the text.
    enum Role { ValueRole = Qt::UserRole, MissingRole };

    // Asks the provider before it returns; a provider that throws leaves the constructor.
    PickUniqueValueDialog(QWidget *parent, Provider unique_value_provider, const QString &selected_column);
    ~PickUniqueValueDialog() override;

    void _on_unique_value_received(const QVariantList &unique_values);
    // Ends the wait for values that will not come: the list says why, and OK picks nothing.
    void _on_unique_values_failed(const QString &reason);

    // The ticked value rows in row order (row 0, "Select All", never): their values, a missing
    // one as an invalid QVariant, and their texts.
    QVariantList selected_values() const;
    QStringList selected_texts() const;

    std::unique_ptr<Ui::Form_valuepicker> ui;
    Provider unique_value_provider;
    QString selected_column;
    std::optional<QVariantList> unique_values;

private:
    void _on_list_widget_clicked(QListWidgetItem *item);
    QString _column_text() const;
};
