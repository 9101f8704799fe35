// The client of a mining device's API service: one command, one reply, every step logged.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/console_log.h"
#include "net/net.h"

constexpr int32_t kMinerApiPort = 4028;
constexpr const char* kAvalon1066Banner = "------ AVALON 1066 ------";
// A device that does not complete the handshake in this time counts as unreachable.
constexpr std::chrono::milliseconds kMinerConnectTimeout{3000};
// The whole exchange after the connect (send and the wait for the device's close) ends after
// this long at the latest; what arrived by then is the reply. Without it one hung device
// would freeze the dashboard for good.
constexpr std::chrono::milliseconds kMinerExchangeTimeout{10000};

// One exchange with a device: resolve, connect, send the command with its terminating zero
// byte, read the reply until the device closes, within the two bounds above. It never blocks:
// a driver polls fd() for events() until finished(). Its console dialogue is written line by
// line as it happens (Live) or kept and written as one block when it ends (Block), so that
// concurrent exchanges do not interleave their lines.
class MinerExchange {
  public:
    enum class Logging { Live, Block };
    MinerExchange(std::string address, int32_t port, std::string command, std::string banner,
                  size_t replyCap, Logging logging);

    // Logs the first lines, resolves the address and starts the connect.
    void start();
    bool finished() const { return state_ == State::Done; }
    int fd() const { return socket_.get(); }
    short events() const { return state_ == State::Receiving ? POLLIN | POLLRDHUP : POLLOUT; }
    net::Clock::time_point deadline() const { return deadline_; }
    // Moves on after poll reported revents for fd(), or 0 when the deadline passed.
    void advance(short revents);

    // The reply text up to its first zero byte (empty when the device could not be reached).
    std::string reply() const;
    // From start() to the end of the exchange.
    net::Clock::duration duration() const { return end_ - begin_; }
    // The lines kept by a Block exchange.
    const std::string& dialogue() const { return dialogue_; }

  private:
    enum class State { Connecting, Receiving, Done };
    template <typename... Items>
    void log(LogLevel level, const Items&... items);
    void connected();
    void receive(bool peerClosed);
    void finish(const char* warning);
    // Closes the socket, if still open, and marks the exchange done.
    void end();

    std::string address_, command_, banner_;
    int32_t port_;
    size_t replyCap_;
    Logging logging_;
    State state_ = State::Connecting;
    net::UniqueFd socket_;
    net::Clock::time_point begin_{}, end_{}, deadline_{};
    std::string reply_, dialogue_;
};

// Runs the exchanges, at most maxInFlight at a time, starting them in order and writing the
// dialogue of each Block exchange when it ends. Before each start it asks stop(); once that
// says true, no more are started, those under way are dropped, and it returns false.
bool runMinerExchanges(std::vector<MinerExchange>& exchanges, size_t maxInFlight,
                       const std::function<bool()>& stop);

// Replies are read into at most this many bytes less one, so that they are always terminated.
constexpr size_t kMinerReplyBufferSize = 8192;

// The "summary" exchange with an Avalon 1066 device on its fixed API port, under its banner.
MinerExchange avalon1066Exchange(std::string address, MinerExchange::Logging logging);
