// The history store end to end: what the poller recorded is answered by /api/history and
// /api/events, survives a killed poller and a restart of rigwarden (whose first cycle is no
// false change), and the starts are in the event log.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "store/store.h"

using namespace harness;
using nlohmann::json;

namespace {

json getJson(const Server& server, const std::string& target) {
    std::string response = httpGet(server.port, target);
    // The device list adds its Vary line after the Content-Type, the store's routes none.
    const std::string head = kJsonHead.substr(0, kJsonHead.size() - 2);
    EXPECT_EQ(response.rfind(head, 0), 0u) << response.substr(0, 200);
    return json::parse(bodyOf(response), nullptr, false);
}

bool hasPoint(const json& history) {
    if (!history.is_object() || !history.contains("hashrate")) return false;
    for (const auto& v : history["hashrate"])
        if (v.is_number() && v.get<double>() > 0) return true;
    return false;
}

// The reasons of every "poller" start in the event log, newest first.
std::vector<std::string> pollerStarts(const Server& server) {
    std::vector<std::string> starts;
    json events = getJson(server, "/api/events?limit=1000");
    if (events.is_object())
        for (const auto& e : events["events"])
            if (e["kind"] == "poller") starts.push_back(e["reasons"]);
    return starts;
}

}  // namespace

TEST(History, SurvivesAKilledPollerAndARestartWithEachStartInTheEventLog) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    std::string config = a1066Config({{"a", address}, {"down", freeDeviceAddress()}}, 2);
    std::string db, wal;
    {
        Server server(ServerFiles{{{"asics.json", config}}});
        ASSERT_TRUE(eventually(
            [&] { return hasPoint(getJson(server, "/api/history?device=a&from=-600")); }, 20s));
        json events = getJson(server, "/api/events?device=down");
        ASSERT_GE(events["events"].size(), 1u) << events.dump();
        EXPECT_EQ(events["events"][0]["kind"], "state");
        EXPECT_EQ(events["events"][0]["to"], "unreachable");
        EXPECT_EQ(pollerStarts(server), std::vector<std::string>{"rigwarden started"});

        pid_t poller = pollerOf(server.process->pid());
        ASSERT_GT(poller, 0);
        ::kill(poller, SIGKILL);
        ASSERT_TRUE(eventually([&] { return pollerStarts(server).size() == 2; }, 20s));
        EXPECT_EQ(pollerStarts(server)[0], "the last poller ended (killed by signal 9)");
        // A history request for a device named like a script is still one.
        EXPECT_EQ(getJson(server, "/api/history?device=x.js")["error"], "UNKNOWN_DEVICE");
        server.process->kill(SIGKILL);
        server.process->wait();
        ASSERT_TRUE(eventually([&] { return pollerOf(server.process->pid()) < 0; }, 10s));
        db = readFile(server.cwd + "/" + store::kStoreFile);
        wal = readFile(server.cwd + "/" + store::kStoreFile + "-wal");
    }
    // The same state directory, as an upgrade or a reboot leaves it.
    Server again(ServerFiles{{{"asics.json", config},
                              {store::kStoreFile, db},
                              {std::string(store::kStoreFile) + "-wal", wal}}});
    EXPECT_TRUE(hasPoint(getJson(again, "/api/history?device=a&from=-600")));
    ASSERT_TRUE(eventually([&] { return pollerStarts(again).size() == 3; }, 20s));
    EXPECT_EQ(pollerStarts(again)[0], "rigwarden started");
    // The new poller's first cycle judges "down" as it was before the restart: no news, so its
    // one event stays the only one, and the snapshot's events still hold it.
    auto judged = [&] {
        json devices = getJson(again, "/api/devices");
        if (!devices.is_object()) return false;
        for (const auto& d : devices.value("devices", json::array()))
            if (d.value("name", "") == "down") return d.value("state", "") == "unreachable";
        return false;
    };
    ASSERT_TRUE(eventually(judged, 20s));
    json down = getJson(again, "/api/events?device=down");
    EXPECT_EQ(down["total"], 1) << down.dump();
    json snapshotEvents = getJson(again, "/api/devices")["events"];
    ASSERT_FALSE(snapshotEvents.empty());
    EXPECT_EQ(snapshotEvents.back()["device"], "down");
}

// Each fork of the parent costs in proportion to its mappings, so SQLite and zlib are opened
// only where they are used: the poller, which records and compresses, and the children that
// read the history or end a gzip stream. Those still answer; the parent maps neither, nor libm.
TEST(History, OnlyTheProcessesThatUseThemMapSqliteAndZlib) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    Server server(ServerFiles{{{"asics.json", a1066Config({{"a", address}}, 2)}}});
    ASSERT_TRUE(eventually(
        [&] { return hasPoint(getJson(server, "/api/history?device=a&from=-600")); }, 20s));
    TempDir out;
    std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    for (const char* target : {"/api/devices", "/metrics"}) {
        std::string plain = bodyOf(httpGet(server.port, target));
        shellOutput("curl -s --compressed -o " + out.file("body") + " '" + base + target + "'");
        EXPECT_EQ(readFile(out.file("body")), plain) << target;
    }
    auto maps = [](pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/maps"); };
    pid_t poller = pollerOf(server.process->pid());
    ASSERT_GT(poller, 0);
    const std::string pollerMaps = maps(poller), parentMaps = maps(server.process->pid());
    for (const char* library : {"/libsqlite3.so", "/libz.so"}) {
        EXPECT_NE(pollerMaps.find(library), std::string::npos) << library;
        EXPECT_EQ(parentMaps.find(library), std::string::npos) << library << "\n" << parentMaps;
    }
    // Nor libm, which SQLite brings into the poller: rigwarden's own code needs none of it. A
    // sanitizer's runtime, loaded into every process, brings its own.
    EXPECT_NE(pollerMaps.find("/libm.so"), std::string::npos);
    const bool sanitized = parentMaps.find("/libasan.so") != std::string::npos ||
                           parentMaps.find("/libubsan.so") != std::string::npos;
    if (!sanitized) {
        EXPECT_EQ(parentMaps.find("/libm.so"), std::string::npos) << parentMaps;
    }
}
