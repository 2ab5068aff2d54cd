/*
 * Turns the explorer's modes and connections into text keys and looks connections up within a
 * region's group. The lookups answer with none instead of failing, so a caller has to test the
 * pointer it gets back.
 */
#include "browserdefs.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/ws.h"

QString explore2_mode_text(Explore2Mode mode)
{
    switch (mode) {
    case Explore2Mode::LOAD:
        return QStringLiteral("LOAD");
    case Explore2Mode::SAVE:
        return QStringLiteral("SAVE");
    case Explore2Mode::SELECT_PATH:
        return QStringLiteral("SELECT_PATH");
    }
    // Reached for a number that is no member: Explore2Mode(7) gives "7".
    return QString::number(int(mode));
}

Explore2Task::Explore2Task(Explore2Mode mode, const QString &ok_button_text, std::shared_ptr<CloudRegion> region)
    : mode(mode), ok_button_text(ok_button_text), region(std::move(region))
{
}

Exp2DefinedConnectionGroup::Exp2DefinedConnectionGroup(QList<DefinedConnectionPtr> conn_list,
                                                       std::shared_ptr<CloudRegion> region, bool show_in_a_branch)
    : conn_list(std::move(conn_list)), region(std::move(region)), show_in_a_branch(show_in_a_branch)
{
}

QString Exp2DefinedConnectionGroup::hash_key() const
{
    return region ? region->hash_key() : QString();
}

DefinedConnectionPtr Exp2DefinedConnectionGroup::default_conn() const
{
    return conn_list.isEmpty() ? nullptr : conn_list.first();
}

DefinedConnectionPtr Exp2DefinedConnectionGroup::find_conn(const QString &uuid) const
{
    // Null entries are skipped, and among duplicate uuids the earliest wins.
    for (const DefinedConnectionPtr &conn : conn_list)
        if (conn && conn->uuid == uuid)
            return conn;
    return nullptr;
}

QString defined_conn_key(const DefinedConnection &conn)
{
    // Empty folder names of a typed path ("/Finance//Sales/") are no folders.
    QStringList segments = conn.tree_path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The name is added whole, after the split: "/Finance//Sales/" with the name "Q1/Q2" gives
    // "Finance/Sales/Q1/Q2".
    segments << conn.name;
    return segments.join(QLatin1Char('/'));
}
