// Times the worksheet grid model's cell requests over a large frame, the way a table view asks
// for them: one display and one alignment request per visible cell at every repaint.
//
//   zlv_bench_grid [--rows N] [--columns N]
//
// Reports the cost per data() call for a full sweep of the frame, for views jumping through it
// to the last row, for a view sweeping across every column at the last row, and the time a real
// table view takes to scroll to the bottom and paint.

#include "worksheet/gridmodel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <cstdio>
#include <random>

namespace {

const char *const WORDS[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                             "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"};

// Columns cycle through the kinds the grid shows differently; every seventh value is missing.
DataFrame::Ptr make_frame(qint64 rows, int columns)
{
    static const DType kinds[] = {DType::Int64, DType::Float64, DType::Object, DType::Bool,
                                  DType::DateTime, DType::Float32, DType::Int32, DType::Object};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> real(-1000.0, 100000.0);
    std::uniform_int_distribution<int> word(0, 15);
    DataFrameBuilder b;
    for (int c = 0; c < columns; ++c)
        b.add_column(QStringLiteral("col_%1").arg(c), kinds[c % 8]);
    b.reserve(rows);
    const qint64 base = 1577836800LL * 1000000; // 2020-01-01
    for (int c = 0; c < columns; ++c) {
        const DType kind = kinds[c % 8];
        for (qint64 r = 0; r < rows; ++r) {
            if ((r + c) % 7 == 0) {
                b.append_null(c);
                continue;
            }
            switch (kind) {
            case DType::Int64:
            case DType::Int32:
                b.append_int(c, r * 31 - 5000);
                break;
            case DType::Float64:
            case DType::Float32:
                b.append_double(c, real(rng));
                break;
            case DType::Bool:
                b.append_bool(c, r % 3 == 0);
                break;
            case DType::DateTime:
                b.append_datetime(c, base + r * 61000000LL);
                break;
            default: {
                const std::string text = std::string(WORDS[word(rng)]) + "-" + std::to_string(r % 997);
                b.append_string(c, std::string_view(text));
                break;
            }
            }
        }
    }
    return b.build();
}

struct Sweep
{
    qint64 calls = 0;
    qint64 nsecs = 0;
    qint64 chars = 0; // keeps the work observable

    void print(const char *name) const
    {
        std::printf("%-44s %12lld calls %10.1f ms %8.1f ns/call\n", name, static_cast<long long>(calls),
                    double(nsecs) / 1e6, calls ? double(nsecs) / double(calls) : 0.0);
    }
};

// Asks display and alignment for rows [first, first + count) of the given view columns.
void ask_cells(const ZLVTM &model, int first, int count, int first_col, int col_count, Sweep &sweep)
{
    const int last = std::min(first + count, model.rowCount());
    const int last_col = std::min(first_col + col_count, model.columnCount());
    for (int r = first; r < last; ++r) {
        for (int c = first_col; c < last_col; ++c) {
            const QModelIndex index = model.index(r, c);
            sweep.chars += model.data(index, Qt::DisplayRole).toString().size();
            sweep.chars += model.data(index, Qt::TextAlignmentRole).toInt() & 1;
            sweep.calls += 2;
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qint64 rows = 1000000;
    int columns = 16;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows"))
            rows = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--columns"))
            columns = args[i + 1].toInt();
    }

    QElapsedTimer timer;
    timer.start();
    const DataFrame::Ptr df = make_frame(rows, columns);
    std::printf("grid model over %lld rows x %d columns (frame built in %.0f ms)\n", static_cast<long long>(rows),
                columns, double(timer.nsecsElapsed()) / 1e6);

    auto ws = std::make_shared<Worksheet>();
    ws->df = df;
    for (int i = 0; i < columns; ++i)
        ws->col_view_stat_list.push_back({.col_name = df->column(i).name(), .view_index = columns - 1 - i});
    ws->col_view_stat_list[1].is_hidden = true;
    ws->step_list.append(make_step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{"col_0"}}}));
    ZLVTM model(ws);

    constexpr int VISIBLE_ROWS = 40;
    constexpr int VISIBLE_COLS = 12;

    // Every cell once.
    Sweep full;
    timer.restart();
    ask_cells(model, 0, model.rowCount(), 0, model.columnCount(), full);
    full.nsecs = timer.nsecsElapsed();
    full.print("full sweep, all cells");

    // A view jumping through the frame in 1000 steps down to the last row.
    Sweep jumps;
    timer.restart();
    for (int step = 0; step <= 1000; ++step) {
        const int top = int(qint64(model.rowCount() - VISIBLE_ROWS) * step / 1000);
        ask_cells(model, std::max(0, top), VISIBLE_ROWS, 0, VISIBLE_COLS, jumps);
    }
    jumps.nsecs = timer.nsecsElapsed();
    jumps.print("scroll to the last row, 40x12 viewport");

    // At the last rows, a view sweeping across every column one column at a time.
    Sweep across;
    timer.restart();
    for (int repeat = 0; repeat < 50; ++repeat) {
        for (int first_col = 0; first_col < model.columnCount(); ++first_col)
            ask_cells(model, model.rowCount() - VISIBLE_ROWS, VISIBLE_ROWS, first_col, VISIBLE_COLS, across);
    }
    across.nsecs = timer.nsecsElapsed();
    across.print("across all columns at the last row");

    // A real view: scroll to the bottom and to the right edge, then paint.
    QTableView view;
    view.resize(1400, 900);
    view.setModel(&model);
    view.show();
    timer.restart();
    view.scrollToBottom();
    view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->maximum());
    const QPixmap shot = view.grab();
    std::printf("%-44s %12s       %10.1f ms\n", "table view: scroll to bottom-right and paint", "",
                double(timer.nsecsElapsed()) / 1e6);

    return (full.chars + jumps.chars + across.chars) > 0 && !shot.isNull() ? 0 : 1;
}
