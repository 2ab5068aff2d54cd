#include "file_transfer_mgr.h"

#include "api_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <deque>
#include <future>
#include <optional>

#include <openssl/evp.h>

struct Sha256::Context
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : _context(std::make_unique<Context>())
{
    if (!_context->context || !EVP_DigestInit_ex(_context->context, EVP_sha256(), nullptr))
        throw ZLVError(QStringLiteral("SHA-256 is not available."));
}

Sha256::~Sha256() = default;

void Sha256::add(const QByteArray &bytes)
{
    EVP_DigestUpdate(_context->context, bytes.constData(), size_t(bytes.size()));
}

QString Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(_context->context, digest, &size);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex());
}

QString file_sha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    Sha256 hash;
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 20);
        if (block.isEmpty())
            return {};
        hash.add(block);
    }
    return hash.hex();
}

FileTransferManager::FileTransferManager(APIManager &api_manager) : _api(api_manager) {}

static std::shared_ptr<GetFileStatusResponse> worker_status(APIManager &api, const WebsClientPtr &client,
                                                            const QString &path)
{
    GetFileStatusRequest request;
    request.path = path;
    return api.get_response(request, client);
}

// The outcome of a request sent while others are on their way; waits on its own thread.
template <typename Result, typename Ask>
static std::future<Result> send_beside(Ask ask)
{
    return std::async(std::launch::async, std::move(ask));
}

OPResult FileTransferManager::upload(const WebsClientPtr &webs_client, const QString &local_path,
                                     const QString &worker_path, bool skip_unmodified_files, const Progress &progress)
{
    QFile source(local_path);
    if (!source.open(QIODevice::ReadOnly))
        return OPResult::fail(QStringLiteral("\"%1\" cannot be read: %2").arg(local_path, source.errorString()));
    const qint64 total = source.size();
    const QString name = QFileInfo(local_path).fileName();
    if (skip_unmodified_files) {
        const auto status = worker_status(_api, webs_client, worker_path);
        if (status->op_result.success && status->exists && status->size == total
            && status->sha256.value_or(QString()) == file_sha256(local_path))
            return OPResult::ok(QStringLiteral("%1 skipped: unmodified.").arg(name));
    }
    const QString transfer_id = QUuid::createUuid().toString(QUuid::Id128);
    // The first chunk makes the worker's copy and goes alone; the chunks after it go several at
    // once, each written at its offset; the last goes once all others are in, with the checksum
    // of the file, hashed as it is read.
    struct Sent
    {
        std::future<OPResult> outcome;
        qint64 end = 0;
    };
    std::deque<Sent> in_flight;
    std::optional<OPResult> failure;
    // The outcome of a chunk, in the order sent; false once the upload stops.
    const auto settle = [&](const OPResult &outcome, qint64 end) {
        if (failure)
            return false;
        if (!outcome.success)
            failure = outcome;
        else if (progress && !progress(end, total) && end < total)
            failure = OPResult::fail(QStringLiteral("The upload of %1 was cancelled.").arg(name));
        return !failure;
    };
    const auto settle_oldest = [&] {
        Sent sent = std::move(in_flight.front());
        in_flight.pop_front();
        return settle(sent.outcome.get(), sent.end);
    };
    Sha256 hash;
    qint64 offset = 0;
    while (!failure) {
        const QByteArray chunk = source.read(CHUNK_BYTES);
        if (chunk.size() != std::min(CHUNK_BYTES, total - offset)) {
            failure = OPResult::fail(QStringLiteral("\"%1\" cannot be read: %2").arg(local_path, source.errorString()));
            break;
        }
        hash.add(chunk);
        const bool last = offset + chunk.size() >= total;
        // The last chunk waits for all others.
        while (last && !in_flight.empty() && !failure)
            settle_oldest();
        if (failure)
            break;
        UploadChunkRequest request;
        request.path = worker_path;
        request.transfer_id = transfer_id;
        request.offset = offset;
        request.last = last;
        if (last)
            request.sha256 = hash.hex();
        // The chunk's bytes travel beside the request.
        request.chunk = chunk;
        offset += chunk.size();
        if (request.offset == 0 || last) {
            settle(_api.get_op_result(request, webs_client), offset);
        } else {
            in_flight.push_back({send_beside<OPResult>([this, request = std::move(request), webs_client] {
                                     return _api.get_op_result(request, webs_client);
                                 }),
                                 offset});
            if (qsizetype(in_flight.size()) >= CHUNKS_IN_FLIGHT)
                settle_oldest();
        }
        if (last)
            break;
    }
    if (!failure)
        return OPResult::ok(QStringLiteral("%1 uploaded.").arg(name));
    for (Sent &sent : in_flight)
        sent.outcome.wait();
    // The worker drops the unfinished copy.
    UploadChunkRequest cancel;
    cancel.path = worker_path;
    cancel.transfer_id = transfer_id;
    cancel.cancel = true;
    _api.get_op_result(cancel, webs_client);
    return *failure;
}

OPResult FileTransferManager::download(const WebsClientPtr &webs_client, const QString &worker_path,
                                       const QString &local_path, bool skip_unmodified_files, const Progress &progress)
{
    const auto status = worker_status(_api, webs_client, worker_path);
    if (!status->op_result.success)
        return status->op_result;
    if (!status->exists)
        return OPResult::fail(QStringLiteral("\"%1\" does not exist on the Cloud Worker.").arg(worker_path));
    const qint64 total = status->size;
    const QString checksum = status->sha256.value_or(QString());
    const QString name = QFileInfo(local_path).fileName();
    if (skip_unmodified_files && QFileInfo(local_path).size() == total && file_sha256(local_path) == checksum)
        return OPResult::ok(QStringLiteral("%1 skipped: unmodified.").arg(name));
    QDir().mkpath(QFileInfo(local_path).path());
    // Written beside the target under a temporary name; it replaces the target once complete.
    QSaveFile target(local_path);
    if (!target.open(QIODevice::WriteOnly))
        return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
    // Several chunks are asked for at once; they are written in order as they come.
    struct Asked
    {
        std::future<std::shared_ptr<DownloadChunkResponse>> answer;
        qint64 size = 0;
    };
    std::deque<Asked> in_flight;
    qint64 asked = 0;
    const auto ask_more = [&] {
        while (qsizetype(in_flight.size()) < CHUNKS_IN_FLIGHT && (asked < total || (asked == 0 && in_flight.empty()))) {
            DownloadChunkRequest request;
            request.path = worker_path;
            request.offset = asked;
            request.size = CHUNK_BYTES;
            const qint64 size = std::min(CHUNK_BYTES, total - asked);
            asked += std::max<qint64>(size, 1);
            in_flight.push_back({send_beside<std::shared_ptr<DownloadChunkResponse>>(
                                     [this, request, webs_client] { return _api.get_response(request, webs_client); }),
                                 size});
        }
    };
    const auto fail = [&](const OPResult &failure) {
        target.cancelWriting();
        for (Asked &pending : in_flight)
            pending.answer.wait();
        return failure;
    };
    Sha256 hash;
    qint64 offset = 0;
    ask_more();
    while (!in_flight.empty()) {
        Asked next = std::move(in_flight.front());
        in_flight.pop_front();
        const auto chunk = next.answer.get();
        if (!chunk->op_result.success)
            return fail(chunk->op_result);
        const QByteArray &data = chunk->chunk;
        if (data.size() != chunk->bytes)
            return fail(OPResult::fail(QStringLiteral("A chunk of %1 arrived incomplete; nothing was written.").arg(name)));
        if (target.write(data) != data.size())
            return fail(OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString())));
        hash.add(data);
        offset += data.size();
        // A chunk of another size than the file had: it changed meanwhile.
        if (data.size() != next.size)
            break;
        if (progress && !progress(offset, total))
            return fail(OPResult::fail(QStringLiteral("The download of %1 was cancelled.").arg(name)));
        ask_more();
    }
    if (offset != total || hash.hex() != checksum)
        return fail(OPResult::fail(
            QStringLiteral("%1 changed on the Cloud Worker while it was downloaded; nothing was written.").arg(name)));
    if (!target.commit())
        return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
    return OPResult::ok(QStringLiteral("%1 downloaded.").arg(name));
}
