// The history store and its writer: what is written comes back at its slot, an outage stays
// a gap, a restart keeps the hour, and a broken or unwritable store never stops the writer.
#include "store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "http/history_routes.h"
#include "store/recorder.h"

namespace {

using store::Point;
using store::Recorder;
using store::Resolution;
using store::Sample;

class StoreDir {
  public:
    StoreDir() {
        char pattern[] = "/tmp/rigwarden-store-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~StoreDir() { std::filesystem::remove_all(path_); }
    std::string file() const { return path_ + "/" + store::kStoreFile; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The start of the hour before the current one: every test's times lie within retention.
int64_t lastHour() {
    return (static_cast<int64_t>(wallNow()) / 3600 - 1) * 3600;
}

Sample sample(const std::string& device, double hashrate, uint8_t state = 4) {
    Sample s{device, "north", "r1", {}};
    s.point.hashrate = hashrate;
    s.point.temperature = 70;
    s.point.power = 3000;
    s.point.state = state;
    return s;
}

nlohmann::json history(const StoreDir& dir, const std::string& query, double now) {
    return nlohmann::json::parse(historyBody(dir.file(), "/api/history?" + query, now));
}

// Device a's hour points from three days before `hour` to `until`, and the slot of `hour`.
struct HourPoints {
    nlohmann::json doc;
    size_t slot = 0;
};

HourPoints hourPoints(const StoreDir& dir, int64_t hour, int64_t until, double now) {
    HourPoints h;
    h.doc = history(
        dir, "device=a&from=" + std::to_string(hour - 3 * 86400) + "&to=" + std::to_string(until),
        now);
    if (h.doc["step"] == 3600) h.slot = size_t((hour - h.doc["start"].get<int64_t>()) / 3600);
    return h;
}

}  // namespace

TEST(StoreBlock, PacksEveryFigureAndKeepsAbsentOnesAbsent) {
    struct Case {
        Point in;
        std::optional<double> hashrate, temperature, power;
    } cases[] = {
        {{1.1e14, 71.26, 3050, 4}, 1.1e14, 71.3, 3050},
        {{std::nullopt, std::nullopt, std::nullopt, 0}, std::nullopt, std::nullopt, std::nullopt},
        {{0, -5, 0, 2}, 0, -5, 0},
        // Beyond what a slot holds: clamped, never wrapped round.
        {{5e15, 9999, 1e6, 3}, 5e15, 3276.7, 65534},
    };
    std::vector<Point> in;
    for (const Case& c : cases) in.push_back(c.in);
    std::string packed = store::blockPack(in);
    std::vector<Point> out = store::blockUnpack(packed.data(), packed.size(), int(in.size()));
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].state, in[i].state);
        ASSERT_EQ(out[i].hashrate.has_value(), cases[i].hashrate.has_value());
        if (cases[i].hashrate) {
            EXPECT_NEAR(*out[i].hashrate, *cases[i].hashrate, *cases[i].hashrate * 1e-6);
        }
        EXPECT_EQ(out[i].temperature, cases[i].temperature);
        EXPECT_EQ(out[i].power, cases[i].power);
    }
    // A blob of another length (a damaged or foreign row) reads as empty slots.
    for (const Point& p : store::blockUnpack(packed.data(), packed.size() - 1, int(in.size())))
        EXPECT_EQ(p.state, store::kNoState);
}

TEST(StoreRecorder, MinutesAreMeansAnOutageIsAGapAndHoursFoldTheMinutes) {
    StoreDir dir;
    int64_t hour = lastHour();
    {
        Recorder r(dir.file());
        // Minute 0: two cycles, the hotter first; minute 1: one; minutes 2 to 4: rigwarden was
        // down; minute 5.
        Sample hotter = sample("a", 100);
        hotter.point.temperature = 78;
        r.record(double(hour) + 1, {hotter}, {});
        r.record(double(hour) + 31, {sample("a", 200)}, {});
        r.record(double(hour) + 61, {sample("a", 50, 1)}, {});
        r.record(double(hour) + 301, {sample("a", 70)}, {});
        // The next hour's first minute rolls the last one into its hour point.
        r.record(double(hour) + 3601, {sample("a", 10)}, {});
        r.drain();
        EXPECT_TRUE(r.health().healthy);
    }
    auto minutes =
        history(dir, "device=a&from=" + std::to_string(hour) + "&to=" + std::to_string(hour + 359),
                double(hour) + 3700);
    ASSERT_EQ(minutes["step"], 60);
    ASSERT_EQ(minutes["start"], hour);
    EXPECT_EQ(minutes["hashrate"], nlohmann::json::parse("[150,50,null,null,null,70]"));
    EXPECT_EQ(minutes["state"], nlohmann::json::parse(R"(["ok","error",null,null,null,"ok"])"));
    EXPECT_EQ(minutes["temperature"][0], 78);  // the minute's hottest, not its last
    EXPECT_EQ(minutes["power"][5], 3000);

    Recorder again(dir.file());
    again.drain();
    auto [hours, slot] = hourPoints(dir, hour, hour + 3600, double(hour) + 3700);
    ASSERT_EQ(hours["step"], 3600);
    // (150 + 50 + 70) / 3 minutes; the state most minutes had.
    EXPECT_EQ(hours["hashrate"][slot], 90);
    EXPECT_EQ(hours["state"][slot], "ok");
    EXPECT_TRUE(hours["hashrate"][slot - 1].is_null());
}

// A writer that falls behind drops whole cycles' figures and counts them, and keeps every
// cycle's events: cycles handed over back to back, each in a minute of its own, come far
// faster than any disk writes them (the first ones already while the store is being opened).
TEST(StoreRecorder, AWriterBehindDropsCyclesCountsThemAndKeepsTheirEvents) {
    StoreDir dir;
    int64_t start = lastHour() - 4 * 3600;
    constexpr int kCycles = 240;
    std::vector<Sample> fleet;
    for (int d = 0; d < 200; ++d) fleet.push_back(sample("d" + std::to_string(d), 100));
    {
        Recorder r(dir.file());
        for (int i = 0; i < kCycles; ++i)
            r.record(double(start + 60 * i), fleet,
                     {{0, double(start + 60 * i), "state", "d0", "ok", "error", ""}});
        r.drain();
        EXPECT_GT(r.health().dropped, 0u);
        EXPECT_LT(r.health().dropped, uint64_t(kCycles));
    }
    auto events = nlohmann::json::parse(eventsBody(dir.file(), "/api/events?limit=1", wallNow()));
    EXPECT_EQ(events["total"], kCycles) << events.dump();
}

TEST(StoreRecorder, ARestartWithinTheHourKeepsItsMinutes) {
    StoreDir dir;
    int64_t hour = lastHour();
    {
        Recorder r(dir.file());
        r.record(double(hour) + 5, {sample("a", 100)}, {});
        r.drain();
    }
    {
        Recorder r(dir.file());
        r.record(double(hour) + 125, {sample("a", 300)}, {});
        r.drain();
    }
    auto h =
        history(dir, "device=a&from=" + std::to_string(hour) + "&to=" + std::to_string(hour + 120),
                double(hour) + 200);
    EXPECT_EQ(h["hashrate"], nlohmann::json::parse("[100,null,300]"));
}

// The hour's minutes are read back from the store when it is rolled, so a transaction that
// fails after rolling must roll it again: a failure is injected with a trigger on the next
// hour's minute block, which the roll's own transaction writes after the hour point.
TEST(StoreRecorder, AnHourRolledInAFailedTransactionIsRolledAgain) {
    StoreDir dir;
    int64_t hour = lastHour() - 3600;
    Recorder r(dir.file());
    r.record(double(hour) + 1, {sample("a", 100)}, {});
    r.record(double(hour) + 61, {sample("a", 300)}, {});
    r.drain();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file().c_str(), &db), SQLITE_OK);
    std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON minute WHEN NEW.block = " +
                          std::to_string(hour / 3600 + 1) +
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END";
    ASSERT_EQ(sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    r.record(double(hour) + 3601, {sample("a", 10)}, {});
    r.drain();
    EXPECT_FALSE(r.health().healthy);
    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    r.record(double(hour) + 3631, {sample("a", 10)}, {});
    r.drain();
    EXPECT_TRUE(r.health().healthy);
    auto [h, slot] = hourPoints(dir, hour, hour + 7200, double(hour) + 7200);
    ASSERT_EQ(h["step"], 3600);
    EXPECT_EQ(h["hashrate"][slot], 200);
}

TEST(StoreRecorder, SitesAndRacksAreSummedPerSlot) {
    StoreDir dir;
    int64_t hour = lastHour();
    {
        Recorder r(dir.file());
        Sample other = sample("c", 5, 0);
        other.site = "south";
        other.point.hashrate.reset();
        Sample racked = sample("b", 20, 0);
        racked.rack = "r2";
        r.record(double(hour) + 1, {sample("a", 10), racked, other}, {});
        r.drain();
    }
    double now = double(hour) + 100;
    std::string range = "&from=" + std::to_string(hour) + "&to=" + std::to_string(hour + 60);
    auto north = history(dir, "site=north" + range, now);
    EXPECT_EQ(north["devices"], 2);
    EXPECT_EQ(north["hashrate"][0], 30);
    EXPECT_EQ(north["power"][0], 6000);
    EXPECT_EQ(north["reporting"], nlohmann::json::parse("[2,0]"));
    EXPECT_EQ(north["states"]["ok"][0], 1);
    EXPECT_EQ(north["states"]["unreachable"][0], 1);
    EXPECT_EQ(history(dir, "site=north&rack=r2" + range, now)["hashrate"][0], 20);
    // A device without a hashrate is counted as reporting, and sums nothing.
    auto south = history(dir, "site=south" + range, now);
    EXPECT_TRUE(south["hashrate"][0].is_null());
    EXPECT_EQ(south["reporting"][0], 1);
    EXPECT_EQ(history(dir, "" + range, now)["devices"], 3);
}

// A device moved within a minute counts there at its new rack alone, not at both.
TEST(StoreRecorder, ADeviceMovedCountsAtItsNewPlace) {
    StoreDir dir;
    int64_t hour = lastHour();
    {
        Recorder r(dir.file());
        Sample moved = sample("a", 30);
        moved.rack = "r2";
        r.record(double(hour) + 1, {sample("a", 10)}, {});
        r.record(double(hour) + 31, {moved}, {});
        r.drain();
    }
    double now = double(hour) + 100;
    std::string range = "&from=" + std::to_string(hour) + "&to=" + std::to_string(hour + 60);
    auto before = history(dir, "site=north&rack=r1" + range, now);
    EXPECT_EQ(before["devices"], 0);
    EXPECT_TRUE(before["hashrate"][0].is_null());
    auto after = history(dir, "site=north&rack=r2" + range, now);
    EXPECT_EQ(after["devices"], 1);
    EXPECT_EQ(after["hashrate"][0], 20);
}

TEST(StoreHistory, ARangeBeyondTheBoundIsCutAndSaysSo) {
    StoreDir dir;
    {
        Recorder r(dir.file());
        r.record(wallNow(), {sample("a", 1)}, {});
        r.drain();
    }
    double now = wallNow();
    struct Case {
        std::string query;
        int step;
        bool cut;
    } cases[] = {
        {"device=a&from=-3600", 60, false},
        {"device=a&from=-172800", 60, false},
        {"device=a&from=-604800", 3600, false},
        // A year: the retention of hour points.
        {"device=a&from=-31536000", 3600, true},
        {"site=north&from=-31536000", 3600, true},
    };
    for (const Case& c : cases) {
        auto h = history(dir, c.query, now);
        EXPECT_EQ(h["step"], c.step) << c.query;
        EXPECT_EQ(h["cut"], c.cut) << c.query;
        EXPECT_LE(h["hashrate"].size(), size_t(kMinuteRangeSeconds / 60 + 1)) << c.query;
    }
    EXPECT_EQ(history(dir, "device=nobody", now)["error"], "UNKNOWN_DEVICE");
    EXPECT_EQ(history(dir, "device=a&from=yesterday", now)["error"], "BAD_REQUEST");
}

TEST(StoreEvents, PagesNewestFirstWithAMarkerWhenMoreExist) {
    StoreDir dir;
    double now = wallNow();
    {
        Recorder r(dir.file());
        std::vector<store::Event> events;
        for (int i = 0; i < 250; ++i)
            events.push_back({0, now - 250 + i, "state", i % 2 ? "a" : "b", "ok", "error",
                              "reason " + std::to_string(i)});
        r.append(std::move(events));
        r.drain();
    }
    auto page = [&](const std::string& query) {
        return nlohmann::json::parse(eventsBody(dir.file(), "/api/events?" + query, now));
    };
    auto first = page("");
    EXPECT_EQ(first["total"], 250);
    EXPECT_EQ(first["more"], true);
    ASSERT_EQ(first["events"].size(), kDefaultEventLimit);
    EXPECT_EQ(first["events"][0]["reasons"], "reason 249");
    auto second = page("before=" + std::to_string(first["next"].get<int64_t>()) + "&limit=1000");
    ASSERT_EQ(second["events"].size(), 150u);
    EXPECT_EQ(second["events"][0]["reasons"], "reason 149");
    EXPECT_EQ(second["more"], false);
    EXPECT_TRUE(second["next"].is_null());
    auto a = page("device=a&since=-10&limit=3");
    EXPECT_EQ(a["total"], 5);
    EXPECT_EQ(a["events"][0]["device"], "a");
    EXPECT_EQ(a["events"].size(), 3u);
    EXPECT_EQ(page("limit=99999")["events"].size(), 250u);
    EXPECT_EQ(page("limit=0")["events"].size(), 1u);
    // More than a page may hold: the largest limit is the bound, and the rest is a next page.
    {
        Recorder r(dir.file());
        r.append(std::vector<store::Event>(kMaxEventLimit,
                                           {0, now - 1, "state", "c", "ok", "error", ""}));
        r.drain();
    }
    auto most = page("limit=99999");
    EXPECT_EQ(most["events"].size(), kMaxEventLimit);
    EXPECT_EQ(most["more"], true);
}

TEST(StoreRecovery, ADamagedOrForeignFileIsSetAsideAndANewStoreStarts) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not a database", std::string(8192, 'x')},
        {"a newer layout", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        if (c.bytes.empty()) {
            // A later rigwarden's layout, which this one cannot know how to read.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(dir.file().c_str(), &db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        } else {
            std::ofstream(dir.file()) << c.bytes;
        }
        Recorder r(dir.file());
        r.record(wallNow(), {sample("a", 1)}, {});
        r.drain();
        EXPECT_EQ(r.health().rebuilds, 1u);
        EXPECT_TRUE(r.health().healthy);
        EXPECT_TRUE(std::filesystem::exists(dir.file() + ".broken"));
        auto events = nlohmann::json::parse(eventsBody(dir.file(), "/api/events", wallNow()));
        ASSERT_GE(events["events"].size(), 1u);
        EXPECT_EQ(events["events"][0]["kind"], "writer");
        EXPECT_EQ(events["events"][0]["to"], "rebuilt");
    }
}

TEST(StoreRecovery, AnUnwritableStoreCountsFailuresAndRecoversWithItsEvents) {
    // A folder that is a file: unwritable even for root.
    StoreDir dir;
    std::string folder = dir.path() + "/state", path = folder + "/" + store::kStoreFile;
    std::ofstream(folder) << "";
    Recorder r(path, 0);
    r.append({{0, wallNow(), "poller", "", "", "started", "while the disk was read-only"}});
    r.record(wallNow(), {sample("a", 1)}, {});
    r.drain();
    EXPECT_FALSE(r.health().healthy);
    EXPECT_GE(r.health().failures, 1u);
    EXPECT_EQ(nlohmann::json::parse(eventsBody(path, "/api/events", wallNow()))["error"],
              "HISTORY_UNAVAILABLE");
    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    r.record(wallNow(), {sample("a", 2)}, {});
    r.drain();
    EXPECT_TRUE(r.health().healthy);
    auto events = nlohmann::json::parse(eventsBody(path, "/api/events", wallNow()));
    ASSERT_EQ(events["events"].size(), 1u);
    EXPECT_EQ(events["events"][0]["reasons"], "while the disk was read-only");
}
