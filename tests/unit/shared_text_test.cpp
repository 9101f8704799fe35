/*
 * Checks a string type that keeps short texts inline and longer ones in entries shared by equal
 * texts. The first test compares it with std::string, the second follows the number of entries
 * through copies, moves and assignments, and the third does so with several threads. Entries are
 * counted for the whole process, so the tests compare with the count at their start.
 */
#include "device/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(SharedText, HoldsEveryTextAsGiven) {
    // Around the inline bound, and bytes a hostile reply may carry (a zero, high bytes).
    const std::string texts[] = {"",
                                 "S",
                                 "Alive",
                                 "1234567",
                                 "12345678",
                                 std::string("a\0b", 3),
                                 std::string("\xff\xfe\0\x01zzzz", 8),
                                 "stratum+tcp://pool.example:3333",
                                 std::string(70000, 'x')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        SharedText held(text);
        EXPECT_EQ(held.view(), text);
        EXPECT_EQ(held.size(), text.size());
        EXPECT_EQ(held.empty(), text.empty());
        // The moved-from copy is read again below: it must be empty, not merely valid.
        SharedText copy = held, moved = std::move(copy);
        EXPECT_EQ(moved, held);
        EXPECT_EQ(moved.view(), text);
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(held, SharedText(std::string(text)));
        EXPECT_NE(held, SharedText(text + "."));
        EXPECT_FALSE(held < text);
        // A text sorts before any longer text that begins with it.
        EXPECT_TRUE(held < text + ".");
    }
}

TEST(SharedText, KeepsARepeatedTextOnceAndFreesItWithItsLastHolder) {
    size_t before = SharedText::entriesHeld();
    {
        std::vector<SharedText> fleet;
        for (int i = 0; i < 1000; ++i) {
            fleet.emplace_back("stratum+tcp://pool1.example:3333");
            fleet.emplace_back(std::string("worker.") + std::to_string(i % 10));
            fleet.emplace_back("Alive");  // inline: no entry
        }
        // One pool address and ten worker names make 11 entries for 2000 long texts; "worker.0",
        // at 8 characters, is already too long to be inline.
        EXPECT_EQ(SharedText::entriesHeld(), before + 11);
        SharedText kept = fleet[0];
        fleet.clear();
        // The copy in kept holds the pool's entry after the vector has let go of it.
        EXPECT_EQ(SharedText::entriesHeld(), before + 1);
        kept = "another pool's long address";
        // The old entry goes as the new one comes, so the count stays the same.
        EXPECT_EQ(SharedText::entriesHeld(), before + 1);
        kept = SharedText();
        EXPECT_EQ(SharedText::entriesHeld(), before);
        kept = "stratum+tcp://pool2.example:3333";
        SharedText second(kept);
        // Both sides hold the same entry here; the move must drop one hold without freeing the
        // text.
        second = std::move(kept);
        EXPECT_EQ(SharedText::entriesHeld(), before + 1);
    }
    EXPECT_EQ(SharedText::entriesHeld(), before);
}

// The reply readers make and drop the same texts on several threads at once.
TEST(SharedText, IsSharedSafelyBetweenThreads) {
    size_t before = SharedText::entriesHeld();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::vector<SharedText> held(16);
            for (int i = 0; i < 20000; ++i) {
                SharedText made("stratum+tcp://pool" + std::to_string(i % 13) + ".example:3333");
                // The slot's previous text came 16 rounds earlier and differs, as 16 is no
                // multiple of 13, so entries are dropped while other threads make them.
                held[static_cast<size_t>(i + t) % held.size()] = made;
                EXPECT_EQ(made.view().substr(0, 18), "stratum+tcp://pool");
            }
        });
    // Each thread's vector ends with it, so the count is settled only after the joins.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(SharedText::entriesHeld(), before);
}
