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

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>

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

// Rows of numbers and short texts: about `mib` MiB of CSV.
QByteArray rows_of(int mib)
{
    QByteArray csv = "id,amount,city\n";
    csv.reserve(qsizetype(mib) << 20);
    static const char *const cities[] = {"Oslo", "Lima", "Pune", "Kyiv"};
    for (qint64 i = 0; csv.size() < (qsizetype(mib) << 20); ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number(i * 7 % 1000003) + ',' + cities[i % 4] + '\n';
    return csv;
}

// Run as `--read-all <MiB of CSV> <MiB of room>`: opens a page over every row of a worker's file
// with that much address space left to the client, and prints what came of it.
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
    ModalSeam::set_handler([&asked](const ModalSeam::Request &request) {
        if (request.kind == ModalSeam::Kind::MessageBox)
            asked.append(request.title + QLatin1Char('|') + request.text);
        else if (request.dialog)
            asked.append(QStringLiteral("dialog|") + QString::fromLatin1(request.dialog->metaObject()->className()));
        return ModalSeam::Answer::cancelled();
    });
    appsettings_glbl().last_check_dates__tutorial(QDateTime::currentDateTime());
    appsettings_glbl().confirmation_settings__warn_for_unsaved_while_closing(false);
    WSTab::register_page_maker();
    MainWin window(nullptr, false, QStringList());
    window.toggle_welcome(false);
    window.show();

    RealWorker worker;
    worker.put(QStringLiteral("data/big.csv"), rows_of(csv_mib));
    auto settings = SamplingSettings::create_default_instance();
    settings->change_with_sampling_technique(QString::fromLatin1(SamplingSettings::ALL));
    auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data/big.csv"));
    settings->apply_to(*conf);
    QCoreApplication::processEvents();

    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = rlim_t(address_space() + room);
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 2;
    const std::shared_ptr<Tab> tab =
        window.pagedeck->create_sheetpage(conf, QStringLiteral("Big"), worker.node, {}, settings);
    auto *page = dynamic_cast<WSTab *>(tab.get());
    if (!page)
        return 2;
    page->open();
    window.pagedeck->add_tab(tab);
    const bool ended = QTest::qWaitFor(
        [page] { return page->state() == TabState::READY || page->state() == TabState::ERROR; }, 120000);
    // The error panel shows its way to a smaller sample once the page has taken the failure.
    (void)QTest::qWaitFor(
        [page] {
            const auto *smaller = page->tab_widget->findChild<QPushButton *>(QStringLiteral("load_error_sampling_button"));
            return smaller && smaller->isVisibleTo(page->tab_widget);
        },
        10000);
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_AS, &limit);

    QJsonObject record{{QStringLiteral("ended"), ended},
                       {QStringLiteral("ready"), page->state() == TabState::READY},
                       {QStringLiteral("asked"), asked}};
    if (auto *reason = page->tab_widget->findChild<QLabel *>(QStringLiteral("load_error_reason")))
        record.insert(QStringLiteral("reason"), reason->text());
    QJsonArray buttons;
    for (const QPushButton *button : page->tab_widget->findChildren<QPushButton *>()) {
        if (button->isVisibleTo(page->tab_widget) && button->parentWidget()
            && button->parentWidget()->objectName() == QLatin1String("load_error_panel"))
            buttons.append(button->text());
    }
    record.insert(QStringLiteral("buttons"), buttons);
    // The smaller sample on offer: the Worker command's sampling choice.
    if (auto *smaller = page->tab_widget->findChild<QPushButton *>(QStringLiteral("load_error_sampling_button"))) {
        smaller->click();
        QCoreApplication::processEvents();
    }
    record.insert(QStringLiteral("asked"), asked);
    // The connection to the worker goes on working. Its answer comes through the transport's
    // thread after whatever it still had queued, so an error that repeats is in the log by then.
    GetObjectStorageMetaRequest list;
    list.prefix = QStringLiteral("/home/ubuntu/data/");
    const auto listed = api_manager_glbl().get_response(list, std::make_shared<WebsClient>(worker.node, QStringLiteral("files")));
    record.insert(QStringLiteral("listed"), listed->op_result.success ? qint64(listed->meta_list.size()) : -1);
    // What the log says of the memory that ran out, the first lines and how many.
    const QStringList memory_lines =
        log.lines().filter(QRegularExpression(QStringLiteral("bad_alloc|memory"), QRegularExpression::CaseInsensitiveOption));
    QJsonArray first_lines;
    for (const QString &line : memory_lines.mid(0, 5))
        first_lines.append(line.left(300));
    record.insert(QStringLiteral("memory_lines"), first_lines);
    record.insert(QStringLiteral("memory_line_count"), qint64(memory_lines.size()));
    std::fputs(QJsonDocument(record).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    window.pagedeck->delete_tab(page);
    QCoreApplication::processEvents();
    std::_Exit(0);
}

} // namespace

class TstMemoryOnWorker : public QObject
{
    Q_OBJECT

private slots:
    // Out of memory while the sample arrives: the read ends once, the page says there is not
    // enough memory for so many rows and offers fewer, the log holds the error once, and the
    // worker still answers.
    void reading_more_rows_than_fit_ends_once()
    {
        QProcess child;
        // Its standard error would hold every line of a loop of errors; its record says enough.
        child.setStandardErrorFile(QProcess::nullDevice());
        // 20 MiB of CSV where 30 MiB of address space are left.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--read-all"), QStringLiteral("20"), QStringLiteral("30")});
        QVERIFY(child.waitForFinished(240000));
        const QByteArray out = child.readAllStandardOutput();
        const QJsonObject record = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
        QVERIFY2(!record.isEmpty(), out.right(2000).constData());
        const QString seen = QString::fromUtf8(QJsonDocument(record).toJson());
        QVERIFY2(record.value(QStringLiteral("ended")).toBool(), qPrintable(seen));
        QVERIFY2(!record.value(QStringLiteral("ready")).toBool(), qPrintable(seen));
        QVERIFY2(record.value(QStringLiteral("reason")).toString().contains(QStringLiteral("not enough memory")),
                 qPrintable(seen));
        // The smaller sample on offer opens the sampling choice of the Worker command.
        QVERIFY2(record.value(QStringLiteral("buttons")).toArray().contains(QStringLiteral("Change Sampling")),
                 qPrintable(seen));
        const QJsonArray asked = record.value(QStringLiteral("asked")).toArray();
        QVERIFY2(asked.contains(QStringLiteral("dialog|CloudWorkerConfigDialog")), qPrintable(seen));
        // One word of the failure: one box and one line of the log, never a loop of them.
        QCOMPARE(asked.size(), 2);
        QVERIFY2(asked.first().toString().contains(QStringLiteral("not enough memory")), qPrintable(seen));
        QCOMPARE(record.value(QStringLiteral("memory_line_count")).toInt(), 1);
        // The worker still answers on the client's connection.
        QCOMPARE(record.value(QStringLiteral("listed")).toInt(), 1);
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
