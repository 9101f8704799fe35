// The two JSON routes: the statistics document and the device-type catalog.
#pragma once

#include <string>

#include "http/response.h"

// Sends the header at once (polling may take a while), then the statistics document; when
// the configuration cannot be used, the configuration error body instead, and logs why.
void serveStats(ResponseWriter& response);

// Polls every device at once and sends the Prometheus exposition of their figures in one
// write; when the configuration cannot be used, rigwarden_config_valid 0 and the same ERROR
// line as the statistics route.
void serveMetrics(ResponseWriter& response);

// Sends the compact catalog of device types.
void serveAsicTypes(ResponseWriter& response);

// The body answered when the collector fails: {"error":"CONFIG_INVALID","message":...}.
std::string configErrorBody(const std::string& message);
