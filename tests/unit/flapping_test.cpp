#include "poller/flapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The reports of a run of polls written as a string: 'c' a poll that changed the state, '.'
// one that did not. Reports: '-' none, 'C' change, 'F' flapping, 'S' settled.
std::string reportsOf(const std::string& polls) {
    FlapHistory history;
    std::string out;
    for (char poll : polls) {
        switch (history.observe(poll == 'c')) {
            case FlapReport::None:
                out += '-';
                break;
            case FlapReport::Change:
                out += 'C';
                break;
            case FlapReport::Flapping:
                out += 'F';
                break;
            case FlapReport::Settled:
                out += 'S';
                break;
        }
    }
    return out;
}

}  // namespace

TEST(FlapHistory, ChangesAreToldUntilTheDeviceFlapsThenOnceWhenItSettles) {
    const std::string quiet(kFlapWindowPolls - 1, '.');
    struct Case {
        const char* what;
        std::string polls, reports;
    } cases[] = {
        {"a steady device", "..........", "----------"},
        {"a death and a recovery", "c.........c", "C---------C"},
        // answers every other poll: its fourth change is told as flapping, then nothing
        {"every other poll", "cccccccc", "CCCF----"},
        // it settles after a whole window without a change, and is told again
        {"flapping, then settled", "cccc" + quiet + ".",
         "CCCF" + std::string(quiet.size(), '-') + "S"},
        // one change less than a window later keeps it flapping
        {"flapping on", "cccc" + quiet.substr(1) + "c" + quiet + ".",
         "CCCF" + std::string(2 * quiet.size(), '-') + "S"},
        // changes that fall out of the window no longer count
        {"spread out", "ccc" + quiet + "." + "c", "CCC" + std::string(quiet.size() + 1, '-') + "C"},
        // settled, the count starts afresh
        {"settled, then a change", "cccc" + quiet + ".c",
         "CCCF" + std::string(quiet.size(), '-') + "SC"},
    };
    for (const auto& c : cases) EXPECT_EQ(reportsOf(c.polls), c.reports) << c.what;
}

TEST(FlapHistory, TheCountIsThatOfTheWindow) {
    FlapHistory history;
    for (int i = 0; i < kFlapWindowPolls + 5; ++i) history.observe(true);
    EXPECT_EQ(history.changes(), kFlapWindowPolls);
    EXPECT_TRUE(history.flapping());
    history.observe(false);
    EXPECT_EQ(history.changes(), kFlapWindowPolls - 1);
}
