#include "main/command_line.h"

#include <gtest/gtest.h>

TEST(CommandLine, OptionsAreWholeTokensAndTheFirstValueWins) {
    const char* argv[] = {"rigwarden", "-p", "8080", "-px", "-p", "9090", "-p"};
    CommandLine line(7, argv);
    EXPECT_TRUE(line.hasOption("-p"));
    EXPECT_FALSE(line.hasOption("-h"));
    EXPECT_FALSE(line.hasOption("p"));
    EXPECT_EQ(line.optionValue("-p"), "8080");
    EXPECT_EQ(line.optionValue("-px"), "-p");
    EXPECT_EQ(line.optionValue("-q"), "");

    const char* last[] = {"rigwarden", "x", "-p"};
    EXPECT_EQ(CommandLine(3, last).optionValue("-p"), "");
}

TEST(CommandLine, PortValuesFollowAtoiButMustFitAPort) {
    struct Case {
        const char* value;
        bool valid;
        int32_t port;
    } cases[] = {
        {"8080", true, 8080}, {"  42", true, 42},
        {"+7", true, 7},      {"80abc", true, 80},
        {"0", true, 0},       {"65535", true, 65535},
        {"-0", true, 0},      {"", false, 0},
        {"abc", false, 0},    {"-", false, 0},
        {"65536", false, 0},  {"70000", false, 0},
        {"-5", false, 0},     {"99999999999999999999", false, 0},
        {" +", false, 0},
    };
    for (const auto& c : cases) {
        int32_t port = -12345;
        EXPECT_EQ(parsePortValue(c.value, &port), c.valid) << c.value;
        EXPECT_EQ(port, c.valid ? c.port : -12345) << c.value;
    }
}
