/*
 * Turns plain values (paths, counts, type names, recipes, the user's answers) into a decision, a
 * new step or a text to show, without keeping any state between calls. The recipe functions build
 * new lists and leave their input alone, but the lists hold the same StepPtr entries, not clones.
 * Undo planning filters its replay through the load step filter, and the status texts get their
 * row counts from the same number helper as the export question. Several functions pair lists by
 * position or rely on the wording or order of menu items defined beside them, so such pairs have
 * to be changed together.
 */
#include "sheetrules.h"

#include "foundation/shared.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/number_util.h"
#include "zelvorantcore/engine/expr/exprlang.h"
#include "zelvorantcore/sheets/sqlrows.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

namespace sheetrules {

QString autosave_path(const QString &save_file_path, const QString &tab_name, const QString &user_name,
                      const QString &autosave_folder, const QString &page_key)
{
    // The same constant is cut from the saved name and appended to the autosave name, so the type
    // is not doubled in the result.
    const QLatin1String file_type(CoreDef::APP_FILE_TYPE);
    if (!save_file_path.isEmpty()) {
        const QFileInfo file(save_file_path);
        QString stem = file.fileName();
        // Only one trailing type is removed, and only in its exact case; a name ending in another
        // extension keeps it inside the stem.
        if (stem.endsWith(file_type, Qt::CaseSensitive))
            stem.chop(file_type.size());
        // Each page of each client keeps its own, although they open the same file.
        const QString key = page_key.isEmpty() ? QString() : QLatin1Char('.') + page_key;
        // The user name is part of the name only for saved files, where several users may have the
        // same folder open; the unsaved form below relies on the tab name and the key to differ.
        const QString name = QLatin1Char('.') + stem + QLatin1Char('.') + user_name + key + file_type;
        return QDir::toNativeSeparators(QDir(file.path()).filePath(name));
    }
    const QString key = page_key.isEmpty() ? QString() : QLatin1Char('.') + page_key;
    return QDir::toNativeSeparators(QDir(autosave_folder).filePath(tab_name + key + file_type));
}

bool is_autosave_file(const QString &file_path, const QString &autosave_folder)
{
    // Compares the file's own folder with the autosave folder, so a file in a subfolder does not
    // count. Both sides are made absolute and cleaned first, otherwise a trailing slash or a ".."
    // would make equal folders look different. An empty folder setting matches no file.
    return !autosave_folder.isEmpty()
           && QDir::cleanPath(QFileInfo(file_path).absolutePath())
                  == QDir::cleanPath(QFileInfo(autosave_folder).absoluteFilePath());
}

QString tab_name_from_file_path(const QString &file_path)
{
    const QString name = QFileInfo(file_path).fileName();
    // The last dot decides: "sales.north.csv" gives "sales.north". With no dot the index is -1,
    // and with ".csv" it is 0, so one `<= 0` test keeps both names whole; "sales." is kept by the
    // second test.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return name;
    return name.left(dot);
}

QString export_success_msg(bool local_destination)
{
    return QStringLiteral("Data export ") + (local_destination ? QStringLiteral("completed") : QStringLiteral("started"))
           + QStringLiteral(" successfully..\n")
           + (local_destination ? QString() : QStringLiteral("You will be notified when the export is completed."));
}

QString local_sample_export_note(qint64 rows)
{
    return QStringLiteral("Only the sample held on this computer was written: %1 %2. The Cloud Worker's data was "
                          "not exported; to export all of it, choose Export Data and a file on the Cloud Worker.")
        .arg(rows)
        .arg(rows == 1 ? QStringLiteral("row") : QStringLiteral("rows"));
}

std::optional<QString> worker_rows_export_question(const QString &technique, std::optional<qint64> node_rows,
                                                   qint64 total_rows, bool total_rows_exact)
{
    // Trimming and upper-casing let " bottom " match BOTTOM. A technique that is none of the words
    // tested here is described as the first rows.
    const QString key = technique.trimmed().toUpper();
    // Only an exact total can prove that the worker read everything: 1,000 node rows of exactly
    // 1,000 give no question, while 1,000 of about 1,000 still ask. A total of zero or less counts
    // as unknown and does not silence it either.
    if (key.isEmpty() || key == QLatin1String("ALL") || !node_rows || *node_rows <= 0
        || (total_rows_exact && total_rows > 0 && total_rows <= *node_rows))
        return std::nullopt;
    const QString count = NumberUtil::count_text(*node_rows);
    const QString which = key == QLatin1String("BOTTOM")   ? QStringLiteral("the last %1 rows").arg(count)
                          : key == QLatin1String("RANDOM") ? QStringLiteral("%1 rows drawn at random").arg(count)
                                                           : QStringLiteral("the first %1 rows").arg(count);
    // With an unknown total the " of ... rows" part is left out, so the sentence never claims a
    // source of 0 rows.
    const QString source = total_rows > 0 ? QStringLiteral(" of %1%2 rows")
                                                .arg(total_rows_exact ? QString() : QStringLiteral("about "),
                                                     NumberUtil::count_text(total_rows))
                                          : QString();
    return QStringLiteral("The Cloud Worker holds only %1%2 of the data source, as the sampling settings ask (Rows in "
                          "Node): the export writes the result of those rows, not of the whole source.\n\nExport "
                          "them? To export all rows, choose All for Rows in Node in the sampling settings first.")
        .arg(which, source);
}

StepRunPlan plan_step_run(bool has_node, bool run_steps_only_on_cloud, bool has_node_only_step)
{
    // One node-only step moves the whole list to the worker, because the plan is made for the run
    // and not step by step; without a node the whole run is then refused.
    const bool node_only = run_steps_only_on_cloud || has_node_only_step;
    if (!node_only)
        return has_node ? StepRunPlan::LOCAL_AND_NODE : StepRunPlan::LOCAL_ONLY;
    return has_node ? StepRunPlan::NODE_ONLY : StepRunPlan::REFUSE;
}

bool resets_col_view(const StepList &step_list)
{
    for (const StepPtr &step : step_list) {
        // One matching step is enough, wherever it stands in the list. Null entries are passed
        // over. The answer depends on the step types alone, not on whether the steps succeed.
        if (step && (step->step_type == StepType::GROUP_BY || step->step_type == StepType::RUN_CODE
                     || step->step_type == StepType::NODE_RUN_SQL))
            return true;
    }
    return false;
}

QString failed_steps_details(const QList<OPResult> &op_result_list)
{
    QString details;
    for (const OPResult &result : op_result_list) {
        // A null message is shown as "None", while an empty but non-null one leaves just "- ".
        // Each line ends in a newline, the last one included.
        if (!result.success)
            details += QStringLiteral("- ") + (result.msg.isNull() ? QStringLiteral("None") : result.msg)
                       + QLatin1Char('\n');
    }
    return details;
}

// Null entries are dropped together with the load steps, so what is returned can be dereferenced
// without a check.
StepList without_load_steps(const StepList &step_list)
{
    StepList kept;
    for (const StepPtr &step : step_list) {
        if (step && !StepType::is_load_step(step->step_type))
            kept.append(step);
    }
    return kept;
}

UndoPlan plan_undo(const StepList &recipe, const std::optional<StepList> &replaced_recipe)
{
    UndoPlan plan;
    if (recipe.isEmpty()) {
        plan.error = QStringLiteral("No Steps found to undo.");
        return plan;
    }
    // Refused only when the load step stands alone; a recipe of one other step can be undone and
    // gives an empty replay list. This is also the one refusal marked as a user error.
    if (recipe.size() == 1 && recipe.first() && StepType::is_load_step(recipe.first()->step_type)) {
        plan.error = QStringLiteral("Cannot undo first data loading step.");
        plan.user_error = true;
        return plan;
    }
    // LOAD, FILTER, SORT replays FILTER alone. If the recipe is LOAD, FILTER, SORT B and SORT B
    // had replaced SORT A, a replaced recipe of LOAD, SORT A, FILTER replays SORT A, FILTER.
    // Taking the recipe minus its last step there would lose SORT A.
    plan.replay_list = without_load_steps(replaced_recipe ? *replaced_recipe : recipe.mid(0, recipe.size() - 1));
    plan.undone_step = recipe.last();
    return plan;
}

StepPtr make_filter_step(const QString &expression)
{
    return make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, expression}});
}

QStringList column_type_items(const QDateTime &now)
{
    // The order is a contract with column_type_preselect, which returns positions in this list;
    // moving or inserting an item means changing the numbers there too.
    return {QStringLiteral("Text (ABC)"), QStringLiteral("Integer (123)"), QStringLiteral("Decimal (123.45)"),
            QStringLiteral("Date Time (%1)").arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
            QStringLiteral("Boolean (True/False)")};
}

QString column_type_word(const QString &item)
{
    // Cutting at the first space and bracket drops the sample value, so "Decimal (123.45)" gives
    // "Decimal" and the changing time in the date item never reaches a recorded step.
    const qsizetype paren = item.indexOf(QStringLiteral(" ("));
    return paren < 0 ? item : item.left(paren);
}

int column_type_preselect(const QString &dtype)
{
    if (dtype == QLatin1String("object"))
        return 0;
    // Prefixes cover all widths, so "uint8" and "int64" both give 1 and "datetime64[ns]" gives 3
    // below. The tests are case-sensitive, and a type that matches none of them starts on Text,
    // like "object".
    if (dtype.startsWith(QLatin1String("int")) || dtype.startsWith(QLatin1String("uint")))
        return 1;
    if (dtype.startsWith(QLatin1String("float")))
        return 2;
    if (dtype.startsWith(QLatin1String("datetime")))
        return 3;
    if (dtype == QLatin1String("bool"))
        return 4;
    return 0;
}

StepPtr make_sort_step(const QStringList &keys, const QList<bool> &ascending)
{
    // The bools are copied into a QVariantList so that the directions are stored as a list of
    // plain variants. Nothing compares the two lengths, so the caller must give one direction for
    // each key.
    QVariantList directions;
    for (bool asc : ascending)
        directions << asc;
    return make_step(StepType::SORT,
                     {{StepParam::COLUMN_LIST, keys}, {StepParam::ASCENDING_LIST, directions}});
}

std::optional<StepList> recipe_without_sort_steps(const StepList &recipe)
{
    StepList kept;
    for (const StepPtr &step : recipe) {
        // Null entries are kept here, unlike in without_load_steps. The size test below relies on
        // this: only a removed sort step can make the list shorter. A recipe of sort steps alone
        // gives an empty list, not none.
        if (!step || step->step_type != StepType::SORT)
            kept.append(step);
    }
    if (kept.size() == recipe.size())
        return std::nullopt;
    return kept;
}

std::optional<QString> rename_error(const QString &new_name, const QStringList &existing, const QStringList &chosen)
{
    if (new_name.trimmed().isEmpty())
        return QStringLiteral("A column name cannot be empty.");
    // Names are compared without regard to case, so "Price" is refused beside "price". If
    // `existing` also holds the column's own name, a rename that changes only its case is refused
    // as well.
    const QString lower = new_name.toLower();
    for (const QString &name : existing) {
        if (name.toLower() == lower)
            return QStringLiteral("Column name ") + new_name + QStringLiteral(" already exists.");
    }
    for (const QString &name : chosen) {
        if (name.toLower() == lower)
            return QStringLiteral("Column name ") + new_name + QStringLiteral(" is already given to another column.");
    }
    return std::nullopt;
}

StepPtr make_rename_step(const QStringList &old_names, const QStringList &new_names)
{
    // A single rename is recorded as a different step type with its own parameters, so code that
    // looks for renames has to handle both types. `new_names` must hold a name here, as first()
    // needs a non-empty list.
    if (old_names.size() == 1) {
        return make_step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, old_names.first()},
                                                   {StepParam::TO_COLUMN_NAME, new_names.first()}});
    }
    QVariantMap dict;
    // Pairs are made by position. Where `new_names` is shorter, value() gives a null string
    // instead of reading past the end, and a repeated old name keeps its last new name.
    for (qsizetype i = 0; i < old_names.size(); ++i)
        dict.insert(old_names[i], new_names.value(i));
    return make_step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, dict}});
}

QStringList numeric_columns(const QStringList &columns, const QStringList &dtypes)
{
    QStringList numeric;
    // Stops at the shorter list, so a column without a known type is left out. Types such as
    // "bool" and "datetime64[ns]" match no prefix and are left out too.
    for (qsizetype i = 0; i < columns.size() && i < dtypes.size(); ++i) {
        const QString &type = dtypes[i];
        if (type.startsWith(QLatin1String("int")) || type.startsWith(QLatin1String("uint"))
            || type.startsWith(QLatin1String("float")))
            numeric << columns[i];
    }
    return numeric;
}

bool group_by_on_node(bool has_node, std::optional<qint64> sample_size_node, std::optional<qint64> sample_size_app)
{
    // Both sizes must be known, and the worker's must be strictly larger: 5,000 against 5,000
    // stays local, since the worker would read no more rows.
    return has_node && sample_size_node && sample_size_app && *sample_size_node > *sample_size_app;
}

QStringList missing_value_items()
{
    return {QStringLiteral("Delete rows with missing values"),
            QStringLiteral("Replace missing values with column average"),
            QStringLiteral("Replace missing values with column minimum"),
            QStringLiteral("Replace missing values with column maximum"),
            QStringLiteral("Replace missing values with a custom value"),
            QStringLiteral("Polynomial interpolation (needs to be sorted in natural order)")};
}

QString missing_technique(const QString &item)
{
    const QString lower = item.toLower();
    // The first word found in the item wins, so each text in missing_value_items has to keep its
    // word. An item reworded to contain none of them would fall through to "delete" and be
    // recorded as removing rows.
    for (const char *word : {"delete", "average", "minimum", "maximum", "polynomial", "custom"}) {
        if (lower.contains(QLatin1String(word)))
            return QString::fromLatin1(word);
    }
    return QStringLiteral("delete");
}

StepPtr make_missing_step(const QString &technique, const QStringList &columns, const QVariant &custom_value)
{
    // The custom value is stored whatever the technique is, so its presence does not show that the
    // technique is "custom".
    return make_step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                                {StepParam::COLUMN_LIST, columns},
                                                {StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom_value}});
}

QString join_technique_word(const QString &text)
{
    const QString lower = text.toLower();
    // "Left (keep all)" gives "left". The trim removes the space before the bracket and runs only
    // on the cut text; text without a bracket is lower-cased and otherwise returned as it is.
    const qsizetype paren = lower.indexOf(QLatin1Char('('));
    return paren < 0 ? lower : lower.left(paren).trimmed();
}

StepPtr make_code_step(const QString &custom_code, bool is_sql, const QString &sql_table_name, bool run_on_node)
{
    // The code is encoded for both kinds of step, but only RUN_CODE carries a flag saying so; the
    // SQL step differs by needing a table name, which is checked before any step is made.
    const QString code_block = Step::encode_code_block(custom_code);
    StepPtr step;
    if (is_sql) {
        if (sql_table_name.isEmpty())
            throw UserError(QStringLiteral("No SQL able name defined"));
        step = make_step(StepType::NODE_RUN_SQL,
                         {{StepParam::CODE_BLOCK, code_block}, {StepParam::TABLE_NAME, sql_table_name}});
    } else {
        step = make_step(StepType::RUN_CODE,
                         {{StepParam::CODE_BLOCK, code_block}, {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    }
    // Sets the flag only when asked; otherwise the step keeps the value make_step gave it.
    if (run_on_node)
        step->run_on_node = true;
    return step;
}

EngConfPtr sql_compatible_eng_conf(const EngConfPtr &eng_conf)
{
    if (!eng_conf)
        return eng_conf;
    // The replacement is a newly built configuration, so settings held by the old one do not carry
    // over. In the other cases the caller gets back the same shared object, or null for null.
    if (eng_conf->eng_type == ZLVEng::PANDAS || eng_conf->eng_type == ZLVEng::AUTO)
        return std::make_shared<DaskEngConf>();
    if (eng_conf->eng_type == ZLVEng::RAPIDS)
        return std::make_shared<RapidsDaskEngConf>();
    return eng_conf;
}

QString engine_text(const EngConfPtr &eng_conf, const StepList &recipe)
{
    // A missing configuration is described as AUTO.
    const ZLVEng engine = eng_conf ? eng_conf->eng_type : ZLVEng::AUTO;
    QStringList notes;
    if (engine == ZLVEng::SPARK)
        notes << QStringLiteral("run by the Cloud Worker's own engine: it has no Spark");
    else if (engine == ZLVEng::RAPIDS)
        notes << QStringLiteral("run by the Cloud Worker's own engine: it has no GPU");
    else if (engine == ZLVEng::RAPIDS_DASK)
        notes << QStringLiteral("run as DASK: the Cloud Worker has no GPU");
    if (engine == ZLVEng::DASK || engine == ZLVEng::RAPIDS_DASK) {
        // The steps the worker runs on the whole frame, gathered from its partitions.
        QStringList whole;
        for (const StepPtr &step : recipe) {
            if (!step)
                continue;
            QString kind;
            switch (step->step_type) {
            case StepType::NODE_RUN_SQL: {
                QString sql;
                // If the code block cannot be read, the break leaves the switch with `kind` empty:
                // the step is not mentioned, and the status text is still built.
                try {
                    sql = step->get_code_block();
                } catch (const ZLVError &) {
                    break;
                }
                // An empty reason means that the SQL works row by row and can stay on the
                // partitions; only SQL with a reason against that is listed.
                if (!sql_why_not_rowwise(sql, step->param_text(StepParam::TABLE_NAME).trimmed()).isEmpty())
                    kind = QStringLiteral("SQL");
                break;
            }
            case StepType::RUN_CODE:
                kind = QStringLiteral("custom code");
                break;
            case StepType::NODE_MODEL_BUILD:
                kind = QStringLiteral("model step");
                break;
            case StepType::NODE_HANDLE_MISSING_INFER:
                kind = QStringLiteral("inferred filling");
                break;
            case StepType::HANDLE_MISSING:
                if (step->param_text(StepParam::HANDLE_MISSING_TECHNIQUE).trimmed().toLower() == QLatin1String("polynomial"))
                    kind = QStringLiteral("polynomial filling");
                break;
            default:
                break;
            }
            // Each kind is named once, in the order of its first appearance, however many steps
            // share it.
            if (!kind.isEmpty() && !whole.contains(kind))
                whole << kind;
        }
        if (!whole.isEmpty()) {
            // Taking the last kind off first gives the "and" its place: SQL, custom code and model
            // step become "SQL, custom code and model step on the whole frame", and a single kind
            // stands without a joiner.
            const QString last = whole.takeLast();
            notes << (whole.isEmpty() ? last : whole.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last)
                         + QStringLiteral(" on the whole frame");
        }
    }
    const QString text = zlv_eng_text(engine);
    return notes.isEmpty() ? text : text + QStringLiteral(" (") + notes.join(QStringLiteral("; ")) + QLatin1Char(')');
}

QString copy_status_text(qsizetype rows, qsizetype column_count)
{
    // Zero columns means the count is not mentioned, so 5 and 0 read "5 rows copied to the
    // clipboard", while 5 and 3 read "5 rows and 3 columns copied to the clipboard".
    const QString middle = column_count == 0
                               ? QStringLiteral(" ")
                               : QStringLiteral(" and ") + QString::number(column_count) + QStringLiteral(" columns ");
    return QString::number(rows) + QStringLiteral(" rows") + middle + QStringLiteral("copied to the clipboard");
}

QString status_bar_stats_text(const NumberFormatUtil &format, qint64 total_rows, double mean, double std_var)
{
    // The sum is derived, not read: 4 rows with a mean of 2.5 give 10. It holds only if the mean
    // was taken over exactly `total_rows` values, and it carries the rounding of a double.
    const double sum = double(total_rows) * mean;
    return QStringLiteral(" Count: ") + format.format_number(QVariant(total_rows)) + QStringLiteral("   |   Sum: ")
           + format.format_number(QVariant(sum)) + QStringLiteral("   |   Std Dev: ")
           + format.format_number(QVariant(std_var)) + QStringLiteral(" ");
}

bool steps_keep_rows(const StepList &recipe)
{
    for (const StepPtr &step : recipe) {
        switch (step->step_type) {
        case StepType::LOAD:
        case StepType::SAVE:
        case StepType::DELETE_COLUMNS:
        case StepType::RENAME_COLUMN:
        case StepType::RENAME_COLUMNS:
        case StepType::CHANGE_COLUMN_TYPE:
        case StepType::SORT:
        case StepType::RUN_FORMULA:
        case StepType::ONE_HOT:
        case StepType::CATEGORICAL_MAP:
        case StepType::SPLIT_COLUMN:
        case StepType::UPDATE_VALUES:
        case StepType::NODE_PREDICT:
        case StepType::NODE_MODEL_BUILD:
            break;
        // A step type not listed above counts as changing the rows, so a new type is treated with
        // caution until it is added. Filling missing values is not listed, because one of its
        // techniques deletes rows. An empty recipe keeps the rows.
        default:
            return false;
        }
    }
    return true;
}

QString shape_text(qint64 rows, qint64 columns, qint64 sample_rows, qint64 source_rows, bool source_rows_exact,
                   bool steps_keep_rows)
{
    // Counts in the millions are read at a glance only with their digits grouped.
    const auto number = [](qint64 value) { return NumberUtil::count_text(value); };
    const auto size = [&](qint64 row_count) {
        return number(row_count) + (row_count == 1 ? QStringLiteral(" row × ") : QStringLiteral(" rows × "))
               + number(columns) + (columns == 1 ? QStringLiteral(" column") : QStringLiteral(" columns"));
    };
    // A source no larger than the sample means the grid holds all of it, so no sample is
    // mentioned; a source count of 0 ends here too.
    if (source_rows <= sample_rows)
        return size(rows);
    const QString source = (source_rows_exact ? QString() : QStringLiteral("about ")) + number(source_rows);
    // Equal counts alone are not enough: a group-by may happen to return 1,000 rows from a sample
    // of 1,000. With `steps_keep_rows` false that reads "1,000 rows × 8 columns (sample of 1,000
    // from 1,000,000 rows)" instead of claiming a result of a million rows. The name here is the
    // parameter, which hides the function, so the caller has to work out the answer first.
    if (rows == sample_rows && steps_keep_rows)
        return (source_rows_exact ? QString() : QStringLiteral("about ")) + size(source_rows)
               + QStringLiteral(" (sample of ") + number(rows) + QLatin1Char(')');
    return size(rows) + QStringLiteral(" (sample of ") + number(sample_rows) + QStringLiteral(" from ") + source
           + QStringLiteral(" rows)");
}

} // namespace sheetrules
