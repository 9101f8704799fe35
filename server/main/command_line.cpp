#include "main/command_line.h"

#include <cctype>

CommandLine::CommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) tokens_.emplace_back(argv[i]);
}

bool CommandLine::hasOption(const std::string& option) const {
    for (const auto& token : tokens_)
        if (token == option) return true;
    return false;
}

const std::string& CommandLine::optionValue(const std::string& option) const {
    static const std::string kNone;
    for (size_t i = 0; i < tokens_.size(); ++i)
        if (tokens_[i] == option) return i + 1 < tokens_.size() ? tokens_[i + 1] : kNone;
    return kNone;
}

bool parsePortValue(const std::string& value, int32_t* port) {
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    bool negative = false;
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
