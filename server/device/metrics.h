// Writing the Prometheus exposition (text format 0.0.4): label values, sample values and
// families with their HELP and TYPE lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.h"

// Where a rendered text goes, piece by piece: a fleet's texts are tens or hundreds of
// megabytes, and are never held whole in the heap on their way into the snapshot.
using TextSink = std::function<void(std::string_view)>;

// A memory file that the families of one rendering spill their samples into once these
// outgrow a small buffer: the exposition lists each family's samples of every device
// together, so every family gathers its samples while the devices are visited once, and
// without a spill the whole exposition would sit in the heap until it is written out.
class MetricsSpill {
  public:
    MetricsSpill();
    // Where bytes were kept (offset, length); empty when they could not be (no memory file,
    // a full one): the family then keeps them in memory, as it would without a spill.
    std::optional<std::pair<uint64_t, uint64_t>> keep(std::string_view bytes);
    // Hands the bytes kept at an extent to sink, in bounded pieces; throws std::system_error
    // when they cannot be read back.
    void writeTo(std::pair<uint64_t, uint64_t> extent, const TextSink& sink) const;

  private:
    net::UniqueFd fd_;
    uint64_t end_ = 0;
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

// A sample value: a short text (nearly always the shortest) that reads back as the same
// double, whole numbers as plain integers. Also the numbers of the device list.
std::string metricsNumber(double value);
void appendMetricsNumber(std::string& out, double value);

// One metric family: its samples gather as they come, and appendTo writes the family with its
// HELP and TYPE lines once, before them. name, type and help are not copied: literals. Non-finite
// values give no sample, nor do negative ones unless the family measures something that can be
// below zero (a temperature).
// Which device series /metrics renders. By default the few per device that say which device
// needs attention and why, and every family the shipped alert rules read; the rest come in
// collectors (per board, per fan, per pool, per window, the counters, ...) that asics.json's
// "metrics" names, or "all" of them: at 100 000 devices each sample per device costs the
// scraping Prometheus 100 000 series.
struct MetricsChoice {
    bool all = false;
    std::vector<std::string> extra;  // collectors and optional families asked for by name
    bool renders(std::string_view family) const;
    // Whether a collector is chosen, for what it adds to a default family (the states at 0,
    // the average temperatures).
    bool collects(std::string_view collector) const;
};

// A named group of optional series, as an exporter's collectors are chosen: the optional
// families it renders, and what it adds per device, for the documentation's table.
struct MetricsCollector {
    std::string_view name;
    std::vector<std::string_view> families;
    std::string_view adds;
};
const std::vector<MetricsCollector>& metricsCollectors();

// The names of the optional families, collector by collector.
const std::vector<std::string_view>& optionalMetricsFamilies();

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
    void writeTo(const TextSink& sink) const;
    // The family's HELP and TYPE lines, which writeTo puts before its samples.
    std::string head() const;
    // The samples alone, as they gathered (nothing spilled when no spill was given).
    void writeSamplesTo(const TextSink& sink) const;
    // From now on, samples beyond a small buffer go to spill, which outlives the family's
    // writing.
    void spillTo(MetricsSpill* spill) { spill_ = spill; }
    std::string_view name() const { return name_; }
    // A family left out of the exposition takes no sample.
    void render(bool on) { on_ = on; }

  private:
    std::string_view name_, type_, help_;
    Sign sign_;
    bool on_ = true;
    std::string samples_;  // the samples not spilled, after those of extents_
    MetricsSpill* spill_ = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> extents_;
};
