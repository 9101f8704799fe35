/*
 * Finds the end of an HTTP request head and reads its method and header fields, copying no text:
 * the views returned point into the argument. nextRequestHeader walks the header lines,
 * requestHeader takes its first match, and contentLength builds on that. The remaining helpers
 * each pick apart a single field's value. The one thing carried between calls is the position
 * from, which the caller owns and must start at 0.
 */
#include "http/request_head.h"

#include <cctype>

// The casts matter: tolower is undefined for negative values, which a plain char above 127 may be.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A carriage return is stripped at the back because header lines are split at the line feed
    // alone.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The offset is that of the first body byte; no result means that the empty line is not in text
// yet.
std::optional<size_t> requestHeadEnd(std::string_view text) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

std::string_view requestMethod(std::string_view head) {
    return head.substr(0, head.find_first_of(" \r\n"));
}

std::optional<std::string_view> nextRequestHeader(std::string_view head, std::string_view name,
                                                  size_t& from) {
    // Past the request line on the first call; a bare line feed ends a line too, as it does
    // for a proxy in front, so that both read the same fields.
    size_t at = from == 0 ? head.find('\n') : from;
    // Here at is the index of the line feed before the line to read, and from keeps that same
    // index between calls. After a match in the last line, or when nothing is found, from is
    // head.size(), so a further call finds nothing.
    while (at != std::string_view::npos && at < head.size()) {
        size_t next = head.find('\n', at + 1);
        std::string_view line = head.substr(at + 1, next == head.npos ? head.npos : next - at - 1);
        at = next;
        if (line.empty() || line == "\r") break;  // the empty line: the body follows
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), name)) {
            from = at == std::string_view::npos ? head.size() : at;
            return trimmed(line.substr(colon + 1));
        }
    }
    from = head.size();
    return std::nullopt;
}

std::optional<std::string_view> requestHeader(std::string_view head, std::string_view name) {
    size_t from = 0;
    return nextRequestHeader(head, name, from);
}

std::string_view bearerToken(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme's trailing space is part of the comparison, and a value holding nothing beyond it
    // has no token.
    if (authorization.size() <= kScheme.size() ||
        !equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme))
        return {};
    return trimmed(authorization.substr(kScheme.size()));
}

// No result with valid true means the header is absent; with valid false it is malformed.
std::optional<size_t> contentLength(std::string_view head, bool* valid) {
    *valid = true;
    std::optional<std::string_view> value = requestHeader(head, "Content-Length");
    if (!value) return std::nullopt;
    size_t length = 0;
    // Nine digits stay below 2^32, so an accepted length cannot overflow. The loop still runs over
    // a refused value, but its result is dropped.
    if (value->empty() || value->size() > 9) *valid = false;
    for (char c : *value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) *valid = false;
        length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (!*valid) return std::nullopt;
    return length;
}

// Proxies append to this list, so the last entry comes from the nearest one: "a, b" gives "b".
std::string_view lastForwardedFor(std::string_view value) {
    size_t comma = value.rfind(',');
    return trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

// A port stays in the result, and an origin without "://", such as "null", gives an empty view.
std::string_view originHost(std::string_view origin) {
    size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = origin.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

// The comparison is weak: the "W/" mark is dropped on both sides, so W/"a" matches "a". An empty
// etag matches nothing, not even "*".
bool ifNoneMatchNames(std::string_view ifNoneMatch, std::string_view etag) {
    auto opaque = [](std::string_view tag) {
        tag = trimmed(tag);
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        return tag;
    };
    std::string_view wanted = opaque(etag);
    if (trimmed(ifNoneMatch) == "*") return !wanted.empty();
    while (!ifNoneMatch.empty()) {
        // An entity tag is quoted and holds no comma or quote: a comma ends it.
        size_t comma = ifNoneMatch.find(',');
        std::string_view tag = opaque(ifNoneMatch.substr(0, comma));
        if (!tag.empty() && tag == wanted) return true;
        if (comma == std::string_view::npos) break;
        ifNoneMatch.remove_prefix(comma + 1);
    }
    return false;
}
