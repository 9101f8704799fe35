// Helpers of the end-to-end tests: temporary working directories, child processes with
// captured output, loopback sockets and /proc readings. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

struct ProcessOptions {
    std::string cwd = ".";
    bool pipeStdin = false;
    bool pty = false;  // stdin and stdout on a pseudo-terminal
    // Standard output is read this many bytes at a time with this pause after each read: a
    // slow reader, which makes writers to the pipe wait and their writes come in pieces.
    size_t outChunk = 65536;
    Millis outPause{0};
    // Standard output is a socket named by JOURNAL_STREAM, as systemd connects the journal.
    bool journalStdout = false;
    std::vector<std::string> env;  // NAME=VALUE settings added to the environment
};

// Options of a process whose standard input is a pipe that the test writes.
inline ProcessOptions pipedStdin() {
    ProcessOptions options;
    options.pipeStdin = true;
    return options;
}

// A child process whose standard output and error are read into strings as they arrive.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until standard output contains needle; false when timeout passed first.
    bool waitForOut(const std::string& needle, Millis timeout = 5s) const;
    bool waitForErr(const std::string& needle, Millis timeout = 5s) const;
    void writeIn(const std::string& text);
    void closeIn();
    // Waits for the exit; returns the exit status (128 + signal when killed), -1 on time-out.
    int wait(Millis timeout = 10s);
    // Signals the program alone, so a test sees what its death does to what it started; the
    // destructor ends the whole group.
    void kill(int signal);

  private:
    void readLoop(int fd, std::string* into, size_t chunk, Millis pause);

    pid_t pid_ = -1;
    int inFd_ = -1;
    int status_ = -1;
    bool exited_ = false;
    size_t readersDone_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// Files of a server's working directory that are there before it starts: name and content.
struct ServerFiles {
    std::vector<std::pair<std::string, std::string>> files;
};

// rigwarden started on a free port in its own temporary working directory.
class Server {
  public:
    explicit Server(const std::vector<std::string>& extraArgs = {});
    explicit Server(const ServerFiles& files) : Server(ProcessOptions{}, {}, files) {}
    TempDir dir;
    std::string cwd;  // dir/www
    std::unique_ptr<Process> process;
    int port = 0;
    explicit Server(const ProcessOptions& options, const std::vector<std::string>& extraArgs = {},
                    const ServerFiles& files = {});
    // Writes a file into the server's working directory.
    void put(const std::string& name, const std::string& content) const {
        dir.write("www/" + name, content);
    }
};

// minersim serving the given ADDRESS:PORT[=MODES] arguments, ready when constructed.
class MinerSim {
  public:
    explicit MinerSim(const std::vector<std::string>& args);
    std::unique_ptr<Process> process;
};

// A block of count loopback addresses for a large fleet, 127.B.0.2 onward (250 to a /24,
// .2 to .251), its B taken at random from those that no other run of the tests on this
// machine holds: a lock in the temporary folder holds it for the block's life, and every
// address's device port was free when it was taken. freeDeviceAddress gives no address of a
// held block.
class DeviceBlock {
  public:
    explicit DeviceBlock(int count);
    ~DeviceBlock();
    DeviceBlock(const DeviceBlock&) = delete;
    DeviceBlock& operator=(const DeviceBlock&) = delete;
    std::string address(int i) const;
    int size() const { return count_; }

  private:
    int count_ = 0;
    int octet_ = 0;
    int lock_ = -1;
};

// count healthy A1066 devices named "rig0" onward, served by minersim: each on an address
// of its own from freeDeviceAddress, or, given perProcess, from one DeviceBlock with perProcess
// devices to a minersim process (a process serves only so many under its descriptor limit).
class HealthyFleet {
  public:
    explicit HealthyFleet(int count, int perProcess = 0);
    std::vector<std::pair<std::string, std::string>> devices;  // name and address
    std::vector<std::unique_ptr<MinerSim>> sims;

  private:
    std::unique_ptr<DeviceBlock> block_;
};

// The dashboard page, the response heads of each Content-Type, and the whole response to "/",
// as a client sees them; made from the server's own texts.
extern const std::string kPage;
extern const std::string kPageHead;
extern const std::string kJsonHead;
extern const std::string kScriptHead;
extern const std::string kMetricsHead;
extern const std::string kDevicesHead;  // /api/devices, up to its entity tag's value
extern const std::string kPageResponse;

// How often needle occurs in text (overlapping occurrences counted).
size_t countOf(const std::string& text, const std::string& needle);

// A device description of asics.json.
std::string deviceJson(const std::string& address, const std::string& type = "A1066");
// asics.json with "mode" "manual" and the devices given as name and description, in this order.
std::string manualConfig(const std::vector<std::pair<std::string, std::string>>& devices);
// The same for "A1066" devices given as name and address.
std::string a1066Config(const std::vector<std::pair<std::string, std::string>>& nameAddress);

// The same with the poller's "interval" in seconds.
std::string a1066Config(const std::vector<std::pair<std::string, std::string>>& nameAddress,
                        int interval);

// asics.json config with its "metrics" member set to the JSON text given ("\"all\"", or an
// array of the optional families' names).
std::string withMetrics(const std::string& config, const std::string& metricsJson);

// The value of the exposition's sample whose name and labels are exactly head
// (`rigwarden_device_up{device="a"}`); empty when there is none.
std::optional<double> metricSample(const std::string& text, const std::string& head);

// A port on 127.0.0.1 with nothing listening on it while *holder stays open (bound, not
// listening, so that nobody else takes it).
int closedLoopbackPort(int* holder);
// A port on 127.0.0.1 that was free at the moment of the call.
int freeLoopbackPort();

// A loopback address (127.x.y.z) on which port 4028 is free at the moment of the call.
std::string freeDeviceAddress();

// A socket listening on address:4028, the device API's port, for a test's own device; throws
// when the address is taken.
int deviceListener(const std::string& address);

// A connection to port on ip, from the loopback address from (any when empty); -1 on failure.
int connectTo(int port, const std::string& ip = "127.0.0.1", const std::string& from = "");
bool sendAll(int fd, const std::string& data);
// Reads until the peer closes or timeout passes.
std::string readUntilClose(int fd, Millis timeout = 10s);
// Connects (from the loopback address from, when given), sends request, reads the whole
// response until the server closes.
std::string roundTrip(int port, const std::string& request, Millis timeout = 20s,
                      const std::string& from = "");
std::string httpGet(int port, const std::string& target, const std::string& from = "");
// The bytes after the header of a response; the whole text when it has no header end.
std::string bodyOf(const std::string& response);

// Processes whose parent is pid, and how many of them are zombies. The poller and the log
// writer, children that live as long as rigwarden, are left out: these are the connection
// children.
std::vector<pid_t> childrenOf(pid_t pid);
// rigwarden's poller process; -1 when it has none.
pid_t pollerOf(pid_t pid);
// rigwarden's log writer process; -1 when it has none.
pid_t logWriterOf(pid_t pid);
int zombieChildren(pid_t pid);
int openDescriptors(pid_t pid);

// Polls predicate every 20 ms until it holds or timeout passes.
template <typename Predicate>
bool eventually(Predicate predicate, Millis timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// rigwarden's console without the parent's progress texts and the poller's lines, which may
// fall between any two lines of a child.
std::string childConsole(const std::string& out);

std::string shellOutput(const std::string& command);
std::string readFile(const std::string& path);

}  // namespace harness
