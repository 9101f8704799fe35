// The response of one connection: the header waits until the body's first bytes, so that a
// small response leaves in one write (one segment, no Nagle wait between header and body).
#pragma once

#include <string>
#include <string_view>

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

  private:
    int connection_;
    std::string pending_;
};
