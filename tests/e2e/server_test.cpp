// rigwarden's start-up, command line, console and accept loop, run as a real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "harness.h"
#include "http/connection.h"
#include "main/command_line.h"

using namespace harness;

namespace {

const std::string kBanner = "\n+++++++ Waiting for new connection ++++++++\n\n";

}  // namespace

TEST(Startup, HelpWinsWhereverItStands) {
    std::vector<std::vector<std::string>> lines = {
        {"-h"}, {"-p", "0", "-h"}, {"-h", "-p", "0"}, {"x", "-p", "-h"}};
    for (const auto& args : lines) {
        std::vector<std::string> argv = {RIGWARDEN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv);
        EXPECT_EQ(p.wait(), 0);
        EXPECT_TRUE(eventually([&] { return p.out().size() >= 34; }, 1s));
        EXPECT_EQ(p.out(), "[INFO] Rigwarden started!\n[INFO] HELP\n");
        EXPECT_EQ(p.err(), "");
    }
}

// --version and --help answer on standard output and end at once, starting nothing.
TEST(Startup, VersionAndHelpPrintAndEnd) {
    for (const char* option : {"--version", "--help"}) {
        Process p({RIGWARDEN_BIN, "-p", "0", option});
        EXPECT_EQ(p.wait(), 0) << option;
        EXPECT_TRUE(eventually([&] { return !p.out().empty(); }, 2s)) << option;
        EXPECT_EQ(p.out(),
                  std::string(option) == "--version" ? commandLineVersion() : commandLineUsage());
        EXPECT_EQ(p.out().find("started"), std::string::npos) << option;
        EXPECT_EQ(p.err(), "") << option;
    }
    Process version({RIGWARDEN_BIN, "--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_TRUE(eventually([&] { return !version.out().empty(); }, 2s));
    EXPECT_EQ(version.out(), "rigwarden " RIGWARDEN_VERSION "\n");
}

// Options that rigwarden does not know are named in one warning, and it serves as before.
TEST(Startup, UnknownOptionsAreNamedOnceAndIgnored) {
    Server server(std::vector<std::string>{"-v", "--verbose", "stray"});
    ASSERT_TRUE(server.process->waitForOut(kBanner));
    EXPECT_EQ(countOf(server.process->out(), "[WARN]"), 1u) << server.process->out();
    EXPECT_NE(
        server.process->out().find("\x1b[33m[WARN] Unknown options ignored: -v --verbose\x1b[0m\n"),
        std::string::npos)
        << server.process->out();
}

// -l binds one address: the start line names it, and another loopback address is refused.
TEST(Startup, ListenAddressBindsThatAddressAlone) {
    std::string address = freeDeviceAddress();
    TempDir dir;
    ProcessOptions options;
    options.cwd = dir.path();
    Process server({RIGWARDEN_BIN, "-p", "0", "-l", address}, options);
    const std::string marker = "[INFO] HTTP server started on: http://" + address + ":";
    ASSERT_TRUE(server.waitForOut(kBanner)) << server.out();
    std::string out = server.out();
    ASSERT_NE(out.find(marker), std::string::npos) << out;
    std::string port = std::to_string(std::atoi(out.c_str() + out.find(marker) + marker.size()));
    EXPECT_EQ(
        shellOutput("curl -s -o /dev/null -w '%{http_code}' http://" + address + ":" + port + "/"),
        "200");
    EXPECT_EQ(shellOutput("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/"),
              "000");
    Process invalid({RIGWARDEN_BIN, "-p", "0", "-l", "127.1"});
    EXPECT_EQ(invalid.wait(), 1);
    EXPECT_TRUE(eventually([&] { return invalid.out().find("127.1") != std::string::npos; }, 2s))
        << invalid.out();
    EXPECT_EQ(invalid.out().find("started on"), std::string::npos);
}

TEST(Startup, PortZeroAnnouncesThePortActuallyBound) {
    Server server;
    EXPECT_NE(server.port, 0);
    std::string expected =
        "[INFO] Rigwarden started!\n[INFO] Set port: 0\n"
        "[INFO] HTTP server started on: http://127.0.0.1:" +
        std::to_string(server.port) + "\n" + kBanner;
    ASSERT_TRUE(server.process->waitForOut(kBanner));
    EXPECT_EQ(server.process->out(), expected);
    EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
}

// A command prefix that runs a program in a network namespace of its own, whose port 9070 no
// running rigwarden can hold; empty when this machine allows none.
std::vector<std::string> ownNetworkNamespace() {
    for (const char* options : {"--net", "--map-root-user --net"})
        if (shellOutput(std::string("unshare ") + options + " true 2>/dev/null && echo yes") ==
            "yes\n") {
            std::vector<std::string> prefix = {"/usr/bin/unshare"};
            if (std::string(options).find("map-root") != std::string::npos)
                prefix.push_back("--map-root-user");
            prefix.push_back("--net");
            return prefix;
        }
    return {};
}

TEST(Startup, InvalidPortValuesKeepTheDefault) {
    // The default port is the production one: the test binds it only where nothing else can
    // see it, so it neither meets nor disturbs a rigwarden that serves on this machine.
    std::vector<std::string> prefix = ownNetworkNamespace();
    if (prefix.empty()) GTEST_SKIP() << "no network namespace can be made here";
    for (const char* value : {"abc", "70000", "-5", "65536", ""}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {RIGWARDEN_BIN, "-p", value});
        Process p(argv);
        ASSERT_TRUE(p.waitForOut("[INFO] HTTP server started on: http://127.0.0.1:9070\n"))
            << value << p.out() << p.err();
        EXPECT_EQ(p.out().rfind("[INFO] Rigwarden started!\n"
                                "\x1b[33m[WARN] Port invalid using default: 9070\x1b[0m\n"
                                "[INFO] HTTP server started on: http://127.0.0.1:9070\n",
                                0),
                  0u)
            << value;
    }
}

TEST(Startup, PortInUseIsACriticalBindFailure) {
    Server first;
    Process second({RIGWARDEN_BIN, "-p", std::to_string(first.port)});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.out(),
              "[INFO] Rigwarden started!\n[INFO] Set port: " + std::to_string(first.port) +
                  "\n\x1b[1m\x1b[31m[CRIT] In bind\x1b[0m\n");
    EXPECT_EQ(httpGet(first.port, "/"), kPageResponse);
}

TEST(Listener, ProgressTextsAppearOncePerConnectionThroughAPipe) {
    Server server;
    ASSERT_TRUE(server.process->waitForOut(kBanner));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(httpGet(server.port, "/"), kPageResponse);
    ASSERT_TRUE(eventually([&] {
        std::string out = server.process->out();
        return countOf(out, kBanner) == 6 && countOf(out, "[INFO] /\n") == 5;
    }));
    std::string out = server.process->out();
    EXPECT_EQ(countOf(out, "Rigwarden started!"), 1u);
    EXPECT_EQ(countOf(out, ">>>>>>>>>>Parent create child with pid: "), 5u);
    EXPECT_EQ(countOf(out, " <<<<<<<<<\n+++++++ Waiting for new connection ++++++++\n\n"), 5u);
    const std::string head = ">>>>>>>>>>Parent create child with pid: ";
    std::set<int> pids;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1))
        pids.insert(std::atoi(out.c_str() + at + head.size()));
    EXPECT_EQ(pids.size(), 5u);
    EXPECT_GT(*pids.begin(), 0);
}

TEST(Listener, ProgressTextsComeAtOnceAndBeforeTheLineOfARequestSlowToCome) {
    Server server;
    ASSERT_TRUE(server.process->waitForOut(kBanner));
    int fd = connectTo(server.port);
    ASSERT_GE(fd, 0);
    // The child holds its progress texts to send them with the request's line; a request that
    // has not come must not keep them back (the bound is well inside kFirstBytesTimeout).
    EXPECT_TRUE(server.process->waitForOut(">>>>>>>>>>Parent create child with pid: ",
                                           kFirstBytesTimeout / 2));
    EXPECT_EQ(countOf(server.process->out(), "[INFO] /api/asictypes\n"), 0u);
    ASSERT_TRUE(sendAll(fd, "GET /api/asictypes HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(readUntilClose(fd, 10s).empty());
    close(fd);
    ASSERT_TRUE(server.process->waitForOut("[INFO] /api/asictypes\n"));
    std::string out = server.process->out();
    EXPECT_LT(out.find(" <<<<<<<<<\n+++++++ Waiting for new connection ++++++++\n\n"),
              out.find("[INFO] /api/asictypes\n"));
}

TEST(Listener, ManyParallelClientsAllGetWholeResponsesAndLeaveNoZombie) {
    Server server;
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    // Eight clients at each of four addresses: one address may hold only so many processes,
    // and children that have answered may still be ending (slowly, under the sanitizers).
    for (int t = 0; t < 32; ++t)
        clients.emplace_back([&, from = "127.0.0." + std::to_string(t % 4 + 1)] {
            for (int i = 0; i < 63; ++i)
                (httpGet(server.port, "/", from) == kPageResponse ? good : bad)++;
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(good, 32 * 63);
    EXPECT_EQ(bad, 0);
    pid_t pid = server.process->pid();
    EXPECT_TRUE(eventually([&] { return childrenOf(pid).empty(); }, 10s));
    EXPECT_EQ(zombieChildren(pid), 0);
    EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
}

TEST(Listener, AnIdleClientDelaysNobodyAndIsFreedWithinItsBound) {
    Server server;
    auto start = std::chrono::steady_clock::now();
    int idle = connectTo(server.port);
    ASSERT_GE(idle, 0);
    // Answered while the idle connection still holds its child.
    EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
    std::string answer = readUntilClose(idle, 4 * kFirstBytesTimeout);
    auto waited = std::chrono::steady_clock::now() - start;
    close(idle);
    EXPECT_LT(waited, kFirstBytesTimeout + kLingerTimeout + 2s);
    EXPECT_GE(waited, kFirstBytesTimeout - 100ms);
    EXPECT_EQ(answer, kPageHead);
    EXPECT_TRUE(eventually([&] { return childrenOf(server.process->pid()).empty(); }));
}

TEST(Startup, RestartRightAfterServingBindsTheSamePort) {
    int port;
    {
        Server first;
        port = first.port;
        for (int i = 0; i < 20; ++i) ASSERT_EQ(httpGet(first.port, "/"), kPageResponse);
    }
    // The connections just served still linger in TIME_WAIT on the server's side.
    Process again({RIGWARDEN_BIN, "-p", std::to_string(port)});
    ASSERT_TRUE(again.waitForOut(
        "\n[INFO] HTTP server started on: http://127.0.0.1:" + std::to_string(port) + "\n"))
        << again.out();
    EXPECT_EQ(httpGet(port, "/"), kPageResponse);
}
