#include "stats/collector.h"

#include <nlohmann/json.hpp>

#include "log/console_log.h"
#include "stats/device_config.h"
#include "stats/miner_client.h"

bool collectStats(std::string& out, const std::function<bool()>& clientGone) {
    out.clear();
    PollPlan plan = planPolling(loadDeviceConfig());
    if (!plan.enabled) ConsoleLog::warn("Not implemented!");
    // Devices of a type rigwarden cannot poll are listed by the fleet poller, skipped here; so
    // are the types this route never polled, whose replies its readers do not expect.
    std::vector<const PolledDevice*> polled;
    std::vector<MinerExchange> exchanges;
    for (const auto& device : plan.devices) {
        const DeviceType* type = findDeviceType(device.type);
        if (!device.known || type == nullptr || !type->statsRoute) continue;
        polled.push_back(&device);
        exchanges.push_back(statsExchange(device.address, *type));
    }
    if (!runMinerExchanges(exchanges, 1, clientGone)) return false;
    nlohmann::json result;
    for (size_t i = 0; i < exchanges.size(); ++i)
        result["asics"][polled[i]->name] = std::string(exchanges[i].reply());
    out = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
}
