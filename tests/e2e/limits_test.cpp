// One client that holds many idle connections, under a process limit like the unit's
// TasksMax: the server bounds that client's connections and keeps serving the others.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
