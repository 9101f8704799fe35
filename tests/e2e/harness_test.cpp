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
