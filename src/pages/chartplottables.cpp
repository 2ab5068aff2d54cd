#include "chartplottables.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

namespace {

constexpr int MAX_COATS = 255;

// The opacity a pen or brush paints with; nothing for no pen or no brush.
double paint_alpha(const QPen &pen)
{
    return pen.style() == Qt::NoPen ? 0 : pen.color().alphaF();
}

double paint_alpha(const QBrush &brush)
{
    return brush.style() == Qt::NoBrush ? 0 : brush.color().alphaF();
}

// The pixels whose centre lies in [from, to), as [first, last).
std::pair<int, int> pixels_of(double from, double to)
{
    if (to < from)
        std::swap(from, to);
    return {int(std::ceil(from - 0.5)), int(std::ceil(to - 0.5))};
}

} // namespace

int coats_to_opaque(double alpha)
{
    if (!(alpha > 0))
        return 1;
    if (alpha >= 1)
        return 1;
    // (1 - alpha)^coats of what lies below still shows; under half a step of 255 it no longer does.
    const double coats = std::ceil(std::log(0.5 / 255) / std::log(1 - alpha));
    return int(std::clamp(coats, 1.0, double(MAX_COATS)));
}

std::vector<qsizetype> thin_to_pixels(const std::vector<QPointF> &centres, const QRect &area, double margin,
                                      int coats)
{
    std::vector<qsizetype> kept;
    const qsizetype width = std::max(0, area.width());
    const qsizetype height = std::max(0, area.height());
    const int limit = std::clamp(coats, 1, MAX_COATS);
    std::vector<quint8> painted(size_t(width * height), 0);
    for (size_t i = 0; i < centres.size(); ++i) {
        const double x = centres[i].x() - area.left();
        const double y = centres[i].y() - area.top();
        // Also leaves out NaN.
        if (!(x >= -margin && x < double(width) + margin && y >= -margin && y < double(height) + margin))
            continue;
        if (x >= 0 && x < double(width) && y >= 0 && y < double(height)) {
            quint8 &count = painted[size_t(qsizetype(y) * width + qsizetype(x))];
            if (count >= limit)
                continue;
            ++count;
        }
        kept.push_back(qsizetype(i));
    }
    return kept;
}

std::vector<std::vector<BarCoatRun>> bar_coats(const std::vector<BarSpan> &bars, int first_key, int last_key,
                                               int coats)
{
    const size_t limit = size_t(std::clamp(coats, 1, MAX_COATS));
    const int columns = std::max(0, last_key - first_key);
    // Per key pixel, the lowest lows (a max-heap: its top is the highest kept) and the highest
    // highs (a min-heap). Every bar contains the base line, so the pixels more than j bars cover
    // run from the (j+1)-th lowest low to the (j+1)-th highest high.
    std::vector<std::vector<double>> lows(static_cast<size_t>(columns));
    std::vector<std::vector<double>> highs(static_cast<size_t>(columns));
    const auto keep = [limit](std::vector<double> &kept, double value, auto better) {
        if (kept.size() < limit) {
            kept.push_back(value);
            std::push_heap(kept.begin(), kept.end(), better);
        } else if (better(value, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.back() = value;
            std::push_heap(kept.begin(), kept.end(), better);
        }
    };
    for (const BarSpan &bar : bars) {
        const double low = std::min(bar.low, bar.high);
        const double high = std::max(bar.low, bar.high);
        if (!(low < high))
            continue;
        auto [from, to] = pixels_of(bar.key_from, bar.key_to);
        from = std::max(from, first_key);
        to = std::min(to, last_key);
        for (int c = from; c < to; ++c) {
            keep(lows[size_t(c - first_key)], low, std::less<double>());
            keep(highs[size_t(c - first_key)], high, std::greater<double>());
        }
    }
    for (size_t c = 0; c < size_t(columns); ++c) {
        std::sort(lows[c].begin(), lows[c].end());
        std::sort(highs[c].begin(), highs[c].end(), std::greater<double>());
    }
    std::vector<std::vector<BarCoatRun>> out(limit);
    for (size_t j = 0; j < limit; ++j) {
        std::vector<BarCoatRun> &runs = out[j];
        for (int c = 0; c < columns; ++c) {
            if (lows[size_t(c)].size() <= j)
                continue;
            const double low = lows[size_t(c)][j];
            const double high = highs[size_t(c)][j];
            const int key = first_key + c;
            if (!runs.empty() && runs.back().key_to == key && runs.back().low == low && runs.back().high == high)
                runs.back().key_to = key + 1;
            else
                runs.push_back({key, key + 1, low, high});
        }
    }
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

ChartPointGraph::ChartPointGraph(QCPAxis *key_axis, QCPAxis *value_axis) : QCPGraph(key_axis, value_axis)
{
}

QVector<QCPGraphData> ChartPointGraph::drawn_points() const
{
    QVector<QCPGraphData> points;
    QCPGraphDataContainer::const_iterator begin;
    QCPGraphDataContainer::const_iterator end;
    getVisibleDataBounds(begin, end, QCPDataRange(0, dataCount()));
    if (begin != end)
        getOptimizedScatterData(&points, begin, end);
    return points;
}

void ChartPointGraph::getOptimizedScatterData(QVector<QCPGraphData> *scatterData,
                                              QCPGraphDataContainer::const_iterator begin,
                                              QCPGraphDataContainer::const_iterator end) const
{
    scatterData->clear();
    QCPAxis *key_axis = mKeyAxis.data();
    QCPAxis *value_axis = mValueAxis.data();
    if (!key_axis || !value_axis || begin == end)
        return;
    const bool key_across = key_axis->orientation() == Qt::Horizontal;
    std::vector<QPointF> centres;
    centres.reserve(size_t(end - begin));
    for (auto it = begin; it != end; ++it) {
        const double k = key_axis->coordToPixel(it->key);
        const double v = value_axis->coordToPixel(it->value);
        centres.push_back(key_across ? QPointF(k, v) : QPointF(v, k));
    }
    const int coats = std::max(coats_to_opaque(paint_alpha(mScatterStyle.brush())),
                               coats_to_opaque(paint_alpha(mScatterStyle.pen())));
    // A marker whose centre is just outside still shows its edge.
    const double margin = mScatterStyle.size() / 2 + mScatterStyle.pen().widthF() + 1;
    const std::vector<qsizetype> kept = thin_to_pixels(centres, key_axis->axisRect()->rect(), margin, coats);
    scatterData->reserve(qsizetype(kept.size()));
    for (const qsizetype i : kept)
        scatterData->append(*(begin + i));
}

void ChartPointGraph::drawScatterPlot(QCPPainter *painter, const QVector<QPointF> &scatters,
                                      const QCPScatterStyle &style) const
{
    constexpr qsizetype MANY = 1000;
    if (scatters.size() < MANY || mAntialiasedScatters || painter->modes().testFlag(QCPPainter::pmVectorized)
        || style.shape() == QCPScatterStyle::ssPixmap || style.shape() == QCPScatterStyle::ssCustom) {
        QCPGraph::drawScatterPlot(painter, scatters, style);
        return;
    }
    // An odd side puts the marker's centre on a pixel's centre; an aliased marker drawn at x
    // covers the pixels of this one placed a pixel up and left of floor(x).
    const int side = int(std::ceil(style.size() + 2 * style.pen().widthF() + 4)) | 1;
    QImage stamp(side, side, QImage::Format_ARGB32_Premultiplied);
    stamp.fill(Qt::transparent);
    {
        QCPPainter stamp_painter(&stamp);
        stamp_painter.setAntialiasing(false);
        style.applyTo(&stamp_painter, mPen);
        style.drawShape(&stamp_painter, side / 2.0, side / 2.0);
    }
    const int half = side / 2;
    for (const QPointF &at : scatters) {
        if (!std::isnan(at.x()) && !std::isnan(at.y()))
            painter->drawImage(QPoint(int(std::floor(at.x())) - 1 - half, int(std::floor(at.y())) - 1 - half), stamp);
    }
}

ChartBars::ChartBars(QCPAxis *key_axis, QCPAxis *value_axis) : QCPBars(key_axis, value_axis)
{
}

bool ChartBars::draws_by_pixel() const
{
    // Stacked or grouped bars do not share one base line.
    if (!mKeyAxis || !mValueAxis || mDataContainer->isEmpty() || mBarBelow || mBarAbove || mBarsGroup)
        return false;
    QCPBarsDataContainer::const_iterator begin;
    QCPBarsDataContainer::const_iterator end;
    getVisibleDataBounds(begin, end);
    const QRect area = mKeyAxis->axisRect()->rect();
    const int span = mKeyAxis->orientation() == Qt::Horizontal ? area.width() : area.height();
    return end - begin > 2 * qsizetype(span);
}

void ChartBars::draw(QCPPainter *painter)
{
    if (!draws_by_pixel()) {
        QCPBars::draw(painter);
        return;
    }
    QCPBarsDataContainer::const_iterator begin;
    QCPBarsDataContainer::const_iterator end;
    getVisibleDataBounds(begin, end);
    if (mPen.style() == Qt::NoPen)
        _draw_coats(painter, begin, end);
    else
        _draw_distinct(painter, begin, end);
}

void ChartBars::_draw_coats(QCPPainter *painter, QCPBarsDataContainer::const_iterator begin,
                            QCPBarsDataContainer::const_iterator end)
{
    const bool key_across = mKeyAxis->orientation() == Qt::Horizontal;
    std::vector<BarSpan> spans;
    spans.reserve(size_t(end - begin));
    for (auto it = begin; it != end; ++it) {
        if (std::isnan(it->value))
            continue;
        const QRectF rect = getBarRect(it->key, it->value);
        spans.push_back(key_across ? BarSpan{rect.left(), rect.right(), rect.top(), rect.bottom()}
                                   : BarSpan{rect.top(), rect.bottom(), rect.left(), rect.right()});
    }
    // A little beyond the axis rect: the clip decides what shows at its edges.
    const QRect area = mKeyAxis->axisRect()->rect().adjusted(-2, -2, 2, 2);
    const int first = key_across ? area.left() : area.top();
    const int last = first + (key_across ? area.width() : area.height());
    const auto coats = bar_coats(spans, first, last, coats_to_opaque(paint_alpha(mBrush)));
    painter->setPen(Qt::NoPen);
    painter->setBrush(mBrush);
    // Runs are whole pixels along the key axis; smoothing would only blur their seams.
    painter->setAntialiasing(false);
    for (const std::vector<BarCoatRun> &runs : coats) {
        for (const BarCoatRun &run : runs) {
            // As a polygon, as the bars are, so that edges round the same way.
            painter->drawPolygon(QPolygonF(
                key_across ? QRectF(QPointF(run.key_from, run.low), QPointF(run.key_to, run.high))
                           : QRectF(QPointF(run.low, run.key_from), QPointF(run.high, run.key_to))));
        }
    }
}

void ChartBars::_draw_distinct(QCPPainter *painter, QCPBarsDataContainer::const_iterator begin,
                               QCPBarsDataContainer::const_iterator end)
{
    // Outlined bars: a bar covering the very pixels of bars already drawn often enough adds
    // nothing, so only those are skipped.
    const int coats = std::max(coats_to_opaque(paint_alpha(mBrush)), coats_to_opaque(paint_alpha(mPen)));
    const QRect area = mKeyAxis->axisRect()->rect().adjusted(-2, -2, 2, 2);
    const auto clamp_x = [&](int v) { return quint64(std::clamp(v, area.left(), area.right() + 1) - area.left()); };
    const auto clamp_y = [&](int v) { return quint64(std::clamp(v, area.top(), area.bottom() + 1) - area.top()); };
    std::unordered_map<quint64, int> drawn;
    painter->setPen(mPen);
    painter->setBrush(mBrush);
    applyDefaultAntialiasingHint(painter);
    for (auto it = begin; it != end; ++it) {
        if (std::isnan(it->value))
            continue;
        const QRectF rect = getBarRect(it->key, it->value);
        const auto [left, right] = pixels_of(rect.left(), rect.right());
        const auto [top, bottom] = pixels_of(rect.top(), rect.bottom());
        const quint64 key = clamp_x(left) | clamp_x(right) << 16 | clamp_y(top) << 32 | clamp_y(bottom) << 48;
        int &count = drawn[key];
        if (count >= coats)
            continue;
        ++count;
        painter->drawPolygon(QPolygonF(rect));
    }
}
