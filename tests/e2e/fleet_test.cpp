// The poller under the pressure of a large farm and of a machine short of processes: no
// healthy device is judged by a bound it did not use up, and a thread that cannot be created
// does not stop the polling.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace harness;
using nlohmann::json;

namespace {

const std::string kStartMarker = "HTTP server started on: http://127.0.0.1:";

int portOf(const Process& server) {
    std::string out = server.out();
    return std::atoi(out.c_str() + out.find(kStartMarker) + kStartMarker.size());
}

json devicesAt(int port) {
    return json::parse(bodyOf(httpGet(port, "/api/devices")), nullptr, false);
}

// The state of the one device named name in the snapshot, and the snapshot's time.
std::pair<std::string, double> stateOf(const json& snapshot, const std::string& name) {
    if (!snapshot.is_object() || !snapshot.contains("devices")) return {"", 0};
    for (const auto& d : snapshot["devices"])
        if (d.value("name", "") == name) return {d.value("state", ""), snapshot.value("time", 0.0)};
    return {"", snapshot.value("time", 0.0)};
}

}  // namespace

TEST(Fleet, APollerThatCannotCreateThreadsKeepsPollingAndSaysSoOnce) {
    // A process limit binds a user other than root only; a user of the test's own keeps
    // other processes of the machine out of its count.
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    const std::string user = std::to_string(61000 + getpid() % 1000);
    const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=" + user,
                                             "--regid=" + user, "--clear-groups"};
    constexpr int kLimit = 64;  // ample for the server's processes and threads
    TempDir dir;
    std::string address = freeDeviceAddress();
    MinerSim sim({"--record", dir.file("record"), address + ":4028"});
    std::string cwd = dir.file("www");
    mkdir(cwd.c_str(), 0755);
    dir.write("www/asics.json", a1066Config({{"rig", address}}, 2));
    ProcessOptions options;
    options.cwd = cwd;
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--nproc=" + std::to_string(kLimit)};
    argv.insert(argv.end(), asUser.begin(), asUser.end());
    argv.insert(argv.end(), {RIGWARDEN_BIN, "-p", "0"});
    Process server(argv, options);
    ASSERT_TRUE(server.waitForOut(kStartMarker, 10s)) << server.err();
    int port = portOf(server);
    pid_t poller = -1;
    ASSERT_TRUE(eventually([&] { return (poller = pollerOf(server.pid())) > 0; }, 10s));
    ASSERT_TRUE(eventually([&] { return stateOf(devicesAt(port), "rig").first == "ok"; }, 15s));

    // Other processes of the same user take every place the limit leaves, for 8 s: no thread
    // or process can be created by the server meanwhile.
    std::vector<std::string> fill = asUser;
    fill.insert(fill.end(), {"/bin/sh", "-c",
                             "for i in $(seq " + std::to_string(kLimit) +
                                 "); do sleep 8 & done; echo filled; wait"});
    Process filler(fill);
    ASSERT_TRUE(filler.waitForOut("filled", 10s)) << filler.err();
    const std::string warning =
        "Poller: cannot start a reply-reading thread (Resource temporarily unavailable); 0 of ";
    ASSERT_TRUE(server.waitForOut(warning, 10s)) << server.out() << server.err();
    // The device is still asked every cycle.
    size_t asked = countOf(readFile(dir.file("record")), "\n");
    EXPECT_TRUE(
        eventually([&] { return countOf(readFile(dir.file("record")), "\n") >= asked + 2; }, 10s));
    EXPECT_EQ(filler.wait(15s), 0);

    // Once processes are free again, the figures are served fresh, from the same poller.
    double since = stateOf(devicesAt(port), "rig").second;
    EXPECT_TRUE(eventually(
        [&] {
            auto [state, time] = stateOf(devicesAt(port), "rig");
            return state == "ok" && time > since;
        },
        15s))
        << server.out();
    EXPECT_EQ(pollerOf(server.pid()), poller);
    std::string out = server.out();
    EXPECT_EQ(countOf(out, warning), 1u) << out;
    EXPECT_EQ(out.find("Poller ended"), std::string::npos) << out;
    // Nothing reaches the console but through the log writer.
    EXPECT_EQ(server.err(), "");
}
