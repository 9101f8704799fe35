// The statistics and catalog routes against minersim devices on loopback addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace harness;
using nlohmann::json;

namespace {

const std::string kJsonHead = "HTTP/1.1 200 Ok\r\nContent-Type: application/json\r\n\r\n";

std::string device(const std::string& address, const std::string& type = "A1066") {
    return json{{"type", type}, {"address", address}}.dump();
}

std::string manualConfig(const std::vector<std::pair<std::string, std::string>>& devices) {
    std::string text = "{\"mode\":\"manual\",\"asics\":{";
    for (size_t i = 0; i < devices.size(); ++i)
        text += (i ? "," : "") + json(devices[i].first).dump() + ":" + devices[i].second;
    return text + "}}";
}

// The console text from the statistics request's target line on, without the parent's
// progress texts, which may fall between any two lines of the child.
std::string pollLines(const Server& server) {
    std::string out = childConsole(server.process->out());
    size_t at = out.find("[INFO] /api/getstats\n");
    return at == std::string::npos ? "" : out.substr(at);
}

std::string dialogue(const std::string& address, const std::string& reply) {
    return "[INFO] ------ AVALON 1066 ------\n[INFO] IP: " + address +
           "\n[INFO] Port: 4028\n[INFO] Command: summary\n[INFO] Connected to the server!\n"
           "[INFO] Awaiting server response...\n[INFO] Server: " +
           reply + "\n[INFO] -------------------------\n";
}

}  // namespace

class Stats : public ::testing::Test {
  protected:
    std::string getStats() {
        std::string response = httpGet(server.port, "/api/getstats");
        EXPECT_EQ(response.rfind(kJsonHead, 0), 0u) << response;
        return bodyOf(response);
    }
    // Waits for the child's last line of the request, so the console can be compared whole.
    void waitForLine(const std::string& line) { ASSERT_TRUE(server.process->waitForOut(line)); }

    Server server;
    TempDir files;
};

TEST_F(Stats, DeviceReceivesEightBytesAndItsReplyIsLoggedAndAnswered) {
    std::string address = freeDeviceAddress();
    files.write("reply", "STATUS=S,Msg=Summary|");
    MinerSim sim(
        {"--record", files.file("record"), address + ":4028=reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"rig", device(address)}}));
    EXPECT_EQ(getStats(), R"({"asics":{"rig":"STATUS=S,Msg=Summary|"}})");
    waitForLine("-------------------------\n");
    EXPECT_EQ(pollLines(server),
              "[INFO] /api/getstats\n" + dialogue(address, "STATUS=S,Msg=Summary|"));
    EXPECT_EQ(readFile(files.file("record")), address + ":4028 73756d6d61727900\n");
}

TEST_F(Stats, DevicesArePolledAndListedInNameOrder) {
    std::string first = freeDeviceAddress(), second = freeDeviceAddress();
    files.write("a", "from a");
    files.write("b", "from b");
    MinerSim sim(
        {first + ":4028=reply=" + files.file("a"), second + ":4028=reply=" + files.file("b")});
    server.put("asics.json", manualConfig({{"zeta", device(second)},
                                           {"alpha", device(first)},
                                           {"skipped", device("127.0.0.1", "S19")}}));
    EXPECT_EQ(getStats(), R"({"asics":{"alpha":"from a","zeta":"from b"}})");
    waitForLine("Server: from b\n[INFO] -------------------------\n");
    EXPECT_EQ(pollLines(server),
              "[INFO] /api/getstats\n" + dialogue(first, "from a") + dialogue(second, "from b"));
}

TEST_F(Stats, PollingDisabledOrNothingToPollAnswersNull) {
    struct Case {
        std::string config;
        bool warns;
    } cases[] = {
        {R"({"mode":"Manual","asics":{"a":{"type":"A1066","address":"127.0.0.1"}}})", true},
        {R"({"asics":{"a":{"type":"A1066","address":"127.0.0.1"}}})", true},
        {R"({"mode":1})", true},
        {"null", true},
        {"{}\n\n  \n", true},
        {"\xEF\xBB\xBF{\"mode\":\"auto\"}", true},
        {R"({"mode":"manual","asics":{}})", false},
        {R"({"mode":"manual"})", false},
        {R"({"mode":"manual","asics":null})", false},
        {R"({"mode":"manual","asics":[]})", false},
        {R"({"mode":"manual","asics":{"a":{"type":"a1066","address":"127.0.0.1"},"b":{"type":"S19"}}})",
         false},
    };
    for (const auto& c : cases) {
        server.put("asics.json", c.config);
        size_t before = server.process->out().size();
        EXPECT_EQ(getStats(), "null") << c.config;
        // The child writes its lines before the body, but they may reach the reader a
        // moment after the response: wait for the last line this case must show.
        const std::string warn = "\x1b[33m[WARN] Not implemented!\x1b[0m\n";
        const std::string last = c.warns ? warn : "[INFO] /api/getstats\n";
        ASSERT_TRUE(eventually(
            [&] { return server.process->out().find(last, before) != std::string::npos; }));
        if (!c.warns) std::this_thread::sleep_for(100ms);
        std::string lines = server.process->out().substr(before);
        EXPECT_EQ(lines.find(warn) != std::string::npos, c.warns) << c.config;
        EXPECT_EQ(lines.find("AVALON"), std::string::npos) << c.config;
    }
}

TEST_F(Stats, UnreachableAndUnresolvableDevicesGiveEmptyEntries) {
    std::string nobody = freeDeviceAddress();
    server.put("asics.json",
               manualConfig({{"a", device(nobody)}, {"b", device("no..such..device")}}));
    EXPECT_EQ(getStats(), R"({"asics":{"a":"","b":""}})");
    waitForLine("Cannot resolve address: no..such..device\x1b[0m\n");
    EXPECT_EQ(pollLines(server),
              "[INFO] /api/getstats\n[INFO] ------ AVALON 1066 ------\n[INFO] IP: " + nobody +
                  "\n[INFO] Port: 4028\n[INFO] Command: summary\n"
                  "\x1b[31m[ERROR] Error connecting to socket!\x1b[0m\n"
                  "[INFO] ------ AVALON 1066 ------\n[INFO] IP: no..such..device\n"
                  "[INFO] Port: 4028\n[INFO] Command: summary\n"
                  "\x1b[31m[ERROR] Cannot resolve address: no..such..device\x1b[0m\n");
}

TEST_F(Stats, ControlBytesAndQuotesAreEscapedInBodyAndConsole) {
    std::string address = freeDeviceAddress();
    files.write("reply", "say \"hi\"\nnext\tcol\x01 \\ / \x7f\xc3\xa9");
    MinerSim sim({address + ":4028=reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"r\"1", device(address)}}));
    EXPECT_EQ(
        getStats(),
        "{\"asics\":{\"r\\\"1\":\"say \\\"hi\\\"\\nnext\\tcol\\u0001 \\\\ / \x7f\xc3\xa9\"}}");
    waitForLine("-------------------------\n");
    EXPECT_NE(
        pollLines(server).find("[INFO] Server: say \"hi\"\\nnext\\tcol\\x01 \\ / \\x7F\xc3\xa9\n"),
        std::string::npos);
}

TEST_F(Stats, InvalidUtf8IsReplacedWithoutBreakingOtherDevices) {
    std::string bad = freeDeviceAddress(), good = freeDeviceAddress();
    files.write("reply", "fine");
    MinerSim sim({bad + ":4028=garbage", good + ":4028=reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"bad", device(bad)}, {"good", device(good)}}));
    json body = json::parse(getStats());
    EXPECT_EQ(body["asics"]["good"], "fine");
    std::string garbage = body["asics"]["bad"];
    EXPECT_NE(garbage.find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(garbage.rfind("STATUS=S,When=", 0), 0u);
}

TEST_F(Stats, OversizeReplyIsCutToItsBufferAndPiecesAreJoined) {
    std::string big = freeDeviceAddress(), slow = freeDeviceAddress();
    files.write("reply", std::string(3000, 'p'));
    MinerSim sim({big + ":4028=big", slow + ":4028=slow,reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"big", device(big)}, {"slow", device(slow)}}));
    json body = json::parse(getStats());
    std::string cut = body["asics"]["big"];
    EXPECT_EQ(cut.size(), 8191u);
    EXPECT_EQ(cut.rfind("STATUS=S,", 0), 0u);
    EXPECT_EQ(body["asics"]["slow"], std::string(3000, 'p'));
}

TEST_F(Stats, HungDeviceEndsWithinItsBound) {
    std::string hung = freeDeviceAddress();
    MinerSim sim({hung + ":4028=hang"});
    server.put("asics.json", manualConfig({{"hung", device(hung)}}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getStats(), R"({"asics":{"hung":""}})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
    waitForLine("-------------------------\n");
    EXPECT_NE(pollLines(server).find("[INFO] Awaiting server response...\n"
                                     "\x1b[33m[WARN] Timed out waiting for reply\x1b[0m\n"
                                     "[INFO] Server: \n"),
              std::string::npos);
}

TEST_F(Stats, DeviceThatNeverClosesKeepsWhatItSent) {
    std::string open = freeDeviceAddress();
    files.write("reply", "partial but whole");
    MinerSim sim({open + ":4028=open,reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"open", device(open)}}));
    EXPECT_EQ(getStats(), R"({"asics":{"open":"partial but whole"}})");
    waitForLine("-------------------------\n");
    EXPECT_NE(pollLines(server).find("Timed out waiting for reply"), std::string::npos);
}

TEST_F(Stats, HundredDevicesMakeADocumentLargerThan64KiB) {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 100; ++i) {
        std::string address = freeDeviceAddress();
        args.push_back(address + ":4028=big");
        devices.push_back({"rig" + std::to_string(1000 + i), device(address)});
    }
    MinerSim sim(args);
    server.put("asics.json", manualConfig(devices));
    std::string text = getStats();
    EXPECT_GT(text.size(), 65536u * 10);
    json body = json::parse(text);
    ASSERT_EQ(body["asics"].size(), 100u);
    for (auto& [name, reply] : body["asics"].items())
        EXPECT_EQ(reply.get<std::string>().size(), 8191u) << name;
}

TEST_F(Stats, BrokenConfigurationsAnswerTheErrorBody) {
    const char* cases[] = {
        nullptr,  // no file at all
        "",
        "{",
        R"({"mode":"manual"} {})",
        R"({"mode":"manual" /* comment */})",
        "[1]",
        R"("manual")",
        R"({"mode":"manual","asics":"x"})",
        R"({"mode":"manual","asics":5})",
        R"({"mode":"manual","asics":{"d":null}})",
        R"({"mode":"manual","asics":{"d":{"type":1}}})",
        R"({"mode":"manual","asics":{"d":{"address":"127.0.0.1"}}})",
        R"({"mode":"manual","asics":{"d":{"type":"A1066"}}})",
        R"({"mode":"manual","asics":{"d":{"type":"A1066","address":5}}})",
        R"({"mode":"manual","asics":[{"type":"A1066","address":"no..such..device"}]})",
    };
    for (const char* config : cases) {
        if (config)
            server.put("asics.json", config);
        else
            unlink((server.cwd + "/asics.json").c_str());
        size_t before = server.process->out().size();
        std::string text = getStats();
        json body = json::parse(text);
        ASSERT_EQ(body["error"], "CONFIG_INVALID") << (config ? config : "missing");
        std::string message = body["message"];
        EXPECT_EQ(text, R"({"error":"CONFIG_INVALID","message":)" + json(message).dump() + "}");
        EXPECT_TRUE(server.process->waitForOut("[ERROR] Cannot collect stats: " + message))
            << server.process->out().substr(before);
    }
    // The server goes on answering.
    server.put("asics.json", R"({"mode":"manual","asics":{}})");
    EXPECT_EQ(getStats(), "null");
}

TEST_F(Stats, SimultaneousPollsOfOneSerialDeviceBothComplete) {
    std::string address = freeDeviceAddress();
    files.write("reply", "one at a time");
    MinerSim sim({address + ":4028=serial,slow,reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"rig", device(address)}}));
    std::string a, b;
    std::thread other([&] { b = bodyOf(httpGet(server.port, "/api/getstats")); });
    a = getStats();
    other.join();
    EXPECT_EQ(a, R"({"asics":{"rig":"one at a time"}})");
    EXPECT_EQ(b, a);
}

TEST_F(Stats, CatalogRoute) {
    EXPECT_EQ(httpGet(server.port, "/api/asictypes"),
              kJsonHead + R"([{"key":"A1066","value":"Avalon 1066"}])");
}

TEST(MinerSim, SpeaksTheDeviceApiInTextAndJson) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028"});
    auto ask = [&](const std::string& command) {
        int fd = connectTo(4028, address);
        sendAll(fd, command);
        std::string reply = readUntilClose(fd, 5s);
        close(fd);
        return reply;
    };
    std::string summary = ask(std::string("summary", 8));
    EXPECT_EQ(summary.rfind("STATUS=S,When=", 0), 0u);
    EXPECT_NE(summary.find("|SUMMARY,Elapsed="), std::string::npos);
    EXPECT_NE(summary.find(",MHS av="), std::string::npos);
    EXPECT_EQ(summary.back(), '\0');
    EXPECT_NE(ask("summary\n").find("Code=14,Msg=Invalid command"), std::string::npos);
    std::string jsonReply = ask(R"({"command":"summary"})");
    json parsed = json::parse(jsonReply.substr(0, jsonReply.size() - 1));
    EXPECT_GT(parsed["SUMMARY"][0]["MHS av"].get<double>(), 70000000.0);
    EXPECT_EQ(parsed["STATUS"][0]["STATUS"], "S");
}
