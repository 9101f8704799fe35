#include "net/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace net {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

timeval toTimeval(Millis d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

bool setTimeout(int fd, int option, Millis d) {
    timeval tv = toTimeval(d);
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Time left until deadline, never below one millisecond: a zero timeout would mean
// "wait for ever" to the socket layer.
Millis remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left < Millis(1) ? Millis(1) : left;
}

}  // namespace

bool netSetTimeouts(int fd, Millis recvTimeout, Millis sendTimeout) {
    return setTimeout(fd, SO_RCVTIMEO, recvTimeout) && setTimeout(fd, SO_SNDTIMEO, sendTimeout);
}

bool netSetUserTimeout(int fd, Millis timeout) {
    unsigned int ms = static_cast<unsigned int>(timeout.count());
    return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0;
}

bool netSetCork(int fd, bool on) {
    int value = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

bool netWriteAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

size_t netSendFile(int sock, int fileFd, size_t count) {
    off_t offset = 0;
    size_t sent = 0;
    while (sent < count) {
        ssize_t n = ::sendfile(sock, fileFd, &offset, count - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

ReadResult netReadUntilClose(int fd, char* buf, size_t cap, Clock::time_point deadline) {
    // The receive timeout is set anew only once it has aged by kTimeoutSlack, which saves a
    // system call per receive and lets the deadline pass by at most that slack.
    constexpr Millis kTimeoutSlack{50};
    ReadResult r;
    Clock::time_point timeoutSetAt{};
    while (r.bytes < cap) {
        auto now = Clock::now();
        if (now >= deadline) {
            r.end = ReadEnd::TimedOut;
            return r;
        }
        if (now - timeoutSetAt >= kTimeoutSlack) {
            setTimeout(fd, SO_RCVTIMEO, remaining(deadline));
            timeoutSetAt = now;
        }
        ssize_t n = ::recv(fd, buf + r.bytes, cap - r.bytes, 0);
        if (n == 0) {
            r.end = ReadEnd::Closed;
            return r;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                timeoutSetAt = {};  // the deadline check above decides
                continue;
            }
            r.end = ReadEnd::Failed;
            return r;
        }
        r.bytes += static_cast<size_t>(n);
    }
    r.end = ReadEnd::Full;
    return r;
}

UniqueFd netConnectWithin(const sockaddr_in& addr, Millis timeout) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    // A blocking connect honours the send timeout (socket(7)): two calls instead of the
    // non-blocking connect, poll and error check. The timeout stays for the first sends.
    if (!setTimeout(fd.get(), SO_SNDTIMEO, timeout)) return UniqueFd();
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EINPROGRESS) errno = ETIMEDOUT;
        return UniqueFd();
    }
    return fd;
}

void netLingeringClose(UniqueFd& fd, Millis linger) {
    if (!fd.valid()) return;
    ::shutdown(fd.get(), SHUT_WR);
    char scratch[4096];
    auto deadline = Clock::now() + linger;
    ReadResult r;
    do {
        r = netReadUntilClose(fd.get(), scratch, sizeof scratch, deadline);
    } while (r.end == ReadEnd::Full);
    fd.reset();
}

}  // namespace net
