#include "stats/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "stats/summary.h"

namespace {

// A text with its zero bytes.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

const std::string kText =
    "STATUS=S,When=1797748509,Code=11,Msg=Summary,Description=cgminer 4.9.2|"
    "SUMMARY,Elapsed=3600,MHS av=80000000.12,MHS 30s=79000000.50,MHS 1m=79500000.00,"
    "Accepted=2700,Rejected=7,Hardware Errors=1,Utility=45.00|";

}  // namespace

TEST(MetricsLabel, ValuesAreEscapedRepairedAndFreeOfControlBytes) {
    struct Case {
        std::string text, label;
    } cases[] = {
        {"rack1-a", "rack1-a"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"a\\b\"c", "a\\\\b\\\"c"},
        // Control bytes read back as the console shows them, the format's own escapes on top.
        {"a\nb\rc\td", R"(a\\nb\\rc\\td)"},
        {bytes("nul\0esc\x1b[2Jdel\x7f"), R"(nul\\x00esc\\x1B[2Jdel\\x7F)"},
        {"csi\xc2\x9b"
         "2J nel\xc2\x85",
         R"(csi\\xC2\\x9B2J nel\\xC2\\x85)"},
        // Invalid UTF-8 becomes U+FFFD, a stray C1 byte included.
        {"bad \xff\xc3( \x9b", "bad \xef\xbf\xbd\xef\xbf\xbd( \xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(metricsLabelValue(c.text), c.label) << c.text;
    std::string labels;
    appendMetricsLabel(labels, "device", "a\"");
    appendMetricsLabel(labels, "site", "");
    EXPECT_EQ(labels, "device=\"a\\\"\",site=\"\"");
}

TEST(MetricsNumber, ShortestTextThatReadsBack) {
    for (const auto& [value, text] :
         {std::pair{1.0, "1"}, std::pair{0.0, "0"}, std::pair{-3.0, "-3"}, std::pair{0.25, "0.25"},
          std::pair{80000000.12 * 1e6, "80000000120000"},
          std::pair{0.1 + 0.2, "0.30000000000000004"}, std::pair{1766239200.1, "1766239200.1"},
          std::pair{1e16, "1e+16"}, std::pair{2.5e-7, "2.5e-07"}})
        EXPECT_EQ(metricsNumber(value), text) << text;
}

TEST(MetricsFamily, HeadOnceAndNoSampleThatIsNotANumberOrBelowZero) {
    MetricsFamily counter{"x_total", "counter", "Things."};
    counter.sample("device=\"a\"", 2);
    counter.sample("device=\"b\"", "pool=\"0\"", 3.5);
    counter.sample({}, std::optional<double>());
    for (double bad : {-1.0, double(NAN), double(INFINITY)}) counter.sample("device=\"c\"", bad);
    MetricsFamily temperature{"t_celsius", "gauge", "Degrees.", MetricsFamily::Sign::Any};
    temperature.sample({}, -12.5);
    temperature.sample({}, -double(INFINITY));
    MetricsFamily empty{"e", "gauge", "Nothing."};
    std::string out;
    for (const MetricsFamily* f : {&counter, &empty, &temperature}) f->appendTo(out);
    EXPECT_EQ(out,
              "# HELP x_total Things.\n# TYPE x_total counter\n"
              "x_total{device=\"a\"} 2\nx_total{device=\"b\",pool=\"0\"} 3.5\n"
              "# HELP t_celsius Degrees.\n# TYPE t_celsius gauge\nt_celsius -12.5\n");
}

TEST(Metrics, ExpositionHasEveryFamilyWithSamplesAndNoMadeUpValues) {
    ScrapeResult scrape;
    DeviceMetrics answering{"rack1-a", "192.0.2.10", "A1066", readSummary(kText), 0.5};
    DeviceMetrics off{"rack\"2", "192.0.2.11", "A1066", readSummary(""), 3};
    scrape.devices = {answering, off};
    scrape.pollSeconds = 3.25;
    std::string text = writeMetrics(scrape);
    for (const char* line : {
             "# TYPE rigwarden_device_up gauge\n",
             "rigwarden_device_up{device=\"rack1-a\"} 1\n",
             "rigwarden_device_up{device=\"rack\\\"2\"} 0\n",
             "rigwarden_device_info{device=\"rack1-a\",address=\"192.0.2.10\",type=\"A1066\","
             "firmware=\"cgminer 4.9.2\"} 1\n",
             "rigwarden_device_info{device=\"rack\\\"2\",address=\"192.0.2.11\",type=\"A1066\","
             "firmware=\"\"} 1\n",
             "rigwarden_device_hashrate_hashes_per_second{device=\"rack1-a\",window=\"30s\"} "
             "79000000500000\n",
             "# TYPE rigwarden_device_accepted_shares_total counter\n",
             "rigwarden_device_accepted_shares_total{device=\"rack1-a\"} 2700\n",
             "rigwarden_device_rejected_shares_total{device=\"rack1-a\"} 7\n",
             "rigwarden_device_hardware_errors_total{device=\"rack1-a\"} 1\n",
             "rigwarden_device_uptime_seconds{device=\"rack1-a\"} 3600\n",
             "rigwarden_device_poll_duration_seconds{device=\"rack\\\"2\"} 3\n",
             "rigwarden_devices_configured 2\n",
             "rigwarden_config_valid 1\n",
             "rigwarden_poll_duration_seconds 3.25\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The device that is off has no figures, not zeros.
    EXPECT_EQ(text.find("shares_total{device=\"rack\\\"2\"}"), std::string::npos);
    EXPECT_EQ(text.find("hashes_per_second{device=\"rack\\\"2\""), std::string::npos);

    ScrapeResult invalid;
    invalid.configValid = false;
    EXPECT_EQ(writeMetrics(invalid),
              "# HELP rigwarden_config_valid 1 when asics.json could be used, 0 when it could "
              "not.\n# TYPE rigwarden_config_valid gauge\nrigwarden_config_valid 0\n"
              "# HELP rigwarden_poll_duration_seconds How long this scrape's poll of all devices "
              "took.\n# TYPE rigwarden_poll_duration_seconds gauge\n"
              "rigwarden_poll_duration_seconds 0\n");
}
