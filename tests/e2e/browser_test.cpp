// The dashboard in headless Chromium, served by a real rigwarden polling minersim devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.h"

using namespace harness;

namespace {

// Chromium from the test setting RIGWARDEN_CHROMIUM, else the first one on PATH.
std::string chromiumPath() {
    if (const char* set = std::getenv("RIGWARDEN_CHROMIUM")) return set;
    std::string found = shellOutput("command -v chromium || command -v chromium-browser");
    while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
    return found;
}

std::string chromium(const TempDir& profile, const std::string& action, const std::string& url) {
    std::string command = "'" + chromiumPath() +
                          "' --headless --disable-gpu --disable-quic "
                          "--no-first-run --disable-background-networking "
                          "--disable-component-update --disable-sync --user-data-dir='" +
                          profile.path() + "' ";
    // Chromium refuses to start as root without this; ordinary users keep the sandbox.
    if (geteuid() == 0) command += "--no-sandbox ";
    command += "--virtual-time-budget=6000 " + action + " '" + url + "' 2>/dev/null";
    return shellOutput("timeout 60 " + command);
}

}  // namespace

TEST(Browser, DashboardShowsEachDevicesStateAndConfigErrors) {
    std::string path = chromiumPath();
    ASSERT_FALSE(path.empty()) << "chromium is not installed (scripts/deps.sh test installs it)";
    std::vector<std::string> addresses, simArgs;
    for (int i = 0; i < 3; ++i) {
        addresses.push_back(freeDeviceAddress());
        simArgs.push_back(addresses.back() + ":4028");
    }
    MinerSim sim(simArgs);
    Server server;
    for (const char* file : {"index.js", "rigwarden-core.js", "uplot.js", "uplot.css.js"})
        server.put(file, readFile(std::string(WEB_DIR) + "/" + file));
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 3; ++i) devices.emplace_back("rig-" + std::to_string(i + 1), addresses[i]);
    devices.emplace_back("rig-4", freeDeviceAddress());
    std::string config = a1066Config(devices);
    server.put("asics.json", config);

    TempDir profile;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    std::string dom = chromium(profile, "--dump-dom", url);
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = dom.find(needle); at != std::string::npos; at = dom.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("data-state=\"ok\""), 3u) << dom;
    EXPECT_EQ(count("data-state=\"unreachable\""), 1u);
    EXPECT_NE(dom.find("1 of 4 devices needs attention: rig-4 · fleet "), std::string::npos);
    EXPECT_NE(dom.find("<title>(1) rigwarden</title>"), std::string::npos);
    EXPECT_NE(dom.find("Current TH/s"), std::string::npos);

    chromium(profile,
             "--window-size=1280,760 --screenshot=" + std::string(ARTIFACT_DIR) + "/dashboard.png",
             url);

    server.put("asics.json", "{\"mode\":\"manual\",");
    std::string broken = chromium(profile, "--dump-dom", url);
    EXPECT_NE(broken.find("The device configuration asics.json is invalid: "), std::string::npos)
        << broken;
}
