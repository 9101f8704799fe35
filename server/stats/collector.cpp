#include "stats/collector.h"

#include <nlohmann/json.hpp>

#include "log/console_log.h"
#include "stats/device_config.h"
#include "stats/miner_client.h"

bool collectStats(std::string& out, const std::function<bool()>& clientGone) {
    PollPlan plan = planPolling(loadDeviceConfig());
    out.clear();
    nlohmann::json result;
    if (!plan.enabled) ConsoleLog::warn("Not implemented!");
    std::vector<MinerExchange> exchanges;
    for (const auto& device : plan.devices)
        exchanges.push_back(avalon1066Exchange(device.address, MinerExchange::Logging::Live));
    if (!runMinerExchanges(exchanges, 1, clientGone)) return false;
    for (size_t i = 0; i < exchanges.size(); ++i)
        result["asics"][plan.devices[i].name] = exchanges[i].reply();
    out = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
}
