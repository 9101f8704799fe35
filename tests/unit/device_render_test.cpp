/*
 * Renders hand-made fleet snapshots with renderMetrics and renderDevicesJson and checks the texts
 * line by line or as parsed JSON. Three device makers give one device with nearly every figure,
 * one that refused the connection and one of an unknown type; richSnapshot puts them together as
 * a, b and c, and the tests index them in that order. What /metrics shows depends on the
 * snapshot's metrics choice, so a test sets it before it renders. The text helpers pick sample
 * lines and family names out of an exposition or a rules file. The last test takes both texts
 * through a sink, piece by piece.
 */
#include "device/device_render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "control_bytes.h"
#include "device/metrics.h"

using nlohmann::json;

namespace {

// A text with its zero bytes.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the zero that ends the literal, which N - 1 leaves off. Building the string from
    // the pointer alone would stop at the first zero byte inside the text.
    return std::string(text, N - 1);
}

// A device that answered with every figure the model has.
DeviceReading healthyDevice(const std::string& name) {
    // State and figures are set by hand and nothing is judged here, so a test can change a figure
    // without the state following. Board 3 has no hashrate and pool 1 no last share; tests below
    // expect no sample for such a gap in /metrics and null in the JSON.
    DeviceReading d;
    d.name = name;
    d.address = "192.0.2.10";
    d.type = "A1066";
    d.site = "north";
    d.rack = "r1";
    d.pollSeconds = 0.004;
    d.lastReplyTime = 1766239199.9;
    d.answered = true;
    d.status = "S";
    d.statusMessage = "Summary";
    d.hashrates = {{"5s", 5, 8.1e13}, {"1m", 60, 8.05e13}, {"av", 0, 8e13}};
    d.currentHashrate = 8.1e13;
    d.averageHashrate = 8e13;
    d.accepted = 40211;
    d.rejected = 87;
    d.hardwareErrors = 1290;
    d.difficultyAccepted = 6.5e9;
    d.difficultyRejected = 1.4e7;
    d.hardwarePercent = 0.0007;
    d.rejectedPercent = 0.25;
    d.uptimeSeconds = 12345;
    d.temperatureInlet = -5;  // a cold site: below zero is a real temperature
    d.temperatureMax = 74;
    d.temperatureAvg = 66;
    d.boards = {{1, 1.66e13, 74, 65, {}, {}},
                {2, 1.67e13, 72, 63, {}, {}},
                {3, std::nullopt, 74, 66, {}, {}}};
    d.boardsWorking = 3;
    d.boardsExpected = 3;
    d.fans = {{1, 3671, ""}, {2, 3700, ""}};
    d.fanDuty = 0.55;
    d.powerFault = 0;
    d.powerWatts = 2834;
    d.pools = {
        {0, "stratum+tcp://pool.example:3333", "farm.worker1", "Alive", true, true, 0, 1766239195},
        {1, "stratum+tcp://backup.example:3333", "farm.worker1", "Dead", false, false, 1,
         std::nullopt}};
    d.firmware = "19101244_fe411a8_71edeca";
    d.model = "1066";
    d.program = "4.11.1";
    d.state = DeviceState::Ok;
    return d;
}

DeviceReading refusedDevice(const std::string& name) {
    DeviceReading d;
    d.name = name;
    d.address = "192.0.2.11";
    d.type = "A1066";
    // answered keeps its default, so the device counts as down. The poll duration is set all the
    // same, because a refused connection was still a poll; unknownTypeDevice leaves it unset and
    // gets no duration sample.
    d.failure = ExchangeFailure::Refused;
    d.pollSeconds = 0.001;
    d.state = DeviceState::Unreachable;
    d.reasons = {"connection refused"};
    return d;
}

DeviceReading unknownTypeDevice(const std::string& name) {
    DeviceReading d;
    d.name = name;
    d.type = "a1066";
    d.state = DeviceState::NotPolled;
    d.reasons = {"type \"a1066\" is not a known device type"};
    return d;
}

FleetSnapshot richSnapshot() {
    FleetSnapshot s;
    s.time = 1766239200.1;
    s.intervalSeconds = 10;
    s.pollSeconds = 0.41;
    s.lastSuccessTime = 1766239200.1;
    s.devices = {healthyDevice("a"), refusedDevice("b"), unknownTypeDevice("c")};
    s.events = {{1766239100, "b", DeviceState::Ok, DeviceState::Unreachable, "connection refused"}};
    s.metrics.all = true;
    return s;
}

// The samples of the text whose line starts with head.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& head) {
    // Walks the text by its line breaks. A last line without one is taken too: find gives npos,
    // substr then runs to the end, and at is set to the size, which ends the loop.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.rfind(head, 0) == 0) lines.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The names of the families with a sample of the device.
std::set<std::string> familiesOf(const std::string& text, const std::string& device) {
    // The closing quote is part of the search, so device a does not match one named ab. Only lines
    // with device as their first label count, which leaves out fleet-wide samples.
    std::set<std::string> names;
    for (const std::string& line : linesStartingWith(text, "rigwarden_"))
        if (line.find("{device=\"" + device + "\"") != std::string::npos)
            names.insert(line.substr(0, line.find('{')));
    return names;
}

// The families a text introduces with their TYPE lines.
std::set<std::string> typedFamilies(const std::string& text) {
    std::set<std::string> names;
    for (const std::string& line : linesStartingWith(text, "# TYPE "))
        names.insert(line.substr(7, line.find(' ', 7) - 7));
    return names;
}

// The exposition's family names a rules file or rules test reads: rigwarden_ words that are
// not part of a recorded name (site:rigwarden_...:sum) or of a name pattern.
std::set<std::string> familiesNamedIn(const std::string& text) {
    std::set<std::string> names;
    const std::string prefix = "rigwarden_";
    // The cast is needed because islower and isdigit are undefined for a negative value other than
    // EOF, which a plain char beyond ASCII may have.
    auto inName = [](char c) {
        return std::islower(static_cast<unsigned char>(c)) ||
               std::isdigit(static_cast<unsigned char>(c)) || c == '_';
    };
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = at + prefix.size();
        while (end < text.size() && inName(text[end])) ++end;
        // A name counts as recorded when a name character or a colon stands before it or a colon
        // behind it, as in site:rigwarden_x:sum. A dot behind it means a pattern such as
        // rigwarden_board_.*, which names no single family. The prefix with nothing after it is
        // skipped as well.
        bool recorded = (at > 0 && (inName(text[at - 1]) || text[at - 1] == ':')) ||
                        (end < text.size() && (text[end] == ':' || text[end] == '.'));
        if (!recorded && end > at + prefix.size()) names.insert(text.substr(at, end - at));
    }
    return names;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// By default /metrics renders what operators need and every family that a shipped rule reads
// (the rules tests feed those alone, so promtool proves the rules on the default set); the
// optional families come only when asked for, by name or all of them.
TEST(RenderMetrics, TheDefaultFamiliesHoldEveryOneTheShippedRulesReadAndNoOptionalOne) {
    FleetSnapshot s = richSnapshot();
    s.metrics = {};
    // Every figure the model has, so that each family with a sample shows.
    s.devices[0].temperatureEnvironment = 21;
    // Failed chips belong to an optional family, so this gives the default set nothing. It has to
    // be there for the last check, which asks for that family by name and needs a sample.
    s.devices[0].boards[0].failedChips = 2;
    s.devices[0].nominalHashrate = 9e13;
    s.devices[0].hashrateOfNominal = 90;
    s.devices[0].deviceTime = 1766239199;
    s.devices[0].inFlightSince = 1766239190;
    // The error's family is left out while the configuration is valid, as a later test shows, so
    // the snapshot has to carry an error for that family to be counted.
    s.configValid = false;
    s.configMessage = "asics.json: parse error";
    const std::set<std::string> rendered = typedFamilies(renderMetrics(s));
    const std::string root = std::string(FIXTURES_DIR) + "/../..";
    std::set<std::string> read;
    std::vector<std::string> files = {root + "/deploy/rigwarden.rules.yml",
                                      root + "/deploy/sites/site.rules.yml",
                                      root + "/deploy/sites/central.rules.yml"};
    for (const auto& entry : std::filesystem::directory_iterator(root + "/tests/rules"))
        files.push_back(entry.path().string());
    for (const std::string& file : files) {
        std::string text = readText(file);
        ASSERT_FALSE(text.empty()) << file;
        for (const std::string& name : familiesNamedIn(text)) {
            EXPECT_EQ(rendered.count(name), 1u) << name << " of " << file;
            read.insert(name);
        }
    }
    // The scan found the rules' families (a scan that finds nothing proves nothing).
    EXPECT_GE(read.size(), 20u);
    EXPECT_EQ(read.count("rigwarden_device_up"), 1u);
    const auto& optional = optionalMetricsFamilies();
    for (std::string_view name : optional) EXPECT_EQ(rendered.count(std::string(name)), 0u) << name;
    // All of them, and one by name.
    s.metrics.all = true;
    std::set<std::string> all = typedFamilies(renderMetrics(s));
    for (std::string_view name : optional) EXPECT_EQ(all.count(std::string(name)), 1u) << name;
    // The expectation is the default set plus exactly this family, so asking for one may neither
    // drop a default family nor bring in another.
    s.metrics = {false, {"rigwarden_board_failed_chips"}};
    std::set<std::string> one = typedFamilies(renderMetrics(s));
    std::set<std::string> expected = rendered;
    expected.insert("rigwarden_board_failed_chips");
    EXPECT_EQ(one, expected);
}

// The default is a few series per device, each a device-level figure that needs no label per
// board, fan, pool or window; a collector adds its own and nothing else.
TEST(RenderMetrics, ADeviceHasAFewSeriesByDefaultAndEachCollectorAddsItsOwn) {
    FleetSnapshot s = richSnapshot();
    s.devices[1].pools.clear();  // a device that lists no pool: no "none alive"
    // Fan 2 stands still. The lowest speed has to come out as 0 and not as 3671, the lowest of
    // those that turn.
    s.devices[0].fans = {{1, 3671, ""}, {2, 0, ""}, {3, 3700, ""}};
    // series changes the choice in s itself, so the last call's choice remains until the next one
    // sets another. The code at the end of the test therefore sets all only after the default
    // series are counted.
    auto series = [&](std::vector<std::string> extra, const std::string& head) {
        s.metrics = {false, std::move(extra)};
        return linesStartingWith(renderMetrics(s), head);
    };
    using Lines = std::vector<std::string>;
    // No closing brace, so that a case can add labels of its own before it. The same text finds
    // the device's lines when they are counted below.
    const std::string a = R"({device="a",site="north",rack="r1")";
    // Each case gives the whole list of lines for its head. Where a default row and one with a
    // collector stand together, the pair shows what the collector adds: temperatures go from inlet
    // and max to inlet, max and avg, and fan speeds from no line to one per fan.
    struct Case {
        std::vector<std::string> extra;
        std::string head;
        Lines expected;
    } cases[] = {
        {{},
         "rigwarden_device_state{",
         {"rigwarden_device_state" + a + R"(,state="ok"} 1)",
          R"(rigwarden_device_state{device="b",state="unreachable"} 1)",
          R"(rigwarden_device_state{device="c",state="not polled"} 1)"}},
        {{}, "rigwarden_device_fan_min_rpm{", {"rigwarden_device_fan_min_rpm" + a + "} 0"}},
        {{}, "rigwarden_device_pools_alive{", {"rigwarden_device_pools_alive" + a + "} 1"}},
        {{},
         "rigwarden_device_hashrate_average_hashes_per_second{",
         {"rigwarden_device_hashrate_average_hashes_per_second" + a + "} 80000000000000"}},
        {{},
         "rigwarden_device_temperature_celsius{",
         {"rigwarden_device_temperature_celsius" + a + R"(,sensor="inlet"} -5)",
          "rigwarden_device_temperature_celsius" + a + R"(,sensor="max"} 74)"}},
        {{"temperatures"},
         "rigwarden_device_temperature_celsius{",
         {"rigwarden_device_temperature_celsius" + a + R"(,sensor="inlet"} -5)",
          "rigwarden_device_temperature_celsius" + a + R"(,sensor="max"} 74)",
          "rigwarden_device_temperature_celsius" + a + R"(,sensor="avg"} 66)"}},
        {{}, "rigwarden_device_fan_rpm{", {}},
        {{"fans"},
         "rigwarden_device_fan_rpm{",
         {"rigwarden_device_fan_rpm" + a + R"(,fan="1"} 3671)",
          "rigwarden_device_fan_rpm" + a + R"(,fan="2"} 0)",
          "rigwarden_device_fan_rpm" + a + R"(,fan="3"} 3700)"}},
        {{}, "rigwarden_board_hashrate_hashes_per_second{", {}},
        {{"boards"},
         "rigwarden_board_hashrate_hashes_per_second{",
         {"rigwarden_board_hashrate_hashes_per_second" + a + R"(,board="1"} 16600000000000)",
          "rigwarden_board_hashrate_hashes_per_second" + a + R"(,board="2"} 16700000000000)"}},
        {{"pools"},
         "rigwarden_pool_up{",
         {"rigwarden_pool_up" + a + R"(,pool="0",url="stratum+tcp://pool.example:3333"} 1)",
          "rigwarden_pool_up" + a + R"(,pool="1",url="stratum+tcp://backup.example:3333"} 0)"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(series(c.extra, c.head), c.expected) << c.head << " " << c.extra.size();
    // With the states collector every state is there, 0 but for the device's own.
    Lines states = series({"states"}, "rigwarden_device_state" + a);
    EXPECT_EQ(states.size(), deviceStates().size());
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const std::string& l) { return l.back() == '1'; }),
              1);
    // A few series per fully equipped device, under half of what every collector gives.
    size_t perDevice = 0, everything = 0;
    // The comparison gives 0 or 1, so the sum is the number of lines that carry device a's labels.
    // Devices b and c, which have few figures, do not count.
    for (const std::string& l : series({}, "rigwarden_")) perDevice += l.find(a) != l.npos;
    s.metrics.all = true;
    for (const std::string& l : linesStartingWith(renderMetrics(s), "rigwarden_"))
        everything += l.find(a) != l.npos;
    EXPECT_LE(perDevice, 16u);
    EXPECT_GE(everything, 2 * perDevice);
}

TEST(RenderMetrics, HostileTextsInLabelsReachNoTerminalAndStayOneSeries) {
    FleetSnapshot s;
    DeviceReading d = healthyDevice(bytes("rig\0one\r\x1b]0;owned\x07"));
    d.site = "a\"b\\c\nd";
    // The literal is split because a hex escape takes each hex digit that follows: \x9b2 would be
    // read as one escape and not as 0x9B and the digit 2.
    d.firmware =
        "v1\xc2\x9b"
        "2J\x7f\xff\xfe";
    d.model = "caf\xc3\xa9";
    d.pools.resize(1);
    d.pools[0].url = "stratum+tcp://\x1b[2Jpool";
    s.devices = {d};
    s.metrics.all = true;  // the pool's URL is a label of the pools collector
    std::string text = renderMetrics(s);
    EXPECT_EQ(controlByteAt(text), std::string::npos) << text;
    // Two escapes add up here. A control byte becomes readable text, a zero byte \x00 and a line
    // break \n, and the label's own escape doubles the backslash of that text. A backslash that
    // was in the site already is doubled once, and a quote gets one in front.
    const std::string device = R"(device="rig\\x00one\\r\\x1B]0;owned\\x07",)"
                               R"(site="a\"b\\c\\nd",rack="r1")";
    // 0xC2 0x9B is valid UTF-8 for a control character, so both of its bytes are written as hex.
    // 0xFF and 0xFE can never be part of UTF-8 and become U+FFFD each, while the valid é of the
    // model stays as it is.
    EXPECT_EQ(linesStartingWith(text, "rigwarden_device_info{"),
              std::vector<std::string>{
                  "rigwarden_device_info{" + device +
                  R"(,address="192.0.2.10",type="A1066",firmware="v1\\xC2\\x9B2J\\x7F)"
                  "\xef\xbf\xbd\xef\xbf\xbd\",model=\"caf\xc3\xa9\",program=\"\","
                  "program_version=\"4.11.1\"} 1"});
    EXPECT_EQ(linesStartingWith(text, "rigwarden_pool_up{"),
              std::vector<std::string>{"rigwarden_pool_up{" + device +
                                       R"(,pool="0",url="stratum+tcp://\\x1B[2Jpool"} 1)"});
}

TEST(RenderMetrics, EveryStateIsListedAndOnlyKnownFiguresGiveSamples) {
    FleetSnapshot s = richSnapshot();
    std::string text = renderMetrics(s);
    // Site and rack only where asics.json gives them.
    EXPECT_EQ(linesStartingWith(text, "rigwarden_device_state{device=\"b\""),
              (std::vector<std::string>{
                  R"(rigwarden_device_state{device="b",state="unreachable"} 1)",
                  R"(rigwarden_device_state{device="b",state="error"} 0)",
                  R"(rigwarden_device_state{device="b",state="not hashing"} 0)",
                  R"(rigwarden_device_state{device="b",state="degraded"} 0)",
                  R"(rigwarden_device_state{device="b",state="ok"} 0)",
                  R"(rigwarden_device_state{device="b",state="not polled"} 0)",
                  R"(rigwarden_device_state{device="b",state="pending"} 0)",
              }));
    // Device a's labels.
    const std::string a = R"(device="a",site="north",rack="r1")";
    // The lines are complete, with values in the exposition's units: a rejected percentage of 0.25
    // is the ratio 0.0025, and numbers such as 1.66e13 are written out in digits. A figure that is
    // missing gives no line, not a 0.
    struct Case {
        std::string head;
        std::vector<std::string> lines;
    } cases[] = {
        {"rigwarden_device_up{",
         {"rigwarden_device_up{" + a + "} 1", R"(rigwarden_device_up{device="b"} 0)"}},
        {"rigwarden_device_temperature_celsius{device=\"a\"",
         {"rigwarden_device_temperature_celsius{" + a + R"(,sensor="inlet"} -5)",
          "rigwarden_device_temperature_celsius{" + a + R"(,sensor="max"} 74)",
          "rigwarden_device_temperature_celsius{" + a + R"(,sensor="avg"} 66)"}},
        // Board 3 has no hashrate: two samples, not three.
        {"rigwarden_board_hashrate_hashes_per_second{",
         {"rigwarden_board_hashrate_hashes_per_second{" + a + R"(,board="1"} 16600000000000)",
          "rigwarden_board_hashrate_hashes_per_second{" + a + R"(,board="2"} 16700000000000)"}},
        {"rigwarden_pool_last_share_timestamp_seconds{",
         {"rigwarden_pool_last_share_timestamp_seconds{" + a +
          R"(,pool="0",url="stratum+tcp://pool.example:3333"} 1766239195)"}},
        {"rigwarden_device_rejected_ratio{", {"rigwarden_device_rejected_ratio{" + a + "} 0.0025"}},
        // The refused device was polled; the device of an unknown type was not.
        {"rigwarden_device_poll_duration_seconds{",
         {"rigwarden_device_poll_duration_seconds{" + a + "} 0.004",
          R"(rigwarden_device_poll_duration_seconds{device="b"} 0.001)"}},
        {"rigwarden_device_info{device=\"c\"",
         {R"(rigwarden_device_info{device="c",address="",type="a1066",firmware="",model="",program="",program_version=""} 1)"}},
        {"rigwarden_snapshot_timestamp_seconds ",
         {"rigwarden_snapshot_timestamp_seconds 1766239200.1"}},
        {"rigwarden_devices_configured ", {"rigwarden_devices_configured 3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(linesStartingWith(text, c.head), c.lines) << c.head;
    // Neither the refused device nor the one not polled has a figure.
    EXPECT_EQ(
        familiesOf(text, "b"),
        (std::set<std::string>{"rigwarden_device_state", "rigwarden_device_info",
                               "rigwarden_device_up", "rigwarden_device_poll_duration_seconds"}));
    // A device that is not polled has no rigwarden_device_up at all, rather than a 0, so it does
    // not look like one that failed to answer.
    EXPECT_EQ(familiesOf(text, "c"),
              (std::set<std::string>{"rigwarden_device_state", "rigwarden_device_info"}));
    // Each family is introduced once.
    EXPECT_EQ(linesStartingWith(text, "# TYPE rigwarden_device_state ").size(), 1u);
}

TEST(RenderMetrics, BeforeTheFirstPollOnlyTheConfigurationIsReported) {
    // Time, last success and devices are left at their defaults, as before any poll, and the list
    // below accordingly has no snapshot timestamp.
    FleetSnapshot empty;
    empty.intervalSeconds = 10;
    empty.configValid = false;
    empty.configMessage = "asics.json: parse error at line 1, column 2";
    std::vector<std::string> lines;
    // rfind(head, 0) gives 0 for a line that starts with the head and npos otherwise, so the
    // condition keeps the lines that start with neither. Thresholds and version are written before
    // a poll too and have a test of their own.
    for (const std::string& line : linesStartingWith(renderMetrics(empty), "rigwarden_"))
        if (line.rfind("rigwarden_device_threshold{", 0) && line.rfind("rigwarden_build_info{", 0))
            lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "rigwarden_devices_configured 0", "rigwarden_config_valid 0",
                         "rigwarden_polling_enabled 1",
                         R"(rigwarden_config_error_info{message="asics.json: parse error at )"
                         R"(line 1, column 2"} 1)",
                         "rigwarden_poll_interval_seconds 10"}));
}

// The limits the alert rules compare with are the model's own, percentages as the ratios
// that the device families use; the version is the build's.
TEST(RenderMetrics, TheJudgingLimitsAndTheVersionAreExported) {
    std::string text = renderMetrics(FleetSnapshot{});
    std::vector<std::string> expected;
    // Builds the expected lines from the model's table, so a new limit needs no change here. A
    // limit in percent is divided by 100: for hardwarePercent 1 % becomes 0.01.
    for (const DeviceThreshold& t : deviceThresholds())
        expected.push_back("rigwarden_device_threshold{limit=\"" + std::string(t.key) + "\"} " +
                           metricsNumber(t.unit == "%" ? t.value / 100 : t.value));
    EXPECT_EQ(linesStartingWith(text, "rigwarden_device_threshold{"), expected);
    // A representative point, so that a changed conversion cannot hide behind the loop above.
    EXPECT_NE(text.find("rigwarden_device_threshold{limit=\"hardwarePercent\"} 0.01\n"),
              std::string::npos);
    // RIGWARDEN_VERSION is joined to the literals beside it, so the build has to define it as a
    // string literal.
    EXPECT_EQ(
        linesStartingWith(text, "rigwarden_build_info{"),
        std::vector<std::string>{"rigwarden_build_info{version=\"" RIGWARDEN_VERSION "\"} 1"});
    EXPECT_TRUE(linesStartingWith(text, "rigwarden_config_error_info").empty());
}

TEST(RenderMetrics, PromtoolAcceptsEveryFamily) {
    if (::access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
    FleetSnapshot s = richSnapshot();
    s.devices[0].name = bytes("hostile\0\x1b[31m\xc2\x85\xff");
    std::string text = renderMetrics(s);
    std::string path = testing::TempDir() + "render_test_metrics.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // shell opens it.
    std::ofstream(path) << text;
    FILE* pipe = ::popen(("/usr/bin/promtool check metrics < " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    // The exit status alone is not enough here: a remark that leaves it at 0 fails the test as
    // well.
    EXPECT_EQ(out, "") << text;
    std::remove(path.c_str());
}

TEST(RenderDevicesJson, EveryDeviceHasEveryFieldWithNullForTheUnknown) {
    json doc = json::parse(renderDevicesJson(richSnapshot()));
    // The order of the states counts, as they are an array; the counts are an object, for which
    // the order does not matter. A state that no device has is still listed with 0.
    EXPECT_EQ(doc["states"], json::parse(R"(["unreachable","error","not hashing","degraded",)"
                                         R"("ok","not polled","pending"])"));
    EXPECT_EQ(doc["counts"], json::parse(R"({"unreachable":1,"error":0,"not hashing":0,)"
                                         R"("degraded":0,"ok":1,"not polled":1,"pending":0})"));
    EXPECT_EQ(doc["config"],
              json::parse(R"({"valid":true,"message":"","polling":true,"notes":[]})"));
    EXPECT_EQ(doc["time"], 1766239200.1);
    ASSERT_EQ(doc["thresholds"].size(), deviceThresholds().size());
    for (size_t i = 0; i < deviceThresholds().size(); ++i) {
        const DeviceThreshold& t = deviceThresholds()[i];
        EXPECT_EQ(doc["thresholds"][i],
                  (json{{"key", t.key}, {"value", t.value}, {"unit", t.unit}, {"text", t.text}}));
    }
    EXPECT_EQ(doc["events"], json::parse(R"([{"time":1766239100,"device":"b","from":"ok",)"
                                         R"("to":"unreachable","reason":"connection refused"}])"));
    ASSERT_EQ(doc["devices"].size(), 3u);
    const json& a = doc["devices"][0];
    const json& b = doc["devices"][1];
    const json& c = doc["devices"][2];
    // The same members for every device, whatever it answered.
    std::set<std::string> keys = {"name",
                                  "address",
                                  "type",
                                  "typeName",
                                  "site",
                                  "rack",
                                  "state",
                                  "reasons",
                                  "failure",
                                  "status",
                                  "message",
                                  "lastReply",
                                  "pollSeconds",
                                  "inFlightSince",
                                  "hashrate",
                                  "average",
                                  "windows",
                                  "accepted",
                                  "rejected",
                                  "hardwareErrors",
                                  "difficultyAccepted",
                                  "difficultyRejected",
                                  "hardwarePercent",
                                  "rejectedPercent",
                                  "uptime",
                                  "temperature",
                                  "boards",
                                  "boardsWorking",
                                  "boardsExpected",
                                  "fans",
                                  "fanDuty",
                                  "power",
                                  "pools",
                                  "firmware",
                                  "model",
                                  "program",
                                  "mac",
                                  "nominal",
                                  "ofNominal"};
    for (const json* device : {&a, &b, &c}) {
        // Sets are compared, so a surplus member fails as much as a missing one: a new field of
        // the device list has to be added to keys as well.
        std::set<std::string> members;
        for (const auto& [key, value] : device->items()) members.insert(key);
        EXPECT_EQ(members, keys) << *device;
    }
    EXPECT_EQ(a["typeName"], "Avalon 1066");
    EXPECT_EQ(a["windows"][2], json::parse(R"({"window":"av","seconds":0,"hashrate":8e13})"));
    EXPECT_EQ(
        a["boards"][2],
        json::parse(
            R"({"index":3,"hashrate":null,"max":74,"avg":66,"chips":null,"failedChips":null})"));
    EXPECT_EQ(a["pools"][1]["lastShare"], nullptr);
    EXPECT_EQ(a["temperature"]["inlet"], -5);
    EXPECT_EQ(a["failure"], nullptr);
    EXPECT_EQ(b["failure"], "refused");
    EXPECT_EQ(b["reasons"], json::array({"connection refused"}));
    // What is unknown has a form per kind: null for a figure, an object with null members for
    // temperature and power, [] for the windows and "" for the firmware. A reader can thus go into
    // temperature without checking it first.
    for (const char* unknown :
         {"status", "message", "lastReply", "inFlightSince", "hashrate", "average", "accepted",
          "uptime", "boardsWorking", "fanDuty", "nominal", "ofNominal"})
        EXPECT_EQ(b[unknown], nullptr) << unknown;
    EXPECT_EQ(b["temperature"],
              json::parse(R"({"inlet":null,"max":null,"avg":null,"environment":null})"));
    EXPECT_EQ(b["power"], json::parse(R"({"fault":null,"watts":null})"));
    EXPECT_EQ(b["windows"], json::array());
    EXPECT_EQ(b["firmware"], "");
    EXPECT_EQ(b["pollSeconds"], 0.001);
    EXPECT_EQ(c["pollSeconds"], nullptr);
    EXPECT_EQ(c["typeName"], "");
    EXPECT_EQ(c["state"], "not polled");
}

TEST(RenderDevicesJson, TextsAreValidUtf8WithoutRawControls) {
    FleetSnapshot s;
    s.devices = {refusedDevice("ok name")};
    // Two kinds of bad bytes: 0xFF is never valid, and 0xC3 starts a pair that the bracket does
    // not complete. Each becomes U+FFFD and the bracket stays. Escape, zero byte, 0x7F and U+0085
    // are valid UTF-8, so after parsing they are back unchanged, though the document may not hold
    // them raw.
    s.devices[0].reasons = {bytes("bad \xff\xc3( \"q\" \\ \x1b\0\x7f\xc2\x85 caf\xc3\xa9")};
    s.configMessage = "asics.json: \xe2\x82";
    std::string text = renderDevicesJson(s);
    EXPECT_EQ(controlByteAt(text), std::string::npos) << text;
    json doc = json::parse(text);  // throws on invalid UTF-8
    EXPECT_EQ(doc["devices"][0]["reasons"][0],
              bytes("bad \xef\xbf\xbd\xef\xbf\xbd( \"q\" \\ \x1b\0\x7f\xc2\x85 caf\xc3\xa9"));
    // The two bytes are the start of one three-byte character, so they give one U+FFFD together.
    EXPECT_EQ(doc["config"]["message"], "asics.json: \xef\xbf\xbd");
    EXPECT_NE(text.find(R"("name":"ok name")"), std::string::npos);
}

// A fleet whose texts are many times the pieces they are written in: each text reaches the
// sink in bounded pieces, never whole, and the pieces join to the same document, every
// family's samples together and every device in order.
TEST(RenderInPieces, AFleetsTextsReachTheSinkInBoundedPiecesThatJoinToTheWhole) {
    FleetSnapshot s;
    s.time = 1766239200;
    for (int i = 0; i < 3000; ++i) s.devices.push_back(healthyDevice("rig" + std::to_string(i)));
    for (bool devices : {true, false}) {
        std::string joined;
        size_t largest = 0, pieces = 0;
        TextSink sink = [&](std::string_view piece) {
            joined.append(piece);
            largest = std::max(largest, piece.size());
            ++pieces;
        };
        if (devices)
            renderDevicesJson(s, sink);
        else
            renderMetrics(s, sink);
        SCOPED_TRACE(devices ? "device list" : "exposition");
        // The size is checked first, because a text that fitted into one piece would reach the
        // sink whole and say nothing about the splitting. After that, no piece may hold a tenth of
        // the text.
        EXPECT_GT(joined.size(), 2'000'000u);
        EXPECT_LT(largest * 10, joined.size());
        EXPECT_GT(pieces, 10u);
        if (devices) {
            json doc = json::parse(joined);
            ASSERT_EQ(doc["devices"].size(), s.devices.size());
            for (size_t i = 0; i < s.devices.size(); ++i)
                EXPECT_EQ(doc["devices"][i]["name"], s.devices[i].name.str()) << i;
            continue;
        }
        // One head per family, each family's samples in one run, the devices in order.
        std::set<std::string> seen;
        std::istringstream lines(joined);
        std::string line, family;
        size_t up = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("# TYPE ", 0) == 0) {
                family = line.substr(7, line.find(' ', 7) - 7);
                // insert reports false for a name that is there already, so a family whose head
                // comes back later, with its samples in two runs, fails.
                EXPECT_TRUE(seen.insert(family).second) << family;
                continue;
            }
            if (line.empty() || line[0] == '#') continue;
            // A sample has to start with the family introduced last, so one that stands under
            // another family's head is found.
            EXPECT_EQ(line.rfind(family, 0), 0u) << line;
            // up counts the devices seen so far and is the number the next one must have. The
            // quotes on both sides keep rig1 from matching rig10. A device left out fails at the
            // next line, or at the final count if it was the last.
            if (line.rfind("rigwarden_device_up{device=\"rig", 0) == 0) {
                EXPECT_NE(line.find("\"rig" + std::to_string(up++) + "\""), std::string::npos)
                    << line;
            }
        }
        EXPECT_EQ(up, s.devices.size());
    }
}
