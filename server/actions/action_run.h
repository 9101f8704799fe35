// Running what an operator asked: the request, the devices as the latest snapshot shows them,
// the plan a dry run lists, the staggered run of a batch, the locate LED's automatic off and
// the audit of every action, allowed or refused.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_device.h"
#include "actions/action_state.h"
#include "actions/action_table.h"

// The most devices one request may name, and the longest body it may have.
constexpr size_t kMaxBatchDevices = 1000;
constexpr size_t kMaxActionBody = 64 * 1024;

// What the operator asked, after the body was checked.
struct ActionRequest {
    ActionKind kind = ActionKind::Restart;
    std::string argument;              // the pool number of switch-pool, else ""
    std::vector<std::string> devices;  // in the order asked, each once
    double spreadSeconds = 0;          // a batch runs over this long
    bool dryRun = false;
};

// Reads a request body: {"action":NAME, "device":NAME or "devices":[NAME,...], "argument":TEXT,
// "spreadSeconds":N, "dryRun":BOOL}. Returns false with *error set (for the client) when it is
// no such object, names an unknown action, no device or too many, or a spread beyond bounds.
bool actionRequestParse(std::string_view body, const ActionSettings& settings,
                        ActionRequest* request, std::string* error);

// A device as the latest snapshot shows it.
struct FleetDevice {
    std::string name, address, type, typeName, state;
    std::vector<std::string> reasons;
    std::vector<int> pools;  // the device's pool numbers
};
using Fleet = std::map<std::string, FleetDevice>;
// The devices of a device-list document (the snapshot's /api/devices body).
Fleet fleetFromDevicesJson(std::string_view devicesJson);

// Who asked, and from where: the client's address and, when a reverse proxy on this host
// passed the request on, the proxy's ("" otherwise).
struct ActionClient {
    std::string operatorName, address, proxy;
};

// The plan of a request at now: per device, in order, its state and reasons, the second of the
// batch at which it is to run, and what would refuse it now (a guard, a device or pool it
// lacks; "" when nothing would).
nlohmann::json actionPlan(const ActionRequest& request, const Fleet& fleet,
                          const ActionSettings& settings, double now);

// Runs the request's action on each device, staggered evenly over its spread (the first at
// once, the last at the spread's end), and calls emit with each device's result as it comes.
// keepOut is a descriptor that processes forked on the way (the locate LED's timer) close.
void actionRunBatch(const ActionRequest& request, const Fleet& fleet,
                    const ActionSettings& settings, const ActionClient& client,
                    const std::function<void(const nlohmann::json&)>& emit, int keepOut);

// One audit record: the console line (INFO when done, WARN otherwise), and the count of the
// action and result. An action refused before it could be read counts as "other".
struct AuditRecord {
    double time = 0;
    std::string operatorName, client, device, action, argument, result, reply, reason;
    std::string proxy;  // the reverse proxy that passed the request on, if any
};
void actionAudit(const AuditRecord& record);

// The Unix time now, in seconds.
double actionNow();
