#include "log/console_log.h"

#include <unistd.h>

#include <cstdio>

#include "net/net.h"

void LogLine::appendEscaped(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            text_.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\r':
                text_.append("\\r");
                break;
            case '\n':
                text_.append("\\n");
                break;
            case '\t':
                text_.append("\\t");
                break;
            default: {
                static const char kHex[] = "0123456789ABCDEF";
                const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
                text_.append(esc, sizeof esc);
            }
        }
    }
}

std::string logEscape(std::string_view text) {
    LogLine line;
    line.appendEscaped(text);
    return line.text();
}

LogLine& logItem(LogLine& line, const char* text) {
    line.appendEscaped(text ? std::string_view(text) : std::string_view());
    return line;
}

LogLine& logItem(LogLine& line, std::string_view text) {
    line.appendEscaped(text);
    return line;
}

LogLine& logItem(LogLine& line, const std::string& text) {
    line.appendEscaped(text);
    return line;
}

LogLine& logItem(LogLine& line, int32_t number) {
    line.appendRaw(std::to_string(number));
    return line;
}

std::string_view logPrefix(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "[INFO] ";
        case LogLevel::Warn:
            return "\x1b[33m[WARN] ";
        case LogLevel::Error:
            return "\x1b[31m[ERROR] ";
        case LogLevel::Crit:
            return "\x1b[1m\x1b[31m[CRIT] ";
    }
    return "";
}

std::string_view logSuffix(LogLevel level) {
    return level == LogLevel::Info ? "\n" : "\x1b[0m\n";
}

void logEmit(const std::string& line) {
    // Text of puts or printf still pending in stdout belongs before this line.
    std::fflush(stdout);
    net::netWriteAll(STDOUT_FILENO, line.data(), line.size());
}
