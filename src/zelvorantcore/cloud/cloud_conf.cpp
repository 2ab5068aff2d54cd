/*
 * Keeps cloud accounts and Kubernetes logins as two lists in one JSON file and turns them into
 * configuration and region objects. CloudStore passes every list through read_list or write_list,
 * which hold one mutex and send the entries through SecretVault on the way in and out.
 * CloudConfManager loads a whole list, changes its copy and saves it whole. Within a
 * SettingsBatch, writes are only staged, and settling the keyring waits for commit or abort.
 * CloudRegions keeps its region objects under a mutex of its own until reset_region_list matches
 * them with the stored logins again.
 */
#include "cloud_conf.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/secret_vault.h"
#include "zelvorantcore/base/settings_batch.h"
#include "instance_files_mgr.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUuid>

// ---- configurations ---------------------------------------------------------------------------

std::shared_ptr<CloudConf> CloudConf::from_conf_dict(const QVariantMap &conf_dict)
{
    auto conf = std::make_shared<CloudConf>();
    conf->uuid = conf_dict.value(QStringLiteral("uuid")).toString();
    conf->name = conf_dict.value(QStringLiteral("name")).toString();
    const QString region = conf_dict.value(QStringLiteral("region")).toString().trimmed();
    if (!region.isEmpty())
        conf->cloud_region = std::make_shared<AWSRegion>(region);
    // Made even when the map holds no credentials, so a loaded configuration has a non-null
    // cloud_auth with empty strings, unlike cloud_region, which may be null.
    auto auth = std::make_shared<AWSCloudAuth>();
    auth->profile_name = conf_dict.value(QStringLiteral("profile_name")).toString();
    auth->access_key = conf_dict.value(QStringLiteral("access_key")).toString();
    auth->secret_key = conf_dict.value(QStringLiteral("secret_key")).toString();
    conf->cloud_auth = auth;
    conf->user_name = conf_dict.value(QStringLiteral("user_name")).toString();
    conf->instance_profile_name = conf_dict.value(QStringLiteral("instance_profile_name")).toString();
    conf->is_default = conf_dict.value(QStringLiteral("is_default")).toBool();
    return conf;
}

QVariantMap CloudConf::to_conf_dict() const
{
    // A null region is stored as an empty string, which from_conf_dict reads back as null.
    QVariantMap map{{QStringLiteral("uuid"), uuid},
                    {QStringLiteral("name"), name},
                    {QStringLiteral("region"), cloud_region ? cloud_region->name : QString()},
                    {QStringLiteral("user_name"), user_name},
                    {QStringLiteral("instance_profile_name"), instance_profile_name},
                    {QStringLiteral("is_default"), is_default}};
    // With null or non-AWS credentials the three credential members are left out of the map
    // altogether.
    if (const auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(cloud_auth)) {
        map.insert(QStringLiteral("profile_name"), aws->profile_name);
        map.insert(QStringLiteral("access_key"), aws->access_key);
        map.insert(QStringLiteral("secret_key"), aws->secret_key);
    }
    return map;
}

// ---- the stored lists -------------------------------------------------------------------------

static QMutex &store_mutex()
{
    // Not recursive: read_list and write_list take it, while read_store and write_store rely on
    // their caller for it and must not lock it again.
    static QMutex mutex;
    return mutex;
}

QString CloudStore::file_path()
{
    return QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("cloud.json"));
}

// Gives the whole file as one object, with secrets still sealed. A file that cannot be opened and
// one that does not parse both give an empty object, but only the second is logged.
static QJsonObject read_store()
{
    QFile file(CloudStore::file_path());
    QByteArray text;
    // Text staged in the current batch comes before the file. Without this, a second save in the
    // same batch would start from the old file and drop the first one's changes.
    if (const SettingsBatch *batch = SettingsBatch::current(); batch && batch->pending(file.fileName()))
        text = *batch->pending(file.fileName());
    else if (file.open(QIODevice::ReadOnly))
        text = file.readAll();
    else
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        log_manager_glbl().get_logger().error(
            QStringLiteral("The cloud settings file %1 cannot be read: %2").arg(file.fileName(), error.errorString()));
        return {};
    }
    return doc.object();
}

static OPResult write_store(const QJsonObject &store)
{
    if (!CoreDef::make_config_dir())
        return OPResult::fail(QStringLiteral("The configuration folder %1 cannot be made.").arg(CoreDef::CONFIG_DIR()));
    // The file holds credentials: the user alone may read it.
    try {
        // In a batch the text is only staged, so success here does not yet mean that the file has
        // changed. The permissions go along because the file is written later, by the batch.
        if (SettingsBatch *batch = SettingsBatch::current())
            batch->stage(CloudStore::file_path(), QJsonDocument(store).toJson(),
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        else
            InstanceFilesManager::write_user_only_file(CloudStore::file_path(), QJsonDocument(store).toJson());
    } catch (const ZLVError &error) {
        return OPResult::fail(QStringLiteral("The cloud settings cannot be saved: ") + error.message());
    }
    return OPResult::ok();
}

// The lists of the file, the members of their entries that are secrets (kept in the keyring),
// and what tells an entry's earlier version.
struct StoredList
{
    // The member of the file's top-level object that holds the list.
    QString key;
    QStringList secret_members;
    // A plain function pointer, so the lambdas in stored_lists() cannot capture anything. An empty
    // result means that the entry matches no earlier one.
    QString (*identity)(const QJsonObject &entry);
    // Secrets kept in the keyring or nowhere: where the entry has to keep its secrets itself,
    // these are left out.
    QStringList keyring_only_members = {};
};

// Accounts are told apart by uuid, logins by address and e-mail together. A login's refresh token
// may stay in the file when no keyring takes it; its password may not. A new secret member has to
// be named here, or it is written to the file as plain text.
static const QList<StoredList> &stored_lists()
{
    static const QList<StoredList> lists{
        {QStringLiteral("cloud_config_list"), {QStringLiteral("secret_key")},
         [](const QJsonObject &entry) { return entry.value(QStringLiteral("uuid")).toString(); }},
        {QStringLiteral("k8s_config_list"), {QStringLiteral("refresh_token"), QStringLiteral("password")},
         [](const QJsonObject &entry) {
             return entry.value(QStringLiteral("host_url")).toString() + QLatin1Char('|')
                    + entry.value(QStringLiteral("email")).toString();
         },
         {QStringLiteral("password")}},
    };
    return lists;
}

// Puts the secrets back into the entries. A value that is not an object passes through unchanged,
// so the array keeps its length and order.
static QJsonArray opened(const QJsonArray &stored)
{
    QJsonArray entries;
    for (const QJsonValue &value : stored)
        entries << (value.isObject() ? QJsonValue(SecretVault::open(value.toObject())) : value);
    return entries;
}

// The reverse of opened(): splits each entry into a plain part and its secrets and lets the vault
// join them into the form that is stored. The array in before must be in stored form, not opened,
// since its entries are handed to the vault as the earlier versions.
static QJsonArray sealed(const StoredList &list, const QJsonArray &entries, const QJsonArray &before)
{
    QJsonArray out;
    for (const QJsonValue &value : entries) {
        if (!value.isObject()) {
            out << value;
            continue;
        }
        QJsonObject entry = value.toObject();
        QJsonObject secrets;
        for (const QString &member : list.secret_members) {
            // take() removes the secret from the entry, so the vault gets it only among the
            // secrets. A member the entry lacks is not added as an empty secret.
            if (entry.contains(member))
                secrets.insert(member, entry.take(member));
        }
        // Stays empty for a new entry. Otherwise it is the first stored entry with the same
        // identity, so changing a login's e-mail makes it a new entry here.
        QJsonObject previous;
        const QString identity = list.identity(entry);
        for (const QJsonValue &old : before) {
            if (!identity.isEmpty() && list.identity(old.toObject()) == identity) {
                previous = old.toObject();
                break;
            }
        }
        QJsonObject stored = SecretVault::seal(entry, secrets, previous);
        // Without a keyring reference, whatever secrets the entry has stand in the entry itself,
        // so the keyring-only ones are taken out before it reaches the file.
        if (!SecretVault::refers_to_keyring(stored)) {
            for (const QString &member : list.keyring_only_members) {
                if (!stored.contains(member))
                    continue;
                stored.remove(member);
                log_manager_glbl().get_logger().warning(
                    QStringLiteral("A saved login's password is not kept: no keyring answers."));
            }
        }
        out << stored;
    }
    return out;
}

// One list of the file, and its replacement; both under the store's lock. A replacement saves
// the other list again too, so that secrets of a file from before leave it at the first save.
static QJsonArray read_list(const QString &key)
{
    QMutexLocker lock(&store_mutex());
    return opened(read_store().value(key).toArray());
}

// Seals the new list, writes the file, and only then settles the keyring, because which items may
// go depends on whether the write succeeded. The lock is held throughout, so no other save can
// come between reading the old entries and replacing them.
static OPResult write_list(const QString &key, const QJsonArray &array)
{
    QMutexLocker lock(&store_mutex());
    // Kept unchanged as the source of the old entries. The copy below takes the new lists and
    // carries along any other members of the file.
    const QJsonObject before = read_store();
    QJsonObject store = before;
    QJsonArray old_entries;
    QJsonArray new_entries;
    for (const StoredList &list : stored_lists()) {
        // A list that is neither being saved nor in the file is skipped, so saving an account does
        // not add an empty list of logins. The list being saved is handled even when the file
        // lacks it.
        if (list.key != key && !before.contains(list.key))
            continue;
        const QJsonArray old = before.value(list.key).toArray();
        // The other list is opened first, because sealed() expects secrets in the clear, as in the
        // caller's array.
        const QJsonArray now = sealed(list, list.key == key ? array : opened(old), old);
        store.insert(list.key, now);
        // Entries of both lists are gathered, since both were sealed anew and the vault has to
        // settle them together.
        for (const QJsonValue &value : old)
            old_entries << value;
        for (const QJsonValue &value : now)
            new_entries << value;
    }
    const OPResult result = write_store(store);
    // Only a staged write waits for the batch. If staging failed, control falls through and the
    // keyring is settled at once as not replaced. The lambdas copy the arrays because they run
    // after this function has returned.
    if (SettingsBatch *batch = SettingsBatch::current(); batch && result.success) {
        // Which keyring items go depends on whether the file is replaced.
        batch->on_commit([old_entries, new_entries] { SecretVault::settle(old_entries, new_entries, true); });
        batch->on_abort([old_entries, new_entries] { SecretVault::settle(old_entries, new_entries, false); });
        return result;
    }
    SecretVault::settle(old_entries, new_entries, result.success);
    return result;
}

QList<QVariantMap> CloudStore::cloud_config_list()
{
    QList<QVariantMap> list;
    for (const QJsonValue &value : read_list(QStringLiteral("cloud_config_list")))
        if (value.isObject())
            list << value.toObject().toVariantMap();
    return list;
}

OPResult CloudStore::set_cloud_config_list(const QList<QVariantMap> &list)
{
    QJsonArray array;
    for (const QVariantMap &map : list)
        array << QJsonObject::fromVariantMap(map);
    return write_list(QStringLiteral("cloud_config_list"), array);
}

QList<K8sConfigPtr> CloudStore::k8s_config_list()
{
    QList<K8sConfigPtr> list;
    for (const QJsonValue &value : read_list(QStringLiteral("k8s_config_list")))
        if (value.isObject())
            list << K8sConfig::from_json(value.toObject());
    return list;
}

OPResult CloudStore::set_k8s_config_list(const QList<K8sConfigPtr> &list)
{
    QJsonArray array;
    for (const K8sConfigPtr &config : list)
        if (config)
            array << config->to_json();
    return write_list(QStringLiteral("k8s_config_list"), array);
}

// ---- the configuration manager ----------------------------------------------------------------

QList<CloudConfPtr> CloudConfManager::get_cloud_config_list() const
{
    QList<CloudConfPtr> list;
    for (const QVariantMap &map : CloudStore::cloud_config_list())
        list << CloudConf::from_conf_dict(map);
    return list;
}

CloudConfPtr CloudConfManager::get_default_cloud_conf() const
{
    const QList<CloudConfPtr> list = get_cloud_config_list();
    for (const CloudConfPtr &conf : list)
        if (conf->is_default)
            return conf;
    return list.isEmpty() ? CloudConfPtr() : list.first();
}

// Works on the stored maps, not on CloudConf objects, so members of the other entries that
// CloudConf does not know survive the save.
OPResult CloudConfManager::save_cloud_config(const CloudConf &conf, bool as_default)
{
    QList<QVariantMap> list = CloudStore::cloud_config_list();
    QVariantMap map = conf.to_conf_dict();
    // The new uuid goes into the map only; conf stays as it was, so the caller does not see it
    // there.
    if (map.value(QStringLiteral("uuid")).toString().isEmpty())
        map.insert(QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Has to come before the replacement below. With A as default and B saved as default, both
    // stored marks are cleared first, then B's entry is overwritten by the map, which is marked.
    // Without as_default, the map keeps conf's own mark and the others are not touched.
    if (as_default) {
        map.insert(QStringLiteral("is_default"), true);
        for (QVariantMap &other : list)
            other.insert(QStringLiteral("is_default"), false);
    }
    bool replaced = false;
    for (QVariantMap &other : list) {
        if (other.value(QStringLiteral("uuid")) == map.value(QStringLiteral("uuid"))) {
            other = map;
            replaced = true;
        }
    }
    if (!replaced)
        list << map;
    return CloudStore::set_cloud_config_list(list);
}

OPResult CloudConfManager::delete_cloud_config(const CloudConf &conf)
{
    QList<QVariantMap> list = CloudStore::cloud_config_list();
    const qsizetype before = list.size();
    list.removeIf([&](const QVariantMap &map) { return map.value(QStringLiteral("uuid")).toString() == conf.uuid; });
    // An unchanged size means that nothing matched, so the call fails without writing the file.
    if (list.size() == before)
        return OPResult::fail(QStringLiteral("The cloud configuration \"%1\" is not stored.").arg(conf.name));
    return CloudStore::set_cloud_config_list(list);
}

// A missing or unreadable file gives an empty document, so callers see no sections and need no
// separate check.
static IniDoc read_aws_file(const QString &name)
{
    IniDoc doc;
    QFile file(QDir(QDir::homePath()).filePath(QStringLiteral(".aws/") + name));
    if (file.open(QIODevice::ReadOnly))
        doc.parse(QString::fromUtf8(file.readAll()));
    return doc;
}

QStringList CloudConfManager::list_profiles() const
{
    return read_aws_file(QStringLiteral("credentials")).sections();
}

// The result has no uuid, so save_cloud_config gives it one and adds it as a new entry.
CloudConfPtr CloudConfManager::from_profile(const QString &profile_name) const
{
    const IniDoc credentials = read_aws_file(QStringLiteral("credentials"));
    if (!credentials.has_section(profile_name))
        throw ZLVError(QStringLiteral("There is no AWS credential profile \"%1\" on this computer.").arg(profile_name));
    if (!credentials.value(profile_name, QStringLiteral("aws_access_key_id"))
        || !credentials.value(profile_name, QStringLiteral("aws_secret_access_key")))
        throw ZLVError(QStringLiteral("The AWS credential profile \"%1\" has no access key pair.").arg(profile_name));
    const IniDoc config = read_aws_file(QStringLiteral("config"));
    // The two AWS files name sections differently: profile "dev" is [dev] in credentials but
    // [profile dev] in config. Only "default" has the same name in both.
    const QString section = profile_name == QLatin1String("default") ? profile_name
                                                                     : QStringLiteral("profile ") + profile_name;
    auto conf = std::make_shared<CloudConf>();
    conf->name = profile_name;
    // A profile without a region is no error; the configuration then has a null region.
    const QString region = config.value(section, QStringLiteral("region")).value_or(QString()).trimmed();
    if (!region.isEmpty())
        conf->cloud_region = std::make_shared<AWSRegion>(region);
    // The keys stay in the profile; the configuration names it.
    auto auth = std::make_shared<AWSCloudAuth>();
    auth->profile_name = profile_name;
    conf->cloud_auth = auth;
    return conf;
}

// ---- the region registry ----------------------------------------------------------------------

namespace {
struct RegionRegistry
{
    QMutex mutex;
    // Tells a list not yet built from one built without logins; both are empty, but only the first
    // makes get_k8s_regions() read the store.
    bool built = false;
    QList<std::shared_ptr<K8sRegion>> k8s_regions;
};

RegionRegistry &registry()
{
    static RegionRegistry instance;
    return instance;
}

// Compares the token and cluster fields too, so a login stored with a new token gets a new region
// object, unless the live region already holds that token.
bool same_login(const K8sConfig &a, const K8sConfig &b)
{
    return a.host_url == b.host_url && a.email == b.email && a.refresh_token == b.refresh_token
           && a.cluster_name == b.cluster_name && a.region_name == b.region_name;
}
} // namespace

// Reads the store before taking the registry's lock, so the file and keyring work does not hold up
// other threads and the two mutexes are never held together here.
void CloudRegions::reset_region_list()
{
    const QList<K8sConfigPtr> configs = CloudStore::k8s_config_list();
    RegionRegistry &reg = registry();
    QMutexLocker lock(&reg.mutex);
    QList<std::shared_ptr<K8sRegion>> regions;
    for (const K8sConfigPtr &config : configs) {
        // An unchanged login keeps its region object, so pointers held elsewhere still mean the
        // listed region. A region that drops out of the list lives on while someone holds it.
        std::shared_ptr<K8sRegion> kept;
        for (const auto &region : reg.k8s_regions)
            if (region->k8s_config && same_login(*region->k8s_config, *config))
                kept = region;
        regions << (kept ? kept : std::make_shared<K8sRegion>(config));
    }
    reg.k8s_regions = regions;
    reg.built = true;
}

QList<std::shared_ptr<K8sRegion>> CloudRegions::get_k8s_regions()
{
    {
        // This scope ends before reset_region_list(), which locks the same non-recursive mutex and
        // would otherwise wait forever. Two threads may both find the list unbuilt; the second
        // rebuild then reuses the first one's regions where the logins are unchanged.
        QMutexLocker lock(&registry().mutex);
        if (registry().built)
            return registry().k8s_regions;
    }
    reset_region_list();
    QMutexLocker lock(&registry().mutex);
    return registry().k8s_regions;
}

std::shared_ptr<LocalContainerRegion> CloudRegions::get_local_container_region()
{
    static const auto region = std::make_shared<LocalContainerRegion>();
    return region;
}

// Compares by position, so the same regions in another order count as different. A null entry also
// makes the lists differ, even opposite another null.
bool CloudRegions::are_region_lists_same(const QList<CloudRegionPtr> &a, const QList<CloudRegionPtr> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i] || a[i]->hash_key() != b[i]->hash_key())
            return false;
    }
    return true;
}

// ---- the launch counter -----------------------------------------------------------------------

int CoreConf::increment_cloud_latest_node_number()
{
    // Held from reading to saving, so two launches at the same time cannot get the same number.
    QMutexLocker lock(&config_mutex());
    const int next = cloud__latest_node_number() + 1;
    const OPResult saved = set_cloud__latest_node_number(next);
    if (!saved.success) {
        log_manager_glbl().get_logger().error(QStringLiteral("The worker name counter cannot be saved: ") + saved.msg);
        // With 7 stored, a successful call returns 8; if saving 8 fails, the caller gets 7, which
        // still agrees with the stored value.
        return next - 1;
    }
    return next;
}
