// minersim speaks the devices' API as the devices do: fields, formats and one connection at a
// time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "harness.h"

using namespace harness;

namespace {

std::string ask(const std::string& address, const std::string& command) {
    int fd = connectTo(4028, address);
    sendAll(fd, command);
    std::string reply = readUntilClose(fd, 5s);
    close(fd);
    return reply;
}

// The keys of the text form's SUMMARY section, in order.
std::vector<std::string> textKeys(const std::string& reply) {
    std::string section = reply.substr(reply.find("|SUMMARY,") + 9);
    section = section.substr(0, section.find('|'));
    std::vector<std::string> keys;
    std::regex pair("([^,=]+)=[^,]*");
    for (std::sregex_iterator it(section.begin(), section.end(), pair), end; it != end; ++it)
        keys.push_back((*it)[1]);
    return keys;
}

}  // namespace

TEST(MinerSim, TextAndJsonCarryTheSameFieldsInTheSameOrderAndFormats) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    std::string text = ask(address, std::string("summary", 8));
    EXPECT_EQ(text.rfind("STATUS=S,When=", 0), 0u);
    EXPECT_EQ(text.back(), '\0');
    EXPECT_NE(ask(address, "summary\n").find("Code=14,Msg=Invalid command"), std::string::npos);

    std::string raw = ask(address, R"({"command":"summary"})");
    raw.pop_back();  // the zero byte
    auto parsed = nlohmann::ordered_json::parse(raw);
    EXPECT_EQ(parsed["STATUS"][0]["STATUS"], "S");
    std::vector<std::string> jsonKeys;
    for (auto& [key, value] : parsed["SUMMARY"][0].items()) jsonKeys.push_back(key);
    std::vector<std::string> keys = textKeys(text);
    EXPECT_EQ(jsonKeys, keys);
    EXPECT_EQ(keys.size(), 29u);
    for (const char* key : {"Utility", "Best Share", "Difficulty Accepted", "Pool Stale%"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    // Hashrates with two decimals, difficulties with eight, as the devices write them.
    EXPECT_TRUE(std::regex_search(raw, std::regex(R"("MHS av":[0-9]+\.[0-9]{2},)"))) << raw;
    EXPECT_TRUE(std::regex_search(raw, std::regex(R"("Difficulty Accepted":[0-9]+\.[0-9]{8},)")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(,MHS av=[0-9]+\.[0-9]{2},)")));
}

TEST(MinerSim, ModesShapeTheSummary) {
    std::string stopped = freeDeviceAddress(), rejecting = freeDeviceAddress();
    MinerSim sim({stopped + ":4028=hashing=0,window=30", rejecting + ":4028=rejects=10"});
    std::string text = ask(stopped, std::string("summary", 8));
    EXPECT_NE(text.find(",MHS 30s=0.00,MHS 1m=0.00,"), std::string::npos) << text;
    EXPECT_EQ(text.find("MHS 5s"), std::string::npos);
    EXPECT_NE(ask(rejecting, std::string("summary", 8)).find(",Accepted=1000,Rejected=100,"),
              std::string::npos);
}

TEST(MinerSim, ServesOneConnectionAtATimeUnlessParallel) {
    std::string serial = freeDeviceAddress(), parallel = freeDeviceAddress();
    MinerSim sim({serial + ":4028", parallel + ":4028=parallel"});
    for (const auto& [address, stalls] : {std::pair{serial, true}, std::pair{parallel, false}}) {
        int silent = connectTo(4028, address);  // connects and sends nothing
        int other = connectTo(4028, address);
        sendAll(other, std::string("summary", 8));
        std::string early = readUntilClose(other, 500ms);
        EXPECT_EQ(early.empty(), stalls) << address;
        close(silent);
        if (stalls) {
            EXPECT_NE(readUntilClose(other, 5s).find("STATUS=S"), std::string::npos);
        }
        close(other);
    }
}
