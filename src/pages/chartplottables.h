#pragma once

#include <qcustomplot.h>

#include <QRect>
#include <QRectF>
#include <QVector>

#include <vector>

// Large layers are drawn by pixel, not by row: what a redraw paints depends only on which pixels
// each marker or bar covers and how many times, so rows that land on pixels already painted to
// full opacity are skipped. Each redraw works from the full data again, so zooming in shows every
// row once they spread out.

// How many coats of a colour at `alpha` cover what lies below as fully as any number of further
// coats would (within half a step of 255): 1 when opaque, 3 at 0.9, at most 255.
int coats_to_opaque(double alpha);

// Of markers centred at `centres` (pixels), the indexes worth drawing, in order: at most `coats`
// per pixel of `area`, none whose centre lies more than `margin` pixels outside it.
std::vector<qsizetype> thin_to_pixels(const std::vector<QPointF> &centres, const QRect &area, double margin,
                                      int coats);

// A bar as pixel extents: along the key axis from key_from to key_to, along the value axis from
// low to high. Every bar of a layer reaches from the same base line, so each contains it.
struct BarSpan
{
    double key_from = 0;
    double key_to = 0;
    double low = 0;
    double high = 0;
};

// One rectangle to paint in a coat: the key pixels [key_from, key_to) by [low, high).
struct BarCoatRun
{
    int key_from = 0;
    int key_to = 0;
    double low = 0;
    double high = 0;
};

// The bars as `coats` layers of rectangles: a pixel is in coat j (from 0) when more than j bars
// cover it, a pixel covered when its centre lies inside. Adjacent key pixels of equal extent
// share a rectangle. Key pixels outside [first_key, last_key) are left out.
std::vector<std::vector<BarCoatRun>> bar_coats(const std::vector<BarSpan> &bars, int first_key, int last_key,
                                               int coats);

// A scatter bucket: all its markers look alike, so it draws each pixel's first few only.
class ChartPointGraph : public QCPGraph
{
    Q_OBJECT

public:
    ChartPointGraph(QCPAxis *key_axis, QCPAxis *value_axis);

    // The points a redraw at the present ranges draws, in drawing order.
    QVector<QCPGraphData> drawn_points() const;

protected:
    // Many aliased markers on a raster: one marker drawn once, then copied to each place.
    void drawScatterPlot(QCPPainter *painter, const QVector<QPointF> &scatters,
                         const QCPScatterStyle &style) const override;
    void getOptimizedScatterData(QVector<QCPGraphData> *scatterData, QCPGraphDataContainer::const_iterator begin,
                                 QCPGraphDataContainer::const_iterator end) const override;
};

// Bars of a layer with more bars than pixels along its key axis: painted as the union of what
// they cover, coat by coat, rather than one by one.
class ChartBars : public QCPBars
{
    Q_OBJECT

public:
    ChartBars(QCPAxis *key_axis, QCPAxis *value_axis);

    // Whether a redraw at the present ranges paints by pixel.
    bool draws_by_pixel() const;

protected:
    void draw(QCPPainter *painter) override;

private:
    void _draw_coats(QCPPainter *painter, QCPBarsDataContainer::const_iterator begin,
                     QCPBarsDataContainer::const_iterator end);
    void _draw_distinct(QCPPainter *painter, QCPBarsDataContainer::const_iterator begin,
                        QCPBarsDataContainer::const_iterator end);
};
