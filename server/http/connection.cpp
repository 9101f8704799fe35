#include "http/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "http/api_routes.h"
#include "http/request.h"
#include "log/console_log.h"
#include "net/net.h"

namespace {

void sendText(int connection, std::string_view text) {
    net::netWriteAll(connection, text.data(), text.size());
}

void serveScriptFile(int connection, std::string_view target) {
    auto path = std::make_unique<char[]>(kScriptPathBufferSize);
    bool fits = buildScriptPath(path.get(), kScriptPathBufferSize, target);
    net::UniqueFd file;
    if (fits && scriptPathIsSafe(path.get())) file.reset(::open(path.get(), O_RDONLY | O_CLOEXEC));
    ConsoleLog::info(file.get());
    if (!file.valid()) {
        ConsoleLog::warn("Cannot Open file path : ", path.get(), " with error ", file.get());
        sendText(connection, kMissingFileBody);
        return;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
        net::netSendFile(connection, file.get(), static_cast<size_t>(info.st_size));
}

void routeRequest(int connection, std::string_view target) {
    if (target.find(".js") != std::string_view::npos) {
        serveScriptFile(connection, target);
    } else if (target == "/") {
        sendText(connection, kDashboardPage);
    } else if (target == "/api/getstats") {
        serveStats(connection);
    } else if (target == "/api/asictypes") {
        serveAsicTypes(connection);
    }
}

}  // namespace

void handleConnection(int connection) {
    auto request = std::make_unique<char[]>(kRequestBufferSize);
    // One byte stays free so that the text always ends inside the buffer.
    ssize_t received = ::recv(connection, request.get(), kRequestBufferSize - 1, 0);
    request[received > 0 ? static_cast<size_t>(received) : 0] = '\0';

    std::string_view wholeTarget = requestTargetToken(request.get(), " ");
    auto target = std::make_unique<char[]>(kTargetBufferSize);
    bool fits = extractRequestTarget(target.get(), kTargetBufferSize, request.get(), " ");
    ConsoleLog::info(target.get());

    std::string header(kStatusLine);
    header.append(contentTypeLine(wholeTarget));
    if (!net::netWriteAll(connection, header.data(), header.size())) return;
    // A target that did not fit must not be served as the shorter target it was cut to.
    if (fits) routeRequest(connection, target.get());
}

void serveConnection(int connection) {
    net::UniqueFd fd(connection);
    net::netSetTimeouts(fd.get(), kRequestReadTimeout, kClientWriteTimeout);
    net::netSetUserTimeout(fd.get(), kClientWriteTimeout);
    handleConnection(fd.get());
    net::netLingeringClose(fd, kLingerTimeout);
}
