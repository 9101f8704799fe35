/*
 * Turns what a scrape found into Prometheus text, and runs the poll that a scrape is made from.
 * collectMetrics polls the devices and fills a ScrapeResult; writeMetrics then walks it once,
 * handing each figure to the MetricsFamily it belongs to. A family buffers its sample lines and
 * releases them in one piece under its HELP and TYPE lines, so figures can arrive device by device
 * while the text comes out family by family. Label text and numbers pass through the append
 * helpers, which write straight into the caller's string.
 */
#include "stats/metrics.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "log/console_log.h"
#include "stats/collector.h"

namespace {

// Uses the steady clock, so setting the system time during a poll cannot distort the result or
// make it negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Printable ASCII: nothing to repair or escape but the format's two characters.
bool isPlainText(std::string_view text) {
    // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // first test, or above 0x7E and fails the second.
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Lets text with control bytes but no high bytes skip the UTF-8 repair, since pure ASCII is valid
// UTF-8 already.
bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Round trip through JSON: dump writes a quoted string with invalid bytes replaced by U+FFFD, and
// parse removes the quotes and escapes that dump added. Without the replace handler, dump throws
// on invalid UTF-8.
std::string utf8Repaired(std::string_view text) {
    // The JSON library's replacing serialiser does the repair; its escapes are undone again.
    std::string valid = nlohmann::json(std::string(text))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(valid).get<std::string>();
}

// Must run last, on text whose control bytes are already escaped: it passes a line feed through
// unchanged, which would end the sample line early.
void appendFormatEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
}

// Works in three steps whose order matters: repair, console escape, format escape. An ESC byte
// first becomes the four characters \x1B, then its backslash is doubled to give \\x1B, which a
// reader of the format turns back into \x1B.
void appendLabelValue(std::string& out, std::string_view text) {
    if (isPlainText(text)) return appendFormatEscaped(out, text);
    // Escaped as the console does, so that a device's name or firmware text can neither act
    // on the terminal of someone reading /metrics nor break the line structure.
    std::string shown = logEscape(isAscii(text) ? text : utf8Repaired(text));
    appendFormatEscaped(out, shown);
}

}  // namespace

std::string metricsLabelValue(std::string_view text) {
    std::string out;
    appendLabelValue(out, text);
    return out;
}

// Only the value is escaped; name goes in as it is, so it must already be a valid label name. With
// labels holding device="a", adding window and av gives device="a",window="av".
void appendMetricsLabel(std::string& labels, std::string_view name, std::string_view value) {
    if (!labels.empty()) labels.push_back(',');
    labels.append(name).append("=\"");
    appendLabelValue(labels, value);
    labels.push_back('"');
}

void appendMetricsNumber(std::string& out, double value) {
    char buf[64];
    // Whole numbers (counters, most hashrates) as plain integers rather than "2.7e+03".
    if (value > -9e15 && value < 9e15 &&
        static_cast<double>(static_cast<long long>(value)) == value) {
        // to_chars writes no terminating zero, so the text is appended by its end pointer.
        auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value)).ptr;
        out.append(buf, end);
        return;
    }
    // The fewest digits that read back as the same double: a value that 15 significant digits
    // hold prints with its trailing zeros dropped, the others need 16 or 17. (std::to_chars of
    // a double would do it too, but it brings libm into the parent, whose every fork then
    // copies a little more.)
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    out.append(buf);
}

std::string metricsNumber(double value) {
    std::string out;
    appendMetricsNumber(out, value);
    return out;
}

// Keeps views, not copies, of the three texts: they must outlive the family, as the string
// literals in writeMetrics do.
MetricsFamily::MetricsFamily(std::string_view name, std::string_view type, std::string_view help,
                             Sign sign)
    : name_(name), type_(type), help_(help), sign_(sign) {}

void MetricsFamily::sample(std::string_view labels, std::string_view moreLabels, double value) {
    // Returning before anything is appended keeps a skipped value from leaving half a line, and
    // leaves a family with only skipped values empty, so appendTo omits its header too.
    if (!std::isfinite(value) || (value < 0 && sign_ == Sign::NonNegative)) return;
    samples_.append(name_);
    if (!labels.empty() || !moreLabels.empty()) {
        samples_.push_back('{');
        samples_.append(labels);
        // Each part carries its own inner commas; only the joint between two non-empty parts needs
        // one here.
        if (!labels.empty() && !moreLabels.empty()) samples_.push_back(',');
        samples_.append(moreLabels).push_back('}');
    }
    samples_.push_back(' ');
    appendMetricsNumber(samples_, value);
    samples_.push_back('\n');
}

void MetricsFamily::appendTo(std::string& out) const {
    if (samples_.empty()) return;
    out.append("# HELP ").append(name_).append(" ").append(help_).append("\n");
    out.append("# TYPE ").append(name_).append(" ").append(type_).append("\n");
    out.append(samples_);
}

std::string writeMetrics(const ScrapeResult& scrape) {
    MetricsFamily up{"rigwarden_device_up", "gauge",
                     "1 when the device answered a summary with a success status, else 0."};
    MetricsFamily info{"rigwarden_device_info", "gauge",
                       "The device's configured name, address, type and firmware; always 1."};
    MetricsFamily hashrate{"rigwarden_device_hashrate_hashes_per_second", "gauge",
                           "The device's hashrate over each window that its reply has (av: "
                           "since it started)."};
    MetricsFamily accepted{"rigwarden_device_accepted_shares_total", "counter",
                           "Shares the device had accepted."};
    MetricsFamily rejected{"rigwarden_device_rejected_shares_total", "counter",
                           "Shares the device had rejected."};
    MetricsFamily hwErrors{"rigwarden_device_hardware_errors_total", "counter",
                           "Hardware errors the device had counted."};
    MetricsFamily uptime{"rigwarden_device_uptime_seconds", "gauge",
                         "Seconds since the device's miner program started (Elapsed)."};
    MetricsFamily devicePoll{"rigwarden_device_poll_duration_seconds", "gauge",
                             "How long this scrape's exchange with the device took."};
    MetricsFamily configured{"rigwarden_devices_configured", "gauge",
                             "Devices of type A1066 that asics.json lists for polling."};
    MetricsFamily valid{"rigwarden_config_valid", "gauge",
                        "1 when asics.json could be used, 0 when it could not."};
    MetricsFamily poll{"rigwarden_poll_duration_seconds", "gauge",
                       "How long this scrape's poll of all devices took."};

    // One pass feeds all the per-device families. The device label is built once per device and
    // shared by its samples, which lets a query join them.
    for (const DeviceMetrics& d : scrape.devices) {
        std::string device;
        appendMetricsLabel(device, "device", d.name);
        const DeviceSummary& s = d.summary;
        // Written for a device that failed as well, so it shows as 0 instead of vanishing from the
        // output.
        up.sample(device, s.success ? 1.0 : 0.0);
        std::string details;
        appendMetricsLabel(details, "address", d.address);
        appendMetricsLabel(details, "type", d.type);
        appendMetricsLabel(details, "firmware", s.description);
        // The descriptive texts sit in labels on this one sample, whose value carries nothing; the
        // other families stay free of them, so a firmware change does not start new series there.
        info.sample(device, details, 1);
        for (const auto& [window, mhs] : s.hashratesMhs) {
            std::string label;
            appendMetricsLabel(label, "window", window);
            // From mega to single hashes per second: 2.5 becomes 2500000.
            hashrate.sample(device, label, mhs * 1e6);
        }
        accepted.sample(device, s.accepted);
        rejected.sample(device, s.rejected);
        hwErrors.sample(device, s.hardwareErrors);
        uptime.sample(device, s.elapsed);
        devicePoll.sample(device, d.pollSeconds);
    }
    // With an unusable configuration the device list says nothing about how many are configured,
    // so the family is left out rather than shown as 0.
    if (scrape.configValid) configured.sample({}, static_cast<double>(scrape.devices.size()));
    valid.sample({}, scrape.configValid ? 1.0 : 0.0);
    poll.sample({}, scrape.pollSeconds);

    std::string out;
    // This list alone decides what is written and in which order; a family missing from it would
    // gather samples that never appear. Pointers avoid copying the sample buffers.
    for (const MetricsFamily* family : {&up, &info, &hashrate, &accepted, &rejected, &hwErrors,
                                        &uptime, &devicePoll, &configured, &valid, &poll})
        family->appendTo(out);
    return out;
}

bool collectMetrics(ScrapeResult& scrape, const std::function<bool()>& clientGone) {
    auto start = std::chrono::steady_clock::now();
    // Clears whatever the caller's object held, so an early return or an exception leaves it
    // empty. configValid goes back to true and is not changed below.
    scrape = ScrapeResult{};
    DevicePoll poll;
    if (!pollConfiguredDevices(poll, kMetricsMaxInFlight, MinerExchange::Logging::Block,
                               clientGone))
        return false;
    // Exchanges and planned devices are matched by index, so both lists must keep the same order
    // and exchanges must not outnumber the devices.
    for (size_t i = 0; i < poll.exchanges.size(); ++i) {
        DeviceMetrics d;
        d.name = poll.plan.devices[i].name;
        d.address = poll.plan.devices[i].address;
        d.type = "A1066";
        d.summary = readSummary(poll.exchanges[i].reply());
        d.pollSeconds = std::chrono::duration<double>(poll.exchanges[i].duration()).count();
        scrape.devices.push_back(std::move(d));
    }
    // Taken after the replies are read, so it covers the whole call; with exchanges running side
    // by side it can be far less than the sum of the devices' own times.
    scrape.pollSeconds = secondsSince(start);
    return true;
}
