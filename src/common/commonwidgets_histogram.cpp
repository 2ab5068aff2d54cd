/*
 * Draws the histogram of one column as a small bar chart with three rows of captions and values on
 * either side. MiniHist::update_stats checks the counts and edges, reduces a histogram whose
 * values all sit in the two outer bins or in bin 5 to two bars or one, passes the lists to
 * MiniHistChartView::update_chart and fills the labels to suit the number of bars left. The view
 * keeps these lists, and its mouse events turn the pointer position into a bar index,
 * current_series_pos, shared by the hover text and the click handler. Counts and edges must be
 * replaced together, with one edge more than counts.
 */
#include "common/commonwidgets_histogram.h"

#include "foundation/appstatus.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"

#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QGraphicsLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QMouseEvent>
#include <QToolTip>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

static bool isReal(const QVariant &value)
{
    const int type = value.typeId();
    return type == QMetaType::Double || type == QMetaType::Float;
}

// Round half to even, like the bar index and the percentage need; NaN and the infinities give
// no bar (-1).
static int roundToBar(double value)
{
    // The bar with index i is centred on i along its axis, so rounding finds the bar: 1.7 gives 2,
    // 2.5 gives 2 and -0.3 gives 0. nearbyint takes halves to even in the default rounding mode.
    if (!std::isfinite(value))
        return -1;
    const double rounded = std::nearbyint(value);
    // Casting a double outside the range of int is undefined behaviour, so this check has to come
    // before the cast.
    if (rounded < std::numeric_limits<int>::min() || rounded > std::numeric_limits<int>::max())
        return -1;
    return int(rounded);
}

// A share in per cent, rounded to one decimal (an exact tie to the even digit), written with at
// most six significant digits and no trailing zeros: 33.3, 6.2, 100.
static QString percentText(double percent)
{
    char buffer[64];
    // Rounding goes through text because %.1f works on the exact binary value: 1 of 16 is 6.25, a
    // true tie, and prints as 6.2. Reading that back and printing it with %g drops a trailing .0,
    // so 100.0 becomes 100.
    std::snprintf(buffer, sizeof buffer, "%.1f", percent);
    const double rounded = std::strtod(buffer, nullptr);
    std::snprintf(buffer, sizeof buffer, "%g", rounded);
    return QString::fromLatin1(buffer);
}

MiniHistChartView::MiniHistChartView(QChart *chart, QWidget *parent,
                                     ClickHandler on_zlv_click_handler)
    : QChartView(chart, parent)
    , on_zlv_click_handler(std::move(on_zlv_click_handler))
    , appstatus(&appstatus_glbl())
{
    setToolTipDuration(AppDef::M_HIST_TOOL_TIP_DURATION);

    QSizePolicy chartPolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    chartPolicy.setHorizontalStretch(0);
    chartPolicy.setVerticalStretch(0);
    chart->setSizePolicy(chartPolicy);
    chart->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    chart->setMinimumSize(AppDef::M_HIST_MIN_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    chart->setAnimationOptions(QChart::AllAnimations);
    chart->legend()->hide();

    if (appstatus && appstatus->is_dark_mode) {
        chart->setBackgroundVisible(false);
        chart->setBackgroundBrush(QBrush(QColor::fromString("transparent")));
    } else {
        chart->setBackgroundVisible(true);
        chart->setBackgroundBrush(QBrush(QColor::fromString("White")));
    }

    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setContentsMargins(0, 0, 0, 0);
    chart->setWindowFrameMargins(0, 0, 0, 0);
    chart->layout()->setContentsMargins(0, 0, 0, 0);

    // An empty series goes in at once, because _store_series_pos asks series for its type and
    // update_chart removes and deletes it, both without a null check.
    bar_set = new QBarSet(QStringLiteral("ZLVBarSet"));
    series = new QBarSeries;
    series->append(bar_set);
    chart->addSeries(series);
}

void MiniHistChartView::update_chart(const QVariantList &hist_values,
                                     const QVariantList &bin_edges, qint64 hist_val_total_count,
                                     double avg_val, double std_val)
{
    this->hist_values = hist_values;
    this->bin_edges = bin_edges;
    this->hist_val_total_count = hist_val_total_count;
    this->avg_val = avg_val;
    this->std_val = std_val;

    // removeSeries gives ownership back to the caller, so the old series would leak without the
    // delete. A new one is built each time because the direction of the bars depends on the series
    // class.
    chart()->removeSeries(series);
    delete series; // and its bar set with it

    bar_set = new QBarSet(QStringLiteral("ZLVBarSet"));
    for (const QVariant &count : hist_values)
        bar_set->append(count.toDouble());
    // _hover_text uses the same limit of three counts to choose between one edge and a range, so
    // the two have to change together.
    if (hist_values.size() < 3)
        series = new QHorizontalBarSeries;
    else
        series = new QBarSeries;
    chart()->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    series->append(bar_set);
    chart()->addSeries(series);
}

void MiniHistChartView::_store_series_pos(const QPointF &position)
{
    // Vertical bars lie side by side along x and horizontal ones are stacked along y, so the index
    // comes from a different axis for each. It may name no existing bar; the users of
    // current_series_pos check it.
    const QPointF value = chart()->mapToValue(position);
    current_series_pos = roundToBar(series->type() == QAbstractSeries::SeriesTypeBar ? value.x()
                                                                                      : value.y());
}

QString MiniHistChartView::_hover_text(int pos) const
{
    const qsizetype p = pos;
    const bool horizontal = hist_values.size() < 3;
    // The caller keeps one more edge than counts; an edge that is missing gives no text.
    const qsizetype lowerIndex = horizontal ? (p == 0 ? 0 : p + 1) : p;
    // The two-bar form keeps the edges first, second and last: with {0, 0.1, 1}, bar 0 reads edge
    // 0 and bar 1 skips to edge 2, which is 1. In the vertical form bar 4 reads edges 4 and 5.
    const qsizetype upperIndex = horizontal ? lowerIndex : p + 1;
    if (p < 0 || p >= hist_values.size() || upperIndex >= bin_edges.size())
        return QString();

    // Stays at 50 when the total is not positive, so nothing is divided by zero. Counts that are
    // all zero add up to a total of 0 in update_stats and become two bars, each marked 50%.
    QString percent = QStringLiteral("50");
    if (hist_val_total_count > 0)
        percent = percentText(100.0 * hist_values.at(p).toDouble() / double(hist_val_total_count));
    const QString count = zlv_number_format_util.format_number(hist_values.at(p));
    const QString lower = zlv_number_format_util.format_number(bin_edges.at(lowerIndex));

    if (horizontal) {
        return QStringLiteral("<b>") + lower + QStringLiteral("</b> has <b>") + count
               + QStringLiteral("</b> samples <b>") + percent + QStringLiteral("%</b>");
    }
    // The last bin includes its upper edge, the others do not. With 10 counts and 11 edges, bar 9
    // gives 9 + 2 = 11 and gets the less-or-equal sign.
    const QString upperSign = p + 2 == bin_edges.size() ? QStringLiteral("&le;")
                                                        : QStringLiteral("&lt;");
    return QStringLiteral("<b>&ge;") + lower + QStringLiteral("</b> to <b>") + upperSign
           + zlv_number_format_util.format_number(bin_edges.at(upperIndex))
           + QStringLiteral("</b> <br><b>") + count + QStringLiteral("</b> samples, <b>")
           + percent + QStringLiteral("%</b> ");
}

void MiniHistChartView::mousePressEvent(QMouseEvent *event)
{
    if (!on_zlv_click_handler)
        return;
    _store_series_pos(event->position());
    // The handler reads hist_values and bin_edges at this index: a press beside the bars is not
    // a bar click.
    if (current_series_pos < 0 || current_series_pos >= hist_values.size())
        return;
    try {
        // Qt does not support exceptions passing through its event handling, so whatever the
        // handler throws is logged and stops here.
        on_zlv_click_handler();
    } catch (...) {
        log_manager_glbl().get_logger().error(QStringLiteral("Histogram click failed"), true);
    }
}

void MiniHistChartView::mouseMoveEvent(QMouseEvent *event)
{
    _store_series_pos(event->position());
    const QString text = _hover_text(current_series_pos);
    if (text.isEmpty()) {
        setToolTip(QString());
        QToolTip::hideText();
        return;
    }
    QToolTip::showText(mapToGlobal(event->position().toPoint()), text);
    setToolTip(text);
    chart()->setToolTip(text);
}

// ---------------------------------------------------------------------------------------------

MiniHist::MiniHist(QWidget *parent, MiniHistChartView::ClickHandler on_zlv_click_handler)
    : QWidget(parent)
{
    QFont panelFont;
    // A font sized in pixels reports a point size of -1, and setPointSize needs a value above 0.
    // Such a font, or one of size 1, is left as it is.
    if (panelFont.pointSize() > 1)
        panelFont.setPointSize(panelFont.pointSize() - 1);

    horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);

    QSizePolicy labelPolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    labelPolicy.setHorizontalStretch(0);
    labelPolicy.setVerticalStretch(0);
    labelPolicy.setHeightForWidth(false);

    // Builds a grid of three caption and value pairs and stores each label in the member whose
    // address was passed. The array must run caption, value, row by row: entry 3 lands in row 1,
    // column 1, and on the left side is named left2ValueLabel.
    const auto makeBlock = [&](const QString &layoutName, const QString &side,
                               std::array<QLabel **, 6> labels) {
        auto *grid = new QGridLayout;
        grid->setObjectName(layoutName);
        grid->setSizeConstraint(QLayout::SetFixedSize);
        for (int i = 0; i < 6; ++i) {
            const int row = i / 2;
            const bool isValue = i % 2 == 1;
            auto *label = new QLabel(this);
            label->setObjectName(QStringLiteral("%1%2%3Label")
                                     .arg(side)
                                     .arg(row + 1)
                                     .arg(isValue ? QStringLiteral("Value") : QString()));
            label->setSizePolicy(labelPolicy);
            label->setFont(panelFont);
            grid->addWidget(label, row, isValue ? 1 : 0, 1, 1);
            *labels[i] = label;
        }
        return grid;
    };

    gridLayoutLeft = makeBlock(QStringLiteral("gridLayoutLeft"), QStringLiteral("left"),
                               {&left1Label, &left1ValueLabel, &left2Label, &left2ValueLabel,
                                &left3Label, &left3ValueLabel});
    horizontalLayout->addLayout(gridLayoutLeft);

    zlv_stats_chart_view = new MiniHistChartView(new QChart, this, std::move(on_zlv_click_handler));
    zlv_stats_chart_view->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    zlv_stats_chart_view->setMinimumSize(AppDef::M_HIST_MIN_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    zlv_stats_chart_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    zlv_stats_chart_view->setRenderHint(QPainter::Antialiasing);
    zlv_stats_chart_view->setViewportMargins(0, 0, 0, 0);
    zlv_stats_chart_view->setContentsMargins(0, 0, 0, 0);
    horizontalLayout->addWidget(zlv_stats_chart_view);

    gridLayoutRight = makeBlock(QStringLiteral("gridLayoutRight"), QStringLiteral("right"),
                                {&right1Label, &right1ValueLabel, &right2Label, &right2ValueLabel,
                                 &right3Label, &right3ValueLabel});
    horizontalLayout->addLayout(gridLayoutRight);
}

void MiniHist::update_stats(QVariantList hist_values, QVariantList bin_edges,
                            qint64 hist_val_total_count, const QVariant &min_val,
                            const QVariant &p25_val, const QVariant &p50_val,
                            const QVariant &p75_val, const QVariant &max_val,
                            const QVariant &avg_val, const QVariant &std_val,
                            bool is_boolean_field)
{
    if (hist_values.isEmpty())
        throw ZLVError(QStringLiteral("Wrong len for hist_values: %1").arg(hist_values.size()));
    // Every index read below exists only when there is one more edge than counts.
    if (bin_edges.size() != hist_values.size() + 1)
        throw ZLVError(QStringLiteral("Wrong len for bin_edges: %1 for %2 bins")
                           .arg(bin_edges.size())
                           .arg(hist_values.size()));

    const qsizetype last = hist_values.size() - 1;
    const auto total = double(hist_val_total_count);
    // Whole numbers below 2^53 are exact in a double, so == works for counts. With counts of 30,
    // eight zeros and 70 and a total of 100, the outer bins hold everything and {30, 70} remains.
    // A single bin of 10 gives 10 + 10 against 10 and does not match.
    if (hist_values.at(0).toDouble() + hist_values.at(last).toDouble() == total) {
        // Every value in the first or the last bin: two bars.
        hist_values = {hist_values.at(0), hist_values.at(last)};
        // Keeps one edge more than counts. The last edge goes to index 2, where _hover_text and
        // the two-bar labels look for it.
        bin_edges = {bin_edges.at(0), bin_edges.at(1), bin_edges.at(last + 1)};
    } else if (hist_values.size() > 5 && hist_values.at(5).toDouble() == total) {
        // A single value lands in the middle bin: one bar.
        hist_values = {hist_values.at(5)};
        // For ten equal bins from 2.5 to 3.5, edge 5 is 3. It becomes edge 0 of the reduced list,
        // the value that both the label and the hover text show.
        bin_edges = {bin_edges.at(5), bin_edges.at(6)};
    }

    zlv_stats_chart_view->update_chart(hist_values, bin_edges, hist_val_total_count,
                                       avg_val.toDouble(), std_val.toDouble());

    const QString blank = QStringLiteral(" ");
    QList<LabelRow> rows;
    const qsizetype n = hist_values.size();
    if (n >= 3) {
        rows = {{"Min", min_val}, {"25%", p25_val}, {"50%", p50_val}, {"75%", p75_val},
                {"Max", max_val}};
        // Strict comparisons: a mean equal to a quartile goes after it, NaN goes last.
        const double avg = avg_val.toDouble();
        // Index 4 puts Avg between 75% and Max, which is also where NaN ends up, since comparing
        // it gives false each time. With quartiles 2, 5 and 9, a mean of 6 fails the first two
        // tests and gets index 3, between 50% and 75%.
        int index = 4;
        if (avg < p25_val.toDouble())
            index = 1;
        else if (avg < p50_val.toDouble())
            index = 2;
        else if (avg < p75_val.toDouble())
            index = 3;
        rows.insert(index, {"Avg", avg_val});
        // The two-bar form hides the middle left row, so the other forms have to show it again.
        left2Label->setVisible(true);
        left2ValueLabel->setVisible(true);
    } else if (n == 2) {
        const QVariant upper = is_boolean_field ? QVariant(QStringLiteral("True")) : bin_edges.at(2);
        const QVariant lower = is_boolean_field ? QVariant(QStringLiteral("False")) : bin_edges.at(0);
        // Rows fill the left side from top to bottom, then the right. Horizontal bars start with
        // bar 0 at the bottom, so the upper value goes in the first row and the lower one in the
        // third, each beside its bar.
        rows = {{blank, upper}, {blank, blank}, {blank, lower},
                {blank, QStringLiteral("")}, {"Avg", avg_val}, {blank, blank}};
        left2Label->setVisible(false);
        left2ValueLabel->setVisible(false);
    } else {
        // The one bar is labelled in the middle left row. For a boolean field an edge of 1 is
        // above 0.5 and reads True, while 0 reads False.
        QVariant single = bin_edges.at(0);
        if (is_boolean_field)
            single = bin_edges.at(0).toDouble() > 0.5 ? QStringLiteral("True")
                                                      : QStringLiteral("False");
        rows = {{blank, blank}, {QStringLiteral(""), single}, {blank, blank},
                {blank, blank}, {blank, blank}, {blank, blank}};
        left2Label->setVisible(true);
        left2ValueLabel->setVisible(true);
    }
    _update_bucket_labels(rows);

    const int width = n >= 3 ? AppDef::M_HIST_WITH_LABELS_MAX_WIDTH
                             : int(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH / 1.25);
    setMaximumSize(width, AppDef::M_HIST_MIN_MAX_HEIGHT);
}

void MiniHist::_update_bucket_labels(const QList<LabelRow> &arr_label_and_value)
{
    const std::array<std::pair<QLabel *, QLabel *>, 6> labels = {{
        {left1Label, left1ValueLabel},
        {left2Label, left2ValueLabel},
        {left3Label, left3ValueLabel},
        {right1Label, right1ValueLabel},
        {right2Label, right2ValueLabel},
        {right3Label, right3ValueLabel},
    }};
    for (qsizetype i = 0; i < qsizetype(labels.size()) && i < arr_label_and_value.size(); ++i) {
        const auto &[caption, value] = arr_label_and_value.at(i);
        labels[i].first->setText(caption);
        labels[i].second->setText(isReal(value) ? zlv_number_format_util.format_number(value)
                                                : NumberFormatUtil::plain_text(value));
    }
}

void MiniHist::set_chart_animation(bool animated)
{
    Q_UNUSED(animated)
}
