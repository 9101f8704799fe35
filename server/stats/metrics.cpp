#include "stats/metrics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "stats/collector.h"

namespace {

// A label set: names and values in order.
using Labels = std::vector<std::pair<const char*, std::string>>;

struct Family {
    const char* name;
    const char* type;
    const char* help;
    std::vector<std::pair<Labels, double>> samples;
};

void writeFamily(std::string& out, const Family& family) {
    if (family.samples.empty()) return;
    out.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
    out.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
    for (const auto& [labels, value] : family.samples) {
        out.append(family.name);
        if (!labels.empty()) {
            out.push_back('{');
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) out.push_back(',');
                out.append(labels[i].first).append("=\"");
                out.append(metricsLabelValue(labels[i].second)).append("\"");
            }
            out.push_back('}');
        }
        out.append(" ").append(metricsNumber(value)).append("\n");
    }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string metricsLabelValue(std::string_view text) {
    // The JSON library's replacing serialiser does the UTF-8 repair; its escapes are undone
    // again where the exposition format wants the bytes themselves.
    std::string valid = nlohmann::json(std::string(text))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string repaired = nlohmann::json::parse(valid).get<std::string>();
    std::string out;
    for (char c : repaired) {
        if (c == '\\')
            out.append("\\\\");
        else if (c == '"')
            out.append("\\\"");
        else if (c == '\n')
            out.append("\\n");
        else
            out.push_back(c);
    }
    return out;
}

std::string metricsNumber(double value) {
    // The fewest digits that read back as the same double. (std::to_chars would do it too,
    // but it brings libm into the parent, whose every fork then copies a little more.)
    char buf[64];
    // Whole numbers (counters, most hashrates) as plain integers rather than "2.7e+03".
    if (value > -9e15 && value < 9e15 &&
        static_cast<double>(static_cast<long long>(value)) == value) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
        return buf;
    }
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

std::string writeMetrics(const ScrapeResult& scrape) {
    Family up{"rigwarden_device_up",
              "gauge",
              "1 when the device answered a summary with a success status, else 0.",
              {}};
    Family info{"rigwarden_device_info",
                "gauge",
                "The device's configured name, address, type and firmware; always 1.",
                {}};
    Family hashrate{"rigwarden_device_hashrate_hashes_per_second",
                    "gauge",
                    "The device's hashrate over each window that its reply has (av: since it "
                    "started).",
                    {}};
    Family accepted{
        "rigwarden_device_accepted_shares_total", "counter", "Shares the device had accepted.", {}};
    Family rejected{
        "rigwarden_device_rejected_shares_total", "counter", "Shares the device had rejected.", {}};
    Family hwErrors{"rigwarden_device_hardware_errors_total",
                    "counter",
                    "Hardware errors the device had counted.",
                    {}};
    Family uptime{"rigwarden_device_uptime_seconds",
                  "gauge",
                  "Seconds since the device's miner program started (Elapsed).",
                  {}};
    Family devicePoll{"rigwarden_device_poll_duration_seconds",
                      "gauge",
                      "How long this scrape's exchange with the device took.",
                      {}};
    Family configured{"rigwarden_devices_configured",
                      "gauge",
                      "Devices of type A1066 that asics.json lists for polling.",
                      {}};
    Family valid{"rigwarden_config_valid",
                 "gauge",
                 "1 when asics.json could be used, 0 when it could not.",
                 {}};
    Family poll{"rigwarden_poll_duration_seconds",
                "gauge",
                "How long this scrape's poll of all devices took.",
                {}};

    for (const DeviceMetrics& d : scrape.devices) {
        Labels device{{"device", d.name}};
        const DeviceSummary& s = d.summary;
        up.samples.push_back({device, s.success ? 1.0 : 0.0});
        info.samples.push_back({{{"device", d.name},
                                 {"address", d.address},
                                 {"type", d.type},
                                 {"firmware", s.description}},
                                1});
        for (const auto& [window, mhs] : s.hashratesMhs)
            hashrate.samples.push_back({{{"device", d.name}, {"window", window}}, mhs * 1e6});
        auto optional = [&](Family& family, const std::optional<double>& value) {
            if (value) family.samples.push_back({device, *value});
        };
        optional(accepted, s.accepted);
        optional(rejected, s.rejected);
        optional(hwErrors, s.hardwareErrors);
        optional(uptime, s.elapsed);
        devicePoll.samples.push_back({device, d.pollSeconds});
    }
    if (scrape.configValid)
        configured.samples.push_back({{}, static_cast<double>(scrape.devices.size())});
    valid.samples.push_back({{}, scrape.configValid ? 1.0 : 0.0});
    poll.samples.push_back({{}, scrape.pollSeconds});

    std::string out;
    for (const Family* family : {&up, &info, &hashrate, &accepted, &rejected, &hwErrors, &uptime,
                                 &devicePoll, &configured, &valid, &poll})
        writeFamily(out, *family);
    return out;
}

bool collectMetrics(ScrapeResult& scrape, const std::function<bool()>& clientGone) {
    auto start = std::chrono::steady_clock::now();
    scrape = ScrapeResult{};
    DevicePoll poll;
    if (!pollConfiguredDevices(poll, kMetricsMaxInFlight, MinerExchange::Logging::Block,
                               clientGone))
        return false;
    for (size_t i = 0; i < poll.exchanges.size(); ++i) {
        DeviceMetrics d;
        d.name = poll.plan.devices[i].name;
        d.address = poll.plan.devices[i].address;
        d.type = "A1066";
        d.summary = readSummary(poll.exchanges[i].reply());
        d.pollSeconds = std::chrono::duration<double>(poll.exchanges[i].duration()).count();
        scrape.devices.push_back(std::move(d));
    }
    scrape.pollSeconds = secondsSince(start);
    return true;
}
