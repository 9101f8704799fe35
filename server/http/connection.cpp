#include "http/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
    } else if (target == "/") {
        response.send(kDashboardPage);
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

}  // namespace

void handleConnection(int connection) {
    // Not zero-filled: the text is ended right after the bytes received, and clearing all of
    // it would make the fresh child fault in and copy eight pages before it can answer.
    std::unique_ptr<char[]> request(new char[kRequestBufferSize]);
    // One byte stays free so that the text always ends inside the buffer.
    ssize_t received = net::receiveFirst(connection, request.get(), kRequestBufferSize - 1);
    request[received > 0 ? static_cast<size_t>(received) : 0] = '\0';

    std::string_view token = requestTargetToken(request.get(), " ");
    auto target = std::make_unique<char[]>(kTargetBufferSize);
    bool fits = extractRequestTarget(target.get(), kTargetBufferSize, token);
    ConsoleLog::info(target.get());

    std::string header(kStatusLine);
    // Chosen from the whole token: a target cut to fit must not pick another Content-Type.
    header.append(contentTypeLine(token));
    ResponseWriter response(connection, std::move(header));
    // A target that did not fit must not be served as the shorter target it was cut to.
    if (fits)
        routeRequest(
            response, target.get(),
            std::string_view(request.get(), received > 0 ? static_cast<size_t>(received) : 0));
    else
        response.flush();
}

void serveConnection(net::UniqueFd fd) {
    net::setTimeouts(fd.get(), kFirstBytesTimeout, kClientWriteTimeout);
    net::setUserTimeout(fd.get(), kClientWriteTimeout);
    handleConnection(fd.get());
    net::lingeringClose(fd, kLingerTimeout);
}
