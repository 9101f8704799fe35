#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log/console_log.h"
#include "log/log_writer.h"

TEST(ConsoleLog, LinesCarryTheLevelsExactBytes) {
    EXPECT_EQ(ConsoleLog::format(LogStyle::Terminal, LogLevel::Info, ""), "[INFO] \n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Terminal, LogLevel::Info, "Port: ", int32_t{-1}),
              "[INFO] Port: -1\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Terminal, LogLevel::Info, "Set port: ", int32_t{9070}),
              "[INFO] Set port: 9070\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Terminal, LogLevel::Warn,
                                 "Cannot Open file path : ", "./a.js", " with error ", int32_t{-1}),
              "\x1b[33m[WARN] Cannot Open file path : ./a.js with error -1\x1b[0m\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Terminal, LogLevel::Warn, "x", ""),
              "\x1b[33m[WARN] x\x1b[0m\n");
    EXPECT_EQ(
        ConsoleLog::format(LogStyle::Terminal, LogLevel::Error, "Error connecting to socket!"),
        "\x1b[31m[ERROR] Error connecting to socket!\x1b[0m\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Terminal, LogLevel::Crit, "In bind"),
              "\x1b[1m\x1b[31m[CRIT] In bind\x1b[0m\n");
}

TEST(ConsoleLog, ItemsEscapeControlBytesOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text / ? & \"quoted\"", "plain text / ? & \"quoted\""},
        {"a\r\n[INFO] forged", "a\\r\\n[INFO] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {"utf-8 \xc3\xa9 and bad \xff\xfe", "utf-8 \xc3\xa9 and bad \xff\xfe"},
        // C1 controls: U+009B is a one-character CSI to some terminals.
        {"\xc2\x9b"
         "31m",
         "\\xC2\\x9B31m"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xC2\\x80\\xC2\\x9F\xc2\xa0"},
        {"stray \x9b\x80 and \xa0\xbf", "stray \\x9B\\x80 and \xa0\xbf"},
        // A lead byte without its continuation does not hide the C1 byte after it.
        {"\xe2\x9b", "\xe2\\x9B"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xed\xa0\x80",
         "\xe2\x82\xac \xf0\x9f\x98\x80 \xed\xa0\\x80"},
        {"\xc0\x9b", "\xc0\\x9B"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(logEscape(c.in), c.out) << c.in;
    // The same bytes at every place of the words that plain runs are read in, eight at a time.
    for (const auto& c : cases)
        for (size_t at = 0; at < 17; ++at) {
            std::string head(at, 'a'), tail(16 - at, 'b');
            EXPECT_EQ(logEscape(head + c.in + tail), head + c.out + tail) << at << " " << c.in;
        }
    EXPECT_EQ(ConsoleLog::format(LogStyle::Terminal, LogLevel::Info, "Server: ", "a\nb"),
              "[INFO] Server: a\\nb\n");
}

TEST(ConsoleLog, JournalLinesCarryPrioritiesAndNoColours) {
    EXPECT_EQ(ConsoleLog::format(LogStyle::Journal, LogLevel::Info, "a"), "<6>[INFO] a\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Journal, LogLevel::Warn, "b"), "<4>[WARN] b\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Journal, LogLevel::Error, "Error connecting to socket!"),
              "<3>[ERROR] Error connecting to socket!\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::Journal, LogLevel::Crit, "In bind"),
              "<2>[CRIT] In bind\n");
    // A request's own lines: INFO at debug priority, the others as they are.
    EXPECT_EQ(ConsoleLog::format(LogStyle::JournalRequest, LogLevel::Info, "/"), "<7>[INFO] /\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::JournalRequest, LogLevel::Warn, "b"), "<4>[WARN] b\n");
    EXPECT_EQ(ConsoleLog::format(LogStyle::JournalRequest, LogLevel::Error, "c"), "<3>[ERROR] c\n");
}

TEST(ConsoleLog, UntaggedTextsGoAtDebugPriorityOnlyUnderTheJournal) {
    const std::string progress = ">>>>p 7 <<<<\n+++ Waiting +++\n\n";
    EXPECT_EQ(logUntaggedText(progress, LogStyle::Terminal), progress);
    EXPECT_EQ(logUntaggedText(progress, LogStyle::Journal),
              "<7>>>>>p 7 <<<<\n<7>+++ Waiting +++\n<7>\n");
    EXPECT_EQ(logUntaggedText("\nx", LogStyle::JournalRequest), "<7>\n<7>x");
    EXPECT_EQ(logUntaggedText("", LogStyle::Journal), "");
}

TEST(ConsoleLog, JournalStreamMustNameTheStreamItself) {
    struct stat info {};
    info.st_dev = 27;
    info.st_ino = 123456;
    EXPECT_TRUE(logStreamIsJournal("27:123456", info));
    for (const char* text : {"27:123457", "28:123456", "27:123456x", "27", "", ":", "x:y"})
        EXPECT_FALSE(logStreamIsJournal(text, info)) << text;
    EXPECT_FALSE(logStreamIsJournal(nullptr, info));
}

// Held lines are one message in their order, handed over on release and as the hold ends;
// a text longer than a held message goes alone, after what was held; without a hold each
// text is a message of its own. Standard output is a seqpacket socket here, so that each
// write is seen as the message it is.
TEST(LogHold, HeldLinesGoTogetherInOrderAndNeverBeyondOneMessage) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    int big = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(pair[0], STDOUT_FILENO);
    // Long texts by their length and first byte, so that a failure stays readable.
    auto shown = [](const std::string& text) {
        return text.size() <= 64 ? text : std::to_string(text.size()) + " x " + text.substr(0, 1);
    };
    std::vector<std::string> messages;
    auto take = [&] {
        std::vector<char> buffer(1 << 18);
        ssize_t n;
        while ((n = ::recv(pair[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0)
            messages.push_back(shown(std::string(buffer.data(), static_cast<size_t>(n))));
        messages.emplace_back("|");  // where the test looked
    };
    const std::string longText(kLogHoldBytes + 1, 'x');
    const std::string nearlyFull(kLogHoldBytes - 1, 'y');
    logEmit("alone\n");
    take();
    {
        LogHold hold;
        logEmit("a\n");
        logEmit("b\n");
        take();
        LogHold::release();
        take();
        logEmit("c\n");
        logEmit(longText);
        take();
        logEmit(nearlyFull);
        logEmit("d\n");  // would not fit beside it
        take();
        logEmit("e\n");
    }
    take();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pair[0]);
    ::close(pair[1]);
    const std::vector<std::string> expected = {
        "alone\n",         "|", "|",      "a\nb\n", "|", "c\n", shown(longText), "|",
        shown(nearlyFull), "|", "d\ne\n", "|"};
    EXPECT_EQ(messages, expected);
}

TEST(LogWriter, ACutLineKeepsItsEnd) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"[INFO] short\n", 64, "[INFO] short\n"},
        {"[INFO] 0123456789\n", 12, "[INFO] 0123\n"},
        {"\x1b[33m[WARN] 0123456789\x1b[0m\n", 16, "\x1b[33m[WARN]\x1b[0m\n"},
        {"[INFO] exactly\n", 15, "[INFO] exactly\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(logFitMessage(c.in, c.max), c.out) << c.in;
}

// Senders on threads share one sending end, as rigwarden's processes do; the writer puts each
// message out whole, and returns once the last sender has closed and all is written.
TEST(LogWriter, EveryMessageComesOutWholeBeforeTheWriterEnds) {
    int ends[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int buffer = 1 << 20;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::thread writer([&] {
        logWriterRun(ends[1], out[1], kLogLineMax);
        close(out[1]);
    });
    std::string written;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<size_t>(n));
    });
    std::multiset<std::string> sent;
    std::mutex sentLock;
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < 50; ++i) {
                // Lengths from a few bytes to 100 KiB, past a pipe's and a page's size.
                std::string line = std::to_string(s) + ":" + std::to_string(i) + " " +
                                   std::string(static_cast<size_t>(i * i * 41), 'a' + s) + "\n";
                ASSERT_TRUE(logWriterSend(ends[0], line));
                std::lock_guard<std::mutex> lock(sentLock);
                sent.insert(line);
            }
        });
    for (auto& t : senders) t.join();
    close(ends[0]);
    writer.join();
    reader.join();
    close(ends[1]);
    close(out[0]);
    std::multiset<std::string> lines;
    size_t start = 0;
    for (size_t end = written.find('\n'); end != std::string::npos;
         start = end + 1, end = written.find('\n', start))
        lines.insert(written.substr(start, end + 1 - start));
    EXPECT_EQ(start, written.size());
    EXPECT_TRUE(lines == sent) << lines.size() << " of " << sent.size() << " lines";
}

// What the parent relies on at its end: the answer to a sync comes only once every line
// sent before it is written.
TEST(LogWriter, ASyncIsAnsweredOnceEverythingBeforeItIsWritten) {
    int ends[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::thread writer([&] { logWriterRun(ends[1], out[1], kLogLineMax); });
    // More than the pipe holds: the writer can answer only after the reader has read it.
    std::string line = std::string(200000, 's') + "\n";
    ASSERT_TRUE(logWriterSend(ends[0], line));
    std::atomic<bool> reading{false};
    size_t read = 0;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reading = true;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) read += static_cast<size_t>(n);
    });
    EXPECT_TRUE(logWriterSync(ends[0], std::chrono::seconds(10)));
    // The line does not fit into the pipe: written out, it was partly read already.
    EXPECT_TRUE(reading.load());
    close(ends[0]);
    writer.join();
    close(out[1]);
    reader.join();
    EXPECT_EQ(read, line.size());
    close(ends[1]);
    close(out[0]);
}
