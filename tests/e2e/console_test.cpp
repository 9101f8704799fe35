// rigwarden's console as its readers see it: a slow pipe, and the journal's stream.
#include <gtest/gtest.h>

#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

bool startsWithAny(const std::string& line, std::initializer_list<const char*> heads) {
    for (const char* head : heads)
        if (line.rfind(head, 0) == 0) return true;
    return false;
}

}  // namespace

TEST(Console, APipeWithASlowReaderNeverGetsASplitLine) {
    std::string address = freeDeviceAddress();
    MinerSim sim({address + ":4028=big,parallel"});
    ProcessOptions slow;
    slow.outChunk = 512;
    slow.outPause = 1ms;
    Server server(slow);
    server.put("asics.json", R"({"mode":"manual","asics":{"rig":{"type":"A1066","address":")" +
                                 address + R"("}}})");
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back([&] { httpGet(server.port, "/api/getstats"); });
    for (auto& c : clients) c.join();
    ASSERT_TRUE(eventually(
        [&] { return countOf(server.process->out(), "[INFO] -------------------------\n") == 32; },
        30s));
    std::istringstream out(server.process->out());
    std::string line;
    size_t lines = 0;
    while (std::getline(out, line)) {
        ++lines;
        if (line.empty()) continue;
        // Each line is one line of one process: one tag or one progress text at its start,
        // and none inside it.
        EXPECT_TRUE(startsWithAny(line, {"[INFO] ", "\x1b[", ">>>>>>>>>>", "+++++++"}))
            << line.substr(0, 200);
        EXPECT_EQ(countOf(line, "[INFO] ") + countOf(line, "[WARN] ") + countOf(line, "[ERROR] ") +
                      countOf(line, ">>>>>>>>>>") + countOf(line, "+++++++ Waiting"),
                  1u)
            << line.substr(0, 200);
    }
    EXPECT_GT(lines, 32u * 9);
}

TEST(Console, TheJournalGetsPriorityPrefixesAndNoColours) {
    ProcessOptions journal;
    journal.journalStdout = true;
    Server server(journal);
    httpGet(server.port, "/missing.js");
    server.put("asics.json", "{");
    httpGet(server.port, "/api/getstats");
    ASSERT_TRUE(server.process->waitForOut("<3>[ERROR] Cannot collect stats: "));
    std::string out = server.process->out();
    EXPECT_EQ(out.rfind("<6>[INFO] Rigwarden started!\n<6>[INFO] Set port: 0\n", 0), 0u) << out;
    EXPECT_NE(out.find("<6>[INFO] /missing.js\n<6>[INFO] -1\n"
                       "<4>[WARN] Cannot Open file path : ./missing.js with error -1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);

    // A variable naming another stream is not the journal: the bytes stay as on a terminal.
    ProcessOptions elsewhere;
    elsewhere.env = {"JOURNAL_STREAM=1:1"};
    Server plain(elsewhere);
    httpGet(plain.port, "/missing.js");
    ASSERT_TRUE(plain.process->waitForOut("\x1b[33m[WARN] Cannot Open file path : ./missing.js"));
    EXPECT_EQ(plain.process->out().rfind("[INFO] Rigwarden started!\n", 0), 0u);
}
