// Request handling and static content of rigwarden, byte for byte over real sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "harness.h"
#include "http/response.h"

using namespace harness;

namespace {

const std::string kHead(kStatusLine);
const std::string kPageType = kPageHead;
const std::string kScriptType = kScriptHead;
const std::string kJsonType = kJsonHead;
const std::string kMissing(kMissingFileBody);

// The seed is fixed, so every run sees the same bytes and a failure can be repeated. Each call
// starts the sequence afresh, so a shorter result is a prefix of a longer one.
std::string randomBytes(size_t n) {
    std::mt19937 random(42);
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

// The child's log lines for one request: everything after the banner that preceded it.
std::string childLines(const Server& server, const std::string& target) {
    std::string out = childConsole(server.process->out());
    // The search matches a prefix and stops at the first hit. A caller that needs the whole line,
    // or the start of the line after it, puts the newline and the next tag into target.
    size_t at = out.find("[INFO] " + target);
    return at == std::string::npos ? "" : out.substr(at);
}

// The descriptor number of the socket that process pid listens on port with, -1 if none.
int listeningDescriptor(pid_t pid, int port) {
    // This table covers the whole network namespace of the process, not just its own sockets, so a
    // matching row gives only an inode. The descriptor is then found by looking for that inode
    // among the process's open files.
    std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line, inode;
    // The table writes ports as four upper-case hex digits: port 9070 becomes ":236E", which is
    // the five-character tail compared below.
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 0A marks a listening socket, so connections accepted on the same port are passed
        // over. The size test keeps the subtraction from wrapping round on short or missing
        // fields.
        if (state == "0A" && address.size() > 5 && address.substr(address.size() - 5) == local)
            break;
        // Clearing here means that an inode left after the loop belongs to the matching row. When
        // no row matches, it is empty and the descriptor search is skipped.
        inode.clear();
    }
    std::string target = "socket:[" + inode + "]";
    for (int fd = 0; !inode.empty() && fd < 1024; ++fd) {
        char link[64] = "";
        std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        // readlink adds no terminating zero, so the comparison uses the length it returned.
        // Numbers that are not open give -1 and are passed over.
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) return fd;
    }
    return -1;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so every test has its own server process, working
// directory and console text.
class Static : public ::testing::Test {
  protected:
    Server server;
};

TEST_F(Static, DashboardPageForGetPostAndHead) {
    EXPECT_EQ(httpGet(server.port, "/"), kPageResponse);
    EXPECT_EQ(roundTrip(server.port, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"),
              kPageResponse);
    // HEAD is held to the same bytes as GET, page body included.
    EXPECT_EQ(roundTrip(server.port, "HEAD / HTTP/1.1\r\n\r\n"), kPageResponse);
    EXPECT_EQ(
        shellOutput("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(server.port) + "/"),
        kPage);
}

TEST_F(Static, ScriptFileIsServedWithItsDescriptorLogged) {
    server.put("index.js", "console.log('rigwarden');\n");
    EXPECT_EQ(httpGet(server.port, "/index.js"), kScriptType + "console.log('rigwarden');\n");
    ASSERT_TRUE(eventually([&] { return !childLines(server, "/index.js\n[INFO] ").empty(); }));
    // The file takes the lowest number free in the child: the listening socket's, which the
    // child closed with the parent's other descriptors, while the ones below it (standard
    // input, output and error, what the server inherited, the log writer's socket) stay.
    int listening = listeningDescriptor(server.process->pid(), server.port);
    // This rules out both the -1 of a failed search and the three standard streams before the
    // number is used in the expected log.
    ASSERT_GT(listening, 2);
    EXPECT_EQ(childLines(server, "/index.js"),
              "[INFO] /index.js\n[INFO] " + std::to_string(listening) + "\n");
}

TEST_F(Static, MissingScriptAnswersTheMissingFileBody) {
    EXPECT_EQ(httpGet(server.port, "/absent.js"), kScriptType + kMissing);
    EXPECT_EQ(httpGet(server.port, "/api/absent.js"), kJsonType + kMissing);
    ASSERT_TRUE(server.process->waitForOut("/api/absent.js with error -1\x1b[0m\n"));
    EXPECT_NE(
        childConsole(server.process->out())
            .find("[INFO] /absent.js\n[INFO] -1\n"
                  "\x1b[33m[WARN] Cannot Open file path : ./absent.js with error -1\x1b[0m\n"),
        std::string::npos);
}

// The prefix /api/ decides between the JSON and the page type. A query string is part of the
// target, so "/?x=1" is not the dashboard. A request with no target, or no bytes at all, falls
// back to the page type.
TEST_F(Static, UnrecognisedTargetsGetAContentTypeAndNoBody) {
    struct Case {
        std::string request, response;
    } cases[] = {
        {"GET /nothing HTTP/1.1\r\n\r\n", kPageType},
        {"GET /api/nothing HTTP/1.1\r\n\r\n", kJsonType},
        {"GET /?x=1 HTTP/1.1\r\n\r\n", kPageType},
        {"GET /api/getstats?x=1 HTTP/1.1\r\n\r\n", kJsonType},
        {"GET", kPageType},
        {"", kPageType},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(server.port, c.request), c.response) << c.request;
    // The method-only request logs an INFO line with nothing after the tag.
    EXPECT_TRUE(server.process->waitForOut("\n[INFO] \n"));
}

TEST_F(Static, NothingAboveTheWorkingDirectoryIsRead) {
    server.dir.write("secret.js", "TOP SECRET");
    // All the targets contain a .js name, so they take the script route. They vary the climb:
    // directly, without a leading slash, through a directory name, and with doubled slashes.
    for (const char* target : {"/../secret.js", "./secret.js", "/a/../../secret.js",
                               "//../secret.js", "/www/../../secret.js", "/..//secret.js"}) {
        std::string response = httpGet(server.port, target);
        EXPECT_EQ(bodyOf(response), kMissing) << target;
        EXPECT_EQ(response.find("SECRET"), std::string::npos) << target;
    }
}

TEST_F(Static, SpecialFilesNamedLikeAScriptGetTheHeaderAtOnce) {
    // A FIFO would hold its child in open(2) until some writer came along.
    mkdir((server.cwd + "/lib.js").c_str(), 0755);
    ASSERT_EQ(mkfifo((server.cwd + "/fifo.js").c_str(), 0644), 0);
    for (const std::string target : {"/lib.js", "/fifo.js"}) {
        auto start = std::chrono::steady_clock::now();
        // The expected answer is the bare script header, without the missing-file body that an
        // absent name gets.
        EXPECT_EQ(roundTrip(server.port, "GET " + target + " HTTP/1.1\r\n\r\n", 5s), kScriptType)
            << target;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << target;
        // The second log line must have begun before the check for warnings below, or a late
        // warning could go unnoticed.
        ASSERT_TRUE(eventually([&] { return !childLines(server, target + "\n[INFO] ").empty(); }));
    }
    EXPECT_EQ(server.process->out().find("WARN"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return childrenOf(server.process->pid()).empty(); }));
}

TEST_F(Static, LargeScriptFilesArriveWhole) {
    std::string big = randomBytes(1 << 20), medium = randomBytes(300 * 1024);
    server.put("big.js", big);
    server.put("medium.js", medium);
    EXPECT_EQ(httpGet(server.port, "/medium.js"), kScriptType + medium);
    std::string fetched = shellOutput(
        "curl -s --max-time 10 http://127.0.0.1:" + std::to_string(server.port) + "/big.js");
    EXPECT_EQ(fetched.size(), big.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
    EXPECT_TRUE(fetched == big);
}

TEST_F(Static, OverlongTargetsAreNeverCutIntoAnotherTarget) {
    server.put("index.js", "script");
    // The target is 9 + 1100 = 1109 characters. Cut back to its beginning it could name the
    // index.js that exists, so the answer must carry no script body.
    std::string target = "/index.js" + std::string(1100, 'a');
    EXPECT_EQ(httpGet(server.port, target), kScriptType);
    // The log shows the first 1023 characters and then ends the line. No "-1" may follow, since
    // that would mean that a cut path had been opened.
    std::string first1023 = target.substr(0, 1023);
    ASSERT_TRUE(server.process->waitForOut("[INFO] " + first1023 + "\n"));
    EXPECT_EQ(childLines(server, first1023).find("[INFO] -1"), std::string::npos);
    EXPECT_EQ(httpGet(server.port, "/api/" + std::string(1100, 'b')), kJsonType);

    // Fits the target but not the 512-byte path: a missing file.
    std::string longScript = "/" + std::string(600, 'c') + ".js";
    // This target has 1 + 600 + 3 = 604 characters.
    EXPECT_EQ(httpGet(server.port, longScript), kScriptType + kMissing);
}

TEST_F(Static, RequestsLargerThanTheOneReadGetTheirWholeResponse) {
    std::string bigBody(200000, 'x');
    std::string post = "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + bigBody;
    EXPECT_EQ(roundTrip(server.port, post), kPageResponse);
    std::string bigHeader = "GET / HTTP/1.1\r\nX-Long: " + std::string(40000, 'y') + "\r\n\r\n";
    EXPECT_EQ(roundTrip(server.port, bigHeader), kPageResponse);
}
