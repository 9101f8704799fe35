// What the poller publishes is true at every moment: a reply cut short is no reading, one hung
// device holds no other, a slow name holds nothing, a configuration that hides devices says
// so, and a device's judgement agrees with its documentation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "device/device_types.h"
#include "device/miner_client.h"
#include "harness.h"
#include "poller/flapping.h"

using namespace harness;
using nlohmann::json;

namespace {

// How a scripted connection ends after its bytes.
enum class Ending { ZeroByte, Close, Reset };

struct Answer {
    std::string bytes;
    Ending ending = Ending::ZeroByte;
};

// A device on address:4028 that answers its n-th connection with the n-th answer of its script
// (the last one again once the script has run out), after reading the command.
class ScriptedDevice {
  public:
    ScriptedDevice(const std::string& address, std::vector<Answer> script)
        : script_(std::move(script)), listener_(deviceListener(address)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDevice() {
        running_ = false;
        thread_.join();
        ::close(listener_);
    }
    size_t served() const { return served_; }
    // When each connection was accepted.
    std::vector<std::chrono::steady_clock::time_point> accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }

  private:
    void serve() {
        while (running_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                accepted_.push_back(std::chrono::steady_clock::now());
            }
            char command[256];
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 2000) > 0) (void)::recv(fd, command, sizeof command, 0);
            const Answer& a = script_[std::min(served_.load(), script_.size() - 1)];
            std::string bytes = a.bytes;
            if (a.ending == Ending::ZeroByte) bytes.push_back('\0');
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (a.ending == Ending::Reset) {
                // Lets the bytes leave before the reset, which would otherwise drop them.
                std::this_thread::sleep_for(100ms);
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(fd);
            ++served_;
        }
    }
    std::vector<Answer> script_;
    int listener_;
    std::atomic<bool> running_{true};
    std::atomic<size_t> served_{0};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
    std::thread thread_;
};

json devicesOf(const Server& server) {
    return json::parse(bodyOf(httpGet(server.port, "/api/devices")), nullptr, false);
}

std::string metricsOf(const Server& server) {
    return bodyOf(httpGet(server.port, "/metrics"));
}

json deviceNamed(const json& snapshot, const std::string& name) {
    if (snapshot.is_object() && snapshot.contains("devices"))
        for (const auto& d : snapshot["devices"])
            if (d.value("name", "") == name) return d;
    return json();
}

// Waits for a snapshot in which every device has been asked; returns the last one seen. The
// bound is generous because the sanitizer suite on a loaded machine has taken over 10 s.
json judgedSnapshot(const Server& server, Millis timeout = 30s) {
    json snapshot;
    eventually(
        [&] {
            snapshot = devicesOf(server);
            return snapshot.is_object() && snapshot["counts"]["pending"] == 0;
        },
        timeout);
    return snapshot;
}

std::string fixture(const std::string& name) {
    return readFile(std::string(FIXTURES_DIR) + "/devices/" + name + ".reply");
}

// Options of a rigwarden with a stand-in library loaded, and the settings given. The
// sanitizers' runtime must come first among the libraries; the stand-in follows it.
ProcessOptions preloaded(const std::string& library, std::vector<std::string> env = {}) {
    ProcessOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = std::move(env);
    options.env.push_back("LD_PRELOAD=" + library);
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
    return options;
}

}  // namespace

TEST(FleetTruth, AReplyCutShortIsNoReadingAndNoCounterGoesDown) {
    const std::string whole = fixture("healthy");
    // Inside "MHS 30s=81234567.89": read as a reply, 812 MH/s instead of 81 TH/s.
    const std::string insideRate = whole.substr(0, whole.find("MHS 30s=") + 11);
    // Inside "Accepted=40211": read as a reply, a counter that went from 40211 to 40.
    const std::string insideCounter = whole.substr(0, whole.find("Accepted=40211") + 11);
    std::string address = freeDeviceAddress();
    ScriptedDevice device(address, {{whole, Ending::ZeroByte},
                                    {insideCounter, Ending::Reset},
                                    {insideRate, Ending::Close},
                                    {whole, Ending::ZeroByte}});
    Server server(
        ServerFiles{{{"asics.json", withMetrics(a1066Config({{"rig", address}}, 2), R"("all")")}}});
    const std::string accepted = "rigwarden_device_accepted_shares_total{device=\"rig\"}";
    std::vector<std::string> states;
    std::vector<json> cut;
    double lowestAccepted = 1e300;
    bool sawAccepted = false;
    ASSERT_TRUE(eventually(
        [&] {
            json d = deviceNamed(devicesOf(server), "rig");
            std::string metrics = metricsOf(server);
            if (auto a = metricSample(metrics, accepted)) {
                lowestAccepted = std::min(lowestAccepted, *a);
                sawAccepted = true;
            }
            std::string state = d.is_object() ? d.value("state", "") : "";
            if (state == "unreachable") cut.push_back(d);
            if (!state.empty() && state != "pending" && (states.empty() || states.back() != state))
                states.push_back(state);
            return device.served() >= 4 && state == "ok" && states.size() >= 3;
        },
        30s))
        << server.process->out();
    EXPECT_EQ(states, (std::vector<std::string>{"ok", "unreachable", "ok"}));
    EXPECT_FALSE(cut.empty());
    for (const json& d : cut) {
        EXPECT_EQ(d["failure"], "cut short") << d.dump();
        EXPECT_EQ(d["reasons"], json::array({"reply cut short"})) << d.dump();
        // None of the cut reply's figures is published.
        for (const char* figure : {"hashrate", "accepted", "uptime", "status", "program"})
            EXPECT_TRUE(d[figure].is_null() || d[figure] == "") << figure << " " << d.dump();
        EXPECT_EQ(d["temperature"]["max"], nullptr) << d.dump();
    }
    ASSERT_TRUE(sawAccepted);
    EXPECT_EQ(lowestAccepted, 40211);
    std::string out = server.process->out();
    EXPECT_EQ(countOf(out, "[ERROR] Device rig at " + address + " is unreachable: reply cut short"),
              1u)
        << out;
    EXPECT_EQ(countOf(out, "[INFO] Device rig at " + address + " is ok again"), 1u) << out;
}

TEST(FleetTruth, JudgementsAgreeWithTheirDocumentation) {
    std::string windowless = freeDeviceAddress(), older = freeDeviceAddress();
    std::string devices = std::string(FIXTURES_DIR) + "/devices/";
    MinerSim sim({windowless + ":4028=reply=" + devices + "no-window.reply",
                  older + ":4028=reply=" + devices + "version-without-firmware.reply"});
    Server server(ServerFiles{
        {{"asics.json", a1066Config({{"windowless", windowless}, {"older", older}}, 2)}}});
    json snapshot = judgedSnapshot(server);
    ASSERT_EQ(snapshot["counts"]["pending"], 0) << snapshot.dump();
    // A summary without a hashrate window is not ok, and says what is missing.
    json d = deviceNamed(snapshot, "windowless");
    EXPECT_EQ(d["state"], "not hashing") << d.dump();
    EXPECT_EQ(d["reasons"], json::array({"no hashrate window"}));
    // Its first reading is an event of its own kind, not a change from "not polled".
    ASSERT_FALSE(snapshot["events"].empty()) << snapshot.dump();
    EXPECT_EQ(snapshot["events"][0]["device"], "windowless");
    EXPECT_EQ(snapshot["events"][0]["from"], nullptr);
    EXPECT_EQ(snapshot["events"][0]["to"], "not hashing");
    std::string metrics = metricsOf(server);
    EXPECT_EQ(
        metricSample(metrics, R"(rigwarden_device_state{device="windowless",state="not hashing"})"),
        1)
        << metrics;
    // A version reply without a VERSION key still gives its program and version.
    EXPECT_EQ(metricSample(metrics, R"(rigwarden_device_info{device="older",address=")" + older +
                                        R"(",type="A1066",firmware="",model="",program="CGMiner",)"
                                        R"(program_version="4.9.2"})"),
              1)
        << metrics;
}

TEST(FleetTruth, AConfigurationThatHidesDevicesOrCostsTooMuchSaysSo) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    const std::string device = R"({"type":"A1066","address":")" + address + R"("})";
    struct Case {
        std::string name, config;
        bool valid, polling;
        size_t devices;
        std::string note, line;  // the config's note or message, and the console line
    } cases[] = {
        {"a name given twice",
         R"({"mode":"manual","interval":2,"asics":{"rig":{"type":"X"},"rig":)" + device + "}}",
         true, true, 1, R"(device "rig" is described more than once; the last description is used)",
         R"([WARN] asics.json: device "rig" is described more than once; the last description is used)"},
        {"a mode with a typo", R"({"mode":"Manual","interval":2,"asics":{"rig":)" + device + "}}",
         true, false, 0, R"("mode" is "Manual", not "manual": polling is off)",
         R"([WARN] asics.json: "mode" is "Manual", not "manual": polling is off)"},
        {"a long label",
         R"({"mode":"manual","asics":{"rig":{"type":"A1066","address":"1.2.3.4","site":")" +
             std::string(300, 's') + R"("}}})",
         false, true, 0, R"(Device "rig": site is longer than 256 bytes)",
         R"([ERROR] Cannot use asics.json: Device "rig": site is longer than 256 bytes)"},
        {"deep nesting", R"({"mode":"manual","x":)" + std::string(100000, '[') + "}", false, true,
         0, "asics.json is nested deeper than 16 levels",
         "[ERROR] Cannot use asics.json: it is nested deeper than 16 levels"},
        {"a huge file", R"({"mode":"manual","x":")" + std::string(33 << 20, 'x') + "\"}", false,
         true, 0, "asics.json is larger than 32 MiB",
         "[ERROR] Cannot use asics.json: it is larger than 32 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(ServerFiles{{{"asics.json", c.config}}});
        json snapshot = judgedSnapshot(server);
        ASSERT_EQ(snapshot["counts"]["pending"], 0) << snapshot.dump();
        EXPECT_EQ(snapshot["config"]["valid"], c.valid) << snapshot["config"].dump();
        EXPECT_EQ(snapshot["config"]["polling"], c.polling);
        EXPECT_EQ(snapshot["devices"].size(), c.devices);
        EXPECT_EQ(c.valid ? snapshot["config"]["notes"] : snapshot["config"]["message"],
                  c.valid ? json::array({c.note}) : json(c.note));
        std::string metrics = metricsOf(server);
        EXPECT_EQ(metricSample(metrics, "rigwarden_polling_enabled"), c.polling ? 1 : 0);
        EXPECT_EQ(metricSample(metrics, "rigwarden_config_valid"), c.valid ? 1 : 0);
        if (c.devices > 0) {
            EXPECT_EQ(deviceNamed(snapshot, "rig")["state"], "ok");
        }
        // Said once, however many cycles read it.
        EXPECT_TRUE(server.process->waitForOut(c.line, 5s)) << server.process->out();
        std::this_thread::sleep_for(c.polling && c.valid ? 2500ms : 0ms);
        EXPECT_EQ(countOf(server.process->out(), c.line), 1u) << server.process->out();
    }
}

// A device that answers every other poll is told as flapping once, with its count, and its
// further changes go unsaid, in the console and in the events alike; after a whole window of
// steady polls it is told ok again.
TEST(FleetTruth, AFlappingDeviceIsToldOnceUntilItSettles) {
    const Answer good{fixture("healthy"), Ending::ZeroByte}, closed{"", Ending::Close};
    std::string address = freeDeviceAddress();
    ScriptedDevice device(address, {good, closed, good, closed, good, closed, good});
    Server server(ServerFiles{{{"asics.json", a1066Config({{"rig", address}}, 2)}}});
    const std::string named = "Device rig at " + address + " is ";
    const std::string down = "[ERROR] " + named + "unreachable: closed without a reply";
    const std::string again = "[INFO] " + named + "ok again\n";
    const std::string flapping =
        "[WARN] " + named + "flapping: 4 state changes in the last 20 polls, now ok";
    ASSERT_TRUE(server.process->waitForOut(flapping, 60s)) << server.process->out();
    // Its seventh poll changed the state once more, unsaid; a window later it has settled.
    ASSERT_TRUE(eventually([&] { return countOf(server.process->out(), again) == 2; },
                           std::chrono::seconds(2 * kFlapWindowPolls + 40)))
        << server.process->out();
    std::string out = server.process->out();
    EXPECT_EQ(countOf(out, down), 2u) << out;
    EXPECT_EQ(countOf(out, flapping), 1u) << out;
    EXPECT_GE(device.served(), 7u + kFlapWindowPolls - 1);
    const std::vector<std::string> expected = {"ok ", "ok flapping: 4 state changes in the last 20",
                                               "unreachable closed without a reply", "ok ",
                                               "unreachable closed without a reply"};
    std::vector<std::string> events;
    EXPECT_TRUE(eventually(
        [&] {
            events.clear();
            json snapshot = devicesOf(server);
            if (snapshot.is_object())
                for (const auto& e : snapshot["events"])
                    if (e.value("device", "") == "rig")
                        events.push_back(e.value("to", "") + " " +
                                         e.value("reason", "").substr(0, 40));
            return events == expected;
        },
        10s))
        << testing::PrintToString(events);
}

TEST(FleetTruth, ASlowNameHoldsNoOtherDeviceAndEachDeadlineCountsFromItsOwnConnect) {
    std::vector<std::string> simArgs;
    std::vector<std::pair<std::string, std::string>> devices;
    // Four numeric devices, first in name order: they are under way while the names are looked
    // up, and must not pay for them.
    for (int i = 1; i <= 4; ++i) {
        std::string address = freeDeviceAddress();
        simArgs.push_back(address + ":4028");
        devices.emplace_back("healthy" + std::to_string(i), address);
    }
    // Six names that take 2 s each: together, not one after the other.
    for (int i = 1; i <= 6; ++i) {
        std::string address = freeDeviceAddress(), dashed = address;
        std::replace(dashed.begin(), dashed.end(), '.', '-');
        simArgs.push_back(address + ":4028");
        devices.emplace_back("named" + std::to_string(i), "2000ms." + dashed + ".shim");
    }
    devices.emplace_back("nameless", "no..such..host");
    devices.emplace_back("stuck", "11000ms.none.shim");
    MinerSim sim(simArgs);
    Server server(preloaded(SLOW_RESOLVER), {},
                  ServerFiles{{{"asics.json", a1066Config(devices, 2)}}});
    json snapshot = judgedSnapshot(server);
    ASSERT_EQ(snapshot["counts"]["pending"], 0) << snapshot.dump();
    for (const auto& [name, address] : devices) {
        SCOPED_TRACE(name);
        json d = deviceNamed(snapshot, name);
        if (name == "nameless") {
            EXPECT_EQ(d["reasons"], json::array({"name not resolved"})) << d.dump();
        } else if (name == "stuck") {
            EXPECT_EQ(d["state"], "unreachable") << d.dump();
            EXPECT_EQ(d["failure"], "name look-up timeout");
            EXPECT_EQ(d["reasons"], json::array({"name look-up timed out"}));
        } else {
            EXPECT_EQ(d["state"], "ok") << d.dump();
        }
    }
    // Another cycle, with the stuck look-up of the last one still running: no healthy device
    // ever has a line.
    double first = snapshot["lastSuccess"].get<double>();
    ASSERT_TRUE(eventually(
        [&] {
            json s = devicesOf(server);
            return s.is_object() && s["lastSuccess"].is_number() && s["lastSuccess"] > first;
        },
        20s));
    std::string out = server.process->out();
    EXPECT_EQ(countOf(out, "[ERROR] Device "), 2u) << out;
    EXPECT_EQ(countOf(out,
                      "[ERROR] Device stuck at 11000ms.none.shim is unreachable: name look-up "
                      "timed out"),
              1u)
        << out;
}

// Cycles start on the interval's clock: a hung device's exchange keeps its own bound and is
// judged when it ends, its neighbours are asked every interval meanwhile, and the hung device
// is not asked a second time while its first exchange is in flight.
TEST(FleetTruth, AHungDeviceDelaysNoCycleAndIsNotAskedTwice) {
    TempDir records;
    std::string hungAddress = freeDeviceAddress();
    // parallel: a device served one connection at a time would hold a second ask in its
    // backlog, unrecorded, for as long as the first is held, and hide it from the count.
    std::vector<std::string> simArgs = {"--record", records.file("record"),
                                        hungAddress + ":4028=hang,parallel"};
    std::vector<std::pair<std::string, std::string>> devices = {{"hung", hungAddress}};
    for (int i = 1; i <= 3; ++i) {
        std::string address = freeDeviceAddress();
        simArgs.push_back(address + ":4028");
        devices.emplace_back("healthy" + std::to_string(i), address);
    }
    MinerSim sim(simArgs);
    Server server(ServerFiles{{{"asics.json", a1066Config(devices, 2)}}});
    auto hungConnections = [&] { return countOf(readFile(records.file("record")), hungAddress); };
    // Until the hung device's first exchange has ended at its bound.
    std::set<double> healthyReplies;
    std::optional<double> askedAt;
    size_t connectionsWhileHung = 0;
    json snapshot;
    ASSERT_TRUE(eventually(
        [&] {
            std::this_thread::sleep_for(100ms);
            snapshot = devicesOf(server);
            json hung = deviceNamed(snapshot, "hung");
            if (!hung.is_object()) return false;
            for (const auto& d : snapshot["devices"]) {
                if (d["name"] == "hung") continue;
                EXPECT_NE(d["state"], "unreachable") << d.dump();
                if (d["lastReply"].is_number()) healthyReplies.insert(d["lastReply"].get<double>());
            }
            if (hung["state"] == "pending" && hung["inFlightSince"].is_number()) {
                askedAt = hung["inFlightSince"].get<double>();
                connectionsWhileHung = std::max(connectionsWhileHung, hungConnections());
            }
            return hung["state"] == "unreachable";
        },
        kMinerExchangeTimeout + 20s))
        << snapshot.dump();
    EXPECT_EQ(deviceNamed(snapshot, "hung")["reasons"], json::array({"reply timed out"}));
    // A later cycle found its exchange still in flight and said since when.
    ASSERT_TRUE(askedAt.has_value()) << snapshot.dump();
    EXPECT_EQ(connectionsWhileHung, 1u);
    // Over the hung exchange's 10 s bound the healthy devices answered cycle after cycle (one
    // snapshot of each of three devices per 2 s interval; a cycle held by the bound gives one).
    EXPECT_GE(healthyReplies.size(), 3u * 3u);
    // Asked again once that exchange ended, and in flight again: the metrics say so beside its
    // last figures.
    ASSERT_TRUE(eventually(
        [&] {
            return metricSample(
                       metricsOf(server),
                       "rigwarden_device_in_flight_since_timestamp_seconds{device=\"hung\"}")
                .has_value();
        },
        kMinerExchangeTimeout + 10s));
    std::string out = server.process->out();
    EXPECT_EQ(countOf(out, "[ERROR] Device "), 1u) << out;
    EXPECT_EQ(
        countOf(out, "[ERROR] Device hung at " + hungAddress + " is unreachable: reply timed out"),
        1u)
        << out;
    json events = devicesOf(server)["events"];
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["device"], "hung");
    EXPECT_EQ(events[0]["to"], "unreachable");
}

// A snapshot is rendered beside the cycles, not in their way: with every snapshot slower to
// make than the interval (as a large fleet's are), cycles still start on the interval's clock,
// and every snapshot shows each device's reading of a cycle later than the last one showed.
TEST(FleetTruth, ASlowSnapshotDelaysNoCycle) {
    constexpr auto kInterval = 2s;
    const std::string healthy = fixture("healthy");
    std::vector<std::unique_ptr<ScriptedDevice>> rigs;
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 1; i <= 3; ++i) {
        std::string address = freeDeviceAddress();
        rigs.push_back(std::make_unique<ScriptedDevice>(address, std::vector<Answer>{{healthy}}));
        devices.emplace_back("rig" + std::to_string(i), address);
    }
    // Each snapshot takes 3 s to make, one and a half intervals.
    Server server(preloaded(SLOW_SNAPSHOT, {"SLOW_SNAPSHOT_MS=3000"}), {},
                  ServerFiles{{{"asics.json", a1066Config(devices, 2)}}});
    // The first snapshots list the devices pending, then judged.
    ASSERT_TRUE(eventually(
        [&] {
            json s = devicesOf(server);
            return s.is_object() && s["counts"]["ok"] == devices.size();
        },
        30s))
        << server.process->out();
    // Over four snapshots' making, every snapshot seen.
    auto from = std::chrono::steady_clock::now(), until = from + 12s;
    std::vector<json> shown;
    while (std::chrono::steady_clock::now() < until) {
        json s = devicesOf(server);
        if (s.is_object() && s["time"].is_number() &&
            (shown.empty() || s["time"] != shown.back()["time"]))
            shown.push_back(s);
        std::this_thread::sleep_for(100ms);
    }
    for (size_t r = 0; r < rigs.size(); ++r) {
        SCOPED_TRACE(devices[r].first);
        std::vector<double> gaps;
        std::optional<std::chrono::steady_clock::time_point> last;
        for (auto at : rigs[r]->accepted()) {
            if (at < from || at > until) continue;
            if (last) gaps.push_back(std::chrono::duration<double>(at - *last).count());
            last = at;
        }
        // Asked every interval: six times in 12 s, never after more than 1.3 intervals.
        EXPECT_GE(gaps.size(), 4u) << testing::PrintToString(gaps);
        for (double gap : gaps)
            EXPECT_LE(gap, 1.3 * std::chrono::duration<double>(kInterval).count())
                << testing::PrintToString(gaps);
    }
    // The snapshots kept coming, each with readings newer than the last one's.
    ASSERT_GE(shown.size(), 3u);
    for (size_t k = 1; k < shown.size(); ++k)
        for (const auto& [name, address] : devices) {
            json before = deviceNamed(shown[k - 1], name), now = deviceNamed(shown[k], name);
            ASSERT_TRUE(now["lastReply"].is_number())
                << "snapshot " << k << " of " << shown.size() << ": " << now.dump() << "\n"
                << server.process->out();
            EXPECT_GT(now["lastReply"].get<double>(), before["lastReply"].get<double>())
                << name << " in snapshot " << k;
            EXPECT_EQ(now["state"], "ok") << now.dump();
        }
}
