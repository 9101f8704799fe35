// minersim: a stand-in for the API service of mining devices, for tests, benchmarks and the
// demo. One process serves any number of ADDRESS:PORT pairs (ten thousand and more), each with
// its own behaviour, on a few threads that each wait on an epoll set of their own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/api_port.h"
#include "families.h"
#include "minersim_actions.h"
#include "net/net.h"

namespace {

// Serves simulated mining devices over TCP. main turns the arguments into devices, opens a
// listening socket for each, fills the queues of the blackholes and spreads the other listeners
// over up to four worker threads. A worker accepts a connection, reads one command, has the reply
// made and sends it, whole or in timed pieces. The figures in a reply are worked out on request
// from the device's seed and the time since start, so nothing has to be updated in between.
// Workers hold raw pointers into the device and listener vectors, which must not grow once serving
// starts.
const char* kUsage =
    R"usage(Usage: minersim [--record FILE] [--actions FILE] [ADDRESS[-LAST]:PORT[=MODE,...] ...]

Simulates the API service of mining devices (Avalon 1066 style, cgminer API) on each
ADDRESS:PORT given (default 127.0.0.1:4028). Every address in 127.0.0.0/8 is local, so
127.0.0.2:4028, 127.0.0.3:4028, ... are separate devices served by one process.
ADDRESS-LAST:PORT is every address from ADDRESS to LAST, both included, with the same modes
(127.1.0.1-127.1.39.16:4028 is 10000 devices).

Connections are served one at a time, as the devices do: a client that connects and sends
nothing stalls every other client of that device until it closes (mode parallel lifts this).
Each connection: one receive of the command; the command is the text up to the first zero
byte or the end of what arrived (no trimming: "summary\n" is an invalid command). The reply
follows, then one zero byte, then the connection is closed.
  summary, estats, pools, version   STATUS=S,...|SECTION,...|
  summary+estats+pools+version      CMD=summary|STATUS=S,...|SUMMARY,...|CMD=estats|...|
                                    (a command it does not know answers its part STATUS=E)
  {"command":"summary"}             the same fields, in the same order and formats, as JSON;
  {"command":"summary+pools"}       {"summary":[{"STATUS":[...],"SUMMARY":[...],"id":1}],...}
  anything else                     STATUS=E,When=...,Code=14,Msg=Invalid command,...|
Values move with time: hashrate near the device's rate, counters that only grow, hardware
errors counted per nonce, temperatures and fans that drift, Elapsed counted from a boot
before minersim started.

MODE (comma-separated, per address):
  parallel    serve connections at the same time
  hang        accept, read the command, never answer (the connection stays open)
  blackhole   never complete a connection's handshake: connects time out
  slow        answer in 4 pieces with 400 ms pauses
  open        answer, then keep the connection open until the client closes it
  garbage     answer bytes that are not valid UTF-8, and control bytes
  big         answer more than 8192 bytes (12000 before the zero byte)
  close       close without answering
  reply=FILE  answer the bytes of FILE instead of the generated reply
  rate=MHS    the device's hashrate in MH/s (default about 80000000, that is 80 TH/s)
  hashing=0   a device that answers but has stopped hashing: its short windows read 0
  rejects=PERCENT  Device Rejected%, the rejected share of the difficulty (default 0.25)
  hwerrors=PERCENT Device Hardware%, bad nonces among all nonces (default about 0.0007)
  current=PERCENT  the short windows (up to 1m) at this percentage of the rate, the longer
              ones and the average at the rate: a device that lost a hash board lately
  window=SECONDS   the short window's key is "MHS <SECONDS>s" (default 5), as on a device
              whose log interval is that long
  status=I|W|E     summary's STATUS letter: I "Summary (restart scheduled)", W "Fan speed
              low" (both with the SUMMARY section), E "Hash board 2 not responding" (without)
  hot         hash boards at up to 97 °C (TMax[97]), fans at full speed
  fanstop     fan 1 at 0 rpm, the others faster
  boarddown   hash board 2 hashes nothing (MGHS 0.00) and cools down
  boardmissing  only 2 hash boards detected (Hash Board: 2, two MGHS values)
  psfault     the power supply reports error code 2 (PS[2 ...])
  deadpools   every pool Dead
  noshare     the last share was an hour ago
  oldfirmware older firmware: Tmax[...] and Tavg[...] spellings, an older version
  deny=COMMAND  COMMAND answers STATUS=E "Access denied to 'COMMAND' command" (repeatable)
  antminer    answer as an Antminer S19 does: JSON {"command":"summary"}, "stats", "pools",
              "version", one command per connection (about 95 TH/s)
  whatsminer  answer as a Whatsminer M30S does: JSON {"cmd":"summary"}, "devs", "pools",
              "get_version" (about 88 TH/s)
  failedchips board 2 has 3 failed chips (Antminer chip map, Whatsminer effective chips)
  hangon=COMMAND  COMMAND is read but never answered, as hang does for every command
  replyfor=COMMAND:FILE  COMMAND answers the bytes of FILE (repeatable)
  allow=LIST  the device's API access list (api-allow): entries joined by "+", each
              [W:]ADDRESS[/BITS]; the first that matches the client decides, W: gives
              write access, no match closes the connection unanswered. Without it every
              client may read and none may write.

Commands that change the device (write access only, else STATUS=E Code=45 "Access denied
to 'NAME' command"):
  restart                     RESTART (no STATUS section)
  ascset|0,led,1-1, 1-0       the locate LED on, off: STATUS=S ... Msg=ASC 0 set OK
  ascset|0,reboot,0           STATUS=S ... Msg=ASC 0 set OK
  switchpool|N                STATUS=S ... Msg=Switching to pool N, later pools show N
                              active; a pool it lacks: STATUS=E Code=26 Invalid pool id

Options:
  --record FILE  append one line per connection: "ADDRESS:PORT HEX", HEX being every byte
                 of the command receive in hexadecimal
  --actions FILE append one line per command that changes a device:
                 "ADDRESS:PORT CLIENT write|denied COMMAND"
  --help         this text

minersim prints "minersim: listening on ADDRESS:PORT" for each address and then
"minersim: ready"; it runs until it is stopped by a signal.
)usage";

// ---- devices and their modes ----

enum Command : unsigned { kSummary, kEstats, kPools, kVersion, kCommandCount };
// The order must match Command: the position found here is the value answerTo switches on and the
// bit number in Device::denied.
const char* const kCommandNames[kCommandCount] = {"summary", "estats", "pools", "version"};

// One simulated device as its argument describes it. The modes fill a template, which parseDevices
// copies for each address of a range before it sets the address, the seed and, where none was
// given, the rate. Worker threads later read it without a lock, so a new field that changes while
// serving must stay with the one thread that owns the device, as steadyChips does.
struct Device {
    std::string address;
    int port = kApiPort;
    bool parallel = false, hang = false, slow = false, keepOpen = false, blackhole = false;
    bool garbage = false, big = false, closeAtOnce = false, hashing = true;
    bool hot = false, fanStop = false, boardDown = false, boardMissing = false;
    bool psFault = false, deadPools = false, noShare = false, oldFirmware = false;
    char status = 'S';
    // deny=pools sets bit 2, the value 4, because kPools is 2.
    unsigned denied = 0;  // bit per Command
    std::string replyFile;
    std::string allow;  // the API access list; empty: read for all, write for none
    enum class Family { Avalon, Antminer, Whatsminer } family = Family::Avalon;
    bool failedChips = false;
    std::vector<std::string> hangOn;                            // commands never answered
    std::vector<std::pair<std::string, std::string>> replyFor;  // command, file
    // 0 stands for a rate not given; parseDevices then derives one from the seed.
    double rate = 0;                                            // MH/s
    double rejectPercent = 0.25;
    double hwPercent = -1;  // below 0: the device's own, from its traits
    double currentPercent = 100;
    int windowSeconds = 5;
    uint64_t seed = 0;  // from the address: what differs between devices of one kind
    // Its replies' parts that never change, per board, and whether the board hashed then;
    // written on the one thread that serves the device.
    mutable std::vector<std::pair<bool, std::string>> steadyChips;
};

// A well-mixed number for the k-th trait of a device, so that devices differ reproducibly.
uint64_t mix(uint64_t seed, uint64_t k) {
    // Adding 1 to k makes trait 0 differ from the bare seed. The unsigned arithmetic wraps on
    // purpose. The steps can all be undone (an odd multiplier, a shift folded in by xor), so two
    // different k of one seed cannot give the same number.
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (k + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The k-th trait scaled into [low, high).
double trait(const Device& d, uint64_t k, double low, double high) {
    // The remainder gives a million even steps, and high itself is not reached. Between 33 and 37,
    // a remainder of 250000 gives 33 + 4 * 0.25 = 34. Callers must keep their k apart, or two
    // traits of a device move together.
    return low + (high - low) * static_cast<double>(mix(d.seed, k) % 1000000) / 1e6;
}

// The modes of an address: a flag, or a setting that takes the text after "=".
struct Mode {
    const char* name;
    std::function<bool(Device&, const std::string&)> apply;  // false: a value it cannot use
};

// The result is always true, so that a flag's entry in the mode table can return this call
// directly.
bool setFlag(bool* flag) {
    *flag = true;
    return true;
}

// Takes a finite number of 0 or more that fills the whole text; on anything else *into keeps its
// old value and the mode is refused.
bool setNumber(double* into, const std::string& v) {
    char* end = nullptr;
    double parsed = std::strtod(v.c_str(), &end);
    // The empty text needs its own test: strtod leaves end at the terminator there, which would
    // look like a number read to its end.
    if (v.empty() || *end != '\0' || !std::isfinite(parsed) || parsed < 0) return false;
    *into = parsed;
    return true;
}

// Accepts the four names of kCommandNames and refuses others, which makes the whole device
// argument invalid. The bit set here is read by answerTo, so it acts on the generated Avalon
// answers.
bool denyCommand(Device& d, const std::string& v) {
    for (unsigned c = 0; c < kCommandCount; ++c)
        if (v == kCommandNames[c]) {
            d.denied |= 1u << c;
            return true;
        }
    return false;
}

// The table applyMode searches from the top. A name ending in "=" takes the text after it as its
// value; a name without it is a flag. Adding a mode means adding an entry here and its line in the
// usage text.
const Mode kModes[] = {
    {"parallel", [](Device& d, const std::string&) { return setFlag(&d.parallel); }},
    {"hang", [](Device& d, const std::string&) { return setFlag(&d.hang); }},
    {"blackhole", [](Device& d, const std::string&) { return setFlag(&d.blackhole); }},
    {"slow", [](Device& d, const std::string&) { return setFlag(&d.slow); }},
    {"open", [](Device& d, const std::string&) { return setFlag(&d.keepOpen); }},
    {"garbage", [](Device& d, const std::string&) { return setFlag(&d.garbage); }},
    {"big", [](Device& d, const std::string&) { return setFlag(&d.big); }},
    {"close", [](Device& d, const std::string&) { return setFlag(&d.closeAtOnce); }},
    {"hot", [](Device& d, const std::string&) { return setFlag(&d.hot); }},
    {"fanstop", [](Device& d, const std::string&) { return setFlag(&d.fanStop); }},
    {"boarddown", [](Device& d, const std::string&) { return setFlag(&d.boardDown); }},
    {"boardmissing", [](Device& d, const std::string&) { return setFlag(&d.boardMissing); }},
    {"psfault", [](Device& d, const std::string&) { return setFlag(&d.psFault); }},
    {"deadpools", [](Device& d, const std::string&) { return setFlag(&d.deadPools); }},
    {"noshare", [](Device& d, const std::string&) { return setFlag(&d.noShare); }},
    {"oldfirmware", [](Device& d, const std::string&) { return setFlag(&d.oldFirmware); }},
    {"reply=",
     [](Device& d, const std::string& v) {
         d.replyFile = v;
         return !v.empty();
     }},
    {"rate=", [](Device& d, const std::string& v) { return setNumber(&d.rate, v); }},
    {"allow=",
     [](Device& d, const std::string& v) {
         d.allow = v;
         return simactions::accessListValid(v);
     }},
    {"hashing=",
     [](Device& d, const std::string& v) {
         // Only the exact text "0" stops the hashing; other values leave it on.
         d.hashing = v != "0";
         return true;
     }},
    {"rejects=", [](Device& d, const std::string& v) { return setNumber(&d.rejectPercent, v); }},
    {"hwerrors=", [](Device& d, const std::string& v) { return setNumber(&d.hwPercent, v); }},
    {"current=", [](Device& d, const std::string& v) { return setNumber(&d.currentPercent, v); }},
    {"window=",
     [](Device& d, const std::string& v) {
         // atoi gives 0 for text that is no number, so such a value ends up as a window of 1
         // second and is not refused.
         d.windowSeconds = std::max(1, std::atoi(v.c_str()));
         return true;
     }},
    {"status=",
     [](Device& d, const std::string& v) {
         d.status = v.size() == 1 ? v[0] : '?';
         return v == "S" || v == "I" || v == "W" || v == "E";
     }},
    {"deny=", denyCommand},
    {"antminer",
     [](Device& d, const std::string&) {
         d.family = Device::Family::Antminer;
         return true;
     }},
    {"whatsminer",
     [](Device& d, const std::string&) {
         d.family = Device::Family::Whatsminer;
         return true;
     }},
    {"failedchips", [](Device& d, const std::string&) { return setFlag(&d.failedChips); }},
    {"hangon=",
     [](Device& d, const std::string& v) {
         d.hangOn.push_back(v);
         return !v.empty();
     }},
    {"replyfor=",
     [](Device& d, const std::string& v) {
         // The first colon splits command from file, so a path may hold colons itself: "stats:a:b"
         // serves the file "a:b" for stats. An empty command or an empty path is refused.
         size_t colon = v.find(':');
         if (colon == 0 || colon == std::string::npos || colon + 1 == v.size()) return false;
         d.replyFor.emplace_back(v.substr(0, colon), v.substr(colon + 1));
         return true;
     }},
};

bool applyMode(const std::string& mode, Device* d) {
    for (const Mode& m : kModes) {
        std::string name = m.name;
        bool setting = name.back() == '=';
        // A setting matches by its prefix, a flag only as a whole. So "rate=5" passes "5" on,
        // "hangon=stats" does not set hang, and "hang=1" matches nothing and is refused.
        if (setting ? mode.rfind(name, 0) == 0 : mode == name)
            return m.apply(*d, setting ? mode.substr(name.size()) : "");
    }
    // An empty mode is accepted as nothing to do, so "hot,,slow" means the same as "hot,slow".
    return mode.empty();
}

// ---- the figures of one device at one moment ----

const auto kStart = std::chrono::steady_clock::now();
constexpr const char* kProgram = "4.11.1";
constexpr const char* kDescription = "cgminer 4.11.1";
// The full set of boards, which the device's rate refers to: with one missing, hashFigures works
// with 2/3 of that rate.
constexpr int kBoards = 3;
constexpr int kChipsPerBoard = 120;
constexpr int kFans = 4;
constexpr double kHashesPerDiff1 = 4294967296.0;  // 2^32 hashes find one difficulty-1 nonce
// Rejected shares are mostly stale ones sent just after the pool raised the difficulty, so
// they weigh more than accepted ones: a count-based reject rate reads lower than the device's.
constexpr double kRejectedWeight = 1.0625;
constexpr long kNoShareSeconds = 3600;
constexpr int kHotTmax = 97;

// The steady clock keeps this from jumping when the system's time is set. It is the t of the waves
// and the uptime below, so a jump here would move the hashrate, the temperatures and the counters
// together.
double secondsRunning() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
}

struct Board {
    double ghs = 0;       // current hashrate, GH/s
    double work = 0;      // nonces found since boot
    double hwErrors = 0;  // bad nonces since boot
    std::array<int, kChipsPerBoard> chipTemps{};
    int tmax = 0;
    int tavg = 0;
};

// The state of one device at one moment, filled step by step by the functions that figuresFor
// calls. The zero defaults matter: boardFigures finds the highest temperature by comparing upwards
// from tmax as it stands here.
struct Figures {
    long when = 0;
    double elapsed = 0;
    double av = 0, shortWindow = 0, m1 = 0, m5 = 0, m15 = 0;  // MH/s
    double totalMh = 0;                                       // MH since boot
    double diff1 = 0;  // difficulty-1 nonces found since boot
    double poolDifficulty = 0;
    double accepted = 0, rejected = 0, diffAccepted = 0, diffRejected = 0, hwErrors = 0;
    double hwPercent = 0, rejectedPercent = 0;
    double lastShare = 0;
    int inlet = 0, tmax = 0, tavg = 0;
    int fanDuty = 0;
    int fans[kFans] = {};
    int psError = 0, psWatts = 0, psAmps = 0, psVolts = 0;
    std::vector<Board> boards;
};

// The boards' temperatures: chips nearer the outlet run hotter, each chip a little apart, and
// the whole board drifts slowly with the room and the load.
void boardTemperatures(const Device& d, double t, int inlet, Board* b, int index, bool hashing) {
    // With the inlet at 24 a hashing board centres on about 62, an idle one on 30. The sine takes
    // some 31 minutes for a full swing of 2 degrees either way.
    double base =
        hashing ? inlet + 38 + trait(d, 20 + index, -3, 3) + 2 * std::sin(t / 300) : inlet + 6;
    long sum = 0;
    for (int c = 0; c < kChipsPerBoard; ++c) {
        // Chips are taken in rows of twelve: position 0 is 5 degrees below the base, position 11
        // is 5 above, and the chip's own trait adds up to 2 either way. Trait numbers of
        // neighbouring boards lie 500 apart, more than the 120 chips, so no two chips share one.
        double spread = 10.0 * (c % 12) / 11.0 - 5 + trait(d, 1000 + index * 500 + c, -2, 2);
        // An idle board has nothing heating its chips unevenly, so they lie within a quarter of
        // the normal spread.
        int temp = static_cast<int>(std::lround(base + (hashing ? spread : spread / 4)));
        b->chipTemps[c] = temp;
        sum += temp;
    }
    b->tmax = *std::max_element(b->chipTemps.begin(), b->chipTemps.end());
    b->tavg = static_cast<int>(std::lround(static_cast<double>(sum) / kChipsPerBoard));
}

// Shifts every chip so the hottest reads exactly tmax: a device whose cooling cannot keep up.
void heatBoards(std::vector<Board>* boards, int tmax) {
    int hottest = 0;
    for (const Board& b : *boards) hottest = std::max(hottest, b.tmax);
    for (Board& b : *boards) {
        // One offset for all boards keeps the differences between them, and tmax and tavg move
        // along so that they still agree with the chip list. With the hottest chip at 70 and a
        // target of 97, everything rises by 27, an idle board included.
        for (int& temp : b.chipTemps) temp += tmax - hottest;
        b.tmax += tmax - hottest;
        b.tavg += tmax - hottest;
    }
}

// Turns the work in diff1 into whole shares and then derives the difficulties and percentages from
// those shares, so that the counters in a reply agree with its percentages. It needs diff1 and
// poolDifficulty to be set first, as hashFigures does.
void shareFigures(const Device& d, Figures* f) {
    double hwPercent = d.hwPercent >= 0 ? d.hwPercent : trait(d, 3, 0.0004, 0.0011);
    double r = std::min(d.rejectPercent, 100.0) / 100.0;
    double rejectedDifficulty = f->poolDifficulty * kRejectedWeight;
    // With diff1 at 16384000, a pool difficulty of 16384 and 0.25% rejected, this is 997.5 cut to
    // 997 accepted. The rejected 40960 over 17408 a share gives 2.
    f->accepted = std::floor(f->diff1 * (1 - r) / f->poolDifficulty);
    f->rejected = std::floor(f->diff1 * r / rejectedDifficulty);
    f->diffAccepted = f->accepted * f->poolDifficulty;
    f->diffRejected = f->rejected * rejectedDifficulty;
    double found = f->diffAccepted + f->diffRejected;
    // The cap at 99% keeps 1 - p above zero in the next line.
    double p = std::min(hwPercent, 99.0) / 100.0;
    // p is the part of bad nonces among all nonces, good and bad, hence the division by 1 - p: at
    // 50% there are as many errors as good nonces.
    f->hwErrors = std::floor(found * p / (1 - p));
    // Taken back from the whole number of errors, not copied from the setting, so it can differ
    // slightly from the mode's value. With no work found it is 0 rather than a division by zero.
    f->hwPercent = found + f->hwErrors > 0 ? 100 * f->hwErrors / (found + f->hwErrors) : 0;
    f->rejectedPercent = found > 0 ? 100 * f->diffRejected / found : 0;
}

// Has to run after boardFigures, because the duty depends on the hottest chip.
void coolingFigures(const Device& d, double t, Figures* f) {
    int duty = static_cast<int>(std::lround(52 + trait(d, 30, 0, 8) + 3 * std::sin(t / 200)));
    // Heat is applied before the stopped fan, whose rule only raises the duty: a device both hot
    // and with a stopped fan stays at 100, otherwise the stopped fan brings it to at least 80.
    if (f->tmax >= 90) duty = 100;
    if (d.fanStop) duty = std::max(duty, 80);
    f->fanDuty = duty;
    for (int i = 0; i < kFans; ++i) {
        // About 66.5 rpm for each percent of duty, so 60% turns at some 3990. The trait sets the
        // fans apart, and the sine makes them waver out of step.
        double rpm = duty * 66.5 + trait(d, 40 + i, -40, 40) + 15 * std::sin(t * 0.7 + i);
        f->fans[i] = static_cast<int>(std::lround(rpm));
    }
    // Set after the loop, which would otherwise give the stopped fan a speed again.
    if (d.fanStop) f->fans[0] = 0;
}

// The power follows the one-minute hashrate, so a device that loses a board or stops hashing also
// draws less. hashFigures must therefore have run.
void powerFigures(const Device& d, double t, Figures* f) {
    double joulesPerTerahash = trait(d, 50, 33, 37);
    // f->m1 / 1e6 is in TH/s: 80 TH/s at 35 joules per terahash is 2800 W, and with the fixed 120
    // W it makes 2920 W before the small wave.
    double watts = 120 + f->m1 / 1e6 * joulesPerTerahash + 6 * std::sin(t / 13);
    f->psWatts = static_cast<int>(std::lround(watts));
    f->psVolts = 1279 + static_cast<int>(trait(d, 51, -4, 4));
    // psVolts counts hundredths of a volt, so 1279 is 12.79 V and 2920 W becomes 228 A.
    f->psAmps = static_cast<int>(std::lround(watts / (f->psVolts / 100.0)));
    f->psError = d.psFault ? 2 : 0;
}

// Hashrate windows, the work since boot, and the shares and errors found in it.
void hashFigures(const Device& d, double t, int boards, Figures* f) {
    // Each device has its own boot time, between three hours and nine days before minersim
    // started. The uptime is therefore never near zero, which the divisions by it and by elapsed
    // rely on.
    double uptime = trait(d, 1, 3 * 3600, 9 * 86400) + t;
    f->elapsed = std::floor(uptime);
    double phase = trait(d, 2, 0, 6.28);
    // The rate of the boards that are present: 80 TH/s with two of three boards is about 53.3
    // TH/s. The long windows and the work since boot build on this, so a missing board lowers them
    // too.
    double installed = d.rate * boards / kBoards;
    // The short windows see a loss at once, the long ones and the average only later.
    double running = d.hashing ? d.currentPercent / 100.0 : 0.0;
    // A board that is down takes a third off the two short windows. Unlike a missing board, it
    // leaves the longer windows and the total as they were.
    if (d.boardDown) running *= (kBoards - 1.0) / kBoards;
    // The work since boot only grows (the wave is slower than its amplitude), and the
    // average is that work over the uptime, so it barely moves on a device up for days.
    f->totalMh = installed * (uptime + 60 * std::sin(t / 90.0 + phase));
    f->av = f->totalMh / uptime;
    f->shortWindow = running * installed * (1.0 + 0.04 * std::sin(t * 0.9 + phase));
    f->m1 = running * installed * (1.0 + 0.02 * std::sin(t / 8.0 + phase));
    // A stopped device fades instead of dropping at once: the five-minute window still shows 20%
    // of the rate and the fifteen-minute one 60%, while the short windows read 0.
    f->m5 = installed * (d.hashing ? 1.0 + 0.01 * std::sin(t / 40.0 + phase) : 0.2);
    f->m15 = installed * (d.hashing ? 1.0 + 0.006 * std::sin(t / 120.0 + phase) : 0.6);
    // totalMh is in millions of hashes, hence the 1e6. The floor makes this a whole count of
    // nonces, the base of the share figures.
    f->diff1 = std::floor(f->totalMh * 1e6 / kHashesPerDiff1);
    // Two bits of the seed pick 16384, 32768, 65536 or 131072, and the device keeps its choice.
    f->poolDifficulty = 16384.0 * static_cast<double>(1 << (mix(d.seed, 4) % 4));
    shareFigures(d, f);
    // The mean time between shares: difficulty 16384 at 80 TH/s takes about 0.88 seconds. The
    // lower bound on the rate avoids a division by zero.
    double secondsPerShare = f->poolDifficulty * kHashesPerDiff1 / std::max(f->av * 1e6, 1.0);
    // The last share's age climbs from 0 to the interval and falls back, as if a share had just
    // come in, and it stays below 30 seconds for slow devices. It counts back from f->when, which
    // must be set before this function runs.
    f->lastShare = static_cast<double>(f->when) - std::fmod(t, std::min(secondsPerShare, 30.0));
    if (d.noShare) f->lastShare = static_cast<double>(f->when - kNoShareSeconds);
}

// The boards share the current hashrate, each a little apart from the others; board 2 of a
// device with a board down hashes nothing.
void boardFigures(const Device& d, double t, int boards, Figures* f) {
    f->inlet = static_cast<int>(std::lround(24 + trait(d, 5, -2, 3) + std::sin(t / 600)));
    f->boards.resize(boards);
    // The weights are indexed by board, so there must be one for each of kBoards.
    const double weights[kBoards] = {0.992, 1.0, 1.008};
    // Index 1 is the board the usage text calls hash board 2.
    auto hashing = [&](int i) { return d.hashing && !(d.boardDown && i == 1); };
    double hashingWeight = 0;
    // Only hashing boards count, since m1 has already lost the share of one that is down. At 80
    // TH/s board 0 gets 80000 * 0.992 / 3 = 26453 GH/s; with board 2 down it gets 53333 * 0.992 /
    // 2, which is the same, so a failure does not speed up the others.
    for (int i = 0; i < boards; ++i)
        if (hashing(i)) hashingWeight += weights[i];
    for (int i = 0; i < boards; ++i) {
        Board& b = f->boards[i];
        b.ghs = hashing(i) ? f->m1 / 1000.0 * weights[i] / hashingWeight : 0;
        // Work and errors are totals since boot, so a board that hashes nothing now still shows
        // what it found before.
        b.work = f->diff1 * weights[i] / boards;
        b.hwErrors = std::floor(f->hwErrors * weights[i] / boards);
        boardTemperatures(d, t, f->inlet, &b, i, hashing(i));
    }
    // The heating must come before the maximum and average below are taken, or the device's own
    // figures would not show it.
    if (d.hot) heatBoards(&f->boards, kHotTmax);
    long tavgSum = 0;
    for (const Board& b : f->boards) {
        f->tmax = std::max(f->tmax, b.tmax);
        tavgSum += b.tavg;
    }
    f->tavg = static_cast<int>(std::lround(static_cast<double>(tavgSum) / boards));
}

// Works out a complete snapshot. The order of the calls is binding: the boards need the hashrate,
// the fans need the boards' hottest chip, and the power needs the hashrate. One t serves all four
// steps, so the figures belong to the same moment.
Figures figuresFor(const Device& d) {
    Figures f;
    double t = secondsRunning();
    f.when = static_cast<long>(time(nullptr));
    int boards = d.boardMissing ? kBoards - 1 : kBoards;
    hashFigures(d, t, boards, &f);
    boardFigures(d, t, boards, &f);
    coolingFigures(d, t, &f);
    powerFigures(d, t, &f);
    return f;
}

// ---- reply sections ----

void appendLong(std::string* out, long v) {
    // 24 characters hold the longest 64-bit number with its sign, which takes 20, so the
    // conversion cannot run out of room.
    char buf[24];
    out->append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// A whole number as the devices print their counters: the figure's floor, no decimals.
void appendInteger(std::string* out, double v) {
    sim::appendFixed(out, std::floor(v), 0);
}

// Writes a command's answer in the form its request came in, straight into the reply: the
// text form's "STATUS=S,...|HEAD,key=value,...|" (HEAD empty when the first field names the
// entry, as "STATS=0" and "POOL=0" do), or the JSON form's
// {"STATUS":[{...}],"GROUP":[{...},...],"id":1}. A reply is some ten thousand bytes and a few
// hundred figures; writing them in place keeps its cost near that of its bytes.
class Sections {
  public:
    // Keeps a reference to the reply, so the string must outlive this object. The calls have an
    // order: status once, then entry before the fields of each data entry, then finish. One object
    // writes one command's answer, as the entry count is not reset.
    Sections(std::string* out, bool json) : out_(*out), json_(json) {}

    void status(char letter, long when, int code, std::string_view msg) {
        // Opens the answer's outer object, which stays open until finish writes the id and closes
        // it.
        if (json_) out_ += "{\"STATUS\":[";
        open("");
        text("STATUS", std::string_view(&letter, 1));
        number("When", when);
        number("Code", code);
        text("Msg", msg);
        text("Description", kDescription);
        close();
        if (json_) out_ += ']';
    }

    // The next entry of the answer's data, named group in the JSON form.
    void entry(const char* group, const char* head) {
        // An entry is closed when the next one begins, or by finish after the last, so callers
        // never close one themselves.
        if (entries_ > 0) close();
        if (json_) {
            // The first entry writes the group's name and opens its array, later ones only a
            // comma. Two pools become ,"POOLS":[{...},{...}] while the text form just runs on
            // after the "|" of the entry before.
            out_ += entries_ > 0 ? "," : ",\"";
            if (entries_ == 0) out_ += std::string(group) + "\":[";
        }
        ++entries_;
        open(head);
    }

    void finish() {
        // Without an entry, as in an error answer, there is no array to close and the id follows
        // the STATUS member directly.
        if (entries_ > 0) close();
        if (json_) out_ += entries_ > 0 ? "],\"id\":1}" : ",\"id\":1}";
    }

    // The value goes out unquoted in both forms, so in JSON it must be a number, true or false
    // already.
    void raw(std::string_view key, std::string_view value) {
        name(key);
        out_ += value;
    }
    void text(std::string_view key, std::string_view value) {
        name(key);
        // Quoting and escaping belong to JSON; the text form writes the value as it is.
        if (json_)
            out_ += sim::quoted(std::string(value));
        else
            out_ += value;
    }
    // A text written by write(std::string*), quoted in the JSON form.
    template <typename Write>
    void textBy(std::string_view key, Write write) {
        name(key);
        // The text form lets write append straight to the reply. JSON needs the finished value
        // first, because escaping works on the whole string, so it goes through a temporary.
        if (!json_) return write(&out_);
        std::string value;
        write(&value);
        out_ += sim::quoted(value);
    }
    void number(std::string_view key, long value) {
        name(key);
        appendLong(&out_, value);
    }
    void integer(std::string_view key, double value) {
        name(key);
        appendInteger(&out_, value);
    }
    void fixed(std::string_view key, double value, int digits) {
        name(key);
        sim::appendFixed(&out_, value, digits);
    }

  private:
    void open(const char* head) {
        if (json_)
            out_ += '{';
        else
            out_ += head;
        // Decides whether the first field gets a comma. After the head "SUMMARY" it must, as in
        // "SUMMARY,Elapsed=5"; after "{" or an empty head it must not, as in "STATS=0".
        first_ = json_ || *head == '\0';
    }
    void close() { out_ += json_ ? '}' : '|'; }
    void name(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        if (json_) {
            out_ += '"';
            out_ += key;
            out_ += "\":";
        } else {
            out_ += key;
            out_ += '=';
        }
    }

    std::string& out_;
    bool json_;
    bool first_ = true;
    int entries_ = 0;
};

// The SUMMARY section in the devices' order and number formats: hashrates and utilities with
// two decimals, Total MH with four, difficulties with eight, percentages with four.
void summarySection(Sections& s, const Device& d, const Figures& f) {
    // The lower bound is one second, so the rates per minute below cannot divide by zero.
    double minutes = std::max(f.elapsed / 60.0, 1.0 / 60);
    s.integer("Elapsed", f.elapsed);
    s.fixed("MHS av", f.av, 2);
    // The key itself depends on the device: window=30 names this field "MHS 30s", so a reader
    // cannot rely on "MHS 5s".
    s.fixed("MHS " + std::to_string(d.windowSeconds) + "s", f.shortWindow, 2);
    s.fixed("MHS 1m", f.m1, 2);
    s.fixed("MHS 5m", f.m5, 2);
    s.fixed("MHS 15m", f.m15, 2);
    s.raw("Found Blocks", "0");
    s.integer("Getworks", f.elapsed / 31);
    s.integer("Accepted", f.accepted);
    s.integer("Rejected", f.rejected);
    s.integer("Hardware Errors", f.hwErrors);
    s.fixed("Utility", f.accepted / minutes, 2);
    s.integer("Discarded", f.elapsed * 1.9);
    s.raw("Stale", "0");
    s.raw("Get Failures", "0");
    s.integer("Local Work", f.diff1 / 2048);
    s.raw("Remote Failures", "0");
    s.integer("Network Blocks", f.elapsed / 600);
    // Cut to a whole number first, so the four decimals are zeros.
    s.fixed("Total MH", std::floor(f.totalMh), 4);
    s.fixed("Work Utility", (f.diffAccepted + f.diffRejected) / minutes, 2);
    s.fixed("Difficulty Accepted", f.diffAccepted, 8);
    s.fixed("Difficulty Rejected", f.diffRejected, 8);
    s.fixed("Difficulty Stale", 0, 8);
    s.integer("Best Share", f.poolDifficulty * 5000 + std::fmod(f.diff1, 1e9));
    s.fixed("Device Hardware%", f.hwPercent, 4);
    s.fixed("Device Rejected%", f.rejectedPercent, 4);
    s.fixed("Pool Rejected%", f.rejectedPercent, 4);
    s.fixed("Pool Stale%", 0, 4);
    s.number("Last getwork", f.when - 1);
}

// "NAME[", with the board's number after NAME when it has one.
void openBracket(std::string* out, const char* name, int board = -1) {
    *out += name;
    // A negative number means none: board 0 gives "MW0[" and the default gives "MW[".
    if (board >= 0) appendLong(out, board);
    *out += '[';
}

// "NAME[a b c] " of numbers written with the given decimals.
template <typename Numbers>
void bracketed(std::string* out, const char* name, const Numbers& values, int digits,
               int board = -1) {
    openBracket(out, name, board);
    if (digits == 0) {
        // Most of an estats reply is such lists, a hundred chips each: written in place.
        constexpr size_t kLongest = 21;  // a long and its space
        size_t at = out->size();
        // Grows the reply to the worst case, so that the numbers can be written without a check
        // for each; the last resize cuts off what was not used. The pointers below are valid only
        // until the string changes its size again.
        out->resize(at + std::size(values) * kLongest);
        char* p = out->data() + at;
        char* end = out->data() + out->size();
        for (auto v : values) {
            // While p is still at the start nothing has been written, so the first number gets no
            // space before it.
            if (p != out->data() + at) *p++ = ' ';
            p = std::to_chars(p, end, static_cast<long>(v)).ptr;
        }
        out->resize(static_cast<size_t>(p - out->data()));
    } else {
        bool first = true;
        for (auto v : values) {
            if (!first) *out += ' ';
            sim::appendFixed(out, v, digits);
            first = false;
        }
    }
    *out += "] ";
}

// The form for a ready text. It takes no digits argument, which is how a call with three arguments
// lands here and not in the template above.
void bracketed(std::string* out, const char* name, std::string_view value) {
    openBracket(out, name);
    *out += value;
    *out += "] ";
}

// "NAME[N] " of a whole number, and "NAME[F%] " of a percentage with three decimals.
void bracketedInteger(std::string* out, const char* name, double value) {
    openBracket(out, name);
    appendInteger(out, value);
    *out += "] ";
}
void bracketedFixed(std::string* out, const char* name, double value, int digits,
                    const char* unit = "") {
    openBracket(out, name);
    sim::appendFixed(out, value, digits);
    *out += unit;
    *out += "] ";
}

std::string firmwareVersion(const Device& d) {
    return d.oldFirmware ? "19062002_1e9d1b0_61407fa" : "19101244_fe411a8_71edeca";
}

std::string dnaOf(const Device& d) {
    char buf[32];
    // The low 40 bits make exactly ten hex digits after the prefix, 16 characters in all. The same
    // trait number each time makes the DNA agree between the stats and the version answer.
    std::snprintf(buf, sizeof buf, "020100%010llx",
                  static_cast<unsigned long long>(mix(d.seed, 6) & 0xffffffffffULL));
    return buf;
}

// The lists of a board that stay as they are while it hashes (or while it does not): its
// chips' voltages, error ratios and CRC counts. They are a third of a reply's figures, so
// each device keeps them as written for its first reply.
void steadyChipLists(std::string* out, const Device& d, int board, bool hashing) {
    // The list grows as boards are asked for. This has to happen before the reference below is
    // taken, since resizing may move the entries.
    if (d.steadyChips.size() <= static_cast<size_t>(board)) d.steadyChips.resize(board + 1);
    auto& [writtenFor, text] = d.steadyChips[board];
    // The kept text is used again only for the hashing state it was written for. Anything that
    // changes from one reply to the next must not be added to these lists, or it would freeze at
    // its first value.
    if (text.empty() || writtenFor != hashing) {
        text.clear();
        // Traits from 0 up to 12, cut to whole numbers, give 290 to 301.
        std::array<int, kChipsPerBoard> millivolts{};
        for (int c = 0; c < kChipsPerBoard; ++c)
            millivolts[c] = 290 + static_cast<int>(trait(d, 3000 + board * 500 + c, 0, 12));
        bracketed(&text, "PVT_V", millivolts, 0, board);
        openBracket(&text, "ERATIO", board);
        for (int c = 0; c < kChipsPerBoard; ++c) {
            static const char* const kRatios[] = {"0.00%", "0.01%", "0.02%", "0.03%"};
            if (c) text += ' ';
            // Drawn from the chip and board numbers rather than the device's seed, so the pattern
            // is the same on all devices. On a board that does not hash it is "0.00%" throughout.
            text += kRatios[hashing ? mix(c, static_cast<uint64_t>(board)) % 4 : 0];
        }
        text += "] ";
        bracketed(&text, "CRC", std::array<int, kChipsPerBoard>{}, 0, board);
        writtenFor = hashing;
    }
    *out += text;
}

// The per-chip lists of each board that make up most of a real device's estats.
void chipLists(std::string* out, const Device& d, const Figures& f, double t) {
    for (size_t i = 0; i < f.boards.size(); ++i) {
        const Board& b = f.boards[i];
        int n = static_cast<int>(i);
        // The board's nonces divided over its chips in units of 4096. The factor rises from 0.97
        // at chip 0 to 1.0295 at chip 119 and averages close to 1, so the list adds up to about
        // the board's work.
        std::array<long, kChipsPerBoard> works{};
        for (int c = 0; c < kChipsPerBoard; ++c)
            works[c] = static_cast<long>(b.work / kChipsPerBoard / 4096 * (0.97 + 0.0005 * c));
        bracketed(out, "MW", works, 0, n);
        bracketed(out, "PVT_T", b.chipTemps, 0, n);
        steadyChipLists(out, d, n, b.ghs > 0);
        // An idle board shows zeros. On a hashing one the last number steps through 106, 107 and
        // 108, one a second, so the field moves between replies.
        std::array<int, 4> pll = {b.ghs > 0 ? 3 : 0, b.ghs > 0 ? 11 : 0, 0,
                                  b.ghs > 0 ? 106 + static_cast<int>(std::fmod(t, 3)) : 0};
        bracketed(out, "PLL", pll, 0, n);
    }
}

// The "MM ID0" value: bracketed fields, with spaces and commas only inside brackets.
void mmId0(std::string* s, const Device& d, const Figures& f, double t) {
    // One value per board is gathered first, because the format lists a whole column of boards in
    // each field, not one board after another.
    std::vector<double> ghs, tmax, tavg, perBoardHw, boardWorks, echu;
    double total = 0;
    for (const Board& b : f.boards) {
        ghs.push_back(b.ghs);
        tmax.push_back(b.tmax);
        tavg.push_back(b.tavg);
        perBoardHw.push_back(b.hwErrors);
        boardWorks.push_back(std::floor(b.work / 4096));
        // A board gets 512 when it stands still although the device is meant to hash. On a device
        // with hashing=0 all boards read 0, as none of them is at fault.
        echu.push_back(b.ghs > 0 || !d.hashing ? 0 : 512);
        total += b.ghs;
    }
    bracketed(s, "Ver", "1066-" + firmwareVersion(d));
    bracketed(s, "DNA", dnaOf(d));
    bracketedInteger(s, "Elapsed", f.elapsed);
    bracketed(s, "MW", boardWorks, 0);
    bracketedInteger(s, "LW", f.diff1 / 4096);
    bracketed(s, "MH", perBoardHw, 0);
    bracketedInteger(s, "HW", f.hwErrors);
    bracketedFixed(s, "DH", f.hwPercent, 3, "%");
    bracketedInteger(s, "Temp", f.inlet);
    bracketedInteger(s, d.oldFirmware ? "Tmax" : "TMax", f.tmax);
    bracketedInteger(s, d.oldFirmware ? "Tavg" : "TAvg", f.tavg);
    // The name is written in two parts: "Fan" first, then the number with its bracket, giving
    // "Fan1[3990] ".
    for (int i = 0; i < kFans; ++i) {
        *s += "Fan";
        bracketedInteger(s, std::to_string(i + 1).c_str(), f.fans[i]);
    }
    bracketedFixed(s, "FanR", f.fanDuty, 0, "%");
    bracketedInteger(s, "Vo", f.psVolts);
    // The six numbers have no names in the reply, so their order is their meaning: the error code
    // comes first, and the voltage is in hundredths of a volt.
    std::array<int, 6> ps = {f.psError, 1217, f.psVolts, f.psAmps, f.psWatts, 1280};
    bracketed(s, "PS", ps, 0);
    chipLists(s, d, f, t);
    bracketedFixed(s, "GHSspd", total, 2);
    bracketedFixed(s, "DHspd", f.hwPercent, 3, "%");
    // The rate the present boards should reach, with 2% on top: 80 TH/s with three boards gives
    // 81600.00. It does not drop when a board is down, which lets a reader see the gap to GHSspd.
    bracketedFixed(s, "GHSmm", d.rate / 1000 * f.boards.size() / kBoards * 1.02, 2);
    bracketedFixed(s, "GHSavg", f.av / 1000, 2);
    bracketedFixed(s, "WU", (f.diffAccepted + f.diffRejected) / (f.elapsed / 60), 2);
    bracketedFixed(s, "Freq", total > 0 ? 587.52 + std::sin(t / 50) : 0, 2);
    bracketed(s, "PG", "15");
    bracketed(s, "Led", "0");
    bracketed(s, "MGHS", ghs, 2);
    bracketed(s, "MTmax", tmax, 0);
    bracketed(s, "MTavg", tavg, 0);
    bracketed(s, "TA", "75");
    bracketed(s, "Core", "A3201");
    bracketedInteger(s, "PING", 18 + int(t) % 5);
    bracketed(s, "POWS", "0");
    bracketed(s, "HASH", total > 0 ? "1" : "0");
    bracketed(s, "POOLS", d.deadPools ? "0" : "1");
    bracketed(s, "SoftOFF", "0");
    bracketed(s, "ECHU", echu, 0);
    bracketed(s, "ECMM", "0");
    bracketed(s, "SYSTEMSTATU",
              "Work: In Work, Hash Board: " + std::to_string(f.boards.size()) + " ");
    bracketedInteger(s, "Elapsed", f.elapsed);
    bracketed(s, "BOOTBY", "0x04.00000000");
    s->pop_back();  // the space after the last field
}

void statsSection(Sections& s, const Device& d, const Figures& f) {
    // Read anew, a moment after the figures were made. It drives only small movements such as the
    // frequency and the last PLL number, which nothing else in the reply has to match.
    double t = secondsRunning();
    s.raw("STATS", "0");
    s.text("ID", "AVA100");
    s.integer("Elapsed", f.elapsed);
    s.raw("Calls", "0");
    s.fixed("Wait", 0, 6);
    s.fixed("Max", 0, 6);
    s.fixed("Min", 99999999, 6);
    // Written through textBy because this value is by far the longest: in the text form it goes
    // into the reply without a copy.
    s.textBy("MM ID0", [&](std::string* out) { mmId0(out, d, f, t); });
    s.raw("MM Count", "1");
    s.raw("Smart Speed", "1");
    s.text("Connecter", "AUC");
    s.text("AUC VER", "AUC-20151208");
    s.raw("AUC I2C Speed", "400000");
    s.raw("AUC I2C XDelay", "19200");
    s.number("AUC Sensor", 15400 + static_cast<int>(trait(d, 7, 0, 200)));
    s.fixed("AUC Temperature", f.inlet + 0.87, 2);
    s.raw("Connection Overloaded", "false");
    s.raw("Voltage Level Offset", "0");
    s.raw("Nonce Mask", "29");
}

struct PoolPlan {
    const char* url;
    const char* host;
    int port;
};
// poolCount returns at most 3 and its result bounds the index into this table, so the table needs
// at least that many rows.
const PoolPlan kPoolPlans[] = {
    {"stratum+tcp://btc.pool.example:3333", "btc.pool.example", 3333},
    {"stratum+tcp://backup.pool.example:443", "backup.pool.example", 443},
    {"stratum+tcp://solo.pool.example:3334", "solo.pool.example", 3334}};

std::string workerName(const Device& d) {
    std::string name = d.address;
    std::replace(name.begin(), name.end(), '.', 'x');
    return "farm." + name.substr(name.find('x') + 1);
}

int poolCount(const Device& d) {
    // About one device in three has two pools, the rest three. The count is fixed by the seed, so
    // the pools answer and the check of a pool number in readCommand agree.
    return mix(d.seed, 8) % 3 == 0 ? 2 : 3;
}

// One pool: the first carries the shares, the others are alive standbys (or dead ones).
void poolSection(Sections& s, const Device& d, const Figures& f, int i) {
    // The key ADDRESS:PORT must be spelled as in readCommand, where the commands that change the
    // device are handled. Dead pools override the choice: none is active then.
    bool active =
        i == simactions::activePool(d.address + ":" + std::to_string(d.port), 0) && !d.deadPools;
    bool alive = !d.deadPools;
    // All shares are booked on pool 0, whichever pool is active. Multiplying by 0 or 1 lets the
    // standbys use the same lines.
    double share = i == 0 ? 1.0 : 0.0;
    double getworks = i == 0 ? f.elapsed / 31 : f.elapsed / 3600;
    // One block every 600 seconds from a fixed starting point: 6000 seconds after it the height is
    // 927010.
    double height = 927000 + std::floor((static_cast<double>(f.when) - 1766000000) / 600);
    s.number("POOL", i);
    s.text("URL", kPoolPlans[i].url);
    s.text("Status", alive ? "Alive" : "Dead");
    s.number("Priority", i);
    s.raw("Quota", "1");
    s.text("Long Poll", "N");
    s.integer("Getworks", getworks);
    s.integer("Accepted", f.accepted * share);
    s.integer("Rejected", f.rejected * share);
    s.integer("Works", f.diff1 / 2048 * share);
    s.integer("Discarded", f.elapsed * 1.9 * share);
    s.raw("Stale", "0");
    // A dead pool shows a few failures, 3 for the first and one more for each after it.
    s.number("Get Failures", alive ? 0 : 3 + i);
    s.raw("Remote Failures", "0");
    s.text("User", workerName(d));
    if (i == 0)
        s.integer("Last Share Time", f.lastShare);
    else
        s.raw("Last Share Time", "0");
    s.integer("Diff1 Shares", f.diff1 * share);
    s.text("Proxy Type", "");
    s.text("Proxy", "");
    s.fixed("Difficulty Accepted", f.diffAccepted * share, 8);
    s.fixed("Difficulty Rejected", f.diffRejected * share, 8);
    s.fixed("Difficulty Stale", 0, 8);
    s.fixed("Last Share Difficulty", i == 0 ? f.poolDifficulty : 0, 8);
    s.fixed("Work Difficulty", f.poolDifficulty, 8);
    s.raw("Has Stratum", "true");
    s.raw("Stratum Active", active ? "true" : "false");
    s.text("Stratum URL", alive ? kPoolPlans[i].host : "");
    s.fixed("Stratum Difficulty", f.poolDifficulty, 8);
    s.raw("Has Vmask", "true");
    s.raw("Has GBT", "false");
    s.integer("Best Share", share * (f.poolDifficulty * 5000 + std::fmod(f.diff1, 1e9)));
    s.fixed("Pool Rejected%", f.rejectedPercent * share, 4);
    s.fixed("Pool Stale%", 0, 4);
    s.raw("Bad Work", "0");
    s.integer("Current Block Height", height);
    s.raw("Current Block Version", "536870916");
}

void versionSection(Sections& s, const Device& d) {
    char mac[16];
    // The low 24 bits make six hex digits. familyFigures uses the same trait number for its
    // address.
    std::snprintf(mac, sizeof mac, "b4a2eb%06llx",
                  static_cast<unsigned long long>(mix(d.seed, 9) & 0xffffffULL));
    s.text("CGMiner", kProgram);
    s.text("API", "3.7");
    s.text("PROD", "AvalonMiner 1066");
    s.text("MODEL", "1066");
    s.text("HWTYPE", "MM3v1_X3");
    s.text("SWTYPE", "MM314");
    s.text("VERSION", firmwareVersion(d));
    s.text("LOADER", "d0d779de.00");
    s.text("DNA", dnaOf(d));
    s.text("MAC", mac);
    s.text("UPAPI", "2");
}

const char* summaryMessage(char status) {
    switch (status) {
        case 'I':
            return "Summary (restart scheduled)";
        case 'W':
            return "Fan speed low";
        case 'E':
            return "Hash board 2 not responding";
        default:
            return "Summary";
    }
}

// A whole answer in itself: the status and the end, with no data entry. It takes the time from the
// clock, since a caller may have no figures yet.
void errorAnswer(Sections& s, int code, const std::string& msg) {
    s.status('E', static_cast<long>(time(nullptr)), code, msg);
    s.finish();
}

// The answer of one reporting command, or an error when the device does not know it or its
// access list refuses it.
void answerTo(Sections& s, const Device& d, const Figures& f, const std::string& command) {
    unsigned c = 0;
    while (c < kCommandCount && command != kCommandNames[c]) ++c;
    // The loop stops at the name's position, or at kCommandCount when there is none. This test
    // must come before the shift and the switch, which need a real command.
    if (c == kCommandCount) return errorAnswer(s, 14, "Invalid command");
    if (d.denied & (1u << c))
        return errorAnswer(s, 45, "Access denied to '" + command + "' command");
    switch (c) {
        case kSummary:
            s.status(d.status, f.when, 11, summaryMessage(d.status));
            // With status E the SUMMARY section is left out, and finish then closes the answer
            // right after the STATUS member.
            if (d.status != 'E') {
                s.entry("SUMMARY", "SUMMARY");
                summarySection(s, d, f);
            }
            break;
        case kEstats:
            s.status('S', f.when, 70, "CGMiner stats");
            s.entry("STATS", "");
            statsSection(s, d, f);
            break;
        case kPools: {
            int n = poolCount(d);
            s.status('S', f.when, 7, std::to_string(n) + " Pool(s)");
            for (int i = 0; i < n; ++i) {
                // A new entry for each pool: the text form gives "POOL=0,...|POOL=1,...|", JSON
                // puts them in one array.
                s.entry("POOLS", "");
                poolSection(s, d, f, i);
            }
            break;
        }
        default:
            s.status('S', f.when, 22, "CGMiner versions");
            s.entry("VERSION", "VERSION");
            versionSection(s, d);
    }
    s.finish();
}

// ---- the two forms ----

std::vector<std::string> splitJoined(const std::string& command) {
    // getline gives no part after a final "+", so "summary+" yields one part and "+pools" an empty
    // one and "pools". An empty command becomes one empty part, so that callers find at least one.
    std::vector<std::string> parts;
    std::stringstream list(command);
    std::string part;
    while (std::getline(list, part, '+')) parts.push_back(part);
    if (parts.empty()) parts.push_back("");
    return parts;
}

constexpr size_t kReplyBytes = 16384;  // room for an Avalon's joined reply without regrowing

// A request in either form: one command answers alone, joined ones each under their name.
std::string generatedReply(const Device& d, const std::string& request) {
    // The first byte alone decides the form, and the answer keeps it, even when the JSON turns out
    // to be broken.
    bool asJson = !request.empty() && request[0] == '{';
    std::string out;
    out.reserve(kReplyBytes);
    std::string command = request;
    if (asJson) {
        auto parsed = nlohmann::json::parse(request, nullptr, false);
        auto found = parsed.is_object() ? parsed.find("command") : parsed.end();
        // Broken JSON, a value that is no object, and a command that is missing or no string end
        // the same way: code 14 in JSON form. The parse is told not to throw, so it reports
        // through the discarded value.
        if (parsed.is_discarded() || found == parsed.end() || !found->is_string()) {
            Sections s(&out, true);
            errorAnswer(s, 14, "Invalid command");
            return out;
        }
        command = found->get<std::string>();
    }
    std::vector<std::string> parts = splitJoined(command);
    Figures f = figuresFor(d);  // once, so that the sections of one reply agree
    if (parts.size() == 1) {
        Sections s(&out, asJson);
        // Passes the command as it came, not the split part, so "summary+" is looked up with its
        // plus sign and answers as invalid.
        answerTo(s, d, f, command);
        return out;
    }
    if (asJson) out += '{';
    for (const std::string& part : parts) {
        if (asJson)
            out += sim::quoted(part) + ":[";
        else
            out += "CMD=" + part + "|";
        // A new writer for each part, so that its count of entries starts at 0. An unknown part
        // answers with its own error and the other parts are still served.
        Sections s(&out, asJson);
        answerTo(s, d, f, part);
        // The comma after each part needs no special case for the last one, because "id" always
        // follows.
        if (asJson) out += "],";
    }
    if (asJson) out += "\"id\":1}";
    return out;
}

// ---- the other families ----
// Their answers are made in files of their own (families.h) from the same figures, in the
// family's own units and counts.

constexpr double kAntminerRate = 95000000;    // MH/s, an S19's factory rate
constexpr double kWhatsminerRate = 88000000;  // MH/s, an M30S's
constexpr int kAntminerChips = 76;
constexpr int kWhatsminerChips = 156;
constexpr int kFailedChips = 3;

// Anything but an Antminer gets the Whatsminer's rate, so callers must leave out the Avalon, whose
// rate is set in parseDevices.
double familyRate(Device::Family family) {
    return family == Device::Family::Antminer ? kAntminerRate : kWhatsminerRate;
}

// Copies the common figures into the form the other families' builders read. The units stay as
// they are, MH/s for the device and GH/s for a board; converting is left to the family's own code.
sim::FamilyFigures familyFigures(const Device& d, const Figures& f) {
    sim::FamilyFigures out;
    out.when = f.when;
    out.elapsed = f.elapsed;
    out.av = f.av, out.shortWindow = f.shortWindow, out.m1 = f.m1, out.m5 = f.m5, out.m15 = f.m15;
    out.nominal = familyRate(d.family);
    out.totalMh = f.totalMh;
    out.accepted = f.accepted, out.rejected = f.rejected, out.hwErrors = f.hwErrors;
    out.diffAccepted = f.diffAccepted, out.diffRejected = f.diffRejected;
    out.hwPercent = f.hwPercent, out.rejectedPercent = f.rejectedPercent;
    out.inlet = f.inlet, out.tmax = f.tmax, out.tavg = f.tavg;
    bool antminer = d.family == Device::Family::Antminer;
    // An Antminer has four fans; a Whatsminer one intake and one exhaust fan.
    out.fans.assign(f.fans, f.fans + (antminer ? kFans : 2));
    out.watts = f.psWatts;
    out.status = d.status == 'E' ? 'E' : 'S';
    out.statusMessage = summaryMessage(d.status);
    int chips = antminer ? kAntminerChips : kWhatsminerChips;
    // Lists kBoards entries even when one is missing: the last is then marked as not present and
    // keeps its zero figures, so a family can print an empty slot for it.
    for (int i = 0; i < kBoards; ++i) {
        sim::FamilyBoard b;
        b.present = i < static_cast<int>(f.boards.size());
        if (b.present) {
            const Board& board = f.boards[i];
            b.ghs = board.ghs, b.tmax = board.tmax, b.tavg = board.tavg;
            b.hwErrors = board.hwErrors;
        }
        b.chips = chips;
        // The failed chips are placed on index 1, the same board that boarddown affects.
        b.failedChips = d.failedChips && i == 1 ? kFailedChips : 0;
        out.boards.push_back(b);
    }
    for (int i = 0; i < poolCount(d); ++i) {
        sim::FamilyPool p;
        p.url = kPoolPlans[i].url, p.host = kPoolPlans[i].host, p.user = workerName(d);
        p.alive = !d.deadPools, p.active = i == 0 && !d.deadPools;
        p.lastShare = i == 0 ? f.lastShare : 0;
        double share = i == 0 ? 1.0 : 0.0;
        p.accepted = f.accepted * share, p.rejected = f.rejected * share;
        p.diffAccepted = f.diffAccepted * share, p.diffRejected = f.diffRejected * share;
        p.difficulty = i == 0 ? f.poolDifficulty : 0;
        out.pools.push_back(p);
    }
    char mac[32];
    // The shifts bind before the masks, so these are bits 16 to 23, 8 to 15 and 0 to 7 of the
    // seeded number, each printed as two hex digits.
    std::snprintf(mac, sizeof mac, "C6:07:10:%02X:%02X:%02X",
                  static_cast<unsigned>(mix(d.seed, 9) >> 16 & 0xff),
                  static_cast<unsigned>(mix(d.seed, 9) >> 8 & 0xff),
                  static_cast<unsigned>(mix(d.seed, 9) & 0xff));
    out.mac = mac;
    out.serial = "HEM3A1200301" + std::to_string(mix(d.seed, 10) % 100);
    return out;
}

std::string familyReply(const Device& d, const std::string& request) {
    sim::FamilyFigures f = familyFigures(d, figuresFor(d));
    return d.family == Device::Family::Antminer ? sim::antminerReply(f, request)
                                                : sim::whatsminerReply(f, request);
}

// The file is read for each request, so an edit takes effect with the next reply. One that cannot
// be opened gives an empty text, and the client then receives just the closing zero byte.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replyTo(const Device& d, const std::string& command) {
    // The order is the precedence: a reply file for everything, then one for this command, then
    // garbage, then the family, and last the generated Avalon reply.
    if (!d.replyFile.empty()) return fileText(d.replyFile);
    if (!d.replyFor.empty()) {
        // The name is taken from either request form, so one replyfor entry serves both "summary"
        // and {"command":"summary"}.
        std::string name = sim::requestedCommand(command);
        for (const auto& [for_, file] : d.replyFor)
            if (for_ == name) return fileText(file);
    }
    if (d.family != Device::Family::Avalon && !d.garbage) return familyReply(d, command);
    if (d.garbage)
        return "STATUS=S,When=\xff\xfe,Msg=\x01\x02\x1b[31m\xc3(|SUMMARY,MHS av=\xe2\x82|\x7f\x80";
    std::string reply = generatedReply(d, command);
    // Fills up to 11999 bytes and ends with "|", 12000 in all before the zero byte. A reply that
    // is longer already gets just the short marker.
    if (d.big) {
        reply += "PADDING,Data=";
        while (reply.size() < 11999) reply += 'x';
        reply += "|";
    }
    return reply;
}

// ---- serving ----

net::UniqueFd recordFd;  // --record: one write per line on an O_APPEND descriptor keeps lines whole

void record(const Device& d, const char* data, size_t n) {
    if (recordFd.get() < 0) return;
    std::string line = d.address + ":" + std::to_string(d.port) + " ";
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative and the shift would
        // index before the table. 0xff becomes "ff".
        unsigned char c = static_cast<unsigned char>(data[i]);
        line += kHex[c >> 4];
        line += kHex[c & 15];
    }
    line += "\n";
    if (::write(recordFd.get(), line.data(), line.size()) < 0) {
        // a full disk only loses the record, never the device's answer
    }
}

// The IPv4 address of the socket's peer, in host order; 0 when unknown.
uint32_t peerAddress(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    return ntohl(peer.sin_addr.s_addr);
}

constexpr auto kSlowPause = std::chrono::milliseconds(400);
constexpr int kSlowPieces = 4;
constexpr size_t kCommandBytes = 4096;  // one receive, as the devices read a request
using Clock = std::chrono::steady_clock;

// A device's listening socket. The device is borrowed from main's vector, and one worker alone
// touches the counter, so it needs no lock.
struct Listener {
    Device* device = nullptr;
    net::UniqueFd fd;
    int active = 0;  // connections being served
};

// One client, from accept to finish, which deletes it. The phases run from Reading to Sending,
// with Pausing between the pieces of a slow device, and to Holding when the connection stays open
// without further answers. Events are interpreted by the phase, so phase and watched events have
// to change together, through setPhase.
struct Connection {
    enum class Phase { Reading, Sending, Pausing, Holding };
    Listener* listener = nullptr;
    net::UniqueFd fd;
    Phase phase = Phase::Reading;
    std::string out;
    // sent never passes pieceEnd, and pieceEnd never passes the reply's size; piece is the length
    // of one piece.
    size_t sent = 0, pieceEnd = 0, piece = 0;
    // Valid only while timed is true. Other timers coming and going do not disturb a multimap's
    // iterator, so it can be kept.
    std::multimap<Clock::time_point, Connection*>::iterator timer;
    bool timed = false;
};

// The epoll data of a descriptor: a listener or a connection, told apart by the low bit.
uint64_t tagOf(Listener* l) {
    // Both structs are aligned to more than one byte, so the lowest bit of their addresses is free
    // to carry the mark. It must be removed again before the pointer is used.
    return reinterpret_cast<uint64_t>(l) | 1;
}
uint64_t tagOf(Connection* c) {
    return reinterpret_cast<uint64_t>(c);
}

// One thread with its own epoll set, serving the listeners given to it and their connections.
struct Worker {
    // The loop's state belongs to one thread: connections and timers are not shared between
    // workers, which is why nothing here is locked.
    net::UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    std::multimap<Clock::time_point, Connection*> timers;

    void watch(int fd, uint32_t events, uint64_t tag, int op) {
        // A modification replaces the whole entry in the kernel, the tag included, so the tag has
        // to be passed again with each change.
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        ::epoll_ctl(epoll.get(), op, fd, &ev);
    }

    void addListener(Listener* l) { watch(l->fd.get(), EPOLLIN, tagOf(l), EPOLL_CTL_ADD); }

    // A device that serves one connection at a time leaves the others in its backlog.
    void armListener(Listener* l, bool on) {
        // With no events asked for, the socket stays in the set but does not wake the thread for
        // new clients. The set is level-triggered, so a client already waiting in the backlog is
        // reported as soon as the listener is armed again.
        watch(l->fd.get(), on ? uint32_t{EPOLLIN} : 0u, tagOf(l), EPOLL_CTL_MOD);
    }

    void accept(Listener* l) {
        // A parallel device takes clients until none is waiting. Any other device takes one and
        // disarms its listener, and finish arms it again.
        do {
            // The socket must not block: one client that stops reading would otherwise hold up all
            // devices of this thread.
            int fd = ::accept4(l->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            auto* c = new Connection;
            c->listener = l;
            c->fd = net::UniqueFd(fd);
            ++l->active;
            watch(fd, EPOLLIN | EPOLLRDHUP, tagOf(c), EPOLL_CTL_ADD);
            if (!l->device->parallel) armListener(l, false);
        } while (l->device->parallel);
    }

    void finish(Connection* c) {
        // The timer must go before the connection does, or fireTimers would later follow a pointer
        // to freed memory.
        if (c->timed) timers.erase(c->timer);
        // Taken out first, because the connection is gone after the delete. Callers must not touch
        // c after this function either, which is why they return its call.
        Listener* l = c->listener;
        delete c;  // closes the descriptor, which leaves the epoll set
        if (--l->active == 0 && !l->device->parallel) armListener(l, true);
    }

    void setPhase(Connection* c, Connection::Phase phase, uint32_t events) {
        c->phase = phase;
        watch(c->fd.get(), events, tagOf(c), EPOLL_CTL_MOD);
    }

    // Once a piece is out: wait for room in the socket, pause (slow), or go on.
    void afterPiece(Connection* c) {
        // The socket took only part of the piece. EPOLLOUT reports when there is room, and
        // sendPiece goes on from sent.
        if (c->sent < c->pieceEnd) return setPhase(c, Connection::Phase::Sending, EPOLLOUT);
        if (c->listener->device->slow) {
            // No events are asked for during the pause, yet epoll reports errors and hang-ups
            // regardless, so a client that resets the connection still ends it early. A slow
            // device also pauses after its last piece, before closing.
            setPhase(c, Connection::Phase::Pausing, 0);
            c->timer = timers.emplace(Clock::now() + kSlowPause, c);
            c->timed = true;
            return;
        }
        nextPieceOrEnd(c);
    }

    // The next piece, or the reply's end: hold the connection (open) or close it.
    void nextPieceOrEnd(Connection* c) {
        if (c->sent < c->out.size()) {
            // The last piece is what is left. A device that is not slow has its whole reply as one
            // piece and does not come here a second time, so the calls between these functions
            // stay shallow.
            c->pieceEnd = std::min(c->out.size(), c->sent + c->piece);
            return sendPiece(c);
        }
        if (c->listener->device->keepOpen) {
            c->out = std::string();
            return setPhase(c, Connection::Phase::Holding, EPOLLIN | EPOLLRDHUP);
        }
        finish(c);
    }

    // Sends what the socket takes of the current piece; a client gone ends the connection.
    void sendPiece(Connection* c) {
        while (c->sent < c->pieceEnd) {
            ssize_t w = net::sendNow(c->fd.get(), c->out.data() + c->sent, c->pieceEnd - c->sent);
            // A full socket buffer or an interrupted call is no failure: afterPiece sees the
            // unsent rest and waits for room.
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (w <= 0) return finish(c);
            c->sent += static_cast<size_t>(w);
        }
        afterPiece(c);
    }

    // The one receive of a connection: record it, then answer as the device's modes say.
    void readCommand(Connection* c) {
        char buf[kCommandBytes];
        ssize_t n = net::receiveNow(c->fd.get(), buf, sizeof buf);
        // Nothing had arrived after all: the connection stays in Reading and the next event brings
        // it back here.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A client that closes its side without sending counts as an empty command. It goes on to
        // be recorded and answered like any other.
        size_t got = n > 0 ? static_cast<size_t>(n) : 0;
        const Device& d = *c->listener->device;
        // Recorded before any mode or access check, so requests that are refused or never answered
        // are in the file too.
        record(d, buf, got);
        uint32_t client = peerAddress(c->fd.get());
        // A client that the access list leaves out is closed unanswered, as the devices do.
        bool listed = simactions::accessFor(d.allow, client) != simactions::Access::None;
        if (d.closeAtOnce || n < 0 || !listed) return finish(c);
        // The buffer has no terminator of its own, so the search stops at the received length:
        // "summary", a zero byte and "xyz" give "summary".
        std::string command(buf, strnlen(buf, got));
        bool hangs = std::find(d.hangOn.begin(), d.hangOn.end(), sim::requestedCommand(command)) !=
                     d.hangOn.end();
        if (d.hang || hangs) return setPhase(c, Connection::Phase::Holding, EPOLLIN | EPOLLRDHUP);
        // Commands that change the device are tried first; when that call returns false, replyTo
        // makes the reply. The address is written as in poolSection, so that a switch of pools
        // shows up there.
        if (!simactions::answerPrivileged(d.address + ":" + std::to_string(d.port), d.allow, client,
                                          command, poolCount(d), kDescription, &c->out))
            c->out = replyTo(d, command);
        // The zero byte that ends a reply is added here for both sources, so neither may add its
        // own.
        c->out.push_back('\0');
        // The added 1 rounds up, so there are at most four pieces and none of length 0: 12001
        // bytes go out as three times 3001 and then 2998.
        c->piece = d.slow ? c->out.size() / kSlowPieces + 1 : c->out.size();
        c->pieceEnd = std::min(c->out.size(), c->piece);
        sendPiece(c);
    }

    // Holding: what the client still sends is dropped until it closes.
    void drain(Connection* c) {
        char scratch[512];
        // One read per event is enough: whatever remains makes epoll report the socket again. Only
        // the client's close or a real error ends the connection.
        ssize_t n = net::receiveNow(c->fd.get(), scratch, sizeof scratch);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) finish(c);
    }

    void onConnection(Connection* c, uint32_t events) {
        // Reading and Holding find out about a closed client from their own receive, so they come
        // before the test for errors. That test covers Sending and Pausing, where nothing is read.
        if (c->phase == Connection::Phase::Reading) return readCommand(c);
        if (c->phase == Connection::Phase::Holding) return drain(c);
        if (events & (EPOLLERR | EPOLLHUP)) return finish(c);
        if (c->phase == Connection::Phase::Sending) sendPiece(c);
    }

    void fireTimers() {
        // The time is read once, so a timer set during this loop, 400 ms ahead, cannot run in the
        // same pass.
        auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
            Connection* c = timers.begin()->second;
            // Removed and unmarked before the connection goes on, because the next step may delete
            // it or give it a new timer, and finish would otherwise erase the same entry twice.
            timers.erase(timers.begin());
            c->timed = false;
            nextPieceOrEnd(c);
        }
    }

    int timeoutMs() const {
        // -1 makes epoll_wait sleep until an event comes.
        if (timers.empty()) return -1;
        // Rounded up: a wait of 0.3 ms cut to 0 would make the loop spin until the timer is due.
        auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
        // A timer already overdue must give 0, as a negative wait would mean no limit.
        return static_cast<int>(std::max<long>(0, wait.count()));
    }

    void run() {
        epoll_event events[256];
        while (true) {
            // An interrupted wait returns -1, so the loop over the events does nothing and the
            // timers are still looked at.
            int n = ::epoll_wait(epoll.get(), events, 256, timeoutMs());
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                if (tag & 1)
                    accept(reinterpret_cast<Listener*>(tag & ~uint64_t{1}));
                else
                    onConnection(reinterpret_cast<Connection*>(tag), events[i].events);
            }
            // Timers run after the batch, not within it: one of them may delete a connection whose
            // event is still waiting in the array.
            fireTimers();
        }
    }
};

// ---- start-up ----

bool parseAddress(const std::string& text, uint32_t* host) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *host = ntohl(a.s_addr);
    return true;
}

std::string addressText(uint32_t host) {
    in_addr a{};
    a.s_addr = htonl(host);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

constexpr uint32_t kMostAddressesOfARange = 1u << 20;

// "ADDRESS[-LAST]:PORT[=MODE,...]": one device, or one per address of the range.
bool parseDevices(const std::string& arg, std::vector<Device>* devices) {
    std::string endpoint = arg.substr(0, arg.find('='));
    std::string modes = arg.find('=') == std::string::npos ? "" : arg.substr(arg.find('=') + 1);
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return false;
    Device d;
    d.port = std::atoi(endpoint.c_str() + colon + 1);
    // Text that is no number reads as port 0 and is refused here.
    if (d.port < 1 || d.port > 65535) return false;
    std::string range = endpoint.substr(0, colon);
    size_t dash = range.find('-');
    uint32_t first = 0, last = 0;
    if (!parseAddress(range.substr(0, dash), &first)) return false;
    last = first;
    if (dash != std::string::npos && !parseAddress(range.substr(dash + 1), &last)) return false;
    // The order is checked first because the numbers are unsigned: a reversed range would wrap to
    // a huge difference. The limit allows 1048576 addresses.
    if (last < first || last - first >= kMostAddressesOfARange) return false;
    std::stringstream list(modes);
    std::string mode;
    while (std::getline(list, mode, ','))
        if (!applyMode(mode, &d)) return false;
    // Noted before the copies are made, since it holds for the whole range: a given rate is the
    // same for all, otherwise each address gets its own.
    bool rateGiven = d.rate > 0;
    for (uint64_t host = first; host <= last; ++host) {
        // The reference holds only until the next emplace_back, which may move the vector's
        // contents.
        Device& one = devices->emplace_back(d);
        one.address = addressText(static_cast<uint32_t>(host));
        // Made from address and port alone, so the same device has the same traits in every run
        // and two ports of one address differ.
        one.seed = mix(host, static_cast<uint64_t>(one.port));
        // From 78000000 up to 81999000 MH/s in steps of 1000. The other families then replace this
        // with 0.99 to just under 1.01 of their factory rate.
        if (!rateGiven) one.rate = 78000000.0 + static_cast<double>(mix(one.seed, 0) % 4000) * 1000;
        // The other families are built for other rates: about theirs, a little apart.
        if (!rateGiven && d.family != Device::Family::Avalon)
            one.rate =
                familyRate(d.family) * (0.99 + static_cast<double>(mix(one.seed, 0) % 2000) / 1e5);
    }
    return true;
}

// Many devices need many descriptors: take all that the hard limit allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    // A failure here is not reported: the process goes on with the limit it has, and when the
    // descriptors run out, main stops at the listener it cannot open.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A blackhole listens with a backlog of 0 and its queue is filled with minersim's own
// connections, which it never accepts: the kernel then drops every further SYN, so a client's
// connect neither succeeds nor is refused, as with a device behind a dead link.
int listenBacklog(const Device& d) {
    // The ordinary backlog is where the clients of a one-at-a-time device wait while another is
    // being served.
    return d.blackhole ? 0 : 128;
}

net::UniqueFd listenOn(const Device& d) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d.port));
    if (inet_pton(AF_INET, d.address.c_str(), &addr.sin_addr) != 1) return net::UniqueFd();
    net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (fd.get() < 0) return fd;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), listenBacklog(d)) != 0)
        return net::UniqueFd();
    return fd;
}

net::UniqueFd connectStart(const Device& d) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d.port));
    inet_pton(AF_INET, d.address.c_str(), &addr.sin_addr);
    net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The socket does not block, so this only starts the handshake and usually returns before it
    // is done. The result is left for connected to find out.
    if (fd.get() >= 0) ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

bool connected(const net::UniqueFd& fd) {
    pollfd p{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable is not enough, since a failed connect reports that as well; the socket's
    // pending error tells the two apart. The poll does not wait, so the caller has to allow time
    // for the handshake.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
           ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Connects to every blackhole at once, round after round, until each has a connection that
// does not complete: its queue is full. Keeps the completed connections open in *held and
// returns the blackholes whose queue would not fill.
std::vector<const Device*> fillBlackholes(const std::vector<const Device*>& holes,
                                          std::vector<net::UniqueFd>* held) {
    constexpr int kRounds = 8;
    constexpr auto kHandshake = std::chrono::milliseconds(100);  // loopback needs far less
    std::vector<const Device*> open = holes;
    for (int round = 0; round < kRounds && !open.empty(); ++round) {
        // All attempts of a round start together and share one pause, so a round takes about 100
        // ms however many blackholes there are, and eight rounds under a second of waiting.
        std::vector<net::UniqueFd> tries;
        for (const Device* d : open) tries.push_back(connectStart(*d));
        std::this_thread::sleep_for(kHandshake);
        std::vector<const Device*> still;
        // Only a blackhole whose connection completed goes into the next round; one that did not
        // is full and needs no more.
        for (size_t i = 0; i < open.size(); ++i) {
            if (!connected(tries[i])) continue;  // full: this one is dropped and closed
            held->push_back(std::move(tries[i]));
            still.push_back(open[i]);
        }
        open = still;
    }
    return open;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is the client's business
    std::vector<Device> devices;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Given as the last argument, without a file, the option is not taken here but falls
        // through to parseDevices, which refuses it as a bad device.
        if (arg == "--record" && i + 1 < argc) {
            recordFd =
                net::UniqueFd(::open(argv[++i], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
            if (recordFd.get() < 0) {
                std::cerr << "minersim: cannot open " << argv[i] << ": " << std::strerror(errno)
                          << "\n";
                return 1;
            }
            continue;
        }
        if (arg == "--actions" && i + 1 < argc) {
            if (!simactions::openActionRecord(argv[++i])) {
                std::cerr << "minersim: cannot open " << argv[i] << ": " << std::strerror(errno)
                          << "\n";
                return 1;
            }
            continue;
        }
        // A bad argument exits with 2, a file or socket that cannot be opened with 1.
        if (!parseDevices(arg, &devices)) {
            std::cerr << "minersim: bad device " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (devices.empty()) parseDevices("127.0.0.1:" + std::to_string(kApiPort), &devices);
    raiseDescriptorLimit();

    // hardware_concurrency may return 0 when it does not know, hence the lower bound of one
    // thread.
    unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    // Both vectors get their full size at once and must not be resized later: epoll holds the
    // listeners' addresses, and the threads run on the workers.
    std::vector<Worker> workers(threads);
    std::vector<Listener> listeners(devices.size());
    std::vector<const Device*> holes;
    std::string lines;
    for (size_t i = 0; i < devices.size(); ++i) {
        Device& d = devices[i];
        listeners[i].device = &d;
        listeners[i].fd = listenOn(d);
        if (listeners[i].fd.get() < 0) {
            std::cerr << "minersim: cannot listen on " << d.address << ":" << d.port << ": "
                      << std::strerror(errno) << "\n";
            return 1;
        }
        // A blackhole's listener is opened but given to no worker, so nothing ever accepts from it
        // and its queue stays full.
        if (d.blackhole)
            holes.push_back(&d);
        else
            workers[i % threads].addListener(&listeners[i]);
        lines += "minersim: listening on " + d.address + ":" + std::to_string(d.port) + "\n";
    }
    // Declared in main so that these connections stay open as long as the process serves.
    std::vector<net::UniqueFd> held;
    for (const Device* d : fillBlackholes(holes, &held)) {
        std::cerr << "minersim: cannot make " << d->address << ":" << d->port
                  << " a blackhole: its connections keep completing\n";
        return 1;
    }
    // Printed once everything listens, so whoever waits for "ready" can connect at once; a client
    // that comes before the threads start waits in the backlog. endl flushes, which matters when
    // the output is a pipe.
    std::cout << lines << "minersim: ready" << std::endl;
    std::vector<std::thread> running;
    for (Worker& w : workers) running.emplace_back(&Worker::run, &w);
    // The workers' loops do not end, so main waits here until a signal stops the process, and the
    // vectors the threads use stay alive.
    for (auto& t : running) t.join();
}
