// Files moved to and from a real zlv-worker, on its data port or, where it offers none, with
// several chunks on their way at once: every byte arrives (checked with Python's hashlib), a
// client that sends one chunk at a time still works, and a chunk that fails in the middle fails
// the transfer and leaves no partial copy. The data port opens only with a fresh ticket from
// the request socket, and an upload on it that is cut short or damaged leaves nothing. The local
// socket turns away a process of another user, even one holding a valid ticket.
#include "serverfixtures.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"
#include "zelvorantcore/protocol/worker_protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

#include <xxhash.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString HOME = QString::fromLatin1(CoreDef::NODE_HOME_PATH);

// The real connection, watched: how many chunks are on their way at once, and one chunk that
// goes wrong on demand (refused by the worker for its offset, or lost on the way).
class WatchedTransport : public APITransport
{
public:
    explicit WatchedTransport(std::shared_ptr<APITransport> real) : _real(std::move(real)) {}

    enum class Fault { None, BadOffset, Lost };
    // The chunk of `type` to spoil (counted from 0), and how; `one_at_a_time` sends as a client
    // that waits for each answer before the next request.
    QString fault_type;
    int fault_at = -1;
    Fault fault = Fault::None;
    bool one_at_a_time = false;
    // Answers OPEN_TRANSFER as a worker without a data port does, so files go in chunks.
    bool chunks_only = false;
    // Points an OPEN_TRANSFER answer's port, or its local socket, where nothing listens: a
    // transfer that still arrives without chunks took the other way.
    bool port_unreachable = false;
    bool socket_unreachable = false;
    std::atomic<int> most_at_once{0};
    std::atomic<int> transfers_opened{0};

    QJsonObject exchange(const WebsClient &webs_client, const QJsonObject &request) override
    {
        return exchange_with_data(webs_client, request, {}).json;
    }

    Answer exchange_with_data(const WebsClient &webs_client, const QJsonObject &request, const QByteArray &data) override
    {
        const QString type = request.value(QStringLiteral("request_type")).toString();
        if (type == OpenTransferRequest::type()) {
            if (chunks_only)
                return {OPResultResponse(OPResult::fail(QStringLiteral("Unknown request."))).to_json(), {}};
            ++transfers_opened;
            Answer answer = _real->exchange_with_data(webs_client, request, data);
            if (port_unreachable)
                answer.json.insert(QStringLiteral("port"), 1);
            if (socket_unreachable)
                answer.json.insert(QStringLiteral("local_socket"), QStringLiteral("/nonexistent/zlv-data.sock"));
            return answer;
        }
        const bool chunk = (type == UploadChunkRequest::type() || type == DownloadChunkRequest::type())
                           && !request.value(QStringLiteral("cancel")).toBool();
        std::unique_lock serial(_serial, std::defer_lock);
        if (one_at_a_time)
            serial.lock();
        QJsonObject sent = request;
        if (chunk && type == fault_type && _seen.fetch_add(1) == fault_at) {
            if (fault == Fault::Lost)
                throw ZLVError(QStringLiteral("The connection dropped the chunk."));
            if (fault == Fault::BadOffset)
                sent.insert(QStringLiteral("offset"), qint64(1) << 40);
        }
        if (!chunk)
            return _real->exchange_with_data(webs_client, sent, data);
        const int now = ++_at_once;
        const auto done = qScopeGuard([this] { --_at_once; });
        for (int most = most_at_once; now > most && !most_at_once.compare_exchange_weak(most, now);) {
        }
        return _real->exchange_with_data(webs_client, sent, data);
    }

private:
    std::shared_ptr<APITransport> _real;
    std::mutex _serial;
    std::atomic<int> _seen{0};
    std::atomic<int> _at_once{0};
};

// SHA-256 of a file by Python's hashlib, apart from the client's and the worker's own.
QString python_sha256(const QString &path)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import hashlib, sys\nh = hashlib.sha256()\n"
                                 "with open(sys.argv[1], 'rb') as f:\n"
                                 "    for block in iter(lambda: f.read(1 << 20), b''):\n"
                                 "        h.update(block)\nprint(h.hexdigest())\n"),
                  path});
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return QStringLiteral("<hashlib failed>");
    return QString::fromLatin1(python.readAllStandardOutput().trimmed());
}

// Bytes that differ from chunk to chunk, so a chunk written at another one's place shows.
bool write_varied_file(const QString &path, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 12345;
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 23);
    }
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == size;
}

constexpr qint64 CHUNK = FileTransferManager::CHUNK_BYTES;
// The data port's places for peers that have not shown a ticket.
constexpr int DATA_PORT_MAX_WAITING = 32;

// The data port's checksum, worked out here with Qt's own SHA-256 and xxHash's reference
// library: SHA-256 over the SHA-256 (or the big-endian XXH3-128) of each 1 MiB block, as hex.
QByteArray block_checksum(const QByteArray &bytes, bool xxh3 = false)
{
    QCryptographicHash over(QCryptographicHash::Sha256);
    for (qsizetype at = 0; at < bytes.size(); at += 1 << 20) {
        const QByteArray block = bytes.mid(at, 1 << 20);
        if (xxh3) {
            XXH128_canonical_t digest;
            XXH128_canonicalFromHash(&digest, XXH3_128bits(block.constData(), size_t(block.size())));
            over.addData(QByteArrayView(reinterpret_cast<const char *>(digest.digest), sizeof digest.digest));
        } else {
            over.addData(QCryptographicHash::hash(block, QCryptographicHash::Sha256));
        }
    }
    return over.result().toHex();
}

// A plain TCP connection to the worker's data port, as any local program may open one; reads
// give up after `msec`.
int connect_data_port(int port, int msec = 15000)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval limit{msec / 1000, (msec % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Sends `size` bytes in one message with `file` passed along (none when -1). System calls
// only: a forked child uses it too.
ssize_t send_passing_file(int fd, const char *bytes, size_t size, int file)
{
    iovec data{const_cast<char *>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (file >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &file, sizeof(int));
    }
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// A connection to the worker's local socket that sends `bytes` in one message with `file`
// passed along (none when -1); -1 when it cannot connect.
int send_on_local_socket(const QString &path, const QByteArray &bytes, int file)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::copy(name.cbegin(), name.cend(), address.sun_path);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (send_passing_file(fd, bytes.constData(), size_t(bytes.size()), file) != bytes.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_bytes(int fd, const QByteArray &bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// Everything the worker sends until it closes the connection (or the read times out: then
// "<open>" is appended).
QByteArray read_to_end(int fd)
{
    QByteArray all;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // A worker that closes with bytes of ours unread resets the connection.
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return all;
        if (got < 0)
            return all + "<open>";
        all.append(buffer, got);
    }
}

// The worker's last word on a data connection, read by hand: its 4-byte length, then JSON.
QJsonObject last_word(const QByteArray &tail)
{
    if (tail.size() < 4)
        return {};
    const quint32 size = quint32(uchar(tail[0])) << 24 | quint32(uchar(tail[1])) << 16 | quint32(uchar(tail[2])) << 8
                         | quint32(uchar(tail[3]));
    if (qsizetype(size) != tail.size() - 4)
        return {};
    return QJsonDocument::fromJson(tail.mid(4)).object();
}

// A process of another user on the worker's local socket, made ready before the fork: the
// child may make only async-signal-safe calls, so every byte it sends is prepared here.
struct StrangerPeer
{
    sockaddr_un address{};
    const char *bytes = nullptr;
    size_t size = 0;
    // Passed along with the bytes.
    int file = -1;
};

// How the stranger's try ended, as its exit code.
enum StrangerEnd { Refused, NoOtherUid, NoConnection, NotSent, Answered, LeftOpen };

const char *stranger_end_text(int end)
{
    static const char *const texts[] = {"closed without a word", "could not take another uid", "could not connect",
                                        "could not send",        "the worker answered",        "left open"};
    return end >= 0 && end < int(std::size(texts)) ? texts[end] : "ended otherwise";
}

[[noreturn]] void run_as_stranger(const StrangerPeer &peer)
{
    // Effective uid nobody's, which is what SO_PEERCRED reports; the file system uid goes back
    // to root so that the worker's 0700 folder can still be reached, leaving only the uid check
    // in the way. The raw calls change this thread alone, the only one a forked child has.
    if (::syscall(SYS_setresuid, 0, 65534, 0) != 0 || ::geteuid() != 65534)
        ::_exit(NoOtherUid);
    ::syscall(SYS_setfsuid, 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&peer.address), sizeof peer.address) != 0)
        ::_exit(NoConnection);
    const timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A worker that closed first refused before a byte was sent.
    if (send_passing_file(fd, peer.bytes, peer.size, peer.file) != ssize_t(peer.size))
        ::_exit(errno == EPIPE || errno == ECONNRESET ? Refused : NotSent);
    char answer[256];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    if (got > 0)
        ::_exit(Answered);
    ::_exit(got == 0 || errno == ECONNRESET ? Refused : LeftOpen);
}

} // namespace

class TstWorkerAttacksTransfers : public QObject, fixtures::SharedWorkerSession
{
    Q_OBJECT

    std::shared_ptr<WatchedTransport> _watched;


    // The user's side of a transfer through the local socket: an upload's source or a
    // download's empty target, open to be passed, and the worker's ticket for it.
    struct LocalTransfer
    {
        QTemporaryDir local;
        QString mine;
        QFile file;
        QString socket;
        QByteArray ticket;
    };

    bool open_local_transfer(LocalTransfer &transfer, bool upload, const QString &name, const QByteArray &bytes)
    {
        if (!upload)
            worker().put(QStringLiteral("out/") + name, bytes);
        transfer.mine = transfer.local.filePath(name);
        transfer.file.setFileName(transfer.mine);
        if (upload && !(transfer.file.open(QIODevice::WriteOnly) && transfer.file.write(bytes) == bytes.size()))
            return false;
        transfer.file.close();
        if (!transfer.file.open(upload ? QIODevice::ReadOnly : QIODevice::ReadWrite))
            return false;
        OpenTransferRequest open;
        open.path = HOME + (upload ? QStringLiteral("in/") : QStringLiteral("out/")) + name;
        open.upload = upload;
        open.size = upload ? bytes.size() : -1;
        const auto opened = api_manager_glbl().get_response(open, client());
        if (!opened->op_result.success || opened->local_socket.isEmpty()) {
            qWarning("the transfer did not open for the local socket: %s", qPrintable(opened->op_result.full_text()));
            return false;
        }
        transfer.socket = opened->local_socket;
        transfer.ticket = opened->ticket.toLatin1() + '\n';
        return true;
    }

private slots:
    void initTestCase()
    {
        _session = std::make_unique<fixtures::WorkerSession>();
        QVERIFY(worker().node->webs_port != 0);
    }

    void init()
    {
        _watched = std::make_shared<WatchedTransport>(_session->transport);
        api_manager_glbl().set_transport(_watched);
    }

    void cleanup() { api_manager_glbl().set_transport(_session->transport); }

    void cleanupTestCase() { _session.reset(); }

    void every_byte_arrives_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("one_at_a_time");
        // "chunks", "port" (TCP) or "local" (the Unix-domain socket with the file passed along).
        QTest::addColumn<QString>("way");
        const QString chunks = QStringLiteral("chunks");
        const QString port = QStringLiteral("port");
        const QString local = QStringLiteral("local");
        QTest::newRow("upload, chunks and a bit") << true << 9 * CHUNK + 123 << false << chunks;
        QTest::newRow("upload, whole chunks") << true << 8 * CHUNK << false << chunks;
        QTest::newRow("upload, an older client's chunk after chunk") << true << 5 * CHUNK + 7 << true << chunks;
        QTest::newRow("download, chunks and a bit") << false << 9 * CHUNK + 123 << false << chunks;
        QTest::newRow("download, whole chunks") << false << 8 * CHUNK << false << chunks;
        QTest::newRow("upload on the data port, blocks and a bit") << true << 9 * CHUNK + 123 << false << port;
        QTest::newRow("upload on the data port, empty") << true << qint64(0) << false << port;
        QTest::newRow("download on the data port, blocks and a bit") << false << 9 * CHUNK + 123 << false << port;
        QTest::newRow("download on the data port, whole blocks") << false << 8 * CHUNK << false << port;
        QTest::newRow("upload on the local socket, blocks and a bit") << true << 9 * CHUNK + 123 << false << local;
        QTest::newRow("upload on the local socket, empty") << true << qint64(0) << false << local;
        QTest::newRow("download on the local socket, blocks and a bit") << false << 9 * CHUNK + 123 << false << local;
        QTest::newRow("download on the local socket, empty") << false << qint64(0) << false << local;
    }

    // Several chunks are on their way at once, and the copy holds the source's bytes in order.
    void every_byte_arrives()
    {
        QFETCH(bool, upload);
        QFETCH(qint64, size);
        QFETCH(bool, one_at_a_time);
        QFETCH(QString, way);
        const bool chunks = way == QStringLiteral("chunks");
        const bool local_socket = way == QStringLiteral("local");
        _watched->one_at_a_time = one_at_a_time;
        _watched->chunks_only = chunks;
        _watched->port_unreachable = local_socket;
        _watched->socket_unreachable = way == QStringLiteral("port");
        QTemporaryDir local;
        const QString name = QStringLiteral("moved-%1.bin").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        const QString source = upload ? local.filePath(name) : worker().path(QStringLiteral("out/") + name);
        const QString copy = upload ? worker().path(QStringLiteral("in/") + name) : local.filePath(QStringLiteral("back/") + name);
        QVERIFY(write_varied_file(source, size));

        FileTransferManager transfers(api_manager_glbl());
        QList<qint64> progress;
        const auto note = [&progress](qint64 done, qint64) {
            progress << done;
            return true;
        };
        const OPResult moved = upload ? transfers.upload(client(), source, HOME + QStringLiteral("in/") + name, false, note)
                                      : transfers.download(client(), HOME + QStringLiteral("out/") + name, copy, false, note);
        QVERIFY2(moved.success, qPrintable(moved.full_text()));
        QCOMPARE(python_sha256(copy), python_sha256(source));
        QCOMPARE(QFileInfo(copy).size(), size);
        if (!chunks) {
            QCOMPARE(_watched->transfers_opened.load(), 1);
            QCOMPARE(_watched->most_at_once.load(), 0);
        } else if (one_at_a_time) {
            QCOMPARE(_watched->most_at_once.load(), 1);
        } else {
            QVERIFY2(_watched->most_at_once > 1, "one chunk at a time");
        }
        QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
        if (local_socket) {
            // The copy is told while it runs and once it is whole.
            QVERIFY(!progress.isEmpty());
            QCOMPARE(progress.last(), size);
        } else {
            // Progress is told in order, once a chunk, to the whole size.
            QCOMPARE(progress.size(), int((size + CHUNK - 1) / CHUNK));
            if (size > 0)
                QCOMPARE(progress.last(), size);
        }
        const QString folder = QFileInfo(copy).path();
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).filter(name), QStringList{name});
    }

    void a_failed_chunk_fails_the_transfer_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("at");
        QTest::newRow("upload, a chunk refused") << true << int(WatchedTransport::Fault::BadOffset) << 4;
        QTest::newRow("upload, a chunk lost") << true << int(WatchedTransport::Fault::Lost) << 4;
        QTest::newRow("download, a chunk lost") << false << int(WatchedTransport::Fault::Lost) << 3;
    }

    // The transfer fails with the chunk's reason; the worker keeps no part file of an upload, and
    // a download leaves nothing beside its target; an older copy stays as it was.
    void a_failed_chunk_fails_the_transfer()
    {
        QFETCH(bool, upload);
        QFETCH(int, fault);
        QFETCH(int, at);
        _watched->chunks_only = true;
        _watched->fault_type = upload ? UploadChunkRequest::type() : DownloadChunkRequest::type();
        _watched->fault = WatchedTransport::Fault(fault);
        _watched->fault_at = at;
        QTemporaryDir local;
        const QString name = upload ? QStringLiteral("failed-up.bin") : QStringLiteral("failed-down.bin");
        const QString source = upload ? local.filePath(name) : worker().path(QStringLiteral("out/") + name);
        QVERIFY(write_varied_file(source, 9 * CHUNK + 5));
        const QString older = upload ? worker().path(QStringLiteral("in/") + name) : local.filePath(QStringLiteral("back/") + name);
        QDir().mkpath(QFileInfo(older).path());
        QFile kept(older);
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("the older copy") > 0);
        kept.close();

        FileTransferManager transfers(api_manager_glbl());
        const OPResult moved = upload ? transfers.upload(client(), source, HOME + QStringLiteral("in/") + name)
                                      : transfers.download(client(), HOME + QStringLiteral("out/") + name, older);
        QVERIFY(!moved.success);
        QVERIFY2(!moved.msg.isEmpty(), qPrintable(moved.full_text()));
        if (fault == int(WatchedTransport::Fault::BadOffset))
            QVERIFY2(moved.full_text().contains(QStringLiteral("out of order")), qPrintable(moved.full_text()));
        QCOMPARE(QDir(QFileInfo(older).path()).entryList(QDir::Files | QDir::Hidden).filter(name), QStringList{name});
        QFile after(older);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), QByteArray("the older copy"));
    }

    void data_port_opens_with_a_fresh_ticket_only_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::newRow("no ticket, a web page's request") << QStringLiteral("http");
        QTest::newRow("a ticket nobody was given") << QStringLiteral("made up");
        QTest::newRow("a ticket used before") << QStringLiteral("used");
        QTest::newRow("a peer that says nothing") << QStringLiteral("silent");
    }

    // The worker closes the connection without a word and writes nothing.
    void data_port_opens_with_a_fresh_ticket_only()
    {
        QFETCH(QString, peer);
        const QString name = QStringLiteral("ticketed.bin");
        OpenTransferRequest open;
        open.path = HOME + QStringLiteral("in/") + name;
        open.upload = true;
        open.size = 3;
        const auto opened = api_manager_glbl().get_response(open, client());
        QVERIFY2(opened->op_result.success, qPrintable(opened->op_result.full_text()));
        QVERIFY(opened->port > 0);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(opened->ticket).hasMatch());
        const QByteArray ticket = opened->ticket.toLatin1() + '\n';
        if (peer == QStringLiteral("used")) {
            const int first = connect_data_port(opened->port);
            QVERIFY(send_bytes(first, ticket + "abc" + block_checksum("abc")));
            const QJsonObject word = last_word(read_to_end(first));
            ::close(first);
            QVERIFY2(word.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool(),
                     QJsonDocument(word).toJson().constData());
            QFile::remove(worker().path(QStringLiteral("in/") + name));
        }
        const int fd = connect_data_port(opened->port, 3 * 5000);
        QVERIFY(fd >= 0);
        const auto closing = qScopeGuard([fd] { ::close(fd); });
        QByteArray sent = ticket;
        if (peer == QStringLiteral("http"))
            sent = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
        else if (peer == QStringLiteral("made up"))
            sent = QByteArray(32, 'a') + '\n';
        else if (peer == QStringLiteral("silent"))
            sent.clear();
        if (!sent.isEmpty())
            QVERIFY(send_bytes(fd, sent + "abc" + block_checksum("abc")));
        // Closed within the worker's deadline for a ticket, not left open.
        QCOMPARE(read_to_end(fd), QByteArray());
        QVERIFY(!QFileInfo::exists(worker().path(QStringLiteral("in/") + name)));
        QCOMPARE(QDir(worker().path(QStringLiteral("in"))).entryList(QDir::Files | QDir::Hidden).filter(name), QStringList());
    }

    void a_cut_or_damaged_upload_leaves_nothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("said");
        // The block digest the client asks for; the worker agrees to XXH3 only.
        QTest::addColumn<QString>("asked");
        const QString xxh3 = worker_protocol::BLOCK_DIGEST_XXH3;
        QTest::newRow("control: every byte and its checksum") << QStringLiteral("none") << QString() << QString();
        QTest::newRow("cut halfway, the client says it is done") << QStringLiteral("cut") << QStringLiteral("cut off") << QString();
        QTest::newRow("the connection dropped halfway") << QStringLiteral("dropped") << QString() << QString();
        QTest::newRow("a wrong checksum") << QStringLiteral("checksum") << QStringLiteral("damaged") << QString();
        QTest::newRow("a byte changed on the way") << QStringLiteral("flipped") << QStringLiteral("damaged") << QString();
        QTest::newRow("control, XXH3 blocks") << QStringLiteral("none") << QString() << xxh3;
        QTest::newRow("a byte changed on the way, XXH3 blocks") << QStringLiteral("flipped") << QStringLiteral("damaged") << xxh3;
        QTest::newRow("a SHA-256 checksum where XXH3 was agreed") << QStringLiteral("sha256") << QStringLiteral("damaged") << xxh3;
        QTest::newRow("control, a block digest the worker does not know") << QStringLiteral("none") << QString()
                                                                           << QStringLiteral("md5");
    }

    // The worker refuses the copy, says why where the client still listens, keeps the older
    // file and leaves no part file.
    void a_cut_or_damaged_upload_leaves_nothing()
    {
        QFETCH(QString, fault);
        QFETCH(QString, said);
        QFETCH(QString, asked);
        const QString name = QStringLiteral("damaged-%1-%2.bin").arg(fault, asked);
        const QString older = worker().path(QStringLiteral("in/") + name);
        QDir().mkpath(QFileInfo(older).path());
        QFile kept(older);
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("the older copy") > 0);
        kept.close();
        QByteArray bytes(3 * CHUNK + 11, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 13 % 241);
        const bool xxh3 = asked == worker_protocol::BLOCK_DIGEST_XXH3;
        const QByteArray digest = block_checksum(bytes, xxh3);

        OpenTransferRequest open;
        open.path = HOME + QStringLiteral("in/") + name;
        open.upload = true;
        open.size = bytes.size();
        open.block_digest = asked;
        const auto opened = api_manager_glbl().get_response(open, client());
        QVERIFY2(opened->op_result.success, qPrintable(opened->op_result.full_text()));
        QCOMPARE(opened->block_digest, xxh3 ? asked : QString());
        const int fd = connect_data_port(opened->port);
        QVERIFY(fd >= 0);
        auto closing = qScopeGuard([fd] { ::close(fd); });
        QByteArray sent = opened->ticket.toLatin1() + '\n';
        if (fault == QStringLiteral("cut") || fault == QStringLiteral("dropped"))
            sent += bytes.left(bytes.size() / 2);
        else if (fault == QStringLiteral("checksum"))
            sent += bytes + QByteArray(64, '0');
        else if (fault == QStringLiteral("sha256"))
            sent += bytes + block_checksum(bytes);
        else if (fault == QStringLiteral("flipped"))
            sent += bytes.left(CHUNK + 5) + char(bytes[CHUNK + 5] ^ 1) + bytes.mid(CHUNK + 6) + digest;
        else
            sent += bytes + digest;
        QVERIFY(send_bytes(fd, sent));
        if (fault == QStringLiteral("none")) {
            const QJsonObject word = last_word(read_to_end(fd));
            QVERIFY2(word.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool(),
                     QJsonDocument(word).toJson().constData());
            QFile copy(older);
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), bytes);
            return;
        }
        const QDir folder(QFileInfo(older).path());
        const auto part_files = [&folder, &name] {
            return folder.entryList(QDir::Files | QDir::Hidden).filter(name + QStringLiteral(".zlvpart-"));
        };
        if (fault == QStringLiteral("dropped")) {
            // The worker waits for the rest in its part file: drop the connection once it is
            // there, and the part file going is the worker's answer.
            QTRY_VERIFY_WITH_TIMEOUT(!part_files().isEmpty(), 60000);
            ::close(fd);
            closing.dismiss();
        } else {
            if (fault == QStringLiteral("cut"))
                ::shutdown(fd, SHUT_WR);
            const QJsonObject word = last_word(read_to_end(fd));
            const QJsonObject result = word.value(QStringLiteral("op_result")).toObject();
            QVERIFY2(!result.isEmpty() && !result.value(QStringLiteral("success")).toBool(), QJsonDocument(word).toJson().constData());
            QVERIFY2(result.value(QStringLiteral("msg")).toString().contains(said), QJsonDocument(word).toJson().constData());
        }
        // A dropped connection is noticed by the worker in its own time; a loaded machine may
        // take longer than the default wait.
        QTRY_VERIFY_WITH_TIMEOUT(part_files().isEmpty(), 60000);
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden).filter(name), QStringList{name});
        QFile after(older);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), QByteArray("the older copy"));
    }

    void local_socket_takes_a_fresh_ticket_and_a_regular_file_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QString>("peer");
        // Whether the worker says why (a ticket it took) or closes without a word.
        QTest::addColumn<bool>("word");
        QTest::newRow("upload, a ticket nobody was given") << true << QStringLiteral("made up") << false;
        QTest::newRow("upload, a ticket used before") << true << QStringLiteral("used") << false;
        QTest::newRow("upload, no file passed") << true << QStringLiteral("no file") << false;
        QTest::newRow("upload, a pipe passed") << true << QStringLiteral("pipe") << true;
        QTest::newRow("download, a ticket nobody was given") << false << QStringLiteral("made up") << false;
        QTest::newRow("download, a ticket used before") << false << QStringLiteral("used") << false;
        QTest::newRow("download, a pipe passed") << false << QStringLiteral("pipe") << true;
    }

    // The worker copies nothing: no file in its home for an upload, no byte into the passed file
    // of a download.
    void local_socket_takes_a_fresh_ticket_and_a_regular_file()
    {
        QFETCH(bool, upload);
        QFETCH(QString, peer);
        QFETCH(bool, word);
        const QString name = QStringLiteral("local-%1.bin").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char(','));
        const QByteArray bytes = "bytes the worker must not copy";
        LocalTransfer transfer;
        QVERIFY(open_local_transfer(transfer, upload, name, bytes));
        QFile &file = transfer.file;
        const QString &mine = transfer.mine;
        const QByteArray &ticket = transfer.ticket;
        const QString landed = worker().path(QStringLiteral("in/") + name);
        if (peer == QStringLiteral("used")) {
            const int first = send_on_local_socket(transfer.socket, ticket, file.handle());
            QVERIFY(first >= 0);
            const QJsonObject said = last_word(read_to_end(first));
            ::close(first);
            QVERIFY2(said.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool(),
                     QJsonDocument(said).toJson().constData());
            QCOMPARE(said.value(QStringLiteral("bytes")).toInteger(), qint64(bytes.size()));
            // What the first use copied goes, so that only the second one's could show.
            if (upload)
                QVERIFY(QFile::remove(landed));
            else
                QVERIFY(file.resize(0));
        }
        int pipe_ends[2] = {-1, -1};
        QVERIFY(::pipe2(pipe_ends, O_NONBLOCK) == 0);
        const auto pipes = qScopeGuard([&pipe_ends] {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        });
        if (upload)
            QCOMPARE(::write(pipe_ends[1], bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        int passed = file.handle();
        if (peer == QStringLiteral("pipe"))
            passed = upload ? pipe_ends[0] : pipe_ends[1];
        else if (peer == QStringLiteral("no file"))
            passed = -1;
        const QByteArray shown = peer == QStringLiteral("made up") ? QByteArray(32, 'a') + '\n' : ticket;
        const int fd = send_on_local_socket(transfer.socket, shown, passed);
        QVERIFY(fd >= 0);
        const auto closing = qScopeGuard([fd] { ::close(fd); });
        const QByteArray answer = read_to_end(fd);
        if (word) {
            const QJsonObject result = last_word(answer).value(QStringLiteral("op_result")).toObject();
            QVERIFY2(!result.isEmpty() && !result.value(QStringLiteral("success")).toBool(), answer.constData());
            QVERIFY2(result.value(QStringLiteral("msg")).toString().contains(QStringLiteral("regular files")), answer.constData());
        } else {
            QCOMPARE(answer, QByteArray());
        }
        if (upload) {
            QVERIFY(!QFileInfo::exists(landed));
            QCOMPARE(QDir(QFileInfo(landed).path()).entryList(QDir::Files | QDir::Hidden).filter(name), QStringList());
        } else {
            QCOMPARE(QFileInfo(mine).size(), qint64(0));
            char spare[64];
            QCOMPARE(::read(pipe_ends[0], spare, sizeof spare), ssize_t(-1));
        }
    }

    void a_local_peer_of_another_user_is_refused_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("upload") << true;
        QTest::newRow("download") << false;
    }

    // A process of another user that holds a valid ticket and passes a file gets nothing copied;
    // the worker closes before reading the ticket, so the user's own transfer still runs on it.
    void a_local_peer_of_another_user_is_refused()
    {
        if (::geteuid() != 0)
            QSKIP("Only root can run a process of another user.");
        QFETCH(bool, upload);
        const QString name = QStringLiteral("stranger-%1.bin").arg(QTest::currentDataTag());
        const QByteArray bytes = "bytes for the worker's own user only";
        LocalTransfer transfer;
        QVERIFY(open_local_transfer(transfer, upload, name, bytes));
        QFile &file = transfer.file;
        const QString &mine = transfer.mine;
        const QByteArray &ticket = transfer.ticket;

        StrangerPeer peer;
        peer.address.sun_family = AF_UNIX;
        const QByteArray socket_name = QFile::encodeName(transfer.socket);
        QVERIFY(socket_name.size() < qsizetype(sizeof peer.address.sun_path));
        std::copy(socket_name.cbegin(), socket_name.cend(), peer.address.sun_path);
        peer.bytes = ticket.constData();
        peer.size = size_t(ticket.size());
        peer.file = file.handle();
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0)
            run_as_stranger(peer);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == NoOtherUid)
            QSKIP("This system does not let root take another uid.");
        QCOMPARE(stranger_end_text(WEXITSTATUS(status)), stranger_end_text(Refused));
        const QString landed = worker().path(QStringLiteral("in/") + name);
        if (upload) {
            QVERIFY(!QFileInfo::exists(landed));
            QCOMPARE(QDir(QFileInfo(landed).path()).entryList(QDir::Files | QDir::Hidden).filter(name), QStringList());
        } else {
            QCOMPARE(QFileInfo(mine).size(), qint64(0));
        }

        const int fd = send_on_local_socket(transfer.socket, ticket, file.handle());
        QVERIFY(fd >= 0);
        const auto closing = qScopeGuard([fd] { ::close(fd); });
        const QJsonObject said = last_word(read_to_end(fd));
        QVERIFY2(said.value(QStringLiteral("op_result")).toObject().value(QStringLiteral("success")).toBool(),
                 QJsonDocument(said).toJson().constData());
        QFile copy(upload ? landed : mine);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);
    }

    // A file that changes between the download's ticket and its bytes sends none of them; the
    // client's copy is refused, and an older one stays.
    // More idle connections at the data port than it has places for peers that have not shown
    // a ticket, held open as long as the port lets them, by any program on this computer: the
    // user's uploads and downloads meanwhile, on the port and on the local socket, all arrive
    // whole, none of them in chunks.
    void idle_connections_keep_no_transfer_out()
    {
        OpenTransferRequest probe;
        probe.path = HOME + QStringLiteral("in/crowd-probe.bin");
        probe.upload = true;
        probe.size = 0;
        const auto opened = api_manager_glbl().get_response(probe, client());
        QVERIFY2(opened->op_result.success && opened->port > 0, qPrintable(opened->op_result.full_text()));
        std::vector<int> idle;
        const auto closing = qScopeGuard([&idle] {
            for (int fd : idle)
                ::close(fd);
        });
        for (int i = 0; i < 40; ++i) {
            const int fd = connect_data_port(opened->port);
            QVERIFY(fd >= 0);
            idle.push_back(fd);
        }
        // Not one byte, not even their end, comes back to those the port still holds.
        const auto waiting = [&idle] {
            int open = 0;
            for (int fd : idle) {
                pollfd wait{fd, POLLIN, 0};
                open += ::poll(&wait, 1, 0) == 0;
            }
            return open;
        };
        QTRY_COMPARE(waiting(), int(DATA_PORT_MAX_WAITING));

        QTemporaryDir local;
        QStringList failed;
        FileTransferManager transfers(api_manager_glbl());
        for (int i = 0; i < 8; ++i) {
            const bool upload = i % 2 == 0;
            const bool on_port = i % 4 < 2;
            _watched->socket_unreachable = on_port;
            _watched->port_unreachable = !on_port;
            const QString name = QStringLiteral("crowded-%1.bin").arg(i);
            const QString source = upload ? local.filePath(name) : worker().path(QStringLiteral("out/") + name);
            const QString copy = upload ? worker().path(QStringLiteral("in/") + name) : local.filePath(QStringLiteral("back-") + name);
            QVERIFY(write_varied_file(source, 3 * CHUNK + i));
            const OPResult moved = upload ? transfers.upload(client(), source, HOME + QStringLiteral("in/") + name, false, {})
                                          : transfers.download(client(), HOME + QStringLiteral("out/") + name, copy, false, {});
            if (!moved.success || python_sha256(copy) != python_sha256(source))
                failed << QStringLiteral("%1 (%2): %3").arg(name, on_port ? QStringLiteral("port") : QStringLiteral("socket"),
                                                           moved.full_text());
            // A newcomer again, after each transfer.
            const int fd = connect_data_port(opened->port);
            QVERIFY(fd >= 0);
            idle.push_back(fd);
        }
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral("; "))));
        QCOMPARE(_watched->most_at_once.load(), 0);
    }

    void a_download_of_a_changed_file_fails()
    {
        const QString name = QStringLiteral("changing.bin");
        const QString source = worker().path(QStringLiteral("out/") + name);
        QVERIFY(write_varied_file(source, 2 * CHUNK));
        OpenTransferRequest open;
        open.path = HOME + QStringLiteral("out/") + name;
        const auto opened = api_manager_glbl().get_response(open, client());
        QVERIFY2(opened->op_result.success, qPrintable(opened->op_result.full_text()));
        QCOMPARE(opened->size, 2 * CHUNK);
        QFile grown(source);
        QVERIFY(grown.open(QIODevice::Append) && grown.write("more") == 4);
        grown.close();
        const int fd = connect_data_port(opened->port);
        QVERIFY(fd >= 0);
        const auto closing = qScopeGuard([fd] { ::close(fd); });
        QVERIFY(send_bytes(fd, opened->ticket.toLatin1() + '\n'));
        QCOMPARE(read_to_end(fd), QByteArray());
    }
};

int run_tst_worker_attacks_transfers(int argc, char **argv)
{
    TstWorkerAttacksTransfers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_transfers.moc"
