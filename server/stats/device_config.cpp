/*
 * Parses the built-in catalog during static initialization, so initializers in other source files
 * must not rely on it; asics.json is read anew on each call.
 */
#include "stats/device_config.h"

#include <fstream>

namespace {

constexpr const char* kAsicTypeCatalogText =
    "[\n\t{\"key\": \"A1066\", \"value\": \"Avalon 1066\"}\n]";

}  // namespace

const nlohmann::json AsicTypeCatalog = nlohmann::json::parse(kAsicTypeCatalogText);

nlohmann::json loadDeviceConfig() {
    std::ifstream file("asics.json", std::ios::binary);
    return nlohmann::json::parse(file);
}
