// The log writer: one process that owns standard output and writes there, whole and in the
// order they arrive, the lines that every other process of rigwarden hands it as one message
// each over a Unix seqpacket socket.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/net.h"

// The longest line that goes as one message: a 64 KiB device reply with every byte escaped
// as \xHH, with room for its tag and text. A longer line is cut to fit (see logFitMessage).
constexpr size_t kLogLineMax = 256 * 1024 + 1024;

// What the writer takes in ahead of a slow reader of standard output. Beyond it the writer
// stops taking lines, the senders wait in their send, and so the server pauses until the
// console is read again instead of holding an unbounded backlog.
constexpr size_t kLogHoldMax = 4 << 20;

// How much the writer hands a pipe, a socket or a terminal at once after poll found it
// writable: a pipe with a free page takes PIPE_BUF bytes without waiting, so the writer is
// never caught in a long write while lines queue up behind it.
constexpr size_t kLogWritePiece = PIPE_BUF;

// The writer's process name, as ps and /proc show it beside the parent's other children.
constexpr const char* kLogWriterProcessName = "rigwarden-log";

// The longest a process waits to hand a line over. A writer that does not read (stopped, or
// its standard output not read) must not hold up requests: a line that cannot be handed over
// in this time is dropped and counted, and so is every line after it until one is taken again.
constexpr std::chrono::milliseconds kLogSendWait{1000};

// What every process of rigwarden and the writer share in one page of memory that the fork
// does not copy: whether the writer stalls, the lines dropped meanwhile, and where its output
// stands, so that a writer that replaces a killed one ends the line that was cut.
struct LogShared {
    std::atomic<bool> stalled{false};     // a send timed out, and none was taken since
    std::atomic<uint64_t> dropped{0};     // lines dropped since the start
    std::atomic<uint64_t> unreported{0};  // of those, not yet told on the console
    std::atomic<bool> midLine{false};     // the last byte written did not end a line
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the shared counters work across processes only without a lock");

// The line that tells how many lines were dropped, made by console_log in its style.
using LogDropNote = std::function<std::string(uint64_t dropped)>;

struct LogWriterChannel {
    net::UniqueFd fd;       // the sending end; invalid when there is no writer
    size_t messageMax = 0;  // the longest message the socket carries
    // The receiving end, kept by the process that started the writer, so that the socket
    // outlives a writer that is killed, and a new one reads on where the old one stopped.
    net::UniqueFd receiving;
    LogShared* shared = nullptr;
    LogDropNote dropNote;
    // The read end of a pipe whose only write end the writer holds: it reads as closed once
    // the writer has ended.
    net::UniqueFd ended;
    pid_t pid = -1;
};

// Starts the writer process, a child of the caller that the caller reaps, with standard
// output as it is now. Returns the sending end that every process forked afterwards shares,
// or an invalid one when the writer cannot be started.
LogWriterChannel logWriterStart(LogDropNote dropNote);

// Starts a writer in place of one that ended, on the same socket: every process keeps its
// sending end, and the lines queued meanwhile come out first. False when it cannot be forked.
bool logWriterRestart(LogWriterChannel& channel);

// The writer's loop: takes messages from in and writes them to out, holding at most
// kLogHoldMax bytes, and answers sync requests (logWriterSync). With shared, it first ends a
// line that a killed writer left cut, and tells the lines dropped in a note line (at most one
// a second). Returns once every sending end is closed and everything taken is written (or out
// failed, in which case what it held is dropped, as a direct write would).
void logWriterRun(int in, int out, size_t messageMax, LogShared* shared = nullptr,
                  const LogDropNote& dropNote = {});

// Hands text to the writer as one message. False when the writer is gone.
bool logWriterSend(int fd, std::string_view text);

enum class LogSent { Taken, Dropped, Gone };
// Hands text to the writer as one message, waiting at most kLogSendWait for room, and not at
// all while the writer stalls; a line not taken is counted in channel.shared. Gone when no
// writer can ever read it.
LogSent logWriterSendWithin(const LogWriterChannel& channel, std::string_view text);

// Asks the writer to write out every line it has taken so far, and waits until it has, at
// most timeout. Only one process may wait so at a time: the answer goes to whichever process
// reads the shared end first. True when the writer answered.
bool logWriterSync(int fd, std::chrono::milliseconds timeout);

// For the process that started the writer, at its end: waits until the writer has written
// every line taken so far, closes the sending end, and waits for the writer to end when this
// was the last sender; all within timeout.
void logWriterFinish(LogWriterChannel& channel, std::chrono::milliseconds timeout);

// text when it fits into max bytes; else its first bytes and its end (the colour reset and
// line end that close it), max bytes in all, so that even a cut line ends on its own line.
std::string logFitMessage(std::string_view text, size_t max);
