/*
 * Builds and runs a page on which the user writes Python or SQL, or requests it from a
 * text-to-code service, tries it on sampled worksheet rows and hands it to the worksheet. A
 * successful test that returned a table leaves a copy of its code, language and engine, and
 * applying sends only that copy, while it still matches the page. Edits, engine changes and new
 * answers discard it. Tests and requests share one busy flag, and starting either also marks the
 * worksheet not ready, so every way out of a job has to give both back.
 */
#include "codepage.h"

#include "codeops.h"

#include "foundation/appsettings.h"
#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/savemode.h"
#include "foundation/shared.h"

#include "common/commonwidgets_editors.h"

#include "platformbase/iconbank.h"

#include "cloud/workerfleet.h"

#include "worksheet/gridmodel.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSplitter>
#include <QTableView>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The clock gives milliseconds; three zeros are added to fill a six-digit fraction, so second
// 30.123 is written as 30.123000.
QString now_text()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("000");
}

// The vertical stretch decides how the splitter shares out spare height: with the values used
// below, an editor (3) grows faster than the table (2) and the console (1).
void set_policy(QWidget *widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical, int vertical_stretch)
{
    QSizePolicy policy(horizontal, vertical);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(vertical_stretch);
    widget->setSizePolicy(policy);
}

} // namespace

CodeTab::CodeTab(int tab_id, const QString &tab_name, WSTab *parent_sheetpage, const QString &mode, TabState state,
                 const QString &tool_tip) :
    Tab(tab_id, tab_name, tool_tip, state),
    parent_sheetpage(parent_sheetpage),
    wsm(parent_sheetpage ? parent_sheetpage->wsm : nullptr),
    parent_sheetpage_id(parent_sheetpage ? parent_sheetpage->tab_id : -1)
{
    // The initialisers above accept a missing parent, so this check can report it with a ZLVError
    // instead of a null pointer being followed.
    if (!parent_sheetpage || !wsm)
        throw ZLVError(QStringLiteral("A code page needs a worksheet page"));
    // The hooks that init() runs read the mode.
    _switch_mode(mode);
    // Without a configuration the engine type stays unset, and open() then words its hint as for
    // Pandas.
    if (parent_sheetpage->node_eng_conf)
        node_engine_type = parent_sheetpage->node_eng_conf->eng_type;
    // The sample, the tests, the generated SQL and the applied step all take this one name, so
    // code that was tested names the same table when it is applied.
    sql_table_name = codeops::sql_table_name(parent_sheetpage->tab_name());
}

CodeTab::~CodeTab() = default;

// Exactly one of three known modes sets flags; an unknown one leaves them all false, and the
// methods that build the widgets and the actions refuse it with an error. is_gpt marks the kind of
// page, while is_python and is_sql tell the language in use.
void CodeTab::_switch_mode(const QString &new_mode)
{
    mode = new_mode;
    is_python = is_sql = is_gpt = false;
    if (new_mode == QLatin1String("python")) {
        is_python = true;
    } else if (new_mode == QLatin1String("sql")) {
        is_sql = true;
    } else if (new_mode == QLatin1String("gpt")) {
        is_gpt = true;
        // A gpt page starts in Python. Changing its language later goes through
        // _switch_gpt_engine(), which swaps the two language flags and leaves is_gpt alone.
        is_python = true;
    }
}

// --- widgets and actions --------------------------------------------------------------------

void CodeTab::_create_widgets()
{
    if (!is_python && !is_sql && !is_gpt)
        throw ZLVError(QStringLiteral("Unknown coding mode ") + mode);
    QWidget *page = tab_widget;
    page->setContentsMargins(0, 0, 0, 0);
    vertical_layout = new QVBoxLayout(page);
    vertical_layout->setObjectName(QStringLiteral("vertical_layout"));
    splitter = new QSplitter(Qt::Vertical, page);
    splitter->setObjectName(QStringLiteral("splitter"));

    code_result_table_view = new QTableView(splitter);
    code_result_table_view->setObjectName(QStringLiteral("code_result_table_view"));
    code_result_table_view->setContentsMargins(0, 0, 0, 0);
    set_policy(code_result_table_view, QSizePolicy::Preferred, QSizePolicy::Preferred, 2);
    code_result_table_view_font = QFont();
    code_result_table_view->setFont(code_result_table_view_font);
    code_result_table_view->verticalHeader()->setDefaultSectionSize(code_result_table_view_font.pointSize() + 10);
    splitter->addWidget(code_result_table_view);

    // The request field and both editors exist in every mode and are only hidden where they do not
    // apply. Other methods can therefore use them without a null check, and a gpt page can change
    // its language without building anything.
    gpt_text_edit = new QPlainTextEdit(splitter);
    gpt_text_edit->setObjectName(QStringLiteral("gpt_text_edit"));
    set_policy(gpt_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 2);
    change_font_size(gpt_text_edit, {.increment_size = 4});
    splitter->addWidget(gpt_text_edit);
    gpt_text_edit->setVisible(is_gpt);

    advanced_button = new QToolButton(splitter);
    advanced_button->setObjectName(QStringLiteral("advanced_button"));
    advanced_button->setText(QStringLiteral("Advanced"));
    advanced_button->setStyleSheet(QStringLiteral("border: none;"));
    advanced_button->setCheckable(true);
    advanced_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The arrow is also the stored state of the advanced options: right means closed, down means
    // open. advanced_options_on() reads it from here.
    advanced_button->setArrowType(Qt::RightArrow);
    change_font_size(advanced_button, {.increment_size = 1});
    set_policy(advanced_button, QSizePolicy::Preferred, QSizePolicy::Fixed, 0);
    splitter->addWidget(advanced_button);
    advanced_button->setVisible(is_gpt);

    code_sql_text_edit = new ZLVSQLTextEdit(splitter);
    code_sql_text_edit->setObjectName(QStringLiteral("code_sql_text_edit"));
    set_policy(code_sql_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 3);
    splitter->addWidget(code_sql_text_edit);
    code_sql_text_edit->setVisible(is_sql);

    code_python_text_edit = new ZLVCodeTextEdit(splitter);
    code_python_text_edit->setObjectName(QStringLiteral("code_python_text_edit"));
    set_policy(code_python_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 3);
    splitter->addWidget(code_python_text_edit);
    code_python_text_edit->setVisible(is_python);

    test_code_group_widget = new QWidget(splitter);
    set_policy(test_code_group_widget, QSizePolicy::Preferred, QSizePolicy::Fixed, 1);
    test_code_group_h_layout = new QHBoxLayout(test_code_group_widget);
    test_code_group_h_layout->setObjectName(QStringLiteral("test_code_group_h_layout"));
    test_code_group_h_layout->setContentsMargins(0, 5, 0, 5);
    // Adds to the end of the row, so the order of the calls below is the order of the controls
    // from left to right.
    const auto add_item = [this](QWidget *widget, const QString &name, QSizePolicy::Policy horizontal) {
        widget->setObjectName(name);
        set_policy(widget, horizontal, QSizePolicy::Fixed, 0);
        test_code_group_h_layout->addWidget(widget);
    };
    gpt_engine_label = new QLabel(QStringLiteral("GPT Code:"), test_code_group_widget);
    add_item(gpt_engine_label, QStringLiteral("gpt_engine_label"), QSizePolicy::Fixed);
    gpt_engine_combo = new QComboBox(test_code_group_widget);
    add_item(gpt_engine_combo, QStringLiteral("gpt_engine_combo"), QSizePolicy::Fixed);
    test_label = new QLabel(QStringLiteral("Test using"), test_code_group_widget);
    add_item(test_label, QStringLiteral("test_label"), QSizePolicy::Fixed);
    sampling_combo = new QComboBox(test_code_group_widget);
    add_item(sampling_combo, QStringLiteral("sampling_combo"), QSizePolicy::Fixed);
    sample_size_edit = new QLineEdit(test_code_group_widget);
    // Only the width is limited; 16777215 is the largest size Qt gives a widget, so the height
    // stays free.
    sample_size_edit->setMaximumSize(55, 16777215);
    add_item(sample_size_edit, QStringLiteral("sample_size_edit"), QSizePolicy::Fixed);
    rows_label = new QLabel(test_code_group_widget);
    add_item(rows_label, QStringLiteral("rows_label"), QSizePolicy::Fixed);
    engine_combo = new QComboBox(test_code_group_widget);
    add_item(engine_combo, QStringLiteral("engine_combo"), QSizePolicy::Fixed);
    test_code_button = new QPushButton(icons.test_icon, is_sql ? QStringLiteral("Test SQL") : QStringLiteral("Test Code"),
                                       test_code_group_widget);
    add_item(test_code_button, QStringLiteral("test_code_button"), QSizePolicy::Preferred);
    apply_code_button = new QPushButton(icons.checked_icon,
                                        is_sql ? QStringLiteral("Apply SQL") : QStringLiteral("Apply Code"),
                                        test_code_group_widget);
    add_item(apply_code_button, QStringLiteral("apply_code_button"), QSizePolicy::Preferred);
    cancel_button = new QPushButton(icons.cancel_icon, QStringLiteral("Cancel"), test_code_group_widget);
    add_item(cancel_button, QStringLiteral("cancel_button"), QSizePolicy::Preferred);
    test_code_group_h_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed));
    splitter->addWidget(test_code_group_widget);

    console_text_edit = new QPlainTextEdit(splitter);
    console_text_edit->setObjectName(QStringLiteral("console_text_edit"));
    console_text_edit->setReadOnly(true);
    console_text_edit->setFrameShape(QFrame::NoFrame);
    console_text_edit->setFrameShadow(QFrame::Plain);
    console_text_edit->setAutoFillBackground(false);
    console_text_edit->setBackgroundVisible(false);
    set_policy(console_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 1);
    splitter->addWidget(console_text_edit);
    vertical_layout->addWidget(splitter);

    connect(test_code_button, &QPushButton::clicked, this, [this] { run_guarded("code page", [this] { _on_test_code(); }); });
    connect(apply_code_button, &QPushButton::clicked, this, [this] { run_guarded("code page", [this] { _on_apply_code(); }); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { run_guarded("code page", [this] { _on_cancel(); }); });
    connect(code_result_table_view->horizontalHeader(), &QHeaderView::sectionDoubleClicked, this,
            [this](int section) { _on_table_double_clicked(section); });
    // The box is filled before its signal is connected. The first entry already changes the
    // current text, and _on_gpt_engine_changed() would then run for pages of every mode and turn
    // an SQL page into a Python one.
    gpt_engine_combo->addItem(icons.code_icon, GPT_PYTHON);
    gpt_engine_combo->addItem(icons.sql_icon, GPT_SQL);
    gpt_engine_combo->setCurrentText(GPT_PYTHON);
    connect(gpt_engine_combo, &QComboBox::currentTextChanged, this,
            [this](const QString &text) { run_guarded("code page", [this, text] { _on_gpt_engine_changed(text); }); });
    connect(advanced_button, &QToolButton::pressed, this, [this] { run_guarded("code page", [this] { _on_advanced_button(); }); });
    // A tested copy stands only for the text, language and engine it ran with.
    connect(code_python_text_edit, &QPlainTextEdit::textChanged, this, [this] { _drop_tested_code(); });
    connect(code_sql_text_edit, &QPlainTextEdit::textChanged, this, [this] { _drop_tested_code(); });
    connect(engine_combo, &QComboBox::currentTextChanged, this, [this] { _drop_tested_code(); });
    // The arrow was just set to closed, so one call opens the options of a gpt page. Other pages
    // count as open whatever the arrow shows, and the call changes nothing visible for them.
    if (appsettings.gpt__advanced_on())
        _on_advanced_button();
    // Needed also when the setting is off: it hides the advanced widgets of a gpt page and sets
    // the comment marker, the row label and the error icon for the language.
    _update_widget_visibility();
}

void CodeTab::_create_actions()
{
    QString menu_text;
    QString test_text;
    QString apply_text;
    // is_gpt has to be tested first, because a gpt page has is_python set as well and would
    // otherwise get the Python captions.
    if (is_gpt) {
        menu_text = QStringLiteral("GPT");
        test_text = QStringLiteral("Test GPT");
        apply_text = QStringLiteral("Appy GPT");
    } else if (is_sql) {
        menu_text = QStringLiteral("SQL");
        test_text = QStringLiteral("Test SQL");
        apply_text = QStringLiteral("Appy SQL");
    } else if (is_python) {
        menu_text = QStringLiteral("Python Code");
        test_text = QStringLiteral("Test Code");
        apply_text = QStringLiteral("Appy Code");
    } else {
        throw ZLVError(QStringLiteral("Unknown coding mode ") + mode);
    }
    create_action(QStringLiteral("code_menu"),
                  {.text = menu_text, .icon = icons.code_icon, .location = TabActionLocation::MAIN_MENU});
    create_action(QStringLiteral("test"), {.text = test_text,
                                          .icon = icons.test_icon,
                                          .on_action = [this] { _on_test_toolbar(); },
                                          .tooltip = QStringLiteral("Test (Shift + F10)"),
                                          .shortcut = QStringLiteral("Shift+F10"),
                                          .menu_parent_name = QStringLiteral("code_menu")});
    create_action(QStringLiteral("apply"), {.text = apply_text,
                                           .icon = icons.checked_icon,
                                           .on_action = [this] { _on_apply_toolbar(); },
                                           .tooltip = QStringLiteral("Clos the tab and apply changes to the worksheet"),
                                           .menu_parent_name = QStringLiteral("code_menu")});
    create_action(ACTION_CANCEL, {.text = QStringLiteral("Cancel"),
                                  .icon = icons.cancel_icon,
                                  .on_action = [this] { _on_cancel(); },
                                  .tooltip = QStringLiteral("Cancel and close this tab"),
                                  .menu_parent_name = QStringLiteral("code_menu")});
}

QIcon CodeTab::icon() const
{
    // Tested before the languages, so a gpt page keeps its icon whichever language it is switched
    // to.
    if (is_gpt)
        return icons.open_ai_icon;
    if (is_sql)
        return icons.sql_icon;
    if (is_python)
        return icons.code_icon;
    return {};
}

QStringList CodeTab::get_mainframe_actions_to_hide() const
{
    return {QStringLiteral("copy"),   QStringLiteral("paste"),        QStringLiteral("save"),
            QStringLiteral("save_as"), QStringLiteral("save_toolbar"), QStringLiteral("rename"),
            QStringLiteral("export_data"), QStringLiteral("apply_steps")};
}

QString CodeTab::current_code() const
{
    // On a gpt page this follows the language chosen in the GPT box, so testing, applying and the
    // comparison with the tested copy all look at the editor the user sees.
    return is_sql ? code_sql_text_edit->toPlainText() : code_python_text_edit->toPlainText();
}

bool CodeTab::run_on_node() const
{
    // The entry's text is the state itself; the box is read also while it is hidden. Before open()
    // has filled it the text is empty and the answer is false.
    return engine_combo->currentText() == RUN_ON_NODE;
}

bool CodeTab::node_available() const
{
    return wsm && wsm->node;
}

bool CodeTab::advanced_options_on() const
{
    // Pages of the other modes have no such switch and count as open, which keeps their editor,
    // test controls and console visible.
    return !is_gpt || advanced_button->arrowType() == Qt::DownArrow;
}

void CodeTab::_on_advanced_button()
{
    // The arrow has to turn first, since the lines below ask advanced_options_on() again and
    // expect the new state. A right arrow turns down, the answer becomes true, and true is then
    // stored if the setting was false.
    advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    if (appsettings.gpt__advanced_on() != advanced_options_on())
        appsettings.gpt__advanced_on(advanced_options_on());
    _update_widget_visibility();
}

void CodeTab::_update_widget_visibility()
{
    // Two conditions meet here: the language picks the editor, and the advanced options decide
    // whether an editor, the test controls and the console show at all. The language flags have to
    // be up to date before this runs.
    const bool advanced = advanced_options_on();
    code_python_text_edit->setVisible(is_python && advanced);
    code_sql_text_edit->setVisible(is_sql && advanced);
    test_code_group_widget->setVisible(advanced);
    console_text_edit->setVisible(advanced);
    gpt_engine_label->setVisible(is_gpt && advanced);
    gpt_engine_combo->setVisible(is_gpt && advanced);
    engine_combo->setVisible(is_python);
    if (is_sql) {
        rows_label->setText(QStringLiteral("rows. "));
        code_err_icon_resource = QStringLiteral(":/rc/img/toolbar/sql.png");
        comment_text = QStringLiteral("--");
        // SQL is run on a Cloud Worker, and the user cannot choose since the box is hidden.
        // run_on_node() still reads it, so it has to be set. While the box is empty, before
        // open(), this finds no entry and changes nothing.
        engine_combo->setCurrentText(RUN_ON_NODE);
    } else {
        code_err_icon_resource = QStringLiteral(":/rc/img/toolbar/python.png");
        rows_label->setText(QStringLiteral("rows.   Data engine:"));
        comment_text = QStringLiteral("#");
        engine_combo->setCurrentText(RUN_LOCAL);
    }
}

// --- opening --------------------------------------------------------------------------------

DataFrame::Ptr CodeTab::_worksheet_df() const
{
    // A missing worksheet and a missing table both end as an empty frame, so callers can ask for
    // columns or take a sample without a null check.
    const DataFrame::Ptr df = wsm && wsm->ws ? wsm->ws->df.get() : nullptr;
    return df ? df : DataFrame::empty();
}

// Fills the editors, the boxes and the table after the widgets are built. sample_code is set here
// as the text has_changes() later compares with, so the editors must receive exactly that text.
bool CodeTab::open(const QVariantMap &)
{
    const DataFrame::Ptr df = _worksheet_df();
    QStringList dtypes;
    // Types and labels are listed in the same column order, because first_numeric_column() pairs
    // them by index.
    for (int i = 0; i < df->column_count(); ++i)
        dtypes << df->column(i).dtype_name();
    const QStringList labels = df->column_names();
    if (is_gpt) {
        // There is no sample on a gpt page; has_changes() looks at the generated code instead, so
        // these hints never count as the user's work.
        sample_code.clear();
        code_sql_text_edit->setPlainText(QStringLiteral("-- Type your GPT question and click 'Test GPT' button\n-- You "
                                                        "will see the generated SQL code here.."));
        code_python_text_edit->setPlainText(QStringLiteral("# Type your GPT question and click Test GPT button\n# You "
                                                           "will see the generated Python code here.."));
    } else if (is_sql) {
        sample_code = codeops::sql_sample_code(sql_table_name);
    } else {
        sample_code = codeops::python_sample_code(codeops::first_numeric_column(labels, dtypes));
    }
    QString console = QStringLiteral("Test results will appear here..\nTips: \n- You can double click on a column to "
                                     "append its name to the text editor, or select some some text first to replace. \n");
    if (is_sql) {
        QString current;
        QString recommended;
        // An unset engine counts as Pandas. An engine other than the three named here leaves
        // `current` empty, and then no conversion is announced.
        if (!node_engine_type || *node_engine_type == ZLVEng::PANDAS) {
            current = QStringLiteral("Pandas");
            recommended = QStringLiteral("DASK");
        } else if (*node_engine_type == ZLVEng::AUTO) {
            current = QStringLiteral("Auto (Pandas)");
            recommended = QStringLiteral("DASK");
        } else if (*node_engine_type == ZLVEng::RAPIDS) {
            current = QStringLiteral("RAPIDS");
            recommended = QStringLiteral("RAPIDS+DASK");
        }
        if (!current.isEmpty())
            console += QStringLiteral("- Since %1 cannot run SQL,  your Cloud Worker engine will be converted to %2.\n   "
                                      "You can load your data with a SQL compatible engine at first place to save on "
                                      "the conversion time.")
                           .arg(current, recommended);
        if (std::any_of(labels.cbegin(), labels.cend(), [](const QString &l) { return l.contains(QLatin1Char(' ')); }))
            console += QStringLiteral("\n- Worksheet has column(s) with space in it e.g. \"my column\"\n   Some of our SQL "
                                      "engines have problems with this and we are working on it. \n   If you get SQL "
                                      "errors, please consider renaming first e.g. to \"my_column\"");
    }
    if (!is_gpt) {
        // Both editors get the same sample, although only one is visible, so whichever
        // current_code() reads starts out equal to sample_code.
        code_sql_text_edit->setPlainText(sample_code);
        code_python_text_edit->setPlainText(sample_code);
    }
    code_sql_text_edit->moveCursor(QTextCursor::End);
    code_python_text_edit->moveCursor(QTextCursor::End);
    console_text_edit->setPlainText(console);
    // _update_widget_visibility() ran while this box was still empty, so its choice had no effect
    // and the engine has to be set again once the entries exist.
    engine_combo->addItems({RUN_LOCAL, RUN_ON_NODE});
    engine_combo->setCurrentText(is_sql ? RUN_ON_NODE : RUN_LOCAL);
    sampling_combo->addItems({QStringLiteral("Top"), QStringLiteral("Bottom"), QStringLiteral("Random"),
                              QStringLiteral("All")});
    // The captions double as method names: _on_test_code() turns "Top" into "TOP" for the job and
    // treats "ALL" as a run without a sample size.
    sampling_combo->setCurrentText(QStringLiteral("Top"));
    sample_size_edit->setText(QStringLiteral("10000"));
    refresh_gridmodel();
    gpt_text_edit->setPlaceholderText(
        QStringLiteral("Simply type your GPT request here. Some examples are:\n\nAverage of sales grouped by "
                       "country\nIncome less than average of Switzerland\nUsers older than than Alice's age in "
                       "Wonderland\n...\n\nAnd then click the 'Test GPT' button, or hit Shift + F10 to see the results."));
    return true;
}

bool CodeTab::has_changes()
{
    // On a gpt page the answer is true from the first generated code on, in either language,
    // whether or not it was edited since. Text typed before that does not count.
    if (is_gpt)
        return !gpt_generated_python_code.isEmpty() || !gpt_generated_sql_code.isEmpty();
    return current_code() != sample_code;
}

// --- the result table and the console -------------------------------------------------------

void CodeTab::refresh_gridmodel(bool use_last_test_result)
{
    // A stored test result is shown only if it is asked for and there is one; in every other case
    // the table goes back to the first 10000 rows of the worksheet.
    if (use_last_test_result && last_test_df) {
        // A result without columns is not put into the view: the user gets a warning and the table
        // keeps what it showed before.
        if (last_test_df->column_count() == 0) {
            alertbox->warning(QStringLiteral("Cannot refresh table, dataframe has no columns.\nYou can try "
                                             "print(df.head()) to see what is wrong."),
                              {.custom_pixmap_resource = code_err_icon_resource});
            return;
        }
        update_gridmodel(last_test_df, !is_sql);
        return;
    }
    update_gridmodel(apply_sampling(_worksheet_df(), QStringLiteral("TOP"), 10000));
}

void CodeTab::update_gridmodel(const DataFrame::Ptr &new_df, bool python_code_executed)
{
    // The view must have the new model before the old one goes, and deleteLater() leaves the old
    // one alive until control is back in the event loop. The view is the parent of each model, so
    // the last one is deleted with it.
    ZLVTM *old = gridmodel;
    gridmodel = new ZLVTM(nullptr, new_df);
    gridmodel->setParent(code_result_table_view);
    code_result_table_view->setModel(gridmodel);
    if (old)
        old->deleteLater();
    if (QItemSelectionModel *selection = code_result_table_view->selectionModel())
        selection->clear();
    // A column assigned as in the Python sample lands at the right end. Selecting the last column
    // makes it current, and clearSelection() then removes the highlight without changing the
    // current cell.
    if (python_code_executed && gridmodel->columnCount(QModelIndex()) > 0) {
        code_result_table_view->selectColumn(gridmodel->columnCount(QModelIndex()) - 1);
        code_result_table_view->clearSelection();
    }
}

void CodeTab::add_to_console_text(const QString &message, bool newest_at_top, bool also_show_in_status_bar)
{
    if (message.isEmpty())
        return;
    // The whole text is rebuilt for each message, with the new one above a separator or below the
    // old text. An empty message has returned by now, so no separator stands alone.
    const QString old = console_text_edit->toPlainText();
    console_text_edit->setPlainText(newest_at_top ? message + QStringLiteral("\n\n--- Previous message ---\n") + old
                                                  : old + QLatin1Char('\n') + message);
    if (also_show_in_status_bar)
        show_status_bar(message);
}

void CodeTab::code_not_applied(const QString &reason)
{
    // The code stays as typed; the console says why the worksheet did not take it.
    add_to_console_text(QStringLiteral("The code was not applied to the worksheet:\n")
                            + (reason.isEmpty() ? QStringLiteral("the step failed.") : reason),
                        true, true);
}

void CodeTab::_set_yourself_and_parent_enabled(bool enabled)
{
    // The page's busy flag and the worksheet's ready state change together. The worksheet is
    // shared with other pages, so true may be passed only to end a job that this page started;
    // otherwise another page's job would lose its protection.
    _busy = !enabled;
    if (parent_sheetpage)
        parent_sheetpage->set_ready(enabled);
    code_result_table_view->setEnabled(enabled);
    set_actions_enabled(enabled, QStringList{ACTION_CANCEL});
    // cancel_button is left out, so a running job can still be stopped. The editors are left out
    // too, which is why a finished test compares its code with the text on the page.
    test_code_button->setEnabled(enabled);
    apply_code_button->setEnabled(enabled);
}

// --- testing --------------------------------------------------------------------------------

bool CodeTab::_node_active_check()
{
    // Two separate conditions: the Cloud Worker has to be active, and this worksheet's data has to
    // be on it. Failing the second gives a message here, and nothing is uploaded;
    // _check_for_node() is the one that offers that.
    if (!workerfleet_glbl().verify_wn_is_active())
        return false;
    if (node_available())
        return true;
    alertbox->warning(QStringLiteral("Your data needs to be on a Cloud Worker to use this type coding capabilities. "
                                     "\n\nYou can quickly upload your data and current steps to a Cloud Worker by "
                                     "clicking the worker button on the ")
                          + (parent_sheetpage ? parent_sheetpage->tab_name() : QString())
                          + QStringLiteral(" worksheet tab AND refresh this coding tab by reopening it."),
                      {.title = QStringLiteral("Cloud Worker needed"), .custom_pixmap_resource = code_err_icon_resource});
    return false;
}

void CodeTab::_on_test_toolbar()
{
    // On a gpt page the toolbar action sends the request and runs no code. The generated code is
    // run by the button below the editor, which calls _on_test_code() directly.
    if (is_gpt)
        _on_exec_gpt();
    else
        _on_test_code();
}

bool CodeTab::_parent_ready_check()
{
    // Another job of the worksheet (its own step, another code page's test) reads or changes
    // the data; only that job may make the worksheet ready again.
    if (!parent_sheetpage || parent_sheetpage->ready())
        return true;
    popup_error(QStringLiteral("Worksheet is busy.."), {}, QStringLiteral("Busy"), {}, true);
    return false;
}

// Every refusal comes before anything is changed: up to the last check the tested copy, the busy
// state and the worksheet are as they were. With apply_after_finish the finish handler goes on to
// apply the code if the test leaves a copy that may be applied.
void CodeTab::_on_test_code(bool apply_after_finish)
{
    if (_busy)
        return;
    const bool on_node = run_on_node();
    if (on_node && !_node_active_check())
        return;
    if (!parent_sheetpage || parent_sheetpage->is_hidden_tab) {
        alertbox->error(QStringLiteral("Cannot test code since the parent worksheet tab is removed. Please load data "
                                       "into a new worksheet and try again"),
                        {.user_error = true});
        return;
    }
    if (!_parent_ready_check())
        return;
    // Read once, so the text that is checked here is the text the job runs and the one later
    // compared with the editor.
    const QString code = current_code();
    // Python code is run through a function it defines, so one with an acceptable name has to be
    // found before a job is worth starting. SQL has no such function and skips the check.
    if (!is_sql && !Step::is_valid_method_name(Step::get_method_name_in_code(code))) {
        popup_error(QStringLiteral("Please have at least one data processing function defined which doesn't start "
                                   "with underscore (_). Such as:\n\ndef some_function(df):\n    # some operation on "
                                   "your DataFrame\n    return df"));
        return;
    }
    const QString sampling_method = sampling_combo->currentText().toUpper();
    std::optional<qint64> sample_size;
    // For "ALL" the size stays unset and the size field is not even read, so a wrong entry there
    // does not block the test.
    if (sampling_method != QLatin1String("ALL")) {
        sample_size = codeops::parse_sample_size(sample_size_edit->text());
        if (!sample_size) {
            popup_error(QStringLiteral("Please enter an integer for sample size"));
            return;
        }
    }
    const QString what = is_sql ? QStringLiteral("SQL") : QStringLiteral("code");
    add_to_console_text(QStringLiteral("Started testing ") + what + QLatin1Char(' ')
                        + (on_node ? QStringLiteral("in Cloud Worker") : QStringLiteral("in the app"))
                        + QStringLiteral(" at ") + now_text() + QStringLiteral("\n\n"));
    show_status_bar(QStringLiteral("Starting to run code"));
    // Dropped before the run and not after it, so a test that fails leaves nothing behind that
    // could be applied.
    _drop_tested_code();
    // The job gets its own record of code, language, engine and sampling. The finish handler reads
    // these and not the widgets, since the user can edit while the job runs.
    auto *job = new TestCodeThread(tab_widget,
                                   {.wsm = wsm,
                                    .sampling_method = sampling_method,
                                    .sample_size = sample_size,
                                    .code_block = code,
                                    .run_on_node = on_node,
                                    .is_sql = is_sql,
                                    .sql_table_name = sql_table_name,
                                    .apply_after_finish = apply_after_finish},
                                   [this] { run_guarded("code page", [this] { _on_test_code_finished(); }); },
                                   QStringLiteral("Could not test ") + (is_sql ? QStringLiteral("SQL") : QStringLiteral("code")));
    test_code_thread = own_thread(job, QStringLiteral("test_code_thread"));
    // Busy before start(), so no second job can be begun from this page and the worksheet is
    // already marked when the job first reads it.
    _set_yourself_and_parent_enabled(false);
    job->start();
}

void CodeTab::_on_test_code_finished()
{
    // Has to come first: it covers the early returns below, and _on_apply_code() does nothing
    // while the page is busy, so applying after the test would silently be skipped.
    _set_yourself_and_parent_enabled(true);
    TestCodeThread *job = test_code_thread;
    if (!job)
        return;
    const OPResult &result = job->op_result;
    QString message = job->args.run_on_node ? QStringLiteral("Response from Cloud Worker:\n") : QString();
    if (!result.msg.isEmpty())
        message += result.msg;
    if (!result.details.isEmpty())
        message += QLatin1Char('\n') + result.details;
    add_to_console_text(message);
    show_status_bar(QStringLiteral("Completed running request"));
    // After a failed run the table keeps its earlier content and there is no tested copy, since
    // that was dropped when the run began.
    if (!result.success) {
        alertbox->warning(result.msg, {.details = result.details,
                                       .title = (job->args.is_sql ? QStringLiteral("SQL") : QStringLiteral("Code"))
                                                + QStringLiteral(" error"),
                                       .custom_pixmap_resource = code_err_icon_resource});
        return;
    }
    try {
        // Kept even if it cannot be applied, so that the table, or the warning about missing
        // columns, can show what the code returned.
        last_test_df = job->test_df;
        // Only a table is a result that can be applied, and only while the page still holds
        // what ran: the editors stay open for edits during the run.
        if (job->test_df && job->test_df->column_count() > 0 && job->args.code_block == current_code()
            && job->args.is_sql == is_sql && job->args.run_on_node == run_on_node())
            tested_code = TestedCode{job->args.code_block, job->args.is_sql, job->args.run_on_node};
        refresh_gridmodel();
        if (job->args.apply_after_finish) {
            // Without this check a result that cannot be applied would go round for ever:
            // _on_apply_code() finds no matching copy, starts a test with the wish to apply, and
            // that test ends here again.
            if (tested_code)
                _on_apply_code();
            else
                add_to_console_text(QStringLiteral("The code was not applied: it must return a table with columns, "
                                                   "and stay as it was tested."),
                                    true, true);
        }
    } catch (const std::exception &e) {
        alertbox->error(QStringLiteral("Error occurred while updating table data. ") + QString::fromUtf8(e.what()),
                        {.exc_info = true});
    }
}

// --- applying, cancelling, column names -----------------------------------------------------

void CodeTab::_on_apply_toolbar()
{
    // A request needs at least 3 characters to be sent, so a stored one of 0 or 1 means that none
    // was sent yet. The first press then asks the service; later presses apply what the editor
    // holds.
    if (is_gpt && gpt_last_user_query.size() <= 1)
        _on_exec_gpt(true);
    else
        _on_apply_code();
}

// Applies only what was tested. If the page shows anything else, a test is started first, and its
// finish handler calls this method again once the copy exists.
void CodeTab::_on_apply_code()
{
    if (_busy)
        return;
    const std::optional<QString> code = _current_tested_code();
    if (!code) {
        // Nothing tested matches what the page shows: test it, and apply once that succeeded.
        _on_test_code(true);
        return;
    }
    const bool on_node = run_on_node();
    // Checked again although the test passed it, because the Cloud Worker may have stopped between
    // the test and this moment.
    if (on_node && !_node_active_check())
        return;
    // The page does not change the worksheet itself: it passes on the tested text, with the ids of
    // the worksheet page and of this page, and stays open here.
    appstatus.signal_registry->on_apply_code(parent_sheetpage_id, tab_id, *code, is_sql, sql_table_name, on_node);
}

void CodeTab::_drop_tested_code()
{
    tested_code.reset();
}

std::optional<QString> CodeTab::_current_tested_code() const
{
    // Compared afresh on each call and not left to the signals that drop the copy. All three have
    // to agree: the same text run by another engine counts as untested.
    if (!tested_code || tested_code->code != current_code() || tested_code->is_sql != is_sql
        || tested_code->run_on_node != run_on_node())
        return std::nullopt;
    return tested_code->code;
}

void CodeTab::_stop_jobs()
{
    // The two jobs are stopped in different ways. requestInterruption() only sets a flag that the
    // thread has to look at, so a request may go on for a while after this returns.
    if (test_code_thread && test_code_thread->isRunning())
        test_code_thread->cancel();
    if (gpt_thread && gpt_thread->isRunning())
        gpt_thread->requestInterruption();
}

void CodeTab::_on_cancel()
{
    // The jobs are told to stop before the worksheet is made ready again, and the page is closed
    // last, when nothing of it is marked busy any more.
    _stop_jobs();
    // The worksheet may be busy with a job of its own: only this page's busy state ends here.
    if (_busy)
        _set_yourself_and_parent_enabled(true);
    appstatus.signal_registry->on_close_current_tab();
}

void CodeTab::delete_page()
{
    // A page can also be removed without Cancel. If its busy state were not ended here, the
    // worksheet would stay not ready with no page left to release it. After _on_cancel() the flag
    // is already false and the worksheet is not touched twice.
    _stop_jobs();
    if (_busy)
        _set_yourself_and_parent_enabled(true);
    Tab::delete_page();
}

void CodeTab::_on_table_double_clicked(int item)
{
    try {
        if (!gridmodel || !gridmodel->df)
            return;
        // value() gives an empty name for a column number outside the list instead of reading past
        // its end.
        const QString name = gridmodel->df->column_names().value(item);
        QPlainTextEdit *editor = is_sql ? static_cast<QPlainTextEdit *>(code_sql_text_edit) : code_python_text_edit;
        QTextCursor cursor = editor->textCursor();
        // Cursor positions and indexes into toPlainText() count the same characters, so the range
        // worked out on the string can be used for the cursor as it is.
        const codeops::ColumnInsertion insertion =
            codeops::column_insertion(editor->toPlainText(), cursor.selectionStart(), cursor.selectionEnd(), name, is_sql);
        // Setting `from`, then `to` with the anchor kept, selects the range that insertText()
        // replaces. If both are the end of the code, nothing is selected and the text is appended.
        // Either way the edit drops the tested copy through textChanged.
        cursor.setPosition(insertion.from);
        cursor.setPosition(insertion.to, QTextCursor::KeepAnchor);
        cursor.insertText(insertion.text);
        editor->setTextCursor(cursor);
    } catch (const std::exception &e) {
        logger.warning(QStringLiteral("Could not handle double click on col %1: %2").arg(item).arg(QString::fromUtf8(e.what())));
    }
}

// --- text to code ---------------------------------------------------------------------------

std::optional<QString> CodeTab::_get_user_query()
{
    const QString text = gpt_text_edit->toPlainText();
    // Both checks write to the same variable, so at most one message appears, and a caller that
    // gets no value need not report anything more.
    QString error;
    if (text.size() < 3)
        error = QStringLiteral("Please type a GPT request");
    if (codeops::gpt_word_count(text) > appsettings.gpt__max_words())
        error = QStringLiteral("Your GPT request is too long. Please make your query shorter.");
    if (!error.isEmpty()) {
        alertbox->error(error, {.title = QStringLiteral("GPT query error"),
                                .user_error = true,
                                .custom_pixmap_resource = gpt_err_icon_resource});
        return std::nullopt;
    }
    return text;
}

// Taken from the worksheet and not from the last test result, so the service sees the columns the
// code will be run on.
QString CodeTab::_get_sample_data() const
{
    // The service's contract: the first row goes with every request.
    return QString::fromUtf8(apply_sampling(_worksheet_df(), QStringLiteral("TOP"), 1)->to_delimited());
}

void CodeTab::_on_exec_gpt(bool apply_after_finish)
{
    if (_busy)
        return;
    const std::optional<QString> query = _get_user_query();
    // The order matters for the user: a request that is too short or too long is reported first,
    // and the worksheet is asked whether it is busy only for one that could be sent.
    if (!query || query->isEmpty() || !_parent_ready_check())
        return;
    const QString &generated = is_sql ? gpt_generated_sql_code : gpt_generated_python_code;
    const QString shown = is_sql ? code_sql_text_edit->toPlainText() : code_python_text_edit->toPlainText();
    // Asks only if this language already has a generated text and the editor no longer equals it.
    // The first request therefore replaces the opening hints without a question, and unedited code
    // is replaced silently too.
    if (!generated.isEmpty() && generated != shown) {
        const auto answer = alertbox->question(
            QStringLiteral("You have made some changes to the previously generated ")
                + (is_sql ? QStringLiteral("SQL") : QStringLiteral("Python"))
                + QStringLiteral(" code. Running the GPT query again will overwrite your changes.\n\nWould you like to "
                                 "continue?"),
            {.title = QStringLiteral("Overwrite code?"),
             .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes,
             .custom_pixmap_resource = gpt_err_icon_resource});
        if (answer != MsgBox::Yes)
            return;
    }
    // Set only after the last way out, since an early return from here on would leave the page and
    // the worksheet blocked.
    _set_yourself_and_parent_enabled(false);
    add_to_console_text(QStringLiteral("Starting ") + (is_sql ? QStringLiteral("SQL") : QStringLiteral("Python"))
                        + QStringLiteral(" GPT for query at ") + now_text() + QLatin1Char('\n') + *query);
    show_status_bar(QStringLiteral("Starting GPT request"));
    // _on_apply_toolbar() reads this to tell whether a request was ever sent, so it is set even if
    // the request fails later.
    gpt_last_user_query = *query;
    // The language is fixed in the job, so the answer is handled as the language it was asked in.
    // The sample row is built here, before the thread starts, and handed over as finished text.
    auto *job = new GptThread(tab_widget, wsm, *query, is_sql ? QStringLiteral("sql") : QStringLiteral("python"),
                              _get_sample_data(), [this] { run_guarded("code page", [this] { _on_gpt_get_code_finished(); }); },
                              apply_after_finish, QStringLiteral("Could not use GPT"));
    gpt_thread = own_thread(job, QStringLiteral("gpt_thread"));
    job->start();
}

void CodeTab::_on_gpt_get_code_finished()
{
    // Ends the busy state before anything can return, so a failed request also leaves the page and
    // the worksheet usable.
    _set_yourself_and_parent_enabled(true);
    GptThread *job = gpt_thread;
    if (!job)
        return;
    const bool for_sql = job->code_language == QLatin1String("sql");
    const QString language = for_sql ? QStringLiteral("SQL") : QStringLiteral("Python");
    add_to_console_text(QStringLiteral("Finished ") + language + QStringLiteral(" GPT for query at ") + now_text());
    show_status_bar(QStringLiteral("Completed GPT request"));
    const OPResult &result = job->op_result;
    // Success without any code is treated as a failure. The editor, the generated text and a
    // tested copy all stay as they were, so a failed request costs the user nothing.
    if (!result.success || !job->generated_code) {
        alertbox->warning(QStringLiteral("A GPT service error occurred. Please try again later."),
                          {.details = result.msg + QLatin1Char('\n') + result.details,
                           .title = QStringLiteral("GPT error"),
                           .custom_pixmap_resource = gpt_err_icon_resource});
        return;
    }
    // The answer goes into the editor of the language it was asked in; it runs only when the
    // user presses Test or Apply.
    const QString query = gpt_text_edit->toPlainText();
    // A new answer replaces what was tested, also when its text happens to be the same.
    _drop_tested_code();
    if (for_sql) {
        bool has_placeholder = false;
        // The prepared text is stored and also shown. The stored copy is what _on_exec_gpt()
        // compares the editor with to find the user's edits before the next request.
        gpt_generated_sql_code = codeops::prepare_gpt_sql(query, *job->generated_code, sql_table_name, &has_placeholder);
        // Without the placeholder there was nothing to replace by the worksheet's table name, so
        // the query may name a table that does not exist; the console gives the name to use.
        if (!has_placeholder)
            add_to_console_text(QStringLiteral("SQL might not run. Please replace table name with \"") + sql_table_name
                                    + QStringLiteral("\" and try again"),
                                true, true);
        code_sql_text_edit->setPlainText(gpt_generated_sql_code);
    } else {
        gpt_generated_python_code = codeops::prepare_gpt_python(query, *job->generated_code);
        code_python_text_edit->setPlainText(gpt_generated_python_code);
    }
    // The editors are hidden while the advanced options are closed, so they are opened for the
    // answer to be seen. This also stores the setting as on.
    if (!advanced_options_on())
        _on_advanced_button();
}

void CodeTab::_on_gpt_engine_changed(const QString &text)
{
    if (text == GPT_SQL) {
        // The checks run from left to right, so the columns are looked at only once the data is on
        // a Cloud Worker. Setting the box back to Python fires this handler again, and that inner
        // call does the switch; the outer one has only to return.
        if (!_check_for_node() || !parent_sheetpage || !parent_sheetpage->check_and_confirm_non_sql_friendly_columns()) {
            gpt_engine_combo->setCurrentText(GPT_PYTHON);
            return;
        }
        // The table shows worksheet rows again, since the last test result may come from Python
        // code and the page now turns to SQL.
        refresh_gridmodel(false);
    }
    _switch_gpt_engine(gpt_engine_combo->currentText());
}

void CodeTab::_switch_gpt_engine(const QString &new_gpt_engine)
{
    // The flags are set before the widgets are updated, because the update reads them. Each editor
    // keeps its text while hidden, so code made earlier in the other language is still there after
    // switching back.
    _drop_tested_code();
    is_sql = new_gpt_engine == GPT_SQL;
    is_python = !is_sql;
    _update_widget_visibility();
}

bool CodeTab::_check_for_node()
{
    if (!workerfleet_glbl().verify_wn_is_active())
        return false;
    if (wsm && wsm->node)
        return true;
    // Even if the upload is started the answer stays false: the data is not on the Cloud Worker
    // yet, so the caller returns to Python and the user is told to open the page again later.
    if (parent_sheetpage && parent_sheetpage->ask_for_uploading_file_to_cloud_node()) {
        parent_sheetpage->start_cloud_worker_config_task(CloudWorkerConfigTask::UPLOAD_TO_CLOUD);
        alertbox->information(QStringLiteral("Please close the GPT tab and re-open after uploading your data to the "
                                             "Cloud Worker is completed."));
    }
    return false;
}

void register_code_page()
{
    page_factory_glbl().register_page(PageKind::Code, [](const PageRequest &request) -> std::unique_ptr<Tab> {
        // The cast gives null both for a missing parent and for a page of another kind, so one
        // check covers the two.
        auto *sheetpage = qobject_cast<WSTab *>(request.parent_sheetpage);
        if (!sheetpage)
            throw ZLVError(QStringLiteral("A code page needs a worksheet page"));
        // Pages are made through Tab::create() because the constructor alone builds no widgets. A
        // request without a mode gives a Python page, and one without a state gets UNKNOWN.
        return Tab::create<CodeTab>(request.tab_id, request.tab_name, sheetpage,
                                    request.mode.isEmpty() ? QStringLiteral("python") : request.mode,
                                    request.state.value_or(TabState::UNKNOWN), request.tool_tip);
    });
}
