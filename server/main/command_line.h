// The command line of rigwarden: its tokens, the two options and the port value.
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

  private:
    std::vector<std::string> tokens_;
};

// Reads a port value with the rules of atoi (leading white space, optional sign, digits up
// to the first non-digit). Returns false when there are no digits or the number lies outside
// 0 to 65535, since binding it would bind another port than the one announced.
bool parsePortValue(const std::string& value, int32_t* port);
