// The console log of rigwarden: tagged, coloured lines on standard output, one write each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class LogLevel { Info, Warn, Error, Crit };

// One log line under construction. Items are appended by logItem; the line reaches standard
// output whole when it is finished, so lines of concurrent processes never split each other.
class LogLine {
  public:
    void appendRaw(std::string_view text) { text_.append(text); }
    // Appends text with bytes below 0x20 and 0x7F escaped, so that outside input can neither
    // forge further log lines nor send terminal escape sequences.
    void appendEscaped(std::string_view text);
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// The generic item writer: a constant or variable text, or a signed 32-bit integer.
LogLine& logItem(LogLine& line, const char* text);
LogLine& logItem(LogLine& line, std::string_view text);
LogLine& logItem(LogLine& line, const std::string& text);
LogLine& logItem(LogLine& line, int32_t number);

// Escapes bytes below 0x20 and 0x7F as \r, \n, \t or \xHH; every other byte is kept.
std::string logEscape(std::string_view text);

// The exact bytes written before and after the items of a line of the given level.
std::string_view logPrefix(LogLevel level);
std::string_view logSuffix(LogLevel level);

// Flushes what stdout still holds, then writes the whole line in one write.
void logEmit(const std::string& line);

class ConsoleLog {
  public:
    template <typename... Items>
    static void info(const Items&... items) {
        write(LogLevel::Info, items...);
    }
    template <typename... Items>
    static void warn(const Items&... items) {
        write(LogLevel::Warn, items...);
    }
    template <typename... Items>
    static void error(const Items&... items) {
        write(LogLevel::Error, items...);
    }
    template <typename... Items>
    static void crit(const Items&... items) {
        write(LogLevel::Crit, items...);
    }

    template <typename... Items>
    static std::string format(LogLevel level, const Items&... items) {
        LogLine line;
        line.appendRaw(logPrefix(level));
        (logItem(line, items), ...);
        line.appendRaw(logSuffix(level));
        return line.text();
    }

  private:
    template <typename... Items>
    static void write(LogLevel level, const Items&... items) {
        logEmit(format(level, items...));
    }
};
