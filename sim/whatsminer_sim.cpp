// The Whatsminer family of minersim.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "families.h"

namespace sim {

namespace {

// Answers one API request with JSON text concatenated from a single set of device figures.
// whatsminerReply takes the command from the request and passes the same FamilyFigures to the
// builder for it. Most replies are a status member followed by a named array and an id, while
// get_version and the errors use the flat envelope. This code keeps nothing between calls and does
// not check the finished text, so each piece put in must already be valid JSON.
std::string status(const FamilyFigures& f, int code, const std::string& msg) {
    return statusMember(f, 'S', code, msg, "btminer");
}

// The 2.0.5 envelope: STATUS a letter, the data (or the error's words) in Msg.
std::string envelope(const FamilyFigures& f, char letter, int code, const std::string& msg) {
    // msg goes in unquoted, so the caller passes a complete JSON value: a quoted string for an
    // error, an object for get_version. std::string(1, letter) is needed because adding a char to
    // a literal would move the pointer instead of appending.
    return "{\"STATUS\":\"" + std::string(1, letter) + "\",\"When\":" + std::to_string(f.when) +
           ",\"Code\":" + std::to_string(code) + ",\"Msg\":" + msg + ",\"Description\":\"\"}";
}

std::string summary(const FamilyFigures& f) {
    // Only this command turns status E into an error reply; devs and pools still answer with their
    // figures.
    if (f.status == 'E') return envelope(f, 'E', 23, quoted(f.statusMessage));
    // A missing fan reads as 0: with one fan, Fan Speed In has its figure and Fan Speed Out is 0.
    int fanIn = f.fans.empty() ? 0 : f.fans[0];
    int fanOut = f.fans.size() < 2 ? 0 : f.fans[1];
    // Several members are derived rather than read: with tavg 70, Temperature is 65 and Chip Temp
    // Min 61. Nominal is in MH/s, hence the division by 1000 for Factory GHS.
    return "{" + status(f, 11, "Summary") + ",\"SUMMARY\":[{\"Elapsed\":" + fixed(f.elapsed, 0) +
           ",\"MHS av\":" + fixed(f.av, 2) + ",\"MHS 5s\":" + fixed(f.shortWindow, 2) +
           ",\"MHS 1m\":" + fixed(f.m1, 2) + ",\"MHS 5m\":" + fixed(f.m5, 2) +
           ",\"MHS 15m\":" + fixed(f.m15, 2) + ",\"HS RT\":" + fixed(f.m1, 2) +
           ",\"Accepted\":" + fixed(f.accepted, 0) + ",\"Rejected\":" + fixed(f.rejected, 0) +
           ",\"Total MH\":" + fixed(f.totalMh, 4) + ",\"Temperature\":" + fixed(f.tavg - 5, 2) +
           ",\"freq_avg\":590,\"Fan Speed In\":" + std::to_string(fanIn) +
           ",\"Fan Speed Out\":" + std::to_string(fanOut) +
           ",\"Voltage\":12600,\"Power\":" + std::to_string(f.watts) +
           ",\"Power_RT\":" + std::to_string(f.watts - 2) +
           ",\"Device Hardware%\":" + fixed(f.hwPercent, 4) +
           ",\"Device Rejected%\":" + fixed(f.rejectedPercent, 4) +
           ",\"Pool Rejected%\":" + fixed(f.rejectedPercent, 4) +
           ",\"Pool Stale%\":0.0000,\"Last getwork\":0,\"Uptime\":" + fixed(f.elapsed + 88, 0) +
           ",\"Hash Stable\":true,\"Target Freq\":590,\"Target MHS\":" + fixed(f.nominal, 0) +
           ",\"Env Temp\":" + fixed(f.inlet + 0.5, 2) + ",\"Power Mode\":\"Normal\"" +
           ",\"Factory GHS\":" + fixed(f.nominal / 1000, 0) + ",\"Power Limit\":3500" +
           ",\"Chip Temp Min\":" + fixed(f.tavg - 9, 2) + ",\"Chip Temp Max\":" + fixed(f.tmax, 2) +
           ",\"Chip Temp Avg\":" + fixed(f.tavg, 2) +
           ",\"Btminer Fast Boot\":\"disable\",\"Firmware Version\":\"'20200725.18.REL'\""
           ",\"MAC\":" +
           quoted(f.mac) + "}],\"id\":1}";
}

std::string devs(const FamilyFigures& f) {
    std::string out =
        "{" + status(f, 9, std::to_string(f.boards.size()) + " ASC(s)") + ",\"DEVS\":[";
    // The comma cannot depend on i as in pools: with board 0 absent, the first entry written has i
    // = 1 and would start with a comma.
    bool first = true;
    for (size_t i = 0; i < f.boards.size(); ++i) {
        const FamilyBoard& b = f.boards[i];
        if (!b.present) continue;
        // Boards carry GH/s and the reply wants MH/s, so 30000 becomes 30000000; the average and
        // all windows repeat this one figure.
        double mhs = b.ghs * 1000;
        // ASC and Slot keep the board's own index, so an absent board leaves a gap. A board that
        // does not hash reports 0 effective chips; otherwise 148 chips with 3 failed give 145.
        out += (first ? "" : ",") + std::string("{\"ASC\":") + std::to_string(i) +
               ",\"Slot\":" + std::to_string(i) +
               ",\"Enabled\":\"Y\",\"Status\":\"Alive\",\"Temperature\":" + fixed(b.tavg - 5, 2) +
               ",\"Chip Frequency\":590,\"MHS av\":" + fixed(mhs, 2) +
               ",\"MHS 5s\":" + fixed(mhs, 2) + ",\"MHS 1m\":" + fixed(mhs, 2) +
               ",\"MHS 5m\":" + fixed(mhs, 2) + ",\"MHS 15m\":" + fixed(mhs, 2) +
               ",\"Hardware Errors\":" + fixed(b.hwErrors, 0) +
               ",\"Effective Chips\":" + std::to_string(b.ghs > 0 ? b.chips - b.failedChips : 0) +
               ",\"PCB SN\":" + quoted(f.serial + std::to_string(i)) +
               ",\"Chip Temp Min\":" + fixed(b.tavg - 9, 2) +
               ",\"Chip Temp Max\":" + fixed(b.tmax, 2) + ",\"Chip Temp Avg\":" + fixed(b.tavg, 2) +
               "}";
        first = false;
    }
    return out + "],\"id\":1}";
}

std::string pools(const FamilyFigures& f) {
    std::string out =
        "{" + status(f, 7, std::to_string(f.pools.size()) + " Pool(s)") + ",\"POOLS\":[";
    for (size_t i = 0; i < f.pools.size(); ++i) {
        const FamilyPool& p = f.pools[i];
        // poolHead leaves its JSON object open and the brace at the end closes it. A dead pool
        // stays in the list, with an empty Stratum URL.
        out += (i ? "," : "") + poolHead(p, i) + ",\"Last Share Time\":" + fixed(p.lastShare, 0) +
               ",\"Difficulty Accepted\":" + fixed(p.diffAccepted, 8) +
               ",\"Difficulty Rejected\":" + fixed(p.diffRejected, 8) +
               ",\"Has Stratum\":true,\"Stratum Active\":" + (p.active ? "true" : "false") +
               ",\"Stratum URL\":" + quoted(p.alive ? p.host : "") + "}";
    }
    return out + "],\"id\":1}";
}

}  // namespace

std::string whatsminerReply(const FamilyFigures& f, const std::string& request) {
    std::string command = requestedCommand(request);
    if (command == "summary") return summary(f);
    if (command == "devs") return devs(f);
    if (command == "pools") return pools(f);
    if (command == "devdetails") {
        std::string out = "{" + status(f, 69, "Device Details") + ",\"DEVDETAILS\":[";
        for (size_t i = 0; i < f.boards.size(); ++i)
            out += (i ? "," : "") + std::string("{\"DEVDETAILS\":") + std::to_string(i) +
                   ",\"Name\":\"SM\",\"ID\":" + std::to_string(i) +
                   ",\"Driver\":\"bitmicro\",\"Kernel\":\"\",\"Model\":\"M30S.V10\"}";
        return out + "],\"id\":1}";
    }
    if (command == "get_version")
        return envelope(
            f, 'S', 131,
            R"({"api_ver":"2.0.5","fw_ver":"20200725.18.REL","platform":"H6","chip":"K58"})");
    // The inner quotes belong to the argument, since envelope adds none.
    return envelope(f, 'E', 14, "\"invalid cmd\"");
}

}  // namespace sim
