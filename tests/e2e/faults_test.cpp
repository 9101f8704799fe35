// Clients and devices that misbehave: a client ends its own child within the bounds, never the
// parent; a device costs the poller its exchange's bounds, never the cycle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "device/device_types.h"
#include "device/miner_client.h"
#include "harness.h"
#include "http/connection.h"
#include "http/response.h"

using namespace harness;

namespace {

// A device on address:4028 that answers every connection by sending piece after pause, for
// ever, never its zero byte and never closing: a flood or a trickle.
class EndlessDevice {
  public:
    EndlessDevice(const std::string& address, std::string piece, Millis pause)
        : listener_(deviceListener(address)) {
        thread_ = std::thread([this, piece, pause] { serve(piece, pause); });
    }
    ~EndlessDevice() {
        running_ = false;
        thread_.join();
        ::close(listener_);
    }
    size_t sent() const { return sent_; }

  private:
    void serve(const std::string& piece, Millis pause) {
        while (running_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            while (running_ && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
                sent_ += piece.size();
                std::this_thread::sleep_for(pause);
            }
            ::close(fd);
        }
    }
    int listener_;
    std::atomic<bool> running_{true};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

// True once the parent holds a snapshot of the poller's, the one descriptor it gains after
// start-up and keeps (one at a time) from then on.
bool holdsSnapshot(pid_t pid) {
    std::string fds = shellOutput("ls -l /proc/" + std::to_string(pid) + "/fd 2>/dev/null");
    return fds.find("/memfd:rigwarden-snapshot") != std::string::npos;
}

}  // namespace

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(httpGet(server.port, "/"), kPageResponse);
        ASSERT_TRUE(eventually([&] { return childrenOf(pid()).empty(); }));
        ASSERT_TRUE(eventually([&] { return holdsSnapshot(pid()); }));
        descriptors = openDescriptors(pid());
    }
    void expectParentUnaffected(Millis bound) {
        EXPECT_TRUE(eventually([&] { return childrenOf(pid()).empty(); }, bound));
        EXPECT_EQ(openDescriptors(pid()), descriptors);
        EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
    }
    pid_t pid() const { return server.process->pid(); }

    Server server;
    int descriptors = 0;
};

TEST_F(Faults, ResetInTheMiddleOfALargeFile) {
    server.put("big.js", std::string(1 << 20, 'z'));
    int fd = connectTo(server.port);
    sendAll(fd, "GET /big.js HTTP/1.1\r\n\r\n");
    char buf[8192];
    ASSERT_GT(recv(fd, buf, sizeof buf, MSG_WAITALL), 0);
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
    expectParentUnaffected(5s);
}

TEST_F(Faults, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
    server.put("huge.js", std::string(32 << 20, 'h'));
    int fd = connectTo(server.port);
    sendAll(fd, "GET /huge.js HTTP/1.1\r\n\r\n");
    // Another client is served while this one holds its child.
    EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
    // The write bound without progress, then at most the lingering close.
    EXPECT_TRUE(eventually([&] { return childrenOf(pid()).empty(); },
                           kClientWriteTimeout + kLingerTimeout + 8s));
    close(fd);
    expectParentUnaffected(5s);
}

TEST_F(Faults, RequestSentByteByByteIsAnsweredFromTheFirstPiece) {
    int fd = connectTo(server.port);
    ASSERT_TRUE(sendAll(fd, "G"));
    // The rest only once the child has read the first byte (nothing left unread, or already
    // answered and closing): a child that starts late, as under load, would otherwise read
    // more of the request in its one read.
    const std::string unread =
        "ss -Htn state established '( sport = :" + std::to_string(server.port) + " )'";
    ASSERT_TRUE(eventually([&] {
        std::string socket = shellOutput(unread);
        return socket.empty() || socket.rfind("0 ", 0) == 0;
    }));
    for (char c : std::string("ET / HTTP/1.1\r\n\r\n")) {
        ASSERT_TRUE(sendAll(fd, std::string(1, c)));
        std::this_thread::sleep_for(10ms);
    }
    std::string response = readUntilClose(fd, 10s);
    close(fd);
    // The one read sees "G" alone: an empty target, answered without a reset.
    EXPECT_EQ(response, kPageHead);
    expectParentUnaffected(5s);
}

TEST_F(Faults, ARequestThatComesAfterTheConnectIsWaitedFor) {
    int fd = connectTo(server.port);
    // Well inside the bound for the first bytes, and long after the child has started.
    std::this_thread::sleep_for(kFirstBytesTimeout / 6);
    ASSERT_TRUE(sendAll(fd, "GET /missing.js HTTP/1.1\r\n\r\n"));
    std::string response = readUntilClose(fd, 10s);
    close(fd);
    EXPECT_EQ(response, kScriptHead + std::string(kMissingFileBody));
}

TEST(DeviceFaults, AFloodIsCutAtTheReplyCapAndATrickleAtTheExchangeBound) {
    std::string flooding = freeDeviceAddress(), trickling = freeDeviceAddress();
    EndlessDevice flood(flooding, std::string(4096, 'f'), 0ms);
    EndlessDevice trickle(trickling, "t", 200ms);
    Server server(ServerFiles{
        {{"asics.json", a1066Config({{"flood", flooding}, {"trickle", trickling}}, 2)}}});
    nlohmann::json devices;
    ASSERT_TRUE(eventually(
        [&] {
            devices =
                nlohmann::json::parse(bodyOf(httpGet(server.port, "/api/devices")), nullptr, false);
            return devices.is_object() && devices["devices"].size() == 2 &&
                   devices["counts"]["pending"] == 0;
        },
        kMinerExchangeTimeout + 5s))
        << devices.dump();
    const auto& floodDevice = devices["devices"][0];
    const auto& trickleDevice = devices["devices"][1];
    // The flood ends at once when its first 64 KiB held no zero byte: no reply, not a part of
    // one read as a whole; a bound per read would never end the trickle, which takes the whole
    // exchange's.
    EXPECT_EQ(floodDevice["failure"], "too long") << floodDevice.dump();
    EXPECT_EQ(floodDevice["reasons"], nlohmann::json::array({"reply too long"}));
    EXPECT_LT(floodDevice["pollSeconds"].get<double>(), 2.0);
    EXPECT_EQ(trickleDevice["failure"], "reply timeout") << trickleDevice.dump();
    EXPECT_GE(trickleDevice["pollSeconds"].get<double>(), 9.9);
    EXPECT_LT(trickleDevice["pollSeconds"].get<double>(), 11.0);
}
