/*
 * Copies files between this computer, a worker and a bucket. A request is first turned into two
 * lists that run in step, sources and targets, and then copied one file at a time in list order.
 * Copies between this computer and a worker try a local socket, then a data connection, then
 * chunked requests; copies that touch a bucket run from a source object to a sink object. Helper
 * threads hash and write blocks beside the network loop and are joined before their file is closed
 * or renamed. Progress callbacks also carry cancellation: a false return asks the copy to stop.
 */
#include "file_transfer_mgr.h"

#include "api_def_data.h"
#include "api_manager.h"
#include "data_link.h"
#include "webs_transport.h"
#include "worker_protocol.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include "zelvorantcore/base/confined_file.h"
#include "zelvorantcore/base/os_helper.h"

#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <xxhash.h>

struct Sha256::Context
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, so this also serves when the allocation failed: the
    // constructor of Sha256 then throws, and its finished member is destroyed on the way out.
    ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : _context(std::make_unique<Context>())
{
    if (!_context->context || !EVP_DigestInit_ex(_context->context, EVP_sha256(), nullptr))
        throw ZLVError(QStringLiteral("SHA-256 is not available."));
}

Sha256::~Sha256() = default;

// How the bytes are cut into calls does not matter, as the digest depends on the joined bytes
// alone, and an empty array changes nothing. Not to be called after hex(), which finalises the
// context.
void Sha256::add(const QByteArray &bytes)
{
    EVP_DigestUpdate(_context->context, bytes.constData(), size_t(bytes.size()));
}

// Finalises the context, so it gives its result once per object. The buffer has room for the
// largest digest OpenSSL knows; `size` says how much of it was filled, here 32 bytes, which become
// 64 lowercase hex digits.
QString Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(_context->context, digest, &size);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex());
}

// The threads behind BlockSha256. Jobs are queued in file order but may finish in another, so a
// job gets its slot in `digests` when it is queued and fills it later. One condition variable
// serves both directions, work for the threads and room for the caller of add(); hence notify_all,
// since a single wake-up could reach a waiter whose own condition is still false.
struct BlockSha256::Pool
{
    // A block in memory, or `size` bytes of the file `fd` at `offset`.
    struct Job
    {
        // Set by add() under the lock; whatever the caller put here is overwritten.
        qsizetype index = 0;
        QByteArray block;
        // -1 selects the bytes in `block`. A descriptor is borrowed and has to stay open until the
        // threads are joined.
        int fd = -1;
        qint64 offset = 0;
        qint64 size = 0;
    };

    BlockDigest block_digest = BlockDigest::SHA256;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> waiting;          // guarded by mutex
    std::vector<QByteArray> digests;  // by block; guarded by mutex
    bool finished = false;            // guarded by mutex
    bool unreadable = false;          // a file's block came short; guarded by mutex
    std::vector<std::thread> threads;

    // Bounds the memory held by queued blocks and so holds a fast reader back: with 4 threads at
    // most 10 jobs wait, with one thread 4. Jobs already being hashed are not counted. The size of
    // `threads` is fixed by the constructor before the first add(), so it can be read while the
    // threads run.
    size_t max_waiting() const { return 2 * threads.size() + 2; }

    // A file's block, read into the thread's own buffer; false when it comes short.
    static bool read_block(const Job &job, QByteArray &buffer)
    {
        buffer.resize(job.size);
        for (qint64 got = 0; got < job.size;) {
            // pread takes its own offset, so several threads can read one descriptor at once
            // without disturbing a shared file position. A partial read goes on at offset + got.
            // Zero means the file ends inside the block, as when it shrank after its size was
            // taken, and counts as unreadable.
            const ssize_t more = ::pread(job.fd, buffer.data() + got, size_t(job.size - got), job.offset + got);
            if (more < 0 && errno == EINTR)
                continue;
            if (more <= 0)
                return false;
            got += more;
        }
        return true;
    }

    // One thread's loop. The wait ends for work or for `finished`, but the thread leaves only when
    // the queue is empty, so jobs queued before finish() are still hashed.
    void run()
    {
        QByteArray buffer;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return !waiting.empty() || finished; });
                if (waiting.empty())
                    return;
                job = std::move(waiting.front());
                waiting.pop_front();
            }
            // Taking the job made room in the queue, which add() may be waiting for.
            changed.notify_all();
            bool read = true;
            if (job.fd >= 0) {
                read = read_block(job, buffer);
                // Wraps the thread's buffer without copying it, so this array must be gone before
                // the buffer is filled for the next job; it is cleared further down. After a short
                // read it is not hashed at all.
                job.block = QByteArray::fromRawData(buffer.constData(), buffer.size());
            }
            QByteArray digest;
            if (read && block_digest == BlockDigest::XXH3) {
                // The canonical form has a fixed byte order, so machines of different endianness
                // get the same 16 bytes for the same block.
                XXH128_canonical_t canonical;
                XXH128_canonicalFromHash(&canonical, XXH3_128bits(job.block.constData(), size_t(job.block.size())));
                digest = QByteArray(reinterpret_cast<const char *>(canonical.digest), sizeof canonical.digest);
            } else if (read) {
                Sha256 hash;
                hash.add(job.block);
                digest = QByteArray::fromHex(hash.hex().toLatin1());
            }
            // The block goes before the lock: the last reference to a writer's buffer frees it
            // for the next block.
            job.block = QByteArray();
            {
                std::lock_guard lock(mutex);
                // The slot exists since add(), but the vector may be growing at this moment and
                // moving its elements, so even a write to the job's own slot needs the lock. An
                // unreadable block leaves its slot empty and raises the flag that makes hex() give
                // up.
                digests[size_t(job.index)] = digest;
                unreadable = unreadable || !read;
            }
        }
    }

    // Waits while the queue is full. The index is the number of slots so far, and slot and job are
    // made under one lock, so the order of calls is the order of blocks: the caller has to add
    // them in file order. After finish() a job is dropped without a sign.
    void add(Job job)
    {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return waiting.size() < max_waiting(); });
            if (finished)
                return;
            job.index = qsizetype(digests.size());
            waiting.push_back(std::move(job));
            digests.emplace_back();
        }
        changed.notify_all();
    }

    // Lets the threads empty the queue and joins them; from then on `digests` and `unreadable` can
    // be read without the lock. A second call returns at once, so the destructor may follow hex().
    void finish()
    {
        {
            std::lock_guard lock(mutex);
            if (finished)
                return;
            finished = true;
        }
        changed.notify_all();
        for (std::thread &thread : threads)
            thread.join();
    }
};

BlockSha256::BlockSha256(BlockDigest block_digest) : _pool(std::make_unique<Pool>())
{
    // Set before the first thread starts and not changed after, which is why the threads read it
    // without the lock.
    _pool->block_digest = block_digest;
    // hardware_concurrency() gives 0 when the number is unknown, which clamp raises to 1; 16 cores
    // still give 4 threads.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < count; ++i)
        _pool->threads.emplace_back([pool = _pool.get()] { pool->run(); });
}

BlockSha256::~BlockSha256()
{
    _pool->finish();
}

// Shares the bytes instead of copying them: the job keeps a reference until the block is hashed.
// BlockWriter relies on that reference to see that a buffer is still being read.
void BlockSha256::add(const QByteArray &block)
{
    Pool::Job job;
    job.block = block;
    _pool->add(std::move(job));
}

// Queues a range that a hash thread reads by itself. The descriptor must stay open, and the bytes
// in place, until hex() or the destructor has joined the threads.
void BlockSha256::add_file(int fd, qint64 offset, qint64 size)
{
    Pool::Job job;
    job.fd = fd;
    job.offset = offset;
    job.size = size;
    _pool->add(std::move(job));
}

// SHA-256 over the raw block digests in block order, so the result depends on where the blocks are
// cut as well as on the bytes. Three blocks make 48 bytes of input with XXH3 and 96 with SHA-256;
// no blocks give the SHA-256 of nothing. The string is empty when a block of a file could not be
// read in full.
QString BlockSha256::hex()
{
    _pool->finish();
    if (_pool->unreadable)
        return {};
    Sha256 over;
    for (const QByteArray &digest : _pool->digests)
        over.add(digest);
    return over.hex();
}

// One thread writes the blocks in the order they were queued, at the descriptor's current
// position. A block moves from `waiting` to `spare` and from there back to the reader through
// buffer(), so a long transfer goes round on a few buffers instead of allocating steadily.
struct BlockWriter::State
{
    // Blocks written or waiting at once, at most; a slow disk holds the reader back.
    static constexpr size_t MAX_WAITING = 8;
    // Buffers kept for the next blocks.
    static constexpr size_t MAX_SPARE = 32;

    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> waiting; // guarded by mutex
    std::deque<QByteArray> spare;   // written, maybe still hashed; guarded by mutex
    // The errno of the first write that failed, kept to the end; 0 while there is none.
    int error = 0;                  // guarded by mutex
    bool finished = false;          // guarded by mutex
    std::thread thread;

    void run()
    {
        for (;;) {
            QByteArray block;
            int failed = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return !waiting.empty() || finished; });
                if (waiting.empty())
                    return;
                // Copied rather than taken out: the block stays at the front while it is written,
                // so MAX_WAITING counts it too. After an earlier error `failed` is set from the
                // start, the write loop is skipped, and the queue still drains.
                block = waiting.front();
                failed = error;
            }
            for (qint64 done = 0; !failed && done < block.size();) {
                // A write may take fewer bytes than asked, so the loop goes on from `done`: 1000
                // of 4096 bytes taken leave 3096 for the next call. A return of 0 sets no errno,
                // so EIO stands in for it and ends the loop; EINTR is tried again.
                const ssize_t written = ::write(fd, block.constData() + done, size_t(block.size() - done));
                if (written > 0)
                    done += written;
                else if (written == 0)
                    failed = EIO;
                else if (errno != EINTR)
                    failed = errno;
            }
            {
                std::lock_guard lock(mutex);
                // The front is still this block, since write() only appends and nothing but this
                // thread removes. Popping it drops the queue's reference as well; while that
                // remained, buffer() could not find the block detached.
                waiting.pop_front();
                if (failed && !error)
                    error = failed;
                if (spare.size() < MAX_SPARE)
                    spare.push_back(std::move(block));
            }
            changed.notify_all();
        }
    }
};

// The descriptor is borrowed and has to stay open until finish() or the destructor has joined the
// thread.
BlockWriter::BlockWriter(int fd) : _state(std::make_unique<State>())
{
    _state->fd = fd;
    _state->thread = std::thread([state = _state.get()] { state->run(); });
}

BlockWriter::~BlockWriter()
{
    finish();
}

// An array of exactly `size` bytes with undefined content, for the caller to fill. A spare is
// reused only at the same size, so the shorter last block of a file usually gets fresh memory. A
// spare that is still queued for hashing is passed over: writing into a shared array would make Qt
// copy it first, which is the cost this list avoids.
QByteArray BlockWriter::buffer(qint64 size)
{
    {
        std::lock_guard lock(_state->mutex);
        // One the hash still reads is not free yet: the last reference is this list's.
        for (auto it = _state->spare.begin(); it != _state->spare.end(); ++it) {
            if (it->size() == size && it->isDetached()) {
                // The hash's reads of it come before the writes of the next block.
                std::atomic_thread_fence(std::memory_order_acquire);
                QByteArray reused = std::move(*it);
                _state->spare.erase(it);
                return reused;
            }
        }
    }
    return QByteArray(size, Qt::Uninitialized);
}

// Waits while MAX_WAITING blocks are ahead; a noted error ends the wait as well. False means the
// block was not taken, after an error or after finish(), and finish() gives the reason. True says
// no more than that it was queued: if writing it fails, a later write() or finish() tells.
bool BlockWriter::write(QByteArray block)
{
    {
        std::unique_lock lock(_state->mutex);
        _state->changed.wait(lock, [this] { return _state->waiting.size() < State::MAX_WAITING || _state->error; });
        if (_state->error || _state->finished)
            return false;
        _state->waiting.push_back(std::move(block));
    }
    _state->changed.notify_all();
    return true;
}

// Waits until the queue is drained and returns the first error, or 0. It can be called again with
// the same answer, as joinable() is false after the join; a failing download and the destructor
// both make use of that. Once the thread is joined, `error` needs no lock.
int BlockWriter::finish()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->finished = true;
    }
    _state->changed.notify_all();
    if (_state->thread.joinable())
        _state->thread.join();
    return _state->error;
}

// Reads in pieces of 1 MiB (1 << 20), so memory use does not grow with the file. An empty string
// stands for a file that cannot be opened or a read that gives nothing before the end; an empty
// file gives the digest of no bytes, which is not an empty string.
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

// `file` is declared before `hash` and so destroyed after it, which keeps the descriptor open
// until the threads are joined. The size is taken once: a file of two and a half blocks gives
// three jobs, the last of half a block. If it shrinks meanwhile the result is empty; bytes added
// to it are not seen.
QString file_block_sha256(const QString &path, BlockDigest block_digest)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    BlockSha256 hash(block_digest);
    const qint64 size = file.size();
    for (qint64 offset = 0; offset < size; offset += BlockSha256::BLOCK_BYTES)
        hash.add_file(file.handle(), offset, std::min(BlockSha256::BLOCK_BYTES, size - offset));
    return hash.hex();
}

FileTransferManager::FileTransferManager(APIManager &api_manager) : _api(api_manager) {}

// A download's or a copy's file: written under a hidden temporary name beside the target and
// renamed over it once its bytes are checked, as exports are. Not forced to the disk first, as a
// copy is not. Below `root`, the folder the user chose for a transfer, nothing on the way is
// followed if it is a link (ConfinedFileTarget); a file the user named whole is written as an
// export is.
class DownloadFile
{
public:
    explicit DownloadFile(QString target, QString root = {}) : _target(std::move(target)), _root(std::move(root)) {}

    // Which of the two targets is set tells the rest of the class how the file is committed.
    // NewOnly makes the open fail when the temporary name is already taken, instead of writing
    // into a file of someone else. On failure the target object is dropped, so a later commit()
    // returns false.
    bool open()
    {
        try {
            if (_root.isEmpty()) {
                QDir().mkpath(QFileInfo(_target).path());
                _atomic.emplace(_target);
                _file.setFileName(_atomic->temp_path());
                // Readable too: a worker on this computer reads back a copy of a file written
                // just before it was asked for, to compare it with the file.
                if (_file.open(QIODevice::ReadWrite | QIODevice::NewOnly))
                    return true;
                _error = _file.errorString();
                _atomic.reset();
                return false;
            }
            _confined.emplace(_root, relative_to_root());
            // The descriptor belongs to `_confined`; DontCloseHandle leaves it open when the QFile
            // is closed.
            if (_file.open(_confined->handle(), QIODevice::ReadWrite, QFileDevice::DontCloseHandle))
                return true;
            _error = _file.errorString();
            _confined.reset();
            return false;
        } catch (const ZLVError &e) {
            _error = e.message();
            return false;
        }
    }
    bool isOpen() const { return _file.isOpen(); }
    // For writers that go past QFile, which are BlockWriter and a worker that is handed the open
    // file. They are not to be mixed with write() on the same file: that one buffers, so the two
    // kinds of bytes would land in no fixed order.
    int handle() const { return _file.handle(); }
    qint64 write(const QByteArray &data) { return _file.write(data); }
    QString errorString() const { return _error.isEmpty() ? _file.errorString() : _error; }
    void cancelWriting()
    {
        _file.close();
        _atomic.reset();
        _confined.reset();
    }
    // Works once: the guard drops both targets on return, so a second call, or one after
    // cancelWriting(), gives false.
    bool commit()
    {
        if (!_atomic && !_confined)
            return false;
        // Not committed, the temporary file goes with the writer.
        const auto done = qScopeGuard([this] {
            _atomic.reset();
            _confined.reset();
        });
        // QFile buffers what it is given, so a full disk may show only here. The result is kept
        // because close() ignores a failed flush; an error of the close itself is then seen
        // through error().
        const bool flushed = _file.flush();
        _file.close();
        if (!flushed || _file.error() != QFileDevice::NoError) {
            _error = _file.errorString();
            return false;
        }
        try {
            if (_atomic)
                _atomic->commit();
            else
                _confined->commit();
        } catch (const ZLVError &e) {
            _error = e.message();
            return false;
        }
        return true;
    }

private:
    // The target's path below the root; the lists of a transfer only make such targets.
    QString relative_to_root() const
    {
        // The slash at the end of the prefix keeps a sibling out: with the root "/data/in",
        // "/data/in/a/b.txt" gives "a/b.txt", while "/data/input/x" is refused. Cleaning both
        // paths first resolves "..", so "/data/in/../x" becomes "/data/x" and is refused too, as
        // is the root itself.
        QString prefix = QDir::cleanPath(QDir::fromNativeSeparators(_root));
        if (!prefix.endsWith(QLatin1Char('/')))
            prefix += QLatin1Char('/');
        const QString target = QDir::cleanPath(QDir::fromNativeSeparators(_target));
        if (!target.startsWith(prefix) || target.size() == prefix.size())
            throw ZLVError(QStringLiteral("\"%1\" cannot be placed inside the folder \"%2\".")
                               .arg(QDir::toNativeSeparators(_target), QDir::toNativeSeparators(_root)));
        return target.mid(prefix.size());
    }

    QString _target;
    QString _root;
    std::optional<AtomicFileTarget> _atomic;
    std::optional<ConfinedFileTarget> _confined;
    // Declared after the two targets and therefore destroyed before them, so the file is closed
    // before the owner of its temporary name goes.
    QFile _file;
    QString _error;
};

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
    // launch::async starts the request at once on its own thread. Under the default policy it
    // could be deferred until get(), and the chunks would go one after the other.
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
    // A value, success or failure, is the final outcome of the upload. None means that no
    // streaming connection came about, and the file goes by the chunked requests below.
    if (std::optional<OPResult> streamed = _stream_upload(webs_client, source, worker_path, progress))
        return *streamed;
    const QString transfer_id = QUuid::createUuid().toString(QUuid::Id128);
    // The first chunk makes the worker's copy and goes alone; the chunks after it go several at
    // once, each written at its offset; the last goes once all others are in, with the checksum
    // of the file, hashed as it is read.
    struct Sent
    {
        std::future<OPResult> outcome;
        // The offset just past this chunk, which is what progress is told once the chunk is
        // accepted.
        qint64 end = 0;
    };
    std::deque<Sent> in_flight;
    std::optional<OPResult> failure;
    // The outcome of a chunk, in the order sent; false once the upload stops.
    const auto settle = [&](const OPResult &outcome, qint64 end) {
        // After the first failure the remaining outcomes are ignored, so the first one is what the
        // caller sees. A progress callback that returns false counts only while bytes are left: at
        // end == total the worker has accepted the whole file, and the upload stands.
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
        // The expected length comes from the size taken at the start, so a read error and a file
        // that shrank both end up here instead of making a shorter upload.
        if (chunk.size() != std::min(CHUNK_BYTES, total - offset)) {
            failure = OPResult::fail(QStringLiteral("\"%1\" cannot be read: %2").arg(local_path, source.errorString()));
            break;
        }
        hash.add(chunk);
        // A file of two and a half chunks sends the first alone, the second beside the loop and
        // the third, half a chunk long, as the last. An empty file makes one chunk of 0 bytes that
        // is first and last at once (0 + 0 >= 0), so the worker still gets a request that creates
        // it.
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
            // Sent on this thread and waited for. The first chunk has to be in before others
            // follow, and the last finds `in_flight` already empty.
            settle(_api.get_op_result(request, webs_client), offset);
        } else {
            in_flight.push_back({send_beside<OPResult>([this, request = std::move(request), webs_client] {
                                     return _api.get_op_result(request, webs_client);
                                 }),
                                 offset});
            // Waiting for the oldest makes room. It bounds the memory held by chunks under way and
            // keeps progress in file order, even when a later chunk is answered first.
            if (qsizetype(in_flight.size()) >= CHUNKS_IN_FLIGHT)
                settle_oldest();
        }
        if (last)
            break;
    }
    if (!failure)
        return OPResult::ok(QStringLiteral("%1 uploaded.").arg(name));
    // The chunks still under way are answered before the cancel goes out, so none of them can
    // arrive at the worker after it.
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
                                       const QString &local_path, bool skip_unmodified_files, const Progress &progress,
                                       const QString &local_root)
{
    const QString name = QFileInfo(local_path).fileName();
    const auto status_of = [&] { return worker_status(_api, webs_client, worker_path); };
    // The worker reads the whole file for its checksum: only when it decides.
    if (skip_unmodified_files) {
        const auto status = status_of();
        if (status->op_result.success && status->exists && !status->is_dir
            && QFileInfo(local_path).size() == status->size
            && file_sha256(local_path) == status->sha256.value_or(QString()))
            return OPResult::ok(QStringLiteral("%1 skipped: unmodified.").arg(name));
    }
    if (std::optional<OPResult> streamed = _stream_download(webs_client, worker_path, local_path, local_root, progress))
        return *streamed;
    const auto status = status_of();
    if (!status->op_result.success)
        return status->op_result;
    if (!status->exists)
        return OPResult::fail(QStringLiteral("\"%1\" does not exist on the Cloud Worker.").arg(worker_path));
    // Size and checksum are fixed before the first chunk is asked for, and the received bytes must
    // match both at the end. A file that changes between two chunks is therefore refused rather
    // than saved as a mixture.
    const qint64 total = status->size;
    const QString checksum = status->sha256.value_or(QString());
    DownloadFile target(local_path, local_root);
    if (!target.open())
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
        // The second condition is for an empty file: with total == 0 one request of expected size
        // 0 still goes out, and `asked` then becomes 1, so no other follows. With a total of two
        // and a half chunks the offsets are 0, 1 and 2 chunks and the expected sizes 1, 1 and half
        // a chunk.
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
    // Gives up the temporary file, then waits for the requests still out. They work through `this`
    // and must have ended before the call returns.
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
        // Taken in the order asked, whichever answer arrives first, so the file and the hash get
        // the bytes in sequence without any seeking.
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

// The block digest the worker agreed to; SHA-256 where it names none (an older worker).
static BlockDigest block_digest_of(const OpenTransferResponse &opened)
{
    return opened.block_digest == worker_protocol::BLOCK_DIGEST_XXH3 ? BlockDigest::XXH3 : BlockDigest::SHA256;
}

// The data connection an OPEN_TRANSFER answer names, with its ticket sent; -1 when the answer
// names none or it cannot be reached.
static int open_data_connection(const OpenTransferResponse &opened, const WebsClient &client)
{
    static const QRegularExpression ticket_pattern(QStringLiteral("^[0-9a-f]{32}$"));
    // The range is checked before the cast to quint16, which would wrap silently: 70000 would
    // become port 4464.
    if (!opened.op_result.success || opened.port <= 0 || opened.port > 65535
        || !ticket_pattern.match(opened.ticket).hasMatch() || !client.node)
        return -1;
    const int fd = data_link::connect_to(client.node->webs_host, quint16(opened.port),
                                         WebsocketTransport::CONNECT_TIMEOUT_MSEC,
                                         WebsocketTransport::DEFAULT_TIMEOUT_MSEC);
    if (fd < 0)
        return -1;
    const QByteArray ticket = opened.ticket.toLatin1() + '\n';
    if (!data_link::send_all(fd, ticket.constData(), ticket.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A transfer on the worker's local socket: the client hands over its open file and the worker
// copies in the kernel. None when the answer names no socket or it cannot be reached (a worker
// on another computer, or of another user): the port carries the file then, on the same ticket.
static std::optional<OPResult> local_transfer(const OpenTransferResponse &opened, int file_fd, qint64 total,
                                              const QString &name, bool upload,
                                              const FileTransferManager::Progress &progress)
{
    static const QRegularExpression ticket_pattern(QStringLiteral("^[0-9a-f]{32}$"));
    if (!opened.op_result.success || opened.local_socket.isEmpty() || !ticket_pattern.match(opened.ticket).hasMatch())
        return std::nullopt;
    const int fd = data_link::connect_local(opened.local_socket, WebsocketTransport::DEFAULT_TIMEOUT_MSEC);
    if (fd < 0)
        return std::nullopt;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    // Our file goes to no one but a process of this user.
    if (!data_link::peer_is_same_user(fd))
        return std::nullopt;
    const QByteArray ticket = opened.ticket.toLatin1() + '\n';
    // Up to here a refusal returns none and leaves the other way open. Once the ticket and the
    // file are handed over the worker may be copying, so whatever happens next is reported as the
    // outcome.
    if (!data_link::send_with_file(fd, ticket.constData(), ticket.size(), file_fd))
        return std::nullopt;
    const QString what = upload ? QStringLiteral("upload") : QStringLiteral("download");
    // The worker says nothing until the copy is done; meanwhile a download's file shows how far it
    // got, and a cancel ends the connection, which stops the copy.
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        // Wakes after 200 ms at the latest, so a cancel is noticed about that fast although the
        // worker is silent. An interrupted wait is treated like a time-out; another poll error
        // leaves the loop, and read_done() then decides.
        const int ready = ::poll(&wait, 1, 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0)
            break;
        struct stat st;
        // For a download `file_fd` is the file the worker writes to, so its size shows how far the
        // copy is, capped at the announced total. For an upload nothing visible grows; progress is
        // called with 0 just to ask whether to go on.
        const qint64 seen = !upload && ::fstat(file_fd, &st) == 0 ? std::min<qint64>(st.st_size, total) : 0;
        if (progress && !progress(seen, total)) {
            ::shutdown(fd, SHUT_RDWR);
            return OPResult::fail(QStringLiteral("The %1 of %2 was cancelled.").arg(what, name));
        }
    }
    const std::optional<TransferDoneResponse> done = data_link::read_done(fd);
    if (!done)
        return OPResult::fail(QStringLiteral("The connection to the Cloud Worker was lost during the %1 of %2; nothing "
                                             "was written.")
                                  .arg(what, name));
    if (!done->op_result.success)
        return done->op_result;
    // A success must name every byte.
    if (done->bytes.value_or(-1) != total)
        return OPResult::fail(QStringLiteral("The %1 of %2 was cut off; nothing was written.").arg(what, name));
    if (progress)
        progress(total, total);
    return OPResult::ok();
}

// Returns none when no connection came about, which includes a failed answer to the opening
// request; upload() then sends chunks. Once the data connection is open, the outcome is final and
// always returned as a value.
std::optional<OPResult> FileTransferManager::_stream_upload(const WebsClientPtr &webs_client, QFile &source,
                                                            const QString &worker_path, const Progress &progress)
{
    const qint64 total = source.size();
    OpenTransferRequest open;
    open.path = worker_path;
    open.upload = true;
    open.size = total;
    open.block_digest = worker_protocol::BLOCK_DIGEST_XXH3;
    const auto opened = _api.get_response(open, webs_client);
    const QString name = QFileInfo(source.fileName()).fileName();
    if (std::optional<OPResult> local = local_transfer(*opened, source.handle(), total, name, true, progress)) {
        if (!local->success)
            return local;
        return OPResult::ok(QStringLiteral("%1 uploaded.").arg(name));
    }
    const int fd = open_data_connection(*opened, *webs_client);
    if (fd < 0)
        return std::nullopt;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    const auto lost = [&] {
        return OPResult::fail(
            QStringLiteral("The connection to the Cloud Worker was lost during the upload of %1; nothing was written.").arg(name));
    };
    // The worker drops its copy once the bytes end early; its word says it did, and why.
    const auto end_early = [&] {
        ::shutdown(fd, SHUT_WR);
        return data_link::read_done(fd);
    };
    const auto stop = [&](const OPResult &why) {
        end_early();
        return why;
    };
    // The bytes go from the page cache to the socket; the hash's threads read them on their own.
    BlockSha256 hash(block_digest_of(*opened));
    for (qint64 done = 0; done < total;) {
        const qint64 size = std::min(CHUNK_BYTES, total - done);
        // Queued before it is sent, so that hashing runs while the socket is busy; a full hash
        // queue holds the sending back in turn. The piece sent is also the block of the digest, so
        // another CHUNK_BYTES would give another digest for the same file.
        hash.add_file(source.handle(), done, size);
        if (!data_link::send_file(fd, source.handle(), done, size)) {
            // The worker's word says why, if it is still there (a file that shrank meanwhile
            // cuts the upload short).
            const std::optional<TransferDoneResponse> word = end_early();
            return word && !word->op_result.success ? word->op_result : lost();
        }
        done += size;
        // After the last piece a cancel is no longer obeyed here: the bytes are out, and the
        // upload goes on to its digest.
        if (progress && !progress(done, total) && done < total)
            return stop(OPResult::fail(QStringLiteral("The upload of %1 was cancelled.").arg(name)));
    }
    // Goes after the bytes because it is known only then. hex() waits for the hash threads, which
    // may still be behind the socket.
    const QByteArray digest = hash.hex().toLatin1();
    // The file changed under the hash: what was sent is not known.
    if (digest.isEmpty())
        return stop(OPResult::fail(QStringLiteral("\"%1\" cannot be read: it changed while it was uploaded.").arg(source.fileName())));
    if (!data_link::send_all(fd, digest.constData(), digest.size()))
        return lost();
    const std::optional<TransferDoneResponse> done = data_link::read_done(fd);
    if (!done)
        return lost();
    if (!done->op_result.success)
        return done->op_result;
    return OPResult::ok(QStringLiteral("%1 uploaded.").arg(name));
}

std::optional<OPResult> FileTransferManager::_stream_download(const WebsClientPtr &webs_client,
                                                              const QString &worker_path, const QString &local_path,
                                                              const QString &local_root, const Progress &progress)
{
    OpenTransferRequest open;
    open.path = worker_path;
    open.block_digest = worker_protocol::BLOCK_DIGEST_XXH3;
    const auto opened = _api.get_response(open, webs_client);
    const QString name = QFileInfo(local_path).fileName();
    const qint64 total = opened->size;
    const auto cannot_write = [&](int error) {
        return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, qt_error_string(error)));
    };
    DownloadFile target(local_path, local_root);
    // The local way hands over the target's descriptor, so the target has to be open before it is
    // tried. If the socket turns out to be unusable, the same open file serves the data connection
    // below, which is why isOpen() is asked there. A target that cannot be opened ends the
    // download, since the other ways would need it too.
    if (opened->op_result.success && !opened->local_socket.isEmpty()) {
        if (!target.open())
            return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
        if (std::optional<OPResult> local = local_transfer(*opened, target.handle(), total, name, false, progress)) {
            struct stat st;
            // The worker's report is checked against the file itself, whose size must be the
            // announced one before it takes its final name.
            if (local->success && (::fstat(target.handle(), &st) != 0 || st.st_size != total))
                local = OPResult::fail(QStringLiteral("The download of %1 was cut off; nothing was written.").arg(name));
            if (!local->success) {
                target.cancelWriting();
                return local;
            }
            if (!target.commit())
                return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
            return OPResult::ok(QStringLiteral("%1 downloaded.").arg(name));
        }
    }
    const int fd = open_data_connection(*opened, *webs_client);
    if (fd < 0)
        return std::nullopt;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    if (!target.isOpen() && !target.open())
        return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
    BlockSha256 hash(block_digest_of(*opened));
    // Declared after `target` and so destroyed before it: on any way out the thread is joined
    // while the descriptor is still open.
    BlockWriter writer(target.handle());
    const auto fail = [&](const OPResult &why) {
        // The thread has to stop first. Closing the file under it could let it write to a
        // descriptor number that was meanwhile given to something else.
        writer.finish();
        target.cancelWriting();
        return why;
    };
    for (qint64 done = 0; done < total;) {
        // The last block asks for what is left: with a total of two and a half chunks, the third
        // buffer is half a chunk long. read_exact() fills it completely or fails, so a short block
        // never reaches the hash or the disk.
        QByteArray block = writer.buffer(std::min(CHUNK_BYTES, total - done));
        if (!data_link::read_exact(fd, block.data(), block.size()))
            return fail(OPResult::fail(QStringLiteral("%1 changed on the Cloud Worker, or the connection to it was lost, "
                                                      "while it was downloaded; nothing was written.")
                                           .arg(name)));
        done += block.size();
        // The hash takes its reference before the block is moved to the writer. Both then read the
        // same bytes and neither changes them, so no copy is made.
        hash.add(block);
        if (!writer.write(std::move(block)))
            return fail(cannot_write(writer.finish()));
        // A cancel counts even at the last block, unlike in an upload: nothing stands under the
        // final name yet, so the file can still be dropped.
        if (progress && !progress(done, total))
            return fail(OPResult::fail(QStringLiteral("The download of %1 was cancelled.").arg(name)));
    }
    // Joins the writer, so from here on the bytes are in the file and a late write error is known
    // before the rename.
    if (const int error = writer.finish())
        return fail(cannot_write(error));
    const std::optional<TransferDoneResponse> done = data_link::read_done(fd);
    const QString received = hash.hex();
    if (!done)
        return fail(OPResult::fail(
            QStringLiteral("The connection to the Cloud Worker was lost during the download of %1; nothing was written.").arg(name)));
    if (!done->op_result.success)
        return fail(done->op_result);
    // A missing digest turns into an empty string, which cannot equal the 64 hex digits computed
    // here, so a worker that reports success without one is refused as well.
    if (done->sha256.value_or(QString()) != received)
        return fail(OPResult::fail(QStringLiteral("%1 arrived damaged (checksum); nothing was written.").arg(name)));
    if (!target.commit())
        return OPResult::fail(QStringLiteral("\"%1\" cannot be written: %2").arg(local_path, target.errorString()));
    return OPResult::ok(QStringLiteral("%1 downloaded.").arg(name));
}

// --- transfers that read or write a bucket -------------------------------------------------------

namespace {

// Where a file's bytes come from, read in order. Reads throw ZLVError with the source's reason.
class ChunkSource
{
public:
    virtual ~ChunkSource() = default;
    // The next bytes, `size` of them unless the end comes first; empty at the end.
    virtual QByteArray read(qint64 size) = 0;
};

// Where they go: nothing stands under the final name until commit(); abort() drops what was
// written. Writes throw ZLVError with the target's reason.
class ChunkSink
{
public:
    virtual ~ChunkSink() = default;
    // The size of the pieces the target takes best.
    virtual qint64 chunk_bytes() const { return FileTransferManager::CHUNK_BYTES; }
    virtual void write(const QByteArray &bytes) = 0;
    virtual void commit() = 0;
    virtual void abort() = 0;
    // Bytes the target holds so far (a bucket's takes them a part at a time).
    qint64 stored() const { return _stored; }

protected:
    // Kept by the subclasses. It lags behind what write() was given where a sink holds bytes back.
    qint64 _stored = 0;
};

// Turns a failed answer into the exception by which sources and sinks report, so that
// _copy_through_bucket() has one path for cleaning up.
void throw_failure(const OPResult &result)
{
    if (!result.success)
        throw ZLVError(result.msg);
}

class LocalSource : public ChunkSource
{
public:
    explicit LocalSource(const QString &path) : _file(path)
    {
        if (!_file.open(QIODevice::ReadOnly))
            throw ZLVError(QStringLiteral("\"%1\" cannot be read: %2").arg(path, _file.errorString()));
    }
    QByteArray read(qint64 size) override
    {
        const QByteArray bytes = _file.read(size);
        // QFile gives an empty array at the end and on an error alike. atEnd() tells the two
        // apart; an error taken for the end would let a cut copy be committed.
        if (bytes.isEmpty() && !_file.atEnd())
            throw ZLVError(QStringLiteral("\"%1\" cannot be read: %2").arg(_file.fileName(), _file.errorString()));
        return bytes;
    }

private:
    QFile _file;
};

class NodeSource : public ChunkSource
{
public:
    NodeSource(APIManager &api, WebsClientPtr client, QString path)
        : _api(api), _client(std::move(client)), _path(std::move(path)) {}
    QByteArray read(qint64 size) override
    {
        QByteArray bytes;
        // An answer may hold less than was asked for, so the loop asks again from the new offset
        // until `size` bytes are together or the file ends. An empty chunk counts as the end as
        // well; without that, repeated empty answers would keep the loop running.
        while (!_eof && bytes.size() < size) {
            DownloadChunkRequest request;
            request.path = _path;
            request.offset = _offset;
            request.size = size - bytes.size();
            const auto chunk = _api.get_response(request, _client);
            throw_failure(chunk->op_result);
            if (chunk->chunk.size() != chunk->bytes)
                throw ZLVError(QStringLiteral("A chunk of \"%1\" arrived incomplete.").arg(_path));
            bytes += chunk->chunk;
            _offset += chunk->chunk.size();
            _eof = chunk->eof || chunk->chunk.isEmpty();
        }
        return bytes;
    }

private:
    APIManager &_api;
    WebsClientPtr _client;
    QString _path;
    qint64 _offset = 0;
    bool _eof = false;
};

// A key read in ranges, whatever size a listing gave it (the first range tells the size); every
// range after the first must come from the same object.
class BucketSource : public ChunkSource
{
public:
    BucketSource(APIManager &api, WebsClientPtr client, ConnConfPtr conf, QString key)
        : _api(api), _client(std::move(client)), _conf(std::move(conf)), _key(std::move(key)) {}
    QByteArray read(qint64 size) override
    {
        // While `_total` is -1 the request goes out even for an empty object: its answer sets the
        // total to 0 and brings no bytes, which the caller takes as the end.
        if (_total >= 0 && _offset >= _total)
            return {};
        S3ReadRangeRequest request;
        request.conn_conf = _conf;
        request.key = _key;
        request.offset = _offset;
        request.size = size;
        // Empty for the first range; the later ones carry the tag that the first answer brought.
        request.etag = _etag;
        const auto range = _api.get_response(request, _client);
        throw_failure(range->op_result);
        if (_total < 0) {
            _total = range->total_size;
            _etag = range->etag;
        } else if (range->total_size != _total || (!range->etag.isEmpty() && range->etag != _etag)) {
            throw ZLVError(QStringLiteral("\"%1\" was written in the bucket while it was copied.").arg(_key));
        }
        // No bytes before the end must not pass for the end, or the copy would be committed short.
        if (range->chunk.isEmpty() && _offset < _total)
            throw ZLVError(QStringLiteral("\"%1\" came short from the bucket.").arg(_key));
        _offset += range->chunk.size();
        return range->chunk;
    }

private:
    APIManager &_api;
    WebsClientPtr _client;
    ConnConfPtr _conf;
    QString _key;
    QString _etag;
    qint64 _offset = 0;
    // -1 until the first range has told the size.
    qint64 _total = -1;
};

class LocalSink : public ChunkSink
{
public:
    LocalSink(const QString &path, const QString &root) : _path(path), _file(path, root)
    {
        if (!_file.open())
            throw ZLVError(QStringLiteral("\"%1\" cannot be written: %2").arg(path, _file.errorString()));
    }
    void write(const QByteArray &bytes) override
    {
        if (_file.write(bytes) != bytes.size())
            throw ZLVError(QStringLiteral("\"%1\" cannot be written: %2").arg(_path, _file.errorString()));
        _stored += bytes.size();
    }
    void commit() override
    {
        if (!_file.commit())
            throw ZLVError(QStringLiteral("\"%1\" cannot be written: %2").arg(_path, _file.errorString()));
    }
    void abort() override { _file.cancelWriting(); }

private:
    QString _path;
    DownloadFile _file;
};

// The worker keeps the chunks under a temporary name until the last one, which carries the
// checksum; one chunk is held back so that the last one is known.
class NodeSink : public ChunkSink
{
public:
    NodeSink(APIManager &api, WebsClientPtr client, QString path)
        : _api(api), _client(std::move(client)), _path(std::move(path)),
          _transfer_id(QUuid::createUuid().toString(QUuid::Id128)) {}
    // Sends the chunk held so far and holds the new one. For three writes A, B and C: A is held, B
    // sends A at offset 0, C sends B at the offset after A, and commit() sends C as the last with
    // the checksum. So stored() stays one chunk behind.
    void write(const QByteArray &bytes) override
    {
        if (_held)
            _send(false);
        _held = bytes;
        _hash.add(bytes);
    }
    void commit() override
    {
        // With no write() before it the file is empty, and an empty last chunk is sent so that the
        // worker is still asked to make it.
        if (!_held)
            _held = QByteArray();
        _send(true);
    }
    void abort() override
    {
        // No chunk went out, so there is no copy on the worker to drop.
        if (!_started)
            return;
        UploadChunkRequest cancel;
        cancel.path = _path;
        cancel.transfer_id = _transfer_id;
        cancel.cancel = true;
        _api.get_op_result(cancel, _client);
    }

private:
    void _send(bool last)
    {
        UploadChunkRequest request;
        request.path = _path;
        request.transfer_id = _transfer_id;
        request.offset = _offset;
        request.last = last;
        if (last)
            request.sha256 = _hash.hex();
        request.chunk = *_held;
        // Set before the request goes out: a chunk whose answer was a failure may still have left
        // a copy on the worker, and abort() then has to cancel it.
        _started = true;
        throw_failure(_api.get_op_result(request, _client));
        // Moves on only after the worker accepted the chunk, so `_offset` is the number of bytes
        // it holds.
        _offset += _held->size();
        _stored = _offset;
        _held.reset();
    }

    APIManager &_api;
    WebsClientPtr _client;
    QString _path;
    QString _transfer_id;
    // No value means that nothing waits; an empty array is a chunk like any other, the one an
    // empty file ends with.
    std::optional<QByteArray> _held;
    Sha256 _hash;
    qint64 _offset = 0;
    bool _started = false;
};

// An object of at most one part goes in one piece; a larger one in parts of a multipart upload,
// which leaves no object under the key until it is completed, and none once it is aborted.
class BucketSink : public ChunkSink
{
public:
    BucketSink(APIManager &api, WebsClientPtr client, ConnConfPtr conf, QString key)
        : _api(api), _client(std::move(client)), _conf(std::move(conf)), _key(std::move(key)) {}
    qint64 chunk_bytes() const override { return FileTransferManager::S3_PART_BYTES; }
    void write(const QByteArray &bytes) override
    {
        // Parts are cut from this buffer, so the sizes that write() is given do not matter. With P
        // as the part size, a first write of P bytes stays here, as P is not larger than P. A
        // second one makes 2P: the upload is started, part 1 goes and P bytes remain for the next
        // part or for commit().
        _buffer += bytes;
        // A part goes once more follows it: the last part may be short, the others may not.
        while (_buffer.size() > FileTransferManager::S3_PART_BYTES) {
            if (_upload_id.isEmpty())
                _upload_id = _multipart(S3MultipartRequest::START)->upload_id;
            _put_part(_buffer.left(FileTransferManager::S3_PART_BYTES));
            _buffer.remove(0, FileTransferManager::S3_PART_BYTES);
        }
    }
    void commit() override
    {
        // No upload was started, so the object fits into one part, or is empty, and goes as one
        // plain write. There is then no upload id, and abort() has nothing to do.
        if (_upload_id.isEmpty()) {
            S3WritePartRequest request;
            request.conn_conf = _conf;
            request.key = _key;
            request.chunk = _buffer;
            throw_failure(_api.get_response(request, _client)->op_result);
            _stored += _buffer.size();
            return;
        }
        // The buffer is not empty here: the loop in write() stops with at least one byte left, so
        // the last part has content.
        _put_part(_buffer);
        _multipart(S3MultipartRequest::COMPLETE);
        // Cleared only once completion succeeded. If it throws, the id is still set, and abort()
        // can drop the parts.
        _upload_id.clear();
    }
    void abort() override
    {
        if (_upload_id.isEmpty())
            return;
        // A storage service that cannot abort keeps the parts out of sight all the same.
        S3MultipartRequest request;
        request.conn_conf = _conf;
        request.key = _key;
        request.action = S3MultipartRequest::ABORT;
        request.upload_id = _upload_id;
        _api.get_response(request, _client);
        _upload_id.clear();
    }

private:
    std::shared_ptr<S3MultipartResponse> _multipart(const QString &action)
    {
        S3MultipartRequest request;
        request.conn_conf = _conf;
        request.key = _key;
        request.action = action;
        // Empty for START, whose answer brings the id. The tags stand in part order, as completing
        // the upload requires.
        request.upload_id = _upload_id;
        request.part_etags = _etags;
        auto answer = _api.get_response(request, _client);
        throw_failure(answer->op_result);
        return answer;
    }
    void _put_part(const QByteArray &bytes)
    {
        S3WritePartRequest request;
        request.conn_conf = _conf;
        request.key = _key;
        request.upload_id = _upload_id;
        // Part numbers begin at 1 and follow from the tags collected: with two parts stored the
        // next is 3. A tag is added only after its part succeeded, so numbers and tags stay in
        // step.
        request.part_number = _etags.size() + 1;
        request.chunk = bytes;
        const auto answer = _api.get_response(request, _client);
        throw_failure(answer->op_result);
        _etags << answer->etag;
        _stored += bytes.size();
    }

    APIManager &_api;
    WebsClientPtr _client;
    ConnConfPtr _conf;
    QString _key;
    QString _upload_id;
    QStringList _etags;
    QByteArray _buffer;
};

} // namespace

// --- one transfer request ------------------------------------------------------------------------

namespace {

enum class Place { LOCAL, NODE, CLOUD, OTHER };

// An S3 connection is a bucket with or without a node. Otherwise the node decides, and the
// connection, if there is one, must agree with it: a node with a LOCAL_FILE connection, or a
// NODE_FILE connection without a node, is OTHER. A missing connection agrees with either.
Place place_of(const std::shared_ptr<ConnConf> &conf, const std::shared_ptr<CloudNode> &node)
{
    const std::optional<ZLVConn> kind = conf ? std::optional<ZLVConn>(conf->conn_type) : std::nullopt;
    if (kind == ZLVConn::S3)
        return Place::CLOUD;
    if (node && (!kind || kind == ZLVConn::NODE_FILE))
        return Place::NODE;
    if (!node && (!kind || kind == ZLVConn::LOCAL_FILE))
        return Place::LOCAL;
    return Place::OTHER;
}

QString place_text(Place place, const std::shared_ptr<ConnConf> &conf, const std::shared_ptr<CloudNode> &node)
{
    switch (place) {
    case Place::LOCAL:
        return QStringLiteral("This computer");
    case Place::NODE:
        return QStringLiteral("Cloud Worker ") + node->name;
    default:
        return conf ? conf->friendly_desc() : QStringLiteral("Unknown");
    }
}

// What follows the leading cut of a source path, refused when it would climb out of the target.
QString relative_target(const QString &source_path, const std::optional<QString> &cut)
{
    // For "/a/b/c.txt" a cut of "/a" leaves "b/c.txt"; without a cut, or with one that does not
    // match, the file name "c.txt" is left. Empty parts vanish in the split, so the result has no
    // leading slash and can be appended to a folder. If nothing remains, the path is refused.
    QString rest = QDir::fromNativeSeparators(source_path);
    const QString prefix = cut ? QDir::fromNativeSeparators(*cut) : QString();
    if (!prefix.isEmpty() && rest.startsWith(prefix))
        rest = rest.mid(prefix.size());
    else
        rest = QFileInfo(rest).fileName();
    const QStringList parts = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")))
        throw ZLVError(QStringLiteral("\"%1\" cannot be placed inside the target folder.").arg(source_path));
    return parts.join(QLatin1Char('/'));
}

// A bucket's key under the target folder: its top is "" (or "/"), and no part of the key is
// empty, "." or "..".
QString bucket_target(const QString &target_dir, const QString &relative)
{
    // Splitting and joining again drops doubled and leading slashes: the folder "" or "/" with
    // "x/y" gives "x/y", and "data/" with "x" gives "data/x". The relative part may itself hold
    // several folders.
    const QStringList parts = (QDir::fromNativeSeparators(target_dir) + QLatin1Char('/') + relative)
                                  .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral(".")) || parts.contains(QStringLiteral("..")))
        throw ZLVError(QStringLiteral("\"%1\" cannot be placed inside the target folder.").arg(relative));
    return parts.join(QLatin1Char('/'));
}

QString join_target(const QString &target_dir, const QString &relative)
{
    QString dir = QDir::fromNativeSeparators(target_dir);
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + relative;
}

// A time that cannot be parsed gives 0, so a file with an unknown time is still listed.
qint64 iso_epoch(const QString &text)
{
    const QDateTime when = QDateTime::fromString(text, Qt::ISODate);
    return when.isValid() ? when.toSecsSinceEpoch() : 0;
}

} // namespace

// Judges the two sides separately. The nine pairs of LOCAL, NODE and CLOUD have a type of their
// own; a side that is OTHER makes the whole transfer OTHER, which get_ready() and transfer()
// refuse.
FileTransferType FileTransferDef::file_transfer_type() const
{
    const Place from = place_of(source_conn_conf, source_node);
    const Place to = place_of(target_conn_conf, target_node);
    if (from == Place::LOCAL && to == Place::NODE)
        return FileTransferType::LOCAL_TO_NODE;
    if (from == Place::NODE && to == Place::LOCAL)
        return FileTransferType::NODE_TO_LOCAL;
    if (from == Place::LOCAL && to == Place::LOCAL)
        return FileTransferType::LOCAL_TO_LOCAL;
    if (from == Place::NODE && to == Place::NODE)
        return FileTransferType::NODE_TO_NODE;
    if (from == Place::LOCAL && to == Place::CLOUD)
        return FileTransferType::LOCAL_TO_CLOUD;
    if (from == Place::CLOUD && to == Place::LOCAL)
        return FileTransferType::CLOUD_TO_LOCAL;
    if (from == Place::NODE && to == Place::CLOUD)
        return FileTransferType::NODE_TO_CLOUD;
    if (from == Place::CLOUD && to == Place::NODE)
        return FileTransferType::CLOUD_TO_NODE;
    if (from == Place::CLOUD && to == Place::CLOUD)
        return FileTransferType::CLOUD_TO_CLOUD;
    return FileTransferType::OTHER;
}

QString FileTransferDef::source_text() const
{
    return place_text(place_of(source_conn_conf, source_node), source_conn_conf, source_node) + QStringLiteral(": ")
           + source_path_list.join(QStringLiteral(", "));
}

QString FileTransferDef::target_text() const
{
    return place_text(place_of(target_conn_conf, target_node), target_conn_conf, target_node) + QStringLiteral(": ")
           + target_dir_path;
}

FileTransferManager::FileTransferManager(std::shared_ptr<FileTransferDef> file_transfer_def,
                                         PackageProgress progress_cb, APIManager &api_manager)
    : _api(api_manager), _def(std::move(file_transfer_def)), _progress_cb(std::move(progress_cb))
{
}

// Builds the lists that find_existing_targets() and transfer() work from, so it has to run before
// them. Everything from an earlier run is cleared first, skipped indexes included. After a
// success, index i means the same file in the source and the target list; after a failure the
// lists may be partly filled and are not for use.
OPResult FileTransferManager::get_ready()
{
    handler = {};
    if (!_def)
        return OPResult::fail(QStringLiteral("No transfer was requested."));
    const FileTransferType type = _def->file_transfer_type();
    if (type == FileTransferType::OTHER)
        return OPResult::fail(QStringLiteral("Files cannot be copied from %1 to %2 from this computer.")
                                  .arg(_def->source_text(), _def->target_text()));
    const Place from = place_of(_def->source_conn_conf, _def->source_node);
    // True for a bucket as well, as its keys are listed through a worker like that worker's own
    // files.
    const bool from_node = from != Place::LOCAL;
    const bool to_bucket = place_of(_def->target_conn_conf, _def->target_node) == Place::CLOUD;
    // A bucket is reached through the Cloud Worker its connection was opened on.
    if (from == Place::CLOUD && !_def->source_node)
        return OPResult::fail(QStringLiteral("%1 is reached through a Cloud Worker, and none is chosen for it.")
                                  .arg(_def->source_conn_conf->friendly_desc()));
    if (to_bucket && !_def->target_node)
        return OPResult::fail(QStringLiteral("%1 is reached through a Cloud Worker, and none is chosen for it.")
                                  .arg(_def->target_conn_conf->friendly_desc()));
    // Null for a worker's own files. The requests below are the same in both cases, and this
    // connection is what points them at the bucket.
    const ConnConfPtr bucket = from == Place::CLOUD ? _def->source_conn_conf : nullptr;
    const auto add = [&](const QString &path, qint64 size, qint64 epoch, const QString &source_root) {
        // A file inside a listed folder keeps its place below that folder.
        const QString root_rest = relative_target(source_root, _def->source_path_to_cut);
        // With the source root "/src/photos", no cut and the path "/src/photos/2/a.jpg", the root
        // gives "photos", the inner part is "2/a.jpg" and the target is "photos/2/a.jpg". A file
        // that was named itself equals its root and has no inner part.
        const QString inner = path == source_root ? QString() : path.mid(source_root.size());
        const QStringList inner_parts = inner.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (inner_parts.contains(QStringLiteral("..")))
            throw ZLVError(QStringLiteral("\"%1\" cannot be placed inside the target folder.").arg(path));
        QString relative = root_rest;
        if (!inner_parts.isEmpty())
            relative += QLatin1Char('/') + inner_parts.join(QLatin1Char('/'));
        handler.source_file_status_list << FileStatus{path, size, epoch};
        handler.target_path_list << (to_bucket ? bucket_target(_def->target_dir_path, relative)
                                               : join_target(_def->target_dir_path, relative));
    };
    try {
        if (!from_node) {
            for (const QString &given : _def->source_path_list) {
                const QFileInfo info(given);
                if (info.isDir()) {
                    const QString root = QDir::cleanPath(info.absoluteFilePath());
                    // Files alone are listed, so empty folders are not recreated at the target,
                    // and links inside the folder are left out.
                    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
                    QStringList found;
                    while (it.hasNext())
                        found << it.next();
                    // QDirIterator promises no order; sorting makes the same folder give the same
                    // list, and so the same indexes, on each run.
                    found.sort();
                    for (const QString &path : found) {
                        const QFileInfo file(path);
                        add(path, file.size(), file.lastModified().toSecsSinceEpoch(), root);
                    }
                } else if (info.isFile()) {
                    add(given, info.size(), info.lastModified().toSecsSinceEpoch(), given);
                } else {
                    return OPResult::fail(QStringLiteral("\"%1\" does not exist on this computer.").arg(given));
                }
            }
            return OPResult::ok(QStringLiteral("%1 files to copy.").arg(handler.source_file_status_list.size()));
        }
        const WebsClientPtr client = std::make_shared<WebsClient>(_def->source_node);
        for (const QString &given : _def->source_path_list) {
            GetFileStatusRequest ask;
            ask.path = given;
            ask.conn_conf = bucket;
            const auto status = _api.get_response(ask, client);
            if (!status->op_result.success)
                return status->op_result;
            if (!status->exists)
                return OPResult::fail(QStringLiteral("\"%1\" does not exist on the Cloud Worker.").arg(given));
            if (!status->is_dir) {
                add(given, status->size, iso_epoch(status->modified), given);
                continue;
            }
            // The listing asks for what lies below a prefix ending in a slash. When a file is
            // added, chopped(1) takes that slash off again: relative_target() needs a last name to
            // work with, and the inner part then starts at the slash.
            QString root = given;
            if (!root.endsWith(QLatin1Char('/')))
                root += QLatin1Char('/');
            QStringList folders{root};
            while (!folders.isEmpty()) {
                // Folders are worked off in the order they were found, and their subfolders join
                // the end of the queue, so depth costs no recursion. The inner loop fetches one
                // folder's pages until an answer brings no further token.
                const QString folder = folders.takeFirst();
                std::optional<QString> next;
                do {
                    GetObjectStorageMetaPageRequest list;
                    list.conn_conf = bucket;
                    list.prefix = folder;
                    list.starting_token = next;
                    const auto page = _api.get_response(list, client);
                    if (!page->op_result.success)
                        return page->op_result;
                    for (const ObjectStorageMeta &meta : page->meta_list) {
                        if (meta.is_folder)
                            folders << meta.key;
                        else
                            add(meta.key, meta.size, iso_epoch(meta.last_modified), root.chopped(1));
                    }
                    next = page->next_token;
                } while (next);
            }
        }
        return OPResult::ok(QStringLiteral("%1 files to copy.").arg(handler.source_file_status_list.size()));
    } catch (const ZLVError &e) {
        return OPResult::fail(e.message());
    }
}

// Uses the target list made by get_ready() and writes nothing. The result is a list of positions
// in it, the same numbering that transfer() applies to skipped_indexes. A cancel ends the search
// early with what was found so far.
OPResult FileTransferManager::find_existing_targets()
{
    handler.existing_target_indexes.clear();
    if (!_def)
        return OPResult::fail(QStringLiteral("No transfer was requested."));
    const Place to = place_of(_def->target_conn_conf, _def->target_node);
    const WebsClientPtr client = _def->target_node ? std::make_shared<WebsClient>(_def->target_node) : nullptr;
    try {
        for (qsizetype i = 0; i < handler.target_path_list.size() && !_cancelled; ++i) {
            const QString &path = handler.target_path_list[i];
            bool exists = false;
            if (to == Place::LOCAL) {
                const QFileInfo info(path);
                // exists() follows links, so a link whose target is gone counts as missing;
                // isSymLink() adds it, as the name is taken all the same.
                exists = info.exists() || info.isSymLink();
            } else {
                GetFileStatusRequest ask;
                ask.path = path;
                // Only existence is of interest, and a checksum would make the worker read the
                // whole file.
                ask.with_checksum = false;
                if (to == Place::CLOUD)
                    ask.conn_conf = _def->target_conn_conf;
                const auto status = _api.get_response(ask, client);
                // A bucket answers a missing key with a failure; the copy itself tells any other.
                if (to == Place::NODE && !status->op_result.success)
                    return status->op_result;
                // Keys below a bucket's "folder" of the name are no object in the way.
                exists = status->exists && (to != Place::CLOUD || !status->is_dir);
            }
            if (exists)
                handler.existing_target_indexes << i;
        }
    } catch (const ZLVError &e) {
        return OPResult::fail(e.message());
    }
    return OPResult::ok(QStringLiteral("%1 targets exist already.").arg(handler.existing_target_indexes.size()));
}

// Copies one file after the other and throws ZLVError at the first failure or cancel, instead of
// returning a result. Files finished before that stay in place. The lists must come from a
// successful get_ready().
void FileTransferManager::transfer()
{
    if (!_def)
        throw ZLVError(QStringLiteral("No transfer was requested."));
    const FileTransferType type = _def->file_transfer_type();
    const WebsClientPtr source = _def->source_node ? std::make_shared<WebsClient>(_def->source_node) : nullptr;
    const WebsClientPtr target = _def->target_node ? std::make_shared<WebsClient>(_def->target_node) : nullptr;
    for (qsizetype i = 0; i < handler.source_file_status_list.size(); ++i) {
        if (_cancelled)
            throw ZLVError(CANCELLED_MSG);
        const FileStatus &file = handler.source_file_status_list[i];
        const QString &to = handler.target_path_list[i];
        if (handler.skipped_indexes.contains(i)) {
            // Left as it is, and complete all the same.
            if (_progress_cb && file.file_size > 0)
                _progress_cb(file.file_path, file.file_size);
            continue;
        }
        qint64 reported = 0;
        const Progress progress = [&](qint64 done, qint64) {
            // The callbacks below report running totals for one file, while _progress_cb wants the
            // increase: totals of 10, 25, 25 and 40 are passed on as 10, 15, nothing and 15. A
            // total that falls back adds nothing, since `reported` only grows.
            if (_progress_cb && done > reported)
                _progress_cb(file.file_path, done - reported);
            reported = std::max(reported, done);
            return !_cancelled;
        };
        OPResult result;
        switch (type) {
        case FileTransferType::LOCAL_TO_NODE:
            result = upload(target, file.file_path, to, _def->skip_unmodified_files, progress);
            break;
        case FileTransferType::NODE_TO_LOCAL:
            // Passing the target folder as the root makes the file be written through
            // ConfinedFileTarget, which the relay copy further down, a file named whole, does
            // without.
            result = download(source, file.file_path, to, _def->skip_unmodified_files, progress, _def->target_dir_path);
            break;
        case FileTransferType::NODE_TO_NODE: {
            // Through this computer: the worker copy comes down to a temporary file and goes up.
            QTemporaryDir relay;
            const QString local = relay.filePath(QStringLiteral("relay"));
            // Progress here only asks about a cancel. The bytes are counted on the way up, so a
            // file that crosses this computer twice is not reported twice.
            result = download(source, file.file_path, local, false, [this](qint64, qint64) { return !_cancelled; });
            if (result.success)
                result = upload(target, local, to, _def->skip_unmodified_files, progress);
            break;
        }
        case FileTransferType::LOCAL_TO_LOCAL: {
            QFile in(file.file_path);
            DownloadFile out(to, _def->target_dir_path);
            // The source is opened first, so an unreadable file fails before anything is made in
            // the target folder.
            if (!in.open(QIODevice::ReadOnly))
                throw ZLVError(QStringLiteral("\"%1\" cannot be read: %2").arg(file.file_path, in.errorString()));
            if (!out.open())
                throw ZLVError(QStringLiteral("\"%1\" cannot be written: %2").arg(to, out.errorString()));
            qint64 done = 0;
            while (!in.atEnd()) {
                const QByteArray block = in.read(CHUNK_BYTES);
                // An empty block before the end is a read error; the error names both paths
                // because either side may have failed.
                if (block.isEmpty() || out.write(block) != block.size())
                    throw ZLVError(QStringLiteral("\"%1\" cannot be copied to \"%2\".").arg(file.file_path, to));
                done += block.size();
                if (!progress(done, file.file_size)) {
                    out.cancelWriting();
                    break;
                }
            }
            if (_cancelled)
                throw ZLVError(CANCELLED_MSG);
            if (!out.commit())
                throw ZLVError(QStringLiteral("\"%1\" cannot be written: %2").arg(to, out.errorString()));
            result = OPResult::ok();
            break;
        }
        case FileTransferType::LOCAL_TO_CLOUD:
        case FileTransferType::CLOUD_TO_LOCAL:
        case FileTransferType::NODE_TO_CLOUD:
        case FileTransferType::CLOUD_TO_NODE:
        case FileTransferType::CLOUD_TO_CLOUD:
            _copy_through_bucket(type, file, to, source, target, progress);
            result = OPResult::ok();
            break;
        default:
            throw ZLVError(QStringLiteral("Files cannot be copied from %1 to %2 from this computer.")
                               .arg(_def->source_text(), _def->target_text()));
        }
        // Asked before the result: upload() and download() report a cancel as an ordinary failure
        // with their own wording, and this turns it into CANCELLED_MSG whichever way the file
        // went.
        if (_cancelled)
            throw ZLVError(CANCELLED_MSG);
        if (!result.success)
            throw ZLVError(result.msg);
        // A skipped or empty file is complete all the same.
        if (_progress_cb && reported < file.file_size)
            _progress_cb(file.file_path, file.file_size - reported);
    }
}

// Copies one file from a source to a sink, at least one of them a bucket. The bytes pass through
// this process a piece at a time, whose size the sink chooses.
void FileTransferManager::_copy_through_bucket(FileTransferType type, const FileStatus &file, const QString &target_path,
                                               const WebsClientPtr &source, const WebsClientPtr &target,
                                               const Progress &progress)
{
    const bool from_bucket = type == FileTransferType::CLOUD_TO_LOCAL || type == FileTransferType::CLOUD_TO_NODE
                             || type == FileTransferType::CLOUD_TO_CLOUD;
    // The source is built before the sink, so an unreadable local file fails before a target is
    // opened. Both are built outside the try block: if that throws, there is no sink to abort.
    std::unique_ptr<ChunkSource> in;
    if (from_bucket)
        in = std::make_unique<BucketSource>(_api, source, _def->source_conn_conf, file.file_path);
    else if (type == FileTransferType::NODE_TO_CLOUD)
        in = std::make_unique<NodeSource>(_api, source, file.file_path);
    else
        in = std::make_unique<LocalSource>(file.file_path);
    std::unique_ptr<ChunkSink> out;
    if (type == FileTransferType::CLOUD_TO_LOCAL)
        out = std::make_unique<LocalSink>(target_path, _def->target_dir_path);
    else if (type == FileTransferType::CLOUD_TO_NODE)
        out = std::make_unique<NodeSink>(_api, target, target_path);
    else
        out = std::make_unique<BucketSink>(_api, target, _def->target_conn_conf, target_path);
    try {
        for (;;) {
            const QByteArray bytes = in->read(out->chunk_bytes());
            if (bytes.isEmpty())
                break;
            out->write(bytes);
            // Reports what the target holds, not what was read, since the worker and bucket sinks
            // keep bytes back. A cancel takes the same way out as an error, so the sink is
            // aborted.
            if (!progress(out->stored(), file.file_size))
                throw ZLVError(CANCELLED_MSG);
        }
        // The last chance to stop before the file appears under its name. It also covers an empty
        // source, for which the loop never calls progress.
        if (_cancelled)
            throw ZLVError(CANCELLED_MSG);
        out->commit();
    } catch (const ZLVError &) {
        // What was written goes; a failure to drop it says nothing more than the first.
        try {
            out->abort();
        } catch (const ZLVError &) {
        }
        // Stands after the inner try block, so it rethrows the first exception and not one from
        // abort().
        throw;
    }
    // commit() may have sent the bytes held back, so the total is reported once more. Its answer
    // is not needed, as the file is complete; transfer() looks at the cancel flag itself.
    progress(out->stored(), file.file_size);
}
