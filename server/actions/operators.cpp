#include "actions/operators.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/net.h"

namespace {

// The operators file is a few lines; a bigger one is not an operators file.
constexpr size_t kMaxOperatorsFileSize = 64 * 1024;

std::vector<Operator>& installed() {
    static std::vector<Operator> operators;
    return operators;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The words of a line, split at runs of blanks.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, and the difference is gathered without a
    // branch, so neither the first wrong byte nor a prefix shows in the time taken.
    size_t longest = a.size() > b.size() ? a.size() : b.size();
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < longest; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

const Operator* operatorForToken(const std::vector<Operator>& operators, std::string_view token) {
    const Operator* found = nullptr;
    // No early return: every operator's token is compared, so the time does not say which
    // line matched.
    for (const Operator& op : operators)
        if (constantTimeEqual(op.token, token) && found == nullptr) found = &op;
    return token.empty() ? nullptr : found;
}

bool operatorsParse(std::string_view text, std::vector<Operator>* operators, std::string* error) {
    operators->clear();
    size_t lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        std::vector<std::string_view> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#') continue;
        if (words.size() != 2) {
            *error = "line " + std::to_string(lineNumber) + " is not \"NAME TOKEN\"";
            return false;
        }
        if (words[1].size() < kMinTokenLength) {
            *error = "the token of line " + std::to_string(lineNumber) + " is shorter than " +
                     std::to_string(kMinTokenLength) + " characters";
            return false;
        }
        operators->push_back({std::string(words[0]), std::string(words[1])});
    }
    if (operators->empty()) {
        *error = "it names no operator";
        return false;
    }
    return true;
}

bool operatorsLoad(const std::string& path, std::vector<Operator>* operators, std::string* error) {
    // Without O_NONBLOCK, a FIFO in its place would wait for a writer for ever.
    net::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        *error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "it is not a regular file";
        return false;
    }
    // Tokens that others can read are no secret: the file is refused rather than used.
    if ((info.st_mode & 077) != 0) {
        *error =
            "group or others may read or write it; make it readable by its owner alone "
            "(chmod 600)";
        return false;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        *error = "it belongs to another user; it must belong to root or to rigwarden's user";
        return false;
    }
    if (static_cast<size_t>(info.st_size) > kMaxOperatorsFileSize) {
        *error = "it is larger than an operators file can be";
        return false;
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    ssize_t got = ::read(file.get(), text.data(), text.size());
    if (got < 0) {
        *error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    text.resize(static_cast<size_t>(got));
    return operatorsParse(text, operators, error);
}

void operatorsInstall(std::vector<Operator> operators) {
    installed() = std::move(operators);
}

const std::vector<Operator>& operatorsInstalled() {
    return installed();
}
