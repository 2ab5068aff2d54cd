/*
 * Fills the dialog from its form and enlarges the editor's font by 3.
 */
#include "flexeditdialog.h"

FlexEditDialog::FlexEditDialog(QWidget *parent) : ZLVDialog(parent), ui(std::make_unique<Ui::Form_flexedit>())
{
    ui->setupUi(this);
    change_font_size(ui->mainPlainTextEdit, {.increment_size = 3});
}

FlexEditDialog::~FlexEditDialog() = default;
