/*
 * Takes an operator's action from its JSON request to an audited result for each device.
 * actionRequestParse and fleetFromDevicesJson build the inputs; actionPlan then shows what would
 * happen, while actionRunBatch does it, spacing the devices over the spread and calling runOne for
 * one after the other. runOne checks the device, asks the guards, sends, and audits the end
 * whatever it was. The guards' notes, the LED deadlines and the action counts live in a shared
 * state that is changed through actionStateUpdate, also by the forked process that later turns a
 * locate LED off.
 */
#include "actions/action_run.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <thread>

#include "device/device_types.h"
#include "log/console_log.h"
#include "store/store.h"

namespace {

using Json = nlohmann::json;

// Fractions of a second are dropped, so 0.9 prints as second 0. The text holds no blank, which
// auditToStore relies on when it cuts the line's head off.
std::string utcText(double time) {
    std::time_t seconds = static_cast<std::time_t>(time);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A text of the audit line, quoted so that blanks and quotes in it cannot shift the fields;
// control bytes are escaped by the log itself.
std::string quotedText(std::string_view text) {
    // A backslash is escaped as well as the quote, so a text ending in a backslash cannot swallow
    // the closing quote: a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A missing key and a value of another type both read as "", so callers cannot tell them apart.
std::string textOf(const Json& value, const char* key) {
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : "";
}

// Why the action cannot be sent to device (as far as can be told without the guards), or "".
std::string deviceRefusal(const ActionRequest& request, const Fleet& fleet, const std::string& name,
                          const ActionWay** way, const FleetDevice** device) {
    // The out pointers are filled as far as the checks get: a known device without a way still
    // sets *device, and actionPlan shows its state beside the refusal. They must not be used after
    // the fleet is gone, since *device points into it.
    auto found = fleet.find(name);
    if (found == fleet.end()) return "no device named \"" + name + "\" in the latest poll";
    *device = &found->second;
    *way = findActionWay(found->second.type, request.kind);
    if (*way == nullptr)
        return "a device of type \"" + found->second.type + "\" has no way to " +
               std::string(actionName(request.kind)) + " through its API";
    if (request.kind != ActionKind::SwitchPool) return "";
    const std::vector<int>& pools = found->second.pools;
    // At most three digits pass, so stoi cannot throw or overflow. "12" becomes 12, while "1a" and
    // "1000" become -1 and normally end in the refusal that lists the pools the device has.
    bool digits = !request.argument.empty() && request.argument.size() < 4 &&
                  request.argument.find_first_not_of("0123456789") == std::string::npos;
    int pool = digits ? std::stoi(request.argument) : -1;
    for (int p : pools)
        if (p == pool) return "";
    std::string have;
    for (int p : pools) have += (have.empty() ? "" : ", ") + std::to_string(p);
    return "the device has no pool " + request.argument +
           (have.empty() ? " (it reported none)" : " (it has " + have + ")");
}

// The clock is read again after each sleep, so an early wake does not cut the wait short; a moment
// already past returns at once.
void sleepUntil(std::chrono::steady_clock::time_point when) {
    while (std::chrono::steady_clock::now() < when) std::this_thread::sleep_until(when);
}

// The device's reply in one line's room.
std::string replyExcerpt(std::string_view reply) {
    // A reply of exactly 300 bytes stays whole; one of 301 is cut to 300 and gets the three dots.
    constexpr size_t kExcerpt = 300;
    return std::string(reply.substr(0, kExcerpt)) + (reply.size() > kExcerpt ? "..." : "");
}

// The result starts as Failed, so a path that returns early without judging a reply, as
// sendToDevice does when none came, already reports a failure.
struct Outcome {
    ActionResult result = ActionResult::Failed;
    std::string reply, reason;
    ReplyStatus status;
};

// Sends and judges, but neither asks the guards nor audits; both callers, runOne and the LED's
// timer process, do their own bookkeeping around it.
Outcome sendToDevice(const FleetDevice& device, const ActionWay& way, const std::string& argument) {
    const DeviceType* type = findDeviceType(device.type);
    Outcome outcome;
    DeviceAnswer answer =
        actionExchange(device.address, type ? type->port : kApiPort, actionCommand(way, argument));
    outcome.reply = answer.reply;
    outcome.status = readReplyStatus(answer.reply);
    // A failed exchange counts as no reply only when no text arrived. If some did, it is judged
    // like any other, since the device may have confirmed the action before the exchange broke
    // off.
    if (answer.failure != ExchangeFailure::None && answer.reply.empty()) {
        outcome.reason = "no reply: " + std::string(exchangeFailureName(answer.failure));
        return outcome;
    }
    outcome.result = judgeActionReply(way, answer.reply);
    if (outcome.result == ActionResult::Denied)
        outcome.reason = deniedAdvice(answer.localAddress);
    else if (outcome.result == ActionResult::Failed)
        outcome.reason = outcome.status.message.empty() ? "the device did not say it did it"
                                                        : outcome.status.message;
    return outcome;
}

// The reply is shortened here, while status, code and message come from the fields read from the
// full reply. After a refusal those are empty, because nothing was sent, and reason alone explains
// the result.
Json resultJson(const AuditRecord& record, const Outcome& outcome) {
    return {{"device", record.device},           {"action", record.action},
            {"argument", record.argument},       {"result", record.result},
            {"status", outcome.status.status},   {"code", outcome.status.code},
            {"message", outcome.status.message}, {"reply", replyExcerpt(outcome.reply)},
            {"reason", record.reason},           {"time", record.time}};
}

void startLocateTimer(const FleetDevice& device, const ActionWay& onWay, double offAt, int keepOut);

// An audit record waits this long at most for the poller's write to the store to end.
constexpr int kAuditStoreWaitMillis = 2000;
// The poller's writer makes the store (or makes it again) in the first moments after a start,
// later on a loaded machine: an action audited meanwhile waits this long at most for it, and
// tries again this often, rather than lose its event.
constexpr auto kAuditStoreOpenWait = std::chrono::seconds(5);
constexpr auto kAuditStoreOpenRetry = std::chrono::milliseconds(50);

// The record as an event of the history store, so that it outlives the console's journal
// rotation and a restart: kind "action", from the operator, to the result. A store that is
// still not there after the wait, or cannot be written, leaves the console line as the only
// record, and says so.
void auditToStore(const AuditRecord& record, const std::string& consoleLine) {
    // The deadline is looked at only after a failed attempt, so the store is tried at least once.
    // The last attempt's error stays in this variable for the warning below, when there is no
    // store object to ask.
    std::string error;
    auto openUntil = std::chrono::steady_clock::now() + kAuditStoreOpenWait;
    std::unique_ptr<store::Store> s;
    while (!(s = store::Store::openAppender(store::kStoreFile, &error, kAuditStoreWaitMillis)) &&
           std::chrono::steady_clock::now() < openUntil)
        std::this_thread::sleep_for(kAuditStoreOpenRetry);
    // A batch of one event. Its reasons text is cut from the console line: "Action " is 7
    // characters, so searching from 7 finds the blank after the time, and the text kept starts at
    // "operator=". Changing the head that actionAudit builds would break this cut.
    std::vector<store::Event> events(1);
    store::Event& e = events[0];
    e.time = record.time;
    e.kind = "action";
    e.device = record.device;
    e.from = record.operatorName;
    e.to = record.result;
    // The line after its "Action TIME " head: every field of it, as the console has them.
    e.reasons = consoleLine.substr(consoleLine.find(' ', 7) + 1);
    if (s && s->appendEvents(events)) return;
    ConsoleLog::warn("Cannot keep the action in the history store: ", s ? s->lastError() : error);
}

// One action on one device: the checks, the guards, the exchange, the audit; its result.
Json runOne(const ActionRequest& request, const Fleet& fleet, const ActionSettings& settings,
            const ActionClient& client, const std::string& name, int keepOut) {
    // The time is taken once and used for the guards, the reservation, its release, the LED's
    // deadline and the audit, so all of them speak of the same moment.
    AuditRecord record;
    record.time = actionNow();
    record.operatorName = client.operatorName;
    record.client = client.address;
    record.proxy = client.proxy;
    record.device = name;
    record.action = std::string(actionName(request.kind));
    record.argument = request.argument;
    const ActionWay* way = nullptr;
    const FleetDevice* device = nullptr;
    Outcome outcome;
    // Refused holds until something is really sent; sendToDevice then replaces the whole outcome.
    // A refused action therefore still reaches the audit and the caller.
    outcome.result = ActionResult::Refused;
    outcome.reason = deviceRefusal(request, fleet, name, &way, &device);
    bool sendable = outcome.reason.empty() && device != nullptr && way != nullptr;
    if (sendable) {
        // Checked and noted under one lock: two requests at once cannot both pass.
        actionStateUpdate([&](Json& state) {
            // Old entries are pruned before the guards look at the state. A disruptive action is
            // reserved before it is sent, so another request sees it while the exchange is still
            // running.
            statePrune(state, record.time);
            outcome.reason = guardRefusal(state, name, request.kind, record.time, settings);
            if (outcome.reason.empty() && actionDisrupts(request.kind))
                guardReserve(state, name, request.kind, client.operatorName, record.time);
        });
    }
    if (sendable && outcome.reason.empty()) {
        // The exchange runs outside actionStateUpdate, so a slow device does not hold up other
        // users of the state.
        outcome = sendToDevice(*device, *way, request.argument);
        double offAt = record.time + settings.locateSeconds;
        // A disruptive action that did not end as Done gives its reservation back, under the time
        // it was made with. A locate's deadline is stored here, before the timer process starts,
        // so that process finds it even when the wait is zero.
        actionStateUpdate([&](Json& state) {
            if (outcome.result != ActionResult::Done && actionDisrupts(request.kind))
                guardRelease(state, name, record.time);
            if (outcome.result == ActionResult::Done && request.kind == ActionKind::LocateOn)
                locateSet(state, name, offAt);
            if (outcome.result == ActionResult::Done && request.kind == ActionKind::LocateOff)
                locateClear(state, name);
        });
        if (outcome.result == ActionResult::Done && request.kind == ActionKind::LocateOn)
            startLocateTimer(*device, *way, offAt, keepOut);
    }
    record.result = std::string(actionResultName(outcome.result));
    record.reply = outcome.reply;
    record.reason = outcome.reason;
    actionAudit(record);
    return resultJson(record, outcome);
}

// A process of its own waits for the LED's bound, then turns it off, unless a later locate or
// an operator's off has taken the LED over since.
void startLocateTimer(const FleetDevice& device, const ActionWay& onWay, double offAt,
                      int keepOut) {
    // Zero is returned only in the child. The parent gets the child's id, or -1 when the fork
    // fails, and returns in both cases.
    pid_t pid = ::fork();
    if (pid != 0) return;  // the parent goes on; a failed fork leaves the LED to the operator
    // The child may live for the LED's whole time; its copy of this descriptor would stay open
    // that long if it were not closed here. A negative value means there is none to close.
    if (keepOut >= 0) ::close(keepOut);
    // The deadline is wall-clock time, but the sleep is measured on the steady clock, so a clock
    // change during the wait does not stretch it. Rounding up avoids waking before the deadline:
    // 1.2345 s waits 1235 ms.
    double wait = offAt - actionNow();
    if (wait > 0)
        sleepUntil(std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(std::ceil(wait * 1000))));
    bool due = false;
    // The check and the clearing happen in one update, so no other change can come between them.
    // The deadline is passed along because a later locate stores a different one.
    actionStateUpdate([&](Json& state) {
        due = locateDue(state, device.name, offAt);
        if (due) locateClear(state, device.name);
    });
    const ActionWay* offWay = findActionWay(onWay.typeKey, ActionKind::LocateOff);
    if (due && offWay != nullptr) {
        AuditRecord record;
        record.time = actionNow();
        record.operatorName = "rigwarden";
        record.client = "-";
        record.device = device.name;
        record.action = std::string(actionName(ActionKind::LocateOff));
        Outcome outcome = sendToDevice(device, *offWay, "");
        record.result = std::string(actionResultName(outcome.result));
        record.reply = outcome.reply;
        // sendToDevice leaves the reason empty only when the LED was turned off, so this text
        // marks a success; otherwise its own explanation is kept.
        record.reason = outcome.reason.empty() ? "the locate LED's time is up" : outcome.reason;
        actionAudit(record);
    }
    // Ends the child without running destructors or exit handlers inherited from the parent.
    // Returning instead would let it carry on with the parent's batch and send the remaining
    // actions a second time.
    std::_Exit(0);
}

}  // namespace

// Wall-clock seconds since the epoch, because these times are stored and compared by other
// processes; waits use the steady clock instead.
double actionNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// On false, *error holds the words for the caller and *request may be partly filled. The argument
// and device list are not cleared first, so the request must come in fresh.
bool actionRequestParse(std::string_view body, const ActionSettings& settings,
                        ActionRequest* request, std::string* error) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches.
    Json doc = Json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = "the body is not a JSON object";
        return false;
    }
    std::string action = textOf(doc, "action");
    if (!actionByName(action, &request->kind)) {
        *error = "unknown action \"" + action +
                 "\": restart, reboot, locate-on, locate-off or switch-pool";
        return false;
    }
    // An integer and its text are equal, so 2 and "2" both give "2". Null counts as no argument;
    // 2.5, true or a list is rejected.
    auto argument = doc.find("argument");
    if (argument != doc.end() && argument->is_number_integer())
        request->argument = std::to_string(argument->get<long>());
    else if (argument != doc.end() && argument->is_string())
        request->argument = argument->get<std::string>();
    else if (argument != doc.end() && !argument->is_null()) {
        *error = "\"argument\" must be a text or a number";
        return false;
    }
    // One comparison covers both mistakes: switch-pool without an argument gives true == true, and
    // restart with "2" gives false == false. The right combinations make the two sides differ.
    if ((request->kind == ActionKind::SwitchPool) == request->argument.empty()) {
        *error = request->kind == ActionKind::SwitchPool
                     ? "switch-pool needs the pool's number as \"argument\""
                     : action + " takes no argument";
        return false;
    }
    // Repeated names are dropped quietly and the first place is kept, so ["a","b","a"] becomes a,
    // b. Each device is thus acted on once, and the size limit below counts distinct names.
    std::set<std::string> seen;
    auto add = [&](const Json& name) {
        if (name.is_string() && seen.insert(name.get<std::string>()).second)
            request->devices.push_back(name.get<std::string>());
        return name.is_string();
    };
    bool namesOk = true;
    // Both keys may be given; "device" then comes first. After the first value that is not a text,
    // no more names are added and the request is rejected below.
    if (doc.contains("device")) namesOk = add(doc["device"]);
    if (doc.contains("devices")) {
        if (!doc["devices"].is_array()) namesOk = false;
        for (const Json& name : doc["devices"])
            if (namesOk) namesOk = add(name);
    }
    if (!namesOk || request->devices.empty() || request->devices.size() > kMaxBatchDevices) {
        *error = "name the devices as \"device\" or \"devices\" (at most " +
                 std::to_string(kMaxBatchDevices) + " texts)";
        return false;
    }
    auto spread = doc.find("spreadSeconds");
    if (spread != doc.end() && !spread->is_null()) {
        // Anything but a number becomes -1, which the range test rejects together with real
        // negatives. Both ends are allowed: 0 and the maximum itself pass.
        double seconds = spread->is_number() ? spread->get<double>() : -1;
        if (!std::isfinite(seconds) || seconds < 0 || seconds > settings.maxSpreadSeconds) {
            *error = "\"spreadSeconds\" must be a number from 0 to " +
                     std::to_string(static_cast<long>(settings.maxSpreadSeconds));
            return false;
        }
        request->spreadSeconds = seconds;
    }
    auto dry = doc.find("dryRun");
    request->dryRun = dry != doc.end() && dry->is_boolean() && dry->get<bool>();
    return true;
}

// Text that cannot be parsed, or has no devices array, gives an empty fleet, so every device later
// asked for is refused as unknown rather than raising an error here.
Fleet fleetFromDevicesJson(std::string_view devicesJson) {
    Fleet fleet;
    Json doc = Json::parse(devicesJson, nullptr, false);
    if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) return fleet;
    for (const Json& d : doc["devices"]) {
        if (!d.is_object()) continue;
        FleetDevice device;
        device.name = textOf(d, "name");
        device.address = textOf(d, "address");
        device.type = textOf(d, "type");
        device.typeName = textOf(d, "typeName");
        device.state = textOf(d, "state");
        if (d.contains("reasons") && d["reasons"].is_array())
            for (const Json& r : d["reasons"])
                if (r.is_string()) device.reasons.push_back(r.get<std::string>());
        if (d.contains("pools") && d["pools"].is_array())
            for (const Json& p : d["pools"])
                if (p.is_object() && p.contains("index") && p["index"].is_number_integer())
                    device.pools.push_back(p["index"].get<int>());
        // A later entry with the same name replaces the earlier one. std::move is only a cast, so
        // the name is still whole when it is used as the key; the contents move in the assignment.
        fleet[device.name] = std::move(device);
    }
    return fleet;
}

nlohmann::json actionPlan(const ActionRequest& request, const Fleet& fleet,
                          const ActionSettings& settings, double now) {
    // The state is read once and nothing is reserved, so planning leaves no trace. Every device is
    // judged against the same snapshot and the same now; the run asks the guards again, and its
    // answer may differ from the plan's.
    Json state = actionStateRead();
    Json devices = Json::array();
    size_t n = request.devices.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = request.devices[i];
        const ActionWay* way = nullptr;
        const FleetDevice* device = nullptr;
        std::string refusal = deviceRefusal(request, fleet, name, &way, &device);
        if (refusal.empty()) refusal = guardRefusal(state, name, request.kind, now, settings);
        // The first device starts at 0 and the last at the full spread: 4 devices over 90 s start
        // at 0, 30, 60 and 90. A single device takes the other branch, which avoids dividing by n
        // - 1 = 0. actionRunBatch uses the same formula, and the two must stay alike for the plan
        // to show the real times.
        double at = n > 1 ? request.spreadSeconds * static_cast<double>(i) / (n - 1) : 0;
        devices.push_back({{"device", name},
                           {"state", device ? device->state : ""},
                           {"reasons", device ? device->reasons : std::vector<std::string>{}},
                           {"address", device ? device->address : ""},
                           {"at", at},
                           {"refusal", refusal}});
    }
    return {{"action", actionName(request.kind)},
            {"argument", request.argument},
            {"spreadSeconds", request.spreadSeconds},
            {"dryRun", request.dryRun},
            {"devices", devices}};
}

// Runs for real whatever request.dryRun says; choosing actionPlan for a dry run is the caller's
// part. Devices are handled one at a time, and each result is emitted before the next device is
// begun.
void actionRunBatch(const ActionRequest& request, const Fleet& fleet,
                    const ActionSettings& settings, const ActionClient& client,
                    const std::function<void(const nlohmann::json&)>& emit, int keepOut) {
    auto start = std::chrono::steady_clock::now();
    size_t n = request.devices.size();
    for (size_t i = 0; i < n; ++i) {
        double at = n > 1 ? request.spreadSeconds * static_cast<double>(i) / (n - 1) : 0;
        // Each start is counted from the batch's beginning, not from the previous device's end, so
        // a slow exchange does not push back the whole row. If it overran the next start, that
        // device follows at once.
        sleepUntil(start + std::chrono::milliseconds(static_cast<long>(at * 1000)));
        emit(runOne(request, fleet, settings, client, request.devices[i], keepOut));
    }
}

void actionAudit(const AuditRecord& record) {
    // A reply with a STATUS is cut down to its letter and message; any other, such as a bare
    // success word, is logged as an excerpt.
    ReplyStatus status = readReplyStatus(record.reply);
    std::string reply = status.status.empty()
                            ? replyExcerpt(record.reply)
                            : "STATUS=" + status.status + " Msg=" + status.message;
    std::string line = "Action " + utcText(record.time) +
                       " operator=" + quotedText(record.operatorName) + " client=" + record.client +
                       (record.proxy.empty() ? "" : " proxy=" + record.proxy) +
                       " device=" + quotedText(record.device) + " action=" + record.action +
                       " argument=" + quotedText(record.argument) + " result=" + record.result +
                       " reply=" + quotedText(reply);
    if (!record.reason.empty()) line += " reason=" + quotedText(record.reason);
    // Everything but "done" is a warning, refusals included. The console line goes out before the
    // store is tried, so the record exists even while auditToStore waits or fails; the action is
    // counted last.
    if (record.result == "done")
        ConsoleLog::info(line);
    else
        ConsoleLog::warn(line);
    auditToStore(record, line);
    actionStateUpdate([&](Json& state) { actionCounted(state, record.action, record.result); });
}
