// The Prometheus route against minersim devices, checked by promtool and scraped by a real
// Prometheus on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "harness.h"
#include "stats/miner_client.h"

using namespace harness;
using nlohmann::json;

namespace {

// The value of the sample whose name and labels are exactly head (e.g. `up{device="a"}`).
std::optional<double> sample(const std::string& text, const std::string& head) {
    size_t at = text.find("\n" + head + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::atof(text.c_str() + at + head.size() + 2);
}

// Runs promtool's checks on a metrics text; returns what it printed, empty when all is well.
std::string promtoolProblems(const TempDir& dir, const std::string& text) {
    dir.write("metrics.txt", text);
    return shellOutput("promtool check metrics < " + dir.file("metrics.txt") + " 2>&1");
}

}  // namespace

class Metrics : public ::testing::Test {
  protected:
    std::string scrape(const std::string& target = "/metrics") {
        std::string response = httpGet(server.port, target);
        EXPECT_EQ(response.rfind(kMetricsHead, 0), 0u) << response;
        return bodyOf(response);
    }
    Server server;
    TempDir files;
};

TEST_F(Metrics, DevicesOfEveryKindPassPromtoolWithTheirFigures) {
    std::string good = freeDeviceAddress(), garbage = freeDeviceAddress(),
                hung = freeDeviceAddress(), hung2 = freeDeviceAddress(),
                slowWindow = freeDeviceAddress(), off = freeDeviceAddress();
    files.write("reply",
                "STATUS=S,When=1,Code=11,Msg=Summary,Description=cgminer 4.9.2|SUMMARY,"
                "Elapsed=7200,MHS av=80000000.12,MHS 5s=79000000.50,Accepted=2700,"
                "Rejected=7,Hardware Errors=1|");
    MinerSim sim({good + ":4028=reply=" + files.file("reply"), garbage + ":4028=garbage",
                  hung + ":4028=hang", hung2 + ":4028=hang", slowWindow + ":4028=window=30"});
    server.put("asics.json", a1066Config({{"good", good},
                                          {"garbage", garbage},
                                          {"hung", hung},
                                          {"hung2", hung2},
                                          {"thirty", slowWindow},
                                          {"off", off}}));
    auto start = std::chrono::steady_clock::now();
    std::string text = scrape("/metrics?from=test");
    auto took = std::chrono::steady_clock::now() - start;
    // The two hung devices wait out their bound side by side, not one after the other.
    EXPECT_GE(took, kMinerExchangeTimeout);
    EXPECT_LT(took, kMinerExchangeTimeout + 4s);
    EXPECT_EQ(promtoolProblems(files, text), "") << text;

    for (const auto& [device, up] :
         {std::pair{"good", 1}, std::pair{"garbage", 0}, std::pair{"hung", 0},
          std::pair{"thirty", 1}, std::pair{"off", 0}})
        EXPECT_EQ(sample(text, "rigwarden_device_up{device=\"" + std::string(device) + "\"}"), up)
            << device;
    const std::string rate = "rigwarden_device_hashrate_hashes_per_second";
    EXPECT_DOUBLE_EQ(*sample(text, rate + "{device=\"good\",window=\"av\"}"), 80000000.12e6);
    EXPECT_DOUBLE_EQ(*sample(text, rate + "{device=\"good\",window=\"5s\"}"), 79000000.5e6);
    EXPECT_TRUE(sample(text, rate + "{device=\"thirty\",window=\"30s\"}").has_value());
    EXPECT_FALSE(sample(text, rate + "{device=\"thirty\",window=\"5s\"}").has_value());
    EXPECT_EQ(sample(text, "rigwarden_device_accepted_shares_total{device=\"good\"}"), 2700);
    EXPECT_EQ(sample(text, "rigwarden_device_rejected_shares_total{device=\"good\"}"), 7);
    EXPECT_EQ(sample(text, "rigwarden_device_hardware_errors_total{device=\"good\"}"), 1);
    EXPECT_EQ(sample(text, "rigwarden_device_uptime_seconds{device=\"good\"}"), 7200);
    EXPECT_NE(text.find("rigwarden_device_info{device=\"good\",address=\"" + good +
                        "\",type=\"A1066\",firmware=\"cgminer 4.9.2\"} 1\n"),
              std::string::npos);
    EXPECT_EQ(text.find("shares_total{device=\"off\"}"), std::string::npos);
    EXPECT_EQ(sample(text, "rigwarden_devices_configured"), 6);
    EXPECT_EQ(sample(text, "rigwarden_config_valid"), 1);
    EXPECT_GE(*sample(text, "rigwarden_device_poll_duration_seconds{device=\"hung\"}"), 10.0);

    // Each dialogue reaches the console as one block: the hung device's lines stand together.
    ASSERT_TRUE(server.process->waitForOut("IP: " + hung + "\n"));
    std::string out = server.process->out();
    EXPECT_NE(
        out.find("[INFO] IP: " + hung +
                 "\n[INFO] Port: 4028\n[INFO] Command: summary\n[INFO] Connected to the "
                 "server!\n[INFO] Awaiting server response...\n\x1b[33m[WARN] Timed out "
                 "waiting for reply\x1b[0m\n[INFO] Server: \n[INFO] -------------------------\n"),
        std::string::npos)
        << out;
}

TEST_F(Metrics, UnusableOrDisabledConfigurationsGiveOnlyRigwardensOwnFigures) {
    server.put("asics.json", "{\"mode\":\"manual\",");
    std::string broken = scrape();
    EXPECT_EQ(sample(broken, "rigwarden_config_valid"), 0);
    EXPECT_EQ(broken.find("rigwarden_device"), std::string::npos);
    EXPECT_EQ(promtoolProblems(files, broken), "") << broken;
    EXPECT_TRUE(
        server.process->waitForOut("[ERROR] Cannot collect stats: asics.json: parse error"));

    server.put("asics.json", R"({"mode":"auto"})");
    std::string disabled = scrape();
    EXPECT_EQ(sample(disabled, "rigwarden_config_valid"), 1);
    EXPECT_EQ(sample(disabled, "rigwarden_devices_configured"), 0);
    EXPECT_EQ(disabled.find("rigwarden_device_"), std::string::npos);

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
    server.put("asics.json", a1066Config({{"rack1-a", a}, {"rack1-b", b}, {"rack1-off", off}}));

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
            rate = query("rigwarden_device_hashrate_hashes_per_second{window=~\"5s|30s\"}");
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
