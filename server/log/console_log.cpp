#include "log/console_log.h"

#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log_writer.h"
#include "net/hot_path.h"
#include "net/net.h"

namespace {

void appendHexEscape(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
}

bool isC0Control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

void appendC0Escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\r':
            out.append("\\r");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            appendHexEscape(out, c);
    }
}

// Where this process's lines go: to the log writer once it runs, which alone writes to
// standard output; before it runs (and should it be gone), straight to standard output.
RIGWARDEN_CHILD_PATH LogWriterChannel& logChannel() {
    static LogWriterChannel channel;
    return channel;
}

}  // namespace

size_t utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

RIGWARDEN_CHILD_PATH size_t asciiRunEnd(std::string_view text, size_t from, char stop,
                                        char alsoStop) {
    // Eight bytes at a time: a word without a byte below 0x20, above 0x7F or equal to a stop
    // byte is taken whole (the usual tests for a byte below a bound or equal to a value, on
    // every byte of the word at once); the word that has one is looked at byte by byte.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const uint64_t stops = kOnes * static_cast<unsigned char>(stop);
    const uint64_t alsoStops = kOnes * static_cast<unsigned char>(alsoStop);
    size_t i = from;
    while (i + 8 <= text.size()) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        uint64_t below = (word - kOnes * 0x20) & ~word & kHigh;
        if ((word & kHigh) | below | hasZero(word ^ stops) | hasZero(word ^ alsoStops)) break;
        i += 8;
    }
    for (; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80 || text[i] == stop || text[i] == alsoStop) break;
    }
    return i;
}

RIGWARDEN_CHILD_PATH void appendLogEscaped(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // A device's reply is mostly printable ASCII: such a run is taken whole, since byte by
        // byte it was a quarter of the statistics route's work.
        size_t plain = asciiRunEnd(text, i, '\x7F', '\x7F');
        if (plain > i) {
            out.append(text, i, plain - i);
            i = plain;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (isC0Control(c))
                appendC0Escape(out, c);
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t length = utf8SequenceLength(text.substr(i));
        if (length == 0) {
            // A stray byte: those that a terminal reads as C1 controls are escaped, the rest
            // are kept as they are.
            if (c <= 0x9F)
                appendHexEscape(out, c);
            else
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // U+0080 to U+009F, the C1 controls (U+009B alone starts a CSI sequence).
        bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        for (size_t k = 0; k < length; ++k) {
            if (c1)
                appendHexEscape(out, static_cast<unsigned char>(text[i + k]));
            else
                out.push_back(text[i + k]);
        }
        i += length;
    }
}

std::string logEscape(std::string_view text) {
    std::string out;
    appendLogEscaped(out, text);
    return out;
}

RIGWARDEN_CHILD_PATH LogLine& logItem(LogLine& line, const char* text) {
    return logItem(line, text ? std::string_view(text) : std::string_view());
}

RIGWARDEN_CHILD_PATH LogLine& logItem(LogLine& line, std::string_view text) {
    appendLogEscaped(line.text(), text);
    return line;
}

LogLine& logItem(LogLine& line, int32_t number) {
    line.text().append(std::to_string(number));
    return line;
}

bool logStreamIsJournal(const char* journalStream, const struct stat& info) {
    if (journalStream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    return device == info.st_dev && inode == info.st_ino;
}

namespace {

LogStyle detectConsoleStyle() {
    struct stat info {};
    // Read only to recognise the journal: systemd leaves the variable set for children that
    // may have redirected their output elsewhere, so it counts only when it names stdout.
    if (::fstat(STDOUT_FILENO, &info) == 0 &&
        logStreamIsJournal(std::getenv("JOURNAL_STREAM"), info))
        return LogStyle::Journal;
    return LogStyle::Terminal;
}

LogStyle consoleStyle = detectConsoleStyle();

}  // namespace

RIGWARDEN_CHILD_PATH LogStyle logConsoleStyle() {
    return consoleStyle;
}

RIGWARDEN_CHILD_PATH void logMarkRequestProcess() {
    if (consoleStyle == LogStyle::Journal) consoleStyle = LogStyle::JournalRequest;
}

std::string logUntaggedText(std::string_view text) {
    return logUntaggedText(text, consoleStyle);
}

std::string logUntaggedText(std::string_view text, LogStyle style) {
    if (style == LogStyle::Terminal) return std::string(text);
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out.append("<7>").append(text.substr(start, end - start));
        start = end;
    }
    return out;
}

RIGWARDEN_CHILD_PATH std::string_view logPrefix(LogLevel level, LogStyle style) {
    if (style != LogStyle::Terminal) {
        switch (level) {
            case LogLevel::Info:
                return style == LogStyle::JournalRequest ? "<7>[INFO] " : "<6>[INFO] ";
            case LogLevel::Warn:
                return "<4>[WARN] ";
            case LogLevel::Error:
                return "<3>[ERROR] ";
            case LogLevel::Crit:
                return "<2>[CRIT] ";
        }
    }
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

RIGWARDEN_CHILD_PATH std::string_view logSuffix(LogLevel level, LogStyle style) {
    return level == LogLevel::Info || style != LogStyle::Terminal ? "\n" : "\x1b[0m\n";
}

namespace {

// How long the process that started the writer waits at its exit for its last lines to be
// written: a console that nobody reads must not keep it from ending for ever.
constexpr std::chrono::milliseconds kExitSyncTimeout{2000};

pid_t writerStarter = 0;

struct Held;
Held& held();

// The process that started the writer (the parent) ends only once its last lines are on
// standard output, and once the writer too has ended when nobody else can send it a line:
// whoever saw the parent end (a shell's prompt, a script reading its exit status) sees its
// lines before, and no process of it is left. Other processes end without waiting.
void finishAtExit() {
    if (::getpid() == writerStarter && logChannel().fd.valid())
        logWriterFinish(logChannel(), kExitSyncTimeout);
}

}  // namespace

void logStartWriter() {
    if (logChannel().fd.valid()) return;
    // Made here, before any process is forked, so that no child allocates its room.
    held();
    logChannel() = logWriterStart([](uint64_t dropped) {
        return ConsoleLog::format(logConsoleStyle(), LogLevel::Warn,
                                  static_cast<int32_t>(std::min<uint64_t>(dropped, INT32_MAX)),
                                  dropped == 1 ? " console line was" : " console lines were",
                                  " dropped: the console was not read for ",
                                  static_cast<int32_t>(kLogSendWait.count()), " ms");
    });
    if (!logChannel().fd.valid()) return;
    writerStarter = ::getpid();
    std::atexit(finishAtExit);
}

std::string waitStatusText(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

bool logWriterEnded(pid_t pid, int status) {
    LogWriterChannel& channel = logChannel();
    if (pid <= 0 || pid != channel.pid || ::getpid() != writerStarter) return false;
    // Its lines go after those that queued while it was gone, which the new writer takes first.
    if (logWriterRestart(channel))
        ConsoleLog::error("Log writer ended (", std::string_view(waitStatusText(status)),
                          "); a new one writes from here");
    return true;
}

bool logWriterMissing() {
    return logChannel().fd.valid() && logChannel().pid < 0;
}

void logWriterRetry() {
    LogWriterChannel& channel = logChannel();
    if (logWriterMissing() && logWriterRestart(channel))
        ConsoleLog::info("Log writer started again");
}

uint64_t logLinesDropped() {
    const LogShared* shared = logChannel().shared;
    return shared ? shared->dropped.load() : 0;
}

namespace {

// Room for what a connection holds first (its progress texts and its target's line), taken at
// start-up and kept: a connection child then holds its first lines without a call into the
// allocator, whose code and state it would fault in.
constexpr size_t kHeldRoom = 1024;

struct Held {
    Held() { text.reserve(kHeldRoom); }
    int holders = 0;
    std::string text;
    // Read from the clock when first asked for, not as the first line comes: a connection
    // child's first hold never asks, and reads no clock.
    std::chrono::steady_clock::time_point since{};
    bool sinceKnown = false;
};

RIGWARDEN_CHILD_PATH Held& held() {
    static Held h;
    return h;
}

void emitNow(std::string_view text);

}  // namespace

RIGWARDEN_CHILD_PATH LogHold::LogHold() {
    ++held().holders;
}

RIGWARDEN_CHILD_PATH LogHold::~LogHold() {
    if (--held().holders == 0) release();
}

RIGWARDEN_CHILD_PATH void LogHold::release() {
    Held& h = held();
    if (h.text.empty()) return;
    std::string text;
    text.swap(h.text);
    emitNow(text);
    // Its room is kept for the next lines, unless emitting held new ones.
    text.clear();
    if (h.text.empty()) h.text.swap(text);
}

bool LogHold::holding() {
    return !held().text.empty();
}

std::chrono::steady_clock::time_point LogHold::heldSince() {
    Held& h = held();
    if (!h.sinceKnown) {
        h.since = std::chrono::steady_clock::now();
        h.sinceKnown = true;
    }
    return h.since;
}

RIGWARDEN_CHILD_PATH void logEmit(std::string_view text) {
    Held& h = held();
    if (h.holders == 0) return emitNow(text);
    // Never more than one message carries, so that no held line is ever cut to fit.
    const LogWriterChannel& channel = logChannel();
    size_t room = channel.fd.valid() ? std::min(kLogHoldBytes, channel.messageMax) : kLogHoldBytes;
    if (h.text.size() + text.size() > room) LogHold::release();
    if (text.size() > room) return emitNow(text);
    if (h.text.empty()) h.sinceKnown = false;
    h.text.append(text);
}

namespace {

RIGWARDEN_CHILD_PATH void emitNow(std::string_view text) {
    // Text of puts or printf still pending in stdout belongs before this line. Asked first,
    // since a flush takes stdout's lock and writes its state, a page that the parent would
    // then copy at each fork.
    if (__fpending(stdout) > 0) std::fflush(stdout);
    if (text.empty()) return;
    LogWriterChannel& channel = logChannel();
    if (channel.fd.valid()) {
        LogSent sent = text.size() <= channel.messageMax
                           ? logWriterSendWithin(channel, text)
                           : logWriterSendWithin(channel, logFitMessage(text, channel.messageMax));
        if (sent != LogSent::Gone) return;
        // No writer can ever read it: this process writes its own lines from now on.
        channel.fd.reset();
    }
    net::writeAll(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace
