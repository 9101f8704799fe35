#include "net/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

void setTimeout(int fd, int option, Millis d) {
    timeval tv = toTimeval(d);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void setTimeouts(int fd, Millis recvTimeout, Millis sendTimeout) {
    setTimeout(fd, SO_RCVTIMEO, recvTimeout);
    setTimeout(fd, SO_SNDTIMEO, sendTimeout);
}

void setUserTimeout(int fd, Millis timeout) {
    unsigned int ms = static_cast<unsigned int>(timeout.count());
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

void setCork(int fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

bool writeAll(int fd, const void* data, size_t len) {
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

size_t sendFile(int sock, int fileFd, size_t count) {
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

ReadResult readUntilClose(int fd, char* buf, size_t cap, Clock::time_point deadline) {
    ReadResult r;
    while (r.bytes < cap) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            r.end = ReadEnd::TimedOut;
            return r;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return r;
        if (ready <= 0) continue;  // the deadline check above decides
        ssize_t n = ::recv(fd, buf + r.bytes, cap - r.bytes, MSG_DONTWAIT);
        if (n == 0) {
            r.end = ReadEnd::Closed;
            return r;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            r.end = ReadEnd::Failed;
            return r;
        }
        r.bytes += static_cast<size_t>(n);
    }
    r.end = ReadEnd::Full;
    return r;
}

UniqueFd connectStart(const sockaddr_in& addr, bool* connected) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    *connected = false;
    if (!fd.valid()) return fd;
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        *connected = true;
        return fd;
    }
    if (errno == EINPROGRESS) return fd;
    return UniqueFd();
}

bool peerHasClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void lingeringClose(UniqueFd& fd, Millis linger) {
    if (!fd.valid()) return;
    ::shutdown(fd.get(), SHUT_WR);
    char scratch[4096];
    auto deadline = Clock::now() + linger;
    ReadResult r;
    do {
        r = readUntilClose(fd.get(), scratch, sizeof scratch, deadline);
    } while (r.end == ReadEnd::Full);
    fd.reset();
}

}  // namespace net
