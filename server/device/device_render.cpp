/*
 * Writes a fleet snapshot in two forms, a JSON document and a metrics exposition, either to a sink
 * or into a string. The JSON goes through one small writer that decides on commas from the last
 * byte written, so the document can be made in separate calls: the head, the device ranges in
 * order, then the tail, whose outputs join into one text. The metrics are grouped the other way
 * round: each device is visited once and leaves samples in many families, and the families are
 * then written one after the other. Both forms take the figures, states and reasons as they
 * already stand in the snapshot and change nothing in it.
 */
#include "device/device_render.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "device/device_types.h"
#include "device/metrics.h"

namespace {

// JSON text written directly, member by member: no document tree of the JSON library is built
// first, whose nodes for every figure of ten thousand devices would cost far more memory and
// time than the text itself.
class JsonText {
  public:
    // Without a sink both flush methods return at once, so the whole text stays in out_, where
    // text() reaches it.
    JsonText() = default;
    // A text handed to sink in pieces (see flushIfLarge) instead of held whole.
    // last: the byte written before this text, which decides whether a comma comes first.
    explicit JsonText(const TextSink* sink, char last = '{') : sink_(sink), last_(last) {}
    std::string& text() { return out_; }
    // Hands what has been written to the sink once it is a piece worth writing, between two
    // values: the text held stays bounded however many devices follow.
    void flushIfLarge() {
        // The size is tested after the fact, so a piece may exceed kPiece by as much as was
        // written since the last test; in renderDevicesRange that is at most one device.
        if (sink_ != nullptr && out_.size() >= kPiece) flush();
    }
    // Has to be called once more after the last value: there is no destructor that flushes, so
    // whatever is still in out_ would be lost. With nothing held it does not call the sink, and
    // last_ keeps its value.
    void flush() {
        if (sink_ == nullptr || out_.empty()) return;
        // Must be saved before the clear, because separate() falls back on it while out_ is empty.
        // If a piece ends in '}', the next beginObject() finds no text, sees '}' here and writes
        // ",{"; without this the two objects would run together.
        last_ = out_.back();
        (*sink_)(out_);
        // The sink gets a view of this very buffer, so it has to use or copy the bytes before it
        // returns.
        out_.clear();
    }

    // Opening goes through separate(), since a container is itself a value and may need a comma
    // before it; closing never does. Nesting is not tracked, so each begin must be matched by its
    // own end in the caller.
    void beginObject() { open('{'); }
    void endObject() { out_.push_back('}'); }
    void beginArray() { open('['); }
    void endArray() { out_.push_back(']'); }
    // A member's name; its value follows.
    JsonText& key(std::string_view name) {
        // The comma before a member comes from here, and the ':' written last is what keeps
        // separate() from putting another between the name and its value. The name is copied
        // without escaping, so it must hold no quote, backslash or control character.
        separate();
        out_.push_back('"');
        out_.append(name).append("\":");
        return *this;
    }
    void string(std::string_view text);
    void number(double value);
    // An absent figure is written as null rather than left out, so a member is there whether or
    // not its figure is known.
    void number(const std::optional<double>& value) {
        if (value)
            number(*value);
        else
            null();
    }
    void boolean(bool value) {
        separate();
        out_.append(value ? "true" : "false");
    }
    void null() {
        separate();
        out_.append("null");
    }
    // A text, or null when it is empty ("no reply, no status").
    void stringOrNull(std::string_view text) {
        if (text.empty())
            null();
        else
            string(text);
    }

  private:
    // The size from which a piece is handed on, 64 KiB: a lower bound for flushIfLarge, not a cap
    // on what out_ may hold.
    static constexpr size_t kPiece = 64 * 1024;
    // A comma before every value and member but the first of its container.
    void separate() {
        // One byte is enough to tell the place in the document, as no value ends in '{', '[' or
        // ':'. A string such as "a:" ends in its closing quote, so its colon is not mistaken for a
        // member's. After {"a":1 the last byte is '1' and a comma follows; after {"a": none does.
        char last = out_.empty() ? last_ : out_.back();
        if (last != '{' && last != '[' && last != ':') out_.push_back(',');
    }
    void open(char bracket) {
        separate();
        out_.push_back(bracket);
    }
    void appendRepaired(std::string_view text);

    std::string out_;
    // Not owned: the sink has to outlive this object. The render functions keep to that by making
    // the writer a local of the call that received the sink.
    const TextSink* sink_ = nullptr;
    char last_ = '{';  // the last byte handed to the sink
};

// True when the text can stand between quotes as it is. Bytes from 0x80 up fail whichever way char
// is signed: as negative values they are below 0x20, as positive ones above 0x7E. DEL (0x7F) fails
// too, and an empty text passes and is written as "".
bool isPlainText(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

// The plain case is copied straight into the output; the slower path, which builds a JSON value
// and a second string, is taken just for texts that need escaping or repair.
void JsonText::string(std::string_view text) {
    separate();
    if (isPlainText(text)) {
        out_.push_back('"');
        out_.append(text).push_back('"');
        return;
    }
    appendRepaired(text);
}

// Invalid UTF-8 becomes U+FFFD (the JSON library's replacing serialiser), and beyond the C0
// controls that JSON must escape, DEL and the C1 controls are escaped too: the same string for
// a parser, and nothing that acts on the terminal of someone reading the route with curl.
void JsonText::appendRepaired(std::string_view text) {
    std::string valid = nlohmann::json(std::string(text))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < valid.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(valid[i]);
        // The last byte has no successor; 0 stands in for it and lies outside the range tested
        // below.
        unsigned char next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
        unsigned code = c == 0x7F ? 0x7F : c == 0xC2 && next >= 0x80 && next <= 0x9F ? next : 0;
        if (code == 0) {
            out_.push_back(static_cast<char>(c));
            continue;
        }
        const char escape[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
        out_.append(escape, sizeof escape);
        // The second byte is already in the escape. Copied as well, it would stand alone as a
        // continuation byte and make the output invalid UTF-8.
        if (c == 0xC2) ++i;
    }
}

// JSON has no form for NaN or infinity, so these become null. The test comes before separate()
// because null() writes its own separator: called after one, it would see the comma as the last
// byte and add a second.
void JsonText::number(double value) {
    if (!std::isfinite(value)) return null();
    separate();
    appendMetricsNumber(out_, value);
}

// key: an array of objects, one per item, each rendered by renderItem.
template <typename Item, typename RenderItem>
void renderList(JsonText& json, std::string_view key, const std::vector<Item>& items,
                RenderItem renderItem) {
    // renderItem writes just the members of one item, since the braces are placed here. An empty
    // vector gives [], never null or a missing key.
    json.key(key).beginArray();
    for (const Item& item : items) {
        json.beginObject();
        renderItem(item);
        json.endObject();
    }
    json.endArray();
}

// Members that are one number each (null when unknown), in order.
using NumberMembers = std::initializer_list<std::pair<std::string_view, std::optional<double>>>;
// Writes into the object that is open at the time, so the caller decides whether these members
// stand beside others or, through numberObject, in an object of their own.
void numbers(JsonText& json, NumberMembers members) {
    for (const auto& [key, value] : members) json.key(key).number(value);
}
// The object is there even when none of its figures is known: a device without power readings
// gives {"fault":null,"watts":null}, so a reader can reach into it without a test.
void numberObject(JsonText& json, std::string_view key, NumberMembers members) {
    json.key(key).beginObject();
    numbers(json, members);
    json.endObject();
}

// The summary's figures that are one number each, in the document's order.
using Figure = OptionalFigure DeviceReading::*;
// Pointers to members, so one loop in renderSummaryFigures reads each figure from whichever device
// it is given. The row order is the order in the document, and a new row is all that a further
// figure of this kind needs.
constexpr std::pair<std::string_view, Figure> kCountFigures[] = {
    {"accepted", &DeviceReading::accepted},
    {"rejected", &DeviceReading::rejected},
    {"hardwareErrors", &DeviceReading::hardwareErrors},
    {"difficultyAccepted", &DeviceReading::difficultyAccepted},
    {"difficultyRejected", &DeviceReading::difficultyRejected},
    {"hardwarePercent", &DeviceReading::hardwarePercent},
    {"rejectedPercent", &DeviceReading::rejectedPercent},
    {"uptime", &DeviceReading::uptimeSeconds},
};

// Keeps a known 0 apart from an unknown count: 0 failed chips stays 0, and a board that reports
// none stays absent and ends up as null.
std::optional<double> count(const std::optional<int>& n) {
    return n ? std::optional<double>(*n) : std::nullopt;
}

void renderSummaryFigures(JsonText& json, const DeviceReading& d) {
    json.key("hashrate").number(d.currentHashrate);
    json.key("average").number(d.averageHashrate);
    json.key("nominal").number(d.nominalHashrate);
    // A percentage, as judgeDevice computes it: 90 TH/s against a nominal 100 TH/s gives 90 here.
    // The metrics pass the same field through ratio() and show 0.9. The hardware and rejected
    // percentages below differ between the two forms in the same way.
    json.key("ofNominal").number(d.hashrateOfNominal);
    renderList(json, "windows", d.hashrates, [&](const HashrateWindow& w) {
        json.key("window").string(w.window);
        json.key("seconds").number(w.seconds);
        json.key("hashrate").number(w.hashesPerSecond);
    });
    for (const auto& [key, figure] : kCountFigures) json.key(key).number(d.*figure);
}

void renderHardware(JsonText& json, const DeviceReading& d) {
    numberObject(json, "temperature",
                 {{"inlet", d.temperatureInlet},
                  {"max", d.temperatureMax},
                  {"avg", d.temperatureAvg},
                  {"environment", d.temperatureEnvironment}});
    renderList(json, "boards", d.boards, [&](const HashBoard& b) {
        numbers(json, {{"index", b.index},
                       {"hashrate", b.hashesPerSecond},
                       {"max", b.temperatureMax},
                       {"avg", b.temperatureAvg},
                       {"chips", count(b.chips)},
                       {"failedChips", count(b.failedChips)}});
    });
    numbers(json, {{"boardsWorking", count(d.boardsWorking)},
                   {"boardsExpected", count(d.boardsExpected)}});
    // A fan is known by its index, its place or both. The Avalon reader leaves the place empty, so
    // its fans show null there and are told apart by index.
    renderList(json, "fans", d.fans, [&](const Fan& f) {
        numbers(json, {{"index", f.index}, {"rpm", f.rpm}});
        json.key("place").stringOrNull(f.place);
    });
    // Already a ratio, unlike the percentages above: the Avalon reader scales "55%" by 0.01, so
    // 0.55 is written.
    json.key("fanDuty").number(d.fanDuty);
    numberObject(json, "power", {{"fault", d.powerFault}, {"watts", d.powerWatts}});
}

void renderPools(JsonText& json, const DeviceReading& d) {
    renderList(json, "pools", d.pools, [&](const Pool& p) {
        json.key("index").number(p.index);
        json.key("url").string(p.url);
        json.key("user").string(p.user);
        json.key("status").string(p.status);
        json.key("alive").boolean(p.alive);
        json.key("active").boolean(p.active);
        json.key("priority").number(p.priority);
        // Stamped by the device's own clock, which may differ from the snapshot's. An age is
        // meaningful against the device's time, as shareAgeSeconds takes it, not against the
        // "time" member of the document's head.
        json.key("lastShare").number(p.lastShareTime);
    });
}

// Writes one complete object as the next element of an array that is already open, and brings its
// own comma if something stands before it.
void renderDevice(JsonText& json, const DeviceReading& d) {
    // Null for a type the program does not know. Such a device is still listed, with an empty
    // typeName, and judgeDevice has put the cause into its reasons.
    const DeviceType* type = findDeviceType(d.type);
    json.beginObject();
    json.key("name").string(d.name);
    json.key("address").string(d.address);
    json.key("type").string(d.type);
    json.key("typeName").string(type ? type->name : "");
    json.key("site").string(d.site);
    json.key("rack").string(d.rack);
    json.key("state").string(deviceStateName(d.state));
    json.key("reasons").beginArray();
    for (const SharedText& reason : d.reasons) json.string(reason);
    json.endArray();
    json.key("failure").stringOrNull(exchangeFailureName(d.failure));
    json.key("status").stringOrNull(d.status);
    // Tied to the status and not to the message's own length: null means that no status was given,
    // while "" means that there was a status but no message with it.
    if (d.status.empty())
        json.key("message").null();
    else
        json.key("message").string(d.statusMessage);
    json.key("lastReply").number(d.lastReplyTime);
    // A device that was not polled (yet) took no time: unknown, not 0.
    if (d.state == DeviceState::NotPolled || d.state == DeviceState::Pending)
        json.key("pollSeconds").null();
    else
        json.key("pollSeconds").number(d.pollSeconds);
    json.key("inFlightSince").number(d.inFlightSince);
    renderSummaryFigures(json, d);
    renderHardware(json, d);
    renderPools(json, d);
    json.key("firmware").string(d.firmware);
    json.key("model").string(d.model);
    json.key("program").string(d.program);
    json.key("mac").string(d.mac);
    json.endObject();
}

// Adds members to the top-level object that renderDevicesHead has opened, and leaves that object
// open for the devices and events.
void renderFleetHead(JsonText& json, const FleetSnapshot& snapshot) {
    numbers(json, {{"time", snapshot.time},
                   {"interval", snapshot.intervalSeconds},
                   {"pollSeconds", snapshot.pollSeconds},
                   {"lastSuccess", snapshot.lastSuccessTime}});
    json.key("config").beginObject();
    json.key("valid").boolean(snapshot.configValid);
    json.key("message").string(snapshot.configMessage);
    json.key("polling").boolean(snapshot.pollingEnabled);
    json.key("notes").beginArray();
    for (const std::string& note : snapshot.configNotes) json.string(note);
    json.endArray();
    json.endObject();
    // The state names in the order of deviceStates(), which the counts below follow as well.
    json.key("states").beginArray();
    for (DeviceState state : deviceStates()) json.string(deviceStateName(state));
    json.endArray();
    json.key("counts").beginObject();
    for (DeviceState state : deviceStates()) {
        // Counted by a pass over all devices for each state, the comparison adding 1 or 0: of
        // three devices with two in this state, 1 + 0 + 1 gives 2. A state that no device is in
        // still gets its key, with 0. Inside this loop the name hides the count() helper above.
        size_t count = 0;
        for (const DeviceReading& d : snapshot.devices) count += d.state == state;
        json.key(deviceStateName(state)).number(static_cast<double>(count));
    }
    json.endObject();
    // Values stand in the unit given beside them, so a limit of 80 with "%" is 80 here, whereas
    // appendFleet exports the same limit as 0.8.
    renderList(json, "thresholds", deviceThresholds(), [&](const DeviceThreshold& t) {
        json.key("key").string(t.key);
        json.key("value").number(t.value);
        json.key("unit").string(t.unit);
        json.key("text").string(t.text);
    });
}

void renderEvents(JsonText& json, const std::vector<DeviceEvent>& events) {
    renderList(json, "events", events, [&](const DeviceEvent& e) {
        json.key("time").number(e.time);
        json.key("device").string(e.device);
        // An event without an earlier state has null here, which sets it apart from a change
        // between two states.
        if (e.from)
            json.key("from").string(deviceStateName(*e.from));
        else
            json.key("from").null();
        json.key("to").string(deviceStateName(e.to));
        json.key("reason").string(e.reason);
    });
}

}  // namespace

// The text ends right after the '[' of "devices", with both the array and the outer object open.
// It is valid JSON only once the ranges and renderDevicesTail have been written behind it.
void renderDevicesHead(const FleetSnapshot& snapshot, const TextSink& sink) {
    JsonText json(&sink);
    json.beginObject();
    renderFleetHead(json, snapshot);
    json.key("devices").beginArray();
    json.flush();
}

// Renders the devices from first up to but not including last. Ranges may be made by separate
// calls, provided their outputs are joined in order and without gaps: the comma in front is chosen
// from first alone. With first 0 the text starts with "{", with first 500 it starts with ",{".
void renderDevicesRange(const FleetSnapshot& snapshot, size_t first, size_t last,
                        const TextSink& sink) {
    // Behind the array's bracket, or behind the device before first.
    JsonText json(&sink, first == 0 ? '[' : '}');
    // A range that reaches beyond the fleet is cut to it. If first is at or past the end, the loop
    // does not run and the final flush, finding nothing, leaves the sink uncalled.
    last = std::min(last, snapshot.devices.size());
    for (size_t i = first; i < last; ++i) {
        renderDevice(json, snapshot.devices[i]);
        json.flushIfLarge();
    }
    json.flush();
}

// Closes what the head left open. The array's ']' is written without a separator, so it fits
// behind the last device as well as behind an empty '['; the "events" member then takes its comma
// from that bracket.
void renderDevicesTail(const FleetSnapshot& snapshot, const TextSink& sink) {
    JsonText json(&sink, ']');
    json.endArray();
    renderEvents(json, snapshot.events);
    json.endObject();
    json.flush();
}

// The three calls share no writer; each one starts from the byte that the call before it ended
// with, so their order is fixed.
void renderDevicesJson(const FleetSnapshot& snapshot, const TextSink& sink) {
    renderDevicesHead(snapshot, sink);
    renderDevicesRange(snapshot, 0, snapshot.devices.size(), sink);
    renderDevicesTail(snapshot, sink);
}

std::string renderDevicesJson(const FleetSnapshot& snapshot) {
    std::string out;
    renderDevicesJson(snapshot, [&](std::string_view piece) { out.append(piece); });
    return out;
}

namespace {

using Sign = MetricsFamily::Sign;

// Every family of a device, in the order the exposition lists them.
struct DeviceFamilies {
    // The order of these members has no effect on the output; the list in forEach sets it, and a
    // family added here has to be added there too.
    MetricsFamily up{"rigwarden_device_up", "gauge",
                     "1 when the device's last reply could be read, else 0."};
    MetricsFamily state{"rigwarden_device_state", "gauge",
                        "1 for the device's current state; with the states collector, 0 for "
                        "each other state."};
    MetricsFamily info{"rigwarden_device_info", "gauge",
                       "The device's address, type, firmware version, model, and miner program "
                       "and its version; always 1."};
    MetricsFamily hashrate{"rigwarden_device_hashrate_hashes_per_second", "gauge",
                           "The device's hashrate over each window its reply names (av: since "
                           "its miner program started)."};
    MetricsFamily current{"rigwarden_device_hashrate_current_hashes_per_second", "gauge",
                          "The device's hashrate over its shortest window."};
    MetricsFamily average{"rigwarden_device_hashrate_average_hashes_per_second", "gauge",
                          "The device's hashrate since its miner program started (MHS av), "
                          "which it is judged against."};
    MetricsFamily accepted{"rigwarden_device_accepted_shares_total", "counter",
                           "Shares the pools accepted from the device."};
    MetricsFamily rejected{"rigwarden_device_rejected_shares_total", "counter",
                           "Shares the pools rejected from the device."};
    MetricsFamily hardwareErrors{"rigwarden_device_hardware_errors_total", "counter",
                                 "Nonces the device's chips got wrong."};
    MetricsFamily difficultyAccepted{"rigwarden_device_accepted_difficulty_total", "counter",
                                     "Difficulty of the shares the pools accepted."};
    MetricsFamily difficultyRejected{"rigwarden_device_rejected_difficulty_total", "counter",
                                     "Difficulty of the shares the pools rejected."};
    MetricsFamily hardwareRatio{"rigwarden_device_hardware_error_ratio", "gauge",
                                "Hardware errors as the device states them (Device Hardware%), "
                                "as a ratio."};
    MetricsFamily rejectedRatio{"rigwarden_device_rejected_ratio", "gauge",
                                "Rejected work as the device states it (Device Rejected%), as a "
                                "ratio."};
    MetricsFamily nominal{"rigwarden_device_nominal_hashrate_hashes_per_second", "gauge",
                          "The rate the device is built for: as it states it, else its type's."};
    MetricsFamily ofNominal{"rigwarden_device_hashrate_nominal_ratio", "gauge",
                            "The current hashrate as a ratio of the nominal rate."};
    MetricsFamily uptime{"rigwarden_device_uptime_seconds", "gauge",
                         "Seconds since the device's miner program started."};
    MetricsFamily pollDuration{"rigwarden_device_poll_duration_seconds", "gauge",
                               "How long the last exchange with the device took."};
    MetricsFamily lastReply{"rigwarden_device_last_reply_timestamp_seconds", "gauge",
                            "When the device last gave a reply that could be read."};
    MetricsFamily inFlight{"rigwarden_device_in_flight_since_timestamp_seconds", "gauge",
                           "While an exchange with the device from an earlier cycle is still "
                           "in flight: when that cycle began. It is not asked again until the "
                           "exchange ends; its figures are those of its last reply."};
    // Degrees Celsius can be negative, so the two temperature families are given Sign::Any; the
    // others leave that argument out.
    MetricsFamily temperature{"rigwarden_device_temperature_celsius", "gauge",
                              "The device's inlet, hottest and average temperature.", Sign::Any};
    MetricsFamily boardTemperature{"rigwarden_board_temperature_celsius", "gauge",
                                   "A hash board's hottest and average temperature.", Sign::Any};
    MetricsFamily boardHashrate{"rigwarden_board_hashrate_hashes_per_second", "gauge",
                                "A hash board's hashrate."};
    MetricsFamily boardFailedChips{"rigwarden_board_failed_chips", "gauge",
                                   "Chips of a hash board that the device marks failed."};
    MetricsFamily boardsWorking{"rigwarden_device_boards_working", "gauge",
                                "Hash boards that hash (those detected when the device gives no "
                                "per-board rate)."};
    MetricsFamily boardsExpected{"rigwarden_device_boards_expected", "gauge",
                                 "Hash boards that the device's type carries."};
    MetricsFamily fanRpm{"rigwarden_device_fan_rpm", "gauge", "A fan's speed."};
    MetricsFamily fanMin{"rigwarden_device_fan_min_rpm", "gauge",
                         "The speed of the device's slowest fan: 0 when one has stopped."};
    MetricsFamily fanDuty{"rigwarden_device_fan_duty_ratio", "gauge",
                          "The duty the device drives its fans at, as a ratio."};
    MetricsFamily powerWatts{"rigwarden_device_power_watts", "gauge",
                             "The power the device's supply delivers."};
    MetricsFamily powerFault{"rigwarden_device_power_fault", "gauge",
                             "The power supply's fault code; 0 for none."};
    MetricsFamily poolsAlive{"rigwarden_device_pools_alive", "gauge",
                             "The device's pools whose status is Alive: at 0 it gets no work."};
    MetricsFamily poolUp{"rigwarden_pool_up", "gauge", "1 when the pool's status is Alive."};
    MetricsFamily poolActive{"rigwarden_pool_active", "gauge",
                             "1 for the pool the device is mining on."};
    MetricsFamily poolLastShare{"rigwarden_pool_last_share_timestamp_seconds", "gauge",
                                "When the device last sent the pool a share."};
    MetricsFamily shareAge{"rigwarden_device_share_age_seconds", "gauge",
                           "Seconds from the device's newest share on any pool to its reply, by "
                           "the device's own clock."};

    // The parts of default families that a collector adds.
    bool everyState = false, everySensor = false;

    // Leaves out the families the choice does not render: they take no sample.
    void choose(const MetricsChoice& choice) {
        // Has to run before the first sample is taken, since it settles which families take any.
        // The two flags are read later, by addDevice and addHardware, and widen families that are
        // rendered anyway.
        forEach([&](MetricsFamily& f) { f.render(choice.renders(f.name())); });
        everyState = choice.collects("states");
        everySensor = choice.collects("temperatures");
    }

    // Each family, in the exposition's order.
    template <typename Each>
    void forEach(Each each) {
        // The one list through which families are chosen, spilled and written. One missing from it
        // could still take samples, but they would reach no output. metricsDeviceHeads and
        // renderMetricsSamples both walk it, which keeps their results aligned by index.
        for (MetricsFamily* f : {&up,
                                 &state,
                                 &info,
                                 &hashrate,
                                 &current,
                                 &average,
                                 &accepted,
                                 &rejected,
                                 &hardwareErrors,
                                 &difficultyAccepted,
                                 &difficultyRejected,
                                 &hardwareRatio,
                                 &rejectedRatio,
                                 &nominal,
                                 &ofNominal,
                                 &uptime,
                                 &pollDuration,
                                 &lastReply,
                                 &inFlight,
                                 &temperature,
                                 &boardTemperature,
                                 &boardHashrate,
                                 &boardFailedChips,
                                 &boardsWorking,
                                 &boardsExpected,
                                 &fanRpm,
                                 &fanMin,
                                 &fanDuty,
                                 &powerWatts,
                                 &powerFault,
                                 &poolsAlive,
                                 &poolUp,
                                 &poolActive,
                                 &poolLastShare,
                                 &shareAge})
            each(*f);
    }
};

// Starts a label text that callers may extend with appendMetricsLabel, as the pool and info labels
// are.
std::string oneLabel(std::string_view name, std::string_view value) {
    std::string label;
    appendMetricsLabel(label, name, value);
    return label;
}

// The model holds these figures as percentages and the metrics state ratios: 2.5 becomes 0.025. An
// absent figure stays absent instead of becoming 0.
std::optional<double> ratio(const std::optional<double>& percent) {
    return percent ? std::optional<double>(*percent / 100) : std::nullopt;
}

// Figures the reply lacked are passed on as empty optionals, not turned into 0, which would read
// as a real measurement.
void addSummary(DeviceFamilies& f, const std::string& device, const DeviceReading& d) {
    for (const HashrateWindow& w : d.hashrates)
        f.hashrate.sample(device, oneLabel("window", w.window), w.hashesPerSecond);
    f.current.sample(device, d.currentHashrate);
    f.average.sample(device, d.averageHashrate);
    f.accepted.sample(device, d.accepted);
    f.rejected.sample(device, d.rejected);
    f.hardwareErrors.sample(device, d.hardwareErrors);
    f.difficultyAccepted.sample(device, d.difficultyAccepted);
    f.difficultyRejected.sample(device, d.difficultyRejected);
    f.hardwareRatio.sample(device, ratio(d.hardwarePercent));
    f.rejectedRatio.sample(device, ratio(d.rejectedPercent));
    f.nominal.sample(device, d.nominalHashrate);
    f.ofNominal.sample(device, ratio(d.hashrateOfNominal));
    f.uptime.sample(device, d.uptimeSeconds);
}

// labels is taken by value because the sensor is appended to it. addHardware passes the same board
// text twice, for "max" and "avg"; changed in place, the second sample would carry both sensor
// labels.
void addTemperature(MetricsFamily& family, const std::string& device, std::string labels,
                    std::string_view sensor, const std::optional<double>& value) {
    if (!value) return;
    appendMetricsLabel(labels, "sensor", sensor);
    family.sample(device, labels, *value);
}

void addHardware(DeviceFamilies& f, const std::string& device, const DeviceReading& d) {
    addTemperature(f.temperature, device, {}, "inlet", d.temperatureInlet);
    addTemperature(f.temperature, device, {}, "max", d.temperatureMax);
    // The switch covers the device's own readings. A board's average below is sampled without it,
    // as long as its family is rendered.
    if (f.everySensor) {
        addTemperature(f.temperature, device, {}, "avg", d.temperatureAvg);
        addTemperature(f.temperature, device, {}, "environment", d.temperatureEnvironment);
    }
    for (const HashBoard& b : d.boards) {
        std::string board = oneLabel("board", std::to_string(b.index));
        addTemperature(f.boardTemperature, device, board, "max", b.temperatureMax);
        addTemperature(f.boardTemperature, device, board, "avg", b.temperatureAvg);
        if (b.hashesPerSecond) f.boardHashrate.sample(device, board, *b.hashesPerSecond);
        if (b.failedChips) f.boardFailedChips.sample(device, board, *b.failedChips);
    }
    if (d.boardsWorking) f.boardsWorking.sample(device, *d.boardsWorking);
    // judgeDevice takes the expected count from the device's type before it looks at the failure,
    // so it can be set without any reply. The answered test ties this sample to a reply that could
    // be read.
    if (d.boardsExpected && d.answered) f.boardsExpected.sample(device, *d.boardsExpected);
    // Stays empty for a device that lists no fan: a 0 would claim that one has stopped.
    std::optional<double> slowest;
    for (const Fan& fan : d.fans) {
        // The place names the fan when there is one; otherwise its number does, so the label is
        // never empty.
        f.fanRpm.sample(device,
                        oneLabel("fan", fan.place.empty() ? std::to_string(fan.index) : fan.place),
                        fan.rpm);
        // Speeds of 4200, 0 and 3900 leave 0 as the slowest. A NaN has to be kept out explicitly:
        // taken first, it would stay, because no speed compares as less than it.
        if (std::isfinite(fan.rpm) && fan.rpm >= 0 && (!slowest || fan.rpm < *slowest))
            slowest = fan.rpm;
    }
    f.fanMin.sample(device, slowest);
    f.fanDuty.sample(device, d.fanDuty);
    f.powerWatts.sample(device, d.powerWatts);
    f.powerFault.sample(device, d.powerFault);
}

void addPools(DeviceFamilies& f, const std::string& device, const DeviceReading& d) {
    // A device that lists no pool says nothing of them: no 0 that would read "every pool dead".
    if (!d.pools.empty())
        f.poolsAlive.sample(
            device, static_cast<double>(std::count_if(d.pools.begin(), d.pools.end(),
                                                      [](const Pool& p) { return p.alive; })));
    // Each pool gives both an up and an active sample, 0 included, so a pool that dies changes its
    // value instead of its series vanishing. The index is part of the labels, which keeps two
    // entries with the same URL apart.
    for (const Pool& p : d.pools) {
        std::string pool = oneLabel("pool", std::to_string(p.index));
        appendMetricsLabel(pool, "url", p.url);
        f.poolUp.sample(device, pool, p.alive ? 1 : 0);
        f.poolActive.sample(device, pool, p.active ? 1 : 0);
        if (p.lastShareTime) f.poolLastShare.sample(device, pool, *p.lastShareTime);
    }
    // Empty when the reply gave no device time or no pool has a share time, so a device that has
    // never sent a share gets no age here.
    f.shareAge.sample(device, shareAgeSeconds(d));
}

void addDevice(DeviceFamilies& f, const DeviceReading& d) {
    // The labels that identify the device, built once and given to each of its samples. Site and
    // rack are added only when set, so series of devices without them carry no empty labels.
    std::string device = oneLabel("device", d.name);
    if (!d.site.empty()) appendMetricsLabel(device, "site", d.site);
    if (!d.rack.empty()) appendMetricsLabel(device, "rack", d.rack);
    // A device not asked yet is in no state but that one: a 0 for "ok" or "unreachable" would
    // be a judgement nobody made.
    // One series per device by default: the rules ask "== 1" of the state they mean, and six
    // zeros per device would be most of a large fleet's series.
    for (DeviceState state : deviceStates())
        if (state == d.state || (f.everyState && d.state != DeviceState::Pending))
            f.state.sample(device, oneLabel("state", deviceStateName(state)), state == d.state);
    // Texts cannot be sample values, so they go into labels with a constant 1. Keeping them in
    // this one family means that a firmware update starts a new series here and leaves the
    // device's other series unbroken.
    std::string details = oneLabel("address", d.address);
    appendMetricsLabel(details, "type", d.type);
    appendMetricsLabel(details, "firmware", d.firmware);
    appendMetricsLabel(details, "model", d.model);
    appendMetricsLabel(details, "program", d.programName);
    appendMetricsLabel(details, "program_version", d.program);
    f.info.sample(device, details, 1);
    // A device that was not polled (yet) has no exchange to report on.
    if (d.state == DeviceState::NotPolled || d.state == DeviceState::Pending) return;
    // A device that was asked but gave no readable reply is not cut off here: it reports 0, and
    // the calls below still pass on whatever its reading holds, such as the nominal rate that
    // judgeDevice takes from the type.
    f.up.sample(device, d.answered ? 1 : 0);
    f.pollDuration.sample(device, d.pollSeconds);
    f.lastReply.sample(device, d.lastReplyTime);
    f.inFlight.sample(device, d.inFlightSince);
    addSummary(f, device, d);
    addHardware(f, device, d);
    addPools(f, device, d);
}

// Appends the families that describe the fleet and the program itself. They are locals, filled
// from the snapshot and written at the end of the same call, so they need neither the metrics
// choice nor a spill.
void appendFleet(std::string& out, const FleetSnapshot& snapshot) {
    MetricsFamily configured{"rigwarden_devices_configured", "gauge",
                             "Devices that asics.json lists, of every type."};
    MetricsFamily valid{"rigwarden_config_valid", "gauge",
                        "1 when asics.json could be used, 0 while polling goes on with the last "
                        "good configuration."};
    MetricsFamily polling{"rigwarden_polling_enabled", "gauge",
                          "1 when asics.json's \"mode\" is \"manual\", 0 when another mode (or "
                          "none) turns polling off."};
    MetricsFamily poll{"rigwarden_poll_duration_seconds", "gauge",
                       "How long the last whole poll of all devices took."};
    MetricsFamily lastSuccess{"rigwarden_poll_last_success_timestamp_seconds", "gauge",
                              "When the last poll with a valid configuration ended."};
    MetricsFamily interval{"rigwarden_poll_interval_seconds", "gauge",
                           "The time between the starts of two polls."};
    MetricsFamily time{"rigwarden_snapshot_timestamp_seconds", "gauge",
                       "When this snapshot was made; each device's figures are those of its "
                       "last exchange (see rigwarden_device_last_reply_timestamp_seconds)."};
    MetricsFamily configError{"rigwarden_config_error_info", "gauge",
                              "Why asics.json cannot be used, in the message label; only while "
                              "it cannot."};
    MetricsFamily threshold{"rigwarden_device_threshold", "gauge",
                            "A limit by which rigwarden judges every device, as the alert rules "
                            "compare with it (percentages as ratios)."};
    MetricsFamily build{"rigwarden_build_info", "gauge", "rigwarden's version; always 1."};
    MetricsFamily storeHealthy{"rigwarden_store_healthy", "gauge",
                               "1 when the last write of the history store went through."};
    MetricsFamily storeFailures{"rigwarden_store_write_failures_total", "counter",
                                "Writes of the history store that failed; polling went on."};
    MetricsFamily storeRebuilds{"rigwarden_store_rebuilds_total", "counter",
                                "Damaged history stores set aside and started anew."};
    MetricsFamily storeDropped{"rigwarden_store_dropped_cycles_total", "counter",
                               "Poll cycles whose figures the history store's writer, behind, "
                               "did not keep."};
    // These figures belong to no device, so the label text that names the device elsewhere is
    // empty. Where a fleet family does need a label, as the thresholds do, it goes in that same
    // place.
    configured.sample({}, static_cast<double>(snapshot.devices.size()));
    valid.sample({}, snapshot.configValid ? 1 : 0);
    if (!snapshot.configValid) configError.sample(oneLabel("message", snapshot.configMessage), 1);
    polling.sample({}, snapshot.pollingEnabled ? 1 : 0);
    // Before the first snapshot there is no snapshot to speak of, and before the first whole
    // cycle no cycle.
    poll.sample({}, snapshot.pollSeconds);
    if (snapshot.time > 0) {
        time.sample({}, snapshot.time);
        // The writer of the history store runs in the poller; before its first snapshot
        // there is nothing to say of it.
        storeHealthy.sample({}, snapshot.storeHealthy ? 1 : 0);
        storeFailures.sample({}, snapshot.storeFailures);
        storeRebuilds.sample({}, snapshot.storeRebuilds);
        storeDropped.sample({}, snapshot.storeDropped);
    }
    lastSuccess.sample({}, snapshot.lastSuccessTime);
    // An interval of 0 is taken as not known and left out.
    if (snapshot.intervalSeconds > 0) interval.sample({}, snapshot.intervalSeconds);
    // Percentages are divided so that a limit can be compared directly with the ratio families: 80
    // % becomes 0.8 and 1 % becomes 0.01, while 90 °C and 900 s stay as they are.
    for (const DeviceThreshold& t : deviceThresholds())
        threshold.sample(oneLabel("limit", t.key), t.unit == "%" ? t.value / 100 : t.value);
    build.sample(oneLabel("version", RIGWARDEN_VERSION), 1);
    // Sets the order of output. A family left out of this list would lose its samples without any
    // sign of it.
    for (const MetricsFamily* f :
         {&configured, &valid, &polling, &configError, &poll, &lastSuccess, &interval, &time,
          &threshold, &build, &storeHealthy, &storeFailures, &storeRebuilds, &storeDropped})
        f->appendTo(out);
}

}  // namespace

// No choice is applied here, so there is an entry for each family in forEach's order. Entry i
// belongs with entry i of each result of renderMetricsSamples.
std::vector<std::string> metricsDeviceHeads() {
    std::vector<std::string> heads;
    DeviceFamilies families;
    families.forEach([&](const MetricsFamily& f) { heads.push_back(f.head()); });
    return heads;
}

// Gives one string per family instead of one per device, because a family's samples have to stand
// together under its head. The results of several ranges are therefore joined family by family:
// entry i of the first range, then entry i of the next. A family without samples keeps its place,
// or the indexes would shift.
std::vector<std::string> renderMetricsSamples(const FleetSnapshot& snapshot, size_t first,
                                              size_t last) {
    DeviceFamilies families;
    families.choose(snapshot.metrics);
    last = std::min(last, snapshot.devices.size());
    for (size_t i = first; i < last; ++i) addDevice(families, snapshot.devices[i]);
    std::vector<std::string> samples;
    families.forEach([&](const MetricsFamily& f) {
        // The reference is used up before the next family adds a string, so a reallocation of the
        // vector cannot leave it dangling.
        std::string& text = samples.emplace_back();
        f.writeSamplesTo([&](std::string_view piece) { text.append(piece); });
    });
    return samples;
}

std::string renderMetricsFleet(const FleetSnapshot& snapshot) {
    std::string fleet;
    appendFleet(fleet, snapshot);
    return fleet;
}

void renderMetrics(const FleetSnapshot& snapshot, const TextSink& sink) {
    // The devices are visited once; each family's samples wait in the spill, not the heap,
    // until the families are written one after the other.
    MetricsSpill spill;
    // Declared after the spill, so it is destroyed first: the families hold a pointer to the
    // spill, which has to outlive them.
    DeviceFamilies families;
    families.choose(snapshot.metrics);
    // Comes before the first addDevice, so that samples go to the spill from the start.
    families.forEach([&](MetricsFamily& f) { f.spillTo(&spill); });
    for (const DeviceReading& d : snapshot.devices) addDevice(families, d);
    families.forEach([&](const MetricsFamily& f) { f.writeTo(sink); });
    // The fleet's families are few and of fixed number apart from the thresholds, so they are
    // built as one string and sent last, in a single piece.
    sink(renderMetricsFleet(snapshot));
}

// Collects the pieces into one string, so here the whole exposition is held in memory, which the
// sink form avoids.
std::string renderMetrics(const FleetSnapshot& snapshot) {
    std::string out;
    renderMetrics(snapshot, [&](std::string_view piece) { out.append(piece); });
    return out;
}
