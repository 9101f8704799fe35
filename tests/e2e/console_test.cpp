// rigwarden's console as its readers see it: a slow pipe, a reader that stalls while a child is
// stopped or killed in the middle of its line, and the journal's stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "http/response.h"
#include "log/log_writer.h"

using namespace harness;

namespace {

const char* const kLineHeads[] = {"[INFO] ",    "\x1b[33m[WARN] ", "\x1b[31m[ERROR] ",
                                  ">>>>>>>>>>", "+++++++ Waiting", "~"};

// Each line is one line of one process: one tag or one progress text at its start, and none
// inside it. Lines of "~" are the test's own filler. Returns the number of lines.
size_t expectWholeLines(const std::string& text) {
    std::istringstream out(text);
    std::string line;
    size_t lines = 0;
    while (std::getline(out, line)) {
        ++lines;
        if (line.empty()) continue;
        size_t heads = 0;
        bool starts = false;
        for (const char* head : kLineHeads) {
            if (line.rfind(head, 0) == 0) starts = true;
            if (head[0] != '~') heads += countOf(line, head);
        }
        EXPECT_TRUE(starts) << line.substr(0, 200);
        EXPECT_EQ(heads, line[0] == '~' ? 0u : 1u) << line.substr(0, 200);
    }
    return lines;
}

// A device whose reply, 8000 control bytes, makes a console line of 32 KiB once escaped.
std::string longLineDevice(const TempDir& dir) {
    dir.write("long.reply", std::string(8000, '\x01'));
    return freeDeviceAddress() + ":4028=parallel,reply=" + dir.file("long.reply");
}

// A reader of standard output that takes a page after each pause.
ProcessOptions slowReader(Millis pause) {
    ProcessOptions slow;
    slow.outChunk = 4096;
    slow.outPause = pause;
    return slow;
}

// Points the server's asics.json at the one device that sim serves.
void configureFor(const Server& server, const MinerSim& sim) {
    std::string device = sim.process->out();
    std::string address = device.substr(device.find("on ") + 3);
    server.put("asics.json", a1066Config({{"rig", address.substr(0, address.find(':'))}}));
}

// rigwarden with its standard output on a one-page pipe that the test reads only while the
// gate is open: a console whose reader stalls, as a terminal held by its user or a busy
// journal does. The server runs in a process group of its own, killed with the test.
class GatedServer {
  public:
    explicit GatedServer(const std::string& deviceAddress) {
        std::string cwd = dir.file("www");
        mkdir(cwd.c_str(), 0755);
        dir.write("www/asics.json", a1066Config({{"rig", deviceAddress}}));
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        readFd_ = ends[0];
        writeFd_ = ends[1];
        fcntl(writeFd_, F_SETPIPE_SZ, 4096);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(writeFd_, STDOUT_FILENO);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execl(RIGWARDEN_BIN, RIGWARDEN_BIN, "-p", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        reader_ = std::thread([this] { readLoop(); });
        const std::string marker = "HTTP server started on: http://127.0.0.1:";
        if (!waitForOut("Waiting for new connection ++++++++\n\n"))
            throw std::runtime_error("server did not start");
        std::string text = out();
        port = std::atoi(text.c_str() + text.find(marker) + marker.size());
    }
    ~GatedServer() {
        kill(-pid, SIGKILL);
        close(writeFd_);
        setGate(true);
        reader_.join();
        close(readFd_);
        waitpid(pid, nullptr, 0);
    }

    // Opens or closes the gate: once closed, nothing more is read.
    void setGate(bool open) {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = open;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !reading_; });
    }
    // Fills what the pipe has left with a filler line, so that the server's next write waits.
    void fillPipe() {
        int unread = 0;
        ioctl(readFd_, FIONREAD, &unread);
        if (unread >= 4096) return;
        std::string filler(static_cast<size_t>(4096 - unread - 1), '~');
        filler += '\n';
        ASSERT_EQ(write(writeFd_, filler.data(), filler.size()),
                  static_cast<ssize_t>(filler.size()));
    }
    std::string out() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }
    bool waitForOut(const std::string& needle, Millis timeout = 10s) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return out_.find(needle) != std::string::npos; });
    }

    TempDir dir;
    pid_t pid = -1;
    int port = 0;

  private:
    // Reads only what poll has seen arrive, so that it never waits in a read while the gate
    // closes.
    void readLoop() {
        char buf[4096];
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return open_; });
            }
            pollfd p{readFd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!open_) continue;
                reading_ = true;
            }
            ssize_t n = read(readFd_, buf, sizeof buf);
            std::lock_guard<std::mutex> lock(mutex_);
            reading_ = false;
            changed_.notify_all();
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            out_.append(buf, static_cast<size_t>(n));
        }
    }

    int readFd_ = -1, writeFd_ = -1;
    bool open_ = true, reading_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::thread reader_;
};

// A request on its own thread, answered or not.
class PendingRequest {
  public:
    PendingRequest(int port, std::string target)
        : thread_([this, port, target] {
              response_ = httpGet(port, target);
              done_ = true;
          }) {}
    ~PendingRequest() { thread_.join(); }
    bool done() const { return done_; }
    const std::string& response() const { return response_; }

  private:
    std::string response_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The connection child that is not among known, or -1 when none came before the request
// was done.
pid_t newChild(pid_t server, const std::set<pid_t>& known, const PendingRequest& request) {
    pid_t found = -1;
    eventually([&] {
        for (pid_t child : childrenOf(server))
            if (!known.count(child)) found = child;
        return found > 0 || request.done();
    });
    return found;
}

// True when pid waits in a write to its standard output of more (long) or at most (short)
// PIPE_BUF bytes, as /proc shows its system call.
bool waitsWritingStdout(pid_t pid, bool longLine) {
    std::istringstream call(readFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    std::string fd, buffer, count;
    call >> number >> fd >> buffer >> count;
    if (number != SYS_write || fd != "0x1") return false;
    unsigned long bytes = std::stoul(count, nullptr, 16);
    return longLine ? bytes > 4096 : bytes <= 4096;
}

// Time until "/" is answered, at most limit; a request still unanswered then is kept in
// pending, to end once the stopped child has been continued.
Millis timeToAnswer(int port, Millis limit, std::vector<std::unique_ptr<PendingRequest>>& pending) {
    auto start = std::chrono::steady_clock::now();
    auto request = std::make_unique<PendingRequest>(port, "/");
    if (!eventually([&] { return request->done(); }, limit)) {
        pending.push_back(std::move(request));
        return limit;
    }
    EXPECT_EQ(request->response(), kPageResponse);
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

enum class Fault { StopInLongLine, StopInShortLine, KillInLongLine };

}  // namespace

// The reader of the console stalls; a child is stopped or killed while it has a line under
// way (a debugger attaching, the OOM killer). The others go on: every request is answered and
// every line on standard output stays whole, on a line of its own.
TEST(Console, AStoppedOrKilledChildHoldsUpNobody) {
    struct Case {
        Fault fault;
        const char* name;
    } cases[] = {
        {Fault::StopInLongLine, "stopped_in_long_line"},
        {Fault::StopInShortLine, "stopped_in_short_line"},
        {Fault::KillInLongLine, "killed_in_long_line"},
    };
    TempDir simDir;
    std::string device = longLineDevice(simDir);
    MinerSim sim({device});
    std::string address = device.substr(0, device.find(':'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedServer server(address);
        bool longLine = c.fault != Fault::StopInShortLine;
        server.setGate(false);
        if (!longLine) server.fillPipe();
        std::vector<pid_t> before = childrenOf(server.pid);
        std::vector<std::unique_ptr<PendingRequest>> pending;
        pending.push_back(
            std::make_unique<PendingRequest>(server.port, longLine ? "/api/getstats" : "/"));
        pid_t child =
            newChild(server.pid, std::set<pid_t>(before.begin(), before.end()), *pending[0]);
        // A child that hands its line over and goes on is never caught in the middle of it;
        // one that writes to standard output itself is stopped where it waits.
        eventually([&] { return pending[0]->done() || waitsWritingStdout(child, longLine); });
        std::vector<pid_t> now = childrenOf(server.pid);
        bool alive = child > 0 && std::find(now.begin(), now.end(), child) != now.end();
        if (alive) kill(child, c.fault == Fault::KillInLongLine ? SIGKILL : SIGSTOP);
        server.setGate(true);
        // A long line must not wait for the stopped short one.
        if (!longLine)
            pending.push_back(std::make_unique<PendingRequest>(server.port, "/api/getstats"));
        // The longest wait of six requests in a row: a console held up by the stopped child
        // would stall one of them and every one after it.
        Millis stall{0};
        for (int i = 0; i < 6 && stall < 5s; ++i)
            stall = std::max(stall, timeToAnswer(server.port, 5s, pending));
        RecordProperty(std::string("stall_ms_") + c.name, static_cast<int>(stall.count()));
        EXPECT_LT(stall, 5s);
        // What the stopped child had under way, it finishes once it is continued.
        if (alive) kill(child, SIGCONT);
        pending.clear();
        EXPECT_TRUE(eventually([&] { return childrenOf(server.pid).empty(); }, 10s));
        // Every line of the six requests has reached the console.
        EXPECT_TRUE(eventually([&] { return countOf(server.out(), "[INFO] /\n") >= 6; }));
        expectWholeLines(server.out());
    }
}

// A reader that takes a page every 20 ms while 32 children write 32 KiB lines at once (a
// megabyte, some seconds of console): the lines come whole, and a request meanwhile is not
// kept waiting behind them.
TEST(Console, ASlowReaderGetsWholeLinesAndDelaysNoRequest) {
    TempDir simDir;
    MinerSim sim({longLineDevice(simDir)});
    Server server(slowReader(20ms));
    configureFor(server, sim);
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back([&] { httpGet(server.port, "/api/getstats"); });
    std::this_thread::sleep_for(200ms);
    std::vector<std::unique_ptr<PendingRequest>> pending;
    Millis worst{0};
    for (int i = 0; i < 5; ++i) worst = std::max(worst, timeToAnswer(server.port, 10s, pending));
    RecordProperty("stall_ms_slow_reader", static_cast<int>(worst.count()));
    // The console needs seconds for what the children wrote: a request that waited for it
    // would take as long.
    EXPECT_LT(worst, 1s);
    for (auto& c : clients) c.join();
    ASSERT_TRUE(eventually(
        [&] { return countOf(server.process->out(), "[INFO] -------------------------\n") == 32; },
        30s));
    EXPECT_GT(expectWholeLines(server.process->out()), 32u * 9);
}

// Many requests ask the same devices at once: each device's dialogue reaches the console as
// one piece, its lines in order with nothing of another process between them.
TEST(Console, EachDevicesDialogueComesWholeAmongConcurrentRequests) {
    HealthyFleet fleet(3);
    Server server(ServerFiles{{{"asics.json", a1066Config(fleet.devices, 3600)}}});
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] { httpGet(server.port, "/api/getstats"); });
    for (auto& c : clients) c.join();
    ASSERT_TRUE(eventually(
        [&] { return countOf(server.process->out(), "[INFO] -------------------------\n") == 48; },
        10s));
    const std::regex dialogue(
        "\\[INFO\\] ------ AVALON 1066 ------\n\\[INFO\\] IP: [0-9.]+\n\\[INFO\\] Port: 4028\n"
        "\\[INFO\\] Command: summary\n\\[INFO\\] Connected to the server!\n"
        "\\[INFO\\] Awaiting server response...\n\\[INFO\\] Server: [^\n]*\n"
        "\\[INFO\\] -------------------------\n");
    std::string out = server.process->out();
    auto whole = std::distance(std::sregex_iterator(out.begin(), out.end(), dialogue),
                               std::sregex_iterator());
    EXPECT_EQ(whole, 48) << out;
}

// The writer is killed while long lines flow to a slow reader, so that it dies in the middle
// of one: the parent starts a new one at once on the same socket, says so, and the line that
// was cut ends on its own line; no line is split or glued across the change.
TEST(Console, AKilledLogWriterIsReplacedAndNoLineIsCutAcrossTheChange) {
    TempDir simDir;
    MinerSim sim({longLineDevice(simDir)});
    Server server(slowReader(5ms));
    configureFor(server, sim);
    pid_t parent = server.process->pid(), writer = logWriterOf(parent);
    ASSERT_GT(writer, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] { httpGet(server.port, "/api/getstats"); });
    ASSERT_TRUE(server.process->waitForOut("[INFO] Server: \\x01"));
    kill(writer, SIGKILL);
    pid_t replacement = -1;
    EXPECT_TRUE(eventually(
        [&] {
            replacement = logWriterOf(parent);
            return replacement > 0 && replacement != writer;
        },
        5s));
    for (auto& c : clients) c.join();
    EXPECT_TRUE(server.process->waitForOut(
        "\x1b[31m[ERROR] Log writer ended (killed by signal 9); a new one writes from here"
        "\x1b[0m\n",
        20s));
    EXPECT_EQ(httpGet(server.port, "/missing.js"), kScriptHead + std::string(kMissingFileBody));
    EXPECT_TRUE(server.process->waitForOut(
        "[INFO] /missing.js\n[INFO] -1\n"
        "\x1b[33m[WARN] Cannot Open file path : ./missing.js with error -1\x1b[0m\n",
        20s));
    expectWholeLines(server.process->out());
}

// A stopped writer reads nothing: requests go on being answered, each waiting on the console
// at most the bound, and the lines that could not be handed over are counted, told in a line
// once it reads again, and in /metrics.
TEST(Console, AStoppedLogWriterHoldsUpNoRequestAndItsDropsAreCounted) {
    Server server;
    pid_t writer = logWriterOf(server.process->pid());
    ASSERT_GT(writer, 0);
    ASSERT_EQ(kill(writer, SIGSTOP), 0);
    // Long targets, a kilobyte of console each, fill the socket within a few hundred requests.
    std::string target = "/" + std::string(1000, 'q');
    int answered = 0;
    for (int i = 0; i < 400 && answered == i; ++i)
        if (roundTrip(server.port, "GET " + target + " HTTP/1.1\r\n\r\n", 5s)
                .rfind(std::string(kStatusLine), 0) == 0)
            ++answered;
    EXPECT_EQ(answered, 400);
    ASSERT_EQ(kill(writer, SIGCONT), 0);

    const std::regex note(
        "\\[WARN\\] ([0-9]+) console lines? (was|were) dropped: the console "
        "was not read for " +
        std::to_string(kLogSendWait.count()) + " ms");
    auto noted = [&] {
        std::string out = server.process->out();
        uint64_t sum = 0;
        for (std::sregex_iterator it(out.begin(), out.end(), note), end; it != end; ++it)
            sum += std::stoull((*it)[1].str());
        return sum;
    };
    std::optional<double> counted;
    EXPECT_TRUE(eventually(
        [&] {
            counted = metricSample(bodyOf(httpGet(server.port, "/metrics")),
                                   "rigwarden_log_lines_dropped_total");
            return counted && *counted > 0 && noted() == static_cast<uint64_t>(*counted);
        },
        10s))
        << noted() << " " << counted.value_or(-1);
    // What was handed over before the stall is all there, in whole lines.
    EXPECT_TRUE(server.process->waitForOut("[INFO] " + target + "\n"));
    expectWholeLines(server.process->out());
}

TEST(Console, TheJournalGetsPriorityPrefixesAndNoColours) {
    ProcessOptions journal;
    journal.journalStdout = true;
    Server server(journal);
    httpGet(server.port, "/missing.js");
    server.put("asics.json", "{");
    httpGet(server.port, "/api/getstats");
    ASSERT_TRUE(server.process->waitForOut("<3>[ERROR] Cannot collect stats: "));
    std::string out = server.process->out();
    EXPECT_EQ(out.rfind("<6>[INFO] Rigwarden started!\n<6>[INFO] Set port: 0\n", 0), 0u) << out;
    // A request's lines go at debug priority, its warnings and errors at theirs; the service's
    // own lines stay at info.
    EXPECT_NE(out.find("<7>[INFO] /missing.js\n<7>[INFO] -1\n"
                       "<4>[WARN] Cannot Open file path : ./missing.js with error -1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<6>[INFO] HTTP server started on: "), std::string::npos) << out;
    EXPECT_NE(out.find("<7>[INFO] /api/getstats\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("<7>>>>>>>>>>>Parent create child with pid: "
                                                  "[0-9]+ <<<<<<<<<\n<7>\\+{7} Waiting for new "
                                                  "connection \\+{8}\n<7>\n")))
        << out;
    // Every line has its priority: none is left to the journal's default.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, std::regex("<[2-7]>.*"))) << line;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);

    // A variable naming another stream is not the journal: the bytes stay as on a terminal.
    ProcessOptions elsewhere;
    elsewhere.env = {"JOURNAL_STREAM=1:1"};
    Server plain(elsewhere);
    httpGet(plain.port, "/missing.js");
    ASSERT_TRUE(plain.process->waitForOut("\x1b[33m[WARN] Cannot Open file path : ./missing.js"));
    EXPECT_EQ(plain.process->out().rfind("[INFO] Rigwarden started!\n", 0), 0u);
}
