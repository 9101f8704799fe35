#include "http/listener.h"

#include <alloca.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/rseq.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "device/device_config.h"
#include "http/connection.h"
#include "log/console_log.h"
#include "net/hot_path.h"
#include "poller/poller.h"

namespace {

// How long the loop rests after running out of descriptors or memory.
constexpr long kResourcePauseNanos = 50L * 1000 * 1000;

int openListeningSocket(int32_t port, uint32_t address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ConsoleLog::crit("In sockets");
        std::exit(1);
    }
    // Each child closes its connection first, so the port's recent connections wait in
    // TIME_WAIT on this side; without reuse a restart (a crash, a redeploy) would fail with
    // "In bind" for a minute. A port that a live process listens on stays refused.
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ConsoleLog::crit("In bind");
        ::close(fd);
        std::exit(1);
    }
    if (::listen(fd, kListenBacklog) < 0) {
        ConsoleLog::crit("In listen");
        std::exit(1);
    }
    boundConnections(fd);
    // The loop accepts after poll has seen a connection; one that the client gave up on in
    // between must not leave the loop waiting in accept.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

// The port the socket is bound to: differs from the one asked for when that was 0.
int32_t boundPort(int fd, int32_t requested) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return requested;
    return ntohs(addr.sin_port);
}

// The banner the parent writes while it waits for a connection: its text framed by line ends,
// and the one more line end that the console has always shown after it.
constexpr std::string_view kBanner = "\n+++++++ Waiting for new connection ++++++++\n\n";

// The progress texts of a connection go to the log writer written by its child as it starts,
// in one message with the request's first line (handleConnection): nothing is ever pending in
// stdio at a fork (so no child can write the texts again), the banner shows while the parent
// waits, and the parent's serial path, one accept and one fork per connection, neither formats
// nor sends them nor wakes the writer.
class ProgressText {
  public:
    RIGWARDEN_CHILD_PATH explicit ProgressText(pid_t child) {
        constexpr std::string_view kHead = ">>>>>>>>>>Parent create child with pid: ";
        constexpr std::string_view kTail = " <<<<<<<<<";
        char* p = std::copy(kHead.begin(), kHead.end(), text_);
        p = std::to_chars(p, text_ + sizeof text_ - kTail.size() - kBanner.size(), child).ptr;
        p = std::copy(kTail.begin(), kTail.end(), p);
        p = std::copy(kBanner.begin(), kBanner.end(), p);
        std::string_view progress(text_, static_cast<size_t>(p - text_));
        if (logConsoleStyle() == LogStyle::Terminal)
            view_ = progress;
        else
            view_ = tagged_ = logUntaggedText(progress);
    }
    std::string_view view() const { return view_; }

  private:
    char text_[128];
    std::string tagged_;
    std::string_view view_;
};

// SIGCHLD and SIGTERM as a descriptor that the loop polls: blocked, so that they never
// interrupt a system call, and read from a signalfd.
class ChildReaper {
  public:
    ChildReaper() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
        fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!fd_.valid()) {
            ConsoleLog::crit("In signalfd");
            std::exit(1);
        }
    }
    int fd() const { return fd_.get(); }
    const sigset_t& previousMask() const { return previous_; }
    // Calls onExit(pid, status) for every child that has ended, leaving no zombie. True when
    // SIGTERM came.
    template <typename OnExit>
    bool reap(OnExit onExit) {
        // Each signal is pending at most once however often it came; waitpid then finds every
        // child that ended.
        // One read takes both at once: a second read, only to learn that nothing is left,
        // would be one more system call per turn of the loop.
        bool terminate = false;
        signalfd_siginfo info[2];
        ssize_t n = ::read(fd_.get(), info, sizeof info);
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i)
            terminate = terminate || info[i].ssi_signo == SIGTERM;
        reapNow(onExit);
        return terminate;
    }
    template <typename OnExit>
    void reapNow(OnExit onExit) {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) onExit(pid, status);
    }

  private:
    net::UniqueFd fd_;
    sigset_t previous_;
};

// What no forked child keeps of the parent, whoever forks it (the loop, or the poller's
// supervisor): the listening socket, which would keep the port busy after the parent has
// gone, the reaping descriptor, and SIGCHLD blocked.
struct ParentOnly {
    int listenFd = -1;
    int reapFd = -1;
    sigset_t mask;
};

RIGWARDEN_CHILD_PATH ParentOnly& parentOnly() {
    static ParentOnly only;
    return only;
}

RIGWARDEN_CHILD_PATH void dropParentOnly() {
    ParentOnly& only = parentOnly();
    ::close(only.listenFd);
    ::close(only.reapFd);
    ::sigprocmask(SIG_SETMASK, &only.mask, nullptr);
}

void dropParentOnlyInChildren(int listenFd, const ChildReaper& reaper) {
    ParentOnly& only = parentOnly();
    only.listenFd = listenFd;
    only.reapFd = reaper.fd();
    only.mask = reaper.previousMask();
    ::pthread_atfork(nullptr, nullptr, dropParentOnly);
}

std::string addressText(uint32_t address) {
    in_addr addr{};
    addr.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// Accepts tried in one turn at most when they fail (a connection given up, a shed one), so that
// reaping and the poller's channel get their turn whatever the listening socket does.
constexpr int kAcceptBatch = 64;
// Connections forked in one turn at most: while clients queue, the next accept replaces a poll
// that would only say that one is waiting, and a turn still ends soon enough for the reaping
// and the poller's channel.
constexpr int kForksPerTurn = 16;
// Turns that the reaping may wait while connections queue: each turn of reaping costs a read
// of the signal descriptor and a waitpid that finds nothing more, whatever it reaps, so under
// load it takes several children at once. An idle turn reaps at once, and so does a turn that
// finds an address full.
constexpr int kReapDeferTurns = 8;

// accept4 that gives its error as the result and leaves errno alone. The accept that finds
// the queue empty ends every busy turn; setting errno then would write this thread's TLS page,
// which each fork has just made copy-on-write: one fault per connection.
int acceptQuietly(int listenFd, sockaddr_in* peer, socklen_t* length) {
#if defined(__x86_64__)
    long result;
    register long flags asm("r10") = SOCK_CLOEXEC;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(static_cast<long>(SYS_accept4)), "D"(static_cast<long>(listenFd)), "S"(peer),
                   "d"(length), "r"(flags)
                 : "rcx", "r11", "memory");
    return static_cast<int>(result);
#else
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(peer), length, SOCK_CLOEXEC);
    return fd >= 0 ? fd : -errno;
#endif
}

// How long a stop waits for the connections under way to finish before it ends them: a
// response in progress is let through, a client that stopped reading is not waited for.
constexpr std::chrono::seconds kStopGrace{5};

// One kind of error of the loop, reported through an ErrorTally, with the latest errno.
struct TalliedError {
    const char* what;
    ErrorTally tally;
    int err = 0;
};

void reportError(TalliedError& error, uint64_t count) {
    if (count == 0) return;
    std::string_view reason(std::strerror(error.err));
    if (count == 1)
        ConsoleLog::error(error.what, reason);
    else
        ConsoleLog::error(error.what, reason, " (", static_cast<int32_t>(count),
                          " times since the last line)");
}

void noteError(TalliedError& error, int err) {
    error.err = err;
    reportError(error, error.tally.note(ErrorTally::Clock::now()));
}

class ServerLoop {
  public:
    explicit ServerLoop(int listenFd) : listenFd_(listenFd) {
        dropParentOnlyInChildren(listenFd_, reaper_);
    }

    [[noreturn]] void run() {
        supervisor_.start();
        while (!stopping_) {
            pollfd p[3] = {{listenFd_, POLLIN, 0},
                           {reaper_.fd(), POLLIN, 0},
                           {supervisor_.channel(), POLLIN, 0}};
            int ready = ::poll(p, 3, wakeMillis());
            if (ready < 0) continue;  // EINTR, or a shortage that the next turn may not have
            if (supervisor_.retrying() && supervisor_.retryDue(net::Clock::now()))
                supervisor_.start();
            if (ready == 0 && logWriterMissing()) logWriterRetry();
            if (acceptErrors_.tally.holding() || forkErrors_.tally.holding()) reportHeldErrors();
            // Reaped first, so that the counts are current when the new connections come;
            // while connections queue, only every kReapDeferTurns turns (full() reaps too).
            bool queued = p[0].revents != 0;
            if (ready == 0 ||
                (p[1].revents != 0 && (!queued || ++reapDeferred_ >= kReapDeferTurns)))
                reapChildren();
            if (p[2].revents != 0) supervisor_.onReadable();
            if (p[0].revents != 0 && !stopping_) acceptPending();
        }
        stop();
    }

  private:
    // The loop's longest sleep, shortened to a pending retry of the poller's start.
    int wakeMillis() const {
        if (!supervisor_.retrying()) return kLoopWakeMillis;
        int retry = supervisor_.retryWaitMillis(net::Clock::now());
        return retry < 0 ? kLoopWakeMillis : std::min(retry, kLoopWakeMillis);
    }

    void onChildExit(pid_t pid, int status) {
        if (logWriterEnded(pid, status)) return;
        if (supervisor_.owns(pid))
            supervisor_.onExit(pid, status);
        else
            clients_.remove(pid);
    }

    void reapChildren() {
        reapDeferred_ = 0;
        if (reaper_.reap([this](pid_t pid, int status) { onChildExit(pid, status); }))
            stopping_ = true;
    }

    void reportHeldErrors() {
        auto now = ErrorTally::Clock::now();
        reportError(acceptErrors_, acceptErrors_.tally.due(now));
        reportError(forkErrors_, forkErrors_.tally.due(now));
    }

    // SIGTERM: no new connection; the poller ends, the connections under way get kStopGrace
    // to finish and are then ended; the line that says so comes after the last of theirs.
    [[noreturn]] void stop() {
        ::close(listenFd_);
        supervisor_.stop();
        auto deadline = net::Clock::now() + kStopGrace;
        bool ended = false;
        while (clients_.count() > 0 || supervisor_.ending()) {
            if (!ended && net::Clock::now() >= deadline) {
                clients_.signalAll(SIGKILL);
                supervisor_.signalEnding(SIGKILL);
                ended = true;
            }
            pollfd p{reaper_.fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            reaper_.reap([this](pid_t pid, int status) {
                if (!supervisor_.reapEnding(pid)) onChildExit(pid, status);
            });
        }
        reportHeldErrors();
        ConsoleLog::info("Rigwarden stops (SIGTERM)");
        std::exit(0);
    }

    void acceptPending() {
        int forked = 0;
        for (int i = 0; i < kAcceptBatch && forked < kForksPerTurn; ++i) {
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            int connection = acceptQuietly(listenFd_, &peer, &peerLength);
            if (connection < 0) {
                // Nothing more waiting, or an error that ends this turn (after a pause for a
                // shortage); poll tells when to try again.
                int err = -connection;
                if (err == EAGAIN || err == EWOULDBLOCK || !acceptFailed(err)) return;
                continue;
            }
            net::UniqueFd fd(connection);
            uint32_t address = ntohl(peer.sin_addr.s_addr);
            // Children that have ended but are not reaped yet must not count: a client
            // that reconnects at once would otherwise be refused for connections it closed.
            if (clients_.full(address)) reapChildren();
            if (clients_.full(address)) {
                refuseExcess(address);
                continue;
            }
            startChild(std::move(fd), address);
            ++forked;
        }
    }

    // Reports a failed accept; true when the waiting connection was shed, so that the turn
    // may go on with the next one.
    bool acceptFailed(int err) {
        AcceptErrorAction action = classifyAcceptError(err);
        if (action == AcceptErrorAction::Fatal) {
            ConsoleLog::crit("In accept");
            std::exit(1);
        }
        noteError(acceptErrors_, err);
        if ((err == EMFILE || err == ENFILE) && shedWaiting()) return true;
        if (action == AcceptErrorAction::Pause) {
            timespec pause{0, kResourcePauseNanos};
            nanosleep(&pause, nullptr);
        }
        return false;
    }

    // Out of descriptors, the connection at the head of the queue would stay there and make
    // every poll return at once: the reserved descriptor is given up for a moment to accept
    // it and close it at once, as a refusal the client sees, and taken back.
    bool shedWaiting() {
        if (!reserve_.valid()) return false;
        reserve_.reset();
        int shed = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (shed >= 0) ::close(shed);
        reserve_.reset(openReserve());
        return shed >= 0;
    }

    static int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    // The connection is closed as it goes out of scope: no child, no byte, at once.
    void refuseExcess(uint32_t address) {
        if (clients_.warningDue(address, ClientConnections::Clock::now()))
            ConsoleLog::warn("Too many connections from ", addressText(address),
                             "; closing the excess");
    }

    // Nothing is pending in stdout here: log lines flush it before their own message, and the
    // progress texts bypass it. So no flush is needed for the child to start clean. The child
    // writes the progress texts itself (ProgressText).
    void startChild(net::UniqueFd connection, uint32_t address) {
        // Asked here, where the poller's code is mapped, and not in the child, which would
        // fault it in for this one call.
        int channel = supervisor_.channel();
        pid_t pid = ::fork();
        // Children that ended while the reaping was deferred still count against the process
        // limit until they are reaped: they must not cost a client its answer.
        if (pid < 0 && errno == EAGAIN) {
            reapChildren();
            pid = ::fork();
        }
        if (pid < 0) {
            noteError(forkErrors_, errno);
            return;
        }
        if (pid == 0) runChild(std::move(connection), channel);
        clients_.add(pid, address);
    }

    // Out of line, so that it lies with the rest of the child's path.
    [[noreturn]] RIGWARDEN_CHILD_PATH __attribute__((noinline)) static void runChild(
        net::UniqueFd connection, int channel) {
        logMarkRequestProcess();
        ProgressText progress(::getpid());
        // The poller's channel is the parent's alone; the listening socket and the reaping
        // descriptor are already closed (dropParentOnly).
        if (channel >= 0) ::close(channel);
        serveConnection(std::move(connection), progress.view());
        // Every line has gone to the writer, the connection is closed, and nothing of the
        // child is left to finish: exit() would only run the parent's exit handlers and
        // destructors, faulting in their pages, for a process that ends anyway.
        if (__fpending(stdout) > 0) std::fflush(stdout);
        ::_exit(0);
    }

    int listenFd_;
    ChildReaper reaper_;
    // Opened before the poller's channel and the snapshots, so that it has a low number: a
    // descriptor given up below the limit is one that accept can take.
    net::UniqueFd reserve_{openReserve()};
    PollerSupervisor supervisor_;
    ClientConnections clients_;
    TalliedError acceptErrors_{"In accept: ", {}};
    TalliedError forkErrors_{"Error on fork: ", {}};
    bool stopping_ = false;
    int reapDeferred_ = 0;
};

}  // namespace

AcceptErrorAction classifyAcceptError(int err) {
    struct Entry {
        int err;
        AcceptErrorAction action;
    };
    static const Entry kTable[] = {
        {EINTR, AcceptErrorAction::Retry},
        {EAGAIN, AcceptErrorAction::Retry},
        {ECONNABORTED, AcceptErrorAction::Retry},
        {EPROTO, AcceptErrorAction::Retry},
        {EPERM, AcceptErrorAction::Retry},
        // accept(2) passes pending network errors of the new connection on, to be retried
        {ENETDOWN, AcceptErrorAction::Retry},
        {ENOPROTOOPT, AcceptErrorAction::Retry},
        {EHOSTDOWN, AcceptErrorAction::Retry},
        {ENONET, AcceptErrorAction::Retry},
        {EHOSTUNREACH, AcceptErrorAction::Retry},
        {EOPNOTSUPP, AcceptErrorAction::Retry},
        {ENETUNREACH, AcceptErrorAction::Retry},
        // shortages: retrying at once would only spin until they pass
        {ENOBUFS, AcceptErrorAction::Pause},
        {ENOMEM, AcceptErrorAction::Pause},
        {EMFILE, AcceptErrorAction::Pause},
        {ENFILE, AcceptErrorAction::Pause},
    };
    for (const Entry& e : kTable)
        if (e.err == err) return e.action;
    return AcceptErrorAction::Fatal;
}

namespace {

size_t wholePages(size_t bytes) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

bool dropRestartableSequences() {
    if (__rseq_size == 0) return false;
    auto* area = reinterpret_cast<struct rseq*>(static_cast<char*>(__builtin_thread_pointer()) +
                                                __rseq_offset);
    // The kernel wants the length registered: glibc registers the original 32-byte area and
    // reports in __rseq_size the part its kernel fills, which may be less (or, later, more).
    auto unregister = [area](unsigned int length) {
        return ::syscall(SYS_rseq, area, length, RSEQ_FLAG_UNREGISTER, RSEQ_SIG) == 0;
    };
    if (!unregister(sizeof(struct rseq)) && !unregister(__rseq_size)) return false;
    // As glibc leaves it when registration fails: sched_getcpu then asks the kernel instead of
    // reading a CPU number that nobody updates any more.
    area->cpu_id = static_cast<uint32_t>(RSEQ_CPU_ID_REGISTRATION_FAILED);
    return true;
}

void* parentOnlyMap(size_t bytes) {
    void* memory = ::mmap(nullptr, wholePages(bytes), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    ::madvise(memory, wholePages(bytes), MADV_DONTFORK);
    return memory;
}

void parentOnlyUnmap(void* memory, size_t bytes) {
    ::munmap(memory, wholePages(bytes));
}

FlatTable::FlatTable(size_t capacity) {
    size_t rounded = 8;
    while (rounded < capacity) rounded *= 2;
    slots_.resize(rounded, Slot{0, 0, false});
}

size_t FlatTable::home(uint32_t key) const {
    // Fibonacci hashing: pids and addresses come in runs, which it spreads over the table.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

size_t FlatTable::slotOf(uint32_t key) const {
    size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
    return i;
}

uint32_t* FlatTable::find(uint32_t key) {
    Slot& slot = slots_[slotOf(key)];
    return slot.used ? &slot.value : nullptr;
}

const uint32_t* FlatTable::find(uint32_t key) const {
    const Slot& slot = slots_[slotOf(key)];
    return slot.used ? &slot.value : nullptr;
}

uint32_t& FlatTable::operator[](uint32_t key) {
    size_t i = slotOf(key);
    if (slots_[i].used) return slots_[i].value;
    if ((size_ + 1) * 4 > slots_.size() * 3) {
        grow();
        i = slotOf(key);
    }
    slots_[i] = Slot{key, 0, true};
    ++size_;
    return slots_[i].value;
}

void FlatTable::erase(uint32_t key) {
    size_t mask = slots_.size() - 1;
    size_t hole = slotOf(key);
    if (!slots_[hole].used) return;
    // Linear probing without tombstones: each entry after the hole that could not sit at its
    // home moves back into it, so that no later search stops short of it.
    for (size_t next = (hole + 1) & mask; slots_[next].used; next = (next + 1) & mask) {
        size_t want = home(slots_[next].key);
        bool stays = hole <= next ? (want > hole && want <= next) : (want > hole || want <= next);
        if (stays) continue;
        slots_[hole] = slots_[next];
        hole = next;
    }
    slots_[hole].used = false;
    --size_;
}

void FlatTable::grow() {
    FlatTable bigger(slots_.size() * 2);
    forEach([&](uint32_t key, uint32_t value) { bigger[key] = value; });
    slots_.swap(bigger.slots_);
}

// Room for twice the children that the unit's process limit allows, so that the tables do not
// grow under it.
ClientConnections::ClientConnections() : children_(1024), perAddress_(1024) {}

bool ClientConnections::full(uint32_t address) const {
    const uint32_t* count = perAddress_.find(address);
    return count != nullptr && *count >= static_cast<uint32_t>(kMaxConnectionsPerClient);
}

void ClientConnections::add(pid_t child, uint32_t address) {
    // A pid is only used again once reaped, so it is never here already; if it were, its old
    // address must not keep a connection it no longer has.
    remove(child);
    children_[static_cast<uint32_t>(child)] = address;
    ++perAddress_[address];
}

void ClientConnections::remove(pid_t child) {
    uint32_t* address = children_.find(static_cast<uint32_t>(child));
    if (address == nullptr) return;
    uint32_t from = *address;
    children_.erase(static_cast<uint32_t>(child));
    uint32_t* count = perAddress_.find(from);
    if (count != nullptr && --*count == 0) perAddress_.erase(from);
}

size_t ClientConnections::count() const {
    return children_.size();
}

void ClientConnections::signalAll(int signal) const {
    children_.forEach(
        [signal](uint32_t pid, uint32_t) { ::kill(static_cast<pid_t>(pid), signal); });
}

uint64_t ErrorTally::note(Clock::time_point now) {
    ++held_;
    return !reported_ || now - last_ >= kErrorLineInterval ? take(now) : 0;
}

uint64_t ErrorTally::due(Clock::time_point now) {
    return held_ > 0 && now - last_ >= kErrorLineInterval ? take(now) : 0;
}

uint64_t ErrorTally::take(Clock::time_point now) {
    uint64_t count = held_;
    held_ = 0;
    reported_ = true;
    last_ = now;
    return count;
}

size_t ClientConnections::addresses() const {
    return perAddress_.size();
}

bool ClientConnections::warningDue(uint32_t address, Clock::time_point now) {
    // Warnings older than the interval say nothing any more: dropping them keeps the table
    // as small as the set of addresses that were refused lately.
    for (auto it = warned_.begin(); it != warned_.end();)
        it = now - it->second >= kExcessWarningInterval ? warned_.erase(it) : std::next(it);
    auto [it, fresh] = warned_.emplace(address, now);
    return fresh;
}

namespace {

// Devices that asics.json lists now; 0 when it is missing or cannot be used (the poller says
// why).
size_t configuredDevices() {
    try {
        // The poller's bounded reading: a huge or deeply nested file must not hold the start.
        std::vector<std::string> duplicates;
        return planPolling(loadPollConfig(&duplicates)).devices.size();
    } catch (const std::exception&) {
        return 0;
    }
}

// Raises the soft descriptor limit to the hard one, as the poller does for itself, and names
// a hard limit too low for the configured fleet in one WARN line: the poller would poll in
// turns and take longer than its interval, and floods would run the parent short sooner.
void checkDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    size_t devices = configuredDevices();
    // The parse of a large asics.json leaves pages in the heap that every fork would copy the
    // mappings of: they go back before the first connection.
    ::malloc_trim(0);
    size_t wanted = kParentDescriptors + pollerDescriptorsWanted(devices);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        ConsoleLog::warn("Descriptor limit ", static_cast<int32_t>(limit.rlim_max),
                         " is too low for ", static_cast<int32_t>(devices),
                         devices == 1 ? " device" : " devices", ": rigwarden wants at least ",
                         static_cast<int32_t>(wanted), " (LimitNOFILE= of the unit, ulimit -n)");
}

constexpr uintptr_t kStackPage = 4096;

// The loop, in a frame of its own, so that its object lies below the pad that aligns it.
[[noreturn]] __attribute__((noinline)) void runLoop(int listenFd) {
    ServerLoop loop(listenFd);
    loop.run();
}

}  // namespace

void runHttpServer(int32_t port, uint32_t address) {
    checkDescriptorLimit();
    int listenFd = openListeningSocket(port, address);
    // On every address the line names loopback, where a browser on the host finds it.
    char shown[INET_ADDRSTRLEN] = "127.0.0.1";
    in_addr bound{htonl(address)};
    if (address != kListenEveryAddress) ::inet_ntop(AF_INET, &bound, shown, sizeof shown);
    ConsoleLog::info("HTTP server started on: http://", std::string_view(shown), ":",
                     boundPort(listenFd, port));
    logEmit(logUntaggedText(kBanner));
    // Before the poller is forked: it and every connection child inherit the parent's
    // unregistered main thread, and the poller's own threads register afresh.
    dropRestartableSequences();
    // Where the stack begins is random, so the loop's frames (the loop itself, the accept and
    // the fork), which the parent writes after every fork, spanned one stack page or two by
    // chance, and each costs a copy-on-write fault per connection. Begun at the top of a
    // page, they fit in that one. A frame already there needs no pad: an empty one has no byte
    // of its own, and the write would touch whatever lies beside it.
    auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (size_t padBytes = frame % kStackPage; padBytes != 0) {
        volatile char* pad = static_cast<char*>(alloca(padBytes));
        pad[0] = 0;
    }
    runLoop(listenFd);
}
