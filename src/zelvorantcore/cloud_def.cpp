#include "cloud_def.h"

CloudRegion::CloudRegion(const QString &provider, const QString &name, const QString &long_name)
    : provider(provider), name(name), long_name(long_name.isEmpty() ? name : long_name)
{
}
