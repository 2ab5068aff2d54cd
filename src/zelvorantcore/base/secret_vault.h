#pragma once

// Secrets of the settings files (passwords, keys, login tokens), kept in the desktop's keyring.
// A settings entry keeps only a reference to its keyring item. Where no keyring answers within
// a few seconds (a machine without a desktop session), the secrets stay in the entry, in a file
// the user alone reads, and the log says so once. Entries written before keep their secrets in
// the file until they are saved again. Safe to use from any thread of a Qt program; a call
// waits for the keyring at most keyring_timeout_msec(), and once the keyring failed to answer
// the program asks it no more.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace SecretVault {

// How long a call waits for the keyring: 4 seconds unless set (0 or less: the default).
int keyring_timeout_msec();
void set_keyring_timeout_msec(int msec);

// The entry as a settings file keeps it: `entry` with a reference to `secrets` in the keyring,
// or, where there is nothing secret or no keyring answers, `entry` and `secrets` merged.
// `previous` is the stored entry this one replaces (empty for a new one): when its keyring item
// holds the same secrets, it is kept; when it cannot be read and `secrets` brings none, the
// reference is kept, so that a save without a keyring loses nothing.
QJsonObject seal(const QJsonObject &entry, const QJsonObject &secrets, const QJsonObject &previous = {});

// The stored entry with its secrets back from the keyring, without the reference. An entry
// that holds its secrets itself comes as it is; one whose keyring item cannot be read comes
// without them (the log says so once).
QJsonObject open(const QJsonObject &stored);

// After a settings file was replaced (`written`) or not: removes the keyring items that only
// the version no longer in the file refers to. `before` and `after` are its entries.
void settle(const QJsonArray &before, const QJsonArray &after, bool written);

// The members of `full` that `shown` lacks or holds otherwise, nested objects member by member.
QJsonObject difference(const QJsonObject &full, const QJsonObject &shown);
// `base` with the members of `extra`, nested objects member by member.
QJsonObject merged(QJsonObject base, const QJsonObject &extra);

// Whether the entry refers to a keyring item.
bool refers_to_keyring(const QJsonObject &stored);

// A single secret kept in the keyring alone, never in a file: the name of its new item, or
// empty when no keyring answers.
QString keep_secret(const QString &secret);
// The secret of an item; none when it cannot be read.
std::optional<QString> read_secret(const QString &item);
void forget_secret(const QString &item);

} // namespace SecretVault
