#include "file_transfer_mgr.h"

#include "api_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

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

OPResult FileTransferManager::upload(const WebsClientPtr &webs_client, const QString &local_path,
                                     const QString &worker_path, bool skip_unmodified_files, const Progress &progress)
{
    QFile source(local_path);
    if (!source.open(QIODevice::ReadOnly))
        return OPResult::fail(QStringLiteral("\"%1\" cannot be read: %2").arg(local_path, source.errorString()));
    const qint64 total = source.size();
    const QString checksum = file_sha256(local_path);
    if (skip_unmodified_files) {
        const auto status = worker_status(_api, webs_client, worker_path);
        if (status->op_result.success && status->exists && status->size == total
            && status->sha256.value_or(QString()) == checksum)
            return OPResult::ok(QStringLiteral("%1 skipped: unmodified.").arg(QFileInfo(local_path).fileName()));
    }
    const QString transfer_id = QUuid::createUuid().toString(QUuid::Id128);
    qint64 offset = 0;
    do {
        const QByteArray chunk = source.read(CHUNK_BYTES);
        const bool last = offset + chunk.size() >= total;
        UploadChunkRequest request;
        request.path = worker_path;
        request.transfer_id = transfer_id;
        request.offset = offset;
        request.last = last;
        if (last)
            request.sha256 = checksum;
        // The chunk's bytes travel beside the request.
        request.chunk = chunk;
        const OPResult sent = _api.get_op_result(request, webs_client);
        if (!sent.success)
            return sent;
        offset += chunk.size();
        if (progress && !progress(offset, total) && !last) {
            // The worker drops the unfinished copy.
            UploadChunkRequest cancel;
            cancel.path = worker_path;
            cancel.transfer_id = transfer_id;
            cancel.cancel = true;
            _api.get_op_result(cancel, webs_client);
            return OPResult::fail(QStringLiteral("The upload of %1 was cancelled.").arg(QFileInfo(local_path).fileName()));
        }
        if (last)
            break;
    } while (true);
    return OPResult::ok(QStringLiteral("%1 uploaded.").arg(QFileInfo(local_path).fileName()));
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
    if (skip_unmodified_files && QFileInfo(local_path).size() == total && file_sha256(local_path) == checksum)
        return OPResult::ok(QStringLiteral("%1 skipped: unmodified.").arg(QFileInfo(local_path).fileName()));
    QDir().mkpath(QFileInfo(local_path).path());
    // Written beside the target under a temporary name; it replaces the target once complete.
    QSaveFile target(local_path);
    if (!target.open(QIODevice::WriteOnly))
        return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
    Sha256 hash;
    qint64 offset = 0;
    while (offset < total || offset == 0) {
        DownloadChunkRequest request;
        request.path = worker_path;
        request.offset = offset;
        request.size = CHUNK_BYTES;
        const auto chunk = _api.get_response(request, webs_client);
        if (!chunk->op_result.success) {
            target.cancelWriting();
            return chunk->op_result;
        }
        const QByteArray &data = chunk->chunk;
        if (data.size() != chunk->bytes) {
            target.cancelWriting();
            return OPResult::fail(QStringLiteral("A chunk of %1 arrived incomplete; nothing was written.")
                                      .arg(QFileInfo(local_path).fileName()));
        }
        if (target.write(data) != data.size()) {
            target.cancelWriting();
            return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
        }
        hash.add(data);
        offset += data.size();
        if (progress && !progress(offset, total)) {
            target.cancelWriting();
            return OPResult::fail(QStringLiteral("The download of %1 was cancelled.").arg(QFileInfo(local_path).fileName()));
        }
        if (data.isEmpty() || chunk->eof)
            break;
    }
    if (offset != total || hash.hex() != checksum) {
        target.cancelWriting();
        return OPResult::fail(QStringLiteral("%1 changed on the Cloud Worker while it was downloaded; nothing was written.")
                                  .arg(QFileInfo(local_path).fileName()));
    }
    if (!target.commit())
        return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
    return OPResult::ok(QStringLiteral("%1 downloaded.").arg(QFileInfo(local_path).fileName()));
}
