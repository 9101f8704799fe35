/*
 * Shifts each poll of a device into a word of bits and judges it by how many are set.
 */
#include "poller/flapping.h"

#include <bitset>

static_assert(kFlapWindowPolls <= 32, "the window's polls fit one word");

int FlapHistory::changes() const {
    return static_cast<int>(std::bitset<32>(polls_).count());
}

FlapReport FlapHistory::observe(bool changed) {
    // Shifting by the full 32 bits would be undefined, hence the separate case.
    constexpr uint32_t window =
        kFlapWindowPolls == 32 ? ~0u : (uint32_t{1} << kFlapWindowPolls) - 1;
    polls_ = ((polls_ << 1) | (changed ? 1u : 0u)) & window;
    if (flapping_) {
        // The last change's bit drops out after 20 unchanged polls; another change restarts that
        // wait.
        if (polls_ != 0) return FlapReport::None;
        flapping_ = false;
        return FlapReport::Settled;
    }
    if (!changed) return FlapReport::None;
    if (changes() < kFlapStartChanges) return FlapReport::Change;
    flapping_ = true;
    return FlapReport::Flapping;
}
