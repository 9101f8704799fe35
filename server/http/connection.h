// What a child process does with its connection: one request, one response, a clean close.
#pragma once

#include <chrono>
#include <string_view>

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

// Answers one request on the connection socket; does not close it. progress, the texts that
// announce the connection, goes to the console before the request's first line.
void handleConnection(int connection, std::string_view progress = {});

// Answers one request and closes the connection gracefully.
void serveConnection(net::UniqueFd connection, std::string_view progress = {});

// Sets on the listening socket the bounds of a connection's waits (kFirstBytesTimeout for the
// request, kClientWriteTimeout for a client that stops reading), which every connection it
// accepts inherits: set once, not with three system calls in every child.
void boundConnections(int listenFd);
