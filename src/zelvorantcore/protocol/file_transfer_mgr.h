#pragma once

// Copies files between this computer and a Cloud Worker over the worker's request socket, in
// chunks: what arrives goes to a temporary name beside the target and becomes the target only
// once complete and its checksum matches, so an interrupted transfer leaves no half-written
// file. Calls block: run them on a job's thread.

#include "api_def.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class APIManager;
class CloudNode;
class ConnConf;

// One request to copy files or folders from one place to another: each source path is placed
// under target_dir_path by what remains of it once the leading source_path_to_cut is removed.
// A worker is none for this computer's files.
class FileTransferDef
{
public:
    std::shared_ptr<ConnConf> source_conn_conf;
    std::shared_ptr<CloudNode> source_node;
    QStringList source_path_list;
    std::optional<QString> source_path_to_cut;
    std::shared_ptr<ConnConf> target_conn_conf;
    std::shared_ptr<CloudNode> target_node;
    QString target_dir_path;
    bool skip_unmodified_files = false;
};

class FileTransferManager
{
public:
    // Progress after each chunk: bytes done and in all. Returning false cancels the transfer.
    using Progress = std::function<bool(qint64 done, qint64 total)>;

    explicit FileTransferManager(APIManager &api_manager);

    // Worker paths as the worker shows them (under its home). With skip_unmodified_files a target
    // whose size and checksum equal the source's is left alone and the outcome says "skipped".
    OPResult upload(const WebsClientPtr &webs_client, const QString &local_path, const QString &worker_path,
                    bool skip_unmodified_files = false, const Progress &progress = {});
    OPResult download(const WebsClientPtr &webs_client, const QString &worker_path, const QString &local_path,
                      bool skip_unmodified_files = false, const Progress &progress = {});

    // Bytes per chunk.
    static constexpr qint64 CHUNK_BYTES = 1 << 20;
    // Chunks on their way at once: the transfer does not wait a round trip per chunk. Within the
    // requests a worker runs at once for one connection.
    static constexpr int CHUNKS_IN_FLIGHT = 4;

private:
    APIManager &_api;
};

// SHA-256 of a file's bytes as hex; empty when it cannot be read.
QString file_sha256(const QString &path);

// SHA-256 of bytes that come in pieces (a transfer's chunks). Several times faster than
// QCryptographicHash where the processor has instructions for it, which a transfer's speed
// depends on.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const QByteArray &bytes);
    // The digest as hex; the hash takes no more bytes after it.
    QString hex();

private:
    struct Context;
    std::unique_ptr<Context> _context;
};
