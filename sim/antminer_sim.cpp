// The Antminer family of minersim.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "families.h"

namespace sim {

namespace {

// Builds the JSON replies of the simulated Antminer as plain strings from one snapshot of figures.
// antminerReply takes the command name from the request and passes the figures to one builder,
// which returns a whole reply ending in "id":1. Concatenating by hand fixes the order of the keys
// and the decimals of each number, and lets the stats reply leave out a comma that a JSON library
// would insert. Device rates arrive in MH/s and are divided by 1000 here, while a board's ghs is
// already in GH/s. Nothing is kept between calls.
std::string status(const FamilyFigures& f, char letter, int code, const std::string& msg) {
    return statusMember(f, letter, code, msg, "cgminer 1.0.0");
}

// An error reply holds the STATUS member and the id but no data section, so a reader has to check
// the letter before it looks for one.
std::string errorReply(const FamilyFigures& f, int code, const std::string& msg) {
    return "{" + status(f, 'E', code, msg) + ",\"id\":1}";
}

// "H:MM:SS" of a number of seconds: how the firmware gives a pool's last share.
std::string age(double seconds) {
    // The cast drops the fraction, and the clamp turns a share stamped later than the reply's time
    // into an age of 0.
    long s = std::max(0L, static_cast<long>(seconds));
    char buf[32];
    // Hours are not wrapped into days: 3725 gives "1:02:05" and 90061 gives "25:01:01".
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::string summary(const FamilyFigures& f) {
    // With status E the reply keeps the summary's code 11 but carries the figures' message and no
    // SUMMARY section.
    if (f.status == 'E') return errorReply(f, 11, f.statusMessage);
    // "GHS 5s" is a quoted string while the other rates are bare numbers. The minutes under
    // Utility are held at 1 or more, so an uptime of 30 seconds divides by 1 rather than 0.5.
    return "{" + status(f, 'S', 11, "Summary") +
           ",\"SUMMARY\":[{\"Elapsed\":" + fixed(f.elapsed, 0) + ",\"GHS 5s\":\"" +
           fixed(f.shortWindow / 1000, 2) + "\",\"GHS av\":" + fixed(f.av / 1000, 2) +
           ",\"GHS 30m\":" + fixed(f.m15 / 1000, 2) +
           ",\"Found Blocks\":0,\"Getworks\":" + fixed(f.elapsed / 31, 0) +
           ",\"Accepted\":" + fixed(f.accepted, 0) + ",\"Rejected\":" + fixed(f.rejected, 0) +
           ",\"Hardware Errors\":" + fixed(f.hwErrors, 0) +
           ",\"Utility\":" + fixed(f.accepted / std::max(f.elapsed / 60, 1.0), 2) +
           ",\"Discarded\":0,\"Stale\":0,\"Get Failures\":0,\"Local Work\":" +
           fixed(f.elapsed * 14.3, 0) +
           ",\"Remote Failures\":0,\"Network Blocks\":" + fixed(f.elapsed / 600, 0) +
           ",\"Total MH\":" + fixed(f.totalMh, 4) +
           ",\"Difficulty Accepted\":" + fixed(f.diffAccepted, 8) +
           ",\"Difficulty Rejected\":" + fixed(f.diffRejected, 8) +
           ",\"Difficulty Stale\":0.00000000,\"Device Hardware%\":" + fixed(f.hwPercent, 4) +
           ",\"Device Rejected%\":" + fixed(f.rejectedPercent, 4) +
           ",\"Pool Rejected%\":" + fixed(f.rejectedPercent, 4) +
           ",\"Pool Stale%\":0.0000,\"Last getwork\":" + std::to_string(f.when) + "}],\"id\":1}";
}

// The chip map: groups of eight, "o" for a working chip, "x" for a failed one.
std::string chipMap(const FamilyBoard& b) {
    std::string map;
    for (int c = 0; c < b.chips; ++c) {
        // The space goes before each group, the first one too, so the map starts with a space. 76
        // chips make ten groups, the last of four.
        if (c % 8 == 0) map += ' ';
        // Failed chips sit at 7, 16, 25 and so on, nine apart: with failedChips 3, chip 25 has 25
        // / 9 = 2 and is marked, chip 34 has 3 and is not.
        map += c % 9 == 7 && c / 9 < b.failedChips ? 'x' : 'o';
    }
    return map;
}

// The figures object; the firmware writes it right after the program's names without the
// comma between them, which every reader of these devices has to mend.
std::string stats(const FamilyFigures& f) {
    std::string out = "{" + status(f, 'S', 70, "CGMiner stats") +
                      ",\"STATS\":[{\"BMMiner\":\"1.0.0\",\"Miner\":\"uart_trans.1.3\","
                      "\"CompileTime\":\"Fri Sep 25 17:08:23 CST 2020\",\"Type\":\"Antminer "
                      "S19\"}{\"STATS\":0,\"ID\":\"BC50\",\"Elapsed\":" +
                      fixed(f.elapsed, 0) + ",\"GHS 5s\":\"" + fixed(f.shortWindow / 1000, 2) +
                      "\",\"GHS av\":" + fixed(f.av / 1000, 2) +
                      ",\"rate_30m\":" + fixed(f.m15 / 1000, 2) +
                      ",\"Mode\":2,\"miner_count\":" + std::to_string(f.boards.size()) +
                      ",\"frequency\":\"\",\"fan_num\":" + std::to_string(f.fans.size());
    // The keys count from 1 while the vector counts from 0: fans[0] becomes "fan1".
    for (size_t i = 0; i < f.fans.size(); ++i)
        out += ",\"fan" + std::to_string(i + 1) + "\":" + std::to_string(f.fans[i]);
    out += ",\"temp_num\":" + std::to_string(f.boards.size());
    for (size_t i = 0; i < f.boards.size(); ++i) {
        const FamilyBoard& b = f.boards[i];
        std::string n = std::to_string(i + 1);
        // A board that is not detected keeps its keys with empty strings, and still counts in
        // miner_count and temp_num above.
        if (!b.present) {
            out += ",\"chain_acn" + n + "\":\"\",\"chain_acs" + n + "\":\"\",\"chain_hw" + n +
                   "\":\"\",\"chain_rate" + n + "\":\"\",\"temp2_" + n + "\":\"\"";
            continue;
        }
        // chain_acn gives the full chip count even when some have failed; the failures show in the
        // chip map. The "temp" key reads 14 below the board's average, so 62 becomes 48.
        out += ",\"chain_acn" + n + "\":" + std::to_string(b.chips) + ",\"chain_acs" + n + "\":\"" +
               chipMap(b) + "\",\"chain_hw" + n + "\":" + fixed(b.hwErrors, 0) + ",\"chain_rate" +
               n + "\":\"" + fixed(b.ghs, 2) + "\",\"temp" + n +
               "\":" + std::to_string(b.tavg - 14) + ",\"temp2_" + n +
               "\":" + std::to_string(b.tmax);
    }
    out += ",\"total_rateideal\":" + fixed(f.nominal / 1000, 2) +
           ",\"rate_unit\":\"GH/s\",\"total_freqavg\":675,\"temp_max\":" +
           std::to_string(f.tmax - 14) + ",\"no_matching_work\":" + fixed(f.hwErrors, 0) +
           "}],\"id\":1}";
    return out;
}

std::string pools(const FamilyFigures& f) {
    std::string out =
        "{" + status(f, 'S', 7, std::to_string(f.pools.size()) + " Pool(s)") + ",\"POOLS\":[";
    for (size_t i = 0; i < f.pools.size(); ++i) {
        const FamilyPool& p = f.pools[i];
        // poolHead leaves its object open, so the members here continue it and the last line
        // closes it. A share time of 0 is written as the number 0 instead of an age, and a
        // difficulty of 65536 reads "   65.5K".
        out += (i ? "," : "") + poolHead(p, i) + ",\"Last Share Time\":" +
               (p.lastShare > 0 ? "\"" + age(static_cast<double>(f.when) - p.lastShare) + "\""
                                : std::string("0")) +
               ",\"Diff\":\"" +
               (p.difficulty > 0 ? "   " + fixed(p.difficulty / 1000, 1) + "K" : "") +
               "\",\"Difficulty Accepted\":" + fixed(p.diffAccepted, 8) +
               ",\"Difficulty Rejected\":" + fixed(p.diffRejected, 8) +
               ",\"Has Stratum\":true,\"Stratum Active\":" + (p.active ? "true" : "false") +
               ",\"Stratum URL\":" + quoted(p.alive ? p.host : "") + "}";
    }
    return out + "],\"id\":1}";
}

std::string version(const FamilyFigures& f) {
    return "{" + status(f, 'S', 22, "CGMiner versions") +
           ",\"VERSION\":[{\"BMMiner\":\"1.0.0\",\"API\":\"3.1\",\"Miner\":\"uart_trans.1.3\","
           "\"CompileTime\":\"Fri Sep 25 17:08:23 CST 2020\",\"Type\":\"Antminer S19\"}],"
           "\"id\":1}";
}

}  // namespace

std::string antminerReply(const FamilyFigures& f, const std::string& request) {
    std::string command = requestedCommand(request);
    // Names are compared whole and a joined command is not split, so "summary+pools" matches none
    // of them and gets code 14.
    if (command == "summary") return summary(f);
    if (command == "stats") return stats(f);
    if (command == "pools") return pools(f);
    if (command == "version") return version(f);
    // Joined commands are what this firmware gets wrong: it refuses them.
    return errorReply(f, 14, "Invalid command");
}

}  // namespace sim
