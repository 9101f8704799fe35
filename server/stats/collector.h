// The statistics collector: polls every configured device and builds the document.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stats/device_config.h"
#include "stats/miner_client.h"

// The devices of asics.json, polled: the plan and one ended exchange per device, in order.
struct DevicePoll {
    PollPlan plan;
    std::vector<MinerExchange> exchanges;
};

// Reads asics.json afresh (ConfigError when it cannot be used), logs WARN "Not implemented!"
// when polling is off, and polls each "A1066" device, at most maxInFlight at once. Before
// each device it asks stop(); once that says true it stops and returns false.
bool pollConfiguredDevices(DevicePoll& poll, size_t maxInFlight, MinerExchange::Logging logging,
                           const std::function<bool()>& stop);

// Reads asics.json afresh, polls each "A1066" device in name order, one after the other, and
// writes the compact statistics document into out. Before each device it asks clientGone();
// once that says true it stops polling and returns false, leaving out empty. A configuration
// that cannot be used throws ConfigError. Invalid UTF-8 in a reply becomes U+FFFD, so that
// one device cannot break the document of the others.
bool collectStats(std::string& out, const std::function<bool()>& clientGone);
