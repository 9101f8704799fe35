// The device types rigwarden can poll: one row per type, from which the catalog, the polling
// plan, the exchanges, the reading of the replies and the metric labels are all derived.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "device/antminer_reading.h"
#include "device/api_port.h"
#include "device/device_reading.h"
#include "device/whatsminer_reading.h"

// One exchange of a type's poll: the command's name, as its reader knows the answer, and the
// bytes sent (followed by a zero byte).
struct PollCommand {
    std::string_view name, wire;
};

// The most exchanges one poll of a device makes.
inline constexpr size_t kMaxPollCommands = 4;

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
    int boards;               // hash boards a healthy device reports
    // The fleet poller's exchanges, one per command, in order; an empty name ends the list. A
    // family whose API joins commands asks for them all in one.
    std::array<PollCommand, kMaxPollCommands> commands;
    ReplyReader read;  // reads the answers of those commands into the device model
    // The rate the type is built for, H/s, for a device that does not state its own; 0 when
    // the type gives none.
    double nominalHashesPerSecond;
    // /api/getstats answers the types it always has, and no other: its document is relied on.
    bool statsRoute;
    // Only a reply that ended so is read: one cut before its end would pass its missing
    // figures off as absent and its cut numbers as small ones.
    ReplyEnd replyEnd = ReplyEnd::ZeroByte;
};

namespace device_types_detail {
inline constexpr std::array<PollCommand, kMaxPollCommands> kAvalonPoll{
    {{"summary+estats+pools+version", "summary+estats+pools+version"}}};
// Stock Antminer firmware answers joined commands wrongly or not at all: one per exchange.
inline constexpr std::array<PollCommand, kMaxPollCommands> kAntminerPoll{{
    {"summary", R"({"command":"summary"})"},
    {"stats", R"({"command":"stats"})"},
    {"pools", R"({"command":"pools"})"},
    {"version", R"({"command":"version"})"},
}};
// Whatsminers answer plain "version" with an error: their version is get_version.
inline constexpr std::array<PollCommand, kMaxPollCommands> kWhatsminerPoll{{
    {"summary", R"({"cmd":"summary"})"},
    {"devs", R"({"cmd":"devs"})"},
    {"pools", R"({"cmd":"pools"})"},
    {"get_version", R"({"cmd":"get_version"})"},
}};
inline constexpr double kTera = 1e12;
}  // namespace device_types_detail

// The first row is the type rigwarden has always read; /api/asictypes lists it first.
inline constexpr DeviceType kDeviceTypes[] = {
    {"A1066", "Avalon 1066", "------ AVALON 1066 ------", kApiPort, 3,
     device_types_detail::kAvalonPoll, readAvalonAnswers, 0, true},
    {"S19", "Antminer S19", "------ ANTMINER S19 ------", kApiPort, 3,
     device_types_detail::kAntminerPoll, readAntminerAnswers, 95 * device_types_detail::kTera,
     false},
    {"S19 Pro", "Antminer S19 Pro", "------ ANTMINER S19 PRO ------", kApiPort, 3,
     device_types_detail::kAntminerPoll, readAntminerAnswers, 110 * device_types_detail::kTera,
     false},
    {"S19j Pro", "Antminer S19j Pro", "------ ANTMINER S19J PRO ------", kApiPort, 3,
     device_types_detail::kAntminerPoll, readAntminerAnswers, 104 * device_types_detail::kTera,
     false},
    {"T19", "Antminer T19", "------ ANTMINER T19 ------", kApiPort, 3,
     device_types_detail::kAntminerPoll, readAntminerAnswers, 84 * device_types_detail::kTera,
     false},
    {"S9", "Antminer S9", "------ ANTMINER S9 ------", kApiPort, 3,
     device_types_detail::kAntminerPoll, readAntminerAnswers, 13.5 * device_types_detail::kTera,
     false},
    {"M30S", "Whatsminer M30S", "------ WHATSMINER M30S ------", kApiPort, 3,
     device_types_detail::kWhatsminerPoll, readWhatsminerAnswers, 88 * device_types_detail::kTera,
     false},
    {"M30S+", "Whatsminer M30S+", "------ WHATSMINER M30S+ ------", kApiPort, 3,
     device_types_detail::kWhatsminerPoll, readWhatsminerAnswers, 100 * device_types_detail::kTera,
     false},
    {"M20S", "Whatsminer M20S", "------ WHATSMINER M20S ------", kApiPort, 3,
     device_types_detail::kWhatsminerPoll, readWhatsminerAnswers, 68 * device_types_detail::kTera,
     false},
};

// The row whose key is exactly key; nullptr for a type rigwarden cannot poll.
inline const DeviceType* findDeviceType(std::string_view key) {
    for (const DeviceType& type : kDeviceTypes)
        if (type.key == key) return &type;
    return nullptr;
}

// The commands of a type's poll, without the empty rest of its list.
inline size_t pollCommandCount(const DeviceType& type) {
    size_t n = 0;
    while (n < type.commands.size() && !type.commands[n].name.empty()) ++n;
    return n;
}
