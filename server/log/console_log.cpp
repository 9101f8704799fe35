#include "log/console_log.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "net/net.h"

namespace {

void appendHexEscape(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
}

// Length of the valid UTF-8 sequence at the start of text, 0 when there is none: overlong
// forms, surrogates and code points above U+10FFFF are not valid.
size_t utf8SequenceLength(std::string_view text) {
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

// Lines of all of rigwarden's processes reach one standard output. A pipe keeps only writes
// of up to PIPE_BUF bytes whole, and escaped device replies make lines of 8 to 32 KiB, so a
// long line is written under a lock in a mapping shared by all processes (made before the
// first fork). A short line goes out as one write with no lock, unless a long one is under
// way: it could land between that line's pieces, so it waits for the lock then. Taking the
// lock for every line would make the parent and its children wait for each other on every
// connection. The mutex is robust, so a child that dies while holding it hands it on.
class SharedLineLock {
  public:
    SharedLineLock() {
        void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        pthread_atfork(nullptr, nullptr, [] { cachedPid() = 0; });
        shared_ = new (p) Shared;
        for (auto& slot : shared_->shortWriters) slot.store(0);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        if (pthread_mutex_init(&shared_->mutex, &attr) != 0) shared_ = nullptr;
        pthread_mutexattr_destroy(&attr);
    }

    void write(std::string_view text) {
        if (!shared_) {
            net::writeAll(STDOUT_FILENO, text.data(), text.size());
            return;
        }
        if (text.size() <= PIPE_BUF && writeShort(text)) return;
        lock();
        shared_->longUnderWay.store(1);
        waitForShortWriters();
        net::writeAll(STDOUT_FILENO, text.data(), text.size());
        shared_->longUnderWay.store(0);
        pthread_mutex_unlock(&shared_->mutex);
    }

  private:
    static constexpr int kSlots = 64;

    // The process's id without a system call per line: a child learns its own at its first
    // line after the fork.
    static pid_t& cachedPid() {
        static pid_t pid = 0;
        return pid;
    }
    static pid_t ownPid() {
        if (cachedPid() == 0) cachedPid() = ::getpid();
        return cachedPid();
    }
    struct Shared {
        pthread_mutex_t mutex;
        std::atomic<int> longUnderWay{0};
        // The processes writing a short line right now, one slot each (0: free).
        std::atomic<pid_t> shortWriters[kSlots];
    };

    // A short line claims a slot before it looks for a long one, and the long writer looks at
    // the slots after it has raised its flag: so either the short line sees the flag, or the
    // long writer waits for the short line (sequentially consistent atomics in the shared
    // page). False, with nothing written, when a long line is under way or no slot is free.
    bool writeShort(std::string_view text) {
        pid_t self = ownPid();
        for (auto& slot : shared_->shortWriters) {
            pid_t expected = 0;
            if (!slot.compare_exchange_strong(expected, self)) continue;
            bool clear = shared_->longUnderWay.load() == 0;
            if (clear) net::writeAll(STDOUT_FILENO, text.data(), text.size());
            slot.store(0);
            return clear;
        }
        return false;
    }

    // Waits until no short line is being written. A writer blocked on a full pipe ends when
    // the reader reads; the slot of a process that died in the middle of its write is freed.
    void waitForShortWriters() {
        for (auto& slot : shared_->shortWriters) {
            for (int spins = 0;; ++spins) {
                pid_t writer = slot.load();
                if (writer == 0) break;
                if (::kill(writer, 0) != 0 && errno == ESRCH) {
                    slot.compare_exchange_strong(writer, 0);
                    break;
                }
                if (spins < 100) {
                    sched_yield();
                } else {
                    timespec pause{0, 50 * 1000};
                    nanosleep(&pause, nullptr);
                }
            }
        }
    }

    void lock() {
        if (pthread_mutex_lock(&shared_->mutex) == EOWNERDEAD) {
            // The holder died in the middle of its long line.
            shared_->longUnderWay.store(0);
            pthread_mutex_consistent(&shared_->mutex);
        }
    }

    Shared* shared_ = nullptr;
};

// Made before main runs, so that it exists before the first fork and every child shares it.
SharedLineLock lineLock;

}  // namespace

void appendLogEscaped(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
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

LogLine& logItem(LogLine& line, const char* text) {
    return logItem(line, text ? std::string_view(text) : std::string_view());
}

LogLine& logItem(LogLine& line, std::string_view text) {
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

const LogStyle consoleStyle = detectConsoleStyle();

}  // namespace

LogStyle logConsoleStyle() {
    return consoleStyle;
}

std::string_view logPrefix(LogLevel level, LogStyle style) {
    if (style == LogStyle::Journal) {
        switch (level) {
            case LogLevel::Info:
                return "<6>[INFO] ";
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

std::string_view logSuffix(LogLevel level, LogStyle style) {
    return level == LogLevel::Info || style == LogStyle::Journal ? "\n" : "\x1b[0m\n";
}

void logEmit(std::string_view text) {
    // Text of puts or printf still pending in stdout belongs before this line.
    std::fflush(stdout);
    lineLock.write(text);
}
