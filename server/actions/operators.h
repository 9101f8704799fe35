// The operators who may act on devices: the token file that names them, read once at start-up,
// and the constant-time look-up of a presented token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Operator {
    std::string name, token;
};

// A token shorter than this is refused when the file is read: a guessable token would make the
// slowing of failed attempts the only defence.
constexpr size_t kMinTokenLength = 16;

// Reads the operators file at path: one "NAME TOKEN" per line, blank lines and lines starting
// with "#" ignored. Returns false with *error set (a sentence an operator can act on) when the
// file cannot be read, is not a regular file, can be read or written by anyone but its owner,
// belongs to someone other than root or this process's user, or holds a line that is not a
// name and a token of at least kMinTokenLength characters, or no operator at all.
bool operatorsLoad(const std::string& path, std::vector<Operator>* operators, std::string* error);

// Parses the text of an operators file (the checks of operatorsLoad that concern the text).
bool operatorsParse(std::string_view text, std::vector<Operator>* operators, std::string* error);

// The operator whose token is token, or nullptr. Every token is compared over its whole length
// whatever the outcome, so the time taken tells nothing about how much of a token was right.
const Operator* operatorForToken(const std::vector<Operator>& operators, std::string_view token);

// Byte-wise equality whose time depends on the lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The operators of this process, set at start-up before any connection is served; actions are
// enabled when there is at least one.
void operatorsInstall(std::vector<Operator> operators);
const std::vector<Operator>& operatorsInstalled();
inline bool actionsEnabled() {
    return !operatorsInstalled().empty();
}
