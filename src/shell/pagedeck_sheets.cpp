// The page manager's worksheet pages: a local file, the explorer's result, an in-memory table,
// the clipboard, and the replacement of a page by a rebuilt one.
#include "shell/pagedeck.h"

#include "foundation/alertbox.h"
#include "foundation/exceptionhook.h"
#include "foundation/shared.h"
#include "foundation/modalseam.h"
#include "foundation/waitanswer.h"
#include "pageframe/tab.h"

#include "explorer/browserdefs.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_manager.h"

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QTabWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace {
// How long opening a worker's workbook waits for the worker to name its sheets.
constexpr int WORKER_ANSWER_TIMEOUT_MSEC = 10000;
}

std::shared_ptr<Tab> TabManager::create_sheetpage(const std::shared_ptr<ConnConf> &conn_conf, const QString &tab_name,
                                                  const std::shared_ptr<CloudNode> &node,
                                                  const std::shared_ptr<EngConf> &eng_conf,
                                                  const std::shared_ptr<SamplingSettings> &sampling_settings)
{
    std::optional<PageRequest> request = _new_page_request(tab_name);
    if (!request)
        return nullptr;
    request->conn_conf = conn_conf;
    request->node = node;
    request->node_eng_conf = eng_conf;
    request->sampling_settings = sampling_settings;
    return _make_page(PageKind::Worksheet, *request);
}

void TabManager::_on_open_sheetpage(const QString &file_path, const QString &tab_name, bool delete_after_open)
{
    if (file_path.isEmpty())
        return;
    auto conf = std::make_shared<LocalFileConnConf>(file_path);
    QString name = tab_name.isEmpty() ? generate_tab_name_from_file_path(file_path) : tab_name;
    QString full_name = tab_name.isEmpty() ? _page_name_of_file(file_path) : tab_name;
    std::optional<QString> sheet;
    if (!_choose_workbook_sheet(file_path, sheet))
        return;
    if (sheet) {
        conf->sheet_name = *sheet;
        if (tab_name.isEmpty()) {
            full_name = QFileInfo(file_path).completeBaseName() + QStringLiteral(" - ") + *sheet;
            name = _get_session_unique_tab_name(full_name);
        }
    }
    const std::shared_ptr<Tab> sheetpage = create_sheetpage(conf, name);
    if (!sheetpage)
        return;
    sheetpage->set_full_tab_name(full_name);
    if (!_open_and_add(sheetpage, false))
        return;
    if (!delete_after_open)
        return;
    // The file goes only once the page has read it; a failed load keeps it.
    if (auto *ops = dynamic_cast<WorksheetPageOps *>(sheetpage.get())) {
        ops->on_load_finished_connect([file_path](bool success) {
            if (!success)
                return;
            run_guarded("removing an opened file", [&] {
                QFile file(file_path);
                if (file.exists() && !file.remove())
                    throw ZLVError(QStringLiteral("Could not remove %1: %2").arg(file_path, file.errorString()));
            });
        });
    }
}

std::optional<QString> TabManager::_ask_for_sheet(const QString &file_path, const QStringList &sheets)
{
    return ModalSeam::get_item(tab_holder(), QStringLiteral("Choose a Sheet"),
                               QStringLiteral("\"%1\" holds %2 sheets. Which one would you like to open?")
                                   .arg(QFileInfo(file_path).fileName())
                                   .arg(sheets.size()),
                               sheets, 0, false);
}

bool TabManager::_choose_workbook_sheet(const QString &file_path, std::optional<QString> &sheet)
{
    sheet.reset();
    // A workbook of several sheets opens the one the user picks; its page is named after both.
    if (local_file_type(file_path) != LocalFileType::Excel)
        return true;
    const QStringList sheets = xlsx_sheet_names(file_path);
    if (sheets.size() <= 1)
        return true;
    sheet = _ask_for_sheet(file_path, sheets);
    return bool(sheet);
}

bool TabManager::_choose_worker_workbook_sheet(const std::shared_ptr<CloudNode> &node, const QString &file_path,
                                               std::optional<QString> &sheet)
{
    sheet.reset();
    if (local_file_type(file_path) != LocalFileType::Excel)
        return true;
    // The worker reads its own workbook; the wait lets no other command start meanwhile.
    std::shared_ptr<GetFileStatusResponse> status;
    try {
        status = wait_for_answer(
                     [node, file_path] {
                         GetFileStatusRequest request;
                         request.path = file_path;
                         request.with_checksum = false;
                         request.with_sheet_names = true;
                         return api_manager_glbl().get_response(request, std::make_shared<WebsClient>(node));
                     },
                     WORKER_ANSWER_TIMEOUT_MSEC)
                     .value_or(nullptr);
    } catch (...) {
    }
    // Not known: the first sheet opens, as the worker reads a workbook without a sheet name.
    if (!status || !status->op_result.success || !status->sheet_names || status->sheet_names->size() <= 1)
        return true;
    const QStringList &sheets = *status->sheet_names;
    sheet = _ask_for_sheet(file_path, sheets);
    return bool(sheet);
}

bool TabManager::_sample_may_be_read(const SamplingSettings &settings)
{
    // A frame in memory takes about twice its share of the file's bytes (text becomes columns,
    // and a read holds both for a while).
    constexpr double MEMORY_PER_FILE_BYTE = 2.0;
    if (!settings.total_size_in_bytes || *settings.total_size_in_bytes <= 0 || settings.total_rows <= 0)
        return true;
    const qint64 rows = std::min(settings.app_row_limit().value_or(settings.total_rows), settings.total_rows);
    // All rows of a source whose rows were only estimated: the count is an estimate too.
    const bool estimated = rows == settings.total_rows && !settings.total_rows_exact;
    const double needed = double(*settings.total_size_in_bytes) * MEMORY_PER_FILE_BYTE * double(rows)
                          / double(settings.total_rows);
    const qint64 available = OSHelper::available_memory();
    // Half of what is free: the grid, the steps' results and undo need room beside the sample.
    if (available < 0 || needed <= double(available) / 2)
        return true;
    const auto reply = alertbox.question(
        QStringLiteral("Reading %1 rows into this computer takes about %2 of memory, and %3 are free now.\n\nRead "
                       "them anyway?")
            .arg((estimated ? QStringLiteral("about ") : QString()) + QLocale().toString(rows),
                 TextUtil::bytes_to_text(qint64(needed)),
                 TextUtil::bytes_to_text(available)),
        {.details = QStringLiteral("A smaller sample (Top or Random with fewer rows) reads fast; steps on a Cloud Worker "
                                   "still run over all the data."),
         .title = QStringLiteral("Large sample"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::No});
    return reply == MsgBox::Yes;
}

void TabManager::_on_explore_2_ok(const std::shared_ptr<Explore2Result> &explore2_result)
{
    std::shared_ptr<ConnConf> conn_conf = explore2_result->conn_conf;
    if (!conn_conf)
        throw ZLVError(QStringLiteral("The explorer gave no data source to open"));
    QString name;
    QString full_name;
    if (auto *local_file = dynamic_cast<LocalFileConnConf *>(conn_conf.get())) {
        name = generate_tab_name_from_file_path(local_file->file_path);
        full_name = _page_name_of_file(local_file->file_path);
        std::optional<QString> sheet;
        if (local_file->sheet_name.isEmpty()) {
            if (!_choose_workbook_sheet(local_file->file_path, sheet))
                return;
        }
        if (sheet) {
            // The page's own copy: the explorer's result stays as the explorer made it.
            auto chosen = std::make_shared<LocalFileConnConf>(*local_file);
            chosen->sheet_name = *sheet;
            full_name = QFileInfo(chosen->file_path).completeBaseName() + QStringLiteral(" - ") + *sheet;
            name = _get_session_unique_tab_name(full_name);
            conn_conf = chosen;
        }
    } else if (auto *worker_file = dynamic_cast<NodeFileConnConf *>(conn_conf.get());
               worker_file && worker_file->sheet_name.isEmpty() && explore2_result->node) {
        std::optional<QString> sheet;
        if (!_choose_worker_workbook_sheet(explore2_result->node, worker_file->file_path, sheet))
            return;
        if (sheet) {
            auto chosen = std::make_shared<NodeFileConnConf>(*worker_file);
            chosen->sheet_name = *sheet;
            name = _get_session_unique_tab_name(QFileInfo(chosen->file_path).completeBaseName() + QStringLiteral(" - ")
                                                + *sheet);
            conn_conf = chosen;
        } else {
            name = _get_session_unique_tab_name(conn_conf->friendly_desc());
        }
    } else {
        full_name = conn_conf->friendly_desc();
        name = _get_session_unique_tab_name(full_name);
    }
    if (explore2_result->sampling_settings && !_sample_may_be_read(*explore2_result->sampling_settings))
        return;
    const std::shared_ptr<Tab> sheetpage = create_sheetpage(conn_conf, name, explore2_result->node,
                                                            explore2_result->eng_conf,
                                                            explore2_result->sampling_settings);
    if (!sheetpage)
        return;
    sheetpage->set_full_tab_name(full_name);
    _open_and_add(sheetpage, false);
}

void TabManager::_display_in_memory_conn(const std::shared_ptr<const DataFrame> &df, const QString &tab_name,
                                         const QString &activity_log)
{
    const QString name = _get_session_unique_tab_name(tab_name);
    const std::shared_ptr<Tab> sheetpage = create_sheetpage(std::make_shared<InMemoryConnConf>(df), name);
    if (!sheetpage)
        return;
    if (!sheetpage->open()) {
        sheetpage->delete_page();
        return;
    }
    if (!activity_log.isEmpty()) {
        if (auto *ops = dynamic_cast<WorksheetPageOps *>(sheetpage.get()))
            ops->page_wsm()->add_sys_log_success(activity_log);
    }
    add_tab(sheetpage);
    tab_holder()->setCurrentWidget(sheetpage->tab_widget);
}

void TabManager::on_paste()
{
    Tab *current = get_current_tab();
    if (dynamic_cast<ExplorePageOps *>(current)) {
        current->paste();
        return;
    }
    const std::shared_ptr<const DataFrame> df = _create_df_from_clipboard();
    if (df)
        _display_in_memory_conn(df, QStringLiteral("Sheet"), QStringLiteral("Pasted from clipboard"));
    else
        alertbox.error(QStringLiteral("Nothing to paste"), {.user_error = true});
}

std::shared_ptr<const DataFrame> TabManager::_create_df_from_clipboard()
{
    const QString text = QGuiApplication::clipboard()->text();
    DataFrame::Ptr parsed;
    try {
        if (text.trimmed().isEmpty())
            return nullptr;
        // The engine reads tab-separated text from a file; the copy lives only for the read.
        QTemporaryDir folder;
        if (!folder.isValid())
            return nullptr;
        QFile file(folder.filePath(QStringLiteral("clipboard.tsv")));
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
            return nullptr;
        file.close();
        parsed = read_csv_file(file.fileName());
    } catch (...) {
        return nullptr;
    }
    if (!parsed || parsed->row_count() == 0)
        return nullptr;

    // Columns with no value at all go, then rows with no value at all.
    QStringList kept_columns;
    for (const Column &column : parsed->columns()) {
        if (column.null_count() < column.size())
            kept_columns.append(column.name());
    }
    DataFrame::Ptr df = parsed->select_columns(kept_columns);
    std::vector<qsizetype> kept_rows;
    for (qsizetype row = 0; row < df->row_count(); ++row) {
        for (int col = 0; col < df->column_count(); ++col) {
            if (!df->is_null(row, col)) {
                kept_rows.push_back(row);
                break;
            }
        }
    }
    if (qsizetype(kept_rows.size()) != df->row_count())
        df = df->take(kept_rows);
    return df;
}

void TabManager::_on_replace_sheetpage(int current_tab_id, const std::shared_ptr<CloudNode> &node,
                                       const std::shared_ptr<ConnConf> &conn_conf,
                                       const std::shared_ptr<EngConf> &eng_conf,
                                       const std::shared_ptr<SamplingSettings> &sampling_settings,
                                       const QList<std::shared_ptr<Step>> &initial_steps, bool replicate)
{
    const std::shared_ptr<Tab> sheetpage = create_sheetpage(conn_conf, QStringLiteral("Sheet"), node, eng_conf,
                                                            sampling_settings);
    if (!sheetpage)
        return;
    QVariantMap open_dict;
    open_dict.insert(QStringLiteral("replacing_current_tab_id"), current_tab_id);
    open_dict.insert(QStringLiteral("replicate"), replicate);
    if (!initial_steps.isEmpty())
        open_dict.insert(QStringLiteral("initial_steps"), QVariant::fromValue(initial_steps));
    Tab *current_tab = get_tab(current_tab_id);
    if (!sheetpage->open(open_dict)) {
        sheetpage->delete_page();
        return;
    }
    std::optional<int> tab_index;
    // A page closed while its rebuild ran leaves no name or place to take over: the new page
    // keeps its own name and goes to the end.
    if (current_tab && current_tab->state() != TabState::DELETED) {
        sheetpage->set_tab_name(_get_session_unique_tab_name(current_tab->tab_name()));
        tab_index = _get_tab_index_of(current_tab);
        if (tab_index && replicate)
            *tab_index += 1;
    }
    add_tab(sheetpage, tab_index);
}

void TabManager::_on_replace_sheetpage_finished(int replacing_current_tab_id, int replacing_new_tab_id, bool success,
                                                bool replicate)
{
    if (replacing_current_tab_id < 0 || replacing_new_tab_id < 0)
        return;
    try {
        Tab *old_tab = get_tab(replacing_current_tab_id);
        Tab *new_tab = get_tab(replacing_new_tab_id);
        // A placeholder means that page was closed meanwhile; there is nothing to hand over.
        if (!old_tab || !new_tab || old_tab->state() == TabState::DELETED || new_tab->state() == TabState::DELETED)
            return;
        if (success && replicate) {
            logger.debug(QStringLiteral("Replicating tab finished. Will not delete the old one"));
        } else if (success) {
            logger.debug(QStringLiteral("Deleting old one after replace finished."));
            const QString old_name = old_tab->tab_name();
            delete_tab(old_tab);
            new_tab->update_tab_name(_get_session_unique_tab_name(old_name));
        } else {
            logger.debug(QStringLiteral("Replacing tab is not success. Deleting new tab."));
            delete_tab(new_tab);
        }
    } catch (...) {
        logger.error(QStringLiteral("Couldn't replace tab id : ") + QString::number(replacing_current_tab_id) +
                     QStringLiteral(" with the new : ") + QString::number(replacing_new_tab_id));
    }
}
