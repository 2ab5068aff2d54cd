/*
 * Fills a check list from a list of texts and later reads the ticks straight from the widget, so
 * the list items are the only record of what the user chose.
 */
#include "common/commonwidgets_valuepicker.h"

#include "common/commonwidgets_forms.h"

PickAnyValueDialog::PickAnyValueDialog(QWidget *parent, const QStringList &text_list,
                                       const QString &title)
    : ZLVDialog(parent)
    , ui(std::make_unique<Ui::Form_valuepicker>())
{
    ui->setupUi(this);
    if (!title.isEmpty())
        setWindowTitle(title);
    // The form carries sample items for the designer.
    ui->listWidget->clear();
    for (const QString &text : text_list) {
        auto *item = new QListWidgetItem(text);
        // An item shows a box only once it has a check state, so even "not ticked" must be set.
        item->setCheckState(Qt::Unchecked);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        ui->listWidget->addItem(item);
    }
}

// Defined here because deleting the form through unique_ptr needs its full type, which the header
// only declares.
PickAnyValueDialog::~PickAnyValueDialog() = default;

QStringList PickAnyValueDialog::get_selected_items() const
{
    QStringList selected;
    for (int row = 0; row < ui->listWidget->count(); ++row) {
        const QListWidgetItem *item = ui->listWidget->item(row);
        if (item->checkState() == Qt::Checked)
            selected.append(item->text());
    }
    return selected;
}
