#include "log/log_writer.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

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
    size_t size() const { return bytes_.size() - start_; }
    void append(const char* data, size_t length) { bytes_.append(data, length); }
    // Writes up to piece bytes (all when piece is 0); false when out failed.
    bool writeTo(int out, size_t piece) {
        size_t length = piece == 0 ? size() : std::min(piece, size());
        ssize_t n = ::write(out, bytes_.data() + start_, length);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        start_ += static_cast<size_t>(n);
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
    std::string bytes_;
    size_t start_ = 0;
};

// Takes every message waiting on in, until the hold is full. False once every sender has
// closed its end.
bool takeMessages(int in, std::vector<char>& buffer, HeldBytes& held) {
    while (held.size() < kLogHoldMax) {
        ssize_t n = ::recv(in, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            held.append(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        // Senders never send an empty message, so 0 is the end of the last sender.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

[[noreturn]] void becomeWriter(int in, size_t messageMax) {
    ::prctl(PR_SET_NAME, "rigwarden-log", 0, 0, 0);
    // A reader of standard output that goes away must fail a write, not end the writer.
    std::signal(SIGPIPE, SIG_IGN);
    logWriterRun(in, STDOUT_FILENO, messageMax);
    // Nothing of the program that it was forked from is left to end properly.
    ::_exit(0);
}

}  // namespace

LogWriterChannel logWriterStart() {
    LogWriterChannel channel;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return channel;
    net::UniqueFd sending(ends[0]), receiving(ends[1]);
    size_t messageMax = sizeSendBuffer(sending.get());
    if (messageMax == 0) return channel;
    // A line still in the stdio buffer must not be written by the writer too.
    std::fflush(stdout);
    pid_t first = ::fork();
    if (first < 0) return channel;
    if (first == 0) {
        sending.reset();
        // The writer is the grandchild: the parent reaps the child at once and has no
        // process of its own that it must not count among its connection children.
        pid_t writer = ::fork();
        if (writer == 0) becomeWriter(receiving.get(), messageMax);
        ::_exit(writer < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return channel;
    channel.fd = std::move(sending);
    channel.messageMax = messageMax;
    return channel;
}

void logWriterRun(int in, int out, size_t messageMax) {
    std::vector<char> buffer(messageMax + 1);
    size_t piece = writesNeverWait(out) ? 0 : kLogWritePiece;
    HeldBytes held;
    bool open = true;
    while (open || held.size() > 0) {
        pollfd p[2] = {{open && held.size() < kLogHoldMax ? in : -1, POLLIN, 0},
                       {held.size() > 0 ? out : -1, POLLOUT, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents != 0) open = takeMessages(in, buffer, held);
        // A standard output that fails (its reader is gone) loses what was held, as the
        // direct writes of each process did; lines go on being taken and dropped.
        if (p[1].revents != 0 && ((p[1].revents & POLLNVAL) || !held.writeTo(out, piece)))
            held.clear();
    }
}

bool logWriterSend(int fd, std::string_view text) {
    while (true) {
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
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
