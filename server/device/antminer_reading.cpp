#include "device/antminer_reading.h"

#include <algorithm>
#include <string>

#include "device/reply_reading.h"

using namespace replies;

namespace {

// Chains are numbered up to this on every model; later numbers are no board.
constexpr int kMaxChainNumber = 16;

// The value of key in the first of the sections that has it: stats answers two objects, the
// program's names and then the figures, and either may carry a key.
std::optional<std::string_view> statsValue(const CommandReply& stats, std::string_view key) {
    for (const Section& section : stats.sections)
        if (section.head == "STATS")
            if (auto value = valueOf(section, key)) return value;
    return std::nullopt;
}

// The figure of key in stats, within range; an unreadable value is noted.
std::optional<double> statsFigure(const CommandReply& stats, std::string_view key, Range range,
                                  DeviceReading& reading, double scale = 1) {
    std::optional<std::string_view> text = statsValue(stats, key);
    if (!text || trimmed(*text).empty()) return std::nullopt;
    std::optional<double> value = figureOf(*text, range, scale);
    if (!value) noteUnreadable(reading, key);
    return value;
}

// H/s per unit of rate_unit; the rates are in GH/s where the firmware does not say.
double rateScale(const CommandReply& stats) {
    std::string_view unit = trimmed(statsValue(stats, "rate_unit").value_or("GH/s"));
    if (unit == "MH/s") return 1e6;
    if (unit == "TH/s") return 1e12;
    return 1e9;
}

// A chip map ("oooo oooo xooo"): the chips marked failed, or nothing when the map holds
// anything but o, x, - and blanks.
std::optional<int> failedChips(std::string_view map) {
    int failed = 0;
    for (char c : map) {
        if (c == 'x')
            ++failed;
        else if (c != 'o' && c != '-' && c != ' ')
            return std::nullopt;
    }
    return failed;
}

// The fans: fan1..fanN. Older models list more fan slots than fans (fan_num says how many),
// the empty slots at 0: those are no stopped fans.
void readFans(const CommandReply& stats, DeviceReading& reading) {
    std::vector<Fan> fans;
    for (int number = 1; number <= int(kMaxFans); ++number) {
        std::string key = "fan" + std::to_string(number);
        if (auto rpm = statsFigure(stats, key, kFanRpm, reading))
            fans.push_back({number, *rpm, ""});
    }
    std::optional<double> count = statsFigure(stats, "fan_num", kBoardCount, reading);
    if (count && fans.size() > size_t(*count)) {
        std::vector<Fan> kept;
        for (const Fan& fan : fans)
            if (fan.rpm > 0 && kept.size() < size_t(*count)) kept.push_back(fan);
        for (const Fan& fan : fans)
            if (fan.rpm == 0 && kept.size() < size_t(*count)) kept.push_back(fan);
        std::sort(kept.begin(), kept.end(),
                  [](const Fan& a, const Fan& b) { return a.index < b.index; });
        fans = std::move(kept);
    }
    reading.fans = std::move(fans);
}

// The boards: every chain number that the reply names, in order, counted from 1 without the
// gaps of the numbering; a chain whose values are all empty is a board that is not there.
void readChains(const CommandReply& stats, DeviceReading& reading) {
    double scale = rateScale(stats);
    int position = 0;
    bool anyRate = false;
    for (int chain = 1; chain <= kMaxChainNumber; ++chain) {
        std::string n = std::to_string(chain);
        auto rate = statsValue(stats, "chain_rate" + n);
        auto chips = statsValue(stats, "chain_acn" + n);
        auto map = statsValue(stats, "chain_acs" + n);
        if (!rate && !chips && !map) continue;
        ++position;
        auto blank = [](const std::optional<std::string_view>& v) {
            return !v || trimmed(*v).empty();
        };
        if (blank(rate) && blank(chips) && blank(map)) continue;
        if (reading.boards.size() >= kMaxBoards) break;
        HashBoard board;
        board.index = position;
        board.hashesPerSecond = statsFigure(stats, "chain_rate" + n, kHashrate, reading, scale);
        anyRate |= board.hashesPerSecond.has_value();
        if (auto count = statsFigure(stats, "chain_acn" + n, kCode, reading))
            board.chips = int(*count);
        if (!blank(map)) {
            board.failedChips = failedChips(trimmed(*map));
            if (!board.failedChips) noteUnreadable(reading, "chain_acs" + n);
        }
        board.temperatureMax = statsFigure(stats, "temp2_" + n, kCelsius, reading);
        reading.boards.push_back(board);
    }
    countWorkingBoards(reading);
    if (!anyRate && !reading.boards.empty()) reading.boardsWorking = int(reading.boards.size());
}

void readStats(const CommandReply& stats, DeviceReading& reading) {
    if (reading.model.empty()) reading.model = cleanText(statsValue(stats, "Type").value_or(""));
    readChains(stats, reading);
    readFans(stats, reading);
    // The hottest chip of any board; the firmware's own maximum where no board says.
    for (const HashBoard& board : reading.boards)
        if (board.temperatureMax)
            reading.temperatureMax =
                std::max(reading.temperatureMax.value_or(-1e9), *board.temperatureMax);
    if (!reading.temperatureMax)
        reading.temperatureMax = statsFigure(stats, "temp_max", kCelsius, reading);
    reading.nominalHashrate =
        statsFigure(stats, "total_rateideal", kHashrate, reading, rateScale(stats));
}

void readVersion(const CommandReply& version, DeviceReading& reading) {
    const Section* section = findSection(version, "VERSION");
    if (!section) return;
    std::string type = cleanText(valueOf(*section, "Type").value_or(""));
    if (!type.empty()) reading.model = type;
    reading.firmware = cleanText(valueOf(*section, "CompileTime").value_or(""));
    for (std::string_view program : {"BMMiner", "CGMiner"})
        if (auto said = valueOf(*section, program); said && reading.program.empty()) {
            reading.programName = std::string(program);
            reading.program = cleanText(*said);
        }
}

}  // namespace

void readAntminerAnswers(const std::vector<CommandAnswer>& answers, DeviceReading& reading) {
    resetReading(reading);
    AnswerSet set;
    readJsonAnswers(answers, set);
    if (const CommandReply* summary = set.find("summary")) readSummaryCommand(*summary, reading);
    // A section the device refused gives nothing; the others still count.
    if (const CommandReply* version = set.answered("version")) readVersion(*version, reading);
    if (const CommandReply* stats = set.answered("stats")) readStats(*stats, reading);
    if (const CommandReply* pools = set.answered("pools")) readPools(*pools, reading);
}
