// rigtalk: a line-by-line TCP client for talking by hand to a device's API port or any
// other line-oriented TCP service. It stands alone and shares no code with the server.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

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

// The length of the valid UTF-8 sequence that starts text, 0 when it starts none (overlong
// forms, surrogates and code points above U+10FFFF are not valid).
size_t utf8Length(std::string_view text) {
    unsigned char lead = static_cast<unsigned char>(text[0]);
    struct Form {
        unsigned char first, last;  // lead bytes
        unsigned char length;
        unsigned char low, high;  // bounds of the byte after the lead
    };
    static const Form kForms[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    for (const Form& form : kForms) {
        if (lead < form.first || lead > form.last) continue;
        if (text.size() < form.length) return 0;
        auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
        if (at(1) < form.low || at(1) > form.high) return 0;
        for (size_t i = 2; i < form.length; ++i)
            if (at(i) < 0x80 || at(i) > 0xBF) return 0;
        return form.length;
    }
    return 0;
}

void appendHex(std::string& out, unsigned char c) {
    static const char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
}

// A reply as a terminal may show it: a server must not retitle, clear or recolour the
// operator's terminal, nor hide what follows a zero byte. Control bytes other than line end
// and tab (C0, DEL, and the C1 controls U+0080 to U+009F, or such bytes outside a valid
// UTF-8 sequence) are shown as rigwarden's console shows them: \r, or \xHH for each byte.
std::string escapeForTerminal(std::string_view reply) {
    std::string out;
    for (size_t i = 0; i < reply.size();) {
        unsigned char c = static_cast<unsigned char>(reply[i]);
        size_t length = c < 0x80 ? 1 : utf8Length(reply.substr(i));
        bool control =
            c < 0x20 || c == 0x7F || (length == 0 && c <= 0x9F) ||
            (length == 2 && c == 0xC2 && static_cast<unsigned char>(reply[i + 1]) <= 0x9F);
        if (c == '\n' || c == '\t') control = false;
        length = std::max<size_t>(length, 1);
        for (size_t k = 0; k < length; ++k) {
            unsigned char b = static_cast<unsigned char>(reply[i + k]);
            if (!control)
                out += static_cast<char>(b);
            else if (b == '\r')
                out += "\\r";
            else
                appendHex(out, b);
        }
        i += length;
    }
    return out;
}

// Writes one reply: on a terminal every byte received, control bytes escaped; through a pipe
// or into a file the text as received up to its first zero byte, as scripts expect it.
void printReply(const char* message, size_t length, bool terminal) {
    if (terminal)
        std::printf("Server: %s\n", escapeForTerminal(std::string_view(message, length)).c_str());
    else
        std::printf("Server: %s\n", message);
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
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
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
        printReply(message, static_cast<size_t>(n), terminal);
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
