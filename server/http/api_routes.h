// The two JSON routes: the statistics document and the device-type catalog.
#pragma once

#include <string>

// Sends the statistics document; when the configuration cannot be used, sends the
// configuration error body instead and logs why.
void serveStats(int connection);

// Sends the compact catalog of device types.
void serveAsicTypes(int connection);

// The body answered when the collector fails: {"error":"CONFIG_INVALID","message":...}.
std::string configErrorBody(const std::string& message);
