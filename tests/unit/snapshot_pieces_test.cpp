// Snapshots made from the pieces of the last one: every body is exactly what a whole rendering
// gives, plain and compressed, and only the groups of changed devices are rendered again.
#include "poller/snapshot_pieces.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "device/device_render.h"
#include "snapshot_gzip.h"

namespace {

DeviceReading fleetDevice(size_t i) {
    DeviceReading d;
    d.name = "rig" + std::to_string(i);
    d.address = "192.0.2." + std::to_string(i % 250);
    d.type = "A1066";
    d.site = i % 3 == 0 ? "north" : "";
    d.rack = "r" + std::to_string(i / 40);
    // Some never answered, some of a type nobody polls, a few not asked yet.
    if (i % 17 == 5) {
        d.failure = ExchangeFailure::Refused;
        d.state = DeviceState::Unreachable;
        d.reasons = {"connection refused"};
        return d;
    }
    if (i % 29 == 7) {
        d.type = "S21";
        d.state = DeviceState::NotPolled;
        return d;
    }
    if (i % 31 == 3) {
        d.state = DeviceState::Pending;
        d.reasons = {"not asked yet"};
        return d;
    }
    d.answered = true;
    d.status = "S";
    d.statusMessage = "Summary";
    d.pollSeconds = 0.004 + static_cast<double>(i) * 1e-6;
    d.lastReplyTime = 1766239199.9 + static_cast<double>(i) * 0.01;
    double rate = 8.1e13 + static_cast<double>(i) * 1.3e7;
    d.hashrates = {{"30s", 30, rate}, {"av", 0, rate * 0.98}};
    d.currentHashrate = rate;
    d.accepted = 40211.0 + static_cast<double>(i);
    d.temperatureMax = 60.0 + static_cast<double>(i % 20);
    d.boards = {{1, rate / 2, 70, 65, 114, 0}, {2, rate / 2, 71, 64, 114, 1}};
    d.fans = {{1, 3600.0 + static_cast<double>(i), ""}, {2, 3700, ""}};
    // The fan duty only on a few devices: its family comes and goes with them.
    if (i % 50 == 1) d.fanDuty = 0.55;
    d.pools = {{0, "stratum+tcp://pool.example:3333", "farm.w" + std::to_string(i), "Alive", true,
                true, 0, 1766239195}};
    d.firmware = "19101244_fe411a8";
    d.program = "4.11.1";
    d.state = DeviceState::Ok;
    return d;
}

FleetSnapshot fleetOf(size_t count) {
    FleetSnapshot s;
    s.time = 1766239200.5;
    s.intervalSeconds = 10;
    for (size_t i = 0; i < count; ++i) s.devices.push_back(fleetDevice(i));
    return s;
}

// Every body of fd against the whole rendering of s.
void expectWhole(int fd, const FleetSnapshot& s, const std::string& where) {
    ASSERT_TRUE(snapshotIsValid(fd)) << where;
    std::string devices = renderDevicesJson(s), metrics = renderMetrics(s);
    EXPECT_EQ(snapshotRead(fd, SnapshotBody::Devices), devices) << where;
    EXPECT_EQ(snapshotRead(fd, SnapshotBody::Metrics), metrics) << where;
    const std::string tail = "# TYPE x counter\nx 1\n";
    EXPECT_EQ(gunzip(sentGzip(fd, SnapshotBody::DevicesGzip, "")), devices) << where;
    EXPECT_EQ(gunzip(sentGzip(fd, SnapshotBody::MetricsGzip, tail)), metrics + tail) << where;
    EXPECT_EQ(snapshotTime(fd), s.time) << where;
}

// The whole rendering cut as part of parts should be: each device family with the samples
// of the part's devices (the groups [G * part / parts, G * (part + 1) / parts) of the G groups)
// under its head, the fleet's families in part 0 alone.
std::string expectedPart(const FleetSnapshot& s, uint64_t part, uint64_t parts) {
    std::string whole = renderMetrics(s), fleet = renderMetricsFleet(s);
    EXPECT_EQ(whole.substr(whole.size() - fleet.size()), fleet);
    std::string devices = whole.substr(0, whole.size() - fleet.size());
    uint64_t groups = (s.devices.size() + kSnapshotGroupDevices - 1) / kSnapshotGroupDevices;
    size_t first = groups * part / parts * kSnapshotGroupDevices,
           last = groups * (part + 1) / parts * kSnapshotGroupDevices;
    std::map<std::string, size_t> position;
    for (size_t i = 0; i < s.devices.size(); ++i) position[s.devices[i].name.str()] = i;
    std::string out, head, kept;
    auto endFamily = [&] {
        if (!kept.empty()) out += head + kept;
        head.clear();
        kept.clear();
    };
    std::istringstream lines(devices);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP ", 0) == 0) endFamily();
        if (line[0] == '#') {
            head += line + "\n";
            continue;
        }
        size_t at = line.find("device=\"");
        EXPECT_NE(at, std::string::npos) << line;
        std::string name = line.substr(at + 8, line.find('"', at + 8) - at - 8);
        size_t index = position.at(name);
        if (index >= first && index < last) kept += line + "\n";
    }
    endFamily();
    return part == 0 ? out + fleet : out;
}

// Every part of fd, plain and compressed, against the whole rendering of s cut so; the
// series of this process (tail) with part 0 alone.
void expectParts(int fd, const FleetSnapshot& s, const std::string& where) {
    const std::string tail = "# TYPE x counter\nx 1\n";
    for (uint64_t parts : {1, 3, 8}) {
        for (uint64_t part = 0; part < parts; ++part) {
            std::string want = expectedPart(s, part, parts) + (part == 0 ? tail : "");
            std::string named =
                where + ", part " + std::to_string(part) + " of " + std::to_string(parts);
            EXPECT_EQ(sentPart(fd, part, parts, false, part == 0 ? tail : ""), want) << named;
            EXPECT_EQ(gunzip(sentPart(fd, part, parts, true, part == 0 ? tail : "")), want)
                << named;
        }
    }
    EXPECT_FALSE(snapshotMetricsPart(fd, 2, 2)) << where;
}

}  // namespace

TEST(SnapshotPieces, EverySnapshotIsTheWholeRenderingPlainAndCompressed) {
    // Fleets of no device, less than a group, a group and one more, and several groups; each
    // published, then again after changes that the poller reports.
    struct Change {
        const char* what;
        std::function<void(FleetSnapshot&, SnapshotPieces&)> apply;
    };
    const std::vector<Change> changes = {
        {"nothing but the time", [](FleetSnapshot& s, SnapshotPieces&) { s.time += 1; }},
        {"the first and the last device",
         [](FleetSnapshot& s, SnapshotPieces& p) {
             if (s.devices.empty()) return;
             s.devices.front().accepted = 1;
             s.devices.back().state = DeviceState::Degraded;
             p.changed(0);
             p.changed(s.devices.size() - 1);
         }},
        {"a family's only samples gone",
         [](FleetSnapshot& s, SnapshotPieces& p) {
             for (size_t i = 0; i < s.devices.size(); ++i)
                 if (s.devices[i].fanDuty) {
                     s.devices[i].fanDuty.reset();
                     p.changed(i);
                 }
         }},
        {"a family's first sample",
         [](FleetSnapshot& s, SnapshotPieces& p) {
             if (s.devices.size() < 2) return;
             s.devices[1].fanDuty = 0.4;
             p.changed(1);
         }},
        {"a device more",
         [](FleetSnapshot& s, SnapshotPieces&) { s.devices.push_back(fleetDevice(999)); }},
        {"every optional family", [](FleetSnapshot& s, SnapshotPieces&) { s.metrics.all = true; }},
        {"events and the store",
         [](FleetSnapshot& s, SnapshotPieces&) {
             s.events = {{s.time, "rig0", DeviceState::Ok, DeviceState::Degraded, "hashrate low"}};
             s.storeFailures = 2;
         }},
    };
    for (size_t count : {0, 1, 128, 129, 300}) {
        FleetSnapshot s = fleetOf(count);
        SnapshotPieces pieces;
        net::UniqueFd first = pieces.publish(s);
        expectWhole(first.get(), s, "first of " + std::to_string(count));
        expectParts(first.get(), s, "first of " + std::to_string(count));
        for (const Change& change : changes) {
            change.apply(s, pieces);
            net::UniqueFd next = pieces.publish(s);
            expectWhole(next.get(), s, std::string(change.what) + ", " + std::to_string(count));
            expectParts(next.get(), s, std::string(change.what) + ", " + std::to_string(count));
        }
    }
}

TEST(SnapshotPieces, OnlyTheGroupsOfChangedDevicesAreRenderedAgain) {
    FleetSnapshot s = fleetOf(3 * kSnapshotGroupDevices);
    SnapshotPieces pieces;
    net::UniqueFd first = pieces.publish(s);
    ASSERT_TRUE(snapshotIsValid(first.get()));
    // Two devices change, but only one is reported: the other's group is kept as it was.
    size_t told = 1, untold = 2 * kSnapshotGroupDevices + 1;
    s.devices[told].accepted = 7;
    s.devices[untold].accepted = 8;
    pieces.changed(told);
    FleetSnapshot shown = s;
    shown.devices[untold] = fleetDevice(untold);
    net::UniqueFd second = pieces.publish(s);
    EXPECT_EQ(snapshotRead(second.get(), SnapshotBody::Devices), renderDevicesJson(shown));
    EXPECT_EQ(gunzip(sentGzip(second.get(), SnapshotBody::MetricsGzip, "")), renderMetrics(shown));
    // Once told, or told that everything changed, it shows.
    pieces.changedAll();
    net::UniqueFd third = pieces.publish(s);
    expectWhole(third.get(), s, "after changedAll");
}
