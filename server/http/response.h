// The response of one connection: its fixed texts, and a writer whose header waits until the
// body's first bytes, so that a small response leaves in one write (one segment, no Nagle
// wait between header and body).
#pragma once

#include <string>
#include <string_view>

constexpr std::string_view kStatusLine = "HTTP/1.1 200 Ok\r\n";
constexpr std::string_view kJsonContentType = "Content-Type: application/json\r\n\r\n";
constexpr std::string_view kScriptContentType = "Content-Type: text/javascript\r\n\r\n";
constexpr std::string_view kPageContentType = "Content-Type: text/html\r\n\r\n";
// Prometheus's text exposition format.
constexpr std::string_view kMetricsContentType =
    "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n\r\n";
constexpr std::string_view kDashboardPage =
    "<meta charset=\"UTF-8\"><script defer src=\"/index.js\"></script>";
constexpr std::string_view kMissingFileBody = "{\"error\":\"FILE_NOT_EXISTS\"}";

class ResponseWriter {
  public:
    ResponseWriter(int connection, std::string header)
        : connection_(connection), pending_(std::move(header)) {}

    int connection() const { return connection_; }
    // Writes what is still pending of the header, then body, in one write. Returns false
    // when the connection broke or stalled past its send timeout.
    bool send(std::string_view body);
    // Writes what is still pending of the header.
    bool flush() { return send({}); }
    // Adds header lines (each ending in CRLF) before the empty line that ends the header;
    // only before anything was sent.
    void addHeaderLines(std::string_view lines);

  private:
    int connection_;
    std::string pending_;
};
