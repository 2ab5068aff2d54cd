#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>

class MiniHist;
class WorksheetManager;

namespace Ui {
class Form_collab;
class Form_collab_activity;
class Form_collab_outbound;
}

QT_BEGIN_NAMESPACE
class QAbstractButton;
class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableView;
class QTextEdit;
class QVBoxLayout;
class QWidgetAction;
QT_END_NAMESPACE

// Which entries of a worksheet's activity log the activity pane lists.
enum class ColabTask {
    VIEW_ALL = 0,
    VIEW_COMMENTS = 1,
    VIEW_SYS_ALL_ACTIVITY = 2,
    VIEW_SYS_ERR_ACTIVITY = 3,
};

// The activity pane of a worksheet page: the worksheet's activity log, newest last, filtered by
// a ColabTask, and a line where the user adds a comment. A comment goes into the worksheet's
// log and is then announced through the callback. Owned by its Qt parent.
class ColabWidget : public QWidget
{
    Q_OBJECT

public:
    ColabWidget(QWidget *parent, std::function<void()> on_comment_entry);
    ~ColabWidget() override;

    // Rebuilds the list of entries from the worksheet manager; a null manager empties it.
    void initialize(const std::shared_ptr<WorksheetManager> &wsm, ColabTask task = ColabTask::VIEW_ALL);

    // The text the user has selected in one of the entries; empty when none.
    QString selected_text() const;

    // The text label of each entry shown, in the order shown. Entries are plain text: what a
    // peer or a worker wrote is never rendered as markup.
    QList<QLabel *> widgets;
    // The comment editor (plain text) and its add button (also Ctrl+Return).
    QTextEdit *comment_edit = nullptr;
    QAbstractButton *send_button = nullptr;
    ColabTask task = ColabTask::VIEW_ALL;
    // The pane's form.
    std::unique_ptr<Ui::Form_collab> ui;

private:
    void _on_send();

    std::function<void()> _on_comment_entry;
    std::weak_ptr<WorksheetManager> _wsm;
    // One form object per entry shown, beside its widget in the trail.
    std::vector<std::unique_ptr<Ui::Form_collab_activity>> _activity_forms;
    std::vector<std::unique_ptr<Ui::Form_collab_outbound>> _outbound_forms;
    QList<QWidget *> _entry_widgets;
};

// The widgets of a worksheet page, built inside the page's widget: the grid (table_view) with
// the busy label that stands in its place while data loads, the page's progress bar, the side
// section with the activity pane, and the mini histogram that the page shows in the main
// toolbar together with its two quick-filter actions.
//
// The grid works in single selection of items; the page draws its own column highlight. Its
// view and horizontal header ask for context menus through customContextMenuRequested, and the
// header's sections are clickable and stay in place.
//
// Ownership: the shell and every widget and action in it are Qt children of `parent`. The page
// may replace table_view; the shell never deletes a view it has handed out. GUI thread only.
class WSTabUI : public QObject
{
    Q_OBJECT

public:
    WSTabUI(QWidget *parent, int tab_id, std::function<void()> on_comment_entry);

    // Puts the mini histogram into the main toolbar, before the pages' placeholder, and takes it
    // out again. Nothing happens without a main toolbar.
    void insert_actions();
    void remove_actions();

    // Shows and hides the mini histogram; mini_hist_action's visibility follows.
    void display_mini_hist();
    void hide_mini_hist();

    // A grid view configured as the page expects it, with `parent` as Qt parent.
    static QTableView *create_table_view(QWidget *parent);

    // Widest a column gets from fitting; wider values are cut and the user may widen it.
    static constexpr int MAX_FITTED_COLUMN_WIDTH = 360;
    // Fitted columns are never narrower: the page takes 50 px or less for a column to restore.
    static constexpr int MIN_FITTED_COLUMN_WIDTH = 60;
    // Rows measured per column: the first ones and an even spread over the rest, so that a
    // frame of millions of rows costs no more than a small one.
    static constexpr int FITTED_SAMPLE_ROWS = 200;
    // The width that shows a column's header and the values of a sample of its rows, within
    // MIN_FITTED_COLUMN_WIDTH and MAX_FITTED_COLUMN_WIDTH.
    static int fitted_column_width(const QTableView *view, int column);

    const int tab_id;
    QPointer<QWidget> parent;
    QTableView *table_view = nullptr;
    QLabel *tab_is_busy_label = nullptr;
    QProgressBar *progress_bar = nullptr;
    QSplitter *splitter = nullptr;
    QWidget *left_section_widget = nullptr;
    QWidget *right_section_widget = nullptr;
    ColabWidget *colab_widget = nullptr;

    // The mini histogram, carried into the toolbar by mini_hist_action.
    MiniHist *mini_hist = nullptr;
    QWidgetAction *mini_hist_action = nullptr;

    // Quick filters from the histogram bar the user clicked: keep the values up to the bar's
    // upper edge (low) or from its lower edge on (high). The page connects their triggered
    // signals and runs the filter with the operator and value kept here.
    QAction *action_filter_hist_show_low = nullptr;
    QAction *action_filter_hist_show_high = nullptr;
    QString mini_hist_filter_action_low_op = QStringLiteral("<=");
    QVariant mini_hist_filter_action_low_val;
    QString mini_hist_filter_action_high_op = QStringLiteral(">=");
    QVariant mini_hist_filter_action_high_val;
    QMenu *mini_hist_filter_menu = nullptr;

private:
    // The histogram's click handler: offers the two filters for the bar under the pointer.
    void _on_mini_hist_clicked();
};
