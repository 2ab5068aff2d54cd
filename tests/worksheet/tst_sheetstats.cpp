// Column statistics of the worksheet page: the mini histogram, the status-bar summary, the cache
// and results that arrive late.
#include "sheetfixture.h"

#include "foundation/exceptionhook.h"

#include "common/commonwidgets_histogram.h"

#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAction>
#include <QLabel>
#include <QTest>
#include <QWidgetAction>

class TstSheetStats : public QObject
{
    Q_OBJECT

private slots:
    void shown_for_numeric_and_bool_columns_data();
    void shown_for_numeric_and_bool_columns();
    void status_bar_summary();
    void selection_rules();
    void reselecting_redraws_nothing();
    void cache_miss_hides_at_once();
    void late_result_for_another_column_is_cached_not_shown();
    void result_from_before_a_step_run_is_dropped();
    void result_replaces_the_cached_entry();
    void display_without_argument();
    void malformed_statistics_hide_the_histogram();
    void histogram_filters_act_on_the_shown_column_only();
    void failures_in_grid_and_histogram_slots_reach_the_hook();
    void statistics_job_fills_the_cache();
    void size_in_status_bar_data();
    void size_in_status_bar();
    void engine_in_status_bar_data();
    void engine_in_status_bar();
};

// The size shown at the status bar's right end; empty while none shows.
static QString shape_shown()
{
    auto *label = test_win().statusbar->findChild<QLabel *>(QStringLiteral("shape_label"));
    return label && label->isVisible() ? label->text() : QString();
}

static bool hist_shown(const SheetFixture &sheet)
{
    return sheet.page->ui->mini_hist_action->isVisible();
}

// Fills the cache as finished jobs would.
static void cache_stats(SheetFixture &sheet, const QStringList &names)
{
    for (const QString &name : names)
        sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(name), sheet.page->col_stats_cache_generation);
}

void TstSheetStats::shown_for_numeric_and_bool_columns_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<bool>("shown");
    QTest::newRow("int64") << 0 << true;
    QTest::newRow("float64") << 1 << true;
    QTest::newRow("object") << 2 << false;
    QTest::newRow("bool") << 3 << true;
    QTest::newRow("datetime") << 4 << false;
}

void TstSheetStats::shown_for_numeric_and_bool_columns()
{
    QFETCH(int, section);
    QFETCH(bool, shown);
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"id", "price", "active"});
    sheet.click(section);
    QCOMPARE(hist_shown(sheet), shown);
    QCOMPARE(SheetFixture::status_bar2().startsWith(QStringLiteral(" Count: ")), shown);
}

void TstSheetStats::status_bar_summary()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    const ColStatsPtr stats = sheet.page->col_stats_cache_list.front();
    const NumberFormatUtil &format = sheet.page->number_format_util;
    const double count = stats->stats.value(QStringLiteral("count"));
    const double mean = stats->stats.value(QStringLiteral("mean"));
    // The sum is the count times the mean.
    QCOMPARE(SheetFixture::status_bar2(), QStringLiteral(" Count: ") + format.format_number(qint64(count)) +
                                              QStringLiteral("   |   Sum: ") + format.format_number(count * mean) +
                                              QStringLiteral("   |   Std Dev: ") +
                                              format.format_number(stats->stats.value(QStringLiteral("std"))) +
                                              QStringLiteral(" "));
    // 300 rows of which every 17th price is missing.
    QCOMPARE(qint64(count), 282);
}

void TstSheetStats::selection_rules()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price", "qty"});
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    // Two columns: hidden, second status text blank.
    sheet.ctrl_click(5);
    QVERIFY(!hist_shown(sheet));
    QVERIFY(SheetFixture::status_bar2().isEmpty());
    // One visible column plus hidden ones: the visible one's statistics.
    sheet.record(QStringLiteral("price")).is_hidden = true;
    sheet.page->_handle_column_selection();
    QVERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->last_hist_col_name, QStringLiteral("qty"));
    // A cell click hides them.
    emit sheet.view()->clicked(sheet.view()->model()->index(1, 1));
    process_events();
    QVERIFY(!hist_shown(sheet));
}

void TstSheetStats::reselecting_redraws_nothing()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    const QString max_text = sheet.page->ui->mini_hist->right3ValueLabel->text();
    QVERIFY(!max_text.isEmpty());
    // Different figures in the cache are not drawn while price stays on screen.
    auto changed = std::make_shared<ColStats>(*sheet.page->col_stats_cache_list.front());
    changed->stats[QStringLiteral("max")] = 123456.0;
    sheet.page->col_stats_cache_list.front() = changed;
    sheet.click(1);
    QCOMPARE(sheet.page->ui->mini_hist->right3ValueLabel->text(), max_text);
}

void TstSheetStats::cache_miss_hides_at_once()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    sheet.click(5);
    QVERIFY(!hist_shown(sheet));
    QCOMPARE(sheet.page->last_hist_col_name, QStringLiteral("qty"));
}

void TstSheetStats::late_result_for_another_column_is_cached_not_shown()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    sheet.click(5);
    // price's job finishes after the user moved on to qty.
    sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(QStringLiteral("price")),
                                    sheet.page->col_stats_cache_generation);
    QCOMPARE(sheet.page->col_stats_cache_list.size(), size_t(1));
    QVERIFY(!hist_shown(sheet));
    QCOMPARE(sheet.page->last_hist_col_name, QStringLiteral("qty"));
    // qty's own result is shown.
    sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(QStringLiteral("qty")),
                                    sheet.page->col_stats_cache_generation);
    QVERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->last_hist_col_name, QStringLiteral("qty"));
    // Going back to price uses the cache.
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->last_hist_col_name, QStringLiteral("price"));
}

void TstSheetStats::result_from_before_a_step_run_is_dropped()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.click(1);
    const quint64 generation = sheet.page->col_stats_cache_generation;
    // A step run empties the cache while the job computes.
    sheet.page->clear_col_stats_cache();
    sheet.page->_on_col_stats_ready(sheet.page->wsm->get_col_stats(QStringLiteral("price")), generation);
    QVERIFY(sheet.page->col_stats_cache_list.empty());
    QVERIFY(!hist_shown(sheet));
    // No result at all changes nothing either.
    sheet.page->_on_col_stats_ready({}, sheet.page->col_stats_cache_generation);
    QVERIFY(sheet.page->col_stats_cache_list.empty());
}

void TstSheetStats::result_replaces_the_cached_entry()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price", "qty", "price"});
    QCOMPARE(sheet.page->col_stats_cache_list.size(), size_t(2));
    QCOMPARE(sheet.page->col_stats_cache_list.at(0)->col_name, QStringLiteral("price"));
}

void TstSheetStats::display_without_argument()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price", "qty"});
    sheet.click(1);
    sheet.ctrl_click(5);
    sheet.page->ui->display_mini_hist();
    QVERIFY(!sheet.page->display_col_stats());
    QVERIFY(hist_shown(sheet));
    sheet.page->clear_selection();
    QVERIFY(!sheet.page->display_col_stats());
    QVERIFY(hist_shown(sheet));
}

void TstSheetStats::malformed_statistics_hide_the_histogram()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    QVERIFY(hist_shown(sheet));
    auto broken = std::make_shared<ColStats>(*sheet.page->col_stats_cache_list.front());
    broken->bin_edges.pop_back();
    sheet.page->col_stats_cache_list.front() = broken;
    QVERIFY(!sheet.page->display_col_stats(QStringLiteral("price")));
    QVERIFY(!hist_shown(sheet));
    broken->bin_edges = sheet.page->wsm->get_col_stats(QStringLiteral("price"))->bin_edges;
    broken->stats.remove(QStringLiteral("75%"));
    QVERIFY(!sheet.page->display_col_stats(QStringLiteral("price")));
}

void TstSheetStats::histogram_filters_act_on_the_shown_column_only()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price", "qty"});
    sheet.click(1);
    WSTabUI *ui = sheet.page->ui;
    ui->mini_hist_filter_action_low_val = 40.0;
    ui->mini_hist_filter_action_high_val = 20.0;
    ui->action_filter_hist_show_low->trigger();
    ui->action_filter_hist_show_high->trigger();
    QCOMPARE(sheet.page->quick_filters, (QStringList{"price <= 40", "price >= 20"}));

    // Two columns selected: nothing on screen, no filter.
    sheet.ctrl_click(5);
    ui->action_filter_hist_show_low->trigger();
    QCOMPARE(sheet.page->quick_filters.size(), 2);

    // Disabled while the page is busy.
    sheet.click(5);
    sheet.page->set_ready(false);
    QVERIFY(!ui->action_filter_hist_show_low->isEnabled());
    QVERIFY(!ui->action_filter_hist_show_high->isEnabled());
    sheet.page->set_ready(true);
    ui->action_filter_hist_show_high->trigger();
    QCOMPARE(sheet.page->quick_filters.last(), QStringLiteral("qty >= 20"));
    // Reaching the page again does not connect a second time.
    sheet.page->remove_actions();
    sheet.page->insert_actions();
    ui->action_filter_hist_show_high->trigger();
    QCOMPARE(sheet.page->quick_filters.size(), 4);
}

void TstSheetStats::failures_in_grid_and_histogram_slots_reach_the_hook()
{
    SheetFixture sheet;
    sheet.load_now();
    cache_stats(sheet, {"price"});
    sheet.click(1);
    QStringList caught;
    const UncaughtExceptionHandler previous = set_uncaught_exception_handler(
        [&caught](const QString &context, std::exception_ptr) { caught << context; });
    sheet.page->hooks_throw = true;
    // A header click as the user makes it, and the histogram's filter: neither failure unwinds
    // through Qt; both are handed to the hook.
    sheet.click(3);
    sheet.page->ui->mini_hist_filter_action_low_val = 40.0;
    sheet.click(1);
    sheet.page->ui->action_filter_hist_show_low->trigger();
    sheet.page->hooks_throw = false;
    set_uncaught_exception_handler(previous);
    QVERIFY2(caught.size() >= 2, qPrintable(caught.join(QLatin1Char('|'))));
    QVERIFY(caught.contains(QStringLiteral("the histogram's filter")));
    QVERIFY(caught.contains(QStringLiteral("a click on the grid's header")));
}

void TstSheetStats::statistics_job_fills_the_cache()
{
    SheetFixture sheet;
    sheet.load_now();
    sheet.page->run_col_stats_jobs = true;
    sheet.click(6);
    QTRY_VERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->last_hist_col_name, QStringLiteral("score"));
    QCOMPARE(sheet.page->col_stats_cache_list.size(), size_t(1));
    // Back to it later: from the cache, no new job.
    sheet.click(1);
    sheet.click(6);
    QVERIFY(hist_shown(sheet));
    QCOMPARE(sheet.page->col_stats_jobs, (QStringList{"score", "price"}));
}

void TstSheetStats::size_in_status_bar_data()
{
    QTest::addColumn<QString>("technique");
    QTest::addColumn<int>("sample");
    QTest::addColumn<int>("after_step");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("stepped");
    QTest::newRow("whole file") << "All" << 0 << 120 << "300 rows × 8 columns" << "120 rows × 8 columns";
    QTest::newRow("sample of the file") << "Top" << 50 << 20 << "300 rows × 8 columns (sample of 50)"
                                        << "20 rows × 8 columns (sample of 50 from 300 rows)";
    QTest::newRow("one row left") << "All" << 0 << 1 << "300 rows × 8 columns" << "1 row × 8 columns";
}

void TstSheetStats::size_in_status_bar()
{
    QFETCH(QString, technique);
    QFETCH(int, sample);
    QFETCH(int, after_step);
    QFETCH(QString, loaded);
    QFETCH(QString, stepped);
    SheetFixture sheet;
    // The page manager's part when the page becomes the current one.
    sheet.page->set_has_focus(true);
    SamplingSettings &settings = *sheet.page->wsm->ws->sampling_settings;
    settings.sampling_technique = technique;
    if (sample > 0)
        settings.sample_size_app = sample;
    sheet.load_now();
    QCOMPARE(shape_shown(), loaded);
    // Notices come and go; the size stays.
    test_win().statusbar->showMessage(QStringLiteral("a notice"), 10);
    QTRY_VERIFY(test_win().statusbar->currentMessage().isEmpty());
    QVERIFY(test_win().statusbar->isVisible());
    QCOMPARE(shape_shown(), loaded);

    // A step's result replaces the frame the way the step job's finish does.
    WorksheetPtr ws = sheet.page->wsm->ws;
    ws->df = apply_sampling(ws->df.get(), QStringLiteral("Top"), after_step);
    sheet.page->_update_tab();
    QCOMPARE(shape_shown(), stepped);

    // Another page in front shows its own size or none; coming back shows this one's again.
    sheet.page->set_has_focus(false);
    sheet.page->lost_focus();
    QCOMPARE(shape_shown(), QString());
    sheet.page->set_has_focus(true);
    sheet.page->gained_focus();
    QCOMPARE(shape_shown(), stepped);
    sheet.page->delete_page();
    QCOMPARE(shape_shown(), QString());
}

void TstSheetStats::engine_in_status_bar_data()
{
    QTest::addColumn<bool>("on_worker");
    QTest::addColumn<int>("engine"); // -1: no engine configuration
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("after_sql");
    const QString size = QStringLiteral("300 rows × 8 columns");
    QTest::newRow("this computer") << false << int(ZLVEng::DASK) << size << size;
    QTest::newRow("worker, DASK") << true << int(ZLVEng::DASK) << size + "   |   Engine: DASK"
                                  << size + "   |   Engine: DASK";
    QTest::newRow("worker, Pandas") << true << int(ZLVEng::PANDAS) << size + "   |   Engine: Pandas"
                                    << size + "   |   Engine: DASK";
    QTest::newRow("worker, RAPIDS") << true << int(ZLVEng::RAPIDS) << size + "   |   Engine: RAPIDS"
                                    << size + "   |   Engine: RAPIDS+DASK";
    QTest::newRow("worker, none given") << true << -1 << size + "   |   Engine: Auto"
                                        << size + "   |   Engine: Auto";
}

void TstSheetStats::engine_in_status_bar()
{
    QFETCH(bool, on_worker);
    QFETCH(int, engine);
    QFETCH(QString, shown);
    QFETCH(QString, after_sql);
    SheetFixture sheet;
    sheet.page->set_has_focus(true);
    sheet.load_now();
    // What the page manager hands a page it makes on a Cloud Worker (the Worker dialog's engine
    // reaches a page that way).
    if (on_worker)
        sheet.page->node = std::make_shared<CloudNode>();
    if (engine >= 0)
        sheet.page->node_eng_conf = std::make_shared<EngConf>(ZLVEng(engine));
    sheet.page->_update_tab();
    QCOMPARE(shape_shown(), shown);
    // An SQL step moves the page to an engine that runs SQL, and the status follows at once.
    sheet.page->_update_engine_conf_to_sql_compatible_if_needed();
    QCOMPARE(shape_shown(), after_sql);
    sheet.page->node.reset();
}

int run_tst_sheetstats(int argc, char **argv)
{
    TstSheetStats test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sheetstats.moc"
