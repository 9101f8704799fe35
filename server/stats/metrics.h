// The Prometheus route's text: the exposition format (version 0.0.4) of the devices' figures,
// and the poll that gathers them, every device at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/summary.h"

// At most this many device exchanges are in flight at once in one scrape: dead devices cost
// their 3 s connect bound side by side instead of one after the other, while a scrape of a
// large fleet still holds a bounded number of descriptors.
constexpr size_t kMetricsMaxInFlight = 64;

// One polled device as the exposition shows it.
struct DeviceMetrics {
    std::string name, address, type;
    DeviceSummary summary;
    double pollSeconds = 0;
};

// What a scrape found: whether the configuration could be used, the devices polled, and how
// long the whole poll took.
struct ScrapeResult {
    bool configValid = true;
    std::vector<DeviceMetrics> devices;
    double pollSeconds = 0;
};

// A label value as the format writes it: backslash, double quote and line feed escaped, bytes
// that are not valid UTF-8 replaced by U+FFFD.
std::string metricsLabelValue(std::string_view text);

// A sample value: the shortest text that reads back as the same double.
std::string metricsNumber(double value);

// The whole exposition text, HELP and TYPE lines for every family that has samples. Devices
// without a figure get no sample for it, never a made-up 0.
std::string writeMetrics(const ScrapeResult& scrape);

// Reads asics.json afresh and polls every "A1066" device concurrently (at most
// kMetricsMaxInFlight at once), writing each device's console dialogue as one block when its
// exchange ends; fills scrape. A configuration that cannot be used throws ConfigError. Before
// each device is started it asks clientGone(); once that says true it stops and returns false.
bool collectMetrics(ScrapeResult& scrape, const std::function<bool()>& clientGone);
