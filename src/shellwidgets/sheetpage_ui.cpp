/*
 * Builds the widgets of a worksheet page and handles the input that stays within them. ColabWidget
 * copies the activity log under the manager's lock, makes one small form per matching entry and
 * rebuilds the whole trail after the user adds a comment. WSTabUI creates the grid, busy label,
 * progress bar, side section and histogram as children of the page widget. A click on a histogram
 * bar comes back to WSTabUI through a callback, which stores the bar's edges and opens the filter
 * menu; running the filter is left to the page. Two local classes adjust the grid's colours and
 * header texts.
 */
#include "sheetpage_ui.h"

#include "foundation/appstatus.h"
#include "foundation/shared.h"
#include "common/commonwidgets_histogram.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "collabforms.h"

#include <QAction>
#include <QEvent>
#include <QPalette>
#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <QSplitter>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// ColabWidget

static bool shown_in(ActivityEntry::Kind kind, ColabTask task)
{
    // Every kind other than Comment counts as system activity, so a SysError entry passes both
    // system filters, while a comment passes VIEW_ALL and VIEW_COMMENTS alone.
    switch (task) {
    case ColabTask::VIEW_ALL:
        return true;
    case ColabTask::VIEW_COMMENTS:
        return kind == ActivityEntry::Kind::Comment;
    case ColabTask::VIEW_SYS_ALL_ACTIVITY:
        return kind != ActivityEntry::Kind::Comment;
    case ColabTask::VIEW_SYS_ERR_ACTIVITY:
        return kind == ActivityEntry::Kind::SysError;
    }
    // Reached only with a value outside the four enumerators; such a task lists everything rather
    // than nothing.
    return true;
}

static QString task_title(ColabTask task)
{
    switch (task) {
    case ColabTask::VIEW_ALL:
        return QStringLiteral("Activity");
    case ColabTask::VIEW_COMMENTS:
        return QStringLiteral("Activity: comments");
    case ColabTask::VIEW_SYS_ALL_ACTIVITY:
        return QStringLiteral("Activity: system");
    case ColabTask::VIEW_SYS_ERR_ACTIVITY:
        return QStringLiteral("Activity: errors");
    }
    return QStringLiteral("Activity");
}

ColabWidget::ColabWidget(QWidget *parent, std::function<void()> on_comment_entry)
    : QWidget(parent), ui(std::make_unique<Ui::Form_collab>()), _on_comment_entry(std::move(on_comment_entry))
{
    ui->setupUi(this);
    setObjectName(QStringLiteral("colab_widget"));
    comment_edit = ui->msg_text_edit;
    send_button = ui->add_msg_tool_button;
    // The trail grows downwards from the top; the stretch keeps entries at their own height.
    ui->scroll_area_vl->addStretch(1);
    connect(send_button, &QAbstractButton::clicked, this, &ColabWidget::_on_send);
}

// Defined here because the header only declares the Ui forms, and the unique_ptr members need
// their complete types to delete them.
ColabWidget::~ColabWidget() = default;

void ColabWidget::initialize(const std::shared_ptr<WorksheetManager> &wsm, ColabTask new_task)
{
    // Kept so that _on_send can rebuild the trail with the same filter.
    task = new_task;
    // A weak reference: the pane does not keep a closed worksheet alive, and _on_send has to cope
    // with it being gone.
    _wsm = wsm;
    setAccessibleName(task_title(task));

    // Deleting an entry also takes it out of the layout and destroys its labels, so the lists that
    // point at them must be cleared before anything reads them. The form objects hold plain
    // pointers to those widgets and own none of them.
    qDeleteAll(_entry_widgets);
    _entry_widgets.clear();
    _activity_forms.clear();
    _outbound_forms.clear();
    widgets.clear();

    std::vector<ActivityEntry> entries;
    if (wsm && wsm->ws) {
        try {
            // The lock covers just the copy; the widgets are built from it afterwards without
            // holding up other users of the worksheet. If reading throws, the pane shows whatever
            // was copied, normally nothing, and the log gets a warning.
            WorksheetManager::Lock lock(*wsm);
            entries = wsm->ws->activity_list;
        } catch (...) {
            log_manager_glbl().get_logger().warning(QStringLiteral("Could not read the activity log: ") +
                                                    exception_text());
        }
    }
    QVBoxLayout *trail = ui->scroll_area_vl;
    for (const ActivityEntry &entry : entries) {
        if (!shown_in(entry.kind, task))
            continue;
        const QString when = entry.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        auto *entry_widget = new QWidget(ui->scroll_area_widget_contents);
        QLabel *date_label = nullptr;
        QLabel *content_label = nullptr;
        QString text = entry.text;
        if (entry.kind == ActivityEntry::Kind::Comment) {
            // The user's comments are the outgoing bubbles.
            auto form = std::make_unique<Ui::Form_collab_outbound>();
            form->setupUi(entry_widget);
            date_label = form->date_time_label;
            content_label = form->content_label;
            // Moving the form into the vector leaves date_label and content_label valid, since
            // they point at children of entry_widget and not into the form.
            _outbound_forms.push_back(std::move(form));
            date_label->setText(entry.user.isEmpty() ? when : entry.user + QStringLiteral(", ") + when);
        } else {
            auto form = std::make_unique<Ui::Form_collab_activity>();
            form->setupUi(entry_widget);
            date_label = form->date_time_label;
            content_label = form->content_label;
            _activity_forms.push_back(std::move(form));
            date_label->setText(when);
            if (entry.kind == ActivityEntry::Kind::SysError)
                text = QStringLiteral("(error) ") + text;
        }
        // Whatever the form says, an entry's text is never markup.
        date_label->setTextFormat(Qt::PlainText);
        content_label->setTextFormat(Qt::PlainText);
        content_label->setText(text);
        // The stretch is the last item and has to stay so. With the stretch alone, count() is 1
        // and the first entry goes in at 0; the next one goes in at 1, below it.
        trail->insertWidget(trail->count() - 1, entry_widget);
        _entry_widgets << entry_widget;
        widgets << content_label;
    }
    // Newest entries are at the end: show them.
    QTimer::singleShot(0, this, [this] {
        // Put off to the event loop because the scroll bar's maximum grows only after the layout
        // has taken in the new entries; read at once, it would still be the old range. With the
        // pane as context object, the call is dropped if the pane is destroyed first.
        if (QScrollBar *bar = ui->scroll_area->verticalScrollBar())
            bar->setValue(bar->maximum());
    });
}

QString ColabWidget::selected_text() const
{
    // If several labels hold a selection, the topmost entry wins.
    for (QLabel *label : widgets) {
        if (label->hasSelectedText())
            return label->selectedText();
    }
    return {};
}

void ColabWidget::_on_send()
{
    const QString text = comment_edit->toPlainText().trimmed();
    // Holds the manager for the rest of this method; null once the worksheet is gone. A comment of
    // nothing but white space counts as empty too.
    const std::shared_ptr<WorksheetManager> wsm = _wsm.lock();
    if (text.isEmpty() || !wsm)
        return;
    try {
        // On failure the editor is left as it was, so the user's text is not lost and can be sent
        // again.
        wsm->add_comment(text);
    } catch (...) {
        log_manager_glbl().get_logger().warning(QStringLiteral("Could not add the comment: ") + exception_text());
        return;
    }
    comment_edit->clear();
    // The rebuild comes before the callback, so whoever is told finds the trail up to date. Under
    // a system filter the new comment is stored but not listed.
    initialize(wsm, task);
    if (_on_comment_entry)
        _on_comment_entry();
}

// ---------------------------------------------------------------------------------------------
// The grid view

namespace {

// Alternating rows a shade away from the base colour, in either theme: the themes' own
// alternate colour is meant for other widgets and is far too bright on a dark grid. The column
// selection and the headers keep the active window's colours when the window or the grid loses
// the focus: the dark theme's inactive highlight is a grey next to the grid's own, and its
// inactive button text is black on the headers' dark grey.
class WSTableView : public QTableView
{
public:
    explicit WSTableView(QWidget *parent) : QTableView(parent) { _update_colours(); }

protected:
    void changeEvent(QEvent *event) override
    {
        QTableView::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
            _update_colours();
    }

private:
    void _update_colours()
    {
        QPalette pal = palette();
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            const QColor base = pal.color(group, QPalette::Base);
            const QColor text = pal.color(group, QPalette::Text);
            const qreal share = 0.05;
            // Each channel moves 5% of the way from the base colour to the text colour, so it
            // stays between the two. Black text on white gives 0.95 per channel, white text on
            // black 0.05.
            const QColor shade = QColor::fromRgbF(base.redF() + (text.redF() - base.redF()) * share,
                                                  base.greenF() + (text.greenF() - base.greenF()) * share,
                                                  base.blueF() + (text.blueF() - base.blueF()) * share);
            pal.setColor(group, QPalette::AlternateBase, shade);
        }
        for (const QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText, QPalette::ButtonText})
            pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
        // Setting the palette sends another change event; stop once nothing changes.
        if (pal == palette())
            return;
        // The change event this causes starts over from Base, Text and the Active group, none of
        // which were altered above. It arrives at the same palette and ends at the comparison, so
        // the recursion is one level deep.
        setPalette(pal);
    }
};

// Column names cut to the room their section leaves beside the type icon and the sort mark,
// in the header's elide mode: the style would clip them at the right edge instead.
class WSHeaderView : public QHeaderView
{
public:
    using QHeaderView::QHeaderView;

protected:
    void initStyleOptionForIndex(QStyleOptionHeader *option, int logicalIndex) const override
    {
        QHeaderView::initStyleOptionForIndex(option, logicalIndex);
        if (textElideMode() == Qt::ElideNone || option->text.isEmpty())
            return;
        // Example: a section of 100 px with a margin of 4, an icon of 16 and a sort mark of 12
        // leaves 100 - 8 = 92, then 72 beside the icon and 56 beside the mark as well.
        const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, option, this);
        int room = sectionSize(logicalIndex) - 2 * margin;
        if (!option->icon.isNull())
            room -= style()->pixelMetric(QStyle::PM_SmallIconSize, option, this) + margin;
        if (option->sortIndicator != QStyleOptionHeader::None)
            room -= style()->pixelMetric(QStyle::PM_HeaderMarkSize, option, this) + margin;
        // In a section narrower than its decorations the room turns negative, hence the floor at
        // 0. Only the text of this paint option is cut; the model keeps the full name.
        option->text = option->fontMetrics.elidedText(option->text, textElideMode(), std::max(room, 0));
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// WSTabUI

WSTabUI::WSTabUI(QWidget *parent_, int tab_id_, std::function<void()> on_comment_entry)
    : QObject(parent_), tab_id(tab_id_), parent(parent_)
{
    setObjectName(QStringLiteral("sheetpage_ui_%1").arg(tab_id));

    auto *page_layout = new QVBoxLayout(parent_);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);

    splitter = new QSplitter(Qt::Horizontal, parent_);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setChildrenCollapsible(false);
    page_layout->addWidget(splitter);

    left_section_widget = new QWidget(splitter);
    left_section_widget->setObjectName(QStringLiteral("left_section_widget"));
    auto *left_layout = new QVBoxLayout(left_section_widget);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(2);

    tab_is_busy_label = new QLabel(left_section_widget);
    tab_is_busy_label->setObjectName(QStringLiteral("tab_is_busy_label"));
    tab_is_busy_label->setAlignment(Qt::AlignCenter);
    tab_is_busy_label->setWordWrap(true);
    QFont busy_font = tab_is_busy_label->font();
    busy_font.setPointSizeF(busy_font.pointSizeF() * 1.3);
    tab_is_busy_label->setFont(busy_font);
    // Widens the running maximum and never narrows it, so the header's own hint, taken first,
    // remains the lower bound.
    tab_is_busy_label->setVisible(false);
    // The label and the grid share the same stretch, so whichever of the two is visible fills the
    // space above the progress bar.
    left_layout->addWidget(tab_is_busy_label, 1);

    table_view = create_table_view(left_section_widget);
    left_layout->addWidget(table_view, 1);

    progress_bar = new QProgressBar(left_section_widget);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setRange(0, 100);
    progress_bar->setTextVisible(true);
    progress_bar->setVisible(false);
    left_layout->addWidget(progress_bar);

    right_section_widget = new QWidget(splitter);
    right_section_widget->setObjectName(QStringLiteral("right_section_widget"));
    auto *right_layout = new QVBoxLayout(right_section_widget);
    right_layout->setContentsMargins(0, 0, 0, 0);
    colab_widget = new ColabWidget(right_section_widget, std::move(on_comment_entry));
    right_layout->addWidget(colab_widget);
    right_section_widget->setMinimumWidth(220);
    right_section_widget->setVisible(false);

    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);

    // The action owns the histogram panel (its default widget) and is a child of the page
    // widget, so both go with the page.
    mini_hist = new MiniHist(parent_, [this] { _on_mini_hist_clicked(); });
    mini_hist->setObjectName(QStringLiteral("mini_hist"));
    // Shown only by the toolbar that carries mini_hist_action.
    mini_hist->setVisible(false);
    mini_hist_action = new QWidgetAction(parent_);
    mini_hist_action->setObjectName(QStringLiteral("action_tab_%1_mini_hist").arg(tab_id));
    mini_hist_action->setDefaultWidget(mini_hist);
    mini_hist_action->setVisible(false);

    // This text is a stopgap: each accepted click on a bar replaces it with the operator and the
    // edge value before the menu opens.
    action_filter_hist_show_low = new QAction(QStringLiteral("Filter to keep <="), parent_);
    action_filter_hist_show_low->setObjectName(QStringLiteral("action_tab_%1_filter_hist_show_low").arg(tab_id));
    action_filter_hist_show_high = new QAction(QStringLiteral("Filter to keep >="), parent_);
    action_filter_hist_show_high->setObjectName(QStringLiteral("action_tab_%1_filter_hist_show_high").arg(tab_id));
    mini_hist_filter_menu = new QMenu(parent_);
    mini_hist_filter_menu->setObjectName(QStringLiteral("mini_hist_filter_menu"));
    mini_hist_filter_menu->addAction(action_filter_hist_show_low);
    mini_hist_filter_menu->addAction(action_filter_hist_show_high);
}

QTableView *WSTabUI::create_table_view(QWidget *parent)
{
    auto *view = new WSTableView(parent);
    view->setObjectName(QStringLiteral("table_view"));
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectItems);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setWordWrap(false);
    view->setAlternatingRowColors(true);
    view->setCornerButtonEnabled(false);
    // Whole rows per step, so the scroll bar's value is the top row; columns glide.
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    // The header has to be replaced before it is configured, as settings made on the earlier one
    // would go with it. A plain QHeaderView is also not clickable until told, unlike the one
    // QTableView makes for itself.
    view->setHorizontalHeader(new WSHeaderView(Qt::Horizontal, view));
    QHeaderView *header = view->horizontalHeader();
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    header->setSectionsClickable(true);
    header->setSectionsMovable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Hidden columns are drawn 0 or 1 pixel wide.
    header->setMinimumSectionSize(0);
    // Cut in the middle: names that differ only at the end (a split's "_1", "_2") stay apart in
    // narrow columns.
    header->setTextElideMode(Qt::ElideMiddle);

    // Fixed row heights keep scrolling over millions of rows cheap.
    QHeaderView *rows = view->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // Taken from the view's font at this moment: a text height of 16 px gives rows of 24 px. A
    // later font change does not adjust it.
    rows->setDefaultSectionSize(view->fontMetrics().height() + 8);
    rows->setDefaultAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return view;
}

int WSTabUI::fitted_column_width(const QTableView *view, int column)
{
    const QAbstractItemModel *model = view->model();
    if (!model || column < 0 || column >= model->columnCount())
        return MIN_FITTED_COLUMN_WIDTH;
    int width = view->horizontalHeader()->sectionSizeHint(column);
    const int rows = model->rowCount();
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.font = view->font();
    option.fontMetrics = view->fontMetrics();
    option.features = QStyleOptionViewItem::HasDisplay;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    // A delegate set for the column decides how its values are drawn, so it must do the measuring
    // too; otherwise the view's general one does.
    QAbstractItemDelegate *delegate = view->itemDelegateForColumn(column);
    if (!delegate)
        delegate = view->itemDelegate();
    // With a sample of 200, the first 100 rows are measured, then 100 more spread over the rest.
    // For 1,000,100 rows these are 100, 10100, 20100 and so on up to 990100. With 150 rows, rows
    // 100 to 149 are each measured twice. Up to 100 rows, spread is 0 and the second loop, with
    // its division, never runs.
    const int head = std::min(rows, FITTED_SAMPLE_ROWS / 2);
    const int spread = rows > head ? FITTED_SAMPLE_ROWS - head : 0;
    const auto measure = [&](int row) {
        width = std::max(width, delegate->sizeHint(option, model->index(row, column)).width());
    };
    // Both loops stop once the maximum is reached, because the clamp at the end would cut anything
    // wider.
    for (int row = 0; row < head && width < MAX_FITTED_COLUMN_WIDTH; ++row)
        measure(row);
    // The product needs 64 bits: 30 million rows times 99 is already beyond the range of int.
    for (int i = 0; i < spread && width < MAX_FITTED_COLUMN_WIDTH; ++i)
        measure(head + int(qint64(rows - head) * i / spread));
    // Room for the grid line between columns.
    return std::clamp(width + 2, MIN_FITTED_COLUMN_WIDTH, MAX_FITTED_COLUMN_WIDTH);
}

void WSTabUI::insert_actions()
{
    QToolBar *bar = appstatus_glbl().toolbar;
    if (!bar || !mini_hist_action)
        return;
    QAction *placeholder = nullptr;
    for (QAction *action : bar->actions()) {
        if (action->objectName() == QLatin1String("action_placeholder_for_tabs")) {
            placeholder = action;
            break;
        }
    }
    // Inserting before the placeholder keeps the histogram in the pages' part of the toolbar;
    // without one it goes to the end.
    if (placeholder)
        bar->insertAction(placeholder, mini_hist_action);
    else
        bar->addAction(mini_hist_action);
}

void WSTabUI::remove_actions()
{
    QToolBar *bar = appstatus_glbl().toolbar;
    // Removing only detaches the action. It still belongs to the page widget and can be inserted
    // again.
    if (bar && mini_hist_action)
        bar->removeAction(mini_hist_action);
}

void WSTabUI::display_mini_hist()
{
    // Visibility is switched on the action because the toolbar shows and hides the widget along
    // with it. The state stays with the action, so it holds whether or not the action is in the
    // toolbar.
    mini_hist_action->setVisible(true);
}

void WSTabUI::hide_mini_hist()
{
    mini_hist_action->setVisible(false);
}

void WSTabUI::_on_mini_hist_clicked()
{
    MiniHistChartView *chart_view = mini_hist->zlv_stats_chart_view;
    // Bar i lies between edges i and i + 1, so n bars need n + 1 edges. With 3 bars and 4 edges,
    // positions 0 to 2 pass the test below and 3 is refused.
    const int pos = chart_view->current_series_pos;
    const QVariantList &edges = chart_view->bin_edges;
    // A press beside the bars, or before any statistics were drawn.
    if (pos < 0 || pos + 1 >= edges.size() || chart_view->hist_values.size() + 1 != edges.size())
        return;

    // The filters overlap on the clicked bar: with edges 0, 10, 20, 30 and position 1, one keeps
    // values <= 20 and the other values >= 10, so both include the bar itself.
    const QVariant upper = edges.at(pos + 1);
    const QVariant lower = edges.at(pos);
    // The edges are stored as they are, not as the formatted menu text, so display rounding does
    // not reach the filter. They live in members because popup() returns before the user has
    // chosen.
    mini_hist_filter_action_low_val = upper;
    mini_hist_filter_action_high_val = lower;
    const NumberFormatUtil &format = mini_hist->zlv_number_format_util;
    action_filter_hist_show_low->setText(QStringLiteral("Filter to keep ") + mini_hist_filter_action_low_op +
                                         QLatin1Char(' ') + format.format_number(upper));
    action_filter_hist_show_high->setText(QStringLiteral("Filter to keep ") + mini_hist_filter_action_high_op +
                                          QLatin1Char(' ') + format.format_number(lower));
    mini_hist_filter_menu->popup(QCursor::pos() + QPoint(10, 10));
}
