/*
 * Collects group-by columns and column summaries in two lists of combos that grow as they are
 * used. A change in any column combo runs its list's handler, which appends a fresh combo once the
 * newest one holds a choice, and then the tab order is rebuilt. Column and method combos are kept
 * in parallel lists that must stay the same length. The result is read straight from the combos,
 * both to check the choices on OK and to hand them to the caller.
 */
#include "groupbydialog.h"

#include "dialogs_forms.h"

#include "foundation/shared.h"

#include "platformbase/iconbank.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>

#include <algorithm>

namespace {

const QString SELECT_OPTIONAL = QStringLiteral("Select (optional)");

// The prompt is item 0; a column named "Selected_items" is still a choice.
bool shows_choice(const QComboBox *combo)
{
    // Also false for -1, a combo with no current item.
    return combo->currentIndex() > 0;
}

} // namespace

GroupByDialog::GroupByDialog(QWidget *parent, const QStringList &arr_all_columns,
                             const QStringList &arr_numeric_columns) :
    ZLVDialog(parent), ui(std::make_unique<Ui::Form_groupby>()), arr_all_columns(arr_all_columns),
    arr_numeric_columns(arr_numeric_columns)
{
    ui->setupUi(this);
    setWindowIcon(icons.groupby_columns_icon);
    change_font_size(ui->groupByHeaderLabel, FontChange{.increment_size = 1});
    change_font_size(ui->summaryHeaderLabel, FontChange{.increment_size = 1});
    // Filled before connecting, so filling does not grow the lists.
    ui->groupBy1ComboBox->addItems(arr_all_columns);
    // The columns were appended to whatever the form put in this combo and no prompt is added
    // here. Item 0 counts as the prompt, so the form has to supply it; otherwise the first column
    // could not be chosen. The same holds for summary1ComboBox.
    connect(ui->groupBy1ComboBox, &QComboBox::currentIndexChanged, this, &GroupByDialog::_handle_group_by_combo);
    ui->summary1ComboBox->addItems(arr_numeric_columns);
    connect(ui->summary1ComboBox, &QComboBox::currentIndexChanged, this, &GroupByDialog::_handle_summary_combo);
    // Method combos carry no prompt: whatever the form listed is dropped, and the first method
    // stands until another is picked.
    ui->summaryMethod1ComboBox->clear();
    ui->summaryMethod1ComboBox->addItems(ZLVGenericUtil::get_aggregation_gui_options());
    _update_tab_order();
}

// Rebuilds the whole chain each time, since a combo added later has to be slotted in before
// widgets that already exist.
void GroupByDialog::_update_tab_order()
{
    QList<QWidget *> chain = {ui->groupBy1ComboBox};
    for (QComboBox *combo : std::as_const(arr_group_by_combo))
        chain << combo;
    chain << ui->summary1ComboBox << ui->summaryMethod1ComboBox;
    // One index serves both lists, so a column combo and its method combo must both be appended
    // before this runs.
    for (qsizetype i = 0; i < arr_summary_combo.size(); ++i)
        chain << arr_summary_combo[i] << arr_summary_method_combo[i];
    for (QDialogButtonBox::StandardButton which : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        if (QPushButton *button = ui->buttonBox->button(which))
            chain << button;
    }
    // Links neighbours from front to back; each call builds on the position the previous one set.
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain[i - 1], chain[i]);
}

GroupByDialog::~GroupByDialog() = default;

// The frame becomes the combo's parent and deletes it; the lists hold plain pointers.
QComboBox *GroupByDialog::_added_combo(QWidget *frame, const QString &name, const QString &tool_tip)
{
    auto *combo = new QComboBox(frame);
    combo->setObjectName(name);
    fix_dark_mode(combo);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The new policy replaces the old one whole, so the height-for-width flag is carried over by
    // hand.
    policy.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
    combo->setSizePolicy(policy);
    combo->setToolTip(tool_tip);
    combo->setToolTipDuration(5000);
    return combo;
}

// Every group-by combo ends up here, but only the newest decides. Choosing in the form's combo
// adds combo 2; changing the form's combo again adds nothing while combo 2 is on its prompt;
// choosing in combo 2 adds combo 3. Going back to the prompt removes nothing.
void GroupByDialog::_handle_group_by_combo()
{
    if (arr_group_by_combo.isEmpty() || shows_choice(arr_group_by_combo.last()))
        _add_group_by_combo();
}

void GroupByDialog::_handle_summary_combo()
{
    if (arr_summary_combo.isEmpty() || shows_choice(arr_summary_combo.last()))
        _add_summary_combos();
}

void GroupByDialog::_add_group_by_combo()
{
    // The id starts at 1 for the form's own combo, so the first added one is group_by_combo_2 and
    // its tip counts 1 previous column.
    const int n = ++last_group_by_id;
    QComboBox *combo = _added_combo(ui->groupByFrame, QStringLiteral("group_by_combo_%1").arg(n),
                                    QStringLiteral("Group by this column, after grouping by with the previous %1 columns")
                                        .arg(n - 1));
    combo->addItem(SELECT_OPTIONAL);
    combo->addItems(arr_all_columns);
    // Must follow the filling. The first addItem changes the index from -1 to 0, and the handler
    // would still see the older combo as the newest, find a choice in it and add another combo,
    // without end.
    connect(combo, &QComboBox::currentIndexChanged, this, &GroupByDialog::_handle_group_by_combo);
    arr_group_by_combo << combo;
    ui->groupByLayout->addWidget(combo);
    _update_tab_order();
}

void GroupByDialog::_add_summary_combos()
{
    const int n = ++last_summary_id;
    QComboBox *column = _added_combo(ui->summaryFrame, QStringLiteral("summary_combo_%1").arg(n),
                                     QStringLiteral("Column to summarize (aggregate) \nOnly showing numeric columns"));
    column->addItem(SELECT_OPTIONAL);
    column->addItems(arr_numeric_columns);
    // Connected after filling for the same reason as in _add_group_by_combo. The method combo is
    // not connected, so picking a method never adds a row.
    connect(column, &QComboBox::currentIndexChanged, this, &GroupByDialog::_handle_summary_combo);
    arr_summary_combo << column;
    QComboBox *method = _added_combo(ui->summaryFrame, QStringLiteral("summary_method_combo_%1").arg(n),
                                     QStringLiteral("Summary (aggregation) method"));
    method->addItems(ZLVGenericUtil::get_aggregation_gui_options());
    arr_summary_method_combo << method;
    // Rows count from 0 and ids from 1, so the first added pair (id 2) goes to row 1.
    ui->summaryGridLayout->addWidget(column, n - 1, 0);
    ui->summaryGridLayout->addWidget(method, n - 1, 1);
    _update_tab_order();
}

void GroupByDialog::accept()
{
    // The group-by check comes first, so with both lists empty the user sees that message alone
    // and lands in its combo.
    const auto [group_by, summaries] = get_dialog_output();
    if (group_by.isEmpty()) {
        alertbox.error(QStringLiteral("Please select one or more columns to group by."), {.user_error = true});
        ui->groupBy1ComboBox->setFocus();
        return;
    }
    if (summaries.isEmpty()) {
        alertbox.error(QStringLiteral("Please select one or more columns to summarize (aggregate)."),
                       {.user_error = true});
        ui->summary1ComboBox->setFocus();
        return;
    }
    ZLVDialog::accept();
}

std::pair<QStringList, GroupBySummaries> GroupByDialog::get_dialog_output() const
{
    QStringList group_by;
    for (const QComboBox *combo : QList<QComboBox *>{ui->groupBy1ComboBox} + arr_group_by_combo) {
        if (shows_choice(combo))
            group_by << combo->currentText();
    }
    GroupBySummaries summaries;
    // The form's pair is put in front of both lists, which keeps columns[i] and methods[i] on the
    // same row.
    const QList<QComboBox *> columns = QList<QComboBox *>{ui->summary1ComboBox} + arr_summary_combo;
    const QList<QComboBox *> methods = QList<QComboBox *>{ui->summaryMethod1ComboBox} + arr_summary_method_combo;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (!shows_choice(columns[i]))
            continue;
        const QString column = columns[i]->currentText();
        const QString agg = ZLVGenericUtil::aggregation_gui_to_code_text(methods[i]->currentText());
        // Several rows may name one column; their methods are gathered under its first entry. Rows
        // price/sum, qty/mean, price/max give price with two methods, then qty with one. A method
        // repeated for the same column is kept twice.
        const auto known = std::find_if(summaries.begin(), summaries.end(),
                                        [&](const auto &entry) { return entry.first == column; });
        if (known != summaries.end())
            known->second << agg;
        else
            summaries.append({column, QStringList{agg}});
    }
    return {group_by, summaries};
}
