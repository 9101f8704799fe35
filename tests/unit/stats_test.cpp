#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "device/device_config.h"
#include "http/api_routes.h"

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
