// Writing the Prometheus exposition (text format 0.0.4): label values, sample values and
// families with their HELP and TYPE lines; and, until the fleet poller serves /metrics, the
// per-scrape poll of every device.
#pragma once

#include <functional>
#include <optional>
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

// A label value as the format writes it, safe to show on a terminal: bytes that are not valid
// UTF-8 replaced by U+FFFD, control bytes (C0, DEL and the C1 controls U+0080 to U+009F) as
// the console escapes them (\x1B, \r, ...), then backslash and double quote escaped. So the
// value reads back as the console shows the same text, and the body holds no control byte
// but its line ends.
std::string metricsLabelValue(std::string_view text);

// Appends name="value" to labels, after a comma when labels already holds one; value escaped
// as metricsLabelValue does.
void appendMetricsLabel(std::string& labels, std::string_view name, std::string_view value);

// A sample value: the shortest text that reads back as the same double, whole numbers as
// plain integers.
std::string metricsNumber(double value);
void appendMetricsNumber(std::string& out, double value);

// One metric family: its samples gather as they come, and appendTo writes the family with its
// HELP and TYPE lines once, before them. Non-finite values give no sample, nor do negative
// ones unless the family measures something that can be below zero (a temperature).
class MetricsFamily {
  public:
    enum class Sign { NonNegative, Any };
    MetricsFamily(std::string_view name, std::string_view type, std::string_view help,
                  Sign sign = Sign::NonNegative);

    // labels and moreLabels: label texts as appendMetricsLabel builds them, empty for none.
    void sample(std::string_view labels, double value) { sample(labels, {}, value); }
    void sample(std::string_view labels, std::string_view moreLabels, double value);
    // An absent figure gives no sample.
    void sample(std::string_view labels, const std::optional<double>& value) {
        if (value) sample(labels, {}, *value);
    }
    // Writes nothing for a family without samples.
    void appendTo(std::string& out) const;

  private:
    std::string_view name_, type_, help_;
    Sign sign_;
    std::string samples_;
};

// The whole exposition text, HELP and TYPE lines for every family that has samples. Devices
// without a figure get no sample for it, never a made-up 0.
std::string writeMetrics(const ScrapeResult& scrape);

// Reads asics.json afresh and polls every "A1066" device concurrently (at most
// kMetricsMaxInFlight at once), writing each device's console dialogue as one block when its
// exchange ends; fills scrape. A configuration that cannot be used throws ConfigError. Before
// each device is started it asks clientGone(); once that says true it stops and returns false.
bool collectMetrics(ScrapeResult& scrape, const std::function<bool()>& clientGone);
