#pragma once

#include "common/commonwidgets_dialog.h"

#include <QStringList>

#include <memory>

namespace Ui { class Form_valuepicker; }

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
