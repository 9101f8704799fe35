// The device configuration file and the built-in catalog of device types.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_types.h"
#include "device/metrics.h"
#include "device/shared_text.h"

// The catalog of device types rigwarden can poll, one entry per row of kDeviceTypes; built
// before main runs.
extern const nlohmann::json AsicTypeCatalog;

// The configuration cannot be used; what() is a message that an operator can act on.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads asics.json from the working directory and parses it as one strict JSON value. A file
// that is missing, unreadable or not a regular file (a FIFO is never waited on), and text
// that is not valid JSON, throw ConfigError naming the cause, parse errors with their line
// and column.
nlohmann::json loadDeviceConfig();

// What one asics.json may cost the poller, whatever it holds: a file beyond these is a
// mistake or an attack, and is refused with a ConfigError naming what is too big.
inline constexpr size_t kMaxConfigBytes = 32 * 1024 * 1024;  // 100 000 devices fit easily
inline constexpr int kMaxConfigDepth = 16;                   // a real file has 3 levels
inline constexpr size_t kMaxConfigText = 256;                // a name, address, type, site or rack

// The fleet poller's reading of asics.json: as loadDeviceConfig, bounded by the limits above,
// and with every device name that "asics" gives more than once (the last description is the
// one kept, as the JSON library keeps it) in *duplicates, each once.
nlohmann::json loadPollConfig(std::vector<std::string>* duplicates);
// The same in two steps, for a poller that parses the file again only when its text changed:
// the text, within kMaxConfigBytes, and loadPollConfig's reading of it.
std::string readPollConfigText();
nlohmann::json parsePollConfig(const std::string& text, std::vector<std::string>* duplicates);

// A device of asics.json: its configured name, address, type, site and rack ("" when not
// given), and whether its type is one rigwarden can poll (a device of another type is listed
// but not polled, and may lack its address).
// Its texts are shared: a fleet's plan lives for the poller's life, beside the readings that
// hold the same names and addresses.
struct PolledDevice {
    SharedText name;
    SharedText address;
    SharedText type{kDeviceTypes[0].key};
    SharedText site, rack;
    bool known = true;
};

// What a configuration asks for: whether polling is enabled ("mode" is exactly "manual"), the
// interval ("interval", seconds), and every device of "asics", in name order, known types or
// not. The whole configuration is checked before any device is contacted; a part that cannot
// be used throws ConfigError, naming the device: a description that is no object, a type that
// is no string, a known type without a string address, a site or rack that is neither a string
// nor null, an interval that is no number from 2 to 3600.
struct PollPlan {
    bool enabled = false;
    double intervalSeconds = 10;  // the fleet poller's interval
    // "metrics": the default families, "all", or the default ones and the optional families
    // it names; a name that is no optional family is an error, so that a typo is seen.
    MetricsChoice metrics;
    std::vector<PolledDevice> devices;
};
PollPlan planPolling(const nlohmann::json& config);

// Throws ConfigError naming the first device whose name, address, type, site or rack is longer
// than kMaxConfigText bytes: one such label would be repeated in every series of the device.
void checkTextLengths(const PollPlan& plan);

// Why the configuration turns polling off although it is an object: its "mode" is missing or
// not exactly "manual" (a typo such as "Manual" or "auto"); empty when polling is on.
std::string modeProblem(const nlohmann::json& config);

// The message of a JSON library exception without the library's "[json.exception...] " id.
std::string jsonErrorMessage(const std::exception& e);
