#include "stats/miner_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

#include "log/console_log.h"

namespace {

static_assert(EPOLLIN == 0x001 && EPOLLOUT == 0x004 && EPOLLERR == 0x008 && EPOLLHUP == 0x010 &&
                  EPOLLRDHUP == 0x2000,
              "the exchange's events are used with poll and epoll alike");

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
                             std::string banner, Limits limits, Logging logging)
    : address_(std::move(address)),
      command_(std::move(command)),
      banner_(std::move(banner)),
      port_(port),
      limits_(limits),
      logging_(logging) {}

template <typename... Items>
void MinerExchange::log(LogLevel level, const Items&... items) {
    if (logging_ == Logging::Quiet) return;
    logEmit(ConsoleLog::format(logConsoleStyle(), level, items...));
}

uint32_t MinerExchange::events() const {
    return state_ == State::Receiving ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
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
        failure_ = ExchangeFailure::NameNotResolved;
        end();
        return;
    }
    bool done = false;
    socket_ = net::connectStart(addr, &done);
    if (!socket_.valid()) {
        connectFailed(
            errno == ECONNREFUSED ? ExchangeFailure::Refused : ExchangeFailure::ConnectFailed,
            errno);
        return;
    }
    deadline_ = begin_ + kMinerConnectTimeout;
    if (done) connected();
}

void MinerExchange::connectFailed(ExchangeFailure failure, int err) {
    log(LogLevel::Error, "Error connecting to socket!");
    failure_ = failure;
    connectErrno_ = failure == ExchangeFailure::ConnectFailed ? err : 0;
    end();
}

void MinerExchange::connected() {
    log(LogLevel::Info, "Connected to the server!");
    deadline_ = limits_.wholeExchange ? begin_ + kMinerExchangeTimeout
                                      : net::Clock::now() + kMinerExchangeTimeout;
    // The device takes the command with its terminating zero byte; a few dozen bytes always
    // fit a fresh socket's send buffer, so one send is the whole of it.
    net::sendNow(socket_.get(), command_.c_str(), command_.size() + 1);
    log(LogLevel::Info, "Awaiting server response...");
    state_ = State::Receiving;
}

void MinerExchange::advance(uint32_t revents) {
    if (state_ == State::Connecting) {
        if (revents == 0) return connectFailed(ExchangeFailure::ConnectTimedOut, 0);
        // A connect that failed reports EPOLLERR (with EPOLLHUP); one that worked only EPOLLOUT.
        if ((revents & (EPOLLERR | EPOLLHUP)) != 0) {
            int err = net::pendingError(socket_.get());
            return connectFailed(
                err == ECONNREFUSED ? ExchangeFailure::Refused : ExchangeFailure::ConnectFailed,
                err);
        }
        connected();
        return;
    }
    if (state_ != State::Receiving) return;
    if (revents == 0) {
        // The statistics route keeps what came before the bound; the poller only trusts a
        // reply that the device ended itself.
        bool keep = !limits_.wholeExchange && !reply_.empty();
        finish(keep ? ExchangeFailure::None : ExchangeFailure::ReplyTimedOut,
               "Timed out waiting for reply");
        return;
    }
    receive((revents & EPOLLRDHUP) != 0);
}

void MinerExchange::receive(bool peerClosed) {
    char buf[16384];
    while (reply_.size() < limits_.replyCap) {
        size_t room = std::min(sizeof buf, limits_.replyCap - reply_.size());
        ssize_t n = net::receiveNow(socket_.get(), buf, room);
        if (n > 0) {
            reply_.append(buf, static_cast<size_t>(n));
            // The device ends its reply with a zero byte; waiting for its close as well would
            // only cost time.
            if (limits_.replyEnd == ReplyEnd::ZeroByte &&
                std::memchr(buf, '\0', static_cast<size_t>(n)))
                return finish(ExchangeFailure::None, nullptr);
            if (static_cast<size_t>(n) == room) continue;
            // The socket is drained: the reply is whole if the device has closed already,
            // else the wait says when more comes. This spares a receive that would only say so.
            if (peerClosed) closed(false);
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
        closed(n < 0);
        return;
    }
    // Full: the rest is not read.
    if (limits_.replyEnd == ReplyEnd::ZeroByte)
        return finish(ExchangeFailure::ReplyTooLong, "Reply too long");
    finish(ExchangeFailure::None, nullptr);
}

void MinerExchange::closed(bool reset) {
    if (reply_.empty()) {
        // A device whose access list does not allow this host accepts and closes at once.
        finish(ExchangeFailure::ClosedWithoutReply, "Device closed the connection without a reply");
        return;
    }
    // A device that closes or resets before the end its type gives its replies sent only part
    // of one, which would read as a device without the figures that were cut off.
    bool whole = !limits_.replyEnd || (*limits_.replyEnd == ReplyEnd::Close && !reset);
    if (!whole) return finish(ExchangeFailure::ReplyCutShort, "Reply cut short");
    finish(ExchangeFailure::None, nullptr);
}

void MinerExchange::finish(ExchangeFailure failure, const char* warning) {
    failure_ = failure;
    if (warning) log(LogLevel::Warn, warning);
    log(LogLevel::Info, "Server: ", reply());
    socket_.reset();
    log(LogLevel::Info, "-------------------------");
    end();
}

void MinerExchange::end() {
    socket_.reset();
    state_ = State::Done;
    end_ = net::Clock::now();
    endedAt_ = std::chrono::system_clock::now();
}

std::string_view MinerExchange::reply() const {
    return std::string_view(reply_.c_str());
}

void MinerExchange::releaseReply() {
    std::string().swap(reply_);
}

namespace {

// The exchanges under way, waited on with one epoll set and one heap of deadlines.
class ExchangeDriver {
  public:
    ExchangeDriver(std::vector<MinerExchange>& exchanges, const std::function<void(size_t)>& ended)
        : exchanges_(exchanges), ended_(ended) {}
    bool ready() const { return epoll_.valid(); }
    size_t running() const { return running_; }

    // Starts exchange i and waits on it unless it ended at once.
    void start(size_t i) {
        MinerExchange& e = exchanges_[i];
        e.start();
        if (e.finished()) return retire(e);
        epoll_event event{e.events(), {}};
        event.data.u64 = i;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, e.fd(), &event) != 0) {
            e.advance(0);  // cannot be waited on: ends as if its bound had passed
            return retire(e);
        }
        ++running_;
        deadlines_.push({e.deadline(), i});
    }

    // Waits for the next event or deadline and moves the exchanges concerned on.
    bool step() {
        epoll_event events[256];
        int n = ::epoll_wait(epoll_.get(), events, 256, waitMillis());
        if (n < 0 && errno != EINTR) return false;
        for (int k = 0; k < n; ++k) {
            size_t i = static_cast<size_t>(events[k].data.u64);
            MinerExchange& e = exchanges_[i];
            if (!e.finished()) moved(i, events[k].events);
        }
        expire();
        return true;
    }

  private:
    struct Due {
        net::Clock::time_point when;
        size_t index;
        bool operator>(const Due& other) const { return when > other.when; }
    };

    void moved(size_t i, uint32_t revents) {
        MinerExchange& e = exchanges_[i];
        uint32_t events = e.events();
        auto deadline = e.deadline();
        e.advance(revents);
        if (e.finished()) {
            --running_;
            return retire(e);
        }
        if (e.deadline() != deadline) deadlines_.push({e.deadline(), i});
        if (e.events() != events) {
            epoll_event event{e.events(), {}};
            event.data.u64 = i;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, e.fd(), &event);
        }
    }

    // Ends every exchange whose deadline has passed; stale entries (of exchanges that ended
    // or moved their deadline) are dropped on the way.
    void expire() {
        auto now = net::Clock::now();
        while (!deadlines_.empty() && deadlines_.top().when <= now) {
            Due due = deadlines_.top();
            deadlines_.pop();
            MinerExchange& e = exchanges_[due.index];
            if (e.finished() || e.deadline() != due.when) continue;
            moved(due.index, 0);
        }
    }

    int waitMillis() {
        while (!deadlines_.empty()) {
            const Due& due = deadlines_.top();
            const MinerExchange& e = exchanges_[due.index];
            if (e.finished() || e.deadline() != due.when) {
                deadlines_.pop();
                continue;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(due.when - net::Clock::now());
            return static_cast<int>(std::max<long long>(left.count(), 0));
        }
        return -1;
    }

    void retire(MinerExchange& e) {
        if (ended_) ended_(static_cast<size_t>(&e - exchanges_.data()));
    }

    std::vector<MinerExchange>& exchanges_;
    const std::function<void(size_t)>& ended_;
    net::UniqueFd epoll_{::epoll_create1(EPOLL_CLOEXEC)};
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> deadlines_;
    size_t running_ = 0;
};

}  // namespace

bool runMinerExchanges(std::vector<MinerExchange>& exchanges, size_t maxInFlight,
                       const std::function<bool()>& stop,
                       const std::function<void(size_t)>& ended) {
    ExchangeDriver driver(exchanges, ended);
    if (!driver.ready()) return false;
    size_t next = 0;
    while (next < exchanges.size() || driver.running() > 0) {
        while (next < exchanges.size() && driver.running() < std::max<size_t>(maxInFlight, 1)) {
            if (stop && stop()) return false;
            driver.start(next++);
        }
        if (driver.running() > 0 && !driver.step()) return false;
    }
    return true;
}

MinerExchange statsExchange(std::string address, const DeviceType& type) {
    return MinerExchange(std::move(address), type.port, "summary", std::string(type.banner),
                         MinerExchange::Limits{}, MinerExchange::Logging::Live);
}

MinerExchange pollExchange(std::string address, const DeviceType& type) {
    MinerExchange::Limits limits;
    limits.replyCap = kPollReplyCap;
    limits.wholeExchange = true;
    limits.replyEnd = type.replyEnd;
    return MinerExchange(std::move(address), type.port, std::string(type.pollCommand), "", limits,
                         MinerExchange::Logging::Quiet);
}
