// A mixed fleet: Antminers and Whatsminers beside the Avalons, as minersim answers for each
// family, polled by the fleet poller one exchange per command and judged by one model.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device/device_types.h"
#include "device/miner_client.h"
#include "harness.h"

using namespace harness;
using nlohmann::json;

namespace {

std::string ask(const std::string& address, const std::string& command) {
    int fd = connectTo(4028, address);
    sendAll(fd, command + std::string(1, '\0'));
    std::string reply = readUntilClose(fd, 5s);
    close(fd);
    return reply;
}

std::string hexOf(std::string_view bytes) {
    std::ostringstream hex;
    for (char c : bytes) hex << "0123456789abcdef"[(c >> 4) & 15] << "0123456789abcdef"[c & 15];
    return hex.str();
}

// Connections per address and command from minersim's record.
std::map<std::string, std::map<std::string, int>> commandsOf(const std::string& record) {
    std::map<std::string, std::map<std::string, int>> counts;
    std::istringstream lines(record);
    std::string address, bytes;
    while (lines >> address >> bytes) ++counts[address.substr(0, address.find(':'))][bytes];
    return counts;
}

// The devices that have been asked by now, by name.
std::map<std::string, json> devicesByName(const Server& server) {
    std::map<std::string, json> devices;
    json snapshot = json::parse(bodyOf(httpGet(server.port, "/api/devices")), nullptr, false);
    if (snapshot.is_object() && snapshot.value("time", 0.0) > 0)
        for (const auto& d : snapshot["devices"])
            if (d.value("state", "") != "pending") devices[d.value("name", "")] = d;
    return devices;
}

std::string config(const std::vector<std::pair<std::string, std::string>>& nameTypeAddress) {
    json asics = json::object();
    for (const auto& [name, typeAddress] : nameTypeAddress) {
        size_t at = typeAddress.find('@');
        asics[name] = {{"type", typeAddress.substr(0, at)},
                       {"address", typeAddress.substr(at + 1)}};
    }
    return json{{"mode", "manual"}, {"interval", 2}, {"asics", asics}}.dump();
}

}  // namespace

TEST(Families, EachFamilyAnswersItsOwnCommandWordsAndEnvelope) {
    std::string antminer = freeDeviceAddress(), whatsminer = freeDeviceAddress();
    MinerSim sim({antminer + ":4028=antminer", whatsminer + ":4028=whatsminer"});
    // The Antminer's stats: two objects with no comma between them; joined commands refused.
    EXPECT_NE(ask(antminer, R"({"command":"stats"})").find(R"("Type":"Antminer S19"}{"STATS":0,)"),
              std::string::npos);
    EXPECT_NE(ask(antminer, R"({"command":"summary+pools"})").find(R"("STATUS":"E")"),
              std::string::npos);
    EXPECT_NE(ask(antminer, R"({"command":"pools"})").find(R"("Last Share Time":"0:00:)"),
              std::string::npos);
    // The Whatsminer: plain version is an invalid command, get_version the 2.0.5 envelope.
    std::string version = ask(whatsminer, R"({"cmd":"version"})");
    EXPECT_EQ(version.rfind(R"({"STATUS":"E",)", 0), 0u) << version;
    EXPECT_NE(version.find(R"("Msg":"invalid cmd")"), std::string::npos) << version;
    std::string getVersion = ask(whatsminer, R"({"cmd":"get_version"})");
    EXPECT_NE(getVersion.find(R"("Msg":{"api_ver":"2.0.5","fw_ver":)"), std::string::npos)
        << getVersion;
    EXPECT_NE(ask(whatsminer, R"({"cmd":"summary"})").find(R"("Factory GHS":88000,)"),
              std::string::npos);
}

TEST(Families, AMixedFleetIsPolledOncePerCommandAndJudgedByOneModel) {
    TempDir files;
    std::string avalon = freeDeviceAddress(), s19 = freeDeviceAddress(), m30s = freeDeviceAddress();
    MinerSim sim({"--record", files.file("record"), avalon + ":4028",
                  s19 + ":4028=antminer,failedchips", m30s + ":4028=whatsminer,boarddown"});
    // An optional family asked for by name and a collector, beside the default families.
    Server server(
        ServerFiles{{{"asics.json", withMetrics(config({{"avalon", "A1066@" + avalon},
                                                        {"s19", "S19@" + s19},
                                                        {"m30s", "M30S@" + m30s}}),
                                                R"(["rigwarden_device_hashrate_nominal_ratio",
                                                "boards"])")}}});
    std::map<std::string, json> devices;
    ASSERT_TRUE(eventually(
        [&] {
            devices = devicesByName(server);
            return devices.size() == 3;
        },
        15s));
    const json& a = devices["s19"];
    EXPECT_EQ(a["state"], "degraded") << a;
    EXPECT_EQ(a["reasons"], json::array({"3 failed chips on board 2"})) << a;
    EXPECT_EQ(a["typeName"], "Antminer S19");
    EXPECT_EQ(a["boards"][1]["failedChips"], 3);
    EXPECT_NEAR(a.value("ofNominal", 0.0), 100, 15) << a;
    const json& w = devices["m30s"];
    EXPECT_EQ(w["state"], "degraded") << w;
    EXPECT_NE(w["reasons"].dump().find("board 2 of 3 not hashing"), std::string::npos) << w;
    EXPECT_NE(w["reasons"].dump().find("% of nominal"), std::string::npos) << w;
    EXPECT_EQ(w["fans"][0]["place"], "in");
    EXPECT_EQ(devices["avalon"]["state"], "ok") << devices["avalon"];

    std::string metrics = bodyOf(httpGet(server.port, "/metrics"));
    EXPECT_NE(metrics.find("rigwarden_device_hashrate_nominal_ratio{device=\"s19\"} "),
              std::string::npos);
    EXPECT_NE(metrics.find("rigwarden_board_failed_chips{device=\"s19\",board=\"2\"} 3\n"),
              std::string::npos);
    EXPECT_NE(
        metrics.find("rigwarden_board_hashrate_hashes_per_second{device=\"m30s\",board=\"2\"} 0\n"),
        std::string::npos)
        << metrics;
    // An optional family not asked for is left out; a default one is there.
    EXPECT_EQ(metrics.find("rigwarden_device_accepted_shares_total{"), std::string::npos);
    EXPECT_NE(metrics.find("rigwarden_device_hashrate_current_hashes_per_second{device=\"s19\"} "),
              std::string::npos);
    // /api/getstats polls the Avalons only, as it always has.
    json stats = json::parse(bodyOf(httpGet(server.port, "/api/getstats")));
    EXPECT_EQ(stats["asics"].size(), 1u) << stats;
    EXPECT_TRUE(stats["asics"].contains("avalon")) << stats;

    // Every command of a device's type once per cycle, each in an exchange of its own.
    std::this_thread::sleep_for(4s);
    auto counts = commandsOf(readFile(files.file("record")));
    for (const auto& [address, key] : {std::pair{s19, "S19"}, std::pair{m30s, "M30S"}}) {
        const DeviceType& type = *findDeviceType(key);
        ASSERT_EQ(counts[address].size(), pollCommandCount(type)) << address;
        int cycles = counts[address].begin()->second;
        EXPECT_GE(cycles, 2) << address;
        for (size_t c = 0; c < pollCommandCount(type); ++c) {
            std::string wire(type.commands[c].wire);
            int n = counts[address][hexOf(wire + std::string(1, '\0'))];
            EXPECT_GE(n, cycles - 1) << address << " " << wire;
            EXPECT_LE(n, cycles + 1) << address << " " << wire;
        }
    }
}

TEST(Families, ADeviceThatHangsOnItsSecondCommandCostsOneBound) {
    std::string hung = freeDeviceAddress();
    MinerSim sim({hung + ":4028=antminer,hangon=stats"});
    Server server(ServerFiles{{{"asics.json", config({{"hung", "S19@" + hung}})}}});
    std::map<std::string, json> devices;
    ASSERT_TRUE(eventually(
        [&] {
            devices = devicesByName(server);
            return devices.size() == 1;
        },
        40s));
    const json& d = devices["hung"];
    EXPECT_EQ(d["state"], "unreachable") << d;
    EXPECT_EQ(d["reasons"], json::array({"reply timed out"})) << d;
    // The device serves one connection at a time: pools and version wait behind the hung
    // stats, and all end with the one bound.
    double bound = std::chrono::duration<double>(kMinerExchangeTimeout).count();
    EXPECT_NEAR(d.value("pollSeconds", 0.0), bound, 1.0) << d;
}
