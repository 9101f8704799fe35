#include "device/metrics.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "log/console_log.h"
#include "net/net.h"

namespace {

// A family's samples go to the spill in pieces of about this size; the rendering then holds
// at most one such buffer per family.
constexpr size_t kSpillPiece = 64 * 1024;

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string utf8Repaired(std::string_view text) {
    // The JSON library's replacing serialiser does the repair; its escapes are undone again.
    std::string valid = nlohmann::json(std::string(text))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(valid).get<std::string>();
}

void appendFormatEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
}

void appendLabelValue(std::string& out, std::string_view text) {
    // Nearly every value (names, addresses, URLs, firmware builds) has nothing to escape and
    // is appended whole, after one look at each byte.
    bool plain = true, quoted = false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) {
            plain = false;
            break;
        }
        quoted = quoted || c == '\\' || c == '"';
    }
    if (plain && !quoted) return void(out.append(text));
    if (plain) return appendFormatEscaped(out, text);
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
        auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value)).ptr;
        out.append(buf, end);
        return;
    }
    // Digits that read back as the same double, nearly always the fewest, by the JSON
    // library's Grisu conversion: several times faster than trying printf precisions until
    // one reads back, and, unlike std::to_chars, without libm. Called as its serializer calls
    // it, so the text is what dump() gives, without the value, serializer and string that
    // dump() makes for every number of a fleet's texts.
    if (!std::isfinite(value)) return void(out.append("null"));
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

std::string metricsNumber(double value) {
    std::string out;
    appendMetricsNumber(out, value);
    return out;
}

MetricsFamily::MetricsFamily(std::string_view name, std::string_view type, std::string_view help,
                             Sign sign)
    : name_(name), type_(type), help_(help), sign_(sign) {}

const std::vector<MetricsCollector>& metricsCollectors() {
    static const std::vector<MetricsCollector> collectors = {
        {"states", {}, "rigwarden_device_state at 0 for each of the six other states"},
        {"windows",
         {"rigwarden_device_hashrate_hashes_per_second"},
         "one hashrate per window the device names (5 for an Avalon, up to 8)"},
        {"counters",
         {"rigwarden_device_accepted_shares_total", "rigwarden_device_rejected_shares_total",
          "rigwarden_device_hardware_errors_total", "rigwarden_device_accepted_difficulty_total",
          "rigwarden_device_rejected_difficulty_total"},
         "5 counters"},
        {"temperatures", {}, "the average (and environment) sensors of the device's temperature"},
        {"boards",
         {"rigwarden_board_temperature_celsius", "rigwarden_board_hashrate_hashes_per_second",
          "rigwarden_board_failed_chips"},
         "up to 4 per hash board (3 boards: 9 to 12)"},
        {"fans",
         {"rigwarden_device_fan_rpm", "rigwarden_device_fan_duty_ratio"},
         "one per fan, and the duty (4 fans: 5)"},
        {"pools",
         {"rigwarden_pool_up", "rigwarden_pool_active",
          "rigwarden_pool_last_share_timestamp_seconds"},
         "up to 3 per configured pool"},
        {"details",
         {"rigwarden_device_nominal_hashrate_hashes_per_second",
          "rigwarden_device_hashrate_nominal_ratio", "rigwarden_device_uptime_seconds",
          "rigwarden_device_poll_duration_seconds"},
         "4"},
    };
    return collectors;
}

const std::vector<std::string_view>& optionalMetricsFamilies() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const MetricsCollector& c : metricsCollectors())
            all.insert(all.end(), c.families.begin(), c.families.end());
        return all;
    }();
    return names;
}

bool MetricsChoice::collects(std::string_view collector) const {
    return all || std::find(extra.begin(), extra.end(), collector) != extra.end();
}

bool MetricsChoice::renders(std::string_view family) const {
    const auto& optional = optionalMetricsFamilies();
    if (all || std::find(optional.begin(), optional.end(), family) == optional.end() ||
        std::find(extra.begin(), extra.end(), family) != extra.end())
        return true;
    for (const MetricsCollector& c : metricsCollectors())
        if (collects(c.name) &&
            std::find(c.families.begin(), c.families.end(), family) != c.families.end())
            return true;
    return false;
}

void MetricsFamily::sample(std::string_view labels, std::string_view moreLabels, double value) {
    if (!on_ || !std::isfinite(value) || (value < 0 && sign_ == Sign::NonNegative)) return;
    samples_.append(name_);
    if (!labels.empty() || !moreLabels.empty()) {
        samples_.push_back('{');
        samples_.append(labels);
        if (!labels.empty() && !moreLabels.empty()) samples_.push_back(',');
        samples_.append(moreLabels).push_back('}');
    }
    samples_.push_back(' ');
    appendMetricsNumber(samples_, value);
    samples_.push_back('\n');
    if (spill_ == nullptr || samples_.size() < kSpillPiece) return;
    // Kept in memory when the spill cannot take it: a larger heap, never a lost sample.
    if (auto extent = spill_->keep(samples_)) {
        extents_.push_back(*extent);
        samples_.clear();
    }
}

void MetricsFamily::appendTo(std::string& out) const {
    writeTo([&](std::string_view piece) { out.append(piece); });
}

std::string MetricsFamily::head() const {
    std::string head;
    head.append("# HELP ").append(name_).append(" ").append(help_).append("\n");
    head.append("# TYPE ").append(name_).append(" ").append(type_).append("\n");
    return head;
}

void MetricsFamily::writeSamplesTo(const TextSink& sink) const {
    for (const auto& extent : extents_) spill_->writeTo(extent, sink);
    if (!samples_.empty()) sink(samples_);
}

void MetricsFamily::writeTo(const TextSink& sink) const {
    if (samples_.empty() && extents_.empty()) return;
    sink(head());
    writeSamplesTo(sink);
}

MetricsSpill::MetricsSpill() : fd_(::memfd_create("rigwarden-metrics", MFD_CLOEXEC)) {}

std::optional<std::pair<uint64_t, uint64_t>> MetricsSpill::keep(std::string_view bytes) {
    if (!fd_.valid()) return std::nullopt;
    uint64_t at = end_;
    // Whatever part was written of a piece that failed is simply not used.
    if (!net::writeAllAt(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)))
        return std::nullopt;
    end_ += bytes.size();
    return std::make_pair(at, static_cast<uint64_t>(bytes.size()));
}

void MetricsSpill::writeTo(std::pair<uint64_t, uint64_t> extent, const TextSink& sink) const {
    std::string piece;
    auto [offset, left] = extent;
    while (left > 0) {
        piece.resize(static_cast<size_t>(std::min<uint64_t>(left, kSpillPiece)));
        ssize_t n = ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A text with a hole would be published as if whole.
        if (n <= 0)
            throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                    "cannot read the spilled samples");
        sink(std::string_view(piece.data(), static_cast<size_t>(n)));
        offset += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
    }
}
