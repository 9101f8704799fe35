#include "stats/collector.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "device/device_config.h"
#include "device/miner_client.h"
#include "log/console_log.h"

namespace {

// How long the route goes on asking devices at most before it looks whether its client has
// gone: far below what a client waits for a reply, and above the exchanges that a near fleet
// answers at once (a few hundred microseconds on loopback).
constexpr std::chrono::milliseconds kClientCheckInterval{20};

// Drives one exchange to its end, waiting with poll on its one socket: the route asks its
// devices one after the other, and an epoll set of its own would cost each exchange two
// system calls to set up and one more for each change of what it waits for.
// The dialogues of the devices are held (LogHold) and go to the console together: a wait that
// lasts beyond kLogHoldMillis first hands them over, so that a hung device holds back none of
// the lines before it.
void driveExchange(MinerExchange& exchange) {
    exchange.start();
    while (!exchange.finished()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(exchange.deadline() - net::Clock::now());
        int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        bool capped = false;
        if (LogHold::holding() && wait > 0) {
            auto held = std::chrono::ceil<std::chrono::milliseconds>(
                LogHold::heldSince() + std::chrono::milliseconds(kLogHoldMillis) -
                std::chrono::steady_clock::now());
            capped = held.count() < wait;
            if (capped) wait = std::max(0, static_cast<int>(held.count()));
        }
        pollfd p{exchange.fd(), static_cast<short>(exchange.events()), 0};
        int ready = wait > 0 ? ::poll(&p, 1, wait) : 0;
        if (ready == 0 && capped) {
            LogHold::release();
            continue;
        }
        if (ready < 0 && errno == EINTR) continue;
        // A wait that fails otherwise ends the exchange as its bound would.
        exchange.advance(ready > 0 ? static_cast<uint32_t>(p.revents) : 0);
    }
}

}  // namespace

bool collectStats(std::string& out, const std::function<bool()>& clientGone) {
    out.clear();
    PollPlan plan = planPolling(loadDeviceConfig());
    if (!plan.enabled) ConsoleLog::warn("Not implemented!");
    // Devices of a type rigwarden cannot poll are listed by the fleet poller, skipped here; so
    // are the types this route never polled, whose replies its readers do not expect.
    std::vector<const PolledDevice*> polled;
    std::vector<MinerExchange> exchanges;
    for (const auto& device : plan.devices) {
        const DeviceType* type = findDeviceType(device.type);
        if (!device.known || type == nullptr || !type->statsRoute) continue;
        polled.push_back(&device);
        exchanges.push_back(statsExchange(device.address, *type));
    }
    // Asked before the first device and then once kClientCheckInterval has passed: a gone
    // client is noticed after any exchange that waited on its device, while a fleet that
    // answers at once is not asked a system call per device.
    auto checked = net::Clock::now() - kClientCheckInterval;
    // Released before the document is sent, and before a client that has gone is told.
    LogHold hold;
    for (MinerExchange& exchange : exchanges) {
        if (clientGone && net::Clock::now() - checked >= kClientCheckInterval) {
            if (clientGone()) return false;
            checked = net::Clock::now();
        }
        driveExchange(exchange);
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    entries.reserve(exchanges.size());
    for (size_t i = 0; i < exchanges.size(); ++i)
        entries.emplace_back(polled[i]->name, exchanges[i].reply());
    out = statsDocument(std::move(entries));
    return true;
}

namespace {

void appendJsonString(std::string& out, std::string_view text) {
    // Device replies are almost all printable ASCII, where the only escapes are a backslash
    // before a quote or a backslash; the library's writer goes byte by byte through its UTF-8
    // decoder, about half of the route's own work at 100 devices. Anything else (controls,
    // UTF-8, invalid bytes) is left to the library, so that its escapes and replacements
    // stay exactly as they were: the part written so far is taken back.
    size_t from = out.size();
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        size_t plain = asciiRunEnd(text, i, '"', '\\');
        out.append(text, i, plain - i);
        i = plain;
        if (i == text.size()) break;
        if (text[i] != '"' && text[i] != '\\') {
            out.resize(from);
            out.append(nlohmann::json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            return;
        }
        out.push_back('\\');
        out.push_back(text[i++]);
    }
    out.push_back('"');
}

}  // namespace

std::string statsDocument(std::vector<std::pair<std::string_view, std::string_view>> entries) {
    if (entries.empty()) return "null";
    // The library's object is a std::map: names in byte order, a repeated name keeping its
    // last value. The stable sort keeps repeated names in their order, so the last is kept.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t bytes = 16;
    for (const auto& [name, reply] : entries) bytes += name.size() + reply.size() + 8;
    std::string out;
    out.reserve(bytes + bytes / 8);
    out.append("{\"asics\":{");
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
        if (out.back() != '{') out.push_back(',');
        appendJsonString(out, entries[i].first);
        out.push_back(':');
        appendJsonString(out, entries[i].second);
    }
    out.append("}}");
    return out;
}
