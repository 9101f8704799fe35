// What a child process does with its connection: one request, one response, a clean close.
#pragma once

#include <chrono>

#include "net/net.h"

// A client that connects and sends nothing frees its child after this long. The request is
// the one read of the connection, and a browser or a script sends it right after the
// handshake, so 3 s is ample; idle connections held open on purpose then tie up a process,
// and a share of the unit's process limit, for 3 s instead of 10 s.
constexpr std::chrono::milliseconds kFirstBytesTimeout{3000};
// A client that stops reading frees its child after this long without progress.
constexpr std::chrono::milliseconds kClientWriteTimeout{30000};
// How long the child keeps reading what the client still sends after the response, so that
// unread request bytes do not turn the close into a reset that destroys the response.
constexpr std::chrono::milliseconds kLingerTimeout{2000};

// Answers one request on the connection socket; does not close it.
void handleConnection(int connection);

// Bounds the connection's waits, answers one request and closes it gracefully.
void serveConnection(net::UniqueFd connection);
