#include "http/api_routes.h"

#include <nlohmann/json.hpp>

#include "log/console_log.h"
#include "stats/collector.h"
#include "stats/device_config.h"

std::string configErrorBody(const std::string& message) {
    nlohmann::json body = {{"error", "CONFIG_INVALID"}, {"message", message}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void serveStats(ResponseWriter& response) {
    if (!response.flush()) return;
    std::string body;
    try {
        collectStats(body);
    } catch (const nlohmann::json::exception& e) {
        ConsoleLog::error("Cannot collect stats: ", e.what());
        body = configErrorBody(e.what());
    }
    response.send(body);
}

void serveAsicTypes(ResponseWriter& response) {
    response.send(AsicTypeCatalog.dump());
}
