// The device model: one reading of a device's reply, made once in the server, from which the
// device list, the Prometheus exposition, the dashboard and the alert rules all take their
// state, reasons and figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/metrics.h"
#include "device/shared_text.h"

// What a device is, worst first: the order in which the dashboard lists problems. Pending: a
// configured device that has not been asked yet since the poller started, or since its
// description changed; it claims no other state until its first exchange ends.
enum class DeviceState { Unreachable, Error, NotHashing, Degraded, Ok, NotPolled, Pending };

// The text of a state as /api/devices and the metrics' state label write it.
std::string_view deviceStateName(DeviceState state);
// Every state, in the order above.
const std::vector<DeviceState>& deviceStates();

// How an exchange with a device ended when it gave no reply to read.
enum class ExchangeFailure {
    None,
    NameNotResolved,
    NameLookupTimedOut,  // the resolver gave no answer within the look-up bound
    Refused,
    ConnectTimedOut,
    ConnectFailed,       // any other connect error (host unreachable, no descriptor, ...)
    ClosedWithoutReply,  // accepted and closed at once: the API access list leaves us out
    ReplyTimedOut,       // connected, but the reply did not end within the exchange bound
    ReplyCutShort,       // the device closed or reset the connection before its reply's end
    ReplyTooLong,        // the reply's end did not come within the reply cap
};

// The code of a failure as /api/devices writes it ("refused", ...); empty for None.
std::string_view exchangeFailureName(ExchangeFailure failure);

// Bounds of what one reading keeps, whatever a device sends: a broken or hostile device must
// not grow the series, the columns or the page without limit. Current devices report five
// windows, three boards, four fans and three pools.
inline constexpr size_t kMaxHashrateWindows = 8;  // "MHS av" and the first seven timed windows
inline constexpr size_t kMaxBoards = 16;
inline constexpr size_t kMaxFans = 16;
inline constexpr size_t kMaxPools = 8;

// A figure that a device may not have given: std::optional<double>'s interface in the room of
// one double, since a fleet keeps some thirty of them per device for the poller's whole life.
// Absent is a NaN of a payload of its own, which neither a reply's text nor arithmetic makes
// (their NaNs carry no payload), so even a NaN value stays a value.
class OptionalFigure {
  public:
    OptionalFigure() : value_(absent()) {}
    OptionalFigure(std::nullopt_t) : value_(absent()) {}  // NOLINT(google-explicit-constructor)
    OptionalFigure(double value) : value_(value) {}       // NOLINT(google-explicit-constructor)
    OptionalFigure(const std::optional<double>& value)    // NOLINT(google-explicit-constructor)
        : value_(value ? *value : absent()) {}
    operator std::optional<double>() const {  // NOLINT(google-explicit-constructor)
        return has_value() ? std::optional<double>(value_) : std::nullopt;
    }

    bool has_value() const {
        uint64_t bits;
        std::memcpy(&bits, &value_, sizeof bits);
        return bits != kAbsentBits;
    }
    explicit operator bool() const { return has_value(); }
    double& operator*() { return value_; }
    double operator*() const { return value_; }
    double value_or(double otherwise) const { return has_value() ? value_ : otherwise; }
    void reset() { value_ = absent(); }

    friend bool operator==(const OptionalFigure& a, const OptionalFigure& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == b.value_);
    }
    friend bool operator!=(const OptionalFigure& a, const OptionalFigure& b) { return !(a == b); }
    friend bool operator==(const OptionalFigure& a, double b) {
        return a.has_value() && a.value_ == b;
    }
    friend bool operator!=(const OptionalFigure& a, double b) { return !(a == b); }
    friend bool operator==(const OptionalFigure& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator!=(const OptionalFigure& a, std::nullopt_t) { return a.has_value(); }
    // Exact matches, ahead of std::optional's own templates, which would compare an absent
    // figure as a value.
    friend bool operator==(const OptionalFigure& a, const std::optional<double>& b) {
        return a == OptionalFigure(b);
    }
    friend bool operator!=(const OptionalFigure& a, const std::optional<double>& b) {
        return !(a == b);
    }
    friend bool operator==(const std::optional<double>& a, const OptionalFigure& b) {
        return b == a;
    }
    friend bool operator!=(const std::optional<double>& a, const OptionalFigure& b) {
        return !(b == a);
    }

  private:
    static constexpr uint64_t kAbsentBits = 0x7FF80000000A85E7ull;
    static double absent() {
        double d;
        std::memcpy(&d, &kAbsentBits, sizeof d);
        return d;
    }
    double value_;
};

struct HashrateWindow {
    SharedText window;   // as the key names it: "5s", "30s", "1m", "15m", "av"
    double seconds = 0;  // its length; 0 for "av"
    double hashesPerSecond = 0;
};

struct HashBoard {
    int index = 0;  // 1-based, as operators count them
    OptionalFigure hashesPerSecond, temperatureMax, temperatureAvg;
    std::optional<int> chips;        // chips the board reports working or present
    std::optional<int> failedChips;  // chips the device marks failed
};

struct Fan {
    int index = 0;  // 1-based, as the device names them (Fan1, Fan2, ...)
    double rpm = 0;
    // Where the device says the fan sits: "in" (intake) or "out" (exhaust); empty when it
    // numbers its fans only.
    SharedText place;
};

struct Pool {
    int index = 0;  // the device's POOL number
    SharedText url, user, status;
    bool alive = false;                      // Status=Alive
    bool active = false;                     // Stratum Active=true
    OptionalFigure priority, lastShareTime;  // lastShareTime: Unix seconds
};

// Everything known of one device after one poll. Figures that the reply lacks or that cannot
// be trusted are absent, never zero.
struct DeviceReading {
    // From asics.json.
    SharedText name, address, type, site, rack;

    // The exchange.
    ExchangeFailure failure = ExchangeFailure::None;
    SharedText failureDetail;      // the system's words for ConnectFailed (strerror)
    double pollSeconds = 0;        // how long this cycle's exchange took
    OptionalFigure lastReplyTime;  // Unix seconds of the last readable reply, any cycle
    // Unix seconds when the cycle began whose exchange with the device is still in flight: a
    // later cycle did not ask it again, and its figures are those of its last exchange.
    OptionalFigure inFlightSince;
    // True when the reply could be read as this device type's answer (rigwarden_device_up).
    bool answered = false;
    SharedText status;         // the STATUS letter of the summary: S, I, W, E or F
    SharedText statusMessage;  // its Msg

    // Summary.
    std::vector<HashrateWindow> hashrates;  // at most kMaxHashrateWindows, shortest first, av last
    OptionalFigure currentHashrate;         // the shortest window, H/s
    OptionalFigure averageHashrate;         // "MHS av", H/s
    OptionalFigure accepted, rejected, hardwareErrors;
    OptionalFigure difficultyAccepted, difficultyRejected;
    OptionalFigure hardwarePercent, rejectedPercent;  // as the device states them
    OptionalFigure uptimeSeconds;                     // Elapsed
    OptionalFigure deviceTime;                        // STATUS When, Unix seconds
    // The rate the device is built for, H/s: as the device states it, else its type's figure.
    OptionalFigure nominalHashrate;

    // estats.
    OptionalFigure temperatureInlet, temperatureMax, temperatureAvg;
    OptionalFigure temperatureEnvironment;  // the air around the device, where it says
    std::vector<HashBoard> boards;
    std::optional<int> boardsWorking, boardsExpected;
    std::vector<Fan> fans;
    OptionalFigure fanDuty;  // 0 to 1
    OptionalFigure powerFault, powerWatts;

    // pools and version.
    std::vector<Pool> pools;
    SharedText firmware, model, program;  // program: the miner program's own version
    SharedText mac;                       // the device's own MAC address, where it says
    SharedText programName;               // the program that version is of ("CGMiner")
    // Keys whose values were there but could not be trusted ("MHS 5s", "TMax"), in reply
    // order, each once: each gives no figure and an "unreadable" reason.
    std::vector<SharedText> unreadable;

    // Judged from all of the above.
    OptionalFigure hashrateOfNominal;  // current hashrate in % of the nominal rate
    DeviceState state = DeviceState::NotPolled;
    std::vector<SharedText> reasons;
};

// Gives back the room a reading's lists kept for growth (a list grown item by item keeps up
// to twice what it holds): a fleet's readings live for the poller's life, about 360 bytes
// fewer each.
void compactReading(DeviceReading& reading);

// A limit from which the state is judged, for the page's help and the reference.
struct DeviceThreshold {
    std::string_view key;  // "temperatureMax", ...
    double value;
    std::string_view unit;  // "°C", "%", "s", "" for a ratio
    std::string_view text;  // what crossing it means, for people
};
// Every limit used to judge a device (defined beside the judging code).
const std::vector<DeviceThreshold>& deviceThresholds();

// Seconds from the device's newest share on any pool to the time of its reply, both by the
// device's own clock; absent without either.
std::optional<double> shareAgeSeconds(const DeviceReading& reading);

// One change of a device's state, as the poller saw it.
struct DeviceEvent {
    double time = 0;  // Unix seconds
    std::string device;
    // None for the device's first reading since it was configured.
    std::optional<DeviceState> from;
    DeviceState to = DeviceState::NotPolled;
    std::string reason;  // the new state's reasons joined by "; ", empty when ok
};

// What one poll cycle published: the whole fleet at one moment.
// Published as each device's exchange ends, so a device's figures are as old as its own last
// exchange, whatever its neighbours do.
struct FleetSnapshot {
    double time = 0;  // Unix seconds when the snapshot was made
    double intervalSeconds = 0;
    std::optional<double> pollSeconds;      // how long the last whole cycle took
    std::optional<double> lastSuccessTime;  // the last cycle run with a valid configuration
    bool configValid = true;
    std::string configMessage;             // why asics.json cannot be used; empty when it can
    bool pollingEnabled = true;            // false when asics.json's "mode" turns polling off
    std::vector<std::string> configNotes;  // what asics.json hides: names given twice, the mode
    MetricsChoice metrics;                 // the families /metrics renders
    std::vector<DeviceReading> devices;    // in name order
    std::vector<DeviceEvent> events;       // newest first, bounded
    // How the history store's writer fares: its last write went through, and its counts of
    // failed writes, damaged stores started anew and cycles it fell too far behind to keep.
    bool storeHealthy = true;
    double storeFailures = 0, storeRebuilds = 0, storeDropped = 0;
};
