// Pure helpers of request handling: the request target, the Content-Type line and the
// script path. They allocate nothing and touch no descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"

constexpr size_t kRequestBufferSize = 30000;
constexpr size_t kTargetBufferSize = 1024;
constexpr size_t kScriptPathBufferSize = 512;

// The second token of request, split at runs of any byte of delimiters as strtok would;
// empty when there are fewer than two tokens. The view points into request.
std::string_view requestTargetToken(const char* request, const char* delimiters);

// Writes the target token into target (targetSize bytes, always terminated). Returns false
// when the token did not fit and target holds only its beginning.
bool extractRequestTarget(char* target, size_t targetSize, std::string_view token);

// True for the Prometheus route: "/metrics", alone or with a query string.
bool isMetricsTarget(std::string_view target);

// The share of the exposition that a /metrics target asks for with its "part" and "parts"
// parameters (part from 0, parts at most kMaxMetricsParts), so that a large fleet is scraped
// as several targets. The whole, part 0 of 1, when neither is given; empty when they are
// not both whole numbers with part below parts.
struct MetricsPart {
    uint64_t part = 0, parts = 1;
    bool whole = true;  // neither parameter given
};
constexpr uint64_t kMaxMetricsParts = 256;
std::optional<MetricsPart> metricsPartOf(std::string_view target);

// True when the request's Accept-Encoding header accepts gzip: "gzip" or "x-gzip", or "*"
// when gzip is not named, with a q-value above zero. Header names are matched without regard
// to case; only the header lines of request (up to its empty line) are read.
bool acceptsGzip(std::string_view request);

// The Content-Type line, with the empty line that ends the header, for a whole target.
std::string_view contentTypeLine(std::string_view target);

// Writes "." followed by target into path (pathSize bytes, always terminated). Returns
// false when it did not fit; path then holds its beginning.
bool buildScriptPath(char* path, size_t pathSize, std::string_view target);

// True unless some segment of path (the text before the first slash, between two slashes,
// or after the last) is exactly "..": such a path could reach above the working directory.
bool scriptPathIsSafe(std::string_view path);

// The target without its query string.
std::string_view targetPath(std::string_view target);

// The value of the first parameter called name in the target's query string, percent- and
// plus-decoded; empty when it is absent. A malformed escape stands for itself.
std::optional<std::string> queryParameter(std::string_view target, std::string_view name);
