// The file transfer page against a real zlv-worker: a folder up and back with per-file progress,
// to a bucket (s3rver) and back with Cancel, an empty folder, a failed preparation, a worker that
// dies mid-transfer; the progress cells and the target path rule.
#include "pages/transferpage.h"
#include "test_files.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/webs_transport.h"
#include "zelvorantcore/sheets/api_base.h"
#include "testmainwin.h"

#include "../testsupport/client_transport.h"
#include "../testsupport/real_worker.h"
#include "../testsupport/serverfixtures.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QEventLoop>
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

namespace {

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->generate() & 0xff);
    return bytes;
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below a folder by its path inside it, with its bytes.
// Every file under `folder` (hidden ones too) with its size and digest: a difference prints short.
QMap<QString, QString> tree_of(const QString &folder)
{
    QMap<QString, QString> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray content = read_file(path);
        files.insert(QDir(folder).relativeFilePath(path),
                     QString::number(content.size()) + QLatin1Char(' ')
                         + QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    }
    return files;
}

std::shared_ptr<FileTransferDef> upload_def(const QString &local_folder, const QString &cut, RealWorker &worker,
                                            const QString &target)
{
    auto def = std::make_shared<FileTransferDef>();
    def->source_conn_conf = std::make_shared<LocalFileConnConf>();
    def->source_path_list = {local_folder};
    def->source_path_to_cut = cut;
    def->target_conn_conf = std::make_shared<NodeFileConnConf>();
    def->target_node = worker.node;
    def->target_dir_path = target;
    return def;
}

} // namespace

class TstTransferPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void folder_goes_up_and_comes_back();
    void empty_folder_completes_at_once();
    void failed_preparation_keeps_start_disabled();
    void worker_lost_mid_transfer_is_a_failure();
    void bucket_up_and_down_with_progress_and_cancel();
    void stopped_transfer_leaves_no_partial_file_data();
    void stopped_transfer_leaves_no_partial_file();
    void killed_worker_upload_into_bucket_aborted_by_the_next();
    void existing_targets_replaced_or_kept_as_answered_data();
    void existing_targets_replaced_or_kept_as_answered();
    void progress_cells_data();
    void progress_cells();
    void target_path_rule_data();
    void target_path_rule();

private:
    FileTransferTab &open_page(const std::shared_ptr<FileTransferDef> &def);
    // Starts the page's transfer; with `cancel_at_first_report` its Cancel is clicked once the
    // first file has moved. Returns once the transfer job has ended.
    bool run_page(FileTransferTab &page, bool cancel_at_first_report);
    std::vector<std::unique_ptr<FileTransferTab>> _pages;
    std::shared_ptr<WebsocketTransport> _transport;
};

// The pages reach the workers the way the application does.
void TstTransferPage::initTestCase()
{
    _transport = std::make_shared<WebsocketTransport>();
    _transport->set_default_timeout_msec(20000);
    api_manager_glbl().set_transport(_transport);
}

void TstTransferPage::cleanupTestCase()
{
    api_manager_glbl().set_transport({});
    _transport.reset();
}

FileTransferTab &TstTransferPage::open_page(const std::shared_ptr<FileTransferDef> &def)
{
    const int id = 200 + int(_pages.size());
    auto page = Tab::create<FileTransferTab>(id, QStringLiteral("File Transfer"), def, TabState::READY);
    test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
    test_win().tab_holder->setCurrentWidget(page->tab_widget);
    if (!page->open())
        qFatal("the transfer page did not open");
    _pages.push_back(std::move(page));
    return *_pages.back();
}

void TstTransferPage::cleanup()
{
    for (auto &page : _pages) {
        page->delete_page();
        test_win().tab_holder->removeTab(test_win().tab_holder->indexOf(page->tab_widget));
    }
    _pages.clear();
}

void TstTransferPage::folder_goes_up_and_comes_back()
{
    RealWorker worker;
    QTemporaryDir local;
    const QString folder = local.filePath(QStringLiteral("data"));
    write_file(folder + QStringLiteral("/a.csv"), "x,y\n1,2\n");
    write_file(folder + QStringLiteral("/sub/notes.txt"), "notes");
    write_file(folder + QStringLiteral("/big.bin"), random_bytes(5 << 20));

    ModalScript modal;
    FileTransferTab &up = open_page(upload_def(folder, local.path() + QLatin1Char('/'), worker, "/home/ubuntu/up/"));
    QCOMPARE(up.icon().cacheKey(), up.icons.upload_icon.cacheKey());
    QPushButton *button = up.ui->start_transfer_button;
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 30000);
    QCOMPARE(up.ui->total_files_label->text(), QStringLiteral("3"));
    QCOMPARE(up.ui->total_size_label->text(), TextUtil::bytes_to_text(std::int64_t((5 << 20) + 8 + 5)));
    QCOMPARE(up.tree_model()->rowCount(), 3);
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), FileTransferTab::CLOSE_TEXT, 60000);
    QVERIFY(button->isEnabled());
    for (int row = 0; row < 3; ++row)
        QCOMPARE(up.tree_model()->index(row, ZLVFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE).data().toDouble(),
                 100.0);
    QCOMPARE(tree_of(worker.home() + QStringLiteral("/up/data")), tree_of(folder));
    QCOMPARE(modal.count(), 0);

    // The closing button closes the page through the event bus.
    bool closed = false;
    QObject context;
    appstatus_glbl().signal_registry->connect_to_on_close_current_tab([&] { closed = true; }, &context);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY(closed);

    // And back down to another folder of this computer.
    auto down = std::make_shared<FileTransferDef>();
    down->source_conn_conf = std::make_shared<NodeFileConnConf>();
    down->source_node = worker.node;
    down->source_path_list = {QStringLiteral("/home/ubuntu/up/data")};
    down->source_path_to_cut = QStringLiteral("/home/ubuntu/up/");
    down->target_conn_conf = std::make_shared<LocalFileConnConf>();
    down->target_dir_path = local.filePath(QStringLiteral("back"));
    FileTransferTab &back = open_page(down);
    QCOMPARE(back.icon().cacheKey(), back.icons.download_icon.cacheKey());
    QTRY_VERIFY_WITH_TIMEOUT(back.ui->start_transfer_button->isEnabled(), 30000);
    QCOMPARE(back.ui->total_files_label->text(), QStringLiteral("3"));
    QTest::mouseClick(back.ui->start_transfer_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(back.ui->start_transfer_button->text(), FileTransferTab::CLOSE_TEXT, 60000);
    QCOMPARE(tree_of(local.filePath(QStringLiteral("back/data"))), tree_of(folder));
    QCOMPARE(modal.count(), 0);
}

void TstTransferPage::empty_folder_completes_at_once()
{
    RealWorker worker;
    QTemporaryDir local;
    QDir().mkpath(local.filePath(QStringLiteral("empty")));
    ModalScript modal;
    FileTransferTab &page =
        open_page(upload_def(local.filePath(QStringLiteral("empty")), local.path() + QLatin1Char('/'), worker, "/home/ubuntu/"));
    QTRY_COMPARE_WITH_TIMEOUT(page.ui->start_transfer_button->text(), FileTransferTab::CLOSE_TEXT, 30000);
    QVERIFY(page.ui->start_transfer_button->isEnabled());
    QCOMPARE(page.ui->total_files_label->text(), QStringLiteral("0"));
    QCOMPARE(page.ui->total_size_label->text(), QString());
    QCOMPARE(modal.count(), 0);
}

void TstTransferPage::failed_preparation_keeps_start_disabled()
{
    RealWorker worker;
    QTemporaryDir local;
    ModalScript modal;
    FileTransferTab &page = open_page(
        upload_def(local.filePath(QStringLiteral("missing")), local.path() + QLatin1Char('/'), worker, "/home/ubuntu/"));
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 1, 30000);
    QCOMPARE(modal.last().kind, ModalSeam::Kind::MessageBox);
    QVERIFY(modal.last().text.contains(QStringLiteral("does not exist")));
    QVERIFY(!page.ui->start_transfer_button->isEnabled());
    QCOMPARE(page.ui->start_transfer_button->text(), FileTransferTab::START_TEXT);
}

void TstTransferPage::worker_lost_mid_transfer_is_a_failure()
{
    QTemporaryDir local;
    // Without the local socket (a client on another computer) the file travels on the data
    // port, slowly enough to be cut in the middle (a local copy is done before its first
    // progress).
    RealWorker worker;
    api_manager_glbl().set_transport(std::make_shared<RemoteClientTransport>(_transport));
    const auto restore = qScopeGuard([this] { api_manager_glbl().set_transport(_transport); });
    const QString folder = local.filePath(QStringLiteral("data"));
    write_file(folder + QStringLiteral("/huge.bin"), QByteArray(64 << 20, 'z'));
    ModalScript modal;
    FileTransferTab &page = open_page(upload_def(folder, local.path() + QLatin1Char('/'), worker, "/home/ubuntu/"));
    QTRY_VERIFY_WITH_TIMEOUT(page.ui->start_transfer_button->isEnabled(), 30000);
    // The worker dies once the first package has arrived.
    connect(page.tree_model(), &QAbstractItemModel::dataChanged, this, [&] {
        if (page.tree_model()->index(0, ZLVFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE).data().toDouble() > 0)
            worker.stop();
    });
    QTest::mouseClick(page.ui->start_transfer_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 1, 60000);
    QCOMPARE(modal.last().kind, ModalSeam::Kind::MessageBox);
    // An error box (the client's error boxes carry the warning sign when their picture is missing).
    QCOMPARE(modal.last().title, QStringLiteral("Error"));
    QVERIFY(modal.last().text.contains(QStringLiteral("Could not transfer file")));
    QVERIFY(!page.ui->start_transfer_button->isEnabled());
    QCOMPARE(page.ui->start_transfer_button->text(), FileTransferTab::START_TEXT);
}

bool TstTransferPage::run_page(FileTransferTab &page, bool cancel_at_first_report)
{
    if (!QTest::qWaitFor([&] { return page.ui->start_transfer_button->isEnabled(); }, 30000))
        return false;
    bool cancelled = false;
    QMetaObject::Connection watch;
    if (cancel_at_first_report)
        watch = connect(page.tree_model(), &QAbstractItemModel::dataChanged, this, [&] {
            if (!cancelled && page.ui->cancel_transfer_button->isEnabled()) {
                cancelled = true;
                QTest::mouseClick(page.ui->cancel_transfer_button, Qt::LeftButton);
            }
        });
    QTest::mouseClick(page.ui->start_transfer_button, Qt::LeftButton);
    // The job's end reaches the page in a queued call: the page has taken it once Start (or
    // Close) is usable again.
    const bool ended = QTest::qWaitFor(
        [&] {
            return page.transfer_thread && page.transfer_thread->isFinished()
                   && page.ui->start_transfer_button->isEnabled();
        },
        60000);
    disconnect(watch);
    return ended && cancelled == cancel_at_first_report;
}

// A folder into a bucket and back, as the Explore page's Upload and Download ask for it, with the
// page's percentages moving; a cancelled upload leaves no object, a cancelled download no file.
void TstTransferPage::bucket_up_and_down_with_progress_and_cancel()
{
    fixtures::S3Server s3;
    if (!s3.skip_reason.isEmpty())
        QSKIP(qPrintable(s3.skip_reason));
    RealWorker worker;
    QTemporaryDir local;
    const QString folder = local.filePath(QStringLiteral("data"));
    write_file(folder + QStringLiteral("/big.bin"), random_bytes((11 << 20) + 5));
    write_file(folder + QStringLiteral("/sub/notes.txt"), "notes");
    const auto bucket_object = [&](const QString &key) {
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(network.get(
            QNetworkRequest(QUrl(s3.endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)))));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? reply->readAll()
                                                                                           : QByteArray("<missing>");
    };
    const auto upload = [&](const QString &target_dir) {
        auto def = std::make_shared<FileTransferDef>();
        def->source_conn_conf = std::make_shared<LocalFileConnConf>();
        def->source_path_list = {folder};
        def->source_path_to_cut = local.path();
        def->target_conn_conf = s3.conn_conf();
        def->target_node = worker.node;
        def->target_dir_path = target_dir;
        return def;
    };
    const auto download = [&](const QString &target_dir) {
        auto def = std::make_shared<FileTransferDef>();
        def->source_conn_conf = s3.conn_conf();
        def->source_node = worker.node;
        def->source_path_list = {QStringLiteral("in/data")};
        def->source_path_to_cut = QStringLiteral("in");
        def->target_conn_conf = std::make_shared<LocalFileConnConf>();
        def->target_dir_path = target_dir;
        return def;
    };
    ModalScript modal;

    FileTransferTab &up = open_page(upload(QStringLiteral("in/")));
    QCOMPARE(up.icon().cacheKey(), up.icons.upload_icon.cacheKey());
    QVERIFY(run_page(up, false));
    QCOMPARE(up.ui->start_transfer_button->text(), FileTransferTab::CLOSE_TEXT);
    QCOMPARE(up.ui->total_files_label->text(), QStringLiteral("2"));
    QVERIFY(bucket_object(QStringLiteral("in/data/big.bin")) == read_file(folder + QStringLiteral("/big.bin")));
    QCOMPARE(bucket_object(QStringLiteral("in/data/sub/notes.txt")), QByteArray("notes"));

    FileTransferTab &down = open_page(download(local.filePath(QStringLiteral("back"))));
    QCOMPARE(down.icon().cacheKey(), down.icons.download_icon.cacheKey());
    QVERIFY(run_page(down, false));
    QCOMPARE(down.ui->start_transfer_button->text(), FileTransferTab::CLOSE_TEXT);
    QCOMPARE(tree_of(local.filePath(QStringLiteral("back/data"))), tree_of(folder));

    FileTransferTab &stopped_up = open_page(upload(QStringLiteral("stopped/")));
    QVERIFY(run_page(stopped_up, true));
    QCOMPARE(stopped_up.ui->start_transfer_button->text(), FileTransferTab::START_TEXT);
    QCOMPARE(bucket_object(QStringLiteral("stopped/data/big.bin")), QByteArray("<missing>"));
    QCOMPARE(bucket_object(QStringLiteral("stopped/data/sub/notes.txt")), QByteArray("<missing>"));

    FileTransferTab &stopped_down = open_page(download(local.filePath(QStringLiteral("stopped"))));
    QVERIFY(run_page(stopped_down, true));
    QCOMPARE(tree_of(local.filePath(QStringLiteral("stopped"))), (QMap<QString, QString>()));
    QCOMPARE(modal.count(), 0);
}

void TstTransferPage::stopped_transfer_leaves_no_partial_file_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("close_page");
    QTest::newRow("upload, Cancel") << true << false;
    QTest::newRow("upload, page closed") << true << true;
    QTest::newRow("download, Cancel") << false << false;
    QTest::newRow("download, page closed") << false << true;
}

// Cancel, or closing the page, stops the copy within the file under way: the files copied
// before it stay whole, the rest never arrive, and nothing half-written is left.
void TstTransferPage::stopped_transfer_leaves_no_partial_file()
{
    QFETCH(bool, upload);
    QFETCH(bool, close_page);
    QTemporaryDir local;
    // The data port, not the local socket: its chunks let the copy be stopped in the middle.
    RealWorker worker;
    api_manager_glbl().set_transport(std::make_shared<RemoteClientTransport>(_transport));
    const auto restore = qScopeGuard([this] { api_manager_glbl().set_transport(_transport); });
    const QString folder = local.filePath(QStringLiteral("data"));
    const QString worker_folder = worker.home() + QStringLiteral("/data");
    for (int i = 0; i < 6; ++i)
        write_file((upload ? folder : worker_folder) + QStringLiteral("/part%1.bin").arg(i), QByteArray(48 << 20, char('a' + i)));
    std::shared_ptr<FileTransferDef> def;
    QString target;
    if (upload) {
        def = upload_def(folder, local.path() + QLatin1Char('/'), worker, QStringLiteral("/home/ubuntu/up/"));
        target = worker.home() + QStringLiteral("/up");
    } else {
        def = std::make_shared<FileTransferDef>();
        def->source_conn_conf = std::make_shared<NodeFileConnConf>();
        def->source_node = worker.node;
        def->source_path_list = {QStringLiteral("/home/ubuntu/data")};
        def->source_path_to_cut = QStringLiteral("/home/ubuntu/");
        def->target_conn_conf = std::make_shared<LocalFileConnConf>();
        def->target_dir_path = local.filePath(QStringLiteral("back/"));
        target = local.filePath(QStringLiteral("back"));
    }
    ModalScript modal;
    FileTransferTab &page = open_page(def);
    QPushButton *cancel = page.ui->cancel_transfer_button;
    QVERIFY(!cancel->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(page.ui->start_transfer_button->isEnabled(), 30000);
    bool stopped = false;
    connect(page.tree_model(), &QAbstractItemModel::dataChanged, this, [&] {
        if (stopped || page.tree_model()->index(0, ZLVFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE).data().toDouble() <= 0)
            return;
        stopped = true;
        if (close_page)
            page.delete_page();
        else
            QTest::mouseClick(cancel, Qt::LeftButton);
    });
    QTest::mouseClick(page.ui->start_transfer_button, Qt::LeftButton);
    QVERIFY(cancel->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 60000);
    QPointer<TransferThread> job = page.transfer_thread;
    QTRY_VERIFY_WITH_TIMEOUT(!job || job->isFinished(), 60000);
    if (!close_page) {
        QTRY_VERIFY(page.ui->start_transfer_button->isEnabled());
        QCOMPARE(page.ui->start_transfer_button->text(), FileTransferTab::START_TEXT);
        QVERIFY(!cancel->isEnabled());
    }
    QCOMPARE(modal.count(), 0);
    // Only whole copies of source files in the target, hidden temporary files included.
    const QMap<QString, QString> source = tree_of(upload ? folder : worker_folder);
    const QMap<QString, QString> arrived = tree_of(target + QStringLiteral("/data"));
    QVERIFY2(arrived.size() < source.size(), qPrintable(QString::number(arrived.size())));
    for (auto it = arrived.cbegin(); it != arrived.cend(); ++it)
        QCOMPARE(it.value(), source.value(it.key()));
    QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

// A worker killed (SIGKILL) while it writes a key in parts leaves its multipart upload open in
// the bucket; the worker started again on its folder aborts that upload at its first request on
// the bucket, and no object stands under the key.
void TstTransferPage::killed_worker_upload_into_bucket_aborted_by_the_next()
{
    fixtures::S3Server s3(true);
    if (!s3.skip_reason.isEmpty())
        QSKIP(qPrintable(s3.skip_reason));
    RealWorker worker;
    QTemporaryDir local;
    const QString big = local.filePath(QStringLiteral("big.bin"));
    write_file(big, random_bytes(4 * FileTransferManager::S3_PART_BYTES + 3));
    auto def = std::make_shared<FileTransferDef>();
    def->source_conn_conf = std::make_shared<LocalFileConnConf>();
    def->source_path_list = {big};
    def->source_path_to_cut = local.path();
    def->target_conn_conf = s3.conn_conf();
    def->target_node = worker.node;
    def->target_dir_path = QStringLiteral("in/");
    ModalScript modal;
    FileTransferTab &page = open_page(def);
    QTRY_VERIFY_WITH_TIMEOUT(page.ui->start_transfer_button->isEnabled(), 30000);
    // Killed once the first part is in the bucket.
    connect(page.tree_model(), &QAbstractItemModel::dataChanged, this, [&] {
        if (page.tree_model()->index(0, ZLVFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE).data().toDouble() > 0)
            worker.stop();
    });
    QTest::mouseClick(page.ui->start_transfer_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(modal.count(), 1, 60000);
    QVERIFY(modal.last().text.contains(QStringLiteral("Could not transfer file")));
    QCOMPARE(worker.process.state(), QProcess::NotRunning);
    const QStringList open = s3.open_uploads();
    QCOMPARE(open.size(), 1);
    const auto bucket_object = [&](const QString &key) {
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(network.head(
            QNetworkRequest(QUrl(s3.endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)))));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    QCOMPARE(bucket_object(QStringLiteral("in/big.bin")), 404);

    // The next worker on the folder; a request on the bucket with its keys (as a listing or the
    // next transfer sends) brings the abort of the upload left open.
    QVERIFY(worker.start());
    // The server's log cuts the start of each line; a request on the upload without a part number
    // (its completion or its abort) never came from the killed worker.
    const QByteArray abort_line = "/in/big.bin?uploadId=" + open.first().toUtf8();
    QVERIFY(!read_file(s3.log_path()).contains(abort_line));
    const auto aborted = [&] {
        GetFileStatusRequest ask;
        ask.path = QStringLiteral("in/big.bin");
        ask.conn_conf = s3.conn_conf();
        ask.with_checksum = false;
        api_manager_glbl().get_response(ask, std::make_shared<WebsClient>(worker.node));
        return read_file(s3.log_path()).contains(abort_line);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(aborted(), qPrintable(QString::fromUtf8(read_file(s3.log_path()).right(2000))), 30000);
    QCOMPARE(bucket_object(QStringLiteral("in/big.bin")), 404);
}

void TstTransferPage::existing_targets_replaced_or_kept_as_answered_data()
{
    QTest::addColumn<QString>("road");
    QTest::addColumn<int>("answer");
    for (const char *road : {"upload to the worker", "download to this computer", "within the worker", "upload to a bucket"}) {
        QTest::addRow("%s, Skip", road) << road << int(QMessageBox::No);
        QTest::addRow("%s, Replace", road) << road << int(QMessageBox::Yes);
    }
    QTest::newRow("upload to the worker, Cancel") << "upload to the worker" << int(QMessageBox::Cancel);
    QTest::newRow("upload to a bucket, Cancel") << "upload to a bucket" << int(QMessageBox::Cancel);
    QTest::newRow("download to this computer, box closed") << "download to this computer" << int(QMessageBox::NoButton);
}

// A transfer onto targets of which one exists asks once, Skip the default: Replace copies every
// file, Skip leaves the existing target's bytes as they were and copies the others, Cancel (or
// closing the box) copies nothing and Start can be pressed again.
void TstTransferPage::existing_targets_replaced_or_kept_as_answered()
{
    QFETCH(QString, road);
    QFETCH(int, answer);
    const bool to_bucket = road.contains(QLatin1String("bucket"));
    std::unique_ptr<fixtures::S3Server> s3;
    if (to_bucket) {
        s3 = std::make_unique<fixtures::S3Server>();
        if (!s3->skip_reason.isEmpty())
            QSKIP(qPrintable(s3->skip_reason));
    }
    RealWorker worker;
    QTemporaryDir local;
    const QByteArray old_bytes = random_bytes(6000000);
    const QByteArray new_bytes = "id,name\n1,replace\n";
    QCOMPARE(new_bytes.size(), 18);
    const QByteArray fresh_bytes = "fresh\n";
    const auto bucket = [&](const QByteArray &verb, const QString &key, const QByteArray &bytes = {}) {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(s3->endpoint() + QStringLiteral("/%1/%2").arg(fixtures::S3Server::BUCKET, key)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, verb, bytes));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? reply->readAll()
                                                                                           : QByteArray("<missing>");
    };

    // The source folder "data" (same.csv and fresh.csv) and a target whose data/same.csv exists.
    auto def = std::make_shared<FileTransferDef>();
    std::function<QByteArray(const QString &)> target_bytes;
    const bool from_worker = road == QLatin1String("download to this computer") || road == QLatin1String("within the worker");
    const QString source_folder = from_worker ? worker.home() + QStringLiteral("/data") : local.filePath(QStringLiteral("data"));
    write_file(source_folder + QStringLiteral("/same.csv"), new_bytes);
    write_file(source_folder + QStringLiteral("/fresh.csv"), fresh_bytes);
    if (from_worker) {
        def->source_conn_conf = std::make_shared<NodeFileConnConf>();
        def->source_node = worker.node;
        def->source_path_list = {QStringLiteral("/home/ubuntu/data")};
        def->source_path_to_cut = QStringLiteral("/home/ubuntu/");
    } else {
        def->source_conn_conf = std::make_shared<LocalFileConnConf>();
        def->source_path_list = {source_folder};
        def->source_path_to_cut = local.path() + QLatin1Char('/');
    }
    if (road == QLatin1String("download to this computer")) {
        def->target_conn_conf = std::make_shared<LocalFileConnConf>();
        def->target_dir_path = local.filePath(QStringLiteral("back"));
        target_bytes = [&](const QString &name) { return read_file(local.filePath(QStringLiteral("back/data/")) + name); };
    } else if (to_bucket) {
        def->target_conn_conf = s3->conn_conf();
        def->target_node = worker.node;
        def->target_dir_path = QStringLiteral("in/");
        target_bytes = [&](const QString &name) { return bucket("GET", QStringLiteral("in/data/") + name); };
    } else {
        def->target_conn_conf = std::make_shared<NodeFileConnConf>();
        def->target_node = worker.node;
        def->target_dir_path = QStringLiteral("/home/ubuntu/up/");
        target_bytes = [&](const QString &name) { return read_file(worker.home() + QStringLiteral("/up/data/") + name); };
    }
    if (to_bucket)
        QVERIFY(bucket("PUT", QStringLiteral("in/data/same.csv"), old_bytes) != "<missing>");
    else if (road == QLatin1String("download to this computer"))
        write_file(local.filePath(QStringLiteral("back/data/same.csv")), old_bytes);
    else
        write_file(worker.home() + QStringLiteral("/up/data/same.csv"), old_bytes);
    QVERIFY(target_bytes(QStringLiteral("same.csv")) == old_bytes);

    ModalScript modal;
    QStringList button_texts;
    modal.answer([&](const ModalSeam::Request &request) {
        if (auto *box = qobject_cast<QMessageBox *>(request.dialog)) {
            for (QAbstractButton *button : box->buttons())
                button_texts << button->text().remove(QLatin1Char('&'));
        }
        return ModalSeam::Answer::pressed(QMessageBox::StandardButton(answer));
    });
    FileTransferTab &page = open_page(def);
    QPushButton *start = page.ui->start_transfer_button;
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 30000);
    QTest::mouseClick(start, Qt::LeftButton);
    // Start is usable again once the run ended, or the answer stopped it before it began.
    QVERIFY(!start->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && (!page.transfer_thread || page.transfer_thread->isFinished()), 60000);
    QCOMPARE(modal.count(), 1);
    const ModalSeam::Request &asked = modal.last();
    QCOMPARE(asked.kind, ModalSeam::Kind::MessageBox);
    QCOMPARE(asked.title, QStringLiteral("Replace File"));
    QVERIFY2(asked.text.startsWith(QStringLiteral("1 of the 2 files already exist at the target:\n")), qPrintable(asked.text));
    QVERIFY2(asked.text.contains(QStringLiteral("data/same.csv")), qPrintable(asked.text));
    QVERIFY2(!asked.text.contains(QStringLiteral("fresh.csv")), qPrintable(asked.text));
    QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QCOMPARE(asked.default_button, QMessageBox::No);
    button_texts.sort();
    QCOMPARE(button_texts, (QStringList{FileTransferTab::CANCEL_TEXT, FileTransferTab::REPLACE_TEXT, FileTransferTab::SKIP_TEXT}));

    const bool copied = answer == QMessageBox::Yes || answer == QMessageBox::No;
    QCOMPARE(page.ui->start_transfer_button->text(), copied ? FileTransferTab::CLOSE_TEXT : FileTransferTab::START_TEXT);
    QVERIFY(target_bytes(QStringLiteral("same.csv")) == (answer == QMessageBox::Yes ? new_bytes : old_bytes));
    QCOMPARE(target_bytes(QStringLiteral("fresh.csv")), copied ? fresh_bytes : QByteArray("<missing>"));
    // The source is left as it was.
    QCOMPARE(read_file(source_folder + QStringLiteral("/same.csv")), new_bytes);
}

void TstTransferPage::progress_cells_data()
{
    QTest::addColumn<double>("percentage");
    QTest::addColumn<bool>("painted");
    QTest::newRow("nothing yet") << 0.0 << false;
    QTest::newRow("below one") << 0.4 << false;
    QTest::newRow("almost") << 99.9 << true;
    QTest::newRow("more than the size") << 150.0 << true;
}

void TstTransferPage::progress_cells()
{
    QFETCH(double, percentage);
    QFETCH(bool, painted);
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), percentage);
    QTreeView view;
    ProgressDelegate delegate(&view);
    QImage image(120, 20, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    const QImage blank = image.copy();
    {
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.widget = &view;
        delegate.paint(&painter, option, model.index(0, 0));
    }
    QCOMPARE(image != blank, painted);
}

void TstTransferPage::target_path_rule_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("cut");
    // Empty: refused.
    QTest::addColumn<QString>("expected");
    QTest::newRow("windows path") << "/data/in/" << "C:\\Data\\my file.csv" << "" << "/data/in/C/Data/my_file.csv";
    QTest::newRow("cut folder") << "/data/in/" << "C:\\Data\\my file.csv" << "C:\\Data\\" << "/data/in/my_file.csv";
    QTest::newRow("first occurrence only") << "/data/in/" << "C:\\x\\C:\\x\\f.csv" << "C:\\x\\" << "/data/in/C/x/f.csv";
    QTest::newRow("joined double slash") << "/data/in/" << "/home/work/f.csv" << "/home/work" << "/data/in/f.csv";
    QTest::newRow("no separator added") << "/data/in" << "x.csv" << "" << "/data/inx.csv";
    QTest::newRow("blanks of the target") << "/my dir/" << "a b.csv" << "" << "/my_dir/a_b.csv";
    QTest::newRow("three slashes") << "/t/" << "//a" << "" << "/t//a";
    QTest::newRow("cut only at the start") << "/t/" << "/a/b/f.csv" << "/b" << "/t/a/b/f.csv";
    QTest::newRow("climbing out") << "/t/" << "/a/../../etc/passwd" << "/a" << "";
    QTest::newRow("climbing out after the cut") << "/t/" << "/src/..\\x" << "/src/" << "";
}

void TstTransferPage::target_path_rule()
{
    QFETCH(QString, target);
    QFETCH(QString, source);
    QFETCH(QString, cut);
    QFETCH(QString, expected);
    const std::optional<QString> to_cut = cut.isEmpty() ? std::nullopt : std::optional<QString>(cut);
    if (expected.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(ZLVError, FileTransferTab::_generate_path_for_target(target, source, to_cut));
        return;
    }
    QCOMPARE(FileTransferTab::_generate_path_for_target(target, source, to_cut), expected);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return run_in_test_window(argc, argv, {[](int c, char **v) {
                                  TstTransferPage test;
                                  return QTest::qExec(&test, c, v);
                              }});
}

#include "tst_transferpage.moc"
