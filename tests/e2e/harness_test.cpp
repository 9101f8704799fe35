// The harness itself: what a test starts ends with the test, with everything it started.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

using namespace harness;

namespace {

// Running, not merely a zombie that its new parent has yet to reap.
bool running(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(Harness, EndsTheWholeGroupOfAStartedProgram) {
    // A program that starts a child of its own, which holds none of the test's pipes, as
    // rigwarden's log writer or an action's timer may outlive it.
    for (bool programKilledFirst : {false, true}) {
        SCOPED_TRACE(programKilledFirst ? "the program killed first" : "the program running");
        pid_t child = -1;
        {
            Process program({"/bin/sh", "-c",
                             "sleep 300 >/dev/null 2>&1 </dev/null & echo $!; "
                             "exec sleep 300"});
            ASSERT_TRUE(program.waitForOut("\n"));
            child = std::stoi(program.out());
            ASSERT_TRUE(running(child));
            if (programKilledFirst) {
                program.kill(SIGKILL);
                EXPECT_EQ(program.wait(), 128 + SIGKILL);
                EXPECT_TRUE(running(child));
            }
        }
        EXPECT_TRUE(eventually([&] { return !running(child); }, 10s));
        if (running(child)) ::kill(child, SIGKILL);
    }
}

// Two suites at once on one machine: a block of addresses that one holds for a large fleet is
// lent neither as another block nor address by address, and its addresses run on across /24s.
TEST(Harness, AHeldBlockOfAddressesIsGivenToNoOtherTest) {
    DeviceBlock held(300), other(300);
    auto block = [](const std::string& ip) { return ip.substr(0, ip.find('.', 4)); };
    EXPECT_NE(block(held.address(0)), block(other.address(0)));
    EXPECT_EQ(held.address(249), block(held.address(0)) + ".0.251");
    EXPECT_EQ(held.address(250), block(held.address(0)) + ".1.2");
    // Some 250 blocks to draw from: 2 000 addresses would hit a block eight times over.
    for (int i = 0; i < 2000; ++i) {
        std::string ip = freeDeviceAddress();
        ASSERT_NE(block(ip), block(held.address(0))) << ip;
        ASSERT_NE(block(ip), block(other.address(0))) << ip;
    }
}
