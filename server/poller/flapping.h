// The judgement of a device whose state changes too often: each change is news until the
// device flaps, which is said once, with its count; then nothing until it settles.
#pragma once

#include <cstdint>

// Polls over which a device's changes of state are counted.
inline constexpr int kFlapWindowPolls = 20;
// Changes within the window from which a device counts as flapping: a device that answers
// every other poll gets there at its fourth change, where one that failed and came back
// twice within the window (200 s at the default interval) is as good as flapping too.
inline constexpr int kFlapStartChanges = 4;

// What to say about one poll of a device.
enum class FlapReport {
    None,      // no change, or a change while it flaps
    Change,    // a change, told as usual
    Flapping,  // this change makes it flapping: told once, with changes()
    Settled,   // a whole window without a change after flapping: its state is told again
};

// The state changes of one device over its last kFlapWindowPolls polls.
class FlapHistory {
  public:
    // Notes one poll, which changed the state or did not, and says what to report.
    FlapReport observe(bool changed);
    // The changes within the window, this poll's included.
    int changes() const;
    bool flapping() const { return flapping_; }

  private:
    uint32_t polls_ = 0;  // bit i: the poll i polls ago changed the state
    bool flapping_ = false;
};
