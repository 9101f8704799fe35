// The console log of rigwarden: tagged lines on standard output, each handed whole to the log
// writer, coloured on a terminal and with journald's priority prefixes under systemd.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

enum class LogLevel { Info, Warn, Error, Crit };

// How lines are dressed: ANSI colours for a terminal, a file or a pipe; for the journal,
// which stores colour sequences as binary blobs and reads a line's priority from a "<N>"
// prefix, no colours and that prefix.
// A connection process under the journal is JournalRequest: its INFO lines, one set per
// request, go at debug priority, so that the journal's info level shows what happened to the
// devices and the service, not each request.
enum class LogStyle { Terminal, Journal, JournalRequest };

// One log line under construction; items are appended by logItem.
struct LogLine {
    std::string& text() { return text_; }
    std::string text_;
};

// The generic item writer: a constant or variable text (escaped) or a signed 32-bit integer.
LogLine& logItem(LogLine& line, const char* text);
LogLine& logItem(LogLine& line, std::string_view text);
LogLine& logItem(LogLine& line, int32_t number);

// Length of the valid UTF-8 sequence of two to four bytes at the start of text, 0 when there is
// none: overlong forms, surrogates and code points above U+10FFFF are not valid.
size_t utf8SequenceLength(std::string_view text);

// Where the run of bytes from 0x20 to 0x7F that starts at from ends, the bytes stop and
// alsoStop counting as ends too: the escapes of the console and of JSON copy such runs whole.
size_t asciiRunEnd(std::string_view text, size_t from, char stop, char alsoStop);

// Appends text to out with control bytes escaped, so that outside input can neither forge
// log lines nor send control sequences to the terminal: bytes below 0x20 and 0x7F as \r, \n,
// \t or \xHH; the C1 controls U+0080 to U+009F as the \xHH of both their UTF-8 bytes; stray
// bytes 0x80 to 0x9F outside a valid UTF-8 sequence as \xHH. Every other byte is kept.
void appendLogEscaped(std::string& out, std::string_view text);
std::string logEscape(std::string_view text);

// True when JOURNAL_STREAM's text ("DEVICE:INODE", as systemd sets it for the stream it
// connects) names the file that info describes.
bool logStreamIsJournal(const char* journalStream, const struct stat& info);

// The style of this process's standard output, found once at start-up: the journal when
// standard output is the stream that systemd connected to it, else the terminal style.
LogStyle logConsoleStyle();

// Called by a connection process first: its lines are the request's (see JournalRequest).
void logMarkRequestProcess();

// Text without a tag (the parent's progress texts) as this process writes it: as it is on a
// terminal; under the journal each of its lines at debug priority.
std::string logUntaggedText(std::string_view text);
std::string logUntaggedText(std::string_view text, LogStyle style);

// The exact bytes written before and after the items of a line.
std::string_view logPrefix(LogLevel level, LogStyle style = LogStyle::Terminal);
std::string_view logSuffix(LogLevel level, LogStyle style = LogStyle::Terminal);

// Starts the log writer, the one process that writes to standard output from now on. Called
// once at start-up, before any other process is forked, so that every process shares it.
void logStartWriter();

// For the process that started the writer, on reaping pid: true when it was the writer, which
// is then started again at once on the same socket, with an ERROR line that says so.
bool logWriterEnded(pid_t pid, int status);
// True when the writer ended and could not be started again; logWriterRetry tries once more.
bool logWriterMissing();
void logWriterRetry();

// Console lines dropped since the start because the writer did not read them in time.
uint64_t logLinesDropped();

// The text of a wait status for a supervision line: "exit status 1", "killed by signal 9".
std::string waitStatusText(int status);

// Flushes what stdout still holds, then hands text to the log writer as one message, so that
// no line of any process of rigwarden is ever split or joined by another's, and no stopped,
// killed or slow process can hold up another's lines. A writer that does not read costs a
// process at most kLogSendWait, after which its lines are dropped and counted (see
// logWriterSendWithin). Before the writer runs, writes it.
void logEmit(std::string_view text);

// While one lives, this process's lines are held back and handed over together, in order, as
// one message (never more than kLogHoldBytes; a longer text goes alone, after what is held):
// for a run of short texts in quick succession, where a message each would cost a system call
// and a wake-up of the writer each. The holder releases them whenever they must not wait any
// longer (before it may block, after kLogHoldMillis); the last go as it ends.
constexpr size_t kLogHoldBytes = 32 * 1024;
constexpr int kLogHoldMillis = 20;
class LogHold {
  public:
    LogHold();
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;
    // Hands over what is held.
    static void release();
    // True when lines are held, and since when: the time of the first question after they
    // began to be held (the statistics route asks as soon as an exchange has ended).
    static bool holding();
    static std::chrono::steady_clock::time_point heldSince();
};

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
    static std::string format(LogStyle style, LogLevel level, const Items&... items) {
        LogLine line;
        line.text().append(logPrefix(level, style));
        (logItem(line, items), ...);
        line.text().append(logSuffix(level, style));
        return line.text_;
    }

  private:
    template <typename... Items>
    static void write(LogLevel level, const Items&... items) {
        logEmit(format(logConsoleStyle(), level, items...));
    }
};
