// The fleet poller against minersim devices: one connection per device per interval whoever
// watches, a poller that is killed and replaced, a configuration that breaks, and the ways an
// exchange can fail, as /api/devices, /metrics and the console show them.
#include "poller/poller.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "device/device_types.h"
#include "harness.h"

using namespace harness;
using nlohmann::json;

namespace {

// asics.json polling every two seconds, the shortest interval, so that tests see cycles soon.
std::string fastConfig(const std::vector<std::pair<std::string, std::string>>& nameAddress) {
    return a1066Config(nameAddress, 2);
}

json devicesOf(const Server& server) {
    std::string response = httpGet(server.port, "/api/devices");
    EXPECT_EQ(response.rfind(kDevicesHead, 0), 0u) << response.substr(0, 200);
    return json::parse(bodyOf(response), nullptr, false);
}

std::string metricsOf(const Server& server) {
    std::string response = httpGet(server.port, "/metrics");
    EXPECT_EQ(response.rfind(kMetricsHead, 0), 0u) << response.substr(0, 200);
    return bodyOf(response);
}

// The snapshot's devices by name.
std::map<std::string, json> byName(const json& snapshot) {
    std::map<std::string, json> devices;
    if (snapshot.is_object() && snapshot.contains("devices"))
        for (const auto& d : snapshot["devices"]) devices[d.value("name", "")] = d;
    return devices;
}

// True when the snapshot lists count devices and each of them has been asked.
bool judged(const json& snapshot, size_t count) {
    auto devices = byName(snapshot);
    return devices.size() == count &&
           std::none_of(devices.begin(), devices.end(),
                        [](const auto& d) { return d.second.value("state", "") == "pending"; });
}

// When the last whole cycle ended: once per cycle, whatever the snapshots between.
double cycleEnd(const json& snapshot) {
    auto time = snapshot.is_object() ? snapshot.find("lastSuccess") : snapshot.end();
    return time != snapshot.end() && time->is_number() ? time->get<double>() : 0;
}

double snapshotTime(const json& snapshot) {
    auto time = snapshot.is_object() ? snapshot.find("time") : snapshot.end();
    return time != snapshot.end() && time->is_number() ? time->get<double>() : 0;
}

// Waits for a snapshot that satisfies done; returns the last one seen.
template <typename Done>
json awaitSnapshot(const Server& server, Done done, Millis timeout = 15s) {
    json last;
    eventually(
        [&] {
            last = devicesOf(server);
            return done(last);
        },
        timeout);
    return last;
}

// Connections per device address, from minersim's record; every one must carry the poller's
// joined command, so that no other traffic is counted as the poller's.
std::map<std::string, int> connectionsOf(const std::string& record) {
    std::string command(kDeviceTypes[0].commands[0].wire);
    std::ostringstream hex;
    for (char c : command + std::string(1, '\0'))
        hex << "0123456789abcdef"[(c >> 4) & 15] << "0123456789abcdef"[c & 15];
    std::map<std::string, int> counts;
    std::istringstream lines(record);
    std::string address, bytes;
    while (lines >> address >> bytes) {
        EXPECT_EQ(bytes, hex.str()) << address;
        ++counts[address.substr(0, address.find(':'))];
    }
    return counts;
}

// The series of an exposition, without their values: the name with its labels.
std::set<std::string> seriesOf(const std::string& text) {
    std::set<std::string> series;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#') series.insert(line.substr(0, line.rfind(' ')));
    return series;
}

}  // namespace

TEST(Poller, EachDeviceGetsOneConnectionPerIntervalHoweverManyWatch) {
    TempDir files;
    std::vector<std::string> args = {"--record", files.file("record")};
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 4; ++i) {
        std::string address = freeDeviceAddress();
        args.push_back(address + ":4028");
        devices.emplace_back("rig" + std::to_string(i), address);
    }
    MinerSim sim(args);
    Server server(ServerFiles{{{"asics.json", fastConfig(devices)}}});

    // Ten dashboards and two scrapers, each asking again as soon as it has its answer.
    std::atomic<bool> watching{true};
    std::atomic<int> answers{0}, bad{0};
    std::mutex timesMutex;
    std::set<double> times;
    std::vector<std::thread> watchers;
    for (int i = 0; i < 12; ++i)
        watchers.emplace_back([&, i] {
            while (watching) {
                if (i < 10) {
                    json snapshot = devicesOf(server);
                    if (!snapshot.is_object()) ++bad;
                    std::lock_guard<std::mutex> lock(timesMutex);
                    times.insert(cycleEnd(snapshot));
                } else if (metricsOf(server).empty()) {
                    ++bad;
                }
                ++answers;
            }
        });
    std::this_thread::sleep_for(7s);
    watching = false;
    for (auto& t : watchers) t.join();
    std::map<std::string, int> counts = connectionsOf(readFile(files.file("record")));

    EXPECT_EQ(bad, 0);
    EXPECT_GT(answers, 100);
    // Cycles ending at about 0, 2, 4 and 6 s: one connection each, however many answers and
    // snapshots there were.
    times.erase(0);
    int cycles = static_cast<int>(times.size());
    EXPECT_GE(cycles, 3);
    ASSERT_EQ(counts.size(), devices.size());
    for (const auto& [address, count] : counts) {
        EXPECT_GE(count, cycles) << address;
        EXPECT_LE(count, cycles + 1) << address;
    }
    // Healthy devices write nothing, cycle after cycle: no dialogue, no state line.
    std::string out = server.process->out();
    EXPECT_EQ(out.find("IP: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Device rig"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "[INFO] Configuration: 4 devices, interval 2 s\n"), 1u) << out;
}

TEST(Poller, FromTheFirstRequestEveryDeviceIsListedAndEachIsPublishedAsItsExchangeEnds) {
    std::string hung = freeDeviceAddress(), healthy = freeDeviceAddress();
    MinerSim sim({hung + ":4028=hang", healthy + ":4028"});
    // The hung device holds each cycle for the whole exchange bound.
    Server server(
        ServerFiles{{{"asics.json", fastConfig({{"hung", hung}, {"healthy", healthy}})}}});
    // The first request lists both, the hung one in the state of a device not asked yet.
    json first = devicesOf(server);
    auto listed = byName(first);
    ASSERT_EQ(listed.size(), 2u) << first.dump();
    EXPECT_GT(snapshotTime(first), 0);
    EXPECT_EQ(first["pollSeconds"], nullptr);
    EXPECT_EQ(listed["hung"]["state"], "pending");
    EXPECT_EQ(listed["hung"]["reasons"], json::array({"not asked yet"}));
    EXPECT_EQ(listed["hung"]["lastReply"], nullptr);
    EXPECT_EQ(first["counts"]["pending"].get<int>() + first["counts"]["ok"].get<int>(), 2);
    std::string metrics = metricsOf(server);
    EXPECT_EQ(metricSample(metrics, "rigwarden_devices_configured"), 2) << metrics;
    EXPECT_EQ(metricSample(metrics, R"(rigwarden_device_state{device="hung",state="pending"})"), 1);
    // No series claims a state, an exchange or a cycle that has not been.
    for (const std::string& series : seriesOf(metrics)) {
        bool hungSeries = series.find("device=\"hung\"") != std::string::npos;
        EXPECT_FALSE(hungSeries && series.find("rigwarden_device_info") == std::string::npos &&
                     series.find("state=\"pending\"") == std::string::npos)
            << series;
        EXPECT_EQ(series.find("rigwarden_poll_duration_seconds"), std::string::npos) << series;
    }

    // The healthy device is published within a second or so of its reply, while the hung one
    // still holds the cycle.
    json fresh = awaitSnapshot(
        server, [](const json& s) { return byName(s)["healthy"].value("state", "") == "ok"; }, 5s);
    auto devices = byName(fresh);
    EXPECT_EQ(devices["hung"]["state"], "pending") << fresh.dump();
    EXPECT_EQ(fresh["pollSeconds"], nullptr);
    ASSERT_TRUE(devices["healthy"]["lastReply"].is_number()) << fresh.dump();
    EXPECT_LT(snapshotTime(fresh) - devices["healthy"]["lastReply"].get<double>(), 3.0);
    metrics = metricsOf(server);
    EXPECT_EQ(metricSample(metrics, R"(rigwarden_device_state{device="healthy",state="ok"})"), 1);

    // The hung device's line and event come when its own exchange ends, as a first reading.
    EXPECT_TRUE(server.process->waitForOut(
        "[ERROR] Device hung at " + hung + " is unreachable: reply timed out", 15s));
    json later = awaitSnapshot(
        server, [](const json& s) { return byName(s)["hung"].value("state", "") != "pending"; });
    ASSERT_TRUE(later["events"].is_array() && !later["events"].empty()) << later.dump();
    EXPECT_EQ(later["events"][0]["device"], "hung");
    EXPECT_EQ(later["events"][0]["from"], nullptr);
    EXPECT_EQ(later["events"][0]["to"], "unreachable");
}

TEST(Poller, ADeviceThatGoesAwayKeepsItsLastReplyAndEachChangeIsOneLine) {
    std::string address = freeDeviceAddress();
    auto sim = std::make_unique<MinerSim>(std::vector<std::string>{address + ":4028"});
    Server server(ServerFiles{{{"asics.json", fastConfig({{"rig", address}})}}});
    json up = awaitSnapshot(
        server, [](const json& s) { return byName(s)["rig"]["lastReply"].is_number(); });
    double lastReply = byName(up)["rig"]["lastReply"];

    // Two more whole cycles after each change: a state that stays is no new line.
    auto twoCyclesAfter = [&](const json& snapshot) {
        double end = cycleEnd(snapshot);
        std::set<double> ends;
        awaitSnapshot(server, [&](const json& s) {
            if (cycleEnd(s) > end) ends.insert(cycleEnd(s));
            return ends.size() >= 2;
        });
        EXPECT_GE(ends.size(), 2u);
    };

    sim.reset();  // the device is switched off
    json down = awaitSnapshot(
        server, [](const json& s) { return byName(s)["rig"].value("state", "") == "unreachable"; });
    EXPECT_EQ(byName(down)["rig"]["lastReply"], lastReply);
    EXPECT_EQ(down["events"][0]["device"], "rig") << down.dump();
    EXPECT_EQ(down["events"][0]["from"], "ok");
    EXPECT_EQ(down["events"][0]["to"], "unreachable");
    twoCyclesAfter(down);

    sim = std::make_unique<MinerSim>(std::vector<std::string>{address + ":4028"});
    const std::string again = "[INFO] Device rig at " + address + " is ok again\n";
    EXPECT_TRUE(server.process->waitForOut(again, 5s)) << server.process->out();
    twoCyclesAfter(devicesOf(server));
    std::string out = server.process->out();
    EXPECT_EQ(countOf(out, "[ERROR] Device rig at " + address +
                               " is unreachable: connection refused\x1b[0m\n"),
              1u)
        << out;
    EXPECT_EQ(countOf(out, again), 1u);
}

// A state line says each thing once: a device in error is "in error", and a device that does
// not hash is not "not hashing: not hashing".
TEST(Poller, StateLinesSayEachThingOnce) {
    std::string idle = freeDeviceAddress(), failing = freeDeviceAddress();
    MinerSim sim({idle + ":4028=hashing=0", failing + ":4028=status=E"});
    Server server(
        ServerFiles{{{"asics.json", fastConfig({{"idle", idle}, {"failing", failing}})}}});
    const std::string idleLine = "[WARN] Device idle at " + idle + " is not hashing";
    const std::string failingLine =
        "[ERROR] Device failing at " + failing + " is in error: Hash board 2 not responding";
    ASSERT_TRUE(server.process->waitForOut(failingLine, 15s)) << server.process->out();
    ASSERT_TRUE(server.process->waitForOut(idleLine, 15s)) << server.process->out();
    std::string out = server.process->out();
    EXPECT_EQ(out.find("not hashing: not hashing"), std::string::npos) << out;
    EXPECT_EQ(out.find(" is error"), std::string::npos) << out;
}

TEST(Poller, AKilledPollerIsReplacedAndTheLastSnapshotServedMeanwhile) {
    std::string address = freeDeviceAddress(), gone = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    Server server(ServerFiles{{{"asics.json", fastConfig({{"rig", address}, {"gone", gone}})}}});
    json first = awaitSnapshot(server, [](const json& s) {
        return judged(s, 2) && s["events"].is_array() && !s["events"].empty();
    });
    ASSERT_GT(snapshotTime(first), 0) << first.dump();
    const std::string goneLine = "[ERROR] Device gone at " + gone + " is unreachable";
    ASSERT_TRUE(server.process->waitForOut(goneLine)) << server.process->out();
    const json event = first["events"][0];

    pid_t old = pollerOf(server.process->pid());
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    // Served meanwhile: the last snapshot, with its own time.
    EXPECT_GE(snapshotTime(devicesOf(server)), snapshotTime(first));
    EXPECT_TRUE(server.process->waitForOut(
        "\x1b[31m[ERROR] Poller ended (killed by signal 9); starting a new one\x1b[0m\n", 2s));
    pid_t replacement = -1;
    EXPECT_TRUE(eventually([&] {
        replacement = pollerOf(server.process->pid());
        return replacement > 0 && replacement != old;
    }));
    double killedAt = snapshotTime(devicesOf(server));
    json later = awaitSnapshot(server, [&](const json& s) { return snapshotTime(s) > killedAt; });
    EXPECT_GT(snapshotTime(later), killedAt);
    EXPECT_EQ(byName(later)["rig"].value("state", ""), "ok") << later.dump();
    // The replacement takes over the states and the events: the device still gone is no news,
    // its event is the one it had, and no device is shown as never asked.
    EXPECT_TRUE(judged(later, 2)) << later.dump();
    json ended = awaitSnapshot(server, [&](const json& s) { return cycleEnd(s) > killedAt; });
    ASSERT_TRUE(ended["events"].is_array() && !ended["events"].empty()) << ended.dump();
    EXPECT_EQ(ended["events"].back(), event) << ended.dump();
    EXPECT_EQ(countOf(server.process->out(), goneLine), 1u) << server.process->out();

    // The poller dies with rigwarden.
    server.process->kill(SIGKILL);
    server.process->wait();
    EXPECT_TRUE(eventually([&] { return ::kill(replacement, 0) != 0; }, 3s));
}

// More first readings in one cycle than events are kept: the newest are kept, newest first,
// and a replacement poller takes over no more than that either.
TEST(Poller, TheEventsKeptAreBoundedNewestFirst) {
    // Addresses of a block held for this test: a thousand taken one by one from the whole
    // range would meet a large fleet that another test starts meanwhile, and those devices
    // would answer.
    DeviceBlock block(static_cast<int>(kPollerEventsKept) + 5);
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < block.size(); ++i)
        devices.emplace_back("gone" + std::to_string(i), block.address(i));
    Server server(ServerFiles{{{"asics.json", fastConfig(devices)}}});
    auto expectBounded = [&](const json& s) {
        ASSERT_TRUE(judged(s, devices.size()) && s["events"].is_array()) << s.dump().substr(0, 500);
        const json& events = s["events"];
        EXPECT_EQ(events.size(), kPollerEventsKept);
        std::set<std::string> named;
        for (size_t i = 0; i < events.size(); ++i) {
            named.insert(events[i].value("device", ""));
            if (i > 0) {
                EXPECT_LE(events[i]["time"], events[i - 1]["time"]) << i;
            }
        }
        EXPECT_EQ(named.size(), events.size());
    };
    json full = awaitSnapshot(
        server, [&](const json& s) { return judged(s, devices.size()); }, 20s);
    expectBounded(full);

    double killedAt = snapshotTime(full);
    ASSERT_EQ(::kill(pollerOf(server.process->pid()), SIGKILL), 0);
    json resumed = awaitSnapshot(
        server, [&](const json& s) { return cycleEnd(s) > killedAt; }, 20s);
    expectBounded(resumed);
    EXPECT_EQ(resumed["events"][0], full["events"][0]);
}

// A device moved to another rack or site is a new configuration: said and recorded as one,
// and shown where it now stands from that cycle on.
TEST(Poller, ADeviceMovedToAnotherRackOrSiteIsANewConfiguration) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    json config = json::parse(fastConfig({{"rig", address}}));
    config["asics"]["rig"]["site"] = "north";
    config["asics"]["rig"]["rack"] = "r1";
    Server server(ServerFiles{{{"asics.json", config.dump()}}});
    awaitSnapshot(server, [](const json& s) { return judged(s, 1); });
    const std::string line = "[INFO] Configuration: 1 devices, interval 2 s\n";
    size_t expected = 1;
    for (const std::string field : {"rack", "site"}) {
        config["asics"]["rig"][field] = "moved";
        server.put("asics.json", config.dump());
        json moved = awaitSnapshot(
            server, [&](const json& s) { return byName(s)["rig"].value(field, "") == "moved"; });
        EXPECT_EQ(byName(moved)["rig"][field], "moved") << moved.dump();
        ++expected;
        EXPECT_TRUE(
            eventually([&] { return countOf(server.process->out(), line) >= expected; }, 5s))
            << field << "\n"
            << server.process->out();
    }
    EXPECT_EQ(countOf(server.process->out(), line), expected) << server.process->out();
}

TEST(Poller, ABrokenConfigurationKeepsTheLastGoodOneAndEverySeries) {
    TempDir files;
    std::string a = freeDeviceAddress(), b = freeDeviceAddress();
    MinerSim sim({"--record", files.file("record"), a + ":4028", b + ":4028"});
    Server server(ServerFiles{{{"asics.json", fastConfig({{"a", a}, {"b", b}})}}});
    awaitSnapshot(server, [](const json& s) { return judged(s, 2); });
    std::string good = metricsOf(server);
    EXPECT_EQ(metricSample(good, "rigwarden_config_valid"), 1) << good;

    server.put("asics.json", "{\"mode\":\"manual\",");
    const std::string message =
        "asics.json: parse error at line 1, column 18: syntax error while parsing object key - "
        "unexpected end of input; expected string literal";
    // The console names the file once.
    EXPECT_TRUE(server.process->waitForOut("\x1b[31m[ERROR] Cannot use asics.json: " +
                                               message.substr(std::string("asics.json: ").size()) +
                                               "; polling goes on with the last good "
                                               "configuration\x1b[0m\n",
                                           5s))
        << server.process->out();
    json broken = awaitSnapshot(server, [](const json& s) {
        return s.is_object() && s["config"].is_object() && s["config"]["valid"] == false;
    });
    EXPECT_EQ(broken["config"]["message"], message);
    auto listed = byName(broken);
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed["a"].value("state", ""), "ok");

    // Polling goes on with the old devices, and no series vanishes.
    size_t before = readFile(files.file("record")).size();
    EXPECT_TRUE(eventually([&] { return readFile(files.file("record")).size() > before; }, 5s));
    std::string text = metricsOf(server);
    EXPECT_EQ(metricSample(text, "rigwarden_config_valid"), 0) << text;
    for (const std::string& series : seriesOf(good))
        EXPECT_TRUE(seriesOf(text).count(series)) << series;
    // Said once, not each cycle.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(countOf(server.process->out(), "Cannot use asics.json"), 1u);

    // A new poller takes the devices over from the last snapshot, and says nothing again.
    double killedAt = snapshotTime(devicesOf(server));
    ASSERT_EQ(::kill(pollerOf(server.process->pid()), SIGKILL), 0);
    json resumed = awaitSnapshot(server, [&](const json& s) { return snapshotTime(s) > killedAt; });
    EXPECT_EQ(byName(resumed).size(), 2u) << resumed.dump();
    EXPECT_EQ(resumed["config"]["valid"], false);
    EXPECT_EQ(countOf(server.process->out(), "Cannot use asics.json"), 1u);
    EXPECT_EQ(countOf(server.process->out(), "Configuration: "), 1u);
}

TEST(Poller, AtTheFirstStartABrokenFileGivesNoDevicesAndTheErrorAMissingOneOnlyTheError) {
    struct Case {
        std::optional<std::string> config;
        std::string message;
        bool logged;
    } cases[] = {
        {R"({"mode":"manual","asics":5})", "\"asics\" must be an object", true},
        {std::nullopt, "Cannot open asics.json: No such file or directory", false},
    };
    for (const auto& c : cases) {
        ServerFiles files;
        if (c.config) files.files.emplace_back("asics.json", *c.config);
        Server server(files);
        json snapshot = awaitSnapshot(server, [](const json& s) { return snapshotTime(s) > 0; });
        EXPECT_EQ(snapshot["config"], json({{"valid", false},
                                            {"message", c.message},
                                            {"polling", true},
                                            {"notes", json::array()}}));
        EXPECT_EQ(snapshot["devices"], json::array());
        std::string text = metricsOf(server);
        EXPECT_EQ(metricSample(text, "rigwarden_config_valid"), 0) << text;
        EXPECT_EQ(metricSample(text, "rigwarden_devices_configured"), 0) << text;
        const std::string line =
            "\x1b[31m[ERROR] Cannot use asics.json: " + c.message + "; no devices to poll\x1b[0m\n";
        EXPECT_EQ(server.process->waitForOut(line, c.logged ? 2s : 500ms), c.logged);
        EXPECT_EQ(server.process->out().find("ERROR") != std::string::npos, c.logged);
        // A file that appears broken later is news, even though nothing was configured; it is
        // read at the next cycle of the default interval.
        if (c.logged) continue;
        server.put("asics.json", *cases[0].config);
        EXPECT_TRUE(server.process->waitForOut(
            "Cannot use asics.json: " + cases[0].message + "; no devices to poll", 12s));
    }
}

TEST(Poller, EachWayAnExchangeFailsIsNamed) {
    std::string off = freeDeviceAddress(), closing = freeDeviceAddress(),
                hung = freeDeviceAddress(), silent = freeDeviceAddress();
    MinerSim sim({closing + ":4028=close", hung + ":4028=hang", silent + ":4028=blackhole"});
    Server server(ServerFiles{{{"asics.json", fastConfig({{"off", off},
                                                          {"closing", closing},
                                                          {"hung", hung},
                                                          {"silent", silent},
                                                          {"nameless", "no..such..host"}})}}});
    struct Case {
        std::string name, address, failure, reason;
    } cases[] = {
        {"off", off, "refused", "connection refused"},
        {"closing", closing, "closed", "closed without a reply"},
        {"hung", hung, "reply timeout", "reply timed out"},
        {"silent", silent, "connect timeout", "connect timed out"},
        {"nameless", "no..such..host", "name not resolved", "name not resolved"},
    };
    // The hung device holds the first cycle for the whole exchange bound.
    json snapshot = awaitSnapshot(
        server, [](const json& s) { return judged(s, 5); }, 20s);
    auto devices = byName(snapshot);
    for (const auto& c : cases) {
        const json& d = devices[c.name];
        EXPECT_EQ(d.value("state", ""), "unreachable") << c.name;
        EXPECT_EQ(d["failure"], c.failure) << c.name;
        EXPECT_EQ(d["reasons"], json::array({c.reason})) << c.name;
        EXPECT_TRUE(server.process->waitForOut("\x1b[31m[ERROR] Device " + c.name + " at " +
                                               c.address + " is unreachable: " + c.reason +
                                               "\x1b[0m\n"))
            << server.process->out();
    }
    // Each failure costs its own bound: none, the connect's, the whole exchange's.
    EXPECT_LT(devices["off"].value("pollSeconds", 99.0), 1.0);
    EXPECT_NEAR(devices["silent"].value("pollSeconds", 0.0), 3.0, 0.5);
    EXPECT_NEAR(devices["hung"].value("pollSeconds", 0.0), 10.0, 0.5);
}
