// The listening socket of rigwarden and its accept loop, one child process per connection.
#pragma once

#include <cstdint>

// Connections the kernel holds until the parent accepts them: 128, the long-standing
// SOMAXCONN, absorbs bursts of reconnecting clients that 10 would leave in SYN retransmission.
constexpr int kListenBacklog = 128;

// Opens the listening socket on port and serves connections for ever; ends the process with
// status 1 when the socket cannot be set up or becomes unusable.
[[noreturn]] void runHttpServer(int32_t port);

// What the accept loop does after an error: go on at once (the error concerns one connection
// or a passing signal), go on after a short pause (a shortage of descriptors or memory), or
// end the process (the listening socket itself is unusable).
enum class AcceptErrorAction { Retry, Pause, Fatal };
AcceptErrorAction classifyAcceptError(int err);
