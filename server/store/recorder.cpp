#include "store/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "log/console_log.h"

namespace store {

namespace {

// Cycles waiting for the writer beyond which a cycle's figures are dropped: a disk that
// stalls must not grow the poller without bound.
constexpr size_t kMaxQueued = 6;
// Events kept while the store cannot be written: a bad hour of a large farm.
constexpr size_t kMaxPendingEvents = 20000;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void SeriesFolder::add(int64_t minute, const Sample& sample) {
    if (minute != minute_) {
        sums_.clear();
        minute_ = minute;
    }
    Sum& s = sums_[sample.device];
    if (s.site != sample.site) s.site = sample.site;
    if (s.rack != sample.rack) s.rack = sample.rack;
    const Point& p = sample.point;
    s.state = p.state;
    if (p.hashrate) s.hashrate += *p.hashrate, ++s.hashrates;
    if (p.power) s.power += *p.power, ++s.powers;
    if (p.temperature) {
        s.temperature = s.hot ? std::max(s.temperature, *p.temperature) : *p.temperature;
        s.hot = true;
    }
}

std::vector<SeriesFolder::MinutePoint> SeriesFolder::points() const {
    std::vector<MinutePoint> out;
    out.reserve(sums_.size());
    for (const auto& [name, s] : sums_) {
        Point p;
        p.state = s.state;
        if (s.hashrates) p.hashrate = s.hashrate / s.hashrates;
        if (s.powers) p.power = s.power / s.powers;
        if (s.hot) p.temperature = s.temperature;
        out.push_back({&name, &s.site, &s.rack, p});
    }
    return out;
}

Point SeriesFolder::foldHour(const std::vector<Point>& minutes) {
    Point hour;
    double hashrate = 0, power = 0;
    int hashrates = 0, powers = 0;
    int counts[256] = {};
    for (const Point& m : minutes) {
        if (m.state == kNoState) continue;
        ++counts[m.state];
        if (m.hashrate) hashrate += *m.hashrate, ++hashrates;
        if (m.power) power += *m.power, ++powers;
        if (m.temperature)
            hour.temperature = std::max(hour.temperature.value_or(*m.temperature), *m.temperature);
    }
    int best = 0;
    for (int s = 0; s < 255; ++s)
        if (counts[s] > best) best = counts[s], hour.state = static_cast<uint8_t>(s);
    if (hashrates) hour.hashrate = hashrate / hashrates;
    if (powers) hour.power = power / powers;
    return hour;
}

Recorder::Recorder(std::string path, double reopenSeconds)
    : path_(std::move(path)), reopenSeconds_(reopenSeconds) {
    thread_ = std::thread([this] { work(); });
}

Recorder::~Recorder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

void Recorder::record(double time, std::vector<Sample> samples, std::vector<Event> events) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t waiting = 0;
    for (const Batch& b : queue_) waiting += b.samples.empty() ? 0 : 1;
    if (!samples.empty() && waiting >= kMaxQueued) {
        samples.clear();
        ++health_.dropped;
    }
    queue_.push_back({time, std::move(samples), std::move(events)});
    ready_.notify_one();
}

RecorderHealth Recorder::health() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return health_;
}

void Recorder::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Recorder::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        write(batch);
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

void Recorder::noteFailure(const std::string& what) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = health_.healthy;
        health_.healthy = false;
        ++health_.failures;
    }
    // One line when the store starts failing, not one per cycle.
    if (first)
        ConsoleLog::error("Cannot write the history store ", std::string_view(path_), ": ",
                          std::string_view(what), "; polling goes on, the store is retried");
}

void Recorder::noteSuccess() {
    bool recovered;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recovered = !health_.healthy;
        health_.healthy = true;
    }
    if (recovered) ConsoleLog::info("History store ", std::string_view(path_), " written again");
}

// A damaged file is kept beside, for whoever wants to look into it, and a new store starts:
// the history of the last days is worth less than recording the next ones.
void Recorder::setAside(const std::string& why) {
    store_.reset();
    std::string aside = path_ + ".broken";
    for (const char* suffix : {"", "-wal", "-shm"})
        std::rename((path_ + suffix).c_str(), (aside + suffix).c_str());
    blocks_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++health_.rebuilds;
    }
    ConsoleLog::error("History store ", std::string_view(path_), " is damaged (",
                      std::string_view(why), "); set aside as ", std::string_view(aside),
                      ", a new one started");
    pendingEvents_.push_back(
        {0, nowSeconds(), "writer", "", "", "rebuilt", "the store was damaged: " + why});
}

bool Recorder::ensureOpen() {
    if (store_) return true;
    double now = nowSeconds();
    if (now < nextOpen_) return false;
    std::string error;
    bool broken = false;
    store_ = Store::openWriter(path_, &error, &broken);
    if (!store_ && broken) {
        setAside(error);
        store_ = Store::openWriter(path_, &error, &broken);
    }
    if (!store_) {
        nextOpen_ = now + reopenSeconds_;
        noteFailure(error);
        return false;
    }
    return true;
}

// Folds a device's finished hour, as the store holds its minutes, into its day of hour
// points. Nothing of the hour is kept in memory: a fleet's minute blocks would cost more than
// its readings, and the store already has them (a restart within the hour keeps them too).
bool Recorder::rollHour(Blocks& b) {
    int64_t hour = folder_.minute() / 60;
    if (b.hour == hour) return true;
    rolled_.emplace_back(&b, b.hour);
    if (b.hour >= 0) {
        int64_t day = b.hour / 24;
        std::vector<Point> hours = store_->getBlock(Resolution::Hour, b.id, day);
        hours[static_cast<size_t>(b.hour % 24)] =
            SeriesFolder::foldHour(store_->getBlock(Resolution::Minute, b.id, b.hour));
        if (!store_->putBlock(Resolution::Hour, b.id, day, hours)) return false;
    }
    b.hour = hour;
    return true;
}

bool Recorder::writeMinute() {
    auto slot = static_cast<size_t>(folder_.minute() % 60);
    for (const SeriesFolder::MinutePoint& m : folder_.points()) {
        Blocks& b = blocks_[*m.device];
        if (b.id == 0 || b.site != *m.site || b.rack != *m.rack) {
            auto id = store_->deviceId(*m.device, *m.site, *m.rack);
            if (!id) return false;
            b.id = *id;
            b.site = *m.site;
            b.rack = *m.rack;
        }
        if (!rollHour(b)) return false;
        if (!store_->putPoint(Resolution::Minute, b.id, b.hour, static_cast<int>(slot), m.point))
            return false;
    }
    return true;
}

void Recorder::write(Batch& batch) {
    for (Event& e : batch.events)
        if (pendingEvents_.size() < kMaxPendingEvents) pendingEvents_.push_back(std::move(e));
    bool figures = !batch.samples.empty();
    if (figures) {
        auto minute = static_cast<int64_t>(std::floor(batch.time / 60));
        for (const Sample& s : batch.samples) folder_.add(minute, s);
        // Folded: a fleet's samples need not wait for the disk beside the next cycle's.
        std::vector<Sample>().swap(batch.samples);
    }
    if (!ensureOpen()) return;
    rolled_.clear();
    bool written =
        store_->begin() && (!figures || writeMinute()) && store_->appendEvents(pendingEvents_);
    int64_t hour = folder_.minute() / 60;
    // Old points go once an hour, with the hour's roll.
    if (written && hour > prunedHour_)
        written = store_->prune(nowSeconds()) && (prunedHour_ = hour, true);
    written = written && store_->commit();
    if (written) {
        pendingEvents_.clear();
        return noteSuccess();
    }
    std::string error = store_->lastError();
    bool broken = store_->lastErrorBroken();
    store_->rollback();
    // The folder still holds the minute, so it is written again next time, and an hour rolled
    // in vain is rolled again; a device's id may have been one the rolled back transaction
    // made, so it is asked again.
    for (auto& entry : blocks_) entry.second.id = 0;
    for (auto& [b, before] : rolled_) b->hour = before;
    rolled_.clear();
    noteFailure(error);
    if (broken) setAside(error);
}

}  // namespace store
