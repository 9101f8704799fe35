// The client of a mining device's API service: one command, one reply, and how it ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_model.h"
#include "device/device_types.h"
#include "device/name_lookup.h"
#include "device/shared_text.h"
#include "log/console_log.h"
#include "net/net.h"

// A name whose look-up takes longer is not waited for: its device is unreachable ("name
// look-up timed out"). The resolver's own default (5 s, twice) is longer than a cycle.
constexpr std::chrono::milliseconds kNameLookupTimeout{3000};
// A device that does not complete the handshake in this time counts as unreachable.
constexpr std::chrono::milliseconds kMinerConnectTimeout{3000};
// The statistics route's exchange after the connect (send and the wait for the device's close)
// ends after this long at the latest; what arrived by then is the reply. For the poller it
// bounds the whole exchange from its connect (after any name look-up), connect included, so
// that a cycle's length is known in advance.
// Without it one hung device would hold the dashboard or the cycle for good.
constexpr std::chrono::milliseconds kMinerExchangeTimeout{10000};

// The statistics route reads a reply up to this many bytes, as it always has: the rest is not
// read, and a device's document stays bounded.
constexpr size_t kStatsReplyCap = 8191;
// The poller's joined command answers every section at once: a current device's estats alone
// is about 8.4 KB, so its reply is read up to this much; the rest is not read.
constexpr size_t kPollReplyCap = 64 * 1024;

// One exchange with a device: resolve, connect, send the command with its terminating zero
// byte, read the reply, within the bounds above. It never blocks: a driver waits on fd() for
// events() until finished(). Its console dialogue is written as one message when it ends (Live),
// or not at all (Quiet: the poller logs state changes only).
class MinerExchange {
  public:
    enum class Logging { Live, Quiet };
    // How the exchange is bounded and ended.
    struct Limits {
        size_t replyCap = kStatsReplyCap;
        // True: kMinerExchangeTimeout counts from the connect's start. False: from its end.
        bool wholeExchange = false;
        // Set: only a reply that ends so is one; a close or reset before it, or a reply that
        // fills the cap without it, is a failure. Unset: whatever arrived until the device
        // closed is the reply (the statistics route, as it always was).
        std::optional<ReplyEnd> replyEnd;
        // The bounds themselves; a scan of a subnet, where most addresses hold no device,
        // sets shorter ones.
        std::chrono::milliseconds connectTimeout = kMinerConnectTimeout;
        std::chrono::milliseconds exchangeTimeout = kMinerExchangeTimeout;
    };
    MinerExchange(SharedText address, int32_t port, std::string command, std::string banner,
                  Limits limits, Logging logging);

    // Logs the first lines, and starts the connect, or the look-up of a name: that runs on a
    // look-up thread, and the exchange waits on fd() for it like for the socket.
    void start();
    bool finished() const { return state_ == State::Done; }
    int fd() const { return lookup_ ? lookup_->ready() : socket_.get(); }
    // While true, fd() is the look-up's; once false, the socket's (a driver waits on the new
    // descriptor from then on).
    bool lookingUp() const { return lookup_ != nullptr; }
    // The poll/epoll events awaited now (the two share their bit values on Linux).
    uint32_t events() const;
    net::Clock::time_point deadline() const { return deadline_; }
    // Moves on after the wait reported revents for fd(), or 0 when the deadline passed (then
    // what the socket has already is taken first, and only a bound truly used up ends it).
    void advance(uint32_t revents);
    // Still waiting for its connect to complete.
    bool connecting() const { return state_ == State::Connecting; }

    // The reply text up to its first zero byte (empty when the device could not be reached);
    // valid until releaseReply() or the exchange's end of life.
    std::string_view reply() const;
    // The heap the reply holds, until releaseReply().
    size_t replyBytes() const { return reply_.capacity(); }
    // Frees the reply once it has been read.
    void releaseReply();
    // Why no reply came; None when one did (for the statistics route, even a cut one).
    ExchangeFailure failure() const { return failure_; }
    // For ConnectFailed: the connect's errno (0 when unknown).
    int connectErrno() const { return connectErrno_; }
    // From start() to the end of the exchange.
    net::Clock::duration duration() const { return end_ - begin_; }
    // When the exchange ended, by the wall clock.
    std::chrono::system_clock::time_point endedAt() const { return endedAt_; }

  private:
    enum class State { Connecting, Receiving, Done };
    template <typename... Items>
    void log(LogLevel level, const Items&... items);
    // The events of events() that the socket has now, without waiting.
    uint32_t pendingEvents() const;
    void connectTo(const sockaddr_in& address);
    void nameNotResolved();
    void connectFailed(ExchangeFailure failure, int err);
    // commandSent: the command already went out (sendEarly).
    void connected(bool commandSent = false);
    void sendEarly();
    void receive(bool peerClosed);
    // The device closed (or reset) the connection after what has been read.
    void closed(bool reset);
    void finish(ExchangeFailure failure, const char* warning);
    // Closes the socket, if still open, and marks the exchange done.
    void end();

    // The command's text as sent, with its terminating zero byte. Shared texts: a fleet's
    // exchanges all wait at once, and repeat the same few commands and addresses of readings.
    std::string_view command() const { return wire_.view().substr(0, wire_.size() - 1); }
    SharedText address_, wire_, banner_;
    int32_t port_;
    Limits limits_;
    Logging logging_;
    State state_ = State::Connecting;
    ExchangeFailure failure_ = ExchangeFailure::None;
    int connectErrno_ = 0;
    net::UniqueFd socket_;
    std::shared_ptr<NameLookup> lookup_;
    net::Clock::time_point connectBegin_{};
    net::Clock::time_point begin_{}, end_{}, deadline_{};
    std::chrono::system_clock::time_point endedAt_{};
    std::string reply_;
    std::string dialogue_;  // the console lines of a Live exchange, until it ends
};

// Descriptors for exchanges, shared by every run that is given it: each start takes one, each
// end gives it back, so that a run started while another holds most of them gets them as they
// are freed, not only what was free when it started.
class InFlightBudget {
  public:
    explicit InFlightBudget(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}
    bool take() {
        size_t used = used_.load();
        while (used < limit_)
            if (used_.compare_exchange_weak(used, used + 1)) return true;
        return false;
    }
    void give(size_t n = 1) { used_.fetch_sub(n); }
    bool available() const { return used_.load() < limit_; }

  private:
    size_t limit_;
    std::atomic<size_t> used_{0};
};

// Runs the exchanges, at most maxInFlight at a time, starting them in order, and calls
// ended(i) with the index of each as it ends, if given.
// Waits with epoll and keeps the deadlines in a heap, so a wake-up costs in proportion to what
// happened, not to the exchanges in flight. Before each start it asks stop(); once that says
// true, no more are started, those under way are dropped, and it returns false.
// With loops above 1, the exchanges are dealt out to that many event loops, each on a thread
// of its own (a loop whose thread cannot be created runs on the calling thread after the
// first), sharing maxInFlight; stop and ended are then called from those threads. With a
// budget, every start also takes one of its descriptors.
bool runMinerExchanges(std::vector<MinerExchange>& exchanges, size_t maxInFlight,
                       const std::function<bool()>& stop,
                       const std::function<void(size_t)>& ended = {}, size_t loops = 1,
                       InFlightBudget* budget = nullptr);

// The statistics route's exchange with a device of the given type: "summary" on the type's
// port, under its banner, every step logged as it happens.
MinerExchange statsExchange(SharedText address, const DeviceType& type);

// The poller's quiet exchange with a device of the given type for its command'th poll command
// (see DeviceType::commands), on its port, up to kPollReplyCap bytes, kMinerExchangeTimeout
// for the whole of it, a reply only when it ends as the type's replies end.
MinerExchange pollExchange(SharedText address, const DeviceType& type, size_t command);
