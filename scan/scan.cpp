// rigwarden-scan: finds the mining devices of a site's subnets and proposes their asics.json.
// It asks each address of the given ranges on the API port what it is, with read commands only
// (version, get_version, devdetails), a short connect bound and a bounded number in flight, and
// names the type from the device's own answer through rigwarden's type table.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/device_types.h"
#include "device/miner_client.h"
#include "device/reply_reading.h"

namespace {

// Turns the command line into one list of distinct addresses, probes them and prints the resulting
// document. Addresses travel as 32-bit numbers in host byte order, and a reply is tied to its
// address only by position, so the vectors of addresses and exchanges must keep the same order. A
// first round sends version to every address; devices whose answer has a text STATUS go through
// two more rounds before they are kept or dropped. The survivors are then added to a fresh
// document or to the merge file's. Helpers that meet bad input end the process themselves, so
// their callers check no error result.
const char* kUsage = R"(Usage: rigwarden-scan [OPTIONS] RANGE...

Asks every address of each RANGE (10.0.0.0/24, 10.0.0.5-10.0.0.40 or one address) on the
API port what device it is, and prints a proposed asics.json on standard output: one member
per device found, named from the site and the address, with its type and address. It sends
only read commands (version, get_version, devdetails) and changes nothing on any device.

Options:
  --site NAME         the site of every device found (also the start of its name)
  --name PATTERN      the name of each device: {site}, {ip} (dots as dashes), {last} (the
                      address's last number) and {n} (a running number); default
                      "{site}-{ip}", "{ip}" without a site
  --merge FILE        add the devices found to the asics.json in FILE and print the whole:
                      the devices already there, and every other member, are left as they
                      are; an address already listed is not added again
  --port PORT         the API port (default 4028)
  --connect-ms MS     how long an address may take to accept (default 500)
  --timeout-ms MS     how long a device may take to answer, connect included (default 3000)
  --in-flight N       addresses asked at once (default 512)
  --max-addresses N   refuse ranges of more addresses than this (default 4096, a /20)
  --large             lift that bound (at most 16777216 addresses, a /8)
  --help              this text

A summary goes to standard error. Exit status: 0 after a scan (whatever it found), 1 when the
merge file cannot be used, 2 for a bad argument or a range beyond the bound.
)";

constexpr size_t kDefaultMaxAddresses = 4096;
// 2^24, which is the 16777216 the usage text promises for --large. It is also the highest value
// --max-addresses accepts, so the text must change with it.
constexpr size_t kLargestScan = size_t(1) << 24;
constexpr size_t kReplyCap = 64 * 1024;
// Descriptors kept back from the probes for the standard streams and the epoll set.
constexpr size_t kDescriptorReserve = 16;

// The defaults here are also written out in the usage text, and the two must agree. After parsing,
// raiseDescriptorLimit may still lower inFlight.
struct Options {
    // First and last address of each range, both included, with first never above last; rangeOf
    // ensures that order.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::string site, pattern, merge;
    int32_t port = kApiPort;
    std::chrono::milliseconds connect{500}, timeout{3000};
    size_t inFlight = 512, maxAddresses = kDefaultMaxAddresses;
    bool large = false;
};

// Being noreturn, it lets the parsing helpers use a value right after their check without an else
// branch.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "rigwarden-scan: " << message << "\n" << kUsage;
    std::exit(2);
}

// The result is in host byte order, so ranges can be masked, compared and counted as plain
// numbers. inet_pton takes only the full dotted form, so a host name or a short form such as
// "10.1" ends the program.
uint32_t addressOf(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) usageError("not an IPv4 address: " + text);
    return ntohl(a.s_addr);
}

std::string addressText(uint32_t host) {
    in_addr a{htonl(host)};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// "A.B.C.D/N", "A.B.C.D-E.F.G.H" or "A.B.C.D": the first and last address, both included.
std::pair<uint32_t, uint32_t> rangeOf(const std::string& text) {
    size_t slash = text.find('/'), dash = text.find('-');
    if (slash != std::string::npos) {
        std::string bits = text.substr(slash + 1);
        char* end = nullptr;
        long n = std::strtol(bits.c_str(), &end, 10);
        if (bits.empty() || *end != '\0' || n < 0 || n > 32) usageError("bad prefix: " + text);
        uint32_t mask = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
        uint32_t first = addressOf(text.substr(0, slash)) & mask;
        return {first, first | ~mask};
    }
    if (dash != std::string::npos) {
        uint32_t first = addressOf(text.substr(0, dash)), last = addressOf(text.substr(dash + 1));
        // A reversed range has to stop here, as the size computed in addressesOf assumes last is
        // not below first.
        if (last < first) usageError("range ends before it starts: " + text);
        return {first, last};
    }
    uint32_t one = addressOf(text);
    return {one, one};
}

// The whole text must be a number, so "500ms" is refused. A figure too large for long needs no
// errno check: strtol returns the limit of long, which lies outside the bounds the callers pass.
long numberOf(const std::string& option, const char* text, long low, long high) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < low || n > high)
        usageError(option + " takes a number from " + std::to_string(low) + " to " +
                   std::to_string(high));
    return n;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on to the option's value, so a branch must call it exactly once. The next
        // argument is taken as it is, even when it begins with a dash.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--site") {
            o.site = value();
        } else if (arg == "--name") {
            o.pattern = value();
        } else if (arg == "--merge") {
            o.merge = value();
        } else if (arg == "--port") {
            o.port = int32_t(numberOf(arg, value(), 1, 65535));
        } else if (arg == "--connect-ms") {
            o.connect = std::chrono::milliseconds(numberOf(arg, value(), 1, 60000));
        } else if (arg == "--timeout-ms") {
            o.timeout = std::chrono::milliseconds(numberOf(arg, value(), 1, 600000));
        } else if (arg == "--in-flight") {
            o.inFlight = size_t(numberOf(arg, value(), 1, 1 << 20));
        } else if (arg == "--max-addresses") {
            o.maxAddresses = size_t(numberOf(arg, value(), 1, long(kLargestScan)));
        } else if (arg == "--large") {
            o.large = true;
        } else if (!arg.empty() && arg[0] == '-') {
            usageError("unknown option " + arg);
        } else {
            o.ranges.push_back(rangeOf(arg));
        }
    }
    if (o.ranges.empty()) usageError("no range to scan");
    // Chosen after the loop because --site may come anywhere on the command line.
    if (o.pattern.empty()) o.pattern = o.site.empty() ? "{ip}" : "{site}-{ip}";
    return o;
}

// Every address of the ranges once, in order; refuses more than the bound allows.
std::vector<uint32_t> addressesOf(const Options& o) {
    // With --large the value of --max-addresses no longer counts.
    size_t bound = o.large ? kLargestScan : o.maxAddresses;
    std::set<uint32_t> seen;
    std::vector<uint32_t> out;
    for (auto [first, last] : o.ranges) {
        // Checked before the range is expanded, so an oversized one never fills memory. The size
        // is taken in 64 bits since /0 holds 2^32 addresses. The std::min keeps the room left from
        // wrapping below zero: with a bound of 4096 and 4000 addresses collected, 96 are left and
        // a /24 is refused.
        if (uint64_t(last) - first + 1 > bound - std::min(bound, out.size()))
            usageError("the ranges hold more than " + std::to_string(bound) +
                       " addresses; --large scans up to " + std::to_string(kLargestScan));
        for (uint64_t host = first; host <= last; ++host)
            if (seen.insert(uint32_t(host)).second) out.push_back(uint32_t(host));
    }
    return out;
}

// ---- asking and identifying

struct Found {
    // Filled in by scan, because identify sees only the reply.
    uint32_t address = 0;
    std::string type;      // a key of the type table, or the model's own name when unknown
    bool known = false;    // type is a row of the table
    bool askMore = false;  // a Whatsminer: its model is in devdetails
};

// Builds one exchange per address in the given order; scan relies on exchange i belonging to
// address i.
std::vector<MinerExchange> probes(const std::vector<uint32_t>& addresses,
                                  const std::string& command, const Options& o) {
    MinerExchange::Limits limits;
    limits.replyCap = kReplyCap;
    limits.wholeExchange = true;
    limits.replyEnd = ReplyEnd::ZeroByte;
    limits.connectTimeout = o.connect;
    limits.exchangeTimeout = o.timeout;
    std::vector<MinerExchange> out;
    out.reserve(addresses.size());
    for (uint32_t a : addresses)
        out.emplace_back(addressText(a), o.port, command, "", limits,
                         MinerExchange::Logging::Quiet);
    return out;
}

// The results stay in the exchanges themselves: scan reads failure() and reply() from the same
// vector afterwards.
void runProbes(std::vector<MinerExchange>& exchanges, const Options& o) {
    runMinerExchanges(exchanges, o.inFlight, {});
}

// The type whose display name is name ("Antminer S19", "Avalon 1066"), or nothing.
const DeviceType* typeNamed(std::string_view name) {
    // The match is exact, so a name that differs in case or spacing counts as unknown.
    for (const DeviceType& type : kDeviceTypes)
        if (type.name == name) return &type;
    return nullptr;
}

// An unknown model is not dropped: it goes into the proposal with its own name as the type, and
// known only affects the count in the summary.
void nameType(Found& found, const std::string& name) {
    const DeviceType* type = typeNamed(name);
    found.known = type != nullptr;
    found.type = type ? std::string(type->key) : name;
}

// The first object of array key in document, or null.
const nlohmann::ordered_json& firstOf(const nlohmann::ordered_json& document, const char* key) {
    // Static, so the reference returned for "nothing found" outlives the call. Otherwise the
    // reference points into document, which the caller must keep alive while using it.
    static const nlohmann::ordered_json none;
    if (!document.is_object()) return none;
    auto found = document.find(key);
    if (found == document.end() || !found->is_array() || found->empty() || !(*found)[0].is_object())
        return none;
    return (*found)[0];
}

// A missing key, a value that is not text and the null from firstOf all give an empty text, so
// callers need a single test.
std::string textOf(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return "";
    auto found = object.find(key);
    return found != object.end() && found->is_string()
               ? replies::cleanText(found->get<std::string>())
               : "";
}

// What a version answer says the device is: an Antminer names itself in Type, an Avalon in
// PROD and MODEL; a Whatsminer refuses plain version in its own envelope (STATUS a letter).
std::optional<Found> identify(std::string_view reply) {
    // An answer that is no JSON object, or that names no product, gives nothing, and scan then
    // leaves the address out.
    auto document = replies::parseDeviceJson(replies::repairJson(reply));
    if (!document.is_object()) return std::nullopt;
    Found found;
    auto status = document.find("STATUS");
    // For {"STATUS":"E"} the type stays empty here; scan's later rounds either name the device or
    // drop it.
    if (status != document.end() && status->is_string()) {
        found.askMore = true;
        return found;
    }
    const auto& version = firstOf(document, "VERSION");
    if (std::string type = textOf(version, "Type"); !type.empty()) {
        nameType(found, type);
        return found;
    }
    // MODEL goes before PROD because it is turned into a full display name: "1066" becomes "Avalon
    // 1066". PROD is only the fallback and is looked up unchanged.
    if (std::string model = textOf(version, "MODEL"); !model.empty()) {
        nameType(found, "Avalon " + model);
        return found;
    }
    if (std::string product = textOf(version, "PROD"); !product.empty()) {
        nameType(found, product);
        return found;
    }
    return std::nullopt;
}

// A Whatsminer's model from devdetails ("M30S+.VE40" is an M30S+), when it says.
void identifyWhatsminer(std::string_view reply, Found& found) {
    auto document = replies::parseDeviceJson(replies::repairJson(reply));
    std::string model = textOf(firstOf(document, "DEVDETAILS"), "Model");
    // Without a dot, find returns npos and substr keeps the whole model.
    model = model.substr(0, model.find('.'));
    nameType(found, model.empty() ? "Whatsminer" : "Whatsminer " + model);
}

std::vector<Found> scan(const std::vector<uint32_t>& addresses, const Options& o) {
    std::vector<MinerExchange> first = probes(addresses, R"({"command":"version"})", o);
    runProbes(first, o);
    std::vector<Found> found;
    std::vector<uint32_t> more;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i].failure() != ExchangeFailure::None) continue;
        std::optional<Found> f = identify(first[i].reply());
        if (!f) continue;
        f->address = addresses[i];
        // Collected in the same order as the askMore entries in found, which the counter k depends
        // on below.
        if (f->askMore) more.push_back(addresses[i]);
        found.push_back(*f);
    }
    if (more.empty()) return found;
    // The family answered in its own envelope; get_version confirms it, devdetails names it.
    std::vector<MinerExchange> versions = probes(more, R"({"cmd":"get_version"})", o);
    std::vector<MinerExchange> details = probes(more, R"({"cmd":"devdetails"})", o);
    // The rounds run one after the other, so the in-flight bound is not doubled.
    runProbes(versions, o);
    runProbes(details, o);
    std::vector<Found> out;
    // Indexes versions and details, which hold only the askMore devices. With found as A, W1, W2,
    // entry A leaves k at 0, W1 uses slot 0 and W2 slot 1.
    size_t k = 0;
    for (Found& f : found) {
        if (!f.askMore) {
            out.push_back(f);
            continue;
        }
        MinerExchange& v = versions[k];
        // k must advance before the checks that may skip the device, or the next one would read
        // this one's replies.
        MinerExchange& d = details[k++];
        if (v.failure() != ExchangeFailure::None) continue;
        auto version = replies::parseDeviceJson(replies::repairJson(v.reply()));
        // Tested from the outside in, so Msg is only indexed once it is known to exist. An answer
        // without Msg.api_ver drops the device.
        bool whatsminer = version.is_object() && version.contains("Msg") &&
                          version["Msg"].is_object() && version["Msg"].contains("api_ver");
        if (!whatsminer) continue;
        // A failed devdetails does not drop a confirmed device; with no model to read, it is
        // listed as plain "Whatsminer".
        identifyWhatsminer(d.failure() == ExchangeFailure::None ? d.reply() : "", f);
        out.push_back(f);
    }
    return out;
}

// ---- the proposal

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains from cannot loop
    // forever. An empty from would match at every position, so callers must not pass one.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string nameOf(const Options& o, uint32_t address, size_t n) {
    std::string ip = replaced(addressText(address), ".", "-");
    char number[16];
    std::snprintf(number, sizeof number, "%03zu", n);
    std::string name = replaced(o.pattern, "{site}", o.site);
    name = replaced(name, "{ip}", ip);
    name = replaced(name, "{last}", std::to_string(address & 0xff));
    return replaced(name, "{n}", number);
}

// Always returns an object whose asics member is an object, which propose relies on.
nlohmann::ordered_json baseDocument(const Options& o) {
    if (o.merge.empty()) return {{"mode", "manual"}, {"asics", nlohmann::ordered_json::object()}};
    std::ifstream in(o.merge, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    // Parsing without exceptions yields a discarded value for bad JSON, which is_object rejects; a
    // file that did not open is caught by the stream state.
    if (!in || !document.is_object() ||
        (document.contains("asics") && !document["asics"].is_object())) {
        std::cerr << "rigwarden-scan: " << o.merge
                  << " is no asics.json to merge into (a JSON object whose \"asics\" is an "
                     "object)\n";
        std::exit(1);
    }
    if (!document.contains("asics")) document["asics"] = nlohmann::ordered_json::object();
    return document;
}

void propose(nlohmann::ordered_json& document, const std::vector<Found>& found, const Options& o,
             size_t& added) {
    auto& asics = document["asics"];
    std::set<std::string> listed;
    for (const auto& [name, device] : asics.items())
        if (device.is_object() && device.contains("address") && device["address"].is_string())
            listed.insert(device["address"].get<std::string>());
    size_t n = 0;
    for (const Found& f : found) {
        std::string address = addressText(f.address);
        // Counted before the skip below, so {n} numbers the devices found, not those added: if the
        // second of three is already listed, the new names carry 001 and 003.
        ++n;
        // The insert both tests and records the address. The comparison is between texts, so a
        // listed address matches only in the form addressText writes.
        if (!listed.insert(address).second) continue;
        std::string base = nameOf(o, f.address, n), name = base;
        // Names already in the file and names given in this run both count as taken: "north-5"
        // becomes "north-5-2", then "north-5-3".
        for (int suffix = 2; asics.contains(name); ++suffix)
            name = base + "-" + std::to_string(suffix);
        nlohmann::ordered_json device = {{"type", f.type}, {"address", address}};
        if (!o.site.empty()) device["site"] = o.site;
        asics[name] = device;
        ++added;
    }
}

// Raises the soft limit to the hard one, then reads it back, so the cap rests on the limit in
// force even if raising it failed. A limit of 1024 leaves 1008 probes at once; 16 or less still
// leaves one.
void raiseDescriptorLimit(Options& o) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    size_t usable = limit.rlim_cur > kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve : 1;
    o.inFlight = std::min(o.inFlight, usable);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parseOptions(argc, argv);
    std::vector<uint32_t> addresses = addressesOf(o);
    // Read before the scan, so an unusable merge file ends the run before any device is asked.
    nlohmann::ordered_json document = baseDocument(o);
    raiseDescriptorLimit(o);
    auto began = std::chrono::steady_clock::now();
    std::vector<Found> found = scan(addresses, o);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    size_t added = 0;
    propose(document, found, o, added);
    std::cout << document.dump(2) << "\n";
    size_t known = 0;
    for (const Found& f : found) known += f.known;
    std::fprintf(stderr,
                 "rigwarden-scan: %zu addresses in %.2f s: %zu devices (%zu of types rigwarden "
                 "reads), %zu added\n",
                 addresses.size(), seconds, found.size(), known, added);
    return 0;
}
