#include "device/reply_reading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "log/console_log.h"

namespace replies {

namespace {

struct Window {
    std::string_view name;  // "5s", "av"
    double seconds;         // 0 for av
    double scale;           // to H/s
};

// The window "MHS <n><s|m|h|d>" or "MHS av" names (in MH/s; "GHS ..." in GH/s), and its length.
std::optional<Window> windowOf(std::string_view key) {
    double scale = startsWith(key, "MHS ")   ? kMegaToUnits
                   : startsWith(key, "GHS ") ? kGigaToUnits
                                             : 0;
    if (scale == 0) return std::nullopt;
    std::string_view window = key.substr(4);
    if (window == "av") return Window{window, 0.0, scale};
    constexpr size_t kMaxWindowDigits = 6;
    if (window.size() < 2 || window.size() > kMaxWindowDigits + 1) return std::nullopt;
    double count = 0;
    for (char c : window.substr(0, window.size() - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + (c - '0');
    }
    double unit = 0;
    switch (window.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    if (count == 0) return std::nullopt;
    return Window{window, count * unit, scale};
}

// The hashrate windows: the average and the first seven timed windows, each key's first value,
// shortest first and av last; the shortest readable one is the current hashrate.
void readWindows(const Section& summary, DeviceReading& reading) {
    std::array<std::string_view, kMaxHashrateWindows> seen;
    size_t seenCount = 0;
    bool average = false;
    for (const Field& field : summary.fields) {
        auto window = windowOf(field.key);
        if (!window) continue;
        auto [name, seconds, scale] = *window;
        if (std::find(seen.begin(), seen.begin() + seenCount, name) != seen.begin() + seenCount)
            continue;
        bool isAverage = seconds == 0;
        size_t timed = seenCount - (average ? 1 : 0);
        if (isAverage ? average : timed >= kMaxHashrateWindows - 1) continue;
        seen[seenCount++] = name;
        average |= isAverage;
        if (trimmed(field.value).empty()) continue;
        std::optional<double> value = figureOf(field.value, kHashrate, scale);
        if (!value) {
            noteUnreadable(reading, field.key);
            continue;
        }
        reading.hashrates.push_back({std::string(name), seconds, *value});
    }
    auto order = [](const HashrateWindow& w) { return w.seconds == 0 ? HUGE_VAL : w.seconds; };
    std::stable_sort(reading.hashrates.begin(), reading.hashrates.end(),
                     [&](const auto& a, const auto& b) { return order(a) < order(b); });
    for (const HashrateWindow& window : reading.hashrates) {
        if (window.seconds == 0)
            reading.averageHashrate = window.hashesPerSecond;
        else if (!reading.currentHashrate)
            reading.currentHashrate = window.hashesPerSecond;
    }
}

// Priorities from this one up are the firmware's fee pools.
constexpr double kFeePoolPriority = 9998;

// An age as "H:MM:SS" (hours without bound), in seconds.
std::optional<double> ageSeconds(std::string_view text) {
    double total = 0;
    int parts = 0;
    while (true) {
        size_t colon = text.find(':');
        std::string_view part = text.substr(0, colon);
        std::optional<double> value = plainDecimal(part);
        if (!value || *value < 0 || part.find('.') != std::string_view::npos) return std::nullopt;
        if (parts > 0 && (*value >= 60 || part.size() != 2)) return std::nullopt;
        total = total * 60 + *value;
        ++parts;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (parts != 3 || total > kMaxCount) return std::nullopt;
    return total;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The value of a plain decimal: digits with at most one point and an optional minus sign.
// Hex, exponents, "inf" and "nan" are no measurement a device writes in this form.
std::optional<double> plainDecimal(std::string_view text) {
    text = trimmed(text);
    std::string_view digits = startsWith(text, "-") ? text.substr(1) : text;
    if (digits.empty() || digits.size() > kMaxNumberChars) return std::nullopt;
    bool anyDigit = false;
    int points = 0;
    for (char c : digits) {
        if (c == '.')
            ++points;
        else if (c >= '0' && c <= '9')
            anyDigit = true;
        else
            return std::nullopt;
    }
    if (!anyDigit || points > 1) return std::nullopt;
    // Most figures have few digits: their digits as a whole number and a power of ten are both
    // exact doubles, and one division of exact doubles rounds as strtod does, so that value is
    // strtod's to the last bit at a fraction of its cost (a reply holds about a hundred).
    {
        constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        constexpr uint64_t kExactMantissa = uint64_t(1) << 53;
        uint64_t mantissa = 0;
        size_t decimals = 0;
        bool exact = true, afterPoint = false;
        for (char c : digits) {
            if (c == '.') {
                afterPoint = true;
                continue;
            }
            if (mantissa > (kExactMantissa - 9) / 10) {
                exact = false;
                break;
            }
            mantissa = mantissa * 10 + uint64_t(c - '0');
            if (afterPoint) ++decimals;
        }
        if (exact && decimals < std::size(kExactPowers)) {
            double value = double(mantissa) / kExactPowers[decimals];
            return digits.size() == text.size() ? value : -value;
        }
    }
    // strtod rounds as from_chars does, and with only digits and a point left there is nothing
    // a locale could read otherwise (rigwarden never sets one). from_chars for floating point
    // would bring the C++ runtime's strtod fallback, and with it libm, into the parent, whose
    // every fork copies the mappings of each library it links.
    char copy[kMaxNumberChars + 2];
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = '\0';
    char* stop = nullptr;
    double value = std::strtod(copy, &stop);
    if (stop != copy + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A plain decimal times scale, when it lies within range.
std::optional<double> figureOf(std::string_view text, Range range, double scale) {
    std::optional<double> value = plainDecimal(text);
    if (!value) return std::nullopt;
    double scaled = *value * scale;
    if (!(scaled >= range.low && scaled <= range.high)) return std::nullopt;
    return scaled;
}

// A device's text as reasons, labels and console lines can carry it: valid UTF-8 without
// control bytes (each bad byte becomes U+FFFD), trimmed, at most kMaxTextBytes.
std::string cleanText(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    text = trimmed(text);
    std::string out;
    for (size_t at = 0; at < text.size();) {
        unsigned char lead = (unsigned char)text[at];
        size_t length = lead < 0x80 ? 1 : utf8SequenceLength(text.substr(at));
        std::string_view piece = text.substr(at, length);
        if (length == 0 || lead < 0x20 || lead == 0x7F) piece = kReplacement, length = 1;
        if (out.size() + piece.size() > kMaxTextBytes) break;
        out += piece;
        at += length;
    }
    return std::string(trimmed(out));
}

// The first value of key in section: a key given twice keeps its first value.
std::optional<std::string_view> valueOf(const Section& section, std::string_view key) {
    for (const Field& field : section.fields)
        if (field.key == key) return field.value;
    return std::nullopt;
}

// A scalar as the text form would carry it; a number in fixed notation so the plain-decimal
// rule and the bounds judge both forms alike. False for arrays and objects.
bool jsonScalarText(const nlohmann::ordered_json& value, std::deque<std::string>& texts,
                    std::string_view& text) {
    if (value.is_string()) {
        text = value.get_ref<const std::string&>();
        return true;
    }
    if (value.is_number_float()) {
        char buffer[kMaxNumberChars * 8];
        int length = std::snprintf(buffer, sizeof buffer, "%.17f", value.get<double>());
        texts.emplace_back(buffer, length > 0 ? std::min<size_t>(length, sizeof buffer - 1) : 0);
    } else if (value.is_number_unsigned()) {
        texts.push_back(std::to_string(value.get<uint64_t>()));
    } else if (value.is_number_integer()) {
        texts.push_back(std::to_string(value.get<int64_t>()));
    } else if (value.is_boolean()) {
        text = value.get<bool>() ? "true" : "false";
        return true;
    } else if (value.is_null()) {
        text = {};
        return true;
    } else {
        return false;
    }
    text = texts.back();
    return true;
}

// Adds every array of objects in holder as sections named by the array's key.
void addJsonSections(const nlohmann::ordered_json& holder, std::deque<std::string>& texts,
                     CommandReply& command) {
    for (const auto& [key, list] : holder.items()) {
        if (!list.is_array()) continue;
        for (const nlohmann::ordered_json& element : list) {
            if (!element.is_object()) continue;
            Section section{key, {}};
            for (const auto& [name, value] : element.items()) {
                std::string_view text;
                if (jsonScalarText(value, texts, text)) section.fields.push_back({name, text});
            }
            command.sections.push_back(std::move(section));
        }
    }
}
void noteUnreadable(DeviceReading& reading, std::string_view key) {
    auto& keys = reading.unreadable;
    if (keys.size() >= kMaxUnreadable || std::find(keys.begin(), keys.end(), key) != keys.end())
        return;
    keys.emplace_back(key);
}

// Reads key's first value in section into target when it is a figure within range; a value
// that is there but unreadable is noted instead. An empty value says nothing.
void takeFigure(const Section& section, std::string_view key, Range range, OptionalFigure& target,
                DeviceReading& reading, double scale) {
    std::optional<std::string_view> text = valueOf(section, key);
    if (!text || trimmed(*text).empty()) return;
    target = figureOf(*text, range, scale);
    if (!target) noteUnreadable(reading, key);
}

const Section* findSection(const CommandReply& command, std::string_view head) {
    for (const Section& section : command.sections)
        if (section.head == head) return &section;
    return nullptr;
}

void readSummary(const Section& summary, DeviceReading& reading) {
    readWindows(summary, reading);
    takeFigure(summary, "Elapsed", kCount, reading.uptimeSeconds, reading);
    takeFigure(summary, "Accepted", kCount, reading.accepted, reading);
    takeFigure(summary, "Rejected", kCount, reading.rejected, reading);
    takeFigure(summary, "Hardware Errors", kCount, reading.hardwareErrors, reading);
    takeFigure(summary, "Difficulty Accepted", kCount, reading.difficultyAccepted, reading);
    takeFigure(summary, "Difficulty Rejected", kCount, reading.difficultyRejected, reading);
    takeFigure(summary, "Device Hardware%", kPercent, reading.hardwarePercent, reading);
    takeFigure(summary, "Device Rejected%", kPercent, reading.rejectedPercent, reading);
}

// Every pool section, each POOL number once, at most kMaxPools.
void readPools(const CommandReply& command, DeviceReading& reading) {
    std::optional<double> when = reading.deviceTime;
    if (const Section* status = findSection(command, "STATUS"))
        if (auto own = figureOf(valueOf(*status, "When").value_or(""), kCount)) when = own;
    for (const Section& section : command.sections) {
        if (reading.pools.size() >= kMaxPools) break;
        if (section.head != "POOL" && section.head != "POOLS") continue;
        OptionalFigure number;
        takeFigure(section, "POOL", kCode, number, reading);
        if (!number || *number != std::floor(*number)) continue;
        int index = int(*number);
        if (std::any_of(reading.pools.begin(), reading.pools.end(),
                        [&](const Pool& p) { return p.index == index; }))
            continue;
        Pool pool;
        pool.index = index;
        pool.url = cleanText(valueOf(section, "URL").value_or(""));
        pool.user = cleanText(valueOf(section, "User").value_or(""));
        pool.status = cleanText(valueOf(section, "Status").value_or(""));
        pool.alive = pool.status == "Alive";
        pool.active = trimmed(valueOf(section, "Stratum Active").value_or("")) == "true";
        takeFigure(section, "Priority", kCode, pool.priority, reading);
        // The firmware's own fee pools sit at these priorities: not the operator's pools, so
        // neither listed nor judged.
        if (pool.priority && *pool.priority >= kFeePoolPriority) continue;
        std::string_view last = trimmed(valueOf(section, "Last Share Time").value_or(""));
        if (last.find(':') != std::string_view::npos) {
            std::optional<double> age = ageSeconds(last);
            if (!age) noteUnreadable(reading, "Last Share Time");
            if (age && when) pool.lastShareTime = *when - *age;
        } else {
            takeFigure(section, "Last Share Time", kCount, pool.lastShareTime, reading);
        }
        // 0 is the device's "never"; as a time it would read as 1970.
        if (pool.lastShareTime == 0.0) pool.lastShareTime.reset();
        reading.pools.push_back(std::move(pool));
    }
}

bool statusAnswers(std::string_view letter) {
    letter = trimmed(letter);
    return letter == "S" || letter == "I" || letter == "W";
}

// The summary's status, and its figures when the status says the device answered.
void readSummaryCommand(const CommandReply& command, DeviceReading& reading) {
    const Section* status = findSection(command, "STATUS");
    if (!status) return;
    reading.status = cleanText(valueOf(*status, "STATUS").value_or(""));
    reading.statusMessage = cleanText(valueOf(*status, "Msg").value_or(""));
    takeFigure(*status, "When", kCount, reading.deviceTime, reading);
    const Section* summary = findSection(command, "SUMMARY");
    if (!statusAnswers(reading.status) || !summary) return;
    readSummary(*summary, reading);
    // A summary without one figure to trust tells nothing of the device, whatever its status.
    reading.answered = !reading.hashrates.empty() || reading.uptimeSeconds || reading.accepted ||
                       reading.rejected || reading.hardwareErrors || reading.difficultyAccepted ||
                       reading.difficultyRejected || reading.hardwarePercent ||
                       reading.rejectedPercent;
}

void resetReading(DeviceReading& reading) {
    DeviceReading fresh;
    fresh.name = std::move(reading.name);
    fresh.address = std::move(reading.address);
    fresh.type = std::move(reading.type);
    fresh.site = std::move(reading.site);
    fresh.rack = std::move(reading.rack);
    fresh.failure = reading.failure;
    fresh.failureDetail = std::move(reading.failureDetail);
    fresh.pollSeconds = reading.pollSeconds;
    fresh.lastReplyTime = reading.lastReplyTime;
    reading = std::move(fresh);
}

std::string repairJson(std::string_view text) {
    enum class Last { Nothing, Value, Comma, Other };
    auto literal = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '+' || c == '.';
    };
    std::string out;
    out.reserve(text.size() + 64);
    Last last = Last::Nothing;
    bool inString = false, escaped = false, inLiteral = false;
    size_t commaAt = 0;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false, last = Last::Value;
            else if (static_cast<unsigned char>(c) < 0x20)
                c = ' ';  // a raw line end inside a string is no JSON; its text stays readable
            out.push_back(c);
            continue;
        }
        bool continues = inLiteral && literal(c);
        inLiteral = false;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            out.push_back(c);
            continue;
        }
        if (c == '}' || c == ']') {
            if (last == Last::Comma) out.erase(commaAt, 1);
            last = Last::Value;
        } else if (c == ',') {
            commaAt = out.size();
            last = Last::Comma;
        } else if (c == ':') {
            last = Last::Other;
        } else if (continues) {
            inLiteral = true;
        } else {
            // A value or key that starts right after a value: the comma between them is missing.
            if (last == Last::Value) out.push_back(',');
            if (c == '"')
                inString = true;
            else if (literal(c))
                inLiteral = true, last = Last::Value;
            else
                last = Last::Other;
        }
        out.push_back(c);
    }
    return out;
}

nlohmann::ordered_json parseDeviceJson(std::string_view text) {
    constexpr int kMaxDepth = 6;
    constexpr size_t kMaxKeys = 256;
    using Event = nlohmann::ordered_json::parse_event_t;
    std::vector<std::vector<std::string>> keysAt(kMaxDepth + 2);  // of the open object per depth
    auto keep = [&](int depth, Event event, nlohmann::ordered_json& parsed) {
        if (depth > kMaxDepth) return false;
        if (event == Event::object_start) keysAt[depth + 1].clear();
        if (event != Event::key) return true;
        std::vector<std::string>& keys = keysAt[depth];
        const std::string& key = parsed.get_ref<const std::string&>();
        if (keys.size() >= kMaxKeys || std::find(keys.begin(), keys.end(), key) != keys.end())
            return false;
        keys.push_back(key);
        return true;
    };
    return nlohmann::ordered_json::parse(text.begin(), text.end(), keep, false);
}

void readJsonAnswer(std::string_view command, std::string_view reply, JsonAnswer& out) {
    out.command = {command, {}};
    reply = reply.substr(0, reply.find('\0'));
    out.document = parseDeviceJson(repairJson(reply));
    const nlohmann::ordered_json& top = out.document;
    if (!top.is_object()) return;
    auto status = top.find("STATUS");
    if (status == top.end() || !status->is_string()) {
        addJsonSections(top, out.texts, out.command);
        return;
    }
    Section head{"STATUS", {}};
    for (const auto& [name, value] : top.items()) {
        std::string_view text;
        if (jsonScalarText(value, out.texts, text)) head.fields.push_back({name, text});
    }
    out.command.sections.push_back(std::move(head));
    auto message = top.find("Msg");
    if (message == top.end() || !message->is_object()) return;
    Section scalars{"Msg", {}};
    for (const auto& [name, value] : message->items()) {
        std::string_view text;
        if (jsonScalarText(value, out.texts, text)) scalars.fields.push_back({name, text});
    }
    out.command.sections.push_back(std::move(scalars));
    addJsonSections(*message, out.texts, out.command);
}

const CommandReply* AnswerSet::find(std::string_view command) const {
    for (const JsonAnswer& answer : answers)
        if (answer.command.command == command) return &answer.command;
    return nullptr;
}

const CommandReply* AnswerSet::answered(std::string_view command) const {
    const CommandReply* reply = find(command);
    if (!reply) return nullptr;
    const Section* status = findSection(*reply, "STATUS");
    return status && statusAnswers(valueOf(*status, "STATUS").value_or("")) ? reply : nullptr;
}

void readJsonAnswers(const std::vector<CommandAnswer>& answers, AnswerSet& set) {
    for (const CommandAnswer& answer : answers)
        if (!set.find(answer.command))
            readJsonAnswer(answer.command, answer.reply, set.answers.emplace_back());
}

void countWorkingBoards(DeviceReading& reading) {
    const auto& boards = reading.boards;
    if (std::none_of(boards.begin(), boards.end(),
                     [](const HashBoard& b) { return b.hashesPerSecond.has_value(); }))
        return;
    reading.boardsWorking = int(std::count_if(boards.begin(), boards.end(), [](const HashBoard& b) {
        return b.hashesPerSecond && *b.hashesPerSecond > 0;
    }));
}

}  // namespace replies
