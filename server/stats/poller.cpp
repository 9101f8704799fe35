#include "stats/poller.h"

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/console_log.h"
#include "stats/device_config.h"
#include "stats/device_reading.h"
#include "stats/device_render.h"
#include "stats/device_types.h"
#include "stats/miner_client.h"
#include "stats/snapshot.h"
#include "store/recorder.h"

namespace {

// Descriptors kept back from the exchanges for everything else the poller opens: standard
// streams, the log, the channel, asics.json, the epoll set and the snapshot's memory file.
constexpr size_t kDescriptorReserve = 64;
// State changes kept for /api/devices: enough for a bad hour of a large farm, small to render.
constexpr size_t kMaxEvents = 1000;
// A poller that ends right after it started is not started again faster than this, so that a
// poller that cannot run does not spin the machine.
constexpr auto kRestartPause = std::chrono::seconds(1);
// Threads that read replies while the event loop waits for more.
constexpr unsigned kMaxReaders = 4;
// The channel's send buffer: room for a few snapshot messages, not hundreds.
constexpr int kChannelSendBuffer = 4096;
// How often a waiting poller checks that its parent still lives (beside the death signal).
constexpr int kParentCheckMillis = 1000;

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

std::string intervalText(double interval) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", interval);
    return text;
}

bool samePlan(const PollPlan& a, const PollPlan& b) {
    auto same = [](const PolledDevice& x, const PolledDevice& y) {
        return x.name == y.name && x.address == y.address && x.type == y.type && x.site == y.site &&
               x.rack == y.rack;
    };
    return a.intervalSeconds == b.intervalSeconds &&
           std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(), same);
}

std::string joinReasons(const std::vector<std::string>& reasons) {
    std::string text;
    for (const auto& reason : reasons) text += (text.empty() ? "" : "; ") + reason;
    return text;
}

// The line of a state change: ERROR when the device gives nothing usable, WARN when it works
// badly or is not watched, INFO when it works again.
void logStateChange(const DeviceReading& device) {
    std::string_view name(device.name), address(device.address);
    if (device.state == DeviceState::Ok)
        return ConsoleLog::info("Device ", name, " at ", address, " is ok again");
    std::string reasons = joinReasons(device.reasons);
    std::string text =
        std::string(deviceStateName(device.state)) + (reasons.empty() ? "" : ": " + reasons);
    std::string_view state(text);
    if (device.state == DeviceState::Unreachable || device.state == DeviceState::Error)
        ConsoleLog::error("Device ", name, " at ", address, " is ", state);
    else
        ConsoleLog::warn("Device ", name, " at ", address, " is ", state);
}

// Reads the replies of ended exchanges on a few threads beside the event loop: reading is the
// part of a cycle that costs processor time rather than waiting, and each device's reading is
// its own. The poller forks nothing, so threads are safe here.
class ReplyReaders {
  public:
    explicit ReplyReaders(std::function<void(size_t)> read) : read_(std::move(read)) {
        unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < std::min(cores - 1, kMaxReaders); ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~ReplyReaders() { finish(); }
    void add(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(index);
        ready_.notify_one();
    }
    // Reads what is queued and ends the threads.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            size_t index = queue_.front();
            queue_.pop_front();
            lock.unlock();
            read_(index);
            lock.lock();
        }
    }

    std::function<void(size_t)> read_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<size_t> queue_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

// Everything the poller remembers from one cycle to the next.
class FleetPoller {
  public:
    FleetPoller(int channel, pid_t parent) : channel_(channel), parent_(parent) {}
    store::Recorder& recorder() { return recorder_; }
    void resume(int snapshot);
    [[noreturn]] void run();

  private:
    void resumeDevice(const nlohmann::json& device);
    PollPlan loadPlan();
    std::vector<DeviceReading> poll(const PollPlan& plan);
    void noteChanges(const std::vector<DeviceReading>& devices, double now);
    void record(const FleetSnapshot& snapshot);
    void publish(FleetSnapshot& snapshot);
    void waitUntil(net::Clock::time_point next);
    void exitIfOrphaned() const;

    int channel_;
    pid_t parent_;
    size_t maxInFlight_ = maxInFlight();
    std::optional<PollPlan> lastGood_;
    bool configValid_ = true;
    bool reported_ = false;  // the current breakage of asics.json has been logged
    std::string configMessage_;
    std::optional<double> lastSuccess_;
    std::map<std::string, double> lastReply_;
    std::map<std::string, DeviceState> states_;
    std::deque<DeviceEvent> events_;       // newest first
    std::vector<store::Event> newEvents_;  // this cycle's, for the history store
    // The history store's writer: its own thread, so that a slow disk never delays a cycle.
    store::Recorder recorder_{store::kStoreFile};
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
    if (!text) return;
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
            if (from && to && events_.size() < kMaxEvents)
                events_.push_back({event.at("time").get<double>(),
                                   event.at("device").get<std::string>(), *from, *to,
                                   event.value("reason", "")});
        }
        if (document.at("time").get<double>() > 0) lastGood_ = plan;
        configValid_ = document.at("config").at("valid").get<bool>();
        reported_ = !configValid_;
    } catch (const std::exception&) {
        // A snapshot this poller cannot read back only costs what it would have carried over.
    }
}

void FleetPoller::resumeDevice(const nlohmann::json& device) {
    std::string name = device.at("name").get<std::string>();
    if (auto state = stateNamed(device.at("state"))) states_[name] = *state;
    auto last = device.find("lastReply");
    if (last != device.end() && last->is_number()) lastReply_[name] = last->get<double>();
}

void FleetPoller::exitIfOrphaned() const {
    if (::getppid() != parent_) ::_exit(0);
}

// Reads asics.json afresh; when it cannot be used, the last good plan (or none) stays, and the
// change is logged once.
PollPlan FleetPoller::loadPlan() {
    try {
        PollPlan plan = planPolling(loadDeviceConfig());
        if (!lastGood_ || !configValid_ || !samePlan(*lastGood_, plan)) {
            ConsoleLog::info("Configuration: ", static_cast<int32_t>(plan.devices.size()),
                             " devices, interval ", intervalText(plan.intervalSeconds), " s");
            newEvents_.push_back({0, wallSeconds(std::chrono::system_clock::now()), "config", "",
                                  "", "valid",
                                  std::to_string(plan.devices.size()) + " devices, interval " +
                                      intervalText(plan.intervalSeconds) + " s"});
        }
        configValid_ = true;
        reported_ = false;
        configMessage_.clear();
        lastGood_ = plan;
    } catch (const std::exception& e) {
        configValid_ = false;
        configMessage_ = jsonErrorMessage(e);
        // A server that never had asics.json is one with nothing configured yet: that is
        // shown in the device list and the metrics, and not worth an error line.
        bool neverConfigured = !lastGood_ && ::access("asics.json", F_OK) != 0 && errno == ENOENT;
        if (!reported_ && !neverConfigured) {
            newEvents_.push_back({0, wallSeconds(std::chrono::system_clock::now()), "config", "",
                                  "valid", "invalid", configMessage_});
            ConsoleLog::error("Cannot use asics.json: ", std::string_view(configMessage_),
                              lastGood_ ? "; polling goes on with the last good configuration"
                                        : "; no devices to poll");
            reported_ = true;
        }
    }
    return lastGood_ ? *lastGood_ : PollPlan{};
}

std::vector<DeviceReading> FleetPoller::poll(const PollPlan& plan) {
    std::vector<DeviceReading> devices;
    std::vector<MinerExchange> exchanges;
    std::vector<size_t> polled;  // the device of each exchange
    for (const PolledDevice& d : plan.devices) {
        DeviceReading r;
        r.name = d.name;
        r.address = d.address;
        r.type = d.type;
        r.site = d.site;
        r.rack = d.rack;
        if (const DeviceType* type = findDeviceType(d.type); type && d.known) {
            exchanges.push_back(pollExchange(d.address, *type));
            polled.push_back(devices.size());
        } else {
            judgeDevice(r);  // not polled, for the reason its type gives
        }
        devices.push_back(std::move(r));
    }
    // Each reply is read as soon as its exchange ends, so that a cycle holds only the replies
    // still arriving, not all of them.
    ReplyReaders readers([&](size_t k) {
        MinerExchange& e = exchanges[k];
        DeviceReading& r = devices[polled[k]];
        r.failure = e.failure();
        if (e.connectErrno() != 0) r.failureDetail = std::strerror(e.connectErrno());
        r.pollSeconds = seconds(e.duration());
        if (r.failure == ExchangeFailure::None) readDeviceReply(e.reply(), r);
        e.releaseReply();
        judgeDevice(r);
    });
    auto orphaned = [this] {
        exitIfOrphaned();
        return false;
    };
    runMinerExchanges(exchanges, maxInFlight_, orphaned, [&readers](size_t k) { readers.add(k); });
    readers.finish();
    for (size_t k = 0; k < exchanges.size(); ++k) {
        DeviceReading& r = devices[polled[k]];
        if (r.answered) lastReply_[r.name] = wallSeconds(exchanges[k].endedAt());
        if (auto last = lastReply_.find(r.name); last != lastReply_.end())
            r.lastReplyTime = last->second;
    }
    std::stable_sort(
        devices.begin(), devices.end(),
        [](const DeviceReading& a, const DeviceReading& b) { return a.name < b.name; });
    return devices;
}

// Logs and records each device whose state differs from the last cycle's; forgets devices
// that are no longer configured.
void FleetPoller::noteChanges(const std::vector<DeviceReading>& devices, double now) {
    std::map<std::string, DeviceState> states;
    std::map<std::string, double> lastReply;
    for (const DeviceReading& d : devices) {
        states[d.name] = d.state;
        if (d.lastReplyTime) lastReply[d.name] = *d.lastReplyTime;
        auto before = states_.find(d.name);
        DeviceState from = before == states_.end() ? DeviceState::NotPolled : before->second;
        bool known = before != states_.end();
        if (known ? from == d.state : d.state == DeviceState::Ok) continue;
        logStateChange(d);
        if (from == d.state) continue;
        events_.push_front({now, d.name, from, d.state, joinReasons(d.reasons)});
        if (events_.size() > kMaxEvents) events_.pop_back();
        newEvents_.push_back({0, now, "state", d.name, std::string(deviceStateName(from)),
                              std::string(deviceStateName(d.state)), events_.front().reason});
    }
    states_.swap(states);
    lastReply_.swap(lastReply);
}

uint8_t stateCode(DeviceState state) {
    const auto& all = deviceStates();
    return static_cast<uint8_t>(std::find(all.begin(), all.end(), state) - all.begin());
}

// Hands the cycle's figures and events to the history store's writer, which never waits.
void FleetPoller::record(const FleetSnapshot& snapshot) {
    std::vector<store::Sample> samples;
    samples.reserve(snapshot.devices.size());
    for (const DeviceReading& d : snapshot.devices) {
        store::Sample s{d.name, d.site, d.rack, {}};
        s.point.hashrate = d.currentHashrate;
        s.point.temperature = d.temperatureMax;
        s.point.power = d.powerWatts;
        s.point.state = stateCode(d.state);
        samples.push_back(std::move(s));
    }
    recorder_.record(snapshot.time, std::move(samples), std::move(newEvents_));
    newEvents_.clear();
}

void FleetPoller::publish(FleetSnapshot& snapshot) {
    store::RecorderHealth health = recorder_.health();
    snapshot.storeHealthy = health.healthy;
    snapshot.storeFailures = static_cast<double>(health.failures);
    snapshot.storeRebuilds = static_cast<double>(health.rebuilds);
    snapshot.storeDropped = static_cast<double>(health.dropped);
    snapshot.events.assign(events_.begin(), events_.end());
    net::UniqueFd fd =
        snapshotCreate(snapshot.time, renderDevicesJson(snapshot), renderMetrics(snapshot));
    if (!fd.valid()) {
        ConsoleLog::error("Cannot publish a snapshot: ", std::strerror(errno));
        return;
    }
    // A parent that has not taken the last snapshots yet misses this one, and the next cycle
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
        PollPlan plan = loadPlan();
        FleetSnapshot snapshot;
        snapshot.devices = poll(plan);
        snapshot.time = wallSeconds(std::chrono::system_clock::now());
        snapshot.intervalSeconds = plan.intervalSeconds;
        snapshot.pollSeconds = seconds(net::Clock::now() - started);
        if (configValid_) lastSuccess_ = snapshot.time;
        snapshot.lastSuccessTime = lastSuccess_;
        snapshot.configValid = configValid_;
        snapshot.configMessage = configMessage_;
        noteChanges(snapshot.devices, snapshot.time);
        publish(snapshot);
        record(snapshot);
        waitUntil(started + std::chrono::duration_cast<net::Clock::duration>(
                                std::chrono::duration<double>(plan.intervalSeconds)));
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

std::string pollerEndReason(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

void PollerSupervisor::start() {
    net::UniqueFd ours, theirs;
    if (!net::seqpacketPair(&ours, &theirs)) {
        ConsoleLog::error("Cannot start the poller: ", std::strerror(errno));
        return;
    }
    auto now = net::Clock::now();
    bool pause = pid_ > 0 && now - startedAt_ < kRestartPause;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ConsoleLog::error("Cannot start the poller: ", std::strerror(errno));
        return;
    }
    if (pid == 0) {
        ours.reset();
        runPollerProcess(std::move(theirs), parent, pause, startReason_);
    }
    pid_ = pid;
    startedAt_ = now;
    channel_ = std::move(ours);
}

int PollerSupervisor::channel() const {
    return channel_.get();
}

void PollerSupervisor::onReadable() {
    while (channel_.valid()) {
        bool closed = false;
        net::UniqueFd fd = net::receiveDescriptor(channel_.get(), &closed);
        if (fd.valid() && snapshotIsValid(fd.get())) snapshotKeep(std::move(fd));
        // The poller has gone: its exit, reaped by the parent, starts the next one.
        if (closed) channel_.reset();
        if (closed || !fd.valid()) return;
    }
}

bool PollerSupervisor::owns(pid_t pid) const {
    return pid > 0 && pid == pid_;
}

void PollerSupervisor::onExit(pid_t pid, int status) {
    if (!owns(pid)) return;
    std::string reason = pollerEndReason(status);
    ConsoleLog::error("Poller ended (", std::string_view(reason), "); starting a new one");
    startReason_ = "the last poller ended (" + reason + ")";
    channel_.reset();
    start();
}
