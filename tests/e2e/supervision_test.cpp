// The long-lived processes under hostile local faults (signals, descriptor limits): a poller
// that cannot start is started once it can, and no shortage stops or floods the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "http/listener.h"
#include "poller/poller.h"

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

namespace {

// The lowest descriptor number that pid has free: a soft limit of it leaves no new descriptor.
int lowestFreeDescriptor(pid_t pid) {
    for (int fd = 0;; ++fd)
        if (readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)).empty())
            return fd;
}

// rigwarden under a descriptor limit from its start, as `prlimit` or a unit's LimitNOFILE=
// sets it, in a working directory with asics.json.
struct LimitedServer {
    LimitedServer(int nofile, const std::string& config) {
        std::string cwd = dir.file("www");
        mkdir(cwd.c_str(), 0755);
        dir.write("www/asics.json", config);
        ProcessOptions options;
        options.cwd = cwd;
        process = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + std::to_string(nofile),
                                     RIGWARDEN_BIN, "-p", "0"},
            options);
    }
    TempDir dir;
    std::unique_ptr<Process> process;
};

}  // namespace

// Out of descriptors, the parent can accept nothing: the waiting connection is shed (closed
// at once, without a byte) instead of making every poll return at once, the error is a line a
// second at most with its count, and serving resumes by itself once descriptors are free.
TEST(Supervision, AnAcceptOutOfDescriptorsShedsTheConnectionAndResumesByItself) {
    Server server;
    pid_t parent = server.process->pid();
    ASSERT_EQ(httpGet(server.port, "/"), kPageResponse);
    ASSERT_TRUE(eventually([&] { return childrenOf(parent).empty(); }));
    setDescriptorLimit(parent, lowestFreeDescriptor(parent));

    auto start = std::chrono::steady_clock::now();
    int shed = 0;
    for (int i = 0; i < 40; ++i)
        shed += roundTrip(server.port, "GET / HTTP/1.1\r\n\r\n", 5s).empty();
    EXPECT_EQ(shed, 40);
    // A connection that waits in the queue: an accept that cannot take it would fail again and
    // again, and write its line each time.
    int waiting = connectTo(server.port);
    std::this_thread::sleep_for(3s);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string out = server.process->out();
    size_t lines = countOf(out, "[ERROR] In accept: Too many open files");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << out;
    EXPECT_EQ(readUntilClose(waiting, 1s), "");
    close(waiting);

    setDescriptorLimit(parent, 1024);
    EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
    // The held-back count comes out in a line of its own once its second has passed.
    EXPECT_TRUE(server.process->waitForOut(" times since the last line)\x1b[0m\n", 3s)) << out;
}

TEST(Supervision, ADescriptorLimitTooLowForTheFleetIsNamedAtStart) {
    std::vector<std::pair<std::string, std::string>> fleet = {
        {"a", "127.27.0.1"}, {"b", "127.27.0.2"}, {"c", "127.27.0.3"}};
    LimitedServer server(40, a1066Config(fleet));
    const std::string warning =
        "\x1b[33m[WARN] Descriptor limit 40 is too low for 3 devices: "
        "rigwarden wants at least " +
        std::to_string(kParentDescriptors + pollerDescriptorsWanted(3)) +
        " (LimitNOFILE= of the unit, ulimit -n)\x1b[0m\n";
    ASSERT_TRUE(server.process->waitForOut("Waiting for new connection")) << server.process->out();
    EXPECT_EQ(countOf(server.process->out(), warning), 1u) << server.process->out();

    LimitedServer roomy(1024, a1066Config(fleet));
    ASSERT_TRUE(roomy.process->waitForOut("Waiting for new connection"));
    EXPECT_EQ(roomy.process->out().find("Descriptor limit"), std::string::npos);
}

// SIGTERM to the parent alone (kill) or to every process of the service at once (systemd's
// stop): the parent ends with status 0 and its one INFO line, after the last line of the
// connection under way, and leaves no process behind.
TEST(Supervision, SigtermEndsWithOneLineAfterTheLastChildLine) {
    TempDir simDir;
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028=slow"});
    for (bool wholeGroup : {false, true}) {
        SCOPED_TRACE(wholeGroup ? "the whole group" : "the parent alone");
        Server server(ServerFiles{{{"asics.json", a1066Config({{"rig", address}}, 3600)}}});
        pid_t parent = server.process->pid(), writer = logWriterOf(parent);
        std::string response;
        std::thread client([&] { response = httpGet(server.port, "/api/getstats"); });
        ASSERT_TRUE(server.process->waitForOut("[INFO] /api/getstats\n"));
        ASSERT_EQ(kill(wholeGroup ? -parent : parent, SIGTERM), 0);
        EXPECT_EQ(server.process->wait(15s), 0);
        client.join();
        std::string out = server.process->out();
        const std::string last = "[INFO] Rigwarden stops (SIGTERM)\n";
        ASSERT_GE(out.size(), last.size()) << out;
        EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
        EXPECT_EQ(countOf(out, last), 1u);
        // Let through when only the parent was told to stop.
        if (!wholeGroup) {
            EXPECT_NE(out.find("[INFO] -------------------------\n" + last), std::string::npos)
                << out;
        }
        EXPECT_TRUE(eventually([&] { return kill(writer, 0) != 0; }, 3s));
    }
}
