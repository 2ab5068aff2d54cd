#pragma once

#include <QString>

#include <memory>

class CloudNode;
class CloudRegion;
class ConnConf;
class EngConf;
class SamplingSettings;

// The explorer's answer: the chosen data source with the Cloud Worker, engine and sampling
// settings to open it with. The connection configuration and the sampling settings are copies
// taken when the result is made, so browsing on afterwards never changes what a caller opened.
// It lives below the explorer so that the page manager's interfaces can hand it on.
class Explore2Result
{
public:
    Explore2Result();
    // Copies conn_conf and sampling_settings.
    Explore2Result(const std::shared_ptr<ConnConf> &conn_conf, std::shared_ptr<CloudRegion> region,
                   std::shared_ptr<CloudNode> node = {}, std::shared_ptr<EngConf> eng_conf = {},
                   const std::shared_ptr<SamplingSettings> &sampling_settings = {});

    std::shared_ptr<ConnConf> conn_conf;
    std::shared_ptr<CloudRegion> region;
    // None for local work.
    std::shared_ptr<CloudNode> node;
    std::shared_ptr<EngConf> eng_conf;
    std::shared_ptr<SamplingSettings> sampling_settings;
    QString filter_str;
    bool cancelled = false;
};
