/*
 * Answers the commands that change a simulated miner, after checking the client's address against
 * an access list. answerPrivileged is the centre: it works out the client's access, records the
 * attempt, and then either refuses or changes the device's state and builds the reply. That state
 * sits in one map keyed by device name and guarded by a mutex, and activePool reads it back so
 * that a pool switch shows in later answers. The record's descriptor is read without that mutex,
 * so openActionRecord has to run before threads start serving devices.
 */
#include "minersim_actions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace simactions {

namespace {

struct Entry {
    bool write = false;
    uint32_t network = 0, mask = 0;
};

// "127.0" is 127.0.0.0, as the devices pad a short address with zeros.
bool parseShortAddress(const std::string& text, uint32_t* address) {
    std::stringstream parts(text);
    std::string part;
    uint32_t value = 0;
    int count = 0;
    while (std::getline(parts, part, '.')) {
        // The limit of three digits also keeps std::stoi from overflowing; an empty part, as in
        // "10..1", would make it throw.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos)
            return false;
        int octet = std::stoi(part);
        if (octet > 255 || ++count > 4) return false;
        value = value << 8 | static_cast<uint32_t>(octet);
    }
    // Empty text gives no parts, and the shift below would then be by 32 bits, which is undefined
    // for a uint32_t. With "10.1" the value is 0x0A01 and moves up 16 bits, giving 10.1.0.0.
    if (count == 0) return false;
    *address = value << (8 * (4 - count));
    return true;
}

bool parseEntry(std::string text, Entry* entry) {
    entry->write = text.rfind("W:", 0) == 0;
    if (entry->write) text = text.substr(2);
    size_t slash = text.find('/');
    int bits = 32;
    if (slash != std::string::npos) {
        std::string b = text.substr(slash + 1);
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != b.npos) return false;
        bits = std::stoi(b);
        if (bits > 32) return false;
        text = text.substr(0, slash);
    }
    uint32_t address = 0;
    if (!parseShortAddress(text, &address)) return false;
    // A /0 needs its own case because shifting 32 bits by 32 is undefined. For /8 the shift is 24,
    // giving 0xFF000000.
    entry->mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    entry->network = address & entry->mask;
    return true;
}

// One bad entry fails the whole list, and entries may then hold those parsed before it, so callers
// must check the result first.
bool parseList(const std::string& list, std::vector<Entry>* entries) {
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, '+')) {
        Entry e;
        if (!parseEntry(item, &e)) return false;
        entries->push_back(e);
    }
    return !entries->empty();
}

// What the commands left behind, per device; the devices are served by several threads.
struct DeviceState {
    // -1 means no switch has been made, which activePool turns into its fallback.
    int pool = -1;
    bool led = false;
    int restarts = 0, reboots = 0;
};
std::mutex stateMutex;
std::map<std::string, DeviceState> states;

int recordFd = -1;

std::string addressText(uint32_t host) {
    in_addr a{};
    a.s_addr = htonl(host);
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

void record(const std::string& device, uint32_t client, Access access, const std::string& command) {
    if (recordFd < 0) return;
    std::string line = device + " " + addressText(client) + " " +
                       (access == Access::Write ? "write" : "denied") + " " + command + "\n";
    // The line goes out in one call on a descriptor opened for appending, so records from
    // different threads are not built up piecemeal.
    if (::write(recordFd, line.data(), line.size()) < 0) {
        // a full disk loses the record, never the device's answer
    }
}

std::string status(char letter, int code, const std::string& msg, const char* description) {
    return std::string("STATUS=") + letter + ",When=" + std::to_string(time(nullptr)) +
           ",Code=" + std::to_string(code) + ",Msg=" + msg + ",Description=" + description + "|";
}

// The command's name as the access-denied message gives it: the text before its "|".
std::string nameOf(const std::string& command) {
    return command.substr(0, command.find('|'));
}

bool isPrivileged(const std::string& command) {
    std::string name = nameOf(command);
    return name == "restart" || name == "ascset" || name == "switchpool";
}

// ascset|0,OPTION,VALUE on an Avalon: the LED ("led", "1-1" on, "1-0" off) and "reboot".
std::string answerAscset(DeviceState& s, const std::string& parameter, const char* description) {
    if (parameter == "0,led,1-1" || parameter == "0,led,1-0") {
        s.led = parameter.back() == '1';
        return status('S', 119, "ASC 0 set OK", description);
    }
    if (parameter == "0,reboot,0") {
        ++s.reboots;
        return status('S', 119, "ASC 0 set OK", description);
    }
    if (parameter.rfind("0,", 0) != 0)
        return status('E', 107, "Invalid ASC id " + parameter.substr(0, parameter.find(',')),
                      description);
    return status('E', 120, "ASC 0 set failed: unknown option", description);
}

std::string answerSwitchpool(DeviceState& s, const std::string& parameter, int pools,
                             const char* description) {
    // Has to come before the digit test, which empty text would pass, leaving std::stoi to throw.
    if (parameter.empty()) return status('E', 25, "Missing pool id", description);
    bool digits =
        parameter.size() < 4 && parameter.find_first_not_of("0123456789") == parameter.npos;
    int id = digits ? std::stoi(parameter) : -1;
    // With three pools, "2" is accepted, while "3", "x" and "1000" all get this error, the last
    // two through the id of -1.
    if (id < 0 || id >= pools)
        return status(
            'E', 26,
            "Invalid pool id " + parameter + " - range is 0 - " + std::to_string(pools - 1),
            description);
    s.pool = id;
    return status('S', 27, "Switching to pool " + std::to_string(id), description);
}

}  // namespace

// An empty list is not valid here, although accessFor accepts one as read access for everyone.
bool accessListValid(const std::string& list) {
    std::vector<Entry> entries;
    return parseList(list, &entries);
}

Access accessFor(const std::string& list, uint32_t client) {
    if (list.empty()) return Access::Read;
    std::vector<Entry> entries;
    if (!parseList(list, &entries)) return Access::None;
    for (const Entry& e : entries)
        if ((client & e.mask) == e.network) return e.write ? Access::Write : Access::Read;
    return Access::None;
}

bool answerPrivileged(const std::string& device, const std::string& list, uint32_t client,
                      const std::string& command, int pools, const char* description,
                      std::string* reply) {
    // False leaves reply untouched and tells the caller that the command is not one handled here.
    if (!isPrivileged(command)) return false;
    Access access = accessFor(list, client);
    record(device, client, access, command);
    std::string name = nameOf(command);
    if (access != Access::Write) {
        *reply = status('E', 45, "Access denied to '" + name + "' command", description);
        return true;
    }
    // Skips the "|" after the name; a bare "restart" has none, and substr would throw when started
    // past the end.
    std::string parameter = command.size() > name.size() ? command.substr(name.size() + 1) : "";
    std::lock_guard<std::mutex> lock(stateMutex);
    // Creates the device's state on first use, after the access check, so a refused command adds
    // no entry. The reference is used only while the lock is held.
    DeviceState& s = states[device];
    if (name == "restart") {
        // The miner program says so and restarts: no STATUS section.
        ++s.restarts;
        *reply = "RESTART";
    } else if (name == "ascset") {
        *reply = answerAscset(s, parameter, description);
    } else {
        *reply = answerSwitchpool(s, parameter, pools, description);
    }
    return true;
}

int activePool(const std::string& device, int fallback) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Uses find rather than [], so asking about a device does not create state for it.
    auto found = states.find(device);
    return found == states.end() || found->second.pool < 0 ? fallback : found->second.pool;
}

bool openActionRecord(const char* path) {
    recordFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return recordFd >= 0;
}

}  // namespace simactions
