// The client of a mining device's API service: one command, one reply, every step logged.
#pragma once

#include <chrono>
#include <cstdint>

constexpr int32_t kMinerApiPort = 4028;
// A device that does not complete the handshake in this time counts as unreachable.
constexpr std::chrono::milliseconds kMinerConnectTimeout{3000};
// The whole exchange after the connect (send and the wait for the device's close) ends after
// this long at the latest; what arrived by then is the reply. Without it one hung device
// would freeze the dashboard for good.
constexpr std::chrono::milliseconds kMinerExchangeTimeout{10000};

// Sends command (its characters and its terminating zero byte) to address:port and reads the
// reply into reply (size bytes, at most size - 1 of them reply, always terminated). When the
// address cannot be resolved or reached, reply is left as it was.
void queryMiner(const char* address, int32_t port, const char* command, char* reply, int32_t size);

// The query of an Avalon 1066 device on its fixed API port, under its banner line.
void queryAvalon1066(const char* address, const char* command, char* reply, int32_t size);
