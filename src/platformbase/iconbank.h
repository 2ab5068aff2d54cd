/*
 * Turns one macro list of icon rows into a class whose public QIcon members, name lookup and
 * loading all come from the same rows. The first call of icons_glbl() builds the bank: the
 * constructor maps each name to its member, then reset_icons fills the members through _load.
 * Readers use a member directly or ask get_icon for it by name, and both give the same icon. The
 * theme choice and the drawn pictures share the is_dark_mode flag, so a theme change means setting
 * the flag first and calling reset_icons after it.
 */
#pragma once

#include <QHash>
#include <QIcon>
#include <QString>

// Every icon of the client by the attribute name its users read, with the freedesktop theme icon
// that stands for it. Unknown or missing theme icons fall back to a drawn badge.
#define ZLV_ICON_LIST(X)                                                                      \
    X(settings_icon, "configure")                                                             \
    X(sampling_all_icon, "view-list-details")                                                 \
    X(sampling_top_icon, "go-top")                                                            \
    X(sampling_random_icon, "randomize")                                                      \
    X(sampling_bottom_icon, "go-bottom")                                                      \
    X(back_icon, "go-previous")                                                               \
    X(cloud_icon, "folder-cloud")                                                             \
    X(cloud_data_icon, "cloud-download")                                                      \
    X(cloud_details_icon, "document-properties")                                              \
    X(cloud_worker_config_icon, "run-build-configure")                                        \
    X(launch_icon, "media-playback-start")                                                    \
    X(start_icon, "media-playback-start")                                                     \
    X(start_orange_icon, "kt-start")                                                          \
    X(stop_icon, "media-playback-stop")                                                       \
    X(restart_icon, "system-reboot")                                                          \
    X(terminate_icon, "process-stop")                                                         \
    X(reset_icon, "edit-clear-history")                                                       \
    X(replicate_icon, "edit-copy")                                                            \
    X(reload_icon, "view-refresh")                                                            \
    X(node_log_icon, "text-x-generic")                                                        \
    X(ssh_icon, "utilities-terminal")                                                         \
    X(explore_icon, "edit-find")                                                              \
    X(open_icon, "document-open")                                                             \
    X(save_icon, "document-save")                                                             \
    X(close_icon, "document-close")                                                           \
    X(cancel_icon, "dialog-cancel")                                                           \
    X(checked_icon, "dialog-ok-apply")                                                        \
    X(copy_icon, "edit-copy")                                                                 \
    X(delete_icon, "edit-delete")                                                             \
    X(rename_icon, "edit-rename")                                                             \
    X(undo_icon, "edit-undo")                                                                 \
    X(redo_icon, "edit-redo")                                                                 \
    X(upload_icon, "cloud-upload")                                                            \
    X(download_icon, "download")                                                              \
    X(new_folder_icon, "folder-new")                                                          \
    X(folder_mini_icon, "folder")                                                             \
    X(help_icon, "help-contents")                                                             \
    X(tutorial_icon, "applications-education")                                                \
    X(browser_icon, "internet-web-browser")                                                   \
    X(test_icon, "tools-report-bug")                                                          \
    X(code_icon, "format-text-code")                                                          \
    X(sql_icon, "application-x-sqlite3")                                                      \
    X(python_mini_icon, "text-x-python")                                                      \
    X(script_mini_icon, "text-x-script")                                                      \
    X(notebook_mini_icon, "story-editor")                                                     \
    X(run_script_icon, "system-run")                                                          \
    X(open_ai_icon, "tools-wizard")                                                           \
    X(steps_icon, "format-list-ordered")                                                      \
    X(activity_icon, "view-pim-tasks")                                                        \
    X(activity_log_icon, "view-calendar-timeline")                                            \
    X(activity_icon_with_comment, "mail-unread-new")                                          \
    X(export_data_icon, "document-export")                                                    \
    X(data_prep_icon, "tools-wizard")                                                         \
    X(xl_prep_icon, "x-office-spreadsheet")                                                   \
    X(xl_mini_icon, "x-office-spreadsheet")                                                   \
    X(table_mini_icon, "insert-table")                                                        \
    X(other_mini_icon, "text-x-generic")                                                      \
    X(zelvorant_icon, "applications-science")                                                 \
    X(zelvorant_mini_icon, "applications-science")                                            \
    X(filter_column_icon, "view-filter")                                                      \
    X(filter_to_show_icon, "view-visible")                                                    \
    X(filter_to_remove_icon, "view-hidden")                                                   \
    X(sort_column_icon, "view-sort-ascending")                                                \
    X(sort_asc_icon, "view-sort-ascending")                                                   \
    X(sort_desc_icon, "view-sort-descending")                                                 \
    X(rename_columns_icon, "edit-rename")                                                     \
    X(delete_columns_icon, "edit-table-delete-column")                                        \
    X(move_left_column_icon, "go-previous")                                                   \
    X(move_right_column_icon, "go-next")                                                      \
    X(toggle_visible_column_icon, "view-visible")                                             \
    X(convert_column_type_icon, "code-variable")                                              \
    X(split_column_icon, "split")                                                             \
    X(groupby_columns_icon, "view-list-tree")                                                 \
    X(one_hot_icon, "code-block")                                                             \
    X(categorical_map_icon, "code-typedef")                                                   \
    X(change_value_icon, "document-edit")                                                     \
    X(missing_icon, "edit-clear-history")                                                     \
    X(join_icon, "merge")                                                                     \
    X(formula_icon, "insert-math-expression")                                                 \
    X(formula_udf_icon, "code-function")                                                      \
    X(formula_text_icon, "insert-text")                                                       \
    X(formula_statistics_icon, "view-statistics")                                             \
    X(formula_math_icon, "mathmode")                                                          \
    X(formula_logic_icon, "code-class")                                                       \
    X(formula_datetime_icon, "view-calendar-day")                                             \
    X(quick_pivot_icon, "labplot-matrix-new")                                                 \
    X(quick_stats_icon, "view-statistics")                                                    \
    X(profile_icon, "office-chart-bar")                                                       \
    X(analyze_icon, "view-statistics")                                                        \
    X(graph_icon, "office-chart-line")                                                        \
    X(graph_plot_icon, "office-chart-line")                                                   \
    X(graph_bar_icon, "office-chart-bar")                                                     \
    X(graph_barh_icon, "office-chart-bar-percentage")                                         \
    X(graph_hist_icon, "view-object-histogram-linear")                                        \
    X(graph_scatter_icon, "office-chart-scatter")                                             \
    X(graph_boxplot_icon, "office-chart-area")                                                \
    X(model_icon, "applications-science")                                                     \
    X(predict_icon, "kt-start")                                                               \
    X(mlflow_icon, "view-process-tree")                                                       \
    X(jupyter_icon, "story-editor")                                                           \
    X(airflow_icon, "view-task")                                                              \
    X(deploy_icon, "package")                                                                 \
    X(sample_icon, "view-list-details")                                                       \
    X(engine_icon, "run-build-configure")                                                     \
    X(install_driver_icon, "run-build-install")                                               \
    X(new_connection_icon, "network-connect")                                                 \
    X(edit_connection_icon, "document-edit")                                                  \
    X(delete_connection_icon, "network-disconnect")                                           \
    X(exp_conn_visible_icon, "view-visible")                                                  \
    X(exp_conn_invisible_icon, "view-hidden")                                                 \
    X(txt_icon, "format-text-bold")                                                           \
    X(int_icon, "format-number-percent")                                                      \
    X(float_icon, "format-number-percent")                                                    \
    X(date_icon, "view-calendar")                                                             \
    X(bool_icon, "checkmark")

// The client's icon set: one instance, icons_glbl(). GUI thread only.
class IconBank
{
public:
    // Registers the address of each member under its own name, then runs reset_icons, so a new
    // bank is already loaded, with the light theme because is_dark_mode starts as false. A dark
    // start takes a second load after the flag is set. If no GUI application exists yet, a row the
    // theme cannot serve gets a null icon, since no badge can be drawn, and stays null until
    // reset_icons runs again.
    IconBank();

    // Dark icons read well on the dark theme; reset_icons applies a change of this flag.
    bool is_dark_mode = false;

    // Re-reads every icon for the current is_dark_mode.
    void reset_icons();

    // The icon of an attribute name ("settings_icon"); a drawn badge for a name the set lacks.
    QIcon get_icon(const QString &name) const;
    // Tells whether the list has a row of exactly this name, case included, not where its picture
    // came from: start_orange_icon gives true even when the theme lacks kt-start and the member
    // holds a badge. As get_icon answers an unlisted name with a badge too, this is how to tell
    // the two cases apart.
    bool has_icon(const QString &name) const;
    // Hash keys come in no fixed order, so they are sorted to give the same result on every call.
    // The order is by character code: activity_icon, then activity_icon_with_comment, then
    // activity_log_icon, as i sorts before l.
    QStringList icon_names() const;

    // A plain badge with the first letter of name, in the current theme's colour.
    QIcon drawn_icon(const QString &name) const;

// Here a row yields only a field: X(back_icon, "go-previous") becomes QIcon back_icon; and the
// theme name is dropped. The constructor expands the same rows to register back_icon by name, and
// reset_icons expands them to load go-previous into it, so one new row is enough to add an icon.
// The helper macro is undefined after use to keep its name out of files that include this header.
#define ZLV_DECLARE_ICON(name, theme_name) QIcon name;
    // Names must be unique, as two rows with one name would declare the same field twice and fail
    // to compile. Theme names may repeat: launch_icon and start_icon both load
    // media-playback-start and differ only when the theme lacks it, where their badges show L and
    // S. A value written to a field from outside lasts until the next reset_icons, which assigns
    // all of them again.
    ZLV_ICON_LIST(ZLV_DECLARE_ICON)
#undef ZLV_DECLARE_ICON

private:
    // Picks the picture for one row but stores nothing; reset_icons assigns the result, after
    // setting the search paths and theme name this lookup relies on. With a GUI application the
    // two exp_conn names get a drawn strip and skip the theme. Otherwise the theme is asked, and
    // an icon that is null or offers no sizes is replaced by a badge. The badge is made from name,
    // not theme_name, so a missing go-previous for back_icon shows B, not G.
    QIcon _load(const QString &name, const QString &theme_name) const;

    // Maps a row's name to the address of a field of this same object, and owns nothing. It is
    // filled once in the constructor; reset_icons assigns new icons into the same fields, so the
    // pointers stay valid and get_icon returns the new pictures at once. A copied bank would still
    // point at the fields of the original, so pass the bank by reference. A name without an entry
    // yields a null pointer, on which get_icon draws a badge.
    QHash<QString, QIcon *> _by_name;
};

// The bank is a static local, built on the first call and the same object on each later one, so
// make that first call once the GUI application exists, or badges come out null. Icons taken from
// it are copies: a badge already given to a button keeps its old colour after reset_icons until
// the button is given the icon again.
IconBank &icons_glbl();
