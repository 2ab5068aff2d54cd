/*
 * Lists the steps of a worksheet, or steps derived from data-prep commands, and lets the user
 * edit, inspect or strike them before they are handed back. Row i of the list widget stands for
 * position i of updated_step_list, and the edit and remove handlers rely on that match. Edits go
 * straight into the dialog's own step objects, while removals are only recorded as positions until
 * accept() filters the list and calls the opener's callback. A change of row sets
 * selected_step_id, which decides both whether the edit button is enabled and which editor opens.
 * In data-prep mode each new command text rebuilds steps, marks and rows together.
 */
#include "recipedialog.h"

#include "dialogexplorer.h"
#include "flexeditdialog.h"

#include "foundation/modalseam.h"

#include "common/commonwidgets_highlighters.h"

#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/xlprep.h"

#include "forms/ui_form_flexedit.h"
#include "forms/ui_form_recipe.h"

#include <QInputDialog>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

namespace {

// Row text colours: the last action wins, so an edited row that is then marked for removal turns
// from green to red. Rebuilding the rows drops both.
const QColor EDITED_COLOUR(QStringLiteral("green"));
const QColor REMOVED_COLOUR(QStringLiteral("red"));

// The picture of a data source's kind, drawn from the icon theme; none when the theme has none.
QIcon conn_kind_icon(ZLVConn kind)
{
    switch (kind) {
    case ZLVConn::LOCAL_FILE:
        return QIcon::fromTheme(QStringLiteral("text-x-generic"));
    case ZLVConn::NODE_FILE:
        return QIcon::fromTheme(QStringLiteral("folder-remote"));
    case ZLVConn::S3:
        return QIcon::fromTheme(QStringLiteral("folder-cloud"));
    case ZLVConn::IN_MEMORY:
        return QIcon::fromTheme(QStringLiteral("insert-table"));
    // Every kind without a case of its own shares the database picture.
    default:
        return QIcon::fromTheme(QStringLiteral("server-database"));
    }
}

} // namespace

// In data-prep mode the copied step list and the given error text are only starting values:
// _update_steps_from_dp() replaces both with what the commands yield before the dialog is shown.
StepsDialog::StepsDialog(QWidget *parent, const StepList &original_step_list, OnOk on_ok, const QString &tab_name,
                         int tab_id, const QString &dp_content, const QString &dp_error_and_warning) :
    ZLVDialog(parent),
    ui(std::make_unique<Ui::Form_recipe>()),
    updated_step_list(deep_copy_steps(original_step_list)),
    parent_tab_id(tab_id),
    dp_content(dp_content),
    dp_errors(dp_error_and_warning),
    _on_ok(std::move(on_ok))
{
    ui->setupUi(this);
    setWindowIcon(icons.steps_icon);
    change_font_size(ui->stepsListWidget, {.increment_size = 2});

    connect(ui->removeStep, &QPushButton::clicked, this, [this] { _on_remove_step(); });
    ui->showDPErrorsPushButton->hide();
    // An empty command text means an ordinary worksheet recipe. The two modes differ in their
    // buttons: a recipe can strike all its steps at once, data-prep mode can edit its commands
    // instead.
    if (dp_content.isEmpty()) {
        connect(ui->removeAllSteps, &QPushButton::clicked, this, [this] { _on_remove_all_steps(); });
        ui->editDPPushButton->hide();
        _display_steps();
    } else {
        setWindowTitle(QStringLiteral("Detected Data Prep steps for %1").arg(tab_name));
        connect(ui->editDPPushButton, &QPushButton::clicked, this, [this] { _on_edit_dp(); });
        ui->removeAllSteps->hide();
        connect(ui->showDPErrorsPushButton, &QPushButton::clicked, this, [this] { _on_show_dp_errors(); });
        // Runs after setupUi() because it fills the list and shows or hides the error button,
        // which was hidden above.
        _update_steps_from_dp();
    }
    connect(ui->viewEditStepPushButton, &QPushButton::clicked, this, [this] { _on_view_edit(); });
    // Connected after the first fill, so the handler sees only the row changes that follow,
    // beginning with the initial choice below.
    connect(ui->stepsListWidget, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem *current, QListWidgetItem *) { _on_steps_list_current_item_changed(current); });

    ui->stepsListWidget->clearSelection();
    // The last step starts as the current one: with 5 steps this is row 4. An empty list gives -1,
    // which the edit, button and removal code treat as no step.
    selected_step_id = int(updated_step_list.size()) - 1;
    ui->stepsListWidget->setCurrentRow(selected_step_id, QItemSelectionModel::Select);
    // Called directly as well, so the button state does not depend on setCurrentRow() having
    // reported a change.
    _enable_disable_edit_button();
}

StepsDialog::~StepsDialog() = default;

QString StepsDialog::get_step_text(const StepList &step_list, int step_id)
{
    // step_id must be a valid position, since at() does not accept others. A null step still gets
    // its number, so position 3 reads "4) " and the row can still be traced back to its step.
    const StepPtr &step = step_list.at(step_id);
    return QString::number(step_id + 1) + QStringLiteral(") ") + (step ? step->get_friendly_name() : QString());
}

// Load steps are settled first, by source and file ending; other steps go by their kind. Any
// standard exception on the way is logged and answered with the general steps icon, so one
// unreadable step does not stop the list from being filled.
QIcon StepsDialog::get_icon(const Step &step) const
{
    try {
        if (step.step_type == StepType::LOAD) {
            const ConnConfPtr conf = ConnConfFactory::create_or_get(step.param(StepParam::CONN_CONF));
            // Thrown only to reach the handler below, which logs the text and falls back to the
            // general icon.
            if (!conf)
                throw ZLVError(QStringLiteral("The load step has no data source"));
            if (conf->conn_type == ZLVConn::LOCAL_FILE) {
                // The cast is unchecked and rests on LOCAL_FILE being carried by a
                // LocalFileConnConf. The endings are compared with letter case, so "a.csv" gets
                // the table icon while "a.CSV" goes on to the generic file picture.
                const QString path = std::static_pointer_cast<LocalFileConnConf>(conf)->file_path;
                if (path.endsWith(QLatin1String(".csv")) || path.endsWith(QLatin1String(".part"))
                    || path.endsWith(QLatin1String(".parquet")))
                    return icons.table_mini_icon;
                if (path.endsWith(QLatin1String(".xlsx")))
                    return icons.xl_mini_icon;
            }
            const QIcon icon = conn_kind_icon(conf->conn_type);
            // A desktop theme may lack the named picture, and a null icon would leave the row
            // without one.
            return icon.isNull() ? icons.steps_icon : icon;
        }
        switch (step.step_type) {
        case StepType::SAVE:
            return icons.save_icon;
        case StepType::JOIN:
            return icons.join_icon;
        case StepType::DELETE_COLUMNS:
            return icons.delete_columns_icon;
        case StepType::RENAME_COLUMN:
        case StepType::RENAME_COLUMNS:
            return icons.rename_columns_icon;
        case StepType::CHANGE_COLUMN_TYPE:
            return icons.convert_column_type_icon;
        case StepType::RUN_FILTER:
            return icons.filter_column_icon;
        case StepType::RUN_FORMULA:
            return icons.formula_icon;
        case StepType::ONE_HOT:
            return icons.one_hot_icon;
        case StepType::CATEGORICAL_MAP:
            return icons.categorical_map_icon;
        case StepType::SPLIT_COLUMN:
            return icons.split_column_icon;
        case StepType::HANDLE_MISSING:
        case StepType::NODE_HANDLE_MISSING_INFER:
            return icons.missing_icon;
        case StepType::UPDATE_VALUES:
            return icons.change_value_icon;
        case StepType::RUN_CODE:
            return icons.code_icon;
        case StepType::SORT:
            return icons.sort_column_icon;
        case StepType::GROUP_BY:
            return icons.groupby_columns_icon;
        case StepType::NODE_PREDICT:
            return icons.predict_icon;
        case StepType::NODE_MODEL_BUILD:
            return icons.model_icon;
        case StepType::NODE_RUN_SQL:
            return icons.sql_icon;
        default:
            // A new step kind without a case here still gets a usable row; the log entry shows
            // that its icon is missing.
            logger.error(QStringLiteral("Icon for step ") + step.step_type.name() + QStringLiteral(" is not defined"));
            return icons.steps_icon;
        }
    } catch (const std::exception &e) {
        logger.warning(QStringLiteral("Could not set icon for step: ") + QString::fromUtf8(e.what()));
        return icons.steps_icon;
    }
}

// Adds one row for each step, null ones included, because skipping one would shift all later rows
// away from their positions in updated_step_list.
void StepsDialog::_display_steps()
{
    ui->stepsListWidget->clear();
    for (int i = 0; i < updated_step_list.size(); ++i) {
        auto *item = new QListWidgetItem(get_step_text(updated_step_list, i));
        if (updated_step_list.at(i))
            item->setIcon(get_icon(*updated_step_list.at(i)));
        ui->stepsListWidget->addItem(item);
    }
}

void StepsDialog::_reset_marks()
{
    removed_step_id_list.clear();
    selected_step_id = -1;
}

void StepsDialog::_on_steps_list_current_item_changed(QListWidgetItem *current)
{
    // The list reports a null current item when it is emptied. selected_step_id then keeps its
    // value, so code that rebuilds the rows resets it through _reset_marks().
    if (!current)
        return;
    const QString text = current->text();
    bool ok = false;
    // Reads the position back from the row text written by get_step_text(): "12) Sort" gives "12",
    // hence step 11. Text without a number before the bracket fails the conversion and leaves the
    // selection as it was. A change to the row format must be made in both places.
    const int number = text.left(text.indexOf(QLatin1Char(')'))).toInt(&ok);
    if (!ok)
        return;
    selected_step_id = number - 1;
    _enable_disable_edit_button();
}

void StepsDialog::_enable_disable_edit_button()
{
    // Without a valid step the button keeps its last state. That does no harm, because
    // _on_view_edit() makes the same check before it opens an editor.
    if (selected_step_id < 0 || selected_step_id >= updated_step_list.size() || !updated_step_list.at(selected_step_id))
        return;
    // These kinds must agree with the cases in _on_view_edit(): a kind enabled here but not
    // handled there would give a button that does nothing.
    switch (updated_step_list.at(selected_step_id)->step_type) {
    case StepType::LOAD:
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA:
    case StepType::RUN_CODE:
    case StepType::NODE_RUN_SQL:
        ui->viewEditStepPushButton->setEnabled(true);
        break;
    default:
        ui->viewEditStepPushButton->setEnabled(false);
    }
}

void StepsDialog::_update_new_steps()
{
    // Builds a new list rather than erasing in place, because the marks are positions in the full
    // list and each erasure would shift those after it. With five steps and marks 1 and 3, steps
    // 0, 2 and 4 remain, in their order.
    StepList kept;
    for (int i = 0; i < updated_step_list.size(); ++i) {
        if (!removed_step_id_list.contains(i))
            kept << updated_step_list.at(i);
    }
    updated_step_list = kept;
}

void StepsDialog::accept()
{
    // The form's OK button comes here; Cancel, Escape and closing the window reject.
    if (_accepted)
        return;
    // Set before anything else runs, so a second call during closing or during the callback
    // returns at once. Otherwise the callback would run twice, and the old marks would be applied
    // again to the shortened list: marks 1 and 3 would then drop steps that were meant to stay.
    _accepted = true;
    _update_new_steps();
    // The dialog is closed as accepted before the callback runs, so a failure in the callback can
    // no longer change the result.
    ZLVDialog::accept();
    if (!_on_ok)
        return;
    try {
        _on_ok(*this);
    } catch (const std::exception &e) {
        // The opener's own failure: the steps it was handed stay as they are in the worksheet.
        alertbox.error(QString::fromUtf8(e.what()), {.title = QStringLiteral("Steps")});
    }
}

// --- viewing and editing --------------------------------------------------------------------

void StepsDialog::_on_view_edit()
{
    if (selected_step_id < 0 || selected_step_id >= updated_step_list.size() || !updated_step_list.at(selected_step_id))
        return;
    // Holds the position for the whole edit, independent of later changes to selected_step_id.
    const int step_id = selected_step_id;
    switch (updated_step_list.at(step_id)->step_type) {
    case StepType::LOAD:
        _edit_load_step(step_id);
        break;
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA:
    case StepType::RUN_CODE:
    case StepType::NODE_RUN_SQL:
        _edit_text_step(step_id);
        break;
    default:
        break;
    }
}

void StepsDialog::_edit_load_step(int step_id)
{
    logger.debug(QStringLiteral("LOAd_STEP_WILL_CHANGE"));
    const std::optional<DialogExploreAnswer> answer =
        DialogExplorer::run(this, {.select_input = true, .ok_button_text = QStringLiteral("Select")});
    // A cancelled explorer, or an answer without a data source, leaves the step and all the result
    // fields untouched.
    if (!answer || !answer->conn_conf)
        return;
    Step &step = *updated_step_list[step_id];
    ConnConfPtr current;
    try {
        current = ConnConfFactory::create_or_get(step.param(StepParam::CONN_CONF));
    } catch (const ZLVError &) {
        // A current source that cannot be built counts as none, so whatever the user picked is
        // taken as a change. This lets a broken load step be repaired here.
        current.reset();
    }
    // Choosing the source the step already has is not a change, so no flag is raised and the row
    // keeps its colour.
    if (current && current->equals(*answer->conn_conf))
        return;
    // A new source is reported through this flag and the fields set below, not through
    // change_made, so an opener has to look at both flags.
    load_step_changed = true;
    changed_load_step = updated_step_list[step_id];
    load_step_new_node = answer->node;
    sampling_settings = answer->sampling_settings;
    step.step_params.insert(StepParam::CONN_CONF, QVariant::fromValue(answer->conn_conf));
    QListWidgetItem *item = ui->stepsListWidget->item(step_id);
    item->setText(get_step_text(updated_step_list, step_id));
    item->setForeground(EDITED_COLOUR);
    // Must follow the insertion of the new source, since get_icon() reads it from the step; a
    // switch from a CSV file to a database changes the picture.
    item->setIcon(get_icon(step));
}

void StepsDialog::_edit_text_step(int step_id)
{
    Step &step = *updated_step_list[step_id];
    const StepType type = step.step_type;
    // Code and SQL are kept as an encoded block and need decoding and a UTF-8 check before they
    // can be shown. Filter and formula expressions are stored as plain text parameters.
    const bool is_code = type == StepType::RUN_CODE || type == StepType::NODE_RUN_SQL;

    QString shown;
    if (is_code) {
        try {
            shown = step.get_code_block();
        } catch (const ZLVError &e) {
            // The step stays as it is; the user learns why it cannot be shown.
            alertbox.error(QStringLiteral("The code of this step cannot be read: ") + e.message(),
                           {.title = QStringLiteral("Edit Step"), .user_error = true});
            return;
        }
        // Recipes made elsewhere may hold other bytes; an edit here would replace them.
        if (!step.code_block_is_utf8()) {
            alertbox.error(QStringLiteral("The code of this step is not UTF-8 text, so it cannot be edited here without "
                                          "changing it. The step stays as it is."),
                           {.title = QStringLiteral("Edit Step"), .user_error = true});
            return;
        }
    } else {
        shown = step.param_text(type == StepType::RUN_FILTER ? StepParam::FILTER_EXPRESSION : StepParam::FORMULA_EXPRESSION);
    }

    // shown stays the stored text for comparison, while text carries the user's latest edit from
    // one round of the loop to the next.
    QString text = shown;
    // Only an SQL edit that lost its table name goes round again, in a fresh editor filled with
    // that edit. Cancelling, or leaving the text as it was stored, returns without touching the
    // step; any other edit breaks out to be saved.
    while (true) {
        FlexEditDialog editor(this);
        editor.resize(600, 400);
        editor.ui->firstPushButton->hide();
        editor.ui->secondPushButton->hide();
        QTextDocument *document = editor.ui->mainPlainTextEdit->document();
        switch (type) {
        case StepType::RUN_FILTER:
            editor.setWindowTitle(QStringLiteral("Edit Filter Step"));
            new ZLVHighlighter(document, false);
            break;
        case StepType::RUN_FORMULA:
            editor.setWindowTitle(QStringLiteral("Edit Formula Step"));
            new ZLVHighlighter(document, true);
            break;
        case StepType::RUN_CODE:
            editor.setWindowTitle(QStringLiteral("Edit Code Step"));
            new ZLVPythonHighlighter(document);
            break;
        default:
            editor.setWindowTitle(QStringLiteral("Edit SQL Step"));
            new ZLVSQLHighlighter(document);
            break;
        }
        editor.ui->mainPlainTextEdit->setPlainText(text);
        if (type == StepType::RUN_FORMULA) {
            // Rebuilt for each editor, so a previous formula's functions do not remain. Each
            // definition is followed by a blank line: two of them become "a", blank line, "b",
            // blank line.
            udf_codes.clear();
            if (step.has_param(StepParam::UDF_DEF_CODE_LIST)) {
                for (const QString &code : step.param_text_list(StepParam::UDF_DEF_CODE_LIST))
                    udf_codes += code + QStringLiteral("\n\n");
                editor.ui->firstPushButton->setText(QStringLiteral("View UDF code"));
                editor.ui->firstPushButton->show();
                // The viewer opens on top of the formula editor and reads udf_codes when clicked.
                // The button belongs to the editor, so the connection ends with it.
                connect(editor.ui->firstPushButton, &QPushButton::clicked, this, [this] { _on_display_udf_code(); });
            }
        }
        // Wrapped lines could be mistaken for real line breaks, which carry meaning in Python
        // code.
        if (is_code)
            editor.ui->mainPlainTextEdit->setWordWrapMode(QTextOption::NoWrap);
        if (ModalSeam::exec(&editor) != QDialog::Accepted)
            return;
        text = editor.ui->mainPlainTextEdit->toPlainText();
        if (text == shown)
            return;
        if (type != StepType::NODE_RUN_SQL)
            break;
        const QString table_name = step.param_text(StepParam::TABLE_NAME);
        // A plain substring test that respects letter case: for a table named "tbl_1", a query
        // that says "TBL_1" is sent back. An empty table name is contained in any text and passes.
        if (text.contains(table_name))
            break;
        // The step's table name is how the query reaches the worksheet: the edit goes back to
        // the user, kept, to be put right.
        alertbox.error(QStringLiteral("Could not find table name\n") + table_name
                           + QStringLiteral("\nin the updated SQL statement.\n\nPlease continue using the table name "
                                            "when you first authored the SQL statement"),
                       {.title = QStringLiteral("Edit SQL Step"), .user_error = true});
    }

    switch (type) {
    case StepType::RUN_FILTER:
        step.step_params.insert(StepParam::FILTER_EXPRESSION, text);
        break;
    case StepType::RUN_FORMULA:
        step.step_params.insert(StepParam::FORMULA_EXPRESSION, text);
        break;
    case StepType::RUN_CODE:
        // The block is encoded again because get_code_block() delivered it as readable text; the
        // flag is stored along with it so that the two agree.
        step.step_params.insert(StepParam::CODE_BLOCK, Step::encode_code_block(text));
        step.step_params.insert(StepParam::CODE_BLOCK_IS_ENCODED, true);
        break;
    default:
        step.step_params.insert(StepParam::CODE_BLOCK, Step::encode_code_block(text));
        break;
    }
    QListWidgetItem *item = ui->stepsListWidget->item(step_id);
    item->setText(get_step_text(updated_step_list, step_id));
    item->setForeground(EDITED_COLOUR);
    // A selected row is drawn in the highlight colours, which would hide the green. The row stays
    // current, so View/Edit still works on it, but Remove asks for a selection first.
    item->setSelected(false);
    change_made = true;
}

void StepsDialog::_on_display_udf_code()
{
    FlexEditDialog viewer(this);
    viewer.resize(600, 400);
    viewer.setWindowTitle(QStringLiteral("User Defined Function (UDF) code"));
    viewer.ui->firstPushButton->hide();
    viewer.ui->secondPushButton->hide();
    viewer.ui->mainPlainTextEdit->setPlainText(udf_codes);
    new ZLVPythonHighlighter(viewer.ui->mainPlainTextEdit->document());
    viewer.ui->mainPlainTextEdit->setReadOnly(true);
    viewer.ui->mainPlainTextEdit->setWordWrapMode(QTextOption::NoWrap);
    viewer.ui->buttonBox->setStandardButtons(QDialogButtonBox::Close);
    // The Close button has the reject role, so it arrives as rejected() and never as accepted().
    connect(viewer.ui->buttonBox, &QDialogButtonBox::rejected, &viewer, &QDialog::reject);
    ModalSeam::exec(&viewer);
}

// --- removing -------------------------------------------------------------------------------

void StepsDialog::_mark_removed(QListWidgetItem *item)
{
    QFont font = item->font();
    font.setStrikeOut(true);
    item->setFont(font);
    item->setForeground(REMOVED_COLOUR);
    item->setSelected(false);
}

// Only marks the row; the step stays in updated_step_list until OK, so the positions of the other
// rows hold.
void StepsDialog::_on_remove_step()
{
    QListWidget *list = ui->stepsListWidget;
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (selected.isEmpty()) {
        alertbox.error(QStringLiteral("Please select a step to remove."), {.user_error = true});
        return;
    }
    const int row = list->currentRow();
    // Protects a load step only in the first row, where the other steps get their data from. A
    // load step further down can be removed.
    if (row == 0 && !updated_step_list.isEmpty() && updated_step_list.first()
        && StepType::is_load_step(updated_step_list.first()->step_type)) {
        alertbox.error(QStringLiteral("Cannot remove data loading step."), {.user_error = true});
        return;
    }
    if (row < 0)
        return;
    _mark_removed(selected.first());
    // Marking a row twice adds nothing. Sorting keeps the order when rows are struck out of turn:
    // 4 and then 1 is stored as 1, 4.
    if (!removed_step_id_list.contains(row)) {
        removed_step_id_list << row;
        std::sort(removed_step_id_list.begin(), removed_step_id_list.end());
    }
    // Moves on to the next row, so repeated clicks strike one step after another: after row 2, row
    // 3 becomes current and selected, and the row handler updates selected_step_id to 3.
    if (selected_step_id >= 0 && selected_step_id < updated_step_list.size())
        list->setCurrentRow(selected_step_id + 1, QItemSelectionModel::Select);
    change_made = true;
}

void StepsDialog::_on_remove_all_steps()
{
    QListWidget *list = ui->stepsListWidget;
    list->clear();
    // Clears earlier marks before the loop adds its own; otherwise a step struck before would be
    // listed twice.
    _reset_marks();
    for (int i = 0; i < updated_step_list.size(); ++i) {
        auto *item = new QListWidgetItem(get_step_text(updated_step_list, i));
        list->addItem(item);
        // A leading load step is kept as the data source. For a load step followed by three others
        // the marks are 1, 2 and 3, already ascending, and OK leaves the load step alone.
        if (i == 0 && updated_step_list.at(0) && StepType::is_load_step(updated_step_list.at(0)->step_type))
            continue;
        _mark_removed(item);
        removed_step_id_list << i;
    }
    change_made = true;
}

// --- data-prep commands ---------------------------------------------------------------------

void StepsDialog::_update_steps_from_dp()
{
    // Runs for the first command text and again after each edit of it. The whole step list is
    // replaced, so edits and removals made on the earlier steps are lost.
    xlprep::DPCommands commands = xlprep::process_dp_commands(dp_content);
    updated_step_list = deep_copy_steps(commands.step_list);
    dp_errors = commands.errors;
    // The old marks are positions in the replaced list and would strike unrelated steps in the new
    // one.
    _reset_marks();
    // Derived steps count as a change even if the user edits nothing, since the worksheet does not
    // have them yet.
    change_made = true;
    _display_steps();
    ui->showDPErrorsPushButton->setVisible(!dp_errors.isEmpty());
}

void StepsDialog::_on_edit_dp()
{
    QInputDialog input(this);
    input.setWindowTitle(QStringLiteral("Excel Data Prep"));
    input.setInputMode(QInputDialog::TextInput);
    input.setLabelText(QStringLiteral("You can manually edit Data Prep (.dp) commands that has been detected:"));
    input.setOption(QInputDialog::UsePlainTextEditForTextInput);
    input.setTextValue(dp_content);
    input.resize(600, 500);
    // Cancelling keeps the commands, and with them the current steps and marks.
    if (ModalSeam::exec(&input) != QDialog::Accepted)
        return;
    dp_content = input.textValue();
    _update_steps_from_dp();
}

void StepsDialog::_on_show_dp_errors()
{
    QInputDialog input(this);
    input.setWindowTitle(QStringLiteral("Excel Data Prep Errors"));
    input.setInputMode(QInputDialog::TextInput);
    input.setLabelText(QStringLiteral("Following errors happened while processing changes:"));
    input.setOption(QInputDialog::UsePlainTextEditForTextInput);
    input.setTextValue(dp_errors);
    input.resize(500, 300);
    input.setCancelButtonText(QString());
    // The result is ignored: the box only displays the messages, and text typed into it is not
    // kept.
    ModalSeam::exec(&input);
}
