#pragma once

#include "cloud_def.h"

#include <QString>

// The AWS key pairs of this client, one PEM file each in a folder readable by the user only.
class KeyPairManager
{
public:
    explicit KeyPairManager(const QString &key_pairs_dir);

    // <config folder>/key_pairs.
    static QString default_key_pairs_dir();

    struct KeyPair
    {
        QString name;
        QString full_path;
        bool created = false; // made by this call
    };
    // The newest key pair of this region and user, made through the provider when there is
    // none. Throws ZLVError when it cannot be made or stored.
    KeyPair get_latest_key_pair_name_and_path(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                              const QString &username);

private:
    QString _dir;
};
