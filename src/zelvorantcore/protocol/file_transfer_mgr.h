#pragma once

// Copies files between this computer and a Cloud Worker over the worker's request socket, in
// chunks: what arrives goes to a temporary name beside the target and becomes the target only
// once complete and its checksum matches, so an interrupted transfer leaves no half-written
// file. A bucket is read and written by the Cloud Worker that reaches it, in ranges and parts;
// a key is written whole or not at all. Calls block: run them on a job's thread.

#include "api_def.h"

#include <QSet>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class APIManager;
class CloudNode;
class QFile;
class ConnConf;

// Where a transfer copies from and to.
enum class FileTransferType {
    LOCAL_TO_NODE,
    NODE_TO_LOCAL,
    LOCAL_TO_LOCAL,
    NODE_TO_NODE,
    LOCAL_TO_CLOUD,
    CLOUD_TO_LOCAL,
    NODE_TO_CLOUD,
    CLOUD_TO_NODE,
    CLOUD_TO_CLOUD,
    OTHER,
};

// One request to copy files or folders from one place to another: each source path is placed
// under target_dir_path by what remains of it once the leading source_path_to_cut is removed.
// A worker is none for this computer's files.
class FileTransferDef
{
public:
    FileTransferType file_transfer_type() const;
    // What the transfer page shows beside "Source:" and "Target:".
    QString source_text() const;
    QString target_text() const;

    std::shared_ptr<ConnConf> source_conn_conf;
    std::shared_ptr<CloudNode> source_node;
    QStringList source_path_list;
    std::optional<QString> source_path_to_cut;
    std::shared_ptr<ConnConf> target_conn_conf;
    std::shared_ptr<CloudNode> target_node;
    QString target_dir_path;
    bool skip_unmodified_files = false;
};

// One source file of a transfer: its path as the source shows it, its size and its
// modification time (seconds since the epoch).
struct FileStatus
{
    QString file_path;
    qint64 file_size = 0;
    qint64 file_epoch = 0;
};

// What get_ready found: the source files and, for each, where it goes.
class FileTransferHandler
{
public:
    QList<FileStatus> source_file_status_list;
    // Target paths, in the order of source_file_status_list.
    QStringList target_path_list;
    // Indexes of the targets that hold something already, as find_existing_targets found them.
    QList<qsizetype> existing_target_indexes;
    // Indexes of the files transfer() leaves alone: their targets keep what they hold.
    QSet<qsizetype> skipped_indexes;
};

class FileTransferManager
{
public:
    // Progress after each chunk: bytes done and in all. Returning false cancels the transfer.
    using Progress = std::function<bool(qint64 done, qint64 total)>;
    // Progress of a whole transfer: the file (as listed) and the bytes of one more chunk.
    using PackageProgress = std::function<void(const QString &file_path, qint64 transferred_length)>;

    explicit FileTransferManager(APIManager &api_manager);
    // A manager of one transfer request (get_ready, then transfer).
    FileTransferManager(std::shared_ptr<FileTransferDef> file_transfer_def, PackageProgress progress_cb,
                        APIManager &api_manager);

    // Lists the source files (folders recursively) into handler. A failure leaves the list of
    // what was found before it.
    OPResult get_ready();
    // Finds which listed targets exist already (on this computer, on the worker, in the bucket)
    // into handler.existing_target_indexes, so that the user is asked before they are replaced.
    OPResult find_existing_targets();
    // Copies the listed files but the skipped ones; throws ZLVError on the first failure (files
    // already copied stay).
    // A cancelled transfer ends with CANCELLED_MSG and leaves nothing of the file under way.
    void transfer();
    // Stops a transfer under way (or the look at its targets) from any thread, within a chunk or a
    // progress tick, until clear_cancel(): a Cancel pressed before the copy's thread runs counts.
    void cancel() { _cancelled = true; }
    void clear_cancel() { _cancelled = false; }
    bool cancelled() const { return _cancelled; }
    static inline const QString CANCELLED_MSG = QStringLiteral("The file transfer was cancelled.");
    FileTransferHandler handler;

    // Worker paths as the worker shows them (under its home). With skip_unmodified_files a target
    // whose size and checksum equal the source's is left alone and the outcome says "skipped".
    OPResult upload(const WebsClientPtr &webs_client, const QString &local_path, const QString &worker_path,
                    bool skip_unmodified_files = false, const Progress &progress = {});
    // `local_root`: the folder the user chose, which local_path lies below: no folder on the way
    // from it, nor the file, is followed if it is a link. Without it the user named the file.
    OPResult download(const WebsClientPtr &webs_client, const QString &worker_path, const QString &local_path,
                      bool skip_unmodified_files = false, const Progress &progress = {},
                      const QString &local_root = {});

    // Bytes per chunk.
    static constexpr qint64 CHUNK_BYTES = 1 << 20;
    // Bytes per part of an upload into a bucket: the storage service's smallest part but the last.
    // A smaller object goes in one piece.
    static constexpr qint64 S3_PART_BYTES = 5 << 20;
    // Chunks on their way at once: the transfer does not wait a round trip per chunk. Within the
    // requests a worker runs at once for one connection.
    static constexpr int CHUNKS_IN_FLIGHT = 4;

private:
    // One file of a transfer that reads or writes a bucket: read in order from its source and
    // written in order to its target, which takes it under its final name only once complete.
    void _copy_through_bucket(FileTransferType type, const FileStatus &file, const QString &target_path,
                              const WebsClientPtr &source, const WebsClientPtr &target, const Progress &progress);
    // A transfer on a data connection of its own; none when the worker offers none (an older
    // worker, a route to it that carries its request socket only): chunks carry the file then.
    std::optional<OPResult> _stream_upload(const WebsClientPtr &webs_client, QFile &source, const QString &worker_path,
                                           const Progress &progress);
    std::optional<OPResult> _stream_download(const WebsClientPtr &webs_client, const QString &worker_path,
                                             const QString &local_path, const QString &local_root,
                                             const Progress &progress);

    APIManager &_api;
    std::shared_ptr<FileTransferDef> _def;
    PackageProgress _progress_cb;
    std::atomic_bool _cancelled{false};
};

// SHA-256 of a file's bytes as hex; empty when it cannot be read.
QString file_sha256(const QString &path);

// The digest of each block of a transfer's checksum (worker_protocol.h).
enum class BlockDigest { SHA256, XXH3 };

// The BlockSha256 checksum of a file's bytes as hex; empty when it cannot be read.
QString file_block_sha256(const QString &path, BlockDigest block_digest = BlockDigest::SHA256);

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

// The checksum of a data connection's bytes (worker_protocol.h): SHA-256 over the digests of
// its blocks of BLOCK_BYTES in order, the last one shorter. With SHA-256 for the blocks as
// strong as one SHA-256 of the bytes, but the blocks are hashed on several threads beside the
// transfer's reads and writes, where one SHA-256 would take longer than the copy itself. Blocks
// are kept, not copied (a block must not change once given); a few wait at most, then add()
// waits for the hash.
class BlockSha256
{
public:
    static constexpr qint64 BLOCK_BYTES = 1 << 20;

    explicit BlockSha256(BlockDigest block_digest = BlockDigest::SHA256);
    ~BlockSha256();
    BlockSha256(const BlockSha256 &) = delete;
    BlockSha256 &operator=(const BlockSha256 &) = delete;

    // The next block: BLOCK_BYTES long unless it is the last.
    void add(const QByteArray &block);
    // The next block, `size` bytes of the file `fd` from `offset`, read by the hashing thread: a
    // sender that hands the file to the socket by itself then copies nothing. The file must stay
    // open until hex().
    void add_file(int fd, qint64 offset, qint64 size);
    // The digest of every block given, as hex; the hash takes no more blocks after it. Empty
    // when a block of a file could not be read whole.
    QString hex();

private:
    struct Pool;
    std::unique_ptr<Pool> _pool;
};

// Writes a transfer's blocks to a file on a thread of its own, so that the next block comes off
// the connection while one is written. Buffers come back once the writer and the hash are done
// with them: fresh memory costs a fault per page.
class BlockWriter
{
public:
    explicit BlockWriter(int fd);
    ~BlockWriter();
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    // A buffer of `size` bytes to fill and give to write(), keeping no other reference to it.
    QByteArray buffer(qint64 size);
    // Writes the block after those before it; waits while several wait. False once a write
    // failed (the block is dropped).
    bool write(QByteArray block);
    // Waits for every write: 0, or the errno of the first that failed. The file is the
    // caller's again afterwards.
    int finish();

private:
    struct State;
    std::unique_ptr<State> _state;
};
