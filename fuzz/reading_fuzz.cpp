// libFuzzer target for the reading of one family's replies, built once per family with
// FUZZ_DEVICE_TYPE naming a type of that family. Whatever a device sends, the reading stays
// within its bounds, holds no figure that is not a finite number, renders into a document that
// parses and an exposition without a raw control byte, and is the same when read over the
// reading it left before.
//
// The input is the poll's answers in the order of the type's commands, each ended by the zero
// byte a device ends its reply with. An input without a zero byte (a fixture file as it is)
// is every command's answer, so each fixture seeds every reader of its family.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_reading.h"
#include "device/device_render.h"
#include "device/device_types.h"

#ifndef FUZZ_DEVICE_TYPE
#error "FUZZ_DEVICE_TYPE names the device type whose family is fuzzed"
#endif

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::vector<CommandAnswer> answersOf(const DeviceType& type, std::string_view input) {
    size_t commands = pollCommandCount(type);
    std::vector<CommandAnswer> answers;
    bool joined = commands > 1 && input.find('\0') != std::string_view::npos;
    for (size_t c = 0; c < commands; ++c) {
        std::string_view reply = input;
        if (joined) {
            // Each answer keeps its zero byte, as the exchange hands it on.
            size_t end = input.find('\0');
            reply = input.substr(0, end == std::string_view::npos ? end : end + 1);
            input.remove_prefix(reply.size());
        }
        answers.push_back({type.commands[c].name, reply});
    }
    return answers;
}

void requireFinite(const std::optional<double>& figure) {
    if (figure) require(std::isfinite(*figure));
}

void requireBounded(const DeviceReading& r) {
    require(r.hashrates.size() <= kMaxHashrateWindows);
    require(r.boards.size() <= kMaxBoards);
    require(r.fans.size() <= kMaxFans);
    require(r.pools.size() <= kMaxPools);
    for (const auto* figure : {&r.currentHashrate,
                               &r.averageHashrate,
                               &r.accepted,
                               &r.rejected,
                               &r.hardwareErrors,
                               &r.difficultyAccepted,
                               &r.difficultyRejected,
                               &r.hardwarePercent,
                               &r.rejectedPercent,
                               &r.uptimeSeconds,
                               &r.deviceTime,
                               &r.nominalHashrate,
                               &r.temperatureInlet,
                               &r.temperatureMax,
                               &r.temperatureAvg,
                               &r.temperatureEnvironment,
                               &r.fanDuty,
                               &r.powerFault,
                               &r.powerWatts,
                               &r.hashrateOfNominal})
        requireFinite(*figure);
    for (const HashrateWindow& w : r.hashrates)
        require(std::isfinite(w.hashesPerSecond) && std::isfinite(w.seconds));
    for (const HashBoard& b : r.boards) {
        requireFinite(b.hashesPerSecond);
        requireFinite(b.temperatureMax);
        requireFinite(b.temperatureAvg);
    }
    for (const Fan& f : r.fans) require(std::isfinite(f.rpm));
    for (const Pool& p : r.pools) {
        requireFinite(p.priority);
        requireFinite(p.lastShareTime);
    }
}

FleetSnapshot snapshotOf(const DeviceReading& reading) {
    FleetSnapshot snapshot;
    snapshot.time = 1766239200;
    snapshot.intervalSeconds = 30;
    snapshot.devices.push_back(reading);
    return snapshot;
}

void read(const DeviceType& type, const std::vector<CommandAnswer>& answers,
          DeviceReading& reading) {
    type.read(answers, reading);
    judgeDevice(reading);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const DeviceType* type = findDeviceType(FUZZ_DEVICE_TYPE);
    require(type != nullptr);
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<CommandAnswer> answers = answersOf(*type, input);

    DeviceReading reading;
    reading.name = "fuzz";
    reading.address = "127.0.0.1";
    reading.type = std::string(type->key);
    read(*type, answers, reading);
    requireBounded(reading);

    FleetSnapshot snapshot = snapshotOf(reading);
    std::string devices = renderDevicesJson(snapshot);
    require(nlohmann::json::accept(devices));
    std::string metrics = renderMetrics(snapshot);
    for (char c : metrics) require(c == '\n' || static_cast<unsigned char>(c) >= 0x20);

    // A reader starts from what the device's former reply left: nothing of it may stay.
    read(*type, answers, reading);
    require(renderDevicesJson(snapshotOf(reading)) == devices);
    return 0;
}
