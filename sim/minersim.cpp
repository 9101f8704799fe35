// minersim: a stand-in for the API service of mining devices, for tests, benchmarks and the
// demo. One process serves any number of ADDRESS:PORT pairs, each with its own behaviour.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* kUsage = R"(Usage: minersim [--record FILE] [ADDRESS:PORT[=MODE,...] ...]

Simulates the API service of mining devices (Avalon 1066 style, cgminer API) on each
ADDRESS:PORT given (default 127.0.0.1:4028). Every address in 127.0.0.0/8 is local, so
127.0.0.2:4028, 127.0.0.3:4028, ... are separate devices served by one process.

Connections are served one at a time, as the devices do: a client that connects and sends
nothing stalls every other client of that device until it closes (mode parallel lifts this).
Each connection: one receive of the command; the command is the text up to the first zero
byte or the end of what arrived (no trimming: "summary\n" is an invalid command). The reply
follows, then one zero byte, then the connection is closed.
  summary                 STATUS=S,...,Msg=Summary,...|SUMMARY,Elapsed=...,MHS av=...|
  {"command":"summary"}   the same fields, in the same order and number formats, as JSON
  anything else           STATUS=E,When=...,Code=14,Msg=Invalid command,...|
Values move with time: hashrate near the device's rate, counters that only grow, Elapsed
counted from the start of minersim.

MODE (comma-separated, per address):
  parallel    serve connections at the same time, each in a thread of its own
  hang        accept, read the command, never answer (the connection stays open)
  slow        answer in 4 pieces with 400 ms pauses
  open        answer, then keep the connection open until the client closes it
  garbage     answer bytes that are not valid UTF-8, and control bytes
  big         answer more than 8192 bytes (12000 before the zero byte)
  close       close without answering
  reply=FILE  answer the bytes of FILE instead of the generated summary
  rate=MHS    the device's hashrate in MH/s (default about 80000000, that is 80 TH/s)
  hashing=0   a device that answers but has stopped hashing: its short windows read 0
  rejects=PERCENT  rejected shares as a percentage of accepted ones (default 0.25)
  current=PERCENT  the short windows (up to 1m) at this percentage of the rate, the longer
              ones and the average at the rate: a device that lost a hash board lately
  window=SECONDS   the short window's key is "MHS <SECONDS>s" (default 5), as on a device
              whose log interval is that long

Options:
  --record FILE  append one line per connection: "ADDRESS:PORT HEX", HEX being every byte
                 of the command receive in hexadecimal
  --help         this text

minersim prints "minersim: listening on ADDRESS:PORT" for each address and then
"minersim: ready"; it runs until it is stopped by a signal.
)";

struct Device {
    std::string address;
    int port = 4028;
    bool parallel = false, hang = false, slow = false, keepOpen = false;
    bool garbage = false, big = false, closeAtOnce = false, hashing = true;
    std::string replyFile;
    double rate = 0;
    double rejectPercent = 0.25;
    double currentPercent = 100;
    int windowSeconds = 5;
    int listenFd = -1;
};

constexpr const char* kDescription = "minersim 4.9.2";

const auto kStart = std::chrono::steady_clock::now();
std::mutex recordMutex;
std::string recordPath;

long elapsedSeconds() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart)
            .count());
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

struct Figures {
    long when, elapsed;
    double av, shortWindow, m1, m5, m15;
    long accepted, rejected, hwErrors, discarded, getworks;
};

Figures figuresFor(const Device& d) {
    Figures f{};
    f.when = static_cast<long>(time(nullptr));
    f.elapsed = elapsedSeconds();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
    double phase = static_cast<double>(std::hash<std::string>{}(d.address) % 628) / 100.0;
    // The short windows see a loss at once, the long ones and the average only later.
    double running = d.hashing ? d.currentPercent / 100.0 : 0.0;
    f.av = d.rate * (1.0 + 0.004 * std::sin(t / 90.0 + phase));
    f.shortWindow = running * d.rate * (1.0 + 0.04 * std::sin(t * 0.9 + phase));
    f.m1 = running * d.rate * (1.0 + 0.02 * std::sin(t / 8.0 + phase));
    f.m5 = d.rate * (d.hashing ? 1.0 + 0.01 * std::sin(t / 40.0 + phase) : 0.2);
    f.m15 = d.rate * (d.hashing ? 1.0 + 0.006 * std::sin(t / 120.0 + phase) : 0.6);
    f.accepted = 1000 + f.elapsed * 3 / 4;
    f.rejected = static_cast<long>(static_cast<double>(f.accepted) * d.rejectPercent / 100.0);
    f.hwErrors = f.elapsed / 900;
    f.discarded = 10 + f.elapsed * 2;
    f.getworks = f.elapsed / 30;
    return f;
}

// One field of a reply section: its key and its value as the device writes it, quoted in the
// JSON form when it is a text.
struct Field {
    std::string key, value;
    bool text = false;
};

std::vector<Field> statusFields(const char* status, long when, int code, const char* msg) {
    return {{"STATUS", status, true},
            {"When", std::to_string(when)},
            {"Code", std::to_string(code)},
            {"Msg", msg, true},
            {"Description", kDescription, true}};
}

// The SUMMARY section in the devices' order and number formats: hashrates and utilities with
// two decimals, Total MH with four, difficulties with eight, percentages with four.
std::vector<Field> summaryFields(const Device& d) {
    Figures f = figuresFor(d);
    double accepted = static_cast<double>(f.accepted), elapsed = static_cast<double>(f.elapsed);
    double rejectShare = f.accepted ? 100.0 * static_cast<double>(f.rejected) / accepted : 0;
    return {{"Elapsed", std::to_string(f.elapsed)},
            {"MHS av", fixed(f.av, 2)},
            {"MHS " + std::to_string(d.windowSeconds) + "s", fixed(f.shortWindow, 2)},
            {"MHS 1m", fixed(f.m1, 2)},
            {"MHS 5m", fixed(f.m5, 2)},
            {"MHS 15m", fixed(f.m15, 2)},
            {"Found Blocks", "0"},
            {"Getworks", std::to_string(f.getworks)},
            {"Accepted", std::to_string(f.accepted)},
            {"Rejected", std::to_string(f.rejected)},
            {"Hardware Errors", std::to_string(f.hwErrors)},
            {"Utility", fixed(f.elapsed ? accepted * 60.0 / elapsed : 0, 2)},
            {"Discarded", std::to_string(f.discarded)},
            {"Stale", "0"},
            {"Get Failures", "0"},
            {"Local Work", std::to_string(f.elapsed * 5)},
            {"Remote Failures", "0"},
            {"Network Blocks", std::to_string(f.elapsed / 600)},
            {"Total MH", fixed(f.av * elapsed, 4)},
            {"Work Utility", fixed(f.elapsed ? f.av / 1000.0 : 0, 2)},
            {"Difficulty Accepted", fixed(accepted * 65536.0, 8)},
            {"Difficulty Rejected", fixed(static_cast<double>(f.rejected) * 65536.0, 8)},
            {"Difficulty Stale", fixed(0, 8)},
            {"Best Share", std::to_string(f.accepted * 91)},
            {"Device Hardware%", fixed(0, 4)},
            {"Device Rejected%", fixed(rejectShare, 4)},
            {"Pool Rejected%", fixed(rejectShare, 4)},
            {"Pool Stale%", fixed(0, 4)},
            {"Last getwork", std::to_string(f.when - 1)}};
}

// "NAME,key=value,...|" in the text form; the section's first field carries its name.
std::string textSection(const std::string& name, const std::vector<Field>& fields) {
    std::string out = name;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0 || !name.empty()) out += ',';
        out += fields[i].key + "=" + fields[i].value;
    }
    return out + "|";
}

// "[{"key":value,...}]" in the JSON form, the values written as the text form writes them.
std::string jsonSection(const std::vector<Field>& fields) {
    std::string out = "[{";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += nlohmann::json(fields[i].key).dump() + ":" +
               (fields[i].text ? nlohmann::json(fields[i].value).dump() : fields[i].value);
    }
    return out + "}]";
}

std::string summaryReply(const Device& d, bool asJson) {
    auto status = statusFields("S", static_cast<long>(time(nullptr)), 11, "Summary");
    auto summary = summaryFields(d);
    if (asJson)
        return "{\"STATUS\":" + jsonSection(status) + ",\"SUMMARY\":" + jsonSection(summary) +
               ",\"id\":1}";
    return textSection("", status) + textSection("SUMMARY", summary);
}

std::string invalidCommand(bool asJson) {
    auto status = statusFields("E", static_cast<long>(time(nullptr)), 14, "Invalid command");
    return asJson ? "{\"STATUS\":" + jsonSection(status) + ",\"id\":1}" : textSection("", status);
}

std::string replyTo(const Device& d, const std::string& command) {
    if (!d.replyFile.empty()) {
        std::ifstream in(d.replyFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    if (d.garbage)
        return "STATUS=S,When=\xff\xfe,Msg=\x01\x02\x1b[31m\xc3(|SUMMARY,MHS av=\xe2\x82|\x7f\x80";
    std::string reply;
    if (command == "summary") {
        reply = summaryReply(d, false);
    } else if (!command.empty() && command[0] == '{') {
        auto parsed = nlohmann::json::parse(command, nullptr, false);
        bool isSummary = parsed.is_object() && parsed.value("command", "") == "summary";
        reply = isSummary ? summaryReply(d, true) : invalidCommand(true);
    } else {
        reply = invalidCommand(false);
    }
    if (d.big) {
        reply += "PADDING,Data=";
        while (reply.size() < 11999) reply += 'x';
        reply += "|";
    }
    return reply;
}

void record(const Device& d, const char* data, size_t n) {
    if (recordPath.empty()) return;
    std::string line = d.address + ":" + std::to_string(d.port) + " ";
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        line += kHex[c >> 4];
        line += kHex[c & 15];
    }
    line += "\n";
    std::lock_guard<std::mutex> lock(recordMutex);
    std::ofstream out(recordPath, std::ios::app | std::ios::binary);
    out << line;
}

void sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Waits until the client closes its side, so the connection stays open until then.
void waitForClientClose(int fd) {
    char scratch[512];
    while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
    }
}

void serveConnection(const Device& d, int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    record(d, buf, got);
    if (d.closeAtOnce) {
        ::close(fd);
        return;
    }
    if (d.hang) {
        waitForClientClose(fd);
        ::close(fd);
        return;
    }
    std::string command(buf, strnlen(buf, got));
    std::string reply = replyTo(d, command);
    reply.push_back('\0');
    if (d.slow) {
        size_t piece = reply.size() / 4 + 1;
        for (size_t off = 0; off < reply.size(); off += piece) {
            sendAll(fd, reply.data() + off, std::min(piece, reply.size() - off));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    } else {
        sendAll(fd, reply.data(), reply.size());
    }
    if (d.keepOpen) waitForClientClose(fd);
    ::close(fd);
}

void serveDevice(const Device* d) {
    while (true) {
        int fd = ::accept(d->listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        if (d->parallel)
            std::thread([d, fd] { serveConnection(*d, fd); }).detach();
        else
            serveConnection(*d, fd);
    }
}

// The modes of an address: a flag, or a setting that takes the text after "=".
struct Mode {
    const char* name;
    std::function<void(Device&, const std::string&)> apply;
};

const Mode kModes[] = {
    {"parallel", [](Device& d, const std::string&) { d.parallel = true; }},
    {"hang", [](Device& d, const std::string&) { d.hang = true; }},
    {"slow", [](Device& d, const std::string&) { d.slow = true; }},
    {"open", [](Device& d, const std::string&) { d.keepOpen = true; }},
    {"garbage", [](Device& d, const std::string&) { d.garbage = true; }},
    {"big", [](Device& d, const std::string&) { d.big = true; }},
    {"close", [](Device& d, const std::string&) { d.closeAtOnce = true; }},
    {"reply=", [](Device& d, const std::string& v) { d.replyFile = v; }},
    {"rate=", [](Device& d, const std::string& v) { d.rate = std::atof(v.c_str()); }},
    {"hashing=", [](Device& d, const std::string& v) { d.hashing = v != "0"; }},
    {"rejects=", [](Device& d, const std::string& v) { d.rejectPercent = std::atof(v.c_str()); }},
    {"current=", [](Device& d, const std::string& v) { d.currentPercent = std::atof(v.c_str()); }},
    {"window=",
     [](Device& d, const std::string& v) { d.windowSeconds = std::max(1, std::atoi(v.c_str())); }},
};

bool applyMode(const std::string& mode, Device* d) {
    for (const Mode& m : kModes) {
        std::string name = m.name;
        bool setting = name.back() == '=';
        if (setting ? mode.rfind(name, 0) == 0 : mode == name) {
            m.apply(*d, setting ? mode.substr(name.size()) : "");
            return true;
        }
    }
    return mode.empty();
}

bool parseDevice(const std::string& arg, Device* d) {
    std::string endpoint = arg.substr(0, arg.find('='));
    std::string modes = arg.find('=') == std::string::npos ? "" : arg.substr(arg.find('=') + 1);
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return false;
    d->address = endpoint.substr(0, colon);
    d->port = std::atoi(endpoint.c_str() + colon + 1);
    d->rate = 78000000.0 + static_cast<double>(std::hash<std::string>{}(d->address) % 4000) * 1000;
    std::stringstream list(modes);
    std::string mode;
    while (std::getline(list, mode, ','))
        if (!applyMode(mode, d)) return false;
    return true;
}

bool listenOn(Device* d) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(d->port));
    if (inet_pton(AF_INET, d->address.c_str(), &addr.sin_addr) != 1) return false;
    d->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(d->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return d->listenFd >= 0 &&
           ::bind(d->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(d->listenFd, 128) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<Device> devices;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--record" && i + 1 < argc) {
            recordPath = argv[++i];
            continue;
        }
        Device d;
        if (!parseDevice(arg, &d)) {
            std::cerr << "minersim: bad device " << arg << "\n" << kUsage;
            return 2;
        }
        devices.push_back(d);
    }
    if (devices.empty()) parseDevice("127.0.0.1:4028", &devices.emplace_back());
    for (auto& d : devices) {
        if (!listenOn(&d)) {
            std::cerr << "minersim: cannot listen on " << d.address << ":" << d.port << ": "
                      << std::strerror(errno) << "\n";
            return 1;
        }
        std::cout << "minersim: listening on " << d.address << ":" << d.port << "\n";
    }
    std::cout << "minersim: ready" << std::endl;
    std::vector<std::thread> threads;
    for (const auto& d : devices) threads.emplace_back(serveDevice, &d);
    for (auto& t : threads) t.join();
}
