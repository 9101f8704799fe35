// The Prometheus route, served from the poller's snapshot of minersim devices, checked by
// promtool and scraped by a real Prometheus on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace harness;
using nlohmann::json;

namespace {

// Runs promtool's checks on a metrics text; returns what it printed, empty when all is well.
std::string promtoolProblems(const TempDir& dir, const std::string& text) {
    dir.write("metrics.txt", text);
    return shellOutput("promtool check metrics < " + dir.file("metrics.txt") + " 2>&1");
}

std::string scrape(const Server& server, const std::string& target = "/metrics") {
    std::string response = httpGet(server.port, target);
    EXPECT_EQ(response.rfind(kMetricsHead, 0), 0u) << response.substr(0, 200);
    return bodyOf(response);
}

}  // namespace

TEST(Metrics, TheSnapshotOfDevicesOfEveryKindPassesPromtool) {
    TempDir files;
    std::string good = freeDeviceAddress(), garbage = freeDeviceAddress(),
                slowWindow = freeDeviceAddress(), off = freeDeviceAddress();
    MinerSim sim({good + ":4028", garbage + ":4028=garbage", slowWindow + ":4028=window=30"});
    // Every collector, so that promtool sees every family.
    Server server(ServerFiles{
        {{"asics.json",
          withMetrics(
              a1066Config(
                  {{"good", good}, {"garbage", garbage}, {"thirty", slowWindow}, {"off", off}}, 2),
              R"("all")")}}});
    std::string text;
    ASSERT_TRUE(eventually(
        [&] {
            text = scrape(server, "/metrics?from=test");
            return metricSample(text, "rigwarden_devices_configured") == 4 &&
                   metricSample(text, "rigwarden_device_up{device=\"good\"}");
        },
        10s))
        << text;
    EXPECT_EQ(promtoolProblems(files, text), "") << text;
    // The garbage device's bytes must not break the text; whether it reads is the reading's.
    for (const auto& [device, up] :
         {std::pair{"good", 1}, std::pair{"thirty", 1}, std::pair{"off", 0}})
        EXPECT_EQ(metricSample(text, "rigwarden_device_up{device=\"" + std::string(device) + "\"}"),
                  up)
            << device;
    const std::string rate = "rigwarden_device_hashrate_hashes_per_second";
    EXPECT_TRUE(metricSample(text, rate + "{device=\"thirty\",window=\"30s\"}"));
    EXPECT_FALSE(metricSample(text, rate + "{device=\"thirty\",window=\"5s\"}"));
    EXPECT_EQ(metricSample(text, "rigwarden_config_valid"), 1);
    EXPECT_EQ(metricSample(text, "rigwarden_poll_interval_seconds"), 2);

    // Only this route changed: its neighbours keep their Content-Type lines.
    EXPECT_EQ(httpGet(server.port, "/metricsx"), kPageHead);
    EXPECT_EQ(httpGet(server.port, "/api/metrics"), kJsonHead);
}

TEST(Prometheus, ShippedConfigurationAndRulesPassPromtool) {
    std::string out =
        shellOutput("cd " DEPLOY_DIR
                    " && promtool check config prometheus.yml 2>&1 "
                    "&& promtool check rules rigwarden.rules.yml 2>&1 && echo ALL-OK");
    EXPECT_NE(out.find("ALL-OK"), std::string::npos) << out;
}

TEST(Prometheus, ARealPrometheusScrapesTheDevicesFigures) {
    std::string a = freeDeviceAddress(), b = freeDeviceAddress(), off = freeDeviceAddress();
    MinerSim sim({a + ":4028", b + ":4028=window=30"});
    Server server;
    server.put("asics.json", a1066Config({{"rack1-a", a}, {"rack1-b", b}, {"rack1-off", off}}, 2));

    TempDir prom;
    int promPort = freeLoopbackPort();
    prom.write("prometheus.yml",
               "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n  - job_name: rigwarden\n    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(server.port) + "']\n");
    Process prometheus({"/usr/bin/prometheus", "--config.file=" + prom.file("prometheus.yml"),
                        "--storage.tsdb.path=" + prom.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
    auto query = [&](const std::string& promql) {
        std::string out =
            shellOutput("curl -s --max-time 2 -G http://127.0.0.1:" + std::to_string(promPort) +
                        "/api/v1/query --data-urlencode " + "'query=" + promql + "'");
        auto parsed = json::parse(out, nullptr, false);
        std::map<std::string, double> values;
        if (!parsed.is_object() || parsed.value("status", "") != "success") return values;
        for (const auto& r : parsed["data"]["result"])
            values[r["metric"].value("device", "")] = std::stod(r["value"][1].get<std::string>());
        return values;
    };
    std::map<std::string, double> up, rate;
    bool arrived = eventually(
        [&] {
            up = query("rigwarden_device_up");
            rate = query("rigwarden_device_hashrate_current_hashes_per_second");
            return up.size() == 3 && rate.size() == 2;
        },
        60s);
    ASSERT_TRUE(arrived) << prometheus.err().substr(0, 2000);
    EXPECT_EQ(up["rack1-a"], 1);
    EXPECT_EQ(up["rack1-b"], 1);
    EXPECT_EQ(up["rack1-off"], 0);
    // minersim's devices hash at about 80 TH/s.
    for (const auto& [device, value] : rate) {
        EXPECT_GT(value, 60e12) << device;
        EXPECT_LT(value, 100e12) << device;
    }
    prometheus.kill(SIGTERM);
    EXPECT_EQ(prometheus.wait(20s), 0);
}
