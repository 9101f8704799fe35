// rigtalk: a line-by-line TCP client for talking by hand to a device's API port or any
// other line-oriented TCP service. It stands alone and shares no code with the server.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr size_t kMessageBufferSize = 1500;

struct SessionStats {
    int64_t bytesWritten = 0;
    int64_t bytesRead = 0;
    timeval start{};
    timeval end{};
};

// Owns the connection and closes it when the session ends.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Connects to host:port; returns the socket, or -1 when the host cannot be resolved or
// reached.
int connectTo(const char* host, int port) {
    hostent* entry = ::gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&addr.sin_addr, entry->h_addr_list[0], sizeof addr.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends every byte of text; MSG_NOSIGNAL so a closed peer gives an error, not SIGPIPE.
// Returns the bytes sent, which fall short of the text only on an error (errno tells which).
size_t sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

enum class Peer { Open, Closed, Reset };

// A device closes right after its reply, but its close may reach us a moment after the reply
// itself. A line sent in that moment arrives before the close and turns it into a reset, so a
// line that follows a reply this closely waits that long for the close first. A line typed by
// hand comes later and is never held up.
constexpr auto kReplySettleTime = std::chrono::milliseconds(100);

// Looks whether the server has ended the connection, waiting at most until settled. EPIPE is
// the kernel's word for a reset that came after the server's own close: that close counts.
Peer peerState(int fd, std::chrono::steady_clock::time_point settled) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        settled - std::chrono::steady_clock::now());
    pollfd p{fd, POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return Peer::Open;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Peer::Closed;
    if (n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peer::Open;
    return errno == EPIPE ? Peer::Closed : Peer::Reset;
}

void printSummary(const SessionStats& stats) {
    int64_t micros = (stats.end.tv_sec - stats.start.tv_sec) * 1000000LL +
                     (stats.end.tv_usec - stats.start.tv_usec);
    std::printf("********Session********\n");
    std::printf("Bytes written: %lld Bytes read: %lld\n",
                static_cast<long long>(stats.bytesWritten),
                static_cast<long long>(stats.bytesRead));
    std::printf("Elapsed time: %lld secs\n", static_cast<long long>(micros / 1000000));
    std::printf("Connection closed\n");
}

// The prompt loop. Returns the exit status of the session: 0 when it ended by "exit", end of
// input or the server's close, 1 when a send or receive failed or the server reset the
// connection without closing it first.
int runSession(int fd, SessionStats& stats) {
    char message[kMessageBufferSize + 1];
    std::string line;
    std::chrono::steady_clock::time_point settled{};
    while (true) {
        std::printf(">");
        std::fflush(stdout);
        if (!std::getline(std::cin, line)) return 0;
        Peer before = peerState(fd, settled);
        if (before == Peer::Closed) {
            std::printf("Server closed the connection\n");
            return 0;
        }
        if (before == Peer::Reset) {
            std::printf("Error reading from socket!\n");
            return 1;
        }
        if (line == "exit") {
            sendAll(fd, line);
            return 0;
        }
        size_t sent = sendAll(fd, line);
        stats.bytesWritten += static_cast<int64_t>(sent);
        if (sent < line.size()) {
            bool closed = errno == EPIPE;
            std::printf(closed ? "Server closed the connection\n" : "Error writing to socket!\n");
            return closed ? 0 : 1;
        }
        std::printf("Awaiting server response...\n");
        // A server that never answers must not hide that rigtalk is waiting for it.
        std::fflush(stdout);
        std::memset(message, 0, sizeof message);
        ssize_t n;
        do {
            n = ::recv(fd, message, kMessageBufferSize, 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0 || (n < 0 && errno == EPIPE)) {
            // The dialogue as written: the empty reply, then the end of the session.
            std::printf("Server: \nServer closed the connection\n");
            return 0;
        }
        if (n < 0) {
            std::printf("Error reading from socket!\n");
            return 1;
        }
        stats.bytesRead += n;
        settled = std::chrono::steady_clock::now() + kReplySettleTime;
        if (std::strcmp(message, "exit") == 0) {
            std::printf("Server has quit the session\n");
            return 0;
        }
        std::printf("Server: %s\n", message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: ip_address port\n");
        return 2;
    }
    int port = std::atoi(argv[2]);
    Connection connection(connectTo(argv[1], port));
    if (connection.fd() < 0) {
        std::printf("Error connecting to socket!\n");
        return 255;
    }
    std::printf("Connected to the server!\n");
    SessionStats stats;
    gettimeofday(&stats.start, nullptr);
    int status = runSession(connection.fd(), stats);
    gettimeofday(&stats.end, nullptr);
    connection.close();
    printSummary(stats);
    return status;
}
