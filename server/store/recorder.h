// The writer of the history store, run by the poller: it takes each cycle's figures and
// events without waiting for the disk, folds them into a point a minute and a point an hour,
// and writes them on a thread of its own. A store that cannot be written costs its line and
// its metric, never a poll.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace store {

// One device's figures in one cycle.
struct Sample {
    std::string device, site, rack;
    Point point;
};

// How the writer fares, for the metrics.
struct RecorderHealth {
    bool healthy = true;    // the last write went through
    uint64_t failures = 0;  // writes that failed since the start
    uint64_t rebuilds = 0;  // damaged stores set aside and started anew
    uint64_t dropped = 0;   // cycles not recorded because the writer fell behind
};

// Folds a cycle's samples into the points of their minute, then minutes into hours: the
// pure part of the writer, apart from the database.
class SeriesFolder {
  public:
    // Adds a cycle's sample to the device's point of the minute (Unix minutes) it lies in; a
    // new minute starts every point afresh.
    void add(int64_t minute, const Sample& sample);
    int64_t minute() const { return minute_; }
    // A device's point of the minute so far, with where its last sample placed it.
    struct MinutePoint {
        const std::string *device, *site, *rack;
        Point point;
    };
    // The point of the minute so far for each device that has one, by device.
    std::vector<MinutePoint> points() const;
    // The point of an hour made of its minute points: mean hashrate and power, hottest
    // temperature, the state most minutes had. Empty slots count for nothing.
    static Point foldHour(const std::vector<Point>& minutes);

  private:
    // What a minute's samples add up to: the sums, not the samples, and of the last one only
    // its place and state, since a fleet's devices each keep one all minute.
    struct Sum {
        std::string site, rack;
        double hashrate = 0, power = 0, temperature = 0;
        int hashrates = 0, powers = 0;
        bool hot = false;  // temperature holds the hottest sample's
        uint8_t state = kNoState;
    };
    int64_t minute_ = -1;
    std::map<std::string, Sum> sums_;
};

class Recorder {
  public:
    // Writes to the store at path; a store that cannot be opened is tried again after
    // reopenSeconds (half a minute: an open that fails costs little, but its line once).
    explicit Recorder(std::string path, double reopenSeconds = 30);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Hands a cycle over to the writer; returns at once. A writer that fell behind by more
    // than a few cycles drops the figures of this one (its events are kept).
    void record(double time, std::vector<Sample> samples, std::vector<Event> events);
    // Appends events alone (a start, a change of configuration, a device action).
    void append(std::vector<Event> events) { record(0, {}, std::move(events)); }
    RecorderHealth health() const;
    // Waits until everything handed over has been written or has failed (for tests and a
    // clean end).
    void drain();

  private:
    struct Batch {
        double time = 0;
        std::vector<Sample> samples;
        std::vector<Event> events;
    };
    // What the writer keeps of a device between cycles: a fixed few fields, whatever the
    // hour's minutes hold, since those are read back from the store when the hour is rolled.
    struct Blocks {
        int64_t id = 0;
        std::string site, rack;
        int64_t hour = -1;  // the hour whose minute block the device's last point went into
    };

    void work();
    void write(Batch& batch);
    bool writeMinute();
    bool rollHour(Blocks& b);
    bool ensureOpen();
    void setAside(const std::string& why);
    void noteFailure(const std::string& what);
    void noteSuccess();

    std::string path_;
    std::unique_ptr<Store> store_;
    SeriesFolder folder_;
    int64_t prunedHour_ = -1;
    std::map<std::string, Blocks> blocks_;
    // The devices whose hour the transaction under way rolled, with the hour before: a
    // transaction that fails rolls them again next time.
    std::vector<std::pair<Blocks*, int64_t>> rolled_;
    std::vector<Event> pendingEvents_;  // not yet written: kept while the store fails
    double reopenSeconds_, nextOpen_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable ready_, idle_;
    std::deque<Batch> queue_;
    bool busy_ = false, done_ = false;
    RecorderHealth health_;
    std::thread thread_;
};

}  // namespace store
