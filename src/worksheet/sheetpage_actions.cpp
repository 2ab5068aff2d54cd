// The worksheet page's actions, their placement in the main window and the toolbar reset.
#include "sheetpage.h"

#include "columnview.h"
#include "modelcommands.h"
#include "sheetrules.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "common/commonwidgets_statusbar.h"
#include "foundation/exceptionhook.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAction>
#include <QProgressBar>

#include <functional>

namespace {

// One declaration of a page action; empty texts and names leave the field unset.
struct ActionDecl
{
    // The one field without a default, so every declaration has to name its action. The text
    // fields are borrowed pointers: whatever they point to has to live until the loop in
    // _create_actions has turned them into QStrings.
    const char *name;
    const char *text = nullptr;
    // A pointer to member rather than an icon: it says which icon of the bank to use, and the loop
    // in _create_actions resolves it against the page's own icons object. Null means the action
    // gets no icon.
    QIcon IconBank::*icon = nullptr;
    // The page comes in as an argument, so the table itself is not bound to a page. Left empty for
    // entries that only group others, such as steps_main or cell_popup, and then the action gets
    // no handler.
    std::function<void(WSTab *)> on_action;
    const char *tooltip = nullptr;
    const char *shortcut = nullptr;
    const QString *location = nullptr;
    // The three parents refer to other actions by name. In the table a parent stands before its
    // children, for example data_prep before sort_column, and a new entry should keep to that
    // order.
    const char *menu_parent = nullptr;
    const char *toolbar_parent = nullptr;
    const char *popup_parent = nullptr;
    // Set on exactly those actions that others name as toolbar_parent: analyze, data_prep, steps
    // and the activity and worker actions. An entry that becomes a toolbar parent needs it as
    // well.
    bool drop_down = false;
};

// Adapts a handler without parameters to the table's signature. A member pointer loses default
// arguments, so on_activity, which has two parameters with defaults, cannot go through here and is
// called from a lambda in the table instead.
std::function<void(WSTab *)> call(void (WSTab::*handler)())
{
    return [handler](WSTab *page) { (page->*handler)(); };
}

// Lets many menu entries share start_cloud_worker_config_task: the task is captured by value, so
// each entry carries its own and no separate handler method is needed per entry.
std::function<void(WSTab *)> config_task(CloudWorkerConfigTask task)
{
    return [task](WSTab *page) { page->start_cloud_worker_config_task(task); };
}

// Goes through _start_activity_task, which forces the pane open. Choosing one of the filtered
// views therefore never closes the pane, unlike the activity action itself, which toggles it.
std::function<void(WSTab *)> activity_task(ColabTask task)
{
    return [task](WSTab *page) { page->_start_activity_task(task); };
}

// Addresses instead of copies: taking the address of a static QString is fine before that string
// has been constructed, and its value is read only when _create_actions dereferences the pointer.
// A copy made here would depend on the initialization order between source files.
const QString *const MAIN_MENU = &TabActionLocation::MAIN_MENU;
const QString *const POPUP = &TabActionLocation::POPUP;

} // namespace

// Works in two steps: a table declares every action of the page, then one loop translates each
// entry into TabActionArgs and registers it with create_action. The loop follows the table from
// top to bottom, so the order of entries is the order of creation.
void WSTab::_create_actions()
{
    using I = IconBank;
    // These four arrays own the characters that the table points to through constData(), so they
    // have to stay alive, and unmodified, until the loop is done. The names go out as Latin-1 and
    // are read back as UTF-8, which gives the same text only for ASCII names.
    const QByteArray activity = ACTIVITY.toLatin1();
    // The _main suffix keeps the main menu heading apart from the action of the same text below
    // it. Both read "Activity", but one is only a parent in the menu while the other has the
    // handler and is the parent in the toolbar. steps_main and steps are split the same way.
    const QByteArray activity_main = (ACTIVITY + QStringLiteral("_main")).toLatin1();
    const QByteArray worker = CLOUD_WORKER_CONFIG.toLatin1();
    const QByteArray worker_main = (CLOUD_WORKER_CONFIG + QStringLiteral("_main")).toLatin1();

    // Designated initializers have to follow the order of the fields in ActionDecl, so moving a
    // field there means reordering the entries here. An action has a single menu_parent; a command
    // that appears under two menus is therefore declared twice under different names with the same
    // handler, as formula under data_prep and formula2 under advanced_main.
    const std::vector<ActionDecl> declarations = {
        // Analyze
        {.name = "analyze", .text = "Analyze", .icon = &I::analyze_icon, .on_action = call(&WSTab::on_analyze),
         .tooltip = "Statistical Analysis", .drop_down = true},
        {.name = "profile", .text = "Profile", .icon = &I::profile_icon, .on_action = call(&WSTab::on_profile),
         .tooltip = "Advanced Data Profiling", .menu_parent = "analyze", .toolbar_parent = "analyze"},
        {.name = "graph", .text = "Graph", .icon = &I::graph_icon, .on_action = call(&WSTab::on_graph),
         .menu_parent = "analyze", .toolbar_parent = "analyze"},
        {.name = "groupby_columns_analyze", .text = "Group By", .icon = &I::groupby_columns_icon,
         .on_action = call(&WSTab::on_group_by), .tooltip = "Group By (Summarize)", .menu_parent = "analyze",
         .toolbar_parent = "analyze"},
        {.name = "stats", .text = "Quick Stats", .icon = &I::quick_stats_icon, .on_action = call(&WSTab::on_quick_stats),
         .tooltip = "Quick Statistics", .menu_parent = "analyze", .toolbar_parent = "analyze"},
        {.name = "pivot", .text = "Quick Pivot", .icon = &I::quick_pivot_icon, .on_action = call(&WSTab::on_quick_pivot),
         .tooltip = "Quick Pivot Table to groupby and summarize", .menu_parent = "analyze",
         .toolbar_parent = "analyze"},
        // Prepare
        {.name = "data_prep", .text = "Prepare", .icon = &I::data_prep_icon, .on_action = call(&WSTab::on_data_prep),
         .tooltip = "Data preparation and cleaning menu", .drop_down = true},
        {.name = "sort_column", .text = "Sort", .icon = &I::sort_column_icon,
         .on_action = [](WSTab *page) { page->on_sort_column(); }, .menu_parent = "data_prep",
         .toolbar_parent = "data_prep"},
        {.name = "sort_asc", .text = "Sort Ascending", .icon = &I::sort_asc_icon, .on_action = call(&WSTab::_on_sort_asc),
         .shortcut = "Ctrl+Down", .location = MAIN_MENU, .menu_parent = "data_prep"},
        {.name = "sort_desc", .text = "Sort Descending", .icon = &I::sort_desc_icon,
         .on_action = call(&WSTab::_on_sort_desc), .shortcut = "Ctrl+Up", .location = MAIN_MENU,
         .menu_parent = "data_prep"},
        {.name = "filter_column", .text = "Filter", .icon = &I::filter_column_icon, .on_action = call(&WSTab::on_filter),
         .shortcut = "Ctrl+F", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "toggle_visible_column", .text = "Show / Hide", .icon = &I::toggle_visible_column_icon,
         .on_action = call(&WSTab::on_toggle_visible_column), .tooltip = "Show / Hide Columns",
         .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "move_left_column", .text = "Move Left", .icon = &I::move_left_column_icon,
         .on_action = call(&WSTab::on_move_column_left), .tooltip = "Move selected column(s) to left",
         .shortcut = "Ctrl+Left", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "move_right_column", .text = "Move Right", .icon = &I::move_right_column_icon,
         .on_action = call(&WSTab::on_move_column_right), .tooltip = "Move selected column(s) to right",
         .shortcut = "Ctrl+Right", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "delete_column", .text = "Delete", .icon = &I::delete_columns_icon,
         .on_action = call(&WSTab::on_delete_column), .tooltip = "Delete selected column", .menu_parent = "data_prep",
         .toolbar_parent = "data_prep"},
        {.name = "rename_column", .text = "Rename", .icon = &I::rename_columns_icon,
         .on_action = call(&WSTab::on_rename_column), .tooltip = "Rename selected column", .shortcut = "Ctrl+R",
         .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "split_column", .text = "Split", .icon = &I::split_column_icon, .on_action = call(&WSTab::on_split_column),
         .tooltip = "Split Column using a certain character or text", .menu_parent = "data_prep",
         .toolbar_parent = "data_prep"},
        {.name = "convert_column_type", .text = "Convert", .icon = &I::convert_column_type_icon,
         .on_action = call(&WSTab::on_convert_column_type), .tooltip = "Convert Data Type",
         .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "missing", .text = "Missing", .icon = &I::missing_icon, .on_action = call(&WSTab::on_handle_missing),
         .tooltip = "Handle missing values", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "groupby_columns_data_prep", .text = "Group By", .icon = &I::groupby_columns_icon,
         .on_action = call(&WSTab::on_group_by), .tooltip = "Group By (Summarize)", .menu_parent = "data_prep",
         .toolbar_parent = "data_prep"},
        {.name = "categorical_map", .text = "Categorical", .icon = &I::categorical_map_icon,
         .on_action = call(&WSTab::on_categorical_map), .tooltip = "Map categorical values to index",
         .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "one_hot", .text = "One Hot", .icon = &I::one_hot_icon, .on_action = call(&WSTab::on_one_hot),
         .tooltip = "One Hot Encoding for Categorical Columns", .menu_parent = "data_prep",
         .toolbar_parent = "data_prep"},
        {.name = "join", .text = "Join", .icon = &I::join_icon, .on_action = call(&WSTab::on_join),
         .tooltip = "Join two Worksheets", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "xl_prep", .text = "Excel Prep", .icon = &I::xl_prep_icon, .on_action = call(&WSTab::on_xl_prep),
         .tooltip = "Data preparation using Excel", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "formula", .text = "Formula", .icon = &I::formula_icon, .on_action = call(&WSTab::on_formula),
         .tooltip = "Add a Formula", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "sql", .text = "Query", .icon = &I::sql_icon, .on_action = call(&WSTab::on_sql),
         .tooltip = "Run SQL query", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "code", .text = "Code", .icon = &I::code_icon, .on_action = call(&WSTab::on_code),
         .tooltip = "Run custom Python code", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        {.name = "open_ai_gpt", .text = "GPT", .icon = &I::open_ai_icon, .on_action = call(&WSTab::on_gpt),
         .tooltip = "Transform data using OpenAI GPT", .menu_parent = "data_prep", .toolbar_parent = "data_prep"},
        // Advanced
        {.name = "advanced_main", .text = "Advanced", .icon = &I::analyze_icon, .location = MAIN_MENU},
        {.name = "formula2", .text = "Formula", .icon = &I::formula_icon, .on_action = call(&WSTab::on_formula),
         .tooltip = "Add a Formula", .menu_parent = "advanced_main"},
        {.name = "sql2", .text = "Query", .icon = &I::sql_icon, .on_action = call(&WSTab::on_sql),
         .tooltip = "Run SQL query", .menu_parent = "advanced_main"},
        {.name = "code2", .text = "Code", .icon = &I::code_icon, .on_action = call(&WSTab::on_code),
         .tooltip = "Run custom Python code", .menu_parent = "advanced_main"},
        {.name = "open_ai_gpt2", .text = "GPT", .icon = &I::open_ai_icon, .on_action = call(&WSTab::on_gpt),
         .tooltip = "Transform data using OpenAI GPT", .menu_parent = "advanced_main"},
        {.name = "model", .text = "Model", .icon = &I::model_icon, .on_action = call(&WSTab::_on_model),
         .tooltip = "Create AI/ML models to predict the unknown", .shortcut = "Ctrl+M",
         .menu_parent = "advanced_main"},
        {.name = "predict", .text = "Predict", .icon = &I::predict_icon, .on_action = call(&WSTab::on_predict),
         .tooltip = "Predict the unknown using AI/ML models", .shortcut = "Ctrl+P", .menu_parent = "advanced_main"},
        // Steps
        {.name = "steps_main", .text = "Steps", .icon = &I::steps_icon, .location = MAIN_MENU},
        {.name = "steps", .text = "Steps", .icon = &I::steps_icon, .on_action = call(&WSTab::on_steps),
         .tooltip = "View and update all the steps executed so far", .menu_parent = "steps_main",
         .drop_down = true},
        {.name = "undo", .text = "Undo", .icon = &I::undo_icon, .on_action = call(&WSTab::on_undo),
         .tooltip = "Undo last step", .shortcut = "Ctrl+Z", .menu_parent = "steps_main", .toolbar_parent = "steps"},
        {.name = "redo", .text = "Redo", .icon = &I::redo_icon, .on_action = call(&WSTab::on_redo),
         .tooltip = "Redo last step that was undone", .shortcut = "Ctrl+Y", .menu_parent = "steps_main",
         .toolbar_parent = "steps"},
        {.name = "activity_log", .text = "Logs", .icon = &I::activity_log_icon, .on_action = call(&WSTab::on_activity_log),
         .menu_parent = "steps_main", .toolbar_parent = "steps"},
        // Activity
        {.name = activity_main.constData(), .text = "Activity", .icon = &I::activity_icon, .location = MAIN_MENU},
        {.name = activity.constData(), .text = "Activity", .icon = &I::activity_icon,
         .on_action = [](WSTab *page) { page->on_activity(); },
         .tooltip = "Open / close activity pane to view system logs and messages from all users",
         .shortcut = "Ctrl+A", .menu_parent = activity_main.constData(), .drop_down = true},
        {.name = "view_user_comments_only", .text = "View user comments only", .icon = &I::filter_to_show_icon,
         .on_action = activity_task(ColabTask::VIEW_COMMENTS),
         .tooltip = "View user comments only, eliminating system activities", .menu_parent = activity_main.constData(),
         .toolbar_parent = activity.constData()},
        {.name = "view_system_activities_only", .text = "View system activities only", .icon = &I::filter_to_show_icon,
         .on_action = activity_task(ColabTask::VIEW_SYS_ALL_ACTIVITY),
         .tooltip = "View system activities only, eliminating user comments", .menu_parent = activity_main.constData(),
         .toolbar_parent = activity.constData()},
        {.name = "view_system_activity_errors_only", .text = "View system activity errors only",
         .icon = &I::filter_to_remove_icon, .on_action = activity_task(ColabTask::VIEW_SYS_ERR_ACTIVITY),
         .tooltip = "View system activities which are about errors only, eliminating all other activities",
         .menu_parent = activity_main.constData(), .toolbar_parent = activity.constData()},
        {.name = "view_all_activity_popup", .text = "View all activities", .icon = &I::activity_icon,
         .on_action = activity_task(ColabTask::VIEW_ALL), .tooltip = "View all activities without any filtering",
         .menu_parent = activity_main.constData(), .toolbar_parent = activity.constData()},
        // Worker
        {.name = worker_main.constData(), .text = "Worker", .icon = &I::cloud_worker_config_icon, .location = MAIN_MENU},
        {.name = worker.constData(), .text = "Worker", .icon = &I::cloud_worker_config_icon,
         .on_action = call(&WSTab::_on_cloud_worker_config_clicked),
         .tooltip = "View and configure Cloud Worker and sampling settings", .menu_parent = worker_main.constData(),
         .drop_down = true},
        {.name = "upload_to_cloud", .text = "Upload To Cloud", .icon = &I::upload_icon,
         .on_action = config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD),
         .tooltip = "Upload your local data to a Cloud Worker and start using advanced features",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        {.name = "load_from_original", .text = "Load fresh data", .icon = &I::cloud_data_icon,
         .on_action = config_task(CloudWorkerConfigTask::LOAD_FROM_ORIGINAL_SOURCE),
         .tooltip = "Load fresh data from its original source and re-apply steps",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        {.name = "refresh_from_cloud", .text = "Reload", .icon = &I::reload_icon, .on_action = call(&WSTab::_on_cloud_reload),
         .tooltip = "Get fresh data from Cloud Worker using sampling settings", .shortcut = "F5",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        {.name = "replicate", .text = "Replicate", .icon = &I::replicate_icon,
         .on_action = config_task(CloudWorkerConfigTask::REPLICATE),
         .tooltip = "Replicate this tab using the same or different Cloud Worker and sampling settings",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        {.name = "change_data_source", .text = "Change Data Source", .icon = &I::cloud_data_icon,
         .on_action = config_task(CloudWorkerConfigTask::CHANGE_DATA_SOURCE),
         .tooltip = "Change data source to read new data", .menu_parent = worker_main.constData(),
         .toolbar_parent = worker.constData()},
        {.name = "change_sampling_settings", .text = "Change Sampling", .icon = &I::sample_icon,
         .on_action = config_task(CloudWorkerConfigTask::CHANGE_SAMPLING_SETTINGS),
         .tooltip = "Change sampling settings to reload fresh data and re-execute steps",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        {.name = "change_engine", .text = "Change Data Engine", .icon = &I::engine_icon,
         .on_action = config_task(CloudWorkerConfigTask::CHANGE_ENGINE),
         .tooltip = "Change data processing engine to reload fresh data and re-execute steps",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        {.name = "change_node", .text = "Change Cloud Worker", .icon = &I::cloud_icon,
         .on_action = config_task(CloudWorkerConfigTask::CHANGE_NODE),
         .tooltip = "Change Cloud Worker to reload fresh data and re-execute steps",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        {.name = "view_node_details", .text = "View Cloud Worker Details", .icon = &I::cloud_icon,
         .on_action = config_task(CloudWorkerConfigTask::VIEW_NODE_DETAILS),
         .tooltip = "View Cloud Worker instance, capacity and worker information",
         .menu_parent = worker_main.constData(), .toolbar_parent = worker.constData()},
        // Deploy, in the Steps menu
        {.name = "export_code", .text = "Deploy", .icon = &I::deploy_icon, .on_action = call(&WSTab::on_export_code),
         .tooltip = "Export code to run on another system and deploy to production", .menu_parent = "steps_main"},
        // Cell pop-up
        {.name = "cell_popup", .location = POPUP},
        {.name = "change_value", .text = "Change Values", .icon = &I::change_value_icon,
         .on_action = call(&WSTab::on_change_value),
         .tooltip = "Change this value to a new one for ALL cells in this column", .location = POPUP,
         .popup_parent = "cell_popup"},
        {.name = "filter_to_remove", .text = "Filter to remove cell value", .icon = &I::filter_to_remove_icon,
         .on_action = call(&WSTab::_on_filter_to_remove), .tooltip = "Filter and remove all rows with this value",
         .location = POPUP, .popup_parent = "cell_popup"},
        {.name = "filter_to_show", .text = "Filter to keep cell value", .icon = &I::filter_to_show_icon,
         .on_action = call(&WSTab::_on_filter_to_show),
         .tooltip = "Filter to remove other values, and only show only this value", .location = POPUP,
         .popup_parent = "cell_popup"},
        {.name = "filter_to_show_l", .text = "Filter to keep <", .icon = &I::filter_to_show_icon,
         .on_action = call(&WSTab::_on_filter_to_show_l), .tooltip = "Filter and only show rows less than this value",
         .location = POPUP, .popup_parent = "cell_popup"},
        {.name = "filter_to_show_le", .text = "Filter to keep <=", .icon = &I::filter_to_show_icon,
         .on_action = call(&WSTab::_on_filter_to_show_le),
         .tooltip = "Filter and only show rows less than or equal to this value", .location = POPUP,
         .popup_parent = "cell_popup"},
        {.name = "filter_to_show_g", .text = "Filter to keep >", .icon = &I::filter_to_show_icon,
         .on_action = call(&WSTab::_on_filter_to_show_g),
         .tooltip = "Filter and only show rows greater than this value", .location = POPUP,
         .popup_parent = "cell_popup"},
        {.name = "filter_to_show_ge", .text = "Filter to keep >=", .icon = &I::filter_to_show_icon,
         .on_action = call(&WSTab::_on_filter_to_show_ge),
         .tooltip = "Filter and only show rows greater than or equal to this value", .location = POPUP,
         .popup_parent = "cell_popup"},
        {.name = "filter_in_popup", .text = "Filter menu", .icon = &I::filter_column_icon,
         .on_action = call(&WSTab::on_filter), .tooltip = "Open filter menu", .location = POPUP,
         .popup_parent = "cell_popup"},
    };

    // Constructing from a null pointer is handled here once, so an unset text or shortcut becomes
    // a null QString.
    const auto text = [](const char *value) { return value ? QString::fromUtf8(value) : QString(); };
    // Parents are optional strings, so that "no parent" stays distinct from a parent with an empty
    // name.
    const auto name = [](const char *value) { return value ? std::optional<QString>(QString::fromUtf8(value)) : std::nullopt; };
    for (const ActionDecl &decl : declarations) {
        // A fresh object for each entry: fields that the declaration leaves unset fall back to the
        // defaults of TabActionArgs and never keep a value from the previous action.
        TabActionArgs args;
        args.text = text(decl.text);
        // Applying a null member pointer with .* is undefined behaviour, so entries without an
        // icon, such as cell_popup, have to be skipped.
        if (decl.icon)
            args.icon = icons.*(decl.icon);
        // The handler is copied into the closure because the table is destroyed at the end of this
        // method, long before the user triggers the action. The test keeps an empty std::function
        // from being wrapped, since calling one throws std::bad_function_call.
        if (decl.on_action)
            args.on_action = [page = this, handler = decl.on_action] { handler(page); };
        // Without a location the default of TabActionArgs applies. analyze, for example, leaves it
        // unset, while sort_asc asks for the main menu and has no toolbar parent.
        if (decl.location)
            args.location = *decl.location;
        args.tooltip = text(decl.tooltip);
        args.shortcut = text(decl.shortcut);
        args.menu_parent_name = name(decl.menu_parent);
        args.toolbar_parent_name = name(decl.toolbar_parent);
        args.popup_parent_name = name(decl.popup_parent);
        args.add_drop_down_menu_to_toolbar = decl.drop_down;
        // The name given here is the key by which the rest of the page finds the action:
        // reset_toolbar_actions compares against it and gained_focus enables "model" through it.
        // Renaming an entry means changing those places too.
        create_action(QString::fromUtf8(decl.name), args);
    }
}

// ---------------------------------------------------------------------------------------------
// Placement and the toolbar

void WSTab::insert_actions()
{
    Tab::insert_actions();
    // A page may have no user interface yet; it then gets just the placement of the base class,
    // and the filter actions are connected on a later call that finds ui set.
    if (!ui)
        return;
    ui->insert_actions();
    // Connected once for the page's life: a trigger reaches its handler once, however often the
    // page becomes current again.
    if (!_hist_filters_connected) {
        // A flag of the page is needed because Qt::UniqueConnection does not work for lambdas:
        // connecting again on each insertion would run the filter twice on the second visit, three
        // times on the third, and so on.
        _hist_filters_connected = true;
        // Passing this as the context object ties the connection to the page, so Qt drops it when
        // the page is destroyed and the captured pointer is not used afterwards.
        connect(ui->action_filter_hist_show_low, &QAction::triggered, this,
                [this] { run_guarded("the histogram's filter", [this] { _on_filter_hist_low(); }); });
        connect(ui->action_filter_hist_show_high, &QAction::triggered, this,
                [this] { run_guarded("the histogram's filter", [this] { _on_filter_hist_high(); }); });
    }
}

TabNameRightClickActions WSTab::get_tab_name_right_click_actions()
{
    // None of these three names is declared in _create_actions; rename_column there is a different
    // action that works on a column, not on the tab.
    return {QStringList{QStringLiteral("save"), QStringLiteral("save_as"), QStringLiteral("rename")}, std::nullopt};
}

QStringList WSTab::get_mainframe_actions_to_hide() const
{
    // An empty list: this page asks for none of the main window's actions to be hidden.
    return {};
}

void WSTab::remove_actions()
{
    // The counterpart of insert_actions, in the same order. The connections to the histogram
    // filter actions are left in place, which is why their flag is not cleared here.
    Tab::remove_actions();
    if (ui)
        ui->remove_actions();
}

void WSTab::reset_toolbar_actions()
{
    // The base class goes first so that the visibilities and the icon set below have the last
    // word.
    Tab::reset_toolbar_actions();

    // Exactly one of upload, load_fresh and with_worker ends up true. With a node the worker
    // entries show; without one, load_from_original shows if the original source can be read
    // again, and otherwise upload_to_cloud does. A page on a local file without a node thus offers
    // only the upload.
    const bool has_node = bool(node);
    bool loadable = false;
    // With a node the answer would not change any of the three results, so the comparison of
    // connections is skipped.
    if (!has_node)
        loadable = _has_loadable_original_conn_conf();
    const bool upload = !has_node && !loadable;
    const bool load_fresh = !has_node && loadable;
    const bool with_worker = has_node;

    // Built once and shared by all pages. These have to match the names in _create_actions: an
    // entry for a worker that is added there but not here would keep its visibility whether or not
    // the page has a node.
    static const QStringList worker_entries = {
        QStringLiteral("refresh_from_cloud"), QStringLiteral("replicate"),     QStringLiteral("change_data_source"),
        QStringLiteral("change_node"),        QStringLiteral("change_engine"), QStringLiteral("change_sampling_settings"),
        QStringLiteral("view_node_details"),
    };
    // Actions whose name matches no branch are left as the base class set them.
    for (const std::unique_ptr<TabAction> &tab_action : tab_action_list) {
        const QString &action_name = tab_action->name;
        if (action_name == QLatin1String("upload_to_cloud")) {
            if (tab_action->popup_action)
                tab_action->popup_action->setVisible(upload);
        } else if (action_name == QLatin1String("load_from_original")) {
            if (tab_action->popup_action)
                tab_action->popup_action->setVisible(load_fresh);
        } else if (worker_entries.contains(action_name)) {
            tab_action->popup_action->setVisible(with_worker);
        } else if (action_name == ACTIVITY) {
            // Only the switch to the icon with a comment mark happens here. Without comments from
            // others the icon stays as it was after the base class reset.
            if (wsm && wsm->has_others_comment_in_activities())
                change_action_icon(action_name, icons.activity_icon_with_comment);
        }
    }
}

void WSTab::gained_focus()
{
    Tab::gained_focus();
    // Has to follow the base class call, because _show_shape writes nothing unless has_focus()
    // says that this page has the focus.
    _show_shape();
    // A model may still be building when the user comes back to the page: its action is enabled
    // again and the progress bar is shown again, so that the running work stays visible and
    // reachable.
    if (model_commands().building_model) {
        set_action_enabled(QStringLiteral("model"), true);
        if (ui)
            ui->progress_bar->setVisible(true);
    }
}

void WSTab::lost_focus()
{
    Tab::lost_focus();
    // The next page shows its own size, or none.
    if (ZLVStatusBar *bar = statusbar())
        bar->set_shape_text(QString());
}

void WSTab::_show_shape()
{
    ZLVStatusBar *bar = statusbar();
    // The status bar is shared by the pages, so a page without the focus must not overwrite the
    // text of the current one. A focus state that is not known counts as no focus.
    if (!bar || !has_focus().value_or(false))
        return;
    // Null if any link of the chain is missing. Once df is known to be set, wsm and ws are too,
    // which is why the rest of the method uses wsm->ws without testing it again.
    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : DataFrame::Ptr();
    // Clears the text instead of just returning, or the bar would go on showing the size of a
    // sheet that is gone.
    if (!df || state() == TabState::DELETED) {
        bar->set_shape_text(QString());
        return;
    }
    const DataFrame::Ptr original = wsm->ws->original_df.get();
    // The number of rows drawn from the source, before the steps changed them. If a sample of 1000
    // rows was filtered down to 200, original_df still gives 1000 while df gives 200; without an
    // original the current frame stands in.
    const qint64 sample_rows = original ? original->row_count() : df->row_count();
    const auto [source_rows, source_rows_exact] = _source_rows();
    QString text;
    // A count from a worker is used only while the page has a node; one left in the sheet without
    // a node is ignored.
    const std::optional<qint64> node_rows = node ? wsm->ws->node_rows : std::nullopt;
    // With load steps alone the result is the source itself, so the numbers of _source_rows serve
    // in the other branch.
    if (node_rows && !sheetrules::without_load_steps(wsm->ws->step_list).isEmpty()) {
        // The worker counted the result of its recipe: the size of what the sample was drawn from.
        text = sheetrules::shape_text(df->row_count(), df->column_count(), df->row_count(), *node_rows, true, true);
    } else {
        // Here the total is that of the source, before any step. With 200 rows left of a sample of
        // 1000 from a source of 50000, the call passes 200, 1000 and 50000, and the last argument
        // tells whether the steps keep the row count. The branch above passes 200 as the sample
        // size as well, because its total already includes the steps.
        text = sheetrules::shape_text(df->row_count(), df->column_count(), sample_rows, source_rows, source_rows_exact,
                                      sheetrules::steps_keep_rows(wsm->ws->step_list));
    }
    // On a Cloud Worker the engine decides what the steps can do and how far they scale.
    if (node)
        text += QStringLiteral("   |   Engine: ") + sheetrules::engine_text(node_eng_conf, wsm->ws->step_list);
    bar->set_shape_text(text);
}

// Returns the row count of the source and whether that count is exact. Zero with false stands for
// "not known".
std::pair<qint64, bool> WSTab::_source_rows() const
{
    if (!wsm || !wsm->ws)
        return {0, false};
    // The sample is complete when the app sets no row limit and no node sampling applies;
    // sample_size_node matters only if there is a node. A file of 12000 rows loaded that way gives
    // 12000 and true, whatever total_rows says.
    const SamplingSettingsPtr &settings = wsm->ws->sampling_settings;
    // A sample of every row counts the source: an estimate made before says less.
    if (settings && !settings->app_row_limit() && !(node && settings->sample_size_node)) {
        const DataFrame::Ptr original = wsm->ws->original_df.get();
        // The original frame comes first because steps such as a filter may have removed rows from
        // df, which would make the source look smaller than it is.
        const DataFrame::Ptr df = original ? original : wsm->ws->df.get();
        if (df)
            return {df->row_count(), true};
    }
    // Tested this late because the condition above already allows for null settings; without them
    // there is no stored total to fall back on.
    if (!settings)
        return {0, false};
    // The stored total may be an estimate; the flag next to it says so and travels with it to the
    // caller.
    return {settings->total_rows, settings->total_rows_exact};
}

void WSTab::_announce_counted_source_rows()
{
    const auto [rows, exact] = _source_rows();
    const ConnConfPtr source = _original_conn_conf();
    // Only a firm count is announced. Estimates are held back, and so is a count of zero, and
    // without a connection there is nothing to attach the number to. The node goes along as it is,
    // so it is null for a page without one.
    if (exact && rows > 0 && source)
        appstatus.signal_registry->on_source_rows_counted(node, source, rows);
}

ConnConfPtr WSTab::_original_conn_conf() const
{
    // The connection of the load step wins over the page's own, since conn_conf may by now
    // describe a different place than the one the data first came from. The result can be null, so
    // both callers test it.
    if (wsm && wsm->ws && wsm->ws->load_step_conn_conf)
        return wsm->ws->load_step_conn_conf;
    return conn_conf;
}

bool WSTab::_has_loadable_original_conn_conf() const
{
    const ConnConfPtr original = _original_conn_conf();
    // Without both connections there is nothing to compare, and if they are the same the page
    // already reads from its original source. The pointer comparison comes before equals() and
    // settles the case where both are one object.
    if (!original || !conn_conf || original == conn_conf || original->equals(*conn_conf))
        return false;
    // Local files and in-memory data do not count as loadable, so a page whose data began there is
    // offered upload_to_cloud in reset_toolbar_actions, not load_from_original.
    return original->conn_type != ZLVConn::LOCAL_FILE && original->conn_type != ZLVConn::IN_MEMORY;
}

// ---------------------------------------------------------------------------------------------
// The activity pane

void WSTab::_refresh_activity_pane(ColabTask task)
{
    // Its own visibility: the pane counts as shown on a page that is not current too.
    if (ui && !ui->right_section_widget->isHidden())
        ui->colab_widget->initialize(wsm, task);
}

void WSTab::on_activity(ColabTask task, bool force_to_visible)
{
    if (!ui)
        return;
    // Two modes: forced, the pane ends up open whatever its state; otherwise it toggles, since
    // isHidden() is true for a closed pane and becomes the new visibility.
    if (force_to_visible)
        ui->right_section_widget->setVisible(true);
    else
        ui->right_section_widget->setVisible(ui->right_section_widget->isHidden());
    // Has to come after the visibility change, because the refresh skips a hidden pane. Opening
    // therefore loads the requested view, and toggling the pane closed loads nothing.
    _refresh_activity_pane(task);
}

void WSTab::_start_activity_task(ColabTask task)
{
    // Forces the pane open: a toggle would close an open pane when the user merely picks another
    // view in it.
    on_activity(task, true);
}
