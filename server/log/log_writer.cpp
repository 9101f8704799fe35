#include "log/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/hot_path.h"

namespace {

// The kernel refuses a message longer than the sending socket's buffer less this much.
constexpr size_t kMessageOverhead = 64;

// Asks for a send buffer that carries the longest line (the kernel doubles the request and
// caps it at net.core.wmem_max); returns the longest message it carries as set.
size_t sizeSendBuffer(int fd) {
    int wanted = static_cast<int>(kLogLineMax + kMessageOverhead);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    int actual = 0;
    socklen_t length = sizeof actual;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &actual, &length) != 0 ||
        static_cast<size_t>(actual) <= 2 * kMessageOverhead)
        return 0;
    return std::min(kLogLineMax, static_cast<size_t>(actual) - kMessageOverhead);
}

// A regular file or a device like /dev/null takes any write at once; a pipe, a socket or a
// terminal may make a long write wait.
bool writesNeverWait(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    return S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && !::isatty(fd));
}

// Bytes taken from the senders and not yet written, in order.
class HeldBytes {
  public:
    explicit HeldBytes(LogShared* shared) : shared_(shared) {}
    size_t size() const { return bytes_.size() - start_; }
    void append(const char* data, size_t length) { bytes_.append(data, length); }
    // Writes up to piece bytes (all when piece is 0); false when out failed.
    bool writeTo(int out, size_t piece) {
        size_t length = piece == 0 ? size() : std::min(piece, size());
        // A piece ends at a line end where one falls within it: a pipe takes such a write
        // whole, so a writer killed between writes cuts only a line longer than a piece.
        if (length < size()) {
            const void* end = ::memrchr(bytes_.data() + start_, '\n', length);
            if (end) length = static_cast<const char*>(end) - (bytes_.data() + start_) + 1;
        }
        // Said before the write, not only after it: a writer killed between the two would
        // leave a cut line that its replacement does not end, and its next line glued on.
        // A kill before the write costs at most an empty line.
        bool wasMidLine = shared_ && shared_->midLine;
        if (shared_) shared_->midLine = true;
        ssize_t n = ::write(out, bytes_.data() + start_, length);
        if (n <= 0) {
            if (shared_) shared_->midLine = wasMidLine;
            return n == 0 || errno == EINTR || errno == EAGAIN;
        }
        start_ += static_cast<size_t>(n);
        if (shared_) shared_->midLine = bytes_[start_ - 1] != '\n';
        // Written bytes are dropped once they are the larger part, so each byte moves at
        // most about once.
        if (start_ >= bytes_.size() / 2) {
            bytes_.erase(0, start_);
            start_ = 0;
        }
        return true;
    }
    void clear() {
        bytes_.clear();
        start_ = 0;
    }

  private:
    LogShared* shared_;
    std::string bytes_;
    size_t start_ = 0;
};

// The one-byte message that asks the writer to write out everything taken before it and to
// answer with the same byte. No line is a lone zero byte: every line ends with its line end.
constexpr char kSyncRequest = '\0';

enum class Taken { More, Sync, End };

// Takes the messages waiting on in, until the hold is full or a sync request comes. End
// once every sender has closed its end.
Taken takeMessages(int in, std::vector<char>& buffer, HeldBytes& held) {
    while (held.size() < kLogHoldMax) {
        ssize_t n = net::receiveNow(in, buffer.data(), buffer.size());
        if (n == 1 && buffer[0] == kSyncRequest) return Taken::Sync;
        if (n > 0) {
            held.append(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        // Senders never send an empty message, so 0 is the end of the last sender.
        if (n == 0) return Taken::End;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Taken::More : Taken::End;
    }
    return Taken::More;
}

// Closes every descriptor but those in keep (sorted): a writer started again by the parent
// must not hold the listening socket, the poller's channel or a snapshot.
void closeAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 0;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
}

[[noreturn]] void becomeWriter(const LogWriterChannel& channel, int alive) {
    closeAllBut({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, channel.receiving.get(), alive});
    ::prctl(PR_SET_NAME, kLogWriterProcessName, 0, 0, 0);
    // A reader of standard output that goes away must fail a write, not end the writer.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop of the service signals all its processes at once: the writer goes on until the
    // last sender has gone, so that the parent's last line still reaches the console.
    std::signal(SIGTERM, SIG_IGN);
    logWriterRun(channel.receiving.get(), STDOUT_FILENO, channel.messageMax, channel.shared,
                 channel.dropNote);
    // Nothing of the program that it was forked from is left to end properly.
    ::_exit(0);
}

// Forks a writer on channel's receiving end; its lifeline becomes channel.ended.
bool forkWriter(LogWriterChannel& channel) {
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) return false;
    net::UniqueFd ended(lifeline[0]), alive(lifeline[1]);
    // A line still in the stdio buffer must not be written by the writer too.
    std::fflush(stdout);
    pid_t writer = ::fork();
    if (writer < 0) return false;
    if (writer == 0) becomeWriter(channel, alive.get());
    // Only the writer keeps the lifeline's write end; no process forked later gets it.
    alive.reset();
    channel.ended = std::move(ended);
    channel.pid = writer;
    return true;
}

LogShared* mapShared() {
    void* page = ::mmap(nullptr, sizeof(LogShared), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : new (page) LogShared;
}

}  // namespace

LogWriterChannel logWriterStart(LogDropNote dropNote) {
    LogWriterChannel channel;
    net::UniqueFd sending, receiving;
    if (!net::seqpacketPair(&sending, &receiving)) return channel;
    size_t messageMax = sizeSendBuffer(sending.get());
    if (messageMax == 0) return channel;
    channel.shared = mapShared();
    if (channel.shared == nullptr) return channel;
    channel.receiving = std::move(receiving);
    channel.messageMax = messageMax;
    channel.dropNote = std::move(dropNote);
    if (!forkWriter(channel)) return LogWriterChannel{};
    channel.fd = std::move(sending);
    return channel;
}

bool logWriterRestart(LogWriterChannel& channel) {
    channel.pid = -1;
    return channel.receiving.valid() && forkWriter(channel);
}

// How often at most the writer tells the lines dropped: a stall that goes on and off must
// not fill the console with its notes.
constexpr std::chrono::seconds kDropNoteInterval{1};

void logWriterRun(int in, int out, size_t messageMax, LogShared* shared,
                  const LogDropNote& dropNote) {
    std::vector<char> buffer(messageMax + 1);
    size_t piece = writesNeverWait(out) ? 0 : kLogWritePiece;
    HeldBytes held(shared);
    // A writer killed in the middle of a line left it cut: it ends here, on its own line.
    if (shared && shared->midLine) held.append("\n", 1);
    bool open = true, syncing = false;
    auto noted = net::Clock::now() - kDropNoteInterval;
    while (true) {
        if (syncing && held.size() == 0) {
            net::writeAll(in, &kSyncRequest, 1);
            syncing = false;
        }
        if (!open && held.size() == 0) return;
        bool noteDue = shared && dropNote && shared->unreported > 0;
        if (noteDue && net::Clock::now() - noted >= kDropNoteInterval) {
            std::string note = dropNote(shared->unreported.exchange(0));
            held.append(note.data(), note.size());
            noted = net::Clock::now();
        }
        // While a sync is under way nothing new is taken, so that its answer comes as soon
        // as what was taken before it is written.
        bool taking = open && !syncing && held.size() < kLogHoldMax;
        pollfd p[2] = {{taking ? in : -1, POLLIN, 0}, {held.size() > 0 ? out : -1, POLLOUT, 0}};
        int wait =
            noteDue ? static_cast<int>(std::chrono::milliseconds(kDropNoteInterval).count()) : -1;
        if (::poll(p, 2, wait) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents != 0) {
            Taken taken = takeMessages(in, buffer, held);
            open = taken != Taken::End;
            syncing = taken == Taken::Sync;
        }
        // A standard output that fails (its reader is gone) loses what was held, as the
        // direct writes of each process did; lines go on being taken and dropped.
        if (p[1].revents != 0 && ((p[1].revents & POLLNVAL) || !held.writeTo(out, piece)))
            held.clear();
    }
}

bool logWriterSync(int fd, std::chrono::milliseconds timeout) {
    auto deadline = net::Clock::now() + timeout;
    auto left = [&] {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - net::Clock::now());
        return static_cast<int>(std::max<long long>(ms.count(), 0));
    };
    // A stalled writer has no room for the request either: it waits its turn, bounded too.
    while (net::sendNow(fd, &kSyncRequest, 1) < 0) {
        pollfd p{fd, POLLOUT, 0};
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || left() == 0) return false;
        ::poll(&p, 1, left());
    }
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, left());
    } while (ready < 0 && errno == EINTR);
    char answer;
    return ready == 1 && net::receiveNow(fd, &answer, 1) == 1;
}

void logWriterFinish(LogWriterChannel& channel, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    logWriterSync(channel.fd.get(), timeout);
    channel.fd.reset();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{channel.ended.get(), POLLIN, 0};
    int ready;
    do {
        ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    } while (ready < 0 && errno == EINTR);
    // Reaped here when it has ended, so that no zombie of it outlives the parent.
    if (ready == 1) ::waitpid(channel.pid, nullptr, WNOHANG);
}

bool logWriterSend(int fd, std::string_view text) {
    // One write on a seqpacket socket is one message, taken whole or refused.
    return net::writeAll(fd, text.data(), text.size());
}

RIGWARDEN_CHILD_PATH LogSent logWriterSendWithin(const LogWriterChannel& channel,
                                                 std::string_view text) {
    LogShared& shared = *channel.shared;
    auto taken = [&] {
        if (net::sendNow(channel.fd.get(), text.data(), text.size()) < 0) return false;
        if (shared.stalled) shared.stalled = false;
        return true;
    };
    // The clock is read only once the socket is full, which it seldom is.
    if (taken()) return LogSent::Taken;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LogSent::Gone;
    // While the writer stalls, a line is taken if there is room at once, else dropped: one
    // wait of kLogSendWait tells the first sender, and nobody waits again until it reads.
    auto deadline = net::Clock::now() + (shared.stalled ? net::Clock::duration{} : kLogSendWait);
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - net::Clock::now());
        if (left.count() <= 0) break;
        pollfd p{channel.fd.get(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        if (taken()) return LogSent::Taken;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return LogSent::Gone;
    }
    shared.stalled = true;
    ++shared.dropped;
    ++shared.unreported;
    return LogSent::Dropped;
}

std::string logFitMessage(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    constexpr std::string_view kColourEnd = "\x1b[0m\n";
    size_t tail = text.size() >= kColourEnd.size() &&
                          text.substr(text.size() - kColourEnd.size()) == kColourEnd
                      ? kColourEnd.size()
                      : 1;
    tail = std::min(tail, max);
    std::string fitted(text.substr(0, max - tail));
    fitted.append(text.substr(text.size() - tail));
    return fitted;
}
