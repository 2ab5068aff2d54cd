/*
 * Keeps the secrets of settings entries in the keyring and leaves in each entry only an item name
 * under KEY_REF. seal, open and the single-secret functions go through read_item and write_item,
 * which share one cache for the process and reach the keyring through Keyring::call. That posts a
 * job to one worker thread and blocks the caller until the answer or the time-out. A time-out, or
 * a read or write that ends in NoKeyring, turns the keyring off for the rest of the process, after
 * which seal leaves the secrets in the entry. seal does not remove the item it supersedes, so
 * settle has to follow once it is known whether the file was written.
 */
#include "secret_vault.h"

#include "core_conf.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

constexpr int DEFAULT_TIMEOUT_MSEC = 4000;
std::atomic<int> timeout_msec{DEFAULT_TIMEOUT_MSEC};

// One name for the client and the worker: both read the same items.
const QString SERVICE = QStringLiteral("Zelvorant");
const QString KEY_REF = QStringLiteral("keyring_item");

// NotFound means the keyring works but lacks the item, so it stays in use. NoKeyring covers the
// other errors, the time-out and a call made before there is an event loop.
enum class Answer { Done, NotFound, NoKeyring };

struct Reply
{
    // NoKeyring as the default makes a bare "return {}" in Keyring::call a failure.
    Answer answer = Answer::NoKeyring;
    // After a read that succeeded this is the secret; with NoKeyring it is the library's error
    // text, or empty when no job ran or none answered in time.
    QString text;
};

enum class Op { Read, Write, Remove };

void stop_keyring_thread();

// The keyring's jobs answer through an event loop; they all run in one thread of their own, so
// that a caller of any thread (the GUI's too) only waits, never longer than the time-out, and
// the keyring library sees one thread.
class Keyring
{
public:
    static Keyring &instance()
    {
        static Keyring keyring;
        return keyring;
    }

    Reply call(Op op, const QString &key, const QString &text = {})
    {
        // Once marked absent, calls return at once. Without this, loading twenty entries from a
        // dead keyring would take twenty time-outs.
        if (_absent.load())
            return {};
        // Before the program's event loop exists (or after it is gone) the files keep the
        // secrets; a keyring asked later may still answer.
        QObject *context = context_object();
        // Only the log is written here and _absent stays false, so a later call tries again.
        if (!context) {
            tell(QStringLiteral("the program has no event loop yet"));
            return {};
        }
        // Shared with the job's lambda because the answer may come after the caller gave up: the
        // promise must outlive this call for set_value to have a target.
        auto promise = std::make_shared<std::promise<Reply>>();
        std::future<Reply> future = promise->get_future();
        // Queued to the context object, which lives in the worker thread, so the job is made there
        // and answers through that thread's event loop.
        QMetaObject::invokeMethod(context, [op, key, text, promise] { start_job(op, key, text, promise); },
                                  Qt::QueuedConnection);
        const int timeout = SecretVault::keyring_timeout_msec();
        // A time-out marks the keyring absent for any operation, a removal included; only a
        // removal that was answered with an error is let pass below. The reason is given in
        // seconds: 1500 ms reads as 1.5.
        if (future.wait_for(std::chrono::milliseconds(timeout)) != std::future_status::ready) {
            mark_absent(QStringLiteral("no answer within %1 seconds").arg(timeout / 1000.0));
            return {};
        }
        Reply reply = future.get();
        // A removal that fails loses nothing; the keyring stays in use.
        if (reply.answer == Answer::NoKeyring && op != Op::Remove)
            mark_absent(reply.text);
        return reply;
    }

    void stop()
    {
        QMutexLocker lock(&_mutex);
        if (!_thread)
            return;
        // quit ends the event loop once the job step in progress returns. Destroying a QThread
        // that still runs aborts the program, hence the delete only after wait has confirmed the
        // end.
        _thread->quit();
        // A thread stuck in the keyring library is left to the end of the process.
        if (_thread->wait(1000))
            delete _thread;
        _thread = nullptr;
        _context = nullptr;
    }

private:
    QObject *context_object()
    {
        // The lock makes two threads that call first at the same moment share one worker instead
        // of starting two.
        QMutexLocker lock(&_mutex);
        if (_context)
            return _context;
        if (!QCoreApplication::instance())
            return nullptr;
        _thread = new QThread;
        _thread->setObjectName(QStringLiteral("keyring"));
        _context = new QObject;
        // Moved before the thread starts and before anyone can post to it; queued calls run in the
        // thread the context belongs to.
        _context->moveToThread(_thread);
        // The context must be destroyed in its own thread; Qt still carries out deferred deletions
        // when a thread finishes.
        QObject::connect(_thread, &QThread::finished, _context, &QObject::deleteLater);
        _thread->start();
        // Registered together with the thread, so the worker is stopped while the application
        // object is being destroyed, and not at all when no keyring was ever asked.
        qAddPostRoutine(stop_keyring_thread);
        return _context;
    }

    static void start_job(Op op, const QString &key, const QString &text, const std::shared_ptr<std::promise<Reply>> &promise)
    {
        QKeychain::Job *job = nullptr;
        if (op == Op::Read) {
            job = new QKeychain::ReadPasswordJob(SERVICE);
        } else if (op == Op::Write) {
            auto *write = new QKeychain::WritePasswordJob(SERVICE);
            write->setTextData(text);
            job = write;
        } else {
            job = new QKeychain::DeletePasswordJob(SERVICE);
        }
        // Never the library's own fallback: it writes the secret to a plain settings file.
        job->setInsecureFallback(false);
        // The job deletes itself after finishing, so no one owns the pointer and the result has to
        // be copied out inside the handler.
        job->setAutoDelete(true);
        job->setKey(key);
        // Connected before start, so that no answer can be missed. The lambda holds the promise by
        // value and does not touch the Keyring object.
        QObject::connect(job, &QKeychain::Job::finished, [op, promise](QKeychain::Job *done) {
            Reply reply;
            switch (done->error()) {
            case QKeychain::NoError:
                reply.answer = Answer::Done;
                if (op == Op::Read)
                    reply.text = static_cast<QKeychain::ReadPasswordJob *>(done)->textData();
                break;
            case QKeychain::EntryNotFound:
                reply.answer = Answer::NotFound;
                break;
            // A locked keyring or a refused access counts as no keyring too; the library's text
            // becomes the reason in the log.
            default:
                reply.answer = Answer::NoKeyring;
                reply.text = done->errorString();
                break;
            }
            promise->set_value(reply);
        });
        job->start();
    }

    void mark_absent(const QString &reason)
    {
        _absent.store(true);
        tell(reason);
    }

    void tell(const QString &reason)
    {
        // exchange returns the former value, so of several threads only the first gets past. The
        // flag is shared by the missing event loop and the failed keyring: whichever comes first
        // is the one logged.
        if (_told.exchange(true))
            return;
        log_manager_glbl().get_logger().warning(
            QStringLiteral("No keyring answers (%1): secrets are kept in the settings files, readable by you alone.")
                .arg(reason.isEmpty() ? QStringLiteral("no reason given") : reason));
    }

    // Guards _thread and _context, which are set and cleared together. The two flags are atomic
    // because they are read without it.
    QMutex _mutex;
    QThread *_thread = nullptr;
    QObject *_context = nullptr;
    std::atomic<bool> _absent{false};
    std::atomic<bool> _told{false};
};

void stop_keyring_thread()
{
    Keyring::instance().stop();
}

// ---- items --------------------------------------------------------------------------------

// An item's secrets never change under its name (a change gets a new item), so what was read
// or written once is kept for the process.
QMutex &cache_mutex()
{
    // Hold this around every use of cache(). As a static inside a function it exists from the
    // first use on, whatever the order of static initialisation.
    static QMutex mutex;
    return mutex;
}

QHash<QString, QJsonObject> &cache()
{
    static QHash<QString, QJsonObject> items;
    return items;
}

struct Lookup
{
    Answer answer = Answer::NoKeyring;
    QJsonObject secrets;
};

// The lock is released while the keyring is asked, so one slow read does not block threads whose
// items are cached. Two threads may then read the same item, which is harmless because both insert
// the same content.
Lookup read_item(const QString &ref)
{
    {
        QMutexLocker lock(&cache_mutex());
        const auto it = cache().constFind(ref);
        if (it != cache().constEnd())
            return {Answer::Done, *it};
    }
    const Reply reply = Keyring::instance().call(Op::Read, ref);
    if (reply.answer != Answer::Done)
        return {reply.answer, {}};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.text.toUtf8());
    // Text that is no JSON object counts as a missing item, not as a missing keyring.
    if (!doc.isObject())
        return {Answer::NotFound, {}};
    QMutexLocker lock(&cache_mutex());
    cache().insert(ref, doc.object());
    return {Answer::Done, doc.object()};
}

bool write_item(const QString &ref, const QJsonObject &secrets)
{
    const Reply reply = Keyring::instance().call(Op::Write, ref,
                                                 QString::fromUtf8(QJsonDocument(secrets).toJson(QJsonDocument::Compact)));
    // Cached only after the keyring confirmed the write; otherwise seal could store a reference to
    // an item that exists in this process alone.
    if (reply.answer != Answer::Done)
        return false;
    QMutexLocker lock(&cache_mutex());
    cache().insert(ref, secrets);
    return true;
}

void remove_item(const QString &ref)
{
    {
        // Dropped from the cache first, so the name stops resolving here even when the keyring
        // does not carry out the removal.
        QMutexLocker lock(&cache_mutex());
        cache().remove(ref);
    }
    Keyring::instance().call(Op::Remove, ref);
}

// Looks for one member, at any depth, that is worth a keyring item. {"a": "", "b": {"c": null}}
// has no content; a number or boolean counts even when it is 0 or false.
bool has_content(const QJsonValue &value)
{
    if (value.isString())
        return !value.toString().isEmpty();
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::any_of(object.begin(), object.end(), [](const QJsonValue &member) { return has_content(member); });
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(), [](const QJsonValue &member) { return has_content(member); });
    }
    return !value.isNull() && !value.isUndefined();
}

QSet<QString> refs_of(const QJsonArray &entries)
{
    QSet<QString> refs;
    for (const QJsonValue &entry : entries) {
        const QString ref = entry.toObject().value(KEY_REF).toString();
        if (!ref.isEmpty())
            refs.insert(ref);
    }
    return refs;
}

} // namespace

namespace SecretVault {

int keyring_timeout_msec()
{
    return timeout_msec.load();
}

void set_keyring_timeout_msec(int msec)
{
    timeout_msec.store(msec > 0 ? msec : DEFAULT_TIMEOUT_MSEC);
}

QJsonObject seal(const QJsonObject &entry, const QJsonObject &secrets, const QJsonObject &previous)
{
    QJsonObject stored = entry;
    // A reference passed in with `entry` is dropped; the one stored is decided below from
    // `previous` alone.
    stored.remove(KEY_REF);
    const QString old_ref = previous.value(KEY_REF).toString();
    if (!has_content(secrets)) {
        // Opened without a keyring, the entry lacks what its item holds: the item stays.
        if (!old_ref.isEmpty() && read_item(old_ref).answer == Answer::NoKeyring) {
            stored.insert(KEY_REF, old_ref);
            return stored;
        }
        // Members such as an empty password are still merged, so the entry keeps its shape.
        return merged(stored, secrets);
    }
    if (!old_ref.isEmpty()) {
        const Lookup old = read_item(old_ref);
        // Unchanged secrets keep their item, so repeated saves make no new ones and settle finds
        // the reference on both sides.
        if (old.answer == Answer::Done && old.secrets == secrets) {
            stored.insert(KEY_REF, old_ref);
            return stored;
        }
    }
    // A new item rather than an overwrite: until the settings file is replaced, the one on disk
    // still points to the old item and must stay readable if the save fails.
    const QString ref = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (write_item(ref, secrets)) {
        stored.insert(KEY_REF, ref);
        return stored;
    }
    return merged(stored, secrets);
}

QJsonObject open(const QJsonObject &stored)
{
    QJsonObject entry = stored;
    entry.remove(KEY_REF);
    const QString ref = stored.value(KEY_REF).toString();
    if (ref.isEmpty())
        return entry;
    const Lookup found = read_item(ref);
    if (found.answer == Answer::Done)
        return merged(entry, found.secrets);
    // One flag for both messages: after a missing item was logged, a silent keyring is not
    // reported from here.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        log_manager_glbl().get_logger().warning(
            found.answer == Answer::NotFound
                ? QStringLiteral("A saved setting's secrets are missing from the keyring; it is read without them.")
                : QStringLiteral("Saved settings keep their secrets in the keyring, which does not answer; "
                                 "they are read without them."));
    return entry;
}

void settle(const QJsonArray &before, const QJsonArray &after, bool written)
{
    const QSet<QString> old_refs = refs_of(before);
    const QSet<QString> new_refs = refs_of(after);
    // With items A and B before and B and C after, a written file removes A and a failed save
    // removes C; B is in both and stays.
    for (const QString &ref : written ? old_refs - new_refs : new_refs - old_refs)
        remove_item(ref);
}

// Works one way: members found only in `shown` are ignored. From {"a": 1, "b": {"c": 2, "d": 3}}
// and {"a": 1, "b": {"c": 2}} comes {"b": {"d": 3}}. Arrays are compared and taken whole.
QJsonObject difference(const QJsonObject &full, const QJsonObject &shown)
{
    QJsonObject out;
    for (auto it = full.begin(); it != full.end(); ++it) {
        const QJsonValue own = it.value();
        const QJsonValue other = shown.value(it.key());
        if (own.isObject() && other.isObject()) {
            const QJsonObject nested = difference(own.toObject(), other.toObject());
            if (!nested.isEmpty())
                out.insert(it.key(), nested);
        } else if (own != other) {
            out.insert(it.key(), own);
        }
    }
    return out;
}

// On a conflict `extra` wins, and only two objects are combined: {"b": {"c": 2}} with {"b": {"d":
// 3}} gives {"b": {"c": 2, "d": 3}}, while an array replaces the earlier one. `base` is a copy, so
// the caller's object is untouched.
QJsonObject merged(QJsonObject base, const QJsonObject &extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        const QJsonValue value = it.value();
        const QJsonValue own = base.value(it.key());
        if (value.isObject() && own.isObject())
            base.insert(it.key(), merged(own.toObject(), value.toObject()));
        else
            base.insert(it.key(), value);
    }
    return base;
}

bool refers_to_keyring(const QJsonObject &stored)
{
    return !stored.value(KEY_REF).toString().isEmpty();
}

static const QString SECRET_MEMBER = QStringLiteral("secret");

QString keep_secret(const QString &secret)
{
    // Each call makes a new item, even for a secret already kept. The returned name is the only
    // way back to it, so the caller has to store it.
    const QString ref = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return write_item(ref, QJsonObject{{SECRET_MEMBER, secret}}) ? ref : QString();
}

std::optional<QString> read_secret(const QString &item)
{
    if (item.isEmpty())
        return std::nullopt;
    const Lookup found = read_item(item);
    // An item sealed from a settings entry may lack this member and then reads as none; a kept
    // empty string comes back as an empty string, not as none.
    if (found.answer != Answer::Done || !found.secrets.value(SECRET_MEMBER).isString())
        return std::nullopt;
    return found.secrets.value(SECRET_MEMBER).toString();
}

void forget_secret(const QString &item)
{
    if (!item.isEmpty())
        remove_item(item);
}

} // namespace SecretVault
