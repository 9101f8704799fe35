// Rendering a large fleet: the device list and the exposition of N fully equipped devices
// (default 10 000), each rendered ROUNDS times; reports the median, fastest and slowest time.
// Then a snapshot of both texts, plain and compressed: made whole (the anchor), and made from
// the pieces of the last one when a tenth of the devices changed (as while replies arrive)
// and when all did (once per cycle).
// Usage: render [DEVICES [ROUNDS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device/device_render.h"
#include "poller/snapshot.h"
#include "poller/snapshot_pieces.h"

namespace {

// A device with every figure, its numbers varied so that none prints the same as the last.
DeviceReading benchDevice(int i) {
    DeviceReading d;
    d.name = "rack" + std::to_string(i / 100) + "-dev" + std::to_string(i);
    d.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    d.type = "A1066";
    d.site = "north";
    d.rack = "r" + std::to_string(i / 100);
    d.pollSeconds = 0.0041 + i * 1e-7;
    d.lastReplyTime = 1766239199.9 + i * 0.001;
    d.answered = true;
    d.status = "S";
    d.statusMessage = "Summary";
    double rate = 8.1e13 + i * 1.3e7;
    d.hashrates = {{"30s", 30, rate},
                   {"1m", 60, rate * 0.99},
                   {"5m", 300, rate * 0.98},
                   {"15m", 900, rate * 0.97},
                   {"av", 0, rate * 0.985}};
    d.currentHashrate = rate;
    d.averageHashrate = rate * 0.985;
    d.accepted = 40211 + i;
    d.rejected = 87;
    d.hardwareErrors = 1290;
    d.difficultyAccepted = 6.5e9 + i;
    d.difficultyRejected = 1.4e7;
    d.hardwarePercent = 0.0007;
    d.rejectedPercent = 0.216;
    d.uptimeSeconds = 12345 + i;
    d.temperatureInlet = 25;
    d.temperatureMax = 74;
    d.temperatureAvg = 66.5;
    for (int b = 1; b <= 3; ++b) d.boards.push_back({b, rate / 3 + b, 74.0 - b, 65.5, {}, {}});
    d.boardsWorking = 3;
    d.boardsExpected = 3;
    for (int f = 1; f <= 4; ++f) d.fans.push_back({f, 3670.0 + f, ""});
    d.fanDuty = 0.55;
    d.powerFault = 0;
    d.powerWatts = 2834;
    for (int p = 0; p < 3; ++p)
        d.pools.push_back({p, "stratum+tcp://pool" + std::to_string(p) + ".example:3333",
                           "farm.worker" + std::to_string(i), p < 2 ? "Alive" : "Dead", p < 2,
                           p == 0, static_cast<double>(p), 1766239195.0 - p});
    d.firmware = "19101244_fe411a8_71edeca";
    d.model = "1066";
    d.program = "4.11.1";
    d.state = DeviceState::Ok;
    return d;
}

// Renders ROUNDS times; reports the times and returns the last text.
std::string measure(const char* name, int rounds, const std::function<std::string()>& render) {
    std::vector<double> ms, cpu;
    std::string text;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        std::clock_t cpuStart = std::clock();
        text = render();
        cpu.push_back(1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    // The processor time of every thread, beside the time: a snapshot made whole compresses
    // on two threads.
    std::printf("BENCH %s=%.1f min=%.1f max=%.1f unit=ms cpu_ms=%.1f bytes=%zu\n", name,
                ms[ms.size() / 2], ms.front(), ms.back(), cpu[cpu.size() / 2], text.size());
    return text;
}

// The sizes of a snapshot's bodies, as "plain/compressed" ratios.
std::pair<double, double> timesSmaller(int fd) {
    auto size = [&](SnapshotBody body) {
        auto text = snapshotRead(fd, body);
        return text ? static_cast<double>(text->size()) : 0.0;
    };
    return {size(SnapshotBody::Devices) / std::max(1.0, size(SnapshotBody::DevicesGzip)),
            size(SnapshotBody::Metrics) / std::max(1.0, size(SnapshotBody::MetricsGzip))};
}

int snapshots(FleetSnapshot& snapshot, int rounds, const std::string& json,
              const std::string& metrics) {
    net::UniqueFd whole;
    measure("snapshot_whole_ms", rounds, [&] {
        whole = snapshotCreate(
            snapshot.time, [&](const TextSink& sink) { renderDevicesJson(snapshot, sink); },
            [&](const TextSink& sink) { renderMetrics(snapshot, sink); });
        return std::string();
    });
    SnapshotPieces pieces;
    net::UniqueFd made = pieces.publish(snapshot);
    size_t count = snapshot.devices.size(), tenth = std::max<size_t>(1, count / 10), next = 0;
    measure("snapshot_pieces_tenth_changed_ms", rounds, [&] {
        // The next tenth of the fleet answered since the last snapshot.
        for (size_t k = 0; k < tenth && count > 0; ++k, next = (next + 1) % count) {
            snapshot.devices[next].accepted = *snapshot.devices[next].accepted + 1;
            pieces.changed(next);
        }
        snapshot.time += 1;
        made = pieces.publish(snapshot);
        return std::string();
    });
    measure("snapshot_pieces_all_changed_ms", rounds, [&] {
        pieces.changedAll();
        snapshot.time += 1;
        made = pieces.publish(snapshot);
        return std::string();
    });
    auto [wholeDevices, wholeMetrics] = timesSmaller(whole.get());
    auto [devicesSmaller, metricsSmaller] = timesSmaller(made.get());
    std::printf("BENCH snapshot_whole_devices_gzip_times_smaller=%.1f unit=x\n", wholeDevices);
    std::printf("BENCH snapshot_whole_metrics_gzip_times_smaller=%.1f unit=x\n", wholeMetrics);
    std::printf("BENCH snapshot_pieces_devices_gzip_times_smaller=%.1f unit=x\n", devicesSmaller);
    std::printf("BENCH snapshot_pieces_metrics_gzip_times_smaller=%.1f unit=x\n", metricsSmaller);
    std::printf(
        "BENCH snapshot_pieces_heap_bytes_per_device=%.1f unit=B\n",
        static_cast<double>(pieces.heapBytes()) / static_cast<double>(std::max<size_t>(1, count)));
    // The pieces' snapshot is only worth its time when it says what a whole rendering says.
    if (snapshotRead(made.get(), SnapshotBody::Devices) != renderDevicesJson(snapshot) ||
        snapshotRead(made.get(), SnapshotBody::Metrics) != renderMetrics(snapshot) ||
        json.empty() || metrics.empty()) {
        std::fprintf(stderr, "render: the snapshot made of pieces is not the whole rendering\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
    int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    FleetSnapshot snapshot;
    snapshot.time = 1766239200.1;
    snapshot.intervalSeconds = 10;
    snapshot.pollSeconds = 0.41;
    snapshot.lastSuccessTime = snapshot.time;
    for (int i = 0; i < devices; ++i) snapshot.devices.push_back(benchDevice(i));

    std::string json =
        measure("render_devices_json_ms", rounds, [&] { return renderDevicesJson(snapshot); });
    std::string metrics =
        measure("render_metrics_ms", rounds, [&] { return renderMetrics(snapshot); });
    // A fast wrong text is worth nothing: the list must parse and hold every device, the
    // exposition its one state series for each.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    size_t states = 0;
    for (size_t at = 0; (at = metrics.find("\nrigwarden_device_state{", at)) != std::string::npos;
         ++at)
        ++states;
    if (parsed.is_discarded() || parsed["devices"].size() != snapshot.devices.size() ||
        states != snapshot.devices.size()) {
        std::fprintf(stderr, "render: the rendered texts are not what they should be\n");
        return 1;
    }
    return snapshots(snapshot, rounds, json, metrics);
}
