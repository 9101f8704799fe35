/*
 * The first send clears the pending header even on failure, so later ones write the body directly.
 */
#include "http/response.h"

#include "net/net.h"

bool ResponseWriter::send(std::string_view body) {
    if (pending_.empty()) return net::writeAll(connection_, body.data(), body.size());
    pending_.append(body);
    bool sent = net::writeAll(connection_, pending_.data(), pending_.size());
    pending_.clear();
    return sent;
}

void ResponseWriter::addHeaderLines(std::string_view lines) {
    // Skips the final CRLF; an already sent header stays unchanged.
    if (pending_.size() >= 2) pending_.insert(pending_.size() - 2, lines);
}
