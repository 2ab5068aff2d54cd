#pragma once

#include <QString>

#include <memory>

class CloudNode;
class CloudRegion;
class ConnConf;
class EngConf;
class SamplingSettings;

// The explorer's answer: the chosen data source with the Cloud Worker, engine and sampling
// settings to open it with. Shared as a whole; the receiver owns what it keeps.
class Explore2Result
{
public:
    Explore2Result();

    std::shared_ptr<ConnConf> conn_conf;
    std::shared_ptr<CloudRegion> region;
    // None for local work.
    std::shared_ptr<CloudNode> node;
    std::shared_ptr<EngConf> eng_conf;
    std::shared_ptr<SamplingSettings> sampling_settings;
    QString filter_str;
    bool cancelled = false;
};
