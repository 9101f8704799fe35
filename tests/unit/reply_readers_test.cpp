#include "poller/reply_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// About an Avalon's joined reply: 3000 of them are beyond what may wait for a reader.
constexpr size_t kReplyBytes = 11000;

// What the readers did: how often each index was read, and how many reads ran at once.
struct Reads {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> times;
    int running = 0, mostRunning = 0;
    bool held = false;  // reads wait while held

    explicit Reads(size_t count) : times(count, 0) {}
    void read(size_t index) {
        std::unique_lock<std::mutex> lock(mutex);
        mostRunning = std::max(mostRunning, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        ++times[index];
        --running;
        changed.notify_all();
    }
    // Waits, bounded generously, until done() holds; whether it did.
    template <typename Done>
    bool await(Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
};

// Waits, bounded generously, until every reader that started sleeps for want of replies.
bool allAsleep(ReplyReaders& readers) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (readers.sleeping() < readers.started())
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::sleep_for(1ms);
    return true;
}

TEST(ReplyReaders, EveryReplyIsReadOnceAsSoonAsItIsAdded) {
    // A reply added while every reader sleeps is read without waiting for more, one added in
    // a burst (beyond the queue's bound: the adding thread reads the rest) exactly once.
    struct Case {
        unsigned readers;
        size_t replies;
        bool oneAtATime;
    };
    for (Case c : {Case{1, 20, true}, Case{4, 20, true}, Case{0, 20, true}, Case{1, 3000, false},
                   Case{4, 3000, false}}) {
        SCOPED_TRACE("readers " + std::to_string(c.readers) + ", replies " +
                     std::to_string(c.replies));
        Reads reads(c.replies);
        std::atomic<size_t> queued{0};
        ReplyReaders readers([&](size_t i) { reads.read(i); }, queued, c.readers);
        ASSERT_TRUE(allAsleep(readers));
        for (size_t i = 0; i < c.replies; ++i) {
            readers.add(i, kReplyBytes);
            if (c.oneAtATime) {
                ASSERT_TRUE(reads.await([&] { return reads.times[i] == 1; })) << "reply " << i;
            }
        }
        readers.finish();
        EXPECT_EQ(reads.times, std::vector<int>(c.replies, 1));
        EXPECT_EQ(queued.load(), 0u);
    }
}

TEST(ReplyReaders, ABurstOfRepliesIsSharedByTheReaders) {
    // Reads that take long (held here) leave replies queued: a second reader is woken for
    // them rather than one reader reading the whole burst.
    Reads reads(64);
    reads.held = true;
    std::atomic<size_t> queued{0};
    ReplyReaders readers([&](size_t i) { reads.read(i); }, queued, 4);
    ASSERT_TRUE(allAsleep(readers));
    for (size_t i = 0; i < 64; ++i) readers.add(i, kReplyBytes);
    bool shared = reads.await([&] { return reads.mostRunning >= 2; });
    {
        std::lock_guard<std::mutex> lock(reads.mutex);
        reads.held = false;
    }
    reads.changed.notify_all();
    readers.finish();
    EXPECT_TRUE(shared) << "at most " << reads.mostRunning << " reader at once";
    EXPECT_EQ(reads.times, std::vector<int>(64, 1));
}

}  // namespace
