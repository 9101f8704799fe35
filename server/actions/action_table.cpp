/*
 * Translates actions to and from their names through one table, and finds and fills in the command
 * a device type needs.
 */
#include "actions/action_table.h"

namespace {

struct Named {
    ActionKind kind;
    std::string_view name;
};

constexpr Named kNames[] = {
    {ActionKind::Restart, "restart"},        {ActionKind::Reboot, "reboot"},
    {ActionKind::LocateOn, "locate-on"},     {ActionKind::LocateOff, "locate-off"},
    {ActionKind::SwitchPool, "switch-pool"},
};

}  // namespace

std::string_view actionName(ActionKind kind) {
    for (const Named& n : kNames)
        if (n.kind == kind) return n.name;
    return "";
}

// Names match exactly, case included; *kind is left untouched when none does.
bool actionByName(std::string_view name, ActionKind* kind) {
    for (const Named& n : kNames)
        if (n.name == name) {
            *kind = n.kind;
            return true;
        }
    return false;
}

const ActionWay* findActionWay(std::string_view typeKey, ActionKind kind) {
    for (const ActionWay& way : kActionWays)
        if (way.typeKey == typeKey && way.kind == kind) return &way;
    return nullptr;
}

// Only the first "{}" is filled: "switchpool|{}" with "2" gives "switchpool|2". A command without
// it ignores the argument.
std::string actionCommand(const ActionWay& way, std::string_view argument) {
    std::string command(way.command);
    size_t slot = command.find("{}");
    if (slot != std::string::npos) command.replace(slot, 2, argument);
    return command;
}
