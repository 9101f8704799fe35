// Under a process limit like the unit's TasksMax: one client that holds many idle connections
// is bounded while the others are served, and children that wait to be reaped cost no fork.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"
#include "http/connection.h"
#include "http/listener.h"

using namespace harness;

namespace {

// True when the server has closed fd (an end or a reset) within timeout, with no byte sent.
bool closedAtOnce(int fd, Millis timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The processes that one user may have, as the unit's TasksMax bounds the service's; only
// root can start the server as another user to put it under such a limit. Beyond the bound's
// children it leaves room for the parent, the log writer, the poller and its reading threads,
// and the children of answered requests that are still ending (slowly, under the sanitizers).
constexpr int kProcessLimit = kMaxConnectionsPerClient + 32;

}  // namespace

TEST(Limits, OneAddressHoldingIdleConnectionsLeavesOtherClientsServed) {
    TempDir dir;
    std::string cwd = dir.file("www");
    mkdir(cwd.c_str(), 0755);
    std::vector<std::string> argv = {RIGWARDEN_BIN, "-p", "0"};
    if (getuid() == 0)
        argv.insert(argv.begin(),
                    {"/usr/bin/prlimit", "--nproc=" + std::to_string(kProcessLimit),
                     "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ProcessOptions options;
    options.cwd = cwd;
    Process server(argv, options);
    const std::string marker = "HTTP server started on: http://127.0.0.1:";
    ASSERT_TRUE(server.waitForOut("Waiting for new connection")) << server.err();
    std::string out = server.out();
    int port = std::atoi(out.c_str() + out.find(marker) + marker.size());

    // More idle connections than the process limit would allow children.
    std::vector<int> idle;
    for (int i = 0; i < kProcessLimit + 20; ++i) {
        int fd = connectTo(port, "127.0.0.1", "127.0.0.2");
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    eventually([&] { return childrenOf(server.pid()).size() >= kMaxConnectionsPerClient; }, 2s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(childrenOf(server.pid()).size(), size_t{kMaxConnectionsPerClient});
    // The connections beyond the bound are closed at once, without a child or a byte; those
    // within it wait for their request.
    for (size_t i = kMaxConnectionsPerClient; i < idle.size(); ++i)
        EXPECT_TRUE(closedAtOnce(idle[i], 100ms)) << i;
    EXPECT_FALSE(closedAtOnce(idle[0], 0ms));

    int answered = 0;
    for (int i = 0; i < 20; ++i)
        if (httpGet(port, "/") == kPageResponse) ++answered;
    EXPECT_EQ(answered, 20);
    // All of this happened within the first-bytes wait of the idle connections.
    EXPECT_TRUE(std::all_of(idle.begin(), idle.begin() + kMaxConnectionsPerClient,
                            [](int fd) { return !closedAtOnce(fd, 0ms); }));
    for (int fd : idle) close(fd);

    const std::string warning =
        "\x1b[33m[WARN] Too many connections from 127.0.0.2; closing the excess\x1b[0m\n";
    ASSERT_TRUE(server.waitForOut(warning));
    out = server.out();
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << "logged more than once";
    EXPECT_EQ(server.out().find("Error on fork"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return childrenOf(server.pid()).empty(); },
                           kFirstBytesTimeout + kLingerTimeout + 2s));
}

namespace {

// The threads of every process of a user, as the process limit counts them.
size_t tasksOfUser(uid_t uid) {
    size_t tasks = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        struct stat info {};
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            ::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid)
            continue;
        std::error_code ignored;
        for (auto it = std::filesystem::directory_iterator(entry.path() / "task", ignored);
             it != std::filesystem::directory_iterator(); ++it)
            ++tasks;
    }
    return tasks;
}

}  // namespace

// Quick requests from many clients under a process limit with room for all their children:
// children that ended but wait to be reaped while connections queue must not make a fork
// fail, so every request is answered.
TEST(Limits, ChildrenWaitingToBeReapedLeaveRoomForTheNextFork) {
    if (getuid() != 0) GTEST_SKIP() << "only root can start the server as another user";
    // A user of its own, so that no other test's processes count against the limit.
    const uid_t user = 65531;
    TempDir dir;
    std::string cwd = dir.file("www");
    mkdir(cwd.c_str(), 0755);
    ProcessOptions options;
    options.cwd = cwd;
    auto start = [&](size_t limit) {
        std::vector<std::string> argv = {"/usr/bin/setpriv",
                                         "--reuid=" + std::to_string(user),
                                         "--regid=" + std::to_string(user),
                                         "--clear-groups",
                                         RIGWARDEN_BIN,
                                         "-p",
                                         "0"};
        if (limit > 0)
            argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nproc=" + std::to_string(limit)});
        auto server = std::make_unique<Process>(argv, options);
        EXPECT_TRUE(server->waitForOut("Waiting for new connection")) << server->err();
        return server;
    };
    auto portOf = [](const Process& server) {
        const std::string marker = "HTTP server started on: http://127.0.0.1:";
        std::string out = server.out();
        return std::atoi(out.c_str() + out.find(marker) + marker.size());
    };
    constexpr int kClients = 16, kRequests = 80;
    // The limit is set at the start (no process here may change another user's): what the
    // server runs idle, measured once, and room for two children per client (one answering,
    // one still ending).
    size_t idle = 0;
    {
        auto probe = start(0);
        ASSERT_EQ(httpGet(portOf(*probe), "/"), kPageResponse);
        idle = tasksOfUser(user);
    }
    ASSERT_TRUE(eventually([&] { return tasksOfUser(user) == 0; }, 5s));
    auto server = start(idle + 2 * kClients);
    int port = portOf(*server);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i)
                if (httpGet(port, "/") == kPageResponse) ++answered;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, kClients * kRequests);
    EXPECT_EQ(server->out().find("Error on fork"), std::string::npos);
}
