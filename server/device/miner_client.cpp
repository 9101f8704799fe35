#include "device/miner_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>
#include <system_error>
#include <thread>

#include "log/console_log.h"

namespace {

static_assert(EPOLLIN == 0x001 && EPOLLOUT == 0x004 && EPOLLERR == 0x008 && EPOLLHUP == 0x010 &&
                  EPOLLRDHUP == 0x2000,
              "the exchange's events are used with poll and epoll alike");

// Reads address as a dotted IPv4 address. Only a whole dotted IPv4 address is numeric:
// anything else goes to the resolver, which decides.
bool numericIpv4(const std::string& address, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    return ::inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

}  // namespace

MinerExchange::MinerExchange(SharedText address, int32_t port, std::string command,
                             std::string banner, Limits limits, Logging logging)
    : address_(std::move(address)),
      wire_(command.append(1, '\0')),
      banner_(banner),
      port_(port),
      limits_(limits),
      logging_(logging) {}

template <typename... Items>
void MinerExchange::log(LogLevel level, const Items&... items) {
    if (logging_ == Logging::Quiet) return;
    dialogue_.append(ConsoleLog::format(logConsoleStyle(), level, items...));
}

uint32_t MinerExchange::events() const {
    if (lookup_) return EPOLLIN;
    return state_ == State::Receiving ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
}

void MinerExchange::start() {
    begin_ = net::Clock::now();
    if (!banner_.empty()) log(LogLevel::Info, banner_.view());
    log(LogLevel::Info, "IP: ", std::string_view(address_));
    log(LogLevel::Info, "Port: ", port_);
    log(LogLevel::Info, "Command: ", command());
    sockaddr_in addr;
    // An address with a zero byte inside would be cut short by the resolver, so it is refused.
    std::string address(address_.view());
    if (address.find('\0') != std::string::npos) return nameNotResolved();
    if (numericIpv4(address, &addr)) return connectTo(addr);
    lookup_ = NameLookup::start(address);
    deadline_ = begin_ + kNameLookupTimeout;
}

void MinerExchange::nameNotResolved() {
    log(LogLevel::Error, "Cannot resolve address: ", std::string_view(address_));
    failure_ = ExchangeFailure::NameNotResolved;
    end();
}

void MinerExchange::connectTo(const sockaddr_in& address) {
    sockaddr_in addr = address;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    connectBegin_ = net::Clock::now();
    bool done = false;
    // The look-up's descriptor is let go only after the socket exists, so that a driver never
    // sees the new socket under the number of the descriptor it waited on.
    net::UniqueFd socket = net::connectStart(addr, &done);
    int err = errno;
    lookup_.reset();
    socket_ = std::move(socket);
    if (!socket_.valid()) {
        connectFailed(
            err == ECONNREFUSED ? ExchangeFailure::Refused : ExchangeFailure::ConnectFailed, err);
        return;
    }
    deadline_ = connectBegin_ + limits_.connectTimeout;
    if (done)
        connected();
    else
        sendEarly();
}

// On loopback and on a near network the handshake is mostly over by the time connect returns:
// the command sent at once spares a wait that would only say so. A connect still under way
// refuses it with EAGAIN, and the wait goes on as before; one that failed already gives its
// error to the send, which takes it from the socket, so it is judged here.
void MinerExchange::sendEarly() {
    if (net::sendNow(socket_.get(), wire_.data(), wire_.size()) >= 0) return connected(true);
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    connectFailed(err == ECONNREFUSED ? ExchangeFailure::Refused : ExchangeFailure::ConnectFailed,
                  err);
}

void MinerExchange::connectFailed(ExchangeFailure failure, int err) {
    log(LogLevel::Error, "Error connecting to socket!");
    failure_ = failure;
    connectErrno_ = failure == ExchangeFailure::ConnectFailed ? err : 0;
    end();
}

void MinerExchange::connected(bool commandSent) {
    log(LogLevel::Info, "Connected to the server!");
    deadline_ = limits_.wholeExchange ? connectBegin_ + limits_.exchangeTimeout
                                      : net::Clock::now() + limits_.exchangeTimeout;
    // The device takes the command with its terminating zero byte; a few dozen bytes always
    // fit a fresh socket's send buffer, so one send is the whole of it.
    if (!commandSent) net::sendNow(socket_.get(), wire_.data(), wire_.size());
    log(LogLevel::Info, "Awaiting server response...");
    state_ = State::Receiving;
}

uint32_t MinerExchange::pendingEvents() const {
    pollfd p{socket_.get(), static_cast<short>(events()), 0};
    return ::poll(&p, 1, 0) == 1 ? static_cast<uint16_t>(p.revents) : 0;
}

void MinerExchange::advance(uint32_t revents) {
    if (lookup_) {
        if (revents == 0) {
            log(LogLevel::Error, "Name look-up timed out: ", std::string_view(address_));
            failure_ = ExchangeFailure::NameLookupTimedOut;
            lookup_.reset();
            return end();
        }
        sockaddr_in addr;
        bool found = lookup_->result(&addr);
        if (!found) {
            lookup_.reset();
            return nameNotResolved();
        }
        return connectTo(addr);
    }
    if (revents == 0 && state_ != State::Done) {
        // A busy loop may see a deadline pass before it reaches an event the socket already
        // had (a connect completed, a reply arrived): the socket's own state decides, so that
        // no exchange is judged by a bound it did not use up.
        State before = state_;
        if (uint32_t ready = pendingEvents(); ready != 0) {
            advance(ready);
            if (state_ != before) return;  // moved on: a new bound, or the end
        }
        if (state_ == State::Connecting) {
            // A connect the peer refused or the network failed says so in its own error.
            if (int err = net::pendingError(socket_.get()); err != 0)
                return connectFailed(
                    err == ECONNREFUSED ? ExchangeFailure::Refused : ExchangeFailure::ConnectFailed,
                    err);
        }
    }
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
    // The dialogue goes to the console as one message: its lines stay together and in order,
    // and a device costs one hand-over to the writer, not one per line.
    if (!dialogue_.empty()) {
        logEmit(dialogue_);
        std::string().swap(dialogue_);
    }
    socket_.reset();
    // A reply waits for its reader beside thousands of others in a large fleet: it keeps its
    // own size, not the room its growth left (up to twice that).
    if (reply_.capacity() > reply_.size() + reply_.size() / 4) reply_.shrink_to_fit();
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

// Exchanges started between two waits: a loopback connect costs about 170 us, so a slice is
// about 10 ms of starting before the ready ones are served again.
constexpr size_t kStartSlice = 64;
// Connects under way at once, whatever the descriptors allow: one loop serves some 5 000
// connects a second, so these are served well within the connect bound even when every one
// completes at once. Exchanges past their connect (a hung device waiting out its bound) do not
// count, so hung devices do not narrow the window.
constexpr size_t kMaxConnecting = 4096;

// The exchanges under way, waited on with one epoll set and one heap of deadlines.
class ExchangeDriver {
  public:
    ExchangeDriver(std::vector<MinerExchange>& exchanges, const std::function<void(size_t)>& ended)
        : exchanges_(exchanges), ended_(ended) {}
    bool ready() const { return epoll_.valid(); }
    size_t running() const { return running_; }
    size_t connecting() const { return connecting_; }

    // Starts exchange i and waits on it unless it ended at once.
    void start(size_t i) {
        MinerExchange& e = exchanges_[i];
        e.start();
        if (e.finished()) return retire(e);
        epoll_event event{e.events(), {}};
        event.data.u64 = i;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, e.fd(), &event) != 0) {
            // Cannot be waited on: ends as if its bounds had passed.
            while (!e.finished()) e.advance(0);
            return retire(e);
        }
        ++running_;
        if (e.connecting()) ++connecting_;
        deadlines_.push({e.deadline(), i});
    }

    // Waits for the next event or deadline (not at all when now), moves on every exchange
    // that is ready, and only then ends those whose deadline has passed.
    // At most cap milliseconds when cap is not negative.
    bool step(bool now, int cap = -1) {
        epoll_event events[256];
        int wait = now ? 0 : waitMillis();
        if (cap >= 0 && (wait < 0 || wait > cap)) wait = cap;
        while (true) {
            int n = ::epoll_wait(epoll_.get(), events, 256, wait);
            if (n < 0 && errno != EINTR) return false;
            for (int k = 0; k < n; ++k) {
                size_t i = static_cast<size_t>(events[k].data.u64);
                MinerExchange& e = exchanges_[i];
                if (!e.finished()) moved(i, events[k].events);
            }
            if (n < 256) break;
            wait = 0;  // more may be ready than one wait returns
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
        bool wasConnecting = e.connecting();
        bool lookingUp = e.lookingUp();
        e.advance(revents);
        if (wasConnecting && !e.connecting()) --connecting_;
        if (e.finished()) {
            --running_;
            return retire(e);
        }
        if (e.deadline() != deadline) deadlines_.push({e.deadline(), i});
        // After its look-up, the exchange waits on its new socket.
        bool added = lookingUp && !e.lookingUp();
        if (added || e.events() != events) {
            epoll_event event{e.events(), {}};
            event.data.u64 = i;
            if (::epoll_ctl(epoll_.get(), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, e.fd(), &event) !=
                0) {
                e.advance(0);  // cannot be waited on: ends as if its bound had passed
                if (e.finished()) {
                    --running_;
                    return retire(e);
                }
            }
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
    size_t connecting_ = 0;
};

}  // namespace

namespace {

// A loop that waits for descriptors other runs hold looks again this often.
constexpr int kBudgetWaitMillis = 20;

// One event loop over the exchanges of order.
bool runLoop(std::vector<MinerExchange>& exchanges, const std::vector<size_t>& order,
             size_t maxInFlight, const std::function<bool()>& stop,
             const std::function<void(size_t)>& ended, InFlightBudget* budget) {
    // Every exchange gives its descriptor back as it ends, before its reading is handed on.
    std::function<void(size_t)> release = [&](size_t i) {
        if (budget) budget->give();
        if (ended) ended(i);
    };
    ExchangeDriver driver(exchanges, release);
    if (!driver.ready()) return false;
    size_t next = 0;
    auto mayStart = [&] {
        return next < order.size() && driver.running() < std::max<size_t>(maxInFlight, 1) &&
               driver.connecting() < kMaxConnecting;
    };
    auto giveBackRunning = [&] {
        if (budget) budget->give(driver.running());
        return false;
    };
    while (next < order.size() || driver.running() > 0) {
        // Starts in slices between waits, so that the replies of the first exchanges are
        // taken while later ones connect, and no start burst outlasts a connect bound.
        for (size_t slice = 0; slice < kStartSlice && mayStart(); ++slice) {
            if (stop && stop()) return giveBackRunning();
            if (budget && !budget->take()) break;
            driver.start(order[next++]);
        }
        bool more = mayStart() && (!budget || budget->available());
        // Waiting for descriptors that other runs hold: back soon to take those they free.
        int cap = mayStart() && !more ? kBudgetWaitMillis : -1;
        if (driver.running() > 0) {
            if (!driver.step(more, cap)) return giveBackRunning();
        } else if (next < order.size()) {
            // Nothing of its own in flight: the descriptors are all held by other runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(kBudgetWaitMillis));
        }
    }
    return true;
}

}  // namespace

bool runMinerExchanges(std::vector<MinerExchange>& exchanges, size_t maxInFlight,
                       const std::function<bool()>& stop, const std::function<void(size_t)>& ended,
                       size_t loops, InFlightBudget* budget) {
    loops = std::max<size_t>(1, std::min(loops, exchanges.size()));
    // Devices dealt out in turn, so that each loop has its share of every part of the fleet.
    std::vector<std::vector<size_t>> shards(loops);
    for (size_t i = 0; i < exchanges.size(); ++i) shards[i % loops].push_back(i);
    std::vector<char> results(loops, 1);
    auto run = [&](size_t k) {
        results[k] = runLoop(exchanges, shards[k], maxInFlight / loops, stop, ended, budget);
    };
    // The first loop runs here; a loop whose thread cannot be created runs here after it.
    std::vector<std::thread> threads;
    std::vector<size_t> here = {0};
    for (size_t k = 1; k < loops; ++k) {
        try {
            threads.emplace_back(run, k);
        } catch (const std::system_error&) {
            here.push_back(k);
        }
    }
    for (size_t k : here) run(k);
    for (auto& t : threads) t.join();
    return std::all_of(results.begin(), results.end(), [](char ok) { return ok != 0; });
}

MinerExchange statsExchange(SharedText address, const DeviceType& type) {
    return MinerExchange(std::move(address), type.port, "summary", std::string(type.banner),
                         MinerExchange::Limits{}, MinerExchange::Logging::Live);
}

MinerExchange pollExchange(SharedText address, const DeviceType& type, size_t command) {
    MinerExchange::Limits limits;
    limits.replyCap = kPollReplyCap;
    limits.wholeExchange = true;
    limits.replyEnd = type.replyEnd;
    return MinerExchange(std::move(address), type.port, std::string(type.commands[command].wire),
                         "", limits, MinerExchange::Logging::Quiet);
}
