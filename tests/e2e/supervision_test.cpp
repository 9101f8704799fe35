// The long-lived processes under hostile local faults (signals, descriptor limits): a poller
// that cannot start is started once it can, and no shortage stops or floods the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "stats/poller.h"

using namespace harness;
using nlohmann::json;

namespace {

double snapshotTimeOf(const Server& server) {
    json snapshot = json::parse(bodyOf(httpGet(server.port, "/api/devices")), nullptr, false);
    return snapshot.is_object() ? snapshot.value("time", 0.0) : 0.0;
}

// Sets the soft descriptor limit of a running process, as an operator's prlimit would.
void setDescriptorLimit(pid_t pid, int soft) {
    shellOutput("/usr/bin/prlimit --pid " + std::to_string(pid) +
                " --nofile=" + std::to_string(soft) + ":");
}

}  // namespace

TEST(Supervision, APollerThatCannotStartIsStartedOnceDescriptorsAreFree) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    Server server(ServerFiles{{{"asics.json", a1066Config({{"rig", address}}, 2)}}});
    pid_t parent = server.process->pid();
    ASSERT_TRUE(eventually([&] { return snapshotTimeOf(server) > 0; }, 10s));

    // No descriptor to spare (those open stay open): the new poller's channel cannot be made.
    setDescriptorLimit(parent, 3);
    pid_t old = pollerOf(parent);
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    const std::string failed =
        "\x1b[31m[ERROR] Cannot start the poller: Too many open files; "
        "trying again until it starts\x1b[0m\n";
    ASSERT_TRUE(server.process->waitForOut(failed)) << server.process->out();
    // Several attempts of the back-off pass, and the console has the one line of the change.
    std::this_thread::sleep_for(kPollerRetryFirst * 4);
    EXPECT_EQ(countOf(server.process->out(), "Cannot start the poller"), 1u);
    EXPECT_LT(pollerOf(parent), 0);

    setDescriptorLimit(parent, 1024);
    EXPECT_TRUE(server.process->waitForOut("[INFO] Poller started after ", kPollerRetryMax + 5s));
    double stale = snapshotTimeOf(server);
    EXPECT_TRUE(eventually([&] { return snapshotTimeOf(server) > stale; }, 10s));
    EXPECT_GT(pollerOf(parent), 0);
}
