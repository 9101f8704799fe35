/*
 * Keeps the program's arguments as a plain list of tokens and answers each question about them
 * with a fresh scan, so nothing is interpreted when the list is built. Options are told apart by
 * exact match alone: "-p9070" is one token and does not count as "-p". The two value parsers at
 * the end work on a single string, and write through their pointer only on success, so a caller
 * can preset a default and keep it when parsing fails.
 */
#include "main/command_line.h"

#include <arpa/inet.h>

#include <cctype>

CommandLine::CommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) tokens_.emplace_back(argv[i]);
}

bool CommandLine::hasOption(const std::string& option) const {
    for (const auto& token : tokens_)
        if (token == option) return true;
    return false;
}

// Returns a reference, so the empty result must outlive the call, hence the static. A found value
// stays valid only as long as this object.
const std::string& CommandLine::optionValue(const std::string& option) const {
    static const std::string kNone;
    for (size_t i = 0; i < tokens_.size(); ++i)
        if (tokens_[i] == option) return i + 1 < tokens_.size() ? tokens_[i + 1] : kNone;
    return kNone;
}

namespace {

// The options that take a value, and those that stand alone.
const std::vector<std::string> kValueOptions = {"-p", "-l", kOperatorsOption};
const std::vector<std::string> kFlagOptions = {"-h", "--help", "--version"};

bool isOneOf(const std::string& token, const std::vector<std::string>& options) {
    for (const auto& option : options)
        if (token == option) return true;
    return false;
}

}  // namespace

// For "-p -x -y" only "-y" is reported, because "-x" is taken as the value of "-p". Order and
// duplicates are kept.
std::vector<std::string> CommandLine::unknownOptions() const {
    std::vector<std::string> unknown;
    for (size_t i = 0; i < tokens_.size(); ++i) {
        const std::string& token = tokens_[i];
        if (isOneOf(token, kValueOptions)) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        // A lone "-" and words without a dash are not reported.
        if (token.size() > 1 && token[0] == '-' && !isOneOf(token, kFlagOptions))
            unknown.push_back(token);
    }
    return unknown;
}

std::string commandLineUsage() {
    return "Usage: rigwarden [-p PORT] [-l ADDRESS] [--operators FILE] [-h] [--help] [--version]\n"
           "  -p PORT      serve HTTP on PORT (default 9070; 0 for one the system chooses)\n"
           "  -l ADDRESS   listen on this IPv4 address only (default: every address)\n"
           "  --operators FILE  enable actions on devices for the operators FILE names\n"
           "  -h           log HELP and end\n"
           "  --help       print this text and end\n"
           "  --version    print the version and end\n"
           "rigwarden reads asics.json and serves the dashboard from its working directory.\n";
}

// Adjacent literals are joined by the compiler, so RIGWARDEN_VERSION must be a string literal.
std::string commandLineVersion() {
    return "rigwarden " RIGWARDEN_VERSION "\n";
}

bool parseListenAddress(const std::string& value, uint32_t* address) {
    in_addr parsed{};
    // inet_pton takes only the four-part dotted form, unlike inet_aton's "127.1" or hex.
    if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1) return false;
    *address = ntohl(parsed.s_addr);
    return true;
}

// For example " +80x" gives 80 and "-0" gives 0, while "-1", "65536" and "+" are refused.
bool parsePortValue(const std::string& value, int32_t* port) {
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    bool negative = false;
    // The index steps past either sign; only a minus is remembered.
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    size_t firstDigit = i;
    long number = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        number = number * 10 + (value[i] - '0');
        if (number > 65535) return false;  // stop before the number can overflow
    }
    if (i == firstDigit) return false;
    if (negative && number != 0) return false;
    *port = static_cast<int32_t>(number);
    return true;
}
