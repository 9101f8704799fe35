// The dashboard in headless Chromium, served by a real rigwarden whose poller polls minersim
// devices: the page shows the server's states, and says so when asics.json cannot be used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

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
    command += "--virtual-time-budget=4000 " + action + " '" + url + "' 2>/dev/null";
    return shellOutput("timeout 60 " + command);
}

// rigwarden started in dir, whose files are in place before it starts, so that its poller
// reads the configuration at once.
struct PolledServer {
    explicit PolledServer(const TempDir& dir)
        : process({RIGWARDEN_BIN, "-p", "0"}, [&] {
              ProcessOptions options;
              options.cwd = dir.path();
              return options;
          }()) {
        const std::string marker = "HTTP server started on: http://127.0.0.1:";
        if (!process.waitForOut(marker, 10s)) throw std::runtime_error("server did not start");
        std::string out = process.out();
        port = std::atoi(out.c_str() + out.find(marker) + marker.size());
    }
    std::string devices() const { return bodyOf(httpGet(port, "/api/devices")); }
    // The device list, or null when it is not JSON.
    nlohmann::json snapshot() const { return nlohmann::json::parse(devices(), nullptr, false); }
    Process process;
    int port = 0;
};

}  // namespace

TEST(Browser, DashboardShowsTheServersStatesAndConfigErrors) {
    ASSERT_FALSE(chromiumPath().empty()) << "chromium is not installed (scripts/deps.sh test)";
    std::vector<std::string> addresses, simArgs;
    for (int i = 0; i < 3; ++i) {
        addresses.push_back(freeDeviceAddress());
        simArgs.push_back(addresses.back() + ":4028");
    }
    MinerSim sim(simArgs);
    TempDir dir;
    for (const char* file : {"index.js", "rigwarden-core.js", "overview.js", "rigwarden-history.js",
                             "devices-worker.js", "actions.js", "uplot.js", "uplot.css.js"})
        dir.write(file, readFile(std::string(WEB_DIR) + "/" + file));
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 3; ++i) devices.emplace_back("rig-" + std::to_string(i + 1), addresses[i]);
    devices.emplace_back("rig-4", freeDeviceAddress());
    // A short interval, so that the broken configuration below is read soon; long enough that
    // the page's virtual time (below) does not make the snapshot stale.
    std::string config = a1066Config(devices);
    config.insert(1, "\"interval\":4,");
    dir.write("asics.json", config);
    PolledServer server(dir);
    if (server.devices().empty()) GTEST_SKIP() << "this build serves no /api/devices yet";
    ASSERT_TRUE(eventually([&] { return server.snapshot().value("time", 0.0) > 0; }, 15s));

    TempDir profile;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    std::string dom = chromium(profile, "--dump-dom", url);
    // Rows, not the state count buttons, which carry data-state too.
    EXPECT_EQ(countOf(dom, "data-state=\"ok\" aria-label"), 3u) << dom;
    EXPECT_EQ(countOf(dom, "data-state=\"unreachable\" aria-label"), 1u);
    EXPECT_NE(dom.find("1 of 4 devices needs attention: rig-4 · fleet "), std::string::npos);
    EXPECT_NE(dom.find("<title>(1) rigwarden</title>"), std::string::npos);
    EXPECT_NE(dom.find("connection refused"), std::string::npos);

    chromium(profile,
             "--window-size=1280,760 --screenshot=" + std::string(ARTIFACT_DIR) + "/dashboard.png",
             url);

    dir.write("asics.json", "{\"mode\":\"manual\",");
    ASSERT_TRUE(eventually(
        [&] {
            nlohmann::json doc = server.snapshot();
            return doc.is_object() && doc["config"].value("valid", true) == false;
        },
        15s));
    std::string broken = chromium(profile, "--dump-dom", url);
    EXPECT_NE(broken.find("The device configuration asics.json cannot be used: "),
              std::string::npos)
        << broken;
    // The last good configuration's devices stay on the page.
    EXPECT_EQ(countOf(broken, "data-state=\"ok\" aria-label"), 3u);
}
