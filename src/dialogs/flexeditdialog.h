#pragma once

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_flexedit.h"

#include <memory>

// A general editor for one block of plain text, with two buttons the caller may name and
// connect (or hide) and OK and Cancel. The caller sets the title, size, text, editor mode and
// highlighter through `ui` and reads the text back after exec(). A child window of `parent`,
// which owns it. GUI thread only.
class FlexEditDialog : public ZLVDialog
{
    Q_OBJECT

public:
    explicit FlexEditDialog(QWidget *parent);
    ~FlexEditDialog() override;

    std::unique_ptr<Ui::Form_flexedit> ui;
};
