// The device types rigwarden can poll: one row per type, from which the catalog, the polling
// plan, the exchanges and the metric labels are all derived.
#pragma once

#include <cstdint>
#include <string_view>

struct DeviceType {
    std::string_view key;     // the "type" of asics.json and the catalog's "key"
    std::string_view name;    // the catalog's "value", shown to people
    std::string_view banner;  // the line logged before each /api/getstats exchange
    int32_t port;             // the API service's port
    // The fleet poller's command: the reporting commands joined, so one connection gives all.
    std::string_view pollCommand;
    int boards;  // hash boards a healthy device reports
};

inline constexpr DeviceType kDeviceTypes[] = {
    {"A1066", "Avalon 1066", "------ AVALON 1066 ------", 4028, "summary+estats+pools+version", 3},
};

// The row whose key is exactly key; nullptr for a type rigwarden cannot poll.
inline const DeviceType* findDeviceType(std::string_view key) {
    for (const DeviceType& type : kDeviceTypes)
        if (type.key == key) return &type;
    return nullptr;
}
