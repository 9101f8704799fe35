#include "stats/collector.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log/console_log.h"

bool pollConfiguredDevices(DevicePoll& poll, size_t maxInFlight, MinerExchange::Logging logging,
                           const std::function<bool()>& stop) {
    poll.plan = planPolling(loadDeviceConfig());
    // Devices of a type rigwarden cannot poll are listed by the fleet poller, skipped here.
    auto& devices = poll.plan.devices;
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [](const PolledDevice& device) { return !device.known; }),
                  devices.end());
    if (!poll.plan.enabled) ConsoleLog::warn("Not implemented!");
    poll.exchanges.clear();
    for (const auto& device : poll.plan.devices)
        poll.exchanges.push_back(avalon1066Exchange(device.address, logging));
    return runMinerExchanges(poll.exchanges, maxInFlight, stop);
}

bool collectStats(std::string& out, const std::function<bool()>& clientGone) {
    out.clear();
    DevicePoll poll;
    if (!pollConfiguredDevices(poll, 1, MinerExchange::Logging::Live, clientGone)) return false;
    nlohmann::json result;
    for (size_t i = 0; i < poll.exchanges.size(); ++i)
        result["asics"][poll.plan.devices[i].name] = poll.exchanges[i].reply();
    out = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
}
