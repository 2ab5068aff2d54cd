// A new user's road through the formula editor on a flights-like worksheet: searching a
// function, picking a column, stepping the test row, and typing a formula with a user-defined
// function and a column statistic key by key, a keystroke every 80 ms as a typist would.
//
//   zlv_bench_formula [--rows N] [--gap-ms N]
//
// Reports how long the window's event loop stood still: the longest time one keystroke's
// handling took, and the longest gap between ticks of a 5 ms timer on the window's thread over
// the whole road (a frozen window shows as a long gap). Also how long after the last keystroke
// the live tests showed their results.

#include "dialogs/formuladialog.h"
#include "dialogs/formuladialog_form.h"
#include "zelvorantcore/engine/expr/dataprep.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <functional>
#include <random>

namespace {

// The columns of the flights data set: date, delay, distance, origin, destination.
DataFrame::Ptr make_flights(qint64 rows)
{
    static const char *const airports[] = {"ABQ", "ATL", "AUS", "BNA", "BOS", "BUR", "BWI", "DAL", "DEN", "DTW",
                                           "ELP", "HOU", "IAD", "IND", "JAX", "LAS", "LAX", "MCI", "MDW", "MSY",
                                           "OAK", "ONT", "PHL", "PHX", "PIT", "SAN", "SAT", "SEA", "SFO", "SJC"};
    std::mt19937_64 rng(11);
    std::normal_distribution<double> delay(8.0, 30.0);
    std::uniform_int_distribution<int> distance(100, 2500);
    std::uniform_int_distribution<int> airport(0, 29);
    DataFrameBuilder b;
    b.add_column(QStringLiteral("date"), DType::DateTime);
    b.add_column(QStringLiteral("delay"), DType::Int64);
    b.add_column(QStringLiteral("distance"), DType::Int64);
    b.add_column(QStringLiteral("origin"), DType::Object);
    b.add_column(QStringLiteral("destination"), DType::Object);
    b.reserve(rows);
    const qint64 base = 1104537600LL * 1000000; // 2005-01-01
    for (qint64 r = 0; r < rows; ++r) {
        b.append_datetime(0, base + r * 157LL * 1000000);
        b.append_int(1, qint64(delay(rng)));
        b.append_int(2, distance(rng));
        b.append_string(3, QString::fromLatin1(airports[airport(rng)]));
        b.append_string(4, QString::fromLatin1(airports[airport(rng)]));
    }
    return b.build();
}

void type_key(QWidget *widget, QChar ch)
{
    const int key = ch.toUpper().unicode();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The user-defined functions live under HOME: a folder of the benchmark's own.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    qint64 rows = 200000;
    int gap_ms = 80;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows"))
            rows = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--gap-ms"))
            gap_ms = args[++i].toInt();
    }

    const DataFrame::Ptr df = make_flights(rows);
    DataPrepC::save_udf(QStringLiteral("udf_delay_class"),
                        QStringLiteral("def udf_delay_class(delay: int) -> str:\n"
                                       "    if delay is None:\n        return 'unknown'\n"
                                       "    return 'late' if delay > 15 else 'on time'\n"));

    QElapsedTimer clock;
    clock.start();
    FormulaDialog dialog(nullptr, df);
    const qint64 open_ms = clock.elapsed();
    dialog.show();

    // The user's road, one action per keystroke or click.
    QList<std::pair<QString, std::function<void()>>> road;
    const auto type_into = [&road](const QString &what, const std::function<QWidget *()> &widget, const QString &text) {
        for (const QChar ch : text)
            road << std::make_pair(what, std::function<void()>([widget, ch] { type_key(widget(), ch); }));
    };
    type_into(QStringLiteral("search"), [&] { return dialog.ui->searchLineEdit; }, QStringLiteral("delay class"));
    road << std::make_pair(QStringLiteral("test on"), std::function<void()>([&] { dialog.ui->testFunctionCheckBox->click(); }));
    road << std::make_pair(QStringLiteral("pick column"), std::function<void()>([&] {
                               if (!dialog.arr_param_combo.isEmpty())
                                   dialog.arr_param_combo[0]->setCurrentText(QStringLiteral("delay"));
                           }));
    const auto row_edit = [&] { return static_cast<QWidget *>(dialog.ui->testFunctionUsingRowLineEdit); };
    road << std::make_pair(QStringLiteral("row"), std::function<void()>([&] { dialog.ui->testFunctionUsingRowLineEdit->clear(); }));
    type_into(QStringLiteral("row"), row_edit, QString::number(rows - 1));
    for (int i = 0; i < 5; ++i)
        road << std::make_pair(QStringLiteral("previous row"), std::function<void()>([&] { dialog.ui->prevRowTestFuncToolButton->click(); }));
    road << std::make_pair(QStringLiteral("formula test on"), std::function<void()>([&] { dialog.ui->testFormulaCheckBox->click(); }));
    const auto formula_edit = [&] { return static_cast<QWidget *>(dialog.ui->formulaTextEdit); };
    type_into(QStringLiteral("formula"), formula_edit,
              QStringLiteral("CONCAT(UDF_DELAY_CLASS(col[delay]), ' ', col[delay] - AVERAGE(col[delay]))"));
    road << std::make_pair(QStringLiteral("formula row"), std::function<void()>([&] { dialog.ui->testFormulaUsingRowLineEdit->clear(); }));
    type_into(QStringLiteral("formula row"), [&] { return dialog.ui->testFormulaUsingRowLineEdit; }, QStringLiteral("-1"));

    // The window's event loop: a 5 ms timer whose longest gap is the longest freeze.
    qint64 last_tick = clock.elapsed();
    qint64 longest_gap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
    });
    ticker.start();

    qint64 longest_key = 0;
    QString longest_key_what;
    int next = 0;
    qint64 last_key_at = 0;
    qint64 settled_ms = -1;
    QTimer driver;
    driver.setInterval(gap_ms);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (next < road.size()) {
            QElapsedTimer key;
            key.start();
            road[next].second();
            const qint64 took = key.elapsed();
            if (took > longest_key) {
                longest_key = took;
                longest_key_what = road[next].first;
            }
            ++next;
            last_key_at = clock.elapsed();
            return;
        }
        if (dialog.instant_tests_running() == 0) {
            settled_ms = clock.elapsed() - last_key_at;
            driver.stop();
            app.quit();
        }
    });
    driver.start();
    // Never wait for ever: the live tests have their own time limit.
    QTimer::singleShot(10 * 60 * 1000, &app, [&] { app.quit(); });
    last_tick = clock.elapsed();
    app.exec();

    std::printf("formula editor, %lld rows, %lld keystrokes and clicks %d ms apart\n", static_cast<long long>(rows),
                static_cast<long long>(road.size()), gap_ms);
    std::printf("  opening the dialog: %lld ms\n", static_cast<long long>(open_ms));
    std::printf("  longest keystroke handling: %lld ms (%s)\n", static_cast<long long>(longest_key),
                qPrintable(longest_key_what));
    std::printf("  longest event-loop stall: %lld ms\n", static_cast<long long>(longest_gap));
    std::printf("  results shown %lld ms after the last keystroke\n", static_cast<long long>(settled_ms));
    std::printf("  function test: %s\n", qPrintable(dialog.ui->testFunctionResultLabel->text().replace('\n', ' ')));
    std::printf("  formula test: %s\n", qPrintable(dialog.ui->testFormulaResultLabel->text().replace('\n', ' ')));
    return settled_ms < 0 ? 1 : 0;
}
