/*
 * Turns the query of a history or event request into one JSON text, reading the store afresh for
 * each call. Times are parsed first and a bad one is answered before the store is opened; then one
 * read transaction covers the queries that follow. A history request settles its range and
 * resolution from the number of devices, then fills parallel arrays with one entry per time slot.
 * Failures travel the same way as answers, as a JSON object with an error code and a message.
 */
#include "http/history_routes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "device/device_model.h"
#include "http/request.h"
#include "store/store.h"

namespace {

using nlohmann::json;

// The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on a
// device name or reason with such bytes.
std::string dump(const json& body) {
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string errorBody(const char* code, const std::string& message) {
    return dump({{"error", code}, {"message", message}});
}

// A time parameter: Unix seconds, or seconds back from now when negative; fallback when
// absent. Empty when it is no number.
std::optional<double> timeParameter(std::string_view target, const char* name, double now,
                                    double fallback) {
    auto text = queryParameter(target, name);
    if (!text || text->empty()) return fallback;
    char* end = nullptr;
    double t = std::strtod(text->c_str(), &end);
    // strtod accepts "inf" and "nan" and stops quietly at trailing text, so "12x", "nan" and text
    // without digits are each rejected here.
    if (end == text->c_str() || *end != '\0' || !std::isfinite(t)) return std::nullopt;
    // With now at 1000000, "-3600" becomes 996400.
    return t < 0 ? now + t : t;
}

// A missing reading becomes null instead of being left out, so the arrays keep one entry per slot.
json number(const std::optional<double>& v) {
    return v ? json(*v) : json(nullptr);
}

json stateName(uint8_t code) {
    const auto& states = deviceStates();
    if (code >= states.size()) return nullptr;
    return std::string(deviceStateName(states[code]));
}

// Bounds in whole Unix seconds. cut is set when from had to move later than asked, not when a
// future to is pulled back to now.
struct Range {
    int64_t from = 0, to = 0;
    store::Resolution resolution = store::Resolution::Minute;
    bool cut = false;
};

// The resolution that fits the range, and the range cut so that devices times slots stays
// within the bound; the newest part is kept.
Range rangeFor(double from, double to, double now, size_t devices) {
    Range r;
    r.to = static_cast<int64_t>(std::floor(std::min(to, now)));
    r.from = static_cast<int64_t>(std::floor(std::max(from, now - store::kHourRetentionSeconds)));
    // Compared with the floored request, so losing only a fraction of a second does not count as a
    // cut.
    r.cut = r.from > static_cast<int64_t>(std::floor(from));
    // A short range that starts before the minute data's retention also gets hours.
    bool minutes = r.to - r.from <= kMinuteRangeSeconds &&
                   r.from >= static_cast<int64_t>(now) - store::kMinuteRetentionSeconds;
    r.resolution = minutes ? store::Resolution::Minute : store::Resolution::Hour;
    int64_t step = store::slotSeconds(r.resolution);
    // An empty group counts as one device, which avoids a division by zero.
    auto slots = static_cast<int64_t>(kMaxHistoryPoints / std::max<size_t>(devices, 1));
    // The 1 counts the slot at the other end. For 10000 devices slots is 1500, so a longer range
    // at an hour a point keeps 1499 steps back from to.
    if ((r.to - r.from) / step + 1 > slots) {
        r.from = r.to - (slots - 1) * step;
        r.cut = true;
    }
    return r;
}

json deviceHistory(store::Store& s, const std::string& device, const Range& r) {
    // Entry i of each array belongs to the time start + i * step; from and to only echo the range
    // used.
    auto series = s.deviceSeries(device, r.resolution, r.from, r.to);
    if (!series) return json::parse(errorBody("UNKNOWN_DEVICE", "no history of device " + device));
    json hashrate = json::array(), temperature = json::array(), power = json::array(),
         state = json::array();
    for (const store::Point& p : series->points) {
        hashrate.push_back(number(p.hashrate));
        temperature.push_back(number(p.temperature));
        power.push_back(number(p.power));
        state.push_back(stateName(p.state));
    }
    return {{"device", device},     {"from", r.from},
            {"to", r.to},           {"start", series->start},
            {"step", series->step}, {"cut", r.cut},
            {"hashrate", hashrate}, {"temperature", temperature},
            {"power", power},       {"state", state}};
}

json groupHistory(store::Store& s, const std::string& site, const std::string& rack, double from,
                  double to, double now) {
    size_t total = 0;
    // The devices are looked up before the range, because their number decides how far it is cut.
    std::vector<int64_t> ids = s.groupDevices(site, rack, kMaxHistoryPoints, &total);
    Range r = rangeFor(from, to, now, ids.size());
    // Rounded down to a slot boundary: with a step of 3600, from 10000 gives start 7200, and to
    // 18000 then gives 4 slots.
    int64_t step = store::slotSeconds(r.resolution), start = r.from - r.from % step;
    size_t slots =
        static_cast<size_t>(std::max<int64_t>(0, (r.to - r.to % step - start) / step + 1));
    std::vector<store::SlotSums> sums = s.sumsOf(ids, r.resolution, r.from, r.to);
    // Forces the length worked out above, so that every array matches start and step even if the
    // store returns fewer or more slots.
    sums.resize(slots);
    const auto& states = deviceStates();
    json h = json::array(), w = json::array(), n = json::array(), byState = json::object();
    std::vector<std::vector<int>> counts(states.size());
    for (const store::SlotSums& slot : sums) {
        // The count of readings, not the sum, decides on null: a true sum of 0 stays 0.
        h.push_back(slot.hashrates ? json(slot.hashrate) : json(nullptr));
        w.push_back(slot.powers ? json(slot.power) : json(nullptr));
        n.push_back(slot.reporting);
        // Only the first 8 states are read from the slot; a further one gets 0, so its row stays
        // as long as the others.
        for (size_t k = 0; k < states.size(); ++k) counts[k].push_back(k < 8 ? slot.states[k] : 0);
    }
    for (size_t k = 0; k < states.size(); ++k)
        byState[std::string(deviceStateName(states[k]))] = counts[k];
    return {{"site", site},  {"rack", rack},   {"devices", total}, {"from", r.from},
            {"to", r.to},    {"start", start}, {"step", step},     {"cut", r.cut},
            {"hashrate", h}, {"power", w},     {"reporting", n},   {"states", byState}};
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string historyBody(const std::string& path, std::string_view target, double now) {
    // to is parsed before from, whose default is a day before it. If to is bad, the 0 is never
    // used, as the next check rejects the request.
    auto to = timeParameter(target, "to", now, now);
    auto from = timeParameter(target, "from", now, to ? *to - 86400 : 0);
    if (!from || !to) return errorBody("BAD_REQUEST", "from and to are Unix seconds");
    std::string error;
    auto s = store::Store::openReader(path, &error);
    if (!s) return errorBody("HISTORY_UNAVAILABLE", error);
    // One read transaction: one state of the store, its locks taken once.
    s->beginRead();
    // A device parameter takes precedence: site and rack are then not looked at.
    if (auto device = queryParameter(target, "device"))
        return dump(deviceHistory(*s, *device, rangeFor(*from, *to, now, 1)));
    return dump(groupHistory(*s, queryParameter(target, "site").value_or(""),
                             queryParameter(target, "rack").value_or(""), *from, *to, now));
}

std::string eventsBody(const std::string& path, std::string_view target, double now) {
    auto since = timeParameter(target, "since", now, now - store::kEventRetentionSeconds);
    auto limitText = queryParameter(target, "limit").value_or("");
    auto beforeText = queryParameter(target, "before").value_or("");
    size_t limit = kDefaultEventLimit;
    // Unlike since, a bad limit is no error: "abc" parses as 0 and is raised to 1, and 5000 is
    // lowered to 1000.
    if (!limitText.empty())
        limit = std::clamp<size_t>(std::strtoul(limitText.c_str(), nullptr, 10), 1, kMaxEventLimit);
    int64_t before = beforeText.empty() ? 0 : std::strtoll(beforeText.c_str(), nullptr, 10);
    if (!since) return errorBody("BAD_REQUEST", "since is Unix seconds");
    std::string error;
    auto s = store::Store::openReader(path, &error);
    if (!s) return errorBody("HISTORY_UNAVAILABLE", error);
    s->beginRead();
    int64_t total = 0;
    std::string device = queryParameter(target, "device").value_or("");
    // One more than asked says whether more exist before the page's end.
    std::vector<store::Event> events = s->events(*since, before, device, limit + 1, &total);
    bool more = events.size() > limit;
    // Drops the extra event fetched only to set more; limit is at least 1, so the list is not
    // empty when next is taken from it.
    if (more) events.pop_back();
    json list = json::array();
    for (const store::Event& e : events)
        list.push_back({{"id", e.id},
                        {"time", e.time},
                        {"kind", e.kind},
                        {"device", e.device},
                        {"from", e.from},
                        {"to", e.to},
                        {"reasons", e.reasons}});
    // Past the counting bound, total is that bound and totalCut says there are more.
    bool totalCut = total > store::kMaxEventCount;
    json body = {{"since", *since},
                 {"total", std::min(total, store::kMaxEventCount)},
                 {"totalCut", totalCut},
                 {"more", more},
                 {"events", list}};
    // The id of the last event sent, for the client to pass as before. With limit 2 and ids 9, 8,
    // 7 from the store, 7 is dropped and next is 8.
    body["next"] = more ? json(events.back().id) : json(nullptr);
    return dump(body);
}

void serveHistory(ResponseWriter& response, std::string_view target) {
    response.send(historyBody(store::kStoreFile, target, wallNow()));
}

void serveEvents(ResponseWriter& response, std::string_view target) {
    response.send(eventsBody(store::kStoreFile, target, wallNow()));
}
