#pragma once

#include "common/commonwidgets_dialog.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

namespace Ui { class Form_valuepicker; }

// How a provider of a column's distinct values answers, once and on the GUI thread: with the
// values, or with the reason there are none. Called like a function of the values alone.
struct UniqueValueReceiver
{
    std::function<void(QVariantList &values)> deliver;
    std::function<void(const QString &reason)> failed;

    void operator()(QVariantList &values) const
    {
        if (deliver)
            deliver(values);
    }
    void fail(const QString &reason) const
    {
        if (failed)
            failed(reason);
    }
};

// Hands the distinct values of a column (at most `rows_to_return`) to the receiver, now or later.
using UniqueValueProvider =
    std::function<void(const QString &col_name, qsizetype rows_to_return, const UniqueValueReceiver &receiver)>;

// A modal list of texts with check boxes; the caller runs it and reads the ticked texts.
class PickAnyValueDialog : public ZLVDialog
{
    Q_OBJECT

public:
    // An empty title keeps the form's "Pick Values".
    PickAnyValueDialog(QWidget *parent, const QStringList &text_list, const QString &title = QString());
    ~PickAnyValueDialog() override;

    // The ticked texts in list order; partly checked or merely selected items do not count.
    QStringList get_selected_items() const;

    std::unique_ptr<Ui::Form_valuepicker> ui;
};
