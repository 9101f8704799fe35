// The history store end to end: what the poller recorded is answered by /api/history and
// /api/events, survives a killed poller and a restart of rigwarden, and the starts are in
// the event log.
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
    EXPECT_EQ(response.rfind(kJsonHead, 0), 0u) << response.substr(0, 200);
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
    json down = getJson(again, "/api/events?device=down");
    EXPECT_GE(down["total"].get<int>(), 1);
}
