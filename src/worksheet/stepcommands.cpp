// The worksheet page's step commands: each asks the user, builds its recipe steps and hands them
// to the page's step runner.
#include "stepcommands.h"

#include "sheetpage.h"

#include "sheetrules.h"
#include "steprunner.h"
#include "sheetpage_dialogs.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "common/filtertext.h"

#include "zelvorantcore/engine/expr/exprlang.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace {

// A data frame's cell as the commands use it: a missing value (null, NaN) is an invalid value.
QVariant plain_cell(const DataFrame &df, qsizetype row, int col)
{
    // The tests run left to right, so is_null is asked only about a cell that lies inside the
    // frame. A click index of -1, which the commands set once they have used a cell, ends here as
    // an invalid value.
    if (row < 0 || row >= df.row_count() || col < 0 || col >= df.column_count() || df.is_null(row, col))
        return {};
    const QVariant value = df.cell(row, col);
    // A floating-point NaN counts as missing even when is_null did not report it, so callers have
    // a single test to make: isValid().
    if ((value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) && std::isnan(value.toDouble()))
        return {};
    return value;
}

// What a join reads of a worksheet as its right side: its last data export, else the source it
// was loaded from; none when it has neither.
QVariant join_source_of(const WorksheetManager &wsm)
{
    // A manager can be listed without a worksheet. It then has no source, and joinable() turns
    // that into a refusal.
    if (!wsm.ws)
        return {};
    // An export wins over the load step. A sheet loaded from one place and last exported to
    // another is joined from the export.
    if (wsm.ws->export_data_step)
        return wsm.ws->export_data_step->param(StepParam::CONN_CONF);
    // The first load step in recipe order supplies the source; a later one is not looked at. Empty
    // entries in the list are skipped.
    for (const StepPtr &step : wsm.ws->step_list) {
        if (step && step->step_type == StepType::LOAD)
            return step->param(StepParam::CONN_CONF);
    }
    return {};
}

// Sources this computer reads itself; every other one is read through a Cloud Worker.
bool read_here(ZLVConn kind)
{
    // The join code relies on this split twice: to choose the worksheets it offers, and to check
    // the chosen pair again before it builds the step.
    return kind == ZLVConn::IN_MEMORY || kind == ZLVConn::LOCAL_FILE;
}

// Whether a worksheet can be the right side of a join of a page whose data is read here (or not):
// both sides are read in the same place.
bool joinable(const WorksheetManager &wsm, bool left_read_here)
{
    // An unset parameter can come back as an invalid or a null variant. Both mean there is nothing
    // to read, so the factory is not asked about them.
    const QVariant source = join_source_of(wsm);
    if (!source.isValid() || source.isNull())
        return false;
    // The factory may throw on a source it cannot turn into a configuration. Such a worksheet is
    // left out of the join dialog, and the command goes on with the others.
    try {
        const ConnConfPtr conf = ConnConfFactory::create_or_get(source);
        // Equality of the two flags is the whole rule. A LOCAL_FILE page and an IN_MEMORY sheet
        // give true and true, so they join; a LOCAL_FILE page and a sheet read through a worker
        // give true and false, so they do not.
        return conf && read_here(conf->conn_type) == left_read_here;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

// Only a reference to the page is kept, and callbacks made here capture this object as well. The
// page must therefore outlive the commands, and both must live until those callbacks have run.
StepCommands::StepCommands(WSTab &page)
    : _page(page)
{
}

// --- delete and rename ---------------------------------------------------------------------------

void StepCommands::on_delete_column()
{
    if (!_page._ws_ready_check())
        return;
    const QStringList columns = _page.get_selected_columns();
    if (columns.isEmpty())
        return;
    // All the selected columns go into one step, so the recipe gains a single entry however many
    // columns are deleted.
    _page._run_step(make_step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, columns}}));
}

void StepCommands::on_rename_column()
{
    // The helper below reads wsm->ws without a test of its own, so this check has to come before
    // it.
    if (!_page._ws_ready_check())
        return;
    if (_page.get_selected_columns().isEmpty())
        return;
    // The two lists run in parallel: new_names[i] is the new name of old_names[i]. They come back
    // empty when each prompt was cancelled, left unchanged or refused, and then no step is made.
    const auto [old_names, new_names] = _get_old_and_new_rename_col_names();
    if (old_names.isEmpty())
        return;
    if (old_names.size() == 1)
        _rename_column(old_names.first(), new_names.first());
    else
        _rename_columns(old_names, new_names);
}

// Prompts once for each selected column and collects the accepted pairs. It also renames the
// page's own records of those columns, so it does more than ask, and its caller must follow it
// with the rename step.
std::pair<QStringList, QStringList> StepCommands::_get_old_and_new_rename_col_names()
{
    const QStringList selected = _page.get_selected_columns();
    // The names as they stand before any prompt. The records are not touched until all the prompts
    // are done, so each typed name is checked against the same list.
    QStringList existing;
    for (const ColViewStat &record : _page.wsm->ws->col_view_stat_list)
        existing << record.col_name;
    QStringList old_names;
    QStringList new_names;
    for (const QString &column : selected) {
        const std::optional<QString> typed = ModalSeam::get_text(
            _page.mainframe(), QStringLiteral("Rename Column"), QStringLiteral("New Column Name:"), column);
        // Cancelling or leaving the name as it was skips this column alone; the prompts for the
        // remaining columns still follow.
        if (!typed || *typed == column)
            continue;
        // The names accepted so far are passed along with the existing ones, because a clash
        // inside the same batch would not show in the existing list. With a and b selected and a
        // renamed to x, the check for b receives x in new_names.
        if (const std::optional<QString> error = sheetrules::rename_error(*typed, existing, new_names)) {
            _page.alertbox->error(*error, {.user_error = true});
            continue;
        }
        old_names << column;
        new_names << *typed;
    }
    // The cached statistics and the view records are keyed by column name. They are moved to the
    // new names here, before the step is run, so that they are still found once the frame carries
    // those names. A column without a view record is passed over.
    for (qsizetype i = 0; i < old_names.size(); ++i) {
        _page._rename_cached_col_stats(old_names[i], new_names[i]);
        if (ColViewStat *record = _page.wsm->ws->col_view_stat(old_names[i]))
            record->col_name = new_names[i];
    }
    return {old_names, new_names};
}

void StepCommands::_rename_column(const QString &old_col_name, const QString &new_col_name)
{
    _page._run_step(sheetrules::make_rename_step({old_col_name}, {new_col_name}));
}

void StepCommands::_rename_columns(const QStringList &old_col_name_list, const QStringList &new_col_name_list)
{
    _page._run_step(sheetrules::make_rename_step(old_col_name_list, new_col_name_list));
}

// --- filters -------------------------------------------------------------------------------------

std::pair<std::optional<QString>, QVariant> StepCommands::_get_selected_cell_info()
{
    // The frame is taken once and held in a local pointer, so the index lookup and the cell read
    // below work on the same data.
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    if (!df || _page.table_cell_click_column_index < 0)
        return {std::nullopt, {}};
    const std::vector<ColViewStat> &records = _page.wsm->ws->col_view_stat_list;
    for (size_t i = 0; i < records.size(); ++i) {
        // The clicked index is a position in the table view, which need not be the column's
        // position in the frame. The view record turns it into a name, and the name into a frame
        // index. A click on view column 0 whose record is named price reads price even if the
        // frame holds it at index 3.
        if (records[i].view_index == _page.table_cell_click_column_index) {
            const int col = df->column_index(records[i].col_name);
            // The view can still list a column the frame does not have. That is answered as no
            // selection, so callers need to test only the name.
            if (col < 0)
                return {std::nullopt, {}};
            // The name can be present while the value is invalid: the cell is then missing, or the
            // row index is outside the frame. Callers have to treat the two parts separately.
            return {df->column_names().value(col), plain_cell(*df, _page.table_cell_click_row_index, col)};
        }
    }
    return {std::nullopt, {}};
}

void StepCommands::unique_value_provider(const QString &col_name, qsizetype rows_to_return,
                                         const UniqueValueReceiver &unique_value_receiver)
{
    // The distinct values of a large sample take a while: they are gathered off the GUI thread
    // and handed to the receiver on it, or the reason they could not be. The watcher belongs to
    // the page; once the page is gone the answer is dropped.
    struct Answer
    {
        QVariantList values;
        std::optional<QString> failure;
    };
    // The page is the watcher's parent, so a page that closes first deletes it. It is also the
    // context object of the connection below, which keeps the handler on the page's thread and
    // cuts it off when the page is destroyed.
    auto *watcher = new QFutureWatcher<Answer>(&_page);
    QObject::connect(watcher, &QFutureWatcher<Answer>::finished, &_page, [watcher, unique_value_receiver] {
        // Deletion is deferred to the event loop, so the result can still be read below. Asking
        // for it first means the watcher goes away even when the receiver throws.
        watcher->deleteLater();
        run_guarded("listing the values of a column", [&] {
            Answer answer = watcher->result();
            if (answer.failure)
                unique_value_receiver.fail(*answer.failure);
            else
                unique_value_receiver(answer.values);
        });
    });
    // The connection is made before the future is set, so a job that ends at once is still
    // reported. The job captures the manager, the column name and the row limit by value and does
    // not touch the page from the worker thread.
    watcher->setFuture(QtConcurrent::run([wsm = _page.wsm, col_name, rows_to_return] {
        try {
            return Answer{wsm->get_unique_values(col_name, rows_to_return), std::nullopt};
        } catch (const ZLVError &e) {
            // Failures are turned into text on the worker thread and travel inside the answer, so
            // the receiver gets either the values or a reason and no exception has to cross
            // threads.
            return Answer{{}, e.message()};
        } catch (const std::exception &e) {
            return Answer{{}, QString::fromUtf8(e.what())};
        }
    }));
}

void StepCommands::on_filter()
{
    if (!_page._ws_ready_check())
        return;
    FilterDialogInput input;
    // A clicked cell gives the dialog a column and a value to start from. Without one, the first
    // column marked as selected is offered and the value stays unset.
    const bool any_selected = !_page.get_selected_columns(false).isEmpty();
    if (any_selected && _page.table_cell_click_column_index > -1) {
        const auto [column, value] = _get_selected_cell_info();
        input.selected_column = column.value_or(QString());
        if (column)
            input.cell_value = value;
    } else {
        for (const ColViewStat &record : _page.wsm->ws->col_view_stat_list) {
            // Only the first selected record is used, because the dialog starts from a single
            // column.
            if (record.is_selected) {
                input.selected_column = record.col_name;
                break;
            }
        }
    }
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    // Names and types are taken from the same frame, so the two lists match by position. Without a
    // frame both stay empty and the dialog still opens.
    if (df) {
        input.column_list = df->column_names();
        input.col_type_list = df->dtype_names();
    }
    // The dialog gets its values through this callback, so it needs to know neither the page nor
    // the threads behind the answer.
    input.unique_value_provider = [this](const QString &col, qsizetype rows, const UniqueValueReceiver &receiver) {
        unique_value_provider(col, rows, receiver);
    };
    const std::optional<FilterDialogOutcome> outcome = WSTabDialogs::instance().filter(_page.mainframe(), input);
    // An accepted dialog with an empty text is treated like a cancelled one: a filter step without
    // a condition is not added.
    if (!outcome || outcome->filter_text.isEmpty())
        return;
    _page._run_step(sheetrules::make_filter_step(outcome->filter_text));
}

void StepCommands::_quick_filter(const QString &op, const QString &col_name, const QVariant &value)
{
    // The histogram's filters: its column and the value it supplies, written bare.
    _page.table_cell_click_row_index = -1;
    // The click belongs to the table as it was before the filter. Forgetting it keeps a later
    // command from reading a different row that has moved to the same index.
    _page.table_cell_click_column_index = -1;
    // The condition is column, operator and value, separated by single spaces. The two helpers
    // write the column reference and the literal in the expression language's own form, so a name
    // or text value must not be pasted in directly.
    _page._run_step(sheetrules::make_filter_step(expr_column_ref(col_name) + QLatin1Char(' ') + op + QLatin1Char(' ')
                                               + expr_value_literal(value)));
}

// Filters by the clicked cell. Unlike the histogram's filter it passes the column's type along, so
// that the condition can be written to suit that type, and it also accepts a missing cell value.
void StepCommands::_quick_filter_cell(const QString &op)
{
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    // The cell has to be read before the click is reset further down; with the index at -1 this
    // lookup would find no column.
    const auto [column, value] = _get_selected_cell_info();
    if (!df || !column)
        return;
    const QString expression = filtertext::filter_condition(*column, op, value, df->dtype_name(df->column_index(*column)));
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    _page._run_step(sheetrules::make_filter_step(expression));
}

// --- type conversion and sort --------------------------------------------------------------------

void StepCommands::on_convert_column_type()
{
    if (!_page._ws_ready_check())
        return;
    const QStringList items = sheetrules::column_type_items(QDateTime::currentDateTime());
    const QStringList columns = _page.get_selected_columns(false);
    if (columns.isEmpty()) {
        _page.alertbox->error(QStringLiteral("Please select column(s) to change data type."), {.user_error = true});
        return;
    }
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    // The steps are gathered first and run as one list after the last prompt, so no conversion
    // starts while the user is still choosing types for other columns.
    StepList steps;
    for (const QString &column : columns) {
        // A column that is not in the frame gets an empty type name, and the preselection is
        // worked out from that; the user can still choose a type for it.
        const int col = df ? df->column_index(column) : -1;
        const int preselect = sheetrules::column_type_preselect(col >= 0 ? df->dtype_name(col) : QString());
        const std::optional<QString> chosen = ModalSeam::get_item(
            _page.mainframe(), QStringLiteral("Convert Data Type"),
            QStringLiteral("[") + column + QStringLiteral("] new data type:"), items, preselect, false);
        // Cancelling skips only this column. If every prompt is cancelled the list stays empty and
        // nothing is run.
        if (!chosen)
            continue;
        steps << make_step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, column},
                                                          {StepParam::COLUMN_TYPE, sheetrules::column_type_word(*chosen)}});
    }
    if (!steps.isEmpty())
        _page._run_step_list(steps);
}

// A quick sort takes the selected columns and one direction for all of them; otherwise the dialog
// decides both. Either way the sort takes the place of the earlier ones in the recipe, which is
// why a failure has to put the old recipe back.
void StepCommands::on_sort_column(bool quick_sort, bool quick_sort_is_ascending)
{
    if (!_page._ws_ready_check())
        return;
    const QStringList selected = _page.get_selected_columns(false);
    // The limit applies to the selection, so it is checked before the dialog opens and holds for a
    // quick sort too: five columns pass, six are refused.
    if (selected.size() > 5) {
        _page.alertbox->error(QStringLiteral("Please select 5 or less columns to sort."), {.user_error = true});
        return;
    }
    QStringList keys;
    QList<bool> directions;
    if (!quick_sort) {
        const DataFrame::Ptr df = _page.wsm->ws->df.get();
        const std::optional<SortDialogOutcome> outcome =
            WSTabDialogs::instance().sort(_page.mainframe(), {df ? df->column_names() : QStringList(), selected});
        if (!outcome)
            return;
        keys = outcome->arr_selected_col_name;
        directions = outcome->arr_asc;
    } else {
        // Each key needs its own direction. Three selected columns with an ascending quick sort
        // give the directions true, true, true.
        keys = selected;
        for (qsizetype i = 0; i < keys.size(); ++i)
            directions << quick_sort_is_ascending;
    }
    if (keys.isEmpty()) {
        // A sort by nothing would only mark the page changed and drop the earlier sorts.
        _page.alertbox->error(QStringLiteral("Please select column(s) to sort."), {.user_error = true});
        return;
    }
    const StepPtr sort = sheetrules::make_sort_step(keys, directions);
    // The recipe is changed before the sort has run. What this call returns is kept, because it is
    // what _restore_recipe needs to undo the change.
    const std::optional<StepList> recipe_before = _page._replace_sort_steps(sort);
    // The callback may run after this function has returned, so it holds the step and the saved
    // recipe by value.
    const auto outcome = [this, sort, recipe_before](bool succeeded) {
        if (!succeeded)
            _page._restore_recipe(sort, recipe_before);
    };
    // A run that throws may do so before it reports any outcome, so the recipe is restored here as
    // well. The exception is then passed on, leaving the report of the error to the caller.
    try {
        _page._run_step_list(StepList{sort}, {.on_outcome = outcome});
    } catch (...) {
        _page._restore_recipe(sort, recipe_before);
        throw;
    }
}

// --- encoding ------------------------------------------------------------------------------------

std::optional<QString> StepCommands::_single_selected_column(const QString &none_msg, const QString &many_msg)
{
    // Shared by the commands whose step names exactly one column. The error is shown here, so a
    // caller that gets nothing back just returns.
    const QStringList columns = _page.get_selected_columns(false);
    if (columns.isEmpty()) {
        _page.alertbox->error(none_msg, {.user_error = true});
        return std::nullopt;
    }
    if (columns.size() > 1) {
        _page.alertbox->error(many_msg, {.user_error = true});
        return std::nullopt;
    }
    return columns.first();
}

bool StepCommands::_confirm(const QString &title, const QString &msg)
{
    // Anything but a clear Yes counts as a refusal. No is the default button, so pressing Enter by
    // habit does not start an operation the user was being warned about.
    return _page.alertbox->question(msg,
                                    {.title = title, .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::No})
        == MsgBox::Yes;
}

void StepCommands::on_one_hot()
{
    if (!_page._ws_ready_check())
        return;
    const std::optional<QString> column =
        _single_selected_column(QStringLiteral("Please select a column to create one hot encoding."),
                                QStringLiteral("Please select only one column to create one hot encoding."));
    if (!column)
        return;
    // The command goes on inside this callback once the count is known. The column name is copied
    // into it, because the local variable is gone by the time the job ends.
    _count_unique_values(*column, [this, column = *column](qint64 count) {
        // The question comes up only above the limit; a count equal to it goes straight on to the
        // prefix prompt.
        if (count > AppDef::ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN
            && !_confirm(QStringLiteral("Many Unique Values"),
                         QStringLiteral("Selected column ") + column + QStringLiteral(" has ") + QString::number(count)
                             + QStringLiteral(" unique values.\nA new column will be created for each unique value. "
                                              "\n\nDo you want to continue?")))
            return;
        const std::optional<QString> prefix =
            ModalSeam::get_text(_page.mainframe(), QStringLiteral("One Hot Encoding for ") + column,
                                QStringLiteral("Please enter a prefix for new column names:"), column);
        // Only cancelling stops the command. The text that was typed becomes the prefix as it is,
        // and the column's own name is the suggestion.
        if (!prefix)
            return;
        _page._run_step(
            make_step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, column}, {StepParam::COLUMN_PREFIX, *prefix}}));
    });
}

// Starts the count and returns at once; the continuation receives the number later. It is called
// only when there is a number, so a command that continues here simply ends when counting fails.
void StepCommands::_count_unique_values(const QString &column, std::function<void(qint64 count)> then)
{
    // Counting runs over the whole sample: in a job, with the page busy meanwhile.
    auto *job = new UniqueCountThread(&_page, _page.wsm, column);
    job->on_finished = [this, then = std::move(then)] {
        // The result is read from the member that was set before the job was started. A null
        // pointer there means there is no job left to read from, and the page is made ready
        // without going on.
        UniqueCountThread *finished = unique_count_thread;
        // The page is made ready before the outcome is looked at, so a failed count does not leave
        // it busy, and before the continuation, which opens prompts and runs a step on this page.
        _page.set_ready(true);
        if (!finished)
            return;
        // No count means the job failed; its operation result carries the reason and is shown in
        // place of the continuation.
        if (!finished->count) {
            _page.notify_op_result(finished->op_result);
            return;
        }
        then(*finished->count);
    };
    // The order of these lines matters. The member must be set and the page marked busy before the
    // job starts, because the finish handler reads the one and undoes the other.
    unique_count_thread = _page.own_thread(job, QStringLiteral("unique_count_thread"));
    _page.set_ready(false);
    job->start();
}

void StepCommands::on_categorical_map()
{
    if (!_page._ws_ready_check())
        return;
    const std::optional<QString> column =
        _single_selected_column(QStringLiteral("Please select a column to create categorical mapping."),
                                QStringLiteral("Please select only one column to create categorical mapping."));
    if (!column)
        return;
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    const int col = df ? df->column_index(*column) : -1;
    // A missing frame or an unknown column gives an index of -1. The first test then stops the
    // evaluation, so no type is asked for with a bad index, and the user is questioned just as for
    // a non-text column.
    if ((col < 0 || df->dtype_name(col) != QLatin1String("object"))
        && !_confirm(QStringLiteral("Categorical mapping for non-text?"),
                     QStringLiteral("Categorical mapping is usually done on Text columns. \n\nDo you want to continue?")))
        return;
    // The question about non-text columns comes before the count, so a user who declines it does
    // not wait for a pass over the sample.
    _count_unique_values(*column, [this, column = *column](qint64 count) {
        if (count > AppDef::ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN
            && !_confirm(QStringLiteral("Many Unique Values"),
                         QStringLiteral("Selected column ") + column + QStringLiteral(" has ") + QString::number(count)
                             + QStringLiteral(" unique values. \n\nDo you want to continue?")))
            return;
        const std::optional<QString> suffix = ModalSeam::get_text(
            _page.mainframe(), QStringLiteral("Categorical Map for ") + column,
            QStringLiteral("Please enter a suffix for new column name:"), QStringLiteral("category"));
        if (!suffix)
            return;
        _page._run_step(make_step(StepType::CATEGORICAL_MAP,
                                  {{StepParam::COLUMN_NAME, column}, {StepParam::COLUMN_SUFFIX, *suffix}}));
    });
}

// --- split and group by --------------------------------------------------------------------------

void StepCommands::on_split_column()
{
    if (!_page._ws_ready_check())
        return;
    // The step holds one column name, so a wider selection is refused here and not split column by
    // column.
    const std::optional<QString> column = _single_selected_column(
        QStringLiteral("Please select a column to split."), QStringLiteral("Please select only one column to split."));
    if (!column)
        return;
    const std::optional<QString> delimiter = ModalSeam::get_text(
        _page.mainframe(), QStringLiteral("Split ") + *column,
        QStringLiteral("Please enter a delimiter character, \nor text to use while splitting the column:"),
        QStringLiteral(","));
    if (!delimiter)
        return;
    _page._run_step(make_step(
        StepType::SPLIT_COLUMN,
        {{StepParam::COLUMN_NAME, *column}, {StepParam::SPLIT_USING, *delimiter}, {StepParam::NUMBER_OF_SPLITS, -1}}));
}

void StepCommands::on_group_by()
{
    if (!_page._ws_ready_check())
        return;
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    // Without a frame both lists are empty. The dialog also gets the numeric columns separately,
    // worked out from names and types that match by position.
    const QStringList columns = df ? df->column_names() : QStringList();
    const QStringList dtypes = df ? df->dtype_names() : QStringList();
    const std::optional<GroupByDialogOutcome> outcome =
        WSTabDialogs::instance().group_by(_page.mainframe(), {columns, sheetrules::numeric_columns(columns, dtypes)});
    if (!outcome)
        return;
    // A group by needs both parts: columns to group on and at least one summary. Each is checked
    // separately so that the message names the one that is missing.
    if (outcome->group_by_columns.isEmpty()) {
        _page.alertbox->error(QStringLiteral("Please select one or more columns to group by."), {.user_error = true});
        return;
    }
    if (outcome->agg_dict.isEmpty()) {
        _page.alertbox->error(QStringLiteral("Please select one or more columns to summarize (aggregate)."),
                              {.user_error = true});
        return;
    }
    const StepPtr step = make_step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, outcome->group_by_columns}});
    QList<std::pair<QString, QVariant>> summaries;
    // The summaries are passed as a list of pairs and stored as an ordered map, so the order in
    // which the dialog listed them is kept. Summaries for price and then qty stay in that order,
    // where a plain map sorted by key could rearrange them.
    for (const auto &[column, aggs] : outcome->agg_dict)
        summaries.append({column, aggs});
    step->set_ordered_map_param(StepParam::GROUP_BY_AGG_DICT, summaries);
    const SamplingSettingsPtr settings = _page.sampling_settings();
    // The choice of place rests on whether a worker is attached and on the two sample sizes.
    // Without sampling settings both sizes are passed as unset, not as zero.
    if (sheetrules::group_by_on_node(bool(_page.node), settings ? settings->sample_size_node : std::nullopt,
                                   settings ? settings->sample_size_app : std::nullopt)) {
        _page.show_status_bar(QStringLiteral("Waiting for group by result from Cloud Worker since it has more rows.."));
        step->run_on_node = true;
    }
    // The flag for the worker is set on the step above, before this call, since the runner takes
    // the step as it stands.
    _page._run_step(step);
}

// --- value change, formula, missing values ---------------------------------------------------------

void StepCommands::on_change_value()
{
    if (!_page._ws_ready_check())
        return;
    // The clicked value becomes the OLD_VALUE of the step, so the change reaches all rows that
    // hold it and not just the clicked one.
    const auto [column, value] = _get_selected_cell_info();
    if (!column)
        return;
    // A missing cell starts the prompt with an empty text. The text serves only as the suggestion;
    // the step itself gets the original value with its type.
    const QString start = value.isValid() ? value.toString() : QString();
    // Column and value are already copied, so the click can be forgotten here. This happens before
    // the prompt, so it holds for a cancelled change too.
    _page.table_cell_click_row_index = -1;
    _page.table_cell_click_column_index = -1;
    const std::optional<QString> typed = ModalSeam::get_text(
        _page.mainframe(), QStringLiteral("Change value for ") + *column,
        QStringLiteral("ALL rows with the current value for this column \nwill be replaced with the new one. \n\n"
                       "Please enter new value:"),
        start);
    if (!typed)
        return;
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    const int col = df ? df->column_index(*column) : -1;
    // The typed text is parsed with the column's type at hand, so that the replacement can be a
    // value of that type and not just text. If the column is not found, an empty type name is
    // passed.
    const QVariant new_value = filtertext::parse_new_value(*typed, col >= 0 ? df->dtype_name(col) : QString());
    _page._run_step(make_step(
        StepType::UPDATE_VALUES,
        {{StepParam::COLUMN_NAME, *column}, {StepParam::OLD_VALUE, value}, {StepParam::NEW_VALUE, new_value}}));
}

void StepCommands::on_formula()
{
    if (!_page._ws_ready_check())
        return;
    const std::optional<FormulaDialogOutcome> outcome =
        WSTabDialogs::instance().formula(_page.mainframe(), _page.wsm->ws->df.get());
    if (!outcome)
        return;
    StepParams params{{StepParam::NEW_COLUMN_NAME, outcome->new_column_name},
                      {StepParam::FORMULA_EXPRESSION, outcome->formula_text}};
    // The parameter for user-defined functions is added only when the formula uses some, so a
    // plain formula's step does not carry an empty code list.
    if (!outcome->arr_used_udf.isEmpty())
        params.insert(StepParam::UDF_DEF_CODE_LIST, outcome->arr_used_udf);
    _page._run_step(make_step(StepType::RUN_FORMULA, params));
}

void StepCommands::on_handle_missing()
{
    if (!_page._ws_ready_check())
        return;
    // An empty selection means all columns, and the only technique offered then is deleting rows.
    // Filling in values needs a selection, because the technique is chosen on that branch alone.
    const QStringList columns = _page.get_selected_columns(false);
    QString technique = QStringLiteral("delete");
    QVariant custom_value;
    if (columns.isEmpty()) {
        const auto all = _page.alertbox->question(
            QStringLiteral("No column selected. \n\nWould you like to handle missing values for all columns?"),
            {.title = QStringLiteral("Handle missing for all columns?"),
             .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes});
        if (all != MsgBox::Yes)
            return;
        const auto del =
            _page.alertbox->question(QStringLiteral("Would you like to delete all rows that has missing values?"),
                                     {.title = QStringLiteral("Delete missing?"),
                                      .buttons = MsgBox::Yes | MsgBox::No,
                                      .default_button = MsgBox::Yes});
        // Declining the deletion leaves no technique for the whole sheet, so the user is told to
        // select columns and the command ends without a step.
        if (del != MsgBox::Yes) {
            _page.alertbox->information(
                QStringLiteral("Since no technique is selected missing values will not be handled.\n"
                               "Please select individual columns and try again"),
                {.title = QStringLiteral("No method selected")});
            return;
        }
    } else {
        const std::optional<QString> item =
            ModalSeam::get_item(_page.mainframe(), QStringLiteral("Handle missing values"),
                                QStringLiteral("Please select technique:"), sheetrules::missing_value_items(), 0, false);
        if (!item)
            return;
        technique = sheetrules::missing_technique(*item);
        // Only the custom technique needs a value. For the others custom_value stays invalid when
        // it is passed to make_missing_step.
        if (technique == QLatin1String("custom")) {
            const std::optional<QString> typed = ModalSeam::get_text(
                _page.mainframe(), QStringLiteral("Handle missing values"),
                QStringLiteral("Please enter a custom value to replace missing values with:"), QStringLiteral("0"));
            if (!typed)
                return;
            custom_value = *typed;
        }
    }
    const StepPtr step = sheetrules::make_missing_step(technique, columns, custom_value);
    // This technique is run on a Cloud Worker only. The page must be online and have a worker
    // before the step is flagged for it.
    if (technique == QLatin1String("polynomial")) {
        if (!_page._verify_online())
            return;
        if (!_page.node) {
            // Without a worker the command ends whatever the answer is. A Yes starts the upload,
            // but the step built above is dropped, so the user chooses the technique again once
            // the data is there.
            if (ask_for_uploading_file_to_cloud_node())
                _page.start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
            return;
        }
        step->run_on_node = true;
    }
    _page._run_step(step);
}

// --- join ----------------------------------------------------------------------------------------

void StepCommands::on_join()
{
    if (!_page._ws_ready_check())
        return;
    const QList<std::shared_ptr<WorksheetManager>> open = appstatus_glbl().get_active_wsm_list();
    // The list is expected to hold this page's own worksheet too, so two entries are the least
    // that gives a partner for the join.
    if (open.size() < 2) {
        _page.popup_error(QStringLiteral("Please open another worksheet to join with."), {}, {}, {}, true);
        return;
    }
    // The dialog offers only the worksheets this page can join: those read in the same place.
    QList<std::shared_ptr<WorksheetManager>> candidates;
    for (const std::shared_ptr<WorksheetManager> &manager : open) {
        if (manager
            && (manager->tab_name == _page.tab_name() || !_page.conn_conf
                || joinable(*manager, read_here(_page.conn_conf->conn_type))))
            candidates << manager;
    }
    // This page's own worksheet passes the filter without the source test. A single candidate is
    // therefore normally the page itself, which leaves nothing else to join with.
    if (candidates.size() < 2) {
        _page.popup_error(QStringLiteral("No other open worksheet can be joined with this one.\n\nA worksheet read on "
                                         "this computer joins only worksheets read on this computer, and one read "
                                         "through a Cloud Worker only worksheets read through a Cloud Worker."),
                          {}, {}, {}, true);
        return;
    }
    const QStringList selected = _page.get_selected_columns(false);
    JoinDialogInput input{_page.wsm->tab_name, candidates, std::nullopt};
    if (!selected.isEmpty())
        input.selected_col_name = selected.first();
    const std::optional<JoinDialogOutcome> dialog = WSTabDialogs::instance().join(_page.mainframe(), input);
    if (!dialog)
        return;
    // The checks below look for words inside this technique word, so they depend on the spelling
    // that join_technique_word returns.
    const QString word = sheetrules::join_technique_word(dialog->join_technique_text);
    const bool cross = word.contains(QLatin1String("cross"));
    // AUTO stands for no engine configuration, so the engine questions below are put only when a
    // configuration names a particular engine.
    const ZLVEng engine = _page.node_eng_conf ? _page.node_eng_conf->eng_type : ZLVEng::AUTO;
    if (word.contains(QLatin1String("right")) && _page.node_eng_conf
        && (engine == ZLVEng::RAPIDS || engine == ZLVEng::RAPIDS_DASK)
        && !_confirm(QStringLiteral("Right Join?"),
                     zlv_eng_text(engine)
                         + QStringLiteral(" might not execute right join.."
                                          "\n\nWould you like to try it anyways?")))
        return;
    QString left_key = dialog->left_col.toString();
    QString right_key = dialog->right_col.toString();
    // Every technique but the cross join matches rows by key and needs a column from each side. An
    // empty key is let through only for a cross join, which pairs all rows.
    if (left_key.isEmpty() && !cross) {
        _page.popup_error(QStringLiteral("Please select left worksheet column to join on"), {}, {}, {}, true);
        return;
    }
    if (right_key.isEmpty() && !cross) {
        _page.popup_error(QStringLiteral("Please select right worksheet column to join on"), {}, {}, {}, true);
        return;
    }
    const QString suffix = dialog->suffix.isEmpty() ? QStringLiteral("_right") : dialog->suffix;
    if (cross) {
        if (_page.node_eng_conf && engine != ZLVEng::PANDAS && engine != ZLVEng::AUTO
            && !_confirm(QStringLiteral("Cross Join?"),
                         zlv_eng_text(engine)
                             + QStringLiteral(" engine might not execute Cross (Cartesian) join\n\n"
                                              "Would you like to try it anyways?")))
            return;
        // Keys that were picked in the dialog before the technique was switched to cross are
        // dropped, so the step does not carry columns the join has no use for.
        left_key.clear();
        right_key.clear();
        // The result grows with the product of both sides: 1,000 left rows and 2,000 right rows
        // give 2,000,000. This question is put for every cross join, in addition to the one about
        // the engine.
        if (!_confirm(QStringLiteral("Cross Join?"),
                      QStringLiteral("Cross (Cartesian) join is rarely used and will result in:\n( left rows count x "
                                     "right row count )\nnumber of rows, and quite often it will be too big to fit in "
                                     "memory.\n\nWould you like to continue with cross join operation?")))
            return;
    }
    ConnConfPtr right_conf;
    QString right_uuid;
    QString right_name;
    DataFrame::Ptr right_df;
    StepList right_step_list;
    for (const std::shared_ptr<WorksheetManager> &candidate : candidates) {
        // The dialog returns the right worksheet by its tab name, so the manager is looked up
        // again by that name among the same candidates it was offered.
        if (!candidate || !candidate->ws || !dialog->right_ws.isValid() || candidate->tab_name != dialog->right_ws.toString())
            continue;
        right_uuid = candidate->ws->ws_uuid;
        right_name = candidate->tab_name;
        {
            // What the right page shows: its recipe's result, as the exported code computes it.
            // Both under its lock, so that a step of that page cannot land between them.
            WorksheetManager::Lock lock(*candidate);
            right_df = candidate->ws->df.get();
            // The steps are copied deeply, so edits made later on the right page do not reach into
            // the recipe this join carries.
            right_step_list = deep_copy_steps(candidate->ws->step_list);
        }
        const QVariant source = join_source_of(*candidate);
        // The search ends at the match that has a source. If none has one, right_conf stays null
        // and the error below is shown.
        if (source.isValid() && !source.isNull()) {
            right_conf = ConnConfFactory::create_or_get(source);
            break;
        }
    }
    if (!right_conf) {
        _page.popup_error(QStringLiteral("The worksheet to join with has no data source."), {}, {}, {}, true);
        return;
    }
    const auto client_side = read_here;
    // The candidates were already filtered by place, but this test uses the configuration the join
    // will really carry. The two mixed cases get separate messages, because the advice depends on
    // which side is read through a worker.
    if (!client_side(_page.conn_conf->conn_type) && client_side(right_conf->conn_type)) {
        _page.popup_error(
            QStringLiteral("Since Left worksheet is loaded using a Cloud Worker, Right worksheet also needs to be "
                           "read using Cloud Worker.\n\nPlease consider temporarily uploading the file to a "
                           "Cloud Worker location. Such as: Node file, S3 etc."),
            {}, {}, {}, true);
        return;
    }
    if (client_side(_page.conn_conf->conn_type) && !client_side(right_conf->conn_type)) {
        _page.popup_error(
            QStringLiteral("Since Right worksheet is loaded using a Cloud Worker, left worksheet also needs to "
                           "be read using Cloud Worker.\n\nPlease consider temporarily uploading it to a Cloud "
                           "Worker location. Such as: Node file, S3 etc."),
            {}, {}, {}, true);
        return;
    }
    // A local file on the right side is replaced by the frame its page shows, so the join starts
    // from that data and not from the file. The file's configuration is kept alongside as the
    // origin, and its ws_uuid is read before right_conf is overwritten.
    if (right_conf->conn_type == ZLVConn::LOCAL_FILE) {
        auto memory = std::make_shared<InMemoryConnConf>(right_df, right_conf->ws_uuid);
        memory->source_conn_conf = std::dynamic_pointer_cast<LocalFileConnConf>(right_conf);
        right_conf = memory;
    }
    // The join replays the right worksheet's recipe, here and on a worker, as trusted as the join.
    if (!_page._code_may_leave(right_step_list, QStringLiteral("Joining with ") + right_name))
        return;
    // The step carries all it needs of the right side: the source, the identity of the worksheet
    // and its recipe as compact JSON text. It does not point back to the right page, which may
    // change or close after this.
    const StepPtr step = make_step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(right_conf)},
                                                    {StepParam::RIGHT_WS_UUID, right_uuid},
                                                    {StepParam::RIGHT_WS_NAME, right_name},
                                                    {StepParam::LEFT_KEY_COLUMN_NAME, left_key},
                                                    {StepParam::RIGHT_KEY_COLUMN_NAME, right_key},
                                                    {StepParam::JOIN_TECHNIQUE, word},
                                                    {StepParam::JOIN_SUFFIX_FOR_OVERLAP, suffix},
                                                    {StepParam::JOIN_SUMMARY_COLUMN, dialog->add_summary},
                                                    {StepParam::RIGHT_WS_STEP_LIST,
                                                     QString::fromUtf8(QJsonDocument(steps_to_json(right_step_list))
                                                                           .toJson(QJsonDocument::Compact))}});
    // The engine is recorded in the step only when the page has one configured; otherwise the
    // parameter is absent, not null.
    if (_page.node_eng_conf)
        step->step_params.insert(StepParam::NODE_ENG_CONF, QVariant::fromValue(_page.node_eng_conf));
    _page._run_step(step, false,
                    QStringLiteral("Join ") + _page.wsm->tab_name + QStringLiteral(" with ") + right_name
                        + QStringLiteral(" finished."));
    _page.show_status_bar(QStringLiteral("Starting join ") + _page.wsm->tab_name + QStringLiteral(" with ")
                          + right_name);
}

// --- recipe edits and custom code ---------------------------------------------------------------

void StepCommands::on_steps()
{
    if (!_page._ws_ready_check())
        return;
    // The dialog is given the current steps and answers with its own list. Nothing on the page
    // changes until that answer is handled below.
    const std::optional<RecipeDialogOutcome> outcome =
        WSTabDialogs::instance().recipe(_page.mainframe(), {_page.wsm->ws->step_list, _page.tab_name(), _page.tab_id});
    if (outcome)
        _on_recipedialog_ok(*outcome);
}

void StepCommands::_on_recipedialog_ok(const RecipeDialogOutcome &dialog)
{
    // A changed load step means new data, so the page is replaced and the kept steps are replayed
    // there. Any other change is replayed on this page over the data it already has.
    if (dialog.load_step_changed && !dialog.updated_step_list.isEmpty()) {
        // The page's settings stay in use unless the dialog brings different ones; equal settings
        // do not replace the page's object.
        SamplingSettingsPtr settings = _page.sampling_settings();
        if (dialog.sampling_settings && (!settings || !(*dialog.sampling_settings == *settings)))
            settings = dialog.sampling_settings;
        // The edited load step is the new source, whichever row holds it; every other step is
        // replayed over it.
        const qsizetype row = std::max<qsizetype>(0, dialog.updated_step_list.indexOf(dialog.changed_load_step));
        // When the changed load step is not in the list, indexOf gives -1 and the row becomes 0,
        // the first step. The list is known not to be empty at this point, so that row exists.
        const ConnConfPtr source =
            ConnConfFactory::create_or_get(dialog.updated_step_list.at(row)->param(StepParam::CONN_CONF));
        // The row is removed from a copy, and only after its source was read. With load, filter
        // and sort and the load changed, the row is 0 and filter and sort are kept.
        StepList keep = dialog.updated_step_list;
        keep.removeAt(row);
        // Permission is needed only when a new worker comes into play, because the kept steps,
        // with any code in them, would then run there. A refusal leaves this page as it was.
        if (dialog.load_step_new_node
            && !_page._code_may_leave(keep, QStringLiteral("Loading the worksheet through the Cloud Worker")))
            return;
        // A new page over the new source replays the kept steps and takes this page's place; it
        // is no move that undo takes back.
        _page._drop_move_under_way(_page.tab_id);
        // The sampling settings are written into a clone, so the configuration held by the load
        // step, which the factory may share, stays unchanged.
        const ConnConfPtr conf = source->clone();
        if (settings)
            settings->apply_to(*conf);
        // The engine configuration is built from the settings when there are any; otherwise the
        // new page inherits this page's.
        _page.appstatus.signal_registry->on_replace_sheetpage(
            _page.tab_id, dialog.load_step_new_node, conf, settings ? settings->create_eng_conf() : _page.node_eng_conf,
            settings, keep);
        return;
    }
    if (!dialog.change_made)
        return;
    // Here the source is unchanged, so load steps are taken out of the new list and only the steps
    // after loading are applied again. The present recipe is passed as well, as the one being
    // edited.
    _page.wsm->add_sys_log_success(QStringLiteral("Steps changed, applying new steps again"));
    _page._run_recipe_edit(_page.wsm->ws->step_list, sheetrules::without_load_steps(dialog.updated_step_list));
}

// The return value tells only whether the code was handed over: false means the page was not
// ready, and on_outcome is then not called. Whether the step worked is reported through
// on_outcome.
bool StepCommands::apply_custom_code(const QString &custom_code, bool is_sql, const QString &sql_table_name,
                                     bool run_on_node, std::function<void(bool applied, const QString &reason)> on_outcome)
{
    if (!_page._ws_ready_check())
        return false;
    const StepPtr step = sheetrules::make_code_step(custom_code, is_sql, sql_table_name, run_on_node);
    // SQL may need a different engine. The switch comes before the run, so that this step already
    // uses it.
    if (is_sql)
        _update_engine_conf_to_sql_compatible_if_needed();
    // A step that runs only on the Cloud Worker counts as run here; only the worker's answer
    // says whether it was taken.
    const bool worker_decides = _page.wsm->node && _page.wsm->has_node_only_step(StepList{step});
    // Exactly one of two sources reports to on_outcome. For a step run here it is the step runner,
    // through these options; for a step only the worker can run it is the watch set further down.
    // Using both would answer the caller twice.
    StepRunOptions options;
    if (on_outcome && !worker_decides)
        options.on_outcome = [on_outcome](bool succeeded) {
            on_outcome(succeeded, succeeded ? QString() : QStringLiteral("The step failed on the worksheet."));
        };
    _page._run_step_list(StepList{step}, options);
    // The watch is set after the step has been handed over. Moving the callback is fine here,
    // because the options took their copy only in the other case.
    if (on_outcome && worker_decides)
        _page.step_runner().watch_node_step(step, std::move(on_outcome));
    return true;
}

bool StepCommands::ask_for_uploading_file_to_cloud_node()
{
    // Only asks; starting the upload is left to the caller. Yes is the default button here, unlike
    // in _confirm, since agreeing leads on to what the user wanted to do.
    return _page.alertbox->question(
               QStringLiteral("This operation requires a Zelvorant AI Cloud Worker.\n\nWould you like to "
                              "upload your data to a Cloud Worker?"),
               {.title = QStringLiteral("Cloud Worker required"),
                .buttons = MsgBox::Yes | MsgBox::No,
                .default_button = MsgBox::Yes,
                .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")})
        == MsgBox::Yes;
}

void StepCommands::_update_engine_conf_to_sql_compatible_if_needed()
{
    // The result replaces the page's configuration for good, not just for one SQL step, and the
    // manager is then given the same object so that the two cannot differ.
    _page.node_eng_conf = sheetrules::sql_compatible_eng_conf(_page.node_eng_conf);
    // The worker runs the step, and every later one, on the engine the page shows: a replay of
    // the recipe runs there too.
    if (_page.node_eng_conf && _page.wsm)
        _page.wsm->node_eng_conf = _page.node_eng_conf;
    // Shown again after the switch, since the engine on display may have just changed.
    _page._show_shape();
}
