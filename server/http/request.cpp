/*
 * Cuts the target out of a raw HTTP request and derives from it the metrics route test, the
 * content type, the script path and the query parameters; it also reads Accept-Encoding for gzip.
 * requestTargetToken returns a view into the request, extractRequestTarget copies such a view into
 * a fixed buffer, and the later helpers work on a target given as a view. No state is kept between
 * calls, so a returned view lives only as long as the text it was cut from. Query values are
 * different: decoding builds new strings, which metricsPartOf narrows to small numbers.
 */
#include "http/request.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "http/request_head.h"
#include "net/hot_path.h"

namespace {

// The terminator of delimiters is not compared, so a null c is no delimiter; the scanning loops
// have to test for the end of the request themselves.
RIGWARDEN_CHILD_PATH bool isDelimiter(char c, const char* delimiters) {
    for (const char* d = delimiters; *d != '\0'; ++d)
        if (*d == c) return true;
    return false;
}

}  // namespace

// Its own loops rather than strspn and strcspn: every child runs this, and the library's
// versions sit on pages of their own that each child would fault in.
RIGWARDEN_CHILD_PATH std::string_view requestTargetToken(const char* request,
                                                         const char* delimiters) {
    const char* p = request;
    const char* tokenStart = nullptr;
    // Each pass skips a run of delimiters and then one token. For "GET /x HTTP/1.1" split at
    // spaces, the second pass leaves tokenStart at "/x" and p just after it.
    for (int token = 0; token < 2; ++token) {
        while (*p != '\0' && isDelimiter(*p, delimiters)) ++p;
        if (*p == '\0') return {};
        tokenStart = p;
        while (*p != '\0' && !isDelimiter(*p, delimiters)) ++p;
    }
    return {tokenStart, static_cast<size_t>(p - tokenStart)};
}

RIGWARDEN_CHILD_PATH bool extractRequestTarget(char* target, size_t targetSize,
                                               std::string_view token) {
    // One byte is kept for the terminator: with 1024 bytes a token of 1023 fits, while one of 1024
    // is cut to 1023 and the result is false. targetSize must be at least 1.
    size_t length = token.size() < targetSize ? token.size() : targetSize - 1;
    // An empty token may carry no pointer at all, which memcpy must never see.
    if (length > 0) std::memcpy(target, token.data(), length);
    target[length] = '\0';
    return length == token.size();
}

bool isMetricsTarget(std::string_view target) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // "/metricsx" and "/metrics/" do not match.
    return target == "/metrics" || target.rfind("/metrics?", 0) == 0;
}

namespace {

// The q-value of one coding's parameters (";q=0.5"); 1 when it has none, 0 when it is
// unreadable, so that a malformed weight never turns compression on.
double qualityOf(std::string_view params) {
    while (!params.empty()) {
        size_t semicolon = params.find(';');
        std::string_view param = trimmed(params.substr(0, semicolon));
        params = semicolon == std::string_view::npos ? "" : params.substr(semicolon + 1);
        if (param.size() < 2 || std::tolower(static_cast<unsigned char>(param[0])) != 'q' ||
            param[1] != '=')
            continue;
        std::string_view value = trimmed(param.substr(2));
        // Five characters are enough for three decimals, as in "0.125"; the first must be 0 or 1.
        if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1')) return 0;
        // For "0.75", q starts at 0, gains 7 * 0.1 and then 5 * 0.01. A point is accepted at index
        // 1 only, and nothing else is accepted there, so "05" counts as unreadable.
        double q = value[0] - '0', scale = 0.1;
        for (size_t i = 1; i < value.size(); ++i) {
            if (i == 1 && value[i] == '.') continue;
            if (i == 1 || value[i] < '0' || value[i] > '9') return 0;
            q += (value[i] - '0') * scale;
            scale /= 10;
        }
        // A leading 1 with a fraction, such as "1.5", passes the digit checks and is caught here.
        return q > 1 ? 0 : q;
    }
    return 1;
}

}  // namespace

// The weights of gzip and "*" are kept apart until all fields are read, so their order does not
// matter: "gzip;q=0, *" refuses gzip either way round. Repeated header fields are read in turn,
// and a later entry for the same coding replaces an earlier one.
bool acceptsGzip(std::string_view request) {
    std::optional<double> gzip, any;
    size_t from = 0;
    while (std::optional<std::string_view> value =
               nextRequestHeader(request, "Accept-Encoding", from)) {
        std::string_view codings = *value;
        while (!codings.empty()) {
            size_t comma = codings.find(',');
            std::string_view item = codings.substr(0, comma);
            codings = comma == std::string_view::npos ? "" : codings.substr(comma + 1);
            size_t semicolon = item.find(';');
            std::string_view name = trimmed(item.substr(0, semicolon));
            double q =
                semicolon == std::string_view::npos ? 1 : qualityOf(item.substr(semicolon + 1));
            if (equalsIgnoringCase(name, "gzip") || equalsIgnoringCase(name, "x-gzip"))
                gzip = q;
            else if (name == "*")
                any = q;
        }
    }
    if (gzip) return *gzip > 0;
    return any && *any > 0;
}

// The order decides when several tests match: a target with both "/api/" and ".js" gets the JSON
// type. The searches cover the query string too.
std::string_view contentTypeLine(std::string_view target) {
    if (isMetricsTarget(target)) return kMetricsContentType;
    if (target.find("/api/") != std::string_view::npos) return kJsonContentType;
    if (target.find(".js") != std::string_view::npos) return kScriptContentType;
    return kPageContentType;
}

bool buildScriptPath(char* path, size_t pathSize, std::string_view target) {
    char* end = path + pathSize - 1;
    char* p = path;
    if (p < end) *p++ = '.';
    // What is left after the dot and the terminator: 510 bytes for a pathSize of 512.
    size_t room = static_cast<size_t>(end - p);
    size_t length = target.size() < room ? target.size() : room;
    if (length > 0) std::memcpy(p, target.data(), length);
    p[length] = '\0';
    // A one-byte buffer has no room for the dot, so even an empty target must then count as not
    // fitting.
    return pathSize >= 2 && length == target.size();
}

bool scriptPathIsSafe(std::string_view path) {
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        // For the last segment slash is npos, and the huge count is clamped to the end of path.
        // Only a whole segment counts, so "..." and "a..b" pass.
        std::string_view segment = path.substr(start, slash - start);
        if (segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string_view targetPath(std::string_view target) {
    return target.substr(0, target.find('?'));
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass: a decoded byte is not looked at again, so "%2B" gives a plus rather than a
// space, and "%2541" gives "%41".
std::string percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside text, so a "%4" at the end is copied as it stands.
        bool escape = text[i] == '%' && i + 2 < text.size();
        int high = escape ? hexDigit(text[i + 1]) : -1, low = escape ? hexDigit(text[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

}  // namespace

// The query is split at "&" and "=" before anything is decoded, so an escaped "&" or "=" stays
// part of its name or value. A parameter without "=" gives an empty string, which differs from the
// absent result.
std::optional<std::string> queryParameter(std::string_view target, std::string_view name) {
    size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string()
                                                : percentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

namespace {

// A decimal number of at most four digits, nothing else (no sign, no space).
std::optional<uint64_t> smallNumber(const std::optional<std::string>& text) {
    // Four digits keep the value at 9999 or less, so the sum below cannot overflow; leading zeros
    // are accepted and "007" is 7.
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<MetricsPart> metricsPartOf(std::string_view target) {
    std::optional<std::string> part = queryParameter(target, "part"),
                               parts = queryParameter(target, "parts");
    if (!part && !parts) return MetricsPart{};
    // A missing parameter yields no number, so giving just one of the two is refused.
    // "part=3&parts=4" is accepted and "part=4&parts=4" is not.
    auto index = smallNumber(part), count = smallNumber(parts);
    if (!index || !count || *count == 0 || *count > kMaxMetricsParts || *index >= *count)
        return std::nullopt;
    // Marked as not whole even for part 0 of 1, because the parameters were given.
    return MetricsPart{*index, *count, false};
}
