#include "http/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <string>

#include "actions/operators.h"
#include "http/action_route.h"
#include "http/api_routes.h"
#include "http/history_routes.h"
#include "http/request.h"
#include "http/request_head.h"
#include "http/response.h"
#include "log/console_log.h"
#include "net/hot_path.h"
#include "net/net.h"

namespace {

void serveScriptFile(ResponseWriter& response, std::string_view target) {
    auto path = std::make_unique<char[]>(kScriptPathBufferSize);
    bool fits = buildScriptPath(path.get(), kScriptPathBufferSize, target);
    net::UniqueFd file;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever.
    if (fits && scriptPathIsSafe(path.get()))
        file.reset(::open(path.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ConsoleLog::info(file.get());
    if (!file.valid()) {
        ConsoleLog::warn("Cannot Open file path : ", path.get(), " with error ", file.get());
        response.send(kMissingFileBody);
        return;
    }
    struct stat info {};
    // Only a regular file has bytes to send: a directory, a FIFO or a device gets the header.
    bool regular = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
    // Corked, the header and the file's first bytes leave together in full segments.
    net::setCork(response.connection(), true);
    if (response.flush() && regular && info.st_size > 0)
        net::sendFile(response.connection(), file.get(), static_cast<size_t>(info.st_size));
    net::setCork(response.connection(), false);
}

// received: the request's bytes as far as they were read, for the routes that read on.
void routeRequest(ResponseWriter& response, std::string_view target, std::string_view received) {
    if (target == kActionsTarget && actionsEnabled()) {
        // Answered with its own status line, never the fixed one of the read routes.
        serveActions(response.connection(), std::string(received));
    } else if (isMetricsTarget(target)) {
        serveMetrics(response, acceptsGzip(received), target);
    } else if (targetPath(target) == "/api/history") {
        // Before the scripts: a device named "x.js" in the query is still a history request.
        serveHistory(response, target);
    } else if (targetPath(target) == "/api/events") {
        serveEvents(response, target);
    } else if (target.find(".js") != std::string_view::npos) {
        serveScriptFile(response, target);
    } else if (target == "/api/devices") {
        serveDevices(response, acceptsGzip(received),
                     requestHeader(received, "If-None-Match").value_or(std::string_view()));
    } else if (target == "/api/getstats") {
        serveStats(response);
    } else if (target == "/api/asictypes") {
        serveAsicTypes(response);
    } else {
        response.flush();
    }
}

// The page's whole response, header and body, prepared once: "/" is the route that a browser
// asks most, and it is answered with one write and no allocation.
constexpr char kPageResponseText[] =
    "HTTP/1.1 200 Ok\r\nContent-Type: text/html\r\n\r\n"
    "<meta charset=\"UTF-8\"><script defer src=\"/index.js\"></script>";
constexpr std::string_view kPageResponse(kPageResponseText, sizeof kPageResponseText - 1);
static_assert(kPageResponse.substr(0, kStatusLine.size()) == kStatusLine);
static_assert(kPageResponse.substr(kStatusLine.size(), kPageContentType.size()) ==
              kPageContentType);
static_assert(kPageResponse.substr(kStatusLine.size() + kPageContentType.size()) == kDashboardPage);

// The first read of the request. Usually the request is there when the child starts, and the
// progress texts held by the caller leave with the request's first line as one message; when
// it has not come yet, they are handed over before the child waits for it.
RIGWARDEN_CHILD_PATH ssize_t receiveRequest(int connection, char* request, size_t cap) {
    ssize_t received = net::receiveNow(connection, request, cap);
    if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return received;
    LogHold::release();
    return net::receiveFirst(connection, request, cap);
}

}  // namespace

RIGWARDEN_CHILD_PATH void handleConnection(int connection, std::string_view progress) {
    // On the stack and not zero-filled: a fresh child then writes no heap and clears no pages
    // before it can answer; the text is ended right after the bytes received.
    char request[kRequestBufferSize];
    char target[kTargetBufferSize];
    ssize_t received;
    std::string_view token;
    bool fits;
    {
        LogHold first;
        logEmit(progress);
        // One byte stays free so that the text always ends inside the buffer.
        received = receiveRequest(connection, request, kRequestBufferSize - 1);
        request[received > 0 ? static_cast<size_t>(received) : 0] = '\0';
        token = requestTargetToken(request, " ");
        fits = extractRequestTarget(target, kTargetBufferSize, token);
        ConsoleLog::info(static_cast<const char*>(target));
    }
    if (token == "/") {
        net::writeAll(connection, kPageResponse.data(), kPageResponse.size());
        return;
    }

    std::string header(kStatusLine);
    // Chosen from the whole token: a target cut to fit must not pick another Content-Type.
    header.append(contentTypeLine(token));
    ResponseWriter response(connection, std::move(header));
    // A target that did not fit must not be served as the shorter target it was cut to.
    if (fits)
        routeRequest(response, target,
                     std::string_view(request, received > 0 ? static_cast<size_t>(received) : 0));
    else
        response.flush();
}

RIGWARDEN_CHILD_PATH void serveConnection(net::UniqueFd fd, std::string_view progress) {
    // The bounds of its waits come with the connection from the listening socket
    // (boundConnections).
    handleConnection(fd.get(), progress);
    net::lingeringClose(fd, kLingerTimeout);
}

void boundConnections(int listenFd) {
    net::setTimeouts(listenFd, kFirstBytesTimeout, kClientWriteTimeout);
    net::setUserTimeout(listenFd, kClientWriteTimeout);
}
