/*
 * Lets the user pick the worksheet and the key columns for a join with the current worksheet. The
 * constructor sorts the given managers by tab name: the one matching this tab fills the left
 * columns, the others become choices for the right side. Choosing a right worksheet refills its
 * column list and writes a note on which of its data the join will use; choosing a left column
 * selects the same column on the right. Prompts are items without data, and the handlers rely on
 * that to tell them from real names.
 */
#include "joindialog.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDesktopServices>
#include <QPixmap>
#include <QUrl>

namespace {

// A null frame gives an empty list, so callers can loop without checking.
QStringList column_names(const DataFrame::Ptr &df)
{
    return df ? df->column_names() : QStringList();
}

QPixmap picture(const QString &resource, const QIcon &fallback)
{
    // A resource that does not load leaves the pixmap null. The icon has to step in before the
    // scaling, since scaling a null pixmap yields another null one.
    QPixmap pixmap(resource);
    if (pixmap.isNull())
        pixmap = fallback.pixmap(32, 32);
    return pixmap.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// For text on screen only: a name of 25 characters becomes its first 20 plus "..", so two long
// names can look the same. Lookups compare the full tab_name.
QString JoinDialog::display_name(const QString &tab_name)
{
    return tab_name.size() < 20 ? tab_name : tab_name.left(20) + QStringLiteral("..");
}

JoinDialog::JoinDialog(QWidget *parent, const QString &tab_name_, const QList<std::shared_ptr<WorksheetManager>> &wsm,
                       const std::optional<QString> &selected_col_name)
    : ZLVDialog(parent)
    , ui(std::make_unique<Ui::FormJoin>())
    , wsm_list(wsm)
    , tab_name(tab_name_)
    , tab_name_to_display(display_name(tab_name_))
{
    ui->setupUi(this);
    setWindowIcon(icons.join_icon);
    setWindowTitle(QStringLiteral("Join ") + tab_name_to_display + QStringLiteral(" with another worksheet"));
    const QPixmap table = picture(QStringLiteral(":/rc/img/other/table.png"), icons.table_mini_icon);
    ui->left_ws_img_label->setPixmap(table);
    ui->right_ws_img_label->setPixmap(table);
    ui->join_technique_img_label->setPixmap(picture(QStringLiteral(":/rc/img/toolbar/join.png"), icons.join_icon));
    ui->left_ws_label->setText(tab_name_to_display);
    ui->left_col_combo->clear();
    ui->right_ws_combo->clear();
    // The prompt's data is an invalid QVariant while a column's or worksheet's data is its name,
    // so a column named like the prompt is still told apart.
    ui->left_col_combo->addItem(PLEASE_SELECT, QVariant());
    ui->right_ws_combo->addItem(PLEASE_SELECT, QVariant());
    for (const std::shared_ptr<WorksheetManager> &manager : wsm_list) {
        if (!manager)
            continue;
        if (manager->tab_name == tab_name) {
            // Decides later which note _right_worksheet_changed shows; only the left worksheet's
            // node counts.
            if (manager->node)
                left_wsm_is_on_node = true;
            // The left side lists the current columns, whereas the right side prefers those of the
            // data as loaded.
            for (const QString &column : column_names(manager->ws ? manager->ws->df.get() : DataFrame::Ptr()))
                ui->left_col_combo->addItem(column, column);
        } else {
            ui->right_ws_combo->addItem(manager->tab_name, manager->tab_name);
        }
    }
    // Connected after the combos are filled, so filling runs no handler, but before the
    // preselection below, which does run _left_column_changed.
    connect(ui->left_col_combo, &QComboBox::currentTextChanged, this, &JoinDialog::_left_column_changed);
    connect(ui->right_ws_combo, &QComboBox::currentTextChanged, this, &JoinDialog::_right_worksheet_changed);
    connect(ui->help_button, &QPushButton::clicked, this, &JoinDialog::_on_help_button);
    if (selected_col_name) {
        // Searches the data, not the text. findData gives -1 for a column that is not there, and
        // the test below then leaves the prompt in place.
        const int at = ui->left_col_combo->findData(*selected_col_name);
        if (at > 0)
            ui->left_col_combo->setCurrentIndex(at);
    }
    connect(ui->advanced_button, &QToolButton::clicked, this, &JoinDialog::_on_advanced_button);
    ui->advanced_options_widget->hide();
    ui->notes_widget->hide();
    ui->notes_label->setText(QString());
    change_font_size(ui->advanced_button, {.increment_size = 1});
    adjustSize();
}

JoinDialog::~JoinDialog() = default;

bool JoinDialog::advanced_options_on() const
{
    return ui->advanced_button->arrowType() == Qt::DownArrow;
}

void JoinDialog::_on_advanced_button()
{
    // The arrow is the state itself, so it is flipped before advanced_options_on is asked again
    // for the visibility.
    ui->advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    ui->advanced_options_widget->setVisible(advanced_options_on());
    adjustSize();
}

// Selects the right-hand column of the same name: with "id" on the left and prompt, name, id on
// the right, row 2 is chosen. Without a match the right side keeps its selection.
void JoinDialog::_left_column_changed()
{
    const QVariant key = ui->left_col_combo->currentData();
    for (int row = 0; row < ui->right_col_combo->count(); ++row) {
        // Two invalid QVariants compare equal, so going back to the prompt on the left also puts
        // the right side back on its prompt at row 0.
        if (ui->right_col_combo->itemData(row) == key) {
            ui->right_col_combo->setCurrentIndex(row);
            return;
        }
    }
}

void JoinDialog::_right_worksheet_changed()
{
    // The old worksheet's columns and note go first, so choosing the prompt leaves a list with
    // nothing but its own prompt.
    ui->right_col_combo->clear();
    ui->right_col_combo->addItem(PLEASE_SELECT, QVariant());
    ui->notes_label->setText(QString());
    const QVariant chosen = ui->right_ws_combo->currentData();
    if (!chosen.isValid())
        return;
    for (const std::shared_ptr<WorksheetManager> &manager : wsm_list) {
        if (!manager || !manager->ws || manager->tab_name != chosen.toString())
            continue;
        const QString right = display_name(manager->tab_name);
        // A list of one step counts as unchanged; any further step is a change.
        const bool changed = manager->ws->step_list.size() > 1;
        const QString help = QStringLiteral("Please click the help button to learn more.");
        if (left_wsm_is_on_node) {
            // An export wins over the change check: with an export step its location is used and
            // the note says so, even if more steps exist. Without one, the join reads the original
            // data, which is worth a warning only if there are changes.
            if (manager->ws->export_data_step) {
                ui->notes_label->setText(QStringLiteral("The last data export location of ") + right
                                         + QStringLiteral(" will be used for the join.\n") + help);
                ui->notes_widget->show();
            } else if (changed) {
                ui->notes_label->setText(QStringLiteral("Please note: \n") + right
                                         + QStringLiteral(" has changes made but not saved.\nThe original data will be "
                                                          "used for the join.\nIf you prefer your changes to take "
                                                          "effect, please export data for ")
                                         + right + QStringLiteral(" before you join.\n") + help);
                ui->notes_widget->show();
            } else {
                ui->notes_widget->hide();
            }
        } else if (changed) {
            ui->notes_label->setText(QStringLiteral("Please note: \n") + right
                                     + QStringLiteral(" has changes made but not saved.\nThe original data will be "
                                                      "used for the join.\nPlease use Cloud Worker data locations for "
                                                      "more flexible joins.\n")
                                     + help);
            ui->notes_widget->show();
        }
        // The keys come from the data as loaded, which is what the join reads without an export;
        // a worksheet that holds none in the client (an empty frame) lists its current columns.
        DataFrame::Ptr df = manager->ws->original_df.get();
        // Covers both a missing frame and one without columns; without the switch to df the user
        // would have no key to choose.
        if (!df || df->column_count() == 0) {
            logger.warning(QStringLiteral("Joining to a ws in UI and original_df is None?"));
            df = manager->ws->df.get();
        }
        // Selects the left column's namesake while filling, because _left_column_changed runs only
        // when the left side changes. For a left "id" and right columns id, city, the count is 2
        // once id is added, so index 1 is set. The index test keeps the left prompt's text from
        // matching a column of that name.
        for (const QString &column : column_names(df)) {
            ui->right_col_combo->addItem(column, column);
            if (column == ui->left_col_combo->currentText() && ui->left_col_combo->currentIndex() > 0)
                ui->right_col_combo->setCurrentIndex(ui->right_col_combo->count() - 1);
        }
    }
    adjustSize();
}

void JoinDialog::_on_help_button()
{
    // The help text is the button's own tool tip, so changing the tip changes this message too.
    const std::optional<QMessageBox::StandardButton> answer = alertbox.question(
        ui->help_button->toolTip() + QStringLiteral("\n\nWould you like to view the help page to learn more? "),
        {.title = QStringLiteral("Join Help"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::Yes});
    // An empty optional does not equal Yes, so a question that returns no answer opens nothing.
    if (answer == MsgBox::Yes)
        QDesktopServices::openUrl(QUrl(HELP_URL));
}
