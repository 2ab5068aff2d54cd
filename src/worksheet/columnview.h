#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

class WSTab;
class ZLVThread;
struct ColStats;
struct ColViewStat;

QT_BEGIN_NAMESPACE
class QKeyEvent;
class QModelIndex;
class QPoint;
QT_END_NAMESPACE

// The worksheet page's column view: the selection kept in the worksheet's column records and the
// mouse gestures on the grid that change it, the highlight drawn from it, hiding, showing and
// moving columns, their widths, and the statistics of the one selected column in the mini
// histogram and the status bar. Owned by its page, driven through the page's commands and grid
// signals. GUI thread only.
class ColumnView
{
public:
    explicit ColumnView(WSTab &page);
    ColumnView(const ColumnView &) = delete;
    ColumnView &operator=(const ColumnView &) = delete;

    static int col_select_order_sorter(const ColViewStat &col_view_stat);

    // The right bound of the show rule of on_toggle_visible_column: beyond any real column.
    static constexpr int NO_VISIBLE_COLUMN_ON_THE_RIGHT = 100000000;

    // Mouse state on the grid; -1 is none.
    int last_displayed_row = -1;
    int column_pressed = -1;
    int column_entered = -1;
    int column_clicked = -1;
    int column_right_clicked = -1;
    int previous_column_clicked = -1;
    bool drag_selecting = false;
    int select_order_last_used = 0;
    // The selection saved before the grid is rebuilt, by name in selection order.
    QStringList arr_prev_selected_columns_ordered;

    std::vector<std::shared_ptr<ColStats>> col_stats_cache_list;
    QString last_hist_col_name;
    // Grows whenever the statistics cache is emptied, so that results computed before a step
    // run are dropped.
    quint64 col_stats_cache_generation = 0;

private:
    friend class WSTab;

    // Selection state.
    void _select_record(ColViewStat &record);
    static void _deselect_record(ColViewStat &record);
    bool _any_selected() const;
    void clear_selection();
    QStringList get_selected_columns(bool err_if_not_selected, bool visible_column_needed);
    void save_selected_columns();
    int select_previously_selected_columns();

    // Grid gestures edit the column records, which a running job replaces under the worksheet
    // manager's lock: while the page is not ready they are ignored, and the gesture's state is
    // dropped so that a drag cannot resume later.
    bool _grid_gesture_allowed();
    void _on_table_section_pressed(int section);
    void _on_table_section_clicked(int section);
    void _on_table_section_entered(int section);
    void _on_table_section_released();
    void _handle_column_selection();
    void _highlight_selected_columns();
    void _on_table_row_pressed(int row);
    void _on_table_cell_clicked(const QModelIndex &index);
    void _on_table_vertical_scrolled(int value);
    // Column selection from the keyboard, around the grid's current cell: Ctrl+Space and
    // Ctrl+Shift+Down/Up take its column, Shift+Left/Right grow a column selection, Shift+Space
    // takes its row, and a plain move of the cursor ends a column selection. True when the key
    // was taken.
    bool _on_table_key_pressed(QKeyEvent *event);
    void _select_only_column(int view_index);
    void _on_table_section_right_clicked(const QPoint &event);
    void _open_header_popup();
    void _on_table_cell_right_clicked(const QPoint &event);
    void _popup_cell_popup();

    // Visibility, order and widths.
    void on_toggle_visible_column();
    // Moves the selected columns one place left (-1) or right (+1).
    void _move_selected_columns(int step);
    void store_column_widths();
    void restore_column_widths();
    void fit_column_widths();

    // Column statistics.
    void clear_col_stats_cache();
    // Cached statistics follow their column's new name.
    void rename_cached_col_stats(const QString &old_col_name, const QString &new_col_name);
    void _hide_col_stats();
    void _handle_col_stats_change();
    void _start_col_stats_thread(const QString &selected_column_name);
    void _col_stats_thread_finished(ZLVThread *col_stats_thread, quint64 cache_generation);
    void _on_col_stats_ready(const std::shared_ptr<ColStats> &col_stats, quint64 cache_generation);
    bool display_col_stats(const std::optional<QString> &col_name);
    void _display_status_bar_stats(qint64 total_rows, double mean, double std_var);
    void _on_filter_hist_low();
    void _on_filter_hist_high();

    WSTab &_page;
};
