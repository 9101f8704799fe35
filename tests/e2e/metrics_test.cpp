// The Prometheus route, served from the poller's snapshot of minersim devices, checked by
// promtool and scraped by a real Prometheus on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <map>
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

// The samples of an instant query to the Prometheus on loopback port, each by key(its
// labels); none when it did not answer.
std::map<std::string, double> promQuery(int port, const std::string& promql,
                                        const std::function<std::string(json)>& key) {
    std::string out =
        shellOutput("curl -s --max-time 2 -G http://127.0.0.1:" + std::to_string(port) +
                    "/api/v1/query --data-urlencode " + "'query=" + promql + "'");
    auto parsed = json::parse(out, nullptr, false);
    std::map<std::string, double> values;
    if (!parsed.is_object() || parsed.value("status", "") != "success") return values;
    for (const auto& r : parsed["data"]["result"])
        values[key(r["metric"])] = std::stod(r["value"][1].get<std::string>());
    return values;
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
        return promQuery(promPort, promql,
                         [](const json& labels) { return labels.value("device", ""); });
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

TEST(Prometheus, TheShippedJobScrapesEveryDeviceOnceInParts) {
    std::string a = freeDeviceAddress(), b = freeDeviceAddress(), off = freeDeviceAddress();
    MinerSim sim({a + ":4028", b + ":4028"});
    Server server;
    server.put("asics.json", a1066Config({{"rack1-a", a}, {"rack1-b", b}, {"rack1-off", off}}, 2));
    std::string port = std::to_string(server.port);
    // A part that is none is an error, so that Prometheus marks its target down.
    for (const char* bad :
         {"/metrics?part=8&parts=8", "/metrics?parts=8", "/metrics?part=x&parts=2"})
        EXPECT_EQ(httpGet(server.port, bad).rfind("HTTP/1.1 400 ", 0), 0u) << bad;
    // The server's own series in part 0 alone, as the fleet's.
    for (const char* family :
         {"rigwarden_log_lines_dropped_total", "rigwarden_devices_configured"}) {
        EXPECT_TRUE(metricSample(scrape(server, "/metrics?part=0&parts=2"), family)) << family;
        EXPECT_FALSE(metricSample(scrape(server, "/metrics?part=1&parts=2"), family)) << family;
    }

    // The shipped job and rules as they are, but every second and on this server.
    TempDir prom;
    std::string job = readFile(DEPLOY_DIR "/prometheus.yml");
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        for (size_t at; (at = job.find(from)) != std::string::npos;)
            job.replace(at, from.size(), to);
    };
    replaceAll("localhost:9070", "127.0.0.1:" + port);
    replaceAll("localhost:9093", "127.0.0.1:" + std::to_string(freeLoopbackPort()));
    replaceAll("_interval: 15s", "_interval: 1s");
    replaceAll("scrape_timeout: 10s", "scrape_timeout: 1s");
    prom.write("prometheus.yml", job);
    prom.write("rigwarden.rules.yml", readFile(DEPLOY_DIR "/rigwarden.rules.yml"));
    int promPort = freeLoopbackPort();
    Process prometheus({"/usr/bin/prometheus", "--config.file=" + prom.file("prometheus.yml"),
                        "--storage.tsdb.path=" + prom.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(promPort)});
    // Each answer's samples by their labels, without the name, the job and the instance.
    auto query = [&](const std::string& promql) {
        return promQuery(promPort, promql, [](json labels) {
            for (const char* name : {"__name__", "job", "instance"}) labels.erase(name);
            return labels.dump();
        });
    };
    std::map<std::string, double> up, devices;
    bool arrived = eventually(
        [&] {
            up = query("up{job=\"rigwarden\"}");
            devices = query("count by (device) (rigwarden_device_up)");
            return up.size() == 8 && devices.size() == 3;
        },
        60s);
    ASSERT_TRUE(arrived) << prometheus.err().substr(0, 2000);
    for (int part = 0; part < 8; ++part)
        EXPECT_EQ(up["{\"part\":\"" + std::to_string(part) + "\"}"], 1) << part;
    for (const char* device : {"rack1-a", "rack1-b", "rack1-off"})
        EXPECT_EQ(devices["{\"device\":\"" + std::string(device) + "\"}"], 1) << device;
    // No figure keeps the part it came from.
    EXPECT_EQ(query("count({job=\"rigwarden\",part!=\"\",__name__!~\"up|scrape_.+\"})"),
              (std::map<std::string, double>{}));
    prometheus.kill(SIGTERM);
    EXPECT_EQ(prometheus.wait(20s), 0);
}
