#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/api_routes.h"
#include "stats/device_config.h"

TEST(Catalog, SerialisesToItsCompactText) {
    EXPECT_EQ(AsicTypeCatalog.dump(), R"([{"key":"A1066","value":"Avalon 1066"}])");
    EXPECT_EQ(AsicTypeCatalog.dump().size(), 39u);
}

TEST(ConfigErrorBody, CarriesTheMessageAsAJsonString) {
    std::string body = configErrorBody("bad \"quote\"\n\xff");
    auto parsed = nlohmann::json::parse(body);
    EXPECT_EQ(parsed["error"], "CONFIG_INVALID");
    EXPECT_EQ(parsed["message"], "bad \"quote\"\n\xef\xbf\xbd");
    EXPECT_EQ(body.rfind(R"({"error":"CONFIG_INVALID","message":")", 0), 0u);
}
