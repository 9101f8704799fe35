// The actions rigwarden can take on a device, and how each device type takes them: one row per
// type and action, so that another type's ways are further rows.
#pragma once

#include <string>
#include <string_view>

enum class ActionKind { Restart, Reboot, LocateOn, LocateOff, SwitchPool };

// The name of an action in requests, the audit and the metric's label ("restart", "reboot",
// "locate-on", "locate-off", "switch-pool").
std::string_view actionName(ActionKind kind);
// The action named name; false when there is none.
bool actionByName(std::string_view name, ActionKind* kind);

// True for the actions that take the device out of work, which the guards bound.
inline bool actionDisrupts(ActionKind kind) {
    return kind == ActionKind::Restart || kind == ActionKind::Reboot;
}

// How a device type takes an action: the command sent to its API service ("{}" stands for the
// argument, a pool number) and how the device says it did it.
struct ActionWay {
    std::string_view typeKey;  // the "type" of asics.json
    ActionKind kind;
    std::string_view command;
    // A reply that is exactly this word (and no STATUS section) is success too: a miner
    // program that restarts answers so before it goes.
    std::string_view successWord;
};

inline constexpr ActionWay kActionWays[] = {
    {"A1066", ActionKind::Restart, "restart", "RESTART"},
    {"A1066", ActionKind::Reboot, "ascset|0,reboot,0", ""},
    {"A1066", ActionKind::LocateOn, "ascset|0,led,1-1", ""},
    {"A1066", ActionKind::LocateOff, "ascset|0,led,1-0", ""},
    {"A1066", ActionKind::SwitchPool, "switchpool|{}", ""},
};

// The row for typeKey and kind; nullptr when that type has no way to do it.
const ActionWay* findActionWay(std::string_view typeKey, ActionKind kind);

// The command of way with its argument put in.
std::string actionCommand(const ActionWay& way, std::string_view argument);
