// The history store: per device a point a minute (kept 7 days) and a point an hour (kept 90
// days) of its hashrate, state, hottest temperature and power, and every event (kept 90
// days), in one SQLite database in WAL mode. One process writes; any number read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The database in the state directory (the working directory).
constexpr const char* kStoreFile = "history.db";
// The layout's version in the database's user_version; an older one is migrated on open.
constexpr int kSchemaVersion = 1;
constexpr int64_t kMinuteRetentionSeconds = 7 * 86400;
constexpr int64_t kHourRetentionSeconds = 90 * 86400;
constexpr int64_t kEventRetentionSeconds = 90 * 86400;
// Events counted for a page's total at the most: counting 90 days of a large fleet would
// cost more than the page.
constexpr int64_t kMaxEventCount = 10000;
// A state code that means "no point in this slot": the device was not polled then.
constexpr uint8_t kNoState = 0xFF;

// One figure of a device at one slot; absent figures stay empty, never zero.
struct Point {
    std::optional<double> hashrate;     // H/s
    std::optional<double> temperature;  // the hottest reading, °C
    std::optional<double> power;        // W
    uint8_t state = kNoState;           // the caller's code of the device's state
};

// One record of the event log: a device's change (kind "state"), a change of the
// configuration, a start of the poller or of the writer, or any later kind of record.
struct Event {
    int64_t id = 0;  // given by the store
    double time = 0;
    std::string kind, device, from, to, reasons;
};

// A device's series over a range: slot i lies at start + i * step; empty slots are gaps.
struct Series {
    int64_t start = 0, step = 60;
    std::vector<Point> points;
};

// The sums of a group of devices at one slot.
struct SlotSums {
    double hashrate = 0, power = 0;
    int hashrates = 0, powers = 0;  // devices that had each figure
    int reporting = 0;              // devices with a point
    int states[8] = {};             // devices per state code (codes below 8)
};

// The resolution of a series: a point a minute, or a point an hour.
enum class Resolution { Minute, Hour };

// The slots of a block: an hour of minutes, or a day of hours.
int blockSlots(Resolution r);
int64_t slotSeconds(Resolution r);
// Packs and unpacks a block's points (9 bytes each, little-endian); a blob of another length
// unpacks as empty slots.
std::string blockPack(const std::vector<Point>& points);
std::vector<Point> blockUnpack(const void* data, size_t size, int slots);

// One open database. Every call reports failure by returning false or an empty result and
// keeps the text of the last error; none throws.
class Store {
  public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens path for writing: created when missing, migrated when older, in WAL mode. Empty
    // when it cannot be used; *error then says why and *broken is true when the file is no
    // database of ours (corrupt, not a database, or of a newer layout).
    static std::unique_ptr<Store> openWriter(const std::string& path, std::string* error,
                                             bool* broken);
    // Opens path for reading only; empty when it does not exist or cannot be read.
    static std::unique_ptr<Store> openReader(const std::string& path, std::string* error);
    // Opens path to append events beside the one writer: neither created nor migrated (that is
    // the writer's), waiting up to appendBusyMillis for the writer's transaction. Empty when
    // it does not exist or is not of this layout.
    static std::unique_ptr<Store> openAppender(const std::string& path, std::string* error,
                                               int appendBusyMillis);

    // The device's id, made on first use; its site and rack follow the latest call.
    std::optional<int64_t> deviceId(const std::string& name, const std::string& site,
                                    const std::string& rack);
    // Writes a device's block (the hour or day number block) whole.
    bool putBlock(Resolution r, int64_t device, int64_t block, const std::vector<Point>& points);
    // The block as stored; empty slots when there is none.
    std::vector<Point> getBlock(Resolution r, int64_t device, int64_t block);
    // Sets one point of a block (an empty block where there is none): the block's other points
    // are kept as stored, not read and packed again.
    bool putPoint(Resolution r, int64_t device, int64_t block, int slot, const Point& point);
    // Appends events; their ids are set.
    bool appendEvents(std::vector<Event>& events);
    // Deletes what is older than each retention, counted back from now.
    bool prune(double now);
    // Starts a read transaction: what follows sees one state of the store, and takes its
    // locks once rather than per statement. Ended by commit().
    bool beginRead();
    bool begin();
    bool commit();
    void rollback();

    // The named device's series from..to (Unix seconds) at resolution r.
    std::optional<Series> deviceSeries(const std::string& name, Resolution r, int64_t from,
                                       int64_t to);
    // The devices of a site (and of a rack in it, when rack is not empty; every device when
    // site is empty too), at most limit of them, by name.
    std::vector<int64_t> groupDevices(const std::string& site, const std::string& rack,
                                      size_t limit, size_t* total);
    // The series of one device by id, as deviceSeries.
    Series seriesOf(int64_t device, Resolution r, int64_t from, int64_t to);
    // The sums per slot of the devices ids from..to, in a series' slots (start and step as
    // seriesOf gives them).
    std::vector<SlotSums> sumsOf(const std::vector<int64_t>& ids, Resolution r, int64_t from,
                                 int64_t to);
    // The newest events from since on, before the id before (0: from the newest), of device
    // (every device when empty), at most limit; *total counts every match from since on, up
    // to kMaxEventCount + 1.
    std::vector<Event> events(double since, int64_t before, const std::string& device, size_t limit,
                              int64_t* total);

    // Each device's state after its last state event (kind "state"), by device.
    std::vector<std::pair<std::string, std::string>> lastStates();

    const std::string& lastError() const { return error_; }
    // True when the last error says the file is damaged or not ours.
    bool lastErrorBroken() const { return broken_; }

  private:
    explicit Store(sqlite3* db) : db_(db) {}
    bool exec(const char* sql);
    bool fail();
    bool migrate();
    sqlite3_stmt* prepare(const char* sql);
    bool putPacked(Resolution r, int64_t device, int64_t block, const std::string& packed);

    sqlite3* db_;
    std::string error_;
    bool broken_ = false;
};

// True for the SQLite result codes of a damaged file or one that is no database.
bool storeCodeBroken(int code);

}  // namespace store
