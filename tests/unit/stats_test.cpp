#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "device/device_config.h"
#include "http/api_routes.h"
#include "stats/collector.h"

TEST(Catalog, ListsEveryTypeWithTheAvalonFirstAsItAlwaysWas) {
    std::string text = AsicTypeCatalog.dump();
    EXPECT_EQ(text.rfind(R"([{"key":"A1066","value":"Avalon 1066"},)", 0), 0u) << text;
    ASSERT_EQ(AsicTypeCatalog.size(), std::size(kDeviceTypes));
    for (const auto& entry : AsicTypeCatalog) EXPECT_EQ(entry.size(), 2u) << entry;
    // Operators' model names of each family, several keys to one family's reader.
    for (std::string_view key : {"S19", "S19j Pro", "M30S", "M30S+"})
        EXPECT_NE(text.find(R"({"key":")" + std::string(key) + R"(",)"), std::string::npos) << key;
}

TEST(ConfigErrorBody, CarriesTheMessageAsAJsonString) {
    std::string body = configErrorBody("bad \"quote\"\n\xff");
    auto parsed = nlohmann::json::parse(body);
    EXPECT_EQ(parsed["error"], "CONFIG_INVALID");
    EXPECT_EQ(parsed["message"], "bad \"quote\"\n\xef\xbf\xbd");
    EXPECT_EQ(body.rfind(R"({"error":"CONFIG_INVALID","message":")", 0), 0u);
}

// The route's own writer must give the bytes the library gave before it, whatever a device
// sends: each case is a reply, and a set of names, written both ways.
TEST(StatsDocument, IsByteForByteWhatTheLibraryWrites) {
    const std::string kReplies[] = {
        "",
        "STATUS=S,When=1700000000,Code=11,Msg=Summary,Description=cgminer 4.11.1|",
        R"({"STATUS":[{"STATUS":"S","Msg":"Summary"}],"id":1})",
        "back\\slash \\\" and \"quotes\" at the \"end\"",
        "\"",
        "\\",
        "tab\tnew line\ncarriage\rform\fbell\x07 esc\x1b[2J",
        "del\x7f kept",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "stray \xff\xfe and cut \xe2\x82",
        "C1 \xc2\x9b and \x80 alone",
        std::string(9000, 'x') + "\"",
    };
    auto library = [](const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
        nlohmann::json result;
        for (const auto& [name, reply] : entries)
            result["asics"][std::string(name)] = std::string(reply);
        return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::vector<std::string> replies(std::begin(kReplies), std::end(kReplies));
    // Each byte that needs care at every place of the words the writer reads eight at a time.
    for (std::string special : {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", " "})
        for (size_t at = 0; at < 20; ++at)
            replies.push_back(std::string(at, 'a') + special + std::string(19 - at, 'b'));
    for (const std::string& reply : replies) {
        std::vector<std::pair<std::string_view, std::string_view>> one{{"rig0000", reply}};
        EXPECT_EQ(statsDocument(one), library(one)) << reply;
    }
    // Names out of order, a repeated one (its last value wins), names needing escapes, bytes
    // above 0x7F (ordered as unsigned), and none at all.
    const std::vector<std::vector<std::pair<std::string_view, std::string_view>>> kSets = {
        {{"b", "2"}, {"a", "1"}, {"c", "3"}},
        {{"x", "first"}, {"y", "other"}, {"x", "last"}},
        {{"q\"uote", "v"}, {"back\\", "w"}, {"\xc3\xa9t\xc3\xa9", "z"}, {"Z", "u"}},
        {{"\xff", "a"}, {"A", "b"}},
        {},
    };
    for (const auto& entries : kSets) EXPECT_EQ(statsDocument(entries), library(entries));
}
