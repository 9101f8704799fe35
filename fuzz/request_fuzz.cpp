// libFuzzer target for the request helpers: whatever a client sends, the target fits its
// buffer, a script path that is opened has no ".." segment, and escaped log text holds no
// control byte.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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

// Checks escaped log text with the C library's own UTF-8 decoder: every byte is printable
// ASCII, part of a valid sequence for a code point of U+00A0 or above, or a stray byte of
// 0xA0 or above. So no C0 or C1 control can reach a terminal.
void requireNoControls(const std::string& text) {
    static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    require(utf8);
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            require(c >= 0x20 && c != 0x7F);
            ++i;
            continue;
        }
        std::mbstate_t state{};
        wchar_t wide = 0;
        size_t n = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            require(c >= 0xA0);
            ++i;
            continue;
        }
        require(static_cast<unsigned long>(wide) >= 0xA0);
        i += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy

    std::string_view token = requestTargetToken(request.c_str(), " ");
    char target[kTargetBufferSize];
    bool fits = extractRequestTarget(target, sizeof target, token);
    size_t length = std::strlen(target);
    require(length < kTargetBufferSize);
    require(fits == (token.size() < kTargetBufferSize));
    require(token.substr(0, length) == std::string_view(target, length));
    require(token.find(' ') == std::string_view::npos);

    std::string_view line = contentTypeLine(token);
    require(line == kJsonContentType || line == kScriptContentType || line == kPageContentType ||
            line == kMetricsContentType);
    require((line == kMetricsContentType) == isMetricsTarget(token));

    char path[kScriptPathBufferSize];
    bool pathFits = buildScriptPath(path, sizeof path, target);
    require(std::strlen(path) < kScriptPathBufferSize);
    require(path[0] == '.');
    if (pathFits && scriptPathIsSafe(path)) require(!hasDotDotSegment(path));
    if (pathFits && hasDotDotSegment(path)) require(!scriptPathIsSafe(path));

    requireNoControls(logEscape(request));
    return 0;
}
