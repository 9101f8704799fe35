#include "stats/miner_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "log/console_log.h"
#include "net/net.h"

namespace {

// Resolves address to its first IPv4 address; false when there is none. Numeric addresses,
// which gethostbyname would only convert, skip the resolver's configuration checks.
bool resolveIpv4(const char* address, int32_t port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_aton(address, &out->sin_addr) != 0) return true;
    hostent* host = ::gethostbyname(address);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr)
        return false;
    std::memcpy(&out->sin_addr, host->h_addr_list[0], sizeof out->sin_addr);
    return true;
}

void exchange(net::UniqueFd& device, const char* command, char* reply, int32_t size) {
    auto deadline = net::Clock::now() + kMinerExchangeTimeout;
    ConsoleLog::info("Connected to the server!");
    std::memset(reply, 0, static_cast<size_t>(size));
    // The device takes the command with its terminating zero byte. The connect timeout still
    // bounds this send, which fits a fresh socket's buffer anyway.
    net::netWriteAll(device.get(), command, std::strlen(command) + 1);
    ConsoleLog::info("Awaiting server response...");
    net::ReadResult r =
        net::netReadUntilClose(device.get(), reply, static_cast<size_t>(size) - 1, deadline);
    if (r.end == net::ReadEnd::TimedOut) ConsoleLog::warn("Timed out waiting for reply");
    ConsoleLog::info("Server: ", reply);
}

}  // namespace

void queryMiner(const char* address, int32_t port, const char* command, char* reply, int32_t size) {
    ConsoleLog::info("IP: ", address);
    ConsoleLog::info("Port: ", port);
    ConsoleLog::info("Command: ", command);
    sockaddr_in addr;
    if (!resolveIpv4(address, port, &addr)) {
        ConsoleLog::error("Cannot resolve address: ", address);
        return;
    }
    net::UniqueFd device = net::netConnectWithin(addr, kMinerConnectTimeout);
    if (!device.valid()) {
        ConsoleLog::error("Error connecting to socket!");
        return;
    }
    if (size > 0) exchange(device, command, reply, size);
    device.reset();
    ConsoleLog::info("-------------------------");
}

void queryAvalon1066(const char* address, const char* command, char* reply, int32_t size) {
    ConsoleLog::info("------ AVALON 1066 ------");
    queryMiner(address, kMinerApiPort, command, reply, size);
}
