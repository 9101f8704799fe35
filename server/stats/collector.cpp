#include "stats/collector.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "log/console_log.h"
#include "stats/device_config.h"
#include "stats/miner_client.h"

namespace {

std::string pollDevice(nlohmann::json& device) {
    auto reply = std::make_unique<char[]>(kMinerReplyBufferSize);  // zero-filled
    std::string address = device["address"].get<std::string>();
    queryAvalon1066(address.c_str(), "summary", reply.get(),
                    static_cast<int32_t>(kMinerReplyBufferSize));
    return std::string(reply.get());
}

}  // namespace

void collectStats(std::string& out) {
    nlohmann::json config = loadDeviceConfig();
    nlohmann::json result;
    if (config["mode"] == "manual") {
        nlohmann::json& asics = config["asics"];
        // Iterated by hand: key() fails for array elements, which have no names.
        for (auto it = asics.begin(); it != asics.end(); ++it) {
            if (it.value()["type"].get<std::string>() != "A1066") continue;
            std::string reply = pollDevice(it.value());
            result["asics"][it.key()] = reply;
        }
    } else {
        ConsoleLog::warn("Not implemented!");
    }
    out = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
