#include "stats/metrics.h"

#include <gtest/gtest.h>

#include "stats/summary.h"

namespace {

const std::string kText =
    "STATUS=S,When=1797748509,Code=11,Msg=Summary,Description=cgminer 4.9.2|"
    "SUMMARY,Elapsed=3600,MHS av=80000000.12,MHS 30s=79000000.50,MHS 1m=79500000.00,"
    "Accepted=2700,Rejected=7,Hardware Errors=1,Utility=45.00|";

}  // namespace

TEST(Summary, ReadsTheTextAndTheJsonForm) {
    struct Figures {
        std::optional<double> accepted, rejected, hwErrors, elapsed;
    };
    struct Case {
        std::string reply;
        bool success;
        std::string description;
        std::vector<std::pair<std::string, double>> hashrates;
        Figures figures;  // none when {}
    } cases[] = {
        {kText,
         true,
         "cgminer 4.9.2",
         {{"av", 80000000.12}, {"30s", 79000000.5}, {"1m", 79500000}},
         {2700, 7, 1, 3600}},
        {R"({"STATUS":[{"STATUS":"S","When":1,"Code":11,"Msg":"Summary","Description":"bmminer 1.0"}],)"
         R"("SUMMARY":[{"Elapsed":60,"MHS av":100.25,"MHS 5s":99.5,"Accepted":3}],"id":1})",
         true,
         "bmminer 1.0",
         {{"av", 100.25}, {"5s", 99.5}},
         {3, {}, {}, 60}},
        // A value missing, or one that is no number, gives no figure.
        {"STATUS=S,Description=x|SUMMARY,Elapsed=,MHS av=fast,MHS 5s=12|",
         true,
         "x",
         {{"5s", 12}},
         {}},
        {"STATUS=E,When=1,Code=14,Msg=Invalid command,Description=cgminer 4.9.2|",
         false,
         "cgminer 4.9.2",
         {},
         {}},
        {"STATUS=S,When=\xff\xfe,Msg=\x01|SUMMARY,MHS av=\xe2\x82|\x7f\x80", false, "", {}, {}},
        {"", false, "", {}, {}},
        {"{\"STATUS\":[{\"STATUS\":\"S\"}],\"SUMMARY\":", false, "", {}, {}},
        {"SUMMARY,MHS av=5|", false, "", {{"av", 5}}, {}},
    };
    for (const auto& c : cases) {
        DeviceSummary s = readSummary(c.reply);
        EXPECT_EQ(s.success, c.success) << c.reply;
        EXPECT_EQ(s.description, c.description) << c.reply;
        EXPECT_EQ(s.hashratesMhs, c.hashrates) << c.reply;
        EXPECT_EQ(s.accepted, c.figures.accepted) << c.reply;
        EXPECT_EQ(s.rejected, c.figures.rejected) << c.reply;
        EXPECT_EQ(s.hardwareErrors, c.figures.hwErrors) << c.reply;
        EXPECT_EQ(s.elapsed, c.figures.elapsed) << c.reply;
    }
}

TEST(Summary, SplitsSectionsPairsAndTheFirstEquals) {
    auto sections = splitReplyText("A=1,B=x=y|SUMMARY,C=|");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], (ReplySection{{"A", "1"}, {"B", "x=y"}}));
    EXPECT_EQ(sections[1], (ReplySection{{"SUMMARY", ""}, {"C", ""}}));
    EXPECT_EQ(readNumber(" 12.50 "), 12.5);
    EXPECT_EQ(readNumber("12a"), std::nullopt);
    EXPECT_EQ(readNumber("nan"), std::nullopt);
}

TEST(Metrics, LabelValuesAreEscapedAndMadeValidUtf8) {
    EXPECT_EQ(metricsLabelValue("rack1-a"), "rack1-a");
    EXPECT_EQ(metricsLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    EXPECT_EQ(metricsLabelValue("bad \xff\xc3("), "bad \xef\xbf\xbd\xef\xbf\xbd(");
    EXPECT_EQ(metricsLabelValue("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(metricsNumber(1), "1");
    EXPECT_EQ(metricsNumber(0.25), "0.25");
    EXPECT_EQ(metricsNumber(80000000.12 * 1e6), "80000000120000");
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
