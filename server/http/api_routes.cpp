#include "http/api_routes.h"

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "actions/action_state.h"
#include "actions/operators.h"
#include "device/device_config.h"
#include "device/device_render.h"
#include "device/metrics.h"
#include "http/request.h"
#include "http/request_head.h"
#include "log/console_log.h"
#include "net/net.h"
#include "poller/snapshot.h"
#include "stats/collector.h"

std::string configErrorBody(const std::string& message) {
    nlohmann::json body = {{"error", "CONFIG_INVALID"}, {"message", message}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Asked between two devices: a client that has gone would otherwise keep its child polling
// every remaining, possibly hung, device.
std::function<bool()> clientGone(const ResponseWriter& response) {
    int client = response.connection();
    return [client] { return net::peerHasClosed(client); };
}

void logPollingStopped() {
    ConsoleLog::warn("Client closed the connection; polling stopped");
}

// Logs why the statistics could not be collected; returns the message.
std::string logCollectFailure(const std::exception& e) {
    std::string message = jsonErrorMessage(e);
    ConsoleLog::error("Cannot collect stats: ", message);
    return message;
}

}  // namespace

void serveStats(ResponseWriter& response) {
    if (!response.flush()) return;
    std::string body;
    try {
        if (!collectStats(body, clientGone(response))) return logPollingStopped();
    } catch (const std::exception& e) {
        // Whatever fails, the header already sent is followed by a body that says why.
        body = configErrorBody(logCollectFailure(e));
    }
    response.send(body);
}

namespace {

// The counts of the actions follow the poller's families: they change between two cycles, in
// the state that the actions share, so the snapshot cannot hold them; "" when actions are off.
std::string actionMetrics() {
    return actionsEnabled() ? actionMetricsText(actionStateRead()) : std::string();
}

// Every answer of a snapshot route says that it depends on Accept-Encoding, so that a cache
// never hands the compressed form to a client that did not ask for it.
constexpr std::string_view kVaryLine = "Vary: Accept-Encoding\r\n";
constexpr std::string_view kGzipLine = "Content-Encoding: gzip\r\n";

// Sends a body of the snapshot the parent held when this child was forked, then tail;
// compressed, tail included, when the client accepts gzip and the snapshot has it. Before the
// first snapshot, what the renderer makes of an empty fleet, plain (it is small).
void serveSnapshot(ResponseWriter& response, SnapshotBody body, SnapshotBody gzipBody, bool gzip,
                   std::string_view tail = {}, std::string_view headerLines = {}) {
    response.addHeaderLines(kVaryLine);
    // After the lines every answer of the route has, so that its head starts as it always did.
    response.addHeaderLines(headerLines);
    int snapshot = snapshotHeld();
    if (snapshot < 0) {
        FleetSnapshot empty;
        std::string text =
            body == SnapshotBody::Devices ? renderDevicesJson(empty) : renderMetrics(empty);
        response.send(text.append(tail));
        return;
    }
    // Corked, the header and the body's first bytes leave together in full segments.
    net::setCork(response.connection(), true);
    if (gzip && snapshotHasBody(snapshot, gzipBody) && snapshotCanEndGzip()) {
        response.addHeaderLines(kGzipLine);
        if (response.flush()) snapshotSendGzip(response.connection(), snapshot, gzipBody, tail);
    } else if (response.flush() && snapshotSend(response.connection(), snapshot, body) &&
               !tail.empty()) {
        response.send(tail);
    }
    net::setCork(response.connection(), false);
}

// The console's own family, which the poller's snapshot cannot know: it counts in the memory
// that the log writer shares with every process, up to the moment this child was forked.
std::string logMetrics() {
    MetricsFamily dropped{"rigwarden_log_lines_dropped_total", "counter",
                          "Console lines dropped because the console was not read in time."};
    dropped.sample({}, static_cast<double>(logLinesDropped()));
    std::string out;
    dropped.appendTo(out);
    return out;
}

}  // namespace

namespace {

// The device list's entity tag: the time of the snapshot it comes from, which no two snapshots
// share. Weak, since the plain and the compressed bodies are the same list but not the same
// bytes. Empty before the first snapshot.
std::string devicesTag(int snapshot) {
    std::optional<double> time = snapshot < 0 ? std::nullopt : snapshotTime(snapshot);
    if (!time) return "";
    char tag[64];
    std::snprintf(tag, sizeof tag, "W/\"%.6f\"", *time);
    return tag;
}

}  // namespace

void serveDevices(ResponseWriter& response, bool gzip, std::string_view ifNoneMatch) {
    std::string tag = devicesTag(snapshotHeld());
    std::string line = tag.empty() ? "" : "ETag: " + tag + "\r\n";
    // A client that holds this snapshot's list is told so, without the list.
    if (!tag.empty() && ifNoneMatchNames(ifNoneMatch, tag)) {
        std::string head = "HTTP/1.1 304 Not Modified\r\n" + std::string(kVaryLine) + line + "\r\n";
        net::writeAll(response.connection(), head.data(), head.size());
        return;
    }
    serveSnapshot(response, SnapshotBody::Devices, SnapshotBody::DevicesGzip, gzip, {}, line);
}

namespace {

// One part of the exposition (see snapshotMetricsPart), the series of this process (the
// console's and the actions' counts) with the fleet's in part 0.
void serveMetricsPart(ResponseWriter& response, const MetricsPart& part, bool gzip) {
    response.addHeaderLines(kVaryLine);
    std::string tail = part.part == 0 ? logMetrics() + actionMetrics() : std::string();
    int snapshot = snapshotHeld();
    if (snapshot < 0) {
        response.send(part.part == 0 ? renderMetrics(FleetSnapshot{}).append(tail) : "");
        return;
    }
    gzip = gzip && snapshotHasBody(snapshot, SnapshotBody::MetricsGzip) && snapshotCanEndGzip();
    if (gzip) response.addHeaderLines(kGzipLine);
    net::setCork(response.connection(), true);
    if (response.flush())
        snapshotSendMetricsPart(response.connection(), snapshot, part.part, part.parts, gzip, tail);
    net::setCork(response.connection(), false);
}

}  // namespace

void serveMetrics(ResponseWriter& response, bool gzip, std::string_view target) {
    std::optional<MetricsPart> part = metricsPartOf(target);
    if (!part) {
        // Answered as an error, so that the scraper marks the target down rather than taking
        // an empty or a doubled share of the fleet for the truth.
        std::string answer =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "part and parts: whole numbers, part below parts, parts at most " +
            std::to_string(kMaxMetricsParts) + "\n";
        net::writeAll(response.connection(), answer.data(), answer.size());
        return;
    }
    if (part->whole)
        return serveSnapshot(response, SnapshotBody::Metrics, SnapshotBody::MetricsGzip, gzip,
                             logMetrics() + actionMetrics());
    serveMetricsPart(response, *part, gzip);
}

void serveAsicTypes(ResponseWriter& response) {
    response.send(AsicTypeCatalog.dump());
}
