// The answers of the device families minersim simulates beside the Avalon: each family's
// command words, envelope and quirks in a file of its own, from the figures minersim works out
// for a device at one moment.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct FamilyBoard {
    bool present = true;  // false: the board is not detected
    double ghs = 0;       // its current hashrate, GH/s
    int tmax = 0, tavg = 0;
    int chips = 0, failedChips = 0;
    double hwErrors = 0;
};

struct FamilyPool {
    std::string url, host, user;
    bool alive = true, active = false;
    double lastShare = 0;  // Unix seconds; 0 for never
    double accepted = 0, rejected = 0, diffAccepted = 0, diffRejected = 0, difficulty = 0;
};

// Everything of one device at one moment that a family's answers show.
struct FamilyFigures {
    long when = 0;
    double elapsed = 0;
    double av = 0, shortWindow = 0, m1 = 0, m5 = 0, m15 = 0;  // MH/s
    double nominal = 0;                                       // MH/s, the factory rate
    double totalMh = 0;
    double accepted = 0, rejected = 0, diffAccepted = 0, diffRejected = 0, hwErrors = 0;
    double hwPercent = 0, rejectedPercent = 0;
    int inlet = 0, tmax = 0, tavg = 0;
    std::vector<int> fans;
    int watts = 0;
    char status = 'S';
    std::string statusMessage;
    std::vector<FamilyBoard> boards;
    std::vector<FamilyPool> pools;
    std::string mac, serial;
};

// A figure with digits decimals, as the firmwares print them.
std::string fixed(double value, int digits);
void appendFixed(std::string* out, double value, int digits);
// text as a JSON string.
std::string quoted(const std::string& text);
// The STATUS member of a reply in the cgminer envelope: one object with the letter, the
// figures' time, the code, the message and the program's description.
std::string statusMember(const FamilyFigures& f, char letter, int code, const std::string& msg,
                         const std::string& description);

// The members every family's pool object opens with, from its "{" to its user, for pool
// number index.
std::string poolHead(const FamilyPool& p, size_t index);

// The command a request names: plain text, or JSON's "command" (Antminer) or "cmd"
// (Whatsminer); empty when a JSON request names none.
std::string requestedCommand(const std::string& request);

// An Antminer S19 (stock firmware): JSON answers to {"command":"summary"}, "stats", "pools",
// "version", one command per request; rates in GH/s, stats as two objects without a comma
// between them, the last share as an age.
std::string antminerReply(const FamilyFigures& f, const std::string& request);

// A Whatsminer M30S (API 2): JSON answers to {"cmd":"summary"}, "devs", "pools", "devdetails",
// "get_version" (the last in the 2.0.5 envelope); plain "version" is an invalid command.
std::string whatsminerReply(const FamilyFigures& f, const std::string& request);

}  // namespace sim
