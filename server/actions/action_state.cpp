/*
 * Keeps the actions' memory as one JSON document in a file and holds the rules that read and
 * change it. Changes run inside actionStateUpdate, which holds an exclusive lock across read,
 * change and write, while actionStateRead gives a snapshot. The rules work only on the document
 * and the time passed in, so a check and the change that depends on it stay atomic only when both
 * run in the same update callback. Members that are missing or of the wrong type count as empty.
 */
#include "actions/action_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "net/net.h"

namespace {

// Both the guards' look-back window and the ceiling of the time settings: a restart spacing above
// it could not be enforced, since guardRefusal skips older entries.
constexpr double kDay = 24 * 3600;
// The state is a few records per device and address; beyond this it is no state of ours.
constexpr size_t kMaxStateSize = 16 * 1024 * 1024;

// An out-of-range value gives the fallback and is not clamped: restartsPerDay 0 becomes the
// default 4, not 1.
double numberIn(const nlohmann::json& config, const char* key, double fallback, double low,
                double high) {
    auto found = config.find(key);
    if (found == config.end() || !found->is_number()) return fallback;
    double value = found->get<double>();
    return std::isfinite(value) && value >= low && value <= high ? value : fallback;
}

// Parsing runs without exceptions, so damaged or cut-off text comes back as a discarded value,
// which is no object and ends as an empty state.
nlohmann::json readState(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0 ||
        static_cast<size_t>(info.st_size) > kMaxStateSize)
        return nlohmann::json::object();
    std::string text(static_cast<size_t>(info.st_size), '\0');
    ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    if (got <= 0) return nlohmann::json::object();
    text.resize(static_cast<size_t>(got));
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    return state.is_object() ? state : nlohmann::json::object();
}

// Rewrites the same file in place, so the lock held on fd keeps covering it. Bytes that are not
// UTF-8 are replaced, because dump would otherwise throw on such a name.
void writeState(int fd, const nlohmann::json& state) {
    std::string text = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (::ftruncate(fd, 0) != 0) return;
    size_t done = 0;
    while (done < text.size()) {
        // pwrite may take only part of the text, so each turn continues at the offset reached.
        ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

// Gives a member to write to, created when absent and replaced when its type differs from that of
// empty, so callers can push or index without a check.
nlohmann::json& member(nlohmann::json& state, const char* key, nlohmann::json empty) {
    auto found = state.find(key);
    if (found == state.end() || found->type() != empty.type()) state[key] = std::move(empty);
    return state[key];
}

// The read-only counterpart of member: it adds nothing, and callers check the type themselves. The
// pointer lives no longer than state.
const nlohmann::json* memberOf(const nlohmann::json& state, const char* key) {
    auto found = state.find(key);
    return found == state.end() ? nullptr : &*found;
}

// Rounds to the nearest minute: 29 s gives "less than a minute", 30 s gives "1 min", 900 s gives
// "15 min".
std::string ago(double seconds) {
    long minutes = std::lround(seconds / 60);
    return minutes < 1 ? "less than a minute" : std::to_string(minutes) + " min";
}

}  // namespace

ActionSettings actionSettingsFrom(const nlohmann::json& config) {
    ActionSettings settings;
    if (!config.is_object()) return settings;
    auto found = config.find("actions");
    if (found == config.end() || !found->is_object()) return settings;
    const nlohmann::json& a = *found;
    settings.locateSeconds = numberIn(a, "locateSeconds", settings.locateSeconds, 1, kDay);
    settings.restartSpacingSeconds =
        numberIn(a, "restartSpacingSeconds", settings.restartSpacingSeconds, 0, kDay);
    // A fraction is cut off after the range check, so 2.7 allows 2.
    settings.restartsPerDay =
        static_cast<int>(numberIn(a, "restartsPerDay", settings.restartsPerDay, 1, 1000));
    settings.maxSpreadSeconds = numberIn(a, "maxSpreadSeconds", settings.maxSpreadSeconds, 0, kDay);
    return settings;
}

// change runs while the lock is held, so it must be brief and must not call actionStateUpdate or
// actionStateRead: each opens the file anew, and its flock would wait for this one for ever.
bool actionStateUpdate(const std::function<void(nlohmann::json&)>& change) {
    net::UniqueFd file(::open(kActionStateFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || ::flock(file.get(), LOCK_EX) != 0) return false;
    // Read only once the lock is held; an earlier read could miss another process's change and
    // then overwrite it.
    nlohmann::json state = readState(file.get());
    change(state);
    writeState(file.get(), state);
    return true;  // the lock goes with the descriptor
}

nlohmann::json actionStateRead() {
    net::UniqueFd file(::open(kActionStateFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || ::flock(file.get(), LOCK_SH) != 0) return nlohmann::json::object();
    return readState(file.get());
}

// The window is the 24 hours before now, not a calendar day. With a spacing of 900 s, a restart
// 300 s ago is refused as "restart 5 min ago by ...", while one exactly 900 s ago no longer
// blocks.
std::string guardRefusal(const nlohmann::json& state, std::string_view device, ActionKind kind,
                         double now, const ActionSettings& settings) {
    if (!actionDisrupts(kind)) return "";
    const nlohmann::json* list = memberOf(state, "disruptions");
    if (list == nullptr || !list->is_array()) return "";
    int today = 0;
    const nlohmann::json* latest = nullptr;
    for (const nlohmann::json& entry : *list) {
        if (!entry.is_object() || entry.value("device", "") != device) continue;
        double at = entry.value("time", 0.0);
        if (now - at >= kDay) continue;
        ++today;
        // The list is not assumed to be in time order, so the latest entry is searched for.
        if (latest == nullptr || at > latest->value("time", 0.0)) latest = &entry;
    }
    if (latest != nullptr && now - latest->value("time", 0.0) < settings.restartSpacingSeconds)
        return latest->value("action", "") + " " + ago(now - latest->value("time", 0.0)) +
               " ago by " + latest->value("operator", "") + "; at most one restart or reboot in " +
               ago(settings.restartSpacingSeconds);
    if (today >= settings.restartsPerDay)
        return std::to_string(today) + " restarts or reboots in the last 24 h, the most allowed";
    return "";
}

void guardReserve(nlohmann::json& state, std::string_view device, ActionKind kind,
                  std::string_view operatorName, double now) {
    member(state, "disruptions", nlohmann::json::array())
        .push_back({{"device", device},
                    {"action", actionName(kind)},
                    {"time", now},
                    {"operator", operatorName}});
}

// Takes back one reservation, found by its exact time, so at must be the very now given to
// guardReserve. JSON output keeps doubles exactly, so the match survives the file.
void guardRelease(nlohmann::json& state, std::string_view device, double at) {
    nlohmann::json& list = member(state, "disruptions", nlohmann::json::array());
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->is_object() && it->value("device", "") == device && it->value("time", 0.0) == at) {
            list.erase(it);
            return;
        }
}

// Uses the same one-day limit as guardRefusal, so pruning at a given now does not alter its
// answer. Counts and locate entries stay.
void statePrune(nlohmann::json& state, double now) {
    nlohmann::json& list = member(state, "disruptions", nlohmann::json::array());
    nlohmann::json kept = nlohmann::json::array();
    for (const nlohmann::json& entry : list)
        if (entry.is_object() && now - entry.value("time", 0.0) < kDay) kept.push_back(entry);
    list = std::move(kept);
    nlohmann::json& failures = member(state, "failures", nlohmann::json::object());
    // erase returns the next entry, so the iterator is advanced only past those kept.
    for (auto it = failures.begin(); it != failures.end();)
        it = !it->is_object() || now - it->value("last", 0.0) >= kDay ? failures.erase(it)
                                                                      : std::next(it);
}

double signInWait(const nlohmann::json& state, std::string_view address, double now) {
    const nlohmann::json* failures = memberOf(state, "failures");
    if (failures == nullptr || !failures->is_object()) return 0;
    auto found = failures->find(std::string(address));
    if (found == failures->end() || !found->is_object()) return 0;
    int count = found->value("count", 0);
    if (count < kFreeSignInFailures) return 0;
    // Doubled per failure beyond the free ones, up to the bound: a few steps, whatever count
    // the file holds.
    double wait = 1;
    // Count 3 waits 1 s, 4 waits 2 s, 8 waits 32 s; 9 reaches 64 and is cut to 60.
    for (int i = kFreeSignInFailures; i < count && wait < kMaxSignInWait; ++i) wait *= 2;
    wait = std::min(wait, kMaxSignInWait);
    return std::max(0.0, found->value("last", 0.0) + wait - now);
}

void signInFailed(nlohmann::json& state, std::string_view address, double now) {
    nlohmann::json& entry =
        member(state, "failures", nlohmann::json::object())[std::string(address)];
    if (!entry.is_object()) entry = nlohmann::json::object();
    entry["count"] = entry.value("count", 0) + 1;
    entry["last"] = now;
    // A new failure starts a new wait, which may be logged once again.
    entry["warned"] = false;
}

void signInSucceeded(nlohmann::json& state, std::string_view address) {
    // Drops the whole record, so the next failure counts as the first.
    member(state, "failures", nlohmann::json::object()).erase(std::string(address));
}

// Tests and sets the mark in one step, so it must run inside actionStateUpdate for the mark to
// last.
bool signInWaitWarningDue(nlohmann::json& state, std::string_view address) {
    nlohmann::json& entry =
        member(state, "failures", nlohmann::json::object())[std::string(address)];
    if (!entry.is_object()) entry = nlohmann::json::object();
    bool due = !entry.value("warned", false);
    entry["warned"] = true;
    return due;
}

void actionCounted(nlohmann::json& state, std::string_view action, std::string_view result) {
    nlohmann::json& counts = member(state, "counts", nlohmann::json::object());
    nlohmann::json& byResult = counts[std::string(action)];
    if (!byResult.is_object()) byResult = nlohmann::json::object();
    byResult[std::string(result)] = byResult.value(std::string(result), 0.0) + 1;
}

std::string actionMetricsText(const nlohmann::json& state) {
    const nlohmann::json* counts = memberOf(state, "counts");
    if (counts == nullptr || !counts->is_object() || counts->empty()) return "";
    std::string text =
        "# HELP rigwarden_actions_total Actions asked of devices, by action and result.\n"
        "# TYPE rigwarden_actions_total counter\n";
    for (const auto& [action, byResult] : counts->items()) {
        if (!byResult.is_object()) continue;
        // Needed only as an output of actionByName; its value is not used.
        ActionKind kind;
        // The labels come from the state file: only the names rigwarden itself writes pass.
        if (!actionByName(action, &kind) && action != "other") continue;
        for (const auto& [result, count] : byResult.items()) {
            if (!count.is_number() ||
                result.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
                continue;
            char number[32];
            // Written without fraction or exponent, as the count is kept as a double.
            std::snprintf(number, sizeof number, "%.0f", count.get<double>());
            text += "rigwarden_actions_total{action=\"" + action + "\",result=\"" + result +
                    "\"} " + number + "\n";
        }
    }
    return text;
}

// One time per device: a later locate overwrites the earlier one.
void locateSet(nlohmann::json& state, std::string_view device, double offAt) {
    member(state, "locate", nlohmann::json::object())[std::string(device)] = offAt;
}

void locateClear(nlohmann::json& state, std::string_view device) {
    member(state, "locate", nlohmann::json::object()).erase(std::string(device));
}

// If a timer was set for 1000 and a new locate stored 1300, the first timer finds 1300 and is not
// due; after locateClear it finds nothing.
bool locateDue(const nlohmann::json& state, std::string_view device, double offAt) {
    const nlohmann::json* locate = memberOf(state, "locate");
    if (locate == nullptr || !locate->is_object()) return false;
    auto found = locate->find(std::string(device));
    return found != locate->end() && found->is_number() && found->get<double>() == offAt;
}
