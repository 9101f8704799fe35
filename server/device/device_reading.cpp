#include "device/device_reading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include "device/device_types.h"
#include "device/reply_reading.h"
#include "log/console_log.h"

using namespace replies;

namespace {

// Formats a figure for a reason: at most two decimals, no trailing zeros ("3.1", "96").
std::string reasonNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

// ---- The reply in sections. Text form: sections at "|", fields at ",", key and value at the
// first "="; a part without "=" names its section ("SUMMARY"). The JSON form is brought into
// the same shape, so one reading serves both.

// Splits one part into fields at commas; in estats the MM ID0 value holds commas inside its
// brackets ("SYSTEMSTATU[Work: In Work, Hash Board: 3 ]"), so there only outer commas split.
// The splitting goes from mark to mark with memchr rather than byte by byte: an estats part
// is some 9 KB of per-chip lists with a handful of marks, and a loop that tests every byte for
// three of them took half of all the time spent reading a reply.
Section splitSection(std::string_view part, bool bracketed) {
    Section section;
    section.fields.reserve(bracketed ? 16 : 32);
    const char* text = part.data();
    size_t size = part.size();
    // The next of each mark at or after the position searched from; size when there is none.
    auto next = [&](char mark, size_t from) {
        const void* found = from < size ? std::memchr(text + from, mark, size - from) : nullptr;
        return found ? size_t(static_cast<const char*>(found) - text) : size;
    };
    size_t comma = next(',', 0);
    size_t open = bracketed ? next('[', 0) : size;
    size_t close = bracketed ? next(']', 0) : size;
    size_t start = 0, depth = 0;
    while (true) {
        // Brackets before the next comma move the depth, in the order they come.
        while (open < comma || close < comma) {
            if (open < close) {
                ++depth;
                open = next('[', open + 1);
            } else {
                if (depth > 0) --depth;
                close = next(']', close + 1);
            }
        }
        size_t i = comma;
        if (i < size && depth > 0) {
            comma = next(',', i + 1);
            continue;
        }
        std::string_view pair = part.substr(start, i - start);
        size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            if (start == 0) section.head = pair;
        } else {
            if (start == 0) section.head = pair.substr(0, equals);
            section.fields.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
        }
        if (i >= size) break;
        start = i + 1;
        comma = next(',', start);
    }
    return section;
}

// The commands of a text reply. Parts before any "CMD=" are a plain summary reply.
std::vector<CommandReply> splitTextReply(std::string_view reply) {
    std::vector<CommandReply> commands;
    while (!reply.empty()) {
        size_t bar = reply.find('|');
        std::string_view part = reply.substr(0, bar);
        reply = bar == std::string_view::npos ? std::string_view() : reply.substr(bar + 1);
        if (part.empty()) continue;
        if (startsWith(part, "CMD=")) {
            std::string_view name = part.substr(4);
            commands.push_back({name.substr(0, name.find(',')), {}});
            continue;
        }
        if (commands.empty()) commands.push_back({"summary", {}});
        bool bracketed = commands.back().command == "estats" || commands.back().command == "stats";
        commands.back().sections.push_back(splitSection(part, bracketed));
    }
    return commands;
}

// The JSON form, with the texts its numbers are written as, alive while the reading views them.
struct JsonReply {
    nlohmann::ordered_json document;
    std::deque<std::string> texts;
    std::vector<CommandReply> commands;
};

// The commands of a JSON reply: {"STATUS":[...],"SUMMARY":[...]} is a summary reply, and
// {"summary":[{"STATUS":...}],"estats":[{...}]} the joined form. While parsing, a key given
// twice in one object keeps its first value, as in the text form; nesting deeper than either
// form has and keys beyond any real section's are dropped, so a hostile reply builds neither a
// deep tree nor an object that is slow to fill.
void splitJsonReply(std::string_view reply, JsonReply& json) {
    json.document = parseDeviceJson(reply);
    const nlohmann::ordered_json& top = json.document;
    if (!top.is_object()) return;
    if (top.contains("STATUS")) {
        json.commands.push_back({"summary", {}});
        addJsonSections(top, json.texts, json.commands.back());
        return;
    }
    for (const auto& [name, answer] : top.items()) {
        if (!answer.is_array() || answer.empty() || !answer[0].is_object()) continue;
        json.commands.push_back({name, {}});
        addJsonSections(answer[0], json.texts, json.commands.back());
    }
}

// ---- Reading the sections into the model.

// The bracketed values of an MM ID0 field that the model takes, each name's first value.
struct ModuleValues {
    std::optional<std::string_view> inlet, max, avg, fanDuty, power, system;
    std::optional<std::string_view> boardRates, boardMax, boardAvg;
    std::array<std::optional<std::string_view>, kMaxFans + 1> fans;  // by fan number
};

// The slot for a bracketed name; older firmware spells Tmax and Tavg in lower case.
std::optional<std::string_view>* moduleSlot(ModuleValues& values, std::string_view name) {
    if (name == "Temp") return &values.inlet;
    if (name == "TMax" || name == "Tmax") return &values.max;
    if (name == "TAvg" || name == "Tavg") return &values.avg;
    if (name == "FanR") return &values.fanDuty;
    if (name == "PS") return &values.power;
    if (name == "SYSTEMSTATU") return &values.system;
    if (name == "MGHS") return &values.boardRates;
    if (name == "MTmax" || name == "MTMax") return &values.boardMax;
    if (name == "MTavg" || name == "MTAvg") return &values.boardAvg;
    if (startsWith(name, "Fan") && name.size() >= 4 && name.size() <= 5) {
        size_t number = 0;
        for (char c : name.substr(3)) {
            if (c < '0' || c > '9') return nullptr;
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= kMaxFans) return &values.fans[number];
    }
    return nullptr;
}

// Splits "Ver[...] Temp[25] TMax[74] ..." into its named values.
ModuleValues splitModule(std::string_view text) {
    ModuleValues values;
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find('[', at);
        if (open == std::string_view::npos) break;
        size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) close = text.size();
        std::string_view name = trimmed(text.substr(at, open - at));
        size_t space = name.rfind(' ');
        if (space != std::string_view::npos) name = name.substr(space + 1);
        std::optional<std::string_view>* slot = moduleSlot(values, name);
        if (slot && !*slot) *slot = text.substr(open + 1, close - open - 1);
        at = close + 1;
    }
    return values;
}

// The space-separated values of a bracket, at most limit of them.
std::vector<std::string_view> bracketList(std::string_view text, size_t limit) {
    std::vector<std::string_view> items;
    size_t at = 0;
    while (items.size() < limit) {
        at = text.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        size_t end = std::min(text.find(' ', at), text.size());
        items.push_back(text.substr(at, end - at));
        at = end;
    }
    return items;
}

// One bracketed figure: "Temp[25]", "FanR[55%]" (with unit), into target.
void takeBracket(const std::optional<std::string_view>& text, std::string_view key, Range range,
                 OptionalFigure& target, DeviceReading& reading, double scale = 1) {
    if (!text) return;
    std::string_view value = trimmed(*text);
    if (value.empty()) return;
    target = figureOf(value, range, scale);
    if (!target) noteUnreadable(reading, key);
}

// Per-board figures of one bracket list into the boards, growing them as needed.
void takeBoardList(const std::optional<std::string_view>& text, std::string_view key, Range range,
                   double scale, OptionalFigure HashBoard::*member, DeviceReading& reading) {
    if (!text) return;
    std::vector<std::string_view> items = bracketList(*text, kMaxBoards);
    for (size_t i = 0; i < items.size(); ++i) {
        if (reading.boards.size() <= i) reading.boards.push_back({int(i + 1), {}, {}, {}, {}, {}});
        std::optional<double> value = figureOf(items[i], range, scale);
        if (!value) noteUnreadable(reading, key);
        reading.boards[i].*member = value;
    }
}

// The boards: their figures, trimmed or padded to the count the device says it detected, and
// how many of them hash.
void readBoards(const ModuleValues& values, DeviceReading& reading) {
    takeBoardList(values.boardRates, "MGHS", kHashrate, kGigaToUnits, &HashBoard::hashesPerSecond,
                  reading);
    takeBoardList(values.boardMax, "MTmax", kCelsius, 1, &HashBoard::temperatureMax, reading);
    takeBoardList(values.boardAvg, "MTavg", kCelsius, 1, &HashBoard::temperatureAvg, reading);
    OptionalFigure detected;
    if (values.system) {
        std::string_view system = *values.system;
        size_t label = system.find("Hash Board:");
        if (label != std::string_view::npos) {
            std::string_view count = system.substr(label + 11);
            takeBracket(count.substr(0, count.find(',')), "SYSTEMSTATU", kBoardCount, detected,
                        reading);
        }
    }
    if (detected && *detected != std::floor(*detected)) {
        noteUnreadable(reading, "SYSTEMSTATU");
        detected.reset();
    }
    if (detected) {
        size_t count = size_t(*detected);
        if (reading.boards.size() > count) reading.boards.resize(count);
        while (reading.boards.size() < count)
            reading.boards.push_back({int(reading.boards.size() + 1), {}, {}, {}, {}, {}});
    }
    bool rates = std::any_of(reading.boards.begin(), reading.boards.end(),
                             [](const HashBoard& b) { return b.hashesPerSecond.has_value(); });
    if (rates)
        reading.boardsWorking =
            int(std::count_if(reading.boards.begin(), reading.boards.end(), [](const HashBoard& b) {
                return b.hashesPerSecond && *b.hashesPerSecond > 0;
            }));
    else if (detected)
        reading.boardsWorking = int(reading.boards.size());
}

void readModule(std::string_view text, DeviceReading& reading) {
    ModuleValues values = splitModule(text);
    takeBracket(values.inlet, "Temp", kCelsius, reading.temperatureInlet, reading);
    takeBracket(values.max, "TMax", kCelsius, reading.temperatureMax, reading);
    takeBracket(values.avg, "TAvg", kCelsius, reading.temperatureAvg, reading);
    for (size_t number = 1; number <= kMaxFans; ++number) {
        OptionalFigure rpm;
        takeBracket(values.fans[number], "Fan" + std::to_string(number), kFanRpm, rpm, reading);
        if (rpm) reading.fans.push_back({int(number), *rpm, ""});
    }
    if (values.fanDuty) {
        std::string_view duty = trimmed(*values.fanDuty);
        if (!duty.empty() && duty.back() == '%') duty.remove_suffix(1);
        takeBracket(duty, "FanR", kRatio, reading.fanDuty, reading, 0.01);
    }
    if (values.power) {
        // PS[fault v1 v2 current power v3]: the first value the fault code, the fifth the watts.
        std::vector<std::string_view> power = bracketList(*values.power, 6);
        if (power.size() >= 1) takeBracket(power[0], "PS", kCode, reading.powerFault, reading);
        if (power.size() >= 5) takeBracket(power[4], "PS", kWatts, reading.powerWatts, reading);
    }
    readBoards(values, reading);
}

void readStats(const CommandReply& command, DeviceReading& reading) {
    for (const Section& section : command.sections) {
        if (section.head != "STATS") continue;
        if (std::optional<std::string_view> module = valueOf(section, "MM ID0")) {
            readModule(*module, reading);
            return;
        }
    }
}

void readVersion(const CommandReply& command, DeviceReading& reading) {
    const Section* version = findSection(command, "VERSION");
    if (!version) return;
    reading.firmware = cleanText(valueOf(*version, "VERSION").value_or(""));
    reading.model = cleanText(valueOf(*version, "MODEL").value_or(""));
    if (reading.model.empty()) reading.model = cleanText(valueOf(*version, "PROD").value_or(""));
    if (auto program = valueOf(*version, "CGMiner")) {
        reading.programName = "CGMiner";
        reading.program = cleanText(*program);
    }
}

void readCommands(const std::vector<CommandReply>& commands, DeviceReading& reading) {
    static constexpr std::string_view kKnown[] = {"summary", "estats", "stats", "pools", "version"};
    std::vector<std::string_view> done;
    for (const CommandReply& command : commands) {
        // Unknown commands are passed over before any bookkeeping, so thousands of invented
        // ones cost no more than reading past them.
        if (std::find(std::begin(kKnown), std::end(kKnown), command.command) == std::end(kKnown))
            continue;
        // A command answered twice keeps its first answer, as a key given twice does.
        if (std::find(done.begin(), done.end(), command.command) != done.end()) continue;
        done.push_back(command.command);
        if (command.command == "summary") {
            readSummaryCommand(command, reading);
            continue;
        }
        // A section the device refused (an access list, an older firmware) gives nothing.
        const Section* status = findSection(command, "STATUS");
        if (!status || !statusAnswers(valueOf(*status, "STATUS").value_or(""))) continue;
        if (command.command == "estats" || command.command == "stats")
            readStats(command, reading);
        else if (command.command == "pools")
            readPools(command, reading);
        else if (command.command == "version")
            readVersion(command, reading);
    }
}

// ---- Judging. Each limit is an operator's rule of thumb, named once and shown in the help.

// A failing board takes a third of the rate of a three-board device, and the short windows
// swing by a few percent: below 80 % of the device's own average something is wrong.
constexpr double kHashrateOfAverageMin = 80;
// A device at its stock settings hashes within a few percent of its nominal rate; below 80 %
// a board, its chips or its cooling is failing, even when its own average has sunk with it.
constexpr double kHashrateOfNominalMin = 80;
// Healthy chips make far below 1 % hardware errors (a few thousandths of a percent); above
// 1 % a board or its power is failing.
constexpr double kHardwarePercentMax = 1;
// Pools count 1-2 % rejected work as normal (stale shares after a new block); more means a
// slow link or a wrong setting.
constexpr double kRejectedPercentMax = 2;
// Avalon boards throttle above about 90 °C and shut down not far above it.
constexpr double kTemperatureMaxLimit = 90;
// The devices are rated for intake air up to about 40 °C; hotter air means the room's cooling
// fails, and every device there will follow.
constexpr double kTemperatureInletLimit = 40;
// A healthy device finds a pool share every few seconds to a minute; 15 minutes without one
// means its work goes nowhere, even when the pool says Alive.
constexpr double kShareAgeLimitSeconds = 15 * 60;

std::string fanName(const Fan& fan) {
    if (fan.place == "in") return "intake fan";
    if (fan.place == "out") return "exhaust fan";
    return "fan " + std::to_string(fan.index);
}

std::string failureReason(const DeviceReading& reading) {
    switch (reading.failure) {
        case ExchangeFailure::None:
            break;
        case ExchangeFailure::NameNotResolved:
            return "name not resolved";
        case ExchangeFailure::NameLookupTimedOut:
            return "name look-up timed out";
        case ExchangeFailure::Refused:
            return "connection refused";
        case ExchangeFailure::ConnectTimedOut:
            return "connect timed out";
        case ExchangeFailure::ConnectFailed:
            if (reading.failureDetail.empty()) return "connect failed";
            return "connect failed: " + cleanText(reading.failureDetail);
        case ExchangeFailure::ClosedWithoutReply:
            return "closed without a reply";
        case ExchangeFailure::ReplyTimedOut:
            return "reply timed out";
        case ExchangeFailure::ReplyCutShort:
            return "reply cut short";
        case ExchangeFailure::ReplyTooLong:
            return "reply too long";
    }
    return "";
}

// The device's own Msg, or the bare status when it gave none.
std::string statusReason(const DeviceReading& reading) {
    return reading.statusMessage.empty() ? "status " + reading.status : reading.statusMessage.str();
}

void addRateReasons(const DeviceReading& r, bool hashing, std::vector<std::string>& reasons) {
    if (hashing && r.currentHashrate && r.averageHashrate && *r.averageHashrate > 0) {
        double percent = 100 * *r.currentHashrate / *r.averageHashrate;
        if (percent < kHashrateOfAverageMin)
            reasons.push_back("hashrate " + reasonNumber(std::floor(percent)) + " % of average");
    }
    if (hashing && r.hashrateOfNominal && *r.hashrateOfNominal < kHashrateOfNominalMin)
        reasons.push_back("hashrate " + reasonNumber(std::floor(*r.hashrateOfNominal)) +
                          " % of nominal");
    if (r.hardwarePercent && *r.hardwarePercent > kHardwarePercentMax)
        reasons.push_back("hardware errors " + reasonNumber(*r.hardwarePercent) + " %");
    // The device's own figure; else by difficulty, as the pool weighs shares. Share counts are
    // never compared: they count at different difficulties.
    std::optional<double> rejected = r.rejectedPercent;
    if (!rejected && r.difficultyAccepted && r.difficultyRejected &&
        *r.difficultyAccepted + *r.difficultyRejected > 0)
        rejected = 100 * *r.difficultyRejected / (*r.difficultyAccepted + *r.difficultyRejected);
    if (rejected && *rejected > kRejectedPercentMax)
        reasons.push_back("rejected " + reasonNumber(*rejected) + " %");
}

void addPartReasons(const DeviceReading& r, bool hashing, std::vector<std::string>& reasons) {
    if (r.temperatureMax && *r.temperatureMax > kTemperatureMaxLimit)
        reasons.push_back("TMax " + reasonNumber(*r.temperatureMax) + " °C above " +
                          reasonNumber(kTemperatureMaxLimit) + " °C");
    if (r.temperatureInlet && *r.temperatureInlet > kTemperatureInletLimit)
        reasons.push_back("inlet " + reasonNumber(*r.temperatureInlet) + " °C above " +
                          reasonNumber(kTemperatureInletLimit) + " °C");
    // The air around the device is the air it takes in: the same limit holds.
    if (r.temperatureEnvironment && *r.temperatureEnvironment > kTemperatureInletLimit)
        reasons.push_back("environment " + reasonNumber(*r.temperatureEnvironment) + " °C above " +
                          reasonNumber(kTemperatureInletLimit) + " °C");
    for (const Fan& fan : r.fans)
        if (fan.rpm == 0) reasons.push_back(fanName(fan) + " stopped");
    size_t expected = std::max<size_t>(r.boardsExpected.value_or(0), r.boards.size());
    std::string of = " of " + std::to_string(expected);
    // A device that does not hash says so once; its boards' zeros would only repeat it.
    for (const HashBoard& board : r.boards)
        if (hashing && board.hashesPerSecond == 0.0)
            reasons.push_back("board " + std::to_string(board.index) + of + " not hashing");
    for (const HashBoard& board : r.boards)
        if (board.failedChips && *board.failedChips > 0)
            reasons.push_back(std::to_string(*board.failedChips) + " failed chip" +
                              (*board.failedChips == 1 ? "" : "s") + " on board " +
                              std::to_string(board.index));
    // Every number up to the expected count that no board carries is a board missing.
    if (r.boardsWorking)
        for (size_t index = 1; index <= expected; ++index)
            if (std::none_of(r.boards.begin(), r.boards.end(),
                             [&](const HashBoard& b) { return size_t(b.index) == index; }))
                reasons.push_back("board " + std::to_string(index) + of + " missing");
    if (r.powerFault && *r.powerFault > 0)
        reasons.push_back("power supply fault " + reasonNumber(*r.powerFault));
}

void addPoolReasons(const DeviceReading& r, std::vector<std::string>& reasons) {
    if (!r.pools.empty() &&
        std::none_of(r.pools.begin(), r.pools.end(), [](const Pool& p) { return p.alive; }))
        reasons.push_back("no pool alive");
    std::optional<double> age = shareAgeSeconds(r);
    if (age && *age > kShareAgeLimitSeconds)
        reasons.push_back("no share for " + reasonNumber(std::floor(*age / 60)) + " min");
}

std::vector<std::string> figureReasons(const DeviceReading& reading, bool hashing) {
    std::vector<std::string> reasons;
    addRateReasons(reading, hashing, reasons);
    addPartReasons(reading, hashing, reasons);
    addPoolReasons(reading, reasons);
    for (const SharedText& key : reading.unreadable) reasons.push_back("unreadable " + key);
    return reasons;
}

void appendAll(std::vector<SharedText>& to, std::vector<std::string> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void readDeviceReply(std::string_view reply, DeviceReading& reading) {
    // Only the configuration and the exchange survive: every figure comes from this reply.
    resetReading(reading);

    // The device ends its reply with a zero byte: what follows it is no part of the reply, as
    // for /api/getstats. Line ends and blanks around the reply mean nothing.
    reply = reply.substr(0, reply.find('\0'));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!reply.empty() && blank(reply.front())) reply.remove_prefix(1);
    while (!reply.empty() && blank(reply.back())) reply.remove_suffix(1);
    if (startsWith(reply, "{")) {
        JsonReply json;
        splitJsonReply(reply, json);
        readCommands(json.commands, reading);
    } else {
        readCommands(splitTextReply(reply), reading);
    }
}

void readAvalonAnswers(const std::vector<CommandAnswer>& answers, DeviceReading& reading) {
    readDeviceReply(answers.empty() ? std::string_view() : answers.front().reply, reading);
}

void judgeDevice(DeviceReading& reading) {
    reading.reasons.clear();
    const DeviceType* type = findDeviceType(reading.type);
    if (!type) {
        reading.state = DeviceState::NotPolled;
        reading.reasons.push_back("type \"" + cleanText(reading.type) +
                                  "\" is not a known device type");
        return;
    }
    reading.boardsExpected = type->boards;
    if (!reading.nominalHashrate && type->nominalHashesPerSecond > 0)
        reading.nominalHashrate = type->nominalHashesPerSecond;
    reading.hashrateOfNominal.reset();
    if (reading.failure != ExchangeFailure::None) {
        reading.state = DeviceState::Unreachable;
        reading.reasons.push_back(failureReason(reading));
        return;
    }
    if (reading.status == "E" || reading.status == "F") {
        reading.state = DeviceState::Error;
        reading.reasons.push_back(statusReason(reading));
        appendAll(reading.reasons, figureReasons(reading, true));
        return;
    }
    if (!reading.answered) {
        reading.state = DeviceState::Error;
        reading.reasons.push_back("reply not readable");
        return;
    }
    // A summary without any hashrate window says nothing of hashing, which is no reason to
    // call the device ok. One whose windows are all unreadable says so in their own reasons.
    bool unreadableRate = std::any_of(
        reading.unreadable.begin(), reading.unreadable.end(),
        [](std::string_view key) { return startsWith(key, "MHS ") || startsWith(key, "GHS "); });
    bool noWindow = !reading.currentHashrate && !unreadableRate;
    bool hashing = !noWindow && reading.currentHashrate != 0.0;
    if (hashing && reading.currentHashrate && reading.nominalHashrate &&
        *reading.nominalHashrate > 0)
        reading.hashrateOfNominal = 100 * *reading.currentHashrate / *reading.nominalHashrate;
    if (reading.status == "W") reading.reasons.push_back(statusReason(reading));
    if (!hashing) reading.reasons.push_back(noWindow ? "no hashrate window" : "not hashing");
    appendAll(reading.reasons, figureReasons(reading, hashing));
    if (!hashing)
        reading.state = DeviceState::NotHashing;
    else
        reading.state = reading.reasons.empty() ? DeviceState::Ok : DeviceState::Degraded;
}

std::optional<double> shareAgeSeconds(const DeviceReading& reading) {
    // Against the device's own clock, which also stamped the share: a device whose clock is
    // wrong is still judged right.
    std::optional<double> last;
    for (const Pool& pool : reading.pools)
        if (pool.lastShareTime) last = std::max(last.value_or(0), *pool.lastShareTime);
    if (!reading.deviceTime || !last) return std::nullopt;
    return *reading.deviceTime - *last;
}

const std::vector<DeviceThreshold>& deviceThresholds() {
    static const std::vector<DeviceThreshold> thresholds = {
        {"hashrateOfAverage", kHashrateOfAverageMin, "%",
         "current hashrate below this share of the device's own average"},
        {"hashrateOfNominal", kHashrateOfNominalMin, "%",
         "current hashrate below this share of the rate the device is built for"},
        {"hardwarePercent", kHardwarePercentMax, "%",
         "hardware errors above this, as the device counts them"},
        {"rejectedPercent", kRejectedPercentMax, "%",
         "rejected work above this, as the device counts it (by difficulty)"},
        {"temperatureMax", kTemperatureMaxLimit, "°C",
         "hottest chip above this: the boards throttle"},
        {"temperatureInlet", kTemperatureInletLimit, "°C",
         "intake air above this: the room's cooling fails"},
        {"shareAge", kShareAgeLimitSeconds, "s",
         "no share accepted for this long, by the device's own clock"},
    };
    return thresholds;
}
