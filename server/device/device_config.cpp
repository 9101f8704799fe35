#include "device/device_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/device_types.h"
#include "net/net.h"

namespace {

constexpr const char* kConfigFile = "asics.json";

// The fleet poller's interval bounds: below 2 s a cycle of slow devices would overlap the
// next; above an hour the alerts, whose windows are minutes, could not tell a dead device.
constexpr int kMinIntervalSeconds = 2;
constexpr int kMaxIntervalSeconds = 3600;

[[noreturn]] void fileError(const char* what, const char* reason) {
    throw ConfigError(std::string(what) + " asics.json: " + reason);
}

std::string readConfigText(size_t limit = std::string::npos) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    net::UniqueFd file(::open(kConfigFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0)
        fileError("Cannot open", std::strerror(errno));
    if (S_ISDIR(info.st_mode)) fileError("Cannot open", std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) fileError("Cannot open", "not a regular file");
    auto tooLarge = [limit] {
        throw ConfigError("asics.json is larger than " + std::to_string(limit >> 20) + " MiB");
    };
    if (static_cast<size_t>(info.st_size) > limit) tooLarge();
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fileError("Cannot read", std::strerror(errno));
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > limit) tooLarge();  // it grew while being read
    }
}

std::string quotedName(const std::string& name) {
    return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] void deviceError(const std::string& label, const char* problem) {
    throw ConfigError("Device " + label + ": " + problem);
}

// The type of one device description; throws when it cannot be read.
std::string deviceType(const nlohmann::json& description, const std::string& label) {
    if (!description.is_object()) deviceError(label, "description must be an object");
    auto type = description.find("type");
    if (type == description.end() || !type->is_string())
        deviceError(label, "type must be a string");
    return type->get<std::string>();
}

// The optional string member of a description ("" when absent or null). Any other type is an
// error rather than ignored: site and rack route the alerts, and a label that silently went
// missing would page the wrong people.
std::string optionalText(const nlohmann::json& description, const char* member,
                         const std::string& label) {
    auto value = description.find(member);
    if (value == description.end() || value->is_null()) return "";
    if (!value->is_string())
        deviceError(label, (std::string(member) + " must be a string").c_str());
    return value->get<std::string>();
}

double intervalSeconds(const nlohmann::json& config) {
    auto interval = config.find("interval");
    if (interval == config.end() || interval->is_null()) return PollPlan{}.intervalSeconds;
    double seconds = interval->is_number() ? interval->get<double>() : 0;
    if (!(seconds >= kMinIntervalSeconds && seconds <= kMaxIntervalSeconds))
        throw ConfigError("\"interval\" must be a number of seconds from " +
                          std::to_string(kMinIntervalSeconds) + " to " +
                          std::to_string(kMaxIntervalSeconds));
    return seconds;
}

MetricsChoice metricsChoice(const nlohmann::json& config) {
    MetricsChoice choice;
    auto metrics = config.find("metrics");
    if (metrics == config.end() || metrics->is_null() || *metrics == "default") return choice;
    if (*metrics == "all") {
        choice.all = true;
        return choice;
    }
    const auto& optional = optionalMetricsFamilies();
    std::string known;
    auto isCollector = [](const std::string& name) {
        for (const MetricsCollector& c : metricsCollectors())
            if (c.name == name) return true;
        return false;
    };
    for (const MetricsCollector& c : metricsCollectors())
        known += (known.empty() ? "" : ", ") + std::string(c.name);
    known += "; or the optional families";
    for (std::string_view name : optional) known += " " + std::string(name);
    if (!metrics->is_array())
        throw ConfigError(
            "\"metrics\" must be \"default\", \"all\" or an array of collectors and optional "
            "family names");
    for (const auto& name : *metrics) {
        // Family names stay accepted beside the collectors: a file written before the
        // collectors keeps working.
        if (!name.is_string() || (!isCollector(name.get<std::string>()) &&
                                  std::find(optional.begin(), optional.end(),
                                            name.get<std::string>()) == optional.end()))
            throw ConfigError("\"metrics\": " +
                              name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                              " is not a collector; they are " + known);
        choice.extra.push_back(name.get<std::string>());
    }
    return choice;
}

// A device whose type rigwarden cannot poll is still listed, so that a typo in its type is
// seen; its address is not required then, as before.
PolledDevice plannedDevice(const std::string& name, const nlohmann::json& description) {
    std::string label = quotedName(name);
    PolledDevice device;
    device.name = name;
    device.type = deviceType(description, label);
    device.known = findDeviceType(device.type) != nullptr;
    auto address = description.find("address");
    if (address != description.end() && address->is_string())
        device.address = address->get<std::string>();
    else if (device.known && findDeviceType(device.type)->statsRoute)
        // The types that came later were skipped without their address before they could
        // be polled: a configuration that relied on that stays valid (and /api/getstats
        // answers it as before); such a device is polled with no address and not resolved.
        deviceError(label, "address must be a string");
    device.site = optionalText(description, "site", label);
    device.rack = optionalText(description, "rack", label);
    return device;
}

nlohmann::json catalogOfDeviceTypes() {
    nlohmann::json catalog = nlohmann::json::array();
    for (const DeviceType& type : kDeviceTypes)
        catalog.push_back({{"key", type.key}, {"value", type.name}});
    return catalog;
}

}  // namespace

const nlohmann::json AsicTypeCatalog = catalogOfDeviceTypes();

std::string jsonErrorMessage(const std::exception& e) {
    std::string message = e.what();
    if (message.rfind("[json.exception.", 0) == 0) {
        size_t end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

nlohmann::json loadDeviceConfig() {
    std::string text = readConfigText();
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError("asics.json: " + jsonErrorMessage(e));
    }
}

namespace {

// A first pass over asics.json that keeps nothing but the depth and the device names: it
// refuses a file nested too deep before any tree is built, and finds the names written twice,
// which the tree keeps once. A parse callback could do the same, but nlohmann's callback
// parser walks the enclosing object at each object's end, which made 40 000 devices take
// minutes.
class ConfigScan : public nlohmann::json::json_sax_t {
  public:
    std::vector<std::string> names;  // of "asics", in the file's order

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool key(string_t& key) override {
        if (depth_ == 1) inAsics_ = key == "asics";
        if (depth_ == 1 && inAsics_) names.clear();
        if (depth_ == 2 && inAsics_) names.push_back(key);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool enter() {
        if (++depth_ > kMaxConfigDepth)
            throw ConfigError("asics.json is nested deeper than " +
                              std::to_string(kMaxConfigDepth) + " levels");
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool inAsics_ = false;
};

}  // namespace

nlohmann::json loadPollConfig(std::vector<std::string>* duplicates) {
    return parsePollConfig(readPollConfigText(), duplicates);
}

std::string readPollConfigText() {
    return readConfigText(kMaxConfigBytes);
}

nlohmann::json parsePollConfig(const std::string& text, std::vector<std::string>* duplicates) {
    ConfigScan scan;
    nlohmann::json::sax_parse(text, &scan);
    // A file that does not parse fails in the tree's parse below with the same message, at
    // the same place, within the depth already checked.
    std::vector<std::string> names = std::move(scan.names);
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError("asics.json: " + jsonErrorMessage(e));
    }
    std::sort(names.begin(), names.end());
    duplicates->clear();
    for (size_t i = 1; i < names.size(); ++i)
        if (names[i] == names[i - 1] && (duplicates->empty() || duplicates->back() != names[i]))
            duplicates->push_back(names[i]);
    return config;
}

namespace {

// A name for a message: quoted, and cut where it would make the message long.
std::string shortLabel(const std::string& text) {
    constexpr size_t kShown = 40;
    if (text.size() <= kShown) return quotedName(text);
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return quotedName(text.substr(0, cut) + "...");
}

}  // namespace

void checkTextLengths(const PollPlan& plan) {
    std::string limit = " is longer than " + std::to_string(kMaxConfigText) + " bytes";
    for (const PolledDevice& d : plan.devices) {
        if (d.name.size() > kMaxConfigText)
            throw ConfigError("Device name " + shortLabel(d.name.str()) + limit);
        for (const auto& [member, text] :
             {std::pair<const char*, const SharedText*>{"address", &d.address},
              {"type", &d.type},
              {"site", &d.site},
              {"rack", &d.rack}})
            if (text->size() > kMaxConfigText)
                throw ConfigError("Device " + quotedName(d.name.str()) + ": " + member + limit);
    }
}

std::string modeProblem(const nlohmann::json& config) {
    if (!config.is_object()) return "";
    auto mode = config.find("mode");
    if (mode != config.end() && *mode == "manual") return "";
    std::string given = mode == config.end() ? "no \"mode\""
                        : mode->is_string()  ? "\"mode\" is " + shortLabel(mode->get<std::string>())
                                             : "\"mode\" is not a string";
    return given + ", not \"manual\": polling is off";
}

PollPlan planPolling(const nlohmann::json& config) {
    PollPlan plan;
    if (config.is_null()) return plan;
    if (!config.is_object()) throw ConfigError("asics.json must hold a JSON object");
    plan.intervalSeconds = intervalSeconds(config);
    plan.metrics = metricsChoice(config);
    auto mode = config.find("mode");
    plan.enabled = mode != config.end() && *mode == "manual";
    if (!plan.enabled) return plan;
    auto asics = config.find("asics");
    if (asics == config.end() || asics->is_null()) return plan;
    if (asics->is_array()) {
        // Array elements have no names to list them under.
        for (size_t i = 0; i < asics->size(); ++i)
            if (const DeviceType* type =
                    findDeviceType(deviceType((*asics)[i], "#" + std::to_string(i + 1)));
                type && type->statsRoute)
                throw ConfigError("\"asics\" must be an object whose keys name the devices");
        return plan;
    }
    if (!asics->is_object()) throw ConfigError("\"asics\" must be an object");
    // Sized once: grown device by device, a large fleet's list would need twice its room.
    plan.devices.reserve(asics->size());
    for (const auto& [name, description] : asics->items())
        plan.devices.push_back(plannedDevice(name, description));
    return plan;
}
