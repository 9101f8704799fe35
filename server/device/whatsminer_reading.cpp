/*
 * Turns the JSON answers of one Whatsminer poll into a DeviceReading. The entry point at the end
 * clears the reading, parses all answers into one AnswerSet, then passes summary, devs, pools and
 * get_version to their readers in that order. The sections are views into that set, so it has to
 * outlive the readers. Order matters for the firmware, which the summary sets and get_version may
 * replace.
 */
#include "device/whatsminer_reading.h"

#include <algorithm>
#include <string>

#include "device/reply_reading.h"

using namespace replies;

namespace {

// The firmware writes its version with quotes inside the string ("'20200725.18.REL'").
std::string unquoted(std::string_view text) {
    // Blanks go first, since one outside the quotes would stop the loops at once. Each end is
    // stripped by itself, so unpaired quotes go too and a text of quotes alone becomes empty.
    text = trimmed(text);
    while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
    return cleanText(text);
}

// The summary's own figures beyond those every family's summary has.
void readSummaryExtras(const CommandReply& command, DeviceReading& reading) {
    const Section* summary = findSection(command, "SUMMARY");
    if (!summary || !reading.answered) return;
    takeFigure(*summary, "Chip Temp Max", kCelsius, reading.temperatureMax, reading);
    takeFigure(*summary, "Chip Temp Avg", kCelsius, reading.temperatureAvg, reading);
    takeFigure(*summary, "Env Temp", kCelsius, reading.temperatureEnvironment, reading);
    takeFigure(*summary, "Power", kWatts, reading.powerWatts, reading);
    takeFigure(*summary, "Factory GHS", kHashrate, reading.nominalHashrate, reading, kGigaToUnits);
    OptionalFigure in, out;
    takeFigure(*summary, "Fan Speed In", kFanRpm, in, reading);
    takeFigure(*summary, "Fan Speed Out", kFanRpm, out, reading);
    // The numbers are fixed by place: an outlet fan stays 2 even when the inlet gave no figure.
    if (in) reading.fans.push_back({1, *in, "in"});
    if (out) reading.fans.push_back({2, *out, "out"});
    reading.firmware = unquoted(valueOf(*summary, "Firmware Version").value_or(""));
    reading.mac = cleanText(valueOf(*summary, "MAC").value_or(""));
}

// One entry per board: Slot counts from 0, operators from 1.
void readDevs(const CommandReply& devs, DeviceReading& reading) {
    for (const Section& section : devs.sections) {
        if (section.head != "DEVS" || reading.boards.size() >= kMaxBoards) continue;
        OptionalFigure slot;
        takeFigure(section, "Slot", kBoardCount, slot, reading);
        // kBoardCount admits kMaxBoards itself, which is fine as a count but one too high as a
        // slot. Slot 1.5 fails the whole-number test, as int gives 1; slot 0 passes and becomes
        // board 1.
        if (!slot || *slot != double(int(*slot)) || *slot >= double(kMaxBoards)) continue;
        int index = int(*slot) + 1;
        // The first section of a slot wins; a repeat would count its board twice.
        if (std::any_of(reading.boards.begin(), reading.boards.end(),
                        [&](const HashBoard& b) { return b.index == index; }))
            continue;
        HashBoard board;
        board.index = index;
        takeFigure(section, "MHS 1m", kHashrate, board.hashesPerSecond, reading, kMegaToUnits);
        takeFigure(section, "Chip Temp Max", kCelsius, board.temperatureMax, reading);
        takeFigure(section, "Chip Temp Avg", kCelsius, board.temperatureAvg, reading);
        OptionalFigure chips;
        takeFigure(section, "Effective Chips", kCode, chips, reading);
        if (chips) board.chips = int(*chips);
        reading.boards.push_back(board);
    }
    std::sort(reading.boards.begin(), reading.boards.end(),
              [](const HashBoard& a, const HashBoard& b) { return a.index < b.index; });
    // Needs the boards' rates, so it comes after the loop.
    countWorkingBoards(reading);
}

void readVersion(const CommandReply& version, DeviceReading& reading) {
    const Section* message = findSection(version, "Msg");
    if (!message) return;
    std::string firmware = unquoted(valueOf(*message, "fw_ver").value_or(""));
    // An empty fw_ver must not wipe the version the summary gave.
    if (!firmware.empty()) reading.firmware = firmware;
    if (auto api = valueOf(*message, "api_ver")) {
        reading.programName = "API";  // the firmware's API version is all it tells of its program
        reading.program = cleanText(*api);
    }
}

}  // namespace

void readWhatsminerAnswers(const std::vector<CommandAnswer>& answers, DeviceReading& reading) {
    resetReading(reading);
    AnswerSet set;
    readJsonAnswers(answers, set);
    // Uses find, not answered, so that a refused summary still reaches readSummaryCommand, which
    // judges its status.
    if (const CommandReply* found = set.find("summary")) {
        // The 2.0.5 envelope carries the summary's figures in Msg itself.
        CommandReply summary = *found;
        // Renaming the section in the copy lets both summary readers find it under the usual name.
        if (!findSection(summary, "SUMMARY"))
            for (Section& section : summary.sections)
                if (section.head == "Msg") section.head = "SUMMARY";
        readSummaryCommand(summary, reading);
        readSummaryExtras(summary, reading);
    }
    if (const CommandReply* devs = set.answered("devs")) readDevs(*devs, reading);
    if (const CommandReply* pools = set.answered("pools")) readPools(*pools, reading);
    if (const CommandReply* version = set.answered("get_version")) readVersion(*version, reading);
}
