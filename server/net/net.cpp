/*
 * Wraps the socket and file calls of the server so that partial transfers and interrupted calls
 * are handled in one place. The functions share no state: outcomes travel back through return
 * values, out parameters and errno, and descriptors that are created or received travel in
 * UniqueFd. The deadline reads all go through readUntil, which alternates poll with a non-waiting
 * recv, and lingeringClose builds on them to drain a connection before closing it. Descriptor
 * passing uses one message layout for both directions.
 */
#include "net/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/hot_path.h"

namespace net {

// The source is emptied before the old descriptor is closed, so the moved one has a single owner
// throughout.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

RIGWARDEN_CHILD_PATH int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// fd must not be the descriptor already held: that one is closed first, and the object would keep
// a dead number.
RIGWARDEN_CHILD_PATH void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// Splits whole seconds from the rest, since tv_usec must stay below one million: 1500 ms becomes 1
// s and 500000 us.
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

// The one receive loop over EINTR of the immediate and the waiting receive.
RIGWARDEN_CHILD_PATH ssize_t receiveWith(int fd, char* buf, size_t cap, int flags) {
    ssize_t n;
    do {
        n = ::recv(fd, buf, cap, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

void setTimeouts(int fd, Millis recvTimeout, Millis sendTimeout) {
    setTimeout(fd, SO_RCVTIMEO, recvTimeout);
    setTimeout(fd, SO_SNDTIMEO, sendTimeout);
}

// This option takes plain milliseconds as an unsigned int, not a timeval.
void setUserTimeout(int fd, Millis timeout) {
    unsigned int ms = static_cast<unsigned int>(timeout.count());
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

void setCork(int fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// On false, part of the data may already be out, and how much is not told. write has no per-call
// way to hold back SIGPIPE, so this relies on the process ignoring that signal, as main sets it.
RIGWARDEN_CHILD_PATH bool writeAll(int fd, const void* data, size_t len) {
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

bool writeAllAt(int fd, const void* data, size_t len, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure as well, since retrying without progress would loop forever.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

size_t sendFile(int sock, int fileFd, size_t count) {
    return sendFileRange(sock, fileFd, 0, count);
}

size_t sendFileRange(int sock, int fileFd, off_t offset, size_t count) {
    size_t sent = 0;
    while (sent < count) {
        // sendfile moves offset on by itself and leaves the file's own position alone, so only the
        // count is kept here.
        ssize_t n = ::sendfile(sock, fileFd, &offset, count - sent);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before count bytes.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

RIGWARDEN_CHILD_PATH ReadResult readUntilClose(int fd, char* buf, size_t cap,
                                               Clock::time_point deadline) {
    // The empty function switches the early end off.
    return readUntil(fd, buf, cap, deadline, {});
}

RIGWARDEN_CHILD_PATH ReadResult readUntil(int fd, char* buf, size_t cap, Clock::time_point deadline,
                                          const std::function<bool(size_t)>& enough) {
    ReadResult r;
    while (r.bytes < cap) {
        if (enough && enough(r.bytes)) {
            r.end = ReadEnd::Enough;
            return r;
        }
        // The cast drops fractions, so less than 1 ms left counts as timed out rather than polling
        // with a zero wait.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            r.end = ReadEnd::TimedOut;
            return r;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // The result still holds its initial end, Failed, along with the bytes read so far.
        if (ready < 0 && errno != EINTR) return r;
        if (ready <= 0) continue;  // the deadline check above decides
        // poll can report data that recv then does not find; without MSG_DONTWAIT such a recv
        // could block past the deadline.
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
    // The last piece may have filled the buffer and completed the message at once, so enough is
    // asked again before calling it Full.
    r.end = enough && enough(r.bytes) ? ReadEnd::Enough : ReadEnd::Full;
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
    // The usual case: the handshake goes on in the background.
    if (errno == EINPROGRESS) return fd;
    // The failed socket is closed as fd goes out of scope.
    return UniqueFd();
}

RIGWARDEN_CHILD_PATH ssize_t sendNow(int fd, const void* data, size_t len) {
    ssize_t n;
    do {
        n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

RIGWARDEN_CHILD_PATH ssize_t receiveNow(int fd, char* buf, size_t cap) {
    return receiveWith(fd, buf, cap, MSG_DONTWAIT);
}

// An interrupted wait starts again with the full receive timeout.
RIGWARDEN_CHILD_PATH ssize_t receiveFirst(int fd, char* buf, size_t cap) {
    return receiveWith(fd, buf, cap, 0);
}

// Reading SO_ERROR also clears it, so a second call gives 0. If the query itself fails, its errno
// is returned, so a bad descriptor does not pass for success.
int pendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// A failed query, such as on a descriptor that is no socket, counts as not listening.
bool isListening(int fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

// The arguments are touched only on success, when anything they held is closed.
bool seqpacketPair(UniqueFd* first, UniqueFd* second) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    first->reset(fds[0]);
    second->reset(fds[1]);
    return true;
}

void setSendBuffer(int fd, int bytes) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

namespace {

// Room for the one descriptor a message carries.
struct DescriptorControl {
    // CMSG_SPACE covers the header, the descriptor and padding; the alignment is needed because
    // the CMSG macros access these bytes as a cmsghdr.
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))] = {};
};

// The result points into part and control, so both must outlive its use.
msghdr messageOf(iovec* part, DescriptorControl* control) {
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = 1;
    message.msg_control = control->bytes;
    message.msg_controllen = sizeof control->bytes;
    return message;
}

}  // namespace

// len must be at least 1, since receiveDescriptor takes an empty message for a closed peer. The
// sender keeps its own descriptor open; the receiver gets a duplicate.
bool sendDescriptor(int sock, int passed, const void* data, size_t len) {
    iovec part{const_cast<void*>(data), len};
    DescriptorControl control;
    msghdr message = messageOf(&part, &control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    ssize_t n;
    do {
        n = ::sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len);
}

// The message's bytes are read only to receive it and are then discarded.
UniqueFd receiveDescriptor(int sock, bool* closed) {
    char data[64];
    iovec part{data, sizeof data};
    DescriptorControl control;
    msghdr message = messageOf(&part, &control);
    ssize_t n;
    do {
        n = ::recvmsg(sock, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    *closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    UniqueFd passed;
    // The control data means something only after a successful receive, hence n > 0 in the
    // condition.
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); n > 0 && h != nullptr;
         h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        int fd;
        std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
        // Owned at once, so a further descriptor would close this one instead of leaking it.
        passed.reset(fd);
    }
    return passed;
}

// A peer that has shut down only its sending side counts as closed too. POLLHUP and POLLERR are
// reported without being requested.
bool peerHasClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

RIGWARDEN_CHILD_PATH void lingeringClose(UniqueFd& fd, Millis linger) {
    if (!fd.valid()) return;
    ::shutdown(fd.get(), SHUT_WR);
    char scratch[4096];
    // A client closes as soon as it has the response: its end comes within the first wait,
    // which needs no clock (a connection child reads none otherwise). One that sends on is read
    // for another linger at most, from its first bytes.
    pollfd p{fd.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(linger.count()));
    } while (ready < 0 && errno == EINTR);
    // Closing with unread input makes TCP send a reset, which can destroy response data the peer
    // has not read yet; so input is drained first.
    if (ready > 0) {
        ssize_t n = receiveNow(fd.get(), scratch, sizeof scratch);
        // An end or a real error goes straight to the close; readiness without data is treated
        // like data.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            auto deadline = Clock::now() + linger;
            ReadResult r;
            // Full only means scratch was filled, so it is overwritten and reading goes on. The
            // deadline is set once, outside the loop, so a steady sender cannot extend it.
            do {
                r = readUntilClose(fd.get(), scratch, sizeof scratch, deadline);
            } while (r.end == ReadEnd::Full);
        }
    }
    fd.reset();
}

}  // namespace net
