// The worksheet page's view-only column commands (hide, show, move), the column statistics in
// the mini histogram and the status bar, and the grid's pop-up menus.
#include "sheetpage.h"

#include "gridmodel.h"

#include "foundation/appstatus.h"
#include "common/commonwidgets_histogram.h"
#include "common/commonwidgets_thread.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>
#include <QWidgetAction>

#include <cmath>

// ---------------------------------------------------------------------------------------------
// Column visibility and order

void WSTab::on_toggle_visible_column()
{
    if (!_ws_ready_check())
        return;
    std::vector<ColViewStat> *records = _col_view_stat_list();
    if (!records)
        return;

    bool any_selected = false;
    bool any_hidden = false;
    for (const ColViewStat &record : *records) {
        any_selected = any_selected || record.is_selected;
        any_hidden = any_hidden || record.is_hidden;
    }

    if (!any_selected) {
        if (any_hidden) {
            const auto answer =
                alertbox->question(QStringLiteral("No column(s) selected.\nWould you like to make all hidden columns visible?"),
                                   {.title = QStringLiteral("Make all columns visible?"),
                                    .buttons = MsgBox::Yes | MsgBox::No,
                                    .default_button = MsgBox::Yes});
            if (answer == MsgBox::Yes) {
                for (ColViewStat &record : *records)
                    record.is_hidden = false;
                restore_column_widths();
                refresh_model_view();
            }
            return;
        }
        alertbox->error(QStringLiteral("Please select column(s) to hide."), {.user_error = true});
        return;
    }

    store_column_widths();

    const bool show_mode = std::any_of(records->begin(), records->end(), [](const ColViewStat &record) {
        return record.is_selected && record.is_hidden;
    });
    if (!show_mode) {
        for (ColViewStat &record : *records) {
            if (!record.is_selected)
                continue;
            record.is_hidden = true;
            _deselect_record(record);
        }
    } else {
        for (ColViewStat &selected : *records) {
            if (!selected.is_selected)
                continue;
            // The run of hidden columns around the selected one, up to the nearest visible
            // column on each side or the edge of the grid.
            int prev = -1;
            int next = NO_VISIBLE_COLUMN_ON_THE_RIGHT;
            for (const ColViewStat &other : *records) {
                if (other.is_hidden)
                    continue;
                if (prev <= other.view_index && other.view_index <= selected.view_index)
                    prev = other.view_index;
                if (selected.view_index <= other.view_index && other.view_index <= next)
                    next = other.view_index;
            }
            for (ColViewStat &record : *records) {
                if (prev <= record.view_index && record.view_index <= next) {
                    record.is_hidden = false;
                    _deselect_record(record);
                }
            }
        }
    }

    restore_column_widths();
    refresh_model_view();
    if (QTableView *view = table_view())
        view->clearSelection();
}

// Moves every selected record one position towards `step` (-1 left, +1 right), past a neighbour
// that is not selected.
static void move_selected(std::vector<ColViewStat> &records, int step)
{
    const int n = int(records.size());
    const auto move_at = [&records, step](int position) {
        for (ColViewStat &moving : records) {
            if (moving.view_index != position || !moving.is_selected)
                continue;
            for (ColViewStat &neighbour : records) {
                if (neighbour.view_index == position + step && !neighbour.is_selected) {
                    std::swap(moving.view_index, neighbour.view_index);
                    break;
                }
            }
        }
    };
    if (step < 0) {
        for (int position = 0; position < n; ++position)
            move_at(position);
    } else {
        for (int position = n; position >= 0; --position)
            move_at(position);
    }
}

void WSTab::on_move_column_left()
{
    _move_selected_columns(-1);
}

void WSTab::on_move_column_right()
{
    _move_selected_columns(+1);
}

void WSTab::_move_selected_columns(int step)
{
    if (!_ws_ready_check())
        return;
    std::vector<ColViewStat> *records = _col_view_stat_list();
    if (!records)
        return;
    store_column_widths();
    move_selected(*records, step);
    refresh_model_view();
    restore_column_widths();
    _handle_column_selection();
}

// ---------------------------------------------------------------------------------------------
// Column statistics

void WSTab::clear_col_stats_cache()
{
    col_stats_cache_list = {};
    ++col_stats_cache_generation;
}

void WSTab::_hide_col_stats()
{
    if (ui)
        ui->hide_mini_hist();
    show_status_bar2(QString());
}

static bool has_statistics(const QString &dtype_name)
{
    for (const char *prefix : {"int", "uint", "float", "bool"}) {
        if (dtype_name.startsWith(QLatin1String(prefix), Qt::CaseSensitive))
            return true;
    }
    return false;
}

void WSTab::_handle_col_stats_change()
{
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() != 1) {
        _hide_col_stats();
        return;
    }
    const QString &col_name = selected.first();
    if (ui && ui->mini_hist_action->isVisible() && last_hist_col_name == col_name)
        return;

    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
    const Column *column = df ? df->column(col_name) : nullptr;
    if (column && has_statistics(column->dtype_name())) {
        if (!display_col_stats(col_name))
            _start_col_stats_thread(col_name);
        return;
    }
    _hide_col_stats();
}

bool WSTab::display_col_stats(const std::optional<QString> &col_name)
{
    try {
        QString name;
        if (!col_name || col_name->isEmpty()) {
            const QStringList selected = get_selected_columns(false, true);
            if (selected.size() != 1)
                return false;
            name = selected.first();
        } else {
            name = *col_name;
        }
        last_hist_col_name = name;

        for (const ColStatsPtr &entry : col_stats_cache_list) {
            if (!entry || entry->col_name != name)
                continue;
            const auto stat = [&entry](const char *key) -> double {
                const auto it = entry->stats.constFind(QLatin1String(key));
                if (it == entry->stats.constEnd())
                    throw ZLVError(QStringLiteral("No statistic ") + QLatin1String(key));
                return *it;
            };
            const double count = stat("count");
            if (!std::isfinite(count))
                throw ZLVError(QStringLiteral("The count is not a number."));
            QVariantList hist_values;
            for (qint64 value : entry->hist_values)
                hist_values << value;
            QVariantList bin_edges;
            for (double edge : entry->bin_edges)
                bin_edges << edge;
            ui->mini_hist->update_stats(hist_values, bin_edges, qint64(count), stat("min"), stat("25%"),
                                        stat("50%"), stat("75%"), stat("max"), stat("mean"), stat("std"),
                                        entry->is_boolean_field);
            ui->display_mini_hist();
            _display_status_bar_stats(qint64(count), stat("mean"), stat("std"));
            return true;
        }
        _hide_col_stats();
        return false;
    } catch (...) {
        logger.debug(QStringLiteral("Cannot show histogram: ") + exception_text());
        _hide_col_stats();
        return false;
    }
}

void WSTab::_display_status_bar_stats(qint64 total_rows, double mean, double std_var)
{
    // A statistic that does not exist (the deviation of a single value) is shown as such.
    show_status_bar2(QStringLiteral(" Count: ") + number_format_util.format_number(total_rows) +
                     QStringLiteral("   |   Sum: ") + number_format_util.format_number(double(total_rows) * mean) +
                     QStringLiteral("   |   Std Dev: ") + number_format_util.format_number(std_var) +
                     QStringLiteral(" "));
}

void WSTab::_col_stats_thread_finished(ZLVThread *col_stats_thread, quint64 cache_generation)
{
    _on_col_stats_ready(_col_stats_of(col_stats_thread), cache_generation);
}

void WSTab::_on_col_stats_ready(const ColStatsPtr &col_stats, quint64 cache_generation)
{
    if (!col_stats)
        return;
    // Computed over the data as it was before a step run emptied the cache.
    if (cache_generation != col_stats_cache_generation)
        return;

    bool replaced = false;
    for (ColStatsPtr &entry : col_stats_cache_list) {
        if (entry && entry->col_name == col_stats->col_name) {
            entry = col_stats;
            replaced = true;
        }
    }
    if (!replaced)
        col_stats_cache_list.push_back(col_stats);

    // Shown only while it is still the one column selected: the histogram and its quick filters
    // never describe a column the user has moved away from.
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() == 1 && selected.first() == col_stats->col_name)
        display_col_stats(col_stats->col_name);
}

void WSTab::_on_filter_hist_low()
{
    if (!ui || !ui->mini_hist_action->isVisible() || last_hist_col_name.isEmpty())
        return;
    _quick_filter(ui->mini_hist_filter_action_low_op, last_hist_col_name, ui->mini_hist_filter_action_low_val);
}

void WSTab::_on_filter_hist_high()
{
    if (!ui || !ui->mini_hist_action->isVisible() || last_hist_col_name.isEmpty())
        return;
    _quick_filter(ui->mini_hist_filter_action_high_op, last_hist_col_name, ui->mini_hist_filter_action_high_val);
}

// ---------------------------------------------------------------------------------------------
// Pop-up menus

void WSTab::_on_table_section_right_clicked(const QPoint &event)
{
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    QTableView *view = table_view();
    if (!view)
        return;
    // The header finds its section without any row under the pointer, so the menu opens on a
    // worksheet without rows too.
    QHeaderView *header = view->horizontalHeader();
    const int column = header->logicalIndexAt(event);
    if (column < 0) {
        // Beside the last column nothing happens; a grid without columns still offers the menu.
        if (header->count() == 0)
            _open_header_popup();
        return;
    }
    if (!_grid_gesture_allowed())
        return;
    column_right_clicked = column;
    column_pressed = -1;
    column_entered = -1;
    column_clicked = -1;
    _handle_column_selection();
    _open_header_popup();
}

void WSTab::_open_header_popup()
{
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        if (tab_action->name == QLatin1String("data_prep") && tab_action->popup_menu) {
            tab_action->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
            return;
        }
    }
}

void WSTab::_on_table_cell_right_clicked(const QPoint &event)
{
    QTableView *view = table_view();
    const QModelIndex index = view ? view->indexAt(event) : QModelIndex();
    table_cell_click_row_index = index.row();
    table_cell_click_column_index = index.column();
    _popup_cell_popup();
}

void WSTab::_popup_cell_popup()
{
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        if (tab_action->name == QLatin1String("cell_popup") && tab_action->location == TabActionLocation::POPUP &&
            tab_action->popup_menu)
            tab_action->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
    }
}

TabNameRightClickActions WSTab::get_tab_name_right_click_actions()
{
    return {QStringList{QStringLiteral("save"), QStringLiteral("save_as"), QStringLiteral("rename")}, std::nullopt};
}

QStringList WSTab::get_mainframe_actions_to_hide() const
{
    return {};
}
