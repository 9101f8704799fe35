#include "device/device_config.h"

#include <gtest/gtest.h>

namespace {

// A plan in one line, so that a table row can state what it expects: "interval|name type
// known address site rack;..." with "-" for an empty text.
std::string planText(const PollPlan& plan) {
    auto text = [](const SharedText& s) { return s.empty() ? std::string("-") : s.str(); };
    std::string out = std::to_string(static_cast<int>(plan.intervalSeconds * 10)) + "|";
    for (const PolledDevice& d : plan.devices)
        out += d.name + " " + d.type + " " + (d.known ? "known" : "unknown") + " " +
               text(d.address) + " " + text(d.site) + " " + text(d.rack) + ";";
    return out;
}

std::string planOrError(const std::string& config) {
    try {
        return planText(planPolling(nlohmann::json::parse(config)));
    } catch (const ConfigError& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

TEST(DeviceConfig, PlansEveryDeviceWithItsTypeSiteRackAndTheInterval) {
    const std::string manual = R"({"mode":"manual",)";
    struct Case {
        std::string config, expected;
    } cases[] = {
        // Every device is listed in name order, a type rigwarden cannot poll as unknown (and
        // without an address then); the default interval is 10 s.
        {manual + R"("asics":{"b":{"type":"A1066","address":"192.0.2.2"},)"
                  R"("a":{"type":"a1066"},"c":{"type":"X19","address":"192.0.2.3"}}})",
         "100|a a1066 unknown - - -;b A1066 known 192.0.2.2 - -;c X19 unknown 192.0.2.3 - -;"},
        {manual + R"("interval":30,"asics":{"x":{"type":"A1066","address":"h",)"
                  R"("site":"Nord Ø","rack":"r7","colour":5}}})",
         "300|x A1066 known h Nord Ø r7;"},
        {manual + R"("asics":{"x":{"type":"A1066","address":"h","site":null,"rack":""}}})",
         "100|x A1066 known h - -;"},
        // The bounds are included, fractions allowed.
        {manual + R"("interval":2})", "20|"},
        {manual + R"("interval":3600})", "36000|"},
        {manual + R"("interval":2.5})", "25|"},
        {manual + R"("interval":null})", "100|"},
        // The interval is checked even while polling is off.
        {R"({"mode":"auto","interval":1.9})",
         "error: \"interval\" must be a number of seconds from 2 to 3600"},
        {manual + R"("interval":3601})",
         "error: \"interval\" must be a number of seconds from 2 to 3600"},
        {manual + R"("interval":"10"})",
         "error: \"interval\" must be a number of seconds from 2 to 3600"},
        {manual + R"("interval":true})",
         "error: \"interval\" must be a number of seconds from 2 to 3600"},
        {manual + R"("asics":{"x":{"type":"A1066","address":"h","site":3}}})",
         "error: Device \"x\": site must be a string"},
        {manual + R"("asics":{"x":{"type":"A1066","address":"h","rack":["r"]}}})",
         "error: Device \"x\": rack must be a string"},
        {manual + R"("asics":{"x":{"type":"X19","address":"h","rack":{}}}})",
         "error: Device \"x\": rack must be a string"},
        // The checks kept from before.
        {manual + R"("asics":{"x":{"type":"A1066"}}})",
         "error: Device \"x\": address must be a string"},
        {manual + R"("asics":{"x\n":{"type":1}}})",
         "error: Device \"x\\n\": type must be a string"},
        {manual + R"("asics":{"x":null}})", "error: Device \"x\": description must be an object"},
        {manual + R"("asics":[{"type":"X19"}]})", "100|"},
        {manual + R"("asics":[{"type":"A1066","address":"h"}]})",
         "error: \"asics\" must be an object whose keys name the devices"},
        {manual + R"("asics":"x"})", "error: \"asics\" must be an object"},
        {"[1]", "error: asics.json must hold a JSON object"},
    };
    for (const auto& c : cases) EXPECT_EQ(planOrError(c.config), c.expected) << c.config;
}

TEST(DeviceConfig, PollingIsOnlyForTheExactManualMode) {
    for (const auto& [config, enabled] :
         {std::pair{R"({"mode":"manual"})", true}, std::pair{R"({"mode":"Manual"})", false},
          std::pair{R"({})", false}, std::pair{"null", false}})
        EXPECT_EQ(planPolling(nlohmann::json::parse(config)).enabled, enabled) << config;
    // Without polling no device is listed, whatever "asics" holds.
    EXPECT_TRUE(
        planPolling(nlohmann::json::parse(R"({"asics":{"x":{"type":"A1066"}}})")).devices.empty());
}

// "metrics" chooses the collectors (or optional families) of /metrics; a name that is none of
// them is an error naming it, so that a typo does not silently leave a family out.
TEST(DeviceConfig, MetricsNamesTheOptionalFamiliesOrAll) {
    auto choice = [](const std::string& metrics) {
        try {
            MetricsChoice c =
                planPolling(nlohmann::json::parse(R"({"mode":"manual","metrics":)" + metrics + "}"))
                    .metrics;
            std::string text = c.all ? "all" : "default";
            for (const std::string& name : c.extra) text += " " + name;
            return text;
        } catch (const ConfigError& e) {
            std::string what = e.what();
            return "error: " + what.substr(0, what.find("; they are"));
        }
    };
    struct Case {
        std::string metrics, expected;
    } cases[] = {
        {"null", "default"},
        {R"("default")", "default"},
        {R"("all")", "all"},
        {"[]", "default"},
        {R"(["rigwarden_pool_active","rigwarden_device_uptime_seconds"])",
         "default rigwarden_pool_active rigwarden_device_uptime_seconds"},
        {R"(["pools","counters"])", "default pools counters"},
        {R"(["pool"])", R"(error: "metrics": "pool" is not a collector)"},
        {R"(["rigwarden_pool_activ"])",
         R"(error: "metrics": "rigwarden_pool_activ" is not a collector)"},
        // A default family is always there: naming it is a mistake worth saying.
        {R"(["rigwarden_device_up"])",
         R"(error: "metrics": "rigwarden_device_up" is not a collector)"},
        {"[1]", R"(error: "metrics": 1 is not a collector)"},
        {R"("All")", R"(error: "metrics" must be "default", "all" or an array of collectors )"
                     R"(and optional family names)"},
        {"true", R"(error: "metrics" must be "default", "all" or an array of collectors and )"
                 R"(optional family names)"},
    };
    for (const auto& c : cases) EXPECT_EQ(choice(c.metrics), c.expected) << c.metrics;
    // Without it, the default families.
    MetricsChoice none = planPolling(nlohmann::json::parse(R"({"mode":"manual"})")).metrics;
    EXPECT_FALSE(none.all);
    EXPECT_TRUE(none.extra.empty());
    EXPECT_TRUE(none.renders("rigwarden_device_up"));
    EXPECT_FALSE(none.renders("rigwarden_pool_active"));
    // A collector renders its families; the message lists the collectors.
    MetricsChoice pools =
        planPolling(nlohmann::json::parse(R"({"mode":"manual","metrics":["pools"]})")).metrics;
    EXPECT_TRUE(pools.renders("rigwarden_pool_active"));
    EXPECT_FALSE(pools.renders("rigwarden_board_failed_chips"));
    EXPECT_TRUE(pools.collects("pools"));
    EXPECT_FALSE(pools.collects("states"));
    try {
        planPolling(nlohmann::json::parse(R"({"mode":"manual","metrics":["x"]})"));
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("; they are states, windows, counters"),
                  std::string::npos)
            << e.what();
    }
}
