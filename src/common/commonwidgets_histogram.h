#pragma once

#include "foundation/shared.h"

#include <QChartView>
#include <QVariant>
#include <QWidget>

#include <functional>

class AppState;

QT_BEGIN_NAMESPACE
class QAbstractBarSeries;
class QBarSet;
class QChart;
class QGridLayout;
class QHBoxLayout;
class QLabel;
QT_END_NAMESPACE

// The small bar chart of a column's histogram: vertical bars for three or more bins, horizontal
// bars for fewer, a hover text per bar and a click handler. Owned by its panel (Qt parent); it
// owns its chart.
class MiniHistChartView : public QChartView
{
    Q_OBJECT

public:
    using ClickHandler = std::function<void()>;

    // `on_zlv_click_handler` may be empty: presses then do nothing.
    MiniHistChartView(QChart *chart, QWidget *parent, ClickHandler on_zlv_click_handler);

    // Replaces the bars. Counts and edges keep their kind (integer or real) for display;
    // `bin_edges` has one entry more than `hist_values`.
    // The panel lays the view out flush with its neighbours.
    using QChartView::setViewportMargins;

    void update_chart(const QVariantList &hist_values, const QVariantList &bin_edges,
                      qint64 hist_val_total_count, double avg_val, double std_val);

    QVariantList hist_values{-1};
    QVariantList bin_edges{-1};
    qint64 hist_val_total_count = -1;
    double avg_val = -1.0;
    double std_val = -1.0;
    ClickHandler on_zlv_click_handler;
    // The application state; its dark-mode flag is read once, at construction: a later theme
    // change leaves the chart as it is.
    AppState *appstatus = nullptr;
    // Bar under the pointer at the last move or press; may lie outside the bars.
    int current_series_pos = 0;
    QBarSet *bar_set = nullptr;
    QAbstractBarSeries *series = nullptr;
    NumberFormatUtil zlv_number_format_util;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void _store_series_pos(const QPointF &position);
    QString _hover_text(int pos) const;
};

// The column-statistics panel: three caption/value rows, the histogram chart, three more rows.
// Owned by its Qt parent.
class MiniHist : public QWidget
{
    Q_OBJECT

public:
    explicit MiniHist(QWidget *parent,
                      MiniHistChartView::ClickHandler on_zlv_click_handler = {});

    // Redraws the chart and rewrites the labels. Statistics that are reals are formatted, any
    // other value is shown as its plain text. Throws ZLVError on a malformed histogram, before
    // changing anything.
    void update_stats(QVariantList hist_values, QVariantList bin_edges,
                      qint64 hist_val_total_count, const QVariant &min_val,
                      const QVariant &p25_val, const QVariant &p50_val, const QVariant &p75_val,
                      const QVariant &max_val, const QVariant &avg_val, const QVariant &std_val,
                      bool is_boolean_field = false);

    // The chart keeps the animations it was built with.
    void set_chart_animation(bool animated);

    QHBoxLayout *horizontalLayout = nullptr;
    QGridLayout *gridLayoutLeft = nullptr;
    QLabel *left1Label = nullptr;
    QLabel *left1ValueLabel = nullptr;
    QLabel *left2Label = nullptr;
    QLabel *left2ValueLabel = nullptr;
    QLabel *left3Label = nullptr;
    QLabel *left3ValueLabel = nullptr;
    MiniHistChartView *zlv_stats_chart_view = nullptr;
    QGridLayout *gridLayoutRight = nullptr;
    QLabel *right1Label = nullptr;
    QLabel *right1ValueLabel = nullptr;
    QLabel *right2Label = nullptr;
    QLabel *right2ValueLabel = nullptr;
    QLabel *right3Label = nullptr;
    QLabel *right3ValueLabel = nullptr;
    NumberFormatUtil zlv_number_format_util{true};

private:
    using LabelRow = std::pair<QString, QVariant>;
    void _update_bucket_labels(const QList<LabelRow> &arr_label_and_value);
};
