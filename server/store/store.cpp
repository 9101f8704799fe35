#include "store/store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "dynlib/dynlib.h"

namespace store {

namespace {

// SQLite's functions; only a store that opened (so the library is there) calls them.
const dynlib::Sqlite& sqlite() {
    return *dynlib::sqlite();
}

// False, with the reason in *error, when SQLite cannot be opened in this process.
bool sqliteOpened(std::string* error) {
    std::string why;
    if (dynlib::sqlite(&why) != nullptr) return true;
    *error = "cannot load SQLite: " + why;
    return false;
}

// How long a statement waits for another connection's lock: the writer must never hold the
// poller's data back for long, and a reader answers a request.
constexpr int kBusyMillis = 200;
constexpr size_t kPointBytes = 9;
constexpr uint16_t kNoPower = 0xFFFF;
// As much of the file mapped as SQLite allows (it caps this at its own build's limit).
constexpr const char* kMapFile = "PRAGMA mmap_size=4294967296";
constexpr int16_t kNoTemperature = INT16_MIN;

// A device's block, by resolution.
const char* const kBlockSql[] = {
    "SELECT points FROM minute WHERE block = ?2 AND device = ?1",
    "SELECT points FROM hour WHERE block = ?2 AND device = ?1",
};

// Each layout step from the previous version; index i leads from version i to i + 1.
const char* const kMigrations[] = {
    // A block is an hour of minute points or a day of hour points of one device, packed: a
    // row per point would take several times the room (10 000 devices, 7 days: 100 million
    // rows), and a day of a device is read as 24 rows instead of 1440. Keyed by time first:
    // the blocks that a cycle rewrites, every device's current one, lie side by side in a few
    // pages, and the oldest, which retention deletes, at the front.
    "CREATE TABLE device(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " site TEXT NOT NULL DEFAULT '', rack TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX device_site ON device(site, rack, name);"
    "CREATE TABLE minute(block INTEGER NOT NULL, device INTEGER NOT NULL, points BLOB NOT NULL,"
    " PRIMARY KEY(block, device)) WITHOUT ROWID;"
    "CREATE TABLE hour(block INTEGER NOT NULL, device INTEGER NOT NULL, points BLOB NOT NULL,"
    " PRIMARY KEY(block, device)) WITHOUT ROWID;"
    "CREATE TABLE event(id INTEGER PRIMARY KEY, time REAL NOT NULL, kind TEXT NOT NULL,"
    " device TEXT NOT NULL DEFAULT '', from_state TEXT NOT NULL DEFAULT '',"
    " to_state TEXT NOT NULL DEFAULT '', reasons TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX event_time ON event(time);"
    "CREATE INDEX event_device ON event(device);",
};
static_assert(sizeof kMigrations / sizeof *kMigrations == kSchemaVersion,
              "one migration per schema version");

void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t getLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Statements are kept per connection: the writer runs the same few ten thousand times a
// minute, and preparing costs more than running.
std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*>& statements() {
    static std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*> cache;
    return cache;
}

std::string columnText(sqlite3_stmt* s, int i) {
    const unsigned char* text = sqlite().column_text(s, i);
    return text ? reinterpret_cast<const char*>(text) : "";
}

void bindText(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite().bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool storeCodeBroken(int code) {
    int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

int blockSlots(Resolution r) {
    return r == Resolution::Minute ? 60 : 24;
}

int64_t slotSeconds(Resolution r) {
    return r == Resolution::Minute ? 60 : 3600;
}

std::string blockPack(const std::vector<Point>& points) {
    std::string out;
    out.reserve(points.size() * kPointBytes);
    for (const Point& p : points) {
        float hashrate = p.hashrate ? static_cast<float>(*p.hashrate) : NAN;
        uint32_t bits;
        std::memcpy(&bits, &hashrate, sizeof bits);
        putLe(out, bits, 4);
        // Tenths of a degree and whole watts: finer than any device reports.
        int16_t tenths = kNoTemperature;
        if (p.temperature)
            tenths =
                static_cast<int16_t>(std::clamp(std::lround(*p.temperature * 10), -32767L, 32767L));
        putLe(out, static_cast<uint16_t>(tenths), 2);
        uint16_t watts = kNoPower;
        if (p.power) watts = static_cast<uint16_t>(std::clamp(std::lround(*p.power), 0L, 65534L));
        putLe(out, watts, 2);
        out.push_back(static_cast<char>(p.state));
    }
    return out;
}

namespace {

// One point of a packed block; p holds kPointBytes.
void pointUnpack(const unsigned char* p, Point& point) {
    point = Point{};
    point.state = p[8];
    if (point.state == kNoState) return;
    uint32_t bits = static_cast<uint32_t>(getLe(p, 4));
    float hashrate;
    std::memcpy(&hashrate, &bits, sizeof hashrate);
    if (!std::isnan(hashrate)) point.hashrate = hashrate;
    auto tenths = static_cast<int16_t>(getLe(p + 4, 2));
    if (tenths != kNoTemperature) point.temperature = tenths / 10.0;
    auto watts = static_cast<uint16_t>(getLe(p + 6, 2));
    if (watts != kNoPower) point.power = watts;
}

}  // namespace

std::vector<Point> blockUnpack(const void* data, size_t size, int slots) {
    std::vector<Point> points(static_cast<size_t>(slots));
    if (data == nullptr || size != points.size() * kPointBytes) return points;
    const auto* p = static_cast<const unsigned char*>(data);
    for (Point& point : points) {
        pointUnpack(p, point);
        p += kPointBytes;
    }
    return points;
}

Store::~Store() {
    auto& cache = statements();
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->first.first == db_) {
            sqlite().finalize(it->second);
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
    sqlite().close(db_);
}

bool Store::fail() {
    error_ = sqlite().errmsg(db_);
    broken_ = storeCodeBroken(sqlite().extended_errcode(db_));
    return false;
}

bool Store::exec(const char* sql) {
    return sqlite().exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail();
}

sqlite3_stmt* Store::prepare(const char* sql) {
    auto& cache = statements();
    auto key = std::make_pair(db_, sql);
    if (auto it = cache.find(key); it != cache.end()) {
        sqlite().reset(it->second);
        sqlite().clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite().prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        fail();
        return nullptr;
    }
    cache[key] = s;
    return s;
}

bool Store::migrate() {
    sqlite3_stmt* s = prepare("PRAGMA user_version");
    if (s == nullptr || sqlite().step(s) != SQLITE_ROW) return fail();
    int version = sqlite().column_int(s, 0);
    sqlite().reset(s);
    if (version > kSchemaVersion) {
        error_ = "its layout version " + std::to_string(version) +
                 " is newer than this program's " + std::to_string(kSchemaVersion);
        broken_ = true;
        return false;
    }
    for (; version < kSchemaVersion; ++version) {
        std::string step = std::string("BEGIN IMMEDIATE;") + kMigrations[version] +
                           "PRAGMA user_version=" + std::to_string(version + 1) + ";COMMIT;";
        if (sqlite().exec(db_, step.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail();
            rollback();
            return false;
        }
    }
    return true;
}

std::unique_ptr<Store> Store::openWriter(const std::string& path, std::string* error,
                                         bool* broken) {
    *broken = false;
    if (!sqliteOpened(error)) return nullptr;
    sqlite3* db = nullptr;
    int code =
        sqlite().open_v2(path.c_str(), &db,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<Store> s(db ? new Store(db) : nullptr);
    if (code != SQLITE_OK || !s) {
        *error = db ? sqlite().errmsg(db) : "out of memory";
        if (!s && db) sqlite().close(db);
        return nullptr;
    }
    sqlite().busy_timeout(db, kBusyMillis);
    // WAL: readers never wait for the writer, nor it for them. NORMAL synchronisation: a
    // power cut may lose the last commits, never the file's consistency. The writer maps
    // nothing: the pages of a mapping that it touches (every device's block, each cycle, and
    // the whole file at the check on open) count as the poller's resident memory, which would
    // grow with the history kept; its own page cache stays at SQLite's bound.
    bool ok = s->exec("PRAGMA journal_mode=WAL") && s->exec("PRAGMA synchronous=NORMAL") &&
              s->migrate() && s->exec("PRAGMA quick_check(1)");
    if (!ok) {
        *error = s->error_;
        *broken = s->broken_;
        return nullptr;
    }
    return s;
}

std::unique_ptr<Store> Store::openAppender(const std::string& path, std::string* error,
                                           int appendBusyMillis) {
    if (!sqliteOpened(error)) return nullptr;
    sqlite3* db = nullptr;
    int code =
        sqlite().open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<Store> s(db ? new Store(db) : nullptr);
    if (code != SQLITE_OK || !s) {
        *error = db ? sqlite().errmsg(db) : "out of memory";
        if (!s && db) sqlite().close(db);
        return nullptr;
    }
    sqlite().busy_timeout(db, appendBusyMillis);
    sqlite3_stmt* version = s->prepare("PRAGMA user_version");
    bool current = version != nullptr && sqlite().step(version) == SQLITE_ROW &&
                   sqlite().column_int(version, 0) == kSchemaVersion;
    if (version != nullptr) sqlite().reset(version);
    if (!current) {
        *error = "not a store of this layout (yet)";
        return nullptr;
    }
    return s;
}

std::unique_ptr<Store> Store::openReader(const std::string& path, std::string* error) {
    if (!sqliteOpened(error)) return nullptr;
    sqlite3* db = nullptr;
    int code =
        sqlite().open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        *error = db ? sqlite().errmsg(db) : "out of memory";
        sqlite().close(db);
        return nullptr;
    }
    sqlite().busy_timeout(db, kBusyMillis);
    std::unique_ptr<Store> s(new Store(db));
    // A request reads a few thousand blocks scattered over the file, with a cold cache (each
    // connection child opens the store afresh): mapped, a page costs no system call.
    s->exec(kMapFile);
    sqlite3_stmt* v = s->prepare("PRAGMA user_version");
    if (v == nullptr || sqlite().step(v) != SQLITE_ROW ||
        sqlite().column_int(v, 0) != kSchemaVersion) {
        *error = s->error_.empty() ? "no history store of this version" : s->error_;
        return nullptr;
    }
    sqlite().reset(v);
    return s;
}

bool Store::beginRead() {
    return exec("BEGIN DEFERRED");
}

bool Store::begin() {
    return exec("BEGIN IMMEDIATE");
}

bool Store::commit() {
    return exec("COMMIT");
}

void Store::rollback() {
    if (!sqlite().get_autocommit(db_)) sqlite().exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<int64_t> Store::deviceId(const std::string& name, const std::string& site,
                                       const std::string& rack) {
    sqlite3_stmt* s = prepare(
        "INSERT INTO device(name, site, rack) VALUES(?1, ?2, ?3) ON CONFLICT(name) DO UPDATE SET"
        " site = ?2, rack = ?3 RETURNING id");
    if (s == nullptr) return std::nullopt;
    bindText(s, 1, name);
    bindText(s, 2, site);
    bindText(s, 3, rack);
    if (sqlite().step(s) != SQLITE_ROW) return fail(), std::nullopt;
    int64_t id = sqlite().column_int64(s, 0);
    sqlite().reset(s);
    return id;
}

bool Store::putBlock(Resolution r, int64_t device, int64_t block,
                     const std::vector<Point>& points) {
    return putPacked(r, device, block, blockPack(points));
}

bool Store::putPacked(Resolution r, int64_t device, int64_t block, const std::string& packed) {
    sqlite3_stmt* s =
        prepare(r == Resolution::Minute ? "INSERT OR REPLACE INTO minute VALUES(?2, ?1, ?3)"
                                        : "INSERT OR REPLACE INTO hour VALUES(?2, ?1, ?3)");
    if (s == nullptr) return false;
    sqlite().bind_int64(s, 1, device);
    sqlite().bind_int64(s, 2, block);
    sqlite().bind_blob(s, 3, packed.data(), static_cast<int>(packed.size()), SQLITE_STATIC);
    bool ok = sqlite().step(s) == SQLITE_DONE || fail();
    sqlite().reset(s);
    return ok;
}

std::vector<Point> Store::getBlock(Resolution r, int64_t device, int64_t block) {
    sqlite3_stmt* s = prepare(kBlockSql[r == Resolution::Minute ? 0 : 1]);
    std::vector<Point> points;
    if (s != nullptr) {
        sqlite().bind_int64(s, 1, device);
        sqlite().bind_int64(s, 2, block);
        if (sqlite().step(s) == SQLITE_ROW)
            points = blockUnpack(sqlite().column_blob(s, 0),
                                 static_cast<size_t>(sqlite().column_bytes(s, 0)), blockSlots(r));
        sqlite().reset(s);
    }
    if (points.empty()) points.resize(static_cast<size_t>(blockSlots(r)));
    return points;
}

bool Store::putPoint(Resolution r, int64_t device, int64_t block, int slot, const Point& point) {
    auto slots = static_cast<size_t>(blockSlots(r));
    if (slot < 0 || static_cast<size_t>(slot) >= slots) return false;
    std::string packed;
    sqlite3_stmt* get = prepare(kBlockSql[r == Resolution::Minute ? 0 : 1]);
    if (get == nullptr) return false;
    sqlite().bind_int64(get, 1, device);
    sqlite().bind_int64(get, 2, block);
    if (sqlite().step(get) == SQLITE_ROW &&
        static_cast<size_t>(sqlite().column_bytes(get, 0)) == slots * kPointBytes)
        packed.assign(static_cast<const char*>(sqlite().column_blob(get, 0)), slots * kPointBytes);
    sqlite().reset(get);
    // A block of another size reads as empty (see blockUnpack), and is written so.
    if (packed.empty()) packed = blockPack(std::vector<Point>(slots));
    packed.replace(static_cast<size_t>(slot) * kPointBytes, kPointBytes, blockPack({point}));
    return putPacked(r, device, block, packed);
}

bool Store::appendEvents(std::vector<Event>& events) {
    sqlite3_stmt* s = prepare(
        "INSERT INTO event(time, kind, device, from_state, to_state, reasons)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (s == nullptr) return false;
    for (Event& e : events) {
        sqlite().reset(s);
        sqlite().bind_double(s, 1, e.time);
        bindText(s, 2, e.kind);
        bindText(s, 3, e.device);
        bindText(s, 4, e.from);
        bindText(s, 5, e.to);
        bindText(s, 6, e.reasons);
        if (sqlite().step(s) != SQLITE_DONE) return fail();
        e.id = sqlite().last_insert_rowid(db_);
    }
    sqlite().reset(s);
    return true;
}

bool Store::prune(double now) {
    auto t = static_cast<int64_t>(now);
    sqlite3_stmt* minute = prepare("DELETE FROM minute WHERE block < ?1");
    sqlite3_stmt* hour = prepare("DELETE FROM hour WHERE block < ?1");
    sqlite3_stmt* event = prepare("DELETE FROM event WHERE time < ?1");
    if (!minute || !hour || !event) return false;
    // A block is kept while any of its slots is within the retention.
    sqlite().bind_int64(minute, 1, (t - kMinuteRetentionSeconds) / 3600);
    sqlite().bind_int64(hour, 1, (t - kHourRetentionSeconds) / 86400);
    sqlite().bind_double(event, 1, now - static_cast<double>(kEventRetentionSeconds));
    for (sqlite3_stmt* s : {minute, hour, event}) {
        if (sqlite().step(s) != SQLITE_DONE) return fail();
        sqlite().reset(s);
    }
    return true;
}

Series Store::seriesOf(int64_t device, Resolution r, int64_t from, int64_t to) {
    Series series;
    int64_t step = slotSeconds(r), span = step * blockSlots(r);
    series.step = step;
    series.start = from - from % step;
    int64_t end = to - to % step;
    if (end < series.start) return series;
    series.points.resize(static_cast<size_t>((end - series.start) / step + 1));
    // One look-up per block: a range over blocks would walk every device's rows. The points
    // are read straight from the row into their slots.
    int slots = blockSlots(r);
    sqlite3_stmt* s = prepare(kBlockSql[r == Resolution::Minute ? 0 : 1]);
    if (s == nullptr) return series;
    for (int64_t block = series.start / span; block <= end / span; ++block) {
        sqlite().bind_int64(s, 1, device);
        sqlite().bind_int64(s, 2, block);
        if (sqlite().step(s) == SQLITE_ROW &&
            static_cast<size_t>(sqlite().column_bytes(s, 0)) == slots * kPointBytes) {
            const auto* data = static_cast<const unsigned char*>(sqlite().column_blob(s, 0));
            for (int i = 0; i < slots; ++i) {
                int64_t at = block * span + i * step;
                if (at < series.start || at > end) continue;
                pointUnpack(data + i * kPointBytes,
                            series.points[static_cast<size_t>((at - series.start) / step)]);
            }
        }
        sqlite().reset(s);
    }
    return series;
}

namespace {

// Adds a block's points to the sums of their slots.
void sumBlock(const unsigned char* data, int64_t block, Resolution r, int64_t start, int64_t end,
              std::vector<SlotSums>& sums) {
    int64_t step = slotSeconds(r), span = step * blockSlots(r);
    for (int i = 0; i < blockSlots(r); ++i) {
        int64_t at = block * span + i * step;
        const unsigned char* p = data + i * kPointBytes;
        if (at < start || at > end || p[8] == kNoState) continue;
        Point point;
        pointUnpack(p, point);
        SlotSums& slot = sums[static_cast<size_t>((at - start) / step)];
        ++slot.reporting;
        if (point.state < 8) ++slot.states[point.state];
        if (point.hashrate) slot.hashrate += *point.hashrate, ++slot.hashrates;
        if (point.power) slot.power += *point.power, ++slot.powers;
    }
}

const char* const kBlockRangeSql[] = {
    "SELECT block, device, points FROM minute WHERE block BETWEEN ?1 AND ?2",
    "SELECT block, device, points FROM hour WHERE block BETWEEN ?1 AND ?2",
};

}  // namespace

std::vector<SlotSums> Store::sumsOf(const std::vector<int64_t>& ids, Resolution r, int64_t from,
                                    int64_t to) {
    int64_t step = slotSeconds(r), span = step * blockSlots(r);
    int64_t start = from - from % step, end = to - to % step;
    std::vector<SlotSums> sums;
    if (end < start || ids.empty()) return sums;
    sums.resize(static_cast<size_t>((end - start) / step + 1));
    size_t bytes = static_cast<size_t>(blockSlots(r)) * kPointBytes;
    int64_t largest = *std::max_element(ids.begin(), ids.end()), fleet = largest;
    if (sqlite3_stmt* count = prepare("SELECT count(*) FROM device")) {
        if (sqlite().step(count) == SQLITE_ROW) fleet = sqlite().column_int64(count, 0);
        sqlite().reset(count);
    }
    // A group of a third of the fleet or more is read in one walk over the range's blocks,
    // which costs a fraction of a look-up per block; a smaller one by look-ups.
    if (static_cast<int64_t>(ids.size()) * 3 > fleet) {
        std::vector<bool> member(static_cast<size_t>(largest) + 1);
        for (int64_t id : ids) member[static_cast<size_t>(id)] = true;
        sqlite3_stmt* s = prepare(kBlockRangeSql[r == Resolution::Minute ? 0 : 1]);
        if (s == nullptr) return sums;
        sqlite().bind_int64(s, 1, start / span);
        sqlite().bind_int64(s, 2, end / span);
        while (sqlite().step(s) == SQLITE_ROW) {
            int64_t device = sqlite().column_int64(s, 1);
            if (device < 0 || device > largest || !member[static_cast<size_t>(device)]) continue;
            if (static_cast<size_t>(sqlite().column_bytes(s, 2)) != bytes) continue;
            sumBlock(static_cast<const unsigned char*>(sqlite().column_blob(s, 2)),
                     sqlite().column_int64(s, 0), r, start, end, sums);
        }
        sqlite().reset(s);
        return sums;
    }
    sqlite3_stmt* s = prepare(kBlockSql[r == Resolution::Minute ? 0 : 1]);
    if (s == nullptr) return sums;
    for (int64_t block = start / span; block <= end / span; ++block) {
        for (int64_t device : ids) {
            sqlite().bind_int64(s, 1, device);
            sqlite().bind_int64(s, 2, block);
            if (sqlite().step(s) == SQLITE_ROW &&
                static_cast<size_t>(sqlite().column_bytes(s, 0)) == bytes)
                sumBlock(static_cast<const unsigned char*>(sqlite().column_blob(s, 0)), block, r,
                         start, end, sums);
            sqlite().reset(s);
        }
    }
    return sums;
}

std::optional<Series> Store::deviceSeries(const std::string& name, Resolution r, int64_t from,
                                          int64_t to) {
    sqlite3_stmt* s = prepare("SELECT id FROM device WHERE name = ?1");
    if (s == nullptr) return std::nullopt;
    bindText(s, 1, name);
    if (sqlite().step(s) != SQLITE_ROW) {
        sqlite().reset(s);
        return std::nullopt;
    }
    int64_t id = sqlite().column_int64(s, 0);
    sqlite().reset(s);
    return seriesOf(id, r, from, to);
}

std::vector<int64_t> Store::groupDevices(const std::string& site, const std::string& rack,
                                         size_t limit, size_t* total) {
    sqlite3_stmt* s = prepare(
        "SELECT id FROM device WHERE (?1 = '' OR site = ?1) AND (?2 = '' OR rack = ?2)"
        " ORDER BY name");
    std::vector<int64_t> ids;
    *total = 0;
    if (s == nullptr) return ids;
    bindText(s, 1, site);
    bindText(s, 2, rack);
    while (sqlite().step(s) == SQLITE_ROW) {
        if (ids.size() < limit) ids.push_back(sqlite().column_int64(s, 0));
        ++*total;
    }
    sqlite().reset(s);
    return ids;
}

std::vector<Event> Store::events(double since, int64_t before, const std::string& device,
                                 size_t limit, int64_t* total) {
    std::vector<Event> out;
    *total = 0;
    // Two statements each, with and without a device: a condition that may match any
    // device keeps the planner from the device's index.
    const char* pageSql =
        device.empty() ? "SELECT id, time, kind, device, from_state, to_state, reasons FROM event"
                         " WHERE time >= ?1 AND id < ?2 ORDER BY id DESC LIMIT ?4"
                       : "SELECT id, time, kind, device, from_state, to_state, reasons FROM event"
                         " WHERE device = ?3 AND time >= ?1 AND id < ?2 ORDER BY id DESC LIMIT ?4";
    // Counting is bounded too: past kMaxEventCount the total says only "at least".
    const char* countSql =
        device.empty() ? "SELECT count(*) FROM (SELECT 1 FROM event WHERE time >= ?1 LIMIT ?2)"
                       : "SELECT count(*) FROM (SELECT 1 FROM event WHERE device = ?3 AND"
                         " time >= ?1 LIMIT ?2)";
    sqlite3_stmt* page = prepare(pageSql);
    if (page == nullptr) return out;
    sqlite().bind_double(page, 1, since);
    sqlite().bind_int64(page, 2, before > 0 ? before : INT64_MAX);
    bindText(page, 3, device);
    sqlite().bind_int64(page, 4, static_cast<int64_t>(limit));
    while (sqlite().step(page) == SQLITE_ROW) {
        Event e;
        e.id = sqlite().column_int64(page, 0);
        e.time = sqlite().column_double(page, 1);
        e.kind = columnText(page, 2);
        e.device = columnText(page, 3);
        e.from = columnText(page, 4);
        e.to = columnText(page, 5);
        e.reasons = columnText(page, 6);
        out.push_back(std::move(e));
    }
    sqlite().reset(page);
    sqlite3_stmt* count = prepare(countSql);
    if (count == nullptr) return out;
    sqlite().bind_double(count, 1, since);
    sqlite().bind_int64(count, 2, kMaxEventCount + 1);
    bindText(count, 3, device);
    if (sqlite().step(count) == SQLITE_ROW) *total = sqlite().column_int64(count, 0);
    sqlite().reset(count);
    return out;
}

std::vector<std::pair<std::string, std::string>> Store::lastStates() {
    std::vector<std::pair<std::string, std::string>> states;
    sqlite3_stmt* s = prepare(
        "SELECT device, to_state FROM event WHERE id IN"
        " (SELECT max(id) FROM event WHERE kind = 'state' GROUP BY device)");
    if (s == nullptr) return states;
    while (sqlite().step(s) == SQLITE_ROW) states.emplace_back(columnText(s, 0), columnText(s, 1));
    sqlite().reset(s);
    return states;
}

}  // namespace store
