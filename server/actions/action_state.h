// What the actions remember between requests, in a locked file of the working directory: the
// restarts and reboots of the last day (the guards), the failed sign-ins of each address (the
// slowing), the locate LEDs waiting to go off, and the count of every action and its result.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "actions/action_table.h"

// In the working directory, and without ".js" in its name, which would make it a served file.
constexpr const char* kActionStateFile = "rigwarden-actions.state";

// The bounds of the actions, from the "actions" member of asics.json (every member optional).
struct ActionSettings {
    // How long a locate LED stays on before rigwarden turns it off: a LED left on is a false
    // beacon for whoever looks for the next device.
    double locateSeconds = 600;
    // At most one restart or reboot of a device in this long, and at most this many in a day,
    // whatever is asked: a loop of automatic restarts is the classic way to lose a fleet.
    double restartSpacingSeconds = 900;
    int restartsPerDay = 4;
    // The longest a batch may be spread over.
    double maxSpreadSeconds = 3600;
};

// The settings of config's "actions" object; members that are absent, or not numbers in a
// sensible range, keep their defaults.
ActionSettings actionSettingsFrom(const nlohmann::json& config);

// Reads the state under an exclusive lock, lets change alter it and writes it back, so that
// concurrent requests see each other's changes. A state that cannot be read starts empty.
// Returns false when the file cannot be opened or locked.
bool actionStateUpdate(const std::function<void(nlohmann::json&)>& change);

// The state as it is, under a shared lock, without creating or writing the file; empty when
// there is none.
nlohmann::json actionStateRead();

// The pure rules over a state document (Unix seconds throughout).

// Why kind may not run on device now, or "" when the guards allow it. Only the actions that
// take a device out of work are bounded.
std::string guardRefusal(const nlohmann::json& state, std::string_view device, ActionKind kind,
                         double now, const ActionSettings& settings);
// Notes a restart or reboot of device at now, before it is sent, so that a concurrent request
// sees it; guardRelease takes it back when the device did not do it.
void guardReserve(nlohmann::json& state, std::string_view device, ActionKind kind,
                  std::string_view operatorName, double now);
void guardRelease(nlohmann::json& state, std::string_view device, double at);
// Drops what is older than a day.
void statePrune(nlohmann::json& state, double now);

// Failed sign-ins: the first few cost nothing, then each further one doubles the wait before
// the address may try again, up to a minute.
constexpr int kFreeSignInFailures = 3;
constexpr double kMaxSignInWait = 60;
// Seconds address must still wait before its token is looked at; 0 when it may try now.
double signInWait(const nlohmann::json& state, std::string_view address, double now);
void signInFailed(nlohmann::json& state, std::string_view address, double now);
void signInSucceeded(nlohmann::json& state, std::string_view address);
// True once per wait: whether the refusal of an address that must wait is to be logged now.
bool signInWaitWarningDue(nlohmann::json& state, std::string_view address);

// The count of an action and its result ("done", "refused", "denied", "failed",
// "unauthorized").
void actionCounted(nlohmann::json& state, std::string_view action, std::string_view result);
// The rigwarden_actions_total family of the counts, "" when there are none.
std::string actionMetricsText(const nlohmann::json& state);

// The locate LED of device is to go off at offAt; locateDue tells whether a timer that was
// set for offAt is still the one that counts (no later locate, no manual off since).
void locateSet(nlohmann::json& state, std::string_view device, double offAt);
void locateClear(nlohmann::json& state, std::string_view device);
bool locateDue(const nlohmann::json& state, std::string_view device, double offAt);
