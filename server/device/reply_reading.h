// The pieces every family's reader shares: what a figure may be, the reply brought into
// sections of key and value, and the readers of the sections all families send alike
// (summary, pools). Only the readers include it.
#pragma once

#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/device_model.h"
#include "device/device_reading.h"

namespace replies {

// ---- What a figure may be. A device is outside data: a value beyond these is a broken or
// hostile reply, never a measurement, and it must not reach a sum, a series or the page.

struct Range {
    double low, high;
};
// 10 PH/s: a hundred times the largest single device sold; anything above is a wrong unit or
// a forged reply, and one such value would swamp the fleet total.
constexpr double kMaxHashesPerSecond = 1e16;
// 2^53: above it a double no longer counts by one, so no real counter gets there.
constexpr double kMaxCount = 9007199254740992.0;
constexpr Range kHashrate{0, kMaxHashesPerSecond};
constexpr Range kCount{0, kMaxCount};
constexpr Range kPercent{0, 100};
constexpr Range kRatio{0, 1};
// The sensors' own range: below -40 or above 200 °C the sensor is broken or absent.
constexpr Range kCelsius{-40, 200};
// Miner fans run up to about 7000 rpm; 30000 is far beyond any fan that fits a device.
constexpr Range kFanRpm{0, 30000};
// A single device draws at most a few kW; 20 kW is beyond any power supply it carries.
constexpr Range kWatts{0, 20000};
// Fault codes, pool numbers and priorities are small whole numbers.
constexpr Range kCode{0, 4294967295.0};
constexpr Range kBoardCount{0, double(kMaxBoards)};

// A plain decimal is short; longer text is padding meant to cost time.
constexpr size_t kMaxNumberChars = 48;
// The device's Msg and other texts, as reasons and labels take them.
constexpr size_t kMaxTextBytes = 120;
constexpr size_t kMaxUnreadable = 16;

constexpr double kMegaToUnits = 1e6;  // MHS values are MH/s
constexpr double kGigaToUnits = 1e9;  // MGHS values are GH/s

struct Field {
    std::string_view key, value;
};

struct Section {
    std::string_view head;  // STATUS, SUMMARY, STATS, POOL (POOLS in JSON), VERSION
    std::vector<Field> fields;
};

// One command's answer: its STATUS section, then its data sections.
struct CommandReply {
    std::string_view command;
    std::vector<Section> sections;
};

std::string_view trimmed(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
// The value of a plain decimal: digits with at most one point and an optional minus sign.
std::optional<double> plainDecimal(std::string_view text);
// A plain decimal times scale, when it lies within range.
std::optional<double> figureOf(std::string_view text, Range range, double scale = 1);
// A device's text as reasons, labels and console lines can carry it: valid UTF-8 without
// control bytes (each bad byte becomes U+FFFD), trimmed, at most kMaxTextBytes.
std::string cleanText(std::string_view text);

// The first value of key in section: a key given twice keeps its first value.
std::optional<std::string_view> valueOf(const Section& section, std::string_view key);
// The first section named head; nullptr when there is none.
const Section* findSection(const CommandReply& command, std::string_view head);

// A JSON scalar as the text form would carry it (texts keeps the ones made here alive); false
// for arrays and objects.
bool jsonScalarText(const nlohmann::ordered_json& value, std::deque<std::string>& texts,
                    std::string_view& text);
// Adds every array of objects in holder as sections named by the array's key.
void addJsonSections(const nlohmann::ordered_json& holder, std::deque<std::string>& texts,
                     CommandReply& command);

// Notes key as there but not to be trusted, once, at most kMaxUnreadable keys.
void noteUnreadable(DeviceReading& reading, std::string_view key);
// Reads key's first value in section into target when it is a figure within range; a value
// that is there but unreadable is noted instead. An empty value says nothing.
void takeFigure(const Section& section, std::string_view key, Range range, OptionalFigure& target,
                DeviceReading& reading, double scale = 1);

// The summary section's windows ("MHS 5s" in MH/s, "GHS 5s" in GH/s, "... av") and counters.
void readSummary(const Section& summary, DeviceReading& reading);
// A STATUS letter that says the command answered: S, I or W.
bool statusAnswers(std::string_view letter);
// The summary's status, and its figures when the status says the device answered.
void readSummaryCommand(const CommandReply& command, DeviceReading& reading);
// Every pool section, each POOL number once, at most kMaxPools. A "Last Share Time" given as
// an age ("0:00:20") is taken back from the command's own When, else the summary's.
void readPools(const CommandReply& command, DeviceReading& reading);

// Clears every figure of reading, keeping its configuration and its exchange's fields.
void resetReading(DeviceReading& reading);

// The JSON text a device meant: the repairs every reader of these devices makes, done once. A
// missing comma between two values (`}{`, `"a":1"b":2`) is put in, a comma before a closing
// bracket is taken out, and control bytes inside strings become blanks. Text inside strings
// is otherwise untouched.
std::string repairJson(std::string_view text);

// Parses a (repaired) JSON reply the way the Avalon's JSON form is parsed: a key given twice
// keeps its first value, nesting and keys are bounded. A value that is no JSON is null.
nlohmann::ordered_json parseDeviceJson(std::string_view text);

// One command's JSON answer in sections, with what its views point into.
struct JsonAnswer {
    nlohmann::ordered_json document;
    std::deque<std::string> texts;
    CommandReply command;
};
// Repairs and reads reply as command's answer, in either envelope: {"STATUS":[{...}],
// "SUMMARY":[{...}]}, or {"STATUS":"S","When":...,"Msg":{...}} whose top scalars make the
// STATUS section, whose arrays inside Msg make sections, and whose scalars inside Msg make a
// section named Msg. A reply that is no JSON object gives no sections.
void readJsonAnswer(std::string_view command, std::string_view reply, JsonAnswer& out);

// The answers of one poll, each read once.
struct AnswerSet {
    std::deque<JsonAnswer> answers;
    // The answer of the named command; nullptr when the poll has none.
    const CommandReply* find(std::string_view command) const;
    // The named command's answer when its STATUS says it answered; nullptr for a command the
    // device refused (an access list, an older firmware) or that has no answer.
    const CommandReply* answered(std::string_view command) const;
};
// Reads every answer by readJsonAnswer; a command answered twice keeps its first answer.
void readJsonAnswers(const std::vector<CommandAnswer>& answers, AnswerSet& set);

// Sets boardsWorking to the boards that hash, when any board gives its rate.
void countWorkingBoards(DeviceReading& reading);

}  // namespace replies
