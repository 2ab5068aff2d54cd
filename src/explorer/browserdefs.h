#pragma once

#include "pageframe/explore_result.h"

#include <QList>
#include <QString>

#include <memory>

class CloudNode;
class CloudRegion;
class ConnConf;
class DefinedConnection;
class EngConf;
class SamplingSettings;

// What the explorer is opened for.
enum class Explore2Mode {
    // Load a data source into a new worksheet page (the Explore page).
    LOAD = 1,
    // Choose a destination that will be written.
    SAVE = 2,
    // Choose a data source and hand it back to the caller.
    SELECT_PATH = 3,
};

// The mode's name, e.g. "SELECT_PATH"; the number for a value that is no member.
QString explore2_mode_text(Explore2Mode mode);

// What a caller asks of the explorer. Every explorer component decides between reading and
// writing through can_write() alone.
class Explore2Task
{
public:
    explicit Explore2Task(Explore2Mode mode, const QString &ok_button_text = QStringLiteral("Load"),
                          std::shared_ptr<CloudRegion> region = {});

    Explore2Mode mode;
    // Caption of the OK button on every connection page.
    QString ok_button_text;
    // Restricts the explorer to one cloud region; none for all.
    std::shared_ptr<CloudRegion> region;

    bool load() const { return mode == Explore2Mode::LOAD; }
    bool can_write() const { return mode == Explore2Mode::SAVE; }
    bool select_path() const { return mode == Explore2Mode::SELECT_PATH; }
    // Whether the connection tree starts visible: for the dialog modes, not on the Explore page.
    bool initial_connections_visibility() const { return can_write() || select_path(); }
};

using Explore2TaskPtr = std::shared_ptr<Explore2Task>;

using DefinedConnectionPtr = std::shared_ptr<DefinedConnection>;

// The defined connections of one cloud region.
class Exp2DefinedConnectionGroup
{
public:
    Exp2DefinedConnectionGroup(QList<DefinedConnectionPtr> conn_list, std::shared_ptr<CloudRegion> region,
                               bool show_in_a_branch = true);

    // In the order the provider gave them.
    QList<DefinedConnectionPtr> conn_list;
    std::shared_ptr<CloudRegion> region;
    // Shown under an element for the region; otherwise the connections stand at the top level.
    bool show_in_a_branch;

    // The region's key; empty without a region.
    QString hash_key() const;
    // The first connection, or none.
    DefinedConnectionPtr default_conn() const;
    // The first connection whose uuid equals `uuid` exactly, or none.
    DefinedConnectionPtr find_conn(const QString &uuid) const;
};

// A connection's place in the connection tree: its navigation path's folders (empty ones left
// out), then its name, separated by "/".
QString defined_conn_key(const DefinedConnection &conn);
