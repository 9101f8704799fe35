// The device types rigwarden can poll: one row per type, from which the catalog, the polling
// plan, the exchanges and the metric labels are all derived.
#pragma once

#include <cstdint>
#include <string_view>

// How a device of the type marks the end of its reply to the poller's command.
enum class ReplyEnd {
    ZeroByte,  // a zero byte after the reply (then the close): a close before it cuts the reply
    Close,     // the close itself
};

struct DeviceType {
    std::string_view key;     // the "type" of asics.json and the catalog's "key"
    std::string_view name;    // the catalog's "value", shown to people
    std::string_view banner;  // the line logged before each /api/getstats exchange
    int32_t port;             // the API service's port
    // The fleet poller's command: the reporting commands joined, so one connection gives all.
    std::string_view pollCommand;
    int boards;  // hash boards a healthy device reports
    // Only a reply that ended so is read: one cut before its end would pass its missing
    // figures off as absent and its cut numbers as small ones.
    ReplyEnd replyEnd = ReplyEnd::ZeroByte;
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
