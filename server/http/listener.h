// The listening socket of rigwarden and its accept loop, one child process per connection.
#pragma once

#include <cstdint>

// Connections the kernel holds until the parent accepts them. With only 10, bursts of
// reconnecting clients overflowed the queue and waited in SYN retransmission for up to a
// minute while the parent sat half idle; 128 (the long-standing SOMAXCONN) absorbs them.
constexpr int kListenBacklog = 128;

// Opens the listening socket on port and serves connections for ever; ends the process with
// status 1 when the socket cannot be set up or becomes unusable.
[[noreturn]] void runHttpServer(int32_t port);

// True for accept errors that concern one connection or a passing shortage, after which the
// loop must go on; false for those that mean the listening socket itself is unusable.
bool acceptErrorIsTransient(int err);

// True for the transient errors caused by a shortage of descriptors or memory: retrying at
// once would only spin until the shortage passes.
bool acceptErrorNeedsPause(int err);
