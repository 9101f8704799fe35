#include "http/response.h"

#include "net/net.h"

bool ResponseWriter::send(std::string_view body) {
    if (pending_.empty()) return net::writeAll(connection_, body.data(), body.size());
    pending_.append(body);
    bool sent = net::writeAll(connection_, pending_.data(), pending_.size());
    pending_.clear();
    return sent;
}
