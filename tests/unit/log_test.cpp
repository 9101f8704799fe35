#include <gtest/gtest.h>

#include "log/console_log.h"

TEST(ConsoleLog, LinesCarryTheLevelsExactBytes) {
    EXPECT_EQ(ConsoleLog::format(LogLevel::Info, ""), "[INFO] \n");
    EXPECT_EQ(ConsoleLog::format(LogLevel::Info, "Port: ", int32_t{-1}), "[INFO] Port: -1\n");
    EXPECT_EQ(ConsoleLog::format(LogLevel::Info, "Set port: ", int32_t{9070}),
              "[INFO] Set port: 9070\n");
    EXPECT_EQ(ConsoleLog::format(LogLevel::Warn, "Cannot Open file path : ", "./a.js",
                                 " with error ", int32_t{-1}),
              "\x1b[33m[WARN] Cannot Open file path : ./a.js with error -1\x1b[0m\n");
    EXPECT_EQ(ConsoleLog::format(LogLevel::Warn, "x", ""), "\x1b[33m[WARN] x\x1b[0m\n");
    EXPECT_EQ(ConsoleLog::format(LogLevel::Error, "Error connecting to socket!"),
              "\x1b[31m[ERROR] Error connecting to socket!\x1b[0m\n");
    EXPECT_EQ(ConsoleLog::format(LogLevel::Crit, "In bind"),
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
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(logEscape(c.in), c.out) << c.in;
    EXPECT_EQ(ConsoleLog::format(LogLevel::Info, "Server: ", "a\nb"), "[INFO] Server: a\\nb\n");
}
