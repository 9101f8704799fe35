// libFuzzer target for the request helpers: whatever a client sends, the target fits its
// buffer, a script path that is opened has no ".." segment, and escaped log text holds no
// control byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/request.h"
#include "log/console_log.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// An independent statement of the ".." rule, by search rather than by splitting.
bool hasDotDotSegment(const std::string& path) {
    std::string wrapped = "/" + path + "/";
    return wrapped.find("/../") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy

    std::string_view token = requestTargetToken(request.c_str(), " ");
    char target[kTargetBufferSize];
    bool fits = extractRequestTarget(target, sizeof target, request.c_str(), " ");
    size_t length = std::strlen(target);
    require(length < kTargetBufferSize);
    require(fits == (token.size() < kTargetBufferSize));
    require(token.substr(0, length) == std::string_view(target, length));
    require(token.find(' ') == std::string_view::npos);

    std::string_view line = contentTypeLine(token);
    require(line == kJsonContentType || line == kScriptContentType || line == kPageContentType);

    char path[kScriptPathBufferSize];
    bool pathFits = buildScriptPath(path, sizeof path, target);
    require(std::strlen(path) < kScriptPathBufferSize);
    require(path[0] == '.');
    if (pathFits && scriptPathIsSafe(path)) require(!hasDotDotSegment(path));
    if (pathFits && hasDotDotSegment(path)) require(!scriptPathIsSafe(path));

    for (unsigned char c : logEscape(request)) require(c >= 0x20 && c != 0x7F);
    return 0;
}
