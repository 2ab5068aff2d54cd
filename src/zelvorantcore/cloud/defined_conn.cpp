/*
 * Keeps user-defined connections in one JSON file and hands out the provider that serves a region.
 * The local provider reads or changes the file under a StoreLock: it loads the array, finds the
 * entry by uuid and, for a change, gives write_store both the array as read and the array as
 * changed. Secrets are split off from the settings in conn_to_json and put back in conn_from_json.
 * Calls that return an OPResult run inside guarded, which turns exceptions into failures, while
 * get_conn_list lets them through. The two mutexes and the table of set providers are shared by
 * the whole process.
 */
#include "defined_conn.h"

#include "zelvorantcore/base/secret_vault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

// Not of the form QUuid produces, so it cannot clash with a uuid made in create().
const QString LocalDefinedConnectionProvider::WORKER_FILES_UUID = QStringLiteral("local-worker-files");

namespace {

const QString KEY_CONNECTIONS = QStringLiteral("connections");

// One process's calls take turns; the lock file keeps two processes apart.
QMutex &store_mutex()
{
    // One mutex serves all local providers of the process, whatever file each of them uses.
    static QMutex mutex;
    return mutex;
}

// What saves of the store killed mid-write left beside it: their temporary files, which may
// hold passwords. Only while the store's lock is held: no save runs then.
void remove_leftovers(const QString &file_path)
{
    // The pattern holds the store's own name with its dots escaped. For defined_connections.json
    // it takes defined_connections.json.aB3xY9 but not defined_connections.json.lock, whose last
    // part has four letters; the lock file must stay, since the caller holds it at this moment.
    const QFileInfo store(file_path);
    // The names QSaveFile gives its temporary files where the file system keeps none unnamed.
    const QRegularExpression leftover(
        QStringLiteral("^%1\\.[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(store.fileName())));
    for (const QFileInfo &entry : store.absoluteDir().entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        if (leftover.match(entry.fileName()).hasMatch())
            QFile::remove(entry.filePath());
}

// Holds both locks for as long as the object lives. Members are built in the order of their
// declaration and destroyed in reverse, so the mutex is taken before the lock file and given back
// after it; keep that order. When the constructor throws, the members already built are destroyed,
// which frees the mutex. The mutex is not recursive: a second StoreLock in the same thread would
// wait forever.
class StoreLock
{
public:
    explicit StoreLock(const QString &file_path) : _locker(&store_mutex()), _file(file_path + QStringLiteral(".lock"))
    {
        // The lock file lies beside the store, so the folder must exist before tryLock() can
        // create it, even when nothing has been saved yet.
        QDir().mkpath(QFileInfo(file_path).path());
        // Waits up to 3 seconds for another process; the wait for the mutex before it has no
        // limit.
        if (!_file.tryLock(3000))
            throw TimeoutError(QStringLiteral("The store of defined connections is in use; please try again."));
        remove_leftovers(file_path);
    }

private:
    QMutexLocker<QMutex> _locker;
    QLockFile _file;
};

QJsonArray read_store(const QString &file_path)
{
    QFile file(file_path);
    // A missing file is an empty store, the state before the first save.
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("The defined connections cannot be read: %1").arg(file.errorString()));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Any other shape throws instead of counting as empty: callers write back what they read, so
    // an empty result would let the next create() replace the whole file with a single entry. For
    // example, {"version": 1} parses but has no connections array, so it throws.
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value(KEY_CONNECTIONS).isArray())
        throw ZLVError(QStringLiteral("The file of defined connections %1 is damaged; it was left as it is.").arg(file_path));
    return doc.object().value(KEY_CONNECTIONS).toArray();
}

// Call it only under a StoreLock; otherwise remove_leftovers() in another process could delete the
// temporary file during the save.
void write_file(const QString &file_path, const QJsonArray &connections)
{
    const QString folder = QFileInfo(file_path).path();
    QDir().mkpath(folder);
    // Repeated on each save, so a folder that already existed with wider permissions is narrowed
    // too.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile file(file_path);
    if (!file.open(QIODevice::WriteOnly))
        throw ZLVError(QStringLiteral("The defined connections cannot be saved: %1").arg(file.errorString()));
    // Readable by the user alone before any secret is written into it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result needs no test here: QSaveFile remembers a write error, and commit() then returns
    // false and leaves the former file in place.
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {KEY_CONNECTIONS, connections}}).toJson());
    if (!file.commit())
        throw ZLVError(QStringLiteral("The defined connections cannot be saved: %1").arg(file.errorString()));
}

// A stored connection that holds its secrets itself (a file from before, or one written where no
// keyring answered) with them in the keyring.
QJsonValue moved_to_keyring(const QJsonValue &value)
{
    const QJsonObject stored = value.toObject();
    // Entries that already refer to the keyring pass unchanged, so this can run over the whole
    // store on each save. An entry whose secrets stayed in the file is tried again at the next
    // one.
    if (!value.isObject() || SecretVault::refers_to_keyring(stored))
        return value;
    const QJsonObject full = stored.value(QStringLiteral("conn_conf")).toObject();
    QJsonObject shown;
    try {
        shown = ConnConfFactory::from_json(full)->to_json(false);
    } catch (const ZLVError &) {
        // Settings the factory rejects stay as they are, so one unreadable entry does not keep the
        // others from being saved.
        return value;
    }
    QJsonObject entry = stored;
    entry.insert(QStringLiteral("conn_conf"), shown);
    // The entry now carries the shown settings alone; what the full ones have beyond them goes to
    // seal() as the secret part.
    return SecretVault::seal(entry, {{QStringLiteral("conn_conf"), SecretVault::difference(full, shown)}});
}

// Replaces the file's connections `before` with `changed`; keyring items only the version not in
// the file refers to go.
void write_store(const QString &file_path, const QJsonArray &before, const QJsonArray &changed)
{
    // Entries the caller did not touch are converted as well, so changing one connection also
    // moves the secrets of the others.
    QJsonArray after;
    for (const QJsonValue &value : changed)
        after << moved_to_keyring(value);
    // The last argument of settle() says which version the file now holds: `before` when the write
    // failed, `after` once it was committed. Settling has to follow the write, since until then
    // the file still refers to the old keyring items.
    try {
        write_file(file_path, after);
    } catch (...) {
        SecretVault::settle(before, after, false);
        throw;
    }
    SecretVault::settle(before, after, true);
}

// Written with the settings that worksheet files carry, their secrets kept in the keyring (or
// beside them where none answers). `previous`: the stored entry this one replaces.
QJsonObject conn_to_json(const QString &uuid, const QString &name, const ConnConfPtr &conf,
                         const std::optional<QString> &tree_path, bool can_write, const QJsonObject &previous = {})
{
    const QJsonObject shown = conf->to_json(false);
    // Built anew and not from `previous`, which goes to seal() alone. An update without a
    // tree_path therefore leaves that key out, even if the stored entry had one.
    QJsonObject json{{QStringLiteral("uuid"), uuid},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("can_write"), can_write},
                     {QStringLiteral("conn_conf"), shown}};
    if (tree_path)
        json.insert(QStringLiteral("tree_path"), *tree_path);
    const QJsonObject secrets{{QStringLiteral("conn_conf"), SecretVault::difference(conf->to_json(true), shown)}};
    return SecretVault::seal(json, secrets, previous);
}

DefinedConnectionPtr conn_from_json(const QJsonObject &stored, const std::shared_ptr<CloudRegion> &region)
{
    // Has to come first: the factory below needs the settings with their secrets back in place.
    const QJsonObject json = SecretVault::open(stored);
    auto conn = std::make_shared<DefinedConnection>();
    conn->uuid = json.value(QStringLiteral("uuid")).toString();
    conn->name = json.value(QStringLiteral("name")).toString();
    conn->tree_path = json.value(QStringLiteral("tree_path")).toString();
    // An entry without this key counts as writable, the same default that create() and update()
    // have.
    conn->can_write = json.value(QStringLiteral("can_write")).toBool(true);
    conn->conn_conf = ConnConfFactory::from_json(json.value(QStringLiteral("conn_conf")).toObject());
    conn->region = region;
    conn->editable = true;
    return conn;
}

OPResult check_input(const QString &name, const ConnConfPtr &conf)
{
    // Only the check trims: a name of blanks is refused, while " a " passes and is stored with its
    // blanks.
    if (name.trimmed().isEmpty())
        return OPResult::fail(QStringLiteral("You must enter connection name"));
    if (!conf)
        return OPResult::fail(QStringLiteral("The connection has no settings."));
    if (conf->conn_type != ZLVConn::S3 && !zlv_conn_is_relational(conf->conn_type))
        return OPResult::fail(QStringLiteral("Connections of the kind %1 cannot be defined.")
                                  .arg(zlv_conn_display_name(conf->conn_type)));
    return OPResult::ok();
}

qsizetype index_of(const QJsonArray &connections, const QString &uuid)
{
    for (qsizetype i = 0; i < connections.size(); ++i) {
        if (connections[i].toObject().value(QStringLiteral("uuid")).toString() == uuid)
            return i;
    }
    return -1;
}

// A failed call: the message, and the exception's text as details.
template <typename F>
OPResult guarded(const QString &msg, F &&f)
{
    // When the handler runs, the locals of f are already destroyed, so a StoreLock taken inside it
    // has been released.
    try {
        return f();
    } catch (const std::exception &) {
        return OPResult::from_exception(msg, true);
    }
}

// Regions whose store lives with their provider, which this build cannot reach.
class UnreachableProvider : public DefinedConnectionProvider
{
public:
    // The region may be null. Only the finished message is kept, as no call needs the region
    // itself.
    explicit UnreachableProvider(const std::shared_ptr<CloudRegion> &region)
        : _message(QStringLiteral("The defined connections of %1 cannot be reached from this computer.")
                       .arg(region ? region->long_name : QStringLiteral("this region")))
    {
    }
    // A list has no OPResult beside it, so the failure has to be an exception here; the other
    // calls return theirs.
    QList<DefinedConnectionPtr> get_conn_list() override { throw ZLVError(_message); }
    std::pair<QString, OPResult> create(const QString &, const ConnConfPtr &, const std::optional<QString> &, bool) override
    {
        return {QString(), OPResult::fail(_message)};
    }
    OPResult update(const QString &, const QString &, const ConnConfPtr &, const std::optional<QString> &, bool) override
    {
        return OPResult::fail(_message);
    }
    std::pair<DefinedConnectionPtr, OPResult> get_conn(const QString &) override { return {nullptr, OPResult::fail(_message)}; }
    OPResult delete_conn(const QString &) override { return OPResult::fail(_message); }

private:
    QString _message;
};

QMutex &providers_mutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, DefinedConnectionProviderPtr> &providers()
{
    // Keyed by the region's hash_key(); use it only while holding providers_mutex().
    static QHash<QString, DefinedConnectionProviderPtr> set;
    return set;
}

} // namespace

LocalDefinedConnectionProvider::LocalDefinedConnectionProvider(std::shared_ptr<CloudRegion> region, const QString &path)
    : file_path(path.isEmpty() ? default_file_path() : path), _region(std::move(region))
{
}

QString LocalDefinedConnectionProvider::default_file_path()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("workers/defined_connections.json"));
}

QList<DefinedConnectionPtr> LocalDefinedConnectionProvider::get_conn_list()
{
    QList<DefinedConnectionPtr> list;
    // The built-in connection is made afresh for each call and comes first in the list; it is not
    // taken from the file.
    auto worker_files = std::make_shared<DefinedConnection>();
    worker_files->uuid = WORKER_FILES_UUID;
    worker_files->name = QStringLiteral("Cloud Worker Files");
    worker_files->conn_conf = std::make_shared<NodeFileConnConf>(QString::fromLatin1(CoreDef::NODE_HOME_PATH));
    worker_files->editable = false;
    worker_files->is_worker_node = true;
    worker_files->region = _region;
    list << worker_files;
    QJsonArray stored;
    {
        StoreLock lock(file_path);
        stored = read_store(file_path);
    }
    for (const QJsonValue &value : std::as_const(stored)) {
        // One unreadable entry fails the whole call, because a list without it would look complete
        // to the caller.
        try {
            list << conn_from_json(value.toObject(), _region);
        } catch (const ZLVError &e) {
            throw ZLVError(QStringLiteral("A defined connection cannot be read: %1").arg(e.message()));
        }
    }
    return list;
}

std::pair<QString, OPResult> LocalDefinedConnectionProvider::create(const QString &name, const ConnConfPtr &conn_conf,
                                                                    const std::optional<QString> &tree_path, bool can_write)
{
    QString uuid;
    const OPResult result = guarded(QStringLiteral("The connection could not be created."), [&] {
        // Checked before the lock is taken, so bad input neither waits for the store nor touches
        // the disk.
        if (const OPResult input = check_input(name, conn_conf); !input.success)
            return input;
        StoreLock lock(file_path);
        // Kept as read while the copy is changed: write_store() compares the two to find keyring
        // items that are no longer used.
        const QJsonArray before = read_store(file_path);
        QJsonArray connections = before;
        const QString new_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        connections.append(conn_to_json(new_uuid, name, conn_conf, tree_path, can_write));
        write_store(file_path, before, connections);
        // Set only after the store was written, so the caller gets an empty uuid whenever an
        // earlier step throws.
        uuid = new_uuid;
        return OPResult::ok(QStringLiteral("Connection created."));
    });
    return {uuid, result};
}

OPResult LocalDefinedConnectionProvider::update(const QString &conn_uuid, const QString &name, const ConnConfPtr &conn_conf,
                                                const std::optional<QString> &tree_path, bool can_write)
{
    return guarded(QStringLiteral("The connection could not be saved."), [&] {
        if (const OPResult input = check_input(name, conn_conf); !input.success)
            return input;
        StoreLock lock(file_path);
        const QJsonArray before = read_store(file_path);
        QJsonArray connections = before;
        const qsizetype i = index_of(connections, conn_uuid);
        if (i < 0)
            return OPResult::fail(QStringLiteral("The connection no longer exists; it may have been deleted."));
        // The entry keeps its uuid and its place. The index fits `before` too, since the copy has
        // not changed since it was made.
        connections[i] = conn_to_json(conn_uuid, name, conn_conf, tree_path, can_write, before[i].toObject());
        write_store(file_path, before, connections);
        return OPResult::ok(QStringLiteral("Connection saved."));
    });
}

std::pair<DefinedConnectionPtr, OPResult> LocalDefinedConnectionProvider::get_conn(const QString &conn_uuid)
{
    DefinedConnectionPtr conn;
    const OPResult result = guarded(QStringLiteral("The connection could not be read."), [&] {
        // Held until the entry is opened, so no update or deletion can come between reading it and
        // fetching its secrets.
        StoreLock lock(file_path);
        const QJsonArray connections = read_store(file_path);
        const qsizetype i = index_of(connections, conn_uuid);
        if (i < 0)
            return OPResult::fail(QStringLiteral("The connection no longer exists; it may have been deleted."));
        conn = conn_from_json(connections[i].toObject(), _region);
        return OPResult::ok();
    });
    return {conn, result};
}

OPResult LocalDefinedConnectionProvider::delete_conn(const QString &conn_uuid)
{
    return guarded(QStringLiteral("The connection could not be deleted."), [&] {
        StoreLock lock(file_path);
        const QJsonArray before = read_store(file_path);
        QJsonArray connections = before;
        const qsizetype i = index_of(connections, conn_uuid);
        if (i < 0)
            return OPResult::fail(QStringLiteral("The connection no longer exists; it may have been deleted."));
        // The secrets need no step of their own: the entry is now in `before` only, so settling
        // the store drops its keyring items.
        connections.removeAt(i);
        write_store(file_path, before, connections);
        return OPResult::ok(QStringLiteral("Connection deleted."));
    });
}

DefinedConnectionProviderPtr DefinedConnectionProviderFactory::get_defined_conn_provider(const std::shared_ptr<CloudRegion> &region)
{
    {
        // A provider set with set_provider() wins, even for the LOCAL region. The block releases
        // the mutex before a new provider is built.
        QMutexLocker lock(&providers_mutex());
        if (region) {
            if (DefinedConnectionProviderPtr set = providers().value(region->hash_key()))
                return set;
        }
    }
    // A new object for each call is enough: local providers cache no entries and share the file
    // and its locks.
    if (region && region->provider == QLatin1String("LOCAL"))
        return std::make_shared<LocalDefinedConnectionProvider>(region);
    return std::make_shared<UnreachableProvider>(region);
}

void DefinedConnectionProviderFactory::set_provider(const QString &region_hash_key, DefinedConnectionProviderPtr provider)
{
    // Callers that already hold the former provider keep it through their shared_ptr; only later
    // lookups see the change.
    QMutexLocker lock(&providers_mutex());
    if (provider)
        providers().insert(region_hash_key, std::move(provider));
    else
        providers().remove(region_hash_key);
}
