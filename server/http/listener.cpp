#include "http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "http/connection.h"
#include "log/console_log.h"
#include "stats/poller.h"

namespace {

// How long the loop rests after running out of descriptors or memory.
constexpr long kResourcePauseNanos = 50L * 1000 * 1000;

int openListeningSocket(int32_t port) {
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
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ConsoleLog::crit("In bind");
        ::close(fd);
        std::exit(1);
    }
    if (::listen(fd, kListenBacklog) < 0) {
        ConsoleLog::crit("In listen");
        std::exit(1);
    }
    return fd;
}

// The port the socket is bound to: differs from the one asked for when that was 0.
int32_t boundPort(int fd, int32_t requested) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return requested;
    return ntohs(addr.sin_port);
}

void handleAcceptError(int err) {
    AcceptErrorAction action = classifyAcceptError(err);
    if (action == AcceptErrorAction::Fatal) {
        ConsoleLog::crit("In accept");
        std::exit(1);
    }
    ConsoleLog::error("In accept");
    if (action == AcceptErrorAction::Pause) {
        timespec pause{0, kResourcePauseNanos};
        nanosleep(&pause, nullptr);
    }
}

// What puts writes for the banner: the text, which starts and ends with a line end, and the
// line end that puts adds.
constexpr std::string_view kBanner = "\n+++++++ Waiting for new connection ++++++++\n\n";

// The parent's progress texts go straight to standard output in one write under the log's
// lock, not through the stdio buffer: nothing is ever pending at a fork (so no child can write the
// texts again), the banner shows while the parent waits, and the parent dirties no stdio pages
// after each fork, which a copy-on-write fork would make it copy every time.
void writeProgress(pid_t child) {
    char text[128];
    constexpr std::string_view kHead = ">>>>>>>>>>Parent create child with pid: ";
    constexpr std::string_view kTail = " <<<<<<<<<";
    char* p = std::copy(kHead.begin(), kHead.end(), text);
    p = std::to_chars(p, text + sizeof text - kTail.size() - kBanner.size(), child).ptr;
    p = std::copy(kTail.begin(), kTail.end(), p);
    p = std::copy(kBanner.begin(), kBanner.end(), p);
    logEmit(std::string_view(text, static_cast<size_t>(p - text)));
}

// Reaps every child that has ended; the poller's end starts a new one.
void reapChildren(PollerSupervisor& poller) {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
        if (poller.owns(pid)) poller.onExit(pid, status);
}

// Waits until a connection can be accepted, taking the poller's snapshots meanwhile and
// reaping at least once a second, so that an ended poller is replaced within that time.
void waitForConnection(int listenFd, PollerSupervisor& poller) {
    while (true) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {poller.channel(), POLLIN, 0}};
        int ready = ::poll(fds, 2, 1000);
        reapChildren(poller);
        if (ready > 0 && fds[1].revents != 0) poller.onReadable();
        if (ready > 0 && fds[0].revents != 0) return;
    }
}

[[noreturn]] void runChild(int listenFd, int connection) {
    // The child never accepts; holding the listening socket would only keep the port busy
    // after the parent has gone.
    ::close(listenFd);
    serveConnection(net::UniqueFd(connection));
    std::exit(0);
}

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

void runHttpServer(int32_t port) {
    int listenFd = openListeningSocket(port);
    ConsoleLog::info("HTTP server started on: http://127.0.0.1:", boundPort(listenFd, port));
    logEmit(kBanner);
    PollerSupervisor poller;
    poller.start();
    sockaddr_in peer{};
    while (true) {
        waitForConnection(listenFd, poller);
        socklen_t peerLength = sizeof peer;
        int connection = ::accept(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (connection < 0) {
            handleAcceptError(errno);
            continue;
        }
        // Nothing is pending in stdout here: log lines flush it before their own write, and the
        // progress texts bypass it. So no flush is needed for the child to start clean.
        pid_t pid = ::fork();
        if (pid < 0) {
            ConsoleLog::error("Error on fork");
            ::close(connection);
            continue;
        }
        if (pid == 0) runChild(listenFd, connection);
        writeProgress(pid);
        ::close(connection);
    }
}
