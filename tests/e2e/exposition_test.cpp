// What a hostile device or configuration can put into the two snapshot routes, as a client of
// the real server receives them: no control byte that a terminal would act on, valid texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_bytes.h"
#include "harness.h"

using namespace harness;
using nlohmann::json;

TEST(Exposition, ControlBytesOfNamesAndRepliesReachNeitherRouteRaw) {
    TempDir files;
    // Retitles, clears and recolours a terminal, with a NUL, CR, DEL and C1 controls.
    files.write("reply",
                std::string("CMD=summary|STATUS=S,When=1766239200,Code=11,Msg=Summary,"
                            "Description=x|SUMMARY,Elapsed=10,MHS av=100,MHS 5s=100|"
                            "CMD=pools|STATUS=S,When=1766239200,Code=7,Msg=1 Pool(s),"
                            "Description=x|POOL=0,URL=stratum+tcp://\x1b[2Jpool:3333,"
                            "Status=Alive,Priority=0,User=w\xc2\x9b,Last Share Time=1766239195,"
                            "Stratum Active=true|CMD=version|STATUS=S,When=1766239200,Code=22,"
                            "Msg=v,Description=x|VERSION,CGMiner=4\x1b]0;t\x07,MODEL=10\x01"
                            "66,VERSION=fw\r\x7f\xc2\x85\xff|"));
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028=reply=" + files.file("reply")});
    const char name[] = "rig\0\r\x1b[2J\xc2\x9b";
    json config = {{"mode", "manual"},
                   {"interval", 2},
                   {"asics",
                    {{std::string(name, sizeof name - 1),
                      {{"type", "A1066"}, {"address", address}, {"site", "north\xc2\x85"}}}}}};
    Server server(ServerFiles{{{"asics.json", config.dump()}}});

    std::string metrics;
    ASSERT_TRUE(eventually(
        [&] {
            metrics = bodyOf(httpGet(server.port, "/metrics"));
            return metrics.find("rigwarden_device_pools_alive{") != std::string::npos;
        },
        10s))
        << metrics;
    EXPECT_EQ(controlByteAt(metrics), std::string::npos) << metrics;
    EXPECT_NE(metrics.find(R"(rigwarden_device_up{device="rig\\x00\\r\\x1B[2J\\xC2\\x9B",)"
                           R"(site="north\\xC2\\x85"} 1)"),
              std::string::npos)
        << metrics;
    TempDir check;
    check.write("metrics.txt", metrics);
    EXPECT_EQ(shellOutput("promtool check metrics < " + check.file("metrics.txt") + " 2>&1"), "");

    std::string devices = bodyOf(httpGet(server.port, "/api/devices"));
    EXPECT_EQ(controlByteAt(devices), std::string::npos) << devices;
    json parsed = json::parse(devices);  // valid UTF-8, or this throws
    ASSERT_EQ(parsed["devices"].size(), 1u);
    EXPECT_EQ(parsed["devices"][0]["name"], config["asics"].begin().key());
    EXPECT_EQ(parsed["devices"][0]["site"], "north\xc2\x85");
}
