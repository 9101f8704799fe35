// The statistics and catalog routes against minersim devices on loopback addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "device/device_config.h"
#include "device/miner_client.h"
#include "harness.h"
#include "http/api_routes.h"

using namespace harness;
using nlohmann::json;

namespace {

std::string device(const std::string& address, const std::string& type = "A1066") {
    return deviceJson(address, type);
}

// The console text from the statistics request's target line on, without the parent's
// progress texts, which may fall between any two lines of the child.
std::string pollLines(const Server& server) {
    // The text runs from the first statistics request to the end of the console, so a test that
    // compares it whole should make just one such request.
    std::string out = childConsole(server.process->out());
    size_t at = out.find("[INFO] /api/getstats\n");
    return at == std::string::npos ? "" : out.substr(at);
}

// What minersim recorded from the statistics route, without the poller's own exchanges with
// the same device, which may come before or after the route's, as its cycle falls.
std::string routeRecord(const std::string& record) {
    // The pattern includes the space before the payload and the newline after it, so a record is
    // dropped only when its entire payload is the poller's. A longer or shorter payload is kept
    // and makes the comparison fail. getline removes the newline, which is why it is put back for
    // the search.
    const std::string pollerCommand =
        " 73756d6d6172792b6573746174732b706f6f6c732b76657273696f6e00\n";
    std::string kept;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if ((line + "\n").find(pollerCommand) == std::string::npos) kept += line + "\n";
    return kept;
}

// Builds the console text of one completed exchange, from the heading to the closing rule. The
// reply is inserted as given, so it suits only replies that the console prints unescaped; tests
// with control bytes, timeouts or failed connections spell out their own text.
std::string dialogue(const std::string& address, const std::string& reply) {
    return "[INFO] ------ AVALON 1066 ------\n[INFO] IP: " + address +
           "\n[INFO] Port: 4028\n[INFO] Command: summary\n[INFO] Connected to the server!\n"
           "[INFO] Awaiting server response...\n[INFO] Server: " +
           reply + "\n[INFO] -------------------------\n";
}

}  // namespace

// Each test starts with a fresh server and an empty directory for simulator replies and records.
// That directory is separate from the server's own, where asics.json is put.
class Stats : public ::testing::Test {
  protected:
    std::string getStats() {
        std::string response = httpGet(server.port, "/api/getstats");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It has to be an EXPECT, because GoogleTest's fatal assertions work only in
        // functions that return void.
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
    // Equality also proves that the route asked just once: a second command would leave a second
    // line. The sixteen hex digits are the eight bytes sent.
    EXPECT_EQ(routeRecord(readFile(files.file("record"))), address + ":4028 73756d6d61727900\n");
}

TEST_F(Stats, DevicesArePolledAndListedInNameOrder) {
    std::string first = freeDeviceAddress(), second = freeDeviceAddress();
    files.write("a", "from a");
    files.write("b", "from b");
    MinerSim sim(
        {first + ":4028=reply=" + files.file("a"), second + ":4028=reply=" + files.file("b")});
    // The configuration names zeta before alpha, while the answer and the console must both show
    // alpha first. The S19 entry is neither contacted nor listed, not even with an empty reply.
    server.put("asics.json", manualConfig({{"zeta", device(second)},
                                           {"alpha", device(first)},
                                           {"skipped", device("127.0.0.1", "S19")}}));
    EXPECT_EQ(getStats(), R"({"asics":{"alpha":"from a","zeta":"from b"}})");
    waitForLine("Server: from b\n[INFO] -------------------------\n");
    EXPECT_EQ(pollLines(server),
              "[INFO] /api/getstats\n" + dialogue(first, "from a") + dialogue(second, "from b"));
}

// Two kinds of configuration give null. Where the mode is not exactly "manual" (another case, a
// number, absent, or a null document), a warning is logged. Where the mode is manual but no A1066
// is listed, there is no warning. Types are compared with case, so "a1066" is not polled, and the
// S19 without an address is accepted because an address is demanded only of devices to be polled.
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
        // All cases share one server, so its console keeps growing. Searching from this offset
        // keeps the lines of earlier cases from satisfying the waits or spoiling the checks.
        size_t before = server.process->out().size();
        EXPECT_EQ(getStats(), "null") << c.config;
        // The child writes its lines before the body, but they may reach the reader a
        // moment after the response: wait for the last line this case must show.
        const std::string warn = "\x1b[33m[WARN] Not implemented!\x1b[0m\n";
        const std::string last = c.warns ? warn : "[INFO] /api/getstats\n";
        ASSERT_TRUE(eventually(
            [&] { return server.process->out().find(last, before) != std::string::npos; }));
        // The child wrote all its lines before its body; the line of a later request comes
        // after them in the pipe, so once it is seen every line of this case is there.
        ASSERT_EQ(httpGet(server.port, "/"), kPageResponse);
        ASSERT_TRUE(eventually(
            [&] { return server.process->out().find("[INFO] /\n", before) != std::string::npos; }));
        std::string lines = server.process->out().substr(before);
        // Comparing the two truth values checks both directions: the warning must appear where it
        // is expected and be absent where it is not.
        EXPECT_EQ(lines.find(warn) != std::string::npos, c.warns) << c.config;
        EXPECT_EQ(lines.find("AVALON"), std::string::npos) << c.config;
    }
}

// Nothing listens on the first address, and the second name has empty labels, so it cannot be
// resolved. The first failure does not stop the second device from being tried, and both keep
// their key with an empty string. Neither dialogue reaches the "Connected" line or the closing
// rule, which is why the wait is for the last error instead.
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
    // The parser rejects ill-formed UTF-8 by throwing, so getting past this line already shows
    // that the document as a whole is valid.
    json body = json::parse(getStats());
    EXPECT_EQ(body["asics"]["good"], "fine");
    std::string garbage = body["asics"]["bad"];
    // These three bytes are U+FFFD, the replacement character. The check after it shows that the
    // readable start of the reply survives, so only the bad bytes were exchanged and not the whole
    // text.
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
    // The limit is 8191 bytes, one less than 8 KiB, and the beginning of the reply is what is
    // kept. The slow device's 3000 bytes lie below that limit and must arrive complete although
    // they come in pieces.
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
    // The four seconds on top of the exchange limit leave room for the process start and the HTTP
    // round trip. A device that stays silent still gets its key, with an empty string.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kMinerExchangeTimeout + 4s);
    waitForLine("-------------------------\n");
    // The connection itself succeeds, so the dialogue goes on to an empty "Server:" line and its
    // closing rule, unlike that of a device which cannot be reached.
    EXPECT_NE(pollLines(server).find("[INFO] Awaiting server response...\n"
                                     "\x1b[33m[WARN] Timed out waiting for reply\x1b[0m\n"
                                     "[INFO] Server: \n"),
              std::string::npos);
}

TEST_F(Stats, ADeviceThatHangsHoldsBackNoneOfTheLinesBeforeIt) {
    std::string answering = freeDeviceAddress(), hung = freeDeviceAddress();
    files.write("reply", "from a");
    MinerSim sim({answering + ":4028=reply=" + files.file("reply"), hung + ":4028=hang"});
    server.put("asics.json", manualConfig({{"a", device(answering)}, {"b", device(hung)}}));
    std::string body;
    // getStats blocks until the hung device has used up its time, so it runs on a second thread
    // while this one watches the console.
    std::thread request([&] { body = getStats(); });
    // The hung device keeps the request for kMinerExchangeTimeout; the dialogue before it
    // reaches the console long before that.
    EXPECT_TRUE(server.process->waitForOut("[INFO] Server: from a\n", kMinerExchangeTimeout - 2s));
    // body is written by the other thread, so it may be read only after this join.
    request.join();
    EXPECT_EQ(body, R"({"asics":{"a":"from a","b":""}})");
}

TEST_F(Stats, DeviceThatNeverClosesKeepsWhatItSent) {
    std::string open = freeDeviceAddress();
    files.write("reply", "partial but whole");
    MinerSim sim({open + ":4028=open,reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"open", device(open)}}));
    // Reaching the time limit does not discard what has already been received: the answer holds
    // the reply, and the console still carries the timeout warning.
    EXPECT_EQ(getStats(), R"({"asics":{"open":"partial but whole"}})");
    waitForLine("-------------------------\n");
    EXPECT_NE(pollLines(server).find("Timed out waiting for reply"), std::string::npos);
}

TEST_F(Stats, ADeviceThatRefusesOurAddressIsToldFromOneThatIsOff) {
    // A device whose access list leaves this host out accepts and closes without a byte.
    std::string refusing = freeDeviceAddress();
    MinerSim sim({refusing + ":4028=close"});
    server.put("asics.json", manualConfig({{"r", device(refusing)}}));
    // The body is the same as for a device that is switched off. Only the console tells them
    // apart: here the connection is made and a warning follows, whereas a device that is off gives
    // a connection error.
    EXPECT_EQ(getStats(), R"({"asics":{"r":""}})");
    waitForLine("-------------------------\n");
    EXPECT_EQ(pollLines(server),
              "[INFO] /api/getstats\n[INFO] ------ AVALON 1066 ------\n[INFO] IP: " + refusing +
                  "\n[INFO] Port: 4028\n[INFO] Command: summary\n[INFO] Connected to the server!\n"
                  "[INFO] Awaiting server response...\n"
                  "\x1b[33m[WARN] Device closed the connection without a reply\x1b[0m\n"
                  "[INFO] Server: \n[INFO] -------------------------\n");
}

TEST_F(Stats, HundredDevicesMakeADocumentLargerThan64KiB) {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 100; ++i) {
        std::string address = freeDeviceAddress();
        args.push_back(address + ":4028=big");
        // Counting from 1000 gives the names one width, rig1000 to rig1099, and keeps them
        // distinct. A repeated key would leave fewer than the hundred entries checked below.
        devices.push_back({"rig" + std::to_string(1000 + i), device(address)});
    }
    MinerSim sim(args);
    server.put("asics.json", manualConfig(devices));
    std::string text = getStats();
    // A hundred replies of 8191 bytes make 819,100 bytes before any JSON around them, well above
    // the 655,360 demanded here.
    EXPECT_GT(text.size(), 65536u * 10);
    json body = json::parse(text);
    ASSERT_EQ(body["asics"].size(), 100u);
    for (auto& [name, reply] : body["asics"].items())
        EXPECT_EQ(reply.get<std::string>().size(), 8191u) << name;
}

TEST_F(Stats, BrokenConfigurationsAnswerTheErrorBodyWithAMessageThatNamesTheCause) {
    // A null config means that the file is absent, which must be told from an empty file: the
    // first is an open error, the second a parse error. Columns count from 1, so in
    // {"mode":"manual"} {} the second opening brace is at column 19. An "asics" array is refused
    // here because it has an element; an empty one counts as nothing to poll.
    struct Case {
        const char* config;  // nullptr: no file at all
        std::string message;
    } cases[] = {
        {nullptr, "Cannot open asics.json: No such file or directory"},
        {"",
         "asics.json: parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"{\n  \"mode\": \"manual\",\n  \"asics\": {\n",
         "asics.json: parse error at line 4, column 1: syntax error while parsing object key - "
         "unexpected end of input; expected string literal"},
        {R"({"mode":"manual"} {})",
         "asics.json: parse error at line 1, column 19: syntax error "
         "while parsing value - unexpected '{'; expected end of input"},
        {R"({"mode":"manual" /* comment */})",
         "asics.json: parse error at line 1, column 18: syntax error while parsing object - "
         "invalid literal; last read: '\"manual\" /'; expected '}'"},
        {"[1]", "asics.json must hold a JSON object"},
        {R"("manual")", "asics.json must hold a JSON object"},
        {R"({"mode":"manual","asics":"x"})", "\"asics\" must be an object"},
        {R"({"mode":"manual","asics":5})", "\"asics\" must be an object"},
        {R"({"mode":"manual","asics":{"d":null}})", "Device \"d\": description must be an object"},
        {R"({"mode":"manual","asics":{"d":{"type":1}}})", "Device \"d\": type must be a string"},
        {R"({"mode":"manual","asics":{"rack1-a":{"address":"127.0.0.1"}}})",
         "Device \"rack1-a\": type must be a string"},
        {R"({"mode":"manual","asics":{"rack1-a":{"type":"A1066"}}})",
         "Device \"rack1-a\": address must be a string"},
        {R"({"mode":"manual","asics":{"d":{"type":"A1066","address":5}}})",
         "Device \"d\": address must be a string"},
        {R"({"mode":"manual","asics":[{"type":"A1066","address":"no..such..device"}]})",
         "\"asics\" must be an object whose keys name the devices"},
    };
    for (const auto& c : cases) {
        if (c.config)
            server.put("asics.json", c.config);
        else
            unlink((server.cwd + "/asics.json").c_str());
        // The client and the console must give the same message: here inside the error body, below
        // after the "Cannot collect stats" prefix.
        EXPECT_EQ(getStats(), configErrorBody(c.message)) << (c.config ? c.config : "missing");
        EXPECT_TRUE(
            server.process->waitForOut("[ERROR] Cannot collect stats: " + c.message + "\x1b[0m\n"));
    }
    // A configuration is checked whole before any device is contacted.
    EXPECT_EQ(server.process->out().find("AVALON"), std::string::npos);
    // The JSON library begins its exception texts with a tag of this form, which must not show in
    // the messages.
    EXPECT_EQ(server.process->out().find("json.exception"), std::string::npos);
    // The server goes on answering.
    server.put("asics.json", R"({"mode":"manual","asics":{}})");
    EXPECT_EQ(getStats(), "null");
}

TEST_F(Stats, AConfigurationThatIsNoRegularFileIsAnErrorAtOnce) {
    std::string path = server.cwd + "/asics.json";
    struct Case {
        // Each case makes its own kind of file at the same path, so the loop has to clear the path
        // before calling it.
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {[&] { mkdir(path.c_str(), 0755); }, "Cannot open asics.json: Is a directory"},
        // A FIFO would hold the child in open(2) until some writer came along.
        {[&] { mkfifo(path.c_str(), 0644); }, "Cannot open asics.json: not a regular file"},
    };
    for (const auto& c : cases) {
        // unlink removes a file or FIFO but fails on a directory, and rmdir removes only an empty
        // directory. Calling both clears whatever the previous case left; the call that does not
        // apply fails without effect.
        unlink(path.c_str());
        rmdir(path.c_str());
        c.make();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(getStats(), configErrorBody(c.message));
        // Without this bound, a child that waited on the FIFO and was released in the end could
        // still pass.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_TRUE(server.process->waitForOut("[ERROR] Cannot collect stats: " + c.message));
    }
    // Permissions do not hold root back, so an unreadable file can only be tried as a user.
    if (geteuid() != 0) {
        rmdir(path.c_str());
        unlink(path.c_str());
        server.put("asics.json", "{}");
        // The mode is cleared only after the file has been written. The content is valid JSON, so
        // the error can come only from opening it.
        chmod(path.c_str(), 0);
        EXPECT_EQ(getStats(), configErrorBody("Cannot open asics.json: Permission denied"));
    }
    EXPECT_TRUE(server.process->err().empty()) << server.process->err();
}

TEST_F(Stats, AClientThatLeavesStopsThePolling) {
    std::string open = freeDeviceAddress(), hung1 = freeDeviceAddress(),
                hung2 = freeDeviceAddress();
    files.write("reply", "never closed");
    // Devices are asked in name order, so the keys a, b and c put the open device first. It
    // replies but never closes, which keeps its exchange going until the time limit and gives the
    // test time to leave in the middle of it.
    MinerSim sim({open + ":4028=open,reply=" + files.file("reply"), hung1 + ":4028=hang",
                  hung2 + ":4028=hang"});
    server.put("asics.json",
               manualConfig({{"a", device(open)}, {"b", device(hung1)}, {"c", device(hung2)}}));
    int fd = connectTo(server.port);
    sendAll(fd, "GET /api/getstats HTTP/1.1\r\n\r\n");
    // The child is in its exchange with the first device, which lasts its whole bound however
    // late the check below comes (a slow reply could end first under load).
    ASSERT_TRUE(eventually(
        [&] { return !shellOutput("ss -Htn state established dst " + open + ":4028").empty(); }));
    close(fd);
    // The first device still finishes; the hung ones, 10 s each, are never asked.
    EXPECT_TRUE(server.process->waitForOut(
        "\x1b[33m[WARN] Client closed the connection; polling stopped\x1b[0m\n",
        kMinerExchangeTimeout + 10s));
    EXPECT_TRUE(eventually([&] { return childrenOf(server.process->pid()).empty(); }, 5s));
    // Checking the second device is enough, since the third would be asked after it.
    EXPECT_EQ(server.process->out().find("IP: " + hung1), std::string::npos);
}

TEST_F(Stats, OnlyAWholeDottedAddressIsNumeric) {
    std::string address = freeDeviceAddress();
    // The simulator listens on the very address that both strings begin with. A lenient parser
    // that stopped at the space or the zero byte would therefore connect and leave a record.
    MinerSim sim({"--record", files.file("record"), address + ":4028"});
    // The resolver rejects the first by itself (empty labels); the second has a zero byte.
    std::string loose = address + " anything..here";
    // The length is given because a plain literal would end at its first byte, the zero. Five
    // counts that zero and the four letters after it.
    std::string withZero = address + std::string("\0junk", 5);
    server.put("asics.json", manualConfig({{"a", device(loose)}, {"b", device(withZero)}}));
    EXPECT_EQ(getStats(), R"({"asics":{"a":"","b":""}})");
    // The console writes the zero byte as \x00, so the full configured text stays visible in the
    // message.
    EXPECT_TRUE(server.process->waitForOut("Cannot resolve address: " + address + "\\x00junk"));
    EXPECT_NE(server.process->out().find("Cannot resolve address: " + loose), std::string::npos);
    EXPECT_EQ(readFile(files.file("record")), "");
}

TEST_F(Stats, SimultaneousPollsOfADeviceServingOneAtATimeBothComplete) {
    std::string address = freeDeviceAddress();
    files.write("reply", "one at a time");
    MinerSim sim({address + ":4028=slow,reply=" + files.file("reply")});
    server.put("asics.json", manualConfig({{"rig", device(address)}}));
    std::string a, b;
    // Both requests are in flight together while the device serves one connection at a time, so
    // one of them has to wait its turn. It must still come back with the whole reply and not an
    // empty entry.
    std::thread other([&] { b = bodyOf(httpGet(server.port, "/api/getstats")); });
    a = getStats();
    // b is filled by the other thread and may be compared only after the join.
    other.join();
    EXPECT_EQ(a, R"({"asics":{"rig":"one at a time"}})");
    EXPECT_EQ(b, a);
}

TEST_F(Stats, CatalogRouteListsTheAvalonFirstAsItAlwaysWasThenTheOthers) {
    std::string response = httpGet(server.port, "/api/asictypes");
    // This holds the route to the catalog compiled into the test, so it would still pass if the
    // catalog itself were reordered. The literal beginning checked next fixes the order and the
    // key names independently.
    EXPECT_EQ(response, kJsonHead + AsicTypeCatalog.dump());
    EXPECT_EQ(
        response.rfind(kJsonHead + R"([{"key":"A1066","value":"Avalon 1066"},{"key":"S19",)", 0),
        0u);
}
