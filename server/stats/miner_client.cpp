#include "stats/miner_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/console_log.h"

namespace {

// Resolves address to its first IPv4 address; false when there is none. Only a whole dotted
// IPv4 address is numeric: anything else goes to the resolver, which decides. An address with
// a zero byte inside would be cut short by the resolver, so it is refused.
bool resolveIpv4(std::string_view address, int32_t port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    if (address.find('\0') != std::string_view::npos) return false;
    std::string text(address);
    if (::inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1) return true;
    hostent* host = ::gethostbyname(text.c_str());
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr)
        return false;
    std::memcpy(&out->sin_addr, host->h_addr_list[0], sizeof out->sin_addr);
    return true;
}

}  // namespace

MinerExchange::MinerExchange(std::string address, int32_t port, std::string command,
                             std::string banner, size_t replyCap, Logging logging)
    : address_(std::move(address)),
      command_(std::move(command)),
      banner_(std::move(banner)),
      port_(port),
      replyCap_(replyCap),
      logging_(logging) {}

template <typename... Items>
void MinerExchange::log(LogLevel level, const Items&... items) {
    std::string line = ConsoleLog::format(logConsoleStyle(), level, items...);
    if (logging_ == Logging::Live)
        logEmit(line);
    else
        dialogue_.append(line);
}

void MinerExchange::start() {
    begin_ = net::Clock::now();
    if (!banner_.empty()) log(LogLevel::Info, banner_);
    log(LogLevel::Info, "IP: ", std::string_view(address_));
    log(LogLevel::Info, "Port: ", port_);
    log(LogLevel::Info, "Command: ", command_);
    sockaddr_in addr;
    if (!resolveIpv4(address_, port_, &addr)) {
        log(LogLevel::Error, "Cannot resolve address: ", std::string_view(address_));
        end();
        return;
    }
    bool done = false;
    socket_ = net::connectStart(addr, &done);
    if (!socket_.valid()) {
        log(LogLevel::Error, "Error connecting to socket!");
        end();
        return;
    }
    deadline_ = begin_ + kMinerConnectTimeout;
    if (done) connected();
}

void MinerExchange::connected() {
    log(LogLevel::Info, "Connected to the server!");
    deadline_ = net::Clock::now() + kMinerExchangeTimeout;
    // The device takes the command with its terminating zero byte; 8 bytes always fit a
    // fresh socket's send buffer, so one send is the whole of it.
    ::send(socket_.get(), command_.c_str(), command_.size() + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    log(LogLevel::Info, "Awaiting server response...");
    state_ = State::Receiving;
}

void MinerExchange::advance(short revents) {
    if (state_ == State::Connecting) {
        // A connect that failed reports POLLERR (with POLLHUP); one that worked only POLLOUT.
        if (revents == 0 || (revents & (POLLERR | POLLHUP)) != 0) {
            log(LogLevel::Error, "Error connecting to socket!");
            end();
            return;
        }
        connected();
        return;
    }
    if (state_ != State::Receiving) return;
    if (revents == 0) {
        finish("Timed out waiting for reply");
        return;
    }
    receive((revents & POLLRDHUP) != 0);
}

void MinerExchange::receive(bool peerClosed) {
    char buf[16384];
    while (reply_.size() < replyCap_) {
        size_t room = std::min(sizeof buf, replyCap_ - reply_.size());
        ssize_t n = ::recv(socket_.get(), buf, room, MSG_DONTWAIT);
        if (n > 0) {
            reply_.append(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) == room) continue;
            // The socket is drained: the reply is whole if the device has closed already,
            // else poll says when more comes. This spares a receive that would only say so.
            if (peerClosed) finish(nullptr);
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
        if (n == 0 && reply_.empty()) {
            // A device whose access list does not allow this host accepts and closes at once.
            finish("Device closed the connection without a reply");
            return;
        }
        finish(nullptr);
        return;
    }
    finish(nullptr);  // full: the rest is not read
}

void MinerExchange::finish(const char* warning) {
    if (warning) log(LogLevel::Warn, warning);
    log(LogLevel::Info, "Server: ", std::string_view(reply()));
    socket_.reset();
    log(LogLevel::Info, "-------------------------");
    end();
}

void MinerExchange::end() {
    socket_.reset();
    state_ = State::Done;
    end_ = net::Clock::now();
}

std::string MinerExchange::reply() const {
    return std::string(reply_.c_str());
}

bool runMinerExchanges(std::vector<MinerExchange>& exchanges, size_t maxInFlight,
                       const std::function<bool()>& stop) {
    std::vector<MinerExchange*> running;
    size_t next = 0;
    auto retire = [&](MinerExchange* e) {
        if (!e->dialogue().empty()) logEmit(e->dialogue());
    };
    while (next < exchanges.size() || !running.empty()) {
        while (next < exchanges.size() && running.size() < std::max<size_t>(maxInFlight, 1)) {
            if (stop && stop()) return false;
            MinerExchange& e = exchanges[next++];
            e.start();
            if (e.finished())
                retire(&e);
            else
                running.push_back(&e);
        }
        if (running.empty()) continue;
        std::vector<pollfd> fds;
        auto now = net::Clock::now();
        auto soonest = running.front()->deadline();
        for (MinerExchange* e : running) {
            fds.push_back({e->fd(), e->events(), 0});
            soonest = std::min(soonest, e->deadline());
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count();
        int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait + 1, 0)));
        if (ready < 0 && errno != EINTR) return false;
        now = net::Clock::now();
        std::vector<MinerExchange*> still;
        for (size_t i = 0; i < running.size(); ++i) {
            MinerExchange* e = running[i];
            if (fds[i].revents != 0)
                e->advance(fds[i].revents);
            else if (now >= e->deadline())
                e->advance(0);
            if (e->finished())
                retire(e);
            else
                still.push_back(e);
        }
        running.swap(still);
    }
    return true;
}

MinerExchange avalon1066Exchange(std::string address, MinerExchange::Logging logging) {
    return MinerExchange(std::move(address), kMinerApiPort, "summary", kAvalon1066Banner,
                         kMinerReplyBufferSize - 1, logging);
}
