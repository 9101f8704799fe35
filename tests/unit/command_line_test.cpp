/*
 * Checks how the program's arguments are read: finding options and their values in argv, turning a
 * value into a port or an IPv4 address, and listing options that are not known. CommandLine hands
 * values out as text, and parsePortValue and parseListenAddress convert them separately, reporting
 * success by their result and the number through a pointer. Tables of inputs cover the edges, and
 * a refused value must leave the caller's variable as it was.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

TEST(CommandLine, OptionsAreWholeTokensAndTheFirstValueWins) {
    const char* argv[] = {"rigwarden", "-p", "8080", "-px", "-p", "9090", "-p"};
    CommandLine line(7, argv);
    EXPECT_TRUE(line.hasOption("-p"));
    EXPECT_FALSE(line.hasOption("-h"));
    EXPECT_FALSE(line.hasOption("p"));
    EXPECT_EQ(line.optionValue("-p"), "8080");
    // The value is simply the next token, even one that is itself an option.
    EXPECT_EQ(line.optionValue("-px"), "-p");
    EXPECT_EQ(line.optionValue("-q"), "");

    // An option at the end has no token after it, so its value is empty.
    const char* last[] = {"rigwarden", "x", "-p"};
    EXPECT_EQ(CommandLine(3, last).optionValue("-p"), "");
}

// Leading blanks, a sign and trailing letters are accepted as atoi does, so 80abc is 80. Text
// without digits is refused, though atoi would give 0, because 0 is a valid port here.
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
        // The preset lies outside the port range, so any write on failure shows.
        int32_t port = -12345;
        EXPECT_EQ(parsePortValue(c.value, &port), c.valid) << c.value;
        EXPECT_EQ(port, c.valid ? c.port : -12345) << c.value;
    }
}

// A lone dash and a word without a dash are not reported, and a final -p without a value is still
// a known option.
TEST(CommandLine, UnknownOptionsAreTheDashTokensThatAreNoOptionNorAValue) {
    struct Case {
        std::vector<const char*> tokens;
        std::vector<std::string> unknown;
    } cases[] = {
        {{"-p", "8080", "-l", "127.0.0.1", "-h", "--help", "--version"}, {}},
        {{"-v", "--verison", "-px", "stray", "-"}, {"-v", "--verison", "-px"}},
        // A value is never taken for an option, even when it looks like one.
        {{"-p", "-5", "-l", "--x"}, {}},
        {{"--port", "9071", "-p"}, {"--port"}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"rigwarden"};
        argv.insert(argv.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(CommandLine(static_cast<int>(argv.size()), argv.data()).unknownOptions(),
                  c.unknown)
            << c.tokens.size();
    }
}

TEST(CommandLine, ListenAddressesAreDottedIpv4Only) {
    struct Case {
        const char* value;
        bool valid;
        uint32_t address;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"192.0.2.7", true, 0xC0000207},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"127.1", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"localhost", false, 0},
        {"::1", false, 0},
        {"127.0.0.1 ", false, 0},
        {"256.0.0.1", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t address = 12345;
        EXPECT_EQ(parseListenAddress(c.value, &address), c.valid) << c.value;
        EXPECT_EQ(address, c.valid ? c.address : 12345u) << c.value;
    }
}

TEST(CommandLine, TheUsageNamesEveryOption) {
    std::string usage = commandLineUsage();
    for (const char* option :
         {"-p PORT", "-l ADDRESS", "--operators FILE", "-h", "--help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}
