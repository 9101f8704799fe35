#include "http/listener.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>

TEST(AcceptErrors, OnlyAnUnusableListeningSocketIsFatal) {
    struct Case {
        int err;
        AcceptErrorAction action;
    } cases[] = {
        {ECONNABORTED, AcceptErrorAction::Retry},  // the client gave up before the accept
        {EINTR, AcceptErrorAction::Retry},
        {EHOSTUNREACH, AcceptErrorAction::Retry},  // a network error of the new connection
        {EMFILE, AcceptErrorAction::Pause},        // out of descriptors
        {ENOMEM, AcceptErrorAction::Pause},
        {EBADF, AcceptErrorAction::Fatal},  // the listening socket is gone
        {EINVAL, AcceptErrorAction::Fatal},
        {0, AcceptErrorAction::Fatal},  // anything not known to pass
        {12345, AcceptErrorAction::Fatal},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyAcceptError(c.err), c.action) << c.err;
}

TEST(ClientConnections, EachAddressHasItsOwnBoundUntilItsChildrenAreReaped) {
    ClientConnections clients;
    const uint32_t busy = 0x7F000002, other = 0x7F000001;
    for (pid_t pid = 100; pid < 100 + kMaxConnectionsPerClient; ++pid) {
        EXPECT_FALSE(clients.full(busy)) << pid;
        clients.add(pid, busy);
    }
    EXPECT_TRUE(clients.full(busy));
    EXPECT_FALSE(clients.full(other));
    clients.remove(42);  // not a connection child (the poller, say)
    EXPECT_TRUE(clients.full(busy));
    clients.remove(100);
    EXPECT_FALSE(clients.full(busy));
    for (pid_t pid = 101; pid < 100 + kMaxConnectionsPerClient; ++pid) clients.remove(pid);
    EXPECT_EQ(clients.addresses(), 0u);
}

// Keys that share a home slot, runs that wrap around the table's end, removals from the
// middle of a run, and growth: after every step the table holds exactly what a map holds.
TEST(FlatTable, HoldsWhatAMapHoldsThroughCollisionsRemovalsAndGrowth) {
    FlatTable table(8);
    std::map<uint32_t, uint32_t> expected;
    auto check = [&](const char* step) {
        ASSERT_EQ(table.size(), expected.size()) << step;
        for (const auto& [key, value] : expected) {
            const uint32_t* found = table.find(key);
            ASSERT_NE(found, nullptr) << step << " key " << key;
            EXPECT_EQ(*found, value) << step << " key " << key;
        }
        std::map<uint32_t, uint32_t> seen;
        table.forEach([&](uint32_t key, uint32_t value) { seen[key] = value; });
        EXPECT_EQ(seen, expected) << step;
    };
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    for (int round = 0; round < 2000; ++round) {
        // Few distinct keys, so that adds and removals meet the same slots again and again.
        uint32_t key = next() % 700 + (round % 3 == 0 ? 0 : 4000000000u);
        if (next() % 3 == 0) {
            table.erase(key);
            expected.erase(key);
        } else {
            table[key] = static_cast<uint32_t>(round);
            expected[key] = static_cast<uint32_t>(round);
        }
        if (round % 97 == 0) check("mixed");
    }
    check("mixed");
    for (auto it = expected.begin(); it != expected.end();) {
        table.erase(it->first);
        it = expected.erase(it);
        if (expected.size() % 50 == 0) check("emptying");
    }
    EXPECT_EQ(table.find(4000000001u), nullptr);
    check("empty");
}

TEST(ClientConnections, AnAddressIsWarnedAboutOncePerInterval) {
    ClientConnections clients;
    const uint32_t a = 0x7F000002, b = 0x7F000003;
    auto t0 = ClientConnections::Clock::now();
    EXPECT_TRUE(clients.warningDue(a, t0));
    EXPECT_FALSE(clients.warningDue(a, t0 + kExcessWarningInterval - std::chrono::milliseconds(1)));
    EXPECT_TRUE(clients.warningDue(b, t0 + std::chrono::seconds(1)));
    EXPECT_TRUE(clients.warningDue(a, t0 + kExcessWarningInterval));
    EXPECT_FALSE(clients.warningDue(b, t0 + kExcessWarningInterval));
}

TEST(ErrorTally, AnErrorIsALineAtOnceThenOneASecondWithTheCountHeldBack) {
    ErrorTally tally;
    auto t0 = ErrorTally::Clock::now();
    auto at = [&](int millis) { return t0 + std::chrono::milliseconds(millis); };
    const int second = static_cast<int>(std::chrono::milliseconds(kErrorLineInterval).count());
    EXPECT_EQ(tally.note(at(0)), 1u);  // the first, at once
    EXPECT_EQ(tally.note(at(10)), 0u);
    EXPECT_EQ(tally.note(at(second - 1)), 0u);
    EXPECT_EQ(tally.due(at(second - 1)), 0u);
    EXPECT_TRUE(tally.holding());
    EXPECT_EQ(tally.note(at(second)), 3u);  // the two held back and this one
    EXPECT_EQ(tally.note(at(second + 5)), 0u);
    EXPECT_EQ(tally.due(at(2 * second)), 1u);  // a burst's tail, told in a quiet moment
    EXPECT_FALSE(tally.holding());
    EXPECT_EQ(tally.due(at(5 * second)), 0u);
    EXPECT_EQ(tally.note(at(5 * second)), 1u);  // after a quiet spell, at once again
}

// The parent's own table is left out of every fork: the parent writes it after each fork
// without a fault, and a child that touched it would crash rather than read a stale copy.
TEST(ParentOnlyAllocator, ItsMemoryIsNotInAForkedChild) {
    std::vector<int, ParentOnlyAllocator<int>> table;
    for (int i = 0; i < 3000; ++i) table.push_back(i);  // grown over several pages
    volatile int* entry = table.data() + 2999;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action, so that a sanitizer's own handler does not turn the fault
        // into an exit status.
        std::signal(SIGSEGV, SIG_DFL);
        _exit(*entry == 2999 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(table[2999], 2999);
    table.clear();
    table.shrink_to_fit();
}

// The parent gives up its restartable-sequences area, which the kernel would otherwise write
// after each preemption, into a page that every fork has write-protected. Tried in a child,
// so that this process keeps its own: afterwards the kernel holds no registration for the
// thread (unregistering again is refused), and sched_getcpu still answers.
TEST(RestartableSequences, TheParentsThreadGivesItsAreaUp) {
    if (__rseq_size == 0) GTEST_SKIP() << "glibc registered no area here";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!dropRestartableSequences()) _exit(1);
        auto* area = reinterpret_cast<struct rseq*>(static_cast<char*>(__builtin_thread_pointer()) +
                                                    __rseq_offset);
        bool gone = true;
        for (unsigned int length : {static_cast<unsigned int>(sizeof(struct rseq)), __rseq_size})
            gone = gone && syscall(SYS_rseq, area, length, RSEQ_FLAG_UNREGISTER, RSEQ_SIG) != 0;
        _exit(!gone ? 2 : sched_getcpu() < 0 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
