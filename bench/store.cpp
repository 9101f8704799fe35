// The history store at fleet scale, beside an append-only file of packed records (what this
// disk does at the least): the room that 7 days of minute points, 90 days of hour points and
// 90 days of events take, what the writer costs per 10 s cycle, and how fast the routes answer
// while the writer writes.
// Usage: store [DEVICES [FOLDER]]   (default 10 000 devices, in ./store-bench)
#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/history_routes.h"
#include "store/recorder.h"

namespace {

// Builds a synthetic history in an SQLite store, then measures its size, the writer's processor
// time and the latency of the history and event routes, with flat files of 17-byte records as the
// yardstick for most figures. fill lays down the data first; the writer and the reads then work on
// that same store, so the order in main matters. The store's points come from point, a pure
// function of device and slot, which keeps the values the same for the same slots. The results are
// printed as BENCH lines, a table and GOAL lines.
constexpr int kDevicesPerSite = 1000;
// An even number keeps the state changes in pairs: with 2, each device goes down once and comes
// back once per day of events.
constexpr int kEventsPerDeviceDay = 2;
constexpr double kInterval = 10;
constexpr int kCycles = 36;  // six minutes of a 10 s interval
// Odd, so that the median is a measured run: index 15 / 2 = 7 has seven runs on either side.
constexpr int kReads = 15;

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counts the processor time of the whole process, so work done on a thread other than the caller's
// is included.
double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string deviceName(int i) {
    return "dev" + std::to_string(i);
}

// Values vary with device and slot so that neighbouring points differ. For device 10 and slot 40
// the temperature is 60 + 50 / 10 = 65, the power 2800 + 110 % 90 = 2820, and the state 3, because
// 10 + 40 is a multiple of 50; one slot in fifty gets that state, the rest get 4.
store::Point point(int device, int64_t slot) {
    store::Point p;
    p.hashrate = 8.1e13 + device * 1.3e7 + double(slot % 97) * 1e9;
    p.temperature = 60 + double((device + slot) % 200) / 10;
    p.power = 2800 + double((device * 7 + slot) % 90);
    p.state = (device + slot) % 50 == 0 ? 3 : 4;
    return p;
}

// Recent writes may still sit in the write-ahead log, so it is added to the main file. A file that
// does not exist adds nothing.
uint64_t fileBytes(const std::string& path) {
    std::error_code e;
    uint64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        auto size = std::filesystem::file_size(path + suffix, e);
        if (!e) total += size;
    }
    return total;
}

// Moves the write-ahead log into the main file and cuts the log to zero length, so that a size
// taken next does not count pages twice.
void checkpoint(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Lays down the store as a week of operation leaves it: every block of 7 days of minutes and
// 90 days of hours, written in the order time brings them, and 90 days of events.
uint64_t fill(const std::string& path, int devices, uint64_t* seriesBytes) {
    std::string error;
    bool broken = false;
    auto s = store::Store::openWriter(path, &error, &broken);
    if (!s) {
        std::fprintf(stderr, "store: %s\n", error.c_str());
        std::exit(1);
    }
    auto now = static_cast<int64_t>(wallNow());
    std::vector<int64_t> ids;
    s->begin();
    // ids is indexed by device number, so the devices must be added in order. Device 1234 belongs
    // to site1 and rack r24.
    for (int i = 0; i < devices; ++i)
        ids.push_back(*s->deviceId(deviceName(i), "site" + std::to_string(i / kDevicesPerSite),
                                   "r" + std::to_string(i / 50)));
    s->commit();
    auto lay = [&](store::Resolution r, int64_t blocks) {
        int slots = store::blockSlots(r);
        // Blocks are numbered from the epoch: last is the one that now falls in. It is written
        // whole, so its later slots can lie ahead of the present.
        int64_t span = store::slotSeconds(r) * slots, last = now / span;
        // One transaction holds the same block of every device, so a block costs one commit rather
        // than one per device.
        for (int64_t b = last - blocks + 1; b <= last; ++b) {
            s->begin();
            for (int i = 0; i < devices; ++i) {
                std::vector<store::Point> points;
                // b * slots + k is the slot's number since the epoch; with 60 slots to a block,
                // slot 5 of block 2 is 125.
                for (int k = 0; k < slots; ++k) points.push_back(point(i, b * slots + k));
                s->putBlock(r, ids[size_t(i)], b, points);
            }
            s->commit();
        }
    };
    lay(store::Resolution::Minute, store::kMinuteRetentionSeconds / 3600);
    lay(store::Resolution::Hour, store::kHourRetentionSeconds / 86400);
    // The size is taken before the first event is written; main subtracts it from the final size
    // to get the events' share.
    checkpoint(path);
    *seriesBytes = fileBytes(path);
    // One day less than the retention, so that the oldest event stays a day inside it: 90 days of
    // retention give 89 days of events.
    int days = int(store::kEventRetentionSeconds / 86400) - 1;
    int64_t perDay = int64_t(devices) * kEventsPerDeviceDay;
    // Oldest day first, so events are appended in time order. The last day ends just before now.
    for (int d = days; d > 0; --d) {
        std::vector<store::Event> events;
        for (int64_t k = 0; k < perDay; ++k) {
            int device = int(k % devices);
            // The first pass over the devices takes them down, the second brings them back. With
            // 10 000 devices, device 0 goes down at k = 0 and returns at k = 10 000, half a day
            // later.
            bool down = k / devices % 2 == 0;
            events.push_back({0, double(now) - d * 86400.0 + double(k) * 86400.0 / double(perDay),
                              "state", deviceName(device), down ? "ok" : "unreachable",
                              down ? "unreachable" : "ok", down ? "connection refused" : ""});
        }
        s->begin();
        s->appendEvents(events);
        s->commit();
    }
    checkpoint(path);
    return uint64_t(days) * uint64_t(perDay);
}

// Names, sites and racks follow the same formulas as in fill, so the samples belong to the devices
// already stored.
std::vector<store::Sample> cycleSamples(int devices, int64_t slot) {
    std::vector<store::Sample> samples;
    samples.reserve(size_t(devices));
    for (int i = 0; i < devices; ++i)
        samples.push_back({deviceName(i), "site" + std::to_string(i / kDevicesPerSite),
                           "r" + std::to_string(i / 50), point(i, slot)});
    return samples;
}

// The processor time one cycle of the writer costs, averaged over kCycles: the cycle's
// samples handed over and written, as the poller does every interval.
double writerSecondsPerCycle(const std::string& path, int devices) {
    store::Recorder recorder(path);
    double start = wallNow();
    recorder.record(start, cycleSamples(devices, 0), {});
    recorder.drain();  // the first opens the store and loads the hour's blocks
    double cpu = 0;
    for (int c = 1; c <= kCycles; ++c) {
        // Built before the clock is read, so that making the samples is not charged to the writer.
        auto samples = cycleSamples(devices, c);
        double before = cpuSeconds();
        // The time stamps advance by 10 s per cycle without waiting: 36 cycles cover 360 s of
        // recorded time.
        recorder.record(start + c * kInterval, std::move(samples), {});
        recorder.drain();
        cpu += cpuSeconds() - before;
    }
    // Checked before the figure is returned, since a writer that failed would have done less work
    // and looked cheap.
    if (!recorder.health().healthy) {
        std::fprintf(stderr, "store: the writer failed\n");
        std::exit(1);
    }
    return cpu / kCycles;
}

// The same cycles appended to a file of packed records: device, time, hashrate, temperature,
// power and state, 17 bytes, written in one call per cycle.
double anchorSecondsPerCycle(const std::string& path, int devices) {
    FILE* f = std::fopen(path.c_str(), "wb");
    double cpu = 0;
    std::vector<unsigned char> buffer(size_t(devices) * 17);
    for (int c = 1; c <= kCycles; ++c) {
        double before = cpuSeconds();
        auto samples = cycleSamples(devices, c);
        unsigned char* p = buffer.data();
        for (int i = 0; i < devices; ++i) {
            const store::Point& pt = samples[size_t(i)].point;
            uint32_t id = uint32_t(i), t = uint32_t(wallNow()) + uint32_t(c * kInterval);
            float h = float(*pt.hashrate);
            // Stored as tenths of a degree, so 65.5 becomes 655 and fits two bytes.
            int16_t temp = int16_t(*pt.temperature * 10);
            uint16_t w = uint16_t(*pt.power);
            // The fields are copied to fixed offsets: 4 + 4 + 4 + 2 + 2 + 1 = 17 bytes. A struct
            // would be padded, and from the second record on the fields are not aligned.
            std::memcpy(p, &id, 4), std::memcpy(p + 4, &t, 4), std::memcpy(p + 8, &h, 4);
            std::memcpy(p + 12, &temp, 2), std::memcpy(p + 14, &w, 2), p[16] = pt.state;
            p += 17;
        }
        std::fwrite(buffer.data(), 1, buffer.size(), f);
        std::fflush(f);
        cpu += cpuSeconds() - before;
    }
    std::fclose(f);
    return cpu / kCycles;
}

// A day of minute records of every device in one packed file, and the anchor's reads: a
// scan of it for one device or one site, summing as the route does.
std::string anchorDay(const std::string& folder, int devices) {
    std::string path = folder + "/anchor-day.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    // Only the id at offset 0 and the hashrate at offset 8 are filled, the two fields that
    // anchorScan reads. The other bytes stay zero but keep the record at its full size, so 10 000
    // devices make a file of 244.8 MB.
    std::vector<unsigned char> minute(size_t(devices) * 17);
    for (int m = 0; m < 1440; ++m) {
        for (int i = 0; i < devices; ++i) {
            uint32_t id = uint32_t(i);
            float h = float(8.1e13);
            std::memcpy(&minute[size_t(i) * 17], &id, 4);
            std::memcpy(&minute[size_t(i) * 17 + 8], &h, 4);
        }
        std::fwrite(minute.data(), 1, minute.size(), f);
    }
    std::fclose(f);
    return path;
}

// Both ends of the range are included. The records lie minute by minute, so the whole file is read
// even for one device.
double anchorScan(const std::string& path, int first, int last) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<unsigned char> buffer(17 * 65536);
    double sum = 0;
    size_t n;
    while ((n = std::fread(buffer.data(), 17, 65536, f)) > 0)
        for (size_t k = 0; k < n; ++k) {
            uint32_t id;
            std::memcpy(&id, &buffer[k * 17], 4);
            if (int(id) < first || int(id) > last) continue;
            float h;
            std::memcpy(&h, &buffer[k * 17 + 8], 4);
            sum += h;
        }
    std::fclose(f);
    return sum;
}

// Measures elapsed time, not processor time, so waiting for the disk or for the writer counts.
double medianMs(const std::function<void()>& run) {
    std::vector<double> ms;
    for (int r = 0; r < kReads; ++r) {
        auto start = std::chrono::steady_clock::now();
        run();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

bool goal(const char* what, double value, double bound) {
    bool ok = value <= bound;
    std::printf("GOAL %s %s: %.3g (at most %.3g)\n", ok ? "PASS" : "FAIL", what, value, bound);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::string folder = argc > 2 ? argv[2] : "store-bench";
    // The folder is deleted with all it holds before the run, so FOLDER must not name one with
    // other data.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string path = folder + "/" + store::kStoreFile;

    uint64_t seriesBytes = 0;
    uint64_t events = fill(path, devices, &seriesBytes);
    uint64_t totalBytes = fileBytes(path);
    double seriesPerDevice = double(seriesBytes) / devices;
    std::printf("BENCH store_series_bytes=%llu devices=%d unit=B\n",
                (unsigned long long)seriesBytes, devices);
    std::printf("BENCH store_series_bytes_per_device=%.0f unit=B\n", seriesPerDevice);
    std::printf("BENCH store_events=%llu store_event_bytes=%llu unit=B\n",
                (unsigned long long)events, (unsigned long long)(totalBytes - seriesBytes));
    // 7 * 1440 minute points and 90 * 24 hour points make 12 240 records, or 208 080 bytes per
    // device.
    std::printf("BENCH anchor_series_bytes_per_device=%.0f unit=B\n", 17.0 * (7 * 1440 + 90 * 24));

    double writer = writerSecondsPerCycle(path, devices);
    double anchor = anchorSecondsPerCycle(folder + "/anchor.bin", devices);
    // The floor of 1e-9 avoids a division by zero when the anchor's time is too short to register.
    std::printf("BENCH store_write_cpu_per_cycle=%.4f anchor=%.4f ratio=%.1f unit=s\n", writer,
                anchor, writer / std::max(anchor, 1e-9));

    // Reads while the writer writes a cycle after another, as the poller does.
    std::atomic<bool> done{false};
    std::thread writing([&] {
        store::Recorder recorder(path);
        // Pauses 200 ms between cycles instead of 10 s, so the reads below meet the writer far
        // more often than at the real interval.
        for (int c = 0; !done; ++c) {
            recorder.record(wallNow(), cycleSamples(devices, c), {});
            recorder.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::string one = deviceName(devices / 2);
    size_t bytes = 0;
    double deviceDay = medianMs([&] {
        bytes = historyBody(path, "/api/history?device=" + one + "&from=-86400", wallNow()).size();
    });
    double siteDay =
        medianMs([&] { historyBody(path, "/api/history?site=site0&from=-86400", wallNow()); });
    double fleetDay = medianMs([&] { historyBody(path, "/api/history?from=-86400", wallNow()); });
    double firstPage = medianMs([&] { eventsBody(path, "/api/events?limit=100", wallNow()); });
    double deepPage = medianMs([&] {
        eventsBody(path, "/api/events?limit=100&before=" + std::to_string(events / 2), wallNow());
    });
    double devicePage = medianMs([&] { eventsBody(path, "/api/events?device=" + one, wallNow()); });
    done = true;
    // The join comes before the anchor's reads, which therefore run without the writer beside
    // them, and before the folder is removed.
    writing.join();
    std::string day = anchorDay(folder, devices);
    double anchorDevice = medianMs([&] { anchorScan(day, devices / 2, devices / 2); });
    // Ids 1000 to 1999 are one full site, site1. The range hardly affects the reading, as the scan
    // goes through the whole file.
    double anchorSite = medianMs([&] { anchorScan(day, 1000, 1999); });
    std::printf("BENCH store_device_day_ms=%.2f bytes=%zu anchor_ms=%.2f\n", deviceDay, bytes,
                anchorDevice);
    std::printf("BENCH store_site_day_ms=%.2f devices=%d anchor_ms=%.2f\n", siteDay,
                std::min(devices, kDevicesPerSite), anchorSite);
    std::printf("BENCH store_fleet_day_ms=%.2f devices=%d\n", fleetDay, devices);
    std::printf("BENCH store_events_page_ms=%.2f deep=%.2f device=%.2f events=%llu\n", firstPage,
                deepPage, devicePage, (unsigned long long)events);

    std::printf("\n| figure | store | anchor (packed file) | goal |\n|---|---|---|---|\n");
    std::printf(
        "| series, 7 d minutes + 90 d hours, %d devices | %.2f GB (%.0f B per device) | "
        "%.2f GB | <= 2 GB |\n",
        devices, seriesBytes / 1e9, seriesPerDevice, 17.0 * (7 * 1440 + 90 * 24) * devices / 1e9);
    // Seconds of processor time over the 10 s interval: 0.1 s per cycle is 1 % of a core.
    std::printf("| writer per 10 s cycle | %.1f ms CPU (%.2f %% of a core) | %.1f ms | <= 5 %% |\n",
                writer * 1e3, writer / kInterval * 100, anchor * 1e3);
    std::printf("| a device's day of minutes | %.1f ms | %.1f ms (a scan) | <= 20 ms |\n",
                deviceDay, anchorDevice);
    std::printf("| a site's day of sums (%d devices) | %.1f ms | %.1f ms (a scan) | <= 200 ms |\n",
                std::min(devices, kDevicesPerSite), siteDay, anchorSite);
    std::printf("| the fleet's day of sums | %.1f ms | | |\n", fleetDay);
    std::printf(
        "| a page of 90 d of events (%llu), first / deep / one device | %.1f / %.1f / "
        "%.1f ms | | <= 50 ms |\n\n",
        (unsigned long long)events, firstPage, deepPage, devicePage);
    bool ok = goal("series of 7 d minutes and 90 d hours, GB", seriesBytes / 1e9, 2);
    ok &= goal("writer, per cent of a core", writer / kInterval * 100, 5);
    ok &= goal("device day, ms", deviceDay, 20);
    ok &= goal("site day, ms", siteDay, 200);
    // The slowest of the three pages is the one held to the bound.
    ok &= goal("events page, ms", std::max({firstPage, deepPage, devicePage}), 50);
    // Setting the variable to any value, even an empty one, keeps the folder for inspection.
    if (!std::getenv("STORE_BENCH_KEEP")) std::filesystem::remove_all(folder);
    return 0;
}
