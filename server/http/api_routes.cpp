#include "http/api_routes.h"

#include <nlohmann/json.hpp>

#include "log/console_log.h"
#include "net/net.h"
#include "stats/collector.h"
#include "stats/device_config.h"

namespace {

void sendBody(int connection, const std::string& body) {
    net::netWriteAll(connection, body.data(), body.size());
}

}  // namespace

std::string configErrorBody(const std::string& message) {
    nlohmann::json body = {{"error", "CONFIG_INVALID"}, {"message", message}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void serveStats(int connection) {
    std::string body;
    try {
        collectStats(body);
    } catch (const nlohmann::json::exception& e) {
        ConsoleLog::error("Cannot collect stats: ", e.what());
        body = configErrorBody(e.what());
    }
    sendBody(connection, body);
}

void serveAsicTypes(int connection) { sendBody(connection, AsicTypeCatalog.dump()); }
