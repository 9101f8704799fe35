// The command line of rigwarden: its tokens, its options and their values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kDefaultHttpPort = 9070;
// Followed by the path of the operators file, which enables actions on devices.
constexpr const char* kOperatorsOption = "--operators";

// The arguments after the program name, each kept whole, in order.
class CommandLine {
  public:
    CommandLine(int argc, const char* const* argv);
    // True when some token is exactly option.
    bool hasOption(const std::string& option) const;
    // The token after the first one equal to option; empty when absent or last.
    const std::string& optionValue(const std::string& option) const;
    // The tokens that start with '-' and are no option of rigwarden (nor the value of one),
    // in order: they are ignored, as any other stray token is, but named at start.
    std::vector<std::string> unknownOptions() const;

  private:
    std::vector<std::string> tokens_;
};

// The usage text of --help: every option, one a line.
std::string commandLineUsage();
// The text of --version.
std::string commandLineVersion();

// Reads a port value with the rules of atoi (leading white space, optional sign, digits up
// to the first non-digit). Returns false when there are no digits or the number lies outside
// 0 to 65535, since binding it would bind another port than the one announced.
bool parsePortValue(const std::string& value, int32_t* port);

// Reads a dotted IPv4 address (four decimal parts, nothing else) into host byte order.
// Returns false for anything else: a listener must never fall back to a wider address than
// the one asked for.
bool parseListenAddress(const std::string& value, uint32_t* address);
