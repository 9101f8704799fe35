// What the poller publishes is true at every moment: a reply cut short is no reading, one hung
// device holds no other, a slow name holds nothing, a configuration that hides devices says
// so, and a device's judgement agrees with its documentation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "stats/device_types.h"

using namespace harness;
using nlohmann::json;

namespace {

// How a scripted connection ends after its bytes.
enum class Ending { ZeroByte, Close, Reset };

struct Answer {
    std::string bytes;
    Ending ending = Ending::ZeroByte;
};

// A device on address:4028 that answers its n-th connection with the n-th answer of its script
// (the last one again once the script has run out), after reading the command.
class ScriptedDevice {
  public:
    ScriptedDevice(const std::string& address, std::vector<Answer> script)
        : script_(std::move(script)), listener_(deviceListener(address)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDevice() {
        running_ = false;
        thread_.join();
        ::close(listener_);
    }
    size_t served() const { return served_; }

  private:
    void serve() {
        while (running_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            char command[256];
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 2000) > 0) (void)::recv(fd, command, sizeof command, 0);
            const Answer& a = script_[std::min(served_.load(), script_.size() - 1)];
            std::string bytes = a.bytes;
            if (a.ending == Ending::ZeroByte) bytes.push_back('\0');
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (a.ending == Ending::Reset) {
                // Lets the bytes leave before the reset, which would otherwise drop them.
                std::this_thread::sleep_for(100ms);
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(fd);
            ++served_;
        }
    }
    std::vector<Answer> script_;
    int listener_;
    std::atomic<bool> running_{true};
    std::atomic<size_t> served_{0};
    std::thread thread_;
};

json devicesOf(const Server& server) {
    return json::parse(bodyOf(httpGet(server.port, "/api/devices")), nullptr, false);
}

std::string metricsOf(const Server& server) {
    return bodyOf(httpGet(server.port, "/metrics"));
}

json deviceNamed(const json& snapshot, const std::string& name) {
    if (snapshot.is_object() && snapshot.contains("devices"))
        for (const auto& d : snapshot["devices"])
            if (d.value("name", "") == name) return d;
    return json();
}

std::string fixture(const std::string& name) {
    return readFile(std::string(FIXTURES_DIR) + "/devices/" + name + ".reply");
}

}  // namespace

TEST(FleetTruth, AReplyCutShortIsNoReadingAndNoCounterGoesDown) {
    const std::string whole = fixture("healthy");
    // Inside "MHS 30s=81234567.89": read as a reply, 812 MH/s instead of 81 TH/s.
    const std::string insideRate = whole.substr(0, whole.find("MHS 30s=") + 11);
    // Inside "Accepted=40211": read as a reply, a counter that went from 40211 to 40.
    const std::string insideCounter = whole.substr(0, whole.find("Accepted=40211") + 11);
    std::string address = freeDeviceAddress();
    ScriptedDevice device(address, {{whole, Ending::ZeroByte},
                                    {insideCounter, Ending::Reset},
                                    {insideRate, Ending::Close},
                                    {whole, Ending::ZeroByte}});
    Server server(ServerFiles{{{"asics.json", a1066Config({{"rig", address}}, 2)}}});
    const std::string accepted = "rigwarden_device_accepted_shares_total{device=\"rig\"}";
    std::vector<std::string> states;
    std::vector<json> cut;
    double lowestAccepted = 1e300;
    bool sawAccepted = false;
    ASSERT_TRUE(eventually(
        [&] {
            json d = deviceNamed(devicesOf(server), "rig");
            std::string metrics = metricsOf(server);
            if (auto a = metricSample(metrics, accepted)) {
                lowestAccepted = std::min(lowestAccepted, *a);
                sawAccepted = true;
            }
            std::string state = d.is_object() ? d.value("state", "") : "";
            if (state == "unreachable") cut.push_back(d);
            if (!state.empty() && state != "pending" && (states.empty() || states.back() != state))
                states.push_back(state);
            return device.served() >= 4 && state == "ok" && states.size() >= 3;
        },
        30s))
        << server.process->out();
    EXPECT_EQ(states, (std::vector<std::string>{"ok", "unreachable", "ok"}));
    EXPECT_FALSE(cut.empty());
    for (const json& d : cut) {
        EXPECT_EQ(d["failure"], "cut short") << d.dump();
        EXPECT_EQ(d["reasons"], json::array({"reply cut short"})) << d.dump();
        // None of the cut reply's figures is published.
        for (const char* figure : {"hashrate", "accepted", "uptime", "status", "program"})
            EXPECT_TRUE(d[figure].is_null() || d[figure] == "") << figure << " " << d.dump();
        EXPECT_EQ(d["temperature"]["max"], nullptr) << d.dump();
    }
    ASSERT_TRUE(sawAccepted);
    EXPECT_EQ(lowestAccepted, 40211);
    std::string out = server.process->out();
    EXPECT_EQ(countOf(out, "[ERROR] Device rig at " + address + " is unreachable: reply cut short"),
              1u)
        << out;
    EXPECT_EQ(countOf(out, "[INFO] Device rig at " + address + " is ok again"), 1u) << out;
}
