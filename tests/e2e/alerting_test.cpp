// Alerting end to end with the shipped configurations: rigwarden polling minersim devices,
// Debian's Prometheus with the shipped rules, Debian's Alertmanager with the shipped routes and
// inhibitions, and a webhook receiver of the test, all on loopback; and the many-sites setup
// with three Prometheus servers. Every duration of the shipped files is divided by kScale so
// that a test takes seconds: the timings of the shipped settings are measured by
// bench/alerting.py.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "harness.h"

using namespace harness;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kScale = 20;
const std::string kPrometheus = "/usr/bin/prometheus";
const std::string kAlertmanager = "/usr/bin/prometheus-alertmanager";
// The shipped receiver, replaced by the test's own.
const std::string kShippedWebhook = "http://127.0.0.1:9095/rigwarden-alerts";

// The text with every duration of a timing setting (for:, scrape_interval:, group_wait:, ...)
// and of a range selector ([10m]) divided by kScale, to at least 1 s.
std::string scaled(const std::string& text) {
    static const std::regex duration(
        R"(((?:for|keep_firing_for|scrape_interval|scrape_timeout|evaluation_interval|group_wait|group_interval|repeat_interval): |\[)(\d+)([smh]))");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), duration), end; it != end; ++it) {
        const std::smatch& m = *it;
        int unit = m[3] == "h" ? 3600 : m[3] == "m" ? 60 : 1;
        int seconds = std::max(1, std::stoi(m[2]) * unit / kScale);
        out.append(last, m[0].first).append(m[1].str() + std::to_string(seconds) + "s");
        last = m[0].second;
    }
    return out.append(last, text.cend());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string deployFile(const std::string& name) {
    return readFile(DEPLOY_DIR "/" + name);
}
std::string loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::string curl(const std::string& arguments) {
    return shellOutput("curl -s --max-time 2 " + arguments + " 2>/dev/null");
}

bool ready(int port) {
    return curl("-o /dev/null -w '%{http_code}' http://" + loopback(port) + "/-/ready") == "200";
}

// Debian's Prometheus or Alertmanager on loopback, in its own directory. It takes a port of
// the kernel's choosing and names it in its log, so no other process can take the port first.
struct Monitor {
    Monitor(const std::string& program, const std::string& config,
            const std::vector<std::pair<std::string, std::string>>& files = {}) {
        dir.write("config.yml", config);
        for (const auto& [name, text] : files) dir.write(name, text);
        std::vector<std::string> argv = {program, "--config.file=" + dir.file("config.yml"),
                                         "--web.listen-address=127.0.0.1:0"};
        if (program == kPrometheus) {
            // Its resending of firing and resolved alerts to Alertmanager, every minute by
            // default, is scaled with the rest.
            argv.insert(argv.end(),
                        {"--storage.tsdb.path=" + dir.file("data"),
                         "--rules.alert.resend-delay=" + std::to_string(60 / kScale) + "s"});
        } else {
            // No cluster: nothing listens beyond the web port, nothing looks up peers.
            argv.insert(argv.end(),
                        {"--storage.path=" + dir.file("data"),
                         "--cluster.listen-address=", "--web.external-url=http://127.0.0.1/"});
        }
        ProcessOptions options;
        options.cwd = dir.path();
        process = std::make_unique<Process>(argv, options);
        const std::string marker = "msg=\"Listening on\" address=127.0.0.1:";
        if (process->waitForErr(marker, 20s)) {
            std::string err = process->err();
            port = std::atoi(err.c_str() + err.find(marker) + marker.size());
        }
        if (port == 0 || !eventually([&] { return ready(port); }, 20s))
            throw std::runtime_error(program + " did not start: " + process->err().substr(0, 2000));
    }
    // The result vector of an instant query, empty when there is none or the query failed.
    json query(const std::string& promql) const {
        json answer = json::parse(curl("-G http://" + loopback(port) + "/api/v1/query " +
                                       "--data-urlencode 'query=" + promql + "'"),
                                  nullptr, false);
        if (!answer.is_object() || answer.value("status", "") != "success") return json::array();
        return answer["data"]["result"];
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<Process> process;
};

// A webhook receiver on loopback: keeps every notification that Alertmanager posts, with the
// moment it arrived.
class WebhookReceiver {
  public:
    struct Notification {
        json body;
        Clock::time_point arrived;
    };

    WebhookReceiver() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("webhook receiver cannot listen");
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~WebhookReceiver() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://" + loopback(port_) + "/alerts"; }
    std::vector<Notification> notifications() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notifications_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 50) != 1) continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request = readRequest(client);
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            close(client);
            json body = json::parse(bodyOf(request), nullptr, false);
            std::lock_guard<std::mutex> lock(mutex_);
            if (body.is_object()) notifications_.push_back({body, Clock::now()});
        }
    }
    // The head and as much body as Content-Length gives, within 5 s.
    static std::string readRequest(int client) {
        std::string request;
        char buf[8192];
        auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::smatch m;
                std::regex length("[Cc]ontent-[Ll]ength: *(\\d+)");
                std::string header = request.substr(0, head);
                size_t want = std::regex_search(header, m, length) ? std::stoul(m[1]) : 0;
                if (request.size() >= head + 4 + want) break;
            }
            pollfd waiting{client, POLLIN, 0};
            if (poll(&waiting, 1, 100) != 1) continue;
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        return request;
    }

    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Notification> notifications_;
};

// The alerts of all notifications so far with this status (firing, resolved), as
// "alertname device" texts, and the first arrival of each.
std::map<std::string, Clock::time_point> alertsOf(const WebhookReceiver& receiver,
                                                  const std::string& status = "firing") {
    std::map<std::string, Clock::time_point> alerts;
    for (const auto& n : receiver.notifications())
        for (const auto& alert : n.body["alerts"]) {
            if (alert.value("status", "") != status) continue;
            const json& labels = alert["labels"];
            std::string key = labels.value("alertname", "") + " " + labels.value("device", "");
            alerts.emplace(key, n.arrived);
        }
    return alerts;
}

// The same for the alerts of devices alone.
std::set<std::string> deviceAlertsOf(const WebhookReceiver& receiver,
                                     const std::string& status = "firing") {
    std::set<std::string> keys;
    for (const auto& [key, arrived] : alertsOf(receiver, status))
        if (key.back() != ' ') keys.insert(key);
    return keys;
}

// The labels of the first firing alert named alertname for device in the notifications.
json firingLabels(const WebhookReceiver& receiver, const std::string& alertname,
                  const std::string& device) {
    for (const auto& n : receiver.notifications())
        for (const auto& alert : n.body["alerts"])
            if (alert.value("status", "") == "firing" &&
                alert["labels"].value("alertname", "") == alertname &&
                alert["labels"].value("device", "") == device)
                return alert["labels"];
    return json::object();
}

// Alertmanager with the shipped configuration, scaled, sending to receiver.
std::unique_ptr<Monitor> shippedAlertmanager(const WebhookReceiver& receiver) {
    std::string config =
        replaced(scaled(deployFile("alertmanager.yml")), kShippedWebhook, receiver.url());
    return std::make_unique<Monitor>(kAlertmanager, config);
}

// One site's Prometheus with the shipped files, scaled, scraping rigwarden and sending to
// Alertmanager on the given ports.
std::unique_ptr<Monitor> shippedPrometheus(int rigwardenPort, int alertmanagerPort) {
    std::string config = replaced(
        replaced(scaled(deployFile("prometheus.yml")), "localhost:9070", loopback(rigwardenPort)),
        "localhost:9093", loopback(alertmanagerPort));
    return std::make_unique<Monitor>(
        kPrometheus, config,
        std::vector<std::pair<std::string, std::string>>{
            {"rigwarden.rules.yml", scaled(deployFile("rigwarden.rules.yml"))}});
}

std::string deviceEntry(const std::string& address, const std::string& site,
                        const std::string& rack) {
    return json{{"type", "A1066"}, {"address", address}, {"site", site}, {"rack", rack}}.dump();
}

// asics.json of the devices given as name and description, polling every 2 s (the shortest
// interval) so that deaths show soon.
std::string fastConfig(const std::vector<std::pair<std::string, std::string>>& devices) {
    std::string text = manualConfig(devices);
    return "{\"interval\":2," + text.substr(1);
}

}  // namespace

TEST(Alerting, ScalingTheShippedTimingsKeepsTheirProportions) {
    EXPECT_EQ(scaled("for: 1m\nkeep_firing_for: 5m\nx[10m] < y[2m]\ngroup_wait: 30s\n"
                     "repeat_interval: 4h\nscrape_timeout: 10s\nsummary: 5m"),
              "for: 3s\nkeep_firing_for: 15s\nx[30s] < y[6s]\ngroup_wait: 1s\n"
              "repeat_interval: 720s\nscrape_timeout: 1s\nsummary: 5m");
}

// A device that stops answering reaches the operator once, as MiningDeviceDown with its site,
// rack and address, and its neighbour stays quiet; a broken asics.json then raises its own
// alert and resolves nothing.
TEST(Alerting, ADeadDeviceReachesTheWebhookOnceAndABrokenConfigurationDoesNotResolveIt) {
    std::string dying = freeDeviceAddress(), healthy = freeDeviceAddress();
    auto dyingSim = std::make_unique<MinerSim>(std::vector<std::string>{dying + ":4028"});
    MinerSim healthySim({healthy + ":4028"});
    Server rigwarden(ServerFiles{
        {{"asics.json", fastConfig({{"rig-a", deviceEntry(dying, "north", "r7")},
                                    {"rig-b", deviceEntry(healthy, "north", "r8")}})}}});
    WebhookReceiver receiver;
    auto alertmanager = shippedAlertmanager(receiver);
    auto prometheus = shippedPrometheus(rigwarden.port, alertmanager->port);

    ASSERT_TRUE(eventually(
        [&] { return prometheus->query("rigwarden_device_up{site=\"north\"} == 1").size() == 2; },
        30s))
        << prometheus->process->err().substr(0, 3000);
    // Until its first scrape (the scrape manager starts its targets within 5 s) Prometheus
    // has no rigwarden, which the scaled RigwardenDown may have called down meanwhile.
    EXPECT_TRUE(eventually([&] { return prometheus->query("ALERTS").empty(); }, 20s))
        << prometheus->query("ALERTS").dump();

    dyingSim.reset();
    auto died = Clock::now();
    ASSERT_TRUE(eventually([&] { return alertsOf(receiver).count("MiningDeviceDown rig-a"); }, 60s))
        << prometheus->query("ALERTS").dump() << alertmanager->process->err().substr(0, 3000);
    auto latency =
        std::chrono::duration<double>(alertsOf(receiver)["MiningDeviceDown rig-a"] - died).count();
    std::cout << "device death to notification: " << latency << " s (durations divided by "
              << kScale << ", rigwarden polling every 2 s)\n";
    RecordProperty("death_to_notification_seconds", std::to_string(latency));

    json labels = firingLabels(receiver, "MiningDeviceDown", "rig-a");
    EXPECT_EQ(labels.value("site", ""), "north");
    EXPECT_EQ(labels.value("rack", ""), "r7");
    EXPECT_EQ(labels.value("address", ""), dying);
    EXPECT_EQ(labels.value("severity", ""), "critical");
    // One fault, one alert: nothing else of rig-a, nothing of rig-b.
    std::set<std::string> deviceAlerts;
    for (const auto& [key, arrived] : alertsOf(receiver))
        if (key.find(" rig-") != std::string::npos) deviceAlerts.insert(key);
    EXPECT_EQ(deviceAlerts, std::set<std::string>{"MiningDeviceDown rig-a"});

    // A broken asics.json: the poller keeps the last good one, so rig-a keeps its series and
    // stays down; the notification says what is wrong with the file.
    rigwarden.put("asics.json", "{\"mode\":\"manual\",");
    ASSERT_TRUE(
        eventually([&] { return alertsOf(receiver).count("RigwardenConfigInvalid "); }, 30s));
    std::string description;
    for (const auto& n : receiver.notifications())
        for (const auto& alert : n.body["alerts"])
            if (alert["labels"].value("alertname", "") == "RigwardenConfigInvalid")
                description = alert["annotations"].value("description", "");
    EXPECT_NE(description.find("parse error at line 1, column 18"), std::string::npos)
        << description;
    EXPECT_EQ(prometheus->query("rigwarden_device_up{device=\"rig-a\"} == 0").size(), 1u);
    EXPECT_EQ(
        prometheus->query("ALERTS{alertname=\"MiningDeviceDown\",alertstate=\"firing\"}").size(),
        1u);
    // The figures of the last good configuration are true: a device that dies meanwhile is
    // told as soon as any other.
    healthySim.process.reset();
    EXPECT_TRUE(eventually([&] { return alertsOf(receiver).count("MiningDeviceDown rig-b"); }, 60s))
        << prometheus->query("ALERTS").dump();
    // (RigwardenDown of the first seconds, before the first scrape, may have resolved.)
    EXPECT_EQ(deviceAlertsOf(receiver, "resolved"), std::set<std::string>{});
}

// rigwarden away for longer than any of the rules' holding times (in the shipped relations:
// 8 minutes): the devices whose faults remain are neither resolved nor paged again, and the
// one mended meanwhile is resolved once figures show it.
TEST(Alerting, AnOutageOfRigwardenResolvesOnlyTheDeviceMendedMeanwhile) {
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"hot", "MiningDeviceHot"},
        {"status=E", "MiningDeviceError"},
        {"deadpools", "MiningDeviceNoPoolAlive"},
        {"hwerrors=3.1", "MiningDeviceHardwareErrorsHigh"},
        // Its exchange ends only at the reply bound: after the restart rigwarden answers for
        // seconds with devices listed and not read yet, as with a slow or hung device.
        {"hang", "MiningDeviceDown"}};
    std::vector<std::string> simArgs;
    std::vector<std::pair<std::string, std::string>> devices;
    std::set<std::string> expected;
    for (const auto& [mode, alert] : faults) {
        std::string address = freeDeviceAddress();
        simArgs.push_back(address + ":4028=" + mode);
        devices.emplace_back(mode, deviceEntry(address, "north", "r1"));
        expected.insert(alert + " " + mode);
    }
    devices.emplace_back("off", deviceEntry(freeDeviceAddress(), "north", "r1"));
    expected.insert("MiningDeviceDown off");
    std::string mendable = freeDeviceAddress();
    devices.emplace_back("mended", deviceEntry(mendable, "north", "r1"));
    expected.insert("MiningDeviceHot mended");
    MinerSim sim(simArgs);
    auto mendableSim = std::make_unique<MinerSim>(std::vector<std::string>{mendable + ":4028=hot"});
    Server rigwarden(ServerFiles{{{"asics.json", fastConfig(devices)}}});
    WebhookReceiver receiver;
    auto alertmanager = shippedAlertmanager(receiver);
    auto prometheus = shippedPrometheus(rigwarden.port, alertmanager->port);
    ASSERT_TRUE(eventually([&] { return deviceAlertsOf(receiver) == expected; }, 90s))
        << prometheus->query("ALERTS").dump();

    ProcessOptions options;
    options.cwd = rigwarden.cwd;
    rigwarden.process.reset();
    auto stopped = Clock::now();
    // While rigwarden is away the hot device is mended: minersim serves it healthy.
    mendableSim.reset();
    mendableSim = std::make_unique<MinerSim>(std::vector<std::string>{mendable + ":4028"});
    ASSERT_TRUE(eventually([&] { return alertsOf(receiver).count("RigwardenDown "); }, 30s));
    std::this_thread::sleep_until(stopped + 8min / kScale);
    rigwarden.process = std::make_unique<Process>(
        std::vector<std::string>{RIGWARDEN_BIN, "-p", std::to_string(rigwarden.port)}, options);
    ASSERT_TRUE(rigwarden.process->waitForOut("HTTP server started on", 10s));

    ASSERT_TRUE(eventually(
        [&] { return alertsOf(receiver, "resolved").count("MiningDeviceHot mended"); }, 60s))
        << prometheus->query("ALERTS").dump();
    // Every group has had its group_interval since: a false "resolved" or a second page
    // would have gone out by now.
    std::this_thread::sleep_for(2 * 2min / kScale);
    EXPECT_EQ(deviceAlertsOf(receiver, "resolved"),
              std::set<std::string>{"MiningDeviceHot mended"});
    std::map<std::string, int> pages;
    for (const auto& n : receiver.notifications())
        for (const auto& alert : n.body["alerts"])
            if (alert.value("status", "") == "firing" && alert["labels"].contains("device"))
                ++pages[alert["labels"].value("device", "")];
    for (const auto& [device, count] : pages) EXPECT_EQ(count, 1) << device;
}

// Each fault that minersim can play raises exactly its own alert from the shipped rules, read
// from rigwarden's real exposition; a healthy device raises none.
TEST(Alerting, EveryFaultRaisesItsOwnAlertAndNoOther) {
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"ok", ""},
        {"hot", "MiningDeviceHot"},
        {"fanstop", "MiningDeviceFanStopped"},
        {"boarddown", "MiningDeviceBoardDown"},
        {"boardmissing", "MiningDeviceBoardDown"},
        {"psfault", "MiningDevicePowerFault"},
        {"deadpools", "MiningDeviceNoPoolAlive"},
        {"noshare", "MiningDeviceNoShare"},
        {"hashing=0", "MiningDeviceNotHashing"},
        {"current=60", "MiningDeviceHashrateLow"},
        {"hwerrors=3.1", "MiningDeviceHardwareErrorsHigh"},
        {"rejects=5.98", "MiningDeviceRejectsHigh"},
        {"status=E", "MiningDeviceError"},
    };
    std::vector<std::string> simArgs;
    std::vector<std::pair<std::string, std::string>> devices;
    std::map<std::string, std::set<std::string>> expected;
    for (const auto& [mode, alert] : faults) {
        std::string address = freeDeviceAddress();
        simArgs.push_back(address + ":4028" + (mode == "ok" ? "" : "=" + mode));
        devices.emplace_back(mode, deviceEntry(address, "north", "r1"));
        expected[mode] = alert.empty() ? std::set<std::string>{} : std::set<std::string>{alert};
    }
    devices.emplace_back("off", deviceEntry(freeDeviceAddress(), "north", "r1"));
    expected["off"] = {"MiningDeviceDown"};
    devices.emplace_back("typo", json{{"type", "a1066"}, {"address", freeDeviceAddress()}}.dump());
    expected["typo"] = {"MiningDeviceNotPolled"};
    MinerSim sim(simArgs);
    Server rigwarden(ServerFiles{{{"asics.json", fastConfig(devices)}}});
    std::string config =
        replaced(scaled(deployFile("prometheus.yml")), "localhost:9070", loopback(rigwarden.port));
    int nowhere = 0;
    config = replaced(config, "localhost:9093", loopback(closedLoopbackPort(&nowhere)));
    Monitor prometheus(kPrometheus, config,
                       {{"rigwarden.rules.yml", scaled(deployFile("rigwarden.rules.yml"))}});

    std::map<std::string, std::set<std::string>> firing;
    auto firingByDevice = [&] {
        firing.clear();
        for (const auto& mode : expected) firing[mode.first];
        for (const auto& series : prometheus.query("ALERTS{alertstate=\"firing\",device!=\"\"}"))
            firing[series["metric"].value("device", "")].insert(
                series["metric"].value("alertname", ""));
        return firing == expected;
    };
    // The longest condition, 10 minutes scaled to 30 s, decides how long this takes.
    EXPECT_TRUE(eventually(firingByDevice, 60s));
    for (const auto& [device, alerts] : expected) EXPECT_EQ(firing[device], alerts) << device;
    close(nowhere);
}

// The shipped inhibitions: alerts posted to Alertmanager at once, and which of them reach the
// receiver.
TEST(Alerting, InhibitionsLeaveOneNotificationPerFault) {
    WebhookReceiver receiver;
    auto alertmanager = shippedAlertmanager(receiver);
    struct Case {
        std::string alertname, site, instance, device;
        bool delivered;
    };
    const std::vector<Case> cases = {
        // rigwarden rw1 is down: its device alerts wait (whatever site asics.json gives them),
        // another rigwarden's do not
        {"RigwardenDown", "main", "rw1:9070", "", true},
        {"MiningDeviceHot", "north", "rw1:9070", "d1", false},
        {"MiningDeviceHot", "north", "rw2:9070", "d2", true},
        // rw3's asics.json is unusable: it polls with the last good one, whose figures are true
        {"RigwardenConfigInvalid", "north", "rw3:9070", "", true},
        {"MiningDeviceDown", "north", "rw3:9070", "d3", true},
        // a device that does not answer says nothing of its fans
        {"MiningDeviceDown", "north", "rw2:9070", "d4", true},
        {"MiningDeviceFanStopped", "north", "rw2:9070", "d4", false},
        // one that does not hash has no low hashrate, but its power fault stands
        {"MiningDeviceNotHashing", "north", "rw2:9070", "d5", true},
        {"MiningDeviceHashrateLow", "north", "rw2:9070", "d5", false},
        {"MiningDevicePowerFault", "north", "rw2:9070", "d5", true},
        // a dark site: nothing else of it
        {"RigwardenSiteDark", "south", "prometheus-south:9090", "", true},
        {"RigwardenDown", "south", "rw9:9070", "", false},
        {"RigwardenPartDown", "south", "rw9:9070", "", false},
        {"RigwardenPollingOff", "south", "rw9:9070", "", false},
        {"MiningDeviceDown", "south", "rw9:9070", "d9", false},
    };
    json alerts = json::array();
    for (const Case& c : cases) {
        json labels = {{"alertname", c.alertname},
                       {"site", c.site},
                       {"job", "rigwarden"},
                       {"instance", c.instance},
                       {"severity", "critical"}};
        if (!c.device.empty()) labels["device"] = c.device;
        alerts.push_back({{"labels", labels}});
    }
    TempDir files;
    files.write("alerts.json", alerts.dump());
    curl("-XPOST -H 'Content-Type: application/json' --data @" + files.file("alerts.json") +
         " http://" + loopback(alertmanager->port) + "/api/v2/alerts");

    std::set<std::string> expected;
    for (const Case& c : cases)
        if (c.delivered) expected.insert(c.alertname + " " + c.device);
    auto delivered = [&] {
        std::set<std::string> keys;
        for (const auto& [key, arrived] : alertsOf(receiver)) keys.insert(key);
        return keys;
    };
    ASSERT_TRUE(eventually([&] { return delivered().size() >= expected.size(); }, 20s));
    // Every group has flushed once its group_wait passed; one more lets a stray one show.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(delivered(), expected);
}

// Two sites, each with its rigwarden and Prometheus, federated by a central Prometheus that
// holds each site's recorded sums (not its devices' series) with their site and raises
// RigwardenSiteDark when one goes dark.
TEST(Sites, TheCentralPrometheusHoldsEverySiteAndSeesOneGoDark) {
    struct Site {
        std::string name, device;
        std::unique_ptr<Server> rigwarden;
        std::unique_ptr<Monitor> prometheus;
    };
    std::vector<Site> sites;
    int nowhere = 0;
    int closedPort = closedLoopbackPort(&nowhere);
    for (const auto& [name, device] : {std::pair{"site-a", "a1"}, std::pair{"site-b", "b1"}}) {
        // The device has nothing at its address: rigwarden reports it, unanswered.
        Site site{name, device,
                  std::make_unique<Server>(ServerFiles{
                      {{"asics.json", fastConfig({{device, deviceJson(freeDeviceAddress())}})}}}),
                  nullptr};
        std::string config =
            replaced(scaled(readFile(DEPLOY_DIR "/sites/site.yml")), "site-a", name);
        config = replaced(config, "localhost:9070", loopback(site.rigwarden->port));
        config = replaced(config, "alertmanager.example:9093", loopback(closedPort));
        site.prometheus = std::make_unique<Monitor>(
            kPrometheus, config,
            std::vector<std::pair<std::string, std::string>>{
                {"rigwarden.rules.yml", scaled(deployFile("rigwarden.rules.yml"))},
                {"site.rules.yml", scaled(readFile(DEPLOY_DIR "/sites/site.rules.yml"))}});
        sites.push_back(std::move(site));
    }
    std::string central = scaled(readFile(DEPLOY_DIR "/sites/central.yml"));
    central =
        replaced(central, "prometheus.site-a.example:9090", loopback(sites[0].prometheus->port));
    central =
        replaced(central, "prometheus.site-b.example:9090", loopback(sites[1].prometheus->port));
    central = replaced(central, "alertmanager.example:9093", loopback(closedPort));
    Monitor centralPrometheus(
        kPrometheus, central,
        {{"central.rules.yml", scaled(readFile(DEPLOY_DIR "/sites/central.rules.yml"))}});

    // Each site's one device is unreachable: counted under its site, centrally.
    const std::string unreachable = "site:rigwarden_devices:count_by_state{state=\"unreachable\"}";
    std::map<std::string, double> unreachableBySite;
    ASSERT_TRUE(eventually(
        [&] {
            unreachableBySite.clear();
            for (const auto& series : centralPrometheus.query(unreachable))
                unreachableBySite[series["metric"].value("site", "")] =
                    std::stod(series["value"][1].get<std::string>());
            return unreachableBySite.size() == 2;
        },
        30s))
        << centralPrometheus.process->err().substr(0, 3000);
    EXPECT_EQ(unreachableBySite, (std::map<std::string, double>{{"site-a", 1}, {"site-b", 1}}));
    EXPECT_FALSE(centralPrometheus.query("site_rack:rigwarden_devices:count_by_state").empty());
    // The devices' own series stay at their sites.
    EXPECT_TRUE(centralPrometheus.query("rigwarden_device_up").empty());
    EXPECT_TRUE(centralPrometheus.query("ALERTS{alertname=\"RigwardenSiteDark\"}").empty());

    sites[1].prometheus.reset();
    auto dark = Clock::now();
    auto darkSites = [&] {
        std::set<std::string> names;
        for (const auto& series : centralPrometheus.query(
                 "ALERTS{alertname=\"RigwardenSiteDark\",alertstate=\"firing\"}"))
            names.insert(series["metric"].value("site", ""));
        return names;
    };
    ASSERT_TRUE(eventually([&] { return !darkSites().empty(); }, 30s));
    std::cout << "site dark to firing: "
              << std::chrono::duration<double>(Clock::now() - dark).count()
              << " s (durations divided by " << kScale << ")\n";
    EXPECT_EQ(darkSites(), std::set<std::string>{"site-b"});
    // site-a still reports its sums.
    EXPECT_FALSE(
        centralPrometheus.query("site:rigwarden_devices:count_by_state{site=\"site-a\"}").empty());
    close(nowhere);
}

TEST(Compression, AFleetOfManyDeviceGroupsIsReadWholeByPrometheusCurlAndPython) {
    // Three groups of devices, half of them slow to answer, so that snapshots are made while
    // replies arrive and later ones keep the pieces of groups that did not change.
    std::vector<std::string> simArgs;
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 300; ++i) {
        devices.emplace_back("rig" + std::to_string(i), freeDeviceAddress());
        simArgs.push_back(devices.back().second + ":4028" + (i >= 150 ? "=slow" : ""));
    }
    MinerSim sim(simArgs);
    Server rigwarden(ServerFiles{{{"asics.json", a1066Config(devices, 3)}}});
    std::string config =
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: rigwarden\n    static_configs:\n"
        "      - targets: ['" +
        loopback(rigwarden.port) + "']\n";
    Monitor prometheus(kPrometheus, config);
    // Prometheus asks for gzip by default; a stream it cannot read would fail the scrape.
    EXPECT_TRUE(eventually(
        [&] {
            auto ok = prometheus.query("count(rigwarden_device_state{state=\"ok\"} == 1)");
            return !ok.empty() && ok[0]["value"][1] == "300";
        },
        30s))
        << prometheus.query("up").dump();
    EXPECT_TRUE(eventually([&] { return prometheus.query("up == 1").size() == 1; }, 5s));

    // Between two cycles (of 3 s) the snapshot stays: each client reads the one the plain
    // request read, compressed.
    TempDir out;
    std::string base = "http://" + loopback(rigwarden.port);
    for (const char* target : {"/api/devices", "/metrics"}) {
        bool same = eventually(
            [&] {
                std::string get = "curl -s --max-time 5 " + base + target;
                std::string plain = shellOutput(get + " -o " + out.file("plain") + " && " + get +
                                                " --compressed -o " + out.file("curl") + " && " +
                                                get + " -H 'Accept-Encoding: gzip' -o " +
                                                out.file("gz") + " && echo done");
                if (plain.find("done") == std::string::npos) return false;
                std::string python = shellOutput(
                    "python3 -c 'import gzip, sys; sys.stdout.buffer.write(gzip.decompress("
                    "open(sys.argv[1], \"rb\").read()))' " +
                    out.file("gz") + " > " + out.file("python") + " && echo done");
                std::string text = readFile(out.file("plain"));
                return text.size() > 100000 && python.find("done") != std::string::npos &&
                       readFile(out.file("curl")) == text && readFile(out.file("python")) == text;
            },
            20s);
        EXPECT_TRUE(same) << target;
    }
}
