#include "http/api_routes.h"

#include <nlohmann/json.hpp>

#include "log/console_log.h"
#include "net/net.h"
#include "stats/collector.h"
#include "stats/device_config.h"
#include "stats/metrics.h"

std::string configErrorBody(const std::string& message) {
    nlohmann::json body = {{"error", "CONFIG_INVALID"}, {"message", message}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void serveStats(ResponseWriter& response) {
    if (!response.flush()) return;
    std::string body;
    int client = response.connection();
    try {
        // A client that has gone would otherwise keep its child polling hung devices.
        if (!collectStats(body, [client] { return net::peerHasClosed(client); })) {
            ConsoleLog::warn("Client closed the connection; polling stopped");
            return;
        }
    } catch (const std::exception& e) {
        // Whatever fails, the header already sent is followed by a body that says why.
        std::string message = jsonErrorMessage(e);
        ConsoleLog::error("Cannot collect stats: ", message);
        body = configErrorBody(message);
    }
    response.send(body);
}

void serveMetrics(ResponseWriter& response) {
    int client = response.connection();
    ScrapeResult scrape;
    try {
        if (!collectMetrics(scrape, [client] { return net::peerHasClosed(client); })) {
            ConsoleLog::warn("Client closed the connection; polling stopped");
            return;
        }
    } catch (const std::exception& e) {
        ConsoleLog::error("Cannot collect stats: ", jsonErrorMessage(e));
        double seconds = scrape.pollSeconds;
        scrape = ScrapeResult{};
        scrape.configValid = false;
        scrape.pollSeconds = seconds;
    }
    response.send(writeMetrics(scrape));
}

void serveAsicTypes(ResponseWriter& response) {
    response.send(AsicTypeCatalog.dump());
}
