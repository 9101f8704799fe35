// The poller under the pressure of a large farm and of a machine short of processes: no
// healthy device is judged by a bound it did not use up, and a thread that cannot be created
// does not stop the polling.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "device/miner_client.h"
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

// The "counts" member of /api/devices: how many devices are in each state.
json countsAt(int port) {
    std::string body = bodyOf(httpGet(port, "/api/devices"));
    size_t at = body.find("\"counts\":{");
    if (at == std::string::npos) return json::object();
    at += 9;
    return json::parse(body.substr(at, body.find('}', at) + 1 - at), nullptr, false);
}

}  // namespace

TEST(Fleet, HealthyDevicesOfALargeFleetAreAllReachable) {
    // A fleet twice the window of exchanges that a poller of 20 000 descriptors can have in
    // flight, served by minersim processes of 5 000 devices each, which fit their own limit.
    constexpr int kPerBlock = 5000, kDevices = 8 * kPerBlock;
#ifdef __SANITIZE_ADDRESS__
    // Under the sanitizers 40 000 exchanges take the poller minutes, not seconds: the fault
    // this test shows is one of timing, and the plain build runs it.
    GTEST_SKIP() << "a fleet of this size is too slow under the sanitizers";
#endif
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 20000) GTEST_SKIP() << "needs a descriptor hard limit of 20000";
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);  // as the unit's LimitNOFILE
    setrlimit(RLIMIT_NOFILE, &limit);
    // A block of addresses that no other test, of this run or another, is given meanwhile.
    HealthyFleet fleet(kDevices, kPerBlock);
    // One cycle only (the longest interval), with the server on one core, as a small or busy
    // machine leaves it: the loop is what is short, not the devices.
    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
    Server server(ServerFiles{{{"asics.json", a1066Config(fleet.devices, 3600)}}});
    sched_setaffinity(0, sizeof all, &all);
    json counts;
    auto judged = [&] {
        counts = countsAt(server.port);
        int sum = 0;
        for (const char* state : {"ok", "degraded", "not hashing", "error", "unreachable"})
            sum += counts.value(state, 0);
        return sum == kDevices;
    };
    ASSERT_TRUE(eventually(judged, 100s)) << counts.dump();
    EXPECT_EQ(counts.value("ok", 0), kDevices) << counts.dump();
    std::string out = server.process->out();
    EXPECT_EQ(out.find("timed out"), std::string::npos) << out.substr(0, 2000);
}

TEST(Fleet, TheEventLoopsOfACycleShareItsWindowAndEndEveryExchangeOnce) {
    // A device that holds every connection it accepts unanswered until no new one has come for
    // a while, then answers them all: the largest such batch is what the loops together had in
    // flight.
    std::string address = freeDeviceAddress();
    int listener = deviceListener(address);
    constexpr size_t kExchanges = 120, kWindow = 8, kLoops = 4;
    std::atomic<bool> running{true};
    size_t largestBatch = 0, answered = 0;
    std::thread device([&] {
        std::vector<int> held;
        auto answerAll = [&] {
            largestBatch = std::max(largestBatch, held.size());
            for (int fd : held) {
                char command[64];
                (void)::recv(fd, command, sizeof command, 0);
                std::string reply = "STATUS=S,Msg=Summary|SUMMARY,Elapsed=1|";
                (void)::send(fd, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL);
                ::close(fd);
                ++answered;
            }
            held.clear();
        };
        while (running) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 150) == 1) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd >= 0) held.push_back(fd);
            } else if (!held.empty()) {
                answerAll();
            }
        }
        answerAll();
    });
    MinerExchange::Limits limits;
    limits.wholeExchange = true;
    limits.replyEnd = ReplyEnd::ZeroByte;
    std::vector<MinerExchange> exchanges;
    for (size_t i = 0; i < kExchanges; ++i)
        exchanges.emplace_back(address, 4028, "summary", "", limits, MinerExchange::Logging::Quiet);
    std::vector<std::atomic<int>> ends(kExchanges);
    bool ran = runMinerExchanges(
        exchanges, kWindow, [] { return false; }, [&](size_t i) { ++ends[i]; }, kLoops);
    running = false;
    device.join();
    ::close(listener);
    EXPECT_TRUE(ran);
    EXPECT_LE(largestBatch, kWindow);
    EXPECT_EQ(answered, kExchanges);
    for (size_t i = 0; i < kExchanges; ++i) {
        EXPECT_EQ(ends[i].load(), 1) << "exchange " << i;
        EXPECT_TRUE(exchanges[i].finished()) << "exchange " << i;
        EXPECT_EQ(exchanges[i].failure(), ExchangeFailure::None) << "exchange " << i;
        EXPECT_EQ(exchanges[i].reply(), "STATUS=S,Msg=Summary|SUMMARY,Elapsed=1|") << i;
    }
}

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
        "Poller: cannot start a thread (Resource temporarily unavailable); 0 of ";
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

TEST(Fleet, TheSnapshotRoutesAreOfferedGzipCompressedToClientsThatAsk) {
    HealthyFleet fleet(20);
    // One cycle, so that every request below reads the same snapshot.
    Server server(ServerFiles{{{"asics.json", a1066Config(fleet.devices, 3600)}}});
    ASSERT_TRUE(eventually([&] { return countsAt(server.port).value("ok", 0) == 20; }, 15s));
    TempDir out;
    auto curl = [&](const std::string& target, const std::string& options) {
        std::string base = "http://127.0.0.1:" + std::to_string(server.port) + target;
        std::string head =
            shellOutput("curl -s -D - -o " + out.file("body") + " " + options + " '" + base + "'");
        return std::make_pair(head, readFile(out.file("body")));
    };
    for (const char* target : {"/api/devices", "/metrics"}) {
        auto [plainHead, plain] = curl(target, "");
        auto [gzipHead, gzip] = curl(target, "--compressed");
        auto [rawHead, raw] = curl(target, "-H 'Accept-Encoding: gzip'");
        auto [refusedHead, refused] = curl(target, "-H 'Accept-Encoding: gzip;q=0, br'");
        ASSERT_GT(plain.size(), 1000u) << target;
        // The same text either way; compressed on the wire, many times smaller.
        EXPECT_EQ(gzip, plain) << target;
        EXPECT_EQ(refused, plain) << target;
        EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b") << target;
        EXPECT_LT(raw.size() * 4, plain.size()) << target;
        for (const std::string& head : {plainHead, gzipHead, refusedHead})
            EXPECT_NE(head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << head;
        EXPECT_NE(gzipHead.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << gzipHead;
        EXPECT_EQ(plainHead.find("Content-Encoding"), std::string::npos) << plainHead;
        EXPECT_EQ(refusedHead.find("Content-Encoding"), std::string::npos) << refusedHead;
    }
    // The statistics route stays as it always was.
    auto [statsHead, stats] = curl("/api/getstats", "--compressed");
    EXPECT_EQ(statsHead, kJsonHead);
}

TEST(Fleet, TheDeviceListIsNotSentAgainToAClientThatHoldsItsSnapshot) {
    HealthyFleet fleet(3);
    // One cycle: once every device has answered, the snapshot stays the same.
    Server server(ServerFiles{{{"asics.json", a1066Config(fleet.devices, 3600)}}});
    ASSERT_TRUE(eventually([&] { return countsAt(server.port).value("ok", 0) == 3; }, 15s));
    TempDir out;
    auto curl = [&](const std::string& options) {
        // curl writes no file for a response without a body: none is left from the last.
        std::remove(out.file("body").c_str());
        std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "/api/devices";
        std::string head =
            shellOutput("curl -s -D - -o " + out.file("body") + " " + options + " '" + base + "'");
        std::ifstream file(out.file("body"));
        return std::make_pair(head, file ? readFile(out.file("body")) : std::string());
    };
    auto tagOf = [](const std::string& head) {
        size_t at = head.find("\r\nETag: ");
        if (at == std::string::npos) return std::string();
        at += 8;
        return head.substr(at, head.find("\r\n", at) - at);
    };
    auto [head, body] = curl("");
    std::string tag = tagOf(head);
    ASSERT_EQ(tag.substr(0, 3), "W/\"") << head;
    EXPECT_EQ(json::parse(body)["devices"].size(), 3u);
    // Its own tag, in any of the forms a client may send it, plain or compressed: 304 and no
    // body, the tag and the Vary line again.
    std::string strong = tag.substr(2);
    for (const std::string& options : std::vector<std::string>{
             "-H 'If-None-Match: " + tag + "'", "-H 'If-None-Match: \"x\", " + strong + "'",
             "-H 'If-None-Match: *'", "--compressed -H 'If-None-Match: " + tag + "'"}) {
        auto [held, nothing] = curl(options);
        EXPECT_EQ(held.substr(0, 25), "HTTP/1.1 304 Not Modified") << options << held;
        EXPECT_TRUE(nothing.empty()) << options << ": " << nothing.size() << " bytes";
        EXPECT_EQ(tagOf(held), tag) << held;
        EXPECT_NE(held.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos) << held;
        EXPECT_EQ(held.find("Content-"), std::string::npos) << held;
    }
    // Another snapshot's tag gets the whole list, with this one's tag.
    auto [other, again] = curl("-H 'If-None-Match: W/\"1.000000\"'");
    EXPECT_EQ(other.substr(0, 15), "HTTP/1.1 200 Ok") << other;
    EXPECT_EQ(again, body);
    EXPECT_EQ(tagOf(other), tag);
}
