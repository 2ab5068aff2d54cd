#pragma once

#include "core_def.h"

#include <QString>

// Display names of connection kinds, e.g. "PostgreSQL".
struct ZLVConnNames
{
    static QString get_name(ZLVConn kind);
    // The display name of a kind given by its name in any letter case ("snowflake"); throws
    // ZLVError for a name that is no kind.
    static QString get_name_with_str(const QString &name);
};
