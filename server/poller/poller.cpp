#include "poller/poller.h"

#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device/device_config.h"
#include "device/device_reading.h"
#include "device/device_render.h"
#include "device/device_types.h"
#include "device/miner_client.h"
#include "log/console_log.h"
#include "poller/flapping.h"
#include "poller/reply_readers.h"
#include "poller/snapshot.h"
#include "poller/snapshot_pieces.h"
#include "store/recorder.h"

namespace {

// Descriptors kept back from the exchanges for everything else the poller opens: standard
// streams, the log, the channel, asics.json, the epoll set and the snapshot's memory file.
constexpr size_t kDescriptorReserve = 64;
// A poller that ends right after it started is not started again faster than this, so that a
// poller that cannot run does not spin the machine.
constexpr auto kRestartPause = std::chrono::seconds(1);
// Judged readings that wait for the publisher's list while a snapshot is rendered, beyond
// which the readers wait too. Large enough that a rendering of 100 000 devices never reaches
// it in a cycle of healthy replies: readers that wait stall the event loops behind them (8192
// made such a cycle three times as long, for 4 % less memory); small enough to bound a stall.
constexpr size_t kMaxStaged = 65536;
// Readings that wait before a reader moves them into the publisher's list itself: a few
// hundred readings' memory, for far fewer turns of both locks than one per reading.
constexpr size_t kChangesBatch = 256;
// The channel's send buffer: room for a few snapshot messages, not hundreds.
constexpr int kChannelSendBuffer = 4096;
// How often a waiting poller checks that its parent still lives (beside the death signal).
constexpr int kParentCheckMillis = 1000;
// While replies arrive, a new snapshot at most this often: each device's figures are then at
// most about this much older than its exchange, and the rendering of a large fleet is not
// repeated for every device.
constexpr auto kPublishGap = std::chrono::seconds(1);
// A snapshot that takes long to render (seconds at 100 000 devices, on two threads) waits
// this many times its rendering before the next one while replies arrive: rendering then takes
// at most a fifth of the time, and no longer costs a large fleet's cycle more processor time
// than its exchanges.
constexpr int kPublishCostRatio = 5;
// How long the parent waits for a new poller's first snapshot before it serves: the first
// request after a start then lists every configured device.
constexpr int kFirstSnapshotWaitMillis = 3000;

double wallSeconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

double seconds(net::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Raises the soft descriptor limit to the hard one and returns how many exchanges may be in
// flight at once: never a fixed count, which would either waste a large limit or break a
// small one.
size_t maxInFlight() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur > kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve : 1;
}

// Event loops of a cycle: one per this many devices, up to half the machine's cores, so that a
// large fleet's connects (mostly the kernel's loopback or network work) spread over the cores
// while a small one stays on one loop. The other half is left to the reply readers, the
// snapshots and the server's connection children; on a busy machine each loop is also one more
// share of the scheduler's time.
constexpr size_t kDevicesPerLoop = 10000;
size_t eventLoops(size_t devices) {
    size_t half = std::max(1u, std::thread::hardware_concurrency() / 2);
    return std::max<size_t>(1, std::min(half, devices / kDevicesPerLoop));
}

std::string intervalText(double interval) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", interval);
    return text;
}

bool sameDevice(const PolledDevice& x, const PolledDevice& y) {
    return x.name == y.name && x.address == y.address && x.type == y.type && x.site == y.site &&
           x.rack == y.rack;
}

bool samePlan(const PollPlan& a, const PollPlan& b) {
    return a.intervalSeconds == b.intervalSeconds &&
           std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(),
                      sameDevice);
}

// Everything a configuration asks for is the same: a cycle may keep using the plan it has.
bool identicalPlan(const PollPlan& a, const PollPlan& b) {
    auto known = [](const PolledDevice& x, const PolledDevice& y) { return x.known == y.known; };
    return samePlan(a, b) && a.enabled == b.enabled && a.metrics.all == b.metrics.all &&
           a.metrics.extra == b.metrics.extra &&
           std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(),
                      known);
}

// A plan is read once and shared by the cycles that use it: a large fleet's is some 20 MB, and
// up to kMaxRounds rounds may be alive beside the poller's own.
using SharedPlan = std::shared_ptr<const PollPlan>;

std::string joinReasons(const std::vector<SharedText>& reasons) {
    std::string text;
    for (const auto& reason : reasons) text += (text.empty() ? "" : "; ") + reason;
    return text;
}

// The words of a state in "Device NAME at ADDRESS is ...": the state's name, but "in error"
// for the error state, and without a first reason that only repeats the state ("not
// hashing: not hashing").
std::string stateText(const DeviceReading& device) {
    std::string_view state = deviceStateName(device.state);
    std::vector<SharedText> reasons = device.reasons;
    if (!reasons.empty() && reasons.front() == state) reasons.erase(reasons.begin());
    std::string joined = joinReasons(reasons);
    std::string text = device.state == DeviceState::Error ? "in error" : std::string(state);
    return joined.empty() ? text : text + ": " + joined;
}

// A configuration message for the line "Cannot use asics.json: ...", without naming the file
// a second time.
std::string configMessageText(const std::string& message) {
    const std::string name = "asics.json";
    if (message.rfind(name + ": ", 0) == 0) return message.substr(name.size() + 2);
    if (message.rfind(name + " ", 0) == 0) return "it" + message.substr(name.size());
    return message;
}

// The line of a state change: ERROR when the device gives nothing usable, WARN when it works
// badly or is not watched, INFO when it works again.
void logStateChange(const DeviceReading& device) {
    std::string_view name(device.name), address(device.address);
    if (device.state == DeviceState::Ok)
        return ConsoleLog::info("Device ", name, " at ", address, " is ok again");
    std::string text = stateText(device);
    std::string_view state(text);
    if (device.state == DeviceState::Unreachable || device.state == DeviceState::Error)
        ConsoleLog::error("Device ", name, " at ", address, " is ", state);
    else
        ConsoleLog::warn("Device ", name, " at ", address, " is ", state);
}

// The reason of a flapping device's event and line: how often it changed over the window.
std::string flappingReason(int changes) {
    return "flapping: " + std::to_string(changes) + " state changes in the last " +
           std::to_string(kFlapWindowPolls) + " polls";
}

// The one line of a device that started flapping, with its state now; until it settles its
// changes go unsaid.
void logFlapping(const DeviceReading& device, const std::string& flapping) {
    std::string text = flapping + ", now " + stateText(device);
    ConsoleLog::warn("Device ", std::string_view(device.name), " at ",
                     std::string_view(device.address), " is ", std::string_view(text));
}

// One cycle's exchanges, run on a thread of their own, so that the next cycle starts on the
// interval's clock whatever this one still waits for (a hung device holds its exchange for the
// whole bound). The fields below "done" are the poller's mutex's.
struct Round {
    // A device's exchanges, one per command of its type, side by side in exchanges.
    struct Polled {
        size_t device;  // in plan->devices
        const DeviceType* type;
        size_t first, count;
    };
    SharedPlan plan;
    net::Clock::time_point started;
    double askedAt = 0;  // Unix seconds of the cycle's start
    std::vector<MinerExchange> exchanges;
    std::vector<Polled> polled;
    std::vector<size_t> ownerOf;  // the entry of polled that each exchange belongs to
    // The exchanges each entry of polled has ended (the loops may end one device's exchanges
    // on different threads).
    std::unique_ptr<std::atomic<size_t>[]> ended;
    int publisherError = 0;  // why the poller had no publishing thread when the round began
    std::thread thread;
    bool done = false;
    net::Clock::time_point endedAt{};
    // The cycle ended when the next one was due, with exchanges of this round still in
    // flight: the round reports its length and publishes itself when they end.
    bool handedOver = false;
};

// Everything the poller remembers from one cycle to the next. During a cycle the reader
// threads hand each device's judged reading in under mutex_, which also keeps the console
// lines, the events and the changes handed to the publisher in one order. mutex_ is held for
// moments only: the publisher renders from its own list of the devices, with it released.
class FleetPoller {
  public:
    FleetPoller(int channel, pid_t parent) : channel_(channel), parent_(parent) {}
    store::Recorder& recorder() { return recorder_; }
    void resume(int snapshot);
    [[noreturn]] void run();

  private:
    void resumeDevice(const nlohmann::json& device);
    void resumeFromStore();
    SharedPlan loadPlan();
    bool beginCycle(const SharedPlan& plan);
    void takePlanLocked(const SharedPlan& plan);
    void noteConfigEvent(store::Event event);
    Round& startRound(SharedPlan plan, net::Clock::time_point started);
    void reapRounds();
    void runRound(Round& round);
    void deviceEnded(size_t index, DeviceReading reading, std::optional<double> replyTime);
    void takeReadingLocked(size_t index, DeviceReading reading, std::optional<double> replyTime);
    void noteChange(size_t index, const DeviceReading& device, double now);
    void recordEvent(DeviceEvent event);
    void startPublisher();
    void publishLoop();
    void wakePublisher();
    void publishTurn();
    void drainChanges();
    struct Change;
    void applyChange(Change& change);
    void applyList(const PollPlan& plan, const std::map<std::string, double>& resumedReplies);
    void publishView();
    void record(std::vector<store::Event> events);
    void waitUntil(net::Clock::time_point next);
    void exitIfOrphaned() const;
    void noteThreads(const ReplyReaders& readers, int publisherError);

    int channel_;
    pid_t parent_;
    size_t maxInFlight_ = maxInFlight();
    // The descriptors of every round under way: a round started while an earlier one still
    // holds most of them takes each as it is freed, instead of living with what was free at
    // its start (one exchange at a time, for a whole cycle of a large fleet).
    InFlightBudget budget_{maxInFlight_};
    // The bytes of replies waiting for a reader, in every round under way.
    std::atomic<size_t> queuedReplyBytes_{0};
    SharedPlan lastGood_;
    // The text of asics.json that lastGood_ was read from, by its hash and length.
    struct ConfigSeen {
        size_t hash, size;
        bool operator==(const ConfigSeen& o) const { return hash == o.hash && size == o.size; }
    };
    std::optional<ConfigSeen> seen_;
    bool configValid_ = true;
    bool reported_ = false;  // the current breakage of asics.json has been logged
    // A poller that took over a snapshot publishes once its first cycle has ended: until then
    // the parent serves the last one, whose devices were all judged.
    bool resumed_ = false;
    std::string configMessage_;
    bool pollingEnabled_ = true;
    std::vector<std::string> configNotes_;  // of the last good configuration, each said once
    std::mutex mutex_;
    // The fleet's own figures of the next snapshot (times, configuration); its devices stay
    // empty: the publisher alone holds the readings.
    FleetSnapshot head_;
    // The plan whose devices are those of the publisher's list, by the same index: what a
    // reading is checked against without the list itself.
    SharedPlan listed_;
    // What the publisher's list has not taken yet, in the order it happened: a device's new
    // reading, a device gone in flight, another list of devices.
    struct NewList {
        SharedPlan plan;
        std::map<std::string, double> resumedReplies;
    };
    struct Change {
        enum class Kind { Reading, InFlight, List } kind = Kind::Reading;
        size_t index = 0;
        DeviceReading reading;
        std::optional<double> time;  // of the reply (Reading), of the cycle's start (InFlight)
        std::shared_ptr<NewList> list;
    };
    // In blocks: a vector would keep twice the room of the readings of a whole fleet waiting
    // behind one rendering, and need both at its last growth.
    std::deque<Change> changes_;
    bool dirty_ = false;  // something happened that no snapshot has shown yet
    // The cycle ended (or its handed-over round did): a snapshot at once, whatever the gap;
    // and the cycle's figures are due to the history store.
    bool publishNow_ = false;
    bool recordDue_ = false;
    // While replies arrive, the next snapshot is not made before this.
    net::Clock::time_point nextPublish_{};
    std::condition_variable publishWanted_;
    // The publishing thread runs for the poller's life once started; without it (no thread
    // to spare) whoever ends a cycle publishes it. publisherError_ is the main loop's.
    std::atomic<bool> publisherRuns_{false};
    int publisherError_ = 0;
    // The publisher's side, held by whoever publishes or takes the changes in (one at a time;
    // taken before mutex_, never while holding it): every configured device as its last
    // exchange left it, and the texts of the last snapshot by groups of devices, each
    // snapshot rendering only the groups with a device that changed.
    std::mutex viewMutex_;
    FleetSnapshot view_;
    SnapshotPieces pieces_;
    // The cycles whose exchanges may still run, oldest first; the main loop's alone, but
    // their done and handedOver are mutex_'s. roundEnded_ tells that one ended.
    std::deque<std::unique_ptr<Round>> rounds_;
    std::condition_variable roundEnded_;
    net::Clock::time_point due_{};  // when the cycle under way was due to start
    // What the poller remembers of each device beside its reading, by its index in
    // listed_->devices: no map by name, whose nodes cost about as much as a reading's figures.
    struct DeviceMemory {
        std::optional<DeviceState> judged;  // since it was configured
        FlapHistory flap;                   // its changes over the last polls
    };
    std::vector<DeviceMemory> memory_;
    // What a poller that took over knew of the devices, until it has the configuration's list.
    std::map<std::string, DeviceState> resumedStates_;
    std::map<std::string, double> resumedReplies_;
    std::deque<DeviceEvent> events_;       // newest first
    std::vector<store::Event> newEvents_;  // not yet handed to the history store
    // The history store's writer: its own thread, so that a slow disk never delays a cycle.
    store::Recorder recorder_{store::kStoreFile};
    bool threadsShort_ = false;  // the last cycle could not start all its threads
};

std::optional<DeviceState> stateNamed(const nlohmann::json& name) {
    for (DeviceState state : deviceStates())
        if (name == deviceStateName(state)) return state;
    return std::nullopt;
}

// Takes over what the last published snapshot knew: the devices it polled (as the last good
// configuration, should asics.json be broken now), their states and last replies, and the
// events. A new poller then neither repeats every broken device's line nor forgets a device
// that was configured.
void FleetPoller::resume(int snapshot) {
    auto text = snapshotRead(snapshot, SnapshotBody::Devices);
    if (!text) return resumeFromStore();
    try {
        nlohmann::json document = nlohmann::json::parse(*text);
        PollPlan plan;
        plan.enabled = true;
        plan.intervalSeconds = document.at("interval").get<double>();
        for (const auto& device : document.at("devices")) {
            PolledDevice d;
            d.name = device.at("name").get<std::string>();
            d.address = device.at("address").get<std::string>();
            d.type = device.at("type").get<std::string>();
            d.site = device.value("site", "");
            d.rack = device.value("rack", "");
            d.known = findDeviceType(d.type) != nullptr;
            plan.devices.push_back(std::move(d));
            resumeDevice(device);
        }
        for (const auto& event : document.value("events", nlohmann::json::array())) {
            auto from = stateNamed(event.at("from")), to = stateNamed(event.at("to"));
            if (to && (from || event.at("from").is_null()) && events_.size() < kPollerEventsKept)
                events_.push_back({event.at("time").get<double>(),
                                   event.at("device").get<std::string>(), from, *to,
                                   event.value("reason", "")});
        }
        if (document.at("time").get<double>() > 0)
            lastGood_ = std::make_shared<const PollPlan>(std::move(plan));
        resumed_ = true;
        configValid_ = document.at("config").at("valid").get<bool>();
        pollingEnabled_ = document.at("config").value("polling", true);
        for (const auto& note : document.at("config").value("notes", nlohmann::json::array()))
            if (note.is_string()) configNotes_.push_back(note.get<std::string>());
        reported_ = !configValid_;
    } catch (const std::exception&) {
        // A snapshot this poller cannot read back only costs what it would have carried over.
    }
}

// A rigwarden that starts has no snapshot to take over, but the history store knows each
// device's state before the restart and the latest events: a device that is as it was is no
// news, and one that changed meanwhile is a change from its old state, not a first reading.
void FleetPoller::resumeFromStore() {
    std::string error;
    auto s = store::Store::openReader(store::kStoreFile, &error);
    if (!s) return;
    s->beginRead();
    for (const auto& [device, state] : s->lastStates())
        if (auto known = stateNamed(state); known && *known != DeviceState::Pending)
            resumedStates_[device] = *known;
    int64_t total = 0;
    for (const store::Event& e : s->events(0, 0, "", kPollerEventsKept, &total)) {
        auto from = stateNamed(e.from), to = stateNamed(e.to);
        if (e.kind == "state" && to && (from || e.from.empty()))
            events_.push_back({e.time, e.device, from, *to, e.reasons});
    }
}

void FleetPoller::resumeDevice(const nlohmann::json& device) {
    std::string name = device.at("name").get<std::string>();
    if (auto state = stateNamed(device.at("state")); state && *state != DeviceState::Pending)
        resumedStates_[name] = *state;
    auto last = device.find("lastReply");
    if (last != device.end() && last->is_number()) resumedReplies_[name] = last->get<double>();
}

void FleetPoller::exitIfOrphaned() const {
    if (::getppid() != parent_) ::_exit(0);
}

// Reads asics.json afresh; when it cannot be used, the last good plan (or none) stays, and the
// change is logged once.
SharedPlan FleetPoller::loadPlan() {
    try {
        std::string text = readPollConfigText();
        // The usual cycle finds the file as it was: its document and a second plan (hundreds
        // of bytes a device) are then not made again beside everything the cycle holds.
        ConfigSeen seen{std::hash<std::string>()(text), text.size()};
        if (lastGood_ && configValid_ && seen_ && *seen_ == seen) return lastGood_;
        seen_.reset();
        std::vector<std::string> duplicates;
        nlohmann::json config = parsePollConfig(text, &duplicates);
        std::string().swap(text);
        PollPlan plan = planPolling(config);
        checkTextLengths(plan);
        // What the file hides is said once, while it stays so.
        std::vector<std::string> notes;
        std::string mode = modeProblem(config);
        config = nlohmann::json();
        if (!mode.empty()) notes.push_back(mode);
        for (const std::string& name : duplicates)
            notes.push_back("device " +
                            nlohmann::json(name).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace) +
                            " is described more than once; the last description is used");
        for (const std::string& note : notes)
            if (std::find(configNotes_.begin(), configNotes_.end(), note) == configNotes_.end())
                ConsoleLog::warn("asics.json: ", std::string_view(note));
        configNotes_ = notes;
        pollingEnabled_ = mode.empty();
        if (!lastGood_ || !configValid_ || !samePlan(*lastGood_, plan)) {
            ConsoleLog::info("Configuration: ", static_cast<int32_t>(plan.devices.size()),
                             " devices, interval ", intervalText(plan.intervalSeconds), " s");
            noteConfigEvent({0, wallSeconds(std::chrono::system_clock::now()), "config", "", "",
                             "valid",
                             std::to_string(plan.devices.size()) + " devices, interval " +
                                 intervalText(plan.intervalSeconds) + " s"});
        }
        configValid_ = true;
        reported_ = false;
        configMessage_.clear();
        if (!lastGood_ || !identicalPlan(*lastGood_, plan))
            lastGood_ = std::make_shared<const PollPlan>(std::move(plan));
        seen_ = seen;
    } catch (const std::exception& e) {
        configValid_ = false;
        configMessage_ = jsonErrorMessage(e);
        // A server that never had asics.json is one with nothing configured yet: that is
        // shown in the device list and the metrics, and not worth an error line.
        bool neverConfigured = !lastGood_ && ::access("asics.json", F_OK) != 0 && errno == ENOENT;
        if (!reported_ && !neverConfigured) {
            noteConfigEvent({0, wallSeconds(std::chrono::system_clock::now()), "config", "",
                             "valid", "invalid", configMessage_});
            ConsoleLog::error(
                "Cannot use asics.json: ", std::string_view(configMessageText(configMessage_)),
                lastGood_ ? "; polling goes on with the last good configuration"
                          : "; no devices to poll");
            reported_ = true;
        }
    }
    static const SharedPlan none = std::make_shared<const PollPlan>();
    return lastGood_ ? lastGood_ : none;
}

// asics.json's events join those that the readers of a round still in flight hand in.
void FleetPoller::noteConfigEvent(store::Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    newEvents_.push_back(std::move(event));
}

// A device's reading before its exchange: its description, and the state of its type.
DeviceReading configuredDevice(const PolledDevice& d) {
    DeviceReading r;
    r.name = d.name;
    r.address = d.address;
    r.type = d.type;
    r.site = d.site;
    r.rack = d.rack;
    return r;
}

bool sameDescription(const DeviceReading& r, const PolledDevice& d) {
    return r.name == d.name && r.address == d.address && r.type == d.type && r.site == d.site &&
           r.rack == d.rack;
}

constexpr size_t kNotListed = static_cast<size_t>(-1);

// Where each device of plan was in an earlier list (of readings or of a plan's devices, both
// in name order), found by its name; kNotListed for a device that is new.
template <typename Listed>
std::vector<size_t> formerPlaces(const std::vector<Listed>& old, const PollPlan& plan) {
    std::vector<size_t> from(plan.devices.size(), kNotListed);
    for (size_t i = 0; i < plan.devices.size(); ++i) {
        const SharedText& name = plan.devices[i].name;
        auto byName = [](const Listed& r, const SharedText& n) { return r.name < n; };
        auto it = std::lower_bound(old.begin(), old.end(), name, byName);
        if (it == old.end() || it->name != name)
            it = std::find_if(old.begin(), old.end(),
                              [&](const Listed& r) { return r.name == name; });
        if (it != old.end()) from[i] = static_cast<size_t>(it - old.begin());
    }
    return from;
}

const std::vector<PolledDevice>& devicesOf(const SharedPlan& plan) {
    static const std::vector<PolledDevice> none;
    return plan ? plan->devices : none;
}

// Takes a plan whose devices differ from the last ones: what the poller remembers of a device
// follows it by its name, the others are forgotten, and the publisher is handed the new list.
void FleetPoller::takePlanLocked(const SharedPlan& plan) {
    const std::vector<PolledDevice>& old = devicesOf(listed_);
    std::vector<size_t> from = formerPlaces(old, *plan);
    std::vector<DeviceMemory> memory(plan->devices.size());
    for (size_t i = 0; i < plan->devices.size(); ++i) {
        if (from[i] != kNotListed) {
            memory[i] = memory_[from[i]];
        } else if (auto state = resumedStates_.find(plan->devices[i].name.str());
                   state != resumedStates_.end()) {
            memory[i].judged = state->second;
        }
    }
    memory_.swap(memory);
    Change change;
    change.kind = Change::Kind::List;
    change.list = std::make_shared<NewList>(NewList{plan, std::move(resumedReplies_)});
    changes_.push_back(std::move(change));
    resumedStates_.clear();
    resumedReplies_.clear();
}

// The publisher's list takes the new plan: a device whose description is unchanged keeps its
// last reading until its exchange ends; a new one is pending, with the last reply known of it.
void FleetPoller::applyList(const PollPlan& plan,
                            const std::map<std::string, double>& resumedReplies) {
    std::vector<DeviceReading>& old = view_.devices;
    // Found before any reading moves.
    std::vector<size_t> from = formerPlaces(old, plan);
    std::vector<DeviceReading> devices;
    devices.reserve(plan.devices.size());
    for (size_t i = 0; i < plan.devices.size(); ++i) {
        const PolledDevice& d = plan.devices[i];
        size_t o = from[i];
        if (o != kNotListed && sameDescription(old[o], d)) {
            devices.push_back(std::move(old[o]));
            continue;
        }
        OptionalFigure lastReply;
        if (o != kNotListed)
            lastReply = old[o].lastReplyTime;
        else if (auto last = resumedReplies.find(d.name.str()); last != resumedReplies.end())
            lastReply = last->second;
        DeviceReading r = configuredDevice(d);
        r.lastReplyTime = lastReply;
        r.state = DeviceState::Pending;
        r.reasons = {"not asked yet"};
        devices.push_back(std::move(r));
    }
    view_.devices.swap(devices);
    pieces_.changedAll();
}

bool FleetPoller::beginCycle(const SharedPlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    double now = wallSeconds(std::chrono::system_clock::now());
    // The usual cycle asks the devices of the last one: their readings stay where they are,
    // without a second list of every reading (hundreds of megabytes at 100 000 devices) even
    // for a moment.
    const std::vector<PolledDevice>& old = devicesOf(listed_);
    bool changed =
        !std::equal(old.begin(), old.end(), plan->devices.begin(), plan->devices.end(), sameDevice);
    if (changed) takePlanLocked(plan);
    // The same devices in a plan that differs otherwise (the families asked for): the old
    // plan is not kept alive beside the new one.
    listed_ = plan;
    head_.intervalSeconds = plan->intervalSeconds;
    head_.metrics = plan->metrics;
    head_.configValid = configValid_;
    head_.configMessage = configMessage_;
    head_.pollingEnabled = pollingEnabled_;
    head_.configNotes = configNotes_;
    // A type that cannot be polled is judged without an exchange.
    for (size_t i = 0; i < plan->devices.size(); ++i) {
        const PolledDevice& d = plan->devices[i];
        if (findDeviceType(d.type) != nullptr) continue;
        Change change;
        change.index = i;
        change.reading = configuredDevice(d);
        judgeDevice(change.reading);
        noteChange(i, change.reading, now);
        changes_.push_back(std::move(change));
    }
    return changed;
}

// A cycle's round waits while this many earlier rounds still run: each holds a few threads,
// and more than two at once means exchanges that outlast several intervals.
constexpr size_t kMaxRounds = 4;

// Joins the rounds that have ended, and waits (checking on the parent) while too many run.
void FleetPoller::reapRounds() {
    while (true) {
        std::vector<std::unique_ptr<Round>> ended;
        size_t running = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (auto it = rounds_.begin(); it != rounds_.end();) {
                if ((*it)->done) {
                    ended.push_back(std::move(*it));
                    it = rounds_.erase(it);
                } else {
                    ++running;
                    ++it;
                }
            }
            if (running >= kMaxRounds)
                roundEnded_.wait_for(lock, std::chrono::milliseconds(kParentCheckMillis));
        }
        for (auto& round : ended)
            if (round->thread.joinable()) round->thread.join();
        if (running < kMaxRounds) return;
        exitIfOrphaned();
    }
}

// Starts the cycle's exchanges on a thread of their own. A device whose exchange of an earlier
// cycle is still in flight is not asked again: it keeps its last reading, marked with when
// that exchange began, until the exchange ends and is judged.
// The plan is shared with the poller and the other rounds that use it, never copied.
Round& FleetPoller::startRound(SharedPlan plan, net::Clock::time_point started) {
    reapRounds();
    auto round = std::make_unique<Round>();
    round->plan = std::move(plan);
    round->started = started;
    round->askedAt = wallSeconds(std::chrono::system_clock::now());
    const PollPlan& p = *round->plan;
    // When each device still in flight from an earlier round was asked (NaN: not in flight),
    // by its index in this plan, which is that of listed_.
    std::vector<double> busy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& earlier : rounds_) {
            for (size_t e = 0; e < earlier->polled.size(); ++e) {
                const Round::Polled& q = earlier->polled[e];
                if (earlier->ended[e].load() >= q.count) continue;
                size_t i = q.device;
                if (earlier->plan != round->plan) {
                    const SharedText& name = earlier->plan->devices[q.device].name;
                    auto byName = [](const PolledDevice& d, const SharedText& n) {
                        return d.name < n;
                    };
                    auto it = std::lower_bound(p.devices.begin(), p.devices.end(), name, byName);
                    if (it == p.devices.end() || it->name != name) continue;
                    i = static_cast<size_t>(it - p.devices.begin());
                }
                if (busy.empty()) busy.assign(p.devices.size(), std::nan(""));
                if (std::isnan(busy[i])) busy[i] = earlier->askedAt;
            }
        }
        for (size_t i = 0; i < busy.size() && i < devicesOf(listed_).size(); ++i)
            if (!std::isnan(busy[i])) {
                Change change;
                change.kind = Change::Kind::InFlight;
                change.index = i;
                change.time = busy[i];
                changes_.push_back(std::move(change));
                dirty_ = true;
            }
        // The round's first snapshot waits a gap from its start unless something is there to
        // show already: a fleet whose cycle is shorter than that is rendered once, when it
        // ends, not also halfway through while its readings pour in (which costs a rendering
        // of most of the fleet, and keeps the readings that end meanwhile waiting beside
        // those they replace).
        if (!dirty_) nextPublish_ = std::max(nextPublish_, net::Clock::now() + kPublishGap);
    }
    // Sized once: grown one exchange at a time, the list would keep up to twice the room of
    // a large fleet's exchanges, and need both at its last move.
    size_t exchanges = 0;
    for (const PolledDevice& d : p.devices)
        if (const DeviceType* type = findDeviceType(d.type); type && d.known)
            exchanges += pollCommandCount(*type);
    round->exchanges.reserve(exchanges);
    round->ownerOf.reserve(exchanges);
    round->polled.reserve(p.devices.size());
    for (size_t i = 0; i < p.devices.size(); ++i) {
        const PolledDevice& d = p.devices[i];
        if (!busy.empty() && !std::isnan(busy[i])) continue;
        if (const DeviceType* type = findDeviceType(d.type); type && d.known) {
            // All of a device's commands start together, each bounded from its start: a device
            // that hangs on one of them costs the cycle one bound, not one per command.
            size_t count = pollCommandCount(*type);
            round->polled.push_back({i, type, round->exchanges.size(), count});
            for (size_t c = 0; c < count; ++c) {
                round->exchanges.push_back(pollExchange(d.address, *type, c));
                round->ownerOf.push_back(round->polled.size() - 1);
            }
        }
    }
    round->ended.reset(new std::atomic<size_t>[round->polled.size()]());
    round->publisherError = publisherError_;
    Round& r = *round;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rounds_.push_back(std::move(round));
    }
    try {
        r.thread = std::thread([this, &r] { runRound(r); });
    } catch (const std::system_error&) {
        // Without a thread of its own the cycle runs here, as long as its longest exchange.
        runRound(r);
    }
    return r;
}

void FleetPoller::runRound(Round& round) {
    // Each device is read as soon as its last exchange ends, so that a cycle holds only the
    // replies still arriving, not all of them, and each device is published without waiting
    // for the others.
    ReplyReaders readers(
        [&](size_t p) {
            const Round::Polled& q = round.polled[p];
            DeviceReading r = configuredDevice(round.plan->devices[q.device]);
            std::vector<CommandAnswer> answers;
            auto endedAt = round.exchanges[q.first].endedAt();
            for (size_t k = q.first; k < q.first + q.count; ++k) {
                MinerExchange& e = round.exchanges[k];
                // The first exchange that failed says why the device gave no reading.
                if (r.failure == ExchangeFailure::None && e.failure() != ExchangeFailure::None) {
                    r.failure = e.failure();
                    if (e.connectErrno() != 0) r.failureDetail = std::strerror(e.connectErrno());
                }
                r.pollSeconds = std::max(r.pollSeconds, seconds(e.duration()));
                endedAt = std::max(endedAt, e.endedAt());
                answers.push_back({q.type->commands[k - q.first].name, e.reply()});
            }
            if (r.failure == ExchangeFailure::None) q.type->read(answers, r);
            for (size_t k = q.first; k < q.first + q.count; ++k) round.exchanges[k].releaseReply();
            judgeDevice(r);
            compactReading(r);
            std::optional<double> replyTime;
            if (r.answered) replyTime = wallSeconds(endedAt);
            deviceEnded(q.device, std::move(r), replyTime);
        },
        queuedReplyBytes_);
    auto orphaned = [this] {
        exitIfOrphaned();
        return false;
    };
    noteThreads(readers, round.publisherError);
    runMinerExchanges(
        round.exchanges, maxInFlight_, orphaned,
        [&](size_t k) {
            size_t p = round.ownerOf[k];
            const Round::Polled& q = round.polled[p];
            if (round.ended[p].fetch_add(1) + 1 != q.count) return;
            size_t bytes = 0;
            for (size_t e = q.first; e < q.first + q.count; ++e)
                bytes += round.exchanges[e].replyBytes();
            readers.add(p, bytes);
        },
        eventLoops(round.exchanges.size()), &budget_);
    readers.finish();
    // Every reply has been read: the exchanges' room (some 300 bytes a device) goes back now,
    // before the next round sizes its own list.
    std::vector<MinerExchange>().swap(round.exchanges);
    std::vector<size_t>().swap(round.ownerOf);
    bool handedOver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        round.done = true;
        round.endedAt = net::Clock::now();
        handedOver = round.handedOver;
        if (handedOver) {
            head_.pollSeconds = seconds(round.endedAt - round.started);
            if (!resumed_) publishNow_ = true;
        }
        roundEnded_.notify_all();
    }
    // The round may be reaped from here on: only the poller's own state is used.
    if (handedOver) wakePublisher();
}

// Says once when the cycle's threads run short, and once when they are all there again, not
// every cycle.
void FleetPoller::noteThreads(const ReplyReaders& readers, int publisherError) {
    bool short_ = readers.started() < readers.wanted() || publisherError != 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (short_ == threadsShort_) return;
    threadsShort_ = short_;
    if (!short_) return ConsoleLog::info("Poller: all its threads run again");
    int err = publisherError != 0 ? publisherError : readers.startError();
    std::string readersText =
        std::to_string(readers.started()) + " of " + std::to_string(readers.wanted()) +
        " reply readers run" +
        (readers.started() == 0 ? ", the poller reads the replies itself" : "");
    ConsoleLog::warn("Poller: cannot start a thread (", std::strerror(err), "); ",
                     std::string_view(readersText),
                     publisherError != 0 ? "; no publishing thread, each cycle is published "
                                           "when it ends"
                                         : "");
}

// A reader hands its judged reading in under mutex_, for a moment, and goes on reading the
// replies that keep arriving; the reading waits in changes_ for the publisher's list. A reply
// waiting to be read holds about four times a reading's memory, and a large fleet's rendering
// takes seconds. When the publisher's list is free, the reader moves what waits into it
// itself, a batch at a time, so that readings do not pile up beside the ones they replace.
// Once kMaxStaged readings wait, the reader waits for a rendering to end and moves them
// itself: the readings of a whole fleet waiting behind one rendering would double the
// poller's peak, and a reader that waits holds back the replies behind it in the sockets,
// not in the poller's heap.
void FleetPoller::deviceEnded(size_t index, DeviceReading reading,
                              std::optional<double> replyTime) {
    size_t waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeReadingLocked(index, std::move(reading), replyTime);
        waiting = changes_.size();
    }
    std::unique_lock<std::mutex> view(viewMutex_, std::defer_lock);
    if (waiting >= kMaxStaged)
        view.lock();
    else if (waiting >= kChangesBatch)
        view.try_lock();
    if (view.owns_lock()) drainChanges();
}

void FleetPoller::takeReadingLocked(size_t index, DeviceReading reading,
                                    std::optional<double> replyTime) {
    // An exchange of an earlier cycle may end after asics.json changed: the device is found
    // by its name, and its reading kept only while its description is the same.
    const std::vector<PolledDevice>& devices = devicesOf(listed_);
    if (index >= devices.size() || devices[index].name != reading.name) {
        auto byName = [](const PolledDevice& d, const SharedText& name) { return d.name < name; };
        auto it = std::lower_bound(devices.begin(), devices.end(), reading.name, byName);
        if (it == devices.end() || it->name != reading.name)
            it = std::find_if(devices.begin(), devices.end(),
                              [&](const PolledDevice& d) { return d.name == reading.name; });
        if (it == devices.end()) return;
        index = static_cast<size_t>(it - devices.begin());
    }
    if (!sameDescription(reading, devices[index])) return;
    noteChange(index, reading, wallSeconds(std::chrono::system_clock::now()));
    Change change;
    change.index = index;
    change.reading = std::move(reading);
    change.time = replyTime;
    changes_.push_back(std::move(change));
    dirty_ = true;
}

// Logs and records a device whose state differs from its last one. A device's first reading
// is an event of its own kind (there was no state before it), and an ok one is not news. A
// device that changes too often is told once as flapping, then not until it settles.
void FleetPoller::noteChange(size_t index, const DeviceReading& d, double now) {
    DeviceMemory& memory = memory_[index];
    std::optional<DeviceState> from = memory.judged;
    memory.judged = d.state;
    if (!from) {
        if (d.state == DeviceState::Ok) return;
        logStateChange(d);
        return recordEvent({now, d.name.str(), from, d.state, joinReasons(d.reasons)});
    }
    FlapHistory& flap = memory.flap;
    switch (flap.observe(*from != d.state)) {
        case FlapReport::None:
            return;
        case FlapReport::Change:
        case FlapReport::Settled:
            logStateChange(d);
            return recordEvent({now, d.name.str(), from, d.state, joinReasons(d.reasons)});
        case FlapReport::Flapping: {
            std::string flapping = flappingReason(flap.changes());
            logFlapping(d, flapping);
            std::string reasons = joinReasons(d.reasons);
            return recordEvent({now, d.name.str(), from, d.state,
                                flapping + (reasons.empty() ? "" : "; " + reasons)});
        }
    }
}

void FleetPoller::recordEvent(DeviceEvent event) {
    // A first reading has no state before it: its from is empty.
    newEvents_.push_back({0, event.time, "state", event.device,
                          event.from ? std::string(deviceStateName(*event.from)) : std::string(),
                          std::string(deviceStateName(event.to)), event.reason});
    events_.push_front(std::move(event));
    if (events_.size() > kPollerEventsKept) events_.pop_back();
}

uint8_t stateCode(DeviceState state) {
    const auto& all = deviceStates();
    return static_cast<uint8_t>(std::find(all.begin(), all.end(), state) - all.begin());
}

// Hands the cycle's figures, as the cycle left every device, and the events since the last
// cycle to the history store's writer, which never waits.
void FleetPoller::record(std::vector<store::Event> events) {
    std::vector<store::Sample> samples;
    samples.reserve(view_.devices.size());
    for (const DeviceReading& d : view_.devices) {
        store::Sample s{d.name.str(), d.site.str(), d.rack.str(), {}};
        s.point.hashrate = d.currentHashrate;
        s.point.temperature = d.temperatureMax;
        s.point.power = d.powerWatts;
        s.point.state = stateCode(d.state);
        samples.push_back(std::move(s));
    }
    recorder_.record(view_.time, std::move(samples), std::move(events));
}

// The publishing thread, for the poller's life. A poller without one (no thread to spare)
// tries again each cycle, and meanwhile publishes each cycle when it ends.
void FleetPoller::startPublisher() {
    if (publisherRuns_) return;
    try {
        std::thread([this] { publishLoop(); }).detach();
        publisherRuns_ = true;
        publisherError_ = 0;
    } catch (const std::system_error& e) {
        publisherError_ = e.code().value();
    }
}

// Publishes what has ended, at most once per gap (longer when rendering takes longer), so
// that one hung device holds no other device's figures, line or event; at once when a cycle
// ends.
void FleetPoller::publishLoop() {
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!publishNow_ && !recordDue_ &&
                   !(dirty_ && !resumed_ && net::Clock::now() >= nextPublish_)) {
                auto wake = net::Clock::now() + std::chrono::milliseconds(kParentCheckMillis);
                if (dirty_ && !resumed_) wake = std::min(wake, nextPublish_);
                publishWanted_.wait_until(lock, wake);
            }
        }
        std::lock_guard<std::mutex> view(viewMutex_);
        publishTurn();
    }
}

// Called without mutex_: the publishing thread is told, or, without one, this thread does
// its work.
void FleetPoller::wakePublisher() {
    if (publisherRuns_) return publishWanted_.notify_one();
    std::lock_guard<std::mutex> view(viewMutex_);
    publishTurn();
}

// Moves what waits in changes_ into the publisher's list (viewMutex_ held).
void FleetPoller::drainChanges() {
    std::deque<Change> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(changes_);
    }
    for (Change& change : taken) applyChange(change);
}

void FleetPoller::applyChange(Change& change) {
    if (change.kind == Change::Kind::List)
        return applyList(*change.list->plan, change.list->resumedReplies);
    if (change.index >= view_.devices.size()) return;
    DeviceReading& kept = view_.devices[change.index];
    if (change.kind == Change::Kind::InFlight) {
        kept.inFlightSince = *change.time;
    } else {
        change.reading.lastReplyTime =
            change.time ? OptionalFigure(*change.time) : kept.lastReplyTime;
        kept = std::move(change.reading);
    }
    pieces_.changed(change.index);
}

// One turn of the publisher (viewMutex_ held): under mutex_ only for as long as it takes to
// swap the changes out and copy the fleet's own figures and the events; the list takes the
// changes, and the snapshot is rendered and the cycle recorded, with mutex_ free, so that
// neither the next cycle's start nor a reader ever waits for a rendering.
void FleetPoller::publishTurn() {
    std::deque<Change> taken;
    std::vector<store::Event> events;
    bool publish, recordNow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(changes_);
        publish = publishNow_ || (dirty_ && !resumed_ && net::Clock::now() >= nextPublish_);
        recordNow = recordDue_;
        if (publish) {
            publishNow_ = false;
            dirty_ = false;
            std::vector<DeviceReading> devices;
            devices.swap(view_.devices);
            view_ = head_;
            view_.devices.swap(devices);
            view_.events.assign(events_.begin(), events_.end());
        }
        if (recordNow) {
            recordDue_ = false;
            events.swap(newEvents_);
        }
    }
    for (Change& change : taken) applyChange(change);
    std::deque<Change>().swap(taken);
    if (publish) publishView();
    if (recordNow) record(std::move(events));
}

void FleetPoller::publishView() {
    auto began = net::Clock::now();
    store::RecorderHealth health = recorder_.health();
    view_.storeHealthy = health.healthy;
    view_.storeFailures = static_cast<double>(health.failures);
    view_.storeRebuilds = static_cast<double>(health.rebuilds);
    view_.storeDropped = static_cast<double>(health.dropped);
    view_.time = wallSeconds(std::chrono::system_clock::now());
    net::UniqueFd fd = pieces_.publish(view_);
    view_.events.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nextPublish_ = began + std::max<net::Clock::duration>(
                                   kPublishGap, kPublishCostRatio * (net::Clock::now() - began));
    }
    if (!fd.valid()) {
        ConsoleLog::error("Cannot publish a snapshot: ", std::strerror(errno));
        return;
    }
    // A parent that has not taken the last snapshots yet misses this one, and the next one
    // brings a newer one; a parent that has gone ends the poller.
    if (!net::sendDescriptor(channel_, fd.get(), "s", 1) && errno != EAGAIN) ::_exit(0);
}

// Sleeps until next, waking each second to see whether the parent is still there; a closed
// channel also means it has gone.
void FleetPoller::waitUntil(net::Clock::time_point next) {
    while (true) {
        exitIfOrphaned();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - net::Clock::now());
        if (left.count() <= 0) return;
        pollfd p{channel_, 0, 0};
        int wait = static_cast<int>(std::min<long long>(left.count(), kParentCheckMillis));
        if (::poll(&p, 1, wait) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) ::_exit(0);
    }
}

void FleetPoller::run() {
    while (true) {
        auto started = net::Clock::now();
        SharedPlan plan = loadPlan();
        startPublisher();
        // The devices as configured are shown at once, before any exchange ends.
        if (beginCycle(plan) && !resumed_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                publishNow_ = true;
            }
            wakePublisher();
        }
        // On the interval's clock: a cycle is due one interval after the last one was due, so
        // that the work between two cycles does not push every later one back; a cycle more
        // than an interval late starts the clock anew.
        auto interval = std::chrono::duration_cast<net::Clock::duration>(
            std::chrono::duration<double>(plan->intervalSeconds));
        if (due_ == net::Clock::time_point{} || started - due_ >= interval) due_ = started;
        auto next = due_ + interval;
        Round& round = startRound(std::move(plan), started);
        {
            // The cycle ends when its exchanges have, or when the next one is due: those
            // still in flight then are judged when they end, by their own bound.
            std::unique_lock<std::mutex> lock(mutex_);
            while (!round.done && net::Clock::now() < next) {
                roundEnded_.wait_until(
                    lock, std::min(next, net::Clock::now() +
                                             std::chrono::milliseconds(kParentCheckMillis)));
                lock.unlock();
                exitIfOrphaned();
                lock.lock();
            }
            if (configValid_) head_.lastSuccessTime = wallSeconds(std::chrono::system_clock::now());
            resumed_ = false;
            if (round.done) {
                head_.pollSeconds = seconds(round.endedAt - started);
                publishNow_ = true;
            } else {
                // The publisher shows this within its gap, and again at once when the round
                // ends.
                round.handedOver = true;
                dirty_ = true;
            }
            recordDue_ = true;
        }
        wakePublisher();
        // What the cycle freed goes back to the system: the reader and loop threads' arenas
        // would keep it resident, freed chunks between live ones, up to twice the live heap.
        ::malloc_trim(0);
        waitUntil(next);
        due_ = next;
    }
}

// The poller holds no listening socket of the parent: the port must be free once the parent
// has gone, and no connection may ever be accepted here.
void closeInheritedListeners(int keep) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    std::vector<int> listeners;
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != keep && fd != ::dirfd(dir) && net::isListening(fd))
            listeners.push_back(fd);
    }
    ::closedir(dir);
    for (int fd : listeners) ::close(fd);
}

[[noreturn]] void runPollerProcess(net::UniqueFd channel, pid_t parent, bool pause,
                                   const std::string& why) {
    // The poller dies with the parent; the check after the request covers a parent that died
    // before it was made.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::prctl(PR_SET_NAME, kPollerProcessName);
    // The parent reaps its children; the poller has none of its own to ignore.
    std::signal(SIGCHLD, SIG_DFL);
    closeInheritedListeners(channel.get());
    // Each waiting message holds a whole snapshot: a parent that stops reading must not make
    // them pile up in the channel, so only a few fit.
    net::setSendBuffer(channel.get(), kChannelSendBuffer);
    FleetPoller poller(channel.get(), parent);
    poller.recorder().append(
        {{0, wallSeconds(std::chrono::system_clock::now()), "poller", "", "", "started", why}});
    poller.resume(snapshotHeld());
    snapshotKeep(net::UniqueFd());
    if (pause) std::this_thread::sleep_for(kRestartPause);
    poller.run();
}

}  // namespace

size_t pollerDescriptorsWanted(size_t devices) {
    return devices + kDescriptorReserve;
}

std::string pollerEndReason(int status) {
    return waitStatusText(status);
}

void PollerSupervisor::start() {
    net::UniqueFd ours, theirs;
    if (!net::seqpacketPair(&ours, &theirs)) return startFailed(errno);
    auto now = net::Clock::now();
    bool pause = pid_ > 0 && now - startedAt_ < kRestartPause;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return startFailed(errno);
    if (pid == 0) {
        ours.reset();
        runPollerProcess(std::move(theirs), parent, pause, startReason_);
    }
    if (failures_ > 0)
        ConsoleLog::info("Poller started after ", static_cast<int32_t>(failures_),
                         failures_ == 1 ? " failed attempt" : " failed attempts");
    failures_ = 0;
    bool first = pid_ < 0;
    pid_ = pid;
    running_ = true;
    startedAt_ = now;
    channel_ = std::move(ours);
    // The first poller lists the configured devices at once; waiting for that list (briefly)
    // spares the first requests an empty fleet. A poller started again finds the last
    // snapshot still served.
    pollfd p{channel_.get(), POLLIN, 0};
    if (first && ::poll(&p, 1, kFirstSnapshotWaitMillis) > 0) onReadable();
}

// Only the first failure of a run is logged: a shortage that lasts would otherwise write a
// line per attempt, and the start that ends it says how many there were.
void PollerSupervisor::startFailed(int err) {
    running_ = false;
    if (failures_++ == 0) {
        ConsoleLog::error("Cannot start the poller: ", std::strerror(err),
                          "; trying again until it starts");
        backoff_ = kPollerRetryFirst;
    } else {
        backoff_ = std::min<net::Clock::duration>(backoff_ * 2, kPollerRetryMax);
    }
    retryAt_ = net::Clock::now() + backoff_;
}

bool PollerSupervisor::retryDue(net::Clock::time_point now) const {
    return !running_ && failures_ > 0 && now >= retryAt_;
}

int PollerSupervisor::retryWaitMillis(net::Clock::time_point now) const {
    if (running_ || failures_ == 0) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - now);
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

void PollerSupervisor::stop() {
    if (running_) ::kill(pid_, SIGTERM);
    ending_ = running_;
    running_ = false;
    failures_ = 0;
    channel_.reset();
}

bool PollerSupervisor::reapEnding(pid_t pid) {
    if (!ending_ || pid != pid_) return false;
    ending_ = false;
    return true;
}

void PollerSupervisor::signalEnding(int signal) const {
    if (ending_) ::kill(pid_, signal);
}

int PollerSupervisor::channel() const {
    return channel_.get();
}

// Takes every snapshot queued on the channel, so that the newest valid one is kept, and stops
// when none is left or the poller has gone.
void PollerSupervisor::onReadable() {
    while (channel_.valid()) {
        bool closed = false;
        net::UniqueFd fd = net::receiveDescriptor(channel_.get(), &closed);
        const bool received = fd.valid();
        if (received && snapshotIsValid(fd.get())) snapshotKeep(std::move(fd));
        // The poller has gone: its exit, reaped by the parent, starts the next one.
        if (closed) channel_.reset();
        if (!received) return;
    }
}

bool PollerSupervisor::owns(pid_t pid) const {
    // A pid that ended is not the poller's any more, whoever gets it next.
    return running_ && pid > 0 && pid == pid_;
}

void PollerSupervisor::onExit(pid_t pid, int status) {
    if (!owns(pid)) return;
    std::string reason = pollerEndReason(status);
    ConsoleLog::error("Poller ended (", std::string_view(reason), "); starting a new one");
    startReason_ = "the last poller ended (" + reason + ")";
    running_ = false;
    channel_.reset();
    start();
}
