#pragma once

#include "api_base.h"

#include <QString>

#include <memory>

// Where Cloud Workers run: a cloud provider's region, a Kubernetes service or this computer.
class CloudRegion
{
public:
    CloudRegion(const QString &provider, const QString &name, const QString &long_name = {});
    virtual ~CloudRegion() = default;

    QString provider; // "AWS", "K8S", "LOCAL"
    QString name;     // the provider's short name, e.g. "eu-west-1"
    QString long_name;

    // Identifies the region: two regions with equal keys are the same region.
    QString hash_key() const { return provider + QLatin1Char(':') + name; }
    bool operator==(const CloudRegion &other) const { return hash_key() == other.hash_key(); }
};

// The local container engine of this computer.
class LocalRegion : public CloudRegion
{
public:
    LocalRegion() : CloudRegion(QStringLiteral("LOCAL"), QStringLiteral("local"), QStringLiteral("This computer")) {}
};

// A Cloud Worker. Compared by identity (the same object), or by uuid where a copy was made.
class CloudNode
{
public:
    virtual ~CloudNode() = default;

    QString uuid;
    QString instance_id;
    QString name;
    QString state;
    bool ready = false;
    std::shared_ptr<CloudRegion> region;
    // Where the worker's request socket listens and the file holding its access token (readable
    // by the user only). The token itself is read when a connection opens and never kept here.
    QString webs_host = QStringLiteral("127.0.0.1");
    quint16 webs_port = 0;
    QString token_file;
};

// A Cloud Worker in a local container, used for tests and local work.
class LocalTestCloudNode : public CloudNode
{
};

// A connection the user saved in a region.
class DefinedConnection
{
public:
    QString uuid;
    QString name;
    ConnConfPtr conn_conf;
    bool editable = true;
    std::shared_ptr<CloudRegion> region;
    QString tree_path;
    // False for a read-only connection: no data is written to it.
    bool can_write = true;
    // The connection belongs to one Cloud Worker (its files): it opens once a ready worker is
    // found, the one of node_instance_id or, without one, the next ready worker of the region.
    bool is_worker_node = false;
    QString node_instance_id;
    bool ready = true;

    QString friendly_desc() const
    {
        return conn_conf ? QStringLiteral("%1 (%2)").arg(name, zlv_conn_display_name(conn_conf->conn_type)) : name;
    }
};
