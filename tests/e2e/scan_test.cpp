// rigwarden-scan against minersim devices of every family on a loopback /24: what it finds,
// what it sends, what it proposes, and the bound on what it scans.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "harness.h"

using namespace harness;
using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// A /24 of loopback addresses ("127.B.0") that no other run of the tests on this machine
// uses while it is held, with nothing listening on the device port of any of them: a scan
// sweeps the whole /24, so a picked-at-random one could reach another test's devices.
class FreeNet {
  public:
    std::string net() const {
        std::string first = block_.address(0);
        return first.substr(0, first.rfind('.'));
    }

  private:
    DeviceBlock block_{250};
};

struct ScanRun {
    int status;
    std::string out, err;
};

ScanRun scan(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SCAN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Process process(argv);
    int status = process.wait(60s);
    return {status, process.out(), process.err()};
}

// The commands minersim received, as text.
std::set<std::string> commandsOf(const std::string& record) {
    std::set<std::string> commands;
    std::istringstream lines(record);
    std::string address, hex;
    while (lines >> address >> hex) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        commands.insert(bytes.substr(0, bytes.find('\0')));
    }
    return commands;
}

}  // namespace

TEST(Scan, FindsEveryFamilyWithReadCommandsOnlyAndProposesWhatRigwardenPolls) {
    TempDir files;
    FreeNet held;
    std::string net = held.net();
    MinerSim sim({"--record", files.file("record"), net + ".10:4028", net + ".20:4028=antminer",
                  net + ".30:4028=whatsminer", net + ".40:4028=garbage", net + ".50:4028=hang",
                  net + ".60:4028=blackhole"});
    ScanRun run =
        scan({"--site", "alpha", "--connect-ms", "300", "--timeout-ms", "1500", net + ".0/24"});
    ASSERT_EQ(run.status, 0) << run.err;
    json proposal = json::parse(run.out);
    std::map<std::string, std::string> types;
    for (const auto& [name, device] : proposal["asics"].items())
        types[device["address"].get<std::string>()] = device["type"].get<std::string>();
    EXPECT_EQ(types, (std::map<std::string, std::string>{
                         {net + ".10", "A1066"}, {net + ".20", "S19"}, {net + ".30", "M30S"}}))
        << run.out;
    EXPECT_EQ(proposal["mode"], "manual");
    std::string name = "alpha-" + net + "-10";
    for (char& c : name)
        if (c == '.') c = '-';
    EXPECT_EQ(proposal["asics"][name],
              json({{"type", "A1066"}, {"address", net + ".10"}, {"site", "alpha"}}))
        << run.out;
    EXPECT_NE(run.err.find("256 addresses"), std::string::npos) << run.err;
    // Nothing but the read commands went out.
    EXPECT_EQ(commandsOf(readFile(files.file("record"))),
              (std::set<std::string>{R"({"command":"version"})", R"({"cmd":"get_version"})",
                                     R"({"cmd":"devdetails"})"}));

    // The proposal as it stands is a configuration rigwarden polls.
    Server server(ServerFiles{{{"asics.json", run.out}}});
    std::map<std::string, std::string> states;
    EXPECT_TRUE(eventually(
        [&] {
            states.clear();
            json doc = json::parse(bodyOf(httpGet(server.port, "/api/devices")), nullptr, false);
            if (doc.is_object() && doc.contains("devices"))
                for (const auto& d : doc["devices"])
                    states[d.value("type", "")] = d.value("state", "");
            return states == std::map<std::string, std::string>{
                                 {"A1066", "ok"}, {"S19", "ok"}, {"M30S", "ok"}};
        },
        20s))
        << json(states).dump();
}

TEST(Scan, MergingKeepsEveryDeviceAndMemberThatWasThere) {
    TempDir files;
    FreeNet held;
    std::string net = held.net();
    MinerSim sim({net + ".10:4028", net + ".20:4028=antminer"});
    std::string before = R"({"interval": 30, "mode": "manual", "asics": {)"
                         R"("zz-old": {"type": "A1066", "address": ")" +
                         net +
                         R"(.10", "rack": "r1"},)"
                         R"("x20": {"type": "X9", "address": "192.0.2.9"}}, "later": [1]})";
    files.write("asics.json", before);
    ScanRun run = scan({"--merge", files.file("asics.json"), "--name", "x{last}", "--connect-ms",
                        "300", net + ".0/24"});
    ASSERT_EQ(run.status, 0) << run.err;
    ordered_json merged = ordered_json::parse(run.out), was = ordered_json::parse(before);
    // The address already listed is not added again; a taken name gets a suffix; the order
    // and the members of the file stay.
    ordered_json want = was;
    want["asics"]["x20-2"] = {{"type", "S19"}, {"address", net + ".20"}};
    EXPECT_EQ(merged, want) << run.out;
    EXPECT_EQ(readFile(files.file("asics.json")), before);  // the file itself is not written

    files.write("broken.json", R"({"asics": [1]})");
    ScanRun broken = scan({"--merge", files.file("broken.json"), net + ".10"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
}

TEST(Scan, RefusesRangesBeyondItsBoundUnlessAsked) {
    FreeNet held;
    const std::string net = held.net(), b = net.substr(0, net.rfind('.'));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{b + ".0.0/16"}, 2, "the ranges hold more than 4096 addresses"},
        {{"--max-addresses", "100", b + ".0.0/25", b + ".1.0/25"}, 2, "more than 100"},
        {{"--max-addresses", "300", net + ".0/24"}, 0, "256 addresses"},
        {{net + ".9-" + net + ".1"}, 2, "range ends before it starts"},
        {{net + ".0/33"}, 2, "bad prefix"},
        {{}, 2, "no range to scan"},
    };
    for (const Case& c : cases) {
        ScanRun run = scan(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}
