// Socket helpers of rigwarden: descriptor ownership, write-all, reads with a deadline, socket
// timeouts, non-blocking connects, sends and receives, and descriptor passing. They set no
// policy and never log; every result goes back to the caller, who bounds the waits.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace net {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing; returns the descriptor.
    int release();
    // Closes the descriptor held, if any, and takes ownership of fd.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The three setsockopt helpers below are best effort and return nothing: on a valid TCP
// socket they do not fail, and there is nothing a caller could do about it if they did.

// Sets SO_RCVTIMEO and SO_SNDTIMEO: a blocking recv or send then fails with EAGAIN once
// it has waited that long without progress. A zero duration means no limit.
void setTimeouts(int fd, Millis recvTimeout, Millis sendTimeout);

// Sets TCP_USER_TIMEOUT: the kernel drops the connection once sent data has stayed
// unacknowledged, or the peer's window closed, for that long. Unlike SO_SNDTIMEO it is not
// fooled by a send buffer that keeps growing while the peer reads nothing.
void setUserTimeout(int fd, Millis timeout);

// Sets or clears TCP_CORK: while corked, the kernel sends only full segments.
void setCork(int fd, bool on);

// Writes all len bytes, retrying short writes and EINTR. Returns true when every byte went
// out; false on an error or when a socket's send timeout expired (errno tells which).
bool writeAll(int fd, const void* data, size_t len);
// The same at a file's offset (pwrite), leaving its position alone; false also when the file
// takes no more (a full memory file).
bool writeAllAt(int fd, const void* data, size_t len, off_t offset);

// Sends count bytes of fileFd from its start with sendfile, continuing partial transfers.
// Returns the bytes sent; stops early on an error, a send timeout or a file that shrank.
size_t sendFile(int sock, int fileFd, size_t count);
// The same for count bytes from offset.
size_t sendFileRange(int sock, int fileFd, off_t offset, size_t count);

enum class ReadEnd { Closed, Full, TimedOut, Failed, Enough };

struct ReadResult {
    size_t bytes = 0;
    ReadEnd end = ReadEnd::Failed;
};

// Reads into buf until the peer closes, cap bytes have arrived, an error occurs or the
// deadline passes, waiting for each piece at most the time that is left.
ReadResult readUntilClose(int fd, char* buf, size_t cap, Clock::time_point deadline);
// The same, ending early (ReadEnd::Enough) once enough(bytes so far) holds; it is asked before
// each wait, so bytes already in buf count.
ReadResult readUntil(int fd, char* buf, size_t cap, Clock::time_point deadline,
                     const std::function<bool(size_t)>& enough);

// Starts a connect of a fresh non-blocking IPv4 stream socket to addr. Returns the socket,
// with *connected telling whether the handshake is already complete (otherwise poll tells
// the outcome: POLLOUT alone when it connected, POLLERR when it failed), or an invalid
// socket with errno set.
UniqueFd connectStart(const sockaddr_in& addr, bool* connected);

// Sends what the socket takes of len bytes at once, without waiting and without SIGPIPE.
// Returns the bytes taken, or -1 with errno set (EAGAIN when the send buffer is full).
ssize_t sendNow(int fd, const void* data, size_t len);

// Receives at most cap bytes that have already arrived, without waiting. Returns the bytes
// received, 0 when the peer has closed, or -1 with errno set (EAGAIN when nothing is there).
ssize_t receiveNow(int fd, char* buf, size_t cap);

// Receives at most cap bytes once, waiting for the first of them as long as the socket's
// receive timeout (setTimeouts) allows. Returns the bytes received, 0 when the peer has
// closed, or -1 with errno set (EAGAIN when the timeout passed first).
ssize_t receiveFirst(int fd, char* buf, size_t cap);

// The pending error of a socket (SO_ERROR), such as the outcome of a non-blocking connect;
// 0 when there is none.
int pendingError(int fd);

// True when fd is a socket that listens for connections.
bool isListening(int fd);

// A pair of connected Unix datagram-sequence sockets (each message arrives whole or not at
// all), close-on-exec; false with errno set when they cannot be made.
bool seqpacketPair(UniqueFd* first, UniqueFd* second);

// Sets SO_SNDBUF, best effort as the setsockopt helpers above (the kernel rounds it up to
// its minimum).
void setSendBuffer(int fd, int bytes);

// Sends one message of len bytes carrying the descriptor passed (SCM_RIGHTS), without waiting.
// Returns true when the message went out; false with errno set (EAGAIN when the peer has not
// taken the messages before it).
bool sendDescriptor(int sock, int passed, const void* data, size_t len);

// Receives one message sent by sendDescriptor without waiting. Returns the descriptor it
// carried; invalid when none came. *closed is set when the peer has gone.
UniqueFd receiveDescriptor(int sock, bool* closed);

// True when the peer has closed its side or reset the connection; never waits.
bool peerHasClosed(int fd);

// Ends a connection without losing what was sent: shuts down the sending side, then reads
// and discards until the peer closes or linger passes without a byte from it, and closes the
// socket. A peer that sends on after the response is read for at most twice linger in all.
void lingeringClose(UniqueFd& fd, Millis linger);

}  // namespace net
