// A worksheet page reading every row of a real zlv-worker's file into a client that runs out of
// memory on the way: the read ends once, with a page that says so, and the client goes on. The
// client runs in a child process under an address-space limit, with the client's own handling of
// errors that escape an event.
#include "../testsupport/client_transport.h"
#include "../testsupport/logcapture.h"
#include "../testsupport/real_worker.h"

#include "foundation/appsettings.h"
#include "foundation/exceptionhook.h"
#include "foundation/modalseam.h"
#include "shell/bootstrap.h"
#include "shell/mainframe.h"
#include "shell/pagedeck.h"
#include "worksheet/sheetpage.h"

#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <new>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// As the client's application object: an error that escapes an event is reported, and the
// event loop goes on.
class ClientApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            handle_uncaught_exception(QStringLiteral("event handling"));
            return false;
        }
    }
};

// The process's address space now, in bytes.
qint64 address_space()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// Row `index` of the test's file: a number, another and a short text.
QByteArray row_of(qint64 index)
{
    static const char *const cities[] = {"Oslo", "Lima", "Pune", "Kyiv"};
    return QByteArray::number(index) + ',' + QByteArray::number(index * 7 % 1000003) + ',' + cities[index % 4];
}

// About `mib` MiB of CSV of those rows.
QByteArray rows_of(int mib)
{
    QByteArray csv = "id,amount,city\n";
    csv.reserve(qsizetype(mib) << 20);
    for (qint64 i = 0; csv.size() < (qsizetype(mib) << 20); ++i)
        csv += row_of(i) + '\n';
    return csv;
}

// The rows a smaller sample reads after the failure, and those of them whose cells are compared.
constexpr int SMALLER_SAMPLE_ROWS = 25;
constexpr int CHECKED_ROWS[] = {0, 13, SMALLER_SAMPLE_ROWS - 1};

// Lines of the log about memory that ran out.
QStringList memory_lines(const LogCapture &log)
{
    return log.lines().filter(
        QRegularExpression(QStringLiteral("bad_alloc|memory"), QRegularExpression::CaseInsensitiveOption));
}

QJsonArray first_lines(const QStringList &lines)
{
    QJsonArray out;
    for (const QString &line : lines.mid(0, 5))
        out.append(line.left(300));
    return out;
}

void merge(QJsonObject &into, const QJsonObject &from)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        into.insert(it.key(), it.value());
}

QJsonArray slice(const QJsonArray &items, qsizetype from)
{
    QJsonArray out;
    for (qsizetype i = from; i < items.size(); ++i)
        out.append(items.at(i));
    return out;
}

// The error panel's smaller-sample button, once the page has taken the failure.
QPushButton *sampling_button(const WSTab &page)
{
    auto *button = page.tab_widget->findChild<QPushButton *>(QStringLiteral("load_error_sampling_button"));
    return button && button->isVisibleTo(page.tab_widget) ? button : nullptr;
}

// What a page whose load ended shows: its state, the error panel's reason and buttons, and the
// rows its worksheet and its grid hold.
QJsonObject page_record(const WSTab &page)
{
    QJsonObject record{{QStringLiteral("ready"), page.state() == TabState::READY},
                       {QStringLiteral("error"), page.state() == TabState::ERROR}};
    QJsonArray buttons;
    if (auto *panel = page.tab_widget->findChild<QWidget *>(QStringLiteral("load_error_panel"));
        panel && panel->isVisibleTo(page.tab_widget)) {
        if (auto *reason = panel->findChild<QLabel *>(QStringLiteral("load_error_reason")))
            record.insert(QStringLiteral("reason"), reason->text());
        for (const QPushButton *button : panel->findChildren<QPushButton *>()) {
            if (button->isVisibleTo(page.tab_widget))
                buttons.append(button->text());
        }
    }
    record.insert(QStringLiteral("buttons"), buttons);
    const DataFrame::Ptr df = page.wsm->ws->df.get();
    record.insert(QStringLiteral("frame_rows"), df ? qint64(df->row_count()) : qint64(0));
    const DataFrame::Ptr original = page.wsm->ws->original_df.get();
    record.insert(QStringLiteral("original_rows"), original ? qint64(original->row_count()) : qint64(0));
    const QAbstractItemModel *model = page.table_view() ? page.table_view()->model() : nullptr;
    record.insert(QStringLiteral("grid_rows"), model ? model->rowCount() : 0);
    QJsonArray cells;
    for (const int row : CHECKED_ROWS) {
        QStringList texts;
        for (int column = 0; model && row < model->rowCount() && column < model->columnCount(); ++column)
            texts << model->data(model->index(row, column)).toString();
        cells.append(texts.join(QLatin1Char(',')));
    }
    record.insert(QStringLiteral("cells"), cells);
    return record;
}

// Run as `--read-all <MiB of CSV> <MiB of room>`: opens a page over every row of a worker's file
// with that much address space left to the client, takes the smaller sample its error panel
// offers, then has memory run out once a sample has arrived (as it is decoded, taken into the
// worksheet and shown on the grid), and prints what came of each.
int read_all_child(int argc, char **argv)
{
    const int csv_mib = QByteArray(argv[2]).toInt();
    const qint64 room = QByteArray(argv[3]).toLongLong() << 20;
    // One malloc arena: the room is the data's, not spare arenas' reservations.
    mallopt(M_ARENA_MAX, 1);
    int app_argc = 1;
    ClientApplication app(app_argc, argv);
    (void)argc;
    qt_exception_hook();
    LogCapture log;
    ClientTransport transport(60000);
    QJsonArray asked;
    // Rows to choose in the Worker command's sampling, as a user would; none: cancelled.
    int rows_to_choose = 0;
    ModalSeam::set_handler([&asked, &rows_to_choose](const ModalSeam::Request &request) {
        if (request.kind == ModalSeam::Kind::MessageBox) {
            asked.append(request.title + QLatin1Char('|') + request.text);
            return ModalSeam::Answer::cancelled();
        }
        if (!request.dialog)
            return ModalSeam::Answer::cancelled();
        const QString kind = QString::fromLatin1(request.dialog->metaObject()->className());
        asked.append(QStringLiteral("dialog|") + kind);
        auto *technique = request.dialog->findChild<QComboBox *>(QStringLiteral("sampling_technique_combobox"));
        auto *rows = request.dialog->findChild<QLineEdit *>(QStringLiteral("read_rows_app_line_edit"));
        auto *buttons = request.dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        if (kind != QLatin1String("CloudWorkerConfigDialog") || rows_to_choose <= 0 || !technique || !rows || !buttons)
            return ModalSeam::Answer::cancelled();
        request.dialog->show();
        technique->setCurrentIndex(technique->findText(QStringLiteral("Top")));
        rows->selectAll();
        QTest::keyClicks(rows, QString::number(rows_to_choose));
        buttons->button(QDialogButtonBox::Ok)->click();
        return ModalSeam::Answer::result(request.dialog->result());
    });
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    appsettings_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
    WSTab::register_page_maker();
    MainWin window(nullptr, false, QStringList());
    window.toggle_welcome(false);
    window.show();

    RealWorker worker;
    worker.put(QStringLiteral("data/big.csv"), rows_of(csv_mib));
    const auto open_page = [&](const SamplingSettingsPtr &settings) {
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/big.csv"));
        settings->apply_to(*conf);
        return window.pagedeck->create_sheetpage(conf, QStringLiteral("Big"), worker.node, {}, settings);
    };
    const auto ended = [](const WSTab &page) {
        return page.state() == TabState::READY || page.state() == TabState::ERROR;
    };
    auto settings = SamplingSettings::create_default_instance();
    settings->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::ALL));
    QCoreApplication::processEvents();
    QJsonObject record;
    std::map<QString, QJsonObject> records;

    // Every row, with too little memory left for them.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = rlim_t(address_space() + room);
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    const std::shared_ptr<Tab> tab = open_page(settings);
    auto *page = dynamic_cast<WSTab *>(tab.get());
    if (!page)
        return 2;
    page->open();
    window.pagedeck->add_tab(tab);
    QJsonObject refused{{QStringLiteral("ended"), QTest::qWaitFor([&] { return ended(*page); }, 120000)}};
    (void)QTest::qWaitFor([page] { return sampling_button(*page) != nullptr; }, 10000);
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_AS, &limit);
    merge(refused, page_record(*page));
    refused.insert(QStringLiteral("asked"), asked);
    // Where each phase's lines of the log begin.
    std::vector<qsizetype> line_marks;
    std::vector<QString> phases{QStringLiteral("refused")};
    records[QStringLiteral("refused")] = refused;

    // The smaller sample on offer, chosen in the Worker command's sampling: the page is replaced
    // by one over that many rows, read on a new connection.
    const qsizetype asked_before_smaller = asked.size();
    line_marks.push_back(memory_lines(log).size());
    phases.push_back(QStringLiteral("smaller"));
    QJsonObject smaller;
    // The page that takes the failed one's place once it has loaded, or goes when it fails.
    std::shared_ptr<Tab> replacement;
    const auto replacement_ended = [&] {
        for (const std::shared_ptr<Tab> &listed : window.pagedeck->tab_list) {
            if (!replacement && listed.get() != page && dynamic_cast<WSTab *>(listed.get()))
                replacement = listed;
        }
        return page->state() == TabState::DELETED || (replacement && replacement->state() == TabState::DELETED);
    };
    if (QPushButton *button = sampling_button(*page)) {
        rows_to_choose = SMALLER_SAMPLE_ROWS;
        button->click();
        rows_to_choose = 0;
        smaller.insert(QStringLiteral("ended"), QTest::qWaitFor(replacement_ended, 120000));
    }
    smaller.insert(QStringLiteral("old_page_deleted"), page->state() == TabState::DELETED);
    if (auto *loaded = dynamic_cast<WSTab *>(replacement.get())) {
        (void)QTest::qWaitFor([&] { return ended(*loaded); }, 60000);
        merge(smaller, page_record(*loaded));
    }
    smaller.insert(QStringLiteral("asked"), slice(asked, asked_before_smaller));
    records[QStringLiteral("smaller")] = smaller;

    // Memory that runs out once a sample has arrived, at each stage of its way to the grid. No
    // limit makes it run out there on every machine: the sample's stage check throws in its
    // place, once.
    std::atomic<bool> armed{false};
    APIManager::SampleStage failing_stage = APIManager::SampleStage::TAKEN;
    WSTab *failing_page = nullptr;
    // The frame there when memory ran out.
    std::weak_ptr<const DataFrame> dropped;
    bool had_rows = false;
    APIManager::sample_stage_check = [&](APIManager::SampleStage stage, const DataFrame::Ptr &frame) {
        if (stage != failing_stage || !armed.exchange(false))
            return;
        had_rows = frame && frame->row_count() > 0;
        dropped = frame;
        throw std::bad_alloc();
    };
    const std::vector<std::pair<QString, APIManager::SampleStage>> stages{
        {QStringLiteral("decoded"), APIManager::SampleStage::DECODED},
        {QStringLiteral("taken"), APIManager::SampleStage::TAKEN},
        {QStringLiteral("shown"), APIManager::SampleStage::SHOWN}};
    std::vector<std::shared_ptr<Tab>> failed_tabs;
    for (const auto &[name, stage] : stages) {
        const qsizetype asked_before = asked.size();
        line_marks.push_back(memory_lines(log).size());
        phases.push_back(name);
        auto top = SamplingSettings::create_default_instance();
        top->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::TOP));
        top->change_with_sample_size_app(50, false);
        const std::shared_ptr<Tab> failing_tab = open_page(top);
        failing_page = dynamic_cast<WSTab *>(failing_tab.get());
        if (!failing_page)
            return 2;
        failed_tabs.push_back(failing_tab);
        failing_stage = stage;
        dropped.reset();
        armed = true;
        failing_page->open();
        window.pagedeck->add_tab(failing_tab);
        QJsonObject failed{{QStringLiteral("ended"), QTest::qWaitFor([&] { return ended(*failing_page); }, 60000)}};
        (void)QTest::qWaitFor([&] { return sampling_button(*failing_page) != nullptr; }, 10000);
        failed.insert(QStringLiteral("failed_there"), !armed.load());
        failed.insert(QStringLiteral("had_rows"), had_rows);
        failed.insert(QStringLiteral("frame_freed"), dropped.expired());
        merge(failed, page_record(*failing_page));
        const auto *busy = failing_page->tab_widget->findChild<QLabel *>(QStringLiteral("tab_is_busy_label"));
        failed.insert(QStringLiteral("busy_shown"), busy && busy->isVisibleTo(failing_page->tab_widget));
        failed.insert(QStringLiteral("asked"), slice(asked, asked_before));
        // The page goes on answering: its panel takes it off the window.
        QTabWidget *holder = window.pagedeck->tab_holder();
        failed.insert(QStringLiteral("on_window"), holder->indexOf(failing_page->tab_widget) >= 0);
        if (auto *close = failing_page->tab_widget->findChild<QPushButton *>(QStringLiteral("load_error_close_button")))
            close->click();
        failed.insert(QStringLiteral("closed"), QTest::qWaitFor(
                                                    [&] { return holder->indexOf(failing_page->tab_widget) < 0; }, 10000));
        records[name] = failed;
    }
    APIManager::sample_stage_check = {};

    // The connection to the worker goes on working. Its answer comes through the transport's
    // thread after whatever it still had queued, so an error that repeats is in the log by then.
    GetObjectStorageMetaRequest list;
    list.prefix = QStringLiteral("/home/ubuntu/data/");
    const auto listed = api_manager_glbl().get_response(list, std::make_shared<WebsClient>(worker.node, QStringLiteral("files")));
    record.insert(QStringLiteral("listed"), listed->op_result.success ? qint64(listed->meta_list.size()) : -1);
    // What the log says of the memory that ran out, by phase: the refused read until the
    // smaller sample was chosen, none while that loads, then each stage's failure.
    const QStringList lines = memory_lines(log);
    record.insert(QStringLiteral("memory_lines"), first_lines(lines));
    line_marks.push_back(lines.size());
    qsizetype from = 0;
    for (size_t i = 0; i < phases.size(); ++i) {
        QJsonObject &phase = records[phases[i]];
        phase.insert(QStringLiteral("memory_line_count"), qint64(line_marks[i] - from));
        from = line_marks[i];
        record.insert(phases[i], phase);
    }
    std::fputs(QJsonDocument(record).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    const QList<std::shared_ptr<Tab>> open_tabs = window.pagedeck->tab_list;
    for (const std::shared_ptr<Tab> &listed_tab : open_tabs) {
        if (dynamic_cast<WSTab *>(listed_tab.get()) && listed_tab->state() != TabState::DELETED)
            window.pagedeck->delete_tab(listed_tab.get());
    }
    QCoreApplication::processEvents();
    std::_Exit(0);
}

} // namespace

class TstMemoryOnWorker : public QObject
{
    Q_OBJECT

    // What the child client printed: one record of every phase.
    QJsonObject _record;
    QString _seen;

    QJsonObject phase(const char *name) const { return _record.value(QString::fromLatin1(name)).toObject(); }

private slots:
    // One child client for every phase, on one worker: they run one after another, as a user's
    // session would.
    void initTestCase()
    {
        QProcess child;
        // Its standard error would hold every line of a loop of errors; its record says enough.
        child.setStandardErrorFile(QProcess::nullDevice());
        // 20 MiB of CSV where 30 MiB of address space are left.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--read-all"), QStringLiteral("20"), QStringLiteral("30")});
        QVERIFY(child.waitForFinished(240000));
        const QByteArray out = child.readAllStandardOutput();
        _record = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
        QVERIFY2(!_record.isEmpty(), out.right(2000).constData());
        _seen = QString::fromUtf8(QJsonDocument(_record).toJson());
    }

    // Out of memory while the sample arrives: the read ends once, the page says there is not
    // enough memory for so many rows and offers fewer, the log holds the error once, and the
    // worker still answers.
    void reading_more_rows_than_fit_ends_once()
    {
        const QJsonObject refused = phase("refused");
        QVERIFY2(refused.value(QStringLiteral("ended")).toBool(), qPrintable(_seen));
        QVERIFY2(refused.value(QStringLiteral("error")).toBool(), qPrintable(_seen));
        QVERIFY2(refused.value(QStringLiteral("reason")).toString().contains(QStringLiteral("not enough memory")),
                 qPrintable(_seen));
        QVERIFY2(refused.value(QStringLiteral("buttons")).toArray().contains(QStringLiteral("Change Sampling")),
                 qPrintable(_seen));
        // One word of the failure: one box and one line of the log, never a loop of them.
        const QJsonArray asked = refused.value(QStringLiteral("asked")).toArray();
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked.first().toString().contains(QStringLiteral("not enough memory")), qPrintable(_seen));
        QCOMPARE(refused.value(QStringLiteral("memory_line_count")).toInt(), 1);
        // The worker still answers on the client's connection.
        QCOMPARE(_record.value(QStringLiteral("listed")).toInt(), 1);
    }

    // The smaller sample on offer, taken as a user would: Change Sampling opens the Worker
    // command's sampling, Top with fewer rows is chosen, and the page that replaces the failed
    // one holds those rows of the file, read from the same worker.
    void a_smaller_sample_loads_after_the_failure()
    {
        const QJsonObject smaller = phase("smaller");
        QCOMPARE(smaller.value(QStringLiteral("asked")).toArray(),
                 QJsonArray{QStringLiteral("dialog|CloudWorkerConfigDialog")});
        QVERIFY2(smaller.value(QStringLiteral("ended")).toBool(), qPrintable(_seen));
        QVERIFY2(smaller.value(QStringLiteral("old_page_deleted")).toBool(), qPrintable(_seen));
        QVERIFY2(smaller.value(QStringLiteral("ready")).toBool(), qPrintable(_seen));
        QCOMPARE(smaller.value(QStringLiteral("buttons")).toArray(), QJsonArray());
        QCOMPARE(smaller.value(QStringLiteral("frame_rows")).toInt(), SMALLER_SAMPLE_ROWS);
        QCOMPARE(smaller.value(QStringLiteral("grid_rows")).toInt(), SMALLER_SAMPLE_ROWS);
        const QJsonArray cells = smaller.value(QStringLiteral("cells")).toArray();
        QCOMPARE(cells.size(), qsizetype(std::size(CHECKED_ROWS)));
        for (qsizetype i = 0; i < cells.size(); ++i)
            QCOMPARE(cells.at(i).toString(), QString::fromLatin1(row_of(CHECKED_ROWS[i])));
        QCOMPARE(smaller.value(QStringLiteral("memory_line_count")).toInt(), 0);
    }

    // Out of memory once the sample has arrived, as it is decoded, taken into the worksheet or
    // shown on the grid: the read ends as the refused one does, with the frame let go of, one
    // box, one line of the log, and a page that still answers.
    void memory_running_out_after_arrival_ends_once_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::newRow("decoded") << QStringLiteral("decoded");
        QTest::newRow("taken into the worksheet") << QStringLiteral("taken");
        QTest::newRow("shown on the grid") << QStringLiteral("shown");
    }
    void memory_running_out_after_arrival_ends_once()
    {
        QFETCH(QString, stage);
        const QJsonObject failed = _record.value(stage).toObject();
        QVERIFY2(failed.value(QStringLiteral("ended")).toBool(), qPrintable(_seen));
        QVERIFY2(failed.value(QStringLiteral("failed_there")).toBool(), qPrintable(_seen));
        QVERIFY2(failed.value(QStringLiteral("had_rows")).toBool(), qPrintable(_seen));
        QVERIFY2(failed.value(QStringLiteral("error")).toBool(), qPrintable(_seen));
        QVERIFY2(!failed.value(QStringLiteral("busy_shown")).toBool(), qPrintable(_seen));
        QCOMPARE(failed.value(QStringLiteral("reason")).toString(),
                 QStringLiteral("There is not enough memory on this computer for so many rows."));
        const QJsonArray buttons = failed.value(QStringLiteral("buttons")).toArray();
        QCOMPARE(buttons.size(), 2);
        QVERIFY2(buttons.contains(QStringLiteral("Change Sampling")), qPrintable(_seen));
        QVERIFY2(buttons.contains(QStringLiteral("Close Worksheet")), qPrintable(_seen));
        // The half-made sample is gone, with its memory.
        QVERIFY2(failed.value(QStringLiteral("frame_freed")).toBool(), qPrintable(_seen));
        QCOMPARE(failed.value(QStringLiteral("frame_rows")).toInt(), 0);
        QCOMPARE(failed.value(QStringLiteral("original_rows")).toInt(), 0);
        QCOMPARE(failed.value(QStringLiteral("grid_rows")).toInt(), 0);
        const QJsonArray asked = failed.value(QStringLiteral("asked")).toArray();
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked.first().toString().contains(QStringLiteral("not enough memory on this computer for so many rows")),
                 qPrintable(_seen));
        QCOMPARE(failed.value(QStringLiteral("memory_line_count")).toInt(), 1);
        QVERIFY2(failed.value(QStringLiteral("on_window")).toBool(), qPrintable(_seen));
        QVERIFY2(failed.value(QStringLiteral("closed")).toBool(), qPrintable(_seen));
        QCOMPARE(_record.value(QStringLiteral("listed")).toInt(), 1);
    }
};

int main(int argc, char **argv)
{
    // The welcome page renders without a GPU.
    qputenv("QT_QUICK_BACKEND", "software");
    if (argc >= 4 && qstrcmp(argv[1], "--read-all") == 0)
        return read_all_child(argc, argv);
    QApplication app(argc, argv);
    TstMemoryOnWorker test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_memory_on_worker.moc"
