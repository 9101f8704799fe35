// The API routes: the statistics document, the device list, the metrics and the catalog.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

// Sends the header at once (polling may take a while), then the statistics document; when
// the configuration cannot be used, the configuration error body instead, and logs why.
void serveStats(ResponseWriter& response);

// The device list and the Prometheus exposition of the latest snapshot, as the poller rendered
// them: no device is asked, so every client and scraper sees the same cycle at once. With
// gzip (the client accepts it) the body compressed once by the poller. The device list has an
// entity tag, its snapshot's; a client whose If-None-Match names it gets 304 and no body.
void serveDevices(ResponseWriter& response, bool gzip, std::string_view ifNoneMatch = {});
// The exposition whole, or the part that target's "part" and "parts" ask for (see
// metricsPartOf); a 400 answer when they name no part.
void serveMetrics(ResponseWriter& response, bool gzip, std::string_view target = "/metrics");

// Sends the compact catalog of device types.
void serveAsicTypes(ResponseWriter& response);

// The body answered when the collector fails: {"error":"CONFIG_INVALID","message":...}.
std::string configErrorBody(const std::string& message);
