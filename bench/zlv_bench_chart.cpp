// Times the chart page's drawing on a 1,000,000-row frame: each layer kind drawn and rendered
// once, then a zoom step re-rendered. Usage: zlv_bench_chart [rows] [folder]; with a folder,
// each chart is also saved there as PNG, light and dark, before and after the zoom step.
#include "pages/chartpage.h"

#include "zelvorantcore/engine/frame/dataframe.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>

#include <cstdio>
#include <random>

namespace {

// Builds the test frame from a fixed seed, so repeated runs with the same standard library time
// the same data. The draws share one generator: reordering the appends or adding another draw
// changes every value after it.
DataFrame::Ptr frame(qsizetype rows)
{
    DataFrameBuilder builder;
    const int x = builder.add_column(QStringLiteral("x"), DType::Float64);
    const int y = builder.add_column(QStringLiteral("y"), DType::Float64);
    const int size = builder.add_column(QStringLiteral("size"), DType::Int64);
    const int group = builder.add_column(QStringLiteral("group"), DType::Object);
    builder.reserve(rows);
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal(50, 15);
    const char *groups[] = {"north", "south", "east", "west"};
    for (qsizetype i = 0; i < rows; ++i) {
        const double v = normal(random);
        builder.append_double(x, v);
        // y follows x with some noise, which gives a sloping cloud: v = 50 and a second draw of 50
        // make 25 + 10 = 35.
        builder.append_double(y, v * 0.5 + normal(random) * 0.2);
        builder.append_int(size, qint64(random() % 100));
        builder.append_string(group, QString::fromLatin1(groups[random() % 4]));
    }
    return builder.build();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The arguments are positional, so a folder needs a row count before it; text that is not a
    // number reads as 0 rows.
    const qsizetype rows = argc > 1 ? QString::fromLatin1(argv[1]).toLongLong() : 1000000;
    const DataFrame::Ptr df = frame(rows);
    // The first of each pair is both the printed label and the stem of the saved file names. The
    // two scatter cases differ in "s" and "c": empty in one, the size and group columns in the
    // other.
    const QList<std::pair<const char *, ChartLayer>> cases{
        {"hist", {{"type", "hist"}, {"x", "x"}}},
        {"plot", {{"type", "plot"}, {"x", "x"}, {"y", "y"}}},
        {"boxplot", {{"type", "boxplot"}, {"x", "y"}}},
        {"scatter", {{"type", "scatter"}, {"x", "x"}, {"y", "y"}, {"s", ""}, {"c", ""}}},
        {"scatter s+c", {{"type", "scatter"}, {"x", "x"}, {"y", "y"}, {"s", "size"}, {"c", "group"}}},
        {"bar", {{"type", "bar"}, {"x", "x"}, {"y", "y"}}},
    };
    std::printf("%lld rows\n", static_cast<long long>(rows));
    {
        QElapsedTimer timer;
        timer.start();
        const ChartSeries series = ChartSeries::from_column(*df->column(QStringLiteral("x")));
        std::printf("column read   %5lld ms\n", static_cast<long long>(timer.elapsed()));
        timer.restart();
        const ChartSeries groups = ChartSeries::from_column(*df->column(QStringLiteral("group")));
        std::printf("text read     %5lld ms\n", static_cast<long long>(timer.elapsed()));
        // Rendered once and thrown away, with no time read after it, so that one-time setup of
        // drawing does not land on the first case below.
        QCustomPlot warm;
        warm.toPixmap(100, 100);
    }
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // The dark pass prints no times and serves the saved images alone, so it is skipped without a
    // folder.
    for (const bool dark : {false, true}) {
        if (dark && folder.isEmpty())
            break;
        for (const auto &[name, layer] : cases) {
            // A new plot for each case keeps earlier layers out of its time. It is declared before
            // the axes, which hold a pointer to it and are destroyed first.
            QCustomPlot plot;
            plot.resize(800, 600);
            ChartAxes axes(&plot, dark);
            QElapsedTimer timer;
            timer.start();
            GraphDrawer(df, &plot, &axes, true, {layer}).draw();
            const qint64 layers = timer.elapsed();
            const QPixmap whole = plot.toPixmap(800, 600);
            // The timer was not restarted, so this includes the layers: 120 ms of layers and 300
            // ms here mean 180 ms of rendering.
            const qint64 drawn = timer.elapsed();
            timer.restart();
            // Halves the x range about its centre, so 0 to 100 becomes 25 to 75; the y range is
            // left alone.
            plot.xAxis->scaleRange(0.5);
            const QPixmap zoomed = plot.toPixmap(800, 600);
            const qint64 zoom = timer.elapsed();
            if (!dark) {
                std::printf("%-12s draw %5lld ms (layers %5lld ms)   zoom %5lld ms\n", name,
                            static_cast<long long>(drawn), static_cast<long long>(layers),
                            static_cast<long long>(zoom));
            }
            if (!folder.isEmpty()) {
                // "scatter s+c" in the dark pass gives scatter_s+c_dark.png and
                // scatter_s+c_dark_zoom.png. Saving comes after the last timer reading, so disk
                // time is in no figure.
                const QString stem = QDir(folder).filePath(QString::fromLatin1(name).replace(QLatin1Char(' '), QLatin1Char('_'))
                                                           + (dark ? QStringLiteral("_dark") : QStringLiteral("_light")));
                whole.save(stem + QStringLiteral(".png"));
                zoomed.save(stem + QStringLiteral("_zoom.png"));
            }
        }
    }
    return 0;
}
