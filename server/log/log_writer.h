// The log writer: one process that owns standard output and writes there, whole and in the
// order they arrive, the lines that every other process of rigwarden hands it as one message
// each over a Unix seqpacket socket.
#pragma once

#include <limits.h>

#include <cstddef>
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

struct LogWriterChannel {
    net::UniqueFd fd;       // the sending end; invalid when there is no writer
    size_t messageMax = 0;  // the longest message the socket carries
};

// Starts the writer process, detached (its parent exits at once, so it is nobody's child
// to reap), with standard output as it is now. Returns the sending end that every process
// forked afterwards shares, or an invalid one when the writer cannot be started.
LogWriterChannel logWriterStart();

// The writer's loop: takes messages from in and writes them to out, holding at most
// kLogHoldMax bytes. Returns once every sending end is closed and everything taken is
// written (or out failed, in which case what it held is dropped, as a direct write would).
void logWriterRun(int in, int out, size_t messageMax);

// Hands text to the writer as one message. False when the writer is gone.
bool logWriterSend(int fd, std::string_view text);

// text when it fits into max bytes; else its first bytes and its end (the colour reset and
// line end that close it), max bytes in all, so that even a cut line ends on its own line.
std::string logFitMessage(std::string_view text, size_t max);
