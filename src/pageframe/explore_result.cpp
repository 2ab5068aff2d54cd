/*
 * Builds the result from shared pointers: the connection configuration is cloned and the sampling
 * settings are copy-constructed, null staying null for both, while region, node and engine
 * configuration stay shared with the caller.
 */
#include "explore_result.h"

#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheets/ws.h"

Explore2Result::Explore2Result() = default;

Explore2Result::Explore2Result(const std::shared_ptr<ConnConf> &conn_conf, std::shared_ptr<CloudRegion> region,
                               std::shared_ptr<CloudNode> node, std::shared_ptr<EngConf> eng_conf,
                               const std::shared_ptr<SamplingSettings> &sampling_settings)
    : conn_conf(conn_conf ? conn_conf->clone() : nullptr),
      region(std::move(region)),
      node(std::move(node)),
      eng_conf(std::move(eng_conf)),
      sampling_settings(sampling_settings ? std::make_shared<SamplingSettings>(*sampling_settings) : nullptr)
{
}
