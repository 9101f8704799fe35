/*
 * Feeds device replies, from fixture files and written inline, through reading and judging, and
 * compares the state, reasons and figures that come out. A case builds a DeviceReading, sets its
 * type, lets the reader fill in the figures and calls judgeDevice last, since the reasons follow
 * from what was read. The helpers turn a reading into JSON so that a fixture table can state its
 * figures under the keys of /api/devices, with null for an unknown one. One test renders the whole
 * fixture fleet and compares it with recorded files; others try the decimal parser and the JSON
 * repair directly.
 */
#include "device/device_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device/device_render.h"
#include "device/device_types.h"
#include "device/reply_reading.h"

using nlohmann::json;

namespace {

// Binary mode keeps zero bytes and line ends as they are. A file that cannot be opened gives an
// empty string and no error, so a caller for which that matters has to look for it, as the
// rendering test does.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Null means that the figure is unknown, which the table can then tell from a real 0: sameFigure
// finds null and 0 unequal because their JSON types differ.
json optionalJson(const std::optional<double>& value) {
    return value ? json(*value) : json(nullptr);
}

std::vector<std::string> texts(const std::vector<SharedText>& held) {
    return {held.begin(), held.end()};
}

json textOrNull(std::string_view text) {
    return text.empty() ? json(nullptr) : json(text);
}

// A figure of reading under its /api/devices key ("temperature.max" for nested ones), so the
// table's figures mean the same here as in the end-to-end and the browser tests.
json figure(const DeviceReading& r, const std::string& key) {
    if (key == "hashrate") return optionalJson(r.currentHashrate);
    if (key == "average") return optionalJson(r.averageHashrate);
    if (key == "accepted") return optionalJson(r.accepted);
    if (key == "rejected") return optionalJson(r.rejected);
    if (key == "hardwareErrors") return optionalJson(r.hardwareErrors);
    if (key == "difficultyAccepted") return optionalJson(r.difficultyAccepted);
    if (key == "difficultyRejected") return optionalJson(r.difficultyRejected);
    if (key == "hardwarePercent") return optionalJson(r.hardwarePercent);
    if (key == "rejectedPercent") return optionalJson(r.rejectedPercent);
    if (key == "uptime") return optionalJson(r.uptimeSeconds);
    if (key == "status") return textOrNull(r.status);
    if (key == "message") return textOrNull(r.statusMessage);
    if (key == "temperature.inlet") return optionalJson(r.temperatureInlet);
    if (key == "temperature.max") return optionalJson(r.temperatureMax);
    if (key == "temperature.avg") return optionalJson(r.temperatureAvg);
    if (key == "boardsWorking") return r.boardsWorking ? json(*r.boardsWorking) : json(nullptr);
    if (key == "boardsExpected") return r.boardsExpected ? json(*r.boardsExpected) : json(nullptr);
    if (key == "fanDuty") return optionalJson(r.fanDuty);
    if (key == "power.fault") return optionalJson(r.powerFault);
    if (key == "power.watts") return optionalJson(r.powerWatts);
    if (key == "firmware") return r.firmware.str();
    if (key == "model") return r.model.str();
    if (key == "program") return r.program.str();
    if (key == "nominal") return optionalJson(r.nominalHashrate);
    if (key == "ofNominal") return optionalJson(r.hashrateOfNominal);
    if (key == "temperature.environment") return optionalJson(r.temperatureEnvironment);
    if (key == "mac") return r.mac.str();
    json list = json::array();
    if (key == "windows")
        for (const HashrateWindow& w : r.hashrates)
            list.push_back({{"window", w.window.str()},
                            {"seconds", w.seconds},
                            {"hashrate", w.hashesPerSecond}});
    else if (key == "boards")
        for (const HashBoard& b : r.boards) {
            // The first four members are always written, null when unknown, while chips and
            // failedChips appear only when the board has them. sameFigure compares the sizes of
            // objects, so a table entry has to list chips exactly when the reply gives them.
            list.push_back({{"index", b.index},
                            {"hashrate", optionalJson(b.hashesPerSecond)},
                            {"max", optionalJson(b.temperatureMax)},
                            {"avg", optionalJson(b.temperatureAvg)}});
            if (b.chips) list.back()["chips"] = *b.chips;
            if (b.failedChips) list.back()["failedChips"] = *b.failedChips;
        }
    else if (key == "fans")
        for (const Fan& f : r.fans) {
            list.push_back({{"index", f.index}, {"rpm", f.rpm}});
            if (!f.place.empty()) list.back()["place"] = f.place.str();
        }
    else if (key == "pools")
        for (const Pool& p : r.pools)
            list.push_back({{"index", p.index},
                            {"url", p.url.str()},
                            {"user", p.user.str()},
                            {"status", p.status.str()},
                            {"alive", p.alive},
                            {"active", p.active},
                            {"priority", optionalJson(p.priority)},
                            {"lastShare", optionalJson(p.lastShareTime)}});
    else
        ADD_FAILURE() << "the table names an unknown figure " << key;
    return list;
}

// Equal, numbers within a relative 1e-9 (MH/s and GH/s are scaled to H/s).
bool sameFigure(const json& want, const json& got) {
    // Numbers are compared before the types, because 74 parsed from the table is an integer and
    // the reading's 74.0 is a floating-point value. The tolerance is 1e-9 of the wanted value but
    // at least 1e-9: 81000 H/s for 8.1e13, and 1e-9 when 0 is wanted.
    if (want.is_number() && got.is_number()) {
        double a = want.get<double>(), b = got.get<double>();
        return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), 1.0);
    }
    // With equal sizes, looking up each wanted member in got is enough for objects: a surplus
    // member of got would have made the sizes differ. For arrays it keeps got[i] in range.
    if (want.type() != got.type() || want.size() != got.size()) return false;
    if (want.is_array()) {
        for (size_t i = 0; i < want.size(); ++i)
            if (!sameFigure(want[i], got[i])) return false;
        return true;
    }
    if (want.is_object()) {
        for (const auto& [key, value] : want.items())
            if (!got.contains(key) || !sameFigure(value, got[key])) return false;
        return true;
    }
    return want == got;
}

DeviceReading judged(std::string_view reply) {
    DeviceReading reading;
    reading.type = "A1066";
    readDeviceReply(reply, reading);
    judgeDevice(reading);
    return reading;
}

// A fixture's replies as its type's poll gets them: one file for a type that joins its
// commands, else one per command ("replies": {"summary": FILE, ...}), each ended by the zero
// byte the device sends when zeroEnd.
DeviceReading judgedFixture(const json& fixture, bool zeroEnd) {
    const DeviceType* type = findDeviceType(fixture.value("type", "A1066"));
    if (!type) {
        ADD_FAILURE() << "the fixture's type is no row of the table";
        return {};
    }
    std::string dir = std::string(FIXTURES_DIR) + "/devices/";
    // push_back on a deque leaves the existing elements where they are, so an answer that refers
    // to an earlier text stays valid while later ones are added. A vector could move its strings
    // when it grows.
    std::deque<std::string> texts;
    std::vector<CommandAnswer> answers;
    for (size_t c = 0; c < pollCommandCount(*type); ++c) {
        std::string_view command = type->commands[c].name;
        // With "replies", a command that the fixture does not list gets an empty file name and so
        // an empty answer. With "reply", the same file serves each command of the type.
        std::string file = fixture.contains("replies")
                               ? fixture["replies"].value(std::string(command), "")
                               : fixture["reply"].get<std::string>();
        texts.push_back(file.empty() ? "" : readFile(dir + file));
        if (zeroEnd) texts.back().push_back('\0');
        answers.push_back({command, texts.back()});
    }
    DeviceReading reading;
    reading.type = type->key;
    type->read(answers, reading);
    judgeDevice(reading);
    return reading;
}

}  // namespace

TEST(DeviceReading, EveryFixtureGivesItsStateReasonsAndFigures) {
    json table = json::parse(readFile(std::string(FIXTURES_DIR) + "/devices.json"));
    ASSERT_GE(table.size(), 25u);
    for (const json& fixture : table) {
        SCOPED_TRACE(fixture["name"].get<std::string>());
        // The device ends its reply with a zero byte, and the poller may hand it on.
        for (bool zeroEnd : {false, true}) {
            DeviceReading reading = judgedFixture(fixture, zeroEnd);
            const json& expected = fixture["expected"];
            EXPECT_EQ(deviceStateName(reading.state), expected["state"].get<std::string>());
            EXPECT_EQ(texts(reading.reasons), expected["reasons"].get<std::vector<std::string>>());
            EXPECT_EQ(reading.answered ? 1 : 0, expected["up"].get<int>());
            for (const auto& [key, want] : expected["figures"].items())
                EXPECT_TRUE(sameFigure(want, figure(reading, key)))
                    << key << ": want " << want << ", got " << figure(reading, key);
            EXPECT_LE(reading.hashrates.size(), kMaxHashrateWindows);
            EXPECT_LE(reading.boards.size(), kMaxBoards);
            EXPECT_LE(reading.fans.size(), kMaxFans);
            EXPECT_LE(reading.pools.size(), kMaxPools);
            // Texts go to labels, console lines and the page as they are.
            EXPECT_NO_THROW(json(reading.statusMessage).dump());
            // dump() throws on invalid UTF-8 by default, so a pool text that kept a broken byte of
            // the reply would fail here.
            for (const Pool& pool : reading.pools)
                EXPECT_NO_THROW(json(pool.url + pool.user).dump());
        }
    }
}

// Every fixture's reading as /api/devices and /metrics write it, byte for byte as recorded in
// tests/fixtures/rendered: how a reading is held may change, what operators get may not.
// RIGWARDEN_RECORD_RENDERING=1 writes the recording afresh (for a deliberate change of the
// texts, to be read in the diff).
TEST(DeviceReading, EveryFixtureRendersAsRecorded) {
    json table = json::parse(readFile(std::string(FIXTURES_DIR) + "/devices.json"));
    FleetSnapshot snapshot;
    snapshot.time = 1766239200;
    snapshot.intervalSeconds = 10;
    snapshot.pollSeconds = 1.5;
    snapshot.lastSuccessTime = 1766239199;
    for (const json& fixture : table) {
        DeviceReading reading = judgedFixture(fixture, true);
        reading.name = fixture["name"].get<std::string>();
        // The size before the push is the device's position, so the first gets an address ending
        // in 1. By the same count the racks alternate: position 0 has none, position 1 has r2, and
        // the recording holds both forms.
        reading.address = "192.0.2." + std::to_string(snapshot.devices.size() + 1);
        reading.site = "north";
        reading.rack = snapshot.devices.size() % 2 ? "r2" : "";
        reading.pollSeconds = 0.25;
        if (reading.answered) reading.lastReplyTime = 1766239199.5;
        snapshot.devices.push_back(std::move(reading));
    }
    // Sorts by name after the addresses and racks were given, so these still follow the order of
    // the table: a fixture inserted in its middle changes the recorded addresses of those behind
    // it.
    std::sort(snapshot.devices.begin(), snapshot.devices.end(),
              [](const DeviceReading& a, const DeviceReading& b) { return a.name < b.name; });
    snapshot.events.push_back({1766239190, "hot", std::nullopt, DeviceState::Degraded, "hot"});
    snapshot.metrics.all = true;
    std::string dir = std::string(FIXTURES_DIR) + "/rendered/";
    const std::pair<const char*, std::string> texts[] = {
        {"devices.json", renderDevicesJson(snapshot)}, {"metrics.txt", renderMetrics(snapshot)}};
    for (const auto& [file, text] : texts) {
        SCOPED_TRACE(file);
        // When recording, the file is written and then read back, so the comparison below holds in
        // that run and shows nothing about a change. The temporary stream closes at the end of the
        // statement, before the file is read.
        if (std::getenv("RIGWARDEN_RECORD_RENDERING") != nullptr)
            std::ofstream(dir + file, std::ios::binary) << text;
        std::string recorded = readFile(dir + file);
        ASSERT_FALSE(recorded.empty());
        // EXPECT_TRUE on the comparison, and not EXPECT_EQ, keeps two whole documents out of a
        // failure message. It gives the offset of the first difference; when one text is the start
        // of the other, that is the length of the shorter.
        EXPECT_TRUE(text == recorded)
            << "first difference at byte "
            << std::mismatch(text.begin(), text.end(), recorded.begin(), recorded.end()).first -
                   text.begin();
    }
}

TEST(DeviceReading, TakesOnlyPlainDecimalsWithinTheirBounds) {
    // Several cases come in pairs around a bound, which itself is still accepted. MHS is scaled by
    // 1e6, so 10000000000 gives 1e16 H/s and 10000000000.1 is unreadable. Counts end at
    // 9007199254740992, which is 2 to the power 53, up to which a double holds each whole number.
    // An empty value or an unknown window such as 5x or 0s is no figure but is not named as
    // unreadable either.
    struct Case {
        std::string field;  // a SUMMARY field, or a bracketed MM ID0 value when it has "["
        std::string figure;
        std::optional<double> want;
        std::string unreadable;  // the key named unreadable, "" when none
    } cases[] = {
        {"MHS 5s=12.5", "hashrate", 12.5e6, ""},
        {"MHS 5s= 7 ", "hashrate", 7e6, ""},
        {"MHS 5s=.5", "hashrate", 0.5e6, ""},
        {"MHS 5s=", "hashrate", {}, ""},
        {"MHS 5s=-1", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=+5", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=1e3", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=0x10", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=inf", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=nan", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=1.2.3", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=12 MH", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=12\x01", "hashrate", {}, "MHS 5s"},
        {"MHS 5s=10000000000", "hashrate", 1e16, ""},
        {"MHS 5s=10000000000.1", "hashrate", {}, "MHS 5s"},
        {"MHS 5x=12", "hashrate", {}, ""},
        {"MHS 0s=12", "hashrate", {}, ""},
        {"Accepted=9007199254740992", "accepted", 9007199254740992.0, ""},
        {"Accepted=9007199254741000", "accepted", {}, "Accepted"},
        {"Accepted=" + std::string(60, '1'), "accepted", {}, "Accepted"},
        {"Device Hardware%=100", "hardwarePercent", 100, ""},
        {"Device Hardware%=100.01", "hardwarePercent", {}, "Device Hardware%"},
        {"Temp[-40]", "temperature.inlet", -40, ""},
        {"Temp[-41]", "temperature.inlet", {}, "Temp"},
        {"Tmax[200]", "temperature.max", 200, ""},
        {"TMax[74] Tmax[99]", "temperature.max", 74, ""},
        {"TMax[200.5]", "temperature.max", {}, "TMax"},
        {"FanR[55%]", "fanDuty", 0.55, ""},
        {"FanR[101%]", "fanDuty", {}, "FanR"},
        {"PS[0 1217 1279 221 20000 1280]", "power.watts", 20000, ""},
        {"PS[0 1217 1279 221 20001 1280]", "power.watts", {}, "PS"},
        {"PS[-1 1217 1279 221 2834 1280]", "power.fault", {}, "PS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        bool bracketed = c.field.find('[') != std::string::npos;
        // A bracketed value goes into the estats answer of a joined reply, where the summary has a
        // valid MHS 5s of its own. A plain field is the only one of its summary, so nothing else
        // can supply the figure or be named as unreadable.
        std::string reply =
            bracketed
                ? "CMD=summary|STATUS=S|SUMMARY,MHS 5s=1|CMD=estats|STATUS=S|STATS=0,MM ID0=" +
                      c.field + "|"
                : "STATUS=S,When=1766239200|SUMMARY," + c.field + "|";
        DeviceReading reading = judged(reply);
        EXPECT_TRUE(sameFigure(c.want ? json(*c.want) : json(nullptr), figure(reading, c.figure)))
            << figure(reading, c.figure);
        std::vector<std::string> unreadable;
        if (!c.unreadable.empty()) unreadable.push_back(c.unreadable);
        EXPECT_EQ(texts(reading.unreadable), unreadable);
    }
    // A fan beyond any fan's speed is no fan; the others stay.
    DeviceReading fans = judged(
        "CMD=summary|STATUS=S|SUMMARY,MHS 5s=1|CMD=estats|STATUS=S|STATS=0,MM ID0=Fan1[30000] "
        "Fan2[30001]|");
    EXPECT_TRUE(sameFigure(json::parse(R"([{"index":1,"rpm":30000}])"), figure(fans, "fans")));
    EXPECT_EQ(texts(fans.reasons), std::vector<std::string>{"unreadable Fan2"});
}

// The stats section splits at its outer commas only: a comma inside a bracket is part of its
// value, and a stray bracket of a broken or hostile reply moves no later field.
TEST(DeviceReading, SplitsTheStatsSectionAtItsOuterCommasOnly) {
    // A closing bracket without an opening one leaves the split as it was, so ID=A]]]] still ends
    // at its comma and Temp[24] is read. A Temp whose own bracket is not closed is unreadable. In
    // ID=[,MM ID0=Temp[29] the open bracket makes the module's text part of the ID, so there is no
    // inlet and nothing to call unreadable.
    struct Case {
        std::string stats;
        std::optional<double> inlet;
        std::vector<std::string> unreadable;
    } cases[] = {
        {"STATS=0,MM ID0=SYSTEMSTATU[Work: In Work, Hash Board: 3 ] Temp[26]", 26, {}},
        {"STATS=0,ID=AV]A10,MM ID0=Temp[25]", 25, {}},
        {"STATS=0,ID=A]]]],Elapsed=5,MM ID0=Temp[24]", 24, {}},
        {"STATS=0,MM ID0=Ver[a[b] Temp[27]", 27, {}},
        {"STATS=0,MM ID0=Temp[28,ID=X", {}, {"Temp"}},
        {"STATS=0,ID=[,MM ID0=Temp[29]", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stats);
        DeviceReading reading =
            judged("CMD=summary|STATUS=S|SUMMARY,MHS 5s=1|CMD=estats|STATUS=S|" + c.stats + "|");
        EXPECT_TRUE(sameFigure(c.inlet ? json(*c.inlet) : json(nullptr),
                               figure(reading, "temperature.inlet")))
            << figure(reading, "temperature.inlet");
        EXPECT_EQ(texts(reading.unreadable), c.unreadable);
    }
}

// A figure's value is the double nearest to its decimal, whether or not it is read without
// strtod: the sums, the alerts and the counters' continuity all compare these bits.
TEST(DeviceReading, ReadsEveryDecimalToTheNearestDouble) {
    // The list covers signs and missing digits on either side of the point, numbers around 2 to
    // the power 53, more digits than a double can hold, and leading zeros. 9007199254740993 lies
    // halfway between two doubles and rounds to the even one, 9007199254740992.
    const char* decimals[] = {
        "0",
        "-0",
        "0.",
        ".5",
        "-.5",
        "5.",
        "0.1",
        "0.3",
        "79369297.94",
        "4674502656.00000000",
        "0.0005",
        "9007199254740991",
        "9007199254740992",
        "9007199254740993",
        "900719925474099.3",
        "7.975688580288811244",
        "588.46844016168749545",
        "0.0000000000000000000001",
        "0.00000000000000000000001",
        "1.0000000000000000000001",
        "123456789012345678901234567890",
        "-2.5000000000000000001",
        "000000000000000000000012.5",
    };
    for (const char* text : decimals) {
        SCOPED_TRACE(text);
        std::optional<double> read = replies::plainDecimal(text);
        ASSERT_TRUE(read.has_value());
        double nearest = std::strtod(text, nullptr);
        // Comparing the bytes is stricter than ==, which calls -0 and 0 equal and would miss a
        // lost sign.
        EXPECT_EQ(std::memcmp(&*read, &nearest, sizeof nearest), 0) << *read << " " << nearest;
    }
}

TEST(DeviceReading, ReadsTheJsonFormByTheTextFormsRules) {
    // The accepted count gives the summary one figure that can be read, so that a bad hashrate
    // shows up as its own reason and not as a reply that is not readable.
    const std::string head = R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Accepted":1,)";
    // The first of two equal keys counts: 5 is taken and the -1 behind it is not even called
    // unreadable. A number in quotes reads like one without. The last case nests 5000 arrays in a
    // member that is not used, which may cost neither the hashrate nor a reason.
    struct Case {
        std::string fields;
        std::optional<double> hashrate;
        std::vector<std::string> reasons;
    } cases[] = {
        {R"("MHS 5s":5,"MHS 5s":-1)", 5e6, {}},
        {R"("MHS 5s":"12.5")", 12.5e6, {}},
        {R"("MHS 5s":-240000000)", {}, {"unreadable MHS 5s"}},
        {R"("MHS 5s":1e308)", {}, {"unreadable MHS 5s"}},
        {R"("MHS 5s":"0x10")", {}, {"unreadable MHS 5s"}},
        {R"("MHS 5s":7,"x":)" + std::string(5000, '[') + std::string(5000, ']'), 7e6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        DeviceReading reading = judged(head + c.fields + "}]}");
        EXPECT_EQ(reading.currentHashrate, c.hashrate);
        EXPECT_EQ(texts(reading.reasons), c.reasons);
    }
}

TEST(DeviceReading, JudgesAtTheThresholdsEdges) {
    // When is the device's own clock, and the age of the last share is counted from it: 1766239200
    // - 1766238300 = 900 s is still fine, 901 s gives "no share for 15 min".
    const std::string summary = "CMD=summary|STATUS=S,When=1766239200|SUMMARY,";
    const std::string module = "|CMD=estats|STATUS=S|STATS=0,MM ID0=";
    const std::string pools = "|CMD=pools|STATUS=S|POOL=0,Status=Alive,Last Share Time=";
    // A value on the limit gives no reason, one just beyond it does. The share of the average is
    // cut, not rounded: 79.9 of 100 is reported as 79 %. By difficulty 6 of 94 + 6 is 6 %
    // rejected, while 50 rejected against 100 accepted shares give no reason. The board cases
    // expect three boards, so a count of 2 with three MGHS values misses board 3 alone.
    struct Case {
        std::string reply;
        std::vector<std::string> reasons;
    } cases[] = {
        {summary + "MHS 5s=80,MHS av=100|", {}},
        {summary + "MHS 5s=79.9,MHS av=100|", {"hashrate 79 % of average"}},
        {summary + "MHS 5s=1,Device Hardware%=1.00|", {}},
        {summary + "MHS 5s=1,Device Hardware%=1.01|", {"hardware errors 1.01 %"}},
        {summary + "MHS 5s=1,Device Rejected%=2|", {}},
        // Without the device's own figure, by difficulty; never by the share counts.
        {summary + "MHS 5s=1,Accepted=100,Rejected=50,Difficulty Accepted=94,"
                   "Difficulty Rejected=6|",
         {"rejected 6 %"}},
        {summary + "MHS 5s=1,Accepted=100,Rejected=50|", {}},
        {summary + "MHS 5s=1" + module + "TMax[90] Temp[40]|", {}},
        {summary + "MHS 5s=1" + module + "TMax[90.5] Temp[40.25]|",
         {"TMax 90.5 °C above 90 °C", "inlet 40.25 °C above 40 °C"}},
        {summary + "MHS 5s=1" + pools + "1766238300|", {}},
        {summary + "MHS 5s=1" + pools + "1766238299|", {"no share for 15 min"}},
        {summary + "MHS 5s=1" + module + "MGHS[1 1 1 1]|", {}},
        {summary + "MHS 5s=1" + module + "SYSTEMSTATU[Work: In Work, Hash Board: 0 ]|",
         {"board 1 of 3 missing", "board 2 of 3 missing", "board 3 of 3 missing"}},
        {summary + "MHS 5s=1" + module + "MGHS[1 1 1] SYSTEMSTATU[Work: In Work, Hash Board: 2 ]|",
         {"board 3 of 3 missing"}},
        // A command the device refused gives nothing, whatever follows its status.
        {summary + "MHS 5s=1|CMD=pools|STATUS=E,Msg=Access denied|POOL=0,Status=Dead|", {}},
        {"CMD=summary|STATUS=F,Msg=|", {"status F"}},
        // A summary with nothing to trust is no reading, whatever its status says.
        {"STATUS=S,When=\xff|SUMMARY,MHS av=\xe2\x82,Found Blocks=0|", {"reply not readable"}},
        {"CMD=summary|STATUS=W,Msg=" + std::string(200, 'x') + "|SUMMARY,MHS 5s=1|",
         {std::string(120, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(texts(judged(c.reply).reasons), c.reasons);
    }
}

TEST(DeviceReading, JudgesTheExchangeAndTheTypeBeforeAnyReply) {
    // A type that is not in the table wins over a failed exchange: the last case has Refused and
    // still ends as not polled. Its bytes 0x01 and 0xFF each become U+FFFD, so the reason is valid
    // UTF-8 without a control byte.
    struct Case {
        std::string type;
        ExchangeFailure failure;
        std::string detail;
        DeviceState state;
        std::string reason;
    } cases[] = {
        {"A1066", ExchangeFailure::NameNotResolved, "", DeviceState::Unreachable,
         "name not resolved"},
        {"A1066", ExchangeFailure::Refused, "", DeviceState::Unreachable, "connection refused"},
        {"A1066", ExchangeFailure::ConnectTimedOut, "", DeviceState::Unreachable,
         "connect timed out"},
        {"A1066", ExchangeFailure::ConnectFailed, "", DeviceState::Unreachable, "connect failed"},
        {"A1066", ExchangeFailure::ConnectFailed, "No route to host", DeviceState::Unreachable,
         "connect failed: No route to host"},
        {"A1066", ExchangeFailure::ClosedWithoutReply, "", DeviceState::Unreachable,
         "closed without a reply"},
        {"A1066", ExchangeFailure::ReplyTimedOut, "", DeviceState::Unreachable, "reply timed out"},
        {"a1066", ExchangeFailure::None, "", DeviceState::NotPolled,
         "type \"a1066\" is not a known device type"},
        {"A\x01\xff", ExchangeFailure::Refused, "", DeviceState::NotPolled,
         "type \"A\xEF\xBF\xBD\xEF\xBF\xBD\" is not a known device type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        DeviceReading reading;
        reading.type = c.type;
        reading.failure = c.failure;
        reading.failureDetail = c.detail;
        judgeDevice(reading);
        EXPECT_EQ(reading.state, c.state);
        EXPECT_EQ(texts(reading.reasons), std::vector<std::string>{c.reason});
    }
}

TEST(DeviceReading, ReadingAgainForgetsTheLastReply) {
    DeviceReading reading;
    // Name and type belong to the caller and stay through both reads. What the first reply gave
    // has to go, or the refused device would still show the hashrate, pools and firmware of its
    // last good answer.
    reading.name = "rack1-a";
    reading.type = "A1066";
    readDeviceReply(readFile(std::string(FIXTURES_DIR) + "/devices/healthy.reply"), reading);
    readDeviceReply("STATUS=E,Msg=Invalid command|", reading);
    judgeDevice(reading);
    EXPECT_EQ(reading.name, "rack1-a");
    EXPECT_EQ(texts(reading.reasons), std::vector<std::string>{"Invalid command"});
    EXPECT_FALSE(reading.currentHashrate);
    EXPECT_TRUE(reading.pools.empty());
    EXPECT_TRUE(reading.firmware.empty());
}

TEST(DeviceReading, RepairsTheJsonThatDevicesBreakAndNothingElse) {
    // The repairs are a comma put between two values that lack one, a comma dropped before a
    // closing bracket or brace, and a line break inside a string turned into a space. The last two
    // cases are valid already and have to come back unchanged.
    struct Case {
        std::string_view text, repaired;
    } cases[] = {
        {R"({"STATS":[{"a":1}{"b":2}]})", R"({"STATS":[{"a":1},{"b":2}]})"},
        {R"({"a":1,"b":[1,2,],})", R"({"a":1,"b":[1,2]})"},
        {"{\"v\":\"20200725.18\nREL\"}", "{\"v\":\"20200725.18 REL\"}"},
        {R"({"a":3410"b":"x""c":true"d":null})", R"({"a":3410,"b":"x","c":true,"d":null})"},
        // Inside strings nothing is touched: neither "}{" nor an escaped quote nor ",}".
        {R"({"s":"}{ ,} \"q\" ","e":""})", R"({"s":"}{ ,} \"q\" ","e":""})"},
        {R"({"n":-1.5e3 , "m":[ ] })", R"({"n":-1.5e3 , "m":[ ] })"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replies::repairJson(c.text), c.repaired) << c.text;
        // With exceptions switched off, parse returns a discarded value for invalid JSON, so this
        // checks that the repaired text, expected or not, can be parsed.
        EXPECT_FALSE(json::parse(replies::repairJson(c.text), nullptr, false).is_discarded());
    }
}
