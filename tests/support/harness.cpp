/*
 * Starts the programs under test as child processes and gives tests the means to drive and observe
 * them. Process forks and executes a program, and one reader thread per output stream appends to
 * strings that the waiting and reading methods share under a mutex. Server and MinerSim build on
 * it and return only once the start line has appeared, so a test can connect at once. Loopback
 * addresses for simulated devices come either singly or as whole blocks reserved through lock
 * files, and the single picks keep out of held blocks. The remaining helpers speak raw HTTP over
 * sockets, build configurations, and read process state from /proc.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "device/api_port.h"
#include "http/response.h"
#include "log/log_writer.h"
#include "poller/poller.h"

namespace harness {

TempDir::TempDir() {
    char tmpl[] = "/tmp/rigwarden-test-XXXXXX";
    // mkdtemp writes the unique suffix into the array itself, so the template has to be a writable
    // buffer and not a literal.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The removal is recursive, whatever the tests and their processes left there. A failure is
    // only printed, since throwing from a destructor would end the test binary.
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
}

// Replaces an existing file. Directories in the name are not created here: a test that writes
// "www/asics.json" makes www first.
void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
}

// The pipes are made before the fork so that both sides hold them; the child then puts its ends on
// the standard descriptors, and the parent keeps the others for its reader threads.
Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    bool outFailed = options.journalStdout
                         ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outPipe) != 0
                         : pipe2(outPipe, O_CLOEXEC) != 0;
    // Close-on-exec keeps these descriptors out of programs started later, which would otherwise
    // hold a write end open and keep a reader from seeing the end. The copies that dup2 makes in
    // the child lack the flag and survive the exec.
    if (outFailed || pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    if (options.pipeStdin && pipe2(inPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    int master = -1;
    if (options.pty) {
        // The child gets the terminal as stdin, stdout and stderr. Stderr is then moved to its own
        // pipe below, so the two streams stay separate here too.
        pid_ = forkpty(&master, nullptr, nullptr, nullptr);
    } else {
        pid_ = fork();
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The process and whatever it starts die with the test: a test binary that crashes
        // leaves no server behind, and the destructor ends the whole group.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!options.pty) setpgid(0, 0);  // forkpty made it a session leader already
        if (!options.pty) {
            dup2(outPipe[1], STDOUT_FILENO);
            if (options.pipeStdin)
                dup2(inPipe[0], STDIN_FILENO);
            else {
                // Without a pipe the child reads end of file at once, instead of sharing the stdin
                // of the test run.
                int devNull = open("/dev/null", O_RDONLY);
                dup2(devNull, STDIN_FILENO);
            }
        }
        dup2(errPipe[1], STDERR_FILENO);
        if (options.journalStdout) {
            struct stat info {};
            fstat(STDOUT_FILENO, &info);
            // systemd's form of JOURNAL_STREAM is device:inode of the stream, so device 8 and
            // inode 1234 give "8:1234". A program compares it with fstat of its own descriptor, so
            // it is computed after the dup2.
            std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
            setenv("JOURNAL_STREAM", stream.c_str(), 1);
        }
        // putenv keeps the pointer and does not copy; the strings in options stay valid up to the
        // exec.
        for (const auto& setting : options.env) putenv(const_cast<char*>(setting.c_str()));
        // Status 126 means the working directory could not be entered, 127 that the program could
        // not be executed. _exit skips the exit handlers and buffered output inherited from the
        // test binary.
        if (chdir(options.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // An ignored signal stays ignored across exec, so the default is restored in case the test
        // binary ignores SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        // execv does not search PATH, so the first argument must be the path of the program.
        execv(args[0], args.data());
        _exit(127);
    }
    // The group is set on both sides of the fork, so that it exists before the constructor
    // returns: a test that ends at once must not find no group to end, and leave it running.
    if (!options.pty) setpgid(pid_, pid_);
    // The parent has to give up its write ends, or the readers would never see end of file after
    // the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    if (options.pty) {
        close(outPipe[0]);
        // The reader closes master when it ends, and closeIn closes inFd_; the duplicate gives
        // each a descriptor of its own.
        inFd_ = dup(master);
        readers_.emplace_back(&Process::readLoop, this, master, &out_, options.outChunk,
                              options.outPause);
    } else {
        // A small chunk and a pause make this reader a slow consumer, so that a test can let the
        // child's stdout fill up.
        readers_.emplace_back(&Process::readLoop, this, outPipe[0], &out_, options.outChunk,
                              options.outPause);
        if (options.pipeStdin) {
            close(inPipe[0]);
            inFd_ = inPipe[1];
        }
    }
    readers_.emplace_back(&Process::readLoop, this, errPipe[0], &err_, size_t{65536}, Millis(0));
}

// The order matters: killing the group closes the write ends, which lets the readers end, and they
// must be joined before the strings and the mutex they use are destroyed. The group is signalled
// even when the process itself was already reaped, since its children may live on.
Process::~Process() {
    // Its children too (rigwarden's log writer, poller and connection processes), which would
    // otherwise hold the output pipes open.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (!exited_) wait(5s);
    closeIn();
    for (auto& t : readers_) t.join();
}

// Runs in a thread of its own and owns fd. It ends at end of file or on a read error, which is
// also how a terminal master reports that its other side is closed.
void Process::readLoop(int fd, std::string* into, size_t chunk, Millis pause) {
    char buf[65536];
    while (true) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        ssize_t n = read(fd, buf, std::min(chunk, sizeof buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The lock is taken only after the read returns, so a silent child does not block the
        // tests that look at the output meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        into->append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // wait() compares this count with the number of readers to tell that the output is complete,
    // so it goes up only after the last append.
    ++readersDone_;
    changed_.notify_all();
}

std::string Process::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// Searches everything printed since the start, so text that is already there returns true at once;
// to wait for a second occurrence a test has to count. False means the timeout passed.
bool Process::waitForOut(const std::string& needle, Millis timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(needle) != std::string::npos; });
}

bool Process::waitForErr(const std::string& needle, Millis timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

// Does nothing when the child has neither a stdin pipe nor a terminal, or after closeIn.
void Process::writeIn(const std::string& text) {
    if (inFd_ >= 0 && ::write(inFd_, text.data(), text.size()) < 0) perror("write to child");
}

// With a pipe this gives the child end of file; with a terminal it closes only the duplicate, and
// the reader keeps the master open. Resetting to -1 makes the destructor's second call harmless.
void Process::closeIn() {
    if (inFd_ >= 0) close(inFd_);
    inFd_ = -1;
}

// Returns -1 if the process is still running at the deadline, and may then be called again. A
// child can be reaped only once, so later calls return the stored status.
int Process::wait(Millis timeout) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    // The output is complete once the readers have seen the end of their pipes; a process
    // that left children of its own holding them is not waited for beyond a moment.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 2s, [&] { return readersDone_ == readers_.size(); });
    }
    // Death by a signal is reported as a shell does: SIGTERM, number 15, gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

// Signals the process alone, not its group. After it has been reaped nothing is sent, because the
// system may have given its number to another process.
void Process::kill(int signal) {
    if (!exited_ && pid_ > 0) ::kill(pid_, signal);
}

Server::Server(const std::vector<std::string>& extraArgs) : Server(ProcessOptions{}, extraArgs) {}

// The files are in place before the process starts, so its first look at the directory finds them.
// Port 0 lets the kernel choose, which keeps parallel tests apart; the chosen port is read back
// from the start line.
Server::Server(const ProcessOptions& baseOptions, const std::vector<std::string>& extraArgs,
               const ServerFiles& files) {
    std::vector<std::string> argv = {RIGWARDEN_BIN, "-p", "0"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The working directory sits one level down, so that tests can put files above it.
    cwd = dir.file("www");
    mkdir(cwd.c_str(), 0755);
    for (const auto& [name, content] : files.files) put(name, content);
    ProcessOptions options = baseOptions;
    options.cwd = cwd;
    process = std::make_unique<Process>(argv, options);
    const std::string marker = "HTTP server started on: http://127.0.0.1:";
    // When this throws, the process member is destroyed with the other members, which kills the
    // child.
    if (!process->waitForOut(marker, 10s)) throw std::runtime_error("server did not start");
    // The start line is written in one piece, so its port is complete once it is seen.
    std::string out = process->out();
    // atoi stops at the first character after the digits, so the rest of the output does not
    // matter.
    port = std::atoi(out.c_str() + out.find(marker) + marker.size());
}

MinerSim::MinerSim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MINERSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<Process>(argv);
    if (!process->waitForOut("minersim: ready", 10s))
        throw std::runtime_error("minersim did not start: " + process->err());
}

// These expected texts are initialised from top to bottom, so kPage and kPageHead must stay above
// kPageResponse, which joins them.
const std::string kPage(kDashboardPage);
const std::string kPageHead = std::string(kStatusLine) + std::string(kPageContentType);
const std::string kJsonHead = std::string(kStatusLine) + std::string(kJsonContentType);
const std::string kScriptHead = std::string(kStatusLine) + std::string(kScriptContentType);
// The snapshot routes name Accept-Encoding in Vary after their Content-Type.
static std::string withVary(std::string_view contentType) {
    std::string head(contentType);
    // The head ends with the line break of its last field and then the empty line. Inserting
    // before the last two bytes puts the new field between them, so the empty line still ends the
    // head.
    return head.insert(head.size() - 2, "Vary: Accept-Encoding\r\n");
}
const std::string kMetricsHead = std::string(kStatusLine) + withVary(kMetricsContentType);
// The device list's head up to its ETag line, which names the snapshot (and so changes).
const std::string kDevicesHead = [] {
    std::string head = std::string(kStatusLine) + withVary(kJsonContentType);
    // Dropping the final two bytes removes the empty line, which leaves room for the ETag field;
    // the text ends inside its opening quote and serves as a prefix to compare with.
    return head.substr(0, head.size() - 2) + "ETag: W/\"";
}();
const std::string kPageResponse = kPageHead + kPage;

// Overlapping matches count, because the search resumes one byte on: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

std::string deviceJson(const std::string& address, const std::string& type) {
    return nlohmann::json{{"type", type}, {"address", address}}.dump();
}

// Joins text instead of building a JSON object, so the order of the devices and any repeated name
// are kept as given. Names are escaped, while the second of each pair goes in as raw JSON.
std::string manualConfig(const std::vector<std::pair<std::string, std::string>>& devices) {
    std::string text = "{\"mode\":\"manual\",\"asics\":{";
    for (size_t i = 0; i < devices.size(); ++i)
        text += (i ? "," : "") + nlohmann::json(devices[i].first).dump() + ":" + devices[i].second;
    return text + "}}";
}

std::string a1066Config(const std::vector<std::pair<std::string, std::string>>& nameAddress) {
    std::vector<std::pair<std::string, std::string>> devices;
    for (const auto& [name, address] : nameAddress) devices.emplace_back(name, deviceJson(address));
    return manualConfig(devices);
}

std::string a1066Config(const std::vector<std::pair<std::string, std::string>>& nameAddress,
                        int interval) {
    // Parsing and dumping sorts the keys and merges repeated names, unlike the text that
    // manualConfig returns.
    nlohmann::json config = nlohmann::json::parse(a1066Config(nameAddress));
    config["interval"] = interval;
    return config.dump();
}

// Replaces a metrics section that is already there. Both texts must be valid JSON, or the parse
// throws.
std::string withMetrics(const std::string& config, const std::string& metricsJson) {
    nlohmann::json parsed = nlohmann::json::parse(config);
    parsed["metrics"] = nlohmann::json::parse(metricsJson);
    return parsed.dump();
}

// head is the whole sample name with its labels, and matches only at the start of a line. The
// added line feed shifts the text by one, so the match position is where the line starts in the
// unshifted text: for "a 1\nb 2" and head "b" it is 4, and the value is read from 6.
std::optional<double> metricSample(const std::string& text, const std::string& head) {
    size_t at = ("\n" + text).find("\n" + head + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::atof(text.c_str() + at + head.size() + 1);
}

// The socket is bound but never listens, so connections to the port are refused while no one else
// can take it. The caller closes holder.
int closedLoopbackPort(int* holder) {
    *holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(*holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(*holder, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The port is released before it is returned so that the caller can bind it; nothing reserves it
// from then on.
int freeLoopbackPort() {
    int holder;
    int port = closedLoopbackPort(&holder);
    close(holder);
    return port;
}

namespace {

// A socket bound to address's device port, or -1 when the port is taken there.
int boundToDevicePort(const std::string& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(kApiPort));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    int one = 1;
    // Lets the bind succeed over the remains of closed connections; on Linux a socket that still
    // listens there makes it fail all the same.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

}  // namespace

namespace {

std::mt19937& randomBits() {
    static std::mt19937 random(std::random_device{}());
    return random;
}

// The lock file of the block 127.octet.0.0/16, shared by every run of the tests on this machine.
std::string blockLockPath(int octet) {
    // An empty TMPDIR counts as unset. Runs exclude each other only when they arrive at the same
    // directory.
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rigwarden-test-block-" +
           std::to_string(octet) + ".lock";
}

// The block's lock taken (a descriptor) when no one holds it, else -1.
int takeBlock(int octet) {
    // The lock belongs to the open descriptor, so the kernel drops it when the run ends in
    // whatever way, and a leftover file means nothing. Close-on-exec keeps started programs from
    // holding it longer.
    int fd = ::open(blockLockPath(octet).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    close(fd);
    return -1;
}

// Whether a DeviceBlock of another run (or of this one) holds 127.octet.0.0/16.
bool blockHeld(int octet) {
    int fd = ::open(blockLockPath(octet).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is enough to detect an exclusive holder, and two runs that probe at once do
    // not take each other for one. A missing file means that no one holds the block.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

}  // namespace

DeviceBlock::DeviceBlock(int count) : count_(count) {
    if (count < 1 || count > 250 * 250) throw std::invalid_argument("a block holds 1 to 62500");
    for (int attempt = 0; attempt < 100 && lock_ < 0; ++attempt) {
        // Gives 2 to 250, which leaves out 127.0 and 127.1, where ordinary local services live.
        int octet = static_cast<int>(randomBits()() % 249 + 2);
        int fd = takeBlock(octet);
        if (fd < 0) continue;
        // Set before the probing below, since address() builds its result from it.
        octet_ = octet;
        // An address another test already serves on (from freeDeviceAddress, before this
        // block was held) makes the block unusable.
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            int bound = boundToDevicePort(address(i));
            free = bound >= 0;
            if (bound >= 0) close(bound);
        }
        if (free)
            lock_ = fd;
        else
            close(fd);
    }
    if (lock_ < 0) throw std::runtime_error("no free block of loopback addresses");
}

DeviceBlock::~DeviceBlock() {
    // Closing the descriptor releases the lock. The file stays, because after a removal two runs
    // could lock different files under the same name.
    close(lock_);
}

// Uses 250 hosts per third octet, from 2 to 251: i = 249 ends in .0.251, i = 250 in .1.2, and the
// largest, 62499, in .249.251. The index is not checked against count_.
std::string DeviceBlock::address(int i) const {
    return "127." + std::to_string(octet_) + "." + std::to_string(i / 250) + "." +
           std::to_string(i % 250 + 2);
}

// With perProcess of zero or less, one simulator serves separately picked addresses. Otherwise the
// fleet holds a block and each simulator serves a range of it.
HealthyFleet::HealthyFleet(int count, int perProcess) {
    if (perProcess <= 0) {
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) {
            devices.emplace_back("rig" + std::to_string(i), freeDeviceAddress());
            args.push_back(devices.back().second + ":4028");
        }
        sims.push_back(std::make_unique<MinerSim>(args));
        return;
    }
    block_ = std::make_unique<DeviceBlock>(count);
    for (int first = 0; first < count; first += perProcess) {
        // The last range may be shorter: 5 devices at 2 per process give 0-1, 2-3 and 4-4.
        int last = std::min(count, first + perProcess) - 1;
        sims.push_back(std::make_unique<MinerSim>(std::vector<std::string>{
            block_->address(first) + "-" + block_->address(last) + ":4028"}));
        for (int i = first; i <= last; ++i)
            devices.emplace_back("rig" + std::to_string(i), block_->address(i));
    }
}

std::string freeDeviceAddress() {
    std::mt19937& random = randomBits();
    for (int attempt = 0; attempt < 100; ++attempt) {
        int octet = static_cast<int>(random() % 250 + 2);
        if (blockHeld(octet)) continue;
        std::string ip = "127." + std::to_string(octet) + "." + std::to_string(random() % 250 + 2) +
                         "." + std::to_string(random() % 250 + 2);
        int fd = boundToDevicePort(ip);
        if (fd >= 0) {
            close(fd);
            return ip;
        }
    }
    throw std::runtime_error("no free loopback address");
}

// The caller owns the descriptor. The kernel completes connections into the backlog even if the
// test never accepts, so this can play a device that stays silent.
int deviceListener(const std::string& address) {
    int fd = boundToDevicePort(address);
    if (fd < 0 || listen(fd, 8) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot listen on " + address);
    }
    return fd;
}

// A non-empty from sets the client address the server sees; its port is left to the kernel.
// Returns -1 if the bind or the connect fails.
int connectTo(int port, const std::string& ip, const std::string& from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would kill the test binary.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The timeout covers the whole answer, not each read. What arrived is returned in any case, so the
// caller cannot tell a close from an error or a timeout.
std::string readUntilClose(int fd, Millis timeout) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (true) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        // Checked before poll, which would take a negative timeout as waiting forever.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

std::string roundTrip(int port, const std::string& request, Millis timeout,
                      const std::string& from) {
    int fd = connectTo(port, "127.0.0.1", from);
    // Not empty on purpose to the caller: tests count an empty answer as a connection closed
    // without a byte, which a refused one must not look like.
    if (fd < 0) return "<connect failed>";
    sendAll(fd, request);
    // An empty request is a client that ends its side at once, not one that stays silent.
    if (request.empty()) shutdown(fd, SHUT_WR);
    std::string response = readUntilClose(fd, timeout);
    close(fd);
    return response;
}

std::string httpGet(int port, const std::string& target, const std::string& from) {
    // The answer ends when the server closes the connection; one left open would cost the full 20
    // seconds.
    return roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 20s, from);
}

std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(end + 4);
}

namespace {

// The children of pid with their process names.
std::vector<std::pair<pid_t, std::string>> namedChildrenOf(pid_t pid) {
    // Every numeric entry of /proc is read and its parent compared with pid. A process that ends
    // during the scan yields an empty text and is skipped.
    std::vector<std::pair<pid_t, std::string>> children;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        pid_t candidate = std::atoi(entry->d_name);
        if (candidate <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
        // The name stands in parentheses and may itself contain them or spaces, so it runs from
        // the first opening to the last closing one; state and parent follow.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            children.emplace_back(candidate, stat.substr(open + 1, close - open - 1));
    }
    closedir(proc);
    return children;
}

}  // namespace

// Leaves out the two long-lived helpers, so what remains are the connection processes, including
// ended ones not yet reaped.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& [child, name] : namedChildrenOf(pid))
        if (name != kPollerProcessName && name != kLogWriterProcessName) children.push_back(child);
    return children;
}

pid_t logWriterOf(pid_t pid) {
    for (const auto& [child, name] : namedChildrenOf(pid))
        if (name == kLogWriterProcessName) return child;
    return -1;
}

// Check the result before passing it to kill, where -1 means every process the caller may signal.
pid_t pollerOf(pid_t pid) {
    for (const auto& [child, name] : namedChildrenOf(pid))
        if (name == kPollerProcessName) return child;
    return -1;
}

int zombieChildren(pid_t pid) {
    int zombies = 0;
    for (pid_t child : childrenOf(pid)) {
        std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
        size_t close = stat.rfind(')');
        // The state letter stands two bytes after the closing parenthesis, as in ") Z".
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z')
            ++zombies;
    }
    return zombies;
}

// Returns -1 when the directory cannot be opened, for example because the process is gone.
int openDescriptors(pid_t pid) {
    int count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

std::string childConsole(const std::string& out) {
    static const std::regex kParentTexts(
        ">>>>>>>>>>Parent create child with pid: [0-9]+ <<<<<<<<<\n"
        "\\+{7} Waiting for new connection \\+{8}\n\n");
    // The poller's lines (configuration and device states) come whenever a cycle ends.
    static const std::regex kPollerLine(
        "(\x1b\\[[0-9;]*m)*\\[[A-Z]+\\] (Configuration: |Cannot use asics\\.json: |Device .* at "
        ".* is |Poller ended ).*");
    std::string kept, text = std::regex_replace(out, kParentTexts, "");
    // The parent's text spans several lines and was removed from the whole output first; the
    // poller's lines are dropped one at a time. A last line without a line feed is kept as it is.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        // The line feed is cut off for the match because a dot in the pattern does not match it. A
        // line here has at least one byte, so back() is valid.
        if (!std::regex_match(line.substr(0, line.size() - (line.back() == '\n')), kPollerLine))
            kept += line;
        start = end;
    }
    return kept;
}

// Captures stdout only; the exit status is dropped, and a failed popen gives an empty text.
std::string shellOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    pclose(pipe);
    return output;
}

// A file that cannot be opened gives an empty text, which the /proc scans rely on. Streaming to
// the end also suits /proc, whose files report a size of zero.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace harness
